/*
 * Turns the collector's ini file into a CollectSettings. LoadCollectSettings first reads the raw
 * bytes to learn the section names in their order, then fetches each value through IniFile by
 * section and key. Every value passes Value, which cuts comments, and every number passes Number,
 * which yields nothing when it is out of range. A bad number in [Collector] costs only that
 * setting, a bad one in a MASTER's section the whole section, each with a warning. RingLimits
 * turns a number of log lines into the bounds of a command log.
 */
#include "collect/CollectSettings.h"

#include "model/Codepage.h"
#include "model/Error.h"
#include "settings/IniFile.h"

#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QSet>

namespace
{

// Lower case, as it is compared with the lowered section name; the blank at its end keeps
// "[Masters]" out.
const QString MasterPrefix = QStringLiteral("master ");

// The section names of the file in their order, as IniFile finds a section:
// a line whose first character after blanks is "[", the name up to "]"
// without the blanks around it.
QStringList SectionNames(const QByteArray& bytes)
{
    QStringList names;
    const QString text = FromCp1250(bytes);
    for (QStringView line : QStringView(text).split(u'\n')) {
        line = line.trimmed();
        if (!line.startsWith(u'['))
            continue;
        qsizetype close = line.indexOf(u']');
        // Without "]" the name runs to the end of the line: for "[Master A" close is 9, and the 8
        // characters from 1 on are "Master A".
        if (close < 0)
            close = line.size();
        names.append(line.sliced(1, close - 1).trimmed().toString());
    }
    return names;
}

// A value with its comment, when a blank and ";" end it, left off.
QString Value(const IniFile& ini, const QString& section, const QString& key, const QString& def)
{
    QString value = ini.ReadString(section, key, def);
    // Only a ";" at the start or after a blank or tab opens a comment: "10 ; slow" becomes "10",
    // while "a;b" stays whole.
    for (qsizetype at = value.indexOf(u';'); at >= 0; at = value.indexOf(u';', at + 1)) {
        if (at == 0 || value[at - 1] == u' ' || value[at - 1] == u'\t') {
            value.truncate(at);
            return value.trimmed();
        }
    }
    return value;
}

// A whole number within [least, most], or nullopt: "abc", "1.5" and " " are none.
std::optional<qint64> Number(const QString& text, qint64 least, qint64 most)
{
    bool ok = false;
    const qint64 n = text.toLongLong(&ok);
    // ok is also false for empty text and for a number too large for 64 bits, so callers need no
    // check of their own.
    if (!ok || n < least || n > most)
        return std::nullopt;
    return n;
}

} // namespace

QString CollectorArchiveFile()
{
    // The variable may hold several folders split by ":", of which the first is taken:
    // "/srv/a:/srv/b" gives "/srv/a/archiwum.sqlite".
    const QString state = qEnvironmentVariable("STATE_DIRECTORY").section(u':', 0, 0);
    if (!state.isEmpty())
        return state + QStringLiteral("/archiwum.sqlite");
    return DefaultArchiveFile();
}

CollectSettings LoadCollectSettings(const QString& path, const QString& defaultArchiveFile)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Error(QStringLiteral("Nie można odczytać pliku ustawień %1: %2")
                        .arg(QDir::toNativeSeparators(path), file.errorString()));
    const QStringList sections = SectionNames(file.readAll());
    file.close();
    const IniFile ini(path);
    CollectSettings s;

    const QString archive = QStringLiteral("Archiwum");
    // Any other text, an empty one included, means SQLite.
    s.archive.backend =
        Value(ini, archive, QStringLiteral("Backend"), {}).toLower() == u"postgresql"
            ? ArchiveSettings::Backend::Postgres
            : ArchiveSettings::Backend::Sqlite;
    s.archive.file = Value(ini, archive, QStringLiteral("File"), {});
    if (s.archive.file.isEmpty())
        s.archive.file = defaultArchiveFile;
    s.archive.host = Value(ini, archive, QStringLiteral("Host"), {});
    if (const auto port = Number(Value(ini, archive, QStringLiteral("Port"), {}), 1, 65535))
        s.archive.port = int(*port);
    s.archive.database = Value(ini, archive, QStringLiteral("Database"), {});
    s.archive.user = Value(ini, archive, QStringLiteral("User"), {});
    s.archive.service = Value(ini, archive, QStringLiteral("Service"), {});

    const QString collector = QStringLiteral("Collector");
    s.name = Value(ini, collector, QStringLiteral("Name"), {});
    if (s.name.isEmpty())
        s.name = QHostInfo::localHostName();
    const QString status = Value(ini, collector, QStringLiteral("StatusSeconds"), {});
    // An absent key gives empty text and keeps the default silently; "0" or "5s" keeps it too, but
    // with a warning that names the value in use.
    if (const auto n = Number(status, 1, 3600))
        s.statusSeconds = int(*n);
    else if (!status.isEmpty())
        s.warnings << QStringLiteral("[Collector] StatusSeconds=%1 nie jest liczbą 1..3600: "
                                     "przyjęto %2")
                          .arg(status)
                          .arg(s.statusSeconds);
    const QString lines = Value(ini, collector, QStringLiteral("LogLines"), {});
    if (const auto n = Number(lines, 16, 1'000'000))
        s.logLines = int(*n);
    else if (!lines.isEmpty())
        s.warnings << QStringLiteral("[Collector] LogLines=%1 nie jest liczbą 16..1000000: "
                                     "przyjęto %2")
                          .arg(lines)
                          .arg(s.logLines);

    QSet<QString> seenSections;
    QSet<QString> seenMasters;
    for (const QString& section : sections) {
        // SectionNames has trimmed the names, so "[Master ]" arrives as "Master" without the
        // prefix's blank; the second test lets it in, to be reported below as a section without a
        // name.
        if (!section.toLower().startsWith(MasterPrefix) &&
            section.compare(MasterPrefix.trimmed(), Qt::CaseInsensitive) != 0)
            continue;
        // The first section of a name is the one IniFile reads.
        if (seenSections.contains(section.toLower()))
            continue;
        // Noted before the checks below, so a first section that is then skipped still hides later
        // ones of its name.
        seenSections.insert(section.toLower());
        MasterSettings m;
        m.name = section.mid(MasterPrefix.size()).trimmed();
        // Only adds the warning; the caller must follow it with continue, as a lambda cannot leave
        // the loop.
        auto skip = [&](const QString& why) {
            s.warnings << QStringLiteral("[%1] pominięty: %2").arg(section, why);
        };
        if (m.name.isEmpty()) {
            skip(QStringLiteral("brak nazwy MASTERa"));
            continue;
        }
        m.address = Value(ini, section, QStringLiteral("Address"), {});
        if (m.address.isEmpty()) {
            skip(QStringLiteral("brak adresu (Address)"));
            continue;
        }
        const QString port = Value(ini, section, QStringLiteral("Port"), QStringLiteral("1001"));
        const auto portNumber = Number(port, 1, 65535);
        const QString download =
            Value(ini, section, QStringLiteral("DownloadSeconds"), QStringLiteral("1"));
        // 0 is allowed and means no such pass; the upper bound is just that of the type.
        const auto downloadNumber = Number(download, 0, std::numeric_limits<qint64>::max());
        const QString preview =
            Value(ini, section, QStringLiteral("PreviewSeconds"), QStringLiteral("0"));
        const auto previewNumber = Number(preview, 0, std::numeric_limits<qint64>::max());
        const QString enabled = Value(ini, section, QStringLiteral("Enabled"), QStringLiteral("1"));
        const auto enabledNumber = Number(enabled, 0, 1);
        if (!portNumber) {
            skip(QStringLiteral("port %1 nie jest liczbą 1..65535").arg(port));
            continue;
        }
        if (!downloadNumber || !previewNumber) {
            skip(QStringLiteral("okres %1 nie jest liczbą sekund")
                     .arg(downloadNumber ? preview : download));
            continue;
        }
        if (!enabledNumber) {
            skip(QStringLiteral("Enabled=%1: dozwolone 0 albo 1").arg(enabled));
            continue;
        }
        m.port = int(*portNumber);
        m.downloadSeconds = *downloadNumber;
        m.previewSeconds = *previewNumber;
        m.enabled = *enabledNumber == 1;
        // A section with Enabled=0 takes its key too, so a later one with the same address and
        // port is skipped even though the first is not polled.
        if (seenMasters.contains(m.Key())) {
            skip(
                QStringLiteral("MASTER %1 jest już w innej sekcji (jeden MASTER, jeden odpytujący)")
                    .arg(m.Key()));
            continue;
        }
        seenMasters.insert(m.Key());
        s.masters.push_back(std::move(m));
    }
    return s;
}

CommandLog::Limits RingLimits(int lines)
{
    CommandLog::Limits limits;
    // Rounded up, so that the blocks together have room for the lines asked for: 4096 gives 1024 a
    // block, 17 gives (17 + 3) / 4 = 5. The 1 covers a count of 0 or less.
    limits.blockLines = std::max(1, (lines + RingBlocks - 1) / RingBlocks);
    limits.blockBytes = RingBlockBytes;
    limits.keptBlocks = RingBlocks - 1;
    limits.longestLine = RingLongestLine;
    limits.pack = false;
    return limits;
}
