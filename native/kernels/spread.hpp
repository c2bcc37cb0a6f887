// Range tests over plain arrays: the kept-range test of a distribution description and the fence of
// outlier removal. No Python here, so the loops run without the GIL.
#pragma once

#include <cmath>
#include <cstddef>

namespace vk::kern {

struct Range {
    double lo;
    double hi;
};

// A value inside the range; NaN is inside nothing.
inline bool inside(double x, Range r) { return x >= r.lo && x <= r.hi; }

// A value outside the range; NaN is outside nothing, since a missing value is no outlier.
inline bool outside(double x, Range r) { return x < r.lo || x > r.hi; }

inline void mark_inside(const double *x, std::size_t n, Range r, bool *out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = inside(x[i], r);
}

inline void mark_outside(const double *x, std::size_t n, Range r, bool *out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = outside(x[i], r);
}

}  // namespace vk::kern
