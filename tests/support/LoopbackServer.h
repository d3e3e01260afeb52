#pragma once

#include <QHostAddress>
#include <QMutex>
#include <QSemaphore>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <functional>
#include <memory>
#include <sys/socket.h>

// A MASTER on 127.0.0.1, port 0, on a thread of its own (a blocking client
// would starve a server on its own thread). It plays one of two parts:
//
// - a Script: it accepts one connection and plays the script on it with
//   blocking calls (ReadLine, Send, AwaitClose), then closes it; wait() returns
//   once that is done;
// - a Responder: it accepts every connection, one after another or at once, and
//   turns each command line into its Answer: bytes to send back, nothing, or
//   the close of that connection. Commands() lists every line it has read.
//
// A Script's connection ends with an orderly close (FIN) or, with
// Ending::Reset, a reset (RST, SO_LINGER {1, 0}), as a MASTER that restarts
// or drops the link.
class LoopbackServer : public QThread
{
public:
    using Script = std::function<void(QTcpSocket&)>;
    enum class Ending { Close, Reset };

    // What the MASTER does about one command line.
    struct Answer {
        QByteArray bytes; // sent back at once; empty: nothing is sent
        bool close = false;

        Answer(QByteArray reply = {}) : bytes(std::move(reply)) {}
        Answer(const char* reply) : bytes(reply) {}

        static Answer Silence() { return {}; }
        // The MASTER closes this connection without a reply.
        static Answer Close()
        {
            Answer answer;
            answer.close = true;
            return answer;
        }
    };
    // Called on the server's thread, with the line less its CR LF.
    using Responder = std::function<Answer(const QByteArray& command)>;

    explicit LoopbackServer(Script script, Ending ending = Ending::Close)
        : script_(std::move(script)), ending_(ending)
    {
        start();
        listening_.acquire();
    }

    explicit LoopbackServer(Responder responder) : responder_(std::move(responder))
    {
        start();
        listening_.acquire();
    }

    ~LoopbackServer() override
    {
        if (responder_)
            quit();
        if (!wait(10000))
            terminate();
    }

    quint16 Port() const { return port_; }

    // The command lines a Responder was handed, less their CR LF.
    QStringList Commands() const
    {
        QMutexLocker lock(&mutex_);
        return commands_;
    }

    // The connections a Responder has accepted.
    int Connections() const
    {
        QMutexLocker lock(&mutex_);
        return connections_;
    }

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
        if (responder_) {
            respond(server);
            return;
        }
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
    // Serves until the destructor quits the thread's event loop.
    void respond(QTcpServer& server)
    {
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                {
                    QMutexLocker lock(&mutex_);
                    ++connections_;
                }
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket] { serve(*socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        listening_.release();
        exec();
    }

    void serve(QTcpSocket& socket)
    {
        while (socket.canReadLine()) {
            QByteArray line = socket.readLine();
            while (line.endsWith('\n') || line.endsWith('\r'))
                line.chop(1);
            {
                QMutexLocker lock(&mutex_);
                commands_.append(QString::fromLatin1(line));
            }
            const Answer answer = responder_(line);
            if (!answer.bytes.isEmpty())
                socket.write(answer.bytes);
            if (answer.close) {
                socket.disconnectFromHost();
                return;
            }
        }
    }

    Script script_;
    Ending ending_ = Ending::Close;
    Responder responder_;
    QSemaphore listening_;
    quint16 port_ = 0;
    mutable QMutex mutex_;
    QStringList commands_;
    int connections_ = 0;
};
