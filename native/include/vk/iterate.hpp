// Loops over Python containers that stay sound while the loop body runs Python code.
//
// A borrowed key or value is valid only until Python code runs, and a comparison, hash, conversion or
// callback in the body may drop the container's last reference to it. These loops hold their own
// references for each pass, as Python's own `for` does.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <utility>

namespace vk {
namespace py = pybind11;

// f(key, value) for each item of the dict `d` (its own storage: a subclass's __iter__ is not asked), each
// pass holding references to both. A change of size made by the body raises RuntimeError, as in Python.
template <class F>
void for_each_item(const py::handle &d, F &&f) {
    py::object dict = py::reinterpret_borrow<py::object>(d);
    if (!PyDict_Check(dict.ptr())) throw py::type_error("expected a dict");
    const Py_ssize_t size = PyDict_GET_SIZE(dict.ptr());
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(dict.ptr(), &pos, &k, &v)) {
        py::object key = py::reinterpret_borrow<py::object>(k);
        py::object value = py::reinterpret_borrow<py::object>(v);
        f(key, value);
        if (PyDict_GET_SIZE(dict.ptr()) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            throw py::error_already_set();
        }
    }
}

// The two parts of `item`, unpacked as `k, v = item` would: any iterable of two, with Python's own
// errors for what is not one.
inline std::pair<py::object, py::object> unpack_pair(const py::handle &item) {
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2)
        return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0)),
                py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1))};
    PyObject *it = PyObject_GetIter(item.ptr());
    if (it == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object parts[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *x = PyIter_Next(it);
        if (x == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            throw py::error_already_set();
        }
        parts[i] = py::reinterpret_steal<py::object>(x);
    }
    PyObject *extra = PyIter_Next(it);
    if (extra != nullptr) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(parts[0]), std::move(parts[1])};
}

}  // namespace vk
