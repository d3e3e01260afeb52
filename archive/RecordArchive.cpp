#include "archive/RecordArchive.h"

#include "archive/PostgresLogin.h"
#include "archive/PostgresRows.h"
#include "archive/RecordBlocks.h"
#include "model/Error.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sqlite3.h>
#include <thread>

namespace
{

// "TvAr": marks a SQLite file as an archive of this program.
constexpr qint64 SqliteApplicationId = 0x54764172;
// SQLite: the records in blocks (RecordBlocks.h) and each listing with its
// value as a number; 2 had the blocks with the texts alone, 1 a row a record,
// as PostgreSQL keeps them (version 2 there in month partitions, PostgresRows.h).
constexpr int SqliteSchemaVersion = 4;
constexpr int PostgresSchemaVersion = PostgresRowsVersion;
// Records written in one transaction when the backlog is caught up with.
constexpr size_t CatchUpChunk = RecordArchive::MostToldNew;
constexpr int WalCheckpointPages = 8192;
// Tries, 10 ms apart, at the switch of a new file to WAL (checkSqliteFile).
constexpr int WalSwitchAttempts = 200;
// How long a SQLite statement waits for another station's transaction.
constexpr int SqliteBusyMs = 1000;
// The objects of a SQLite file that are no sign of another program's database:
// the collectors' status table (MasterLease.h), which a collector may make in
// a file before its archive's writer makes the archive there.
constexpr const char* ForeignObjectsSql =
    "SELECT count(*) FROM sqlite_master WHERE tbl_name <> 'telvaro_collector_status'";

qint64 Field(qint32 v)
{
    return std::clamp<qint64>(v, 0, MeasuredRecord::FieldLimit);
}

QString SqlText(const QSqlError& e)
{
    const QString db = e.databaseText().trimmed();
    return db.isEmpty() ? e.text().trimmed() : db;
}

// A failure the database reported: its own text (the message, for the
// details) and its code, from which FaultOf makes the operator's sentence.
class DatabaseError : public Error
{
public:
    explicit DatabaseError(const QSqlError& e)
        : Error(SqlText(e)), code(e.nativeErrorCode()),
          connecting(e.type() == QSqlError::ConnectionError)
    {
    }
    DatabaseError(QString text, QString nativeCode, bool whileConnecting)
        : Error(std::move(text)), code(std::move(nativeCode)), connecting(whileConnecting)
    {
    }

    // SQLite: its extended result code in decimal; PostgreSQL: the SQLSTATE.
    QString code;
    // SQLite: the system's errno of the failed call, 0 when there was none.
    int systemError = 0;
    bool connecting = false;
    bool passwordMissing = false;
    // The sentence, when the archive knows better than the code.
    QString sentence;
};

// Adds the system's reason of a failed call to the system (errnum, as SQLite
// kept it on the connection) to an error of SQLite, reported by it or by Qt's
// driver.
void AddSystemError(DatabaseError& e, int errnum)
{
    const int code = e.code.toInt() & 0xff;
    if (errnum == 0 || e.systemError != 0 ||
        (code != SQLITE_IOERR && code != SQLITE_FULL && code != SQLITE_CANTOPEN))
        return;
    DatabaseError with(
        e.message() + QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(std::strerror(errnum))),
        e.code, e.connecting);
    with.systemError = errnum;
    with.passwordMissing = e.passwordMissing;
    with.sentence = e.sentence;
    e = std::move(with);
}

DatabaseError SqliteError(const SqliteFailure& f)
{
    DatabaseError e(f.message(), QString::number(f.code), false);
    AddSystemError(e, f.systemError);
    return e;
}

DatabaseError SqliteError(sqlite3* db)
{
    return SqliteError(SqliteFailure(db));
}

void Exec(sqlite3* db, const char* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw SqliteError(db);
}

sqlite3_stmt* Prepared(sqlite3* db, const QByteArray& sql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &statement, nullptr) != SQLITE_OK)
        throw SqliteError(db);
    return statement;
}

// A statement of the connection, finalized when it goes.
struct Statement {
    sqlite3* db;
    sqlite3_stmt* statement;
    Statement(sqlite3* connection, const QByteArray& sql)
        : db(connection), statement(Prepared(connection, sql))
    {
    }
    ~Statement() { sqlite3_finalize(statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // True while there is a row.
    bool Next()
    {
        const int rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            throw SqliteError(db);
        return false;
    }
    qint64 Integer(int column) const { return sqlite3_column_int64(statement, column); }
    QString Text(int column) const
    {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        return QString::fromUtf8(text, sqlite3_column_bytes(statement, column));
    }
};

// The address of a MASTER's id in the archive.
const QString& AddressOf(const QHash<qint64, QString>& addresses, qint64 id)
{
    const auto it = addresses.constFind(id);
    if (it == addresses.constEnd())
        throw Error(QStringLiteral("Nie znaleziono adresu MASTER w archiwum"));
    return *it;
}

void Exec(QSqlQuery& q, const QString& sql)
{
    if (!q.exec(sql))
        throw DatabaseError(q.lastError());
}

void Exec(QSqlQuery& q)
{
    if (!q.exec())
        throw DatabaseError(q.lastError());
}

void Prepare(QSqlQuery& q, const QString& sql)
{
    if (!q.prepare(sql))
        throw DatabaseError(q.lastError());
}

// What of the archive SQLite could not write: the database, its -wal and
// -shm (which SQLite makes with the database's mode, so a read-only database
// leaves them read-only too), and the folder when one of them is still to be
// made there. Empty when each of them can be written.
QString ReadOnlyFiles(const QString& file)
{
    const QString db = QFileInfo(file).absoluteFilePath();
    QStringList files;
    bool missing = false;
    for (const QString& path : {db, db + QStringLiteral("-wal"), db + QStringLiteral("-shm")}) {
        const QFileInfo f(path);
        if (!f.exists())
            missing = true;
        else if (!f.isWritable())
            files.append(QDir::toNativeSeparators(path));
    }
    const QFileInfo folder(QFileInfo(db).absolutePath());
    QStringList parts;
    if (!files.isEmpty())
        parts.append((files.size() == 1 ? QStringLiteral("plik tylko do odczytu: ")
                                        : QStringLiteral("pliki tylko do odczytu: ")) +
                     files.join(QStringLiteral(", ")));
    if (missing && folder.isDir() && !folder.isWritable())
        parts.append(QStringLiteral("folder tylko do odczytu: ") +
                     QDir::toNativeSeparators(folder.filePath()));
    if (parts.isEmpty())
        return {};
    return QStringLiteral("Nie można zapisać archiwum: ") + parts.join(QStringLiteral("; "));
}

QString SqliteSentence(const DatabaseError& e, const ArchiveSettings& settings)
{
    QString readOnly = ReadOnlyFiles(settings.file);
    if (!readOnly.isEmpty())
        return readOnly;
    const QString file = ArchiveDescription(settings);
    const int code = e.code.toInt();
    // A full disk, or a quota, reaches SQLite as a write that fails; a file
    // past the system's size limit too.
    if (e.systemError == ENOSPC || e.systemError == EDQUOT)
        return QStringLiteral("Brak miejsca na dysku dla archiwum %1").arg(file);
    if (e.systemError == EFBIG)
        return QStringLiteral("Plik archiwum %1 osiągnął największy rozmiar, na jaki pozwala "
                              "system")
            .arg(file);
    if (code == SQLITE_READONLY_DBMOVED)
        return QStringLiteral("Plik archiwum %1 został przeniesiony albo usunięty").arg(file);
    switch (code & 0xff) {
    case SQLITE_FULL:
        return QStringLiteral("Brak miejsca na dysku dla archiwum %1").arg(file);
    case SQLITE_READONLY:
        return QStringLiteral("Archiwum %1 jest tylko do odczytu").arg(file);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return QStringLiteral("Archiwum %1 jest zablokowane przez inny program").arg(file);
    case SQLITE_IOERR:
        return QStringLiteral("Błąd odczytu lub zapisu pliku archiwum %1").arg(file);
    case SQLITE_CANTOPEN:
        return QStringLiteral("Nie można otworzyć pliku archiwum %1").arg(file);
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return QStringLiteral("Plik archiwum %1 jest uszkodzony").arg(file);
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return QStringLiteral("Brak uprawnień do pliku archiwum %1").arg(file);
    default:
        return QStringLiteral("Błąd bazy danych SQLite archiwum %1").arg(file);
    }
}

// `lost`: the driver no longer has a connection to the server.
QString PostgresSentence(const DatabaseError& e, const ArchiveSettings& settings, bool lost)
{
    const QString server = ArchiveDescription(settings);
    const QString& state = e.code;
    if (e.passwordMissing)
        return QStringLiteral("Serwer PostgreSQL %1 wymaga hasła, którego nie ma w pliku haseł "
                              "(.pgpass)")
            .arg(server);
    if (state == QStringLiteral("57P01") || state == QStringLiteral("57P02"))
        return QStringLiteral("Serwer PostgreSQL %1 został zatrzymany albo uruchamia się ponownie")
            .arg(server);
    if (state == QStringLiteral("57P03"))
        return QStringLiteral("Serwer PostgreSQL %1 uruchamia się albo zatrzymuje i nie "
                              "przyjmuje połączeń")
            .arg(server);
    if (state.startsWith(QStringLiteral("28")))
        return QStringLiteral(
                   "Serwer PostgreSQL %1 odmówił logowania (błędny użytkownik lub hasło)")
            .arg(server);
    if (state == QStringLiteral("3D000"))
        return QStringLiteral("Baza danych PostgreSQL %1 nie istnieje").arg(server);
    if (state == QStringLiteral("53100"))
        return QStringLiteral("Dysk serwera PostgreSQL %1 jest pełny").arg(server);
    if (state == QStringLiteral("53300"))
        return QStringLiteral("Serwer PostgreSQL %1 nie przyjmuje więcej połączeń").arg(server);
    if (state.startsWith(QStringLiteral("53")))
        return QStringLiteral("Serwerowi PostgreSQL %1 brakuje zasobów").arg(server);
    if (state == QStringLiteral("25006"))
        return QStringLiteral("Serwer PostgreSQL %1 pozwala tylko na odczyt").arg(server);
    if (state == QStringLiteral("42501"))
        return QStringLiteral("Brak uprawnień do archiwum na serwerze PostgreSQL %1").arg(server);
    if (e.connecting && (state.isEmpty() || state.startsWith(QStringLiteral("08"))))
        return QStringLiteral("Nie można połączyć się z serwerem PostgreSQL %1").arg(server);
    if (lost || state.startsWith(QStringLiteral("08")))
        return QStringLiteral("Utracono połączenie z serwerem PostgreSQL %1").arg(server);
    return QStringLiteral("Błąd serwera PostgreSQL %1").arg(server);
}

struct FaultText {
    QString sentence, details;
};

// The operator's sentence of a failure and the database's own text of it.
FaultText FaultOf(const Error& e, const ArchiveSettings& settings, bool lost)
{
    if (const auto* f = dynamic_cast<const SqliteFailure*>(&e))
        return FaultOf(SqliteError(*f), settings, lost);
    if (const auto* f = dynamic_cast<const PostgresFailure*>(&e))
        return FaultOf(DatabaseError(f->message(), f->sqlState, false), settings, lost);
    const auto* db = dynamic_cast<const DatabaseError*>(&e);
    if (!db)
        return {e.message(), QString()};
    if (!db->sentence.isEmpty())
        return {db->sentence, db->message()};
    if (settings.backend == ArchiveSettings::Backend::Postgres)
        return {PostgresSentence(*db, settings, lost), db->message()};
    return {SqliteSentence(*db, settings), db->message()};
}

// The operator's sentence of a conversion of version 1 that failed: why, in
// a few words, and that the file is as it was.
QString ConversionSentence(const DatabaseError& e, const ArchiveSettings& settings)
{
    const int code = e.code.toInt() & 0xff;
    QString why;
    if (code == SQLITE_READONLY || !ReadOnlyFiles(settings.file).isEmpty())
        why = QStringLiteral("plik tylko do odczytu");
    else if (e.systemError == ENOSPC || e.systemError == EDQUOT || code == SQLITE_FULL)
        why = QStringLiteral("brak miejsca na dysku");
    else if (e.systemError == EFBIG)
        why = QStringLiteral("plik przekroczyłby największy rozmiar, na jaki pozwala system");
    else if (code == SQLITE_BUSY || code == SQLITE_LOCKED)
        why = QStringLiteral("archiwum jest zablokowane przez inny program");
    else if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB)
        why = QStringLiteral("plik jest uszkodzony");
    else
        why = QStringLiteral("błąd bazy danych SQLite");
    return QStringLiteral("Nie można przekształcić archiwum %1 z wersji 1 do wersji 2 (%2); plik "
                          "pozostał bez zmian")
        .arg(ArchiveDescription(settings), why);
}

// The operator's sentence of a conversion of a PostgreSQL database of version
// 1 that failed; `lost`: the connection went meanwhile.
QString PostgresConversionSentence(const DatabaseError& e, const ArchiveSettings& settings,
                                   bool lost)
{
    const QString& state = e.code;
    QString why;
    if (state == QStringLiteral("53100"))
        why = QStringLiteral("brak miejsca na dysku serwera");
    else if (state == QStringLiteral("25006"))
        why = QStringLiteral("serwer pozwala tylko na odczyt");
    else if (state == QStringLiteral("42501"))
        why = QStringLiteral("brak uprawnień");
    else if (state == QStringLiteral("2BP01"))
        why = QStringLiteral("od tabeli telvaro_record zależą inne obiekty bazy danych");
    else if (state == QStringLiteral("57P01") || state == QStringLiteral("57P02"))
        why = QStringLiteral("serwer został zatrzymany");
    else if (lost || state.startsWith(QStringLiteral("08")))
        why = QStringLiteral("utracono połączenie z serwerem");
    else
        why = QStringLiteral("błąd serwera PostgreSQL");
    return QStringLiteral("Nie można przekształcić archiwum %1 z wersji 1 do wersji 2 (%2); baza "
                          "danych pozostała bez zmian")
        .arg(ArchiveDescription(settings), why);
}

// A null text would be written as NULL; the archive's texts are never NULL.
QString NotNull(const QString& text)
{
    return text.isNull() ? QString(u""_qs) : text;
}

// Sensors whose last listing is remembered; others are looked up every time.
constexpr qint32 RememberedSensors = 4096;
// A read keeps a record of its own for each listing with an id below it.
constexpr qint64 DenseTexts = qint64(1) << 20;
// The listings found by their strings: the first table's slots, and the most
// entries kept (past it the table starts again, and with it the pins of other
// decoders' strings that it held).
constexpr size_t FirstStringsSlots = size_t(1) << 12;
constexpr size_t MostStrings = size_t(1) << 16;

const char* const SqliteSchema[] = {
    "CREATE TABLE telvaro_master (id INTEGER PRIMARY KEY, address TEXT NOT NULL UNIQUE)",
    "CREATE TABLE telvaro_listing (id INTEGER PRIMARY KEY, value TEXT NOT NULL, "
    "unit TEXT NOT NULL, current TEXT NOT NULL, number REAL, UNIQUE (value, unit, current))",
    // The records go in telvaro_block (BlockSchema).
};

const char* const PostgresSchema[] = {
    "CREATE TABLE IF NOT EXISTS telvaro_master (id INTEGER GENERATED BY DEFAULT AS IDENTITY "
    "PRIMARY KEY, address TEXT NOT NULL UNIQUE)",
    "CREATE TABLE IF NOT EXISTS telvaro_listing (id INTEGER GENERATED BY DEFAULT AS IDENTITY "
    "PRIMARY KEY, value TEXT NOT NULL, unit TEXT NOT NULL, current TEXT NOT NULL, "
    "number DOUBLE PRECISION, UNIQUE (value, unit, current))",
    // The records: PostgresRecordSchema.
    "CREATE TABLE IF NOT EXISTS telvaro_archive (version INTEGER NOT NULL)",
};

// The listings of an archive made before they had their number get it from
// their text, as the list made it (a decimal point or comma, no grouping);
// a text that is no number (a module beyond the tables has none) leaves NULL.
constexpr const char* SqliteListingNumbers = "ALTER TABLE telvaro_listing ADD COLUMN number REAL";
const char* const PostgresListingNumbers[] = {
    "ALTER TABLE telvaro_listing ADD COLUMN IF NOT EXISTS number DOUBLE PRECISION",
    "UPDATE telvaro_listing SET number = replace(btrim(value), ',', '.')::double precision "
    "WHERE number IS NULL AND btrim(value) ~ '^-?[0-9]+([.,][0-9]+)?$'",
};

} // namespace

qint64 DeviceTimeKey(qint32 yearMonth, qint32 day, qint32 hour, qint32 minute, qint32 second)
{
    return (qint64(std::max(yearMonth, 0)) << 24) | (Field(day) << 18) | (Field(hour) << 12) |
           (Field(minute) << 6) | Field(second);
}

qint64 DeviceTimeKey(const QDateTime& time)
{
    if (!time.isValid())
        return 0;
    const QDate d = time.date();
    const QTime t = time.time();
    const int year = std::clamp(d.year() - 2000, 0, 99);
    return DeviceTimeKey(year * 16 + d.month(), d.day(), t.hour(), t.minute(), t.second());
}

DeviceTimeFields DeviceTimeOfKey(qint64 key)
{
    return {qint32(key >> 24), qint32((key >> 18) & 63), qint32((key >> 12) & 63),
            qint32((key >> 6) & 63), qint32(key & 63)};
}

RecordArchive::RecordArchive(ArchiveSettings settings, size_t backlogLimit)
    : settings_(std::move(settings)), backlogLimit_(backlogLimit),
      postgresRows_(std::make_unique<PostgresRowWriter>()), cacheKiB_(SqliteCacheKiB)
{
    // SQLite counts every allocation of the process under a lock of its own
    // unless told otherwise before its first connection; nothing here reads
    // the counts. Once SQLite runs (another connection opened first) it
    // refuses the setting, and the counts stay.
    static const bool quiet = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    Q_UNUSED(quiet);
    static std::atomic<int> count{0};
    connection_ = QStringLiteral("telvaro-archive-%1").arg(++count);
}

RecordArchive::~RecordArchive()
{
    close();
}

void RecordArchive::close()
{
    // SQLite's own statement before its connection, which does not close while
    // a statement lives; Qt's statements after the driver is gone, when they
    // no longer free anything on a server that may have gone already.
    sqliteInsert_.reset();
    sqliteStored_.reset();
    sqliteListingInsert_.reset();
    sqliteListingSelect_.reset();
    mergeWalk_.reset();
    if (texts_)
        texts_->Release();
    sqlite_ = nullptr;
    postgresRows_->Forget();
    const Statements statements = std::exchange(statements_, {});
    if (db_.isValid()) {
        db_.close();
        db_ = QSqlDatabase();
    }
    QSqlDatabase::removeDatabase(connection_);
    for (Master& m : masters_)
        m.dbId = -1;
    for (Listing& l : listings_)
        l.dbId = -1;
    idsPending_ = true;
}

bool RecordArchive::IsOpen() const
{
    return db_.isValid() && db_.isOpen();
}

void RecordArchive::ensureOpen()
{
    if (IsOpen())
        return;
    try {
        openDatabase();
    } catch (DatabaseError& e) {
        // The system's reason while the connection that kept it is still there.
        if (!postgres() && db_.isValid() && db_.isOpen())
            if (sqlite3* handle = SqliteHandle(db_))
                AddSystemError(e, sqlite3_system_errno(handle));
        close();
        throw;
    } catch (...) {
        // Half open (a foreign file, a version it does not know) is not open.
        close();
        throw;
    }
}

bool RecordArchive::connectionLost() const
{
    // Qt's PostgreSQL driver counts a connection the server dropped as closed.
    return postgres() && db_.isValid() && !db_.isOpen();
}

bool RecordArchive::Open()
{
    try {
        ensureOpen();
        return true;
    } catch (const Error& e) {
        fail(e);
        return false;
    }
}

bool RecordArchive::openDatabase()
{
    close();
    const QString driver = postgres() ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE");
    if (!QSqlDatabase::isDriverAvailable(driver))
        throw Error(QStringLiteral("Brak sterownika %1 (pakiet %2)")
                        .arg(driver, postgres() ? QStringLiteral("libqt6sql6-psql")
                                                : QStringLiteral("libqt6sql6-sqlite")));
    db_ = QSqlDatabase::addDatabase(driver, connection_);
    std::optional<PostgresRefusal> refusal;
    if (postgres()) {
        ConnectTo(db_, settings_);
        // Qt's driver keeps libpq's text of a refusal but not the server's
        // code, which tells the operator what to mend. A refusal without a code
        // (no server answered, no password to give) is not tried twice: Qt's
        // attempt would only wait as long again and say the same.
        refusal = TryPostgresLogin(settings_);
        if (refusal && refusal->sqlState.isEmpty()) {
            DatabaseError e(refusal->text, QString(), true);
            e.passwordMissing = refusal->passwordMissing;
            throw e;
        }
    } else {
        const QFileInfo file(settings_.file);
        if (!QDir().mkpath(file.absolutePath()))
            throw Error(QStringLiteral("Nie można utworzyć folderu %1")
                            .arg(QDir::toNativeSeparators(file.absolutePath())));
        if (file.exists() && !file.isFile())
            throw Error(QStringLiteral("%1 nie jest plikiem")
                            .arg(QDir::toNativeSeparators(settings_.file)));
        db_.setDatabaseName(settings_.file);
        db_.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(SqliteBusyMs));
    }
    if (!db_.open()) {
        DatabaseError e(db_.lastError());
        if (refusal)
            e.code = refusal->sqlState;
        throw e;
    }
    if (postgres()) {
        QSqlQuery q(db_);
        Exec(q, QStringLiteral("SELECT to_regclass('telvaro_archive') IS NOT NULL, "
                               "to_regclass('telvaro_record') IS NOT NULL"));
        q.next();
        const bool marked = q.value(0).toBool();
        if (!marked && q.value(1).toBool())
            throw Error(QStringLiteral("Baza danych %1 zawiera tabelę telvaro_record, ale nie jest "
                                       "archiwum pomiarów; nie zostanie zmieniona")
                            .arg(ArchiveDescription(settings_)));
        if (!PostgresHandle(db_))
            throw Error(QStringLiteral("Sterownik QPSQL nie udostępnia połączenia libpq"));
        if (!marked)
            createSchema();
        Exec(q, QStringLiteral("SELECT max(version) FROM telvaro_archive"));
        q.next();
        const int version = q.value(0).toInt();
        q.finish();
        if (version == 1)
            convertPostgres();
        else if (version != PostgresSchemaVersion)
            throw Error(QStringLiteral("Archiwum %1 ma nieznaną wersję %2")
                            .arg(ArchiveDescription(settings_), q.value(0).toString()));
        Exec(q, QStringLiteral("SELECT count(*) FROM pg_attribute WHERE attrelid = "
                               "'telvaro_listing'::regclass AND attname = 'number' AND "
                               "NOT attisdropped"));
        q.next();
        if (q.value(0).toInt() == 0) {
            if (!db_.transaction())
                throw DatabaseError(db_.lastError());
            for (const char* sql : PostgresListingNumbers)
                Exec(q, QString::fromLatin1(sql));
            if (!db_.commit())
                throw DatabaseError(db_.lastError());
        }
    } else {
        sqlite_ = SqliteHandle(db_);
        if (!sqlite_)
            throw Error(QStringLiteral("Sterownik QSQLITE nie udostępnia połączenia SQLite"));
        checkSqliteFile();
    }
    return true;
}

// Refuses what is not an archive before anything is written to the file: a
// file that is no database, or a database of another program.
void RecordArchive::checkSqliteFile()
{
    const QString name = QDir::toNativeSeparators(settings_.file);
    QSqlQuery q(db_);
    // The mark and the objects are read in one read transaction: another
    // station making the schema of a new file meanwhile commits both at once,
    // and read apart they would show its tables without its mark, a foreign
    // file.
    Exec(q, QStringLiteral("BEGIN"));
    auto endRead = qScopeGuard([&q] { q.exec(QStringLiteral("COMMIT")); });
    if (!q.exec(QStringLiteral("PRAGMA application_id")) || !q.next()) {
        DatabaseError e(q.lastError());
        // Only what SQLite cannot read as a database is a foreign file; a
        // folder it cannot write or another program's lock keep it from
        // reading an archive as well.
        const int code = e.code.toInt() & 0xff;
        if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT)
            e.sentence = QStringLiteral("Plik %1 nie jest archiwum pomiarów (uszkodzony albo obcy "
                                        "plik); nie zostanie nadpisany")
                             .arg(name);
        throw e;
    }
    const qint64 id = q.value(0).toLongLong();
    Exec(q, QString::fromLatin1(ForeignObjectsSql));
    q.next();
    const qint64 objects = q.value(0).toLongLong();
    q.finish();
    endRead.dismiss();
    Exec(q, QStringLiteral("COMMIT"));
    if (id != SqliteApplicationId && (id != 0 || objects != 0))
        throw Error(QStringLiteral("Plik %1 jest bazą danych innego programu, nie archiwum "
                                   "pomiarów; nie zostanie nadpisany")
                        .arg(name));
    // Turning a new file to WAL takes it for a moment alone, and SQLite gives
    // up at once rather than wait while another station opens the same file
    // (its busy timeout is not asked there): so it is tried again for a while.
    for (int attempt = 1;; ++attempt) {
        if (q.exec(QStringLiteral("PRAGMA journal_mode=WAL")))
            break;
        const DatabaseError e(q.lastError());
        if ((e.code.toInt() & 0xff) != SQLITE_BUSY || attempt == WalSwitchAttempts)
            throw e;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Exec(q, QStringLiteral("PRAGMA synchronous=FULL"));
    // A reply's blocks land on the last pages of the table and of its index; a
    // cache that holds those, the index's inner pages and the pages of a
    // catch-up transaction (CatchUpChunk records) keeps SQLite from spilling
    // them to the WAL before the commit, and a longer WAL between checkpoints
    // copies such a page to the file once for many replies. Writing needs
    // 2 MiB of it (WriterCacheKiB); the rest keeps what reads met
    // (SqliteCacheKiB).
    Exec(q, QStringLiteral("PRAGMA cache_size=-%1").arg(cacheKiB_));
    Exec(q, QStringLiteral("PRAGMA wal_autocheckpoint=%1").arg(WalCheckpointPages));
    if (id == 0 && createSqliteSchema())
        return;
    Exec(q, QStringLiteral("PRAGMA user_version"));
    q.next();
    const int version = q.value(0).toInt();
    // No statement of the connection may run while the rows are dropped.
    q.finish();
    if (version >= 1 && version <= 3)
        convertOlder();
    else if (version != SqliteSchemaVersion)
        throw Error(QStringLiteral("Archiwum %1 ma nieznaną wersję %2")
                        .arg(name, QString::number(version)));
}

// Makes the schema in an empty file; false when another station made it
// first, while this one waited for the file.
bool RecordArchive::createSqliteSchema()
{
    Exec(sqlite_, "BEGIN IMMEDIATE");
    try {
        Statement mark(sqlite_, QByteArrayLiteral("PRAGMA application_id"));
        const qint64 id = mark.Next() ? mark.Integer(0) : 0;
        sqlite3_reset(mark.statement);
        if (id == SqliteApplicationId) {
            Exec(sqlite_, "COMMIT");
            return false;
        }
        Statement objects(sqlite_, QByteArray(ForeignObjectsSql));
        if (id != 0 || (objects.Next() && objects.Integer(0) != 0))
            throw Error(QStringLiteral("Plik %1 jest bazą danych innego programu, nie archiwum "
                                       "pomiarów; nie zostanie nadpisany")
                            .arg(QDir::toNativeSeparators(settings_.file)));
        sqlite3_reset(objects.statement);
        for (const char* sql : SqliteSchema)
            Exec(sqlite_, sql);
        for (const char* sql : BlockSchema)
            Exec(sqlite_, sql);
        AddBlockSources(sqlite_);
        Exec(sqlite_, QStringLiteral("PRAGMA application_id=%1; PRAGMA user_version=%2")
                          .arg(SqliteApplicationId)
                          .arg(SqliteSchemaVersion)
                          .toUtf8()
                          .constData());
        Exec(sqlite_, "COMMIT");
        return true;
    } catch (...) {
        if (!sqlite3_get_autocommit(sqlite_))
            sqlite3_exec(sqlite_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// The rows of version 1 become blocks, the listings of versions 1 and 2 get
// their numbers and the blocks of versions 1 to 3 their sources (none: no
// block of theirs is merged) and the merge its position, in one write
// transaction, which sees what another
// station did while this one waited (it may have converted the file
// already); a failure rolls everything back and names the file.
void RecordArchive::convertOlder()
{
    qint64 total = -1;
    try {
        Exec(sqlite_, "BEGIN IMMEDIATE");
        Statement version(sqlite_, QByteArrayLiteral("PRAGMA user_version"));
        const qint64 now = version.Next() ? version.Integer(0) : 0;
        sqlite3_reset(version.statement);
        if (now == 1)
            total = ConvertRowsToBlocks(sqlite_, progress_);
        if (now == 1 || now == 2) {
            Exec(sqlite_, SqliteListingNumbers);
            Exec(
                sqlite_,
                (QByteArray("UPDATE telvaro_listing SET number = ") + ListedNumberSql).constData());
        }
        if (now >= 1 && now <= 3) {
            AddBlockSources(sqlite_);
            Exec(sqlite_, QStringLiteral("PRAGMA user_version=%1")
                              .arg(SqliteSchemaVersion)
                              .toUtf8()
                              .constData());
        } else if (now != SqliteSchemaVersion) {
            throw Error(QStringLiteral("Archiwum %1 ma nieznaną wersję %2")
                            .arg(QDir::toNativeSeparators(settings_.file), QString::number(now)));
        }
        Exec(sqlite_, "COMMIT");
    } catch (const Error& e) {
        const int systemError = sqlite3_system_errno(sqlite_);
        if (!sqlite3_get_autocommit(sqlite_))
            sqlite3_exec(sqlite_, "ROLLBACK", nullptr, nullptr, nullptr);
        const auto* db = dynamic_cast<const DatabaseError*>(&e);
        const auto* failure = dynamic_cast<const SqliteFailure*>(&e);
        if (!db && !failure)
            throw;
        DatabaseError why = failure ? SqliteError(*failure) : *db;
        AddSystemError(why, systemError);
        why.sentence = ConversionSentence(why, settings_);
        throw why;
    }
    if (total < 0)
        return;
    // The rows' pages are free now; the file gives them back to the disk. A
    // file that cannot be made smaller now is converted all the same.
    sqlite3_exec(sqlite_, "VACUUM", nullptr, nullptr, nullptr);
    if (progress_)
        progress_(total, total);
}

// Under the writers' lock, so that of two stations that find the database
// empty one makes the schema and the other finds it made.
void RecordArchive::createSchema()
{
    PGconn* conn = PostgresHandle(db_);
    BeginPostgresWrite(conn);
    try {
        QSqlQuery q(db_);
        // Read from the catalog's rows, not by to_regclass: the server's
        // cache of names still holds this connection's look before the lock
        // (no such table), and the schema that another station committed
        // meanwhile would be made again.
        Exec(q, QStringLiteral("SELECT EXISTS (SELECT 1 FROM pg_tables WHERE schemaname = "
                               "current_schema() AND tablename = 'telvaro_archive')"));
        q.next();
        const bool made = q.value(0).toBool();
        q.finish();
        if (!made) {
            for (const char* sql : PostgresSchema)
                Exec(q, QString::fromLatin1(sql));
            for (size_t i = 0; i < PostgresRecordSchemaSize; ++i)
                PostgresExec(conn, PostgresRecordSchema[i]);
            Exec(q, QStringLiteral("INSERT INTO telvaro_archive (version) VALUES (%1)")
                        .arg(PostgresSchemaVersion));
        }
        if (!db_.commit())
            throw DatabaseError(db_.lastError());
    } catch (...) {
        if (db_.isOpen())
            db_.rollback();
        throw;
    }
}

// The rows of version 1 go to the month partitions of version 2 in one
// transaction under the writers' lock: a station that waited for another's
// conversion finds version 2 and converts nothing. A failure rolls everything
// back and names the server.
void RecordArchive::convertPostgres()
{
    PGconn* conn = PostgresHandle(db_);
    qint64 total = -1;
    try {
        BeginPostgresWrite(conn);
        QSqlQuery q(db_);
        Exec(q, QStringLiteral("SELECT max(version) FROM telvaro_archive"));
        q.next();
        const int now = q.value(0).toInt();
        q.finish();
        if (now == 1) {
            Exec(q, QStringLiteral("SELECT count(*) FROM pg_attribute WHERE attrelid = "
                                   "'telvaro_listing'::regclass AND attname = 'number' AND "
                                   "NOT attisdropped"));
            q.next();
            const bool numbered = q.value(0).toInt() > 0;
            q.finish();
            if (!numbered)
                for (const char* sql : PostgresListingNumbers)
                    Exec(q, QString::fromLatin1(sql));
            total = ConvertPostgresRows(conn, progress_);
            Exec(q, QStringLiteral("UPDATE telvaro_archive SET version = %1")
                        .arg(PostgresSchemaVersion));
        } else if (now != PostgresSchemaVersion) {
            throw Error(QStringLiteral("Archiwum %1 ma nieznaną wersję %2")
                            .arg(ArchiveDescription(settings_), QString::number(now)));
        }
        if (!db_.commit())
            throw DatabaseError(db_.lastError());
    } catch (const Error& e) {
        const bool lost = connectionLost();
        if (!lost)
            db_.rollback();
        const auto* db = dynamic_cast<const DatabaseError*>(&e);
        const auto* failure = dynamic_cast<const PostgresFailure*>(&e);
        if (!db && !failure)
            throw;
        DatabaseError why =
            failure ? DatabaseError(failure->message(), failure->sqlState, false) : *db;
        why.sentence = PostgresConversionSentence(why, settings_, lost);
        throw why;
    }
    if (total >= 0 && progress_)
        progress_(total, total);
}

void RecordArchive::Reconfigure(ArchiveSettings settings)
{
    close();
    settings_ = std::move(settings);
    fault_.clear();
    faultDetails_.clear();
    faultReported_ = false;
    if (Open())
        Retry();
}

void RecordArchive::SetMaster(const QString& master)
{
    for (size_t i = 0; i < masters_.size(); ++i) {
        if (masters_[i].address == master) {
            master_ = qint32(i);
            return;
        }
    }
    masters_.push_back({NotNull(master), -1});
    idsPending_ = true;
    master_ = qint32(masters_.size() - 1);
}

void RecordArchive::Store(const std::vector<MeasuredRecord>& records, std::vector<char>* isNew)
{
    if (isNew)
        isNew->assign(records.size(), 1);
    if (records.empty())
        return;
    if (master_ < 0)
        SetMaster(QString());
    const bool alone = backlog_.empty();
    enqueue(records);
    // While the archive is behind, the records only wait: Retry, on its own
    // time, finds out whether it works again, so the passes never wait for it.
    if (!fault_.isEmpty())
        return;
    writeBacklog(backlog_.size(), alone ? isNew : nullptr);
}

void RecordArchive::Store(const std::vector<MasterBatch>& batches, std::vector<char>* isNew)
{
    size_t total = 0;
    for (const MasterBatch& b : batches)
        total += b.records.size();
    if (isNew)
        isNew->assign(total, 1);
    if (total == 0)
        return;
    const bool alone = backlog_.empty();
    for (const MasterBatch& b : batches) {
        if (b.records.empty())
            continue;
        SetMaster(b.master);
        enqueue(b.records);
    }
    if (!fault_.isEmpty())
        return;
    writeBacklog(backlog_.size(), alone ? isNew : nullptr);
}

void RecordArchive::enqueue(const std::vector<MeasuredRecord>& records)
{
    for (const MeasuredRecord& r : records) {
        if (backlog_.size() >= backlogLimit_) {
            ++lost_;
            continue;
        }
        backlog_.push_back({master_, listingOf(r), r.sensor,
                            DeviceTimeKey(r.yearMonth, r.day, r.hour, r.minute, r.second),
                            r.reading, r.receivedMs});
    }
}

size_t RecordArchive::ListingViewHash::operator()(const ListingView& v) const
{
    return qHashMulti(0, v.value, v.unit, v.current);
}

namespace
{

bool Same(const QString& a, const QString& b)
{
    return a.constData() == b.constData() && a.size() == b.size();
}

} // namespace

size_t RecordArchive::stringsHash(const StringsSlot& slot)
{
    quint64 h = 0;
    for (int i = 0; i < 3; ++i)
        h = (h ^ quint64(quintptr(slot.data[i])) ^ (quint64(quint32(slot.size[i])) << 47)) *
            0x9e3779b97f4a7c15u;
    return size_t(h ^ (h >> 29));
}

void RecordArchive::addStrings(const StringsSlot& slot, const MeasuredRecord& r)
{
    if (byStrings_.empty() || (byStringsUsed_ + 1) * 2 > byStrings_.size()) {
        std::vector<StringsSlot> old;
        if (byStringsUsed_ + 1 > MostStrings) {
            pins_.clear();
            byStringsUsed_ = 0;
            byStrings_.assign(FirstStringsSlots, {});
        } else {
            old.swap(byStrings_);
            byStrings_.assign(std::max(FirstStringsSlots, old.size() * 2), {});
        }
        const size_t mask = byStrings_.size() - 1;
        for (const StringsSlot& e : old) {
            if (e.listing < 0)
                continue;
            size_t at = stringsHash(e) & mask;
            while (byStrings_[at].listing >= 0)
                at = (at + 1) & mask;
            byStrings_[at] = e;
        }
    }
    StringsSlot made = slot;
    const Listing& l = listings_[size_t(made.listing)];
    if (!(Same(l.value, r.value) && Same(l.unit, r.unit) && Same(l.current, r.current))) {
        made.pin = qint32(pins_.size());
        pins_.push_back({r.value, r.unit, r.current});
    }
    const size_t mask = byStrings_.size() - 1;
    size_t at = stringsHash(made) & mask;
    while (byStrings_[at].listing >= 0)
        at = (at + 1) & mask;
    byStrings_[at] = made;
    ++byStringsUsed_;
}

qint32 RecordArchive::listingOf(const MeasuredRecord& r)
{
    StringsSlot looked;
    const QString* strings[3] = {&r.value, &r.unit, &r.current};
    for (int i = 0; i < 3; ++i) {
        looked.data[i] = strings[i]->constData();
        looked.size[i] = qint32(std::min<qsizetype>(strings[i]->size(), 0x7fffffff));
    }
    if (!byStrings_.empty()) {
        const size_t mask = byStrings_.size() - 1;
        for (size_t at = stringsHash(looked) & mask; byStrings_[at].listing >= 0;
             at = (at + 1) & mask) {
            const StringsSlot& slot = byStrings_[at];
            if (std::equal(std::begin(slot.data), std::end(slot.data), std::begin(looked.data)) &&
                std::equal(std::begin(slot.size), std::end(slot.size), std::begin(looked.size)))
                return slot.listing;
        }
    }

    const ListingView view{r.value, r.unit, r.current};
    const bool remembered = r.sensor >= 0 && r.sensor < RememberedSensors;
    qint32 index = -1;
    if (remembered) {
        if (size_t(r.sensor) >= lastListing_.size())
            lastListing_.resize(size_t(r.sensor) + 1, -1);
        const qint32 last = lastListing_[size_t(r.sensor)];
        if (last >= 0) {
            const Listing& l = listings_[size_t(last)];
            if (ListingView{l.value, l.unit, l.current} == view)
                index = last;
        }
    }
    if (index < 0) {
        const auto it = listingIndex_.find(view);
        if (it != listingIndex_.end()) {
            index = it->second;
        } else {
            idsPending_ = true;
            listings_.push_back(
                {NotNull(r.value), NotNull(r.unit), NotNull(r.current), r.scaled, -1});
            const Listing& l = listings_.back();
            index = qint32(listings_.size() - 1);
            listingIndex_.emplace(ListingView{l.value, l.unit, l.current}, index);
        }
        if (remembered)
            lastListing_[size_t(r.sensor)] = index;
    }
    looked.listing = index;
    addStrings(looked, r);
    return index;
}

bool RecordArchive::Retry(size_t limit)
{
    if (backlog_.empty() && fault_.isEmpty())
        return true;
    // A failed attempt closed the archive (fail), so this one opens it anew:
    // what the operator mended since (a file's mode, the folder, the server)
    // counts only on a new connection, as SQLite keeps what it found at the
    // open, a read-only -shm, for as long as the connection lives.
    if (!writeBacklog(limit, nullptr))
        return false;
    if (backlog_.empty()) {
        fault_.clear();
        faultDetails_.clear();
        faultReported_ = false;
    }
    return backlog_.empty();
}

bool RecordArchive::writeBacklog(size_t limit, std::vector<char>* isNew)
{
    size_t written = 0;
    try {
        ensureOpen();
        const size_t n = std::min(limit, backlog_.size());
        // Whether each record was new is told for the records of one reply,
        // written in one transaction.
        if (isNew && n > CatchUpChunk)
            isNew = nullptr;
        while (written < n) {
            const size_t end = std::min(n - written, CatchUpChunk);
            begin();
            resolveIds(0, end);
            writeChunk(0, end, isNew);
            commit();
            backlog_.erase(backlog_.begin(), backlog_.begin() + qsizetype(end));
            written += end;
        }
        if (sqlite_ && backlog_.empty())
            mergeAfterStore();
        return true;
    } catch (const Error& e) {
        // The system's reason before the rollback, which may make calls of its own.
        const int systemError = sqlite_ ? sqlite3_system_errno(sqlite_) : 0;
        rollback();
        fail(e, systemError);
        return false;
    }
}

// SQLite: the write lock first (BEGIN IMMEDIATE), so that the look for
// records stored before sees every other station's commits and none comes
// between it and the insert.
// PostgreSQL: the writers' lock first (BeginPostgresWrite), so that records
// are committed in the order of their seq.
void RecordArchive::begin()
{
    if (sqlite_)
        Exec(sqlite_, "BEGIN IMMEDIATE");
    else
        BeginPostgresWrite(PostgresHandle(db_));
}

void RecordArchive::commit()
{
    if (sqlite_)
        Exec(sqlite_, "COMMIT");
    else if (!db_.commit())
        throw DatabaseError(db_.lastError());
}

void RecordArchive::rollback()
{
    if (!IsOpen())
        return;
    if (!sqlite_)
        db_.rollback();
    else if (!sqlite3_get_autocommit(sqlite_))
        sqlite3_exec(sqlite_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void RecordArchive::resolveIds(size_t begin, size_t end)
{
    // Once every MASTER and listing has its id, a chunk has nothing to look
    // up: the look at each record would cost as much as its block's bytes.
    if (!idsPending_)
        return;
    Statements& s = statements_;
    const auto last = backlog_.cbegin() + qsizetype(end);
    for (auto it = backlog_.cbegin() + qsizetype(begin); it != last; ++it) {
        const Pending& p = *it;
        Master& m = masters_[size_t(p.master)];
        if (m.dbId < 0) {
            QSqlQuery& insert =
                statement(s.insertMaster, QStringLiteral("INSERT INTO telvaro_master (address) "
                                                         "VALUES (?) ON CONFLICT DO NOTHING"));
            insert.bindValue(0, m.address);
            Exec(insert);
            QSqlQuery& select = statement(
                s.selectMaster, QStringLiteral("SELECT id FROM telvaro_master WHERE address = ?"));
            select.bindValue(0, m.address);
            Exec(select);
            if (!select.next())
                throw Error(QStringLiteral("Nie znaleziono adresu MASTER w archiwum"));
            m.dbId = select.value(0).toLongLong();
            select.finish();
        }
        Listing& l = listings_[size_t(p.listing)];
        if (l.dbId < 0 && sqlite_) {
            resolveSqliteListing(l);
        } else if (l.dbId < 0) {
            QSqlQuery& insert =
                statement(s.insertListing,
                          QStringLiteral("INSERT INTO telvaro_listing (value, unit, current, "
                                         "number) VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING"));
            insert.bindValue(0, l.value);
            insert.bindValue(1, l.unit);
            insert.bindValue(2, l.current);
            insert.bindValue(3, std::isnan(l.number) ? QVariant(QMetaType::fromType<double>())
                                                     : QVariant(l.number));
            Exec(insert);
            QSqlQuery& select = statement(s.selectListing,
                                          QStringLiteral("SELECT id FROM telvaro_listing WHERE "
                                                         "value = ? AND unit = ? AND current = ?"));
            select.bindValue(0, l.value);
            select.bindValue(1, l.unit);
            select.bindValue(2, l.current);
            Exec(select);
            if (!select.next())
                throw Error(QStringLiteral("Nie znaleziono tekstów rekordu w archiwum"));
            l.dbId = select.value(0).toLongLong();
            select.finish();
        }
    }
    if (begin == 0 && end == backlog_.size())
        idsPending_ = false;
}

// A reply brings new texts for most of its records while a station is young:
// SQLite's own calls store them for a fraction of what Qt SQL's binding costs.
void RecordArchive::resolveSqliteListing(Listing& l)
{
    if (!sqliteListingInsert_)
        sqliteListingInsert_.reset(Prepared(
            sqlite_, "INSERT INTO telvaro_listing (value, unit, current, number) VALUES (?1, ?2, "
                     "?3, ?4) ON CONFLICT DO NOTHING RETURNING id"));
    if (!sqliteListingSelect_)
        sqliteListingSelect_.reset(
            Prepared(sqlite_, "SELECT id FROM telvaro_listing WHERE value = ?1 AND unit = ?2 AND "
                              "current = ?3"));
    auto bindTexts = [&l](sqlite3_stmt* s) {
        sqlite3_bind_text16(s, 1, l.value.utf16(), int(l.value.size() * 2), SQLITE_STATIC);
        sqlite3_bind_text16(s, 2, l.unit.utf16(), int(l.unit.size() * 2), SQLITE_STATIC);
        sqlite3_bind_text16(s, 3, l.current.utf16(), int(l.current.size() * 2), SQLITE_STATIC);
    };
    // Another station may have stored the same texts: then its id is found.
    for (sqlite3_stmt* s : {sqliteListingInsert_.get(), sqliteListingSelect_.get()}) {
        bindTexts(s);
        if (s == sqliteListingInsert_.get()) {
            if (std::isnan(l.number))
                sqlite3_bind_null(s, 4);
            else
                sqlite3_bind_double(s, 4, l.number);
        }
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW)
            l.dbId = sqlite3_column_int64(s, 0);
        // RETURNING hands its row before the statement is done: it finishes
        // with the reset.
        const int done = sqlite3_reset(s);
        if ((rc != SQLITE_ROW && rc != SQLITE_DONE) || done != SQLITE_OK) {
            const DatabaseError why = SqliteError(sqlite_);
            sqlite3_clear_bindings(s);
            throw why;
        }
        sqlite3_clear_bindings(s);
        if (l.dbId >= 0)
            return;
    }
    throw Error(QStringLiteral("Nie znaleziono tekstów rekordu w archiwum"));
}

QSqlQuery& RecordArchive::statement(std::unique_ptr<QSqlQuery>& query, const QString& sql)
{
    if (!query) {
        auto q = std::make_unique<QSqlQuery>(db_);
        Prepare(*q, sql);
        query = std::move(q);
    }
    return *query;
}

void RecordArchive::StatementDeleter::operator()(sqlite3_stmt* statement) const
{
    sqlite3_finalize(statement);
}

// The records of each MASTER's sensor go in blocks, in the order of device
// time and reading, without those stored before: the blocks of the sensor
// whose range overlaps theirs (none while replies move on) are read for them.
// A record that comes twice in the chunk is kept the first time.
void RecordArchive::writeSqliteChunk(size_t begin, size_t end, std::vector<char>* isNew)
{
    if (!sqliteInsert_)
        sqliteInsert_.reset(Prepared(sqlite_, InsertBlockSql));
    if (!sqliteStored_)
        sqliteStored_.reset(Prepared(
            sqlite_, "SELECT n, t_first, received, data, sources FROM telvaro_block WHERE "
                     "master = ?1 AND sensor = ?2 AND t_last BETWEEN ?3 AND ?4 AND t_first <= ?5"));
    // The records by series, each series in the order the records came, which
    // is the order of device time in a reply; sorted where it is not.
    struct Entry {
        qint64 deviceTime, reading;
        size_t at;
    };
    std::vector<Entry> order(end - begin);
    std::vector<quint32> seriesOf(end - begin);
    struct Series {
        quint64 key; // MASTER's index and sensor
        size_t count = 0, start = 0;
    };
    std::vector<Series> series;
    {
        // An open-addressed table of the chunk's series, twice as large as the
        // chunk's records could make.
        int bits = 4;
        while ((size_t(1) << bits) < 2 * (end - begin))
            ++bits;
        std::vector<qint32> table(size_t(1) << bits, -1);
        size_t i = 0;
        for (auto it = backlog_.cbegin() + qsizetype(begin),
                  last = backlog_.cbegin() + qsizetype(end);
             it != last; ++it, ++i) {
            const quint64 key = (quint64(quint32(it->master)) << 32) | quint32(it->sensor);
            size_t slot = size_t((key * 0x9e3779b97f4a7c15u) >> (64 - bits));
            while (table[slot] >= 0 && series[size_t(table[slot])].key != key)
                slot = (slot + 1) & ((size_t(1) << bits) - 1);
            if (table[slot] < 0) {
                table[slot] = qint32(series.size());
                series.push_back({key});
            }
            seriesOf[i] = quint32(table[slot]);
            ++series[size_t(table[slot])].count;
        }
        size_t start = 0;
        for (Series& g : series) {
            g.start = start;
            start += g.count;
            g.count = 0;
        }
        i = 0;
        for (auto it = backlog_.cbegin() + qsizetype(begin),
                  last = backlog_.cbegin() + qsizetype(end);
             it != last; ++it, ++i) {
            Series& g = series[seriesOf[i]];
            order[g.start + g.count++] = {it->deviceTime, it->reading, begin + i};
        }
    }
    auto earlier = [](const Entry& a, const Entry& b) {
        return a.deviceTime != b.deviceTime ? a.deviceTime < b.deviceTime : a.reading < b.reading;
    };
    std::vector<BlockRecord> run, stored;
    std::vector<size_t> runAt;
    sqlite3_stmt* find = sqliteStored_.get();
    for (const Series& g : series) {
        const qint64 master = masters_[size_t(g.key >> 32)].dbId;
        const auto sensor = qint32(quint32(g.key));
        const auto from = order.begin() + qsizetype(g.start), to = from + qsizetype(g.count);
        // The first of equal records stays first.
        if (!std::is_sorted(from, to, earlier))
            std::stable_sort(from, to, earlier);
        run.clear();
        runAt.clear();
        for (auto e = from; e != to; ++e) {
            const bool again = !run.empty() && run.back().deviceTime == e->deviceTime &&
                               run.back().reading == e->reading;
            if (isNew)
                (*isNew)[e->at] = !again;
            if (again)
                continue;
            const Pending& p = backlog_[e->at];
            run.push_back(
                {p.deviceTime, p.reading, listings_[size_t(p.listing)].dbId, p.receivedMs});
            runAt.push_back(e->at);
        }

        const qint64 first = run.front().deviceTime, last = run.back().deviceTime;
        sqlite3_bind_int64(find, 1, master);
        sqlite3_bind_int64(find, 2, sensor);
        sqlite3_bind_int64(find, 3, first);
        sqlite3_bind_int64(find, 4,
                           last > std::numeric_limits<qint64>::max() - BlockSpan
                               ? std::numeric_limits<qint64>::max()
                               : last + BlockSpan);
        sqlite3_bind_int64(find, 5, last);
        stored.clear();
        for (;;) {
            const int rc = sqlite3_step(find);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW) {
                const DatabaseError why = SqliteError(sqlite_);
                sqlite3_reset(find);
                throw why;
            }
            DecodeBlockRow(find, 0, first, last, stored);
        }
        sqlite3_reset(find);
        if (!stored.empty()) {
            auto before = [](const BlockRecord& a, const BlockRecord& b) {
                return a.deviceTime != b.deviceTime ? a.deviceTime < b.deviceTime
                                                    : a.reading < b.reading;
            };
            std::sort(stored.begin(), stored.end(), before);
            size_t kept = 0;
            auto s = stored.cbegin();
            for (size_t i = 0; i < run.size(); ++i) {
                while (s != stored.cend() && before(*s, run[i]))
                    ++s;
                if (s != stored.cend() && !before(run[i], *s)) {
                    if (isNew)
                        (*isNew)[runAt[i]] = 0;
                    continue;
                }
                run[kept] = run[i];
                runAt[kept] = runAt[i];
                ++kept;
            }
            run.resize(kept);
        }

        const BlockRecord* b = run.data();
        const BlockRecord* e = b + run.size();
        while (b != e) {
            const qsizetype length = BlockLength(b, e);
            InsertBlock(sqliteInsert_.get(), master, sensor, b, b + length, blockBytes_);
            b += length;
        }
    }
}

qint64 RecordArchive::mergeStep(qint64 nowMs, qint64 blocks, bool* walkedAll)
{
    if (!mergeWalk_)
        mergeWalk_ = std::make_unique<MergeWalk>();
    Exec(sqlite_, "BEGIN IMMEDIATE");
    try {
        const qint64 merged = MergeBlocks(sqlite_, *mergeWalk_, nowMs, blocks, walkedAll);
        Exec(sqlite_, "COMMIT");
        return merged;
    } catch (...) {
        if (!sqlite3_get_autocommit(sqlite_))
            sqlite3_exec(sqlite_, "ROLLBACK", nullptr, nullptr, nullptr);
        // The walk went past blocks whose runs the rollback undid.
        mergeWalk_.reset();
        throw;
    }
}

// Between the station's transactions, a bounded step: the records it
// merges are an hour old, so nothing waits for them, and the writer's next
// transaction waits for at most one step.
void RecordArchive::mergeAfterStore()
{
    if (!merging_)
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 steady = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    if (!mergeMore_ && lastMergeMs_ != 0 && steady - lastMergeMs_ < MergePauseMs)
        return;
    lastMergeMs_ = steady;
    // Another station's transaction is not waited for: the next step comes.
    sqlite3_busy_timeout(sqlite_, 0);
    try {
        bool all = true;
        mergeStep(now, MergeStepBlocks, &all);
        mergeMore_ = !all;
    } catch (const Error&) {
        // What failed is the write's as well and shows at the next Store;
        // the blocks stay as they were.
        mergeMore_ = false;
    }
    sqlite3_busy_timeout(sqlite_, SqliteBusyMs);
}

void RecordArchive::writeChunk(size_t begin, size_t end, std::vector<char>* isNew)
{
    if (sqlite_) {
        writeSqliteChunk(begin, end, isNew);
        return;
    }
    std::vector<PostgresRow>& rows = postgresBatch_;
    rows.clear();
    rows.reserve(end - begin);
    for (auto it = backlog_.cbegin() + qsizetype(begin), last = backlog_.cbegin() + qsizetype(end);
         it != last; ++it) {
        const Listing& l = listings_[size_t(it->listing)];
        rows.push_back({it->deviceTime, it->reading, it->receivedMs, l.number,
                        qint32(masters_[size_t(it->master)].dbId), it->sensor, qint32(l.dbId)});
    }
    postgresRows_->Write(PostgresHandle(db_), rows, isNew ? &postgresNew_ : nullptr);
    if (isNew)
        std::copy(postgresNew_.begin(), postgresNew_.end(), isNew->begin() + qsizetype(begin));
}

void RecordArchive::fail(const Error& e, int systemError)
{
    FaultText text;
    if (const auto* db = dynamic_cast<const DatabaseError*>(&e); db && !postgres()) {
        DatabaseError withReason = *db;
        AddSystemError(withReason, systemError);
        text = FaultOf(withReason, settings_, false);
    } else {
        text = FaultOf(e, settings_, connectionLost());
    }
    if (fault_.isEmpty())
        faultReported_ = false;
    fault_ = std::move(text.sentence);
    faultDetails_ = std::move(text.details);
    close();
}

std::optional<QString> RecordArchive::TakeFaultToReport()
{
    if (fault_.isEmpty() || faultReported_)
        return std::nullopt;
    faultReported_ = true;
    return fault_;
}

// What the database said goes to the operator as the archive's sentence (the
// caller's box has no room for libpq's lines); a connection that failed is
// opened anew by the next call.
template <typename Reading> auto RecordArchive::toldAsSentence(Reading&& reading)
{
    auto told = [this](const Error& e, bool lost) {
        const QString sentence = FaultOf(e, settings_, lost).sentence;
        close();
        return Error(sentence);
    };
    try {
        return reading();
    } catch (const DatabaseError& e) {
        throw told(e, connectionLost());
    } catch (const PostgresFailure& e) {
        throw told(e, connectionLost());
    } catch (const SqliteFailure& e) {
        throw told(e, false);
    }
}

void RecordArchive::Read(const ArchiveQuery& query,
                         const std::function<void(const ArchivedRecord&)>& each)
{
    toldAsSentence([&] { read(query, each); });
}

void RecordArchive::read(const ArchiveQuery& query,
                         const std::function<void(const ArchivedRecord&)>& each)
{
    ensureOpen();
    QString where, sql;
    if (!sqlite_) {
        where = QStringLiteral(" WHERE r.device_time BETWEEN ? AND ?");
        if (!query.master.isEmpty())
            where +=
                QStringLiteral(" AND r.master = (SELECT id FROM telvaro_master WHERE address = ?)");
        auto list = [](const QList<int>& values) {
            QStringList texts;
            for (int v : values)
                texts.append(QString::number(v));
            return texts.join(u',');
        };
        if (!query.modules.isEmpty() && !query.channels.isEmpty()) {
            QList<int> sensors;
            for (int m : query.modules)
                for (int c : query.channels)
                    sensors.append(m * 8 + c);
            where += QStringLiteral(" AND r.sensor IN (%1)").arg(list(sensors));
        } else if (!query.modules.isEmpty()) {
            where += QStringLiteral(" AND r.sensor / 8 IN (%1)").arg(list(query.modules));
        } else if (!query.channels.isEmpty()) {
            where += QStringLiteral(" AND r.sensor % 8 IN (%1)").arg(list(query.channels));
        }
        sql = QStringLiteral("SELECT r.master, r.sensor, r.device_time, r.reading, r.listing, "
                             "r.received, r.value, r.seq FROM telvaro_record r");
        if (query.master.isEmpty())
            sql += QStringLiteral(" JOIN telvaro_master m ON m.id = r.master");
        // With one MASTER its address orders nothing, and one sensor's range is
        // then read in the order of the key, without a sort.
        sql +=
            where + (query.master.isEmpty()
                         ? QStringLiteral(" ORDER BY r.device_time, r.sensor, m.address, r.reading")
                         : QStringLiteral(" ORDER BY r.device_time, r.sensor, r.reading"));
    }

    // Every statement of the read sees one state of the archive, whatever
    // another station writes meanwhile.
    if (!db_.transaction())
        throw DatabaseError(db_.lastError());
    struct Rollback {
        QSqlDatabase& db;
        bool done = false;
        ~Rollback()
        {
            // A connection the server dropped has nothing to roll back (and
            // the driver would warn of it).
            if (!done && db.isOpen())
                db.rollback();
        }
    } rollback{db_};
    if (sqlite_)
        readSqlite(query, each);
    else
        readPostgres(query, where, sql, each);
    rollback.done = true;
    if (!db_.commit())
        throw DatabaseError(db_.lastError());
}

// The series the query names: its MASTERs (ranked by their addresses, as
// SQLite orders texts: by their UTF-8 bytes) and, of each, the sensors that
// have blocks and that the query's modules and channels take.
void RecordArchive::readSqlite(const ArchiveQuery& query,
                               const std::function<void(const ArchivedRecord&)>& each)
{
    struct Address {
        qint64 id;
        QString address;
        QByteArray bytes;
    };
    std::vector<Address> masters;
    {
        Statement all(sqlite_, QByteArrayLiteral("SELECT id, address FROM telvaro_master"));
        while (all.Next()) {
            QString address = all.Text(1);
            if (query.master.isEmpty() || address == query.master) {
                QByteArray bytes = address.toUtf8();
                masters.push_back({all.Integer(0), std::move(address), std::move(bytes)});
            }
        }
    }
    std::sort(masters.begin(), masters.end(),
              [](const Address& a, const Address& b) { return a.bytes < b.bytes; });
    std::vector<qint32> named;
    const bool both = !query.modules.isEmpty() && !query.channels.isEmpty();
    if (both) {
        for (int m : query.modules)
            for (int c : query.channels)
                named.push_back(m * 8 + c);
        std::sort(named.begin(), named.end());
        named.erase(std::unique(named.begin(), named.end()), named.end());
    }
    std::vector<BlockSeries> series;
    std::vector<const QString*> addresses; // by rank
    for (const Address& m : masters) {
        const auto rank = qint32(addresses.size());
        addresses.push_back(&m.address);
        for (const qint32 sensor : both ? named : StoredSensors(sqlite_, m.id)) {
            if (!both && ((!query.modules.isEmpty() && !query.modules.contains(sensor / 8)) ||
                          (!query.channels.isEmpty() && !query.channels.contains(sensor % 8))))
                continue;
            series.push_back({m.id, sensor, rank});
        }
    }

    if (!texts_)
        texts_ = std::make_unique<ListingTexts>();
    texts_->Trim();
    ListingTexts& texts = *texts_;
    // A record of each MASTER and listing the read met, whose texts are set
    // once: a record then takes only its numbers, not three texts (whose
    // every copy counts its users, which cost more than the rest of a record).
    std::vector<std::vector<std::unique_ptr<ArchivedRecord>>> made(addresses.size());
    ArchivedRecord other; // for ids past DenseTexts
    auto recordOf = [&](const BlockSeries& s, qint64 listing) -> ArchivedRecord& {
        std::vector<std::unique_ptr<ArchivedRecord>>& ofMaster = made[size_t(s.rank)];
        const bool dense = listing >= 0 && listing < DenseTexts;
        if (dense && size_t(listing) < ofMaster.size() && ofMaster[size_t(listing)])
            return *ofMaster[size_t(listing)];
        ArchivedRecord* r = &other;
        if (dense) {
            if (size_t(listing) >= ofMaster.size())
                ofMaster.resize(std::max(size_t(listing) + 1, ofMaster.size() * 2));
            ofMaster[size_t(listing)] = std::make_unique<ArchivedRecord>();
            r = ofMaster[size_t(listing)].get();
        }
        const ListingTexts::Texts& t = texts.Of(sqlite_, listing);
        r->master = *addresses[size_t(s.rank)];
        r->value = t.value;
        r->number = t.number;
        r->unit = t.unit;
        r->current = t.current;
        return *r;
    };
    ReadBlocks(
        sqlite_, series, query.from, query.to,
        [&](const BlockSeries& s, qint64 block, const BlockRecord* b, const BlockRecord* end) {
            for (; b != end; ++b) {
                ArchivedRecord& r = recordOf(s, b->listing);
                r.sensor = s.sensor;
                r.deviceTime = b->deviceTime;
                r.reading = b->reading;
                r.receivedMs = b->receivedMs;
                r.block = block;
                each(r);
            }
        });
}

void RecordArchive::readPostgres(const ArchiveQuery& query, const QString& where,
                                 const QString& sql,
                                 const std::function<void(const ArchivedRecord&)>& each)
{
    auto run = [&](QSqlQuery& q, const QString& text) {
        q.setForwardOnly(true);
        if (!q.prepare(text))
            throw DatabaseError(q.lastError());
        q.addBindValue(query.from);
        q.addBindValue(query.to);
        if (!query.master.isEmpty())
            q.addBindValue(query.master);
        Exec(q);
    };
    {
        QSqlQuery q(db_);
        Exec(q, QStringLiteral("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY"));
    }
    // The rows come back as integers: the driver makes a QString of every
    // text column of every row, while a range holds few distinct texts. They
    // are read first, each once, because a forward-only query of PostgreSQL
    // leaves no room for another query on the connection while it runs.
    QHash<qint64, QString> addresses;
    struct Texts {
        QString value, unit, current;
    };
    QHash<qint64, Texts> texts;
    {
        QSqlQuery q(db_);
        q.setForwardOnly(true);
        Exec(q, QStringLiteral("SELECT id, address FROM telvaro_master"));
        while (q.next())
            addresses.insert(q.value(0).toLongLong(), q.value(1).toString());
        run(q, QStringLiteral("SELECT id, value, unit, current FROM telvaro_listing "
                              "WHERE id IN (SELECT r.listing FROM telvaro_record r") +
                   where + u')');
        while (q.next())
            texts.insert(q.value(0).toLongLong(),
                         {q.value(1).toString(), q.value(2).toString(), q.value(3).toString()});
        if (q.lastError().isValid())
            throw DatabaseError(q.lastError());
    }

    QSqlQuery q(db_);
    run(q, sql);
    qint64 masterId = -1, listingId = -1;
    ArchivedRecord r;
    while (q.next()) {
        const qint64 m = q.value(0).toLongLong();
        if (m != masterId) {
            r.master = AddressOf(addresses, m);
            masterId = m;
        }
        r.sensor = q.value(1).toInt();
        r.deviceTime = q.value(2).toLongLong();
        r.reading = q.value(3).toLongLong();
        const qint64 l = q.value(4).toLongLong();
        if (l != listingId) {
            const auto it = texts.constFind(l);
            if (it == texts.constEnd())
                throw Error(QStringLiteral("Nie znaleziono tekstów rekordu w archiwum"));
            r.value = it->value;
            r.unit = it->unit;
            r.current = it->current;
            listingId = l;
        }
        r.receivedMs = q.value(5).toLongLong();
        // The row's own number: a plant's SQL reads the same.
        r.number = q.isNull(6) ? std::numeric_limits<double>::quiet_NaN() : q.value(6).toDouble();
        r.block = q.value(7).toLongLong();
        each(r);
    }
    if (q.lastError().isValid())
        throw DatabaseError(q.lastError());
    q.finish();
}

qint64 RecordArchive::Count()
{
    return toldAsSentence([this] {
        ensureOpen();
        QSqlQuery q(db_);
        Exec(q, sqlite_ ? QStringLiteral("SELECT coalesce(sum(n), 0) FROM telvaro_block")
                        : QStringLiteral("SELECT count(*) FROM telvaro_record"));
        q.next();
        return q.value(0).toLongLong();
    });
}

qint64 RecordArchive::Merge(qint64 nowMs, qint64 blocks, bool* walkedAll)
{
    if (walkedAll)
        *walkedAll = true;
    return toldAsSentence([&]() -> qint64 {
        ensureOpen();
        return sqlite_ ? mergeStep(nowMs, blocks, walkedAll) : 0;
    });
}

qint64 RecordArchive::Follow(qint64 after, const std::function<void(const ArchivedRecord&)>& each,
                             qint64 blocks)
{
    return toldAsSentence([&]() -> qint64 {
        ensureOpen();
        if (!sqlite_)
            return followPostgres(after, each, blocks);
        // One state of the archive: a block's MASTER is among those read first.
        Exec(sqlite_, "BEGIN");
        struct End {
            sqlite3* db;
            ~End() { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }
        } end{sqlite_};
        QHash<qint64, QString> addresses;
        {
            Statement masters(sqlite_, QByteArrayLiteral("SELECT id, address FROM telvaro_master"));
            while (masters.Next())
                addresses.insert(masters.Integer(0), masters.Text(1));
        }
        if (!texts_)
            texts_ = std::make_unique<ListingTexts>();
        texts_->Trim();
        ArchivedRecord r;
        qint64 masterId = -1, listing = -1;
        return FollowBlocks(sqlite_, after, blocks,
                            [&](qint64 master, qint32 sensor, qint64 block, const BlockRecord& b) {
                                if (master != masterId) {
                                    r.master = AddressOf(addresses, master);
                                    masterId = master;
                                }
                                r.sensor = sensor;
                                r.deviceTime = b.deviceTime;
                                r.reading = b.reading;
                                if (b.listing != listing) {
                                    const ListingTexts::Texts& t = texts_->Of(sqlite_, b.listing);
                                    r.value = t.value;
                                    r.number = t.number;
                                    r.unit = t.unit;
                                    r.current = t.current;
                                    listing = b.listing;
                                }
                                r.receivedMs = b.receivedMs;
                                r.block = block;
                                each(r);
                            });
    });
}

// The rows after seq `after` with their texts in one statement of one read
// transaction; a listing's texts are made strings only where they change.
qint64 RecordArchive::followPostgres(qint64 after,
                                     const std::function<void(const ArchivedRecord&)>& each,
                                     qint64 rows)
{
    if (!db_.transaction())
        throw DatabaseError(db_.lastError());
    struct Rollback {
        QSqlDatabase& db;
        ~Rollback()
        {
            if (db.isOpen())
                db.rollback();
        }
    } rollback{db_};
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    Exec(q, QStringLiteral("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY"));
    QHash<qint64, QString> addresses;
    Exec(q, QStringLiteral("SELECT id, address FROM telvaro_master"));
    while (q.next())
        addresses.insert(q.value(0).toLongLong(), q.value(1).toString());
    Prepare(q, QStringLiteral("SELECT r.seq, r.master, r.sensor, r.device_time, r.reading, "
                              "r.value, r.received, r.listing, l.value, l.unit, l.current FROM "
                              "telvaro_record r JOIN telvaro_listing l ON l.id = r.listing WHERE "
                              "r.seq > ? ORDER BY r.seq LIMIT ?"));
    q.addBindValue(after);
    q.addBindValue(std::max<qint64>(rows, 0));
    Exec(q);
    qint64 last = after, masterId = -1, listingId = -1;
    ArchivedRecord r;
    while (q.next()) {
        r.block = q.value(0).toLongLong();
        const qint64 m = q.value(1).toLongLong();
        if (m != masterId) {
            r.master = AddressOf(addresses, m);
            masterId = m;
        }
        r.sensor = q.value(2).toInt();
        r.deviceTime = q.value(3).toLongLong();
        r.reading = q.value(4).toLongLong();
        r.number = q.isNull(5) ? std::numeric_limits<double>::quiet_NaN() : q.value(5).toDouble();
        r.receivedMs = q.value(6).toLongLong();
        const qint64 l = q.value(7).toLongLong();
        if (l != listingId) {
            r.value = q.value(8).toString();
            r.unit = q.value(9).toString();
            r.current = q.value(10).toString();
            listingId = l;
        }
        last = r.block;
        each(r);
    }
    if (q.lastError().isValid())
        throw DatabaseError(q.lastError());
    return last;
}

QString RecordArchive::TestConnection(const ArchiveSettings& settings)
{
    RecordArchive archive(settings);
    return archive.Open() ? QString() : archive.Fault();
}
