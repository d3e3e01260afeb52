/*
 * Keeps one channel's points sorted by time and thins them out for drawing. Times and values lie
 * in two parallel vectors, and every change to them ends by bringing the block index up to date,
 * which MinMax relies on. Decimate finds its range by binary search and asks MinMax for the
 * extremes of crowded columns. RecordPeriod and BreakAfter turn the usual step between points into
 * the gap at which Decimate breaks the line.
 */
#include "trend/TrendSeries.h"

#include <algorithm>
#include <limits>

void TrendSeries::Reserve(size_t points)
{
    t_.reserve(points);
    v_.reserve(points);
    blocks_.reserve(points / BlockSize + 1);
}

void TrendSeries::Clear()
{
    t_.clear();
    v_.clear();
    blocks_.clear();
}

void TrendSeries::Append(double t, double v)
{
    // Only a strictly later time takes the short way; an equal one goes through Add, which looks
    // for a duplicate.
    if (t_.empty() || t > t_.back()) {
        t_.push_back(t);
        v_.push_back(float(v));
        extendBlocks();
        return;
    }
    Add({{t, v}});
}

void TrendSeries::Add(std::vector<TrendPoint> points)
{
    if (points.empty())
        return;
    // Stable, so points with the same time keep the order they were given in.
    std::stable_sort(points.begin(), points.end(),
                     [](const TrendPoint& a, const TrendPoint& b) { return a.t < b.t; });
    size_t i = 0;
    // The common case: everything comes after what is held.
    while (i < points.size() && (t_.empty() || points[i].t >= t_.back())) {
        // Compared as float, the way v_ holds it: 0.1 as a double differs from its stored float
        // and would look like a new value.
        if (t_.empty() || points[i].t > t_.back() || float(points[i].v) != v_.back()) {
            t_.push_back(points[i].t);
            v_.push_back(float(points[i].v));
        }
        ++i;
    }
    // Sorted points pass the loop above all or none: once the first is not before the last held,
    // neither are the others.
    if (i == points.size()) {
        extendBlocks();
        return;
    }
    // Some fall among the points held: merge them all in one go.
    const size_t first = LowerBound(points[i].t);
    // Points before the first new time are copied unchecked. With 10, 20, 30 held and 20, 25
    // added, only 10 is copied; the rest go through take.
    std::vector<double> t(t_.begin(), t_.begin() + ptrdiff_t(first));
    std::vector<float> v(v_.begin(), v_.begin() + ptrdiff_t(first));
    t.reserve(t_.size() + points.size() - i);
    v.reserve(t.capacity());
    size_t a = first;
    auto held = [&](double pt, float pv) {
        // Equal times lie side by side in the sorted output, so the search stops at the first
        // different time.
        for (size_t k = t.size(); k > 0 && t[k - 1] == pt; --k)
            if (v[k - 1] == pv)
                return true;
        return false;
    };
    auto take = [&](double pt, float pv) {
        if (!held(pt, pv)) {
            t.push_back(pt);
            v.push_back(pv);
        }
    };
    while (a < t_.size() || i < points.size()) {
        // On equal times the held point goes first, and the new one is then dropped if its value
        // is the same.
        if (i == points.size() || (a < t_.size() && t_[a] <= points[i].t)) {
            take(t_[a], v_[a]);
            ++a;
        } else {
            take(points[i].t, float(points[i].v));
            ++i;
        }
    }
    t_.swap(t);
    v_.swap(v);
    rebuildBlocks(first);
}

void TrendSeries::rebuildBlocks(size_t fromPoint)
{
    // Keeps the blocks that end before the change: from point 130, blocks 0 and 1 (points 0 to
    // 127) stay and block 2 is made again.
    blocks_.resize(std::min(blocks_.size(), fromPoint / BlockSize));
    extendBlocks();
}

void TrendSeries::extendBlocks()
{
    // Only full blocks are indexed: 200 points give three, and the last 8 are left for MinMax to
    // read singly.
    while ((blocks_.size() + 1) * BlockSize <= v_.size()) {
        const size_t b = blocks_.size() * BlockSize;
        const auto [lo, hi] =
            std::minmax_element(v_.begin() + ptrdiff_t(b), v_.begin() + ptrdiff_t(b + BlockSize));
        // Places count from the start of the series, not of the block, so MinMax can use them
        // directly.
        blocks_.push_back({std::uint32_t(lo - v_.begin()), std::uint32_t(hi - v_.begin())});
    }
}

size_t TrendSeries::LowerBound(double t) const
{
    return size_t(std::lower_bound(t_.begin(), t_.end(), t) - t_.begin());
}

TrendSeries::Extremes TrendSeries::MinMax(size_t begin, size_t end) const
{
    Extremes e{begin, begin};
    auto consider = [&](size_t lo, size_t hi) {
        if (v_[lo] < v_[e.min])
            e.min = lo;
        if (v_[hi] > v_[e.max])
            e.max = hi;
    };
    size_t i = begin;
    // Rounds begin up to a block edge. For 70 to 300, points 70 to 127 are read singly, then
    // blocks 2 and 3, then 256 to 299. The bound by end matters when the range lies inside one
    // block.
    const size_t head = std::min(end, (begin + BlockSize - 1) / BlockSize * BlockSize);
    for (; i < head; ++i)
        consider(i, i);
    for (; i + BlockSize <= end; i += BlockSize) {
        const Block& b = blocks_[i / BlockSize];
        consider(b.min, b.max);
    }
    for (; i < end; ++i)
        consider(i, i);
    return e;
}

size_t TrendSeries::Nearest(double t) const
{
    if (t_.empty())
        return 0;
    const size_t i = LowerBound(t);
    if (i == 0)
        return 0;
    if (i == t_.size())
        return i - 1;
    // Halfway between two points the earlier one wins.
    return t - t_[i - 1] <= t_[i] - t ? i - 1 : i;
}

size_t TrendSeries::MemoryBytes() const
{
    return t_.capacity() * sizeof(double) + v_.capacity() * sizeof(float) +
           blocks_.capacity() * sizeof(Block);
}

void Decimate(const TrendSeries& series, double t0, double t1, int columns,
              std::vector<TrendPoint>& out, double breakAfter)
{
    out.clear();
    if (series.Empty() || !(t1 > t0) || columns <= 0)
        return;
    const size_t begin = series.LowerBound(t0);
    const size_t end = series.LowerBound(t1);
    // Size() is no point's place, so the first point given has no neighbour to measure a gap from.
    size_t previous = series.Size(); // the point given last
    auto point = [&](size_t i) {
        // Only true neighbours are measured, not points with others left out between them. Times 0
        // and 100 with breakAfter 30 put the NaN at 50.
        if (previous + 1 == i && series.Time(i) - series.Time(previous) > breakAfter)
            out.push_back({(series.Time(previous) + series.Time(i)) / 2,
                           std::numeric_limits<double>::quiet_NaN()});
        out.push_back({series.Time(i), series.Value(i)});
        previous = i;
    };
    if (begin > 0)
        point(begin - 1);
    if (end - begin <= size_t(columns) * 4) {
        for (size_t i = begin; i < end; ++i)
            point(i);
    } else {
        const double width = (t1 - t0) / columns;
        size_t from = begin;
        for (int c = 0; c < columns && from < end; ++c) {
            // The last column ends at t1 itself, so rounding in the sum cannot leave out the final
            // points.
            const double edge = c + 1 == columns ? t1 : t0 + width * (c + 1);
            const double* times = series.Times();
            const size_t to = size_t(std::lower_bound(times + from, times + end, edge) - times);
            if (to - from <= 4) {
                for (size_t i = from; i < to; ++i)
                    point(i);
            } else if (to > from) {
                const TrendSeries::Extremes e = series.MinMax(from, to);
                // In time order, so equal places are adjacent and skipped below: places 100, 100,
                // 105, 109 give three points.
                size_t places[4] = {from, std::min(e.min, e.max), std::max(e.min, e.max), to - 1};
                size_t last = series.Size();
                for (const size_t i : places) {
                    if (i != last)
                        point(i);
                    last = i;
                }
            }
            from = to;
        }
    }
    if (end < series.Size())
        point(end);
}

double RecordPeriod(const TrendSeries& series)
{
    constexpr size_t Samples = 2049;
    // Sizes are unsigned, so an empty series would wrap round without this test.
    const size_t steps = series.Size() < 2 ? 0 : series.Size() - 1;
    std::vector<double> sample;
    sample.reserve(std::min(steps, Samples));
    const size_t stride = std::max<size_t>(1, steps / Samples);
    for (size_t i = 0; i < steps && sample.size() < Samples; i += stride) {
        const double step = series.Time(i + 1) - series.Time(i);
        if (step > 0)
            sample.push_back(step);
    }
    if (sample.empty())
        return 0;
    // With an even count this is the upper middle one; steps of 10, 10, 10 and 3600 give 10.
    auto middle = sample.begin() + ptrdiff_t(sample.size() / 2);
    std::nth_element(sample.begin(), middle, sample.end());
    return *middle;
}

double BreakAfter(double period)
{
    // A period of 10 gives 30, and a step of exactly 30 is still joined because Decimate breaks
    // only above it.
    return period > 0 ? period * GapPeriods : INFINITY;
}
