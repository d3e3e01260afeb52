#pragma once

#include "trend/TrendSeries.h"

#include <QString>
#include <QStringView>
#include <memory>
#include <optional>
#include <vector>

class ArchiveRangeReader;
struct ArchiveSettings;
struct MeasuredRecord;

// The state of a contact input or a relay in its record's reading: 0 or 1,
// as the preview shows it. Its "Pomiar" is "0" whatever the state, so the
// reading is what a trend draws. Any other reading is no state (nothing the
// module sends for B1..C2), and is left out rather than drawn as 0 or 1.
std::optional<double> StateOfReading(qint64 reading);

// One channel of a trend: its module and channel (0..7), the name and unit
// it is shown with, and its points: the value of an analog input A1..A4, the
// state (0 or 1) of a contact input or a relay.
struct TrendChannel {
    int module = 0;
    int channel = 0;
    QString name; // "Slave 3 A1"
    QString unit;
    TrendSeries series;
    double period = 0; // RecordPeriod of the series, kept as points come

    int Sensor() const { return module * 8 + channel; }
    // B1, B2, C1, C2: drawn as steps of their state, not on a unit's axis.
    bool IsState() const;
    // The line breaks after gaps longer than this (TrendSeries.h).
    double BreakAfter() const { return ::BreakAfter(period); }
    // The point nearest to t; none where there is no point or t lies in a gap
    // (further from the nearest point than a line would reach).
    std::optional<size_t> PointAt(double t) const;
};

// The channels of one trend window, window-free: loaded from the archive and
// fed by the records the download lists.
class TrendSet
{
public:
    TrendChannel& Add(int module, int channel, const QString& name, const QString& unit);
    void Remove(size_t i);
    bool Has(int module, int channel) const;
    // The place of the channel of `sensor`; Size() when it is not there.
    size_t Find(int sensor) const;
    size_t Size() const { return channels_.size(); }
    TrendChannel& operator[](size_t i) { return *channels_[i]; }
    const TrendChannel& operator[](size_t i) const { return *channels_[i]; }

    // The archived records of a channel from..to (seconds of the axis) of this
    // MASTER (every MASTER when empty): an analog input's values, a contact's
    // or relay's states. The unit the records were listed with stands where
    // an analog channel has none. Throws Error.
    static void Load(TrendChannel& channel, ArchiveRangeReader& reader,
                     const ArchiveSettings& settings, const QString& master, double from,
                     double to);

    // The records of one download reply, by their number (`scaled`) or, for a
    // contact input or a relay, the state in their reading; true when a channel
    // took a point.
    bool Take(const std::vector<MeasuredRecord>& records);

    // The earliest and latest time of any point; false when there is none.
    bool Span(double& first, double& last) const;
    size_t Points() const;
    size_t MemoryBytes() const;

private:
    std::vector<std::unique_ptr<TrendChannel>> channels_;
};

// The points of the channels within [t0, t1] as CSV for spreadsheets: UTF-8,
// a header line, ";" between fields, one line a point ("Czas;Kanał;Wartość;
// Jednostka"), written beside the file and renamed over it when complete.
// Throws Error.
void WriteTrendCsv(const QString& path, const TrendSet& set, double t0, double t1);
