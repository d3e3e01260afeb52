/*
 * Saves lists with SaveRecordList into real temporary folders and compares the bytes on disk with
 * rows of seven tab-separated fields ending in CR LF. The save reports progress through a callback
 * that appends to a log kept in the test object, and the log is emptied before each run so that it
 * holds the lines of one test only. Failures arrive as a thrown Error whose message is compared
 * with the expected text. Tests that list a whole folder make one of their own, because the shared
 * folder keeps the files of earlier tests.
 */
#include "model/Codepage.h"
#include "model/Error.h"
#include "model/Formatters.h"
#include "monitor/RecordFile.h"
#include "monitor/RecordList.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>

namespace
{

// Column 0 is the number, so texts[0] goes to column 1. A shorter list leaves the later columns as
// AppendRow made them: three texts fill columns 1 to 3.
void addRow(RecordList& list, double number, const QStringList& texts)
{
    const int r = list.AppendRow();
    list.SetNumber(r, number);
    for (int c = 1; c <= texts.size(); ++c)
        list.SetText(c, r, texts[c - 1]);
}

// A file that cannot be opened gives "<missing>", which keeps it apart from an empty file in a
// failed comparison.
QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// A failed check here returns from this helper only; the failure is recorded, but the calling test
// goes on. The QFile closes on return, so the bytes are written out before the caller saves over
// them.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Everything in the folder, hidden files included: a save leaves nothing of
// its own beside the file.
QStringList entries(const QString& folder)
{
    // System adds broken links and special files to the listing. QDir sorts by name unless told
    // otherwise, so expected lists must be in name order.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

// The expected reason comes from strerror in the running process, so the comparison does not
// depend on the language of the system's messages.
QString systemText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// A file this test process writes cannot grow past `bytes` while it lives: a
// write fails part-way with EFBIG, as on a full disk. SIGXFSZ is ignored so
// that the write returns its error instead of ending the process.
class FileSizeLimit
{
public:
    // The old limit and handler are kept for the destructor. The signal is ignored before the
    // limit drops, so no write can meet the low limit while the signal would still end the
    // process.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &before_);
        handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = before_;
        // Only the soft limit changes: a process without privileges could not raise a lowered hard
        // limit again. The min keeps the soft limit within the hard one, as setrlimit requires.
        limit.rlim_cur = std::min(bytes, before_.rlim_max);
        set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        // Undone in the opposite order: the limit is lifted first, and only then may the signal
        // act again.
        setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, handler_);
    }
    // A copy's destructor would lift the limit while the first object still counts on it.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool IsSet() const { return set_; }

private:
    rlimit before_{};
    void (*handler_)(int) = SIG_DFL;
    bool set_ = false;
};

} // namespace

// QtTest runs the private slots in the order declared. A slot ending in _data fills the table for
// the slot of the same name, which then runs once for each row.
class RecordFileTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void doubleClickRowAndRelayRow();
    void oneRow();
    void codePage();
    void sortedListInItsShownOrder();
    void existingFileReplaced_data();
    void existingFileReplaced();
    void numberField_data();
    void numberField();
    void fileThatCannotBeCreated_data();
    void fileThatCannotBeCreated();
    void largeListOverManyBlocks();
    void writeThatFails_data();
    void writeThatFails();
    void defaultSuffix_data();
    void defaultSuffix();

private:
    // Made once for the whole test object, so files stay between tests and each test uses a file
    // name of its own.
    QTemporaryDir dir_;
    QStringList log_;
    std::function<void(const QString&)> logLine_ = [this](const QString& l) { log_ << l; };
};

// QtTest calls this before every test function and again before every data row.
void RecordFileTest::init()
{
    log_.clear();
}

void RecordFileTest::doubleClickRowAndRelayRow()
{
    RecordList list;
    addRow(list, 0, {"", "17", "24", "", "1234", ""});
    addRow(list, 2, {"05-06-14", "12:30:06", "Master C1", "0", "", ""});
    addRow(list, 3, {"05-06-14", "12:30:07", "Slave 1 A1", "40.000", "mA", "8.00"});
    const QString path = dir_.filePath("pomiary.txt");
    SaveRecordList(list, path, logLine_);
    // The save logs one line, the row count less one: three rows give "2", and a single row gives
    // "0".
    QCOMPARE(log_, QStringList{"2"});
    QCOMPARE(contents(path), QByteArray("0\t\t17\t24\t\t1234\t\r\n"
                                        "2\t05-06-14\t12:30:06\tMaster C1\t0\t\t\r\n"
                                        "3\t05-06-14\t12:30:07\tSlave 1 A1\t40.000\tmA\t8.00\r\n"));
}

void RecordFileTest::oneRow()
{
    RecordList list;
    list.AppendRow();
    const QString path = dir_.filePath("one.txt");
    SaveRecordList(list, path, logLine_);
    QCOMPARE(log_, QStringList{"0"});
    // An untouched row still has all its fields: the number 0 and six empty texts, thus six tabs
    // before the line end.
    QCOMPARE(contents(path), QByteArray("0\t\t\t\t\t\t\r\n"));
}

void RecordFileTest::codePage()
{
    RecordList list;
    addRow(list, 1, {"", "", "Czujnik ciśnienia", "12,500", "°C", "żółć→"});
    const QString path = dir_.filePath("cp.txt");
    SaveRecordList(list, path, logLine_);
    // Each letter found in code page 1250 takes one byte, such as 9C for ś, and the arrow, which
    // it lacks, becomes a question mark. The literal is split after B0 because a hex escape takes
    // in every hex digit that follows, and the C would join it.
    QCOMPARE(contents(path), QByteArray("1\t\t\tCzujnik ci\x9C"
                                        "nienia\t12,500\t\xB0"
                                        "C\t\xBF\xF3\xB3\xE6?\r\n"));
}

void RecordFileTest::sortedListInItsShownOrder()
{
    RecordList list;
    addRow(list, 1, {"", "", "Slave 2 A1"});
    addRow(list, 2, {"", "", "Master B1"});
    addRow(list, 3, {"", "", "Slave 1 C2"});
    // The first click on column 3 sorts it ascending, so the rows numbered 1, 2, 3 are shown and
    // saved as 2, 3, 1.
    list.HeaderClick(3);
    const QString path = dir_.filePath("sorted.txt");
    SaveRecordList(list, path, logLine_);
    QCOMPARE(contents(path), QByteArray("2\t\t\tMaster B1\t\t\t\r\n"
                                        "3\t\t\tSlave 1 C2\t\t\t\r\n"
                                        "1\t\t\tSlave 2 A1\t\t\t\r\n"));
}

// The new list takes the old file's place whole: nothing of a longer old file
// is left after it, the old file's permissions stay, and a link stays a link
// to the file it named.
void RecordFileTest::existingFileReplaced_data()
{
    QTest::addColumn<bool>("throughLink");
    QTest::newRow("the file") << false;
    QTest::newRow("a link to the file") << true;
}

void RecordFileTest::existingFileReplaced()
{
    QFETCH(bool, throughLink);
    QTemporaryDir dir;
    const QString path = dir.filePath("dane.txt");
    // The new content is only 9 bytes, so any of these 90,000 left behind would show in the
    // comparison.
    writeFile(path, QByteArray(90'000, 'x'));
    const QFile::Permissions permissions =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    QVERIFY(QFile::setPermissions(path, permissions));
    const QString link = dir.filePath("link.txt");
    if (throughLink)
        QVERIFY(QFile::link(path, link));
    RecordList list;
    list.AppendRow();
    SaveRecordList(list, throughLink ? link : path, logLine_);
    QCOMPARE(contents(path), QByteArray("0\t\t\t\t\t\t\r\n"));
    // Qt also reports what the current user may do, in bits separate from the owner's. They are
    // masked out, since only owner, group and others were set.
    const QFile::Permissions ofThisUser = QFile::ReadUser | QFile::WriteUser | QFile::ExeUser;
    QCOMPARE(QFile::permissions(path) & ~ofThisUser, permissions);
    // The target is empty for a plain file, so this fails if the save put a file in the link's
    // place.
    if (throughLink)
        QCOMPARE(QFileInfo(link).symLinkTarget(), path);
    const QStringList left =
        throughLink ? QStringList{"dane.txt", "link.txt"} : QStringList{"dane.txt"};
    QCOMPARE(entries(dir.path()), left);
}

// The file's "Lp." is GeneralText of the number, whole numbers included.
void RecordFileTest::numberField_data()
{
    QTest::addColumn<double>("number");
    QTest::newRow("zero") << 0.0;
    QTest::newRow("negative zero") << -0.0;
    QTest::newRow("whole") << 12.0;
    QTest::newRow("negative whole") << -7.0;
    QTest::newRow("fifteen digits") << 999999999999999.0;
    QTest::newRow("sixteen digits") << 1e15;
    QTest::newRow("large negative") << -123456789012345678.0;
    QTest::newRow("fraction") << 1.5;
    QTest::newRow("small") << 0.00001;
    QTest::newRow("rounded to fifteen digits") << 0.1 + 0.2;
}

void RecordFileTest::numberField()
{
    QFETCH(double, number);
    RecordList list;
    addRow(list, number, {});
    const QString path = dir_.filePath("number.txt");
    SaveRecordList(list, path, logLine_);
    // The expected field is made by GeneralText itself, so this checks that saving agrees with it,
    // not which text it gives.
    QCOMPARE(contents(path), ToCp1250(GeneralText(number)) + "\t\t\t\t\t\t\r\n");
}

void RecordFileTest::fileThatCannotBeCreated_data()
{
    QTest::addColumn<QString>("name");   // in a folder of the test's own
    QTest::addColumn<QString>("reason"); // empty: any of the system's
    QTest::newRow("no such folder") << "brak/dane.txt" << systemText(ENOENT);
    QTest::newRow("folder not writable") << "tylko-odczyt/dane.txt" << systemText(EACCES);
    QTest::newRow("a folder by that name") << "folder" << QString();
}

void RecordFileTest::fileThatCannotBeCreated()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("tylko-odczyt"));
    QVERIFY(QDir(dir.path()).mkdir("folder"));
    const QString readOnly = dir.filePath("tylko-odczyt");
    // Without write permission the folder can still be entered and listed, but no file can be
    // created in it.
    QVERIFY(QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::ExeOwner));
    // A superuser may write regardless of the permission bits, so the row is skipped if a trial
    // file can be created. When the trial fails it leaves nothing behind, and the folder is still
    // empty for the check at the end.
    if (name.startsWith("tylko-odczyt") && QFile(readOnly + "/próba").open(QIODevice::WriteOnly))
        QSKIP("this user writes into a folder without write permission");
    RecordList list;
    list.AppendRow();
    const QString path = dir.filePath(name);
    // Stays empty if nothing is thrown, and the prefix check then fails.
    QString message;
    try {
        SaveRecordList(list, path, logLine_);
    } catch (const Error& e) {
        message = e.message();
    }
    const QString prefix = QStringLiteral("Nie można zapisać pliku %1: ").arg(path);
    QVERIFY2(message.startsWith(prefix), qPrintable(message));
    if (reason.isEmpty())
        QVERIFY(message.size() > prefix.size());
    else
        QCOMPARE(message, prefix + reason);
    // Nothing is logged when the file cannot be created, while a write that fails later comes
    // after the row count was logged.
    QVERIFY(log_.isEmpty());
    QCOMPARE(QFileInfo(path).isDir(), name == "folder");
    // Write permission is given back so that the temporary folder can be removed even if something
    // was left inside.
    QVERIFY(
        QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(entries(readOnly).isEmpty());
    QVERIFY(entries(dir.filePath("folder")).isEmpty());
    QCOMPARE(entries(dir.path()), (QStringList{"folder", "tylko-odczyt"}));
}

// Enough rows for many blocks, long fields, fractions in "Lp." and texts
// outside the code page, against the lines made one by one from the cells.
void RecordFileTest::largeListOverManyBlocks()
{
    RecordList list;
    QByteArray expected;
    const QString longText = QStringLiteral("Czujnik ciśnienia w zbiorniku numer %1, wejście A1");
    for (int r = 0; r < 70'000; ++r) {
        // Every 97th row gets a fraction: row 0 has 0.25, row 97 has 97.25, and row 98 has the
        // whole number 99.
        const double number = r % 97 == 0 ? r + 0.25 : r + 1;
        addRow(list, number,
               {QStringLiteral("05-06-%1").arg(r % 28 + 1), QStringLiteral("%1").arg(r),
                r % 1000 == 0 ? longText.arg(r) : QStringLiteral("Slave %1 A1").arg(r % 32),
                QString::number(r % 500) + QStringLiteral(".000"), r % 3 ? "°C" : "m³", ""});
        QStringList fields;
        for (int c = 0; c < RecordList::ColumnCount; ++c)
            fields << list.Text(c, r);
        expected += ToCp1250(fields.join(u'\t')) + "\r\n";
    }
    const QString path = dir_.filePath("large.txt");
    SaveRecordList(list, path, logLine_);
    QCOMPARE(log_, QStringList{"69999"});
    const QByteArray saved = contents(path);
    // The sizes are compared first because two numbers say more in a failure than a plain yes or
    // no on the contents.
    QCOMPARE(saved.size(), expected.size());
    QVERIFY(saved == expected);
}

// A disk that fills during the save: the old file stays byte for byte as it
// was (or there stays none), nothing of the save is left in the folder, and
// the message names the file and the system's reason.
void RecordFileTest::writeThatFails_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("room"); // bytes the file may take
    QTest::addColumn<bool>("oldFile");
    // A row here is its number, six tabs and a line end, so 3 rows take 27 bytes, 10,000 take
    // 118,894 and 100,000 take 1,288,895. Each is more than the room given, so every save must
    // fail.
    QTest::newRow("nothing fits") << 3 << 0 << true;
    QTest::newRow("in the last block") << 10'000 << 65'536 << true;
    QTest::newRow("in an early block") << 100'000 << 65'536 << true;
    QTest::newRow("after whole blocks") << 100'000 << 600'000 << true;
    QTest::newRow("no file before") << 100'000 << 65'536 << false;
}

void RecordFileTest::writeThatFails()
{
    QFETCH(int, rows);
    QFETCH(int, room);
    QFETCH(bool, oldFile);
    RecordList list;
    for (int i = 0; i < rows; ++i)
        addRow(list, i + 1, {});
    QTemporaryDir dir;
    const QString path = dir.filePath("dane.txt");
    QByteArray old;
    // Numbered lines differ from one another, so a shifted or partly replaced old file cannot pass
    // for the whole one.
    for (int i = 0; old.size() < 90'000; ++i)
        old += "dawny wiersz " + QByteArray::number(i) + "\t\xB3\r\n";
    old.truncate(90'000);
    if (oldFile)
        writeFile(path, old);
    QString message;
    {
        // The limit holds for every file the process writes, a test log included, so this block
        // ends before the results are checked. The old file is written before it starts, as its
        // 90,000 bytes would not fit either.
        const FileSizeLimit limit{rlim_t(room)};
        QVERIFY(limit.IsSet());
        try {
            SaveRecordList(list, path, logLine_);
        } catch (const Error& e) {
            message = e.message();
        }
    }
    if (oldFile) {
        const QByteArray now = contents(path);
        QCOMPARE(now.size(), old.size());
        QVERIFY(now == old);
    }
    QCOMPARE(message,
             QStringLiteral("Nie można zapisać pliku %1: %2").arg(path, systemText(EFBIG)));
    QCOMPARE(log_, QStringList{QString::number(rows - 1)});
    QCOMPARE(entries(dir.path()), oldFile ? QStringList{"dane.txt"} : QStringList{});
}

void RecordFileTest::defaultSuffix_data()
{
    // Only a dot in the last part of the path counts as an extension, and a dot at the end is not
    // doubled. The empty path of a cancelled choice must stay empty and not turn into ".txt".
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("saved");
    QTest::newRow("no extension") << "/home/op/dane"
                                  << "/home/op/dane.txt";
    QTest::newRow("own extension") << "/home/op/dane.csv"
                                   << "/home/op/dane.csv";
    QTest::newRow("txt") << "/home/op/dane.txt"
                         << "/home/op/dane.txt";
    QTest::newRow("dot in the folder only") << "/home/op.x/dane"
                                            << "/home/op.x/dane.txt";
    QTest::newRow("ends in a dot") << "/home/op/dane."
                                   << "/home/op/dane.txt";
    QTest::newRow("bare name") << "dane"
                               << "dane.txt";
    QTest::newRow("cancelled") << ""
                               << "";
}

void RecordFileTest::defaultSuffix()
{
    QFETCH(QString, typed);
    QFETCH(QString, saved);
    QCOMPARE(WithDefaultSuffix(typed), saved);
}

// Needs no display, as it starts only a core application. The moc file is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(RecordFileTest)

#include "test_recordfile.moc"
