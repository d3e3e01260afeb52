/*
 * Turns text into integers and doubles with strict scanners that throw Error, quoting the caller's
 * text, when it does not fit the syntax or range. Both integer widths share one parser that takes
 * the permitted range as arguments. The floating point path trims blanks, checks the syntax while
 * copying the number into a plain ASCII string, and hands that to from_chars, with strtod_l
 * settling what from_chars reports as out of range.
 */
#include "model/Convert.h"

#include "model/Error.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>

namespace
{

bool isBlank(QChar c)
{
    // Control characters such as tab count as blanks too; a no-break space (160) does not.
    return c.unicode() <= 32;
}

QStringView trimmed(const QString& text)
{
    QStringView v(text);
    while (!v.isEmpty() && isBlank(v.front()))
        v = v.sliced(1);
    while (!v.isEmpty() && isBlank(v.back()))
        v.chop(1);
    return v;
}

[[noreturn]] void notInteger(const QString& text)
{
    throw Error(QStringLiteral("'%1' is not a valid integer value").arg(text));
}

qint64 parseInteger(const QString& text, qint64 low, qint64 high)
{
    QStringView v(text);
    bool negative = false;
    if (!v.isEmpty() && (v.front() == u'+' || v.front() == u'-')) {
        negative = v.front() == u'-';
        v = v.sliced(1);
    }
    if (v.isEmpty())
        notInteger(text);
    // Accumulate as a negative number so that the lowest value fits as well.
    qint64 value = 0;
    const qint64 limit = std::numeric_limits<qint64>::min();
    for (QChar c : v) {
        if (c < u'0' || c > u'9')
            notInteger(text);
        const int digit = c.unicode() - '0';
        // Tested before multiplying, since signed overflow is undefined. With value at
        // -922337203685477580, digit 8 passes and gives exactly the lowest qint64, while digit 9
        // moves the bound to -922337203685477579 and fails.
        if (value < (limit + digit) / 10)
            notInteger(text);
        value = value * 10 - digit;
    }
    if (!negative) {
        // The lowest qint64 has no positive counterpart, so 9223372036854775808 without a minus
        // must fail before the negation.
        if (value == limit)
            notInteger(text);
        value = -value;
    }
    if (value < low || value > high)
        notInteger(text);
    return value;
}

} // namespace

qint32 StrToInt(const QString& text)
{
    return qint32(
        parseInteger(text, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()));
}

qint64 StrToInt64(const QString& text)
{
    return parseInteger(text, std::numeric_limits<qint64>::min(),
                        std::numeric_limits<qint64>::max());
}

double StrToFloat(const QString& text)
{
    const auto fail = [&]() -> double {
        throw Error(QStringLiteral("'%1' is not a valid floating point value").arg(text));
    };
    const QStringView v = trimmed(text);
    std::string s;
    s.reserve(v.size());
    qsizetype i = 0;
    // Reads as NUL past the end, which matches no test below, so the scan needs no separate length
    // checks.
    const auto at = [&](qsizetype k) { return k < v.size() ? v[k].unicode() : u'\0'; };
    if (at(i) == u'+' || at(i) == u'-') {
        // A plus is skipped but not copied, because from_chars rejects a leading one.
        if (at(i) == u'-')
            s += '-';
        ++i;
    }
    int mantissaDigits = 0;
    while (at(i) >= u'0' && at(i) <= u'9') {
        s += char(at(i++));
        ++mantissaDigits;
    }
    if (at(i) == u'.') {
        s += '.';
        ++i;
        while (at(i) >= u'0' && at(i) <= u'9') {
            s += char(at(i++));
            ++mantissaDigits;
        }
    }
    // Digits on either side of the point are enough: "5." and ".5" pass, "." alone does not.
    if (mantissaDigits == 0)
        return fail();
    if (at(i) == u'E' || at(i) == u'e') {
        s += 'e';
        ++i;
        if (at(i) == u'+' || at(i) == u'-')
            s += char(at(i++));
        int exponentDigits = 0;
        while (at(i) >= u'0' && at(i) <= u'9') {
            s += char(at(i++));
            ++exponentDigits;
        }
        if (exponentDigits == 0)
            return fail();
    }
    if (i != v.size())
        return fail();
    double value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars gives no value out of range. A number too small for a
        // double ("1e-999") is the nearest double, 0 or the smallest
        // subnormal, with its sign; only one too large fails. The C library
        // rounds both ways correctly, in the "C" locale so that "." stays the
        // decimal point.
        static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
        value = strtod_l(s.c_str(), nullptr, c);
        if (std::isinf(value))
            return fail();
        return value;
    }
    if (ec != std::errc() || end != s.data() + s.size())
        return fail();
    return value;
}
