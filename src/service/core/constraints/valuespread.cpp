// Numeric distribution constraint: the best-fitting distribution of one numeric training column, and a
// payload check that flags the values outside it.
#include <vk/classes.hpp>
#include <vk/colcheck.hpp>
#include <vk/fastcheck.hpp>
#include <vk/keys.hpp>
#include <vk/module.hpp>
#include <vk/own.hpp>
#include <vk/spread.hpp>

namespace py = pybind11;
using vk::Call;
using vk::req;

namespace {

const char *const kViolationCode = "VKTDD9002E";

// Flags of the payload column against a description, in payload order; nothing is flagged without a range.
py::array_t<bool> flag_outliers(const py::object &values, const py::object &distribution,
                                const vk::MissingTest *missing, size_t n) {
    auto range = vk::range_of(distribution);
    if (!range) return vk::bool_mask(py::len(values));
    vk::ColumnView col = vk::ColumnView::of(values);
    // The missing-value test reads the payload's n records: a column of another length (a subclass's
    // to_numpy) must not be walked with it.
    if (col.size != n) vk::raise(PyExc_ValueError, "payload columns differ in length");
    auto flags = vk::bool_mask(col.size);
    bool *out = flags.mutable_data();
    if (col.numeric) {
        const double *x = col.nums.data();
        const vk::kern::Range r = *range;
        {
            py::gil_scoped_release nogil;
            vk::kern::mark_outside(x, n, r, out);
        }
        if (missing != nullptr) missing->clear(out, n);
    } else {
        const vk::kern::Range r = *range;
        vk::flag_objects(col, out, [&r](PyObject *o) { return vk::value_outside(o, r); }, missing);
    }
    return flags;
}

// The module, set when it loads: its functions are looked up at each call, as a Python module's would be.
py::object *module_ref = nullptr;

// The check over the records that miss no value (all when `missing` is null).
py::object check(const py::object &self, const py::object &payload, const py::object &result_df,
                 const vk::MissingTest *missing, size_t n) {
    py::object columns = self.attr("columns");
    py::object values = payload[columns[py::int_(0)]];
    py::object test = module_ref->attr("is_distribution_outlier");
    py::array_t<bool> flags;
    // The one-pass check copies the stand-in's own rule; any other function is called per value.
    if (vk::is_own_function("is_distribution_outlier", test))
        flags = flag_outliers(values, self.attr("content").attr("get")("distribution"), missing, n);
    else if (missing != nullptr)
        return vk::want_reduced_frame();  // a function of the caller's sees only complete records
    else
        flags = vk::flags_by_test(values, test, self.attr("content"), "distribution");
    if (static_cast<size_t>(flags.size()) != n) vk::raise(PyExc_ValueError, "payload columns differ in length");
    return vk::report_flagged(self, payload, result_df, flags, kViolationCode, columns);
}

PyObject *direct_check(PyObject *self, PyObject *payload, PyObject *result_df, PyObject *columns, Py_ssize_t n) {
    return vk::direct_check_call(check, self, payload, result_df, columns, n);
}

}  // namespace

VK_MODULE(valuespread, "service.core.constraints.valuespread") {
    py::object pd = py::module_::import("pandas");
    m.attr("pd") = pd;
    m.attr("DataColumn") = vk::import_from("service.core.constraints.column", "DataColumn");
    py::object ConstraintKind = vk::import_from("service.core.constraints.constants", "ConstraintKind");
    py::object ConstraintName = vk::import_from("service.core.constraints.constants", "ConstraintName");
    py::object DataConstraint = vk::import_from("service.core.constraints.rulecore", "DataConstraint");
    // Module globals, looked up at each call as a Python module's would be.
    for (const char *name : {"get_best_distribution", "is_distribution_outlier", "remove_outliers"})
        m.attr(name) = vk::import_from("service.core.constraints.util", name);
    m.attr("ConstraintKind") = ConstraintKind;
    m.attr("ConstraintName") = ConstraintName;
    m.attr("DataConstraint") = DataConstraint;
    py::module_ mod = m;
    module_ref = new py::object(m);

    vk::ClassBuilder b(m, "NumericDistributionConstraint", py::make_tuple(DataConstraint));
    b.doc("Single-column constraint of a numeric column: the distribution that fits its training values best.");
    b.method("__init__", {}, [DataConstraint, ConstraintName, ConstraintKind](Call &c) {
        DataConstraint.attr("__init__")(c.self, ConstraintName.attr("VALUESPREAD"),
                                        ConstraintKind.attr("SINGLE_COLUMN"));
        c.self.attr("distribution") = py::dict();
        return py::none();
    });
    b.method("learn_constraints", {req("column"), req("training_data")}, [mod](Call &c) {
        py::object self = c.self, column = c[0];
        py::object name = column.attr("name");
        py::list columns;
        columns.append(name);
        self.attr("columns") = columns;
        py::object values = c[1][name].attr("dropna")();
        if (py::len(values) == 0) return py::none();
        values = mod.attr("remove_outliers")(values, column.attr("percentiles"));
        py::object distribution = mod.attr("get_best_distribution")(values);
        self.attr("distribution") = distribution;
        if (!distribution.is_none()) {
            self.attr("content")["distribution"] = distribution;
            self.attr("constraint_learned") = true;
        }
        return py::none();
    });
    b.method("_check_violations", {req("payload"), req("result_df")}, [](Call &c) {
        return check(c.self, c[0], c[1], nullptr, py::len(c[0]));
    });

    b.method("to_json", {}, [](Call &c) { return vk::constraint_json(c.self); });
    b.method("from_json", {req("json_obj")}, [DataConstraint](Call &c) {
        DataConstraint.attr("from_json")(c.self, c[0]);
        c.self.attr("distribution") = c.self.attr("content").attr("get")("distribution");
        return py::none();
    });
    vk::register_direct_check(b.build(), direct_check);
}
