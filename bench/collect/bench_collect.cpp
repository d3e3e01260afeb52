// bench_collect: the collector program, telvaro-collect, as a separate
// process against telvaro-sim serving many MASTERs from one process, on
// 127.0.0.1 only. Prints its figures beside their goals; asserts nothing.
//
//   bench_collect [--quick] [--only scale|failover|burst] [--masters N]
//                 [--seconds S] [--burst-masters N] [--postgresql]
//                 [--collector PATH]
//
// scale: one collector, 256 MASTERs of 32 modules, each module storing its 8
//   channels every device second (65,536 records a second in all), a download
//   pass every second into a SQLite archive (--postgresql: then into
//   PostgreSQL as well): the passes and the worst of them, the records
//   taken and kept, the collector's CPU in % of one core, its RSS per
//   MASTER, the simulator's CPU beside it, and what SIGTERM left uncommitted.
// failover: two collectors over the same 32 MASTERs and archive (SQLite, then
//   PostgreSQL), the one that polls killed with SIGKILL: seconds until every
//   MASTER is polled again, records lost and stored twice against the
//   simulators' own record memory, read by the protocol after the run.
// burst: every MASTER's whole memory (4096 records of each module) read at
//   once into PostgreSQL, records a second against a plain COPY of the same
//   rows on the same server.
//
// The passes are judged as the MASTERs saw them (telvaro-sim --pass-log),
// whatever the archive then made of their records; the records lost and
// doubled by what the archive holds against what the modules kept.

#include "support/PostgresServer.h"
#include "support/SimProcess.h"

#include "archive/ArchiveSettings.h"
#include "archive/MasterLease.h"
#include "archive/RecordArchive.h"
#include "model/Error.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#ifdef TELVARO_BENCH_LIBPQ
#include <libpq-fe.h>
#endif

namespace
{

constexpr int Modules = 32;
constexpr int Channels = 8;
// With --periods 1 and --memory 4096 a module's memory holds 512 device seconds.
constexpr int Memory = 4096;

const char* Meets(bool met)
{
    return met ? "met" : "NOT met";
}

qint64 NowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

void Pause(int ms)
{
    QThread::msleep(ulong(ms));
}

// A process's CPU time (user and system, /proc/<pid>/stat) and its resident
// memory now and at its peak (/proc/<pid>/status).
struct ProcessUsage {
    double cpuSeconds = 0;
    qint64 rssBytes = 0;
    qint64 peakRssBytes = 0;
};

std::optional<ProcessUsage> UsageOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly) || !status.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The command name may hold blanks and parentheses: the fields start
    // after the last ')'.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return std::nullopt;
    ProcessUsage usage;
    usage.cpuSeconds =
        (fields[11].toDouble() + fields[12].toDouble()) / double(sysconf(_SC_CLK_TCK));
    for (const QByteArray& entry : status.readAll().split('\n')) {
        const auto kib = [&entry](const char* key) {
            return entry.mid(qsizetype(qstrlen(key))).trimmed().split(' ').value(0).toLongLong() *
                   1024;
        };
        if (entry.startsWith("VmRSS:"))
            usage.rssBytes = kib("VmRSS:");
        else if (entry.startsWith("VmHWM:"))
            usage.peakRssBytes = kib("VmHWM:");
    }
    return usage;
}

// The CPU time of a PostgreSQL server: its postmaster (the first line of
// postmaster.pid) and every process it started (the backends, the
// checkpointer, the WAL writer).
std::optional<double> ServerCpuSeconds(const QString& dataFolder)
{
    QFile pidFile(dataFolder + QStringLiteral("/postmaster.pid"));
    if (!pidFile.open(QIODevice::ReadOnly))
        return std::nullopt;
    const qint64 postmaster = pidFile.readLine().trimmed().toLongLong();
    if (postmaster <= 0)
        return std::nullopt;
    double seconds = 0;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13 || (pid != postmaster && fields[1].toLongLong() != postmaster))
            continue;
        seconds += (fields[11].toDouble() + fields[12].toDouble()) / double(sysconf(_SC_CLK_TCK));
    }
    return seconds;
}

// One MASTER of the collector's settings.
struct MasterEntry {
    QString name;
    quint16 port = 0;
};

// The collector's settings file: the archive as Archiwum.ini names it, the
// collector's own section, a section for each MASTER.
void WriteCollectorSettings(const QString& path, const ArchiveSettings& archive,
                            const QString& collectorName, const std::vector<MasterEntry>& masters,
                            int downloadSeconds)
{
    QByteArray text = "[Archiwum]\n";
    if (archive.backend == ArchiveSettings::Backend::Postgres) {
        text += "Backend=postgresql\nHost=" + archive.host.toUtf8() +
                "\nPort=" + QByteArray::number(archive.port) +
                "\nDatabase=" + archive.database.toUtf8() + "\nUser=" + archive.user.toUtf8() +
                '\n';
    } else {
        text += "Backend=sqlite\nFile=" + archive.file.toUtf8() + '\n';
    }
    text += "\n[Collector]\nName=" + collectorName.toUtf8() + "\nStatusSeconds=5\nLogLines=4096\n";
    for (const MasterEntry& m : masters)
        text += "\n[Master " + m.name.toUtf8() +
                "]\nAddress=127.0.0.1\nPort=" + QByteArray::number(m.port) +
                "\nDownloadSeconds=" + QByteArray::number(downloadSeconds) +
                "\nPreviewSeconds=0\nEnabled=1\n";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        throw Error(QStringLiteral("cannot write %1").arg(path));
}

std::vector<MasterEntry> MastersOf(const QList<quint16>& ports)
{
    std::vector<MasterEntry> masters;
    for (int i = 0; i < ports.size(); ++i)
        masters.push_back({QStringLiteral("m%1").arg(i + 1, 3, 10, QLatin1Char('0')), ports[i]});
    return masters;
}

// telvaro-collect with a settings file, its output kept in a file beside it.
class Collector
{
public:
    Collector(const QString& program, const QString& config, const QString& log)
    {
        process_.setProgram(program);
        process_.setArguments({QStringLiteral("--config"), config});
        process_.setStandardOutputFile(log, QIODevice::Append);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start();
        process_.waitForStarted(5000);
    }
    ~Collector()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    qint64 pid() const { return process_.processId(); }
    bool running() const { return process_.state() == QProcess::Running; }

    // SIGTERM; the seconds until it ended, or nothing when it did not within 10 s.
    std::optional<double> terminate()
    {
        QElapsedTimer t;
        t.start();
        process_.terminate();
        if (!process_.waitForFinished(10000))
            return std::nullopt;
        return double(t.nsecsElapsed()) / 1e9;
    }

    void killHard()
    {
        ::kill(pid_t(process_.processId()), SIGKILL);
        process_.waitForFinished(5000);
    }

private:
    QProcess process_;
};

QString CollectorTail(const QString& log)
{
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = file.readAll();
    return QString::fromUtf8(all.right(1500)).trimmed();
}

quint16 PortOf(const QString& master)
{
    return quint16(master.mid(master.lastIndexOf(u':') + 1).toUInt());
}

// A record as both sides know it: the MASTER's port, the sensor, the device's
// time (DeviceTimeKey) and the reading.
struct RecordKey {
    quint16 port;
    qint32 sensor;
    qint64 deviceTime;
    qint64 reading;
    bool operator==(const RecordKey&) const = default;
};

struct RecordKeyHash {
    size_t operator()(const RecordKey& k) const
    {
        return std::hash<qint64>()(k.deviceTime * 1000003 + k.reading) ^ (size_t(k.port) << 40) ^
               (size_t(k.sensor) << 20);
    }
};

// A blocking client of one MASTER, for reading its record memory after the run.
class MasterClient
{
public:
    explicit MasterClient(quint16 port)
    {
        socket_.connectToHost(QHostAddress::LocalHost, port);
        if (!socket_.waitForConnected(5000))
            throw Error(QStringLiteral("no connection to the MASTER on port %1").arg(port));
    }

    QByteArray exchange(const QByteArray& command)
    {
        socket_.write(command + "\r\n");
        const QDeadlineTimer deadline(10000);
        while (!socket_.canReadLine()) {
            if (deadline.hasExpired() || !socket_.waitForReadyRead(int(deadline.remainingTime())))
                throw Error(QStringLiteral("no reply to %1").arg(QString::fromLatin1(command)));
        }
        return socket_.readLine().trimmed();
    }

private:
    QTcpSocket socket_;
};

// Every record a MASTER's modules keep, oldest first, walked by "RND" as a
// client would from index 0.
void ReadMemory(quint16 port, std::vector<RecordKey>& into)
{
    MasterClient client(port);
    for (int m = 0; m < Modules; ++m) {
        qint64 known = 0;
        for (int replies = 0; replies < 100000; ++replies) {
            const QByteArray reply = client.exchange("RND" + QByteArray::number(m) + '.' +
                                                     QByteArray::number(known) + '.');
            const qsizetype dash = reply.indexOf('-');
            const qsizetype colon = reply.indexOf(':');
            if (!reply.startsWith("RRND") || dash < 0 || colon < dash)
                throw Error(QStringLiteral("unexpected reply %1").arg(QString::fromLatin1(reply)));
            const qint64 last = reply.mid(dash + 1, colon - dash - 1).toLongLong();
            for (const QByteArray& record : reply.mid(colon + 1).split(',')) {
                const QList<QByteArray> f = record.split('.');
                if (f.size() < 8)
                    continue;
                into.push_back({port, f[2].toInt(),
                                DeviceTimeKey(f[3].toInt(), f[4].toInt(), f[5].toInt(),
                                              f[6].toInt(), f[7].toInt()),
                                f[0].toLongLong() * 256 + f[1].toLongLong()});
            }
            if (last == known)
                break;
            known = last;
        }
    }
}

// The archive's records against the simulators' memory: every record made must
// be kept once, and nothing else.
struct Comparison {
    qint64 made = 0;
    qint64 archived = 0;
    qint64 lost = 0;
    qint64 doubled = 0; // kept more than once (by port, sensor, device time)
    qint64 foreign = 0; // kept but never made
};

Comparison Compare(const std::vector<RecordKey>& made, const std::vector<RecordKey>& archived)
{
    Comparison c;
    c.made = qint64(made.size());
    c.archived = qint64(archived.size());
    std::unordered_map<RecordKey, int, RecordKeyHash> kept;
    kept.reserve(archived.size());
    std::unordered_set<RecordKey, RecordKeyHash> sensorTimes;
    for (const RecordKey& k : archived) {
        ++kept[k];
        // The reading left out: one sensor's second stored twice with two
        // readings is a double as well.
        if (!sensorTimes.insert({k.port, k.sensor, k.deviceTime, 0}).second)
            ++c.doubled;
    }
    for (const RecordKey& k : made) {
        const auto it = kept.find(k);
        if (it == kept.end())
            ++c.lost;
        else
            it->second = -it->second; // seen
    }
    for (const auto& [key, count] : kept) {
        if (count > 0)
            c.foreign += count;
    }
    return c;
}

struct Archived {
    RecordKey key;
    qint64 receivedMs;
};

// A reader of the archive beside the collectors, going on from the block it
// read last.
class ArchiveWatch
{
public:
    explicit ArchiveWatch(const ArchiveSettings& settings) : archive_(settings)
    {
        // Made before any collector starts, so they all open an archive that is there.
        if (!archive_.Open())
            throw Error(QStringLiteral("the archive cannot be opened: %1").arg(archive_.Fault()));
    }

    // The records stored since the last call.
    std::vector<Archived> Next()
    {
        std::vector<Archived> records;
        for (;;) {
            const qint64 last = archive_.Follow(
                after_,
                [&records](const ArchivedRecord& r) {
                    records.push_back(
                        {{PortOf(r.master), r.sensor, r.deviceTime, r.reading}, r.receivedMs});
                },
                100000);
            if (last == after_)
                return records;
            after_ = last;
        }
    }

    qint64 Count() { return archive_.Count(); }

private:
    RecordArchive archive_;
    qint64 after_ = 0;
};

// Waits until every port has a record received after `since` (ms since the
// epoch), taking what the archive stores meanwhile into `all`. The ms of the
// last port's first such record, or nothing at the deadline.
std::optional<qint64> WaitEveryMasterPolled(ArchiveWatch& watch, const QList<quint16>& ports,
                                            qint64 since, int timeoutMs, std::vector<Archived>& all)
{
    std::unordered_map<quint16, qint64> first;
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        for (const Archived& a : watch.Next()) {
            all.push_back(a);
            if (a.receivedMs > since && !first.contains(a.key.port))
                first[a.key.port] = a.receivedMs;
        }
        if (std::all_of(ports.begin(), ports.end(),
                        [&first](quint16 p) { return first.contains(p); })) {
            qint64 latest = 0;
            for (const auto& [port, ms] : first)
                latest = std::max(latest, ms);
            return latest;
        }
        Pause(50);
    }
    return std::nullopt;
}

// Takes what the archive stores until nothing more has come for quietMs.
void WaitQuiet(ArchiveWatch& watch, int quietMs, int timeoutMs, std::vector<Archived>& all)
{
    QElapsedTimer quiet;
    quiet.start();
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired() && quiet.elapsed() < quietMs) {
        const std::vector<Archived> more = watch.Next();
        if (!more.empty())
            quiet.restart();
        all.insert(all.end(), more.begin(), more.end());
        Pause(100);
    }
}

// The download passes as the MASTERs saw them (telvaro-sim --pass-log).
struct Passes {
    qint64 count = 0;
    qint64 inside = 0; // from the first download to the last within the period
    qint64 worstSpanMs = 0;
    qint64 worstApartMs = 0; // the longest time between the starts of two passes of a MASTER
    double meanApartMs = 0;
    qint64 records = 0;      // sent by the passes
    qint64 masters = 0;      // that made a pass
    qint64 cut = 0;          // begun in the window, never reaching module 31
    qint64 recordsOfRun = 0; // sent by every pass, cut ones included
    // The first ms of each MASTER's last complete pass of the whole run.
    std::unordered_map<quint16, qint64> lastCompleteStart;
};

// The passes that began inside the window fromMs..toMs.
Passes PassesOf(const QString& passLog, qint64 fromMs, qint64 toMs, int periodMs)
{
    QFile file(passLog);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("cannot read %1").arg(passLog));
    std::unordered_map<quint16, qint64> lastStart;
    Passes p;
    double apartSum = 0;
    qint64 apartCount = 0;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() != 4 && f.size() != 5)
            continue;
        const quint16 port = quint16(f[0].toUInt());
        const qint64 first = f[1].toLongLong();
        const qint64 last = f[2].toLongLong();
        p.recordsOfRun += f[3].toLongLong();
        if (f.size() == 4)
            p.lastCompleteStart[port] = std::max(p.lastCompleteStart[port], first);
        if (first < fromMs || first > toMs)
            continue;
        if (f.size() == 5) {
            ++p.cut;
            continue;
        }
        ++p.count;
        p.records += f[3].toLongLong();
        p.inside += last - first < periodMs ? 1 : 0;
        p.worstSpanMs = std::max(p.worstSpanMs, last - first);
        const auto previous = lastStart.find(port);
        if (previous != lastStart.end()) {
            p.worstApartMs = std::max(p.worstApartMs, first - previous->second);
            apartSum += double(first - previous->second);
            ++apartCount;
        }
        lastStart[port] = first;
    }
    p.masters = qint64(lastStart.size());
    p.meanApartMs = apartCount ? apartSum / double(apartCount) : 0;
    return p;
}

// What the collectors last wrote into the status table.
struct StatusSums {
    qint64 rows = 0;
    qint64 connected = 0;
    qint64 backlog = 0;
    qint64 recordsLastMinute = 0;
};

StatusSums StatusOf(const ArchiveSettings& archive)
{
    StatusSums sums;
    for (const MasterStatus& row : CollectorStatusTable(archive).Read()) {
        if (!row.holder)
            continue;
        ++sums.rows;
        sums.connected += row.connected ? 1 : 0;
        // The writer is one for all MASTERs of a collector: each row tells the same.
        sums.backlog = std::max(sums.backlog, row.backlog);
        sums.recordsLastMinute += row.recordsLastMinute;
    }
    return sums;
}

struct Options {
    bool quick = false;
    QString only;
    int masters = 256;
    int seconds = 60;
    int burstMasters = 32;
    bool scalePostgres = false;
    bool postgresOnly = false; // the scale figure on PostgreSQL alone
    // The server's shared_buffers in MiB; 0: PostgreSQL's default (128 MiB).
    int sharedBuffersMiB = 0;
    QString collector = QStringLiteral(TELVARO_COLLECT_PATH);
};

ArchiveSettings SqliteArchive(const QString& file)
{
    ArchiveSettings s;
    s.backend = ArchiveSettings::Backend::Sqlite;
    s.file = file;
    return s;
}

ArchiveSettings PostgresArchive(PostgresServer& server, const QString& database)
{
    if (!server.CreateDatabase(database))
        throw Error(QStringLiteral("cannot create the database %1").arg(database));
    ArchiveSettings s;
    s.backend = ArchiveSettings::Backend::Postgres;
    s.host = QStringLiteral("127.0.0.1");
    s.port = server.Port();
    s.user = QString::fromLatin1(PostgresServer::User);
    s.database = database;
    return s;
}

// The server starts again with room for many connections (a collector
// that held one a MASTER for its alarms needed more than PostgreSQL's
// default of 100 at 256 MASTERs) and the shared_buffers asked for.
void Configure(PostgresServer& server, int sharedBuffersMiB)
{
    QFile conf(server.Folder() + QStringLiteral("/data/postgresql.conf"));
    if (!conf.open(QIODevice::Append))
        throw Error(QStringLiteral("cannot change %1").arg(conf.fileName()));
    conf.write("\nmax_connections = 600\n");
    if (sharedBuffersMiB > 0)
        conf.write("shared_buffers = " + QByteArray::number(sharedBuffersMiB) + "MB\n");
    conf.close();
    if (!server.Stop() || !server.Start())
        throw Error(
            QStringLiteral("the PostgreSQL server did not start again: %1").arg(server.Error()));
    std::printf("PostgreSQL: max_connections 600, shared_buffers %s\n",
                sharedBuffersMiB > 0 ? qPrintable(QStringLiteral("%1 MiB").arg(sharedBuffersMiB))
                                     : "the server's default (128 MiB)");
}

QStringList SimArguments(int memory)
{
    return {QStringLiteral("--modules"), QStringLiteral("all"),      QStringLiteral("--periods"),
            QStringLiteral("1"),         QStringLiteral("--memory"), QString::number(memory)};
}

void PrintStop(const char* what, std::optional<double> seconds)
{
    if (seconds)
        std::printf("  %s: ended %.2f s after SIGTERM (goal <= 2 s: %s)\n", what, *seconds,
                    Meets(*seconds <= 2.0));
    else
        std::printf("  %s: still running 10 s after SIGTERM (goal <= 2 s: NOT met)\n", what);
}

// serverData: the PostgreSQL server's data folder, for its CPU; empty on SQLite.
void Scale(const Options& o, const QString& backendName, const ArchiveSettings& archive,
           const QString& serverData = {})
{
    const int warmupLimitS = 120;
    const int windowS = o.quick ? 5 : o.seconds;
    std::printf("scale: one collector, %d MASTERs x %d modules, %d channels x 1 record/s a "
                "module (%d records/s), download period 1 s, %s archive; %d s measured\n",
                o.masters, Modules, Channels, o.masters * Modules * Channels,
                qPrintable(backendName), windowS);
    std::fflush(stdout);
    QTemporaryDir dir;
    const QString passLog = dir.filePath(QStringLiteral("passes.txt"));
    SimProcess sim(SimArguments(Memory) + QStringList{QStringLiteral("--pass-log"), passLog},
                   o.masters);
    if (sim.ports().size() != o.masters)
        throw Error(QStringLiteral("the simulator did not start its %1 MASTERs").arg(o.masters));
    ArchiveWatch watch(archive);
    const QString config = dir.filePath(QStringLiteral("collect.ini"));
    const QString log = dir.filePath(QStringLiteral("collect.log"));
    WriteCollectorSettings(config, archive, QStringLiteral("bench"), MastersOf(sim.ports()), 1);

    const std::optional<ProcessUsage> simIdle0 = UsageOf(sim.pid());
    Pause(2000);
    const std::optional<ProcessUsage> simIdle1 = UsageOf(sim.pid());

    const qint64 startMs = NowMs();
    Collector collector(o.collector, config, log);
    std::vector<Archived> records;
    const std::optional<qint64> allPolled =
        WaitEveryMasterPolled(watch, sim.ports(), startMs, warmupLimitS * 1000, records);
    if (!allPolled || !collector.running()) {
        std::printf("  not every MASTER was polled within %d s; the collector's output:\n%s\n",
                    warmupLimitS, qPrintable(CollectorTail(log)));
        return;
    }
    std::printf("  every MASTER polled %.1f s after the start\n",
                double(*allPolled - startMs) / 1000);
    // A few passes to settle after the first ones, which read what the
    // memories gathered while the collector started.
    const qint64 settledMs = NowMs() + 3000;
    while (NowMs() < settledMs) {
        const std::vector<Archived> more = watch.Next();
        records.insert(records.end(), more.begin(), more.end());
        Pause(200);
    }

    const qint64 fromMs = NowMs();
    const std::optional<ProcessUsage> c0 = UsageOf(collector.pid());
    const std::optional<ProcessUsage> s0 = UsageOf(sim.pid());
    const double server0 = serverData.isEmpty() ? -1 : ServerCpuSeconds(serverData).value_or(-1);
    QElapsedTimer window;
    window.start();
    while (window.elapsed() < windowS * 1000) {
        const std::vector<Archived> more = watch.Next();
        records.insert(records.end(), more.begin(), more.end());
        Pause(200);
    }
    const double wall = double(window.nsecsElapsed()) / 1e9;
    const std::optional<ProcessUsage> c1 = UsageOf(collector.pid());
    const std::optional<ProcessUsage> s1 = UsageOf(sim.pid());
    const double server1 = serverData.isEmpty() ? -1 : ServerCpuSeconds(serverData).value_or(-1);
    const qint64 toMs = NowMs();
    const StatusSums status = StatusOf(archive);
    PrintStop("the collector", collector.terminate());
    const std::vector<Archived> rest = watch.Next();
    records.insert(records.end(), rest.begin(), rest.end());
    if (!c0 || !c1) {
        std::printf("  the collector ended during the run; its output:\n%s\n",
                    qPrintable(CollectorTail(log)));
        return;
    }

    // The simulator writes a pass that was still open when its connection
    // ends; give it the moment to see the collector's connections go.
    Pause(1000);
    const Passes p = PassesOf(passLog, fromMs, toMs, 1000);
    qint64 inWindow = 0;
    for (const Archived& a : records)
        inWindow += a.receivedMs >= fromMs && a.receivedMs <= toMs ? 1 : 0;
    const double cpu = (c1->cpuSeconds - c0->cpuSeconds) / wall * 100;
    const double perMaster = double(c1->rssBytes) / double(o.masters) / (1024.0 * 1024.0);
    std::printf(
        "  passes inside their period, as the MASTERs saw them (from the first "
        "download to the last below 1 s): %lld of %lld begun in the window by %lld "
        "MASTERs, some %d expected, %lld cut short (goal: all, %s); the worst %lld ms; "
        "a MASTER's passes begin %.0f ms apart on average, at most %lld ms\n",
        qlonglong(p.inside), qlonglong(p.count), qlonglong(p.masters), o.masters * windowS,
        qlonglong(p.cut),
        Meets(p.count >= qint64(o.masters) * (windowS - 1) && p.inside == p.count && p.cut == 0),
        qlonglong(p.worstSpanMs), p.meanApartMs, qlonglong(p.worstApartMs));
    std::printf("  records: the passes took %.0f records/s from the MASTERs (made: %d "
                "records/s); the archive holds %.0f records/s of those received in the window; "
                "the status table: %lld of %lld MASTERs connected, %lld records in the last "
                "minute, %lld records waiting for the archive\n",
                double(p.records) / wall, o.masters * Modules * Channels, double(inWindow) / wall,
                qlonglong(status.connected), qlonglong(status.rows),
                qlonglong(status.recordsLastMinute), qlonglong(status.backlog));
    // What SIGTERM must leave committed: every record the passes listed. A
    // record is certainly listed by a complete pass that began three seconds
    // after its device time (the clocks started from this computer's local
    // time); what came later may still have been on its way.
    std::vector<RecordKey> made;
    for (quint16 port : sim.ports())
        ReadMemory(port, made);
    std::unordered_set<RecordKey, RecordKeyHash> kept;
    kept.reserve(records.size());
    for (const Archived& a : records)
        kept.insert(a.key);
    qint64 listed = 0;
    qint64 uncommitted = 0;
    for (const RecordKey& k : made) {
        const auto pass = p.lastCompleteStart.find(k.port);
        if (pass == p.lastCompleteStart.end() ||
            k.deviceTime > DeviceTimeKey(QDateTime::fromMSecsSinceEpoch(pass->second - 3000)))
            continue;
        ++listed;
        uncommitted += kept.contains(k) ? 0 : 1;
    }
    std::printf("  after SIGTERM: of %lld records listed by a complete pass begun 3 s after their "
                "device time, %lld not in the archive "
                "(goal 0: %s); the MASTERs sent %lld records in all, %lld made\n",
                qlonglong(listed), qlonglong(uncommitted), Meets(uncommitted == 0),
                qlonglong(p.recordsOfRun), qlonglong(made.size()));
    std::printf("  collector CPU: %.1f %% of one core (goal <= 100 %%: %s)\n", cpu,
                Meets(cpu <= 100));
    std::printf("  collector RSS: %.1f MiB, %.3f MiB a MASTER (goal <= 1 MB: %s); peak %.1f MiB\n",
                double(c1->rssBytes) / (1024.0 * 1024.0), perMaster,
                Meets(double(c1->rssBytes) / double(o.masters) <= 1e6),
                double(c1->peakRssBytes) / (1024.0 * 1024.0));
    if (server0 >= 0 && server1 >= 0)
        std::printf("  the PostgreSQL server (every process of it, the bench's follower's "
                    "backend too): %.1f %% of one core, %.1f us a record kept in the window\n",
                    (server1 - server0) / wall * 100,
                    inWindow > 0 ? (server1 - server0) * 1e6 / double(inWindow) : 0.0);
    if (s0 && s1 && simIdle0 && simIdle1)
        std::printf("  the simulator (%d MASTERs, one thread): %.1f %% of one core while "
                    "served, %.1f %% alone; RSS %.0f MiB\n",
                    o.masters, (s1->cpuSeconds - s0->cpuSeconds) / wall * 100,
                    (simIdle1->cpuSeconds - simIdle0->cpuSeconds) / 2 * 100,
                    double(s1->rssBytes) / (1024.0 * 1024.0));
}

void Failover(const Options& o, const QString& backendName,
              const std::function<ArchiveSettings(const QString& folder)>& makeArchive)
{
    constexpr int masters = 32;
    const int measureS = o.quick ? 20 : 60;
    std::printf("failover on %s: two collectors over %d MASTERs x %d modules (%d records/s), "
                "the one polling killed with SIGKILL; the MASTERs measure for %d s\n",
                qPrintable(backendName), masters, Modules, masters * Modules * Channels, measureS);
    std::fflush(stdout);
    QTemporaryDir dir;
    SimProcess sim(SimArguments(Memory) +
                       QStringList{QStringLiteral("--measure-for"), QString::number(measureS)},
                   masters);
    QElapsedTimer sinceSim;
    sinceSim.start();
    if (sim.ports().size() != masters)
        throw Error(QStringLiteral("the simulator did not start its %1 MASTERs").arg(masters));
    const ArchiveSettings archive = makeArchive(dir.path());
    ArchiveWatch watch(archive);
    const QString configA = dir.filePath(QStringLiteral("hala-1.ini"));
    const QString configB = dir.filePath(QStringLiteral("hala-2.ini"));
    const QString log = dir.filePath(QStringLiteral("collect.log"));
    WriteCollectorSettings(configA, archive, QStringLiteral("hala-1"), MastersOf(sim.ports()), 1);
    WriteCollectorSettings(configB, archive, QStringLiteral("hala-2"), MastersOf(sim.ports()), 1);

    std::vector<Archived> records;
    auto owner = std::make_unique<Collector>(o.collector, configA, log);
    if (!WaitEveryMasterPolled(watch, sim.ports(), 0, 30000, records)) {
        std::printf("  the first collector did not poll every MASTER within 30 s; its output:\n"
                    "%s\n",
                    qPrintable(CollectorTail(log)));
        return;
    }
    Collector standby(o.collector, configB, log);
    // The standby finds every lease taken, and stays so for a few status periods.
    const int killAtS = measureS / 3;
    while (sinceSim.elapsed() < killAtS * 1000) {
        const std::vector<Archived> more = watch.Next();
        records.insert(records.end(), more.begin(), more.end());
        Pause(100);
    }
    const qint64 killMs = NowMs();
    owner->killHard();
    const std::optional<qint64> again =
        WaitEveryMasterPolled(watch, sim.ports(), killMs, 60000, records);
    if (again)
        std::printf("  every MASTER polled again %.2f s after the kill (goal <= 10 s: %s)\n",
                    double(*again - killMs) / 1000, Meets(*again - killMs <= 10000));
    else
        std::printf("  not every MASTER was polled again within 60 s of the kill (goal <= 10 s: "
                    "NOT met)\n");

    // Measuring has ended; the standby takes the rest, then it is stopped.
    while (sinceSim.elapsed() < (measureS + 2) * 1000) {
        const std::vector<Archived> more = watch.Next();
        records.insert(records.end(), more.begin(), more.end());
        Pause(200);
    }
    WaitQuiet(watch, 3000, 60000, records);
    PrintStop("the collector that took over", standby.terminate());
    const std::vector<Archived> rest = watch.Next();
    records.insert(records.end(), rest.begin(), rest.end());

    std::vector<RecordKey> made;
    for (quint16 port : sim.ports())
        ReadMemory(port, made);
    std::vector<RecordKey> kept;
    kept.reserve(records.size());
    for (const Archived& a : records)
        kept.push_back(a.key);
    const Comparison c = Compare(made, kept);
    std::printf("  records made by the MASTERs %lld, kept in the archive %lld: lost %lld (goal 0: "
                "%s), stored twice %lld (goal 0: %s), kept but never made %lld\n",
                qlonglong(c.made), qlonglong(c.archived), qlonglong(c.lost), Meets(c.lost == 0),
                qlonglong(c.doubled), Meets(c.doubled == 0), qlonglong(c.foreign));
    if (c.lost != 0 || c.doubled != 0 || c.foreign != 0 || !again)
        std::printf("  the collectors' output:\n%s\n", qPrintable(CollectorTail(log)));
}

#ifdef TELVARO_BENCH_LIBPQ
// The floor of the burst: the same rows by one plain COPY a MASTER into a
// table of the archive's columns without key, index or partitions.
double PlainCopy(const ArchiveSettings& s, const std::vector<RecordKey>& rows, size_t perCopy)
{
    const QByteArray conninfo = QStringLiteral("host=%1 port=%2 dbname=%3 user=%4")
                                    .arg(s.host)
                                    .arg(s.port)
                                    .arg(s.database, s.user)
                                    .toUtf8();
    PGconn* conn = PQconnectdb(conninfo.constData());
    if (PQstatus(conn) != CONNECTION_OK) {
        const QString why = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
        PQfinish(conn);
        throw Error(QStringLiteral("no connection for the plain COPY: %1").arg(why));
    }
    const auto exec = [conn](const char* sql) {
        PGresult* r = PQexec(conn, sql);
        const ExecStatusType status = PQresultStatus(r);
        PQclear(r);
        return status;
    };
    exec("CREATE TABLE plain_copy (master INTEGER, sensor INTEGER, device_time BIGINT, reading "
         "BIGINT, value DOUBLE PRECISION, listing INTEGER, received BIGINT)");
    const qint64 received = NowMs();
    QElapsedTimer t;
    t.start();
    QByteArray chunk;
    for (size_t begin = 0; begin < rows.size(); begin += perCopy) {
        exec("BEGIN");
        if (exec("COPY plain_copy FROM STDIN") != PGRES_COPY_IN)
            throw Error(QString::fromUtf8(PQerrorMessage(conn)).trimmed());
        const size_t end = std::min(rows.size(), begin + perCopy);
        for (size_t i = begin; i < end; ++i) {
            const RecordKey& k = rows[i];
            chunk += QByteArray::number(k.port) + '\t' + QByteArray::number(k.sensor) + '\t' +
                     QByteArray::number(k.deviceTime) + '\t' + QByteArray::number(k.reading) +
                     '\t' + QByteArray::number(double(k.reading) / 100.0) + "\t1\t" +
                     QByteArray::number(received) + '\n';
            if (chunk.size() > 256 * 1024 || i + 1 == end) {
                PQputCopyData(conn, chunk.constData(), int(chunk.size()));
                chunk.clear();
            }
        }
        PQputCopyEnd(conn, nullptr);
        PQclear(PQgetResult(conn));
        exec("COMMIT");
    }
    const double seconds = double(t.nsecsElapsed()) / 1e9;
    exec("DROP TABLE plain_copy");
    PQfinish(conn);
    return seconds;
}
#endif

void Burst(const Options& o, PostgresServer& server)
{
    const int masters = o.quick ? 4 : o.burstMasters;
    const qint64 total = qint64(masters) * Modules * Memory;
    std::printf("burst: every MASTER's whole memory at once into PostgreSQL: %d MASTERs x %d "
                "modules x %d records = %lld records (the test server runs with fsync=off)\n",
                masters, Modules, Memory, qlonglong(total));
    std::fflush(stdout);
    QTemporaryDir dir;
    // Full memories, and clocks that stand still: nothing is made meanwhile.
    SimProcess sim(SimArguments(Memory) +
                       QStringList{QStringLiteral("--history"), QString::number(Memory / Channels),
                                   QStringLiteral("--measure-for"), QStringLiteral("0")},
                   masters);
    if (sim.ports().size() != masters)
        throw Error(QStringLiteral("the simulator did not start its %1 MASTERs").arg(masters));
    const ArchiveSettings archive = PostgresArchive(server, QStringLiteral("burst"));
    ArchiveWatch watch(archive);
    const QString config = dir.filePath(QStringLiteral("collect.ini"));
    const QString log = dir.filePath(QStringLiteral("collect.log"));
    WriteCollectorSettings(config, archive, QStringLiteral("bench"), MastersOf(sim.ports()), 1);

    const qint64 startMs = NowMs();
    Collector collector(o.collector, config, log);
    const QDeadlineTimer deadline(qint64(o.quick ? 120 : 1800) * 1000);
    qint64 count = 0;
    qint64 fullMs = 0;
    while (!deadline.hasExpired() && collector.running()) {
        count = watch.Count();
        if (count >= total) {
            fullMs = NowMs();
            break;
        }
        Pause(250);
    }
    const std::optional<ProcessUsage> usage = UsageOf(collector.pid());
    PrintStop("the collector", collector.terminate());
    std::vector<Archived> records = watch.Next();
    if (fullMs == 0) {
        std::printf("  the archive holds %lld of %lld records at the end; the collector's "
                    "output:\n%s\n",
                    qlonglong(count), qlonglong(total), qPrintable(CollectorTail(log)));
        return;
    }
    qint64 firstMs = fullMs;
    for (const Archived& a : records)
        firstMs = std::min(firstMs, a.receivedMs);
    const double seconds = double(fullMs - firstMs) / 1000;
    const double rate = double(total) / seconds;
    std::printf("  the collector: %.0f records/s from the first reply taken apart to the last "
                "record committed (%.1f s; %.1f s after its start); peak RSS %.0f MiB\n",
                rate, seconds, double(fullMs - startMs) / 1000,
                usage ? double(usage->peakRssBytes) / (1024.0 * 1024.0) : 0.0);

    std::vector<RecordKey> made;
    for (quint16 port : sim.ports())
        ReadMemory(port, made);
    std::vector<RecordKey> kept;
    kept.reserve(records.size());
    for (const Archived& a : records)
        kept.push_back(a.key);
    const Comparison c = Compare(made, kept);
    std::printf("  records made %lld, kept %lld: lost %lld, stored twice %lld, never made %lld\n",
                qlonglong(c.made), qlonglong(c.archived), qlonglong(c.lost), qlonglong(c.doubled),
                qlonglong(c.foreign));
#ifdef TELVARO_BENCH_LIBPQ
    const double plain = PlainCopy(archive, made, size_t(Modules) * Memory);
    std::printf("  plain COPY of the same rows (text, one transaction a MASTER, no key or "
                "index): %.0f records/s; the collector reaches %.1f %% of it\n",
                double(made.size()) / plain, rate / (double(made.size()) / plain) * 100);
#else
    std::printf("  plain COPY: not measured (built without libpq's header)\n");
#endif
}

const char Usage[] =
    "bench_collect [--quick] [--only scale|failover|burst] [--masters N] [--seconds S]\n"
    "              [--burst-masters N] [--postgresql | --postgresql-only]\n"
    "              [--shared-buffers M] [--collector PATH]\n"
    "  --quick            a few seconds of each figure\n"
    "  --only WHAT        one figure alone\n"
    "  --masters N        MASTERs of the scale figure (default 256)\n"
    "  --seconds S        seconds measured of the scale figure (default 60)\n"
    "  --burst-masters N  MASTERs whose memories the burst reads (default 32)\n"
    "  --postgresql       the scale figure on PostgreSQL as well\n"
    "  --postgresql-only  the scale figure on PostgreSQL alone\n"
    "  --shared-buffers M the PostgreSQL server's shared_buffers in MiB (default: its own)\n"
    "  --collector PATH   the collector program (default: the one built beside)\n";

std::optional<Options> ParseArguments(const QStringList& args)
{
    Options o;
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        const auto number = [&](int& into) {
            bool ok = false;
            into = args.value(++i).toInt(&ok);
            return ok && into > 0;
        };
        if (a == QLatin1String("--quick"))
            o.quick = true;
        else if (a == QLatin1String("--only") && i + 1 < args.size())
            o.only = args[++i];
        else if (a == QLatin1String("--postgresql"))
            o.scalePostgres = true;
        else if (a == QLatin1String("--postgresql-only"))
            o.scalePostgres = o.postgresOnly = true;
        else if (a == QLatin1String("--collector") && i + 1 < args.size())
            o.collector = args[++i];
        else if (!(a == QLatin1String("--masters") && number(o.masters)) &&
                 !(a == QLatin1String("--seconds") && number(o.seconds)) &&
                 !(a == QLatin1String("--burst-masters") && number(o.burstMasters)) &&
                 !(a == QLatin1String("--shared-buffers") && number(o.sharedBuffersMiB)))
            return std::nullopt;
    }
    if (!o.only.isEmpty() && o.only != QLatin1String("scale") &&
        o.only != QLatin1String("failover") && o.only != QLatin1String("burst"))
        return std::nullopt;
    return o;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const std::optional<Options> parsed = ParseArguments(QCoreApplication::arguments());
    if (!parsed) {
        std::fputs(Usage, stderr);
        return 2;
    }
    const Options& o = *parsed;
    if (!QFileInfo(o.collector).isExecutable()) {
        std::printf("no collector program at %s: nothing measured\n", qPrintable(o.collector));
        return 1;
    }
    const auto wanted = [&o](const char* what) {
        return o.only.isEmpty() || o.only == QLatin1String(what);
    };
    try {
        if (wanted("scale") && !o.postgresOnly) {
            QTemporaryDir dir;
            Scale(o, QStringLiteral("SQLite"),
                  SqliteArchive(dir.filePath(QStringLiteral("archiwum.sqlite"))));
        }
        std::optional<PostgresServer> server;
        if (wanted("failover") || wanted("burst") || (wanted("scale") && o.scalePostgres)) {
            server.emplace();
            if (!server->Error().isEmpty())
                std::printf("PostgreSQL: not measured (%s)\n", qPrintable(server->Error()));
            else
                Configure(*server, o.sharedBuffersMiB);
        }
        const bool postgres = server && server->Error().isEmpty();
        if (wanted("scale") && o.scalePostgres && postgres)
            Scale(o, QStringLiteral("PostgreSQL"),
                  PostgresArchive(*server, QStringLiteral("scale")),
                  server->Folder() + QStringLiteral("/data"));
        if (wanted("failover")) {
            Failover(o, QStringLiteral("SQLite"), [](const QString& folder) {
                return SqliteArchive(folder + QStringLiteral("/archiwum.sqlite"));
            });
            if (postgres) {
                int round = 0;
                Failover(o, QStringLiteral("PostgreSQL"), [&server, &round](const QString&) {
                    return PostgresArchive(*server, QStringLiteral("failover%1").arg(++round));
                });
            }
        }
        if (wanted("burst") && postgres)
            Burst(o, *server);
    } catch (const Error& e) {
        std::printf("stopped: %s\n", e.what());
        return 1;
    }
    return 0;
}
