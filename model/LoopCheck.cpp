/*
 * Converts a loop current's list text to hundredths of a milliampere and words the warning for a
 * current outside the limits.
 */
#include "model/LoopCheck.h"

#include <cmath>

std::optional<long long> LoopCurrentOfText(QStringView text)
{
    text = text.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    QString dotted = text.toString();
    dotted.replace(u',', u'.');
    bool ok = false;
    const double mA = dotted.toDouble(&ok);
    if (!ok || !std::isfinite(mA))
        return std::nullopt;
    // Rounded rather than cut off, so a product a hair under a whole number still reaches it:
    // "3,59" gives 359.
    return std::llround(mA * 100);
}

QString LoopStateText(LoopState state, long long hundredths)
{
    const QString mA = QString::number(double(hundredths) / 100, 'f', 2);
    switch (state) {
    case LoopState::Broken:
        return QStringLiteral("Przerwana lub otwarta pętla prądowa (%1 mA < 3.6 mA)").arg(mA);
    case LoopState::OverRange:
        return QStringLiteral("Przekroczenie zakresu pętli prądowej (%1 mA > 21 mA)").arg(mA);
    case LoopState::Sound:
        break;
    }
    return {};
}
