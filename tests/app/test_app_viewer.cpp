#include "app/ArchiveViewFrm.h"
#include "archive/ArchiveExport.h"
#include "archive/RecordArchive.h"
#include "support/MainFormAccess.h"
#include "support/PostgresServer.h"
#include "support/ScriptedPrompter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <memory>

namespace
{

const QString Hall = QStringLiteral("127.0.0.1:10001");
const QString Other = QStringLiteral("127.0.0.1:10002");

// The data and config folders of the user, in a temporary folder of the test.
struct Home {
    QTemporaryDir dir;
    Home()
    {
        qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toLocal8Bit());
    }
    ~Home()
    {
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CONFIG_HOME");
    }
};

// A record of 2026-12-24 at 10:00 and `second` seconds past, as a download
// lists it: a value of its own for every sensor and second.
MeasuredRecord At(qint32 sensor, qint32 second)
{
    MeasuredRecord r;
    r.sensor = sensor;
    r.yearMonth = 26 * 16 + 12;
    r.day = 24;
    r.hour = 10;
    r.minute = second / 60;
    r.second = second % 60;
    r.reading = 1000 + sensor * 100 + second;
    r.scaled = r.reading / 100.0;
    r.value = QString::number(r.scaled, 'f', 3);
    r.unit = sensor % 8 < 4 ? QStringLiteral("mA    ") : QString();
    r.current = QString::number(4 + sensor % 8);
    r.receivedMs = 1'798'106'400'000 + second * 1000;
    return r;
}

// Sensors of modules 0, 1 and 3 (A1, A2, B1) over `seconds` seconds from
// `first`, stored reply by reply as a collector of `master` stores them, a
// reply of `perReply` seconds.
std::vector<MeasuredRecord> Store(RecordArchive& archive, const QString& master, int first,
                                  int seconds, int perReply = 1)
{
    archive.SetMaster(master);
    std::vector<MeasuredRecord> all, reply;
    for (int s = first; s < first + seconds; ++s) {
        for (const int module : {0, 1, 3})
            for (const int channel : {0, 1, 4})
                reply.push_back(At(module * 8 + channel, s));
        if ((s - first + 1) % perReply == 0 || s == first + seconds - 1) {
            archive.Store(reply, nullptr);
            all.insert(all.end(), reply.begin(), reply.end());
            reply.clear();
        }
    }
    return all;
}

// A record as the list shows it, "Data" to "Prąd pętli [mA]".
QString Shown(const MeasuredRecord& r)
{
    const qint64 key = DeviceTimeKey(r.yearMonth, r.day, r.hour, r.minute, r.second);
    return QStringList{
        ArchivedDate(key), ArchivedTime(key), ArchivedSensor(r.sensor), r.value, r.unit, r.current}
        .join(u'\t');
}

QString Row(const RecordList& list, int row)
{
    QStringList cells;
    for (int c = 1; c < RecordList::ColumnCount; ++c)
        cells << list.Text(c, row);
    return cells.join(u'\t');
}

QStringList Rows(const RecordList& list)
{
    QStringList rows;
    for (int r = 0; r < list.RowCount(); ++r)
        rows << Row(list, r);
    return rows;
}

// A viewer over the archive of these settings, its range from 2000 on.
std::unique_ptr<TArchiveViewForm> MakeViewer(const ArchiveSettings& settings, QStringList* log)
{
    auto viewer = std::make_unique<TArchiveViewForm>(
        nullptr, [settings] { return settings; },
        [log](const QString& line) {
            if (log)
                log->append(line);
        });
    viewer->setAttribute(Qt::WA_DeleteOnClose, false);
    viewer->From->setDateTime(QDateTime(QDate(2000, 1, 1), QTime(0, 0)));
    viewer->show();
    return viewer;
}

// "Pokaż", and its read to the end.
bool ShowAndWait(TArchiveViewForm& viewer)
{
    QSignalSpy loaded(&viewer, &TArchiveViewForm::Loaded);
    viewer.ShowButton->click();
    return loaded.count() > 0 || loaded.wait(10000);
}

ArchiveSettings SqliteIn(const Home& home)
{
    ArchiveSettings s;
    s.file = home.dir.filePath(QStringLiteral("archiwum.sqlite"));
    return s;
}

} // namespace

// "Plik / Podgląd archiwum...": the records a collector wrote into the
// archive, chosen by MASTER, range, modules and channels, in the main list's
// model, sorted and saved in its format, and the records stored after it
// opened, followed.
class AppViewerTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void showsWhatIsChosen_data();
    void showsWhatIsChosen();
    void savesAsTheExportOfTheListFormat();
    void sortsByTheHeaderAsTheMainList();
    void followsWhatCollectorsStoreLater_data();
    void followsWhatCollectorsStoreLater();
    void boundedReadSaysTheRangeHeldMore();
    void aNewShowDropsTheReadUnderWay();
    void archiveFaultIsToldOnTheStatusLine();
    void openedFromTheMenuOnTheWindowsMaster();
};

void AppViewerTest::showsWhatIsChosen_data()
{
    QTest::addColumn<QString>("master");
    QTest::addColumn<QString>("modules");
    QTest::addColumn<QList<int>>("channelsOff");
    QTest::addColumn<int>("fromSecond"); // -1: from 2000 on
    QTest::addColumn<int>("toSecond");   // -1: no end
    QTest::newRow("all of one MASTER") << Hall << QString() << QList<int>{} << -1 << -1;
    QTest::newRow("the other MASTER") << Other << QString() << QList<int>{} << -1 << -1;
    QTest::newRow("modules 1 and 3") << Hall << QStringLiteral("1,3") << QList<int>{} << -1 << -1;
    QTest::newRow("a range of modules")
        << Hall << QStringLiteral("0-1") << QList<int>{} << -1 << -1;
    QTest::newRow("channel A1 alone")
        << Hall << QString() << QList<int>{1, 2, 3, 4, 5, 6, 7} << -1 << -1;
    QTest::newRow("module and channel") << Hall << QStringLiteral("3") << QList<int>{0} << -1 << -1;
    QTest::newRow("no channel") << Hall << QString() << QList<int>{0, 1, 2, 3, 4, 5, 6, 7} << -1
                                << -1;
    // Both ends belong to the range.
    QTest::newRow("a closed range") << Hall << QString() << QList<int>{} << 20 << 39;
    QTest::newRow("from a second on") << Hall << QString() << QList<int>{} << 75 << -1;
}

void AppViewerTest::showsWhatIsChosen()
{
    QFETCH(QString, master);
    QFETCH(QString, modules);
    QFETCH(QList<int>, channelsOff);
    QFETCH(int, fromSecond);
    QFETCH(int, toSecond);
    Home home;
    const ArchiveSettings settings = SqliteIn(home);
    std::vector<MeasuredRecord> stored;
    {
        RecordArchive archive(settings);
        stored = Store(archive, Hall, 0, 90);
        const std::vector<MeasuredRecord> other = Store(archive, Other, 0, 30);
        if (master == Other)
            stored = other;
    }
    auto viewer = MakeViewer(settings, nullptr);
    QTRY_COMPARE(viewer->Master->count(), 2);
    viewer->ChooseMaster(master);
    viewer->Modules->setText(modules);
    for (const int k : channelsOff)
        viewer->Channels[size_t(k)]->setChecked(false);
    const QDateTime base(QDate(2026, 12, 24), QTime(10, 0));
    if (fromSecond >= 0)
        viewer->From->setDateTime(base.addSecs(fromSecond));
    if (toSecond >= 0) {
        viewer->ToSet->setChecked(true);
        viewer->To->setDateTime(base.addSecs(toSecond));
    }
    QVERIFY(ShowAndWait(*viewer));

    QStringList expected;
    const QList<int> moduleList = modules.isEmpty()   ? QList<int>{}
                                  : modules == u"1,3" ? QList<int>{1, 3}
                                  : modules == u"0-1" ? QList<int>{0, 1}
                                                      : QList<int>{modules.toInt()};
    for (const MeasuredRecord& r : stored) {
        const int second = r.minute * 60 + r.second;
        if ((moduleList.isEmpty() || moduleList.contains(r.Module())) &&
            !channelsOff.contains(r.Channel()) && (fromSecond < 0 || second >= fromSecond) &&
            (toSecond < 0 || second <= toSecond))
            expected << Shown(r);
    }
    // In the order of device time, then sensor, as the archive reads them.
    QCOMPARE(Rows(viewer->Records()), expected);
    for (int r = 0; r < viewer->Records().RowCount(); ++r)
        QCOMPARE(viewer->Records().Text(RecordList::NumberColumn, r), QString::number(r + 1));
    QVERIFY2(viewer->Status->text().contains(
                 QStringLiteral("Pokazano rekordów z archiwum: %1").arg(expected.size())),
             qPrintable(viewer->Status->text()));
    QCOMPARE(viewer->View->model(), &viewer->Records());
}

// The viewer's "Zapisz dane..." writes what "Eksport archiwum..." writes in the
// list's format for the same choice: the main list's file, byte for byte.
void AppViewerTest::savesAsTheExportOfTheListFormat()
{
    Home home;
    const ArchiveSettings settings = SqliteIn(home);
    {
        RecordArchive archive(settings);
        Store(archive, Hall, 0, 40);
        Store(archive, Other, 0, 10);
    }
    ui::ScriptedPrompter prompter;
    QStringList log;
    auto viewer = MakeViewer(settings, &log);
    viewer->ChooseMaster(Hall);
    viewer->Modules->setText(QStringLiteral("1,3"));
    QVERIFY(ShowAndWait(*viewer));
    QCOMPARE(viewer->Records().RowCount(), 40 * 2 * 3);

    const QString saved = home.dir.filePath(QStringLiteral("podglad"));
    prompter.saveNames << saved;
    viewer->SaveButton->click();
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'\n')));
    ArchiveQuery query;
    query.master = Hall;
    query.modules = {1, 3};
    RecordArchive archive(settings);
    const QString exported = home.dir.filePath(QStringLiteral("eksport.txt"));
    QCOMPARE(ExportArchive(archive, query, exported, ExportFormat::RecordList), 240);
    QFile a(saved + QStringLiteral(".txt")), b(exported);
    QVERIFY(a.open(QIODevice::ReadOnly));
    QVERIFY(b.open(QIODevice::ReadOnly));
    const QByteArray bytes = a.readAll();
    QCOMPARE(bytes, b.readAll());
    QVERIFY(bytes.contains("\tSlave 3 B1\t"));
    QCOMPARE(log.size(), 1); // the save's line, as the main list logs it

    // An empty list has nothing to save: the main list's box.
    viewer->Modules->setText(QStringLiteral("7"));
    QVERIFY(ShowAndWait(*viewer));
    QCOMPARE(viewer->Records().RowCount(), 0);
    viewer->SaveButton->click();
    QCOMPARE(prompter.texts(), QStringList{QStringLiteral("Nie ma danych do zapisania!")});
}

// A header click sorts by the main list's rule (a text column ascending at its
// first click, reversed at the next), and the save writes the order shown.
void AppViewerTest::sortsByTheHeaderAsTheMainList()
{
    Home home;
    const ArchiveSettings settings = SqliteIn(home);
    {
        RecordArchive archive(settings);
        Store(archive, Hall, 0, 5);
    }
    ui::ScriptedPrompter prompter;
    auto viewer = MakeViewer(settings, nullptr);
    viewer->ChooseMaster(Hall);
    QVERIFY(ShowAndWait(*viewer));
    RecordList& list = viewer->Records();
    QCOMPARE(list.RowCount(), 45);

    QHeaderView* header = viewer->View->horizontalHeader();
    emit header->sectionClicked(3); // "Czujnik"
    QCOMPARE(header->sortIndicatorSection(), 3);
    QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
    QStringList sensors;
    for (int r = 0; r < list.RowCount(); ++r)
        sensors << list.Text(3, r);
    QStringList sorted = sensors;
    std::stable_sort(sorted.begin(), sorted.end());
    QCOMPARE(sensors, sorted);
    QCOMPARE(sensors.first(), QStringLiteral("Master A1"));
    // Equal keys keep their order: the first "Master A1" is the first second's.
    QCOMPARE(list.Text(2, 0), QStringLiteral("10:00:00"));
    QCOMPARE(list.Text(2, 4), QStringLiteral("10:00:04"));

    emit header->sectionClicked(3);
    QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
    QCOMPARE(list.Text(3, 0), QStringLiteral("Slave 3 B1"));

    const QString saved = home.dir.filePath(QStringLiteral("posortowane.txt"));
    prompter.saveNames << saved;
    viewer->SaveButton->click();
    QFile f(saved);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    QCOMPARE(lines.size(), 46); // 45 lines, each ended by CR LF
    QVERIFY2(lines[0].startsWith(list.Text(0, 0).toLatin1() + "\t26-12-24\t10:00:00\tSlave 3 B1\t"),
             lines[0].constData());
}

void AppViewerTest::followsWhatCollectorsStoreLater_data()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

// Records stored after "Pokaż" come into the list within seconds, each once,
// of the chosen MASTER and modules only; what was read is not read again.
void AppViewerTest::followsWhatCollectorsStoreLater()
{
    QFETCH(QString, backend);
    Home home;
    std::unique_ptr<PostgresServer> server;
    ArchiveSettings settings = SqliteIn(home);
    if (backend == QStringLiteral("postgresql")) {
        server = std::make_unique<PostgresServer>();
        if (!server->Error().isEmpty())
            QSKIP(qPrintable(server->Error()));
        QVERIFY(server->CreateDatabase(QStringLiteral("zaklad")));
        settings.backend = ArchiveSettings::Backend::Postgres;
        settings.host = QStringLiteral("127.0.0.1");
        settings.port = server->Port();
        settings.user = QString::fromLatin1(PostgresServer::User);
        settings.database = QStringLiteral("zaklad");
    }
    RecordArchive collector(settings);
    const std::vector<MeasuredRecord> before = Store(collector, Hall, 0, 10);
    auto viewer = MakeViewer(settings, nullptr);
    viewer->ChooseMaster(Hall);
    viewer->Modules->setText(QStringLiteral("0,3"));
    QVERIFY(viewer->Follow->isChecked()); // the range has no end
    QVERIFY(ShowAndWait(*viewer));
    QCOMPARE(viewer->Records().RowCount(), 10 * 2 * 3);

    // A collector of the chosen MASTER, another of another one, and a repeat
    // of records already stored (the archive keeps each once).
    const std::vector<MeasuredRecord> later = Store(collector, Hall, 10, 5);
    RecordArchive another(settings);
    Store(another, Other, 10, 5);
    collector.SetMaster(Hall);
    collector.Store(std::vector<MeasuredRecord>(before.begin(), before.begin() + 9), nullptr);
    QTRY_COMPARE_WITH_TIMEOUT(viewer->Records().RowCount(), 15 * 2 * 3, 5000);
    QStringList expected;
    for (const std::vector<MeasuredRecord>* part : {&before, &later})
        for (const MeasuredRecord& r : *part)
            if (r.Module() != 1)
                expected << Shown(r);
    QCOMPARE(Rows(viewer->Records()), expected);
    QVERIFY2(viewer->Status->text().contains(QStringLiteral("nowych: 30")),
             qPrintable(viewer->Status->text()));

    // Off, nothing more comes; on again, what came meanwhile does.
    viewer->Follow->setChecked(false);
    Store(collector, Hall, 15, 1);
    QTest::qWait(1500);
    QCOMPARE(viewer->Records().RowCount(), 90);
    viewer->Follow->setChecked(true);
    QTRY_COMPARE_WITH_TIMEOUT(viewer->Records().RowCount(), 96, 5000);
}

// One "Pokaż" loads at most its bound, the first records by device time, and
// says that the range held more.
void AppViewerTest::boundedReadSaysTheRangeHeldMore()
{
    Home home;
    const ArchiveSettings settings = SqliteIn(home);
    std::vector<MeasuredRecord> stored;
    {
        RecordArchive archive(settings);
        stored = Store(archive, Hall, 0, 20);
    }
    auto viewer = MakeViewer(settings, nullptr);
    viewer->ChooseMaster(Hall);
    viewer->SetLoadBound(50);
    QVERIFY(ShowAndWait(*viewer));
    QCOMPARE(viewer->Records().RowCount(), 50);
    QCOMPARE(Row(viewer->Records(), 49), Shown(stored[49]));
    QVERIFY2(viewer->Status->text().contains(QStringLiteral("Pokazano pierwsze 50 rekordów")),
             qPrintable(viewer->Status->text()));
    QVERIFY(viewer->Status->text().contains(QStringLiteral("zakres zawiera ich więcej")));

    // Exactly the bound is all there is.
    viewer->SetLoadBound(180);
    QVERIFY(ShowAndWait(*viewer));
    QCOMPARE(viewer->Records().RowCount(), 180);
    QVERIFY2(!viewer->Status->text().contains(QStringLiteral("więcej")),
             qPrintable(viewer->Status->text()));
}

// "Pokaż" again while a read of many chunks is under way: the list holds the
// new read's rows alone, each once.
void AppViewerTest::aNewShowDropsTheReadUnderWay()
{
    Home home;
    const ArchiveSettings settings = SqliteIn(home);
    {
        RecordArchive archive(settings);
        Store(archive, Hall, 0, 7200, 60); // 64,800 records: more chunks than may wait
    }
    auto viewer = MakeViewer(settings, nullptr);
    viewer->ChooseMaster(Hall);
    viewer->Follow->setChecked(false);
    QSignalSpy loaded(viewer.get(), &TArchiveViewForm::Loaded);
    viewer->ShowButton->click();
    // The window takes nothing meanwhile: the first read's chunks wait in its
    // queue, the rest of that read waits for them.
    QThread::msleep(500);
    viewer->Modules->setText(QStringLiteral("3"));
    viewer->ShowButton->click();
    QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 20000);
    QCOMPARE(viewer->Records().RowCount(), 7200 * 3);
    for (int r = 0; r < viewer->Records().RowCount(); r += 997)
        QVERIFY(viewer->Records().Text(3, r).startsWith(QStringLiteral("Slave 3 ")));
    QTest::qWait(200);
    QCOMPARE(loaded.count(), 1);
    QCOMPARE(viewer->Records().RowCount(), 7200 * 3);
}

// A file that is no archive, a server that is not there: the archive's own
// sentence on the status line, an empty list, and the window goes on.
void AppViewerTest::archiveFaultIsToldOnTheStatusLine()
{
    Home home;
    ArchiveSettings foreign = SqliteIn(home);
    {
        QFile f(foreign.file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("to nie jest archiwum\n");
    }
    auto viewer = MakeViewer(foreign, nullptr);
    viewer->ChooseMaster(Hall);
    QVERIFY(ShowAndWait(*viewer));
    QCOMPARE(viewer->Records().RowCount(), 0);
    QVERIFY2(viewer->Status->text().contains(QFileInfo(foreign.file).fileName()),
             qPrintable(viewer->Status->text()));
    QVERIFY(!viewer->Status->text().contains(QStringLiteral("Pokazano")));

    ArchiveSettings absent;
    absent.backend = ArchiveSettings::Backend::Postgres;
    absent.host = QStringLiteral("127.0.0.1");
    absent.port = 1; // nobody listens there
    absent.database = QStringLiteral("telvaro");
    absent.user = QStringLiteral("telvaro");
    auto unreachable = MakeViewer(absent, nullptr);
    unreachable->ChooseMaster(Hall);
    QVERIFY(ShowAndWait(*unreachable));
    QVERIFY2(unreachable->Status->text().contains(QStringLiteral("PostgreSQL")),
             qPrintable(unreachable->Status->text()));
    // The follow goes on trying, and tells the same fault.
    QTest::qWait(1200);
    QVERIFY(unreachable->Status->text().contains(QStringLiteral("PostgreSQL")));
}

// The menu item opens the viewer on the window's MASTER; a second opening
// raises the same window.
void AppViewerTest::openedFromTheMenuOnTheWindowsMaster()
{
    Home home;
    {
        RecordArchive archive(LoadArchiveSettings(ArchiveSettingsPath()));
        Store(archive, Other, 0, 3);
    }
    QVERIFY(PointSettingsAtLoopback(10001));
    ui::ScriptedPrompter prompter;
    TestMainForm form;
    QAction* item = form.window.findChild<QAction*>(QStringLiteral("Podgladarchiwum1"));
    QVERIFY(item);
    QCOMPARE(item->text(), QStringLiteral("Podgląd archiwum..."));
    const QList<QAction*> plik = form.quitAction->associatedObjects().isEmpty()
                                     ? QList<QAction*>{}
                                     : qobject_cast<QMenu*>(form.quitAction->parent())->actions();
    QVERIFY(plik.contains(item));
    item->trigger();
    auto* viewer = form.window.findChild<TArchiveViewForm*>();
    QVERIFY(viewer);
    QVERIFY(viewer->isVisible());
    QCOMPARE(viewer->Master->currentText(), Hall);
    // The archive's MASTERs are offered beside it.
    QTRY_COMPARE(viewer->Master->count(), 2);
    QCOMPARE(viewer->Master->itemText(1), Other);
    QCOMPARE(viewer->Master->currentText(), Hall);
    item->trigger();
    QCOMPARE(form.window.findChildren<TArchiveViewForm*>().size(), 1);
    QVERIFY(prompter.boxes.isEmpty());
    QFile::remove(QCoreApplication::applicationDirPath() + QStringLiteral("/Telvaro.ini"));
}

QTEST_MAIN(AppViewerTest)
#include "test_app_viewer.moc"
