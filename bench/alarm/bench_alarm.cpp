// What the alarms cost the download path: AlarmEvaluator::Records on replies
// of 700 records across the 256 channels of 32 modules, with limits on every
// channel and on none, and LiveAnalog per preview value. The goal is 1 % of
// the path's time per record (README, bench_path figure 3: about 1 us of the
// whole program's CPU a record), so under 10 ns a value.
//
// bench_alarm [records]   (5,000,000 at first, some 5.4 device hours of each
// channel; each pass evaluates them anew)

#include "alarm/AlarmEvaluator.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace
{

const QString Master = QStringLiteral("127.0.0.1:10001");
constexpr size_t ReplySize = 700;
constexpr int Passes = 5;
constexpr double GoalNs = 10;

// How the values go. Typical: a slow wave inside L..H (20..80) with an
// excursion beyond H for two minutes an hour, a broken loop for 3 s every six
// hours, a contact in its alarming state for a minute an hour. Restless: a
// wave that stays beyond H or L half the time, the contacts changing every
// minute: far more events than a plant has, each costing its texts.
enum class Values { Typical, Restless };

// Record `i` of the stream: 256 channels in turn, a device second each round.
void Fill(MeasuredRecord& r, size_t i, Values values)
{
    const qint64 second = qint64(i / 256);
    r.sensor = qint32(i % 256);
    r.yearMonth = 25 * 16 + 6;
    r.day = 1 + int(second / 86400);
    r.hour = int(second / 3600 % 24);
    r.minute = int(second / 60 % 60);
    r.second = int(second % 60);
    r.receivedMs = 1'750'000'000'000 + second * 1000;
    const qint64 phase = (second + r.sensor * 13) % 3600;
    if (r.sensor % 8 < 4) {
        double value;
        bool broken;
        if (values == Values::Typical) {
            value = phase < 120 ? 90 : 50 + 25 * std::sin(double(second) / 600 + r.sensor);
            broken = (second + r.sensor * 13) % 21600 < 3;
        } else {
            value = 50 + 40 * std::sin(double(second) / 600 + r.sensor);
            broken = phase < 3;
        }
        r.scaled = value;
        r.reading = broken ? 200 : qint64(400 + value * 16);
    } else {
        r.reading = values == Values::Typical ? phase < 60 : (second / 60 + r.sensor) % 2;
        r.scaled = 0;
    }
}

std::vector<ChannelLimits> EveryChannel()
{
    std::vector<ChannelLimits> all;
    for (int m = 0; m < 32; ++m)
        for (int k = 0; k < 8; ++k) {
            ChannelLimits l;
            l.master = Master;
            l.module = m;
            l.channel = k;
            if (k < 4) {
                l.lowLow = 5;
                l.low = 20;
                l.high = 80;
                l.highHigh = 95;
                l.deadband = 1;
                l.delaySeconds = 10;
            } else {
                l.alarmingState = 1;
                l.delaySeconds = 5;
            }
            all.push_back(l);
        }
    return all;
}

struct Figure {
    double nsPerValue;
    size_t events;
};

// The best of the passes, each on a new evaluator. The replies are made
// outside the timed calls.
Figure RecordsPerValue(size_t count, Values values, const std::vector<ChannelLimits>& limits)
{
    double best = 1e300;
    size_t events = 0;
    std::vector<char> isNew;
    std::vector<MeasuredRecord> reply(ReplySize);
    for (int pass = 0; pass < Passes; ++pass) {
        AlarmEvaluator alarms(Master);
        std::vector<AlarmEvent> out;
        alarms.SetLimits(limits, 0, out);
        QElapsedTimer clock;
        qint64 ns = 0;
        for (size_t at = 0; at < count; at += ReplySize) {
            reply.resize(std::min(ReplySize, count - at));
            for (size_t j = 0; j < reply.size(); ++j)
                Fill(reply[j], at + j, values);
            clock.start();
            alarms.Records(reply, isNew, out);
            ns += clock.nsecsElapsed();
        }
        best = std::min(best, double(ns) / double(count));
        events = out.size();
    }
    return {best, events};
}

Figure LivePerValue(const std::vector<ChannelLimits>& limits, size_t values)
{
    double best = 1e300;
    size_t events = 0;
    for (int pass = 0; pass < Passes; ++pass) {
        AlarmEvaluator alarms(Master);
        std::vector<AlarmEvent> out;
        alarms.SetLimits(limits, 0, out);
        QElapsedTimer clock;
        clock.start();
        for (size_t i = 0; i < values; ++i) {
            const qint64 tick = qint64(i / 128);
            const qint32 module = qint32(i / 4 % 32);
            const qint32 k = qint32(i % 4);
            const double value =
                (tick + module * 7 + k) % 3600 < 120 ? 90 : 50 + double((tick + k) % 50) / 2;
            alarms.LiveAnalog(module, k, value, 1200, tick * 1000, out);
        }
        best = std::min(best, double(clock.nsecsElapsed()) / double(values));
        events = out.size();
    }
    return {best, events};
}

void Print(const char* what, const Figure& f)
{
    std::printf("%-66s %6.2f ns a value  (goal < %.0f ns)  %s  [%zu events]\n", what, f.nsPerValue,
                GoalNs, f.nsPerValue < GoalNs ? "met" : "NOT MET", f.events);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const size_t count =
        argc > 1 ? size_t(std::max(1LL, QByteArray(argv[1]).toLongLong())) : size_t(5'000'000);
    const std::vector<ChannelLimits> every = EveryChannel();
    std::printf("bench_alarm: %zu records of 256 channels in replies of %zu, best of %d passes\n",
                count, ReplySize, Passes);
    std::printf("goal: 1 %% of the download path's ~1 us of CPU a record (bench_path figure 3)\n");
    Print("records, limits on every channel, typical values",
          RecordsPerValue(count, Values::Typical, every));
    Print("records, limits on every channel, restless values (worst case)",
          RecordsPerValue(count, Values::Restless, every));
    Print("records, limits on none", RecordsPerValue(count, Values::Typical, {}));
    Print("live values (A1..A4 of 32 modules), limits on every channel",
          LivePerValue(every, count));
    Print("live values, limits on none", LivePerValue({}, count));
    return 0;
}
