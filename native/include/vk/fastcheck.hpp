// Checks that run on the payload's column arrays instead of a reduced copy of the payload.
//
// The constraint base drops the records with a missing value in a constraint's columns before the kind's
// test runs. A kind whose own test can skip such records itself registers a direct check with the base;
// the base then hands it the whole payload and the constraint's columns, and the kind judges each record's
// missing values in the same pass that tests it (one read of each object), building no reduced frame.
// The base does so only while the instance's `_check_violations` is the very function the kind
// registered (a subclass that overrides it receives the reduced frame, as always).
//
// The modules are separate shared objects, so the registry is reached through a capsule of the base
// module and the direct check is a plain C function: errors travel as Python errors, not C++ exceptions.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>
#include <vk/missing.hpp>

#include <optional>

namespace vk {
namespace py = pybind11;

// Runs a kind's test on `payload` (n records, holding every one of `columns`) as if it held only the records
// with a value in each of `columns`. Returns a new reference to the result; nullptr with a Python error set
// on failure (the base then decides whether any record was complete: if none, the test would not have run);
// or a new reference to NotImplemented, before any effect, when the kind wants the reduced frame after all
// (its test calls Python code per record, or pandas must find the missing values).
using DirectCheck = PyObject *(*)(PyObject *self, PyObject *payload, PyObject *result_df, PyObject *columns,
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

// The answer of a direct check that wants the reduced frame.
inline py::object want_reduced_frame() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// Wraps a C++ body, body(self, payload, result_df, missing, n), into the C function the registry takes; the
// body skips the records for which missing->missing(i) holds.
template <class Body>
PyObject *direct_check_call(Body &&body, PyObject *self, PyObject *payload, PyObject *result_df, PyObject *columns,
                            Py_ssize_t n) {
    try {
        py::object frame = py::reinterpret_borrow<py::object>(payload);
        std::optional<MissingTest> missing =
            MissingTest::of(frame, py::reinterpret_borrow<py::object>(columns), static_cast<size_t>(n));
        if (!missing) return py::object(want_reduced_frame()).release().ptr();
        py::object r = body(py::reinterpret_borrow<py::object>(self), frame,
                            py::reinterpret_borrow<py::object>(result_df), &*missing, static_cast<size_t>(n));
        return r.release().ptr();
    } catch (...) {
        set_python_error();
        return nullptr;
    }
}


}  // namespace vk
