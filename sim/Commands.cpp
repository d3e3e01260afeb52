#include "sim/Commands.h"

#include "sim/NumberText.h"

#include <QList>
#include <QTimeZone>
#include <array>
#include <charconv>
#include <limits>
#include <optional>

namespace sim
{
namespace
{

using Reply = std::optional<QByteArray>; // nothing: the command is malformed

QByteArray Num(qint64 value)
{
    return QByteArray::number(value);
}

bool AllDigits(QByteArrayView text, qsizetype minSize, qsizetype maxSize)
{
    if (text.size() < minSize || text.size() > maxSize)
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// The fields after the command word, each ended by ".".
class Fields
{
public:
    explicit Fields(QByteArrayView text) : rest_(text) {}

    // A decimal field within min..max.
    std::optional<qint64> number(qint64 min, qint64 max)
    {
        const qsizetype end = rest_.indexOf('.');
        if (end < 0 || !AllDigits(rest_.first(end), 1, 10))
            return std::nullopt;
        const qint64 value = rest_.first(end).toLongLong();
        if (value < min || value > max)
            return std::nullopt;
        rest_ = rest_.sliced(end + 1);
        return value;
    }

    std::optional<int> module() { return number(0, kModuleCount - 1); }

    // A text field that may hold "." itself: everything up to the "." that ends
    // the line.
    std::optional<QByteArrayView> lastText()
    {
        if (!rest_.endsWith('.'))
            return std::nullopt;
        const QByteArrayView text = rest_.chopped(1);
        rest_ = {};
        return text;
    }

    bool atEnd() const { return rest_.isEmpty(); }

private:
    QByteArrayView rest_;
};

QByteArray DateTimeTriples(const QDateTime& time)
{
    const QDate d = time.date();
    const QTime t = time.time();
    return Num(d.year() % 100) + '-' + Num(d.month()) + '-' + Num(d.day()) + '.' + Num(t.hour()) +
           '-' + Num(t.minute()) + '-' + Num(t.second());
}

QByteArray ClockText(const QDateTime& time)
{
    return time.toString(QStringLiteral("yy-MM-dd.HH:mm:ss")).toLatin1();
}

Reply ModuleScan(Device& device, Fields& f)
{
    const auto zero = f.number(0, 0);
    if (!zero || !f.atEnd())
        return std::nullopt;
    return "RSM" + Num(device.moduleMask()) + ".OK";
}

Reply RegisterRead(Device& device, Fields& f)
{
    const auto m = f.module();
    const auto reg = f.number(1, 14);
    const auto count = f.number(1, 1);
    if (!m || !reg || !count || !f.atEnd())
        return std::nullopt;
    if (!device.present(*m))
        return kTimeoutReply;
    QByteArray reply = "RM" + Num(*m) + '.' + Num(*reg) + ".1:";
    for (char byte : device.registerBytes(*m, int(*reg)))
        reply += Num(quint8(byte)) + ',';
    return reply;
}

QByteArray AllChannels(const Device& device, int m)
{
    QByteArray reply = "RCR" + Num(m) + ".255.";
    for (int k = 0; k < kChannelCount; ++k)
        reply += Num(device.value(m, k)) + '.';
    return reply + DateTimeTriples(device.clock());
}

Reply ChannelRead(Device& device, Fields& f)
{
    const auto m = f.module();
    const auto k = f.number(0, 255);
    if (!m || !k || !f.atEnd() || (*k >= kChannelCount && *k != 255))
        return std::nullopt;
    if (!device.present(*m))
        return kTimeoutReply;
    if (*k == 255)
        return AllChannels(device, *m);
    const int channel = int(*k);
    const QByteArray value = Num(device.value(*m, channel));
    // Discovery reads the relay states in the RCR form; the other channels
    // answer in the RRI form that the preview's double-click shows.
    if (channel >= kFirstRelay)
        return "RCR" + Num(*m) + '.' + Num(channel) + '.' + value + '.' +
               DateTimeTriples(device.clock());
    return "RRI" + Num(*m) + 'N' + Num(channel) + 'V' + value;
}

// The text of a record, "f1.f2.f3.f4.f5.f6.f7.f8.,". Written into a buffer of
// the caller's: a download of many MASTERs makes tens of thousands a second.
// Every field is at most four digits (f4 = yy * 16 + month).
constexpr size_t kRecordTextMax = 8 * 5 + 1;

size_t RecordText(const Record& r, char (&text)[kRecordTextMax])
{
    const int fields[] = {r.reading >> 8, r.reading & 0xff, r.sensor, r.year * 16 + r.month,
                          r.day,          r.hour,           r.minute, r.second};
    char* end = text;
    for (int field : fields) {
        end = std::to_chars(end, text + kRecordTextMax, field).ptr;
        *end++ = '.';
    }
    *end++ = ',';
    return size_t(end - text);
}

// The records newer than the index the client holds, as many as one line takes.
// An index above the newest one stored is left from before a restart of the
// system: the client then gets the memory from its oldest record on.
QByteArray RecordsAfter(const Device& device, int m, qint64 known)
{
    const std::deque<Record>& records = device.records(m);
    const qint32 newest = device.newestIndex(m);
    qint64 last = known > newest ? newest : known;
    QByteArray body;
    if (!records.empty() && known != newest) {
        const qint64 oldest = records.front().index;
        const qint64 first = known > newest ? oldest : std::max(known + 1, oldest);
        const qsizetype budget =
            kReplyLimit - ("RRND" + Num(m) + '.' + Num(known) + '-' + Num(newest) + ':').size();
        char text[kRecordTextMax];
        for (auto it = records.begin() + (first - oldest); it != records.end(); ++it) {
            const size_t size = RecordText(*it, text);
            if (body.size() + qsizetype(size) > budget)
                break;
            body.append(text, qsizetype(size));
            last = it->index;
        }
    }
    return "RRND" + Num(m) + '.' + Num(known) + '-' + Num(last) + ':' + body;
}

Reply RecordDownload(Device& device, Fields& f)
{
    const auto m = f.module();
    const auto known = f.number(0, std::numeric_limits<qint32>::max());
    if (!m || !known || !f.atEnd())
        return std::nullopt;
    if (!device.present(*m))
        return kTimeoutReply;
    return RecordsAfter(device, *m, *known);
}

Reply RelaySwitch(Device& device, Fields& f)
{
    const auto m = f.module();
    const auto k = f.number(kFirstRelay, kFirstRelay + 1);
    const auto state = f.number(0, 1);
    if (!m || !k || !state || !f.atEnd())
        return std::nullopt;
    if (!device.present(*m))
        return kTimeoutReply;
    device.setRelay(*m, int(*k - kFirstRelay), *state == 1);
    return "RQS" + Num(*m) + '.' + Num(*k) + '.' + Num(*state) + ".OK";
}

Reply ThresholdWrite(Device& device, Fields& f)
{
    const auto m = f.module();
    const auto k = f.number(0, kAnalogCount - 1);
    const auto which = f.number(0, 1);
    const auto text = f.lastText();
    if (!m || !k || !which || !text)
        return std::nullopt;
    const auto value = ParseNumber(*text);
    if (!value)
        return std::nullopt;
    if (!device.present(*m))
        return kTimeoutReply;
    // A text longer than the register (0.000123457, -1.23457E-7) is stored with
    // fewer digits rather than cut, so that it still reads back as a number.
    device.setThreshold(*m, int(*k), *which == 1, RegisterNumber(*value));
    return "RTP" + Num(*m) + '.' + Num(*k) + '.' + Num(*which) + ".OK";
}

Reply UnitWrite(Device& device, Fields& f)
{
    const auto m = f.module();
    const auto k = f.number(0, kAnalogCount - 1);
    const auto unit = f.lastText();
    if (!m || !k || !unit || unit->size() > kRegisterSize)
        return std::nullopt;
    if (!device.present(*m))
        return kTimeoutReply;
    device.setUnit(*m, int(*k), unit->toByteArray());
    // The unit is not echoed: a unit such as "ERROR" would make the client repeat.
    return "RTJ" + Num(*m) + '.' + Num(*k) + ".OK";
}

Reply PeriodWrite(Device& device, Fields& f)
{
    const auto m = f.module();
    const auto k = f.number(0, kChannelCount - 1);
    const auto seconds = f.number(0, 65535);
    if (!m || !k || !seconds || !f.atEnd())
        return std::nullopt;
    if (!device.present(*m))
        return kTimeoutReply;
    device.setPeriod(*m, int(*k), quint16(*seconds));
    return "RTA" + Num(*m) + '.' + Num(*k) + '.' + Num(*seconds) + ".OK";
}

Reply ClockRead(Device& device, Fields& f)
{
    const auto zero = f.number(0, 0);
    if (!zero || !f.atEnd())
        return std::nullopt;
    return "RTGC" + ClockText(device.clock());
}

// Three numbers joined by `mark`, each of 1..2 digits; the first may have 4
// (a year written in full).
std::optional<std::array<int, 3>> Triple(QByteArrayView text, char mark, bool fullYear)
{
    const QList<QByteArray> parts = text.toByteArray().split(mark);
    if (parts.size() != 3)
        return std::nullopt;
    std::array<int, 3> numbers{};
    for (int i = 0; i < 3; ++i) {
        if (!AllDigits(parts[i], 1, 2) && !(i == 0 && fullYear && AllDigits(parts[i], 4, 4)))
            return std::nullopt;
        numbers[i] = parts[i].toInt();
    }
    return numbers;
}

// The date as "yy-mm-dd" (two-digit years are 2000..2099) and the time as
// "hh:mm:ss", the forms the clock dialog shows.
std::optional<QDateTime> ParseClock(QByteArrayView text)
{
    const qsizetype mark = text.indexOf('.');
    if (mark < 0)
        return std::nullopt;
    const auto date = Triple(text.first(mark), '-', true);
    const auto time = Triple(text.sliced(mark + 1), ':', false);
    if (!date || !time)
        return std::nullopt;
    const int year = (*date)[0] < 100 ? 2000 + (*date)[0] : (*date)[0];
    const QDate d(year, (*date)[1], (*date)[2]);
    const QTime t((*time)[0], (*time)[1], (*time)[2]);
    if (!d.isValid() || !t.isValid())
        return std::nullopt;
    return QDateTime(d, t, QTimeZone::utc());
}

Reply ClockSet(Device& device, Fields& f)
{
    const auto text = f.lastText();
    if (!text)
        return std::nullopt;
    const auto time = ParseClock(*text);
    if (!time)
        return std::nullopt;
    device.setClock(*time);
    return "RTC" + ClockText(device.clock()) + ".OK";
}

using Handler = Reply (*)(Device&, Fields&);

struct Command {
    QByteArrayView word;
    Handler handler;
};

constexpr Command kCommands[] = {
    {"SM", ModuleScan},  {"M", RegisterRead},    {"CR", ChannelRead}, {"RND", RecordDownload},
    {"QS", RelaySwitch}, {"TP", ThresholdWrite}, {"TJ", UnitWrite},   {"TA", PeriodWrite},
    {"TGC", ClockRead},  {"TC", ClockSet},
};

} // namespace

QByteArray Answer(Device& device, QByteArrayView command)
{
    qsizetype wordEnd = 0;
    while (wordEnd < command.size() && command[wordEnd] >= 'A' && command[wordEnd] <= 'Z')
        ++wordEnd;
    const QByteArrayView word = command.first(wordEnd);
    for (const Command& c : kCommands) {
        if (c.word == word) {
            Fields fields(command.sliced(wordEnd));
            return c.handler(device, fields).value_or(kErrorReply);
        }
    }
    return kErrorReply;
}

} // namespace sim
