#include "app/WindowLease.h"

#include "model/Error.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSysInfo>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace
{

// A lease held is renewed this often (MasterLeases::Check).
constexpr int CheckMs = MasterLeases::CheckSeconds * 1000;
// The reconnection asks again this long after the last answer; after an
// archive out of reach, whose connection may take its time to fail, seldom.
constexpr int AskAgainMs = 1000;
constexpr int AskUnreachableAgainMs = 30000;

} // namespace

struct WindowLease::Answer {
    Outcome outcome;
    bool holds = false; // the lease thread holds the lease asked about
};

// The lease thread's side: the leases on their connection, made and used on
// that thread only (Qt's SQL connections belong to the thread that made
// them).
struct WindowLease::Keeper {
    std::unique_ptr<MasterLeases> leases;
    ArchiveSettings settings;
    QString held;

    MasterLeases& leasesFor(const ArchiveSettings& now)
    {
        if (!leases || (held.isEmpty() && now != settings)) {
            leases.reset();
            settings = now;
            leases = std::make_unique<MasterLeases>(now, OwnerName());
        }
        return *leases;
    }

    Answer answer(Outcome outcome, const QString& master) const
    {
        return {std::move(outcome),
                leases && !held.isEmpty() && held == master && leases->Held(master)};
    }

    Answer take(const ArchiveSettings& now, const QString& master)
    {
        Outcome out;
        try {
            if (!held.isEmpty() && held != master)
                release();
            MasterLeases& l = leasesFor(now);
            // Twice: a holder that lets go between the refusal and the look at
            // who holds it leaves the lease free.
            for (int attempt = 0; attempt < 2; ++attempt) {
                if (l.TryAcquire(master)) {
                    held = master;
                    out.taken = Taken::Held;
                    return answer(out, master);
                }
                out.why = l.LastError();
                const std::optional<LeaseHolder> holder = MasterLeases::Holder(settings, master);
                if (holder) {
                    out.taken = Taken::ByAnother;
                    out.holder = *holder;
                    return answer(out, master);
                }
            }
        } catch (const Error& e) {
            out.why = e.message();
        } catch (const std::exception& e) {
            out.why = QString::fromUtf8(e.what());
        }
        out.taken = Taken::Unreachable;
        return answer(out, master);
    }

    // A lease that lapsed (the archive's connection went) is taken again
    // where it is free.
    Answer renew(const ArchiveSettings& now, const QString& master)
    {
        try {
            if (leases && leases->Check() && leases->Held(master))
                return answer({Taken::Held, {}, {}}, master);
        } catch (const std::exception&) {
        }
        held.clear();
        return take(now, master);
    }

    void release()
    {
        if (held.isEmpty() || !leases)
            return;
        const QString master = std::exchange(held, QString());
        try {
            leases->Release(master);
        } catch (const std::exception&) {
            // A lease the archive cannot be told of lapses with the connection.
        }
    }
};

// The lease thread and what the window shares with it. The window's side may
// go before the thread ends (EndWaitMs): the thread then finds no receiver
// for its answers and gives up its jobs.
struct WindowLease::Lane {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<std::function<void(Keeper&)>> jobs;
    QObject* receiver = nullptr; // null once the window's side is gone
    bool stop = false;
    bool left = false; // the window no longer waits for the thread
    bool finished = false;
    std::thread thread;

    void run()
    {
        auto keeper = std::make_unique<Keeper>();
        for (;;) {
            std::function<void(Keeper&)> job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return stop || !jobs.empty(); });
                if (jobs.empty())
                    break;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job(*keeper);
            std::lock_guard lock(mutex);
            if (left) {
                // The program is ending: what it holds goes with its
                // connection, and nothing of Qt's is touched any more.
                (void)keeper.release();
                return;
            }
        }
        keeper.reset(); // gives every lease back
        std::lock_guard lock(mutex);
        finished = true;
        ended.notify_all();
    }

    void post(std::function<void(Keeper&)> job)
    {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
    }

    // From the lease thread: runs `call` on the window's thread, unless the
    // window has gone.
    void answer(std::function<void()> call)
    {
        std::lock_guard lock(mutex);
        if (receiver)
            QMetaObject::invokeMethod(receiver, std::move(call), Qt::QueuedConnection);
    }
};

WindowLease::WindowLease(std::function<ArchiveSettings()> settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), lane_(std::make_shared<Lane>())
{
    lane_->receiver = this;
    lane_->thread = std::thread([lane = lane_] { lane->run(); });
    check_.setInterval(CheckMs);
    QObject::connect(&check_, &QTimer::timeout, this, [this] { check(); });
}

WindowLease::~WindowLease()
{
    check_.stop();
    {
        std::lock_guard lock(lane_->mutex);
        lane_->receiver = nullptr;
        if (mayHold_)
            lane_->jobs.emplace_back([](Keeper& k) { k.release(); });
        lane_->stop = true;
    }
    lane_->wake.notify_one();
    std::unique_lock lock(lane_->mutex);
    if (lane_->ended.wait_for(lock, std::chrono::milliseconds(EndWaitMs),
                              [this] { return lane_->finished; })) {
        lock.unlock();
        lane_->thread.join();
        return;
    }
    lane_->left = true;
    lane_->jobs.clear();
    lane_->thread.detach();
}

QString WindowLease::OwnerName()
{
    QString user = qEnvironmentVariable("USER");
    if (user.isEmpty())
        user = qEnvironmentVariable("LOGNAME");
    return QStringLiteral("telvaro (okno) %1@%2, pid %3")
        .arg(user, QSysInfo::machineHostName())
        .arg(QCoreApplication::applicationPid());
}

// The job runs on the lease thread; `answered` on the window's, unless a Take
// or Release has come since.
void WindowLease::ask(Job job, std::function<void(const Answer&)> answered)
{
    const quint64 generation = generation_;
    // The thread that runs the job keeps its lane.
    Lane* lane = lane_.get();
    lane_->post([job = std::move(job), answered = std::move(answered), generation, lane,
                 self = this](Keeper& keeper) {
        Answer answer;
        try {
            answer = job(keeper);
        } catch (const std::exception& e) {
            answer.outcome.why = QString::fromUtf8(e.what());
        }
        lane->answer([self, answered, answer, generation] {
            if (generation == self->generation_)
                answered(answer);
        });
    });
}

void WindowLease::Take(const QString& master, std::function<void(const Outcome&)> answered)
{
    ++generation_;
    checking_ = asking_ = false;
    if (!held_.isEmpty() && held_ != master) {
        // Given back on the lease thread before the new one is taken.
        check_.stop();
        held_.clear();
        confirmed_ = false;
    }
    mayHold_ = true;
    taking_ = true;
    ask([now = settings_(), master](Keeper& k) { return k.take(now, master); },
        [this, master, answered = std::move(answered)](const Answer& a) {
            taking_ = false;
            taken(master, a);
            answered(a.outcome);
        });
}

// Every answer is the last known state for the reconnection: a MASTER
// connected to anyway stays barred once the connection is lost.
void WindowLease::taken(const QString& master, const Answer& answer)
{
    lastAnswered_.start();
    lastAnswer_ = answer.outcome.taken == Taken::ByAnother;
    lastUnreachable_ = answer.outcome.taken == Taken::Unreachable;
    lastHolder_ = answer.outcome.holder;
    if (answer.outcome.taken != Taken::Held)
        return;
    held_ = master;
    confirmed_ = answer.holds;
    if (!check_.isActive())
        check_.start();
}

void WindowLease::Release()
{
    check_.stop();
    held_.clear();
    confirmed_ = false;
    if (!mayHold_)
        return;
    mayHold_ = false;
    ++generation_;
    taking_ = checking_ = asking_ = false;
    lane_->post([](Keeper& k) { k.release(); });
}

bool WindowLease::Holds(const QString& master) const
{
    return !held_.isEmpty() && held_ == master && confirmed_;
}

bool WindowLease::HeldByAnother(const QString& master, LeaseHolder* holder)
{
    if (Holds(master))
        return false;
    const bool due =
        !lastAnswered_.isValid() ||
        lastAnswered_.elapsed() >= (lastUnreachable_ ? AskUnreachableAgainMs : AskAgainMs);
    if (due && !asking_) {
        asking_ = true;
        mayHold_ = true;
        ask([now = settings_(), master](Keeper& k) { return k.take(now, master); },
            [this, master](const Answer& a) {
                asking_ = false;
                taken(master, a);
            });
    }
    if (holder)
        *holder = lastHolder_;
    return lastAnswer_;
}

// Where another took the lease meanwhile, the window gives way.
void WindowLease::check()
{
    if (held_.isEmpty() || checking_)
        return;
    checking_ = true;
    const QString master = held_;
    ask([now = settings_(), master](Keeper& k) { return k.renew(now, master); },
        [this, master](const Answer& a) {
            checking_ = false;
            if (held_ != master)
                return;
            confirmed_ = a.holds;
            const Outcome& out = a.outcome;
            switch (out.taken) {
            case Taken::Held:
                return;
            case Taken::ByAnother:
                check_.stop();
                held_.clear();
                mayHold_ = false;
                taken(master, a);
                emit TakenOver(QStringLiteral("Rozłączono: MASTER %1 odpytuje teraz %2")
                                   .arg(master, out.holder.owner));
                return;
            case Taken::Unreachable:
                // Still the window's to poll; tried again at the next check.
                emit Uncertain(QStringLiteral("Nie można odnowić dzierżawy MASTERa %1: %2")
                                   .arg(master, out.why));
                return;
            }
        });
}
