// Hash lookups of Python values by value, for one-pass payload checks.
//
// Lookups follow Python's == exactly for the values that data frames hold: numbers (int, float, bool,
// NumPy scalars) are keyed by the double they equal, integers that no double equals (beyond 2**53) by their
// decimal digits, text by its UTF-8 bytes (so "3" != 3); anything else falls back to Python equality on a
// short list.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>
#include <vk/classes.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vk {
namespace py = pybind11;


// The numeric value of a Python number (not text), or nothing. Rounds integers beyond 2**53: for range
// tests, not for equality (see `Key`).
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
    if (s.find('\0') != std::string_view::npos) return std::nullopt;  // strtod would stop at it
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

// The identity of a value for equality lookups.
struct Key {
    enum Kind { Number, BigInt, Text, Other, NaN } kind = Other;
    double d = 0.0;        // Number
    std::string_view s;    // Text: valid while the object lives
    std::string digits;    // BigInt: decimal digits of an integer that no double equals
};

// An integer (exact): a double when one equals it, else its decimal digits.
inline Key int_key(PyObject *o) {
    Key k;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) {
        const double d = static_cast<double>(v);
        if (d < 9223372036854775808.0 && static_cast<long long>(d) == v) {
            k.kind = Key::Number;
            k.d = norm_zero(d);
        } else {
            k.kind = Key::BigInt;
            k.digits = std::to_string(v);
        }
        return k;
    }
    const double d = PyLong_AsDouble(o);
    if (!(d == -1.0 && PyErr_Occurred())) {
        py::float_ f(d);
        const int eq = PyObject_RichCompareBool(o, f.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq == 1) {
            k.kind = Key::Number;
            k.d = d;
            return k;
        }
    } else {
        PyErr_Clear();  // beyond the double range: equal to no double
    }
    PyObject *r = PyLong_Type.tp_repr(o);
    if (r == nullptr) {  // too many digits for text: compared by Python equality
        PyErr_Clear();
        k.kind = Key::Other;
        return k;
    }
    k.kind = Key::BigInt;
    k.digits = py::reinterpret_steal<py::str>(r).cast<std::string>();
    return k;
}

inline Key number_key(double d) {
    Key k;
    if (std::isnan(d)) {
        k.kind = Key::NaN;
    } else {
        k.kind = Key::Number;
        k.d = norm_zero(d);
    }
    return k;
}

// Classifies a Python value. NaN equals nothing, itself included.
inline Key key_of(PyObject *o) {
    if (PyFloat_Check(o)) return number_key(PyFloat_AS_DOUBLE(o));
    if (PyBool_Check(o)) return number_key(o == Py_True ? 1.0 : 0.0);
    // What follows may run the object's own Python code (an int subclass's __eq__, __index__, __float__),
    // which may drop the caller's reference to it.
    py::object held;
    if (!PyLong_CheckExact(o) && !PyUnicode_CheckExact(o)) held = py::reinterpret_borrow<py::object>(o);
    if (PyLong_Check(o)) return int_key(o);
    if (auto s = text_of(o)) {
        Key k;
        k.kind = Key::Text;
        k.s = *s;
        return k;
    }
    Key other;
    if (PyUnicode_Check(o) || PyBytes_Check(o) || o == Py_None) return other;
    if (PyComplex_Check(o)) {  // equal to a real number only without an imaginary part
        const Py_complex z = PyComplex_AsCComplex(o);
        return z.imag == 0.0 ? number_key(z.real) : other;
    }
    PyNumberMethods *nm = Py_TYPE(o)->tp_as_number;
    if (nm == nullptr || nm->nb_float == nullptr) return other;
    // NumPy integers: exact through their index.
    if (nm->nb_index != nullptr) {
        PyObject *i = PyNumber_Index(o);
        if (i != nullptr) {
            py::object owner = py::reinterpret_steal<py::object>(i);
            return int_key(i);
        }
        PyErr_Clear();
    }
    // Other numbers (NumPy floats and booleans, Decimal, Fraction) equal a double only when their float
    // conversion equals them.
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return other;
    }
    if (std::isnan(d)) {
        Key k;
        k.kind = Key::NaN;
        return k;
    }
    py::float_ f(d);
    const int eq = PyObject_RichCompareBool(o, f.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1 ? number_key(d) : other;
}

// The double that a Python value equals exactly, or nothing.
inline std::optional<double> exact_double(PyObject *o) {
    Key k = key_of(o);
    if (k.kind == Key::Number) return k.d;
    return std::nullopt;
}

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A map from Python values to V, looked up by value.
template <class V>
class ValueMap {
public:
    // Adds `key` unless an equal key is present; a NaN key is never found, as NaN equals nothing.
    void insert(PyObject *key, V value) {
        py::object held = py::reinterpret_borrow<py::object>(key);  // key_of may run the key's Python code
        insert_key(key_of(key), key, std::move(value));
    }
    void insert_key(const Key &k, PyObject *key, V value) {
        switch (k.kind) {
            case Key::Number: nums_.emplace(k.d, std::move(value)); break;
            case Key::BigInt:
                bigs_.emplace(k.digits, value);
                // Unusual payload objects (Decimal) are compared with these by Python equality as well.
                others_.emplace_back(py::reinterpret_borrow<py::object>(key), std::move(value));
                break;
            case Key::Text: strs_.emplace(std::string(k.s), std::move(value)); break;
            case Key::Other: others_.emplace_back(py::reinterpret_borrow<py::object>(key), std::move(value)); break;
            case Key::NaN: break;
        }
    }
    void insert_number(double d, V value) {
        if (!std::isnan(d)) nums_.emplace(norm_zero(d), std::move(value));
    }
    void insert_text(std::string_view s, V value) { strs_.emplace(std::string(s), std::move(value)); }
    const V *find_number(double d) const {
        if (std::isnan(d)) return nullptr;
        auto it = nums_.find(norm_zero(d));
        return it == nums_.end() ? nullptr : &it->second;
    }
    const V *find_text(std::string_view s) const {
        auto it = strs_.find(s);
        return it == strs_.end() ? nullptr : &it->second;
    }
    // Needs the GIL.
    const V *find_key(const Key &k, PyObject *o) const {
        switch (k.kind) {
            case Key::Number: return find_number(k.d);
            case Key::BigInt: {
                auto it = bigs_.find(k.digits);
                return it == bigs_.end() ? nullptr : &it->second;
            }
            case Key::Text: return find_text(k.s);
            case Key::NaN: return nullptr;
            case Key::Other: break;
        }
        py::object held = py::reinterpret_borrow<py::object>(o);  // __eq__ may drop the caller's reference
        for (auto &kv : others_) {
            int r = PyObject_RichCompareBool(o, kv.first.ptr(), Py_EQ);
            if (r < 0) throw py::error_already_set();
            if (r == 1) return &kv.second;
        }
        return nullptr;
    }
    const V *find(PyObject *o) const {
        PyTypeObject *t = Py_TYPE(o);
        if (t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type)
            return find_key(key_of(o), o);
        // Conversions and comparisons of other objects run Python code, which may drop the caller's reference.
        py::object held = py::reinterpret_borrow<py::object>(o);
        return find_key(key_of(o), o);
    }
    bool empty() const { return nums_.empty() && bigs_.empty() && strs_.empty() && others_.empty(); }
    bool has_only_numbers() const { return bigs_.empty() && strs_.empty() && others_.empty(); }

private:
    std::unordered_map<double, V> nums_;
    std::unordered_map<std::string, V> bigs_;
    std::unordered_map<std::string, V, TextHash, std::equal_to<>> strs_;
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
            // The offset is rounded when d is tiny next to lo (1e-17 - 3 is -3): the key itself must equal d.
            const bool whole = static_cast<double>(k) + lo_ == d;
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

// Category keys of a frequency table, which may have become text in JSON. A number key is also known by
// the text JSON writes for it, so a lookup gives the same answer before and after a JSON pass. A text key
// that JSON could have written for a number ("1", "1.0", "1e+20", "true") also stands for that number.
// Payload text is only ever compared as text: "0x7", " 7 " and "7.0" are not "007", and "nan" is a category
// like any other.

// The number that text written by JSON for a number key stands for: integers exactly, decimals and
// exponents as float() reads them, true/false as 1/0. Other text stands for no number.
inline std::optional<Key> json_number_key(std::string_view s) {
    if (s == "true" || s == "True") return number_key(1.0);
    if (s == "false" || s == "False") return number_key(0.0);
    if (s == "Infinity" || s == "inf") return number_key(INFINITY);
    if (s == "-Infinity" || s == "-inf") return number_key(-INFINITY);
    // JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    size_t i = 0;
    const size_t n = s.size();
    auto digit = [&](size_t j) { return j < n && s[j] >= '0' && s[j] <= '9'; };
    if (i < n && s[i] == '-') ++i;
    if (!digit(i)) return std::nullopt;
    if (s[i] == '0') {
        ++i;
    } else {
        while (digit(i)) ++i;
    }
    bool integral = true;
    if (i < n && s[i] == '.') {
        integral = false;
        ++i;
        if (!digit(i)) return std::nullopt;
        while (digit(i)) ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        integral = false;
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digit(i)) return std::nullopt;
        while (digit(i)) ++i;
    }
    if (i != n) return std::nullopt;
    std::string t(s);
    if (integral) {
        PyObject *v = PyLong_FromString(t.c_str(), nullptr, 10);
        if (v == nullptr) {  // beyond the interpreter's digit limit: text only
            PyErr_Clear();
            return std::nullopt;
        }
        py::object owner = py::reinterpret_steal<py::object>(v);
        return int_key(v);
    }
    return number_key(std::strtod(t.c_str(), nullptr));
}

// The text JSON writes for a number key (int: its digits, float: its repr, bool: true/false).
inline std::optional<std::string> json_text_of_number(PyObject *o) {
    if (PyBool_Check(o)) return std::string(o == Py_True ? "true" : "false");
    PyObject *r = nullptr;
    if (PyLong_Check(o)) {
        r = PyLong_Type.tp_repr(o);
    } else if (PyFloat_Check(o)) {
        const double d = PyFloat_AS_DOUBLE(o);
        if (std::isnan(d)) return std::string("NaN");
        if (std::isinf(d)) return std::string(d > 0 ? "Infinity" : "-Infinity");
        r = PyFloat_Type.tp_repr(o);
    } else {
        return std::nullopt;
    }
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r).cast<std::string>();
}

template <class V>
void insert_category(ValueMap<V> &map, PyObject *key, V value) {
    py::object held = py::reinterpret_borrow<py::object>(key);  // key_of may run the key's Python code
    Key k = key_of(key);
    if (k.kind == Key::Text) {
        map.insert_key(k, key, value);
        if (auto num = json_number_key(k.s)) map.insert_key(*num, key, std::move(value));
        return;
    }
    if (auto text = json_text_of_number(key)) map.insert_text(*text, value);
    map.insert_key(k, key, std::move(value));
}

template <class V>
const V *find_category(const ValueMap<V> &map, PyObject *x) {
    return map.find(x);
}

}  // namespace vk
