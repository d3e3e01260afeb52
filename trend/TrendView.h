#pragma once

#include <QString>
#include <array>
#include <vector>

// A range of the time axis, in seconds of the device's clock.
struct TimeRange {
    double from = 0;
    double to = 0;
};

// The range a trend opens on. The data there is, first..last, fills the plot
// when it covers less than the span chosen (a quarter of an hour of records
// in a day's span would be a bar a few pixels wide), with a twentieth of its
// length on either side, half a minute at least; otherwise the span ending at
// `end`.
TimeRange FirstView(double first, double last, double end, double span);

// The value axes of a trend: every unit has one, but two at most are shown,
// on the left and on the right; the others wait until the operator chooses
// one of their channels. A shown unit keeps its side; a chosen unit takes the
// side chosen longer ago (or a free one); a side whose unit has no channel
// drawn any more is taken by the unit chosen most recently of those drawn
// without a side.
class AxisSlots
{
public:
    static constexpr int Count = 2; // 0 left, 1 right

    void Choose(const QString& unit);
    // The units that have a channel drawn; sides of the others are freed and
    // filled again.
    void Update(const std::vector<QString>& drawn);
    // The side of `unit`, or -1 when it is not shown.
    int SideOf(const QString& unit) const;
    // The unit of a side; `shown` false when the side is free.
    const QString& UnitOf(int side, bool& shown) const;

private:
    void place(const QString& unit);

    std::array<QString, Count> units_;
    std::array<bool, Count> taken_{};
    std::vector<QString> recent_; // units chosen, the latest first
    int older_ = 0;               // the side chosen longer ago
};
