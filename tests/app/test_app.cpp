#include "app/MainFrm.h"
#include "support/LoopbackServer.h"
#include "support/MainFormAccess.h"
#include "support/ScriptedPrompter.h"
#include "ui/InfoFrm.h"
#include "ui/NetFrm.h"
#include "ui/SpinEditor.h"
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

// One MASTER without slaves: relays C1 on, C2 off; thresholds 10, units "mA".
QByteArray OneModule(const QByteArray& c)
{
    if (c == "SM0.")
        return "RSM0.OK\r\n";
    if (c.startsWith("M0.")) {
        const int r = c.split('.').value(1).toInt();
        if (r <= 8)
            return "RM0." + QByteArray::number(r) + ".1:49,48,0,0,0,0,0,0,\r\n";
        if (r <= 12)
            return "RM0." + QByteArray::number(r) + ".1:109,65,32,32,32,32,32,32,\r\n";
        return "RM0." + QByteArray::number(r) + ".1:0,10,0,20,0,30,1,44,\r\n";
    }
    if (c == "CR0.6.")
        return "RCR0.6.1.5-5-17.13-5-9\r\n";
    if (c == "CR0.7.")
        return "RCR0.7.0.5-5-17.13-5-9\r\n";
    if (c == "CR0.255.")
        return "RCR0.255.1200.400.2000.800.1.0.1.0.5-5-17.13-5-9\r\n";
    if (c.startsWith("RND0."))
        return "RRND0.0-1:1.144.0.85.17.13.5.9.,\r\n";
    return "OK\r\n";
}

void WriteSettings(const QString& address, const QString& port)
{
    QFile ini(QCoreApplication::applicationDirPath() + QStringLiteral("/Telvaro.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ini.write(QStringLiteral("[Ustawienia]\r\nMasterIP=%1\r\nMasterTCPPort=%2\r\n")
                  .arg(address, port)
                  .toLatin1());
}

std::unique_ptr<TestMainForm> MakeForm(quint16 port)
{
    WriteSettings(QStringLiteral("127.0.0.1"), QString::number(port));
    auto form = std::make_unique<TestMainForm>();
    form->Client.SetReadTimeout(1000);
    form->Client.SetConnectTimeout(2000);
    return form;
}

// What a screen reader reads as the widget's name.
QString AccessibleName(QWidget* widget)
{
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(QAccessible::Name) : QStringLiteral("(not accessible)");
}

// A port on which nothing listens: taken from a server that is closed again.
quint16 DeadPort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

} // namespace

class AppTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { QFile::remove(QCoreApplication::applicationDirPath() + "/Telvaro.ini"); }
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

void AppTest::startState()
{
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(DeadPort());
    QCOMPARE(form->window.windowTitle(), QStringLiteral("Telvaro"));
    QCOMPARE(form->window.centralWidget()->size(), QSize(571, 456));
    QCOMPARE(form->btnConnect->text(), QStringLiteral("Połącz"));
    QCOMPARE(form->Label5->text(), QStringLiteral("Rozłączony..."));
    QVERIFY(form->Label5->font().bold());
    QCOMPARE(form->PageControl2->currentIndex(), 2);
    const QStringList pages = {"Pomiary", "Podgląd czujników", "Konfiguracja", "Polecenia"};
    for (int i = 0; i < pages.size(); ++i)
        QCOMPARE(form->PageControl2->tabText(i), pages[i]);
    QCOMPARE(form->Grid1.RowCount(), 32);
    QCOMPARE(form->Records.RowCount(), 0);
    for (int k = 0; k < 4; ++k) {
        QCOMPARE(form->Grid3.Text(0, k), QStringLiteral("A%1").arg(k + 1));
        QCOMPARE(form->Grid4.Text(0, k), ChannelNames[4 + k]);
    }
    QVERIFY(!form->Timer1.isActive());
    QVERIFY(!form->Timer2.isActive());
    QVERIFY(!form->RadioButton1->isChecked() && !form->RadioButton2->isChecked());
    QCOMPARE(form->ComboBox1->count(), 0);
    QCOMPARE(form->SpinEditor1->Text(), QStringLiteral("0"));
    QStringList menus;
    for (QAction* a : form->window.menuBar()->actions())
        menus << QString(a->text()).remove(u'&');
    QCOMPARE(menus, QStringList({"Plik", "Ustawienia", "Widok", "Pomoc"}));
    QCOMPARE(form->Zakocz1->text(), QStringLiteral("Zakończ"));
    QVERIFY(form->window.windowFlags() & Qt::WindowMaximizeButtonHint);
    QCOMPARE(form->Button1->text(), QStringLiteral("Prześlij ustawienia kanałów do modułu"));
    QCOMPARE(form->Button5->text(), QStringLiteral("Odczytaj całą pamięć pomiarów"));
}

void AppTest::timersFollowPages()
{
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(DeadPort());
    form->PageControl2->setCurrentIndex(0);
    QVERIFY(!form->Timer1.isActive()); // period 0 starts nothing
    form->SpinEditor1->SetText(QStringLiteral("5"));
    QVERIFY(form->Timer1.isActive());
    QCOMPARE(form->Timer1.interval(), 5000);
    const int id = form->Timer1.timerId();
    form->SpinEditor1->SetText(QStringLiteral("05"));
    QCOMPARE(form->Timer1.timerId(), id); // the same period changes nothing
    form->PageControl2->setCurrentIndex(3);
    QVERIFY(form->Timer1.isActive());
    form->PageControl2->setCurrentIndex(1);
    QVERIFY(!form->Timer1.isActive());
    QVERIFY(!form->Timer2.isActive());
    form->SpinEditor2->SetText(QStringLiteral("3"));
    QVERIFY(form->Timer2.isActive());
    form->PageControl2->setCurrentIndex(0);
    QVERIFY(!form->Timer2.isActive());
    QVERIFY(form->Timer1.isActive());
    QCOMPARE(form->Timer1.interval(), 5000);
    form->PageControl2->setCurrentIndex(2);
    QVERIFY(!form->Timer1.isActive() && !form->Timer2.isActive());
    form->PageControl2->setCurrentIndex(0);
    form->SpinEditor1->SetText(QString());
    QVERIFY(!form->Timer1.isActive()); // an empty text counts as 0
    QVERIFY(prompter.boxes.isEmpty());
}

void AppTest::periodEditors()
{
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(DeadPort());
    form->window.show();
    form->PageControl2->setCurrentIndex(1);
    ui::SpinEditor* spin = form->SpinEditor2;
    spin->selectAll();
    QTest::keyClicks(spin, QStringLiteral("5-0.a0"));
    QCOMPARE(spin->Text(), QStringLiteral("500"));
    QCOMPARE(spin->Value(), 120);
    QCOMPARE(form->Timer2.interval(), 120000);
    spin->stepBy(1);
    QCOMPARE(spin->Text(), QStringLiteral("120"));
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(spin, &out);
    QCOMPARE(spin->Text(), QStringLiteral("120"));
    spin->SetText(QStringLiteral("0"));
    spin->stepBy(-1);
    QCOMPARE(spin->Text(), QStringLiteral("0"));
    // No upper limit for the record download, yet no overflow of the timer.
    form->PageControl2->setCurrentIndex(0);
    form->SpinEditor1->SetText(QStringLiteral("99999999999999999999999"));
    QVERIFY(form->Timer1.isActive());
    QCOMPARE(form->Timer1.interval(), int(TMainForm::LongestPeriodSeconds * 1000));
    form->SpinEditor1->stepBy(1); // stepping a saturated value stays there
    QVERIFY(form->Timer1.isActive());
    QCOMPARE(form->Timer1.interval(), int(TMainForm::LongestPeriodSeconds * 1000));
}

void AppTest::refusedConnection()
{
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(DeadPort());
    const int lines = form->Log.LineCount();
    form->btnConnect->click();
    QCOMPARE(prompter.boxes.size(), 1);
    QCOMPARE(prompter.boxes[0].text, QStringLiteral("Nie można połączyc się z systemem"));
    QCOMPARE(prompter.boxes[0].caption, QStringLiteral("Błąd"));
    QCOMPARE(prompter.boxes[0].icon, ui::Icon::Error);
    QCOMPARE(form->Log.LineCount(), lines);
    QCOMPARE(form->btnConnect->text(), QStringLiteral("Połącz"));
    QCOMPARE(QApplication::overrideCursor(), nullptr);
}

void AppTest::portNotInteger()
{
    ui::ScriptedPrompter prompter;
    WriteSettings(QStringLiteral("127.0.0.1"), QStringLiteral("abc"));
    TestMainForm form;
    form.btnConnect->click();
    QCOMPARE(prompter.boxes.size(), 1);
    QCOMPARE(prompter.boxes[0].caption, QStringLiteral("Telvaro"));
    QCOMPARE(prompter.boxes[0].text, QStringLiteral("'abc' is not a valid integer value."));
    QCOMPARE(form.Log.LineCount(), 0);
}

void AppTest::connectDiscoverDisconnect()
{
    ui::ScriptedPrompter prompter;
    LoopbackServer master(OneModule);
    auto form = MakeForm(master.Port());
    form->btnConnect->click();
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
    QCOMPARE(form->btnConnect->text(), QStringLiteral("Rozłącz"));
    QCOMPARE(form->Label5->text(), QStringLiteral("Połączony z 127.0.0.1:%1").arg(master.Port()));
    const QStringList sent = master.Commands();
    // The end of discovery shows the relay states; it switches nothing.
    QCOMPARE(sent.size(), 1 + 16);
    QCOMPARE(sent.first(), QStringLiteral("SM0."));
    QCOMPARE(form->Log.Line(0), QStringLiteral("Połączony..."));
    QCOMPARE(form->Log.Line(1), QStringLiteral("SM0."));
    QCOMPARE(form->Log.Line(2), QStringLiteral("RSM0.OK"));
    QCOMPARE(form->ComboBox1->count(), 1);
    QCOMPARE(form->ComboBox1->itemText(0), QStringLiteral("MASTER"));
    QVERIFY(form->RadioButton1->isChecked());
    QVERIFY(form->RadioButton4->isChecked());
    QCOMPARE(form->Grid3.Number(1, 0), 10.0);
    QCOMPARE(form->Grid3.Text(3, 0), QStringLiteral("mA      "));
    QCOMPARE(form->Grid3.Number(4, 3), 300.0);
    QCOMPARE(QApplication::overrideCursor(), nullptr);

    form->PageControl2->setCurrentIndex(0);
    form->SpinEditor1->SetText(QStringLiteral("5"));
    form->btnConnect->click();
    QVERIFY(!form->Timer1.isActive());
    QCOMPARE(form->btnConnect->text(), QStringLiteral("Połącz"));
    QCOMPARE(form->Label5->text(), QStringLiteral("Rozłączony..."));
    QCOMPARE(form->Log.Line(form->Log.LineCount() - 1), QStringLiteral("Rozłączony..."));
    QVERIFY(!form->Client.Connected());
}

// Looking at a module never switches its relays, however stale the model is:
// only the operator's click (mouse or keyboard) on a button that was not
// checked sends "QS".
void AppTest::relaysSwitchOnlyOnTheOperatorsClick()
{
    ui::ScriptedPrompter prompter;
    LoopbackServer master(OneModule);
    auto form = MakeForm(master.Port());
    form->window.show();
    form->btnConnect->click();
    QVERIFY(form->RadioButton1->isChecked() && form->RadioButton4->isChecked());
    const qsizetype discovery = master.Commands().size();

    form->Model.RelayState[0] = {0, 2}; // stale, and a state that is neither
    form->PageControl2->setCurrentIndex(0);
    form->PageControl2->setCurrentIndex(2);
    emit form->ComboBox1->activated(0);
    QVERIFY(form->RadioButton2->isChecked() && form->RadioButton4->isChecked());
    QCOMPARE(master.Commands().size(), discovery);

    QTest::mouseClick(form->RadioButton1, Qt::LeftButton);
    QTest::mouseClick(form->RadioButton1, Qt::LeftButton); // already checked
    form->RadioButton3->setFocus();
    QTest::keyClick(form->RadioButton3, Qt::Key_Space);
    QCOMPARE(master.Commands().mid(discovery), (QStringList{"QS0.6.1.", "QS0.7.1."}));
    QCOMPARE(form->Model.RelayState[0][0], quint8(1));
    QCOMPARE(form->Model.RelayState[0][1], quint8(1));
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
}

void AppTest::connectionStateReadAloud()
{
    ui::ScriptedPrompter prompter;
    LoopbackServer master(OneModule);
    auto form = MakeForm(master.Port());
    QAccessibleInterface* state = QAccessible::queryAccessibleInterface(form->Label5);
    QVERIFY(state);
    QCOMPARE(state->role(), QAccessible::StaticText);
    QCOMPARE(state->text(QAccessible::Name), QStringLiteral("Rozłączony..."));
    QCOMPARE(state->text(QAccessible::Description), QStringLiteral("Stan połączenia"));
    form->btnConnect->click();
    QCOMPARE(state->text(QAccessible::Name),
             QStringLiteral("Połączony z 127.0.0.1:%1").arg(master.Port()));
    form->btnConnect->click();
    QCOMPARE(state->text(QAccessible::Name), QStringLiteral("Rozłączony..."));
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
}

// Every label of the window and its dialogs is read by its text, which says
// what it is; none carries a name of its own in front of it.
void AppTest::labelsReadTheirText()
{
    auto form = MakeForm(DeadPort());
    QString address = QStringLiteral("127.0.0.1"), port = QStringLiteral("1");
    TNetForm net(&form->window, address, port, QStringLiteral("unused.ini"));
    TTimeForm clock(&form->window, form->Client);
    TInfoForm info(&form->window);
    const QList<QWidget*> windows{&form->window, &net, &clock, &info};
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
    // Label5, "Moduł", two "odswieżaj co [s]:", three in "Ustawienia sieciowe",
    // two in the clock dialog, the title of the about box at least.
    QVERIFY(labels >= 10);
}

void AppTest::lostConnectionShowsDisconnected()
{
    ui::ScriptedPrompter prompter;
    std::atomic<bool> closing = false;
    LoopbackServer master([&closing](const QByteArray& c) {
        return closing ? LoopbackServer::Answer::Close() : LoopbackServer::Answer(OneModule(c));
    });
    auto form = MakeForm(master.Port());
    form->btnConnect->click();
    QCOMPARE(form->btnConnect->text(), QStringLiteral("Rozłącz"));
    closing = true;
    form->Timer2Timer();
    QCOMPARE(prompter.texts(), QStringList({"Connection Closed Gracefully."}));
    QCOMPARE(form->btnConnect->text(), QStringLiteral("Połącz"));
    QCOMPARE(form->Label5->text(), QStringLiteral("Rozłączony..."));
    QCOMPARE(form->Log.Lines().count(QStringLiteral("Rozłączony...")), 1);
    // The next click connects anew.
    closing = false;
    form->btnConnect->click();
    QCOMPARE(form->btnConnect->text(), QStringLiteral("Rozłącz"));
    QCOMPARE(master.Connections(), 2);
}

void AppTest::failingDiscoveryRestoresCursor()
{
    ui::ScriptedPrompter prompter;
    LoopbackServer master([](const QByteArray& c) -> QByteArray {
        if (c == "M0.1.1.")
            return "RM0.1.1:0,0,0,0,0,0,0,0,\r\n"; // an empty threshold text
        return OneModule(c);
    });
    auto form = MakeForm(master.Port());
    form->btnConnect->click();
    QCOMPARE(prompter.texts(), QStringList({"'' is not a valid floating point value."}));
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    QCOMPARE(form->btnConnect->text(), QStringLiteral("Rozłącz"));
    QVERIFY(form->Client.Connected());
    QCOMPARE(form->ComboBox1->count(), 0);
}

void AppTest::passesSendNothingWhileDisconnected()
{
    ui::ScriptedPrompter prompter;
    LoopbackServer master(OneModule);
    auto form = MakeForm(master.Port());
    form->Timer1Timer();
    form->Timer2Timer();
    QVERIFY(master.Commands().isEmpty());
    QVERIFY(prompter.boxes.isEmpty());
    // Connected, a pass lists the record and fills the preview row.
    form->btnConnect->click();
    form->Timer1Timer();
    QCOMPARE(form->Records.RowCount(), 1);
    QCOMPARE(form->Records.Text(3, 0), QStringLiteral("Master A1"));
    form->Timer2Timer();
    QCOMPARE(form->Grid1.Text(0, 0), QStringLiteral("Master"));
    QVERIFY(prompter.boxes.isEmpty());
}

void AppTest::saveRecordList()
{
    ui::ScriptedPrompter prompter;
    LoopbackServer master(OneModule);
    auto form = MakeForm(master.Port());
    form->Zapiszdane1->trigger();
    QCOMPARE(prompter.texts(), QStringList({"Nie ma danych do zapisania!"}));
    QCOMPARE(prompter.boxes[0].icon, ui::Icon::Warning);
    QVERIFY(prompter.suggestedNames.isEmpty());

    form->btnConnect->click();
    form->Timer1Timer();
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("pomiary"));
    prompter.saveNames = {name};
    form->Zapiszdane1->trigger();
    QFile saved(name + QStringLiteral(".txt"));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(),
             QByteArray("1\t05-05-17\t13:05:09\tMaster A1\t10.000\tmA      \t4.00\r\n"));
    QCOMPARE(form->Log.Line(form->Log.LineCount() - 1), QStringLiteral("0"));
    // The second save starts with the name chosen at the first.
    form->Zapiszdane1->trigger();
    QCOMPARE(prompter.suggestedNames.last(), name + QStringLiteral(".txt"));
}

void AppTest::failingPassKeepsTimerAndStacksNoBoxes()
{
    ui::ScriptedPrompter prompter;
    std::atomic<bool> silent = false;
    LoopbackServer master([&silent](const QByteArray& c) {
        return silent ? LoopbackServer::Answer::Silence() : LoopbackServer::Answer(OneModule(c));
    });
    auto form = MakeForm(master.Port());
    form->Client.SetReadTimeout(200);
    form->btnConnect->click();
    form->PageControl2->setCurrentIndex(0);
    form->SpinEditor1->SetText(QStringLiteral("1"));
    silent = true;
    const int sent = master.Commands().size();
    // A tick that comes while the error box of the last one is open is passed over.
    int nested = 0;
    prompter.onMessage = [&](const ui::ScriptedPrompter::Box&) {
        if (nested++ == 0)
            form->Timer1Timer();
    };
    form->Timer1Timer();
    QCOMPARE(prompter.texts(), QStringList({"Read Timeout."}));
    QCOMPARE(master.Commands().size(), sent + 1); // the first failure ends the pass
    QVERIFY(form->Timer1.isActive());
    QVERIFY(form->Client.Connected());
}

QTEST_MAIN(AppTest)
#include "test_app.moc"
