// The base of the in-memory constraint kinds: common fields, the payload check entry, the common part of
// reading a constraint dictionary and the coded violation messages.
#include <vk/classes.hpp>
#include <vk/module.hpp>

#include <map>
#include <string>

namespace py = pybind11;
using vk::Call;
using vk::opt;
using vk::req;
using vk::Ty;

namespace {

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

}  // namespace

VK_MODULE(rulecore, "service.core.constraints.rulecore") {
    py::module_::import("pandas");
    py::object ConstraintKind = vk::import_from("service.core.constraints.constants", "ConstraintKind");
    vk::import_from("service.core.constraints.constants", "ConstraintName");
    py::object uuid4 = vk::import_from("uuid", "uuid4");

    vk::ClassBuilder b(m, "DataConstraint");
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
    b.method("__preprocess", {req("payload")}, [](Call &c) -> py::object {
        py::object payload = c[0], columns = c.self.attr("columns");
        if (columns.is_none()) return payload.attr("dropna")(py::arg("subset") = columns);
        // Same records as dropna(subset=columns), but the missing-value test reads only the constraint's
        // columns, and a payload with nothing missing is not copied column by column.
        if (!py::isinstance<py::list>(columns)) columns = py::list(columns);
        py::object missing = payload[columns].attr("isna")().attr("any")(py::arg("axis") = 1).attr("to_numpy")();
        if (!missing.attr("any")().cast<bool>()) return payload.attr("copy")(py::arg("deep") = false);
        return payload.attr("loc")[missing.attr("__invert__")()];
    });
    b.method("_check_violations", {req("payload"), req("result_df")},
             [](Call &) -> py::object { not_implemented(); });
    b.method("check_violations", {req("payload"), req("result_df")}, [](Call &c) -> py::object {
        py::object reduced = c.self.attr("_DataConstraint__preprocess")(c[0]);
        if (py::len(reduced) == 0) return py::dict();
        return c.self.attr("_check_violations")(reduced, c[1]);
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
            auto it = messages().find(c[0].cast<std::string>());
            if (it != messages().end()) tmpl = it->second;
        }
        if (tmpl == nullptr) vk::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'format'");
        if (c[1].is_none()) vk::raise(PyExc_TypeError, "format() argument after * must be an iterable, not NoneType");
        inner["message"] = py::str(tmpl).attr("format")(*c[1]);
        py::dict out;
        out[c.self.attr("id")] = inner;
        return out;
    });
    b.build();
}
