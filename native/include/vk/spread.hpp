// The distribution description that the statistics utilities produce and test against:
// {"name": "range", "min": <float>, "max": <float>}. It is plain JSON, so it survives a JSON round trip.
#pragma once

#include <pybind11/pybind11.h>

#include <kernels/spread.hpp>
#include <vk/keys.hpp>
#include <optional>

namespace vk {
namespace py = pybind11;

// The range of a description, or nothing for none or an empty description (which flags nothing).
inline std::optional<kern::Range> range_of(const py::handle &dist) {
    py::object d = py::reinterpret_borrow<py::object>(dist);  // its truth test may run Python code
    if (d.is_none() || !truth(d)) return std::nullopt;
    return kern::Range{py::float_(d["min"]).cast<double>(), py::float_(d["max"]).cast<double>()};
}

// The per-value outlier rule: a value that reads as no number cannot come from a numeric distribution.
inline bool value_outside(PyObject *x, const kern::Range &r) {
    // A number conversion of another type runs its Python code, which may drop the caller's reference.
    py::object held;
    PyTypeObject *t = Py_TYPE(x);
    if (t != &PyFloat_Type && t != &PyLong_Type && t != &PyUnicode_Type && t != &PyBool_Type)
        held = py::reinterpret_borrow<py::object>(x);
    auto d = number_of(x);
    if (!d) {
        if (auto s = text_of(x)) d = parse_number(*s);
    }
    if (!d) return true;
    return kern::outside(*d, r);
}

inline py::dict describe_range(kern::Range r) {
    py::dict d;
    d["name"] = "range";
    d["min"] = r.lo;
    d["max"] = r.hi;
    return d;
}

}  // namespace vk
