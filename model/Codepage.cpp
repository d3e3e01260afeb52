/*
 * Converts between Windows-1250 bytes and QString text through one lookup table, built on first
 * use and constant from then on. Decoding indexes the table by byte value. Encoding passes codes
 * below 128 straight through and looks the others up in a reverse hash that covers bytes 128 to
 * 255.
 */
#include "model/Codepage.h"

#include <QHash>
#include <QStringDecoder>
#include <array>

namespace
{

struct Table {
    std::array<char16_t, 256> toUnicode{};
    QHash<char16_t, char> fromUnicode;

    Table()
    {
        QStringDecoder decoder("windows-1250", QStringDecoder::Flag::Stateless);
        for (int b = 0; b < 256; ++b) {
            char16_t c = char16_t(b);
            if (b >= 128 && decoder.isValid()) {
                const char byte = char(b);
                const QString s = decoder.decode(QByteArrayView(&byte, 1));
                // A byte the decoder answers with U+FFFD or U+001A keeps its own value as its
                // character, so 0x81 becomes U+0081 and still has a way back.
                if (s.size() == 1 && s[0] != QChar::ReplacementCharacter && s[0].unicode() != 0x1A)
                    c = s[0].unicode();
            }
            toUnicode[b] = c;
        }
        // Counting down lets the lowest byte win if two bytes ever share a character, because
        // insert replaces an earlier entry.
        for (int b = 255; b >= 128; --b)
            fromUnicode.insert(toUnicode[b], char(b));
    }
};

const Table& table()
{
    static const Table t;
    return t;
}

} // namespace

QString FromCp1250(const char* data, qsizetype size)
{
    const Table& t = table();
    QString out(size, Qt::Uninitialized);
    QChar* dst = out.data();
    for (qsizetype i = 0; i < size; ++i)
        dst[i] = QChar(t.toUnicode[quint8(data[i])]);
    return out;
}

QString FromCp1250(const QByteArray& bytes)
{
    return FromCp1250(bytes.constData(), bytes.size());
}

QChar Cp1250Char(quint8 byte)
{
    return QChar(table().toUnicode[byte]);
}

QByteArray ToCp1250(QStringView text)
{
    const Table& t = table();
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.unicode() < 128) {
            out.append(char(c.unicode()));
            continue;
        }
        // A character outside the basic plane is one character, so one "?".
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        const auto it = t.fromUnicode.constFind(c.unicode());
        out.append(it == t.fromUnicode.constEnd() ? '?' : *it);
    }
    return out;
}
