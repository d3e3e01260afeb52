#include "sim/Ticker.h"

#include <algorithm>

namespace sim
{
namespace
{

// Device-seconds made up in one go at most, so that replies keep flowing
// while a fast scale catches up. Shared by all devices: many MASTERs at a
// fast scale catch up in smaller steps each.
constexpr qint64 kMaxCatchUp = 20000;

} // namespace

Ticker::Ticker(Device& device, int tickMs, QObject* parent)
    : Ticker(std::vector<Device*>{&device}, tickMs, parent)
{
}

Ticker::Ticker(std::vector<Device*> devices, int tickMs, QObject* parent)
    : QObject(parent), devices_(std::move(devices)), tickMs_(std::max(1, tickMs))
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
    qint64 due = elapsed_.elapsed() / tickMs_;
    if (limit_ >= 0)
        due = std::min(due, limit_);
    const qint64 budget = std::max<qint64>(1, kMaxCatchUp / qint64(devices_.size()));
    const qint64 steps = std::min(due - done_, budget);
    for (qint64 i = 0; i < steps; ++i) {
        for (Device* device : devices_)
            device->step();
    }
    done_ += std::max<qint64>(steps, 0);
    if (limit_ >= 0 && done_ >= limit_)
        timer_.stop();
}

} // namespace sim
