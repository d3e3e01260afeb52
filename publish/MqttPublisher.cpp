/*
 * Forwards archived records to an MQTT broker from one background thread, together with the newest
 * live values and health. The thread opens the archive, connects, reads blocks into toSend,
 * publishes them at QoS 1 and tracks them in window until the broker acknowledges them. The stored
 * position moves past a block only when everything sent before its end is acknowledged; after a
 * lost connection reading resumes there, so a record can arrive twice. Callers touch only the
 * mutex-guarded fields and the atomics, then wake the thread through an eventfd. The log and retry
 * delays are unguarded and must be set before Start.
 */
#include "publish/MqttPublisher.h"

#include "archive/RecordArchive.h"
#include "model/Error.h"
#include "model/SystemModel.h"
#include "publish/MqttMessages.h"
#include "publish/OutboxPosition.h"

#include <QDateTime>
#include <QFile>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace
{

// A steady clock, so changes of the system time do not disturb the timeouts. Its values mean
// nothing outside this run and must not be stored or published.
qint64 NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The library must be initialised before its other functions are used, and several publishers may
// be constructed in one process.
void InitLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// The records read from the archive and not yet sent, at most about this
// many (a SQLite block holds up to 4096 records, read whole).
constexpr size_t ReadAhead = 4096;
// While caught up, the archive is looked at this often without a Notify.
constexpr qint64 FollowPollMs = 100;
// The shortest time between routine writes of a moved position; a crash in between only means that
// some records are sent again.
constexpr qint64 SavePositionMs = 500;
// Counting the backlog queries the archive, so it is not done on each turn of the loop.
constexpr qint64 BacklogCountMs = 2000;
// The wait after a failure to open or read; an archive that does not exist yet is looked for much
// sooner.
constexpr qint64 ArchiveRetryMs = 5000;
// A connection, its TLS handshake included, answered by CONNACK within this.
constexpr qint64 ConnectTimeoutMs = 8000;
// The status in telvaro_outbox, for `telvaro-collect --status` on any machine.
constexpr qint64 StatusWriteMs = 5000;

} // namespace

// Holds the settings, the state shared with callers and the state of the publisher's thread. The
// libmosquitto callbacks are run from that thread's own loop calls, so they use the thread's
// fields without a lock.
struct MqttPublisher::Impl {
    MqttSettings settings;
    ArchiveSettings archive;
    QHash<QString, QString> names;
    QByteArray prefix;
    QByteArray statusTopic;
    MqttPublisher::Log log;
    // One delay per failed attempt in a row, the last one repeating. It must not be empty, because
    // lost indexes its last element.
    std::vector<int> retryMs{1000, 2000, 5000, 10000, 30000};

    std::thread thread;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::atomic<bool> notified{false};

    mutable std::mutex mutex;
    PublisherStatus status;
    struct Live {
        QByteArray payload;
        bool dirty = true;
    };
    // A newer value replaces an unsent older one of the same topic. Entries stay after sending, so
    // that a new connection can publish them again.
    std::map<QByteArray, Live> live; // topic -> the newest payload
    bool liveDirty = false;
    QSet<QString> heldAsked;
    std::atomic<bool> heldChanged{false};
    bool heldGivenOnce = false; // under mutex

    // Everything below belongs to the publisher's thread.
    std::unique_ptr<RecordArchive> reader;
    std::unique_ptr<OutboxPosition> outbox;
    bool archiveReady = false;
    // The archive was not there when the publisher started: whatever it holds
    // now came later, and FirstStart=End skips none of it.
    bool archiveMissed = false;
    qint64 archiveRetryAt = 0;

    mosquitto* mosq = nullptr;
    bool connected = false;
    QString refusal; // the CONNACK's refusal, told when the connection ends
    size_t attempt = 0;
    qint64 nextAttemptAt = 0;
    qint64 connectStartedAt = 0;

    // A record read and not yet sent, or the end of a block (record.sensor
    // < 0): once everything before it is acknowledged, the position is its
    // block.
    std::deque<ArchivedRecord> toSend;
    // The block up to which the archive has been read into toSend. It runs ahead of acked by what
    // is queued or in flight.
    qint64 readPosition = 0;
    bool caughtUp = false;
    qint64 nextFollowAt = 0;

    struct Sent {
        qint64 endOfBlock = 0; // > 0: a block's end, acknowledged by itself
        qint64 sentMs = 0;
        bool acked = false;
    };
    // Messages and block ends in the order sent. An entry's sequence number is windowFront plus
    // its index, which stays valid while entries leave the front.
    std::deque<Sent> window;
    qint64 windowFront = 0; // the sequence number of window.front()
    std::unordered_map<int, qint64> sequenceOfMid;
    // Counts unacknowledged messages only; block ends in the window take no place.
    int inflight = 0;

    qint64 acked = 0; // the acknowledged position
    qint64 savedPosition = -1;
    qint64 saveAt = 0;
    qint64 statusWriteAt = 0;
    PublisherStatus written; // as telvaro_outbox holds it
    qint64 backlogAt = 0;
    qint64 acknowledgedRecords = 0;

    // Messages that may be sent now under the rate limit; fractions build up between turns.
    double tokens = 0;
    qint64 tokensAt = 0;

    QString lastLogged;
    QString cachedAddress, cachedName;
    // The record topics of the cached MASTER's sensors, made once each.
    std::vector<QByteArray> topics;
    bool cachedPublish = false;
    QByteArray payload;

    // Once SetHeld was called: each MASTER held, and the block after which
    // its records are published (every record of it up to there is
    // acknowledged by this broker).
    bool heldGiven = false;
    QHash<QString, qint64> heldFrom;
    std::map<QString, qint64> savedRows;
    qint64 cachedFrom = -1; // of the cached MASTER; -1: not held

    void applyHeld();
    void saveMasterRows();

    void run();
    // Callable from any thread while wakeFd is open. The descriptor does not block, so a caller is
    // not held up.
    void wake()
    {
        const uint64_t one = 1;
        if (write(wakeFd, &one, sizeof one) < 0) {
            // A full counter already wakes the thread.
        }
    }
    // The mutex covers only the status, so the log callback runs without it and may itself ask for
    // Status(). A fault repeated unchanged is logged once until another text or a new connection
    // resets lastLogged.
    void setError(const QString& error)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            status.lastError = error;
        }
        if (!error.isEmpty() && error != lastLogged && log)
            log(error, true);
        lastLogged = error;
    }
    void openArchive(qint64 now);
    void connect(qint64 now);
    void lost(const QString& why, qint64 now);
    void destroyClient();
    void sendLive();
    void sendRecords(qint64 now);
    bool refill(qint64 now);
    bool publishes(const QString& master);
    void popAcknowledged();
    void savePosition(bool force);
    void publishStatus(qint64 now);
    int pollTimeout(qint64 now) const;
    void shutdown();

    static void onConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*);
    static void onPublish(mosquitto*, void* self, int mid, int reason, const mosquitto_property*);
};

MqttPublisher::MqttPublisher(MqttSettings settings, ArchiveSettings archive,
                             QHash<QString, QString> masterNames)
    : impl_(std::make_unique<Impl>())
{
    InitLibrary();
    impl_->settings = std::move(settings);
    impl_->archive = std::move(archive);
    impl_->names = std::move(masterNames);
    impl_->prefix = impl_->settings.prefix.toUtf8();
    // Made once, because the will, "online" and "offline" must all go to the same topic to replace
    // one another.
    impl_->statusTopic = StatusTopic(impl_->prefix, impl_->settings.station);
    impl_->status.broker = impl_->settings.Broker();
}

MqttPublisher::~MqttPublisher()
{
    // The thread works on impl_, so it must be joined before that is destroyed.
    Stop();
}

// The callback is called on the publisher's thread and read there without a lock, so it has to be
// set before Start.
void MqttPublisher::SetLog(Log log)
{
    impl_->log = std::move(log);
}

void MqttPublisher::SetRetryDelays(std::vector<int> ms)
{
    if (!ms.empty())
        impl_->retryMs = std::move(ms);
}

const MqttSettings& MqttPublisher::Settings() const
{
    return impl_->settings;
}

void MqttPublisher::Start()
{
    if (impl_->thread.joinable())
        return;
    // Made before the thread, which polls it from its first turn.
    impl_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    impl_->stopping = false;
    impl_->thread = std::thread([this] { impl_->run(); });
}

void MqttPublisher::Stop()
{
    if (!impl_->thread.joinable())
        return;
    // The flag goes up before the wake, so the woken thread sees it. The descriptor is closed only
    // after the join, because the thread polls it until then.
    impl_->stopping = true;
    impl_->wake();
    impl_->thread.join();
    close(impl_->wakeFd);
    impl_->wakeFd = -1;
}

void MqttPublisher::Notify()
{
    // The flag is set even before Start, when there is no descriptor to write to; the thread finds
    // it on its first read of the archive.
    impl_->notified = true;
    if (impl_->wakeFd >= 0)
        impl_->wake();
}

void MqttPublisher::PublishValue(const LiveValue& value)
{
    // Topic and payload are built on the caller's thread before locking, which keeps the lock
    // short. Nothing here waits for the network.
    QByteArray topic = ValueTopic(impl_->prefix, value.master, value.module, value.channel);
    QByteArray payload = ValuePayload(value);
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->live[std::move(topic)] = {std::move(payload), true};
        impl_->liveDirty = true;
    }
    if (impl_->wakeFd >= 0)
        impl_->wake();
}

void MqttPublisher::PublishHealth(const ModuleHealth& health)
{
    QByteArray topic = HealthTopic(impl_->prefix, health.master, health.module);
    QByteArray payload = HealthPayload(health);
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->live[std::move(topic)] = {std::move(payload), true};
        impl_->liveDirty = true;
    }
    if (impl_->wakeFd >= 0)
        impl_->wake();
}

void MqttPublisher::SetHeld(const QSet<QString>& masters)
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Skips a set already taken over. heldGivenOnce lets a first call with an empty set
        // through, since that has a meaning of its own: publish no MASTER.
        if (impl_->heldChanged == false && impl_->heldAsked == masters && impl_->heldGivenOnce)
            return;
        impl_->heldAsked = masters;
        impl_->heldGivenOnce = true;
    }
    // Raised after the set is stored, so whoever sees the flag finds this set or a newer one.
    impl_->heldChanged = true;
    impl_->notified = true;
    if (impl_->wakeFd >= 0)
        impl_->wake();
}

PublisherStatus MqttPublisher::Status() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->status;
}

QString PublisherStatusText(const PublisherStatus& s)
{
    // The three texts go into one arg call, so a percent sign inside the broker's name is not
    // taken for a place marker. A negative backlog means not counted yet and shows as "?".
    QString text =
        QStringLiteral("broker %1: %2, zaległe %3")
            .arg(s.broker, s.connected ? QStringLiteral("połączony") : QStringLiteral("rozłączony"),
                 s.backlog < 0 ? QStringLiteral("?") : QString::number(s.backlog));
    if (!s.lastError.isEmpty())
        text += QStringLiteral("; ") + s.lastError;
    return text;
}

// Each turn does what is due, saves the position, sleeps in poll until the socket, a wake or the
// next deadline, then lets libmosquitto read and write. The archive comes before the connection,
// because sending needs the stored position.
void MqttPublisher::Impl::run()
{
    while (!stopping) {
        const qint64 now = NowMs();
        if (!archiveReady && now >= archiveRetryAt)
            openArchive(now);
        if (archiveReady && !mosq && now >= nextAttemptAt)
            connect(now);
        // A host that never answers the connection, or a broker that never
        // sends its CONNACK.
        if (mosq && !connected && now - connectStartedAt > ConnectTimeoutMs)
            lost(MqttFailureText(settings.Broker(), MOSQ_ERR_ERRNO, ETIMEDOUT), now);
        if (connected) {
            sendLive();
            sendRecords(now);
            // A broker that takes the messages and never acknowledges them
            // would hold the window shut for good.
            if (connected && !window.empty() && inflight > 0) {
                // The window is in sending order, so the first unacknowledged message is the
                // oldest and the only one to check. The limit is one and a half keepalives: 60 s
                // allows 90 s.
                for (const Sent& s : window)
                    if (!s.acked && s.endOfBlock == 0) {
                        const qint64 waited = now - s.sentMs;
                        if (waited > qint64(settings.keepalive) * 1500)
                            lost(QStringLiteral("Broker MQTT %1 nie potwierdza wiadomości od %2 s")
                                     .arg(settings.Broker())
                                     .arg(waited / 1000),
                                 now);
                        // Must follow at once: lost empties the window this loop walks through.
                        break;
                    }
            }
        }
        if (archiveReady)
            savePosition(false);
        publishStatus(now);

        // poll ignores a negative descriptor, so the second place can stay unused without a
        // connection.
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {-1, 0, 0}};
        nfds_t count = 1;
        if (mosq && mosquitto_socket(mosq) >= 0) {
            fds[1].fd = mosquitto_socket(mosq);
            // POLLOUT is asked for only when something waits to be written; a socket is nearly
            // always writable, and poll would otherwise return at once each time.
            fds[1].events = short(POLLIN | (mosquitto_want_write(mosq) ? POLLOUT : 0));
            count = 2;
        }
        // Reads the clock again, since the archive and database work above may have taken a while.
        const int timeout = pollTimeout(NowMs());
        ::poll(fds, count, timeout);
        if (fds[0].revents & POLLIN) {
            // Reading resets the eventfd counter to zero. Left unread, it would end each later
            // poll at once.
            uint64_t n = 0;
            if (read(wakeFd, &n, sizeof n) < 0) {
                // Nothing to take: another read emptied it.
            }
        }
        if (!mosq)
            continue;
        // onConnect and onPublish are called from within these loop functions, on this thread. The
        // misc call keeps the keepalive going.
        int rc = MOSQ_ERR_SUCCESS;
        if (count == 2 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)))
            rc = mosquitto_loop_read(mosq, 64);
        if (rc == MOSQ_ERR_SUCCESS && mosq && mosquitto_want_write(mosq))
            rc = mosquitto_loop_write(mosq, 64);
        if (rc == MOSQ_ERR_SUCCESS && mosq)
            rc = mosquitto_loop_misc(mosq);
        if (rc != MOSQ_ERR_SUCCESS && mosq) {
            // Taken before other calls can change errno. A refusal from CONNACK is preferred
            // below, since it says more than the broken connection that follows it.
            const int e = errno;
            lost(refusal.isEmpty() ? MqttFailureText(settings.Broker(), rc, e) : refusal, NowMs());
        }
    }
    shutdown();
}

// Finds the nearest deadline, at most a second away. With the window full there is no deadline of
// its own; an acknowledgement on the socket ends the wait.
int MqttPublisher::Impl::pollTimeout(qint64 now) const
{
    qint64 until = now + 1000;
    if (!archiveReady)
        until = std::min(until, archiveRetryAt);
    else if (!mosq)
        until = std::min(until, nextAttemptAt);
    if (connected) {
        // Waits about as long as one token takes: at 50 messages a second, 21 ms after the last
        // refill of the bucket. The extra 1 keeps a wait when 1000 / rate rounds down to 0.
        if (!toSend.empty() && inflight < settings.maxInflight)
            until = std::min(until, tokensAt + 1 + (settings.rate > 0 ? 1000 / settings.rate : 0));
        else if (toSend.empty() && inflight < settings.maxInflight)
            until = std::min(until, nextFollowAt);
    }
    if (connected && notified)
        until = now;
    // A deadline already past must give 0, because poll takes a negative timeout as waiting
    // without end.
    return int(std::clamp<qint64>(until - now, 0, 1000));
}

void MqttPublisher::Impl::openArchive(qint64 now)
{
    try {
        // An archive not made yet is no fault: nothing is logged and it is looked for again in 200
        // ms.
        if (!OutboxPosition::ArchiveMade(archive)) {
            archiveMissed = true;
            archiveRetryAt = now + 200;
            return;
        }
        reader = std::make_unique<RecordArchive>(archive, 0);
        // It only reads a block at a time.
        reader->SetCacheKiB(2048);
        if (!reader->Open())
            throw Error(reader->Fault());
        outbox =
            std::make_unique<OutboxPosition>(archive, settings.Broker() + u'/' + settings.clientId);
        // A stored position wins over FirstStart. Without one, End starts after the newest block,
        // unless the archive appeared only while this publisher was waiting for it.
        const std::optional<qint64> stored = outbox->Load();
        if (stored)
            acked = *stored;
        else
            acked = settings.firstStart == MqttSettings::FirstStart::End && !archiveMissed
                        ? outbox->Newest()
                        : 0;
        // Saved at once, so the FirstStart choice is made a single time. If End chose 812, a
        // restart before any sending still continues from 812 and skips nothing that came later.
        outbox->Save(acked);
        savedPosition = acked;
        readPosition = acked;
        // Set last, so an exception above leaves it false and the next try starts over.
        archiveReady = true;
        setError({});
    } catch (const Error& e) {
        // Drops whatever was opened halfway; savePosition and publishStatus take an empty outbox
        // to mean there is nothing to write to or count.
        reader.reset();
        outbox.reset();
        archiveRetryAt = now + ArchiveRetryMs;
        setError(e.message());
    }
}

// Only starts the connection; it counts as made when onConnect gets an accepting CONNACK. Each
// step runs only if the ones before succeeded, and any failure goes through lost, which plans the
// next attempt.
void MqttPublisher::Impl::connect(qint64 now)
{
    const QString broker = settings.Broker();
    refusal.clear();
    connectStartedAt = now;
    // A clean session: the broker keeps nothing for this client, as the archive and the stored
    // position take care of resending. The last argument comes back to the callbacks as self.
    mosq = mosquitto_new(settings.clientId.toUtf8().constData(), true, this);
    if (!mosq) {
        lost(MqttFailureText(broker, MOSQ_ERR_NOMEM, 0), now);
        return;
    }
    const bool v5 = settings.protocol == MqttSettings::Protocol::V5;
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION,
                         v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    // The window is ours (MaxInflight); libmosquitto holds back only what a
    // broker of MQTT 5 asks for with a smaller Receive Maximum.
    mosquitto_max_inflight_messages_set(mosq, unsigned(settings.maxInflight) + 64);
    mosquitto_connect_v5_callback_set(mosq, &Impl::onConnect);
    mosquitto_publish_v5_callback_set(mosq, &Impl::onPublish);
    int rc = MOSQ_ERR_SUCCESS;
    if (!settings.user.isEmpty() || !settings.password.isEmpty())
        rc = mosquitto_username_pw_set(
            mosq, settings.user.isEmpty() ? nullptr : settings.user.toUtf8().constData(),
            settings.password.isEmpty() ? nullptr : settings.password.constData());
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_will_set(mosq, statusTopic.constData(), 7, "offline", 1, true);
    if (rc == MOSQ_ERR_SUCCESS && settings.tls) {
        const QByteArray ca = QFile::encodeName(settings.caFile);
        const QByteArray cert = QFile::encodeName(settings.certFile);
        const QByteArray key = QFile::encodeName(settings.keyFile);
        // An empty path is passed as null, meaning not given. Without a CA file the system's
        // certificate directory is used.
        rc = mosquitto_tls_set(mosq, ca.isEmpty() ? nullptr : ca.constData(),
                               ca.isEmpty() ? "/etc/ssl/certs" : nullptr,
                               cert.isEmpty() ? nullptr : cert.constData(),
                               key.isEmpty() ? nullptr : key.constData(), nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_connect_async(mosq, settings.host.toUtf8().constData(), settings.port,
                                     settings.keepalive);
    if (rc != MOSQ_ERR_SUCCESS)
        lost(MqttFailureText(broker, rc, errno), now);
}

void MqttPublisher::Impl::onConnect(mosquitto*, void* self, int rc, int, const mosquitto_property*)
{
    auto* p = static_cast<Impl*>(self);
    if (rc != 0) {
        // Only notes the reason. The client must not be destroyed here, because libmosquitto is
        // still running inside this callback; run ends the connection afterwards.
        p->refusal = MqttRefusalText(p->settings.Broker(), rc,
                                     p->settings.protocol == MqttSettings::Protocol::V5);
        return;
    }
    p->connected = true;
    p->attempt = 0;
    mosquitto_publish(p->mosq, nullptr, p->statusTopic.constData(), 6, "online", 1, true);
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        // Values handed to the previous connection may not have reached the broker, so each known
        // topic is published again.
        for (auto& [topic, value] : p->live)
            value.dirty = true;
        p->liveDirty = !p->live.empty();
        p->status.connected = true;
        p->status.lastError.clear();
    }
    // Lets the same fault be logged again if it returns after a good connection.
    p->lastLogged.clear();
    if (p->log)
        p->log(QStringLiteral("Połączono z brokerem MQTT %1").arg(p->settings.Broker()), false);
    // The bucket starts empty, so time spent disconnected does not turn into a burst.
    p->tokens = 0;
    p->tokensAt = NowMs();
}

void MqttPublisher::Impl::onPublish(mosquitto*, void* self, int mid, int reason,
                                    const mosquitto_property*)
{
    auto* p = static_cast<Impl*>(self);
    // Live values and status messages are not entered here, and neither are messages forgotten by
    // applyHeld, so their acknowledgements end at this point.
    const auto it = p->sequenceOfMid.find(mid);
    if (it == p->sequenceOfMid.end())
        return;
    const qint64 seq = it->second;
    p->sequenceOfMid.erase(it);
    if (seq < p->windowFront || seq >= p->windowFront + qint64(p->window.size()))
        return;
    // Acknowledgements need not come in order: with windowFront 100, sequence 103 marks window[3]
    // and leaves the earlier ones waiting. popAcknowledged removes entries later.
    p->window[size_t(seq - p->windowFront)].acked = true;
    --p->inflight;
    ++p->acknowledgedRecords;
    // MQTT 5 may acknowledge and still refuse (an access list): the message
    // is gone, and the operator must hear of it.
    if (reason >= 0x80)
        p->setError(QStringLiteral("Broker MQTT %1 nie przyjął wiadomości (kod %2); sprawdź "
                                   "uprawnienia użytkownika do tematów %3/#")
                        .arg(p->settings.Broker(), QString::number(reason), p->settings.prefix));
}

// Forgets the client and all that was in flight or queued. The queues can be dropped because
// reading goes back to acked: with acked 10 and blocks 11 and 12 read, both are read again.
void MqttPublisher::Impl::destroyClient()
{
    if (mosq)
        mosquitto_destroy(mosq);
    mosq = nullptr;
    connected = false;
    window.clear();
    // windowFront is not reset, so the old message ids must go too, or a stale one could mark an
    // entry of the next connection.
    sequenceOfMid.clear();
    inflight = 0;
    toSend.clear();
    readPosition = acked;
    caughtUp = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        status.connected = false;
    }
}

void MqttPublisher::Impl::lost(const QString& why, qint64 now)
{
    destroyClient();
    // By default the waits are 1, 2, 5 and 10 s, then 30 s each time; an accepted CONNACK starts
    // again from the first.
    const int wait = retryMs[std::min(attempt, retryMs.size() - 1)];
    ++attempt;
    nextAttemptAt = now + wait;
    setError(why);
    // Comes after setError, so that the status written with the position already carries the
    // fault.
    savePosition(true);
}

void MqttPublisher::Impl::sendLive()
{
    // Payloads are copied under the lock and sent without it, so callers of PublishValue do not
    // wait for libmosquitto. A value that arrives meanwhile is marked dirty again and goes out on
    // the next turn.
    std::vector<std::pair<QByteArray, QByteArray>> out;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!liveDirty)
            return;
        for (auto& [topic, value] : live)
            if (value.dirty) {
                out.emplace_back(topic, value.payload);
                value.dirty = false;
            }
        liveDirty = false;
    }
    // Retained, so a new subscriber gets the latest value at once. These messages count neither
    // against the window nor against the rate.
    for (const auto& [topic, payload] : out)
        mosquitto_publish(mosq, nullptr, topic.constData(), int(payload.size()),
                          payload.constData(), 1, true);
}

// Tells whether records of this MASTER are sent, and loads the cache the callers then use:
// cachedName and topics in sendRecords, cachedFrom in refill. A run of records from one MASTER
// costs a single lookup.
bool MqttPublisher::Impl::publishes(const QString& master)
{
    // The first test compares only data pointers and spares most text comparisons when records
    // share one string.
    if (master.isSharedWith(cachedAddress) || master == cachedAddress)
        return cachedPublish;
    cachedAddress = master;
    // The topics contain the MASTER's name, so those of the previous one must not survive.
    topics.assign(size_t(ModuleCount) * size_t(ChannelCount), QByteArray());
    // Without a name table each MASTER is published under its own address; with one, only those
    // listed are.
    if (names.isEmpty()) {
        cachedName = master;
        cachedPublish = true;
    } else {
        const auto it = names.constFind(master);
        cachedPublish = it != names.constEnd();
        cachedName = cachedPublish ? *it : QString();
    }
    cachedFrom = -1;
    if (heldGiven) {
        const auto held = heldFrom.constFind(master);
        // Once SetHeld was called, a MASTER must also be held; an empty set therefore stops all
        // records.
        cachedPublish = cachedPublish && held != heldFrom.constEnd();
        if (cachedPublish)
            cachedFrom = *held;
    }
    return cachedPublish;
}

bool MqttPublisher::Impl::refill(qint64 now)
{
    // Cleared before reading, so a Notify that comes during the read stays set and causes another
    // look.
    const bool asked = notified.exchange(false);
    if (caughtUp && !asked && now < nextFollowAt)
        return false;
    // A SQLite block holds up to 4096 records; on PostgreSQL a block is a row.
    const qint64 blocks =
        archive.backend == ArchiveSettings::Backend::Postgres ? qint64(ReadAhead) : 1;
    try {
        qint64 block = -1;
        const qint64 last = reader->Follow(
            readPosition,
            [&](const ArchivedRecord& r) {
                // Each change of block closes the one before with an end mark. Marks are also made
                // for blocks whose records are all filtered out, so the position can pass them.
                if (block >= 0 && r.block != block) {
                    ArchivedRecord end;
                    end.sensor = -1;
                    end.block = block;
                    toSend.push_back(std::move(end));
                }
                block = r.block;
                // Skips what this broker has already acknowledged for the MASTER, which matters
                // after applyHeld has moved reading back.
                if (publishes(r.master) && r.block > cachedFrom)
                    toSend.push_back(r);
            },
            blocks);
        if (last == readPosition) {
            caughtUp = true;
            nextFollowAt = now + FollowPollMs;
            return false;
        }
        // Closes the last block read. Two blocks of which 42 is the last queue as: records of 41,
        // end 41, records of 42, end 42.
        ArchivedRecord end;
        end.sensor = -1;
        end.block = last;
        toSend.push_back(std::move(end));
        readPosition = last;
        caughtUp = false;
        return true;
    } catch (const Error& e) {
        setError(e.message());
        caughtUp = true;
        nextFollowAt = now + ArchiveRetryMs;
        return false;
    }
}

// Takes over a new set of held MASTERs. Each gets the position its records continue from, and if
// one lies behind what was read, reading goes back to the lowest of them.
void MqttPublisher::Impl::applyHeld()
{
    if (!heldChanged.exchange(false))
        return;
    QSet<QString> asked;
    {
        std::lock_guard<std::mutex> lock(mutex);
        asked = heldAsked;
    }
    heldGiven = true;
    QHash<QString, qint64> from;
    qint64 back = readPosition;
    for (const QString& master : asked) {
        if (const auto it = heldFrom.constFind(master); it != heldFrom.constEnd()) {
            // What lies up to acked is acknowledged for a MASTER already held, so its own position
            // can be raised to it.
            from.insert(master, std::max(*it, acked));
            continue;
        }
        std::optional<qint64> stored;
        try {
            stored = outbox->LoadRow(OutboxPosition::MasterRow(settings.Broker(), master));
        } catch (const Error& e) {
            setError(e.message());
        }
        // A MASTER no publisher has held before starts where this one stands.
        const qint64 position = stored ? *stored : acked;
        from.insert(master, position);
        back = std::min(back, position);
    }
    heldFrom = std::move(from);
    // Forgets the rows of MASTERs given up, so that one taken back later has its row written
    // again.
    for (auto it = savedRows.begin(); it != savedRows.end();)
        it = heldFrom.contains(it->first) ? std::next(it) : savedRows.erase(it);
    // A text meant to match no address, so the next call of publishes looks the MASTER up afresh.
    cachedAddress = QStringLiteral("\x01");
    if (back >= readPosition)
        return;
    // The messages in flight are left to libmosquitto: their acknowledgements
    // no longer move the window, and what they carried of the other MASTERs
    // is read again (from stays where the broker acknowledged them).
    window.clear();
    sequenceOfMid.clear();
    inflight = 0;
    toSend.clear();
    // With acked 50 and a newly held MASTER stored at 30, both positions go back to 30. A MASTER
    // held before keeps 50, so its blocks 31 to 50 are read but not sent again.
    readPosition = back;
    acked = back;
    caughtUp = false;
}

// Raises each held MASTER to acked and writes only the rows that changed. A MASTER ahead of acked
// after a step back keeps its higher value.
void MqttPublisher::Impl::saveMasterRows()
{
    if (!heldGiven || !outbox)
        return;
    std::vector<std::pair<QString, qint64>> moved;
    for (auto it = heldFrom.begin(); it != heldFrom.end(); ++it) {
        *it = std::max(*it, acked);
        const auto saved = savedRows.find(it.key());
        if (saved == savedRows.end() || saved->second != *it)
            moved.emplace_back(it.key(), *it);
    }
    if (moved.empty())
        return;
    std::vector<std::pair<QString, qint64>> rows;
    rows.reserve(moved.size());
    for (const auto& [master, position] : moved)
        rows.emplace_back(OutboxPosition::MasterRow(settings.Broker(), master), position);
    outbox->SaveRows(rows);
    // Noted only after SaveRows returned; if it throws, the rows still differ and are written at
    // the next save.
    for (const auto& [master, position] : moved)
        savedRows[master] = position;
    // cachedFrom is a copy of a position that may just have moved.
    cachedAddress = QStringLiteral("\x01");
}

void MqttPublisher::Impl::sendRecords(qint64 now)
{
    // Must come before sending, since it may empty the queues and move the read position.
    applyHeld();
    if (settings.rate > 0) {
        // The bucket holds a tenth of a second's messages, but at least one: at 50 a second that
        // is 5, while at 4 a second it would be 0.4 and no message could ever go out.
        const double burst = std::max(1.0, settings.rate / 10.0);
        tokens = std::min(burst, tokens + double(now - tokensAt) * settings.rate / 1000.0);
        tokensAt = now;
    }
    while (connected && inflight < settings.maxInflight) {
        if (toSend.empty() && !refill(now))
            break;
        if (toSend.empty())
            continue;
        ArchivedRecord& r = toSend.front();
        if (r.sensor < 0) {
            // An end mark enters the window already acknowledged and needs no token; it takes
            // effect once all entries before it have left.
            window.push_back({r.block, now, true});
            toSend.pop_front();
            continue;
        }
        if (settings.rate > 0 && tokens < 1)
            break;
        // Called for the cache, not for the answer: refill may have left it at another MASTER, and
        // cachedName and topics must fit this record.
        publishes(r.master);
        QByteArray topic;
        if (r.sensor >= 0 && size_t(r.sensor) < topics.size()) {
            QByteArray& known = topics[size_t(r.sensor)];
            if (known.isEmpty())
                known = RecordTopic(prefix, cachedName, r.sensor / 8, r.sensor % 8);
            topic = known;
        } else {
            topic = RecordTopic(prefix, cachedName, r.sensor / 8, r.sensor % 8);
        }
        payload.clear();
        AppendRecordPayload(payload, r, cachedName);
        int mid = 0;
        // Not retained, unlike live values: a record is an event, and a retained one would be
        // given to each new subscriber as if it were news.
        const int rc = mosquitto_publish(mosq, &mid, topic.constData(), int(payload.size()),
                                         payload.constData(), 1, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            lost(MqttFailureText(settings.Broker(), rc, errno), now);
            // Has to return here, as lost has emptied toSend and r no longer refers to anything.
            return;
        }
        // The number of the entry pushed next: with windowFront 100 and three entries it is 103.
        // Acknowledgements are read later on this same thread, so none can come before the id is
        // entered.
        sequenceOfMid[mid] = windowFront + qint64(window.size());
        window.push_back({0, now, false});
        ++inflight;
        tokens -= 1;
        // Removed last, because r refers to this element until here.
        toSend.pop_front();
    }
    popAcknowledged();
}

void MqttPublisher::Impl::popAcknowledged()
{
    // Stops at the first gap. With two acknowledged records, end 41, one open record and end 42,
    // acked becomes 41, and 42 waits for the open record.
    while (!window.empty() && window.front().acked) {
        if (window.front().endOfBlock > 0)
            acked = window.front().endOfBlock;
        window.pop_front();
        ++windowFront;
    }
}

void MqttPublisher::Impl::savePosition(bool force)
{
    // Acknowledgements may have come in since the last send, and they belong in what is saved.
    popAcknowledged();
    const qint64 now = NowMs();
    if (!outbox)
        return;
    PublisherStatus current;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A copy, so the mutex is not held during the database writes and callers are not delayed.
        current = status;
    }
    // A connection made or lost and a new fault are told at once, the rest
    // every StatusWriteMs.
    const bool changed = current.connected != written.connected ||
                         current.lastError != written.lastError ||
                         (current.backlog >= 0) != (written.backlog >= 0);
    // force skips the interval between writes, for a lost connection and for the end.
    const bool moved = acked != savedPosition && (force || now >= saveAt);
    if (!moved && !changed && now < statusWriteAt)
        return;
    try {
        outbox->Save(acked, &current);
        saveMasterRows();
        // Set only after both writes succeeded, so after a failed one the position still counts as
        // unsaved.
        savedPosition = acked;
        written = current;
    } catch (const Error& e) {
        setError(e.message());
    }
    saveAt = now + SavePositionMs;
    statusWriteAt = now + StatusWriteMs;
}

void MqttPublisher::Impl::publishStatus(qint64 now)
{
    qint64 backlog = -1;
    bool counted = false;
    if (outbox && now >= backlogAt) {
        try {
            backlog = outbox->RecordsAfter(acked);
            counted = true;
        } catch (const Error&) {
            // Told by the reads and writes of the position.
        }
        backlogAt = now + BacklogCountMs;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // A failed or skipped count leaves the last known backlog standing.
    if (counted)
        status.backlog = backlog;
    status.position = acked;
    // Having read to the end is not enough: nothing may be queued or unacknowledged either. The
    // backlog is then set to zero without waiting for the next count.
    status.caughtUp = caughtUp && toSend.empty() && inflight == 0;
    if (status.caughtUp)
        status.backlog = 0;
    status.acknowledged = acknowledgedRecords;
}

// A clean end: "offline" retained (the will is sent only when the connection
// breaks), the acknowledgements that come within a second, the position.
void MqttPublisher::Impl::shutdown()
{
    if (connected) {
        int mid = 0;
        mosquitto_publish(mosq, &mid, statusTopic.constData(), 7, "offline", 1, true);
        const qint64 until = NowMs() + 1000;
        // The "offline" message takes a place in the window like a record, so the wait below
        // covers its acknowledgement as well.
        sequenceOfMid[mid] = windowFront + qint64(window.size());
        window.push_back({0, NowMs(), false});
        ++inflight;
        while (mosq && inflight > 0 && NowMs() < until) {
            pollfd fd{mosquitto_socket(mosq),
                      short(POLLIN | (mosquitto_want_write(mosq) ? POLLOUT : 0)), 0};
            ::poll(&fd, 1, 50);
            if (mosquitto_loop_read(mosq, 64) != MOSQ_ERR_SUCCESS)
                break;
            if (mosquitto_want_write(mosq))
                mosquitto_loop_write(mosq, 64);
        }
        // Must come before destroyClient, which clears the window and with it the acknowledgements
        // just received.
        popAcknowledged();
        mosquitto_disconnect(mosq);
        // Sends the DISCONNECT now, because no further loop call follows; without it the broker
        // would treat the end as a break and publish the will.
        mosquitto_loop_write(mosq, 1);
    }
    const qint64 position = acked;
    destroyClient();
    acked = position;
    // Runs after destroyClient, so the status written says disconnected, and before the outbox it
    // writes through is released.
    savePosition(true);
    outbox.reset();
    reader.reset();
}
