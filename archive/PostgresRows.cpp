#include "archive/PostgresRows.h"

#include <QHash>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QVariant>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>

const char* const PostgresRecordSchema[] = {
    // CACHE 1: a session that kept values of its own would give them after
    // another session's later ones, and the order would not be that of the
    // commits.
    "CREATE SEQUENCE telvaro_record_seq AS BIGINT CACHE 1",
    // The columns in the order a plant reads them; the row takes 80 bytes
    // with its header whatever their order. The key leads with the MASTER and
    // the sensor: a channel's range is one walk along it, and a reply's
    // records of a sensor go to one leaf page after another. Full pages: a
    // sensor's records come in the order of device time, and a page that
    // splits at its end is left full (the heap is filled full anyway).
    "CREATE TABLE telvaro_record (master INTEGER NOT NULL, sensor INTEGER NOT NULL, "
    "device_time BIGINT NOT NULL, reading BIGINT NOT NULL, value DOUBLE PRECISION, "
    "listing INTEGER NOT NULL, received BIGINT NOT NULL, "
    "seq BIGINT NOT NULL DEFAULT nextval('telvaro_record_seq'), "
    "PRIMARY KEY (master, sensor, device_time, reading) WITH (fillfactor = 100)) "
    "PARTITION BY RANGE (device_time)",
    "ALTER SEQUENCE telvaro_record_seq OWNED BY telvaro_record.seq",
    "CREATE INDEX telvaro_record_seq_idx ON telvaro_record (seq) WITH (fillfactor = 100)",
    "CREATE TABLE telvaro_record_default PARTITION OF telvaro_record DEFAULT",
    // The month partitions of the keys given (yearMonth of DeviceTimeKey),
    // made where missing; keys of no month stay in the default partition.
    "CREATE OR REPLACE FUNCTION telvaro_record_months(months INTEGER[]) RETURNS void "
    "LANGUAGE plpgsql AS $f$\n"
    "DECLARE\n"
    "  ym INTEGER;\n"
    "  name TEXT;\n"
    "BEGIN\n"
    "  FOREACH ym IN ARRAY months LOOP\n"
    "    CONTINUE WHEN ym % 16 NOT BETWEEN 1 AND 12;\n"
    "    name := format('telvaro_record_%s_%s', 2000 + ym / 16, lpad((ym % 16)::text, 2, '0'));\n"
    "    CONTINUE WHEN to_regclass(name) IS NOT NULL;\n"
    "    EXECUTE format('CREATE TABLE %I PARTITION OF telvaro_record FOR VALUES FROM (%s) TO "
    "(%s)', name, ym::bigint << 24, (ym::bigint + 1) << 24);\n"
    "  END LOOP;\n"
    "END $f$",
    "CREATE OR REPLACE FUNCTION telvaro_device_time(key BIGINT) RETURNS timestamp "
    "LANGUAGE sql IMMUTABLE PARALLEL SAFE RETURN CASE WHEN (key >> 24) % 16 BETWEEN 1 AND 12 "
    "THEN make_timestamp(2000 + (key >> 28)::int, ((key >> 24) % 16)::int, 1, 0, 0, 0) + "
    "make_interval(days => ((key >> 18) & 63)::int - 1, hours => ((key >> 12) & 63)::int, "
    "mins => ((key >> 6) & 63)::int, secs => (key & 63)::int) END",
    "CREATE OR REPLACE FUNCTION telvaro_device_key(t timestamp) RETURNS BIGINT "
    "LANGUAGE sql IMMUTABLE PARALLEL SAFE RETURN "
    "((extract(year FROM t)::bigint - 2000) * 16 + extract(month FROM t)::bigint) * 16777216 + "
    "extract(day FROM t)::bigint * 262144 + extract(hour FROM t)::bigint * 4096 + "
    "extract(minute FROM t)::bigint * 64 + floor(extract(second FROM t))::bigint",
};
const size_t PostgresRecordSchemaSize = std::size(PostgresRecordSchema);

#ifdef TELVARO_ARCHIVE_LIBPQ

#include <libpq-fe.h>

namespace
{

// The lock every writing transaction of every station takes first, held to
// its end. Two reasons: a sequence gives its values in the order they are
// asked for, not in the order the transactions commit, so without it a
// follower that read up to seq N could later miss a smaller seq another
// station committed after; and two stations inserting overlapping keys in
// crossed order would wait for each other's rows (a deadlock the server
// breaks by failing one). A station's transaction is a reply's records, a
// few milliseconds; the conversion of version 1 and the making of the schema
// take it too. "TvAr" and 1 keep it apart from the locks of other programs.
constexpr int LockClass = 0x54764172;
constexpr int LockWrite = 1;

// The temporary table of the connection's incoming rows; emptied by every
// commit.
constexpr const char* IncomingTable =
    "CREATE TEMPORARY TABLE telvaro_incoming (master INTEGER, sensor INTEGER, device_time "
    "BIGINT, reading BIGINT, value DOUBLE PRECISION, listing INTEGER, received BIGINT) "
    "ON COMMIT DELETE ROWS";
constexpr const char* InsertSql =
    "INSERT INTO telvaro_record (master, sensor, device_time, reading, value, listing, received) "
    "SELECT master, sensor, device_time, reading, value, listing, received FROM telvaro_incoming "
    "ON CONFLICT DO NOTHING";
constexpr const char* DirectCopySql =
    "COPY telvaro_record (master, sensor, device_time, reading, value, listing, received) "
    "FROM STDIN (FORMAT binary)";
constexpr const char* UniqueViolation = "23505";

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

PostgresFailure FailureOf(PGconn* conn, const PGresult* r)
{
    QString text = QString::fromUtf8(r ? PQresultErrorMessage(r) : PQerrorMessage(conn)).trimmed();
    if (text.isEmpty())
        text = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return PostgresFailure(text, state ? QString::fromLatin1(state) : QString());
}

void Check(PGconn* conn, const PGresult* r)
{
    const ExecStatusType s = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)
        throw FailureOf(conn, r);
}

Result Run(PGconn* conn, const char* sql)
{
    Result r(PQexec(conn, sql));
    Check(conn, r.get());
    return r;
}

void Put16(QByteArray& b, qint16 v)
{
    const qint16 be = qToBigEndian(v);
    b.append(reinterpret_cast<const char*>(&be), 2);
}
void Put32(QByteArray& b, qint32 v)
{
    const qint32 be = qToBigEndian(v);
    b.append(reinterpret_cast<const char*>(&be), 4);
}
void Field32(QByteArray& b, qint32 v)
{
    Put32(b, 4);
    Put32(b, v);
}
void Field64(QByteArray& b, qint64 v)
{
    Put32(b, 8);
    const qint64 be = qToBigEndian(v);
    b.append(reinterpret_cast<const char*>(&be), 8);
}

void BinaryHeader(QByteArray& b)
{
    b.append("PGCOPY\n\377\r\n\0", 11);
    Put32(b, 0); // flags
    Put32(b, 0); // no header extension
}

void BinaryRow(QByteArray& b, const PostgresRow& r)
{
    Put16(b, 7);
    Field32(b, r.master);
    Field32(b, r.sensor);
    Field64(b, r.deviceTime);
    Field64(b, r.reading);
    if (std::isnan(r.value)) {
        Put32(b, -1);
    } else {
        qint64 bits;
        std::memcpy(&bits, &r.value, 8);
        Field64(b, bits);
    }
    Field32(b, r.listing);
    Field64(b, r.received);
}

void TextRow(QByteArray& b, const PostgresRow& r)
{
    char line[160];
    int n = 0;
    if (std::isnan(r.value))
        n = std::snprintf(line, sizeof line, "%d\t%d\t%lld\t%lld\t\\N\t%d\t%lld\n", r.master,
                          r.sensor, qlonglong(r.deviceTime), qlonglong(r.reading), r.listing,
                          qlonglong(r.received));
    else
        n = std::snprintf(line, sizeof line, "%d\t%d\t%lld\t%lld\t%.17g\t%d\t%lld\n", r.master,
                          r.sensor, qlonglong(r.deviceTime), qlonglong(r.reading), r.value,
                          r.listing, qlonglong(r.received));
    b.append(line, n);
}

// Sends the data of a COPY ... FROM STDIN the connection is waiting for.
void SendCopy(PGconn* conn, const QByteArray& data)
{
    if (PQputCopyData(conn, data.constData(), int(data.size())) != 1 ||
        PQputCopyEnd(conn, nullptr) != 1)
        throw FailureOf(conn, nullptr);
}

qint64 Int64At(const PGresult* r, int row, int column)
{
    return std::strtoll(PQgetvalue(r, row, column), nullptr, 10);
}

// Runs a simple query of `expected` statements of which one is a COPY ...
// FROM STDIN, sending it `data`; the last result is kept in `last` when
// given. The first failure, once the connection is ready for the next
// query (or gone).
std::optional<PostgresFailure> RunWithCopy(PGconn* conn, const QByteArray& sql,
                                           const QByteArray& data, int expected,
                                           Result* last = nullptr)
{
    if (!PQsendQuery(conn, sql.constData()))
        return FailureOf(conn, nullptr);
    std::optional<PostgresFailure> failure;
    int results = 0;
    while (PGresult* raw = PQgetResult(conn)) {
        Result r(raw);
        const ExecStatusType s = PQresultStatus(raw);
        if (s == PGRES_COPY_IN) {
            try {
                SendCopy(conn, data);
            } catch (const PostgresFailure& f) {
                failure = f;
                break;
            }
            continue;
        }
        if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
            if (!failure)
                failure = FailureOf(conn, raw);
            if (PQstatus(conn) != CONNECTION_OK)
                break;
            continue;
        }
        ++results;
        if (last)
            *last = std::move(r);
    }
    if (!failure && results != expected)
        failure = FailureOf(conn, nullptr);
    return failure;
}

} // namespace

PGconn* PostgresHandle(const QSqlDatabase& db)
{
    if (!db.isValid() || !db.driver())
        return nullptr;
    const QVariant handle = db.driver()->handle();
    // Qt's driver names the type by libpq's typedef or by its struct.
    if (!handle.isValid() ||
        (qstrcmp(handle.typeName(), "PGconn*") != 0 && qstrcmp(handle.typeName(), "pg_conn*") != 0))
        return nullptr;
    return *static_cast<PGconn* const*>(handle.constData());
}

bool PostgresRowsAvailable()
{
    return true;
}

void PostgresExec(PGconn* conn, const char* sql)
{
    Run(conn, sql);
}

void BeginPostgresWrite(PGconn* conn)
{
    // One round trip for both.
    const QByteArray sql = QByteArrayLiteral("BEGIN; SELECT pg_advisory_xact_lock(") +
                           QByteArray::number(LockClass) + ", " + QByteArray::number(LockWrite) +
                           ")";
    Result r(PQexec(conn, sql.constData()));
    Check(conn, r.get());
}

void PostgresRowWriter::Write(PGconn* conn, const std::vector<PostgresRow>& rows,
                              std::vector<char>* isNew)
{
    if (rows.empty())
        return;
    // In the order of the key (of equal keys the first first): the rows of a
    // sensor go to its leaf pages one after another, and the first of equal
    // keys is the one inserted.
    order_.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        order_[i] = quint32(i);
    auto before = [&rows](quint32 a, quint32 b) {
        const PostgresRow& x = rows[a];
        const PostgresRow& y = rows[b];
        if (x.master != y.master)
            return x.master < y.master;
        if (x.sensor != y.sensor)
            return x.sensor < y.sensor;
        if (x.deviceTime != y.deviceTime)
            return x.deviceTime < y.deviceTime;
        return x.reading < y.reading;
    };
    if (!std::is_sorted(order_.begin(), order_.end(), before))
        std::stable_sort(order_.begin(), order_.end(), before);

    // The months of the rows, each once.
    std::vector<qint64> months;
    for (const quint32 i : order_) {
        const qint64 ym = rows[i].deviceTime >> 24;
        if (std::find(months.begin(), months.end(), ym) == months.end())
            months.push_back(ym);
    }
    QByteArray sql = QByteArrayLiteral("SELECT telvaro_record_months('{");
    for (size_t i = 0; i < months.size(); ++i) {
        if (i)
            sql += ',';
        sql += QByteArray::number(std::min<qint64>(months[i], std::numeric_limits<qint32>::max()));
    }
    sql += QByteArrayLiteral("}'); SAVEPOINT telvaro_rows; ");
    sql += DirectCopySql;

    // Of equal keys only the first goes to the server: the others are not
    // new whatever it holds.
    first_.assign(rows.size(), 0);
    copy_.clear();
    copy_.reserve(19 + qsizetype(rows.size()) * 64 + 2);
    BinaryHeader(copy_);
    bool any = false;
    quint32 last = 0;
    for (const quint32 i : order_) {
        // Sorted: a row not after the one before has its key.
        if (any && !before(last, i))
            continue;
        any = true;
        last = i;
        first_[i] = 1;
        BinaryRow(copy_, rows[i]);
    }
    Put16(copy_, -1);

    // Records come again only after a download from index 0 (a new
    // connection, a collector that took a MASTER over): nearly always every
    // row is new, and a plain COPY into the partitions costs the server a
    // fraction of the insert that looks for each key first. The partitions,
    // the savepoint and the COPY go in one query: one round trip besides the
    // data (a COPY cannot go in libpq's pipeline).
    std::optional<PostgresFailure> failure = RunWithCopy(conn, sql, copy_, 3);
    if (!failure) {
        if (isNew)
            *isNew = first_;
        return;
    }
    if (failure->sqlState != QLatin1String(UniqueViolation) || PQstatus(conn) != CONNECTION_OK)
        throw *failure;

    // A key held before: the rows go again, through the temporary table and
    // the insert that passes over what is there.
    sql = QByteArrayLiteral("ROLLBACK TO SAVEPOINT telvaro_rows; ");
    if (!incoming_)
        sql += IncomingTable + QByteArrayLiteral("; ");
    sql += QByteArrayLiteral("COPY telvaro_incoming FROM STDIN (FORMAT binary); ");
    sql += InsertSql;
    if (isNew)
        sql += " RETURNING master, sensor, device_time, reading";
    Result inserted;
    failure = RunWithCopy(conn, sql, copy_, incoming_ ? 3 : 4, &inserted);
    if (failure)
        throw *failure;
    incoming_ = true;
    if (!isNew)
        return;
    struct Key {
        qint32 master, sensor;
        qint64 deviceTime, reading;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const
        {
            return qHashMulti(0, k.master, k.sensor, k.deviceTime, k.reading);
        }
    };
    isNew->assign(rows.size(), 0);
    std::unordered_map<Key, quint32, KeyHash> first;
    first.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const PostgresRow& p = rows[i];
        if (first_[i])
            first.try_emplace({p.master, p.sensor, p.deviceTime, p.reading}, quint32(i));
    }
    const PGresult* raw = inserted.get();
    for (int row = 0, n = PQntuples(raw); row < n; ++row) {
        const Key k{qint32(Int64At(raw, row, 0)), qint32(Int64At(raw, row, 1)),
                    Int64At(raw, row, 2), Int64At(raw, row, 3)};
        if (const auto it = first.find(k); it != first.end())
            (*isNew)[it->second] = 1;
    }
}

void CopyPostgresRows(PGconn* conn, const QByteArray& table, const PostgresRow* rows, size_t count,
                      bool binary)
{
    QByteArray data;
    data.reserve(qsizetype(count) * 72 + 32);
    if (binary)
        BinaryHeader(data);
    for (size_t i = 0; i < count; ++i)
        binary ? BinaryRow(data, rows[i]) : TextRow(data, rows[i]);
    if (binary)
        Put16(data, -1);
    const QByteArray sql = "COPY " + table +
                           " (master, sensor, device_time, reading, value, listing, received) FROM "
                           "STDIN" +
                           (binary ? " (FORMAT binary)" : "");
    Result r(PQexec(conn, sql.constData()));
    if (!r || PQresultStatus(r.get()) != PGRES_COPY_IN)
        throw FailureOf(conn, r.get());
    SendCopy(conn, data);
    r.reset(PQgetResult(conn));
    Check(conn, r.get());
    while (PGresult* rest = PQgetResult(conn))
        PQclear(rest);
}

qint64 ConvertPostgresRows(PGconn* conn, const std::function<void(qint64, qint64)>& progress)
{
    // The old table goes aside with its key's name, which the new key takes.
    Run(conn, "ALTER TABLE telvaro_record RENAME TO telvaro_record_v1");
    Run(conn, "ALTER TABLE telvaro_record_v1 RENAME CONSTRAINT telvaro_record_pkey TO "
              "telvaro_record_v1_pkey");
    for (const char* sql : PostgresRecordSchema)
        Run(conn, sql);
    std::vector<std::pair<qint64, qint64>> months; // yearMonth, rows
    qint64 total = 0;
    {
        const Result r = Run(conn, "SELECT device_time >> 24, count(*) FROM telvaro_record_v1 "
                                   "GROUP BY 1 ORDER BY 1");
        for (int i = 0, n = PQntuples(r.get()); i < n; ++i) {
            months.emplace_back(Int64At(r.get(), i, 0), Int64At(r.get(), i, 1));
            total += months.back().second;
        }
    }
    if (progress)
        progress(0, total);
    if (months.size() > 1) {
        // Each month is then one walk along an index, not a scan of all rows.
        Run(conn, "CREATE INDEX ON telvaro_record_v1 (device_time)");
    }
    QByteArray list;
    for (const auto& [ym, n] : months)
        list += (list.isEmpty() ? "" : ",") +
                QByteArray::number(std::min<qint64>(ym, std::numeric_limits<qint32>::max()));
    Run(conn, ("SELECT telvaro_record_months('{" + list + "}')").constData());
    qint64 done = 0;
    for (const auto& [ym, n] : months) {
        const QByteArray sql =
            "INSERT INTO telvaro_record (master, sensor, device_time, reading, value, listing, "
            "received) SELECT r.master, r.sensor, r.device_time, r.reading, l.number, r.listing, "
            "r.received FROM telvaro_record_v1 r LEFT JOIN telvaro_listing l ON l.id = r.listing "
            "WHERE r.device_time >= " +
            QByteArray::number(ym << 24) + " AND r.device_time < " +
            QByteArray::number((ym + 1) << 24) +
            " ORDER BY r.device_time, r.sensor, r.master, r.reading";
        Run(conn, sql.constData());
        done += n;
        if (progress && done < total)
            progress(done, total);
    }
    Run(conn, "DROP TABLE telvaro_record_v1");
    return total;
}

#else

PGconn* PostgresHandle(const QSqlDatabase&)
{
    return nullptr;
}

bool PostgresRowsAvailable()
{
    return false;
}

namespace
{
[[noreturn]] void NoLibpq()
{
    throw PostgresFailure(QStringLiteral("Brak biblioteki libpq"), QString());
}
} // namespace

void PostgresExec(PGconn*, const char*)
{
    NoLibpq();
}
void BeginPostgresWrite(PGconn*)
{
    NoLibpq();
}
void PostgresRowWriter::Write(PGconn*, const std::vector<PostgresRow>&, std::vector<char>*)
{
    NoLibpq();
}
void CopyPostgresRows(PGconn*, const QByteArray&, const PostgresRow*, size_t, bool)
{
    NoLibpq();
}
qint64 ConvertPostgresRows(PGconn*, const std::function<void(qint64, qint64)>&)
{
    NoLibpq();
}

#endif
