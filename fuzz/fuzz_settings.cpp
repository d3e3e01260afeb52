// The settings file: a file of any content, then the MASTER's address and port
// written into it. Checked: both read back as written (line breaks as blanks,
// at most 2047 characters), every other line of the file keeps its bytes and
// order, every other key reads as before, and writing the same values again
// leaves the file as it is.
//
// Input: the address, the port and the file's content, separated by NUL bytes
// (Windows-1250, as the file is).

#include "FuzzCheck.h"
#include "model/Codepage.h"
#include "model/Error.h"
#include "settings/IniFile.h"
#include "settings/NetSettings.h"

#include <QDir>
#include <QFile>
#include <cstdlib>
#include <unistd.h>

namespace
{

QString Folder()
{
    // A folder in memory where there is one: the file is written each run.
    // Kept to the end of the process (never destroyed), when it is removed.
    static const QString& folder = *new QString([] {
        const QString base = QDir(u"/dev/shm"_qs).exists() ? u"/dev/shm"_qs : QDir::tempPath();
        const QString path = base + QStringLiteral("/telvaro-fuzz-settings-%1").arg(getpid());
        QDir().mkpath(path);
        std::atexit([] { QDir(Folder()).removeRecursively(); });
        return path;
    }());
    return folder;
}

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        Broken("the settings file cannot be read back");
    return file.readAll();
}

// The file's lines with their ends (CR LF, LF or CR), as a profile file has them.
QList<QByteArray> Lines(const QByteArray& bytes)
{
    QList<QByteArray> lines;
    qsizetype start = 0;
    while (start < bytes.size()) {
        qsizetype i = start;
        while (i < bytes.size() && bytes[i] != '\n' && bytes[i] != '\r')
            ++i;
        if (i < bytes.size())
            i += (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ? 2 : 1;
        lines.append(bytes.mid(start, i - start));
        start = i;
    }
    return lines;
}

QByteArray WithoutEnd(QByteArray line)
{
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return line;
}

// The keys a reader could ask for: every name before a "=" of the file, in
// the section it stands in, and a few that are not there.
QList<std::pair<QString, QString>> Probes(const QList<QByteArray>& lines)
{
    QList<std::pair<QString, QString>> probes{{u"ustawienia"_qs, u"Inny"_qs},
                                              {u"Inne"_qs, u"MasterIP"_qs}};
    QString section;
    for (const QByteArray& line : lines) {
        const QString text = FromCp1250(WithoutEnd(line)).trimmed();
        if (text.startsWith(u'[')) {
            section = text.mid(1).section(u']', 0, 0);
            probes.append({section, u"MasterTCPPort"_qs});
        } else if (text.contains(u'=')) {
            probes.append({section, text.section(u'=', 0, 0)});
        }
        // Each probe reads the whole file: a few keys show a change as well.
        if (probes.size() >= 4)
            break;
    }
    return probes;
}

bool IsOurs(const QString& section, const QString& key)
{
    const auto same = [](const QString& a, const QString& b) {
        return a.trimmed().compare(b, Qt::CaseInsensitive) == 0;
    };
    return same(section, u"Ustawienia"_qs) &&
           (same(key, u"MasterIP"_qs) || same(key, u"MasterTCPPort"_qs));
}

QString Expected(QString value)
{
    value.replace(u'\r', u' ').replace(u'\n', u' ');
    return value.left(2047);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = Input(data, size).split('\0');
    if (parts.size() < 2)
        return 0;
    const QString address = FromCp1250(parts[0]);
    const QString port = FromCp1250(parts[1]);
    const QByteArray content = parts.mid(2).join('\0');
    const QString path = Folder() + u"/Telvaro.ini"_qs;
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(content) != content.size())
            Broken("the fuzzing folder takes no file");
    }
    const QList<QByteArray> before = Lines(content);
    const QList<std::pair<QString, QString>> probes = Probes(before);
    QStringList values;
    for (const auto& [section, key] : probes)
        values.append(IniFile(path).ReadString(section, key, u"<none>"_qs));

    try {
        SaveNetSettings(path, address, port);
    } catch (const Error& e) {
        Broken("writing the settings failed", e.message());
    }
    const NetSettings read = LoadNetSettings(path);
    CHECK(read.address == Expected(address), "the address does not read back",
          Shown(read.address.left(300)) + u" / "_qs + Shown(Expected(address).left(300)));
    CHECK(read.port == Expected(port), "the port does not read back",
          Shown(read.port.left(300)) + u" / "_qs + Shown(Expected(port).left(300)));

    const QByteArray written = ReadAll(path);
    for (qsizetype i = 0; i < probes.size(); ++i) {
        if (IsOurs(probes[i].first, probes[i].second))
            continue;
        CHECK(IniFile(path).ReadString(probes[i].first, probes[i].second, u"<none>"_qs) ==
                  values[i],
              "another key changed its value",
              QStringLiteral("[%1] %2").arg(Shown(probes[i].first), Shown(probes[i].second)));
    }
    // Every line of the old file is in the new one, in order, with its bytes
    // (the last one may have gained a line end); only the key lines of the
    // address and the port may have been rewritten.
    const QList<QByteArray> after = Lines(written);
    qsizetype at = 0;
    for (const QByteArray& line : before) {
        const QByteArray text = WithoutEnd(line);
        const QString key = FromCp1250(text).section(u'=', 0, 0).trimmed();
        const bool ours = text.contains('=') && !text.trimmed().startsWith(';') &&
                          (key.compare(u"MasterIP"_qs, Qt::CaseInsensitive) == 0 ||
                           key.compare(u"MasterTCPPort"_qs, Qt::CaseInsensitive) == 0);
        while (at < after.size() && after[at] != line && WithoutEnd(after[at]) != text &&
               !(ours && FromCp1250(WithoutEnd(after[at])).section(u'=', 0, 0).trimmed() == key))
            ++at;
        CHECK(at < after.size(), "a line of the file lost or changed",
              Shown(FromCp1250(line).left(300)));
        ++at;
    }

    SaveNetSettings(path, address, port);
    CHECK(ReadAll(path) == written, "writing the same values again changed the file");
    return 0;
}
