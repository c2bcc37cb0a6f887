// Plain Python values for what goes into a JSON dictionary.
#pragma once

#include <pybind11/pybind11.h>

namespace vk {
namespace py = pybind11;

// `x.item()`: the plain Python value of a NumPy scalar or 0-d array. An extended-precision float is its own
// item, which no JSON writer takes: it is read as the nearest double, as a float64 column would hold it
// (beyond the double range an infinity, below it zero).
inline py::object plain_item(const py::handle &x) {
    py::object v = x.attr("item")();
    if (py::isinstance(v, py::module_::import("numpy").attr("floating"))) return py::float_(v);
    return v;
}

// A NumPy number or boolean as the plain Python value it equals, so that what is stored can be written as
// JSON; anything else unchanged.
inline py::object plain_value(const py::handle &v) {
    py::module_ np = py::module_::import("numpy");
    if (py::isinstance(v, np.attr("number")) || py::isinstance(v, np.attr("bool_"))) return plain_item(v);
    return py::reinterpret_borrow<py::object>(v);
}

}  // namespace vk
