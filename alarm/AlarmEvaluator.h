#pragma once

#include "alarm/AlarmEvent.h"
#include "alarm/ChannelLimits.h"
#include "model/MeasuredRecord.h"

#include <array>
#include <memory>
#include <optional>
#include <vector>

// The alarms of one MASTER, evaluated where its values arrive: the records of
// each download reply by the device's clock, the live values of the preview
// by the station's. Exactly one program evaluates a MASTER, the one that
// polls it (the holder of its lease), so every event is made once.
//
// Per channel and family (the level, the loop, the staleness) one alarm at a
// time. A level is raised when the value has stayed beyond it for the
// limits' delay, by the clock of its source, and it clears, or steps back
// from HH to H and from LL to L, as soon as the value is back inside it by
// the deadband. A raise from H to HH is an escalation: H clears, HH is
// raised. A value whose loop is broken or over its range says nothing of the
// process: the level alarms neither rise nor clear by it, the loop fault is
// raised at once (as the loop diagnostics colour the cell) and clears with
// the first sound value.
//
// The records and the live values are two sources of one channel, each with
// its own clock and its own delay: the channel's alarm is the more severe of
// the two sources' (LL and HH over L, H and the state), and on a tie the one
// already raised. A record older than the last one evaluated for its
// channel, or of the same second, is passed over, and so is one the archive
// held before (isNew), so a download from index 0 after a restart raises
// nothing again.
//
// Not thread-safe: one thread (the station's) calls it.
class AlarmEvaluator final
{
public:
    explicit AlarmEvaluator(QString master);
    ~AlarmEvaluator();
    AlarmEvaluator(const AlarmEvaluator&) = delete;
    AlarmEvaluator& operator=(const AlarmEvaluator&) = delete;

    const QString& Master() const { return master_; }

    // The limits of this MASTER's channels (those of other MASTERs are passed
    // over). A channel whose limits changed or went starts anew: its raised
    // alarms clear (at stationMs) and are raised again by the next values
    // under the new limits.
    void SetLimits(const std::vector<ChannelLimits>& limits, qint64 stationMs,
                   std::vector<AlarmEvent>& out);
    // The alarms the archive holds as raised and not cleared (AlarmStore::
    // Raised), so a station that starts, or takes the MASTER over, does not
    // raise them again: they stand as held by the records' source (the
    // staleness by the live values'). One of a channel without limits now
    // clears at once. Call after SetLimits.
    void Resume(const std::vector<AlarmEvent>& raised, qint64 stationMs,
                std::vector<AlarmEvent>& out);

    // The records of one reply, in its order; isNew as the archive said
    // (empty: all are new). Events go to `out`, in the order they happened.
    void Records(const std::vector<MeasuredRecord>& records, const std::vector<char>& isNew,
                 std::vector<AlarmEvent>& out);
    // A live value of analog input k (0..3) of a module: in the channel's unit,
    // with its loop current in hundredths of a mA.
    void LiveAnalog(qint32 module, qint32 k, double value, qint32 current, qint64 stationMs,
                    std::vector<AlarmEvent>& out);
    // A live state (0, 1) of channel 4..7.
    void LiveState(qint32 module, qint32 channel, qint32 state, qint64 stationMs,
                   std::vector<AlarmEvent>& out);
    // The preview row of the module: its values' age when they are stale
    // (Preview::StaleAgeMs), nothing while fresh. Raised for every channel of
    // the module that has a stale priority.
    void Staleness(qint32 module, std::optional<qint64> staleAgeMs, qint64 stationMs,
                   std::vector<AlarmEvent>& out);
    // The preview stopped (another page, the refresh off, the connection
    // closed): what the live values held no longer counts, and the alarms
    // only they held clear.
    void ForgetLive(qint64 stationMs, std::vector<AlarmEvent>& out);

    // The level of the channel's alarm of the family now; None when none.
    AlarmLevel Active(qint32 sensor, AlarmFamily family) const;
    // The channel's limits; nothing when none are set.
    const ChannelLimits* LimitsOf(qint32 sensor) const;

private:
    struct Channel;
    enum Source { Records_, Live_ };
    // record: the record that brought the value (its device time goes into
    // the events), null for a live value.
    void evaluateValue(Channel& c, Source source, double value, qint64 timeMs,
                       const MeasuredRecord* record, qint64 stationMs,
                       std::vector<AlarmEvent>& out);
    void evaluateLoop(Channel& c, Source source, qint32 current, const MeasuredRecord* record,
                      qint64 stationMs, std::vector<AlarmEvent>& out);
    void combine(Channel& c, AlarmFamily family, Source source, double value,
                 const MeasuredRecord* record, qint64 stationMs, std::vector<AlarmEvent>& out);
    AlarmEvent event(const Channel& c, AlarmEventKind kind, AlarmLevel level, double value,
                     const MeasuredRecord* record, qint64 stationMs) const;
    qint64 deviceMs(const MeasuredRecord& r);

    QString master_;
    // By sensor (module * 8 + channel): null where no limits are set, so a
    // value of such a channel costs one look.
    std::array<std::unique_ptr<Channel>, 256> channels_;
    // The days of the last record's date: a reply's records share a few dates.
    qint32 daysOfYearMonth_ = -1, daysOfDay_ = -1;
    qint64 days_ = 0;
};
