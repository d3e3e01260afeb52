#include "support/SimProcess.h"

#include "app/MainFrm.h"
#include "support/MainFormAccess.h"
#include "support/ScriptedPrompter.h"
#include "ui/SpinEditor.h"
#include "ui/TimeFrm.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>
#include <memory>

namespace
{

std::unique_ptr<TestMainForm> MakeForm(quint16 port)
{
    return MakeLoopbackForm(port);
}

// The operator's choice in the module list.
void SelectItem(TestMainForm& form, int item)
{
    form.ComboBox1->setCurrentIndex(item);
    emit form.ComboBox1->activated(item);
}

} // namespace

// The program against the bundled simulator (modules 0, 1 and 2), end to end.
class AppSimTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { QFile::remove(QCoreApplication::applicationDirPath() + "/Telvaro.ini"); }
    void discoveryAndPasses();
    void settingsAndRelaysReadBack();
    void clockRoundTrip();
    void timersPollOnTheirPages();
};

void AppSimTest::discoveryAndPasses()
{
    SimProcess sim({QStringLiteral("--history"), QStringLiteral("120")});
    QVERIFY(sim.port() != 0);
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(sim.port());
    QVERIFY(form);
    form->btnConnect->click();
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
    QCOMPARE(form->ComboBox1->count(), 3);
    QCOMPARE(form->ComboBox1->itemText(2), QStringLiteral("SLAVE 2"));
    QCOMPARE(form->Model.ModuleOfListItem[2], 2);

    form->Timer1Timer();
    QVERIFY(form->Records.RowCount() > 0);
    const int first = form->Records.RowCount();
    QVERIFY(form->Model.LastRecord[0] > 0);
    QCOMPARE(form->Records.Text(0, first - 1), QString::number(first));

    form->Timer2Timer();
    QCOMPARE(form->Grid1.Text(0, 0), QStringLiteral("Master"));
    QCOMPARE(form->Grid1.Text(0, 2), QStringLiteral("Slave 2"));
    QVERIFY(form->Grid1.Text(0, 3).isEmpty()); // module 3 is not present
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
}

void AppSimTest::settingsAndRelaysReadBack()
{
    SimProcess sim;
    QVERIFY(sim.port() != 0);
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(sim.port());
    QVERIFY(form);
    form->btnConnect->click();
    QCOMPARE(form->ComboBox1->count(), 3);

    SelectItem(*form, 1);
    form->Grid3.SetNumber(1, 1, 2.5);
    form->Grid3.SetNumber(2, 1, 250);
    form->Grid3.SetText(3, 1, QStringLiteral("bar"));
    form->Grid3.SetNumber(4, 1, 30);
    form->Grid4.SetNumber(1, 2, 70000);
    form->Button1->click();
    const bool c1 = form->RadioButton1->isChecked();
    (c1 ? form->RadioButton2 : form->RadioButton1)->click();
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));

    form->btnConnect->click(); // disconnect
    form->Grid3.SetNumber(1, 1, 0);
    form->btnConnect->click(); // a new connection reads everything again
    SelectItem(*form, 1);
    QCOMPARE(form->Grid3.Number(1, 1), 2.5);
    QCOMPARE(form->Grid3.Number(2, 1), 250.0);
    QCOMPARE(form->Grid3.Text(3, 1), QStringLiteral("bar     ")); // with its filling blanks
    QCOMPARE(form->Grid3.Number(4, 1), 30.0);
    QCOMPARE(form->Grid4.Number(1, 2), 65535.0);
    QCOMPARE(form->RadioButton1->isChecked(), !c1);
    QCOMPARE(form->Model.RelayState[1][0], quint8(c1 ? 0 : 1));
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
}

void AppSimTest::clockRoundTrip()
{
    SimProcess sim;
    QVERIFY(sim.port() != 0);
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(sim.port());
    QVERIFY(form);
    form->Zegaridata1->trigger();
    QCOMPARE(prompter.texts(), QStringList({"Brak połączenia z systemem"}));
    prompter.boxes.clear();

    form->btnConnect->click();
    prompter.onDialog = [](QDialog& d) {
        auto& clock = static_cast<TTimeForm&>(d);
        clock.Edit1->setText(QStringLiteral("12:30:00"));
        clock.Edit2->setText(QStringLiteral("05-06-01"));
        clock.Button2->click();
    };
    form->Zegaridata1->trigger();
    QString date;
    QString time;
    prompter.onDialog = [&](QDialog& d) {
        auto& clock = static_cast<TTimeForm&>(d);
        date = clock.Edit2->text();
        time = clock.Edit1->text();
        clock.Button1->click();
    };
    form->Zegaridata1->trigger();
    QCOMPARE(date, QStringLiteral("05-06-01"));
    QVERIFY2(time.startsWith(QStringLiteral("12:30:0")), qPrintable(time));
    QVERIFY(form->Log.Lines().contains(QStringLiteral("TC05-06-01.12:30:00.")));
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
}

// The passes as the timers run them: only the timer of the monitoring page
// shown last ticks, and a disconnection by the button stops it.
void AppSimTest::timersPollOnTheirPages()
{
    SimProcess sim({QStringLiteral("--history"), QStringLiteral("60")});
    QVERIFY(sim.port() != 0);
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(sim.port());
    QVERIFY(form);
    form->btnConnect->click();
    form->PageControl2->setCurrentIndex(1);
    form->SpinEditor2->SetText(QStringLiteral("1"));
    QTRY_COMPARE_WITH_TIMEOUT(form->Grid1.Text(0, 1), QStringLiteral("Slave 1"), 5000);
    QCOMPARE(form->Records.RowCount(), 0);

    form->PageControl2->setCurrentIndex(0);
    form->SpinEditor1->SetText(QStringLiteral("1"));
    QVERIFY(!form->Timer2.isActive());
    QTRY_VERIFY_WITH_TIMEOUT(form->Records.RowCount() > 0, 5000);

    form->btnConnect->click();
    QVERIFY(!form->Timer1.isActive());
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
}

QTEST_MAIN(AppSimTest)
#include "test_app_sim.moc"
