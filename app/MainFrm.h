#pragma once

#include "app/LogView.h"
#include "app/MainFrmLayout.h"
#include "app/MasterWait.h"
#include "archive/RecordArchive.h"
#include "config/ModuleConfig.h"
#include "link/CommandLog.h"
#include "link/MasterLink.h"
#include "model/GridModel.h"
#include "model/SystemModel.h"
#include "monitor/Preview.h"
#include "monitor/RecordDownload.h"
#include "monitor/RecordList.h"
#include "settings/Preferences.h"

#include <QMainWindow>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

// The main window: the connect button and its status text, the four pages,
// the polling timers and the menu. The handlers keep the names the operators'
// documentation uses and hand the work to the layers. Every handler runs
// inside the standard error-box guard, put on where it is connected.
//
// Nothing of the window is reachable from outside but the window itself; the
// tests reach its parts through TMainFormTestAccess.
class OperatorViews;

class TMainForm : public QMainWindow, private MainWindowControls
{
    Q_OBJECT
public:
    explicit TMainForm(QWidget* parent = nullptr);
    ~TMainForm() override;

    // The longest refresh period a timer can take (its milliseconds must fit
    // an int); a larger entry runs at this period.
    static constexpr qint64 LongestPeriodSeconds = 2147483;

protected:
    // Keeps the window's size and place for the next start.
    void closeEvent(QCloseEvent* event) override;

private:
    friend struct TMainFormTestAccess;
    class RadioRelays;

    void btnConnectClick();
    void SpinEditor1Change();
    void SpinEditor2Change();
    void PageControl2Change(int index);
    void Timer1Timer();
    void Timer2Timer();
    void GridView1DblClick();
    void GridView2HeaderClick(int column);
    void Zapiszdane1Click();
    void Zakocz1Click();
    void Ustawieniasieciowe1Click();
    void Zegaridata1Click();
    void Oprogramie1Click();
    void ComboBox1Change();
    void Button1Click();
    void RadioButton1Click();
    void RadioButton2Click();
    void RadioButton3Click();
    void RadioButton4Click();
    void Button5Click();
    void Eksportarchiwum1Click();
    void Archiwumpomiarow1Click();
    void ArchiveRetryTimer();
    void AutoReconnectClick(bool on);
    void ReconnectTimer();

    void FormCreate();
    void connectHandlers();
    void showConnected();
    void showDisconnected();
    void connectionLost();
    void scheduleReconnect(const QString& why);
    void stopReconnecting();
    void followRecords(int row);
    void runDiscovery();
    void runPass(const std::function<void()>& pass);
    void reportArchive();
    void showArchiveNotice();

    QString MasterAddress;
    QString MasterPort;

    SystemModel Model;
    CommandLog Log;
    // Before Client: the link, and the worker that wakes the wait, go first.
    std::unique_ptr<MasterWait> wait_;
    MasterLink Client{Log};
    RecordList Records;
    GridModel Grid1;
    GridModel Grid3;
    GridModel Grid4;
    QTimer Timer1;
    QTimer Timer2;
    // The archive of every listed record, and its attempts to catch up.
    std::unique_ptr<RecordArchive> archive_;
    QTimer archiveRetry_;

    std::unique_ptr<RadioRelays> relays_;
    std::unique_ptr<RecordDownload> download_;
    std::unique_ptr<Preview> preview_;
    std::unique_ptr<ModuleConfig> config_;
    // Trends, bus health, stale rows and loop diagnostics ("Widok"); the
    // download's records reach the archive through it.
    std::unique_ptr<OperatorViews> views_;
    QString lastSaveName_;
    Preferences preferences_;
    bool passRunning_ = false;
    bool recordsScrollPending_ = false;
    int recordsToShow_ = -1;    // the row the list is to be scrolled to; -1: none
    bool recordsFollow_ = true; // the list's last row is in view
    int shownModuleItem_ = -1;  // the module list's item the grids show
    // The reconnection after a loss: the pauses before each attempt (the last
    // one repeats), the attempts made since the loss.
    std::vector<int> reconnectPausesMs_{1000, 2000, 5000, 10000, 30000};
    QTimer reconnect_;
    int reconnectAttempts_ = 0;
    QString reconnectNote_; // the status bar's note of the next attempt
};
