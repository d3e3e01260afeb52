#include "archive/RecordArchive.h"
#include "model/LoopCheck.h"
#include "model/MeasuredRecord.h"
#include "trend/TrendSeries.h"
#include "trend/TrendSet.h"
#include "trend/TrendTime.h"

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

QTEST_GUILESS_MAIN(TestTrend)
#include "test_trend.moc"
