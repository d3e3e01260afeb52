#include "support/SimProcess.h"

#include "app/BusHealthFrm.h"
#include "app/MainFrm.h"
#include "model/GridModel.h"
#include "support/MainFormAccess.h"
#include "support/ScriptedPrompter.h"
#include "ui/ArchiveFrm.h"
#include "ui/GridView.h"
#include "ui/GuideFrm.h"
#include "ui/MemoryReadFrm.h"
#include "ui/TrendFrm.h"
#include "ui/WindowPlace.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTableView>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QtTest>
#include <limits>
#include <memory>

namespace
{

quint16 DeadPort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// The data and config folders of a test of its own, so that its archive
// starts empty.
struct Home {
    QTemporaryDir dir;
    Home()
    {
        qputenv("XDG_DATA_HOME", dir.filePath(QStringLiteral("data")).toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toLocal8Bit());
    }
};

// Every action of the menu and its submenus, with the path of menu titles.
void CollectActions(QMenu* menu, const QString& path, QList<std::pair<QString, QAction*>>& out)
{
    for (QAction* a : menu->actions()) {
        if (a->isSeparator())
            continue;
        if (a->menu())
            CollectActions(a->menu(), path + QString(a->text()).remove(u'&') + u'/', out);
        else
            out.append({path, a});
    }
}

} // namespace

// What the operator sees fits its texts and says what it does: the widths of
// the grids' columns, the menu's "...", the guide, the log's times, the place
// of new windows, the summary of the whole-memory read, the CSV's numbers.
class AppFitTest : public QObject
{
    Q_OBJECT
private slots:
    void columnsFitTheirLargestTexts_data();
    void columnsFitTheirLargestTexts();
    void menuItemsThatOpenADialogEndWithDots();
    void f1OpensTheGuide();
    void logCopiesAndSavesTheTimesItShows();
    void viewsOpenWithinTheScreen_data();
    void viewsOpenWithinTheScreen();
    void exportDialogOffersTheCsvNumbersOfTheLocale();
    void wholeMemoryReadEndsWithItsSummary();
};

void AppFitTest::columnsFitTheirLargestTexts_data()
{
    QTest::addColumn<int>("pointSize");
    QTest::newRow("9 pt") << 9;
    QTest::newRow("12 pt") << 12;
    QTest::newRow("16 pt") << 16;
}

// "Lp." holds the largest row number the list can hold; a preview cell the
// widest value with a long unit, as soon as it shows it.
void AppFitTest::columnsFitTheirLargestTexts()
{
    QFETCH(int, pointSize);
    const QFont before = QApplication::font();
    QFont font = before;
    font.setPointSize(pointSize);
    QApplication::setFont(font);
    ui::ScriptedPrompter prompter;
    auto form = MakeLoopbackForm(DeadPort(), 1000);
    QApplication::setFont(before);
    QVERIFY(form);
    const QFontMetrics records = form->recordView->fontMetrics();
    const QString largest(QString::number(std::numeric_limits<int>::max()).size(), u'9');
    QVERIFY2(form->recordView->columnWidth(0) >= records.horizontalAdvance(largest),
             qPrintable(QString::number(form->recordView->columnWidth(0))));
    QVERIFY(form->recordView->columnWidth(0) >=
            records.horizontalAdvance(QStringLiteral("138500")));

    const QFontMetrics preview = form->previewView->fontMetrics();
    const QStringList wide = {QStringLiteral("-1.235E004  kg/m3/h"), QStringLiteral("12.860  mA"),
                              QStringLiteral("-9999.000  WWWWWWWW")};
    for (int k = 0; k < 4; ++k) {
        form->previewGrid.SetText(1 + k, 31, wide[k % wide.size()]);
        QVERIFY2(form->previewView->columnWidth(1 + k) >=
                     preview.horizontalAdvance(wide[k % wide.size()]),
                 qPrintable(wide[k % wide.size()]));
    }
    form->previewGrid.SetText(0, 31, QStringLiteral("Slave 31"));
    QVERIFY(form->previewView->columnWidth(0) >=
            preview.horizontalAdvance(QStringLiteral("Slave 31")));
    // A narrower text later leaves the width as it is.
    const int width = form->previewView->columnWidth(1);
    form->previewGrid.SetText(1, 31, QStringLiteral("1.000  %"));
    QCOMPARE(form->previewView->columnWidth(1), width);
}

// The items that open a dialog before anything happens end with "...";
// those that act at once, toggle or open a window to look at do not.
void AppFitTest::menuItemsThatOpenADialogEndWithDots()
{
    ui::ScriptedPrompter prompter;
    auto form = MakeLoopbackForm(DeadPort(), 1000);
    QVERIFY(form);
    const QSet<QString> dialogs = {
        QStringLiteral("Plik/Zapisz dane..."),
        QStringLiteral("Plik/Eksport archiwum..."),
        QStringLiteral("Plik/Podgląd archiwum..."),
        QStringLiteral("Ustawienia/Ustawienia sieciowe..."),
        QStringLiteral("Ustawienia/Zegar i data..."),
        QStringLiteral("Ustawienia/Archiwum pomiarów..."),
        QStringLiteral("Ustawienia/Publikowanie MQTT..."),
        QStringLiteral("Ustawienia/Progi alarmowe..."),
        QStringLiteral("Widok/Trendy..."),
        QStringLiteral("Pomoc/O programie..."),
    };
    QList<std::pair<QString, QAction*>> actions;
    for (QAction* top : form->window.menuBar()->actions())
        if (top->menu())
            CollectActions(top->menu(), QString(top->text()).remove(u'&') + u'/', actions);
    QSet<QString> dotted;
    for (const auto& [path, action] : actions) {
        const QString item = path + action->text();
        if (action->text().endsWith(QStringLiteral("...")))
            dotted.insert(item);
        else
            QVERIFY2(!dialogs.contains(item), qPrintable(item));
    }
    QCOMPARE(dotted, dialogs);
    QCOMPARE(form->saveRecordsAction->text(), QStringLiteral("Zapisz dane..."));
    QCOMPARE(form->networkSettingsAction->text(), QStringLiteral("Ustawienia sieciowe..."));
    QCOMPARE(form->clockAction->text(), QStringLiteral("Zegar i data..."));
    QCOMPARE(form->quitAction->text(), QStringLiteral("Zakończ"));
}

// F1 opens the guide in a window of the program, once, however often it is
// pressed; "Pomoc / Podręcznik" raises the same window.
void AppFitTest::f1OpensTheGuide()
{
    ui::ScriptedPrompter prompter;
    auto form = MakeLoopbackForm(DeadPort(), 1000);
    QVERIFY(form);
    form->window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form->window));
    QVERIFY(!form->window.findChild<TGuideForm*>());
    QCOMPARE(form->guideAction->text(), QStringLiteral("Podręcznik"));
    QTest::keyClick(&form->window, Qt::Key_F1);
    auto* guide = form->window.findChild<TGuideForm*>();
    QVERIFY(guide);
    QTRY_VERIFY(guide->isVisible());
    QCOMPARE(guide->windowTitle(), QStringLiteral("Podręcznik operatora"));
    const QString text = guide->Text->toPlainText();
    for (const char* part : {"Podręcznik operatora programu Telvaro", "Połączenie z systemem",
                             "Podgląd czujników", "Eksport archiwum", "Trendy", "Stan magistrali",
                             "Łącz ponownie automatycznie", "Co znaczą kolory"})
        QVERIFY2(text.contains(QString::fromUtf8(part)), part);
    QTest::keyClick(&form->window, Qt::Key_F1);
    form->guideAction->trigger();
    QCOMPARE(form->window.findChildren<TGuideForm*>().size(), 1);
    QVERIFY(prompter.boxes.isEmpty());
}

// While "Pokaż czas nadejścia" shows the times, "Kopiuj" and "Zapisz
// dziennik..." take them along; without it the lines alone.
void AppFitTest::logCopiesAndSavesTheTimesItShows()
{
    ui::ScriptedPrompter prompter;
    auto form = MakeLoopbackForm(DeadPort(), 1000);
    QVERIFY(form);
    static qint64 now = 0;
    now = QDateTime(QDate(2025, 6, 14), QTime(12, 30, 7, 5)).toMSecsSinceEpoch();
    form->log.SetClock([] { return now; });
    form->log.Add(QStringLiteral("RND1.0."));
    now += 1995; // 12:30:09.000
    form->log.Add(QStringLiteral("RND1.0.:12"));
    now += 999;
    form->log.Add(QStringLiteral("TGC0."));
    LogView* view = form->commandLog;
    view->selectAll();
    QCOMPARE(view->SelectedText(), QStringLiteral("RND1.0.\nRND1.0.:12\nTGC0.\n"));
    view->SetShowTimes(true);
    QCOMPARE(view->SelectedText(),
             QStringLiteral("12:30:07.005\tRND1.0.\n12:30:09.000\tRND1.0.:12\n"
                            "12:30:09.999\tTGC0.\n"));
    view->CopySelection();
    QCOMPARE(QApplication::clipboard()->text(), view->SelectedText());

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("dziennik.txt"));
    prompter.saveNames = {path};
    view->SaveLog();
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(
        QString::fromUtf8(saved.readAll()),
        QStringLiteral("2025-06-14 12:30:07.005\tRND1.0.\n2025-06-14 12:30:09.000\tRND1.0.:12\n"
                       "2025-06-14 12:30:09.999\tTGC0.\n"));
    saved.close();

    view->SetShowTimes(false);
    prompter.saveNames = {path};
    view->SaveLog();
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), QByteArray("RND1.0.\nRND1.0.:12\nTGC0.\n"));
}

void AppFitTest::viewsOpenWithinTheScreen_data()
{
    QTest::addColumn<QString>("view");
    QTest::newRow("Stan magistrali") << QStringLiteral("health");
    QTest::newRow("Trendy") << QStringLiteral("trend");
}

// "Stan magistrali" and "Trendy" beside a main window at the screen's corner
// lie within the screen's available geometry.
void AppFitTest::viewsOpenWithinTheScreen()
{
    QFETCH(QString, view);
    ui::ScriptedPrompter prompter;
    auto form = MakeLoopbackForm(DeadPort(), 1000);
    QVERIFY(form);
    const QRect available = form->window.screen()->availableGeometry();
    form->window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form->window));
    form->window.move(available.right() - form->window.width() / 3,
                      available.bottom() - form->window.height() / 3);
    std::unique_ptr<QWidget> owned;
    QWidget* window = nullptr;
    if (view == u"health") {
        owned = std::make_unique<TBusHealthForm>(&form->window, form->station.Health(),
                                                 [] { return std::vector<int>{0}; });
        window = owned.get();
    } else {
        window = form->views.OpenTrend({TrendChoice{1, 0, QStringLiteral("Slave 1 A1"), {}}});
    }
    QVERIFY(window);
    QVERIFY2(available.contains(window->geometry()), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                    .arg(window->x())
                                                                    .arg(window->y())
                                                                    .arg(window->width())
                                                                    .arg(window->height())));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QVERIFY(available.contains(window->frameGeometry()));
    if (!owned)
        window->close();
}

// The CSV's numbers are at first those of the operator's locale (here the
// C locale: "56.560" and ","); the choice is the file's.
void AppFitTest::exportDialogOffersTheCsvNumbersOfTheLocale()
{
    TArchiveExportForm form(nullptr);
    QCOMPARE(form.Numbers(), CsvNumbers::DecimalPoint);
    QVERIFY(!form.CsvForm->isEnabled());
    form.AsCsv->setChecked(true);
    QVERIFY(form.CsvForm->isEnabled());
    form.CsvForm->setCurrentIndex(0);
    QCOMPARE(form.Numbers(), CsvNumbers::DecimalComma);
    QCOMPARE(form.CsvForm->currentText(),
             QStringLiteral("liczby 56,560, pola rozdzielone średnikiem (arkusz po polsku)"));
    form.AsList->setChecked(true);
    QVERIFY(!form.CsvForm->isEnabled());
}

// The read tells at its end how many records it read, how many of them the
// archive did not hold yet, and how long it took; a second read finds none
// new.
void AppFitTest::wholeMemoryReadEndsWithItsSummary()
{
    Home home;
    SimProcess sim({QStringLiteral("--modules"), QStringLiteral("0,1"), QStringLiteral("--history"),
                    QStringLiteral("12000"), QStringLiteral("--memory"), QStringLiteral("3000"),
                    QStringLiteral("--tick-ms"), QStringLiteral("60000")});
    QVERIFY(sim.port() != 0);
    ui::ScriptedPrompter prompter;
    prompter.onDialog = [&](QDialog& d) {
        auto* read = qobject_cast<TMemoryReadForm*>(&d);
        QVERIFY(read);
        QVERIFY(read->minimumWidth() >= ui::CaptionWidth(read->windowTitle()));
        QTRY_VERIFY_WITH_TIMEOUT(d.result() != -1, 60000);
    };
    auto form = MakeLoopbackForm(sim.port());
    QVERIFY(form);
    form->connectButton->click();
    QVERIFY(form->link.Connected());
    form->moduleList->setCurrentIndex(1);
    emit form->moduleList->activated(1);

    form->readMemoryButton->click();
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
    const QRegularExpression summary(
        QStringLiteral("^Odczytano 3 000 rekordów, nowych w archiwum: (\\d[\\d ]*), w czasie "
                       "\\d+:\\d\\d$"));
    QRegularExpressionMatch m = summary.match(form->StatusText->text());
    QVERIFY2(m.hasMatch(), qPrintable(form->StatusText->text()));
    QCOMPARE(m.captured(1), QStringLiteral("3 000"));
    QCOMPARE(form->records.RowCount(), 3000);

    form->readMemoryButton->click();
    m = summary.match(form->StatusText->text());
    QVERIFY2(m.hasMatch(), qPrintable(form->StatusText->text()));
    QCOMPARE(m.captured(1), QStringLiteral("0"));
}

QTEST_MAIN(AppFitTest)
#include "test_app_fit.moc"
