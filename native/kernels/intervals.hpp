// Membership of values in a union of closed intervals, for the range checks: the per-range tests of a
// check collapse into one sorted, disjoint list, so every payload value is tested once.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>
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

// Runs fn(begin, end) over [0, n), in a few threads when n is large enough to pay for them and cores are
// idle: on a busy machine a new thread waits for a core longer than the pass takes.
template <class Fn>
void parallel_chunks(std::size_t n, Fn &&fn) {
    constexpr std::size_t min_chunk = std::size_t(1) << 18;
    std::size_t parts = std::min<std::size_t>(4, n / min_chunk);
    if (parts > 1) {
        const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
        double load[1] = {0.0};
        const double idle = getloadavg(load, 1) == 1 ? static_cast<double>(hw) - load[0] : 0.0;
        parts = std::min(parts, static_cast<std::size_t>(std::max(0.0, idle)));
    }
    if (parts <= 1) {
        fn(std::size_t(0), n);
        return;
    }
    std::vector<std::thread> threads;
    const std::size_t step = (n + parts - 1) / parts;
    std::size_t started = 1;
    try {
        for (; started < parts; ++started) {
            const std::size_t p = started;
            threads.emplace_back([&fn, p, step, n] { fn(p * step, std::min(n, (p + 1) * step)); });
        }
    } catch (...) {
        // No thread to be had: the chunks not handed out are done here.
    }
    fn(0, std::min(n, step));
    if (started < parts) fn(started * step, n);
    for (auto &t : threads) t.join();
}

namespace detail {
// A fixed number of intervals lets the compiler unroll the tests and vectorise the loop.
template <std::size_t K>
inline void mark_outside_k(const double *__restrict x, const bool *__restrict old, std::size_t begin,
                           std::size_t end, const Interval *iv, bool *__restrict out) {
    double lo[K], hi[K];
    for (std::size_t j = 0; j < K; ++j) {
        lo[j] = iv[j].lo;
        hi[j] = iv[j].hi;
    }
    const auto *o = reinterpret_cast<const std::uint8_t *>(old);
    auto *r = reinterpret_cast<std::uint8_t *>(out);
    for (std::size_t i = begin; i < end; ++i) {
        const double v = x[i];
        std::uint8_t in = 0;
        for (std::size_t j = 0; j < K; ++j) in |= static_cast<std::uint8_t>((v >= lo[j]) & (v <= hi[j]));
        r[i] = static_cast<std::uint8_t>((o[i] | in) ^ 1u);
    }
}
}  // namespace detail

// One chunk of the single range check, built for AVX2 as well as for the baseline: the byte-wide results
// pack far better with wide vectors, and the loader picks the variant the processor runs.
__attribute__((target_clones("avx2", "default"))) static void mark_outside_chunk(
    const double *x, const bool *old, std::size_t b, std::size_t e, const Interval *p, std::size_t k, bool *out) {
    switch (k) {
        case 0: detail::mark_outside_k<0>(x, old, b, e, p, out); return;
        case 1: detail::mark_outside_k<1>(x, old, b, e, p, out); return;
        case 2: detail::mark_outside_k<2>(x, old, b, e, p, out); return;
        case 3: detail::mark_outside_k<3>(x, old, b, e, p, out); return;
        case 4: detail::mark_outside_k<4>(x, old, b, e, p, out); return;
        default:
            for (std::size_t i = b; i < e; ++i) out[i] = !(old[i] | in_union(p, k, x[i]));
    }
}

// Single range check: out[i] = !(old[i] || x[i] in the union).
inline void mark_outside_union(const double *x, const bool *old, std::size_t n, const std::vector<Interval> &iv,
                               bool *out) {
    const Interval *p = iv.data();
    const std::size_t k = iv.size();
    parallel_chunks(n, [&](std::size_t b, std::size_t e) { mark_outside_chunk(x, old, b, e, p, k, out); });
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
