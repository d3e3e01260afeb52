#pragma once

#include "archive/ArchiveSettings.h"
#include "model/MeasuredRecord.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringView>
#include <array>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

class Error;
class ListingTexts;
struct MergeWalk;
class PostgresRowWriter;
struct PostgresRow;
class QSqlQuery;
struct sqlite3;
struct sqlite3_stmt;

// The device's date and time of a record as one integer: f4, f5, f6, f7 and f8
// in fields of their own, in this order, so that later times are larger
// numbers (years 2000..2099, as the two-digit year the modules keep).
qint64 DeviceTimeKey(qint32 yearMonth, qint32 day, qint32 hour, qint32 minute, qint32 second);
// The key of a local date and time; invalid times give 0.
qint64 DeviceTimeKey(const QDateTime& time);
struct DeviceTimeFields {
    qint32 yearMonth, day, hour, minute, second;
};
DeviceTimeFields DeviceTimeOfKey(qint64 key);

// A record as the archive holds it.
struct ArchivedRecord {
    QString master; // address:port
    qint32 sensor = 0;
    qint64 deviceTime = 0; // DeviceTimeKey
    qint64 reading = 0;
    QString value; // as listed
    // "Pomiar" as a number (MeasuredRecord::scaled); NaN where the list
    // showed no value.
    double number = std::numeric_limits<double>::quiet_NaN();
    QString unit;
    QString current;
    qint64 receivedMs = 0;
    // SQLite: the id of the block that holds it (RecordBlocks.h), larger for
    // every block stored later; from Follow, that of the block its reply
    // stored it in (a merged block's records keep their sources' ids, so a
    // follower goes on from there); PostgreSQL: the row's seq, larger for every
    // record committed later (PostgresRows.h).
    qint64 block = 0;
};

// What to read of the archive: device times from..to (both included, as keys),
// and when not empty only these modules and channels (0..7) and this MASTER.
struct ArchiveQuery {
    qint64 from = 0;
    qint64 to = std::numeric_limits<qint64>::max();
    QList<int> modules;
    QList<int> channels;
    QString master;
};

// Every record the download passes list, kept once: the records of one reply
// are written in one transaction before Store returns. The key is the MASTER,
// the sensor, the device's date and time and the reading, so a record that
// comes again (LastRecord starts at 0 after a restart) is not kept twice.
//
// SQLite (WAL, synchronous FULL) keeps each reply's records of a sensor in
// one packed block (RecordBlocks.h, schema version 4), merges a sensor's
// small blocks once they are an hour old (Merge), and converts a file of
// version 1, 2 or 3 when it opens it; PostgreSQL keeps a row a record in month
// partitions (version 2, PostgresRows.h) and converts a database of version 1
// when it opens it.
// Each listing keeps the value as a number beside its texts.
// When the archive cannot be written, the records wait in memory, up to
// a bound (DefaultBacklogLimit); past it, the newest are counted as lost (they are still in the
// list and, for a while, in the modules' memory). Retry writes what waits.
class RecordArchive final : public RecordSink
{
public:
    static constexpr size_t DefaultBacklogLimit = 1'000'000;

    explicit RecordArchive(ArchiveSettings settings, size_t backlogLimit = DefaultBacklogLimit);
    ~RecordArchive() override;
    RecordArchive(const RecordArchive&) = delete;
    RecordArchive& operator=(const RecordArchive&) = delete;

    const ArchiveSettings& Settings() const { return settings_; }

    // Opens the database, creating the schema in an empty one. A file or a
    // database that holds something else is refused and left as it is. False
    // when the archive cannot be used now (Fault() says why).
    //
    // A SQLite archive of version 1, 2 or 3 is converted to version 4 in one
    // transaction before anything else is done with it: a conversion that
    // fails leaves the file as it was, and the archive is then refused (the
    // next attempt converts it again). A PostgreSQL database of version 1 is
    // converted to version 2 the same way, by one station while the others
    // wait for it.
    bool Open();
    // Told how far a conversion has come while a call opens the archive:
    // records done and the total, first (0, total), last (total, total) once
    // the file is of version 4. Not called when nothing is converted (nor for
    // a file of version 2 or 3, which gets the listings' numbers or the
    // blocks' sources alone).
    using ConversionProgress = std::function<void(qint64 done, qint64 total)>;
    void SetConversionProgress(ConversionProgress progress) { progress_ = std::move(progress); }
    // The pages a SQLite connection keeps, in KiB, from the next open on: an
    // archive that only writes (the station's writer) needs WriterCacheKiB,
    // one that reads as well keeps what its reads met (SqliteCacheKiB, the
    // default). The cache fills up to its size over hours of appending, so
    // it counts in the station's memory.
    static constexpr int WriterCacheKiB = 4 * 1024;
    void SetCacheKiB(int kib) { cacheKiB_ = kib; }
    bool IsOpen() const;

    // Another place for the archive: the records that wait are kept and go
    // there.
    void Reconfigure(ArchiveSettings settings);

    // The MASTER the next records come from, "address:port".
    void SetMaster(const QString& master);

    void Store(const std::vector<MeasuredRecord>& records, std::vector<char>* isNew) override;

    // Several MASTERs' records in one transaction, for a collector whose
    // hundreds of stations would otherwise cost a transaction each (on
    // PostgreSQL a temporary table's COPY and an INSERT of their own). isNew
    // is told batch after batch, in the order given; past MostToldNew records
    // in all (written in several transactions) every record is told as new.
    struct MasterBatch {
        QString master;
        std::vector<MeasuredRecord> records;
    };
    static constexpr size_t MostToldNew = 50'000;
    void Store(const std::vector<MasterBatch>& batches, std::vector<char>* isNew);

    // Writes what waits, at most `limit` records. True when nothing waits.
    bool Retry(size_t limit = std::numeric_limits<size_t>::max());

    // SQLite: one step of the merge of small blocks (MergeBlocks in
    // RecordBlocks.h), in a write transaction of its own: at most `blocks`
    // blocks looked at, those received before `nowMs` less an hour merged.
    // Returns the blocks merged away. A Store that leaves nothing waiting
    // takes such a step of MergeStepBlocks itself, at most one every
    // MergePauseMs while the last one found the young blocks (so the records
    // of a station that polls steadily are merged as they come of age) and
    // after each Store while more waits; it never waits for another
    // station's transaction and leaves a failed step to the next one. Throws
    // Error with the operator's sentence when the archive cannot be written.
    // `walkedAll` is told whether the step reached the young blocks (or
    // the last one): whether the merge has caught up.
    qint64 Merge(qint64 nowMs, qint64 blocks = MergeStepBlocks, bool* walkedAll = nullptr);
    static constexpr qint64 MergeStepBlocks = 2048;
    static constexpr qint64 MergePauseMs = 1000;
    // Whether a Store takes the merge's steps itself (on by default).
    void SetMerging(bool on) { merging_ = on; }

    size_t Backlog() const { return backlog_.size(); }
    qint64 Lost() const { return lost_; }
    // Why the archive is behind, in one sentence for the operator that names
    // the file or the server (no full stop: it goes into the window's notice);
    // empty while it is not behind.
    const QString& Fault() const { return fault_; }
    // What the database itself said of the fault, for a details view: SQLite's
    // or the server's text, trimmed, possibly of several lines; empty when the
    // archive found the fault itself (a foreign file, a missing driver).
    const QString& FaultDetails() const { return faultDetails_; }
    // The fault once for each time the archive falls behind: another fault
    // while it stays behind is not told again.
    std::optional<QString> TakeFaultToReport();

    // The records of the query in the order of device time, then sensor.
    // Throws Error with the operator's sentence when the archive cannot be read.
    void Read(const ArchiveQuery& query, const std::function<void(const ArchivedRecord&)>& each);
    qint64 Count();
    // The records of the blocks stored after block `after` (ArchivedRecord::
    // block), at most `blocks` of them, block by block in the order they were
    // stored and each block's records in the order of device time: a reader
    // that goes on from the block it got last gets every record once. Returns
    // the last block read, `after` when there was none. On PostgreSQL a
    // record is its own block: the rows of seq after `after`, at most `blocks`
    // rows, in the order of seq, which is that of the commits. Throws Error
    // when the archive cannot be read.
    qint64 Follow(qint64 after, const std::function<void(const ArchivedRecord&)>& each,
                  qint64 blocks = std::numeric_limits<qint64>::max());

    // Opens the settings' database as the archive would and closes it again:
    // empty when it works, otherwise the reason (as Fault()).
    static QString TestConnection(const ArchiveSettings& settings);

private:
    void enqueue(const std::vector<MeasuredRecord>& records);

    struct Pending {
        qint32 master;  // index into masters_
        qint32 listing; // index into listings_
        qint32 sensor;
        qint64 deviceTime;
        qint64 reading;
        qint64 receivedMs;
    };
    // The texts of records as the list showed them, with the value as a
    // number: that of the first record with these texts. The loop current's
    // text is the reading itself, so the records of a listing have one
    // reading and, under one scale, one number; two channels whose scales
    // differ by less than the value text shows share the first one's.
    struct Listing {
        QString value, unit, current;
        double number = std::numeric_limits<double>::quiet_NaN();
        qint64 dbId = -1;
    };
    struct Master {
        QString address;
        qint64 dbId = -1;
    };
    // The texts of a listing, looked up without building a key: the views are
    // into the strings of listings_ (whose data stay where they are when the
    // vector grows) or of the record looked up.
    struct ListingView {
        QStringView value, unit, current;
        bool operator==(const ListingView& o) const
        {
            return value == o.value && unit == o.unit && current == o.current;
        }
    };
    struct ListingViewHash {
        size_t operator()(const ListingView& v) const;
    };

    bool openDatabase();
    void ensureOpen();
    bool connectionLost() const;
    void createSchema();
    bool createSqliteSchema();
    void checkSqliteFile();
    void convertOlder();
    void convertPostgres();
    void begin();
    void commit();
    void rollback();
    bool writeBacklog(size_t limit, std::vector<char>* isNew);
    void writeChunk(size_t begin, size_t end, std::vector<char>* isNew);
    qint32 listingOf(const MeasuredRecord& r);
    void resolveIds(size_t begin, size_t end);
    QSqlQuery& statement(std::unique_ptr<QSqlQuery>& query, const QString& sql);
    void read(const ArchiveQuery& query, const std::function<void(const ArchivedRecord&)>& each);
    void writeSqliteChunk(size_t begin, size_t end, std::vector<char>* isNew);
    void mergeAfterStore();
    qint64 mergeStep(qint64 nowMs, qint64 blocks, bool* walkedAll);
    void readSqlite(const ArchiveQuery& query,
                    const std::function<void(const ArchivedRecord&)>& each);
    void readPostgres(const ArchiveQuery& query, const QString& where, const QString& sql,
                      const std::function<void(const ArchivedRecord&)>& each);
    qint64 followPostgres(qint64 after, const std::function<void(const ArchivedRecord&)>& each,
                          qint64 rows);
    // Takes the fault of a failed attempt (with the system's errno of a failed
    // call of SQLite's, 0 for none), then closes the connection.
    void fail(const Error& e, int systemError = 0);
    void close();
    // Runs a read, telling what failed as the operator's sentence (Error).
    template <typename Reading> auto toldAsSentence(Reading&& reading);
    bool postgres() const { return settings_.backend == ArchiveSettings::Backend::Postgres; }

    ArchiveSettings settings_;
    size_t backlogLimit_;
    QString connection_;
    QSqlDatabase db_;
    // The prepared statements of the connection, made on first use. They go
    // after the connection does (close()): a PostgreSQL statement that goes
    // before has the driver free it on the server, and warn on standard error
    // for every one when the server has gone.
    struct Statements {
        std::unique_ptr<QSqlQuery> insertMaster, selectMaster, insertListing, selectListing;
    };
    Statements statements_;
    // SQLite's own handle of the connection: its records are bound and
    // stepped without Qt SQL, whose binding of each value costs more than
    // the insert itself.
    struct StatementDeleter {
        void operator()(sqlite3_stmt* statement) const;
    };
    sqlite3* sqlite_ = nullptr;
    std::unique_ptr<sqlite3_stmt, StatementDeleter> sqliteInsert_, sqliteStored_;
    std::unique_ptr<sqlite3_stmt, StatementDeleter> sqliteListingInsert_, sqliteListingSelect_;
    void resolveSqliteListing(Listing& listing);
    std::vector<unsigned char> blockBytes_; // room for the data of a block
    // The merge's walk over the blocks, gone with the connection.
    std::unique_ptr<MergeWalk> mergeWalk_;
    bool merging_ = true;
    bool mergeMore_ = false;
    qint64 lastMergeMs_ = 0; // steady clock
    // PostgreSQL: the COPY of the records on libpq's connection under Qt's.
    std::unique_ptr<PostgresRowWriter> postgresRows_;
    std::vector<PostgresRow> postgresBatch_;
    std::vector<char> postgresNew_;
    // The texts of the listings a read met, kept while the connection lives.
    std::unique_ptr<ListingTexts> texts_;
    ConversionProgress progress_;
    int cacheKiB_;

    std::vector<Master> masters_;
    // A MASTER or a listing may be without its id in the database.
    bool idsPending_ = true;
    qint32 master_ = -1;
    std::vector<Listing> listings_;
    std::unordered_map<ListingView, qint32, ListingViewHash> listingIndex_;
    // The listing of each sensor's last record: a sensor's texts repeat while
    // its reading stays.
    std::vector<qint32> lastListing_;
    // The listings by the strings records brought them in: the decoder hands
    // the same strings for the same texts, so the strings' addresses and
    // sizes name a listing without a look at the characters. An entry holds
    // the strings it was made from, so their characters cannot change or go
    // (and another text come at their address) while it is there: the
    // listing's own strings where they are the record's, otherwise a pin of
    // its own (another decoder's strings for the same texts, as the
    // whole-memory read has).
    // The strings' addresses and sizes are in the slot itself, so that a
    // record's look costs one line of memory.
    struct StringsSlot {
        const void* data[3] = {};
        qint32 size[3] = {};
        qint32 listing = -1; // -1: free
        qint32 pin = -1;     // into pins_; -1: the listing's own strings
    };
    static size_t stringsHash(const StringsSlot& slot);
    void addStrings(const StringsSlot& slot, const MeasuredRecord& r);
    std::vector<StringsSlot> byStrings_;
    size_t byStringsUsed_ = 0;
    std::vector<std::array<QString, 3>> pins_;

    std::deque<Pending> backlog_;
    qint64 lost_ = 0;
    QString fault_;
    QString faultDetails_;
    bool faultReported_ = false;
};
