// The result column that the batch check entry makes for a kind whose own check writes every record.
//
// The entry makes an all-false boolean column on the payload's row labels, zeroed when it is made: Python
// code that reaches the frame before the kind has marked it (a stored key's conversion, the payload's own
// lookups, found through the collector) reads marks, never unwritten memory. For a kind that registered
// its `_check_violations` here, and only while that very function is the one the entry calls, the entry
// also records the column as pending: the kind may take it and write every record once, in place, instead
// of reading the column back and setting a new one.
//
// The modules are separate shared objects: the pending columns live in the base module and are reached
// through a capsule of plain C functions.
#pragma once

#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace vk {
namespace py = pybind11;

struct FreshColumnRegistry {
    // Registers the `_check_violations` entry of a kind's class dictionary. 0, or -1 with a Python error set.
    int (*own)(PyObject *hook);
    // The pending column of `frame` (a new reference to its boolean array), no longer pending; nullptr,
    // without an error, when there is none. `*id` receives a new reference to the column's label.
    PyObject *(*take)(PyObject *frame, PyObject **id);
};

inline constexpr const char *fresh_column_capsule = "vantor_kelmo_utils.drift.batch.constraints.rulecore._fresh_columns";

inline FreshColumnRegistry *fresh_column_registry() {
    auto *reg = static_cast<FreshColumnRegistry *>(PyCapsule_Import(fresh_column_capsule, 0));
    if (reg == nullptr) throw py::error_already_set();
    return reg;
}

// Registers the `_check_violations` that the class `cls` defines itself.
inline void register_fresh_column_check(const py::object &cls) {
    py::object hook = cls.attr("__dict__")["_check_violations"];
    if (fresh_column_registry()->own(hook.ptr()) != 0) throw py::error_already_set();
}

// The kind's side: the pending column of `frame`, if any, until `release()` (the kind then goes the way of
// every other column: it reads the frame's column and sets a new one).
class FreshColumn {
public:
    FreshColumn(FreshColumnRegistry *reg, const py::object &frame) {
        PyObject *id = nullptr;
        PyObject *a = reg->take(frame.ptr(), &id);
        if (a == nullptr) return;
        owner_ = py::reinterpret_steal<py::object>(a);
        id_ = py::reinterpret_steal<py::object>(id);
        py::array arr = py::reinterpret_borrow<py::array>(owner_);
        data_ = static_cast<bool *>(arr.mutable_data());
        size_ = static_cast<size_t>(arr.size());
    }
    FreshColumn(const FreshColumn &) = delete;
    FreshColumn &operator=(const FreshColumn &) = delete;

    // Whether the frame's column `id` is still pending: it is then this memory, as the entry built it.
    bool holds(const py::handle &id) const { return data_ != nullptr && id.ptr() == id_.ptr(); }
    bool *data() const { return data_; }
    size_t size() const { return size_; }
    void release() { data_ = nullptr; }

private:
    py::object owner_, id_;
    bool *data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace vk
