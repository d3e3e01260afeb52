#include "app/AlarmLane.h"

#include "app/MasterWait.h"
#include "model/Error.h"
#include "ui/Prompter.h"

#include <QMetaObject>
#include <QSysInfo>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

// The lane thread's side: the store on its connection, made and used on that
// thread only.
struct Keeper {
    std::unique_ptr<AlarmStore> store;
    ArchiveSettings settings;

    AlarmStore& storeFor(const ArchiveSettings& now)
    {
        if (!store || now != settings) {
            store.reset();
            settings = now;
            store = std::make_unique<AlarmStore>(now, QStringLiteral("telvaro ") +
                                                          QSysInfo::machineHostName());
        }
        return *store;
    }
};

// The keepers of lane threads that the window's end left behind (never
// destroyed: Qt's SQL may be gone by then), reachable for a leak check.
// Several lanes may leave theirs at once.
void Abandon(std::unique_ptr<Keeper> keeper)
{
    static std::mutex mutex;
    static auto* kept = new std::vector<Keeper*>;
    const std::lock_guard lock(mutex);
    kept->push_back(keeper.release());
}

} // namespace

// The lane thread and what the window shares with it. The window's side may
// go before the thread ends (EndWaitMs): the thread then finds no receiver
// for its answers and gives up what waits.
struct AlarmLane::Lane {
    struct Job {
        quint64 id = 0;
        ArchiveSettings settings;
        Call call;
    };
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<Job> jobs;
    AlarmLane* receiver = nullptr; // null once the window's side is gone
    bool stop = false;
    bool left = false; // the window no longer waits for the thread
    bool finished = false;
    std::thread thread;

    void run()
    {
        auto keeper = std::make_unique<Keeper>();
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return stop || !jobs.empty(); });
                if (jobs.empty())
                    break;
                job = std::move(jobs.front());
                jobs.pop_front();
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
            std::lock_guard lock(mutex);
            if (left) {
                // The program is ending: nothing of Qt's is touched any more.
                Abandon(std::move(keeper));
                return;
            }
            if (receiver)
                QMetaObject::invokeMethod(
                    receiver, [self = receiver, id = job.id, fault] { self->answer(id, fault); },
                    Qt::QueuedConnection);
        }
        keeper.reset();
        std::lock_guard lock(mutex);
        finished = true;
        ended.notify_all();
    }
};

AlarmLane::AlarmLane(std::function<ArchiveSettings()> settings, MasterWait& wait, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), wait_(wait)
{
    laneSettings_ = settings_();
    startLane();
}

void AlarmLane::startLane()
{
    lane_ = std::make_shared<Lane>();
    lane_->receiver = this;
    lane_->thread = std::thread([lane = lane_] { lane->run(); });
}

// Every lane gets the same EndWaitMs, side by side.
AlarmLane::~AlarmLane()
{
    retired_.push_back(std::move(lane_));
    for (const std::shared_ptr<Lane>& lane : retired_) {
        {
            std::lock_guard lock(lane->mutex);
            lane->receiver = nullptr;
            lane->stop = true;
        }
        lane->wake.notify_one();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(EndWaitMs);
    for (const std::shared_ptr<Lane>& lane : retired_) {
        std::unique_lock lock(lane->mutex);
        if (lane->ended.wait_until(lock, deadline, [&lane] { return lane->finished; })) {
            lock.unlock();
            lane->thread.join();
            continue;
        }
        lane->left = true;
        lane->jobs.clear();
        lane->thread.detach();
    }
}

void AlarmLane::Read(const QObject* context, Call call,
                     std::function<void(const QString&)> answered)
{
    ask({const_cast<QObject*>(context),
         false,
         {},
         [answered = std::move(answered)](const QString& fault) {
             answered(fault);
             return true;
         }},
        std::move(call));
}

void AlarmLane::Write(const QObject* context, const QString& what, Call call,
                      std::function<bool(const QString&)> answered)
{
    ask({const_cast<QObject*>(context), true, what, std::move(answered)}, std::move(call));
}

void AlarmLane::ask(Asked asked, Call call)
{
    const quint64 id = ++lastId_;
    pending_.emplace(id, std::move(asked));
    std::erase_if(retired_, [](const std::shared_ptr<Lane>& lane) {
        {
            const std::lock_guard lock(lane->mutex);
            if (!lane->finished)
                return false;
        }
        lane->thread.join();
        return true;
    });
    ArchiveSettings now = settings_();
    if (now != laneSettings_) {
        {
            std::lock_guard lock(lane_->mutex);
            lane_->stop = true; // once what it was asked is done
        }
        lane_->wake.notify_one();
        retired_.push_back(std::move(lane_));
        laneSettings_ = now;
        startLane();
    }
    {
        std::lock_guard lock(lane_->mutex);
        lane_->jobs.push_back({id, std::move(now), std::move(call)});
    }
    lane_->wake.notify_one();
}

void AlarmLane::answer(quint64 id, const QString& fault)
{
    const auto found = pending_.find(id);
    if (found == pending_.end())
        return;
    Asked asked = std::move(found->second);
    pending_.erase(found);
    bool told = false;
    if (asked.context && asked.answered)
        told = asked.answered(fault);
    if (asked.write && !fault.isEmpty() && !told)
        tell(asked.what.isEmpty() ? fault : asked.what + QStringLiteral(": ") + fault);
}

int AlarmLane::WritesPending() const
{
    int n = 0;
    for (const auto& [id, asked] : pending_)
        n += asked.write;
    return n;
}

void AlarmLane::tell(const QString& failure)
{
    untold_.append(failure);
    if (telling_)
        return;
    telling_ = true;
    while (!untold_.isEmpty()) {
        const QString text = untold_.join(u'\n');
        untold_.clear();
        ui::ShowError(text);
    }
    telling_ = false;
}

bool AlarmLane::Wait(const QString& what, const std::function<bool()>& done)
{
    return wait_.Wait(what, done);
}

void AlarmLane::EndWait()
{
    wait_.Abort();
}
