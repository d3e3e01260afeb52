#pragma once

#include "app/LogView.h"
#include "app/MainFrmLayout.h"
#include "app/MasterWait.h"
#include "session/Station.h"
#include "settings/Preferences.h"
#include "ui/ConversionProgress.h"

#include <QMainWindow>
#include <QPointer>
#include <memory>

// The main window: the connect button and its status text, the four pages,
// the page rule of the polling timers and the menu, over the station
// (session/Station) that owns the connection, the passes and the archive. The
// window connects its controls to the station and shows what the station
// tells. The handlers are named by what they do and hand the work on;
// app/README.md gives the names the operators' documentation uses for each
// control and its handler. Every handler runs inside the standard error-box
// guard, put on where it is connected.
//
// Nothing of the window is reachable from outside but the window itself; the
// tests reach its parts through TMainFormTestAccess.
// Sets malloc up for a window that lists millions of records, before the
// window is made: blocks of 1 MiB and more get pages of their own, given back
// when freed (the command log's 2 MiB blocks, the list's growth). Left to
// itself glibc raises that threshold to the largest block freed so far, and
// the log's blocks then leave holes in the heap that the small allocations of
// each reply never quite fill (some 6 bytes a record at a million records).
void SetUpMemoryForRecords();

class AlarmViews;
class OperatorViews;
class TArchiveViewForm;
class WindowLease;
class WindowPublisher;

class TMainForm : public QMainWindow, private MainWindowControls
{
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    // The longest refresh period a timer can take (its milliseconds must fit
    // an int); a larger entry runs at this period.
    static constexpr qint64 LongestPeriodSeconds = Station::LongestPeriodSeconds;

protected:
    // Keeps the window's size and place for the next start.
    void closeEvent(QCloseEvent* event) override;

private:
    friend struct TMainFormTestAccess;
    class RadioRelays;

    void ToggleConnection();
    void DownloadPeriodChanged();
    void PreviewPeriodChanged();
    void PageChanged(int index);
    void ListPreviewCell();
    void SortRecords(int column);
    void SaveRecords();
    void Quit();
    void OpenNetworkSettings();
    void OpenClock();
    void ShowAbout();
    void ShowSelectedModule();
    void SendChannelSettings();
    void SwitchRelay(RelayButtons::Button button);
    void ReadWholeMemory();
    void ExportFromArchive();
    void OpenArchiveSettings();
    void OpenMqttSettings();
    void SetAutoReconnect(bool on);
    void SetDownloadOnEveryPage(bool on);
    // "Plik / Podgląd archiwum...", on this MASTER; `show`: read at once.
    TArchiveViewForm* OpenArchiveView(const QString& master, bool show);

    void Start();
    void connectHandlers();
    void connectStation();
    void showConnected();
    void showDisconnected();
    void showModules(const QStringList& items);
    void followRecords(int row);
    void showArchiveState(size_t backlog, qint64 lost, const QString& fault);
    void showArchiveNotice();
    // The lease of the MASTER before "Połącz" connects; false: not to connect.
    bool takeLease(QString* note);
    // The reconnection waits while another program holds the lease.
    bool reconnectionBarred();
    void releaseLeaseIfGivenUp();
    void giveWay(const QString& text);

    std::unique_ptr<RadioRelays> relays_;
    // The archive's conversion of an old file, shown while the station opens it.
    ui::ConversionProgress conversion_{this};
    // Before the station: the link, and the worker that wakes the wait, go first.
    std::unique_ptr<MasterWait> wait_;
    std::unique_ptr<Station> station_;
    // Trends, bus health, stale rows and loop diagnostics ("Widok").
    std::unique_ptr<OperatorViews> views_;
    // The alarms: the list, the limits, the marks, the status bar's count.
    std::unique_ptr<AlarmViews> alarms_;
    // The lease of the MASTER the window polls, given back before the
    // station goes.
    std::unique_ptr<WindowLease> lease_;
    // Before the lease and the station: it publishes what they hold.
    std::unique_ptr<WindowPublisher> publisher_;
    QString barredBy_; // the holder the reconnection waits for, as last told
    QPointer<TArchiveViewForm> archiveView_;
    QString lastSaveName_;
    Preferences preferences_;
    bool recordsScrollPending_ = false;
    int recordsToShow_ = -1;    // the row the list is to be scrolled to; -1: none
    bool recordsFollow_ = true; // the list's last row is in view
    int shownModuleItem_ = -1;  // the module list's item the grids show
    int passFailureBoxes_ = 0;  // boxes of failed passes open now
};
