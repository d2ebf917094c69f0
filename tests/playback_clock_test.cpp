// The playback clock: the monotonic clock without sound; with sound, the
// heard time that an audio process publishes, waited for at the start,
// followed back at once and forward at a bounded pace, dropped when it runs
// ahead of real time, and handed back without a jump; at the speed set, or
// heard.
#include <gtest/gtest.h>

#include "TqPlaybackClock.h"
#include "TqProcess.h"

#include <sys/wait.h>

namespace {

using tqdraw::PlaybackClock;

TEST(PlaybackClock, WithoutSoundRunsOnTheMonotonicClockFromItsStart)
{
    PlaybackClock clock;
    clock.start(1000, nullptr);
    EXPECT_FALSE(clock.waiting());
    EXPECT_DOUBLE_EQ(0, clock.at(1000));
    EXPECT_DOUBLE_EQ(250, clock.at(1250));
    EXPECT_DOUBLE_EQ(1400, clock.monotonicFor(400, 1250));
}

TEST(PlaybackClock, FollowsTheSoundHeard)
{
    // Started at monotonic 1000; each step publishes a reading (if any) and
    // reads the clock at `now`.
    struct Step {
        const char* what;
        bool publish;
        double heard, at, now;
        double expected;
    } steps[] = {
        {"holds at 0 until the first reading", false, 0, 0, 1100, 0},
        {"the first sample is heard 200 ms after the reading", true, -200, 1100, 1100, -200},
        {"runs on between readings", false, 0, 0, 1150, -150},
        {"a slow device: back at once", true, -160, 1150, 1150, -160},
        {"a fast device: forward by a tenth of the time since the last reading at most", true, 0, 1250, 1250, -50},
        {"and on at the next", true, 50, 1300, 1300, 5},
    };
    tqp::SharedTime sound;
    PlaybackClock clock;
    clock.start(1000, &sound);
    EXPECT_TRUE(clock.waiting());
    for (const Step& s : steps) {
        if (s.publish)
            sound.publish(s.heard, s.at);
        EXPECT_NEAR(s.expected, clock.at(s.now), 1e-9) << s.what;
        EXPECT_FALSE(s.publish && clock.waiting()) << s.what;
    }
    // Readings that stop: on by the monotonic clock, without a jump.
    sound.end();
    EXPECT_NEAR(105, clock.at(1400), 1e-9);
    clock.dropSound(1400);
    EXPECT_NEAR(205, clock.at(1500), 1e-9);
}

TEST(PlaybackClock, StartsWithoutTheSoundWhenItNeverComes)
{
    struct Case {
        const char* what;
        bool ended;
        double now;
        double later;
        double expected;  // at `later`
    } cases[] = {
        {"the audio process ended without a reading", true, 1050, 1100, 50},
        {"no reading within the wait", false, 1000 + PlaybackClock::START_WAIT_MS + 1,
         1000 + PlaybackClock::START_WAIT_MS + 11, 10},
    };
    for (const Case& c : cases) {
        tqp::SharedTime sound;
        PlaybackClock clock;
        clock.start(1000, &sound);
        if (c.ended)
            sound.end();
        EXPECT_DOUBLE_EQ(0, clock.at(c.now)) << c.what;
        EXPECT_FALSE(clock.waiting()) << c.what;
        EXPECT_DOUBLE_EQ(c.expected, clock.at(c.later)) << c.what;
    }
}

TEST(PlaybackClock, RunsAtTheSpeedSetOrHeardWithoutAJump)
{
    // Without sound: the speed set, from where the time stands.
    PlaybackClock alone;
    alone.setSpeed(0, 2);
    alone.start(1000, nullptr);
    EXPECT_DOUBLE_EQ(200, alone.at(1100)) << "set while idle, it runs from the start";
    alone.setSpeed(1100, 0.5);
    EXPECT_DOUBLE_EQ(200, alone.at(1100)) << "no jump";
    EXPECT_DOUBLE_EQ(250, alone.at(1200));
    EXPECT_DOUBLE_EQ(1300, alone.monotonicFor(300, 1200));
    alone.pause(1200);
    alone.setSpeed(1300, 4);
    alone.resume(1400);
    EXPECT_DOUBLE_EQ(250, alone.at(1400)) << "paused, it holds";
    EXPECT_DOUBLE_EQ(650, alone.at(1500));

    // With sound: the speed each reading is heard at, not the speed set
    // (the sound queued before a change still plays at the old one).
    tqp::SharedTime sound;
    PlaybackClock clock;
    clock.start(1000, &sound);
    sound.publish(0, 1000, 0, 1);
    EXPECT_DOUBLE_EQ(100, clock.at(1100));
    clock.setSpeed(1100, 2);
    EXPECT_DOUBLE_EQ(150, clock.at(1150)) << "not heard at 2 yet";
    sound.publish(200, 1200, 0, 2);
    EXPECT_DOUBLE_EQ(200, clock.at(1200));
    EXPECT_DOUBLE_EQ(300, clock.at(1250)) << "heard at 2: runs at 2 between readings";
    double heard = 0, at = 0, speed = 0;
    unsigned serial = 0;
    sound.read(&heard, &at, &serial, nullptr, &speed);
    EXPECT_DOUBLE_EQ(2, speed);
}

TEST(PlaybackClock, SoundThatRunsAheadOfRealTimeIsDropped)
{
    // A device that takes sound without playing it: 1 s "heard" within 10 ms.
    tqp::SharedTime sound;
    PlaybackClock clock;
    clock.start(1000, &sound);
    sound.publish(40, 1002);
    EXPECT_DOUBLE_EQ(2, clock.at(1002)) << "never ahead of the time since the start";
    sound.publish(1000, 1010);
    EXPECT_DOUBLE_EQ(10, clock.at(1010)) << "dropped: the monotonic clock goes on";
    sound.publish(-500, 1020);
    EXPECT_DOUBLE_EQ(20, clock.at(1020)) << "and no later reading counts";
}

TEST(PlaybackClock, ReadingsPublishedByAForkedProcessAreSeen)
{
    tqp::SharedTime sound;
    sound.publish(1, 2);
    sound.clear();
    double heard = 0, at = 0;
    unsigned serial = 9;
    EXPECT_EQ(tqp::SharedTime::NONE, sound.read(&heard, &at, &serial));
    EXPECT_EQ(0u, serial) << "cleared: serial numbers start again";
    const pid_t pid = tqp::startSharedProcess(
        [](void* cell) {
            static_cast<tqp::SharedTime*>(cell)->publish(-12.5, 3456.25);
            static_cast<tqp::SharedTime*>(cell)->end();
        },
        tqp::SHARE_ALL, &sound);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(0, tqp::waitProcess(pid, nullptr));
    EXPECT_EQ(tqp::SharedTime::ENDED, sound.read(&heard, &at, &serial));
    EXPECT_DOUBLE_EQ(-12.5, heard);
    EXPECT_DOUBLE_EQ(3456.25, at);
    EXPECT_EQ(1u, serial);
}

}  // namespace
