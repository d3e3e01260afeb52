#pragma once

#include "trend/TrendSeries.h"

#include <QString>
#include <QStringView>
#include <memory>
#include <vector>

class ArchiveRangeReader;
struct ArchiveSettings;
struct MeasuredRecord;

// One channel of a trend: its module and channel (0..7), the name and unit
// it is shown with, and its points.
struct TrendChannel {
    int module = 0;
    int channel = 0;
    QString name; // "Slave 3 A1"
    QString unit;
    TrendSeries series;

    int Sensor() const { return module * 8 + channel; }
};

// The channels of one trend window, window-free: loaded from the archive and
// fed by the records the download lists.
class TrendSet
{
public:
    TrendChannel& Add(int module, int channel, const QString& name, const QString& unit);
    bool Has(int module, int channel) const;
    size_t Size() const { return channels_.size(); }
    TrendChannel& operator[](size_t i) { return *channels_[i]; }
    const TrendChannel& operator[](size_t i) const { return *channels_[i]; }

    // The archived records of a channel from..to (seconds of the axis) of this
    // MASTER (every MASTER when empty). The unit the records were listed with
    // stands where the channel has none. Throws Error.
    static void Load(TrendChannel& channel, ArchiveRangeReader& reader,
                     const ArchiveSettings& settings, const QString& master, double from,
                     double to);

    // The records of one download reply, by their number (`scaled`); true
    // when a channel took a point.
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
