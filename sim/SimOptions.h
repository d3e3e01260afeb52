#pragma once

#include "sim/Device.h"
#include "sim/Faults.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <optional>

namespace sim
{

struct SimOptions {
    QHostAddress address{QHostAddress::LocalHost};
    quint16 port = 1001; // 0: any free port, printed at start
    // MASTERs served by the process, on ports port..port+masters-1 (with port
    // 0 on free ports each), each a device of its own: its seed is the seed
    // plus its place from 0.
    int masters = 1;
    DeviceConfig device;
    int tickMs = 1000; // real milliseconds per device second
    int history = 0;   // device seconds measured before the first connection
    int measureFor =
        -1; // device seconds measured after the start, then the clocks stop; -1: for ever
    FaultPlan faults;
    QString passLog; // a file for a line a download pass (PassLog); empty: none
    bool verbose = false;
};

enum class OptionsOutcome { Run, Help, Invalid };

struct ParsedOptions {
    OptionsOutcome outcome = OptionsOutcome::Run;
    SimOptions options;
    QString text; // the usage text for Help, the complaint for Invalid
};

// arguments: the whole command line, program name first.
ParsedOptions ParseOptions(const QStringList& arguments);

// "0,1,2,5", ranges as "0-3,7", or "all"; the MASTER is added when missing.
// Nothing when the list names no module or a number outside 0..31.
std::optional<quint32> ParseModuleList(const QString& text);

// One period for all eight channels ("1") or eight of them, A1..C2
// ("5,10,15,30,60,60,60,0"), each 0..65535 seconds. Nothing otherwise.
std::optional<std::array<quint16, kChannelCount>> ParsePeriodList(const QString& text);

// The most MASTERs one process serves.
inline constexpr int kMaxMasters = 1024;

} // namespace sim
