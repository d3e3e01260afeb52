#include "collect/MasterPoller.h"

#include "collect/Journal.h"
#include "link/Waiting.h"
#include "model/Error.h"
#include "publish/MqttPayload.h"
#include "publish/PreviewValues.h"
#include "session/Station.h"
#include "session/StationAlarms.h"

#include <QSysInfo>
#include <QTimer>
#include <array>
#include <chrono>
#include <condition_variable>

namespace
{

// What all stations together may have waiting for the shared writer: some
// 5 MB, and what a stop must commit within its 2 s.
constexpr size_t QueueBound = 50'000;

// How long a stopping station's close may wait for its link.
constexpr int StopCloseMs = 200;

qint64 SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The station's thread waits for the link's worker blocked, but a stop of the
// collector ends the wait once its grace is over: the reply under way may
// finish, a MASTER that does not answer does not hold the stop up.
class StopWaiting final : public Waiting
{
public:
    bool Wait(const QString&, const std::function<bool()>& done) override
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (done())
                return true;
            const qint64 stopAt = stopAt_.load();
            const qint64 now = SteadyMs();
            if (stopAt >= 0 && now >= stopAt)
                return false;
            const qint64 pause = stopAt >= 0 ? std::min<qint64>(stopAt - now, 100) : 100;
            wake_.wait_for(lock, std::chrono::milliseconds(pause));
        }
    }

    void Wake() override
    {
        const std::lock_guard lock(mutex_);
        wake_.notify_all();
    }

    void StopAfter(int ms)
    {
        stopAt_ = SteadyMs() + ms;
        Wake();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<qint64> stopAt_{-1};
};

// Records kept by the second of their keeping, for the last minute's count.
class MinuteCount
{
public:
    void Add(qint64 records)
    {
        const qint64 second = SteadyMs() / 1000;
        Slot& slot = slots_[size_t(second % 60)];
        if (slot.second != second)
            slot = {second, 0};
        slot.records += records;
    }

    qint64 Total() const
    {
        const qint64 second = SteadyMs() / 1000;
        qint64 total = 0;
        for (const Slot& slot : slots_)
            if (second - slot.second < 60)
                total += slot.records;
        return total;
    }

private:
    struct Slot {
        qint64 second = -1000;
        qint64 records = 0;
    };
    std::array<Slot, 60> slots_{};
};

} // namespace

// The poller's half on the station's thread.
class PollerWorker final : public QObject
{
public:
    PollerWorker(MasterPoller& poller, ArchiveWriter& writer, int logLines)
        : poller_(poller), writer_(writer), logLines_(logLines)
    {
    }

    void Start();
    void Stop();
    void DumpLog(const QString& why)
    {
        if (station_)
            journal::DumpLog(station_->Log(), name(), why);
    }

    StopWaiting waiting;
    std::atomic<bool> stopping{false};

private:
    QString name() const { return poller_.settings_.name; }
    void connectNow();
    void retryLater(const QString& why);
    void publish();

    MasterPoller& poller_;
    ArchiveWriter& writer_;
    const int logLines_;
    std::unique_ptr<Station> station_;
    // The collector polls only the MASTERs whose lease it holds: it
    // evaluates their alarms for as long as it polls them.
    std::unique_ptr<StationAlarms> alarms_;
    QTimer* retry_ = nullptr; // made on the station's thread
    int attempts_ = 0;
    bool passFailed_ = false;
    bool logDumped_ = false; // since the last pass without a fault
    bool connected_ = false;
    QDateTime lastGood_;
    MinuteCount minute_;
    qint64 nextHealthMs_ = 0;
    StaleValues stale_; // the rows of the preview told stale
};

void PollerWorker::Start()
{
    const MasterSettings& m = poller_.settings_;
    station_ = std::make_unique<Station>(writer_, RingLimits(logLines_));
    station_->SetMaster(m.address, QString::number(m.port));
    station_->Link().SetWaiting(&waiting);
    station_->HoldPassesWhile([this] { return stopping.load(); });
    station_->SetQueueBound(QueueBound);
    station_->SetDownloadOnEveryPage(true);
    station_->RestorePeriods(m.downloadSeconds, m.previewSeconds);
    // The preview runs only on its page; the download runs on every page.
    if (m.previewSeconds > 0)
        station_->ShowPage(Station::Page::Preview);
    station_->SetReconnecting(true);
    alarms_ = std::make_unique<StationAlarms>(*station_, QStringLiteral("telvaro-collect ") +
                                                             QSysInfo::machineHostName());
    QObject::connect(alarms_.get(), &StationAlarms::StoreState, this, [this](const QString& fault) {
        journal::Write(fault.isEmpty() ? journal::Priority::Info : journal::Priority::Warning,
                       fault.isEmpty() ? QStringLiteral("%1: alarmy zapisywane").arg(name())
                                       : QStringLiteral("%1: alarmy: %2").arg(name(), fault));
    });
    alarms_->SetEvaluating(true);
    if (poller_.value_)
        station_->LivePreview().SetShownListener(this, [this](int row) {
            for (const LiveValue& v :
                 PreviewValues(station_->LivePreview(), station_->Model(), name(), row,
                               QDateTime::currentMSecsSinceEpoch()))
                poller_.value_(v);
        });

    QObject::connect(station_.get(), &Station::Opened, this, [this] {
        connected_ = true;
        journal::Write(journal::Priority::Info,
                       QStringLiteral("%1: połączono z %2").arg(name(), station_->Master()));
        publish();
    });
    QObject::connect(station_.get(), &Station::Closed, this, [this] {
        if (connected_ && !stopping)
            journal::Write(journal::Priority::Warning,
                           QStringLiteral("%1: rozłączono z %2").arg(name(), station_->Master()));
        connected_ = false;
        publish();
    });
    QObject::connect(station_.get(), &Station::ReconnectNote, this, [this](const QString& note) {
        if (!note.isEmpty() && !stopping)
            journal::Write(journal::Priority::Notice, name() + QStringLiteral(": ") + note);
    });
    QObject::connect(station_.get(), &Station::Discovered, this, [this](const QStringList& items) {
        journal::Write(journal::Priority::Info,
                       QStringLiteral("%1: znaleziono modułów: %2").arg(name()).arg(items.size()));
    });
    QObject::connect(station_.get(), &Station::PassFailed, this, [this](const QString& message) {
        passFailed_ = true;
        if (stopping)
            return;
        journal::Write(journal::Priority::Warning, name() + QStringLiteral(": ") + message);
        // Once a fault, not at every pass that meets it again.
        if (!logDumped_) {
            logDumped_ = true;
            journal::DumpLog(station_->Log(), name(), message);
        }
    });
    QObject::connect(station_.get(), &Station::PassEnded, this, [this] {
        if (!passFailed_ && station_->Connected()) {
            lastGood_ = QDateTime::currentDateTimeUtc();
            logDumped_ = false;
        }
        passFailed_ = false;
        publish();
        if (poller_.health_ && SteadyMs() >= nextHealthMs_) {
            nextHealthMs_ = SteadyMs() + MasterPoller::HealthEveryMs;
            for (const int m : station_->Model().PresentModules())
                poller_.health_(HealthOf(station_->Health(), name(), m));
        }
    });
    QObject::connect(station_.get(), &Station::Stored, this,
                     [this](int records, int) { minute_.Add(records); });

    retry_ = new QTimer(this);
    retry_->setSingleShot(true);
    QObject::connect(retry_, &QTimer::timeout, this, [this] { connectNow(); });
    // The status's minute moves on while nothing comes, and the preview's
    // rows grow stale with time alone.
    auto* tick = new QTimer(this);
    QObject::connect(tick, &QTimer::timeout, this, [this] {
        publish();
        if (poller_.value_ && poller_.settings_.previewSeconds > 0)
            for (const LiveValue& v : stale_.Take(station_->LivePreview(), station_->Model(),
                                                  name(), poller_.settings_.previewSeconds))
                poller_.value_(v);
    });
    tick->start(1000);
    connectNow();
}

// The first connection, and one after a discovery that failed; a loss once
// connected is the station's own reconnection's.
void PollerWorker::connectNow()
{
    if (stopping || station_->Connected() || station_->Reconnecting())
        return;
    ++attempts_;
    try {
        station_->Open(station_->Port().toInt());
    } catch (...) {
        try {
            throw;
        } catch (const Error& e) {
            retryLater(e.message());
        } catch (...) {
            retryLater(QStringLiteral("nieznany błąd"));
        }
        return;
    }
    try {
        station_->RunDiscovery();
        attempts_ = 0;
        lastGood_ = QDateTime::currentDateTimeUtc();
        publish();
        return;
    } catch (const Error& e) {
        if (stopping)
            return;
        journal::Write(
            journal::Priority::Warning,
            QStringLiteral("%1: wykrywanie modułów nie powiodło się: %2").arg(name(), e.message()));
        journal::DumpLog(station_->Log(), name(), e.message());
    }
    // Lost meanwhile: the station reconnects by itself; still connected: the
    // MASTER answered wrongly, so the connection starts anew later.
    if (station_->Connected()) {
        try {
            station_->Close();
        } catch (...) {
            return; // only a stop ends the close's wait
        }
        station_->SetReconnecting(true);
    }
    if (!station_->Reconnecting())
        retryLater(QStringLiteral("wykrywanie modułów nie powiodło się"));
}

void PollerWorker::retryLater(const QString& why)
{
    if (stopping)
        return;
    const std::vector<int>& pauses = Station::DefaultReconnectPausesMs();
    const int pause = pauses[std::min(size_t(attempts_ - 1), pauses.size() - 1)];
    journal::Write(journal::Priority::Warning,
                   QStringLiteral("%1: nie można połączyć się z %2 (%3); ponowna próba za %4 s")
                       .arg(name(), station_->Master(), why)
                       .arg(pause / 1000));
    retry_->start(pause);
}

void PollerWorker::publish()
{
    const std::lock_guard lock(poller_.statusMutex_);
    poller_.status_ = {connected_, lastGood_, minute_.Total()};
}

void PollerWorker::Stop()
{
    if (retry_)
        retry_->stop();
    if (station_) {
        // The close itself waits for the link's worker: a wait the stop's
        // grace would end at once, and what it throws must not reach the
        // event loop.
        waiting.StopAfter(StopCloseMs);
        try {
            station_->Close();
        } catch (...) {
        }
        alarms_.reset();
        station_.reset();
    }
    connected_ = false;
    publish();
    thread()->quit();
}

MasterPoller::MasterPoller(MasterSettings settings, ArchiveWriter& writer, int logLines,
                           HealthSink health, ValueSink value, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), health_(std::move(health)),
      value_(std::move(value))
{
    thread_.setObjectName(QStringLiteral("MASTER ") + settings_.name);
    worker_ = new PollerWorker(*this, writer, logLines);
    worker_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    QObject::connect(&thread_, &QThread::started, worker_, [w = worker_] { w->Start(); });
    thread_.start();
}

MasterPoller::~MasterPoller()
{
    RequestStop(0);
    thread_.wait();
}

void MasterPoller::RequestStop(int graceMs)
{
    if (!thread_.isRunning() || worker_->stopping.exchange(true))
        return;
    worker_->waiting.StopAfter(graceMs);
    QMetaObject::invokeMethod(
        worker_, [w = worker_] { w->Stop(); }, Qt::QueuedConnection);
}

bool MasterPoller::WaitStopped(int ms)
{
    return thread_.wait(QDeadlineTimer(std::max(ms, 0)));
}

bool MasterPoller::Stopped() const
{
    return thread_.isFinished();
}

PollerStatus MasterPoller::Status() const
{
    const std::lock_guard lock(statusMutex_);
    return status_;
}

void MasterPoller::DumpLog(const QString& why)
{
    if (!thread_.isRunning() || worker_->stopping.load())
        return;
    QMetaObject::invokeMethod(
        worker_, [w = worker_, why] { w->DumpLog(why); }, Qt::QueuedConnection);
}
