/*
 * Drives the main form over the loopback port of a simulator process and checks what its grids,
 * lists, model and log hold afterwards. A test starts SimProcess, checks that its port is not 0,
 * sets up a ScriptedPrompter and only then builds the form, so that message boxes and dialogs land
 * in the prompter. Values go out through the operator's own buttons and actions and are read back
 * over a new connection or dialog, which shows that they reached the simulated modules and not
 * just the screen.
 */
#include "support/SimProcess.h"

#include "app/MainFrm.h"
#include "settings/Preferences.h"
#include "support/MainFormAccess.h"
#include "support/ScriptedPrompter.h"
#include "ui/PeriodEditor.h"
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
    // setCurrentIndex does not emit activated, which Qt keeps for a choice made by the user, so
    // the signal is emitted by hand.
    form.moduleList->setCurrentIndex(item);
    emit form.moduleList->activated(item);
}

} // namespace

// The program against the bundled simulator (modules 0, 1 and 2), end to end.
class AppSimTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each test starts as the first start does: the refresh periods a test
    // set are kept in Okno.ini.
    void cleanup()
    {
        // Qt Test calls this slot after a test function ends, failed or not, so the settings of an
        // aborted test do not reach the next one.
        QFile::remove(QCoreApplication::applicationDirPath() + "/Telvaro.ini");
        QFile::remove(PreferencesPath());
    }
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
    form->connectButton->click();
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
    QCOMPARE(form->moduleList->count(), 3);
    QCOMPARE(form->moduleList->itemText(2), QStringLiteral("SLAVE 2"));
    QCOMPARE(form->model.ModuleOfListItem[2], 2);

    form->RunDownloadPass();
    QVERIFY(form->records.RowCount() > 0);
    // Rows are numbered from 1, so the last row, at index first - 1, shows the row count.
    const int first = form->records.RowCount();
    QVERIFY(form->model.LastRecord[0] > 0);
    QCOMPARE(form->records.Text(0, first - 1), QString::number(first));

    form->RunPreviewPass();
    QCOMPARE(form->previewGrid.Text(0, 0), QStringLiteral("Master"));
    QCOMPARE(form->previewGrid.Text(0, 2), QStringLiteral("Slave 2"));
    QVERIFY(form->previewGrid.Text(0, 3).isEmpty()); // module 3 is not present
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
}

void AppSimTest::settingsAndRelaysReadBack()
{
    SimProcess sim;
    QVERIFY(sim.port() != 0);
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(sim.port());
    QVERIFY(form);
    form->connectButton->click();
    QCOMPARE(form->moduleList->count(), 3);

    SelectItem(*form, 1);
    form->analogGrid.SetNumber(1, 1, 2.5);
    form->analogGrid.SetNumber(2, 1, 250);
    form->analogGrid.SetText(3, 1, QStringLiteral("bar"));
    form->analogGrid.SetNumber(4, 1, 30);
    // 70000 does not fit in 16 bits; it has to come back as 65535, the largest such value, and not
    // wrapped round to 70000 - 65536 = 4464.
    form->contactGrid.SetNumber(1, 2, 70000);
    form->sendSettingsButton->click();
    // The relay is taken as it is found and the opposite button clicked, so the click is a real
    // change from either state.
    const bool c1 = form->relayC1On->isChecked();
    (c1 ? form->relayC1Off : form->relayC1On)->click();
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));

    form->connectButton->click(); // disconnect
    // The cell is overwritten while disconnected, so the 2.5 expected below can come only from the
    // new read and not from what the grid still held.
    form->analogGrid.SetNumber(1, 1, 0);
    form->connectButton->click(); // a new connection reads everything again
    SelectItem(*form, 1);
    QCOMPARE(form->analogGrid.Number(1, 1), 2.5);
    QCOMPARE(form->analogGrid.Number(2, 1), 250.0);
    QCOMPARE(form->analogGrid.Text(3, 1), QStringLiteral("bar     ")); // with its filling blanks
    QCOMPARE(form->analogGrid.Number(4, 1), 30.0);
    QCOMPARE(form->contactGrid.Number(1, 2), 65535.0);
    QCOMPARE(form->relayC1On->isChecked(), !c1);
    QCOMPARE(form->model.RelayState[1][0], quint8(c1 ? 0 : 1));
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
}

void AppSimTest::clockRoundTrip()
{
    SimProcess sim;
    QVERIFY(sim.port() != 0);
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(sim.port());
    QVERIFY(form);
    form->clockAction->trigger();
    QCOMPARE(prompter.texts(), QStringList({"Brak połączenia z systemem"}));
    prompter.boxes.clear();

    form->connectButton->click();
    // The hook has to be set before the action is triggered. Its cast is unchecked, so no dialog
    // but the clock's may reach it.
    prompter.onDialog = [](QDialog& d) {
        auto& clock = static_cast<TTimeForm&>(d);
        clock.timeEdit->setText(QStringLiteral("12:30:00"));
        clock.dateEdit->setText(QStringLiteral("05-06-01"));
        clock.saveButton->click();
    };
    form->clockAction->trigger();
    QString date;
    QString time;
    prompter.onDialog = [&](QDialog& d) {
        auto& clock = static_cast<TTimeForm&>(d);
        date = clock.dateEdit->text();
        time = clock.timeEdit->text();
        clock.cancelButton->click();
    };
    form->clockAction->trigger();
    QCOMPARE(date, QStringLiteral("05-06-01"));
    // The clock may tick between the save and this reading: 12:30:00 to 12:30:09 pass.
    QVERIFY2(time.startsWith(QStringLiteral("12:30:0")), qPrintable(time));
    QVERIFY(form->log.Lines().contains(QStringLiteral("TC05-06-01.12:30:00.")));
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
    form->connectButton->click();
    form->pages->setCurrentIndex(1);
    form->previewPeriod->SetText(QStringLiteral("1"));
    QTRY_COMPARE_WITH_TIMEOUT(form->previewGrid.Text(0, 1), QStringLiteral("Slave 1"), 5000);
    // The wait above let the event loop turn, yet no download pass ran, as its page is not shown.
    QCOMPARE(form->records.RowCount(), 0);

    form->pages->setCurrentIndex(0);
    form->downloadPeriod->SetText(QStringLiteral("1"));
    QVERIFY(!form->previewTimer.isActive());
    QTRY_VERIFY_WITH_TIMEOUT(form->records.RowCount() > 0, 5000);

    form->connectButton->click();
    QVERIFY(!form->downloadTimer.isActive());
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
}

QTEST_MAIN(AppSimTest)
#include "test_app_sim.moc"
