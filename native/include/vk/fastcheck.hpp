// Checks that run on the payload's column arrays instead of a reduced copy of the payload.
//
// The constraint base drops the records with a missing value in a constraint's columns before the kind's
// test runs. A kind whose own test can skip such records itself registers a direct check with the base;
// the base then hands it the whole payload and a mask of the records to keep, and builds no reduced frame.
// The base does so only while the instance's `_check_violations` is the very function the kind
// registered (a subclass that overrides it receives the reduced frame, as always).
//
// The modules are separate shared objects, so the registry is reached through a capsule of the base
// module and the direct check is a plain C function: errors travel as Python errors, not C++ exceptions.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace vk {
namespace py = pybind11;

// Runs a kind's test on `payload` as if it held only the records i with keep[i] (all n when `keep` is
// null; at least one record is kept). Returns a new reference to the result; nullptr with a Python error
// set on failure; or a new reference to NotImplemented, before any effect, when the kind wants the reduced
// frame after all (its test then calls Python code per record).
using DirectCheck = PyObject *(*)(PyObject *self, PyObject *payload, PyObject *result_df, const bool *keep,
                                  Py_ssize_t n);

struct DirectCheckRegistry {
    int (*add)(PyObject *hook, DirectCheck check);  // 0, or -1 with a Python error set
};

inline constexpr const char *direct_check_capsule = "service.core.constraints.rulecore._direct_checks";

// Registers `check` for the `_check_violations` that the class `cls` defines itself.
inline void register_direct_check(const py::object &cls, DirectCheck check) {
    auto *reg = static_cast<DirectCheckRegistry *>(PyCapsule_Import(direct_check_capsule, 0));
    if (reg == nullptr) throw py::error_already_set();
    py::object hook = cls.attr("__dict__")["_check_violations"];
    if (reg->add(hook.ptr(), check) != 0) throw py::error_already_set();
}

// Turns the C++ exception in flight into the Python error it stands for (call inside a catch block).
inline void set_python_error() {
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

// Wraps a C++ body of the direct-check shape into the C function the registry takes.
template <class Body>
PyObject *direct_check_call(Body &&body, PyObject *self, PyObject *payload, PyObject *result_df, const bool *keep,
                            Py_ssize_t n) {
    try {
        py::object r = body(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(payload),
                            py::reinterpret_borrow<py::object>(result_df), keep, static_cast<size_t>(n));
        return r.release().ptr();
    } catch (...) {
        set_python_error();
        return nullptr;
    }
}

// The answer of a direct check that wants the reduced frame.
inline py::object want_reduced_frame() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

}  // namespace vk

namespace vk {

// Clears the flags of the records that are not kept.
inline void drop_unkept(bool *flags, const bool *keep, size_t n) {
    if (keep == nullptr) return;
    for (size_t i = 0; i < n; ++i) flags[i] &= keep[i];
}

}  // namespace vk
