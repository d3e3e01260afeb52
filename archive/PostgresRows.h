#pragma once

#include "model/Error.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <vector>

class QSqlDatabase;
struct pg_conn;

// PostgreSQL keeps a row a record (schema version 2):
//
//   telvaro_record (master, sensor, device_time, reading, value, listing,
//       received, seq), PRIMARY KEY (master, sensor, device_time, reading),
//       partitioned by RANGE (device_time) a month a partition:
//       telvaro_record_YYYY_MM holds [ym << 24, (ym + 1) << 24) of DeviceTimeKey
//       with ym = (YYYY - 2000) * 16 + MM, made when its first record comes;
//       telvaro_record_default (DEFAULT) holds the keys of no month (a
//       module's clock may hold month 0 or 13..15);
//   value: the listing's number (NULL where the list showed none), so that a
//       plant's query needs no join for it;
//   seq: from the sequence telvaro_record_seq, larger for every record
//       committed later (the writers take one lock, PostgresWriteLock), so a
//       follower goes on from the last seq it read; an index of its own.
//
// telvaro_device_time(bigint) RETURNS timestamp and telvaro_device_key(
// timestamp) RETURNS bigint (both IMMUTABLE) turn a key into the device's
// local time and back, for the plant's own SQL; a key of no month gives NULL.

using PGconn = pg_conn;

// A call of libpq's that failed: the server's text (or libpq's) and the
// SQLSTATE, empty where libpq itself failed (a connection gone).
class PostgresFailure : public Error
{
public:
    PostgresFailure(QString text, QString state)
        : Error(std::move(text)), sqlState(std::move(state))
    {
    }
    QString sqlState;
};

// libpq's connection under a connection of Qt's PostgreSQL driver; nullptr
// for another driver or a build without libpq.
PGconn* PostgresHandle(const QSqlDatabase& db);
// False in a build without libpq's header: the archive cannot then write
// PostgreSQL's rows.
bool PostgresRowsAvailable();

constexpr int PostgresRowsVersion = 2;

// The statements of version 2's records, sequence, partitions and helpers,
// run in the transaction that makes the schema or converts version 1.
extern const char* const PostgresRecordSchema[];
extern const size_t PostgresRecordSchemaSize;

// Begins a writing transaction and waits for every other station's writing
// transaction to end (pg_advisory_xact_lock): see PostgresRows.cpp.
void BeginPostgresWrite(PGconn* conn);

// A record as it goes to telvaro_record, with the archive's ids.
struct PostgresRow {
    qint64 deviceTime, reading, received;
    double value; // NaN: NULL
    qint32 master, sensor, listing;
};

// The records of one writing transaction, the month partitions they need
// made first: a COPY straight into telvaro_record inside a savepoint, and
// only when that meets a key held before, the same rows again by a COPY into
// a temporary table of the connection and one INSERT ... ON CONFLICT DO
// NOTHING into telvaro_record. `isNew`, when given, gets for
// each row whether it was not held before (of equal keys in `rows` the
// first). The connection must be in a transaction of BeginPostgresWrite.
class PostgresRowWriter
{
public:
    void Write(PGconn* conn, const std::vector<PostgresRow>& rows, std::vector<char>* isNew);
    // The connection went: its temporary table with it.
    void Forget() { incoming_ = false; }

private:
    bool incoming_ = false;
    std::vector<quint32> order_;
    std::vector<char> first_; // of equal keys the first
    QByteArray copy_;
};

// COPY of rows into `table` (master, sensor, device_time, reading, value,
// listing, received), binary or text, for the benchmark's bare floor.
void CopyPostgresRows(PGconn* conn, const QByteArray& table, const PostgresRow* rows, size_t count,
                      bool binary);

// Converts telvaro_record of version 1 (a plain table without value and seq)
// to version 2 in the caller's transaction of BeginPostgresWrite: the rows
// month by month in the order of device time, each with its listing's number.
// Returns the records moved; `progress` as RecordArchive::ConversionProgress.
qint64 ConvertPostgresRows(PGconn* conn, const std::function<void(qint64, qint64)>& progress);

// Runs a statement of the connection, throwing PostgresFailure.
void PostgresExec(PGconn* conn, const char* sql);
