#pragma once

#include "archive/ArchiveSettings.h"

#include <QDateTime>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

// Who polls a MASTER. Two clients on one MASTER would interleave their
// commands on its bus, so exactly one program polls it at a time: a collector
// or a window that holds its lease. The leases live with the archive, so that
// every station and collector of a plant sees the same ones: on PostgreSQL on
// the server, on SQLite beside the archive's file (one machine).
struct LeaseHolder {
    QString owner;   // as the holder named itself: "telvaro-collect hala-1 (host, pid 1234)"
    QDateTime since; // UTC, when it took the lease
};

// One program's leases, on a connection of their own. Every call is made
// from the thread that made the object.
class MasterLeases final
{
public:
    // owner: how the others see the holder (LeaseHolder::owner).
    MasterLeases(ArchiveSettings settings, QString owner);
    ~MasterLeases(); // releases every lease held
    MasterLeases(const MasterLeases&) = delete;
    MasterLeases& operator=(const MasterLeases&) = delete;

    // The holder calls Check, and a standby TryAcquire for the MASTERs it
    // waits for, at least this often: on PostgreSQL a holder cut off from the
    // server then stops polling before the server frees its leases, and a
    // standby takes a lease within 10 s of its holder's end (README.md).
    static constexpr int CheckSeconds = 3;

    // Takes the lease of `master` ("address:port") without waiting: true when
    // it is held now (also when it was held already), false when another
    // holds it or the archive cannot be reached (LastError says which).
    bool TryAcquire(const QString& master);
    void Release(const QString& master);
    bool Held(const QString& master) const;
    // Called every few seconds by the holder: false, and every lease dropped,
    // when they were lost (the server's connection went); the holder must
    // stop polling those MASTERs at once.
    bool Check();
    // The reason of the last failure, in one sentence for the operator;
    // empty after a call that worked.
    const QString& LastError() const;

    // Who holds the lease of `master` now, as seen from any program; empty
    // when nobody does. Throws Error when the archive cannot be reached.
    static std::optional<LeaseHolder> Holder(const ArchiveSettings& settings,
                                             const QString& master);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What each collector tells of its MASTERs, every few seconds, in a small
// table of the archive, so that `telvaro-collect --status` shows every
// collector of a plant from any machine.
struct MasterStatus {
    QString master;      // "address:port"
    QString name;        // the MASTER's name in the collector's settings
    QString owner;       // the collector that wrote the row (LeaseHolder::owner)
    bool holder = false; // it holds the lease (a standby writes false)
    bool connected = false;
    QDateTime lastGoodExchange; // UTC; invalid: none yet
    qint64 recordsLastMinute = 0;
    qint64 backlog = 0; // records the archive's writer still holds back
    QDateTime updated;  // UTC, when the row was written
};

// The status table, on a connection of its own; the same thread rule.
class CollectorStatusTable final
{
public:
    explicit CollectorStatusTable(ArchiveSettings settings);
    ~CollectorStatusTable();
    CollectorStatusTable(const CollectorStatusTable&) = delete;
    CollectorStatusTable& operator=(const CollectorStatusTable&) = delete;

    // Replaces the rows of `owner` by these. Throws Error.
    void Write(const QString& owner, const std::vector<MasterStatus>& rows);
    // Every row, by MASTER, then owner. Throws Error.
    std::vector<MasterStatus> Read();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
