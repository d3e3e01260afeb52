#pragma once

#include "link/Connection.h"

#include <QAbstractSocket>
#include <memory>

class TcpConnection;

// The socket error text of the link: "Socket Error # " followed by the system's
// error number and its text ("Socket Error # 104 Connection reset by peer").
QString SocketErrorText(int systemError);
// The same for a failure of which Qt keeps only its error class, which then
// stands for the number of its usual cause ("Socket Error # 111 Connection
// refused" for a refused connection).
QString SocketErrorText(QAbstractSocket::SocketError error);

// Connections over TCP (QTcpSocket), one at a time.
class TcpConnector : public Connector
{
public:
    TcpConnector();
    ~TcpConnector() override;
    Connection& Open(const QString& host, quint16 port, int timeoutMs) override;

private:
    std::unique_ptr<TcpConnection> connection_;
};
