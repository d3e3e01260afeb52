// The MQTT publisher against a mosquitto broker of its own on 127.0.0.1:
// records a second from the archive's backlog beside a plain libmosquitto
// loop publishing the same payloads at QoS 1, the latency from a record's
// arrival to a subscriber, CPU a record and memory at the backlog.
//   bench_publish [--quick] [records]
#include "MosquittoBroker.h"
#include "alarm/AlarmStore.h"
#include "archive/RecordArchive.h"
#include "common/ResidentMemory.h"
#include "publish/MqttPayload.h"
#include "publish/MqttPublisher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <poll.h>
#include <sys/resource.h>
#include <thread>

namespace
{

// The archive's writer, the alarm events and the publishers' name maps share this one address. The
// maps turn it into "hala-1", the name the plain side's topics and payloads are built with.
const QString Master = QStringLiteral("127.0.0.1:4001");

// Everything but the file keeps its default. The writer, the reader, the publishers and the alarm
// store each open the same database through settings made here.
ArchiveSettings SqliteAt(const QString& file)
{
    ArchiveSettings a;
    a.file = file;
    return a;
}

// Replies of 32 modules' A1..A4, 22 records a sensor, as a download pass
// stores them (some 700 records a reply).
std::vector<MeasuredRecord> Reply(int index)
{
    std::vector<MeasuredRecord> out;
    // 32 * 4 * 22 = 2816 records a reply. main() repeats this product as perReply, so a change to
    // the loops below has to be made there too.
    out.reserve(32 * 4 * 22);
    for (int m = 0; m < 32; ++m)
        for (int c = 0; c < 4; ++c)
            for (int i = 0; i < 22; ++i) {
                // Seconds run on from one reply to the next: index 0 covers 0 to 21, index 1
                // covers 22 to 43. All 128 sensors of a reply share the same 22 seconds.
                const int t = index * 22 + i;
                MeasuredRecord r;
                // Eight numbers are set aside for a module though four are used: module 3, channel
                // 2 gives 26, which main() takes apart again with / 8 and % 8.
                r.sensor = m * 8 + c;
                // Year and month share one number, year * 16 + month: year 25, month 6 gives 406.
                r.yearMonth = 25 * 16 + 6;
                // Division and remainder bind from left to right, so this is (t / 86400) % 28 and
                // the day stays within 1 to 28, valid in any month.
                r.day = 1 + t / 86400 % 28;
                r.hour = t / 3600 % 24;
                r.minute = t / 60 % 60;
                r.second = t % 60;
                r.reading = 400 + t % 1600;
                // A whole-number division: readings of 400 to 1999 give "25.000" to "124.000", and
                // scaled below holds the same whole number.
                r.value = QString::number(r.reading / 16) + QStringLiteral(".000");
                r.scaled = r.reading / 16;
                r.unit = QStringLiteral("°C");
                r.current = QStringLiteral("12.00");
                r.receivedMs = 1'750'000'000'000 + t;
                out.push_back(std::move(r));
            }
    return out;
}

// User and system time of the whole process, all its threads together, so the publisher's work
// counts wherever it runs. The sum grows from the start of the process; callers use the difference
// of two readings.
double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The plain side: the same payloads, QoS 1, as many in flight as the
// publisher allows, on one libmosquitto client driven by its own loop.
double PlainLoop(quint16 port, const std::vector<std::pair<QByteArray, QByteArray>>& messages,
                 int inflight, double* cpu = nullptr)
{
    const double cpu0 = CpuSeconds();
    mosquitto* mosq = mosquitto_new("plain", true, nullptr);
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(mosq, unsigned(inflight));
    // The callback is a lambda without captures, as the C interface needs a plain function
    // pointer, so the counter has to be static. It outlives the call and is therefore set back to
    // zero for each run.
    static std::atomic<long> acked;
    acked = 0;
    // At QoS 1 libmosquitto calls this when the broker's acknowledgement has come in, not when the
    // message is written. It runs inside mosquitto_loop_read below, on this same thread.
    mosquitto_publish_callback_set(mosq, [](mosquitto*, void*, int) { ++acked; });
    mosquitto_connect(mosq, "127.0.0.1", port, 30);
    QElapsedTimer clock;
    clock.start();
    size_t next = 0;
    // The loop runs until the last acknowledgement, not the last send, so the time covers the full
    // round trip of every message.
    while (acked < long(messages.size())) {
        // next - acked is the number of messages under way. With inflight 100 the first pass hands
        // over 100; once 30 are acknowledged, the next pass adds 30 more.
        while (next < messages.size() && long(next) - acked < inflight) {
            const auto& [topic, payload] = messages[next++];
            // No message id is asked for, since acknowledgements are merely counted. The closing
            // arguments are QoS 1 and no retain.
            mosquitto_publish(mosq, nullptr, topic.constData(), int(payload.size()),
                              payload.constData(), 1, false);
        }
        // POLLOUT is asked for only while libmosquitto has bytes waiting. An idle socket is nearly
        // always writable, so asking every time would make poll return at once and the loop spin,
        // spoiling the CPU figure.
        pollfd fd{mosquitto_socket(mosq),
                  short(POLLIN | (mosquitto_want_write(mosq) ? POLLOUT : 0)), 0};
        ::poll(&fd, 1, 100);
        mosquitto_loop_read(mosq, 64);
        if (mosquitto_want_write(mosq))
            mosquitto_loop_write(mosq, 64);
        // Looks after the keepalive. The 100 ms limit on poll above makes sure that this is
        // reached even when the socket is quiet.
        mosquitto_loop_misc(mosq);
    }
    // Both figures are taken before the disconnect, so closing down is not counted. The CPU figure
    // does include creating the client and connecting, which the clock leaves out.
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    if (cpu)
        *cpu = CpuSeconds() - cpu0;
    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
    return seconds;
}

// Settings shared by every publisher here. Two calls with the same inflight give the same client
// id, and with it the same kept position in the archive.
MqttSettings Settings(quint16 port, int inflight)
{
    MqttSettings s;
    s.enabled = true;
    s.host = QStringLiteral("127.0.0.1");
    s.port = port;
    s.prefix = QStringLiteral("b");
    s.station = QStringLiteral("bench");
    // The window is part of the client id, so the run at 1000 does not take up the position left
    // by the run at 100 and publishes the whole backlog again. Later publishers at 100 go on from
    // where that first run ended.
    s.clientId = QStringLiteral("bench-publisher-%1").arg(inflight);
    s.rate = 0;
    s.maxInflight = inflight;
    // A client id with no position yet begins at the oldest record; the backlog runs wait for
    // every stored record to be acknowledged and rely on this.
    s.firstStart = MqttSettings::FirstStart::Beginning;
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    bool quick = false;
    long records = 1'000'000;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        if (a == "--quick")
            quick = true;
        else if (a == "--help") {
            std::printf("bench_publish [--quick] [records]\n");
            return 0;
        } else
            records = a.toLong();
    }
    // Comes after all arguments are read, so --quick wins over a given count in either order.
    if (quick)
        records = 100'000;
    // libmosquitto has to be initialised before any of its clients is created.
    mosquitto_lib_init();
    MosquittoBroker broker;
    if (!broker.Start()) {
        std::fprintf(stderr, "%s\n", qPrintable(broker.Error()));
        return 1;
    }
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    const int perReply = 32 * 4 * 22;
    // Rounded up to whole replies: 1,000,000 becomes 356 replies, and records is then set to 356 *
    // 2816 = 1,002,496. The wait for acknowledgements below compares with this exact number.
    const int replies = int((records + perReply - 1) / perReply);
    records = long(replies) * perReply;
    {
        // The block ends the writer's life before the reader and the publishers open the same
        // file.
        RecordArchive archive(SqliteAt(file));
        archive.SetMaster(Master);
        for (int i = 0; i < replies; ++i)
            archive.Store(Reply(i), nullptr);
    }
    std::printf("backlog: %ld records in %d replies\n", records, replies);

    // The plain side's payloads are the publisher's own, made beforehand.
    std::vector<std::pair<QByteArray, QByteArray>> messages;
    {
        RecordArchive reader(SqliteAt(file));
        reader.Open();
        reader.Follow(0, [&](const ArchivedRecord& r) {
            messages.emplace_back(RecordTopic("b", u"hala-1", r.sensor / 8, r.sensor % 8),
                                  RecordPayload(r, u"hala-1"));
        });
    }
    const qint64 rssBefore = ResidentBytes();
    // A vector grown by emplace_back may hold spare room; it is given up here, before the memory
    // readings that follow.
    messages.shrink_to_fit();
    for (const int inflight : {100, 1000}) {
        double plainCpu = 0;
        const double plain = PlainLoop(broker.Port(), messages, inflight, &plainCpu);
        // Read after the plain loop and with all messages still held, so both belong to the
        // starting level and the growth shown is what came on top during publishing.
        const qint64 rssStart = ResidentBytes();
        qint64 rssPeak = rssStart;
        const double cpu0 = CpuSeconds();
        QElapsedTimer clock;
        // Started before the publisher is built, so opening the archive and connecting count
        // against it, while the plain loop's clock starts only after its connect call.
        clock.start();
        MqttPublisher publisher(Settings(broker.Port(), inflight), SqliteAt(file),
                                {{Master, QStringLiteral("hala-1")}});
        publisher.Start();
        // The publisher works in the background while this thread looks every 20 ms. The end may
        // thus be noticed up to about 20 ms late, and a memory peak between two looks is not seen.
        while (publisher.Status().acknowledged < records) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            rssPeak = std::max(rssPeak, ResidentBytes());
        }
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        const double cpu = CpuSeconds() - cpu0;
        publisher.Stop();
        std::printf("MaxInflight %d: publisher %.0f records/s (%.2f s), plain loop %.0f records/s "
                    "(%.2f s): %.2fx the plain loop's time (goal <= 1.5x)\n",
                    inflight, records / seconds, seconds, records / plain, plain, seconds / plain);
        std::printf("  CPU of the whole process a record while publishing: %.2f us, the plain "
                    "loop's %.2f us (the broker's not counted)\n",
                    cpu / records * 1e6, plainCpu / records * 1e6);
        std::printf("  memory while publishing the backlog: RSS %+.1f MB at most over the start "
                    "(goal: a bounded window, not the backlog)\n",
                    double(rssPeak - rssStart) / 1e6);
    }
    (void)rssBefore;
    // The broker away with the whole backlog waiting: nothing is read, so
    // nothing of it is held.
    {
        // Start() is not called on this broker, so the publisher has a port to try but no broker
        // behind it.
        MosquittoBroker away;
        const qint64 rssStart = ResidentBytes();
        MqttPublisher publisher(Settings(away.Port(), 100), SqliteAt(file),
                                {{Master, QStringLiteral("hala-1")}});
        publisher.SetRetryDelays({100});
        publisher.Start();
        qint64 rssPeak = rssStart;
        // 150 waits of 20 ms make up the 3 s named in the printed line.
        for (int i = 0; i < 150; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            rssPeak = std::max(rssPeak, ResidentBytes());
        }
        const PublisherStatus st = publisher.Status();
        std::printf("broker away, backlog %lld records: RSS %+.1f MB over 3 s of attempts "
                    "(goal: no growth)\n",
                    static_cast<long long>(st.backlog), double(rssPeak - rssStart) / 1e6);
    }
    // A batch a block instead: one JSON array of a sensor's records of a reply
    // (22 here) a message, the same bytes between the brackets.
    {
        std::vector<std::pair<QByteArray, QByteArray>> batches;
        // Steps of 22 match the innermost loop of Reply(), so a batch holds one sensor's records
        // and the first record's topic fits them all. The total is a multiple of 2816 = 128 * 22,
        // so no batch is cut short.
        for (size_t i = 0; i < messages.size(); i += 22) {
            QByteArray batch("[");
            for (size_t j = i; j < std::min(messages.size(), i + 22); ++j) {
                if (j > i)
                    batch += ',';
                batch += messages[j].second;
            }
            batch += ']';
            batches.emplace_back(messages[i].first, std::move(batch));
        }
        const double seconds = PlainLoop(broker.Port(), batches, 100);
        // The rate is in records, not messages, so that it compares directly with the figures
        // above.
        std::printf("plain loop, a batch of 22 records a message instead: %.0f records/s "
                    "(%.2f s)\n",
                    records / seconds, seconds);
    }
    // clear() alone keeps the vector's storage; shrink_to_fit() asks for that to be released too.
    messages.clear();
    messages.shrink_to_fit();

    // Latency: a reply stored as the collector's writer stores it and the
    // publisher told, to the subscriber's receipt of each of its records.
    {
        const int total = quick ? 2000 : 10000;
        Subscriber sub(broker.Port(), "b/+/+/+/record");
        // The broker passes on only what is published after the subscription stands, so this has
        // to come before the first record is stored.
        sub.WaitSubscribed();
        MqttPublisher publisher(Settings(broker.Port(), 100), SqliteAt(file),
                                {{Master, QStringLiteral("hala-1")}});
        MqttSettings s = Settings(broker.Port(), 100);
        publisher.Start();
        // Anything still waiting is sent first; otherwise it would be counted as the receipt of
        // the replies timed below.
        while (!publisher.Status().caughtUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const size_t base = sub.Count();
        RecordArchive archive(SqliteAt(file));
        archive.SetMaster(Master);
        std::vector<qint64> latencyUs;
        QElapsedTimer clock;
        clock.start();
        std::vector<std::pair<size_t, qint64>> sent; // messages before, stored at
        // Indexes past the backlog's last give records with later times than any stored so far.
        int index = replies + 10;
        size_t expected = base;
        while (latencyUs.size() < size_t(total)) {
            // A small reply: 10 records of one sensor, every 20 ms.
            std::vector<MeasuredRecord> reply = Reply(index++);
            // The first ten entries all belong to module 0, channel 0, because the record index is
            // Reply()'s innermost loop.
            reply.resize(10);
            // Taken before Store, so the database write is part of the latency.
            const qint64 at = clock.nsecsElapsed() / 1000;
            archive.Store(reply, nullptr);
            publisher.Notify();
            expected += reply.size();
            // A reply not fully received within 5 s goes in with about that time instead of
            // holding up the run for good.
            QDeadlineTimer deadline(5000);
            while (sub.Count() < expected && !deadline.hasExpired())
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            const qint64 got = clock.nsecsElapsed() / 1000;
            // All ten records get the time at which the last of them was seen, so 10,000 entries
            // stem from 1000 replies.
            for (size_t i = 0; i < reply.size(); ++i)
                latencyUs.push_back(got - at);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Sorted so that the median and p99 can be read by position: entries 5000 and 9900 of
        // 10,000.
        std::sort(latencyUs.begin(), latencyUs.end());
        std::printf("latency from a reply's arrival (stored, then Notify) to the subscriber's "
                    "receipt of all its records, %zu records: median %.2f ms, p99 %.2f ms\n",
                    latencyUs.size(), double(latencyUs[latencyUs.size() / 2]) / 1000,
                    double(latencyUs[latencyUs.size() * 99 / 100]) / 1000);
    }

    // The alarms' events: a backlog of them in the archive's table (the
    // events a station keeps, 50 a transaction), published from the
    // beginning beside the records, then the latency of one event kept to
    // its receipt (the publisher looks at the table every 100 ms).
    {
        const int events = quick ? 5000 : 20000;
        AlarmStore store(SqliteAt(file), QStringLiteral("bench"));
        // Appends n events numbered from first, one millisecond apart. A batch goes out at 50
        // events or at the last one, so 120 events make batches of 50, 50 and 20, and a single
        // event is written at once.
        const auto keep = [&](int n, qint64 first) {
            std::vector<AlarmEvent> batch;
            for (int i = 0; i < n; ++i) {
                AlarmEvent e;
                e.kind = i % 2 ? AlarmEventKind::Cleared : AlarmEventKind::Raised;
                e.master = Master;
                e.module = i % 32;
                e.channel = i % 4;
                e.level = AlarmLevel::High;
                e.priority = AlarmPriority::High;
                e.value = 80.5;
                e.limit = 80;
                e.stationMs = first + i;
                e.text = QStringLiteral("Temperatura");
                batch.push_back(std::move(e));
                if (batch.size() == 50 || i + 1 == n) {
                    store.Append(batch);
                    batch.clear();
                }
            }
        };
        keep(events, 1'750'000'000'000);
        Subscriber sub(broker.Port(), "b/+/+/+/alarm");
        sub.WaitSubscribed();
        // The records' position of this client id stands at the end: only the
        // events are sent.
        const MqttSettings s = Settings(broker.Port(), 100);
        const double cpu0 = CpuSeconds();
        QElapsedTimer clock;
        clock.start();
        MqttPublisher publisher(s, SqliteAt(file), {{Master, QStringLiteral("hala-1")}});
        publisher.Start();
        QDeadlineTimer deadline(120000);
        while (sub.Count() < size_t(events) && !deadline.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        const double cpu = CpuSeconds() - cpu0;
        // The rate and the CPU share use the events actually received, so they hold even if the
        // 120 s ran out first; the max with 1 avoids dividing by zero when none came.
        std::printf("alarms' events from a backlog of %d: "
                    "%.0f events/s (%.2f s), CPU of the whole process %.1f us an event (goal: "
                    "far above a plant's some a minute)\n",
                    events, double(sub.Count()) / seconds, seconds,
                    cpu / double(std::max<size_t>(sub.Count(), 1)) * 1e6);
        std::vector<qint64> latencyUs;
        for (int i = 0; i < (quick ? 50 : 200); ++i) {
            const size_t before = sub.Count();
            const qint64 at = clock.nsecsElapsed() / 1000;
            // These times lie after the whole backlog, which ends below 1,750,000,020,000. Notify
            // is not called, so the wait for the publisher's next look at the table is part of the
            // latency.
            keep(1, 1'760'000'000'000 + i);
            QDeadlineTimer one(5000);
            while (sub.Count() <= before && !one.hasExpired())
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            latencyUs.push_back(clock.nsecsElapsed() / 1000 - at);
            std::this_thread::sleep_for(std::chrono::milliseconds(37));
        }
        std::sort(latencyUs.begin(), latencyUs.end());
        std::printf("latency of an alarm's event from its Append to the subscriber's receipt, "
                    "%zu events: median %.1f ms, worst %.1f ms (goal: < 1 s)\n",
                    latencyUs.size(), double(latencyUs[latencyUs.size() / 2]) / 1000,
                    double(latencyUs.back()) / 1000);
    }
    return 0;
}
