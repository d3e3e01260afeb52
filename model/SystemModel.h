#pragma once

#include <QString>
#include <QtGlobal>
#include <array>

constexpr int ModuleCount = 32; // module 0 is the MASTER, 1..31 the slaves
constexpr int ChannelCount = 8; // A1..A4, B1, B2, C1, C2
constexpr int AnalogCount = 4;  // A1..A4

// The names of the channels 0..7, in the order the protocol numbers them.
extern const std::array<QString, ChannelCount> ChannelNames;

// The system as far as the program knows it. It lives for the whole run:
// discovery and the configuration handlers write it, the passes read it, and
// nothing ever clears it. Every table starts at 0, 0.0 or the empty text.
struct SystemModel {
    quint8 ModulePresent[ModuleCount] = {};
    double LowThreshold[ModuleCount][AnalogCount] = {};
    double HighThreshold[ModuleCount][AnalogCount] = {};
    // 8-bit text: only characters of the program's code page are stored here.
    QString ChannelUnit[ModuleCount][AnalogCount];
    qint32 MeasureInterval[ModuleCount][ChannelCount] = {};
    quint8 RelayState[ModuleCount][2] = {};
    qint32 LastRecord[ModuleCount] = {};
    qint32 ModuleOfListItem[ModuleCount] = {};
};

// True for a module number the tables have an entry for.
constexpr bool IsModule(qint64 m)
{
    return m >= 0 && m < ModuleCount;
}
