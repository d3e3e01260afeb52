/*
 * Turns archived records into the texts of a list or a CSV and writes them to a file.
 * ExportArchive has the archive hand over one record at a time, forms its line from the helpers
 * above it, gathers the lines in a block of bytes and writes the block whenever it has grown
 * large, so memory use does not rise with the number of records. The separator, the decimal mark
 * and the form of the time received all follow from one CsvNumbers value, which keeps them
 * consistent within a file.
 */
#include "archive/ArchiveExport.h"

#include "model/Codepage.h"
#include "model/Error.h"
#include "model/Formatters.h"
#include "model/SystemModel.h"

#include <QDateTime>
#include <QDir>
#include <QLocale>
#include <QRegularExpression>
#include <QSaveFile>

namespace
{

QString Two(qint32 n)
{
    return TwoDigits(QString::number(n));
}

} // namespace

QString CsvField(const QString& text, QChar separator)
{
    if (!text.contains(separator) && !text.contains(u'"') && !text.contains(u'\n') &&
        !text.contains(u'\r'))
        return text;
    // Quotes inside are doubled before the outer pair is added: a"b becomes "a""b".
    QString quoted = text;
    quoted.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

QString CsvDate(qint64 deviceTime)
{
    const DeviceTimeFields f = DeviceTimeOfKey(deviceTime);
    // yearMonth holds the year times 16 plus the month: 389 is 24 * 16 + 5, so May 2024. A month
    // of 0 or 13 to 15 makes the date invalid, and a year of 100 or more would leave the century;
    // both fall back to the list's form.
    const QDate date(2000 + f.yearMonth / 16, f.yearMonth % 16, f.day);
    return date.isValid() && f.yearMonth / 16 < 100 ? date.toString(Qt::ISODate)
                                                    : ArchivedDate(deviceTime);
}

QString CsvNumber(const QString& listed, CsvNumbers numbers)
{
    // Anchored at both ends and with room for one mark only, so a date such as "13.05.24" or a
    // text with a unit is returned untouched.
    static const QRegularExpression plain(QStringLiteral("^-?[0-9]+([.,][0-9]+)?(E-?[0-9]+)?$"));
    if (numbers == CsvNumbers::AsListed || !plain.match(listed).hasMatch())
        return listed;
    QString text = listed;
    // The pattern has let through at most one mark, so replacing each "." and "," changes just
    // that one: "56.560" becomes "56,560" with DecimalComma.
    const QChar mark = numbers == CsvNumbers::DecimalComma ? u',' : u'.';
    for (QChar& c : text)
        if (c == u'.' || c == u',')
            c = mark;
    return text;
}

QChar CsvSeparator(CsvNumbers numbers)
{
    return numbers == CsvNumbers::DecimalPoint ? u',' : u';';
}

QString CsvReceivedFormat(CsvNumbers numbers)
{
    return numbers == CsvNumbers::DecimalComma ? QStringLiteral("yyyy-MM-dd HH:mm:ss,zzz")
                                               : QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");
}

CsvNumbers CsvNumbersOf(const QLocale& locale)
{
    // AsListed is never the answer here; a locale with any mark other than the comma gets the
    // point.
    return locale.decimalPoint() == QStringLiteral(",") ? CsvNumbers::DecimalComma
                                                        : CsvNumbers::DecimalPoint;
}

QString ArchivedDate(qint64 deviceTime)
{
    const DeviceTimeFields f = DeviceTimeOfKey(deviceTime);
    return Two(f.yearMonth / 16) + u'-' + Two(f.yearMonth % 16) + u'-' + Two(f.day);
}

QString ArchivedTime(qint64 deviceTime)
{
    const DeviceTimeFields f = DeviceTimeOfKey(deviceTime);
    return Two(f.hour) + u':' + Two(f.minute) + u':' + Two(f.second);
}

QString ArchivedSensor(qint32 sensor)
{
    // A sensor number is the module times 8 plus the channel: 26 gives module 3 and channel index
    // 2, and numbers below 8 belong to the Master. It must not be negative, because the remainder
    // indexes ChannelNames.
    const qint32 module = sensor / 8;
    const QString& channel = ChannelNames[size_t(sensor % 8)];
    return module == 0 ? QStringLiteral("Master ") + channel
                       : QStringLiteral("Slave %1 ").arg(module) + channel;
}

qint64 ExportArchive(RecordArchive& archive, const ArchiveQuery& query, const QString& path,
                     ExportFormat format, CsvNumbers numbers)
{
    const QChar separator = CsvSeparator(numbers);
    const QString received = CsvReceivedFormat(numbers);
    // QSaveFile discards its temporary file when it is destroyed without a commit, so every throw
    // below leaves the target alone with no cleanup of its own.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw Error(QStringLiteral("Nie można utworzyć pliku %1: %2")
                        .arg(QDir::toNativeSeparators(path), file.errorString()));
    QByteArray block;
    auto flush = [&](bool force) {
        // Blocks of 256 KiB (1 << 18 bytes) spare a write per record; force writes whatever is
        // left at the end.
        if (!force && block.size() < (1 << 18))
            return;
        if (file.write(block) != block.size())
            throw Error(QStringLiteral("Błąd zapisu pliku %1: %2")
                            .arg(QDir::toNativeSeparators(path), file.errorString()));
        block.clear();
    };
    if (format == ExportFormat::Csv)
        block += QStringList{QStringLiteral("Lp."),       QStringLiteral("MASTER"),
                             QStringLiteral("Moduł"),     QStringLiteral("Kanał"),
                             QStringLiteral("Data"),      QStringLiteral("Godzina"),
                             QStringLiteral("Odczyt"),    QStringLiteral("Pomiar"),
                             QStringLiteral("Jednostka"), QStringLiteral("Prąd pętli [mA]"),
                             QStringLiteral("Odebrano")}
                     .join(separator)
                     .toUtf8() +
                 "\r\n";
    qint64 n = 0;
    archive.Read(query, [&](const ArchivedRecord& r) {
        ++n;
        if (format == ExportFormat::RecordList) {
            const QString line = QString::number(n) + u'\t' + ArchivedDate(r.deviceTime) + u'\t' +
                                 ArchivedTime(r.deviceTime) + u'\t' + ArchivedSensor(r.sensor) +
                                 u'\t' + r.value + u'\t' + r.unit + u'\t' + r.current;
            block += ToCp1250(line);
        } else {
            const QStringList fields = {
                QString::number(n),
                r.master,
                QString::number(r.sensor / 8),
                ChannelNames[size_t(r.sensor % 8)],
                CsvDate(r.deviceTime),
                ArchivedTime(r.deviceTime),
                QString::number(r.reading),
                CsvNumber(r.value.trimmed(), numbers),
                r.unit.trimmed(),
                CsvNumber(r.current.trimmed(), numbers),
                QDateTime::fromMSecsSinceEpoch(r.receivedMs).toString(received),
            };
            QStringList quoted;
            // Numbers normally stay unquoted, since the separator is never the decimal mark chosen
            // with it: "56,560" goes with ";" and "56.560" with ",".
            for (const QString& f : fields)
                quoted.append(CsvField(f, separator));
            block += quoted.join(separator).toUtf8();
        }
        block += "\r\n";
        flush(false);
    });
    // The last partial block has to be in the file before commit puts it in the target's place.
    flush(true);
    if (!file.commit())
        throw Error(QStringLiteral("Błąd zapisu pliku %1: %2")
                        .arg(QDir::toNativeSeparators(path), file.errorString()));
    return n;
}
