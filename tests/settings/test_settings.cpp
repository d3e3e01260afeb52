/*
 * Checks how settings are read from and written to an INI file, down to the exact bytes, and which
 * of two files, one beside the program and one in the user's config folder, is read and which is
 * written. Each test row starts in a fresh temporary folder, puts files there as raw bytes, calls
 * the settings code and compares the raw bytes afterwards. Tests that hang on file permissions do
 * their work in a forked child as another user when the test runs as root. Such a child can hand
 * back just an exit code, so the longer results come back through a report file.
 */
#include "model/Error.h"
#include "settings/IniFile.h"
#include "settings/NetSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Replaces whatever the file held, and opens it without text translation so that CR, LF and high
// bytes arrive unchanged. A failed QVERIFY or QCOMPARE here leaves this helper alone: the test is
// marked as failed, but its caller goes on.
void WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// The marker for a file that cannot be opened keeps "no file" apart from "empty file" in
// comparisons. The write tables use the same text to say that there is no file beforehand.
QByteArray ReadBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<missing>";
    return file.readAll();
}

// The 128 bytes from 0x80 to 0xFF, for a comment line that a write must carry over untouched,
// whatever they mean in the code page. The counter is an int because a char could not count up to
// 256.
QByteArray AllHighBytes()
{
    QByteArray bytes;
    for (int b = 128; b < 256; ++b)
        bytes.append(char(b));
    return bytes;
}

struct stat Status(const QString& path)
{
    struct stat st = {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st;
}

// Must differ from the codes the bodies return themselves (0, 1 and 2 in this file), or a skipped
// run would look like a result.
constexpr int CannotDropPrivileges = 77;

// The exit code of `body` run in a child process as `user`, or
// CannotDropPrivileges when the child cannot become that user. Bounded: a child
// that has not ended after 10 s is killed and counts as -1.
int RunAs(const passwd& user, const std::function<int()>& body)
{
    // The child works on a copy of the parent's memory: variables that `body` changes there stay
    // unchanged here, and what it finds out must travel as the exit code or in a file.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. The last check catches a `user` that is root itself, for whom permissions would
        // prove nothing. The child leaves by _exit, so that it does not run the parent's exit
        // handlers or go on with the remaining tests.
        if (::setgroups(0, nullptr) != 0 || ::setgid(user.pw_gid) != 0 ||
            ::setuid(user.pw_uid) != 0 || ::geteuid() == 0)
            ::_exit(CannotDropPrivileges);
        ::_exit(body());
    }
    // Without a child nothing was tested, so this counts as a reason to skip, not as a failure.
    if (pid < 0)
        return CannotDropPrivileges;
    int status = 0;
    // 1000 rounds of 10 ms make the 10 s.
    for (int round = 0; round < 1000; ++round) {
        // With WNOHANG the call gives 0 while the child still runs, so the loop goes on. A child
        // ended by a signal has no exit code and counts as -1.
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        QThread::msleep(10);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // The blocking waitpid after the kill collects the child, so that no zombie is left behind.
    return -1;
}

} // namespace

// Qt Test runs each private slot as a test, in the order declared here. A slot whose name ends in
// _data fills the table for the slot of the same name without the ending, which then runs once for
// each row.
class SettingsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();

    void read_data();
    void read();
    void readMissingFileCreatesNothing();
    void write_data();
    void write();
    void writeReadsBack_data();
    void writeReadsBack();
    void writeKeepsPermissions();
    void writeInReadOnlyFolder();
    void writeKeepsTheFile_data();
    void writeKeepsTheFile();
    void writeFails_data();
    void writeFails();

    void loadDefaults();
    void saveNewFile();
    void saveUpdatesHandWrittenFile();
    void settingsPathBesideExecutable();
    void userSettingsPathInConfigFolder();
    void settingsLocation_data();
    void settingsLocation();
    void installedProgramFolder_data();
    void installedProgramFolder();
    void installedProgramNeverWritesBesideItself_data();
    void installedProgramNeverWritesBesideItself();

private:
    // Owns the folder of the current row. Replacing it deletes the previous folder with its
    // contents, which is why tests that close a subfolder must open it again.
    std::unique_ptr<QTemporaryDir> dir_;
    // Just a name inside `dir_`: init() does not create the file, so a test that needs one writes
    // it first.
    QString path_;
};

// Runs before each test and each table row, so that no row sees files left by another.
void SettingsTest::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    path_ = dir_->filePath(QStringLiteral("Telvaro.ini"));
}

void SettingsTest::read_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");

    const QString ip = QStringLiteral("MasterIP");
    // A default that no row has in its file: a result of "<default>" means the key was not found,
    // while an empty result means it was found with nothing after the equals sign.
    const QString def = QStringLiteral("<default>");
    const QString u = QStringLiteral("ustawienia");

    QTest::newRow("section in capitals")
        << QByteArray("[USTAWIENIA]\r\nMasterIP=127.0.0.5\r\n") << u << ip << "127.0.0.5";
    QTest::newRow("section in small letters")
        << QByteArray("[ustawienia]\r\nMasterIP=127.0.0.5\r\n") << u << ip << "127.0.0.5";
    QTest::newRow("key in other case")
        << QByteArray("[Ustawienia]\r\nMASTERip=127.0.0.5\r\n") << u << ip << "127.0.0.5";
    QTest::newRow("empty value is no default")
        << QByteArray("[Ustawienia]\r\nMasterIP=\r\n") << u << ip << "";
    QTest::newRow("blanks only is empty")
        << QByteArray("[Ustawienia]\r\nMasterIP= \t \r\n") << u << ip << "";
    QTest::newRow("blanks around key and value")
        << QByteArray("  [ Ustawienia ]  \r\n\t MasterIP \t=  127.0.0.5 \t\r\n") << u << ip
        << "127.0.0.5";
    // Blanks around the value are trimmed first and the quotes dropped after, so blanks inside the
    // quotes survive. Writing relies on this to keep leading and trailing blanks.
    QTest::newRow("double quotes dropped")
        << QByteArray("[Ustawienia]\r\nMasterIP=\" 127.0.0.5 \"\r\n") << u << ip << " 127.0.0.5 ";
    QTest::newRow("single quotes dropped")
        << QByteArray("[Ustawienia]\r\nMasterIP='127.0.0.5'\r\n") << u << ip << "127.0.0.5";
    // The value ""x"" loses its outer pair and reads as "x", still quoted.
    QTest::newRow("one pair of quotes only")
        << QByteArray("[Ustawienia]\r\nMasterIP=\"\"x\"\"\r\n") << u << ip << "\"x\"";
    // An opening double quote and a closing single quote are no pair, so both stay.
    QTest::newRow("unmatched quote kept")
        << QByteArray("[Ustawienia]\r\nMasterIP=\"127.0.0.5'\r\n") << u << ip << "\"127.0.0.5'";
    // The text after the first equals sign is the value as a whole: a later equals sign and a
    // semicolon belong to it, so there are no comments at the end of a line.
    QTest::newRow("first equals sign splits")
        << QByteArray("[Ustawienia]\r\nMasterIP=a=b ; c\r\n") << u << ip << "a=b ; c";
    QTest::newRow("LF line ends, no final line end")
        << QByteArray("[Inne]\nMasterIP=1\n[Ustawienia]\nMasterIP=2") << u << ip << "2";
    // In Windows-1250 the bytes A3 F3 64 9F are "Łódź" and B9 EA are "ąę"; read as UTF-8 or
    // Latin-1 they would give something else.
    QTest::newRow("Windows-1250 text")
        << QByteArray("[Ustawienia]\r\nMasterIP=\xA3\xF3\x64\x9F \xB9\xEA\r\n") << u << ip
        << QStringLiteral("Łódź ąę");
    // The file has "ŁÓDŹ" in Windows-1250 and the caller asks for "łódź": names must be decoded
    // before they are compared without case, since folding ASCII letters alone would miss this
    // section.
    QTest::newRow("Polish section name in other case")
        << QByteArray("[\xA3\xD3\x44\x8F]\r\nMasterIP=1\r\n") << QStringLiteral("łódź") << ip
        << "1";
    // A longer value is cut to its first 2047 characters; it is neither refused nor replaced by
    // the default.
    QTest::newRow("3000 characters read as 2047")
        << QByteArray("[Ustawienia]\r\nMasterIP=" + QByteArray(3000, 'x') + "\r\n") << u << ip
        << QString(2047, u'x');

    QTest::newRow("empty file") << QByteArray() << u << ip << def;
    QTest::newRow("section missing") << QByteArray("[Inne]\r\nMasterIP=1\r\n") << u << ip << def;
    QTest::newRow("key missing") << QByteArray("[Ustawienia]\r\nMasterTCPPort=1\r\n") << u << ip
                                 << def;
    QTest::newRow("key before any section")
        << QByteArray("MasterIP=1\r\n[Ustawienia]\r\n") << u << ip << def;
    QTest::newRow("key of the next section")
        << QByteArray("[Ustawienia]\r\n[Inne]\r\nMasterIP=1\r\n") << u << ip << def;
    QTest::newRow("commented out")
        << QByteArray("[Ustawienia]\r\n;MasterIP=1\r\n") << u << ip << def;
    QTest::newRow("line without equals sign")
        << QByteArray("[Ustawienia]\r\nMasterIP\r\n") << u << ip << def;
    QTest::newRow("prefix of a longer key")
        << QByteArray("[Ustawienia]\r\nMasterIPx=1\r\n") << u << ip << def;
    // Both kinds of duplicate at once: the answer is 1, not 2 from the repeated key and not 3 from
    // the repeated section.
    QTest::newRow("first section and key of a name")
        << QByteArray("[Ustawienia]\r\nMasterIP=1\r\nmasterip=2\r\n[USTAWIENIA]\r\nMasterIP=3\r\n")
        << u << ip << "1";
}

void SettingsTest::read()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, expected);

    WriteBytes(path_, content);
    QCOMPARE(IniFile(path_).ReadString(section, key, QStringLiteral("<default>")), expected);
    // Reading must leave the file as it was, odd line ends and all.
    QCOMPARE(ReadBytes(path_), content);
}

void SettingsTest::readMissingFileCreatesNothing()
{
    const IniFile file(path_);
    QCOMPARE(file.ReadString(QStringLiteral("ustawienia"), QStringLiteral("MasterIP"),
                             QStringLiteral("def")),
             QStringLiteral("def"));
    QVERIFY(!QFile::exists(path_));
    // Hidden entries are listed too, so that a lock file or temporary file left by reading would
    // show.
    QCOMPARE(QDir(dir_->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

void SettingsTest::write_data()
{
    QTest::addColumn<QByteArray>("before"); // "<missing>": no file
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("after");

    const QString ip = QStringLiteral("MasterIP");
    const QString port = QStringLiteral("MasterTCPPort");

    QTest::newRow("missing file created") << QByteArray("<missing>") << ip << "127.0.0.7"
                                          << QByteArray("[Ustawienia]\r\nMasterIP=127.0.0.7\r\n");
    QTest::newRow("empty file") << QByteArray() << ip << "127.0.0.7"
                                << QByteArray("[Ustawienia]\r\nMasterIP=127.0.0.7\r\n");
    // The file's line end is a CR; before an empty line ended by an LF the
    // new line takes CR LF, or the empty line would join the CR.
    QTest::newRow("CR before an empty LF line")
        << QByteArray("x=1\r[Ustawienia]\r\n\n") << ip << "127.0.0.7"
        << QByteArray("x=1\r[Ustawienia]\r\nMasterIP=127.0.0.7\r\n\n");
    // The caller passes "Ustawienia", but the header keeps the spelling it has in the file; the
    // next row shows the same for the key.
    QTest::newRow("replaced in a section in capitals")
        << QByteArray("[USTAWIENIA]\r\nMasterIP=1.1.1.1\r\n") << ip << "127.0.0.7"
        << QByteArray("[USTAWIENIA]\r\nMasterIP=127.0.0.7\r\n");
    QTest::newRow("replaced in a section in small letters")
        << QByteArray("[ustawienia]\r\nmasterip=1.1.1.1\r\nMasterTCPPort=1001\r\n") << ip
        << "127.0.0.7"
        << QByteArray("[ustawienia]\r\nmasterip=127.0.0.7\r\nMasterTCPPort=1001\r\n");
    // The new value replaces the text up to the line end, so "; stary" goes with the old value it
    // was part of. The blanks before the value, the LF of that line, the high bytes and the lone
    // CR in the last section stay.
    QTest::newRow("everything else kept byte for byte")
        << QByteArray("; Telvaro\r\n[Inne]\r\nKlucz = warto\x9C\xE6\r\n\r\n[Ustawienia]\n"
                      "  MasterIP = 1.1.1.1  ; stary\n; " +
                      AllHighBytes() + "\r\nMasterTCPPort=1001\r\n\r\n[Po]\rx=y")
        << ip << "127.0.0.7"
        << QByteArray("; Telvaro\r\n[Inne]\r\nKlucz = warto\x9C\xE6\r\n\r\n[Ustawienia]\n"
                      "  MasterIP = 127.0.0.7\n; " +
                      AllHighBytes() + "\r\nMasterTCPPort=1001\r\n\r\n[Po]\rx=y");
    QTest::newRow("empty value replaced")
        << QByteArray("[Ustawienia]\r\nMasterTCPPort=\r\n") << port << "1002"
        << QByteArray("[Ustawienia]\r\nMasterTCPPort=1002\r\n");
    QTest::newRow("emptied") << QByteArray("[Ustawienia]\r\nMasterTCPPort=1001\r\n") << port << ""
                             << QByteArray("[Ustawienia]\r\nMasterTCPPort=\r\n");
    // The new key goes after the section's last line with content, ahead of the blank line that
    // separates it from the next section. Added after that blank line, it would look like part of
    // [Inne].
    QTest::newRow("missing key after the section's last key")
        << QByteArray("[Ustawienia]\r\nMasterIP=1.1.1.1\r\n\r\n[Inne]\r\nk=v\r\n") << port << "1002"
        << QByteArray("[Ustawienia]\r\nMasterIP=1.1.1.1\r\nMasterTCPPort=1002\r\n\r\n[Inne]\r\nk="
                      "v\r\n");
    QTest::newRow("missing key in an empty section")
        << QByteArray("[Ustawienia]\r\n\r\n[Inne]\r\n") << port << "1002"
        << QByteArray("[Ustawienia]\r\nMasterTCPPort=1002\r\n\r\n[Inne]\r\n");
    // The header gets a line end before the key is added, or both would share one line. The file
    // has no line end to follow, so CR LF is used.
    QTest::newRow("missing key, section header without line end")
        << QByteArray("[Ustawienia]") << port << "1002"
        << QByteArray("[Ustawienia]\r\nMasterTCPPort=1002\r\n");
    QTest::newRow("missing key follows the file's LF line ends")
        << QByteArray("[Ustawienia]\nMasterIP=1.1.1.1") << port << "1002"
        << QByteArray("[Ustawienia]\nMasterIP=1.1.1.1\nMasterTCPPort=1002\n");
    // A blank line is put before the new section. Where the file ends in a blank line already, as
    // two rows below, none is added.
    QTest::newRow("missing section at the end")
        << QByteArray("[Inne]\r\nk=v\r\n") << ip << "127.0.0.7"
        << QByteArray("[Inne]\r\nk=v\r\n\r\n[Ustawienia]\r\nMasterIP=127.0.0.7\r\n");
    QTest::newRow("missing section, last line without line end")
        << QByteArray("[Inne]\r\nk=v") << ip << "127.0.0.7"
        << QByteArray("[Inne]\r\nk=v\r\n\r\n[Ustawienia]\r\nMasterIP=127.0.0.7\r\n");
    QTest::newRow("missing section after a blank line")
        << QByteArray("[Inne]\nk=v\n\n") << ip << "127.0.0.7"
        << QByteArray("[Inne]\nk=v\n\n[Ustawienia]\nMasterIP=127.0.0.7\n");
    QTest::newRow("Windows-1250 text") << QByteArray("<missing>") << ip << QStringLiteral("Łódź ąę")
                                       << QByteArray("[Ustawienia]\r\nMasterIP=\xA3\xF3\x64\x9F "
                                                     "\xB9\xEA\r\n");
    // Reading trims bare blanks, so a value that starts or ends with one is written in quotes.
    QTest::newRow("blanks kept by quotes") << QByteArray("<missing>") << ip << " a "
                                           << QByteArray("[Ustawienia]\r\nMasterIP=\" a \"\r\n");
    // Reading drops one pair of quotes, so a value that has a pair of its own gets another around
    // it; otherwise 'a' would come back as a.
    QTest::newRow("quotes kept by quotes") << QByteArray("<missing>") << ip << "'a'"
                                           << QByteArray("[Ustawienia]\r\nMasterIP=\"'a'\"\r\n");
    // Each CR and each LF becomes one blank: the CR LF gives two and the lone LF gives one.
    // Without this, the value could add a section of its own to the file.
    QTest::newRow("line breaks cannot start a line")
        << QByteArray("<missing>") << ip << "a\r\n[Inne]\nb"
        << QByteArray("[Ustawienia]\r\nMasterIP=a  [Inne] b\r\n");
}

void SettingsTest::write()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QByteArray, after);

    // With "<missing>" no file is made, so that the write has to create it.
    if (before != "<missing>")
        WriteBytes(path_, before);
    IniFile(path_).WriteString(QStringLiteral("Ustawienia"), key, value);
    QCOMPARE(ReadBytes(path_), after);
}

void SettingsTest::writeReadsBack_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain") << "127.0.0.2"
                           << "127.0.0.2";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("blanks") << "  1001\t"
                            << "  1001\t";
    QTest::newRow("quoted") << "\"abc\""
                            << "\"abc\"";
    QTest::newRow("lone quote") << "\""
                                << "\"";
    QTest::newRow("Polish") << QStringLiteral("zażółć gęślą jaźń")
                            << QStringLiteral("zażółć gęślą jaźń");
    // The euro sign exists in Windows-1250 and survives; the snowman does not and becomes a
    // question mark.
    QTest::newRow("not in the code page") << QStringLiteral("a€b☃c") << QStringLiteral("a€b?c");
    QTest::newRow("line break") << "a\nb"
                                << "a b";
}

void SettingsTest::writeReadsBack()
{
    QFETCH(QString, value);
    QFETCH(QString, expected);

    IniFile file(path_);
    file.WriteString(QStringLiteral("Ustawienia"), QStringLiteral("K"), value);
    // The second write goes through the whole file again, so the first value must survive a change
    // to its neighbour. The reading below uses other letter case for both names.
    file.WriteString(QStringLiteral("Ustawienia"), QStringLiteral("K2"), QStringLiteral("x"));
    QCOMPARE(file.ReadString(QStringLiteral("ustawienia"), QStringLiteral("k"), "<default>"),
             expected);
}

void SettingsTest::writeKeepsPermissions()
{
    WriteBytes(path_, "[Ustawienia]\r\n");
    const auto permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup;
    QVERIFY(QFile::setPermissions(path_, permissions));
    IniFile(path_).WriteString(QStringLiteral("Ustawienia"), QStringLiteral("MasterIP"), "1");
    // The mask leaves out the digit 0x0700, where Qt reports the rights of the user running the
    // test; these would differ between runs. What remains to compare is 0x6040: read and write for
    // the owner, read for the group.
    QCOMPARE(QFile::permissions(path_) & 0x7077, permissions); // owner, group, other
}

// The program's folder may be closed to the operator while Telvaro.ini has
// been made writable for him: no temporary file can be made beside it, so the
// file is written in place and stays the same file.
void SettingsTest::writeInReadOnlyFolder()
{
    const passwd* nobody = nullptr;
    if (::geteuid() == 0) {
        // A folder's permissions do not stop root: the write runs as "nobody".
        nobody = ::getpwnam("nobody");
        if (!nobody)
            QSKIP("running as root without a user \"nobody\" to write as; a read-only "
                  "folder does not stop root");
    }
    const QString folder = dir_->filePath(QStringLiteral("program"));
    QVERIFY(QDir().mkdir(folder));
    const QString path = folder + QStringLiteral("/Telvaro.ini");
    const QByteArray folderName = QFile::encodeName(folder);
    WriteBytes(path, "[Ustawienia]\r\nMasterIP=1\r\n; operator\r\n");
    // The file must belong to the user who writes, since mode 0640 gives others nothing.
    if (nobody)
        QCOMPARE(::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0640), 0);
    // QTemporaryDir makes a folder that its owner alone may enter, so without this "nobody" could
    // not even reach the file.
    QCOMPARE(::chmod(QFile::encodeName(dir_->path()).constData(), 0755), 0);
    // Closed last, after the file has been put in. From here on no entry can be added to or
    // renamed in the folder by an ordinary user.
    QCOMPARE(::chmod(folderName.constData(), 0555), 0);
    // Taken after the changes of owner and mode, so that any difference later comes from the
    // write.
    const struct stat before = Status(path);

    // 0: written; 1: the existing file failed; 2: a new file was made in the
    // read-only folder, so the folder did not stop the writer.
    const auto write = [&]() -> int {
        try {
            IniFile(path).WriteString(QStringLiteral("Ustawienia"), QStringLiteral("MasterIP"),
                                      QStringLiteral("127.0.0.1"));
        } catch (const Error&) {
            return 1;
        }
        // Proves the premise: if a new file can be made here, the first write shows nothing about
        // a closed folder. An error is therefore the wanted result.
        try {
            IniFile(folder + QStringLiteral("/Nowy.ini"))
                .WriteString(QStringLiteral("Ustawienia"), QStringLiteral("MasterIP"), "1");
            return 2;
        } catch (const Error&) {
            return 0;
        }
    };
    const int outcome = nobody ? RunAs(*nobody, write) : write();
    // Opened again before the outcome is looked at, because a failed check or a skip leaves the
    // test at once and the folder could then not be emptied.
    QCOMPARE(::chmod(folderName.constData(), 0755), 0);
    if (outcome == CannotDropPrivileges)
        QSKIP("running as root and unable to become \"nobody\"; a read-only folder does not "
              "stop root");
    QCOMPARE(outcome, 0);
    QCOMPARE(ReadBytes(path), QByteArray("[Ustawienia]\r\nMasterIP=127.0.0.1\r\n; operator\r\n"));
    const struct stat after = Status(path);
    // The same inode means that the file was written in place; a temporary file renamed over it
    // would have brought a new one.
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_gid, before.st_gid);
    // The mask removes the file type, which st_mode holds beside the permission bits.
    QCOMPARE(after.st_mode & 07777, mode_t(0640));
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"Telvaro.ini"});
}

// A rename would put a new file in the place of the old one: the other links
// would keep the old settings, and the file would change hands.
void SettingsTest::writeKeepsTheFile_data()
{
    QTest::addColumn<bool>("otherLink");
    QTest::addColumn<bool>("otherOwner");
    QTest::newRow("another hard link") << true << false;
    QTest::newRow("another owner") << false << true;
}

void SettingsTest::writeKeepsTheFile()
{
    QFETCH(bool, otherLink);
    QFETCH(bool, otherOwner);
    WriteBytes(path_, "[Ustawienia]\r\nMasterIP=1\r\n");
    const QByteArray name = QFile::encodeName(path_);
    QCOMPARE(::chmod(name.constData(), 0640), 0);
    const QString link = dir_->filePath(QStringLiteral("Telvaro-kopia.ini"));
    if (otherLink)
        QCOMPARE(::link(name.constData(), QFile::encodeName(link).constData()), 0);
    if (otherOwner) {
        const passwd* nobody = ::getpwnam("nobody");
        // Giving a file away takes root, so an ordinary run skips this row and still tests the
        // hard link.
        if (::geteuid() != 0 || !nobody)
            QSKIP("giving the file another owner takes root and a user \"nobody\"");
        QCOMPARE(::chown(name.constData(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    const struct stat before = Status(path_);

    IniFile(path_).WriteString(QStringLiteral("Ustawienia"), QStringLiteral("MasterIP"), "2");

    const QByteArray written("[Ustawienia]\r\nMasterIP=2\r\n");
    QCOMPARE(ReadBytes(path_), written);
    const struct stat after = Status(path_);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_gid, before.st_gid);
    QCOMPARE(after.st_mode & 07777, mode_t(0640));
    // With a second link, the inode must be the same and the new text must be readable through the
    // other name as well. For the row with another owner, the inode is not compared.
    if (otherLink) {
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(ReadBytes(link), written);
    }
    // Shows that no temporary file was left. The copy comes first because the list is sorted by
    // name and "-" sorts before ".".
    QCOMPARE(QDir(dir_->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             otherLink ? QStringList({"Telvaro-kopia.ini", "Telvaro.ini"})
                       : QStringList{"Telvaro.ini"});
}

void SettingsTest::writeFails_data()
{
    // Tests run as root, whom a read-only directory does not stop: the paths
    // below fail for anyone.
    QTest::addColumn<QString>("relativePath");
    QTest::newRow("parent is a regular file") << "plik/Telvaro.ini";
    QTest::newRow("directory does not exist") << "brak/Telvaro.ini";
    QTest::newRow("path is a directory") << "katalog";
}

// All three obstacles are set up for each row and just the path differs. The checks after the
// error show that a failed write changes no file, puts nothing in the folder and does not create a
// missing parent folder.
void SettingsTest::writeFails()
{
    QFETCH(QString, relativePath);
    WriteBytes(dir_->filePath("plik"), "[Ustawienia]\r\nMasterIP=1\r\n");
    QVERIFY(QDir(dir_->path()).mkdir("katalog"));
    const QString path = dir_->filePath(relativePath);

    try {
        IniFile(path).WriteString(QStringLiteral("Ustawienia"), QStringLiteral("MasterIP"), "2");
        // Reached when the write reports nothing. QFAIL marks the failure and returns from the
        // test, so the checks below are not run.
        QFAIL("no error");
    } catch (const Error& e) {
        QCOMPARE(e.message(), "Unable to write to " + path);
    }
    QCOMPARE(ReadBytes(dir_->filePath("plik")), QByteArray("[Ustawienia]\r\nMasterIP=1\r\n"));
    QVERIFY(QDir(dir_->filePath("katalog")).isEmpty());
    QVERIFY(!QFile::exists(dir_->filePath("brak")));
}

// A missing file is no error: both values come from the defaults, and loading does not create the
// file.
void SettingsTest::loadDefaults()
{
    const NetSettings settings = LoadNetSettings(path_);
    QCOMPARE(settings.address, DefaultMasterAddress);
    QCOMPARE(settings.address, DefaultMasterAddress);
    QCOMPARE(settings.port, QStringLiteral("1001"));
    QVERIFY(!QFile::exists(path_));
}

// The port is kept as text and not checked here: "abc" is saved and loaded like any number.
void SettingsTest::saveNewFile()
{
    SaveNetSettings(path_, "127.1.2.3", "abc");
    QCOMPARE(ReadBytes(path_),
             QByteArray("[Ustawienia]\r\nMasterIP=127.1.2.3\r\nMasterTCPPort=abc\r\n"));
    const NetSettings settings = LoadNetSettings(path_);
    QCOMPARE(settings.address, QStringLiteral("127.1.2.3"));
    QCOMPARE(settings.port, QStringLiteral("abc"));
}

void SettingsTest::saveUpdatesHandWrittenFile()
{
    WriteBytes(path_, "[Okno]\r\nx=1\r\n\r\n[USTAWIENIA]\r\nMASTERTCPPORT=\r\n\r\n; koniec\r\n");
    // An empty value in the file counts as a value, so the port reads as empty and not as 1001.
    QCOMPARE(LoadNetSettings(path_).port, QString());
    SaveNetSettings(path_, "127.1.2.3", "1005");
    // The port is replaced where it stands, under the names in capitals. The address was missing,
    // so it is added after the section's last key and before the blank line.
    QCOMPARE(ReadBytes(path_),
             QByteArray("[Okno]\r\nx=1\r\n\r\n[USTAWIENIA]\r\nMASTERTCPPORT=1005\r\n"
                        "MasterIP=127.1.2.3\r\n\r\n; koniec\r\n"));
}

void SettingsTest::settingsPathBesideExecutable()
{
    QCOMPARE(SettingsPath(), QCoreApplication::applicationDirPath() + "/Telvaro.ini");
}

void SettingsTest::userSettingsPathInConfigFolder()
{
    QCOMPARE(UserSettingsPath(),
             QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + "/Telvaro.ini");
    // The test's own program folder is writable: the file beside it is the one.
    QCOMPARE(LocateSettings().read, SettingsPath());
    QCOMPARE(LocateSettings().write, SettingsPath());
}

// Which file the program reads at start and which "Zachowaj" writes, for the
// program folder and the file in it as an installation leaves them; then what
// the program reads at its next start. Run as "nobody" when the test runs as
// root, whom permissions do not stop.
void SettingsTest::settingsLocation_data()
{
    QTest::addColumn<int>("folderMode");      // the program's folder
    QTest::addColumn<int>("besideMode");      // Telvaro.ini in it; 0: none
    QTest::addColumn<bool>("userFileSaved");  // a Telvaro.ini in the config folder
    QTest::addColumn<QString>("readAtStart"); // "beside" or "user"
    QTest::addColumn<QString>("shownAtStart");
    QTest::addColumn<QString>("written");
    QTest::addColumn<int>("configMode"); // the config home the user's folder goes in
    QTest::addColumn<QString>("saveError");

    // The plant's file holds 127.0.0.2, the user's 127.0.0.3; nothing: the default.
    const QString plant = QStringLiteral("127.0.0.2");
    const QString user = QStringLiteral("127.0.0.3");
    const QString saved; // no error
    // With no file on either side, the place beside the program is still the one named for
    // reading; loading from it gives the defaults.
    QTest::newRow("writable folder, no file")
        << 0755 << 0 << false << "beside" << DefaultMasterAddress << "beside" << 0755 << saved;
    QTest::newRow("writable folder, writable file")
        << 0755 << 0644 << false << "beside" << plant << "beside" << 0755 << saved;
    // While the file beside the program can be written it wins, and a user's file is ignored.
    QTest::newRow("writable folder, writable file, a user file too")
        << 0755 << 0644 << true << "beside" << plant << "beside" << 0755 << saved;
    QTest::newRow("read-only folder, writable file")
        << 0555 << 0644 << false << "beside" << plant << "beside" << 0755 << saved;
    // Here reading and writing part: nothing can be created beside the program, so the save goes
    // to the user's folder although the start looked beside.
    QTest::newRow("read-only folder, no file")
        << 0555 << 0 << false << "beside" << DefaultMasterAddress << "user" << 0755 << saved;
    QTest::newRow("read-only folder, plant's read-only file")
        << 0555 << 0444 << false << "beside" << plant << "user" << 0755 << saved;
    // Once the user's file exists, it is also the one read, ahead of a plant's file that cannot be
    // written.
    QTest::newRow("read-only folder, plant's file, user file saved")
        << 0555 << 0444 << true << "user" << user << "user" << 0755 << saved;
    // A writable folder would allow the read-only file to be replaced by a rename, but its mode is
    // respected and the save goes to the user's file.
    QTest::newRow("writable folder, read-only file")
        << 0755 << 0444 << false << "beside" << plant << "user" << 0755 << saved;
    QTest::newRow("writable folder, read-only file, user file saved")
        << 0755 << 0444 << true << "user" << user << "user" << 0755 << saved;
    // The config folder cannot be made: the error names the user's file, and
    // the plant's values stay.
    QTest::newRow("read-only folder, closed config folder")
        << 0555 << 0444 << false << "beside" << plant << "user" << 0555
        << "Unable to write to user";
}

void SettingsTest::settingsLocation()
{
    QFETCH(int, folderMode);
    QFETCH(int, besideMode);
    QFETCH(bool, userFileSaved);
    QFETCH(QString, readAtStart);
    QFETCH(QString, shownAtStart);
    QFETCH(QString, written);
    QFETCH(int, configMode);
    QFETCH(QString, saveError);

    const passwd* nobody = nullptr;
    if (::geteuid() == 0) {
        nobody = ::getpwnam("nobody");
        if (!nobody)
            QSKIP("running as root without a user \"nobody\" to run as; permissions do not "
                  "stop root");
    }
    // Hands a path to the user the child will run as. When the test does not run as root, the
    // paths belong to the right user already and nothing is done.
    const auto own = [&](const QString& path) {
        if (nobody)
            QCOMPARE(::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid),
                     0);
    };
    QCOMPARE(::chmod(QFile::encodeName(dir_->path()).constData(), 0755), 0);
    const QString folder = dir_->filePath(QStringLiteral("program"));
    const QString configHome = dir_->filePath(QStringLiteral("config"));
    QVERIFY(QDir().mkdir(folder));
    QVERIFY(QDir().mkdir(configHome));
    own(folder);
    own(configHome);
    const QString beside = folder + QStringLiteral("/Telvaro.ini");
    // The user's folder is made by the first save.
    const QString userFolder = configHome + QStringLiteral("/Telvaro");
    const QString userFile = userFolder + QStringLiteral("/Telvaro.ini");
    const QByteArray plantBytes("[Ustawienia]\r\nMasterIP=127.0.0.2\r\n; plant\r\n");
    if (besideMode != 0) {
        WriteBytes(beside, plantBytes);
        own(beside);
        QCOMPARE(::chmod(QFile::encodeName(beside).constData(), mode_t(besideMode)), 0);
    }
    const QByteArray userBytes("[Ustawienia]\r\nMasterIP=127.0.0.3\r\n");
    if (userFileSaved) {
        QVERIFY(QDir().mkdir(userFolder));
        WriteBytes(userFile, userBytes);
        own(userFolder);
        own(userFile);
    }
    // The modes are set after the files are in place. An ordinary user could not fill the folders
    // once they are closed.
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(folderMode)), 0);
    QCOMPARE(::chmod(QFile::encodeName(configHome).constData(), mode_t(configMode)), 0);
    // Turns the temporary paths into the words of the table. Any other path is returned as it is,
    // so that a wrong choice shows in the failure message.
    const auto name = [&](const QString& path) {
        return path == beside     ? QStringLiteral("beside")
               : path == userFile ? QStringLiteral("user")
                                  : path;
    };

    // The child reports what it saw in a file of the test's own folder.
    const QString report = dir_->filePath(QStringLiteral("report.txt"));
    // Made beforehand and handed over, because the child may not create files in the test's
    // folder, which belongs to root in that case.
    WriteBytes(report, "");
    own(report);
    // Plays one session and the start after it: locate and load, locate again and save, then
    // locate and load once more. A failed save is caught, so the last step still shows what the
    // next start would read.
    const auto run = [&]() -> int {
        const SettingsFiles atStart = LocateSettings(beside, userFile);
        const NetSettings shown = LoadNetSettings(atStart.read);
        QString error;
        try {
            // "Zachowaj" writes the file located when the dialog opens.
            const SettingsFiles files = LocateSettings(beside, userFile);
            SaveNetSettings(files.write, QStringLiteral("127.0.0.9"), QStringLiteral("10009"));
        } catch (const Error& e) {
            // The message contains a temporary path that changes with each run, so it is replaced
            // by the word the table uses.
            error = QString(e.message()).replace(userFile, QStringLiteral("user"));
        }
        const NetSettings next = LoadNetSettings(LocateSettings(beside, userFile).read);
        QFile out(report);
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        out.write(QStringList({name(atStart.read), shown.address, name(atStart.write), error,
                               next.address + ':' + next.port})
                      .join('\n')
                      .toUtf8());
        return 0;
    };
    const int outcome = nobody ? RunAs(*nobody, run) : run();
    // Both folders are opened again before anything can end the test, so that they can be read by
    // the checks and removed afterwards.
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    QCOMPARE(::chmod(QFile::encodeName(configHome).constData(), 0755), 0);
    if (outcome == CannotDropPrivileges)
        QSKIP("running as root and unable to become \"nobody\"; permissions do not stop root");
    QCOMPARE(outcome, 0);
    const QStringList seen = QString::fromUtf8(ReadBytes(report)).split('\n');
    QCOMPARE(seen.size(), 5);
    QCOMPARE(seen[0], readAtStart);
    QCOMPARE(seen[1], shownAtStart);
    QCOMPARE(seen[2], written);
    QCOMPARE(seen[3], saveError);
    if (!saveError.isEmpty()) {
        // After a failed save the next start shows the plant's address again, with the default
        // port because the plant's file names none.
        QCOMPARE(seen[4], shownAtStart + ':' + DefaultMasterPort);
        QCOMPARE(ReadBytes(beside), plantBytes);
        QVERIFY(!QFileInfo::exists(userFolder));
        return;
    }
    QCOMPARE(seen[4], QStringLiteral("127.0.0.9:10009"));

    // The file not written keeps what it had, byte for byte.
    if (written == "user") {
        // The user's file is compared as a whole: where one existed, its address was replaced and
        // the port added, which gives the same bytes as a new file.
        QCOMPARE(ReadBytes(beside), besideMode != 0 ? plantBytes : QByteArray("<missing>"));
        QCOMPARE(ReadBytes(userFile),
                 QByteArray("[Ustawienia]\r\nMasterIP=127.0.0.9\r\nMasterTCPPort=10009\r\n"));
    } else {
        QCOMPARE(ReadBytes(userFile), userFileSaved ? userBytes : QByteArray("<missing>"));
        QCOMPARE(QFileInfo::exists(userFolder), userFileSaved);
        // The rest of this file differs between rows, with or without the plant's comment, so just
        // the new address is looked for.
        QVERIFY(ReadBytes(beside).contains("MasterIP=127.0.0.9\r\n"));
    }
}

// Where the executable lies decides, not whether its folder can be written:
// the system's folders and an installation's bin folder (its metainfo beside
// it, as `cmake --install --prefix` and the package leave it) are
// installations; a build tree or a bare copy is not.
void SettingsTest::installedProgramFolder_data()
{
    QTest::addColumn<QString>("folder"); // "<tmp>/" starts a folder made by the test
    QTest::addColumn<bool>("installed");
    QTest::newRow("/usr/bin") << "/usr/bin" << true;
    // The link lies in the temporary folder, so it counts as installed only if it is followed to
    // its target.
    QTest::newRow("a link to /usr/bin") << "<tmp>/link-to-usr-bin" << true;
    QTest::newRow("an installation's bin folder") << "<tmp>/prefix/bin" << true;
    QTest::newRow("a bin folder without an installation") << "<tmp>/bare/bin" << false;
    // The metainfo is expected in share next to bin; here it lies in share inside bin and must not
    // count.
    QTest::newRow("the metainfo in the wrong place") << "<tmp>/misplaced/bin" << false;
    QTest::newRow("the test's own build folder") << QCoreApplication::applicationDirPath() << false;
    QTest::newRow("a folder that is not there") << "<tmp>/gone/bin" << false;
}

void SettingsTest::installedProgramFolder()
{
    QFETCH(QString, folder);
    QFETCH(bool, installed);
    const QString tmp = dir_->path();
    QVERIFY(QDir().mkpath(tmp + "/prefix/bin"));
    QVERIFY(QDir().mkpath(tmp + "/prefix/share/metainfo"));
    WriteBytes(tmp + "/prefix/share/metainfo/org.telvaro.Telvaro.metainfo.xml", "<component/>");
    QVERIFY(QDir().mkpath(tmp + "/bare/bin"));
    QVERIFY(QDir().mkpath(tmp + "/misplaced/bin/share/metainfo"));
    WriteBytes(tmp + "/misplaced/bin/share/metainfo/org.telvaro.Telvaro.metainfo.xml",
               "<component/>");
    QVERIFY(QFile::link("/usr/bin", tmp + "/link-to-usr-bin"));
    // Rows that do not start with the marker, such as /usr/bin, pass through unchanged.
    folder.replace("<tmp>", tmp);
    QCOMPARE(InstalledProgramFolder(folder), installed);
}

// An installed program writes the user's file whoever runs it, root as well,
// and however writable its own folder and file are: the folder keeps exactly
// what the installation (or the plant) put there. Until a save, the plant's
// file beside it gives the values.
void SettingsTest::installedProgramNeverWritesBesideItself_data()
{
    QTest::addColumn<int>("besideMode");     // Telvaro.ini in the program's folder; 0: none
    QTest::addColumn<bool>("userFileSaved"); // a Telvaro.ini in the config folder
    QTest::addColumn<QString>("shownAtStart");
    QTest::newRow("no file") << 0 << false << DefaultMasterAddress;
    QTest::newRow("the plant's writable file") << 0644 << false << "127.0.0.2";
    QTest::newRow("the plant's file, the user's saved") << 0644 << true << "127.0.0.3";
}

void SettingsTest::installedProgramNeverWritesBesideItself()
{
    QFETCH(int, besideMode);
    QFETCH(bool, userFileSaved);
    QFETCH(QString, shownAtStart);
    // A folder this test may write, as root may write /usr/bin.
    const QString folder = dir_->filePath(QStringLiteral("usr/bin"));
    QVERIFY(QDir().mkpath(folder));
    // Makes sure of the premise: if the folder were closed, choosing the user's file would prove
    // nothing about the installation.
    QVERIFY(QFileInfo(folder).isWritable());
    const QString beside = folder + QStringLiteral("/Telvaro.ini");
    const QString userFile = dir_->filePath(QStringLiteral("config/Telvaro/Telvaro.ini"));
    const QByteArray plantBytes("[Ustawienia]\r\nMasterIP=127.0.0.2\r\n");
    if (besideMode != 0) {
        WriteBytes(beside, plantBytes);
        QCOMPARE(::chmod(QFile::encodeName(beside).constData(), mode_t(besideMode)), 0);
    }
    if (userFileSaved) {
        QVERIFY(QDir().mkpath(QFileInfo(userFile).absolutePath()));
        WriteBytes(userFile, "[Ustawienia]\r\nMasterIP=127.0.0.3\r\n");
    }

    // The last argument says that the program is installed, so the test needs no real installation
    // around its folder.
    const SettingsFiles atStart = SettingsLocation(beside, userFile, true);
    // Reading still falls back to the file beside the program until the user has one, while
    // writing names the user's file from the start.
    QCOMPARE(atStart.read, userFileSaved ? userFile : beside);
    QCOMPARE(atStart.write, userFile);
    QCOMPARE(LoadNetSettings(atStart.read).address, shownAtStart);
    // Locating creates nothing beside the program.
    const SettingsFiles files = LocateSettings(beside, userFile, true);
    QCOMPARE(files.write, userFile);
    SaveNetSettings(files.write, QStringLiteral("127.0.0.9"), QStringLiteral("10009"));
    // Looked at after the save, hidden entries included: the folder holds the plant's file if
    // there was one, and nothing else.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             besideMode != 0 ? QStringList{QStringLiteral("Telvaro.ini")} : QStringList());
    if (besideMode != 0)
        QCOMPARE(ReadBytes(beside), plantBytes);
    const SettingsFiles next = LocateSettings(beside, userFile, true);
    QCOMPARE(next.read, userFile);
    QCOMPARE(LoadNetSettings(next.read).address, QStringLiteral("127.0.0.9"));
    // The same folder, not installed: the file beside the program, as ever.
    QCOMPARE(SettingsLocation(beside, userFile, false).write, beside);
}

// Makes a QCoreApplication without a GUI, which the program's folder and the config folder are
// derived from. The moc file is included below because the class with Q_OBJECT is declared in a
// source file and not in a header.
QTEST_GUILESS_MAIN(SettingsTest)
#include "test_settings.moc"
