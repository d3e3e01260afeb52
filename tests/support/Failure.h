#pragma once

#include "model/Error.h"

#include <QString>
#include <functional>

// The message of the Error that the action throws, or "(no error)".
inline QString Failure(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Error& error) {
        return error.message();
    }
    return QStringLiteral("(no error)");
}
