#include "app/WindowLease.h"
#include "archive/MasterLease.h"
#include "support/ArchiveRelay.h"
#include "support/LoopbackServer.h"
#include "support/MainFormAccess.h"
#include "support/OneModuleMaster.h"
#include "support/ScriptedPrompter.h"

#include <QLabel>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

namespace
{

const QString Collector = QStringLiteral("telvaro-collect hala-1 (serwer-hali, pid 4321)");
const QString Database = QStringLiteral("stacja");

// The data and config folders of the user, in a temporary folder of the test.
struct Home {
    QTemporaryDir dir;
    Home()
    {
        qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toLocal8Bit());
    }
    ~Home()
    {
        QFile::remove(QCoreApplication::applicationDirPath() + "/Telvaro.ini");
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CONFIG_HOME");
    }
};

// The window, its MASTER without slaves on 127.0.0.1, and its archive's
// settings pointed at 127.0.0.1:archivePort.
struct Window {
    Home home;
    LoopbackServer master{[](const QByteArray& command) -> LoopbackServer::Answer {
        return OneModuleReply(command);
    }};
    ui::ScriptedPrompter prompter;
    std::unique_ptr<TestMainForm> form;

    explicit Window(quint16 archivePort)
    {
        SaveArchiveSettings(ArchiveSettingsPath(), PostgresAt(archivePort, Database));
        form = MakeLoopbackForm(master.Port());
    }
    QString Master() const { return QStringLiteral("127.0.0.1:%1").arg(master.Port()); }
    QString WaitText() const
    {
        return QStringLiteral("Sprawdzanie, czy MASTER %1 odpytuje inny program... ").arg(Master());
    }
    // The operator turns to another page by its tab; true when it came.
    bool SwitchPage()
    {
        const int to = form->pages->currentIndex() == Polecenia ? Pomiary : Polecenia;
        QTabBar* tabs = form->pages->tabBar();
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(to).center());
        return form->pages->currentIndex() == to;
    }
};

} // namespace

// The window's lease against an archive that does not answer: every call of
// the archive waits on the lease's thread, never on the window's.
class AppLeaseWaitTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void connectWaitsForTheArchiveWithoutFreezing_data();
    void connectWaitsForTheArchiveWithoutFreezing();
    void renewalNeverHoldsTheWindow();
    void closingWhileTheArchiveIsSilentEnds_data();
    void closingWhileTheArchiveIsSilentEnds();
};

void AppLeaseWaitTest::connectWaitsForTheArchiveWithoutFreezing_data()
{
    QTest::addColumn<bool>("abort");
    QTest::newRow("the archive's time limit") << false;
    QTest::newRow("Przerwij") << true;
}

// "Połącz" waits for the archive as for the MASTER: the window's timers and
// the operator's page switch go through meanwhile, the status line says what
// it waits for; once the archive's time limit has passed the window connects
// and says that nobody could be asked, and "Przerwij" connects nothing.
void AppLeaseWaitTest::connectWaitsForTheArchiveWithoutFreezing()
{
    QFETCH(bool, abort);
    ArchiveRelay silent;
    Window s(silent.Port());
    QVERIFY(s.form);

    bool clicking = false;
    bool timerDuringClick = false;
    QTimer::singleShot(0, [&] { timerDuringClick = clicking && !s.form->station.Connected(); });
    QString statusDuringWait;
    bool switched = false;
    QTimer during;
    Every50Ms(during, [&] {
        if (!clicking || !statusDuringWait.isEmpty() ||
            !s.form->StatusText->text().startsWith(s.WaitText()))
            return;
        statusDuringWait = s.form->StatusText->text();
        switched = s.SwitchPage();
        if (abort && !s.form->abortButton->isHidden())
            QTest::mouseClick(s.form->abortButton, Qt::LeftButton);
        during.stop();
    });

    clicking = true;
    s.form->connectButton->click();
    clicking = false;

    QVERIFY(timerDuringClick);
    QVERIFY2(!statusDuringWait.isEmpty(), qPrintable(s.form->StatusText->text()));
    QVERIFY(switched);
    if (abort) {
        QVERIFY(!s.form->station.Connected());
        QCOMPARE(s.master.Connections(), 0);
        QCOMPARE(s.form->StatusText->text(),
                 QStringLiteral(
                     "Nie połączono: przerwano sprawdzanie, czy MASTER %1 odpytuje inny program")
                     .arg(s.Master()));
    } else {
        QVERIFY(s.form->station.Connected());
        QCOMPARE(s.master.Connections(), 1);
        QVERIFY2(s.form->StatusText->text().startsWith(
                     QStringLiteral("Nie sprawdzono, czy MASTER %1 odpytuje inny program: ")
                         .arg(s.Master())),
                 qPrintable(s.form->StatusText->text()));
    }
    QVERIFY2(s.prompter.boxes.isEmpty(), qPrintable(s.prompter.texts().join(u'\n')));
}

// The lease held, its connection to the server goes silent midway: the
// renewal waits for it on its own thread while the window's timers, the
// operator's page switch and the download go on, and the window stays
// connected.
void AppLeaseWaitTest::renewalNeverHoldsTheWindow()
{
    RelayedPostgres pg;
    if (const QString e = pg.Error(Database); !e.isEmpty())
        QSKIP(qPrintable(e));
    ArchiveRelay relay(pg.server.Port());
    Window s(relay.Port());
    QVERIFY(s.form);
    s.form->connectButton->click();
    QVERIFY(s.form->station.Connected());
    MasterLeases collector(PostgresAt(pg.server.Port(), Database), Collector);
    QVERIFY(!collector.TryAcquire(s.Master()));
    QCOMPARE(MasterLeases::Holder(PostgresAt(pg.server.Port(), Database), s.Master())->owner,
             WindowLease::OwnerName());

    relay.SilenceLeaseConnection();
    QCOMPARE(relay.Silent(), 1);
    int ticks = 0;
    QTimer tick;
    Every50Ms(tick, [&] { ++ticks; });
    QTRY_VERIFY_WITH_TIMEOUT(relay.Swallowed() > 0, MasterLeases::CheckSeconds * 1000 + 5000);
    const int renewalSent = ticks;
    QTRY_VERIFY(ticks > renewalSent + 5);
    QVERIFY(s.SwitchPage());
    const qsizetype commands = s.master.Commands().size();
    s.form->RunDownloadPass();
    QVERIFY(s.master.Commands().size() > commands);
    // Nothing heard of the archive: still connected, nothing said.
    QCOMPARE(relay.Silent(), 1);
    QVERIFY(s.form->station.Connected());
    QVERIFY2(!s.form->StatusText->text().startsWith(QStringLiteral("Nie można odnowić")),
             qPrintable(s.form->StatusText->text()));
    s.form->connectButton->click();
    QVERIFY(!s.form->station.Connected());
}

void AppLeaseWaitTest::closingWhileTheArchiveIsSilentEnds_data()
{
    QTest::addColumn<bool>("held"); // the window held the lease when it went silent
    QTest::newRow("during a renewal") << true;
    // Last: a close during a wait ends the program for the rest of this run.
    QTest::newRow("during the take of \"Połącz\"") << false;
}

// Last. The window's end does not wait for a silent archive: it is over while
// the lease's call still waits; the lease held goes once its connection does.
void AppLeaseWaitTest::closingWhileTheArchiveIsSilentEnds()
{
    QFETCH(bool, held);
    RelayedPostgres pg;
    if (const QString e = pg.Error(Database); !e.isEmpty())
        QSKIP(qPrintable(e));
    ArchiveRelay relay(pg.server.Port());
    Window s(relay.Port());
    QVERIFY(s.form);
    MasterLeases collector(PostgresAt(pg.server.Port(), Database), Collector);
    if (held) {
        s.form->connectButton->click();
        QVERIFY(s.form->station.Connected());
        relay.SilenceLeaseConnection();
        QTRY_VERIFY_WITH_TIMEOUT(relay.Swallowed() > 0, MasterLeases::CheckSeconds * 1000 + 5000);
        s.form->window.close();
    } else {
        // The archive's writer has its connection; the lease's comes now.
        QTRY_VERIFY(relay.Accepted() > 0);
        relay.SilenceNewConnections();
        QTimer closer;
        Every50Ms(closer, [&] {
            if (relay.Silent() > 0 && s.form->StatusText->text().startsWith(s.WaitText())) {
                closer.stop();
                s.form->window.close();
            }
        });
        s.form->connectButton->click();
        QVERIFY(!s.form->station.Connected());
        QCOMPARE(s.master.Connections(), 0);
    }
    QTRY_VERIFY(!s.form->window.isVisible());

    s.form.reset();

    QVERIFY(relay.Silent() > 0); // the lease's call still waits
    if (held)
        QVERIFY(!collector.TryAcquire(s.Master()));
    relay.DropAll();
    QTRY_VERIFY(collector.TryAcquire(s.Master()));
    QVERIFY2(s.prompter.boxes.isEmpty(), qPrintable(s.prompter.texts().join(u'\n')));
}

QTEST_MAIN(AppLeaseWaitTest)
#include "test_app_leasewait.moc"
