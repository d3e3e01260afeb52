#include "archive/ArchiveRange.h"
#include "archive/RecordArchive.h"
#include "model/Error.h"

#include <QDateTime>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>
#include <map>
#include <thread>

namespace
{

const QString Master = QStringLiteral("127.0.0.1:4001");
// Long before any test's now: every block of it is old enough to merge.
constexpr qint64 Received = 1'750'000'000'000;
constexpr qint64 Hour = 3'600'000;

// The record of `sensor` at `seconds` after 2025-06-14 12:00:00 by the
// device's clock.
MeasuredRecord At(qint32 sensor, qint64 seconds, qint64 receivedMs)
{
    const QDateTime t = QDateTime(QDate(2025, 6, 14), QTime(12, 0)).addSecs(seconds);
    MeasuredRecord r;
    r.sensor = sensor;
    r.yearMonth = (t.date().year() - 2000) * 16 + t.date().month();
    r.day = t.date().day();
    r.hour = t.time().hour();
    r.minute = t.time().minute();
    r.second = t.time().second();
    r.reading = 400 + (seconds * 7 + sensor) % 1601;
    r.value = QStringLiteral("%1,%2").arg(r.reading / 10).arg(r.reading % 10);
    r.scaled = double(r.reading) / 10;
    r.unit = QStringLiteral("°C");
    r.current = QStringLiteral("%1,00").arg(4 + r.reading % 16);
    r.receivedMs = receivedMs;
    return r;
}

// A reply of `count` seconds of one sensor from `first` on; every
// `ownEvery`-th record (0: none) received at a time of its own.
std::vector<MeasuredRecord> Reply(qint32 sensor, qint64 first, int count, qint64 receivedMs,
                                  int ownEvery = 0)
{
    std::vector<MeasuredRecord> out;
    for (int i = 0; i < count; ++i)
        out.push_back(At(sensor, first + i,
                         ownEvery > 0 && i % ownEvery == 1 ? receivedMs + 7 * i : receivedMs));
    return out;
}

QString Line(const ArchivedRecord& r)
{
    return QStringLiteral("%1 %2 %3 %4 %5|%6|%7 %8")
        .arg(r.master)
        .arg(r.sensor)
        .arg(r.deviceTime)
        .arg(r.reading)
        .arg(r.value, r.unit, r.current)
        .arg(r.receivedMs);
}

QStringList ReadAll(RecordArchive& archive)
{
    QStringList lines;
    archive.Read({}, [&](const ArchivedRecord& r) { lines.append(Line(r)); });
    return lines;
}

// Every record a follower gets from `after` on, followed `blocks` blocks at a
// time to the end, each with the block it was stored in; sorted.
QStringList FollowAll(RecordArchive& archive, qint64 after, qint64 blocks, bool withStored)
{
    QStringList lines;
    for (int rounds = 0; rounds < 10'000; ++rounds) {
        const qint64 last = archive.Follow(
            after,
            [&](const ArchivedRecord& r) {
                lines.append(withStored ? QStringLiteral("%1 @%2").arg(Line(r)).arg(r.block)
                                        : Line(r));
            },
            blocks);
        if (last == after)
            break;
        after = last;
    }
    lines.sort();
    return lines;
}

QStringList Trend(const ArchiveSettings& s, qint32 sensor)
{
    QStringList lines;
    ArchiveRangeReader reader;
    reader.Read(s, QString(), sensor, 0, std::numeric_limits<qint64>::max(),
                [&](qint64 time, double value, const QString& unit) {
                    lines.append(QStringLiteral("%1 %2|%3").arg(time).arg(value).arg(unit));
                });
    return lines;
}

QVariant Scalar(const QString& file, const QString& sql)
{
    QVariant v;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "look");
        db.setDatabaseName(file);
        db.open();
        QSqlQuery q(db);
        if (q.exec(sql) && q.next())
            v = q.value(0);
    }
    QSqlDatabase::removeDatabase("look");
    return v;
}

// Records of a small block.
constexpr int Small = 64;
// A sensor that is no other's, whose record received two hours after the
// others' makes every run before it one of a sensor gone quiet, which the
// merge takes as it is.
MeasuredRecord QuietAfter(qint64 receivedMs)
{
    return At(127, 0, receivedMs + 2 * Hour);
}

} // namespace

// The merge of a sensor's small blocks on SQLite: what it merges and what it
// leaves, and that every reader of the archive (a range, the trends, the
// check for records stored before, a follower at any block) finds each
// record exactly once before and after it.
class MergeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void followerGetsExactlyTheRest_data();
    void followerGetsExactlyTheRest();
    void mergesOnlyRunsInOrder_data();
    void mergesOnlyRunsInOrder();
    void recordsStayOnceAfterMergeAndReplay();
    void storeTakesTheMergeSteps();
    void twoStationsMergeAndWriteOneFile();
    void convertsVersion3Archive();
};

void MergeTest::followerGetsExactlyTheRest_data()
{
    QTest::addColumn<qint64>("after");
    QTest::addColumn<qint64>("blocks");
    // Blocks 1..16: sensor 0's are the odd ones, sensor 1's the even ones,
    // 64 records each; block 17 is sensor 2's alone, two hours after them.
    QTest::newRow("before all sources") << qint64(0) << qint64(1000);
    QTest::newRow("after the first source") << qint64(1) << qint64(1000);
    QTest::newRow("between sources, a block at a time") << qint64(6) << qint64(1);
    QTest::newRow("after all of sensor 0's sources") << qint64(15) << qint64(1000);
    QTest::newRow("after all sources") << qint64(16) << qint64(1000);
    QTest::newRow("after every block before the merge") << qint64(17) << qint64(2);
}

// A follower that stood at any block before the merge gets, after it,
// exactly the records it would have got without the merge, each with the
// block it was stored in.
void MergeTest::followerGetsExactlyTheRest()
{
    QFETCH(qint64, after);
    QFETCH(qint64, blocks);
    QTemporaryDir dir;
    ArchiveSettings s;
    s.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    RecordArchive archive(s);
    archive.SetMerging(false);
    archive.SetMaster(Master);
    for (int k = 0; k < 8; ++k) {
        std::vector<MeasuredRecord> reply = Reply(0, k * Small, Small, Received + k * 1000);
        const std::vector<MeasuredRecord> other = Reply(1, k * Small, Small, Received + k * 1000);
        reply.insert(reply.end(), other.begin(), other.end());
        archive.Store(reply, nullptr);
    }
    archive.Store(Reply(2, 0, 3, Received + 9000 + 2 * Hour), nullptr);
    QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
    const QStringList all = ReadAll(archive);
    const QStringList expected = FollowAll(archive, after, 1000, true);
    QCOMPARE(FollowAll(archive, 0, 1000, true).size(), 8 * Small * 2 + 3);

    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QCOMPARE(archive.Merge(now), qint64(16));
    QCOMPARE(Scalar(s.file, QStringLiteral("SELECT count(*) FROM telvaro_block WHERE sources IS "
                                           "NOT NULL AND id > 17"))
                 .toInt(),
             2);
    QCOMPARE(ReadAll(archive), all);
    QCOMPARE(FollowAll(archive, after, blocks, true), expected);
    // Nothing more to merge: the merged blocks are full.
    QCOMPARE(archive.Merge(now), qint64(0));
    QCOMPARE(FollowAll(archive, after, blocks, true), expected);
}

void MergeTest::mergesOnlyRunsInOrder_data()
{
    QTest::addColumn<QList<int>>("order"); // of four 128-record pieces of time
    QTest::addColumn<qint64>("agoMs");     // received so long before now
    QTest::addColumn<int>("ownEvery");
    QTest::addColumn<qint64>("merged");
    // Sensor 4's four blocks of a record are merged in every case but the
    // young one.
    QTest::newRow("in order") << QList<int>{0, 1, 2, 3} << 4 * Hour << 0 << qint64(8);
    QTest::newRow("in order, records received at times of their own")
        << QList<int>{0, 1, 2, 3} << 4 * Hour << 5 << qint64(8);
    // Neither 0 and 2 nor 1 and 3: a block lies between them.
    QTest::newRow("a later block holds earlier records")
        << QList<int>{0, 2, 1, 3} << 4 * Hour << 0 << qint64(4);
    // 1, 2 and 3; 0 alone.
    QTest::newRow("a clock set back") << QList<int>{1, 2, 3, 0} << 4 * Hour << 0 << qint64(7);
    QTest::newRow("younger than an hour")
        << QList<int>{0, 1, 2, 3} << Hour - 60'000 << 0 << qint64(0);
}

// Only a run whose blocks follow one another in device time in the order of
// their ids, every one an hour old, becomes one block; whatever is merged or
// left, the records read the same.
void MergeTest::mergesOnlyRunsInOrder()
{
    QFETCH(QList<int>, order);
    QFETCH(qint64, agoMs);
    QFETCH(int, ownEvery);
    QFETCH(qint64, merged);
    QTemporaryDir dir;
    ArchiveSettings s;
    s.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    RecordArchive archive(s);
    archive.SetMerging(false);
    archive.SetMaster(Master);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (int i = 0; i < order.size(); ++i) {
        archive.Store(Reply(3, order[i] * 128, 128, now - agoMs + i * 1000, ownEvery), nullptr);
        // Another sensor's block between them changes nothing.
        archive.Store(Reply(4, i, 1, now - agoMs + i * 1000), nullptr);
    }
    archive.Store({QuietAfter(now - agoMs)}, nullptr);
    QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
    const QStringList all = ReadAll(archive);
    const QStringList trend = Trend(s, 3);
    const QStringList followed = FollowAll(archive, 0, 1000, false);
    QCOMPARE(archive.Merge(now), merged);
    QCOMPARE(archive.Merge(now), qint64(0));
    QCOMPARE(ReadAll(archive), all);
    QCOMPARE(Trend(s, 3), trend);
    QCOMPARE(FollowAll(archive, 0, 1000, false), followed);
    QCOMPARE(archive.Count(), qint64(order.size() * 129 + 1));
}

// After a merge a restart's replay of the same replies is told as stored
// before, record by record, and keeps nothing twice; the station's own
// merge (SetMerging) and a reopened file go on from where the merge stood.
void MergeTest::recordsStayOnceAfterMergeAndReplay()
{
    QTemporaryDir dir;
    ArchiveSettings s;
    s.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    std::vector<std::vector<MeasuredRecord>> replies;
    // Sensor 5 in replies of 3 records, sensor 6 in replies of 40: runs that
    // end by the count and by the record that does not fit.
    for (int k = 0; k < 200; ++k) {
        std::vector<MeasuredRecord> reply = Reply(5, k * 3, 3, Received + k * 1000);
        const std::vector<MeasuredRecord> other = Reply(6, k * 40, 40, Received + k * 1000);
        reply.insert(reply.end(), other.begin(), other.end());
        replies.push_back(std::move(reply));
    }
    replies.push_back({QuietAfter(Received + 200 * 1000)});
    QStringList all;
    {
        RecordArchive archive(s);
        archive.SetMerging(false);
        archive.SetMaster(Master);
        for (const auto& reply : replies)
            archive.Store(reply, nullptr);
        QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
        all = ReadAll(archive);
        QCOMPARE(all.size(), 200 * 43 + 1);
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        RecordArchive archive(s);
        // Steps of a few blocks, each going on from the last.
        qint64 merged = 0;
        for (int step = 0; step < 200; ++step)
            merged += archive.Merge(now, 7);
        QCOMPARE(merged, qint64(400));
        QCOMPARE(ReadAll(archive), all);
    }
    const qint64 blocks =
        Scalar(s.file, QStringLiteral("SELECT count(*) FROM telvaro_block")).toLongLong();
    QVERIFY2(blocks < 60, qPrintable(QString::number(blocks)));
    {
        RecordArchive archive(s);
        archive.SetMaster(Master);
        for (const auto& reply : replies) {
            std::vector<char> isNew;
            archive.Store(reply, &isNew);
            QCOMPARE(isNew, std::vector<char>(reply.size(), 0));
        }
        // A record that is new among them.
        std::vector<char> isNew;
        archive.Store({At(5, 5000, Received), At(5, 7, Received)}, &isNew);
        QCOMPARE(isNew, (std::vector<char>{1, 0}));
        QCOMPARE(archive.Count(), qint64(200 * 43 + 2));
        QCOMPARE(FollowAll(archive, 0, 1000, false).size(), 200 * 43 + 2);
    }
    QCOMPARE(Trend(s, 6).size(), 200 * 40);
}

// The station's own merge: a Store that leaves nothing waiting takes a step
// itself, and the blocks it merges read as before.
void MergeTest::storeTakesTheMergeSteps()
{
    QTemporaryDir dir;
    ArchiveSettings s;
    s.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    RecordArchive archive(s);
    archive.SetMerging(false);
    archive.SetMaster(Master);
    for (int k = 0; k < 8; ++k)
        archive.Store(Reply(0, k * Small, Small, Received + k * 1000), nullptr);
    archive.Store({QuietAfter(Received + 8000)}, nullptr);
    const QStringList all = ReadAll(archive);
    const QString merged =
        QStringLiteral("SELECT count(*) FROM telvaro_block WHERE sources IS NOT NULL");
    QCOMPARE(Scalar(s.file, merged).toInt(), 0);
    archive.SetMerging(true);
    std::vector<char> isNew;
    archive.Store({At(9, 0, Received + 3 * Hour)}, &isNew);
    QCOMPARE(isNew, std::vector<char>{1});
    QCOMPARE(Scalar(s.file, merged).toInt(), 1);
    QCOMPARE(Scalar(s.file, QStringLiteral("SELECT count(*) FROM telvaro_block")).toInt(), 3);
    // Sensor 0's and the quiet one's records, without sensor 9's new one.
    ArchiveQuery before;
    before.modules = {0, 15};
    QStringList now;
    archive.Read(before, [&](const ArchivedRecord& r) { now.append(Line(r)); });
    QCOMPARE(now, all);
}

// One station stores while another merges the same file: the merge's write
// transaction keeps them apart, and a follower that went along misses
// nothing and gets nothing twice.
void MergeTest::twoStationsMergeAndWriteOneFile()
{
    QTemporaryDir dir;
    ArchiveSettings s;
    s.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    {
        RecordArchive first(s);
        QVERIFY(first.Open());
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    std::atomic<bool> done{false};
    QString writerFault;
    std::thread writer([&] {
        RecordArchive archive(s);
        archive.SetMerging(false);
        archive.SetMaster(Master);
        for (int k = 0; k < 300; ++k) {
            std::vector<MeasuredRecord> reply;
            for (qint32 sensor = 0; sensor < 4; ++sensor) {
                const auto part = Reply(sensor, k * 5, 5, Received + k * 1000);
                reply.insert(reply.end(), part.begin(), part.end());
            }
            archive.Store(reply, nullptr);
            if (!archive.Fault().isEmpty()) {
                writerFault = archive.Fault();
                break;
            }
        }
        done = true;
    });
    RecordArchive merger(s);
    RecordArchive follower(s);
    QStringList followed;
    qint64 after = 0, merged = 0;
    for (int rounds = 0; rounds < 100'000; ++rounds) {
        const bool last = done;
        try {
            merged += merger.Merge(now, 64);
        } catch (const Error&) {
            // The other station held the file past the busy timeout: the
            // next step goes on.
        }
        after = follower.Follow(
            after, [&](const ArchivedRecord& r) { followed.append(Line(r)); }, 5);
        if (last)
            break;
    }
    writer.join();
    QVERIFY2(writerFault.isEmpty(), qPrintable(writerFault));
    for (int step = 0; step < 100; ++step) {
        const qint64 more = merger.Merge(now);
        merged += more;
        if (more == 0)
            break;
    }
    for (qint64 was = -1; was != after;) {
        was = after;
        after = follower.Follow(after, [&](const ArchivedRecord& r) { followed.append(Line(r)); });
    }
    QVERIFY(merged > 0);
    followed.sort();
    QStringList all = ReadAll(merger);
    QCOMPARE(all.size(), 300 * 20);
    all.sort();
    QCOMPARE(followed, all);
}

// The archive of version 3 in tests/archive/data (made by the program of
// version 3) becomes version 4 on its first open, every record read as
// before; its small blocks are then merged like any others.
void MergeTest::convertsVersion3Archive()
{
    QTemporaryDir dir;
    ArchiveSettings s;
    s.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    QVERIFY(QFile::copy(QStringLiteral(TELVARO_ARCHIVE_DATA "/archive-v3.sqlite"), s.file));
    QFile::setPermissions(s.file, QFile::ReadOwner | QFile::WriteOwner);
    QCOMPARE(Scalar(s.file, QStringLiteral("PRAGMA user_version")).toInt(), 3);
    // A reader beside the station, before and after.
    std::map<qint32, QStringList> trends;
    for (qint32 sensor = 0; sensor < 64; ++sensor)
        if (QStringList t = Trend(s, sensor); !t.isEmpty())
            trends[sensor] = t;
    QVERIFY(trends.size() >= 5);
    QStringList all;
    {
        RecordArchive archive(s);
        QVERIFY2(archive.Open(), qPrintable(archive.Fault()));
        all = ReadAll(archive);
        QCOMPARE(all.size(), 374);
        QCOMPARE(FollowAll(archive, 0, 1000, false).size(), 374);
    }
    QCOMPARE(Scalar(s.file, QStringLiteral("PRAGMA user_version")).toInt(), 4);
    QCOMPARE(Scalar(s.file, QStringLiteral("SELECT count(*) FROM telvaro_block WHERE sources IS "
                                           "NOT NULL"))
                 .toInt(),
             0);
    for (const auto& [sensor, lines] : trends)
        QCOMPARE(Trend(s, sensor), lines);
    RecordArchive archive(s);
    QCOMPARE(ReadAll(archive), all);
}

QTEST_GUILESS_MAIN(MergeTest)
#include "test_merge.moc"
