// Loops over Python containers that stay sound while the loop body runs Python code.
//
// A borrowed key or value is valid only until Python code runs, and a comparison, hash, conversion or
// callback in the body may drop the container's last reference to it. These loops hold their own
// references for each pass, as Python's own `for` does.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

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

// A list of our own holding the items of `seq`: walking it stays sound while the loop body runs Python
// code that may change the caller's sequence (pybind11's loop over a py::list reads the list's storage).
inline py::list own_list(const py::handle &seq) {
    PyObject *l = PySequence_List(seq.ptr());
    if (l == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

}  // namespace vk
