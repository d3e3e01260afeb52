#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <optional>

namespace sim
{

// A decimal number as threshold commands carry it: an optional sign, digits
// with an optional "." and more digits, an optional exponent ("E" or "e", an
// optional sign, digits). Anything else, or a value that is not finite, gives nothing.
std::optional<double> ParseNumber(QByteArrayView text);

// The general number format with at most `digits` significant digits: positional
// while the value is between 1E-4 and 1E6, else d.dddEx; "." as the decimal point,
// no trailing zeros, no "+".
QByteArray GeneralNumber(double value, int digits);

// The text a threshold register holds: the general format with as many
// significant digits (six at most) as fit into the register's eight bytes.
QByteArray RegisterNumber(double value);

} // namespace sim
