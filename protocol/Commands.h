#pragma once

#include <QChar>
#include <QString>
#include <QtGlobal>
#include <optional>

// Every command line the client sends, built from typed values: the command
// word, then each field followed by ".". This is the only place where a
// command's text is put together.

// The registers of a module that discovery reads with "M".
namespace Register
{
constexpr int LowThreshold(int channel)
{
    return 1 + channel;
} // A1..A4: 1..4
constexpr int HighThreshold(int channel)
{
    return 5 + channel;
} // A1..A4: 5..8
constexpr int Unit(int channel)
{
    return 9 + channel;
} // A1..A4: 9..12
constexpr int AnalogPeriods = 13; // periods of A1..A4, 16 bits each
constexpr int OtherPeriods = 14;  // periods of B1, B2, C1, C2
} // namespace Register

// The relays as the model counts them (RelayState[m][relay]) and the channel
// each one is on the wire.
enum class Relay { C1 = 0, C2 = 1 };
constexpr int RelayChannel(Relay relay)
{
    return relay == Relay::C1 ? 6 : 7;
}

// Which end of the 4-20 mA loop a threshold belongs to.
enum class ThresholdEnd { At4mA = 0, At20mA = 1 };

// The channel field that asks for all eight channels at once.
constexpr int AllChannels = 255;

// Characters of the unit field of "TJ", blank-filled or cut to this length.
constexpr int UnitLength = 8;

namespace Cmd
{
QString ScanModules();                                 // "SM0."
QString ReadRegister(int module, int reg);             // "M" m "." r ".1."
QString ReadChannel(int module, int channel);          // "CR" m "." k "."
QString ReadAllChannels(int module);                   // "CR" m ".255."
QString ReadRecords(int module, qint32 newestFetched); // "RND" m "." n "."
QString SwitchRelay(int module, Relay relay, bool on); // "QS" m "." 6|7 "." 1|0 "."
// "TP" m "." k "." w "." v ".": v as ThresholdText writes it.
QString SetThreshold(int module, int channel, ThresholdEnd end, double value);
// "TJ" m "." k "." u ".": u is UnitField(unit).
QString SetUnit(int module, int channel, const QString& unit);
QString SetPeriod(int module, int channel, qint32 seconds); // "TA" m "." k "." n "."
QString ReadClock();                                        // "TGC0."
QString SetClock(const QString& date, const QString& time); // "TC" d "." t "."
} // namespace Cmd

// The unit field of "TJ": cut or filled with blanks to 8 characters. The
// module keeps exactly this text.
QString UnitField(const QString& unit);

// The first character of an operator's text that would change what a command
// says if it went out inside a field: "." ends the field, a control character
// (CR and LF among them) breaks the line. None when the text can go out as it
// stands. The builders of "TJ" and "TC" refuse such a text with an Error;
// callers check it first to name the cell or field in their message.
std::optional<QChar> ForbiddenFieldChar(const QString& text);

// How a forbidden character is named in a message: "." in quotes, a control
// character by its code.
QString DescribeFieldChar(QChar c);

// The threshold a module keeps after "TP": the value as ThresholdText wrote it,
// read back. A value that has no such text (not finite) is kept as it is.
double ThresholdAsSent(double value);

// The module a command line is meant for: its first field, after the command
// word; the MASTER's for the clock commands. None for a line that is no
// command of the program's.
std::optional<int> ModuleOfCommand(const QString& command);
