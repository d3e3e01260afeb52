#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

// The simulator as the MASTER of a test: started on a free loopback port, which
// it names in its start line, and stopped when the test ends.
class SimProcess
{
public:
    explicit SimProcess(QStringList extra = {})
    {
        QStringList args = {QStringLiteral("--address"), QStringLiteral("127.0.0.1"),
                            QStringLiteral("--port"), QStringLiteral("0")};
        args += extra;
        process_.setProgram(QStringLiteral(TELVARO_SIM_PATH));
        process_.setArguments(args);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start();
        static const QRegularExpression listening(QStringLiteral("127\\.0\\.0\\.1:(\\d+)"));
        QByteArray seen;
        QDeadlineTimer deadline(10000);
        while (port_ == 0 && !deadline.hasExpired() && process_.state() != QProcess::NotRunning) {
            process_.waitForReadyRead(int(deadline.remainingTime()));
            seen += process_.readAll();
            const auto m = listening.match(QString::fromLatin1(seen));
            if (m.hasMatch())
                port_ = quint16(m.captured(1).toUInt());
        }
    }

    ~SimProcess()
    {
        process_.terminate();
        if (!process_.waitForFinished(5000))
            process_.kill();
        process_.waitForFinished(2000);
    }

    quint16 port() const { return port_; }
    // The simulator's process, for a test that kills it at a chosen moment.
    qint64 pid() const { return process_.processId(); }

private:
    QProcess process_;
    quint16 port_ = 0;
};
