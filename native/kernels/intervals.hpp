// Membership of values in a union of closed intervals, for the range checks: the per-range tests of a
// check collapse into one sorted, disjoint list, so every payload value is tested once.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <immintrin.h>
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

namespace detail {
// A fixed number of intervals lets the compiler unroll the tests and vectorise the loop. `old` may be
// null: every record then starts unmarked and `out` is written without being read.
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
        std::uint8_t in = o ? static_cast<std::uint8_t>(o[i] != 0) : 0;
        for (std::size_t j = 0; j < K; ++j) in |= static_cast<std::uint8_t>((v >= lo[j]) & (v <= hi[j]));
        r[i] = in ^ 1u;
    }
}

// The same with AVX-512 masks: eight compares give one byte of a 64-record mask, and one masked move
// writes 64 results. This keeps the pass at the speed of reading the column; the byte packing of the
// AVX2 code costs about as much again.
template <std::size_t K>
__attribute__((target("avx512f,avx512bw"))) void mark_outside_512(const double *__restrict x,
                                                                   const bool *__restrict old, std::size_t begin,
                                                                   std::size_t end, const Interval *iv,
                                                                   bool *__restrict out) {
    __m512d lo[K], hi[K];
    for (std::size_t j = 0; j < K; ++j) {
        lo[j] = _mm512_set1_pd(iv[j].lo);
        hi[j] = _mm512_set1_pd(iv[j].hi);
    }
    const __m512i one = _mm512_set1_epi8(1);
    std::size_t i = begin;
    for (; i + 64 <= end; i += 64) {
        std::uint64_t in = 0;
        for (int g = 0; g < 8; ++g) {
            const __m512d v = _mm512_loadu_pd(x + i + 8 * g);
            __mmask8 m = 0;
            // Ordered compares: NaN lies in no interval.
            for (std::size_t j = 0; j < K; ++j)
                m |= _mm512_mask_cmp_pd_mask(_mm512_cmp_pd_mask(v, lo[j], _CMP_GE_OQ), v, hi[j], _CMP_LE_OQ);
            in |= static_cast<std::uint64_t>(m) << (8 * g);
        }
        if (old) {
            const __m512i o = _mm512_loadu_si512(old + i);
            in |= _mm512_test_epi8_mask(o, o);
        }
        _mm512_storeu_si512(out + i, _mm512_maskz_mov_epi8(~in, one));
    }
    mark_outside_k<K>(x, old, i, end, iv, out);
}

inline bool has_avx512() {
    static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    return yes;
}
}  // namespace detail

// The single range check, built for AVX2 as well as for the baseline where AVX-512 is missing: the
// loader picks the variant the processor runs.
__attribute__((target_clones("avx2", "default"))) static void mark_outside_chunk(
    const double *x, const bool *old, std::size_t b, std::size_t e, const Interval *p, std::size_t k, bool *out) {
    switch (k) {
        case 0: detail::mark_outside_k<0>(x, old, b, e, p, out); return;
        case 1: detail::mark_outside_k<1>(x, old, b, e, p, out); return;
        case 2: detail::mark_outside_k<2>(x, old, b, e, p, out); return;
        case 3: detail::mark_outside_k<3>(x, old, b, e, p, out); return;
        case 4: detail::mark_outside_k<4>(x, old, b, e, p, out); return;
        default:
            for (std::size_t i = b; i < e; ++i) out[i] = !((old && old[i]) || in_union(p, k, x[i]));
    }
}

// Single range check: out[i] = !(old[i] || x[i] in the union); with no `old`, out[i] = x[i] in none.
// One thread: the pass is bound by reading the column, and a second or third thread on this machine
// read no faster while costing their start.
inline void mark_outside_union(const double *x, const bool *old, std::size_t n, const std::vector<Interval> &iv,
                               bool *out) {
    const Interval *p = iv.data();
    const std::size_t k = iv.size();
    if (detail::has_avx512() && k >= 1 && k <= 4) {
        switch (k) {
            case 1: detail::mark_outside_512<1>(x, old, 0, n, p, out); return;
            case 2: detail::mark_outside_512<2>(x, old, 0, n, p, out); return;
            case 3: detail::mark_outside_512<3>(x, old, 0, n, p, out); return;
            default: detail::mark_outside_512<4>(x, old, 0, n, p, out); return;
        }
    }
    mark_outside_chunk(x, old, 0, n, p, k, out);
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
