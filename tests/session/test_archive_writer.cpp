#include "session/ArchiveWriter.h"

#include "archive/RecordArchive.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <atomic>
#include <map>
#include <memory>

namespace
{

const QString Master = QStringLiteral("127.0.0.1:1001");

// The records of one reply: `n` seconds of one sensor from `first` on.
std::vector<MeasuredRecord> Reply(qint32 sensor, qint32 first, int n)
{
    std::vector<MeasuredRecord> records;
    for (int i = 0; i < n; ++i) {
        MeasuredRecord r;
        r.sensor = sensor;
        r.yearMonth = 25 * 16 + 6;
        r.day = 14;
        r.hour = 12;
        r.minute = (first + i) / 60;
        r.second = (first + i) % 60;
        r.reading = 800 + first + i;
        r.value = QStringLiteral("25,000");
        r.unit = QStringLiteral("%");
        r.current = QStringLiteral("8,00");
        r.receivedMs = 1'750'000'000'000;
        records.push_back(r);
    }
    return records;
}

qint64 CountIn(const QString& file)
{
    ArchiveSettings s;
    s.file = file;
    RecordArchive reader(s);
    return reader.Count();
}

} // namespace

// The archive on its writer's thread: each submission told back in order and
// only once it is on disk, everything kept once, a fault held back and caught
// up by the writer itself, and nothing lost when the writer goes.
class ArchiveWriterTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void keptInOrderOnceItIsOnDisk();
    void faultIsHeldBackAndCaughtUpByItself();
    void goingWritesWhatWaits();
    void reconfiguredWriterWritesThere();
    void sharedWriterKeepsOnEachContextsThread();
    void manyMastersInOneTransaction();
    void roomIsWhatTheWriterCommitsInTime();

private:
    QString file(const QString& name) const { return dir_->filePath(name); }
    std::unique_ptr<QTemporaryDir> dir_;
};

void ArchiveWriterTest::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

void ArchiveWriterTest::keptInOrderOnceItIsOnDisk()
{
    ArchiveSettings s;
    s.file = file(QStringLiteral("archiwum.sqlite"));
    ArchiveWriter writer(s);
    QCOMPARE(writer.Current().fault, QString());

    // Thirty replies of twenty records; every third one comes again, and one
    // overlaps the reply before it by half.
    struct Call {
        int reply;
        std::vector<char> isNew;
        qint64 onDisk;
    };
    std::vector<Call> calls;
    std::vector<int> expectedNew;
    int second = 0;
    for (int reply = 0; reply < 30; ++reply) {
        std::vector<MeasuredRecord> records;
        if (reply % 3 == 2) {
            records = Reply(1, second - 20, 20);
            expectedNew.push_back(0);
        } else if (reply == 10) {
            records = Reply(1, second - 10, 20);
            second += 10;
            expectedNew.push_back(10);
        } else {
            records = Reply(1, second, 20);
            second += 20;
            expectedNew.push_back(20);
        }
        writer.Submit(Master, std::move(records), [&, reply](const std::vector<char>& isNew) {
            calls.push_back({reply, isNew, CountIn(s.file)});
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(calls.size(), size_t(30), 10000);
    qint64 listed = 0;
    for (int i = 0; i < 30; ++i) {
        QCOMPARE(calls[size_t(i)].reply, i);
        QCOMPARE(calls[size_t(i)].isNew.size(), size_t(20));
        const int fresh =
            int(std::count(calls[size_t(i)].isNew.begin(), calls[size_t(i)].isNew.end(), 1));
        QCOMPARE(fresh, expectedNew[size_t(i)]);
        listed += fresh;
        // What the reply would list is already on disk.
        QVERIFY2(calls[size_t(i)].onDisk >= listed, qPrintable(QString::number(i)));
    }
    QCOMPARE(CountIn(s.file), qint64(second));
    QCOMPARE(listed, qint64(second));
    QCOMPARE(writer.Queued(), size_t(0));
    QVERIFY(writer.Current().transactions >= 1);
}

void ArchiveWriterTest::faultIsHeldBackAndCaughtUpByItself()
{
    // A file stands where the archive's folder should be.
    QFile blocker(file(QStringLiteral("dane")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ArchiveSettings s;
    s.file = file(QStringLiteral("dane/archiwum.sqlite"));
    ArchiveWriter writer(s, 100);
    QSignalSpy faults(&writer, &ArchiveWriter::Fault);
    int kept = 0;
    bool allNew = true;
    for (int reply = 0; reply < 3; ++reply)
        writer.Submit(Master, Reply(2, reply * 20, 20), [&](const std::vector<char>& isNew) {
            ++kept;
            allNew = allNew && std::count(isNew.begin(), isNew.end(), 1) == 20;
        });
    QTRY_COMPARE_WITH_TIMEOUT(kept, 3, 10000);
    // Held back, the records are still listed: the archive cannot tell them apart.
    QVERIFY(allNew);
    QTRY_COMPARE_WITH_TIMEOUT(faults.size(), 1, 5000);
    QVERIFY2(
        faults.at(0).at(0).toString().startsWith(QStringLiteral("Nie można utworzyć folderu ")),
        qPrintable(faults.at(0).at(0).toString()));
    QCOMPARE(writer.Current().backlog, size_t(60));

    QVERIFY(blocker.remove());
    QTRY_COMPARE_WITH_TIMEOUT(writer.Current().backlog, size_t(0), 5000);
    QCOMPARE(writer.Current().fault, QString());
    QCOMPARE(CountIn(s.file), 60);
    QCOMPARE(faults.size(), 1);
}

void ArchiveWriterTest::goingWritesWhatWaits()
{
    ArchiveSettings s;
    s.file = file(QStringLiteral("archiwum.sqlite"));
    int kept = 0;
    {
        ArchiveWriter writer(s);
        for (int reply = 0; reply < 50; ++reply)
            writer.Submit(Master, Reply(3, reply * 20, 20),
                          [&](const std::vector<char>&) { ++kept; });
        QVERIFY(writer.Drain(10000));
        QCOMPARE(CountIn(s.file), 1000);
        for (int reply = 50; reply < 100; ++reply)
            writer.Submit(Master, Reply(3, reply * 20, 20),
                          [&](const std::vector<char>&) { ++kept; });
    }
    QCOMPARE(CountIn(s.file), 2000);
    // A writer that went tells nothing more.
    QCoreApplication::processEvents();
    QVERIFY(kept <= 100);
}

void ArchiveWriterTest::reconfiguredWriterWritesThere()
{
    ArchiveSettings first, second;
    first.file = file(QStringLiteral("pierwsze.sqlite"));
    second.file = file(QStringLiteral("drugie.sqlite"));
    ArchiveWriter writer(first);
    writer.Submit(Master, Reply(4, 0, 20), {});
    QVERIFY(writer.Drain(10000));
    writer.Reconfigure(second);
    writer.Submit(Master, Reply(4, 20, 20), {});
    QVERIFY(writer.Drain(10000));
    QCOMPARE(CountIn(first.file), 20);
    QCOMPARE(CountIn(second.file), 20);
}

// A collector's stations share one writer from threads of their own: each
// `kept` comes on the thread of its submission's context, and a context that
// has been forgotten (a station about to go) is never called again, even for
// submissions that were waiting or being written then.
void ArchiveWriterTest::sharedWriterKeepsOnEachContextsThread()
{
    ArchiveSettings s;
    s.file = file(QStringLiteral("archiwum.sqlite"));
    ArchiveWriter writer(s);
    QThread stationThread;
    stationThread.start();
    QObject station;
    QObject going;
    station.moveToThread(&stationThread);
    going.moveToThread(&stationThread);
    const auto stopThread = qScopeGuard([&] {
        stationThread.quit();
        stationThread.wait();
    });

    std::atomic<int> keptThere{0};
    std::atomic<int> keptElsewhere{0};
    std::atomic<int> keptAfterForget{0};
    std::atomic<bool> forgotten{false};
    for (int i = 0; i < 50; ++i) {
        writer.Submit(
            QStringLiteral("127.0.0.1:%1").arg(1001 + i % 2), Reply(1, i * 10, 10),
            [&](const std::vector<char>&) {
                (QThread::currentThread() == &stationThread ? keptThere : keptElsewhere)++;
            },
            &station);
        if (i < 25)
            writer.Submit(
                Master, Reply(3, i * 10, 10),
                [&](const std::vector<char>&) {
                    if (forgotten)
                        ++keptAfterForget;
                },
                &going);
        if (i == 24) {
            writer.Forget(&going);
            forgotten = true;
        }
    }
    QVERIFY(writer.Drain(10000));
    QTRY_COMPARE_WITH_TIMEOUT(keptThere.load(), 50, 5000);
    QCOMPARE(keptElsewhere.load(), 0);
    QCOMPARE(keptAfterForget.load(), 0);
    // The forgotten context's records are kept all the same: only its calls go.
    QCOMPARE(CountIn(s.file), qint64(50 * 10 + 25 * 10));
}

// What many MASTERs handed over during one gather goes into one
// transaction, and each submission is told of its own records (a reply that
// came again as not new), a MASTER's in the order of Submit.
void ArchiveWriterTest::manyMastersInOneTransaction()
{
    const int masters = 40;
    const int perReply = 8;
    ArchiveSettings s;
    s.file = file(QStringLiteral("archiwum.sqlite"));
    ArchiveWriter writer(s);
    writer.SetGatherMs(60'000);
    bool first = false;
    writer.Submit(Master, Reply(0, 0, 1), [&](const std::vector<char>&) { first = true; });
    QTRY_VERIFY_WITH_TIMEOUT(first, 10000);
    const qint64 before = writer.Current().transactions;

    std::map<int, std::vector<char>> told; // by submission
    std::vector<int> order[masters];
    std::vector<std::vector<char>> expected;
    int submission = 0;
    for (int round = 0; round < 3; ++round) {
        for (int m = 0; m < masters; ++m) {
            // The second round brings the first one's records again.
            const int from = round == 2 ? perReply : 0;
            writer.Submit(QStringLiteral("127.0.0.1:%1").arg(2001 + m),
                          Reply(m % 256, from, perReply),
                          [&, submission, m](const std::vector<char>& isNew) {
                              told.emplace(submission, isNew);
                              order[m].push_back(submission);
                          });
            expected.emplace_back(size_t(perReply), round == 1 ? 0 : 1);
            ++submission;
        }
    }
    QVERIFY(writer.Drain(60'000));
    QTRY_COMPARE_WITH_TIMEOUT(told.size(), expected.size(), 10000);
    for (int i = 0; i < submission; ++i)
        QCOMPARE(told[i], expected[size_t(i)]);
    for (int m = 0; m < masters; ++m)
        QCOMPARE(order[m], (std::vector<int>{m, masters + m, 2 * masters + m}));
    QCOMPARE(writer.Current().transactions - before, 1);
    QCOMPARE(CountIn(s.file), qint64(1) + qint64(masters) * perReply * 2);
}

// With the room bound by time, what may wait is what the writer commits in
// that time at the speed it measured, but never less than MinRoom; before
// a transaction told the speed, the bound as given.
void ArchiveWriterTest::roomIsWhatTheWriterCommitsInTime()
{
    ArchiveSettings s;
    s.file = file(QStringLiteral("archiwum.sqlite"));
    ArchiveWriter writer(s);
    writer.SetRoomWithinMs(1);
    writer.SetGatherMs(60'000);
    bool first = false;
    writer.Submit(Master, Reply(0, 0, 2000), [&](const std::vector<char>&) { first = true; });
    QTRY_VERIFY_WITH_TIMEOUT(first, 10000);
    // Held by the gather: fewer than a transaction's worth.
    writer.Submit(Master, Reply(1, 0, int(ArchiveWriter::MinRoom)), {});
    QVERIFY(writer.WaitForRoom(100'000, 50));
    writer.Submit(Master, Reply(2, 0, 100), {});
    QVERIFY(!writer.WaitForRoom(100'000, 50));
    writer.SetRoomWithinMs(60'000);
    QVERIFY(writer.WaitForRoom(100'000, 50));
    QVERIFY(!writer.WaitForRoom(ArchiveWriter::MinRoom, 50));
    writer.SetRoomWithinMs(1);
    QVERIFY(!writer.WaitForRoom(100'000, 50));
    writer.SetRoomWithinMs(0);
    QVERIFY(writer.WaitForRoom(100'000, 50));
    QVERIFY(writer.Drain(10'000));
    QCOMPARE(CountIn(s.file), qint64(2000) + qint64(ArchiveWriter::MinRoom) + 100);
}

QTEST_GUILESS_MAIN(ArchiveWriterTest)
#include "test_archive_writer.moc"
