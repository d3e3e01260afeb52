#include "publish/PreviewValues.h"

#include "model/Formatters.h"
#include "model/SystemModel.h"
#include "monitor/Preview.h"

std::vector<LiveValue> PreviewValues(const Preview& preview, const SystemModel& model,
                                     const QString& master, int row, qint64 receivedMs)
{
    std::vector<LiveValue> values;
    if (!IsModule(row))
        return values;
    for (int k = 0; k < AnalogCount; ++k) {
        const std::optional<double> number = preview.LiveValue(row, k);
        const std::optional<qint32> current = preview.LoopCurrent(row, k);
        if (!number || !current)
            continue;
        LiveValue value;
        value.master = master;
        value.module = row;
        value.channel = k;
        value.value = FixedText(*number, 4, 3);
        value.unit = model.ChannelUnit[size_t(row)][size_t(k)];
        value.current = current;
        // Just shown, so not stale.
        value.quality = LiveQuality(std::nullopt, current);
        value.receivedMs = receivedMs;
        values.push_back(std::move(value));
    }
    return values;
}
