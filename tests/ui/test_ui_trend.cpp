#include "model/MeasuredRecord.h"
#include "support/ScriptedPrompter.h"
#include "trend/TrendTime.h"
#include "ui/TrendFrm.h"

#include <QAccessible>
#include <QComboBox>
#include <QMenu>
#include <QTableWidget>
#include <QtTest>
#include <cmath>
#include <qcustomplot.h>
#include <set>

namespace
{

const std::vector<TrendChoice> Offered = {
    {0, 0, QStringLiteral("Master A1"), QStringLiteral("bar")},
    {0, 1, QStringLiteral("Master A2"), QString::fromUtf8("°C")},
    {0, 2, QStringLiteral("Master A3"), QStringLiteral("m3/h")},
    {5, 0, QStringLiteral("Slave 5 A1"), QStringLiteral("%")},
    {5, 4, QStringLiteral("Slave 5 B1"), QString()},
    {5, 5, QStringLiteral("Slave 5 B2"), QString()},
};

TrendChoice Offer(int module, int channel)
{
    for (const TrendChoice& c : Offered)
        if (c.module == module && c.channel == channel)
            return c;
    return {};
}

TrendSources Sources()
{
    TrendSources s;
    s.choices = [] { return Offered; };
    return s;
}

// Records of a sensor every `period` seconds of the device's clock, ending
// now, for `minutes`; a contact's reading alternates 0 and 1 each minute.
std::vector<MeasuredRecord> Records(int sensor, int minutes, int period = 10)
{
    const double now = DeviceSecondsOf(QDateTime::currentDateTime());
    std::vector<MeasuredRecord> out;
    for (int s = minutes * 60; s >= 0; s -= period) {
        const QDateTime t = DeviceDateTime(now - s);
        MeasuredRecord r;
        r.sensor = sensor;
        r.yearMonth = (t.date().year() - 2000) * 16 + t.date().month();
        r.day = t.date().day();
        r.hour = t.time().hour();
        r.minute = t.time().minute();
        r.second = t.time().second();
        const bool contact = sensor % 8 >= 4;
        r.reading = contact ? (s / 60) % 2 : 1200;
        r.scaled = contact ? 0 : 50 + std::sin(s / 100.0) * 10;
        out.push_back(r);
    }
    return out;
}

struct Form {
    Form() : trend(nullptr, Sources())
    {
        trend.show();
        trend.Plot()->replot(QCustomPlot::rpImmediateRefresh);
    }
    QComboBox* box() const { return trend.findChild<QComboBox*>(); }
    // The name of the channel's legend item without the unit.
    QString legendName(size_t i) const
    {
        return trend.Graph(i)->name().section(QStringLiteral(" ["), 0, 0);
    }
    QPoint legendItemCentre(size_t i) const
    {
        trend.Plot()->replot(QCustomPlot::rpImmediateRefresh);
        return trend.Plot()->legend->itemWithPlottable(trend.Graph(i))->rect().center();
    }
    TTrendForm trend;
};

} // namespace

// The trend window's own behaviour, without an archive or a MASTER.
class TrendWindowTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void boxShowsAChannelOfTheLegend();
    void contactsStepInABandOfTheirOwn();
    void twoUnitAxesShownAtMost();
    void legendClickHidesAndShows();
    void channelRemovedByMenuAndDelete();
    void cursorReadsIntoATable();
    void firstViewFitsTheData();
    void gapsBreakTheLine();
};

void TrendWindowTest::boxShowsAChannelOfTheLegend()
{
    Form f;
    // The box offers "Master A1" first; a trend of Slave 5 A1 shows that.
    f.trend.AddChannel(Offer(5, 0));
    QCOMPARE(f.box()->currentText(), QStringLiteral("Slave 5 A1"));
    QCOMPARE(f.legendName(0), f.box()->currentText());
    QCOMPARE(*f.trend.CurrentChannel(), size_t(0));
    f.trend.AddChannel(Offer(0, 1));
    QCOMPARE(f.box()->currentText(), QStringLiteral("Master A2"));
    // The legend chooses too.
    f.trend.LegendClicked(0);
    QCOMPARE(f.box()->currentText(), f.legendName(0));
    // Removing the current leaves the box on a channel still drawn.
    f.trend.RemoveChannel(0);
    QCOMPARE(f.trend.Channels().Size(), size_t(1));
    QCOMPARE(f.box()->currentText(), f.legendName(0));
    // A channel of a module not offered (any more) is still in the box.
    f.trend.AddChannel({9, 3, QStringLiteral("Slave 9 A4"), QStringLiteral("V")});
    QCOMPARE(f.box()->currentText(), QStringLiteral("Slave 9 A4"));
    QCOMPARE(f.box()->count(), int(Offered.size()) + 1);
}

void TrendWindowTest::contactsStepInABandOfTheirOwn()
{
    Form f;
    f.trend.AddChannel(Offer(0, 0));
    QVERIFY(!f.trend.StateBand());
    f.trend.AddChannel(Offer(5, 4));
    f.trend.AddChannel(Offer(5, 5));
    f.trend.Take(Records(0, 30));
    f.trend.Take(Records(5 * 8 + 4, 30));
    f.trend.Take(Records(5 * 8 + 5, 30));
    QCPAxisRect* band = f.trend.StateBand();
    QVERIFY(band);
    QVERIFY(band != f.trend.Plot()->axisRect());
    for (size_t i : {size_t(1), size_t(2)}) {
        QCPGraph* g = f.trend.Graph(i);
        QCOMPARE(g->valueAxis(), band->axis(QCPAxis::atLeft));
        QCOMPARE(g->lineStyle(), QCPGraph::lsStepLeft);
        // Two levels a line: the state, on a level of its own.
        std::set<double> levels;
        for (auto it = g->data()->constBegin(); it != g->data()->constEnd(); ++it)
            if (!std::isnan(it->value))
                levels.insert(it->value);
        QCOMPARE(levels.size(), size_t(2));
        QCOMPARE(*levels.rbegin() - *levels.begin(), 1.0);
        QVERIFY(band->axis(QCPAxis::atLeft)->range().contains(*levels.begin()));
        QVERIFY(band->axis(QCPAxis::atLeft)->range().contains(*levels.rbegin()));
    }
    QVERIFY(f.trend.Graph(1)->data()->constBegin()->value !=
            f.trend.Graph(2)->data()->constBegin()->value);
    // The unit's axis is the analog channel's alone.
    QCOMPARE(*f.trend.AxisUnit(0), QStringLiteral("bar"));
    QVERIFY(!f.trend.AxisUnit(1));
    QCOMPARE(f.trend.Plot()->yAxis->label(), QStringLiteral("bar"));
    // The band goes with its last contact.
    f.trend.RemoveChannel(2);
    f.trend.RemoveChannel(1);
    QVERIFY(!f.trend.StateBand());
    QCOMPARE(f.trend.Plot()->axisRectCount(), 1);
}

void TrendWindowTest::twoUnitAxesShownAtMost()
{
    Form f;
    for (const TrendChoice& c : Offered)
        if (c.channel < 4)
            f.trend.AddChannel(c);
    f.trend.Take(Records(0, 10));
    f.trend.Take(Records(1, 10));
    auto visibleAxes = [&f] {
        int n = 0;
        for (QCPAxis* a : f.trend.Plot()->axisRect()->axes(QCPAxis::atLeft | QCPAxis::atRight))
            n += a->visible();
        return n;
    };
    QCOMPARE(visibleAxes(), 2);
    // The units added last are shown; "bar" is not.
    QCOMPARE(*f.trend.AxisUnit(0), QStringLiteral("m3/h"));
    QCOMPARE(*f.trend.AxisUnit(1), QStringLiteral("%"));
    // Chosen through the legend, "bar" takes the side chosen longer ago, and
    // its channel stays drawn.
    f.trend.LegendClicked(0);
    QVERIFY(f.trend.IsShown(0));
    QCOMPARE(*f.trend.AxisUnit(0), QStringLiteral("bar"));
    QCOMPARE(*f.trend.AxisUnit(1), QStringLiteral("%"));
    QCOMPARE(f.trend.Plot()->yAxis->label(), QStringLiteral("bar"));
    QCOMPARE(f.trend.Plot()->yAxis->range(), f.trend.Graph(0)->valueAxis()->range());
    QCOMPARE(visibleAxes(), 2);
}

void TrendWindowTest::legendClickHidesAndShows()
{
    Form f;
    f.trend.AddChannel(Offer(0, 0));
    f.trend.AddChannel(Offer(5, 4));
    f.trend.Take(Records(0, 10));
    for (size_t i : {size_t(0), size_t(1)}) {
        QTest::mouseClick(f.trend.Plot(), Qt::LeftButton, {}, f.legendItemCentre(i));
        QVERIFY(!f.trend.IsShown(i));
        QVERIFY(!f.trend.Graph(i)->visible());
        QTest::mouseClick(f.trend.Plot(), Qt::LeftButton, {}, f.legendItemCentre(i));
        QVERIFY(f.trend.IsShown(i));
        QVERIFY(f.trend.Graph(i)->visible());
    }
    // A hidden channel holds no axis.
    f.trend.LegendClicked(0);
    QVERIFY(!f.trend.AxisUnit(0));
    QVERIFY(!f.trend.Plot()->yAxis->visible());
    f.trend.LegendClicked(0);
    QCOMPARE(*f.trend.AxisUnit(0), QStringLiteral("bar"));
}

void TrendWindowTest::channelRemovedByMenuAndDelete()
{
    Form f;
    for (const TrendChoice& c : Offered)
        f.trend.AddChannel(c);
    int changes = 0;
    QObject::connect(&f.trend, &TTrendForm::ChannelsChanged, [&changes] { ++changes; });
    QCOMPARE(f.trend.Channels().Size(), Offered.size());
    // Delete takes the channel the box shows, the last added.
    QTest::keyClick(f.trend.Plot(), Qt::Key_Delete);
    QCOMPARE(f.trend.Channels().Size(), Offered.size() - 1);
    QVERIFY(!f.trend.Wants(5 * 8 + 5));
    QCOMPARE(f.trend.Plot()->graphCount(), int(Offered.size()) - 1);
    QCOMPARE(changes, 1);
    // "Usuń kanał" on a legend item takes that channel.
    const QPoint at = f.legendItemCentre(1);
    QTimer::singleShot(0, &f.trend, [&f] {
        QMenu* menu = f.trend.findChild<QMenu*>();
        QAction* remove = menu ? menu->findChild<QAction*>(QStringLiteral("Usunkanal1")) : nullptr;
        if (remove && remove->text() == QStringLiteral("Usuń kanał") && remove->isEnabled())
            remove->trigger();
        if (menu)
            menu->close();
    });
    Q_EMIT f.trend.Plot()->customContextMenuRequested(at);
    QCOMPARE(f.trend.Channels().Size(), Offered.size() - 2);
    QVERIFY(!f.trend.Wants(1));
    QVERIFY(f.trend.Wants(0));
    QCOMPARE(changes, 2);
    QCOMPARE(f.legendName(f.trend.Channels().Size() - 1), f.box()->currentText());
}

void TrendWindowTest::cursorReadsIntoATable()
{
    Form f;
    f.trend.AddChannel(Offer(0, 0));
    f.trend.AddChannel(Offer(5, 4));
    f.trend.AddChannel(Offer(0, 1)); // no records
    f.trend.Take(Records(0, 10));
    f.trend.Take(Records(5 * 8 + 4, 10));
    const TrendSeries& a1 = f.trend.Channels()[0].series;
    const TrendSeries& b1 = f.trend.Channels()[1].series;
    f.trend.PlaceCursor(a1.Time(3));
    QTableWidget* table = f.trend.Readings();
    QCOMPARE(table->objectName(), QStringLiteral("CursorReadings"));
    QCOMPARE(table->rowCount(), 3);
    QCOMPARE(table->horizontalHeaderItem(0)->text(), QStringLiteral("Kanał"));
    QCOMPARE(table->horizontalHeaderItem(1)->text(), QStringLiteral("Wartość"));
    QCOMPARE(table->horizontalHeaderItem(2)->text(), QStringLiteral("Jednostka"));
    QCOMPARE(table->item(0, 0)->text(), QStringLiteral("Master A1"));
    QCOMPARE(table->item(0, 1)->text(), QString::number(a1.Value(3), 'f', 3));
    QCOMPARE(table->item(0, 2)->text(), QStringLiteral("bar"));
    QCOMPARE(table->item(1, 0)->text(), QStringLiteral("Slave 5 B1"));
    QCOMPARE(table->item(1, 1)->text(), QString::number(b1.Value(b1.Nearest(a1.Time(3)))));
    QCOMPARE(table->item(1, 2)->text(), QString());
    QCOMPARE(table->item(2, 1)->text(), QStringLiteral("brak danych"));
    // What a screen reader reads is the table's own text.
    QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(table);
    QVERIFY(grid && grid->tableInterface());
    QCOMPARE(grid->text(QAccessible::Name), QStringLiteral("Odczyt kursora"));
    QCOMPARE(grid->tableInterface()->cellAt(0, 1)->text(QAccessible::Name),
             table->item(0, 1)->text());
    // Far beyond the records: no value.
    f.trend.PlaceCursor(a1.Time(a1.Size() - 1) + 3600);
    QCOMPARE(table->item(0, 1)->text(), QStringLiteral("brak danych"));
    f.trend.RemoveChannel(1);
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(table->item(1, 0)->text(), QStringLiteral("Master A2"));
}

void TrendWindowTest::firstViewFitsTheData()
{
    Form f;
    f.trend.AddChannel(Offer(0, 0));
    QCOMPARE(f.trend.RangeEnd() - f.trend.RangeStart(), 86400.0);
    // A quarter of an hour of records in a day's span fills the plot.
    f.trend.Take(Records(0, 15));
    const TrendSeries& s = f.trend.Channels()[0].series;
    QVERIFY(f.trend.RangeStart() <= s.Time(0));
    QVERIFY(f.trend.RangeEnd() >= s.Time(s.Size() - 1));
    QVERIFY(f.trend.RangeEnd() - f.trend.RangeStart() < 20 * 60);
    QCOMPARE(f.trend.SpanSeconds(), 86400.0);
    // Moved by the operator, the view is left where it was put.
    QTest::keyClick(f.trend.Plot(), Qt::Key_Minus);
    const double start = f.trend.RangeStart();
    f.trend.AddChannel(Offer(0, 1));
    f.trend.Take(Records(1, 15));
    QCOMPARE(f.trend.RangeStart(), start);
    // A span chosen before any channel is the one shown while there is no data.
    Form g;
    g.trend.SetSpan(8 * 3600);
    QCOMPARE(g.trend.SpanSeconds(), 8 * 3600.0);
    QCOMPARE(g.trend.RangeEnd() - g.trend.RangeStart(), 8 * 3600.0);
}

void TrendWindowTest::gapsBreakTheLine()
{
    Form f;
    f.trend.AddChannel(Offer(0, 0));
    // Two hours of records, three hours without, and the last hour.
    std::vector<MeasuredRecord> records = Records(0, 6 * 60, 60);
    std::erase_if(records, [&](const MeasuredRecord& r) {
        const double age = DeviceSecondsOf(QDateTime::currentDateTime()) - DeviceSeconds(r);
        return age > 3600 + 30 && age < 4 * 3600 - 30;
    });
    f.trend.Take(records);
    f.trend.ShowRange(DeviceSeconds(records.front()) - 60, DeviceSeconds(records.back()) + 60);
    int breaks = 0;
    const QCPGraph* g = f.trend.Graph(0);
    for (auto it = g->data()->constBegin(); it != g->data()->constEnd(); ++it)
        breaks += std::isnan(it->value);
    QCOMPARE(breaks, 1);
}

QTEST_MAIN(TrendWindowTest)
#include "test_ui_trend.moc"
