/*
 * Checks the shared storage of alarms: limits, events, acknowledgements, the lanes that reach it
 * from several owners, and the CSV export. Two AlarmStore objects opened on the same settings play
 * two stations, so what one writes is read back through the other. Tests with a backends() table
 * run once on an SQLite file and once on a PostgreSQL server started for the run, each in a
 * database of its own from fresh(). PostgreSQL cases are skipped when the server or the database
 * cannot be made. Station times are small made-up numbers passed in by the tests, which keeps the
 * order of events exact.
 */
#include "alarm/AlarmEvaluator.h"
#include "alarm/AlarmExport.h"
#include "alarm/AlarmStore.h"
#include "alarm/StoreLane.h"
#include "archive/RecordArchive.h"
#include "model/Error.h"
#include "support/PostgresServer.h"
#include "support/Version1Archive.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <ctime>

namespace
{

const QString Master = QStringLiteral("127.0.0.1:10001");
const QString Other = QStringLiteral("127.0.0.1:10002");

// LL and HH are left unset, so a round trip through the store also has to bring back what is
// missing. 80.5 and 0.5 are exact in binary and can be compared for equality.
ChannelLimits Limits(const QString& master, qint32 module, qint32 channel)
{
    ChannelLimits l;
    l.master = master;
    l.module = module;
    l.channel = channel;
    l.low = 10;
    l.high = 80.5;
    l.deadband = 0.5;
    l.delaySeconds = 10;
    l.text = QStringLiteral("Temperatura pieca");
    return l;
}

// Builds an event as an evaluator would hand it over: without an id, which the store gives when it
// is appended.
AlarmEvent Raised(const QString& master, qint32 module, qint32 channel, AlarmLevel level,
                  AlarmPriority priority, qint64 stationMs)
{
    AlarmEvent e;
    e.kind = AlarmEventKind::Raised;
    e.master = master;
    e.module = module;
    e.channel = channel;
    e.level = level;
    e.priority = priority;
    e.value = 85.25;
    e.limit = 80.5;
    // The device's time 2025-06-14 12:30:05, with year and month packed as 25 * 16 + 6 = 406. It
    // is unrelated to stationMs.
    e.deviceTime = DeviceTimeKey(25 * 16 + 6, 14, 12, 30, 5);
    e.stationMs = stationMs;
    e.text = LevelText(level);
    return e;
}

AlarmEvent ClearedOf(const AlarmEvent& raised, qint64 stationMs)
{
    // The copy takes over the id of the raise if it has one. Append gives the clear an id of its
    // own and fills raisedId with the alarm it ends.
    AlarmEvent e = raised;
    e.kind = AlarmEventKind::Cleared;
    e.value = 79.5;
    e.stationMs = stationMs;
    return e;
}

QList<qint64> Ids(const std::vector<AlarmEvent>& events)
{
    // Keeps the order of the events, so comparing two lists checks the sorting as well as the
    // contents.
    QList<qint64> ids;
    for (const AlarmEvent& e : events)
        ids.append(e.id);
    return ids;
}

} // namespace

class AlarmStoreTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void limitsSeenByAnotherStation_data() { backends(); }
    void limitsSeenByAnotherStation();
    void eventsAndAcknowledgementAcrossStations_data() { backends(); }
    void eventsAndAcknowledgementAcrossStations();
    void historyFilters_data() { backends(); }
    void historyFilters();
    void theArchiveStillOpensBesideTheAlarms_data() { backends(); }
    void theArchiveStillOpensBesideTheAlarms();
    void aForeignFileIsRefusedAndLeftAsItWas();
    void anOlderArchiveIsLeftToItsWriter();
    void aServerThatWentIsToldAndFoundAgain();
    void lanesOfOneNameShareOneConnection();
    void exportWritesTheEvents_data();
    void exportWritesTheEvents();

private:
    void backends();
    std::optional<ArchiveSettings> fresh(const QString& backend, QString* skip);

    // Shared by all the tests and started once; each test that uses it gets a new database there.
    std::unique_ptr<PostgresServer> server_;
    QTemporaryDir dir_;
    // Numbers the databases, so no two calls of fresh() share a name.
    int databases_ = 0;
};

void AlarmStoreTest::initTestCase()
{
    // The export's station times in a zone of their own, whatever the machine's.
    qputenv("TZ", "UTC");
    // Makes the C library take up the TZ just set, as its local-time functions may otherwise go on
    // with the zone read earlier.
    tzset();
    QVERIFY(dir_.isValid());
    server_ = std::make_unique<PostgresServer>();
    // A missing server is no failure: the SQLite rows still run, and fresh() hands this error on
    // as the reason to skip.
    if (!server_->Error().isEmpty())
        qWarning("PostgreSQL cases will be skipped: %s", qPrintable(server_->Error()));
}

// The table shared by the tests that run on both backends; FRESH fetches the column by this name.
void AlarmStoreTest::backends()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

// Gives the settings of an empty place for alarms, or nothing with the reason in *skip. It cannot
// skip by itself, because QSKIP only returns from the function it stands in.
std::optional<ArchiveSettings> AlarmStoreTest::fresh(const QString& backend, QString* skip)
{
    ArchiveSettings s;
    const QString name = QStringLiteral("alarmy_%1").arg(++databases_);
    if (backend == QStringLiteral("sqlite")) {
        // Only a name: the file does not exist until a store opens it.
        s.file = dir_.filePath(name + QStringLiteral(".sqlite"));
        return s;
    }
    if (!server_->Error().isEmpty()) {
        *skip = server_->Error();
        return std::nullopt;
    }
    // The stores are given a database that exists and is empty; they create their tables in it,
    // but not the database.
    if (!server_->CreateDatabase(name)) {
        *skip = QStringLiteral("createdb failed");
        return std::nullopt;
    }
    s.backend = ArchiveSettings::Backend::Postgres;
    s.host = QStringLiteral("127.0.0.1");
    s.port = server_->Port();
    s.user = QString::fromLatin1(PostgresServer::User);
    s.database = name;
    return s;
}

// NOLINTBEGIN(bugprone-macro-parentheses)
#define FRESH(settings)                                                                            \
    QFETCH(QString, backend);                                                                      \
    QString skip;                                                                                  \
    const std::optional<ArchiveSettings> settings = fresh(backend, &skip);                         \
    if (!settings)                                                                                 \
        QSKIP(qPrintable(skip));
// NOLINTEND(bugprone-macro-parentheses)

void AlarmStoreTest::limitsSeenByAnotherStation()
{
    // Declares backend, skip and settings in this function and leaves it when there is no
    // database, so it has to stand in the test itself, once, before the settings are used.
    FRESH(settings);
    AlarmStore one(*settings, QStringLiteral("telvaro stacja-1"));
    AlarmStore two(*settings, QStringLiteral("telvaro stacja-2"));
    QVERIFY(two.Limits().empty());

    const ChannelLimits a1 = Limits(Master, 2, 0);
    // The opposite of a1 in its optional parts: a state instead of value limits, and no loop or
    // staleness priority. Together they cover parts present and parts missing.
    ChannelLimits b1;
    b1.master = Master;
    b1.module = 2;
    b1.channel = 4;
    b1.alarmingState = 0;
    b1.priority = AlarmPriority::Critical;
    b1.loopPriority.reset();
    b1.stalePriority.reset();
    // Saving returns the event it recorded, or nothing when the limits stayed as they were.
    const std::optional<AlarmEvent> first = one.SaveLimits(a1, QStringLiteral("jan"), 1000);
    QVERIFY(first);
    QVERIFY(one.SaveLimits(b1, QStringLiteral("jan"), 1001));
    QVERIFY(one.SaveLimits(Limits(Other, 0, 3), QStringLiteral("jan"), 1002));
    QCOMPARE(first->kind, AlarmEventKind::LimitsChanged);
    // Empty because the channel had no limits before; a removal leaves newLimits empty in the same
    // way.
    QCOMPARE(first->oldLimits, QString());
    // Only the parts that are set are written, so LL and HH are missing here. Priorities are
    // written as numbers, 1 being Critical and 3 Medium.
    QCOMPARE(first->newLimits, QStringLiteral("L=10;H=80.5;histereza=0.5;zwłoka=10;priorytet=3;"
                                              "pętla=2;nieaktualne=3;tekst=Temperatura pieca"));

    // The other station reads exactly what was saved, optional parts included.
    const std::vector<ChannelLimits> seen = two.Limits(Master);
    QCOMPARE(seen.size(), size_t(2));
    QVERIFY(seen[0] == a1);
    QVERIFY(seen[1] == b1);
    // Without a MASTER the limits of both come back: two of Master and one of Other.
    QCOMPARE(two.Limits().size(), size_t(3));

    // The other station changes them: the first sees it, and the change is an
    // event with who, when, the old and the new.
    ChannelLimits changed = a1;
    changed.high = 90;
    changed.highHigh = 99;
    const std::optional<AlarmEvent> change = two.SaveLimits(changed, QStringLiteral("anna"), 2000);
    QVERIFY(change);
    QVERIFY(one.Limits(Master)[0] == changed);
    QVERIFY(!one.SaveLimits(changed, QStringLiteral("jan"), 2100)); // unchanged: no event
    QVERIFY(one.RemoveLimits(Master, 2, 4, QStringLiteral("jan"), 3000));
    // There is nothing left to remove, so no event is recorded. Otherwise the history below would
    // count five changes.
    QVERIFY(!one.RemoveLimits(Master, 2, 4, QStringLiteral("jan"), 3001));
    QCOMPARE(two.Limits(Master).size(), size_t(1));

    AlarmFilter filter;
    filter.kinds = {AlarmEventKind::LimitsChanged};
    filter.masters = {Master};
    const std::vector<AlarmEvent> changes = two.History(filter);
    // In order: a1 saved, b1 saved, a1 changed by anna, b1 removed. The save for Other is kept out
    // by the filter's masters.
    QCOMPARE(changes.size(), size_t(4));
    const AlarmEvent& c = changes[2];
    QCOMPARE(c.who, QStringLiteral("anna"));
    QCOMPARE(c.stationMs, 2000);
    QCOMPARE(c.station, QStringLiteral("telvaro stacja-2"));
    QCOMPARE(c.oldLimits, first->newLimits);
    QCOMPARE(c.newLimits, QStringLiteral("L=10;H=90;HH=99;histereza=0.5;zwłoka=10;priorytet=3;"
                                         "pętla=2;nieaktualne=3;tekst=Temperatura pieca"));
    // A priority that is switched off is written as "-", which keeps it apart from a part that
    // does not apply, such as the limits missing here.
    QCOMPARE(changes[3].oldLimits,
             QStringLiteral("stan=0;histereza=0;zwłoka=0;priorytet=1;pętla=-;nieaktualne=-"));
    QCOMPARE(changes[3].newLimits, QString());

    // Limits that cannot hold are refused before anything is written.
    ChannelLimits wrong = a1;
    // L = 95 lies above H = 80.5, so validation throws. The limits read afterwards are still those
    // with H = 90.
    wrong.low = 95;
    QVERIFY_THROWS_EXCEPTION(Error, one.SaveLimits(wrong, QStringLiteral("jan"), 4000));
    QVERIFY(two.Limits(Master)[0] == changed);
}

// Follows three alarms through their whole life between a collector that raises them and a window
// that acknowledges them: raised, cleared, acknowledged in either order, resumed after a restart
// and read back as a list of events. Each step depends on the ones before it.
void AlarmStoreTest::eventsAndAcknowledgementAcrossStations()
{
    FRESH(settings);
    AlarmStore collector(*settings, QStringLiteral("telvaro-collect hala-1"));
    AlarmStore window(*settings, QStringLiteral("telvaro stacja-2"));

    // The collector evaluates the MASTER and keeps what it raised.
    const ChannelLimits l = Limits(Master, 1, 0);
    QVERIFY(collector.SaveLimits(l, QStringLiteral("jan"), 100));
    AlarmEvaluator alarms(Master);
    std::vector<AlarmEvent> out;
    // The evaluator works from the limits as stored, not from l, so the alarm below also depends
    // on the round trip.
    alarms.SetLimits(collector.Limits(Master), 100, out);
    // A1 of module 1 beyond H (80.5) for its 10 s of delay, by the device's clock.
    std::vector<MeasuredRecord> records(2);
    for (int i = 0; i < 2; ++i) {
        MeasuredRecord& r = records[size_t(i)];
        r.sensor = l.Sensor();
        r.yearMonth = 25 * 16 + 6;
        r.day = 14;
        r.hour = 12;
        r.minute = 30;
        // Seconds 0 and 10: the second record completes the delay of exactly 10 s, so H is raised
        // by it.
        r.second = 10 * i;
        r.reading = 1200;
        r.scaled = 85.25;
        // Both records reached the station at 1700, which becomes the alarm's station time and
        // makes it newer than the two at 1500 and 1600.
        r.receivedMs = 1700;
    }
    alarms.Records(records, {}, out);
    QCOMPARE(out.size(), size_t(1));
    AlarmEvent loop = Raised(Master, 1, 1, AlarmLevel::LoopBroken, AlarmPriority::High, 1500);
    AlarmEvent low = Raised(Master, 3, 1, AlarmLevel::Low, AlarmPriority::Low, 1600);
    // Put in front of H, so the ids run loop, low, high. The list by priority checked below then
    // differs from the order of ids.
    out.insert(out.begin(), {loop, low});
    // Append writes the ids into the vector it is given. The local copies have none yet, so they
    // are taken again from out afterwards.
    collector.Append(out);
    QVERIFY(out[0].id > 0 && out[1].id > out[0].id && out[2].id > out[1].id);
    loop = out[0];
    low = out[1];
    AlarmEvent high = out[2];
    QCOMPARE(high.level, AlarmLevel::High);
    QCOMPARE(high.deviceTime, DeviceTimeKey(25 * 16 + 6, 14, 12, 30, 10));

    // The window's list: active first, by priority, then the newest.
    std::vector<AlarmState> list = window.Current();
    // High priority comes first, then Medium, then Low, although low has a smaller id than high.
    QCOMPARE(list.size(), size_t(3));
    QCOMPARE(list[0].raised.id, loop.id);
    QCOMPARE(list[1].raised.id, high.id);
    QCOMPARE(list[2].raised.id, low.id);
    QCOMPARE(list[1].raised.value, 85.25);
    QCOMPARE(list[1].raised.limit, 80.5);
    QCOMPARE(list[1].raised.deviceTime, high.deviceTime);
    QCOMPARE(list[1].raised.stationMs, 1700);
    QCOMPARE(list[1].raised.text, QStringLiteral("Temperatura pieca: Wysoki (H)"));
    QCOMPARE(list[1].raised.station, QStringLiteral("telvaro-collect hala-1"));
    QVERIFY(list[1].Active() && !list[1].Acknowledged());

    // The loop clears; an unacknowledged alarm that cleared stays, after the
    // active ones.
    std::vector<AlarmEvent> cleared{ClearedOf(loop, 1800)};
    collector.Append(cleared);
    QCOMPARE(cleared[0].raisedId, loop.id);
    list = window.Current(Master);
    QCOMPARE(list.size(), size_t(3));
    // It has the highest priority of the three but is no longer active, so it goes below both
    // active ones.
    QCOMPARE(list[2].raised.id, loop.id);
    QCOMPARE(list[2].clearedMs, 1800);

    // The window acknowledges it; the collector sees by whom, and the alarm,
    // cleared and acknowledged, leaves the list.
    QVERIFY(window.Acknowledge(loop.id, QStringLiteral("anna"), 1900));
    // The first acknowledgement stands: a second one is refused and does not replace anna's name.
    QVERIFY(!collector.Acknowledge(loop.id, QStringLiteral("jan"), 1901));
    QVERIFY(!collector.Acknowledge(cleared[0].id, QStringLiteral("jan"), 1902)); // no alarm
    list = collector.Current();
    QCOMPARE(list.size(), size_t(2));

    // Acknowledged while active: it stays until it clears.
    QVERIFY(collector.Acknowledge(high.id, QStringLiteral("jan"), 2000));
    list = window.Current();
    // An acknowledged alarm keeps its place above low, whose priority is less urgent.
    QCOMPARE(list[0].raised.id, high.id);
    QCOMPARE(list[0].acknowledgedBy, QStringLiteral("jan"));
    QCOMPARE(list[0].acknowledgedMs, 2000);

    // A collector that starts again resumes what is raised and not cleared,
    // and the module's memory read from index 0 raises nothing again.
    const std::vector<AlarmEvent> raised = window.Raised(Master);
    // In the order of the ids here, not by priority as in Current. The loop is missing because it
    // has cleared; H is there although it is acknowledged.
    QCOMPARE(Ids(raised), (QList<qint64>{low.id, high.id}));
    AlarmEvaluator restarted(Master);
    std::vector<AlarmEvent> again;
    restarted.SetLimits(window.Limits(Master), 1950, again);
    restarted.Resume(raised, 1950, again);
    QCOMPARE(again.size(), size_t(1)); // module 3 has no limits: its L clears
    QCOMPARE(again[0].kind, AlarmEventKind::Cleared);
    QCOMPARE(again[0].module, 3);
    // What Resume cleared has to be stored as well, or the alarm would stay active for every
    // station.
    collector.Append(again);
    QCOMPARE(again[0].raisedId, low.id);
    again.clear();
    // The same records that raised H before: the resumed alarm already covers them.
    restarted.Records(records, {}, again);
    QVERIFY(again.empty());

    // Acknowledging all takes what is left, once.
    QCOMPARE(window.AcknowledgeAll(QStringLiteral("anna"), 2100, Other), 0);
    // The one left is low: it has cleared but nobody acknowledged it. The loop and H were
    // acknowledged one by one above, and the call for Other found nothing.
    QCOMPARE(window.AcknowledgeAll(QStringLiteral("anna"), 2100), 1);
    QCOMPARE(collector.AcknowledgeAll(QStringLiteral("jan"), 2200), 0);
    std::vector<AlarmEvent> end{ClearedOf(high, 2300)};
    collector.Append(end);
    // H was acknowledged while active, so its clear is the last thing it waited for, and the list
    // is empty.
    QCOMPARE(end[0].raisedId, high.id);
    QVERIFY(window.Current().empty());

    // The outbox: every event once, in the order of the ids.
    const std::vector<AlarmEvent> all = window.After(0);
    // Ten: one change of limits, three raises, three clears and three acknowledgements. Whatever
    // changes an alarm is an event with an id of its own.
    QCOMPARE(all.size(), size_t(10));
    for (size_t i = 1; i < all.size(); ++i)
        QVERIFY(all[i].id > all[i - 1].id);
    // The id given is itself left out: after the eighth event come the ninth and the tenth. A
    // reader can therefore pass the last id it has handled.
    QCOMPARE(window.After(all[7].id).size(), size_t(2));
    QCOMPARE(window.After(0, 3).size(), size_t(3));
    QCOMPARE(all.back().raisedId, high.id);
}

void AlarmStoreTest::historyFilters()
{
    FRESH(settings);
    AlarmStore store(*settings, QStringLiteral("telvaro stacja-1"));
    std::vector<AlarmEvent> events{
        Raised(Master, 0, 0, AlarmLevel::High, AlarmPriority::Medium, 1000),
        Raised(Master, 0, 4, AlarmLevel::State, AlarmPriority::Critical, 2000),
        Raised(Master, 5, 1, AlarmLevel::LowLow, AlarmPriority::High, 3000),
        Raised(Other, 0, 0, AlarmLevel::Stale, AlarmPriority::Low, 4000),
    };
    // Copied before events[0] has an id, so the store has to find the raise that this clear
    // belongs to by itself; the check after Append shows that it does.
    events.push_back(ClearedOf(events[0], 5000));
    store.Append(events);
    QCOMPARE(events[4].raisedId, events[0].id);
    // Names events by their place in the vector, as the real ids are only known once they are
    // appended.
    const auto ids = [&](std::initializer_list<size_t> which) {
        QList<qint64> list;
        for (size_t i : which)
            list.append(events[i].id);
        return list;
    };

    AlarmFilter f;
    // An empty filter restricts nothing.
    QCOMPARE(Ids(store.History(f)), ids({0, 1, 2, 3, 4}));
    f.fromMs = 2000;
    f.toMs = 4000;
    // Both ends of the time range count: the events at exactly 2000 and 4000 are in.
    QCOMPARE(Ids(store.History(f)), ids({1, 2, 3}));
    f = {};
    f.masters = {Other};
    QCOMPARE(Ids(store.History(f)), ids({3}));
    f = {};
    f.modules = {0};
    f.channels = {0};
    // Module and channel have to match together: event 1 is in module 0 but on channel 4. Event 3
    // stays in, since no MASTER is asked for.
    QCOMPARE(Ids(store.History(f)), ids({0, 3, 4}));
    f = {};
    f.priorities = {AlarmPriority::Critical, AlarmPriority::High};
    // Values within one list are alternatives, while separate lists narrow each other, as the last
    // check shows: a clear on Other does not exist.
    QCOMPARE(Ids(store.History(f)), ids({1, 2}));
    f = {};
    f.kinds = {AlarmEventKind::Cleared};
    QCOMPARE(Ids(store.History(f)), ids({4}));
    f.masters = {Other};
    QVERIFY(store.History(f).empty());
}

void AlarmStoreTest::theArchiveStillOpensBesideTheAlarms()
{
    FRESH(settings);
    {
        // The alarms come first into a place that holds nothing yet.
        AlarmStore store(*settings, QStringLiteral("telvaro stacja-1"));
        QVERIFY(store.SaveLimits(Limits(Master, 0, 0), QStringLiteral("jan"), 1));
    }
    RecordArchive archive(*settings);
    // The archive has to accept a database in which the alarms made the first tables, and add its
    // own.
    QVERIFY2(archive.Open(), qPrintable(archive.Fault()));
    archive.SetMaster(Master);
    MeasuredRecord r;
    r.sensor = 3;
    r.yearMonth = 25 * 16 + 6;
    r.day = 14;
    r.value = QStringLiteral("40.000");
    r.current = QStringLiteral("8.00");
    r.reading = 800;
    r.scaled = 40;
    std::vector<char> isNew;
    archive.Store({r}, &isNew);
    // Nothing waits in memory, so the record counted next was really written to the database.
    QCOMPARE(archive.Backlog(), size_t(0));
    QCOMPARE(archive.Count(), 1);
    // And the alarms again beside an archive that holds records.
    AlarmStore again(*settings, QStringLiteral("telvaro stacja-2"));
    QCOMPARE(again.Limits().size(), size_t(1));
}

void AlarmStoreTest::aForeignFileIsRefusedAndLeftAsItWas()
{
    const QString path = dir_.filePath(QStringLiteral("obcy.sqlite"));
    {
        // The inner block ends the handle and the query before removeDatabase, which Qt requires
        // to come after the last use of a connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("x"));
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("CREATE TABLE faktury (nr INTEGER)")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("x"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The bytes are compared at the end, so even a table added or a header changed by the refused
    // store would show.
    const QByteArray before = file.readAll();
    file.close();
    ArchiveSettings s;
    s.file = path;
    // Stands outside the try: opening is left to the first call, and that is where the refusal is
    // expected.
    AlarmStore store(s, QStringLiteral("telvaro stacja-1"));
    QString told;
    try {
        store.Limits();
    } catch (const Error& e) {
        told = e.message();
    }
    QVERIFY2(told.contains(QStringLiteral("innego programu")), qPrintable(told));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before);
}

// The station's writer converts an archive of an older version in one long
// transaction; the alarms, on the window's thread, neither convert it nor
// wait for it: they are refused at once, and the file stays as it was.
void AlarmStoreTest::anOlderArchiveIsLeftToItsWriter()
{
    const QString path = dir_.filePath(QStringLiteral("wersja1.sqlite"));
    // Gives an empty string on success and otherwise the reason, which is why made is checked for
    // being empty.
    const QString made = MakeVersion1Archive(
        QStringLiteral(TELVARO_ARCHIVE_DATA) + QStringLiteral("/archive-v1.sqlite"), path, 0);
    QVERIFY2(made.isEmpty(), qPrintable(made));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    ArchiveSettings s;
    s.file = path;
    AlarmStore store(s, QStringLiteral("telvaro stacja-1"));
    QString told;
    try {
        store.Current();
    } catch (const Error& e) {
        told = e.message();
    }
    QVERIFY2(told.contains(QStringLiteral("czeka na przekształcenie")), qPrintable(told));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before);

    // Converted by the archive, the alarms take it.
    {
        // Opening the archive converts the file. The block closes it again before the alarms come
        // back.
        RecordArchive archive(s);
        QVERIFY2(archive.Open(), qPrintable(archive.Fault()));
    }
    // The store that was refused before works now, so the refusal is not remembered: each call
    // tries the file anew until it opens.
    QVERIFY(store.Current().empty());
}

void AlarmStoreTest::aServerThatWentIsToldAndFoundAgain()
{
    QString skip;
    // No table of backends here, as only a server can go away; the settings are asked for
    // directly.
    const std::optional<ArchiveSettings> settings = fresh(QStringLiteral("postgresql"), &skip);
    if (!settings)
        QSKIP(qPrintable(skip));
    AlarmStore store(*settings, QStringLiteral("telvaro stacja-1"));
    // Opens the connection first, so the store loses one that was working, and leaves limits to be
    // found again afterwards.
    QVERIFY(store.SaveLimits(Limits(Master, 0, 0), QStringLiteral("jan"), 1));
    QVERIFY(server_->Stop());
    std::vector<AlarmEvent> events{
        Raised(Master, 0, 0, AlarmLevel::High, AlarmPriority::Medium, 5)};
    QString told;
    try {
        store.Append(events);
    } catch (const Error& e) {
        told = e.message();
    }
    // Started again before the checks, since a failing check leaves the function at once and would
    // leave the shared server stopped for the tests that follow.
    QVERIFY(server_->Start());
    QVERIFY2(told.contains(ArchiveDescription(*settings)), qPrintable(told));
    QCOMPARE(events[0].id, 0); // nothing kept: to be appended again
    // The next call opens the connection anew.
    store.Append(events);
    QVERIFY(events[0].id > 0);
    // One alarm, not two: the failed attempt left nothing behind on the server. The limits saved
    // before the stop are still there.
    QCOMPARE(store.Current().size(), size_t(1));
    QCOMPARE(store.Limits().size(), size_t(1));
}

// A collector's stations, one a MASTER, call the alarms' store through lanes
// of one name: one thread and one connection of the server for all of them
// (a plant's server would otherwise see a connection a MASTER), each answer to
// its own owner, and an owner that goes leaves the others' lane running.
void AlarmStoreTest::lanesOfOneNameShareOneConnection()
{
    QString skip;
    const std::optional<ArchiveSettings> settings = fresh(QStringLiteral("postgresql"), &skip);
    if (!settings)
        QSKIP(qPrintable(skip));
    const auto connections = [&] {
        QSqlDatabase probe =
            QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("probe"));
        probe.setHostName(settings->host);
        probe.setPort(settings->port);
        probe.setUserName(settings->user);
        probe.setPassword(QString::fromLatin1(PostgresServer::Password));
        // Asks from another database of the same server, so the probe's own connection is not
        // among those counted.
        probe.setDatabaseName(QStringLiteral("postgres"));
        // Stays -1 if the server cannot be asked, which matches none of the expected counts.
        int n = -1;
        if (probe.open()) {
            QSqlQuery q(probe);
            if (q.exec(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname = '%1'")
                           .arg(settings->database)) &&
                q.next())
                n = q.value(0).toInt();
        }
        // The handle has to let go of the connection before it can be removed, and the next call
        // can then use the name again.
        probe = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("probe"));
        return n;
    };
    const QString collector = QStringLiteral("telvaro-collect hala");
    constexpr int Stations = 4;
    // Declared before the lanes, so on an early return the lanes are destroyed first, while their
    // owners still exist.
    std::vector<std::unique_ptr<QObject>> owners;
    std::vector<std::unique_ptr<StoreLane>> lanes;
    // Five places for five lanes: four that share a name and one with a name of its own.
    std::vector<int> answers(Stations + 1, 0);
    for (int i = 0; i <= Stations; ++i) {
        owners.push_back(std::make_unique<QObject>());
        // The last one is another program's: a lane of its own.
        lanes.push_back(std::make_unique<StoreLane>(
            owners.back().get(), i < Stations ? collector : QStringLiteral("telvaro okno")));
    }
    // The first function is the work done with the store, the second takes the answer. A fault
    // leaves the second before the count, so the wait for the answers runs out and fails the test.
    const auto ask = [&](int i) {
        lanes[size_t(i)]->Ask(
            *settings,
            [i](AlarmStore& store) {
                std::vector<AlarmEvent> e{
                    Raised(Master, i, 0, AlarmLevel::High, AlarmPriority::Medium, 10 + i)};
                store.Append(e);
            },
            [&answers, i](const QString& fault) {
                QVERIFY2(fault.isEmpty(), qPrintable(fault));
                ++answers[size_t(i)];
            });
    };
    for (int i = 0; i <= Stations; ++i)
        ask(i);
    // Keeps the event loop running while it waits, so that the answers can be delivered to their
    // owners in this thread.
    QTRY_VERIFY(std::all_of(answers.begin(), answers.end(), [](int n) { return n == 1; }));
    // One connection for the four lanes of the collector and one for the other program's.
    QCOMPARE(connections(), 2);

    // The lane that goes is the first one of the shared name, the one most likely to hold what the
    // others use.
    lanes[0].reset();
    owners[0].reset();
    for (int i = 1; i < Stations; ++i)
        ask(i);
    // Leaves out both ends: lane 0 is gone and the last lane was not asked again, so both stay at
    // 1.
    QTRY_VERIFY(std::all_of(answers.begin() + 1, answers.end() - 1, [](int n) { return n == 2; }));
    QCOMPARE(answers[0], 1);
    AlarmStore reader(*settings, QStringLiteral("telvaro czytelnik"));
    // Five events from the first round and three from the second, 8 = 2 * 4, so no request was
    // lost or done twice.
    QCOMPARE(reader.After(0, 100).size(), size_t(2 * Stations));
    lanes.clear();
    // Waits for the count to fall, as the connections may close a little after the last lane has
    // gone.
    QTRY_COMPARE(connections(), 1); // the reader's
}

void AlarmStoreTest::exportWritesTheEvents_data()
{
    QTest::addColumn<CsvNumbers>("numbers");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray header =
        "Nr;Zdarzenie;MASTER;Moduł;Kanał;Poziom;Priorytet;Wartość;Próg;Data;Godzina;Czas "
        "stacji;Opis;Kto;Stacja;Poprzednie progi;Nowe progi;Wystąpienie\r\n";
    // With the decimal comma the fields are separated by semicolons, and the milliseconds take a
    // comma too. A field holding the separator or a quote is quoted, with its quotes doubled, so
    // the limits of the last row are quoted here.
    QTest::newRow("Polish") << CsvNumbers::DecimalComma
                            << header +
                                   "1;wystąpienie;127.0.0.1:10001;3;A2;Wysoki (H);3;85,25;80,5;"
                                   "2025-06-14;12:30:05;2025-06-14 10:00:00,250;\"Piec; strefa "
                                   "\"\"A\"\"\";;telvaro-collect hala-1;;;\r\n"
                                   "2;ustąpienie;127.0.0.1:10001;3;A2;Wysoki (H);3;79,5;80,5;;;"
                                   "2025-06-14 10:01:00,000;Piec;;telvaro-collect hala-1;;;1\r\n"
                                   "3;zmiana progów;127.0.0.1:10001;3;A2;;3;;;;;2025-06-14 "
                                   "10:02:00,000;Piec;jan;telvaro stacja-1;\"L=10;H=80.5\";\"L=10;"
                                   "H=90\";\r\n";
    // With commas as separators "L=10;H=80.5" needs no quotes, while the first text keeps them for
    // the quotes inside it. The header has no commas of its own, so replacing its semicolons is
    // enough.
    QTest::newRow("English") << CsvNumbers::DecimalPoint
                             << QByteArray(header).replace(';', ',') +
                                    "1,wystąpienie,127.0.0.1:10001,3,A2,Wysoki (H),3,85.25,80.5,"
                                    "2025-06-14,12:30:05,2025-06-14 10:00:00.250,\"Piec; strefa "
                                    "\"\"A\"\"\",,telvaro-collect hala-1,,,\r\n"
                                    "2,ustąpienie,127.0.0.1:10001,3,A2,Wysoki (H),3,79.5,80.5,,,"
                                    "2025-06-14 10:01:00.000,Piec,,telvaro-collect hala-1,,,1\r\n"
                                    "3,zmiana progów,127.0.0.1:10001,3,A2,,3,,,,,2025-06-14 "
                                    "10:02:00.000,Piec,jan,telvaro stacja-1,L=10;H=80.5,L=10;H=90,"
                                    "\r\n";
}

void AlarmStoreTest::exportWritesTheEvents()
{
    QFETCH(CsvNumbers, numbers);
    QFETCH(QByteArray, expected);
    const qint64 t = 1'749'895'200'000; // 2025-06-14 10:00:00 UTC
    AlarmEvent raised = Raised(Master, 3, 1, AlarmLevel::High, AlarmPriority::Medium, t + 250);
    raised.id = 1;
    // Holds both a semicolon and quotes, so it tests both reasons for quoting a field.
    raised.text = QStringLiteral("Piec; strefa \"A\"");
    raised.station = QStringLiteral("telvaro-collect hala-1");
    AlarmEvent cleared = ClearedOf(raised, t + 60'000);
    // Set by hand, as nothing goes through a store here and the copy still has the id of the
    // raise.
    cleared.id = 2;
    // No device time, as for an event from live values: the date and the time of day are written
    // as empty fields.
    cleared.deviceTime = 0;
    cleared.raisedId = 1;
    cleared.text = QStringLiteral("Piec");
    // Built from an empty event: a change of limits has no level, value or limit, and those
    // columns stay empty in the third row.
    AlarmEvent change;
    change.id = 3;
    change.kind = AlarmEventKind::LimitsChanged;
    change.master = Master;
    change.module = 3;
    change.channel = 1;
    change.stationMs = t + 120'000;
    change.text = QStringLiteral("Piec");
    change.who = QStringLiteral("jan");
    change.station = QStringLiteral("telvaro stacja-1");
    change.oldLimits = QStringLiteral("L=10;H=80.5");
    change.newLimits = QStringLiteral("L=10;H=90");
    const QString path = dir_.filePath(QStringLiteral("alarmy.csv"));
    // Returns the number of events written. Both rows of the table use the same path, so the
    // second export also has to replace the first one's file completely.
    QCOMPARE(ExportAlarmEvents({raised, cleared, change}, path, numbers), 3);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Compared byte for byte, including the encoding, the header and the CRLF at the end of each
    // line.
    QCOMPARE(file.readAll(), expected);

    // A file that cannot be written leaves what was there.
    QVERIFY_THROWS_EXCEPTION(
        Error,
        ExportAlarmEvents({raised}, dir_.filePath(QStringLiteral("brak/alarmy.csv")), numbers));
}

// A QCoreApplication is enough, and it provides the event loop that the lanes need to deliver
// their answers.
QTEST_GUILESS_MAIN(AlarmStoreTest)
#include "test_alarm_store.moc"
