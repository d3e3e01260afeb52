#include "archive/RecordArchive.h"
#include "model/LoopCheck.h"
#include "model/MeasuredRecord.h"
#include "trend/TrendSeries.h"
#include "trend/TrendSet.h"
#include "trend/TrendTime.h"
#include "trend/TrendView.h"

#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>
#include <set>

using Points = std::vector<TrendPoint>;
Q_DECLARE_METATYPE(Points)

namespace
{

TrendSeries SeriesOf(const Points& points)
{
    TrendSeries s;
    for (const TrendPoint& p : points)
        s.Append(p.t, p.v);
    return s;
}

} // namespace

class TestTrend : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void decimationKeepsEveryExtreme_data();
    void decimationKeepsEveryExtreme();
    void pointsOutOfOrderAreMergedOnce();
    void deviceTimeAxis();
    void loopLimits_data();
    void loopLimits();
    void loopCurrentOfListedText();
    void linesBreakAtGaps_data();
    void linesBreakAtGaps();
    void recordPeriodIsTheMedianStep_data();
    void recordPeriodIsTheMedianStep();
    void contactsDrawTheirState();
    void firstViewFitsTheData_data();
    void firstViewFitsTheData();
    void twoUnitAxesAtMost();
};

void TestTrend::decimationKeepsEveryExtreme_data()
{
    QTest::addColumn<Points>("points");
    QTest::addColumn<double>("t0");
    QTest::addColumn<double>("t1");
    QTest::addColumn<int>("columns");

    Points ramp, noise, spikes, flat, sparse, edges, blocks;
    QRandomGenerator rng(17);
    for (int i = 0; i < 100'000; ++i) {
        ramp.push_back({double(i), double(i % 977)});
        noise.push_back({i * 0.5, rng.generateDouble() * 100 - 50});
        // A lone peak and a lone dip every 1,013 points, elsewhere a flat 5.
        spikes.push_back({double(i), i % 1013 == 500 ? 1000.0 : i % 1013 == 900 ? -1000.0 : 5.0});
        flat.push_back({double(i), 3.25});
    }
    for (int i = 0; i < 50; ++i)
        sparse.push_back({i * 37.0, double(i * i % 11)});
    // Extremes on the very first and last point of each column of width 100.
    for (int i = 0; i < 20'000; ++i)
        edges.push_back({double(i), i % 100 == 0 ? 50.0 : i % 100 == 99 ? -50.0 : 0.0});
    // Extremes inside whole blocks of the series and in the partial ones.
    for (int i = 0; i < 64 * 300 + 17; ++i)
        blocks.push_back({double(i), std::sin(i * 0.013) * 10 + (i % 701 == 3 ? 40 : 0)});

    QTest::newRow("ramp, 800 columns") << ramp << 0.0 << 100'000.0 << 800;
    QTest::newRow("ramp, part of it") << ramp << 12'345.5 << 67'890.25 << 333;
    QTest::newRow("noise, 1 column") << noise << 0.0 << 50'000.0 << 1;
    QTest::newRow("noise, 1920 columns") << noise << 100.0 << 40'000.0 << 1920;
    QTest::newRow("lone spikes") << spikes << 0.0 << 100'000.0 << 97;
    QTest::newRow("flat") << flat << 0.0 << 100'000.0 << 500;
    QTest::newRow("fewer points than columns") << sparse << 0.0 << 2000.0 << 1000;
    QTest::newRow("extremes at the columns' edges") << edges << 0.0 << 20'000.0 << 200;
    QTest::newRow("blocks and partial blocks") << blocks << 31.0 << 19'000.0 << 7;
    QTest::newRow("range beyond the points") << ramp << -5000.0 << 200'000.0 << 640;
}

void TestTrend::decimationKeepsEveryExtreme()
{
    QFETCH(Points, points);
    QFETCH(double, t0);
    QFETCH(double, t1);
    QFETCH(int, columns);
    const TrendSeries series = SeriesOf(points);
    Points out;
    Decimate(series, t0, t1, columns, out);

    // Only the series' own points, in the order of time.
    std::set<std::pair<double, double>> own;
    for (const TrendPoint& p : points)
        own.insert({p.t, double(float(p.v))});
    for (size_t i = 0; i < out.size(); ++i) {
        QVERIFY(own.count({out[i].t, out[i].v}));
        if (i > 0)
            QVERIFY(out[i - 1].t <= out[i].t);
    }
    // Each column's least and greatest value is among the points drawn in it.
    const double width = (t1 - t0) / columns;
    std::vector<double> lo(size_t(columns), INFINITY), hi(size_t(columns), -INFINITY);
    std::vector<double> drawnLo = lo, drawnHi = hi;
    auto column = [&](double t) {
        return std::min(columns - 1, int(std::floor((t - t0) / width)));
    };
    for (const TrendPoint& p : points) {
        if (p.t < t0 || p.t >= t1)
            continue;
        const size_t c = size_t(column(p.t));
        lo[c] = std::min(lo[c], double(float(p.v)));
        hi[c] = std::max(hi[c], double(float(p.v)));
    }
    for (const TrendPoint& p : out) {
        if (p.t < t0 || p.t >= t1)
            continue;
        const size_t c = size_t(column(p.t));
        drawnLo[c] = std::min(drawnLo[c], p.v);
        drawnHi[c] = std::max(drawnHi[c], p.v);
    }
    for (size_t c = 0; c < size_t(columns); ++c) {
        QCOMPARE(drawnLo[c], lo[c]);
        QCOMPARE(drawnHi[c], hi[c]);
    }
    // At most four points a column and the two beyond the edges.
    QVERIFY(out.size() <= size_t(columns) * 4 + 2);
    // The line reaches both edges where there are points beyond them.
    if (points.front().t < t0)
        QVERIFY(out.front().t < t0);
    if (points.back().t >= t1)
        QVERIFY(out.back().t >= t1);
}

void TestTrend::pointsOutOfOrderAreMergedOnce()
{
    TrendSeries s;
    for (int i = 0; i < 1000; i += 2)
        s.Append(i, i);
    // A download after a restart brings old records again among new ones.
    s.Add({{5, 5}, {4, 4}, {2000, 1}, {999, -7}, {4, 4}, {1, 1}});
    QCOMPARE(s.Size(), size_t(500 + 4));
    for (size_t i = 1; i < s.Size(); ++i)
        QVERIFY(s.Time(i - 1) < s.Time(i));
    QCOMPARE(s.Value(s.Nearest(999)), -7.0);
    const TrendSeries::Extremes e = s.MinMax(0, s.Size());
    QCOMPARE(s.Value(e.min), -7.0);
    QCOMPARE(s.Value(e.max), 998.0);
    QCOMPARE(s.Value(s.Nearest(1999)), 1.0);
}

void TestTrend::deviceTimeAxis()
{
    // 26-12-22 10:11:12 as the records carry it: f4 = year * 16 + month.
    const qint32 f4 = 26 * 16 + 12;
    const double t = DeviceSeconds(f4, 22, 10, 11, 12);
    QCOMPARE(DeviceDateTime(t), QDateTime(QDate(2026, 12, 22), QTime(10, 11, 12), Qt::UTC));
    QCOMPARE(DeviceSeconds(DeviceTimeKey(f4, 22, 10, 11, 12)), t);
    QCOMPARE(DeviceTimeKeyOfSeconds(t), DeviceTimeKey(f4, 22, 10, 11, 12));
    // Across a month's end and a leap day the axis counts on evenly.
    QCOMPARE(DeviceSeconds(24 * 16 + 3, 1, 0, 0, 0) - DeviceSeconds(24 * 16 + 2, 28, 0, 0, 0),
             2 * 86400.0);
    QCOMPARE(DeviceSecondsOf(QDateTime(QDate(2026, 12, 22), QTime(10, 11, 12))), t);
}

void TestTrend::loopLimits_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<int>("state");
    QTest::newRow("3.59 mA") << "3.59" << int(LoopState::Broken);
    QTest::newRow("3.60 mA") << "3.60" << int(LoopState::Sound);
    QTest::newRow("20.99 mA") << "20.99" << int(LoopState::Sound);
    QTest::newRow("21.01 mA") << "21.01" << int(LoopState::OverRange);
    QTest::newRow("21.00 mA") << "21,00" << int(LoopState::Sound);
    QTest::newRow("0.00 mA") << "0.00" << int(LoopState::Broken);
}

void TestTrend::loopLimits()
{
    QFETCH(QString, current);
    QFETCH(int, state);
    const std::optional<long long> hundredths = LoopCurrentOfText(current);
    QVERIFY(hundredths);
    QCOMPARE(int(LoopStateOf(*hundredths)), state);
    QCOMPARE(LoopStateText(LoopStateOf(*hundredths), *hundredths).isEmpty(),
             state == int(LoopState::Sound));
}

void TestTrend::loopCurrentOfListedText()
{
    QVERIFY(!LoopCurrentOfText(u""));
    QVERIFY(!LoopCurrentOfText(u"  "));
    QCOMPARE(*LoopCurrentOfText(u" 12.34"), 1234LL);
    QCOMPARE(LoopStateText(LoopState::Broken, 359),
             QStringLiteral("Przerwana lub otwarta pętla prądowa (3.59 mA < 3.6 mA)"));
}

namespace
{

// Records every `period` seconds from 0 to `until`, none within (gapFrom,
// gapTo).
Points Regular(double period, double until, double gapFrom = -1, double gapTo = -1)
{
    Points p;
    for (double t = 0; t <= until; t += period)
        if (!(t > gapFrom && t < gapTo))
            p.push_back({t, std::fmod(t, 977)});
    return p;
}

} // namespace

void TestTrend::linesBreakAtGaps_data()
{
    QTest::addColumn<Points>("points");
    QTest::addColumn<int>("columns");
    QTest::addColumn<QList<double>>("breaks"); // the gaps' starts

    const double hour = 3600;
    // 18 hours without records in a day and a half at 10 s.
    QTest::newRow("18 h gap, every point drawn")
        << Regular(10, 36 * hour, 6 * hour, 24 * hour) << 20000 << QList<double>{6 * hour};
    QTest::newRow("18 h gap, decimated")
        << Regular(10, 36 * hour, 6 * hour, 24 * hour) << 300 << QList<double>{6 * hour};
    // A month at 1 s in 500 columns of over an hour each: the gaps between a
    // column's first, least, greatest and last point are no gaps of the data.
    QTest::newRow("month at 1 s, one gap")
        << Regular(1, 30 * 24 * hour, 10 * 24 * hour, 10 * 24 * hour + 18 * hour) << 500
        << QList<double>{10 * 24 * hour};
    // Two records missed in a row are no gap; three are.
    QTest::newRow("two records missed") << Regular(10, hour, 100, 130) << 1000 << QList<double>{};
    QTest::newRow("three records missed")
        << Regular(10, hour, 100, 140) << 1000 << QList<double>{100};
    QTest::newRow("no gap") << Regular(5, hour) << 700 << QList<double>{};
}

void TestTrend::linesBreakAtGaps()
{
    QFETCH(Points, points);
    QFETCH(int, columns);
    QFETCH(QList<double>, breaks);
    const TrendSeries series = SeriesOf(points);
    const double after = BreakAfter(RecordPeriod(series));
    Points out;
    Decimate(series, points.front().t, points.back().t + 1, columns, out, after);
    QList<double> found;
    for (size_t i = 0; i < out.size(); ++i) {
        if (!std::isnan(out[i].v))
            continue;
        // Between the last record before the gap and the first after it.
        QVERIFY(i > 0 && i + 1 < out.size());
        QVERIFY(!std::isnan(out[i - 1].v) && !std::isnan(out[i + 1].v));
        QVERIFY(out[i + 1].t - out[i - 1].t > after);
        QVERIFY(out[i - 1].t < out[i].t && out[i].t < out[i + 1].t);
        found.append(out[i - 1].t);
    }
    QCOMPARE(found, breaks);
    // Without a gap length the line is never broken.
    Decimate(series, points.front().t, points.back().t + 1, columns, out);
    QVERIFY(
        std::none_of(out.begin(), out.end(), [](const TrendPoint& p) { return std::isnan(p.v); }));
}

void TestTrend::recordPeriodIsTheMedianStep_data()
{
    QTest::addColumn<Points>("points");
    QTest::addColumn<double>("period");
    Points gappy = Regular(30, 86400, 3600, 70000);
    Points twice = Regular(60, 7200);
    for (int i = 0; i < 40; ++i)
        twice.push_back({i * 60.0, 1}); // the same times again, other values
    // Whole device seconds: every seventh step a second longer.
    Points uneven;
    for (double i = 0, t = 0; i < 100'000; ++i, t += std::fmod(i, 7) == 0 ? 3 : 2)
        uneven.push_back({t, 1});
    QTest::newRow("none") << Points{} << 0.0;
    QTest::newRow("one point") << Points{{5, 1}} << 0.0;
    QTest::newRow("two points") << Points{{5, 1}, {65, 2}} << 60.0;
    QTest::newRow("long gap in a day at 30 s") << gappy << 30.0;
    QTest::newRow("records listed twice") << twice << 60.0;
    QTest::newRow("100,000 points sampled") << uneven << 2.0;
}

void TestTrend::recordPeriodIsTheMedianStep()
{
    QFETCH(Points, points);
    QFETCH(double, period);
    TrendSeries series;
    series.Add(points);
    QCOMPARE(RecordPeriod(series), period);
    QCOMPARE(BreakAfter(period), period > 0 ? period * GapPeriods : INFINITY);
}

// A contact's "Pomiar" is 0 whatever its state: the state is its reading.
void TestTrend::contactsDrawTheirState()
{
    TrendSet set;
    set.Add(1, 4, QStringLiteral("Slave 1 B1"), QString());
    set.Add(1, 0, QStringLiteral("Slave 1 A1"), QStringLiteral("bar"));
    QVERIFY(set[0].IsState());
    QVERIFY(!set[1].IsState());
    std::vector<MeasuredRecord> records;
    const qint64 readings[] = {0, 1, 1, 7, 0, 256};
    for (int i = 0; i < 6; ++i) {
        MeasuredRecord b;
        b.sensor = 12;
        b.yearMonth = 26 * 16 + 5;
        b.day = 3;
        b.minute = i;
        b.reading = readings[i];
        b.value = QStringLiteral("0");
        b.scaled = 0;
        records.push_back(b);
        MeasuredRecord a = b;
        a.sensor = 8;
        a.reading = 1200;
        a.scaled = 60 + i;
        records.push_back(a);
    }
    QVERIFY(set.Take(records));
    // 7 and 256 are no state: left out, neither 0 nor 1.
    const TrendSeries& b = set[0].series;
    QCOMPARE(b.Size(), size_t(4));
    const double states[] = {0, 1, 1, 0};
    for (size_t i = 0; i < b.Size(); ++i)
        QCOMPARE(b.Value(i), states[i]);
    QCOMPARE(b.Time(3) - b.Time(0), 4 * 60.0);
    QCOMPARE(set[1].series.Size(), size_t(6));
    QCOMPARE(set[1].series.Value(5), 65.0);
    QCOMPARE(set[1].period, 60.0);
    QCOMPARE(*StateOfReading(1), 1.0);
    QVERIFY(!StateOfReading(2));
    QVERIFY(!StateOfReading(-1));
    // The cursor between records reads the nearer; in a gap it reads none.
    QCOMPARE(*set[1].PointAt(b.Time(0) + 70), size_t(1));
    QVERIFY(!set[1].PointAt(b.Time(0) + 5 * 60 + 200));
}

void TestTrend::firstViewFitsTheData_data()
{
    QTest::addColumn<double>("first");
    QTest::addColumn<double>("last");
    QTest::addColumn<double>("end");
    QTest::addColumn<double>("span");
    QTest::addColumn<double>("from");
    QTest::addColumn<double>("to");
    QTest::newRow("15 minutes in a day")
        << 1000.0 << 1900.0 << 90000.0 << 86400.0 << 955.0 << 1945.0;
    QTest::newRow("one record") << 500.0 << 500.0 << 90000.0 << 86400.0 << 470.0 << 530.0;
    QTest::newRow("two days in a day")
        << 0.0 << 172800.0 << 180000.0 << 86400.0 << 93600.0 << 180000.0;
    QTest::newRow("exactly the span") << 0.0 << 3600.0 << 4000.0 << 3600.0 << 400.0 << 4000.0;
}

void TestTrend::firstViewFitsTheData()
{
    QFETCH(double, first);
    QFETCH(double, last);
    QFETCH(double, end);
    QFETCH(double, span);
    QFETCH(double, from);
    QFETCH(double, to);
    const TimeRange r = FirstView(first, last, end, span);
    QCOMPARE(r.from, from);
    QCOMPARE(r.to, to);
}

void TestTrend::twoUnitAxesAtMost()
{
    AxisSlots axes;
    bool shown = false;
    QCOMPARE(axes.UnitOf(0, shown), QString());
    QVERIFY(!shown);
    for (const char* u : {"bar", "°C", "m3/h", "%"})
        axes.Choose(QString::fromUtf8(u));
    // Each new unit took the side chosen longer ago: "m3/h" the left, "%" the right.
    QCOMPARE(axes.SideOf(QStringLiteral("m3/h")), 0);
    QCOMPARE(axes.SideOf(QStringLiteral("%")), 1);
    QCOMPARE(axes.SideOf(QStringLiteral("bar")), -1);
    // A shown unit chosen again keeps its side.
    axes.Choose(QStringLiteral("%"));
    QCOMPARE(axes.SideOf(QStringLiteral("%")), 1);
    axes.Choose(QStringLiteral("bar"));
    QCOMPARE(axes.SideOf(QStringLiteral("bar")), 0);
    QCOMPARE(axes.SideOf(QStringLiteral("m3/h")), -1);
    // "%" is no longer drawn: its side goes to the unit chosen most recently
    // of those drawn without one.
    const std::vector<QString> drawn = {QStringLiteral("bar"), QString::fromUtf8("°C"),
                                        QStringLiteral("m3/h")};
    axes.Update(drawn);
    QCOMPARE(axes.SideOf(QStringLiteral("bar")), 0);
    QCOMPARE(axes.SideOf(QStringLiteral("m3/h")), 1);
    QCOMPARE(axes.UnitOf(1, shown), QStringLiteral("m3/h"));
    QVERIFY(shown);
    // Nothing drawn: both sides free.
    axes.Update({});
    QCOMPARE(axes.UnitOf(0, shown), QString());
    QVERIFY(!shown);
    axes.UnitOf(1, shown);
    QVERIFY(!shown);
    // A unit drawn but never chosen (a restored trend) takes a free side.
    AxisSlots fresh;
    fresh.Update({QStringLiteral("V")});
    QCOMPARE(fresh.SideOf(QStringLiteral("V")), 0);
}

QTEST_GUILESS_MAIN(TestTrend)
#include "test_trend.moc"
