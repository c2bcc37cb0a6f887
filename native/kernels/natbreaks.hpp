// Exact natural breaks (Fisher's optimal partition into k classes by least within-class sum of squares)
// over sorted distinct values weighted by their counts. The classic dynamic programme is O(k m^2) in the
// number m of values; its cost is a Monge array, so each layer's optimal split points are monotone and a
// divide-and-conquer pass finds them in O(m log m), O(k m log m) in all. No Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vk::kern {

class NaturalBreaks {
public:
    // x: sorted distinct values; w: their counts (both of length m). Sums are centred on a value of the data
    // (integers stay integers) and kept in long double, so short classes of large values lose no precision.
    NaturalBreaks(const double *x, const double *w, size_t m) : m_(m), W_(m + 1), S_(m + 1), Q_(m + 1) {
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
