/*
 * Turns alarm levels, priorities and a channel's limits into texts and codes, and checks the
 * limits for consistency. Levels have a Polish display text and a separate code that can be read
 * back, while priorities are read back from their number. ValidateLimits reports the first broken
 * rule by throwing Error and changes nothing. LimitsText flattens a whole set of limits into one
 * line, using NumberText for its decimal values.
 */
#include "alarm/ChannelLimits.h"

#include "model/Error.h"
#include "model/SystemModel.h"

#include <QStringList>
#include <cmath>

QString PriorityText(AlarmPriority p)
{
    switch (p) {
    case AlarmPriority::Critical:
        return QStringLiteral("krytyczny");
    case AlarmPriority::High:
        return QStringLiteral("wysoki");
    case AlarmPriority::Medium:
        return QStringLiteral("średni");
    case AlarmPriority::Low:
        break;
    }
    return QStringLiteral("niski");
}

// The cast relies on the enumerators being numbered 1 to 4. Other numbers give nullopt, so the
// caller decides what to do with them.
std::optional<AlarmPriority> PriorityOf(int number)
{
    if (number < 1 || number > 4)
        return std::nullopt;
    return AlarmPriority(number);
}

QString LevelText(AlarmLevel level)
{
    switch (level) {
    case AlarmLevel::None:
        break;
    case AlarmLevel::LowLow:
        return QStringLiteral("Bardzo niski (LL)");
    case AlarmLevel::Low:
        return QStringLiteral("Niski (L)");
    case AlarmLevel::High:
        return QStringLiteral("Wysoki (H)");
    case AlarmLevel::HighHigh:
        return QStringLiteral("Bardzo wysoki (HH)");
    case AlarmLevel::State:
        return QStringLiteral("Stan alarmowy");
    case AlarmLevel::LoopBroken:
        return QStringLiteral("Przerwana lub otwarta pętla prądowa");
    case AlarmLevel::LoopOverRange:
        return QStringLiteral("Przekroczenie zakresu pętli prądowej");
    case AlarmLevel::Stale:
        return QStringLiteral("Wartości nieaktualne");
    }
    return {};
}

namespace
{

// Indexed by the numeric value of AlarmLevel, in both directions. A change to the enum's order or
// a new level must be matched here, or codes would name the wrong level.
constexpr const char16_t* Codes[] = {u"",      u"LL",        u"L",         u"H",    u"HH",
                                     u"STATE", u"LOOP_OPEN", u"LOOP_OVER", u"STALE"};

} // namespace

QString LevelCode(AlarmLevel level)
{
    return QString::fromUtf16(Codes[size_t(level)]);
}

// Matches the code exactly, including case. Slot 0 is skipped because None is already the answer
// for whatever matches nothing.
AlarmLevel LevelOfCode(QStringView code)
{
    for (size_t i = 1; i < std::size(Codes); ++i)
        if (code == QStringView(Codes[i]))
            return AlarmLevel(i);
    return AlarmLevel::None;
}

// Loop and stale alarms use their own priority when set, otherwise the channel's. Among the value
// levels only the outermost, LL and HH, are escalated.
AlarmPriority ChannelLimits::PriorityOf(AlarmLevel level) const
{
    switch (FamilyOf(level)) {
    case AlarmFamily::Loop:
        return loopPriority.value_or(priority);
    case AlarmFamily::Stale:
        return stalePriority.value_or(priority);
    case AlarmFamily::Level:
        break;
    }
    return level == AlarmLevel::LowLow || level == AlarmLevel::HighHigh ? Escalated(priority)
                                                                        : priority;
}

// NaN stands for "no limit", both for an unset threshold and for levels that have none.
// Comparisons with NaN are false, so test it with std::isnan; NumberText turns it into an empty
// text.
double ChannelLimits::LimitOf(AlarmLevel level) const
{
    const std::optional<double>* limit = nullptr;
    switch (level) {
    case AlarmLevel::LowLow:
        limit = &lowLow;
        break;
    case AlarmLevel::Low:
        limit = &low;
        break;
    case AlarmLevel::High:
        limit = &high;
        break;
    case AlarmLevel::HighHigh:
        limit = &highHigh;
        break;
    default:
        break;
    }
    return limit && *limit ? **limit : std::nan("");
}

void ValidateLimits(const ChannelLimits& l)
{
    if (l.module < 0 || l.module >= ModuleCount)
        throw Error(QStringLiteral("Nieprawidłowy numer modułu %1").arg(l.module));
    if (l.channel < 0 || l.channel >= ChannelCount)
        throw Error(QStringLiteral("Nieprawidłowy numer kanału %1").arg(l.channel));
    // The lookup depends on the channel range check above.
    const QString& name = ChannelNames[size_t(l.channel)];
    const bool levels = l.lowLow || l.low || l.high || l.highHigh;
    if (!l.Analog() && levels)
        throw Error(QStringLiteral("Kanał %1 ma dwa stany: progi wartości dotyczą tylko wejść "
                                   "analogowych A1..A4")
                        .arg(name));
    if (l.Analog() && l.alarmingState)
        throw Error(QStringLiteral("Kanał %1 jest wejściem analogowym: stan alarmowy dotyczy "
                                   "tylko kanałów B1, B2, C1, C2")
                        .arg(name));
    if (l.alarmingState && *l.alarmingState != 0 && *l.alarmingState != 1)
        throw Error(QStringLiteral("Stan alarmowy kanału %1 musi być 0 albo 1").arg(name));
    // Must precede the order and deadband checks, whose comparisons mean nothing with NaN.
    for (const auto* v : {&l.lowLow, &l.low, &l.high, &l.highHigh})
        if (*v && !std::isfinite(**v))
            throw Error(QStringLiteral("Próg kanału %1 nie jest liczbą").arg(name));
    if (!std::isfinite(l.deadband) || l.deadband < 0)
        throw Error(QStringLiteral("Histereza kanału %1 musi być liczbą nieujemną").arg(name));
    if (l.delaySeconds < 0)
        throw Error(QStringLiteral("Zwłoka kanału %1 nie może być ujemna").arg(name));
    // Each limit set must lie above every set one before it.
    const std::optional<double> ordered[] = {l.lowLow, l.low, l.high, l.highHigh};
    std::optional<double> below;
    for (const std::optional<double>& v : ordered) {
        if (!v)
            continue;
        // Unset limits are skipped, so the comparison is with the nearest set one below. Equal
        // values are refused too: LL=5 and H=5 with no L throws.
        if (below && !(*v > *below))
            throw Error(QStringLiteral("Progi kanału %1 muszą rosnąć: LL < L < H < HH").arg(name));
        below = v;
    }
    // The innermost limit on each side bounds the deadband. With L=10 and H=14 a deadband of 4
    // throws and 3.9 passes; with limits on one side only, its width is not bounded here.
    const std::optional<double> lower = l.low ? l.low : l.lowLow;
    const std::optional<double> upper = l.high ? l.high : l.highHigh;
    if (lower && upper && l.deadband >= *upper - *lower)
        throw Error(QStringLiteral("Histereza kanału %1 jest szersza niż odstęp między progami "
                                   "dolnym i górnym")
                        .arg(name));
}

// Finds the fewest decimals that read back as exactly the same double: 0.25 fails with 0 and 1
// decimals and returns "0.25" at 2.
QString NumberText(double value)
{
    if (std::isnan(value))
        return {};
    for (int decimals = 0; decimals <= 17; ++decimals) {
        const QString text = QString::number(value, 'f', decimals);
        if (text.toDouble() == value)
            return text == u"-0" ? QStringLiteral("0") : text;
    }
    // Reached by values such as 1e-20, which 17 decimals would round to zero. Seventeen
    // significant digits are enough to restore any finite double.
    return QString::number(value, 'g', 17);
}

// Unset thresholds are left out, while deadband, delay and priorities are always written. L=10,
// deadband 0.5, delay 5 and priority 2 give
// "L=10;histereza=0.5;zwłoka=5;priorytet=2;pętla=-;nieaktualne=-". No limits at all give an empty
// text.
QString LimitsText(const std::optional<ChannelLimits>& limits)
{
    if (!limits)
        return {};
    const ChannelLimits& l = *limits;
    QStringList parts;
    const auto add = [&](const char* key, const std::optional<double>& v) {
        if (v)
            parts.append(QString::fromUtf8(key) + u'=' + NumberText(*v));
    };
    add("LL", l.lowLow);
    add("L", l.low);
    add("H", l.high);
    add("HH", l.highHigh);
    if (l.alarmingState)
        parts.append(QStringLiteral("stan=%1").arg(*l.alarmingState));
    parts.append(QStringLiteral("histereza=") + NumberText(l.deadband));
    parts.append(QStringLiteral("zwłoka=%1").arg(l.delaySeconds));
    parts.append(QStringLiteral("priorytet=%1").arg(int(l.priority)));
    // A "-" means no priority of its own, so ChannelLimits::PriorityOf falls back to the
    // channel's.
    parts.append(QStringLiteral("pętla=") +
                 (l.loopPriority ? QString::number(int(*l.loopPriority)) : QStringLiteral("-")));
    parts.append(QStringLiteral("nieaktualne=") +
                 (l.stalePriority ? QString::number(int(*l.stalePriority)) : QStringLiteral("-")));
    // The text is not escaped; being last, a ';' inside it cannot be confused with the separators
    // before it.
    if (!l.text.isEmpty())
        parts.append(QStringLiteral("tekst=") + l.text);
    return parts.join(u';');
}
