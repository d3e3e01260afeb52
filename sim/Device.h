#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QRandomGenerator>
#include <array>
#include <deque>
#include <optional>

namespace sim
{

inline constexpr int kModuleCount = 32;
inline constexpr int kChannelCount = 8;
inline constexpr int kAnalogCount = 4;
inline constexpr int kRegisterSize = 8;
inline constexpr int kFirstRelay = 6;

// One stored measurement as the record download carries it: the time stamp
// is kept in the broken-down form the wire uses, the year by its last two digits.
struct Record {
    qint32 index = 0;
    quint16 reading = 0;
    quint8 sensor = 0;
    quint8 year = 0;
    quint8 month = 0;
    quint8 day = 0;
    quint8 hour = 0;
    quint8 minute = 0;
    quint8 second = 0;
};

// The contents of a module's registers. Threshold texts are 0-padded to the
// register size, units blank-filled as the unit command leaves them.
struct ModuleSettings {
    std::array<QByteArray, kAnalogCount> low;
    std::array<QByteArray, kAnalogCount> high;
    std::array<QByteArray, kAnalogCount> unit;
    std::array<quint16, kChannelCount> period{};
};

struct DeviceConfig {
    // Bit m set: module m is on the bus. The MASTER (bit 0) is always present.
    quint32 modules = 0b111;
    // Records each module keeps; the oldest go when the memory is full.
    int memory = 4096;
    quint32 seed = 1;
    // The storing periods of A1..C2 every module starts with instead of the
    // factory ones.
    std::optional<std::array<quint16, kChannelCount>> periods;
    // The device clock at power-on; an invalid value means the computer's local time.
    QDateTime clock;
};

// The state of a measuring system: module settings, relays, a running clock and
// each module's record memory. It knows nothing of the wire; time moves only
// through step(), one device second at a time.
class Device
{
public:
    explicit Device(const DeviceConfig& config = {});

    quint32 moduleMask() const { return modules_; }
    bool present(int module) const;

    const ModuleSettings& settings(int module) const { return settings_.at(module); }
    // The eight bytes of register 1..14 as the register read sends them.
    QByteArray registerBytes(int module, int reg) const;
    // Stores a threshold text of at most eight bytes, 0-padded.
    void setThreshold(int module, int channel, bool high, const QByteArray& text);
    // Stores a unit of at most eight bytes, blank-filled.
    void setUnit(int module, int channel, const QByteArray& unit);
    void setPeriod(int module, int channel, quint16 seconds);

    bool relay(int module, int relay) const;
    void setRelay(int module, int relay, bool on);

    // The present value of a channel: loop current in hundredths of a milliampere
    // for A1..A4, 0 or 1 for the contacts and the relays.
    int value(int module, int channel) const;

    // The device clock is a wall-clock time without a time zone, so setting it
    // or running it across a daylight-saving change never skips an hour.
    QDateTime clock() const { return clock_; }
    void setClock(const QDateTime& time);

    // One device second: the clock moves on, every channel is measured, and a
    // channel whose period divides the clock's seconds stores a record.
    void step();
    qint64 steps() const { return steps_; }

    // Records of a module, oldest first, with consecutive indexes.
    const std::deque<Record>& records(int module) const { return records_.at(module); }
    // Index of the newest record kept, 0 while none is stored.
    qint32 newestIndex(int module) const;

private:
    void measure();
    void store(int module, int channel, const Record& stamp);
    int analogValue(int module, int channel);

    quint32 modules_;
    int memory_;
    QRandomGenerator noise_;
    QDateTime clock_;
    qint64 steps_ = 0;
    std::array<ModuleSettings, kModuleCount> settings_;
    std::array<std::array<bool, 2>, kModuleCount> relays_{};
    std::array<std::array<int, kChannelCount>, kModuleCount> values_{};
    std::array<std::deque<Record>, kModuleCount> records_;
    std::array<qint32, kModuleCount> nextIndex_{};
};

} // namespace sim
