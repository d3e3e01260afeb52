#pragma once

#include <QString>
#include <QStringView>
#include <optional>

// The usual alarm limits of a 4-20 mA loop: below 3.6 mA the loop is broken
// or open, above 21 mA the sensor is over its range. The currents come in
// hundredths of a milliampere, as the modules send them, and are compared as
// such, so 3.60 mA is a sound loop and 3.59 mA a broken one.
enum class LoopState { Sound, Broken, OverRange };

constexpr int LoopBrokenBelow = 360; // hundredths of a mA
constexpr int LoopOverAbove = 2100;  // hundredths of a mA

constexpr LoopState LoopStateOf(long long hundredths)
{
    if (hundredths < LoopBrokenBelow)
        return LoopState::Broken;
    if (hundredths > LoopOverAbove)
        return LoopState::OverRange;
    return LoopState::Sound;
}

// The loop current of a list's "Prąd pętli [mA]" text ("3.59", or with a
// decimal comma) in hundredths; nothing when the text holds no current.
std::optional<long long> LoopCurrentOfText(QStringView text);

// What the operator is told of a loop that is not sound ("Przerwana lub
// otwarta pętla prądowa (3.59 mA < 3.6 mA)"); empty for a sound loop.
QString LoopStateText(LoopState state, long long hundredths);
