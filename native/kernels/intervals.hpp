// Membership of values in a union of closed intervals, for the range checks: the per-range tests of a
// check collapse into one sorted, disjoint list, so every payload value is tested once.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vk::kern {

struct Interval {
    double lo;
    double hi;
};

// The union of closed intervals as a sorted list of disjoint ones. An interval with a NaN bound or with
// lo > hi holds no value (lo <= x <= hi is never true) and is dropped.
inline std::vector<Interval> interval_union(std::vector<Interval> v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](const Interval &r) { return !(r.lo <= r.hi); }), v.end());
    std::sort(v.begin(), v.end(), [](const Interval &a, const Interval &b) { return a.lo < b.lo; });
    std::vector<Interval> out;
    for (const Interval &r : v) {
        if (!out.empty() && r.lo <= out.back().hi)
            out.back().hi = std::max(out.back().hi, r.hi);
        else
            out.push_back(r);
    }
    return out;
}

// Whether x lies in one of the k sorted disjoint intervals; NaN lies in none.
inline bool in_union(const Interval *iv, std::size_t k, double x) {
    if (k <= 4) {
        bool in = false;
        for (std::size_t j = 0; j < k; ++j) in |= (x >= iv[j].lo) & (x <= iv[j].hi);
        return in;
    }
    if (x != x) return false;
    // The last interval starting at or before x is the only one that can hold it.
    const Interval *end = iv + k;
    const Interval *it = std::upper_bound(iv, end, x, [](double v, const Interval &r) { return v < r.lo; });
    return it != iv && x <= (it - 1)->hi;
}

// Single range check: out[i] = !(old[i] || x[i] in the union).
inline void mark_outside_union(const double *x, const bool *old, std::size_t n, const std::vector<Interval> &iv,
                               bool *out) {
    const Interval *p = iv.data();
    const std::size_t k = iv.size();
    if (k == 1) {
        const double lo = p[0].lo, hi = p[0].hi;
        for (std::size_t i = 0; i < n; ++i) out[i] = !(old[i] | ((x[i] >= lo) & (x[i] <= hi)));
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = !(old[i] | in_union(p, k, x[i]));
}

// Per-category intervals: category s owns iv[start[s] .. start[s + 1]).
struct CategoryIntervals {
    std::vector<Interval> iv;
    std::vector<std::size_t> start{0};

    void add(std::vector<Interval> ranges) {
        auto u = interval_union(std::move(ranges));
        iv.insert(iv.end(), u.begin(), u.end());
        start.push_back(iv.size());
    }
    std::size_t size() const { return start.size() - 1; }
    bool inside(std::uint32_t s, double y) const {
        return in_union(iv.data() + start[s], start[s + 1] - start[s], y);
    }
};

constexpr std::uint32_t no_category = UINT32_MAX;

// Two-column range check: out[i] = old[i] || (record i has a category and y[i] lies outside its intervals).
inline void mark_outside_categories(const std::uint32_t *slot, const double *y, const bool *old, std::size_t n,
                                    const CategoryIntervals &cats, bool *out) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t s = slot[i];
        out[i] = old[i] | (s != no_category && !cats.inside(s, y[i]));
    }
}

}  // namespace vk::kern
