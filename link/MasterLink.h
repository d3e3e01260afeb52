#pragma once

#include "link/Connection.h"
#include "link/ReplyReader.h"
#include "protocol/Commander.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <atomic>
#include <functional>
#include <memory>

class BusHealth;
class CommandLog;
class LinkWorker;
class Waiting;

// The TCP client of the main window (`Client`): the one connection to the
// MASTER, the exchange of one command and its reply, and the two exchange
// routines that log to the command log.
//
// The connection lives on a worker thread of the link's own, and every wait
// for the MASTER happens there. The caller's thread hands each step over and
// waits for it through its `Waiting` (blocked, unless the window has plugged
// in a wait that keeps painting), so a call still returns only when its step
// has finished or failed, and commands and replies stay paired by order.
class MasterLink : public QObject, public Commander
{
    Q_OBJECT
public:
    // SendCommand writes a command at most this many times while the reply
    // holds "ERROR" or "TIMEOUT", then gives up with an Error.
    static constexpr int SendAttempts = 10;
    static constexpr int DefaultReadTimeout = 5000;
    static constexpr int DefaultConnectTimeout = 10000;

    explicit MasterLink(CommandLog& log, QObject* parent = nullptr);
    MasterLink(CommandLog& log, std::unique_ptr<Connector> connector, QObject* parent = nullptr);
    ~MasterLink() override;

    // Connects; logs "Połączony..." and starts with an empty receive buffer.
    // Throws Error when the connection cannot be made within the connect time
    // limit (a port outside 0..65535 is refused).
    void Open(const QString& host, int port);
    // The disconnection by the button; logs "Rozłączony...".
    void Close();
    bool Connected() const override;

    QString SendCommand(const QString& command) override;
    // The command goes to the worker at once and the caller goes on; the
    // worker writes it and reads its reply meanwhile. A loss seen before
    // FinishCommand is told after the reply's line, as in SendCommand.
    void StartCommand(const QString& command) override;
    QString FinishCommand() override;
    QString ExchangeOnce(const QString& command) override;

    // One command line out, one reply read: the reply string. Neither repeats
    // nor logs. Throws Error with the link's failure texts.
    QString Exchange(const QString& command);

    void SetReadTimeout(int ms);
    void SetConnectTimeout(int ms);

    // How the caller waits for the worker; nullptr: blocked. Not owned.
    void SetWaiting(Waiting* waiting);
    // True while a call waits for the worker.
    bool IsWaiting() const { return waitingNow_; }
    // Told of every exchange: its module, time and outcome. Not owned.
    void SetHealth(BusHealth* health) { health_ = health; }

Q_SIGNALS:
    // The MASTER closed the connection and the link has noticed it; the
    // command log already shows "Rozłączony...".
    void ConnectionLost();

private:
    enum class State {
        NeverOpened,
        Open,
        ClosedByButton,
        Dropped, // a failed attempt, or a loss noticed
    };
    struct Step;
    struct Pending;
    class LossAfterReply;

    void ClientConnect();
    void ClientDisconnect();
    void NoticeLoss();
    // Runs `work` on the worker and waits for it as `what` says (asked for
    // only when the wait goes through the caller's Waiting); rethrows what it
    // threw. A wait the operator ends fails with the interrupted text, and
    // the worker's step is told to stop.
    void onWorker(const std::function<QString()>& what, std::function<void()> work);
    // onWorker in its two halves: the step handed over, and the wait for it.
    std::shared_ptr<Step> post(std::function<void()> work);
    void await(Step& step, const std::function<QString()>& what, const QElapsedTimer& since);
    // Exchange in its two halves.
    std::unique_ptr<Pending> beginExchange(const QString& command);
    QString endExchange(Pending& pending);
    void detach();

    CommandLog& log_;
    std::unique_ptr<Connector> connector_;
    Connection* connection_ = nullptr; // touched on the worker only
    ReplyReader reader_;               // touched on the worker only
    State state_ = State::NeverOpened;
    int readTimeout_ = DefaultReadTimeout;
    int connectTimeout_ = DefaultConnectTimeout;
    // Counts the connections; a loss reported for an older one is stale.
    int generation_ = 0;
    Waiting* waiting_ = nullptr;
    BusHealth* health_ = nullptr;
    QMutex wakeMutex_; // the worker wakes waiting_ under it
    bool waitingNow_ = false;
    qint64 lastStepNs_ = 0;    // how long the last step took the worker, seen from here
    bool exchanging_ = false;  // an exchange routine runs
    bool lossPending_ = false; // a loss seen meanwhile, told when it ends
    // The command StartCommand wrote, and its exchange while the state let
    // it go to the worker (otherwise FinishCommand fails as Exchange does).
    QString startedCommand_;
    bool started_ = false;
    std::unique_ptr<Pending> startedExchange_;
    std::unique_ptr<LinkWorker> worker_;
};
