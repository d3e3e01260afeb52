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

// Where the resident memory lies, from /proc/self/smaps: the main heap, other
// anonymous mappings (the arenas of other threads, large blocks of their own)
// and mapped files.
struct ResidentParts {
    qint64 heap = 0, anonymous = 0, files = 0;
};

inline ResidentParts ResidentByKind()
{
    ResidentParts parts;
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return parts;
    qint64* into = nullptr;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 5 && fields[0].contains('-') && !fields[0].endsWith(':')) {
            const QByteArray name = fields.size() >= 6 ? fields[5] : QByteArray();
            into = name == "[heap]"       ? &parts.heap
                   : name.startsWith('/') ? &parts.files
                                          : &parts.anonymous;
        } else if (into && fields.size() >= 2 && fields[0] == "Rss:") {
            *into += fields[1].toLongLong() * 1024;
        }
    }
    return parts;
}
