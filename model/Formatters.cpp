/*
 * Renders doubles as decimal text. A value is first broken into its shortest decimal digits and an
 * exponent, then rounded on those digits, and last laid out either with a fixed number of decimals
 * or in general form. Rounding can raise the exponent, so the layout is chosen after it. Small
 * helpers supply the system's decimal separator and finish message texts.
 */
#include "model/Formatters.h"

#include <QLocale>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace
{

// The value as decimal digits d1 d2 ... dn with value = 0.d1d2...dn x 10^e,
// the shortest digits that read back as the same double, as FixedText rounds.
struct Digits {
    char d[40];
    int n = 0;
    int e = 0;

    // The sign is dropped and zero leaves n at 0, so callers handle both. The value must be
    // finite, or the letters of "inf" would be taken for digits. 12.5 is written as 1.25e+01 and
    // becomes digits 125 with e = 2.
    explicit Digits(double v)
    {
        if (v == 0)
            return;
        char buf[64];
        const char* end =
            std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific).ptr;
        const char* p = buf;
        for (; p < end && *p != 'e'; ++p)
            if (*p != '.')
                d[n++] = *p;
        ++p;
        const bool negativeExponent = p < end && *p == '-';
        if (p < end && (*p == '-' || *p == '+'))
            ++p;
        int x = 0;
        for (; p < end; ++p)
            x = x * 10 + (*p - '0');
        e = (negativeExponent ? -x : x) + 1;
        trim();
    }

    void trim()
    {
        while (n > 0 && d[n - 1] == '0')
            --n;
    }

    // Keep at most `keep` leading digits, rounding half away from zero.
    void round(int keep)
    {
        if (keep >= n)
            return;
        if (keep < 0) {
            n = 0;
            return;
        }
        // One digit of the shortest decimal form decides: 2.675 to two decimals keeps 3 digits of
        // 2675 and gives 2.68, although the stored double lies slightly below 2.675.
        const bool up = d[keep] >= '5';
        n = keep;
        if (up) {
            int i = keep - 1;
            while (i >= 0 && d[i] == '9')
                d[i--] = '0';
            if (i >= 0) {
                ++d[i];
            } else {
                // The kept digits were all 9, or none were kept, so a new leading 1 goes in front
                // and the exponent grows: 9.996 to two decimals becomes 1 with e = 2, shown as
                // 10.00.
                std::memmove(d + 1, d, size_t(n));
                d[0] = '1';
                ++n;
                ++e;
            }
        }
        trim();
    }

    // Positions outside the stored digits read as zero, which supplies the trailing zeros of 1200
    // and those after the point in 0.005.
    char16_t at(int i) const { return i >= 0 && i < n ? char16_t(d[i]) : u'0'; }
};

QString specialText(double v)
{
    if (std::isnan(v))
        return QStringLiteral("NAN");
    return v < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
}

// General format: positional while -3 <= e <= precision, exponent form otherwise.
QString generalText(double value, int precision, QChar separator)
{
    if (!std::isfinite(value))
        return specialText(value);
    Digits d(value);
    d.round(precision);
    if (d.n == 0)
        return QStringLiteral("0");
    QString out;
    if (std::signbit(value))
        out += u'-';
    const auto digitsFrom = [&](int first) {
        return QString::fromLatin1(d.d + first, d.n - first);
    };
    // With precision 6, 0.0001 (e = -3) stays positional, 0.00005 turns into 5E-5, and 999999.5
    // rounds up to e = 7 and becomes 1E6.
    if (d.e >= -3 && d.e <= precision) {
        if (d.e <= 0) {
            out += u'0';
            out += separator;
            out += QString(-d.e, u'0');
            out += digitsFrom(0);
        } else {
            for (int i = 0; i < d.e; ++i)
                out += QChar(d.at(i));
            if (d.n > d.e) {
                out += separator;
                out += digitsFrom(d.e);
            }
        }
    } else {
        out += QChar::fromLatin1(d.d[0]);
        if (d.n > 1) {
            out += separator;
            out += digitsFrom(1);
        }
        out += u'E';
        out += QString::number(d.e - 1);
    }
    return out;
}

} // namespace

QChar DecimalSeparator()
{
    const QString point = QLocale::system().decimalPoint();
    return point.isEmpty() ? QChar(u'.') : point[0];
}

QString TwoDigits(const QString& text)
{
    return text.size() < 2 ? QStringLiteral("0") + text : text;
}

void AppendFixedText(std::u16string& out, double value, int precision, int decimals,
                     QChar separator)
{
    if (!std::isfinite(value)) {
        const QString text = specialText(value);
        out.append(reinterpret_cast<const char16_t*>(text.utf16()), size_t(text.size()));
        return;
    }
    const char16_t sep = separator.unicode();
    Digits digits(value);
    // The tighter limit sets the digits kept. The sum can be negative for tiny values, which
    // round() turns into zero.
    digits.round(std::min(precision, digits.e + decimals));
    // Checked before the sign goes out, so -0.001 with two decimals gives 0.00.
    if (digits.n == 0) {
        out += u'0';
        if (decimals > 0) {
            out += sep;
            out.append(size_t(decimals), u'0');
        }
        return;
    }
    if (std::signbit(value))
        out += u'-';
    // 12345 with precision 4 and 3 decimals keeps 1235 and gives 1.235E004; `decimals` is the
    // least width of the exponent here.
    if (digits.e > precision) {
        out += char16_t(digits.d[0]);
        if (digits.n > 1) {
            out += sep;
            for (int i = 1; i < digits.n; ++i)
                out += char16_t(digits.d[i]);
        }
        out += u'E';
        char exponent[16];
        const char* end = std::to_chars(exponent, exponent + sizeof exponent, digits.e - 1).ptr;
        const auto length = int(end - exponent);
        if (length < decimals)
            out.append(size_t(decimals - length), u'0');
        for (const char* p = exponent; p < end; ++p)
            out += char16_t(*p);
        return;
    }
    if (digits.e <= 0) {
        out += u'0';
    } else {
        for (int i = 0; i < digits.e; ++i)
            out += digits.at(i);
    }
    if (decimals > 0) {
        out += sep;
        for (int i = 0; i < decimals; ++i)
            out += digits.at(digits.e + i);
    }
}

QString FixedText(double value, int precision, int decimals, QChar separator)
{
    std::u16string out;
    AppendFixedText(out, value, precision, decimals, separator);
    return QString::fromUtf16(out.data(), qsizetype(out.size()));
}

QString ThresholdText(double value)
{
    return generalText(value, 6, u'.');
}

QString GeneralText(double value, QChar separator)
{
    return generalText(value, 15, separator);
}

QString ErrorBoxText(const QString& message)
{
    // Letters, digits and "?" lie above "." and get one added; "!" and ")" lie below it and do
    // not.
    if (!message.isEmpty() && message.back().unicode() > u'.')
        return message + u'.';
    return message;
}
