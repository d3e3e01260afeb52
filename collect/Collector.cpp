/*
 * Polls the MASTERs whose leases this process holds and sees their records into the archive. The
 * lease timer drives it: each tick drops pollers whose lease is gone and makes one for each lease
 * it wins, so pollers_ tells what is polled here. The pollers share one writer, whose Changed
 * signal wakes the MQTT publisher; live values and health go to that publisher directly through
 * PublisherFeed. Start must run before Reload, and Stop takes things down along the path of the
 * data: pollers, writer, publisher, leases.
 */
#include "collect/Collector.h"

#include "archive/MasterLease.h"
#include "collect/Journal.h"
#include "collect/Systemd.h"
#include "model/Error.h"
#include "publish/MqttPublisher.h"
#include "session/ArchiveWriter.h"
#include "settings/IniFile.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QHostInfo>
#include <QLocale>
#include <mutex>

// The pollers' way to a publisher that the main thread may replace while they run. The mutex is
// held for the whole call, so once Set(nullptr) has returned no thread is inside the publisher
// through the feed, and it may be destroyed. Without a publisher, health and values are dropped.
struct PublisherFeed {
    std::mutex mutex;
    MqttPublisher* publisher = nullptr;

    void Set(MqttPublisher* p)
    {
        const std::lock_guard lock(mutex);
        publisher = p;
    }
    void Health(const ModuleHealth& health)
    {
        const std::lock_guard lock(mutex);
        if (publisher)
            publisher->PublishHealth(health);
    }
    void Value(const LiveValue& value)
    {
        const std::lock_guard lock(mutex);
        if (publisher)
            publisher->PublishValue(value);
    }
};

namespace
{

// While the archive cannot be written, the writer tries again this often.
constexpr int ArchiveRetryMs = 5000;
// What the stations hand over within this long goes into one transaction of
// each MASTER: at 256 MASTERs a transaction every few replies had the
// writer's thread alone at a whole core.
constexpr int ArchiveGatherMs = 500;
// What may wait for the archive: what it commits in this time, so that
// SIGTERM's stop commits it within its budget on a slow server too.
constexpr int ArchiveRoomMs = 400;

constexpr qint64 LeaseTickBudgetMs = 1000;

using journal::Priority;

const MasterSettings* Find(const CollectSettings& settings, const QString& name)
{
    for (const MasterSettings& m : settings.masters)
        if (m.name == name)
            return &m;
    return nullptr;
}

} // namespace

Collector::Collector(QString settingsPath, CollectSettings settings, QObject* parent)
    : QObject(parent), settingsPath_(std::move(settingsPath)), settings_(std::move(settings)),
      feed_(std::make_shared<PublisherFeed>())
{
    // Host and process number tell apart two collectors that were given the same name.
    owner_ = QStringLiteral("telvaro-collect %1 (%2, pid %3)")
                 .arg(settings_.name, QHostInfo::localHostName())
                 .arg(QCoreApplication::applicationPid());
    QObject::connect(&leaseTimer_, &QTimer::timeout, this, [this] { leaseTick(); });
    QObject::connect(&statusTimer_, &QTimer::timeout, this, [this] { writeStatus(); });
}

Collector::~Collector()
{
    // The pollers were given *writer_ and call into feed_, so they go before the members they use.
    pollers_.clear();
    feed_->Set(nullptr);
}

void Collector::Start()
{
    for (const QString& w : settings_.warnings)
        journal::Write(Priority::Warning, w);
    journal::Write(Priority::Notice,
                   QStringLiteral("%1: %2 MASTERów w %3, archiwum %4")
                       .arg(owner_)
                       .arg(settings_.masters.size())
                       .arg(settingsPath_, ArchiveDescription(settings_.archive)));
    writer_ = std::make_unique<ArchiveWriter>(settings_.archive, ArchiveRetryMs);
    writer_->SetGatherMs(ArchiveGatherMs);
    writer_->SetRoomWithinMs(ArchiveRoomMs);
    QObject::connect(writer_.get(), &ArchiveWriter::Fault, this,
                     [](const QString& fault, const QString& details) {
                         journal::Write(
                             Priority::Error,
                             details.isEmpty()
                                 ? QStringLiteral("archiwum: %1").arg(fault)
                                 : QStringLiteral("archiwum: %1 (%2)").arg(fault, details));
                     });
    // Tells only the way back from a fault, once, as the Fault signal tells the fault itself;
    // StatusLine reads the text kept in archiveFault_.
    QObject::connect(writer_.get(), &ArchiveWriter::Changed, this, [this] {
        const ArchiveWriter::State state = writer_->Current();
        if (state.fault.isEmpty() && !archiveFault_.isEmpty())
            journal::Write(Priority::Notice, QStringLiteral("archiwum: zapis znów działa"));
        archiveFault_ = state.fault;
    });
    QObject::connect(writer_.get(), &ArchiveWriter::Conversion, this,
                     [](qint64 done, qint64 total) {
                         if (done == 0 || done >= total)
                             journal::Write(Priority::Notice,
                                            QStringLiteral("archiwum: konwersja pliku, %1 z %2 "
                                                           "rekordów")
                                                .arg(done)
                                                .arg(total));
                     });
    // After each of the writer's transactions: its records go out at once
    // rather than at the publisher's next look.
    QObject::connect(writer_.get(), &ArchiveWriter::Changed, this, [this] {
        // Looked up at each signal and not captured, as startPublisher may replace or drop the
        // publisher.
        if (publisher_)
            publisher_->Notify();
    });
    startPublisher();
    leases_ = std::make_unique<MasterLeases>(settings_.archive, owner_);
    status_ = std::make_unique<CollectorStatusTable>(settings_.archive);
    // The first tick runs at once, so polling does not wait for the timer, and the status rows
    // written after it already show the pollers it made.
    leaseTick();
    leaseTimer_.start(LeaseSeconds * 1000);
    statusTimer_.start(settings_.statusSeconds * 1000);
    writeStatus();
}

// Brings the publisher in line with the settings file, at the start and after each reload: kept
// when its settings are equal, otherwise taken down and, if enabled, built anew. Settings that
// cannot be loaded take it down too, while polling goes on.
void Collector::startPublisher()
{
    MqttSettings mqtt;
    try {
        mqtt = LoadMqttSettings(IniFile(settingsPath_), QStringLiteral("MQTT"), settings_.name);
    } catch (const Error& e) {
        journal::Write(Priority::Error,
                       QStringLiteral("MQTT: %1; bez publikowania").arg(e.message()));
        feed_->Set(nullptr);
        publisher_.reset();
        return;
    }
    if (publisher_ && publisher_->Settings() == mqtt)
        return;
    // The feed lets go first: a poller's thread could otherwise call the publisher while it is
    // being destroyed.
    feed_->Set(nullptr);
    publisher_.reset();
    if (!mqtt.enabled)
        return;
    QHash<QString, QString> names;
    for (const MasterSettings& m : settings_.masters)
        names.insert(m.Key(), m.name);
    publisher_ = std::make_unique<MqttPublisher>(mqtt, settings_.archive, names);
    publisher_->SetLog([](const QString& line, bool fault) {
        journal::Write(fault ? Priority::Warning : Priority::Notice,
                       QStringLiteral("MQTT: ") + line);
    });
    // The held set is given before Start and the feed opens after it, so pollers reach the
    // publisher only once it has been started.
    publishHeld();
    publisher_->Start();
    feed_->Set(publisher_.get());
    journal::Write(Priority::Notice,
                   QStringLiteral("MQTT: publikowanie do %1 (%2)").arg(mqtt.Broker(), mqtt.prefix));
}

// Works in a fixed order: pollers without a lease are stopped, MASTERs without a poller are tried,
// and the publisher learns the outcome. A MASTER just lost may thus be tried again in the same
// tick.
void Collector::leaseTick()
{
    if (stopping_)
        return;
    // A failed check puts all leases in doubt, so all pollers stop; after a good one each key is
    // still asked for singly below.
    if (!pollers_.empty() && !leases_->Check()) {
        journal::Write(Priority::Warning,
                       QStringLiteral("dzierżawy MASTERów utracone: %1").arg(leases_->LastError()));
        // The names are copied because stopPollers erases from pollers_ while it goes through
        // them.
        std::vector<QString> all;
        for (const auto& [name, poller] : pollers_)
            all.push_back(name);
        stopPollers(all, 0, 2000);
    }
    std::vector<QString> lost;
    for (const auto& [name, poller] : pollers_)
        if (!leases_->Held(poller->Settings().Key()))
            lost.push_back(name);
    if (!lost.empty()) {
        for (const QString& name : lost)
            journal::Write(
                Priority::Warning,
                QStringLiteral("%1: dzierżawa utracona, odpytywanie wstrzymane").arg(name));
        stopPollers(lost, 0, 2000);
    }
    // An archive that cannot be reached makes each attempt wait for its
    // connection's time limit: a tick tries MASTERs for LeaseTickBudgetMs
    // at most and the next goes on after the last one tried, so the main
    // loop still answers signals and the watchdog.
    QElapsedTimer spent;
    spent.start();
    const size_t count = settings_.masters.size();
    const size_t start = count > 0 ? nextToTry_ % count : 0;
    size_t tried = 0;
    for (; tried < count && spent.elapsed() < LeaseTickBudgetMs; ++tried) {
        const MasterSettings& m = settings_.masters[(start + tried) % count];
        if (!m.enabled || pollers_.count(m.name))
            continue;
        if (leases_->TryAcquire(m.Key())) {
            journal::Write(Priority::Notice,
                           QStringLiteral("%1: dzierżawa %2 przejęta, odpytywanie rozpoczęte")
                               .arg(m.name, m.Key()));
            standby_.remove(m.name);
            // Made only once the lease is won. The callbacks copy the shared_ptr and do not
            // capture this, so the feed lives as long as a callback that may use it.
            pollers_[m.name] = std::make_unique<MasterPoller>(
                m, *writer_, settings_.logLines,
                [feed = feed_](const ModuleHealth& health) { feed->Health(health); },
                [feed = feed_](const LiveValue& value) { feed->Value(value); });
            continue;
        }
        // standby_ keeps the journal to one line for each wait; winning the lease or a reload that
        // changes the section removes the name, and a later wait is told again.
        if (standby_.contains(m.name))
            continue;
        standby_.insert(m.name);
        // The journal names the holder if one is found, the lookup's error if that fails, and
        // otherwise what LastError gave after the attempt.
        QString holder = leases_->LastError();
        try {
            if (const auto h = MasterLeases::Holder(settings_.archive, m.Key()))
                holder = QStringLiteral("dzierżawę ma %1").arg(h->owner);
        } catch (const Error& e) {
            holder = e.message();
        }
        journal::Write(Priority::Info, QStringLiteral("%1: w rezerwie (%2)").arg(m.name, holder));
    }
    // With 10 MASTERs, start 4 and the time up after 3, the next tick begins at 7; after a full
    // round it begins at 0.
    nextToTry_ = tried < count ? (start + tried) % count : 0;
    publishHeld();
}

void Collector::publishHeld()
{
    if (!publisher_)
        return;
    QSet<QString> held;
    for (const auto& [name, poller] : pollers_)
        held.insert(poller->Settings().Key());
    publisher_->SetHeld(held);
}

// Stops the named pollers and gives up their leases; names without a poller are passed over. All
// are asked to stop before the first wait, and the waits share one deadline, so with waitMs 2000
// ten pollers are waited for about 2 s together, not 20.
void Collector::stopPollers(const std::vector<QString>& names, int graceMs, int waitMs)
{
    for (const QString& name : names)
        if (const auto p = pollers_.find(name); p != pollers_.end())
            p->second->RequestStop(graceMs);
    const QDeadlineTimer deadline(waitMs);
    for (const QString& name : names) {
        const auto p = pollers_.find(name);
        if (p == pollers_.end())
            continue;
        if (!p->second->WaitStopped(int(deadline.remainingTime())))
            journal::Write(
                Priority::Warning,
                QStringLiteral("%1: odpytywanie nie zakończyło się w %2 ms").arg(name).arg(waitMs));
        // The key is copied before erase destroys the poller, and the lease goes back only after
        // that, so that another collector does not begin while this one still polls.
        const QString key = p->second->Settings().Key();
        pollers_.erase(p);
        if (!stopping_ && leases_)
            leases_->Release(key);
    }
}

// Compares the old and the new settings by the MASTER's name, so a MASTER under a new name counts
// as one removed and one added.
void Collector::Reload()
{
    CollectSettings next;
    try {
        next = LoadCollectSettings(settingsPath_, CollectorArchiveFile());
    } catch (const Error& e) {
        journal::Write(
            Priority::Error,
            QStringLiteral("ponowne wczytanie ustawień: %1; bez zmian").arg(e.message()));
        return;
    }
    for (const QString& w : next.warnings)
        journal::Write(Priority::Warning, w);
    if (next.archive != settings_.archive)
        journal::Write(
            Priority::Warning,
            QStringLiteral("zmiana archiwum (%1) działa dopiero po ponownym "
                           "uruchomieniu; archiwum pozostaje %2")
                .arg(ArchiveDescription(next.archive), ArchiveDescription(settings_.archive)));
    // The writer, the leases and the status table were opened on the old archive, so it is carried
    // over into the new settings.
    next.archive = settings_.archive;
    std::vector<QString> gone;
    int changed = 0;
    int removed = 0;
    int added = 0;
    for (const MasterSettings& m : settings_.masters) {
        const MasterSettings* now = Find(next, m.name);
        if (!now)
            ++removed;
        else if (!(*now == m))
            ++changed;
        // A changed MASTER is stopped like a removed one; the tick at the end makes its poller
        // anew from the new settings once it has the lease.
        if ((!now || !(*now == m)) && pollers_.count(m.name))
            gone.push_back(m.name);
        if (!now || !(*now == m))
            standby_.remove(m.name);
        // A standby's MASTER that left the file or moved is no longer tried.
        if ((!now || now->Key() != m.Key()) && !pollers_.count(m.name))
            leases_->Release(m.Key());
    }
    for (const MasterSettings& m : next.masters)
        if (!Find(settings_, m.name))
            ++added;
    stopPollers(gone, 1000, 2000);
    const int statusSeconds = next.statusSeconds;
    settings_ = std::move(next);
    // An unchanged period leaves the timer running, so a reload does not put off the next status.
    if (statusTimer_.interval() != statusSeconds * 1000)
        statusTimer_.start(statusSeconds * 1000);
    journal::Write(Priority::Notice,
                   QStringLiteral("ustawienia wczytane ponownie: dodane %1, zmienione %2, "
                                  "usunięte %3")
                       .arg(added)
                       .arg(changed)
                       .arg(removed));
    startPublisher();
    leaseTick();
    writeStatus();
}

// With budgetMs 8000 the pollers get 4000 ms of grace and are waited for until about 6000; the
// writer has what is left until 8000, more if the pollers end sooner. A late part makes the result
// false, but the later steps still run.
bool Collector::Stop(int budgetMs)
{
    const QDeadlineTimer deadline(budgetMs);
    QElapsedTimer took;
    took.start();
    journal::Write(Priority::Notice, QStringLiteral("%1: zatrzymywanie").arg(owner_));
    // Set first: from here on leaseTick and writeStatus return at once, so no poller starts and no
    // regular status row replaces the last ones.
    stopping_ = true;
    leaseTimer_.stop();
    statusTimer_.stop();
    bool inTime = true;
    // The replies under way get most of the time; the writer's commit the rest.
    const int grace = budgetMs / 2;
    for (const auto& [name, poller] : pollers_)
        poller->RequestStop(grace);
    const QDeadlineTimer pollersBy(budgetMs * 3 / 4);
    for (const auto& [name, poller] : pollers_)
        if (!poller->WaitStopped(int(pollersBy.remainingTime()))) {
            journal::Write(Priority::Warning,
                           QStringLiteral("%1: odpytywanie nie zakończyło się na czas").arg(name));
            inTime = false;
        }
    if (writer_ && !writer_->Drain(int(deadline.remainingTime()))) {
        journal::Write(Priority::Error,
                       QStringLiteral("archiwum: nie wszystko zapisane przed końcem"));
        inTime = false;
    }
    // After the writer: what it committed last may still go out.
    feed_->Set(nullptr);
    publisher_.reset();
    if (writer_) {
        const ArchiveWriter::State state = writer_->Current();
        if (state.backlog > 0)
            journal::Write(Priority::Error,
                           QStringLiteral("archiwum: %1 rekordów nie zapisanych (%2)")
                               .arg(state.backlog)
                               .arg(state.fault));
    }
    if (inTime) {
        pollers_.clear();
        // The rows of this collector no longer tell the truth: they are
        // written once more, as not polled.
        if (status_) {
            std::vector<MasterStatus> rows;
            const QDateTime now = QDateTime::currentDateTimeUtc();
            for (const MasterSettings& m : settings_.masters)
                if (m.enabled)
                    rows.push_back({m.Key(), m.name, owner_, false, false, {}, 0, 0, now});
            // The collector ends either way, so a failed write is not told and does not change the
            // result.
            try {
                status_->Write(owner_, rows);
            } catch (const Error&) {
            }
        }
    }
    // The leases are kept past the last commit and the last status rows, so that this collector
    // gives them up only after both.
    leases_.reset();
    journal::Write(Priority::Notice,
                   QStringLiteral("%1: zakończono w %2 ms").arg(owner_).arg(took.elapsed()));
    return inTime;
}

void Collector::DumpLogs()
{
    for (const auto& [name, poller] : pollers_)
        poller->DumpLog(QStringLiteral("SIGUSR1"));
}

void Collector::writeStatus()
{
    if (!status_ || stopping_)
        return;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const ArchiveWriter::State archive = writer_->Current();
    // One writer serves all MASTERs, so each row carries the same number, the sum of its backlog
    // and its queue, and not a share of its own.
    const auto backlog =
        static_cast<qint64>(archive.backlog) + static_cast<qint64>(writer_->Queued());
    std::vector<MasterStatus> rows;
    for (const MasterSettings& m : settings_.masters) {
        if (!m.enabled)
            continue;
        MasterStatus row{m.Key(), m.name, owner_, false, false, {}, 0, backlog, now};
        if (const auto p = pollers_.find(m.name); p != pollers_.end()) {
            const PollerStatus s = p->second->Status();
            row.holder = true;
            row.connected = s.connected;
            row.lastGoodExchange = s.lastGoodExchange;
            row.recordsLastMinute = s.recordsLastMinute;
        }
        rows.push_back(row);
    }
    try {
        status_->Write(owner_, rows);
        if (!statusFault_.isEmpty())
            journal::Write(Priority::Notice, QStringLiteral("tabela stanu: zapis znów działa"));
        statusFault_.clear();
    } catch (const Error& e) {
        // A fault that repeats with the same text is told once; a new text is told again, and a
        // success clears it.
        if (statusFault_ != e.message())
            journal::Write(Priority::Warning, QStringLiteral("tabela stanu: %1").arg(e.message()));
        statusFault_ = e.message();
    }
    // Outside the try, so systemd gets its line even when the table cannot be written.
    systemd::Status(StatusLine());
}

// Counted afresh from the pollers at each call. With one of two enabled MASTERs polled, connected
// and at 120 records it begins "1/2 MASTERów odpytywanych (1 połączonych), 120 rekordów/min"; an
// archive fault and the publisher's state follow only when there is one.
QString Collector::StatusLine() const
{
    int enabled = 0;
    for (const MasterSettings& m : settings_.masters)
        enabled += m.enabled ? 1 : 0;
    int connected = 0;
    qint64 records = 0;
    for (const auto& [name, poller] : pollers_) {
        const PollerStatus s = poller->Status();
        connected += s.connected ? 1 : 0;
        records += s.recordsLastMinute;
    }
    QString line = QStringLiteral("%1/%2 MASTERów odpytywanych (%3 połączonych), %4 rekordów/min")
                       .arg(pollers_.size())
                       .arg(enabled)
                       .arg(connected)
                       .arg(records);
    if (!archiveFault_.isEmpty())
        line += QStringLiteral("; archiwum: ") + archiveFault_;
    if (publisher_)
        line += QStringLiteral("; MQTT ") + PublisherStatusText(publisher_->Status());
    return line;
}
