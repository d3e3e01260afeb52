#pragma once

#include <QByteArray>
#include <QEventLoop>
#include <QMutex>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QWaitCondition>
#include <functional>

// A scripted MASTER on 127.0.0.1 that runs on a thread of its own (a blocking
// client would starve a server on its own thread). The script turns each
// command line into the bytes to send back; an empty answer sends nothing and
// "\x04" closes the connection.
class FakeMaster
{
public:
    using Script = std::function<QByteArray(const QByteArray& command)>;

    explicit FakeMaster(Script script) : script_(std::move(script))
    {
        QMutexLocker lock(&mutex_);
        thread_ = QThread::create([this] { run(); });
        thread_->start();
        while (port_ == 0)
            started_.wait(&mutex_);
    }

    ~FakeMaster()
    {
        thread_->quit();
        thread_->wait(5000);
        delete thread_;
    }

    quint16 port() const { return port_; }

    QStringList commands() const
    {
        QMutexLocker lock(&mutex_);
        return commands_;
    }

    static constexpr char Close = '\x04';

private:
    void run()
    {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { serve(s); });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        {
            QMutexLocker lock(&mutex_);
            port_ = server.serverPort();
            started_.wakeAll();
        }
        QEventLoop loop; // QThread::quit() ends it
        loop.exec();
    }

    void serve(QTcpSocket* s)
    {
        while (s->canReadLine()) {
            QByteArray line = s->readLine();
            while (line.endsWith('\n') || line.endsWith('\r'))
                line.chop(1);
            {
                QMutexLocker lock(&mutex_);
                commands_.append(QString::fromLatin1(line));
            }
            const QByteArray answer = script_(line);
            if (answer == QByteArray(1, Close)) {
                s->disconnectFromHost();
                return;
            }
            if (!answer.isEmpty())
                s->write(answer);
        }
    }

    Script script_;
    mutable QMutex mutex_;
    QWaitCondition started_;
    QThread* thread_ = nullptr;
    quint16 port_ = 0;
    QStringList commands_;
};
