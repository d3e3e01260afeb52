#pragma once

#include "alarm/AlarmStore.h"

#include <QDialog>
#include <functional>
#include <optional>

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
class TAlarmLimitsForm : public QDialog
{
    Q_OBJECT
public:
    // masters: the MASTERs offered (the station's first); the channel shown
    // first is master's module and channel.
    TAlarmLimitsForm(QWidget* parent, std::function<AlarmStore&()> store,
                     const QStringList& masters, int module, int channel);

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

private:
    void load();
    void showKind();

    std::function<AlarmStore&()> store_;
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
    std::optional<AlarmEvent> change_;
};
