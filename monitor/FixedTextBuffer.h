#pragma once

#include <QChar>
#include <string>

// FixedText (model/Formatters.h) appended to a buffer, character for
// character the same, without the heap allocations of a QString and its
// digit strings: the record download formats two numbers for each of the
// some 700 records of a full reply.
void AppendFixedText(std::u16string& out, double value, int precision, int decimals,
                     QChar separator);
