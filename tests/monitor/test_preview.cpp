/*
 * Checks the preview's polling pass and its double-click snapshot against a fake link that hands
 * out queued replies and records the commands. The pass sends "CRn.255." for each present module
 * and fills grid row n, while labels, thresholds and units follow the module named in the reply.
 * The double-click uses the other exchange routine, recorded in sentOnce, and writes to the
 * clicked cell and to a new row of the record list. Each test builds its own Bench, and replies
 * must be queued before the call that uses them.
 */
#include "support/FakeCommander.h"

#include "model/GridModel.h"
#include "model/SystemModel.h"
#include "monitor/Preview.h"
#include "monitor/RecordList.h"

#include <QtTest>

namespace
{

// The reply to "CR" n ".255." naming `module`, with the four loop currents.
QString allChannels(const QString& module, const QList<int>& currents,
                    const QString& states = QStringLiteral("1.0.1.0"))
{
    // For module "0" and currents 400, 800, 1200, 2000 this builds
    // "RCR0.255.400.800.1200.2000.1.0.1.0.5-6-7.12-30-5" and the line end.
    QString reply = QStringLiteral("RCR") + module + QStringLiteral(".255.");
    for (int c : currents)
        reply += QString::number(c) + u'.';
    return reply + states + QStringLiteral(".5-6-7.12-30-5\r\n");
}

QStringList gridRow(const GridModel& grid, int r)
{
    QStringList out;
    for (int c = 0; c < grid.ColumnCount(); ++c)
        out << grid.Text(c, r);
    return out;
}

struct Bench {
    FakeCommander link;
    SystemModel model;
    GridModel grid{Preview::Columns()};
    RecordList list;
    // Declared last because it is given the four members above, which have to exist first.
    Preview preview{link, model, grid, list};

    Bench()
    {
        // One row for each possible module, so a row's index is the number of the module asked.
        grid.AppendRows(ModuleCount);
        model.ModulePresent[0] = 1;
        for (int k = 0; k < AnalogCount; ++k) {
            model.HighThreshold[0][k] = 100;
            model.ChannelUnit[0][k] = QStringLiteral("mA");
        }
    }
};

} // namespace

class PreviewTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void columns();
    void scaledCurrents_data();
    void scaledCurrents();
    void moduleLabel_data();
    void moduleLabel();
    void replyNamingAnotherModule();
    void replyNamingModuleBeyondTables();
    void replyThatDoesNotMatch();
    void onlyTheMaster();
    void notConnectedSendsNothing();
    void overflowingCurrentEndsThePass();
    void doubleClickModuleColumn();
    void doubleClickOnEmptyList();
    void doubleClickNumbersByIndex();
    void doubleClickReplyThatDoesNotMatch();
};

void PreviewTest::columns()
{
    const QList<GridColumn> columns = Preview::Columns();
    QStringList headers;
    QList<int> widths;
    for (const GridColumn& c : columns) {
        headers << c.header;
        widths << c.width;
        QCOMPARE(c.kind, GridColumn::Text);
        QVERIFY(!c.editable);
    }
    // The order matters beyond the looks: a double-click derives the channel from the column, as
    // column minus one.
    QCOMPARE(headers, (QStringList{"Moduł", "A1", "A2", "A3", "A4", "B1", "B2", "C1", "C2"}));
    QCOMPARE(widths, (QList<int>{62, 85, 85, 85, 85, 40, 40, 30, 30}));
}

void PreviewTest::scaledCurrents_data()
{
    QTest::addColumn<int>("current");
    QTest::addColumn<double>("high");
    QTest::addColumn<QString>("text");
    // Currents come in hundredths of a milliampere, and 4 to 20 mA spans Low to High: 1200 gives
    // (1200 - 400) / 1600 * 100 = 50. Values outside the span are not clamped, so 300 gives -6.25
    // and 2400 gives 125.
    QTest::newRow("4 mA") << 400 << 100.0 << "0.000  mA";
    QTest::newRow("12 mA") << 1200 << 100.0 << "50.000  mA";
    QTest::newRow("20 mA") << 2000 << 100.0 << "100.000  mA";
    QTest::newRow("below 4 mA") << 300 << 100.0 << "-6.250  mA";
    QTest::newRow("above 20 mA") << 2400 << 100.0 << "125.000  mA";
    QTest::newRow("exponent form") << 2000 << 20000.0 << "2E004  mA";
}

void PreviewTest::scaledCurrents()
{
    QFETCH(int, current);
    QFETCH(double, high);
    QFETCH(QString, text);
    Bench b;
    // Channel 2 is the third current of the reply and stands in column 3, behind the label.
    b.model.HighThreshold[0][2] = high;
    b.link.Answer(allChannels("0", {400, 400, current, 400}));
    b.preview.RunPreviewPass();
    QCOMPARE(b.grid.Text(3, 0), text);
}

void PreviewTest::moduleLabel_data()
{
    QTest::addColumn<QString>("named");
    QTest::addColumn<QString>("label");
    QTest::newRow("master") << "0"
                            << "Master";
    QTest::newRow("slave 12") << "12"
                              << "Slave 12";
    // The label is decided on the text received, not on its number: "00" is not "0" and so counts
    // as a slave.
    QTest::newRow("as received") << "00"
                                 << "Slave 00";
}

void PreviewTest::moduleLabel()
{
    QFETCH(QString, named);
    QFETCH(QString, label);
    Bench b;
    b.model.ModulePresent[12] = 1;
    // The same reply is queued for both commands, so rows 0 and 12 end up with the same label
    // although different modules were asked.
    b.link.Answer(allChannels(named, {400, 800, 1200, 2000}, "1.0.0.1"), 2);
    b.preview.RunPreviewPass();
    QCOMPARE(b.link.sent, (QStringList{"CR0.255.", "CR12.255."}));
    QCOMPARE(b.grid.Text(0, 0), label);
    QCOMPARE(b.grid.Text(0, 12), label);
}

void PreviewTest::replyNamingAnotherModule()
{
    Bench b;
    b.model.ModulePresent[2] = 1;
    b.model.LowThreshold[5][1] = 10;
    b.model.HighThreshold[5][1] = 20;
    b.model.ChannelUnit[5][1] = QStringLiteral("bar");
    b.link.Answer(allChannels("0", {400, 400, 400, 400}))
        .Answer(allChannels("5", {400, 2000, 0, 0}, "0.1.1.0"));
    b.preview.RunPreviewPass();
    // Row 2 belongs to the module asked, but the scaling is that of module 5: 2000 on 10 to 20
    // gives 20.000 bar. Its other channels have no thresholds or unit, which leaves 0.000 and the
    // two blanks.
    QCOMPARE(gridRow(b.grid, 2), (QStringList{"Slave 5", "0.000  ", "20.000  bar", "0.000  ",
                                              "0.000  ", "0", "1", "1", "0"}));
    QCOMPARE(gridRow(b.grid, 5), QStringList(9, QString()));
}

// A module the tables have no entry for: labelled and its contacts and relays
// shown, its analog cells empty.
void PreviewTest::replyNamingModuleBeyondTables()
{
    Bench b;
    b.link.Answer(allChannels("40", {400, 800, 1200, 2000}, "1.1.0.0"));
    b.preview.RunPreviewPass();
    QCOMPARE(gridRow(b.grid, 0), (QStringList{"Slave 40", "", "", "", "", "1", "1", "0", "0"}));
}

void PreviewTest::replyThatDoesNotMatch()
{
    Bench b;
    b.link.Answer(allChannels("0", {400, 800, 1200, 2000})).Answer("RCR0.255.400.ERR\r\n");
    b.preview.RunPreviewPass();
    const QStringList before = gridRow(b.grid, 0);
    b.preview.RunPreviewPass();
    // A reply that doesn't match is passed over without an error, and the row keeps what the first
    // pass showed.
    QCOMPARE(gridRow(b.grid, 0), before);
    QCOMPARE(b.link.sent.size(), 2);
}

void PreviewTest::onlyTheMaster()
{
    Bench b;
    b.link.Answer(allChannels("0", {400, 800, 1200, 2000}));
    b.preview.RunPreviewPass();
    QCOMPARE(b.link.sent, QStringList{"CR0.255."});
    QCOMPARE(gridRow(b.grid, 0), (QStringList{"Master", "0.000  mA", "25.000  mA", "50.000  mA",
                                              "100.000  mA", "1", "0", "1", "0"}));
    QCOMPARE(gridRow(b.grid, 1), QStringList(9, QString()));
}

void PreviewTest::notConnectedSendsNothing()
{
    Bench b;
    b.link.Disconnect();
    b.preview.RunPreviewPass();
    QVERIFY(b.link.sent.isEmpty());
    QCOMPARE(gridRow(b.grid, 0), QStringList(9, QString()));
}

void PreviewTest::overflowingCurrentEndsThePass()
{
    Bench b;
    b.model.ModulePresent[1] = 1;
    b.link.Answer(QStringLiteral("RCR0.255.400.2147483648.400.400.1.0.1.0.5-6-7.12-30-5\r\n"));
    try {
        b.preview.RunPreviewPass();
        QFAIL("the overflowing current was not reported");
    } catch (const Error& e) {
        QCOMPARE(e.message(), QStringLiteral("'2147483648' is not a valid integer value"));
    }
    // The error ends the pass, so module 1 is not asked. The cells are filled one by one: the
    // label and A1 from before the bad current stay, and A2 was never set.
    QCOMPARE(b.link.sent, QStringList{"CR0.255."});
    QCOMPARE(b.grid.Text(0, 0), QStringLiteral("Master"));
    QCOMPARE(b.grid.Text(1, 0), QStringLiteral("0.000  mA"));
    QCOMPARE(b.grid.Text(2, 0), QString());
}

void PreviewTest::doubleClickModuleColumn()
{
    Bench b;
    b.grid.SetText(0, 3, QStringLiteral("Slave 3"));
    b.link.Answer("RRI17N24V1234\r\n");
    b.preview.ListCellSnapshot(0, 3);
    // The module column is column 0, which makes the channel -1.
    QCOMPARE(b.link.sentOnce, QStringList{"CR3.-1."});
    QVERIFY(b.link.sent.isEmpty());
    // The number behind V replaces the text of the clicked cell, even the label. In the list row
    // the numbers behind I, N and V go to columns 2, 3 and 5.
    QCOMPARE(b.grid.Text(0, 3), QStringLiteral("1234"));
    QCOMPARE(b.list.RowCount(), 1);
    QStringList cells;
    for (int c = 0; c < RecordList::ColumnCount; ++c)
        cells << b.list.Text(c, 0);
    QCOMPARE(cells, (QStringList{"0", "", "17", "24", "", "1234", ""}));
}

void PreviewTest::doubleClickOnEmptyList()
{
    Bench b;
    b.link.Answer("RRI1N2V3\r\n");
    b.preview.ListCellSnapshot(2, 3);
    QCOMPARE(b.link.sentOnce, QStringList{"CR3.1."});
    QCOMPARE(b.list.RowCount(), 1);
    QCOMPARE(b.list.Number(0), 0.0);
    QCOMPARE(b.grid.Text(2, 3), QStringLiteral("3"));
}

void PreviewTest::doubleClickNumbersByIndex()
{
    Bench b;
    b.list.AppendRow();
    b.list.SetNumber(0, 1);
    b.link.Answer("RRI1N2V3\r\n");
    b.preview.ListCellSnapshot(8, 31);
    QCOMPARE(b.link.sentOnce, QStringList{"CR31.7."});
    // The new row gets its index as number. Counting on from the 1 in the row before would give 2.
    QCOMPARE(b.list.Number(1), 1.0);
}

void PreviewTest::doubleClickReplyThatDoesNotMatch()
{
    Bench b;
    b.grid.SetText(1, 0, QStringLiteral("50.000  mA"));
    b.link.Answer("RCR0.0.1.0-0-0.0-0-0\r\n");
    b.preview.ListCellSnapshot(1, 0);
    // The reply lacks the RRI form, so neither the list nor the clicked cell may change.
    QCOMPARE(b.list.RowCount(), 0);
    QCOMPARE(b.grid.Text(1, 0), QStringLiteral("50.000  mA"));
    // No focused cell: nothing is sent.
    b.preview.ListCellSnapshot(-1, -1);
    // Column 9 is one past the last, so like -1 it names no cell. The count below still holds just
    // the first command.
    b.preview.ListCellSnapshot(9, 0);
    QCOMPARE(b.link.sentOnce.size(), 1);
}

QTEST_GUILESS_MAIN(PreviewTest)

#include "test_preview.moc"
