#pragma once

#include "protocol/Commander.h"
#include "link/Connection.h"
#include "link/ReplyReader.h"

#include <QObject>
#include <memory>

class CommandLog;

// The TCP client of the main window (`Client`): the one connection to the
// MASTER, the exchange of one command and its reply, and the two exchange
// routines that log to the command log. Every call blocks the calling thread
// until it has finished or failed.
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

    // Blocks until connected; logs "Połączony..." and starts with an empty
    // receive buffer. Throws Error when the connection cannot be made within
    // the connect time limit (a port outside 0..65535 is refused).
    void Open(const QString& host, int port);
    // The disconnection by the button; logs "Rozłączony...".
    void Close();
    bool Connected() const override;

    QString SendCommand(const QString& command) override;
    QString ExchangeOnce(const QString& command) override;

    // One command line out, one reply read: the reply string. Neither repeats
    // nor logs. Throws Error with the link's failure texts.
    QString Exchange(const QString& command);

    void SetReadTimeout(int ms);
    void SetConnectTimeout(int ms);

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

    void ClientConnect();
    void ClientDisconnect();
    void NoticeLoss();
    QString exchange(Connection& connection, const QString& command);

    CommandLog& log_;
    std::unique_ptr<Connector> connector_;
    Connection* connection_ = nullptr;
    ReplyReader reader_;
    State state_ = State::NeverOpened;
    int readTimeout_ = DefaultReadTimeout;
    int connectTimeout_ = DefaultConnectTimeout;
};
