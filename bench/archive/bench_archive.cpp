// bench_archive [records]: the SQLite archive's blocks at 10,000,000 records
// (or the count given): the append in replies, the file's bytes a record and
// one channel's last 24 hours, each beside its goal; the bytes a record of a
// station that has caught up (small blocks); the conversion of a file
// of version 1 (a row a record); and PostgreSQL's append at 1,000,000 records
// and at the count given, by the clock and by the server's CPU, against a bare
// COPY on a server of its own. "bench_archive N postgresql": PostgreSQL alone;
// "bench_archive N sqlite": the SQLite blocks' append (the archive's own and
// through the station's writer), size, merge and reads alone.
#include "archive/ArchiveRange.h"
#include "archive/PostgresRows.h"
#include "archive/RecordArchive.h"
#include "archive/RecordBlocks.h"
#include "session/ArchiveWriter.h"
#include "support/PostgresServer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sqlite3.h>
#include <thread>
#include <unistd.h>

namespace
{

constexpr int Sensors = 116; // modules 0..13 with 8 channels, module 14 with 4
constexpr int WindowSeconds = 88;

qint64 KeyOf(const MeasuredRecord& r)
{
    return DeviceTimeKey(r.yearMonth, r.day, r.hour, r.minute, r.second);
}

double Seconds(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e9;
}

// The process's CPU time, user and system (std::clock on Linux).
double CpuSeconds()
{
    return double(std::clock()) / CLOCKS_PER_SEC;
}

int ChannelsOf(int module)
{
    return std::min(8, Sensors - module * 8);
}

// The records as the download brings them: a record a second of each sensor,
// a reply with one module's records of 88 seconds (some 700), the modules one
// after another, then the next 88 seconds. A reading's texts are the same
// strings each time it comes, as the decoder shares them.
class Replies
{
public:
    // A reply with `windowSeconds` of one module's records.
    explicit Replies(int windowSeconds = WindowSeconds) : windowSeconds_(windowSeconds)
    {
        for (qint64 reading = 400; reading <= 2000; ++reading) {
            values_.push_back(QString::number(double(reading - 400) / 16, 'f', 3));
            currents_.push_back(QString::number(double(reading) / 100, 'f', 2));
        }
    }

    // The next replies, about `records` records of them.
    std::vector<std::vector<MeasuredRecord>> Next(size_t records)
    {
        std::vector<std::vector<MeasuredRecord>> out;
        size_t made = 0;
        while (made < records) {
            std::vector<MeasuredRecord> reply;
            const int channels = ChannelsOf(module_);
            reply.reserve(size_t(windowSeconds_) * size_t(channels));
            for (int s = 0; s < windowSeconds_; ++s) {
                const qint64 second = window_ * windowSeconds_ + s;
                const QDateTime t = start_.addSecs(second);
                for (int c = 0; c < channels; ++c) {
                    MeasuredRecord r;
                    r.sensor = module_ * 8 + c;
                    r.yearMonth = (t.date().year() - 2000) * 16 + t.date().month();
                    r.day = t.date().day();
                    r.hour = t.time().hour();
                    r.minute = t.time().minute();
                    r.second = t.time().second();
                    r.reading = 400 + qint64((index_++ * 7919) % 1601);
                    r.value = values_[size_t(r.reading - 400)];
                    r.unit = unit_;
                    r.current = currents_[size_t(r.reading - 400)];
                    // Taken apart when the window has passed, all at once.
                    r.receivedMs =
                        1'735'689'600'000 + (window_ + 1) * windowSeconds_ * 1000 + pause_;
                    reply.push_back(std::move(r));
                }
                newest_ = std::max(newest_, second);
            }
            made += reply.size();
            out.push_back(std::move(reply));
            if (++module_ * 8 >= Sensors) {
                module_ = 0;
                ++window_;
            }
        }
        return out;
    }
    // The device time of the newest record made.
    QDateTime Last() const { return start_.addSecs(newest_); }
    // The next replies are received so much later (a station that paused).
    void Pause(qint64 ms) { pause_ += ms; }

private:
    const QDateTime start_{QDate(2025, 1, 1), QTime(0, 0)};
    std::vector<QString> values_, currents_;
    const QString unit_ = QStringLiteral("%");
    const int windowSeconds_;
    qint64 window_ = 0;
    qint64 newest_ = 0;
    qint64 pause_ = 0;
    int module_ = 0;
    size_t index_ = 0;
};

struct Append {
    double wall = 0, cpu = 0;
    size_t records = 0;
};

Append Store(RecordArchive& archive, const std::vector<std::vector<MeasuredRecord>>& replies)
{
    Append a;
    QElapsedTimer t;
    t.start();
    const double cpu = CpuSeconds();
    for (const std::vector<MeasuredRecord>& reply : replies) {
        archive.Store(reply, nullptr);
        a.records += reply.size();
    }
    a.cpu = CpuSeconds() - cpu;
    a.wall = Seconds(t);
    return a;
}

qint64 FileBytes(const QString& file)
{
    return QFileInfo(file).size() + QFileInfo(file + "-wal").size();
}

// The bytes of the file's pages that hold something.
qint64 UsedBytes(const QString& file)
{
    sqlite3* db = nullptr;
    sqlite3_open(file.toUtf8().constData(), &db);
    auto one = [db](const char* sql) {
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &q, nullptr);
        const qint64 v = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : -1;
        sqlite3_finalize(q);
        return v;
    };
    const qint64 used =
        (one("PRAGMA page_count") - one("PRAGMA freelist_count")) * one("PRAGMA page_size");
    sqlite3_close(db);
    return used;
}

// The file's pages that hold nothing (SQLite gives them to the next rows)
// and the bytes of the blocks' data and sources, as "free F KiB, data D,
// sources S bytes a record".
QString FileDetails(const QString& file)
{
    sqlite3* db = nullptr;
    sqlite3_open(file.toUtf8().constData(), &db);
    auto one = [db](const char* sql) {
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &q, nullptr);
        const double v = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_double(q, 0) : -1;
        sqlite3_finalize(q);
        return v;
    };
    const double free = one("PRAGMA freelist_count") * one("PRAGMA page_size");
    const double records = one("SELECT sum(n) FROM telvaro_block");
    const double data = one("SELECT sum(length(data)) FROM telvaro_block");
    const double sources = one("SELECT coalesce(sum(length(sources)), 0) FROM telvaro_block");
    const double blocks = one("SELECT count(*) FROM telvaro_block");
    sqlite3_close(db);
    return QStringLiteral("%1 blocks, free pages %2 KiB, data %3 and sources %4 bytes a record")
        .arg(blocks)
        .arg(free / 1024, 0, 'f', 0)
        .arg(data / records, 0, 'f', 2)
        .arg(sources / records, 0, 'f', 2);
}

qint64 BlockCount(const QString& file)
{
    sqlite3* db = nullptr;
    sqlite3_open(file.toUtf8().constData(), &db);
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM telvaro_block", -1, &count, nullptr);
    const qint64 n = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) : -1;
    sqlite3_finalize(count);
    sqlite3_close(db);
    return n;
}

// The floor of the append: the same blocks, made before the clock starts,
// inserted and committed a reply a transaction with the archive's settings of
// the connection, so that the figure differs from the archive's only in the
// archive's own work (the texts' ids, the series, the look for what is stored,
// the bytes of the blocks).
Append FloorAppend(const QString& file, size_t records)
{
    struct Block {
        qint32 sensor;
        std::vector<BlockRecord> records;
    };
    std::vector<std::vector<Block>> transactions;
    Replies replies;
    size_t made = 0;
    for (const auto& reply : replies.Next(records)) {
        std::vector<Block> blocks;
        for (const MeasuredRecord& r : reply) {
            auto it = std::find_if(blocks.begin(), blocks.end(),
                                   [&](const Block& b) { return b.sensor == r.sensor; });
            if (it == blocks.end())
                it = blocks.insert(blocks.end(), {r.sensor, {}});
            it->records.push_back({KeyOf(r), r.reading, r.reading - 399, r.receivedMs});
        }
        made += reply.size();
        transactions.push_back(std::move(blocks));
    }
    sqlite3* db = nullptr;
    sqlite3_open(file.toUtf8().constData(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-2048; "
                 "PRAGMA wal_autocheckpoint=8192",
                 nullptr, nullptr, nullptr);
    for (const char* sql : BlockSchema)
        sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, InsertBlockSql, -1, &insert, nullptr);
    std::vector<unsigned char> bytes;
    QElapsedTimer t;
    t.start();
    const double cpu = CpuSeconds();
    for (const std::vector<Block>& blocks : transactions) {
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (const Block& b : blocks)
            InsertBlock(insert, 1, b.sensor, b.records.data(), b.records.data() + b.records.size(),
                        bytes);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    Append a;
    a.cpu = CpuSeconds() - cpu;
    a.wall = Seconds(t);
    a.records = made;
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return a;
}

// The goal's verdict beside a figure.
const char* Meets(bool met)
{
    return met ? "met" : "NOT met";
}

void Sqlite(size_t total)
{
    QTemporaryDir dir;
    ArchiveSettings s;
    s.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    const char* fault = nullptr;
    {
        RecordArchive archive(s);
        archive.Open();
        archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
        // A catch-up: a million records waiting, in one Store.
        Replies replies;
        std::vector<MeasuredRecord> all;
        for (auto& reply : replies.Next(1'000'000))
            all.insert(all.end(), reply.begin(), reply.end());
        const Append big = Store(archive, {all});
        std::printf("SQLite append, %zu records in one Store (a catch-up): %.0f records/s\n",
                    big.records, double(big.records) / big.wall);
    }
    QFile::remove(s.file);

    Replies replies;
    Append sum;
    Append first;
    {
        RecordArchive archive(s);
        // The append alone; the merge of the same blocks is measured after
        // the reads.
        archive.SetMerging(false);
        archive.Open();
        archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
        for (size_t done = 0; done < total;) {
            const auto batch = replies.Next(std::min<size_t>(1'000'000, total - done));
            const Append a = Store(archive, batch);
            if (first.records == 0)
                first = a;
            sum.records += a.records;
            sum.wall += a.wall;
            sum.cpu += a.cpu;
            done += a.records;
        }
        if (!archive.Fault().isEmpty())
            fault = "the archive fell behind";
    }
    const double rate = double(sum.records) / sum.wall;
    const double cpuRate = double(sum.records) / sum.cpu;
    const Append floor = FloorAppend(dir.filePath(QStringLiteral("floor.sqlite")), 1'000'000);
    const double floorRate = double(floor.records) / floor.wall;
    std::printf("SQLite append in replies of one module's 88 seconds (%d..%d records, one "
                "transaction each, synchronous FULL), %zu records: %.0f records/s by the clock "
                "(goal: >= 2000000, %s), %.0f records/s of CPU time, %.3f us of CPU a record "
                "(goal: >= 2000000 records/s, %s); %.0f records/s by the clock over the first "
                "million\n",
                WindowSeconds * ChannelsOf(14), WindowSeconds * 8, sum.records, rate,
                Meets(rate >= 2'000'000), cpuRate, 1e6 / cpuRate, Meets(cpuRate >= 2'000'000),
                double(first.records) / first.wall);
    std::printf("the floor of that append on this disk (the same blocks made beforehand, "
                "inserted and committed a reply a transaction, SQLite's own calls): %.0f "
                "records/s by the clock, %.3f us of CPU a record; archive/floor by the clock "
                "%.2fx\n",
                floorRate, floor.cpu / double(floor.records) * 1e6, rate / floorRate);
    if (fault)
        std::printf("SQLite: %s\n", fault);
    // The archive is closed: its WAL is in the file.
    const qint64 bytes = FileBytes(s.file);
    const double perRecord = double(bytes) / double(sum.records);
    std::printf("SQLite file at %zu records: %lld bytes, %.2f bytes a record, index included "
                "(goal: <= 8, %s)\n",
                sum.records, bytes, perRecord, Meets(perRecord <= 8));

    // The last 24 hours of one channel, as the blocks are after the append
    // and after the merge.
    const QDateTime end = replies.Last();
    ArchiveQuery q;
    q.master = QStringLiteral("127.0.0.1:1001");
    q.modules = {0};
    q.channels = {0};
    q.from = DeviceTimeKey(end.addSecs(-86399));
    q.to = DeviceTimeKey(end);
    for (const bool merged : {false, true}) {
        if (merged) {
            const qint64 blocksBefore = BlockCount(s.file);
            double mergeCpu = 0, mergeWall = 0;
            {
                RecordArchive m(s);
                m.Open();
                const double cpu = CpuSeconds();
                QElapsedTimer t;
                t.start();
                bool all = false;
                for (int step = 0; !all && step < 1000; ++step)
                    m.Merge(QDateTime::currentMSecsSinceEpoch(), 65'536, &all);
                mergeCpu = CpuSeconds() - cpu;
                mergeWall = Seconds(t);
            }
            // Closed: the WAL is in the file; the pages the merge left free
            // take the blocks that come next.
            const double perRecord = double(UsedBytes(s.file)) / double(sum.records);
            std::printf(
                "SQLite merge of the file's blocks (%lld blocks of %zu records into "
                "%lld): %.3f us of CPU a record of the file, %.1f s by the clock; %.2f "
                "bytes a record after it in the pages used, index included (goal: <= 8, %s)\n",
                blocksBefore, sum.records, BlockCount(s.file), mergeCpu / double(sum.records) * 1e6,
                mergeWall, perRecord, Meets(perRecord <= 8));
        }
        const char* when = merged ? " after the merge" : "";
        RecordArchive archive(s);
        archive.Open();
        for (int round = 0; round < 3; ++round) {
            QElapsedTimer t;
            t.start();
            qint64 n = 0;
            archive.Read(q, [&](const ArchivedRecord&) { ++n; });
            const double ms = Seconds(t) * 1000;
            std::printf("one channel's last 24 hours%s, RecordArchive::Read%s: %lld records out "
                        "of %zu in %.2f ms (goal: <= 5 ms, %s)\n",
                        when, round == 0 ? " on a new connection" : " again", n, sum.records, ms,
                        Meets(ms <= 5));
        }
        // Another channel's day on the same connection: its pages come from
        // the system, while the statements, the schema and the listings'
        // texts the first read met are there already.
        {
            ArchiveQuery other = q;
            other.modules = {7};
            other.channels = {3};
            QElapsedTimer t;
            t.start();
            qint64 n = 0;
            archive.Read(other, [&](const ArchivedRecord&) { ++n; });
            std::printf("another channel's last 24 hours%s, RecordArchive::Read, first on the "
                        "same connection: %lld records in %.2f ms (goal: <= 5 ms, %s)\n",
                        when, n, Seconds(t) * 1000, Meets(Seconds(t) * 1000 <= 5));
        }
        ArchiveRangeReader reader;
        for (int round = 0; round < 3; ++round) {
            QElapsedTimer t;
            t.start();
            qint64 n = 0;
            reader.Read(s, q.master, 0, q.from, q.to, [&](qint64, double, const QString&) { ++n; });
            const double ms = Seconds(t) * 1000;
            std::printf("one channel's last 24 hours%s, ArchiveRangeReader (the trends)%s: %lld "
                        "records in %.2f ms (goal: <= 5 ms, %s)\n",
                        when, round == 0 ? " on a new connection" : " again", n, ms,
                        Meets(ms <= 5));
        }
        if (merged) {
            QElapsedTimer t;
            t.start();
            const qint64 count = archive.Count();
            std::printf("Count(): %lld records in %.1f ms\n", count, Seconds(t) * 1000);
        }
    }
}

// A station that has caught up gets replies of a few records a sensor, and
// each becomes a block of its own: the file's growth a record at steady state
// for blocks of 1, 2, 5 and 16 records (a reply of that many seconds of one
// module), each reply a transaction as the download makes them; without the
// merge, and with it as a Store takes its steps (the records are older than
// an hour). The growth is taken after the first records, so the schema, the
// listings and the first pages of the index do not count; with the merge,
// between two points where every sensor's records have just been merged
// (each phase ends with a record received two hours later, as when the
// sensors go quiet, and the merge's last steps before the file closes), so
// the small blocks still waiting do not count either.
void SmallBlocks()
{
    for (const int perBlock : {1, 2, 5, 16}) {
        for (const bool merging : {false, true}) {
            const size_t start = merging ? 2048 * Sensors : 20'000;
            const size_t measured = merging ? 2048 * Sensors : 80'000;
            QTemporaryDir dir;
            ArchiveSettings s;
            s.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
            Replies replies(perBlock);
            qint64 bytes[2] = {};
            size_t stored[2] = {};
            double cpu = 0, mergeCpu = 0;
            for (int phase = 0; phase < 2; ++phase) {
                {
                    RecordArchive archive(s);
                    archive.SetMerging(merging);
                    archive.Open();
                    archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
                    const auto batch = replies.Next(phase == 0 ? start : measured);
                    const Append a = Store(archive, batch);
                    const double before = CpuSeconds();
                    if (merging) {
                        // Two hours later another sensor's record: every
                        // sensor's last run is then one of a sensor gone
                        // quiet, and merged as it is.
                        MeasuredRecord later = batch.back().back();
                        later.sensor = 127;
                        later.receivedMs += 2 * MergeAgeMs;
                        archive.Store({later}, nullptr);
                        replies.Pause(3 * MergeAgeMs);
                    }
                    bool all = !merging;
                    for (int step = 0; !all && step < 1000; ++step)
                        archive.Merge(QDateTime::currentMSecsSinceEpoch(),
                                      RecordArchive::MergeStepBlocks, &all);
                    stored[phase] = a.records;
                    if (phase == 1) {
                        cpu = a.cpu;
                        mergeCpu = CpuSeconds() - before;
                    }
                }
                // Closed: the WAL is in the file. With the merge, the pages
                // it left free are not counted: the next blocks take them.
                bytes[phase] = merging ? UsedBytes(s.file) : FileBytes(s.file);
                if (merging)
                    std::printf("  %s\n", qPrintable(FileDetails(s.file)));
            }
            const double perRecord = double(bytes[1] - bytes[0]) / double(stored[1]);
            std::printf("SQLite at steady state, blocks of %2d records, %s (replies of %d "
                        "seconds of one module, %zu records after the first %zu): %.2f bytes a "
                        "record, index included (goal: <= 8, %s), %.2f us of CPU a record%s\n",
                        perBlock, merging ? "merged as a Store does" : "without the merge",
                        perBlock, stored[1], stored[0], perRecord, Meets(perRecord <= 8),
                        (cpu + mergeCpu) / double(stored[1]) * 1e6,
                        merging
                            ? qPrintable(QStringLiteral(" (the last steps' %1)")
                                             .arg(mergeCpu / double(stored[1]) * 1e6, 0, 'f', 2))
                            : "");
            std::fflush(stdout);
        }
    }
}

// The append as the station makes it: each reply submitted to the archive's
// writer, which takes everything waiting into one transaction, the submitter
// held back while more than the station's bound (100,000 records) waits.
// Timed from each million's first Submit until the writer has kept it, so
// making the records is not counted.
void WriterAppend(size_t total)
{
    constexpr size_t StationBound = 100'000;
    QTemporaryDir dir;
    ArchiveSettings s;
    s.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    Replies replies;
    double wall = 0, cpu = 0;
    size_t submitted = 0, kept = 0;
    qint64 transactions = 0;
    {
        ArchiveWriter writer(s);
        while (submitted < total) {
            const auto batch = replies.Next(std::min<size_t>(1'000'000, total - submitted));
            QElapsedTimer t;
            t.start();
            const double cpuBefore = CpuSeconds();
            for (const std::vector<MeasuredRecord>& reply : batch) {
                while (writer.Queued() > StationBound)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                submitted += reply.size();
                writer.Submit(QStringLiteral("127.0.0.1:1001"), reply,
                              [&kept](const std::vector<char>& isNew) { kept += isNew.size(); });
            }
            writer.Drain(600'000);
            QCoreApplication::sendPostedEvents(&writer);
            cpu += CpuSeconds() - cpuBefore;
            wall += Seconds(t);
        }
        transactions = writer.Current().transactions;
        if (!writer.Current().fault.isEmpty())
            std::printf("SQLite through the writer: %s\n", qPrintable(writer.Current().fault));
    }
    const double rate = double(kept) / wall;
    std::printf("SQLite append through the archive's writer (as the station submits replies of "
                "%d..%d records; what waits goes in one transaction, synchronous FULL), %zu of "
                "%zu records kept: %.0f records/s by the clock (goal: >= 2000000, %s), %.3f us "
                "of CPU a record, writer and submitter, in %lld transactions\n",
                WindowSeconds * ChannelsOf(14), WindowSeconds * 8, kept, submitted, rate,
                Meets(rate >= 2'000'000), cpu / double(kept) * 1e6, transactions);
}

// A file of version 1 as the earlier program wrote it, a row a record, made
// with SQLite's own calls; then the time RecordArchive takes to convert it.
void Conversion(size_t rows)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("archiwum-v1.sqlite"));
    sqlite3* db = nullptr;
    sqlite3_open(file.toUtf8().constData(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA application_id=1417036146; PRAGMA "
                 "user_version=1; CREATE TABLE telvaro_master (id INTEGER PRIMARY KEY, address "
                 "TEXT NOT NULL UNIQUE); CREATE TABLE telvaro_listing (id INTEGER PRIMARY KEY, "
                 "value TEXT NOT NULL, unit TEXT NOT NULL, current TEXT NOT NULL, UNIQUE (value, "
                 "unit, current)); CREATE TABLE telvaro_record (master INTEGER NOT NULL, sensor "
                 "INTEGER NOT NULL, device_time INTEGER NOT NULL, reading INTEGER NOT NULL, "
                 "listing INTEGER NOT NULL, received INTEGER NOT NULL, PRIMARY KEY (master, "
                 "sensor, device_time, reading)) WITHOUT ROWID; INSERT INTO telvaro_master "
                 "VALUES (1, '127.0.0.1:1001'); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* listing = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO telvaro_listing VALUES (?, ?, '%', ?)", -1, &listing,
                       nullptr);
    for (int reading = 400; reading <= 2000; ++reading) {
        const QByteArray value = QByteArray::number(double(reading - 400) / 16, 'f', 3);
        const QByteArray current = QByteArray::number(double(reading) / 100, 'f', 2);
        sqlite3_bind_int64(listing, 1, reading - 399);
        sqlite3_bind_text(listing, 2, value.constData(), int(value.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(listing, 3, current.constData(), int(current.size()), SQLITE_TRANSIENT);
        sqlite3_step(listing);
        sqlite3_reset(listing);
    }
    sqlite3_finalize(listing);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO telvaro_record VALUES (1, ?, ?, ?, ?, ?)", -1, &insert,
                       nullptr);
    Replies replies;
    size_t done = 0;
    while (done < rows) {
        for (const auto& reply : replies.Next(std::min<size_t>(1'000'000, rows - done))) {
            for (const MeasuredRecord& r : reply) {
                sqlite3_bind_int64(insert, 1, r.sensor);
                sqlite3_bind_int64(insert, 2,
                                   DeviceTimeKey(r.yearMonth, r.day, r.hour, r.minute, r.second));
                sqlite3_bind_int64(insert, 3, r.reading);
                sqlite3_bind_int64(insert, 4, r.reading - 399);
                sqlite3_bind_int64(insert, 5, r.receivedMs);
                sqlite3_step(insert);
                sqlite3_reset(insert);
            }
            done += reply.size();
        }
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    const qint64 before = FileBytes(file);

    ArchiveSettings s;
    s.file = file;
    int reports = 0;
    double seconds = 0;
    qint64 count = 0;
    QString fault;
    {
        RecordArchive archive(s);
        archive.SetConversionProgress([&](qint64, qint64) { ++reports; });
        QElapsedTimer t;
        t.start();
        const bool open = archive.Open();
        seconds = Seconds(t);
        count = open ? archive.Count() : 0;
        fault = archive.Fault();
    }
    std::printf("conversion of a file of version 1 (%zu rows, %lld bytes, %.1f bytes a record): "
                "%.1f s, %.0f records/s, %d reports of progress; %lld records in %lld bytes "
                "after it (%.1f bytes a record)%s\n",
                done, before, double(before) / double(done), seconds, double(done) / seconds,
                reports, count, FileBytes(file), double(FileBytes(file)) / double(count),
                fault.isEmpty() ? "" : qPrintable(QStringLiteral(" (") + fault + u')'));
}

// The CPU time a server's backend has used, user and system, from its
// /proc/<pid>/stat (the server is local); -1 when it cannot be read.
double BackendCpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    // The fields after the command's name, which is in parentheses.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return (fields[11].toDouble() + fields[12].toDouble()) / ticks; // utime, stime
}

struct ServerAppend {
    double wall = 0, backendCpu = 0;
    size_t records = 0;
};

// The archive's own connection is the only other one to its database.
qint64 ArchiveBackend(QSqlDatabase& db)
{
    QSqlQuery q(db);
    q.exec(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                          "AND pid <> pg_backend_pid() AND backend_type = 'client backend'"));
    return q.next() ? q.value(0).toLongLong() : -1;
}

void Postgres(PostgresServer& server, size_t total)
{
    const QString name = QStringLiteral("bench_%1").arg(total);
    server.CreateDatabase(name);
    ArchiveSettings s;
    s.backend = ArchiveSettings::Backend::Postgres;
    s.host = QStringLiteral("127.0.0.1");
    s.port = server.Port();
    s.user = QString::fromLatin1(PostgresServer::User);
    s.database = name;
    RecordArchive archive(s);
    if (!archive.Open()) {
        std::printf("PostgreSQL: %s\n", qPrintable(archive.Fault()));
        return;
    }
    archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), "watch");
    ConnectTo(db, s);
    db.open();
    const qint64 archivePid = ArchiveBackend(db);

    // The archive, a reply a Store as the download hands them over, with the
    // news of each record asked as the download asks it.
    ServerAppend rows;
    {
        Replies source;
        std::vector<char> isNew;
        while (rows.records < total) {
            const std::vector<std::vector<MeasuredRecord>> replies =
                source.Next(std::min<size_t>(200'000, total - rows.records));
            const double cpu = BackendCpuSeconds(archivePid);
            QElapsedTimer t;
            t.start();
            for (const std::vector<MeasuredRecord>& reply : replies) {
                archive.Store(reply, &isNew);
                rows.records += reply.size();
            }
            rows.wall += Seconds(t);
            rows.backendCpu += BackendCpuSeconds(archivePid) - cpu;
        }
    }
    const QString fault = archive.Fault();
    const qint64 count = archive.Count();
    qint64 bytes = 0;
    {
        QSqlQuery q(db);
        q.exec(QStringLiteral("SELECT sum(pg_total_relation_size(inhrelid)) FROM pg_inherits "
                              "WHERE inhparent = 'telvaro_record'::regclass"));
        if (q.next())
            bytes = q.value(0).toLongLong();
    }

    // The floor: the same records, a reply a transaction, by a bare COPY into
    // a table of the same columns with no index and no partitions.
    auto floor = [&](bool binary) {
        QSqlQuery q(db);
        const QByteArray table = binary ? "bare_binary" : "bare_text";
        q.exec(QStringLiteral("CREATE TABLE %1 (master INTEGER, sensor INTEGER, device_time "
                              "BIGINT, reading BIGINT, value DOUBLE PRECISION, listing INTEGER, "
                              "received BIGINT)")
                   .arg(QString::fromLatin1(table)));
        q.exec(QStringLiteral("SELECT pg_backend_pid()"));
        q.next();
        const qint64 pid = q.value(0).toLongLong();
        q.finish();
        PGconn* conn = PostgresHandle(db);
        ServerAppend a;
        Replies source;
        std::vector<PostgresRow> batch;
        while (a.records < total) {
            const std::vector<std::vector<MeasuredRecord>> replies =
                source.Next(std::min<size_t>(200'000, total - a.records));
            std::vector<std::vector<PostgresRow>> made;
            for (const std::vector<MeasuredRecord>& reply : replies) {
                batch.clear();
                for (const MeasuredRecord& r : reply)
                    batch.push_back({KeyOf(r), r.reading, r.receivedMs, r.scaled, 1, r.sensor,
                                     qint32(r.reading)});
                made.push_back(batch);
            }
            const double cpu = BackendCpuSeconds(pid);
            QElapsedTimer t;
            t.start();
            for (const std::vector<PostgresRow>& reply : made) {
                PostgresExec(conn, "BEGIN");
                CopyPostgresRows(conn, table, reply.data(), reply.size(), binary);
                PostgresExec(conn, "COMMIT");
                a.records += reply.size();
            }
            a.wall += Seconds(t);
            a.backendCpu += BackendCpuSeconds(pid) - cpu;
        }
        return a;
    };
    const ServerAppend binary = floor(true);
    const ServerAppend text = floor(false);
    QSqlQuery(db).exec(QStringLiteral("DROP TABLE bare_binary, bare_text"));
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("watch");

    auto perSecond = [](const ServerAppend& a) { return double(a.records) / a.wall; };
    auto micros = [](const ServerAppend& a) { return a.backendCpu * 1e6 / double(a.records); };
    std::printf("PostgreSQL, %zu records of %d sensors in replies of some 700 (a transaction "
                "each; the test server runs with fsync=off):\n",
                total, Sensors);
    std::printf("  archive (COPY binary, INSERT ... ON CONFLICT RETURNING, month partitions, "
                "seq): %.0f records/s (goal >= 1,000,000: %s), server backend %.2f us of CPU a "
                "record (goal <= 1.00: %s); %lld rows kept, %.1f bytes a record on the server%s\n",
                perSecond(rows), Meets(perSecond(rows) >= 1e6), micros(rows),
                Meets(micros(rows) <= 1.0), qlonglong(count), double(bytes) / double(count),
                fault.isEmpty() ? "" : qPrintable(QStringLiteral(" (") + fault + u')'));
    std::printf("  floor, bare COPY into a table without index or partitions, binary: %.0f "
                "records/s, %.2f us of CPU a record\n",
                perSecond(binary), micros(binary));
    std::printf("  floor, the same COPY in text: %.0f records/s, %.2f us of CPU a record\n",
                perSecond(text), micros(text));
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const size_t total = argc > 1 ? size_t(QByteArray(argv[1]).toLongLong()) : 10'000'000;
    // "postgresql" after the count: PostgreSQL's figures alone.
    const bool postgresOnly = argc > 2 && QByteArray(argv[2]) == "postgresql";
    // "sqlite" after the count: the SQLite archive's blocks and reads alone.
    const bool sqliteOnly = argc > 2 && QByteArray(argv[2]) == "sqlite";
    // "small" after the count: the small blocks of a station at steady state
    // alone.
    if (argc > 2 && QByteArray(argv[2]) == "small") {
        SmallBlocks();
        return 0;
    }
    if (!postgresOnly) {
        Sqlite(total);
        SmallBlocks();
        WriterAppend(total);
        if (sqliteOnly)
            return 0;
        Conversion(std::min<size_t>(total, 2'000'000));
    }
    PostgresServer server;
    if (!server.Error().isEmpty()) {
        std::printf("PostgreSQL: not measured (%s)\n", qPrintable(server.Error()));
        return 0;
    }
    Postgres(server, 1'000'000);
    if (total != 1'000'000)
        Postgres(server, total);
    return 0;
}
