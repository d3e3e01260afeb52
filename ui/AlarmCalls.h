#pragma once

#include "alarm/AlarmStore.h"

#include <QString>
#include <functional>

class QObject;

// How the alarms' windows reach the store: every call runs on the store's
// own thread, one at a time in the order asked, so an archive that is slow,
// out of reach or silent holds that thread, never the window. The window's
// side only asks and takes the answer through its event loop: `answered`
// runs on the window's thread after the call, never within the asking one,
// with the store's sentence when the call failed (empty when it went
// through). A call hands its results over in what it captured (a
// shared_ptr): it touches no widget.
class AlarmCalls
{
public:
    using Call = std::function<void(AlarmStore&)>;

    virtual ~AlarmCalls() = default;

    // A read: `answered` is not run once `context` has gone.
    virtual void Read(const QObject* context, Call call,
                      std::function<void(const QString& fault)> answered) = 0;

    // A write (an acknowledgement, limits, an export): kept in order behind
    // every call asked before it and never dropped while the window lives,
    // whatever becomes of `context`. Its failure is told in the standard
    // error box, `what` first ("Nie potwierdzono alarmu: ..."), unless
    // `answered` runs and returns true (it told the failure itself).
    virtual void Write(const QObject* context, const QString& what, Call call,
                       std::function<bool(const QString& fault)> answered) = 0;

    // Waits as the window waits for the MASTER (it paints, the operator's
    // input that starts nothing goes through) until `done` holds; false when
    // the operator ended the wait (EndWait, Escape) or the window closes.
    virtual bool Wait(const QString& what, const std::function<bool()>& done) = 0;
    virtual void EndWait() = 0;
};
