/*
 * Each sender keeps a list of shared entries (name, target, member function, client data) and each
 * target keeps a list of its senders, so whichever side is destroyed first unlinks itself from the
 * other. An entry that is dropped is also flagged removed, so a snapshot taken by callCallbacks
 * sees removals made while it runs. The shared alive flag lets callCallbacks notice that a
 * callback destroyed the sender.
 */
#include "TqCallbackObject.h"

#include <algorithm>

struct TqCallbackObject::Entry {
    std::string name;
    TqCallbackObject* target;
    TqCallbackFunction fn;
    void* clientData;
    bool removed;
};

TqCallbackObject::TqCallbackObject() : _alive(std::make_shared<bool>(true)) {}

TqCallbackObject::~TqCallbackObject()
{
    *_alive = false;
    // Each sender drops every entry aimed at this object, so none can run on it afterwards; this
    // object itself is skipped because its own entries are handled in the loop below.
    for (TqCallbackObject* sender : std::vector<TqCallbackObject*>(_senders))
        if (sender != this)
            sender->forgetTarget(this);
    for (const auto& e : _callbacks) {
        // Flagging matters if a callCallbacks snapshot still holds this entry: it is then skipped
        // rather than run.
        e->removed = true;
        if (e->target && e->target != this)
            e->target->forgetSender(this);
    }
}

void TqCallbackObject::addCallback(const char* name, TqCallbackObject* target,
                                   TqCallbackFunction fn, void* clientData)
{
    if (!name || !target || !fn)
        return;
    // The same name, target, function and client data may be added twice; that gives two entries,
    // both run, and removeCallback drops one per call.
    _callbacks.push_back(std::make_shared<Entry>(Entry{name, target, fn, clientData, false}));
    // A target lists a sender once however many entries point at it.
    if (std::find(target->_senders.begin(), target->_senders.end(), this) == target->_senders.end())
        target->_senders.push_back(this);
}

void TqCallbackObject::removeCallback(const char* name, TqCallbackObject* target,
                                      TqCallbackFunction fn, void* clientData)
{
    if (!name)
        return;
    auto it = std::find_if(_callbacks.begin(), _callbacks.end(), [&](const std::shared_ptr<Entry>& e) {
        return e->name == name && e->target == target && e->fn == fn && e->clientData == clientData;
    });
    if (it == _callbacks.end())
        return;
    (*it)->removed = true;
    // Only the first matching entry is erased.
    _callbacks.erase(it);
    bool stillTargeted = std::any_of(_callbacks.begin(), _callbacks.end(),
                                     [&](const std::shared_ptr<Entry>& e) { return e->target == target; });
    // The target forgets this sender only when no entry of any name still aims at it.
    if (!stillTargeted)
        target->forgetSender(this);
}

void TqCallbackObject::removeAllCallbacks(const char* name)
{
    if (!name)
        return;
    // Gathered first because removeCallback erases from _callbacks while we would be iterating it.
    std::vector<std::shared_ptr<Entry>> named;
    for (const auto& e : _callbacks)
        if (e->name == name)
            named.push_back(e);
    for (const auto& e : named)
        removeCallback(name, e->target, e->fn, e->clientData);
}

void TqCallbackObject::callCallbacks(const char* name, void* callData)
{
    if (!name)
        return;
    // A snapshot, so callbacks may add, remove or delete while we iterate.
    std::vector<std::shared_ptr<Entry>> named;
    for (const auto& e : _callbacks)
        if (e->name == name)
            named.push_back(e);
    // The local copy keeps the flag readable after this object is destroyed, so the loop can stop
    // instead of touching freed members.
    std::shared_ptr<bool> alive = _alive;
    for (const auto& e : named) {
        if (!*alive)
            return;
        // Entries removed by an earlier callback in this call are skipped; entries added during
        // the call are not in the snapshot.
        if (!e->removed)
            (e->target->*(e->fn))(this, e->clientData, callData);
    }
}

bool TqCallbackObject::hasCallbacks(const char* name) const
{
    return name && std::any_of(_callbacks.begin(), _callbacks.end(),
                               [&](const std::shared_ptr<Entry>& e) { return e->name == name; });
}

void TqCallbackObject::forgetTarget(TqCallbackObject* target)
{
    for (const auto& e : _callbacks)
        if (e->target == target)
            e->removed = true;
    // Entries are flagged before erasing, so any snapshot still holding them skips them.
    _callbacks.erase(std::remove_if(_callbacks.begin(), _callbacks.end(),
                                    [&](const std::shared_ptr<Entry>& e) { return e->removed; }),
                     _callbacks.end());
}

void TqCallbackObject::forgetSender(TqCallbackObject* sender)
{
    _senders.erase(std::remove(_senders.begin(), _senders.end(), sender), _senders.end());
}
