/*
 * Checks that one program at a time holds the lease of a MASTER in an archive, and that the
 * collectors' status rows live beside the archive's own data without harm to either. Most cases
 * run once on a SQLite file and once on a PostgreSQL server; the archives come from fresh() or are
 * paths of their own under one temporary directory, so no case meets another's rows. The server is
 * shared, so the case that stops it starts it again before it ends. The program plays two parts:
 * main either runs the tests or, started again by startHolder, takes one lease in HoldInChild and
 * stays alive until it is killed.
 */
#include "archive/MasterLease.h"
#include "archive/RecordArchive.h"
#include "model/Error.h"
#include "support/PostgresServer.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <cstdio>
#include <optional>
#include <sqlite3.h>
#include <thread>

namespace
{

// The test's program run again as another program holding a lease:
// `--hold <backend> <file|port database> <master> <owner>`. It says "held" on
// its standard output once it holds the lease, then waits to be killed (and
// ends alone after a minute, should the test have gone).
constexpr const char* HoldArgument = "--hold";

ArchiveSettings PostgresSettings(quint16 port, const QString& database)
{
    ArchiveSettings s;
    s.backend = ArchiveSettings::Backend::Postgres;
    s.host = QStringLiteral("127.0.0.1");
    s.port = port;
    s.user = QString::fromLatin1(PostgresServer::User);
    s.database = database;
    return s;
}

// Ends with 2 for a command line it cannot use, 1 when the lease is refused and 0 when nobody
// killed it within the minute.
int HoldInChild(const QStringList& args)
{
    // Program name, --hold, backend, file, master and owner make 6; a port and a database in place
    // of the file make 7.
    if (args.size() != 6 && args.size() != 7)
        return 2;
    ArchiveSettings settings;
    // Index 2 is the backend, after the program name and --hold. With PostgreSQL the port is then
    // at 3, the database at 4 and the master at 5; with SQLite the file is at 3 and the master at
    // 4.
    int at = 2;
    if (args[at++] == QStringLiteral("postgresql")) {
        settings = PostgresSettings(quint16(args[at].toUInt()), args[at + 1]);
        at += 2;
    } else {
        settings.file = args[at++];
    }
    // The count test above lets 6 and 7 through for either backend. This one catches the mismatch:
    // "postgresql" with 6 arguments gives at = 5, and 7 is not 6, so args[at + 1] is not read past
    // the end.
    if (at + 2 != args.size())
        return 2;
    // Lives until the function returns. A kill skips its destructor, so the lease is not given
    // back in an orderly way, which is the case the parent wants to see.
    MasterLeases leases(settings, args[at + 1]);
    if (!leases.TryAcquire(args[at])) {
        std::fprintf(stderr, "%s\n", qPrintable(leases.LastError()));
        return 1;
    }
    std::printf("held\n");
    // Standard output is a pipe here and so is buffered in blocks; without the flush the parent
    // would not see the word while the child sleeps.
    std::fflush(stdout);
    QThread::sleep(60);
    return 0;
}

// Builds a row with fixed times, so that a row read back can be compared exactly. The milliseconds
// (589 and 12) are not zero, so a store that cuts them off shows up. The owner stays empty until
// Owned sets it.
MasterStatus Status(const QString& master, const QString& name, bool holder, qint64 records)
{
    MasterStatus s;
    s.master = master;
    s.name = name;
    s.holder = holder;
    s.connected = holder;
    // A row that does not hold the lease gets a null time, which has to come back from the table
    // as an invalid one.
    s.lastGoodExchange =
        holder ? QDateTime(QDate(2026, 3, 14), QTime(9, 26, 53, 589), Qt::UTC) : QDateTime();
    s.recordsLastMinute = records;
    // Whole division, so the backlog differs from the record count and swapped columns are
    // noticed: 704 records give 100, 88000 give 12571.
    s.backlog = records / 7;
    s.updated = QDateTime(QDate(2026, 3, 14), QTime(9, 27, 0, 12), Qt::UTC);
    return s;
}

// The rows as Read gives them back: the owner filled in.
MasterStatus Owned(MasterStatus s, const QString& owner)
{
    s.owner = owner;
    return s;
}

// Compares each field, the owner included. Two invalid times count as equal in Qt, which the rows
// without the lease rely on.
bool Same(const MasterStatus& a, const MasterStatus& b)
{
    return a.master == b.master && a.name == b.name && a.owner == b.owner && a.holder == b.holder &&
           a.connected == b.connected && a.lastGoodExchange == b.lastGoodExchange &&
           a.recordsLastMinute == b.recordsLastMinute && a.backlog == b.backlog &&
           a.updated == b.updated;
}

// Text for a failed comparison, one line a row. The holder and connected flags stand together, so
// "10" is a holder without a connection, and an invalid time prints as nothing.
QString Describe(const std::vector<MasterStatus>& rows)
{
    QStringList lines;
    for (const MasterStatus& r : rows)
        lines.append(QStringLiteral("%1/%2 %3 %4%5 %6 %7 %8 %9")
                         .arg(r.master, r.owner, r.name, QString::number(r.holder),
                              QString::number(r.connected),
                              r.lastGoodExchange.toString(Qt::ISODateWithMs))
                         .arg(r.recordsLastMinute)
                         .arg(r.backlog)
                         .arg(r.updated.toString(Qt::ISODateWithMs)));
    return lines.join(u'\n');
}

// The keepalive timer of the TCP socket from 127.0.0.1:`local` to
// 127.0.0.1:`remote`, in seconds until it runs out (/proc/net/tcp); nothing
// when there is no such socket or another of its timers runs.
std::optional<double> KeepaliveTimer(quint16 local, quint16 remote)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QString from =
        QStringLiteral("0100007F:%1").arg(local, 4, 16, QLatin1Char('0')).toUpper();
    const QString to = QStringLiteral("0100007F:%1").arg(remote, 4, 16, QLatin1Char('0')).toUpper();
    // The first line holds the column headings.
    table.readLine();
    while (!table.atEnd()) {
        const QStringList fields =
            QString::fromLatin1(table.readLine()).split(u' ', Qt::SkipEmptyParts);
        // Columns 1 and 2 are the local and the remote address. A loopback connection is listed
        // twice, once from each end, so the order of the two ports picks whose socket is read.
        if (fields.size() < 6 || fields[1] != from || fields[2] != to)
            continue;
        // Column 5 is the timer's kind and its time left, joined by a colon.
        const QStringList timer = fields[5].split(u':');
        // 2: the keepalive timer, its time left in clock ticks.
        if (timer.size() != 2 || timer[0] != QStringLiteral("02"))
            return std::nullopt;
        // The time is hexadecimal too: 02:000001F4 is 500 ticks, which is 5 seconds at 100 ticks a
        // second.
        return double(timer[1].toULongLong(nullptr, 16)) / double(sysconf(_SC_CLK_TCK));
    }
    return std::nullopt;
}

// The holder's name as the archive keeps it, whether or not the lease is
// held: the one lease's row (PostgreSQL) or lock file (SQLite).
QString WrittenName(const ArchiveSettings& settings)
{
    if (settings.backend == ArchiveSettings::Backend::Sqlite) {
        const QDir folder(settings.file + QStringLiteral(".leases"));
        const QStringList files = folder.entryList(QDir::Files);
        // The caller took a single lease, so one file is expected. Any other count comes back as
        // text, which the failed comparison then prints.
        if (files.size() != 1)
            return QStringLiteral("%1 files").arg(files.size());
        QFile file(folder.filePath(files[0]));
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("unreadable");
        // The owner's name is the first line of the lock file; what may follow is not looked at.
        return QString::fromUtf8(file.readLine()).trimmed();
    }
    QString name;
    {
        // The inner block ends the query and the connection object before removeDatabase below,
        // which Qt requires: a connection must not be removed while objects still use it.
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("written"));
        ConnectTo(db, settings);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT owner FROM telvaro_lease")) && q.next())
                name = q.value(0).toString();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("written"));
    return name;
}

} // namespace

// Qt Test calls initTestCase first and then the other private slots, each once per row of the slot
// with the same name and _data. The functions under plain private are helpers and are not run as
// tests.
class LeaseTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void secondHolderWaitsForRelease_data() { backends(); }
    void secondHolderWaitsForRelease();
    void nobodyHoldsInAFreshArchive_data() { backends(); }
    void nobodyHoldsInAFreshArchive();
    void killedHolderFreesTheLease_data() { backends(); }
    void killedHolderFreesTheLease();
    void staleRowOfAServerProcessAliveElsewhere();
    void stoppedServerDropsTheLeases_data();
    void stoppedServerDropsTheLeases();
    void vanishedPeerIsDroppedSoon();
    void removedLockFileDropsTheLeases();
    void unsafeMasterStaysInTheLockFolder();
    void statusTableReplacesPerOwner_data() { backends(); }
    void statusTableReplacesPerOwner();
    void ownTablesKeepTheArchiveOpen_data();
    void ownTablesKeepTheArchiveOpen();
    void foreignFileGetsNoStatusTable();
    void statusWaitsForTheStationsWriter_data();
    void statusWaitsForTheStationsWriter();

private:
    static void backends();
    // A new archive of the backend; nothing when PostgreSQL cannot be had.
    std::optional<ArchiveSettings> fresh(const QString& backend, QString* skip);
    bool startHolder(QProcess& child, const ArchiveSettings& settings, const QString& master,
                     const QString& owner);

    // Made in initTestCase and kept even when it reports an error, because fresh() reads that
    // error as the reason to skip.
    std::unique_ptr<PostgresServer> server_;
    // Parent of the SQLite files of this run; it goes with its contents when the test object ends.
    QTemporaryDir dir_;
    // Raised before use, so the first archive is archiwum_1, and no number is given out twice,
    // whichever backend asks.
    int archives_ = 0;
};

// `settings` names the variable it declares, which no parentheses may enclose.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define FRESH(settings)                                                                            \
    QFETCH(QString, backend);                                                                      \
    QString skip;                                                                                  \
    const std::optional<ArchiveSettings> settings = fresh(backend, &skip);                         \
    if (!settings)                                                                                 \
    QSKIP(qPrintable(skip))
// NOLINTEND(bugprone-macro-parentheses)

void LeaseTest::initTestCase()
{
    // A failure here stops the whole run, since no case can do without the directory. A missing
    // server is just a warning: the SQLite cases still run.
    QVERIFY(dir_.isValid());
    server_ = std::make_unique<PostgresServer>();
    if (!server_->Error().isEmpty())
        qWarning("PostgreSQL cases will be skipped: %s", qPrintable(server_->Error()));
}

// The rows shared by the cases that must behave alike on both backends; FRESH reads the column
// back.
void LeaseTest::backends()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

// Gives settings of an archive nobody has used yet. An empty result means PostgreSQL is not to be
// had, with the reason in `skip`.
std::optional<ArchiveSettings> LeaseTest::fresh(const QString& backend, QString* skip)
{
    const QString name = QStringLiteral("archiwum_%1").arg(++archives_);
    if (backend == QStringLiteral("sqlite")) {
        ArchiveSettings s;
        s.file = dir_.filePath(name + QStringLiteral("/archiwum.sqlite"));
        // Makes the folder but not the file, so a case can tell whether a mere look at the archive
        // creates anything in it.
        QDir().mkpath(QFileInfo(s.file).absolutePath());
        return s;
    }
    if (!server_->Error().isEmpty()) {
        *skip = server_->Error();
        return std::nullopt;
    }
    if (!server_->CreateDatabase(name)) {
        *skip = QStringLiteral("createdb failed");
        return std::nullopt;
    }
    return PostgresSettings(server_->Port(), name);
}

// Returns true once the child has said that it holds the lease, so the caller can rely on a lease
// held by another process. The child belongs to the caller, who kills it.
bool LeaseTest::startHolder(QProcess& child, const ArchiveSettings& settings, const QString& master,
                            const QString& owner)
{
    QStringList args{QString::fromLatin1(HoldArgument)};
    if (settings.backend == ArchiveSettings::Backend::Postgres)
        args << QStringLiteral("postgresql") << QString::number(settings.port) << settings.database;
    else
        args << QStringLiteral("sqlite") << settings.file;
    args << master << owner;
    // The same program file, which main turns into a holder when it sees the --hold argument.
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments(args);
    // The child's error text goes straight to the test's own error output, while its standard
    // output stays readable here for the word "held".
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start();
    if (!child.waitForStarted(10000))
        return false;
    // Collects the output, as the word may arrive in pieces.
    QByteArray said;
    QElapsedTimer waited;
    waited.start();
    // Ends on the word, after 30 seconds, or as soon as the child has ended, so a refused lease
    // does not cost the full wait.
    while (!said.contains("held\n") && waited.elapsed() < 30000 &&
           child.state() == QProcess::Running) {
        child.waitForReadyRead(1000);
        said += child.readAllStandardOutput();
    }
    return said.contains("held\n");
}

// Two MasterLeases objects in one process stand for two programs, so a lease has to belong to its
// object and not to the process.
void LeaseTest::secondHolderWaitsForRelease()
{
    // FRESH is a macro because QSKIP has to return from the test itself; it also declares
    // `backend`, `skip` and the settings.
    FRESH(settings);
    const QString master = QStringLiteral("10.0.0.5:5000");
    const QString first = QStringLiteral("telvaro-collect hala-1 (stacja-1, pid 11)");
    const QString second = QStringLiteral("Telvaro (stacja-2, pid 22)");
    MasterLeases a(*settings, first);
    MasterLeases b(*settings, second);

    // A second of slack on both sides leaves room for a `since` that is stored more coarsely than
    // the clock is read here.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    QVERIFY2(a.TryAcquire(master), qPrintable(a.LastError()));
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
    // Asking again for a lease already held succeeds and leaves no error behind.
    QVERIFY(a.TryAcquire(master));
    QVERIFY(a.LastError().isEmpty());
    QVERIFY(a.Held(master));

    QVERIFY(!b.TryAcquire(master));
    QVERIFY(!b.Held(master));
    // The refusal names both the present holder and the MASTER, so that whoever reads it knows
    // which program to stop.
    QVERIFY2(b.LastError().contains(first), qPrintable(b.LastError()));
    QVERIFY2(b.LastError().contains(master), qPrintable(b.LastError()));
    // Another MASTER is a lease of its own.
    QVERIFY2(b.TryAcquire(QStringLiteral("10.0.0.6:5000")), qPrintable(b.LastError()));

    std::optional<LeaseHolder> holder = MasterLeases::Holder(*settings, master);
    QVERIFY(holder);
    QCOMPARE(holder->owner, first);
    QVERIFY2(holder->since >= before && holder->since <= after,
             qPrintable(holder->since.toString(Qt::ISODateWithMs)));
    // Comparing times compares moments and not how they are expressed, so UTC needs a check of its
    // own.
    QCOMPARE(holder->since.timeSpec(), Qt::UTC);
    // Looking did not give the lease away (a lock of the process would go
    // with the first descriptor of its file that closes).
    QVERIFY(!b.TryAcquire(master));
    QVERIFY(a.Check());
    QVERIFY(a.Held(master));

    a.Release(master);
    QVERIFY(!a.Held(master));
    QVERIFY(!MasterLeases::Holder(*settings, master));
    QVERIFY2(b.TryAcquire(master), qPrintable(b.LastError()));
    holder = MasterLeases::Holder(*settings, master);
    QVERIFY(holder);
    QCOMPARE(holder->owner, second);
    // The lease has changed hands, and its former holder is now refused like anybody else.
    QVERIFY(!a.TryAcquire(master));
    QVERIFY(b.Check());

    {
        MasterLeases c(*settings, QStringLiteral("trzeci"));
        QVERIFY(!c.TryAcquire(master));
    }
    // Its end gives back what it held; the first one takes it again.
    std::optional<MasterLeases> gone;
    // An optional lets the object end at a chosen line: reset() runs the destructor, with no
    // Release called before it.
    gone.emplace(*settings, QStringLiteral("czwarty"));
    QVERIFY(gone->TryAcquire(QStringLiteral("10.0.0.7:5000")));
    gone.reset();
    QVERIFY(!MasterLeases::Holder(*settings, QStringLiteral("10.0.0.7:5000")));
    QVERIFY(a.TryAcquire(QStringLiteral("10.0.0.7:5000")));
}

void LeaseTest::nobodyHoldsInAFreshArchive()
{
    FRESH(settings);
    QVERIFY(!MasterLeases::Holder(*settings, QStringLiteral("10.0.0.5:5000")));
    // Asking who holds a lease must not leave the archive file or its lock folder behind.
    if (settings->backend == ArchiveSettings::Backend::Sqlite)
        QVERIFY(QDir(QFileInfo(settings->file).absolutePath())
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot)
                    .isEmpty());
    // A lease once taken and given back leaves no holder behind either.
    {
        MasterLeases leases(*settings, QStringLiteral("kolektor"));
        QVERIFY2(leases.TryAcquire(QStringLiteral("10.0.0.5:5000")),
                 qPrintable(leases.LastError()));
        leases.Release(QStringLiteral("10.0.0.5:5000"));
    }
    QVERIFY(!MasterLeases::Holder(*settings, QStringLiteral("10.0.0.5:5000")));
    // The lease storage exists by now, but this MASTER never had a lease in it, unlike the one
    // above, whose lease was given back.
    QVERIFY(!MasterLeases::Holder(*settings, QStringLiteral("10.0.0.9:5000")));
}

// The lease must follow the life of the process and not the name that was written down, or a crash
// would block the MASTER for good.
void LeaseTest::killedHolderFreesTheLease()
{
    FRESH(settings);
    const QString master = QStringLiteral("127.0.0.1:5021");
    const QString owner = QStringLiteral("telvaro-collect hala-2 (stacja-3, pid ?)");
    QProcess child;
    QVERIFY(startHolder(child, *settings, master, owner));

    // Seen from another process, the lease has to name the owner that was given on the child's
    // command line.
    const std::optional<LeaseHolder> holder = MasterLeases::Holder(*settings, master);
    QVERIFY(holder);
    QCOMPARE(holder->owner, owner);
    MasterLeases standby(*settings, QStringLiteral("rezerwa"));
    QVERIFY(!standby.TryAcquire(master));
    QVERIFY2(standby.LastError().contains(owner), qPrintable(standby.LastError()));

    // On Unix this is SIGKILL, so the child gets no chance to clean up after itself.
    child.kill();
    QVERIFY(child.waitForFinished(10000));
    // Shows that the child died from the kill and had not ended by itself before.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    // Its name stays where it wrote it, and must not count as a holder.
    QCOMPARE(WrittenName(*settings), owner);
    // Retried for up to 10 seconds, because a PostgreSQL server may take a moment to notice that
    // the killed process's connection is gone.
    QElapsedTimer waited;
    waited.start();
    bool taken = false;
    while (!taken && waited.elapsed() < 10000) {
        taken = standby.TryAcquire(master);
        if (!taken)
            QThread::msleep(100);
    }
    QVERIFY2(taken, qPrintable(standby.LastError()));
    // The new holder's name must have replaced the dead one's, which was still written there a
    // moment ago.
    QCOMPARE(MasterLeases::Holder(*settings, master)->owner, QStringLiteral("rezerwa"));
    standby.Release(master);
    QVERIFY(!MasterLeases::Holder(*settings, master));
}

// A server gives a dead holder's process number to a new session in time;
// the lock of that session in another plant's database (the same row id) or
// of another MASTER makes no holder of the stale row.
void LeaseTest::staleRowOfAServerProcessAliveElsewhere()
{
    QString skip;
    const std::optional<ArchiveSettings> plant = fresh(QStringLiteral("postgresql"), &skip);
    if (!plant)
        QSKIP(qPrintable(skip));
    // The first database could be had, so the server works; failing to get a second one is an
    // error and no reason to skip.
    const std::optional<ArchiveSettings> other = fresh(QStringLiteral("postgresql"), &skip);
    QVERIFY2(other, qPrintable(skip));
    const QString master = QStringLiteral("10.0.0.1:5000");
    // Stays alive to the end, so its server process and its lock in the other database exist
    // during both rounds below.
    MasterLeases alive(*other, QStringLiteral("inny zakład"));
    QVERIFY2(alive.TryAcquire(master), qPrintable(alive.LastError()));
    {
        // Leaves this plant with rows for both MASTERs and no holder. The order counts: `master`
        // is the first lease in both databases, so its rows get the same id, which is checked
        // below.
        MasterLeases once(*plant, QStringLiteral("dawny"));
        QVERIFY2(once.TryAcquire(master), qPrintable(once.LastError()));
        QVERIFY(once.TryAcquire(QStringLiteral("10.0.0.2:5000")));
    }
    // Holds the other MASTER's lease in this plant, the live session that the second round
    // borrows.
    MasterLeases neighbour(*plant, QStringLiteral("sąsiad"));
    QVERIFY(neighbour.TryAcquire(QStringLiteral("10.0.0.2:5000")));

    // The row of a holder that died, with the process number of a session
    // that holds a lease with the same id in the other database, and then of
    // one that holds another MASTER's lease in this one.
    for (const auto& [database, otherMaster] :
         {std::pair{other->database, master},
          std::pair{plant->database, QStringLiteral("10.0.0.2:5000")}}) {
        // Kept as text, since it goes back into a statement. It must not be empty, or the row
        // would name no process at all.
        QString pid;
        // Whether the borrowed lease and the stale row share an id. It matters in the first round
        // alone; in the second the two rows lie in one table and differ.
        bool same = false;
        {
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("stale"));
            // The plant's settings with the database of this round: first the other one, then the
            // plant's own.
            ArchiveSettings there = *plant;
            there.database = database;
            ConnectTo(db, there);
            QVERIFY(db.open());
            QSqlQuery q(db);
            q.prepare(QStringLiteral("SELECT id, backend_pid FROM telvaro_lease WHERE master = ?"));
            q.addBindValue(otherMaster);
            QVERIFY(q.exec() && q.next());
            const int id = q.value(0).toInt();
            pid = q.value(1).toString();
            QVERIFY(!pid.isEmpty());
            // A PostgreSQL session is tied to one database, so reaching the plant's table takes a
            // new connection, opened after the name is changed.
            db.close();
            db.setDatabaseName(plant->database);
            QVERIFY(db.open());
            QSqlQuery stale(db);
            // Forges the row of a dead holder: its name is there and its process number belongs to
            // a living session, but no lock stands behind it. RETURNING tells the row's id and
            // shows that there was a row to change.
            QVERIFY(stale.exec(QStringLiteral("UPDATE telvaro_lease SET owner = 'dawny', "
                                              "since = now(), backend_pid = %1 WHERE master = "
                                              "'10.0.0.1:5000' RETURNING id")
                                   .arg(pid)) &&
                    stale.next());
            same = stale.value(0).toInt() == id;
        }
        QSqlDatabase::removeDatabase(QStringLiteral("stale"));
        if (database == other->database)
            QVERIFY2(same, "the two databases' rows have different ids");
        // Neither a live process number nor a lock with the same id elsewhere may count as holding
        // this lease.
        QVERIFY2(!MasterLeases::Holder(*plant, master), qPrintable(database));
        // Ends with the round and so frees the lease again, before the second round writes its own
        // stale row.
        MasterLeases next(*plant, QStringLiteral("następny"));
        QVERIFY2(next.TryAcquire(master), qPrintable(next.LastError()));
    }
}

void LeaseTest::stoppedServerDropsTheLeases_data()
{
    QTest::addColumn<QString>("mode");
    // The first call on the connection after the server went: Check, or the
    // lease of another MASTER.
    QTest::addColumn<bool>("noticedByCheck");
    // "fast" ends the sessions with a message; "immediate" just goes.
    QTest::newRow("fast, Check") << QStringLiteral("fast") << true;
    QTest::newRow("immediate, Check") << QStringLiteral("immediate") << true;
    QTest::newRow("fast, TryAcquire") << QStringLiteral("fast") << false;
}

// Follows a holder through the loss of its server and its return: the leases count as lost at once
// and have to be taken again by hand.
void LeaseTest::stoppedServerDropsTheLeases()
{
    QFETCH(QString, mode);
    QFETCH(bool, noticedByCheck);
    QString skip;
    const std::optional<ArchiveSettings> settings = fresh(QStringLiteral("postgresql"), &skip);
    if (!settings)
        QSKIP(qPrintable(skip));
    MasterLeases leases(*settings, QStringLiteral("kolektor"));
    QVERIFY2(leases.TryAcquire(QStringLiteral("10.0.0.1:5000")), qPrintable(leases.LastError()));
    QVERIFY(leases.TryAcquire(QStringLiteral("10.0.0.2:5000")));
    QVERIFY(leases.Check());

    QVERIFY(server_->Stop(mode));
    // Asking for a third lease fails on the dead connection, and that alone must drop the two held
    // ones, before Check is called.
    if (!noticedByCheck) {
        QVERIFY(!leases.TryAcquire(QStringLiteral("10.0.0.3:5000")));
        QVERIFY(!leases.Held(QStringLiteral("10.0.0.1:5000")));
        QVERIFY(!leases.Held(QStringLiteral("10.0.0.2:5000")));
    }
    // The holder is told once, whichever call found it out.
    QVERIFY(!leases.Check());
    QVERIFY(!leases.Held(QStringLiteral("10.0.0.1:5000")));
    QVERIFY(!leases.Held(QStringLiteral("10.0.0.2:5000")));
    // The message names the archive, so the holder can tell which server it lost.
    QVERIFY2(leases.LastError().contains(ArchiveDescription(*settings)),
             qPrintable(leases.LastError()));
    QVERIFY(!leases.TryAcquire(QStringLiteral("10.0.0.1:5000")));
    QVERIFY2(leases.LastError().contains(ArchiveDescription(*settings)),
             qPrintable(leases.LastError()));
    // With no server there is no answer, and that must not look like "nobody holds it"; hence an
    // exception and not an empty result.
    QVERIFY_THROWS_EXCEPTION(Error,
                             MasterLeases::Holder(*settings, QStringLiteral("10.0.0.1:5000")));

    QVERIFY(server_->Start());
    // The server back, the leases are taken anew (a failed connection is not
    // tried again at once).
    QElapsedTimer waited;
    waited.start();
    bool taken = false;
    while (!taken && waited.elapsed() < 10000) {
        taken = leases.TryAcquire(QStringLiteral("10.0.0.1:5000"));
        if (!taken)
            QThread::msleep(200);
    }
    QVERIFY2(taken, qPrintable(leases.LastError()));
    // A lease taken anew clears the earlier loss, so Check is content again.
    QVERIFY(leases.Check());
    QCOMPARE(MasterLeases::Holder(*settings, QStringLiteral("10.0.0.1:5000"))->owner,
             QStringLiteral("kolektor"));
}

// A holder's machine that goes (power, cable) sends nothing more: the server
// must drop its connection, and with it the locks, within seconds rather than
// the system's two hours of keepalive; and the holder's side must give up as
// soon, so that it stops polling.
void LeaseTest::vanishedPeerIsDroppedSoon()
{
    QString skip;
    const std::optional<ArchiveSettings> settings = fresh(QStringLiteral("postgresql"), &skip);
    if (!settings)
        QSKIP(qPrintable(skip));
    // The timers can be read on Linux only.
    if (!QFileInfo::exists(QStringLiteral("/proc/net/tcp")))
        QSKIP("no /proc/net/tcp");
    MasterLeases leases(*settings, QStringLiteral("kolektor"));
    QVERIFY2(leases.TryAcquire(QStringLiteral("10.0.0.1:5000")), qPrintable(leases.LastError()));

    // The client's port in the holder's connection; together with the server's port it finds both
    // ends in the socket table.
    quint16 clientPort = 0;
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("lookup"));
        ConnectTo(db, *settings);
        QVERIFY(db.open());
        QSqlQuery q(db);
        // The join on the process number picks the session that holds the lease and not this
        // lookup's own connection.
        QVERIFY(q.exec(QStringLiteral("SELECT a.client_port FROM pg_stat_activity a JOIN "
                                      "telvaro_lease l ON a.pid = l.backend_pid")));
        QVERIFY(q.next());
        clientPort = quint16(q.value(0).toUInt());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("lookup"));
    QVERIFY(clientPort != 0);

    // Until the last reply is acknowledged the server's socket runs its
    // retransmission timer instead.
    std::optional<double> server, client;
    // Looks up to 100 times, 20 milliseconds apart, so for about 2 seconds, until both ends show a
    // keepalive timer in the same round.
    for (int round = 0; round < 100 && !(server && client); ++round) {
        if (round > 0)
            QThread::msleep(20);
        // The server's end has the server's port as its local one; the next line swaps the two and
        // reads the holder's end.
        server = KeepaliveTimer(server_->Port(), clientPort);
        client = KeepaliveTimer(clientPort, server_->Port());
    }
    QVERIFY(server);
    QVERIFY(client);
    // With the system's default, close to 7200 seconds would be left right after traffic. At most
    // 10 shows that a shorter time was set, and each end needs it for itself.
    QVERIFY2(*server <= 10, qPrintable(QString::number(*server)));
    QVERIFY2(*client <= 10, qPrintable(QString::number(*client)));
}

// A lock on a deleted file still stands but keeps nobody out, so Check has to notice that the file
// is no longer where it was.
void LeaseTest::removedLockFileDropsTheLeases()
{
    ArchiveSettings settings;
    // Nothing here makes this folder, so TryAcquire has to.
    settings.file = dir_.filePath(QStringLiteral("usuniete/archiwum.sqlite"));
    MasterLeases leases(settings, QStringLiteral("kolektor"));
    QVERIFY2(leases.TryAcquire(QStringLiteral("10.0.0.1:5000")), qPrintable(leases.LastError()));
    QVERIFY(leases.TryAcquire(QStringLiteral("10.0.0.2:5000")));
    QVERIFY(leases.Check());
    QVERIFY(QDir(settings.file + QStringLiteral(".leases")).removeRecursively());
    // Another program could now make the file anew and lock it.
    MasterLeases other(settings, QStringLiteral("inny"));
    // Succeeds though `leases` has released nothing: the new file is another one, with no lock on
    // it.
    QVERIFY(other.TryAcquire(QStringLiteral("10.0.0.1:5000")));
    QVERIFY(!leases.Check());
    QVERIFY(!leases.Held(QStringLiteral("10.0.0.1:5000")));
    QVERIFY(!leases.Held(QStringLiteral("10.0.0.2:5000")));
    // Both files are gone and either may be named first, so the check asks for just the part that
    // the two addresses share.
    QVERIFY(leases.LastError().contains(QStringLiteral("10.0.0.")));
    // Dropping the lost leases must not touch the new file that now stands under the same name,
    // nor its lock.
    QVERIFY(other.Check());
}

// A MASTER's text becomes a file name, so it must neither lead out of the lock folder nor share a
// file with another MASTER.
void LeaseTest::unsafeMasterStaysInTheLockFolder()
{
    const QString root = dir_.filePath(QStringLiteral("niebezpieczne"));
    ArchiveSettings settings;
    settings.file = root + QStringLiteral("/archiwum/archiwum.sqlite");
    // Path steps, an empty name, separators, a line break and letters outside ASCII. "a/b",
    // "a%2Fb" and "a%252Fb" would fall together if the percent sign were not escaped itself. The
    // 300 letters exceed what a file name may hold, and 150 slashes would do so once escaped to
    // three characters each, 450 in all.
    const QStringList masters{
        QStringLiteral("../../ucieczka"),
        QStringLiteral("/tmp/telvaro-ucieczka"),
        QStringLiteral(".."),
        QStringLiteral("."),
        QString(),
        QStringLiteral("a/b"),
        QStringLiteral("a%2Fb"),
        QStringLiteral("a%252Fb"),
        QStringLiteral("a~b"),
        QStringLiteral("zażółć:5000"),
        QStringLiteral("x\ny"),
        QString(300, u'z'),
        QString(300, u'z') + u'!',
        QString(100, u'z') + u'~' + QString(200, u'z'),
        QString(150, u'/'),
    };
    MasterLeases leases(settings, QStringLiteral("kolektor"));
    MasterLeases other(settings, QStringLiteral("inny"));
    for (const QString& master : masters) {
        QVERIFY2(leases.TryAcquire(master), qPrintable(master + u' ' + leases.LastError()));
        // The refusal shows that a second object comes to the same file for the same text.
        QVERIFY2(!other.TryAcquire(master), qPrintable(master));
        const std::optional<LeaseHolder> holder = MasterLeases::Holder(settings, master);
        QVERIFY2(holder && holder->owner == QStringLiteral("kolektor"), qPrintable(master));
    }
    QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/telvaro-ucieczka")));
    // Every MASTER a file of its own, each right in the lock folder.
    const QString folder = QFileInfo(settings.file).absoluteFilePath() + QStringLiteral(".leases");
    QStringList files;
    // Searches from two levels above the lock folder, hidden files included: "../../ucieczka"
    // taken literally would land right in `root` and be found here.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo f(it.next());
        // Two folders may exist, the archive's and the lock folder in it; any further one would
        // come from a separator in a MASTER's text.
        if (f.isDir()) {
            QVERIFY2(f.absoluteFilePath() == folder ||
                         f.absoluteFilePath() == QFileInfo(settings.file).absolutePath(),
                     qPrintable(f.absoluteFilePath()));
            continue;
        }
        QCOMPARE(f.absolutePath(), folder);
        // 255 bytes is the usual limit for one file name, so the long MASTERs must have been
        // shortened.
        QVERIFY2(f.fileName().size() < 255, qPrintable(f.fileName()));
        files.append(f.fileName());
    }
    // As many files as MASTERs means that no two of them, however alike, share a lock.
    QCOMPARE(files.size(), masters.size());
    for (const QString& master : masters) {
        leases.Release(master);
        QVERIFY2(!MasterLeases::Holder(settings, master), qPrintable(master));
        QVERIFY2(other.TryAcquire(master), qPrintable(master));
    }
}

// Write replaces the rows of one owner as a whole and leaves other owners' rows alone; Read
// returns everybody's.
void LeaseTest::statusTableReplacesPerOwner()
{
    FRESH(settings);
    const QString first = QStringLiteral("telvaro-collect hala-1 (stacja-1, pid 11)");
    const QString second = QStringLiteral("telvaro-collect hala-1 (stacja-2, pid 12)");
    CollectorStatusTable writer(*settings);
    CollectorStatusTable other(*settings);
    QVERIFY(writer.Read().empty());
    // Reading made no file (a mistyped path of --status).
    if (settings->backend == ArchiveSettings::Backend::Sqlite)
        QVERIFY(!QFileInfo::exists(settings->file));

    // Written before `b` although its address sorts after it, so the order read back cannot be the
    // order of writing.
    const MasterStatus a =
        Status(QStringLiteral("10.0.0.2:5000"), QStringLiteral("Piec 2"), true, 88'000);
    const MasterStatus b =
        Status(QStringLiteral("10.0.0.1:5000"), QStringLiteral("Piec 1"), true, 704);
    const MasterStatus standbyOfA =
        Status(QStringLiteral("10.0.0.2:5000"), QStringLiteral("Piec 2"), false, 0);
    writer.Write(first, {a, b});
    other.Write(second, {standbyOfA});

    std::vector<MasterStatus> expected{Owned(b, first), Owned(a, first), Owned(standbyOfA, second)};
    std::vector<MasterStatus> read = other.Read();
    QVERIFY2(read.size() == expected.size() &&
                 std::equal(read.begin(), read.end(), expected.begin(), Same),
             qPrintable(Describe(read)));
    QVERIFY(!read[2].lastGoodExchange.isValid());

    // The first one's rows are replaced; the second one's stay.
    MasterStatus lost = a;
    lost.connected = false;
    // Too large for 32 bits, so the column and the reading must both be 64 bits wide.
    lost.backlog = 123'456'789'012;
    // `b` is not in this list, so its row has to go.
    writer.Write(first, {lost});
    expected = {Owned(lost, first), Owned(standbyOfA, second)};
    read = writer.Read();
    QVERIFY2(read.size() == expected.size() &&
                 std::equal(read.begin(), read.end(), expected.begin(), Same),
             qPrintable(Describe(read)));

    // An empty list removes the owner's rows and does not mean "no change".
    writer.Write(first, {});
    read = writer.Read();
    QCOMPARE(read.size(), size_t(1));
    QVERIFY(Same(read[0], Owned(standbyOfA, second)));

    // A collector of many MASTERs, more than one statement takes.
    std::vector<MasterStatus> many;
    many.reserve(300);
    for (int i = 0; i < 300; ++i)
        many.push_back(Status(
            QStringLiteral("10.1.%1.%2:5000").arg(i / 100).arg(i % 100, 2, 10, QLatin1Char('0')),
            QStringLiteral("M%1").arg(i), i % 2 == 0, i));
    writer.Write(first, many);
    read = writer.Read();
    // The 300 new rows and the other owner's one, which still sorts first.
    QCOMPARE(read.size(), size_t(301));
    QCOMPARE(read.front().master, QStringLiteral("10.0.0.2:5000"));
    QCOMPARE(read[1].master, QStringLiteral("10.1.0.00:5000"));
    QCOMPARE(read.back().master, QStringLiteral("10.1.2.99:5000"));
    QCOMPARE(read.back().recordsLastMinute, qint64(299));
}

void LeaseTest::ownTablesKeepTheArchiveOpen_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("tablesFirst");
    QTest::newRow("sqlite, tables before the archive") << QStringLiteral("sqlite") << true;
    QTest::newRow("sqlite, tables beside the archive") << QStringLiteral("sqlite") << false;
    QTest::newRow("postgresql, tables before the archive") << QStringLiteral("postgresql") << true;
    QTest::newRow("postgresql, tables beside the archive") << QStringLiteral("postgresql") << false;
}

// The lease and status tables share the archive's database, so a database that holds them and
// nothing else must still open as an archive, and adding them later must not spoil one.
void LeaseTest::ownTablesKeepTheArchiveOpen()
{
    QFETCH(bool, tablesFirst);
    FRESH(settings);
    // Run either before the archive exists or after it was closed. The lease is given back when
    // the block ends.
    auto tables = [&] {
        MasterLeases leases(*settings, QStringLiteral("kolektor"));
        QVERIFY2(leases.TryAcquire(QStringLiteral("10.0.0.1:5000")),
                 qPrintable(leases.LastError()));
        CollectorStatusTable status(*settings);
        status.Write(QStringLiteral("kolektor"),
                     {Status(QStringLiteral("10.0.0.1:5000"), QStringLiteral("Piec"), true, 1)});
    };
    MeasuredRecord r;
    r.sensor = 3;
    // 26 * 16 + 3 is 419, which keeps the 3 in the low four bits.
    r.yearMonth = 26 * 16 + 3;
    r.day = 14;
    r.hour = 9;
    r.reading = 1;
    r.value = QStringLiteral("21,5");
    r.unit = QStringLiteral("°C");
    if (tablesFirst)
        tables();
    {
        // Closed at the end of the block, so the record has to be found again by a newly opened
        // archive.
        RecordArchive archive(*settings);
        QVERIFY2(archive.Open(), qPrintable(archive.Fault()));
        archive.SetMaster(QStringLiteral("10.0.0.1:5000"));
        archive.Store({r}, nullptr);
        QVERIFY2(archive.Fault().isEmpty(), qPrintable(archive.Fault()));
    }
    if (!tablesFirst)
        tables();
    RecordArchive again(*settings);
    QVERIFY2(again.Open(), qPrintable(again.Fault()));
    // Both sides survived: the one record and the one status row.
    QCOMPARE(again.Count(), qint64(1));
    QCOMPARE(CollectorStatusTable(*settings).Read().size(), size_t(1));
}

void LeaseTest::foreignFileGetsNoStatusTable()
{
    const QString file = dir_.filePath(QStringLiteral("obcy.sqlite"));
    {
        // A database with one table that has nothing to do with an archive, made through a plain
        // connection.
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("obcy"));
        db.setDatabaseName(file);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("CREATE TABLE faktury (numer TEXT)")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("obcy"));
    ArchiveSettings settings;
    settings.file = file;
    CollectorStatusTable status(settings);
    // The refusal is an exception whose text names the file and says that it belongs to another
    // program; coming back from Write without one fails the test.
    try {
        status.Write(QStringLiteral("kolektor"),
                     {Status(QStringLiteral("10.0.0.1:5000"), QStringLiteral("Piec"), true, 1)});
        QFAIL("a foreign file took the status table");
    } catch (const Error& e) {
        QVERIFY2(e.message().contains(QDir::toNativeSeparators(file)), qPrintable(e.message()));
        QVERIFY2(e.message().contains(QStringLiteral("innego programu")), qPrintable(e.message()));
    }
    // Nor does a table of ours make another program's file an archive.
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("obcy"));
        db.setDatabaseName(file);
        QVERIFY(db.open());
        QSqlQuery q(db);
        // The refused Write must not have left its table behind.
        QVERIFY(q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = "
                                      "'telvaro_collector_status'")) &&
                q.next());
        QCOMPARE(q.value(0).toInt(), 0);
        // Now the foreign file gets a table with our name; the one called faktury still has to
        // make Open refuse it.
        QVERIFY(q.exec(QStringLiteral("CREATE TABLE telvaro_collector_status (owner TEXT)")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("obcy"));
    RecordArchive archive(settings);
    QVERIFY(!archive.Open());
    QVERIFY2(archive.Fault().contains(QStringLiteral("innego programu")),
             qPrintable(archive.Fault()));
}

// The limit of the waiting lies somewhere between the two times, 300 and 3500 milliseconds.
void LeaseTest::statusWaitsForTheStationsWriter_data()
{
    QTest::addColumn<int>("heldMs");
    QTest::addColumn<bool>("written");
    // A station's commit takes milliseconds; a program that keeps the file
    // locked for long is told, not waited for.
    QTest::newRow("a station's commit") << 300 << true;
    QTest::newRow("locked for long") << 3500 << false;
}

void LeaseTest::statusWaitsForTheStationsWriter()
{
    QFETCH(int, heldMs);
    QFETCH(bool, written);
    ArchiveSettings settings;
    // The time is part of the folder's name, so each row of data has a file of its own.
    settings.file = dir_.filePath(QStringLiteral("zapis-%1/archiwum.sqlite").arg(heldMs));
    {
        RecordArchive archive(settings);
        QVERIFY2(archive.Open(), qPrintable(archive.Fault()));
    }
    CollectorStatusTable status(settings);
    const std::vector<MasterStatus> rows{
        Status(QStringLiteral("10.0.0.1:5000"), QStringLiteral("Piec"), true, 1)};
    // Puts the table and a row in place first, so the later Write meets nothing but the lock, and
    // an unchanged row can prove that it failed as a whole.
    status.Write(QStringLiteral("kolektor"), rows);

    sqlite3* writer = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(settings.file).constData(), &writer), SQLITE_OK);
    // Takes SQLite's write lock at once, without having written anything.
    QCOMPARE(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Releases the lock from a second thread while this one waits inside Write. Until the join,
    // that thread alone uses the connection.
    std::thread station([writer, heldMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(heldMs));
        sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
    });
    QString failure;
    // The exception is caught here so that the join below is reached; a std::thread destroyed
    // before it is joined ends the program.
    try {
        status.Write(QStringLiteral("kolektor"), {});
    } catch (const Error& e) {
        failure = e.message();
    }
    // Comes before the close, since the thread still uses the connection, and makes sure that the
    // lock is gone before the checks read the table.
    station.join();
    sqlite3_close(writer);
    if (written) {
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QVERIFY(status.Read().empty());
    } else {
        // After a long lock the message has to say that the file is locked, and which one.
        QVERIFY2(failure.contains(QStringLiteral("zablokowane")) &&
                     failure.contains(QDir::toNativeSeparators(settings.file)),
                 qPrintable(failure));
        // Nothing half done, and the next write goes through.
        QCOMPARE(status.Read().size(), size_t(1));
        status.Write(QStringLiteral("kolektor"), {});
        QVERIFY(status.Read().empty());
    }
}

// The child returns before any test object exists, so it sets up no server of its own.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Looked at before Qt Test gets the arguments, as that would refuse --hold as an unknown
    // option.
    if (args.size() > 1 && args[1] == QLatin1String(HoldArgument))
        return HoldInChild(args);
    LeaseTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_lease.moc"
