/*
 * Checks the record archive against a small model of what it must hold. Rec, At and
 * ScenarioReplies build records and replies; KeptOnce works out from the same replies which
 * records are new and in what order they come back; the archive's answers from Store, Read, Follow
 * and the trends' reader are turned into lines of text and compared with the model's. The test
 * object owns one PostgreSQL server and one temporary folder for the whole run, and a counter
 * gives cases names of their own in them. Faults are provoked from outside and then mended, to see
 * that waiting records are written.
 */
#include "archive/ArchiveExport.h"
#include "archive/ArchiveRange.h"
#include "archive/RecordArchive.h"
#include "model/Codepage.h"
#include "model/Error.h"
#include "support/FileFaults.h"
#include "support/PostgresServer.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace
{

// Builds a record of 14 June 2025 at 12:30 and the given second, with yearMonth counted as (year -
// 2000) * 16 + month, here 406. The received time grows by one millisecond for each second of the
// device's clock, so second 7 gives 1'750'000'000'007 and a test can tell by it which record it
// got back.
MeasuredRecord Rec(qint32 sensor, qint32 second, qint64 reading, QString value = "25,000",
                   QString unit = "%", QString current = "8,00")
{
    MeasuredRecord r;
    r.sensor = sensor;
    r.yearMonth = 25 * 16 + 6;
    r.day = 14;
    r.hour = 12;
    r.minute = 30;
    r.second = second;
    r.reading = reading;
    bool number = false;
    r.scaled = QString(value).replace(u',', u'.').toDouble(&number);
    if (!number)
        r.scaled = std::numeric_limits<double>::quiet_NaN();
    r.value = std::move(value);
    r.unit = std::move(unit);
    r.current = std::move(current);
    r.receivedMs = 1'750'000'000'000 + second;
    return r;
}

// A file that cannot be opened comes back as the text <missing>, so that a comparison tells it
// apart from a file that is there but empty.
QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A record `seconds` after 2025-06-14 12:00:00 by the device's clock, with the
// texts of its sensor and reading, received with its reply at `receivedMs`.
MeasuredRecord At(qint32 sensor, qint64 seconds, qint64 reading, qint64 receivedMs)
{
    // Adding to a QDateTime lets the seconds run over midnight and the end of a month, or below
    // zero: 20 * 86'400 gives 4 July 2025 12:00 and -100 gives 11:58:20 on 14 June. The fields
    // below are taken from the finished date and time, so they fit together.
    const QDateTime t = QDateTime(QDate(2025, 6, 14), QTime(12, 0)).addSecs(seconds);
    MeasuredRecord r;
    r.sensor = sensor;
    r.yearMonth = (t.date().year() - 2000) * 16 + t.date().month();
    r.day = t.date().day();
    r.hour = t.time().hour();
    r.minute = t.time().minute();
    r.second = t.time().second();
    r.reading = reading;
    // The texts follow from sensor and reading alone, so a key built twice has the same texts.
    // Reading 205 of sensor 9 gives the value 20,5, the unit °C because 9 % 3 is 0, and the
    // current 17,00 from 4 + 205 % 16. Channels 6 and 7 of a module get no current.
    r.value = QStringLiteral("%1,%2").arg(reading / 10).arg(reading % 10);
    r.scaled = double(reading) / 10;
    r.unit = sensor % 3 == 0 ? QStringLiteral("°C") : QStringLiteral("m³/h");
    r.current = sensor % 8 >= 6 ? QString() : QStringLiteral("%1,00").arg(4 + reading % 16);
    r.receivedMs = receivedMs;
    return r;
}

// Uses the archive's own function to pack the five time fields into one number, so that a key in
// the model equals the deviceTime of the same record read back.
qint64 KeyOf(const MeasuredRecord& r)
{
    return DeviceTimeKey(r.yearMonth, r.day, r.hour, r.minute, r.second);
}

// One text form for a record of the model and one read from the archive, so that whole lists can
// be compared and a difference shows in the test's output. The bars between the texts are needed:
// receivedMs is filled in last, and a unit of % directly before a current of 8,00 would read as
// the marker %8 and take the received time.
QString Line(const QString& master, qint32 sensor, qint64 deviceTime, qint64 reading,
             const QString& value, const QString& unit, const QString& current, qint64 receivedMs)
{
    return QStringLiteral("%1 %2 %3 %4 %5|%6|%7 %8")
        .arg(master)
        .arg(sensor)
        .arg(deviceTime)
        .arg(reading)
        .arg(value, unit, current)
        .arg(receivedMs);
}

// The record's block and number are left out, as the model does not know the first and the second
// is compared apart in valuesAreNumbersInEveryVersion.
QString Line(const ArchivedRecord& r)
{
    return Line(r.master, r.sensor, r.deviceTime, r.reading, r.value, r.unit, r.current,
                r.receivedMs);
}

// The replies of one MASTER's station, one Store each.
struct Reply {
    QString master;
    // May be empty. KeptOnce then notes an empty list of news for the reply, but the MASTER still
    // takes its place in the order of MASTERs.
    std::vector<MeasuredRecord> records;
};
using Replies = std::vector<Reply>;

// What the archive must hold after the replies: each record once, as it came
// first, and of each reply which records were new.
class KeptOnce
{
public:
    explicit KeptOnce(const Replies& replies)
    {
        for (const Reply& reply : replies) {
            // A MASTER is listed at its first reply, so its index is its rank of arrival, which
            // Trend sorts by. MasterB before MasterA in the replies gives B rank 0, although A's
            // address sorts first.
            if (std::find(masters_.begin(), masters_.end(), reply.master) == masters_.end())
                masters_.push_back(reply.master);
            std::vector<char> isNew;
            for (const MeasuredRecord& r : reply.records) {
                // An entry that exists is left alone by try_emplace, so the texts and the received
                // time of the first arrival stay. The flag it returns is the answer Store must
                // give for this record, also for a second copy within one reply: the records r1,
                // r2, r1 of a new MASTER give 1, 1, 0.
                const auto [it, added] =
                    kept_.try_emplace({reply.master, r.sensor, KeyOf(r), r.reading}, r);
                isNew.push_back(added ? 1 : 0);
            }
            isNew_.push_back(std::move(isNew));
        }
    }

    // The index counts the replies as they were given to the constructor, so a test that stores in
    // another order has to keep its own index.
    const std::vector<char>& IsNew(size_t reply) const { return isNew_[reply]; }
    qint64 Count() const { return qint64(kept_.size()); }
    // First and Last need at least one kept record, since the front or back of an empty vector is
    // undefined. Tests with a scenario check beforehand that it gave replies.
    qint64 First() const { return times().front(); }
    qint64 Last() const { return times().back(); }

    // The lines a read of the query gives: in the order of device time,
    // sensor, MASTER's address and reading.
    QStringList Read(const ArchiveQuery& q) const
    {
        // The sort key comes first in the pair and the line second, so std::sort orders by the
        // key. The address is compared as UTF-8 bytes, not as QString, to have one fixed order
        // that both databases have to give. Two kept records differ in at least one of the four
        // parts, so the text never decides.
        std::vector<std::pair<std::tuple<qint64, qint32, QByteArray, qint64>, QString>> lines;
        for (const auto& [key, r] : kept_) {
            const auto& [master, sensor, time, reading] = key;
            // Both ends of the range belong to it, and an empty MASTER or an empty list of modules
            // or channels lets every record through. A sensor is module * 8 + channel, so sensor
            // 29 passes for module 3 and channel 5.
            if (time < q.from || time > q.to || (!q.master.isEmpty() && master != q.master))
                continue;
            if (!q.modules.isEmpty() && !q.modules.contains(sensor / 8))
                continue;
            if (!q.channels.isEmpty() && !q.channels.contains(sensor % 8))
                continue;
            lines.push_back(
                {{time, sensor, master.toUtf8(), reading},
                 Line(master, sensor, time, reading, r.value, r.unit, r.current, r.receivedMs)});
        }
        std::sort(lines.begin(), lines.end());
        QStringList out;
        for (const auto& l : lines)
            out.append(l.second);
        return out;
    }

    // What the trends read of a sensor: device time, value and unit, in the
    // order of device time, then of the MASTERs as they came first, then of
    // the reading.
    QStringList Trend(const QString& master, qint32 sensor, qint64 from, qint64 to) const
    {
        // Sorted by rank of arrival where Read sorts by address, so the two orders differ for
        // records of one time from two MASTERs. For second 0 in the scenario of two MASTERs, Read
        // gives A before B and Trend gives B before A.
        std::vector<std::pair<std::tuple<qint64, qint64, qint64>, QString>> lines;
        for (const auto& [key, r] : kept_) {
            const auto& [m, s, time, reading] = key;
            // An empty MASTER means the sensor's records of all of them together.
            if (s != sensor || time < from || time > to || (!master.isEmpty() && m != master))
                continue;
            const qint64 rank = std::find(masters_.begin(), masters_.end(), m) - masters_.begin();
            // The number is used here and not the listed text. It is written with arg(double), the
            // same way the tests write what the trends' reader hands them, so equal numbers give
            // equal text and NaN can be compared too.
            lines.push_back({{time, rank, reading},
                             QStringLiteral("%1 %2|%3").arg(time).arg(r.scaled).arg(r.unit)});
        }
        std::sort(lines.begin(), lines.end());
        QStringList out;
        for (const auto& l : lines)
            out.append(l.second);
        return out;
    }
    // Each sensor once, in rising order. The sort has to come before std::unique, which drops
    // repeats only where they stand side by side.
    std::vector<qint32> Sensors() const
    {
        std::vector<qint32> sensors;
        for (const auto& [key, r] : kept_)
            sensors.push_back(std::get<1>(key));
        std::sort(sensors.begin(), sensors.end());
        sensors.erase(std::unique(sensors.begin(), sensors.end()), sensors.end());
        return sensors;
    }
    const std::vector<QString>& Masters() const { return masters_; }

private:
    // Collects and sorts the times anew at each call. The map cannot give them directly, as it is
    // ordered by MASTER and sensor before the time.
    std::vector<qint64> times() const
    {
        std::vector<qint64> t;
        for (const auto& [key, r] : kept_)
            t.push_back(std::get<2>(key));
        std::sort(t.begin(), t.end());
        return t;
    }

    // The key is what makes a record the same one: MASTER's address, sensor, device time and
    // reading. Texts and received time are no part of it, so a copy that differs in those alone
    // counts as held already.
    std::map<std::tuple<QString, qint32, qint64, qint64>, MeasuredRecord> kept_;
    // One list per reply and one entry per record, in the order they came. It is char and not bool
    // to have the type that Store fills, so the two compare directly.
    std::vector<std::vector<char>> isNew_;
    // In the order of first arrival, without repeats.
    std::vector<QString> masters_;
};

// The lines stay in the order in which Read hands the records over, so comparing them with
// KeptOnce::Read checks the order as well as the content.
QStringList ReadLines(RecordArchive& archive, const ArchiveQuery& q)
{
    QStringList lines;
    archive.Read(q, [&](const ArchivedRecord& r) { lines.append(Line(r)); });
    return lines;
}

// A's address sorts before B's. A scenario that stores B first relies on that to tell an order by
// address from an order of arrival.
const QString MasterA = QStringLiteral("127.0.0.1:4001");
const QString MasterB = QStringLiteral("127.0.0.2:4001");

// The replies of the cases of records that come again.
Replies ScenarioReplies(const QString& name)
{
    Replies replies;
    // The reference points into the vector of replies, and the next call may move that vector's
    // elements. A scenario must therefore finish filling one reply before it asks for the next, as
    // the cases below do.
    auto reply = [&](const QString& master) -> std::vector<MeasuredRecord>& {
        replies.push_back({master, {}});
        return replies.back().records;
    };
    const qint64 received = 1'750'000'000'000;
    if (name == QStringLiteral("replies that overlap the one before")) {
        // Each reply repeats the last 10 seconds of the one before.
        for (int k = 0; k < 10; ++k) {
            // Ten replies of 30 seconds and 4 channels bring 1200 records, starting 20 seconds
            // apart. They cover the seconds 0 to 209, so 840 records are kept. The later received
            // time of a repeated record must not show when it is read back.
            auto& r = reply(MasterA);
            for (int s = 20 * k; s < 20 * k + 30; ++s)
                for (int c = 0; c < 4; ++c)
                    r.push_back(At(c, s, 400 + (s * 7 + c) % 900, received + qint64(k) * 1000));
        }
    } else if (name == QStringLiteral("a restart sends everything again")) {
        std::vector<MeasuredRecord> all;
        for (int k = 0; k < 4; ++k) {
            auto& r = reply(MasterA);
            for (int s = 25 * k; s < 25 * k + 25; ++s)
                for (int c : {0, 1}) {
                    r.push_back(At(8 + c, s, 1000 + s * 3 + c, received + qint64(k) * 1000));
                    all.push_back(r.back());
                }
        }
        // The copies in `all` keep their first received times, 200 records of two sensors over 100
        // seconds. The five after them are the only new ones of this reply, so Store has to find
        // news behind a long run of held records.
        auto& again = reply(MasterA);
        again = all;
        for (int s = 100; s < 105; ++s)
            again.push_back(At(8, s, 2000 + s, received + 9000));
    } else if (name == QStringLiteral("late records inside a stored range")) {
        auto& even = reply(MasterA);
        for (int s = 0; s < 120; s += 2)
            even.push_back(At(5, s, 700 + s, received));
        // The 60 odd seconds fall between even ones already stored, so the new records lie inside
        // a range of time the archive holds. The loop after them adds the even seconds 40 to 60
        // again, 11 records that must be told as held.
        auto& odd = reply(MasterA);
        for (int s = 1; s < 120; s += 2)
            odd.push_back(At(5, s, 700 + s, received + 1000));
        for (int s = 40; s <= 60; s += 2)
            odd.push_back(At(5, s, 700 + s, received + 1000));
    } else if (name == QStringLiteral("another reading at the same time")) {
        auto& first = reply(MasterA);
        for (int s = 0; s < 30; ++s)
            first.push_back(At(2, s, 500 + s, received));
        // The seconds 0, 3 and so on up to 27 come with a reading one higher. Those 10 are new
        // records at a time already held, and the other 20 are repeats, so a test for sameness by
        // sensor and time alone would lose them.
        auto& second = reply(MasterA);
        for (int s = 0; s < 30; ++s)
            second.push_back(At(2, s, 500 + s + (s % 3 == 0 ? 1 : 0), received + 1000));
    } else if (name == QStringLiteral("a record twice in one reply")) {
        // The same key with other texts and another received time: the first
        // is kept; every record received at a time of its own.
        auto& r = reply(MasterA);
        // Giving each record its own received time shows which of two copies was kept, as that is
        // the one thing in which plain copies differ.
        for (int s = 0; s < 20; ++s)
            r.push_back(At(3, s, 600 + s, received + s));
        MeasuredRecord twin = At(3, 7, 607, received + 99);
        twin.value = QStringLiteral("inny tekst ąę");
        r.push_back(twin);
        r.push_back(At(3, 0, 600, received + 100));
        // Second 15 now comes first at position 5, before the ordinary one. The copy received at
        // +101 is therefore the one kept, and the one at +15 counts as the repeat. The reply has
        // 23 records and 20 of them are new.
        r.insert(r.begin() + 5, At(3, 15, 615, received + 101));
    } else if (name == QStringLiteral("a clock set back")) {
        auto& ahead = reply(MasterA);
        for (int s = 100; s <= 150; ++s)
            ahead.push_back(At(16, s, 300 + s, received));
        // Older times after the newer ones, in falling order, partly stored.
        auto& back = reply(MasterA);
        // Running from 110 down to 40, the first 11 records are held from the reply before, and
        // the 60 under second 100 are new. A store that trusts times to rise, or looks only past
        // the newest one it holds, would get these wrong.
        for (int s = 110; s >= 40; --s)
            back.push_back(At(16, s, 300 + s, received + 1000));
    } else if (name == QStringLiteral("more records than a block holds")) {
        // The second reply brings 1000 records from the middle of the stored ones and 100 after
        // their end, which makes 9100 kept. The same reading returns after 1601 seconds, but at
        // another time, so it is no repeat.
        auto& big = reply(MasterA);
        for (int s = 0; s < 9000; ++s)
            big.push_back(At(0, s, 400 + s % 1601, received));
        auto& again = reply(MasterA);
        for (int s = 4000; s < 5000; ++s)
            again.push_back(At(0, s, 400 + s % 1601, received + 1000));
        for (int s = 9000; s < 9100; ++s)
            again.push_back(At(0, s, 400 + s % 1601, received + 1000));
    } else if (name == QStringLiteral("records days apart in one reply")) {
        // Exactly a day apart, more than a day, across the end of the month.
        auto& r = reply(MasterA);
        // Counted from 14 June 12:00, 16 days and 43'199 seconds is 30 June 23:59:59, and one
        // second more is 1 July 00:00:00. These two neighbours have to come out as two records on
        // the two sides of the month's end, and 40 days reaches 24 July.
        for (const qint64 s :
             {qint64(0), qint64(10), qint64(86'400), qint64(86'400 + 5), qint64(3 * 86'400 + 100),
              qint64(16 * 86'400 + 43'199), qint64(16 * 86'400 + 43'200), qint64(40 * 86'400)})
            r.push_back(At(1, s, 900 + s % 97, received));
        auto& again = reply(MasterA);
        // The first and the last of these came in the reply before. Only the middle one, two days
        // after the start, is new, and it falls into a gap between stored records.
        for (const qint64 s : {qint64(86'400), qint64(2 * 86'400), qint64(16 * 86'400 + 43'200)})
            again.push_back(At(1, s, 900 + s % 97, received + 1000));
    } else if (name == QStringLiteral("two MASTERs with the same records")) {
        // Each of the six replies repeats 5 seconds of the one before it from the same MASTER, so
        // 35 seconds of two channels give 70 records per MASTER and 140 together. B is stored
        // before A on purpose, against the order of their addresses.
        for (int k = 0; k < 3; ++k)
            for (const QString& master : {MasterB, MasterA}) {
                auto& r = reply(master);
                for (int s = 10 * k; s < 10 * k + 15; ++s)
                    for (int c : {0, 7})
                        r.push_back(At(c, s, 100 + s, received + qint64(k) * 1000));
            }
    }
    // A name that matches no case gives no replies at all. The test that takes its names from data
    // rows checks for that, so a misspelt row fails instead of passing on nothing.
    return replies;
}

} // namespace

// The archive on a SQLite file and on a PostgreSQL server of the test's own:
// the schema, the key that keeps a record once, export, refusal of files that
// are no archive, and the records that wait while the archive cannot be written.
class ArchiveTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase() { server_.reset(); }

    void keepsEachRecordOnce_data() { backends(); }
    void keepsEachRecordOnce();
    void twoStationsStoreOnce_data() { backends(); }
    void twoStationsStoreOnce();
    void severalMastersInOneStore_data() { backends(); }
    void severalMastersInOneStore();
    void reopenedArchiveKeepsItsRecords_data() { backends(); }
    void reopenedArchiveKeepsItsRecords();
    void readsTextsAndOrderOfEveryRecord_data() { backends(); }
    void readsTextsAndOrderOfEveryRecord();
    void exportWritesTheChosenRecords_data();
    void exportWritesTheChosenRecords();
    void failedExportKeepsTheFile();
    void refusesWhatIsNoArchive_data();
    void refusesWhatIsNoArchive();
    void foreignPostgresTableIsRefused();
    void recordsWaitAndCatchUp_data();
    void recordsWaitAndCatchUp();
    void readOnlyArchiveIsNamedAndRecovers();
    void serverStoppedMidFlood();
    void backlogBound();
    void deviceTimeOrder();

    void recordsThatComeAgainAreKeptOnce_data();
    void recordsThatComeAgainAreKeptOnce();
    void twoStationsWriteOneFileAtOnce_data() { backends(); }
    void twoStationsWriteOneFileAtOnce();
    void twoStationsOpenANewFileAtOnce_data() { backends(); }
    void twoStationsOpenANewFileAtOnce();
    void blockNumbersOnlyGrow();
    void valuesAreNumbersInEveryVersion_data() { backends(); }
    void valuesAreNumbersInEveryVersion();
    void convertsVersion1Archive();
    void failedConversionLeavesTheFile_data();
    void failedConversionLeavesTheFile();
    void textsOfManyDecodersKeptApart();

    void followsRowsBySeq();
    void copyThatMeetsHeldKeysKeepsEachOnce_data();
    void copyThatMeetsHeldKeysKeepsEachOnce();
    void followerOfTwoStationsMissesNothing();
    void monthsGoToTheirPartitions();
    void convertsPostgresVersion1_data();
    void convertsPostgresVersion1();
    void failedPostgresConversionLeavesTheDatabase_data();
    void failedPostgresConversionLeavesTheDatabase();
    void exportCsvInTheSpreadsheetsForm_data();
    void exportCsvInTheSpreadsheetsForm();
    void exportCsvArrivesAsNumbersInCalc_data();
    void exportCsvArrivesAsNumbersInCalc();

private:
    // Adds the rows of the two backends. The _data slots that need just these rows call it, and
    // FRESH fetches the column it names.
    void backends();
    // A fresh archive database of the row's backend; empty with a skip reason.
    std::optional<ArchiveSettings> fresh(const QString& backend, QString* skip);

    // Null until initTestCase. It is released in cleanupTestCase, so the server ends before the
    // test object itself goes.
    std::unique_ptr<PostgresServer> server_;
    // Holds the SQLite files and exports of the cases that share names through databases_. Cases
    // that change modes or count files make a folder of their own instead.
    QTemporaryDir dir_;
    // Counts up over the whole run and is never reset, so that names made from it do not repeat
    // between tests or data rows.
    int databases_ = 0;
};

// A server that cannot start is a warning here and not a failure. Its error stays readable in
// server_, where fresh and the tests look for it and skip their PostgreSQL rows, so the SQLite
// rows still run.
void ArchiveTest::initTestCase()
{
    QVERIFY(dir_.isValid());
    server_ = std::make_unique<PostgresServer>();
    if (!server_->Error().isEmpty())
        qWarning("PostgreSQL cases will be skipped: %s", qPrintable(server_->Error()));
}

void ArchiveTest::backends()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

// For SQLite this only makes up a path, and the file appears when an archive is first opened on
// it. For PostgreSQL the database is created here, empty and without the archive's tables. `skip`
// is written only when nothing is returned, so a caller has to look at the result first.
std::optional<ArchiveSettings> ArchiveTest::fresh(const QString& backend, QString* skip)
{
    ArchiveSettings s;
    // The counter goes up before the backend is looked at, so a skipped case uses up a number too
    // and a later name cannot clash with a database half made.
    const QString name = QStringLiteral("archiwum_%1").arg(++databases_);
    if (backend == QStringLiteral("sqlite")) {
        s.file = dir_.filePath(name + QStringLiteral(".sqlite"));
        return s;
    }
    if (!server_->Error().isEmpty()) {
        *skip = server_->Error();
        return std::nullopt;
    }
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

// `settings` names the variable it declares, which no parentheses may enclose.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define FRESH(settings)                                                                            \
    QFETCH(QString, backend);                                                                      \
    QString skip;                                                                                  \
    const std::optional<ArchiveSettings> settings = fresh(backend, &skip);                         \
    if (!settings)                                                                                 \
        QSKIP(qPrintable(skip));
// NOLINTEND(bugprone-macro-parentheses)

void ArchiveTest::keepsEachRecordOnce()
{
    // The macro stands in the body of the test because QSKIP leaves the function it is written in.
    // It also declares `backend` and `skip`, and some of the tests use `backend` further down.
    FRESH(settings);
    RecordArchive archive(*settings);
    QVERIFY2(archive.Open(), qPrintable(archive.Fault()));
    archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
    // The third record repeats the first within one Store, so two remain. Nothing was stored
    // before, so the archive has to compare the records of a reply with each other and not only
    // with what it holds.
    const std::vector<MeasuredRecord> first = {Rec(0, 5, 800), Rec(13, 6, 1, "0", "", ""),
                                               Rec(0, 5, 800)};
    archive.Store(first, nullptr);
    QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
    QCOMPARE(archive.Count(), 2);

    // Sent again after a restart, with one new record; told which are new.
    std::vector<char> isNew;
    // The flags follow the order of the records given, whatever order the archive stores them in.
    // Only second 7 is new here, so the count rises from 2 to 3.
    archive.Store({Rec(0, 5, 800), Rec(0, 7, 812, "25,750"), Rec(13, 6, 1, "0", "", "")}, &isNew);
    QCOMPARE(isNew, (std::vector<char>{0, 1, 0}));
    // The same reading at the same time of another channel, another reading, and
    // another MASTER are other records.
    archive.Store({Rec(1, 5, 800), Rec(0, 5, 801)}, nullptr);
    // From here on the station stores for another MASTER, and the same record becomes new: two
    // held from the first Store, one from the second, two from the third and this one make the 6
    // counted below. The vector keeps nothing of the earlier answer and has one entry.
    archive.SetMaster(QStringLiteral("127.0.0.1:1002"));
    archive.Store({Rec(0, 5, 800)}, &isNew);
    QCOMPARE(isNew, std::vector<char>{1});
    QCOMPARE(archive.Count(), 6);

    std::vector<ArchivedRecord> read;
    // Leaves channel 0 of module 0 of the first MASTER: readings 800 and 801 at second 5 and 812
    // at second 7. Sensor 1 fails on the channel, sensor 13 on the module, and the second MASTER's
    // record on the address. At equal time and sensor the lower reading comes first.
    ArchiveQuery q;
    q.master = QStringLiteral("127.0.0.1:1001");
    q.modules = {0};
    q.channels = {0};
    archive.Read(q, [&](const ArchivedRecord& r) { read.push_back(r); });
    QCOMPARE(read.size(), size_t(3));
    QCOMPARE(read[0].master, QStringLiteral("127.0.0.1:1001"));
    QCOMPARE(read[0].reading, 800);
    QCOMPARE(read[1].reading, 801);
    QCOMPARE(read[2].reading, 812);
    QCOMPARE(read[2].value, QStringLiteral("25,750"));
    QCOMPARE(read[2].unit, QStringLiteral("%"));
    QCOMPARE(read[2].current, QStringLiteral("8,00"));
    QCOMPARE(read[2].receivedMs, 1'750'000'000'007);
    QCOMPARE(read[2].deviceTime, DeviceTimeKey(25 * 16 + 6, 14, 12, 30, 7));
    QCOMPARE(archive.Backlog(), size_t(0));
}

void ArchiveTest::twoStationsStoreOnce()
{
    FRESH(settings);
    RecordArchive a(*settings), b(*settings);
    QVERIFY2(a.Open(), qPrintable(a.Fault()));
    QVERIFY2(b.Open(), qPrintable(b.Fault()));
    a.SetMaster(QStringLiteral("127.0.0.5:1001"));
    b.SetMaster(QStringLiteral("127.0.0.5:1001"));
    std::vector<MeasuredRecord> shared;
    shared.reserve(40);
    for (int s = 0; s < 40; ++s)
        shared.push_back(Rec(s % 8, s, 400 + s, QString::number(s), QStringLiteral("bar")));
    // Both stations store the same 40 records, then each is the first to bring one that the other
    // has not seen: second 59 comes from b and second 58 from a. That makes 42, which both must
    // count, so neither may rely on what it stored itself.
    a.Store(shared, nullptr);
    b.Store(shared, nullptr);
    b.Store({Rec(3, 59, 2000)}, nullptr);
    a.Store({Rec(3, 59, 2000), Rec(4, 58, 1)}, nullptr);
    QVERIFY2(a.Fault().isEmpty(), qPrintable(a.Fault()));
    QVERIFY2(b.Fault().isEmpty(), qPrintable(b.Fault()));
    QCOMPARE(a.Count(), 42);
    QCOMPARE(b.Count(), 42);
}

// A collector's writer stores the replies of many MASTERs in one
// transaction: each record kept once by its MASTER, whether new told batch by
// batch as the replies came, and a follower sees each record once.
void ArchiveTest::severalMastersInOneStore()
{
    FRESH(settings);
    RecordArchive archive(*settings);
    QVERIFY2(archive.Open(), qPrintable(archive.Fault()));
    using Batches = std::vector<RecordArchive::MasterBatch>;
    const MeasuredRecord r1 = At(0, 1, 100, 1'750'000'000'001);
    const MeasuredRecord r2 = At(9, 1, 205, 1'750'000'000'001);
    const MeasuredRecord r3 = At(0, 2, 101, 1'750'000'000'002);
    const MeasuredRecord r4 = At(31, 3, 7, 1'750'000'000'003);
    // The same record twice in one batch, the same record of another MASTER,
    // and an empty batch between them.
    const Replies stores[] = {
        {{MasterA, {r1, r2, r1}}, {MasterB, {}}, {MasterB, {r1}}},
        {{MasterB, {r1, r3}}, {MasterA, {r2, r4}}, {MasterA, {r4, r3}}},
        {{MasterA, {r3}}},
    };
    // The model takes the batches of all three stores as one run of replies, in the same order.
    // That is why `reply` below counts on across the stores and is not reset.
    Replies all;
    for (const Replies& store : stores)
        all.insert(all.end(), store.begin(), store.end());
    const KeptOnce kept(all);
    size_t reply = 0;
    for (const Replies& store : stores) {
        Batches batches;
        // Store answers with one flat list over its batches, so the model's lists are joined in
        // the same order. The first store expects 1, 1, 0 for A, nothing for the empty batch and 1
        // for B; the second expects 0, 1, 0, 1, 0, 1.
        std::vector<char> expected;
        for (const Reply& r : store) {
            batches.push_back({r.master, r.records});
            const std::vector<char>& isNew = kept.IsNew(reply++);
            expected.insert(expected.end(), isNew.begin(), isNew.end());
        }
        std::vector<char> isNew;
        archive.Store(batches, &isNew);
        QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
        QCOMPARE(isNew, expected);
    }
    QCOMPARE(archive.Count(), kept.Count());
    for (const QString& master : {MasterA, MasterB}) {
        ArchiveQuery q;
        q.master = master;
        QCOMPARE(ReadLines(archive, q), kept.Read(q));
    }
    // A MASTER's records after those of another MASTER's station of its own.
    RecordArchive other(*settings);
    QVERIFY2(other.Open(), qPrintable(other.Fault()));
    other.SetMaster(MasterB);
    std::vector<char> isNew;
    // Of MASTER B the archive holds r1 and r3, so r4 is new although A has brought it before, and
    // r1 is not. This adds a seventh record to the six of the model.
    other.Store({r4, r1}, &isNew);
    QCOMPARE(isNew, (std::vector<char>{1, 0}));

    RecordArchive follower(*settings);
    QStringList followed;
    qint64 last = 0;
    // Follow returns the number of the last block it gave, to be passed in at the next call. When
    // it returns what it was given, nothing more is there. The limit of 100 calls ends the loop if
    // the number never settles, and the comparison below then fails.
    for (int call = 0; call < 100; ++call) {
        const qint64 after = last;
        last = follower.Follow(
            after, [&](const ArchivedRecord& r) { followed.append(Line(r)); }, 2);
        QVERIFY(last >= after);
        if (last == after)
            break;
    }
    // Both lists are sorted before they are compared, since Follow goes by the order of storing
    // and the model by device time. The seventh record was stored past the model and is added by
    // hand.
    QStringList expected = kept.Read({});
    expected.append(Line(MasterB, r4.sensor, KeyOf(r4), r4.reading, r4.value, r4.unit, r4.current,
                         r4.receivedMs));
    followed.sort();
    expected.sort();
    QCOMPARE(followed, expected);
}

void ArchiveTest::reopenedArchiveKeepsItsRecords()
{
    FRESH(settings);
    {
        // Open is not called here: Store opens the archive itself when that has not been done. The
        // block's end destroys the archive, so the second one finds what was written and not what
        // was kept in memory.
        RecordArchive archive(*settings);
        archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
        archive.Store({Rec(0, 1, 800), Rec(1, 1, 900, "x", "bar")}, nullptr);
        QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
    }
    RecordArchive again(*settings);
    QVERIFY2(again.Open(), qPrintable(again.Fault()));
    again.SetMaster(QStringLiteral("127.0.0.1:1001"));
    std::vector<char> isNew;
    // The first record comes again with the texts it was stored with, and the second has the same
    // texts on another sensor. Texts known from an earlier run must neither make a record held nor
    // make it new.
    again.Store({Rec(1, 1, 900, "x", "bar"), Rec(2, 1, 900, "x", "bar")}, &isNew);
    QCOMPARE(isNew, (std::vector<char>{0, 1}));
    QCOMPARE(again.Count(), 3);
}

// A sensor's texts that change and come back, from two MASTERs whose ids are
// in the other order than their addresses: every record reads back with its
// own texts and MASTER, ordered by the address.
void ArchiveTest::readsTextsAndOrderOfEveryRecord()
{
    FRESH(settings);
    RecordArchive archive(*settings);
    QVERIFY2(archive.Open(), qPrintable(archive.Fault()));
    // The MASTER with the higher address is stored first. An order by its number in the database
    // and an order by address then give different lists, and the expected list is the one by
    // address.
    archive.SetMaster(QStringLiteral("127.0.0.9:1001"));
    archive.Store({Rec(2, 1, 10, "1,0"), Rec(2, 2, 20, "2,0", "bar"), Rec(2, 3, 10, "1,0"),
                   Rec(2, 4, 10, "1,0", "%", "4,00"), Rec(3, 4, 10, "1,0")},
                  nullptr);
    archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
    archive.Store({Rec(2, 1, 10, "1,0"), Rec(2, 3, 11, "9,9", "", "")}, nullptr);
    QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
    QStringList read;
    archive.Read({}, [&](const ArchivedRecord& r) {
        read.append(QStringLiteral("%1 %2 %3 %4 %5 %6")
                        .arg(r.master)
                        .arg(r.sensor)
                        .arg(DeviceTimeOfKey(r.deviceTime).second)
                        .arg(r.value, r.unit, r.current));
    });
    // The texts of sensor 2 go from 1,0 to 2,0 and back, and change again in unit and current
    // alone at second 4. The line with 9,9 ends in two blanks, as its unit and current are empty.
    QCOMPARE(read, (QStringList{
                       "127.0.0.1:1001 2 1 1,0 % 8,00",
                       "127.0.0.9:1001 2 1 1,0 % 8,00",
                       "127.0.0.9:1001 2 2 2,0 bar 8,00",
                       "127.0.0.1:1001 2 3 9,9  ",
                       "127.0.0.9:1001 2 3 1,0 % 8,00",
                       "127.0.0.9:1001 2 4 1,0 % 4,00",
                       "127.0.0.9:1001 3 4 1,0 % 8,00",
                   }));
    ArchiveQuery one;
    one.master = QStringLiteral("127.0.0.1:1001");
    read.clear();
    archive.Read(one, [&](const ArchivedRecord& r) { read.append(r.value); });
    QCOMPARE(read, (QStringList{"1,0", "9,9"}));
}

void ArchiveTest::exportWritesTheChosenRecords_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<int>("format");
    QTest::addColumn<QByteArray>("expected");
    // The numbering runs over the exported records, not over those stored. Sensor 29 is module 3,
    // channel 5 and is listed as Slave 3 B2; sensor 26 is channel 2, listed as A3. The unit is
    // given in code page 1250, so the degree sign is a single byte there.
    const QByteArray list = "1\t25-06-14\t12:30:07\tMaster A1\t25,750\t%\t8,12\r\n"
                            "2\t25-06-14\t12:30:08\tSlave 3 B2\t0\t\t\r\n"
                            "3\t25-06-14\t12:30:09\tSlave 3 A3\t20,0\t" +
                            ToCp1250(QStringLiteral("°C")) + "\t6,00\r\n";
    // The CSV is UTF-8 and not code page 1250. The received times are made with QDateTime and not
    // written out, because they appear in local time and would otherwise depend on the time zone
    // of the machine.
    const QByteArray csv =
        QStringLiteral("Lp.;MASTER;Moduł;Kanał;Data;Godzina;Odczyt;Pomiar;Jednostka;Prąd pętli "
                       "[mA];Odebrano\r\n")
            .toUtf8() +
        "1;127.0.0.1:1001;0;A1;2025-06-14;12:30:07;812;25,750;%;8,12;" +
        QDateTime::fromMSecsSinceEpoch(1'750'000'000'007)
            .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
            .toUtf8() +
        "\r\n"
        "2;127.0.0.1:1001;3;B2;2025-06-14;12:30:08;1;0;;;" +
        QDateTime::fromMSecsSinceEpoch(1'750'000'000'008)
            .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
            .toUtf8() +
        "\r\n"
        "3;127.0.0.1:1001;3;A3;2025-06-14;12:30:09;600;20,0;" +
        QStringLiteral("°C").toUtf8() + ";6,00;" +
        QDateTime::fromMSecsSinceEpoch(1'750'000'000'009)
            .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
            .toUtf8() +
        "\r\n";
    for (const char* backend : {"sqlite", "postgresql"}) {
        // A const char* streamed into a data row is stored as a QString, which is the type that
        // FRESH fetches for the column.
        QTest::addRow("%s, list", backend) << backend << int(ExportFormat::RecordList) << list;
        QTest::addRow("%s, csv", backend) << backend << int(ExportFormat::Csv) << csv;
    }
}

void ArchiveTest::exportWritesTheChosenRecords()
{
    QFETCH(int, format);
    QFETCH(QByteArray, expected);
    FRESH(settings);
    RecordArchive archive(*settings);
    archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
    // Three of the six records pass the query. Seconds 6 and 10 lie just outside the range, and
    // sensor 8 at second 8 belongs to module 1, which is not asked for.
    archive.Store({Rec(0, 6, 800), Rec(0, 7, 812, "25,750", "%", "8,12"),
                   Rec(3 * 8 + 5, 8, 1, "0", QString(), QString()),
                   Rec(3 * 8 + 2, 9, 600, "20,0", QStringLiteral("°C"), "6,00"),
                   Rec(1 * 8 + 0, 8, 700), Rec(0, 10, 800)},
                  nullptr);
    QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
    ArchiveQuery q;
    // Both ends are included, so the records at 12:30:07 and 12:30:09 are part of the export.
    q.from = DeviceTimeKey(QDateTime(QDate(2025, 6, 14), QTime(12, 30, 7)));
    q.to = DeviceTimeKey(QDateTime(QDate(2025, 6, 14), QTime(12, 30, 9)));
    q.modules = {0, 3};
    const QString path = dir_.filePath(QStringLiteral("eksport-%1").arg(databases_));
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    // The file that is replaced has text of its own, so that a remainder left behind the new
    // content, or an export added at the end, would show in the comparison.
    old.write("an older, longer file that the export replaces whole\r\n");
    old.close();
    QCOMPARE(ExportArchive(archive, q, path, ExportFormat(format)), 3);
    QCOMPARE(ReadAll(path), expected);
}

void ArchiveTest::failedExportKeepsTheFile()
{
    QTemporaryDir dir;
    const QString foreign = dir.filePath(QStringLiteral("obcy.sqlite"));
    QFile f(foreign);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("not a database at all, but some text of the operator's\n");
    f.close();
    const QString target = dir.filePath(QStringLiteral("eksport.txt"));
    QFile t(target);
    QVERIFY(t.open(QIODevice::WriteOnly));
    t.write("last week's export\r\n");
    t.close();
    ArchiveSettings s;
    s.file = foreign;
    RecordArchive archive(s);
    // The archive's file is text that SQLite cannot open as a database, so the reading fails with
    // an Error before there is anything to export. The old export must then be as it was, byte for
    // byte.
    QVERIFY_THROWS_EXCEPTION(Error,
                             ExportArchive(archive, ArchiveQuery{}, target, ExportFormat::Csv));
    QCOMPARE(ReadAll(target), QByteArray("last week's export\r\n"));
    // The two files are the false archive and the old export. Hidden files are listed too, so a
    // temporary file left by the export would be counted.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

void ArchiveTest::refusesWhatIsNoArchive_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("text file") << 0 << QStringLiteral("nie jest archiwum pomiarów");
    QTest::newRow("database of another program")
        << 1 << QStringLiteral("jest bazą danych innego programu");
    QTest::newRow("archive with a damaged header") << 2 << QStringLiteral("nie jest archiwum");
    QTest::newRow("archive of a later version") << 3 << QStringLiteral("ma nieznaną wersję 5");
}

void ArchiveTest::refusesWhatIsNoArchive()
{
    QFETCH(int, kind);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("archiwum.sqlite"));
    if (kind == 0) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // 5000 bytes of text, so the file is refused for what it holds and not for being empty,
        // since an empty file is a valid new database to SQLite.
        f.write(QByteArray(5000, 'x'));
    } else if (kind == 1) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "other");
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery(db).exec(QStringLiteral("CREATE TABLE invoices (id INTEGER, total REAL)"));
        db.close();
        // The handle has to let go of the connection before removeDatabase, which otherwise warns
        // that the connection is still in use.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("other");
    } else {
        ArchiveSettings s;
        s.file = path;
        {
            RecordArchive archive(s);
            // Makes a real archive with one record by way of Store. It is closed at the end of the
            // block, so that the header or the version can be changed with no connection open.
            archive.Store({Rec(0, 1, 1)}, nullptr);
        }
        if (kind == 2) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            f.write("SQLite format 2\0", 16); // the header of a file of no known format
        } else {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "later");
            db.setDatabaseName(path);
            QVERIFY(db.open());
            QVERIFY(QSqlQuery(db).exec(QStringLiteral("PRAGMA user_version=5")));
            db.close();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase("later");
        }
    }
    // Taken after the last connection has closed. The comparison at the end covers the whole file,
    // so even a changed page header or a journal mode set by the attempt to open it would show.
    const QByteArray before = ReadAll(path);
    ArchiveSettings s;
    s.file = path;
    RecordArchive archive(s);
    QVERIFY(!archive.Open());
    QVERIFY2(archive.Fault().contains(message), qPrintable(archive.Fault()));
    QVERIFY(archive.Fault().contains(QDir::toNativeSeparators(path)));
    // A refused archive still takes records. They wait in the backlog, Retry reports that they
    // could not be written, and the file must not be touched by either.
    archive.Store({Rec(0, 1, 800)}, nullptr);
    QVERIFY(!archive.Retry());
    QCOMPARE(archive.Backlog(), size_t(1));
    QCOMPARE(ReadAll(path), before);
}

void ArchiveTest::foreignPostgresTableIsRefused()
{
    const QString backend = QStringLiteral("postgresql");
    QString skip;
    const std::optional<ArchiveSettings> settings = fresh(backend, &skip);
    if (!settings)
        QSKIP(qPrintable(skip));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), "foreign");
        db.setHostName(settings->host);
        db.setPort(settings->port);
        db.setUserName(settings->user);
        db.setDatabaseName(settings->database);
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        // The table has the archive's own name but one foreign column. It must be refused for what
        // it is made of; a check by name alone, or CREATE TABLE IF NOT EXISTS, would pass over it.
        QVERIFY(QSqlQuery(db).exec(QStringLiteral("CREATE TABLE telvaro_record (x INTEGER)")));
        db.close();
    }
    QSqlDatabase::removeDatabase("foreign");
    RecordArchive archive(*settings);
    QVERIFY(!archive.Open());
    QVERIFY2(archive.Fault().contains(QStringLiteral("nie jest archiwum pomiarów")),
             qPrintable(archive.Fault()));
}

void ArchiveTest::recordsWaitAndCatchUp_data()
{
    QTest::addColumn<QString>("fault");
    // How the operator's sentence begins; it goes on with the file or server.
    QTest::addColumn<QString>("sentence");
    QTest::newRow("folder that cannot be made")
        << QStringLiteral("unwritable") << QStringLiteral("Nie można utworzyć folderu ");
    QTest::newRow("database locked by another writer")
        << QStringLiteral("locked") << QStringLiteral("Archiwum ");
    QTest::newRow("file past the system's size limit")
        << QStringLiteral("full") << QStringLiteral("Plik archiwum ");
    QTest::newRow("server refusing an unknown database")
        << QStringLiteral("refusing") << QStringLiteral("Baza danych PostgreSQL ");
}

void ArchiveTest::recordsWaitAndCatchUp()
{
    QFETCH(QString, fault);
    QFETCH(QString, sentence);
    QTemporaryDir dir;
    ArchiveSettings s;
    QSqlDatabase locker;
    // Undoes the fault of the row and is run once, after the checks of the waiting records. It
    // captures by reference, so what it uses is declared outside the branches. A QVERIFY in it
    // marks the test as failed but leaves only the lambda.
    std::function<void()> mend;
    // The limit holds while the object exists. Resetting the optional is what lifts it.
    std::optional<FileSizeLimit> full;
    if (fault == QStringLiteral("unwritable")) {
        // A file stands where the archive's folder should be.
        QFile blocker(dir.filePath(QStringLiteral("dane")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        s.file = dir.filePath(QStringLiteral("dane/archiwum.sqlite"));
        mend = [&] { QVERIFY(QFile::remove(dir.filePath(QStringLiteral("dane")))); };
    } else if (fault == QStringLiteral("locked")) {
        s.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
        {
            // The archive is made before the fault is set up, so that the fault meets the writing
            // of records and not the making of the file. The same is done for the size limit
            // below.
            RecordArchive first(s);
            QVERIFY(first.Open());
        }
        locker = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "locker");
        locker.setDatabaseName(s.file);
        QVERIFY(locker.open());
        // An exclusive transaction keeps other connections from writing until the COMMIT in
        // `mend`. The connection `locker` has to stay open all that time.
        QVERIFY(QSqlQuery(locker).exec(QStringLiteral("BEGIN EXCLUSIVE")));
        mend = [&] { QVERIFY(QSqlQuery(locker).exec(QStringLiteral("COMMIT"))); };
    } else if (fault == QStringLiteral("full")) {
        s.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
        {
            RecordArchive first(s);
            QVERIFY(first.Open());
        }
        full.emplace(1);
        mend = [&] { full.reset(); };
    } else {
        if (!server_->Error().isEmpty())
            QSKIP(qPrintable(server_->Error()));
        s.backend = ArchiveSettings::Backend::Postgres;
        s.host = QStringLiteral("127.0.0.1");
        s.port = server_->Port();
        s.user = QString::fromLatin1(PostgresServer::User);
        // The name is only chosen here and the database does not exist yet. The server refuses the
        // connection until `mend` creates it under the same name.
        s.database = QStringLiteral("pozniej_%1").arg(++databases_);
        mend = [&] { QVERIFY(server_->CreateDatabase(s.database)); };
    }

    RecordArchive archive(s);
    archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
    // Store does not report the failure itself, it keeps the records. What went wrong is read from
    // Fault, FaultDetails and Backlog.
    archive.Store({Rec(0, 1, 800), Rec(0, 2, 801)}, nullptr);
    // One sentence that names the place; the database's own words only as
    // details.
    QVERIFY2(archive.Fault().startsWith(sentence),
             qPrintable(archive.Fault() + " / " + archive.FaultDetails()));
    // For SQLite the folder's path is looked for, which both the file's path and the folder named
    // in the first case contain. For PostgreSQL it is the archive's own description of the server
    // and database.
    const QString place = s.backend == ArchiveSettings::Backend::Sqlite
                              ? QDir::toNativeSeparators(dir.path())
                              : ArchiveDescription(s);
    QVERIFY2(archive.Fault().contains(place), qPrintable(archive.Fault()));
    QVERIFY(!archive.Fault().contains(u'\n'));
    if (fault == QStringLiteral("locked"))
        QVERIFY2(archive.Fault().contains(QStringLiteral("zablokowane")),
                 qPrintable(archive.Fault()));
    if (fault == QStringLiteral("full")) {
        QVERIFY2(archive.Fault().endsWith(QStringLiteral("największy rozmiar, na jaki pozwala "
                                                         "system")),
                 qPrintable(archive.Fault()));
        // SQLite's words and the system's reason.
        QVERIFY2(archive.FaultDetails().contains(QString::fromLocal8Bit(std::strerror(EFBIG))),
                 qPrintable(archive.FaultDetails()));
    }
    QCOMPARE(archive.Backlog(), size_t(2));
    // Taking the fault hands it out once. The second call, after more failures, gives nothing, so
    // a caller can ask after each Store without telling the operator the same thing again.
    const std::optional<QString> report = archive.TakeFaultToReport();
    QVERIFY(report);
    QCOMPARE(*report, archive.Fault());
    // The repeat of second 1 counts in the backlog, which makes 4, because records are not
    // compared with each other while they wait. The repeat falls away when they are written: 3
    // records are counted after Retry.
    archive.Store({Rec(0, 3, 802), Rec(0, 1, 800)}, nullptr);
    QVERIFY(!archive.Retry());
    QCOMPARE(archive.Backlog(), size_t(4));
    QVERIFY(!archive.TakeFaultToReport()); // one message while it stays behind

    mend();
    QVERIFY2(archive.Retry(), qPrintable(archive.Fault()));
    QCOMPARE(archive.Backlog(), size_t(0));
    QVERIFY(archive.Fault().isEmpty());
    QCOMPARE(archive.Count(), 3);
    archive.Store({Rec(0, 4, 803)}, nullptr);
    QCOMPARE(archive.Count(), 4);
    QCOMPARE(archive.Lost(), 0);
    if (locker.isValid()) {
        locker.close();
        locker = QSqlDatabase();
        QSqlDatabase::removeDatabase("locker");
    }
}

// A database that its user can only read, with the -wal and -shm that SQLite
// made with the database's mode: the fault names each file that cannot be
// written, then what is left of them, and once they may be written the next
// attempt (a connection of its own) catches up. The same for a folder where
// the database is still to be made.
void ArchiveTest::readOnlyArchiveIsNamedAndRecovers()
{
    ModeBoundThread thread;
    if (!thread.Bound())
        QSKIP("this thread cannot give up root's access past the files' modes");
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("archiwum.sqlite"));
    const QString wal = db + QStringLiteral("-wal"), shm = db + QStringLiteral("-shm");
    const auto readOnly = QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    const auto writable = readOnly | QFileDevice::WriteOwner;
    ArchiveSettings s;
    s.file = db;
    std::unique_ptr<RecordArchive> archive;
    QString fault;
    bool caughtUp = false;
    // The archive is made, used and reset inside Run, so that its files are touched with the
    // rights of that thread. The changes of the modes are made outside it, with the rights of the
    // test.
    thread.Run([&] {
        archive = std::make_unique<RecordArchive>(s);
        archive->Store({Rec(0, 1, 800)}, nullptr);
        archive.reset();
    });
    for (const QString& path : {wal, shm}) {
        // Opening with WriteOnly creates the file if it is not there. The archive was reset just
        // before, and SQLite removes both files when its last connection closes, so the test makes
        // them to have all three read-only.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    for (const QString& path : {db, wal, shm})
        QVERIFY(QFile::setPermissions(path, readOnly));

    thread.Run([&] {
        archive = std::make_unique<RecordArchive>(s);
        archive->Store({Rec(0, 2, 801), Rec(0, 3, 802)}, nullptr);
        fault = archive->Fault();
    });
    QCOMPARE(fault, QStringLiteral("Nie można zapisać archiwum: pliki tylko do odczytu: %1, %2, %3")
                        .arg(QDir::toNativeSeparators(db), QDir::toNativeSeparators(wal),
                             QDir::toNativeSeparators(shm)));

    // The operator mends the database alone: SQLite makes its -wal and -shm
    // anew with the database's mode, and the attempts after that catch up.
    QVERIFY(QFile::setPermissions(db, writable));
    // Up to three attempts are allowed, as the first ones after the change may still meet the old
    // files. Each leaves its fault behind for the message if none succeeds.
    for (int attempt = 0; attempt < 3 && !caughtUp; ++attempt) {
        thread.Run([&] {
            caughtUp = archive->Retry();
            fault = archive->Fault();
        });
    }
    QVERIFY2(caughtUp, qPrintable(fault));
    qint64 count = 0;
    thread.Run([&] {
        count = archive->Count();
        archive.reset();
    });
    // Second 1 was stored before the files became read-only, and seconds 2 and 3 waited through
    // the fault.
    QCOMPARE(count, 3);

    // A folder that cannot be written, before the database is made in it.
    const QString folder = dir.filePath(QStringLiteral("dane"));
    QVERIFY(QDir().mkpath(folder));
    // The right to enter the folder stays, since without it the files in it could not even be
    // looked up. Only the writing is taken away, which is the fault the sentence has to name.
    QVERIFY(QFile::setPermissions(folder, readOnly | QFileDevice::ExeOwner));
    s.file = folder + QStringLiteral("/archiwum.sqlite");
    thread.Run([&] {
        archive = std::make_unique<RecordArchive>(s);
        archive->Store({Rec(0, 1, 800)}, nullptr);
        fault = archive->Fault();
    });
    QCOMPARE(fault, QStringLiteral("Nie można zapisać archiwum: folder tylko do odczytu: %1")
                        .arg(QDir::toNativeSeparators(folder)));
    QVERIFY(QFile::setPermissions(folder, writable | QFileDevice::ExeOwner));
    thread.Run([&] {
        caughtUp = archive->Retry();
        fault = archive->Fault();
        archive.reset();
    });
    QVERIFY2(caughtUp, qPrintable(fault));
}

namespace
{
// Counts the driver's warnings while it lives.
struct DriverWarnings {
    // Static because a message handler is a plain function: the lambda below can capture nothing
    // and has to write to something it can reach without an object. One object at a time may
    // therefore collect.
    static inline QStringList seen;
    // Set by a member initializer, so the handler is in place before the constructor's body
    // empties the list. It keeps the handler that was there before, which the destructor puts
    // back. While the object lives, messages are not printed, and those that are no warnings are
    // dropped.
    QtMessageHandler before =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtWarningMsg)
                seen.append(text);
        });
    DriverWarnings() { seen.clear(); }
    ~DriverWarnings() { qInstallMessageHandler(before); }
    // A copy would put the earlier handler back a second time, at a moment of its own.
    DriverWarnings(const DriverWarnings&) = delete;
    DriverWarnings& operator=(const DriverWarnings&) = delete;
};
} // namespace

// The server stops while the archive writes to it: one sentence for the
// operator (libpq's lines only as details), the driver's warnings at most
// once, and everything listed meanwhile written once the server is back.
void ArchiveTest::serverStoppedMidFlood()
{
    const QString backend = QStringLiteral("postgresql");
    QString skip;
    const std::optional<ArchiveSettings> settings = fresh(backend, &skip);
    if (!settings)
        QSKIP(qPrintable(skip));
    RecordArchive archive(*settings);
    archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
    // A first record is written while the server runs, so the archive holds an open connection and
    // prepared statements when the server stops. That is the state in which the driver complains.
    archive.Store({Rec(0, 1, 800)}, nullptr);
    QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));

    QStringList faults;
    {
        DriverWarnings warnings;
        QVERIFY(server_->Stop());
        // Ten records, seconds 2 to 11, each with a Store and a Retry that must fail. The faults
        // are collected and looked at after the loop, since the first ones may tell of a lost
        // connection and the later ones of a refused one.
        for (int second = 2; second < 12; ++second) {
            archive.Store({Rec(0, second, 800 + second)}, nullptr);
            faults.append(archive.Fault());
            QVERIFY(!archive.Retry());
        }
        QVERIFY(archive.TakeFaultToReport());
        QVERIFY(!archive.TakeFaultToReport());
        QVERIFY2(!archive.FaultDetails().isEmpty(), qPrintable(archive.Fault()));
        int noise = 0;
        for (const QString& w : DriverWarnings::seen)
            noise += w.contains(QStringLiteral("Unable to free statement")) ? 1 : 0;
        QVERIFY2(noise <= 1, qPrintable(DriverWarnings::seen.join(u'\n')));
    }
    const QString server = ArchiveDescription(*settings);
    for (const QString& f : faults) {
        QVERIFY2(f.startsWith(QStringLiteral("Serwer PostgreSQL ")) ||
                     f.startsWith(QStringLiteral("Utracono połączenie z serwerem PostgreSQL ")) ||
                     f.startsWith(QStringLiteral("Nie można połączyć się z serwerem PostgreSQL ")),
                 qPrintable(f));
        QVERIFY2(f.contains(server) && !f.contains(u'\n') && !f.contains(u'\t'), qPrintable(f));
    }
    // With the server down, every attempt is a new connection that is refused.
    QCOMPARE(faults.last(),
             QStringLiteral("Nie można połączyć się z serwerem PostgreSQL %1").arg(server));

    QVERIFY(server_->Start());
    QVERIFY2(archive.Retry(), qPrintable(archive.Fault()));
    // The record from before the stop and the ten that waited.
    QCOMPARE(archive.Count(), 11);
    QCOMPARE(archive.Lost(), 0);
}

void ArchiveTest::backlogBound()
{
    QTemporaryDir dir;
    QFile blocker(dir.filePath(QStringLiteral("dane")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ArchiveSettings s;
    s.file = dir.filePath(QStringLiteral("dane/archiwum.sqlite"));
    // The second argument bounds the backlog at 3 records. The first Store leaves room for one
    // more, so of the next three the first is kept and two are counted as lost.
    RecordArchive archive(s, 3);
    archive.Store({Rec(0, 1, 1), Rec(0, 2, 2)}, nullptr);
    archive.Store({Rec(0, 3, 3), Rec(0, 4, 4), Rec(0, 5, 5)}, nullptr);
    QCOMPARE(archive.Backlog(), size_t(3));
    QCOMPARE(archive.Lost(), 2);
    // With the file out of the way the folder can be made, and Retry writes what waited. The lost
    // records are gone for good and do not come back with it.
    QVERIFY(QFile::remove(blocker.fileName()));
    QVERIFY2(archive.Retry(), qPrintable(archive.Fault()));
    std::vector<qint64> readings;
    archive.Read({}, [&](const ArchivedRecord& r) { readings.push_back(r.reading); });
    QCOMPARE(readings, (std::vector<qint64>{1, 2, 3})); // the oldest wait, the newest are lost
}

void ArchiveTest::deviceTimeOrder()
{
    const QDateTime t(QDate(2025, 12, 31), QTime(23, 59, 59));
    QCOMPARE(DeviceTimeKey(t), DeviceTimeKey(25 * 16 + 12, 31, 23, 59, 59));
    // Rising keys have to mean rising times, as ranges and orders work on the key alone. One
    // second after this moment is 2026, so each field of the key changes, and 40 days back crosses
    // two ends of months.
    QVERIFY(DeviceTimeKey(t) < DeviceTimeKey(t.addSecs(1)));
    QVERIFY(DeviceTimeKey(t.addDays(-40)) < DeviceTimeKey(t));
    // A key is taken apart into the fields it was made from, even where they make no real date:
    // yearMonth 7 is month 7 of the year 2000.
    const DeviceTimeFields f = DeviceTimeOfKey(DeviceTimeKey(7, 3, 4, 5, 6));
    QCOMPARE(f.yearMonth, 7);
    QCOMPARE(f.second, 6);
    // 201 is 12 * 16 + 9, September 2012. A 31st of that month does not exist, and the date is
    // written as the device sent it, not corrected to 1 October.
    QCOMPARE(ArchivedDate(DeviceTimeKey(201, 31, 0, 0, 0)), QStringLiteral("12-09-31"));
    // 254 is 31 * 8 + 6, module 31 and channel 6. Module 0 is written as Master and the others as
    // Slave with their number.
    QCOMPARE(ArchivedSensor(254), QStringLiteral("Slave 31 C1"));
    QCOMPARE(ArchivedSensor(0), QStringLiteral("Master A1"));
}

void ArchiveTest::recordsThatComeAgainAreKeptOnce_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("scenario");
    for (const char* backend : {"sqlite", "postgresql"})
        for (const char* scenario :
             {"replies that overlap the one before", "a restart sends everything again",
              "late records inside a stored range", "another reading at the same time",
              "a record twice in one reply", "a clock set back", "more records than a block holds",
              "records days apart in one reply", "two MASTERs with the same records"})
            QTest::addRow("%s, %s", backend, scenario) << backend << scenario;
}

// Records that come again are kept once, with Store telling each record's
// news as it is; everything reads back as the replies brought it first, over
// the whole range and windows of it (on SQLite also from block edge to block
// edge), through RecordArchive and through the trends' reader; and an archive
// opened anew knows every record.
void ArchiveTest::recordsThatComeAgainAreKeptOnce()
{
    QFETCH(QString, scenario);
    FRESH(settings);
    const Replies replies = ScenarioReplies(scenario);
    QVERIFY(!replies.empty());
    const KeptOnce kept(replies);
    {
        RecordArchive archive(*settings);
        QVERIFY2(archive.Open(), qPrintable(archive.Fault()));
        for (size_t i = 0; i < replies.size(); ++i) {
            archive.SetMaster(replies[i].master);
            std::vector<char> isNew;
            archive.Store(replies[i].records, &isNew);
            QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
            QCOMPARE(isNew, kept.IsNew(i));
        }
        QCOMPARE(archive.Count(), kept.Count());

        // Starts with one query left at its defaults, which asks for the whole archive. The
        // windows and filters are added after it.
        std::vector<ArchiveQuery> queries(1);
        // Halving works on packed keys, so the middle may be a number that no clock shows. It is
        // good enough to cut the range, and the windows up to `middle` and from `middle + 1` meet
        // without a gap or an overlap.
        const qint64 first = kept.First(), last = kept.Last(), middle = first + (last - first) / 2;
        for (const auto& [from, to] : std::vector<std::pair<qint64, qint64>>{{first, middle},
                                                                             {middle + 1, last},
                                                                             {middle, middle},
                                                                             {first, first},
                                                                             {last, last}}) {
            ArchiveQuery q;
            q.from = from;
            q.to = to;
            queries.push_back(q);
        }
        ArchiveQuery module;
        module.modules = {0};
        ArchiveQuery channel;
        channel.channels = {0, 1, 3};
        ArchiveQuery both;
        both.modules = {0, 2};
        // Channel 0 stands twice on purpose. A filter that joined the list to the records, instead
        // of asking whether a channel is in it, would return those records twice.
        both.channels = {0, 0, 5};
        ArchiveQuery master;
        master.master = MasterA;
        for (const ArchiveQuery& q : {module, channel, both, master})
            queries.push_back(q);
        // Blocks exist as rows of their own only on SQLite, so their limits are read there through
        // a second connection, next to the archive that is still open.
        if (backend == QStringLiteral("sqlite")) {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "blocks");
            db.setDatabaseName(settings->file);
            QVERIFY(db.open());
            QSqlQuery b(db);
            QVERIFY(b.exec(QStringLiteral("SELECT t_first, t_last FROM telvaro_block")));
            while (b.next()) {
                // The windows end just at the block, reach across its edge by one, and leave its
                // first and last time out. For a block of a single time the last window has its
                // start after its end, and both the archive and the model must then give nothing.
                const qint64 tFirst = b.value(0).toLongLong(), tLast = b.value(1).toLongLong();
                for (const auto& [from, to] :
                     std::vector<std::pair<qint64, qint64>>{{tFirst - 1, tFirst},
                                                            {tFirst, tLast},
                                                            {tLast, tLast + 1},
                                                            {tFirst + 1, tLast - 1}}) {
                    ArchiveQuery q;
                    q.from = from;
                    q.to = to;
                    queries.push_back(q);
                }
            }
            // The query has to be released before the connection is closed and removed, as a query
            // still alive counts as a use of the connection.
            b = QSqlQuery();
            db.close();
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase("blocks");
        }
        for (const ArchiveQuery& q : queries)
            QCOMPARE(ReadLines(archive, q), kept.Read(q));

        // One reader serves all the reads below, over sensors, MASTERs and ranges, so whatever it
        // keeps between calls must not leak from one into the next.
        ArchiveRangeReader trends;
        for (const qint32 sensor : kept.Sensors())
            for (const QString& m : {QString(), MasterA, MasterB})
                for (const auto& [from, to] :
                     std::vector<std::pair<qint64, qint64>>{{first, last}, {middle, last}}) {
                    QStringList read;
                    trends.Read(*settings, m, sensor, from, to,
                                [&](qint64 time, double value, const QString& unit) {
                                    read.append(
                                        QStringLiteral("%1 %2|%3").arg(time).arg(value).arg(unit));
                                });
                    // MasterB is asked for in scenarios where it never sent anything, where the
                    // model gives an empty list. With no MASTER named, records of one time come in
                    // the order in which the MASTERs first arrived.
                    QCOMPARE(read, kept.Trend(m, sensor, from, to));
                }
    }
    // Sent again to an archive opened anew: nothing is new.
    RecordArchive again(*settings);
    for (const Reply& reply : replies) {
        again.SetMaster(reply.master);
        std::vector<char> isNew;
        // Each reply must be answered with zeros throughout, and the count must not move. The new
        // archive has seen none of these records itself, so it has to find them in the database.
        again.Store(reply.records, &isNew);
        QVERIFY2(again.Fault().isEmpty(), qPrintable(again.Fault()));
        QCOMPARE(isNew, std::vector<char>(reply.records.size(), 0));
    }
    QCOMPARE(again.Count(), kept.Count());
}

// Two stations write the same MASTER's overlapping replies to one archive at
// the same time, each on a connection of its own: every record is kept once,
// and exactly one of them was told that it was new.
// Two programs opening one file that is not there yet: one makes the schema
// while the other looks at what the file holds. Neither may take the other's
// fresh tables for another program's database.
// Two stations find one new file or database at once: both open it, one
// makes the schema, the other finds it made (on PostgreSQL after the writers'
// lock, where the server's cache of names still says "no such table").
void ArchiveTest::twoStationsOpenANewFileAtOnce()
{
    QFETCH(QString, backend);
    QStringList faults;
    std::mutex faultsMutex;
    // The clash depends on timing, so it is tried many times, on a new file or database each time.
    // PostgreSQL gets fewer rounds.
    const int rounds = backend == QStringLiteral("sqlite") ? 40 : 10;
    for (int round = 0; round < rounds; ++round) {
        QString skip;
        const std::optional<ArchiveSettings> made = fresh(backend, &skip);
        if (!made)
            QSKIP(qPrintable(skip));
        const ArchiveSettings& settings = *made;
        // Both threads build their archive first and then wait for each other, so that the two
        // calls to Open start as close together as possible.
        std::latch start(2);
        auto open = [&] {
            RecordArchive archive(settings);
            start.arrive_and_wait();
            if (!archive.Open()) {
                // Both threads write to the one list, so the lock is needed. It is read without
                // the lock after the rounds, when the threads have been joined.
                const std::lock_guard lock(faultsMutex);
                faults.append(archive.Fault() + u'/' + archive.FaultDetails());
            }
        };
        std::thread one(open);
        std::thread other(open);
        one.join();
        other.join();
    }
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'|')));
}

void ArchiveTest::twoStationsWriteOneFileAtOnce()
{
    FRESH(settings);
    {
        RecordArchive first(*settings);
        QVERIFY2(first.Open(), qPrintable(first.Fault()));
    }
    // The texts of one channel stay, so that a station writes nothing but
    // blocks once it knows them: its look for what is stored comes first in
    // its transaction. Whichever station keeps a record, it reads the same.
    auto record = [](int channel, int second) {
        MeasuredRecord r = At(channel, second, 200 + second, 1'750'000'000'000);
        r.value = QStringLiteral("%1,5").arg(channel);
        r.unit = QStringLiteral("bar");
        r.current = QStringLiteral("12,00");
        return r;
    };
    Replies replies;
    for (int k = 0; k < 40; ++k) {
        replies.push_back({MasterA, {}});
        // Forty replies of 12 seconds, each starting 5 seconds after the one before, cover the
        // seconds 0 to 206. With four channels that makes 828 records to be kept.
        for (int s = 5 * k; s < 5 * k + 12; ++s)
            for (int c = 0; c < 4; ++c)
                replies.back().records.push_back(record(c, s));
    }
    Replies known(1, {MasterA, {}});
    // Four records from before 12:00, one per channel, the first at 11:58:20. They bring each
    // channel's texts into the archive and lie outside the time of the replies, so they can be
    // left out of the comparison at the end.
    for (int c = 0; c < 4; ++c)
        known.front().records.push_back(record(c, -100 - c));
    const KeptOnce kept(replies);
    struct Station {
        std::vector<std::vector<char>> isNew;
        QStringList faults;
    };
    Station stations[2];
    std::latch start(2);
    auto run = [&](Station& station, bool backwards) {
        RecordArchive archive(*settings);
        archive.SetMaster(MasterA);
        // Done before the latch, so that both stations know the texts when the race begins. One of
        // them finds the four records held already, and its answer is not looked at.
        archive.Store(known.front().records, nullptr);
        start.arrive_and_wait();
        station.isNew.resize(replies.size());
        // One goes from the first reply on, the other from the last back.
        for (size_t n = 0; n < replies.size(); ++n) {
            const size_t i = backwards ? replies.size() - 1 - n : n;
            // The answer is filed under the reply's own index and not under the order of storing,
            // so the two stations can be added up record by record.
            archive.Store(replies[i].records, &station.isNew[i]);
            if (!archive.Fault().isEmpty())
                station.faults.append(archive.Fault());
        }
    };
    std::thread one(run, std::ref(stations[0]), false);
    // On SQLite the two run towards each other and meet in the middle. On PostgreSQL both go from
    // the first reply on, so they bring the same records at nearly the same time.
    std::thread other(run, std::ref(stations[1]), backend == QStringLiteral("sqlite"));
    one.join();
    other.join();
    QCOMPARE(stations[0].faults, QStringList());
    QCOMPARE(stations[1].faults, QStringList());
    std::map<std::tuple<qint32, qint64, qint64>, int> told;
    for (const Station& station : stations)
        for (size_t i = 0; i < replies.size(); ++i)
            for (size_t j = 0; j < replies[i].records.size(); ++j) {
                const MeasuredRecord& r = replies[i].records[j];
                // Adds up over both stations and over overlapping replies. A record that came
                // three times to each station is asked about six times, and the sum must still be
                // 1: a 0 means that nobody was told, a 2 that both were or that one was told
                // twice.
                told[{r.sensor, KeyOf(r), r.reading}] += station.isNew[i][j];
            }
    QCOMPARE(qint64(told.size()), kept.Count());
    for (const auto& [key, times] : told)
        QVERIFY2(times == 1, qPrintable(QStringLiteral("told new %1 times: sensor %2, time %3")
                                            .arg(times)
                                            .arg(std::get<0>(key))
                                            .arg(std::get<1>(key))));
    RecordArchive archive(*settings);
    // The four are the records stored before the start. They are older than the first of the
    // replies, which is why the range set below leaves them out.
    QCOMPARE(archive.Count(), kept.Count() + 4);
    ArchiveQuery shared;
    shared.from = kept.First();
    QCOMPARE(ReadLines(archive, shared), kept.Read(shared));
}

// Every block stored gets a larger number than every block before it, also
// after the newest block is gone and after the archive is opened anew; a
// follower that goes on from the last block it read gets every record once.
void ArchiveTest::blockNumbersOnlyGrow()
{
    QTemporaryDir dir;
    ArchiveSettings s;
    s.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    // Each reply has 10 seconds of 3 channels, 30 records, and begins where the one before ended.
    // No record comes twice, so the numbers of records below are simple multiples of 30.
    auto reply = [](int k) {
        std::vector<MeasuredRecord> r;
        for (int t = 10 * k; t < 10 * k + 10; ++t)
            for (int c = 0; c < 3; ++c)
                r.push_back(At(c, t, 300 + t, 1'750'000'000'000 + k));
        return r;
    };
    struct Followed {
        qint64 block;
        QString line;
    };
    auto follow = [](RecordArchive& archive, qint64 after, qint64 blocks, qint64* last) {
        std::vector<Followed> got;
        *last = archive.Follow(
            after,
            [&](const ArchivedRecord& r) {
                got.push_back({r.block, Line(r)});
            },
            blocks);
        return got;
    };
    RecordArchive archive(s);
    archive.SetMaster(MasterA);
    for (int k = 0; k < 3; ++k)
        archive.Store(reply(k), nullptr);
    QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));

    qint64 last = -1;
    // Three replies give 90 records. The block numbers may repeat from one record to the next, as
    // a block holds several, but must not fall.
    std::vector<Followed> got = follow(archive, 0, std::numeric_limits<qint64>::max(), &last);
    QCOMPARE(got.size(), size_t(90));
    QStringList lines;
    for (size_t i = 0; i < got.size(); ++i) {
        lines.append(got[i].line);
        QVERIFY(got[i].block > 0);
        if (i > 0)
            QVERIFY(got[i].block >= got[i - 1].block);
    }
    QCOMPARE(last, got.back().block);
    lines.sort();
    QStringList read;
    std::map<QString, qint64> blockOf;
    // Read and Follow have to name the same block for a record, so that a program can go on with
    // Follow from what it has read.
    archive.Read({}, [&](const ArchivedRecord& r) {
        read.append(Line(r));
        blockOf[Line(r)] = r.block;
    });
    read.sort();
    QCOMPARE(lines, read);
    for (const Followed& f : got)
        QCOMPARE(blockOf[f.line], f.block);

    // Block by block: one block a call, nothing past the last.
    qint64 one = -1;
    // The limit counts blocks and not records, so one call gives several records that share a
    // number, and the returned number is theirs.
    const std::vector<Followed> first = follow(archive, 0, 1, &one);
    QVERIFY(!first.empty());
    for (const Followed& f : first)
        QCOMPARE(f.block, one);
    qint64 none = -1;
    // With nothing newer, the number given comes back unchanged. A caller can store it without
    // looking whether anything arrived.
    QVERIFY(follow(archive, last, 10, &none).empty());
    QCOMPARE(none, last);

    archive.Store(reply(3), nullptr);
    qint64 newest = -1;
    // The 30 new records must all be in blocks past `last`. If the archive added them to a block
    // it already had, a follower that had read that block would miss them.
    got = follow(archive, last, std::numeric_limits<qint64>::max(), &newest);
    QCOMPARE(got.size(), size_t(30));
    for (const Followed& f : got)
        QVERIFY(f.block > last);

    // The newest block goes (as a tool of the operator's might remove it):
    // the next one still gets a number never given before.
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "remover");
        db.setDatabaseName(s.file);
        QVERIFY(db.open());
        QVERIFY(QSqlQuery(db).exec(
            QStringLiteral("DELETE FROM telvaro_block WHERE id = %1").arg(newest)));
        db.close();
    }
    QSqlDatabase::removeDatabase("remover");
    archive.Store(reply(4), nullptr);
    qint64 after = -1;
    // Starts one before the removed number, so that a new block that took that number again would
    // be read here and fail the check. Starting from `newest` would pass it over unseen.
    got = follow(archive, newest - 1, std::numeric_limits<qint64>::max(), &after);
    QVERIFY(!got.empty());
    for (const Followed& f : got)
        QVERIFY2(f.block > newest, qPrintable(QString::number(f.block)));

    RecordArchive reopened(s);
    reopened.SetMaster(MasterA);
    reopened.Store(reply(5), nullptr);
    qint64 later = -1;
    // The archive opened anew has to go on from the numbers in the file. A count that began again
    // would put its blocks below `after`, and this read would come back empty.
    got = follow(reopened, after, std::numeric_limits<qint64>::max(), &later);
    QCOMPARE(got.size(), size_t(30));
    QVERIFY(later > after);
}

namespace
{

const QString Version1 = QStringLiteral(TELVARO_ARCHIVE_DATA "/archive-v1.sqlite");

// The records of an archive of version 1 as its own program read them: its
// rows with their texts, in the order of device time, sensor, MASTER's address
// and reading.
QStringList Version1Lines(const QString& file)
{
    // The statement joins each row to its MASTER and texts by their numbers, so it works on the
    // tables of version 1 alone. A failure comes back as a single line with the database's text,
    // which then shows up in the comparison that the caller makes.
    QStringList lines;
    {
        // Not read-only: the last connection to close takes its -wal and -shm
        // along, and the file is left as the operator has it.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "version1");
        db.setDatabaseName(file);
        if (!db.open())
            return {db.lastError().text()};
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral(
                "SELECT m.address, r.sensor, r.device_time, r.reading, l.value, l.unit, "
                "l.current, r.received FROM telvaro_record r JOIN telvaro_master m ON m.id = "
                "r.master JOIN telvaro_listing l ON l.id = r.listing ORDER BY r.device_time, "
                "r.sensor, m.address, r.reading")))
            return {q.lastError().text()};
        while (q.next())
            lines.append(Line(q.value(0).toString(), q.value(1).toInt(), q.value(2).toLongLong(),
                              q.value(3).toLongLong(), q.value(4).toString(), q.value(5).toString(),
                              q.value(6).toString(), q.value(7).toLongLong()));
        // The query is released before the close and the handle dies with the block, so that
        // nothing uses the connection when it is removed below.
        q = QSqlQuery();
        db.close();
    }
    QSqlDatabase::removeDatabase("version1");
    return lines;
}

QVariant Pragma(const QString& file, const QString& pragma)
{
    QVariant value;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "pragma");
        db.setDatabaseName(file);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(pragma) && q.next())
                value = q.value(0);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase("pragma");
    return value;
}

// Reads one sensor over all times and all MASTERs, in the text form of KeptOnce::Trend, so the two
// can be compared directly.
QStringList TrendLines(ArchiveRangeReader& reader, const ArchiveSettings& s, qint32 sensor)
{
    QStringList lines;
    reader.Read(s, QString(), sensor, 0, std::numeric_limits<qint64>::max(),
                [&](qint64 time, double value, const QString& unit) {
                    lines.append(QStringLiteral("%1 %2|%3").arg(time).arg(value).arg(unit));
                });
    return lines;
}

} // namespace

// Each record's value is read as the number it was listed with; an archive
// made before the listings kept their numbers (SQLite version 2, PostgreSQL
// without the column) reads the same numbers from the texts before its
// station opens it and from the column after.
void ArchiveTest::valuesAreNumbersInEveryVersion()
{
    FRESH(settings);
    // Covers a comma and a point in the text, a negative number, a number over a thousand, a
    // contact's 0 without unit, and an empty text that is no number. `numbers` below stands in the
    // same order.
    const std::vector<MeasuredRecord> records = {
        Rec(0, 5, 800, "25,125"), Rec(0, 6, 801, "-3.250"), Rec(1, 5, 802, "1234,500"),
        Rec(6, 5, 1, "0", "", ""), Rec(2, 5, 803, "", "", "8,03")};
    const std::vector<double> numbers = {25.125, -3.25, 1234.5, 0,
                                         std::numeric_limits<double>::quiet_NaN()};
    // "sensor number" of each record, sorted, as read both ways.
    auto read = [&](RecordArchive& archive) {
        QStringList lines;
        archive.Read({}, [&](const ArchivedRecord& r) {
            // The numbers are compared as text, because NaN is not equal to itself and a
            // comparison of doubles could not confirm it.
            lines.append(QStringLiteral("%1 %2").arg(r.sensor).arg(r.number));
        });
        lines.sort();
        return lines;
    };
    auto trends = [&] {
        QStringList lines;
        ArchiveRangeReader reader;
        for (const qint32 sensor : {0, 1, 2, 6})
            reader.Read(*settings, QString(), sensor, 0, std::numeric_limits<qint64>::max(),
                        [&](qint64, double value, const QString&) {
                            lines.append(QStringLiteral("%1 %2").arg(sensor).arg(value));
                        });
        // Sorted like the other list, since the trends are read sensor by sensor and the archive
        // by time.
        lines.sort();
        return lines;
    };
    QStringList expected;
    for (size_t i = 0; i < records.size(); ++i)
        expected.append(QStringLiteral("%1 %2").arg(records[i].sensor).arg(numbers[i]));
    expected.sort();
    {
        RecordArchive archive(*settings);
        archive.SetMaster(MasterA);
        archive.Store(records, nullptr);
        QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
        QCOMPARE(read(archive), expected);
    }
    QCOMPARE(trends(), expected);

    {
        QSqlDatabase db = QSqlDatabase::addDatabase(
            backend == u"sqlite" ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL"), "older");
        if (backend == u"sqlite")
            db.setDatabaseName(settings->file);
        else
            ConnectTo(db, *settings);
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        QSqlQuery q(db);
        // Without the column the listings have their texts alone, as before. On SQLite the version
        // has to be set back as well, or the archive would take the file for one that has the
        // column.
        QVERIFY2(q.exec(QStringLiteral("ALTER TABLE telvaro_listing DROP COLUMN number")),
                 qPrintable(q.lastError().text()));
        if (backend == u"sqlite")
            QVERIFY(q.exec(QStringLiteral("PRAGMA user_version=2")));
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase("older");
    // Must run before an archive opens the database, since opening it adds the column again. At
    // this point the numbers can come only from the texts.
    QCOMPARE(trends(), expected);
    {
        // Opening brings the column back and fills it from the texts, so the three reads, before
        // the change, after it and after the reopening, all give the same list.
        RecordArchive archive(*settings);
        QVERIFY2(archive.Open(), qPrintable(archive.Fault()));
        QCOMPARE(read(archive), expected);
    }
    if (backend == u"sqlite")
        QCOMPARE(Pragma(settings->file, QStringLiteral("PRAGMA user_version")).toInt(), 4);
    QCOMPARE(trends(), expected);
}

// The archive of version 1 in tests/archive/data (made by the program of
// version 1, see README.md there) becomes version 2 the first time it is
// opened, with every record as it was; the trends read it before and after
// alike; the next open converts nothing.
void ArchiveTest::convertsVersion1Archive()
{
    QTemporaryDir dir;
    ArchiveSettings s;
    s.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    QVERIFY(QFile::copy(Version1, s.file));
    QVERIFY(QFile::setPermissions(s.file, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QStringList rows = Version1Lines(s.file);
    // The file's program stores 213 records for its first MASTER: 180 from six replies, 2 after
    // the restart and 31 that look alike. The second MASTER has 160 and one record that comes with
    // each of its replies but is held once. Together that is 374.
    QCOMPARE(rows.size(), 374);
    QVERIFY(rows.join(u'\n').contains(QStringLiteral("ąęółśżźćń ĄĘÓŁŚŻŹĆŃ")));
    QCOMPARE(Pragma(s.file, QStringLiteral("PRAGMA user_version")).toInt(), 1);
    std::map<qint32, QStringList> trendsBefore;
    {
        ArchiveRangeReader reader;
        // Taken while the file is still of version 1. The reader does not convert it, which the
        // version checked before and the progress told by Open below bear out.
        for (const qint32 sensor : {0, 1, 13, 26, 254})
            trendsBefore[sensor] = TrendLines(reader, s, sensor);
    }
    QVERIFY(!trendsBefore[0].isEmpty());

    std::vector<std::pair<qint64, qint64>> progress;
    // A record of version 1 that comes again, and one beside it.
    MeasuredRecord again = At(0, 0, 400, 1);
    MeasuredRecord beside = again;
    beside.reading = 401;
    {
        RecordArchive archive(s);
        archive.SetConversionProgress(
            [&](qint64 done, qint64 total) { progress.emplace_back(done, total); });
        QVERIFY2(archive.Open(), qPrintable(archive.Fault()));
        QVERIFY(progress.size() >= 2);
        // The progress starts with 0 of the full number, before anything has moved, and ends with
        // all of it. Between the two it may stand still but not go back.
        QCOMPARE(progress.front(), std::make_pair(qint64(0), qint64(374)));
        QCOMPARE(progress.back(), std::make_pair(qint64(374), qint64(374)));
        for (size_t i = 1; i < progress.size(); ++i)
            QVERIFY(progress[i].first >= progress[i - 1].first);
        QCOMPARE(ReadLines(archive, {}), rows);
        QCOMPARE(archive.Count(), 374);

        archive.SetMaster(QStringLiteral("192.168.1.20:4001"));
        std::vector<char> isNew;
        archive.Store({again, beside}, &isNew);
        QCOMPARE(isNew, (std::vector<char>{0, 1}));
    }
    QCOMPARE(Pragma(s.file, QStringLiteral("PRAGMA user_version")).toInt(), 4);
    QCOMPARE(Pragma(s.file, QStringLiteral("PRAGMA application_id")).toLongLong(), 0x54764172);
    // The table of single rows has to be gone after the conversion, as the records are kept in
    // blocks from then on.
    QCOMPARE(Pragma(s.file, QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = "
                                           "'telvaro_record'"))
                 .toInt(),
             0);
    {
        ArchiveRangeReader reader;
        for (const auto& [sensor, lines] : trendsBefore) {
            QStringList after = TrendLines(reader, s, sensor);
            // Only sensor 0 has got a record since, the one called `beside`. Its scaled was copied
            // from reading 400 and is therefore 40, not 40.1. Taken out again, it must leave the
            // list as it was before the conversion.
            if (sensor == 0)
                QVERIFY(after.removeOne(QStringLiteral("%1 %2|%3")
                                            .arg(KeyOf(beside))
                                            .arg(beside.scaled)
                                            .arg(beside.unit)));
            QCOMPARE(after, lines);
        }
    }

    progress.clear();
    RecordArchive reopened(s);
    reopened.SetConversionProgress(
        [&](qint64 done, qint64 total) { progress.emplace_back(done, total); });
    QVERIFY2(reopened.Open(), qPrintable(reopened.Fault()));
    // No progress at all, not even a first call with 0, is how the test knows that the second
    // opening did not convert.
    QVERIFY(progress.empty());
    QCOMPARE(reopened.Count(), 375);
}

void ArchiveTest::failedConversionLeavesTheFile_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("why");
    QTest::newRow("disk full")
        << QStringLiteral("full")
        << QStringLiteral("plik przekroczyłby największy rozmiar, na jaki pozwala system");
    QTest::newRow("file only to be read")
        << QStringLiteral("read-only") << QStringLiteral("plik tylko do odczytu");
}

// A conversion that fails (the file may not grow, or may not be written at
// all) leaves the file of version 1 byte for byte as it was and refuses it
// with one sentence naming it; once mended, the next attempt converts it.
void ArchiveTest::failedConversionLeavesTheFile()
{
    QFETCH(QString, fault);
    QFETCH(QString, why);
    ModeBoundThread thread;
    if (fault == QStringLiteral("read-only") && !thread.Bound())
        QSKIP("this thread cannot give up root's access past the files' modes");
    QTemporaryDir dir;
    ArchiveSettings s;
    s.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    QVERIFY(QFile::copy(Version1, s.file));
    QVERIFY(QFile::setPermissions(s.file, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    {
        // More rows than a conversion can write within the limit below.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "grow");
        db.setDatabaseName(s.file);
        QVERIFY(db.open());
        QSqlQuery q(db);
        // Adds 20'000 rows that point to MASTER 1 and listing 1, which the file has. Their sensors
        // 100 to 107 occur nowhere else in it, so no key clashes, and with the 374 there before it
        // holds 20'374.
        QVERIFY(q.exec(QStringLiteral(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
            "INSERT INTO telvaro_record SELECT 1, 100 + i % 8, 7000000000 + i, i, 1, "
            "1750000000000 FROM n")));
        q = QSqlQuery();
        db.close();
    }
    QSqlDatabase::removeDatabase("grow");
    const QStringList rows = Version1Lines(s.file);
    QCOMPARE(rows.size(), 20374);
    const QByteArray before = ReadAll(s.file);
    // Without a -wal file, everything written stands in the main file, so the bytes taken above
    // are the whole archive.
    QVERIFY(!QFile::exists(s.file + QStringLiteral("-wal")));

    const auto readOnly = QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    std::optional<FileSizeLimit> full;
    if (fault == QStringLiteral("full"))
        full.emplace(64 * 1024); // the -shm fits, the blocks do not
    else
        QVERIFY(QFile::setPermissions(s.file, readOnly));
    std::unique_ptr<RecordArchive> archive;
    bool open = true;
    QString sentence;
    qint64 converted = 0;
    thread.Run([&] {
        archive = std::make_unique<RecordArchive>(s);
        // Keeps the last number told. The failed attempt may tell some too, but the successful one
        // overwrites it and ends at the full count.
        archive->SetConversionProgress([&](qint64 done, qint64) { converted = done; });
        archive->SetMaster(MasterA);
        open = archive->Open();
        sentence = archive->Fault();
        archive->Store({At(0, 0, 1, 1)}, nullptr);
    });
    full.reset();
    QVERIFY(!open);
    QCOMPARE(sentence, QStringLiteral("Nie można przekształcić archiwum %1 z wersji 1 do wersji 2 "
                                      "(%2); plik pozostał bez zmian")
                           .arg(QDir::toNativeSeparators(s.file), why));
    QCOMPARE(archive->Backlog(), size_t(1));
    // Compared with == inside QVERIFY, so that a difference is reported as such and not as a print
    // of the whole file.
    QVERIFY(ReadAll(s.file) == before);
    QCOMPARE(Version1Lines(s.file), rows);

    // Mended: the next attempt converts the file and writes what waited.
    for (const QString& path :
         {s.file, s.file + QStringLiteral("-wal"), s.file + QStringLiteral("-shm")})
        if (QFile::exists(path))
            QVERIFY(QFile::setPermissions(path, readOnly | QFileDevice::WriteOwner));
    bool caughtUp = false;
    qint64 count = 0;
    QStringList read;
    thread.Run([&] {
        // Runs inside the thread for its rights, with the same limit of three attempts as in the
        // read-only test. The count and the lines are read only after a success, since the archive
        // is reset before the thread's work ends.
        for (int attempt = 0; attempt < 3 && !caughtUp; ++attempt)
            caughtUp = archive->Retry();
        sentence = archive->Fault();
        if (caughtUp) {
            count = archive->Count();
            read = ReadLines(*archive, {});
        }
        archive.reset();
    });
    QVERIFY2(caughtUp, qPrintable(sentence));
    QCOMPARE(converted, 20374);
    // One more than was converted: the record stored while the archive was refused has waited and
    // was written after the conversion.
    QCOMPARE(count, 20375);
    const MeasuredRecord waited = At(0, 0, 1, 1);
    // Taking out the record that waited must leave exactly the rows of version 1 in their old
    // order, which shows that the conversion lost and changed nothing.
    QVERIFY(read.removeOne(
        Line(MasterA, 0, KeyOf(waited), 1, waited.value, waited.unit, waited.current, 1)));
    QCOMPARE(read, rows);
}

// The archive finds a record's texts by the strings' addresses when the
// same strings come again. Two decoders' strings for the same texts, the
// same addresses reused by nothing while the archive holds them, and more
// distinct strings than it keeps (so it starts its table again): every record
// is read back with its own texts.
void ArchiveTest::textsOfManyDecodersKeptApart()
{
    QTemporaryDir dir;
    ArchiveSettings s;
    s.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    RecordArchive archive(s);
    archive.SetMaster(MasterA);
    constexpr int Distinct = 150'000;
    // Each "decoder" makes its strings once and hands them to every record
    // with those texts, as the download's decoder does.
    auto decoder = [](int first) {
        std::vector<std::array<QString, 3>> texts;
        texts.reserve(Distinct);
        // The value counts up in thousandths without leading zeros, so 1005 gives 1,5. The part
        // after the comma stays under 1000, which keeps each number's text different from the
        // others.
        for (int i = 0; i < Distinct; ++i)
            texts.push_back(
                {QStringLiteral("%1,%2").arg((first + i) / 1000).arg((first + i) % 1000),
                 i % 2 ? QStringLiteral("°C") : QStringLiteral("m³/h"),
                 QStringLiteral("%1,00").arg(4 + i % 16)});
        return texts;
    };
    QStringList expected;
    qint64 second = 0;
    // The first two rounds make the same texts as separate strings, and the third makes 150'000
    // values that were not seen before. The strings of a round die at its end unless the archive
    // still shares them, so a later round may be given their addresses.
    for (const int first : {0, 0, Distinct}) {
        const auto texts = decoder(first);
        std::vector<MeasuredRecord> reply;
        for (int i = 0; i < Distinct; ++i) {
            // The second runs on through all three rounds, so the 450'000 records differ in time
            // and each has to be kept. The texts from At are replaced by those of the round, which
            // share their data with the decoder's strings.
            MeasuredRecord r = At(i % 7, second++, i, 1'750'000'000'000);
            r.value = texts[size_t(i)][0];
            r.unit = texts[size_t(i)][1];
            r.current = texts[size_t(i)][2];
            reply.push_back(r);
            expected.append(QStringLiteral("%1 %2 %3|%4|%5")
                                .arg(r.sensor)
                                .arg(KeyOf(r))
                                .arg(r.value, r.unit, r.current));
        }
        archive.Store(reply, nullptr);
        QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
    }
    QStringList read;
    archive.Read({}, [&](const ArchivedRecord& r) {
        read.append(QStringLiteral("%1 %2 %3|%4|%5")
                        .arg(r.sensor)
                        .arg(r.deviceTime)
                        .arg(r.value, r.unit, r.current));
    });
    // Sorting both sides makes the comparison independent of the order of reading. What counts is
    // that each sensor and time comes with its own three texts.
    expected.sort();
    read.sort();
    QCOMPARE(read.size(), expected.size());
    QCOMPARE(read, expected);
}

namespace
{

// The rows of a statement (or several, with no ';' in their texts) on the
// archive's server as a plant's tool sees them, each "cell|cell"; a failure
// as the one row "ERROR <text>".
QStringList Sql(const ArchiveSettings& s, const QString& sql)
{
    // A connection is opened and closed for each call, so it sees what others have committed and
    // picks up settings made for the database since the last call. Statements without rows give an
    // empty list, which callers take as success.
    QStringList rows;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), "plant");
        ConnectTo(db, s);
        if (!db.open()) {
            rows = {QStringLiteral("ERROR ") + db.lastError().text()};
        } else {
            // Qt's driver gives the rows of one statement: the rows are the
            // last one's.
            QSqlQuery q(db);
            bool done = true;
            for (const QString& statement : sql.split(u';', Qt::SkipEmptyParts)) {
                if (statement.trimmed().isEmpty())
                    continue;
                if (!q.exec(statement)) {
                    // The first failure ends the run, and its text replaces everything else. The
                    // later statements are not tried.
                    rows = {QStringLiteral("ERROR ") + q.lastError().text()};
                    done = false;
                    break;
                }
            }
            // After the loop the query stands at the result of the last statement that was run, so
            // an earlier SELECT in the same text goes unread.
            if (done) {
                while (q.next()) {
                    QStringList cells;
                    for (int i = 0; i < q.record().count(); ++i)
                        cells << q.value(i).toString();
                    rows << cells.join(u'|');
                }
            }
            q = QSqlQuery();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase("plant");
    return rows;
}

// What FollowedOnce and the tests need of a followed record. On PostgreSQL the record's block is
// its own seq.
struct Followed {
    qint64 seq;
    QString line;
    qint64 deviceTime;
};

// Follows from `after`, `rows` at a time, until nothing more comes (at most
// `calls` calls).
std::vector<Followed> FollowAll(RecordArchive& archive, qint64 after, qint64 rows,
                                int calls = 10000)
{
    std::vector<Followed> got;
    for (int call = 0; call < calls; ++call) {
        const size_t before = got.size();
        const qint64 last = archive.Follow(
            after,
            [&](const ArchivedRecord& r) {
                got.push_back({r.block, Line(r), r.deviceTime});
            },
            rows);
        // An empty call ends the loop, but it must also return the number it was given. If it
        // moved on, a marker line is added, which no expected list contains, so FollowedOnce
        // reports it.
        if (got.size() == before) {
            if (last != after)
                got.push_back({last, QStringLiteral("<an empty call moved on>"), 0});
            break;
        }
        // More rows than asked for, or a returned number that is not the last row's, also leaves a
        // marker line. The loop goes on from the returned number all the same, as a real follower
        // would.
        if (qint64(got.size() - before) > rows || last != got.back().seq)
            got.push_back({last, QStringLiteral("<more rows than asked, or another last>"), 0});
        after = last;
    }
    return got;
}

// Every line once, in the order of seq, seq only growing.
QString FollowedOnce(const std::vector<Followed>& got, QStringList expected)
{
    // Returns an empty text when all is well, and otherwise the reason for the test's message. The
    // numbers have to rise strictly, since one number stands for one row here. Both lists are
    // sorted, so a record that came twice shows as a line too many.
    QStringList lines;
    for (size_t i = 0; i < got.size(); ++i) {
        if (i > 0 && got[i].seq <= got[i - 1].seq)
            return QStringLiteral("seq %1 after %2").arg(got[i].seq).arg(got[i - 1].seq);
        lines << got[i].line;
    }
    lines.sort();
    expected.sort();
    return lines == expected ? QString()
                             : QStringLiteral("followed %1 lines, expected %2:\n%3")
                                   .arg(lines.size())
                                   .arg(expected.size())
                                   .arg(lines.join(u'\n'));
}

// A record of a month the device's clock cannot have (0 or 13).
MeasuredRecord OfMonth(qint32 sensor, qint32 month, qint64 reading)
{
    // The day and time stay those of At, 14th at 12:00, and only the month is replaced: month 0
    // gives yearMonth 400 and month 13 gives 413, on either side of the real months of 2025.
    MeasuredRecord r = At(sensor, 0, reading, 1'750'000'000'000);
    r.yearMonth = 25 * 16 + month;
    return r;
}

} // namespace

namespace
{

// A few records as the list showed them in the C locale, a unit padded by
// its module, a value in the exponent form, a contact channel, a value
// listed with a comma.
void StoreForCsv(RecordArchive& archive)
{
    archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
    // The texts go in with their blanks, their exponent and their mixed signs, since cleaning and
    // converting them is left to the export. Sensor 25 is module 3, channel 1 and sensor 29 is its
    // channel 5.
    archive.Store({Rec(0, 7, 1305, "56.560", "mA      ", "13.05"),
                   Rec(3 * 8 + 1, 8, 812, "-1.235E004", " kg/m3", "8.12"),
                   Rec(3 * 8 + 5, 9, 1, "0", QString(), QString()),
                   Rec(2, 10, 640, "1,5", "l/s", "6.40")},
                  nullptr);
}

} // namespace

void ArchiveTest::copyThatMeetsHeldKeysKeepsEachOnce_data()
{
    QTest::addColumn<int>("heldFrom"); // the second's first record already held
    QTest::addColumn<int>("heldTo");   // and its last + 1
    QTest::addColumn<bool>("twice");   // a record twice in the second store
    QTest::addColumn<bool>("atOnce");  // the two stores by two archives at once
    // Equal limits make a first store of two batches with no records at all. The second store then
    // meets no held key and can go through in one pass.
    QTest::newRow("all new") << 0 << 0 << false << false;
    QTest::newRow("all held") << 0 << 300 << false << false;
    QTest::newRow("partly held") << 250 << 300 << false << false;
    QTest::newRow("one held at the end") << 299 << 300 << false << false;
    QTest::newRow("twice in one store, none held") << 0 << 0 << true << false;
    QTest::newRow("twice in one store, partly held") << 100 << 200 << true << false;
    QTest::newRow("two archives at once, partly held") << 150 << 300 << false << true;
    QTest::newRow("two archives at once, all held") << 0 << 300 << true << true;
}

// PostgreSQL's rows go by a COPY straight into the partitions and, when that
// meets a key held before, again through the insert that passes over it:
// either way each record is kept once, told new only where it was, the
// partitions' rows stay those of the first store, and a follower reads each
// once in the order of seq.
void ArchiveTest::copyThatMeetsHeldKeysKeepsEachOnce()
{
    QFETCH(int, heldFrom);
    QFETCH(int, heldTo);
    QFETCH(bool, twice);
    QFETCH(bool, atOnce);
    QString skip;
    const std::optional<ArchiveSettings> s = fresh(QStringLiteral("postgresql"), &skip);
    if (!s)
        QSKIP(qPrintable(skip));
    using Batches = std::vector<RecordArchive::MasterBatch>;
    // Two MASTERs, 300 records each, the second store's records of
    // heldFrom..heldTo the first one's (taken apart at a time of their own,
    // so that a record stored again would show).
    constexpr qint64 FirstReceived = 1'750'000'000'000, SecondReceived = 1'760'000'000'000;
    // Spreads the records over 8 channels and one second for each 8 of them, from 13:00 on, so
    // record 17 is channel 1 at second 2 with reading 117. The index alone decides the key, so two
    // lists built from the same index meet in it.
    auto records = [](int from, int to, qint64 received) {
        std::vector<MeasuredRecord> r;
        for (int t = from; t < to; ++t)
            r.push_back(At(t % 8, 3600 + t / 8, 100 + t, received + t));
        return r;
    };
    const Batches first = {{MasterA, records(heldFrom, heldTo, FirstReceived)},
                           {MasterB, records(heldFrom, heldTo, FirstReceived)}};
    Batches second = {{MasterA, records(0, 300, SecondReceived)},
                      {MasterB, records(0, 300, SecondReceived)}};
    // The copy goes to the very end of MASTER B's batch, as record 300, far from its original at
    // position 7. It must count as held although neither was there before this store.
    if (twice)
        second[1].records.push_back(second[1].records[7]);
    std::vector<char> expected;
    for (const auto& b : second)
        for (size_t i = 0; i < b.records.size(); ++i) {
            // The modulo keeps the added copy from reaching past 299, and the test for i under 300
            // makes it expect 0. With 100 to 200 held, MASTER A gives 200 ones, and B gives 200
            // ones and a 0 for the copy.
            const int t = int(i % 300);
            expected.push_back(i < 300 && !(t >= heldFrom && t < heldTo) ? 1 : 0);
        }

    std::vector<char> firstNew, secondNew;
    if (atOnce) {
        // The first store's archive holds the writers' lock, the second waits
        // for it: its COPY then meets the first one's keys.
        RecordArchive a(*s), b(*s);
        // Both archives are open before the race starts, so making the schema plays no part in it.
        QVERIFY2(a.Open() && b.Open(), qPrintable(a.Fault() + b.Fault()));
        std::latch go(2);
        std::thread other([&] {
            go.arrive_and_wait();
            b.Store(second, &secondNew);
        });
        go.arrive_and_wait();
        a.Store(first, &firstNew);
        other.join();
        QVERIFY2(a.Fault().isEmpty() && b.Fault().isEmpty(), qPrintable(a.Fault() + b.Fault()));
        // Which came first is the lock's: each record once, new for one of them.
        const qint64 total = 600;
        // The first store's keys all occur in the second, so 600 records remain whichever came
        // first, and the news of both stores must add up to the same number.
        QCOMPARE(a.Count(), total);
        const auto news = [](const std::vector<char>& v) {
            return std::count(v.begin(), v.end(), 1);
        };
        QCOMPARE(qint64(news(firstNew) + news(secondNew)), total);
        // If the second store came later, its news are as many as expected for held keys. If it
        // came first, it took them all and the first store was told nothing new. Other splits
        // would mean that the two were mixed.
        QVERIFY(news(secondNew) == std::count(expected.begin(), expected.end(), 1) ||
                news(firstNew) == 0);
    } else {
        RecordArchive archive(*s);
        QVERIFY2(archive.Open(), qPrintable(archive.Fault()));
        archive.Store(first, &firstNew);
        QCOMPARE(std::count(firstNew.begin(), firstNew.end(), 1), qint64(firstNew.size()));
        archive.Store(second, &secondNew);
        QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
        QCOMPARE(secondNew, expected);
        QCOMPARE(archive.Count(), 600);
        // What was held stays as its first store kept it.
        qint64 fromFirst = 0;
        archive.Read({}, [&](const ArchivedRecord& r) {
            fromFirst += r.receivedMs < SecondReceived ? 1 : 0;
        });
        // The held records of both MASTERs must still have the received time of the first store.
        // For 250 to 300 that is 100 records. If the second pass overwrote them, the number would
        // fall to 0.
        QCOMPARE(fromFirst, qint64(2 * (heldTo - heldFrom)));
    }
    RecordArchive follower(*s);
    qint64 last = 0, rows = 0;
    std::set<QString> seen;
    follower.Follow(0, [&](const ArchivedRecord& r) {
        // A failed check in here leaves only the lambda, and the reading goes on, but the test is
        // still marked as failed. Strictly rising numbers rule out a row given twice with one seq,
        // and the set below finds a record stored twice under two.
        QVERIFY(r.block > last);
        last = r.block;
        ++rows;
        seen.insert(r.master + QString::number(r.sensor) + u' ' + QString::number(r.deviceTime));
    });
    QCOMPARE(rows, 600);
    QCOMPARE(seen.size(), size_t(600));
}

// On PostgreSQL each record is its own block, numbered by seq: a follower gets
// every record once whatever it asks at a time, seq as Read tells it, and
// after a later reply only that reply's records.
void ArchiveTest::followsRowsBySeq()
{
    QString skip;
    const std::optional<ArchiveSettings> s = fresh(QStringLiteral("postgresql"), &skip);
    if (!s)
        QSKIP(qPrintable(skip));
    const Replies replies = ScenarioReplies(QStringLiteral("two MASTERs with the same records"));
    const KeptOnce kept(replies);
    RecordArchive archive(*s);
    for (const Reply& reply : replies) {
        archive.SetMaster(reply.master);
        archive.Store(reply.records, nullptr);
    }
    QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
    const QStringList all = kept.Read({});
    std::map<QString, qint64> seqOf;
    archive.Read({}, [&](const ArchivedRecord& r) { seqOf[Line(r)] = r.block; });
    // With one row a call the 140 records need 141 calls, the last one empty. With 7 the last full
    // call ends exactly at the final record, and with the largest number one call gives them all.
    for (const qint64 rows : {qint64(1), qint64(7), std::numeric_limits<qint64>::max()}) {
        const std::vector<Followed> got = FollowAll(archive, 0, rows);
        const QString wrong = FollowedOnce(got, all);
        QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("%1 a call: %2").arg(rows).arg(wrong)));
        for (const Followed& f : got)
            QCOMPARE(f.seq, seqOf[f.line]);
    }
    qint64 last = 0;
    archive.Follow(0, [&](const ArchivedRecord& r) { last = r.block; });
    // The callback fails the test if it is reached at all, and the returned number must be the one
    // passed in.
    QCOMPARE(archive.Follow(last, [](const ArchivedRecord&) { QFAIL("a record past the last"); }),
             last);

    Replies later(1, {MasterA, {}});
    for (int t = 100; t < 110; ++t)
        later.front().records.push_back(At(5, t, 700 + t, 1'750'000'000'000));
    // This record was taken from MASTER B's first reply but is stored for A. A's own first reply
    // had the same one with the same received time, so it is held there too and must not come to
    // the follower again.
    later.front().records.push_back(replies.front().records.front()); // held already
    archive.SetMaster(MasterA);
    archive.Store(later.front().records, nullptr);
    const MeasuredRecord& held = later.front().records.back();
    QStringList added = KeptOnce(later).Read({});
    // KeptOnce knows just the later reply and would expect 11 records. The one that was held is
    // taken out, which leaves the 10 that a follower may see after `last`.
    QVERIFY(added.removeOne(Line(MasterA, held.sensor, KeyOf(held), held.reading, held.value,
                                 held.unit, held.current, held.receivedMs)));
    const std::vector<Followed> got = FollowAll(archive, last, 3);
    const QString wrong = FollowedOnce(got, added);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    for (const Followed& f : got)
        QVERIFY(f.seq > last);
    QCOMPARE(archive.Count(), kept.Count() + 10);
}

// Two stations write overlapping replies to one server at once while a third
// follows: whatever the follower read while they wrote, it never missed a
// record (a record committed after those it read has a larger seq), and from
// 0 it gets each record once.
void ArchiveTest::followerOfTwoStationsMissesNothing()
{
    QString skip;
    const std::optional<ArchiveSettings> s = fresh(QStringLiteral("postgresql"), &skip);
    if (!s)
        QSKIP(qPrintable(skip));
    Replies replies;
    // Sixty replies of 12 seconds, each 5 seconds after the one before, cover the seconds 0 to
    // 306. With six channels, 1842 records are to be kept.
    for (int k = 0; k < 60; ++k) {
        replies.push_back({MasterA, {}});
        for (int t = 5 * k; t < 5 * k + 12; ++t)
            for (int c = 0; c < 6; ++c)
                replies.back().records.push_back(At(c, t, 300 + t, 1'750'000'000'000));
    }
    const KeptOnce kept(replies);
    {
        // Makes the schema before the threads start, so that neither the stations nor the follower
        // have to.
        RecordArchive first(*s);
        QVERIFY2(first.Open(), qPrintable(first.Fault()));
    }
    // Atomic because both stations count it down and the follower reads it while they run. Each
    // has its own list of faults, so those need no lock and are read after the join.
    std::atomic<int> writing{2};
    QStringList faults[2];
    std::latch start(3);
    auto station = [&](int n) {
        RecordArchive archive(*s);
        archive.SetMaster(MasterA);
        QVERIFY(archive.Open());
        start.arrive_and_wait();
        for (size_t i = 0; i < replies.size(); ++i) {
            // One from the first reply on, the other from the last back.
            archive.Store(replies[n == 0 ? i : replies.size() - 1 - i].records, nullptr);
            if (!archive.Fault().isEmpty())
                faults[n].append(archive.Fault());
        }
        --writing;
    };
    std::vector<Followed> followed;
    QString followFault;
    std::thread one(station, 0), other(station, 1);
    {
        RecordArchive follower(*s);
        qint64 last = 0;
        start.arrive_and_wait();
        QElapsedTimer clock;
        clock.start();
        bool done = false;
        for (int call = 0; call < 200000 && !done && clock.elapsed() < 120000; ++call) {
            // The count is read before the call and not after it, so the call that follows begins
            // when both stations have stored their last reply.
            done = writing == 0; // one more call after both have ended
            try {
                // `last` is assigned only when the call returns, and passed in again at the next
                // one. An error ends the loop and is checked after the join, because leaving the
                // test while the threads run would destroy them unjoined.
                last = follower.Follow(
                    last,
                    [&](const ArchivedRecord& r) {
                        followed.push_back({r.block, Line(r), r.deviceTime});
                    },
                    40);
            } catch (const Error& e) {
                followFault = e.message();
                break;
            }
        }
    }
    one.join();
    other.join();
    QCOMPARE(faults[0], QStringList());
    QCOMPARE(faults[1], QStringList());
    QCOMPARE(followFault, QString());
    const QString wrong = FollowedOnce(followed, kept.Read({}));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    RecordArchive archive(*s);
    QCOMPARE(archive.Count(), kept.Count());
    // A second reading from the start, with nobody writing, shows whether a difference lies in the
    // stored rows or in following them during the race.
    const QString fromZero = FollowedOnce(FollowAll(archive, 0, 1000), kept.Read({}));
    QVERIFY2(fromZero.isEmpty(), qPrintable(fromZero));
}

// Records of two months land in those months' partitions and those of no
// month in the default one; each row carries its number for a plant's SQL,
// whose queries (README.md) read what the archive holds; a month dropped as
// the README says is gone, and made again when its records come again.
void ArchiveTest::monthsGoToTheirPartitions()
{
    QString skip;
    const std::optional<ArchiveSettings> s = fresh(QStringLiteral("postgresql"), &skip);
    if (!s)
        QSKIP(qPrintable(skip));
    const qint64 july = 20 * 86'400; // 2025-07-04 12:00
    // Three records of June, two of 4 July, the second a minute after the first, and two whose
    // month is 0 or 13, which no month's partition can take.
    const std::vector<MeasuredRecord> records = {
        At(0, 0, 250, 1),         At(0, 1, 251, 1),   At(1, 0, 120, 1),   At(0, july, 260, 2),
        At(0, july + 60, 262, 2), OfMonth(2, 0, 100), OfMonth(2, 13, 101)};
    RecordArchive archive(*s);
    archive.SetMaster(MasterA);
    archive.Store(records, nullptr);
    QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
    QCOMPARE(Sql(*s, QStringLiteral("SELECT tableoid::regclass::text, count(*) FROM "
                                    "telvaro_record GROUP BY 1 ORDER BY 1")),
             (QStringList{QStringLiteral("telvaro_record_2025_06|3"),
                          QStringLiteral("telvaro_record_2025_07|2"),
                          QStringLiteral("telvaro_record_default|2")}));
    // A month's keys begin at its yearMonth shifted left by 24 bits: June 2025 is 406 and gives
    // 6811549696, July is 407 and gives 6828326912. The upper end does not belong to the
    // partition, so the two ranges meet without sharing a key.
    QCOMPARE(Sql(*s, QStringLiteral("SELECT pg_get_expr(relpartbound, oid) FROM pg_class WHERE "
                                    "relname = 'telvaro_record_2025_06'")),
             QStringList{QStringLiteral("FOR VALUES FROM ('%1') TO ('%2')")
                             .arg(qint64(25 * 16 + 6) << 24)
                             .arg(qint64(25 * 16 + 7) << 24)});
    // The plant's queries of README.md.
    QCOMPARE(Sql(*s, QStringLiteral(
                         "SELECT telvaro_device_time(r.device_time), r.value FROM telvaro_record r "
                         "JOIN telvaro_master m ON m.id = r.master WHERE m.address = "
                         "'127.0.0.1:4001' AND r.sensor = 0 AND r.device_time BETWEEN "
                         "telvaro_device_key('2025-06-14 00:00') AND telvaro_device_key("
                         "'2025-06-14 23:59:59') ORDER BY r.device_time")),
             (QStringList{QStringLiteral("2025-06-14T12:00:00.000|25"),
                          QStringLiteral("2025-06-14T12:00:01.000|25.1")}));
    // DISTINCT ON keeps the first row of each group, which the falling order of time makes the
    // newest. The range over 2025 leaves out the months 0 and 13, whose keys lie below January's
    // and above December's, so sensor 2 does not appear.
    QCOMPARE(Sql(*s, QStringLiteral("SELECT DISTINCT ON (r.master, r.sensor) r.sensor, "
                                    "telvaro_device_time(r.device_time), r.value FROM "
                                    "telvaro_record r WHERE r.device_time BETWEEN "
                                    "telvaro_device_key('2025-01-01') AND telvaro_device_key("
                                    "'2025-12-31 23:59:59') ORDER BY r.master, r.sensor, "
                                    "r.device_time DESC")),
             (QStringList{QStringLiteral("0|2025-07-04T12:01:00.000|26.2"),
                          QStringLiteral("1|2025-06-14T12:00:00.000|12")}));
    // Readings 250 and 251 stand for 25 and 25.1, which gives the mean 25.05. It works on the
    // rows' own numbers, without reading a text.
    QCOMPARE(
        Sql(*s, QStringLiteral("SELECT r.sensor, date(telvaro_device_time(r.device_time)), "
                               "avg(r.value), count(*) FROM telvaro_record r WHERE "
                               "r.device_time BETWEEN telvaro_device_key('2025-06-14') AND "
                               "telvaro_device_key('2025-06-14 23:59:59') GROUP BY 1, 2 "
                               "ORDER BY 1")),
        (QStringList{QStringLiteral("0|2025-06-14|25.05|2"), QStringLiteral("1|2025-06-14|12|1")}));
    // The two records with impossible months have no time that the database could give, so the
    // function answers NULL for them.
    QCOMPARE(Sql(*s, QStringLiteral("SELECT count(*) FROM telvaro_record WHERE "
                                    "telvaro_device_time(device_time) IS NULL")),
             QStringList{QStringLiteral("2")});
    QCOMPARE(ReadLines(archive, {}).size(), 7);

    // Three statements in one call, and the rows are those of the last. Without June's 3 records,
    // 4 of the 7 are left.
    QCOMPARE(Sql(*s, QStringLiteral("ALTER TABLE telvaro_record DETACH PARTITION "
                                    "telvaro_record_2025_06; DROP TABLE telvaro_record_2025_06; "
                                    "SELECT count(*) FROM telvaro_record")),
             QStringList{QStringLiteral("4")});
    std::vector<char> isNew;
    // June's record is new again, since the one held before went with its partition, and storing
    // it makes that partition anew. July's was not touched and stays held. The count goes from 4
    // to 5.
    archive.Store({At(0, 0, 250, 3), At(0, july, 260, 3)}, &isNew);
    QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
    QCOMPARE(isNew, (std::vector<char>{1, 0}));
    QCOMPARE(Sql(*s, QStringLiteral("SELECT count(*) FROM telvaro_record_2025_06")),
             QStringList{QStringLiteral("1")});
    QCOMPARE(archive.Count(), 5);
}

void ArchiveTest::convertsPostgresVersion1_data()
{
    QTest::addColumn<int>("stations");
    QTest::newRow("one station") << 1;
    QTest::newRow("two stations opening it at once") << 2;
}

namespace
{

// A database as the program of version 1 made it: the statements of version
// 1, before the listings had their numbers.
const char* const PostgresVersion1 =
    "CREATE TABLE IF NOT EXISTS telvaro_master (id INTEGER GENERATED BY DEFAULT AS IDENTITY "
    "PRIMARY KEY, address TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS telvaro_listing (id INTEGER GENERATED BY DEFAULT AS IDENTITY "
    "PRIMARY KEY, value TEXT NOT NULL, unit TEXT NOT NULL, current TEXT NOT NULL, "
    "UNIQUE (value, unit, current));"
    "CREATE TABLE IF NOT EXISTS telvaro_record (master INTEGER NOT NULL, sensor INTEGER NOT NULL, "
    "device_time BIGINT NOT NULL, reading BIGINT NOT NULL, listing INTEGER NOT NULL, "
    "received BIGINT NOT NULL, PRIMARY KEY (master, sensor, device_time, reading));"
    "CREATE TABLE IF NOT EXISTS telvaro_archive (version INTEGER NOT NULL);"
    "INSERT INTO telvaro_archive (version) VALUES (1);";

// The replies whose records a database of version 1 holds: two MASTERs, two
// months, a record of no month, Polish texts.
Replies Version1Replies()
{
    // The 140 records of the scenario, 5 of 14 July and one of month 0 make 146. The tests below
    // take 6 off the total to get the number for June.
    Replies replies = ScenarioReplies(QStringLiteral("two MASTERs with the same records"));
    replies.push_back({MasterA, {}});
    for (int t = 0; t < 5; ++t)
        replies.back().records.push_back(At(3, 30 * 86'400 + t, 500 + t, 7));
    replies.back().records.push_back(OfMonth(4, 0, 9));
    replies.back().records.back().unit = QStringLiteral("ąęółśżźćń");
    return replies;
}

// Fills a database with `replies` as version 1 kept them.
QString MakeVersion1(const ArchiveSettings& s, const Replies& replies)
{
    QString sql = QString::fromLatin1(PostgresVersion1);
    // Doubles the quotes inside a text, as SQL wants them in a literal. The texts must have no
    // semicolon either, because Sql splits at it.
    auto quoted = [](QString t) { return u'\'' + t.replace(u'\'', QStringLiteral("''")) + u'\''; };
    std::map<QString, int> masters;
    std::map<std::tuple<QString, QString, QString>, int> listings;
    for (const Reply& reply : replies) {
        // The number is worked out before the entry goes in, so the first MASTER gets 1. An INSERT
        // is written only where the entry was new, and the numbers follow the order of arrival, as
        // in KeptOnce.
        if (masters.try_emplace(reply.master, int(masters.size()) + 1).second)
            sql += QStringLiteral("INSERT INTO telvaro_master VALUES (%1, %2);")
                       .arg(masters[reply.master])
                       .arg(quoted(reply.master));
        for (const MeasuredRecord& r : reply.records) {
            const auto key = std::make_tuple(r.value, r.unit, r.current);
            if (listings.try_emplace(key, int(listings.size()) + 1).second)
                sql += QStringLiteral("INSERT INTO telvaro_listing VALUES (%1, %2, %3, %4);")
                           .arg(listings[key])
                           .arg(quoted(r.value), quoted(r.unit), quoted(r.current));
            // A record that comes again is passed over, so the first one stays, the same rule as
            // in KeptOnce. Without it the replies that overlap would fail on the primary key.
            sql += QStringLiteral("INSERT INTO telvaro_record VALUES (%1, %2, %3, %4, %5, %6) ON "
                                  "CONFLICT DO NOTHING;")
                       .arg(masters[reply.master])
                       .arg(r.sensor)
                       .arg(KeyOf(r))
                       .arg(r.reading)
                       .arg(listings[key])
                       .arg(r.receivedMs);
        }
    }
    // The rows were given their numbers by hand, which does not move the sequence behind the
    // column. Without this step the next listing the archive adds would get number 1 again and
    // fail. The last SELECT gives the one row that callers check for.
    sql += QStringLiteral("SELECT setval(pg_get_serial_sequence('telvaro_listing', 'id'), "
                          "(SELECT max(id) FROM telvaro_listing)); SELECT 'made'");
    return Sql(s, sql).join(u'\n');
}

} // namespace

// A database of version 1 becomes version 2 when a station opens it, in one
// transaction, every record as it was with its listing's number, its progress
// told; of two stations that open it at once one converts it and the other
// waits and converts nothing. A record of version 1 that comes again is not
// new; the next open converts nothing.
void ArchiveTest::convertsPostgresVersion1()
{
    QFETCH(int, stations);
    QString skip;
    const std::optional<ArchiveSettings> s = fresh(QStringLiteral("postgresql"), &skip);
    if (!s)
        QSKIP(qPrintable(skip));
    const Replies replies = Version1Replies();
    const KeptOnce kept(replies);
    QCOMPARE(MakeVersion1(*s, replies), QStringLiteral("made"));
    QCOMPARE(Sql(*s, QStringLiteral("SELECT count(*) FROM telvaro_record")),
             QStringList{QString::number(kept.Count())});
    ArchiveRangeReader trends;
    QStringList trendsBefore = TrendLines(trends, *s, 0);
    // The trends' reader works on the database while it is still of version 1, and must not need
    // the conversion to do so.
    QCOMPARE(trendsBefore, kept.Trend(QString(), 0, 0, std::numeric_limits<qint64>::max()));

    std::vector<std::pair<qint64, qint64>> progress[2];
    bool opened[2] = {false, false};
    QString faults[2];
    // One station has nobody to wait for and goes straight on. With two, both are built and then
    // open at once.
    std::latch start(stations);
    auto open = [&](int n) {
        RecordArchive archive(*s);
        archive.SetConversionProgress(
            [&progress, n](qint64 done, qint64 total) { progress[n].emplace_back(done, total); });
        start.arrive_and_wait();
        opened[n] = archive.Open();
        faults[n] = archive.Fault();
    };
    std::vector<std::thread> threads;
    for (int n = 0; n < stations; ++n)
        threads.emplace_back(open, n);
    for (std::thread& t : threads)
        t.join();
    for (int n = 0; n < stations; ++n)
        QVERIFY2(opened[n], qPrintable(faults[n]));
    // Takes the station that was told something, and the check after it makes sure that with two
    // stations it was exactly one. The other must find the work done and report no progress.
    const auto& told = progress[0].empty() ? progress[1] : progress[0];
    if (stations == 2)
        QVERIFY(progress[0].empty() != progress[1].empty());
    QVERIFY(told.size() >= 2);
    QCOMPARE(told.front(), std::make_pair(qint64(0), kept.Count()));
    QCOMPARE(told.back(), std::make_pair(kept.Count(), kept.Count()));
    for (size_t i = 1; i < told.size(); ++i)
        QVERIFY(told[i].first >= told[i - 1].first);

    RecordArchive archive(*s);
    QCOMPARE(ReadLines(archive, {}), kept.Read({}));
    QCOMPARE(Sql(*s, QStringLiteral("SELECT version FROM telvaro_archive")),
             QStringList{QStringLiteral("2")});
    // Of the 146 records, 140 are of June, 5 of July, and the one with month 0 goes to the default
    // partition.
    QCOMPARE(Sql(*s, QStringLiteral("SELECT tableoid::regclass::text, count(*) FROM "
                                    "telvaro_record GROUP BY 1 ORDER BY 1")),
             (QStringList{QStringLiteral("telvaro_record_2025_06|%1").arg(kept.Count() - 6),
                          QStringLiteral("telvaro_record_2025_07|5"),
                          QStringLiteral("telvaro_record_default|1")}));
    // Every row's number is its listing's, made from the texts.
    QCOMPARE(Sql(*s, QStringLiteral("SELECT count(*) FROM telvaro_record r JOIN telvaro_listing "
                                    "l ON l.id = r.listing WHERE r.value IS DISTINCT FROM "
                                    "l.number OR r.value IS NULL")),
             QStringList{QStringLiteral("0")});
    QCOMPARE(TrendLines(trends, *s, 0), trendsBefore);
    // The rows moved in the order of device time.
    const std::vector<Followed> got = FollowAll(archive, 0, 100);
    const QString wrong = FollowedOnce(got, kept.Read({}));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    // Followed in the order of seq, the device times must not fall. Records of one time may follow
    // each other in either order.
    for (size_t i = 1; i < got.size(); ++i)
        QVERIFY(got[i].deviceTime >= got[i - 1].deviceTime);

    archive.SetMaster(MasterA);
    std::vector<char> isNew;
    // A record of 14 July, copied with a reading higher by 1000. The original is known from
    // version 1 and the copy is new, which also shows that the numbers for new rows go on properly
    // after the conversion.
    MeasuredRecord beside = replies.back().records.front();
    beside.reading += 1000;
    archive.Store({replies.back().records.front(), beside}, &isNew);
    QCOMPARE(isNew, (std::vector<char>{0, 1}));

    progress[0].clear();
    RecordArchive reopened(*s);
    reopened.SetConversionProgress(
        [&](qint64 done, qint64 total) { progress[0].emplace_back(done, total); });
    QVERIFY2(reopened.Open(), qPrintable(reopened.Fault()));
    QVERIFY(progress[0].empty());
    QCOMPARE(reopened.Count(), kept.Count() + 1);
}

void ArchiveTest::failedPostgresConversionLeavesTheDatabase_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("mend");
    QTest::addColumn<QString>("why");
    // The setting belongs to the database and holds for connections made after it. The one that
    // mends it starts read-only itself, so it has to lift that for its own session before it may
    // change the database.
    QTest::newRow("database only to be read")
        << QStringLiteral("ALTER DATABASE %1 SET default_transaction_read_only = on")
        << QStringLiteral("SET default_transaction_read_only = off; ALTER DATABASE %1 RESET "
                          "default_transaction_read_only")
        << QStringLiteral("serwer pozwala tylko na odczyt");
    // Found only once every row has moved.
    QTest::newRow("a plant's view of the old table")
        << QStringLiteral("CREATE VIEW plant_records AS SELECT * FROM telvaro_record")
        << QStringLiteral("DROP VIEW plant_records")
        << QStringLiteral("od tabeli telvaro_record zależą inne obiekty bazy danych");
}

// A conversion that fails leaves the database of version 1 as it was and
// refuses it with one sentence naming the server; the records wait, and once
// mended the next attempt converts it and writes them.
void ArchiveTest::failedPostgresConversionLeavesTheDatabase()
{
    QFETCH(QString, fault);
    QFETCH(QString, mend);
    QFETCH(QString, why);
    QString skip;
    const std::optional<ArchiveSettings> s = fresh(QStringLiteral("postgresql"), &skip);
    if (!s)
        QSKIP(qPrintable(skip));
    const Replies replies = Version1Replies();
    const KeptOnce kept(replies);
    QCOMPARE(MakeVersion1(*s, replies), QStringLiteral("made"));
    QCOMPARE(Sql(*s, fault.arg(s->database)), QStringList());
    // One row that would show a half-done conversion: the version, whether the table is still an
    // ordinary one, whether the tables or sequences of the conversion are there, the number of
    // records, and whether the listings have their new column.
    const QString state = QStringLiteral(
        "SELECT (SELECT string_agg(version::text, ',') FROM telvaro_archive), (SELECT relkind "
        "FROM pg_class WHERE relname = 'telvaro_record'), to_regclass('telvaro_record_v1') IS "
        "NULL, to_regclass('telvaro_record_seq') IS NULL, (SELECT count(*) FROM telvaro_record), "
        "(SELECT count(*) FROM pg_attribute WHERE attrelid = 'telvaro_listing'::regclass AND "
        "attname = 'number')");
    const QStringList before = Sql(*s, state);
    // The letter r is PostgreSQL's mark for an ordinary table, where a partitioned one has p. The
    // 0 at the end says that the column for the numbers is not there yet.
    QCOMPARE(before, QStringList{QStringLiteral("1|r|true|true|%1|0").arg(kept.Count())});

    RecordArchive archive(*s);
    archive.SetMaster(MasterA);
    QVERIFY(!archive.Open());
    QCOMPARE(archive.Fault(),
             QStringLiteral("Nie można przekształcić archiwum %1 z wersji 1 do wersji 2 (%2); "
                            "baza danych pozostała bez zmian")
                 .arg(ArchiveDescription(*s), why));
    QVERIFY(!archive.FaultDetails().isEmpty());
    const MeasuredRecord waited = At(6, 0, 1, 1);
    archive.Store({waited}, nullptr);
    QCOMPARE(archive.Backlog(), size_t(1));
    // Checked after the Store as well, since that tries to open the archive once more and fails in
    // the same way.
    QCOMPARE(Sql(*s, state), before);

    QCOMPARE(Sql(*s, mend.arg(s->database)), QStringList());
    QVERIFY2(archive.Retry(), qPrintable(archive.Fault()));
    QCOMPARE(archive.Count(), kept.Count() + 1);
    QStringList read = ReadLines(archive, {});
    QVERIFY(read.removeOne(
        Line(MasterA, 6, KeyOf(waited), 1, waited.value, waited.unit, waited.current, 1)));
    // Apart from the record that waited, the converted database holds what version 1 did, in the
    // same order.
    QCOMPARE(read, kept.Read({}));
}

void ArchiveTest::exportCsvInTheSpreadsheetsForm_data()
{
    QTest::addColumn<int>("numbers");
    QTest::addColumn<QByteArray>("expected");
    // Writes a received time in local time, as the export does, with the format of the row, so the
    // expected bytes fit the time zone of the machine.
    const auto received = [](qint64 second, const char* format) {
        return QDateTime::fromMSecsSinceEpoch(1'750'000'000'000 + second)
            .toString(QString::fromLatin1(format))
            .toUtf8();
    };
    const char* comma = "yyyy-MM-dd HH:mm:ss,zzz";
    // The points of the stored texts become commas, also in the exponent form, whose digits stay
    // as they were. The thousandths of the received time get a comma too, and the blanks around mA
    // and kg/m3 are gone.
    QTest::newRow("decimal comma, semicolons")
        << int(CsvNumbers::DecimalComma)
        << QStringLiteral("Lp.;MASTER;Moduł;Kanał;Data;Godzina;Odczyt;Pomiar;Jednostka;Prąd pętli "
                          "[mA];Odebrano\r\n")
                   .toUtf8() +
               "1;127.0.0.1:1001;0;A1;2025-06-14;12:30:07;1305;56,560;mA;13,05;" +
               received(7, comma) +
               "\r\n"
               "2;127.0.0.1:1001;3;A2;2025-06-14;12:30:08;812;-1,235E004;kg/m3;8,12;" +
               received(8, comma) +
               "\r\n"
               "3;127.0.0.1:1001;3;B2;2025-06-14;12:30:09;1;0;;;" +
               received(9, comma) +
               "\r\n"
               "4;127.0.0.1:1001;0;A3;2025-06-14;12:30:10;640;1,5;l/s;6,40;" +
               received(10, comma) + "\r\n";
    const char* point = "yyyy-MM-dd HH:mm:ss.zzz";
    // The other direction: the value stored as 1,5 comes out as 1.5. A comma left in it would
    // split the field in two, as the comma parts the fields here.
    QTest::newRow("decimal point, commas")
        << int(CsvNumbers::DecimalPoint)
        << QStringLiteral("Lp.,MASTER,Moduł,Kanał,Data,Godzina,Odczyt,Pomiar,Jednostka,Prąd pętli "
                          "[mA],Odebrano\r\n")
                   .toUtf8() +
               "1,127.0.0.1:1001,0,A1,2025-06-14,12:30:07,1305,56.560,mA,13.05," +
               received(7, point) +
               "\r\n"
               "2,127.0.0.1:1001,3,A2,2025-06-14,12:30:08,812,-1.235E004,kg/m3,8.12," +
               received(8, point) +
               "\r\n"
               "3,127.0.0.1:1001,3,B2,2025-06-14,12:30:09,1,0,,," +
               received(9, point) +
               "\r\n"
               "4,127.0.0.1:1001,0,A3,2025-06-14,12:30:10,640,1.5,l/s,6.40," +
               received(10, point) + "\r\n";
}

// The numbers in the form of the spreadsheet's locale, the same digits as
// listed, the fields without blanks around them.
void ArchiveTest::exportCsvInTheSpreadsheetsForm()
{
    QFETCH(int, numbers);
    QFETCH(QByteArray, expected);
    ArchiveSettings settings;
    // The counter is used directly because this test needs no backend. The export below takes the
    // same number for its own name.
    settings.file = dir_.filePath(QStringLiteral("csv-%1.sqlite").arg(++databases_));
    RecordArchive archive(settings);
    StoreForCsv(archive);
    QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
    const QString path = dir_.filePath(QStringLiteral("eksport-%1.csv").arg(databases_));
    QCOMPARE(ExportArchive(archive, ArchiveQuery{}, path, ExportFormat::Csv, CsvNumbers(numbers)),
             4);
    QCOMPARE(ReadAll(path), expected);
    // Checks the choice that a program would make from the user's locale, apart from the writing
    // itself.
    QCOMPARE(CsvNumbersOf(QLocale(QLocale::Polish)), CsvNumbers::DecimalComma);
    QCOMPARE(CsvNumbersOf(QLocale(QLocale::English, QLocale::UnitedStates)),
             CsvNumbers::DecimalPoint);
}

void ArchiveTest::exportCsvArrivesAsNumbersInCalc_data()
{
    QTest::addColumn<int>("numbers");
    QTest::addColumn<QString>("filter"); // separator, quote, UTF-8, from line 1, columns, language
    // The first number is the code of the character between the fields, 59 for the semicolon and
    // 44 for the comma. It has to fit the form of the numbers in the same row, as the language at
    // the end has to fit the decimal sign.
    QTest::newRow("Calc in Polish")
        << int(CsvNumbers::DecimalComma) << QStringLiteral("59,34,76,1,,1045");
    QTest::newRow("Calc in English")
        << int(CsvNumbers::DecimalPoint) << QStringLiteral("44,34,76,1,,1033");
}

// The CSV imported by LibreOffice Calc in the locale it is written for: each
// number arrives as a number, the dates and times as such, the unit as text.
void ArchiveTest::exportCsvArrivesAsNumbersInCalc()
{
    QFETCH(int, numbers);
    QFETCH(QString, filter);
    const QString soffice = QStandardPaths::findExecutable(QStringLiteral("soffice"));
    if (soffice.isEmpty())
        QSKIP("LibreOffice Calc is not installed (Debian: libreoffice-calc-nogui): the CSV's "
              "import into a spreadsheet is not checked");
    ArchiveSettings settings;
    settings.file = dir_.filePath(QStringLiteral("calc-%1.sqlite").arg(++databases_));
    RecordArchive archive(settings);
    StoreForCsv(archive);
    QTemporaryDir work;
    const QString csv = work.filePath(QStringLiteral("eksport.csv"));
    QCOMPARE(ExportArchive(archive, ArchiveQuery{}, csv, ExportFormat::Csv, CsvNumbers(numbers)),
             4);

    QProcess calc;
    calc.setProcessChannelMode(QProcess::MergedChannels);
    // LibreOffice gets a profile inside the temporary folder, so the run neither depends on the
    // user's own settings nor collides with a LibreOffice that is already open.
    calc.start(soffice,
               {QStringLiteral("--headless"), QStringLiteral("--norestore"),
                QStringLiteral("-env:UserInstallation=") +
                    QUrl::fromLocalFile(work.filePath(QStringLiteral("profil"))).toString(),
                QStringLiteral("--infilter=Text - txt - csv (StarCalc):") + filter,
                QStringLiteral("--convert-to"), QStringLiteral("fods"), QStringLiteral("--outdir"),
                work.path(), csv});
    QVERIFY(calc.waitForStarted(10000));
    QVERIFY2(calc.waitForFinished(120000), "LibreOffice did not end within 2 minutes");
    const QString said = QString::fromUtf8(calc.readAll());
    QFile sheet(work.filePath(QStringLiteral("eksport.fods")));
    // A run without a result is noticed here, when the sheet cannot be opened, and the message
    // then shows what LibreOffice printed.
    QVERIFY2(sheet.open(QIODevice::ReadOnly), qPrintable(said));

    // Each row's cells as "type:value", repeated cells spelled out.
    QList<QStringList> rows;
    QXmlStreamReader xml(&sheet);
    const QString table = QStringLiteral("urn:oasis:names:tc:opendocument:xmlns:table:1.0");
    const QString office = QStringLiteral("urn:oasis:names:tc:opendocument:xmlns:office:1.0");
    // Stops after 100 rows, as a sheet may go on with empty ones far below the data. The test
    // needs the header and four records.
    while (!xml.atEnd() && rows.size() < 100) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.namespaceUri() == table && xml.name() == QStringLiteral("table-row")) {
            rows.append(QStringList());
        } else if (xml.namespaceUri() == table && xml.name() == QStringLiteral("table-cell") &&
                   !rows.isEmpty()) {
            const QXmlStreamAttributes a = xml.attributes();
            const QString type = a.value(office, QStringLiteral("value-type")).toString();
            // Numbers have their exact value in an attribute, apart from the shown text. Dates and
            // times have attributes of their own, and for a string the text inside the cell is
            // read, which moves the reader to the cell's end.
            QString value = a.value(office, QStringLiteral("value")).toString();
            if (type == QStringLiteral("date"))
                value = a.value(office, QStringLiteral("date-value")).toString();
            else if (type == QStringLiteral("time"))
                value = a.value(office, QStringLiteral("time-value")).toString();
            else if (type == QStringLiteral("string"))
                value = xml.readElementText(QXmlStreamReader::IncludeChildElements).simplified();
            // Equal neighbours are stored as one cell with a count. Without the attribute toInt
            // gives 0, which is raised to 1. The upper limit cuts the long run of empty cells that
            // may end a row, and the row itself is held to the 11 columns of the export.
            const int repeated = std::clamp(
                a.value(table, QStringLiteral("number-columns-repeated")).toInt(), 1, 16);
            for (int i = 0; i < repeated && rows.last().size() < 11; ++i)
                rows.last().append(type + u':' + value);
        }
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    // The header and the four records. Without this check the indexes below could reach past the
    // end of the list.
    QVERIFY2(rows.size() >= 5, qPrintable(said));
    QCOMPARE(rows[0].value(7), QStringLiteral("string:Pomiar"));
    QCOMPARE(rows[0].value(9), QStringLiteral("string:Prąd pętli [mA]"));
    const QStringList first = rows[1];
    QCOMPARE(first.value(0), QStringLiteral("float:1"));
    QCOMPARE(first.value(4), QStringLiteral("date:2025-06-14"));
    QCOMPARE(first.value(5), QStringLiteral("time:PT12H30M07S"));
    QCOMPARE(first.value(6), QStringLiteral("float:1305"));
    QCOMPARE(first.value(7), QStringLiteral("float:56.56"));
    QCOMPARE(first.value(8), QStringLiteral("string:mA"));
    QCOMPARE(first.value(9), QStringLiteral("float:13.05"));
    // Only the beginning is compared, up to the whole second, because the fraction follows after
    // it in a form left to LibreOffice.
    QVERIFY2(first.value(10).startsWith(QStringLiteral("date:") +
                                        QDateTime::fromMSecsSinceEpoch(1'750'000'000'007)
                                            .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"))),
             qPrintable(first.value(10)));
    // -1.235E004 has to arrive as the number -12350. If the exponent were not understood, the cell
    // would be a string and the type in front would differ.
    QCOMPARE(rows[2].value(7), QStringLiteral("float:-12350"));
    QCOMPARE(rows[2].value(9), QStringLiteral("float:8.12"));
    QCOMPARE(rows[3].value(7), QStringLiteral("float:0"));
    QCOMPARE(rows[4].value(7), QStringLiteral("float:1.5"));
    QCOMPARE(rows[4].value(9), QStringLiteral("float:6.4"));
}

// The guiless form runs the tests with a QCoreApplication, so no display is needed. The .moc file
// is included after it because the class with Q_OBJECT is declared in a .cpp file and has no
// header of its own.
QTEST_GUILESS_MAIN(ArchiveTest)
#include "test_archive.moc"
