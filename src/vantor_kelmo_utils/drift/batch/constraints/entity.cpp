// The batch constraint set: columns by name, learnt constraints by id, lookups by kind, name and column,
// and its versioned dictionary.
#include <vk/bounds.hpp>
#include <vk/classes.hpp>
#include <vk/module.hpp>

#include <string>

namespace py = pybind11;
using vk::Call;
using vk::req;

namespace {

using vk::truth;

bool equal(const py::handle &a, const py::handle &b) {
    return vk::compares(a, b, Py_EQ);
}

// `d.get(key)` / `d.get(key, default)` as Python would call it on whatever the caller passed.
py::object get(const py::object &d, const char *key) { return d.attr("get")(key); }
// The default is returned when the key is absent. from_json uses it so that a JSON object without
// "columns" or "constraints" adds nothing in that part instead of failing.
py::object get(const py::object &d, const char *key, const py::object &def) { return d.attr("get")(key, def); }

// A new dictionary of the constraints whose `attribute` is `member` itself (identity, not equality).
py::object select(const py::object &self, const char *attribute, const py::object &member) {
    // The result is a fresh dict, so callers may change it without touching the set. It keeps the
    // set's insertion order, because it walks `constraints.items()` in order.
    py::dict out;
    py::object items = self.attr("constraints").attr("items")();
    for (auto item : items) {
        auto [key, ct] = vk::unpack2(py::reinterpret_borrow<py::object>(item));
        // The test is `is`, not `==`: a value that only compares equal to the member is not
        // selected. `get_constraints_for_name` uses `==` instead.
        if (py::object(ct.attr(attribute)).is(member)) out[key] = ct;
    }
    return py::object(out);
}

}  // namespace

// Each imported name is stored on the module, and the methods read these through `mod` when they
// are called. A name replaced on the module after import is therefore the one used.
VK_MODULE(entity, "vantor_kelmo_utils.drift.batch.constraints.entity") {
    const char *pkg = "vantor_kelmo_utils.drift.batch.constraints";
    const char *consts = "vantor_kelmo_utils.drift.batch.util.constants";
    m.attr("uuid") = py::module_::import("uuid");
    m.attr("OrderedDict") = vk::import_from("collections", "OrderedDict");
    m.attr("CatCatDistributionConstraint") =
        vk::import_from((std::string(pkg) + ".pairspread").c_str(), "CatCatDistributionConstraint");
    m.attr("CategoricalDistributionConstraint") =
        vk::import_from((std::string(pkg) + ".labelspread").c_str(), "CategoricalDistributionConstraint");
    m.attr("CategoricalNumericRangeConstraint") =
        vk::import_from((std::string(pkg) + ".splitbound").c_str(), "CategoricalNumericRangeConstraint");
    m.attr("DataColumn") = vk::import_from((std::string(pkg) + ".column").c_str(), "DataColumn");
    m.attr("DataConstraint") = vk::import_from((std::string(pkg) + ".rulecore").c_str(), "DataConstraint");
    m.attr("NumericRangeConstraint") =
        vk::import_from((std::string(pkg) + ".valuebound").c_str(), "NumericRangeConstraint");
    m.attr("ColumnType") = vk::import_from(consts, "ColumnType");
    m.attr("ConstraintKind") = vk::import_from(consts, "ConstraintKind");
    m.attr("ConstraintName") = vk::import_from(consts, "ConstraintName");
    py::module_ mod = m;
    // The enumeration member is looked up on each call. For example, member("ConstraintName",
    // "VALUEBOUND") reads m.ConstraintName.VALUEBOUND at that moment.
    auto member = [mod](const char *en, const char *name) { return mod.attr(en).attr(name); };

    vk::ClassBuilder b(m, "DataConstraintSet");
    b.doc("This holds all statistical data constraints of a structured dataset.\n"
          "The constraints are instances of DataConstraint.\n"
          "It also holds information of all the columns in the dataset.");

    // Each instance gets a fresh uuid4 id. `columns` is keyed by column name and `constraints` by
    // constraint id, and both keep insertion order. The version text ends with "batch", which
    // from_json requires.
    b.method("__init__", {}, [mod](Call &c) {
        c.self.attr("id") = mod.attr("uuid").attr("uuid4")();
        c.self.attr("version") = py::str("0.01_batch");
        c.self.attr("columns") = mod.attr("OrderedDict")();
        c.self.attr("constraints") = mod.attr("OrderedDict")();
        return py::none();
    });
    // Only learnt constraints enter the set: the learner hands over every constraint it has tried.
    b.method("add_ctr", {req("ct")}, [](Call &c) {
        py::object ct = c[0];
        // A constraint whose `constraint_learned` is false is dropped without error. A second
        // constraint with the same id replaces the first and keeps the first one's position in the
        // OrderedDict.
        if (truth(ct.attr("constraint_learned"))) c.self.attr("constraints").attr("__setitem__")(ct.attr("id"), ct);
        return py::none();
    });
    b.method("del_ctr", {req("id")}, [](Call &c) {
        // An id that is not in the set raises KeyError from the OrderedDict.
        c.self.attr("constraints").attr("__delitem__")(c[0]);
        return py::none();
    });
    b.method("add_cl", {req("cl")}, [](Call &c) {
        // Columns are keyed by `cl.name`, so adding a column with an existing name replaces the
        // earlier column.
        c.self.attr("columns").attr("__setitem__")(c[0].attr("name"), c[0]);
        return py::none();
    });
    b.method("del_cl", {req("name")}, [](Call &c) {
        c.self.attr("columns").attr("__delitem__")(c[0]);
        return py::none();
    });
    struct Filter {
        const char *method, *attribute, *enumeration, *member;
    };
    // Each entry becomes a method with no arguments that returns the constraints whose `attribute`
    // is the given member. For example, get_valuebounds keeps those whose `name` is
    // ConstraintName.VALUEBOUND, and two_column_constraints keeps those whose `kind` is
    // ConstraintKind.TWO_COLUMN.
    for (Filter f : {Filter{"single_column_constraints", "kind", "ConstraintKind", "SINGLE_COLUMN"},
                     Filter{"two_column_constraints", "kind", "ConstraintKind", "TWO_COLUMN"},
                     Filter{"get_labelspreads", "name", "ConstraintName", "LABELSPREAD"},
                     Filter{"get_valuebounds", "name", "ConstraintName", "VALUEBOUND"},
                     Filter{"get_pairspreads", "name", "ConstraintName", "CAT_CAT_DISTRIBUTION_CONSTRAINT"},
                     Filter{"get_splitbounds", "name", "ConstraintName", "CAT_NUM_RANGE_CONSTRAINT"}}) {
        // `f` is captured by value because the loop variable goes away after the loop.
        b.method(f.method, {}, [member, f](Call &c) {
            return select(c.self, f.attribute, member(f.enumeration, f.member));
        });
    }
    // The match ignores case on both sides. Asking for "Age" finds a constraint whose columns hold
    // "age". The argument and every column name must therefore have a `lower()` method.
    b.method("get_constraints_for_column", {req("column")}, [](Call &c) {
        py::dict out;
        py::object column = c[0];
        for (auto item : c.self.attr("constraints").attr("items")()) {
            auto [key, ct] = vk::unpack2(py::reinterpret_borrow<py::object>(item));
            py::object wanted = column.attr("lower")();
            for (auto name : ct.attr("columns")) {
                // After the first matching column the loop stops, so a two-column constraint
                // naming the column twice appears only once.
                if (equal(wanted, name.attr("lower")())) {
                    out[key] = ct;
                    break;
                }
            }
        }
        return py::object(out);
    });
    // The name is compared with `==`. Only these four names map to a getter; any other value
    // returns None, not an empty dict.
    b.method("get_constraints_for_name", {req("name")}, [member](Call &c) -> py::object {
        struct Choice {
            const char *member, *getter;
        };
        for (Choice ch : {Choice{"LABELSPREAD", "get_labelspreads"}, Choice{"VALUEBOUND", "get_valuebounds"},
                          Choice{"CAT_NUM_RANGE_CONSTRAINT", "get_splitbounds"},
                          Choice{"CAT_CAT_DISTRIBUTION_CONSTRAINT", "get_pairspreads"}}) {
            if (equal(c[0], member("ConstraintName", ch.member))) return c.self.attr(ch.getter)();
        }
        return py::none();
    });
    b.method("to_json", {}, [](Call &c) {
        py::dict out;
        // The uuid id is turned into text so the result can be serialised. from_json stores that
        // text back as the id.
        out["id"] = py::str(c.self.attr("id"));
        out["version"] = c.self.attr("version");
        py::list columns;
        for (auto cl : c.self.attr("columns").attr("values")()) columns.append(cl.attr("to_json")());
        out["columns"] = columns;
        py::list constraints;
        for (auto ct : c.self.attr("constraints").attr("values")()) {
            py::object d = ct.attr("to_json")();
            // A constraint whose to_json gives None is left out. Every column is written.
            if (!d.is_none()) constraints.append(d);
        }
        out["constraints"] = constraints;
        return py::object(out);
    });
    // Adds to what the set holds; a failing entry leaves the entries read before it in the set.
    b.method("from_json", {req("json_obj")}, [mod, member](Call &c) {
        py::object self = c.self, j = c[0];
        // The version must end with "batch". "0.01_batch", as set by __init__, passes.
        py::object version = get(j, "version", py::str(""));
        if (!truth(version.attr("endswith")("batch"))) {
            // Built as Python text: the caller's version text need not have a UTF-8 form.
            vk::raise(PyExc_Exception, py::str("This version of constraints json - {} - is not supported.")
                                           .format(get(j, "version")));
        }
        // The id and version are replaced before any entry is read, so a later failure leaves them
        // changed.
        self.attr("id") = get(j, "id");
        self.attr("version") = get(j, "version");
        for (auto entry : get(j, "columns", py::list())) {
            py::object e = py::reinterpret_borrow<py::object>(entry);
            // The column is built from its name and its typed dtype first. Its own from_json then
            // fills the rest from the same entry.
            py::object dtype = mod.attr("ColumnType")(get(e, "dtype"));
            py::object column = mod.attr("DataColumn")(get(e, "name"), dtype);
            column.attr("from_json")(e);
            self.attr("add_cl")(column);
        }
        for (auto entry : get(j, "constraints", py::list())) {
            py::object e = py::reinterpret_borrow<py::object>(entry);
            // Only the four names below have a class here. Any other constraint name is skipped
            // without error, and the matching is by identity with the enumeration member.
            py::object name = mod.attr("ConstraintName")(get(e, "name"));
            py::object kind;
            if (name.is(member("ConstraintName", "VALUEBOUND")))
                kind = mod.attr("NumericRangeConstraint");
            else if (name.is(member("ConstraintName", "LABELSPREAD")))
                kind = mod.attr("CategoricalDistributionConstraint");
            else if (name.is(member("ConstraintName", "CAT_CAT_DISTRIBUTION_CONSTRAINT")))
                kind = mod.attr("CatCatDistributionConstraint");
            else if (name.is(member("ConstraintName", "CAT_NUM_RANGE_CONSTRAINT")))
                kind = mod.attr("CategoricalNumericRangeConstraint");
            else
                continue;
            py::object ct = kind();
            ct.attr("from_json")(e);
            // This goes through add_ctr, so a constraint whose JSON leaves `constraint_learned`
            // false is not kept.
            self.attr("add_ctr")(ct);
        }
        return py::none();
    });
    b.build();
}
