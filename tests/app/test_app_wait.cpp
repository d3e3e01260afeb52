#include "support/SimProcess.h"

#include "app/MainFrm.h"
#include "monitor/RecordList.h"
#include "settings/Preferences.h"
#include "support/LoopbackServer.h"
#include "support/MainFormAccess.h"
#include "support/OneModuleMaster.h"
#include "support/ScriptedPrompter.h"
#include "ui/Handlers.h"
#include "ui/PeriodEditor.h"
#include "ui/Prompter.h"
#include "ui/TimeFrm.h"
#include "ui/TrendFrm.h"

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTcpServer>
#include <QtTest>
#include <arpa/inet.h>
#include <atomic>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

std::unique_ptr<TestMainForm> MakeForm(quint16 port)
{
    auto form = MakeLoopbackForm(port);
    if (form) {
        form->window.show();
        form->window.activateWindow();
        if (!QTest::qWaitForWindowActive(&form->window))
            return nullptr;
    }
    return form;
}

// Counts the events of one type a widget gets.
class EventCounter : public QObject
{
public:
    EventCounter(QWidget* widget, QEvent::Type type) : type_(type)
    {
        widget->installEventFilter(this);
    }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == type_)
            ++count;
        return false;
    }

private:
    QEvent::Type type_;
};

// What the window shows at `ms` into the handler that runs next.
struct Seen {
    bool waiting = false;
    int paintsBefore = 0;
    int paintsAfter = 0;
    QString status;
    bool abortShown = false;
};

// A loopback port whose connects hang: its listener takes no connection, and
// its one place in the queue is taken, so the system drops further attempts.
class HangingListener
{
public:
    HangingListener()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 0);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        for (int& filler : fillers_) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    ~HangingListener()
    {
        for (int filler : fillers_)
            ::close(filler);
        ::close(listener_);
    }
    quint16 Port() const { return port_; }

private:
    int listener_ = -1;
    int fillers_[2] = {-1, -1};
    quint16 port_ = 0;
};

// A MASTER alone on the bus (module 1 answers its live readings as well) on
// 127.0.0.1, as slow as a test makes it: its live readings ("CR0.255.",
// "CR1.255.") take `previewMs`, its scan ("SM0.") `scanMs`. With `dropNext` it
// closes the connection at the next record request, and scans slowly from
// then on, as a MASTER that restarts.
struct SlowMaster {
    std::atomic<int> previewMs{0};
    std::atomic<int> scanMs{0};
    std::atomic<int> slowScanAfterDrop{0};
    std::atomic<bool> dropNext{false};
    LoopbackServer server{[this](const QByteArray& c) { return answer(c); }};

    quint16 Port() const { return server.Port(); }
    int Sent(const QString& command) const { return int(server.Commands().count(command)); }

private:
    LoopbackServer::Answer answer(const QByteArray& c)
    {
        if (c == "SM0.")
            QThread::msleep(ulong(scanMs.load()));
        if (c == "CR0.255." || c == "CR1.255.") {
            QThread::msleep(ulong(previewMs.load()));
            return "R" + c + "1200.400.2000.800.1.0.1.0.5-5-17.13-5-9\r\n";
        }
        if (c.startsWith("RND0.") && dropNext.exchange(false)) {
            scanMs = slowScanAfterDrop.load();
            return LoopbackServer::Answer::Close();
        }
        return OneModuleReply(c);
    }
};

// A window connected to the MASTER, its discovery done: the module list
// holds "MASTER", relay C1 shows on.
std::unique_ptr<TestMainForm> ConnectedForm(SlowMaster& master)
{
    auto form = MakeForm(master.Port());
    if (!form)
        return nullptr;
    form->connectButton->click();
    if (!form->link.Connected() || form->moduleList->count() != 1)
        return nullptr;
    return form;
}

// Rows of the MASTER's A1 in the list, enough to scroll.
void AddRecords(RecordList& list, int n)
{
    RecordList::Batch batch(list);
    for (int i = 0; i < n; ++i) {
        RecordList::TextIds texts{};
        for (auto& id : texts)
            id = batch.Intern(QStringLiteral("t%1").arg(i));
        texts[2] = batch.Intern(u"Master A1");
        batch.Add(i + 1, texts);
    }
    list.Append(batch);
}

QAction* MenuBarItem(TestMainForm& form, const QString& text)
{
    for (QAction* a : form.window.menuBar()->actions())
        if (QString(a->text()).remove(u'&') == text)
            return a;
    return nullptr;
}

QAction* MenuItem(QMenu& menu, const QString& text)
{
    for (QAction* a : menu.actions())
        if (a->text() == text)
            return a;
    return nullptr;
}

// The operator opens a menu of the menu bar and clicks one of its items.
QMenu* OpenMenu(TestMainForm& form, const QString& title)
{
    QAction* item = MenuBarItem(form, title);
    if (!item || !item->menu())
        return nullptr;
    QMenuBar* bar = form.window.menuBar();
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(item).center());
    return item->menu()->isVisible() ? item->menu() : nullptr;
}

void ClickMenuItem(QMenu& menu, const QString& text)
{
    if (QAction* a = MenuItem(menu, text))
        QTest::mouseClick(&menu, Qt::LeftButton, {}, menu.actionGeometry(a).center());
}

// A double-click as the window system gives it: QTest's own sends the second
// press alone, which an item view takes for no double-click.
void DoubleClick(QWidget* widget, QPoint at)
{
    QTest::mouseClick(widget, Qt::LeftButton, {}, at);
    QTest::mouseDClick(widget, Qt::LeftButton, {}, at);
}

constexpr int SlowMs = 1500;
const QString PreviewWait = QStringLiteral("Oczekiwanie na odpowiedź modułu 0 (CR0.255.)... 0 s");

// One act of the operator 100 ms into a wait for the MASTER's live reading
// (1.5 s), on the page given: either it goes through at once (`seen` tells
// what must hold right after it) or it is refused with a sign (a beep, and the
// wait's status at once, long before it would show by itself). Either way
// nothing of it is carried out later.
struct Input {
    const char* name;
    Page page;
    bool refused;
    std::function<void(TestMainForm&)> act;
    std::function<QString(TestMainForm&)> seen; // empty: what must hold holds
};

QString Unless(bool holds, const QString& why)
{
    return holds ? QString() : why;
}

const Input Inputs[] = {
    {"page switch", Pomiary, false,
     [](TestMainForm& f) {
         QTabBar* tabs = f.pages->tabBar();
         QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(Polecenia).center());
     },
     [](TestMainForm& f) {
         return Unless(f.pages->currentIndex() == Polecenia, QStringLiteral("page not switched"));
     }},
    {"page switch by Ctrl+Tab", Pomiary, false,
     [](TestMainForm& f) { QTest::keyClick(f.recordView, Qt::Key_Tab, Qt::ControlModifier); },
     [](TestMainForm& f) {
         return Unless(f.pages->currentIndex() == Podglad, QStringLiteral("page not turned"));
     }},
    {"scroll", Pomiary, false,
     [](TestMainForm& f) {
         QWidget* viewport = f.recordView->viewport();
         const QPointF at = viewport->rect().center();
         QWheelEvent wheel(at, viewport->mapToGlobal(at), {}, QPoint(0, -3 * 120), Qt::NoButton,
                           Qt::NoModifier, Qt::NoScrollPhase, false);
         QApplication::sendEvent(viewport, &wheel);
     },
     [](TestMainForm& f) {
         return Unless(f.recordView->verticalScrollBar()->value() > 0,
                       QStringLiteral("the list did not scroll"));
     }},
    {"selection and copy", Pomiary, false,
     [](TestMainForm& f) {
         QApplication::clipboard()->clear();
         const QPoint at = f.recordView->visualRect(f.records.index(4, 1)).center();
         QTest::mouseClick(f.recordView->viewport(), Qt::LeftButton, {}, at);
         QTest::keyClick(f.recordView, Qt::Key_C, Qt::ControlModifier);
     },
     [](TestMainForm&) {
         const QString copied = QApplication::clipboard()->text();
         return Unless(copied == QStringLiteral("5\tt4\tt4\tMaster A1\tt4\tt4\tt4\n"), copied);
     }},
    {"sort by a header click", Pomiary, false,
     [](TestMainForm& f) {
         QHeaderView* header = f.recordView->horizontalHeader();
         QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                           QPoint(header->sectionViewportPosition(0) + 5, 5));
     },
     [](TestMainForm& f) {
         return Unless(f.records.Text(0, 0) == QStringLiteral("300"), f.records.Text(0, 0));
     }},
    {"the list's context menu opens a trend", Pomiary, false,
     [](TestMainForm& f) {
         // The menu runs while the wait does; the operator picks its item.
         QTimer::singleShot(100, [] {
             if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()))
                 ClickMenuItem(*menu, QStringLiteral("Pokaż trend"));
         });
         QWidget* viewport = f.recordView->viewport();
         const QPoint at = f.recordView->visualRect(f.records.index(2, 1)).center();
         QContextMenuEvent menu(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
         QApplication::sendEvent(viewport, &menu);
     },
     [](TestMainForm& f) {
         return Unless(f.views.Trends().size() == 1 && f.views.Trends()[0]->Channels().Size() == 1,
                       QStringLiteral("no trend of the row"));
     }},
    {"Widok / Trendy...", Pomiary, false,
     [](TestMainForm& f) {
         if (QMenu* widok = OpenMenu(f, QStringLiteral("Widok")))
             ClickMenuItem(*widok, QStringLiteral("Trendy..."));
     },
     [](TestMainForm& f) {
         return Unless(f.views.Trends().size() == 1 && f.views.Trends()[0]->isVisible(),
                       QStringLiteral("no trend window"));
     }},
    {"the log's search", Polecenia, false,
     [](TestMainForm& f) {
         f.commandLog->setFocus();
         QTest::keyClick(f.commandLog, Qt::Key_F, Qt::ControlModifier);
     },
     [](TestMainForm& f) {
         return Unless(f.commandLog->currentIndex().row() ==
                           f.log.Lines().indexOf(QStringLiteral("CR0.255.")),
                       QStringLiteral("the line was not found"));
     }},
    {"a refresh period", Pomiary, false,
     [](TestMainForm& f) {
         f.downloadPeriod->setFocus();
         QTest::keyClick(f.downloadPeriod, Qt::Key_A, Qt::ControlModifier);
         QTest::keyClicks(f.downloadPeriod, QStringLiteral("7"));
     },
     [](TestMainForm& f) {
         // Its tick during the wait would be passed over.
         return Unless(f.downloadPeriod->Value() == 7 && f.downloadTimer.isActive() &&
                           f.downloadTimer.interval() == 7000,
                       f.downloadPeriod->Text());
     }},
    {"the connect button", Pomiary, true,
     [](TestMainForm& f) { QTest::mouseClick(f.connectButton, Qt::LeftButton); },
     [](TestMainForm& f) {
         return Unless(f.link.Connected() && f.connectButton->text() == QStringLiteral("Rozłącz"),
                       QStringLiteral("disconnected"));
     }},
    {"the send button", Konfiguracja, true,
     [](TestMainForm& f) { QTest::mouseClick(f.sendSettingsButton, Qt::LeftButton); },
     [](TestMainForm&) { return QString(); }},
    {"the send button by the keyboard", Konfiguracja, true,
     [](TestMainForm& f) {
         f.sendSettingsButton->setFocus();
         QTest::keyClick(f.sendSettingsButton, Qt::Key_Space);
     },
     [](TestMainForm&) { return QString(); }},
    {"the module list", Konfiguracja, true,
     [](TestMainForm& f) { QTest::mouseClick(f.moduleList, Qt::LeftButton); },
     [](TestMainForm&) {
         return Unless(!QApplication::activePopupWidget(), QStringLiteral("the list opened"));
     }},
    {"a relay button", Konfiguracja, true,
     [](TestMainForm& f) { QTest::mouseClick(f.relayC1Off, Qt::LeftButton); },
     [](TestMainForm& f) {
         return Unless(f.relayC1On->isChecked() && !f.relayC1Off->isChecked(),
                       QStringLiteral("the relay button changed"));
     }},
    {"the preview's double-click", Podglad, true,
     [](TestMainForm& f) {
         DoubleClick(f.previewView->viewport(),
                     f.previewView->visualRect(f.previewGrid.index(0, 1)).center());
     },
     [](TestMainForm& f) {
         // The view itself is free: the click selected the cell.
         return Unless(f.previewView->currentIndex() == f.previewGrid.index(0, 1),
                       QStringLiteral("the cell was not selected"));
     }},
    {"Ustawienia / Zegar i data...", Pomiary, true,
     [](TestMainForm& f) {
         QMenu* ustawienia = OpenMenu(f, QStringLiteral("Ustawienia"));
         if (!ustawienia)
             return;
         ClickMenuItem(*ustawienia, QStringLiteral("Zegar i data..."));
         // Escape closes the menu, and leaves the wait alone.
         QTest::keyClick(ustawienia, Qt::Key_Escape);
     },
     [](TestMainForm& f) {
         return Unless(!QApplication::activeModalWidget() && !QApplication::activePopupWidget() &&
                           f.link.IsWaiting(),
                       QStringLiteral("a dialog or the menu is open, or the wait ended"));
     }},
};

// The busy look during a wait: the controls that start an exchange are
// disabled, what starts none is not.
QString BusyLook(TestMainForm& f)
{
    QStringList wrong;
    for (QWidget* w :
         std::initializer_list<QWidget*>{f.connectButton, f.sendSettingsButton, f.readMemoryButton,
                                         f.moduleList, f.relayC1On, f.relayC2Off})
        if (w->isEnabled())
            wrong << w->objectName() + QStringLiteral(" enabled");
    for (QAction* a : {f.clockAction, f.saveRecordsAction, f.networkSettingsAction})
        if (a->isEnabled())
            wrong << a->objectName() + QStringLiteral(" enabled");
    for (QWidget* w : std::initializer_list<QWidget*>{
             f.pages, f.recordView, f.previewView, f.commandLog, f.downloadPeriod, f.abortButton})
        if (!w->isEnabled())
            wrong << w->objectName() + QStringLiteral(" disabled");
    for (QAction* a : {f.views.trendsAction, f.views.busHealthAction, f.quitAction})
        if (!a->isEnabled())
            wrong << a->objectName() + QStringLiteral(" disabled");
    return wrong.join(QStringLiteral(", "));
}

bool ExchangeControlsEnabled(TestMainForm& f)
{
    return f.connectButton->isEnabled() && f.sendSettingsButton->isEnabled() &&
           f.moduleList->isEnabled() && f.relayC1On->isEnabled() && f.clockAction->isEnabled();
}

// Closes whatever real box is left open (a failing test), so that the run
// goes on; tells what it closed.
class BoxCloser : public QObject
{
public:
    explicit BoxCloser(int afterMs)
    {
        timer_.setInterval(100);
        QObject::connect(&timer_, &QTimer::timeout, this, [this, afterMs] {
            if (!clock_.isValid() || clock_.elapsed() < afterMs)
                return;
            if (auto* box = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                closed << box->windowTitle();
                box->reject();
            }
        });
        clock_.start();
        timer_.start();
    }
    QStringList closed;

private:
    QTimer timer_;
    QElapsedTimer clock_;
};

} // namespace

// The window while the MASTER is slow or silent, against the simulator and a
// scripted MASTER.
class AppWaitTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each test starts as the first start does: the refresh periods a test
    // set are kept in Okno.ini.
    void cleanup()
    {
        QFile::remove(QCoreApplication::applicationDirPath() + "/Telvaro.ini");
        QFile::remove(PreferencesPath());
    }
    void paintsWhileWaiting();
    void inputDuringAWait_data();
    void inputDuringAWait();
    void busyLookHoldsOverAPass();
    void clicksDuringSlowRepliesAreNotLost();
    void onlyTheBoxOfAFailedPassHoldsThePasses_data();
    void onlyTheBoxOfAFailedPassHoldsThePasses();
    void boxAfterAnEndedReconnectHoldsTheDownload();
    void boxOpenedDuringAPassTakesItsClicks();
    void operatorEndsTheWait_data();
    void operatorEndsTheWait();
    void connectCanBeEnded();
    void ticksDuringAWaitStartNoPass();
    void closeDuringAWaitEndsTheProgram();
};

void AppWaitTest::paintsWhileWaiting()
{
    SimProcess sim({QStringLiteral("--silent-after"), QStringLiteral("0")});
    QVERIFY(sim.port() != 0);
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(sim.port());
    QVERIFY(form);
    form->link.SetReadTimeout(1500);
    EventCounter paints(form->connectionStatus, QEvent::Paint);
    Seen seen;
    QTimer::singleShot(300, [&] {
        seen.waiting = form->link.IsWaiting();
        seen.paintsBefore = paints.count;
        form->connectionStatus->update();
    });
    QTimer::singleShot(800, [&] {
        seen.paintsAfter = paints.count;
        seen.status = form->StatusText->text();
        seen.abortShown = form->abortButton->isVisible();
    });

    form->connectButton->click(); // connects, then discovery waits for "SM0."

    QVERIFY(seen.waiting);
    QVERIFY2(seen.paintsAfter > seen.paintsBefore, "no paint during the wait");
    QCOMPARE(seen.status, QStringLiteral("Oczekiwanie na odpowiedź modułu 0 (SM0.)... 0 s"));
    QVERIFY(seen.abortShown);
    QCOMPARE(prompter.texts(), QStringList{QStringLiteral("Read Timeout.")});
    QCOMPARE(form->log.Lines(), (QStringList{"Połączony...", "SM0."}));
    QVERIFY(form->StatusText->text().isEmpty());
    QVERIFY(!form->abortButton->isVisible());
    QVERIFY(ExchangeControlsEnabled(*form));
    QCOMPARE(QApplication::overrideCursor(), nullptr);
}

void AppWaitTest::inputDuringAWait_data()
{
    QTest::addColumn<int>("input");
    for (int i = 0; i < int(std::size(Inputs)); ++i)
        QTest::newRow(Inputs[i].name) << i;
}

void AppWaitTest::inputDuringAWait()
{
    QFETCH(int, input);
    const Input& in = Inputs[input];
    ui::ScriptedPrompter prompter;
    // The log's search, the one dialog an act opens, looks for the command
    // awaited.
    prompter.onDialog = [](QDialog& d) {
        if (auto* find = qobject_cast<QInputDialog*>(&d)) {
            find->setTextValue(QStringLiteral("CR0.255."));
            find->accept();
        } else {
            d.reject();
        }
    };
    SlowMaster master;
    auto form = ConnectedForm(master);
    QVERIFY(form);
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
    AddRecords(form->records, 300);
    form->pages->setCurrentIndex(in.page);
    form->recordView->scrollToTop();
    QVERIFY(!form->downloadTimer.isActive() && !form->previewTimer.isActive());
    master.previewMs = SlowMs;
    const QStringList sentBefore = master.server.Commands();
    const int refusalsBefore = form->wait.Refusals();

    bool waitingAtAct = false;
    bool waitingAfterAct = false;
    QString seen = QStringLiteral("the act did not come");
    QString status;
    int refused = -1;
    QString look = QStringLiteral("not looked at");
    QTimer::singleShot(100, [&] {
        waitingAtAct = form->link.IsWaiting();
        in.act(*form);
        seen = in.seen(*form);
        status = form->StatusText->text();
        refused = form->wait.Refusals() - refusalsBefore;
        waitingAfterAct = form->link.IsWaiting();
    });
    QTimer::singleShot(900, [&] { look = BusyLook(*form); });

    form->RunPreviewPass();

    QVERIFY(waitingAtAct);
    QVERIFY2(seen.isEmpty(), qPrintable(seen));
    QVERIFY(waitingAfterAct);
    QCOMPARE(refused, in.refused ? 1 : 0);
    if (in.refused)
        QCOMPARE(status, PreviewWait);
    else
        QCOMPARE(status, QString()); // the status speaks after half a second
    QVERIFY2(look.isEmpty(), qPrintable(look));
    // The pass has ended: the controls are usable at once.
    QVERIFY(ExchangeControlsEnabled(*form));
    QVERIFY(!form->wait.ShowsBusy());

    // Nothing was kept for later: only the pass's command went out.
    QTest::qWait(300);
    QCOMPARE(master.server.Commands().mid(sentBefore.size()),
             QStringList{QStringLiteral("CR0.255.")});
    QCOMPARE(form->wait.Refusals() - refusalsBefore, in.refused ? 1 : 0);
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
    QCOMPARE(form->previewGrid.Text(1, 0).isEmpty(), false); // the pass took its reply
    form->downloadTimer.stop();
    for (TTrendForm* trend : form->views.Trends())
        trend->close();
}

// A pass of two waits of 400 ms each: its controls are shown busy once half
// a second has gone, through the end of the pass, not for each wait; the focus
// that the disabled button gave up comes back. A wait shorter than half a
// second shows nothing.
void AppWaitTest::busyLookHoldsOverAPass()
{
    ui::ScriptedPrompter prompter;
    SlowMaster master;
    auto form = ConnectedForm(master);
    QVERIFY(form);
    form->model.ModulePresent[1] = true;
    form->pages->setCurrentIndex(Konfiguracja);
    form->sendSettingsButton->setFocus();
    QCOMPARE(QApplication::focusWidget(), form->sendSettingsButton);
    EventCounter changes(form->sendSettingsButton, QEvent::EnabledChange);

    master.previewMs = 200;
    form->RunPreviewPass();
    QCOMPARE(changes.count, 0);

    master.previewMs = 400;
    bool busy = false;
    QWidget* focusMeanwhile = nullptr;
    QTimer::singleShot(650, [&] {
        busy = form->wait.ShowsBusy() && !form->sendSettingsButton->isEnabled() &&
               form->StatusText->text() ==
                   QStringLiteral("Oczekiwanie na odpowiedź modułu 1 (CR1.255.)... 0 s");
        focusMeanwhile = QApplication::focusWidget();
    });
    form->RunPreviewPass();
    QVERIFY(busy);
    QVERIFY(focusMeanwhile != form->sendSettingsButton);
    QCOMPARE(changes.count, 2); // off once, on once
    QVERIFY(form->sendSettingsButton->isEnabled());
    QCOMPARE(QApplication::focusWidget(), form->sendSettingsButton);
    QCOMPARE(form->log.Lines().mid(form->log.LineCount() - 4, 2),
             (QStringList{"CR0.255.", "RCR0.255.1200.400.2000.800.1.0.1.0.5-5-17.13-5-9"}));
}

// Replies of 1.5 s and a preview every second: the operator switches pages
// eight times in 3 s and double-clicks the preview four times. Every switch
// is carried out at once; every double-click is either carried out (between
// two passes) or refused with its sign, none lost and none carried out later.
void AppWaitTest::clicksDuringSlowRepliesAreNotLost()
{
    ui::ScriptedPrompter prompter;
    SlowMaster master;
    auto form = ConnectedForm(master);
    QVERIFY(form);
    form->pages->setCurrentIndex(Podglad);
    master.previewMs = SlowMs;
    form->previewPeriod->SetText(QStringLiteral("1"));
    QVERIFY(form->previewTimer.isActive());
    const int refusalsBefore = form->wait.Refusals();
    QTabBar* tabs = form->pages->tabBar();

    int switched = 0;
    int duringWaits = 0;
    int clicks = 0;
    const auto click = [&](int i) {
        duringWaits += form->link.IsWaiting() ? 1 : 0;
        if (i % 3 == 2) {
            // On "Polecenia" the preview cannot be clicked: back first.
            if (form->pages->currentIndex() != Podglad)
                form->pages->setCurrentIndex(Podglad);
            DoubleClick(form->previewView->viewport(),
                        form->previewView->visualRect(form->previewGrid.index(0, 1)).center());
            ++clicks;
            return;
        }
        const int target = form->pages->currentIndex() == Podglad ? Polecenia : Podglad;
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(target).center());
        switched += form->pages->currentIndex() == target ? 1 : 0;
    };
    // From the first wait on, which runs inside the event loop.
    QElapsedTimer clock;
    QTimer starter;
    starter.setInterval(10);
    QObject::connect(&starter, &QTimer::timeout, [&] {
        if (clock.isValid() || !form->link.IsWaiting())
            return;
        clock.start();
        for (int i = 0; i < 12; ++i)
            QTimer::singleShot(100 + i * 250, [&click, i] { click(i); });
    });
    starter.start();
    QTRY_VERIFY_WITH_TIMEOUT(clock.isValid() && clock.elapsed() > 100 + 12 * 250 + 100, 15000);
    starter.stop();
    form->pages->setCurrentIndex(Konfiguracja); // the preview stops
    QTRY_VERIFY_WITH_TIMEOUT(!form->link.IsWaiting(), 5000);
    QTest::qWait(300);

    QCOMPARE(switched, 8);
    QVERIFY2(duringWaits >= 8, qPrintable(QString::number(duringWaits)));
    const int refused = form->wait.Refusals() - refusalsBefore;
    const int carriedOut = master.Sent(QStringLiteral("CR0.0."));
    QCOMPARE(refused + carriedOut, clicks);
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
}

// A box or dialog that a handler or the operator opens holds nothing up: the
// passes go on while it is open, so a station left with one open does not stop
// downloading. Only the box of a failed pass (or reconnection) holds them
// until it is closed; then they go on.
void AppWaitTest::onlyTheBoxOfAFailedPassHoldsThePasses_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<bool>("holds");
    for (const char* box : {"Message", "Ask", "Exec", "SaveFileName", "Notice"})
        QTest::newRow(box) << QString::fromLatin1(box) << false;
    QTest::newRow("failed pass") << QStringLiteral("PassFailed") << true;
}

void AppWaitTest::onlyTheBoxOfAFailedPassHoldsThePasses()
{
    QFETCH(QString, box);
    QFETCH(bool, holds);
    ui::ScriptedPrompter prompter;
    SlowMaster master;
    auto form = ConnectedForm(master);
    QVERIFY(form);
    form->previewTimer.start(30);
    QTRY_VERIFY(master.Sent(QStringLiteral("CR0.255.")) >= 2);

    int sentWhileOpen = -1;
    int open = -1;
    const auto whileOpen = [&] {
        open = ui::BoxesOpen();
        const int before = master.Sent(QStringLiteral("CR0.255."));
        QTest::qWait(600);
        sentWhileOpen = master.Sent(QStringLiteral("CR0.255.")) - before;
    };
    prompter.whileOpen = whileOpen;
    QWidget* parent = &form->window;
    if (box == u"Message") {
        ui::prompter().Message(parent, ui::Icon::Error, QStringLiteral("Telvaro"),
                               QStringLiteral("Read Timeout."));
    } else if (box == u"Ask") {
        ui::prompter().Ask(parent, QStringLiteral("Telvaro"), QStringLiteral("Odrzucić?"));
    } else if (box == u"Exec") {
        QDialog dialog(parent);
        ui::prompter().Exec(dialog);
    } else if (box == u"SaveFileName") {
        ui::prompter().SaveFileName(parent, QStringLiteral("Pliki tekstowe (*.txt)"),
                                    QStringLiteral("txt"), QString());
    } else if (box == u"PassFailed") {
        // As a reconnection's attempt tells its failure: after its pass has let go.
        emit form->station.PassFailed(QStringLiteral("Read Timeout."));
    } else {
        ui::prompter().Notice(parent, QStringLiteral("archiwum"), ui::Icon::Error,
                              QStringLiteral("Błąd"), QStringLiteral("Archiwum."), QString());
        whileOpen();
    }
    QCOMPARE(open, box == u"Notice" ? 0 : 1);
    if (holds)
        QCOMPARE(sentWhileOpen, 0);
    else
        QVERIFY2(sentWhileOpen >= 2, qPrintable(QString::number(sentWhileOpen)));
    QCOMPARE(ui::BoxesOpen(), 0);
    const int after = master.Sent(QStringLiteral("CR0.255."));
    QTRY_VERIFY(master.Sent(QStringLiteral("CR0.255.")) >= after + 2);
    form->previewTimer.stop();
    QTRY_VERIFY(!form->link.IsWaiting());
}

// The reconnection's discovery waits for a slow MASTER and the operator ends
// it with "Przerwij": the real box "Przerwano oczekiwanie na odpowiedź." comes
// while the download is due every 100 ms. No pass starts behind the box, and
// its OK closes it at the first click; then the download goes on.
void AppWaitTest::boxAfterAnEndedReconnectHoldsTheDownload()
{
    SlowMaster master;
    auto form = MakeForm(master.Port());
    QVERIFY(form);
    {
        ui::ScriptedPrompter quiet; // discovery and the first pass show no box
        form->reconnectPausesMs = {20};
        form->AutoReconnect->setChecked(true);
        form->connectButton->click();
        QCOMPARE(form->moduleList->count(), 1);
        form->pages->setCurrentIndex(Pomiary);
        form->RunDownloadPass();
        QVERIFY2(quiet.boxes.isEmpty(), qPrintable(quiet.texts().join(u'|')));
    }
    BoxCloser closer(12000);
    master.slowScanAfterDrop = 2500;
    master.dropNext = true;
    form->downloadTimer.start(100);

    enum Step { ToAbort, ToBox, BoxOpen, Clicked, Done };
    Step step = ToAbort;
    QPointer<QMessageBox> box;
    QString boxTitle;
    QElapsedTimer boxClock;
    int linesAtBox = 0;
    int linesWhileOpen = -1;
    bool closedAtOnce = false;
    QString boxText;
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        switch (step) {
        case ToAbort:
            // The reconnection's discovery waits for "SM0.".
            if (form->abortButton->isVisible() &&
                form->StatusText->text().startsWith(
                    QStringLiteral("Oczekiwanie na odpowiedź modułu 0 (SM0.)"))) {
                QTest::mouseClick(form->abortButton, Qt::LeftButton);
                step = ToBox;
            }
            break;
        case ToBox:
            box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box) {
                boxText = box->text();
                boxTitle = box->windowTitle();
                linesAtBox = form->log.LineCount();
                boxClock.start();
                step = BoxOpen;
            }
            break;
        case BoxOpen:
            if (boxClock.elapsed() < 1200)
                break;
            if (!box) {
                step = Done;
                break;
            }
            linesWhileOpen = form->log.LineCount() - linesAtBox;
            QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
            closedAtOnce = !box || !box->isVisible();
            step = Clicked;
            break;
        case Clicked:
            if (!QApplication::activeModalWidget())
                step = Done;
            break;
        case Done:
            break;
        }
    });
    poll.start();
    QTRY_VERIFY_WITH_TIMEOUT(step == Done, 15000);
    poll.stop();

    QCOMPARE(boxText, QStringLiteral("Przerwano oczekiwanie na odpowiedź."));
    QCOMPARE(boxTitle, QStringLiteral("Telvaro"));
    QCOMPARE(linesWhileOpen, 0);
    QVERIFY(closedAtOnce);
    QVERIFY2(closer.closed.isEmpty(), qPrintable(closer.closed.join(u'|')));
    // Behind the box the timer kept going; now its passes run again.
    QVERIFY(form->downloadTimer.isActive());
    const int requests = int(form->log.Lines().count(QStringLiteral("RND0.1.")));
    QTRY_VERIFY_WITH_TIMEOUT(form->log.Lines().count(QStringLiteral("RND0.1.")) > requests, 8000);
    form->downloadTimer.stop();
    form->AutoReconnect->setChecked(false);
    QTRY_VERIFY_WITH_TIMEOUT(!form->link.IsWaiting(), 5000);
    QVERIFY2(closer.closed.isEmpty(), qPrintable(closer.closed.join(u'|')));
}

// A box opened while a pass waits (the log's search, as the operator opens it
// with Ctrl+F) takes its typing and its OK at once, while the pass still
// waits; Escape in it closes it and leaves the wait alone.
void AppWaitTest::boxOpenedDuringAPassTakesItsClicks()
{
    SlowMaster master;
    std::unique_ptr<TestMainForm> form;
    {
        ui::ScriptedPrompter quiet;
        form = ConnectedForm(master);
        QVERIFY(form);
    }
    BoxCloser closer(8000);
    form->pages->setCurrentIndex(Polecenia);
    master.previewMs = 2500;

    struct Seen {
        bool found = false;
        bool waitingWhenShown = false;
        int boxesOpen = 0;
        bool closedAtOnce = false;
        bool waitingWhenClosed = false;
    };
    Seen ok;
    Seen escape;
    const auto search = [&](Seen& seen, bool accept) {
        QTimer::singleShot(150, [&, accept] {
            auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            seen.found = true;
            seen.waitingWhenShown = ui::WaitingForMaster();
            seen.boxesOpen = ui::BoxesOpen();
            auto* edit = dialog->findChild<QLineEdit*>();
            if (accept) {
                QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
                QTest::keyClicks(edit, QStringLiteral("CR0.255."));
                auto* buttons = dialog->findChild<QDialogButtonBox*>();
                QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
            } else {
                QTest::keyClick(edit, Qt::Key_Escape);
            }
            seen.closedAtOnce = !dialog->isVisible();
            seen.waitingWhenClosed = form->link.IsWaiting();
        });
        form->commandLog->setFocus();
        QTest::keyClick(form->commandLog, Qt::Key_F, Qt::ControlModifier);
    };
    int foundRow = -1;
    QTimer::singleShot(200, [&] {
        search(ok, true);
        foundRow = form->commandLog->currentIndex().row();
    });
    QTimer::singleShot(1000, [&] { search(escape, false); });

    form->RunPreviewPass();

    for (const Seen* seen : {&ok, &escape}) {
        QVERIFY(seen->found);
        QVERIFY(seen->waitingWhenShown);
        QCOMPARE(seen->boxesOpen, 1);
        QVERIFY(seen->closedAtOnce);
        QVERIFY(seen->waitingWhenClosed);
    }
    QCOMPARE(foundRow, form->log.Lines().indexOf(QStringLiteral("CR0.255.")));
    // Escape in the search did not end the wait: the pass took its reply.
    QCOMPARE(form->log.Lines().last(),
             QStringLiteral("RCR0.255.1200.400.2000.800.1.0.1.0.5-5-17.13-5-9"));
    QVERIFY2(closer.closed.isEmpty(), qPrintable(closer.closed.join(u'|')));
    QCOMPARE(ui::BoxesOpen(), 0);
}

// Escape or "Przerwij" end the handler as a failed exchange does; the
// connection stays, and the next handler gets its own reply on it.
void AppWaitTest::operatorEndsTheWait_data()
{
    QTest::addColumn<bool>("button");
    QTest::newRow("Escape") << false;
    QTest::newRow("Przerwij") << true;
}

void AppWaitTest::operatorEndsTheWait()
{
    QFETCH(bool, button);
    SimProcess sim({QStringLiteral("--delay-ms"), QStringLiteral("1600")});
    QVERIFY(sim.port() != 0);
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(sim.port());
    QVERIFY(form);
    form->link.Open(QStringLiteral("127.0.0.1"), sim.port());
    QTimer::singleShot(600, [&] {
        if (button)
            QTest::mouseClick(form->abortButton, Qt::LeftButton);
        else
            QTest::keyClick(&form->window, Qt::Key_Escape);
    });
    bool dialogShown = false;
    prompter.onDialog = [&](QDialog&) { dialogShown = true; };

    form->clockAction->trigger();

    QVERIFY(!dialogShown);
    QCOMPARE(prompter.texts(), QStringList{QStringLiteral("Przerwano oczekiwanie na odpowiedź.")});
    QCOMPARE(prompter.boxes[0].caption, QStringLiteral("Telvaro"));
    QVERIFY(form->link.Connected());

    // The late reply comes meanwhile and is dropped before the next command.
    QTest::qWait(1400);
    prompter.boxes.clear();
    QString date;
    prompter.onDialog = [&](QDialog& d) {
        date = static_cast<TTimeForm&>(d).dateEdit->text();
        d.reject();
    };
    form->clockAction->trigger();
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d\\d-\\d\\d-\\d\\d$")).match(date).hasMatch(),
             qPrintable(date));
}

void AppWaitTest::connectCanBeEnded()
{
    HangingListener hanging;
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(hanging.Port());
    QVERIFY(form);
    QString status;
    QTimer::singleShot(800, [&] {
        status = form->StatusText->text();
        QTest::keyClick(&form->window, Qt::Key_Escape);
    });

    form->connectButton->click();

    QCOMPARE(status, QStringLiteral("Łączenie z 127.0.0.1:%1... 0 s").arg(hanging.Port()));
    QCOMPARE(prompter.texts(), QStringList{QStringLiteral("Przerwano oczekiwanie na odpowiedź.")});
    QCOMPARE(form->connectButton->text(), QStringLiteral("Połącz"));
    QVERIFY(!form->link.Connected());
    QVERIFY(form->log.Lines().isEmpty());
}

// Ticks that come while a pass waits are passed over: the passes follow one
// another whole, each reply logged right after its command.
void AppWaitTest::ticksDuringAWaitStartNoPass()
{
    SimProcess sim({QStringLiteral("--delay-ms"), QStringLiteral("150"),
                    QStringLiteral("--modules"), QStringLiteral("0,1")});
    QVERIFY(sim.port() != 0);
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(sim.port());
    QVERIFY(form);
    form->model.ModulePresent[1] = true;
    form->model.ModulePresent[0] = true;
    form->link.Open(QStringLiteral("127.0.0.1"), sim.port());
    form->pages->setCurrentIndex(1);
    form->previewTimer.start(20);
    QTest::qWait(1500);
    form->previewTimer.stop();
    QTRY_VERIFY_WITH_TIMEOUT(!form->link.IsWaiting(), 3000);

    const QStringList lines = form->log.Lines();
    QVERIFY2(lines.size() >= 1 + 2 * 4, qPrintable(lines.join(u'|')));
    for (int i = 1; i + 1 < lines.size(); i += 2) {
        const int module = ((i - 1) / 2) % 2;
        QCOMPARE(lines[i], QStringLiteral("CR%1.255.").arg(module));
        QVERIFY2(lines[i + 1].startsWith(QStringLiteral("RCR%1.").arg(module)),
                 qPrintable(lines[i + 1]));
    }
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
}

// Last: the program is closing for the rest of this run.
void AppWaitTest::closeDuringAWaitEndsTheProgram()
{
    SimProcess sim({QStringLiteral("--silent-after"), QStringLiteral("0")});
    QVERIFY(sim.port() != 0);
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(sim.port());
    QVERIFY(form);
    form->link.Open(QStringLiteral("127.0.0.1"), sim.port());
    QTimer::singleShot(300, [&] { form->window.close(); });
    bool dialogShown = false;
    prompter.onDialog = [&](QDialog&) { dialogShown = true; };

    form->clockAction->trigger(); // waits for the clock, which never comes

    QVERIFY(!dialogShown);
    QVERIFY(form->window.isVisible()); // not under the handler that unwound
    QTRY_VERIFY_WITH_TIMEOUT(!form->window.isVisible(), 1000);
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
    form.reset(); // the link's worker ends with the window
}

QTEST_MAIN(AppWaitTest)

#include "test_app_wait.moc"
