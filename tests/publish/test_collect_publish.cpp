/*
 * Runs the real telvaro-collect program against a simulated MASTER and a mosquitto broker, and
 * judges it by what arrives at subscribers. A test first starts the broker and the simulator,
 * because their ports go into the collector's ini; it subscribes before the collector starts, so
 * that the first messages are not missed, and then polls with a time limit. Messages are gathered
 * on each Subscriber's own thread, so the test's thread may sleep while they come in. The
 * collectors are separate processes, steered by signals alone: SIGTERM for an orderly stop,
 * SIGKILL for a sudden end.
 */
#include "MosquittoBroker.h"
#include "alarm/AlarmStore.h"
#include "archive/RecordArchive.h"
#include "publish/MqttPayload.h"
#include "publish/OutboxPosition.h"
#include "support/SimProcess.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>

namespace
{

// Polls the condition in the calling thread and runs no Qt event loop meanwhile, so it suits
// conditions that change elsewhere, such as the list a Subscriber fills from its own thread.
template <typename Condition> bool WaitFor(Condition condition, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (condition())
            return true;
        QThread::msleep(20);
    }
    // One last look after the deadline: the condition may have come true during the final sleep,
    // and with ms at 0 it is still tried once.
    return condition();
}

// Gathers payloads in a set, so a record delivered twice counts once and size() is the number of
// different records. The prefix is given with its slash: "holder/" takes holder's records and
// leaves its status and health topics out by their ending.
QSet<QByteArray> RecordsUnder(const std::vector<Subscriber::Message>& messages,
                              const QByteArray& prefix)
{
    QSet<QByteArray> payloads;
    for (const auto& m : messages)
        if (m.topic.startsWith(prefix) && m.topic.endsWith("/record"))
            payloads.insert(m.payload);
    return payloads;
}

// Returns without waiting for the start; callers check waitForStarted themselves. The parent owns
// the process object, which therefore outlives the test function, also when a failed QVERIFY
// returns early.
QProcess* StartCollector(QObject* parent, const QString& ini)
{
    auto* p = new QProcess(parent);
    // The collector's error output appears among the test's own, where it helps to explain a wait
    // that ran out.
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(QStringLiteral(TELVARO_COLLECT_PATH), {QStringLiteral("--config"), ini});
    return p;
}

} // namespace

// telvaro-collect with a section [MQTT]: the records it downloads reach a
// subscriber under the MASTER's name, so does each module's bus health,
// `--status` tells the publisher, and a stop says "offline".
class CollectPublishTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test runs each private slot as a test. Each one builds its own broker, simulator and
    // folder, so none relies on what another left behind.
    void collectorPublishesWhatItArchives();
    void standbyPublishesFromTheHoldersPosition();
    void liveValueTurnsStaleAndBack();
    void collectorPublishesTheAlarmsItEvaluates();
};

// One collector run serves all the checks. The order matters at the end: --status has to be asked
// while the collector still runs, and the stop comes last because "offline" must be the final
// message.
void CollectPublishTest::collectorPublishesWhatItArchives()
{
    // Declared first and so destroyed last: the collector and the subscribers are gone before the
    // broker they connect to is killed.
    MosquittoBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Error()));
    SimProcess sim({QStringLiteral("--tick-ms"), QStringLiteral("20"), QStringLiteral("--history"),
                    QStringLiteral("600")});
    QVERIFY(sim.port() != 0);
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("collect.ini"));
    QFile f(ini);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The names here make up the topics expected below: Prefix=t with [Master hala-1] gives
    // t/hala-1/..., while the collector's Name=hala gives t/hala/status and the telvaro-hala in
    // the status text.
    f.write(QStringLiteral(
                "[Archiwum]\nBackend=sqlite\nFile=%1\n[Collector]\nName=hala\n"
                "StatusSeconds=1\n[Master hala-1]\nAddress=127.0.0.1\nPort=%2\n"
                "DownloadSeconds=1\nPreviewSeconds=1\n[MQTT]\nHost=127.0.0.1\nPort=%3\nPrefix=t\n"
                "FirstStart=Beginning\n")
                .arg(dir.filePath(QStringLiteral("archiwum.sqlite")))
                .arg(sim.port())
                .arg(broker.Port())
                .toUtf8());
    // Closing writes out what QFile still buffers; the collector, another process, could otherwise
    // read an incomplete ini.
    f.close();
    Subscriber sub(broker.Port(), "t/#");
    // The collector may start only once the broker has confirmed the subscription, or early
    // messages could pass unseen.
    QVERIFY(sub.WaitSubscribed());
    QProcess collector;
    collector.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    collector.start(QStringLiteral(TELVARO_COLLECT_PATH), {QStringLiteral("--config"), ini});
    QVERIFY(collector.waitForStarted(5000));
    // Counts messages, not different records: unlike with RecordsUnder, a repeated delivery adds
    // one more.
    const auto records = [&] {
        int n = 0;
        for (const auto& m : sub.Messages())
            n += m.topic.startsWith("t/hala-1/") && m.topic.endsWith("/record") ? 1 : 0;
        return n;
    };
    QVERIFY(WaitFor([&] { return records() >= 100; }, 30000));
    // A copy, so the iterators below stay valid while the subscriber's thread goes on adding to
    // its own list.
    const auto messages = sub.Messages();
    // Needs no check against end(): at least 100 records were counted before the copy was made,
    // and messages are never removed from the list.
    const auto first = std::find_if(messages.begin(), messages.end(),
                                    [](const auto& m) { return m.topic.endsWith("/record"); });
    const QJsonObject o = QJsonDocument::fromJson(first->payload).object();
    QCOMPARE(o.value(u"master").toString(), QStringLiteral("hala-1"));
    QVERIFY(o.value(u"received").toString().endsWith(u'Z'));
    // Looked up in the same copy without a further wait, so "online" must have arrived by the time
    // the records were counted.
    QVERIFY(std::any_of(messages.begin(), messages.end(), [](const auto& m) {
        return m.topic == "t/hala/status" && m.payload == "online";
    }));

    // Each module's bus health, retained.
    QVERIFY(WaitFor(
        [&] {
            // A payload that is not JSON, or has no "exchanges", reads as 0 and keeps the wait
            // going.
            const auto all = sub.Messages();
            return std::any_of(all.begin(), all.end(), [](const auto& m) {
                return m.topic == "t/hala-1/0/health" &&
                       QJsonDocument::fromJson(m.payload).object().value(u"exchanges").toInt() > 0;
            });
        },
        10000));
    // Only a new subscription can show this: a broker sets the retain flag on what it had stored
    // when the client subscribed, and clears it on messages it passes on live to sub.
    Subscriber later(broker.Port(), "t/hala-1/+/health");
    QVERIFY(WaitFor([&] { return later.Count() >= 1; }, 5000));
    QVERIFY(later.Messages().front().retained);

    // The preview's live values, retained: a subscriber that comes later
    // gets the newest of the topic.
    const auto lastOf = [&](const QByteArray& topic) {
        // Gives how many messages the topic had and the payload of the latest; 0 and an empty
        // payload if there was none.
        std::pair<int, QByteArray> last{0, {}};
        for (const auto& m : sub.Messages())
            if (m.topic == topic)
                last = {last.first + 1, m.payload};
        return last;
    };
    QByteArray valueTopic;
    // Two values on one topic are needed, so that the broker has had to replace a retained value
    // and the latecomer can show that it kept the newer one.
    QVERIFY(WaitFor(
        [&] {
            for (const auto& m : sub.Messages())
                if (m.topic.endsWith("/value") && lastOf(m.topic).first >= 2) {
                    valueTopic = m.topic;
                    return true;
                }
            return false;
        },
        15000));
    // Taken before the latecomer subscribes, which makes it the lower bound for the retained
    // value's age.
    const QByteArray newest = lastOf(valueTopic).second;
    QCOMPARE(QJsonDocument::fromJson(newest).object().value(u"master").toString(),
             QStringLiteral("hala-1"));
    Subscriber latecomer(broker.Port(), valueTopic);
    QVERIFY(WaitFor([&] { return latecomer.Count() >= 1; }, 5000));
    QVERIFY(latecomer.Messages().front().retained);
    // A newer value may have come meanwhile; the retained one is never older.
    const QByteArray retained = latecomer.Messages().front().payload;
    const auto all = sub.Messages();
    // Searches from the end, so a smaller reverse iterator means a later message. With v1, v2, v3
    // received, newest = v2 and retained = v3, retainedAt is 0 steps from rbegin() and newestAt 1,
    // which passes; a retained v1 would be 2 steps away and fail.
    const auto newestAt =
        std::find_if(all.rbegin(), all.rend(), [&](const auto& m) { return m.payload == newest; });
    const auto retainedAt = std::find_if(all.rbegin(), all.rend(),
                                         [&](const auto& m) { return m.payload == retained; });
    // The retained payload must be one that the first subscriber received as well.
    QVERIFY(retainedAt != all.rend());
    QVERIFY(retainedAt <= newestAt);

    // A second run of the same program with the same ini, while the first is still working; it
    // prints its answer and ends.
    QProcess status;
    status.start(QStringLiteral(TELVARO_COLLECT_PATH),
                 {QStringLiteral("--config"), ini, QStringLiteral("--status")});
    QVERIFY(status.waitForFinished(10000));
    const QString text = QString::fromLocal8Bit(status.readAllStandardOutput());
    // The expected text stops right after "zaległe ", so whatever follows it may differ from run
    // to run.
    QVERIFY2(text.contains(QStringLiteral("MQTT 127.0.0.1:%1/telvaro-hala: połączony, zaległe ")
                               .arg(broker.Port())),
             qPrintable(text));

    ::kill(pid_t(collector.processId()), SIGTERM);
    QVERIFY(collector.waitForFinished(10000));
    QCOMPARE(collector.exitCode(), 0);
    // Looks at the last message alone: under the prefix t nothing may follow "offline".
    QVERIFY(WaitFor([&] { return sub.Messages().back().payload == "offline"; }, 5000));
    QCOMPARE(sub.Messages().back().topic, QByteArray("t/hala/status"));
}

// Two collectors of one MASTER and one archive, one broker: the standby
// publishes nothing while the holder polls, and once the holder is killed it
// publishes the MASTER's records from the position the broker acknowledged
// to the holder, without a gap. Their prefixes differ only so that the
// subscriber tells who published a record.
void CollectPublishTest::standbyPublishesFromTheHoldersPosition()
{
    MosquittoBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Error()));
    SimProcess sim({QStringLiteral("--tick-ms"), QStringLiteral("20"), QStringLiteral("--history"),
                    QStringLiteral("300")});
    QVERIFY(sim.port() != 0);
    QTemporaryDir dir;
    const QString archiveFile = dir.filePath(QStringLiteral("archiwum.sqlite"));
    // The name serves three times, as the ini's file name, the collector's Name and its Prefix,
    // since %4 stands in two places. That is why the standby's status topic is
    // standby/standby/status.
    const auto write = [&](const QString& name) {
        const QString ini = dir.filePath(name + QStringLiteral(".ini"));
        QFile f(ini);
        f.open(QIODevice::WriteOnly);
        f.write(QStringLiteral("[Archiwum]\nBackend=sqlite\nFile=%1\n[Collector]\nName=%4\n"
                               "[Master piec]\nAddress=127.0.0.1\nPort=%2\nDownloadSeconds=1\n"
                               "[MQTT]\nHost=127.0.0.1\nPort=%3\nPrefix=%4\n"
                               "FirstStart=Beginning\n")
                    .arg(archiveFile)
                    .arg(sim.port())
                    .arg(broker.Port())
                    .arg(name)
                    .toUtf8());
        return ini;
    };
    const QString holderIni = write(QStringLiteral("holder"));
    const QString standbyIni = write(QStringLiteral("standby"));
    Subscriber sub(broker.Port(), "#");
    QVERIFY(sub.WaitSubscribed());

    QProcess* holder = StartCollector(this, holderIni);
    QVERIFY(holder->waitForStarted(5000));
    // The standby starts only after the holder has published 100 records, which settles which of
    // the two is polling.
    QVERIFY(WaitFor([&] { return RecordsUnder(sub.Messages(), "holder/").size() >= 100; }, 30000));
    QProcess* standby = StartCollector(this, standbyIni);
    QVERIFY(standby->waitForStarted(5000));
    const auto online = [&](const QByteArray& topic) {
        const auto all = sub.Messages();
        return std::any_of(all.begin(), all.end(), [&](const auto& m) {
            return m.topic == topic && m.payload == "online";
        });
    };
    // Shows that the standby has reached the broker; without this, its zero records below could
    // just mean that it was not connected.
    QVERIFY(WaitFor([&] { return online("standby/standby/status"); }, 10000));
    // Some lease ticks of the standby and downloads of the holder.
    QThread::msleep(4000);
    QVERIFY(RecordsUnder(sub.Messages(), "holder/").size() > 100);
    QCOMPARE(RecordsUnder(sub.Messages(), "standby/").size(), 0);

    ::kill(pid_t(holder->processId()), SIGKILL);
    QVERIFY(holder->waitForFinished(5000));
    const QSet<QByteArray> byHolder = RecordsUnder(sub.Messages(), "holder/");
    ArchiveSettings archive;
    archive.backend = ArchiveSettings::Backend::Sqlite;
    archive.file = archiveFile;
    // The stored position names the MASTER by address and port, not by "piec", its name in the
    // ini.
    const QString master = QStringLiteral("127.0.0.1:%1").arg(sim.port());
    std::optional<qint64> acknowledged;
    {
        OutboxPosition rows(archive, QStringLiteral("test"));
        // The row's key holds the broker and the MASTER but no collector, so the standby may move
        // the same row on. It is read right after the kill, ahead of the wait for the standby's
        // records.
        acknowledged = rows.LoadRow(
            OutboxPosition::MasterRow(QStringLiteral("127.0.0.1:%1").arg(broker.Port()), master));
    }
    QVERIFY(acknowledged);
    QVERIFY(*acknowledged > 0);
    QVERIFY(WaitFor([&] { return RecordsUnder(sub.Messages(), "standby/").size() >= 200; }, 30000));
    ::kill(pid_t(standby->processId()), SIGTERM);
    QVERIFY(standby->waitForFinished(10000));

    // The archive in its order: every record up to the holder's position
    // reached the subscriber from the holder; after it, the standby's run
    // from the first record on, without a gap.
    const QSet<QByteArray> byStandby = RecordsUnder(sub.Messages(), "standby/");
    RecordArchive reader(archive, 0);
    QVERIFY(reader.Open());
    std::vector<std::pair<qint64, QByteArray>> stored;
    qint64 after = 0;
    // Asks again from the last position until Follow returns the one it was given, meaning nothing
    // is left; the bound of 10000 rounds keeps a fault from looping forever.
    for (int i = 0; i < 10000; ++i) {
        const qint64 last = reader.Follow(after, [&](const ArchivedRecord& r) {
            QByteArray payload;
            // Rebuilds the payload with the MASTER's name from the ini, because records are
            // matched by their exact bytes with those the subscriber received.
            AppendRecordPayload(payload, r, u"piec");
            stored.emplace_back(r.block, payload);
        });
        if (last == after)
            break;
        after = last;
    }
    // As stored is in the archive's order, before ends up as the index of the first record past
    // the position. With blocks 1 to 5 and 3 acknowledged, before is 3 and stored[3] is block 4,
    // where the standby has to begin.
    qsizetype before = 0, missingBefore = 0, lastByStandby = -1, firstByStandby = -1;
    for (qsizetype i = 0; i < qsizetype(stored.size()); ++i) {
        const auto& [block, payload] = stored[size_t(i)];
        if (block <= *acknowledged) {
            ++before;
            missingBefore += byHolder.contains(payload) ? 0 : 1;
        }
        if (byStandby.contains(payload)) {
            lastByStandby = i;
            if (firstByStandby < 0)
                firstByStandby = i;
        }
    }
    // Without any record up to the position, the check for missing ones would pass with nothing
    // compared.
    QVERIFY(before > 0);
    QCOMPARE(missingBefore, 0);
    QVERIFY(firstByStandby >= 0);
    QCOMPARE(stored[size_t(firstByStandby)].first > *acknowledged, true);
    // Stricter than the line above: the standby's first record is the very next one, neither a
    // later one nor a repeat.
    QVERIFY(firstByStandby == before);
    qsizetype gaps = 0;
    // Ends at the last record the standby published, since the archive may hold newer ones that it
    // had not sent when it was stopped.
    for (qsizetype i = before; i <= lastByStandby; ++i)
        gaps += byStandby.contains(stored[size_t(i)].second) ? 0 : 1;
    QCOMPARE(gaps, 0);
}

// A MASTER that stops answering (its simulator stopped by SIGSTOP): once
// its preview rows are older than three periods, as the window would grey
// them, the retained live values say "stale", with the time they were
// received; when it answers again they are "good" once more.
void CollectPublishTest::liveValueTurnsStaleAndBack()
{
    MosquittoBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Error()));
    // Declared before resume, so it is destroyed after it: SIGCONT goes out while the simulator's
    // object still exists.
    SimProcess sim;
    QVERIFY(sim.port() != 0);
    // A stopped simulator is let go on any way out of the test.
    const std::unique_ptr<SimProcess, void (*)(SimProcess*)> resume(
        &sim, [](SimProcess* s) { ::kill(pid_t(s->pid()), SIGCONT); });
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("collect.ini"));
    QFile f(ini);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // PreviewSeconds=1 makes the three periods 3 seconds, the 3000 ms that the age is compared
    // with below.
    f.write(QStringLiteral("[Archiwum]\nBackend=sqlite\nFile=%1\n[Collector]\nName=hala\n"
                           "[Master hala-1]\nAddress=127.0.0.1\nPort=%2\nDownloadSeconds=5\n"
                           "PreviewSeconds=1\n[MQTT]\nHost=127.0.0.1\nPort=%3\nPrefix=t\n")
                .arg(dir.filePath(QStringLiteral("archiwum.sqlite")))
                .arg(sim.port())
                .arg(broker.Port())
                .toUtf8());
    f.close();
    const QByteArray topic = "t/hala-1/1/A1/value";
    Subscriber sub(broker.Port(), topic);
    QVERIFY(sub.WaitSubscribed());
    // Before the first message this is an empty object, whose quality reads as an empty string and
    // matches neither "good" nor "stale".
    const auto last = [&] {
        const auto all = sub.Messages();
        return all.empty() ? QJsonObject() : QJsonDocument::fromJson(all.back().payload).object();
    };
    QProcess* collector = StartCollector(this, ini);
    QVERIFY(collector->waitForStarted(5000));
    // "good" has to be seen before the simulator is stopped, so that "stale" is proved to be a
    // change.
    QVERIFY(WaitFor([&] { return last().value(u"quality").toString() == u"good"; }, 20000));

    ::kill(pid_t(sim.pid()), SIGSTOP);
    QVERIFY2(WaitFor([&] { return last().value(u"quality").toString() == u"stale"; }, 20000),
             qPrintable(last().value(u"quality").toString()));
    const QJsonObject stale = last();
    // A stale message still carries the last number; only its quality tells that it is old.
    QVERIFY(stale.value(u"value").isDouble());
    const QDateTime received =
        QDateTime::fromString(stale.value(u"received").toString(), Qt::ISODateWithMs);
    QVERIFY(received.isValid());
    // The time must be that of the last answer: if it were renewed when the value turned stale,
    // the difference would be close to 0.
    QVERIFY2(received.msecsTo(QDateTime::currentDateTimeUtc()) > 3000,
             qPrintable(stale.value(u"received").toString()));
    // A client that connects during the outage must get the stale message from the broker, not the
    // last good one.
    Subscriber later(broker.Port(), topic);
    QVERIFY(WaitFor([&] { return later.Count() >= 1; }, 5000));
    QVERIFY(later.Messages().front().retained);
    QCOMPARE(QJsonDocument::fromJson(later.Messages().front().payload)
                 .object()
                 .value(u"quality")
                 .toString(),
             QStringLiteral("stale"));

    ::kill(pid_t(sim.pid()), SIGCONT);
    QVERIFY2(WaitFor([&] { return last().value(u"quality").toString() == u"good"; }, 45000),
             qPrintable(last().value(u"quality").toString()));
    ::kill(pid_t(collector->processId()), SIGTERM);
    QVERIFY(collector->waitForFinished(10000));
}

// Limits set in the archive before the collector starts: the change of
// limits and the alarm its evaluation raises reach the subscriber on the
// channel's topic under the MASTER's name, in the order they were kept.
void CollectPublishTest::collectorPublishesTheAlarmsItEvaluates()
{
    MosquittoBroker broker;
    QVERIFY2(broker.Start(), qPrintable(broker.Error()));
    SimProcess sim({QStringLiteral("--tick-ms"), QStringLiteral("20"), QStringLiteral("--history"),
                    QStringLiteral("60")});
    QVERIFY(sim.port() != 0);
    QTemporaryDir dir;
    ArchiveSettings archive;
    archive.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    {
        // Every value of module 1's A1 stands above H.
        ChannelLimits limits;
        // Limits belong to an address and port, while the topics use the ini's name hala-1. Module
        // 1 with channel 0 is the 1/A1 of the expected topics.
        limits.master = QStringLiteral("127.0.0.1:%1").arg(sim.port());
        limits.module = 1;
        limits.channel = 0;
        limits.high = -1'000'000;
        limits.text = QStringLiteral("Zawsze");
        AlarmStore store(archive, QStringLiteral("test"));
        QVERIFY(store.SaveLimits(limits, QStringLiteral("jan"), 1'750'000'000'000));
    }
    const QString ini = dir.filePath(QStringLiteral("collect.ini"));
    QFile f(ini);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The change of limits is already in the archive before the publisher's first start, and the
    // test expects it as the first event; hence FirstStart=Beginning.
    f.write(QStringLiteral("[Archiwum]\nBackend=sqlite\nFile=%1\n[Collector]\nName=hala\n"
                           "[Master hala-1]\nAddress=127.0.0.1\nPort=%2\nDownloadSeconds=1\n"
                           "[MQTT]\nHost=127.0.0.1\nPort=%3\nPrefix=t\nFirstStart=Beginning\n")
                .arg(archive.file)
                .arg(sim.port())
                .arg(broker.Port())
                .toUtf8());
    f.close();
    Subscriber sub(broker.Port(), "t/+/+/+/alarm");
    QVERIFY(sub.WaitSubscribed());
    QProcess* collector = StartCollector(this, ini);
    QVERIFY(collector->waitForStarted(5000));
    // Turns each message into "topic event level". A change of limits has no level, which reads as
    // empty and leaves the blank at the end of the expected "limits ".
    const auto events = [&] {
        QStringList kinds;
        for (const auto& m : sub.Messages()) {
            const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
            kinds << QStringLiteral("%1 %2 %3")
                         .arg(QString::fromUtf8(m.topic), o.value(u"event").toString(),
                              o.value(u"level").toString());
        }
        return kinds;
    };
    QVERIFY2(WaitFor([&] { return events().size() >= 2; }, 30000), qPrintable(events().join(u',')));
    // Compares the first two events only, as more may follow while the collector runs.
    QCOMPARE(events().mid(0, 2), (QStringList{QStringLiteral("t/hala-1/1/A1/alarm limits "),
                                              QStringLiteral("t/hala-1/1/A1/alarm raised H")}));
    // Index 1 is the raised alarm, as the comparison above has just established.
    const QJsonObject raised = QJsonDocument::fromJson(sub.Messages()[1].payload).object();
    QCOMPARE(raised.value(u"master").toString(), QStringLiteral("hala-1"));
    QVERIFY(raised.value(u"device_time").isString());
    QVERIFY(raised.value(u"value").isDouble());
    QVERIFY(raised.value(u"station").toString().startsWith(u"telvaro-collect "));
    ::kill(pid_t(collector->processId()), SIGTERM);
    QVERIFY(collector->waitForFinished(10000));
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(CollectPublishTest)
#include "test_collect_publish.moc"
