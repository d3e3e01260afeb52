/*
 * Runs the main window without an operator, against a loopback server that answers as a one-module
 * MASTER or against a port nobody listens on, and checks widgets, timers, log lines and the exact
 * commands sent. A form goes through the settings file beside the executable, so that file has to
 * be written before the form is built. Where a test declares a prompter it does so ahead of the
 * form; locals are destroyed in reverse order, so the prompter outlives the form and can record
 * boxes up to the end. Servers are likewise declared before the form that connects to them. Passes
 * are called directly instead of waiting for a timer tick, which keeps the command counts exact.
 */
#include "app/MainFrm.h"
#include "settings/Preferences.h"
#include "support/LoopbackServer.h"
#include "support/MainFormAccess.h"
#include "support/OneModuleMaster.h"
#include "support/ScriptedPrompter.h"
#include "ui/InfoFrm.h"
#include "ui/NetFrm.h"
#include "ui/PeriodEditor.h"
#include "ui/TimeFrm.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <memory>

namespace
{

// Replaces the whole settings file, so nothing of an earlier test's address or port remains. The
// port is text, not a number, so that portNotInteger can store "abc". A failing QVERIFY marks the
// test as failed but returns from this helper only; the caller goes on.
void WriteSettings(const QString& address, const QString& port)
{
    QFile ini(QCoreApplication::applicationDirPath() + QStringLiteral("/Telvaro.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The text reaches the disk when ini is destroyed at the end of the function, so a form built
    // after the call finds it complete.
    ini.write(QStringLiteral("[Ustawienia]\r\nMasterIP=%1\r\nMasterTCPPort=%2\r\n")
                  .arg(address, port)
                  .toLatin1());
}

// Writes the settings first and builds the form second. The timeouts are set before a test can
// click the connect button; a test that needs another value sets it again on the returned form, as
// failingPassKeepsTimerAndStacksNoBoxes does with 200.
std::unique_ptr<TestMainForm> MakeForm(quint16 port)
{
    WriteSettings(QStringLiteral("127.0.0.1"), QString::number(port));
    auto form = std::make_unique<TestMainForm>();
    form->link.SetReadTimeout(1000);
    form->link.SetConnectTimeout(2000);
    return form;
}

// What a screen reader reads as the widget's name.
QString AccessibleName(QWidget* widget)
{
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    // A widget without an accessible interface gives null here. The substitute text turns that
    // into a readable comparison failure instead of a crash.
    return iface ? iface->text(QAccessible::Name) : QStringLiteral("(not accessible)");
}

// A port on which nothing listens: taken from a server that is closed again.
quint16 DeadPort()
{
    // Port 0 lets the system pick a free port. The number is read before s is destroyed, and its
    // destruction closes the listener, so a later connection to that port is refused.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

} // namespace

// QtTest runs the private slots as tests, in the order of their declaration, except for reserved
// names such as cleanup, which it calls after each test, whether that passed or failed. A new test
// needs both a slot here and a body below.
class AppTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each test starts as the first start does: the refresh periods a test
    // set are kept in Okno.ini.
    void cleanup()
    {
        // Removing a file that does not exist just returns false, so tests that wrote no
        // preferences need no special case.
        QFile::remove(QCoreApplication::applicationDirPath() + "/Telvaro.ini");
        QFile::remove(PreferencesPath());
    }
    void startState();
    void timersFollowPages();
    void periodEditors();
    void refusedConnection();
    void portNotInteger();
    void connectDiscoverDisconnect();
    void relaysSwitchOnlyOnTheOperatorsClick();
    void connectionStateReadAloud();
    void labelsReadTheirText();
    void lostConnectionShowsDisconnected();
    void failingDiscoveryRestoresCursor();
    void passesSendNothingWhileDisconnected();
    void saveRecordList();
    void failingPassKeepsTimerAndStacksNoBoxes();
};

// Checks the window before any connection: nothing is known of a module yet, so the module list
// and the records are empty and neither button of the first relay is checked.
void AppTest::startState()
{
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(DeadPort());
    QCOMPARE(form->window.windowTitle(), QStringLiteral("Telvaro"));
    QCOMPARE(form->window.centralWidget()->size(), QSize(571, 456));
    QCOMPARE(form->connectButton->text(), QStringLiteral("Połącz"));
    QCOMPARE(form->connectionStatus->text(), QStringLiteral("Rozłączony..."));
    QVERIFY(form->connectionStatus->font().bold());
    // The window opens on page 2, "Konfiguracja", where neither refresh timer runs.
    QCOMPARE(form->pages->currentIndex(), 2);
    const QStringList pages = {"Pomiary", "Podgląd czujników", "Konfiguracja", "Polecenia"};
    for (int i = 0; i < pages.size(); ++i)
        QCOMPARE(form->pages->tabText(i), pages[i]);
    QCOMPARE(form->previewGrid.RowCount(), 32);
    QCOMPARE(form->records.RowCount(), 0);
    // Column 0 holds the row titles. The analog rows are numbered from 1 (k = 0 gives "A1"), while
    // the contact rows take entries 4 to 7 of ChannelNames.
    for (int k = 0; k < 4; ++k) {
        QCOMPARE(form->analogGrid.Text(0, k), QStringLiteral("A%1").arg(k + 1));
        QCOMPARE(form->contactGrid.Text(0, k), ChannelNames[4 + k]);
    }
    QVERIFY(!form->downloadTimer.isActive());
    QVERIFY(!form->previewTimer.isActive());
    QVERIFY(!form->relayC1On->isChecked() && !form->relayC1Off->isChecked());
    QCOMPARE(form->moduleList->count(), 0);
    QCOMPARE(form->downloadPeriod->Text(), QStringLiteral("0"));
    // Menu titles may contain an ampersand that marks the shortcut letter; it is removed so that
    // the comparison covers the visible words only.
    QStringList menus;
    for (QAction* a : form->window.menuBar()->actions())
        menus << QString(a->text()).remove(u'&');
    QCOMPARE(menus, QStringList({"Plik", "Ustawienia", "Widok", "Pomoc"}));
    QCOMPARE(form->quitAction->text(), QStringLiteral("Zakończ"));
    QVERIFY(form->window.windowFlags() & Qt::WindowMaximizeButtonHint);
    QCOMPARE(form->sendSettingsButton->text(),
             QStringLiteral("Prześlij ustawienia kanałów do modułu"));
    QCOMPARE(form->readMemoryButton->text(), QStringLiteral("Odczytaj całą pamięć pomiarów"));
}

// Walks through the pages to show which timer runs where: the download timer on pages 0 and 3, the
// preview timer on page 1, none on page 2. The timers depend on page and period, not on a
// connection, as this form never connects.
void AppTest::timersFollowPages()
{
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(DeadPort());
    form->pages->setCurrentIndex(0);
    QVERIFY(!form->downloadTimer.isActive()); // period 0 starts nothing
    form->downloadPeriod->SetText(QStringLiteral("5"));
    QVERIFY(form->downloadTimer.isActive());
    QCOMPARE(form->downloadTimer.interval(), 5000);
    // The timer id shows whether the timer was started again. "05" is another text but the same
    // number as "5", and a restart would put off the next tick.
    const int id = form->downloadTimer.timerId();
    form->downloadPeriod->SetText(QStringLiteral("05"));
    QCOMPARE(form->downloadTimer.timerId(), id); // the same period changes nothing
    form->pages->setCurrentIndex(3);
    QVERIFY(form->downloadTimer.isActive());
    form->pages->setCurrentIndex(1);
    QVERIFY(!form->downloadTimer.isActive());
    QVERIFY(!form->previewTimer.isActive());
    form->previewPeriod->SetText(QStringLiteral("3"));
    QVERIFY(form->previewTimer.isActive());
    // Coming back to page 0 starts the download timer with the period entered earlier, 5 s or 5000
    // ms, without typing it again.
    form->pages->setCurrentIndex(0);
    QVERIFY(!form->previewTimer.isActive());
    QVERIFY(form->downloadTimer.isActive());
    QCOMPARE(form->downloadTimer.interval(), 5000);
    form->pages->setCurrentIndex(2);
    QVERIFY(!form->downloadTimer.isActive() && !form->previewTimer.isActive());
    form->pages->setCurrentIndex(0);
    form->downloadPeriod->SetText(QString());
    QVERIFY(!form->downloadTimer.isActive()); // an empty text counts as 0
    QVERIFY(prompter.boxes.isEmpty());
}

void AppTest::periodEditors()
{
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(DeadPort());
    form->window.show();
    form->pages->setCurrentIndex(1);
    ui::PeriodEditor* spin = form->previewPeriod;
    // With the old text selected, the typed digits replace it instead of being added to it.
    spin->selectAll();
    // Only the digits of "5-0.a0" get through, which leaves "500". The text stays as typed while
    // Value() is capped at 120, and the timer follows the value: 120 s gives 120000 ms.
    QTest::keyClicks(spin, QStringLiteral("5-0.a0"));
    QCOMPARE(spin->Text(), QStringLiteral("500"));
    QCOMPARE(spin->Value(), 120);
    QCOMPARE(form->previewTimer.interval(), 120000);
    // A step starts from the capped value, not from the 500 in the text, so one step up ends at
    // 120 and the text is brought into line.
    spin->stepBy(1);
    QCOMPARE(spin->Text(), QStringLiteral("120"));
    // The event is sent straight to the editor, so the check does not depend on the window really
    // having the keyboard focus.
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(spin, &out);
    QCOMPARE(spin->Text(), QStringLiteral("120"));
    // Zero is the lower end; a step down from it does not go negative.
    spin->SetText(QStringLiteral("0"));
    spin->stepBy(-1);
    QCOMPARE(spin->Text(), QStringLiteral("0"));
    // No upper limit for the record download, yet no overflow of the timer.
    form->pages->setCurrentIndex(0);
    // This number does not fit even a 64-bit integer. QTimer takes its interval as an int of
    // milliseconds, so LongestPeriodSeconds must not exceed 2147483, or the product with 1000
    // would no longer fit.
    form->downloadPeriod->SetText(QStringLiteral("99999999999999999999999"));
    QVERIFY(form->downloadTimer.isActive());
    QCOMPARE(form->downloadTimer.interval(), int(TMainForm::LongestPeriodSeconds * 1000));
    form->downloadPeriod->stepBy(1); // stepping a saturated value stays there
    QVERIFY(form->downloadTimer.isActive());
    QCOMPARE(form->downloadTimer.interval(), int(TMainForm::LongestPeriodSeconds * 1000));
}

// A refused connection is reported in one error box and leaves no line in the log. The button
// keeps its connect text, and no override cursor is left behind.
void AppTest::refusedConnection()
{
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(DeadPort());
    const int lines = form->log.LineCount();
    form->connectButton->click();
    QCOMPARE(prompter.boxes.size(), 1);
    QCOMPARE(prompter.boxes[0].text, QStringLiteral("Nie można połączyc się z systemem"));
    QCOMPARE(prompter.boxes[0].caption, QStringLiteral("Błąd"));
    QCOMPARE(prompter.boxes[0].icon, ui::Icon::Error);
    QCOMPARE(form->log.LineCount(), lines);
    QCOMPARE(form->connectButton->text(), QStringLiteral("Połącz"));
    QCOMPARE(QApplication::overrideCursor(), nullptr);
}

void AppTest::portNotInteger()
{
    ui::ScriptedPrompter prompter;
    // MakeForm accepts a numeric port only, so this test writes the settings itself. The text that
    // cannot be converted is quoted in the message.
    WriteSettings(QStringLiteral("127.0.0.1"), QStringLiteral("abc"));
    TestMainForm form;
    form.connectButton->click();
    QCOMPARE(prompter.boxes.size(), 1);
    QCOMPARE(prompter.boxes[0].caption, QStringLiteral("Telvaro"));
    QCOMPARE(prompter.boxes[0].text, QStringLiteral("'abc' is not a valid integer value."));
    QCOMPARE(form.log.LineCount(), 0);
}

// Goes through a whole session: connect, discovery of the single module, then disconnect. The
// expected readings and relay states are those that OneModuleReply serves.
void AppTest::connectDiscoverDisconnect()
{
    ui::ScriptedPrompter prompter;
    LoopbackServer master(OneModuleReply);
    auto form = MakeForm(master.Port());
    form->connectButton->click();
    // On failure the texts of the unexpected boxes are printed, which usually tells more than the
    // failed condition.
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
    QCOMPARE(form->connectButton->text(), QStringLiteral("Rozłącz"));
    QCOMPARE(form->connectionStatus->text(),
             QStringLiteral("Połączony z 127.0.0.1:%1").arg(master.Port()));
    // Taken right after the click, so it holds the commands of discovery alone: "SM0." and sixteen
    // more, 17 in all. A command added to discovery changes this count.
    const QStringList sent = master.Commands();
    // The end of discovery shows the relay states; it switches nothing.
    QCOMPARE(sent.size(), 1 + 16);
    QCOMPARE(sent.first(), QStringLiteral("SM0."));
    // The log starts with the connection line, followed by the first command and its reply without
    // the line ending.
    QCOMPARE(form->log.Line(0), QStringLiteral("Połączony..."));
    QCOMPARE(form->log.Line(1), QStringLiteral("SM0."));
    QCOMPARE(form->log.Line(2), QStringLiteral("RSM0.OK"));
    QCOMPARE(form->moduleList->count(), 1);
    QCOMPARE(form->moduleList->itemText(0), QStringLiteral("MASTER"));
    QVERIFY(form->relayC1On->isChecked());
    QVERIFY(form->relayC2Off->isChecked());
    QCOMPARE(form->analogGrid.Number(1, 0), 10.0);
    // The unit is compared with its trailing spaces; the text is not trimmed on its way into the
    // grid.
    QCOMPARE(form->analogGrid.Text(3, 0), QStringLiteral("mA      "));
    QCOMPARE(form->analogGrid.Number(4, 3), 300.0);
    QCOMPARE(QApplication::overrideCursor(), nullptr);

    // Page 0 with a period of 5 gets the download timer going, so that the check after the click
    // proves that disconnecting stops it.
    form->pages->setCurrentIndex(0);
    form->downloadPeriod->SetText(QStringLiteral("5"));
    form->connectButton->click();
    QVERIFY(!form->downloadTimer.isActive());
    QCOMPARE(form->connectButton->text(), QStringLiteral("Połącz"));
    QCOMPARE(form->connectionStatus->text(), QStringLiteral("Rozłączony..."));
    QCOMPARE(form->log.Line(form->log.LineCount() - 1), QStringLiteral("Rozłączony..."));
    QVERIFY(!form->link.Connected());
}

// Looking at a module never switches its relays, however stale the model is:
// only the operator's click (mouse or keyboard) on a button that was not
// checked sends "QS".
void AppTest::relaysSwitchOnlyOnTheOperatorsClick()
{
    ui::ScriptedPrompter prompter;
    LoopbackServer master(OneModuleReply);
    auto form = MakeForm(master.Port());
    form->window.show();
    form->connectButton->click();
    QVERIFY(form->relayC1On->isChecked() && form->relayC2Off->isChecked());
    // The number of commands sent so far is the baseline; mid(discovery) further down then yields
    // just what was sent afterwards.
    const qsizetype discovery = master.Commands().size();

    // Discovery left the first relay on, so a stored 0 has to move the display to off. The 2 is
    // neither on nor off and is shown as off.
    form->model.RelayState[0] = {0, 2}; // stale, and a state that is neither
    form->pages->setCurrentIndex(0);
    form->pages->setCurrentIndex(2);
    // QComboBox emits activated when the user picks an entry, not when code sets the index, so the
    // test emits it to stand for the operator's choice.
    emit form->moduleList->activated(0);
    QVERIFY(form->relayC1Off->isChecked() && form->relayC2Off->isChecked());
    QCOMPARE(master.Commands().size(), discovery);

    QTest::mouseClick(form->relayC1On, Qt::LeftButton);
    QTest::mouseClick(form->relayC1On, Qt::LeftButton); // already checked
    form->relayC2On->setFocus();
    QTest::keyClick(form->relayC2On, Qt::Key_Space);
    // Three operations give two commands, as the second click on C1 changes nothing. C1 is sent as
    // 6 and C2 as 7, with 1 for on, and the model then holds 1 for both.
    QCOMPARE(master.Commands().mid(discovery), (QStringList{"QS0.6.1.", "QS0.7.1."}));
    QCOMPARE(form->model.RelayState[0][0], quint8(1));
    QCOMPARE(form->model.RelayState[0][1], quint8(1));
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
}

// The same accessible interface is asked before and after each click: its name has to follow the
// visible text of the connection, while the description says what the text is about.
void AppTest::connectionStateReadAloud()
{
    ui::ScriptedPrompter prompter;
    LoopbackServer master(OneModuleReply);
    auto form = MakeForm(master.Port());
    QAccessibleInterface* state = QAccessible::queryAccessibleInterface(form->connectionStatus);
    QVERIFY(state);
    QCOMPARE(state->role(), QAccessible::StaticText);
    QCOMPARE(state->text(QAccessible::Name), QStringLiteral("Rozłączony..."));
    QCOMPARE(state->text(QAccessible::Description), QStringLiteral("Stan połączenia"));
    form->connectButton->click();
    QCOMPARE(state->text(QAccessible::Name),
             QStringLiteral("Połączony z 127.0.0.1:%1").arg(master.Port()));
    form->connectButton->click();
    QCOMPARE(state->text(QAccessible::Name), QStringLiteral("Rozłączony..."));
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
}

// Every label of the window and its dialogs is read by its text, which says
// what it is; none carries a name of its own in front of it.
void AppTest::labelsReadTheirText()
{
    // The dialogs are built but not shown, and nothing is connected, so a dead port will do.
    // address and port are declared before the dialogs and so outlive them.
    auto form = MakeForm(DeadPort());
    QString address = QStringLiteral("127.0.0.1"), port = QStringLiteral("1");
    TNetForm net(&form->window, address, port, QStringLiteral("unused.ini"));
    TTimeForm clock(&form->window, form->link);
    TInfoForm info(&form->window);
    const QList<QWidget*> windows{&form->window, &net, &clock, &info};
    // The count keeps the test from passing emptily: if the search found no labels, the loop would
    // check nothing.
    int labels = 0;
    for (QWidget* window : windows) {
        for (QLabel* label : window->findChildren<QLabel*>()) {
            ++labels;
            const QString where =
                QString::fromLatin1(window->metaObject()->className()) + u' ' + label->text();
            QVERIFY2(label->accessibleName().isEmpty(), qPrintable(where));
            QCOMPARE(AccessibleName(label), label->text());
        }
    }
    // The connection's state, "Moduł", two "odswieżaj co [s]:", three in "Ustawienia sieciowe",
    // two in the clock dialog, the title of the about box at least.
    QVERIFY(labels >= 10);
}

void AppTest::lostConnectionShowsDisconnected()
{
    ui::ScriptedPrompter prompter;
    // The test changes this flag while the server's script reads it, hence the atomic. It is
    // declared before the server because the script holds a reference to it.
    std::atomic<bool> closing = false;
    LoopbackServer master([&closing](const QByteArray& c) {
        return closing ? LoopbackServer::Answer::Close()
                       : LoopbackServer::Answer(OneModuleReply(c));
    });
    auto form = MakeForm(master.Port());
    form->connectButton->click();
    QCOMPARE(form->connectButton->text(), QStringLiteral("Rozłącz"));
    closing = true;
    // The server closes at the first command of this pass. The loss has to give one box and
    // exactly one disconnected line in the log, and the button must offer connecting again.
    form->RunPreviewPass();
    QCOMPARE(prompter.texts(), QStringList({"Connection Closed Gracefully."}));
    QCOMPARE(form->connectButton->text(), QStringLiteral("Połącz"));
    QCOMPARE(form->connectionStatus->text(), QStringLiteral("Rozłączony..."));
    QCOMPARE(form->log.Lines().count(QStringLiteral("Rozłączony...")), 1);
    // The next click connects anew.
    closing = false;
    form->connectButton->click();
    QCOMPARE(form->connectButton->text(), QStringLiteral("Rozłącz"));
    // One connection from before the loss and one from the second click.
    QCOMPARE(master.Connections(), 2);
}

void AppTest::failingDiscoveryRestoresCursor()
{
    ui::ScriptedPrompter prompter;
    // The return type is spelled out because one branch returns a string literal and the other the
    // result of OneModuleReply. A single altered reply is enough to make discovery fail halfway.
    LoopbackServer master([](const QByteArray& c) -> QByteArray {
        if (c == "M0.1.1.")
            return "RM0.1.1:0,0,0,0,0,0,0,0,\r\n"; // an empty threshold text
        return OneModuleReply(c);
    });
    auto form = MakeForm(master.Port());
    form->connectButton->click();
    QCOMPARE(prompter.texts(), QStringList({"'' is not a valid floating point value."}));
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    // An unreadable reply is not a lost connection: the link stays open and the button offers to
    // disconnect, but no module is listed.
    QCOMPARE(form->connectButton->text(), QStringLiteral("Rozłącz"));
    QVERIFY(form->link.Connected());
    QCOMPARE(form->moduleList->count(), 0);
}

void AppTest::passesSendNothingWhileDisconnected()
{
    ui::ScriptedPrompter prompter;
    LoopbackServer master(OneModuleReply);
    auto form = MakeForm(master.Port());
    // Without a connection both passes end quietly, with no command and no message, since a timer
    // may call for them at any time.
    form->RunDownloadPass();
    form->RunPreviewPass();
    QVERIFY(master.Commands().isEmpty());
    QVERIFY(prompter.boxes.isEmpty());
    // Connected, a pass lists the record and fills the preview row.
    form->connectButton->click();
    form->RunDownloadPass();
    QCOMPARE(form->records.RowCount(), 1);
    QCOMPARE(form->records.Text(3, 0), QStringLiteral("Master A1"));
    form->RunPreviewPass();
    QCOMPARE(form->previewGrid.Text(0, 0), QStringLiteral("Master"));
    QVERIFY(prompter.boxes.isEmpty());
}

void AppTest::saveRecordList()
{
    ui::ScriptedPrompter prompter;
    LoopbackServer master(OneModuleReply);
    auto form = MakeForm(master.Port());
    // With an empty list the warning comes before the file question, so no name is asked for.
    form->saveRecordsAction->trigger();
    QCOMPARE(prompter.texts(), QStringList({"Nie ma danych do zapisania!"}));
    QCOMPARE(prompter.boxes[0].icon, ui::Icon::Warning);
    QVERIFY(prompter.suggestedNames.isEmpty());

    form->connectButton->click();
    form->RunDownloadPass();
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("pomiary"));
    // The scripted answer has no extension; the file is then expected under the same name with
    // ".txt" added.
    prompter.saveNames = {name};
    form->saveRecordsAction->trigger();
    QFile saved(name + QStringLiteral(".txt"));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    // One line per record, with tabs between the cells and a carriage return and line feed at the
    // end. The padding of the unit is kept in the file too.
    QCOMPARE(saved.readAll(),
             QByteArray("1\t05-05-17\t13:05:09\tMaster A1\t10.000\tmA      \t4.00\r\n"));
    QCOMPARE(form->log.Line(form->log.LineCount() - 1), QStringLiteral("0"));
    // The second save starts with the name chosen at the first.
    form->saveRecordsAction->trigger();
    QCOMPARE(prompter.suggestedNames.last(), name + QStringLiteral(".txt"));
}

void AppTest::failingPassKeepsTimerAndStacksNoBoxes()
{
    ui::ScriptedPrompter prompter;
    std::atomic<bool> silent = false;
    LoopbackServer master([&silent](const QByteArray& c) {
        return silent ? LoopbackServer::Answer::Silence()
                      : LoopbackServer::Answer(OneModuleReply(c));
    });
    auto form = MakeForm(master.Port());
    // Silence is waited out in full, so a shorter read timeout keeps the test quick.
    form->link.SetReadTimeout(200);
    form->connectButton->click();
    form->pages->setCurrentIndex(0);
    form->downloadPeriod->SetText(QStringLiteral("1"));
    silent = true;
    const int sent = master.Commands().size();
    // A tick that comes while the error box of the last one is open is passed over.
    int nested = 0;
    // Runs while the error box counts as open and starts a second pass from there, as a timer tick
    // would. The counter limits this to the first box; otherwise a pass that raised another box
    // would call itself without end.
    prompter.onMessage = [&](const ui::ScriptedPrompter::Box&) {
        if (nested++ == 0)
            form->RunDownloadPass();
    };
    form->RunDownloadPass();
    QCOMPARE(prompter.texts(), QStringList({"Read Timeout."}));
    // Both passes together sent one command: the outer one stopped at its first timeout, and the
    // nested one sent nothing.
    QCOMPARE(master.Commands().size(), sent + 1); // the first failure ends the pass
    QVERIFY(form->downloadTimer.isActive());
    // A timeout, unlike a connection closed by the server, leaves the link open and the timer
    // running, so the next tick tries again.
    QVERIFY(form->link.Connected());
}

// Supplies main() with the application object that widgets need. The moc file has to be included
// below because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(AppTest)
#include "test_app.moc"
