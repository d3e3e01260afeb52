#include "session/StationAlarms.h"

#include "session/Station.h"

#include "support/ArchiveRelay.h"
#include "support/SimProcess.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

namespace
{

// H far below anything the simulator's loops give: every value of the
// channel is beyond it.
ChannelLimits AlwaysHigh(const QString& master, qint32 module, qint32 channel)
{
    ChannelLimits l;
    l.master = master;
    l.module = module;
    l.channel = channel;
    l.high = -1e9;
    l.priority = AlarmPriority::High;
    l.text = QStringLiteral("Zawsze wysoko");
    l.stalePriority.reset();
    return l;
}

qint64 CountOf(const std::vector<AlarmEvent>& events, AlarmEventKind kind)
{
    return std::count_if(events.begin(), events.end(),
                         [kind](const AlarmEvent& e) { return e.kind == kind; });
}

} // namespace

// The station's alarms against the simulator, on a SQLite archive the test
// makes: the download's records and the live preview raise them, once; a
// restarted station raises nothing again; a change of limits at another
// station is seen at the next poll; a station that does not evaluate raises
// nothing; a store that cannot be reached is told and holds nothing up.
class StationAlarmsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void recordsRaiseOnceAcrossARestart();
    void limitsChangedElsewhereAreSeenAtThePoll();
    void liveValuesRaiseAndClearWhenThePreviewStops();
    void nothingWhileNotEvaluating();
    void storeFaultIsToldAndTheDownloadGoesOn();
    void eventsOfASilentStoreAreKeptInOrder_data();
    void eventsOfASilentStoreAreKeptInOrder();
    void recordsOfTheLoadAreEvaluatedOnceLoaded();
    void endingWithACallStuckIsBounded();

private:
    // A PostgreSQL database of its own for the case, reached through `relay`.
    ArchiveSettings relayed(const ArchiveRelay& relay);
    ArchiveSettings direct() const { return PostgresAt(pg_->server.Port(), database_); }
    std::unique_ptr<Station> connected(const SimProcess& sim, const ArchiveSettings& settings);
    ArchiveSettings archive() const;

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<RelayedPostgres> pg_;
    QString database_;
    int databases_ = 0;
};

ArchiveSettings StationAlarmsTest::relayed(const ArchiveRelay& relay)
{
    database_ = QStringLiteral("alarmy%1").arg(++databases_);
    if (const QString e = pg_->Error(database_); !e.isEmpty()) {
        qWarning("%s", qPrintable(e));
        return {};
    }
    return PostgresAt(relay.Port(), database_);
}

void StationAlarmsTest::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    if (!pg_)
        pg_ = std::make_unique<RelayedPostgres>();
}

ArchiveSettings StationAlarmsTest::archive() const
{
    ArchiveSettings s;
    s.file = dir_->filePath(QStringLiteral("archiwum.sqlite"));
    return s;
}

std::unique_ptr<Station> StationAlarmsTest::connected(const SimProcess& sim,
                                                      const ArchiveSettings& settings)
{
    auto station = std::make_unique<Station>(settings);
    station->Link().SetReadTimeout(3000);
    station->Link().SetConnectTimeout(3000);
    station->SetMaster(QStringLiteral("127.0.0.1"), QString::number(sim.port()));
    station->Open(sim.port());
    station->RunDiscovery();
    return station;
}

void StationAlarmsTest::recordsRaiseOnceAcrossARestart()
{
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("0,1"), QStringLiteral("--history"),
                    QStringLiteral("30")});
    QVERIFY(sim.port() != 0);
    const QString master = QStringLiteral("127.0.0.1:") + QString::number(sim.port());
    AlarmStore operatorStore(archive(), QStringLiteral("telvaro test"));
    QVERIFY(operatorStore.SaveLimits(AlwaysHigh(master, 1, 0), QStringLiteral("jan"), 1000));

    {
        const std::unique_ptr<Station> station = connected(sim, archive());
        StationAlarms alarms(*station, QStringLiteral("telvaro hala-1"));
        QSignalSpy kept(&alarms, &StationAlarms::Kept);
        alarms.SetEvaluating(true);
        QTRY_VERIFY(alarms.LimitsOf(8) != nullptr);
        station->DownloadTick();
        QVERIFY(station->ListWhatIsKept());
        QVERIFY(station->Records().RowCount() > 0);
        QCOMPARE(alarms.Active(8, AlarmFamily::Level), AlarmLevel::High);
        QTRY_COMPARE(kept.size(), 1);
        QVERIFY(alarms.Fault().isEmpty());
        const auto events = kept.at(0).at(0).value<std::vector<AlarmEvent>>();
        QCOMPARE(events.size(), size_t(1));
        QVERIFY(events[0].id > 0);
        QVERIFY(events[0].deviceTime != 0);
        QCOMPARE(events[0].station, QStringLiteral("telvaro hala-1"));
        QCOMPARE(events[0].master, master);
    }
    const std::vector<AlarmState> current = operatorStore.Current();
    QCOMPARE(current.size(), size_t(1));
    QCOMPARE(current[0].raised.level, AlarmLevel::High);
    QVERIFY(current[0].Active());

    // The restarted station downloads from index 0 again: the archive held
    // every record, and the alarm stands as raised.
    const std::unique_ptr<Station> station = connected(sim, archive());
    StationAlarms alarms(*station, QStringLiteral("telvaro hala-1"));
    alarms.SetEvaluating(true);
    QTRY_COMPARE(alarms.Active(8, AlarmFamily::Level), AlarmLevel::High);
    station->DownloadTick();
    QVERIFY(station->ListWhatIsKept());
    QTRY_VERIFY(!alarms.Busy());
    const std::vector<AlarmEvent> all = operatorStore.History({});
    QCOMPARE(CountOf(all, AlarmEventKind::Raised), 1);
    QCOMPARE(CountOf(all, AlarmEventKind::Cleared), 0);
}

void StationAlarmsTest::limitsChangedElsewhereAreSeenAtThePoll()
{
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("0,1"), QStringLiteral("--tick-ms"),
                    QStringLiteral("10"), QStringLiteral("--history"), QStringLiteral("30")});
    QVERIFY(sim.port() != 0);
    const QString master = QStringLiteral("127.0.0.1:") + QString::number(sim.port());
    const std::unique_ptr<Station> station = connected(sim, archive());
    StationAlarms alarms(*station, QStringLiteral("telvaro hala-1"));
    alarms.SetEvaluating(true);
    QTRY_VERIFY(alarms.Loaded());
    QCOMPARE(alarms.LimitsOf(8), nullptr);
    station->DownloadTick();
    QVERIFY(station->ListWhatIsKept());
    QCOMPARE(alarms.Active(8, AlarmFamily::Level), AlarmLevel::None);

    // Another station sets the limits, and later takes them away.
    AlarmStore elsewhere(archive(), QStringLiteral("telvaro hala-2"));
    QVERIFY(elsewhere.SaveLimits(AlwaysHigh(master, 1, 0), QStringLiteral("jan"), 1000));
    QSignalSpy loaded(&alarms, &StationAlarms::LimitsLoaded);
    alarms.Poll();
    QTRY_COMPARE(loaded.size(), 1);
    QVERIFY(alarms.LimitsOf(8) != nullptr);
    QVERIFY(alarms.LimitsOf(8)->high == -1e9);

    QTest::qWait(300); // the device's clock moves on: new records
    station->DownloadTick();
    QVERIFY(station->ListWhatIsKept());
    QCOMPARE(alarms.Active(8, AlarmFamily::Level), AlarmLevel::High);

    QVERIFY(elsewhere.RemoveLimits(master, 1, 0, QStringLiteral("jan"), 2000));
    alarms.Poll();
    QTRY_COMPARE(alarms.LimitsOf(8), nullptr);
    QCOMPARE(alarms.Active(8, AlarmFamily::Level), AlarmLevel::None);
    QTRY_VERIFY(!alarms.Busy());
    const std::vector<AlarmEvent> all = elsewhere.History({});
    QCOMPARE(CountOf(all, AlarmEventKind::Raised), 1);
    QCOMPARE(CountOf(all, AlarmEventKind::Cleared), 1);
    QCOMPARE(CountOf(all, AlarmEventKind::LimitsChanged), 2);
    QVERIFY(elsewhere.Current().empty() || !elsewhere.Current()[0].Active());
}

void StationAlarmsTest::liveValuesRaiseAndClearWhenThePreviewStops()
{
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("0,1")});
    QVERIFY(sim.port() != 0);
    const QString master = QStringLiteral("127.0.0.1:") + QString::number(sim.port());
    AlarmStore operatorStore(archive(), QStringLiteral("telvaro test"));
    QVERIFY(operatorStore.SaveLimits(AlwaysHigh(master, 1, 2), QStringLiteral("jan"), 1000));
    const std::unique_ptr<Station> station = connected(sim, archive());
    StationAlarms alarms(*station, QStringLiteral("telvaro hala-1"));
    alarms.SetEvaluating(true);
    QTRY_VERIFY(alarms.Loaded());
    station->ShowPage(Station::Page::Preview);
    station->SetPreviewPeriod(60);
    station->PreviewTick();
    QCOMPARE(alarms.Active(8 + 2, AlarmFamily::Level), AlarmLevel::High);
    QTRY_COMPARE(operatorStore.Current().size(), size_t(1));
    QCOMPARE(operatorStore.Current()[0].raised.deviceTime, 0); // a live value: no record

    // Another page stops the preview: what only the live values held clears.
    station->ShowPage(Station::Page::Settings);
    QTRY_COMPARE_WITH_TIMEOUT(alarms.Active(8 + 2, AlarmFamily::Level), AlarmLevel::None, 5000);
    QTRY_VERIFY(!alarms.Busy());
    QVERIFY(!operatorStore.Current().empty());
    QVERIFY(!operatorStore.Current()[0].Active());
}

void StationAlarmsTest::nothingWhileNotEvaluating()
{
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("0,1"), QStringLiteral("--tick-ms"),
                    QStringLiteral("10"), QStringLiteral("--history"), QStringLiteral("30")});
    QVERIFY(sim.port() != 0);
    const QString master = QStringLiteral("127.0.0.1:") + QString::number(sim.port());
    AlarmStore operatorStore(archive(), QStringLiteral("telvaro test"));
    QVERIFY(operatorStore.SaveLimits(AlwaysHigh(master, 1, 0), QStringLiteral("jan"), 1000));
    const std::unique_ptr<Station> station = connected(sim, archive());
    StationAlarms alarms(*station, QStringLiteral("telvaro hala-1"));
    station->DownloadTick();
    station->PreviewTick();
    QVERIFY(station->ListWhatIsKept());
    QVERIFY(station->Records().RowCount() > 0);
    alarms.Poll();
    QVERIFY(!alarms.Busy());
    QCOMPARE(alarms.Active(8, AlarmFamily::Level), AlarmLevel::None);
    QVERIFY(operatorStore.Current().empty());

    // Evaluating, then given up: the alarm stays raised in the archive for
    // the next holder, not cleared.
    alarms.SetEvaluating(true);
    QTRY_VERIFY(alarms.Loaded());
    QTest::qWait(300);
    station->DownloadTick();
    QVERIFY(station->ListWhatIsKept());
    QCOMPARE(alarms.Active(8, AlarmFamily::Level), AlarmLevel::High);
    alarms.SetEvaluating(false);
    QCOMPARE(alarms.Active(8, AlarmFamily::Level), AlarmLevel::None);
    QTRY_VERIFY(!alarms.Busy());
    QCOMPARE(operatorStore.Current().size(), size_t(1));
    QVERIFY(operatorStore.Current()[0].Active());
}

void StationAlarmsTest::storeFaultIsToldAndTheDownloadGoesOn()
{
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("0,1"), QStringLiteral("--history"),
                    QStringLiteral("30")});
    QVERIFY(sim.port() != 0);
    ArchiveSettings unreachable;
    unreachable.file = dir_->path(); // a folder: no database opens there
    const std::unique_ptr<Station> station = connected(sim, unreachable);
    QSignalSpy failed(station.get(), &Station::PassFailed);
    StationAlarms alarms(*station, QStringLiteral("telvaro hala-1"));
    QSignalSpy told(&alarms, &StationAlarms::StoreState);
    alarms.SetEvaluating(true);
    QTRY_COMPARE(told.size(), 1);
    QVERIFY(!alarms.Fault().isEmpty());
    station->DownloadTick();
    QVERIFY(station->ListWhatIsKept());
    QVERIFY(failed.isEmpty());
    QVERIFY(station->Records().RowCount() > 0);
    alarms.Poll();
    QTRY_VERIFY(!alarms.Busy());
    QCOMPARE(told.size(), 1); // the same fault is not told again
}

void StationAlarmsTest::eventsOfASilentStoreAreKeptInOrder_data()
{
    QTest::addColumn<bool>("dropped"); // the connection goes, else the server answers late
    QTest::newRow("answers again") << false;
    QTest::newRow("connection dropped") << true;
}

// The live preview raises and clears the channel's alarm three times while
// the store does not answer: the station's thread goes on meanwhile (its
// timer fires, the poll returns at once), and the six events are kept once
// the store answers again, in the order they happened, each once. A
// connection dropped under a call is told as the store's fault, and the next
// poll makes a new one.
void StationAlarmsTest::eventsOfASilentStoreAreKeptInOrder()
{
    QFETCH(bool, dropped);
    if (!pg_->server.Error().isEmpty())
        QSKIP(qPrintable(pg_->server.Error()));
    ArchiveRelay relay(pg_->server.Port());
    const ArchiveSettings settings = relayed(relay);
    QVERIFY(settings.port != 0);
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("0,1")});
    QVERIFY(sim.port() != 0);
    const QString master = QStringLiteral("127.0.0.1:") + QString::number(sim.port());
    AlarmStore operatorStore(direct(), QStringLiteral("telvaro test"));
    QVERIFY(operatorStore.SaveLimits(AlwaysHigh(master, 1, 2), QStringLiteral("jan"), 1000));
    const std::unique_ptr<Station> station = connected(sim, settings);
    StationAlarms alarms(*station, QStringLiteral("telvaro hala-1"));
    QSignalSpy told(&alarms, &StationAlarms::StoreState);
    alarms.SetEvaluating(true);
    QTRY_VERIFY(alarms.Loaded());
    QTRY_VERIFY(!alarms.Busy());

    int ticks = 0;
    QTimer tick;
    tick.setInterval(50);
    QObject::connect(&tick, &QTimer::timeout, [&ticks] { ++ticks; });
    tick.start();
    relay.SilenceAll();
    for (int cycle = 0; cycle < 3; ++cycle) {
        station->ShowPage(Station::Page::Preview);
        station->SetPreviewPeriod(60);
        station->PreviewTick();
        QCOMPARE(alarms.Active(8 + 2, AlarmFamily::Level), AlarmLevel::High);
        station->ShowPage(Station::Page::Settings);
        QTRY_COMPARE_WITH_TIMEOUT(alarms.Active(8 + 2, AlarmFamily::Level), AlarmLevel::None, 5000);
    }
    // The first write waits on the silent server; the poll asked meanwhile
    // waits behind it, and the station's timer goes on.
    QVERIFY(alarms.Busy());
    alarms.Poll();
    const int from = ticks;
    QTest::qWait(500);
    QVERIFY2(ticks >= from + 5, qPrintable(QString::number(ticks - from)));
    QVERIFY(alarms.Busy());
    QCOMPARE(alarms.Waiting(), size_t(6));
    QVERIFY(operatorStore.History({}).size() == 1); // the limits' change only

    if (dropped) {
        relay.DropConnections();
        QTRY_VERIFY_WITH_TIMEOUT(!alarms.Fault().isEmpty(), 10000);
        QCOMPARE(alarms.Waiting(), size_t(6));
    } else {
        relay.Resume();
    }
    QTRY_VERIFY_WITH_TIMEOUT(alarms.Waiting() == 0 && alarms.Fault().isEmpty(), 15000);
    if (dropped) {
        QVERIFY(told.size() >= 2);
        QVERIFY(told.last().at(0).toString().isEmpty());
    } else {
        QVERIFY(told.isEmpty());
    }

    std::vector<AlarmEvent> live;
    for (const AlarmEvent& e : operatorStore.History({}))
        if (e.kind != AlarmEventKind::LimitsChanged)
            live.push_back(e);
    QCOMPARE(live.size(), size_t(6));
    for (size_t i = 0; i < live.size(); ++i) {
        QCOMPARE(live[i].kind, i % 2 ? AlarmEventKind::Cleared : AlarmEventKind::Raised);
        QCOMPARE(live[i].station, QStringLiteral("telvaro hala-1"));
        if (i > 0)
            QVERIFY(live[i].stationMs >= live[i - 1].stationMs);
    }
}

// The store does not answer the first load: the reply's records that come
// meanwhile are held, not evaluated without limits, and raise their alarm
// once the limits are there.
void StationAlarmsTest::recordsOfTheLoadAreEvaluatedOnceLoaded()
{
    if (!pg_->server.Error().isEmpty())
        QSKIP(qPrintable(pg_->server.Error()));
    ArchiveRelay relay(pg_->server.Port());
    const ArchiveSettings settings = relayed(relay);
    QVERIFY(settings.port != 0);
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("0,1"), QStringLiteral("--history"),
                    QStringLiteral("30")});
    QVERIFY(sim.port() != 0);
    const QString master = QStringLiteral("127.0.0.1:") + QString::number(sim.port());
    AlarmStore operatorStore(direct(), QStringLiteral("telvaro test"));
    QVERIFY(operatorStore.SaveLimits(AlwaysHigh(master, 1, 0), QStringLiteral("jan"), 1000));
    const std::unique_ptr<Station> station = connected(sim, settings);
    QVERIFY(station->FlushArchive()); // the writer's connection stands before the silence
    StationAlarms alarms(*station, QStringLiteral("telvaro hala-1"));
    QSignalSpy kept(&alarms, &StationAlarms::Kept);
    relay.SilenceNewConnections();
    alarms.SetEvaluating(true);
    station->DownloadTick();
    QVERIFY(station->ListWhatIsKept());
    QVERIFY(station->Records().RowCount() > 0);
    QVERIFY(!alarms.Loaded());
    QCOMPARE(alarms.Active(8, AlarmFamily::Level), AlarmLevel::None);

    relay.Resume();
    QTRY_VERIFY_WITH_TIMEOUT(alarms.Loaded(), 10000);
    QCOMPARE(alarms.Active(8, AlarmFamily::Level), AlarmLevel::High);
    QTRY_COMPARE_WITH_TIMEOUT(kept.size(), 1, 10000);
    const auto events = kept.at(0).at(0).value<std::vector<AlarmEvent>>();
    QCOMPARE(events.size(), size_t(1));
    QVERIFY(events[0].deviceTime != 0);
}

// A call that the server never answers holds neither the station's end nor
// the program's: the lane's thread is left to end alone, at once when the
// call has waited long already.
void StationAlarmsTest::endingWithACallStuckIsBounded()
{
    if (!pg_->server.Error().isEmpty())
        QSKIP(qPrintable(pg_->server.Error()));
    ArchiveRelay relay(pg_->server.Port());
    const ArchiveSettings settings = relayed(relay);
    QVERIFY(settings.port != 0);
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("0,1")});
    QVERIFY(sim.port() != 0);
    const std::unique_ptr<Station> station = connected(sim, settings);
    QVERIFY(station->FlushArchive());
    auto alarms = std::make_unique<StationAlarms>(*station, QStringLiteral("telvaro hala-1"));
    relay.SilenceNewConnections();
    alarms->SetEvaluating(true);
    QTRY_VERIFY(relay.Swallowed() > 0);
    QVERIFY(alarms->Busy());
    QTest::qWait(StoreLane::EndWaitMs); // held that long, it is not waited for again
    QElapsedTimer ending;
    ending.start();
    alarms.reset();
    qInfo("the alarms' end took %lld ms", ending.elapsed());
    QVERIFY(relay.Silent() > 0); // the call still waits
}

QTEST_GUILESS_MAIN(StationAlarmsTest)
#include "test_station_alarms.moc"
