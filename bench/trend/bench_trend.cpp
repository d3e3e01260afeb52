// bench_trend [records]: the trend window's figures beside their goals.
//
// 1. Redraw while panning, 8 channels of a day at 1 s (86,400 points each) and
//    of 30 days (2,592,000 each): the trend window TTrendForm (QCustomPlot) as
//    the program draws, decimation per pixel column included; QCustomPlot on
//    the whole points (its own sampling); Qt Charts on the same decimated
//    points (when its package is installed). A frame is one step of the pan,
//    the points made again and the widget painted at once.
// 2. Memory of the open 30-day trend of 8 channels per point: what its series
//    hold, and the growth of the process's RSS while they fill.
// 3. Opening one channel's last 24 hours from an archive of 10,000,000
//    records (or the count given) to the first frame drawn.
// 4. Live records into that window: a reply's records a turn, drawn.
// 5. What the bus health costs an exchange: BusHealth::Exchanged as the link
//    calls it, clock and module of the command included.
//
// Offscreen unless QT_QPA_PLATFORM says otherwise. Asserts nothing.
#include "archive/ArchiveRange.h"
#include "archive/RecordArchive.h"
#include "common/ResidentMemory.h"
#include "link/BusHealth.h"
#include "trend/TrendSet.h"
#include "trend/TrendTime.h"
#include "ui/TrendFrm.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cmath>
#include <cstdio>
#include <qcustomplot.h>

#ifdef TELVARO_HAVE_QTCHARTS
#include <QChart>
#include <QChartView>
#include <QDateTimeAxis>
#include <QLineSeries>
#include <QValueAxis>
#endif

namespace
{

constexpr int Channels = 8;
constexpr int Frames = 60;

double Wave(int channel, size_t i)
{
    return 50 + 30 * std::sin(double(i) * (0.0007 + channel * 0.0001)) +
           5 * std::sin(double(i) * 0.37 + channel) + (i % 7919 == 0 ? 40 : 0);
}

void Fill(TrendChannel& c, int channel, size_t points, double start)
{
    c.series.Reserve(points);
    for (size_t i = 0; i < points; ++i)
        c.series.Append(start + double(i), Wave(channel, i));
}

// Pans across the whole span, a tenth of the view a frame; ms per frame.
template <typename Draw> double Pan(double start, double span, double view, Draw draw)
{
    QElapsedTimer clock;
    clock.start();
    for (int f = 0; f < Frames; ++f) {
        const double t0 = start + std::fmod(f * view / 10, span - view);
        draw(t0, t0 + view);
    }
    return double(clock.nsecsElapsed()) / 1e6 / Frames;
}

void Redraw(size_t points, double goalMs)
{
    const double start = DeviceSecondsOf(QDateTime::currentDateTime()) - double(points);
    const double span = double(points);
    const double view = span / 4; // a quarter of the whole shown, panned along

    TTrendForm form(nullptr, {});
    const long before = long(ResidentBytes() / 1024);
    for (int k = 0; k < Channels; ++k) {
        TrendChoice c{1, k, QStringLiteral("Slave 1 %1").arg(k), k < 4 ? "bar" : "°C"};
        form.AddChannel(c);
        Fill(const_cast<TrendChannel&>(form.Channels()[size_t(k)]), k, points, start);
    }
    const long after = long(ResidentBytes() / 1024);
    form.resize(1280, 720);
    form.show();
    QCoreApplication::processEvents();
    QCustomPlot* plot = form.Plot();
    const double window = Pan(start, span, view, [&](double t0, double t1) {
        form.ShowRange(t0, t1);
        plot->replot(QCustomPlot::rpImmediateRefresh);
    });
    std::printf("1.  %d channels x %zu points, plot %d px wide, pan of a quarter of the span:\n",
                Channels, points, plot->axisRect()->width());
    std::printf("    trend window (QCustomPlot, decimated per pixel column): %.2f ms per frame "
                "(goal: at most %.0f ms)\n",
                window, goalMs);

    // The same plot on the whole points, QCustomPlot sampling them itself.
    {
        QCustomPlot raw;
        raw.resize(plot->size());
        for (int k = 0; k < Channels; ++k) {
            QCPGraph* g = raw.addGraph();
            QVector<QCPGraphData> data;
            const TrendSeries& s = form.Channels()[size_t(k)].series;
            data.reserve(qsizetype(s.Size()));
            for (size_t i = 0; i < s.Size(); ++i)
                data.append({s.Time(i), s.Value(i)});
            g->data()->set(data, true);
        }
        raw.show();
        raw.yAxis->setRange(0, 130);
        const double ms = Pan(start, span, view, [&](double t0, double t1) {
            raw.xAxis->setRange(t0, t1);
            raw.replot(QCustomPlot::rpImmediateRefresh);
        });
        std::printf("    QCustomPlot on all points (its adaptive sampling, no decimation of ours): "
                    "%.2f ms per frame\n",
                    ms);
    }
#ifdef TELVARO_HAVE_QTCHARTS
    {
        auto* chart = new QChart;
        chart->legend()->hide();
        auto* x = new QValueAxis;
        auto* y = new QValueAxis;
        y->setRange(0, 130);
        chart->addAxis(x, Qt::AlignBottom);
        chart->addAxis(y, Qt::AlignLeft);
        std::vector<QLineSeries*> lines;
        for (int k = 0; k < Channels; ++k) {
            auto* l = new QLineSeries;
            chart->addSeries(l);
            l->attachAxis(x);
            l->attachAxis(y);
            lines.push_back(l);
        }
        QChartView view2(chart);
        view2.resize(plot->size());
        view2.show();
        QCoreApplication::processEvents();
        const int columns = plot->axisRect()->width();
        std::vector<TrendPoint> decimated;
        const double ms = Pan(start, span, view, [&](double t0, double t1) {
            x->setRange(t0, t1);
            for (int k = 0; k < Channels; ++k) {
                Decimate(form.Channels()[size_t(k)].series, t0, t1, columns, decimated);
                QList<QPointF> pts;
                pts.reserve(qsizetype(decimated.size()));
                for (const TrendPoint& p : decimated)
                    pts.append({p.t, p.v});
                lines[size_t(k)]->replace(pts);
            }
            view2.repaint();
        });
        std::printf("    Qt Charts on the same decimated points (QLineSeries::replace, "
                    "QChartView painted): %.2f ms per frame\n",
                    ms);
    }
#else
    std::printf("    Qt Charts: not installed (qt6-charts-dev), not measured\n");
#endif
    if (points > 1'000'000) {
        const double held =
            double(form.Channels().MemoryBytes()) / double(form.Channels().Points());
        const double rss = double(after - before) * 1024 / double(form.Channels().Points());
        std::printf(
            "2.  open %d-channel trend of %zu points each: %.2f bytes per point held by its "
            "series, %.2f bytes per point of RSS growth while they filled (goal: at most "
            "16)\n",
            Channels, points, held, rss);
    }
}

void OpenFromArchive(size_t records)
{
    QTemporaryDir dir;
    ArchiveSettings settings;
    settings.file = dir.filePath(QStringLiteral("archiwum.sqlite"));
    const int sensors = 12;
    const size_t seconds = records / sensors;
    const double end = DeviceSecondsOf(QDateTime::currentDateTime());
    const double start = end - double(seconds);
    QElapsedTimer clock;
    clock.start();
    {
        RecordArchive archive(settings);
        archive.Open();
        archive.SetMaster(QStringLiteral("127.0.0.1:1001"));
        std::vector<MeasuredRecord> batch;
        for (size_t s = 0; s < seconds; ++s) {
            const QDateTime t = DeviceDateTime(start + double(s));
            for (int k = 0; k < sensors; ++k) {
                MeasuredRecord r;
                r.sensor = 8 + k;
                r.yearMonth = (t.date().year() - 2000) * 16 + t.date().month();
                r.day = t.date().day();
                r.hour = t.time().hour();
                r.minute = t.time().minute();
                r.second = t.time().second();
                r.reading = 400 + qint64((s * 7 + size_t(k) * 131) % 1601);
                r.value = QString::number(double(r.reading - 400) / 16, 'f', 3);
                r.unit = QStringLiteral("%");
                r.current = QString::number(double(r.reading) / 100, 'f', 2);
                batch.push_back(std::move(r));
            }
            if (batch.size() >= 60'000 || s + 1 == seconds) {
                archive.Store(batch, nullptr);
                batch.clear();
            }
        }
        std::printf("3.  archive of %lld records made in %.1f s\n", archive.Count(),
                    double(clock.elapsed()) / 1000);
    }
    ArchiveRangeReader reader;
    TrendSources sources;
    sources.reader = &reader;
    sources.settings = [&settings] { return settings; };
    sources.master = [] { return QStringLiteral("127.0.0.1:1001"); };
    clock.restart();
    TTrendForm form(nullptr, sources);
    form.resize(1280, 720);
    form.AddChannel({1, 0, QStringLiteral("Slave 1 A1"), QStringLiteral("%")});
    form.show();
    form.Plot()->replot(QCustomPlot::rpImmediateRefresh);
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    std::printf("    one channel's last 24 hours (%zu points) out of %zu records, window to first "
                "frame: %.1f ms (goal: at most 150 ms)\n",
                form.Channels()[0].series.Size(), records, ms);

    // Live: one reply's records a turn (700, of 12 sensors, the shown one
    // among them) handed to the open window, which follows its newest point.
    constexpr int Turns = 200;
    std::vector<std::vector<MeasuredRecord>> replies(Turns);
    for (int turn = 0; turn < Turns; ++turn)
        for (int i = 0; i < 700; ++i) {
            const QDateTime t = DeviceDateTime(end + 1 + turn * 60 + i / sensors);
            MeasuredRecord r;
            r.sensor = 8 + i % sensors;
            r.yearMonth = (t.date().year() - 2000) * 16 + t.date().month();
            r.day = t.date().day();
            r.hour = t.time().hour();
            r.minute = t.time().minute();
            r.second = t.time().second();
            r.scaled = double(i % 1601) / 16;
            r.value = QString::number(r.scaled, 'f', 3);
            replies[size_t(turn)].push_back(std::move(r));
        }
    clock.restart();
    for (const auto& reply : replies) {
        form.Take(reply);
        form.Plot()->replot(QCustomPlot::rpImmediateRefresh);
    }
    std::printf("4.  live records into the open trend, one reply of 700 records a turn, redrawn: "
                "%.2f ms a turn (goal: well inside a frame, 16 ms)\n",
                double(clock.nsecsElapsed()) / 1e6 / Turns);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const size_t records = argc > 1 ? size_t(std::atoll(argv[1])) : 10'000'000;
    std::printf("bench_trend on platform \"%s\"\n", qPrintable(QGuiApplication::platformName()));
    Redraw(86'400, 16);
    Redraw(2'592'000, 33);
    OpenFromArchive(records);

    BusHealth health;
    const QString commands[] = {QStringLiteral("RND17.123456."), QStringLiteral("CR3.255."),
                                QStringLiteral("M5.13.1.")};
    constexpr int Calls = 3'000'000;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < Calls; ++i)
        health.Exchanged(commands[i % 3], 1500 + i % 977, BusHealth::Outcome::Reply);
    std::printf("5.  bus health: %.0f ns an exchange (the download's exchange of a full reply: "
                "about 2,500,000 ns)\n",
                double(clock.nsecsElapsed()) / Calls);
    return 0;
}
