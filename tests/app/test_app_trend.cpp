/*
 * Checks what the main form derives from its readings: loop current alarms, the marking of old
 * values, the bus statistics and the trend windows. Two sources stand in for the bus. LimitsMaster
 * gives fixed replies through a LoopbackServer, where a test can wrap it to add an error, a
 * silence or a delay, and SimProcess supplies records that grow with time. The tests call the
 * preview and download passes directly rather than wait for the timers, then compare the models,
 * the accessible descriptions and the windows with the same readings.
 */
#include "app/BusHealthFrm.h"
#include "model/LoopCheck.h"
#include "support/LoopbackServer.h"
#include "support/MainFormAccess.h"
#include "support/ScriptedPrompter.h"
#include "support/SimProcess.h"
#include "trend/TrendTime.h"
#include "ui/Handlers.h"
#include "ui/PeriodEditor.h"

#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QMenuBar>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <cmath>
#include <limits>
#include <qcustomplot.h>

namespace
{

// The number a list's "Pomiar" text shows, with a decimal point or comma.
double ShownValue(QString text)
{
    // Text that is no number gives NaN, for which a tolerance check is false, so an unreadable
    // cell fails the test where a 0 might pass.
    bool ok = false;
    const double v = text.replace(u',', u'.').toDouble(&ok);
    return ok ? v : std::numeric_limits<double>::quiet_NaN();
}

// The MASTER alone, whose A1..A4 carry loop currents at the alarm limits:
// 3.59, 3.60, 20.99 and 21.01 mA, in the preview and in four records.
QByteArray LimitsMaster(const QByteArray& c)
{
    // Module 0 alone gets the RSM0 reply; the same question to another module falls through to the
    // plain OK at the end, so the form lists one module.
    if (c == "SM0.")
        return "RSM0.OK\r\n";
    if (c.startsWith("M0.")) {
        // The number after the first point selects the group of replies: "M0.7." gives 7, which is
        // in the second group.
        const int r = c.split('.').value(1).toInt();
        if (r <= 4) // Low: 0
            return "RM0." + QByteArray::number(r) + ".1:48,0,0,0,0,0,0,0,\r\n";
        if (r <= 8) // High: 100
            return "RM0." + QByteArray::number(r) + ".1:49,48,48,0,0,0,0,0,\r\n";
        if (r <= 12)
            return "RM0." + QByteArray::number(r) + ".1:109,65,32,32,32,32,32,32,\r\n";
        return "RM0." + QByteArray::number(r) + ".1:0,10,0,20,0,30,1,44,\r\n";
    }
    if (c == "CR0.6." || c == "CR0.7.")
        return "RCR0." + c.mid(4) + "0.5-5-17.13-5-9\r\n";
    if (c == "CR0.255.")
        return "RCR0.255.359.360.2099.2101.1.0.1.0.5-5-17.13-5-9\r\n";
    // The first two numbers of a record are the high and low byte of the current in hundredths of
    // a milliampere: 1 * 256 + 103 = 359, and 8 * 256 + 53 = 2101. The four records therefore
    // carry the same currents as the preview reply above.
    if (c.startsWith("RND0."))
        return "RRND0.0-4:1.103.0.85.17.13.5.9.,1.104.1.85.17.13.5.10.,8.51.2.85.17.13.5.11.,"
               "8.53.3.85.17.13.5.12.,\r\n";
    return "OK\r\n";
}

// The currents of LimitsMaster in hundredths of a milliampere, in the order of its channels and of
// its records. The index k below serves as preview column and record row alike, so the orders have
// to stay equal.
constexpr long long Limits[4] = {359, 360, 2099, 2101};

QString AccessibleDescription(QTableView* view, int row, int column)
{
    // The two failure texts keep a missing table or cell from passing as a cell with an empty
    // description, which is what a sound loop is expected to have.
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(view);
    if (!table || !table->tableInterface())
        return QStringLiteral("(no table)");
    QAccessibleInterface* cell = table->tableInterface()->cellAt(row, column);
    return cell ? cell->text(QAccessible::Description) : QStringLiteral("(no cell)");
}

} // namespace

class AppTrendTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void loopDiagnosticsLeaveTextsAlone();
    void staleAfterThreePeriods();
    void busHealthCountsRepeats();
    void trendShowsArchivedAndLiveRecords();
    void trendTakesInputWhileWaiting();
};

void AppTrendTest::loopDiagnosticsLeaveTextsAlone()
{
    ui::ScriptedPrompter prompter;
    LoopbackServer master(LimitsMaster);
    auto form = MakeLoopbackForm(master.Port());
    QVERIFY(form);
    form->connectButton->click();
    form->RunPreviewPass();
    form->RunDownloadPass();
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
    QCOMPARE(form->records.RowCount(), 4);

    const QStringList currents = {"3.59", "3.60", "20.99", "21.01"};
    for (int k = 0; k < 4; ++k) {
        // State and text come from the model's own functions, so this loop checks that both views
        // agree with the model, not where the limits lie.
        const LoopState state = LoopStateOf(Limits[k]);
        const bool alarm = state != LoopState::Sound;
        const QString expected = LoopStateText(state, Limits[k]);
        // The preview's cell A(k+1) of the MASTER's row: its text is the grid's own.
        const QModelIndex cell = form->previewGrid.index(0, 1 + k);
        QCOMPARE(cell.data(Qt::DisplayRole).toString(), form->previewGrid.Text(1 + k, 0));
        QVERIFY(!form->previewGrid.Text(1 + k, 0).isEmpty());
        QCOMPARE(cell.data(Qt::BackgroundRole).isValid(), alarm);
        QCOMPARE(cell.data(Qt::ToolTipRole).toString().contains(u"pętl"), alarm);
        // The preview's tooltip is searched and not compared whole, because it can hold other
        // sentences too, such as the last good exchange. The record's tooltip below has to equal
        // the text.
        if (alarm)
            QVERIFY(cell.data(Qt::ToolTipRole).toString().contains(expected));
        QCOMPARE(AccessibleDescription(form->previewView, 0, 1 + k), alarm ? expected : QString());
        // The record row: "Prąd pętli [mA]" as the list gives it, marked on every cell.
        QCOMPARE(form->records.Text(6, k), currents[k]);
        for (int c = 0; c < RecordList::ColumnCount; ++c) {
            const QModelIndex r = form->records.index(k, c);
            QCOMPARE(r.data(Qt::BackgroundRole).isValid(), alarm);
            QCOMPARE(r.data(Qt::ToolTipRole).toString(), expected);
        }
        QCOMPARE(AccessibleDescription(form->recordView, k, 4), expected);
    }
    QCOMPARE(form->records.Text(3, 0), QStringLiteral("Master A1"));
    // B1..C2 are contacts, not loops.
    QVERIFY(!form->previewGrid.index(0, 5).data(Qt::BackgroundRole).isValid());
}

void AppTrendTest::staleAfterThreePeriods()
{
    ui::ScriptedPrompter prompter;
    LoopbackServer master(LimitsMaster);
    auto form = MakeLoopbackForm(master.Port());
    QVERIFY(form);
    std::atomic<qint64> now{1'000'000};
    // The clock is replaced before the first pass, so the time of the reading and the later age
    // checks use the same milliseconds. Adding to now ages the values without any waiting.
    form->preview.SetClock([&now] { return now.load(); });
    form->connectButton->click();
    form->previewPeriod->SetText(QStringLiteral("2"));
    form->RunPreviewPass();
    const QString text = form->previewGrid.Text(1, 0);
    // The index is kept through the test and asked again after each change; the roles are worked
    // out from the clock at the time of the call.
    const QModelIndex label = form->previewGrid.index(0, 0);

    now += 6000; // three periods of 2 s: still live
    QVERIFY(!label.data(Qt::ForegroundRole).isValid());
    QVERIFY(!label.data(Qt::ToolTipRole).toString().contains(u"nieaktualne"));
    // At 6001 ms the limit of 3 * 2000 ms is passed by one, and the age is still told in whole
    // seconds, as 6 s.
    now += 1; // older than three periods
    QVERIFY(label.data(Qt::ForegroundRole).isValid());
    // The mark covers the values of the row as well as its label.
    QVERIFY(form->previewGrid.index(0, 7).data(Qt::ForegroundRole).isValid());
    const QString tip = label.data(Qt::ToolTipRole).toString();
    QVERIFY2(tip.contains(QStringLiteral("odczytane 6 s temu (odświeżanie co 2 s)")),
             qPrintable(tip));
    QVERIFY2(tip.contains(QStringLiteral("Ostatnia poprawna wymiana")), qPrintable(tip));
    QVERIFY(AccessibleDescription(form->previewView, 0, 0).contains(u"nieaktualne"));
    QCOMPARE(form->previewGrid.Text(1, 0), text);
    // A module never shown is not stale, only empty.
    QVERIFY(!form->previewGrid.index(3, 0).data(Qt::ForegroundRole).isValid());

    form->RunPreviewPass(); // fresh again
    QVERIFY(!label.data(Qt::ForegroundRole).isValid());
    // Without refreshing (period 0) nothing is expected to change.
    now += 100'000;
    form->previewPeriod->SetText(QStringLiteral("0"));
    QVERIFY(!label.data(Qt::ForegroundRole).isValid());
}

void AppTrendTest::busHealthCountsRepeats()
{
    ui::ScriptedPrompter prompter;
    std::atomic<int> previews{0};
    LoopbackServer master([&previews](const QByteArray& c) -> LoopbackServer::Answer {
        // The first preview read is answered "ERROR" and written again; the
        // third is never answered.
        if (c == "CR0.255." && previews == 0 && ++previews)
            return "ERROR\r\n";
        if (c == "CR0.255." && ++previews == 3)
            return LoopbackServer::Answer::Silence();
        return LimitsMaster(c);
    });
    auto form = MakeLoopbackForm(master.Port());
    QVERIFY(form);
    form->connectButton->click();
    form->RunPreviewPass();
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
    // The reference is read again after the second pass, so it has to stay bound to the live
    // counters and not to a copy.
    const BusHealth::Module& m = form->station.Health().Of(0);
    // An error that a repeat puts right counts as a repeat only, not as a failure, and no box is
    // shown for it.
    QCOMPARE(m.repeats, 1);
    QCOMPARE(m.failures, 0);
    QVERIFY(m.lastGoodMs > 0);
    QVERIFY(form->station.Health().MedianUs(0) > 0);
    QVERIFY(m.worstUs >= form->station.Health().MedianUs(0));

    QAction* health = nullptr;
    for (QAction* menu : form->window.menuBar()->actions())
        if (menu->text() == u"Widok")
            for (QAction* a : menu->menu()->actions())
                if (a->text() == u"Stan magistrali")
                    health = a;
    QVERIFY(health);
    health->trigger();
    auto* window = form->window.findChild<TBusHealthForm*>();
    QVERIFY(window);
    QCOMPARE(window->windowTitle(), QStringLiteral("Stan magistrali"));
    QCOMPARE(window->Table()->rowCount(), 1);
    QCOMPARE(window->Table()->item(0, 0)->text(), QStringLiteral("Master"));
    QCOMPARE(window->Table()->item(0, 4)->text(), QStringLiteral("1"));
    QCOMPARE(window->Table()->item(0, 5)->text(), QStringLiteral("0"));

    // A read that times out is a failure of the module.
    form->link.SetReadTimeout(300);
    form->RunPreviewPass();
    QCOMPARE(prompter.boxes.size(), 1);
    QCOMPARE(m.failures, 1);
    // The table is filled again by hand, so the check does not depend on when the window would do
    // it.
    window->Refresh();
    QCOMPARE(window->Table()->item(0, 5)->text(), QStringLiteral("1"));
}

void AppTrendTest::trendShowsArchivedAndLiveRecords()
{
    ui::ScriptedPrompter prompter;
    // A device second every 250 ms: A1 stores a record every 5 device seconds.
    SimProcess sim({QStringLiteral("--history"), QStringLiteral("900"), QStringLiteral("--tick-ms"),
                    QStringLiteral("250")});
    QVERIFY(sim.port() != 0);
    auto form = MakeLoopbackForm(sim.port());
    QVERIFY(form);
    form->connectButton->click();
    form->RunDownloadPass();
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));

    // The listed records of Slave 1 A1, as (device seconds, value).
    auto listed = [&form] {
        std::vector<std::pair<double, double>> points;
        for (int r = 0; r < form->records.RowCount(); ++r) {
            if (form->records.Text(3, r) != u"Slave 1 A1")
                continue;
            // Qt reads a two-digit year as 19xx, so 26 becomes 1926; the hundred years added below
            // bring it to 2026.
            const QDateTime t =
                QDateTime::fromString(form->records.Text(1, r) + u' ' + form->records.Text(2, r),
                                      QStringLiteral("yy-MM-dd hh:mm:ss"));
            points.emplace_back(DeviceSecondsOf(t.addYears(100)),
                                ShownValue(form->records.Text(4, r)));
        }
        return points;
    };
    int row = -1;
    for (int r = 0; r < form->records.RowCount() && row < 0; ++r)
        if (form->records.Text(3, r) == u"Slave 1 A1")
            row = r;
    QVERIFY(row >= 0);
    const std::optional<TrendChoice> choice = form->views.ChoiceOfRecordRow(row);
    QVERIFY(choice);
    QCOMPARE(choice->module, 1);
    QCOMPARE(choice->channel, 0);

    TTrendForm* trend = form->views.OpenTrend({*choice});
    QVERIFY(trend);
    QCOMPARE(trend->windowTitle(), QStringLiteral("Trendy"));
    const auto before = listed();
    QVERIFY(before.size() > 2);
    // This is a reference into the window's own channel, so it shows later records without being
    // fetched again. It must not be used once the window is deleted near the end of the test.
    const TrendSeries& series = trend->Channels()[0].series;
    QCOMPARE(series.Size(), before.size());
    QCOMPARE(series.Time(0), before.front().first);
    // The plot holds the number, which the list rounds to four significant
    // digits and at most three decimals (83.125 reads "83.13").
    const auto shownStep = [](double v) {
        // For 83.125 there are 2 digits before the point, so the step is 10^(2 - 4) = 0.01. Small
        // values stop at 0.001, the third decimal. Zero is set apart because its logarithm is not
        // finite.
        const double digitsBefore = v == 0 ? 1 : std::floor(std::log10(std::abs(v))) + 1;
        return std::max(0.001, std::pow(10.0, digitsBefore - 4));
    };
    for (const auto& [value, shown] :
         {std::pair{series.Value(0), before.front().second},
          std::pair{series.Value(series.Size() - 1), before.back().second}})
        QVERIFY2(std::abs(value - shown) <= shownStep(shown) * 0.6,
                 qPrintable(QStringLiteral("%1 shown as %2").arg(value).arg(shown)));
    QCOMPARE(trend->Plot()->graphCount(), 1);
    QVERIFY(trend->Plot()->graph(0)->dataCount() > 0);
    QVERIFY(trend->Plot()->graph(0)->name().startsWith(u"Slave 1 A1"));

    // Live: the next pass's records come in after the event-loop turn.
    QTest::qWait(1600);
    form->RunDownloadPass();
    // The trend takes new records in a later turn of the event loop; without this call the series
    // would still have its old size.
    QCoreApplication::processEvents();
    const auto after = listed();
    QVERIFY(after.size() > before.size());
    QCOMPARE(series.Size(), after.size());
    QCOMPARE(series.Time(series.Size() - 1), after.back().first);

    // The cursor reads the nearest point; the visible range exports.
    trend->PlaceCursor(after.back().first);
    QVERIFY2(trend->CursorText().contains(u"Slave 1 A1: "), qPrintable(trend->CursorText()));
    QTemporaryDir dir;
    trend->ExportCsv(dir.filePath(QStringLiteral("trend.csv")));
    QFile csv(dir.filePath(QStringLiteral("trend.csv")));
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = csv.readAll().split('\n');
    // The file is split at LF alone, so the CR of each line end stays on the line.
    QCOMPARE(lines.first(), QByteArray("Czas;Kanał;Wartość;Jednostka\r"));
    QCOMPARE(qsizetype(lines.size()), qsizetype(after.size()) + 2); // header and the last line end
    trend->ExportPng(dir.filePath(QStringLiteral("trend.png")));
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("trend.png"))).size() > 1000);

    // A second window at once; closing one leaves the other fed.
    TTrendForm* second = form->views.OpenTrend({*choice});
    QCOMPARE(form->views.Trends().size(), size_t(2));
    // A window opened later starts with the whole listed history, not just with what arrives from
    // then on.
    QCOMPARE(second->Channels()[0].series.Size(), after.size());
    trend->close();
    // Closing only schedules the deletion. Sending the deferred deletes here destroys the window
    // now, so the count below can drop to 1; trend and series are invalid from this point.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(form->views.Trends().size(), size_t(1));
    second->close();
}

void AppTrendTest::trendTakesInputWhileWaiting()
{
    ui::ScriptedPrompter prompter;
    LoopbackServer master([](const QByteArray& c) -> LoopbackServer::Answer {
        if (c == "CR0.255.")
            QThread::msleep(800); // a slow MASTER: the preview pass waits
        return LimitsMaster(c);
    });
    auto form = MakeLoopbackForm(master.Port());
    QVERIFY(form);
    form->connectButton->click();
    TTrendForm* trend = form->views.OpenTrend({*form->views.ChoiceOfPreviewCell(1, 0)});
    const double start = trend->RangeStart();
    bool waited = false;
    // The timer fires 300 ms into the 800 ms delay, so the key arrives while the pass still waits.
    // With trend as its context, the call is dropped if the window goes first.
    QTimer::singleShot(300, trend, [&] {
        waited = ui::WaitingForMaster();
        QTest::keyClick(trend->Plot(), Qt::Key_Right);
    });
    form->RunPreviewPass();
    // Nothing turns the event loop between the pass and this check, so waited can be true only if
    // the pass itself handled events while waiting.
    QVERIFY(waited);
    QVERIFY2(prompter.boxes.isEmpty(), qPrintable(prompter.texts().join(u'|')));
    QVERIFY(trend->RangeStart() > start);
    trend->close();
}

QTEST_MAIN(AppTrendTest)
#include "test_app_trend.moc"
