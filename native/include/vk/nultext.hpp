// Texts holding a NUL character. pandas' hash table for all-text arrays compares C strings and so takes
// "x" and "x\0y" for one value, where `==` tells them apart: a caller that hands texts to it checks first.
#pragma once

#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace vk {

// Whether a one-dimensional object array holds a text with a NUL character (false for anything else).
inline bool holds_nul_text(const pybind11::object &values) {
    auto arr = pybind11::array::ensure(values);  // null, with no error left set, for what is no array
    if (!arr || arr.ndim() != 1 || arr.dtype().kind() != 'O') return false;
    const char *base = static_cast<const char *>(arr.data());
    const pybind11::ssize_t n = arr.shape(0), step = arr.strides(0);
    // Only C code runs here, so the array's own references keep each element alive.
    for (pybind11::ssize_t i = 0; i < n; ++i) {
        PyObject *o = *reinterpret_cast<PyObject *const *>(base + i * step);
        if (o != nullptr && PyUnicode_Check(o) && PyUnicode_FindChar(o, 0, 0, PyUnicode_GET_LENGTH(o), 1) >= 0)
            return true;
    }
    return false;
}

}  // namespace vk
