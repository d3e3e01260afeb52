#pragma once

#include "model/Error.h"
#include "protocol/Wire.h"

#include <QString>
#include <functional>

// How the thread that asked the link for an exchange spends the time the
// link's worker takes over it. The link itself only blocks; the window plugs
// in a wait that keeps painting and lets the operator end it.
class Waiting
{
public:
    virtual ~Waiting() = default;

    // Returns true once `done()` holds, false when the wait was ended before
    // (the operator's "Przerwij", or the window closing). `what` says what is
    // awaited ("Oczekiwanie na odpowiedź modułu 3 (RND3.17.)"). The worker
    // calls Wake() after `done()` has come to hold.
    virtual bool Wait(const QString& what, const std::function<bool()>& done) = 0;

    // From the worker's thread.
    virtual void Wake() = 0;
};

// The operator ended a wait for the MASTER ("Przerwij", Escape, or the window
// closing): the running handler ends as a failed exchange does.
class WaitEnded : public Error
{
public:
    WaitEnded() : Error(LinkText::Interrupted) {}
};
