/*
 * Builds the whole CSV text of the given events in memory, one line per event in their order, and
 * writes it in a single step. The number form chosen by the caller decides the separator, the
 * decimal form and the station time's format. A failure to open, write or commit throws, and the
 * file already at the path then stays as it was.
 */
#include "alarm/AlarmExport.h"

#include "model/Error.h"
#include "model/SystemModel.h"

#include <QDateTime>
#include <QDir>
#include <QSaveFile>
#include <QStringList>

qint64 ExportAlarmEvents(const std::vector<AlarmEvent>& events, const QString& path,
                         CsvNumbers numbers)
{
    const QChar separator = CsvSeparator(numbers);
    const QString stationForm = CsvReceivedFormat(numbers);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw Error(QStringLiteral("Nie można utworzyć pliku %1: %2")
                        .arg(QDir::toNativeSeparators(path), file.errorString()));
    // The order is that of `fields` below; a column added to one has to be added at the same place
    // in the other.
    const QStringList header = {
        QStringLiteral("Nr"),         QStringLiteral("Zdarzenie"),
        QStringLiteral("MASTER"),     QStringLiteral("Moduł"),
        QStringLiteral("Kanał"),      QStringLiteral("Poziom"),
        QStringLiteral("Priorytet"),  QStringLiteral("Wartość"),
        QStringLiteral("Próg"),       QStringLiteral("Data"),
        QStringLiteral("Godzina"),    QStringLiteral("Czas stacji"),
        QStringLiteral("Opis"),       QStringLiteral("Kto"),
        QStringLiteral("Stacja"),     QStringLiteral("Poprzednie progi"),
        QStringLiteral("Nowe progi"), QStringLiteral("Wystąpienie"),
    };
    QByteArray block = header.join(separator).toUtf8() + "\r\n";
    for (const AlarmEvent& e : events) {
        // A channel outside the table of names is written as its number, as indexing the table
        // would run past its end.
        const bool channel = e.channel >= 0 && e.channel < ChannelCount;
        const QStringList fields = {
            QString::number(e.id),
            KindText(e.kind),
            e.master,
            QString::number(e.module),
            channel ? ChannelNames[size_t(e.channel)] : QString::number(e.channel),
            LevelText(e.level),
            QString::number(int(e.priority)),
            CsvNumber(NumberText(e.value), numbers),
            CsvNumber(NumberText(e.limit), numbers),
            e.deviceTime ? CsvDate(e.deviceTime) : QString(),
            e.deviceTime ? ArchivedTime(e.deviceTime) : QString(),
            QDateTime::fromMSecsSinceEpoch(e.stationMs).toString(stationForm),
            e.text,
            e.who,
            e.station,
            e.oldLimits,
            e.newLimits,
            e.raisedId ? QString::number(e.raisedId) : QString(),
        };
        QStringList quoted;
        // Quoting depends on the separator, so it comes before the join.
        for (const QString& f : fields)
            quoted.append(CsvField(f, separator));
        block += quoted.join(separator).toUtf8() + "\r\n";
    }
    // A short write skips commit, and QSaveFile then discards its temporary file.
    if (file.write(block) != block.size() || !file.commit())
        throw Error(QStringLiteral("Błąd zapisu pliku %1: %2")
                        .arg(QDir::toNativeSeparators(path), file.errorString()));
    return qint64(events.size());
}
