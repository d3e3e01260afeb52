/*
 * Keeps sensor records in SQLite as delta-coded blobs, one row per block, and reads them back by
 * time range or by the order they were stored. Sorted records are cut into blocks by BlockLength
 * and coded by InsertBlock; DecodeBlockRow undoes this for the readers and for the merge.
 * MergeBlocks walks the ids upwards and puts runs of small, old blocks of a series into one row,
 * which keeps the ids, counts and received times of its sources so that FollowBlocks can still
 * tell them under their former ids. Failures leave as SqliteFailure. No transaction is begun here,
 * so steps of several statements are atomic only within one the caller holds.
 */
#include "archive/RecordBlocks.h"

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QVariant>
#include <algorithm>
#include <limits>
#include <memory>
#include <sqlite3.h>

// AUTOINCREMENT keeps SQLite from giving a deleted row's id out again, which matters because
// merged blocks go on naming their sources by id. The index also holds the rowid, so ReadBlocks
// can find ids and time bounds without touching the table's blobs.
const char* const BlockSchema[2] = {
    "CREATE TABLE telvaro_block (id INTEGER PRIMARY KEY AUTOINCREMENT, master INTEGER NOT NULL, "
    "sensor INTEGER NOT NULL, t_first INTEGER NOT NULL, t_last INTEGER NOT NULL, "
    "n INTEGER NOT NULL, received INTEGER NOT NULL, data BLOB NOT NULL)",
    "CREATE INDEX telvaro_block_range ON telvaro_block (master, sensor, t_last, t_first)",
};

// Strips commas, dots and minus signs and demands that digits alone remain; '12,5' leaves '125',
// passes, and is cast from '12.5' to 12.5. A text such as 'n/a' fails the test and, with no ELSE,
// gives NULL.
const char* const ListedNumberSql =
    "CASE WHEN trim(value) <> '' AND replace(replace(replace(trim(value), ',', ''), '.', ''), "
    "'-', '') NOT GLOB '*[^0-9]*' THEN CAST(replace(trim(value), ',', '.') AS REAL) END";

// The order of the columns is a contract with InsertBlock, which binds the seven values by
// position.
const char* const InsertBlockSql = "INSERT INTO telvaro_block (master, sensor, t_first, t_last, "
                                   "n, received, data) VALUES (?, ?, ?, ?, ?, ?, ?)";

namespace
{

// Bit of a block's first byte: when set, a fourth varint with the received time follows the three
// of each record.
constexpr unsigned char EachReceived = 1;
// Records converted between two reports of the conversion's progress.
constexpr qint64 ProgressStep = 65'536;
// Listings' texts kept at most; past it they are read anew.
constexpr size_t KeptTexts = size_t(1) << 18;
// The ids below it (ids count from 1) find their texts by position.
constexpr qint64 DenseListings = qint64(1) << 20;
// Listings read with the one looked for: the ids after it.
constexpr qint64 ListingsAlong = 31;

// At most 10 bytes at `at`; returns the byte after the varint.
unsigned char* PutVarint(unsigned char* at, quint64 v)
{
    // Seven bits go into a byte, the lowest first, and the high bit says that more follow. 300
    // becomes 0xAC 0x02: the low seven bits are 44, marked with 0x80, and 300 >> 7 is 2.
    while (v >= 0x80) {
        *at++ = static_cast<unsigned char>(v | 0x80);
        v >>= 7;
    }
    *at++ = static_cast<unsigned char>(v);
    return at;
}

// The step from `before` to `v` as a zigzag number, modulo 2^64 so that no
// step overflows.
quint64 ZigzagStep(qint64 before, qint64 v)
{
    // Small steps of either sign become small numbers, and so short varints: a step of 3 gives 6,
    // a step of -3 gives 5. Without the fold, -3 would take ten bytes.
    const quint64 step = quint64(v) - quint64(before);
    return (step << 1) ^ (0 - (step >> 63));
}

qint64 AfterZigzagStep(qint64 before, quint64 zigzag)
{
    // The lowest bit carries the sign: 5 gives 2 with all bits flipped, which is -3.
    const quint64 step = (zigzag >> 1) ^ (0 - (zigzag & 1));
    return qint64(quint64(before) + step);
}

// A varint at `at`, false past `end` or past 64 bits.
bool TakeVarint(const unsigned char*& at, const unsigned char* end, quint64& v)
{
    v = 0;
    // Shifts run from 0 to 63, so at most ten bytes are taken, and of the tenth just the lowest
    // bit still fits. `at` has moved on even when the result is false, so a caller cannot try
    // again from it.
    for (int shift = 0; shift < 64; shift += 7) {
        if (at == end)
            return false;
        const unsigned char byte = *at++;
        v |= quint64(byte & 0x7f) << shift;
        if (byte < 0x80)
            return true;
    }
    return false;
}

// A varint of three bytes or more at `at`, which may run to 10 bytes.
quint64 TakeLongVarint(const unsigned char*& at)
{
    // The caller has already seen the high bit set in both of these bytes, so they are masked and
    // joined without another test.
    quint64 v = (quint64(at[0]) & 0x7f) | ((quint64(at[1]) & 0x7f) << 7);
    at += 2;
    // The look at shift 63 ends the loop after the tenth byte even if its high bit is set. The
    // bound on bytes read without a check, which UncheckedRecord relies on, rests on this.
    for (int shift = 14;; shift += 7) {
        const quint64 byte = *at++;
        v |= (byte & 0x7f) << shift;
        if (byte < 0x80 || shift >= 63)
            return v;
    }
}

// A varint at `at` that may run to 10 bytes without a look for the end:
// for records with room enough behind them (UncheckedRecord). Most take one
// byte or two.
inline quint64 TakeVarint(const unsigned char*& at)
{
    // For 0xAC 0x02 the first byte is past 0x7f and the second is not, so the result is 44 | (2 <<
    // 7) = 300.
    const quint64 first = at[0];
    if (first < 0x80) {
        at += 1;
        return first;
    }
    const quint64 second = at[1];
    if (second < 0x80) {
        at += 2;
        return (first & 0x7f) | (second << 7);
    }
    return TakeLongVarint(at);
}

// The bytes a record takes at most: four varints of 10 bytes.
constexpr qsizetype UncheckedRecord = 40;

// Records a follow holds at most before it tells them (and the blocks that
// make the last of them).
constexpr size_t FollowChunkRecords = 65'536;

// Gives inconsistencies found by this code the same error code SQLite uses for a corrupt file, so
// a caller can handle both alike. It builds the exception; the throw is left to the place that
// found the damage.
SqliteFailure Damaged()
{
    return SqliteFailure(QStringLiteral("a block of records does not hold what its row says"),
                         SQLITE_CORRUPT, 0);
}

// A statement of a connection, finalized when it goes.
class Statement
{
public:
    // When this throws, the destructor does not run; nothing leaks, because SQLite leaves the
    // handle null after a failed prepare.
    Statement(sqlite3* db, const QByteArray& sql) : db_(db)
    {
        if (sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &statement_, nullptr) !=
            SQLITE_OK)
            throw SqliteFailure(db);
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* operator*() const { return statement_; }
    // Positions count from 1. SQLite refuses a binding on a statement that has been stepped and
    // not reset, so Reset comes before the next round of Bind. Bindings outlast a Reset, which
    // lets loops set again just the values that change.
    void Bind(int at, qint64 v) { sqlite3_bind_int64(statement_, at, v); }
    // True while there is a row.
    bool Next()
    {
        // Also runs INSERT, UPDATE and DELETE, which finish in one step and give false. An error
        // throws and leaves the statement unreset.
        const int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            throw SqliteFailure(db_);
        return false;
    }
    void Reset() { sqlite3_reset(statement_); }
    qint64 Integer(int column) const { return sqlite3_column_int64(statement_, column); }

private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

void Exec(sqlite3* db, const char* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw SqliteFailure(db);
}

QString Text(sqlite3_stmt* row, int column)
{
    // The text is asked for before its length: the first call may convert the value to UTF-8, and
    // the byte count then is that of the converted form. A NULL column gives a null pointer with
    // length 0.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    return QString::fromUtf8(text, sqlite3_column_bytes(row, column));
}

qint64 Saturated(qint64 a, qint64 b)
{
    // `b` must not be negative, or the subtraction in the test would itself overflow.
    return a > std::numeric_limits<qint64>::max() - b ? std::numeric_limits<qint64>::max() : a + b;
}

} // namespace

// Reads the error the connection holds at this moment, so it has to be built before another call
// on the connection can replace that error.
SqliteFailure::SqliteFailure(sqlite3* db)
    : SqliteFailure(QString::fromUtf8(sqlite3_errmsg(db)), sqlite3_extended_errcode(db),
                    sqlite3_system_errno(db))
{
}

// Gives nullptr for a driver whose handle is not an SQLite one. The variant stores the pointer
// itself, hence the one dereference. The connection still belongs to the QSqlDatabase, so the
// handle must not be closed or used after it.
sqlite3* SqliteHandle(const QSqlDatabase& db)
{
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(handle.constData());
}

qsizetype BlockLength(const BlockRecord* begin, const BlockRecord* end)
{
    // Needs at least one record and ascending device times, since the search below is binary. The
    // end of the span is inclusive: a record exactly BlockSpan after the first still belongs to
    // the block. The first record is within its own span, so the result is at least 1 and a loop
    // that advances by it comes to an end.
    const qint64 last = Saturated(begin->deviceTime, BlockSpan);
    const BlockRecord* stop = begin + std::min<qsizetype>(end - begin, BlockRecords);
    const BlockRecord* past = std::upper_bound(
        begin, stop, last, [](qint64 t, const BlockRecord& r) { return t < r.deviceTime; });
    return past - begin;
}

// Takes a non-empty run of one series in ascending device time, no longer than BlockLength allows.
// `bytes` is scratch memory that grows and is not shrunk, so its size says nothing about the
// length of the coded block.
void InsertBlock(sqlite3_stmt* insert, qint64 master, qint32 sensor, const BlockRecord* begin,
                 const BlockRecord* end, std::vector<unsigned char>& bytes)
{
    // Records stored together mostly share one received time, which then stands in the row once; a
    // single record that differs makes the whole block carry them one by one.
    const qint64 received = begin->receivedMs;
    const bool eachReceived = std::any_of(
        begin, end, [received](const BlockRecord& r) { return r.receivedMs != received; });
    // Room for the longest varints, made once for many blocks.
    const size_t room = 1 + size_t(end - begin) * 4 * 10;
    if (bytes.size() < room)
        bytes.resize(room);
    unsigned char* at = bytes.data();
    *at++ = eachReceived ? EachReceived : 0;
    qint64 time = begin->deviceTime, reading = 0, receivedMs = received;
    for (const BlockRecord* r = begin; r != end; ++r) {
        // Device times ascend, so their steps need no zigzag. Times 1000 and 1060 with readings
        // 500 and 497 are written as steps 0 and 60 and as zigzags 1000 and 5. DecodeBlock must
        // start from the same values: the first device time, reading 0 and the row's received
        // time.
        at = PutVarint(at, quint64(r->deviceTime) - quint64(time));
        at = PutVarint(at, ZigzagStep(reading, r->reading));
        at = PutVarint(at, quint64(r->listing));
        if (eachReceived)
            at = PutVarint(at, ZigzagStep(receivedMs, r->receivedMs));
        time = r->deviceTime;
        reading = r->reading;
        receivedMs = r->receivedMs;
    }
    const auto length = int(at - bytes.data());
    sqlite3_bind_int64(insert, 1, master);
    sqlite3_bind_int64(insert, 2, sensor);
    sqlite3_bind_int64(insert, 3, begin->deviceTime);
    sqlite3_bind_int64(insert, 4, (end - 1)->deviceTime);
    sqlite3_bind_int64(insert, 5, end - begin);
    sqlite3_bind_int64(insert, 6, received);
    // SQLITE_STATIC makes SQLite read `bytes` in place, so the buffer must not change before the
    // step below. The pointer stays bound after the reset; the next call binds a new one before it
    // steps.
    sqlite3_bind_blob(insert, 7, bytes.data(), length, SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) {
        // The failure is captured before the reset, while the connection still describes it; the
        // reset leaves the statement ready for another use.
        const SqliteFailure why(sqlite3_db_handle(insert));
        sqlite3_reset(insert);
        throw why;
    }
    sqlite3_reset(insert);
}

// Codes the sources of a merged block on the guess that the next one goes on like the last: same
// id step, same count, same received step. Ids 10, 11 and 12 with 5 records each, received 60000
// ms apart, give heads 82, 69 and 0, so the third source takes a single byte.
void EncodeSources(const std::vector<BlockSource>& sources, qint64 received,
                   std::vector<unsigned char>& out)
{
    // Room for three varints of ten bytes per source; the final resize cuts it to what was
    // written.
    out.resize(sources.size() * 30);
    unsigned char* at = out.data();
    qint64 id = 0, idStep = 0, count = 0, receivedMs = received, receivedStep = 0;
    for (const BlockSource& s : sources) {
        const qint64 step = qint64(quint64(s.id) - quint64(id));
        const qint64 time = qint64(quint64(s.receivedMs) - quint64(receivedMs));
        const bool counted = s.count != count, timed = time != receivedStep;
        // The two low bits say whether a count and a received step follow. They push the two top
        // bits of the zigzag out, so the change in id step must stay below 2^61 in size.
        at = PutVarint(at, (ZigzagStep(idStep, step) << 2) | (counted ? 2 : 0) | (timed ? 1 : 0));
        if (counted)
            at = PutVarint(at, quint64(s.count));
        if (timed)
            at = PutVarint(at, ZigzagStep(receivedStep, time));
        id = s.id;
        idStep = step;
        count = s.count;
        receivedMs = s.receivedMs;
        receivedStep = time;
    }
    out.resize(size_t(at - out.data()));
}

void DecodeSources(const unsigned char* data, qsizetype size, qint64 received,
                   std::vector<BlockSource>& out)
{
    out.clear();
    const unsigned char* at = data;
    const unsigned char* end = data + size;
    // These starting values mirror those of EncodeSources, and `received` must be the row's own
    // received column, or the times of the sources shift.
    qint64 id = 0, idStep = 0, count = 0, receivedMs = received, receivedStep = 0;
    while (at != end) {
        quint64 head = 0, v = 0;
        if (!TakeVarint(at, end, head))
            throw Damaged();
        // The head holds the change of the step, not the step: after ids 10 and 11 a zero head
        // means a further step of 1 and so id 12. What its bits do not announce stays as it was
        // for the source before.
        idStep = AfterZigzagStep(idStep, head >> 2);
        id = qint64(quint64(id) + quint64(idStep));
        if (head & 2) {
            if (!TakeVarint(at, end, v))
                throw Damaged();
            count = qint64(v);
        }
        if (head & 1) {
            if (!TakeVarint(at, end, v))
                throw Damaged();
            receivedStep = AfterZigzagStep(receivedStep, v);
        }
        receivedMs = qint64(quint64(receivedMs) + quint64(receivedStep));
        // Catches a first source without a count, as `count` starts at 0. DecodeBlock also relies
        // on it: with no empty source, one move forward reaches one that has records.
        if (count < 1)
            throw Damaged();
        out.push_back({id, count, receivedMs});
    }
}

// Appends the records whose device time lies within `from` and `to`, both included, to `out`,
// which is not cleared. Damage is thrown when met, so records of the block may already have been
// appended by then.
void DecodeBlock(const unsigned char* data, qsizetype size, qint64 n, qint64 tFirst,
                 qint64 received, qint64 from, qint64 to, std::vector<BlockRecord>& out,
                 const std::vector<BlockSource>* sources)
{
    const unsigned char* at = data;
    const unsigned char* end = data + size;
    // The bound on `n` also limits the memory reserved below when a row holds a senseless count.
    if (size < 1 || n < 1 || n > BlockRecords)
        throw Damaged();
    const bool eachReceived = (*at++ & EachReceived) != 0;
    if (sources && !sources->empty()) {
        // The counts must add up to `n`; this keeps the index `source` within the vector in the
        // loop below, which does not check it again.
        qint64 counted = 0;
        for (const BlockSource& s : *sources)
            counted += s.count;
        if (counted != n)
            throw Damaged();
    }
    // A merged block's records take their source's received time.
    const bool bySource = sources && !sources->empty() && !eachReceived;
    size_t source = 0;
    qint64 left = bySource ? (*sources)[0].count : 0;
    // Room by doubling: a read decodes thousands of small blocks into one
    // vector, and room for exactly one more block each time would copy it
    // all again for every block.
    if (out.capacity() - out.size() < size_t(n))
        out.reserve(std::max(out.size() + size_t(n), 2 * out.capacity()));
    // Carries the running values from record to record. Received time stays at the row's value
    // unless sources or per-record steps replace it.
    BlockRecord r{tFirst, 0, 0, received};
    for (qint64 i = 0; i < n; ++i) {
        if (bySource) {
            // With counts 2 and 3, records 0 and 1 take the first source's received time and
            // records 2 to 4 the second's.
            if (left == 0)
                left = (*sources)[++source].count;
            r.receivedMs = (*sources)[source].receivedMs;
            --left;
        }
        quint64 step = 0, reading = 0, listing = 0;
        // Three varints take 30 bytes at most, so with 40 left they can be read without looking
        // for the end. The last records of a block, and blocks with a fourth varint, go the
        // checked way.
        if (end - at >= UncheckedRecord && !eachReceived) {
            step = TakeVarint(at);
            reading = TakeVarint(at);
            listing = TakeVarint(at);
        } else if (!TakeVarint(at, end, step) || !TakeVarint(at, end, reading) ||
                   !TakeVarint(at, end, listing)) {
            throw Damaged();
        }
        r.deviceTime = qint64(quint64(r.deviceTime) + step);
        r.reading = AfterZigzagStep(r.reading, reading);
        r.listing = qint64(listing);
        if (eachReceived) {
            quint64 receivedStep = 0;
            if (!TakeVarint(at, end, receivedStep))
                throw Damaged();
            r.receivedMs = AfterZigzagStep(r.receivedMs, receivedStep);
        }
        // Device times ascend within a block, so nothing after this record can be in range. The
        // check for leftover bytes is skipped here, as the rest was not read.
        if (r.deviceTime > to)
            return;
        // Records before the range still had to be decoded, since the values after them are steps
        // from theirs.
        if (r.deviceTime >= from)
            out.push_back(r);
    }
    if (at != end)
        throw Damaged();
}

// Expects n, t_first, received, data and sources in this order from `column` on. `out` is appended
// to, while `sources` is replaced.
void DecodeBlockRow(sqlite3_stmt* row, int column, qint64 from, qint64 to,
                    std::vector<BlockRecord>& out, std::vector<BlockSource>* sources)
{
    const qint64 received = sqlite3_column_int64(row, column + 2);
    thread_local std::vector<BlockSource> own;
    std::vector<BlockSource>& found = sources ? *sources : own;
    // Emptied even when the row has no sources: FollowBlocks and Merger tell an unmerged block by
    // an empty vector.
    found.clear();
    if (sqlite3_column_type(row, column + 4) != SQLITE_NULL) {
        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(row, column + 4));
        DecodeSources(bytes, sqlite3_column_bytes(row, column + 4), received, found);
    }
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(row, column + 3));
    DecodeBlock(data, sqlite3_column_bytes(row, column + 3), sqlite3_column_int64(row, column),
                sqlite3_column_int64(row, column + 1), received, from, to, out,
                found.empty() ? nullptr : &found);
}

// Preparing is enough to learn whether the column exists; the probe is not stepped. The text goes
// straight into the SELECT lists, so where the column is missing a literal NULL keeps the column
// count, and DecodeBlockRow takes such a row for an unmerged one.
const char* SourcesColumn(sqlite3* db)
{
    sqlite3_stmt* probe = nullptr;
    const bool has = sqlite3_prepare_v2(db, "SELECT sources FROM telvaro_block LIMIT 0", -1, &probe,
                                        nullptr) == SQLITE_OK;
    sqlite3_finalize(probe);
    return has ? "sources" : "NULL";
}

// Can run again on a file it has already changed: the column is looked for first, and the index
// and table are made only if they do not exist.
void AddBlockSources(sqlite3* db)
{
    // A file whose mark alone was set back to an earlier version holds the
    // columns already.
    if (qstrcmp(SourcesColumn(db), "NULL") == 0) {
        Exec(db, "ALTER TABLE telvaro_block ADD COLUMN sources BLOB");
        Exec(db, "ALTER TABLE telvaro_block ADD COLUMN s_first INTEGER");
        Exec(db, "ALTER TABLE telvaro_block ADD COLUMN s_last INTEGER");
    }
    // A partial index, so unmerged blocks take no room in it. FollowBlocks repeats the IS NOT NULL
    // condition in its query, which lets SQLite use it.
    Exec(db, "CREATE INDEX IF NOT EXISTS telvaro_block_sources ON telvaro_block (s_first, "
             "s_last) WHERE s_first IS NOT NULL");
    // Starts without a row; the first save in MergeBlocks adds it, and readers take a missing row
    // as 0.
    Exec(db, "CREATE TABLE IF NOT EXISTS telvaro_merge (walked INTEGER NOT NULL, span INTEGER "
             "NOT NULL)");
}

// Jumps from sensor to sensor through the index instead of scanning the blocks, so the cost
// follows the number of sensors. With sensors 3 and 7 stored it runs three queries: the first
// finds 3, the second 7, the third nothing.
std::vector<qint32> StoredSensors(sqlite3* db, qint64 master)
{
    Statement next(db, "SELECT sensor FROM telvaro_block WHERE master = ?1 AND sensor > ?2 "
                       "ORDER BY sensor LIMIT 1");
    std::vector<qint32> sensors;
    qint64 after = std::numeric_limits<qint64>::min();
    next.Bind(1, master);
    for (;;) {
        next.Bind(2, after);
        if (!next.Next())
            break;
        after = next.Integer(0);
        sensors.push_back(qint32(after));
        next.Reset();
    }
    return sensors;
}

// Calls `each` with stretches of records in ascending device time across the given series; ties go
// by sensor, then rank, then reading. Blocks are found first by index, then opened as late as
// possible and merged through a heap, so that not the whole range is decoded at once.
void ReadBlocks(sqlite3* db, const std::vector<BlockSeries>& series, qint64 from, qint64 to,
                const BlockRun& each)
{
    if (from > to)
        return;
    // Every block that reaches into the range, by the index alone, each
    // series' in the order of their last device time.
    struct Found {
        qint64 tFirst;
        qint64 id;
        qint32 series;
    };
    std::vector<Found> found;
    // A series whose blocks follow one another without overlap comes in the
    // order of its first device times too: its blocks are read with their
    // data in one walk along the index (`walks`), the others' one by one.
    std::vector<char> follows(series.size(), 1);
    {
        Statement blocks(db, "SELECT id, t_first, t_last FROM telvaro_block WHERE master = ?1 AND "
                             "sensor = ?2 AND t_last BETWEEN ?3 AND ?4 AND t_first <= ?5 "
                             "ORDER BY t_last");
        blocks.Bind(3, from);
        // A block spans BlockSpan at most, so one that begins by `to` ends by `to` + BlockSpan.
        // This closes the range on t_last, the index column that can be searched. A writer of
        // longer blocks would make reads miss them.
        blocks.Bind(4, Saturated(to, BlockSpan));
        blocks.Bind(5, to);
        for (size_t s = 0; s < series.size(); ++s) {
            blocks.Bind(1, series[s].master);
            blocks.Bind(2, series[s].sensor);
            qint64 last = std::numeric_limits<qint64>::min();
            bool first = true;
            while (blocks.Next()) {
                const qint64 tFirst = blocks.Integer(1);
                // The walk goes by last time and `found` by first time; the two orders surely
                // agree only without overlap. Blocks 0 to 10 and 11 to 20 can be walked, while 0
                // to 10 and 10 to 20 touch and are read by id.
                if (!first && tFirst <= last)
                    follows[s] = 0;
                first = false;
                last = blocks.Integer(2);
                found.push_back({tFirst, blocks.Integer(0), qint32(s)});
            }
            blocks.Reset();
        }
    }
    // Stable, so blocks of a series that begin at the same time stay in the order of their last
    // times.
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.tFirst < b.tFirst; });
    std::vector<std::unique_ptr<Statement>> walks(series.size());
    const QByteArray sources = SourcesColumn(db);
    Statement one(db, "SELECT n, t_first, received, data, " + sources +
                          " FROM telvaro_block WHERE id = ?1");
    auto decode = [&](const Found& f, std::vector<BlockRecord>& out) {
        if (!follows[size_t(f.series)]) {
            one.Bind(1, f.id);
            if (!one.Next())
                throw Damaged();
            DecodeBlockRow(*one, 0, from, to, out);
            one.Reset();
            return;
        }
        std::unique_ptr<Statement>& walk = walks[size_t(f.series)];
        if (!walk) {
            // Made when the series' first block is opened. Its conditions and order must stay
            // those of the `blocks` query above, because the two results are matched row by row.
            walk = std::make_unique<Statement>(
                db, "SELECT id, n, t_first, received, data, " + sources +
                        " FROM telvaro_block WHERE master = ?1 AND sensor = ?2 AND t_last "
                        "BETWEEN ?3 AND ?4 AND t_first <= ?5 ORDER BY t_last");
            walk->Bind(1, series[size_t(f.series)].master);
            walk->Bind(2, series[size_t(f.series)].sensor);
            walk->Bind(3, from);
            walk->Bind(4, Saturated(to, BlockSpan));
            walk->Bind(5, to);
        }
        // The walk meets the series' blocks in the order `found` holds them.
        if (!walk->Next() || walk->Integer(0) != f.id)
            throw Damaged();
        // Starts at column 1 because the id comes first here, unlike in `one`.
        DecodeBlockRow(**walk, 1, from, to, out);
    };

    // A block opened: its records in the range, from `at` on.
    struct Open {
        std::vector<BlockRecord> records;
        size_t at = 0;
        qint64 id = 0;
        qint32 series = 0;
    };
    std::vector<Open> open;
    std::vector<size_t> heap; // indexes into open, the block with the first record on top
    std::vector<size_t> spare;
    auto before = [&](const Open& a, const Open& b) {
        // Both blocks must have a record left at `at`; blocks that have run out are kept off the
        // heap for this reason.
        const BlockRecord& x = a.records[a.at];
        const BlockRecord& y = b.records[b.at];
        if (x.deviceTime != y.deviceTime)
            return x.deviceTime < y.deviceTime;
        const BlockSeries& p = series[size_t(a.series)];
        const BlockSeries& q = series[size_t(b.series)];
        if (p.sensor != q.sensor)
            return p.sensor < q.sensor;
        if (p.rank != q.rank)
            return p.rank < q.rank;
        return x.reading < y.reading;
    };
    // The standard heap functions keep the greatest element on top, so the comparison is turned
    // round to have the earliest record there.
    auto later = [&](size_t a, size_t b) { return before(open[b], open[a]); };

    size_t next = 0;
    // With block A from 0 to 100 and B from 50 to 60, A is opened alone and its records before 50
    // go out as one stretch. B is opened once A's next record is at 50 or later, and from then on
    // the heap decides between them. A block starting at the very time of the pending record is
    // opened too, since a tie may put its record first.
    for (;;) {
        // Open every block that may hold a record before the first one pending.
        while (next < found.size() &&
               (heap.empty() || found[next].tFirst <=
                                    open[heap.front()].records[open[heap.front()].at].deviceTime)) {
            size_t slot;
            if (spare.empty()) {
                slot = open.size();
                open.emplace_back();
            } else {
                slot = spare.back();
                spare.pop_back();
            }
            // Taken after the emplace_back above, which may move the elements of `open`. Used
            // slots come back through `spare`, and their vectors keep their memory.
            Open& o = open[slot];
            o.records.clear();
            o.at = 0;
            o.id = found[next].id;
            o.series = found[next].series;
            decode(found[next], o.records);
            ++next;
            // A block can reach across the range and still have no record within it, for example
            // records at 0 and 100 for a range of 40 to 60.
            if (o.records.empty()) {
                spare.push_back(slot);
                continue;
            }
            heap.push_back(slot);
            std::push_heap(heap.begin(), heap.end(), later);
        }
        if (heap.empty())
            break;
        std::pop_heap(heap.begin(), heap.end(), later);
        const size_t slot = heap.back();
        heap.pop_back();
        Open& o = open[slot];
        // Its records go while they come before every other block's, opened or not.
        const qint64 unopened =
            next < found.size() ? found[next].tFirst : std::numeric_limits<qint64>::max();
        const BlockSeries& s = series[size_t(o.series)];
        const size_t run = o.at;
        // The first record goes without a test, as it was on top of the heap. Later ones must be
        // strictly before the next unopened block, which might hold one of the same time that
        // sorts earlier.
        do
            ++o.at;
        while (o.at < o.records.size() && o.records[o.at].deviceTime < unopened &&
               (heap.empty() || before(o, open[heap.front()])));
        // The pointers hold just for the call: the slot's vector is refilled once the block is
        // used up.
        each(s, o.id, o.records.data() + run, o.records.data() + o.at);
        if (o.at < o.records.size()) {
            heap.push_back(slot);
            std::push_heap(heap.begin(), heap.end(), later);
        } else {
            spare.push_back(slot);
        }
    }
}

// Tells records stored after id `after`, by ascending id of the block they were first stored in.
// `limit` counts rows read, not records. The result is the last id covered, or `after` itself if
// there was none, and serves as `after` for the next call.
qint64 FollowBlocks(
    sqlite3* db, qint64 after, qint64 limit,
    const std::function<void(qint64 master, qint32 sensor, qint64 block, const BlockRecord&)>& each)
{
    const char* const sourcesColumn = SourcesColumn(db);
    const QByteArray columns =
        QByteArray("SELECT id, master, sensor, n, t_first, received, data, ") + sourcesColumn +
        " FROM telvaro_block WHERE ";
    Statement blocks(db, columns + "id > ?1 ORDER BY id LIMIT ?2");
    // Merged blocks stored after the last block read that hold sources up
    // to it: their first source lies within the widest span before the range.
    std::unique_ptr<Statement> later;
    qint64 span = 0;
    if (qstrcmp(sourcesColumn, "NULL") != 0) {
        later = std::make_unique<Statement>(
            db, columns + "s_first IS NOT NULL AND s_first BETWEEN ?1 AND ?2 AND s_last > ?3 AND "
                          "id > ?2");
        Statement widest(db, "SELECT span FROM telvaro_merge");
        // The widest distance from first to last source id over the merges saved. If s_last is
        // past `from`, then s_first is past `from` - span, so the index search need not reach
        // further back.
        span = widest.Next() ? widest.Integer(0) : 0;
    }
    // A source's records (or a block's, as stored) before they are told.
    struct Piece {
        qint64 stored, master;
        qint32 sensor;
        size_t begin, end; // into records
    };
    std::vector<Piece> pieces;
    std::vector<BlockRecord> records;
    std::vector<BlockSource> sources;
    qint64 last = after, left = limit;
    // A chunk of blocks at a time, told in the order of the ids they were
    // stored under, so that a follow holds only so many records.
    while (left > 0) {
        pieces.clear();
        records.clear();
        // Fixed for the chunk while `last` moves on; a source is told in the one chunk whose ids,
        // above `from` and up to `last`, include its own.
        const qint64 from = last;
        qint64 read = 0;
        auto take = [&](sqlite3_stmt* row, qint64 upTo) {
            const qint64 id = sqlite3_column_int64(row, 0);
            const qint64 master = sqlite3_column_int64(row, 1);
            const auto sensor = qint32(sqlite3_column_int64(row, 2));
            const size_t begin = records.size();
            DecodeBlockRow(row, 3, std::numeric_limits<qint64>::min(),
                           std::numeric_limits<qint64>::max(), records, &sources);
            if (sources.empty()) {
                pieces.push_back({id, master, sensor, begin, records.size()});
                return;
            }
            size_t at = begin;
            for (const BlockSource& s : sources) {
                // Moves past the source's records even when it is not told now, as the sources
                // share the row's records one after another. If row 20 holds sources 5 to 8 and
                // the follow comes from 6, only 7 and 8 are told.
                const size_t next = at + size_t(s.count);
                if (s.id > from && s.id <= upTo)
                    pieces.push_back({s.id, master, sensor, at, next});
                at = next;
            }
        };
        blocks.Bind(1, from);
        blocks.Bind(2, left);
        // The size is looked at before the next row is stepped to, so no row is fetched and then
        // dropped. The last block may carry the chunk past its bound.
        while (records.size() < FollowChunkRecords && blocks.Next()) {
            last = blocks.Integer(0);
            ++read;
            take(*blocks, last);
        }
        blocks.Reset();
        if (read == 0)
            break;
        left -= read;
        if (later) {
            // `from` may be close to the smallest number, where subtracting the span would
            // overflow.
            later->Bind(1, from < std::numeric_limits<qint64>::min() + span
                               ? std::numeric_limits<qint64>::min()
                               : from - span);
            later->Bind(2, last);
            later->Bind(3, from);
            while (later->Next())
                take(**later, last);
            later->Reset();
        }
        // Pieces of a merged row may interleave with other rows: row 20 with sources 5 and 8
        // surrounds blocks 6 and 7 of other series.
        std::sort(pieces.begin(), pieces.end(),
                  [](const Piece& a, const Piece& b) { return a.stored < b.stored; });
        for (const Piece& p : pieces)
            for (size_t i = p.begin; i < p.end; ++i)
                each(p.master, p.sensor, p.stored, records[i]);
    }
    return last;
}

// Gives the texts of a listing from memory or reads them from the file. The reference holds until
// Trim or Release. `dense_` points into `texts_`, so the elements of that container must keep
// their place while it grows.
const ListingTexts::Texts& ListingTexts::Of(sqlite3* db, qint64 id)
{
    if (db == db_ && id >= 0 && size_t(id) < dense_.size() && dense_[size_t(id)])
        return *dense_[size_t(id)];
    const auto it = texts_.find(id);
    if (it != texts_.end() && db == db_)
        return it->second;
    // What is kept belongs to one connection: another may have the same ids for other texts, and
    // the prepared statement works only on its own.
    if (db != db_) {
        Release();
        db_ = db;
    }
    // The listings made after it come along: a reply's new texts get ids one
    // after another, and a read meets them together.
    if (!select_) {
        // A file the station has not yet converted has no numbers: a reader
        // beside it makes them as the conversion will.
        const QByteArray range =
            QByteArrayLiteral(" FROM telvaro_listing WHERE id BETWEEN ?1 AND ?2");
        // The second form is tried when the first does not compile, for lack of the `number`
        // column among other causes, and yields the same five columns. If both fail, `select_`
        // stays null and the next call prepares anew.
        if (sqlite3_prepare_v2(db, "SELECT id, value, unit, current, number" + range, -1, &select_,
                               nullptr) != SQLITE_OK &&
            sqlite3_prepare_v2(
                db, QByteArray("SELECT id, value, unit, current, ") + ListedNumberSql + range, -1,
                &select_, nullptr) != SQLITE_OK)
            throw SqliteFailure(db);
    }
    sqlite3_bind_int64(select_, 1, id);
    // Reads 32 ids at most: asking for 100 brings 100 to 131. Near the largest id the end is held
    // at the maximum, so the sum cannot overflow.
    sqlite3_bind_int64(select_, 2,
                       id > std::numeric_limits<qint64>::max() - ListingsAlong
                           ? std::numeric_limits<qint64>::max()
                           : id + ListingsAlong);
    int rc;
    while ((rc = sqlite3_step(select_)) == SQLITE_ROW) {
        const qint64 found = sqlite3_column_int64(select_, 0);
        // An entry already held is left untouched, so references handed out earlier keep their
        // contents.
        const auto [kept, added] = texts_.try_emplace(found);
        if (!added)
            continue;
        // A value that is no number is kept as NaN, which keeps it apart from a true 0.
        kept->second = {Text(select_, 1), Text(select_, 2), Text(select_, 3),
                        sqlite3_column_type(select_, 4) == SQLITE_NULL
                            ? std::numeric_limits<double>::quiet_NaN()
                            : sqlite3_column_double(select_, 4)};
        // Doubling saves a resize for every new id: with 128 places, id 130 makes it 256. Ids
        // outside the dense range are still found through `texts_`.
        if (found >= 0 && found < DenseListings) {
            if (size_t(found) >= dense_.size())
                dense_.resize(std::max(size_t(found) + 1, dense_.size() * 2), nullptr);
            dense_[size_t(found)] = &kept->second;
        }
    }
    if (rc != SQLITE_DONE) {
        const SqliteFailure why(db);
        sqlite3_reset(select_);
        throw why;
    }
    sqlite3_reset(select_);
    // The range may bring neighbours and yet not the id asked for; a record then names a listing
    // the file lacks.
    const auto read = texts_.find(id);
    if (read == texts_.end())
        throw Damaged();
    return read->second;
}

// Ends the life of the references Of has given out, so it belongs between reads, when none is in
// use. Both containers go together, or `dense_` would point at freed texts. The statement stays
// prepared.
void ListingTexts::Trim()
{
    if (texts_.size() > KeptTexts) {
        texts_.clear();
        dense_.clear();
    }
}

// Also lets go of the prepared statement, which would keep sqlite3_close from closing the
// connection. The object can be used again; the next Of prepares afresh.
void ListingTexts::Release()
{
    sqlite3_finalize(select_);
    select_ = nullptr;
    db_ = nullptr;
    texts_.clear();
    dense_.clear();
}

// Moves the rows of telvaro_record into blocks, drops that table and returns how many records it
// counted. `progress` may be empty; otherwise it gets the records done and the total.
qint64 ConvertRowsToBlocks(sqlite3* db, const std::function<void(qint64, qint64)>& progress)
{
    // These have no IF NOT EXISTS, so a file that already has the block table makes this throw
    // before a row is moved.
    for (const char* sql : BlockSchema)
        Exec(db, sql);
    qint64 total = 0;
    {
        Statement count(db, "SELECT count(*) FROM telvaro_record");
        if (count.Next())
            total = count.Integer(0);
    }
    if (progress)
        progress(0, total);
    {
        // The rows come in the order of their key, each series in the order
        // of device time and reading, as a block holds them.
        Statement rows(db, "SELECT master, sensor, device_time, reading, listing, received FROM "
                           "telvaro_record ORDER BY master, sensor, device_time, reading");
        Statement insert(db, InsertBlockSql);
        std::vector<BlockRecord> run;
        run.reserve(size_t(BlockRecords));
        std::vector<unsigned char> bytes;
        qint64 master = 0, done = 0;
        qint32 sensor = 0;
        // Writes the gathered run out as one block or more: the run is cut by count, while
        // BlockLength also cuts it where the time span is exceeded.
        auto store = [&] {
            const BlockRecord* begin = run.data();
            const BlockRecord* end = begin + run.size();
            while (begin != end) {
                const qsizetype length = BlockLength(begin, end);
                InsertBlock(*insert, master, sensor, begin, begin + length, bytes);
                begin += length;
            }
            run.clear();
        };
        while (rows.Next()) {
            const qint64 m = rows.Integer(0);
            const auto s = qint32(rows.Integer(1));
            // The run is stored before `master` and `sensor` change below, since `store` reads
            // both by reference and would otherwise file it under the next series.
            if (!run.empty() &&
                (m != master || s != sensor || qsizetype(run.size()) == BlockRecords))
                store();
            master = m;
            sensor = s;
            run.push_back({rows.Integer(2), rows.Integer(3), rows.Integer(4), rows.Integer(5)});
            // Reports at 65536, 131072 and so on; the end is reported only if it falls on such a
            // step.
            if (++done % ProgressStep == 0 && progress)
                progress(done, total);
        }
        if (!run.empty())
            store();
    }
    // The scope above has finalized its statements by now. SQLite will not drop a table while a
    // statement is still reading from it.
    Exec(db, "DROP TABLE telvaro_record");
    // Set after the rows are moved and the old table is gone, so the mark does not run ahead of
    // the contents.
    Exec(db, "PRAGMA user_version=2");
    return total;
}

namespace
{

// Moves of the walk's position smaller than this are not written down.
constexpr qint64 SavedStep = qint64(1) << 16;

quint64 SeriesKey(qint64 master, qint32 sensor)
{
    // The sensor goes through quint32 so that a negative one does not spread its sign over the
    // master: master 2 with sensor -1 gives 0x2FFFFFFFF. Keys are distinct as long as masters fit
    // in 32 bits.
    return (quint64(master) << 32) | quint32(sensor);
}

// The statements of a merge step, prepared once a step.
struct Merger {
    sqlite3* db;
    // Blocks received at this time or later are left as they are.
    qint64 cutoff;
    Statement run, insert, drop;
    std::vector<BlockRecord> records;
    // `own` takes the sources of the row being read, `sources` gathers those of the whole run.
    std::vector<BlockSource> sources, own;
    std::vector<unsigned char> bytes, sourceBytes;
    qint64 span = 0; // the widest of the blocks merged

    Merger(sqlite3* connection, qint64 cutoffMs)
        : db(connection), cutoff(cutoffMs),
          run(connection, "SELECT id, t_last, n, t_first, received, data, sources FROM "
                          "telvaro_block WHERE master = ?1 AND sensor = ?2 AND t_last BETWEEN ?3 "
                          "AND ?4 ORDER BY t_last"),
          insert(connection, "INSERT INTO telvaro_block (master, sensor, t_first, t_last, n, "
                             "received, data, sources, s_first, s_last) VALUES (?, ?, ?, ?, ?, ?, "
                             "?, ?, ?, ?)"),
          drop(connection, "DELETE FROM telvaro_block WHERE id = ?1")
    {
    }

    // The run's blocks as the file holds them now, put into one; false
    // (nothing changed) where they are no longer what the walk saw.
    bool Merge(const MergeRun& r)
    {
        // A single block gains nothing from a merge. The walk may have seen the others some calls
        // ago, so the run is read again and checked against what was noted before anything is
        // written.
        if (r.blocks < 2)
            return false;
        run.Bind(1, r.master);
        run.Bind(2, r.sensor);
        run.Bind(3, r.firstLast);
        run.Bind(4, r.tLast);
        records.clear();
        sources.clear();
        std::vector<qint64> ids;
        // Row ids start from 1, so 0 lets the first block pass the test on ids.
        qint64 lastId = 0, lastTime = std::numeric_limits<qint64>::min();
        bool sound = true;
        while (sound && run.Next()) {
            const qint64 id = run.Integer(0);
            const qint64 tFirst = run.Integer(3);
            // In the order of both their ids and their device times, old,
            // small, and nothing between them.
            sound = id > lastId && tFirst > lastTime && run.Integer(4) < cutoff &&
                    (!ids.empty() || id == r.firstId);
            if (!sound)
                break;
            lastId = id;
            lastTime = run.Integer(1);
            ids.push_back(id);
            const size_t before = records.size();
            DecodeBlockRow(*run, 2, std::numeric_limits<qint64>::min(),
                           std::numeric_limits<qint64>::max(), records, &own);
            // An unmerged block becomes one source under its own id; a merged one hands on the
            // sources it has. So sources are not nested, and the ids of the first storing survive
            // repeated merges.
            if (own.empty())
                sources.push_back({id, qint64(records.size() - before), run.Integer(4)});
            else
                sources.insert(sources.end(), own.begin(), own.end());
        }
        run.Reset();
        // The order of the tests matters: matching at least two blocks means there are records and
        // sources, since decoding refuses empty blocks, and only then may front() and back() be
        // called.
        if (!sound || qint64(ids.size()) != r.blocks || lastId != r.lastId ||
            qint64(records.size()) != r.records || records.size() > size_t(BlockRecords) ||
            records.back().deviceTime - records.front().deviceTime > BlockSpan ||
            sources.back().id - sources.front().id > MergeIdSpan)
            return false;
        span = std::max(span, sources.back().id - sources.front().id);
        // The sources' received times, and where a record's own differs, each
        // record's.
        const qint64 received = sources.front().receivedMs;
        // A source whose block carried per-record times can hold records that differ from the
        // source's time. One such record makes the merged block carry them all, and DecodeBlock
        // then ignores the sources' times.
        bool eachReceived = false;
        {
            size_t at = 0;
            for (const BlockSource& s : sources)
                for (qint64 i = 0; i < s.count; ++i, ++at)
                    eachReceived = eachReceived || records[at].receivedMs != s.receivedMs;
        }
        const size_t room = 1 + records.size() * 4 * 10;
        if (bytes.size() < room)
            bytes.resize(room);
        unsigned char* at = bytes.data();
        *at++ = eachReceived ? EachReceived : 0;
        // From here on the layout must match that of InsertBlock, as DecodeBlock reads both.
        qint64 time = records.front().deviceTime, reading = 0, receivedMs = received;
        for (const BlockRecord& x : records) {
            at = PutVarint(at, quint64(x.deviceTime) - quint64(time));
            at = PutVarint(at, ZigzagStep(reading, x.reading));
            at = PutVarint(at, quint64(x.listing));
            if (eachReceived)
                at = PutVarint(at, ZigzagStep(receivedMs, x.receivedMs));
            time = x.deviceTime;
            reading = x.reading;
            receivedMs = x.receivedMs;
        }
        EncodeSources(sources, received, sourceBytes);
        sqlite3_stmt* s = *insert;
        sqlite3_bind_int64(s, 1, r.master);
        sqlite3_bind_int64(s, 2, r.sensor);
        sqlite3_bind_int64(s, 3, records.front().deviceTime);
        sqlite3_bind_int64(s, 4, records.back().deviceTime);
        sqlite3_bind_int64(s, 5, qint64(records.size()));
        sqlite3_bind_int64(s, 6, received);
        sqlite3_bind_blob(s, 7, bytes.data(), int(at - bytes.data()), SQLITE_STATIC);
        sqlite3_bind_blob(s, 8, sourceBytes.data(), int(sourceBytes.size()), SQLITE_STATIC);
        sqlite3_bind_int64(s, 9, sources.front().id);
        sqlite3_bind_int64(s, 10, sources.back().id);
        // The new row gets an id above those it replaces. A follow that has passed the old ids but
        // not the new one is kept from telling records twice by the source ids.
        insert.Next();
        insert.Reset();
        for (const qint64 id : ids) {
            drop.Bind(1, id);
            drop.Next();
            drop.Reset();
        }
        return true;
    }
};

} // namespace

// Looks at up to `most` blocks beyond the walk's position, merges the runs that are complete and
// returns how many blocks went into merged ones. `walk` carries unfinished runs from call to call,
// so the same object must be passed along with the same file.
qint64 MergeBlocks(sqlite3* db, MergeWalk& walk, qint64 nowMs, qint64 most, bool* walkedAll)
{
    // After an open the runs are empty. The saved position lies before the first block of the runs
    // that were still collecting, so walking from it gathers them again.
    if (!walk.loaded) {
        Statement kept(db, "SELECT walked FROM telvaro_merge");
        walk.walked = kept.Next() ? kept.Integer(0) : 0;
        walk.saved = walk.walked;
        walk.runs.clear();
        walk.loaded = true;
    }
    Merger merger(db, nowMs - MergeAgeMs);
    qint64 merged = 0;
    // Empties the run whether or not the merge took place; a run refused by the check is not tried
    // again from here. The count is added before it is set to 0.
    auto close = [&](MergeRun& r) {
        if (merger.Merge(r))
            merged += r.blocks;
        r.blocks = 0;
    };
    // A block's bytes as a merged block takes them: its flag byte and first
    // steps are about what it costs among the sources.
    Statement blocks(db, "SELECT id, master, sensor, t_first, t_last, n, received, length(data) + "
                         "coalesce(length(sources), 0) FROM telvaro_block WHERE id > ?1 ORDER BY "
                         "id LIMIT ?2");
    qint64 page = 4096;
    {
        Statement size(db, "PRAGMA page_size");
        if (size.Next())
            page = size.Integer(0);
    }
    // The size a merged block may grow to, kept below a database page by MergeRoom and not under
    // 256 bytes.
    const qint64 full = std::max<qint64>(page - MergeRoom, 256);
    blocks.Bind(1, walk.walked);
    blocks.Bind(2, most);
    qint64 seen = 0;
    bool young = false;
    while (blocks.Next()) {
        ++seen;
        // Leaves before the position moves, so the next call starts with this same block, which
        // may be old enough by then.
        if (blocks.Integer(6) >= merger.cutoff) {
            young = true;
            break;
        }
        const qint64 id = blocks.Integer(0);
        walk.walked = id;
        walk.newestMs = std::max(walk.newestMs, blocks.Integer(6));
        const qint64 master = blocks.Integer(1);
        const auto sensor = qint32(blocks.Integer(2));
        const qint64 tFirst = blocks.Integer(3), tLast = blocks.Integer(4), n = blocks.Integer(5);
        const qint64 bytes = blocks.Integer(7);
        // Below half of the full size, so two small blocks fit together: with 4000 as full, both
        // are under 2000.
        const bool small = bytes < full / 2;
        MergeRun& r = walk.runs[SeriesKey(master, sensor)];
        if (r.blocks > 0) {
            // A block wholly before the run (a late one) is no part of it.
            if (tLast < r.tFirst)
                continue;
            // Joins when the block starts strictly after the run and size, count and span stay
            // within bounds. Otherwise the run is closed, because this block would lie among or
            // beside its blocks and Merge requires that nothing comes between them.
            if (small && tFirst > r.tLast && r.bytes + bytes <= full &&
                r.records + n <= BlockRecords && tLast - r.tFirst <= BlockSpan) {
                r.lastId = id;
                r.tLast = tLast;
                r.records += n;
                r.bytes += bytes;
                ++r.blocks;
                r.receivedMs = blocks.Integer(6);
                continue;
            }
            close(r);
        }
        // A block that is not small starts no run; the entry stays at 0 blocks and is erased
        // below.
        if (small)
            r = {master, sensor, id, id, tFirst, tLast, tLast, n, 1, bytes, blocks.Integer(6)};
    }
    blocks.Reset();
    // Fewer rows than asked for, or a block still too young, means that nothing more can be done
    // for now. With exactly `most` rows seen there may be more.
    const bool all = young || seen < most;
    if (walkedAll)
        *walkedAll = all;
    // Runs that stopped growing, and the position an open starts from:
    // before the first block of every run still collecting.
    qint64 keep = walk.walked;
    for (auto it = walk.runs.begin(); it != walk.runs.end();) {
        MergeRun& r = it->second;
        // The age is measured against the newest block walked, not the clock, so a walk through
        // old data does not close runs that are still growing.
        if (r.blocks > 0 && r.receivedMs < walk.newestMs - MergeAgeMs)
            close(r);
        if (r.blocks == 0) {
            it = walk.runs.erase(it);
            continue;
        }
        // One less than the first id, as the walk reads ids above its position. With the walk at
        // 500 and runs begun at 120 and 300, the position kept is 119.
        keep = std::min(keep, r.firstId - 1);
        ++it;
    }
    // A merge is followed by a save even if the position hardly moved, because FollowBlocks needs
    // the new span to find the merged rows. Losing a smaller move costs no more than walking those
    // blocks again after an open.
    if (merged > 0 || keep - walk.saved > SavedStep) {
        // The span can only grow, since merged blocks as wide as the old value may still be in the
        // file.
        Statement save(db, "UPDATE telvaro_merge SET walked = ?1, span = max(span, ?2)");
        save.Bind(1, keep);
        save.Bind(2, merger.span);
        save.Next();
        // No row changed means the table is still empty, so this first save adds its one row.
        if (sqlite3_changes(db) == 0) {
            Statement add(db, "INSERT INTO telvaro_merge (walked, span) VALUES (?1, ?2)");
            add.Bind(1, keep);
            add.Bind(2, merger.span);
            add.Next();
        }
        walk.saved = keep;
    }
    return merged;
}
