#pragma once

#include "alarm/ChannelLimits.h"

#include <QString>
#include <limits>

enum class AlarmEventKind : qint8 { Raised, Cleared, Acknowledged, LimitsChanged };
// The archive's code of the kind: "raised", "cleared", "acknowledged",
// "limits"; the export's Polish word ("wystąpienie", "ustąpienie",
// "potwierdzenie", "zmiana progów").
QString KindCode(AlarmEventKind kind);
QString KindText(AlarmEventKind kind);
std::optional<AlarmEventKind> KindOfCode(QStringView code);

// One event of the alarms, as the archive keeps it and publishes it. Raised
// and cleared come from the evaluator, acknowledged and limits changed from
// the operator through the store.
struct AlarmEvent {
    // Given by the store when it is kept; only grows, in the order of the
    // commits, so a publisher goes on from the last one it sent.
    qint64 id = 0;
    AlarmEventKind kind = AlarmEventKind::Raised;
    QString master; // "address:port"
    qint32 module = 0;
    qint32 channel = 0;
    AlarmLevel level = AlarmLevel::None;
    AlarmPriority priority = AlarmPriority::Medium;
    // The value that raised or cleared it, in the channel's unit (the state
    // of a two-state channel, the loop current in mA of a loop fault, the age
    // in s of stale values); NaN when there is none (a change of limits).
    double value = std::numeric_limits<double>::quiet_NaN();
    // The limit it crossed (NaN for the state, a loop fault or staleness).
    double limit = std::numeric_limits<double>::quiet_NaN();
    // Both clocks: the device's of the record that caused it (the archive's
    // DeviceTimeKey; 0 when a live value or the operator caused it), and the
    // station's, ms since 1970 (UTC).
    qint64 deviceTime = 0;
    qint64 stationMs = 0;
    QString text;    // the limits' text, or the level's name where it is empty
    QString who;     // acknowledged, limits changed: the operator's system user
    QString station; // the program and host that kept it
    // Limits changed: LimitsText of the old and of the new limits.
    QString oldLimits, newLimits;
    // Cleared and acknowledged: the id of the raised event they answer (the
    // store finds it for a cleared event).
    qint64 raisedId = 0;

    qint32 Sensor() const { return module * 8 + channel; }
};
