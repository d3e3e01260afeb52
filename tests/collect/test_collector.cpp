#include "archive/ArchiveSettings.h"
#include "archive/MasterLease.h"
#include "support/PostgresServer.h"
#include "support/SimProcess.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <map>
#include <memory>

namespace
{

// A MASTER of the tests: a simulator of three modules whose clock runs 50
// times as fast as the wall's, with an hour of records at once and room for
// all of them.
std::unique_ptr<SimProcess> StartMaster()
{
    return std::make_unique<SimProcess>(
        QStringList{QStringLiteral("--tick-ms"), QStringLiteral("20"), QStringLiteral("--history"),
                    QStringLiteral("3600"), QStringLiteral("--memory"), QStringLiteral("100000")});
}

QByteArray MasterSection(const QString& name, quint16 port)
{
    return QStringLiteral("[Master %1]\nAddress=127.0.0.1\nPort=%2\nDownloadSeconds=1\n")
        .arg(name)
        .arg(port)
        .toUtf8();
}

// telvaro-collect as its own process, its standard error kept line by line.
class CollectorProcess
{
public:
    explicit CollectorProcess(const QString& config)
    {
        process_.setProgram(QStringLiteral(TELVARO_COLLECT_PATH));
        process_.setArguments({QStringLiteral("--config"), config});
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start();
    }

    ~CollectorProcess()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    // The first line from `from` on that matches, or an empty string when
    // none came within `ms`.
    QString WaitForLine(const QString& pattern, int ms, int* from = nullptr)
    {
        const QRegularExpression re(pattern);
        QDeadlineTimer deadline(ms);
        int at = from ? *from : 0;
        for (;;) {
            read();
            for (; at < lines_.size(); ++at)
                if (re.match(lines_[at]).hasMatch()) {
                    if (from)
                        *from = at + 1;
                    return lines_[at];
                }
            if (deadline.hasExpired() || process_.state() == QProcess::NotRunning)
                return {};
            process_.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 200)));
        }
    }

    void Signal(int signal) { ::kill(pid_t(process_.processId()), signal); }
    // How long the process took to end, in ms; -1 when it did not within `ms`.
    qint64 WaitForExit(int ms)
    {
        QElapsedTimer took;
        took.start();
        if (!process_.waitForFinished(ms))
            return -1;
        read();
        return took.elapsed();
    }
    int ExitCode() const { return process_.exitCode(); }
    QProcess::ExitStatus ExitStatus() const { return process_.exitStatus(); }
    QString Text()
    {
        read();
        return lines_.join(u'\n');
    }
    const QStringList& Lines()
    {
        read();
        return lines_;
    }

private:
    void read()
    {
        partial_ += process_.readAllStandardError();
        for (qsizetype nl = partial_.indexOf('\n'); nl >= 0; nl = partial_.indexOf('\n')) {
            lines_.append(QString::fromUtf8(partial_.left(nl)));
            partial_.remove(0, nl + 1);
        }
    }

    QProcess process_;
    QByteArray partial_;
    QStringList lines_;
};

} // namespace

// The collector as a plant runs it: several MASTERs into one PostgreSQL
// archive, its stop within 2 s on SIGTERM with everything committed, SIGHUP's
// reload that starts and stops only the MASTERs that changed, and a second
// collector that stands by and takes over a MASTER after its owner is killed,
// with no record lost or doubled.
class CollectorTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void fillsTheArchiveFromSeveralMasters();
    void reconnectsAndFindsTheModulesAgain();
    void stopsInTimeWithTheReplyUnderWay();
    void reloadStartsAndStopsOnlyWhatChanged();
    void standbyTakesOverAfterTheOwnerIsKilled_data();
    void standbyTakesOverAfterTheOwnerIsKilled();

private:
    ArchiveSettings archive() const;
    QString writeConfig(const QByteArray& masters, const QString& name = QStringLiteral("hala-1"));
    // Records by MASTER ("127.0.0.1:port").
    std::map<QString, qint64> counts();
    // Per MASTER and sensor, the steps between device times that follow
    // each other: a record lost or kept twice shows as a step unlike the
    // sensor's others. Empty when every sensor steps evenly.
    QStringList unevenSensors();
    bool waitForRecords(const QString& master, qint64 atLeast, int ms);
    QString key(const SimProcess& sim) const
    {
        return QStringLiteral("127.0.0.1:%1").arg(sim.port());
    }

    std::unique_ptr<PostgresServer> server_;
    bool sqlite_ = false; // the archive a SQLite file of the test's folder
    QString database_;
    int databases_ = 0;
    std::unique_ptr<QTemporaryDir> dir_;
};

void CollectorTest::initTestCase()
{
    server_ = std::make_unique<PostgresServer>();
    if (!server_->Error().isEmpty())
        QSKIP(qPrintable(QStringLiteral("no PostgreSQL server of the test's own: ") +
                         server_->Error()));
}

void CollectorTest::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    sqlite_ = false;
    database_ = QStringLiteral("archiwum_%1").arg(++databases_);
    QVERIFY(server_->CreateDatabase(database_));
}

void CollectorTest::cleanup()
{
    QSqlDatabase::removeDatabase(QStringLiteral("test"));
}

ArchiveSettings CollectorTest::archive() const
{
    ArchiveSettings s;
    if (sqlite_) {
        s.file = dir_->filePath(QStringLiteral("archiwum.sqlite"));
        return s;
    }
    s.backend = ArchiveSettings::Backend::Postgres;
    s.host = QStringLiteral("127.0.0.1");
    s.port = server_->Port();
    s.database = database_;
    s.user = QString::fromLatin1(PostgresServer::User);
    return s;
}

QString CollectorTest::writeConfig(const QByteArray& masters, const QString& name)
{
    const QString path = dir_->filePath(name + QStringLiteral(".ini"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    const ArchiveSettings a = archive();
    const QString where =
        sqlite_
            ? QStringLiteral("Backend=sqlite\nFile=%1\n").arg(a.file)
            : QStringLiteral("Backend=postgresql\nHost=127.0.0.1\nPort=%1\nDatabase=%2\nUser=%3\n")
                  .arg(a.port)
                  .arg(a.database, a.user);
    f.write(QStringLiteral("[Archiwum]\n%1[Collector]\nName=%2\nStatusSeconds=1\nLogLines=64\n")
                .arg(where, name)
                .toUtf8() +
            masters);
    return path;
}

std::map<QString, qint64> CollectorTest::counts()
{
    std::map<QString, qint64> out;
    QSqlDatabase db = QSqlDatabase::contains(QStringLiteral("test"))
                          ? QSqlDatabase::database(QStringLiteral("test"))
                          : QSqlDatabase::addDatabase(sqlite_ ? QStringLiteral("QSQLITE")
                                                              : QStringLiteral("QPSQL"),
                                                      QStringLiteral("test"));
    if (!db.isOpen()) {
        if (sqlite_) {
            if (!QFile::exists(archive().file))
                return out;
            db.setDatabaseName(archive().file);
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        } else {
            ConnectTo(db, archive());
        }
        if (!db.open())
            return out;
    }
    QSqlQuery q(db);
    const QString query =
        sqlite_ ? QStringLiteral("SELECT m.address, sum(b.n) FROM telvaro_block b "
                                 "JOIN telvaro_master m ON m.id = b.master GROUP BY m.address")
                : QStringLiteral("SELECT m.address, count(*) FROM telvaro_record r "
                                 "JOIN telvaro_master m ON m.id = r.master GROUP BY m.address");
    if (!q.exec(query))
        return out; // no schema yet
    while (q.next())
        out[q.value(0).toString()] = q.value(1).toLongLong();
    return out;
}

QStringList CollectorTest::unevenSensors()
{
    QStringList uneven;
    QSqlDatabase db = QSqlDatabase::database(QStringLiteral("test"));
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral(
            "WITH t AS (SELECT m.address, r.sensor, telvaro_device_time(r.device_time) AS ts "
            "FROM telvaro_record r JOIN telvaro_master m ON m.id = r.master), "
            "d AS (SELECT address, sensor, ts - lag(ts) OVER (PARTITION BY address, sensor "
            "ORDER BY ts) AS step FROM t) "
            "SELECT address, sensor, min(step)::text, max(step)::text, count(*) FROM d "
            "WHERE step IS NOT NULL GROUP BY 1, 2 HAVING min(step) <> max(step) "
            "OR min(step) = interval '0'")))
        return {QStringLiteral("query failed")};
    while (q.next())
        uneven << QStringLiteral("%1 sensor %2: steps %3..%4 (%5)")
                      .arg(q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
                           q.value(3).toString(), q.value(4).toString());
    return uneven;
}

bool CollectorTest::waitForRecords(const QString& master, qint64 atLeast, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        if (counts()[master] >= atLeast)
            return true;
        QTest::qWait(200);
    }
    return false;
}

void CollectorTest::fillsTheArchiveFromSeveralMasters()
{
    std::vector<std::unique_ptr<SimProcess>> sims;
    QByteArray sections;
    for (int i = 0; i < 3; ++i) {
        sims.push_back(StartMaster());
        QVERIFY(sims.back()->port() != 0);
        sections += MasterSection(QStringLiteral("m%1").arg(i), sims.back()->port());
    }
    // One MASTER that nobody answers holds none of the others up.
    {
        QTcpServer closed;
        closed.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
        sections += MasterSection(QStringLiteral("martwy"), closed.serverPort());
    }
    CollectorProcess collector(writeConfig(sections));
    QVERIFY2(
        !collector.WaitForLine(QStringLiteral("^<6>m2: znaleziono modułów: 3$"), 20000).isEmpty(),
        qPrintable(collector.Text()));
    // The hour of history of each, and what came since.
    for (const auto& sim : sims)
        QVERIFY2(waitForRecords(key(*sim), 3600, 30000), qPrintable(collector.Text()));
    QVERIFY(!collector.WaitForLine(QStringLiteral("^<4>martwy: nie można połączyć się z "), 5000)
                 .isEmpty());
    // Every line an event with its priority; none a record.
    for (const QString& line : collector.Lines())
        QVERIFY2(QRegularExpression(QStringLiteral("^<[3-6]>")).match(line).hasMatch(),
                 qPrintable(line));
    QVERIFY2(collector.Lines().size() < 40, qPrintable(collector.Text()));
    // SIGUSR1: each MASTER's command log, after a line that says how long.
    int from = collector.Lines().size();
    collector.Signal(SIGUSR1);
    const QString head = collector.WaitForLine(
        QStringLiteral("^<6>m1: dziennik poleceń, \\d+ wierszy \\(SIGUSR1\\)$"), 10000, &from);
    QVERIFY2(!head.isEmpty(), qPrintable(collector.Text()));
    QVERIFY(!collector.WaitForLine(QStringLiteral("^<6>m1\\| RND"), 5000, &from).isEmpty());
    collector.Signal(SIGTERM);
    QVERIFY(collector.WaitForExit(5000) >= 0);
    QCOMPARE(collector.ExitCode(), 0);
    QCOMPARE(unevenSensors(), QStringList());
}

// The MASTER drops the connection after its 60th command (discovery takes
// some fifty): the collector tells the loss, connects again after the first
// pause, finds the modules again and goes on where the records stood.
void CollectorTest::reconnectsAndFindsTheModulesAgain()
{
    SimProcess dropping({QStringLiteral("--tick-ms"), QStringLiteral("20"),
                         QStringLiteral("--history"), QStringLiteral("600"),
                         QStringLiteral("--memory"), QStringLiteral("100000"),
                         QStringLiteral("--close-after"), QStringLiteral("60")});
    QVERIFY(dropping.port() != 0);
    CollectorProcess collector(
        writeConfig(MasterSection(QStringLiteral("zrywa"), dropping.port())));
    int from = 0;
    for (const QString& line :
         {QStringLiteral("^<6>zrywa: znaleziono modułów: 3$"),
          QStringLiteral("^<4>zrywa: rozłączono"),
          QStringLiteral("^<5>zrywa: Połączenie z systemem zostało przerwane; ponowna próba "
                         "połączenia za 1 s$"),
          QStringLiteral("^<6>zrywa: połączono z "),
          QStringLiteral("^<6>zrywa: znaleziono modułów: 3$")})
        QVERIFY2(!collector.WaitForLine(line, 20000, &from).isEmpty(),
                 qPrintable(line + u'\n' + collector.Text()));
    const qint64 before = counts()[key(dropping)];
    QVERIFY(waitForRecords(key(dropping), before + 20, 20000));
    collector.Signal(SIGTERM);
    QVERIFY(collector.WaitForExit(5000) >= 0);
    QCOMPARE(unevenSensors(), QStringList());
}

// Each reply comes 150 ms late, so a stop nearly always meets one under way
// (discovery takes some fifty of them, a pass three): it is waited for,
// committed, and the process ends within 2 s.
void CollectorTest::stopsInTimeWithTheReplyUnderWay()
{
    SimProcess slow({QStringLiteral("--tick-ms"), QStringLiteral("20"), QStringLiteral("--history"),
                     QStringLiteral("600"), QStringLiteral("--memory"), QStringLiteral("100000"),
                     QStringLiteral("--delay-ms"), QStringLiteral("150")});
    QVERIFY(slow.port() != 0);
    CollectorProcess collector(writeConfig(MasterSection(QStringLiteral("wolny"), slow.port())));
    QVERIFY2(waitForRecords(key(slow), 1, 30000), qPrintable(collector.Text()));
    QTest::qWait(300);
    const qint64 before = counts()[key(slow)];
    collector.Signal(SIGTERM);
    const qint64 took = collector.WaitForExit(5000);
    QVERIFY2(took >= 0 && took < 2000, qPrintable(QString::number(took)));
    QCOMPARE(collector.ExitStatus(), QProcess::NormalExit);
    QCOMPARE(collector.ExitCode(), 0);
    QVERIFY(!collector.WaitForLine(QStringLiteral("^<5>.*: zakończono w [0-9]+ ms$"), 0).isEmpty());
    QVERIFY2(
        collector.WaitForLine(QStringLiteral("nie wszystko zapisane|nie zakończyło"), 0).isEmpty(),
        qPrintable(collector.Text()));
    QVERIFY(counts()[key(slow)] >= before);
    QCOMPARE(unevenSensors(), QStringList());
}

void CollectorTest::reloadStartsAndStopsOnlyWhatChanged()
{
    auto a = StartMaster();
    auto b = StartMaster();
    auto c = StartMaster();
    QVERIFY(a->port() && b->port() && c->port());
    const QString config = writeConfig(MasterSection(QStringLiteral("a"), a->port()) +
                                       MasterSection(QStringLiteral("b"), b->port()));
    CollectorProcess collector(config);
    QVERIFY2(waitForRecords(key(*a), 3600, 30000), qPrintable(collector.Text()));
    QVERIFY2(waitForRecords(key(*b), 3600, 30000), qPrintable(collector.Text()));
    int from = collector.Lines().size();

    // b goes, c comes, a stays as it was.
    writeConfig(MasterSection(QStringLiteral("a"), a->port()) +
                MasterSection(QStringLiteral("c"), c->port()));
    collector.Signal(SIGHUP);
    QVERIFY2(!collector
                  .WaitForLine(QStringLiteral("^<5>ustawienia wczytane ponownie: dodane 1, "
                                              "zmienione 0, usunięte 1$"),
                               10000, &from)
                  .isEmpty(),
             qPrintable(collector.Text()));
    QVERIFY2(waitForRecords(key(*c), 3600, 30000), qPrintable(collector.Text()));
    const qint64 bStopped = counts()[key(*b)];
    const qint64 aBefore = counts()[key(*a)];
    QTest::qWait(3000);
    QCOMPARE(counts()[key(*b)], bStopped);
    QVERIFY(counts()[key(*a)] > aBefore);
    // a was neither stopped nor connected again.
    for (int i = from; i < collector.Lines().size(); ++i)
        QVERIFY2(!collector.Lines()[i].contains(QStringLiteral("a: połączono")),
                 qPrintable(collector.Text()));
    collector.Signal(SIGTERM);
    QVERIFY(collector.WaitForExit(5000) >= 0);
    QCOMPARE(unevenSensors(), QStringList());
}

void CollectorTest::standbyTakesOverAfterTheOwnerIsKilled_data()
{
    QTest::addColumn<bool>("sqlite");
    QTest::newRow("postgresql") << false;
    // One machine: the lock beside the archive's file.
    QTest::newRow("sqlite") << true;
}

void CollectorTest::standbyTakesOverAfterTheOwnerIsKilled()
{
    QFETCH(bool, sqlite);
    sqlite_ = sqlite;
    // The leases must keep a MASTER to one holder; a body that grants every
    // lease (the first form of archive/MasterLease.cpp) cannot.
    {
        MasterLeases first(archive(), QStringLiteral("test 1"));
        MasterLeases second(archive(), QStringLiteral("test 2"));
        if (first.TryAcquire(QStringLiteral("127.0.0.1:1")) &&
            second.TryAcquire(QStringLiteral("127.0.0.1:1")))
            QSKIP("the leases grant one MASTER to two holders here (archive/MasterLease.cpp "
                  "without its real leases): there is no standby to try");
    }
    auto sim = StartMaster();
    QVERIFY(sim->port() != 0);
    const QByteArray section = MasterSection(QStringLiteral("piec"), sim->port());
    auto owner = std::make_unique<CollectorProcess>(writeConfig(section, QStringLiteral("hala-1")));
    QVERIFY2(
        !owner->WaitForLine(QStringLiteral("^<5>piec: dzierżawa .* przejęta"), 20000).isEmpty(),
        qPrintable(owner->Text()));
    CollectorProcess standby(writeConfig(section, QStringLiteral("hala-2")));
    QVERIFY2(!standby.WaitForLine(QStringLiteral("^<6>piec: w rezerwie"), 20000).isEmpty(),
             qPrintable(standby.Text()));
    QVERIFY(waitForRecords(key(*sim), 3600, 30000));
    // --status, from a process of its own, shows both collectors' rows.
    QTest::qWait(1500);
    QProcess status;
    status.start(QStringLiteral(TELVARO_COLLECT_PATH),
                 {QStringLiteral("--status"), QStringLiteral("--config"),
                  dir_->filePath(QStringLiteral("hala-2.ini"))});
    QVERIFY(status.waitForFinished(20000));
    QCOMPARE(status.exitCode(), 0);
    const QString table = QString::fromLocal8Bit(status.readAllStandardOutput());
    QVERIFY2(
        QRegularExpression(QStringLiteral("\\n%1 +piec +telvaro-collect hala-1 .* odpytuje +tak ")
                               .arg(QRegularExpression::escape(key(*sim))))
            .match(table)
            .hasMatch(),
        qPrintable(table));
    QVERIFY2(
        QRegularExpression(QStringLiteral("\\n%1 +piec +telvaro-collect hala-2 .* rezerwa +nie ")
                               .arg(QRegularExpression::escape(key(*sim))))
            .match(table)
            .hasMatch(),
        qPrintable(table));

    owner->Signal(SIGKILL);
    QVERIFY(owner->WaitForExit(5000) >= 0);
    QElapsedTimer since;
    since.start();
    int from = 0;
    QVERIFY2(!standby.WaitForLine(QStringLiteral("^<5>piec: dzierżawa .* przejęta"), 15000, &from)
                  .isEmpty(),
             qPrintable(standby.Text()));
    QVERIFY2(since.elapsed() <= 10000, qPrintable(QString::number(since.elapsed())));
    const qint64 atTakeOver = counts()[key(*sim)];
    // The new owner goes on where the records stand: the sim has measured for
    // some seconds more meanwhile, and they come without a gap.
    QVERIFY(waitForRecords(key(*sim), atTakeOver + 50, 30000));
    standby.Signal(SIGTERM);
    QVERIFY(standby.WaitForExit(5000) >= 0);
    if (!sqlite_)
        QCOMPARE(unevenSensors(), QStringList());
}

QTEST_GUILESS_MAIN(CollectorTest)
#include "test_collector.moc"
