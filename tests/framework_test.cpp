// Component framework: named callbacks, component life, the busy count.
#include <gtest/gtest.h>  // before X11 headers, whose None macro clashes with it

#include "TqComponent.h"
#include "TqTestSupport.h"

#include <Xm/Form.h>

#include <string>
#include <vector>

namespace {

// Writable arrays, because client data is passed as void*. Their text is what appears in the log.
char A[] = "a";
char B[] = "b";
char LATE[] = "late";

// A target that records its calls and can act on its sender while called.
class Recorder : public TqCallbackObject {
public:
    // Shared with the test body, which reads the calls from it in order.
    std::vector<std::string>* log;
    std::string tag;
    // Selects what hit does after logging its call.
    enum Action { NONE, DELETE_SENDER, DELETE_OTHER, ADD_ANOTHER, REMOVE_OTHER, DELETE_SELF } action = NONE;
    // The target of DELETE_OTHER, ADD_ANOTHER and REMOVE_OTHER.
    Recorder* other = nullptr;

    Recorder(std::vector<std::string>* l, std::string t) : log(l), tag(std::move(t)) {}

    void hit(TqCallbackObject* sender, void* clientData, void* callData)
    {
        // Logs "tag:clientData" and adds ":callData" when the call data is not null. Both must be
        // C strings.
        log->push_back(tag + ":" + static_cast<const char*>(clientData) +
                       (callData ? std::string(":") + static_cast<const char*>(callData) : ""));
        switch (action) {
        case DELETE_SENDER: delete sender; break;
        case DELETE_OTHER: delete other; break;
        case ADD_ANOTHER:
            // A callback added during a call carries LATE. The tests expect it to run only from
            // the next call on.
            sender->addCallback("ev", other, static_cast<TqCallbackFunction>(&Recorder::hit), LATE);
            break;
        case REMOVE_OTHER:
            // Removal names the same event, target, function and client data as the addCallback
            // call that registered second's callback.
            sender->removeCallback("ev", other, static_cast<TqCallbackFunction>(&Recorder::hit), B);
            break;
        // Only valid for a Recorder created with new.
        case DELETE_SELF: delete this; break;
        case NONE: break;
        }
    }
};

// Member-function pointer converted to the callback type that addCallback takes.
const TqCallbackFunction HIT = static_cast<TqCallbackFunction>(&Recorder::hit);

TEST(Callbacks, RunInOrderWithClientAndCallData)
{
    std::vector<std::string> log;
    TqCallbackObject sender;
    Recorder r1(&log, "r1"), r2(&log, "r2");
    // Callbacks run in the order they were added, and only those registered under the called name
    // run. Calling a name that has none does nothing.
    sender.addCallback("ev", &r1, HIT, A);
    sender.addCallback("other", &r2, HIT, A);
    sender.addCallback("ev", &r2, HIT, B);
    char data[] = "x";
    sender.callCallbacks("ev", data);
    EXPECT_EQ(log, (std::vector<std::string>{"r1:a:x", "r2:b:x"}));

    log.clear();
    sender.removeCallback("ev", &r1, HIT, A);
    sender.callCallbacks("ev", nullptr);
    sender.callCallbacks("none", nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"r2:b"}));
}

TEST(Callbacks, CallbackDeletingItsSenderStopsTheRest)
{
    std::vector<std::string> log;
    auto* sender = new TqCallbackObject;
    Recorder r1(&log, "r1"), r2(&log, "r2");
    // Deleting the sender inside the first callback must stop the callbacks that remain.
    r1.action = Recorder::DELETE_SENDER;
    sender->addCallback("ev", &r1, HIT, A);
    sender->addCallback("ev", &r2, HIT, B);
    sender->callCallbacks("ev", nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"r1:a"}));
    // r1 and r2 outlive the sender: their destructors must not touch it (checked under ASan/valgrind).
}

TEST(Callbacks, DestroyedTargetIsNeverCalled)
{
    std::vector<std::string> log;
    TqCallbackObject sender;
    auto* gone = new Recorder(&log, "gone");
    Recorder keeper(&log, "keep");
    sender.addCallback("ev", gone, HIT, A);
    sender.addCallback("ev", &keeper, HIT, B);
    // The test requires a deleted target to drop out of the sender's list.
    delete gone;
    sender.callCallbacks("ev", nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"keep:b"}));
}

TEST(Callbacks, ChangesDuringACallTakeEffectSafely)
{
    std::vector<std::string> log;
    TqCallbackObject sender;
    Recorder first(&log, "first"), second(&log, "second");
    auto* victim = new Recorder(&log, "victim");

    // First deletes a target that is due later in the same call.
    first.action = Recorder::DELETE_OTHER;
    first.other = victim;
    sender.addCallback("ev", &first, HIT, A);
    sender.addCallback("ev", victim, HIT, A);
    sender.callCallbacks("ev", nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"first:a"}));

    // First removes second's callback before it runs, then adds one that runs next time.
    log.clear();
    // second's callback is removed during the call and so never runs.
    first.action = Recorder::REMOVE_OTHER;
    first.other = &second;
    sender.addCallback("ev", &second, HIT, B);
    sender.callCallbacks("ev", nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"first:a"}));

    log.clear();
    first.action = Recorder::ADD_ANOTHER;
    sender.callCallbacks("ev", nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"first:a"}));
    log.clear();
    first.action = Recorder::NONE;
    sender.callCallbacks("ev", nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"first:a", "second:late"}));
}

TEST(Callbacks, TargetDeletingItselfWhileCalled)
{
    std::vector<std::string> log;
    TqCallbackObject sender;
    auto* self = new Recorder(&log, "self");
    self->action = Recorder::DELETE_SELF;
    Recorder after(&log, "after");
    sender.addCallback("ev", self, HIT, A);
    sender.addCallback("ev", &after, HIT, B);
    sender.callCallbacks("ev", nullptr);
    sender.callCallbacks("ev", nullptr);
    // self deletes itself on its first call. after still runs in that call, and the second call
    // reaches only after.
    EXPECT_EQ(log, (std::vector<std::string>{"self:a", "after:b", "after:b"}));
}

// A minimal component around a form.
class FormComponent : public TqComponent {
public:
    FormComponent(const char* name, Widget parent) : TqComponent(name)
    {
        // The component's base widget is a form named after it. The destroy handler lets the
        // component notice when the widget is destroyed elsewhere, as the
        // DestroyedWidgetIsForgotten test relies on.
        _baseWidget = XmCreateForm(parent, _name, nullptr, 0);
        installDestroyHandler();
    }
    const char* className() override { return "FormComponent"; }
};

TEST(Component, ShowHideAndDestroy)
{
    Widget shell = tqtest::app().baseWidget();
    auto* c = new FormComponent("form1", shell);
    EXPECT_STREQ(c->name(), "form1");
    Widget w = c->baseWidget();
    ASSERT_NE(w, nullptr);
    // The component converts to its base widget.
    EXPECT_EQ(static_cast<Widget>(*c), w);
    EXPECT_FALSE(XtIsManaged(w));
    c->show();
    EXPECT_TRUE(XtIsManaged(w));
    c->hide();
    EXPECT_FALSE(XtIsManaged(w));

    bool destroyed = false;
    // A capture-less lambda converts to the plain function pointer Xt expects, and its flag
    // records the widget's destruction.
    XtAddCallback(w, XtNdestroyCallback, [](Widget, XtPointer flag, XtPointer) { *static_cast<bool*>(flag) = true; },
                  &destroyed);
    delete c;  // destroys the widget it still owns
    EXPECT_TRUE(destroyed);
}

TEST(Component, DestroyedWidgetIsForgotten)
{
    Widget shell = tqtest::app().baseWidget();
    auto* c = new FormComponent("form2", shell);
    // Destroying the widget directly must make the component forget it.
    XtDestroyWidget(c->baseWidget());
    EXPECT_EQ(c->baseWidget(), nullptr);
    delete c;  // must not destroy the widget a second time
}

// The busy count, observed through the cursor of the realized shell.
TEST(App, BusyCountNestsAndNeverGoesNegative)
{
    TqApp& app = tqtest::app();
    Widget shell = app.baseWidget();
    // The shell is given a size and realized so that it has a window whose cursor the busy count
    // can set.
    XtVaSetValues(shell, XtNwidth, 50, XtNheight, 50, nullptr);
    XtRealizeWidget(shell);
    EXPECT_EQ(app.busyLevel(), 0);
    app.notBusy();  // unmatched: nothing
    EXPECT_EQ(app.busyLevel(), 0);
    app.busy(nullptr, nullptr);
    app.busy(nullptr, nullptr);
    EXPECT_EQ(app.busyLevel(), 2);
    app.notBusy();
    EXPECT_EQ(app.busyLevel(), 1);
    app.notBusy();
    app.notBusy();
    EXPECT_EQ(app.busyLevel(), 0);
    app.busy(nullptr, nullptr);
    EXPECT_EQ(app.busyLevel(), 1);
    // The count is left at 0 so that later tests start unbusy.
    app.notBusy();
}

}  // namespace
