#pragma once

#include "link/Connection.h"

#include <QAbstractSocket>
#include <atomic>
#include <memory>

class TcpConnection;

// The socket error text of the link: "Socket Error # " followed by the system's
// error number and its text ("Socket Error # 104 Connection reset by peer").
QString SocketErrorText(int systemError);
// The same for a failure of which Qt keeps only its error class, which then
// stands for the number of its usual cause ("Socket Error # 111 Connection
// refused" for a refused connection).
QString SocketErrorText(QAbstractSocket::SocketError error);

// What ends a wait of the connection from another thread: a counter the
// system's poll watches beside the socket (an eventfd).
class WaitInterrupt
{
public:
    WaitInterrupt();
    ~WaitInterrupt();
    WaitInterrupt(const WaitInterrupt&) = delete;
    WaitInterrupt& operator=(const WaitInterrupt&) = delete;

    void Raise(); // any thread
    void Clear();
    int Fd() const { return fd_; }

private:
    int fd_;
    // Set after each raise has written, so that a clear that finds it unset
    // has nothing to read (the common case: a step that nobody ended).
    std::atomic<bool> raised_{false};
};

// Connections over TCP (QTcpSocket), one at a time.
class TcpConnector : public Connector
{
public:
    TcpConnector();
    ~TcpConnector() override;
    Connection& Open(const QString& host, quint16 port, int timeoutMs) override;
    void Interrupt() override;
    void ClearInterrupt() override;

private:
    WaitInterrupt interrupt_;
    std::unique_ptr<TcpConnection> connection_;
};
