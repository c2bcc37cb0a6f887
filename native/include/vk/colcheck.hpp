// Payload columns as C++ arrays for the one-pass checks, and the marking step that ends every check.
//
// A frame column's NumPy view may be strided (a frame built from a 2-D array stores its columns as rows of
// a transposed block), so both the double and the object arrays are made C-contiguous here before any
// element is read by position.
#pragma once

#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <vk/marks.hpp>
#include <vk/missing.hpp>
#include <vk/plain.hpp>
#include <vk/textmemo.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace vk {
namespace py = pybind11;

// Values as one dense array of doubles.
inline py::array_t<double, py::array::c_style | py::array::forcecast> dense_doubles(const py::object &series) {
    // Made by the constructor, not `ensure`: a failed conversion keeps NumPy's own error.
    py::array_t<double, py::array::c_style | py::array::forcecast> a(
        series.attr("to_numpy")(py::arg("dtype") = "float64"));
    if (a.ndim() != 1) throw py::value_error("values are not one-dimensional");
    return a;
}

// `o` as a C-contiguous array of its own dtype. `py::array::ensure` would clear a failed conversion's error and
// leave nothing to raise; converting first keeps NumPy's (or the object's own) error.
inline py::array contiguous_array(const py::object &o) {
    py::array a(o);
    a = py::array::ensure(a, py::array::c_style);  // a copy at most: fails only for want of memory
    if (!a) throw std::bad_alloc();
    return a;
}

// Whether looking a column's elements up by value (keys.hpp) gives what pandas' == gives on the column: NumPy
// numbers, booleans, objects and text, pandas' nullable numbers, booleans and text, and categoricals of
// those. Dates, time spans, periods, intervals, sparse and complex columns are left to pandas, whose ==
// has rules of its own there (a date column equals the text of its date).
inline bool equality_by_lookup(const py::object &dtype) {
    // NumPy's own dtype objects only (their kind is one ASCII letter); anything else may merely claim the class.
    auto plain_kind = [](const py::handle &d, const char *kinds) {
        if (!py::isinstance<py::dtype>(d)) return false;
        const char k = py::reinterpret_borrow<py::dtype>(d).kind();
        return k != '\0' && std::strchr(kinds, k) != nullptr;
    };
    if (py::isinstance<py::dtype>(dtype)) return plain_kind(dtype, "iufbOUS");
    if (py::hasattr(dtype, "subtype")) return false;  // sparse
    if (py::hasattr(dtype, "categories")) return plain_kind(dtype.attr("categories").attr("dtype"), "iufbO");
    if (py::hasattr(dtype, "numpy_dtype")) return plain_kind(dtype.attr("numpy_dtype"), "iufb");
    // Compared as Python text: a dtype of the caller's may have a name with no UTF-8 form.
    py::str name(dtype.attr("name"));
    return PyUnicode_CompareWithASCIIString(name.ptr(), "string") == 0;
}

// A boolean NumPy array of n elements, all false.
inline py::array_t<bool> bool_mask(size_t n) {
    py::array_t<bool> mask(static_cast<py::ssize_t>(n));
    std::fill(mask.mutable_data(), mask.mutable_data() + n, false);
    return mask;
}

// A payload column as a C++ array: doubles for numeric and boolean dtypes (the loop can then run without
// the GIL), else the object array whose elements are looked up one by one.
struct ColumnView {
    bool numeric = false;
    py::array_t<double, py::array::c_style | py::array::forcecast> nums;
    py::array objs;  // C-contiguous 1-d object array when not numeric
    size_t size = 0;

    static ColumnView of(const py::object &series) {
        ColumnView v;
        py::object dtype = series.attr("dtype");
        // Only a NumPy dtype's kind is read: another dtype's `kind` is the caller's text, maybe with no UTF-8 form.
        const bool is_np = py::isinstance<py::dtype>(dtype);
        const char kind = is_np ? py::reinterpret_borrow<py::dtype>(dtype).kind() : '\0';
        if (kind == 'i' || kind == 'u' || kind == 'f' || kind == 'b') {
            v.nums = py::array_t<double, py::array::c_style | py::array::forcecast>(
                series.attr("to_numpy")(py::arg("dtype") = "float64"));
            if (v.nums.ndim() != 1) throw py::value_error("payload column is not one-dimensional");
            v.size = static_cast<size_t>(v.nums.shape(0));
            v.numeric = true;
            // Integers beyond 2**53 have no exact double: such a column is read as Python integers.
            if (kind == 'i' || kind == 'u') {
                const double *x = v.nums.data();
                for (size_t i = 0; i < v.size && v.numeric; ++i) v.numeric = std::fabs(x[i]) < 9007199254740992.0;
            }
            if (v.numeric) return v;
        }
        v.objs = contiguous_array(series.attr("to_numpy")(py::arg("dtype") = "object"));
        // Elements are read as object pointers: anything but an object array (a subclass whose to_numpy
        // ignores the dtype asked for) is refused.
        if (v.objs.dtype().kind() != 'O')
            throw py::type_error("to_numpy(dtype=object) of the payload column gave no object array");
        if (v.objs.ndim() != 1) throw py::value_error("payload column is not one-dimensional");
        v.size = static_cast<size_t>(v.objs.shape(0));
        return v;
    }
    // Never null: an empty slot of an object array reads as None.
    PyObject *object_at(size_t i) const {
        PyObject *o = reinterpret_cast<PyObject *const *>(objs.data())[i];
        return o ? o : Py_None;
    }
};

// Asks for element i's object ahead of its use: a parsed payload holds one object per record, spread over
// memory, and the loops that read them wait on memory rather than compute.
inline void prefetch_object(const ColumnView &col, size_t i, size_t n) {
    if (i < n) prefetch(reinterpret_cast<PyObject *const *>(col.objs.data())[i]);
}

// Remembers lookups of object elements by identity (a column of a few categories holds the same objects
// over and over), and of texts by content (a parsed payload holds a new object per record). Every object it
// remembers is owned, by the identity table or by the memo of texts: the test may run Python code that
// replaces column elements, and an object freed while remembered could hand its address, and so its answer,
// to a new object. While the memo has room, a text enters the identity table only as the memo's own key, so a
// column of a new text per record costs no reference counting.
template <class R>
class IdentityCache {
public:
    template <class F>
    R get(PyObject *o, F &&compute) {
        const size_t i = (reinterpret_cast<uintptr_t>(o) >> 4) & (size - 1);
        Entry &e = table_[i];
        if (e.key == o) return e.value;
        if (PyUnicode_CheckExact(o) && !texts_.full()) {
            const auto [v, kept] = texts_.get_kept(o, compute);
            if (kept) {
                e.key = o;
                e.value = v;
                owners_[i] = py::object();
            }
            return v;
        }
        return by_identity(i, o, compute);
    }

private:
    // Other objects, and texts once the memo is full, are remembered by identity, owned here.
    template <class F>
    [[gnu::noinline]] R by_identity(size_t i, PyObject *o, F &compute) {
        py::object held = py::reinterpret_borrow<py::object>(o);  // alive across compute
        const R v = texts_.get(o, compute);
        Entry &e = table_[i];
        e.key = o;
        e.value = v;
        owners_[i] = std::move(held);  // drops the previous key only after the entry is whole
        return v;
    }

    static constexpr size_t size = 1024;
    struct Entry {
        PyObject *key = nullptr;
        R value{};
    };
    std::vector<Entry> table_ = std::vector<Entry>(size);
    // The keys' references, apart from the entries so that hits read a compact table; empty where the memo of
    // texts holds the key.
    std::vector<py::object> owners_ = std::vector<py::object>(size);
    TextMemo<R> texts_;
};

// out[i] = test(element i) over an object column; false, untested, for the records that miss a value (when
// `missing` is given), which the test must never see. Both tests read the same objects in one pass.
template <class Fn>
void flag_objects(const ColumnView &col, bool *out, Fn &&test, const MissingTest *missing = nullptr) {
    IdentityCache<bool> cache;
    for (size_t i = 0; i < col.size; ++i) {
        prefetch_object(col, i + prefetch_ahead, col.size);
        out[i] = !(missing != nullptr && missing->missing(i)) && cache.get(col.object_at(i), test);
    }
}

// Flags by a Python per-value test, for a test replaced at run time: test(x, content.get(key)) per value.
inline py::array_t<bool> flags_by_test(const py::object &values, const py::object &test, const py::object &content,
                                       const char *key) {
    py::object per_value =
        py::cpp_function([test, content, key](py::object x) { return test(x, content.attr("get")(key)); });
    return py::array_t<bool>(values.attr("apply")(per_value).attr("to_numpy")(py::arg("dtype") = "bool"));
}

// The one marking step of a check (see marks.hpp).
inline void mark_flagged(const py::object &payload, const py::object &result_df, const py::array_t<bool> &flags,
                         const py::object &id) {
    mark_records(payload, result_df, flags.data(), static_cast<size_t>(flags.size()), id);
}

// The end of a single-column check: nothing when no record is flagged, else the records marked and the
// violation described.
inline py::object report_flagged(const py::object &self, const py::object &payload, const py::object &result_df,
                                 const py::array_t<bool> &flags, const char *code, const py::object &columns) {
    const bool *f = flags.data();
    const size_t n = static_cast<size_t>(flags.size());
    if (std::none_of(f, f + n, [](bool b) { return b; })) return py::dict();
    mark_flagged(payload, result_df, flags, self.attr("id"));
    return self.attr("get_violation_info")(code, columns);
}

// The stored form of a constraint; `columns(self)` gives its column list, read after the kind.
template <class Columns>
py::dict constraint_json(const py::object &self, Columns &&columns) {
    py::dict d;
    d["name"] = self.attr("name").attr("value");
    d["id"] = self.attr("id");
    d["kind"] = self.attr("kind").attr("value");
    d["columns"] = columns(self);
    d["content"] = self.attr("content");
    return d;
}

// ... of a constraint whose `columns` attribute lists its columns.
inline py::dict constraint_json(const py::object &self) {
    return constraint_json(self, [](const py::object &s) { return py::object(s.attr("columns")); });
}

// ... of a two-column constraint, whose columns are its source and its target.
inline py::dict pair_constraint_json(const py::object &self) {
    return constraint_json(self, [](const py::object &s) {
        py::list columns;
        columns.append(s.attr("source_column"));
        columns.append(s.attr("target_column"));
        return py::object(columns);
    });
}

}  // namespace vk
