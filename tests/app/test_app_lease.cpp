#include "app/ArchiveViewFrm.h"
#include "app/WindowLease.h"
#include "archive/MasterLease.h"
#include "support/LoopbackServer.h"
#include "support/MainFormAccess.h"
#include "support/OneModuleMaster.h"
#include "support/ScriptedPrompter.h"
#include "ui/LeaseBox.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <memory>

namespace
{

const QString Collector = QStringLiteral("telvaro-collect hala-1 (serwer-hali, pid 4321)");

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
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CONFIG_HOME");
    }
};

// A MASTER without slaves on 127.0.0.1 that counts what reaches it, and that
// drops the connection at the next command once told to.
struct CountingMaster {
    std::atomic<bool> drop{false};
    LoopbackServer server{[this](const QByteArray& command) -> LoopbackServer::Answer {
        if (drop.exchange(false))
            return LoopbackServer::Answer::Close();
        return OneModuleReply(command);
    }};
    QString Address() const { return QStringLiteral("127.0.0.1:%1").arg(server.Port()); }
};

// The station's archive, the window against the MASTER, and another program
// of the plant (a collector) with leases of its own.
struct Plant {
    Home home;
    CountingMaster master;
    ui::ScriptedPrompter prompter;
    std::unique_ptr<TestMainForm> form = MakeLoopbackForm(master.server.Port());
    ArchiveSettings settings = LoadArchiveSettings(ArchiveSettingsPath());
    MasterLeases collector{settings, Collector};

    ~Plant() { QFile::remove(QCoreApplication::applicationDirPath() + "/Telvaro.ini"); }
};

// Plays the lease box: the button of `answer`, its text kept.
std::function<void(QDialog&)> AnswerLeaseBox(TLeaseBox::Answer answer, QString* text)
{
    return [answer, text](QDialog& d) {
        auto* box = qobject_cast<TLeaseBox*>(&d);
        QVERIFY(box);
        *text = box->text();
        switch (answer) {
        case TLeaseBox::Answer::ViewArchive:
            box->ViewButton->click();
            break;
        case TLeaseBox::Answer::ConnectAnyway:
            box->ConnectButton->click();
            break;
        case TLeaseBox::Answer::Cancel:
            box->CancelButton->click();
            break;
        }
    };
}

} // namespace

Q_DECLARE_METATYPE(TLeaseBox::Answer)

// The window and the leases of the MASTERs: "Połącz" on a MASTER that another
// program polls names it and offers the archive instead, or a second poller
// after a clear warning; the window's own connection holds the lease until
// "Rozłącz", a loss given up or its end; the reconnection waits for a holder.
class AppLeaseTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void heldMasterIsNamedBeforeConnecting_data();
    void heldMasterIsNamedBeforeConnecting();
    void ownConnectionHoldsTheLease_data();
    void ownConnectionHoldsTheLease();
    void reconnectionWaitsForTheHolder();
    void leaseTakenWhileConnectedDisconnects();
    void unreachableArchiveConnectsAndSaysSo();
    void ownerNamesTheWindow();
};

void AppLeaseTest::heldMasterIsNamedBeforeConnecting_data()
{
    QTest::addColumn<TLeaseBox::Answer>("answer");
    QTest::addColumn<bool>("sure"); // the answer to the second warning
    QTest::addColumn<bool>("connects");
    QTest::addColumn<bool>("warned");
    QTest::newRow("cancel") << TLeaseBox::Answer::Cancel << true << false << false;
    QTest::newRow("connect anyway, not sure")
        << TLeaseBox::Answer::ConnectAnyway << false << false << true;
    QTest::newRow("connect anyway, sure")
        << TLeaseBox::Answer::ConnectAnyway << true << true << true;
    QTest::newRow("view from the archive")
        << TLeaseBox::Answer::ViewArchive << true << false << false;
}

void AppLeaseTest::heldMasterIsNamedBeforeConnecting()
{
    QFETCH(TLeaseBox::Answer, answer);
    QFETCH(bool, sure);
    QFETCH(bool, connects);
    QFETCH(bool, warned);
    Plant plant;
    QVERIFY(plant.form);
    const QString master = plant.master.Address();
    QVERIFY2(plant.collector.TryAcquire(master), qPrintable(plant.collector.LastError()));
    QString boxText;
    plant.prompter.onDialog = AnswerLeaseBox(answer, &boxText);
    plant.prompter.answers = {sure};

    plant.form->connectButton->click();

    QVERIFY2(
        boxText.contains(QStringLiteral("MASTER %1 odpytuje już %2, od ").arg(master, Collector)),
        qPrintable(boxText));
    QCOMPARE(plant.prompter.questions.size(), warned ? 1 : 0);
    if (warned) {
        QCOMPARE(plant.prompter.questions[0], ConnectAnywayWarning(master));
        QVERIFY(plant.prompter.questions[0].contains(QStringLiteral("przeplotą")));
    }
    QCOMPARE(plant.form->station.Connected(), connects);
    QCOMPARE(plant.master.server.Connections(), connects ? 1 : 0);
    if (!connects)
        QVERIFY(plant.master.server.Commands().isEmpty());
    else
        QVERIFY(plant.form->StatusText->text().contains(Collector));
    // The collector's lease stays its own whatever the answer.
    QCOMPARE(MasterLeases::Holder(plant.settings, master)->owner, Collector);
    QVERIFY(plant.collector.Held(master));

    auto* viewer = plant.form->window.findChild<TArchiveViewForm*>();
    QCOMPARE(viewer != nullptr, answer == TLeaseBox::Answer::ViewArchive);
    if (viewer) {
        QVERIFY(viewer->isVisible());
        QCOMPARE(viewer->Master->currentText(), master);
        QTRY_VERIFY(!viewer->Loading());
    }
    QVERIFY2(plant.prompter.boxes.isEmpty(), qPrintable(plant.prompter.texts().join(u'\n')));
}

void AppLeaseTest::ownConnectionHoldsTheLease_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("Rozłącz") << QStringLiteral("disconnect");
    QTest::newRow("lost, no reconnection") << QStringLiteral("lost");
    QTest::newRow("the window's end") << QStringLiteral("exit");
}

// While the window polls, a collector's lease is refused and names the
// window; each way the polling ends gives it back.
void AppLeaseTest::ownConnectionHoldsTheLease()
{
    QFETCH(QString, end);
    Plant plant;
    QVERIFY(plant.form);
    const QString master = plant.master.Address();
    plant.form->connectButton->click();
    QVERIFY(plant.form->station.Connected());
    QVERIFY2(plant.prompter.boxes.isEmpty(), qPrintable(plant.prompter.texts().join(u'\n')));
    QVERIFY(!plant.collector.TryAcquire(master));
    const std::optional<LeaseHolder> holder = MasterLeases::Holder(plant.settings, master);
    QVERIFY(holder);
    QCOMPARE(holder->owner, WindowLease::OwnerName());
    QVERIFY(holder->since.isValid());
    // Another MASTER is free.
    QVERIFY(plant.collector.TryAcquire(QStringLiteral("127.0.0.1:1")));

    if (end == u"disconnect") {
        plant.form->connectButton->click();
        QVERIFY(!plant.form->station.Connected());
    } else if (end == u"lost") {
        plant.master.drop = true;
        plant.form->RunDownloadPass();
        QTRY_VERIFY(!plant.form->station.Connected());
    } else {
        plant.form.reset();
    }
    QTRY_VERIFY_WITH_TIMEOUT(plant.collector.TryAcquire(master), 3000);
    QVERIFY(!MasterLeases::Holder(plant.settings, master) ||
            MasterLeases::Holder(plant.settings, master)->owner == Collector);
}

// A connection made anyway holds no lease; once lost, the reconnection does
// not connect while the collector holds it, says so, and connects (taking the
// lease) once it is free.
void AppLeaseTest::reconnectionWaitsForTheHolder()
{
    Plant plant;
    QVERIFY(plant.form);
    const QString master = plant.master.Address();
    QVERIFY(plant.collector.TryAcquire(master));
    QString boxText;
    plant.prompter.onDialog = AnswerLeaseBox(TLeaseBox::Answer::ConnectAnyway, &boxText);
    plant.prompter.answers = {true};
    plant.form->connectButton->click();
    QVERIFY(plant.form->station.Connected());
    plant.form->reconnectPausesMs = {50};
    plant.form->AutoReconnect->setChecked(true);
    QVERIFY(plant.form->station.Connected());

    plant.master.drop = true;
    plant.form->RunDownloadPass();
    QTRY_VERIFY(!plant.form->station.Connected());
    QTRY_VERIFY(plant.form->StatusText->text().contains(
        QStringLiteral("odpytuje %1; ponowne łączenie czeka").arg(Collector)));
    QTest::qWait(1500);
    QCOMPARE(plant.master.server.Connections(), 1);
    QVERIFY(!plant.form->station.Connected());

    plant.collector.Release(master);
    QTRY_VERIFY_WITH_TIMEOUT(plant.form->station.Connected(), 5000);
    QCOMPARE(plant.master.server.Connections(), 2);
    QVERIFY(!plant.collector.TryAcquire(master));
    QCOMPARE(MasterLeases::Holder(plant.settings, master)->owner, WindowLease::OwnerName());
    QVERIFY2(plant.prompter.boxes.isEmpty(), qPrintable(plant.prompter.texts().join(u'\n')));
}

// A lease lost while connected (its lock file went) and taken meanwhile by
// a collector: at the next renewal the window stops polling and says why.
void AppLeaseTest::leaseTakenWhileConnectedDisconnects()
{
    Plant plant;
    QVERIFY(plant.form);
    const QString master = plant.master.Address();
    plant.form->connectButton->click();
    QVERIFY(plant.form->station.Connected());
    QVERIFY(!plant.collector.TryAcquire(master));
    QVERIFY(QDir(plant.settings.file + QStringLiteral(".leases")).removeRecursively());
    QVERIFY(plant.collector.TryAcquire(master));
    QTRY_VERIFY_WITH_TIMEOUT(!plant.form->station.Connected(),
                             MasterLeases::CheckSeconds * 1000 + 3000);
    QCOMPARE(plant.form->StatusText->text(),
             QStringLiteral("Rozłączono: MASTER %1 odpytuje teraz %2").arg(master, Collector));
    QCOMPARE(plant.form->connectButton->text(), QStringLiteral("Połącz"));
    QVERIFY(plant.collector.Held(master));
}

// The archive out of reach never keeps the operator from connecting: the
// status bar says that nobody could be asked.
void AppLeaseTest::unreachableArchiveConnectsAndSaysSo()
{
    Home home;
    ArchiveSettings absent;
    absent.backend = ArchiveSettings::Backend::Postgres;
    absent.host = QStringLiteral("127.0.0.1");
    absent.port = 1; // nobody listens there
    absent.database = QStringLiteral("telvaro");
    absent.user = QStringLiteral("telvaro");
    SaveArchiveSettings(ArchiveSettingsPath(), absent);
    CountingMaster master;
    ui::ScriptedPrompter prompter;
    auto form = MakeLoopbackForm(master.server.Port());
    QVERIFY(form);
    form->connectButton->click();
    QVERIFY(form->station.Connected());
    QCOMPARE(master.server.Connections(), 1);
    QVERIFY2(form->StatusText->text().startsWith(
                 QStringLiteral("Nie sprawdzono, czy MASTER %1 odpytuje inny program: ")
                     .arg(master.Address())),
             qPrintable(form->StatusText->text()));
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'\n')));
    form->connectButton->click();
    QVERIFY(!form->station.Connected());
    form.reset();
    QFile::remove(QCoreApplication::applicationDirPath() + "/Telvaro.ini");
}

void AppLeaseTest::ownerNamesTheWindow()
{
    const QString owner = WindowLease::OwnerName();
    QVERIFY2(owner.startsWith(QStringLiteral("telvaro (okno) ")), qPrintable(owner));
    QVERIFY(owner.contains(u'@'));
    QVERIFY(owner.endsWith(QStringLiteral(", pid %1").arg(QCoreApplication::applicationPid())));
}

QTEST_MAIN(AppLeaseTest)
#include "test_app_lease.moc"
