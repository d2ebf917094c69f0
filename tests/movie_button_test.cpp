// Movie button: widgets, pointer input through XTest, the busy balance, the
// highlight, the layout and what a person sees, under Xvfb.
#include <gtest/gtest.h>  // before X11 headers, whose None macro clashes with it

#include "Tq/TqMovieButton.h"
#include "Tq/TqMovieScreen.h"
#include "TqLook.h"
#include "TqMovieDraw.h"
#include "TqTestMovies.h"
#include "TqTestSupport.h"
#include "audio_test_support.h"

#include <X11/Shell.h>
#include <X11/keysym.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/Xm.h>
#include <dlfcn.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

// Counts the parses of translation text that contains "ActivateSingleClick", over the whole
// process and never reset, so buttons made by earlier tests count as well; the row test at the end
// relies on that.
int translationParses = 0;

}  // namespace

// Counts the parses of the button's translation text: the library's call
// lands here before Xt's own.
extern "C" XtTranslations XtParseTranslationTable(_Xconst char* source)
{
    using Parse = XtTranslations (*)(_Xconst char*);
    // RTLD_NEXT finds the next definition after this one in the lookup order, which is Xt's own;
    // it is static, so the lookup happens once, on the first call.
    static Parse real = reinterpret_cast<Parse>(dlsym(RTLD_NEXT, "XtParseTranslationTable"));
    // A null source skips the strstr but is still forwarded, so Xt sees every call exactly as it
    // would without this wrapper.
    if (source && strstr(source, "ActivateSingleClick"))
        ++translationParses;
    return real(source);
}

namespace {

using tqtest::app;
using tqtest::moviePath;
using tqtest::pump;
using tqtest::pumpUntil;

// What the button told its listeners, with what the application and the
// frame looked like at that moment.
struct Event {
    // Either "activate" or "finished", as written by Listener::record.
    std::string what;
    // Taken when the callback runs, so tests can compare it with busyBefore and busyBefore + 1.
    int busyLevel;
    // XmSHADOW_IN while the frame is sunk and XmSHADOW_OUT while it is raised, read from the
    // button's base widget inside the callback.
    unsigned char shadow;
    // Lets the keyboard tests tell the first button's events from the second's.
    const TqMovieButton* button;
};

// Each test gets a fresh popup shell under the application's base widget. Busy levels are checked
// against the level seen in SetUp, not against zero.
class ButtonTest : public ::testing::Test {
protected:
    Widget shell = nullptr;
    std::vector<Event> events;
    int busyBefore = 0;

    void SetUp() override
    {
        app();
        // Baseline for every busy check; tests expect this value, or exactly one more while a
        // click's movie plays.
        busyBefore = app().busyLevel();
        tqtest::movePointerTo(1200, 1000);  // away from where the buttons appear
        // allowShellResize lets the shell grow to what the buttons ask for. The layout test turns
        // it off to force the form's size.
        shell = XtVaCreatePopupShell("buttonTest", topLevelShellWidgetClass, app().baseWidget(), XmNx, 0, XmNy, 0,
                                     XtNallowShellResize, True, NULL);
    }

    void TearDown() override
    {
        // Destroying the shell also destroys any widget still under it, such as KeyboardTest's
        // row.
        if (shell)
            XtDestroyWidget(shell);
        // Flushes the destruction to the server so the next test starts with no leftover windows.
        tqtest::sync();
        // Drops any draw observer a test installed, so its statics are not called after that test
        // ends.
        tqdraw::setDrawObserver(nullptr);
    }

    // One listener per button, the target of both of its callbacks; each callback appends an Event
    // to the owning test's list.
    struct Listener : TqCallbackObject {
        ButtonTest* test = nullptr;
        TqMovieButton* button = nullptr;
        void record(const char* what)
        {
            unsigned char shadow = 0;
            // The shadow type is read inside the callback, which is how tests see whether the
            // frame was already raised when the listeners were told.
            XtVaGetValues(button->baseWidget(), XmNshadowType, &shadow, NULL);
            test->events.push_back({what, app().busyLevel(), shadow, button});
        }
        void activated(TqCallbackObject*, void*, void*) { record("activate"); }
        void finished(TqCallbackObject*, void*, void*) { record("finished"); }
    };
    // The fixture owns the listeners, so they outlive the buttons they listen to, including
    // buttons deleted in the middle of a test.
    std::vector<std::unique_ptr<Listener>> listeners;

    // Builds a button on the named test movie, or with no movie when movie is null, under parent
    // or else the shell, then listens to it and shows it.
    TqMovieButton* make(const char* movie, char* label = nullptr, Widget parent = nullptr)
    {
        // The path string stays alive for the constructor call that takes its c_str; the
        // constructor takes char*, hence the const_cast.
        std::string path = movie ? moviePath(movie) : "";
        auto* b = new TqMovieButton("movieButton", parent ? parent : shell,
                                    movie ? const_cast<char*>(path.c_str()) : nullptr, label);
        listen(b);
        b->show();
        return b;
    }

    void listen(TqMovieButton* b)
    {
        listeners.push_back(std::make_unique<Listener>());
        Listener* l = listeners.back().get();
        l->test = this;
        l->button = b;
        // activateCallback goes to activated and movieFinishedCallback to finished, both with null
        // client data.
        b->addCallback(TqMovieButton::activateCallback, l, static_cast<TqCallbackFunction>(&Listener::activated),
                       nullptr);
        b->addCallback(TqMovieButton::movieFinishedCallback, l, static_cast<TqCallbackFunction>(&Listener::finished),
                       nullptr);
    }

    void popup()
    {
        // XtGrabNone leaves input free for other windows. The sync and the 100 ms pump let the
        // widgets map and lay out before any pointer moves.
        XtPopup(shell, XtGrabNone);
        tqtest::sync();
        pump(100);
    }

    int count(const std::string& what) const
    {
        return int(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.what == what; }));
    }

    // "*movieDraw" and "*mvLbl" match at any depth below the base widget; "movieForm" matches only
    // a direct child.
    static Widget drawArea(TqMovieButton* b) { return XtNameToWidget(b->baseWidget(), "*movieDraw"); }
    static Widget form(TqMovieButton* b) { return XtNameToWidget(b->baseWidget(), "movieForm"); }
    static Widget label(TqMovieButton* b) { return XtNameToWidget(b->baseWidget(), "*mvLbl"); }

    static unsigned char shadow(TqMovieButton* b)
    {
        unsigned char type = 0;
        XtVaGetValues(b->baseWidget(), XmNshadowType, &type, NULL);
        return type;
    }
    static Pixel background(Widget w)
    {
        Pixel p = 0;
        XtVaGetValues(w, XmNbackground, &p, NULL);
        return p;
    }
    static Dimension width(Widget w)
    {
        Dimension d = 0;
        XtVaGetValues(w, XmNwidth, &d, NULL);
        return d;
    }
    static Dimension height(Widget w)
    {
        Dimension d = 0;
        XtVaGetValues(w, XmNheight, &d, NULL);
        return d;
    }

    // A click (press and release of button 1) at the middle of a widget.
    static void clickMiddle(Widget w)
    {
        // Aims at the centre using the widget's current size; the press and release follow with no
        // pump between them.
        tqtest::movePointer(w, width(w) / 2, height(w) / 2);
        tqtest::pressButton(1);
        tqtest::releaseButton(1);
    }
};

TEST_F(ButtonTest, PressSinksOnTheMovieTheFormAndTheLabelAndTheReleaseClicks)
{
    // With no movie, a click has no playback to wait for, so its whole outcome is visible as soon
    // as the release returns.
    TqMovieButton* b = make(nullptr, const_cast<char*>("no movie"));
    popup();
    struct Target {
        const char* name;
        Widget widget;
        int x, y;
    } targets[] = {
        {"movie", drawArea(b), width(drawArea(b)) / 2, height(drawArea(b)) / 2},
        {"form's top margin", form(b), 2, 1},
        {"label", label(b), width(label(b)) / 2, height(label(b)) / 2},
    };
    for (const Target& t : targets) {
        SCOPED_TRACE(t.name);
        // Events are cleared for each target so its callbacks are counted alone.
        events.clear();
        tqtest::movePointer(t.widget, t.x, t.y);
        tqtest::pressButton(1);
        // The press alone sinks the frame and fires nothing; both callbacks wait for the release.
        EXPECT_EQ(XmSHADOW_IN, shadow(b));
        EXPECT_TRUE(events.empty());
        tqtest::releaseButton(1);
        // No movie: the end comes within the click, before "activateCallback",
        // with the frame raised and the busy state already given back.
        ASSERT_EQ(2u, events.size());
        EXPECT_EQ("finished", events[0].what);
        EXPECT_EQ("activate", events[1].what);
        for (const Event& e : events) {
            EXPECT_EQ(busyBefore, e.busyLevel);
            EXPECT_EQ(XmSHADOW_OUT, e.shadow);
        }
        EXPECT_EQ(XmSHADOW_OUT, shadow(b));
        pump(300);  // the next press is no double click
    }

    // The frame's own border carries no translations.
    events.clear();
    // Point (1, 1) of the base widget lies on the frame's shadow border, outside the form and its
    // children.
    tqtest::movePointer(b->baseWidget(), 1, 1);
    tqtest::pressButton(1);
    EXPECT_EQ(XmSHADOW_OUT, shadow(b));
    tqtest::releaseButton(1);
    // The pump gives any late callback time to arrive before the check that none came.
    pump(50);
    EXPECT_TRUE(events.empty());
    delete b;
}

TEST_F(ButtonTest, ClickPlaysTheMovieWithSoundWhileTheApplicationIsBusy)
{
    // The default audio device is routed into out.raw inside a scratch directory, so the sound
    // played can be compared byte for byte afterwards.
    tqaudiotest::TempDir confDir, dir;
    tqaudiotest::routeDefaultDevice(confDir, tqaudiotest::Route::toFile(dir.file("out.raw")));
    // These are static so the observer lambda, which captures nothing, can still reach them.
    static std::vector<int> drawn;
    static int busyAtFirstDraw;
    drawn.clear();
    busyAtFirstDraw = -1;
    // The observer runs for each drawn frame. The busy level is captured at the very first draw,
    // and only draws that read a frame are recorded.
    tqdraw::setDrawObserver([](const void*, int frame, bool read) {
        if (drawn.empty())
            busyAtFirstDraw = app().busyLevel();
        if (read)
            drawn.push_back(frame);
    });

    TqMovieButton* b = make("mjpeg.avi", const_cast<char*>("ramp"));
    popup();
    // Cleared after the popup, so the draw done on mapping is not counted among the playback
    // frames.
    drawn.clear();
    clickMiddle(drawArea(b));
    // busyAtFirstDraw being busyBefore + 1 shows the busy state was taken before the first frame
    // was drawn.
    EXPECT_EQ(busyBefore + 1, busyAtFirstDraw) << "busy before the movie starts";
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("activate", events[0].what);
    EXPECT_EQ(busyBefore + 1, events[0].busyLevel);
    EXPECT_EQ(XmSHADOW_OUT, events[0].shadow);
    // The single child process is the audio player; it must be reaped once the movie ends.
    EXPECT_EQ(1u, tqtest::childProcesses().size()) << "the audio process";

    // Waits at most 10000 ms for the movie's end callback.
    ASSERT_TRUE(pumpUntil([&] { return count("finished") == 1; }, 10000));
    EXPECT_EQ(busyBefore, events.back().busyLevel) << "notBusy before \"movieFinishedCallback\"";
    EXPECT_EQ(busyBefore, app().busyLevel());
    // mjpeg.avi has 12 frames. Redraws of a frame already held are not reads, so the count is
    // exactly 13.
    EXPECT_EQ(12 + 1, int(drawn.size())) << "every frame, then frame 0 again";
    EXPECT_TRUE(pumpUntil([] { return tqtest::childProcesses().empty(); }, 5000)) << "the audio process reaped";
    EXPECT_TRUE(tqaudiotest::readFile(dir.file("out.raw")) == tqaudiotest::soundByPasses("mjpeg.avi"))
        << "the movie's sound was played";
    delete b;
}

TEST_F(ButtonTest, EachButtonHoldsAtMostOneBusyState)
{
    struct Case {
        const char* name;
        // Acts on a button playing after a click; true when the movie is to end by itself.
        std::function<bool(TqMovieButton*&)> act;
    } cases[] = {
        {"a second click during playback",
         [](TqMovieButton*& b) {
             // A 300 ms wait keeps the second click from counting as a double click.
             pump(300);
             clickMiddle(drawArea(b));
             return true;
         }},
        {"deleted while playing",
         [](TqMovieButton*& b) {
             delete b;
             b = nullptr;
             return false;
         }},
        {"given another movie while playing",
         [](TqMovieButton*& b) {
             b->setMovieFileName(moviePath("anim.gif").c_str());
             return false;
         }},
        {"stopped", [](TqMovieButton*& b) {
             b->stop();
             return false;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        // h264.mp4 holds 30 frames at 30 per second, long enough for each act to happen during
        // playback.
        TqMovieButton* b = make("h264.mp4");
        popup();
        clickMiddle(drawArea(b));
        ASSERT_EQ(busyBefore + 1, app().busyLevel());
        pump(100);
        // True means the movie should end by itself with exactly one end callback. False means it
        // was cut short, and no end callback may arrive.
        if (c.act(b)) {
            EXPECT_EQ(busyBefore + 1, app().busyLevel()) << "one busy state for both clicks";
            EXPECT_EQ(2, count("activate"));
            ASSERT_TRUE(pumpUntil([&] { return count("finished") == 1; }, 10000));
            pump(100);
            EXPECT_EQ(1, count("finished")) << "the screen went on without restarting";
        } else {
            EXPECT_EQ(0, count("finished"));
        }
        // Whichever way playback ended, the button has handed its busy state back.
        EXPECT_EQ(busyBefore, app().busyLevel());
        delete b;
        tqtest::sync();
    }

    // play() from the application takes no busy state and gives back none,
    // while another component holds one.
    events.clear();
    TqMovieButton* b = make("anim.gif");
    // Takes a busy state the way another component would, before the button plays.
    app().busy(nullptr, nullptr);
    b->play();
    ASSERT_TRUE(pumpUntil([&] { return count("finished") == 1; }, 10000));
    // The end callback sees only the outside hold: play() added no busy state of its own.
    EXPECT_EQ(busyBefore + 1, events[0].busyLevel);
    EXPECT_EQ(busyBefore + 1, app().busyLevel()) << "the other holder's busy state stays";
    // Releases the outside hold so later tests start from the baseline.
    app().notBusy();
    delete b;
}

TEST_F(ButtonTest, HighlightFollowsThePointerOverTheMovieAndTheLabel)
{
    TqMovieButton* b = make("h264.mp4", const_cast<char*>("label"));
    popup();
    // These are the parts that should take the highlight colour; the drawing area is left out
    // because it keeps its own background.
    Widget parts[] = {b->baseWidget(), form(b), label(b)};
    const Pixel bg = background(b->baseWidget());
    // locatePixel derives the highlight pixel from the background. It must differ from it here, or
    // none of the checks below could fail.
    const Pixel locate = tqp::locatePixel(b->baseWidget(), bg);
    ASSERT_NE(bg, locate) << "a highlight that shows on a true-colour visual";
    const Pixel drawBg = background(drawArea(b));
    // True only when every listed part shows the expected pixel.
    auto highlighted = [&](Pixel expected) {
        for (Widget w : parts)
            if (background(w) != expected)
                return false;
        return true;
    };
    ASSERT_TRUE(highlighted(bg));

    // Moving from the movie to the label keeps the highlight, while the form's margin counts as
    // outside; the pointer crosses child widgets within the button.
    tqtest::movePointer(drawArea(b), 5, 5);
    EXPECT_TRUE(highlighted(locate)) << "entering the movie";
    EXPECT_EQ(drawBg, background(drawArea(b))) << "the movie keeps its background";
    tqtest::movePointer(label(b), 5, 5);
    EXPECT_TRUE(highlighted(locate)) << "from the movie to the label";
    tqtest::movePointer(form(b), 1, 1);
    EXPECT_TRUE(highlighted(bg)) << "leaving the label for the form's margin";
    tqtest::movePointer(label(b), 5, 5);
    EXPECT_TRUE(highlighted(locate)) << "entering the label";
    // 40 pixels past the right edge is outside the whole button.
    tqtest::movePointer(b->baseWidget(), width(b->baseWidget()) + 40, 5);
    EXPECT_TRUE(highlighted(bg)) << "leaving the button";
    delete b;
}

TEST_F(ButtonTest, AFullColormapGivesTheBackgroundAsHighlight)
{
    Display* dpy = app().display();
    XVisualInfo tmpl;
    tmpl.c_class = DirectColor;
    tmpl.screen = DefaultScreen(dpy);
    tmpl.depth = 24;
    int n = 0;
    // XGetVisualInfo gives null when no visual matches, and the test is skipped.
    XVisualInfo* vi = XGetVisualInfo(dpy, VisualClassMask | VisualScreenMask | VisualDepthMask, &tmpl, &n);
    if (!vi)
        GTEST_SKIP() << "no DirectColor visual on this server";
    // Every cell of a colormap made with AllocAll is taken.
    Colormap full = XCreateColormap(dpy, RootWindow(dpy, vi->screen), vi->visual, AllocAll);
    // The shell carries this visual, depth and colormap, so the button's widgets inherit them.
    Widget fullShell = XtVaCreatePopupShell("fullColormap", topLevelShellWidgetClass, app().baseWidget(), XmNvisual,
                                            vi->visual, XmNdepth, 24, XmNcolormap, full, NULL);
    XFree(vi);
    // The button is never shown; only its resources and the computed pixel are read.
    auto* b = new TqMovieButton("movieButton", fullShell, nullptr, const_cast<char*>("full"));
    const Pixel bg = background(b->baseWidget());
    EXPECT_EQ(bg, tqp::locatePixel(b->baseWidget(), bg));
    delete b;
    XtDestroyWidget(fullShell);
    // The colormap is freed only after the shell that used it is gone.
    XFreeColormap(dpy, full);
}

TEST(LocateColor, LighterExceptNearWhite)
{
    struct Case {
        unsigned short in, out;
    } cases[] = {{0x0000, 0x6666}, {0xc4c4, 0xdc75}, {0x8000, 0xb332}, {0xffff, 0xd998}};
    // Each case feeds one grey value to all three channels and expects the channels to stay equal
    // afterwards.
    for (const Case& c : cases) {
        unsigned short r = c.in, g = c.in, b = c.in;
        tqp::locateColor(&r, &g, &b);
        EXPECT_EQ(c.out, r) << std::hex << c.in;
        EXPECT_EQ(r, g);
        EXPECT_EQ(r, b);
    }
    // A light colour that is not white everywhere is lightened.
    unsigned short r = 0xffff, g = 0xffff, b = 0x8000;
    tqp::locateColor(&r, &g, &b);
    EXPECT_EQ(0xffff, r);
    EXPECT_EQ(0xb332, b);
}

TEST_F(ButtonTest, LayoutCentresTheMovieAboveTheLabel)
{
    // The shell keeps its size, so the form is the shell less the frame's shadows.
    XtVaSetValues(shell, XtNallowShellResize, False, NULL);
    TqMovieButton* b = make("h264.mp4");  // 160 x 120
    // The label is fixed at 20 pixels high, so the expected offsets depend only on the form's
    // size.
    XtVaSetValues(label(b), XmNrecomputeSize, False, XmNheight, 20, NULL);
    Dimension thickness = 0;
    // The frame's shadow lies on every side, so the shell is sized as the form plus twice the
    // thickness in each direction.
    XtVaGetValues(b->baseWidget(), XmNshadowThickness, &thickness, NULL);
    popup();
    // Each case gives the form's size and the offsets expected on the drawing area. For example,
    // at 200 wide, (200 - 160) / 2 = 20 on each side.
    struct Case {
        Dimension formWidth, formHeight;
        int left, right, top, bottom;
    } cases[] = {
        {200, 150, 20, 20, 5, 1},
        {201, 150, 20, 20, 5, 1},
        {300, 200, 70, 70, 30, 26},
        {100, 100, 0, 0, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.formWidth) + " x " + std::to_string(c.formHeight));
        XtVaSetValues(shell, XmNwidth, Dimension(c.formWidth + 2 * thickness), XmNheight,
                      Dimension(c.formHeight + 2 * thickness), NULL);
        // Waits up to 3000 ms for the form to reach the requested size.
        ASSERT_TRUE(pumpUntil([&] { return width(form(b)) == c.formWidth && height(form(b)) == c.formHeight; },
                              3000));
        tqtest::sync();  // the form's ConfigureNotify
        ASSERT_EQ(20, height(label(b)));
        int left = -1, right = -1, top = -1, bottom = -1;
        Dimension w = 0, h = 0;
        XtVaGetValues(drawArea(b), XmNleftOffset, &left, XmNrightOffset, &right, XmNtopOffset, &top,
                      XmNbottomOffset, &bottom, XmNwidth, &w, XmNheight, &h, NULL);
        EXPECT_EQ(c.left, left);
        EXPECT_EQ(c.right, right);
        EXPECT_EQ(c.top, top);
        EXPECT_EQ(c.bottom, bottom);
        // Sizes are checked only when the form has room for the whole movie and the label. At
        // width 201 the offsets stay 20 each and the area is 201 - 40 = 161 wide.
        if (c.formWidth >= 160 && c.formHeight >= 120 + 20 + 8) {
            // The form's attachments give the odd pixel of an odd margin to the movie's area.
            EXPECT_EQ(c.formWidth - left - right, w);
            EXPECT_EQ(120, h);
        }
    }
    delete b;
}

TEST_F(ButtonTest, LabelsAndTheInterfaceMap)
{
    TqMovieButton* b = make(nullptr, const_cast<char*>("first line\nsecond line\nthird"));
    XmString text = nullptr;
    XtVaGetValues(label(b), XmNlabelString, &text, NULL);
    // Each newline in the label text starts a new line of the compound string, so the text gives 3
    // lines.
    EXPECT_EQ(3, XmStringLineCount(text));
    XmStringFree(text);

    b->setLabel(nullptr);  // changes nothing
    XtVaGetValues(label(b), XmNlabelString, &text, NULL);
    EXPECT_EQ(3, XmStringLineCount(text));
    XmStringFree(text);

    b->setAlignment(XmALIGNMENT_END);
    unsigned char align = 0;
    XtVaGetValues(label(b), XmNalignment, &align, NULL);
    EXPECT_EQ(XmALIGNMENT_END, align);
    EXPECT_STREQ("TqMovieButton", b->className());
    EXPECT_EQ(nullptr, b->getMovieFileName());
    b->setMovieFileName(moviePath("vp8.webm").c_str());
    EXPECT_EQ(moviePath("vp8.webm"), b->getMovieFileName());
    delete b;

    // A button from the factory: no movie, the label widget's own text.
    TqComponent* made = TqMovieButton::CreateTqMovieButton("made", shell);
    ASSERT_NE(nullptr, made);
    EXPECT_STREQ("TqMovieButton", made->className());
    EXPECT_EQ(nullptr, static_cast<TqMovieButton*>(made)->getMovieFileName());
    delete made;

    // A second call must return the same pointer, so the map is built only once.
    const auto* map = static_cast<const TqCallbackObject::InterfaceMap*>(TqMovieButton::RegisterTqMovieButtonInterface());
    EXPECT_EQ(map, TqMovieButton::RegisterTqMovieButtonInterface());
    struct Row {
        const char *resource, *method, *type;
    } rows[] = {
        {"movieFile", "setMovieFileName", "Filename"},
        {"label", "setLabel", "String"},
        {"mute", "setMute", "Boolean"},
        {"alignment", "setAlignment",
         "Enumeration:Global:None: XmALIGNMENT_BEGINNING, XmALIGNMENT_CENTER, XmALIGNMENT_END"},
        {"activateCallback", nullptr, "Callback"},
        {"movieFinishedCallback", nullptr, "Callback"},
        {"volume", "setVolume", "Int"},
    };
    // Entries must come in this order. Each has no defining class and no method pointer, and the
    // callbacks have no setter name.
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_STREQ(rows[i].resource, map[i].resourceName);
        EXPECT_STREQ(rows[i].method, map[i].methodName);
        EXPECT_STREQ(rows[i].type, map[i].argType);
        EXPECT_EQ(nullptr, map[i].definingClass);
        EXPECT_TRUE(map[i].method == nullptr);
    }
    // The entry after the last row must be all null, since it ends the map.
    const auto& end = map[std::size(rows)];
    EXPECT_TRUE(!end.resourceName && !end.methodName && !end.argType && !end.definingClass && !end.method);
}

TEST_F(ButtonTest, ManyButtonsInARowParseTheTranslationsOnceAndEachClicks)
{
    // A horizontal RowColumn puts the four buttons side by side, so a click at each label's middle
    // hits only that button.
    Widget row = XtVaCreateManagedWidget("row", xmRowColumnWidgetClass, shell, XmNorientation, XmHORIZONTAL, NULL);
    std::vector<TqMovieButton*> buttons;
    for (int i = 0; i < 4; ++i)
        buttons.push_back(make(nullptr, const_cast<char*>("b"), row));
    // The counter covers the whole process, so "at most one" also covers every button made by
    // earlier tests.
    EXPECT_LE(translationParses, 1) << "parsed once per process";
    EXPECT_GE(translationParses, 1);
    popup();
    for (TqMovieButton* b : buttons) {
        events.clear();
        clickMiddle(label(b));
        // With no movie, each click gives one "finished" and one "activate".
        EXPECT_EQ(2u, events.size()) << "each button's own actions";
        pump(300);
    }
    for (TqMovieButton* b : buttons)
        delete b;
}

TEST_F(ButtonTest, DeletingAPlayingButtonLeavesNothingRunning)
{
    tqaudiotest::TempDir confDir, dir;
    tqaudiotest::routeDefaultDevice(confDir, tqaudiotest::Route::toFile(dir.file("out.raw")));
    // Each cycle deletes the button 150 ms into playback, while the movie and its audio process
    // are running.
    auto cycle = [&] {
        TqMovieButton* b = make("mjpeg.avi");
        popup();
        clickMiddle(drawArea(b));
        pump(150);
        delete b;
        tqtest::sync();
    };
    cycle();  // warm up X, GL and FFmpeg
    // Counted after the warm-up, so descriptors the libraries open once and keep are not mistaken
    // for leaks.
    const int fds = tqtest::openDescriptors();
    for (int i = 0; i < 3; ++i)
        cycle();
    EXPECT_TRUE(tqtest::childProcesses().empty()) << "no audio process, not even a zombie";
    EXPECT_EQ(fds, tqtest::openDescriptors());
    // Any event arriving during the next 300 ms would have to come from a timer that survived its
    // button.
    const size_t seen = events.size();
    pump(300);
    EXPECT_EQ(seen, events.size()) << "no timer left";
    EXPECT_EQ(busyBefore, app().busyLevel());
}

// What a person sees, read back from the server: the raised frame, the
// movie's first frame, the label's text, the highlight and the sunk frame.
TEST_F(ButtonTest, LooksRightOnScreen)
{
    TqMovieButton* b = make("h264.mp4", const_cast<char*>("Label"));
    popup();
    Display* dpy = app().display();
    Colormap cmap = DefaultColormap(dpy, DefaultScreen(dpy));
    // Packs the top 8 bits of each 16-bit channel as 0xRRGGBB, for comparison with pixels of the
    // grabbed window.
    auto rgb = [&](Pixel p) {
        XColor c;
        c.pixel = p;
        XQueryColor(dpy, cmap, &c);
        return uint32_t(c.red >> 8) << 16 | uint32_t(c.green >> 8) << 8 | uint32_t(c.blue >> 8);
    };
    Pixel top = 0, bottom = 0, foreground = 0;
    XtVaGetValues(b->baseWidget(), XmNtopShadowColor, &top, XmNbottomShadowColor, &bottom, NULL);
    XtVaGetValues(label(b), XmNforeground, &foreground, NULL);
    const Pixel bg = background(b->baseWidget());
    const Pixel locate = tqp::locatePixel(b->baseWidget(), bg);
    // Raised and sunk can only be told apart if the two shadow colours differ.
    ASSERT_NE(rgb(top), rgb(bottom));

    // The drawing area and label positions are relative to the form, and the form's is relative to
    // the base widget, so image coordinates add the two.
    Position dx = 0, dy = 0, lx = 0, ly = 0;
    XtVaGetValues(drawArea(b), XmNx, &dx, XmNy, &dy, NULL);
    XtVaGetValues(label(b), XmNx, &lx, XmNy, &ly, NULL);
    Position fx = 0, fy = 0;
    XtVaGetValues(form(b), XmNx, &fx, XmNy, &fy, NULL);
    // Syncs and pumps so pending redraws reach the server before the window is read back.
    auto grab = [&] {
        tqtest::sync();
        pump(50);
        return tqtest::grabWindow(XtWindow(b->baseWidget()));
    };

    tqtest::Image img = grab();
    EXPECT_EQ(rgb(top), img.at(0, 0)) << "raised: light upper left";
    EXPECT_EQ(rgb(bottom), img.at(img.width - 1, img.height - 1)) << "raised: dark lower right";
    // The movie's 160 x 120 area must read as frame 0 before anything is played.
    EXPECT_EQ(0, tqtest::frameIndexOfImage(img, fx + dx, fy + dy, 160, 120)) << "the movie's first frame";
    // Counts the label's pixels that show its foreground colour; more than 10 means text was
    // drawn.
    int ink = 0;
    for (int y = fy + ly; y < fy + ly + height(label(b)); ++y)
        for (int x = fx + lx; x < fx + lx + width(label(b)); ++x)
            ink += img.at(x, y) == rgb(foreground);
    EXPECT_GT(ink, 10) << "the label's text";
    // (fx + 1, fy + 1) lies in the form's margin, which shows the button's background or
    // highlight.
    EXPECT_EQ(rgb(bg), img.at(fx + 1, fy + 1));

    tqtest::movePointer(drawArea(b), 5, 5);
    img = grab();
    EXPECT_EQ(rgb(locate), img.at(fx + 1, fy + 1)) << "highlighted under the pointer";
    EXPECT_EQ(0, tqtest::frameIndexOfImage(img, fx + dx, fy + dy, 160, 120));

    tqtest::pressButton(1);
    img = grab();
    EXPECT_EQ(rgb(bottom), img.at(0, 0)) << "sunk: dark upper left";
    EXPECT_EQ(rgb(top), img.at(img.width - 1, img.height - 1)) << "sunk: light lower right";
    // Muted before the release that starts playback.
    b->setMute(True);
    tqtest::releaseButton(1);
    img = grab();
    EXPECT_EQ(rgb(top), img.at(0, 0)) << "raised again";
    ASSERT_TRUE(pumpUntil([&] { return count("finished") == 1; }, 10000));
    delete b;
}

// The keyboard: a row holding a push button and then two movie buttons,
// given the keyboard focus as a window manager gives it.
class KeyboardTest : public ButtonTest {
protected:
    Widget row = nullptr;
    Widget before = nullptr;
    TqMovieButton* first = nullptr;
    TqMovieButton* second = nullptr;

    // The push button comes first so it takes the initial focus. The shell is then given focus as
    // a window manager gives it.
    void makeRow(const char* firstMovie, const char* secondMovie)
    {
        row = XtVaCreateManagedWidget("keyRow", xmRowColumnWidgetClass, shell, XmNorientation, XmHORIZONTAL, NULL);
        before = XtVaCreateManagedWidget("before", xmPushButtonWidgetClass, row, NULL);
        first = make(firstMovie, const_cast<char*>("first"), row);
        second = make(secondMovie, const_cast<char*>("second"), row);
        popup();
        tqtest::focusShell(shell);
        pump(100);
    }

    // Deletes the buttons before the base class destroys the shell. Tests that delete them earlier
    // set the pointers to null, making these deletes harmless.
    void TearDown() override
    {
        delete first;
        delete second;
        ButtonTest::TearDown();
    }

    // The widget holding the keyboard focus within the shell's hierarchy; for a movie button that
    // is its label.
    Widget focus() const { return XmGetFocusWidget(shell); }

    // Whether the label shows Motif's highlight border, read back from the server.
    static bool showsFocus(TqMovieButton* b)
    {
        Display* dpy = app().display();
        Pixel highlight = 0;
        XtVaGetValues(label(b), XmNhighlightColor, &highlight, NULL);
        tqtest::sync();
        pump(50);
        // A single pixel at the label's corner, which lies on the highlight border when focus is
        // shown; if it cannot be read, focus counts as not shown.
        XImage* corner = XGetImage(dpy, XtWindow(label(b)), 0, 0, 1, 1, AllPlanes, ZPixmap);
        if (!corner)
            return false;
        const Pixel shown = XGetPixel(corner, 0, 0);
        XDestroyImage(corner);
        return shown == highlight;
    }
};

TEST_F(KeyboardTest, TabAndTheArrowKeysReachEachButtonAndTheFocusShows)
{
    // A resource file's highlight colour is the focus border's.
    XrmDatabase db = XtDatabase(app().display());
    // Put into the display's database before makeRow, so labels created afterwards pick it up. It
    // is checked as full red with no green.
    XrmPutLineResource(&db, "*keyRow*mvLbl.highlightColor: #ff0000");
    makeRow(nullptr, "no-such-movie.avi");  // a button without a movie is reachable too
    Display* dpy = app().display();
    XColor red;
    Pixel highlight = 0;
    XtVaGetValues(label(first), XmNhighlightColor, &highlight, NULL);
    red.pixel = highlight;
    XQueryColor(dpy, DefaultColormap(dpy, DefaultScreen(dpy)), &red);
    EXPECT_EQ(0xffff, red.red);
    EXPECT_EQ(0, red.green);

    // Focus starts on the push button, and neither movie button shows a border yet.
    ASSERT_EQ(before, focus()) << "the first traversable widget has the focus";
    EXPECT_FALSE(showsFocus(first));
    EXPECT_FALSE(showsFocus(second));
    // Arrow keys wrap around: Right from the last button returns to the first, and Left from the
    // first goes to the last.
    struct Step {
        const char* key;
        unsigned long keysym;
        bool shifted;
        TqMovieButton* focused;
    } steps[] = {
        {"Tab", XK_Tab, false, first},
        {"Tab", XK_Tab, false, second},
        {"Shift-Tab", XK_Tab, true, first},
        {"Right", XK_Right, false, second},
        {"Right, past the last", XK_Right, false, first},
        {"Left, before the first", XK_Left, false, second},
        {"Up", XK_Up, false, first},
        {"Down", XK_Down, false, second},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.key) + " to " + (s.focused == first ? "first" : "second"));
        // Taps the key, holding Shift around it when shifted is set.
        tqtest::tapKey(s.keysym, s.shifted);
        pump(50);
        EXPECT_EQ(label(s.focused), focus());
        TqMovieButton* other = s.focused == first ? second : first;
        EXPECT_TRUE(showsFocus(s.focused));
        EXPECT_FALSE(showsFocus(other));
    }
    EXPECT_TRUE(events.empty()) << "moving the focus plays nothing";

    // A click gives its button the focus, as it does a push button.
    tqtest::movePointer(label(first), 5, 5);
    // Focus is checked while the button is still down, so it moves on the press, not on the
    // release.
    tqtest::pressButton(1);
    EXPECT_EQ(label(first), focus());
    tqtest::releaseButton(1);
    EXPECT_TRUE(showsFocus(first));
    EXPECT_FALSE(showsFocus(second));
}

TEST_F(KeyboardTest, ReturnEnterAndSpaceEachPlayTheFocusedButtonOnce)
{
    struct Case {
        const char* name;
        unsigned long keysym;
        const char* movie;
    } cases[] = {
        {"Return", XK_Return, "mjpeg.avi"},
        {"Enter", XK_KP_Enter, "mjpeg.avi"},
        {"space", XK_space, "mjpeg.avi"},
        {"Return on a movie that cannot be loaded", XK_Return, "no-such-movie.avi"},
        {"space on a movie that cannot be loaded", XK_space, "no-such-movie.avi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        // Each case builds a fresh row whose second button holds the case's movie.
        makeRow("anim.gif", c.movie);
        // XmTRAVERSE_CURRENT puts the focus directly on the second button's label.
        XmProcessTraversal(label(second), XmTRAVERSE_CURRENT);
        pump(50);
        ASSERT_EQ(label(second), focus());
        tqtest::tapKey(c.keysym);
        // A movie that cannot be loaded still sends its end callback.
        ASSERT_TRUE(pumpUntil([&] { return count("finished") == 1; }, 10000));
        pump(200);
        ASSERT_EQ(2u, events.size()) << "one \"activateCallback\" and one \"movieFinishedCallback\"";
        for (const Event& e : events) {
            EXPECT_EQ(second, e.button);
            EXPECT_EQ(XmSHADOW_OUT, e.shadow);
        }
        // Picks out the activate event whichever order the two came in.
        const Event& activate = events[0].what == "activate" ? events[0] : events[1];
        EXPECT_EQ(1, count("activate"));
        // A loaded movie activates first and ends later while busy. An unloadable one ends within
        // the key press, as a click with no movie does.
        if (std::string(c.movie) == "mjpeg.avi") {
            EXPECT_EQ("activate", events[0].what) << "a click's order: the movie ends later";
            EXPECT_EQ(busyBefore + 1, activate.busyLevel) << "busy while it plays";
        } else {
            EXPECT_EQ("finished", events[0].what) << "a click's order: the end comes within it";
            EXPECT_EQ(busyBefore, activate.busyLevel);
        }
        EXPECT_EQ(busyBefore, app().busyLevel()) << "the busy state is back where it was";
        EXPECT_EQ(XmSHADOW_OUT, shadow(second));
        // Pointers are nulled so TearDown does not delete the buttons again. The row is destroyed
        // so the next makeRow starts clean.
        delete first;
        delete second;
        first = second = nullptr;
        XtDestroyWidget(row);
        tqtest::sync();
    }
}

TEST_F(KeyboardTest, HoldingSpaceSinksTheFrameUntilItIsReleased)
{
    makeRow(nullptr, "mjpeg.avi");
    XmProcessTraversal(label(second), XmTRAVERSE_CURRENT);
    pump(50);
    // A press with no release; the frame sinks at once.
    tqtest::pressKey(XK_space);
    EXPECT_EQ(XmSHADOW_IN, shadow(second));
    // Held past the server's autorepeat delay: it stays sunk and plays nothing.
    pump(1200);
    EXPECT_EQ(XmSHADOW_IN, shadow(second));
    EXPECT_TRUE(events.empty());
    // No busy state is taken while the key is held.
    EXPECT_EQ(busyBefore, app().busyLevel());
    tqtest::releaseKey(XK_space);
    // The release raises the frame and activates, already holding the busy state.
    EXPECT_EQ(XmSHADOW_OUT, shadow(second));
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("activate", events[0].what);
    EXPECT_EQ(busyBefore + 1, events[0].busyLevel);
    ASSERT_TRUE(pumpUntil([&] { return count("finished") == 1; }, 10000));
    // Autorepeat while the key was held produced no further activation.
    EXPECT_EQ(1, count("activate"));
    EXPECT_EQ(busyBefore, app().busyLevel());
}

}  // namespace
