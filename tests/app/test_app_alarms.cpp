/*
 * Qt Test cases that drive the main window's alarms from the archive to the widgets. In most of
 * them a second store, station or process writes to the archive the window uses, RefreshAndWait
 * brings its events into the window, and the test then reads the list, the status bar, the cells
 * or the trend and clicks the real buttons. Acknowledgements and limits go the other way and are
 * read back from the archive. Cases that need measurements start the simulator; the others append
 * finished events. Settings must be saved before the form is built, and limits before anything
 * evaluates them.
 */
#include "alarm/AlarmStore.h"
#include "archive/ArchiveSettings.h"
#include "archive/MasterLease.h"
#include "session/StationAlarms.h"
#include "settings/Preferences.h"
#include "support/MainFormAccess.h"
#include "support/PostgresServer.h"
#include "support/ScriptedPrompter.h"
#include "support/SimProcess.h"
#include "ui/AlarmLimitsFrm.h"
#include "ui/AlarmsFrm.h"
#include "ui/LeaseBox.h"
#include "ui/TrendFrm.h"

#include <QAccessible>
#include <QBrush>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <qcustomplot.h>

namespace
{

// For the tests that append finished events. Those with a simulator build a local `master` from
// its port instead, because alarms and limits are matched by this text.
const QString Master = QStringLiteral("127.0.0.1:1001");

// Leaves the id alone: the tests read it from their own vector after Append, which is why the
// events are kept in named vectors and not passed as temporaries. Value 85.5 and limit 80 are the
// same for every level, Low included; the list test expects them as "85.5" and "80".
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
    e.value = 85.5;
    e.limit = 80;
    e.stationMs = stationMs;
    e.text = LevelText(level);
    e.station = QStringLiteral("telvaro-collect hala-1");
    return e;
}

// Copies the raised event so that master, module, channel and level agree with it. The id goes
// back to 0, as the copy would otherwise carry the id of the raised event.
AlarmEvent Cleared(const AlarmEvent& raised, qint64 stationMs)
{
    AlarmEvent e = raised;
    e.kind = AlarmEventKind::Cleared;
    e.id = 0;
    e.stationMs = stationMs;
    return e;
}

// H far below anything the simulator's loops give.
ChannelLimits AlwaysHigh(const QString& master, qint32 module, qint32 channel)
{
    ChannelLimits l;
    l.master = master;
    l.module = module;
    l.channel = channel;
    // Any real reading is above -1e9, so the first one evaluated raises H whatever the simulator
    // gives, and no later one falls back below it.
    l.high = -1e9;
    l.priority = AlarmPriority::High;
    l.text = QStringLiteral("Zawsze wysoko");
    // Emptied rather than left at its default: the tests with these limits count on a single
    // alarm, the H one.
    l.stalePriority.reset();
    return l;
}

// Asks the accessibility interface, as a screen reader would, not the model. The two fallback
// texts are not empty, so a check that a cell has no description fails when the table or the cell
// is not found, instead of passing by accident.
QString AccessibleDescription(QTableView* view, int row, int column)
{
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(view);
    if (!table || !table->tableInterface())
        return QStringLiteral("(no table)");
    QAccessibleInterface* cell = table->tableInterface()->cellAt(row, column);
    return cell ? cell->text(QAccessible::Description) : QStringLiteral("(no cell)");
}

// An index without a brush gives the colour of a default QBrush, which is black. This can
// therefore compare colours but not prove that a cell is unmarked; for that, test whether the
// role's data is valid.
QColor Background(const QModelIndex& index)
{
    return index.data(Qt::BackgroundRole).value<QBrush>().color();
}

// Looks the button up by object name at any depth below the widget and gives null when there is
// none. The callers click the result directly, so a button renamed in the form must be renamed in
// these tests too.
QPushButton* Button(QWidget* in, const char* name)
{
    return in->findChild<QPushButton*>(QString::fromLatin1(name));
}

} // namespace

// The alarms through the window: the list's order and acknowledgement, the
// status bar's count and the bell, the limits' dialog, the marks of a cell
// in alarm, the export of the history, and an alarm raised by another
// program's station shown and acknowledged here.
class AppAlarmsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs this before each test function and each data row, so no test sees the archive
    // or the settings left by the one before.
    void init();
    void listOrderAndAcknowledgement();
    void bellRingsForNewUrgentAlarmsOnly();
    void limitsDialogRefusesThenSaves();
    void limitsDialogFromTheCellsMenu();
    void cellAndRowOfAChannelInAlarmAreMarked();
    void historyIsExportedFromTheWindow();
    void alarmOfAnotherStationIsAcknowledgedHere_data();
    void alarmOfAnotherStationIsAcknowledgedHere();
    void storeOutOfReachIsToldInTheStatusBar();
    void trendDrawsTheLimitsOfItsChannels();
    void nothingEvaluatedBesideTheLeaseHolder();
    void alarmRaisedByTheCollectorIsAcknowledgedHere();

private:
    // The archive the window opens (the test's own data folder), empty.
    static ArchiveSettings WindowArchive();
};

// Reads the settings file on every call. A test that wants another backend or file must save the
// settings before its first call; otherwise init() has removed the file and the defaults hold.
ArchiveSettings AppAlarmsTest::WindowArchive()
{
    return LoadArchiveSettings(ArchiveSettingsPath());
}

void AppAlarmsTest::init()
{
    QFile::remove(PreferencesPath());
    // Also undoes the tests that point the archive at a PostgreSQL server or at a folder; the next
    // test is back on the default file.
    QFile::remove(ArchiveSettingsPath());
    // SQLite's write-ahead log and its shared-memory file belong to one database file; left
    // behind, they would lie beside a new database they do not fit. Removing a file that is not
    // there merely returns false, which is ignored.
    for (const char* suffix : {"", "-wal", "-shm"})
        QFile::remove(DefaultArchiveFile() + QString::fromLatin1(suffix));
}

void AppAlarmsTest::listOrderAndAcknowledgement()
{
    // Declared before the form, so it is destroyed after it and can still answer while the form
    // closes.
    ui::ScriptedPrompter prompter;
    TestMainForm form;
    // A second store on the same archive, under another station's name. The window learns of its
    // events by reading the archive, hence the refresh after each change.
    AlarmStore collector(WindowArchive(), QStringLiteral("telvaro-collect hala-1"));
    // The order of input differs from the order expected. Two Medium alarms at 1000 and 3000 test
    // the rule of the newest first, the Low one at 4000 shows that priority goes before time, and
    // the Critical one is cleared below to show that active goes before priority.
    std::vector<AlarmEvent> events{
        Raised(Master, 1, 0, AlarmLevel::High, AlarmPriority::Medium, 1000),
        Raised(Master, 1, 1, AlarmLevel::HighHigh, AlarmPriority::Critical, 2000),
        Raised(Master, 2, 0, AlarmLevel::Low, AlarmPriority::Medium, 3000),
        Raised(Master, 2, 1, AlarmLevel::Low, AlarmPriority::Low, 4000),
    };
    collector.Append(events);
    std::vector<AlarmEvent> clear{Cleared(events[1], 5000)};
    collector.Append(clear);
    QVERIFY(form.alarms.RefreshAndWait());

    TAlarmsForm* window = form.alarms.OpenAlarms();
    QVERIFY(window);
    AlarmListModel& list = window->CurrentModel();
    // Active first, then by priority, then the newest; the cleared critical
    // one last, still waiting for its acknowledgement.
    QCOMPARE(list.rowCount(), 4);
    // Medium at 3000, Medium at 1000, Low at 4000, then the cleared Critical. Sorted by time
    // alone, events[3] would come first; by priority alone, events[1].
    const qint64 order[] = {events[2].id, events[0].id, events[3].id, events[1].id};
    for (int r = 0; r < 4; ++r)
        QCOMPARE(list.Alarms()[size_t(r)].raised.id, order[r]);
    QCOMPARE(list.index(0, AlarmListModel::Channel).data().toString(),
             QStringLiteral("Slave 2 A1"));
    QCOMPARE(list.index(0, AlarmListModel::Priority).data().toString(), QStringLiteral("średni"));
    QCOMPARE(list.index(0, AlarmListModel::Value).data().toString(), QStringLiteral("85.5"));
    QCOMPARE(list.index(0, AlarmListModel::Limit).data().toString(), QStringLiteral("80"));
    QCOMPARE(Background(list.index(0, 0)), AlarmColour(AlarmPriority::Medium));
    QCOMPARE(Background(list.index(2, 0)), AlarmColour(AlarmPriority::Low));
    QVERIFY(Background(list.index(3, 0)) != AlarmColour(AlarmPriority::Critical)); // paler
    QCOMPARE(list.index(3, AlarmListModel::State).data().toString(),
             QStringLiteral("ustąpił, niepotwierdzony"));
    // The count and the highest priority of the list: the cleared critical
    // one counts until acknowledged.
    QVERIFY(form.alarms.status->isVisibleTo(&form.window));
    QCOMPARE(form.alarms.status->text(), QStringLiteral("Alarmy: 4 (krytyczny)"));

    // One: the cleared critical alarm leaves the list.
    window->CurrentView()->selectRow(3);
    Button(window, "AcknowledgeButton")->click();
    QVERIFY(form.alarms.RefreshAndWait());
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
    QCOMPARE(window->Note()->text(), QStringLiteral("Potwierdzono: 1."));
    QCOMPARE(list.rowCount(), 3);
    // With the Critical one gone, the two Medium alarms are the highest left, so both the number
    // and the word in brackets change.
    QCOMPARE(form.alarms.status->text(), QStringLiteral("Alarmy: 3 (średni)"));
    // The time range runs from 0 to the largest qint64 because the window stamps the
    // acknowledgement with a time the test does not know; the kind alone narrows the result.
    const std::vector<AlarmEvent> acknowledged = collector.History(
        {0, std::numeric_limits<qint64>::max(), {}, {}, {}, {}, {AlarmEventKind::Acknowledged}});
    QCOMPARE(acknowledged.size(), size_t(1));
    // An acknowledgement is an event of its own that points to the raised one by raisedId.
    QCOMPARE(acknowledged[0].raisedId, events[1].id);
    QCOMPARE(acknowledged[0].who, OperatorName());

    // Refused twice: the other station took it first, the list not read since.
    window->CurrentView()->selectRow(0);
    // Row 0 is events[2]. The acknowledgement goes past the window, so its list still shows the
    // alarm as open when the button is clicked, and the refusal has to come from the archive.
    QVERIFY(collector.Acknowledge(list.Alarms()[0].raised.id, QStringLiteral("anna"), 6000));
    Button(window, "AcknowledgeButton")->click();
    QVERIFY(form.alarms.RefreshAndWait());
    QCOMPARE(window->Note()->text(), QStringLiteral("Alarm był już potwierdzony."));
    // The acknowledged active one stays, shown as acknowledged by the other.
    QCOMPARE(list.rowCount(), 3);
    QCOMPARE(list.index(0, AlarmListModel::AcknowledgedBy).data().toString(),
             QStringLiteral("anna"));
    // The list now knows of anna's acknowledgement, unlike at the click before; both ways must end
    // in the same sentence.
    Button(window, "AcknowledgeButton")->click();
    QVERIFY(form.alarms.RefreshAndWait());
    QCOMPARE(window->Note()->text(), QStringLiteral("Alarm był już potwierdzony."));

    // All: the two left; active ones stay listed, acknowledged.
    Button(window, "AcknowledgeAllButton")->click();
    QVERIFY(form.alarms.RefreshAndWait());
    // Three alarms are listed and anna has taken one, so two are acknowledged. An alarm already
    // acknowledged is not counted again.
    QCOMPARE(window->Note()->text(), QStringLiteral("Potwierdzono: 2."));
    QCOMPARE(list.rowCount(), 3);
    for (const AlarmState& a : list.Alarms())
        QVERIFY(a.Acknowledged());
    Button(window, "AcknowledgeAllButton")->click();
    QVERIFY(form.alarms.RefreshAndWait());
    QCOMPARE(window->Note()->text(), QStringLiteral("Nie ma alarmów do potwierdzenia."));
    QVERIFY(prompter.boxes.isEmpty());
}

void AppAlarmsTest::bellRingsForNewUrgentAlarmsOnly()
{
    ui::ScriptedPrompter prompter;
    TestMainForm form;
    int rings = 0;
    // Replaces the sound with a counter, so the test can tell one ring from two.
    form.alarms.SetBell([&rings] { ++rings; });
    AlarmStore collector(WindowArchive(), QStringLiteral("telvaro-collect hala-1"));
    std::vector<AlarmEvent> before{Raised(Master, 1, 0, AlarmLevel::High, AlarmPriority::High, 1)};
    collector.Append(before);
    QVERIFY(form.alarms.RefreshAndWait()); // what stood at the start rings nothing
    QCOMPARE(rings, 0);
    QVERIFY(form.alarms.soundAction->isChecked());

    struct Case {
        AlarmPriority priority;
        bool sound;
        int rings;
    };
    // Only High and Critical ring. The last case is a Critical one with the sound switched off,
    // which also leaves the switch off for the check of the saved preference.
    const Case cases[] = {{AlarmPriority::Critical, true, 1},
                          {AlarmPriority::High, true, 1},
                          {AlarmPriority::Medium, true, 0},
                          {AlarmPriority::Low, true, 0},
                          {AlarmPriority::Critical, false, 0}};
    // Raised before use, so the cases take modules 3 to 7 with times 30 to 70, and each event is a
    // new alarm on a channel of its own. Nothing is acknowledged in between: by the Medium case,
    // High and Critical alarms still stand in the list, yet the count must stay 0, since only
    // arrivals ring.
    int module = 2;
    for (const Case& c : cases) {
        form.alarms.soundAction->setChecked(c.sound);
        // Set to zero after the switch is changed, so that only what the new event causes is
        // counted.
        rings = 0;
        ++module;
        std::vector<AlarmEvent> one{
            Raised(Master, module, 0, AlarmLevel::High, c.priority, 10 * module)};
        collector.Append(one);
        QVERIFY(form.alarms.RefreshAndWait());
        QVERIFY(form.alarms.RefreshAndWait()); // once an alarm
        QCOMPARE(rings, c.rings);
    }
    // The choice is kept for the next start.
    QVERIFY(!LoadAlarmSound(PreferencesPath()));
}

void AppAlarmsTest::limitsDialogRefusesThenSaves()
{
    ui::ScriptedPrompter prompter;
    TestMainForm form;
    // A QVERIFY that fails inside the callback returns from the callback alone. The count, checked
    // after OpenLimits, shows that the dialog was really the expected one.
    int dialogs = 0;
    prompter.onDialog = [&](QDialog& d) {
        auto* limits = qobject_cast<TAlarmLimitsForm*>(&d);
        QVERIFY(limits);
        ++dialogs;
        limits->Master()->setCurrentText(Master);
        limits->Module()->setValue(3);
        limits->Channel()->setCurrentIndex(1);
        // Low 80 above High 20: both are valid numbers, but their order is not. The "x" further
        // down tests the other kind of refusal, a text that is no number.
        limits->Low()->setText(QStringLiteral("80"));
        limits->High()->setText(QStringLiteral("20"));
        Button(limits, "SaveLimitsButton")->click();
        // Refused: its sentence in the error box, the dialog open as it was.
        QCOMPARE(prompter.boxes.size(), 1);
        // Neither Accepted (1) nor Rejected (0), so the dialog has not been closed by the refused
        // save.
        QCOMPARE(d.result(), -1);
        QCOMPARE(limits->High()->text(), QStringLiteral("20"));
        limits->High()->setText(QStringLiteral("x"));
        Button(limits, "SaveLimitsButton")->click();
        QCOMPARE(prompter.boxes.size(), 2);
        QVERIFY(prompter.boxes[1].text.contains(u'H'));
        QCOMPARE(d.result(), -1);

        // A decimal comma here and a decimal point in the deadband: both must be read, as -5.5 and
        // 0.5 below.
        limits->Low()->setText(QStringLiteral("-5,5"));
        limits->High()->setText(QStringLiteral("95"));
        limits->Deadband()->setText(QStringLiteral("0.5"));
        limits->Delay()->setValue(10);
        limits->Text()->setText(QStringLiteral("Temperatura pieca"));
        Button(limits, "SaveLimitsButton")->click();
        QCOMPARE(d.result(), int(QDialog::Accepted));
    };
    // Opened on module 0, channel 0, while the callback chooses module 3, channel 1. What is saved
    // follows the fields and not the channel the dialog was opened on. The result is true when
    // limits were saved and false after a cancel.
    QVERIFY(form.alarms.OpenLimits(0, 0));
    QCOMPARE(dialogs, 1);
    QCOMPARE(prompter.boxes.size(), 2);
    const QString refused = prompter.boxes[0].text;
    // The same wrong limits are given to ValidateLimits directly, so that the box is compared with
    // the sentence it throws and the test holds no copy of the wording. The box may add to it,
    // hence startsWith.
    ChannelLimits wrong;
    wrong.master = Master;
    wrong.module = 3;
    wrong.channel = 1;
    wrong.low = 80;
    wrong.high = 20;
    try {
        ValidateLimits(wrong);
        QFAIL("limits out of order were taken");
    } catch (const Error& e) {
        QVERIFY2(refused.startsWith(e.message()), qPrintable(refused));
    }

    // Reads through a store of its own, so the values come from the archive and not from what the
    // dialog or the window remembers.
    AlarmStore reader(WindowArchive(), QStringLiteral("telvaro test"));
    const std::vector<ChannelLimits> kept = reader.Limits(Master);
    QCOMPARE(kept.size(), size_t(1));
    QCOMPARE(kept[0].module, 3);
    QCOMPARE(kept[0].channel, 1);
    QCOMPARE(kept[0].low, std::optional<double>(-5.5));
    QCOMPARE(kept[0].high, std::optional<double>(95));
    QCOMPARE(kept[0].deadband, 0.5);
    QCOMPARE(kept[0].delaySeconds, 10);
    QCOMPARE(kept[0].text, QStringLiteral("Temperatura pieca"));
    // One event only: the two refused saves left no trace in the history. The old limits are empty
    // because the channel had none before.
    const std::vector<AlarmEvent> changes = reader.History({});
    QCOMPARE(changes.size(), size_t(1));
    QCOMPARE(changes[0].kind, AlarmEventKind::LimitsChanged);
    QCOMPARE(changes[0].who, OperatorName());
    QVERIFY(changes[0].oldLimits.isEmpty());
    QVERIFY(changes[0].newLimits.contains(QStringLiteral("H=95")));

    // Opened again on that channel, it shows what was kept; cancelled, it
    // keeps nothing.
    prompter.onDialog = [&](QDialog& d) {
        auto* limits = qobject_cast<TAlarmLimitsForm*>(&d);
        limits->Master()->setCurrentText(Master);
        // Setting the text from code does not send `activated`, which Qt keeps for a choice made
        // by the user. It is sent by hand to start the loading that the next line waits for.
        QMetaObject::invokeMethod(limits->Master(), "activated", Q_ARG(int, 0));
        QTRY_VERIFY(!limits->Loading());
        QCOMPARE(limits->High()->text(), QStringLiteral("95"));
        d.reject();
    };
    QVERIFY(!form.alarms.OpenLimits(3, 1));
    QCOMPARE(reader.History({}).size(), size_t(1));
}

void AppAlarmsTest::limitsDialogFromTheCellsMenu()
{
    ui::ScriptedPrompter prompter;
    TestMainForm form;
    // Start at -1, which is no module or channel, so the comparisons at the end also fail if no
    // dialog was opened.
    int module = -1, channel = -1;
    prompter.onDialog = [&](QDialog& d) {
        auto* limits = qobject_cast<TAlarmLimitsForm*>(&d);
        QVERIFY(limits);
        module = limits->Module()->value();
        channel = limits->Channel()->currentIndex();
        QVERIFY(!limits->High()->isEnabled()); // B2: a state, no analog limits
        QVERIFY(limits->AlarmingState()->isEnabled());
        d.reject();
    };
    // What the preview cell's "Progi alarmowe..." asks for.
    emit form.views.LimitsRequested(2, 5);
    QCOMPARE(module, 2);
    QCOMPARE(channel, 5);
}

void AppAlarmsTest::cellAndRowOfAChannelInAlarmAreMarked()
{
    ui::ScriptedPrompter prompter;
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("0,1"), QStringLiteral("--history"),
                    QStringLiteral("30")});
    QVERIFY(sim.port() != 0);
    auto form = MakeLoopbackForm(sim.port());
    QVERIFY(form);
    const QString master = QStringLiteral("127.0.0.1:") + QString::number(sim.port());
    AlarmStore operatorStore(WindowArchive(), QStringLiteral("telvaro test"));
    // Saved before the connection, so that the limits are in the archive when the evaluation loads
    // them.
    QVERIFY(operatorStore.SaveLimits(AlwaysHigh(master, 1, 0), QStringLiteral("jan"), 1));
    form->connectButton->click();
    QVERIFY(form->alarms.Alarms().Evaluating());
    QTRY_VERIFY(form->alarms.Alarms().Loaded()); // the limits come from the store's thread
    form->RunPreviewPass();
    form->RunDownloadPass();
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
    // The events are written in the background; a refresh made earlier could read the archive
    // before the alarm is in it.
    QTRY_VERIFY(!form->alarms.Alarms().Busy()); // the events are kept
    QVERIFY(form->alarms.RefreshAndWait());
    // The preview and the download both read channel A1, yet it stands as one alarm and not two.
    QCOMPARE(form->alarms.status->text(), QStringLiteral("Alarmy: 1 (wysoki)"));

    const QString expected =
        QStringLiteral("Alarm (wysoki, niepotwierdzony): Zawsze wysoko: Wysoki (H)");
    // Row 1 is module 1 and column 1 its first channel, A1; column 2 is A2, which has no limits
    // and serves as the counterexample.
    const QModelIndex cell = form->previewGrid.index(1, 1);
    QCOMPARE(Background(cell), AlarmColour(AlarmPriority::High));
    // The tooltip need only begin with the text, while the accessible description must equal it.
    QVERIFY2(cell.data(Qt::ToolTipRole).toString().startsWith(expected),
             qPrintable(cell.data(Qt::ToolTipRole).toString()));
    QCOMPARE(AccessibleDescription(form->previewView, 1, 1), expected);
    // The text stays the value; the channel beside it is not marked.
    QCOMPARE(cell.data(Qt::DisplayRole).toString(), form->previewGrid.Text(1, 1));
    QVERIFY(!form->previewGrid.index(1, 2).data(Qt::BackgroundRole).isValid());
    QVERIFY(AccessibleDescription(form->previewView, 1, 2).isEmpty());

    int marked = 0, plain = 0;
    for (int r = 0; r < form->records.RowCount(); ++r) {
        // Text() takes the column first and the row second, the reverse of index() on the next
        // line. Column 3 names the channel, column 4 is the cell that carries the mark.
        const bool inAlarm = form->records.Text(3, r) == u"Slave 1 A1";
        const QModelIndex row = form->records.index(r, 4);
        if (inAlarm) {
            ++marked;
            QCOMPARE(Background(row), AlarmColour(AlarmPriority::High));
            QCOMPARE(row.data(Qt::ToolTipRole).toString(), expected);
        } else if (!row.data(Qt::ToolTipRole).toString().startsWith(u"Alarm")) {
            ++plain;
        }
    }
    // Without these two checks the loop would also pass on an empty table, or on one where all
    // rows belong to the same channel.
    QVERIFY(marked > 0);
    QVERIFY(plain > 0);
    // Row 0 may be of either kind, so the test asks that the description and the channel's name
    // agree, not that one of them has a fixed value.
    QCOMPARE(AccessibleDescription(form->recordView, 0, 4).startsWith(u"Alarm"),
             form->records.Text(3, 0) == u"Slave 1 A1");

    // Acknowledged, the mark says so; the disconnection stops the evaluation.
    QCOMPARE(operatorStore.AcknowledgeAll(QStringLiteral("jan"), 2), 1);
    QVERIFY(form->alarms.RefreshAndWait());
    QVERIFY(cell.data(Qt::ToolTipRole).toString().startsWith(u"Alarm (wysoki, potwierdzony)"));
    form->connectButton->click();
    QVERIFY(!form->alarms.Alarms().Evaluating());
}

void AppAlarmsTest::historyIsExportedFromTheWindow()
{
    ui::ScriptedPrompter prompter;
    TestMainForm form;
    AlarmStore collector(WindowArchive(), QStringLiteral("telvaro-collect hala-1"));
    // Real time is needed because the window's default range is counted back from the clock. The
    // events lie 60 and 50 seconds and 3 days back, the clearing 40 seconds back, so only the one
    // of 3 days ago falls outside the last day.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    std::vector<AlarmEvent> events{
        Raised(Master, 1, 0, AlarmLevel::High, AlarmPriority::Medium, now - 60'000),
        Raised(Master, 1, 1, AlarmLevel::HighHigh, AlarmPriority::Critical, now - 50'000),
        Raised(Master, 2, 0, AlarmLevel::Low, AlarmPriority::Medium, now - 3 * 86'400'000LL)};
    collector.Append(events);
    std::vector<AlarmEvent> clear{Cleared(events[0], now - 40'000)};
    collector.Append(clear);
    TAlarmsForm* window = form.alarms.OpenAlarms();

    // The last day (the default range): three of the four events.
    Button(window, "ShowHistoryButton")->click();
    QTRY_VERIFY(!window->HistoryLoading());
    QCOMPARE(window->HistoryModel().rowCount(), 3);
    // The history runs from the oldest to the newest, unlike the list of current alarms: row 2 is
    // the clearing of 40 seconds ago.
    QCOMPARE(window->HistoryModel().index(2, 1).data().toString(),
             KindText(AlarmEventKind::Cleared));
    // Critical only.
    window->PriorityFilter()->setCurrentIndex(1);
    Button(window, "ShowHistoryButton")->click();
    QTRY_VERIFY(!window->HistoryLoading());
    QCOMPARE(window->HistoryModel().rowCount(), 1);
    QCOMPARE(window->HistoryModel().Events()[0].id, events[1].id);
    // A range that ends before it begins is refused, the list kept.
    window->PriorityFilter()->setCurrentIndex(0);
    window->To()->setDateTime(window->From()->dateTime().addSecs(-1));
    Button(window, "ShowHistoryButton")->click();
    QCOMPARE(prompter.boxes.size(), 1);
    // Still the single row of the Critical query: the refused range neither emptied the list nor
    // read it again.
    QCOMPARE(window->HistoryModel().rowCount(), 1);

    // Four days back takes in the event of 3 days ago as well, so it is the module filter, and not
    // the time, that keeps it out of the export.
    window->From()->setDateTime(QDateTime::fromMSecsSinceEpoch(now - 4 * 86'400'000LL));
    window->To()->setDateTime(QDateTime::fromMSecsSinceEpoch(now + 60'000));
    window->ModuleFilter()->setValue(1);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("alarmy"));
    // One name for one export, given without an extension; the file is looked for with ".csv"
    // added. The second export finds no name left, which counts as a cancel.
    prompter.saveNames = {path};
    // The list is not shown anew after the filters change and still holds one row, yet three
    // events are exported: the export follows the filter fields, not the rows on the screen.
    Button(window, "ExportHistoryButton")->click();
    QTRY_VERIFY(window->HistoryNote()->text().startsWith(QStringLiteral("Zapisano ")));
    // The one box is the refusal of the range above; the export itself opened none.
    QCOMPARE(prompter.boxes.size(), 1);
    QFile file(path + QStringLiteral(".csv"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    // The header, the three events of module 1, and the end of the last line.
    QCOMPARE(lines.size(), 5);
    QVERIFY(lines[0].startsWith("Nr,"));
    QVERIFY(lines[3].contains(KindText(AlarmEventKind::Cleared).toUtf8()));
    // Cancelled: nothing written, nothing said.
    Button(window, "ExportHistoryButton")->click();
    QCOMPARE(prompter.boxes.size(), 1);
}

// The other program is a station of its own on the same archive, as the
// collector's are: it evaluates the MASTER; the window, not connected,
// shows what it raised and acknowledges it.
void AppAlarmsTest::alarmOfAnotherStationIsAcknowledgedHere_data()
{
    QTest::addColumn<bool>("postgres");
    QTest::newRow("sqlite") << false;
    QTest::newRow("postgresql") << true;
}

void AppAlarmsTest::alarmOfAnotherStationIsAcknowledgedHere()
{
    QFETCH(bool, postgres);
    // Declared first, so the server outlives the stores, the form and the station that use its
    // database.
    std::unique_ptr<PostgresServer> server;
    if (postgres) {
        server = std::make_unique<PostgresServer>();
        // A machine where no server can be started skips this row instead of failing it; the
        // SQLite row still runs.
        if (!server->Error().isEmpty())
            QSKIP(qPrintable(server->Error()));
        QVERIFY(server->CreateDatabase(QStringLiteral("zaklad")));
        ArchiveSettings s;
        s.backend = ArchiveSettings::Backend::Postgres;
        s.host = QStringLiteral("127.0.0.1");
        s.port = server->Port();
        s.user = QString::fromLatin1(PostgresServer::User);
        s.database = QStringLiteral("zaklad");
        // Must come before the form and before WindowArchive(), which both take the backend from
        // this file.
        SaveArchiveSettings(ArchiveSettingsPath(), s);
    }
    ui::ScriptedPrompter prompter;
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("0,1"), QStringLiteral("--history"),
                    QStringLiteral("30")});
    QVERIFY(sim.port() != 0);
    const QString master = QStringLiteral("127.0.0.1:") + QString::number(sim.port());
    TestMainForm form;
    // The window's writer makes the new database into an archive first.
    QVERIFY(form.station.FlushArchive());
    AlarmStore operatorStore(WindowArchive(), QStringLiteral("telvaro test"));
    // Turns an error of the store into a test failure with its message, which matters most on the
    // new PostgreSQL database.
    try {
        QVERIFY(operatorStore.SaveLimits(AlwaysHigh(master, 1, 0), QStringLiteral("jan"), 1));
    } catch (const Error& e) {
        QFAIL(qPrintable(e.message()));
    }

    // Has its own link to the simulator and shares only the archive with the form, which never
    // connects in this test. The alarm can thus reach the window through the archive alone.
    Station collector(WindowArchive());
    collector.Link().SetReadTimeout(3000);
    collector.Link().SetConnectTimeout(3000);
    collector.SetMaster(QStringLiteral("127.0.0.1"), QString::number(sim.port()));
    collector.Open(sim.port());
    collector.RunDiscovery();
    StationAlarms alarms(collector, QStringLiteral("telvaro-collect hala-1"));
    alarms.SetEvaluating(true);
    collector.DownloadTick();
    QVERIFY(collector.ListWhatIsKept());
    QTRY_VERIFY(!alarms.Busy()); // its events are kept

    // Within a refresh of the window.
    QVERIFY(form.alarms.RefreshAndWait());
    TAlarmsForm* window = form.alarms.OpenAlarms();
    QCOMPARE(window->CurrentModel().rowCount(), 1);
    // A reference into the model's own list, so it is used only up to the acknowledgement, which
    // changes that list.
    const AlarmState& shown = window->CurrentModel().Alarms()[0];
    QCOMPARE(shown.raised.station, QStringLiteral("telvaro-collect hala-1"));
    QCOMPARE(shown.raised.master, master);
    QVERIFY(shown.raised.deviceTime != 0);
    QVERIFY(
        !window->CurrentModel().index(0, AlarmListModel::DeviceDate).data().toString().isEmpty());
    window->CurrentView()->selectRow(0);
    Button(window, "AcknowledgeButton")->click();
    // The click returns before the acknowledgement is stored; the note tells when it is done, so
    // the archive is read only after it.
    QTRY_COMPARE(window->Note()->text(), QStringLiteral("Potwierdzono: 1."));
    QVERIFY(operatorStore.Current()[0].Acknowledged());
    QCOMPARE(operatorStore.Current()[0].acknowledgedBy, OperatorName());
    QVERIFY(prompter.boxes.isEmpty());
    // Makes sure that the window worked on the backend of this row, so that the PostgreSQL row
    // cannot pass on SQLite.
    QCOMPARE(form.station.ArchiveInUse().backend == ArchiveSettings::Backend::Postgres, postgres);
}

void AppAlarmsTest::storeOutOfReachIsToldInTheStatusBar()
{
    ui::ScriptedPrompter prompter;
    QTemporaryDir dir;
    ArchiveSettings folder;
    folder.file = dir.path(); // a folder: no database opens there
    SaveArchiveSettings(ArchiveSettingsPath(), folder);
    TestMainForm form;
    // True even though the archive cannot be opened: the result says that the read has ended, not
    // that it succeeded.
    QVERIFY(form.alarms.RefreshAndWait());
    QCOMPARE(form.alarms.status->text(), QStringLiteral("Alarmy: niedostępne"));
    QVERIFY(!form.alarms.status->toolTip().isEmpty());
    // The next reads wait a while: an archive out of reach may be slow to refuse.
    TAlarmsForm* window = form.alarms.OpenAlarms();
    QVERIFY(window->Note()->text().startsWith(QStringLiteral("Alarmy niedostępne: ")));
    QVERIFY(prompter.boxes.isEmpty());
    QVERIFY(prompter.notices.isEmpty() || prompter.notices[0].key != u"alarmy");
}

void AppAlarmsTest::trendDrawsTheLimitsOfItsChannels()
{
    ui::ScriptedPrompter prompter;
    TestMainForm form;
    // The form is not connected, so the limits are saved under the address its station already
    // holds; under another one the trend would not find them.
    const QString master = form.station.Master();
    AlarmStore operatorStore(WindowArchive(), QStringLiteral("telvaro test"));
    ChannelLimits a1;
    a1.master = master;
    a1.module = 1;
    a1.channel = 0;
    a1.low = 10;
    a1.high = 90;
    // Copied for the master and the module. Low and high must be emptied, as B1 is a state and has
    // only the value that raises the alarm.
    ChannelLimits b1 = a1;
    b1.channel = 4;
    b1.low.reset();
    b1.high.reset();
    b1.alarmingState = 1;
    QVERIFY(operatorStore.SaveLimits(a1, QStringLiteral("jan"), 1));
    QVERIFY(operatorStore.SaveLimits(b1, QStringLiteral("jan"), 1));
    QVERIFY(form.alarms.RefreshAndWait());
    // Sensor numbers here are module * 8 + channel: for module 1, A1 is 8, A2 is 9 and B1 is 12.
    // A1 comes first, so Graph(0) below is its curve.
    TTrendForm* trend =
        form.views.OpenTrend({*form.views.ChoiceOfSensor(8), *form.views.ChoiceOfSensor(12),
                              *form.views.ChoiceOfSensor(9)});
    using Lines = std::vector<std::pair<int, double>>;
    // A1's two limits; B1's state and A2 without limits draw none.
    QCOMPARE(trend->LimitLines(), (Lines{{8, 10.0}, {8, 90.0}}));
    // Counts the lines actually on the plot, not only those LimitLines() reports: dashed and in
    // the colour of A1's curve, each adds 1.
    int dashed = 0;
    for (int i = 0; i < trend->Plot()->itemCount(); ++i)
        if (auto* line = qobject_cast<QCPItemStraightLine*>(trend->Plot()->item(i)))
            dashed += line->pen().style() == Qt::DashLine &&
                      line->pen().color() == trend->Graph(0)->pen().color();
    QCOMPARE(dashed, 2);

    // Changed at any station: the next read redraws them.
    a1.highHigh = 95;
    QVERIFY(operatorStore.SaveLimits(a1, QStringLiteral("jan"), 2));
    QVERIFY(form.alarms.RefreshAndWait());
    QCOMPARE(trend->LimitLines(), (Lines{{8, 10.0}, {8, 90.0}, {8, 95.0}}));
    QVERIFY(operatorStore.RemoveLimits(master, 1, 0, QStringLiteral("jan"), 3));
    QVERIFY(form.alarms.RefreshAndWait());
    QVERIFY(trend->LimitLines().empty());
    QVERIFY(prompter.boxes.isEmpty());
}

// "Połącz" all the same on a MASTER a collector holds: the collector
// evaluates it, the window raises nothing.
void AppAlarmsTest::nothingEvaluatedBesideTheLeaseHolder()
{
    ui::ScriptedPrompter prompter;
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("0,1"), QStringLiteral("--history"),
                    QStringLiteral("30")});
    QVERIFY(sim.port() != 0);
    auto form = MakeLoopbackForm(sim.port());
    QVERIFY(form);
    const QString master = QStringLiteral("127.0.0.1:") + QString::number(sim.port());
    AlarmStore operatorStore(WindowArchive(), QStringLiteral("telvaro test"));
    QVERIFY(operatorStore.SaveLimits(AlwaysHigh(master, 1, 0), QStringLiteral("jan"), 1));
    // Only the lease is taken in the collector's name; nothing evaluates on its behalf. Any alarm
    // found in the history would therefore come from the window.
    MasterLeases collector(WindowArchive(), QStringLiteral("telvaro-collect hala-1"));
    QVERIFY2(collector.TryAcquire(master), qPrintable(collector.LastError()));
    prompter.onDialog = [](QDialog& d) {
        auto* box = qobject_cast<TLeaseBox*>(&d);
        QVERIFY(box);
        // Chooses to connect although the lease is held by another, which is the case under test.
        box->ConnectButton->click();
    };
    prompter.answers = {true};
    form->connectButton->click();
    QVERIFY(form->station.Connected());
    QVERIFY(!form->alarms.Alarms().Evaluating());
    form->RunPreviewPass();
    form->RunDownloadPass();
    // Shows that readings did arrive. With limits that any value exceeds, the lack of alarms is
    // then due to the lease and not to missing data.
    QVERIFY(form->records.RowCount() > 0);
    QVERIFY(form->alarms.RefreshAndWait());
    QVERIFY(!form->alarms.Alarms().Evaluating());
    QCOMPARE(operatorStore.History({}).size(), size_t(1)); // the limits' change alone
}

// telvaro-collect as its own process on the window's archive: it holds the
// MASTER's lease and evaluates it; the window, not connected, lists what it
// raised within its refreshes and acknowledges it.
void AppAlarmsTest::alarmRaisedByTheCollectorIsAcknowledgedHere()
{
    ui::ScriptedPrompter prompter;
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("0,1"), QStringLiteral("--history"),
                    QStringLiteral("30")});
    QVERIFY(sim.port() != 0);
    const QString master = QStringLiteral("127.0.0.1:") + QString::number(sim.port());
    TestMainForm form;
    QVERIFY(form.station.FlushArchive());
    AlarmStore operatorStore(WindowArchive(), QStringLiteral("telvaro test"));
    QVERIFY(operatorStore.SaveLimits(AlwaysHigh(master, 1, 0), QStringLiteral("jan"), 1));

    // Declared before the process, so the folder with its configuration is removed only after the
    // process has been stopped.
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("hala-1.ini"));
    QFile ini(config);
    QVERIFY(ini.open(QIODevice::WriteOnly));
    // File is the window's own archive, which is the only link between the two programs. The
    // intervals of one second keep the wait for the first alarm short.
    ini.write(QStringLiteral("[Archiwum]\nBackend=sqlite\nFile=%1\n[Collector]\nName=hala-1\n"
                             "StatusSeconds=1\n[Master a]\nAddress=127.0.0.1\nPort=%2\n"
                             "DownloadSeconds=1\n")
                  .arg(WindowArchive().file)
                  .arg(sim.port())
                  .toUtf8());
    // Closed before the start, so that the whole text is on the disk when the collector reads it.
    ini.close();
    QProcess collector;
    collector.setProgram(QStringLiteral(TELVARO_COLLECT_PATH));
    collector.setArguments({QStringLiteral("--config"), config});
    collector.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    collector.start();
    QVERIFY(collector.waitForStarted(5000));
    // Runs on every way out, also when a QVERIFY returns early, and before the QProcess is
    // destroyed. It asks the collector to end and waits up to 10 seconds, then kills it and waits
    // 2 more.
    const auto stop = qScopeGuard([&collector] {
        collector.terminate();
        if (!collector.waitForFinished(10000))
            collector.kill();
        collector.waitForFinished(2000);
    });

    // No refresh is forced here: the alarm must come with the window's own periodic reads. The 30
    // seconds cover the collector's start, its first download and the writing of the event.
    QTRY_VERIFY_WITH_TIMEOUT(!form.alarms.Current().empty(), 30000);
    TAlarmsForm* window = form.alarms.OpenAlarms();
    QCOMPARE(window->CurrentModel().rowCount(), 1);
    // A copy, unlike the reference in the test of the other station, so it stays valid when the
    // list is refreshed.
    const AlarmState shown = window->CurrentModel().Alarms()[0];
    QVERIFY2(shown.raised.station.startsWith(QStringLiteral("telvaro-collect ")),
             qPrintable(shown.raised.station));
    QCOMPARE(shown.raised.master, master);
    QCOMPARE(shown.raised.level, AlarmLevel::High);
    QVERIFY(shown.raised.deviceTime != 0);
    QVERIFY(form.alarms.status->text().startsWith(QStringLiteral("Alarmy: 1 (wysoki)")));
    window->CurrentView()->selectRow(0);
    Button(window, "AcknowledgeButton")->click();
    QTRY_COMPARE(window->Note()->text(), QStringLiteral("Potwierdzono: 1."));
    // Read through the test's own store: the acknowledgement must be in the archive, not only in
    // the window's note.
    const std::vector<AlarmState> after = operatorStore.Current();
    QCOMPARE(after.size(), size_t(1));
    QVERIFY(after[0].Acknowledged());
    QCOMPARE(after[0].acknowledgedBy, OperatorName());
    QVERIFY(prompter.boxes.isEmpty());
}

// The test class is declared in a source file and not in a header, so the meta-object code that
// moc makes for it is included at the end, after the class.
QTEST_MAIN(AppAlarmsTest)
#include "test_app_alarms.moc"
