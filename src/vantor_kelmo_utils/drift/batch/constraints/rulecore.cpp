// Base of the batch constraints: common fields, identifiers, the common part of reading a constraint
// dictionary and the payload check entry, which prepares the boolean result column before the kind marks.
#include <vk/classes.hpp>
#include <vk/colcheck.hpp>
#include <vk/freshcol.hpp>
#include <vk/module.hpp>

#include <memory>
#include <utility>
#include <vector>

namespace py = pybind11;
using vk::Call;
using vk::opt;
using vk::req;
using vk::truth;

namespace {

[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// A dictionary entry by key; a missing key raises the dictionary's KeyError.
py::object item(const py::object &d, const char *key) { return d.attr("__getitem__")(key); }

// The functions inside the kinds' registered `_check_violations` entries.
std::vector<PyObject *> &own_checks() {
    static std::vector<PyObject *> v;
    return v;
}

int add_own_check(PyObject *hook) {
    if (!PyInstanceMethod_Check(hook)) {
        PyErr_SetString(PyExc_TypeError, "a registered check must be a method of a built class");
        return -1;
    }
    PyObject *fn = PyInstanceMethod_GET_FUNCTION(hook);
    Py_INCREF(fn);
    own_checks().push_back(fn);
    return 0;
}

// Whether `meth`, the `_check_violations` looked up on `self`, is a registered kind's own.
bool own_check(PyObject *meth, PyObject *self) {
    if (!PyMethod_Check(meth) || PyMethod_GET_SELF(meth) != self) return false;
    PyObject *fn = PyMethod_GET_FUNCTION(meth);
    for (PyObject *f : own_checks())
        if (f == fn) return true;
    return false;
}

// Builds the result frame of one boolean column on `index`. A text id on the default block layout gets its
// frame straight from the block and its manager, which gives the same frame as the dictionary constructor
// for a tenth of its time; anything else goes through that constructor.
struct FrameMaker {
    py::object pd, new_block, placement, first, manager, simple_index, object_dtype, config, index_type;
    bool direct = false;

    explicit FrameMaker(py::object pandas) : pd(std::move(pandas)) {
        try {
            new_block = vk::import_from("pandas.core.internals.blocks", "new_block");
            manager = vk::import_from("pandas.core.internals", "BlockManager");
            placement = vk::import_from("pandas._libs.internals", "BlockPlacement");
            first = py::slice(0, 1, 1);
            simple_index = pd.attr("Index").attr("_simple_new");
            object_dtype = py::module_::import("numpy").attr("dtype")("O");
            config = vk::import_from("pandas._config.config", "_global_config");
            index_type = pd.attr("Index");
            direct = true;
        } catch (py::error_already_set &) {
            PyErr_Clear();  // another pandas layout: the dictionary constructor serves
        }
    }

    bool block_layout() const {
        PyObject *mode = PyDict_Check(config.ptr()) ? vk::dict_item(config, "mode") : nullptr;
        PyObject *dm = mode && PyDict_Check(mode) ? vk::dict_item(mode, "data_manager") : nullptr;
        return dm && PyUnicode_Check(dm) && PyUnicode_CompareWithASCIIString(dm, "block") == 0;
    }

    // Whether the frame for `id` is built on the very memory given (the dictionary constructor may copy).
    // The manager takes its axes unchecked: only a pandas index may become one, anything else (a payload's
    // list of labels) is made an index by the constructor.
    bool in_place(const py::object &id, const py::object &index) const {
        if (!direct || !PyUnicode_CheckExact(id.ptr()) || !block_layout()) return false;
        const int r = PyObject_IsInstance(index.ptr(), index_type.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }

    // `direct`: what in_place gave for this id and index, asked once (asking may run the index's code).
    py::object operator()(const py::object &id, const py::array &values, const py::object &index,
                          bool direct_route) const {
        if (direct_route) {
            py::array labels(object_dtype, py::array::ShapeContainer{1});
            PyObject **slot = static_cast<PyObject **>(labels.mutable_data());
            Py_INCREF(id.ptr());
            Py_XSETREF(slot[0], id.ptr());
            py::object block = new_block(values.attr("reshape")(1, -1), py::arg("placement") = placement(first),
                                         py::arg("ndim") = 2);
            py::list axes;
            axes.append(simple_index(labels));
            axes.append(index);
            py::object mgr = manager(py::make_tuple(block), axes,
                                     py::arg("verify_integrity") = false);
            return pd.attr("DataFrame")(mgr);
        }
        // Built with its column at once: inserting into an empty frame copies the column again.
        py::dict columns;
        columns[id] = values;
        return pd.attr("DataFrame")(columns, py::arg("index") = index, py::arg("copy") = false);
    }
};

// What the entry hands a registered check in place of its frame (see freshcol.hpp): the frame's column label,
// row labels and row count, and the frame once made. Live only while the entry's call of the check runs.
struct FreshFrame {
    py::object id, index, frame;
    Py_ssize_t n = 0;
    std::shared_ptr<const FrameMaker> maker;
    bool live = true;
};

constexpr const char *fresh_frame_token = "vantor_kelmo_utils.drift.batch.constraints.rulecore.FreshFrame";

FreshFrame *live_token(PyObject *token) {
    if (!PyCapsule_IsValid(token, fresh_frame_token)) return nullptr;
    auto *t = static_cast<FreshFrame *>(PyCapsule_GetPointer(token, fresh_frame_token));
    return t != nullptr && t->live ? t : nullptr;
}

int token_pending(PyObject *token, PyObject **id, PyObject **index, Py_ssize_t *n) {
    FreshFrame *t = live_token(token);
    if (t == nullptr || t->frame) return 0;
    *id = t->id.ptr();
    *index = t->index.ptr();
    *n = t->n;
    return 1;
}

// The token's frame, made on `column` (all false when null) the first time.
py::object made_frame(FreshFrame &t, PyObject *column) {
    if (t.frame) return t.frame;
    py::array values;
    if (column == nullptr) {
        values = py::array(py::module_::import("numpy").attr("zeros")(t.n, py::arg("dtype") = "bool"));
    } else {
        values = py::reinterpret_borrow<py::array>(column);
        if (!py::isinstance<py::array>(values) || values.ndim() != 1 || values.shape(0) != t.n ||
            values.dtype().kind() != 'b')
            throw py::value_error("a result column must be a boolean array of the payload's length");
    }
    t.frame = (*t.maker)(t.id, values, t.index, true);
    return t.frame;
}

PyObject *token_make(PyObject *token, PyObject *column) {
    FreshFrame *t = live_token(token);
    if (t == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the result frame's check has ended");
        return nullptr;
    }
    try {
        return made_frame(*t, column).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    }
    return nullptr;
}

vk::FreshFrameRegistry fresh_registry{add_own_check, token_pending, token_make};

}  // namespace

VK_MODULE(rulecore, "vantor_kelmo_utils.drift.batch.constraints.rulecore") {
    py::object np = py::module_::import("numpy");
    py::object pd = py::module_::import("pandas");
    py::object ConstraintKind = vk::import_from("vantor_kelmo_utils.drift.batch.util.constants", "ConstraintKind");
    py::object uuid4 = vk::import_from("uuid", "uuid4");

    vk::ClassBuilder b(m, "DataConstraint");
    b.doc("Base of the batch data constraints: learnt from Spark data, checked against in-memory payloads.");
    b.method("__init__", {opt("name", py::none()), opt("kind", py::none())}, [uuid4](Call &c) {
        c.self.attr("name") = c[0];
        c.self.attr("kind") = c[1];
        c.self.attr("id") = py::str(uuid4());
        c.self.attr("columns") = py::list();
        c.self.attr("content") = py::dict();
        c.self.attr("constraint_learned") = false;
        return py::none();
    });
    b.method("generate_id", {}, [uuid4](Call &c) {
        c.self.attr("id") = py::str(uuid4());
        return py::none();
    });
    b.method("learn_constraints", {}, [](Call &) -> py::object { not_implemented(); });
    b.method("_check_violations", {req("payload"), req("result_df")},
             [](Call &) -> py::object { not_implemented(); });
    auto make_frame = std::make_shared<FrameMaker>(pd);
    const py::str hook_name("_check_violations");
    b.method(
        "check_violations", {req("payload"), opt("result_df", py::none())},
        [np, make_frame, hook_name](Call &c) -> py::object {
            py::object self = c.self, payload = c[0], result_df = c[1];
            py::object index = payload.attr("index");
            const py::ssize_t n = static_cast<py::ssize_t>(py::len(index));
            if (!result_df.is_none()) {
                if (!truth(result_df.attr("index").attr("equals")(index)))
                    vk::raise(PyExc_ValueError, "result_df must have the row labels of the payload, in its order");
                // Positional assignment: row labels may repeat.
                result_df.attr("__setitem__")(self.attr("id"), np.attr("zeros")(n, py::arg("dtype") = "bool"));
                self.attr(hook_name)(payload, result_df);
                return result_df;
            }
            py::object id = self.attr("id"), check = self.attr(hook_name);
            const bool direct = make_frame->in_place(id, index);
            if (!(direct && own_check(check.ptr(), self.ptr()))) {
                result_df = (*make_frame)(id, np.attr("zeros")(n, py::arg("dtype") = "bool"), index, direct);
                check(payload, result_df);
                return result_df;
            }
            // The kind's own check writes every record: it makes the frame on its column once that is written.
            auto *t = new FreshFrame{id, index, py::object(), n, make_frame};
            py::capsule token(t, fresh_frame_token, [](PyObject *cap) {
                delete static_cast<FreshFrame *>(PyCapsule_GetPointer(cap, fresh_frame_token));
            });
            struct End {
                FreshFrame *t;
                ~End() { t->live = false; }  // a token that caller code kept stands for no frame after the call
            } end{t};
            check(payload, token);
            return made_frame(*t, nullptr);
        },
        "Marks the payload records that violate the constraint in result_df[id] (True: a violation) and returns "
        "result_df; a new frame on the payload's row labels when none is given.");
    b.method("to_json", {}, [](Call &c) { return vk::constraint_json(c.self); });
    b.method("from_json", {req("json_obj")}, [ConstraintKind](Call &c) {
        py::object j = c[0];
        // Everything is read before anything is set, so a malformed dictionary leaves the object unchanged.
        py::object id = item(j, "id"), kind = ConstraintKind(item(j, "kind")), columns = item(j, "columns"),
                   content = item(j, "content");
        c.self.attr("id") = id;
        c.self.attr("kind") = kind;
        c.self.attr("columns") = columns;
        c.self.attr("content") = content;
        c.self.attr("constraint_learned") = true;
        return py::none();
    });
    b.build();
    m.attr("_fresh_frames") =
        py::reinterpret_steal<py::object>(PyCapsule_New(&fresh_registry, vk::fresh_frame_capsule, nullptr));
}
