#pragma once

#include <QString>
#include <QStringList>

// A command line of the protocol: its name, then every field followed by ".".
// Fields go out as they are: a "." inside a unit is not escaped.
inline QString Command(const QString& name, const QStringList& fields)
{
    QString line = name;
    for (const QString& field : fields)
        line += field + u'.';
    return line;
}
