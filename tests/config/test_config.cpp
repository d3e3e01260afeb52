/*
 * Runs ModuleConfig against a scripted link, a real SystemModel, two real grids and fake relay
 * buttons, and checks the exact commands sent and what the model keeps. A test builds a fresh
 * Page, picks a module, fills the model or the cells, scripts the link's answers, and then calls
 * one of the config's methods or clicks a relay button. Showing goes from the model to the grids
 * and buttons and must send nothing; sending goes from the cells through the link into the model,
 * one setting at a time. Answers must be scripted before the call that uses them. Tests with a
 * _data method run once for each row it adds.
 */
#include "support/Failure.h"
#include "support/FakeCommander.h"

#include "config/ModuleConfig.h"
#include "model/Formatters.h"
#include "model/GridModel.h"
#include "model/SystemModel.h"

#include <QtTest>
#include <array>
#include <memory>

namespace
{

using Checks = std::array<bool, 4>; // C1 on, C1 off, C2 on, C2 off
// The state before a module has been shown: neither button of a pair is checked. Checking a button
// always leaves one of its pair checked, so a page cannot return to this state by clicks.
constexpr Checks NoneChecked{};
constexpr Checks BothOff{false, true, false, true};
constexpr Checks BothOn{true, false, true, false};
constexpr Checks C1OnC2Off{true, false, false, true};

// Radio buttons as the toolkit has them: a pair is exclusive. A check by
// program only shows a state; the operator's click on a button that was not
// checked also runs its handler.
class FakeRelays final : public RelayButtons
{
public:
    // Public so that a test can set a starting state directly, without running the handler.
    Checks checked{};
    std::function<void(int)> onClick;
    int shown = 0; // checks by program

    bool IsChecked(int button) const override { return checked[size_t(button)]; }
    // Drops the result of check() and never runs onClick, so putting a module's state on the
    // buttons cannot end in a relay command.
    void Show(int button) override
    {
        ++shown;
        check(button);
    }
    void Click(int button)
    {
        // The button changes before the handler runs, as a real radio button does. A handler that
        // throws therefore leaves the button checked, which failingClickKeepsModel relies on.
        if (check(button) && onClick)
            onClick(button);
    }

private:
    // Returns true only if the button was not yet checked. Buttons are numbered so that the two of
    // a pair differ in the lowest bit: checking 2 (C2 on) unchecks 2 ^ 1 = 3 (C2 off), and
    // checking 3 unchecks 2.
    bool check(int button)
    {
        if (checked[size_t(button)])
            return false;
        checked[size_t(button)] = true;
        checked[size_t(button ^ 1)] = false;
        return true;
    }
};

// What the MASTER answers to a setting or relay command; the handlers do not
// examine it.
const QString Ack = QStringLiteral("ROK\r\n");
// Four analog channels with four commands each and four contact channels with one each: 4 * 4 + 4
// = 20.
constexpr int SendCommands = 20;

// The page with a module list "MASTER", "SLAVE 3", "SLAVE 4", "SLAVE 5",
// "SLAVE 12"; the labels of the grids as the main window makes them.
struct Page {
    FakeCommander link;
    SystemModel model;
    GridModel analogGrid{ModuleConfig::AnalogColumns()};
    GridModel contactGrid{ModuleConfig::ContactColumns()};
    FakeRelays relays;
    // The length of the list as the config sees it, kept apart from ModuleOfListItem so that a
    // test can shorten the list while the entries behind its end stay filled.
    int items = 5;
    int selected = 0;
    // Must stay the last member: it is built from the members above, which are initialised in
    // order of declaration. The two lambdas hold this page's address, so a Page must not be copied
    // or moved.
    ModuleConfig config{link,
                        model,
                        analogGrid,
                        contactGrid,
                        relays,
                        [this] { return selected; },
                        [this] { return items; }};

    Page()
    {
        // List positions and module numbers differ on purpose: position 1 is module 3 and position
        // 4 is module 12. Code that mixes up the two gives a wrong command or reads the wrong
        // module.
        const int modules[] = {0, 3, 4, 5, 12};
        for (int i = 0; i < 5; ++i)
            model.ModuleOfListItem[i] = modules[i];
        // The rows must exist before the labels and before a test writes cells. Row k is channel k
        // in the analog grid and channel 4 + k in the contact grid.
        analogGrid.AppendRows(4);
        contactGrid.AppendRows(4);
        for (int k = 0; k < 4; ++k) {
            analogGrid.SetText(0, k, ChannelNames[size_t(k)]);
            contactGrid.SetText(0, k, ChannelNames[size_t(4 + k)]);
        }
        // Joins the fake buttons to the config, so a Click in a test takes the whole way to the
        // link. It also captures this page's address.
        relays.onClick = [this](int button) { config.SwitchRelay(button); };
    }

    // The MASTER acknowledges the 20 commands of a send.
    void acknowledgeSend() { link.Answer(Ack, SendCommands); }

    // Takes a module number and sets the list position. A number that is not in the list leaves
    // the selection as it was, so tests pass one of 0, 3, 4, 5 or 12.
    void select(int module)
    {
        for (int i = 0; i < items; ++i)
            if (model.ModuleOfListItem[i] == module)
                selected = i;
    }
};

// Where a setting of channel k stands among the 20 commands of a send.
int analogCommand(int k, int setting)
{
    // Within a channel the settings stand as 0 low threshold, 1 high threshold, 2 unit, 3 period.
    // The unit of channel 2 is command 4 * 2 + 2 = 10.
    return 4 * k + setting;
}
int periodCommand(int k)
{
    // Analog channels have their period as the last of their four commands, so channel 1 gives 7.
    // The contact periods follow all 16 analog commands: channel 4 gives 16 and channel 7 gives
    // 19.
    return k < 4 ? analogCommand(k, 3) : 16 + k - 4;
}

// The full send for module m when no cell was filled: zeros for the numbers and eight blanks for
// the unit, since the unit field keeps its width even when empty.
QStringList newRowCommands(int m)
{
    QStringList out;
    for (int k = 0; k < 4; ++k)
        out << QStringLiteral("TP%1.%2.0.0.").arg(m).arg(k)
            << QStringLiteral("TP%1.%2.1.0.").arg(m).arg(k)
            << QStringLiteral("TJ%1.%2.        .").arg(m).arg(k)
            << QStringLiteral("TA%1.%2.0.").arg(m).arg(k);
    for (int k = 4; k < 8; ++k)
        out << QStringLiteral("TA%1.%2.0.").arg(m).arg(k);
    return out;
}

Checks checksOf(const FakeRelays& relays)
{
    return relays.checked;
}

} // namespace

// Test data columns store their values through Qt's metatype system, so Checks must be declared to
// it before addColumn and QFETCH use it. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Checks)

class ConfigTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decimalCommaInUse();
    void gridColumns_data();
    void gridColumns();
    void showFillsGridsInFull();
    void showOverwritesEditedCells();
    void sendNewRows();
    void sendThreshold_data();
    void sendThreshold();
    void sendUnit_data();
    void sendUnit();
    void sendPeriod_data();
    void sendPeriod();
    void sendWithoutConnection();
    void sendFailsMidway_data();
    void sendFailsMidway();
    void displayRelays_data();
    void displayRelays();
    void enteringPageSetsRelaysOnly();
    void relayFailureLeavesC2();
    void clickRelay_data();
    void clickRelay();
    void failingClickKeepsModel();
    void emptyModuleList_data();
    void emptyModuleList();
    void unitThatWouldSplitTheCommand_data();
    void unitThatWouldSplitTheCommand();
};

// The whole run has Polish regional settings (CMakeLists.txt sets them, as
// operators have them): the grids show a decimal comma, the commands must not.
void ConfigTest::decimalCommaInUse()
{
    // Guards the other tests: with a decimal point in the regional settings, commands formatted by
    // those settings would look right and the threshold tests would prove nothing.
    QCOMPARE(DecimalSeparator(), QChar(u','));
}

void ConfigTest::gridColumns_data()
{
    // 3 picks the analog columns and any other value the contact columns; the rows below use 4 for
    // those.
    QTest::addColumn<int>("grid");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("header");
    QTest::addColumn<bool>("number");
    QTest::addColumn<int>("width");
    QTest::addColumn<bool>("editable");
    QTest::addColumn<double>("minimum");
    QTest::addColumn<double>("maximum");
    QTest::addColumn<QString>("mask");
    QTest::newRow("3 label") << 3 << 0 << "Kanał" << false << 45 << false << 0.0 << 0.0 << "";
    QTest::newRow("3 low") << 3 << 1 << "Dolny próg (4mA)" << true << 108 << true << -10000.0
                           << 10000.0 << "0.000";
    QTest::newRow("3 high") << 3 << 2 << "Górny próg (20mA)" << true << 108 << true << 0.0 << 0.0
                            << "0.000";
    QTest::newRow("3 unit") << 3 << 3 << "Jednostka" << false << 70 << true << 0.0 << 0.0 << "";
    QTest::newRow("3 period") << 3 << 4 << "Pomiar co [sek]" << true << 95 << true << 0.0 << 0.0
                              << "";
    QTest::newRow("4 label") << 4 << 0 << "Kanał" << false << 47 << false << 0.0 << 0.0 << "";
    QTest::newRow("4 period") << 4 << 1 << "Pomiar co [sek]" << true << 110 << true << 0.0 << 0.0
                              << "";
}

void ConfigTest::gridColumns()
{
    QFETCH(int, grid);
    QFETCH(int, column);
    const QList<GridColumn> columns =
        grid == 3 ? ModuleConfig::AnalogColumns() : ModuleConfig::ContactColumns();
    // Finds an added or dropped column, which the rows alone could miss. It also comes before the
    // indexing below, because a failed QCOMPARE leaves the function.
    QCOMPARE(columns.size(), grid == 3 ? 5 : 2);
    const GridColumn& c = columns[column];
    QTEST(c.header, "header");
    QTEST(c.kind == GridColumn::Number, "number");
    QTEST(c.width, "width");
    QTEST(c.editable, "editable");
    QTEST(c.minimum, "minimum");
    QTEST(c.maximum, "maximum");
    QTEST(c.mask, "mask");
}

void ConfigTest::showFillsGridsInFull()
{
    Page page;
    // Showing needs only the model, so it must work without a connection.
    page.link.Disconnect();
    SystemModel& model = page.model;
    model.LowThreshold[3][0] = 12.3456;
    model.HighThreshold[3][0] = 1234567.125;
    model.ChannelUnit[3][0] = QStringLiteral("kilopascal");
    model.MeasureInterval[3][0] = 65535;
    model.MeasureInterval[3][5] = 7;
    model.RelayState[3][0] = 1;
    page.select(3);

    page.config.ShowSelectedModule();

    QCOMPARE(page.analogGrid.Number(1, 0), 12.3456);
    // The cell keeps the full 12.3456 and only its text is rounded to three places, with a decimal
    // comma. A send works from the number, not from this text.
    QCOMPARE(page.analogGrid.Text(1, 0), QStringLiteral("12,346"));
    QCOMPARE(page.analogGrid.Number(2, 0), 1234567.125);
    // Ten characters appear uncut: the limit of eight is applied when sending, not when showing.
    QCOMPARE(page.analogGrid.Text(3, 0), QStringLiteral("kilopascal"));
    QCOMPARE(page.analogGrid.Number(4, 0), 65535.0);
    // Channel 5 is row 5 - 4 = 1 of the contact grid.
    QCOMPARE(page.contactGrid.Number(1, 1), 7.0);
    QCOMPARE(page.analogGrid.Text(0, 0), QStringLiteral("A1"));
    QCOMPARE(checksOf(page.relays), C1OnC2Off);
    QVERIFY(page.link.sent.isEmpty());
}

void ConfigTest::showOverwritesEditedCells()
{
    Page page;
    page.model.ChannelUnit[4][2] = QStringLiteral("bar");
    page.model.MeasureInterval[4][7] = 60;
    page.select(4);
    page.config.ShowModuleSettings();
    // Goes through the item model's edit role, as typing in the grid does. index() takes row then
    // column, while Text and Number take column then row, so index(2, 3) is the cell read below as
    // Text(3, 2).
    page.analogGrid.setData(page.analogGrid.index(2, 3), QStringLiteral("typed"), Qt::EditRole);
    page.contactGrid.setData(page.contactGrid.index(3, 1), 99.0, Qt::EditRole);

    page.select(0);
    page.config.ShowSelectedModule();
    // Module 0 has nothing stored, so its empty values must replace the typed ones. If they
    // stayed, the next send would give module 0 the settings typed for module 4.
    QCOMPARE(page.analogGrid.Text(3, 2), QString());
    QCOMPARE(page.contactGrid.Number(1, 3), 0.0);

    // Coming back shows what the model holds, so typed values that were never sent are gone.
    page.select(4);
    page.config.ShowSelectedModule();
    QCOMPARE(page.analogGrid.Text(3, 2), QStringLiteral("bar"));
    QCOMPARE(page.contactGrid.Number(1, 3), 60.0);
}

void ConfigTest::sendNewRows()
{
    Page page;
    page.acknowledgeSend();
    page.config.SendChannelSettings();
    // Compares the whole list, which fixes the order of the commands. analogCommand and
    // periodCommand, and the tests that look up single commands through them, depend on that
    // order.
    QCOMPARE(page.link.sent, newRowCommands(0));
}

void ConfigTest::sendThreshold_data()
{
    QTest::addColumn<int>("module");
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("row");
    QTest::addColumn<double>("cell");
    QTest::addColumn<QString>("command");
    QTest::addColumn<double>("stored"); // what the module keeps of the command
    // Numbers go out with six significant digits, so 12.34567 becomes 12.3457. Its decimal point
    // is the same character that ends a field.
    QTest::newRow("low rounded") << 0 << 1 << 0 << 12.34567 << "TP0.0.0.12.3457." << 12.3457;
    // Seven digits before the point do not fit into six, so the number takes an exponent, written
    // without a plus sign or leading zeros: 1234567 becomes 1.23457E6.
    QTest::newRow("high exponent") << 3 << 2 << 1 << 1234567.0 << "TP3.1.1.1.23457E6." << 1.23457e6;
    QTest::newRow("point despite comma") << 5 << 1 << 3 << 4.5 << "TP5.3.0.4.5." << 4.5;
    QTest::newRow("negative low") << 12 << 1 << 2 << -10000.0 << "TP12.2.0.-10000." << -10000.0;
    QTest::newRow("small high") << 4 << 2 << 0 << 0.00005 << "TP4.0.1.5E-5." << 0.00005;
}

void ConfigTest::sendThreshold()
{
    QFETCH(int, module);
    QFETCH(int, column);
    QFETCH(int, row);
    QFETCH(double, cell);
    Page page;
    page.select(module);
    page.analogGrid.SetNumber(column, row, cell);
    page.acknowledgeSend();

    page.config.SendChannelSettings();

    QCOMPARE(page.link.sent.size(), 20);
    QTEST(page.link.sent[analogCommand(row, column - 1)], "command");
    // Column 1 is the low threshold and column 2 the high one. The model must hold the rounded
    // value from the command, 12.3457 and not the 12.34567 of the cell, so that it agrees with
    // what was sent.
    const auto& stored = column == 1 ? page.model.LowThreshold : page.model.HighThreshold;
    QTEST(stored[module][row], "stored");
}

void ConfigTest::sendUnit_data()
{
    QTest::addColumn<int>("module");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("cell");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("stored");
    // The model keeps the unit as the module does: cut or filled to 8.
    QTest::newRow("filled") << 3 << 1 << "bar"
                            << "TJ3.1.bar     ."
                            << "bar     ";
    QTest::newRow("cut") << 0 << 0 << "kilopascal"
                         << "TJ0.0.kilopasc."
                         << "kilopasc";
    QTest::newRow("eight") << 0 << 3 << "12345678"
                           << "TJ0.3.12345678."
                           << "12345678";
    // The text is cut to eight characters before it is examined. The point is the ninth character
    // and falls away, so this unit is accepted, unlike "m.s" in unitThatWouldSplitTheCommand.
    QTest::newRow("point beyond the field") << 5 << 2 << "kilopasc.s"
                                            << "TJ5.2.kilopasc."
                                            << "kilopasc";
    QTest::newRow("code page letters") << 4 << 0 << "°C łź"
                                       << "TJ4.0.°C łź   ."
                                       << "°C łź   ";
    // A character the code page lacks becomes one question mark, in the model as well as in the
    // command.
    QTest::newRow("outside code page") << 4 << 1 << "m³"
                                       << "TJ4.1.m?      ."
                                       << "m?      ";
    // This character takes two QChars but must become a single question mark. Otherwise the
    // filling would be counted wrongly: "?x" needs six blanks to reach eight.
    QTest::newRow("outside basic plane") << 4 << 2 << QString::fromUtf8("\xF0\x9F\x98\x80") + "x"
                                         << "TJ4.2.?x      ."
                                         << "?x      ";
}

void ConfigTest::sendUnit()
{
    QFETCH(int, module);
    QFETCH(int, row);
    QFETCH(QString, cell);
    Page page;
    page.select(module);
    page.analogGrid.SetText(3, row, cell);
    page.acknowledgeSend();

    page.config.SendChannelSettings();

    QCOMPARE(page.link.sent.size(), 20);
    QTEST(page.link.sent[analogCommand(row, 2)], "command");
    QTEST(page.model.ChannelUnit[module][row], "stored");

    // Emptied first, so that the text read afterwards can only have come from the model.
    page.analogGrid.SetText(3, row, QString());
    page.config.ShowModuleSettings();
    QTEST(page.analogGrid.Text(3, row), "stored");
}

void ConfigTest::sendPeriod_data()
{
    QTest::addColumn<int>("module");
    QTest::addColumn<int>("channel");
    QTest::addColumn<double>("cell");
    QTest::addColumn<int>("period");
    // Periods are held to the range 0 to 65535.
    QTest::newRow("limited") << 5 << 2 << 70000.0 << 65535;
    QTest::newRow("B1") << 0 << 4 << 30.0 << 30;
    // An exact half goes to the even neighbour: 2.5 gives 2, 3.5 gives 4, 0.5 gives 0 and 65534.5
    // gives 65534. Plain rounding away from zero would fail these rows.
    QTest::newRow("half down to even") << 3 << 0 << 2.5 << 2;
    QTest::newRow("half up to even") << 3 << 6 << 3.5 << 4;
    QTest::newRow("half of one") << 3 << 1 << 0.5 << 0;
    QTest::newRow("below half") << 4 << 7 << 65534.4 << 65534;
    QTest::newRow("just under limit") << 4 << 3 << 65534.5 << 65534;
    // This row and the next two do not fit a signed 32-bit int. The limit must be applied while
    // the value is still a double, because converting such a value to int is undefined.
    QTest::newRow("beyond 32 bits") << 12 << 5 << 3e9 << 65535;
    QTest::newRow("2^31") << 12 << 1 << 2147483648.0 << 65535;
    QTest::newRow("far beyond") << 12 << 7 << 1e300 << 65535;
    QTest::newRow("negative") << 0 << 0 << -5.0 << 0;
}

void ConfigTest::sendPeriod()
{
    QFETCH(int, module);
    QFETCH(int, channel);
    QFETCH(double, cell);
    QFETCH(int, period);
    Page page;
    page.select(module);
    if (channel < 4)
        page.analogGrid.SetNumber(4, channel, cell);
    else
        page.contactGrid.SetNumber(1, channel - 4, cell);
    page.acknowledgeSend();

    page.config.SendChannelSettings();

    QCOMPARE(page.link.sent.size(), 20);
    QCOMPARE(page.link.sent[periodCommand(channel)],
             QStringLiteral("TA%1.%2.%3.").arg(module).arg(channel).arg(period));
    QCOMPARE(page.model.MeasureInterval[module][channel], period);
}

void ConfigTest::sendWithoutConnection()
{
    Page page;
    page.link.Disconnect();
    page.analogGrid.SetNumber(1, 0, 4.0);
    page.analogGrid.SetText(3, 0, QStringLiteral("bar"));
    page.analogGrid.SetNumber(4, 0, 10);

    QCOMPARE(Failure([&] { page.config.SendChannelSettings(); }), "Not Connected");

    // The command is recorded although the exchange fails, and the send ends there: the other 19
    // commands are not tried and the model keeps its old values.
    QCOMPARE(page.link.sent, QStringList{QStringLiteral("TP0.0.0.4.")});
    QCOMPARE(page.model.LowThreshold[0][0], 0.0);
    QCOMPARE(page.model.ChannelUnit[0][0], QString());
    QCOMPARE(page.model.MeasureInterval[0][0], 0);
}

void ConfigTest::sendFailsMidway_data()
{
    // The index of the command that fails, which is also the number of commands acknowledged
    // before it.
    QTest::addColumn<int>("failing");
    QTest::addColumn<double>("low");
    QTest::addColumn<double>("high");
    QTest::addColumn<QString>("unit");
    QTest::addColumn<int>("periodA2");
    QTest::addColumn<int>("periodB1");
    // The old model holds 1, 2, "old", 5, 6; the cells hold 10, 20, "new", 50, 60.
    QTest::newRow("low TP") << analogCommand(1, 0) << 1.0 << 2.0 << "old" << 5 << 6;
    QTest::newRow("high TP") << analogCommand(1, 1) << 10.0 << 2.0 << "old" << 5 << 6;
    QTest::newRow("TJ") << analogCommand(1, 2) << 10.0 << 20.0 << "old" << 5 << 6;
    // The unit was acknowledged before the period failed, so the model already holds it filled to
    // eight characters, while the period keeps its old 5.
    QTest::newRow("TA") << analogCommand(1, 3) << 10.0 << 20.0 << "new     " << 5 << 6;
    QTest::newRow("TA of B1") << periodCommand(4) << 10.0 << 20.0 << "new     " << 50 << 6;
}

void ConfigTest::sendFailsMidway()
{
    QFETCH(int, failing);
    Page page;
    page.select(3);
    SystemModel& model = page.model;
    model.LowThreshold[3][1] = 1;
    model.HighThreshold[3][1] = 2;
    model.ChannelUnit[3][1] = QStringLiteral("old");
    model.MeasureInterval[3][1] = 5;
    model.MeasureInterval[3][4] = 6;
    page.analogGrid.SetNumber(1, 1, 10);
    page.analogGrid.SetNumber(2, 1, 20);
    page.analogGrid.SetText(3, 1, QStringLiteral("new"));
    page.analogGrid.SetNumber(4, 1, 50);
    page.contactGrid.SetNumber(1, 0, 60);
    // With failing = 5, the high threshold of channel 1, commands 0 to 4 are acknowledged and
    // command 5 times out. Six commands were sent, the low threshold is now 10 and the high one is
    // still 2. Each value enters the model only after its own command succeeds.
    page.link.Answer(Ack, failing).TimeOut();

    QCOMPARE(Failure([&] { page.config.SendChannelSettings(); }), "Read Timeout");

    QCOMPARE(page.link.sent.size(), failing + 1);
    QTEST(model.LowThreshold[3][1], "low");
    QTEST(model.HighThreshold[3][1], "high");
    QTEST(model.ChannelUnit[3][1], "unit");
    QTEST(model.MeasureInterval[3][1], "periodA2");
    QTEST(model.MeasureInterval[3][4], "periodB1");
}

void ConfigTest::displayRelays_data()
{
    QTest::addColumn<int>("module");
    QTest::addColumn<Checks>("before");
    QTest::addColumn<int>("c1");
    QTest::addColumn<int>("c2");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<Checks>("after");
    // Showing a module only shows its relays: a stale model state, or one
    // other than 0 and 1, must never switch a real relay.
    QTest::newRow("first display, both off") << 0 << NoneChecked << 0 << 0 << true << BothOff;
    QTest::newRow("first display, C1 on") << 0 << NoneChecked << 1 << 0 << true << C1OnC2Off;
    QTest::newRow("states as shown") << 3 << BothOff << 0 << 0 << true << BothOff;
    QTest::newRow("C2 differs") << 4 << BothOff << 0 << 1 << true
                                << Checks{false, true, true, false};
    // Only 1 shows as on; a test for "not zero" would show this state as on.
    QTest::newRow("stored 2 shows off") << 0 << C1OnC2Off << 2 << 0 << true << BothOff;
    QTest::newRow("stored 2, off already shown") << 0 << BothOff << 2 << 0 << true << BothOff;
    QTest::newRow("not connected") << 5 << NoneChecked << 1 << 1 << false << BothOn;
}

void ConfigTest::displayRelays()
{
    QFETCH(int, module);
    QFETCH(int, c1);
    QFETCH(int, c2);
    Page page;
    page.select(module);
    QFETCH(Checks, before);
    page.relays.checked = before;
    QFETCH(bool, connected);
    if (!connected)
        page.link.Disconnect();
    page.model.RelayState[module][0] = quint8(c1);
    page.model.RelayState[module][1] = quint8(c2);

    page.config.ShowModuleSettings();

    QVERIFY(page.link.sent.isEmpty());
    QTEST(checksOf(page.relays), "after");
    // Showing must not tidy up the stored state either: a stored 2 is shown as off and remains 2.
    QCOMPARE(int(page.model.RelayState[module][0]), c1);
    QCOMPARE(int(page.model.RelayState[module][1]), c2);
}

void ConfigTest::enteringPageSetsRelaysOnly()
{
    Page page;
    page.select(12);
    page.model.RelayState[12][1] = 1;
    page.model.LowThreshold[12][0] = 7;
    page.relays.checked = BothOff;

    page.config.ShowRelayButtons();

    QVERIFY(page.link.sent.isEmpty());
    QCOMPARE(checksOf(page.relays), (Checks{false, true, true, false}));
    // The stored threshold of 7 must not reach the grid here. Entering the page refreshes the
    // relays alone, so cells being edited are not overwritten.
    QCOMPARE(page.analogGrid.Number(1, 0), 0.0);
}

// With a link that would fail every exchange, showing a module still shows
// all of it: nothing is exchanged on the way.
void ConfigTest::relayFailureLeavesC2()
{
    Page page;
    page.model.RelayState[0][0] = 1;
    page.model.RelayState[0][1] = 1;
    page.model.LowThreshold[0][2] = 3.25;
    // Sets a trap: an exchange during the display would throw and fail the test.
    page.link.TimeOut();

    page.config.ShowModuleSettings();

    QVERIFY(page.link.sent.isEmpty());
    QCOMPARE(checksOf(page.relays), BothOn);
    QCOMPARE(page.analogGrid.Number(1, 2), 3.25);
}

void ConfigTest::clickRelay_data()
{
    QTest::addColumn<int>("module");
    QTest::addColumn<Checks>("before");
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<int>("c1");
    QTest::addColumn<int>("c2");
    // The relay command carries the module, 6 for C1 or 7 for C2, and 1 for on or 0 for off.
    // Button 0 of module 0 gives QS0.6.1. and button 3 of module 12 gives QS12.7.0.
    QTest::newRow("C1 on") << 0 << BothOff << 0 << true << QStringList{Ack}
                           << QStringList{"QS0.6.1."} << 1 << 0;
    QTest::newRow("C2 off of 12") << 12 << BothOn << 3 << true << QStringList{Ack}
                                  << QStringList{"QS12.7.0."} << 1 << 0;
    // A click on a checked button changes nothing, so the handler does not run and no command goes
    // out.
    QTest::newRow("already checked")
        << 0 << BothOff << 1 << true << QStringList{} << QStringList{} << 0 << 0;
    // Without a connection the click sends nothing, throws nothing and leaves the model alone.
    // SendChannelSettings differs: it tries its first command and throws.
    QTest::newRow("not connected")
        << 0 << BothOff << 2 << false << QStringList{} << QStringList{} << 0 << 0;
    // SendCommand repeats on "ERROR" itself; the handler takes what it returns.
    QTest::newRow("reply with error") << 3 << BothOff << 0 << true << QStringList{"ERROR\r\n"}
                                      << QStringList{"QS3.6.1."} << 1 << 0;
}

void ConfigTest::clickRelay()
{
    QFETCH(int, module);
    QFETCH(int, button);
    Page page;
    page.select(module);
    QFETCH(Checks, before);
    page.relays.checked = before;
    // Entries 0 and 2 are the "on" buttons, so the model starts in agreement with the buttons and
    // a change after the click comes from the handler.
    page.model.RelayState[module][0] = before[0];
    page.model.RelayState[module][1] = before[2];
    QFETCH(bool, connected);
    if (!connected)
        page.link.Disconnect();
    QFETCH(QStringList, replies);
    for (const QString& r : replies)
        page.link.Answer(r);

    page.relays.Click(button);

    QTEST(page.link.sent, "commands");
    QVERIFY(page.relays.IsChecked(button));
    QTEST(int(page.model.RelayState[module][0]), "c1");
    QTEST(int(page.model.RelayState[module][1]), "c2");
}

void ConfigTest::failingClickKeepsModel()
{
    Page page;
    page.relays.checked = BothOff;
    page.link.TimeOut();

    QCOMPARE(Failure([&] { page.relays.Click(RelayButtons::C2On); }), "Read Timeout");

    QCOMPARE(page.link.sent, QStringList{QStringLiteral("QS0.7.1.")});
    // The button was checked before the command failed and is not set back, while the model keeps
    // the last acknowledged state. The next display takes the buttons from the model.
    QVERIFY(page.relays.IsChecked(RelayButtons::C2On));
    QCOMPARE(int(page.model.RelayState[0][1]), 0);
}

void ConfigTest::emptyModuleList_data()
{
    QTest::addColumn<int>("items");
    QTest::addColumn<int>("selected");
    QTest::addColumn<int>("listedModule");
    QTest::newRow("before discovery") << 0 << -1 << 0;
    QTest::newRow("list empty, index 0") << 0 << 0 << 0;
    QTest::newRow("nothing selected") << 5 << -1 << 0;
    QTest::newRow("index past the list") << 2 << 2 << 0;
    // The selection itself is valid here, but the number found in the list is outside the modules
    // of the model, so both have to be checked.
    QTest::newRow("module number of no module") << 5 << 0 << 40;
}

void ConfigTest::emptyModuleList()
{
    Page page;
    QFETCH(int, items);
    QFETCH(int, selected);
    QFETCH(int, listedModule);
    page.items = items;
    page.selected = selected;
    page.model.ModuleOfListItem[0] = listedModule;
    // Position 2 leads to module 0, so in the row with two items and selection 2 a missing check
    // of the list length would reach a real module instead of passing unnoticed.
    page.model.ModuleOfListItem[2] = 0;
    // Module 0 gets values that differ from the page, relay on and threshold 9 against a cell of
    // 4. Falling back to module 0 would then show in the checks below.
    page.model.RelayState[0][0] = 1;
    page.model.LowThreshold[0][0] = 9;
    page.analogGrid.SetNumber(1, 0, 4);

    page.config.ShowModuleSettings();
    page.config.ShowSelectedModule();
    page.config.ShowRelayButtons();
    QCOMPARE(checksOf(page.relays), NoneChecked);
    QCOMPARE(page.analogGrid.Number(1, 0), 4.0);

    // With no valid module this returns quietly: no exception, no command, and the 4 in the cell
    // does not replace the stored 9.
    page.config.SendChannelSettings();
    QCOMPARE(page.model.LowThreshold[0][0], 9.0);

    // Had the click been taken for module 0, a command would have been sent and the stored 1 would
    // have become 0.
    page.relays.Click(RelayButtons::C1Off);
    QVERIFY(page.link.sent.isEmpty());
    QCOMPARE(int(page.model.RelayState[0][0]), 1);
}

// A "." or a control character would shift or split the fields of "TJ": the
// send is refused before its first command, naming the channel and the
// character, and the model keeps what it had.
void ConfigTest::unitThatWouldSplitTheCommand_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("cell");
    QTest::addColumn<QString>("message");
    // A printable character is quoted in the message, but a control character cannot be read
    // there, so the rows below expect its code, 10 or 9.
    QTest::newRow("point") << 2 << "m.s"
                           << "Jednostka kanału A3 zawiera niedozwolony znak \".\"";
    QTest::newRow("line feed") << 0 << "m\nQS0.6.1"
                               << "Jednostka kanału A1 zawiera niedozwolony znak o kodzie 10";
    QTest::newRow("tab") << 3 << "\tbar"
                         << "Jednostka kanału A4 zawiera niedozwolony znak o kodzie 9";
}

void ConfigTest::unitThatWouldSplitTheCommand()
{
    QFETCH(int, row);
    QFETCH(QString, cell);
    Page page;
    page.select(3);
    page.model.ChannelUnit[3][row] = QStringLiteral("old");
    // This threshold belongs to the first command of a send, before any unit goes out. That it is
    // neither sent nor stored proves that all four units are examined up front, even the one in
    // row 3, whose own command would be the fifteenth.
    page.analogGrid.SetNumber(1, 0, 5.0);
    page.analogGrid.SetText(3, row, cell);

    try {
        page.config.SendChannelSettings();
        // QFAIL also leaves the function, so the checks after the try block run only once the send
        // has been refused.
        QFAIL("the send went through");
    } catch (const Error& e) {
        QTEST(e.message(), "message");
    }
    QVERIFY(page.link.sent.isEmpty());
    QCOMPARE(page.model.ChannelUnit[3][row], QStringLiteral("old"));
    QCOMPARE(page.model.LowThreshold[3][0], 0.0);
}

// Runs without a GUI application, so no widgets can be created here; FakeRelays takes the place of
// the radio buttons and the grids are used as bare models.
QTEST_GUILESS_MAIN(ConfigTest)
#include "test_config.moc"
