// Texts that are no C strings: one holding a NUL character, or a lone surrogate (which has no UTF-8 form).
// pandas' hash table for all-text arrays (factorize, unique) compares C strings: it takes "x" and "x\0y" for one
// value where `==` tells them apart, and for a text with a lone surrogate it compares a buffer it has already
// freed. A caller that hands texts to it checks first.
#pragma once

#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>

namespace vk {

// Whether the text `o` has a NUL character (when `nul`) or a lone surrogate.
inline bool is_no_c_string(PyObject *o, bool nul = true) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    const int kind = PyUnicode_KIND(o);
    const void *data = PyUnicode_DATA(o);
    // A text stored one byte per character (Latin-1, ASCII) holds no surrogate: only a NUL is looked for.
    if (kind == PyUnicode_1BYTE_KIND) return nul && std::memchr(data, 0, static_cast<size_t>(n)) != nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if ((nul && ch == 0) || (ch >= 0xD800 && ch <= 0xDFFF)) return true;
    }
    return false;
}

// Whether a one-dimensional object array holds a text that is no C string (false for anything else). With
// `nul` false only a lone surrogate counts: where pandas' own answer for a NUL is the one wanted.
inline bool holds_non_c_text(const pybind11::object &values, bool nul = true) {
    auto arr = pybind11::array::ensure(values);  // null, with no error left set, for what is no array
    if (!arr || arr.ndim() != 1 || arr.dtype().kind() != 'O') return false;
    const char *base = static_cast<const char *>(arr.data());
    const pybind11::ssize_t n = arr.shape(0), step = arr.strides(0);
    // Only C code runs here, so the array's own references keep each element alive.
    for (pybind11::ssize_t i = 0; i < n; ++i) {
        PyObject *o = *reinterpret_cast<PyObject *const *>(base + i * step);
        if (o != nullptr && PyUnicode_Check(o) && is_no_c_string(o, nul)) return true;
    }
    return false;
}

}  // namespace vk
