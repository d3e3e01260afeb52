#pragma once

#include "alarm/AlarmStore.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>
#include <functional>
#include <optional>

class AlarmCalls;

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

// The dialog "Progi alarmowe": the limits of one channel of one MASTER, read
// from the archive when the channel is chosen and saved there with the
// operator's name ("Zapisz"), or taken away ("Usuń progi"). Limits that
// cannot work (ValidateLimits) are refused with its sentence in the standard
// error box and the dialog stays open with what was entered. A field left
// empty is a limit not set.
//
// The store's calls run on its own thread (AlarmCalls). The read fills the
// fields once it is back, unless the operator has entered something
// meanwhile; its line says that it reads. A save or removal waits for the
// archive's word, so the operator knows whether the limits are kept: the
// dialog's line counts the seconds beside "Przerwij" (Escape and closing the
// dialog do the same), the window paints and its timers run meanwhile. Kept,
// the dialog closes; failed, the error box tells why and the dialog stays
// open as it was. A wait ended by the operator leaves the save in the
// store's queue: the dialog stays open, and the archive's word, when it
// comes, is told in the dialog's line and a notice (kept) or the error box.
class TAlarmLimitsForm : public QDialog
{
    Q_OBJECT
public:
    // masters: the MASTERs offered (the station's first); the channel shown
    // first is master's module and channel.
    TAlarmLimitsForm(QWidget* parent, AlarmCalls& calls, const QStringList& masters, int module,
                     int channel);

    // The limits as the fields give them (throws Error for a field that is
    // not a number).
    ChannelLimits Entered() const;
    // Fills the fields with the channel's limits (the defaults when none).
    void Show(const std::optional<ChannelLimits>& limits);
    // The handlers of the buttons; Save and Remove close the dialog.
    void Save();
    void Remove();
    // The event of the change kept last; nothing when nothing changed.
    const std::optional<AlarmEvent>& Change() const { return change_; }
    // The channel's limits are being read; a save or removal waits for the
    // archive.
    bool Loading() const { return loading_; }
    bool Saving() const { return saving_; }
    // Ends the wait of a save or removal (its "Przerwij").
    void EndWait();
    void reject() override;

    QComboBox* Master() const { return master_; }
    QSpinBox* Module() const { return module_; }
    QComboBox* Channel() const { return channel_; }
    QLineEdit* LowLow() const { return lowLow_; }
    QLineEdit* Low() const { return low_; }
    QLineEdit* High() const { return high_; }
    QLineEdit* HighHigh() const { return highHigh_; }
    QLineEdit* Deadband() const { return deadband_; }
    QSpinBox* Delay() const { return delay_; }
    QComboBox* Priority() const { return priority_; }
    QLineEdit* Text() const { return text_; }
    QComboBox* AlarmingState() const { return state_; }
    QComboBox* LoopPriority() const { return loopPriority_; }
    QComboBox* StalePriority() const { return stalePriority_; }
    QLabel* Note() const { return note_; }
    QPushButton* AbortButton() const { return abort_; }

private:
    struct Keeping;
    void load();
    void showKind();
    void edited();
    void keep(const QString& what, const QString& done,
              std::function<std::optional<AlarmEvent>(AlarmStore&)> change);

    AlarmCalls& calls_;
    QComboBox* master_ = nullptr;
    QSpinBox* module_ = nullptr;
    QComboBox* channel_ = nullptr;
    QLineEdit *lowLow_ = nullptr, *low_ = nullptr, *high_ = nullptr, *highHigh_ = nullptr;
    QLineEdit* deadband_ = nullptr;
    QSpinBox* delay_ = nullptr;
    QComboBox* priority_ = nullptr;
    QLineEdit* text_ = nullptr;
    QComboBox* state_ = nullptr;
    QComboBox* loopPriority_ = nullptr;
    QComboBox* stalePriority_ = nullptr;
    QLabel* note_ = nullptr;
    QLabel* waitNote_ = nullptr;
    QPushButton* abort_ = nullptr;
    std::optional<AlarmEvent> change_;
    quint64 reads_ = 0; // the read asked last; older answers are stale
    bool loading_ = false;
    bool showing_ = false; // the fields are filled by the program
    bool edited_ = false;  // the operator changed a field since the read was asked
    bool saving_ = false;
    QElapsedTimer waited_;
    QTimer waitCount_;
};
