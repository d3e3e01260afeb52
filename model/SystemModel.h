#pragma once

#include <QString>
#include <QtGlobal>
#include <array>
#include <vector>

constexpr int ModuleCount = 32; // module 0 is the MASTER, 1..31 the slaves
constexpr int ChannelCount = 8; // A1..A4, B1, B2, C1, C2
constexpr int AnalogCount = 4;  // A1..A4
constexpr int RelayCount = 2;   // C1, C2

// The names of the channels 0..7, in the order the protocol numbers them.
extern const std::array<QString, ChannelCount> ChannelNames;

// A table with one entry per module, and one per module and channel.
template <typename T> using PerModule = std::array<T, ModuleCount>;
template <typename T> using PerAnalog = PerModule<std::array<T, AnalogCount>>;
template <typename T> using PerChannel = PerModule<std::array<T, ChannelCount>>;

// The system as far as the program knows it. It lives for the whole run:
// discovery and the configuration handlers write it, the passes read it, and
// nothing ever clears it. Every table starts at 0, 0.0, false or the empty text.
struct SystemModel {
    PerModule<bool> ModulePresent{};
    PerAnalog<double> LowThreshold{};
    PerAnalog<double> HighThreshold{};
    // 8-bit text: only characters of the program's code page are stored here.
    PerAnalog<QString> ChannelUnit{};
    PerChannel<qint32> MeasureInterval{};
    // [m][0] is C1, [m][1] is C2; 1 on, 0 off. Kept as the module reported it,
    // so that a state other than 0 and 1 is not mistaken for either.
    PerModule<std::array<quint8, RelayCount>> RelayState{};
    PerModule<qint32> LastRecord{};
    PerModule<qint32> ModuleOfListItem{};

    bool IsPresent(int m) const { return m >= 0 && m < ModuleCount && ModulePresent[size_t(m)]; }
    // The present modules in ascending order, the MASTER first.
    std::vector<int> PresentModules() const;
};

// True for a module number the tables have an entry for.
constexpr bool IsModule(qint64 m)
{
    return m >= 0 && m < ModuleCount;
}
