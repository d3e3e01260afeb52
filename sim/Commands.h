#pragma once

#include "sim/Device.h"

#include <QByteArray>
#include <QByteArrayView>

namespace sim
{

// Bytes a reply line may hold before its CR LF. The client takes 16384 bytes
// before the LF, the CR included; one more byte is kept free for the "-" that
// the multi-line fault puts into the first line.
inline constexpr qsizetype kReplyLimit = 16384 - 2;

inline constexpr char kErrorReply[] = "ERROR";
// What the MASTER says when a module does not answer on its bus.
inline constexpr char kTimeoutReply[] = "TIMEOUT";

// The MASTER's answer to one command line, given without its line end and
// without blanks around it. Every command gets exactly one reply line (without
// its line end); a command that is unknown, malformed or out of range gets "ERROR",
// one for a module that is not on the bus gets "TIMEOUT".
QByteArray Answer(Device& device, QByteArrayView command);

} // namespace sim
