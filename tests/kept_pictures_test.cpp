// The pictures kept for steps back: a budget never exceeded, the oldest
// dropped first, copies of the shape asked for only.
#include <gtest/gtest.h>

#include "TqKeptPictures.h"

#include <algorithm>
#include <thread>
#include <vector>

using tqdraw::KeptPictures;

namespace {

// Builds a shape whose last field is four bytes a pixel across one row, computed in size_t so
// large widths do not overflow int.
KeptPictures::Shape shape(int width, int height, tqp::PictureLayout layout = tqp::XBGR_BOTTOM_UP)
{
    return KeptPictures::Shape{layout, width, height, size_t(4) * size_t(width)};
}

std::vector<unsigned char> picture(const KeptPictures::Shape& s, int n)
{
    // Every byte of the picture is n cut to an unsigned char, so a copy can be checked against the
    // number it was kept with.
    return std::vector<unsigned char>(s.bytes(), static_cast<unsigned char>(n));
}

}  // namespace

TEST(KeptPictures, DropsTheOldestToStayWithinItsBudget)
{
    const KeptPictures::Shape s = shape(16, 16);  // 1 KiB each
    // A budget of three pictures plus 100 bytes has no room for a fourth, so capacity is 3.
    KeptPictures kept(3 * s.bytes() + 100);
    EXPECT_EQ(kept.capacity(s), 3);
    for (int n = 0; n < 10; ++n) {
        ASSERT_TRUE(kept.keep(n, s, picture(s, n).data()));
        EXPECT_LE(kept.bytes(), kept.budget());
    }
    EXPECT_EQ(kept.count(), 3);
    // The peak stays at three pictures, so room is made before a fourth is added, not after.
    EXPECT_EQ(kept.peakBytes(), 3 * s.bytes());
    std::vector<unsigned char> out(s.bytes());
    // Keeping 0 to 9 with room for three drops 0 to 6, oldest first.
    for (int n = 0; n < 7; ++n)
        EXPECT_FALSE(kept.copy(n, s, out.data())) << n;
    for (int n = 7; n < 10; ++n) {
        ASSERT_TRUE(kept.copy(n, s, out.data())) << n;
        EXPECT_EQ(out, picture(s, n));
    }
    // Kept again, a picture is the newest: 8 goes next, not 7.
    ASSERT_TRUE(kept.keep(7, s, picture(s, 70).data()));
    ASSERT_TRUE(kept.keep(10, s, picture(s, 10).data()));
    // After 7 is kept again the order is 8, 9, 7, so keeping 10 drops 8.
    EXPECT_FALSE(kept.has(8, s));
    ASSERT_TRUE(kept.copy(7, s, out.data()));
    EXPECT_EQ(out, picture(s, 70));
}

TEST(KeptPictures, CopiesOnlyTheShapeAskedFor)
{
    const KeptPictures::Shape small = shape(8, 8), other = shape(8, 8, tqp::BGRX_TOP_DOWN), big = shape(64, 64);
    // The budget is one byte short of the big picture.
    KeptPictures kept(big.bytes() - 1);
    ASSERT_TRUE(kept.keep(1, small, picture(small, 1).data()));
    std::vector<unsigned char> out(small.bytes());
    EXPECT_FALSE(kept.copy(1, other, out.data()));
    EXPECT_FALSE(kept.keep(2, big, picture(big, 2).data())) << "larger than the budget";
    EXPECT_TRUE(kept.has(1, small)) << "nothing dropped for a picture never kept";
    EXPECT_FALSE(kept.keep(3, small, nullptr));
    EXPECT_FALSE(kept.keep(3, shape(0, 8), out.data()));
    kept.clear();
    EXPECT_EQ(kept.bytes(), 0u);
    EXPECT_FALSE(kept.has(1, small));
}

// The worker keeps while the event loop copies: every copy is one whole picture.
TEST(KeptPictures, KeepsAndCopiesFromTwoThreads)
{
    const KeptPictures::Shape s = shape(64, 64);
    // Eight numbers cycled through room for four pictures keep the worker dropping and replacing
    // pictures while copies run.
    KeptPictures kept(4 * s.bytes());
    std::thread worker([&] {
        for (int n = 0; n < 2000; ++n)
            kept.keep(n % 8, s, picture(s, n % 251).data());
    });
    std::vector<unsigned char> out(s.bytes());
    for (int i = 0; i < 2000; ++i)
        if (kept.copy(i % 8, s, out.data())) {
            // A copy whose bytes all match its first byte came from one keep, not two mixed.
            ASSERT_EQ(std::count(out.begin(), out.end(), out.front()), long(out.size()));
        }
    worker.join();
    EXPECT_LE(kept.peakBytes(), kept.budget());
}
