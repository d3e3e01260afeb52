#include "../publish/MosquittoBroker.h"
#include "alarm/AlarmStore.h"
#include "publish/MqttSettings.h"
#include "settings/IniFile.h"
#include "support/MainFormAccess.h"
#include "support/ScriptedPrompter.h"
#include "support/SimProcess.h"
#include "ui/MqttFrm.h"
#include "ui/PeriodEditor.h"

#include <QAction>
#include <QCheckBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>

namespace
{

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
        QFile::remove(QCoreApplication::applicationDirPath() + "/Telvaro.ini");
    }
};

template <typename Condition> bool WaitFor(Condition condition, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (condition())
            return true;
        QTest::qWait(20);
    }
    return condition();
}

// Fills "Publikowanie MQTT..." as an operator would and saves it.
std::function<void(QDialog&)> FillMqttForm(quint16 port, QString user = {},
                                           QString passwordFile = {}, QString* note = nullptr)
{
    return [=](QDialog& d) {
        auto* form = qobject_cast<TMqttSettingsForm*>(&d);
        QVERIFY(form);
        if (note)
            *note = form->findChild<QLabel*>(QStringLiteral("PasswordNote"))->text();
        form->Enabled->setChecked(true);
        form->Host->setText(QStringLiteral("127.0.0.1"));
        form->Port->setValue(port);
        form->Prefix->setText(QStringLiteral("t"));
        form->User->setText(user);
        form->PasswordFile->setText(passwordFile);
        form->SaveButton->click();
    };
}

// A window on a simulated MASTER beside a broker and a subscriber of the
// test's own, in a home of its own.
struct WindowAndBroker {
    Home home;
    MosquittoBroker broker;
    std::unique_ptr<Subscriber> sub;
    std::unique_ptr<SimProcess> sim;
    ui::ScriptedPrompter prompter;
    std::unique_ptr<TestMainForm> form;

    // Empty when all is up, else what is not.
    QString Start(const QByteArray& filter, const QStringList& simArguments = {})
    {
        if (!broker.Start())
            return broker.Error();
        sub = std::make_unique<Subscriber>(broker.Port(), filter);
        if (!sub->WaitSubscribed())
            return QStringLiteral("no subscription");
        sim = std::make_unique<SimProcess>(simArguments);
        if (sim->port() == 0)
            return QStringLiteral("no simulator");
        form = MakeLoopbackForm(sim->port());
        return form ? QString() : QStringLiteral("no window");
    }
    QString Master() const { return QStringLiteral("127.0.0.1:%1").arg(sim->port()); }
};

int RecordsOf(const std::vector<Subscriber::Message>& messages)
{
    int n = 0;
    for (const auto& m : messages)
        n += m.topic.endsWith("/record") ? 1 : 0;
    return n;
}

} // namespace

// The window's publisher, off until "Ustawienia / Publikowanie MQTT..." turns
// it on: then the records the window downloads and its MASTER's bus health
// reach a broker the test starts, its state is a line of the status bar, a
// broker that refuses is told there without a box, and the settings are kept
// in the config folder without the password.
class AppMqttTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void publishesWhatTheWindowDownloads();
    void wrongPasswordIsALineInTheStatusBar();
    void aRowTheWindowGreysIsPublishedStale();
    void publishesTheAlarmsOfItsMaster();
};

void AppMqttTest::publishesWhatTheWindowDownloads()
{
    WindowAndBroker w;
    const QString up = w.Start("t/#", {QStringLiteral("--history"), QStringLiteral("60")});
    QVERIFY2(up.isEmpty(), qPrintable(up));
    MosquittoBroker& broker = w.broker;
    Subscriber& sub = *w.sub;
    ui::ScriptedPrompter& prompter = w.prompter;
    Home& home = w.home;
    const auto& form = w.form;
    QVERIFY(form->MqttState->isHidden());

    QString note;
    prompter.onDialog = FillMqttForm(broker.Port(), {}, {}, &note);
    form->mqttSettingsAction->trigger();
    QVERIFY2(note.contains(QStringLiteral("0600")) && note.contains(u"TELVARO_MQTT_PASSWORD"),
             qPrintable(note));
    // Not connected, so no lease: nothing is published yet.
    QVERIFY(!form->MqttState->isHidden());
    QVERIFY2(form->MqttState->text().contains(u"bez dzierżawy"),
             qPrintable(form->MqttState->text()));

    form->connectButton->click();
    QVERIFY(form->station.Connected());
    for (int i = 0; i < 5; ++i)
        form->RunDownloadPass();
    QVERIFY(form->records.rowCount() > 0);
    const QString master = w.Master();
    QVERIFY2(WaitFor([&] { return RecordsOf(sub.Messages()) >= form->records.rowCount(); }, 15000),
             qPrintable(QStringLiteral("%1 of %2; %3")
                            .arg(RecordsOf(sub.Messages()))
                            .arg(form->records.rowCount())
                            .arg(form->MqttState->text())));
    QCOMPARE(RecordsOf(sub.Messages()), form->records.rowCount());
    const auto messages = sub.Messages();
    const auto first = std::find_if(messages.begin(), messages.end(),
                                    [](const auto& m) { return m.topic.endsWith("/record"); });
    QCOMPARE(QJsonDocument::fromJson(first->payload).object().value(u"master").toString(), master);
    QVERIFY(WaitFor(
        [&] {
            const auto all = sub.Messages();
            return std::any_of(all.begin(), all.end(), [&](const auto& m) {
                return m.topic == "t/" + master.toUtf8() + "/0/health";
            });
        },
        15000));
    QVERIFY2(form->MqttState->text().startsWith(
                 QStringLiteral("MQTT broker 127.0.0.1:%1: połączony").arg(broker.Port())),
             qPrintable(form->MqttState->text()));
    QVERIFY(!form->MqttState->text().contains(u"bez dzierżawy"));
    QVERIFY(prompter.boxes.isEmpty());

    // Live values: retained, and a subscriber that comes later gets the
    // newest of each channel the preview showed.
    for (int i = 0; i < 3; ++i) {
        form->RunPreviewPass();
        QTest::qWait(200);
    }
    const auto lastValue = [&](const QByteArray& topic) {
        QByteArray payload;
        int seen = 0;
        for (const auto& m : sub.Messages())
            if (m.topic == topic) {
                payload = m.payload;
                ++seen;
            }
        return std::pair(seen, payload);
    };
    QByteArray topic;
    QVERIFY(WaitFor(
        [&] {
            for (const auto& m : sub.Messages())
                if (m.topic.endsWith("/value") && lastValue(m.topic).first >= 3) {
                    topic = m.topic;
                    return true;
                }
            return false;
        },
        10000));
    const QJsonObject live = QJsonDocument::fromJson(lastValue(topic).second).object();
    QCOMPARE(live.value(u"master").toString(), master);
    QVERIFY(live.value(u"value").isDouble());
    QVERIFY(live.value(u"current").isDouble());
    Subscriber later(broker.Port(), topic);
    QVERIFY(WaitFor([&] { return later.Count() >= 1; }, 5000));
    QVERIFY(later.Messages().front().retained);
    QCOMPARE(later.Messages().front().payload, lastValue(topic).second);

    // The settings stay in a file of their own, the password never.
    const QString path = home.dir.filePath(QStringLiteral("config/Telvaro/Mqtt.ini"));
    const MqttSettings kept = LoadMqttSettings(IniFile(path));
    QVERIFY(kept.enabled);
    QCOMPARE(kept.host, QStringLiteral("127.0.0.1"));
    QCOMPARE(kept.port, int(broker.Port()));
    QCOMPARE(kept.prefix, QStringLiteral("t"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(!file.readAll().contains("Password="));
}

void AppMqttTest::wrongPasswordIsALineInTheStatusBar()
{
    Home home;
    MosquittoBroker::Options options;
    options.anonymous = false;
    options.user = QStringLiteral("okno");
    options.password = QStringLiteral("dobre");
    MosquittoBroker broker(options);
    QVERIFY2(broker.Start(), qPrintable(broker.Error()));
    const QString passwordFile = home.dir.filePath(QStringLiteral("haslo"));
    {
        QFile f(passwordFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("zle\n");
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    SimProcess sim({QStringLiteral("--history"), QStringLiteral("20")});
    QVERIFY(sim.port() != 0);
    ui::ScriptedPrompter prompter;
    auto form = MakeLoopbackForm(sim.port());
    QVERIFY(form);
    prompter.onDialog = FillMqttForm(broker.Port(), QStringLiteral("okno"), passwordFile);
    form->mqttSettingsAction->trigger();
    form->connectButton->click();
    form->RunDownloadPass();
    QVERIFY2(WaitFor([&] { return form->MqttState->text().contains(u"zły użytkownik lub hasło"); },
                     15000),
             qPrintable(form->MqttState->text() + u'|' +
                        (prompter.boxes.isEmpty() ? QString() : prompter.boxes.front().text)));
    QVERIFY(!form->MqttState->text().contains(u'\n'));
    QVERIFY(prompter.boxes.isEmpty());
    QVERIFY(!form->MqttState->text().contains(u"zle"));
}

// The retained live value says "stale" from the moment the window greys its
// row (older than three preview periods), not a moment before, and "good"
// again with the next reply; a preview that is not refreshed (period 0)
// greys nothing and publishes nothing stale.
void AppMqttTest::aRowTheWindowGreysIsPublishedStale()
{
    WindowAndBroker w;
    const QString up = w.Start("t/+/+/+/value");
    QVERIFY2(up.isEmpty(), qPrintable(up));
    MosquittoBroker& broker = w.broker;
    Subscriber& sub = *w.sub;
    ui::ScriptedPrompter& prompter = w.prompter;
    const auto& form = w.form;
    prompter.onDialog = FillMqttForm(broker.Port());
    form->mqttSettingsAction->trigger();
    std::atomic<qint64> now{1'750'000'000'000};
    form->preview.SetClock([&now] { return now.load(); });
    form->connectButton->click();
    QVERIFY(form->station.Connected());
    form->previewPeriod->SetText(QStringLiteral("2"));
    // The test shows the rows itself, by the preview's clock it keeps.
    form->previewTimer.stop();
    form->RunPreviewPass();
    const QByteArray topic = "t/" + w.Master().toUtf8() + "/1/A1/value";
    const auto qualities = [&] {
        QStringList seen;
        for (const auto& m : sub.Messages())
            if (m.topic == topic)
                seen << QJsonDocument::fromJson(m.payload).object().value(u"quality").toString();
        return seen;
    };
    QVERIFY2(WaitFor([&] { return qualities() == QStringList{QStringLiteral("good")}; }, 10000),
             qPrintable(qualities().join(u',') + u'|' + form->MqttState->text()));
    const QModelIndex row = form->previewGrid.index(1, 0);

    now += 6000; // three periods of 2 s: still live
    QTest::qWait(1500);
    QVERIFY(!row.data(Qt::ForegroundRole).isValid());
    QCOMPARE(qualities(), QStringList{QStringLiteral("good")});
    now += 1;
    QVERIFY(row.data(Qt::ForegroundRole).isValid());
    QVERIFY2(WaitFor([&] { return qualities().size() == 2; }, 5000),
             qPrintable(qualities().join(u',')));
    QCOMPARE(qualities().back(), QStringLiteral("stale"));
    QTest::qWait(1500); // told once, not at every tick
    QCOMPARE(qualities().size(), 2);
    Subscriber later(broker.Port(), topic);
    QVERIFY(WaitFor([&] { return later.Count() >= 1; }, 5000));
    QVERIFY(later.Messages().front().retained);
    const QJsonObject stale = QJsonDocument::fromJson(later.Messages().front().payload).object();
    QCOMPARE(stale.value(u"quality").toString(), QStringLiteral("stale"));
    QVERIFY(stale.value(u"value").isDouble());

    form->RunPreviewPass(); // fresh again
    QVERIFY(!row.data(Qt::ForegroundRole).isValid());
    QVERIFY(WaitFor([&] { return qualities().size() == 3; }, 5000));
    QCOMPARE(qualities().back(), QStringLiteral("good"));
    // Not refreshed: nothing greys, nothing is told stale.
    form->previewPeriod->SetText(QStringLiteral("0"));
    now += 100'000;
    QTest::qWait(1500);
    QVERIFY(!row.data(Qt::ForegroundRole).isValid());
    QCOMPARE(qualities().size(), 3);
    QVERIFY(prompter.boxes.isEmpty());
}

// The window holds its MASTER's lease, so it evaluates its alarms and its
// publisher publishes the events, under the MASTER's address.
void AppMqttTest::publishesTheAlarmsOfItsMaster()
{
    WindowAndBroker w;
    const QString up =
        w.Start("t/+/+/+/alarm", {QStringLiteral("--history"), QStringLiteral("60")});
    QVERIFY2(up.isEmpty(), qPrintable(up));
    Subscriber& sub = *w.sub;
    const auto& form = w.form;
    const QString master = w.Master();
    {
        // Every value of module 1's A1 stands above H.
        ChannelLimits limits;
        limits.master = master;
        limits.module = 1;
        limits.channel = 0;
        limits.high = -1'000'000;
        AlarmStore store(form->station.ArchiveInUse(), QStringLiteral("test"));
        QVERIFY(store.SaveLimits(limits, QStringLiteral("jan"), 1'750'000'000'000));
    }
    w.prompter.onDialog = FillMqttForm(w.broker.Port());
    form->mqttSettingsAction->trigger();
    form->connectButton->click();
    QVERIFY(form->station.Connected());
    const QByteArray topic = "t/" + master.toUtf8() + "/1/A1/alarm";
    const auto raised = [&] {
        for (const auto& m : sub.Messages())
            if (m.topic == topic &&
                QJsonDocument::fromJson(m.payload).object().value(u"event").toString() == u"raised")
                return true;
        return false;
    };
    for (int i = 0; i < 10 && !raised(); ++i) {
        form->RunDownloadPass();
        WaitFor(raised, 1000);
    }
    QVERIFY2(raised(), qPrintable(form->MqttState->text()));
    QVERIFY(w.prompter.boxes.isEmpty());
}

QTEST_MAIN(AppMqttTest)
#include "test_app_mqtt.moc"
