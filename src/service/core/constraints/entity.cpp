// The in-memory constraint set: the columns (by name) and the learnt constraints (by id) of one training
// data set, with a JSON form from which the service rebuilds every constraint for its payload checks.
#include <vk/classes.hpp>
#include <vk/iterate.hpp>
#include <vk/module.hpp>

#include <string>

namespace py = pybind11;
using vk::Call;
using vk::opt;
using vk::req;

namespace {

// The kind that reads a constraint dictionary, by the dictionary's "name" value. The kinds are loaded
// when first needed, so that loading the set (which the training front does) stays light.
py::object kind_for(const py::object &ConstraintName, const py::object &name_value) {
    std::string member = ConstraintName(name_value).attr("name").cast<std::string>();
    static const char *kinds[][3] = {
        {"VALUESPREAD", "service.core.constraints.valuespread", "NumericDistributionConstraint"},
        {"LABELSPREAD", "service.core.constraints.labelspread", "CategoricalDistributionConstraint"},
        {"CAT_CAT_DISTRIBUTION_CONSTRAINT", "service.core.constraints.pairspread", "CatCatDistributionConstraint"},
        {"CAT_NUM_DISTRIBUTION_CONSTRAINT", "service.core.constraints.splitspread",
         "CategoricalNumericDistributionConstraint"},
    };
    for (auto &k : kinds)
        if (member == k[0]) return py::module_::import(k[1]).attr(k[2]);
    vk::raise(PyExc_ValueError, "No constraint kind for the name " + member);
}

// A field of the set that must hold a dictionary; anything else is refused rather than read as one.
py::dict dict_field(const py::object &self, const char *name) {
    py::object v = self.attr(name);
    if (!PyDict_Check(v.ptr()))
        throw py::type_error(std::string("DataConstraintSet.") + name + " must be a dict, not " + Py_TYPE(v.ptr())->tp_name);
    return py::reinterpret_borrow<py::dict>(v);
}

}  // namespace

VK_MODULE(entity, "service.core.constraints.entity") {
    py::object uuid4 = vk::import_from("uuid", "uuid4");
    py::object ColumnType = vk::import_from("service.core.constraints.constants", "ColumnType");
    py::object ConstraintName = vk::import_from("service.core.constraints.constants", "ConstraintName");
    py::object DataColumn = vk::import_from("service.core.constraints.column", "DataColumn");
    m.attr("VERSION") = "0.01";

    vk::ClassBuilder b(m, "DataConstraintSet");
    b.doc("The columns and the learnt constraints of one training data set.");
    b.method("__init__", {}, [uuid4, m](Call &c) {
        c.self.attr("id") = py::str(uuid4());
        c.self.attr("version") = m.attr("VERSION");
        c.self.attr("columns") = py::dict();
        c.self.attr("constraints") = py::dict();
        return py::none();
    });
    b.method("add_column", {req("column")}, [](Call &c) {
        c.self.attr("columns")[c[0].attr("name")] = c[0];
        return py::none();
    });
    // Only learnt constraints are worth keeping: an unlearnt one has nothing to check against.
    b.method("add_constraint", {req("constraint")}, [](Call &c) {
        if (!py::bool_(c[0].attr("constraint_learned"))) return py::object(py::bool_(false));
        c.self.attr("constraints")[c[0].attr("id")] = c[0];
        return py::object(py::bool_(true));
    });
    b.method("get_constraints", {opt("name", py::none())}, [](Call &c) {
        py::list out;
        vk::for_each_item(dict_field(c.self, "constraints"), [&](const py::object &, const py::object &ctr) {
            if (c[0].is_none() || py::object(ctr.attr("name")).equal(c[0])) out.append(ctr);
        });
        return out;
    });
    b.method("__len__", {}, [](Call &c) {
        return py::int_(py::len(c.self.attr("columns")) + py::len(c.self.attr("constraints")));
    });
    b.method("to_json", {}, [](Call &c) {
        py::dict d;
        d["id"] = c.self.attr("id");
        d["version"] = c.self.attr("version");
        py::list cols, ctrs;
        vk::for_each_item(dict_field(c.self, "columns"),
                          [&](const py::object &, const py::object &col) { cols.append(col.attr("to_json")()); });
        vk::for_each_item(dict_field(c.self, "constraints"),
                          [&](const py::object &, const py::object &ctr) { ctrs.append(ctr.attr("to_json")()); });
        d["columns"] = cols;
        d["constraints"] = ctrs;
        return d;
    });
    b.method("from_json", {req("json_obj")}, [ColumnType, ConstraintName, DataColumn](Call &c) {
        py::object get = c[0].attr("get");
        if (!get("id").is_none()) c.self.attr("id") = get("id");
        if (!get("version").is_none()) c.self.attr("version") = get("version");
        py::object cols = get("columns"), ctrs = get("constraints");
        if (!cols.is_none()) {
            for (auto d : cols) {
                py::object col = DataColumn(d["name"], ColumnType(d["dtype"]));
                col.attr("from_json")(d);
                c.self.attr("add_column")(col);
            }
        }
        if (!ctrs.is_none()) {
            for (auto d : ctrs) {
                py::object ctr = kind_for(ConstraintName, d["name"])();
                ctr.attr("from_json")(d);
                c.self.attr("constraints")[ctr.attr("id")] = ctr;
            }
        }
        return py::none();
    });
    b.build();
}
