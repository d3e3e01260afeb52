// bench_archive [records]: the archive's append against a plain insert loop
// over the same rows, the file size and one channel's last 24 hours at
// 10,000,000 records (or the count given), and PostgreSQL's append against a
// plain multi-row insert on a server of its own.
#include "archive/RecordArchive.h"
#include "support/PostgresServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>
#include <cstdio>
#include <sqlite3.h>

namespace
{

// A day of records a second for each of `sensors`, time by time, as replies
// of 700 records bring them.
std::vector<MeasuredRecord> Records(size_t count, int sensors, size_t offset = 0)
{
    std::vector<MeasuredRecord> out;
    out.reserve(count);
    const QDateTime start(QDate(2025, 1, 1), QTime(0, 0));
    for (size_t i = offset; i < offset + count; ++i) {
        const qint64 second = qint64(i / size_t(sensors));
        const QDateTime t = start.addSecs(second);
        MeasuredRecord r;
        r.sensor = int(i % size_t(sensors));
        r.yearMonth = (t.date().year() - 2000) * 16 + t.date().month();
        r.day = t.date().day();
        r.hour = t.time().hour();
        r.minute = t.time().minute();
        r.second = t.time().second();
        r.reading = 400 + qint64((i * 7919) % 1601);
        r.value = QString::number(double(r.reading - 400) / 16, 'f', 3);
        r.unit = QStringLiteral("%");
        r.current = QString::number(double(r.reading) / 100, 'f', 2);
        r.receivedMs = 1'735'689'600'000 + second * 1000;
        out.push_back(std::move(r));
    }
    return out;
}

double Seconds(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e9;
}

// Appends through the archive, `batch` records (one reply) a Store and so a
// transaction. The replies are made before the clock starts, as the download
// hands over each reply's records ready made.
double AppendRate(RecordArchive& archive, const std::vector<MeasuredRecord>& rows, size_t batch)
{
    std::vector<std::vector<MeasuredRecord>> replies;
    for (size_t i = 0; i < rows.size(); i += batch)
        replies.emplace_back(rows.begin() + qsizetype(i),
                             rows.begin() + qsizetype(std::min(rows.size(), i + batch)));
    QElapsedTimer t;
    t.start();
    for (const std::vector<MeasuredRecord>& reply : replies)
        archive.Store(reply, nullptr);
    return double(rows.size()) / Seconds(t);
}

// The plain loop: one prepared single-row insert, one transaction.
double PlainRate(QSqlDatabase& db, const std::vector<MeasuredRecord>& rows)
{
    QSqlQuery q(db);
    q.exec(QStringLiteral("CREATE TABLE plain (master INTEGER NOT NULL, sensor INTEGER NOT NULL, "
                          "device_time INTEGER NOT NULL, reading INTEGER NOT NULL, listing "
                          "INTEGER NOT NULL, received INTEGER NOT NULL, PRIMARY KEY (master, "
                          "sensor, device_time, reading)) WITHOUT ROWID"));
    QElapsedTimer t;
    t.start();
    db.transaction();
    q.prepare(QStringLiteral("INSERT INTO plain VALUES (?,?,?,?,?,?)"));
    for (const MeasuredRecord& r : rows) {
        q.bindValue(0, 1);
        q.bindValue(1, r.sensor);
        q.bindValue(2, DeviceTimeKey(r.yearMonth, r.day, r.hour, r.minute, r.second));
        q.bindValue(3, r.reading);
        q.bindValue(4, qint64(r.reading));
        q.bindValue(5, r.receivedMs);
        if (!q.exec()) {
            std::printf("plain insert failed: %s\n", qPrintable(q.lastError().text()));
            break;
        }
    }
    db.commit();
    return double(rows.size()) / Seconds(t);
}

// The floor without Qt SQL: SQLite's own prepared single-row insert, bound
// and stepped in one transaction, on the archive's settings of the connection.
double RawRate(const QString& file, const std::vector<MeasuredRecord>& rows)
{
    sqlite3* db = nullptr;
    sqlite3_open(file.toUtf8().constData(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-2048; "
                 "PRAGMA wal_autocheckpoint=8192; CREATE TABLE plain (master INTEGER NOT NULL, "
                 "sensor INTEGER NOT NULL, device_time INTEGER NOT NULL, reading INTEGER NOT "
                 "NULL, listing INTEGER NOT NULL, received INTEGER NOT NULL, PRIMARY KEY "
                 "(master, sensor, device_time, reading)) WITHOUT ROWID",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO plain VALUES (?,?,?,?,?,?) ON CONFLICT DO NOTHING", -1, &q,
                       nullptr);
    QElapsedTimer t;
    t.start();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (const MeasuredRecord& r : rows) {
        sqlite3_bind_int64(q, 1, 1);
        sqlite3_bind_int64(q, 2, r.sensor);
        sqlite3_bind_int64(q, 3, DeviceTimeKey(r.yearMonth, r.day, r.hour, r.minute, r.second));
        sqlite3_bind_int64(q, 4, r.reading);
        sqlite3_bind_int64(q, 5, r.reading);
        sqlite3_bind_int64(q, 6, r.receivedMs);
        if (sqlite3_step(q) != SQLITE_DONE) {
            std::printf("raw insert failed: %s\n", sqlite3_errmsg(db));
            break;
        }
        sqlite3_reset(q);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    const double rate = double(rows.size()) / Seconds(t);
    sqlite3_finalize(q);
    sqlite3_close(db);
    return rate;
}

void Sqlite(size_t total)
{
    QTemporaryDir dir;
    ArchiveSettings s;
    s.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    const size_t sample = 1'000'000;
    {
        const std::vector<MeasuredRecord> rows = Records(sample, 116);
        RecordArchive archive(s);
        archive.Open();
        archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
        const double big = AppendRate(archive, rows, rows.size());
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "plain");
        db.setDatabaseName(dir.filePath(QStringLiteral("plain.sqlite")));
        db.open();
        // The archive's own settings of the connection, so that the floor
        // differs from the archive only in the code around the insert.
        for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                                   "PRAGMA cache_size=-2048", "PRAGMA wal_autocheckpoint=8192"})
            QSqlQuery(db).exec(QString::fromLatin1(pragma));
        const double plain = PlainRate(db, rows);
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("plain");
        const double raw = RawRate(dir.filePath(QStringLiteral("raw.sqlite")), rows);
        std::printf("SQLite append, %zu records in one Store: %.0f records/s (goal: >= 500000); "
                    "plain prepared insert loop in one transaction, SQLite's own API: %.0f "
                    "records/s, plain/archive %.2fx (goal: <= 1.3x); the same loop through Qt "
                    "SQL: %.0f records/s\n",
                    sample, big, raw, raw / big, plain);
        QFile::remove(s.file);
        QFile::remove(s.file + "-wal");
        QFile::remove(s.file + "-shm");
    }
    RecordArchive archive(s);
    archive.Open();
    archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
    // The whole count in replies of 700, one transaction each: the program's own path.
    double replyRate = 0;
    QElapsedTimer all;
    all.start();
    const size_t block = 1'000'000;
    for (size_t done = 0; done < total; done += block) {
        const std::vector<MeasuredRecord> rows = Records(std::min(block, total - done), 116, done);
        const double rate = AppendRate(archive, rows, 700);
        replyRate = replyRate == 0 ? rate : replyRate;
    }
    std::printf("SQLite append in replies of 700 records (one transaction each, synchronous "
                "FULL): %.0f records/s over the first million; %zu records in %.1f s\n",
                replyRate, total, Seconds(all));
    archive.Retry();
    QSqlQuery(QSqlDatabase::database(QStringLiteral("telvaro-archive-2")))
        .exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    const qint64 bytes = QFileInfo(s.file).size() + QFileInfo(s.file + "-wal").size();
    std::printf("SQLite file at %zu records: %lld bytes, %.1f bytes a record, index included "
                "(goal: <= 64)\n",
                total, bytes, double(bytes) / double(total));

    // The last 24 hours of one channel.
    const qint64 lastSecond = qint64((total - 1) / 116);
    const QDateTime end = QDateTime(QDate(2025, 1, 1), QTime(0, 0)).addSecs(lastSecond);
    ArchiveQuery q;
    q.master = QStringLiteral("127.0.0.1:1001");
    q.modules = {0};
    q.channels = {0};
    q.from = DeviceTimeKey(end.addSecs(-86399));
    q.to = DeviceTimeKey(end);
    for (int round = 0; round < 3; ++round) {
        QElapsedTimer t;
        t.start();
        qint64 n = 0;
        archive.Read(q, [&](const ArchivedRecord&) { ++n; });
        std::printf("one channel's last 24 hours: %lld records out of %zu in %.1f ms (goal: <= "
                    "50 ms)\n",
                    n, total, Seconds(t) * 1000);
    }
}

void Postgres()
{
    PostgresServer server;
    if (!server.Error().isEmpty()) {
        std::printf("PostgreSQL: not measured (%s)\n", qPrintable(server.Error()));
        return;
    }
    server.CreateDatabase(QStringLiteral("bench"));
    ArchiveSettings s;
    s.backend = ArchiveSettings::Backend::Postgres;
    s.host = QStringLiteral("127.0.0.1");
    s.port = server.Port();
    s.user = QString::fromLatin1(PostgresServer::User);
    s.database = QStringLiteral("bench");
    const std::vector<MeasuredRecord> rows = Records(300'000, 116);
    RecordArchive archive(s);
    if (!archive.Open()) {
        std::printf("PostgreSQL: %s\n", qPrintable(archive.Fault()));
        return;
    }
    archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
    const double replies =
        AppendRate(archive, std::vector<MeasuredRecord>(rows.begin(), rows.begin() + 150'000), 700);
    const double big = AppendRate(
        archive, std::vector<MeasuredRecord>(rows.begin() + 150'000, rows.end()), 150'000);

    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), "plainpg");
    db.setHostName(s.host);
    db.setPort(s.port);
    db.setUserName(s.user);
    db.setDatabaseName(s.database);
    db.open();
    QSqlQuery q(db);
    q.exec(QStringLiteral("CREATE TABLE plain (master INTEGER, sensor INTEGER, device_time "
                          "BIGINT, reading BIGINT, listing INTEGER, received BIGINT, PRIMARY KEY "
                          "(master, sensor, device_time, reading))"));
    QString sql = QStringLiteral("INSERT INTO plain VALUES ");
    for (int i = 0; i < 256; ++i)
        sql += i ? QStringLiteral(",(?,?,?,?,?,?)") : QStringLiteral("(?,?,?,?,?,?)");
    QElapsedTimer t;
    t.start();
    db.transaction();
    q.prepare(sql);
    size_t done = 0;
    for (; done + 256 <= rows.size(); done += 256) {
        for (int r = 0; r < 256; ++r) {
            const MeasuredRecord& m = rows[done + size_t(r)];
            q.bindValue(r * 6 + 0, 1);
            q.bindValue(r * 6 + 1, m.sensor);
            q.bindValue(r * 6 + 2, DeviceTimeKey(m.yearMonth, m.day, m.hour, m.minute, m.second));
            q.bindValue(r * 6 + 3, m.reading);
            q.bindValue(r * 6 + 4, qint64(m.reading));
            q.bindValue(r * 6 + 5, m.receivedMs);
        }
        q.exec();
    }
    db.commit();
    const double plain = double(done) / Seconds(t);
    std::printf("PostgreSQL append: %.0f records/s in replies of 700, %.0f records/s in one "
                "Store; plain multi-row insert (256 rows a statement, one transaction): %.0f "
                "records/s; plain/archive %.2fx\n",
                replies, big, plain, plain / big);
    q = QSqlQuery();
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("plainpg");
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const size_t total = argc > 1 ? size_t(QByteArray(argv[1]).toLongLong()) : 10'000'000;
    Sqlite(total);
    Postgres();
    return 0;
}
