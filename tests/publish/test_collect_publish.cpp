#include "MosquittoBroker.h"
#include "support/SimProcess.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

namespace
{

template <typename Condition> bool WaitFor(Condition condition, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (condition())
            return true;
        QThread::msleep(20);
    }
    return condition();
}

} // namespace

// telvaro-collect with a section [MQTT]: the records it downloads reach a
// subscriber under the MASTER's name, so does each module's bus health,
// `--status` tells the publisher, and a stop says "offline".
class CollectPublishTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void collectorPublishesWhatItArchives();
};

void CollectPublishTest::collectorPublishesWhatItArchives()
{
    MosquittoBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Error()));
    SimProcess sim({QStringLiteral("--tick-ms"), QStringLiteral("20"), QStringLiteral("--history"),
                    QStringLiteral("600")});
    QVERIFY(sim.port() != 0);
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("collect.ini"));
    QFile f(ini);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("[Archiwum]\nBackend=sqlite\nFile=%1\n[Collector]\nName=hala\n"
                           "StatusSeconds=1\n[Master hala-1]\nAddress=127.0.0.1\nPort=%2\n"
                           "DownloadSeconds=1\n[MQTT]\nHost=127.0.0.1\nPort=%3\nPrefix=t\n"
                           "FirstStart=Beginning\n")
                .arg(dir.filePath(QStringLiteral("archiwum.sqlite")))
                .arg(sim.port())
                .arg(broker.Port())
                .toUtf8());
    f.close();
    Subscriber sub(broker.Port(), "t/#");
    QVERIFY(sub.WaitSubscribed());
    QProcess collector;
    collector.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    collector.start(QStringLiteral(TELVARO_COLLECT_PATH), {QStringLiteral("--config"), ini});
    QVERIFY(collector.waitForStarted(5000));
    const auto records = [&] {
        int n = 0;
        for (const auto& m : sub.Messages())
            n += m.topic.startsWith("t/hala-1/") && m.topic.endsWith("/record") ? 1 : 0;
        return n;
    };
    QVERIFY(WaitFor([&] { return records() >= 100; }, 30000));
    const auto messages = sub.Messages();
    const auto first = std::find_if(messages.begin(), messages.end(),
                                    [](const auto& m) { return m.topic.endsWith("/record"); });
    const QJsonObject o = QJsonDocument::fromJson(first->payload).object();
    QCOMPARE(o.value(u"master").toString(), QStringLiteral("hala-1"));
    QVERIFY(o.value(u"received").toString().endsWith(u'Z'));
    QVERIFY(std::any_of(messages.begin(), messages.end(), [](const auto& m) {
        return m.topic == "t/hala/status" && m.payload == "online";
    }));

    // Each module's bus health, retained.
    QVERIFY(WaitFor(
        [&] {
            const auto all = sub.Messages();
            return std::any_of(all.begin(), all.end(), [](const auto& m) {
                return m.topic == "t/hala-1/0/health" &&
                       QJsonDocument::fromJson(m.payload).object().value(u"exchanges").toInt() > 0;
            });
        },
        10000));
    Subscriber later(broker.Port(), "t/hala-1/+/health");
    QVERIFY(WaitFor([&] { return later.Count() >= 1; }, 5000));
    QVERIFY(later.Messages().front().retained);

    QProcess status;
    status.start(QStringLiteral(TELVARO_COLLECT_PATH),
                 {QStringLiteral("--config"), ini, QStringLiteral("--status")});
    QVERIFY(status.waitForFinished(10000));
    const QString text = QString::fromLocal8Bit(status.readAllStandardOutput());
    QVERIFY2(text.contains(QStringLiteral("MQTT 127.0.0.1:%1/telvaro-hala: połączony, zaległe ")
                               .arg(broker.Port())),
             qPrintable(text));

    ::kill(pid_t(collector.processId()), SIGTERM);
    QVERIFY(collector.waitForFinished(10000));
    QCOMPARE(collector.exitCode(), 0);
    QVERIFY(WaitFor([&] { return sub.Messages().back().payload == "offline"; }, 5000));
    QCOMPARE(sub.Messages().back().topic, QByteArray("t/hala/status"));
}

QTEST_GUILESS_MAIN(CollectPublishTest)
#include "test_collect_publish.moc"
