/*
 * Runs the built program as a child process once per table row and checks its exit, its empty
 * error output and its first output lines.
 */
#include <QProcess>
#include <QtTest>

// The program's own command-line answers, run without any display: were a
// window made for them, QApplication would find no display and abort.
class AppCommandLineTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void answers_data();
    void answers();
};

void AppCommandLineTest::answers_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<QStringList>("lines"); // the first lines of the output, exactly

    QTest::newRow("version") << "--version"
                             << QStringList{QStringLiteral("telvaro %1 (Qt %2)")
                                                .arg(QStringLiteral(TELVARO_VERSION),
                                                     QString::fromLatin1(qVersion()))};
    QTest::newRow("help") << "--help"
                          << QStringList{QStringLiteral("Usage: telvaro [--help | --version]"),
                                         QString()};
}

void AppCommandLineTest::answers()
{
    QFETCH(QString, option);
    QFETCH(QStringList, lines);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // An inherited QT_QPA_PLATFORM such as "offscreen" would let QApplication start without a
    // display and hide the mistake this test looks for.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(TELVARO_EXE), {option});
    // Also false when the program could not be started.
    QVERIFY(program.waitForFinished(30000));
    // Checked first, since the exit code means nothing after a crash.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    QCOMPARE(program.readAllStandardError(), QByteArray());
    const QStringList out = QString::fromUtf8(program.readAllStandardOutput()).split('\n');
    // Splitting "a\n" gives "a" and an empty string, so one expected line needs at least two
    // entries.
    QVERIFY2(out.size() > lines.size(), qPrintable(out.join('\n')));
    QCOMPARE(out.mid(0, lines.size()), lines);
    QCOMPARE(out.last(), QString()); // ends with a line end
    if (option == "--help") {
        // The help text past its first two lines is only searched for these words, so its wording
        // may change.
        for (const char* mentioned : {"--version", "--help", "Telvaro.ini", "~/.config/Telvaro/"})
            QVERIFY2(out.join('\n').contains(QLatin1String(mentioned)), mentioned);
    }
}

QTEST_GUILESS_MAIN(AppCommandLineTest)
#include "test_app_cli.moc"
