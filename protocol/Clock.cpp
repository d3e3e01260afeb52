/*
 * Builds the command lines that read and set the clock, and picks the date and time out of the
 * reply to a read.
 */
#include "protocol/Clock.h"

#include "protocol/Command.h"
#include "model/Formatters.h"

#include <QRegularExpression>

QString ReadClockCommand()
{
    return Command(QStringLiteral("TGC"), {QStringLiteral("0")});
}

ClockFields ClockFieldsOfReply(const QString& reply)
{
    static const QRegularExpression clock(
        QStringLiteral(R"(^RTGC(\d+)-(\d+)-(\d+)\.(\d+):(\d+):(\d+))"));
    const QRegularExpressionMatch match = clock.match(reply);
    if (!match.hasMatch())
        return {};
    const auto field = [&](int group) { return TwoDigits(match.captured(group)); };
    // The reply carries the date first, in groups 1 to 3, but ClockFields starts with the time.
    return {field(4) + u':' + field(5) + u':' + field(6),
            field(1) + u'-' + field(2) + u'-' + field(3)};
}

QString SetClockCommand(const QString& date, const QString& time)
{
    return Command(QStringLiteral("TC"), {date, time});
}
