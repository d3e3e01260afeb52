#include "model/Formatters.h"

#include <QLocale>
#include <charconv>
#include <cmath>
#include <string>

namespace
{

// A finite value as decimal digits d1 d2 ... dn with value = 0.d1d2...dn x 10^e.
// The digits are the shortest ones that read back as the same double: this is
// "the decimal value" that rounding works on, so 2.675 rounds like 2.675.
struct Decimal {
    bool negative = false;
    std::string digits; // no leading or trailing zeros; empty for zero
    int e = 0;

    explicit Decimal(double v)
    {
        negative = std::signbit(v);
        if (v == 0)
            return;
        char buf[64];
        const auto res =
            std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
        const std::string s(buf, res.ptr);
        const auto ePos = s.find('e');
        for (size_t i = 0; i < ePos; ++i)
            if (s[i] != '.')
                digits += s[i];
        e = std::stoi(s.substr(ePos + 1)) + 1;
        trim();
    }

    bool isZero() const { return digits.empty(); }

    void trim()
    {
        while (!digits.empty() && digits.back() == '0')
            digits.pop_back();
    }

    // Keep at most `keep` leading digits, rounding half away from zero.
    void round(int keep)
    {
        if (keep >= int(digits.size()))
            return;
        if (keep < 0) {
            digits.clear();
            return;
        }
        const bool up = digits[size_t(keep)] >= '5';
        digits.resize(size_t(keep));
        if (up) {
            int i = keep - 1;
            while (i >= 0 && digits[size_t(i)] == '9')
                digits[size_t(i--)] = '0';
            if (i >= 0) {
                ++digits[size_t(i)];
            } else {
                digits.insert(digits.begin(), '1');
                ++e;
            }
        }
        trim();
    }

    char digitAt(int i) const { return i >= 0 && i < int(digits.size()) ? digits[size_t(i)] : '0'; }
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
    Decimal d(value);
    d.round(precision);
    if (d.isZero())
        return QStringLiteral("0");
    QString out;
    if (d.negative)
        out += u'-';
    const int n = int(d.digits.size());
    if (d.e >= -3 && d.e <= precision) {
        if (d.e <= 0) {
            out += u'0';
            out += separator;
            out += QString(-d.e, u'0');
            out += QString::fromLatin1(d.digits.data(), n);
        } else {
            for (int i = 0; i < d.e; ++i)
                out += QChar::fromLatin1(d.digitAt(i));
            if (n > d.e) {
                out += separator;
                out += QString::fromLatin1(d.digits.data() + d.e, n - d.e);
            }
        }
    } else {
        out += QChar::fromLatin1(d.digits[0]);
        if (n > 1) {
            out += separator;
            out += QString::fromLatin1(d.digits.data() + 1, n - 1);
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

QString FixedText(double value, int precision, int decimals, QChar separator)
{
    if (!std::isfinite(value))
        return specialText(value);
    Decimal d(value);
    d.round(std::min(precision, d.e + decimals));
    QString out;
    if (d.isZero()) {
        out = QStringLiteral("0");
        if (decimals > 0)
            out += separator + QString(decimals, u'0');
        return out;
    }
    if (d.negative)
        out += u'-';
    const int n = int(d.digits.size());
    if (d.e > precision) {
        out += QChar::fromLatin1(d.digits[0]);
        if (n > 1) {
            out += separator;
            out += QString::fromLatin1(d.digits.data() + 1, n - 1);
        }
        out += u'E';
        out += QString::number(d.e - 1).rightJustified(decimals, u'0');
        return out;
    }
    if (d.e <= 0) {
        out += u'0';
    } else {
        for (int i = 0; i < d.e; ++i)
            out += QChar::fromLatin1(d.digitAt(i));
    }
    if (decimals > 0) {
        out += separator;
        for (int i = 0; i < decimals; ++i)
            out += QChar::fromLatin1(d.digitAt(d.e + i));
    }
    return out;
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
    if (!message.isEmpty() && message.back().unicode() > u'.')
        return message + u'.';
    return message;
}
