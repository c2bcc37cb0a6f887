// Hash lookups of Python values by value, for one-pass payload checks.
//
// Numbers (int, float, bool, NumPy scalars) are keyed by their double value and text by its UTF-8 bytes,
// so lookups follow Python's == for the values that data frames hold (3 == 3.0 == True's 1, "3" != 3);
// anything else falls back to Python equality on a short list.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vk {
namespace py = pybind11;

// The numeric value of a Python number (not text), or nothing.
inline std::optional<double> number_of(PyObject *o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    if (PyBool_Check(o)) return o == Py_True ? 1.0 : 0.0;
    if (PyLong_Check(o)) {
        double d = PyLong_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        return d;
    }
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (PyUnicode_Check(o) || PyBytes_Check(o) || o == Py_None) return std::nullopt;
    // NumPy scalars and other numbers that know their float value.
    if (PyNumber_Check(o) && Py_TYPE(o)->tp_as_number->nb_float != nullptr) {
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        return d;
    }
    return std::nullopt;
}

inline std::optional<std::string_view> text_of(PyObject *o) {
    if (!PyUnicode_Check(o)) return std::nullopt;
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(o, &n);
    if (s == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(s, static_cast<size_t>(n));
}

// Reads text as a number the way float() does (decimal or exponent notation, surrounding blanks allowed).
inline std::optional<double> parse_number(std::string_view s) {
    std::string t(s);
    const char *b = t.c_str();
    while (*b == ' ' || *b == '\t' || *b == '\n') ++b;
    if (*b == '\0') return std::nullopt;
    char *end = nullptr;
    double d = std::strtod(b, &end);
    if (end == b) return std::nullopt;
    while (*end == ' ' || *end == '\t' || *end == '\n') ++end;
    if (*end != '\0') return std::nullopt;
    return d;
}

inline double norm_zero(double d) { return d == 0.0 ? 0.0 : d; }

// A map from Python values to V, looked up by value.
template <class V>
class ValueMap {
public:
    // Adds `key`; a NaN key is never found, as NaN equals nothing.
    void insert(PyObject *key, V value) {
        if (auto d = number_of(key)) {
            if (!std::isnan(*d)) nums_.emplace(norm_zero(*d), std::move(value));
        } else if (auto s = text_of(key)) {
            strs_.emplace(std::string(*s), std::move(value));
        } else {
            others_.emplace_back(py::reinterpret_borrow<py::object>(key), std::move(value));
        }
    }
    void insert_number(double d, V value) {
        if (!std::isnan(d)) nums_.emplace(norm_zero(d), std::move(value));
    }
    const V *find_number(double d) const {
        auto it = nums_.find(norm_zero(d));
        return it == nums_.end() ? nullptr : &it->second;
    }
    // Needs the GIL.
    const V *find(PyObject *o) const {
        if (auto d = number_of(o)) return find_number(*d);
        if (auto s = text_of(o)) {
            auto it = strs_.find(std::string(*s));
            return it == strs_.end() ? nullptr : &it->second;
        }
        for (auto &kv : others_) {
            int r = PyObject_RichCompareBool(o, kv.first.ptr(), Py_EQ);
            if (r < 0) throw py::error_already_set();
            if (r == 1) return &kv.second;
        }
        return nullptr;
    }
    bool empty() const { return nums_.empty() && strs_.empty() && others_.empty(); }
    bool has_only_numbers() const { return strs_.empty() && others_.empty(); }

private:
    std::unordered_map<double, V> nums_;
    std::unordered_map<std::string, V> strs_;
    std::vector<std::pair<py::object, V>> others_;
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

}  // namespace vk

namespace vk {

// Category keys compare by meaning once they may have become text in JSON: text that reads as a number
// equals that number (1 matches "1" and "1.0"), "true"/"false" equal booleans, other text is itself.
inline std::optional<double> category_number(PyObject *o) {
    if (auto d = number_of(o)) return d;
    if (auto s = text_of(o)) {
        if (*s == "true" || *s == "True") return 1.0;
        if (*s == "false" || *s == "False") return 0.0;
        return parse_number(*s);
    }
    return std::nullopt;
}

template <class V>
void insert_category(ValueMap<V> &map, PyObject *key, V value) {
    if (auto d = category_number(key))
        map.insert_number(*d, std::move(value));
    else
        map.insert(key, std::move(value));
}

template <class V>
const V *find_category(const ValueMap<V> &map, PyObject *x) {
    if (auto d = category_number(x)) return std::isnan(*d) ? nullptr : map.find_number(*d);
    return map.find(x);
}

}  // namespace vk
