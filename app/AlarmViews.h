#pragma once

#include "alarm/AlarmStore.h"
#include "app/OperatorViews.h"
#include "session/StationAlarms.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <array>
#include <functional>
#include <memory>
#include <optional>

class AlarmLane;
class MasterWait;
class QAction;
class QLabel;
class QMainWindow;
class Station;
class TAlarmsForm;
struct MainWindowControls;

// The alarms as the window shows them: "Widok / Alarmy" (the list and the
// history, TAlarmsForm), "Ustawienia / Progi alarmowe..." and the same from
// the context menus of the preview's cells, the list's rows and a trend's
// channels, "Ustawienia / Sygnał nowych alarmów", the status bar's count
// with the highest priority, and the marks of the channels in alarm on the
// preview's cells and the list's rows.
//
// The station's own alarms (StationAlarms) are evaluated while it is
// connected to its MASTER and the window holds the MASTER's lease: a window
// that polls beside a collector ("Połącz" all the same) leaves them to the
// collector, so no alarm is raised twice. What the list, the count and the marks show is
// read from the archive every few seconds, and at once when this station
// kept events, so an alarm raised by a collector or another station shows
// here as well; the read is the open alarms only, through an index, however
// long the history grows. A fault of the list's read is told in the status
// bar, never in a box.
//
// Every call of the window's alarms' store runs on the store's own thread
// (AlarmLane): the list's reads, "Widok / Alarmy"'s acknowledgements, history
// and export, the limits' dialog. While a read waits, the list, the count
// and the marks show the last one ("Widok / Alarmy" says that it reads); the
// writes wait in order and their failure is told in the standard error box;
// a save of limits waits for the archive's word through the window's wait.
class AlarmViews : public QObject
{
    Q_OBJECT
public:
    static constexpr int RefreshMs = StationAlarms::PollMs;

    struct Parts {
        QMainWindow& window;
        const MainWindowControls& controls;
        Station& station;
        OperatorViews& views;
        // This program holds the lease of the station's MASTER now.
        std::function<bool()> holdsLease;
        // The window's wait, for a save of limits.
        MasterWait& wait;
    };
    explicit AlarmViews(const Parts& parts);
    ~AlarmViews() override;

    StationAlarms& Alarms() { return alarms_; }
    TAlarmsForm* OpenAlarms();
    // The limits' dialog for the channel; true when a change was kept.
    bool OpenLimits(int module, int channel);
    // The calls of the store still to be answered (tests).
    const AlarmLane& Lane() const { return *lane_; }
    // Reads the list again, on the reader's thread, and shows it in the
    // status bar, the window and the marks once it is back (Refreshed).
    void Refresh();
    // Refresh, and the window's events until it is shown; false when that
    // took longer than `ms` (tests, and a caller that must see a change).
    bool RefreshAndWait(int ms = 10000);
    const std::vector<AlarmState>& Current() const { return current_; }
    std::optional<AlarmMark> MarkOf(int sensor) const;
    // The limits of this station's MASTER's channel as the archive holds them
    // (for the trends' lines); read with the list.
    std::optional<ChannelLimits> LimitsOf(int sensor) const;
    // What rings for a new alarm of the two most urgent priorities (the
    // system's bell; tests count).
    void SetBell(std::function<void()> bell) { bell_ = std::move(bell); }

    QAction* alarmsAction = nullptr; // "Widok / Alarmy"
    QAction* limitsAction = nullptr; // "Ustawienia / Progi alarmowe..."
    QAction* soundAction = nullptr;  // "Ustawienia / Sygnał nowych alarmów"
    QLabel* status = nullptr;        // "Alarmy: 3 (krytyczny)"

Q_SIGNALS:
    // The list or the limits were read again.
    void Refreshed();

private:
    struct Result {
        std::vector<AlarmState> current;
        std::vector<ChannelLimits> limits;
        QString fault;
    };
    void show(Result r);
    void refreshSoon();
    void showStatus(const QString& fault);
    void evaluateIfHeld();
    Station& station() const { return parts_.station; }

    Parts parts_;
    StationAlarms alarms_;
    std::unique_ptr<AlarmLane> lane_;
    std::vector<AlarmState> current_;
    std::array<std::optional<ChannelLimits>, 256> limits_;
    std::array<int, 256> markOf_{}; // index in current_ + 1; 0: none
    QPointer<TAlarmsForm> form_;
    std::function<void()> bell_;
    QTimer refresh_;
    QString shownFault_; // the store's or the station's, as shown
    QTimer loadingSign_; // a read that waits this long is told in "Widok / Alarmy"
    bool reading_ = false;
    ArchiveSettings readArchive_; // of the read under way
    quint64 readAsked_ = 0;       // the read asked last; older answers are stale
    bool readAgain_ = false;
    qint64 reads_ = 0;
    qint64 newestSeen_ = -1; // the newest raised id read; -1: nothing read yet
    bool refreshPending_ = false;
};
