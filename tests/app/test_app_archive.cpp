#include "support/SimProcess.h"

#include "archive/ArchiveExport.h"
#include "archive/RecordArchive.h"
#include "support/FileFaults.h"
#include "support/MainFormAccess.h"
#include "support/PostgresServer.h"
#include "support/ScriptedPrompter.h"
#include "support/Version1Archive.h"
#include "ui/ArchiveFrm.h"
#include "ui/ConversionProgress.h"
#include "ui/MemoryReadFrm.h"
#include "ui/PeriodEditor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QSpinBox>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <csignal>
#include <memory>
#include <sys/resource.h>

namespace
{

// The data and config folders of the user, in a temporary folder of the test.
struct Home {
    QTemporaryDir dir;
    Home()
    {
        qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toLocal8Bit());
    }
};

std::unique_ptr<TestMainForm> MakeForm(quint16 port)
{
    return MakeLoopbackForm(port);
}

// Each archived record as the list shows it: "Data" to "Prąd pętli [mA]".
QSet<QString> ArchivedRows()
{
    QSet<QString> rows;
    RecordArchive archive(LoadArchiveSettings(ArchiveSettingsPath()));
    archive.Read({}, [&](const ArchivedRecord& r) {
        rows.insert(QStringList{ArchivedDate(r.deviceTime), ArchivedTime(r.deviceTime),
                                ArchivedSensor(r.sensor), r.value, r.unit, r.current}
                        .join(u'\t'));
    });
    return rows;
}

QString ListedRow(const RecordList& list, int r)
{
    QStringList cells;
    for (int c = 1; c < RecordList::ColumnCount; ++c)
        cells << list.Text(c, r);
    return cells.join(u'\t');
}

// The lines of a file of the record list's format, each without its "Lp.",
// in order.
QList<QByteArray> LinesWithoutNumbers(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = f.readAll().split('\n');
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    for (QByteArray& line : lines)
        line = line.mid(line.indexOf('\t'));
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Modules 0 and 1 with a few hundred records each, and a clock that stands
// still.
QStringList TwoModulesWithRecords()
{
    return {QStringLiteral("--modules"), QStringLiteral("0,1"),       QStringLiteral("--history"),
            QStringLiteral("600"),       QStringLiteral("--tick-ms"), QStringLiteral("60000")};
}

// A window of user folders of its own against a simulator of modules 0 and 1
// with records.
struct TwoModuleStation {
    Home home;
    SimProcess sim{TwoModulesWithRecords()};
    ui::ScriptedPrompter prompter;
    std::unique_ptr<TestMainForm> form = MakeForm(sim.port());
};

// Plays the export dialog: every device time, the modules given, the format
// (a CSV for a Polish spreadsheet: "56,560" and ";").
std::function<void(QDialog&)> ExportDialog(const QString& modules, bool csv)
{
    return [modules, csv](QDialog& d) {
        auto* form = qobject_cast<TArchiveExportForm*>(&d);
        QVERIFY(form);
        form->From->setDateTime(QDateTime(QDate(2000, 1, 1), QTime(0, 0)));
        form->To->setDateTime(QDateTime(QDate(2099, 12, 31), QTime(23, 59, 59)));
        form->Modules->setText(modules);
        (csv ? form->AsCsv : form->AsList)->setChecked(true);
        form->CsvForm->setCurrentIndex(form->CsvForm->findData(int(CsvNumbers::DecimalComma)));
        QCOMPARE(form->Numbers(), CsvNumbers::DecimalComma);
        form->ExportButton->click();
    };
}

// The archive's notices, and its boxes: a modal box would hold the download up.
int ArchiveNotices(const ui::ScriptedPrompter& prompter)
{
    int n = 0;
    for (const auto& note : prompter.notices)
        n += note.text.contains(QStringLiteral("archiwum pomiarów")) ? 1 : 0;
    return n;
}
int ArchiveBoxes(const ui::ScriptedPrompter& prompter)
{
    int n = 0;
    for (const auto& b : prompter.boxes)
        n += b.text.contains(QStringLiteral("archiwum pomiarów")) ? 1 : 0;
    return n;
}

// The rows the list holds of one module, by the sensor's name.
int RowsOfModule(const RecordList& list, const QString& prefix)
{
    int n = 0;
    for (int r = 0; r < list.RowCount(); ++r)
        n += list.Text(3, r).startsWith(prefix) ? 1 : 0;
    return n;
}

int RequestsOf(const CommandLog& log, const QString& command)
{
    int n = 0;
    for (int i = 0; i < log.LineCount(); ++i)
        n += log.Line(i).startsWith(command) ? 1 : 0;
    return n;
}

} // namespace

// The window's archive against the simulator: a station killed in a record
// flood loses nothing it listed; the whole-memory read; an archive that
// cannot be written.
class AppArchiveTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup()
    {
        QFile::remove(QCoreApplication::applicationDirPath() + "/Telvaro.ini");
        qunsetenv("XDG_DATA_HOME");
        qunsetenv("XDG_CONFIG_HOME");
    }
    void killedStationLosesNothingItListed_data();
    void killedStationLosesNothingItListed();
    void wholeMemoryRead();
    void wholeMemoryReadEndedByTheOperator();
    void unwritableArchiveKeepsTheListGoing();
    void archiveFaultMidFloodHoldsNothingUp();
    void exportFromTheMenu();
    void exportWithAWrongModuleListKeepsTheFile();
    void archiveSettingsFromTheMenu();
    void conversionOfAnOldArchiveShowsItsProgress_data();
    void conversionOfAnOldArchiveShowsItsProgress();
};

void AppArchiveTest::killedStationLosesNothingItListed_data()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

void AppArchiveTest::killedStationLosesNothingItListed()
{
    QFETCH(QString, backend);
    Home home;
    // The station reads where its archive is from its settings file, and
    // its password from the server's password file (PGPASSFILE, inherited).
    std::unique_ptr<PostgresServer> server;
    if (backend == QStringLiteral("postgresql")) {
        server = std::make_unique<PostgresServer>();
        if (!server->Error().isEmpty())
            QSKIP(qPrintable(server->Error()));
        QVERIFY(server->CreateDatabase(QStringLiteral("stacja")));
        ArchiveSettings s;
        s.backend = ArchiveSettings::Backend::Postgres;
        s.host = QStringLiteral("127.0.0.1");
        s.port = server->Port();
        s.user = QString::fromLatin1(PostgresServer::User);
        s.database = QStringLiteral("stacja");
        SaveArchiveSettings(ArchiveSettingsPath(), s);
    }
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("0-7"), QStringLiteral("--history"),
                    QStringLiteral("40000"), QStringLiteral("--memory"), QStringLiteral("30000"),
                    QStringLiteral("--tick-ms"), QStringLiteral("1")});
    QVERIFY(sim.port() != 0);
    QProcess station;
    station.setProgram(QStringLiteral(ARCHIVE_STATION_PATH));
    station.setArguments({QString::number(sim.port())});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    station.setProcessEnvironment(env);
    station.start();
    QVERIFY(station.waitForStarted(10000));

    QByteArray out;
    QDeadlineTimer deadline(90000);
    while (out.count("\nROW\t") < 20000 && !deadline.hasExpired() &&
           station.state() == QProcess::Running) {
        station.waitForReadyRead(1000);
        out += station.readAllStandardOutput();
    }
    QVERIFY2(station.state() == QProcess::Running,
             qPrintable(QString::fromUtf8(out.right(400) + station.readAllStandardError())));
    // In the middle of the flood: no chance to finish a write or close a file.
    ::kill(pid_t(station.processId()), SIGKILL);
    QVERIFY(station.waitForFinished(10000));
    out += station.readAllStandardOutput();

    // Only whole lines: a row the station had printed in full was listed.
    out.truncate(out.lastIndexOf('\n') + 1);
    QStringList listed;
    for (const QByteArray& line : out.split('\n'))
        if (line.startsWith("ROW\t"))
            listed << QString::fromUtf8(line.mid(4));
    QVERIFY(listed.size() >= 20000);
    const QSet<QString> archived = ArchivedRows();
    int missing = 0;
    for (const QString& row : listed)
        missing += archived.contains(row) ? 0 : 1;
    QCOMPARE(missing, 0);
    // Each record once: as many records as keys, and on PostgreSQL each row
    // followed once by its seq.
    RecordArchive archive(LoadArchiveSettings(ArchiveSettingsPath()));
    QCOMPARE(archive.Settings().backend == ArchiveSettings::Backend::Postgres,
             backend == QStringLiteral("postgresql"));
    QSet<QString> keys;
    qint64 read = 0;
    archive.Read({}, [&](const ArchivedRecord& r) {
        ++read;
        keys.insert(QStringLiteral("%1 %2 %3 %4")
                        .arg(r.master)
                        .arg(r.sensor)
                        .arg(r.deviceTime)
                        .arg(r.reading));
    });
    QCOMPARE(qint64(keys.size()), read);
    QCOMPARE(archive.Count(), read);
    if (server) {
        QSet<qint64> seqs;
        archive.Follow(0, [&](const ArchivedRecord& r) { seqs.insert(r.block); });
        QCOMPARE(qint64(seqs.size()), read);
    }
}

// Modules 0 and 1, each with a full memory of 3000 records, and a clock that
// stands still.
QStringList FullMemoryOfSlave1()
{
    return {QStringLiteral("--modules"), QStringLiteral("0,1"),      QStringLiteral("--history"),
            QStringLiteral("12000"),     QStringLiteral("--memory"), QStringLiteral("3000"),
            QStringLiteral("--tick-ms"), QStringLiteral("60000")};
}

void AppArchiveTest::wholeMemoryRead()
{
    Home home;
    SimProcess sim(FullMemoryOfSlave1());
    QVERIFY(sim.port() != 0);
    ui::ScriptedPrompter prompter;
    QStringList progress;
    prompter.onDialog = [&](QDialog& d) {
        auto* form = qobject_cast<TMemoryReadForm*>(&d);
        QVERIFY(form);
        QTRY_VERIFY_WITH_TIMEOUT(d.result() != -1, 60000);
        progress << form->countLabel->text();
    };
    auto form = MakeForm(sim.port());
    QVERIFY(form);
    form->connectButton->click();
    QVERIFY(form->link.Connected());
    form->moduleList->setCurrentIndex(1);
    emit form->moduleList->activated(1);

    form->readMemoryButton->click();
    QVERIFY(form->station.ListWhatIsKept()); // the rows of the last replies
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
    QCOMPARE(form->records.RowCount(), 3000);
    QCOMPARE(progress, QStringList{QStringLiteral("Odczytano rekordów: 3000")});
    for (int r = 0; r < 3000; ++r)
        QVERIFY(form->records.Text(3, r).startsWith(QStringLiteral("Slave 1 ")));
    const qint32 newest = form->model.LastRecord[1];
    QVERIFY(newest >= 3000);
    QCOMPARE(ArchivedRows().size(), 3000);
    QVERIFY(form->log.Lines().contains(QStringLiteral("RND1.%1.").arg(newest)));

    // Read again: every record is held already, so none is listed twice.
    form->readMemoryButton->click();
    QVERIFY(form->station.ListWhatIsKept()); // the rows of the last replies
    QCOMPARE(form->records.RowCount(), 3000);
    QCOMPARE(progress.last(), QStringLiteral("Odczytano rekordów: 3000"));
    QCOMPARE(form->model.LastRecord[1], newest);
    QVERIFY(prompter.boxes.isEmpty());
}

void AppArchiveTest::wholeMemoryReadEndedByTheOperator()
{
    Home home;
    SimProcess sim(FullMemoryOfSlave1());
    QVERIFY(sim.port() != 0);
    ui::ScriptedPrompter prompter;
    prompter.onDialog = [&](QDialog& d) {
        auto* form = qobject_cast<TMemoryReadForm*>(&d);
        QVERIFY(form);
        QTRY_VERIFY_WITH_TIMEOUT(
            form->countLabel->text() != QStringLiteral("Odczytano rekordów: 0"), 30000);
        form->abortButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(d.result() != -1, 30000);
    };
    auto form = MakeForm(sim.port());
    QVERIFY(form);
    form->connectButton->click();
    form->moduleList->setCurrentIndex(1);
    emit form->moduleList->activated(1);
    form->readMemoryButton->click();
    QVERIFY(form->station.ListWhatIsKept()); // the rows of the last replies
    QVERIFY(prompter.boxes.isEmpty());
    const int rows = form->records.RowCount();
    QVERIFY(rows > 0);
    QVERIFY(rows < 3000);
    QCOMPARE(ArchivedRows().size(), rows);
    QVERIFY(form->model.LastRecord[1] > 0);
}

void AppArchiveTest::unwritableArchiveKeepsTheListGoing()
{
    Home home;
    // A file stands where the archive's folder should be.
    const QString blocker = home.dir.filePath(QStringLiteral("zajete"));
    QFile b(blocker);
    QVERIFY(b.open(QIODevice::WriteOnly));
    b.close();
    ArchiveSettings settings;
    settings.file = blocker + QStringLiteral("/archiwum.sqlite");
    SaveArchiveSettings(ArchiveSettingsPath(), settings);

    SimProcess sim({QStringLiteral("--history"), QStringLiteral("600"), QStringLiteral("--tick-ms"),
                    QStringLiteral("20")});
    QVERIFY(sim.port() != 0);
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(sim.port());
    QVERIFY(form);
    QCoreApplication::processEvents();
    form->connectButton->click();
    form->RunDownloadPass();
    const int first = form->records.RowCount();
    QVERIFY(first > 0);
    QCOMPARE(ArchiveNotices(prompter), 1);
    QCOMPARE(ArchiveBoxes(prompter), 0);
    QVERIFY(prompter.notices.back().text.contains(QDir::toNativeSeparators(settings.file)));
    QVERIFY(!form->ArchiveDetails->isHidden());
    QVERIFY(!form->ArchiveState->isHidden());
    QVERIFY2(form->ArchiveState->text().contains(QString::number(first)),
             qPrintable(form->ArchiveState->text()));

    QTest::qWait(300); // the simulator measures on
    form->RunDownloadPass();
    form->RetryArchive();
    const int second = form->records.RowCount();
    QVERIFY(second > first);
    QCOMPARE(prompter.notices.size(), 1); // told once
    QCOMPARE(prompter.notices.back().shown, 1);
    QVERIFY(form->ArchiveState->text().contains(QString::number(second)));

    QVERIFY(QFile::remove(blocker));
    form->RetryArchive();
    QVERIFY(form->ArchiveState->isHidden());
    QVERIFY(form->ArchiveDetails->isHidden());
    QCOMPARE(prompter.notices.size(), 1);
    QCOMPARE(ArchiveBoxes(prompter), 0);
    const QSet<QString> archived = ArchivedRows();
    for (int r = 0; r < second; ++r)
        QVERIFY2(archived.contains(ListedRow(form->records, r)),
                 qPrintable(ListedRow(form->records, r)));

    // And it is written at once again.
    QTest::qWait(300);
    form->RunDownloadPass();
    QVERIFY(form->records.RowCount() > second);
    QVERIFY(form->ArchiveState->isHidden());
    QVERIFY(ArchivedRows().contains(ListedRow(form->records, form->records.RowCount() - 1)));
}

// The archive stops taking writes in the middle of a flood (every write
// fails as on a full disk): its notice holds nothing up, so the download goes
// on at its period and no module's memory turns over under records nobody
// fetched; once the archive takes writes again, everything listed is in it.
// The prompter plays an operator who leaves a box open for 4 s, longer than
// the simulator's memory lasts: a box shown inside the pass would lose
// records.
void AppArchiveTest::archiveFaultMidFloodHoldsNothingUp()
{
    Home home;
    // 300 records a module last about 2.8 s at this pace; a pass every 1 s
    // fetches each module's records long before they go.
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("0,1"), QStringLiteral("--tick-ms"),
                    QStringLiteral("20"), QStringLiteral("--memory"), QStringLiteral("300"),
                    QStringLiteral("--history"), QStringLiteral("20")});
    QVERIFY(sim.port() != 0);
    ui::ScriptedPrompter prompter;
    prompter.onMessage = [](const ui::ScriptedPrompter::Box&) { QTest::qWait(4000); };
    auto form = MakeForm(sim.port());
    QVERIFY(form);
    form->connectButton->click();
    QCOMPARE(form->moduleList->count(), 2);
    form->pages->setCurrentIndex(0);
    form->downloadPeriod->SetText(QStringLiteral("1"));
    QVERIFY(form->downloadTimer.isActive());
    QTRY_VERIFY_WITH_TIMEOUT(form->records.RowCount() > 0, 5000);

    int requests = 0;
    {
        FileSizeLimit full(1);
        const int before = RequestsOf(form->log, QStringLiteral("RND1."));
        QTRY_VERIFY_WITH_TIMEOUT(!form->ArchiveState->isHidden(), 5000);
        QTest::qWait(4500);
        requests = RequestsOf(form->log, QStringLiteral("RND1.")) - before;
        QVERIFY2(form->archive().backlog > 0, "records wait for the archive");
    }
    QVERIFY2(requests >= 4, qPrintable(QString::number(requests)));
    QCOMPARE(ArchiveBoxes(prompter), 0);
    QCOMPARE(ArchiveNotices(prompter), 1);
    QVERIFY(!prompter.notices.back().text.isEmpty());

    form->downloadPeriod->SetText(QStringLiteral("0"));
    for (int i = 0; i < 20 && !form->ArchiveState->isHidden(); ++i)
        form->RetryArchive();
    QVERIFY2(form->ArchiveState->isHidden(), qPrintable(form->ArchiveState->text()));

    // Every record of each module from its first index on was listed: none
    // was pushed out of the module's memory before it was fetched.
    QCOMPARE(RowsOfModule(form->records, QStringLiteral("Master ")), form->model.LastRecord[0]);
    QCOMPARE(RowsOfModule(form->records, QStringLiteral("Slave 1 ")), form->model.LastRecord[1]);
    const QSet<QString> archived = ArchivedRows();
    for (int r = 0; r < form->records.RowCount(); ++r)
        QVERIFY2(archived.contains(ListedRow(form->records, r)),
                 qPrintable(ListedRow(form->records, r)));
}

// "Plik / Eksport archiwum...": the records of a module in the format of
// "Zapisz dane" are the very lines that "Zapisz dane" wrote of them, and the
// CSV holds every listed record under its header.
void AppArchiveTest::exportFromTheMenu()
{
    TwoModuleStation s;
    QVERIFY(s.sim.port() != 0);
    QVERIFY(s.form);
    s.form->connectButton->click();
    s.form->RunDownloadPass();
    const int listed = s.form->records.RowCount();
    QVERIFY(listed > 0);
    int ofSlave1 = 0;
    for (int r = 0; r < listed; ++r)
        ofSlave1 += s.form->records.Text(3, r).startsWith(QStringLiteral("Slave 1 ")) ? 1 : 0;
    QVERIFY(ofSlave1 > 0 && ofSlave1 < listed);

    const QString saved = s.home.dir.filePath(QStringLiteral("lista.txt"));
    s.prompter.saveNames = {saved};
    s.form->saveRecordsAction->trigger();
    QList<QByteArray> expected;
    for (const QByteArray& line : LinesWithoutNumbers(saved))
        if (line.startsWith("\t") && line.contains("\tSlave 1 "))
            expected.append(line);
    QCOMPARE(expected.size(), ofSlave1);

    // Without a suffix the format's own is added.
    const QString list = s.home.dir.filePath(QStringLiteral("modul1"));
    s.prompter.saveNames = {list};
    s.prompter.onDialog = ExportDialog(QStringLiteral("1"), false);
    s.form->exportArchiveAction->trigger();
    QCOMPARE(s.prompter.texts(),
             QStringList{QStringLiteral("Wyeksportowano rekordów: %1").arg(ofSlave1)});
    QCOMPARE(LinesWithoutNumbers(list + QStringLiteral(".txt")), expected);

    const QString csv = s.home.dir.filePath(QStringLiteral("wszystko.csv"));
    s.prompter.saveNames = {csv};
    s.prompter.onDialog = ExportDialog(QString(), true);
    s.form->exportArchiveAction->trigger();
    QCOMPARE(s.prompter.texts().last(), QStringLiteral("Wyeksportowano rekordów: %1").arg(listed));
    QFile f(csv);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    QCOMPARE(lines.size(), listed + 2); // the header, the records, nothing after the last CR LF
    QCOMPARE(QString::fromUtf8(lines[0]),
             QStringLiteral("Lp.;MASTER;Moduł;Kanał;Data;Godzina;Odczyt;Pomiar;Jednostka;"
                            "Prąd pętli [mA];Odebrano\r"));
    QVERIFY(lines[1].startsWith("1;127.0.0.1:" + QByteArray::number(s.sim.port()) + ";"));
}

// A module list that cannot be read: the box says why, no file is asked for
// and the file that stands there stays as it was.
void AppArchiveTest::exportWithAWrongModuleListKeepsTheFile()
{
    Home home;
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(1);
    QVERIFY(form);
    const QString path = home.dir.filePath(QStringLiteral("stary.txt"));
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("stare dane\r\n");
    old.close();
    prompter.saveNames = {path};
    prompter.onDialog = ExportDialog(QStringLiteral("3-40"), false);
    form->exportArchiveAction->trigger();
    QCOMPARE(prompter.boxes.size(), 1);
    QCOMPARE(prompter.boxes[0].icon, ui::Icon::Error);
    QCOMPARE(prompter.boxes[0].text,
             QStringLiteral("Lista modułów \"3-40\" nie jest poprawna (np. 0-3,7)"));
    QCOMPARE(prompter.saveNames, QStringList{path}); // not asked
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), QByteArray("stare dane\r\n"));
}

// "Ustawienia / Archiwum pomiarów...": a server that is not there is told by
// the test of the connection; cancel keeps the archive; a new file, saved,
// takes the next records.
void AppArchiveTest::archiveSettingsFromTheMenu()
{
    TwoModuleStation s;
    QVERIFY(s.sim.port() != 0);
    QVERIFY(s.form);
    const ArchiveSettings before = LoadArchiveSettings(ArchiveSettingsPath());

    // A port of 127.0.0.1 that nothing listens on.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 nobody = closed.serverPort();
    closed.close();
    s.prompter.onDialog = [&](QDialog& d) {
        auto* f = qobject_cast<TArchiveSettingsForm*>(&d);
        QVERIFY(f);
        f->Backend->setCurrentIndex(1);
        QVERIFY(!f->File->isEnabled());
        f->Host->setText(QStringLiteral("127.0.0.1"));
        f->Port->setValue(nobody);
        f->Database->setText(QStringLiteral("archiwum"));
        f->TestButton->click();
        f->CancelButton->click();
    };
    s.form->archiveSettingsAction->trigger();
    QCOMPARE(s.prompter.boxes.size(), 1);
    QCOMPARE(s.prompter.boxes[0].icon, ui::Icon::Error);
    QVERIFY2(s.prompter.boxes[0].text.startsWith(QStringLiteral("Nie można użyć archiwum ")),
             qPrintable(s.prompter.boxes[0].text));
    QCOMPARE(LoadArchiveSettings(ArchiveSettingsPath()).file, before.file);
    QCOMPARE(LoadArchiveSettings(ArchiveSettingsPath()).backend, ArchiveSettings::Backend::Sqlite);

    const QString moved = s.home.dir.filePath(QStringLiteral("inne/archiwum.sqlite"));
    s.prompter.onDialog = [&](QDialog& d) {
        auto* f = qobject_cast<TArchiveSettingsForm*>(&d);
        QVERIFY(f);
        QCOMPARE(f->File->text(), before.file);
        f->File->setText(moved);
        f->TestButton->click();
        f->SaveButton->click();
    };
    s.form->archiveSettingsAction->trigger();
    QCOMPARE(s.prompter.boxes.size(), 2);
    QCOMPARE(s.prompter.boxes[1].icon, ui::Icon::Information);
    QCOMPARE(LoadArchiveSettings(ArchiveSettingsPath()).file, moved);

    s.form->connectButton->click();
    s.form->RunDownloadPass();
    QVERIFY(s.form->records.RowCount() > 0);
    QCOMPARE(s.prompter.boxes.size(), 2);
    QCOMPARE(ArchivedRows().size(), s.form->records.RowCount());
    QCOMPARE(RecordArchive(before).Count(), 0);
}

void AppArchiveTest::conversionOfAnOldArchiveShowsItsProgress_data()
{
    QTest::addColumn<qint64>("more");
    QTest::addColumn<bool>("chosen");
    QTest::addColumn<bool>("shown");
    QTest::newRow("a small file is converted without a dialog") << qint64(0) << false << false;
    QTest::newRow("a large file as the window opens") << qint64(600'000) << false << true;
    QTest::newRow("a large file chosen in the archive's settings")
        << qint64(600'000) << true << true;
}

// An archive of version 1 is converted on the archive's thread as the window
// opens it, or when the operator chooses it: a large one shows its progress,
// from (0, total) on in ever more records, and the dialog closes itself once
// the file is converted; the operator connects and downloads meanwhile, and
// afterwards every record of the old file and of the download is there.
void AppArchiveTest::conversionOfAnOldArchiveShowsItsProgress()
{
    QFETCH(qint64, more);
    QFETCH(bool, chosen);
    QFETCH(bool, shown);
    Home home;
    ArchiveSettings old;
    old.file = home.dir.filePath(QStringLiteral("stare/archiwum.sqlite"));
    QVERIFY(QDir().mkpath(QFileInfo(old.file).absolutePath()));
    const QString made = MakeVersion1Archive(
        QStringLiteral(TELVARO_ARCHIVE_DATA "/archive-v1.sqlite"), old.file, more);
    QVERIFY2(made.isEmpty(), qPrintable(made));
    const qint64 total = Version1FixtureRecords + more;
    if (!chosen)
        SaveArchiveSettings(ArchiveSettingsPath(), old);

    SimProcess sim(TwoModulesWithRecords());
    QVERIFY(sim.port() != 0);
    ui::ScriptedPrompter prompter;
    auto form = MakeForm(sim.port());
    QVERIFY(form);
    if (chosen) {
        prompter.onDialog = [&](QDialog& d) {
            auto* f = qobject_cast<TArchiveSettingsForm*>(&d);
            QVERIFY(f);
            f->File->setText(old.file);
            f->SaveButton->click();
        };
        form->archiveSettingsAction->trigger();
        QCOMPARE(LoadArchiveSettings(ArchiveSettingsPath()).file, old.file);
    }
    if (shown)
        QTRY_VERIFY_WITH_TIMEOUT(!prompter.bars.isEmpty(), 60000);
    form->connectButton->click();
    QCOMPARE(form->moduleList->count(), 2);
    form->RunDownloadPass();
    QTRY_VERIFY_WITH_TIMEOUT(form->records.RowCount() > 0, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(prompter.bars.isEmpty() || !prompter.bars.back().open, 60000);

    QCOMPARE(prompter.bars.size(), shown ? 1 : 0);
    if (shown) {
        const ui::ScriptedPrompter::Bar& bar = prompter.bars.front();
        QCOMPARE(bar.key, ui::ConversionProgress::Key);
        QCOMPARE(bar.caption, QStringLiteral("Archiwum pomiarów"));
        QCOMPARE(bar.steps.front(), std::make_pair(qint64(0), total));
        for (qsizetype i = 1; i < bar.steps.size(); ++i)
            QVERIFY(bar.steps[i].first > bar.steps[i - 1].first);
        QVERIFY(bar.steps.back().first < total);
        QCOMPARE(bar.text, ui::ConversionProgress::Text(bar.steps.back().first, total));
        QVERIFY2(bar.text.startsWith(
                     QStringLiteral("Przekształcanie archiwum pomiarów do nowej wersji: ")),
                 qPrintable(bar.text));
        QVERIFY2(bar.text.endsWith(QStringLiteral(" z 600\u00a0374 rekordów")),
                 qPrintable(bar.text));
    }
    QVERIFY(prompter.boxes.isEmpty());
    QCOMPARE(ArchiveNotices(prompter), 0);
    form->RetryArchive();
    QCOMPARE(RecordArchive(old).Count(), total + form->records.RowCount());
}

QTEST_MAIN(AppArchiveTest)
#include "test_app_archive.moc"
