/*
 * Turns the measured values of one MASTER into raised and cleared alarm events. Records and live
 * values each have their own SourceState in a channel, with held levels and waiting times by their
 * own clock. A value first meets Keeps, which drops it when it changes nothing; otherwise
 * evaluateValue or evaluateLoop updates the source's held level, and combine merges both sources
 * into the channel's active alarm and appends the events. SetLimits has to come first, because it
 * builds the channels: values for a sensor without one are dropped.
 */
#include "alarm/AlarmEvaluator.h"

#include "archive/RecordArchive.h"
#include "model/LoopCheck.h"
#include "model/SystemModel.h"

#include <cmath>

namespace
{

// Earlier than a time deviceMs can give, so a channel's first record passes the lastMs test; in
// beyondSince it means the value is not beyond that level.
constexpr qint64 Never = std::numeric_limits<qint64>::min();
constexpr size_t Families = 3;
// The levels that wait for the delay, by their place in beyondSince.
enum Beyond { BeyondLowLow, BeyondLow, BeyondHigh, BeyondHighHigh, BeyondState, BeyondCount };

// The rank by which combine picks between the two sources. A broken loop and one over its range
// share rank 1, so between them there is a tie.
int Severity(AlarmLevel level)
{
    switch (level) {
    case AlarmLevel::None:
        return 0;
    case AlarmLevel::LowLow:
    case AlarmLevel::HighHigh:
        return 2;
    default:
        return 1;
    }
}

// Days since 2000-01-01 of the device's date. The modules keep no month 0 or
// 13..15 in a record they made, but such a field must still give a time that
// orders as its key does.
qint64 DaysOf(qint64 year, qint64 month, qint64 day)
{
    month = std::clamp<qint64>(month, 1, 12);
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at a year's end.
    year -= month <= 2;
    const qint64 era = year / 400;
    const qint64 yoe = year - era * 400;
    // Example: 2000-03-01 has era 5, yoe 0 and doy 0, so the result is 5 * 146097 - 730425 = 60,
    // the 31 + 29 days of January and February.
    const qint64 doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 730425; // 730425: 2000-01-01 after 0000-03-01
}

qint64 KeyOf(const MeasuredRecord* r)
{
    return r ? DeviceTimeKey(r->yearMonth, r->day, r->hour, r->minute, r->second) : 0;
}

// An unset limit becomes an infinity that no finite value crosses, which spares the comparisons a
// test for it.
constexpr double Infinity = std::numeric_limits<double>::infinity();

} // namespace

// Milliseconds since 2000-01-01 by the device's clock. Compare them with other record times, not
// with stationMs, which counts from 1970.
inline qint64 AlarmEvaluator::deviceMs(const MeasuredRecord& r)
{
    if (r.yearMonth != daysOfYearMonth_ || r.day != daysOfDay_) {
        // yearMonth holds the years since 2000 times 16 plus the month: 24 * 16 + 5 = 389 gives
        // May 2024.
        days_ = DaysOf(2000 + r.yearMonth / 16, r.yearMonth % 16, r.day);
        daysOfYearMonth_ = r.yearMonth;
        daysOfDay_ = r.day;
    }
    return ((days_ * 24 + r.hour) * 60 + r.minute) * 60'000 + qint64(r.second) * 1000;
}

// What most values read comes first, side by side in some 48 bytes: the
// flags, the records' source's time, band and levels; the rest only when a
// level moves.
struct AlarmEvaluator::Channel {
    // The values (above, atMost] that keep a held level (or none) as it is
    // while no other level waits for its delay: most values end there.
    struct Band {
        double above, atMost;
    };
    struct SourceState {
        qint64 lastMs = Never;
        Band keep{};
        std::array<AlarmLevel, Families> level{};
        bool waiting = false; // some level is beyond, waiting for the delay
        std::array<qint64, BeyondCount> beyondSince;
        SourceState() { beyondSince.fill(Never); }
    };
    explicit Channel(const ChannelLimits& l)
        : analog(l.Analog()), loopAlarms(l.loopPriority.has_value()),
          alarmingState(l.alarmingState ? double(*l.alarmingState) : std::nan("")), limits(l),
          lowLow(l.lowLow.value_or(-Infinity)), low(l.low.value_or(-Infinity)),
          high(l.high.value_or(Infinity)), highHigh(l.highHigh.value_or(Infinity))
    {
        const double db = l.deadband;
        // A low level is reached on value < limit, so the limit itself must stay inside the band;
        // with an exclusive lower bound that takes the next double below it.
        const auto below = [](double v) { return std::nextafter(v, -Infinity); };
        // The bands must match the comparisons in evaluateValue: one too wide would swallow a
        // value that has to raise or clear a level.
        keeps[size_t(AlarmLevel::None)] = {below(std::max(lowLow, low)), std::min(high, highHigh)};
        keeps[size_t(AlarmLevel::LowLow)] = {-Infinity, below(lowLow + db)};
        keeps[size_t(AlarmLevel::Low)] = {below(lowLow), below(low + db)};
        // With H 90, HH 95 and a deadband of 2, a held H keeps (88, 95]: 89 leaves it held, 88
        // clears it, and 95.5 goes on to evaluateValue for HH.
        keeps[size_t(AlarmLevel::High)] = {high - db, highHigh};
        keeps[size_t(AlarmLevel::HighHigh)] = {highHigh - db, Infinity};
        for (SourceState& s : source)
            s.keep = keeps[0];
    }
    void Hold(SourceState& s, AlarmLevel level)
    {
        s.level[size_t(AlarmFamily::Level)] = level;
        if (size_t(level) < keeps.size())
            s.keep = keeps[size_t(level)];
    }
    // The value leaves the source's levels as they are (and needs no more
    // look): inside the band of what it holds, nothing waiting.
    bool Keeps(const SourceState& s, double value) const
    {
        // A wait can run out while the value stands still, so as long as one is on, the value has
        // to reach evaluateValue.
        if (s.waiting)
            return false;
        if (analog)
            return value > s.keep.above && value <= s.keep.atMost;
        // NaN equals nothing, so a channel without an alarming state counts as not alarming
        // whatever the value.
        return (value == alarmingState) ==
               (s.level[size_t(AlarmFamily::Level)] == AlarmLevel::State);
    }
    AlarmLevel LoopLevelOf(qint64 current) const
    {
        // Without a loop priority no loop alarm rises, yet Records and LiveAnalog still skip the
        // level check while the loop is faulty.
        if (!loopAlarms)
            return AlarmLevel::None;
        const LoopState state = LoopStateOf(current);
        return state == LoopState::Broken      ? AlarmLevel::LoopBroken
               : state == LoopState::OverRange ? AlarmLevel::LoopOverRange
                                               : AlarmLevel::None;
    }
    void Forget(SourceState& s)
    {
        s = SourceState();
        // A default Band is (0, 0], which keeps no value, so the band of no level has to be put
        // back.
        s.keep = keeps[0];
    }

    bool analog;
    bool loopAlarms;
    std::array<AlarmLevel, Families> active{};
    double alarmingState; // NaN: none
    std::array<SourceState, 2> source;
    ChannelLimits limits;
    // The limits as plain numbers, infinite where none is set.
    double lowLow, low, high, highHigh;
    std::array<Band, 5> keeps; // by the level held, None..HighHigh
};

AlarmEvaluator::AlarmEvaluator(QString master) : master_(std::move(master)) {}

AlarmEvaluator::~AlarmEvaluator() = default;

AlarmEvent AlarmEvaluator::event(const Channel& c, AlarmEventKind kind, AlarmLevel level,
                                 double value, const MeasuredRecord* record, qint64 stationMs) const
{
    AlarmEvent e;
    e.kind = kind;
    e.master = master_;
    e.module = c.limits.module;
    e.channel = c.limits.channel;
    e.level = level;
    e.priority = c.limits.PriorityOf(level);
    e.value = value;
    e.limit = c.limits.LimitOf(level);
    e.deviceTime = KeyOf(record);
    e.stationMs = stationMs;
    // evaluateLoop passes mA, and the text needs hundredths again: 21.5 becomes 2150. A loop alarm
    // that clears without a value has NaN here and gets the level's name.
    if (FamilyOf(level) == AlarmFamily::Loop && std::isfinite(value))
        e.text = LoopStateText(level == AlarmLevel::LoopBroken ? LoopState::Broken
                                                               : LoopState::OverRange,
                               std::llround(value * 100));
    else if (FamilyOf(level) == AlarmFamily::Level && !c.limits.text.isEmpty())
        e.text = c.limits.text + QStringLiteral(": ") + LevelText(level);
    else
        e.text = LevelText(level);
    return e;
}

void AlarmEvaluator::SetLimits(const std::vector<ChannelLimits>& limits, qint64 stationMs,
                               std::vector<AlarmEvent>& out)
{
    // Pointers into `limits`, good for this call. Where two entries name the same sensor, the
    // later one counts.
    std::array<const ChannelLimits*, 256> next{};
    for (const ChannelLimits& l : limits)
        if (l.master == master_ && l.module >= 0 && l.module < ModuleCount && l.channel >= 0 &&
            l.channel < ChannelCount)
            next[size_t(l.Sensor())] = &l;
    for (size_t sensor = 0; sensor < channels_.size(); ++sensor) {
        std::unique_ptr<Channel>& c = channels_[sensor];
        // Equal limits leave the channel with its held levels and running waits, so sending the
        // same set again makes no events.
        if (c && next[sensor] && c->limits == *next[sensor])
            continue;
        if (c)
            for (size_t f = 0; f < Families; ++f)
                if (c->active[f] != AlarmLevel::None)
                    out.push_back(event(*c, AlarmEventKind::Cleared, c->active[f], std::nan(""),
                                        nullptr, stationMs));
        c = next[sensor] ? std::make_unique<Channel>(*next[sensor]) : nullptr;
    }
}

void AlarmEvaluator::Resume(const std::vector<AlarmEvent>& raised, qint64 stationMs,
                            std::vector<AlarmEvent>& out)
{
    for (const AlarmEvent& e : raised) {
        if (e.master != master_ || e.kind != AlarmEventKind::Raised || e.module < 0 ||
            e.module >= ModuleCount || e.channel < 0 || e.channel >= ChannelCount)
            continue;
        Channel* c = channels_[size_t(e.Sensor())].get();
        if (!c) {
            AlarmEvent cleared = e;
            cleared.id = 0;
            cleared.kind = AlarmEventKind::Cleared;
            cleared.value = std::nan("");
            cleared.deviceTime = 0;
            cleared.stationMs = stationMs;
            out.push_back(cleared);
            continue;
        }
        const size_t f = size_t(FamilyOf(e.level));
        // Set directly and not through combine, which would report the alarm as raised once more.
        c->active[f] = e.level;
        // Staleness is the live values' alone; the rest stands by the records
        // until a record says otherwise.
        Channel::SourceState& s = c->source[f == size_t(AlarmFamily::Stale) ? Live_ : Records_];
        // Hold also moves the band; with the band of no level left in place, Keeps would drop the
        // very values that should clear the alarm.
        if (f == size_t(AlarmFamily::Level))
            c->Hold(s, e.level);
        else
            s.level[f] = e.level;
    }
}

void AlarmEvaluator::combine(Channel& c, AlarmFamily family, Source source, double value,
                             const MeasuredRecord* record, qint64 stationMs,
                             std::vector<AlarmEvent>& out)
{
    const size_t f = size_t(family);
    const AlarmLevel current = c.active[f];
    const AlarmLevel a = c.source[Records_].level[f];
    const AlarmLevel b = c.source[Live_].level[f];
    AlarmLevel target;
    // Example: the records hold L and the live values go from HH to H. Both now rank 1 and neither
    // is the active HH, so the live source, which spoke last, makes it H.
    if (Severity(a) != Severity(b))
        target = Severity(a) > Severity(b) ? a : b;
    else if (a == current || b == current)
        target = current;
    else
        target = source == Records_ ? a : b; // the source that spoke last
    if (target == current)
        return;
    // Cleared goes before raised: the store ties a clear to the newest open alarm of the family,
    // which must still be the old one.
    if (current != AlarmLevel::None)
        out.push_back(event(c, AlarmEventKind::Cleared, current, value, record, stationMs));
    if (target != AlarmLevel::None)
        out.push_back(event(c, AlarmEventKind::Raised, target, value, record, stationMs));
    c.active[f] = target;
}

void AlarmEvaluator::evaluateValue(Channel& c, Source source, double value, qint64 timeMs,
                                   const MeasuredRecord* record, qint64 stationMs,
                                   std::vector<AlarmEvent>& out)
{
    const ChannelLimits& l = c.limits;
    Channel::SourceState& s = c.source[source];
    AlarmLevel& held = s.level[size_t(AlarmFamily::Level)];
    if (c.Keeps(s, value))
        return;
    const qint64 delayMs = qint64(l.delaySeconds) * 1000;
    // Beyond the limit now (inside it by less than the deadband while it is
    // held), and for how long: a level is reached once it has stayed beyond
    // for the delay, or at once while it is held.
    const auto reached = [&](Beyond which, bool beyond, bool isHeld) {
        qint64& since = s.beyondSince[which];
        if (!beyond) {
            since = Never;
            return false;
        }
        // The station's clock set back starts the wait again rather than
        // holding it until the clock has caught up.
        if (since == Never || timeMs < since)
            since = timeMs;
        // With a delay of 10 s and a value above H from 0 ms and above HH from 8000 ms: at 10000
        // ms H is reached, while HH has 2000 ms and waits; at 18000 ms HH is reached too.
        const bool now = isHeld || timeMs - since >= delayMs;
        s.waiting |= !now;
        return now;
    };
    s.waiting = false;
    AlarmLevel next = AlarmLevel::None;
    if (!l.Analog()) {
        const bool in = l.alarmingState && value == double(*l.alarmingState);
        if (reached(BeyondState, in, held == AlarmLevel::State))
            next = AlarmLevel::State;
    } else {
        // While HH is held, H counts as held too, so a value falling out of HH steps to H at once,
        // without a new delay.
        const bool heldHigh = held == AlarmLevel::High || held == AlarmLevel::HighHigh;
        const bool heldLow = held == AlarmLevel::Low || held == AlarmLevel::LowLow;
        const double db = l.deadband;
        // All four levels are asked before one is chosen, because each call also keeps that
        // level's waiting time; stopping at the first hit would leave old times behind.
        const bool hh =
            reached(BeyondHighHigh, value > c.highHigh - (held == AlarmLevel::HighHigh ? db : 0),
                    held == AlarmLevel::HighHigh);
        const bool h = reached(BeyondHigh, value > c.high - (heldHigh ? db : 0), heldHigh);
        const bool ll =
            reached(BeyondLowLow, value < c.lowLow + (held == AlarmLevel::LowLow ? db : 0),
                    held == AlarmLevel::LowLow);
        const bool lo = reached(BeyondLow, value < c.low + (heldLow ? db : 0), heldLow);
        next = hh   ? AlarmLevel::HighHigh
               : h  ? AlarmLevel::High
               : ll ? AlarmLevel::LowLow
               : lo ? AlarmLevel::Low
                    : AlarmLevel::None;
    }
    if (next == held)
        return;
    // The source's level changes before combine runs, because combine reads it from there.
    c.Hold(s, next);
    combine(c, AlarmFamily::Level, source, value, record, stationMs, out);
}

void AlarmEvaluator::evaluateLoop(Channel& c, Source source, qint32 current,
                                  const MeasuredRecord* record, qint64 stationMs,
                                  std::vector<AlarmEvent>& out)
{
    const AlarmLevel next = c.LoopLevelOf(current);
    AlarmLevel& held = c.source[source].level[size_t(AlarmFamily::Loop)];
    if (next == held)
        return;
    held = next;
    combine(c, AlarmFamily::Loop, source, double(current) / 100, record, stationMs, out);
}

void AlarmEvaluator::Records(const std::vector<MeasuredRecord>& records,
                             const std::vector<char>& isNew, std::vector<AlarmEvent>& out)
{
    const bool told = isNew.size() == records.size();
    for (size_t i = 0; i < records.size(); ++i) {
        const MeasuredRecord& r = records[i];
        if (size_t(r.sensor) >= channels_.size())
            continue;
        Channel* c = channels_[size_t(r.sensor)].get();
        if (!c || (told && !isNew[i]))
            continue;
        Channel::SourceState& s = c->source[Records_];
        const qint64 ms = deviceMs(r);
        if (ms <= s.lastMs)
            continue;
        // Moves on even when the loop is faulty and the value goes unused, so an older record
        // cannot speak after it.
        s.lastMs = ms;
        if (c->analog) {
            // The reading of an analog input is its loop current.
            if (c->LoopLevelOf(r.reading) != s.level[size_t(AlarmFamily::Loop)])
                evaluateLoop(*c, Records_, qint32(r.reading), &r, r.receivedMs, out);
            // NaN compares false with each limit and would clear a held level, so it is skipped as
            // a faulty loop's value is. A wait already running keeps its start time.
            if (LoopStateOf(r.reading) != LoopState::Sound || std::isnan(r.scaled) ||
                c->Keeps(s, r.scaled))
                continue;
            evaluateValue(*c, Records_, r.scaled, ms, &r, r.receivedMs, out);
        } else if (!c->Keeps(s, double(r.reading))) {
            evaluateValue(*c, Records_, double(r.reading), ms, &r, r.receivedMs, out);
        }
    }
}

void AlarmEvaluator::LiveAnalog(qint32 module, qint32 k, double value, qint32 current,
                                qint64 stationMs, std::vector<AlarmEvent>& out)
{
    if (module < 0 || module >= ModuleCount || k < 0 || k >= 4)
        return;
    Channel* c = channels_[size_t(module) * 8 + size_t(k)].get();
    if (!c)
        return;
    if (c->LoopLevelOf(current) != c->source[Live_].level[size_t(AlarmFamily::Loop)])
        evaluateLoop(*c, Live_, current, nullptr, stationMs, out);
    if (LoopStateOf(current) != LoopState::Sound || std::isnan(value) ||
        c->Keeps(c->source[Live_], value))
        return;
    evaluateValue(*c, Live_, value, stationMs, nullptr, stationMs, out);
}

void AlarmEvaluator::LiveState(qint32 module, qint32 channel, qint32 state, qint64 stationMs,
                               std::vector<AlarmEvent>& out)
{
    if (module < 0 || module >= ModuleCount || channel < 4 || channel >= ChannelCount)
        return;
    if (Channel* c = channels_[size_t(module) * 8 + size_t(channel)].get())
        evaluateValue(*c, Live_, double(state), stationMs, nullptr, stationMs, out);
}

void AlarmEvaluator::Staleness(qint32 module, std::optional<qint64> staleAgeMs, qint64 stationMs,
                               std::vector<AlarmEvent>& out)
{
    if (module < 0 || module >= ModuleCount)
        return;
    for (qint32 k = 0; k < ChannelCount; ++k) {
        Channel* c = channels_[size_t(module) * 8 + size_t(k)].get();
        if (!c)
            continue;
        AlarmLevel& held = c->source[Live_].level[size_t(AlarmFamily::Stale)];
        const AlarmLevel next =
            staleAgeMs && c->limits.stalePriority ? AlarmLevel::Stale : AlarmLevel::None;
        // Events come with a change of state alone; while the values stay stale, growing ages add
        // nothing.
        if (next == held)
            continue;
        held = next;
        combine(*c, AlarmFamily::Stale, Live_,
                staleAgeMs ? double(*staleAgeMs) / 1000 : std::nan(""), nullptr, stationMs, out);
    }
}

void AlarmEvaluator::ForgetLive(qint64 stationMs, std::vector<AlarmEvent>& out)
{
    for (const std::unique_ptr<Channel>& c : channels_) {
        if (!c)
            continue;
        // The source is emptied first and then compared: an alarm the records hold too stays, and
        // a live LL over an L of the records steps back to L.
        c->Forget(c->source[Live_]);
        for (size_t f = 0; f < Families; ++f)
            combine(*c, AlarmFamily(f), Live_, std::nan(""), nullptr, stationMs, out);
    }
}

AlarmLevel AlarmEvaluator::Active(qint32 sensor, AlarmFamily family) const
{
    if (sensor < 0 || size_t(sensor) >= channels_.size() || !channels_[size_t(sensor)])
        return AlarmLevel::None;
    return channels_[size_t(sensor)]->active[size_t(family)];
}

// The pointer goes into the channel and ends when SetLimits replaces or drops that channel.
const ChannelLimits* AlarmEvaluator::LimitsOf(qint32 sensor) const
{
    if (sensor < 0 || size_t(sensor) >= channels_.size() || !channels_[size_t(sensor)])
        return nullptr;
    return &channels_[size_t(sensor)]->limits;
}
