/*
 * Checks how the text of a settings file becomes CollectSettings, and beside that the bounds of
 * CommandLog and the table FormatStatus prints. Each settings test but the missing-file one puts
 * its text in a temporary folder through Write, loads it with LoadCollectSettings and compares
 * fields, warnings and masters. The loader's second argument is the path the SQLite archive gets
 * when the file names none. The ring test overfills a log threefold, and the status test formats
 * rows against a fixed time. The tests share no state, so each can run alone.
 */
#include "collect/CollectSettings.h"
#include "collect/StatusReport.h"
#include "model/Error.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace
{

// The file name is fixed, so a second call for the same folder replaces the first text. `dir` must
// outlive the use of the returned path, as a QTemporaryDir removes its folder when it is
// destroyed.
QString Write(const QTemporaryDir& dir, const QByteArray& text)
{
    const QString path = dir.filePath(QStringLiteral("collect.ini"));
    QFile f(path);
    // Without QIODevice::Text no line end is translated, so a test decides itself between "\r\n"
    // and "\n".
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(text);
    // The destructor of `f` closes the file on return, which flushes the text: the caller loads a
    // complete file.
    return path;
}

} // namespace

// The collector's settings file as a plant writes it by hand: every key's
// default, comments after values, the sections that cannot be used left out
// with a warning (never the whole file), and the command log's ring bound.
class CollectSettingsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void everyKeyRead();
    void defaultsWhereTheFileIsSilent();
    // Qt Test pairs a slot with the one of the same name ending in _data: that one fills the table
    // first, then the test runs once for each row.
    void unusableSectionsLeftOut_data();
    void unusableSectionsLeftOut();
    void missingFileIsAnError();
    void manyMasters();
    void ringKeepsItsBound_data();
    void ringKeepsItsBound();
    void statusTable();
};

// Where defaultsWhereTheFileIsSilent checks a default, the value here is another one
// (StatusSeconds 7 against 5, LogLines 1000 against 4096, Enabled 0 against true), so a key that
// is skipped shows as a wrong value.
void CollectSettingsTest::everyKeyRead()
{
    QTemporaryDir dir;
    const QString path = Write(dir, "[Archiwum]\r\n"
                                    "Backend=PostgreSQL\r\n"
                                    "Host=127.0.0.1\r\n"
                                    "Port=5433\r\n"
                                    "Database=zaklad\r\n"
                                    "User=zbieracz\r\n"
                                    "Service=telvaro\r\n"
                                    "[Collector]\r\n"
                                    "Name=hala-1          ; in the leases\r\n"
                                    "StatusSeconds=7\r\n"
                                    "LogLines=1000\r\n"
                                    "[Master piec 2]\r\n"
                                    "Address=127.0.0.1\r\n"
                                    "Port=10001  ; the MASTER\r\n"
                                    "DownloadSeconds=3\r\n"
                                    "PreviewSeconds=2\r\n"
                                    "Enabled=0\r\n");
    const CollectSettings s = LoadCollectSettings(path, QStringLiteral("/nie/tu.sqlite"));
    QCOMPARE(s.archive.backend, ArchiveSettings::Backend::Postgres);
    QCOMPARE(s.archive.host, QStringLiteral("127.0.0.1"));
    QCOMPARE(s.archive.port, 5433);
    QCOMPARE(s.archive.database, QStringLiteral("zaklad"));
    QCOMPARE(s.archive.user, QStringLiteral("zbieracz"));
    QCOMPARE(s.archive.service, QStringLiteral("telvaro"));
    // The spaces before the semicolon go together with the comment; otherwise the name would end
    // in blanks.
    QCOMPARE(s.name, QStringLiteral("hala-1"));
    QCOMPARE(s.statusSeconds, 7);
    QCOMPARE(s.logLines, 1000);
    // A disabled MASTER is no unusable one: it stays in the list with `enabled` false and causes
    // no warning.
    QCOMPARE(s.warnings, QStringList());
    QCOMPARE(s.masters.size(), size_t(1));
    const MasterSettings& m = s.masters[0];
    QCOMPARE(m.name, QStringLiteral("piec 2"));
    QCOMPARE(m.Key(), QStringLiteral("127.0.0.1:10001"));
    QCOMPARE(m.downloadSeconds, qint64(3));
    QCOMPARE(m.previewSeconds, qint64(2));
    QCOMPARE(m.enabled, false);
}

// The section is written "[master a]" in small letters, so this also holds the loader to accepting
// the word in either case.
void CollectSettingsTest::defaultsWhereTheFileIsSilent()
{
    QTemporaryDir dir;
    const QString path = Write(dir, "[master a]\nAddress=127.0.0.1\n");
    const CollectSettings s =
        LoadCollectSettings(path, QStringLiteral("/var/lib/x/archiwum.sqlite"));
    QCOMPARE(s.archive.backend, ArchiveSettings::Backend::Sqlite);
    QCOMPARE(s.archive.file, QStringLiteral("/var/lib/x/archiwum.sqlite"));
    QVERIFY(!s.name.isEmpty()); // the host name
    QCOMPARE(s.statusSeconds, 5);
    QCOMPARE(s.logLines, 4096);
    QCOMPARE(s.masters.size(), size_t(1));
    QCOMPARE(s.masters[0].port, 1001);
    QCOMPARE(s.masters[0].downloadSeconds, qint64(1));
    QCOMPARE(s.masters[0].previewSeconds, qint64(0));
    QCOMPARE(s.masters[0].enabled, true);
}

// Each row is a section with one thing wrong and the exact warning it must cause. The rest of the
// section is kept usable, so that no other check can be the one that refuses it.
void CollectSettingsTest::unusableSectionsLeftOut_data()
{
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QString>("warning");
    QTest::newRow("no address") << QByteArray("[Master b]\nPort=1\n")
                                << QStringLiteral("[Master b] pominięty: brak adresu (Address)");
    QTest::newRow("port not a number")
        << QByteArray("[Master b]\nAddress=127.0.0.1\nPort=10 01\n")
        << QStringLiteral("[Master b] pominięty: port 10 01 nie jest liczbą 1..65535");
    // 65536 is the first number past the top of the range 1..65535.
    QTest::newRow("port out of range")
        << QByteArray("[Master b]\nAddress=127.0.0.1\nPort=65536\n")
        << QStringLiteral("[Master b] pominięty: port 65536 nie jest liczbą 1..65535");
    QTest::newRow("negative period")
        << QByteArray("[Master b]\nAddress=127.0.0.1\nPort=2\nPreviewSeconds=-1\n")
        << QStringLiteral("[Master b] pominięty: okres -1 nie jest liczbą sekund");
    QTest::newRow("enabled neither 0 nor 1")
        << QByteArray("[Master b]\nAddress=127.0.0.1\nPort=2\nEnabled=tak\n")
        << QStringLiteral("[Master b] pominięty: Enabled=tak: dozwolone 0 albo 1");
    // Two pollers of one MASTER are what the leases exist to prevent.
    QTest::newRow("the same MASTER again")
        << QByteArray("[Master b]\nAddress=127.0.0.1\nPort=10001\n")
        << QStringLiteral("[Master b] pominięty: MASTER 127.0.0.1:10001 jest już w innej sekcji "
                          "(jeden MASTER, jeden odpytujący)");
    QTest::newRow("no name") << QByteArray("[Master ]\nAddress=127.0.0.1\nPort=2\n")
                             << QStringLiteral("[Master] pominięty: brak nazwy MASTERa");
}

// The good sections around a bad one are read all the same; a second section
// of the same name (IniFile reads only the first) is no MASTER of its own.
void CollectSettingsTest::unusableSectionsLeftOut()
{
    QFETCH(QByteArray, section);
    QFETCH(QString, warning);
    QTemporaryDir dir;
    // The row's section stands between two good ones, which shows that reading goes on after it.
    // Section a holds port 10001, the one that the row "the same MASTER again" repeats.
    const QString path = Write(dir, "[Master a]\nAddress=127.0.0.1\nPort=10001\n" + section +
                                        "[Master c]\nAddress=127.0.0.1\nPort=10003\n"
                                        "[MASTER A]\nAddress=127.0.0.1\nPort=10004\n");
    const CollectSettings s = LoadCollectSettings(path, {});
    // Exactly one warning: the repeated [MASTER A], whose name differs from the first only in
    // case, is passed over without one.
    QCOMPARE(s.warnings, QStringList{warning});
    QCOMPARE(s.masters.size(), size_t(2));
    QCOMPARE(s.masters[0].Key(), QStringLiteral("127.0.0.1:10001"));
    QCOMPARE(s.masters[1].name, QStringLiteral("c"));
}

void CollectSettingsTest::missingFileIsAnError()
{
    QTemporaryDir dir;
    try {
        // The folder exists and only the file is missing. Should the call return, QFAIL records
        // the failure and leaves the test.
        LoadCollectSettings(dir.filePath(QStringLiteral("brak.ini")), {});
        QFAIL("no error");
    } catch (const Error& e) {
        // Only the beginning is compared, so the message may go on after the path.
        QVERIFY2(e.message().startsWith(QStringLiteral("Nie można odczytać pliku ustawień ") +
                                        dir.filePath(QStringLiteral("brak.ini"))),
                 qPrintable(e.message()));
    }
}

// The benchmark's plant: 256 sections, every one read, in the file's order.
void CollectSettingsTest::manyMasters()
{
    QByteArray text = "[Archiwum]\nBackend=sqlite\n";
    // Every section gets a port of its own, from 20000 to 20255, since a repeated address and port
    // would be left out as the same MASTER.
    for (int i = 0; i < 256; ++i)
        text += QStringLiteral("[Master m%1]\nAddress=127.0.0.1\nPort=%2\nDownloadSeconds=1\n")
                    .arg(i)
                    .arg(20000 + i)
                    .toLatin1();
    QTemporaryDir dir;
    const CollectSettings s = LoadCollectSettings(Write(dir, text), {});
    QCOMPARE(s.masters.size(), size_t(256));
    QCOMPARE(s.masters[255].name, QStringLiteral("m255"));
    QCOMPARE(s.masters[255].port, 20255);
}

void CollectSettingsTest::ringKeepsItsBound_data()
{
    QTest::addColumn<int>("lines");
    QTest::addColumn<int>("lineBytes");
    QTest::newRow("short lines") << 4096 << 20;
    QTest::newRow("record replies") << 4096 << 16000;
    QTest::newRow("a small ring") << 16 << 100;
}

// Whatever the lines, the log keeps at most LogLines of them and at most
// RingBlocks blocks of RingBlockBytes; a long line keeps its beginning and
// tells how much of it is left out.
void CollectSettingsTest::ringKeepsItsBound()
{
    QFETCH(int, lines);
    QFETCH(int, lineBytes);
    CommandLog log(RingLimits(lines));
    const QString line(lineBytes, u'7');
    // Three times the limit, 12288 lines for 4096, so the oldest must be dropped. The number in
    // front tells the lines apart.
    for (int i = 0; i < lines * 3; ++i)
        log.Add(QString::number(i) + line + QStringLiteral("\r\n"));
    log.WaitForPacking();
    QVERIFY2(log.LineCount() <= lines, qPrintable(QString::number(log.LineCount())));
    // An empty log would meet both upper bounds, so it is ruled out here.
    QVERIFY(log.LineCount() > 0);
    // The text, up to twice its bound while a block fills, and the ends and
    // times of its lines, 8 bytes a line.
    const qsizetype bound =
        RingBlocks * (2 * RingBlockBytes + qsizetype(RingLimits(lines).blockLines) * 8);
    QVERIFY2(log.StorageBytes() <= bound,
             qPrintable(QStringLiteral("%1 > %2").arg(log.StorageBytes()).arg(bound)));
    // The newest line is the last one added.
    const QString newest = log.Line(log.LineCount() - 2);
    // The index is LineCount() - 2 because the last text ended in "\r\n", and the log counts the
    // empty line after it.
    QVERIFY(newest.startsWith(QString::number(lines * 3 - 1)));
    // The length without the line end: for 4096 lines of 16000 the last number is 12287, so 5 +
    // 16000 = 16005. The cut, when there is one, counts the number's digits too.
    const qsizetype whole = QString::number(lines * 3 - 1).size() + lineBytes;
    if (whole > RingLongestLine)
        QCOMPARE(newest,
                 QString::number(lines * 3 - 1) +
                     line.first(RingLongestLine - QString::number(lines * 3 - 1).size()) +
                     QStringLiteral("... (jeszcze %1 znaków)").arg(whole - RingLongestLine));
    else
        QCOMPARE(newest.size(), whole);
}

void CollectSettingsTest::statusTable()
{
    // A fixed time makes the ages exact: 3 s, 4 s and 3 h below.
    const QDateTime now(QDate(2026, 12, 25), QTime(8, 0, 0), Qt::UTC);
    std::vector<MasterStatus> rows;
    rows.push_back({QStringLiteral("127.0.0.1:10001"), QStringLiteral("piec"),
                    QStringLiteral("telvaro-collect hala-1 (vm, pid 7)"), true, true,
                    now.addSecs(-3), 3600, 12, now.addSecs(-4)});
    // A second collector's row for the same MASTER, standing by. Its empty time must print as
    // "brak", and its report, three hours old, must be marked out of date with 15 as the limit.
    rows.push_back({QStringLiteral("127.0.0.1:10001"),
                    QStringLiteral("piec"),
                    QStringLiteral("telvaro-collect hala-2 (vm2, pid 9)"),
                    false,
                    false,
                    {},
                    0,
                    0,
                    now.addSecs(-3 * 3600)});
    const QStringList lines = FormatStatus(rows, now, 15).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines[0].startsWith(QStringLiteral("MASTER")));
    // simplified() turns each run of padding into one space, so the words are compared apart from
    // the column widths, which the end of the test checks.
    QCOMPARE(lines[1].simplified(),
             QStringLiteral("127.0.0.1:10001 piec telvaro-collect hala-1 (vm, pid 7) odpytuje tak "
                            "3 s temu 3600 12 4 s temu"));
    QCOMPARE(lines[2].simplified(),
             QStringLiteral("127.0.0.1:10001 piec telvaro-collect hala-2 (vm2, pid 9) rezerwa nie "
                            "brak 0 0 3 h temu (nieaktualny)"));
    // The columns line up: every row's "Stan" starts where the header's does.
    const qsizetype column = lines[0].indexOf(QStringLiteral("Stan"));
    QCOMPARE(lines[1].indexOf(QStringLiteral("odpytuje")), column);
    QCOMPARE(lines[2].indexOf(QStringLiteral("rezerwa")), column);
}

// Runs the slots under a QCoreApplication, with no display needed. The .moc file must be included
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(CollectSettingsTest)
#include "test_collect_settings.moc"
