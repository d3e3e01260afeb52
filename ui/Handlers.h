#pragma once

#include "ui/Prompter.h"

#include <QObject>
#include <functional>
#include <type_traits>
#include <vector>

class QAbstractItemView;

namespace ui
{

// True while a handler waits for the MASTER. The window keeps painting then,
// and the operator's input that starts no exchange goes through, but no other
// handler may run in the middle of the one that waits: a timer tick is passed
// over, and whatever the operator does that would start a handler is refused
// with a sign (RefuseDuringWait).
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

// The controls that start an exchange, or hold what one sends: while a handler
// waits for the MASTER each is shown busy (disabled, and enabled again once
// the handler has unwound), and the operator's input to it, or to a widget
// within it (a combo box's list), is refused with a sign. ConnectGuarded marks
// its sender; the window marks what it connects no handler to.
void MarkStartsExchange(QObject* control);
bool StartsExchange(const QObject* object);
std::vector<QObject*> ExchangeControls();

// The sign that the operator's act was refused because a handler waits: the
// window's wait sets it (a beep, and the wait's status shown at once); while
// none is set, a beep.
void SetRefusalSign(std::function<void()> sign);
void RefuseDuringWait();

// Told when a handler of ConnectGuarded has ended, whichever way: the window's
// wait gives the controls it showed busy back then.
void SetHandlerEnd(std::function<void()> ended);
void HandlerEnded();

// Connects a signal to a handler that runs inside the standard error-box guard
// (Guarded), so that no handler can miss it and no exception ever travels into
// Qt's event loop. The handler takes the signal's arguments, or none.
//
// The handler may talk to the MASTER or hold the window with a box, so it
// never runs inside a wait: a signal that comes while another handler waits
// for the MASTER runs nothing, and is refused with a sign, not kept for later.
// Its sender is marked as starting an exchange (MarkStartsExchange), but for
// an item view, whose own input (scrolling, selection) starts nothing: only
// the handler is refused there (the preview's double-click).
template <typename Sender, typename SignalClass, typename... Args, typename Handler>
QMetaObject::Connection ConnectGuarded(Sender* sender, void (SignalClass::*signal)(Args...),
                                       const QObject* context, Handler handler)
{
    static_assert(std::is_base_of_v<SignalClass, Sender>);
    if constexpr (!std::is_base_of_v<QAbstractItemView, Sender>)
        MarkStartsExchange(sender);
    return QObject::connect(sender, signal, context, [handler = std::move(handler)](Args... args) {
        if (WaitingForMaster()) {
            RefuseDuringWait();
            return;
        }
        Guarded([&] {
            if constexpr (std::is_invocable_v<const Handler&, Args...>)
                handler(args...);
            else
                handler();
        });
        HandlerEnded();
    });
}

// As ConnectGuarded, for a handler that starts no exchange and runs no pass:
// it switches a page, sorts, opens a view window or a menu, sets a period. It
// runs at once, during a wait as well; whatever it opens that would start an
// exchange is guarded on its own.
template <typename Sender, typename SignalClass, typename... Args, typename Handler>
QMetaObject::Connection ConnectFree(Sender* sender, void (SignalClass::*signal)(Args...),
                                    const QObject* context, Handler handler)
{
    static_assert(std::is_base_of_v<SignalClass, Sender>);
    return QObject::connect(sender, signal, context, [handler = std::move(handler)](Args... args) {
        Guarded([&] {
            if constexpr (std::is_invocable_v<const Handler&, Args...>)
                handler(args...);
            else
                handler();
        });
    });
}

} // namespace ui
