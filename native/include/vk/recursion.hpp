// The interpreter's recursion guard for C++ walks over caller objects: a walk that nests as deep as the
// caller's data would otherwise overflow the C stack on a deeply nested or self-containing value.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace vk {
namespace py = pybind11;

// One level of a recursive walk: raises RecursionError ("maximum recursion depth exceeded" + `where`)
// once the interpreter's recursion limit is reached, as the interpreter's own walks (json, copy, repr) do.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) {
        if (Py_EnterRecursiveCall(where)) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
};

}  // namespace vk
