// Natural breaks (Fisher's optimal partition into k classes by least within-class sum of squares).
// Three ways, no Python in any:
// - jenks_rows: jenkspy 0.4.1's own programme over every row, step for step in its double arithmetic, so
//   that its choice among partitions that tie, or nearly tie within its rounding, is reproduced exactly.
//   O(k n^2) in the number n of rows.
// - jenks_runs: the same choice over the m runs of equal values, O(k m^2), where jenkspy's sums are exact.
// - NaturalBreaks: over sorted distinct values weighted by their counts, in extended precision. Its cost is
//   a Monge array, so each layer's optimal split points are monotone and a divide-and-conquer pass finds
//   them in O(m log m), O(k m log m) in all; for columns where the quadratic programmes are out of reach.
#pragma once

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vk::kern {

// jenkspy 0.4.1's breaks of x (n values sorted ascending, duplicates kept, 1 <= k <= distinct values):
// the k + 1 indices into x of its breaks (0, the last row of each of the first k - 1 classes, n - 1).
// Each class's sums run in double from its last row down to its first, the variance is
// sum_squares - sum * sum / count, and a candidate replaces the best so far when not worse (>=) as the
// first row moves down, so among equal totals the last class that starts earliest wins. The caller keeps
// sum * sum finite (|x| * n well below 1e154). Multiply-adds are never fused here, as in jenkspy's build.
// Cells that no break reads (the last class count before the last row; fewer rows than classes) are left
// out: the candidates they would offer never win over a real one.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("fp-contract=off")))
#endif
inline std::vector<size_t> jenks_rows(const double *x, size_t n, size_t k) {
#if defined(__clang__)
#pragma clang fp contract(off)
#endif
    std::vector<size_t> idx(k + 1, 0);
    if (n == 0) return idx;
    idx[k] = n - 1;
    if (k < 2) return idx;
    std::vector<double> vc(n * k, DBL_MAX);   // row l: least total of l + 1 rows in j + 1 classes
    std::vector<size_t> first(n * k, 0);      // row l: first row of the last class at that total
    for (size_t l = 0; l < n; ++l) {
        const size_t jmax = l + 1 == n ? k - 1 : (k - 2 < l ? k - 2 : l);
        double sum = 0.0, sum_squares = 0.0, w = 0.0, variance = 0.0;
        double *row = &vc[l * k];
        size_t *frow = &first[l * k];
        for (size_t m = 0; m <= l; ++m) {
            const size_t lower = l - m;
            const double val = x[lower];
            w += 1.0;
            sum += val;
            sum_squares += val * val;
            variance = sum_squares - (sum * sum) / w;
            if (lower == 0) break;
            const double *prev = &vc[(lower - 1) * k];
            const size_t jm = jmax < lower ? jmax : lower;
            for (size_t j = 1; j <= jm; ++j) {
                const double t = variance + prev[j - 1];
                if (row[j] >= t) {
                    frow[j] = lower;
                    row[j] = t;
                }
            }
        }
        row[0] = variance;
    }
    size_t m = n;
    for (size_t j = k - 1; j >= 1; --j) {
        const size_t lower = first[(m - 1) * k + j];
        idx[j] = lower - 1;
        m = lower;
    }
    return idx;
}

// Whether every sum jenkspy forms over a column, of values and of their squares, is exact in double: all
// values (xs, m distinct ones with counts w) are whole multiples of one power of two q, and the totals stay
// below 2^53 q and 2^53 q^2. Then a class's sums do not depend on the order of addition.
inline bool sums_exact(const double *xs, const double *w, size_t m) {
    int e = 1 << 30;  // exponent of q
    for (size_t i = 0; i < m; ++i) {
        if (xs[i] == 0.0) continue;
        int exp2 = 0;
        const double f = std::frexp(xs[i], &exp2);  // x = f 2^exp2 with 0.5 <= |f| < 1
        const auto mant = static_cast<uint64_t>(std::ldexp(std::fabs(f), 53));
        e = std::min(e, exp2 - 53 + std::countr_zero(mant));
    }
    if (e == 1 << 30) return true;  // only zeros
    long double s = 0, q = 0;
    for (size_t i = 0; i < m; ++i) {
        const long double x = xs[i];
        s += w[i] * (x < 0 ? -x : x);
        q += w[i] * x * x;
    }
    return s <= std::ldexp(1.0L, 53 + e) && q <= std::ldexp(1.0L, 53 + 2 * e);
}

// jenks_rows on the runs of equal values where sums_exact holds: xs the m distinct values ascending, w
// their counts. A class's sums are then the same from prefix sums as from jenkspy's own order, so every
// class that starts and ends at a run boundary costs exactly what jenkspy computes, with its comparisons
// and tie rule. A class boundary inside a run is never better in exact arithmetic (the cost of moving r
// copies of one value from one class to the next is concave in r), so only run boundaries are tried.
// O(k m^2). Returns the index into xs of the last value of each of the first k - 1 classes.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("fp-contract=off")))
#endif
inline std::vector<size_t> jenks_runs(const double *xs, const double *w, size_t m, size_t k) {
#if defined(__clang__)
#pragma clang fp contract(off)
#endif
    std::vector<size_t> ends;
    if (k < 2 || m == 0) return ends;
    std::vector<double> s1(m + 1, 0.0), s2(m + 1, 0.0), c(m + 1, 0.0);
    for (size_t i = 0; i < m; ++i) {
        s1[i + 1] = s1[i] + w[i] * xs[i];
        s2[i + 1] = s2[i] + w[i] * (xs[i] * xs[i]);
        c[i + 1] = c[i] + w[i];
    }
    std::vector<double> vc(m * k, DBL_MAX), variance(m);
    std::vector<size_t> first(m * k, 0);
    for (size_t b = 0; b < m; ++b) {
        for (size_t a = 0; a <= b; ++a) {  // the class of runs [a, b]
            const double sum = s1[b + 1] - s1[a], sum_squares = s2[b + 1] - s2[a], n = c[b + 1] - c[a];
            variance[a] = sum_squares - (sum * sum) / n;
        }
        vc[b] = variance[0];
        const size_t jmax = b + 1 == m ? k - 1 : std::min(k - 2, b);
        for (size_t j = 1; j <= jmax; ++j) {
            const double *prev = &vc[(j - 1) * m];
            double best = DBL_MAX;
            size_t arg = 0;
            for (size_t a = j; a <= b; ++a) {  // ascending: the earliest start wins a tie, as in jenkspy
                const double t = variance[a] + prev[a - 1];
                if (t < best) {
                    best = t;
                    arg = a;
                }
            }
            vc[j * m + b] = best;
            first[j * m + b] = arg;
        }
    }
    ends.resize(k - 1);
    size_t b = m - 1;
    for (size_t j = k - 1; j >= 1; --j) {
        const size_t a = first[j * m + b];
        ends[j - 1] = a - 1;
        b = a - 1;
    }
    return ends;
}

class NaturalBreaks {
public:
    // x: sorted distinct values; w: their counts (both of length m). Sums are centred on a value of the data
    // (integers stay integers) and kept in long double, so short classes of large values lose no precision.
    // The caller keeps (x - centre)^2 times the row count finite in long double.
    template <class T>
    NaturalBreaks(const T *x, const double *w, size_t m) : m_(m), W_(m + 1), S_(m + 1), Q_(m + 1) {
        const long double c = m ? static_cast<long double>(x[m / 2]) : 0.0L;
        W_[0] = S_[0] = Q_[0] = 0.0L;
        for (size_t i = 0; i < m; ++i) {
            const long double d = static_cast<long double>(x[i]) - c, n = w[i];
            W_[i + 1] = W_[i] + n;
            S_[i + 1] = S_[i] + n * d;
            Q_[i + 1] = Q_[i] + n * d * d;
        }
    }

    // Sum of squares of the class of values [a, b).
    long double cost(size_t a, size_t b) const {
        const long double n = W_[b] - W_[a], s = S_[b] - S_[a];
        return (Q_[b] - Q_[a]) - s * s / n;
    }

    // Index of the last value of each of the first k - 1 classes, ascending. Needs 1 <= k <= m. Among equally
    // good partitions the last class is taken as long as possible, layer by layer, as the classic
    // programme does.
    std::vector<size_t> class_ends(size_t k) {
        std::vector<size_t> ends;
        if (k <= 1 || m_ == 0) return ends;
        prev_.assign(m_ + 1, 0.0L);
        cur_.assign(m_ + 1, 0.0L);
        for (size_t i = 1; i <= m_; ++i) prev_[i] = cost(0, i);
        opt_.assign((k - 1) * (m_ + 1), 0);
        for (size_t j = 2; j <= k; ++j) {
            layer_ = j;
            uint32_t *opt = &opt_[(j - 2) * (m_ + 1)];
            if (j == k) {
                best(m_, j - 1, m_ - 1, opt);  // the last layer needs only the full range
            } else {
                solve(j, m_ - (k - j), j - 1, m_ - 1, opt);
                std::swap(prev_, cur_);
            }
        }
        ends.resize(k - 1);
        size_t i = m_;
        for (size_t j = k; j >= 2; --j) {
            const size_t t = opt_[(j - 2) * (m_ + 1) + i];
            ends[j - 2] = t - 1;
            i = t;
        }
        return ends;
    }

private:
    // Best split t in [lo, hi] for the prefix of i values: the first classes take [0, t), the last [t, i).
    size_t best(size_t i, size_t lo, size_t hi, uint32_t *opt) {
        if (hi > i - 1) hi = i - 1;
        size_t arg = lo;
        long double v = prev_[lo] + cost(lo, i);
        for (size_t t = lo + 1; t <= hi; ++t) {
            const long double c = prev_[t] + cost(t, i);
            if (c < v) {
                v = c;
                arg = t;
            }
        }
        cur_[i] = v;
        opt[i] = static_cast<uint32_t>(arg);
        return arg;
    }

    void solve(size_t lo, size_t hi, size_t optlo, size_t opthi, uint32_t *opt) {
        // Explicit stack: the recursion is only log m deep, but this keeps it off the C stack entirely.
        struct Frame { size_t lo, hi, optlo, opthi; };
        std::vector<Frame> stack{{lo, hi, optlo, opthi}};
        while (!stack.empty()) {
            Frame f = stack.back();
            stack.pop_back();
            if (f.lo > f.hi) continue;
            const size_t mid = f.lo + (f.hi - f.lo) / 2;
            const size_t lo_t = f.optlo < layer_ - 1 ? layer_ - 1 : f.optlo;
            const size_t arg = best(mid, lo_t, f.opthi, opt);
            if (mid > f.lo) stack.push_back({f.lo, mid - 1, f.optlo, arg});
            stack.push_back({mid + 1, f.hi, arg, f.opthi});
        }
    }

    size_t m_;
    size_t layer_ = 0;
    std::vector<long double> W_, S_, Q_, prev_, cur_;
    std::vector<uint32_t> opt_;
};

}  // namespace vk::kern
