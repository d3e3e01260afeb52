#pragma once

#include <QByteArray>
#include <QFile>
#include <QtGlobal>

// The program's resident memory (VmRSS of /proc/self/status) in bytes; 0 when
// it cannot be read.
inline qint64 ResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return 0;
}
