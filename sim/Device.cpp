#include "sim/Device.h"

#include <QTimeZone>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace sim
{
namespace
{

QByteArray Padded(QByteArray text, char fill)
{
    text.truncate(kRegisterSize);
    return text.leftJustified(kRegisterSize, fill);
}

// What a module is set to when it leaves the factory: four analog inputs with
// different scales, so that a new user sees several kinds of values.
ModuleSettings FactorySettings()
{
    struct Analog {
        const char* low;
        const char* high;
        QByteArray unit;
        quint16 period;
    };
    const std::array<Analog, kAnalogCount> analog{{
        {"0", "100", "%", 5},
        {"0", "10", "bar", 10},
        {"-50", "150", "\260C", 15}, // "°C" in Windows-1250
        {"4", "20", "mA", 30},
    }};
    ModuleSettings settings;
    for (int k = 0; k < kAnalogCount; ++k) {
        settings.low[k] = Padded(analog[k].low, '\0');
        settings.high[k] = Padded(analog[k].high, '\0');
        settings.unit[k] = Padded(analog[k].unit, ' ');
        settings.period[k] = analog[k].period;
    }
    // B1, B2 and C1 every minute; C2 not stored, to show what a period of 0 does.
    settings.period[4] = 60;
    settings.period[5] = 60;
    settings.period[6] = 60;
    settings.period[7] = 0;
    return settings;
}

QDateTime WallClock(const QDateTime& time)
{
    const QTime t = time.time();
    return QDateTime(time.date(), QTime(t.hour(), t.minute(), t.second()), QTimeZone::utc());
}

} // namespace

Device::Device(const DeviceConfig& config)
    : modules_(config.modules | 1u), memory_(std::max(1, config.memory)), noise_(config.seed),
      clock_(WallClock(config.clock.isValid() ? config.clock : QDateTime::currentDateTime()))
{
    ModuleSettings factory = FactorySettings();
    if (config.periods)
        factory.period = *config.periods;
    settings_.fill(factory);
    nextIndex_.fill(1);
    measure();
}

bool Device::present(int module) const
{
    return module >= 0 && module < kModuleCount && (modules_ >> module & 1u) != 0;
}

QByteArray Device::registerBytes(int module, int reg) const
{
    const ModuleSettings& s = settings_.at(module);
    if (reg >= 1 && reg <= 4)
        return s.low.at(reg - 1);
    if (reg >= 5 && reg <= 8)
        return s.high.at(reg - 5);
    if (reg >= 9 && reg <= 12)
        return s.unit.at(reg - 9);
    QByteArray bytes;
    if (reg == 13 || reg == 14) {
        const int first = reg == 13 ? 0 : 4;
        for (int k = first; k < first + 4; ++k) {
            bytes.append(char(s.period[k] >> 8));
            bytes.append(char(s.period[k] & 0xff));
        }
    }
    return bytes;
}

void Device::setThreshold(int module, int channel, bool high, const QByteArray& text)
{
    ModuleSettings& s = settings_.at(module);
    (high ? s.high : s.low).at(channel) = Padded(text, '\0');
}

void Device::setUnit(int module, int channel, const QByteArray& unit)
{
    settings_.at(module).unit.at(channel) = Padded(unit, ' ');
}

void Device::setPeriod(int module, int channel, quint16 seconds)
{
    settings_.at(module).period.at(channel) = seconds;
}

bool Device::relay(int module, int relay) const
{
    return relays_.at(module).at(relay);
}

void Device::setRelay(int module, int relay, bool on)
{
    relays_.at(module).at(relay) = on;
    values_.at(module).at(kFirstRelay + relay) = on ? 1 : 0;
}

int Device::value(int module, int channel) const
{
    return values_.at(module).at(channel);
}

void Device::setClock(const QDateTime& time)
{
    clock_ = WallClock(time);
}

void Device::step()
{
    clock_ = clock_.addSecs(1);
    ++steps_;
    measure();
    const qint64 seconds = clock_.toSecsSinceEpoch();
    // The time stamp is the same for every record of this second: a system of
    // many modules storing every second would otherwise spend its time taking
    // the clock apart.
    const QDate date = clock_.date();
    const QTime time = clock_.time();
    Record stamp;
    stamp.year = quint8(date.year() % 100);
    stamp.month = quint8(date.month());
    stamp.day = quint8(date.day());
    stamp.hour = quint8(time.hour());
    stamp.minute = quint8(time.minute());
    stamp.second = quint8(time.second());
    for (int m = 0; m < kModuleCount; ++m) {
        if (!present(m))
            continue;
        for (int k = 0; k < kChannelCount; ++k) {
            const quint16 period = settings_[m].period[k];
            if (period != 0 && seconds % period == 0)
                store(m, k, stamp);
        }
    }
}

qint32 Device::newestIndex(int module) const
{
    const std::deque<Record>& list = records_.at(module);
    return list.empty() ? 0 : list.back().index;
}

void Device::measure()
{
    const qint64 t = steps_;
    for (int m = 0; m < kModuleCount; ++m) {
        if (!present(m))
            continue;
        std::array<int, kChannelCount>& v = values_[m];
        for (int k = 0; k < kAnalogCount; ++k)
            v[k] = analogValue(m, k);
        v[4] = int(t / (17 + m) % 2);
        v[5] = int((t + 11LL * m) / 43 % 2);
        v[6] = relays_[m][0] ? 1 : 0;
        v[7] = relays_[m][1] ? 1 : 0;
    }
}

// A slow wave of its own for every input, with a little noise on top, kept
// inside the 4-20 mA loop range.
int Device::analogValue(int module, int channel)
{
    const double period = 120.0 + 40.0 * channel + 9.0 * module;
    const double phase = 0.7 * module + 1.3 * channel;
    const double wave = std::sin(2.0 * std::numbers::pi * double(steps_) / period + phase);
    const int noise = noise_.bounded(-12, 13);
    return std::clamp(int(std::lround(1200.0 + 650.0 * wave)) + noise, 400, 2000);
}

void Device::store(int module, int channel, const Record& stamp)
{
    std::deque<Record>& list = records_[module];
    qint32& next = nextIndex_[module];
    // Indexes travel as 32-bit signed numbers. Starting again from 1 with an
    // empty memory lets a client whose index is now too high start over.
    if (next == std::numeric_limits<qint32>::max()) {
        list.clear();
        next = 1;
    }
    Record record = stamp;
    record.index = next++;
    record.reading = quint16(values_[module][channel]);
    record.sensor = quint8(module * kChannelCount + channel);
    list.push_back(record);
    if (list.size() > size_t(memory_))
        list.pop_front();
}

} // namespace sim
