/*
 * Checks how a download pass turns "RRND" replies into rows of the record list and moves
 * LastRecord on, with a fake link in place of the connection. Each present module is asked
 * "RNDm.last."; the header of the reply up to the first colon names a module and its new
 * LastRecord, and the comma-ended pieces behind it become rows. Later tests compare the shown
 * values with those of the preview and the fast formatter with the plain one. LastRecord and the
 * list live in the Bench, so several passes on one Bench build on each other.
 */
#include "support/FakeCommander.h"

#include "model/Formatters.h"
#include "model/GridModel.h"
#include "model/SystemModel.h"
#include "monitor/Preview.h"
#include "monitor/RecordDownload.h"
#include "monitor/RecordList.h"

#include <QRegularExpression>
#include <QtTest>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace
{

QStringList row(const RecordList& list, int r)
{
    QStringList out;
    for (int c = 0; c < RecordList::ColumnCount; ++c)
        out << list.Text(c, r);
    return out;
}

// The module that answers, the list, and the rows the list was scrolled to.
struct Bench {
    FakeCommander link;
    SystemModel model;
    RecordList list;
    QList<int> scrolled;
    // The callback captures this Bench, so a Bench must stay where it was built. It notes each row
    // the download asks to scroll to.
    RecordDownload download{link, model, list, [this](int r) { scrolled << r; }};

    Bench()
    {
        // Only channel A1 of the MASTER gets a range and a unit; records of other channels show
        // what happens without them.
        model.ModulePresent[0] = 1;
        model.LowThreshold[0][0] = 0;
        model.HighThreshold[0][0] = 100;
        model.ChannelUnit[0][0] = QStringLiteral("mA");
    }

    // One pass over the MASTER alone with this reply.
    void pass(const QString& reply)
    {
        // Queued before the pass starts, since the pass asks for its reply straight away.
        link.Answer(reply + QStringLiteral("\r\n"));
        download.RunDownloadPass();
    }
};

} // namespace

class RecordDownloadTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void twoRecords();
    void headerWithoutRecords();
    void recordWithoutComma();
    void headerNamesAnotherModule();
    void replyWithoutColon();
    void headerThatDoesNotMatch();
    void recordCells_data();
    void recordCells();
    void timesOfTheDayOfTwoStations();
    void pieceLanguage_data();
    void pieceLanguage();
    void pieceThatDoesNotMatchIsSkipped();
    void headerOfModuleBeyondTables();
    void overflowingRecordKeepsTheOthers();
    void overflowingHeaderListsNothing();
    void numbersFollowThePosition();
    void failingExchangeEndsThePass();
    void notConnectedSendsNothing();
    void connectionTestedForEveryModule();
    void recordReadsAsPreview_data();
    void recordReadsAsPreview();
    void manyDistinctReadings();
    void fixedTextBufferMatchesFixedText();
};

void RecordDownloadTest::twoRecords()
{
    Bench b;
    b.model.LastRecord[0] = 1;
    b.pass("RRND0.1-2:3.32.0.86.14.12.30.5.,0.1.5.86.14.12.30.6.,");
    QCOMPARE(b.link.sent, QStringList{"RND0.1."});
    QCOMPARE(b.list.RowCount(), 2);
    // The first two fields are the reading, high part first: 3 * 256 + 32 = 800, or 8.00 mA, a
    // quarter of the way from 4 to 20 mA and so 25.000. The date field 86 is 5 * 16 + 6 and reads
    // 05-06.
    QCOMPARE(row(b.list, 0),
             (QStringList{"1", "05-06-14", "12:30:05", "Master A1", "25.000", "mA", "8.00"}));
    QCOMPARE(row(b.list, 1), (QStringList{"2", "05-06-14", "12:30:06", "Master B2", "0", "", ""}));
    QCOMPARE(b.model.LastRecord[0], 2);
    // One scroll for the whole reply, to its last row, and not one per record.
    QCOMPARE(b.scrolled, QList<int>{1});
    b.pass("RRND0.2-2:");
    // The new LastRecord is where the next command starts.
    QCOMPARE(b.link.sent.last(), QStringLiteral("RND0.2."));
}

void RecordDownloadTest::headerWithoutRecords()
{
    Bench b;
    b.pass("RRND0.2-2:");
    QCOMPARE(b.list.RowCount(), 0);
    // The header counts even without records, but with no row added there is nothing to scroll to.
    QCOMPARE(b.model.LastRecord[0], 2);
    QVERIFY(b.scrolled.isEmpty());
}

void RecordDownloadTest::recordWithoutComma()
{
    Bench b;
    b.pass("RRND0.0-2:3.32.0.86.14.12.30.5.,0.1.5.86.14.12.30.6.");
    // A record has to end in a comma. The second one has all its fields but no comma behind it,
    // and is left out.
    QCOMPARE(b.list.RowCount(), 1);
    QCOMPARE(b.list.Text(2, 0), QStringLiteral("12:30:05"));
}

void RecordDownloadTest::headerNamesAnotherModule()
{
    Bench b;
    b.model.ModulePresent[0] = 0;
    b.model.ModulePresent[3] = 1;
    b.model.LastRecord[3] = 4;
    b.pass("RRND7.0-9:");
    QCOMPARE(b.link.sent, QStringList{"RND3.4."});
    // The number goes to the module the header names, not to the one asked. Module 3 keeps its 4
    // and would be asked from there again.
    QCOMPARE(b.model.LastRecord[7], 9);
    QCOMPARE(b.model.LastRecord[3], 4);
}

void RecordDownloadTest::replyWithoutColon()
{
    Bench b;
    b.model.LastRecord[0] = 5;
    b.pass("RRND0.5-7 3.32.0.86.14.12.30.5.,");
    // Without a colon there is neither a header nor records, so the whole reply is ignored.
    QCOMPARE(b.list.RowCount(), 0);
    QCOMPARE(b.model.LastRecord[0], 5);
}

// The header is searched, not anchored; a header that does not match leaves
// LastRecord, while its records are listed.
void RecordDownloadTest::headerThatDoesNotMatch()
{
    Bench b;
    b.pass("xyRRND0.1-6:");
    QCOMPARE(b.model.LastRecord[0], 6);
    b.pass("RRND0.x-8:3.32.0.86.14.12.30.5.,");
    QCOMPARE(b.model.LastRecord[0], 6);
    QCOMPARE(b.list.RowCount(), 1);
    // The header ends at the first ":"; a match further on is a record's business.
    b.pass("RRND:RRND0.1-9:");
    QCOMPARE(b.model.LastRecord[0], 6);
}

void RecordDownloadTest::recordCells_data()
{
    QTest::addColumn<QString>("record");
    QTest::addColumn<QStringList>("cells"); // columns 1..6
    QTest::newRow("A1 of the MASTER")
        << "3.32.0.86.14.12.30.5."
        << QStringList{"05-06-14", "12:30:05", "Master A1", "25.000", "mA", "8.00"};
    // A sensor number is module * 8 + channel, with channels 0 to 3 as A1 to A4, 4 and 5 as B, 6
    // and 7 as C. 13 is 1 * 8 + 5, slave 1 B2; 254 is 31 * 8 + 6, slave 31 C1.
    QTest::newRow("sensor 13") << "0.0.13.86.14.12.30.5."
                               << QStringList{"05-06-14", "12:30:05", "Slave 1 B2", "0", "", ""};
    QTest::newRow("sensor 254") << "0.1.254.86.14.12.30.5."
                                << QStringList{"05-06-14", "12:30:05", "Slave 31 C1", "0", "", ""};
    // 1 * 256 + 144 = 400 is 4 mA, the lower end of the range. Slave 1 has no unit set, so that
    // cell stays empty.
    QTest::newRow("A3 of slave 1 at 4 mA")
        << "1.144.10.85.17.13.5.9."
        << QStringList{"05-05-17", "13:05:09", "Slave 1 A3", "0.000", "", "4.00"};
    QTest::newRow("date 00-00-00")
        << "0.0.4.0.0.0.0.0." << QStringList{"00-00-00", "00:00:00", "Master B1", "0", "", ""};
    // 201 is 12 * 16 + 9, which gives 12-09.
    QTest::newRow("date 12-09-31") << "0.0.4.201.31.23.59.59."
                                   << QStringList{"12-09-31", "23:59:59", "Master B1", "0", "", ""};
    // Fields stay text: a single digit is padded to two, while longer ones keep their leading
    // zeros and are not checked against a clock.
    QTest::newRow("fields kept as received")
        << "0.0.4.86.007.123.7.0000."
        << QStringList{"05-06-007", "123:07:0000", "Master B1", "0", "", ""};
    // 4 * 256 + 210 = 1234 is 12.34 mA. The value is (1234 - 400) / 1600 * 100 = 52.125, which
    // four digits turn into 52.13 and the three decimals into 52.130.
    QTest::newRow("reading 1234") << "4.210.0.86.14.12.30.5."
                                  << QStringList{"05-06-14", "12:30:05", "Master A1",
                                                 "52.130",   "mA",       "12.34"};
    QTest::newRow("reading 65535")
        << "255.255.0.86.14.12.30.5."
        << QStringList{"05-06-14", "12:30:05", "Master A1", "4071.000", "mA", "655.40"};
    // 16777216 * 256 is 4294967296, exactly 2 to the power 32. Worked out in 32 bits it would
    // become 0 and look like a reading of no current.
    QTest::newRow("reading beyond 32 bits is not wrapped")
        << "16777216.0.0.86.14.12.30.5."
        << QStringList{"05-06-14", "12:30:05", "Master A1", "2.684E008", "mA", "4.295E07"};
    QTest::newRow("relay whatever its reading")
        << "7.208.6.86.14.12.30.5."
        << QStringList{"05-06-14", "12:30:05", "Master C1", "0", "", ""};
    // Module 32 has no thresholds and no unit: the current only.
    QTest::newRow("A2 of module 32")
        << "3.32.257.86.14.12.30.5."
        << QStringList{"05-06-14", "12:30:05", "Slave 32 A2", "", "", "8.00"};
    QTest::newRow("B1 of module 40")
        << "0.1.324.86.14.12.30.5."
        << QStringList{"05-06-14", "12:30:05", "Slave 40 B1", "0", "", ""};
}

void RecordDownloadTest::recordCells()
{
    QFETCH(QString, record);
    QFETCH(QStringList, cells);
    Bench b;
    b.pass("RRND0.0-1:" + record + ",");
    QCOMPARE(b.list.RowCount(), 1);
    // The first cell is the row number, the same for each case, so the table leaves it out.
    QCOMPARE(row(b.list, 0), QStringList{"1"} + cells);
}

// The times of the day are remembered an hour at a time: the same minute and
// second of other hours, the hours' edges and a time given with leading
// zeros, in two stations each with its own list, whichever hour came first.
void RecordDownloadTest::timesOfTheDayOfTwoStations()
{
    const QStringList times = {"12.30.5", "13.30.5", "0.0.0",     "23.59.59", "12.30.5",
                               "13.0.59", "0.59.0",  "12.030.05", "13.30.5",  "23.0.0"};
    const QStringList shown = {"12:30:05", "13:30:05", "00:00:00",  "23:59:59", "12:30:05",
                               "13:00:59", "00:59:00", "12:030:05", "13:30:05", "23:00:00"};
    QString forward, backward;
    for (qsizetype i = 0; i < times.size(); ++i) {
        forward += QStringLiteral("3.32.0.86.14.%1.,").arg(times[i]);
        // The same times from last to first, so entry i here is entry 9 - i of the forward list.
        backward += QStringLiteral("3.32.0.86.14.%1.,").arg(times[times.size() - 1 - i]);
    }
    Bench one, other;
    one.pass("RRND0.0-10:" + forward);
    other.pass("RRND0.0-10:" + backward);
    // The second pass on this Bench appends rows 10 to 19 behind the first ten.
    one.pass("RRND0.10-20:" + backward);
    QCOMPARE(one.list.RowCount(), 20);
    QCOMPARE(other.list.RowCount(), 10);
    for (int r = 0; r < 10; ++r) {
        QCOMPARE(one.list.Text(2, r), shown[r]);
        QCOMPARE(other.list.Text(2, r), shown[9 - r]);
        QCOMPARE(one.list.Text(2, 10 + r), shown[9 - r]);
    }
}

// Each piece is listed exactly when the record expression matches it.
void RecordDownloadTest::pieceLanguage_data()
{
    QTest::addColumn<QString>("piece");
    QTest::newRow("eight fields") << "1.2.3.4.5.6.7.8.,";
    // The expression is not anchored at its end, so further fields or other text after the eighth
    // point do no harm.
    QTest::newRow("nine fields") << "1.2.3.4.5.6.7.8.9.,";
    QTest::newRow("text after the match") << "1.2.3.4.5.6.7.8.x y,";
    QTest::newRow("seven fields") << "1.2.3.4.5.6.7.,";
    // The point behind the eighth field is part of the record; the comma does not stand in for it.
    QTest::newRow("last field without point") << "1.2.3.4.5.6.7.8,";
    QTest::newRow("empty field") << "1..3.4.5.6.7.8.,";
    QTest::newRow("blank in front") << " 1.2.3.4.5.6.7.8.,";
    QTest::newRow("line break in front") << "\r\n1.2.3.4.5.6.7.8.,";
    QTest::newRow("sign") << "+1.2.3.4.5.6.7.8.,";
    // Without the Unicode option \d means 0 to 9 only, so digits of other scripts must be refused
    // here and in the next row.
    QTest::newRow("other digits") << QString::fromUtf8("\u0661.2.3.4.5.6.7.8.,");
    QTest::newRow("wide digits") << QString::fromUtf8("1.2.\uFF13.4.5.6.7.8.,");
    QTest::newRow("empty piece") << ",";
    QTest::newRow("long fields") << "0001.0002.0003.0004.0005.0006.0007.0008.,";
}

void RecordDownloadTest::pieceLanguage()
{
    QFETCH(QString, piece);
    // Serves as the reference: a hand-written parser in the download has to agree with it on every
    // piece of the table.
    static const QRegularExpression record(QStringLiteral(
        "^(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\.(\\d+)\\."));
    Bench b;
    b.pass("RRND0.0-1:" + piece);
    QCOMPARE(b.list.RowCount(), record.match(piece).hasMatch() ? 1 : 0);
}

void RecordDownloadTest::pieceThatDoesNotMatchIsSkipped()
{
    Bench b;
    b.pass("RRND0.0-3:3.32.0.86.14.12.30.5.,ERR,1.2.3.,0.1.5.86.14.12.30.6.,");
    QCOMPARE(b.list.RowCount(), 2);
    QCOMPARE(b.list.Text(2, 1), QStringLiteral("12:30:06"));
    // Numbers count the rows listed, not the pieces received: the fourth piece becomes row 2.
    QCOMPARE(b.list.Text(0, 1), QStringLiteral("2"));
    QCOMPARE(b.model.LastRecord[0], 3);
}

void RecordDownloadTest::headerOfModuleBeyondTables()
{
    Bench b;
    b.model.LastRecord[0] = 1;
    b.pass("RRND32.0-5:3.32.0.86.14.12.30.5.,");
    QCOMPARE(b.list.RowCount(), 1);
    // Module 32 has no entry in the tables. Its record is listed, yet no LastRecord may change,
    // not even that of the module asked.
    for (int m = 0; m < ModuleCount; ++m)
        QCOMPARE(b.model.LastRecord[m], m == 0 ? 1 : 0);
    // A module number too large to convert is a failed conversion, not a module.
    b.link.Answer("RRND4294967296.0-5:\r\n");
    // 4294967296 cut to 32 bits would be 0, and the header would then move the MASTER's LastRecord
    // to 5. The check below rules that out.
    QVERIFY_THROWS_EXCEPTION(Error, b.download.RunDownloadPass());
    QCOMPARE(b.model.LastRecord[0], 1);
}

void RecordDownloadTest::overflowingRecordKeepsTheOthers()
{
    Bench b;
    b.model.ModulePresent[1] = 1;
    b.model.LastRecord[0] = 1;
    b.link.Answer("RRND0.1-4:3.32.0.86.14.12.30.5.,0.1.2147483648.86.14.12.30.6.,"
                  "0.1.5.86.14.12.30.7.,\r\n");
    try {
        b.download.RunDownloadPass();
        QFAIL("the overflowing record was not reported");
    } catch (const Error& e) {
        QCOMPARE(e.message(), QStringLiteral("'2147483648' is not a valid integer value"));
    }
    // The bad record is skipped and the one behind it still listed; the error is thrown once the
    // reply has been worked through and the list scrolled.
    QCOMPARE(b.list.RowCount(), 2);
    QCOMPARE(b.list.Text(2, 0), QStringLiteral("12:30:05"));
    QCOMPARE(b.list.Text(2, 1), QStringLiteral("12:30:07"));
    QCOMPARE(b.list.Text(0, 1), QStringLiteral("2"));
    QCOMPARE(b.scrolled, QList<int>{1});
    // LastRecord moves on despite the error, so the next pass asks from 4 and does not meet the
    // bad record again.
    QCOMPARE(b.model.LastRecord[0], 4);
    // The error ended the pass before module 1.
    QCOMPARE(b.link.sent, QStringList{"RND0.1."});
    b.link.Answer("RRND0.4-4:\r\n").Answer("RRND1.0-0:\r\n");
    b.download.RunDownloadPass();
    QCOMPARE(b.link.sent, (QStringList{"RND0.1.", "RND0.4.", "RND1.0."}));
}

void RecordDownloadTest::overflowingHeaderListsNothing()
{
    Bench b;
    b.model.LastRecord[0] = 1;
    b.link.Answer("RRND0.1-99999999999:3.32.0.86.14.12.30.5.,\r\n");
    QVERIFY_THROWS_EXCEPTION(Error, b.download.RunDownloadPass());
    QCOMPARE(b.list.RowCount(), 0);
    // Here LastRecord stays, unlike with a bad record, so the same records are asked for again in
    // the next pass.
    QCOMPARE(b.model.LastRecord[0], 1);
}

// Rows are numbered by their position: a row the preview's double-click added
// earlier shifts the numbers.
void RecordDownloadTest::numbersFollowThePosition()
{
    Bench b;
    b.list.AppendRow();
    b.pass("RRND0.0-2:3.32.0.86.14.12.30.5.,0.1.5.86.14.12.30.6.,");
    QCOMPARE(b.list.Text(0, 1), QStringLiteral("2"));
    QCOMPARE(b.list.Text(0, 2), QStringLiteral("3"));
    QCOMPARE(b.scrolled, QList<int>{2});
}

void RecordDownloadTest::failingExchangeEndsThePass()
{
    Bench b;
    b.model.ModulePresent[1] = 1;
    b.model.ModulePresent[2] = 1;
    b.link.TimeOut();
    try {
        b.download.RunDownloadPass();
        QFAIL("the failing exchange was not reported");
    } catch (const Error& e) {
        QCOMPARE(e.message(), QStringLiteral("Read Timeout"));
    }
    // Modules 1 and 2 are present but are not asked after the failure.
    QCOMPARE(b.link.sent, QStringList{"RND0.0."});
}

void RecordDownloadTest::notConnectedSendsNothing()
{
    Bench b;
    b.link.Disconnect();
    b.download.RunDownloadPass();
    QVERIFY(b.link.sent.isEmpty());
}

// The MASTER closes the connection right after its reply to module 0: the pass
// asks the link again before module 5 and sends nothing more.
void RecordDownloadTest::connectionTestedForEveryModule()
{
    FakeCommander link;
    SystemModel model;
    RecordList list;
    // Two modules that are not neighbours, so the pass has to skip absent ones before it comes to
    // the second test of the connection.
    model.ModulePresent[0] = model.ModulePresent[5] = 1;
    link.AnswerThenClose("RRND0.0-1:\r\n");
    RecordDownload download(link, model, list, {});
    download.RunDownloadPass();
    QCOMPARE(link.sent, QStringList{"RND0.0."});
    QVERIFY(!link.Connected());
}

void RecordDownloadTest::recordReadsAsPreview_data()
{
    QTest::addColumn<int>("reading");
    QTest::addColumn<double>("low");
    QTest::addColumn<double>("high");
    QTest::addColumn<QString>("value");
    QTest::newRow("8 mA") << 800 << 0.0 << 100.0 << "25.000";
    QTest::newRow("4 mA is Low") << 400 << 0.0 << 100.0 << "0.000";
    QTest::newRow("12 mA") << 1200 << 0.0 << 100.0 << "50.000";
    QTest::newRow("20 mA is High") << 2000 << 0.0 << 100.0 << "100.000";
    QTest::newRow("below 4 mA") << 300 << 0.0 << 100.0 << "-6.250";
    QTest::newRow("no current") << 0 << 0.0 << 100.0 << "-25.000";
    QTest::newRow("above 20 mA") << 2400 << 0.0 << 100.0 << "125.000";
    // High may lie below Low: 1000 is 0.375 of the span, and 100 - 0.375 * 100 gives 62.5.
    QTest::newRow("falling line") << 1000 << 100.0 << 0.0 << "62.500";
    // 834 / 1600 of the span of 49.8 is about 25.958. Added to -12.5 that is 13.458, or 13.46 in
    // four digits.
    QTest::newRow("offset and fraction") << 1234 << -12.5 << 37.3 << "13.460";
    QTest::newRow("exponent form") << 2000 << 0.0 << 20000.0 << "2E004";
    QTest::newRow("largest reading") << 65535 << 0.1 << 0.7 << "24.530";
}

// The list and the preview show the same value for the same reading, so a
// value saved from the list is the one the operator saw in the preview.
void RecordDownloadTest::recordReadsAsPreview()
{
    QFETCH(int, reading);
    QFETCH(double, low);
    QFETCH(double, high);
    QFETCH(QString, value);
    Bench b;
    b.model.LowThreshold[0][0] = low;
    b.model.HighThreshold[0][0] = high;
    // The record carries the reading in two parts, 1234 as 4 and 210, while the preview's reply
    // further down carries it whole.
    b.pass(
        QStringLiteral("RRND0.0-1:%1.%2.0.86.14.12.30.5.,").arg(reading / 256).arg(reading % 256));
    QCOMPARE(b.list.Text(4, 0), value);

    GridModel grid{Preview::Columns()};
    grid.AppendRows(ModuleCount);
    Preview preview{b.link, b.model, grid, b.list};
    b.link.Answer(QStringLiteral("RCR0.255.%1.400.400.400.1.0.1.0.5-6-7.12-30-5\r\n").arg(reading));
    preview.RunPreviewPass();
    // The preview puts the unit into the same cell after two blanks; the list has a column of its
    // own for it.
    QCOMPARE(grid.Text(1, 0), value + QStringLiteral("  mA"));
}

// More distinct readings than the decoder keeps texts for: every row must
// still show its own value and current.
void RecordDownloadTest::manyDistinctReadings()
{
    Bench b;
    // Low -400 and High 1200 make the value of reading i exactly i - 800.
    b.model.LowThreshold[0][0] = -400;
    b.model.HighThreshold[0][0] = 1200;
    constexpr int Records = 150'000;
    QString reply;
    for (int i = 0; i < Records; ++i) {
        // Sends the records in replies of 700. A full batch goes out when the next one begins, so
        // the last one, 200 records, needs the call after the loop.
        if (i % 700 == 0) {
            if (!reply.isEmpty())
                b.pass(reply);
            reply = QStringLiteral("RRND0.0-1:");
        }
        reply += QStringLiteral("%1.%2.0.86.14.12.30.5.,").arg(i / 256).arg(i % 256);
    }
    b.pass(reply);
    QCOMPARE(b.list.RowCount(), Records);
    for (int i = 0; i < Records; ++i) {
        // The expected texts come from FixedText, and as each reading differs, a text taken over
        // from another reading would show. The value is -400 + (i - 400) / 1600 * 1600 = i - 800.
        QCOMPARE(b.list.Text(4, i), FixedText(i - 800, 4, 3, u'.'));
        QCOMPARE(b.list.Text(6, i), FixedText(i / 100.0, 4, 2, u'.'));
    }
}

void RecordDownloadTest::fixedTextBufferMatchesFixedText()
{
    std::vector<double> values{0.0,   -0.0,   0.0005, -0.0005, 9999.4, 9999.6, 99995,  12345.6,
                               1e15,  1e-300, 5e-324, 2.675,   -2.5,   655.35, 0.125,  1e22,
                               -1e-5, 0.0049, 0.005,  999.95,  -999.5, 1e4,    123.456};
    // Straight lines from -10 up to several upper ends, sampled at every seventh reading, so the
    // values are the kind that scaling produces.
    for (double high : {100.0, 112.5, 20000.0, 1e6, 0.002})
        for (int r = 0; r <= 65535; r += 7)
            values.push_back(-10 + (high + 10) / 2000 * r);
    // A fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937_64 random(11);
    for (int i = 0; i < 50'000; ++i) {
        // Random bit patterns spread over the whole range of exponents. NaN and infinities are
        // left out here and added once below.
        const double bits = std::bit_cast<double>(random());
        if (std::isfinite(bits))
            values.push_back(bits);
        // Magnitudes from 1e-8 to just under 1e12, where the switch between fixed and exponent
        // form happens far more often than among random bits.
        const double magnitude = std::pow(10.0, double(random() % 2000) / 100 - 8);
        values.push_back(random() % 2 ? magnitude : -magnitude);
    }
    values.push_back(std::numeric_limits<double>::quiet_NaN());
    values.push_back(std::numeric_limits<double>::infinity());
    values.push_back(-std::numeric_limits<double>::infinity());
    values.push_back(std::numeric_limits<double>::max());
    // The last pair asks for more decimals than significant digits, and {1, 0} rounds to a single
    // digit.
    const std::pair<int, int> formats[] = {{4, 3}, {4, 2}, {1, 0}, {15, 3}, {6, 0}, {3, 5}};
    std::u16string text;
    for (double v : values) {
        for (auto [precision, decimals] : formats) {
            for (QChar separator : {QChar(u'.'), QChar(u',')}) {
                // AppendFixedText adds to the end of the buffer, so without this the previous text
                // would stand in front.
                text.clear();
                AppendFixedText(text, v, precision, decimals, separator);
                const QString expected = FixedText(v, precision, decimals, separator);
                // The first difference ends the test. The message prints the value with 17 digits,
                // enough to get back the same double.
                if (QStringView(text) != expected)
                    QFAIL(qPrintable(QStringLiteral("%1 (%2, %3): %4 instead of %5")
                                         .arg(v, 0, 'g', 17)
                                         .arg(precision)
                                         .arg(decimals)
                                         .arg(QStringView(text))
                                         .arg(expected)));
            }
        }
    }
}

QTEST_GUILESS_MAIN(RecordDownloadTest)

#include "test_recorddownload.moc"
