/*
 * Builds an event's bytes in full before taking the shared mutex for one write and a flush, so
 * threads hold the lock only while they output.
 */
#include "collect/Journal.h"

#include "link/CommandLog.h"

#include <cstdio>
#include <mutex>

namespace journal
{

namespace
{

std::mutex& LineMutex()
{
    static std::mutex m;
    return m;
}

QByteArray LineOf(Priority priority, const QString& text)
{
    QString line = text;
    // The pair goes first: "a\r\nb" becomes "a b", where replacing the two characters singly would
    // leave two blanks.
    line.replace(QLatin1String("\r\n"), QLatin1String(" "));
    line.replace(u'\n', u' ');
    line.replace(u'\r', u' ');
    return '<' + QByteArray::number(int(priority)) + '>' + line.toUtf8() + '\n';
}

} // namespace

void Write(Priority priority, const QString& text)
{
    const QByteArray line = LineOf(priority, text);
    const std::lock_guard lock(LineMutex());
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

void DumpLog(const CommandLog& log, const QString& master, const QString& why)
{
    const int count = log.LineCount();
    QByteArray all = LineOf(
        Priority::Info,
        QStringLiteral("%1: dziennik poleceń, %2 wierszy (%3)").arg(master).arg(count).arg(why));
    for (int i = 0; i < count; ++i)
        all += LineOf(Priority::Info, master + QStringLiteral("| ") + log.Line(i));
    // One lock for the whole dump keeps other threads' events from landing between its rows.
    const std::lock_guard lock(LineMutex());
    std::fwrite(all.constData(), 1, size_t(all.size()), stderr);
    std::fflush(stderr);
}

} // namespace journal
