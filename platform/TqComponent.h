#ifndef TQ_COMPONENT_H
#define TQ_COMPONENT_H

#include "TqCallbackObject.h"

#include <X11/Intrinsic.h>

// A component wraps a widget tree whose top widget is _baseWidget, assigned by
// the derived constructor. The virtual operations keep this slot order;
// derived classes append theirs after afterRealizeHook.
class TQ_EXPORT TqComponent : public TqCallbackObject {
public:
    virtual ~TqComponent();
    virtual const char* className();
    virtual void show();        // manages the base widget
    virtual void hide();        // unmanages it
    virtual void realize();
    virtual Boolean okToQuit();
    virtual operator Widget();
    virtual Boolean setAttribute(const char* name, const char* value);
    virtual const InterfaceMap* attributeList();
    virtual const char* getAttribute(const char* name);
    virtual void widgetDestroyed();   // the base widget is being destroyed
    virtual void afterRealizeHook();

    Widget baseWidget() const { return _baseWidget; }
    const char* name() const { return _name; }

protected:
    explicit TqComponent(const char* name);

    // Call once _baseWidget is set: its destruction then clears _baseWidget,
    // so the destructor never destroys a widget twice.
    void installDestroyHandler();

    char* _name;
    Widget _baseWidget;

private:
    static void widgetDestroyedCallback(Widget, XtPointer clientData, XtPointer);
};

#endif
