#pragma once

#include "sim/Device.h"
#include "sim/Faults.h"
#include "sim/PassLog.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>

namespace sim
{

// The MASTER's TCP side: one connection at a time (the next waits in the
// listen queue until it ends), one reply line per command line, with the
// faults of the plan. Lines over the client's line length limit are dropped
// unanswered, empty lines are passed over.
class SimServer : public QObject
{
    Q_OBJECT
public:
    SimServer(Device& device, const FaultPlan& faults, QObject* parent = nullptr);

    bool listen(const QHostAddress& address, quint16 port);
    QString errorString() const { return server_.errorString(); }
    quint16 port() const { return server_.serverPort(); }
    // Prints every command, reply and connection event on standard output.
    void setVerbose(bool on) { verbose_ = on; }
    // Put before every printed line, so that the lines of many MASTERs in one
    // output can be told apart.
    void setLogPrefix(const QByteArray& prefix) { logPrefix_ = prefix; }
    // Every download pass of a client goes into the log, from the next
    // connection on.
    void setPassLog(PassLog* log) { passLog_ = log; }

private:
    void acceptNext();
    void endSession(QTcpSocket* socket);
    void readCommands();
    bool takeLine(QByteArray& line);
    void handle(const QByteArray& command);
    void deliver(const QByteArray& bytes, bool close);
    void send(const QByteArray& bytes, bool close);
    void log(const QByteArray& text) const;

    Device& device_;
    FaultPlan faults_;
    QTcpServer server_;
    QPointer<QTcpSocket> socket_;
    QByteArray buffer_;
    bool discarding_ = false; // inside a line over the limit, up to its LF
    bool waiting_ = false;    // a delayed reply is still to go out
    bool closing_ = false;
    int commands_ = 0;
    quint64 session_ = 0;
    bool verbose_ = false;
    QByteArray logPrefix_;
    PassLog* passLog_ = nullptr;
    std::unique_ptr<PassLog::Connection> passes_;
};

} // namespace sim
