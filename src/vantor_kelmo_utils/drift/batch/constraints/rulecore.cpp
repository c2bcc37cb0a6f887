// Base of the batch constraints: common fields, identifiers, the common part of reading a constraint
// dictionary and the payload check entry, which prepares the boolean result column before the kind marks.
#include <vk/classes.hpp>
#include <vk/module.hpp>

namespace py = pybind11;
using vk::Call;
using vk::opt;
using vk::req;

namespace {

[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// A dictionary entry by key; a missing key raises the dictionary's KeyError.
py::object item(const py::object &d, const char *key) { return d.attr("__getitem__")(key); }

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
    b.method(
        "check_violations", {req("payload"), opt("result_df", py::none())},
        [np, pd](Call &c) -> py::object {
            py::object self = c.self, payload = c[0], result_df = c[1];
            py::object index = payload.attr("index");
            py::object falses = np.attr("zeros")(py::len(index), py::arg("dtype") = "bool");
            if (result_df.is_none()) {
                // Built with its column at once: inserting into an empty frame copies the column again.
                py::dict columns;
                columns[self.attr("id")] = falses;
                result_df = pd.attr("DataFrame")(columns, py::arg("index") = index, py::arg("copy") = false);
            } else if (!result_df.attr("index").attr("equals")(index).cast<bool>()) {
                vk::raise(PyExc_ValueError, "result_df must have the row labels of the payload, in its order");
            } else {
                // Positional assignment: row labels may repeat.
                result_df.attr("__setitem__")(self.attr("id"), falses);
            }
            self.attr("_check_violations")(payload, result_df);
            return result_df;
        },
        "Marks the payload records that violate the constraint in result_df[id] (True: a violation) and returns "
        "result_df; a new frame on the payload's row labels when none is given.");
    b.method("to_json", {}, [](Call &c) {
        py::dict d;
        d["name"] = c.self.attr("name").attr("value");
        d["id"] = c.self.attr("id");
        d["kind"] = c.self.attr("kind").attr("value");
        d["columns"] = c.self.attr("columns");
        d["content"] = c.self.attr("content");
        return py::object(d);
    });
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
}
