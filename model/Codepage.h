#pragma once

#include <QByteArray>
#include <QString>

// The program's 8-bit code page is Windows-1250 on every platform. Every byte
// maps to one character and back, the five bytes the code page leaves undefined
// included (they stand for the control characters of the same code), so bytes
// 128..255 pass the wire unchanged in both directions. A character the code page
// cannot hold becomes "?", the code page's default character.
QString FromCp1250(const QByteArray& bytes);
QString FromCp1250(const char* data, qsizetype size);
QByteArray ToCp1250(QStringView text);

// The character of one byte value, as register texts carry them.
QChar Cp1250Char(quint8 byte);
