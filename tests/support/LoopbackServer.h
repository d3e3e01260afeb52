#pragma once

#include <QHostAddress>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <functional>
#include <memory>
#include <sys/socket.h>

// A MASTER on 127.0.0.1, on a thread of its own (a blocking client would
// starve a server on its own thread). It accepts one connection and plays
// `script` on it with blocking calls, then ends it: an orderly close (FIN), or
// a reset (RST, SO_LINGER {1, 0}) as a MASTER that restarts or drops the link.
class LoopbackServer : public QThread
{
public:
    using Script = std::function<void(QTcpSocket&)>;
    enum class Ending { Close, Reset };

    explicit LoopbackServer(Script script, Ending ending = Ending::Close)
        : script_(std::move(script)), ending_(ending)
    {
        start();
        listening_.acquire();
    }

    ~LoopbackServer() override
    {
        if (!wait(10000))
            terminate();
    }

    quint16 Port() const { return port_; }

    // Reads one line, LF included; empty when none comes in time.
    static QByteArray ReadLine(QTcpSocket& socket, int ms = 5000)
    {
        while (!socket.canReadLine()) {
            if (!socket.waitForReadyRead(ms))
                return {};
        }
        return socket.readLine();
    }

    static void Send(QTcpSocket& socket, const QByteArray& bytes)
    {
        socket.write(bytes);
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(5000)) {
        }
    }

    // Keeps the connection until the client closes it (or `ms` pass).
    static void AwaitClose(QTcpSocket& socket, int ms = 5000)
    {
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(ms))
            socket.readAll();
    }

protected:
    void run() override
    {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        port_ = server.serverPort();
        listening_.release();
        if (!server.waitForNewConnection(10000))
            return;
        std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
        script_(*socket);
        if (ending_ == Ending::Reset && socket->state() == QAbstractSocket::ConnectedState) {
            const linger reset{1, 0};
            ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset,
                         sizeof reset);
            socket->abort();
        }
        socket->disconnectFromHost();
        if (socket->state() != QAbstractSocket::UnconnectedState)
            socket->waitForDisconnected(2000);
    }

private:
    Script script_;
    Ending ending_;
    QSemaphore listening_;
    quint16 port_ = 0;
};
