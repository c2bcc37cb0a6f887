// Hash lookups of Python values by value, for one-pass payload checks.
//
// Numbers (int, float, bool, NumPy scalars) are keyed by their double value and text by its UTF-8 bytes,
// so lookups follow Python's == for the values that data frames hold (3 == 3.0 == True's 1, "3" != 3);
// anything else falls back to Python equality on a short list.
#pragma once

#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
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

// Values as one dense array of doubles (series of frames built from 2-D arrays are strided views).
inline py::array_t<double, py::array::c_style | py::array::forcecast> dense_doubles(const py::object &series) {
    auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
        series.attr("to_numpy")(py::arg("dtype") = "float64"));
    if (!a || a.ndim() != 1) throw py::value_error("values are not one-dimensional");
    return a;
}

// A payload column as a C++ array: doubles for numeric and boolean dtypes (the loop can then run without
// the GIL), else the object array whose elements are looked up one by one.
struct ColumnView {
    bool numeric = false;
    bool integer = false;  // an integer dtype (the values are whole numbers)
    py::array_t<double, py::array::c_style | py::array::forcecast> nums;
    py::array objs;
    size_t size = 0;

    static ColumnView of(const py::object &series) {
        ColumnView v;
        py::object dtype = series.attr("dtype");
        std::string kind = py::str(dtype.attr("kind"));
        bool is_np = py::isinstance(dtype, py::module_::import("numpy").attr("dtype"));
        if (is_np && (kind == "i" || kind == "u" || kind == "f" || kind == "b")) {
            v.numeric = true;
            v.integer = kind == "i" || kind == "u";
            // A column of a frame built from a 2-D array is a strided view: the loops need it dense.
            v.nums = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
                series.attr("to_numpy")(py::arg("dtype") = "float64"));
            if (!v.nums || v.nums.ndim() != 1) throw py::value_error("payload column is not one-dimensional");
            v.size = static_cast<size_t>(v.nums.shape(0));
        } else {
            v.objs = py::array::ensure(series.attr("to_numpy")(py::arg("dtype") = "object"), py::array::c_style);
            if (!v.objs || v.objs.ndim() != 1) throw py::value_error("payload column is not one-dimensional");
            v.size = static_cast<size_t>(v.objs.shape(0));
        }
        return v;
    }
    PyObject *object_at(size_t i) const {
        return reinterpret_cast<PyObject *const *>(objs.data())[i];
    }
};

// A boolean NumPy array of n elements, all false.
inline py::array_t<bool> bool_mask(size_t n) {
    py::array_t<bool> mask(static_cast<py::ssize_t>(n));
    std::fill(mask.mutable_data(), mask.mutable_data() + n, false);
    return mask;
}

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
