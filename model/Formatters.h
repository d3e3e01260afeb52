#pragma once

#include <QChar>
#include <QString>
#include <string>

// The decimal separator of the user's regional settings.
QChar DecimalSeparator();

// A text of fewer than two characters gets a "0" in front; longer texts pass.
QString TwoDigits(const QString& text);

// At most `precision` significant digits and exactly `decimals` decimals,
// rounded half away from zero on the decimal value; exponent form when the
// integer part needs more than `precision` digits (1.235E004); never "-0".
QString FixedText(double value, int precision, int decimals, QChar separator);
// FixedText appended to a buffer, without the allocations of a QString: the
// record download formats two numbers for each of some 700 records of a reply.
void AppendFixedText(std::u16string& out, double value, int precision, int decimals,
                     QChar separator);
inline QString FixedText(double value, int precision, int decimals)
{
    return FixedText(value, precision, decimals, DecimalSeparator());
}

// The value of an analog input at a loop current in hundredths of a mA, on the
// line through `low` at 4 mA (400) and `high` at 20 mA (2000); currents outside
// 4-20 mA carry on along the line. The preview and the record list both show
// this value, so the same reading reads the same on both pages.
inline double ScaledValue(double low, double high, double current)
{
    return low + (high - low) / 1600 * (current - 400);
}

// The threshold text of the "TP" command: general format with 6 significant
// digits and "." as decimal point whatever the locale (12.3457, 1.23457E6, 5E-5).
QString ThresholdText(double value);

// General format with 15 significant digits and the given separator; whole
// numbers come out without a decimal part. The "Lp." field of the saved file.
QString GeneralText(double value, QChar separator);
inline QString GeneralText(double value)
{
    return GeneralText(value, DecimalSeparator());
}

// The text of the standard error box: a "." is added when the message's last
// character has a code above that of ".".
QString ErrorBoxText(const QString& message);
