#pragma once

#include "publish/MqttPayload.h"

#include <vector>

class Preview;
struct SystemModel;

// The live values of a row the preview has just shown (Preview's shown
// listener), as the preview has them: the number before its text is made,
// its digits as the cell shows them, the unit, the loop current and its
// quality. `master` names the MASTER in the topics.
std::vector<LiveValue> PreviewValues(const Preview& preview, const SystemModel& model,
                                     const QString& master, int row, qint64 receivedMs);
