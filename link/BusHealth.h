#pragma once

#include <QString>
#include <QtGlobal>
#include <array>
#include <functional>
#include <vector>

// How each module of the bus answers: the time of its last good exchange, its
// reply times (median of the latest, and the worst), its repeats (replies
// holding "ERROR" or "TIMEOUT") and its failures (no usable reply: the link
// failed, or the repeats ran out). The link tells it of every exchange; that
// costs a few stores, so it is always on.
class BusHealth
{
public:
    enum class Outcome { Reply, Repeat, Failure };
    static constexpr size_t Samples = 256; // the latest reply times kept for the median

    struct Module {
        qint64 lastGoodMs = -1;    // ms since the epoch; -1: never
        qint64 earlierGoodMs = -1; // the one before it
        qint64 exchanges = 0;
        qint64 repeats = 0;
        qint64 failures = 0;
        qint64 worstUs = 0;
        std::array<qint32, Samples> replyUs{};
        size_t samples = 0; // all replies timed, the latest Samples of them kept
    };

    // `nowMs`: the clock, ms since the epoch (tests give their own).
    explicit BusHealth(std::function<qint64()> nowMs = {});

    // The module the command went to (protocol's ModuleOfCommand), how long
    // the exchange took and how it ended.
    void Exchanged(const QString& command, qint64 micros, Outcome outcome);
    void Exchanged(int module, qint64 micros, Outcome outcome);

    // The reply of the command's last exchange holds "ERROR" or "TIMEOUT" and
    // the command is written again: that exchange was a repeat, no good one.
    void Repeated(const QString& command);

    const Module& Of(int module) const;
    // The median of the latest reply times, in microseconds; -1 without any.
    qint64 MedianUs(int module) const;
    qint64 NowMs() const;

    // The module's health in a few lines, for the tooltip of its row.
    QString Describe(int module) const;

private:
    std::function<qint64()> nowMs_;
    std::vector<Module> modules_;
};

// A time in ms as the health window shows it ("12.3 ms", "—" for none).
QString HealthMs(qint64 micros);
