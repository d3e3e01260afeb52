#include "alarm/StoreLane.h"

#include "model/Error.h"

#include <QMetaObject>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace
{

// The lane thread's side: the store on its connection, made and used on that
// thread only.
struct Keeper {
    QString station;
    std::unique_ptr<AlarmStore> store;
    ArchiveSettings settings;

    AlarmStore& storeFor(const ArchiveSettings& now)
    {
        if (!store || !(now == settings)) {
            store.reset();
            settings = now;
            store = std::make_unique<AlarmStore>(now, station);
        }
        return *store;
    }
};

// The keepers of lane threads that their owner's end left behind (never
// destroyed: Qt's SQL may be gone by then), reachable for a leak check.
void Abandon(std::unique_ptr<Keeper> keeper)
{
    static std::mutex mutex;
    static auto* kept = new std::vector<Keeper*>;
    const std::lock_guard lock(mutex);
    kept->push_back(keeper.release());
}

} // namespace

// The lane thread and what its owners share with it: one thread and one
// connection for every owner of one program that names its events alike (a
// collector's stations, one a MASTER), so that a plant's server sees one
// connection of the alarms a collector, not one a MASTER. An owner may go
// before the thread ends (EndWaitMs): the thread then finds no receiver for
// its answers and gives up what waits; the last owner ends the thread.
struct StoreLane::Owner {
    QObject* receiver = nullptr; // null once the owner is gone; under the lane's mutex
    size_t asked = 0;            // its calls not yet ended
};

struct StoreLane::Lane {
    struct Job {
        std::shared_ptr<Owner> owner;
        ArchiveSettings settings;
        Call call;
        std::function<void(const QString&)> answered;
    };
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended; // a call ended, or the thread
    std::deque<Job> jobs;
    QString station;
    size_t owners = 0; // under the lanes' registry's mutex
    bool stop = false;
    bool left = false; // the last owner no longer waits for the thread
    bool finished = false;
    // When the call under way began; none while the thread waits for one.
    std::optional<std::chrono::steady_clock::time_point> callSince;
    std::thread thread;

    void run()
    {
        auto keeper = std::make_unique<Keeper>();
        {
            const std::lock_guard lock(mutex);
            keeper->station = station;
        }
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return stop || !jobs.empty(); });
                if (jobs.empty())
                    break;
                job = std::move(jobs.front());
                jobs.pop_front();
                callSince = std::chrono::steady_clock::now();
            }
            QString fault;
            try {
                job.call(keeper->storeFor(job.settings));
            } catch (const Error& e) {
                fault = e.message();
            } catch (const std::exception& e) {
                fault = QString::fromUtf8(e.what());
            }
            // A connection that failed is made anew at the next call.
            if (!fault.isEmpty())
                keeper->store.reset();
            job.call = {};
            const std::lock_guard lock(mutex);
            callSince.reset();
            if (left) {
                // The program is ending: nothing of Qt's is touched any more.
                Abandon(std::move(keeper));
                return;
            }
            --job.owner->asked;
            if (job.owner->receiver && job.answered)
                QMetaObject::invokeMethod(
                    job.owner->receiver,
                    [answered = std::move(job.answered), fault] { answered(fault); },
                    Qt::QueuedConnection);
            ended.notify_all();
        }
        keeper.reset();
        const std::lock_guard lock(mutex);
        finished = true;
        ended.notify_all();
    }

    // The end of a wait of EndWaitMs from now; a call under way for
    // EndWaitMs already is held by its server and not waited for again.
    std::chrono::steady_clock::time_point endWait() const
    {
        const auto now = std::chrono::steady_clock::now();
        const auto deadline = now + std::chrono::milliseconds(EndWaitMs);
        if (!callSince)
            return deadline;
        return std::max(now, std::min(deadline, *callSince + std::chrono::milliseconds(EndWaitMs)));
    }
};

namespace
{

// The lanes running, by the name their events carry.
std::mutex& LanesMutex()
{
    static auto* m = new std::mutex;
    return *m;
}

} // namespace

static std::map<QString, std::weak_ptr<StoreLane::Lane>>& Lanes()
{
    static auto* lanes = new std::map<QString, std::weak_ptr<StoreLane::Lane>>;
    return *lanes;
}

StoreLane::StoreLane(QObject* receiver, const QString& station) : owner_(std::make_shared<Owner>())
{
    owner_->receiver = receiver;
    const std::lock_guard registry(LanesMutex());
    std::weak_ptr<Lane>& known = Lanes()[station];
    lane_ = known.lock();
    if (!lane_) {
        lane_ = std::make_shared<Lane>();
        lane_->station = station;
        lane_->thread = std::thread([lane = lane_] { lane->run(); });
        known = lane_;
    }
    ++lane_->owners;
}

StoreLane::~StoreLane()
{
    std::unique_lock lock(lane_->mutex);
    owner_->receiver = nullptr;
    // What this owner asked runs on for a while; the others' calls go on.
    const auto deadline = lane_->endWait();
    if (!lane_->ended.wait_until(lock, deadline, [this] { return owner_->asked == 0; }))
        std::erase_if(lane_->jobs, [this](const Lane::Job& j) { return j.owner == owner_; });
    lock.unlock();
    bool last = false;
    {
        const std::lock_guard registry(LanesMutex());
        last = --lane_->owners == 0;
        if (last)
            Lanes().erase(lane_->station);
    }
    if (!last)
        return;
    lock.lock();
    lane_->stop = true;
    lane_->wake.notify_one();
    if (lane_->ended.wait_until(lock, std::max(deadline, std::chrono::steady_clock::now()),
                                [this] { return lane_->finished; })) {
        lock.unlock();
        lane_->thread.join();
        return;
    }
    lane_->left = true;
    lane_->jobs.clear();
    lane_->thread.detach();
}

void StoreLane::Ask(ArchiveSettings settings, Call call,
                    std::function<void(const QString& fault)> answered)
{
    {
        const std::lock_guard lock(lane_->mutex);
        ++owner_->asked;
        lane_->jobs.push_back({owner_, std::move(settings), std::move(call), std::move(answered)});
    }
    lane_->wake.notify_one();
}
