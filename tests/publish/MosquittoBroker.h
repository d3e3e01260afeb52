#pragma once

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <csignal>
#include <mosquitto.h>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A mosquitto broker of the test's own: a config in a temporary folder, a free
// port on 127.0.0.1, started and stopped (SIGKILL when asked) by the test. With
// users, a password file made by mosquitto_passwd; with TLS, certificates the
// broker's object makes with openssl (a CA, the broker's certificate for
// 127.0.0.1, and a second CA that signed nothing of it). Persistence keeps the
// retained messages and the sessions of subscribers across a restart.
class MosquittoBroker
{
public:
    struct Options {
        bool anonymous = true;
        QString user, password; // with anonymous false: the one user it knows
        bool tls = false;
        bool persistence = false;
        // mosquitto's own limits: 20 messages in flight (MQTT 5's Receive
        // Maximum), 1000 queued a client; else none.
        bool brokerLimits = false;
    };

    MosquittoBroker() : MosquittoBroker(Options()) {}
    explicit MosquittoBroker(Options options) : options_(options)
    {
        QTcpServer probe;
        probe.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
        port_ = probe.serverPort();
    }
    ~MosquittoBroker() { Kill(); }

    quint16 Port() const { return port_; }
    QString Folder() const { return dir_.path(); }
    QString CaFile() const { return dir_.filePath(QStringLiteral("ca.crt")); }
    // A CA that signed neither the broker's nor any client's certificate.
    QString OtherCaFile() const { return dir_.filePath(QStringLiteral("other-ca.crt")); }
    const QString& Error() const { return error_; }

    bool Start()
    {
        if (!configured_ && !configure())
            return false;
        process_.setProgram(QStringLiteral("mosquitto"));
        process_.setArguments({QStringLiteral("-c"), dir_.filePath(QStringLiteral("m.conf"))});
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.setStandardOutputFile(dir_.filePath(QStringLiteral("broker.log")),
                                       QIODevice::Append);
        process_.start();
        if (!process_.waitForStarted(5000)) {
            error_ = QStringLiteral("mosquitto did not start: ") + process_.errorString();
            return false;
        }
        QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired()) {
            QTcpSocket s;
            s.connectToHost(QStringLiteral("127.0.0.1"), port_);
            if (s.waitForConnected(200))
                return true;
            if (process_.state() != QProcess::Running)
                break;
            QThread::msleep(20);
        }
        error_ = QStringLiteral("mosquitto does not listen on port %1: %2")
                     .arg(port_)
                     .arg(QString::fromLocal8Bit(Log()));
        return false;
    }

    void Kill()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.kill();
        process_.waitForFinished(5000);
    }
    // SIGSTOP and SIGCONT: a broker that holds its connections and answers
    // nothing.
    void Pause() { ::kill(pid_t(process_.processId()), SIGSTOP); }
    void Resume() { ::kill(pid_t(process_.processId()), SIGCONT); }

    QByteArray Log() const
    {
        QFile f(dir_.filePath(QStringLiteral("broker.log")));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    bool run(const QString& program, const QStringList& args)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.setWorkingDirectory(dir_.path());
        p.start(program, args);
        if (!p.waitForFinished(30000) || p.exitCode() != 0) {
            error_ = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(p.readAll());
            return false;
        }
        return true;
    }

    bool makeCertificates()
    {
        const auto ca = [&](const QString& name, const QString& subject) {
            return run(QStringLiteral("openssl"),
                       {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                        QStringLiteral("rsa:2048"), QStringLiteral("-nodes"),
                        QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                        subject, QStringLiteral("-keyout"), name + QStringLiteral(".key"),
                        QStringLiteral("-out"), name + QStringLiteral(".crt")});
        };
        QFile ext(dir_.filePath(QStringLiteral("ext.cnf")));
        ext.open(QIODevice::WriteOnly);
        ext.write("subjectAltName=IP:127.0.0.1\n");
        ext.close();
        return ca(QStringLiteral("ca"), QStringLiteral("/CN=Telvaro test CA")) &&
               ca(QStringLiteral("other-ca"), QStringLiteral("/CN=Another CA")) &&
               run(QStringLiteral("openssl"),
                   {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                    QStringLiteral("-nodes"), QStringLiteral("-subj"),
                    QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-keyout"),
                    QStringLiteral("server.key"), QStringLiteral("-out"),
                    QStringLiteral("server.csr")}) &&
               run(QStringLiteral("openssl"),
                   {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                    QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.crt"),
                    QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                    QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QStringLiteral("2"),
                    QStringLiteral("-extfile"), QStringLiteral("ext.cnf"), QStringLiteral("-out"),
                    QStringLiteral("server.crt")});
    }

    bool configure()
    {
        if (!dir_.isValid()) {
            error_ = QStringLiteral("no temporary folder");
            return false;
        }
        QByteArray conf;
        // As root, mosquitto would become the user "mosquitto", who cannot
        // reach the test's folder.
        if (geteuid() == 0)
            conf += "user root\n";
        conf += "listener " + QByteArray::number(port_) + " 127.0.0.1\n";
        // A subscriber of the tests takes what the broker sends without a
        // bound on its queue (mosquitto's 1000 would drop what a slow
        // subscriber on a loaded machine has not taken yet); the broker's own
        // limits are those toward the publisher, its Receive Maximum of 20.
        conf += "max_queued_messages 0\n";
        if (!options_.brokerLimits)
            conf += "max_inflight_messages 0\n";
        if (options_.persistence)
            conf += "persistence true\npersistence_location " + dir_.path().toLocal8Bit() +
                    "/\nautosave_interval 1\n";
        if (options_.anonymous) {
            conf += "allow_anonymous true\n";
        } else {
            const QString passwd = dir_.filePath(QStringLiteral("passwd"));
            if (!run(QStringLiteral("mosquitto_passwd"),
                     {QStringLiteral("-b"), QStringLiteral("-c"), passwd, options_.user,
                      options_.password}))
                return false;
            conf += "allow_anonymous false\npassword_file " + passwd.toLocal8Bit() + "\n";
        }
        if (options_.tls) {
            if (!makeCertificates())
                return false;
            conf += "cafile " + CaFile().toLocal8Bit() + "\n";
            conf += "certfile " + dir_.filePath(QStringLiteral("server.crt")).toLocal8Bit() + "\n";
            conf += "keyfile " + dir_.filePath(QStringLiteral("server.key")).toLocal8Bit() + "\n";
        }
        QFile f(dir_.filePath(QStringLiteral("m.conf")));
        if (!f.open(QIODevice::WriteOnly) || f.write(conf) != conf.size()) {
            error_ = QStringLiteral("cannot write the config");
            return false;
        }
        configured_ = true;
        return true;
    }

    Options options_;
    QTemporaryDir dir_;
    quint16 port_ = 0;
    QProcess process_;
    bool configured_ = false;
    QString error_;
};

// A subscriber on libmosquitto's own thread: every message of its topic
// filter, in the order received. A persistent session (clean session off)
// keeps its subscription on a broker with persistence across a restart, and
// it connects again by itself after a loss.
class Subscriber
{
public:
    struct Message {
        QByteArray topic, payload;
        bool retained = false;
    };

    Subscriber(quint16 port, QByteArray filter, QByteArray id = {}, bool persistent = false)
        : filter_(std::move(filter))
    {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), !persistent, this);
        mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
            auto* s = static_cast<Subscriber*>(self);
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, s->filter_.constData(), 1);
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> lock(s->mutex_);
            ++s->subscribed_;
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self,
                                                 const mosquitto_message* m) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> lock(s->mutex_);
            s->messages_.push_back({QByteArray(m->topic),
                                    QByteArray(static_cast<const char*>(m->payload), m->payloadlen),
                                    m->retain});
        });
        mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
        // A loop of its own rather than libmosquitto's thread, whose loop
        // gives up reconnecting after some errors of a broker killed midway:
        // this one connects again after any loss, until the end.
        loop_ = std::thread([this] {
            while (!stop_) {
                if (mosquitto_loop(mosq_, 100, 1) != MOSQ_ERR_SUCCESS && !stop_) {
                    QThread::msleep(200);
                    mosquitto_reconnect(mosq_);
                }
            }
        });
    }
    ~Subscriber()
    {
        stop_ = true;
        loop_.join();
        mosquitto_disconnect(mosq_);
        mosquitto_destroy(mosq_);
    }

    // Waits (bounded) until the broker confirmed the subscription n times.
    bool WaitSubscribed(int times = 1, int ms = 10000)
    {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (subscribed_ >= times)
                    return true;
            }
            QThread::msleep(10);
        }
        return false;
    }
    std::vector<Message> Messages() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    size_t Count() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_.size();
    }

private:
    QByteArray filter_;
    mosquitto* mosq_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread loop_;
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
    int subscribed_ = 0;
};
