/*
 * Checks that what the Widgets layer computes from fonts, texts and screens really fits. Window
 * placement and the read summary are plain functions fed from data tables, while the grid, the
 * archive form, the memory read form and the guide are built for real and measured. Expected
 * widths are derived from the widgets' own font metrics, not from fixed pixel counts, so the tests
 * hold with whatever font the platform supplies. The tests share no state and can run in any
 * order.
 */
#include "model/GridModel.h"
#include "support/ScriptedPrompter.h"
#include "ui/ArchiveFrm.h"
#include "ui/GridView.h"
#include "ui/GuideFrm.h"
#include "ui/MemoryReadFrm.h"
#include "ui/WindowPlace.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBrowser>
#include <QtTest>

// The Widgets layer's sizes and places: a window on the screen, the columns
// of a grid, the archive's file, the whole-memory read's title and summary.
class UiFitTest : public QObject
{
    Q_OBJECT
private slots:
    void windowLiesWithinTheAvailableScreen_data();
    void windowLiesWithinTheAvailableScreen();
    void gridColumnsWidenToTheirTexts();
    void archiveFileShowsWholeAndIsChosenInADialog();
    void memoryReadTitleFits();
    void memoryReadSummary_data();
    void memoryReadSummary();
    void guideIsBuiltIn();
};

// The window is centred over the given rectangle and then moved inside the available area. In the
// first row the centre is 700, 550, so a 640 x 360 window starts at 380, 370. In the corner row
// centring gives 1680, 970, which is pulled back to 1920 - 640 = 1280 and 1040 - 360 = 680.
void UiFitTest::windowLiesWithinTheAvailableScreen_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRect>("over");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("placed");
    // A screen of 1920 x 1080 with a panel of 40 at its bottom.
    const QRect screen(0, 0, 1920, 1040);
    QTest::newRow("centred, room all round")
        << QSize(640, 360) << QRect(400, 300, 600, 500) << screen << QRect(380, 370, 640, 360);
    QTest::newRow("main window at the bottom right corner")
        << QSize(640, 360) << QRect(1700, 900, 600, 500) << screen << QRect(1280, 680, 640, 360);
    QTest::newRow("main window off the top left")
        << QSize(640, 360) << QRect(-500, -400, 600, 500) << screen << QRect(0, 0, 640, 360);
    // When the size exceeds the area it is cut down to it, and the top left corner stays at the
    // area's origin.
    QTest::newRow("larger than the screen: shrunk, title bar on it")
        << QSize(2000, 1200) << QRect(0, 0, 600, 500) << screen << QRect(0, 0, 1920, 1040);
    // A second screen to the right, its panel on the left.
    QTest::newRow("second screen") << QSize(640, 360) << QRect(3700, 100, 400, 300)
                                   << QRect(1968, 0, 1952, 1200) << QRect(3280, 70, 640, 360);
    // An empty available area means no limit: the window is only centred, 150 - 50 = 100 and 100 -
    // 25 = 75.
    QTest::newRow("no screen known")
        << QSize(100, 50) << QRect(0, 0, 300, 200) << QRect() << QRect(100, 75, 100, 50);
}

void UiFitTest::windowLiesWithinTheAvailableScreen()
{
    QFETCH(QSize, size);
    QFETCH(QRect, over);
    QFETCH(QRect, available);
    QFETCH(QRect, placed);
    QCOMPARE(ui::PlaceWithin(size, over, available), placed);
}

void UiFitTest::gridColumnsWidenToTheirTexts()
{
    GridColumn narrow;
    narrow.header = QStringLiteral("A1");
    narrow.width = 20;
    GridModel grid({narrow, narrow});
    grid.AppendRows(3);
    QWidget parent;
    QTableView* view =
        ui::MakeGridView(&parent, QStringLiteral("GridView1"), &grid, {14, {20, 20}, false});
    ui::WidenColumnsToTexts(*view);
    // Taken after the widening, since column 0 may already have grown from 20 to fit its header.
    // It serves to show that later texts in column 1 leave it alone.
    const int module = view->columnWidth(0);
    const QString text = QStringLiteral("-1.235E004  kg/m3/h");
    // The arguments are column, then row: column 1, row 2 of a grid with two columns and three
    // rows. The view must widen on the model's change alone, as WidenColumnsToTexts is not called
    // again.
    grid.SetText(1, 2, text);
    QVERIFY(view->columnWidth(1) >= view->fontMetrics().horizontalAdvance(text));
    QCOMPARE(view->columnWidth(1), ui::ColumnWidthFor(*view, text));
    QCOMPARE(view->columnWidth(0), module);
    // A shorter text in another row must not narrow the column, because the long one still stands
    // in row 2.
    grid.SetText(1, 0, QStringLiteral("1"));
    QCOMPARE(view->columnWidth(1), ui::ColumnWidthFor(*view, text));
}

// A long path reads whole from its start; "..." asks for the file through
// the prompter, and a cancel keeps what was there.
void UiFitTest::archiveFileShowsWholeAndIsChosenInADialog()
{
    ui::ScriptedPrompter prompter;
    ArchiveSettings s;
    s.file = QStringLiteral("/srv/pomiary/zaklad-polnocny/linia-3/archiwum-pomiarow-2025.sqlite");
    TArchiveSettingsForm form(nullptr, s);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Strictly wider than the bare text, as the edit also needs room for its frame and margins.
    QVERIFY(form.File->width() > form.File->fontMetrics().horizontalAdvance(s.file));
    QCOMPARE(form.File->toolTip(), s.file);
    QCOMPARE(form.ChooseFileButton->text(), QStringLiteral("..."));

    // One answer is queued for two clicks. The first click uses it up, and the second finds none
    // and counts as a cancel.
    prompter.chosenNames = {QStringLiteral("/srv/pomiary/nowe.sqlite")};
    form.ChooseFileButton->click();
    // The dialog must be offered the file that was set at the time of the click, not an empty
    // name.
    QCOMPARE(prompter.currentNames, QStringList{s.file});
    QCOMPARE(form.File->text(), QStringLiteral("/srv/pomiary/nowe.sqlite"));
    QCOMPARE(form.File->toolTip(), QStringLiteral("/srv/pomiary/nowe.sqlite"));
    form.ChooseFileButton->click(); // cancelled
    QCOMPARE(form.File->text(), QStringLiteral("/srv/pomiary/nowe.sqlite"));
    // Reads the settings back from the form, so the chosen file reaches the caller and not just
    // the edit.
    QCOMPARE(form.Settings().file, QStringLiteral("/srv/pomiary/nowe.sqlite"));

    form.Backend->setCurrentIndex(1); // PostgreSQL: no file
    QVERIFY(!form.ChooseFileButton->isEnabled());
}

void UiFitTest::memoryReadTitleFits()
{
    // The two callbacks are stubs that report no activity and zero; only the title and the width
    // are of interest.
    TMemoryReadForm form(
        nullptr, 5, [] { return false; }, [] { return qint64(0); });
    QCOMPARE(form.windowTitle(), QStringLiteral("Odczytaj całą pamięć pomiarów"));
    // The first check alone would pass if CaptionWidth returned 0. The second demands that it
    // exceeds the bare text in the title font, so that it allows for more than the letters.
    QVERIFY(form.minimumWidth() >= ui::CaptionWidth(form.windowTitle()));
    QVERIFY(ui::CaptionWidth(form.windowTitle()) >
            QFontMetrics(QFontDatabase::systemFont(QFontDatabase::TitleFont))
                .horizontalAdvance(form.windowTitle()));
}

// Milliseconds are cut to whole seconds, so 59,999 gives 0:59 and 300 gives 0:00. Hours appear
// once there are any: 3,723,000 ms is 3,723 s, or 1:02:03. The noun follows Polish plurals: 1
// rekord, 3 and 22 rekordy, but 0, 13 and 123,456 rekordów, since 12 to 14 do not follow the rule
// for endings 2 to 4.
void UiFitTest::memoryReadSummary_data()
{
    QTest::addColumn<qint64>("read");
    QTest::addColumn<qint64>("fresh");
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("text");
    QTest::newRow("thousands")
        << qint64(123456) << qint64(1234) << qint64(42'700)
        << "Odczytano 123 456 rekordów, nowych w archiwum: 1 234, w czasie 0:42";
    QTest::newRow("one") << qint64(1) << qint64(1) << qint64(300)
                         << "Odczytano 1 rekord, nowych w archiwum: 1, w czasie 0:00";
    QTest::newRow("two to four") << qint64(3) << qint64(0) << qint64(61'000)
                                 << "Odczytano 3 rekordy, nowych w archiwum: 0, w czasie 1:01";
    QTest::newRow("twelve to fourteen")
        << qint64(13) << qint64(13) << qint64(600'000)
        << "Odczytano 13 rekordów, nowych w archiwum: 13, w czasie 10:00";
    QTest::newRow("twenty-two") << qint64(22) << qint64(2) << qint64(3'723'000)
                                << "Odczytano 22 rekordy, nowych w archiwum: 2, w czasie 1:02:03";
    QTest::newRow("none") << qint64(0) << qint64(0) << qint64(0)
                          << "Odczytano 0 rekordów, nowych w archiwum: 0, w czasie 0:00";
    QTest::newRow("millions")
        << qint64(1'000'000) << qint64(999'999) << qint64(59'999)
        << "Odczytano 1 000 000 rekordów, nowych w archiwum: 999 999, w czasie 0:59";
}

void UiFitTest::memoryReadSummary()
{
    QFETCH(qint64, read);
    QFETCH(qint64, fresh);
    QFETCH(qint64, ms);
    QFETCH(QString, text);
    QCOMPARE(MemoryReadSummary(read, fresh, ms), text);
}

void UiFitTest::guideIsBuiltIn()
{
    // QFile knows resources by paths starting with ":/", while a URL writes them as "qrc:/".
    // Dropping the first three characters turns one into the other.
    QFile guide(TGuideForm::Source().mid(3)); // ":/telvaro/..."
    QVERIFY(guide.open(QIODevice::ReadOnly));
    QVERIFY(guide.readLine().startsWith("# Podręcznik operatora programu Telvaro"));
    TGuideForm form(nullptr);
    // Checks the rendered text too, because a readable resource does not prove that the form
    // loaded it.
    QVERIFY(form.Text->toPlainText().contains(QStringLiteral("Co znaczą kolory")));
}

QTEST_MAIN(UiFitTest)
#include "test_ui_fit.moc"
