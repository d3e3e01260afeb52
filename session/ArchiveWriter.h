#pragma once

#include "archive/ArchiveSettings.h"
#include "model/MeasuredRecord.h"

#include <QObject>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// The archive on a thread of its own, so that no exchange waits for the disk.
// Submit hands a reply's records over and returns at once; the writer takes
// everything that waits into one transaction of the archive (its rules: WAL,
// synchronous FULL on SQLite) and then calls each submission's `kept` on the
// thread that owns the writer (or on the thread of the context given to
// Submit), in the order of Submit, with whether each record was new. So what `kept` lists is on
// disk. While the archive cannot be written the records wait in its backlog, `kept` says all of
// them are new (the archive cannot tell), and the writer tries again by itself.
//
// Opening a SQLite file of version 1 converts it (RecordArchive::Open), at
// the start and on Reconfigure, or at an attempt after a conversion that
// failed: Conversion tells how far it has come on the owner's thread.
//
// The queue is the caller's to bound: Queued() says how many records wait
// for the writer, and a caller that is ahead by more than it wants holds its
// download back rather than letting the queue grow.
class ArchiveWriter final : public QObject
{
    Q_OBJECT
public:
    using Kept = std::function<void(const std::vector<char>& isNew)>;

    struct State {
        size_t backlog = 0;      // records the archive holds back while it cannot write
        qint64 lost = 0;         // records past the backlog's bound
        QString fault;           // why it is behind; empty while it is not
        QString details;         // the database's own text of the fault
        qint64 transactions = 0; // written so far, for a benchmark's figures
    };

    static constexpr int ConversionReportMs = 100;

    // retryMs: the pause between attempts while the archive is behind.
    explicit ArchiveWriter(ArchiveSettings settings, int retryMs = 5000, QObject* parent = nullptr);
    // Writes what was submitted, then stops; a `kept` not yet delivered is
    // not called any more.
    ~ArchiveWriter() override;
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    // The records of one reply from `master` ("address:port"). With a
    // context, `kept` is called on the context's thread, and not at all once
    // the context is gone: a collector shares one writer among the stations
    // of all its MASTERs, each on a thread of its own.
    void Submit(QString master, std::vector<MeasuredRecord> records, Kept kept,
                QObject* context = nullptr);
    // No `kept` of a submission with this context is called after this
    // returns; for a context about to go while the writer goes on.
    void Forget(QObject* context);
    size_t Queued() const;
    // Waits until no more than `records` wait for the writer, at most `ms`:
    // false when that time ran out.
    bool WaitForRoom(size_t records, int ms);
    // Waits until everything submitted before is written (or could not be)
    // and an attempt asked for by Retry is over, at most `ms`: false when that
    // time ran out. Its `kept` calls are then waiting in the event queue.
    bool Drain(int ms);
    // Each transaction waits until `ms` after the one before began, so that
    // what many submitters hand over meanwhile goes into it: a collector's
    // hundreds of stations would otherwise make a transaction (and a flush
    // of the disk) of every few replies. 0, the default: at once. Drain and
    // the writer's end do not wait.
    void SetGatherMs(int ms);
    // Tries everything that waits in the backlog now rather than at the next
    // pause.
    void Retry();
    // Another place for the archive: what waits goes there.
    void Reconfigure(ArchiveSettings settings);

    State Current() const;
    // Where it writes, as last told (on the owner's thread): the stations
    // that share it keep their alarms there too.
    const ArchiveSettings& Settings() const { return settings_; }

Q_SIGNALS:
    // The state changed (after a write or an attempt).
    void Changed();
    // The archive has fallen behind: told once each time.
    void Fault(const QString& fault, const QString& details);
    // A conversion of the archive's file under way: records done of the
    // total, first (0, total), last (total, total) once it is converted, and
    // between them at most every ConversionReportMs, so that a file of
    // millions of records does not flood the owner's event queue.
    void Conversion(qint64 done, qint64 total);
    // A conversion told by Conversion failed before its end: the file is as it
    // was, and the state (Changed, and the first time Fault) says why.
    void ConversionFailed();

private:
    struct Submission {
        QString master;
        std::vector<MeasuredRecord> records;
        Kept kept;
        QObject* context = nullptr;
    };

    void run(ArchiveSettings settings);

    const int retryMs_;
    ArchiveSettings settings_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::condition_variable room_; // the queue was taken
    std::deque<Submission> queue_;
    // The submissions being written; their `kept` calls are posted under
    // deliveryMutex_, so that Forget can take them back.
    std::mutex deliveryMutex_;
    std::deque<Submission> writing_;
    size_t queued_ = 0;    // records in queue_
    qint64 submitted_ = 0; // submissions so far
    qint64 written_ = 0;   // submissions written (or held back) so far
    bool retry_ = false;
    bool stop_ = false;
    int gatherMs_ = 0;
    int hurry_ = 0; // Drains waiting for what is queued
    std::optional<ArchiveSettings> reconfigure_;
    State state_;
    std::thread thread_;
};
