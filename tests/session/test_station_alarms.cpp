#include "session/StationAlarms.h"

#include "session/Station.h"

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

private:
    std::unique_ptr<Station> connected(const SimProcess& sim, const ArchiveSettings& settings);
    ArchiveSettings archive() const;

    std::unique_ptr<QTemporaryDir> dir_;
};

void StationAlarmsTest::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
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
        QVERIFY(alarms.LimitsOf(8) != nullptr);
        station->DownloadTick();
        QVERIFY(station->ListWhatIsKept());
        QVERIFY(station->Records().RowCount() > 0);
        QCOMPARE(alarms.Active(8, AlarmFamily::Level), AlarmLevel::High);
        QVERIFY(alarms.Fault().isEmpty());
        QCOMPARE(kept.size(), 1);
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
    QCOMPARE(alarms.Active(8, AlarmFamily::Level), AlarmLevel::High);
    station->DownloadTick();
    QVERIFY(station->ListWhatIsKept());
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
    QCOMPARE(alarms.LimitsOf(8), nullptr);
    station->DownloadTick();
    QVERIFY(station->ListWhatIsKept());
    QCOMPARE(alarms.Active(8, AlarmFamily::Level), AlarmLevel::None);

    // Another station sets the limits, and later takes them away.
    AlarmStore elsewhere(archive(), QStringLiteral("telvaro hala-2"));
    QVERIFY(elsewhere.SaveLimits(AlwaysHigh(master, 1, 0), QStringLiteral("jan"), 1000));
    QSignalSpy loaded(&alarms, &StationAlarms::LimitsLoaded);
    alarms.Poll();
    QCOMPARE(loaded.size(), 1);
    QVERIFY(alarms.LimitsOf(8) != nullptr);
    QVERIFY(alarms.LimitsOf(8)->high == -1e9);

    QTest::qWait(300); // the device's clock moves on: new records
    station->DownloadTick();
    QVERIFY(station->ListWhatIsKept());
    QCOMPARE(alarms.Active(8, AlarmFamily::Level), AlarmLevel::High);

    QVERIFY(elsewhere.RemoveLimits(master, 1, 0, QStringLiteral("jan"), 2000));
    alarms.Poll();
    QCOMPARE(alarms.LimitsOf(8), nullptr);
    QCOMPARE(alarms.Active(8, AlarmFamily::Level), AlarmLevel::None);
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
    station->ShowPage(Station::Page::Preview);
    station->SetPreviewPeriod(60);
    station->PreviewTick();
    QCOMPARE(alarms.Active(8 + 2, AlarmFamily::Level), AlarmLevel::High);
    QCOMPARE(operatorStore.Current().size(), size_t(1));
    QCOMPARE(operatorStore.Current()[0].raised.deviceTime, 0); // a live value: no record

    // Another page stops the preview: what only the live values held clears.
    station->ShowPage(Station::Page::Settings);
    QTRY_COMPARE_WITH_TIMEOUT(alarms.Active(8 + 2, AlarmFamily::Level), AlarmLevel::None, 5000);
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
    QCOMPARE(alarms.Active(8, AlarmFamily::Level), AlarmLevel::None);
    QVERIFY(operatorStore.Current().empty());

    // Evaluating, then given up: the alarm stays raised in the archive for
    // the next holder, not cleared.
    alarms.SetEvaluating(true);
    QTest::qWait(300);
    station->DownloadTick();
    QVERIFY(station->ListWhatIsKept());
    QCOMPARE(alarms.Active(8, AlarmFamily::Level), AlarmLevel::High);
    alarms.SetEvaluating(false);
    QCOMPARE(alarms.Active(8, AlarmFamily::Level), AlarmLevel::None);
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
    QCOMPARE(told.size(), 1);
    QVERIFY(!alarms.Fault().isEmpty());
    station->DownloadTick();
    QVERIFY(station->ListWhatIsKept());
    QVERIFY(failed.isEmpty());
    QVERIFY(station->Records().RowCount() > 0);
    alarms.Poll();
    QCOMPARE(told.size(), 1); // the same fault is not told again
}

QTEST_GUILESS_MAIN(StationAlarmsTest)
#include "test_station_alarms.moc"
