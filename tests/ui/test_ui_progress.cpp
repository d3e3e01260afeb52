/*
 * Covers progress display at two levels. One test uses the application's real prompter and
 * inspects the dialogs it opens, following a single key through opening, updating, closing and
 * ending. The other puts a scripted prompter in place and replays conversion reports, checking
 * which of them get as far as a progress bar. Reports for a key belong together until that key is
 * ended, and both tests depend on this.
 */
#include "support/ScriptedPrompter.h"
#include "ui/ConversionProgress.h"
#include "ui/Prompter.h"

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>
#include <limits>

namespace
{

// The progress dialogs open over `parent`.
QList<QProgressDialog*> OpenDialogs(const QWidget& parent)
{
    QList<QProgressDialog*> open;
    // The search also finds dialogs that are closed but not yet deleted, so only the visible ones
    // count.
    for (QProgressDialog* d : parent.findChildren<QProgressDialog*>())
        if (d->isVisible())
            open.append(d);
    return open;
}

// What the script of a conversion does between its reports.
constexpr qint64 EndIt = -1;    // the archive fell behind
constexpr qint64 TakeLong = -2; // more than ConversionProgress::LongMs pass

} // namespace

// The progress dialog of the prompter, and when the archive's conversion
// shows it.
class ProgressTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void dialogHoldsNothingUp();
    void conversionShownWhenItTakesLong_data();
    void conversionShownWhenItTakesLong();
};

// The window's progress dialog lets every click elsewhere through, has
// nothing to cancel, is updated in place, stays closed once the operator
// closed it and closes itself when told.
void ProgressTest::dialogHoldsNothingUp()
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* button = new QPushButton(QStringLiteral("Połącz"), &window);
    layout->addWidget(button);
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    const QString key = QStringLiteral("postęp");
    ui::prompter().Progress(&window, key, QStringLiteral("Archiwum pomiarów"),
                            QStringLiteral("0 z 600 rekordów"), 0, 600);
    QList<QProgressDialog*> open = OpenDialogs(window);
    QCOMPARE(open.size(), 1);
    // A QPointer becomes null when its dialog is deleted, which lets the test below tell deletion
    // from mere hiding.
    QPointer<QProgressDialog> dialog = open.front();
    QCOMPARE(dialog->windowModality(), Qt::NonModal);
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Archiwum pomiarów"));
    QCOMPARE(dialog->labelText(), QStringLiteral("0 z 600 rekordów"));
    QVERIFY(dialog->findChildren<QPushButton*>().isEmpty());
    QCOMPARE(dialog->maximum(), 600);
    QCOMPARE(dialog->value(), 0);
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(clicks, 1);

    ui::prompter().Progress(&window, key, QStringLiteral("Archiwum pomiarów"),
                            QStringLiteral("300 z 600 rekordów"), 300, 600);
    // Comparing with the same pointer proves that the second report reused the dialog and did not
    // open another.
    QCOMPARE(OpenDialogs(window), QList<QProgressDialog*>{dialog.data()});
    QCOMPARE(dialog->value(), 300);
    QCOMPARE(dialog->labelText(), QStringLiteral("300 z 600 rekordów"));
    // A count past an int's range, in proportion on the bar.
    const qint64 huge = qint64(std::numeric_limits<int>::max()) * 6;
    ui::prompter().Progress(&window, key, QStringLiteral("Archiwum pomiarów"), QString(), huge / 2,
                            huge);
    // A maximum of 0 would turn the bar into a busy indicator and let the next check pass with a
    // value of 0. That check accepts rounding: on a bar up to 1000, a value of 499 differs by 2
    // and still counts as half.
    QVERIFY(dialog->maximum() > 0);
    QVERIFY(qAbs(dialog->value() * 2 - dialog->maximum()) <= 2);

    ui::prompter().EndProgress(key);
    // Deletion may wait for the event loop, so the check is retried while events are processed.
    QTRY_VERIFY(!dialog);

    // Closed by the operator: not shown again until the next one begins.
    ui::prompter().Progress(&window, key, QStringLiteral("Archiwum pomiarów"), QString(), 0, 600);
    open = OpenDialogs(window);
    QCOMPARE(open.size(), 1);
    dialog = open.front();
    dialog->close();
    ui::prompter().Progress(&window, key, QStringLiteral("Archiwum pomiarów"), QString(), 400, 600);
    QVERIFY(OpenDialogs(window).isEmpty());
    // Ending the key also forgets that the operator closed its dialog, so the next report under it
    // opens a new one.
    ui::prompter().EndProgress(key);
    ui::prompter().Progress(&window, key, QStringLiteral("Archiwum pomiarów"), QString(), 0, 600);
    QCOMPARE(OpenDialogs(window).size(), 1);
    ui::prompter().EndProgress(key);
    QTRY_VERIFY(OpenDialogs(window).isEmpty());
}

// The expected steps leave out the report that reaches the total: it ends the bar and is not
// drawn. In the slow small file the 0 comes too early to be shown, 65536 arrives after the wait
// and is, and 100000 ends it.
void ProgressTest::conversionShownWhenItTakesLong_data()
{
    using Steps = QList<std::pair<qint64, qint64>>;
    QTest::addColumn<QList<qint64>>("script");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<Steps>("shown");
    QTest::addColumn<bool>("open");
    const qint64 large = ui::ConversionProgress::LargeFile;
    QTest::newRow("a large file from its first report")
        << QList<qint64>{0, 65536, large} << large << Steps{{0, large}, {65536, large}} << false;
    QTest::newRow("a small file is over before it would flash")
        << QList<qint64>{0, 374} << qint64(374) << Steps{} << false;
    QTest::newRow("a small file that takes long")
        << QList<qint64>{0, TakeLong, 65536, 100000} << qint64(100000) << Steps{{65536, 100000}}
        << false;
    QTest::newRow("ended by the archive's fault")
        << QList<qint64>{0, 65536, EndIt} << large << Steps{{0, large}, {65536, large}} << false;
    QTest::newRow("shown anew at the next attempt")
        << QList<qint64>{0, EndIt, 0} << large << Steps{{0, large}} << true;
}

void ProgressTest::conversionShownWhenItTakesLong()
{
    using Steps = QList<std::pair<qint64, qint64>>;
    QFETCH(QList<qint64>, script);
    QFETCH(qint64, total);
    QFETCH(Steps, shown);
    QFETCH(bool, open);
    ui::ScriptedPrompter prompter;
    QWidget window;
    // Declared after the prompter and the window, so it is destroyed before both.
    ui::ConversionProgress progress(&window);
    // Negative entries are commands and the rest are record counts passed to Report. The wait runs
    // 100 ms past the limit so that a timer's inaccuracy cannot leave it short.
    for (const qint64 step : script) {
        if (step == EndIt)
            progress.End();
        else if (step == TakeLong)
            QTest::qWait(int(ui::ConversionProgress::LongMs) + 100);
        else
            progress.Report(step, total);
    }
    // Here no bar may have been opened at all, not even one closed at once. The return is needed
    // because front() below requires an entry.
    if (shown.isEmpty()) {
        QVERIFY(prompter.bars.isEmpty());
        return;
    }
    QVERIFY(!prompter.bars.isEmpty());
    const ui::ScriptedPrompter::Bar& first = prompter.bars.front();
    QCOMPARE(first.key, ui::ConversionProgress::Key);
    QCOMPARE(first.caption, QStringLiteral("Archiwum pomiarów"));
    QCOMPARE(first.steps, shown);
    QCOMPARE(first.text, ui::ConversionProgress::Text(shown.back().first, total));
    QCOMPARE(prompter.bars.back().open, open);
    // Works because the only row that ends with an open bar is the one that starts a second
    // attempt. A new row with a single bar left open would need its own expected count.
    QCOMPARE(prompter.bars.size(), open ? 2 : 1);
}

QTEST_MAIN(ProgressTest)
#include "test_ui_progress.moc"
