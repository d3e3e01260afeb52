#include "alarm/StoreLane.h"

#include "model/Error.h"

#include <QMetaObject>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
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

// The lane thread and what its owner shares with it. The owner may go before
// the thread ends (EndWaitMs): the thread then finds no receiver for its
// answers and gives up what waits.
struct StoreLane::Lane {
    struct Job {
        ArchiveSettings settings;
        Call call;
        std::function<void(const QString&)> answered;
    };
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<Job> jobs;
    QObject* receiver = nullptr; // null once the owner is gone
    QString station;
    bool stop = false;
    bool left = false; // the owner no longer waits for the thread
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
            if (receiver && job.answered)
                QMetaObject::invokeMethod(
                    receiver, [answered = std::move(job.answered), fault] { answered(fault); },
                    Qt::QueuedConnection);
        }
        keeper.reset();
        const std::lock_guard lock(mutex);
        finished = true;
        ended.notify_all();
    }
};

StoreLane::StoreLane(QObject* receiver, QString station) : lane_(std::make_shared<Lane>())
{
    lane_->receiver = receiver;
    lane_->station = std::move(station);
    lane_->thread = std::thread([lane = lane_] { lane->run(); });
}

StoreLane::~StoreLane()
{
    {
        const std::lock_guard lock(lane_->mutex);
        lane_->receiver = nullptr;
        lane_->stop = true;
    }
    lane_->wake.notify_one();
    std::unique_lock lock(lane_->mutex);
    // A call under way for EndWaitMs already is held by its server: the end
    // does not wait for it again.
    const auto now = std::chrono::steady_clock::now();
    auto deadline = now + std::chrono::milliseconds(EndWaitMs);
    if (lane_->callSince)
        deadline = std::max(
            now, std::min(deadline, *lane_->callSince + std::chrono::milliseconds(EndWaitMs)));
    if (lane_->ended.wait_until(lock, deadline, [this] { return lane_->finished; })) {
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
        lane_->jobs.push_back({std::move(settings), std::move(call), std::move(answered)});
    }
    lane_->wake.notify_one();
}
