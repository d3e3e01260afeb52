#pragma once

#include "alarm/AlarmStore.h"
#include "archive/ArchiveSettings.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

// An AlarmStore on a thread of its own that owns its connection (Qt's SQL
// connections belong to the thread that made them), for an owner whose
// thread must not wait for the archive: a PostgreSQL server out of reach
// holds the lane's thread for libpq's time limits, or for ever, never the
// owner's. The calls run one at a time in the order asked. The connection is
// made at the first call, again after a failed one and for other settings.
class StoreLane final
{
public:
    // Runs on the lane's thread; throws Error when the archive fails.
    using Call = std::function<void(AlarmStore&)>;

    // receiver: the object on whose thread the answers run.
    // station: how the store names this program's events. The lanes of one
    // name share one thread and one connection (a collector's MASTERs), whose
    // calls run in the order asked across them all.
    StoreLane(QObject* receiver, const QString& station);
    // What was asked runs on for EndWaitMs at most (an archive that answers
    // takes milliseconds), and a call under way that long already is not
    // waited for again; a thread still held by a server that does not answer
    // is left to end alone, with its connection, and what waited behind it is
    // given up. No answer runs any more.
    ~StoreLane();
    StoreLane(const StoreLane&) = delete;
    StoreLane& operator=(const StoreLane&) = delete;

    static constexpr int EndWaitMs = 500;

    // `call` on the lane's thread with the store of `settings`; then
    // `answered` on the receiver's thread with the fault's sentence (empty:
    // done), never within this call. An exception never leaves the lane.
    void Ask(ArchiveSettings settings, Call call,
             std::function<void(const QString& fault)> answered);

    // The thread, shared by the lanes of one name; each lane its owner.
    struct Lane;
    struct Owner;

private:
    std::shared_ptr<Owner> owner_;
    std::shared_ptr<Lane> lane_;
};
