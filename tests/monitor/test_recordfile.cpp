#include "model/Codepage.h"
#include "model/Error.h"
#include "model/Formatters.h"
#include "monitor/RecordFile.h"
#include "monitor/RecordList.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace
{

void addRow(RecordList& list, double number, const QStringList& texts)
{
    const int r = list.AppendRow();
    list.SetNumber(r, number);
    for (int c = 1; c <= texts.size(); ++c)
        list.SetText(c, r, texts[c - 1]);
}

QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

class RecordFileTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void doubleClickRowAndRelayRow();
    void oneRow();
    void codePage();
    void sortedListInItsShownOrder();
    void existingFileReplaced();
    void numberField_data();
    void numberField();
    void fileThatCannotBeCreated();
    void largeListOverManyBlocks();
    void writeThatFails_data();
    void writeThatFails();
    void defaultSuffix_data();
    void defaultSuffix();

private:
    QTemporaryDir dir_;
    QStringList log_;
    std::function<void(const QString&)> logLine_ = [this](const QString& l) { log_ << l; };
};

void RecordFileTest::init()
{
    log_.clear();
}

void RecordFileTest::doubleClickRowAndRelayRow()
{
    RecordList list;
    addRow(list, 0, {"", "17", "24", "", "1234", ""});
    addRow(list, 2, {"05-06-14", "12:30:06", "Master C1", "0", "", ""});
    addRow(list, 3, {"05-06-14", "12:30:07", "Slave 1 A1", "40.000", "mA", "8.00"});
    const QString path = dir_.filePath("pomiary.txt");
    SaveRecordList(list, path, logLine_);
    QCOMPARE(log_, QStringList{"2"});
    QCOMPARE(contents(path), QByteArray("0\t\t17\t24\t\t1234\t\r\n"
                                        "2\t05-06-14\t12:30:06\tMaster C1\t0\t\t\r\n"
                                        "3\t05-06-14\t12:30:07\tSlave 1 A1\t40.000\tmA\t8.00\r\n"));
}

void RecordFileTest::oneRow()
{
    RecordList list;
    list.AppendRow();
    const QString path = dir_.filePath("one.txt");
    SaveRecordList(list, path, logLine_);
    QCOMPARE(log_, QStringList{"0"});
    QCOMPARE(contents(path), QByteArray("0\t\t\t\t\t\t\r\n"));
}

void RecordFileTest::codePage()
{
    RecordList list;
    addRow(list, 1, {"", "", "Czujnik ciśnienia", "12,500", "°C", "żółć→"});
    const QString path = dir_.filePath("cp.txt");
    SaveRecordList(list, path, logLine_);
    QCOMPARE(contents(path), QByteArray("1\t\t\tCzujnik ci\x9C"
                                        "nienia\t12,500\t\xB0"
                                        "C\t\xBF\xF3\xB3\xE6?\r\n"));
}

void RecordFileTest::sortedListInItsShownOrder()
{
    RecordList list;
    addRow(list, 1, {"", "", "Slave 2 A1"});
    addRow(list, 2, {"", "", "Master B1"});
    addRow(list, 3, {"", "", "Slave 1 C2"});
    list.HeaderClick(3);
    const QString path = dir_.filePath("sorted.txt");
    SaveRecordList(list, path, logLine_);
    QCOMPARE(contents(path), QByteArray("2\t\t\tMaster B1\t\t\t\r\n"
                                        "3\t\t\tSlave 1 C2\t\t\t\r\n"
                                        "1\t\t\tSlave 2 A1\t\t\t\r\n"));
}

void RecordFileTest::existingFileReplaced()
{
    const QString path = dir_.filePath("old.txt");
    {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(5000, 'x'));
    }
    RecordList list;
    list.AppendRow();
    SaveRecordList(list, path, logLine_);
    QCOMPARE(contents(path), QByteArray("0\t\t\t\t\t\t\r\n"));
}

// The file's "Lp." is GeneralText of the number, whole numbers included.
void RecordFileTest::numberField_data()
{
    QTest::addColumn<double>("number");
    QTest::newRow("zero") << 0.0;
    QTest::newRow("negative zero") << -0.0;
    QTest::newRow("whole") << 12.0;
    QTest::newRow("negative whole") << -7.0;
    QTest::newRow("fifteen digits") << 999999999999999.0;
    QTest::newRow("sixteen digits") << 1e15;
    QTest::newRow("large negative") << -123456789012345678.0;
    QTest::newRow("fraction") << 1.5;
    QTest::newRow("small") << 0.00001;
    QTest::newRow("rounded to fifteen digits") << 0.1 + 0.2;
}

void RecordFileTest::numberField()
{
    QFETCH(double, number);
    RecordList list;
    addRow(list, number, {});
    const QString path = dir_.filePath("number.txt");
    SaveRecordList(list, path, logLine_);
    QCOMPARE(contents(path), ToCp1250(GeneralText(number)) + "\t\t\t\t\t\t\r\n");
}

void RecordFileTest::fileThatCannotBeCreated()
{
    RecordList list;
    list.AppendRow();
    const QString path = dir_.filePath("missing/pomiary.txt");
    try {
        SaveRecordList(list, path, logLine_);
        QFAIL("the file could not be created, yet no error came");
    } catch (const Error& e) {
        QCOMPARE(e.message(), QStringLiteral("No such file or directory"));
    }
    QVERIFY(log_.isEmpty());
    QVERIFY(!QFile::exists(path));
}

// Enough rows for many blocks, long fields, fractions in "Lp." and texts
// outside the code page, against the lines made one by one from the cells.
void RecordFileTest::largeListOverManyBlocks()
{
    RecordList list;
    QByteArray expected;
    const QString longText = QStringLiteral("Czujnik ciśnienia w zbiorniku numer %1, wejście A1");
    for (int r = 0; r < 70'000; ++r) {
        const double number = r % 97 == 0 ? r + 0.25 : r + 1;
        addRow(list, number,
               {QStringLiteral("05-06-%1").arg(r % 28 + 1), QStringLiteral("%1").arg(r),
                r % 1000 == 0 ? longText.arg(r) : QStringLiteral("Slave %1 A1").arg(r % 32),
                QString::number(r % 500) + QStringLiteral(".000"), r % 3 ? "°C" : "m³", ""});
        QStringList fields;
        for (int c = 0; c < RecordList::ColumnCount; ++c)
            fields << list.Text(c, r);
        expected += ToCp1250(fields.join(u'\t')) + "\r\n";
    }
    const QString path = dir_.filePath("large.txt");
    SaveRecordList(list, path, logLine_);
    QCOMPARE(log_, QStringList{"69999"});
    const QByteArray saved = contents(path);
    QCOMPARE(saved.size(), expected.size());
    QVERIFY(saved == expected);
}

void RecordFileTest::writeThatFails_data()
{
    QTest::addColumn<int>("rows");
    QTest::newRow("in the last block") << 3;
    QTest::newRow("in an early block") << 100'000;
}

void RecordFileTest::writeThatFails()
{
    QFETCH(int, rows);
    if (!QFile::exists("/dev/full"))
        QSKIP("no /dev/full here");
    RecordList list;
    for (int i = 0; i < rows; ++i)
        list.AppendRow();
    try {
        SaveRecordList(list, QStringLiteral("/dev/full"), logLine_);
        QFAIL("the write failed, yet no error came");
    } catch (const Error& e) {
        QCOMPARE(e.message(), QStringLiteral("No space left on device"));
    }
    QCOMPARE(log_, QStringList{QString::number(rows - 1)});
}

void RecordFileTest::defaultSuffix_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("saved");
    QTest::newRow("no extension") << "/home/op/dane"
                                  << "/home/op/dane.txt";
    QTest::newRow("own extension") << "/home/op/dane.csv"
                                   << "/home/op/dane.csv";
    QTest::newRow("txt") << "/home/op/dane.txt"
                         << "/home/op/dane.txt";
    QTest::newRow("dot in the folder only") << "/home/op.x/dane"
                                            << "/home/op.x/dane.txt";
    QTest::newRow("ends in a dot") << "/home/op/dane."
                                   << "/home/op/dane.txt";
    QTest::newRow("bare name") << "dane"
                               << "dane.txt";
    QTest::newRow("cancelled") << ""
                               << "";
}

void RecordFileTest::defaultSuffix()
{
    QFETCH(QString, typed);
    QFETCH(QString, saved);
    QCOMPARE(WithDefaultSuffix(typed), saved);
}

QTEST_GUILESS_MAIN(RecordFileTest)

#include "test_recordfile.moc"
