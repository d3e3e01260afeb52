#include "session/Station.h"

#include "archive/RecordArchive.h"

#include "support/FileFaults.h"
#include "support/SimProcess.h"
#include "support/Version1Archive.h"

#include <QFile>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <thread>

namespace
{

// The records an archive file holds, through a connection of its own.
qint64 CountIn(const QString& file)
{
    ArchiveSettings s;
    s.file = file;
    RecordArchive reader(s);
    return reader.Count();
}

// A subscriber that notes what the archive held when each reply reached it.
struct Subscriber final : RecordSink {
    QString archive;
    RecordList* list = nullptr;
    qint64 records = 0;
    bool archivedFirst = true;
    bool listedFirst = true;

    void Store(const std::vector<MeasuredRecord>& got, std::vector<char>*) override
    {
        records += qint64(got.size());
        archivedFirst = archivedFirst && CountIn(archive) >= records;
        listedFirst = listedFirst && list->RowCount() >= records;
    }
};

QStringList Notes(const QSignalSpy& spy)
{
    QStringList notes;
    for (const QList<QVariant>& call : spy)
        notes.append(call.at(0).toString());
    return notes;
}

// What the station told of its archive's conversion, in the order told.
struct Told {
    enum Kind { Report, Failed, Fault } kind;
    qint64 done = 0;
    qint64 total = 0;
};

} // namespace

// The station as a program without a window drives it: against the
// simulator, its passes, the fan-out of each reply's records, the archive's
// fault and catch-up, the whole-memory read, and the connection's loss and
// the attempts to come back.
class StationTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void collectsAndFansOutWithoutAWindow();
    void collectorsStationsShareOneWriter();
    void archiveFaultIsToldOnceAndCaughtUp();
    void writerBehindHoldsTheDownloadBack();
    void wholeMemoryReadKeepsItsRecordsInTheArchive();
    void lossEndsThePass_data();
    void lossEndsThePass();
    void reconnectsWithItsPauses();
    void toldHowFarTheConversionHasCome_data();
    void toldHowFarTheConversionHasCome();
    void timersFollowThePageOrEveryPage_data();
    void timersFollowThePageOrEveryPage();

private:
    // A station on the archive file given (default: one in the test's folder)
    // connected to `sim`, its modules found.
    std::unique_ptr<Station> connected(const SimProcess& sim, QString archive = {});

    std::unique_ptr<QTemporaryDir> dir_;
};

void StationTest::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

std::unique_ptr<Station> StationTest::connected(const SimProcess& sim, QString archive)
{
    ArchiveSettings settings;
    settings.file = archive.isEmpty() ? dir_->filePath(QStringLiteral("archiwum.sqlite")) : archive;
    auto station = std::make_unique<Station>(settings);
    station->Link().SetReadTimeout(3000);
    station->Link().SetConnectTimeout(3000);
    station->SetMaster(QStringLiteral("127.0.0.1"), QString::number(sim.port()));
    station->Open(sim.port());
    station->RunDiscovery();
    return station;
}

// Two stations of a collector on one writer: each reply's records are kept
// and told by Stored, no row is listed, and the list is made anew once its
// texts pile up (the times of day alone of hours of history are thousands),
// without a record lost or a pass failing.
void StationTest::collectorsStationsShareOneWriter()
{
    SimProcess first({QStringLiteral("--modules"), QStringLiteral("0,1"),
                      QStringLiteral("--history"), QStringLiteral("20000"),
                      QStringLiteral("--memory"), QStringLiteral("100000")});
    SimProcess second({QStringLiteral("--modules"), QStringLiteral("0"),
                       QStringLiteral("--history"), QStringLiteral("600")});
    QVERIFY(first.port() != 0 && second.port() != 0);
    ArchiveSettings archive;
    archive.file = dir_->filePath(QStringLiteral("archiwum.sqlite"));
    ArchiveWriter writer(archive);
    std::vector<std::unique_ptr<Station>> stations;
    qint64 stored = 0;
    for (const SimProcess* sim : {&first, &second}) {
        auto station = std::make_unique<Station>(writer, CommandLog::Limits{64, 4096, 2});
        QObject::connect(station.get(), &Station::Stored,
                         [&stored](int records, int) { stored += records; });
        station->SetMaster(QStringLiteral("127.0.0.1"), QString::number(sim->port()));
        station->Open(sim->port());
        station->RunDiscovery();
        stations.push_back(std::move(station));
    }
    QSignalSpy failed(stations[0].get(), &Station::PassFailed);
    // Each pass takes a reply a module, some 88 device seconds of it.
    for (int pass = 0; pass < 60; ++pass)
        for (const auto& station : stations)
            station->DownloadTick();
    QVERIFY(writer.Drain(10000));
    QTRY_COMPARE_WITH_TIMEOUT(stored, CountIn(archive.file), 5000);
    QVERIFY2(failed.isEmpty(), qPrintable(Notes(failed).join(u'\n')));
    QVERIFY2(stored > 10000, qPrintable(QString::number(stored)));
    for (const auto& station : stations)
        QCOMPARE(station->Records().RowCount(), 0);
    QVERIFY(stations[0]->Records().Pool().Size() < 2 * 4096);
    // The command log keeps its ring's bound.
    QVERIFY(stations[0]->Log().LineCount() <= 3 * 64);
}

void StationTest::collectsAndFansOutWithoutAWindow()
{
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("0,1"), QStringLiteral("--history"),
                    QStringLiteral("30")});
    QVERIFY(sim.port() != 0);
    ArchiveSettings none;
    none.file = dir_->filePath(QStringLiteral("archiwum.sqlite"));
    Station station(none);
    QSignalSpy discovered(&station, &Station::Discovered);
    QSignalSpy failed(&station, &Station::PassFailed);
    QSignalSpy listed(&station, &Station::RowListed);
    station.SetMaster(QStringLiteral("127.0.0.1"), QString::number(sim.port()));
    station.Open(sim.port());
    station.RunDiscovery();
    QCOMPARE(discovered.size(), 1);
    QCOMPARE(discovered.at(0).at(0).toStringList().size(), 2);
    QVERIFY(station.Model().IsPresent(0) && station.Model().IsPresent(1));
    QVERIFY(!station.Model().IsPresent(2));

    Subscriber subscriber;
    subscriber.archive = none.file;
    subscriber.list = &station.Records();
    station.Subscribe(&subscriber);
    station.Subscribe(&subscriber); // once, however often it subscribes
    for (int pass = 0; pass < 3; ++pass)
        station.DownloadTick();
    // The rows come once the writer has the records on disk.
    QVERIFY(station.ListWhatIsKept());
    QVERIFY2(failed.isEmpty(), qPrintable(Notes(failed).join(u'\n')));
    const int rows = station.Records().RowCount();
    QVERIFY(rows > 0);
    QVERIFY(!listed.isEmpty());
    QCOMPARE(listed.last().at(0).toInt(), rows - 1);
    // Each reply: the archive first, then the list, then the subscriber.
    QCOMPARE(subscriber.records, qint64(rows));
    QVERIFY(subscriber.archivedFirst);
    QVERIFY(subscriber.listedFirst);
    QCOMPARE(CountIn(none.file), qint64(rows));

    station.Unsubscribe(&subscriber);
    station.PreviewTick();
    QVERIFY(failed.isEmpty());
    QVERIFY(!station.PreviewGrid().Text(1, 0).isEmpty());
    station.Close();
    QVERIFY(!station.Connected());
}

void StationTest::archiveFaultIsToldOnceAndCaughtUp()
{
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("0,1"), QStringLiteral("--history"),
                    QStringLiteral("30"), QStringLiteral("--tick-ms"), QStringLiteral("20")});
    QVERIFY(sim.port() != 0);
    // A file stands where the archive's folder should be.
    QFile blocker(dir_->filePath(QStringLiteral("dane")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const std::unique_ptr<Station> station =
        connected(sim, dir_->filePath(QStringLiteral("dane/archiwum.sqlite")));
    QSignalSpy faults(station.get(), &Station::ArchiveFault);
    QSignalSpy states(station.get(), &Station::ArchiveState);
    QSignalSpy failed(station.get(), &Station::PassFailed);
    for (int pass = 0; pass < 4; ++pass) {
        station->DownloadTick();
        station->FlushArchive();
        QTest::qWait(60);
    }
    // The download goes on; the fault is told once, and is no pass's error.
    QVERIFY(failed.isEmpty());
    QCOMPARE(faults.size(), 1);
    QVERIFY2(
        faults.at(0).at(0).toString().startsWith(QStringLiteral("Nie można utworzyć folderu ")),
        qPrintable(faults.at(0).at(0).toString()));
    const int rows = station->Records().RowCount();
    QVERIFY(rows > 0);
    QCOMPARE(station->Writer().Current().backlog, size_t(rows));
    QVERIFY(!states.isEmpty());
    QCOMPARE(states.last().at(0).value<size_t>(), size_t(rows));

    QVERIFY(blocker.remove());
    QVERIFY(station->FlushArchive());
    QCOMPARE(station->Writer().Current().backlog, size_t(0));
    QCOMPARE(states.last().at(0).value<size_t>(), size_t(0));
    QVERIFY(states.last().at(2).toString().isEmpty());
    QCOMPARE(CountIn(dir_->filePath(QStringLiteral("dane/archiwum.sqlite"))), qint64(rows));
    QCOMPARE(station->Writer().Current().lost, 0);
    QCOMPARE(faults.size(), 1);
}

// The archive's writer stuck behind another program's lock: the records it
// has not taken hold the next pass back, and nothing is lost or listed before
// it is on disk.
void StationTest::writerBehindHoldsTheDownloadBack()
{
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("0-3"), QStringLiteral("--history"),
                    QStringLiteral("30")});
    QVERIFY(sim.port() != 0);
    const QString file = dir_->filePath(QStringLiteral("archiwum.sqlite"));
    const std::unique_ptr<Station> station = connected(sim, file);
    station->SetQueueBound(0);
    QVERIFY(station->ListWhatIsKept());
    int commands = 0;
    {
        QSqlDatabase locker = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "locker");
        locker.setDatabaseName(file);
        QVERIFY(locker.open());
        QVERIFY(QSqlQuery(locker).exec(QStringLiteral("BEGIN EXCLUSIVE")));
        station->DownloadTick(); // the writer waits for the lock with its first reply
        QVERIFY(station->Writer().Queued() > 0);
        QCOMPARE(station->Records().RowCount(), 0);
        commands = station->Log().LineCount();
        station->DownloadTick(); // held back
        QCOMPARE(station->Log().LineCount(), commands);
        QVERIFY(QSqlQuery(locker).exec(QStringLiteral("COMMIT")));
        locker.close();
    }
    QSqlDatabase::removeDatabase("locker");
    QVERIFY(station->FlushArchive());
    const int rows = station->Records().RowCount();
    QVERIFY(rows > 0);
    QCOMPARE(CountIn(file), qint64(rows));
    station->DownloadTick(); // goes out again
    QVERIFY(station->Log().LineCount() > commands);
}

void StationTest::wholeMemoryReadKeepsItsRecordsInTheArchive()
{
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("0,1"), QStringLiteral("--history"),
                    QStringLiteral("40"), QStringLiteral("--memory"), QStringLiteral("60")});
    QVERIFY(sim.port() != 0);
    const std::unique_ptr<Station> station = connected(sim);
    Subscriber subscriber;
    subscriber.archive = dir_->filePath(QStringLiteral("archiwum.sqlite"));
    subscriber.list = &station->Records();
    station->Subscribe(&subscriber);

    auto readAll = [&](qint64* read, int* listed) {
        std::unique_ptr<MemoryRead> memory = station->ReadWholeMemory(1);
        const int before = station->Log().LineCount();
        const bool ran = station->RunExclusive([&] {
            int steps = 0;
            while (memory->Step() && ++steps < 1000) {
                // A tick during the read is passed over.
                station->DownloadTick();
            }
            memory->Finish(true);
        });
        QVERIFY(ran);
        QVERIFY(station->ListWhatIsKept());
        QVERIFY(station->Log().LineCount() > before);
        *read = memory->RecordsRead();
        *listed = memory->RowsListed();
    };
    qint64 read = 0;
    int listed = 0;
    readAll(&read, &listed);
    QVERIFY(read > 0);
    QCOMPARE(qint64(listed), read);
    QCOMPARE(CountIn(dir_->filePath(QStringLiteral("archiwum.sqlite"))), read);
    QCOMPARE(station->Records().RowCount(), listed);
    QCOMPARE(subscriber.records, 0); // a trend follows the download alone
    for (int i = 0; i < station->Log().LineCount(); ++i)
        QVERIFY2(!station->Log().Line(i).startsWith(QStringLiteral("RND0.")),
                 qPrintable(station->Log().Line(i)));

    // Read again: nothing new to list or keep.
    readAll(&read, &listed);
    QVERIFY(read > 0);
    QCOMPARE(listed, 0);
    QCOMPARE(CountIn(dir_->filePath(QStringLiteral("archiwum.sqlite"))),
             qint64(station->Records().RowCount()));
}

void StationTest::lossEndsThePass_data()
{
    QTest::addColumn<bool>("reconnecting");
    QTest::newRow("told as the pass's error") << false;
    QTest::newRow("told in the status line while reconnecting") << true;
}

// The MASTER goes while a reply is awaited.
void StationTest::lossEndsThePass()
{
    QFETCH(bool, reconnecting);
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("0,1"), QStringLiteral("--history"),
                    QStringLiteral("10")});
    QVERIFY(sim.port() != 0);
    const std::unique_ptr<Station> station = connected(sim);
    station->SetReconnecting(reconnecting);
    station->ReconnectPausesMs() = {60000};
    QSignalSpy failed(station.get(), &Station::PassFailed);
    QSignalSpy closed(station.get(), &Station::Closed);
    QSignalSpy notes(station.get(), &Station::ReconnectNote);
    // Stopped, the simulator answers nothing; killed, its connection goes.
    const qint64 pid = sim.pid();
    QVERIFY(::kill(pid_t(pid), SIGSTOP) == 0);
    std::thread killer([pid] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(pid_t(pid), SIGKILL);
    });
    station->DownloadTick();
    killer.join();
    QTRY_VERIFY_WITH_TIMEOUT(!closed.isEmpty(), 5000);
    QVERIFY(!station->Connected());
    QVERIFY(!station->Busy());
    if (reconnecting) {
        QVERIFY2(failed.isEmpty(), qPrintable(Notes(failed).join(u'\n')));
        QVERIFY(station->Reconnecting());
        QVERIFY2(Notes(notes).contains(QStringLiteral("Połączenie z systemem zostało przerwane; "
                                                      "ponowna próba połączenia za 60 s")),
                 qPrintable(Notes(notes).join(u'\n')));
    } else {
        QCOMPARE(failed.size(), 1);
        QVERIFY(!failed.at(0).at(0).toString().isEmpty());
        QVERIFY(!station->Reconnecting());
    }
    station->Close();
    QVERIFY(!station->Reconnecting());
}

// The MASTER goes and comes back on its port: each attempt after its pause
// (the last one repeats), told in the status line, then discovery again.
void StationTest::reconnectsWithItsPauses()
{
    const QStringList device = {QStringLiteral("--modules"), QStringLiteral("0,1"),
                                QStringLiteral("--history"), QStringLiteral("10")};
    auto sim = std::make_unique<SimProcess>(device);
    const quint16 port = sim->port();
    QVERIFY(port != 0);
    const std::unique_ptr<Station> station = connected(*sim);
    station->ReconnectPausesMs() = {40, 80, 120};
    station->SetReconnecting(true);
    QSignalSpy opened(station.get(), &Station::Opened);
    QSignalSpy discovered(station.get(), &Station::Discovered);
    QSignalSpy failed(station.get(), &Station::PassFailed);
    QSignalSpy notes(station.get(), &Station::ReconnectNote);

    sim.reset();
    const QString refused = QStringLiteral("Nie można połączyć się z systemem (próba %1); ponowna "
                                           "próba połączenia za %2 s");
    QTRY_VERIFY_WITH_TIMEOUT(Notes(notes).contains(refused.arg(4).arg(QStringLiteral("0,12"))),
                             10000);
    QStringList seen = Notes(notes);
    QCOMPARE(seen.at(0),
             QStringLiteral("Połączenie z systemem zostało przerwane; ponowna próba połączenia "
                            "za 0,04 s"));
    QCOMPARE(seen.at(1), QStringLiteral("Łączenie ponowne z 127.0.0.1:%1 (próba 1)...").arg(port));
    QCOMPARE(seen.at(2), refused.arg(1).arg(QStringLiteral("0,08")));
    QCOMPARE(seen.at(4), refused.arg(2).arg(QStringLiteral("0,12")));
    QCOMPARE(seen.at(6), refused.arg(3).arg(QStringLiteral("0,12")));

    sim = std::make_unique<SimProcess>(
        device + QStringList{QStringLiteral("--port"), QString::number(port)});
    QCOMPARE(sim->port(), port);
    QTRY_VERIFY_WITH_TIMEOUT(!station->Reconnecting() && station->Connected(), 10000);
    QVERIFY(Notes(notes).last().startsWith(
        QStringLiteral("Połączono ponownie z 127.0.0.1:%1 (próba ").arg(port)));
    QCOMPARE(opened.size(), 1);
    QCOMPARE(discovered.size(), 1);
    QVERIFY(failed.isEmpty());
    station->DownloadTick();
    QVERIFY(station->ListWhatIsKept());
    QVERIFY(failed.isEmpty());
    QVERIFY(station->Records().RowCount() > 0);
}

void StationTest::toldHowFarTheConversionHasCome_data()
{
    QTest::addColumn<qint64>("more");
    QTest::addColumn<bool>("full");
    QTest::newRow("the fixture") << qint64(0) << false;
    QTest::newRow("reports between the first and the last") << qint64(400'000) << false;
    QTest::newRow("disk full, then mended") << qint64(20'000) << true;
}

// A file of version 1 is converted as the station's writer opens it: the
// station tells (0, total) first, then ever more records done, and (total,
// total) last once converted. A conversion that fails (the disk is full) is
// told as failed, before the fault and without an end; the next attempt,
// once the disk has room, converts every record.
void StationTest::toldHowFarTheConversionHasCome()
{
    QFETCH(qint64, more);
    QFETCH(bool, full);
    ArchiveSettings settings;
    settings.file = dir_->filePath(QStringLiteral("archiwum.sqlite"));
    const QString made = MakeVersion1Archive(
        QStringLiteral(TELVARO_ARCHIVE_DATA "/archive-v1.sqlite"), settings.file, more);
    QVERIFY2(made.isEmpty(), qPrintable(made));
    const qint64 total = Version1FixtureRecords + more;
    std::optional<FileSizeLimit> limit;
    if (full)
        limit.emplace(64 * 1024); // the -shm fits, the blocks do not

    Station station(settings);
    std::vector<Told> told;
    QObject::connect(&station, &Station::ArchiveConversion, [&](qint64 done, qint64 of) {
        told.push_back({Told::Report, done, of});
    });
    QObject::connect(&station, &Station::ArchiveConversionFailed,
                     [&] { told.push_back({Told::Failed}); });
    QObject::connect(&station, &Station::ArchiveFault, [&] { told.push_back({Told::Fault}); });
    auto fault = [&] {
        return std::any_of(told.begin(), told.end(),
                           [](const Told& t) { return t.kind == Told::Fault; });
    };
    if (full) {
        QTRY_VERIFY_WITH_TIMEOUT(fault(), 60000);
        limit.reset();
        station.RetryArchive();
    }
    QTRY_VERIFY_WITH_TIMEOUT(
        !told.empty() && told.back().kind == Told::Report && told.back().done == total, 120000);

    // Each attempt from its (0, total) on.
    std::vector<std::vector<Told>> attempts;
    for (const Told& t : told) {
        if (t.kind == Told::Report && t.done == 0)
            attempts.emplace_back();
        QVERIFY2(!attempts.empty(), "told before the first report");
        attempts.back().push_back(t);
    }
    QCOMPARE(attempts.size() > 1, full);
    for (size_t a = 0; a < attempts.size(); ++a) {
        const std::vector<Told>& attempt = attempts[a];
        size_t reports = 0;
        while (reports < attempt.size() && attempt[reports].kind == Told::Report) {
            QCOMPARE(attempt[reports].total, total);
            if (reports > 0)
                QVERIFY2(attempt[reports].done > attempt[reports - 1].done,
                         qPrintable(QStringLiteral("%1 after %2")
                                        .arg(attempt[reports].done)
                                        .arg(attempt[reports - 1].done)));
            ++reports;
        }
        if (a + 1 == attempts.size()) {
            QCOMPARE(reports, attempt.size());
            QCOMPARE(attempt.back().done, total);
        } else {
            // A failed attempt: no end, the failure before the fault (told
            // once, after the first).
            QVERIFY(attempt[reports - 1].done < total);
            QCOMPARE(attempt.at(reports).kind, Told::Failed);
            QCOMPARE(attempt.size(), reports + (a == 0 ? 2 : 1));
            if (a == 0)
                QCOMPARE(attempt.back().kind, Told::Fault);
        }
    }
    QTRY_VERIFY_WITH_TIMEOUT(station.Writer().Current().fault.isEmpty(), 10000);
    QCOMPARE(CountIn(settings.file), total);
}

// Steps of the window's and the operator's, and which timers run after them:
// "D5"/"P3" set the download's/preview's period, "restore 5 3" the periods of
// the last run, a page's name shows it, "every"/"page-rule" turn the download
// on every page on and off, "close"/"open" the operator's connect button.
void StationTest::timersFollowThePageOrEveryPage_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("downloadRuns");
    QTest::addColumn<bool>("previewRuns");
    QTest::addColumn<bool>("held");

    const auto steps = [](const char* text) { return QString::fromUtf8(text).split(u' '); };
    QTest::newRow("Pomiary runs the download") << steps("D5 P3 pomiary") << true << false << false;
    QTest::newRow("Podgląd holds the download")
        << steps("D5 P3 pomiary podglad") << false << true << true;
    QTest::newRow("Konfiguracja stops both")
        << steps("D5 P3 pomiary konfiguracja") << false << false << true;
    QTest::newRow("Polecenia keeps the download")
        << steps("D5 pomiary polecenia") << true << false << false;
    QTest::newRow("Polecenia after Konfiguracja keeps it held")
        << steps("D5 konfiguracja polecenia") << false << false << true;
    QTest::newRow("Pomiary again resumes")
        << steps("D5 P3 podglad pomiary") << true << false << false;
    QTest::newRow("a period of 0 holds nothing")
        << steps("D5 konfiguracja D0") << false << false << false;
    QTest::newRow("every page: Podgląd runs both")
        << steps("every D5 P3 podglad") << true << true << false;
    QTest::newRow("every page: Konfiguracja keeps the download")
        << steps("every D5 P3 pomiary konfiguracja") << true << false << false;
    QTest::newRow("every page turned on resumes a held download")
        << steps("D5 konfiguracja every") << true << false << false;
    QTest::newRow("every page turned off on Konfiguracja holds it")
        << steps("every D5 konfiguracja page-rule") << false << false << true;
    QTest::newRow("every page turned off on Pomiary keeps it")
        << steps("every D5 pomiary page-rule") << true << false << false;
    QTest::newRow("restored periods start nothing")
        << steps("restore 5 3") << false << false << true;
    QTest::newRow("restored periods, every page: the download runs")
        << steps("every restore 5 3") << true << false << false;
    QTest::newRow("closed and opened on Pomiary: nothing until a page")
        << steps("D5 pomiary close open") << false << false << false;
    QTest::newRow("every page: closed stops the download")
        << steps("every D5 konfiguracja close") << false << false << false;
    QTest::newRow("every page: the next connection runs it again")
        << steps("every D5 konfiguracja close open") << true << false << false;
}

void StationTest::timersFollowThePageOrEveryPage()
{
    QFETCH(QStringList, steps);
    QFETCH(bool, downloadRuns);
    QFETCH(bool, previewRuns);
    QFETCH(bool, held);

    // A MASTER that only accepts the connection: no pass runs here.
    QTcpServer master;
    QVERIFY(master.listen(QHostAddress::LocalHost, 0));
    ArchiveSettings archive;
    archive.file = dir_->filePath(QStringLiteral("archiwum.sqlite"));
    Station station(archive);
    station.Link().SetConnectTimeout(3000);
    station.SetMaster(QStringLiteral("127.0.0.1"), QString::number(master.serverPort()));
    QSignalSpy told(&station, &Station::DownloadHeld);
    const std::map<QString, Station::Page> pages = {
        {QStringLiteral("pomiary"), Station::Page::Records},
        {QStringLiteral("podglad"), Station::Page::Preview},
        {QStringLiteral("konfiguracja"), Station::Page::Settings},
        {QStringLiteral("polecenia"), Station::Page::Log}};
    for (int i = 0; i < steps.size(); ++i) {
        const QString& step = steps[i];
        if (pages.count(step))
            station.ShowPage(pages.at(step));
        else if (step.startsWith(u'D'))
            station.SetDownloadPeriod(step.mid(1).toLongLong());
        else if (step.startsWith(u'P'))
            station.SetPreviewPeriod(step.mid(1).toLongLong());
        else if (step == QLatin1String("restore")) {
            station.RestorePeriods(steps.value(i + 1).toLongLong(),
                                   steps.value(i + 2).toLongLong());
            i += 2;
        } else if (step == QLatin1String("every"))
            station.SetDownloadOnEveryPage(true);
        else if (step == QLatin1String("page-rule"))
            station.SetDownloadOnEveryPage(false);
        else if (step == QLatin1String("close"))
            station.Close();
        else if (step == QLatin1String("open"))
            station.Open(int(master.serverPort()));
        else
            QFAIL(qPrintable(QStringLiteral("no such step: ") + step));
    }
    QCOMPARE(station.DownloadTimer().isActive(), downloadRuns);
    QCOMPARE(station.PreviewTimer().isActive(), previewRuns);
    if (downloadRuns)
        QCOMPARE(station.DownloadTimer().interval(), 5000);
    if (previewRuns)
        QCOMPARE(station.PreviewTimer().interval(), 3000);
    QCOMPARE(station.DownloadHeldByPage(), held);
    // Told on each change only, the last time as it stands.
    for (int i = 1; i < told.size(); ++i)
        QVERIFY(told.at(i).at(0).toBool() != told.at(i - 1).at(0).toBool());
    QCOMPARE(told.isEmpty() ? false : told.last().at(0).toBool(), held);
    station.Close();
}

QTEST_GUILESS_MAIN(StationTest)
#include "test_station.moc"
