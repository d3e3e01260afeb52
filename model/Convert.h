#pragma once

#include <QString>
#include <QtGlobal>

// Text to number conversions with the program's own error texts. They fail by
// throwing Error, which ends the running handler.

// An optional sign and decimal digits, nothing else: a blank before or after
// (" 1001", "1001 ") fails like any other character, as does a value outside
// the integer's range, with "'<text>' is not a valid integer value".
qint32 StrToInt(const QString& text);
qint64 StrToInt64(const QString& text);

// The number syntax of register texts and edited cells: optional blanks around,
// an optional sign, digits with an optional "." and more digits, an optional
// exponent ("E" or "e", optional sign, digits). "." is the decimal point whatever
// the locale. Fails with "'<text>' is not a valid floating point value".
double StrToFloat(const QString& text);
