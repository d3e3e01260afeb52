#include "archive/ArchiveExport.h"
#include "archive/RecordArchive.h"
#include "model/Codepage.h"
#include "model/Error.h"
#include "support/FileFaults.h"
#include "support/PostgresServer.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <cstring>
#include <memory>

namespace
{

MeasuredRecord Rec(qint32 sensor, qint32 second, qint64 reading, QString value = "25,000",
                   QString unit = "%", QString current = "8,00")
{
    MeasuredRecord r;
    r.sensor = sensor;
    r.yearMonth = 25 * 16 + 6;
    r.day = 14;
    r.hour = 12;
    r.minute = 30;
    r.second = second;
    r.reading = reading;
    r.value = std::move(value);
    r.unit = std::move(unit);
    r.current = std::move(current);
    r.receivedMs = 1'750'000'000'000 + second;
    return r;
}

QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

// The archive on a SQLite file and on a PostgreSQL server of the test's own:
// the schema, the key that keeps a record once, export, refusal of files that
// are no archive, and the records that wait while the archive cannot be written.
class ArchiveTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase() { server_.reset(); }

    void keepsEachRecordOnce_data() { backends(); }
    void keepsEachRecordOnce();
    void twoStationsStoreOnce_data() { backends(); }
    void twoStationsStoreOnce();
    void reopenedArchiveKeepsItsRecords_data() { backends(); }
    void reopenedArchiveKeepsItsRecords();
    void readsTextsAndOrderOfEveryRecord_data() { backends(); }
    void readsTextsAndOrderOfEveryRecord();
    void exportWritesTheChosenRecords_data();
    void exportWritesTheChosenRecords();
    void failedExportKeepsTheFile();
    void refusesWhatIsNoArchive_data();
    void refusesWhatIsNoArchive();
    void foreignPostgresTableIsRefused();
    void recordsWaitAndCatchUp_data();
    void recordsWaitAndCatchUp();
    void readOnlyArchiveIsNamedAndRecovers();
    void serverStoppedMidFlood();
    void backlogBound();
    void deviceTimeOrder();

private:
    void backends();
    // A fresh archive database of the row's backend; empty with a skip reason.
    std::optional<ArchiveSettings> fresh(const QString& backend, QString* skip);

    std::unique_ptr<PostgresServer> server_;
    QTemporaryDir dir_;
    int databases_ = 0;
};

void ArchiveTest::initTestCase()
{
    QVERIFY(dir_.isValid());
    server_ = std::make_unique<PostgresServer>();
    if (!server_->Error().isEmpty())
        qWarning("PostgreSQL cases will be skipped: %s", qPrintable(server_->Error()));
}

void ArchiveTest::backends()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

std::optional<ArchiveSettings> ArchiveTest::fresh(const QString& backend, QString* skip)
{
    ArchiveSettings s;
    const QString name = QStringLiteral("archiwum_%1").arg(++databases_);
    if (backend == QStringLiteral("sqlite")) {
        s.file = dir_.filePath(name + QStringLiteral(".sqlite"));
        return s;
    }
    if (!server_->Error().isEmpty()) {
        *skip = server_->Error();
        return std::nullopt;
    }
    if (!server_->CreateDatabase(name)) {
        *skip = QStringLiteral("createdb failed");
        return std::nullopt;
    }
    s.backend = ArchiveSettings::Backend::Postgres;
    s.host = QStringLiteral("127.0.0.1");
    s.port = server_->Port();
    s.user = QString::fromLatin1(PostgresServer::User);
    s.database = name;
    return s;
}

#define FRESH(settings)                                                                            \
    QFETCH(QString, backend);                                                                      \
    QString skip;                                                                                  \
    const std::optional<ArchiveSettings> settings = fresh(backend, &skip);                         \
    if (!settings)                                                                                 \
        QSKIP(qPrintable(skip));

void ArchiveTest::keepsEachRecordOnce()
{
    FRESH(settings);
    RecordArchive archive(*settings);
    QVERIFY2(archive.Open(), qPrintable(archive.Fault()));
    archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
    const std::vector<MeasuredRecord> first = {Rec(0, 5, 800), Rec(13, 6, 1, "0", "", ""),
                                               Rec(0, 5, 800)};
    archive.Store(first, nullptr);
    QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
    QCOMPARE(archive.Count(), 2);

    // Sent again after a restart, with one new record; told which are new.
    std::vector<char> isNew;
    archive.Store({Rec(0, 5, 800), Rec(0, 7, 812, "25,750"), Rec(13, 6, 1, "0", "", "")}, &isNew);
    QCOMPARE(isNew, (std::vector<char>{0, 1, 0}));
    // The same reading at the same time of another channel, another reading, and
    // another MASTER are other records.
    archive.Store({Rec(1, 5, 800), Rec(0, 5, 801)}, nullptr);
    archive.SetMaster(QStringLiteral("127.0.0.1:1002"));
    archive.Store({Rec(0, 5, 800)}, &isNew);
    QCOMPARE(isNew, std::vector<char>{1});
    QCOMPARE(archive.Count(), 6);

    std::vector<ArchivedRecord> read;
    ArchiveQuery q;
    q.master = QStringLiteral("127.0.0.1:1001");
    q.modules = {0};
    q.channels = {0};
    archive.Read(q, [&](const ArchivedRecord& r) { read.push_back(r); });
    QCOMPARE(read.size(), size_t(3));
    QCOMPARE(read[0].master, QStringLiteral("127.0.0.1:1001"));
    QCOMPARE(read[0].reading, 800);
    QCOMPARE(read[1].reading, 801);
    QCOMPARE(read[2].reading, 812);
    QCOMPARE(read[2].value, QStringLiteral("25,750"));
    QCOMPARE(read[2].unit, QStringLiteral("%"));
    QCOMPARE(read[2].current, QStringLiteral("8,00"));
    QCOMPARE(read[2].receivedMs, 1'750'000'000'007);
    QCOMPARE(read[2].deviceTime, DeviceTimeKey(25 * 16 + 6, 14, 12, 30, 7));
    QCOMPARE(archive.Backlog(), size_t(0));
}

void ArchiveTest::twoStationsStoreOnce()
{
    FRESH(settings);
    RecordArchive a(*settings), b(*settings);
    QVERIFY2(a.Open(), qPrintable(a.Fault()));
    QVERIFY2(b.Open(), qPrintable(b.Fault()));
    a.SetMaster(QStringLiteral("127.0.0.5:1001"));
    b.SetMaster(QStringLiteral("127.0.0.5:1001"));
    std::vector<MeasuredRecord> shared;
    for (int s = 0; s < 40; ++s)
        shared.push_back(Rec(s % 8, s, 400 + s, QString::number(s), QStringLiteral("bar")));
    a.Store(shared, nullptr);
    b.Store(shared, nullptr);
    b.Store({Rec(3, 59, 2000)}, nullptr);
    a.Store({Rec(3, 59, 2000), Rec(4, 58, 1)}, nullptr);
    QVERIFY2(a.Fault().isEmpty(), qPrintable(a.Fault()));
    QVERIFY2(b.Fault().isEmpty(), qPrintable(b.Fault()));
    QCOMPARE(a.Count(), 42);
    QCOMPARE(b.Count(), 42);
}

void ArchiveTest::reopenedArchiveKeepsItsRecords()
{
    FRESH(settings);
    {
        RecordArchive archive(*settings);
        archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
        archive.Store({Rec(0, 1, 800), Rec(1, 1, 900, "x", "bar")}, nullptr);
        QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
    }
    RecordArchive again(*settings);
    QVERIFY2(again.Open(), qPrintable(again.Fault()));
    again.SetMaster(QStringLiteral("127.0.0.1:1001"));
    std::vector<char> isNew;
    again.Store({Rec(1, 1, 900, "x", "bar"), Rec(2, 1, 900, "x", "bar")}, &isNew);
    QCOMPARE(isNew, (std::vector<char>{0, 1}));
    QCOMPARE(again.Count(), 3);
}

// A sensor's texts that change and come back, from two MASTERs whose ids are
// in the other order than their addresses: every record reads back with its
// own texts and MASTER, ordered by the address.
void ArchiveTest::readsTextsAndOrderOfEveryRecord()
{
    FRESH(settings);
    RecordArchive archive(*settings);
    QVERIFY2(archive.Open(), qPrintable(archive.Fault()));
    archive.SetMaster(QStringLiteral("127.0.0.9:1001"));
    archive.Store({Rec(2, 1, 10, "1,0"), Rec(2, 2, 20, "2,0", "bar"), Rec(2, 3, 10, "1,0"),
                   Rec(2, 4, 10, "1,0", "%", "4,00"), Rec(3, 4, 10, "1,0")},
                  nullptr);
    archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
    archive.Store({Rec(2, 1, 10, "1,0"), Rec(2, 3, 11, "9,9", "", "")}, nullptr);
    QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
    QStringList read;
    archive.Read({}, [&](const ArchivedRecord& r) {
        read.append(QStringLiteral("%1 %2 %3 %4 %5 %6")
                        .arg(r.master)
                        .arg(r.sensor)
                        .arg(DeviceTimeOfKey(r.deviceTime).second)
                        .arg(r.value, r.unit, r.current));
    });
    QCOMPARE(read, (QStringList{
                       "127.0.0.1:1001 2 1 1,0 % 8,00",
                       "127.0.0.9:1001 2 1 1,0 % 8,00",
                       "127.0.0.9:1001 2 2 2,0 bar 8,00",
                       "127.0.0.1:1001 2 3 9,9  ",
                       "127.0.0.9:1001 2 3 1,0 % 8,00",
                       "127.0.0.9:1001 2 4 1,0 % 4,00",
                       "127.0.0.9:1001 3 4 1,0 % 8,00",
                   }));
    ArchiveQuery one;
    one.master = QStringLiteral("127.0.0.1:1001");
    read.clear();
    archive.Read(one, [&](const ArchivedRecord& r) { read.append(r.value); });
    QCOMPARE(read, (QStringList{"1,0", "9,9"}));
}

void ArchiveTest::exportWritesTheChosenRecords_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<int>("format");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray list = "1\t25-06-14\t12:30:07\tMaster A1\t25,750\t%\t8,12\r\n"
                            "2\t25-06-14\t12:30:08\tSlave 3 B2\t0\t\t\r\n"
                            "3\t25-06-14\t12:30:09\tSlave 3 A3\t20,0\t" +
                            ToCp1250(QStringLiteral("°C")) + "\t6,00\r\n";
    const QByteArray csv =
        QStringLiteral("Lp.;MASTER;Moduł;Kanał;Data;Godzina;Odczyt;Pomiar;Jednostka;Prąd pętli "
                       "[mA];Odebrano\r\n")
            .toUtf8() +
        "1;127.0.0.1:1001;0;A1;2025-06-14;12:30:07;812;25,750;%;8,12;" +
        QDateTime::fromMSecsSinceEpoch(1'750'000'000'007)
            .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
            .toUtf8() +
        "\r\n"
        "2;127.0.0.1:1001;3;B2;2025-06-14;12:30:08;1;0;;;" +
        QDateTime::fromMSecsSinceEpoch(1'750'000'000'008)
            .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
            .toUtf8() +
        "\r\n"
        "3;127.0.0.1:1001;3;A3;2025-06-14;12:30:09;600;20,0;" +
        QStringLiteral("°C").toUtf8() + ";6,00;" +
        QDateTime::fromMSecsSinceEpoch(1'750'000'000'009)
            .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
            .toUtf8() +
        "\r\n";
    for (const char* backend : {"sqlite", "postgresql"}) {
        QTest::addRow("%s, list", backend) << backend << int(ExportFormat::RecordList) << list;
        QTest::addRow("%s, csv", backend) << backend << int(ExportFormat::Csv) << csv;
    }
}

void ArchiveTest::exportWritesTheChosenRecords()
{
    QFETCH(int, format);
    QFETCH(QByteArray, expected);
    FRESH(settings);
    RecordArchive archive(*settings);
    archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
    archive.Store({Rec(0, 6, 800), Rec(0, 7, 812, "25,750", "%", "8,12"),
                   Rec(3 * 8 + 5, 8, 1, "0", QString(), QString()),
                   Rec(3 * 8 + 2, 9, 600, "20,0", QStringLiteral("°C"), "6,00"),
                   Rec(1 * 8 + 0, 8, 700), Rec(0, 10, 800)},
                  nullptr);
    QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
    ArchiveQuery q;
    q.from = DeviceTimeKey(QDateTime(QDate(2025, 6, 14), QTime(12, 30, 7)));
    q.to = DeviceTimeKey(QDateTime(QDate(2025, 6, 14), QTime(12, 30, 9)));
    q.modules = {0, 3};
    const QString path = dir_.filePath(QStringLiteral("eksport-%1").arg(databases_));
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("an older, longer file that the export replaces whole\r\n");
    old.close();
    QCOMPARE(ExportArchive(archive, q, path, ExportFormat(format)), 3);
    QCOMPARE(ReadAll(path), expected);
}

void ArchiveTest::failedExportKeepsTheFile()
{
    QTemporaryDir dir;
    const QString foreign = dir.filePath(QStringLiteral("obcy.sqlite"));
    QFile f(foreign);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("not a database at all, but some text of the operator's\n");
    f.close();
    const QString target = dir.filePath(QStringLiteral("eksport.txt"));
    QFile t(target);
    QVERIFY(t.open(QIODevice::WriteOnly));
    t.write("last week's export\r\n");
    t.close();
    ArchiveSettings s;
    s.file = foreign;
    RecordArchive archive(s);
    QVERIFY_THROWS_EXCEPTION(Error,
                             ExportArchive(archive, ArchiveQuery{}, target, ExportFormat::Csv));
    QCOMPARE(ReadAll(target), QByteArray("last week's export\r\n"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);
}

void ArchiveTest::refusesWhatIsNoArchive_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("text file") << 0 << QStringLiteral("nie jest archiwum pomiarów");
    QTest::newRow("database of another program")
        << 1 << QStringLiteral("jest bazą danych innego programu");
    QTest::newRow("archive with a damaged header") << 2 << QStringLiteral("nie jest archiwum");
}

void ArchiveTest::refusesWhatIsNoArchive()
{
    QFETCH(int, kind);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("archiwum.sqlite"));
    if (kind == 0) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(5000, 'x'));
    } else if (kind == 1) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "other");
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery(db).exec(QStringLiteral("CREATE TABLE invoices (id INTEGER, total REAL)"));
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("other");
    } else {
        ArchiveSettings s;
        s.file = path;
        {
            RecordArchive archive(s);
            archive.Store({Rec(0, 1, 1)}, nullptr);
        }
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        f.write("SQLite format 2\0", 16); // the header of a file of no known format
    }
    const QByteArray before = ReadAll(path);
    ArchiveSettings s;
    s.file = path;
    RecordArchive archive(s);
    QVERIFY(!archive.Open());
    QVERIFY2(archive.Fault().contains(message), qPrintable(archive.Fault()));
    QVERIFY(archive.Fault().contains(QDir::toNativeSeparators(path)));
    archive.Store({Rec(0, 1, 800)}, nullptr);
    QVERIFY(!archive.Retry());
    QCOMPARE(archive.Backlog(), size_t(1));
    QCOMPARE(ReadAll(path), before);
}

void ArchiveTest::foreignPostgresTableIsRefused()
{
    const QString backend = QStringLiteral("postgresql");
    QString skip;
    const std::optional<ArchiveSettings> settings = fresh(backend, &skip);
    if (!settings)
        QSKIP(qPrintable(skip));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), "foreign");
        db.setHostName(settings->host);
        db.setPort(settings->port);
        db.setUserName(settings->user);
        db.setDatabaseName(settings->database);
        QVERIFY2(db.open(), qPrintable(db.lastError().text()));
        QVERIFY(QSqlQuery(db).exec(QStringLiteral("CREATE TABLE telvaro_record (x INTEGER)")));
        db.close();
    }
    QSqlDatabase::removeDatabase("foreign");
    RecordArchive archive(*settings);
    QVERIFY(!archive.Open());
    QVERIFY2(archive.Fault().contains(QStringLiteral("nie jest archiwum pomiarów")),
             qPrintable(archive.Fault()));
}

void ArchiveTest::recordsWaitAndCatchUp_data()
{
    QTest::addColumn<QString>("fault");
    // How the operator's sentence begins; it goes on with the file or server.
    QTest::addColumn<QString>("sentence");
    QTest::newRow("folder that cannot be made")
        << QStringLiteral("unwritable") << QStringLiteral("Nie można utworzyć folderu ");
    QTest::newRow("database locked by another writer")
        << QStringLiteral("locked") << QStringLiteral("Archiwum ");
    QTest::newRow("file past the system's size limit")
        << QStringLiteral("full") << QStringLiteral("Plik archiwum ");
    QTest::newRow("server refusing an unknown database")
        << QStringLiteral("refusing") << QStringLiteral("Baza danych PostgreSQL ");
}

void ArchiveTest::recordsWaitAndCatchUp()
{
    QFETCH(QString, fault);
    QFETCH(QString, sentence);
    QTemporaryDir dir;
    ArchiveSettings s;
    QSqlDatabase locker;
    std::function<void()> mend;
    std::optional<FileSizeLimit> full;
    if (fault == QStringLiteral("unwritable")) {
        // A file stands where the archive's folder should be.
        QFile blocker(dir.filePath(QStringLiteral("dane")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        s.file = dir.filePath(QStringLiteral("dane/archiwum.sqlite"));
        mend = [&] { QVERIFY(QFile::remove(dir.filePath(QStringLiteral("dane")))); };
    } else if (fault == QStringLiteral("locked")) {
        s.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
        {
            RecordArchive first(s);
            QVERIFY(first.Open());
        }
        locker = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "locker");
        locker.setDatabaseName(s.file);
        QVERIFY(locker.open());
        QVERIFY(QSqlQuery(locker).exec(QStringLiteral("BEGIN EXCLUSIVE")));
        mend = [&] { QVERIFY(QSqlQuery(locker).exec(QStringLiteral("COMMIT"))); };
    } else if (fault == QStringLiteral("full")) {
        s.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
        {
            RecordArchive first(s);
            QVERIFY(first.Open());
        }
        full.emplace(1);
        mend = [&] { full.reset(); };
    } else {
        if (!server_->Error().isEmpty())
            QSKIP(qPrintable(server_->Error()));
        s.backend = ArchiveSettings::Backend::Postgres;
        s.host = QStringLiteral("127.0.0.1");
        s.port = server_->Port();
        s.user = QString::fromLatin1(PostgresServer::User);
        s.database = QStringLiteral("pozniej_%1").arg(++databases_);
        mend = [&] { QVERIFY(server_->CreateDatabase(s.database)); };
    }

    RecordArchive archive(s);
    archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
    archive.Store({Rec(0, 1, 800), Rec(0, 2, 801)}, nullptr);
    // One sentence that names the place; the database's own words only as
    // details.
    QVERIFY2(archive.Fault().startsWith(sentence),
             qPrintable(archive.Fault() + " / " + archive.FaultDetails()));
    const QString place = s.backend == ArchiveSettings::Backend::Sqlite
                              ? QDir::toNativeSeparators(dir.path())
                              : ArchiveDescription(s);
    QVERIFY2(archive.Fault().contains(place), qPrintable(archive.Fault()));
    QVERIFY(!archive.Fault().contains(u'\n'));
    if (fault == QStringLiteral("locked"))
        QVERIFY2(archive.Fault().contains(QStringLiteral("zablokowane")),
                 qPrintable(archive.Fault()));
    if (fault == QStringLiteral("full")) {
        QVERIFY2(archive.Fault().endsWith(QStringLiteral("największy rozmiar, na jaki pozwala "
                                                         "system")),
                 qPrintable(archive.Fault()));
        // SQLite's words and the system's reason.
        QVERIFY2(archive.FaultDetails().contains(QString::fromLocal8Bit(std::strerror(EFBIG))),
                 qPrintable(archive.FaultDetails()));
    }
    QCOMPARE(archive.Backlog(), size_t(2));
    const std::optional<QString> report = archive.TakeFaultToReport();
    QVERIFY(report);
    QCOMPARE(*report, archive.Fault());
    archive.Store({Rec(0, 3, 802), Rec(0, 1, 800)}, nullptr);
    QVERIFY(!archive.Retry());
    QCOMPARE(archive.Backlog(), size_t(4));
    QVERIFY(!archive.TakeFaultToReport()); // one message while it stays behind

    mend();
    QVERIFY2(archive.Retry(), qPrintable(archive.Fault()));
    QCOMPARE(archive.Backlog(), size_t(0));
    QVERIFY(archive.Fault().isEmpty());
    QCOMPARE(archive.Count(), 3);
    archive.Store({Rec(0, 4, 803)}, nullptr);
    QCOMPARE(archive.Count(), 4);
    QCOMPARE(archive.Lost(), 0);
    if (locker.isValid()) {
        locker.close();
        locker = QSqlDatabase();
        QSqlDatabase::removeDatabase("locker");
    }
}

// A database that its user can only read, with the -wal and -shm that SQLite
// made with the database's mode: the fault names each file that cannot be
// written, then what is left of them, and once they may be written the next
// attempt (a connection of its own) catches up. The same for a folder where
// the database is still to be made.
void ArchiveTest::readOnlyArchiveIsNamedAndRecovers()
{
    ModeBoundThread thread;
    if (!thread.Bound())
        QSKIP("this thread cannot give up root's access past the files' modes");
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("archiwum.sqlite"));
    const QString wal = db + QStringLiteral("-wal"), shm = db + QStringLiteral("-shm");
    const auto readOnly = QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    const auto writable = readOnly | QFileDevice::WriteOwner;
    ArchiveSettings s;
    s.file = db;
    std::unique_ptr<RecordArchive> archive;
    QString fault;
    bool caughtUp = false;
    thread.Run([&] {
        archive = std::make_unique<RecordArchive>(s);
        archive->Store({Rec(0, 1, 800)}, nullptr);
        archive.reset();
    });
    for (const QString& path : {wal, shm}) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    for (const QString& path : {db, wal, shm})
        QVERIFY(QFile::setPermissions(path, readOnly));

    thread.Run([&] {
        archive = std::make_unique<RecordArchive>(s);
        archive->Store({Rec(0, 2, 801), Rec(0, 3, 802)}, nullptr);
        fault = archive->Fault();
    });
    QCOMPARE(fault, QStringLiteral("Nie można zapisać archiwum: pliki tylko do odczytu: %1, %2, %3")
                        .arg(QDir::toNativeSeparators(db), QDir::toNativeSeparators(wal),
                             QDir::toNativeSeparators(shm)));

    // The operator mends the database alone: SQLite makes its -wal and -shm
    // anew with the database's mode, and the attempts after that catch up.
    QVERIFY(QFile::setPermissions(db, writable));
    for (int attempt = 0; attempt < 3 && !caughtUp; ++attempt) {
        thread.Run([&] {
            caughtUp = archive->Retry();
            fault = archive->Fault();
        });
    }
    QVERIFY2(caughtUp, qPrintable(fault));
    qint64 count = 0;
    thread.Run([&] {
        count = archive->Count();
        archive.reset();
    });
    QCOMPARE(count, 3);

    // A folder that cannot be written, before the database is made in it.
    const QString folder = dir.filePath(QStringLiteral("dane"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFile::setPermissions(folder, readOnly | QFileDevice::ExeOwner));
    s.file = folder + QStringLiteral("/archiwum.sqlite");
    thread.Run([&] {
        archive = std::make_unique<RecordArchive>(s);
        archive->Store({Rec(0, 1, 800)}, nullptr);
        fault = archive->Fault();
    });
    QCOMPARE(fault, QStringLiteral("Nie można zapisać archiwum: folder tylko do odczytu: %1")
                        .arg(QDir::toNativeSeparators(folder)));
    QVERIFY(QFile::setPermissions(folder, writable | QFileDevice::ExeOwner));
    thread.Run([&] {
        caughtUp = archive->Retry();
        fault = archive->Fault();
        archive.reset();
    });
    QVERIFY2(caughtUp, qPrintable(fault));
}

namespace
{
// Counts the driver's warnings while it lives.
struct DriverWarnings {
    static inline QStringList seen;
    QtMessageHandler before =
        qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtWarningMsg)
                seen.append(text);
        });
    DriverWarnings() { seen.clear(); }
    ~DriverWarnings() { qInstallMessageHandler(before); }
    DriverWarnings(const DriverWarnings&) = delete;
    DriverWarnings& operator=(const DriverWarnings&) = delete;
};
} // namespace

// The server stops while the archive writes to it: one sentence for the
// operator (libpq's lines only as details), the driver's warnings at most
// once, and everything listed meanwhile written once the server is back.
void ArchiveTest::serverStoppedMidFlood()
{
    const QString backend = QStringLiteral("postgresql");
    QString skip;
    const std::optional<ArchiveSettings> settings = fresh(backend, &skip);
    if (!settings)
        QSKIP(qPrintable(skip));
    RecordArchive archive(*settings);
    archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
    archive.Store({Rec(0, 1, 800)}, nullptr);
    QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));

    QStringList faults;
    {
        DriverWarnings warnings;
        QVERIFY(server_->Stop());
        for (int second = 2; second < 12; ++second) {
            archive.Store({Rec(0, second, 800 + second)}, nullptr);
            faults.append(archive.Fault());
            QVERIFY(!archive.Retry());
        }
        QVERIFY(archive.TakeFaultToReport());
        QVERIFY(!archive.TakeFaultToReport());
        QVERIFY2(!archive.FaultDetails().isEmpty(), qPrintable(archive.Fault()));
        int noise = 0;
        for (const QString& w : DriverWarnings::seen)
            noise += w.contains(QStringLiteral("Unable to free statement")) ? 1 : 0;
        QVERIFY2(noise <= 1, qPrintable(DriverWarnings::seen.join(u'\n')));
    }
    const QString server = ArchiveDescription(*settings);
    for (const QString& f : faults) {
        QVERIFY2(f.startsWith(QStringLiteral("Serwer PostgreSQL ")) ||
                     f.startsWith(QStringLiteral("Utracono połączenie z serwerem PostgreSQL ")) ||
                     f.startsWith(QStringLiteral("Nie można połączyć się z serwerem PostgreSQL ")),
                 qPrintable(f));
        QVERIFY2(f.contains(server) && !f.contains(u'\n') && !f.contains(u'\t'), qPrintable(f));
    }
    // With the server down, every attempt is a new connection that is refused.
    QCOMPARE(faults.last(),
             QStringLiteral("Nie można połączyć się z serwerem PostgreSQL %1").arg(server));

    QVERIFY(server_->Start());
    QVERIFY2(archive.Retry(), qPrintable(archive.Fault()));
    QCOMPARE(archive.Count(), 11);
    QCOMPARE(archive.Lost(), 0);
}

void ArchiveTest::backlogBound()
{
    QTemporaryDir dir;
    QFile blocker(dir.filePath(QStringLiteral("dane")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ArchiveSettings s;
    s.file = dir.filePath(QStringLiteral("dane/archiwum.sqlite"));
    RecordArchive archive(s, 3);
    archive.Store({Rec(0, 1, 1), Rec(0, 2, 2)}, nullptr);
    archive.Store({Rec(0, 3, 3), Rec(0, 4, 4), Rec(0, 5, 5)}, nullptr);
    QCOMPARE(archive.Backlog(), size_t(3));
    QCOMPARE(archive.Lost(), 2);
    QVERIFY(QFile::remove(blocker.fileName()));
    QVERIFY2(archive.Retry(), qPrintable(archive.Fault()));
    std::vector<qint64> readings;
    archive.Read({}, [&](const ArchivedRecord& r) { readings.push_back(r.reading); });
    QCOMPARE(readings, (std::vector<qint64>{1, 2, 3})); // the oldest wait, the newest are lost
}

void ArchiveTest::deviceTimeOrder()
{
    const QDateTime t(QDate(2025, 12, 31), QTime(23, 59, 59));
    QCOMPARE(DeviceTimeKey(t), DeviceTimeKey(25 * 16 + 12, 31, 23, 59, 59));
    QVERIFY(DeviceTimeKey(t) < DeviceTimeKey(t.addSecs(1)));
    QVERIFY(DeviceTimeKey(t.addDays(-40)) < DeviceTimeKey(t));
    const DeviceTimeFields f = DeviceTimeOfKey(DeviceTimeKey(7, 3, 4, 5, 6));
    QCOMPARE(f.yearMonth, 7);
    QCOMPARE(f.second, 6);
    QCOMPARE(ArchivedDate(DeviceTimeKey(201, 31, 0, 0, 0)), QStringLiteral("12-09-31"));
    QCOMPARE(ArchivedSensor(254), QStringLiteral("Slave 31 C1"));
    QCOMPARE(ArchivedSensor(0), QStringLiteral("Master A1"));
}

QTEST_GUILESS_MAIN(ArchiveTest)
#include "test_archive.moc"
