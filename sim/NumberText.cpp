#include "sim/NumberText.h"

#include "sim/Device.h"

#include <cmath>

namespace sim
{
namespace
{

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

qsizetype SkipDigits(QByteArrayView text, qsizetype at)
{
    while (at < text.size() && IsDigit(text[at]))
        ++at;
    return at;
}

// The value with its decimal digits after the `digits`th cut off.
double TowardZero(double value, int digits)
{
    const QByteArray scientific = QByteArray::number(value, 'e', 16); // -d.dddde+xxx
    const qsizetype sign = value < 0 ? 1 : 0;
    const qsizetype mantissa = digits == 1 ? 1 : digits + 1;
    return (scientific.left(sign + mantissa) + scientific.mid(scientific.indexOf('e'))).toDouble();
}

} // namespace

std::optional<double> ParseNumber(QByteArrayView text)
{
    qsizetype at = 0;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        ++at;
    const qsizetype intStart = at;
    at = SkipDigits(text, at);
    bool digits = at > intStart;
    if (at < text.size() && text[at] == '.') {
        const qsizetype fracStart = ++at;
        at = SkipDigits(text, at);
        digits = digits || at > fracStart;
    }
    if (!digits)
        return std::nullopt;
    if (at < text.size() && (text[at] == 'E' || text[at] == 'e')) {
        ++at;
        if (at < text.size() && (text[at] == '-' || text[at] == '+'))
            ++at;
        const qsizetype expStart = at;
        at = SkipDigits(text, at);
        if (at == expStart)
            return std::nullopt;
    }
    if (at != text.size())
        return std::nullopt;
    bool ok = false;
    const double value = text.toByteArray().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

QByteArray GeneralNumber(double value, int digits)
{
    if (value == 0.0)
        return "0";
    // QByteArray::number ignores the locale, so "." stays the decimal point.
    const QByteArray scientific = QByteArray::number(std::fabs(value), 'e', digits - 1);
    const qsizetype mark = scientific.indexOf('e');
    QByteArray mantissa = scientific.left(mark);
    mantissa.replace(".", "");
    while (mantissa.size() > 1 && mantissa.endsWith('0'))
        mantissa.chop(1);
    const int power = scientific.mid(mark + 1).toInt();
    const int e = power + 1; // the value is 0.d1d2... times ten to the e

    QByteArray text = value < 0 ? "-" : "";
    if (e >= -3 && e <= 6) {
        if (e <= 0) {
            text += "0." + QByteArray(-e, '0') + mantissa;
        } else {
            text += mantissa.left(e).leftJustified(e, '0');
            if (mantissa.size() > e)
                text += "." + mantissa.mid(e);
        }
    } else {
        text += mantissa.left(1);
        if (mantissa.size() > 1)
            text += "." + mantissa.mid(1);
        text += "E" + QByteArray::number(power);
    }
    return text;
}

QByteArray RegisterNumber(double value)
{
    QByteArray text;
    // One significant digit always fits: "-0.0001" and "-1E-308" are 7 bytes.
    for (int digits = 6; digits >= 1; --digits) {
        text = GeneralNumber(value, digits);
        // Rounded up past the largest double ("1.8E308"), the text would be
        // no number any more: the digits are cut instead.
        bool ok = false;
        text.toDouble(&ok);
        if (!ok)
            text = GeneralNumber(TowardZero(value, digits), digits);
        if (text.size() <= kRegisterSize)
            break;
    }
    return text;
}

} // namespace sim
