#pragma once

#include <QString>

class CommandLog;

// The collector's events on standard error, one line an event, each line
// opened by the priority prefix that journald reads ("<3>" error, "<4>"
// warning, "<5>" notice, "<6>" info). Lines from every MASTER's thread come
// out whole.
namespace journal
{

enum class Priority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// Line breaks in the text become blanks: a line is an event.
void Write(Priority priority, const QString& text);

// A MASTER's command log, each kept line after a line that says why: on a
// pass's fault and on SIGUSR1. Call it on the thread of the log's station.
void DumpLog(const CommandLog& log, const QString& master, const QString& why);

} // namespace journal
