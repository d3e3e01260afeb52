#pragma once

#include "archive/ArchiveSettings.h"
#include "support/PostgresServer.h"

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QMetaObject>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <functional>
#include <list>
#include <memory>

// The archive's settings of a PostgreSQL database on 127.0.0.1:port, as the
// test's server names its user.
inline ArchiveSettings PostgresAt(quint16 port, const QString& database)
{
    ArchiveSettings s;
    s.backend = ArchiveSettings::Backend::Postgres;
    s.host = QStringLiteral("127.0.0.1");
    s.port = port;
    s.user = QString::fromLatin1(PostgresServer::User);
    s.database = database;
    return s;
}

// A PostgreSQL server of the test's own whose password also serves a relay's
// port (any port of 127.0.0.1).
struct RelayedPostgres {
    PostgresServer server;
    // Empty when the server runs with the database.
    QString Error(const QString& database)
    {
        if (!server.Error().isEmpty())
            return server.Error();
        if (!passwordForEveryPort_) {
            QFile pass(server.passFile());
            if (!pass.open(QIODevice::Append))
                return QStringLiteral("no password file");
            pass.write(QByteArray("127.0.0.1:*:*:") + PostgresServer::User + ':' +
                       PostgresServer::Password + '\n');
            passwordForEveryPort_ = true;
        }
        return server.CreateDatabase(database) ? QString()
                                               : QStringLiteral("no database \"%1\"").arg(database);
    }

private:
    bool passwordForEveryPort_ = false;
};

// What stands on 127.0.0.1 where the archive's PostgreSQL is expected, on a
// thread of its own. Without a server behind it, every connection is taken
// and answered with nothing: a server that accepts TCP and never answers.
// With one, it passes the bytes on until told to go silent: then the
// connections made afterwards (SilenceNewConnections), the one that took a
// lease (SilenceLeaseConnection) or every one (SilenceAll) get nothing more
// from the server and what their client sends goes nowhere, while their TCP
// connections stand. Resume passes on what was held each way, and what
// comes from then on: the server answers late.
class ArchiveRelay
{
public:
    explicit ArchiveRelay(quint16 serverPort = 0) : serverPort_(serverPort)
    {
        home_.moveToThread(&thread_);
        thread_.start();
        onThread([this] {
            listener_ = new QTcpServer(&home_);
            listener_->listen(QHostAddress::LocalHost);
            port_ = listener_->serverPort();
            QObject::connect(listener_, &QTcpServer::newConnection, &home_, [this] {
                while (QTcpSocket* client = listener_->nextPendingConnection())
                    take(client);
            });
        });
    }
    ~ArchiveRelay()
    {
        DropAll();
        thread_.quit();
        thread_.wait();
    }

    quint16 Port() const { return port_; }
    int Accepted() const { return accepted_; }
    // Connections of clients that stand and get nothing now.
    int Silent() const { return silent_; }
    // Bytes the clients sent to a silent connection.
    qint64 Swallowed() const { return swallowed_; }
    // Bytes held back either way by the silent connections: a call under
    // way when its connection went silent shows here, whichever way its
    // bytes were going.
    qint64 Held() const { return held_; }

    void SilenceNewConnections() { silenceNew_ = true; }
    void SilenceLeaseConnection()
    {
        onThread([this] {
            for (Pipe& p : pipes_)
                if (p.carriedLease)
                    silence(p);
        });
    }
    void SilenceAll()
    {
        silenceNew_ = true;
        onThread([this] {
            for (Pipe& p : pipes_)
                silence(p);
        });
    }
    void Resume()
    {
        silenceNew_ = false;
        onThread([this] {
            for (Pipe& p : pipes_) {
                if (!p.silent || !p.server)
                    continue;
                p.silent = false;
                --silent_;
                p.server->write(std::exchange(p.toServer, {}));
                p.client->write(std::exchange(p.toClient, {}));
            }
        });
    }
    // Ends every connection as a server's restart does, and passes the new
    // ones on.
    void DropConnections()
    {
        silenceNew_ = false;
        onThread([this] {
            for (Pipe& p : pipes_) {
                p.client->abort();
                if (p.server)
                    p.server->abort();
            }
            pipes_.clear();
            silent_ = 0;
        });
    }
    // Ends every connection: the clients and the server see them go.
    void DropAll()
    {
        onThread([this] {
            for (Pipe& p : pipes_) {
                p.client->abort();
                if (p.server)
                    p.server->abort();
            }
            pipes_.clear();
            silent_ = 0;
            if (listener_)
                listener_->close();
        });
    }

private:
    struct Pipe {
        QTcpSocket* client = nullptr;
        QTcpSocket* server = nullptr;
        bool silent = false;
        bool carriedLease = false;
        QByteArray toServer; // held while silent
        QByteArray toClient;
    };

    void onThread(const std::function<void()>& work)
    {
        QMetaObject::invokeMethod(&home_, work, Qt::BlockingQueuedConnection);
    }

    void silence(Pipe& p)
    {
        if (p.silent)
            return;
        p.silent = true;
        ++silent_;
    }

    void take(QTcpSocket* client)
    {
        client->setParent(&home_);
        ++accepted_;
        Pipe& p = pipes_.emplace_back();
        p.client = client;
        if (silenceNew_ || serverPort_ == 0)
            silence(p);
        if (serverPort_ != 0) {
            p.server = new QTcpSocket(&home_);
            p.server->connectToHost(QHostAddress::LocalHost, serverPort_);
            QObject::connect(p.server, &QTcpSocket::readyRead, &home_, [this, &p] {
                const QByteArray bytes = p.server->readAll();
                if (p.silent) {
                    p.toClient += bytes;
                    held_ += bytes.size();
                } else
                    p.client->write(bytes);
            });
            QObject::connect(p.server, &QTcpSocket::disconnected, &home_, [&p] {
                if (!p.silent)
                    p.client->disconnectFromHost();
            });
        }
        QObject::connect(client, &QTcpSocket::readyRead, &home_, [this, &p] {
            const QByteArray bytes = p.client->readAll();
            if (p.silent) {
                swallowed_ += bytes.size();
                held_ += bytes.size();
                if (p.server)
                    p.toServer += bytes;
                return;
            }
            if (bytes.contains("pg_try_advisory_lock"))
                p.carriedLease = true;
            p.server->write(bytes);
        });
        QObject::connect(client, &QTcpSocket::disconnected, &home_, [this, &p] {
            if (p.silent)
                --silent_;
            p.silent = false;
            if (p.server)
                p.server->disconnectFromHost();
        });
    }

    const quint16 serverPort_;
    QThread thread_;
    QObject home_;
    QTcpServer* listener_ = nullptr; // on thread_
    std::list<Pipe> pipes_;          // on thread_
    std::atomic<quint16> port_{0};
    std::atomic<bool> silenceNew_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> silent_{0};
    std::atomic<qint64> swallowed_{0};
    std::atomic<qint64> held_{0};
};

// Runs `step` every 50 ms until the timer is stopped, for 30 s at most.
inline void Every50Ms(QTimer& timer, std::function<void()> step)
{
    auto count = std::make_shared<int>(0);
    timer.setInterval(50);
    QObject::connect(&timer, &QTimer::timeout, [&timer, step = std::move(step), count] {
        if (++*count > 600)
            timer.stop();
        step();
    });
    timer.start();
}
