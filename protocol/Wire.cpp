#include "protocol/Wire.h"

#include "model/Codepage.h"

#include <algorithm>

namespace
{

bool IsBlank(QChar c)
{
    return c.unicode() <= 32;
}

} // namespace

QByteArray CommandLine(const QString& command)
{
    QByteArray line = ToCp1250(command);
    line += "\r\n";
    return line;
}

QString TrimBlanks(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return begin == 0 && end == text.size() ? text : text.sliced(begin, end - begin);
}

QStringView TrailingBlanksCut(QStringView text)
{
    qsizetype end = text.size();
    while (end > 0 && IsBlank(text[end - 1]))
        --end;
    return text.first(end);
}

QString TrimTrailingBlanks(const QString& text)
{
    qsizetype end = text.size();
    while (end > 0 && IsBlank(text[end - 1]))
        --end;
    return end == text.size() ? text : text.first(end);
}

QString ReplyString(const QStringList& lines)
{
    QString code = TrimBlanks(lines.front().first(std::min<qsizetype>(4, lines.front().size())));
    if (code.size() == 4 && code[3] == u'-')
        code.chop(1);
    qsizetype size = code.size();
    for (const QString& line : lines)
        size += std::max<qsizetype>(line.size() - 4, 0) + 2;
    QString reply;
    reply.reserve(size);
    reply += code;
    for (const QString& line : lines) {
        if (line.size() > 4)
            reply += QStringView(line).sliced(4);
        reply += u"\r\n";
    }
    return reply;
}

// "E" and "T" are rare in replies of digits, so each is looked for by Qt's
// search for one character, which goes through a record reply of 16 KB at
// the speed of memory, and the word is compared only where one is found.
bool NeedsRepeat(const QString& reply)
{
    const QStringView text(reply);
    const auto holds = [&text](QChar first, QStringView word) {
        for (qsizetype at = text.indexOf(first); at >= 0; at = text.indexOf(first, at + 1))
            if (text.sliced(at).startsWith(word))
                return true;
        return false;
    };
    return holds(u'E', u"ERROR") || holds(u'T', u"TIMEOUT");
}

bool EndsReply(const QString& firstLine, const QString& line)
{
    if (line.size() < 4)
        return true;
    const QString end = firstLine.first(3) + u' ';
    return QStringView(line).first(4).compare(end, Qt::CaseInsensitive) == 0;
}
