#include "support/SimProcess.h"

#include "app/MainFrm.h"
#include "settings/Preferences.h"
#include "support/MainFormAccess.h"
#include "support/ScriptedPrompter.h"
#include "ui/InfoFrm.h"
#include "ui/PeriodEditor.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QSet>
#include <QTabWidget>
#include <QTableView>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

namespace
{

// A port on which nothing listens: taken from a server that is closed again.
quint16 DeadPort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// A shown window pointed at a loopback port where nothing listens.
std::unique_ptr<TestMainForm> ShownForm()
{
    auto form = MakeLoopbackForm(DeadPort(), 1000);
    if (form) {
        form->window.show();
        if (!QTest::qWaitForWindowExposed(&form->window))
            return nullptr;
    }
    return form;
}

QAction* ActionNamed(QMenu& menu, const QString& text)
{
    for (QAction* a : menu.actions())
        if (a->text() == text)
            return a;
    return nullptr;
}

bool AtEnd(const QScrollBar* bar)
{
    return bar->maximum() > 0 && bar->value() == bar->maximum();
}

// Appends n rows numbered from `first`, texts "t<number>" in every column.
void AddRecords(RecordList& list, int first, int n)
{
    RecordList::Batch batch(list);
    for (int i = first; i < first + n; ++i) {
        RecordList::TextIds texts{};
        for (auto& id : texts)
            id = batch.Intern(QStringLiteral("t%1").arg(i));
        batch.Add(i, texts);
    }
    list.Append(batch);
}

// The records a MASTER holds after index 0, counted by a plain client that
// asks "RND<m>.<n>." until nothing newer comes, connecting again whenever the
// MASTER closes the connection.
int RecordsHeld(quint16 port, const QList<int>& modules)
{
    int count = 0;
    QTcpSocket socket;
    const auto ask = [&](const QByteArray& command) -> QByteArray {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (socket.state() != QAbstractSocket::ConnectedState) {
                socket.abort();
                socket.connectToHost(QHostAddress::LocalHost, port);
                if (!socket.waitForConnected(3000))
                    continue;
            }
            socket.write(command + "\r\n");
            QByteArray line;
            QDeadlineTimer deadline(5000);
            while (!line.endsWith('\n') && !deadline.hasExpired()) {
                if (!socket.waitForReadyRead(int(deadline.remainingTime())))
                    break;
                line += socket.readAll();
            }
            if (line.endsWith('\n'))
                return line.trimmed();
        }
        return {};
    };
    for (const int m : modules) {
        int from = 0;
        for (int round = 0; round < 1000; ++round) {
            const QByteArray reply =
                ask("RND" + QByteArray::number(m) + '.' + QByteArray::number(from) + '.');
            const qsizetype colon = reply.indexOf(':');
            const qsizetype dash = reply.indexOf('-');
            if (!reply.startsWith("RRND") || colon < 0 || dash < 0)
                return -1;
            const int last = reply.mid(dash + 1, colon - dash - 1).toInt();
            count += int(reply.mid(colon + 1).count(".,"));
            if (last == from)
                break;
            from = last;
        }
    }
    return count;
}

} // namespace

class AppOperatorTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup()
    {
        QFile::remove(QCoreApplication::applicationDirPath() + "/Telvaro.ini");
        QFile::remove(PreferencesPath());
    }
    void logCopiesRanges();
    void logFollowsOnlyAtTheEnd();
    void logSearchAndSave();
    void recordListFollowsOnlyAtTheEnd();
    void recordRowsCopyAsTabSeparatedText();
    void sortIndicatorClearedByNewRows();
    void windowGrowsAndRemembersItsSize();
    void channelSettingsFeedback();
    void keyboard();
    void escapeClosesEveryDialog();
    void reconnectResumesPolling();
    void reconnectAttemptsThatFail();
    void downloadOnEveryPageOrPausedWithANote();
    void periodsAndDownloadOnEveryPageSurviveARestart_data();
    void periodsAndDownloadOnEveryPageSurviveARestart();
    void controlsStateReadAloud();
    void layoutFitsTheFont();
    void standardDialogsSpeakPolish(); // last: the texts stay loaded
};

// A range by the mouse and Shift, two ranges by Ctrl and everything by Ctrl+A
// reach the clipboard in the log's order, through the keys and the menu alike.
void AppOperatorTest::logCopiesRanges()
{
    ui::ScriptedPrompter prompter;
    auto form = ShownForm();
    QVERIFY(form);
    form->pages->setCurrentIndex(Polecenia);
    for (int i = 0; i < 50; ++i)
        form->log.Add(QStringLiteral("line %1").arg(i));
    LogView* view = form->commandLog;
    QClipboard* clipboard = QApplication::clipboard();

    const auto rect = [&](int row) { return view->visualRect(form->log.index(row)).center(); };
    view->scrollToTop();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect(2));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ShiftModifier, rect(4));
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard->text(), "line 2\nline 3\nline 4\n");

    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ControlModifier, rect(0));
    QCOMPARE(view->SelectedText(), "line 0\nline 2\nline 3\nline 4\n");

    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    QMenu menu;
    view->FillContextMenu(menu);
    QStringList items;
    for (QAction* a : menu.actions())
        if (!a->isSeparator())
            items << a->text();
    QCOMPARE(items, QStringList({"Kopiuj", "Zaznacz wszystko", "Zapisz dziennik...", "Znajdź...",
                                 "Śledź nowe", "Pokaż czas nadejścia"}));
    ActionNamed(menu, "Kopiuj")->trigger();
    QCOMPARE(clipboard->text(), form->log.Text(0, 49));
    QCOMPARE(clipboard->text().count(u'\n'), 50);

    // The time column before the lines: wider rows, the same text; the copy
    // takes the times along, each line after its time and a tab.
    const int narrow = view->sizeHintForColumn(0);
    ActionNamed(menu, "Pokaż czas nadejścia")->trigger();
    QVERIFY(view->ShowsTimes());
    QVERIFY(view->sizeHintForColumn(0) > narrow);
    QCOMPARE(form->log.index(3).data().toString(), "line 3");
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    const QStringList timed = clipboard->text().split(u'\n');
    QCOMPARE(timed.size(), 51);
    for (int i = 0; i < 50; ++i)
        QCOMPARE(timed[i], QDateTime::fromMSecsSinceEpoch(form->log.LineTime(i))
                                   .toString(QStringLiteral("hh:mm:ss.zzz")) +
                               QStringLiteral("\tline %1").arg(i));
    QVERIFY(!view->grab().isNull());
}

// The view follows while it shows the last line; scrolled up it stays where
// the operator reads, and the toggle shows and sets both states.
void AppOperatorTest::logFollowsOnlyAtTheEnd()
{
    ui::ScriptedPrompter prompter;
    auto form = ShownForm();
    QVERIFY(form);
    form->pages->setCurrentIndex(Polecenia);
    const QScrollBar* bar = form->commandLog->verticalScrollBar();
    for (int i = 0; i < 300; ++i)
        form->log.Add(QStringLiteral("line %1").arg(i));
    QTRY_VERIFY(AtEnd(bar));
    QVERIFY(form->FollowLog->isChecked());

    form->commandLog->verticalScrollBar()->setValue(10);
    QVERIFY(!form->FollowLog->isChecked());
    for (int i = 0; i < 100; ++i)
        form->log.Add(QStringLiteral("more %1").arg(i));
    QTest::qWait(50);
    QCOMPARE(bar->value(), 10);

    form->FollowLog->setChecked(true);
    QTRY_VERIFY(AtEnd(bar));
    form->FollowLog->setChecked(false);
    form->log.Add(QStringLiteral("last"));
    QTest::qWait(50);
    QVERIFY(!AtEnd(bar));

    // Scrolled back to the end by the operator, it follows again; lines that
    // come while the page is hidden are shown when it comes back.
    form->commandLog->verticalScrollBar()->setValue(bar->maximum());
    QVERIFY(form->FollowLog->isChecked());
    form->pages->setCurrentIndex(Pomiary);
    for (int i = 0; i < 100; ++i)
        form->log.Add(QStringLiteral("hidden %1").arg(i));
    QTest::qWait(20);
    form->pages->setCurrentIndex(Polecenia);
    QTRY_VERIFY(AtEnd(bar));
    const QModelIndex last = form->log.index(form->log.LineCount() - 1);
    QVERIFY(form->commandLog->viewport()->rect().contains(form->commandLog->visualRect(last)));
}

void AppOperatorTest::logSearchAndSave()
{
    ui::ScriptedPrompter prompter;
    auto form = ShownForm();
    QVERIFY(form);
    form->pages->setCurrentIndex(Polecenia);
    for (int i = 0; i < 40; ++i)
        form->log.Add(i % 10 == 3 ? QStringLiteral("RSM%1.OK").arg(i)
                                  : QStringLiteral("x%1").arg(i));
    QString answer = "rsm";
    prompter.onDialog = [&](QDialog& d) {
        auto* input = qobject_cast<QInputDialog*>(&d);
        QVERIFY(input);
        QCOMPARE(input->windowTitle(), "Znajdź");
        input->setTextValue(answer);
        input->accept();
    };
    form->commandLog->FindText();
    QCOMPARE(form->commandLog->currentIndex().row(), 3);
    QTest::keyClick(form->commandLog, Qt::Key_F3);
    QCOMPARE(form->commandLog->currentIndex().row(), 13);
    QVERIFY(!form->FollowLog->isChecked() || form->log.LineCount() < 30);
    QTest::keyClick(form->commandLog, Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(form->commandLog->currentIndex().row(), 23);
    answer = "absent";
    form->commandLog->FindText();
    QCOMPARE(form->commandLog->currentIndex().row(), 23);
    QCOMPARE(prompter.texts(), QStringList{"Nie znaleziono tekstu \u201eabsent\u201d"});

    QTemporaryDir dir;
    const QString path = dir.filePath("dziennik.txt");
    prompter.saveNames = QStringList{path};
    QMenu menu;
    form->commandLog->FillContextMenu(menu);
    ActionNamed(menu, "Zapisz dziennik...")->trigger();
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(saved.readAll()), form->log.Text(0, form->log.LineCount() - 1));

    // A folder that is not there: the error box, and nothing else happens.
    prompter.saveNames = QStringList{dir.filePath("none/dziennik.txt")};
    ActionNamed(menu, "Zapisz dziennik...")->trigger();
    QCOMPARE(prompter.boxes.size(), 2);
    QVERIFY(prompter.boxes.last().text.startsWith("Nie można zapisać dziennika do pliku"));
}

// The download's scroll to the new row comes through followRecords, as the
// download and the whole-memory read call it.
void AppOperatorTest::recordListFollowsOnlyAtTheEnd()
{
    ui::ScriptedPrompter prompter;
    auto form = ShownForm();
    QVERIFY(form);
    form->pages->setCurrentIndex(Pomiary);
    const QScrollBar* bar = form->recordView->verticalScrollBar();
    const auto download = [&](int n) {
        const int first = form->records.RowCount();
        AddRecords(form->records, first, n);
        form->FollowRecords(form->records.RowCount() - 1);
    };
    download(100);
    QTRY_VERIFY(AtEnd(bar));
    form->recordView->verticalScrollBar()->setValue(5);
    download(100);
    QTest::qWait(50);
    QCOMPARE(bar->value(), 5);
    form->recordView->verticalScrollBar()->setValue(bar->maximum());
    download(100);
    const QModelIndex last = form->records.index(299, 0);
    QTRY_VERIFY(form->recordView->viewport()->rect().contains(form->recordView->visualRect(last)));
    QVERIFY(AtEnd(bar));
}

void AppOperatorTest::recordRowsCopyAsTabSeparatedText()
{
    ui::ScriptedPrompter prompter;
    auto form = ShownForm();
    QVERIFY(form);
    form->pages->setCurrentIndex(Pomiary);
    AddRecords(form->records, 0, 10);
    QTableView* view = form->recordView;
    view->scrollToTop();
    const auto at = [&](int row) { return view->visualRect(form->records.index(row, 2)).center(); };
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at(6));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ShiftModifier, at(7));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ControlModifier, at(1));
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), "1\tt1\tt1\tt1\tt1\tt1\tt1\n"
                                                "6\tt6\tt6\tt6\tt6\tt6\tt6\n"
                                                "7\tt7\tt7\tt7\tt7\tt7\tt7\n");
    QCOMPARE(view->actions().value(0), form->CopyRecords); // in the list's context menu
    QCOMPARE(form->CopyRecords->text(), "Kopiuj");
}

// After a header click the arrow shows the list's order; rows appended after
// it clear the arrow, and the next click sorts as the click after a sort does.
void AppOperatorTest::sortIndicatorClearedByNewRows()
{
    ui::ScriptedPrompter prompter;
    auto form = ShownForm();
    QVERIFY(form);
    QHeaderView* header = form->recordView->horizontalHeader();
    AddRecords(form->records, 0, 3);
    QCOMPARE(header->sortIndicatorSection(), -1); // the start's arrow over no order
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(0) + 5, 5));
    QCOMPARE(header->sortIndicatorSection(), 0);
    QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
    QCOMPARE(form->records.Text(0, 0), "2");
    AddRecords(form->records, 3, 1);
    QCOMPARE(header->sortIndicatorSection(), -1);
    QCOMPARE(form->records.SortedColumn(), 0);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(0) + 5, 5));
    QCOMPARE(header->sortIndicatorSection(), 0);
    QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
    QCOMPARE(form->records.Text(0, 0), "0");
    QCOMPARE(form->records.Text(0, 3), "3");
}

// At the default size everything stands where it was laid out; a larger
// window gives its growth to the pages, the lists and the log, and moves what
// is below them; the preview's columns fit beside its scroll bar. The size
// and place come back at the next start, from the user's config folder.
void AppOperatorTest::windowGrowsAndRemembersItsSize()
{
    ui::ScriptedPrompter prompter;
    QSize grown;
    {
        auto form = ShownForm();
        QVERIFY(form);
        const QSize start = form->window.centralWidget()->size();
        QCOMPARE(start, QSize(571, 456));
        QCOMPARE(form->window.minimumSize(), form->window.size());
        QCOMPARE(form->pages->geometry(), QRect(8, 48, 553, 401));
        QCOMPARE(form->recordView->geometry(), QRect(0, 8, 545, 321));
        const QRect spin = form->downloadPeriod->geometry();
        QCOMPARE(spin.y(), 337);
        QVERIFY(spin.x() >= 104 && spin.width() >= 41);
        QCOMPARE(form->commandLog->geometry(), QRect(8, 8, 529, 333));
        form->pages->setCurrentIndex(Podglad);
        QTRY_VERIFY(form->previewView->isVisible());
        QVERIFY(!form->previewView->horizontalScrollBar()->isVisible());

        const QSize more(300, 200);
        form->window.resize(form->window.size() + more);
        QTRY_COMPARE(form->window.centralWidget()->size(), start + more);
        QCOMPARE(form->pages->size(), QSize(553, 401) + more);
        QCOMPARE(form->previewView->size(), QSize(545, 321) + more);
        QCOMPARE(form->recordView->size(), QSize(545, 321) + more);
        QCOMPARE(form->commandLog->size(), QSize(529, 333) + more);
        QCOMPARE(form->downloadPeriod->geometry(), spin.translated(0, 200));
        QCOMPARE(form->FollowLog->pos(), QPoint(8, 346 + 200));
        QCOMPARE(form->connectionStatus->width(), 440 + 300);
        grown = form->window.size();
        form->window.close();
    }
    QVERIFY(QFile::exists(PreferencesPath()));
    QVERIFY(!QFile::exists(QCoreApplication::applicationDirPath() + "/Okno.ini"));
    TestMainForm again;
    QCOMPARE(again.window.size(), grown);
}

// An edited cell is marked until it is sent; showing another module asks
// first and stays when the operator says no; the send tells in the status bar
// that it went out, or why nothing did.
void AppOperatorTest::channelSettingsFeedback()
{
    ui::ScriptedPrompter prompter;
    SimProcess sim;
    QVERIFY(sim.port() != 0);
    auto form = MakeLoopbackForm(sim.port());
    QVERIFY(form);
    form->sendSettingsButton->click();
    QCOMPARE(form->StatusText->text(),
             "Nie przesłano ustawień kanałów: nie wybrano modułu (najpierw Połącz)");
    form->connectButton->click();
    QCOMPARE(form->moduleList->count(), 3);

    const QModelIndex cell = form->analogGrid.index(1, 1);
    QVERIFY(form->analogGrid.setData(cell, 7.5, Qt::EditRole));
    QVERIFY(cell.data(GridModel::EditedRole).toBool());
    QCOMPARE(cell.data(Qt::ToolTipRole).toString(), "Zmieniono, nie przesłano do modułu");
    QVERIFY(!form->analogGrid.index(0, 1).data(GridModel::EditedRole).toBool());

    const auto select = [&](int item) {
        form->moduleList->setCurrentIndex(item);
        emit form->moduleList->activated(item);
    };
    prompter.answers = {false};
    select(2);
    QCOMPARE(prompter.questions.size(), 1);
    QCOMPARE(form->moduleList->currentIndex(), 0);
    QCOMPARE(form->analogGrid.Number(1, 1), 7.5);
    QVERIFY(form->analogGrid.HasEdits());

    const QStringList before = form->log.Lines();
    form->sendSettingsButton->click();
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
    QVERIFY(form->StatusText->text().startsWith("Przesłano ustawienia kanałów do modułu MASTER ("));
    QVERIFY(!form->analogGrid.HasEdits() && !form->contactGrid.HasEdits());
    QVERIFY(form->log.LineCount() > before.size());

    // Nothing edited: no question.
    select(1);
    QCOMPARE(prompter.questions.size(), 1);
    QCOMPARE(form->analogGrid.Number(1, 1), form->model.LowThreshold[1][1]);

    QVERIFY(form->contactGrid.setData(form->contactGrid.index(0, 1), 99, Qt::EditRole));
    prompter.answers = {true};
    select(2);
    QCOMPARE(prompter.questions.size(), 2);
    QCOMPARE(form->moduleList->currentIndex(), 2);
    QVERIFY(!form->contactGrid.HasEdits());

    // The send that fails on the way says so, after its error box.
    QVERIFY(form->analogGrid.setData(cell, 1.5, Qt::EditRole));
    form->link.Close();
    form->sendSettingsButton->click();
    QCOMPARE(prompter.boxes.size(), 1);
    QCOMPARE(form->StatusText->text(),
             "Nie przesłano wszystkich ustawień kanałów do modułu SLAVE 2");
    QVERIFY(form->analogGrid.HasEdits());
}

// The menus' mnemonics and F10 open the menus, and their names read without
// the ampersand; Ctrl+S saves; Ctrl+Tab turns the pages from inside a grid.
void AppOperatorTest::keyboard()
{
    ui::ScriptedPrompter prompter;
    auto form = ShownForm();
    QVERIFY(form);
    QMenuBar* bar = form->window.menuBar();
    const QList<QAction*> menus = bar->actions();
    QCOMPARE(menus.size(), 4);
    QAccessibleInterface* barFace = QAccessible::queryAccessibleInterface(bar);
    QVERIFY(barFace);
    QStringList names;
    for (int i = 0; i < barFace->childCount(); ++i)
        names << barFace->child(i)->text(QAccessible::Name);
    QCOMPARE(names, QStringList({"Plik", "Ustawienia", "Widok", "Pomoc"}));

    const std::pair<Qt::Key, int> mnemonics[] = {{Qt::Key_P, 0}, {Qt::Key_U, 1}, {Qt::Key_O, 3}};
    for (const auto& [key, menu] : mnemonics) {
        form->analogSettingsView->setFocus();
        QTest::keyClick(&form->window, key, Qt::AltModifier);
        QTRY_VERIFY(menus[menu]->menu()->isVisible());
        QTest::keyClick(menus[menu]->menu(), Qt::Key_Escape);
        QTRY_VERIFY(!menus[menu]->menu()->isVisible());
    }
    form->analogSettingsView->setFocus();
    QTest::keyClick(form->analogSettingsView, Qt::Key_F10);
    QTRY_VERIFY(menus[0]->menu()->isVisible());
    menus[0]->menu()->close();

    QCOMPARE(form->saveRecordsAction->shortcut(), QKeySequence(QKeySequence::Save));
    form->analogSettingsView->setFocus();
    QTest::keyClick(form->analogSettingsView, Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(prompter.texts(), QStringList{"Nie ma danych do zapisania!"});

    QCOMPARE(form->pages->currentIndex(), int(Konfiguracja));
    QTest::keyClick(form->analogSettingsView, Qt::Key_Tab, Qt::ControlModifier);
    QCOMPARE(form->pages->currentIndex(), int(Polecenia));
    form->commandLog->setFocus();
    QTest::keyClick(form->commandLog, Qt::Key_Tab, Qt::ControlModifier);
    QCOMPARE(form->pages->currentIndex(), int(Pomiary));
    form->recordView->setFocus();
    QTest::keyClick(form->recordView, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(form->pages->currentIndex(), int(Polecenia));
}

// Escape closes each dialog of the menus as its cancel does.
void AppOperatorTest::escapeClosesEveryDialog()
{
    ui::ScriptedPrompter prompter;
    auto form = ShownForm();
    QVERIFY(form);
    QStringList closed;
    prompter.onDialog = [&](QDialog& d) {
        QTRY_VERIFY(d.isVisible());
        QWidget* target = d.focusWidget() ? d.focusWidget() : &d;
        QTest::keyClick(target, Qt::Key_Escape);
        if (d.result() == QDialog::Rejected && !d.isVisible())
            closed << d.windowTitle();
    };
    for (QAction* item : {form->networkSettingsAction, form->aboutAction,
                          form->archiveSettingsAction, form->exportArchiveAction})
        item->trigger();
    QCOMPARE(closed.size(), 4);
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
    // The clock dialog and the search are reached only while connected or
    // from the log; both are tested where they are built.
}

// A MASTER that drops the connection every 68 commands: the window connects
// again after its pause, runs discovery, and the download goes on where it
// stopped, with no box; at the end the list holds every record the MASTER
// holds, each once. The device clock is held still, so the memory does not
// grow meanwhile.
void AppOperatorTest::reconnectResumesPolling()
{
    ui::ScriptedPrompter prompter;
    SimProcess sim(
        {"--history", "20000", "--memory", "100000", "--tick-ms", "60000", "--close-after", "68"});
    QVERIFY(sim.port() != 0);
    auto form = MakeLoopbackForm(sim.port());
    QVERIFY(form);
    form->reconnectPausesMs = {20, 40};
    QVERIFY(!form->AutoReconnect->isChecked());
    form->AutoReconnect->setChecked(true);
    QVERIFY(LoadPreferences(PreferencesPath()).reconnect);
    form->connectButton->click();
    QCOMPARE(form->moduleList->count(), 3);

    int reconnects = 0;
    int stable = 0;
    QStringList statuses;
    for (int pass = 0; pass < 400 && stable < 2; ++pass) {
        if (!form->link.Connected()) {
            statuses << form->StatusText->text();
            QTRY_VERIFY_WITH_TIMEOUT(form->link.Connected() && form->moduleList->count() == 3 &&
                                         form->StatusText->text().startsWith("Połączono ponownie"),
                                     10000);
            statuses << form->StatusText->text();
            ++reconnects;
        }
        const int before = form->records.RowCount();
        form->RunDownloadPass();
        stable = form->link.Connected() && form->records.RowCount() == before ? stable + 1 : 0;
    }
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
    QVERIFY2(reconnects >= 2, qPrintable(QString::number(reconnects)));
    QCOMPARE(statuses.value(0),
             "Połączenie z systemem zostało przerwane; ponowna próba połączenia za 0,02 s");
    QVERIFY(statuses.value(1).startsWith("Połączono ponownie z 127.0.0.1:" + form->station.Port() +
                                         " (próba 1, "));

    QSet<QString> rows;
    for (int r = 0; r < form->records.RowCount(); ++r)
        rows.insert(form->records.Text(1, r) + ' ' + form->records.Text(2, r) + ' ' +
                    form->records.Text(3, r));
    QCOMPARE(rows.size(), form->records.RowCount());
    form->connectButton->click(); // the MASTER serves one client at a time
    QCOMPARE(form->records.RowCount(), RecordsHeld(sim.port(), {0, 1, 2}));
    QVERIFY(form->records.RowCount() > 1000);
}

// A MASTER that is gone: each attempt fails and the next one waits its pause,
// each told in the status bar, no box; the option off stops them, and it is
// remembered for the next start.
void AppOperatorTest::reconnectAttemptsThatFail()
{
    ui::ScriptedPrompter prompter;
    auto sim = std::make_unique<SimProcess>();
    QVERIFY(sim->port() != 0);
    auto form = MakeLoopbackForm(sim->port(), 1000);
    QVERIFY(form);
    form->reconnectPausesMs = {20, 40, 60000}; // the last one holds the third attempt
    form->AutoReconnect->setChecked(true);
    form->connectButton->click();
    QCOMPARE(form->moduleList->count(), 3);
    sim.reset();
    QTRY_VERIFY(!form->link.Connected());
    QTRY_COMPARE(form->StatusText->text(),
                 "Nie można połączyć się z systemem (próba 2); ponowna próba połączenia za 60 s");
    QCOMPARE(form->connectionStatus->text(), "Rozłączony...");
    form->AutoReconnect->setChecked(false);
    QCOMPARE(form->StatusText->text(), "Ponowne łączenie wyłączone");
    QTest::qWait(150);
    QCOMPARE(form->StatusText->text(), "Ponowne łączenie wyłączone");
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
    QVERIFY(!LoadPreferences(PreferencesPath()).reconnect);
    form->AutoReconnect->setChecked(true);
    form.reset();
    TestMainForm again;
    QVERIFY(again.AutoReconnect->isChecked());
}

// Off at first: off "Pomiary" the download waits and the status bar says so,
// naming the option; "Pomiary" resumes it. On: its ticks list records while
// "Konfiguracja" is shown, and the preview still runs on its page only.
void AppOperatorTest::downloadOnEveryPageOrPausedWithANote()
{
    ui::ScriptedPrompter prompter;
    SimProcess sim({"--history", "200"});
    QVERIFY(sim.port() != 0);
    auto form = MakeLoopbackForm(sim.port());
    QVERIFY(form);
    form->window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form->window));
    QMenu* settings = nullptr;
    for (QAction* a : form->window.menuBar()->actions())
        if (a->text() == "&Ustawienia")
            settings = a->menu();
    QVERIFY(settings);
    QAction* everyPage = ActionNamed(*settings, "Pobieraj pomiary na każdej stronie");
    QVERIFY(everyPage);
    QCOMPARE(everyPage, form->DownloadOnEveryPage);
    QVERIFY(everyPage->isCheckable() && !everyPage->isChecked());
    const QString paused =
        "Pobieranie wstrzymane (Ustawienia / Pobieraj pomiary na każdej stronie)";
    QCOMPARE(form->DownloadPaused->text(), paused);
    QVERIFY(!form->DownloadPaused->isVisible());

    form->connectButton->click();
    QCOMPARE(form->moduleList->count(), 3);
    form->pages->setCurrentIndex(Pomiary);
    form->downloadPeriod->SetText("1");
    form->previewPeriod->SetText("2");
    QVERIFY(form->downloadTimer.isActive());
    QVERIFY(!form->DownloadPaused->isVisible());
    for (const Page page : {Podglad, Konfiguracja, Polecenia}) {
        form->pages->setCurrentIndex(page);
        QVERIFY(!form->downloadTimer.isActive());
        QVERIFY(form->DownloadPaused->isVisible());
    }
    // The whole note in the window at its smallest.
    QVERIFY(form->DownloadPaused->width() >= form->DownloadPaused->sizeHint().width());
    QAccessibleInterface* note = QAccessible::queryAccessibleInterface(form->DownloadPaused);
    QCOMPARE(note->text(QAccessible::Name), paused);
    QCOMPARE(note->text(QAccessible::Description),
             "Pomiary są pobierane tylko wtedy, gdy widać stronę „Pomiary”. Aby pobierać je "
             "zawsze, włącz Ustawienia / Pobieraj pomiary na każdej stronie.");
    form->pages->setCurrentIndex(Pomiary);
    QVERIFY(form->downloadTimer.isActive());
    QVERIFY(!form->DownloadPaused->isVisible());
    form->pages->setCurrentIndex(Konfiguracja);
    QVERIFY(form->DownloadPaused->isVisible());

    everyPage->trigger();
    QVERIFY(everyPage->isChecked());
    QVERIFY(LoadPreferences(PreferencesPath()).downloadOnEveryPage);
    QVERIFY(!form->DownloadPaused->isVisible());
    QVERIFY(form->downloadTimer.isActive());
    QCOMPARE(form->downloadTimer.interval(), 1000);
    // The timer's own ticks, not a pass run by the test.
    QCOMPARE(form->records.RowCount(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(form->records.RowCount() > 0, 10000);
    for (const Page page : {Podglad, Pomiary, Polecenia, Konfiguracja}) {
        form->pages->setCurrentIndex(page);
        QVERIFY(form->downloadTimer.isActive());
        QCOMPARE(form->previewTimer.isActive(), page == Podglad);
        QVERIFY(!form->DownloadPaused->isVisible());
    }

    everyPage->trigger();
    QVERIFY(!everyPage->isChecked());
    QVERIFY(!form->downloadTimer.isActive());
    QVERIFY(form->DownloadPaused->isVisible());
    form->downloadPeriod->SetText("0"); // nothing left to wait for
    QVERIFY(!form->DownloadPaused->isVisible());
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
    form->connectButton->click();
}

void AppOperatorTest::periodsAndDownloadOnEveryPageSurviveARestart_data()
{
    QTest::addColumn<bool>("everyPage");
    QTest::newRow("download on every page") << true;
    QTest::newRow("download on its page") << false;
}

// The periods as last set and the option stand in a second window reading
// the same Okno.ini; it opens on "Konfiguracja", where only the download on
// every page runs, and the page rule starts the rest as ever.
void AppOperatorTest::periodsAndDownloadOnEveryPageSurviveARestart()
{
    QFETCH(bool, everyPage);
    ui::ScriptedPrompter prompter;
    {
        auto form = ShownForm();
        QVERIFY(form);
        QCOMPARE(form->downloadPeriod->Text(), "0");
        QCOMPARE(form->previewPeriod->Text(), "0");
        form->pages->setCurrentIndex(Pomiary);
        form->downloadPeriod->selectAll();
        QTest::keyClicks(form->downloadPeriod, "3600");
        form->pages->setCurrentIndex(Podglad);
        form->previewPeriod->selectAll();
        QTest::keyClicks(form->previewPeriod, "500"); // counts as 120
        form->DownloadOnEveryPage->setChecked(everyPage);
        form->window.close();
    }
    const Preferences kept = LoadPreferences(PreferencesPath());
    QCOMPARE(kept.downloadPeriod, 3600);
    QCOMPARE(kept.previewPeriod, 120);
    QCOMPARE(kept.downloadOnEveryPage, everyPage);
    QVERIFY(!QFile::exists(QCoreApplication::applicationDirPath() + "/Okno.ini"));
    // Telvaro.ini holds the MASTER alone.
    QFile ini(QCoreApplication::applicationDirPath() + "/Telvaro.ini");
    QVERIFY(ini.open(QIODevice::ReadOnly));
    const QByteArray master = ini.readAll();
    QVERIFY(master.contains("MasterIP=127.0.0.1"));
    QVERIFY(!master.contains("3600"));

    TestMainForm again;
    QCOMPARE(again.pages->currentIndex(), int(Konfiguracja));
    QCOMPARE(again.downloadPeriod->Text(), "3600");
    QCOMPARE(again.previewPeriod->Text(), "120");
    QCOMPARE(again.DownloadOnEveryPage->isChecked(), everyPage);
    QCOMPARE(again.downloadTimer.isActive(), everyPage);
    QVERIFY(!again.previewTimer.isActive());
    QCOMPARE(!again.DownloadPaused->isHidden(), !everyPage);
    again.pages->setCurrentIndex(Podglad);
    QVERIFY(again.previewTimer.isActive());
    QCOMPARE(again.previewTimer.interval(), 120000);
    again.pages->setCurrentIndex(Pomiary);
    QVERIFY(again.downloadTimer.isActive());
    QCOMPARE(again.downloadTimer.interval(), 3600000);
    QVERIFY(again.DownloadPaused->isHidden());
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
}

// What a screen reader reads of each control's state, through the platform's
// accessibility interface: the relays' check state, the preview's cells, an
// unsent cell's mark, the log's lines and its toggle, the status texts, the
// refresh period.
void AppOperatorTest::controlsStateReadAloud()
{
    ui::ScriptedPrompter prompter;
    SimProcess sim;
    QVERIFY(sim.port() != 0);
    auto form = MakeLoopbackForm(sim.port());
    QVERIFY(form);
    form->window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form->window));
    form->connectButton->click();
    QCOMPARE(form->moduleList->count(), 3);
    const auto face = [](QObject* o) { return QAccessible::queryAccessibleInterface(o); };

    QCOMPARE(face(form->connectionStatus)->text(QAccessible::Name), form->connectionStatus->text());
    QVERIFY(form->connectionStatus->text().startsWith("Połączony z 127.0.0.1:"));
    for (QRadioButton* b : {form->relayC1On, form->relayC1Off, form->relayC2On, form->relayC2Off})
        QCOMPARE(bool(face(b)->state().checked), b->isChecked());
    QVERIFY(form->relayC1On->isChecked() || form->relayC1Off->isChecked());

    QVERIFY(form->analogGrid.setData(form->analogGrid.index(0, 1), 3.25, Qt::EditRole));
    QAccessibleTableInterface* analogTable = face(form->analogSettingsView)->tableInterface();
    QVERIFY(analogTable);
    QAccessibleInterface* edited = analogTable->cellAt(0, 1);
    QCOMPARE(edited->text(QAccessible::Name), form->analogGrid.Text(1, 0));
    QCOMPARE(edited->text(QAccessible::Description), "Zmieniono, nie przesłano do modułu");

    form->pages->setCurrentIndex(Podglad);
    form->RunPreviewPass();
    QAccessibleTableInterface* previewTable = face(form->previewView)->tableInterface();
    QVERIFY(previewTable);
    QCOMPARE(face(form->previewView)->text(QAccessible::Name), "Podgląd czujników");
    QCOMPARE(previewTable->columnDescription(1),
             form->previewGrid.headerData(1, Qt::Horizontal, Qt::DisplayRole));
    QVERIFY(!form->previewGrid.Text(1, 0).isEmpty());
    for (int c = 0; c < form->previewGrid.ColumnCount(); ++c)
        QCOMPARE(previewTable->cellAt(0, c)->text(QAccessible::Name), form->previewGrid.Text(c, 0));

    form->previewPeriod->setFocus();
    QAccessibleInterface* period = face(form->previewPeriod);
    QCOMPARE(period->text(QAccessible::Name), "Okres podglądu [s]");
    QCOMPARE(period->text(QAccessible::Value), form->previewPeriod->Text());

    form->pages->setCurrentIndex(Polecenia);
    QAccessibleInterface* log = face(form->commandLog);
    QCOMPARE(log->text(QAccessible::Name), "Dziennik poleceń");
    QVERIFY(log->childCount() > 0);
    QCOMPARE(log->child(0)->text(QAccessible::Name), form->log.Line(0));
    QCOMPARE(bool(face(form->FollowLog)->state().checked), true);
    form->FollowLog->setChecked(false);
    QCOMPARE(bool(face(form->FollowLog)->state().checked), false);

    form->sendSettingsButton->click();
    QCOMPARE(face(form->StatusText)->text(QAccessible::Name), form->StatusText->text());
    QVERIFY(form->StatusText->text().startsWith("Przesłano"));
}

// In the font in use: the group boxes' second caption lines clear of their
// frames and inside the boxes, "Moduł" on its list's line, the refresh periods
// wide enough for seven digits and clear of their labels, a cell editor that
// hides the old value, the about box's whole text and the version.
void AppOperatorTest::layoutFitsTheFont()
{
    ui::ScriptedPrompter prompter;
    auto form = ShownForm();
    QVERIFY(form);
    for (const QString& text :
         {QStringLiteral("(elektromechaniczny)"), QStringLiteral("(elektroniczny)")}) {
        QLabel* line = nullptr;
        for (QLabel* l : form->configPage->findChildren<QLabel*>())
            if (l->text() == text)
                line = l;
        QVERIFY(line);
        auto* box = qobject_cast<QGroupBox*>(line->parentWidget());
        QVERIFY(box);
        QVERIFY(line->y() >= box->contentsRect().top());
        QVERIFY(QRect(QPoint(0, 0), box->size()).contains(line->geometry()));
    }
    QLabel* modul = nullptr;
    for (QLabel* l : form->configPage->findChildren<QLabel*>())
        if (l->buddy() == form->moduleList)
            modul = l;
    QVERIFY(modul);
    QVERIFY(qAbs(modul->geometry().center().y() - form->moduleList->geometry().center().y()) <= 1);

    for (ui::PeriodEditor* spin : {form->downloadPeriod, form->previewPeriod}) {
        auto* edit = spin->findChild<QLineEdit*>();
        QVERIFY(edit);
        QVERIFY(edit->width() >= spin->fontMetrics().horizontalAdvance("2147483"));
        for (QLabel* l : spin->parentWidget()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
            QVERIFY(l->geometry().right() < spin->x());
    }

    form->pages->setCurrentIndex(Konfiguracja);
    form->analogSettingsView->edit(form->analogGrid.index(0, 1));
    QWidget* editor = form->analogSettingsView->indexWidget(form->analogGrid.index(0, 1));
    if (!editor)
        editor = QApplication::focusWidget();
    QVERIFY(editor);
    QVERIFY(editor->autoFillBackground());

    QCoreApplication::setApplicationVersion("9.8.7");
    TInfoForm info(&form->window);
    info.show();
    QVERIFY(QTest::qWaitForWindowExposed(&info));
    auto* text = info.findChild<QPlainTextEdit*>();
    QVERIFY(text);
    QCOMPARE(text->verticalScrollBar()->maximum(), 0);
    auto* version = info.findChild<QLabel*>("Version");
    QVERIFY(version);
    QCOMPARE(version->text(), QStringLiteral("Wersja 9.8.7 (Qt %1)").arg(qVersion()));
    QVERIFY(version->geometry().bottom() < info.okButton->y());
    QVERIFY(info.okButton->geometry().bottom() < info.height());
}

void AppOperatorTest::standardDialogsSpeakPolish()
{
    QVERIFY(ui::LoadPolishQtTexts());
    QVERIFY(ui::LoadPolishQtTexts()); // once is enough
    QMessageBox box(QMessageBox::Question, "Telvaro", "?", QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(box.button(QMessageBox::Yes)->text().remove(u'&'), "Tak");
    QCOMPARE(box.button(QMessageBox::No)->text().remove(u'&'), "Nie");
    QDialogButtonBox buttons(QDialogButtonBox::Cancel | QDialogButtonBox::Save);
    QCOMPARE(buttons.button(QDialogButtonBox::Cancel)->text().remove(u'&'), "Anuluj");
    QCOMPARE(buttons.button(QDialogButtonBox::Save)->text().remove(u'&'), "Zachowaj");
    // The program's own texts stay as they are.
    ui::ScriptedPrompter prompter;
    auto form = ShownForm();
    QVERIFY(form);
    QCOMPARE(form->connectButton->text(), "Połącz");
    QCOMPARE(form->connectionStatus->text(), "Rozłączony...");
}

QTEST_MAIN(AppOperatorTest)
#include "test_app_operator.moc"
