#include "link/MasterLink.h"

#include "link/BusHealth.h"
#include "link/CommandLog.h"
#include "link/TcpConnection.h"
#include "link/Waiting.h"
#include "model/Error.h"
#include "protocol/Commands.h"
#include "protocol/Wire.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QSemaphore>
#include <QThread>
#include <algorithm>
#include <deque>
#include <exception>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace
{

// A reply on loopback or the plant network comes within a fraction of this;
// only a longer wait goes through the caller's Waiting (the window's wait
// costs an event-loop turn each time, and repainting can wait this long).
constexpr int ShortWaitMs = 2;
// How long each side looks for the other before it sleeps, while the other
// came within this time the last time (a pass of short replies). Where it did
// not (a record reply takes the MASTER a millisecond, its decoding as long),
// looking would only burn the time: that side sleeps at once.
constexpr int SpinMicroseconds = 100;
constexpr qint64 SpinNs = qint64(SpinMicroseconds) * 1000;

QString AwaitedReplyText(const QString& command)
{
    const std::optional<int> module = ModuleOfCommand(command);
    const QString line = TrimBlanks(command);
    if (!module)
        return QStringLiteral("Oczekiwanie na odpowiedź (%1)").arg(line);
    return QStringLiteral("Oczekiwanie na odpowiedź modułu %1 (%2)").arg(*module).arg(line);
}

} // namespace

// The thread the connection lives on. It runs the steps handed to it one
// after another; between them it watches the connection for the MASTER's
// close, without reading from it (so bytes and a reset stay for the next
// step to read, in the order the system reports them), and runs no event
// loop, so nothing of the socket happens but what the steps do.
class LinkWorker : public QThread
{
public:
    LinkWorker() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) { setObjectName("MasterLink"); }
    ~LinkWorker() override
    {
        Stop();
        ::close(wake_);
    }

    // Runs the steps handed over so far, then ends the thread.
    void Stop()
    {
        {
            QMutexLocker lock(&mutex_);
            stopping_ = true;
        }
        signal();
        wait();
    }

    // From any thread.
    void Post(std::function<void()> step)
    {
        {
            QMutexLocker lock(&mutex_);
            steps_.push_back(std::move(step));
            pending_.store(true);
        }
        // Either the worker, still looking, sees the step, or it has stopped
        // looking and is woken: both flags are sequentially consistent.
        if (!spinning_.load())
            signal();
    }

    // On the worker: the descriptor to watch while idle (-1: none), and what
    // to do, once, when the MASTER closes it.
    void Watch(int fd, std::function<void()> onClose)
    {
        watched_ = fd;
        onClose_ = std::move(onClose);
    }

protected:
    void run() override
    {
        for (;;) {
            for (;;) {
                std::function<void()> step;
                {
                    QMutexLocker lock(&mutex_);
                    if (steps_.empty()) {
                        pending_.store(false);
                        if (stopping_)
                            return;
                        break;
                    }
                    step = std::move(steps_.front());
                    steps_.pop_front();
                    pending_.store(!steps_.empty());
                }
                if (idle_.isValid())
                    lastIdleNs_ = idle_.nsecsElapsed();
                QElapsedTimer ran;
                ran.start();
                step();
                lastRunNs_ = ran.nsecsElapsed();
                idle_.start();
            }
            // The next step of a pass follows within microseconds: looking for
            // it a little while spares the caller the wake-up of a sleeping
            // thread on every exchange.
            if (spinForStep())
                continue;
            pollfd fds[2] = {{wake_, POLLIN, 0}, {watched_, POLLRDHUP, 0}};
            const int count = watched_ >= 0 ? 2 : 1;
            if (::poll(fds, nfds_t(count), -1) <= 0)
                continue;
            if (fds[0].revents != 0) {
                quint64 n;
                [[maybe_unused]] const auto r = ::read(wake_, &n, sizeof n);
            }
            if (count == 2 && fds[1].revents != 0) {
                watched_ = -1;
                if (onClose_)
                    onClose_();
            }
        }
    }

private:
    // Only between short steps: after a long reply the caller has the reply
    // to take in (and, started ahead, the one before to decode) before it
    // hands over the next step.
    bool spinForStep()
    {
        if (lastIdleNs_ > SpinNs || lastRunNs_ > SpinNs)
            return pending_.load();
        spinning_.store(true);
        const QDeadlineTimer until{std::chrono::microseconds(SpinMicroseconds)};
        bool found = false;
        while (!(found = pending_.load()) && !until.hasExpired())
            QThread::yieldCurrentThread();
        spinning_.store(false);
        // A step posted just as the looking ended is seen here, or it signals.
        return found || pending_.load();
    }

    void signal()
    {
        const quint64 one = 1;
        [[maybe_unused]] const auto w = ::write(wake_, &one, sizeof one);
    }

    const int wake_;
    QMutex mutex_;
    std::deque<std::function<void()>> steps_;
    bool stopping_ = false;
    std::atomic<bool> pending_{false};
    std::atomic<bool> spinning_{false};
    int watched_ = -1;
    std::function<void()> onClose_;
    QElapsedTimer idle_;    // since the last step ended
    qint64 lastIdleNs_ = 0; // between the last two steps
    qint64 lastRunNs_ = 0;  // the last step's own time
};

// One step handed to the worker: what it threw, and whether it has finished.
struct MasterLink::Step {
    QSemaphore finished;
    std::atomic<bool> done{false};
    // The caller has gone into its Waiting, which the worker then wakes. Set
    // before that wait looks at `done`, read after `done` is set: one of the
    // two sees the other (both sequentially consistent).
    std::atomic<bool> waited{false};
    std::exception_ptr error;
    // From the hand-over to the end of the step, as the worker saw it.
    std::atomic<qint64> tookNs{0};
};

MasterLink::MasterLink(CommandLog& log, QObject* parent)
    : MasterLink(log, std::make_unique<TcpConnector>(), parent)
{
}

MasterLink::MasterLink(CommandLog& log, std::unique_ptr<Connector> connector, QObject* parent)
    : QObject(parent), log_(log), connector_(std::move(connector)),
      worker_(std::make_unique<LinkWorker>())
{
    worker_->start();
}

MasterLink::~MasterLink()
{
    SetWaiting(nullptr);
    // The log may be gone already; closing now must not write to it. The
    // connection and its socket go on the thread they live on, and a step
    // still waiting for the MASTER is told to stop first.
    connector_->Interrupt();
    worker_->Post([this] {
        detach();
        connector_.reset();
    });
    worker_->Stop();
}

void MasterLink::onWorker(const std::function<QString()>& what, std::function<void()> work)
{
    QElapsedTimer since;
    since.start();
    const std::shared_ptr<Step> step = post(std::move(work));
    await(*step, what, since);
}

std::shared_ptr<MasterLink::Step> MasterLink::post(std::function<void()> work)
{
    auto step = std::make_shared<Step>();
    QElapsedTimer posted;
    posted.start();
    worker_->Post([this, step, posted, work = std::move(work)] {
        connector_->ClearInterrupt();
        try {
            work();
        } catch (...) {
            step->error = std::current_exception();
        }
        step->tookNs = posted.nsecsElapsed();
        step->done = true;
        step->finished.release();
        if (!step->waited.load())
            return;
        QMutexLocker lock(&wakeMutex_);
        if (waiting_)
            waiting_->Wake();
    });
    return step;
}

// `since` runs from the step's hand-over: a step started ahead of its wait
// counts as long as the worker took for it, not as the rest of it waited for.
void MasterLink::await(Step& step, const std::function<QString()>& what, const QElapsedTimer& since)
{
    Waiting* const waiting = waiting_;
    if (lastStepNs_ <= SpinNs) {
        const QDeadlineTimer spin{std::chrono::microseconds(SpinMicroseconds)};
        while (!step.done.load(std::memory_order_acquire) && !spin.hasExpired())
            QThread::yieldCurrentThread();
    }
    const auto measured = qScopeGuard(
        [&] { lastStepNs_ = step.done.load() ? step.tookNs.load() : since.nsecsElapsed(); });
    if (!step.finished.tryAcquire(1, ShortWaitMs)) {
        const QScopedValueRollback<bool> now(waitingNow_, true);
        if (waiting)
            step.waited = true;
        const bool finished = waiting ? waiting->Wait(what(), [&] { return step.done.load(); })
                                      : (step.finished.acquire(), true);
        if (!finished) {
            // The step goes on until its wait notices; whatever it reads of
            // a late reply is dropped before the next command is written.
            connector_->Interrupt();
            throw WaitEnded();
        }
    }
    // What the step wrote is read after its `done`, whichever way the wait
    // saw it end (the semaphore orders it too, but out of sight of a race
    // checker that cannot look into Qt).
    [[maybe_unused]] const bool done = step.done.load(std::memory_order_acquire);
    if (step.error)
        std::rethrow_exception(step.error);
}

// On the worker: the connection no longer reports to the link.
void MasterLink::detach()
{
    worker_->Watch(-1, {});
    if (connection_) {
        connection_->SetPeerClosedHandler({});
        connection_->Close();
        connection_ = nullptr;
    }
}

void MasterLink::Open(const QString& host, int port)
{
    if (Connected())
        Close();
    const int generation = ++generation_;
    const int connectTimeout = connectTimeout_;
    const int readTimeout = readTimeout_;
    try {
        if (port < 0 || port > 65535)
            throw Error(SocketErrorText(QAbstractSocket::ConnectionRefusedError));
        const auto what = [&] { return QStringLiteral("Łączenie z %1:%2").arg(host).arg(port); };
        onWorker(what, [=, this] {
            detach();
            Connection& connection = connector_->Open(host, quint16(port), connectTimeout);
            // A close is seen on the worker, while a step runs or while idle;
            // the link takes it in on its own thread.
            const auto closed = [this, generation] {
                QMetaObject::invokeMethod(this, [this, generation] {
                    if (generation != generation_)
                        return;
                    // Seen while an exchange routine waits, the reply it
                    // read came before the close: the log tells the loss
                    // after that reply, as the wire had them.
                    if (exchanging_)
                        lossPending_ = true;
                    else
                        NoticeLoss();
                });
            };
            connection.SetPeerClosedHandler(closed);
            worker_->Watch(connection.WatchDescriptor(), closed);
            connection_ = &connection;
            reader_.Attach(connection_);
            reader_.SetReadTimeout(readTimeout);
        });
    } catch (...) {
        state_ = State::Dropped;
        throw;
    }
    state_ = State::Open;
    ClientConnect();
}

void MasterLink::Close()
{
    const bool wasOpen = state_ == State::Open;
    state_ = State::ClosedByButton;
    ++generation_;
    onWorker([] { return QStringLiteral("Rozłączanie"); }, [this] { detach(); });
    if (wasOpen)
        ClientDisconnect();
}

bool MasterLink::Connected() const
{
    return state_ == State::Open;
}

void MasterLink::ClientConnect()
{
    log_.Add(QStringLiteral("Połączony..."));
}

void MasterLink::ClientDisconnect()
{
    log_.Add(QStringLiteral("Rozłączony..."));
}

void MasterLink::NoticeLoss()
{
    if (state_ != State::Open)
        return;
    // The connection has closed its side already: it does so when it reports
    // the close, and the socket has when it noticed the close on its own.
    state_ = State::Dropped;
    ClientDisconnect();
    emit ConnectionLost();
}

// An exchange handed to the worker, until its reply has been taken.
struct MasterLink::Pending {
    QString command;
    int generation = 0;
    std::shared_ptr<QString> reply = std::make_shared<QString>();
    std::shared_ptr<bool> open = std::make_shared<bool>(true);
    std::shared_ptr<Step> step;
    QElapsedTimer took;
};

std::unique_ptr<MasterLink::Pending> MasterLink::beginExchange(const QString& command)
{
    switch (state_) {
    case State::Open:
        break;
    case State::Dropped:
        throw Error(LinkText::ClosedGracefully);
    default:
        throw Error(LinkText::NotConnected);
    }
    auto pending = std::make_unique<Pending>();
    pending->command = command;
    pending->generation = generation_;
    pending->took.start();
    const int readTimeout = readTimeout_;
    pending->step =
        post([this, command, readTimeout, reply = pending->reply, open = pending->open] {
            Connection& connection = *connection_;
            reader_.SetReadTimeout(readTimeout);
            try {
                reader_.DiscardArrived();
                const IoResult written =
                    connection.Write(CommandLine(command), QDeadlineTimer(readTimeout));
                if (written == IoResult::Closed)
                    throw Error(LinkText::ClosedGracefully);
                if (written != IoResult::Done)
                    throw Error(connection.FailureText());
                *reply = reader_.ReadReply();
            } catch (...) {
                *open = connection.IsOpen();
                throw;
            }
        });
    return pending;
}

QString MasterLink::endExchange(Pending& pending)
{
    const QString& command = pending.command;
    try {
        await(
            *pending.step, [&command] { return AwaitedReplyText(command); }, pending.took);
    } catch (const Error&) {
        if (health_)
            health_->Exchanged(command, pending.took.nsecsElapsed() / 1000,
                               BusHealth::Outcome::Failure);
        if (!*pending.open && pending.generation == generation_)
            NoticeLoss();
        throw;
    }
    if (health_)
        health_->Exchanged(command, pending.took.nsecsElapsed() / 1000, BusHealth::Outcome::Reply);
    return *pending.reply;
}

QString MasterLink::Exchange(const QString& command)
{
    const std::unique_ptr<Pending> pending = beginExchange(command);
    return endExchange(*pending);
}

// While an exchange routine runs, a loss the worker reports waits until the
// routine has logged its reply, or its failure has told the loss itself.
class MasterLink::LossAfterReply
{
public:
    explicit LossAfterReply(MasterLink& link) : link_(link) { link_.exchanging_ = true; }
    ~LossAfterReply()
    {
        link_.exchanging_ = false;
        if (std::exchange(link_.lossPending_, false))
            link_.NoticeLoss();
    }
    LossAfterReply(const LossAfterReply&) = delete;
    LossAfterReply& operator=(const LossAfterReply&) = delete;

private:
    MasterLink& link_;
};

QString MasterLink::SendCommand(const QString& command)
{
    StartCommand(command);
    return FinishCommand();
}

void MasterLink::StartCommand(const QString& command)
{
    Q_ASSERT(!started_);
    log_.Add(TrimTrailingBlanks(command));
    // From here a loss the worker reports waits for FinishCommand's reply.
    exchanging_ = true;
    started_ = true;
    startedCommand_ = command;
    if (state_ == State::Open)
        startedExchange_ = beginExchange(command);
}

QString MasterLink::FinishCommand()
{
    Q_ASSERT(started_);
    const LossAfterReply lossAfterReply(*this);
    started_ = false;
    const QString command = std::exchange(startedCommand_, {});
    const std::unique_ptr<Pending> first = std::move(startedExchange_);
    QString reply;
    for (int attempt = 1;; ++attempt) {
        reply = attempt == 1 && first ? endExchange(*first) : Exchange(command);
        if (!NeedsRepeat(reply))
            break;
        if (health_)
            health_->Repeated(command);
        if (attempt == SendAttempts) {
            if (health_)
                health_->Exchanged(command, 0, BusHealth::Outcome::Failure);
            log_.Add(TrailingBlanksCut(reply));
            throw Error(QStringLiteral("Brak poprawnej odpowiedzi na polecenie %1 po %2 próbach")
                            .arg(TrimBlanks(command), QString::number(SendAttempts)));
        }
    }
    log_.Add(TrailingBlanksCut(reply));
    return reply;
}

QString MasterLink::ExchangeOnce(const QString& command)
{
    const LossAfterReply lossAfterReply(*this);
    QString reply = Exchange(command);
    log_.Add(reply);
    return reply;
}

void MasterLink::SetReadTimeout(int ms)
{
    readTimeout_ = std::max(ms, 0);
}

void MasterLink::SetConnectTimeout(int ms)
{
    connectTimeout_ = std::max(ms, 0);
}

void MasterLink::SetWaiting(Waiting* waiting)
{
    QMutexLocker lock(&wakeMutex_);
    waiting_ = waiting;
}
