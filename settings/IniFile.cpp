#include "settings/IniFile.h"

#include "model/Codepage.h"
#include "model/Error.h"

#include <QFile>
#include <QList>
#include <QSaveFile>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The profile functions read a value into a buffer of 2048 characters.
constexpr qsizetype MaxValueLength = 2047;

const QString CrLf = QStringLiteral("\r\n");

bool IsBlank(QChar c)
{
    return c == u' ' || c == u'\t';
}

bool IsQuote(QChar c)
{
    return c == u'"' || c == u'\'';
}

QStringView Trimmed(QStringView s)
{
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && IsBlank(s[begin]))
        ++begin;
    while (end > begin && IsBlank(s[end - 1]))
        --end;
    return s.sliced(begin, end - begin);
}

// Windows-1250 has one byte per character, so the decoded lines keep every byte
// and encode back to the same bytes.
struct Line {
    QString text; // without its line end
    QString end;  // "\r\n", "\n", "\r", or empty for a last line without one
};

using Lines = QList<Line>;

Lines SplitLines(const QString& content)
{
    Lines lines;
    const qsizetype n = content.size();
    qsizetype start = 0;
    while (start < n) {
        qsizetype i = start;
        while (i < n && content[i] != u'\n' && content[i] != u'\r')
            ++i;
        Line line{content.sliced(start, i - start), {}};
        if (i < n) {
            const qsizetype endLength =
                (content[i] == u'\r' && i + 1 < n && content[i + 1] == u'\n') ? 2 : 1;
            line.end = content.sliced(i, endLength);
            i += endLength;
        }
        lines.append(line);
        start = i;
    }
    return lines;
}

QString JoinLines(const Lines& lines)
{
    QString content;
    for (const Line& line : lines)
        content += line.text + line.end;
    return content;
}

// New lines follow the file's own line ends; a file that has none gets CR LF.
QString LineEndOf(const Lines& lines)
{
    for (const Line& line : lines)
        if (!line.end.isEmpty())
            return line.end;
    return CrLf;
}

struct Entry {
    enum Kind { Other, Section, Key };
    Kind kind = Other;
    QString name;
    qsizetype valueStart = 0; // where a key's value begins, the blanks after "=" passed
};

Entry Classify(const QString& line)
{
    const QStringView s = line;
    qsizetype pos = 0;
    while (pos < s.size() && IsBlank(s[pos]))
        ++pos;
    if (pos == s.size() || s[pos] == u';')
        return {};
    if (s[pos] == u'[') {
        qsizetype close = s.indexOf(u']', pos + 1);
        if (close < 0)
            close = s.size();
        return {Entry::Section, Trimmed(s.sliced(pos + 1, close - pos - 1)).toString(), 0};
    }
    const qsizetype equals = s.indexOf(u'=', pos);
    if (equals < 0)
        return {};
    qsizetype valueStart = equals + 1;
    while (valueStart < s.size() && IsBlank(s[valueStart]))
        ++valueStart;
    return {Entry::Key, Trimmed(s.sliced(pos, equals - pos)).toString(), valueStart};
}

bool SameName(const QString& a, const QString& b)
{
    return QStringView(a).compare(Trimmed(b), Qt::CaseInsensitive) == 0;
}

// Line indexes of the first section of the name, of the key's first line in it
// and of the section's last key line; -1 where there is none.
struct Place {
    qsizetype section = -1;
    qsizetype key = -1;
    qsizetype lastKey = -1;
    qsizetype valueStart = 0;
};

Place Find(const Lines& lines, const QString& section, const QString& key)
{
    Place place;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const Entry entry = Classify(lines[i].text);
        if (entry.kind == Entry::Section) {
            if (place.section >= 0)
                break;
            if (SameName(entry.name, section))
                place.section = i;
        } else if (entry.kind == Entry::Key && place.section >= 0) {
            place.lastKey = i;
            if (place.key < 0 && SameName(entry.name, key)) {
                place.key = i;
                place.valueStart = entry.valueStart;
            }
        }
    }
    return place;
}

QString ReadValue(const QString& line, qsizetype valueStart)
{
    QStringView value = Trimmed(QStringView(line).sliced(valueStart));
    if (value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front())
        value = value.sliced(1, value.size() - 2);
    return value.left(MaxValueLength).toString();
}

QString StoredValue(const QString& value)
{
    QString stored = value;
    stored.replace(u'\r', u' ').replace(u'\n', u' ');
    const bool changedByReading =
        !stored.isEmpty() &&
        (IsBlank(stored.front()) || IsBlank(stored.back()) ||
         (stored.size() >= 2 && IsQuote(stored.front()) && stored.back() == stored.front()));
    return changedByReading ? u'"' + stored + u'"' : stored;
}

void InsertAfter(Lines& lines, qsizetype index, const QString& text)
{
    QString end = LineEndOf(lines);
    // A CR before the LF of an empty line would join the two into one line
    // end, and the empty line would be gone.
    if (end == u"\r" && index + 1 < lines.size() && lines[index + 1].text.isEmpty() &&
        lines[index + 1].end == u"\n")
        end = CrLf;
    if (lines[index].end.isEmpty())
        lines[index].end = end;
    lines.insert(index + 1, Line{text, end});
}

void AppendSection(Lines& lines, const QString& section, const QString& keyLine)
{
    const QString end = LineEndOf(lines);
    if (!lines.isEmpty()) {
        if (lines.back().end.isEmpty())
            lines.back().end = end;
        if (!Trimmed(lines.back().text).isEmpty())
            lines.append(Line{QString(), end});
    }
    lines.append(Line{u'[' + section + u']', end});
    lines.append(Line{keyLine, end});
}

Error WriteError(const QString& path)
{
    return Error(QStringLiteral("Unable to write to %1").arg(path));
}

bool WriteInPlace(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() && file.flush();
}

// Through a temporary file and a rename wherever that leaves the same file
// behind, so that a failed write keeps the old file whole. A program folder
// the operator may not write to, while Telvaro.ini itself was made writable
// for him, takes the file in place; so does a file with other hard links, or
// one whose owner a new file could not be given: a rename would leave the
// other links with the old settings, or the file with another owner.
bool WriteWhole(const QString& path, const QByteArray& bytes)
{
    struct stat old = {};
    const bool exists = ::stat(QFile::encodeName(path).constData(), &old) == 0;
    if (exists && S_ISREG(old.st_mode) && old.st_nlink > 1)
        return WriteInPlace(path, bytes);
    QSaveFile file(path);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    struct stat now = {};
    if (exists && ::fstat(file.handle(), &now) == 0 && now.st_ino != old.st_ino &&
        (now.st_uid != old.st_uid || now.st_gid != old.st_gid)) {
        // The owner first: changing it clears the set-id bits of the mode.
        if (::fchown(file.handle(), old.st_uid, old.st_gid) != 0) {
            file.cancelWriting();
            return WriteInPlace(path, bytes);
        }
        ::fchmod(file.handle(), old.st_mode & 07777);
    }
    return file.write(bytes) == bytes.size() && file.commit();
}

} // namespace

QString IniFile::ReadString(const QString& section, const QString& key, const QString& def) const
{
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly))
        return def;
    const Lines lines = SplitLines(FromCp1250(file.readAll()));
    file.close();
    const Place place = Find(lines, section, key);
    if (place.key < 0)
        return def;
    return ReadValue(lines[place.key].text, place.valueStart);
}

void IniFile::WriteString(const QString& section, const QString& key, const QString& value)
{
    Lines lines;
    {
        // A file that is there but cannot be read must not be replaced by one
        // that holds only this key.
        QFile file(path_);
        if (file.exists()) {
            if (!file.open(QIODevice::ReadOnly))
                throw WriteError(path_);
            lines = SplitLines(FromCp1250(file.readAll()));
        }
    }

    const QString stored = StoredValue(value);
    const Place place = Find(lines, section, key);
    if (place.key >= 0) {
        Line& line = lines[place.key];
        line.text = line.text.left(place.valueStart) + stored;
    } else if (place.section >= 0) {
        InsertAfter(lines, place.lastKey >= 0 ? place.lastKey : place.section, key + u'=' + stored);
    } else {
        AppendSection(lines, section, key + u'=' + stored);
    }

    if (!WriteWhole(path_, ToCp1250(JoinLines(lines))))
        throw WriteError(path_);
}
