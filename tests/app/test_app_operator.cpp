#include "support/SimProcess.h"

#include "app/MainFrm.h"
#include "settings/Preferences.h"
#include "support/MainFormAccess.h"
#include "support/ScriptedPrompter.h"
#include "ui/InfoFrm.h"
#include "ui/SpinEditor.h"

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
    form->PageControl2->setCurrentIndex(Polecenia);
    for (int i = 0; i < 50; ++i)
        form->Log.Add(QStringLiteral("line %1").arg(i));
    LogView* memo = form->Memo;
    QClipboard* clipboard = QApplication::clipboard();

    const auto rect = [&](int row) { return memo->visualRect(form->Log.index(row)).center(); };
    memo->scrollToTop();
    QTest::mouseClick(memo->viewport(), Qt::LeftButton, {}, rect(2));
    QTest::mouseClick(memo->viewport(), Qt::LeftButton, Qt::ShiftModifier, rect(4));
    QTest::keyClick(memo, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard->text(), "line 2\nline 3\nline 4\n");

    QTest::mouseClick(memo->viewport(), Qt::LeftButton, Qt::ControlModifier, rect(0));
    QCOMPARE(memo->SelectedText(), "line 0\nline 2\nline 3\nline 4\n");

    QTest::keyClick(memo, Qt::Key_A, Qt::ControlModifier);
    QMenu menu;
    memo->FillContextMenu(menu);
    QStringList items;
    for (QAction* a : menu.actions())
        if (!a->isSeparator())
            items << a->text();
    QCOMPARE(items, QStringList({"Kopiuj", "Zaznacz wszystko", "Zapisz dziennik...", "Znajdź...",
                                 "Śledź nowe", "Pokaż czas nadejścia"}));
    ActionNamed(menu, "Kopiuj")->trigger();
    QCOMPARE(clipboard->text(), form->Log.Text(0, 49));
    QCOMPARE(clipboard->text().count(u'\n'), 50);

    // The time column before the lines: wider rows, the same text.
    const int narrow = memo->sizeHintForColumn(0);
    ActionNamed(menu, "Pokaż czas nadejścia")->trigger();
    QVERIFY(memo->ShowsTimes());
    QVERIFY(memo->sizeHintForColumn(0) > narrow);
    QCOMPARE(form->Log.index(3).data().toString(), "line 3");
    QTest::keyClick(memo, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard->text(), form->Log.Text(0, 49));
    QVERIFY(!memo->grab().isNull());
}

// The view follows while it shows the last line; scrolled up it stays where
// the operator reads, and the toggle shows and sets both states.
void AppOperatorTest::logFollowsOnlyAtTheEnd()
{
    ui::ScriptedPrompter prompter;
    auto form = ShownForm();
    QVERIFY(form);
    form->PageControl2->setCurrentIndex(Polecenia);
    const QScrollBar* bar = form->Memo->verticalScrollBar();
    for (int i = 0; i < 300; ++i)
        form->Log.Add(QStringLiteral("line %1").arg(i));
    QTRY_VERIFY(AtEnd(bar));
    QVERIFY(form->FollowLog->isChecked());

    form->Memo->verticalScrollBar()->setValue(10);
    QVERIFY(!form->FollowLog->isChecked());
    for (int i = 0; i < 100; ++i)
        form->Log.Add(QStringLiteral("more %1").arg(i));
    QTest::qWait(50);
    QCOMPARE(bar->value(), 10);

    form->FollowLog->setChecked(true);
    QTRY_VERIFY(AtEnd(bar));
    form->FollowLog->setChecked(false);
    form->Log.Add(QStringLiteral("last"));
    QTest::qWait(50);
    QVERIFY(!AtEnd(bar));

    // Scrolled back to the end by the operator, it follows again; lines that
    // come while the page is hidden are shown when it comes back.
    form->Memo->verticalScrollBar()->setValue(bar->maximum());
    QVERIFY(form->FollowLog->isChecked());
    form->PageControl2->setCurrentIndex(Pomiary);
    for (int i = 0; i < 100; ++i)
        form->Log.Add(QStringLiteral("hidden %1").arg(i));
    QTest::qWait(20);
    form->PageControl2->setCurrentIndex(Polecenia);
    QTRY_VERIFY(AtEnd(bar));
    const QModelIndex last = form->Log.index(form->Log.LineCount() - 1);
    QVERIFY(form->Memo->viewport()->rect().contains(form->Memo->visualRect(last)));
}

void AppOperatorTest::logSearchAndSave()
{
    ui::ScriptedPrompter prompter;
    auto form = ShownForm();
    QVERIFY(form);
    form->PageControl2->setCurrentIndex(Polecenia);
    for (int i = 0; i < 40; ++i)
        form->Log.Add(i % 10 == 3 ? QStringLiteral("RSM%1.OK").arg(i)
                                  : QStringLiteral("x%1").arg(i));
    QString answer = "rsm";
    prompter.onDialog = [&](QDialog& d) {
        auto* input = qobject_cast<QInputDialog*>(&d);
        QVERIFY(input);
        QCOMPARE(input->windowTitle(), "Znajdź");
        input->setTextValue(answer);
        input->accept();
    };
    form->Memo->FindText();
    QCOMPARE(form->Memo->currentIndex().row(), 3);
    QTest::keyClick(form->Memo, Qt::Key_F3);
    QCOMPARE(form->Memo->currentIndex().row(), 13);
    QVERIFY(!form->FollowLog->isChecked() || form->Log.LineCount() < 30);
    QTest::keyClick(form->Memo, Qt::Key_F, Qt::ControlModifier);
    QCOMPARE(form->Memo->currentIndex().row(), 23);
    answer = "absent";
    form->Memo->FindText();
    QCOMPARE(form->Memo->currentIndex().row(), 23);
    QCOMPARE(prompter.texts(), QStringList{"Nie znaleziono tekstu \u201eabsent\u201d"});

    QTemporaryDir dir;
    const QString path = dir.filePath("dziennik.txt");
    prompter.saveNames = QStringList{path};
    QMenu menu;
    form->Memo->FillContextMenu(menu);
    ActionNamed(menu, "Zapisz dziennik...")->trigger();
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(saved.readAll()), form->Log.Text(0, form->Log.LineCount() - 1));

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
    form->PageControl2->setCurrentIndex(Pomiary);
    const QScrollBar* bar = form->GridView2->verticalScrollBar();
    const auto download = [&](int n) {
        const int first = form->Records.RowCount();
        AddRecords(form->Records, first, n);
        form->FollowRecords(form->Records.RowCount() - 1);
    };
    download(100);
    QTRY_VERIFY(AtEnd(bar));
    form->GridView2->verticalScrollBar()->setValue(5);
    download(100);
    QTest::qWait(50);
    QCOMPARE(bar->value(), 5);
    form->GridView2->verticalScrollBar()->setValue(bar->maximum());
    download(100);
    const QModelIndex last = form->Records.index(299, 0);
    QTRY_VERIFY(form->GridView2->viewport()->rect().contains(form->GridView2->visualRect(last)));
    QVERIFY(AtEnd(bar));
}

void AppOperatorTest::recordRowsCopyAsTabSeparatedText()
{
    ui::ScriptedPrompter prompter;
    auto form = ShownForm();
    QVERIFY(form);
    form->PageControl2->setCurrentIndex(Pomiary);
    AddRecords(form->Records, 0, 10);
    QTableView* view = form->GridView2;
    view->scrollToTop();
    const auto at = [&](int row) { return view->visualRect(form->Records.index(row, 2)).center(); };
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
    QHeaderView* header = form->GridView2->horizontalHeader();
    AddRecords(form->Records, 0, 3);
    QCOMPARE(header->sortIndicatorSection(), -1); // the start's arrow over no order
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(0) + 5, 5));
    QCOMPARE(header->sortIndicatorSection(), 0);
    QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
    QCOMPARE(form->Records.Text(0, 0), "2");
    AddRecords(form->Records, 3, 1);
    QCOMPARE(header->sortIndicatorSection(), -1);
    QCOMPARE(form->Records.SortedColumn(), 0);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(0) + 5, 5));
    QCOMPARE(header->sortIndicatorSection(), 0);
    QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
    QCOMPARE(form->Records.Text(0, 0), "0");
    QCOMPARE(form->Records.Text(0, 3), "3");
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
        QCOMPARE(form->PageControl2->geometry(), QRect(8, 48, 553, 401));
        QCOMPARE(form->GridView2->geometry(), QRect(0, 8, 545, 321));
        const QRect spin = form->SpinEditor1->geometry();
        QCOMPARE(spin.y(), 337);
        QVERIFY(spin.x() >= 104 && spin.width() >= 41);
        QCOMPARE(form->Memo->geometry(), QRect(8, 8, 529, 333));
        form->PageControl2->setCurrentIndex(Podglad);
        QTRY_VERIFY(form->GridView1->isVisible());
        QVERIFY(!form->GridView1->horizontalScrollBar()->isVisible());

        const QSize more(300, 200);
        form->window.resize(form->window.size() + more);
        QTRY_COMPARE(form->window.centralWidget()->size(), start + more);
        QCOMPARE(form->PageControl2->size(), QSize(553, 401) + more);
        QCOMPARE(form->GridView1->size(), QSize(545, 321) + more);
        QCOMPARE(form->GridView2->size(), QSize(545, 321) + more);
        QCOMPARE(form->Memo->size(), QSize(529, 333) + more);
        QCOMPARE(form->SpinEditor1->geometry(), spin.translated(0, 200));
        QCOMPARE(form->FollowLog->pos(), QPoint(8, 346 + 200));
        QCOMPARE(form->Label5->width(), 440 + 300);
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
    form->Button1->click();
    QCOMPARE(form->StatusText->text(),
             "Nie przesłano ustawień kanałów: nie wybrano modułu (najpierw Połącz)");
    form->btnConnect->click();
    QCOMPARE(form->ComboBox1->count(), 3);

    const QModelIndex cell = form->Grid3.index(1, 1);
    QVERIFY(form->Grid3.setData(cell, 7.5, Qt::EditRole));
    QVERIFY(cell.data(GridModel::EditedRole).toBool());
    QCOMPARE(cell.data(Qt::ToolTipRole).toString(), "Zmieniono, nie przesłano do modułu");
    QVERIFY(!form->Grid3.index(0, 1).data(GridModel::EditedRole).toBool());

    const auto select = [&](int item) {
        form->ComboBox1->setCurrentIndex(item);
        emit form->ComboBox1->activated(item);
    };
    prompter.answers = {false};
    select(2);
    QCOMPARE(prompter.questions.size(), 1);
    QCOMPARE(form->ComboBox1->currentIndex(), 0);
    QCOMPARE(form->Grid3.Number(1, 1), 7.5);
    QVERIFY(form->Grid3.HasEdits());

    const QStringList before = form->Log.Lines();
    form->Button1->click();
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
    QVERIFY(form->StatusText->text().startsWith("Przesłano ustawienia kanałów do modułu MASTER ("));
    QVERIFY(!form->Grid3.HasEdits() && !form->Grid4.HasEdits());
    QVERIFY(form->Log.LineCount() > before.size());

    // Nothing edited: no question.
    select(1);
    QCOMPARE(prompter.questions.size(), 1);
    QCOMPARE(form->Grid3.Number(1, 1), form->Model.LowThreshold[1][1]);

    QVERIFY(form->Grid4.setData(form->Grid4.index(0, 1), 99, Qt::EditRole));
    prompter.answers = {true};
    select(2);
    QCOMPARE(prompter.questions.size(), 2);
    QCOMPARE(form->ComboBox1->currentIndex(), 2);
    QVERIFY(!form->Grid4.HasEdits());

    // The send that fails on the way says so, after its error box.
    QVERIFY(form->Grid3.setData(cell, 1.5, Qt::EditRole));
    form->Client.Close();
    form->Button1->click();
    QCOMPARE(prompter.boxes.size(), 1);
    QCOMPARE(form->StatusText->text(),
             "Nie przesłano wszystkich ustawień kanałów do modułu SLAVE 2");
    QVERIFY(form->Grid3.HasEdits());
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
        form->GridView3->setFocus();
        QTest::keyClick(&form->window, key, Qt::AltModifier);
        QTRY_VERIFY(menus[menu]->menu()->isVisible());
        QTest::keyClick(menus[menu]->menu(), Qt::Key_Escape);
        QTRY_VERIFY(!menus[menu]->menu()->isVisible());
    }
    form->GridView3->setFocus();
    QTest::keyClick(form->GridView3, Qt::Key_F10);
    QTRY_VERIFY(menus[0]->menu()->isVisible());
    menus[0]->menu()->close();

    QCOMPARE(form->Zapiszdane1->shortcut(), QKeySequence(QKeySequence::Save));
    form->GridView3->setFocus();
    QTest::keyClick(form->GridView3, Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(prompter.texts(), QStringList{"Nie ma danych do zapisania!"});

    QCOMPARE(form->PageControl2->currentIndex(), int(Konfiguracja));
    QTest::keyClick(form->GridView3, Qt::Key_Tab, Qt::ControlModifier);
    QCOMPARE(form->PageControl2->currentIndex(), int(Polecenia));
    form->Memo->setFocus();
    QTest::keyClick(form->Memo, Qt::Key_Tab, Qt::ControlModifier);
    QCOMPARE(form->PageControl2->currentIndex(), int(Pomiary));
    form->GridView2->setFocus();
    QTest::keyClick(form->GridView2, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(form->PageControl2->currentIndex(), int(Polecenia));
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
    for (QAction* item : {form->Ustawieniasieciowe1, form->Oprogramie1, form->Archiwumpomiarow1,
                          form->Eksportarchiwum1})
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
    form->ReconnectPausesMs = {20, 40};
    QVERIFY(!form->AutoReconnect->isChecked());
    form->AutoReconnect->setChecked(true);
    QVERIFY(LoadPreferences(PreferencesPath()).reconnect);
    form->btnConnect->click();
    QCOMPARE(form->ComboBox1->count(), 3);

    int reconnects = 0;
    int stable = 0;
    QStringList statuses;
    for (int pass = 0; pass < 400 && stable < 2; ++pass) {
        if (!form->Client.Connected()) {
            statuses << form->StatusText->text();
            QTRY_VERIFY_WITH_TIMEOUT(form->Client.Connected() && form->ComboBox1->count() == 3 &&
                                         form->StatusText->text().startsWith("Połączono ponownie"),
                                     10000);
            statuses << form->StatusText->text();
            ++reconnects;
        }
        const int before = form->Records.RowCount();
        form->Timer1Timer();
        stable = form->Client.Connected() && form->Records.RowCount() == before ? stable + 1 : 0;
    }
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
    QVERIFY2(reconnects >= 2, qPrintable(QString::number(reconnects)));
    QCOMPARE(statuses.value(0),
             "Połączenie z systemem zostało przerwane; ponowna próba połączenia za 0,02 s");
    QVERIFY(statuses.value(1).startsWith("Połączono ponownie z 127.0.0.1:" + form->station.Port() +
                                         " (próba 1, "));

    QSet<QString> rows;
    for (int r = 0; r < form->Records.RowCount(); ++r)
        rows.insert(form->Records.Text(1, r) + ' ' + form->Records.Text(2, r) + ' ' +
                    form->Records.Text(3, r));
    QCOMPARE(rows.size(), form->Records.RowCount());
    form->btnConnect->click(); // the MASTER serves one client at a time
    QCOMPARE(form->Records.RowCount(), RecordsHeld(sim.port(), {0, 1, 2}));
    QVERIFY(form->Records.RowCount() > 1000);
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
    form->ReconnectPausesMs = {20, 40, 60000}; // the last one holds the third attempt
    form->AutoReconnect->setChecked(true);
    form->btnConnect->click();
    QCOMPARE(form->ComboBox1->count(), 3);
    sim.reset();
    QTRY_VERIFY(!form->Client.Connected());
    QTRY_COMPARE(form->StatusText->text(),
                 "Nie można połączyć się z systemem (próba 2); ponowna próba połączenia za 60 s");
    QCOMPARE(form->Label5->text(), "Rozłączony...");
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
    form->btnConnect->click();
    QCOMPARE(form->ComboBox1->count(), 3);
    const auto face = [](QObject* o) { return QAccessible::queryAccessibleInterface(o); };

    QCOMPARE(face(form->Label5)->text(QAccessible::Name), form->Label5->text());
    QVERIFY(form->Label5->text().startsWith("Połączony z 127.0.0.1:"));
    for (QRadioButton* b :
         {form->RadioButton1, form->RadioButton2, form->RadioButton3, form->RadioButton4})
        QCOMPARE(bool(face(b)->state().checked), b->isChecked());
    QVERIFY(form->RadioButton1->isChecked() || form->RadioButton2->isChecked());

    QVERIFY(form->Grid3.setData(form->Grid3.index(0, 1), 3.25, Qt::EditRole));
    QAccessibleTableInterface* grid3 = face(form->GridView3)->tableInterface();
    QVERIFY(grid3);
    QAccessibleInterface* edited = grid3->cellAt(0, 1);
    QCOMPARE(edited->text(QAccessible::Name), form->Grid3.Text(1, 0));
    QCOMPARE(edited->text(QAccessible::Description), "Zmieniono, nie przesłano do modułu");

    form->PageControl2->setCurrentIndex(Podglad);
    form->Timer2Timer();
    QAccessibleTableInterface* grid1 = face(form->GridView1)->tableInterface();
    QVERIFY(grid1);
    QCOMPARE(face(form->GridView1)->text(QAccessible::Name), "Podgląd czujników");
    QCOMPARE(grid1->columnDescription(1),
             form->Grid1.headerData(1, Qt::Horizontal, Qt::DisplayRole));
    QVERIFY(!form->Grid1.Text(1, 0).isEmpty());
    for (int c = 0; c < form->Grid1.ColumnCount(); ++c)
        QCOMPARE(grid1->cellAt(0, c)->text(QAccessible::Name), form->Grid1.Text(c, 0));

    form->SpinEditor2->setFocus();
    QAccessibleInterface* period = face(form->SpinEditor2);
    QCOMPARE(period->text(QAccessible::Name), "Okres podglądu [s]");
    QCOMPARE(period->text(QAccessible::Value), form->SpinEditor2->Text());

    form->PageControl2->setCurrentIndex(Polecenia);
    QAccessibleInterface* log = face(form->Memo);
    QCOMPARE(log->text(QAccessible::Name), "Dziennik poleceń");
    QVERIFY(log->childCount() > 0);
    QCOMPARE(log->child(0)->text(QAccessible::Name), form->Log.Line(0));
    QCOMPARE(bool(face(form->FollowLog)->state().checked), true);
    form->FollowLog->setChecked(false);
    QCOMPARE(bool(face(form->FollowLog)->state().checked), false);

    form->Button1->click();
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
        for (QLabel* l : form->TabSheet7->findChildren<QLabel*>())
            if (l->text() == text)
                line = l;
        QVERIFY(line);
        auto* box = qobject_cast<QGroupBox*>(line->parentWidget());
        QVERIFY(box);
        QVERIFY(line->y() >= box->contentsRect().top());
        QVERIFY(QRect(QPoint(0, 0), box->size()).contains(line->geometry()));
    }
    QLabel* modul = nullptr;
    for (QLabel* l : form->TabSheet7->findChildren<QLabel*>())
        if (l->buddy() == form->ComboBox1)
            modul = l;
    QVERIFY(modul);
    QVERIFY(qAbs(modul->geometry().center().y() - form->ComboBox1->geometry().center().y()) <= 1);

    for (ui::SpinEditor* spin : {form->SpinEditor1, form->SpinEditor2}) {
        auto* edit = spin->findChild<QLineEdit*>();
        QVERIFY(edit);
        QVERIFY(edit->width() >= spin->fontMetrics().horizontalAdvance("2147483"));
        for (QLabel* l : spin->parentWidget()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
            QVERIFY(l->geometry().right() < spin->x());
    }

    form->PageControl2->setCurrentIndex(Konfiguracja);
    form->GridView3->edit(form->Grid3.index(0, 1));
    QWidget* editor = form->GridView3->indexWidget(form->Grid3.index(0, 1));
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
    QVERIFY(version->geometry().bottom() < info.Button1->y());
    QVERIFY(info.Button1->geometry().bottom() < info.height());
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
    QCOMPARE(form->btnConnect->text(), "Połącz");
    QCOMPARE(form->Label5->text(), "Rozłączony...");
}

QTEST_MAIN(AppOperatorTest)
#include "test_app_operator.moc"
