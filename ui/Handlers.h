#pragma once

#include "ui/Prompter.h"

#include <QObject>
#include <type_traits>

namespace ui
{

// True while a handler waits for the MASTER. The window keeps painting then,
// but no other handler may run in the middle of the one that waits: a timer
// tick, or whatever else would start one, is passed over.
bool WaitingForMaster();

// Marks a wait for the MASTER while it lives.
class MasterWaitScope
{
public:
    MasterWaitScope();
    ~MasterWaitScope();
    MasterWaitScope(const MasterWaitScope&) = delete;
    MasterWaitScope& operator=(const MasterWaitScope&) = delete;

private:
    bool outer_;
};

// Connects a signal to a handler that runs inside the standard error-box guard
// (Guarded), so that no handler can miss it and no exception ever travels into
// Qt's event loop. The handler takes the signal's arguments, or none. A signal
// that comes while another handler waits for the MASTER runs nothing.
template <typename Sender, typename SignalClass, typename... Args, typename Handler>
QMetaObject::Connection ConnectGuarded(Sender* sender, void (SignalClass::*signal)(Args...),
                                       const QObject* context, Handler handler)
{
    static_assert(std::is_base_of_v<SignalClass, Sender>);
    return QObject::connect(sender, signal, context, [handler = std::move(handler)](Args... args) {
        if (WaitingForMaster())
            return;
        Guarded([&] {
            if constexpr (std::is_invocable_v<const Handler&, Args...>)
                handler(args...);
            else
                handler();
        });
    });
}

} // namespace ui
