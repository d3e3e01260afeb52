#include "support/SimProcess.h"

#include "app/MainFrm.h"
#include "settings/Preferences.h"
#include "support/MainFormAccess.h"
#include "support/ScriptedPrompter.h"
#include "ui/PeriodEditor.h"
#include "ui/Prompter.h"
#include "ui/TimeFrm.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTcpServer>
#include <QtTest>
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

std::unique_ptr<TestMainForm> MakeForm(quint16 port)
{
    auto form = MakeLoopbackForm(port);
    if (form)
        form->window.show();
    return form;
}

// Counts the paint events a widget gets.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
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

} // namespace

// The window while the MASTER is slow or silent, against the simulator.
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
    void paintsAndDropsInputWhileWaiting();
    void operatorEndsTheWait_data();
    void operatorEndsTheWait();
    void connectCanBeEnded();
    void ticksDuringAWaitStartNoPass();
    void closeDuringAWaitEndsTheProgram();
};

void AppWaitTest::paintsAndDropsInputWhileWaiting()
{
    SimProcess sim({QStringLiteral("--silent-after"), QStringLiteral("0")});
    QVERIFY(sim.port() != 0);
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(sim.port());
    QVERIFY(form);
    form->link.SetReadTimeout(1500);
    PaintCounter counter(form->connectionStatus);
    Seen seen;
    QTimer::singleShot(300, [&] {
        seen.waiting = form->link.IsWaiting();
        seen.paintsBefore = counter.paints;
        form->connectionStatus->update();
        // Carried out after the wait, these would disconnect, switch a page
        // and set a refresh period.
        QTest::mouseClick(form->connectButton, Qt::LeftButton);
        QTest::keyClick(form->pages->findChild<QTabBar*>(), Qt::Key_Right);
        QTest::keyClicks(form->downloadPeriod, QStringLiteral("7"));
    });
    QTimer::singleShot(800, [&] {
        seen.paintsAfter = counter.paints;
        seen.status = form->StatusText->text();
        seen.abortShown = form->abortButton->isVisible();
    });

    form->connectButton->click(); // connects, then discovery waits for "SM0."

    QVERIFY(seen.waiting);
    QVERIFY2(seen.paintsAfter > seen.paintsBefore, "no paint during the wait");
    QCOMPARE(seen.status, QStringLiteral("Oczekiwanie na odpowiedź modułu 0 (SM0.)... 0 s"));
    QVERIFY(seen.abortShown);
    QCOMPARE(prompter.texts(), QStringList{QStringLiteral("Read Timeout.")});
    QTest::qWait(100);
    QCOMPARE(form->connectButton->text(), QStringLiteral("Rozłącz"));
    QCOMPARE(form->pages->currentIndex(), 2);
    QCOMPARE(form->downloadPeriod->Text(), QStringLiteral("0"));
    QCOMPARE(form->log.Lines(), (QStringList{"Połączony...", "SM0."}));
    QVERIFY(form->StatusText->text().isEmpty());
    QVERIFY(!form->abortButton->isVisible());
    QCOMPARE(QApplication::overrideCursor(), nullptr);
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
