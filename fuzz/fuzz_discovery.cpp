// Discovery against replies of any kind: the scan, the register texts and the
// numbers of the threshold registers, units, periods and relays. Checked
// against discovery done by hand from the reply forms: the same commands in
// the same order, the same model, the same module list, and the same error
// where a reply does not convert. A threshold text of the number syntax
// converts to the nearest double; only one beyond the range of a double fails.
//
// Input: the reply strings of the exchanges in order, one a line.

#include "FuzzCheck.h"
#include "FuzzForms.h"
#include "discovery/Discovery.h"
#include "model/Codepage.h"
#include "model/Convert.h"
#include "model/Error.h"
#include "protocol/Commander.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

namespace
{

// Answers each command with the next reply of the input; then times out.
class PlayedCommander : public Commander
{
public:
    explicit PlayedCommander(QStringList replies) : replies_(std::move(replies)) {}

    QString SendCommand(const QString& command) override
    {
        // Recorded before the timeout check, so the command that got no reply is compared too.
        sent.append(command);
        if (next_ >= replies_.size())
            throw Error(QStringLiteral("Read Timeout"));
        return replies_[next_++];
    }
    QString ExchangeOnce(const QString& command) override { return SendCommand(command); }
    bool Connected() const override { return true; }

    QStringList sent;

private:
    QStringList replies_;
    qsizetype next_ = 0;
};

// The wording matters: the target compares this message with the one discovery's own conversion
// throws.
[[noreturn]] void NotInteger(const QString& text)
{
    throw Error(QStringLiteral("'%1' is not a valid integer value").arg(text));
}

// Decimal digits only, as the groups are.
qint64 Integer(const QString& digits, qint64 high)
{
    // Leading zeros do not count towards the length, but the last digit stays, so "000" is read as
    // "0".
    qsizetype zeros = 0;
    while (zeros < digits.size() - 1 && digits[zeros] == u'0')
        ++zeros;
    // Nineteen digits fit an unsigned 64-bit number, so only longer runs are refused by length;
    // the comparison with the limit below decides the rest. The message quotes the text with its
    // zeros.
    if (digits.size() - zeros > 19)
        NotInteger(digits);
    const QByteArray plain = digits.mid(zeros).toLatin1();
    // strtoull sets errno only on failure, so an old value would pass for an overflow.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(plain.constData(), &end, 10);
    if (errno != 0 || v > quint64(high))
        NotInteger(digits);
    return qint64(v);
}

qint32 Int32(const QString& digits)
{
    return qint32(Integer(digits, std::numeric_limits<qint32>::max()));
}

// The number syntax of a register text, read with the C library in the "C"
// locale: blanks around, a sign, digits with an optional "." and digits, at
// least one digit, an optional exponent.
double Number(const QString& text)
{
    // Quotes the whole text, blanks included, not the trimmed one. It never returns; the double
    // return type only lets callers write "return fail()".
    const auto fail = [&]() -> double {
        throw Error(QStringLiteral("'%1' is not a valid floating point value").arg(text));
    };
    qsizetype b = 0, e = text.size();
    while (b < e && text[b].unicode() <= 32)
        ++b;
    while (e > b && text[e - 1].unicode() <= 32)
        --e;
    const QString t = text.mid(b, e - b);
    qsizetype i = 0;
    const auto digitsAt = [&] {
        const qsizetype first = i;
        while (i < t.size() && t[i] >= u'0' && t[i] <= u'9')
            ++i;
        return i - first;
    };
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-'))
        ++i;
    // Digits on both sides of the point are counted together: "5." and ".5" pass, "." alone does
    // not.
    qsizetype digits = digitsAt();
    if (i < t.size() && t[i] == u'.') {
        ++i;
        digits += digitsAt();
    }
    if (digits == 0)
        return fail();
    if (i < t.size() && (t[i] == u'e' || t[i] == u'E')) {
        ++i;
        if (i < t.size() && (t[i] == u'+' || t[i] == u'-'))
            ++i;
        if (digitsAt() == 0)
            return fail();
    }
    if (i != t.size())
        return fail();
    // A locale of its own keeps "." the decimal point whatever locale the process runs in; it is
    // made once and kept for all inputs.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    const QByteArray bytes = t.toLatin1();
    // The syntax is checked before this call because strtod also takes forms such as "inf" and
    // hexadecimal numbers, and stops silently at trailing text.
    const double v = strtod_l(bytes.constData(), nullptr, c);
    // "1e400" becomes infinity and fails; "1e-400" becomes 0 and passes.
    if (std::isinf(v))
        return fail();
    return v;
}

// Eleven groups: 0 to 2 stand before the colon, 3 to 10 are the eight values after it. The last
// value needs its closing comma too.
const QStringList RegisterForm{u"RM"_qs, u"#"_qs, u"."_qs, u"#"_qs, u"."_qs, u"#"_qs,
                               u":"_qs,  u"#"_qs, u","_qs, u"#"_qs, u","_qs, u"#"_qs,
                               u","_qs,  u"#"_qs, u","_qs, u"#"_qs, u","_qs, u"#"_qs,
                               u","_qs,  u"#"_qs, u","_qs, u"#"_qs, u","_qs};
// Of the nine groups only group 2, the state of the channel, is used.
const QStringList ChannelForm{u"RCR"_qs, u"#"_qs, u"."_qs, u"#"_qs, u"."_qs, u"#"_qs,
                              u"."_qs,   u"#"_qs, u"-"_qs, u"#"_qs, u"-"_qs, u"#"_qs,
                              u"."_qs,   u"#"_qs, u"-"_qs, u"#"_qs, u"-"_qs, u"#"_qs};

// Turns the eight values into characters up to the first 0: 109,65,0 gives "mA". Values after that
// 0 are not converted, so an oversized one there is no error. A reply of another form gives an
// empty text, which fails as a threshold but is a valid unit.
QString Text(const QString& reply)
{
    const auto g = MatchForm(reply, RegisterForm, true);
    QString text;
    if (!g)
        return text;
    for (int i = 3; i < 11; ++i) {
        const qint32 v = Int32((*g)[i]);
        if (v == 0)
            break;
        // Only the low 8 bits choose the character, while the test for the end looks at the whole
        // value: 321 adds "A", and 256 adds character 0 instead of ending the text.
        text += Cp1250Char(quint8(v & 0xff));
    }
    return text;
}

// Discovery by hand, on its own model.
QStringList Discovered(Commander& link, SystemModel& model)
{
    // The one form that is searched for, not anchored: text may stand before "RSM". Bit i of the
    // number stands for module i, so "RSM6.OK" marks modules 1 and 2 present and the other slaves
    // absent.
    if (const auto g =
            MatchForm(link.SendCommand(u"SM0."_qs), {u"RSM"_qs, u"#"_qs, u".OK"_qs}, false)) {
        const qint64 n = Integer((*g)[0], std::numeric_limits<qint64>::max());
        for (int i = 1; i < ModuleCount; ++i)
            model.ModulePresent[size_t(i)] = (n >> i) & 1;
    }
    model.ModulePresent[0] = true;
    const auto reg = [&](int m, int r) {
        return link.SendCommand(QStringLiteral("M%1.%2.1.").arg(m).arg(r));
    };
    for (int m = 0; m < ModuleCount; ++m) {
        if (!model.ModulePresent[size_t(m)])
            continue;
        const size_t i = size_t(m);
        // The order of the registers is part of the check: lows 1 to 4, highs 5 to 8, units 9 to
        // 12. A threshold that does not convert ends the run here, with the later commands unsent.
        for (int k = 0; k < 4; ++k)
            model.LowThreshold[i][size_t(k)] = Number(Text(reg(m, 1 + k)));
        for (int k = 0; k < 4; ++k)
            model.HighThreshold[i][size_t(k)] = Number(Text(reg(m, 5 + k)));
        for (int k = 0; k < 4; ++k)
            model.ChannelUnit[i][size_t(k)] = Text(reg(m, 9 + k));
        // Registers 13 and 14 hold four periods each, as pairs of high and low byte: 1,44 gives
        // 300. Register 14 fills entries 4 to 7.
        for (int r = 13; r <= 14; ++r) {
            if (const auto g = MatchForm(reg(m, r), RegisterForm, true)) {
                // All eight values are converted before the first period is stored, so a failing
                // one leaves the four periods untouched.
                qint64 bytes[8];
                for (int b = 0; b < 8; ++b)
                    bytes[b] = Int32((*g)[3 + b]);
                for (int p = 0; p < 4; ++p)
                    model.MeasureInterval[i][size_t((r - 13) * 4 + p)] =
                        qint32(bytes[2 * p] * 256 + bytes[2 * p + 1]);
            }
        }
        for (int relay = 0; relay < 2; ++relay) {
            const QString reply =
                link.SendCommand(QStringLiteral("CR%1.%2.").arg(m).arg(6 + relay));
            if (const auto g = MatchForm(reply, ChannelForm, true))
                model.RelayState[i][size_t(relay)] = quint8(Int32((*g)[2]));
        }
    }
    QStringList items{u"MASTER"_qs};
    for (int n = 1; n < ModuleCount; ++n) {
        if (!model.ModulePresent[size_t(n)])
            continue;
        model.ModuleOfListItem[size_t(items.size())] = n;
        items.append(QStringLiteral("SLAVE %1").arg(n));
    }
    return items;
}

// Thresholds are compared by their bytes, which tells -0 from 0, a difference that == would miss.
bool SameModel(const SystemModel& a, const SystemModel& b)
{
    for (size_t m = 0; m < size_t(ModuleCount); ++m) {
        for (size_t k = 0; k < size_t(AnalogCount); ++k) {
            if (std::memcmp(&a.LowThreshold[m][k], &b.LowThreshold[m][k], sizeof(double)) != 0 ||
                std::memcmp(&a.HighThreshold[m][k], &b.HighThreshold[m][k], sizeof(double)) != 0 ||
                a.ChannelUnit[m][k] != b.ChannelUnit[m][k])
                return false;
        }
        if (a.ModulePresent[m] != b.ModulePresent[m] ||
            a.MeasureInterval[m] != b.MeasureInterval[m] || a.RelayState[m] != b.RelayState[m] ||
            a.ModuleOfListItem[m] != b.ModuleOfListItem[m] || a.LastRecord[m] != b.LastRecord[m])
            return false;
    }
    return true;
}

struct Run {
    QStringList items;
    QString error;
    bool failed = false;
    QStringList sent;
};

// Each run gets its own commander and so starts at the first reply. Only Error is caught; an
// exception of another type escapes and ends the fuzz run as a finding.
template <typename Discover> Run RunOn(const QStringList& replies, SystemModel& model, Discover d)
{
    PlayedCommander link(replies);
    Run run;
    try {
        run.items = d(link, model);
    } catch (const Error& e) {
        run.failed = true;
        run.error = e.message();
    }
    // Copied after the catch, so a failed run still shows the commands it sent.
    run.sent = link.sent;
    return run;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QStringList replies;
    for (const QByteArray& line : Input(data, size).split('\n'))
        replies.append(FromCp1250(line) + QStringLiteral("\r\n"));
    // A few inputs grow thousands of exchanges: 513 at most are ever made.
    if (replies.size() > 600)
        return 0;
    // Both models start from the same defaults, so a difference between them comes from the two
    // discoveries.
    SystemModel model, expectedModel;
    const Run run = RunOn(replies, model, Discover);
    const Run expected = RunOn(replies, expectedModel, Discovered);
    const auto detail = [&] {
        return QStringLiteral("error '%1', expected '%2'; after %3 exchanges: %4")
            .arg(run.error, expected.error)
            .arg(run.sent.size())
            .arg(Shown(replies.value(run.sent.size() - 1)));
    };
    // The commands are checked first: once they differ, the later replies answer different
    // questions and the other comparisons say little. The limit of 513 is one scan and 16
    // exchanges for each of 32 modules.
    CHECK(run.sent == expected.sent, "other commands than discovery sends", detail());
    CHECK(run.failed == expected.failed && run.error == expected.error,
          "discovery failed otherwise than its replies say", detail());
    CHECK(run.items == expected.items, "another module list", detail());
    // Compared after a failure too: what was written before the error has to match as well.
    CHECK(SameModel(model, expectedModel), "another model", detail());
    return 0;
}
