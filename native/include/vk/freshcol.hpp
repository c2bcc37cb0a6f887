// The result frame that the batch check entry makes for a kind whose own check writes every record.
//
// The entry's frame holds one boolean column on the payload's row labels, all false until the kind marks it.
// For a kind that registered its `_check_violations` here, and only while that very function is the one the
// entry calls, the entry hands the check a token in place of the frame: the kind makes the frame itself,
// around a column it has just written in full without running Python code. So the column is written once,
// and no Python code ever meets it unwritten (a zeroed column written again costs a tenth of such a check).
// A kind that leaves that road asks for the frame first, made all false, and goes on as with any frame; the
// entry makes the frame all false when the kind made none.
//
// The modules are separate shared objects: the tokens belong to the base module and are read through a
// capsule of plain C functions.
#pragma once

#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>

namespace vk {
namespace py = pybind11;

struct FreshFrameRegistry {
    // Registers the `_check_violations` entry of a kind's class dictionary. 0, or -1 with a Python error set.
    int (*own)(PyObject *hook);
    // 1 when `token` is a token of a running entry whose frame is not made yet, with that frame's column label,
    // row labels (borrowed) and row count; 0 for anything else.
    int (*pending)(PyObject *token, PyObject **id, PyObject **index, Py_ssize_t *n);
    // Makes the token's frame on `column` (a boolean array of its row count), or all false when `column` is
    // null. A new reference to the frame, or nullptr with a Python error set.
    PyObject *(*make)(PyObject *token, PyObject *column);
};

inline constexpr const char *fresh_frame_capsule = "vantor_kelmo_utils.drift.batch.constraints.rulecore._fresh_frames";

inline FreshFrameRegistry *fresh_frame_registry() {
    auto *reg = static_cast<FreshFrameRegistry *>(PyCapsule_Import(fresh_frame_capsule, 0));
    if (reg == nullptr) throw py::error_already_set();
    return reg;
}

// Registers the `_check_violations` that the class `cls` defines itself.
inline void register_fresh_frame_check(const py::object &cls) {
    py::object hook = cls.attr("__dict__")["_check_violations"];
    if (fresh_frame_registry()->own(hook.ptr()) != 0) throw py::error_already_set();
}

// The kind's side: the `result_df` that its check received, a frame or the entry's token.
class ResultFrame {
public:
    ResultFrame(FreshFrameRegistry *reg, py::object given) : reg_(reg), frame_(std::move(given)) {
        PyObject *id = nullptr, *index = nullptr;
        Py_ssize_t n = 0;
        if (reg->pending(frame_.ptr(), &id, &index, &n) != 1) return;
        token_ = frame_;
        frame_ = py::object();
        id_ = py::reinterpret_borrow<py::object>(id);
        index_ = py::reinterpret_borrow<py::object>(index);
        size_ = static_cast<size_t>(n);
    }
    ResultFrame(const ResultFrame &) = delete;
    ResultFrame &operator=(const ResultFrame &) = delete;

    // Whether the frame is still to be made (around a column written in full, or all false).
    bool unmade() const { return !frame_; }
    // The label, row labels and row count of the frame to be made.
    const py::object &id() const { return id_; }
    const py::object &index() const { return index_; }
    size_t size() const { return size_; }

    // The frame: the one given, or the token's, made all false when it is not made yet.
    const py::object &get() {
        if (!frame_) make(nullptr);
        return frame_;
    }
    // Makes the token's frame on `column`, every record of which is written.
    void make_on(const py::array &column) { make(column.ptr()); }

private:
    void make(PyObject *column) {
        PyObject *f = reg_->make(token_.ptr(), column);
        if (f == nullptr) throw py::error_already_set();
        frame_ = py::reinterpret_steal<py::object>(f);
    }

    FreshFrameRegistry *reg_;
    py::object frame_, token_, id_, index_;
    size_t size_ = 0;
};

}  // namespace vk
