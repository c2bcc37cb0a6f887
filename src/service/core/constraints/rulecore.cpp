// The base of the in-memory constraint kinds: common fields, the payload check entry, the common part of
// reading a constraint dictionary and the coded violation messages.
#include <vk/classes.hpp>
#include <vk/fastcheck.hpp>
#include <vk/missing.hpp>
#include <vk/module.hpp>

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using vk::Call;
using vk::opt;
using vk::req;
using vk::Ty;

namespace {

// Whether the instance dictionary `dict` may hold one of the exact texts `names`, and so hide the class's
// method. Read from its storage: a key of another type would be compared by its own code, which may fail or
// answer differently the next time; with such a key the lookups are left to Python.
bool may_shadow(PyObject *dict, std::initializer_list<PyObject *> names) {
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k)) return true;
        for (PyObject *name : names)
            if (k == name || PyUnicode_Compare(k, name) == 0) return true;
    }
    return false;
}

const std::map<std::string, const char *> &messages() {
    static const std::map<std::string, const char *> table = {
        {"VKTDD9001E", "The values of the {0} and {1} features rarely occur together."},
        {"VKTDD9002E", "The {0} feature value falls outside of the training data distribution."},
        {"VKTDD9003E", "The {0} feature values are typically between the range of {1}."},
        {"VKTDD9004E", "For the {0} feature the value of {1} feature falls outside of the training data distribution."},
        {"VKTDD9005E", "For the {0} feature the value of the {1} feature is outside of its typical value ranges."},
        {"VKTDD9006E", "The {0} feature value is unexpected."},
        {"VKTDD9007E",
         "The {0} and {1} feature values are causing a drop in accuracy. The {0} feature has a large impact on "
         "drift. The {1} feature has some impact on drift. The feature values are similar to those in the training "
         "data, but the model is known to provide incorrect predictions for similar transactions in the training "
         "data."},
        {"VKTDD9008E",
         "Review the {0} and {1} feature values to determine why the model may be providing incorrect predictions. "
         "Supplement the training data with similar records with corrected predictions and retrain the model."},
        {"VKTDD9009E",
         "The {0} and {1} feature values are unexpected compared to the training data. The feature values exhibit "
         "the following inconsistencies."},
        {"VKTDD9010E",
         "These transactions are not causing drift so no action may be needed. Review the {0} and {1} features to "
         "determine why their values are not consistent with the training data. If a value is unexpected, a data "
         "entry or data processing problem may exist or the type of data the model is processing may be slowly "
         "changing."},
    };
    return table;
}

[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// The direct checks that the kinds registered, by the `_check_violations` function they stand for. Filled
// while the kinds' modules load; the functions are kept alive by the registry.
std::vector<std::pair<PyObject *, vk::DirectCheck>> &direct_checks() {
    static auto *table = new std::vector<std::pair<PyObject *, vk::DirectCheck>>();
    return *table;
}

int add_direct_check(PyObject *hook, vk::DirectCheck check) {
    Py_INCREF(hook);
    direct_checks().emplace_back(hook, check);
    return 0;
}

vk::DirectCheckRegistry registry{add_direct_check};

using vk::Kept;
using vk::kept_records;

// The reduced payload that a kind's own test receives: a new frame of the records to keep.
py::object reduced_frame(const py::object &payload, const Kept &k) {
    if (k.kept == static_cast<size_t>(k.missing.size())) return payload.attr("copy")();
    return payload.attr("loc")[k.missing.attr("__invert__")()];
}

}  // namespace

VK_MODULE(rulecore, "service.core.constraints.rulecore") {
    py::object pd = py::module_::import("pandas");
    py::object ConstraintKind = vk::import_from("service.core.constraints.constants", "ConstraintKind");
    vk::import_from("service.core.constraints.constants", "ConstraintName");
    py::object uuid4 = vk::import_from("uuid", "uuid4");
    m.attr("_direct_checks") = py::reinterpret_steal<py::object>(
        PyCapsule_New(&registry, vk::direct_check_capsule, nullptr));

    vk::ClassBuilder b(m, "DataConstraint");
    // The base's own reduction, known once the class exists.
    auto base_preprocess = std::make_shared<py::object>();
    b.doc("Base of the in-memory data constraints.");
    b.method("__init__", {opt("name", py::none()), opt("kind", py::none())}, [uuid4](Call &c) {
        c.self.attr("name") = c[0];
        c.self.attr("id") = py::str(uuid4());
        c.self.attr("kind") = c[1];
        c.self.attr("columns") = py::list();
        c.self.attr("content") = py::dict();
        c.self.attr("constraint_learned") = false;
        return py::none();
    });
    b.method("learn_constraints", {}, [](Call &) -> py::object { not_implemented(); });
    b.method("to_json", {}, [](Call &) -> py::object { not_implemented(); });
    // Same records as dropna(subset=columns), with the missing-value test over the constraint's own columns.
    b.method("__preprocess", {req("payload")}, [](Call &c) -> py::object {
        py::object payload = c[0], columns = c.self.attr("columns");
        std::optional<Kept> k;
        if (!columns.is_none()) k = kept_records(payload, columns);
        if (!k) return payload.attr("dropna")(py::arg("subset") = columns);
        return reduced_frame(payload, *k);
    });
    b.method("_check_violations", {req("payload"), req("result_df")},
             [](Call &) -> py::object { not_implemented(); });
    const py::str hook_name("_check_violations"), preprocess_name(b.mangle("__preprocess"));
    b.method("check_violations", {req("payload"), req("result_df")},
             [hook_name, preprocess_name, base_preprocess](Call &c) -> py::object {
        py::object self = c.self, payload = c[0], result_df = c[1];
        // The kind's direct check, while `_check_violations` and the reduction are the kind's and the base's own.
        vk::DirectCheck direct = nullptr;
        PyTypeObject *type = Py_TYPE(self.ptr());
        PyObject *hook = _PyType_Lookup(type, hook_name.ptr());
        for (auto &[fn, check] : direct_checks())
            if (fn == hook) direct = check;
        if (direct != nullptr && _PyType_Lookup(type, preprocess_name.ptr()) != base_preprocess->ptr())
            direct = nullptr;
        if (direct != nullptr) {
            py::object own = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(self.ptr(), nullptr));
            if (!own)
                PyErr_Clear();
            else if (PyDict_Check(own.ptr()) && may_shadow(own.ptr(), {hook_name.ptr(), preprocess_name.ptr()}))
                direct = nullptr;
        }
        if (direct == nullptr) {
            py::object reduced = self.attr(preprocess_name)(payload);
            if (py::len(reduced) == 0) return py::dict();
            return self.attr(hook_name)(reduced, result_df);
        }
        py::object columns = self.attr("columns");
        // The reduction as the base makes it: pandas' dropna when pandas must decide, else the records kept
        // by the native rule; the kind's test runs only when some record is complete.
        auto reduce_then_test = [&]() -> py::object {
            std::optional<Kept> k;
            if (!columns.is_none()) k = kept_records(payload, columns);
            if (!k) {
                py::object reduced = payload.attr("dropna")(py::arg("subset") = columns);
                if (py::len(reduced) == 0) return py::dict();
                return self.attr(hook_name)(reduced, result_df);
            }
            if (k->kept == 0) return py::dict();
            return self.attr(hook_name)(reduced_frame(payload, *k), result_df);
        };
        if (columns.is_none() || !vk::missing_by_rule(payload, columns)) return reduce_then_test();
        const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(payload));
        PyObject *r = direct(self.ptr(), payload.ptr(), result_df.ptr(), columns.ptr(), n);
        if (r == nullptr) {
            // The test failed; with no complete record it would not have run at all. The missing values are
            // then found as the reduction finds them (its own errors first, as they would have come first).
            py::error_already_set failure;
            std::optional<Kept> k = kept_records(payload, columns);
            const size_t kept = k ? k->kept : py::len(payload.attr("dropna")(py::arg("subset") = columns));
            if (kept == 0) return py::dict();
            throw failure;
        }
        if (r != Py_NotImplemented) return py::reinterpret_steal<py::object>(r);
        Py_DECREF(r);
        return reduce_then_test();
    });
    b.method("from_json", {req("json_obj")}, [ConstraintKind](Call &c) {
        py::object get = c[0].attr("get");
        c.self.attr("id") = get("id");
        c.self.attr("kind") = ConstraintKind(get("kind"));
        c.self.attr("columns") = get("columns");
        c.self.attr("content") = get("content");
        c.self.attr("constraint_learned") = true;
        return py::none();
    });
    b.method("get_violation_info", {req("code", Ty::Str), req("parameters", Ty::List)}, [](Call &c) {
        py::dict inner;
        inner["name"] = c.self.attr("name").attr("value");
        inner["code"] = c[0];
        inner["parameters"] = c[1];
        inner["columns"] = c.self.attr("columns");
        const char *tmpl = nullptr;
        if (!c[0].is_none()) {
            // Read as UTF-8 with its length: a code with a lone surrogate has no such form and names no message.
            Py_ssize_t len = 0;
            const char *code = PyUnicode_AsUTF8AndSize(c[0].ptr(), &len);
            if (code == nullptr) {
                PyErr_Clear();
            } else {
                auto it = messages().find(std::string(code, static_cast<size_t>(len)));
                if (it != messages().end()) tmpl = it->second;
            }
        }
        if (tmpl == nullptr) vk::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'format'");
        if (c[1].is_none()) vk::raise(PyExc_TypeError, "format() argument after * must be an iterable, not NoneType");
        inner["message"] = py::str(tmpl).attr("format")(*c[1]);
        py::dict out;
        out[c.self.attr("id")] = inner;
        return out;
    });
    py::object cls = b.build();
    *base_preprocess = cls.attr("__dict__")[py::str(b.mangle("__preprocess"))];
}
