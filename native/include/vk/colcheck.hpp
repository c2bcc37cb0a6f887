// Helpers of the single-column payload checks: imports by name, plain C arrays of a payload column, and
// the one marking step that ends every check.
#pragma once

#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vk/keys.hpp>

#include <cstddef>
#include <string>

namespace vk {
namespace py = pybind11;

// `from module import name`: a missing name fails the load with ImportError, as the statement would.
inline py::object import_from(const char *module, const char *name) {
    py::module_ mod = py::module_::import(module);
    PyObject *v = PyObject_GetAttrString(mod.ptr(), name);
    if (v == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(v);
}

// A payload column as one contiguous C array: doubles when the dtype has a numeric buffer, else the
// elements as object pointers (kept alive by `objs`).
struct FlatColumn {
    bool numeric = false;
    py::array_t<double, py::array::c_style | py::array::forcecast> nums;
    py::array objs;
    size_t size = 0;

    static FlatColumn of(const py::object &series) {
        ColumnView v = ColumnView::of(series);
        FlatColumn f;
        f.numeric = v.numeric;
        if (v.numeric) {
            // A column of a strided frame view is not contiguous; the loops index it densely.
            f.nums = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(v.nums);
            if (!f.nums || f.nums.ndim() != 1) throw py::value_error("payload column is not one-dimensional");
            f.size = static_cast<size_t>(f.nums.shape(0));
        } else {
            f.objs = py::array::ensure(v.objs, py::array::c_style);
            if (!f.objs || f.objs.ndim() != 1 || f.objs.dtype().kind() != 'O')
                throw py::value_error("payload column is not one-dimensional");
            f.size = static_cast<size_t>(f.objs.shape(0));
        }
        return f;
    }
    PyObject *object_at(size_t i) const { return reinterpret_cast<PyObject *const *>(objs.data())[i]; }
};

// The one marking step of a check: 1 under `id` in every result record whose scoring_id is among those of
// the flagged payload records (positions, so records sharing an index label are told apart). Both
// scoring_id lookups come before the frame is touched, so a missing one leaves it unchanged.
inline void mark_flagged(const py::object &payload, const py::object &result_df, const py::array_t<bool> &flags,
                         const py::object &id) {
    py::object flagged_ids = payload["scoring_id"][flags];
    py::object rows = result_df["scoring_id"].attr("isin")(flagged_ids);
    result_df.attr("loc")[py::make_tuple(rows, id)] = py::int_(1);
}

// A small identity cache for object columns, whose elements are often the same few objects repeated.
template <class Fn>
void flag_objects(const FlatColumn &col, bool *out, Fn &&test) {
    constexpr size_t kCacheLimit = 1 << 16;
    std::unordered_map<PyObject *, bool> seen;
    for (size_t i = 0; i < col.size; ++i) {
        PyObject *o = col.object_at(i);
        auto it = seen.find(o);
        if (it != seen.end()) {
            out[i] = it->second;
            continue;
        }
        bool r = test(o);
        out[i] = r;
        if (seen.size() < kCacheLimit) seen.emplace(o, r);
    }
}

}  // namespace vk
