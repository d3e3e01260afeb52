/*
 * Answers two questions about a measurement archive, SQLite or PostgreSQL, over a read connection
 * kept between calls. Each public method wraps a private one that opens the connection if needed,
 * checks that the table exists and runs one query; an Error on the way closes the connection
 * before it is passed on. A missing SQLite file or table counts as an empty archive, not as a
 * fault.
 */
#include "archive/ArchiveMasters.h"

#include "model/Error.h"

#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <atomic>

namespace
{

// The database's own message is preferred; the general text of Qt stands in when the driver gave
// none.
QString ReadError(const QSqlError& e)
{
    const QString db = e.databaseText().trimmed();
    return QStringLiteral("Nie można odczytać archiwum pomiarów: %1")
        .arg(db.isEmpty() ? e.text().trimmed() : db);
}

// PostgreSQL's record table is partitioned, which the driver's list of
// tables leaves out.
bool HasTable(const QSqlDatabase& db, bool postgres, const QString& table)
{
    if (!postgres)
        return db.tables().contains(table);
    QSqlQuery q(db);
    // to_regclass yields NULL for an unknown name where a cast to regclass would raise an error,
    // so a missing table comes back as false.
    q.prepare(QStringLiteral("SELECT to_regclass(?) IS NOT NULL"));
    q.addBindValue(table);
    if (!q.exec() || !q.next())
        throw Error(ReadError(q.lastError()));
    return q.value(0).toBool();
}

} // namespace

ArchiveCatalog::ArchiveCatalog()
{
    // Qt keeps connections by name for the whole process, so each catalog needs its own; the
    // atomic count keeps names distinct even when catalogs are made in several threads.
    static std::atomic<int> count{0};
    connection_ = QStringLiteral("telvaro-catalog-%1").arg(++count);
}

ArchiveCatalog::~ArchiveCatalog()
{
    if (db_.isValid())
        db_.close();
    // removeDatabase expects that no QSqlDatabase still refers to the connection, so the member is
    // emptied first. open keeps the same order.
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(connection_);
}

// False for a SQLite file that is not there yet: the station makes it at its
// first open, and a viewer never does.
bool ArchiveCatalog::open(const ArchiveSettings& settings)
{
    if (db_.isValid() && db_.isOpen() && settings == settings_)
        return true;
    if (db_.isValid())
        db_.close();
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(connection_);
    // Noted before the connection is up, which is harmless: the shortcut above also asks for an
    // open connection, so after a failure or a missing file the next call tries again.
    settings_ = settings;
    const bool postgres = settings.backend == ArchiveSettings::Backend::Postgres;
    if (!postgres && !QFileInfo(settings.file).isFile())
        return false;
    db_ = QSqlDatabase::addDatabase(postgres ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE"),
                                    connection_);
    if (postgres) {
        ConnectTo(db_, settings);
    } else {
        db_.setDatabaseName(settings.file);
        // Read only, so no file is created or changed here. A lock held by a writer is waited for
        // up to 1000 ms before the read fails.
        db_.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=1000"));
    }
    if (!db_.open()) {
        const QString why = ReadError(db_.lastError());
        db_.close();
        throw Error(why);
    }
    return true;
}

QStringList ArchiveCatalog::Masters(const ArchiveSettings& settings)
{
    try {
        return masters(settings);
    } catch (const Error&) {
        db_.close(); // the next call connects anew: the server may be back
        throw;
    }
}

qint64 ArchiveCatalog::LastBlock(const ArchiveSettings& settings)
{
    try {
        return lastBlock(settings);
    } catch (const Error&) {
        db_.close();
        throw;
    }
}

QStringList ArchiveCatalog::masters(const ArchiveSettings& settings)
{
    if (!open(settings))
        return {};
    const bool postgres = settings.backend == ArchiveSettings::Backend::Postgres;
    if (!HasTable(db_, postgres, QStringLiteral("telvaro_master")))
        return {};
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("SELECT address FROM telvaro_master")))
        throw Error(ReadError(q.lastError()));
    QStringList masters;
    while (q.next())
        masters.append(q.value(0).toString());
    // Sorted as texts, not as numbers: with the same host, port 10 comes before port 9.
    masters.sort();
    return masters;
}

qint64 ArchiveCatalog::lastBlock(const ArchiveSettings& settings)
{
    if (!open(settings))
        return 0;
    const bool postgres = settings.backend == ArchiveSettings::Backend::Postgres;
    const QString table =
        postgres ? QStringLiteral("telvaro_record") : QStringLiteral("telvaro_block");
    // An archive without the table gives the same 0 as an empty table, whose max is NULL and is
    // turned into 0 by coalesce.
    if (!HasTable(db_, postgres, table))
        return 0;
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    // Both are indexed (the seq index, the block's integer key): one step.
    if (!q.exec(postgres ? QStringLiteral("SELECT coalesce(max(seq), 0) FROM telvaro_record")
                         : QStringLiteral("SELECT coalesce(max(id), 0) FROM telvaro_block")) ||
        !q.next())
        throw Error(ReadError(q.lastError()));
    return q.value(0).toLongLong();
}
