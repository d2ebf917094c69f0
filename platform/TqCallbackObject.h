#ifndef TQ_CALLBACK_OBJECT_H
#define TQ_CALLBACK_OBJECT_H

#include "TqExport.h"

#include <memory>
#include <string>
#include <vector>

class TqCallbackObject;

// A callback is a member function of the target object; it receives the
// sender, the client data given at registration and the call data.
typedef void (TqCallbackObject::*TqCallbackFunction)(TqCallbackObject* sender, void* clientData,
                                                     void* callData);

// Base of every component: named callbacks between objects.
//
// Callbacks of one name run in the order they were added. callCallbacks
// tolerates a callback that adds or removes callbacks (added ones run from the
// next call on, removed ones not at all) or deletes the sender (the remaining
// callbacks are skipped). When a target is destroyed its callbacks are removed
// from every sender, so no callback ever runs on a deleted object.
class TQ_EXPORT TqCallbackObject {
public:
    // One row of an interface builder's property table; a table ends with an all-empty row.
    struct InterfaceMap {
        const char* resourceName;
        const char* methodName;      // NULL for callbacks
        const char* argType;         // "String", "Boolean", "Callback", "Filename" or an enumeration text
        const char* definingClass;
        TqCallbackFunction method;
    };

    TqCallbackObject();
    virtual ~TqCallbackObject();

    TqCallbackObject(const TqCallbackObject&) = delete;
    TqCallbackObject& operator=(const TqCallbackObject&) = delete;

    void addCallback(const char* name, TqCallbackObject* target, TqCallbackFunction fn,
                     void* clientData);
    void removeCallback(const char* name, TqCallbackObject* target, TqCallbackFunction fn,
                        void* clientData);
    void removeAllCallbacks(const char* name);
    void callCallbacks(const char* name, void* callData);
    bool hasCallbacks(const char* name) const;

protected:
    // False once this object has been destroyed; lets a member function that
    // called callCallbacks tell whether a callback deleted the object.
    std::shared_ptr<const bool> aliveToken() const { return _alive; }

private:
    struct Entry;
    void forgetTarget(TqCallbackObject* target);
    void forgetSender(TqCallbackObject* sender);

    std::vector<std::shared_ptr<Entry>> _callbacks;
    std::vector<TqCallbackObject*> _senders;  // objects holding callbacks that target this one
    std::shared_ptr<bool> _alive;
};

#endif
