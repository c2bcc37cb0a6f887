// Payload columns as safe C++ arrays for the one-pass two-column checks, and the final marking.
//
// A frame column's NumPy view may be strided (a frame built from a 2-D array stores its columns as rows of
// a transposed block), so both the double and the object arrays are made C-contiguous here before any
// element is read by position.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vk/keys.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vk {
namespace py = pybind11;

struct PayloadCol {
    bool numeric = false;  // doubles in `nums`, usable without the GIL
    bool integer = false;  // an integer NumPy dtype
    std::string kind;      // NumPy dtype kind, or empty for a pandas extension dtype
    py::array_t<double, py::array::c_style | py::array::forcecast> nums;
    py::array objs;  // C-contiguous 1-d object array when not numeric
    size_t size = 0;

    // Never null: an empty slot of an object array reads as None.
    PyObject *object_at(size_t i) const {
        PyObject *o = reinterpret_cast<PyObject *const *>(objs.data())[i];
        return o ? o : Py_None;
    }

    static PayloadCol of(const py::object &series) {
        ColumnView v = ColumnView::of(series);
        PayloadCol c;
        c.numeric = v.numeric;
        c.integer = v.integer;
        py::object dtype = series.attr("dtype");
        if (py::isinstance(dtype, py::module_::import("numpy").attr("dtype"))) c.kind = py::str(dtype.attr("kind"));
        if (v.numeric) {
            c.nums = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(v.nums);
            if (!c.nums || c.nums.ndim() != 1) throw py::value_error("a payload column must be one-dimensional");
            c.size = static_cast<size_t>(c.nums.size());
        } else {
            c.objs = py::array::ensure(v.objs, py::array::c_style);
            if (!c.objs || c.objs.ndim() != 1 || c.objs.dtype().kind() != 'O')
                throw py::value_error("a payload column must be one-dimensional");
            c.size = static_cast<size_t>(c.objs.size());
        }
        return c;
    }
};

// Numbers to small slots in an open-addressing table: the per-record lookup of the numeric loops. Keys
// follow ValueMap's numeric rule (signed zeros are one key, NaN is never found); no Python, no GIL needed.
class NumberSlots {
public:
    static constexpr uint32_t none = UINT32_MAX;

    // Adds `d` with `slot` unless present; returns the slot that `d` holds.
    uint32_t insert(double d, uint32_t slot) {
        if (std::isnan(d)) return slot;
        d = norm_zero(d);
        if ((count_ + 1) * 2 > keys_.size()) grow();
        size_t i = probe(d);
        if (slots_[i] != none) return slots_[i];
        keys_[i] = d;
        slots_[i] = slot;
        ++count_;
        dense_.clear();
        return slot;
    }
    // Call once all keys are in: whole-number keys within a short span are then found by direct indexing,
    // which keeps the per-record loops free of hard-to-predict probing.
    void prepare() {
        dense_.clear();
        if (count_ == 0) return;
        double lo = INFINITY, hi = -INFINITY;
        for (size_t i = 0; i < keys_.size(); ++i) {
            if (slots_[i] == none) continue;
            const double k = keys_[i];
            if (std::floor(k) != k || std::fabs(k) > 1e15) return;
            lo = std::min(lo, k);
            hi = std::max(hi, k);
        }
        if (hi - lo >= 65536.0) return;
        lo_ = lo;
        span_ = hi - lo + 1.0;
        dense_.assign(static_cast<size_t>(span_), none);
        for (size_t i = 0; i < keys_.size(); ++i)
            if (slots_[i] != none) dense_[static_cast<size_t>(keys_[i] - lo)] = slots_[i];
    }
    uint32_t find(double d) const {
        if (!dense_.empty()) {
            // Written without branches: payload values hit and miss at random.
            const double f = d - lo_;
            const bool in = (f >= 0.0) & (f < span_);  // NaN is in no range
            const double g = in ? f : 0.0;
            const int64_t k = static_cast<int64_t>(g);  // signed: a cheap conversion on x86
            const bool whole = static_cast<double>(k) == g;
            const uint32_t v = dense_[static_cast<size_t>(k)];
            return (in & whole) ? v : none;
        }
        if (count_ == 0 || d != d) return none;
        return slots_[probe(norm_zero(d))];
    }
    bool empty() const { return count_ == 0; }

private:
    static uint64_t bits(double d) {
        uint64_t u;
        std::memcpy(&u, &d, sizeof u);
        return u;
    }
    size_t probe(double d) const {
        const size_t mask = keys_.size() - 1;
        // Fibonacci hashing: the top bits of the product depend on every bit of the key (small whole
        // numbers differ only in their high bits).
        size_t i = static_cast<size_t>((bits(d) * 0x9E3779B97F4A7C15ull) >> shift_);
        while (slots_[i] != none && keys_[i] != d) i = (i + 1) & mask;
        return i;
    }
    void grow() {
        std::vector<double> old_keys = std::move(keys_);
        std::vector<uint32_t> old_slots = std::move(slots_);
        const size_t cap = old_keys.empty() ? 16 : old_keys.size() * 2;
        keys_.assign(cap, 0.0);
        slots_.assign(cap, none);
        shift_ = 64 - std::countr_zero(cap);
        count_ = 0;
        for (size_t i = 0; i < old_keys.size(); ++i)
            if (old_slots[i] != none) insert(old_keys[i], old_slots[i]);
    }
    std::vector<double> keys_;
    std::vector<uint32_t> slots_;
    size_t count_ = 0;
    int shift_ = 60;
    std::vector<uint32_t> dense_;
    double lo_ = 0.0, span_ = 0.0;
};

// Remembers lookups of object elements by identity: a column of a few categories holds the same objects
// over and over. Valid while the looked-up objects stay alive (the object array holds them) and unchanged.
template <class R>
class IdentityCache {
public:
    template <class F>
    R get(PyObject *o, F &&compute) {
        Entry &e = table_[(reinterpret_cast<uintptr_t>(o) >> 4) & (size - 1)];
        if (e.key != o) {
            e.value = compute(o);
            e.key = o;
        }
        return e.value;
    }

private:
    static constexpr size_t size = 1024;
    struct Entry {
        PyObject *key = nullptr;
        R value{};
    };
    std::vector<Entry> table_ = std::vector<Entry>(size);
};

// Writes 1 under `column` in every result row whose "scoring_id" is among those of the flagged payload
// records: one isin and one loc assignment for the whole check.
inline void mark_scoring_ids(const py::object &payload, const py::object &result_df, const py::object &column,
                             const py::array_t<bool> &flagged) {
    py::object ids = payload[py::str("scoring_id")].attr("to_numpy")()[flagged];
    py::object rows = result_df[py::str("scoring_id")].attr("isin")(ids);
    result_df.attr("loc")[py::make_tuple(rows, column)] = 1;
}

}  // namespace vk
