/*
 * Builds the client's command lines from typed values and, in the other direction, finds the
 * module a finished line is addressed to. Each builder turns its arguments into text fields and
 * hands them to one joining function that puts a dot after each. A unit, date or time typed as
 * text passes a character check on the way, and a bad character ends the build with an Error. The
 * CR LF is not part of these lines; CommandLine in protocol/Wire appends it.
 */
#include "protocol/Commands.h"

#include "model/Convert.h"
#include "model/Error.h"
#include "model/Formatters.h"
#include "model/SystemModel.h"

#include <cmath>
#include <initializer_list>

namespace
{

QString Line(QStringView word, std::initializer_list<QString> fields)
{
    QString line = word.toString();
    for (const QString& field : fields)
        line += field + u'.';
    return line;
}

QString N(qint64 value)
{
    return QString::number(value);
}

// The last guard: whoever builds a command with a field that would shift or
// split it gets an Error, so such a line can never reach the wire.
const QString& Checked(const QString& field)
{
    if (const std::optional<QChar> c = ForbiddenFieldChar(field))
        throw Error(QStringLiteral("Niedozwolony znak %1 w poleceniu").arg(DescribeFieldChar(*c)));
    // This is the caller's own object, not a copy. For a temporary such as UnitField(unit) it
    // lasts until the end of the full expression, and SetUnit copies it into the field list before
    // that.
    return field;
}

} // namespace

std::optional<QChar> ForbiddenFieldChar(const QString& text)
{
    for (const QChar c : text) {
        if (c == u'.' || c.unicode() < 32 || c.unicode() == 127)
            return c;
    }
    return std::nullopt;
}

QString DescribeFieldChar(QChar c)
{
    if (c == u'.')
        return QStringLiteral("\".\"");
    return QStringLiteral("o kodzie %1").arg(c.unicode());
}

QString UnitField(const QString& unit)
{
    // Adding eight blanks before the cut covers short and long units alike: "bar" grows to 11
    // characters and is cut to "bar" with five blanks, while a unit of ten characters loses its
    // last two.
    return (unit + QString(UnitLength, u' ')).left(UnitLength);
}

double ThresholdAsSent(double value)
{
    return std::isfinite(value) ? StrToFloat(ThresholdText(value)) : value;
}

namespace Cmd
{

QString ScanModules()
{
    return Line(u"SM", {N(0)});
}

QString ReadRegister(int module, int reg)
{
    return Line(u"M", {N(module), N(reg), N(1)});
}

QString ReadChannel(int module, int channel)
{
    return Line(u"CR", {N(module), N(channel)});
}

QString ReadAllChannels(int module)
{
    return ReadChannel(module, AllChannels);
}

QString ReadRecords(int module, qint32 newestFetched)
{
    return Line(u"RND", {N(module), N(newestFetched)});
}

QString SwitchRelay(int module, Relay relay, bool on)
{
    // The wire wants the relay's channel, not its index in the model: C1 switched on in module 3
    // gives "QS3.6.1.".
    return Line(u"QS", {N(module), N(RelayChannel(relay)), N(on ? 1 : 0)});
}

QString SetThreshold(int module, int channel, ThresholdEnd end, double value)
{
    return Line(u"TP", {N(module), N(channel), N(int(end)), ThresholdText(value)});
}

QString SetUnit(int module, int channel, const QString& unit)
{
    return Line(u"TJ", {N(module), N(channel), Checked(UnitField(unit))});
}

QString SetPeriod(int module, int channel, qint32 seconds)
{
    return Line(u"TA", {N(module), N(channel), N(seconds)});
}

QString ReadClock()
{
    return Line(u"TGC", {N(0)});
}

QString SetClock(const QString& date, const QString& time)
{
    return Line(u"TC", {Checked(date), Checked(time)});
}

} // namespace Cmd

std::optional<int> ModuleOfCommand(const QString& command)
{
    // "TC" has the date as its first field, so the scan below would take the date's digits for a
    // module number. The clock commands are therefore answered before it.
    if (command.startsWith(u"TGC") || command.startsWith(u"TC"))
        return 0;
    qsizetype at = 0;
    while (at < command.size() && command[at] >= u'A' && command[at] <= u'Z')
        ++at;
    const qsizetype first = at;
    // At most three digits are taken, so toInt cannot overflow. In "CR1234." the fourth digit
    // stands where the dot is expected and the line is refused; "RND5.120." gives 5.
    while (at < command.size() && command[at] >= u'0' && command[at] <= u'9' && at - first < 3)
        ++at;
    if (at == first || at == command.size() || command[at] != u'.')
        return std::nullopt;
    const int module = command.sliced(first, at - first).toInt();
    return IsModule(module) ? std::optional<int>(module) : std::nullopt;
}
