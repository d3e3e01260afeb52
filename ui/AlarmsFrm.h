#pragma once

#include "alarm/AlarmStore.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QWidget>
#include <functional>
#include <vector>

class AlarmCalls;
class QComboBox;
class QDateTimeEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTableView;

// The colour of an alarm of the priority, in the list and on the cells of a
// channel in alarm.
QColor AlarmColour(AlarmPriority priority);
// "Slave 3 A1", "Master B2".
QString AlarmChannelName(qint32 module, qint32 channel);
// The station's clock as the list shows it ("2026-03-01 12:00:05").
QString StationTimeText(qint64 ms);

// The alarm list: the alarms still active or not yet acknowledged, in the
// store's order (the active first, then by priority, then the newest), a row
// each, coloured by priority (lighter once cleared).
class AlarmListModel final : public QAbstractTableModel
{
public:
    enum Column {
        Priority,
        State,
        Text,
        Master,
        Channel,
        Level,
        DeviceDate,
        DeviceTime,
        StationTime,
        Value,
        Limit,
        AcknowledgedBy,
        ColumnCount
    };

    void SetAlarms(std::vector<AlarmState> alarms);
    const std::vector<AlarmState>& Alarms() const { return alarms_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // "aktywny, niepotwierdzony", "ustąpił, potwierdzony przez jan".
    static QString StateText(const AlarmState& a);

private:
    QString text(const AlarmState& a, int column) const;

    std::vector<AlarmState> alarms_;
};

// The history: the events of a range as the store gives them, in the order
// of their ids.
class AlarmEventsModel final : public QAbstractTableModel
{
public:
    void SetEvents(std::vector<AlarmEvent> events);
    const std::vector<AlarmEvent>& Events() const { return events_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<AlarmEvent> events_;
};

// The window "Alarmy": the tab "Bieżące" with the list and "Potwierdź",
// "Potwierdź wszystkie", and the tab "Historia" with a range, filters,
// "Pokaż" and "Eksport CSV...". Not modal. It reads nothing by itself but
// the history: the list comes from whoever reads the store every few seconds
// (ShowCurrent), so the window and the status bar show the same. A fault of
// the list's read is told in the window's own line, never in a box.
//
// The store's calls run on its own thread (AlarmCalls) and none is waited
// for: an acknowledgement, "Pokaż" and the export are asked at once, the
// line beside their buttons says that they wait, and the answer shows when
// it comes. The lists keep what they show meanwhile. A failed
// acknowledgement, history or export is told in the standard error box.
class TAlarmsForm : public QWidget
{
    Q_OBJECT
public:
    // At most so many events of a range are shown; the export takes the
    // range whole.
    static constexpr int HistoryShown = 10'000;

    // calls: the window's connection to the alarms' tables.
    TAlarmsForm(QWidget* parent, AlarmCalls& calls);

    void ShowCurrent(std::vector<AlarmState> alarms);
    // The store's fault, empty once it works again.
    void ShowFault(const QString& fault);
    // The list's read waits for the archive (the list shows the last one).
    void ShowLoading(bool loading);

    // The handlers of the buttons (the operator's name is the system's user).
    void AcknowledgeSelected();
    void AcknowledgeAll();
    void ShowHistory();
    void ExportHistory();
    AlarmFilter HistoryFilter() const;

    AlarmListModel& CurrentModel() { return current_; }
    AlarmEventsModel& HistoryModel() { return history_; }
    QTableView* CurrentView() const { return currentView_; }
    QTableView* HistoryView() const { return historyView_; }
    QLabel* Note() const { return note_; }
    QLabel* HistoryNote() const { return historyNote_; }
    QLabel* Loading() const { return loading_; }
    // Acknowledgements asked and not answered yet.
    int Acknowledging() const { return acknowledging_; }
    bool HistoryLoading() const { return historyLoading_; }
    QTabWidget* Tabs() const { return tabs_; }
    QDateTimeEdit* From() const { return from_; }
    QDateTimeEdit* To() const { return to_; }
    QComboBox* PriorityFilter() const { return priority_; }
    QComboBox* KindFilter() const { return kind_; }
    QLineEdit* MasterFilter() const { return master_; }
    QSpinBox* ModuleFilter() const { return module_; }

Q_SIGNALS:
    // An acknowledgement was kept: the list is to be read again.
    void Acknowledged();

private:
    QWidget* currentTab();
    QWidget* historyTab();

    void acknowledge(const QString& what, std::function<int(AlarmStore&)> call,
                     std::function<QString(int taken)> said);

    AlarmCalls& calls_;
    AlarmListModel current_;
    AlarmEventsModel history_;
    QTabWidget* tabs_ = nullptr;
    QTableView* currentView_ = nullptr;
    QTableView* historyView_ = nullptr;
    QLabel* note_ = nullptr;
    QLabel* loading_ = nullptr;
    QLabel* historyNote_ = nullptr;
    QDateTimeEdit* from_ = nullptr;
    QDateTimeEdit* to_ = nullptr;
    QComboBox* priority_ = nullptr;
    QComboBox* kind_ = nullptr;
    QLineEdit* master_ = nullptr;
    QSpinBox* module_ = nullptr;
    QString fault_;
    QString lastExport_;
    int acknowledging_ = 0;
    quint64 historyReads_ = 0; // the history read asked last; older answers are stale
    bool historyLoading_ = false;
};
