// What keeping the alarms' events costs a station: the events are written on
// the station's thread, between two replies of the download, so a write is
// a pause of the download's next command. AlarmStore::Append of one event
// and of a burst of 50 (a module's channels all raising at once), one
// transaction each, on SQLite with synchronous FULL in a temporary folder
// (on the disk of the build), and the poll that reads what other stations
// changed (After with nothing new). The goal: a write under 20 ms, a
// fiftieth of the shortest download period (1 s); a plant has a few a day.
//
// bench_alarm_store [writes]   (200 at first)

#include "alarm/AlarmStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{

const QString Master = QStringLiteral("127.0.0.1:10001");
constexpr double GoalMs = 20;

AlarmEvent Event(int i)
{
    AlarmEvent e;
    e.kind = i % 2 ? AlarmEventKind::Cleared : AlarmEventKind::Raised;
    e.master = Master;
    e.module = (i / 2) % 32;
    e.channel = 0;
    e.level = AlarmLevel::High;
    e.value = 90;
    e.limit = 80;
    e.deviceTime = 1;
    e.stationMs = 1'750'000'000'000 + i;
    e.text = QStringLiteral("Temperatura");
    return e;
}

struct Figures {
    double medianMs = 0, worstMs = 0;
};

Figures Of(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

void Print(const char* what, const Figures& f, double goal)
{
    std::printf("%-44s median %7.3f ms  worst %7.3f ms  goal < %.0f ms%s\n", what, f.medianMs,
                f.worstMs, goal, f.medianMs < goal ? "" : "  (above the goal)");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int writes = argc > 1 ? std::max(2, QString::fromLocal8Bit(argv[1]).toInt()) : 200;
    QTemporaryDir dir;
    ArchiveSettings settings;
    settings.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    AlarmStore store(settings, QStringLiteral("bench"));
    store.Open();

    std::vector<double> one, burst, poll;
    int n = 0;
    QElapsedTimer t;
    for (int i = 0; i < writes; ++i) {
        std::vector<AlarmEvent> events{Event(n++)};
        t.start();
        store.Append(events);
        one.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    for (int i = 0; i < std::max(2, writes / 10); ++i) {
        std::vector<AlarmEvent> events;
        for (int k = 0; k < 50; ++k)
            events.push_back(Event(n++));
        t.start();
        store.Append(events);
        burst.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    const qint64 last = store.LastId();
    for (int i = 0; i < writes; ++i) {
        t.start();
        store.After(last);
        poll.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::printf("bench_alarm_store: %d writes on SQLite (synchronous FULL), %lld events kept\n",
                writes, last);
    Print("Append, one event", Of(one), GoalMs);
    Print("Append, 50 events in one transaction", Of(burst), GoalMs);
    Print("the poll (After with nothing new)", Of(poll), 1);
    return 0;
}
