/*
 * Picks a command's fate from its number and the plan, and builds the reply bytes, keeping no
 * state between calls.
 */
#include "sim/Faults.h"

#include <algorithm>

namespace sim
{
namespace
{

// The first test turns the fault off at 0 and keeps n % 0 from being evaluated.
bool Hits(int every, int n)
{
    return every > 0 && n % every == 0;
}

QByteArray BlankLines(int count)
{
    QByteArray lines;
    for (int i = 0; i < count; ++i)
        lines += i % 2 == 0 ? "\r\n" : "  \r\n";
    return lines;
}

} // namespace

Fate FateOf(const FaultPlan& plan, int n)
{
    // Here 0 already silences command 1, so only a negative value means off.
    if (plan.silentAfter >= 0 && n > plan.silentAfter)
        return Fate::Silent;
    if (plan.closeMidReply > 0 && n == plan.closeMidReply)
        return Fate::CutAndClose;
    if (Hits(plan.errorEvery, n))
        return Fate::Error;
    if (Hits(plan.timeoutEvery, n))
        return Fate::Timeout;
    return Fate::Answer;
}

QByteArray WireReply(const QByteArray& reply, int blankLines, bool multiline)
{
    QByteArray bytes = BlankLines(blankLines);
    // "ERROR" goes out as "ERR-OR", then "ERR END"; shorter than three characters stays one line.
    if (multiline && reply.size() >= 3) {
        bytes += reply.left(3) + '-' + reply.mid(3) + "\r\n";
        bytes += reply.left(3) + " END\r\n";
    } else {
        bytes += reply + "\r\n";
    }
    return bytes;
}

QByteArray CutReply(const QByteArray& reply, int blankLines)
{
    // "ERROR" is cut to "ER"; the minimum of 1 keeps a one-character reply from vanishing.
    return BlankLines(blankLines) + reply.left(std::max<qsizetype>(1, reply.size() / 2));
}

} // namespace sim
