#pragma once

#include "archive/ArchiveSettings.h"
#include "config/ModuleConfig.h"
#include "link/BusHealth.h"
#include "link/CommandLog.h"
#include "link/MasterLink.h"
#include "model/GridModel.h"
#include "model/MeasuredRecord.h"
#include "model/SystemModel.h"
#include "monitor/MemoryRead.h"
#include "monitor/Preview.h"
#include "monitor/RecordDownload.h"
#include "monitor/RecordList.h"
#include "session/ArchiveWriter.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

// What the station asks of whoever shows it: the relay buttons as shown,
// and the module list's selected item (-1: none) and item count. A station
// without a window gets buttons that show nothing and no selection.
struct StationControls {
    RelayButtons* relays = nullptr;
    std::function<int()> selectedItem;
    std::function<int()> itemCount;
};

// One MASTER's station, without a window: the connection and its command log,
// the system model, the passes (discovery, the record download, the live
// preview, the whole-memory read, the module settings and relays), the
// reconnection after a loss, the archive's supervision and the one fan-out of
// every reply's records: the archive first, then the list, then whoever
// subscribed (the trends).
//
// It tells what happens by signals and shows nothing itself. Passes run one at
// a time: a tick that comes while a pass runs, or while the box that a failed
// pass raised is still open (its signal is handled before the pass lets go),
// or while whoever shows the station holds the passes (HoldPassesWhile), is
// passed over. Nothing that a pass throws leaves the station: it is told by
// PassFailed.
class Station final : public QObject, private RecordPipeline
{
    Q_OBJECT
public:
    using Controls = StationControls;

    // The pauses before each attempt to reconnect (the last one repeats).
    static const std::vector<int>& DefaultReconnectPausesMs();

    explicit Station(ArchiveSettings archive, Controls controls = {}, QObject* parent = nullptr);
    // A station of a collector: the archive's writer is shared by the
    // stations of all its MASTERs (each `kept` comes on this station's
    // thread), the command log keeps what `logLimits` allow, and the rows are
    // not listed (nobody shows them, and the list would grow for as long as
    // the collector runs): Stored tells what each reply kept.
    Station(ArchiveWriter& sharedWriter, CommandLog::Limits logLimits, QObject* parent = nullptr);
    ~Station() override;

    // The parts, for the views that show them.
    CommandLog& Log() { return log_; }
    MasterLink& Link() { return link_; }
    SystemModel& Model() { return model_; }
    RecordList& Records() { return *records_; }
    GridModel& PreviewGrid() { return previewGrid_; }
    GridModel& AnalogGrid() { return analogGrid_; }
    GridModel& ContactGrid() { return contactGrid_; }
    Preview& LivePreview() { return *preview_; }
    ModuleConfig& Config() { return *config_; }
    BusHealth& Health() { return health_; }
    // The archive's writer, on a thread of its own, and what it was told.
    ArchiveWriter& Writer() { return *writer_; }
    const ArchiveSettings& ArchiveInUse() const { return archiveSettings_; }
    QTimer& DownloadTimer() { return downloadTimer_; }
    QTimer& PreviewTimer() { return previewTimer_; }

    // The polling timers' gate. A period above 0 starts its timer, 0 stops it,
    // whatever page is shown. The page shown runs the timer of its own
    // monitoring page and stops the other's ("Konfiguracja" stops both, the
    // log changes neither), unless the download runs on every page: then only
    // its period and the operator's disconnection stop it, and the next
    // connection starts it again. A period too long for a timer runs at
    // LongestPeriodSeconds.
    enum class Page { Records, Preview, Settings, Log };
    static constexpr qint64 LongestPeriodSeconds = 2147483;
    void SetDownloadPeriod(qint64 seconds);
    void SetPreviewPeriod(qint64 seconds);
    // The periods of the last run, taken without starting a timer (the window
    // opens on "Konfiguracja"), but the download on every page.
    void RestorePeriods(qint64 downloadSeconds, qint64 previewSeconds);
    void ShowPage(Page page);
    void SetDownloadOnEveryPage(bool on);
    // The download has a period but waits for its page to be shown.
    bool DownloadHeldByPage() const;
    std::vector<int>& ReconnectPausesMs() { return reconnectPausesMs_; }

    // The MASTER's address and port as the settings give them.
    void SetMaster(const QString& address, const QString& port);
    const QString& Address() const { return address_; }
    const QString& Port() const { return port_; }
    QString Master() const { return address_ + u':' + port_; }

    // Opens the connection to the MASTER at the port given (throws Error when
    // it cannot be made); RunDiscovery then finds the modules and reads their
    // settings: Discovered tells the module list, the first item shown.
    void Open(int port);
    void RunDiscovery();
    // The disconnection by the operator: stops the passes and any reconnecting.
    void Close();
    bool Connected() const { return link_.Connected(); }

    // A pass or its failure's box is up, the link waits for the MASTER, or
    // the passes are held.
    bool Busy() const { return passRunning_ || link_.IsWaiting() || (held_ && held_()); }

    // While `held` says so, no pass starts: the ticks of both timers, the
    // whole-memory read and the reconnection's attempts are passed over (an
    // attempt is tried again shortly). The window holds them while the box of
    // a failed reconnection is open, as a failed pass's own box holds them.
    void HoldPassesWhile(std::function<bool()> held) { held_ = std::move(held); }

    // The passes as their timers run them; passed over while Busy. The
    // download is also held back while the archive's writer has more than
    // QueueBound records still to write: it then catches up before the next
    // pass adds to them. A collector's station also waits before each reply
    // it hands over while the shared writer is ahead by that much.
    static constexpr size_t QueueBound = 100'000;
    void SetQueueBound(size_t records) { queueBound_ = records; }
    void DownloadTick();
    void PreviewTick();
    // Runs `body` as a pass of its own (a whole-memory read with its dialog):
    // false, and nothing run, while Busy. What it throws goes to the caller.
    bool RunExclusive(const std::function<void()>& body);
    // The whole record memory of one module, its records through the fan-out.
    std::unique_ptr<MemoryRead> ReadWholeMemory(int module);

    // Reconnects by itself after the MASTER drops the connection.
    void SetReconnecting(bool on);
    // Gives up the attempts under way (the operator connects by hand).
    void StopReconnecting();
    bool Reconnecting() const { return reconnect_.isActive(); }

    // The archive: its writer tries what waits every few seconds while it is
    // behind by itself; this tries at once. ReconfigureArchive takes another
    // place; ReportArchive tells the state.
    void RetryArchive();
    void ReconfigureArchive(ArchiveSettings settings);
    // Writes everything that waits and lists what that kept, so that a read
    // of the archive finds what was listed; false when that took longer than
    // `ms`.
    bool FlushArchive(int ms = 10000);
    // Lists what the writer has kept so far of what was submitted (without
    // an attempt at what waits in the backlog); false when that took longer
    // than `ms`. For a caller that must see a pass's rows before it goes on.
    bool ListWhatIsKept(int ms = 10000);
    void ReportArchive();

    // For a benchmark: told, for every reply of the download, how long it
    // took from the hand-over of its records to the listing of its rows.
    void SetListingClock(std::function<void(qint64 microseconds)> told)
    {
        listingClock_ = std::move(told);
    }

    // Records of every reply, after the archive and the list have them, with
    // the archive's isNew (the alarms pass over what it held before).
    void Subscribe(RecordSink* subscriber);
    void Unsubscribe(RecordSink* subscriber);

Q_SIGNALS:
    // The connection is up (after Open, or a reconnection's attempt).
    void Opened();
    // The connection is down: closed by the operator or lost.
    void Closed();
    // The module list that discovery found; its first item is shown.
    void Discovered(const QStringList& items);
    // The newest row a reply listed.
    void RowListed(int row);
    // A pass failed: the message of its error. Handled before the next pass
    // may start, so a box shown for it holds the passes up as the pass would.
    void PassFailed(const QString& message);
    // A pass, the whole-memory read or a reconnection's attempt has let go,
    // its failure told: nothing of the station runs now.
    void PassEnded();
    // The reconnection's progress, for a status line.
    void ReconnectNote(const QString& note);
    // DownloadHeldByPage changed.
    void DownloadHeld(bool held);
    // The archive's backlog, losses or fault changed (or were looked at).
    void ArchiveState(size_t backlog, qint64 lost, const QString& fault);
    // The archive has fallen behind: told once each time.
    void ArchiveFault(const QString& fault, const QString& details);
    // The archive has kept a reply's records of the download: how many, and
    // how many of them it did not hold before.
    void Stored(int records, int added);
    // The archive converts its file of version 1 (a row a record) to packed
    // blocks as it opens it, in one transaction; the replies' records wait
    // for the writer meanwhile. Records done of the total: first (0, total),
    // last (total, total) once converted, about ten times a second between.
    void ArchiveConversion(qint64 done, qint64 total);
    // The conversion under way failed and the file is as it was; told before
    // the state (ArchiveState, and the first time ArchiveFault) says why.
    void ArchiveConversionFailed();

private:
    // The download's records: kept, listed, then handed to the subscribers.
    void Submit(std::vector<MeasuredRecord> records, Kept kept) override;
    void setUp(Controls controls);
    void makeDownloadAndPreview();
    void renewListIfFull();
    void runPass(const std::function<void()>& pass);

    // The whole-memory read's records: kept and listed alone.
    class ArchiveOnly final : public RecordPipeline
    {
    public:
        explicit ArchiveOnly(Station& station) : station_(station) {}
        void Submit(std::vector<MeasuredRecord> records, Kept kept) override;

    private:
        Station& station_;
    };
    void connectionLost();
    void startIfPeriod(QTimer& timer, qint64 seconds);
    void tellDownloadHeld();
    void scheduleReconnect(const QString& why);
    void reconnectTimer();

    QString address_;
    QString port_;
    CommandLog log_;
    MasterLink link_{log_};
    SystemModel model_;
    // A collector's station starts a new list (and with it the download
    // and the preview that use it) once the texts of the old one pass
    // RenewAtTexts: its rows are never listed, but the decoder keeps every
    // text it met in the list's pool (a day's times of day alone are 86,400).
    // 1024, a few passes of 32 modules: at 4096 the pools and decoders of
    // 256 MASTERs took some 50 MiB more, for no CPU saved.
    static constexpr qsizetype RenewAtTexts = 1024;
    std::unique_ptr<RecordList> records_ = std::make_unique<RecordList>();
    GridModel previewGrid_;
    GridModel analogGrid_;
    GridModel contactGrid_;
    BusHealth health_;
    ArchiveSettings archiveSettings_;
    ArchiveOnly archiveOnly_{*this};
    std::unique_ptr<RelayButtons> noRelays_;
    std::unique_ptr<RecordDownload> download_;
    std::unique_ptr<Preview> preview_;
    std::unique_ptr<ModuleConfig> config_;
    std::vector<RecordSink*> subscribers_;
    size_t queueBound_ = QueueBound;
    std::function<void(qint64)> listingClock_;
    QTimer downloadTimer_;
    QTimer previewTimer_;
    qint64 downloadSeconds_ = 0;
    qint64 previewSeconds_ = 0;
    Page page_ = Page::Settings;
    bool downloadOnEveryPage_ = false;
    bool downloadHeld_ = false; // as last told
    bool passRunning_ = false;
    std::function<bool()> held_;
    std::vector<int> reconnectPausesMs_ = DefaultReconnectPausesMs();
    QTimer reconnect_;
    int reconnectAttempts_ = 0;
    bool reconnecting_ = false;
    QString reconnectNote_;
    ArchiveWriter* writer_;
    // Where the writer delivers each `kept`: the station's own writer, or
    // the station itself when the writer is shared.
    QObject* keptContext_;
    bool listRows_ = true;
    // Last: it goes first, and with it every `kept` not yet delivered.
    std::unique_ptr<ArchiveWriter> ownWriter_;
};
