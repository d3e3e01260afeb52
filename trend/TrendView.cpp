/*
 * Decides what a trend shows: the time range it opens on and which units hold the two value axes.
 * Choose puts a unit on a side at once, while Update frees the sides of units no longer drawn and
 * fills them from those waiting.
 */
#include "trend/TrendView.h"

#include <algorithm>

TimeRange FirstView(double first, double last, double end, double span)
{
    // Written as a negation so that a NaN end also falls back to the chosen span. Data of 900 s in
    // a day's span gets 45 s on either side.
    if (!(last >= first) || last - first >= span)
        return {end - span, end};
    const double pad = std::max((last - first) / 20, 30.0);
    return {first - pad, last + pad};
}

void AxisSlots::Choose(const QString& unit)
{
    // Removed before it is put in front, so a unit stands in the list once.
    std::erase(recent_, unit);
    recent_.insert(recent_.begin(), unit);
    place(unit);
}

void AxisSlots::place(const QString& unit)
{
    if (SideOf(unit) >= 0)
        return;
    int side = older_;
    for (int s = 0; s < Count; ++s)
        if (!taken_[size_t(s)]) {
            side = s;
            break;
        }
    units_[size_t(side)] = unit;
    taken_[size_t(side)] = true;
    // The other side is now the next to be replaced.
    older_ = (side + 1) % Count;
}

void AxisSlots::Update(const std::vector<QString>& drawn)
{
    auto isDrawn = [&drawn](const QString& u) {
        return std::find(drawn.begin(), drawn.end(), u) != drawn.end();
    };
    // Sides are freed before any is filled, so a waiting unit can move in during the same call.
    for (int s = 0; s < Count; ++s)
        if (taken_[size_t(s)] && !isDrawn(units_[size_t(s)])) {
            taken_[size_t(s)] = false;
            units_[size_t(s)].clear();
        }
    // The latest chosen first, then in the order the channels are drawn.
    std::vector<QString> waiting;
    for (const QString& u : recent_)
        if (isDrawn(u))
            waiting.push_back(u);
    for (const QString& u : drawn)
        if (std::find(waiting.begin(), waiting.end(), u) == waiting.end())
            waiting.push_back(u);
    for (const QString& u : waiting) {
        if (std::all_of(taken_.begin(), taken_.end(), [](bool t) { return t; }))
            break;
        if (SideOf(u) < 0) {
            for (int s = 0; s < Count; ++s)
                if (!taken_[size_t(s)]) {
                    units_[size_t(s)] = u;
                    taken_[size_t(s)] = true;
                    break;
                }
        }
    }
}

int AxisSlots::SideOf(const QString& unit) const
{
    for (int s = 0; s < Count; ++s)
        if (taken_[size_t(s)] && units_[size_t(s)] == unit)
            return s;
    return -1;
}

const QString& AxisSlots::UnitOf(int side, bool& shown) const
{
    shown = side >= 0 && side < Count && taken_[size_t(side)];
    // Static, because the function returns a reference that must outlive the call.
    static const QString none;
    return shown ? units_[size_t(side)] : none;
}
