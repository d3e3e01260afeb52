// Whether the archive's writer keeps up: the station without a window against
// a simulator of 32 modules whose memories are full, download passes one after
// another as fast as the simulator serves them, the archive (SQLite, WAL,
// synchronous FULL) on its writer's thread. Every few seconds: records listed
// a second, the most records the writer had still to take, and how long a
// reply took from the hand-over of its records to the listing of its rows
// (median, max). Prints figures, asserts nothing.
//
//   bench_writer [seconds [records-per-module]]   (default 60 100000)

#include "session/Station.h"
#include "support/SimProcess.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace
{

// Records per module and device second with the factory periods: A1 every 5 s,
// A2 10 s, A3 15 s, A4 30 s, B1, B2 and C1 60 s.
constexpr double RecordsPerModuleSecond = (12 + 6 + 4 + 2 + 3) / 60.0;

double Percentile(std::vector<qint64> v, double p)
{
    if (v.empty())
        return 0;
    const size_t at = std::min(v.size() - 1, size_t(double(v.size()) * p));
    std::nth_element(v.begin(), v.begin() + qsizetype(at), v.end());
    return double(v[at]);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int seconds = args.size() > 1 ? args[1].toInt() : 60;
    const qint64 perModule = args.size() > 2 ? args[2].toLongLong() : 100000;

    // The memories full, and the modules measuring on at 1000 device seconds
    // a real second, so the flood goes on after the memories are read.
    const qint64 history =
        std::min<qint64>(1000000, qint64(double(perModule) / RecordsPerModuleSecond * 1.02) + 120);
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("all"), QStringLiteral("--history"),
                    QString::number(history), QStringLiteral("--memory"),
                    QString::number(perModule + perModule / 20 + 1000), QStringLiteral("--tick-ms"),
                    QStringLiteral("1")});
    if (sim.port() == 0) {
        std::printf("the simulator did not start\n");
        return 1;
    }
    QTemporaryDir dir;
    ArchiveSettings settings;
    settings.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    Station station(settings);
    station.Link().SetReadTimeout(10000);
    station.SetMaster(QStringLiteral("127.0.0.1"), QString::number(sim.port()));
    station.Open(sim.port());
    station.RunDiscovery();

    std::vector<qint64> delays;
    station.SetListingClock([&](qint64 us) { delays.push_back(us); });
    std::printf("bench_writer: 32 modules, %lld records each at the start, %d s, the writer's "
                "queue bound %zu records\n",
                static_cast<long long>(perModule), seconds, Station::QueueBound);
    std::printf("    t [s]  listed/s   writer's queue (max)   listing delay median / max [ms]   "
                "held back\n");
    QElapsedTimer clock;
    clock.start();
    qint64 nextReport = 5000;
    int rowsBefore = 0;
    size_t queueMax = 0;
    int heldBack = 0;
    std::vector<qint64> allDelays;
    while (clock.elapsed() < qint64(seconds) * 1000) {
        const size_t queued = station.Writer().Queued();
        queueMax = std::max(queueMax, queued);
        if (queued > Station::QueueBound) {
            ++heldBack;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            station.DownloadTick();
        }
        QCoreApplication::processEvents();
        queueMax = std::max(queueMax, station.Writer().Queued());
        if (clock.elapsed() >= nextReport) {
            const int rows = station.Records().RowCount();
            std::printf("    %5lld  %8.0f   %20zu   %13.1f / %-13.1f   %d\n",
                        static_cast<long long>(nextReport / 1000), double(rows - rowsBefore) / 5.0,
                        queueMax, Percentile(delays, 0.5) / 1000, Percentile(delays, 1.0) / 1000,
                        heldBack);
            allDelays.insert(allDelays.end(), delays.begin(), delays.end());
            delays.clear();
            rowsBefore = rows;
            queueMax = 0;
            heldBack = 0;
            nextReport += 5000;
        }
    }
    station.FlushArchive(60000);
    allDelays.insert(allDelays.end(), delays.begin(), delays.end());
    const ArchiveWriter::State state = station.Writer().Current();
    std::printf("in all: %d rows listed in %.1f s (%.0f a second), %lld transactions, "
                "listing delay median %.1f ms, max %.1f ms (goal: the queue stays within its "
                "bound, the delay well under a pass)\n",
                station.Records().RowCount(), double(clock.elapsed()) / 1000,
                double(station.Records().RowCount()) * 1000 / double(clock.elapsed()),
                static_cast<long long>(state.transactions), Percentile(allDelays, 0.5) / 1000,
                Percentile(allDelays, 1.0) / 1000);
    if (!state.fault.isEmpty())
        std::printf("archive: %s\n", qPrintable(state.fault));
    return 0;
}
