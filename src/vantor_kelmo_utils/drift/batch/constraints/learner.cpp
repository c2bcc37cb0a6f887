// Learning a batch constraint set from a Spark data frame: summary statistics of the numeric features,
// column typing, bucketing of continuous columns, single-column and two-column constraints, with status
// reports to a callback and an info log. Spark does the scanning; only aggregates reach the driver.
#include <vk/classes.hpp>
#include <vk/module.hpp>
#include <vk/sparkref.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;
using vk::Call;
using vk::opt;
using vk::req;
using vk::Ty;

namespace {

// Also names the logger created at import.
const char *const kModule = "vantor_kelmo_utils.drift.batch.constraints.learner";

using vk::truth;

// float(x) as the interpreter does it: None and text are refused with a TypeError.
py::object as_float(const py::object &v) {
    // PyFloat_AsDouble returns -1.0 both for a real -1.0 and on failure. Only the pending error
    // tells the two apart.
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return py::float_(d);
}

// The comparison as the interpreter makes it in an `if`: a < b, a <= b, a > b.
bool compare(const py::handle &a, const py::handle &b, int op) {
    // PyObject_RichCompareBool returns -1 when the comparison raises. That is turned into the
    // pending Python exception.
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// This lets `.format` run as Python's str.format on literal text.
py::str fmt(const char *text) { return py::str(text); }

// The module's globals are read at each use, as a Python module's would be: a replaced logger, clock or
// constraint class is honoured.
struct Globals {
    py::module_ mod;
    py::object g(const char *name) const { return mod.attr(name); }
    void info(const py::object &msg) const { g("logger").attr("info")(msg); }
    // time.time() gives seconds, which are scaled to milliseconds for the timing logs.
    double now_ms() const { return py::float_(g("time").attr("time")()).cast<double>() * 1000.0; }
};

// Names that Spark's ML transformers would read as nested fields, or fail to parse. Asked of the Python
// text: a name need not have a UTF-8 form.
bool needs_quoting(const py::handle &name) {
    py::str text(name);
    return vk::contains(text, py::str(".")) || vk::contains(text, py::str("`"));
}

// The callback is always called with one keyword argument, `status`.
void status(const py::object &callback, const py::object &text) { callback(py::arg("status") = text); }

// `stem` + "__", or with a number before the "__", whichever no column of the Spark frame holds.
py::str free_column_name(const py::object &frame, const std::string &stem) {
    py::set taken;
    // The names are compared in lower case. For example, if "__VK_BUCKET_INPUT__" exists, the
    // plain stem counts as taken and "__vk_bucket_input_1__" is tried next.
    for (auto c : frame.attr("columns")) vk::set_add(taken, py::str(c).attr("lower")());
    // The loop ends because the frame has finitely many columns and each k gives a new name.
    for (size_t k = 0;; ++k) {
        py::str name(k == 0 ? stem + "__" : stem + "_" + std::to_string(k) + "__");
        if (!taken.contains(name.attr("lower")())) return name;
    }
}

// Progress of a loop over `total` items: after every fifth item, and once more after the loop.
void progress(const py::object &callback, const char *text, size_t i, size_t total) {
    // Callers pass i starting at 1. With total 12, this reports 5/12 and 10/12, and the caller's
    // status after the loop reports 12/12.
    if (i % 5 == 0) status(callback, fmt(text).attr("format")(i, total));
}

}  // namespace

VK_MODULE(learner, "vantor_kelmo_utils.drift.batch.constraints.learner") {
    py::object logging = py::module_::import("logging");
    py::object time = py::module_::import("time");
    py::object product = vk::import_from("itertools", "product");
    py::object np = py::module_::import("numpy");
    py::object pd = py::module_::import("pandas");
    const char *pkg = "vantor_kelmo_utils.drift.batch.constraints.";
    py::object CatCat = vk::import_from((std::string(pkg) + "pairspread").c_str(), "CatCatDistributionConstraint");
    py::object CatDist = vk::import_from((std::string(pkg) + "labelspread").c_str(), "CategoricalDistributionConstraint");
    py::object CatNum = vk::import_from((std::string(pkg) + "splitbound").c_str(), "CategoricalNumericRangeConstraint");
    py::object DataColumn = vk::import_from((std::string(pkg) + "column").c_str(), "DataColumn");
    py::object DataConstraintSet = vk::import_from((std::string(pkg) + "entity").c_str(), "DataConstraintSet");
    py::object NumRange = vk::import_from((std::string(pkg) + "valuebound").c_str(), "NumericRangeConstraint");
    py::object ColumnType = vk::import_from("vantor_kelmo_utils.drift.batch.util.constants", "ColumnType");
    py::object Bucketizer = vk::import_from("pyspark.ml.feature", "Bucketizer");
    py::object approx_count_distinct = vk::import_from("pyspark.sql.functions", "approx_count_distinct");
    py::object spark_col = vk::import_from("pyspark.sql.functions", "col");

    // Stored on the module so that Globals finds them by name when they are used.
    m.attr("logging") = logging;
    m.attr("time") = time;
    m.attr("product") = product;
    m.attr("np") = np;
    m.attr("pd") = pd;
    m.attr("CatCatDistributionConstraint") = CatCat;
    m.attr("CategoricalDistributionConstraint") = CatDist;
    m.attr("CategoricalNumericRangeConstraint") = CatNum;
    m.attr("DataColumn") = DataColumn;
    m.attr("DataConstraintSet") = DataConstraintSet;
    m.attr("NumericRangeConstraint") = NumRange;
    m.attr("ColumnType") = ColumnType;
    m.attr("Bucketizer") = Bucketizer;
    m.attr("approx_count_distinct") = approx_count_distinct;
    m.attr("logger") = logging.attr("getLogger")(kModule);

    const Globals G{m};
    py::object builtins = py::module_::import("builtins");
    py::object sorted = builtins.attr("sorted");
    // A quoted column reference: names holding a dot or a backtick stay one column to Spark.
    auto ref = [spark_col](const py::handle &name) { return spark_col(vk::spark_quoted(name)); };

    // ---------------------------------------------------------------------------------------------
    vk::ClassBuilder learner(m, "DataConstraintLearner");
    // The learner reads its two double-underscore attributes through these mangled names, both
    // inside its own methods and from learn_constraints.
    const std::string compute_summary = learner.mangle("__compute_summary_df");
    const std::string base_frame = learner.mangle("__training_data_in");

    learner.method(
        "__init__",
        {req("training_data"), req("feature_columns", Ty::List), req("categorical_columns", Ty::List),
         req("callback")},
        [G, sorted, compute_summary, base_frame](Call &c) {
            py::object self = c.self;
            self.attr("training_data") = c[0];
            // Every learning run starts from this frame, so a second run does not meet the bucket columns
            // of the first.
            self.attr(base_frame.c_str()) = c[0];
            // sorted returns new lists, so the caller's lists are not held or reordered, and
            // column order is the same on every run.
            py::list features = sorted(c[1]);
            self.attr("feature_columns") = features;
            py::list categoricals = sorted(c[2]);
            self.attr("categorical_columns") = categoricals;
            self.attr("callback") = c[3];
            py::list numerical;
            // Python's own iteration: the list is the instance's already, and a comparison runs Python code.
            for (auto f : py::iter(features)) {
                // PySequence_Contains returns -1 when a comparison raises.
                const int in = PySequence_Contains(categoricals.ptr(), f.ptr());
                if (in < 0) throw py::error_already_set();
                if (!in) numerical.append(f);
            }
            self.attr("numerical_columns") = numerical;
            G.info(fmt("******** Numerical Columns [{}]: {} ********").attr("format")(py::len(numerical), numerical));
            // The summary is computed once, from the frame given here. Later runs of
            // learn_constraints reuse it.
            self.attr("summary_df") = self.attr(compute_summary.c_str())();
            status(self.attr("callback"), py::str("Data Drift: Summary Stats Calculated"));
            // learn_constraints fills and returns this same set. A second run adds to it; columns
            // and constraints with existing keys are replaced.
            self.attr("constraint_set") = G.g("DataConstraintSet")();
            return py::none();
        });

    learner.method(
        "__compute_summary_df", {},
        [G, ref](Call &c) -> py::object {
            py::object self = c.self;
            py::object numerical = self.attr("numerical_columns");
            py::object pd = G.g("pd"), np = G.g("np");
            // With no numerical columns no Spark job runs and the summary is empty. tabulate is
            // imported only when there is something to print.
            if (py::len(numerical) == 0) return pd.attr("DataFrame")();
            py::object tabulate = vk::import_from("tabulate", "tabulate");

            // Positional aliases keep Spark's summary clear of names it would parse; the table gets the
            // feature names back in memory, from the aliases it holds: the summary leaves out columns
            // it has no statistics for (booleans, dates), so positions alone would misname the rest.
            py::list selected;
            py::dict by_alias;
            by_alias["summary"] = py::str("summary");
            size_t i = 0;
            // Python's own iteration: the instance's list, and str() of a name may run Python code.
            for (auto name : py::iter(numerical)) {
                // The aliases are c0, c1, ... in the order of the sorted numerical columns.
                py::str alias("c" + std::to_string(i++));
                selected.append(ref(name).attr("alias")(alias));
                by_alias[alias] = name;
            }
            // Spark's summary returns its statistics as text, one row per statistic, with the
            // label in the "summary" column. That column is why by_alias maps "summary" to itself.
            py::object table = self.attr("training_data").attr("select")(selected).attr("summary")().attr("toPandas")();
            py::list names;
            for (auto alias : table.attr("columns")) names.append(by_alias[alias]);
            table.attr("columns") = names;
            // After this the rows are indexed by statistic name ("count", "min", "75%", ...) and
            // the values are floats. The derived rows below rely on this.
            table = table.attr("set_index")("summary").attr("astype")(np.attr("float64"));
            py::object loc = table.attr("loc");
            auto row = [&loc](const char *label) -> py::object { return loc[py::str(label)]; };
            // pandas refuses a new row in a frame without columns (every feature left out of the summary):
            // such a frame gets the row's label alone.
            const bool no_columns = py::len(table.attr("columns")) == 0;
            auto set_row = [&](const char *label, const py::object &values) {
                if (!no_columns) {
                    loc[py::str(label)] = values;
                    return;
                }
                py::object index = table.attr("index");
                table = table.attr("reindex")(index.attr("append")(pd.attr("Index")(
                    py::make_tuple(label), py::arg("name") = index.attr("name"))));
                // reindex returns a new frame, so `loc` must be fetched again.
                loc = table.attr("loc");
            };

            set_row("width", row("max") - row("min"));
            set_row("iqr", row("75%") - row("25%"));
            py::object third = py::float_(1.0 / 3.0);
            // This is twice the IQR over the cube root of the count, divided by 3. For example,
            // count 1000 and IQR 30 give 2*30/10 = 6, then 2.
            set_row("bin_width", (py::int_(2) * row("iqr") / np.attr("power")(row("count"), third)) / py::int_(3));
            G.info(py::str("\n") + tabulate(table, py::arg("headers") = table.attr("columns")));
            // With width 100 and bin_width 2, bins = 50, and expected = round(1000/(10*50)) = 2.
            set_row("bins", row("width") / row("bin_width"));
            set_row("expected", np.attr("round")(row("count") / (py::int_(10) * row("bins"))));
            G.info(py::str("\n") + tabulate(table, py::arg("headers") = table.attr("columns")));
            return table;
        },
        "Computes summary for numerical columns\n\n"
        "Spark Operations:\n"
        "    1. Summary statistics (count, mean, stddev, min, approximate 25%, 50% and 75% quartiles, max) "
        "for each numerical column\n\n"
        "Returns:\n"
        "    pd.DataFrame -- Summary Dataframe");

    learner.method(
        "learn_constraints",
        {req("enable_two_col_learner"), req("categorical_unique_threshold"), req("max_distinct_categories")},
        [G, ColumnType, base_frame, ref](Call &c) -> py::object {
            py::object self = c.self;
            py::object enable = c[0], mdc = c[2];
            // Passing the threshold through float() makes None or text fail here, before any Spark
            // job.
            py::object threshold = as_float(c[1]);
            py::object CAT = ColumnType.attr("CATEGORICAL"), DISC = ColumnType.attr("NUMERIC_DISCRETE");

            // Each run starts from the constructor's frame, so the `_buckets` columns of an
            // earlier run are not present.
            self.attr("training_data") = self.attr(base_frame.c_str());
            G.info(py::str("[SPARK-OP] Counting rows in training data."));
            // One Spark count. The stats and two-column stages reuse it instead of counting again.
            py::object total_rows = self.attr("training_data").attr("count")();
            G.info(fmt("[SPARK-OP] {} rows in training data.").attr("format")(total_rows));

            py::object ctrset = self.attr("constraint_set");
            py::object features = self.attr("feature_columns"), categoricals = self.attr("categorical_columns");
            py::object callback = self.attr("callback");
            // The stage classes are read from the module at call time, so the classes built
            // further down are the ones found.
            G.g("ColStatsComputer")(ctrset, self.attr("training_data"), self.attr("summary_df"), features, categoricals,
                                    callback)
                .attr("compute_stats")(total_rows, threshold, mdc);

            G.info(py::str("Adding bucketed columns to training data"));
            for (auto kv : ctrset.attr("columns").attr("items")()) {
                auto [name, column] = vk::unpack2(kv);
                py::object dtype = column.attr("dtype");
                // Only continuous columns that are neither sparse nor skipped get buckets. Each
                // adds a column named "<name>_buckets".
                if (dtype.equal(CAT) || dtype.equal(DISC)) continue;
                if (truth(column.attr("sparse")) || truth(column.attr("skip_learning"))) continue;
                py::object out = fmt("{}_buckets").attr("format")(name);
                py::object data = self.attr("training_data");
                if (!needs_quoting(name)) {
                    // With handleInvalid "keep", NaN values go into an extra bucket instead of
                    // failing the transform.
                    py::object b = G.g("Bucketizer")(py::arg("splits") = column.attr("splits"), py::arg("inputCol") = name,
                                                     py::arg("outputCol") = out, py::arg("handleInvalid") = "keep");
                    self.attr("training_data") = b.attr("transform")(data);
                } else {
                    // The bucketizer reads its input by a parsed name: it gets a plain-named copy of the column,
                    // under a name that no column of the frame has (Spark matches names ignoring case).
                    py::str tmp = free_column_name(data, "__vk_bucket_input");
                    py::object b = G.g("Bucketizer")(py::arg("splits") = column.attr("splits"), py::arg("inputCol") = tmp,
                                                     py::arg("outputCol") = out, py::arg("handleInvalid") = "keep");
                    self.attr("training_data") =
                        b.attr("transform")(data.attr("withColumn")(tmp, ref(name))).attr("drop")(tmp);
                }
                G.info(fmt(" - Added column {} buckets transformation.").attr("format")(column.attr("name")));
            }

            // The single-column stage is given the frame that now holds the bucket columns.
            G.g("SingleColCtrLearner")(ctrset, self.attr("training_data"), features, categoricals, callback)
                .attr("learn_constraints")();
            if (truth(enable))
                G.g("TwoColCtrLearner")(ctrset, self.attr("training_data"), features, categoricals, callback)
                    .attr("learn_constraints")(total_rows, mdc);
            return ctrset;
        });
    py::object Learner = learner.build();

    // The stages store the shared attributes themselves; they never run the learner's constructor.
    auto store = [](Call &c, const std::vector<const char *> &names) {
        for (size_t i = 0; i < names.size(); ++i) c.self.attr(names[i]) = c[i];
        return py::none();
    };

    // ---------------------------------------------------------------------------------------------
    vk::ClassBuilder stats(m, "ColStatsComputer", py::make_tuple(Learner));
    stats.doc("Class to compute column information from training data");
    stats.method("__init__",
                 {req("ctrset"), req("training_data"), req("summary_df"), req("feature_columns", Ty::List),
                  req("categorical_columns", Ty::List), req("callback")},
                 [store](Call &c) {
                     return store(c, {"constraint_set", "training_data", "summary_df", "feature_columns",
                                      "categorical_columns", "callback"});
                 });
    stats.method(
        "compute_stats", {req("total_rows"), req("categorical_unique_threshold"), req("max_distinct_categories")},
        [G, ColumnType, ref](Call &c) {
            py::object self = c.self, total_rows = c[0], mdc = c[2];
            py::object threshold = as_float(c[1]);
            py::object np = G.g("np");
            py::object features = self.attr("feature_columns"), categoricals = self.attr("categorical_columns");
            py::object data = self.attr("training_data");

            G.info(py::str("[SPARK-OP] Calculating approx distinct count in feature columns."));
            py::list aggs;
            // One Spark pass computes an approximate distinct count for every feature. Each result
            // is aliased back to its feature name.
            for (auto name : features) aggs.append(G.g("approx_count_distinct")(ref(name)).attr("alias")(name));
            py::object counts = data.attr("select")(aggs).attr("toPandas")().attr("transpose")();
            // After transposing, the rows are features and there is one column, 0. With one
            // feature, squeeze would give a scalar, so column 0 is taken directly. Either way the
            // result maps a feature name to its count, for example {"age": 42}.
            py::object distinct = py::len(features) == 1 ? counts.attr("to_dict")()[py::int_(0)]
                                                         : counts.attr("squeeze")().attr("to_dict")();
            G.info(fmt("[SPARK-OP] Calculated approx distinct count in feature columns. {}").attr("format")(distinct));

            // No rows: no logarithm to take and no share to divide; the limit and the share are 0.
            const bool no_rows = !truth(total_rows);
            // For 1000 rows, log2 is about 9.97, which rounds to 10, giving a limit of 50. A
            // non-categorical feature with at most 50 distinct values is discrete; otherwise it is
            // continuous.
            py::object limit = no_rows ? py::object(py::int_(0))
                                       : py::int_(5) * np.attr("round")(np.attr("log2")(total_rows));
            py::object CAT = ColumnType.attr("CATEGORICAL"), DISC = ColumnType.attr("NUMERIC_DISCRETE"),
                       CONT = ColumnType.attr("NUMERIC_CONTINUOUS");
            py::object summary_df = self.attr("summary_df");
            py::object ctrset = self.attr("constraint_set");
            for (auto name_h : features) {
                py::object name = py::reinterpret_borrow<py::object>(name_h);
                py::object dtype, summary = py::none();
                const int is_cat = PySequence_Contains(categoricals.ptr(), name.ptr());
                if (is_cat < 0) throw py::error_already_set();
                // A column named as categorical is categorical whatever its count, and it gets no
                // numeric summary.
                if (is_cat) {
                    dtype = CAT;
                } else {
                    dtype = compare(distinct[name], limit, Py_LE) ? DISC : CONT;
                    summary = summary_df.attr("__getitem__")(name);
                }
                py::object column = G.g("DataColumn")(name, dtype);
                column.attr("summary") = summary;
                py::object count = distinct[column.attr("name")];
                column.attr("approx_count_distinct") = count;
                if (dtype.equal(CAT) || dtype.equal(DISC)) {
                    // The share is distinct values over rows. For example, 900 distinct values in
                    // 1000 rows give 0.9, which is skipped at threshold 0.5. A column is also
                    // skipped when its count exceeds max_distinct_categories. Continuous columns
                    // never have skip_learning set here.
                    py::object share = no_rows ? py::object(py::float_(0.0)) : as_float(count) / as_float(total_rows);
                    const bool skip = compare(share, threshold, Py_GT) || compare(count, mdc, Py_GT);
                    column.attr("skip_learning") = py::bool_(skip);
                    if (truth(column.attr("skip_learning")))
                        G.info(fmt("Skipping column '{}' from constraint learning process as it has {} unique values.")
                                   .attr("format")(column.attr("name"), count));
                }
                // The column computes its own stats on the unbucketed frame before it is added to
                // the set.
                column.attr("compute_stats")(data, total_rows);
                ctrset.attr("add_cl")(column);
            }
            status(self.attr("callback"), py::str("Data Drift: Column Stats calculated."));
            return py::none();
        },
        "Method to compute column related stats /info in training data\n\n"
        "Spark Operations:\n"
        "    1. Approximate Distinct Counts for each feature column");
    stats.build();

    // ---------------------------------------------------------------------------------------------
    const std::vector<vk::Param> stage_params = {req("ctrset"), req("training_data"), req("feature_columns", Ty::List),
                                                 req("categorical_columns", Ty::List), req("callback")};
    const std::vector<const char *> stage_attrs = {"constraint_set", "training_data", "feature_columns",
                                                   "categorical_columns", "callback"};

    vk::ClassBuilder single(m, "SingleColCtrLearner", py::make_tuple(Learner));
    single.doc("Class to learn single column constraints from training data");
    single.method("__init__", stage_params, [store, stage_attrs](Call &c) { return store(c, stage_attrs); });
    single.method("_learn_constraints_helper", {req("column"), req("constraint")}, [](Call &c) {
        // The constraint learns on this stage's frame, which includes the bucket columns. add_ctr
        // keeps it only if it was learnt, but it is returned either way, for the timing log.
        c[1].attr("learn_constraints")(c[0], c.self.attr("training_data"));
        c.self.attr("constraint_set").attr("add_ctr")(c[1]);
        return c[1];
    });
    single.method(
        "learn_constraints", {},
        [G, ColumnType](Call &c) {
            py::object self = c.self;
            py::object CAT = ColumnType.attr("CATEGORICAL"), DISC = ColumnType.attr("NUMERIC_DISCRETE");
            py::list cat_columns, num_range_columns;
            for (auto column : self.attr("constraint_set").attr("columns").attr("values")()) {
                // Sparse and skipped columns get no single-column constraint. Categorical and
                // discrete columns get a distribution constraint; the rest get a numeric range.
                if (truth(column.attr("sparse")) || truth(column.attr("skip_learning"))) continue;
                py::object dtype = column.attr("dtype");
                if (dtype.equal(CAT) || dtype.equal(DISC))
                    cat_columns.append(column);
                else
                    num_range_columns.append(column);
            }
            struct Phase {
                py::list columns;
                const char *cls;
                const char *text;
            };
            // All categorical constraints are learnt before any numeric range constraint, each
            // with its own progress count.
            const Phase phases[] = {
                {cat_columns, "CategoricalDistributionConstraint",
                 "Data Drift: ({}/{}) CategoricalDistributionConstraint columns processed"},
                {num_range_columns, "NumericRangeConstraint",
                 "Data Drift: ({}/{}) NumericRangeConstraint columns processed"},
            };
            py::object callback = self.attr("callback");
            for (const Phase &p : phases) {
                const size_t total = p.columns.size();
                G.info(py::str("(#/total) : Column,Constraint,Time(ms)"));
                size_t i = 0;
                // By position, each column held: a stage's own code may reach this list and shrink it.
                for (Py_ssize_t k = 0; k < PyList_GET_SIZE(p.columns.ptr()); ++k) {
                    py::object column = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(p.columns.ptr(), k));
                    ++i;
                    const double start = G.now_ms();
                    py::object constraint =
                        self.attr("_learn_constraints_helper")(column, G.g(p.cls)());
                    py::object name = column.attr("name");
                    py::object value = constraint.attr("name").attr("value");
                    // The time covers both learning and adding to the set.
                    const double elapsed = G.now_ms() - start;
                    G.info(fmt("({}/{}) : {},{},{}").attr("format")(i, total, name, value, elapsed));
                    progress(callback, p.text, i, total);
                }
                // This final report is sent even when there are no columns, as "(0/0)".
                status(callback, fmt(p.text).attr("format")(total, total));
            }
            return py::none();
        },
        "Learns/mines single column constraints from a dataset");
    single.build();

    // ---------------------------------------------------------------------------------------------
    vk::ClassBuilder two(m, "TwoColCtrLearner", py::make_tuple(Learner));
    two.doc("Class to learn two column constraints from training data");
    two.method("__init__", stage_params, [store, stage_attrs](Call &c) { return store(c, stage_attrs); });
    two.method("_learn_constraints_helper",
               {req("src_col"), req("tgt_col"), req("constraint"), opt("total_rows", py::none())}, [](Call &c) {
                   py::object columns = c.self.attr("constraint_set").attr("columns");
                   // Source and target arrive as names and are resolved to the set's column
                   // objects. A name not in the set raises KeyError.
                   py::object source = columns[c[0]];
                   py::object target = columns[c[1]];
                   c[2].attr("learn_constraints")(py::arg("source_column") = source, py::arg("target_column") = target,
                                                  py::arg("training_data") = c.self.attr("training_data"),
                                                  py::arg("total_rows") = c[3]);
                   c.self.attr("constraint_set").attr("add_ctr")(c[2]);
                   return c[2];
               });
    two.method(
        "learn_constraints", {req("total_rows"), req("max_distinct_categories")},
        [G, ColumnType, sorted](Call &c) {
            py::object self = c.self, total_rows = c[0], mdc = c[1];
            py::object CAT = ColumnType.attr("CATEGORICAL"), DISC = ColumnType.attr("NUMERIC_DISCRETE");
            py::object columns = self.attr("constraint_set").attr("columns");
            py::list cat_side, num_side;
            for (auto column : columns.attr("values")()) {
                if (truth(column.attr("skip_learning")) || truth(column.attr("sparse"))) continue;
                py::object dtype = column.attr("dtype");
                if (dtype.equal(CAT) || dtype.equal(DISC))
                    cat_side.append(column.attr("name"));
                else
                    num_side.append(column.attr("name"));
            }
            // Names are sorted so that pairs, and their source and target roles, come out the same
            // on every run.
            py::list categorical_columns = sorted(cat_side), numerical_columns = sorted(num_side);
            py::object callback = self.attr("callback");

            // pass_rows decides whether total_rows reaches the helper. Without it the helper
            // passes None.
            auto run_phase = [&](const py::list &pairs, const char *cls, const char *text, bool pass_rows) {
                const size_t total = pairs.size();
                G.info(py::str("(#/total) : SourceColumn,TargetColumn,Constraint,Time(ms)"));
                for (size_t idx = 0; idx < total; ++idx) {
                    py::object pair = pairs[idx];
                    py::object src = pair[py::int_(0)], tgt = pair[py::int_(1)];
                    const double start = G.now_ms();
                    py::object constraint = G.g(cls)();
                    py::object learnt =
                        pass_rows ? self.attr("_learn_constraints_helper")(src, tgt, constraint, total_rows)
                                  : self.attr("_learn_constraints_helper")(src, tgt, constraint);
                    py::object value = learnt.attr("name").attr("value");
                    const double elapsed = G.now_ms() - start;
                    G.info(fmt("({}/{}) : {},{},{},{}").attr("format")(idx + 1, total, src, tgt, value, elapsed));
                    progress(callback, text, idx + 1, total);
                }
                status(callback, fmt(text).attr("format")(total, total));
            };

            py::list catnum_range_columns;
            // Every categorical column is paired with every numerical one. For example, [a, b] and
            // [x] give (a, x) and (b, x).
            for (auto s : categorical_columns)
                for (auto t : numerical_columns) catnum_range_columns.append(py::make_tuple(s, t));
            G.info(fmt("******** CatNum Range Columns [{}]: {} ********")
                       .attr("format")(catnum_range_columns.size(), catnum_range_columns));
            run_phase(catnum_range_columns, "CategoricalNumericRangeConstraint",
                      "Data Drift: ({}/{}) CategoricalNumericRangeConstraint columns processed", false);

            py::list potential_catcat_distribution_columns;
            const size_t k = categorical_columns.size();
            // Unordered pairs with i < j, so k categorical columns give k(k-1)/2 pairs. For
            // example, [a, b, c] gives (a, b), (a, c), (b, c).
            for (size_t i = 0; i < k; ++i)
                for (size_t j = i + 1; j < k; ++j)
                    potential_catcat_distribution_columns.append(
                        py::make_tuple(categorical_columns[i], categorical_columns[j]));
            G.info(fmt("******** CatCat Distribution Columns [{}]: {} ********")
                       .attr("format")(potential_catcat_distribution_columns.size(), potential_catcat_distribution_columns));
            py::list catcat_distribution_columns;
            // By position, each pair held: the columns' own code may reach this list and shrink it.
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(potential_catcat_distribution_columns.ptr()); ++k) {
                py::object pair = py::reinterpret_borrow<py::object>(
                    PyList_GET_ITEM(potential_catcat_distribution_columns.ptr(), k));
                py::object src_col_approx_count = columns[pair[py::int_(0)]].attr("approx_count_distinct");
                py::object tgt_col_approx_count = columns[pair[py::int_(1)]].attr("approx_count_distinct");
                py::object product = src_col_approx_count * tgt_col_approx_count;
                // The product of the two approximate distinct counts bounds the number of category
                // combinations. For example, 40 and 30 give 1200, which is skipped when
                // max_distinct_categories is 1000.
                if (compare(product, mdc, Py_GT)) {
                    G.info(fmt("Skipping combination '{}' from constraint learning process as it has {} unique values.")
                               .attr("format")(pair, product));
                    continue;
                }
                catcat_distribution_columns.append(pair);
            }
            G.info(fmt("******** CatCat Distribution Columns [{}]: {} ********")
                       .attr("format")(catcat_distribution_columns.size(), catcat_distribution_columns));
            // Only category pairs are given total_rows.
            run_phase(catcat_distribution_columns, "CatCatDistributionConstraint",
                      "Data Drift: ({}/{}) CatCatDistributionConstraint columns processed", true);
            return py::none();
        },
        "Method that learns/mines two column constraints from training data");
    two.build();
}
