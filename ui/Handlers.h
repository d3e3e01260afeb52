#pragma once

#include "ui/Prompter.h"

#include <QObject>
#include <type_traits>

namespace ui
{

// Connects a signal to a handler that runs inside the standard error-box guard
// (Guarded), so that no handler can miss it and no exception ever travels into
// Qt's event loop. The handler takes the signal's arguments, or none.
template <typename Sender, typename SignalClass, typename... Args, typename Handler>
QMetaObject::Connection ConnectGuarded(Sender* sender, void (SignalClass::*signal)(Args...),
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
