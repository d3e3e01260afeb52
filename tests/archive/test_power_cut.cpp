#include "archive/RecordArchive.h"
#include "model/Error.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>
#include <cstring>
#include <map>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace
{

// A power cut as SQLite's own crash tests make one: a file system under
// SQLite's default one that counts every write and sync of the archive's
// files and, at the one chosen, throws away everything written to each file
// since its last completed sync, and fails every write and sync after it (the
// machine has gone). Reads pass through. What SQLite keeps in memory (the
// -shm) is gone after a cut as well.
class PowerCutVfs
{
public:
    static PowerCutVfs& Get()
    {
        static PowerCutVfs vfs;
        return vfs;
    }

    // Cuts at the `at`-th write or sync from now (1 is the next); 0: never.
    void Arm(int at) { countdown_ = at; }
    // A machine that has not been cut yet, and knows no file.
    void Reset()
    {
        countdown_ = 0;
        cut_ = false;
        files_.clear();
    }
    bool Cut() const { return cut_; }

    // What a machine that comes back finds: every file as it was at its
    // last completed sync.
    void RollBack()
    {
        for (auto& [path, f] : files_) {
            QFile file(QString::fromStdString(path));
            if (!file.open(QIODevice::ReadWrite))
                continue;
            for (auto undo = f.undo.rbegin(); undo != f.undo.rend(); ++undo) {
                file.seek(undo->offset);
                file.write(undo->bytes);
            }
            file.resize(f.syncedSize);
        }
        files_.clear();
    }

private:
    struct Undo {
        qint64 offset;
        QByteArray bytes;
    };
    struct Tracked {
        std::vector<Undo> undo; // since the last sync, oldest first
        qint64 syncedSize = 0;
    };
    struct File {
        sqlite3_file base; // first: SQLite sees a sqlite3_file
        sqlite3_file* real;
        std::string path;
    };

    PowerCutVfs()
    {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "telvaro-power-cut";
        vfs_.szOsFile = int(sizeof(File)) + real_->szOsFile;
        vfs_.xOpen = &open;
        // A machine that has gone deletes nothing either.
        vfs_.xDelete = [](sqlite3_vfs* vfs, const char* name, int syncDir) {
            auto& me = *static_cast<PowerCutVfs*>(vfs->pAppData);
            if (me.cut_)
                return SQLITE_IOERR_DELETE;
            return me.real_->xDelete(me.real_, name, syncDir);
        };
        vfs_.pAppData = this;
        methods_.iVersion = 3;
        methods_.xClose = [](sqlite3_file* f) {
            File* p = self(f);
            const int rc = p->real->pMethods ? p->real->pMethods->xClose(p->real) : SQLITE_OK;
            p->path.~basic_string();
            return rc;
        };
        methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
            return self(f)->real->pMethods->xRead(self(f)->real, b, n, o);
        };
        methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
            return Get().write(self(f), b, n, o);
        };
        methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
            if (Get().cut_)
                return SQLITE_IOERR_TRUNCATE;
            return self(f)->real->pMethods->xTruncate(self(f)->real, size);
        };
        methods_.xSync = [](sqlite3_file* f, int flags) { return Get().sync(self(f), flags); };
        methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
            return self(f)->real->pMethods->xFileSize(self(f)->real, size);
        };
        methods_.xLock = [](sqlite3_file* f, int l) {
            return self(f)->real->pMethods->xLock(self(f)->real, l);
        };
        methods_.xUnlock = [](sqlite3_file* f, int l) {
            return self(f)->real->pMethods->xUnlock(self(f)->real, l);
        };
        methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
            return self(f)->real->pMethods->xCheckReservedLock(self(f)->real, out);
        };
        methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
            return self(f)->real->pMethods->xFileControl(self(f)->real, op, arg);
        };
        methods_.xSectorSize = [](sqlite3_file* f) {
            return self(f)->real->pMethods->xSectorSize(self(f)->real);
        };
        methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
            return self(f)->real->pMethods->xDeviceCharacteristics(self(f)->real);
        };
        methods_.xShmMap = [](sqlite3_file* f, int page, int size, int extend,
                              void volatile** out) {
            return self(f)->real->pMethods->xShmMap(self(f)->real, page, size, extend, out);
        };
        methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
            return self(f)->real->pMethods->xShmLock(self(f)->real, offset, n, flags);
        };
        methods_.xShmBarrier = [](sqlite3_file* f) {
            self(f)->real->pMethods->xShmBarrier(self(f)->real);
        };
        methods_.xShmUnmap = [](sqlite3_file* f, int deleteFlag) {
            return self(f)->real->pMethods->xShmUnmap(self(f)->real, deleteFlag);
        };
        // No memory map: every change then goes through xWrite.
        methods_.xFetch = [](sqlite3_file*, sqlite3_int64, int, void** out) {
            *out = nullptr;
            return SQLITE_OK;
        };
        methods_.xUnfetch = [](sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; };
        sqlite3_vfs_register(&vfs_, 1);
    }

    static File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                    int* outFlags)
    {
        auto& me = *static_cast<PowerCutVfs*>(vfs->pAppData);
        File* p = self(file);
        p->real = reinterpret_cast<sqlite3_file*>(p + 1);
        new (&p->path) std::string(name ? name : "");
        p->base.pMethods = nullptr;
        const int rc = me.real_->xOpen(me.real_, name, p->real, flags, outFlags);
        if (rc != SQLITE_OK) {
            p->path.~basic_string();
            return rc;
        }
        p->base.pMethods = &me.methods_;
        return SQLITE_OK;
    }

    bool tick()
    {
        if (cut_)
            return true;
        if (countdown_ > 0 && --countdown_ == 0)
            cut_ = true;
        return cut_;
    }

    Tracked& tracked(File* p)
    {
        auto it = files_.find(p->path);
        if (it == files_.end()) {
            Tracked t;
            sqlite3_int64 size = 0;
            p->real->pMethods->xFileSize(p->real, &size);
            t.syncedSize = size;
            it = files_.emplace(p->path, std::move(t)).first;
        }
        return it->second;
    }

    int write(File* p, const void* bytes, int n, sqlite3_int64 offset)
    {
        if (tick())
            return SQLITE_IOERR_WRITE;
        Tracked& t = tracked(p);
        sqlite3_int64 size = 0;
        p->real->pMethods->xFileSize(p->real, &size);
        if (offset < size) {
            QByteArray old(int(std::min<sqlite3_int64>(n, size - offset)), '\0');
            p->real->pMethods->xRead(p->real, old.data(), int(old.size()), offset);
            t.undo.push_back({offset, old});
        }
        return p->real->pMethods->xWrite(p->real, bytes, n, offset);
    }

    int sync(File* p, int flags)
    {
        if (tick())
            return SQLITE_IOERR_FSYNC;
        const int rc = p->real->pMethods->xSync(p->real, flags);
        if (rc == SQLITE_OK) {
            Tracked& t = tracked(p);
            t.undo.clear();
            sqlite3_int64 size = 0;
            p->real->pMethods->xFileSize(p->real, &size);
            t.syncedSize = size;
        }
        return rc;
    }

    sqlite3_vfs* real_ = nullptr;
    sqlite3_vfs vfs_{};
    sqlite3_io_methods methods_{};
    int countdown_ = 0;
    bool cut_ = false;
    std::map<std::string, Tracked> files_;
};

MeasuredRecord Rec(int sensor, int second, qint64 reading)
{
    MeasuredRecord r;
    r.sensor = sensor;
    r.yearMonth = 25 * 16 + 6;
    r.day = 14;
    r.hour = second / 3600;
    r.minute = second / 60 % 60;
    r.second = second % 60;
    r.reading = reading;
    r.value = QStringLiteral("25,000");
    r.unit = QStringLiteral("%");
    r.current = QStringLiteral("8,00");
    r.receivedMs = 1'750'000'000'000;
    return r;
}

QString Key(int sensor, qint64 time, qint64 reading)
{
    return QStringLiteral("%1/%2/%3").arg(sensor).arg(time).arg(reading);
}

} // namespace

// The archive through a thousand power cuts, each at a write or sync chosen
// at random: every record of a Store that returned with the archive not behind
// is there after the machine comes back, the file is sound every time, and
// the archive goes on from there.
class PowerCutTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void listedRecordsSurviveEveryCut();
    void mergeSurvivesEveryCut();
};

void PowerCutTest::listedRecordsSurviveEveryCut()
{
    PowerCutVfs& vfs = PowerCutVfs::Get();
    // Syncs are cheap in memory; the cuts are the same.
    const QString base =
        QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    QRandomGenerator random(20261225);
    int cutsMade = 0;
    int rounds = 0;
    for (; cutsMade < 1000 && rounds < 2000; ++rounds) {
        const int round = rounds;
        QTemporaryDir dir(base + QStringLiteral("/telvaro-cut-XXXXXX"));
        QVERIFY(dir.isValid());
        ArchiveSettings s;
        s.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
        QSet<QString> listed;
        int second = 0;
        {
            // Some replies first, then the cut somewhere in the next ones.
            RecordArchive archive(s);
            archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
            const int before = int(random.bounded(3));
            vfs.Reset();
            for (int reply = 0; reply < before + 6; ++reply) {
                if (reply == before)
                    vfs.Arm(1 + int(random.bounded(30)));
                std::vector<MeasuredRecord> records;
                for (int i = 0; i < 40; ++i, ++second)
                    records.push_back(Rec(i % 8, second, 800 + second));
                // A reply that comes again, in part.
                if (reply % 3 == 2)
                    records.push_back(Rec(1, second - 39, 800 + second - 39));
                archive.Store(records, nullptr);
                if (archive.Fault().isEmpty() && archive.Backlog() == 0)
                    for (const MeasuredRecord& r : records)
                        listed.insert(Key(
                            r.sensor, DeviceTimeKey(r.yearMonth, r.day, r.hour, r.minute, r.second),
                            r.reading));
            }
            cutsMade += vfs.Cut() ? 1 : 0;
        }
        vfs.RollBack();
        vfs.Reset();
        QFile::remove(s.file + QStringLiteral("-shm"));

        // The machine is back.
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open_v2(s.file.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr),
                 SQLITE_OK);
        sqlite3_stmt* check = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr);
        QCOMPARE(sqlite3_step(check), SQLITE_ROW);
        const QString integrity =
            QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)));
        sqlite3_finalize(check);
        sqlite3_close(db);
        QVERIFY2(integrity == QStringLiteral("ok"),
                 qPrintable(QStringLiteral("round %1: %2").arg(round).arg(integrity)));

        RecordArchive archive(s);
        QSet<QString> held;
        archive.Read({}, [&](const ArchivedRecord& r) {
            held.insert(Key(r.sensor, r.deviceTime, r.reading));
        });
        for (const QString& k : listed)
            QVERIFY2(held.contains(k),
                     qPrintable(QStringLiteral("round %1 lost %2").arg(round).arg(k)));
        // And it goes on.
        archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
        archive.Store({Rec(0, second, 1)}, nullptr);
        QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
    }
    // A round armed past its replies' last write has no cut.
    QVERIFY2(cutsMade >= 1000,
             qPrintable(QStringLiteral("%1 cuts in %2 rounds").arg(cutsMade).arg(rounds)));
}

// A merge of small blocks cut at a write or sync chosen at random: the file
// comes back sound with every record exactly once (the merge's block and the
// deletion of its sources go together or not at all), to a read and to a
// follower, and the next merge goes on from there.
void PowerCutTest::mergeSurvivesEveryCut()
{
    PowerCutVfs& vfs = PowerCutVfs::Get();
    vfs.Reset();
    const QString base =
        QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    QTemporaryDir made(base + QStringLiteral("/telvaro-merge-XXXXXX"));
    QVERIFY(made.isValid());
    const QString original = made.filePath(QStringLiteral("archiwum.sqlite"));
    QStringList expected;
    {
        ArchiveSettings s;
        s.file = original;
        RecordArchive archive(s);
        archive.SetMerging(false);
        archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
        // Two sensors' replies of 32 records, and two hours later another
        // sensor's record: the runs of the two are then merged, the last as
        // it is.
        for (int reply = 0; reply < 40; ++reply) {
            std::vector<MeasuredRecord> records;
            for (int sensor : {2, 5})
                for (int i = 0; i < 32; ++i)
                    records.push_back(Rec(sensor, reply * 32 + i, 900 + reply + i));
            archive.Store(records, nullptr);
        }
        MeasuredRecord later = Rec(7, 0, 1);
        later.receivedMs += 2 * 3'600'000;
        archive.Store({later}, nullptr);
        QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
        archive.Read({}, [&](const ArchivedRecord& r) {
            expected.append(Key(r.sensor, r.deviceTime, r.reading));
        });
    }
    expected.sort();
    QCOMPARE(expected.size(), 40 * 64 + 1);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        // Uncut, the merge takes the two sensors' blocks but a run's last.
        ArchiveSettings s;
        s.file = made.filePath(QStringLiteral("uncut.sqlite"));
        QVERIFY(QFile::copy(original, s.file));
        RecordArchive archive(s);
        QVERIFY(archive.Merge(now) >= 76);
    }
    QRandomGenerator random(20261226);
    int cutsMade = 0, rounds = 0;
    for (; cutsMade < 300 && rounds < 600; ++rounds) {
        const int round = rounds;
        QTemporaryDir dir(base + QStringLiteral("/telvaro-cut-XXXXXX"));
        ArchiveSettings s;
        s.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
        QVERIFY(QFile::copy(original, s.file));
        {
            RecordArchive archive(s);
            QVERIFY(archive.Open());
            vfs.Reset();
            vfs.Arm(1 + int(random.bounded(40)));
            try {
                archive.Merge(now);
            } catch (const Error&) {
                // The machine has gone.
            }
            cutsMade += vfs.Cut() ? 1 : 0;
        }
        vfs.RollBack();
        vfs.Reset();
        QFile::remove(s.file + QStringLiteral("-shm"));

        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open_v2(s.file.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr),
                 SQLITE_OK);
        sqlite3_stmt* check = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr);
        QCOMPARE(sqlite3_step(check), SQLITE_ROW);
        const QString integrity =
            QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)));
        sqlite3_finalize(check);
        sqlite3_close(db);
        QVERIFY2(integrity == QStringLiteral("ok"),
                 qPrintable(QStringLiteral("round %1: %2").arg(round).arg(integrity)));

        RecordArchive archive(s);
        auto read = [&] {
            QStringList held;
            archive.Read({}, [&](const ArchivedRecord& r) {
                held.append(Key(r.sensor, r.deviceTime, r.reading));
            });
            held.sort();
            return held;
        };
        auto followed = [&] {
            QStringList held;
            archive.Follow(0, [&](const ArchivedRecord& r) {
                held.append(Key(r.sensor, r.deviceTime, r.reading));
            });
            held.sort();
            return held;
        };
        QCOMPARE(read(), expected);
        QCOMPARE(followed(), expected);
        // And the merge goes on.
        archive.Merge(now);
        QCOMPARE(read(), expected);
        QCOMPARE(followed(), expected);
    }
    QVERIFY2(cutsMade >= 300,
             qPrintable(QStringLiteral("%1 cuts in %2 rounds").arg(cutsMade).arg(rounds)));
}

QTEST_GUILESS_MAIN(PowerCutTest)
#include "test_power_cut.moc"
