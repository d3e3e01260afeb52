/*
 * Builds the MQTT topics and the JSON payloads for archived records, live values and bus health,
 * writing bytes straight into a QByteArray. The payload functions put down the fixed keys
 * themselves and pass each variable part to a small appender that escapes text, checks number text
 * or formats a time. A number or device time that cannot be shown becomes a JSON null, so the
 * object stays parseable. Quality is derived from the loop current, and for live values staleness
 * comes first. The functions keep no state between calls; the appenders add to the caller's buffer
 * without clearing it.
 */
#include "publish/MqttPayload.h"

#include "archive/RecordArchive.h"
#include "link/BusHealth.h"
#include "model/LoopCheck.h"
#include "model/SystemModel.h"

namespace
{

void AppendInt(QByteArray& out, qint64 n)
{
    // The longest quint64 has 20 digits, so 24 places are enough.
    char digits[24];
    int i = 0;
    const bool negative = n < 0;
    // The magnitude is taken in unsigned arithmetic, because negating the smallest qint64 would
    // overflow a signed type.
    quint64 u = negative ? quint64(0) - quint64(n) : quint64(n);
    // Digits come out lowest first and are copied backwards below: 407 is stored as 7, 0, 4. The
    // do-while makes zero give one digit instead of none.
    do {
        digits[i++] = char('0' + u % 10);
        u /= 10;
    } while (u);
    if (negative)
        out.append('-');
    while (i)
        out.append(digits[--i]);
}

// Expects 0 to 99 and pads with a zero, so 7 gives "07"; hundreds would be dropped.
void AppendTwo(QByteArray& out, int n)
{
    out.append(char('0' + n / 10 % 10));
    out.append(char('0' + n % 10));
}

void AppendString(QByteArray& out, QStringView text)
{
    out.append('"');
    const QByteArray utf8 = text.toUtf8();
    for (const char c : utf8) {
        // Where char is signed, the bytes of a letter such as "ą" are negative and would pass the
        // control character test below; the unsigned copy prevents that.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.append('\\');
            out.append(c);
        } else if (u < 0x20) {
            static const char hex[] = "0123456789abcdef";
            out.append("\\u00", 4);
            out.append(hex[u >> 4]);
            out.append(hex[u & 15]);
        } else {
            out.append(c);
        }
    }
    out.append('"');
}

// The blanks a module pads its texts with are no part of them.
QStringView Trimmed(QStringView text)
{
    return text.trimmed();
}

void AppendNumber(QByteArray& out, QStringView text)
{
    out.append(JsonNumber(text));
}

// A channel outside the table is named by its number, so it still gets a topic level and never
// reads past the array.
QString ChannelName(int channel)
{
    return channel >= 0 && channel < ChannelCount ? ChannelNames[size_t(channel)]
                                                  : QString::number(channel);
}

QByteArray TopicOf(const QByteArray& prefix, QStringView master, int module)
{
    QByteArray t = prefix;
    // An empty prefix must add no slash, since a leading one would create an empty first topic
    // level.
    if (!t.isEmpty())
        t.append('/');
    t.append(TopicLevel(master));
    t.append('/');
    AppendInt(t, module);
    return t;
}

} // namespace

// The switch has no default, so a compiler can warn when a new Quality is left out; Good and
// unlisted values fall through to "good".
const char* QualityName(Quality quality)
{
    switch (quality) {
    case Quality::Good:
        break;
    case Quality::Stale:
        return "stale";
    case Quality::LoopOpen:
        return "loop_open";
    case Quality::LoopOverRange:
        return "loop_over_range";
    }
    return "good";
}

namespace
{
Quality OfLoop(LoopState state)
{
    switch (state) {
    case LoopState::Sound:
        break;
    case LoopState::Broken:
        return Quality::LoopOpen;
    case LoopState::OverRange:
        return Quality::LoopOverRange;
    }
    return Quality::Good;
}
} // namespace

void AppendDeviceTime(QByteArray& out, qint64 key)
{
    const QByteArray device = DeviceTimeText(key);
    if (device.isEmpty()) {
        out.append("null");
    } else {
        out.append('"');
        out.append(device);
        out.append('"');
    }
}

void AppendJsonString(QByteArray& out, QStringView text)
{
    AppendString(out, text);
}

// A text from which no loop current can be read counts as good, not as a fault.
Quality RecordQuality(QStringView currentText)
{
    const std::optional<long long> current = LoopCurrentOfText(currentText);
    return current ? OfLoop(LoopStateOf(*current)) : Quality::Good;
}

Quality LiveQuality(std::optional<qint64> staleAgeMs, std::optional<qint32> currentHundredths)
{
    // Only the presence of an age matters, not its size. Staleness wins over the loop state,
    // because an old current says nothing about the loop now.
    if (staleAgeMs)
        return Quality::Stale;
    return currentHundredths ? OfLoop(LoopStateOf(*currentHundredths)) : Quality::Good;
}

QByteArray TopicLevel(QStringView name)
{
    QByteArray level = name.toUtf8();
    // Replacing after the conversion to UTF-8 is sound: the three characters are ASCII and cannot
    // occur inside a multi-byte sequence. "hala/1" becomes "hala_1".
    for (char& c : level)
        if (c == '/' || c == '+' || c == '#')
            c = '_';
    return level;
}

QByteArray RecordTopic(const QByteArray& prefix, QStringView master, int module, int channel)
{
    QByteArray t = TopicOf(prefix, master, module);
    t.append('/');
    t.append(ChannelName(channel).toLatin1());
    t.append("/record");
    return t;
}

QByteArray ValueTopic(const QByteArray& prefix, QStringView master, int module, int channel)
{
    QByteArray t = TopicOf(prefix, master, module);
    t.append('/');
    t.append(ChannelName(channel).toLatin1());
    t.append("/value");
    return t;
}

QByteArray HealthTopic(const QByteArray& prefix, QStringView master, int module)
{
    return TopicOf(prefix, master, module) + "/health";
}

QByteArray StatusTopic(const QByteArray& prefix, QStringView station)
{
    QByteArray t = prefix;
    if (!t.isEmpty())
        t.append('/');
    return t + TopicLevel(station) + "/status";
}

QByteArray DeviceTimeText(qint64 key)
{
    // The year and month share one field, sixteen to a year: 406 is 25 * 16 + 6, which gives 2025
    // and month 6. The remainder can be 0 or 13 to 15, hence the month check.
    const DeviceTimeFields f = DeviceTimeOfKey(key);
    const int month = f.yearMonth % 16;
    if (key <= 0 || month < 1 || month > 12 || f.day < 1 || f.day > 31 || f.hour > 23 ||
        f.minute > 59 || f.second > 59)
        return {};
    QByteArray out;
    out.reserve(19);
    AppendInt(out, 2000 + f.yearMonth / 16);
    out.append('-');
    AppendTwo(out, month);
    out.append('-');
    AppendTwo(out, f.day);
    out.append('T');
    AppendTwo(out, f.hour);
    out.append(':');
    AppendTwo(out, f.minute);
    out.append(':');
    AppendTwo(out, f.second);
    return out;
}

QByteArray UtcText(qint64 ms)
{
    // The civil date of a day count (days since 1970-01-01), after H. Hinnant.
    qint64 days = ms >= 0 ? ms / 86'400'000 : (ms - 86'399'999) / 86'400'000;
    // The day was rounded down, so this is 0 to 86,399,999 even before 1970: ms = -1 gives day -1
    // and msOfDay 86,399,999.
    const qint64 msOfDay = ms - days * 86'400'000;
    // Moves day zero to 1 March of year 0. With years starting in March the leap day comes last
    // and does not shift the other months.
    days += 719'468;
    // An era is 400 years, or 146,097 days, after which the calendar repeats. For 2025-06-14 the
    // shifted day is 739,721, so era is 5 and doe 9236.
    const qint64 era = (days >= 0 ? days : days - 146'096) / 146'097;
    const qint64 doe = days - era * 146'097;
    // Takes the leap days out before dividing by 365: (9236 - 6) / 365 gives year 25 of the era,
    // and doy is then 9236 - (9125 + 6) = 105.
    const qint64 yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months counted from March run 153 days in each five, which the formula uses instead of a
    // table: doy 105 gives mp 3, day 105 - 92 + 1 = 14 and month 6.
    const qint64 mp = (5 * doy + 2) / 153;
    const int day = int(doy - (153 * mp + 2) / 5 + 1);
    const int month = int(mp < 10 ? mp + 3 : mp - 9);
    // January and February end a year that began in March, so they belong to the next civil year.
    const qint64 year = yoe + era * 400 + (month <= 2);
    QByteArray out;
    out.reserve(24);
    AppendInt(out, year);
    out.append('-');
    AppendTwo(out, month);
    out.append('-');
    AppendTwo(out, day);
    out.append('T');
    AppendTwo(out, int(msOfDay / 3'600'000));
    out.append(':');
    AppendTwo(out, int(msOfDay / 60'000 % 60));
    out.append(':');
    AppendTwo(out, int(msOfDay / 1000 % 60));
    out.append('.');
    const int milli = int(msOfDay % 1000);
    out.append(char('0' + milli / 100));
    AppendTwo(out, milli % 100);
    out.append('Z');
    return out;
}

QByteArray JsonNumber(QStringView text)
{
    text = Trimmed(text);
    QByteArray n;
    n.reserve(text.size());
    // A decimal comma becomes a point, and a character outside ASCII becomes "?", which the
    // grammar below rejects.
    for (const QChar c : text)
        n.append(c == u',' ? '.' : char(c.unicode() < 128 ? c.unicode() : '?'));
    // JSON's grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    qsizetype i = 0;
    // Consumes a run of digits at i and returns its length, so that each part of the grammar can
    // demand at least one.
    const auto digits = [&] {
        const qsizetype from = i;
        while (i < n.size() && n[i] >= '0' && n[i] <= '9')
            ++i;
        return i - from;
    };
    if (i < n.size() && n[i] == '-')
        ++i;
    const qsizetype intStart = i;
    const qsizetype intDigits = digits();
    // Several digits may not start with 0, so "007" gives null while "0.5" passes. The count is
    // tested first, so an empty text is not indexed.
    bool ok = intDigits > 0 && (intDigits == 1 || n[intStart] != '0');
    if (ok && i < n.size() && n[i] == '.') {
        ++i;
        ok = digits() > 0;
    }
    if (ok && i < n.size() && (n[i] == 'e' || n[i] == 'E')) {
        ++i;
        if (i < n.size() && (n[i] == '+' || n[i] == '-'))
            ++i;
        ok = digits() > 0;
    }
    // The whole text must be used up: "12abc" stops at 2 and "1,234.5" at its second point, and
    // both give null.
    if (!ok || i != n.size())
        return QByteArrayLiteral("null");
    return n;
}

void AppendRecordPayload(QByteArray& out, const ArchivedRecord& r, QStringView master)
{
    out.append("{\"master\":");
    AppendString(out, master);
    out.append(",\"module\":");
    // One sensor number holds both module and channel, eight channels to a module: 19 is module 2,
    // channel 3.
    AppendInt(out, r.sensor / 8);
    out.append(",\"channel\":\"");
    out.append(ChannelName(r.sensor % 8).toLatin1());
    out.append("\",\"device_time\":");
    AppendDeviceTime(out, r.deviceTime);
    out.append(",\"received\":\"");
    out.append(UtcText(r.receivedMs));
    out.append("\",\"reading\":");
    AppendInt(out, r.reading);
    out.append(",\"value\":");
    AppendNumber(out, r.value);
    out.append(",\"unit\":");
    AppendString(out, Trimmed(r.unit));
    out.append(",\"current\":");
    AppendNumber(out, r.current);
    out.append(",\"quality\":\"");
    out.append(QualityName(RecordQuality(r.current)));
    out.append("\"}");
}

QByteArray RecordPayload(const ArchivedRecord& record, QStringView master)
{
    QByteArray out;
    out.reserve(256);
    AppendRecordPayload(out, record, master);
    return out;
}

QByteArray ValuePayload(const LiveValue& v)
{
    QByteArray out;
    out.reserve(256);
    out.append("{\"master\":");
    AppendString(out, v.master);
    out.append(",\"module\":");
    AppendInt(out, v.module);
    out.append(",\"channel\":\"");
    out.append(ChannelName(v.channel).toLatin1());
    out.append("\",\"device_time\":");
    AppendDeviceTime(out, v.deviceTime);
    out.append(",\"received\":\"");
    out.append(UtcText(v.receivedMs));
    out.append("\",\"value\":");
    AppendNumber(out, v.value);
    out.append(",\"unit\":");
    AppendString(out, Trimmed(v.unit));
    out.append(",\"current\":");
    if (v.current) {
        // Hundredths of a mA, with the two decimals of "Prąd pętli [mA]".
        const qint32 c = *v.current;
        if (c < 0)
            out.append('-');
        // The sign is written apart from the digits, because -5 / 100 is 0 and would lose it; -5
        // comes out as -0.05 and 800 as 8.00.
        const qint32 a = c < 0 ? -c : c;
        AppendInt(out, a / 100);
        out.append('.');
        AppendTwo(out, a % 100);
    } else {
        out.append("null");
    }
    out.append(",\"quality\":\"");
    out.append(QualityName(v.quality));
    out.append("\"}");
    return out;
}

// Copies the figures of one module into a plain struct, stamped with the time of the copy, so that
// a payload can be built without going back to BusHealth.
ModuleHealth HealthOf(const BusHealth& health, const QString& master, int module)
{
    const BusHealth::Module& m = health.Of(module);
    ModuleHealth h;
    h.master = master;
    h.module = module;
    h.lastGoodMs = m.lastGoodMs;
    h.medianUs = health.MedianUs(module);
    h.worstUs = m.worstUs;
    h.exchanges = m.exchanges;
    h.repeats = m.repeats;
    h.failures = m.failures;
    h.receivedMs = health.NowMs();
    return h;
}

namespace
{
// Microseconds as ms with three decimals.
void AppendMs(QByteArray& out, qint64 us)
{
    AppendInt(out, us / 1000);
    out.append('.');
    const int rest = int(us % 1000);
    out.append(char('0' + rest / 100));
    AppendTwo(out, rest % 100);
}
} // namespace

QByteArray HealthPayload(const ModuleHealth& h)
{
    QByteArray out;
    out.reserve(256);
    out.append("{\"master\":");
    AppendString(out, h.master);
    out.append(",\"module\":");
    AppendInt(out, h.module);
    out.append(",\"received\":\"");
    out.append(UtcText(h.receivedMs));
    out.append("\",\"last_good\":");
    if (h.lastGoodMs < 0) {
        out.append("null");
    } else {
        out.append('"');
        out.append(UtcText(h.lastGoodMs));
        out.append('"');
    }
    out.append(",\"median_ms\":");
    if (h.medianUs < 0)
        out.append("null");
    else
        AppendMs(out, h.medianUs);
    out.append(",\"worst_ms\":");
    // Unlike the median, the worst time has no null form; a negative value is written as 0.000.
    AppendMs(out, std::max<qint64>(h.worstUs, 0));
    out.append(",\"exchanges\":");
    AppendInt(out, h.exchanges);
    out.append(",\"repeats\":");
    AppendInt(out, h.repeats);
    out.append(",\"failures\":");
    AppendInt(out, h.failures);
    out.append('}');
    return out;
}
