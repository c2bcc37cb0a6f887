// Which function objects are the statistics stand-in's own.
//
// The constraint kinds copy the stand-in's per-value rules into one-pass checks. That is only sound while the
// function they would call is the very object the stand-in made: a replaced module function, or another
// module installed under the stand-in's path, must be called as it is. The stand-in records its functions
// in the interpreter's own state dictionary (not in any module, which could be swapped), and the kinds
// compare by identity.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>
#include <vk/classes.hpp>

namespace vk {
namespace py = pybind11;

inline constexpr const char *kOwnUtilKey = "vk.service.core.constraints.util.own";

inline PyObject *interpreter_state_dict() {
    PyObject *d = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (d == nullptr) throw py::error_already_set();
    return d;
}

// Called by the stand-in when it loads: `name` -> the function object it made.
inline void register_own_function(const char *name, const py::object &fn) {
    PyObject *state = interpreter_state_dict();
    PyObject *own = dict_item(state, kOwnUtilKey);  // borrowed
    if (own == nullptr) {
        py::dict fresh;
        if (PyDict_SetItemString(state, kOwnUtilKey, fresh.ptr()) < 0) throw py::error_already_set();
        own = fresh.ptr();
    }
    if (PyDict_SetItemString(own, name, fn.ptr()) < 0) throw py::error_already_set();
}

// True when `fn` is the stand-in's own function `name`.
inline bool is_own_function(const char *name, const py::handle &fn) {
    PyObject *own = dict_item(interpreter_state_dict(), kOwnUtilKey);
    if (own == nullptr || !PyDict_Check(own)) return false;
    PyObject *f = dict_item(own, name);
    return f != nullptr && f == fn.ptr();
}

}  // namespace vk
