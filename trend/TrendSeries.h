#pragma once

#include <QtGlobal>
#include <cmath>
#include <cstdint>
#include <vector>

// A point to draw: seconds on the device's clock (TrendTime.h) and a value.
struct TrendPoint {
    double t = 0;
    double v = 0;
};

// One channel's points in time order: a time (8 bytes) and a value (4 bytes)
// each, and the places of the minimum and maximum of every block of
// BlockSize points (8 bytes a block), so that the extremes of a pixel column
// of a month-long trend are found without reading all its points.
class TrendSeries
{
public:
    static constexpr size_t BlockSize = 64;

    size_t Size() const { return t_.size(); }
    bool Empty() const { return t_.empty(); }
    double Time(size_t i) const { return t_[i]; }
    double Value(size_t i) const { return double(v_[i]); }
    const double* Times() const { return t_.data(); }

    void Reserve(size_t points);
    void Clear();
    // Appends a point; a point earlier than the last is merged into its place
    // (batches from Add are cheaper), and a point already held (the same time
    // and value) is kept once.
    void Append(double t, double v);
    // Adds points in any order: sorted, merged and kept once, as Append does.
    void Add(std::vector<TrendPoint> points);

    // The first point at or after t.
    size_t LowerBound(double t) const;
    // The places of the least and greatest value in [begin, end) (begin < end).
    struct Extremes {
        size_t min = 0, max = 0;
    };
    Extremes MinMax(size_t begin, size_t end) const;
    // The point nearest to t; Size() when there is none.
    size_t Nearest(double t) const;

    size_t MemoryBytes() const;

private:
    void rebuildBlocks(size_t fromPoint);
    void extendBlocks();

    struct Block {
        std::uint32_t min = 0, max = 0;
    };
    std::vector<double> t_;
    std::vector<float> v_;
    std::vector<Block> blocks_; // one a full block of points
};

// The points that draw [t0, t1) of `series` in `columns` pixel columns. Where
// a column holds more than four points it gives its first, least, greatest
// and last point in the order of time; otherwise every point is kept. The
// nearest point on each side outside the range is added so the line reaches
// the edges. Every minimum and maximum of every column is therefore drawn.
//
// Between two neighbouring points of the series further apart than
// `breakAfter` seconds a point with the value NaN is put halfway, where the
// plot breaks its line. A gap inside one column, narrower than a pixel, is not
// looked for.
void Decimate(const TrendSeries& series, double t0, double t1, int columns,
              std::vector<TrendPoint>& out, double breakAfter = INFINITY);

// The channel's record period as its points show it: the median of the steps
// between neighbouring points (a sample of at most 2049 steps spread over the
// series; steps of 0, a record listed twice, left out), 0 with fewer than two
// points. The median and not the mean, so that the gaps themselves (a module
// switched off overnight) and the odd record in between do not move it.
double RecordPeriod(const TrendSeries& series);

// Records further apart than this many of the channel's periods are not
// joined by a line: a module that missed one or two records still draws on,
// one that stopped (power, the bus, the download switched off) breaks.
constexpr double GapPeriods = 3;
// The gap after which a line breaks, for a channel's period: never for a
// period of 0 (too few points to tell).
double BreakAfter(double period);
