/*
 * Holds a component's name, copied into Xt-allocated memory, and the top widget of its tree. The
 * destructor destroys that widget tree unless Xt has already destroyed it; in that case the
 * destroy callback set up by installDestroyHandler has cleared _baseWidget. The base versions of
 * the virtual operations do nothing, accept nothing or report nothing.
 */
#include "TqComponent.h"

#include <X11/StringDefs.h>

#include <cstring>

TqComponent::TqComponent(const char* name) : _name(nullptr), _baseWidget(nullptr)
{
    if (name) {
        _name = XtMalloc(strlen(name) + 1);
        strcpy(_name, name);
    }
}

TqComponent::~TqComponent()
{
    if (_baseWidget) {
        // Removed first so that destroying the widget does not call back into an object that is
        // being destroyed.
        XtRemoveCallback(_baseWidget, XtNdestroyCallback, &TqComponent::widgetDestroyedCallback, this);
        XtDestroyWidget(_baseWidget);
    }
    // _name may be null when no name was given; XtFree does nothing for null.
    XtFree(_name);
}

const char* TqComponent::className() { return "TqComponent"; }

void TqComponent::show()
{
    if (_baseWidget)
        XtManageChild(_baseWidget);
}

void TqComponent::hide()
{
    if (_baseWidget)
        XtUnmanageChild(_baseWidget);
}

void TqComponent::realize()
{
    if (!_baseWidget)
        return;
    XtRealizeWidget(_baseWidget);
    // The hook runs only after the widget has been realized, so its windows exist by then.
    afterRealizeHook();
}

Boolean TqComponent::okToQuit() { return True; }

TqComponent::operator Widget() { return _baseWidget; }

Boolean TqComponent::setAttribute(const char*, const char*) { return False; }

const TqCallbackObject::InterfaceMap* TqComponent::attributeList() { return nullptr; }

const char* TqComponent::getAttribute(const char*) { return nullptr; }

void TqComponent::widgetDestroyed() { _baseWidget = nullptr; }

void TqComponent::afterRealizeHook() {}

void TqComponent::installDestroyHandler()
{
    if (_baseWidget)
        XtAddCallback(_baseWidget, XtNdestroyCallback, &TqComponent::widgetDestroyedCallback, this);
}

void TqComponent::widgetDestroyedCallback(Widget, XtPointer clientData, XtPointer)
{
    static_cast<TqComponent*>(clientData)->widgetDestroyed();
}
