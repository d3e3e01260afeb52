#include "session/ArchiveWriter.h"

#include "archive/RecordArchive.h"

#include <QHash>
#include <QMetaObject>
#include <chrono>
#include <limits>

namespace
{

// While the archive catches up, the next portion follows soon; an attempt
// writes at most this many of the records that wait, so that what is
// submitted meanwhile is not held up behind a whole backlog.
constexpr int CatchUpMs = 50;
constexpr size_t CatchUpRecords = 100'000;

// Enough records for a transaction of their own: a gathering writer goes on
// at once then, so that a catch-up of many stations is not held to one
// transaction a gathering pause.
constexpr size_t GatheredEnough = 16'384;

// What the writer's thread tells of a conversion: its beginning and its end at
// once, the reports between at most every ConversionReportMs (the archive
// reports every few ten thousand records, hundreds of times a second). One
// call of the archive may begin a conversion more than once (an attempt
// fails, and the next one within the same call converts anew), and the
// archive tells the end twice when its last step falls on the total.
class ConversionReports
{
public:
    ConversionReports(std::function<void(qint64 done, qint64 total)> tell,
                      std::function<void()> failed)
        : tell_(std::move(tell)), failed_(std::move(failed))
    {
    }

    void Report(qint64 done, qint64 total)
    {
        const auto now = std::chrono::steady_clock::now();
        if (done >= total) {
            if (ended_)
                return;
            under_ = false;
            ended_ = true;
        } else if (done == 0) {
            if (under_)
                failed_();
            under_ = true;
            ended_ = false;
        } else if (!under_ ||
                   now - toldAt_ < std::chrono::milliseconds(ArchiveWriter::ConversionReportMs)) {
            return;
        }
        toldAt_ = now;
        tell_(done, total);
    }

    // The call of the archive has returned: a conversion it began and did not
    // end has failed (the archive rolled it back).
    void CallOver()
    {
        if (under_)
            failed_();
        under_ = false;
        ended_ = false;
    }

private:
    std::function<void(qint64, qint64)> tell_;
    std::function<void()> failed_;
    bool under_ = false; // begun, its end not told
    bool ended_ = false; // its end told within this call
    std::chrono::steady_clock::time_point toldAt_;
};

} // namespace

ArchiveWriter::ArchiveWriter(ArchiveSettings settings, int retryMs, QObject* parent)
    : QObject(parent), retryMs_(retryMs), settings_(settings),
      thread_([this, s = std::move(settings)]() mutable { run(std::move(s)); })
{
}

ArchiveWriter::~ArchiveWriter()
{
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ArchiveWriter::Submit(QString master, std::vector<MeasuredRecord> records, Kept kept,
                           QObject* context)
{
    {
        const std::lock_guard lock(mutex_);
        queued_ += records.size();
        ++submitted_;
        queue_.push_back({std::move(master), std::move(records), std::move(kept), context});
    }
    wake_.notify_all();
}

void ArchiveWriter::Forget(QObject* context)
{
    auto forget = [context](std::deque<Submission>& submissions) {
        for (Submission& s : submissions)
            if (s.context == context)
                s.kept = nullptr;
    };
    {
        const std::lock_guard lock(mutex_);
        forget(queue_);
    }
    const std::lock_guard delivery(deliveryMutex_);
    forget(writing_);
}

size_t ArchiveWriter::Queued() const
{
    const std::lock_guard lock(mutex_);
    return queued_;
}

bool ArchiveWriter::WaitForRoom(size_t records, int ms)
{
    std::unique_lock lock(mutex_);
    return room_.wait_for(lock, std::chrono::milliseconds(ms),
                          [&] { return queued_ <= records || stop_; });
}

bool ArchiveWriter::Drain(int ms)
{
    std::unique_lock lock(mutex_);
    const qint64 until = submitted_;
    if (written_ < until) {
        ++hurry_;
        wake_.notify_all();
    }
    const bool drained = drained_.wait_for(lock, std::chrono::milliseconds(ms),
                                           [&] { return written_ >= until && !retry_; });
    return drained;
}

void ArchiveWriter::SetGatherMs(int ms)
{
    const std::lock_guard lock(mutex_);
    gatherMs_ = ms;
}

void ArchiveWriter::Retry()
{
    {
        const std::lock_guard lock(mutex_);
        retry_ = true;
    }
    wake_.notify_all();
}

void ArchiveWriter::Reconfigure(ArchiveSettings settings)
{
    settings_ = settings;
    {
        const std::lock_guard lock(mutex_);
        reconfigure_ = std::move(settings);
    }
    wake_.notify_all();
}

ArchiveWriter::State ArchiveWriter::Current() const
{
    const std::lock_guard lock(mutex_);
    return state_;
}

// The writer's thread: the archive's connection lives here and nowhere else.
void ArchiveWriter::run(ArchiveSettings settings)
{
    ConversionReports conversion(
        [this](qint64 done, qint64 total) {
            QMetaObject::invokeMethod(
                this, [this, done, total] { emit Conversion(done, total); }, Qt::QueuedConnection);
        },
        [this] {
            QMetaObject::invokeMethod(
                this, [this] { emit ConversionFailed(); }, Qt::QueuedConnection);
        });
    RecordArchive archive(std::move(settings));
    // It only writes: the station's reads (export, trends) have connections
    // of their own.
    archive.SetCacheKiB(RecordArchive::WriterCacheKiB);
    archive.SetConversionProgress(
        [&conversion](qint64 done, qint64 total) { conversion.Report(done, total); });
    archive.Open();
    qint64 transactions = 0;
    // The state for the owner's thread, and a new fault told once. A
    // conversion's failure comes first, so that whoever shows its progress
    // has closed it when the fault is told.
    auto publish = [&] {
        conversion.CallOver();
        {
            const std::lock_guard lock(mutex_);
            state_ = {archive.Backlog(), archive.Lost(), archive.Fault(), archive.FaultDetails(),
                      transactions};
        }
        QMetaObject::invokeMethod(
            this, [this] { emit Changed(); }, Qt::QueuedConnection);
        if (const std::optional<QString> fault = archive.TakeFaultToReport())
            QMetaObject::invokeMethod(
                this, [this, f = *fault, d = archive.FaultDetails()] { emit Fault(f, d); },
                Qt::QueuedConnection);
    };
    publish();

    std::unique_lock lock(mutex_);
    auto lastWrite = std::chrono::steady_clock::time_point();
    for (;;) {
        const bool behind = state_.backlog > 0 || !state_.fault.isEmpty();
        auto ready = [this] { return stop_ || retry_ || reconfigure_ || !queue_.empty(); };
        if (behind) {
            const int pause = archive.IsOpen() && state_.backlog > 0 ? CatchUpMs : retryMs_;
            wake_.wait_for(lock, std::chrono::milliseconds(pause), ready);
        } else {
            wake_.wait(lock, ready);
        }

        // What comes meanwhile joins the next transaction, up to gatherMs_
        // after the last one began or until there is enough for a
        // transaction; a Drain or the end does not wait for it.
        if (gatherMs_ > 0 && !queue_.empty()) {
            wake_.wait_until(lock, lastWrite + std::chrono::milliseconds(gatherMs_), [this] {
                return stop_ || retry_ || hurry_ > 0 || reconfigure_.has_value() ||
                       queued_ >= GatheredEnough;
            });
        }
        if (reconfigure_) {
            ArchiveSettings next = std::move(*reconfigure_);
            reconfigure_.reset();
            lock.unlock();
            archive.Reconfigure(std::move(next));
            publish();
            lock.lock();
            continue;
        }
        if (queue_.empty()) {
            if (stop_)
                return;
            // The pause is over, or an attempt was asked for: one asked for
            // writes everything that waits.
            const bool asked = retry_;
            if (behind) {
                lock.unlock();
                archive.Retry(asked ? std::numeric_limits<size_t>::max() : CatchUpRecords);
                publish();
                lock.lock();
            }
            if (asked) {
                retry_ = false;
                drained_.notify_all();
            }
            continue;
        }

        {
            const std::lock_guard delivery(deliveryMutex_);
            writing_ = std::exchange(queue_, {});
        }
        hurry_ = 0;
        lastWrite = std::chrono::steady_clock::now();
        room_.notify_all();
        queued_ = 0;
        lock.unlock();
        // Only the writer's thread changes the deque itself; Forget clears a
        // `kept` under deliveryMutex_, and only `kept` is read under it here.
        std::deque<Submission>& taken = writing_;
        const size_t takenCount = taken.size();
        // Everything that waits of one MASTER in one Store (a transaction),
        // in the order of Submit: a collector's stations submit in turns, and
        // a transaction a reply would have the disk's flushes bound them.
        std::vector<std::vector<size_t>> byMaster;
        {
            QHash<QString, size_t> group;
            for (size_t i = 0; i < taken.size(); ++i) {
                auto at = group.find(taken[i].master);
                if (at == group.end()) {
                    at = group.insert(taken[i].master, byMaster.size());
                    byMaster.emplace_back();
                }
                byMaster[*at].push_back(i);
            }
        }
        for (const std::vector<size_t>& group : byMaster) {
            std::vector<size_t> sizes;
            size_t total = 0;
            for (const size_t i : group) {
                sizes.push_back(taken[i].records.size());
                total += sizes.back();
            }
            std::vector<MeasuredRecord> records = std::move(taken[group.front()].records);
            records.reserve(total);
            for (size_t g = 1; g < group.size(); ++g) {
                std::vector<MeasuredRecord>& more = taken[group[g]].records;
                records.insert(records.end(), std::make_move_iterator(more.begin()),
                               std::make_move_iterator(more.end()));
            }
            archive.SetMaster(taken[group.front()].master);
            std::vector<char> isNew;
            archive.Store(records, &isNew);
            ++transactions;
            auto at = isNew.cbegin();
            const std::lock_guard delivery(deliveryMutex_);
            for (size_t g = 0; g < group.size(); ++g) {
                Submission& submission = taken[group[g]];
                std::vector<char> mine(at, at + qsizetype(sizes[g]));
                at += qsizetype(sizes[g]);
                if (submission.kept)
                    QMetaObject::invokeMethod(
                        submission.context ? submission.context : this,
                        [kept = std::move(submission.kept), mine = std::move(mine)] { kept(mine); },
                        Qt::QueuedConnection);
            }
        }
        {
            const std::lock_guard delivery(deliveryMutex_);
            writing_.clear();
        }
        publish();
        lock.lock();
        written_ += qint64(takenCount);
        drained_.notify_all();
    }
}
