#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

// How urgent an alarm is: 1 the most urgent. The list sorts by it, colours by
// it, and the sound plays for the two most urgent.
enum class AlarmPriority : qint8 { Critical = 1, High = 2, Medium = 3, Low = 4 };

constexpr bool SoundsFor(AlarmPriority p)
{
    return p <= AlarmPriority::High;
}
// One step more urgent, as far as Critical: the priority of LL and HH.
constexpr AlarmPriority Escalated(AlarmPriority p)
{
    return p == AlarmPriority::Critical ? p : AlarmPriority(qint8(p) - 1);
}
// "krytyczny", "wysoki", "średni", "niski".
QString PriorityText(AlarmPriority p);
// 1..4; nothing for another number.
std::optional<AlarmPriority> PriorityOf(int number);

// What an alarm is about. A channel holds at most one alarm of each family at
// a time: one level (LL, L, H, HH, or the alarming state of a two-state
// channel), one loop fault, one staleness.
enum class AlarmLevel : qint8 {
    None,
    LowLow,
    Low,
    High,
    HighHigh,
    State,         // a contact or relay in its alarming state
    LoopBroken,    // the 4-20 mA loop below 3.6 mA (model/LoopCheck.h)
    LoopOverRange, // above 21 mA
    Stale,         // the preview's values grew old (monitor/Preview.h)
};
enum class AlarmFamily : qint8 { Level, Loop, Stale };

constexpr AlarmFamily FamilyOf(AlarmLevel level)
{
    return level == AlarmLevel::LoopBroken || level == AlarmLevel::LoopOverRange ? AlarmFamily::Loop
           : level == AlarmLevel::Stale ? AlarmFamily::Stale
                                        : AlarmFamily::Level;
}
// The operator's name of the level ("Wysoki (H)", "Przerwana lub otwarta pętla
// prądowa").
QString LevelText(AlarmLevel level);
// The archive's code of the level ("HH", "LOOP_OPEN"); plant queries read it.
QString LevelCode(AlarmLevel level);
// AlarmLevel::None for a code that is none of them.
AlarmLevel LevelOfCode(QStringView code);

// The alarm limits of one channel of one MASTER, in the channel's unit. An
// analog input (A1..A4) has any of LL < L < H < HH; a contact input or relay
// (B1, B2, C1, C2) the state (0 or 1) that alarms. The value must stay beyond
// a limit for `delaySeconds` before its alarm is raised, and come back inside
// it by `deadband` before the alarm clears.
struct ChannelLimits {
    QString master; // "address:port"
    qint32 module = 0;
    qint32 channel = 0; // 0..7: A1..A4, B1, B2, C1, C2

    std::optional<double> lowLow, low, high, highHigh;
    double deadband = 0;
    qint32 delaySeconds = 0;
    AlarmPriority priority = AlarmPriority::Medium; // of L, H and the state; LL, HH: Escalated
    QString text; // the operator's words for the alarm; may be empty
    std::optional<qint32> alarmingState;
    // The loop faults and the staleness of the channel's values are alarms
    // of their own, with their own priorities; nothing: none is raised.
    std::optional<AlarmPriority> loopPriority = AlarmPriority::High;
    std::optional<AlarmPriority> stalePriority = AlarmPriority::Medium;

    qint32 Sensor() const { return module * 8 + channel; }
    bool Analog() const { return channel < 4; }
    // The priority of an alarm of this level under these limits.
    AlarmPriority PriorityOf(AlarmLevel level) const;
    // The limit of the level (NaN for the state, the loop and staleness).
    double LimitOf(AlarmLevel level) const;

    bool operator==(const ChannelLimits&) const = default;
};

// Throws Error with the operator's sentence when the limits cannot hold:
// a module outside 0..31, a channel outside 0..7, analog limits on a
// two-state channel or a state on an analog one, limits out of order
// (LL < L < H < HH), a negative or non-finite deadband, a negative delay, a
// deadband as wide as the gap between L and H (an alarm could then never
// clear), a state other than 0 and 1.
void ValidateLimits(const ChannelLimits& limits);

// The limits as one line ("LL=-5;L=0;H=80;HH=95;histereza=0.5;zwłoka=10;
// priorytet=3;pętla=2;nieaktualne=3;tekst=Temperatura"), the old and the new
// of a change's event; empty for no limits.
QString LimitsText(const std::optional<ChannelLimits>& limits);

// A value or limit as the archive's texts write it: the shortest digits that
// read back as the same double, with a point, no exponent ("80.5", "-0.001",
// "1250000"); empty for NaN.
QString NumberText(double value);
