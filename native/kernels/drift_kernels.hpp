// Per-record loops of the drift detection model over plain strided arrays (no Python).
// Strides are in bytes, as NumPy gives them, so views and Fortran-ordered arrays need no copy.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vk::drift {

using idx = std::ptrdiff_t;

inline double at2(const char *base, idx r, idx c, idx s0, idx s1) {
    return *reinterpret_cast<const double *>(base + r * s0 + c * s1);
}

// True when every value lies in [0, 1]; NaN fails.
inline bool all_in_unit(const char *base, idx rows, idx cols, idx s0, idx s1) {
    for (idx r = 0; r < rows; ++r)
        for (idx c = 0; c < cols; ++c) {
            double v = at2(base, r, c, s0, s1);
            if (!(v >= 0.0 && v <= 1.0)) return false;
        }
    return true;
}

// Per row: highest minus second-highest value, as an ascending sort puts them (NaN sorts last,
// so a row holding NaN gives NaN). Needs cols >= 2.
inline void top_two_gap(const char *base, idx rows, idx cols, idx s0, idx s1, double *out) {
    for (idx r = 0; r < rows; ++r) {
        double hi = -INFINITY, second = -INFINITY;
        bool nan = false;
        for (idx c = 0; c < cols; ++c) {
            double v = at2(base, r, c, s0, s1);
            if (std::isnan(v)) {
                nan = true;
                break;
            }
            if (v >= hi) {
                second = hi;
                hi = v;
            } else if (v > second) {
                second = v;
            }
        }
        out[r] = nan ? NAN : hi - second;
    }
}

// Per row: the column of the single highest value, or -1 when the highest value occurs more than once
// (or the row holds NaN, which has no highest value).
inline void unique_argmax(const char *base, idx rows, idx cols, idx s0, idx s1, int64_t *out) {
    for (idx r = 0; r < rows; ++r) {
        int64_t best = -1;
        double hi = -INFINITY;
        int ties = 0;
        for (idx c = 0; c < cols; ++c) {
            double v = at2(base, r, c, s0, s1);
            if (std::isnan(v)) {
                best = -1;
                ties = 2;
                break;
            }
            if (best < 0 || v > hi) {
                hi = v;
                best = c;
                ties = 1;
            } else if (v == hi) {
                ++ties;
            }
        }
        out[r] = ties == 1 ? best : -1;
    }
}

// How label placement ended: out of records, stopped with exactly one slot empty, or at a record whose
// highest value lies in a column that has no slot (`record`).
struct Placement {
    enum Outcome { ran_out, stopped, beyond_labels } outcome = ran_out;
    idx record = -1;
};

// Places predictions into label slots, record by record. `argmax[r]` is the record's column (-1: skip),
// `code[r]` identifies its prediction by equality (-1: equal to nothing, as NaN). `slot[c]` receives the
// record whose prediction fills column c, or -1.
inline Placement place_labels(const int64_t *argmax, const int64_t *code, idx n, idx k, int64_t *slot) {
    for (idx c = 0; c < k; ++c) slot[c] = -1;
    std::vector<int64_t> slot_code(static_cast<size_t>(k), -2);
    idx empty = k;
    for (idx r = 0; r < n; ++r) {
        int64_t col = argmax[r];
        if (col < 0) continue;
        bool held = false;
        if (code[r] >= 0)
            for (idx c = 0; c < k && !held; ++c) held = slot_code[c] == code[r];
        if (!held) {
            if (col >= k) return {Placement::beyond_labels, r};
            if (slot[col] < 0) --empty;
            slot[col] = r;
            slot_code[col] = code[r];
        }
        if (empty == 1) return {Placement::stopped, r};
    }
    return {};
}

// Index of the first element whose value differs between a and b (NaN differs from everything), or -1.
inline idx first_difference(const char *a, idx sa, const char *b, idx sb, idx n) {
    for (idx i = 0; i < n; ++i) {
        double x = *reinterpret_cast<const double *>(a + i * sa);
        double y = *reinterpret_cast<const double *>(b + i * sb);
        if (!(x == y)) return i;
    }
    return -1;
}

// Index of the first element whose whole-number value differs between a and b (signed and unsigned
// compared by value), or -1.
template <class A, class B>
inline idx first_int_difference(const char *a, idx sa, const char *b, idx sb, idx n) {
    for (idx i = 0; i < n; ++i) {
        A x = *reinterpret_cast<const A *>(a + i * sa);
        B y = *reinterpret_cast<const B *>(b + i * sb);
        if (!std::cmp_equal(x, y)) return i;
    }
    return -1;
}

// Counts of values equal to 1 and to 0.
inline void count_binary(const char *base, idx s, idx n, idx &ones, idx &zeros) {
    ones = zeros = 0;
    for (idx i = 0; i < n; ++i) {
        double v = *reinterpret_cast<const double *>(base + i * s);
        ones += v == 1.0;
        zeros += v == 0.0;
    }
}

// Positions whose value equals `label`.
inline std::vector<int64_t> positions_equal(const char *base, idx s, idx n, double label) {
    std::vector<int64_t> out;
    for (idx i = 0; i < n; ++i)
        if (*reinterpret_cast<const double *>(base + i * s) == label) out.push_back(i);
    return out;
}

}  // namespace vk::drift
