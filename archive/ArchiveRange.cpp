#include "archive/ArchiveRange.h"

#include "archive/RecordBlocks.h"
#include "model/Error.h"

#include <QFileInfo>
#include <QHash>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <atomic>
#include <sqlite3.h>
#include <vector>

namespace
{

QString ReadError(const QSqlError& e)
{
    const QString db = e.databaseText().trimmed();
    return QStringLiteral("Nie można odczytać archiwum pomiarów: %1")
        .arg(db.isEmpty() ? e.text().trimmed() : db);
}

void Run(QSqlQuery& q)
{
    if (!q.exec())
        throw Error(ReadError(q.lastError()));
}

// The archive's ids of this MASTER ("address:port"), or of every MASTER when
// it is empty, in the order of the ids.
std::vector<qint64> MasterIds(const QSqlDatabase& db, const QString& master)
{
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (master.isEmpty()) {
        q.prepare(QStringLiteral("SELECT id FROM telvaro_master ORDER BY id"));
    } else {
        q.prepare(QStringLiteral("SELECT id FROM telvaro_master WHERE address = ?"));
        q.addBindValue(master);
    }
    Run(q);
    std::vector<qint64> ids;
    while (q.next())
        ids.push_back(q.value(0).toLongLong());
    return ids;
}

} // namespace

ArchiveRangeReader::ArchiveRangeReader() : texts_(std::make_unique<ListingTexts>())
{
    static std::atomic<int> count{0};
    connection_ = QStringLiteral("telvaro-range-%1").arg(++count);
}

ArchiveRangeReader::~ArchiveRangeReader()
{
    texts_->Release();
    if (db_.isValid())
        db_.close();
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(connection_);
}

void ArchiveRangeReader::open(const ArchiveSettings& settings)
{
    if (db_.isValid() && db_.isOpen() && settings == settings_)
        return;
    texts_->Release();
    if (db_.isValid())
        db_.close();
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(connection_);
    settings_ = settings;
    const bool postgres = settings.backend == ArchiveSettings::Backend::Postgres;
    db_ = QSqlDatabase::addDatabase(postgres ? QStringLiteral("QPSQL") : QStringLiteral("QSQLITE"),
                                    connection_);
    if (postgres) {
        ConnectTo(db_, settings);
    } else {
        // Read only: the reader never creates nor changes the station's file.
        if (!QFileInfo(settings.file).isFile())
            throw Error(QStringLiteral("Archiwum pomiarów %1 nie istnieje").arg(settings.file));
        db_.setDatabaseName(settings.file);
        db_.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=1000"));
    }
    if (!db_.open())
        throw Error(ReadError(db_.lastError()));
    // The listings' numbers; an archive that its station has not opened since
    // they came has them only as texts, made numbers here as the station will.
    // PostgreSQL: an expression of the row (r) and its listing (l); the rows
    // of version 2 carry their numbers. Each expression still holds once the
    // station has converted the database.
    numberColumn_ = postgres ? QStringLiteral("r.value") : QString::fromLatin1(ListedNumberSql);
    if (postgres) {
        QSqlQuery q(db_);
        if (!q.exec(QStringLiteral(
                "SELECT count(*) FILTER (WHERE attrelid = 'telvaro_record'::regclass AND attname "
                "= 'value'), count(*) FILTER (WHERE attrelid = 'telvaro_listing'::regclass AND "
                "attname = 'number') FROM pg_attribute WHERE attrelid IN "
                "('telvaro_record'::regclass, 'telvaro_listing'::regclass) AND NOT "
                "attisdropped")) ||
            !q.next())
            throw Error(ReadError(q.lastError()));
        if (q.value(0).toInt() == 0)
            numberColumn_ =
                q.value(1).toInt() > 0
                    ? QStringLiteral("l.number")
                    : QStringLiteral("CASE WHEN btrim(l.value) ~ '^-?[0-9]+([.,][0-9]+)?$' THEN "
                                     "replace(btrim(l.value), ',', '.')::double precision END");
    }
    if (!postgres)
        QSqlQuery(db_).exec(QStringLiteral("PRAGMA cache_size=-%1").arg(SqliteCacheKiB));
}

void ArchiveRangeReader::Read(const ArchiveSettings& settings, const QString& master, qint32 sensor,
                              qint64 from, qint64 to,
                              const std::function<void(qint64, double, const QString&)>& each)
{
    Read(settings, master, sensor, from, to,
         [&each](qint64 time, qint64, double value, const QString& unit) {
             each(time, value, unit);
         });
}

void ArchiveRangeReader::Read(const ArchiveSettings& settings, const QString& master, qint32 sensor,
                              qint64 from, qint64 to, const EachRecord& each)
{
    open(settings);
    // A SQLite archive of version 2 holds blocks; one of version 1 (the
    // station converts it when it opens it) and PostgreSQL hold rows.
    if (sqlite3* db = SqliteHandle(db_)) {
        QSqlQuery version(db_);
        version.setForwardOnly(true);
        if (!version.exec(QStringLiteral("PRAGMA user_version")) || !version.next())
            throw Error(ReadError(version.lastError()));
        if (version.value(0).toInt() >= 2) {
            version.finish();
            readBlocks(db, master, sensor, from, to, each);
            return;
        }
    }
    const std::vector<qint64> masters = MasterIds(db_, master);
    // The key leads with the MASTER and the sensor, so each MASTER's range is
    // one walk along the key in device time order; several MASTERs are merged.
    struct Row {
        qint64 time;
        double number;
        qint64 listing;
        qint64 reading;
    };
    std::vector<Row> rows;
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    const bool joined = !numberColumn_.startsWith(QStringLiteral("r."));
    if (!q.prepare(
            QStringLiteral("SELECT r.device_time, %1, r.listing, r.reading FROM telvaro_record r%2 "
                           "WHERE r.master = ? AND r.sensor = ? AND r.device_time BETWEEN "
                           "? AND ? ORDER BY r.device_time, r.reading")
                .arg(numberColumn_, joined ? QStringLiteral(" JOIN telvaro_listing l ON "
                                                            "l.id = r.listing")
                                           : QString())))
        throw Error(ReadError(q.lastError()));
    QHash<qint64, QString> units;
    for (const qint64 m : masters) {
        q.bindValue(0, m);
        q.bindValue(1, sensor);
        q.bindValue(2, from);
        q.bindValue(3, to);
        Run(q);
        while (q.next()) {
            const qint64 listing = q.value(2).toLongLong();
            rows.push_back(
                {q.value(0).toLongLong(),
                 q.isNull(1) ? std::numeric_limits<double>::quiet_NaN() : q.value(1).toDouble(),
                 listing, q.value(3).toLongLong()});
            units.insert(listing, {});
        }
        if (q.lastError().isValid())
            throw Error(ReadError(q.lastError()));
        q.finish();
    }
    if (masters.size() > 1)
        std::stable_sort(rows.begin(), rows.end(),
                         [](const Row& a, const Row& b) { return a.time < b.time; });
    // A range holds few distinct units: each is read once.
    if (!units.isEmpty()) {
        QStringList ids;
        ids.reserve(units.size());
        for (auto it = units.cbegin(); it != units.cend(); ++it)
            ids.append(QString::number(it.key()));
        QSqlQuery t(db_);
        t.setForwardOnly(true);
        t.prepare(QStringLiteral("SELECT id, unit FROM telvaro_listing WHERE id IN (%1)")
                      .arg(ids.join(u',')));
        Run(t);
        while (t.next())
            units[t.value(0).toLongLong()] = t.value(1).toString();
    }
    qint64 listing = -1;
    const QString* unit = nullptr;
    for (const Row& r : rows) {
        if (r.listing != listing) {
            listing = r.listing;
            unit = &units[listing];
        }
        each(r.time, r.reading, r.number, *unit);
    }
}

// The MASTERs in the order of their ids, as the rows of several are merged.
void ArchiveRangeReader::readBlocks(sqlite3* db, const QString& master, qint32 sensor, qint64 from,
                                    qint64 to, const EachRecord& each)
{
    // Every statement of the read sees one state of the archive.
    if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw Error(QStringLiteral("Nie można odczytać archiwum pomiarów: %1")
                        .arg(QString::fromUtf8(sqlite3_errmsg(db))));
    struct End {
        sqlite3* db;
        ~End() { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); }
    } end{db};
    try {
        std::vector<BlockSeries> series;
        for (const qint64 id : MasterIds(db_, master))
            series.push_back({id, sensor, qint32(series.size())});
        texts_->Trim();
        qint64 listing = -1;
        const ListingTexts::Texts* text = nullptr;
        ReadBlocks(db, series, from, to,
                   [&](const BlockSeries&, qint64, const BlockRecord* r, const BlockRecord* end) {
                       for (; r != end; ++r) {
                           if (r->listing != listing) {
                               listing = r->listing;
                               text = &texts_->Of(db, listing);
                           }
                           each(r->deviceTime, r->reading, text->number, text->unit);
                       }
                   });
    } catch (const SqliteFailure& e) {
        throw Error(QStringLiteral("Nie można odczytać archiwum pomiarów: %1").arg(e.message()));
    }
}
