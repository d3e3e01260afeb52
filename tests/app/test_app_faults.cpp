#include "support/SimProcess.h"

#include "app/MainFrm.h"
#include "support/MainFormAccess.h"
#include "support/ScriptedPrompter.h"
#include "ui/MemoryReadFrm.h"
#include "ui/TimeFrm.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <memory>

// Every fault the simulator can inject against every handler of the window
// that talks to the MASTER. A cell is one handler run against one fault: the
// window is set up by a discovery against a simulator without faults, then
// connected to a simulator with the fault, where the handler runs (twice
// where one run sends a single command) so that a fault counted in commands
// meets its second command. Each cell checks the boxes, the command log,
// that the handler ends within its time limits, that the record list lost or
// doubled nothing, and what the next handler then does.
//
// TELVARO_FAULT_HANDLER=<name> runs the cells of one handler (CTest runs the
// handlers side by side); without it every cell runs.

namespace
{

// Short read time limits keep the matrix quick; a late reply is well beyond
// the limit, a slow one well within it.
constexpr int ReadLimitMs = 800;
constexpr int LateMs = 2500;
// What a handler may take beyond the waits its faults cost it: the exchanges
// themselves, the archive's commits, a loaded machine.
constexpr int SlackMs = 3000;

const QString ReadTimeout = QStringLiteral("Read Timeout.");
const QString Closed = QStringLiteral("Connection Closed Gracefully.");
// A MASTER that closes while the next command has reached it but is unread
// resets the connection instead (the system's rule for a close with unread
// input): the next exchange fails with the reset.
const QString Reset = QStringLiteral("Socket Error # 104 Connection reset by peer.");
const QString NotConnected = QStringLiteral("Brak połączenia z systemem");

QString GaveUp(const QString& command)
{
    return QStringLiteral("Brak poprawnej odpowiedzi na polecenie %1 po %2 próbach.")
        .arg(command)
        .arg(MasterLink::SendAttempts);
}

// Modules 0 and 1 with 270 records each (one "RND" reply takes them all), and
// a clock that stands still for the length of a cell.
QStringList Device()
{
    return {QStringLiteral("--modules"), QStringLiteral("0,1"),       QStringLiteral("--history"),
            QStringLiteral("600"),       QStringLiteral("--tick-ms"), QStringLiteral("60000")};
}

// What the fault does to the handler.
enum class Hit {
    Nothing,    // every command gets its reply in the end
    Late,       // every reply comes after the read limit
    Silence,    // the second command gets no reply
    CloseAfter, // the MASTER closes right after the first reply
    CloseMid,   // the second reply stops half-way and the MASTER closes
    GiveUp,     // no command is ever let through
};

struct Fault {
    const char* name;
    QStringList args;
    Hit hit;
    int replyDelayMs; // every reply's delay
    bool twoLine;     // every reply in the two-line form
};

const Fault Faults[] = {
    {"none", {}, Hit::Nothing, 0, false},
    {"delay beyond the read limit",
     {"--delay-ms", QString::number(LateMs)},
     Hit::Late,
     LateMs,
     false},
    {"silence after the first reply", {"--silent-after", "1"}, Hit::Silence, 0, false},
    {"close after the first reply", {"--close-after", "1"}, Hit::CloseAfter, 0, false},
    {"close in the second reply", {"--close-mid-reply", "2"}, Hit::CloseMid, 0, false},
    {"blank lines", {"--blank-lines", "3"}, Hit::Nothing, 0, false},
    {"multi-line form", {"--multiline-every", "1"}, Hit::Nothing, 0, true},
    {"ERROR every 2", {"--error-every", "2"}, Hit::Nothing, 0, false},
    {"TIMEOUT every 2", {"--timeout-every", "2"}, Hit::Nothing, 0, false},
    {"ERROR every 3 and TIMEOUT every 2",
     {"--error-every", "3", "--timeout-every", "2"},
     Hit::Nothing,
     0,
     false},
    {"ERROR always", {"--error-every", "1"}, Hit::GiveUp, 0, false},
    {"TIMEOUT always, slow replies",
     {"--timeout-every", "1", "--delay-ms", "60"},
     Hit::GiveUp,
     60,
     false},
    {"blank lines, multi-line form, ERROR every 2",
     {"--blank-lines", "2", "--multiline-every", "1", "--error-every", "2"},
     Hit::Nothing,
     0,
     true},
    {"multi-line form cut in the second reply",
     {"--multiline-every", "1", "--close-mid-reply", "2"},
     Hit::CloseMid,
     0,
     true},
    {"slow replies, close after the first",
     {"--delay-ms", "300", "--close-after", "1"},
     Hit::CloseAfter,
     300,
     false},
    {"multi-line form beyond the read limit",
     {"--multiline-every", "1", "--delay-ms", QString::number(LateMs)},
     Hit::Late,
     LateMs,
     true},
};

// The window of one cell, with the boxes it shows and the dates its clock
// dialogs show.
struct Cell {
    std::unique_ptr<TestMainForm> form;
    ui::ScriptedPrompter prompter;
    QStringList clockDates;
};

void SelectItem(TestMainForm& form, int item)
{
    form.moduleList->setCurrentIndex(item);
    emit form.moduleList->activated(item);
}

// The clock dialog: read and closed with "Anuluj", or set with "Zachowaj".
void OpenClock(Cell& cell, bool set)
{
    cell.prompter.onDialog = [&cell, set](QDialog& d) {
        auto& clock = static_cast<TTimeForm&>(d);
        cell.clockDates << clock.dateEdit->text();
        if (set) {
            clock.timeEdit->setText(QStringLiteral("12:30:00"));
            clock.dateEdit->setText(QStringLiteral("05-06-01"));
            clock.saveButton->click();
        } else {
            clock.cancelButton->click();
        }
    };
    cell.form->clockAction->trigger();
    cell.prompter.onDialog = nullptr;
}

struct Handler {
    const char* name;
    int runs;            // how often the cell runs it: its commands are at least two
    bool singleExchange; // the double-click: no repeat, its command is not logged
    // The box of the step that meets the connection once its loss has been
    // noticed; racy where the handler looks at the connection between its
    // own exchanges (the passes), so that either it or no box is right.
    QString afterLoss;
    bool racyLoss;
    // The command each run gives up on when nothing is let through.
    QStringList giveUpOn;
    std::function<void(Cell&, int run)> run;
};

const Handler Handlers[] = {
    {"discovery",
     1,
     false,
     Closed,
     false,
     {"SM0."},
     [](Cell& c, int) { c.form->connectButton->click(); }},
    {"download",
     1,
     false,
     Closed,
     true,
     {"RND0.0."},
     [](Cell& c, int) { c.form->RunDownloadPass(); }},
    {"preview",
     1,
     false,
     Closed,
     true,
     {"CR0.255."},
     [](Cell& c, int) { c.form->RunPreviewPass(); }},
    {"doubleclick",
     2,
     true,
     Closed,
     false,
     {},
     [](Cell& c, int run) {
         const QModelIndex cell = c.form->previewView->model()->index(1, 1 + run);
         c.form->previewView->setCurrentIndex(cell);
         emit c.form->previewView->doubleClicked(cell);
     }},
    {"settings",
     1,
     false,
     Closed,
     false,
     {"TP1.0.0.0."},
     [](Cell& c, int) { c.form->sendSettingsButton->click(); }},
    {"relays",
     2,
     false,
     QString(),
     false,
     {"QS1.6.1.", "QS1.6.0."},
     [](Cell& c, int run) { (run == 0 ? c.form->relayC1On : c.form->relayC1Off)->click(); }},
    {"clockread",
     2,
     false,
     NotConnected,
     false,
     {"TGC0.", "TGC0."},
     [](Cell& c, int) { OpenClock(c, false); }},
    {"clockset", 1, false, Closed, false, {"TGC0."}, [](Cell& c, int) { OpenClock(c, true); }},
    {"memoryread",
     1,
     false,
     Closed,
     false,
     {"RND1.0."},
     [](Cell& c, int) {
         c.prompter.onDialog = [](QDialog& d) {
             QVERIFY(qobject_cast<TMemoryReadForm*>(&d));
             QTRY_VERIFY_WITH_TIMEOUT(d.result() != -1, 20000);
         };
         c.form->readMemoryButton->click();
         c.prompter.onDialog = nullptr;
     }},
};

// The boxes a cell may show: one of these lists, in order.
QList<QStringList> ExpectedBoxes(const Fault& f, const Handler& h)
{
    switch (f.hit) {
    case Hit::Nothing:
        return {{}};
    case Hit::Late: {
        QStringList each;
        for (int i = 0; i < h.runs; ++i)
            each << ReadTimeout;
        return {each};
    }
    case Hit::Silence:
        return {{ReadTimeout}};
    case Hit::CloseMid:
        return {{Closed}};
    case Hit::CloseAfter: {
        const QStringList box = h.afterLoss.isEmpty() ? QStringList() : QStringList{h.afterLoss};
        QList<QStringList> boxes =
            h.racyLoss ? QList<QStringList>{QStringList(), box} : QList<QStringList>{box};
        if (h.afterLoss == Closed)
            boxes.append(QStringList{Reset});
        return boxes;
    }
    case Hit::GiveUp: {
        QStringList each;
        for (const QString& command : h.giveUpOn)
            each << GaveUp(command);
        return {each};
    }
    }
    return {};
}

bool IsReply(const QString& line)
{
    static const QRegularExpression reply(
        QStringLiteral("^(RRND|RCR|RM|RSM|RQS|RTP|RTJ|RTA|RTGC|RTC|RRI|ERROR|TIMEOUT|END$)"));
    return reply.match(line).hasMatch();
}

// The command log of the faulty connection, taken apart.
struct LogShape {
    int answered = 0;
    int unanswered = 0;
    int loggedTwice = 0;  // a repeat whose command was logged again
    int errorReplies = 0; // "ERROR" or "TIMEOUT" logged as a reply
    int withoutEnd = 0;   // a two-line reply logged without its second line
    int lost = 0;         // "Rozłączony..."
    int doubleClickRows = 0;
};

LogShape Shape(const QStringList& lines, int from)
{
    LogShape s;
    for (int i = from; i < lines.size(); ++i) {
        const QString& line = lines[i];
        if (line == u"Rozłączony...")
            ++s.lost;
        if (line == u"ERROR" || line == u"TIMEOUT")
            ++s.errorReplies;
        if (line.startsWith(u"RRI"))
            ++s.doubleClickRows;
        if (line.isEmpty() || IsReply(line) || line.startsWith(u"Połączony") ||
            line.startsWith(u"Rozłączony"))
            continue;
        const bool answered =
            i + 1 < lines.size() && IsReply(lines[i + 1]) && lines[i + 1] != u"END";
        (answered ? s.answered : s.unanswered) += 1;
        if (answered && i > from && lines[i - 1] == line)
            ++s.loggedTwice;
        if (answered && (i + 2 >= lines.size() || lines[i + 2] != u"END"))
            ++s.withoutEnd;
    }
    return s;
}

// The records listed per module, each module's from its first record on
// (index 1): their count is the module's LastRecord, or a row was lost or
// listed twice. Rows of the double-click carry no date.
QString RecordsLostOrDoubled(TestMainForm& form)
{
    // What the archive's writer has kept is listed first, as the event loop
    // would list it soon after.
    if (!form.station.ListWhatIsKept())
        return QStringLiteral("the archive's writer did not drain");
    int rows[2] = {0, 0};
    for (int r = 0; r < form.records.RowCount(); ++r) {
        if (form.records.Text(1, r).isEmpty())
            continue;
        const QString sensor = form.records.Text(3, r);
        rows[sensor.startsWith(QStringLiteral("Slave 1 ")) ? 1 : 0] += 1;
    }
    for (int m = 0; m < 2; ++m)
        if (rows[m] != form.model.LastRecord[size_t(m)])
            return QStringLiteral("module %1: %2 rows listed, LastRecord %3")
                .arg(m)
                .arg(rows[m])
                .arg(form.model.LastRecord[size_t(m)]);
    return {};
}

int DoubleClickRows(TestMainForm& form)
{
    int n = 0;
    for (int r = 0; r < form.records.RowCount(); ++r)
        n += form.records.Text(1, r).isEmpty() ? 1 : 0;
    return n;
}

QString Boxes(const ui::ScriptedPrompter& p)
{
    return QLatin1Char('[') + p.texts().join(QStringLiteral("|")) + QLatin1Char(']');
}

} // namespace

class AppFaultsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cell_data();
    void cell();

private:
    std::unique_ptr<SimProcess> clean_;
};

void AppFaultsTest::initTestCase()
{
    clean_ = std::make_unique<SimProcess>(Device());
    QVERIFY(clean_->port() != 0);
    // Other handlers' processes write this file too; each window is pointed
    // at its MASTER below before it connects.
    QVERIFY(PointSettingsAtLoopback(clean_->port()));
}

void AppFaultsTest::cell_data()
{
    QTest::addColumn<int>("handler");
    QTest::addColumn<int>("fault");
    const QString only = qEnvironmentVariable("TELVARO_FAULT_HANDLER");
    for (int h = 0; h < int(std::size(Handlers)); ++h) {
        if (!only.isEmpty() && only != QLatin1String(Handlers[h].name))
            continue;
        for (int f = 0; f < int(std::size(Faults)); ++f)
            QTest::addRow("%s: %s", Handlers[h].name, Faults[f].name) << h << f;
    }
}

void AppFaultsTest::cell()
{
    QFETCH(int, handler);
    QFETCH(int, fault);
    const Handler& h = Handlers[handler];
    const Fault& f = Faults[fault];
    const bool discovery = QLatin1String(h.name) == u"discovery";

    // An archive of the cell's own, so that records of earlier cells are not
    // taken for records it held.
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());

    SimProcess faulty(Device() + f.args);
    QVERIFY(faulty.port() != 0);
    Cell c;
    c.form = std::make_unique<TestMainForm>();
    TestMainForm& form = *c.form;
    form.station.SetMaster(QStringLiteral("127.0.0.1"), QString::number(clean_->port()));
    form.link.SetReadTimeout(3000);
    form.link.SetConnectTimeout(3000);

    // The model as a discovery without faults leaves it, module 1 shown.
    form.connectButton->click();
    QVERIFY2(c.prompter.boxes.isEmpty(), qPrintable(Boxes(c.prompter)));
    QCOMPARE(form.moduleList->count(), 2);
    SelectItem(form, 1);
    form.station.SetMaster(QStringLiteral("127.0.0.1"), QString::number(faulty.port()));
    if (discovery) {
        form.connectButton->click(); // the next click connects to the faulty MASTER
    } else {
        form.link.Close();
        form.link.Open(form.station.Address(), faulty.port());
    }
    QVERIFY(c.prompter.boxes.isEmpty());
    form.link.SetReadTimeout(ReadLimitMs);
    const int logFrom = form.log.LineCount();

    // The handler, as the operator runs it; the waits between two runs let
    // the link notice a close while it is idle.
    qint64 busyMs = 0;
    for (int r = 0; r < h.runs; ++r) {
        if (r > 0)
            QTest::qWait(200);
        QElapsedTimer clock;
        clock.start();
        h.run(c, r);
        busyMs += clock.elapsed();
    }
    const qint64 limitMs =
        h.runs * (ReadLimitMs + MasterLink::SendAttempts * std::min(f.replyDelayMs, ReadLimitMs)) +
        SlackMs;
    QVERIFY2(busyMs <= limitMs, qPrintable(QStringLiteral("%1 ms").arg(busyMs)));
    QVERIFY(!form.link.IsWaiting());
    QCOMPARE(QApplication::overrideCursor(), nullptr);

    // The boxes, each the standard error box but the program's own warning.
    const QList<QStringList> expected = ExpectedBoxes(f, h);
    QVERIFY2(expected.contains(c.prompter.texts()),
             qPrintable(Boxes(c.prompter) + QStringLiteral(" not one of the expected")));
    for (const auto& box : c.prompter.boxes) {
        const bool own = box.text == NotConnected;
        QCOMPARE(box.caption, own ? QStringLiteral("Błąd") : QStringLiteral("Telvaro"));
        QCOMPARE(box.icon, own ? ui::Icon::Warning : ui::Icon::Error);
    }
    int failedExchanges = 0;
    for (const QString& text : c.prompter.texts())
        failedExchanges += (text == ReadTimeout || text == Closed || text == Reset) ? 1 : 0;

    // The log: each command once, then its final reply; a failed exchange
    // leaves its command without reply; repeats are not logged.
    const QStringList lines = form.log.Lines();
    const LogShape log = Shape(lines, logFrom);
    const QString logText = lines.mid(logFrom).join(QStringLiteral(" | "));
    QVERIFY2(log.answered + log.unanswered > 0 || h.singleExchange, qPrintable(logText));
    QVERIFY2(log.unanswered == (h.singleExchange ? 0 : failedExchanges), qPrintable(logText));
    QVERIFY2(log.loggedTwice == 0, qPrintable(logText));
    if (!h.singleExchange)
        QCOMPARE(log.errorReplies, f.hit == Hit::GiveUp ? int(h.giveUpOn.size()) : 0);
    if (f.twoLine)
        QVERIFY2(log.withoutEnd == 0, qPrintable(logText));
    const bool lost = f.hit == Hit::CloseAfter || f.hit == Hit::CloseMid;
    if (lost) {
        // Noticed at once, or by the idle link soon after.
        QTRY_COMPARE_WITH_TIMEOUT(form.connectButton->text(), QStringLiteral("Połącz"), 3000);
        QCOMPARE(form.connectionStatus->text(), QStringLiteral("Rozłączony..."));
        QVERIFY(!form.link.Connected());
        // Once, and nothing answered after it (a command sent on the lost
        // connection fails, logged without reply).
        const QStringList all = form.log.Lines();
        const LogShape now = Shape(all, logFrom);
        QCOMPARE(now.lost, 1);
        const int at = int(all.lastIndexOf(QStringLiteral("Rozłączony...")));
        for (int i = at + 1; i < all.size(); ++i)
            QVERIFY2(!IsReply(all[i]), qPrintable(all[i]));
    } else {
        QCOMPARE(log.lost, 0);
        QVERIFY(form.link.Connected());
        QCOMPARE(form.connectButton->text(), QStringLiteral("Rozłącz"));
    }

    // Nothing lost from the list or listed twice; the module list is kept.
    QVERIFY2(RecordsLostOrDoubled(form).isEmpty(), qPrintable(RecordsLostOrDoubled(form)));
    QCOMPARE(DoubleClickRows(form), log.doubleClickRows);
    QCOMPARE(form.moduleList->count(), 2);

    // The next handler.
    c.prompter.boxes.clear();
    c.clockDates.clear();
    switch (f.hit) {
    case Hit::Nothing:
    case Hit::Late: {
        // Once the late replies are in (the MASTER takes each command after
        // the reply before it), and with a limit they keep, the same
        // connection serves the clock and a download pass that lists every
        // record not listed yet.
        if (f.hit == Hit::Late)
            QTest::qWait(h.runs * LateMs + 500);
        form.link.SetReadTimeout(f.replyDelayMs + 1500);
        OpenClock(c, false);
        QVERIFY2(c.prompter.boxes.isEmpty(), qPrintable(Boxes(c.prompter)));
        QCOMPARE(c.clockDates.size(), 1);
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d\\d-\\d\\d-\\d\\d$"))
                     .match(c.clockDates[0])
                     .hasMatch(),
                 qPrintable(c.clockDates[0]));
        form.RunDownloadPass();
        QVERIFY2(c.prompter.boxes.isEmpty(), qPrintable(Boxes(c.prompter)));
        QVERIFY(form.model.LastRecord[0] > 0);
        QVERIFY(form.model.LastRecord[1] > 0);
        QVERIFY2(RecordsLostOrDoubled(form).isEmpty(), qPrintable(RecordsLostOrDoubled(form)));
        break;
    }
    case Hit::Silence:
        OpenClock(c, false);
        QCOMPARE(c.prompter.texts(), QStringList{ReadTimeout});
        QVERIFY(form.link.Connected());
        form.connectButton->click();
        QCOMPARE(form.connectButton->text(), QStringLiteral("Połącz"));
        break;
    case Hit::CloseAfter:
    case Hit::CloseMid:
        OpenClock(c, false);
        QCOMPARE(c.prompter.texts(), QStringList{NotConnected});
        break;
    case Hit::GiveUp:
        OpenClock(c, false);
        QCOMPARE(c.prompter.texts(), QStringList{GaveUp(QStringLiteral("TGC0."))});
        QVERIFY(form.link.Connected());
        break;
    }
    QVERIFY(c.clockDates.size() <= 1);

    // Pointed at a MASTER that works, the operator connects anew: discovery
    // and both passes run without a box, whatever the fault left behind.
    c.prompter.boxes.clear();
    form.link.SetReadTimeout(3000);
    if (form.link.Connected())
        form.connectButton->click();
    form.station.SetMaster(QStringLiteral("127.0.0.1"), QString::number(clean_->port()));
    form.connectButton->click();
    QCOMPARE(form.connectButton->text(), QStringLiteral("Rozłącz"));
    QCOMPARE(form.moduleList->count(), 2);
    form.RunDownloadPass();
    form.RunPreviewPass();
    QVERIFY2(c.prompter.boxes.isEmpty(), qPrintable(Boxes(c.prompter)));
    QCOMPARE(form.previewGrid.Text(0, 1), QStringLiteral("Slave 1"));
    form.connectButton->click();
}

QTEST_MAIN(AppFaultsTest)

#include "test_app_faults.moc"
