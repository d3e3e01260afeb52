#pragma once

#include "model/SystemModel.h"
#include "publish/MqttPayload.h"

#include <array>
#include <optional>
#include <vector>

class Preview;

// The live values of a row the preview has just shown (Preview's shown
// listener), as the preview has them: the number before its text is made,
// its digits as the cell shows them, the unit, the loop current and its
// quality. `master` names the MASTER in the topics. With `staleAgeMs` the
// row's values have grown stale (Preview::StaleAgeMs) and say so.
std::vector<LiveValue> PreviewValues(const Preview& preview, const SystemModel& model,
                                     const QString& master, int row, qint64 receivedMs,
                                     std::optional<qint64> staleAgeMs = std::nullopt);

// The retained live value of a row that stops being shown would stay "good"
// for good: this tells each row's values once as "stale" when the row grows
// stale by the window's own rule (Preview::StaleAgeMs at the preview's
// period, where the window greys the row), received when they were shown. A
// reply shown again makes them good through the shown listener, and the row
// may grow stale once more.
class StaleValues final
{
public:
    // The values of every row that has turned stale since it was last
    // shown; asked every second or so.
    std::vector<LiveValue> Take(const Preview& preview, const SystemModel& model,
                                const QString& master, qint64 periodSeconds);

private:
    static PerModule<qint64> Untold();
    // Per row, the ShownMs of the values last told stale; -1: none.
    PerModule<qint64> told_ = Untold();
};
