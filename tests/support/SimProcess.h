#pragma once

#include <QDeadlineTimer>
#include <QList>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

// The simulator as the MASTER of a test: started on a free loopback port, which
// it names in its start line, and stopped when the test ends. With masters
// above 1 it serves that many MASTERs on free ports, one start line each
// ("--masters"), and ports() holds them in the order of the lines.
class SimProcess
{
public:
    explicit SimProcess(QStringList extra = {}, int masters = 1)
    {
        QStringList args = {QStringLiteral("--address"), QStringLiteral("127.0.0.1"),
                            QStringLiteral("--port"), QStringLiteral("0")};
        if (masters > 1)
            args += {QStringLiteral("--masters"), QString::number(masters)};
        args += extra;
        process_.setProgram(QStringLiteral(TELVARO_SIM_PATH));
        process_.setArguments(args);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start();
        static const QRegularExpression listening(
            QStringLiteral("^telvaro-sim listening on 127\\.0\\.0\\.1:(\\d+) "));
        // Many MASTERs with a history take a while to measure it first.
        QDeadlineTimer deadline(10000 + 100 * masters);
        while (ports_.size() < masters && !deadline.hasExpired() &&
               process_.state() != QProcess::NotRunning) {
            if (!process_.canReadLine()) {
                process_.waitForReadyRead(int(deadline.remainingTime()));
                continue;
            }
            const auto m = listening.match(QString::fromLatin1(process_.readLine()));
            if (m.hasMatch())
                ports_ << quint16(m.captured(1).toUInt());
        }
        if (ports_.size() < masters)
            ports_.clear();
    }

    ~SimProcess()
    {
        process_.terminate();
        if (!process_.waitForFinished(5000))
            process_.kill();
        process_.waitForFinished(2000);
    }

    // 0 when the simulator did not start.
    quint16 port() const { return ports_.value(0); }
    const QList<quint16>& ports() const { return ports_; }
    // The simulator's process, for a test that kills it at a chosen moment.
    qint64 pid() const { return process_.processId(); }

private:
    QProcess process_;
    QList<quint16> ports_;
};
