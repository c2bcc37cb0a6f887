// Batch categorical distribution: the category counts of one column, learnt on Spark; the check marks
// payload records holding a category that training never saw.
#include <vk/catids.hpp>
#include <vk/classes.hpp>
#include <vk/iterate.hpp>
#include <vk/module.hpp>
#include <vk/sparkref.hpp>

#include <string>

namespace py = pybind11;
using vk::Call;
using vk::req;

namespace {

}  // namespace

VK_MODULE(labelspread, "vantor_kelmo_utils.drift.batch.constraints.labelspread") {
    py::module_::import("pandas");
    py::object F = py::module_::import("pyspark.sql.functions");
    py::object ConstraintKind = vk::import_from("vantor_kelmo_utils.drift.batch.util.constants", "ConstraintKind");
    py::object ConstraintName = vk::import_from("vantor_kelmo_utils.drift.batch.util.constants", "ConstraintName");
    py::object DataConstraint = vk::import_from("vantor_kelmo_utils.drift.batch.constraints.rulecore", "DataConstraint");

    vk::ClassBuilder b(m, "CategoricalDistributionConstraint", py::make_tuple(DataConstraint));
    b.doc("Batch single-column constraint of a categorical or discrete column: the training categories and counts.");
    b.method("__init__", {}, [DataConstraint, ConstraintName, ConstraintKind](Call &c) {
        // The name and kind given here decide which of the set's filtered lists include this
        // constraint: get_labelspreads and single_column_constraints.
        DataConstraint.attr("__init__")(c.self, ConstraintName.attr("LABELSPREAD"), ConstraintKind.attr("SINGLE_COLUMN"));
        return py::none();
    });
    // The constraint covers exactly one column. `columns` is set before generate_id is called.
    b.method("learn_constraints", {req("column"), req("training_data")}, [F](Call &c) {
        py::object self = c.self, column = c[0];
        py::object name = column.attr("name");
        py::list columns;
        columns.append(name);
        self.attr("columns") = columns;
        self.attr("generate_id")();
        py::list values, counts;
        // If the column record already holds value counts, their index supplies the categories and
        // their values supply the counts, and no Spark job runs.
        py::object vc = vk::getattr_or(column, "value_counts", py::none());
        if (!vc.is_none()) {
            values = vc.attr("index").attr("tolist")();
            counts = vc.attr("tolist")();
        } else {
            // No counts on the column record: one grouped count on Spark.
            py::object grouped = c[1].attr("groupBy")(F.attr("col")(vk::spark_quoted(name)).attr("alias")("value"))
                                     .attr("count")()
                                     .attr("dropna")(py::arg("subset") = py::make_tuple("value"))
                                     .attr("sort")(F.attr("desc")("count"), F.attr("asc")("value"))
                                     .attr("toPandas")();
            values = grouped["value"].attr("tolist")();
            counts = grouped["count"].attr("tolist")();
        }
        py::dict freq;
        // Counts become Python ints. For example, values ["a", "b"] with counts [5, 2] give {"a":
        // 5, "b": 2}. A repeated value keeps its last count.
        for (size_t i = 0; i < values.size(); ++i) freq[values[i]] = py::int_(counts[i]);
        self.attr("content")["frequency_distribution"] = freq;
        // With no categories at all the constraint counts as not learnt, so
        // DataConstraintSet.add_ctr leaves it out.
        self.attr("constraint_learned") = py::bool_(freq.size() > 0);
        return py::none();
    });
    b.method("_check_violations", {req("payload"), req("result_df")}, [](Call &c) {
        py::object self = c.self;
        py::object freq = self.attr("content").attr("__getitem__")("frequency_distribution");
        if (!PyDict_Check(freq.ptr())) vk::raise(PyExc_TypeError, "frequency_distribution must be a dict");
        vk::ValueMap<uint32_t> known;
        // Reading a key may run its own code (a number conversion, a comparison), which may change the dict.
        vk::for_each_item(freq, [&known](const py::object &key, const py::object &) {
            // Each training category is entered with id 0. The check uses only whether a payload
            // value is present in `known`.
            vk::insert_category(known, key.ptr(), 0u);
        });
        // The payload column is found by the constraint's one column name.
        py::object values = c[0].attr("__getitem__")(self.attr("columns").attr("__getitem__")(0));
        std::vector<uint32_t> ids = vk::category_ids(values, known);
        std::vector<char> missing = vk::missing_of(values), marks(ids.size());
        if (missing.size() != ids.size()) throw py::value_error("payload column length changed");
        // Missing payload values are never marked. For example, with training categories {"a",
        // "b"}, the payload ["a", None, "c"] gives marks [0, 0, 1].
        for (size_t i = 0; i < ids.size(); ++i) marks[i] = !missing[i] && ids[i] == vk::no_category;
        // The marks go to vk::or_into together with result_df and this constraint's id.
        vk::or_into(c[1], self.attr("id"), marks);
        return py::none();
    });
    b.method("to_json", {}, [DataConstraint](Call &c) { return DataConstraint.attr("to_json")(c.self); });
    b.method("from_json", {req("json_obj")}, [DataConstraint](Call &c) {
        DataConstraint.attr("from_json")(c.self, c[0]);
        return py::none();
    });
    b.build();
}
