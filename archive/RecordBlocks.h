#pragma once

#include "model/Error.h"

#include <QString>
#include <QtGlobal>
#include <functional>
#include <unordered_map>
#include <vector>

class QSqlDatabase;
struct sqlite3;
struct sqlite3_stmt;

// The SQLite archive keeps its records in blocks (schema versions 2 and 3): a row of
// telvaro_block holds the records of one MASTER's sensor that one reply
// brought, packed, in the order of device time and then reading:
//
//   id INTEGER PRIMARY KEY AUTOINCREMENT: larger for every block stored later,
//       never given again, so a reader can go on from the last block it read;
//   master, sensor; t_first, t_last: the device times of its first and last
//       record; n: its records; received: its first record's receivedMs;
//   data: a byte of flags (bit 0: every record carries its received time),
//       then for each record the step of device time from the one before
//       (the first from t_first) as a varint, the step of the reading from the
//       one before (the first from 0) as a zigzag varint, the id of its texts
//       in telvaro_listing as a varint and, with bit 0, the step of its
//       receivedMs from the one before (the first from `received`) as a
//       zigzag varint.
//
//   sources, s_first, s_last (version 4): NULL for a block as a reply stored
//       it; for a block
//       merged from several (MergeBlocks), the blocks it took the place of, in
//       the order of their ids, each with its count of records and its
//       received time (EncodeSources). Its records are those of the first
//       source, then those of the second and so on; without bit 0 a record's
//       receivedMs is its source's.
//
// The index (master, sensor, t_last, t_first) finds the blocks of a range.
// A block spans at most BlockSpan of device time, so the blocks that reach
// into [from, to] all end in [from, to + BlockSpan]: a range is found by the
// index without going over the blocks after it.

// At most so many records a block.
constexpr qsizetype BlockRecords = 4096;
// At most so much device time (DeviceTimeKey) from a block's first record to
// its last: one step of the day field.
constexpr qint64 BlockSpan = qint64(1) << 18;

// The pages an archive's connection keeps, in KiB (PRAGMA cache_size). A read
// of a sensor's day meets its blocks a few in each of some 1000 pages (a
// reply's blocks of every sensor lie together); kept, the pages of a few
// days of several channels come from the cache the next time, not from the
// system one call a page. (Mapping the file would serve as well, but would
// turn a failed read of the disk into a crash instead of a fault.)
constexpr int SqliteCacheKiB = 32 * 1024;

// The statements that make the blocks' table and its index.
extern const char* const BlockSchema[2];
// What a file of version 3 gets to become one of version 4: the blocks'
// sources, s_first and s_last (the ids of a merged block's first and last
// source, NULL for a block as stored) with an index of the merged blocks by
// them, and telvaro_merge (walked, span): the merge's position and the
// widest s_last - s_first of a merged block, by which Follow finds the merged
// blocks that hold a range of ids. Inside the caller's write transaction;
// adds only what is missing.
void AddBlockSources(sqlite3* db);

// A record as a block holds it.
struct BlockRecord {
    qint64 deviceTime = 0;
    qint64 reading = 0;
    qint64 listing = 0; // id in telvaro_listing
    qint64 receivedMs = 0;
};

// A call of SQLite's that failed, with SQLite's text and extended result code
// and the system's errno of it (0 for none); or bytes of a block that make no
// records (SQLITE_CORRUPT).
class SqliteFailure : public Error
{
public:
    SqliteFailure(QString text, int resultCode, int errnum)
        : Error(std::move(text)), code(resultCode), systemError(errnum)
    {
    }
    explicit SqliteFailure(sqlite3* db);

    int code;
    int systemError;
};

// The handle of a connection of Qt's SQLite driver; nullptr for another driver.
sqlite3* SqliteHandle(const QSqlDatabase& db);

// The records of the run [begin, end) of one series, sorted, that go in its
// first block: as many as BlockRecords and BlockSpan allow.
qsizetype BlockLength(const BlockRecord* begin, const BlockRecord* end);

// Stores the records [begin, end) of one series (sorted, one block long:
// BlockLength) as one block through `insert` (InsertBlockSql), with `bytes`
// as room for their data.
void InsertBlock(sqlite3_stmt* insert, qint64 master, qint32 sensor, const BlockRecord* begin,
                 const BlockRecord* end, std::vector<unsigned char>& bytes);
extern const char* const InsertBlockSql;

// A block that a merged block took the place of: its id, its records and
// its first record's receivedMs.
struct BlockSource {
    qint64 id = 0;
    qint64 count = 0;
    qint64 receivedMs = 0;
};

// The bytes of a merged block's sources, `received` being the block's
// received (its first source's). Each source is a varint of the change of
// the step between ids (zigzag) shifted left by two, bit 1 set when its count
// differs from the one before (then its count follows as a varint) and bit 0
// set when the step of its received time differs from the one before (then
// the change follows as a zigzag varint): a sensor merged from the replies of
// a station that polls at a steady pace costs one byte a source.
void EncodeSources(const std::vector<BlockSource>& sources, qint64 received,
                   std::vector<unsigned char>& out);
// The sources of a merged block; throws SqliteFailure where the bytes make
// none.
void DecodeSources(const unsigned char* data, qsizetype size, qint64 received,
                   std::vector<BlockSource>& out);

// Appends to `out` the records of a block (its n, t_first, received and data)
// whose device time lies in [from, to]; a merged block's records take their
// received times from `sources` (its sources, nullptr for a block as stored).
// Throws SqliteFailure when the data do not make n records.
void DecodeBlock(const unsigned char* data, qsizetype size, qint64 n, qint64 tFirst,
                 qint64 received, qint64 from, qint64 to, std::vector<BlockRecord>& out,
                 const std::vector<BlockSource>* sources = nullptr);

// The records of a block from its row, columns n, t_first, received, data and
// sources from `column` on; `sources` gets the sources (empty for a block as
// stored) where it is given.
void DecodeBlockRow(sqlite3_stmt* row, int column, qint64 from, qint64 to,
                    std::vector<BlockRecord>& out, std::vector<BlockSource>* sources = nullptr);

// The column of the sources in the statements of `db`: "sources", or "NULL"
// in a file of version 3 that a reader meets before its station converted it.
const char* SourcesColumn(sqlite3* db);

// One MASTER's sensor, as a read asks for it. `rank` orders the records of
// MASTERs at the same device time and sensor (their addresses' order).
struct BlockSeries {
    qint64 master = 0; // id in telvaro_master
    qint32 sensor = 0;
    qint32 rank = 0;
};

// The sensors that a MASTER has blocks of, in ascending order, one look in the
// index each.
std::vector<qint32> StoredSensors(sqlite3* db, qint64 master);

// The records of the series with device times from..to (both included), in
// the order of device time, sensor, rank and reading, a run of one block's
// records [begin, end) at a time with the series and the id of the block. The
// blocks are read one at a time, as the order reaches them, so a read of the
// whole archive holds only the blocks that overlap.
using BlockRun = std::function<void(const BlockSeries&, qint64 block, const BlockRecord* begin,
                                    const BlockRecord* end)>;
void ReadBlocks(sqlite3* db, const std::vector<BlockSeries>& series, qint64 from, qint64 to,
                const BlockRun& each);

// The records of the blocks stored after block `after`, at most `limit`
// blocks of the file, each with its MASTER's id, sensor and the id of the
// block its reply stored it in, in the order of those ids: a merged block
// gives only the records of its sources after `after` (a follower that
// stood at `after` had read the others before they were merged), and the
// sources up to the last block read of merged blocks stored after it come
// too, so that a follower that goes on from the returned id has every
// record once. Returns the id of the last block read, `after` when there was
// none.
qint64 FollowBlocks(sqlite3* db, qint64 after, qint64 limit,
                    const std::function<void(qint64 master, qint32 sensor, qint64 block,
                                             const BlockRecord&)>& each);

// A merged block takes small blocks while their data and sources come to
// at most a page of the file less MergeRoom (of 4096 bytes some 650 records
// of a steady station): a block that fills its page, so that the pages the
// sources leave hold other blocks, and that costs one index entry and one
// row for hundreds of records. A block of less than half that is small.
// A row longer than its page goes on in another page: the room keeps the
// merged block's own columns and an estimate a little short within the page.
constexpr qint64 MergeRoom = 200;
// Blocks received less than so long ago stay as they are.
constexpr qint64 MergeAgeMs = 3'600'000;
// A merged block's sources lie at most so many ids apart (Follow looks for
// merged blocks that hold a range of ids within the widest of them).
constexpr qint64 MergeIdSpan = qint64(1) << 22;

// The runs of small blocks that a merge is collecting, one a series, while
// the merge walks the blocks in the order of their ids from `walked` on.
struct MergeRun {
    qint64 master = 0;
    qint32 sensor = 0;
    qint64 firstId = 0, lastId = 0;
    // The first block's t_first and t_last, the last block's t_last.
    qint64 tFirst = 0, firstLast = 0, tLast = 0;
    qint64 records = 0, blocks = 0, bytes = 0;
    qint64 receivedMs = 0; // the last block's
};
struct MergeWalk {
    bool loaded = false;                        // `walked` read from telvaro_merge
    qint64 walked = 0;                          // every block up to it has been looked at
    qint64 saved = 0;                           // the position telvaro_merge holds
    qint64 newestMs = 0;                        // the latest received of the blocks walked
    std::unordered_map<quint64, MergeRun> runs; // by MASTER's id << 32 | sensor
};

// One bounded step of the merge, inside the caller's write transaction
// (BEGIN IMMEDIATE, so another station's writer or merge waits for it):
// walks at most `most` blocks after `walk.walked` in the order of their ids,
// up to the first one received after `nowMs - MergeAgeMs`, and puts each
// run of one series' small blocks whose device times follow one another in
// the order of their ids (at most a page less MergeRoom, within BlockSpan
// and MergeIdSpan)
// into one block of a new id, deleting the run's blocks; a run that stopped
// growing (its sensor's last block an hour older than the newest block
// walked: a sensor gone quiet) is merged as it is. A run is looked at
// again inside the transaction: one that another station changed meanwhile
// is left. The walk's position is kept in telvaro_merge, so that a station
// that opens the file goes on from there. Returns the blocks merged away;
// `walkedAll` is told whether the walk reached the young blocks.
qint64 MergeBlocks(sqlite3* db, MergeWalk& walk, qint64 nowMs, qint64 most, bool* walkedAll);

// The value of a listing whose number was not stored (an archive before
// version 3), from its text as the list made it (a decimal point or comma, no
// grouping): an SQL expression, NULL for a text that is no number.
extern const char* const ListedNumberSql;

// The texts of listings, read from telvaro_listing once each. A listing's
// texts never change once stored, so they are kept for as long as the
// connection lives; at addresses that stay while they are kept (the trends
// tell texts apart by their address).
class ListingTexts
{
public:
    struct Texts {
        QString value, unit, current;
        double number = 0; // NaN where the list showed no value
    };

    ListingTexts() = default;
    ~ListingTexts() { Release(); }
    ListingTexts(const ListingTexts&) = delete;
    ListingTexts& operator=(const ListingTexts&) = delete;

    // The texts of listing `id` on `db`; throws SqliteFailure when there is
    // no such listing.
    const Texts& Of(sqlite3* db, qint64 id);
    // Before a read: drops the texts when they have grown past a bound.
    void Trim();
    // Before the connection closes: its statement and every text go.
    void Release();

private:
    std::unordered_map<qint64, Texts> texts_;
    std::vector<const Texts*> dense_; // by id, into texts_
    sqlite3* db_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
};

// Converts the rows of version 1 (telvaro_record) to blocks, one series after
// another in the order of device time, drops the rows and sets user_version
// to 2: inside the caller's write transaction, so that a failure leaves the
// file as it was. `progress` gets the records done and the total, from
// (0, total) on; returns the total.
qint64 ConvertRowsToBlocks(sqlite3* db, const std::function<void(qint64, qint64)>& progress);
