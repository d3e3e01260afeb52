/*
 * Recognises the reply strings and turns them into numbers, flags or pieces of text. The regular
 * expressions are function statics, compiled at first use and then shared by later calls. Some
 * parsers convert their groups at once, while others keep the text and convert it in an accessor,
 * so a number that is too large throws only when it is asked for. Record replies are first split
 * at the colon, then the header goes through an expression and the records through a hand-written
 * scan. That split and scan return views, so the reply text must outlive them.
 */
#include "protocol/Replies.h"

#include "model/Codepage.h"
#include "model/Convert.h"
#include "model/Formatters.h"

#include <QRegularExpression>

namespace
{

const QRegularExpression& ScanForm()
{
    // There is no "^" here, so the form may stand anywhere in the reply.
    static const QRegularExpression form(QStringLiteral(R"(RSM(\d+)\.OK)"));
    return form;
}

const QRegularExpression& RegisterForm()
{
    static const QRegularExpression form(QStringLiteral(
        R"(^RM(\d+)\.(\d+)\.(\d+):(\d+),(\d+),(\d+),(\d+),(\d+),(\d+),(\d+),(\d+),)"));
    return form;
}

const QRegularExpression& ChannelStateForm()
{
    static const QRegularExpression form(
        QStringLiteral(R"(^RCR(\d+)\.(\d+)\.(\d+)\.(\d+)-(\d+)-(\d+)\.(\d+)-(\d+)-(\d+))"));
    return form;
}

const QRegularExpression& AllChannelsForm()
{
    static const QRegularExpression form(
        QStringLiteral(R"(^RCR(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.)"
                       R"((\d+)\.(\d+)-(\d+)-(\d+)\.(\d+)-(\d+)-(\d+))"));
    return form;
}

const QRegularExpression& SingleReadingForm()
{
    static const QRegularExpression form(QStringLiteral(R"(^RRI(\d+)N(\d+)V(\d+))"));
    return form;
}

const QRegularExpression& RecordHeaderForm()
{
    static const QRegularExpression form(QStringLiteral(R"(RRND(\d+)\.(\d+)-(\d+))"));
    return form;
}

const QRegularExpression& ClockForm()
{
    static const QRegularExpression form(
        QStringLiteral(R"(^RTGC(\d+)-(\d+)-(\d+)\.(\d+):(\d+):(\d+))"));
    return form;
}

constexpr int FirstByteGroup = 4; // groups 4..11 are the register's eight bytes
constexpr int RegisterBytes = 8;

bool IsDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

} // namespace

std::optional<PerModule<bool>> ScanReply(const QString& reply)
{
    const QRegularExpressionMatch match = ScanForm().match(reply);
    if (!match.hasMatch())
        return std::nullopt;
    // The number is read as 64 bits because module 31 alone is bit 31, 2147483648, which is past a
    // signed 32-bit integer. A value of 6 has bits 1 and 2 set, so modules 1 and 2 are present.
    const qint64 present = StrToInt64(match.captured(1));
    PerModule<bool> modules{};
    modules[0] = true;
    for (int m = 1; m < ModuleCount; ++m)
        modules[size_t(m)] = (present >> m) & 1;
    return modules;
}

QString RegisterText(const QString& reply)
{
    const QRegularExpressionMatch match = RegisterForm().match(reply);
    QString text;
    if (!match.hasMatch())
        return text;
    for (int i = 0; i < RegisterBytes; ++i) {
        const qint32 value = StrToInt(match.captured(FirstByteGroup + i));
        // The text ends at the first 0, and the groups after it are not converted, so they cannot
        // throw here. RegisterPeriods, in contrast, converts all eight.
        if (value == 0)
            break;
        text += Cp1250Char(quint8(value));
    }
    return text;
}

std::optional<std::array<qint32, 4>> RegisterPeriods(const QString& reply)
{
    const QRegularExpressionMatch match = RegisterForm().match(reply);
    if (!match.hasMatch())
        return std::nullopt;
    std::array<qint32, RegisterBytes> bytes{};
    for (int i = 0; i < RegisterBytes; ++i)
        bytes[size_t(i)] = StrToInt(match.captured(FirstByteGroup + i));
    std::array<qint32, 4> periods{};
    // Bytes 2k and 2k + 1 make period k: 14 and 16 give 14 * 256 + 16 = 3600. The product is taken
    // in 64 bits because the form does not hold a group to 255.
    for (size_t k = 0; k < periods.size(); ++k)
        periods[k] = qint32(qint64(bytes[2 * k]) * 256 + bytes[2 * k + 1]);
    return periods;
}

std::optional<qint32> ChannelStateReply(const QString& reply)
{
    const QRegularExpressionMatch match = ChannelStateForm().match(reply);
    if (!match.hasMatch())
        return std::nullopt;
    return StrToInt(match.captured(3));
}

qint32 AllChannelsReply::Module() const
{
    return StrToInt(module);
}

qint32 AllChannelsReply::Current(int channel) const
{
    // The channel must be 0..3, since the array's operator[] does not check its index.
    return StrToInt(currents[size_t(channel)]);
}

std::optional<AllChannelsReply> ParseAllChannels(const QString& reply)
{
    const QRegularExpressionMatch match = AllChannelsForm().match(reply);
    if (!match.hasMatch())
        return std::nullopt;
    AllChannelsReply parsed;
    parsed.module = match.captured(1);
    // Groups 3..6 are the currents and 7..10 the states. Group 2 and the two dashed triples,
    // groups 11..16, must be there for a match but are not read.
    for (size_t k = 0; k < parsed.currents.size(); ++k)
        parsed.currents[k] = match.captured(3 + int(k));
    for (size_t j = 0; j < parsed.states.size(); ++j)
        parsed.states[j] = match.captured(7 + int(j));
    return parsed;
}

std::optional<std::array<QString, 3>> ParseSingleReading(const QString& reply)
{
    const QRegularExpressionMatch match = SingleReadingForm().match(reply);
    if (!match.hasMatch())
        return std::nullopt;
    return std::array<QString, 3>{match.captured(1), match.captured(2), match.captured(3)};
}

std::optional<RecordReply> SplitRecordReply(QStringView reply)
{
    const qsizetype colon = reply.indexOf(u':');
    if (colon < 0)
        return std::nullopt;
    // The colon stays with the header, so the records begin right at their first character:
    // "RRND2.10-15:" is one part and what follows is the other.
    return RecordReply{reply.first(colon + 1), reply.sliced(colon + 1)};
}

qint32 RecordHeader::Module() const
{
    return StrToInt(module);
}

qint32 RecordHeader::Newest() const
{
    return StrToInt(newest);
}

bool RecordHeader::NewestPastLargest() const
{
    // The loop stops at the first digit that takes the value past the limit, so the 64-bit value
    // cannot overflow however long the run is. "2147483647" gives false, "2147483648" gives true
    // at its last digit, and leading zeros change nothing. The subtraction relies on `newest`
    // holding digits only, which the header form ensures.
    qint64 value = 0;
    for (QChar c : newest) {
        value = value * 10 + (c.unicode() - u'0');
        if (value > LargestRecordIndex)
            return true;
    }
    return false;
}

std::optional<RecordHeader> ParseRecordHeader(QStringView header)
{
    const QRegularExpressionMatch match = RecordHeaderForm().match(header);
    if (!match.hasMatch())
        return std::nullopt;
    // The captured groups are copies, so unlike RecordReply this result does not depend on the
    // header's text staying alive.
    return RecordHeader{match.captured(1), match.captured(3)};
}

// Eight runs of digits, each followed by ".", from `pos` on; the piece ends at
// `end` (its ","), which neither a digit nor "." can step over.
bool MatchRecord(QStringView text, qsizetype pos, qsizetype end, RecordFields& fields)
{
    // Each field is written as soon as it is matched, so after a false result the first ones may
    // already be overwritten; use `fields` only after true. `end` must lie within the text,
    // because it is the only bound on the index. Anything between the eighth dot and `end` is not
    // looked at.
    for (QStringView& field : fields) {
        const qsizetype first = pos;
        while (pos < end && IsDigit(text[pos]))
            ++pos;
        if (pos == first || pos == end || text[pos] != u'.')
            return false;
        field = text.sliced(first, pos - first);
        ++pos;
    }
    return true;
}

ClockFields ClockFieldsOfReply(const QString& reply)
{
    const QRegularExpressionMatch match = ClockForm().match(reply);
    if (!match.hasMatch())
        return {};
    const auto field = [&](int group) { return TwoDigits(match.captured(group)); };
    // The reply has the date first, in groups 1..3, but ClockFields begins with the time, so
    // groups 4..6 come first here.
    return {field(4) + u':' + field(5) + u':' + field(6),
            field(1) + u'-' + field(2) + u'-' + field(3)};
}
