/*
 * Runs RecordDownload and MemoryRead against a FakeCommander that plays back queued replies, and
 * checks when records are stored, which ones are listed and where LastRecord ends up. Station
 * bundles the link, model, list and sink of one test, and a test queues its replies with Answer
 * before it starts the reader. NotingSink answers at once inside Store, while HeldPipeline keeps
 * the callback of each reply, so the test decides when rows may appear. Both note how many
 * commands had been sent by then, which is how the tests see the order of events.
 */
#include "support/FakeCommander.h"

#include "model/Formatters.h"
#include "model/SystemModel.h"
#include "monitor/MemoryRead.h"
#include "monitor/RecordDownload.h"
#include "monitor/RecordList.h"

#include <QSet>
#include <QtTest>
#include <memory>

namespace
{

// A sink that notes when it was given each reply and holds the records it
// was given, by reading and sensor, as an archive would.
struct NotingSink final : RecordSink {
    // Store dereferences link and list without a check, so both must be set before the first
    // reply; Station's constructor does it.
    FakeCommander* link = nullptr;
    RecordList* list = nullptr;
    struct Call {
        qsizetype commandsSent;
        int rowsListed;
        std::vector<MeasuredRecord> records;
    };
    QList<Call> calls;
    QSet<QString> held;

    // The minute, hour and date are not part of the key, so records that differ only in those
    // count as the same one. Test records therefore need their own second or reading: sensor 8,
    // second 1, reading 1 gives "8/1/1".
    static QString key(const MeasuredRecord& r)
    {
        return QStringLiteral("%1/%2/%3").arg(r.sensor).arg(r.second).arg(r.reading);
    }

    void Store(const std::vector<MeasuredRecord>& records, std::vector<char>* isNew) override
    {
        // Noted on entry, so the counts show the state before this reply's own rows are listed.
        calls.append({link->sent.size(), list->RowCount(), records});
        // isNew may be null; otherwise it ends up with one flag per record, in the order of the
        // records.
        if (isNew)
            isNew->clear();
        for (const MeasuredRecord& r : records) {
            // Looked up before the insert, or every record would count as held. A record that
            // comes twice in one reply is new only the first time.
            const bool fresh = !held.contains(key(r));
            held.insert(key(r));
            if (isNew)
                isNew->push_back(fresh);
        }
    }
};

// A pipeline that holds each reply until the test says it is kept.
struct HeldPipeline final : RecordPipeline {
    FakeCommander* link = nullptr;
    struct Held {
        std::vector<MeasuredRecord> records;
        // To be called with one flag per record of this reply, nonzero for a record that is new.
        Kept kept;
        qsizetype commandsSent;
    };
    std::vector<Held> held;

    // Returns without calling kept, so the reader goes on to its next command while no row of this
    // reply is listed yet.
    void Submit(std::vector<MeasuredRecord> records, Kept kept) override
    {
        held.push_back({std::move(records), std::move(kept), link->sent.size()});
    }
};

// The sink points at the link and list of the same object, so a Station must stay where it was
// built: a copy's sink would still point into the first one.
struct Station {
    FakeCommander link;
    SystemModel model;
    RecordList list;
    NotingSink sink;

    Station()
    {
        sink.link = &link;
        sink.list = &list;
        // Modules 0 and 1 are present, so one download pass asks both. Only their channel 0 gets a
        // range, 0 to 100, and a unit.
        for (int m : {0, 1}) {
            model.ModulePresent[size_t(m)] = 1;
            model.LowThreshold[size_t(m)][0] = 0;
            model.HighThreshold[size_t(m)][0] = 100;
            model.ChannelUnit[size_t(m)][0] = QStringLiteral("%");
        }
    }
};

} // namespace

// The records of each reply go to the archive's sink before they are listed
// and before the next command; the whole-memory read lists only new ones.
class RecordSinkTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void eachReplyIsKeptBeforeTheNextCommand();
    void theListStillListsEveryRecord();
    void memoryReadListsWhatWasNotHeld_data();
    void memoryReadListsWhatWasNotHeld();
    void memoryReadEndsAtTheLargestIndex_data();
    void memoryReadEndsAtTheLargestIndex();
    void pipelineListsWhatIsKeptInOrder();
    void memoryReadThroughAPipelineListsOnlyNew();
};

void RecordSinkTest::eachReplyIsKeptBeforeTheNextCommand()
{
    Station s;
    RecordDownload download(s.link, s.model, s.list, {});
    download.SetSink(&s.sink);
    // A record's fields are high byte, low byte, sensor, year and month, day, hour, minute,
    // second. The first one here is sensor 0 with the reading 3 * 256 + 32 = 800.
    s.link.Answer(QStringLiteral("RRND0.0-2:3.32.0.406.14.7.30.5.,0.1.5.406.14.12.30.123.,\r\n"));
    s.link.Answer(QStringLiteral("RRND1.0-1:0.200.8.406.15.0.0.0.,\r\n"));
    download.RunDownloadPass();
    QCOMPARE(s.sink.calls.size(), 2);
    QCOMPARE(s.sink.calls[0].commandsSent, 1);
    QCOMPARE(s.sink.calls[0].rowsListed, 0); // kept before it is shown
    QCOMPARE(s.sink.calls[1].commandsSent, 2);
    // By the second reply, the two records of the first are already listed; its own record brings
    // the list to 3.
    QCOMPARE(s.sink.calls[1].rowsListed, 2);
    QCOMPARE(s.list.RowCount(), 3);

    const MeasuredRecord& a1 = s.sink.calls[0].records.at(0);
    QCOMPARE(a1.sensor, 0);
    QCOMPARE(a1.yearMonth, 406);
    QCOMPARE(a1.day, 14);
    QCOMPARE(a1.hour, 7);
    QCOMPARE(a1.minute, 30);
    QCOMPARE(a1.second, 5);
    QCOMPARE(a1.reading, 3 * 256 + 32);
    QCOMPARE(a1.value, s.list.Text(4, 0));
    // The number behind the text, before the list rounds it.
    QCOMPARE(a1.scaled, ScaledValue(0, 100, double(3 * 256 + 32)));
    QCOMPARE(a1.unit, QStringLiteral("%"));
    QCOMPARE(a1.current, s.list.Text(6, 0));
    QVERIFY(a1.receivedMs > 0);
    const MeasuredRecord& b2 = s.sink.calls[0].records.at(1);
    QCOMPARE(b2.Channel(), 5);
    // Station sets no range or unit for channel 5: its reading 0 * 256 + 1 = 1 is stored with the
    // value 0 and no unit.
    QCOMPARE(b2.value, QStringLiteral("0"));
    QCOMPARE(b2.scaled, 0.0);
    QVERIFY(b2.unit.isEmpty());
    QCOMPARE(b2.second, MeasuredRecord::FieldLimit); // "123", as listed, held at the limit
    QCOMPARE(s.list.Text(2, 1), QStringLiteral("12:30:123"));
    // Sensor 8 is the first one of module 1, just as sensor 5 above is channel 5 of module 0.
    QCOMPARE(s.sink.calls[1].records.at(0).Module(), 1);
}

// The same record arrives in two passes. The sink holds it after the first, yet a download lists
// it again as row 2, unlike a whole-memory read.
void RecordSinkTest::theListStillListsEveryRecord()
{
    Station s;
    // With module 1 absent a pass sends one request, so one queued reply per pass is enough.
    s.model.ModulePresent[1] = 0;
    RecordDownload download(s.link, s.model, s.list, {});
    download.SetSink(&s.sink);
    const QString reply = QStringLiteral("RRND0.0-1:3.32.0.406.14.7.30.5.,\r\n");
    s.link.Answer(reply).Answer(reply);
    download.RunDownloadPass();
    download.RunDownloadPass();
    QCOMPARE(s.list.RowCount(), 2);
    QCOMPARE(s.list.Text(0, 1), QStringLiteral("2"));
    QCOMPARE(s.sink.calls.size(), 2);
}

void RecordSinkTest::memoryReadListsWhatWasNotHeld_data()
{
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QStringList>("held"); // keys the archive holds already
    QTest::addColumn<bool>("complete");
    QTest::addColumn<qint32>("lastBefore");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<int>("listed");
    QTest::addColumn<qint64>("read");
    QTest::addColumn<qint32>("lastAfter");

    // The index after the dash is where the next request starts: 0-3 leads to RND1.3., 3-5 to
    // RND1.5. The last reply has no records and its index does not move on, which ends the read.
    const QStringList three = {
        QStringLiteral("RRND1.0-3:0.1.8.406.1.0.0.1.,0.2.8.406.1.0.0.2.,0.3.8.406.1.0.0.3.,\r\n"),
        QStringLiteral("RRND1.3-5:0.4.8.406.1.0.0.4.,0.5.8.406.1.0.0.5.,\r\n"),
        QStringLiteral("RRND1.5-5:\r\n"),
    };
    const QStringList asked = {QStringLiteral("RND1.0."), QStringLiteral("RND1.3."),
                               QStringLiteral("RND1.5.")};
    QTest::newRow("nothing held") << three << QStringList{} << true << 0 << asked << 5 << qint64(5)
                                  << 5;
    // The keys match the three records of the first reply, so all 5 are read but only the 2 of the
    // second reply are listed.
    QTest::newRow("the older ones held") << three << QStringList{"8/1/1", "8/2/2", "8/3/3"} << true
                                         << 0 << asked << 2 << qint64(5) << 5;
    // After a restart of the system its indexes are lower than LastRecord:
    // a read to the end takes the newest index read.
    QTest::newRow("read to the end after a restart")
        << three << QStringList{} << true << 900 << asked << 5 << qint64(5) << 5;
    // Only the first reply is played, so the read stops at index 3; that is below 900, and
    // LastRecord stays at 900.
    QTest::newRow("ended early never moves LastRecord back")
        << three.mid(0, 1) << QStringList{} << false << 900 << asked.mid(0, 1) << 3 << qint64(3)
        << 900;
    QTest::newRow("ended early moves it on")
        << three.mid(0, 2) << QStringList{} << false << 1 << asked.mid(0, 2) << 5 << qint64(5) << 5;
}

void RecordSinkTest::memoryReadListsWhatWasNotHeld()
{
    QFETCH(QStringList, replies);
    QFETCH(QStringList, held);
    QFETCH(bool, complete);
    QFETCH(qint32, lastBefore);
    QFETCH(QStringList, commands);
    QFETCH(int, listed);
    QFETCH(qint64, read);
    QFETCH(qint32, lastAfter);

    Station s;
    for (const QString& k : held)
        s.sink.held.insert(k);
    s.model.LastRecord[1] = lastBefore;
    for (const QString& r : replies)
        s.link.Answer(r);
    MemoryRead memory(s.link, s.model, s.list, &s.sink, 1, {});
    bool more = true;
    // Bounded by the number of replies, so Step is not called without an answer waiting. In the
    // rows that end early the loop stops here with more still true.
    for (int i = 0; i < replies.size() && more; ++i)
        more = memory.Step();
    QCOMPARE(more, !complete);
    // Finish settles LastRecord: a complete read sets it to the newest index even if that is
    // lower, an incomplete one only raises it.
    memory.Finish(complete);
    QCOMPARE(s.link.sent, commands);
    QCOMPARE(s.list.RowCount(), listed);
    QCOMPARE(memory.RowsListed(), listed);
    QCOMPARE(memory.RecordsRead(), read);
    QCOMPARE(s.model.LastRecord[1], lastAfter);
    // Rows are numbered by what is listed, so records skipped as held leave no gap. The guard
    // avoids asking for row -1 of an empty list.
    if (listed > 0)
        QCOMPARE(s.list.Text(0, listed - 1), QString::number(listed));
}

// A request carries the index as a 32-bit integer: a header past 2147483647
// ends the read with its own message once the reply's records are taken, and
// LastRecord takes no more than the last index asked for.
void RecordSinkTest::memoryReadEndsAtTheLargestIndex_data()
{
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QString>("error"); // empty: read to its end
    QTest::addColumn<int>("listed");
    QTest::addColumn<qint32>("lastBefore");
    QTest::addColumn<qint32>("lastAfter");

    // Builds the expected message from the number of records read and the last index asked for;
    // the module in it is fixed at 1.
    const auto ended = [](qint64 read, qint32 last) {
        return QStringLiteral("Odczyt całej pamięci modułu 1 zakończony: indeks rekordu "
                              "przekroczyłby największy indeks, jaki przenosi protokół "
                              "(2147483647). Odczytano rekordów: %1, ostatni indeks: %2.")
            .arg(read)
            .arg(last);
    };
    // The header jumps from 0 to 2147000000, so the second request is already close to the limit.
    const QString first =
        QStringLiteral("RRND1.0-2147000000:0.1.8.406.1.0.0.1.,0.2.8.406.1.0.0.2.,\r\n");
    // 2148000000 cannot be asked for, yet the record in that reply still counts: 2 + 1 = 3.
    // LastRecord stops at 2147000000, the last index sent.
    QTest::newRow("a jump past the largest")
        << QStringList{first, QStringLiteral("RRND1.2147000000-2148000000:0.3.8.406.1.0.0.3.,\r\n")}
        << QStringList{"RND1.0.", "RND1.2147000000."} << ended(3, 2147000000) << 3 << 0
        << 2147000000;
    // 2147483647 itself still fits, so a third request goes out, and only its header, 2147483648,
    // ends the read. Records: 2 + 1 + 1 = 4.
    QTest::newRow("the largest is still asked for")
        << QStringList{first, QStringLiteral("RRND1.2147000000-2147483647:0.3.8.406.1.0.0.3.,\r\n"),
                       QStringLiteral("RRND1.2147483647-2147483648:0.4.8.406.1.0.0.4.,\r\n")}
        << QStringList{"RND1.0.", "RND1.2147000000.", "RND1.2147483647."} << ended(4, 2147483647)
        << 4 << 0 << 2147483647;
    // The index stays at the limit without passing it and the reply is empty, so this is an
    // ordinary end with no message.
    QTest::newRow("the memory ends at the largest")
        << QStringList{QStringLiteral("RRND1.0-2147483647:0.1.8.406.1.0.0.1.,\r\n"),
                       QStringLiteral("RRND1.2147483647-2147483647:\r\n")}
        << QStringList{"RND1.0.", "RND1.2147483647."} << QString() << 1 << 0 << 2147483647;
    // Nothing was asked for past index 0: LastRecord keeps its own.
    QTest::newRow("the first header past 64 bits")
        << QStringList{QStringLiteral("RRND1.0-99999999999999999999:0.1.8.406.1.0.0.1.,\r\n")}
        << QStringList{"RND1.0."} << ended(1, 0) << 1 << 900 << 900;
    // The record that does not convert is passed over as always; the end of
    // the read is what the operator is told.
    QTest::newRow("a record that does not convert on the way out")
        << QStringList{first, QStringLiteral("RRND1.2147000000-2148000000:3000000000.0.8.406.1.0."
                                             "0.3.,0.4.8.406.1.0.0.4.,\r\n")}
        << QStringList{"RND1.0.", "RND1.2147000000."} << ended(3, 2147000000) << 3 << 0
        << 2147000000;
}

void RecordSinkTest::memoryReadEndsAtTheLargestIndex()
{
    QFETCH(QStringList, replies);
    QFETCH(QString, error);
    QFETCH(int, listed);
    QFETCH(qint32, lastBefore);

    Station s;
    s.model.LastRecord[1] = lastBefore;
    for (const QString& r : replies)
        s.link.Answer(r);
    MemoryRead memory(s.link, s.model, s.list, &s.sink, 1, {});
    bool more = true;
    QString thrown;
    try {
        for (int i = 0; i < replies.size() && more; ++i)
            more = memory.Step();
    } catch (const Error& e) {
        thrown = e.message();
    }
    QCOMPARE(thrown, error);
    // When Step throws, more keeps its earlier true, so a read counts as complete only if nothing
    // was thrown and the last Step returned false.
    const bool complete = thrown.isEmpty() && !more;
    QCOMPARE(complete, error.isEmpty());
    // Called after a failure too, because that is when LastRecord takes the index reached.
    memory.Finish(complete);
    QTEST(s.link.sent, "commands");
    QCOMPARE(s.list.RowCount(), listed);
    QCOMPARE(memory.RecordsRead(), qint64(listed));
    QCOMPARE(s.list.Text(0, listed - 1), QString::number(listed));
    QTEST(s.model.LastRecord[1], "lastAfter");
}

// Off the exchange's path: the next command goes out at once, and a reply's
// rows are listed, in order and numbered on, once it is kept, even when the
// download that took it has gone.
void RecordSinkTest::pipelineListsWhatIsKeptInOrder()
{
    Station s;
    HeldPipeline pipeline;
    pipeline.link = &s.link;
    std::vector<int> scrolled;
    // Held by pointer so that the test can destroy the download while a reply is still waiting to
    // be kept.
    auto download = std::make_unique<RecordDownload>(s.link, s.model, s.list,
                                                     [&](int row) { scrolled.push_back(row); });
    download->SetPipeline(&pipeline);
    s.link.Answer(QStringLiteral("RRND0.0-2:3.32.0.406.14.7.30.5.,0.1.5.406.14.12.30.12.,\r\n"));
    s.link.Answer(QStringLiteral("RRND1.0-1:0.200.8.406.15.0.0.0.,\r\n"));
    download->RunDownloadPass();
    QCOMPARE(pipeline.held.size(), size_t(2));
    QCOMPARE(pipeline.held[0].commandsSent, 1);
    QCOMPARE(pipeline.held[1].commandsSent, 2);
    QCOMPARE(pipeline.held[0].records.size(), size_t(2));
    QCOMPARE(s.list.RowCount(), 0);
    QVERIFY(scrolled.empty());

    // Both records are flagged as new: two rows appear, and the callback gets one call with 1, the
    // row of the last one.
    pipeline.held[0].kept({1, 1});
    QCOMPARE(s.list.RowCount(), 2);
    QCOMPARE(s.list.Text(0, 1), QStringLiteral("2"));
    QCOMPARE(s.list.Text(4, 0), pipeline.held[0].records[0].value);
    QCOMPARE(scrolled, std::vector<int>{1});

    download.reset();
    // The row is still listed and numbered 3 without the download, but its scroll callback is no
    // longer called, so scrolled stays at one entry.
    pipeline.held[1].kept({1});
    QCOMPARE(s.list.RowCount(), 3);
    QCOMPARE(s.list.Text(0, 2), QStringLiteral("3"));
    QCOMPARE(s.list.Text(3, 2), QStringLiteral("Slave 1 A1"));
    QCOMPARE(scrolled, std::vector<int>{1});
}

void RecordSinkTest::memoryReadThroughAPipelineListsOnlyNew()
{
    Station s;
    HeldPipeline pipeline;
    pipeline.link = &s.link;
    s.link.Answer(
        QStringLiteral("RRND1.0-3:0.1.8.406.1.0.0.1.,0.2.8.406.1.0.0.2.,0.3.8.406.1.0.0.3.,\r\n"));
    s.link.Answer(QStringLiteral("RRND1.3-3:\r\n"));
    MemoryRead memory(s.link, s.model, s.list, pipeline, 1, {});
    QVERIFY(memory.Step());
    QVERIFY(!memory.Step());
    // Finish comes before anything is kept: the records read are known already, while rows wait
    // for the callback.
    memory.Finish(true);
    QCOMPARE(memory.RecordsRead(), 3);
    QCOMPARE(s.list.RowCount(), 0);
    QCOMPARE(pipeline.held.size(), size_t(1)); // a reply without records is not handed over
    // Only the second record is new, so it becomes row 1. LastRecord is 3 all the same, since it
    // follows the headers and not the rows.
    pipeline.held[0].kept({0, 1, 0});
    QCOMPARE(s.list.RowCount(), 1);
    QCOMPARE(memory.RowsListed(), 1);
    QCOMPARE(s.list.Text(0, 0), QStringLiteral("1"));
    QCOMPARE(s.model.LastRecord[1], 3);
}

// The class with Q_OBJECT is defined in this .cpp, so its moc output has to be included below for
// the program to link.
QTEST_GUILESS_MAIN(RecordSinkTest)
#include "test_recordsink.moc"
