// Categorical distribution constraint: how often each category of one training column occurs, and a
// payload check that flags the categories that training never saw.
#include <vk/classes.hpp>
#include <vk/colcheck.hpp>
#include <vk/fastcheck.hpp>
#include <vk/iterate.hpp>
#include <vk/keys.hpp>
#include <vk/module.hpp>
#include <vk/own.hpp>

#include <cmath>

namespace py = pybind11;
using vk::Call;
using vk::req;

namespace {

const char *const kViolationCode = "VKTDD9006E";

// Flags of the payload column against the stored frequencies, in payload order. Matching follows the
// categorical rule of the statistics utilities (keys may have become text in JSON).
py::array_t<bool> flag_unexpected(const py::object &values, const py::dict &frequencies,
                                  const vk::MissingTest *missing, size_t n) {
    vk::ValueMap<char> known;
    vk::for_each_item(frequencies, [&known](const py::object &key, const py::object &) {
        vk::insert_category(known, key.ptr(), char(1));
    });
    vk::ColumnView col = vk::ColumnView::of(values);
    // The missing-value test reads the payload's n records: a column of another length (a subclass's
    // to_numpy) must not be walked with it.
    if (col.size != n) vk::raise(PyExc_ValueError, "payload columns differ in length");
    auto flags = vk::bool_mask(col.size);
    bool *out = flags.mutable_data();
    if (col.numeric) {
        const double *x = col.nums.data();
        {
            py::gil_scoped_release nogil;
            for (size_t i = 0; i < n; ++i) out[i] = std::isnan(x[i]) || known.find_number(x[i]) == nullptr;
        }
        if (missing != nullptr) missing->clear(out, n);
    } else {
        vk::flag_objects(col, out, [&known](PyObject *o) { return vk::find_category(known, o) == nullptr; }, missing);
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
    py::object content = self.attr("content");
    py::object frequencies = content.attr("get")("frequency_distribution");
    py::object test = module_ref->attr("is_categorical_outlier");
    // The one-pass check copies the stand-in's own rule (which flags nothing without frequencies);
    // any other function, or frequencies that are no dictionary, go through the function per value.
    const bool own = vk::is_own_function("is_categorical_outlier", test);
    if (own && frequencies.is_none()) return py::object(py::dict());
    py::array_t<bool> flags;
    if (own && PyDict_Check(frequencies.ptr()))
        flags = flag_unexpected(values, py::reinterpret_borrow<py::dict>(frequencies), missing, n);
    else if (missing != nullptr)
        return vk::want_reduced_frame();  // a function of the caller's sees only complete records
    else
        flags = vk::flags_by_test(values, test, content, "frequency_distribution");
    if (static_cast<size_t>(flags.size()) != n) vk::raise(PyExc_ValueError, "payload columns differ in length");
    return vk::report_flagged(self, payload, result_df, flags, kViolationCode, columns);
}

PyObject *direct_check(PyObject *self, PyObject *payload, PyObject *result_df, PyObject *columns, Py_ssize_t n) {
    return vk::direct_check_call(check, self, payload, result_df, columns, n);
}

}  // namespace

VK_MODULE(labelspread, "service.core.constraints.labelspread") {
    py::object pd = py::module_::import("pandas");
    m.attr("pd") = pd;
    m.attr("DataColumn") = vk::import_from("service.core.constraints.column", "DataColumn");
    py::object ConstraintKind = vk::import_from("service.core.constraints.constants", "ConstraintKind");
    py::object ConstraintName = vk::import_from("service.core.constraints.constants", "ConstraintName");
    py::object DataConstraint = vk::import_from("service.core.constraints.rulecore", "DataConstraint");
    // A module global, looked up at each call as a Python module's would be.
    m.attr("is_categorical_outlier") = vk::import_from("service.core.constraints.util", "is_categorical_outlier");
    m.attr("ConstraintKind") = ConstraintKind;
    m.attr("ConstraintName") = ConstraintName;
    m.attr("DataConstraint") = DataConstraint;
    module_ref = new py::object(m);

    vk::ClassBuilder b(m, "CategoricalDistributionConstraint", py::make_tuple(DataConstraint));
    b.doc("Single-column constraint of a categorical column: how often each training category occurs.");
    b.method("__init__", {}, [DataConstraint, ConstraintName, ConstraintKind](Call &c) {
        DataConstraint.attr("__init__")(c.self, ConstraintName.attr("LABELSPREAD"),
                                        ConstraintKind.attr("SINGLE_COLUMN"));
        return py::none();
    });
    b.method("learn_constraints", {req("column"), req("training_data")}, [](Call &c) {
        py::object self = c.self, column = c[0];
        py::list columns;
        columns.append(column.attr("name"));
        self.attr("columns") = columns;
        // NumPy categories and counts (of nullable or boolean columns) are stored as the plain values they
        // equal, so the constraint can be written as JSON.
        py::dict frequencies;
        py::object counts = column.attr("value_counts").attr("sort_index")().attr("to_dict")();
        for (auto category : counts) frequencies[vk::plain_value(category)] = vk::plain_value(counts[category]);
        self.attr("content")["frequency_distribution"] = frequencies;
        self.attr("constraint_learned") = true;
        return py::none();
    });
    b.method("_check_violations", {req("payload"), req("result_df")}, [](Call &c) {
        return check(c.self, c[0], c[1], nullptr, py::len(c[0]));
    });

    b.method("to_json", {}, [](Call &c) { return vk::constraint_json(c.self); });
    b.method("from_json", {req("json_obj")}, [DataConstraint](Call &c) {
        DataConstraint.attr("from_json")(c.self, c[0]);
        return py::none();
    });
    vk::register_direct_check(b.build(), direct_check);
}
