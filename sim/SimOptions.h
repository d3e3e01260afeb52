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
    DeviceConfig device;
    int tickMs = 1000; // real milliseconds per device second
    int history = 0;   // device seconds measured before the first connection
    FaultPlan faults;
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

} // namespace sim
