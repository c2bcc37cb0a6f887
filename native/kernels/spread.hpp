// Range tests over plain arrays: the outlier fence of a quartile pair and the kept-range test of a
// distribution description. No Python here, so the loops run without the GIL.
#pragma once

#include <cmath>
#include <cstddef>

namespace vk::kern {

struct Range {
    double lo;
    double hi;
};

// Values outside [q1 - 1.5 IQR, q3 + 1.5 IQR] are outliers.
inline Range iqr_fence(double q1, double q3) {
    const double iqr = q3 - q1;
    return {q1 - 1.5 * iqr, q3 + 1.5 * iqr};
}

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

// The kept range of a fitted description: the observed span widened by a tenth on each side (a tenth of
// the value itself when the span is a point), so values close to the training range are not flagged.
inline Range widened(double min, double max) {
    double margin = 0.1 * (max - min);
    if (margin == 0.0) margin = 0.1 * std::fabs(min);
    return {min - margin, max + margin};
}

}  // namespace vk::kern
