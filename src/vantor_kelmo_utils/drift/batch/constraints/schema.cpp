// The schema of the drifted-transactions table: fixed columns, and per constraint name one or more text
// columns whose bitmap lists the constraint ids each of them stands for.
#include <vk/bounds.hpp>
#include <vk/classes.hpp>
#include <vk/module.hpp>

#include <cstdio>
#include <string>

namespace py = pybind11;
using vk::Call;
using vk::opt;
using vk::req;
using vk::Ty;

namespace {

using vk::truth;

// Gives a plain C++ bool for a Python comparison, so a Python size can be compared with a maximum
// that is any integer-like object.
bool compare(const py::handle &a, const py::handle &b, int op) {
    return vk::compares(a, b, op);
}

// The largest number of ids per bitmap column must be a whole number of at least 1: the column split
// would otherwise never end.
void check_max(const py::object &m) {
    // A bool is rejected even though it is an int subclass. Any other object with `__index__` is
    // read as an integer, so True, 0 and 2.5 fail, while 5 and a NumPy integer pass.
    PyObject *o = m.ptr();
    bool ok = false;
    if (!PyBool_Check(o) && PyIndex_Check(o)) {
        py::object v = py::reinterpret_steal<py::object>(PyNumber_Index(o));
        if (!v) throw py::error_already_set();
        int overflow = 0;
        // A value too large for long long sets overflow to 1 and is still accepted. For example,
        // 2**70 gives overflow 1, so it is ok, and -2**70 gives overflow -1, so it is rejected.
        long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        ok = overflow > 0 || (overflow == 0 && n >= 1);
    }
    if (!ok)
        vk::raise(PyExc_ValueError,
                  py::str("max_constraints_per_column must be an integer of at least 1, got {!r}").format(m));
}

}  // namespace

// Runs when the module is imported: it puts the imported names on the module first, because the
// methods below look them up through `mod` each time they are called, not when they are defined.
VK_MODULE(schema, "vantor_kelmo_utils.drift.batch.constraints.schema") {
    const char *consts = "vantor_kelmo_utils.drift.batch.util.constants";
    m.attr("DataConstraintSet") =
        vk::import_from("vantor_kelmo_utils.drift.batch.constraints.entity", "DataConstraintSet");
    m.attr("ConstraintName") = vk::import_from(consts, "ConstraintName");
    m.attr("DriftTableColumnType") = vk::import_from(consts, "DriftTableColumnType");
    m.attr("uuid") = py::module_::import("uuid");
    py::module_ mod = m;
    // Looks up the enum member by name on each call, through the module attribute, so the member
    // is found when a column is built.
    auto column_type = [mod](const char *name) { return mod.attr("DriftTableColumnType").attr(name); };

    // --- one column of the table ---
    vk::ClassBuilder tc(m, "TableColumn");
    // The column type is taken as `col_type` but stored as `type`, which is the name `to_json` and
    // `from_json` read.
    tc.method("__init__",
              {req("name", Ty::Str), opt("col_type", py::none()), opt("length", py::none()),
               opt("not_null", py::bool_(false)), opt("unique", py::bool_(false)), opt("default_value", py::none())},
              [](Call &c) {
                  c.self.attr("name") = c[0];
                  c.self.attr("type") = c[1];
                  c.self.attr("length") = c[2];
                  c.self.attr("not_null") = c[3];
                  c.self.attr("unique") = c[4];
                  c.self.attr("default_value") = c[5];
                  return py::none();
              });
    // Returns a one-entry dict of name to settings, so a schema can merge columns by name. `type`
    // must be an enum member, and `length` and `default` are left out when they are None.
    tc.method("to_json", {}, [](Call &c) {
        py::object self = c.self;
        py::dict col;
        col["type"] = self.attr("type").attr("value");
        col["not_null"] = self.attr("not_null");
        col["unique"] = self.attr("unique");
        py::object length = self.attr("length"), def = self.attr("default_value");
        if (!length.is_none()) col["length"] = length;
        if (!def.is_none()) col["default"] = def;
        py::dict out;
        out[self.attr("name")] = col;
        return py::object(out);
    });
    // The name is not read here: the caller has already passed it to the constructor. Missing keys
    // become None through `get`, and a type value unknown to DriftTableColumnType raises.
    tc.method("from_json", {req("json_obj")}, [mod](Call &c) {
        py::object self = c.self, j = c[0];
        self.attr("type") = mod.attr("DriftTableColumnType")(j.attr("get")("type"));
        self.attr("length") = j.attr("get")("length");
        self.attr("not_null") = j.attr("get")("not_null");
        self.attr("unique") = j.attr("get")("unique");
        self.attr("default_value") = j.attr("get")("default");
        return py::none();
    });
    tc.build();

    // --- the whole table ---
    vk::ClassBuilder b(m, "DriftedTransactionsSchema");
    // The helper's name starts with two underscores, so the setters must call it by its mangled
    // name rather than by `__set_constraints_helper`.
    const std::string helper = b.mangle("__set_constraints_helper");
    // check_max runs before any attribute is set, so a bad maximum leaves the object without
    // fields.
    b.method("__init__", {opt("max_constraints_per_column", py::int_(1000000))}, [](Call &c) {
        check_max(c[0]);
        py::object self = c.self;
        self.attr("id") = py::none();
        self.attr("max_constraints_per_column") = c[0];
        self.attr("columns") = py::list();
        self.attr("bitmap") = py::dict();
        self.attr("categorical_distribution_columns") = py::list();
        self.attr("numeric_range_columns") = py::list();
        self.attr("catcat_distribution_columns") = py::list();
        self.attr("catnum_range_columns") = py::list();
        return py::none();
    });
    b.method("generate",
             {req("record_id_column", Ty::Str), opt("record_timestamp_column", py::none(), Ty::Str),
              opt("constraint_set", py::none())},
             [mod, column_type](Call &c) {
                 py::object self = c.self, set = c[2];
                 // The schema shares the constraint set's id. Without a set, a fresh uuid4 is used
                 // and kept as a UUID object until `to_json` turns it into text.
                 self.attr("id") = set.is_none() ? mod.attr("uuid").attr("uuid4")() : set.attr("id");
                 py::object TableColumn = mod.attr("TableColumn");
                 py::object columns = self.attr("columns");
                 auto add = [&](py::object name, const char *type, py::object length, bool not_null, bool unique,
                                py::object def) {
                     columns.attr("append")(TableColumn(name, column_type(type), length, not_null, unique, def));
                 };
                 py::object none = py::none();
                 add(c[0], "STRING", py::int_(1024), true, true, none);
                 // The timestamp column is added only when it is given and truthy, so an empty
                 // string adds no column.
                 if (!c[1].is_none() && truth(c[1])) add(c[1], "TIMESTAMP", none, true, false, none);
                 add(py::str("constraints_generation_id"), "STRING", py::int_(40), true, false, none);
                 add(py::str("run_id"), "STRING", py::int_(40), true, false, none);
                 add(py::str("is_model_drift"), "BOOLEAN", none, true, false, py::bool_(false));
                 add(py::str("drift_model_confidence"), "FLOAT", none, false, false, none);
                 add(py::str("is_data_drift"), "BOOLEAN", none, true, false, py::bool_(false));
                 // Each setter also runs when the set is None: every constraint name then gets one
                 // column and an empty bitmap entry.
                 for (const char *setter : {"set_labelspreads", "set_valuebounds", "set_pairspreads", "set_splitbounds"})
                     self.attr(setter)(set);
                 return py::none();
             });
    struct Setter {
        const char *method, *getter, *member;
    };
    for (Setter s : {Setter{"set_labelspreads", "get_labelspreads", "LABELSPREAD"},
                     Setter{"set_valuebounds", "get_valuebounds", "VALUEBOUND"},
                     Setter{"set_pairspreads", "get_pairspreads", "CAT_CAT_DISTRIBUTION_CONSTRAINT"},
                     Setter{"set_splitbounds", "get_splitbounds", "CAT_NUM_RANGE_CONSTRAINT"}}) {
        b.method(s.method, {req("constraint_set")}, [mod, s, helper](Call &c) {
            // A missing set acts as an empty dict of constraints, which sends the helper down its
            // empty branch.
            py::object constraints = c[0].is_none() ? py::object(py::dict()) : c[0].attr(s.getter)();
            c.self.attr(helper.c_str())(mod.attr("ConstraintName").attr(s.member), constraints);
            return py::none();
        });
    }
    // Adds the bitmap text columns for one constraint name and records which constraint ids each
    // of them holds. Each column's length is the maximum number of ids per column.
    b.method("__set_constraints_helper", {req("constraint_name"), req("constraints", Ty::Dict)},
             [mod, column_type](Call &c) {
                 py::object self = c.self, constraints = c[1];
                 Py_ssize_t n = PyObject_Size(constraints.ptr());
                 if (n < 0) throw py::error_already_set();
                 py::object max = self.attr("max_constraints_per_column");
                 check_max(max);  // it may have been changed since construction
                 py::object value = c[0].attr("value");
                 py::object columns = self.attr("columns");
                 py::object TableColumn = mod.attr("TableColumn");
                 auto add = [&](py::object name) {
                     columns.attr("append")(
                         TableColumn(name, column_type("STRING"), max, false, false, py::none()));
                 };
                 py::list names;
                 // Up to the maximum, a single column is named by the constraint name itself.
                 if (!compare(py::int_(n), max, Py_GT)) {
                     add(value);
                     names.append(value);
                 } else {
                     py::object remainder = py::int_(n);
                     // `{:03d}` pads to three digits, and an index past 999 simply gets more
                     // digits.
                     py::str pattern("{}_{:03d}");
                     // Takes off the maximum until nothing is left. For example, 2500 ids with a
                     // maximum of 1000 give remainders 2500, 1500 and 500, which make columns
                     // `_000`, `_001` and `_002`.
                     for (long long index = 0; compare(remainder, py::int_(0), Py_GT); ++index) {
                         py::object name = pattern.attr("format")(value, index);
                         add(name);
                         names.append(name);
                         PyObject *r = PyNumber_Subtract(remainder.ptr(), max.ptr());
                         if (!r) throw py::error_already_set();
                         remainder = py::reinterpret_steal<py::object>(r);
                     }
                 }
                 // The ids are the dict's keys in insertion order, so each chunk keeps the
                 // constraint set's order.
                 py::list ids(constraints.attr("keys")());
                 py::object bitmap = self.attr("bitmap");
                 if (py::len(ids) > 0) {
                     py::object sliced = vk::import_from("more_itertools", "sliced");
                     // Cuts the ids into chunks of `max`, giving as many chunks as there are
                     // names. Zip pairs them in order, for example `_000` with the first 1000 ids.
                     py::object runs = sliced(ids, max);
                     // Update overwrites any earlier entry with the same column name, so setting
                     // the same constraint name again replaces its lists. The columns added
                     // earlier stay in `columns`.
                     bitmap.attr("update")(py::module_::import("builtins").attr("zip")(names, runs));
                 } else {
                     // With no constraints, names holds only the single unsplit column, and it is
                     // given an empty list.
                     bitmap.attr("__setitem__")(value, py::list());
                 }
                 return py::none();
             });
    b.method("to_json", {}, [](Call &c) {
        py::dict columns;
        // Columns are merged by name, so a later column of the same name replaces an earlier one
        // in the output.
        for (auto col : c.self.attr("columns")) columns.attr("update")(col.attr("to_json")());
        py::dict out;
        // The id is turned into text, which also applies to a UUID object. An id of None becomes
        // the text "None".
        out["id"] = py::str(c.self.attr("id"));
        out["columns"] = columns;
        out["bitmap"] = c.self.attr("bitmap");
        return py::object(out);
    });
    // The columns read here are appended to whatever `columns` already holds, while `bitmap` and
    // `id` are replaced as a whole.
    b.method("from_json", {req("json_obj")}, [mod](Call &c) {
        py::object self = c.self, j = c[0];
        self.attr("id") = j.attr("get")("id");
        py::object TableColumn = mod.attr("TableColumn");
        py::object columns = self.attr("columns");
        for (auto item : j.attr("get")("columns").attr("items")()) {
            auto [name, value] = vk::unpack2(py::reinterpret_borrow<py::object>(item));
            // Built with only its name, so the other settings are None until `from_json` sets them
            // from the stored dict.
            py::object col = TableColumn(name);
            col.attr("from_json")(value);
            columns.attr("append")(col);
        }
        self.attr("bitmap") = j.attr("get")("bitmap");
        return py::none();
    });
    b.build();
}
