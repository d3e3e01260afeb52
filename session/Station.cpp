#include "session/Station.h"

#include "discovery/Discovery.h"
#include "link/Waiting.h"
#include "model/Convert.h"
#include "model/Error.h"

#include <QCoreApplication>
#include <QLocale>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QTime>
#include <algorithm>
#include <chrono>
#include <utility>

namespace
{

// How often the archive, while it is behind, is tried again.
constexpr int ArchiveRetryMs = 5000;

int PeriodMs(qint64 seconds)
{
    return int(std::min(seconds, Station::LongestPeriodSeconds) * 1000);
}

// A period change restarts the count; setting the period the timer already has
// changes nothing.
void ApplyPeriod(QTimer& timer, qint64 seconds)
{
    if (seconds <= 0) {
        timer.stop();
        return;
    }
    if (!timer.isActive() || timer.interval() != PeriodMs(seconds))
        timer.start(PeriodMs(seconds));
}

// Relay buttons of a station that nobody watches: nothing to show.
class NoRelayButtons final : public RelayButtons
{
public:
    bool IsChecked(int) const override { return false; }
    void Show(int) override {}
};

// The text of the error being handled, as the standard error box shows it.
QString CurrentErrorText()
{
    try {
        throw;
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

} // namespace

const std::vector<int>& Station::DefaultReconnectPausesMs()
{
    static const std::vector<int> pauses{1000, 2000, 5000, 10000, 30000};
    return pauses;
}

Station::Station(ArchiveSettings archive, Controls controls, QObject* parent)
    : QObject(parent), previewGrid_(Preview::Columns()), analogGrid_(ModuleConfig::AnalogColumns()),
      contactGrid_(ModuleConfig::ContactColumns()), archiveSettings_(archive),
      ownWriter_(std::make_unique<ArchiveWriter>(std::move(archive), ArchiveRetryMs))
{
    writer_ = ownWriter_.get();
    keptContext_ = writer_;
    setUp(std::move(controls));
    QObject::connect(writer_, &ArchiveWriter::Changed, this, [this] { ReportArchive(); });
    QObject::connect(writer_, &ArchiveWriter::Fault, this, &Station::ArchiveFault);
    QObject::connect(writer_, &ArchiveWriter::Conversion, this, &Station::ArchiveConversion);
    QObject::connect(writer_, &ArchiveWriter::ConversionFailed, this,
                     &Station::ArchiveConversionFailed);
}

// The shared writer's state is told once, by whoever owns it, not by each of
// hundreds of stations after every transaction.
Station::Station(ArchiveWriter& sharedWriter, CommandLog::Limits logLimits, QObject* parent)
    : QObject(parent), log_(logLimits), previewGrid_(Preview::Columns()),
      analogGrid_(ModuleConfig::AnalogColumns()), contactGrid_(ModuleConfig::ContactColumns()),
      archiveSettings_(sharedWriter.Settings()), writer_(&sharedWriter), keptContext_(this),
      listRows_(false)
{
    setUp({});
}

void Station::makeDownloadAndPreview()
{
    download_ = std::make_unique<RecordDownload>(link_, model_, *records_,
                                                 [this](int row) { emit RowListed(row); });
    download_->SetPipeline(this);
    preview_ = std::make_unique<Preview>(link_, model_, previewGrid_, *records_);
}

// Between passes only: the pass's own replies are handed over by then. A
// reply still waiting for the writer keeps its texts (the records share
// them) but never comes back to the list, which a collector does not list.
void Station::renewListIfFull()
{
    if (listRows_ || records_->Pool().Size() < RenewAtTexts)
        return;
    // Whoever listens to the preview's rows (the alarms, the publisher)
    // listens to the new one; the old preview and list go after it.
    const std::unique_ptr<RecordList> oldList =
        std::exchange(records_, std::make_unique<RecordList>());
    const std::unique_ptr<Preview> oldPreview = std::move(preview_);
    download_.reset();
    makeDownloadAndPreview();
    preview_->TakeShownListeners(*oldPreview);
}

void Station::setUp(Controls controls)
{
    link_.SetHealth(&health_);
    // A row of the preview for each module; the settings' grids a row for each
    // channel, named in their first column.
    previewGrid_.AppendRows(ModuleCount);
    analogGrid_.AppendRows(AnalogCount);
    for (int k = 0; k < AnalogCount; ++k)
        analogGrid_.SetText(AnalogChannelColumn, k, ChannelNames[size_t(k)]);
    contactGrid_.AppendRows(ChannelCount - AnalogCount);
    for (int j = 0; j < ChannelCount - AnalogCount; ++j)
        contactGrid_.SetText(ContactChannelColumn, j,
                             ChannelNames[size_t(AnalogCount) + size_t(j)]);
    if (!controls.relays) {
        noRelays_ = std::make_unique<NoRelayButtons>();
        controls.relays = noRelays_.get();
    }
    if (!controls.selectedItem)
        controls.selectedItem = [] { return -1; };
    if (!controls.itemCount)
        controls.itemCount = [] { return 0; };
    makeDownloadAndPreview();
    config_ = std::make_unique<ModuleConfig>(link_, model_, analogGrid_, contactGrid_,
                                             *controls.relays, std::move(controls.selectedItem),
                                             std::move(controls.itemCount));
    QObject::connect(&downloadTimer_, &QTimer::timeout, this, [this] { DownloadTick(); });
    QObject::connect(&previewTimer_, &QTimer::timeout, this, [this] { PreviewTick(); });
    // Not passed over during a wait: a loss noticed then must be told at once.
    QObject::connect(&link_, &MasterLink::ConnectionLost, this, [this] { connectionLost(); });
    // Not passed over during a wait, or the attempt would be lost: the attempt
    // itself waits until the wait is over.
    reconnect_.setSingleShot(true);
    QObject::connect(&reconnect_, &QTimer::timeout, this, [this] { reconnectTimer(); });
}

Station::~Station()
{
    link_.SetHealth(nullptr);
    if (!ownWriter_)
        writer_->Forget(this);
}

void Station::SetMaster(const QString& address, const QString& port)
{
    address_ = address;
    port_ = port;
}

void Station::Open(int port)
{
    link_.Open(address_, port);
    // The operator's disconnection stopped the download; on every page it
    // goes on with the next connection, wherever the window stands.
    if (downloadOnEveryPage_)
        startIfPeriod(downloadTimer_, downloadSeconds_);
    tellDownloadHeld();
    emit Opened();
}

void Station::RunDiscovery()
{
    const QStringList items = Discover(link_, model_);
    emit Discovered(items);
    config_->ShowModuleSettings();
}

void Station::Close()
{
    StopReconnecting();
    downloadTimer_.stop();
    previewTimer_.stop();
    if (link_.Connected())
        link_.Close();
    tellDownloadHeld();
    emit Closed();
}

void Station::SetDownloadPeriod(qint64 seconds)
{
    downloadSeconds_ = seconds;
    ApplyPeriod(downloadTimer_, seconds);
    tellDownloadHeld();
}

void Station::SetPreviewPeriod(qint64 seconds)
{
    previewSeconds_ = seconds;
    ApplyPeriod(previewTimer_, seconds);
}

void Station::RestorePeriods(qint64 downloadSeconds, qint64 previewSeconds)
{
    downloadSeconds_ = std::max<qint64>(downloadSeconds, 0);
    previewSeconds_ = std::max<qint64>(previewSeconds, 0);
    if (downloadSeconds_ > 0)
        downloadTimer_.setInterval(PeriodMs(downloadSeconds_));
    if (previewSeconds_ > 0)
        previewTimer_.setInterval(PeriodMs(previewSeconds_));
    if (downloadOnEveryPage_)
        startIfPeriod(downloadTimer_, downloadSeconds_);
    tellDownloadHeld();
}

// A timer that is started keeps the period last set.
void Station::startIfPeriod(QTimer& timer, qint64 seconds)
{
    if (seconds > 0 && !timer.isActive())
        timer.start(PeriodMs(seconds));
}

void Station::ShowPage(Page page)
{
    page_ = page;
    switch (page) {
    case Page::Records:
        previewTimer_.stop();
        startIfPeriod(downloadTimer_, downloadSeconds_);
        break;
    case Page::Preview:
        if (!downloadOnEveryPage_)
            downloadTimer_.stop();
        startIfPeriod(previewTimer_, previewSeconds_);
        break;
    case Page::Settings:
        if (!downloadOnEveryPage_)
            downloadTimer_.stop();
        previewTimer_.stop();
        break;
    case Page::Log:
        break;
    }
    if (downloadOnEveryPage_)
        startIfPeriod(downloadTimer_, downloadSeconds_);
    tellDownloadHeld();
}

// Turned off, the page shown holds the download as its rule says; turned on,
// the download runs at once.
void Station::SetDownloadOnEveryPage(bool on)
{
    downloadOnEveryPage_ = on;
    if (on)
        startIfPeriod(downloadTimer_, downloadSeconds_);
    else if (page_ == Page::Preview || page_ == Page::Settings)
        downloadTimer_.stop();
    tellDownloadHeld();
}

bool Station::DownloadHeldByPage() const
{
    return !downloadOnEveryPage_ && downloadSeconds_ > 0 && !downloadTimer_.isActive() &&
           page_ != Page::Records;
}

void Station::tellDownloadHeld()
{
    const bool held = DownloadHeldByPage();
    if (held == downloadHeld_)
        return;
    downloadHeld_ = held;
    emit DownloadHeld(held);
}

// A tick that comes while a pass or its error box is still up is passed over:
// a modal box runs its own message loop, and ticks must neither stack boxes
// nor start a pass inside a pass. So the failure is told here, while the flag
// still holds; the flag is restored on every way out.
void Station::runPass(const std::function<void()>& pass)
{
    if (Busy())
        return;
    const auto ended = qScopeGuard([this] { emit PassEnded(); });
    const QScopedValueRollback<bool> running(passRunning_, true);
    QString failure;
    try {
        pass();
    } catch (const WaitEnded& e) {
        failure = e.message();
    } catch (...) {
        failure = CurrentErrorText();
    }
    if (failure.isEmpty())
        return;
    // The loss of the connection while the link comes back by itself is told
    // in the status line, not in a box that would hold the attempts up until
    // someone closes it.
    if (reconnect_.isActive()) {
        emit ReconnectNote(reconnectNote_); // the wait's end cleared it
        return;
    }
    emit PassFailed(failure);
}

void Station::DownloadTick()
{
    if (writer_->Queued() > queueBound_)
        return;
    runPass([this] { download_->RunDownloadPass(); });
    if (!Busy())
        renewListIfFull();
}

void Station::PreviewTick()
{
    runPass([this] { preview_->RunPreviewPass(); });
    if (!Busy())
        renewListIfFull();
}

bool Station::RunExclusive(const std::function<void()>& body)
{
    if (Busy())
        return false;
    const auto ended = qScopeGuard([this] { emit PassEnded(); });
    const QScopedValueRollback<bool> running(passRunning_, true);
    body();
    return true;
}

// The whole-memory read keeps its records in the archive alone: it lists only
// those the archive did not hold, and a trend follows the download.
std::unique_ptr<MemoryRead> Station::ReadWholeMemory(int module)
{
    return std::make_unique<MemoryRead>(link_, model_, *records_, archiveOnly_, module,
                                        [this](int row) { emit RowListed(row); });
}

// The archive first; once it has the records the decoder lists them, then
// the subscribers get them. Copied for the subscribers only while there are any.
void Station::Submit(std::vector<MeasuredRecord> records, Kept kept)
{
    // A collector's hundreds of stations share the writer: each waits here,
    // a reply at a time, while it is ahead by more than its bound, since a
    // pass of full replies is 22,000 records and all of them may start at
    // once (the window's station holds its download back at the next pass).
    if (!listRows_)
        while (writer_->Queued() > queueBound_ && !(held_ && held_()))
            writer_->WaitForRoom(queueBound_, 100);
    std::vector<MeasuredRecord> forSubscribers;
    if (!subscribers_.empty())
        forSubscribers = records;
    const auto handedOver =
        listingClock_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    writer_->Submit(
        Master(), std::move(records),
        [this, kept = std::move(kept), forSubscribers = std::move(forSubscribers),
         handedOver](const std::vector<char>& isNew) {
            if (listRows_)
                kept(isNew);
            emit Stored(int(isNew.size()), int(std::count(isNew.begin(), isNew.end(), char(1))));
            if (listingClock_)
                listingClock_(std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::steady_clock::now() - handedOver)
                                  .count());
            std::vector<char> told = isNew;
            if (!forSubscribers.empty())
                for (RecordSink* s : subscribers_)
                    s->Store(forSubscribers, &told);
        },
        keptContext_);
}

void Station::ArchiveOnly::Submit(std::vector<MeasuredRecord> records, Kept kept)
{
    station_.writer_->Submit(station_.Master(), std::move(records), std::move(kept),
                             station_.keptContext_);
}

void Station::Subscribe(RecordSink* subscriber)
{
    if (std::find(subscribers_.begin(), subscribers_.end(), subscriber) == subscribers_.end())
        subscribers_.push_back(subscriber);
}

void Station::Unsubscribe(RecordSink* subscriber)
{
    std::erase(subscribers_, subscriber);
}

void Station::SetReconnecting(bool on)
{
    reconnecting_ = on;
    if (!on && reconnect_.isActive()) {
        StopReconnecting();
        emit ReconnectNote(QStringLiteral("Ponowne łączenie wyłączone"));
    }
}

void Station::connectionLost()
{
    emit Closed();
    if (reconnecting_)
        scheduleReconnect(QStringLiteral("Połączenie z systemem zostało przerwane"));
}

// The next attempt after its pause; each is told in the status line.
void Station::scheduleReconnect(const QString& why)
{
    const size_t last = reconnectPausesMs_.size() - 1;
    const int pause = reconnectPausesMs_[std::min(size_t(reconnectAttempts_), last)];
    reconnectNote_ = QStringLiteral("%1; ponowna próba połączenia za %2 s")
                         .arg(why, QLocale(QLocale::Polish).toString(pause / 1000.0, 'g', 3));
    emit ReconnectNote(reconnectNote_);
    reconnect_.start(pause);
}

void Station::StopReconnecting()
{
    reconnect_.stop();
    reconnectAttempts_ = 0;
}

// An attempt waits until no pass and no box is up (Busy), then connects and
// runs discovery as the operator's connect does; the timers' passes go on by
// themselves.
void Station::reconnectTimer()
{
    if (link_.Connected()) {
        StopReconnecting();
        return;
    }
    if (Busy()) {
        reconnect_.start(100);
        return;
    }
    const auto ended = qScopeGuard([this] { emit PassEnded(); });
    ++reconnectAttempts_;
    const int attempt = reconnectAttempts_;
    emit ReconnectNote(
        QStringLiteral("Łączenie ponowne z %1:%2 (próba %3)...").arg(address_, port_).arg(attempt));
    QString failure; // told once the pass's flag is down again
    {
        const QScopedValueRollback<bool> running(passRunning_, true);
        try {
            Open(StrToInt(port_));
        } catch (const WaitEnded& e) {
            StopReconnecting();
            emit ReconnectNote(QStringLiteral("Łączenie ponowne przerwane"));
            failure = e.message();
        } catch (...) {
            scheduleReconnect(
                QStringLiteral("Nie można połączyć się z systemem (próba %1)").arg(attempt));
            return;
        }
        if (failure.isEmpty()) {
            try {
                RunDiscovery();
            } catch (const WaitEnded& e) {
                failure = e.message();
            } catch (...) {
                if (!link_.Connected()) {
                    // Lost again: the loss has scheduled the next attempt; its
                    // note stands again once the wait that cleared it is over.
                    emit ReconnectNote(reconnectNote_);
                    return;
                }
                failure = CurrentErrorText();
            }
        }
    }
    if (!failure.isEmpty()) {
        emit PassFailed(failure);
        return;
    }
    StopReconnecting();
    emit ReconnectNote(QStringLiteral("Połączono ponownie z %1:%2 (próba %3, %4)")
                           .arg(address_, port_)
                           .arg(attempt)
                           .arg(QTime::currentTime().toString(QStringLiteral("hh:mm:ss"))));
}

void Station::RetryArchive()
{
    writer_->Retry();
}

void Station::ReconfigureArchive(ArchiveSettings settings)
{
    archiveSettings_ = settings;
    writer_->Reconfigure(std::move(settings));
}

// The writer's `kept` calls wait in the event queue once it has drained; only
// they are delivered here, so no other handler runs meanwhile.
bool Station::FlushArchive(int ms)
{
    writer_->Retry();
    return ListWhatIsKept(ms);
}

bool Station::ListWhatIsKept(int ms)
{
    const bool drained = writer_->Drain(ms);
    QCoreApplication::sendPostedEvents(keptContext_, QEvent::MetaCall);
    return drained;
}

void Station::ReportArchive()
{
    const ArchiveWriter::State state = writer_->Current();
    emit ArchiveState(state.backlog, state.lost, state.fault);
}
