// An accelerated soak: the program's layers (the link with its worker and
// command log, discovery, the record download, the record list, the model)
// against telvaro-sim on 127.0.0.1 with 32 modules and a device second of 1 ms,
// polling the records at a period of one device second, for 30 device-days.
// Prints the memory over time, records per second, and what it checked beside
// the goals; asserts nothing.
//
//   bench_soak [--days N] [--every-days D]     30 device-days take some 45 min
//   bench_soak --quick                         one device-day (about 90 s)
//
// Checked on every pass: LastRecord of no module goes back. Checked on every
// row listed: per module and channel, each record is the one a period after
// the one before (no gap, no duplicate), the periods being the simulator's
// factory settings.

#include "common/ResidentMemory.h"
#include "support/SimProcess.h"

#include "discovery/Discovery.h"
#include "link/CommandLog.h"
#include "link/MasterLink.h"
#include "model/SystemModel.h"
#include "monitor/RecordDownload.h"
#include "monitor/RecordList.h"
#include "protocol/Commands.h"
#include "protocol/Replies.h"

#include <QCoreApplication>
#include <QDate>
#include <QElapsedTimer>
#include <QThread>

#include <array>
#include <cstdio>
#include <sys/resource.h>

namespace
{

// Sizes the per-module arrays and bounds the numbers ModuleOf accepts: 0 is the master, 1 to 31
// the slaves.
constexpr int Modules = 32;
// A qint64 because Take multiplies it by a Julian day number, some 2.4 million, which overflows 32
// bits.
constexpr qint64 DaySeconds = 86400;
// The simulator's factory periods of A1..C2; C2 stores nothing.
constexpr std::array<int, 8> Periods = {5, 10, 15, 30, 60, 60, 60, 0};

// User plus system time of this process, all its threads included and child processes left out.
// Only the difference between two calls means anything to the report.
double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The device's clock as seconds since 2000-01-01, from "TGC0.".
qint64 DeviceSeconds(MasterLink& link)
{
    const ClockFields clock = ClockFieldsOfReply(link.SendCommand(Cmd::ReadClock()));
    // QDate reads a two-digit year as 19yy, hence the hundred years: "25-03-01" parses as
    // 1925-03-01 and becomes 2025-03-01.
    const QDate date = QDate::fromString(clock.date, QStringLiteral("yy-MM-dd")).addYears(100);
    const QTime time = QTime::fromString(clock.time, QStringLiteral("hh:mm:ss"));
    if (!date.isValid() || !time.isValid())
        return -1;
    // For example 2000-01-02 00:01:00 gives 1 * 86400 + 60 = 86460.
    return QDate(2000, 1, 1).daysTo(date) * DaySeconds + time.msecsSinceStartOfDay() / 1000;
}

// Needs at + 1 to lie inside the string; Take makes sure of it by checking for a length of 8
// first. "25-03-07" at 3 gives 3.
int TwoDigitsAt(QStringView s, qsizetype at)
{
    return (s[at].unicode() - u'0') * 10 + (s[at + 1].unicode() - u'0');
}

// Follows every listed row: per module and channel the next record must be
// one period after the last one.
class Continuity
{
public:
    // Counts every row taken, the unreadable ones too.
    qint64 rows = 0;
    // Counts steps of the wrong length, not records lost: a jump over ten records is one gap, and
    // so is a step shorter than the period.
    qint64 gaps = 0;
    qint64 duplicates = 0;
    qint64 unreadable = 0;

    // Judges the rows from the given index to the end of the list. The caller passes the row count
    // from before the download pass, so each row is judged once, provided new rows go after the
    // old ones.
    void Take(const RecordList& list, int from)
    {
        for (int r = from; r < list.RowCount(); ++r) {
            ++rows;
            const QString date = list.Text(1, r); // yy-mm-dd
            const QString time = list.Text(2, r); // hh:mm:ss
            const QString sensor = list.Text(3, r);
            const int channel = ChannelOf(sensor);
            const int module = ModuleOf(sensor);
            // An unreadable row leaves last_ as it was, so the next readable record of that
            // channel is measured across it and may count as a gap as well.
            if (date.size() != 8 || time.size() != 8 || channel < 0 || module < 0) {
                ++unreadable;
                continue;
            }
            // Counting whole days keeps the step right over midnight: from 23:59:55 to 00:00:00
            // the next day is 86400 - 86395 = 5 seconds.
            const qint64 day =
                QDate(2000 + TwoDigitsAt(date, 0), TwoDigitsAt(date, 3), TwoDigitsAt(date, 6))
                    .toJulianDay();
            const qint64 at = day * DaySeconds + TwoDigitsAt(time, 0) * 3600 +
                              TwoDigitsAt(time, 3) * 60 + TwoDigitsAt(time, 6);
            qint64& last = last_[size_t(module)][size_t(channel)];
            // Zero stands for no record yet, which no time from 2000 on can equal. A channel's
            // first record is therefore not judged; records missing before it show only in the
            // comparison of rows with rowsOwed.
            if (last != 0) {
                const qint64 step = at - last;
                // A time that went back counts as a duplicate, just like a repeated one.
                if (step <= 0)
                    ++duplicates;
                else if (step != Periods[size_t(channel)])
                    ++gaps;
            }
            // Moves on after a fault too, so that one gap is counted once and not again at every
            // later row.
            last = at;
        }
    }

private:
    // Turns the last two characters into an index into Periods: A1 to A4 give 0 to 3, B1 and B2
    // give 4 and 5, C1 and C2 give 6 and 7. "Slave 3 B2" has n = 1 and gives 5; anything else
    // gives -1.
    static int ChannelOf(const QString& sensor)
    {
        if (sensor.size() < 2)
            return -1;
        const QChar group = sensor[sensor.size() - 2];
        const int n = sensor[sensor.size() - 1].unicode() - u'1';
        if (group == u'A' && n >= 0 && n < 4)
            return n;
        if ((group == u'B' || group == u'C') && n >= 0 && n < 2)
            return (group == u'B' ? 4 : 6) + n;
        return -1;
    }
    static int ModuleOf(const QString& sensor)
    {
        if (sensor.startsWith(u"Master "))
            return 0;
        if (!sensor.startsWith(u"Slave "))
            return -1;
        bool ok = false;
        // The 9 is the six characters of "Slave " and the three of the channel with its space:
        // "Slave 17 A1" has 11, so two are read from position 6, giving 17.
        const int m = sensor.mid(6, sensor.size() - 9).toInt(&ok);
        return ok && m > 0 && m < Modules ? m : -1;
    }

    std::array<std::array<qint64, 8>, Modules> last_{};
};

} // namespace

// Returns 2 for bad arguments, 1 when the simulator did not start, otherwise 0, whatever the
// verdicts printed.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    double days = 30;
    double everyDays = 1;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        // Options apply in order: "--quick --days 3" runs three days with a line every 0.125 day,
        // while "--days 3 --quick" runs one.
        if (args[i] == u"--quick") {
            days = 1;
            everyDays = 0.125;
        } else if (args[i] == u"--days" && i + 1 < args.size()) {
            days = args[++i].toDouble();
        } else if (args[i] == u"--every-days" && i + 1 < args.size()) {
            everyDays = args[++i].toDouble();
        } else {
            std::printf("bench_soak [--quick] [--days N (30)] [--every-days D (1)]\n");
            return args[i] == u"--help" ? 0 : 2;
        }
    }
    // Text that is no number converts to 0 and ends here too. A report interval of 0 would also
    // keep the loop that advances nextReport from ending.
    if (days <= 0 || everyDays <= 0)
        return 2;

    // Room for some 40 s of records per module, should the client fall behind.
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("all"), QStringLiteral("--tick-ms"),
                    QStringLiteral("1"), QStringLiteral("--memory"), QStringLiteral("20000")});
    if (sim.port() == 0) {
        std::printf("the simulator did not start\n");
        return 1;
    }

    CommandLog log;
    MasterLink link(log);
    SystemModel model;
    RecordList list;
    RecordDownload download(link, model, list, [](int) {});
    link.Open(QStringLiteral("127.0.0.1"), sim.port());
    const QStringList items = Discover(link, model);
    std::printf("bench_soak: %d modules, a device second of 1 ms, records polled every device "
                "second, %.3g device-days\n",
                int(items.size()), days);

    // The baselines are taken after discovery, so what connecting and discovering cost stays out
    // of the figures per record.
    const qint64 rss0 = ResidentBytes();
    const qsizetype log0 = log.StorageBytes();
    const qint64 device0 = DeviceSeconds(link);
    const double cpu0 = CpuSeconds();
    QElapsedTimer wall;
    wall.start();
    Continuity continuity;
    std::array<qint32, Modules> lastSeen{};
    qint64 wentBack = 0;
    qint64 passes = 0;
    qint64 logMostLines = 0;
    qsizetype logMostBytes = 0;
    qint64 deviceNow = device0;
    double nextReport = everyDays;
    qint64 rowsAtReport = 0;
    double wallAtReport = 0;

    std::printf("\n%10s %9s %12s %10s %12s %11s %10s %10s\n", "device-day", "wall [s]", "records",
                "RSS [MiB]", "B/record", "records/s", "log lines", "log [MiB]");
    // Bytes per record cover the whole run, records per second only the time since the last
    // report; the lambda moves those two marks itself.
    const auto report = [&](double deviceDays) {
        const qint64 rows = list.RowCount();
        const double w = double(wall.elapsed()) / 1000;
        const qint64 grown = ResidentBytes() - rss0;
        std::printf("%10.3f %9.1f %12lld %10.1f %12.1f %11.0f %10d %10.1f\n", deviceDays, w,
                    static_cast<long long>(rows), double(ResidentBytes()) / 1048576.0,
                    rows > 0 ? double(grown) / double(rows) : 0.0,
                    w > wallAtReport ? double(rows - rowsAtReport) / (w - wallAtReport) : 0.0,
                    log.LineCount(), double(log.StorageBytes()) / 1048576.0);
        std::fflush(stdout);
        rowsAtReport = rows;
        wallAtReport = w;
    };

    const qint64 target = qint64(days * double(DaySeconds));
    QElapsedTimer slot;
    slot.start();
    while (deviceNow - device0 < target) {
        // One pass a device second: the next starts a millisecond after the
        // last one started, at once when the pass took longer.
        while (slot.nsecsElapsed() < 1000000)
            QThread::usleep(50);
        // Restarted before the pass, so the pass's own time counts towards the millisecond.
        slot.restart();
        const int before = list.RowCount();
        download.RunDownloadPass();
        ++passes;
        continuity.Take(list, before);
        for (int m = 0; m < Modules; ++m) {
            if (model.LastRecord[size_t(m)] < lastSeen[size_t(m)])
                ++wentBack;
            // Follows the value downwards as well: 500, 480, 481 counts as one step back, not two.
            lastSeen[size_t(m)] = model.LastRecord[size_t(m)];
        }
        logMostLines = std::max<qint64>(logMostLines, log.LineCount());
        // The device's clock is read only here, so the run ends at the first multiple of 1000
        // passes at or past the target.
        if (passes % 1000 == 0) {
            logMostBytes = std::max(logMostBytes, log.StorageBytes());
            deviceNow = DeviceSeconds(link);
            const double deviceDays = double(deviceNow - device0) / double(DaySeconds);
            if (deviceDays >= nextReport) {
                report(deviceDays);
                // Skips marks already passed, so a long step prints one line: at 0.38 days with an
                // interval of 0.125 the next mark is 0.5.
                while (nextReport <= deviceDays)
                    nextReport += everyDays;
            }
        }
    }
    log.WaitForPacking();
    logMostBytes = std::max(logMostBytes, log.StorageBytes());
    const double deviceDays = double(deviceNow - device0) / double(DaySeconds);
    // Left out when the last report already covered every row.
    if (list.RowCount() != rowsAtReport)
        report(deviceDays);

    const double w = double(wall.elapsed()) / 1000;
    const double cpu = CpuSeconds() - cpu0;
    const qint64 rows = list.RowCount();
    const qint64 grown = ResidentBytes() - rss0;
    // The list's rows, and the command log's growth, which its bound stops.
    const double listBytes = double(rows) * double(sizeof(RecordRow));
    // What the rows hold outside sizeof(RecordRow), and spare capacity of the list, stay in this
    // remainder. With a million rows of 40 bytes, 100 MB grown and 10 MB of log, 50 bytes per
    // record would remain.
    const double beyond = double(grown) - listBytes - double(log.StorageBytes() - log0);
    const CommandLog::Limits limits;
    const qint64 logBound = qint64(limits.keptBlocks + 1) * limits.blockLines;
    qint64 rowsOwed = 0;
    // Takes LastRecord as the number of records a module has made, so the sum also reveals records
    // missing at a channel's start or end, which Continuity cannot see.
    for (int m = 0; m < Modules; ++m)
        rowsOwed += model.LastRecord[size_t(m)];

    // The time per pass includes the wait for the next millisecond, so quick passes show about 1
    // ms.
    std::printf("\n%.2f device-days in %.0f s, %lld passes (%.2f ms each: a pass starts a device "
                "second after the last one, or at once when that one took longer), %lld records\n",
                deviceDays, w, static_cast<long long>(passes),
                passes > 0 ? w * 1000 / double(passes) : 0.0, static_cast<long long>(rows));
    std::printf("records per second: %.0f of wall time, %.0f of the program's CPU time\n",
                double(rows) / w, cpu > 0 ? double(rows) / cpu : 0.0);
    std::printf("memory: RSS grew %.1f MiB, %.1f bytes per record (the list's rows take %zu)\n",
                double(grown) / 1048576.0, rows > 0 ? double(grown) / double(rows) : 0.0,
                sizeof(RecordRow));
    // A run without any rows prints MISSED.
    std::printf("  beyond the list's rows and the command log: %.1f bytes per record   goal <= 64"
                "   %s\n",
                rows > 0 ? beyond / double(rows) : 0.0,
                rows > 0 && beyond / double(rows) <= 64 ? "met" : "MISSED");
    std::printf("command log: at most %lld lines (bound %lld), %.1f MiB; %lld dropped   %s\n",
                static_cast<long long>(logMostLines), static_cast<long long>(logBound),
                double(logMostBytes) / 1048576.0, static_cast<long long>(log.DroppedLines()),
                logMostLines <= logBound ? "within its bound" : "OVER ITS BOUND");
    std::printf(
        "record list: %lld rows for %lld records the headers named; %lld gaps, %lld "
        "duplicates, %lld unreadable   %s\n",
        static_cast<long long>(rows), static_cast<long long>(rowsOwed),
        static_cast<long long>(continuity.gaps), static_cast<long long>(continuity.duplicates),
        static_cast<long long>(continuity.unreadable),
        continuity.gaps + continuity.duplicates + continuity.unreadable == 0 && rows == rowsOwed
            ? "none lost or doubled"
            : "LOST OR DOUBLED");
    std::printf("LastRecord went back %lld times   %s\n", static_cast<long long>(wentBack),
                wentBack == 0 ? "never" : "WENT BACK");
    return 0;
}
