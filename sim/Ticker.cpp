#include "sim/Ticker.h"

#include <algorithm>

namespace sim
{
namespace
{

// Seconds made up in one go at most, so that replies keep flowing while a
// fast scale catches up.
constexpr qint64 kMaxCatchUp = 20000;

} // namespace

Ticker::Ticker(Device& device, int tickMs, QObject* parent)
    : QObject(parent), device_(device), tickMs_(std::max(1, tickMs))
{
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(std::clamp(tickMs_, 5, 100));
    connect(&timer_, &QTimer::timeout, this, &Ticker::catchUp);
}

void Ticker::start()
{
    elapsed_.start();
    done_ = 0;
    timer_.start();
}

void Ticker::catchUp()
{
    const qint64 due = elapsed_.elapsed() / tickMs_;
    const qint64 steps = std::min(due - done_, kMaxCatchUp);
    for (qint64 i = 0; i < steps; ++i)
        device_.step();
    done_ += std::max<qint64>(steps, 0);
}

} // namespace sim
