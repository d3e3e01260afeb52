/*
 * Turns preview rows into live values, one for each analog channel with both a number and a loop
 * current; StaleValues::Take does so again for rows grown stale, with told_ keeping repeated calls
 * from telling them twice.
 */
#include "publish/PreviewValues.h"

#include "model/Formatters.h"
#include "model/SystemModel.h"
#include "monitor/Preview.h"

std::vector<LiveValue> PreviewValues(const Preview& preview, const SystemModel& model,
                                     const QString& master, int row, qint64 receivedMs,
                                     std::optional<qint64> staleAgeMs)
{
    std::vector<LiveValue> values;
    if (!IsModule(row))
        return values;
    for (int k = 0; k < AnalogCount; ++k) {
        const std::optional<double> number = preview.LiveValue(row, k);
        const std::optional<qint32> current = preview.LoopCurrent(row, k);
        // The result may thus be shorter than AnalogCount: go by `channel`, not by the index.
        if (!number || !current)
            continue;
        LiveValue value;
        value.master = master;
        value.module = row;
        value.channel = k;
        value.value = FixedText(*number, 4, 3);
        value.unit = model.ChannelUnit[size_t(row)][size_t(k)];
        value.current = current;
        value.quality = LiveQuality(staleAgeMs, current);
        value.receivedMs = receivedMs;
        values.push_back(std::move(value));
    }
    return values;
}

PerModule<qint64> StaleValues::Untold()
{
    PerModule<qint64> told{};
    // Zero-filled, a shown time of 0 would pass for one already told.
    told.fill(-1);
    return told;
}

std::vector<LiveValue> StaleValues::Take(const Preview& preview, const SystemModel& model,
                                         const QString& master, qint64 periodSeconds)
{
    std::vector<LiveValue> values;
    for (int row = 0; row < ModuleCount; ++row) {
        const std::optional<qint64> age = preview.StaleAgeMs(row, periodSeconds);
        const qint64 shown = preview.ShownMs(row);
        // Shown at 5000 and stale, a row is told once; later calls find 5000 in told_ and skip it,
        // until it is shown at, say, 9000 and ages again.
        if (!age || told_[size_t(row)] == shown)
            continue;
        // Marked even if no channel yields a value.
        told_[size_t(row)] = shown;
        std::vector<LiveValue> stale = PreviewValues(preview, model, master, row, shown, age);
        values.insert(values.end(), std::make_move_iterator(stale.begin()),
                      std::make_move_iterator(stale.end()));
    }
    return values;
}
