// Shared pieces of the two batch range checks: reading buffered limits, deciding whether the typed
// one-pass check gives exactly what the pandas formulation gives, and the boolean result column.
#pragma once

#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <vk/classes.hpp>
#include <vk/module.hpp>

#include <optional>
#include <string>
#include <utility>

namespace vk {
namespace py = pybind11;

// The names both range kinds look up in their own module when they run, so that a caller can replace one
// there (the checks honour a replaced Range, merge_ranges or get_limits_with_buffer). Returns the base class.
inline py::object bind_range_names(py::module_ &m) {
    const std::string pkg = "vantor_kelmo_utils.drift.batch.constraints.", util = "vantor_kelmo_utils.drift.batch.util.";
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = py::module_::import("pandas");
    m.attr("pyspark") = py::module_::import("pyspark");
    m.attr("DataColumn") = import_from((pkg + "column").c_str(), "DataColumn");
    m.attr("Range") = import_from((pkg + "spanset").c_str(), "Range");
    m.attr("merge_ranges") = import_from((pkg + "spanset").c_str(), "merge_ranges");
    py::object base = import_from((pkg + "rulecore").c_str(), "DataConstraint");
    m.attr("DataConstraint") = base;
    m.attr("ConstraintKind") = import_from((util + "constants").c_str(), "ConstraintKind");
    m.attr("ConstraintName") = import_from((util + "constants").c_str(), "ConstraintName");
    m.attr("get_limits_with_buffer") = import_from((util + "boundkit").c_str(), "get_limits_with_buffer");
    return base;
}

// A limit as NumPy would compare it with a float64 array: Python floats, ints and NumPy numbers; anything
// else (text, None, objects of their own) is left to pandas.
struct Limit {
    double value;
    bool integral;  // an int compares exactly with an integer array, not through float64
};

inline std::optional<Limit> limit_of(const py::handle &o) {
    PyObject *p = o.ptr();
    if (PyFloat_Check(p)) return Limit{PyFloat_AS_DOUBLE(p), false};
    if (PyBool_Check(p)) return std::nullopt;
    if (PyLong_Check(p)) {
        double d = PyLong_AsDouble(p);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        return Limit{d, true};
    }
    py::object np = py::module_::import("numpy");
    if (py::isinstance(o, np.attr("floating")) && !py::isinstance(o, np.attr("longdouble"))) {
        double d = PyFloat_AsDouble(p);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        return Limit{d, false};
    }
    if (py::isinstance(o, np.attr("integer"))) {
        double d = PyFloat_AsDouble(p);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        return Limit{d, true};
    }
    return std::nullopt;
}

// The NumPy kind letter of a column whose values sit in a plain NumPy buffer, or 0 (extension dtypes,
// objects, dates...).
inline char numpy_kind(const py::object &series) {
    py::object dtype = series.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype)) return 0;
    return py::reinterpret_borrow<py::dtype>(dtype).kind();
}

// The kind of a column for the range kinds' typed pass, or 0. NumPy compares a narrower float column with a
// Python float in the column's own precision, which a pass over doubles does not mirror: of the float
// columns only float64 takes the typed pass.
inline char typed_range_kind(const py::object &series) {
    py::object dtype = series.attr("dtype");
    if (!py::isinstance<py::dtype>(dtype)) return 0;
    auto d = py::reinterpret_borrow<py::dtype>(dtype);
    const char k = d.kind();
    return k == 'f' && d.itemsize() != 8 ? 0 : k;
}

inline bool is_series(const py::object &o) {
    // Looked up once: the check runs per payload and pandas stays loaded (never released, so nothing is
    // torn down after the interpreter).
    static PyObject *series = py::object(py::module_::import("pandas").attr("Series")).release().ptr();
    const int r = PyObject_IsInstance(o.ptr(), series);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Whether two row labels are the same, by identity or by the labels' own `equals`.
inline bool same_labels(const py::object &a, const py::object &b) {
    if (a.is(b)) return true;
    int eq = PyObject_IsTrue(a.attr("equals")(b).ptr());
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

// Whether combining by row label is combining by position: the payload and the result share their labels.
inline bool same_rows(const py::object &payload, const py::object &result_df) {
    py::object a = payload.attr("index"), b = result_df.attr("index");
    return same_labels(a, b);
}

inline py::array_t<double, py::array::c_style | py::array::forcecast> as_doubles(const py::object &series) {
    // The converting constructor keeps NumPy's error; `ensure` would clear it.
    py::array_t<double, py::array::c_style | py::array::forcecast> a(
        series.attr("to_numpy")(py::arg("dtype") = "float64"));
    if (a.ndim() != 1) throw py::value_error("payload column is not one-dimensional");
    return a;
}

inline py::array_t<bool, py::array::c_style | py::array::forcecast> as_bools(const py::object &series) {
    py::array_t<bool, py::array::c_style | py::array::forcecast> a(series.attr("to_numpy")(py::arg("dtype") = "bool"));
    if (a.ndim() != 1) throw py::value_error("result column is not one-dimensional");
    return a;
}

// Operators as Python applies them (reflected methods included).
inline py::object py_or(const py::object &a, const py::object &b) {
    PyObject *r = PyNumber_Or(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
inline py::object py_and(const py::object &a, const py::object &b) {
    PyObject *r = PyNumber_And(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
inline py::object py_invert(const py::object &a) {
    PyObject *r = PyNumber_Invert(a.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace vk
