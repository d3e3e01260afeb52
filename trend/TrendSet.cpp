/*
 * Turns archived and freshly downloaded records into the points of trend channels, answers
 * questions about those points and writes them out as CSV. Load and Take are the two ways in: both
 * sort readings by the kind of channel, convert the record's time to seconds of the trend axis,
 * add the points to the series and then recompute the channel's period. PointAt depends on that
 * period for its gap test, so it has to be refreshed after points are added. Records find their
 * channel by sensor number, module * 8 + channel.
 */
#include "trend/TrendSet.h"

#include "archive/ArchiveRange.h"
#include "archive/RecordArchive.h"
#include "model/Error.h"
#include "model/MeasuredRecord.h"
#include "model/SystemModel.h"
#include "trend/TrendTime.h"

#include <QSaveFile>
#include <cmath>
#include <limits>

std::optional<double> StateOfReading(qint64 reading)
{
    if (reading == 0 || reading == 1)
        return double(reading);
    return std::nullopt;
}

bool TrendChannel::IsState() const
{
    return channel >= AnalogCount;
}

std::optional<size_t> TrendChannel::PointAt(double t) const
{
    // An index at or past the end means there is no point to compare with, so it is tested before
    // Time(n) is read.
    const size_t n = series.Nearest(t);
    if (n >= series.Size())
        return std::nullopt;
    // Half a gap on either side of a point still belongs to it.
    if (std::abs(series.Time(n) - t) > BreakAfter() / 2)
        return std::nullopt;
    return n;
}

TrendChannel& TrendSet::Add(int module, int channel, const QString& name, const QString& unit)
{
    // Each channel is its own heap object, so the reference returned here stays valid when the
    // vector grows, until Remove takes that channel out.
    auto c = std::make_unique<TrendChannel>();
    c->module = module;
    c->channel = channel;
    c->name = name;
    c->unit = unit.trimmed();
    channels_.push_back(std::move(c));
    return *channels_.back();
}

void TrendSet::Remove(size_t i)
{
    if (i < channels_.size())
        channels_.erase(channels_.begin() + ptrdiff_t(i));
}

bool TrendSet::Has(int module, int channel) const
{
    // Module 3, channel 2 is sensor 26; Find answers Size() when no channel has that number.
    return Find(module * 8 + channel) < Size();
}

size_t TrendSet::Find(int sensor) const
{
    for (size_t i = 0; i < channels_.size(); ++i)
        if (channels_[i]->Sensor() == sensor)
            return i;
    return channels_.size();
}

void TrendSet::Load(TrendChannel& channel, ArchiveRangeReader& reader,
                    const ArchiveSettings& settings, const QString& master, double from, double to)
{
    // Points are gathered here first, so a read that throws leaves the channel as it was.
    std::vector<TrendPoint> points;
    QString unit;
    const bool state = channel.IsState();
    reader.Read(settings, master, channel.Sensor(), DeviceTimeKeyOfSeconds(from),
                DeviceTimeKeyOfSeconds(to),
                [&](qint64 key, qint64 reading, double value, const QString& u) {
                    if (state) {
                        if (const std::optional<double> s = StateOfReading(reading))
                            points.push_back({DeviceSeconds(key), *s});
                        return;
                    }
                    // The first unit that is not empty wins. It is taken before the NaN test, so a
                    // record without a usable value can still supply it.
                    if (unit.isEmpty())
                        unit = u.trimmed();
                    if (!std::isnan(value))
                        points.push_back({DeviceSeconds(key), value});
                });
    if (channel.unit.isEmpty() && !state)
        channel.unit = unit;
    channel.series.Reserve(channel.series.Size() + points.size());
    channel.series.Add(std::move(points));
    // Has to follow Add, because the period is worked out from the series including the new
    // points.
    channel.period = RecordPeriod(channel.series);
}

bool TrendSet::Take(const std::vector<MeasuredRecord>& records)
{
    bool took = false;
    for (const auto& c : channels_) {
        std::vector<TrendPoint> points;
        const bool state = c->IsState();
        for (const MeasuredRecord& r : records) {
            if (r.sensor != c->Sensor())
                continue;
            if (state) {
                if (const std::optional<double> s = StateOfReading(r.reading))
                    points.push_back({DeviceSeconds(r), *s});
            } else if (!std::isnan(r.scaled)) {
                points.push_back({DeviceSeconds(r), r.scaled});
            }
        }
        // A channel without new points keeps its period and does not count towards the result.
        if (!points.empty()) {
            c->series.Add(std::move(points));
            c->period = RecordPeriod(c->series);
            took = true;
        }
    }
    return took;
}

bool TrendSet::Span(double& first, double& last) const
{
    bool any = false;
    for (const auto& c : channels_) {
        if (c->series.Empty())
            continue;
        const double a = c->series.Time(0);
        const double b = c->series.Time(c->series.Size() - 1);
        // The first series with points sets both ends and later ones only widen them; with no
        // points at all the caller's variables stay untouched.
        first = any ? std::min(first, a) : a;
        last = any ? std::max(last, b) : b;
        any = true;
    }
    return any;
}

size_t TrendSet::Points() const
{
    size_t n = 0;
    for (const auto& c : channels_)
        n += c->series.Size();
    return n;
}

size_t TrendSet::MemoryBytes() const
{
    size_t n = 0;
    for (const auto& c : channels_)
        n += sizeof(TrendChannel) + c->series.MemoryBytes();
    return n;
}

namespace
{

QString CsvField(const QString& text)
{
    if (!text.contains(u';') && !text.contains(u'"') && !text.contains(u'\n'))
        return text;
    // A quote inside the field is doubled before the whole is wrapped: a"b becomes "a""b".
    QString quoted = text;
    quoted.replace(u'"', QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

} // namespace

void WriteTrendCsv(const QString& path, const TrendSet& set, double t0, double t1)
{
    // QSaveFile replaces the target only in commit, so leaving by an exception before that keeps
    // the earlier file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw Error(QStringLiteral("Nie można zapisać pliku %1: %2").arg(path, file.errorString()));
    QByteArray out = "Czas;Kanał;Wartość;Jednostka\r\n";
    for (size_t k = 0; k < set.Size(); ++k) {
        const TrendChannel& c = set[k];
        const QByteArray name = CsvField(c.name).toUtf8();
        const QByteArray unit = CsvField(c.unit).toUtf8();
        for (size_t i = c.series.LowerBound(t0); i < c.series.Size() && c.series.Time(i) <= t1;
             ++i) {
            out += DeviceDateTime(c.series.Time(i))
                       .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                       .toLatin1();
            out += ';' + name + ';' + QByteArray::number(c.series.Value(i), 'g', 7) + ';' + unit +
                   "\r\n";
            // Passing the text on after each 1048576 bytes or so keeps a long export from being
            // held in memory whole.
            if (out.size() > (1 << 20)) {
                file.write(out);
                out.clear();
            }
        }
    }
    file.write(out);
    // The results of the writes above are not tested one by one: QSaveFile remembers a failed
    // write and commit then returns false.
    if (!file.commit())
        throw Error(QStringLiteral("Nie można zapisać pliku %1: %2").arg(path, file.errorString()));
}
