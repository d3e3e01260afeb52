#pragma once

#include <QByteArray>

namespace sim
{

// Faults a MASTER can show on its connection. Commands are counted per
// connection from 1, so every new connection meets the same plan again.
struct FaultPlan {
    int delayMs = 0;       // every reply leaves this late
    int errorEvery = 0;    // every n-th command gets "ERROR" and is not carried out
    int timeoutEvery = 0;  // every n-th command gets "TIMEOUT" and is not carried out
    int silentAfter = -1;  // commands after the n-th get no reply at all (0: none is answered)
    int closeAfter = 0;    // the connection is closed after the reply to the n-th command
    int closeMidReply = 0; // the reply to the n-th command stops half-way and the connection closes
    int blankLines = 0;    // empty or blank-only lines before every reply
    int multilineEvery = 0; // every n-th reply comes in the two-line form
};

enum class Fate { Answer, Error, Timeout, Silent, CutAndClose };

// What becomes of the n-th command of a connection. Going silent wins over
// everything, then the cut reply, then "ERROR", then "TIMEOUT".
Fate FateOf(const FaultPlan& plan, int n);

// The bytes on the wire for one reply line, with CR LF. In the two-line form the
// first line carries "-" as its 4th character and a line "xxx END" (the reply's
// first three characters and a blank) ends the reply; the client then reads the
// reply string as the one-line reply followed by a line "END", so every reply
// form it matches still matches.
QByteArray WireReply(const QByteArray& reply, int blankLines, bool multiline);

// The first half of a reply, after its blank lines, without a line end.
QByteArray CutReply(const QByteArray& reply, int blankLines);

} // namespace sim
