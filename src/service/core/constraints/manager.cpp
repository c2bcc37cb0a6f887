// The in-memory constraint manager: types the feature columns of a training frame, computes their
// statistics and learns the single-column and (optionally) two-column constraints into a constraint set.
#include <vk/classes.hpp>
#include <vk/module.hpp>
#include <vk/objtable.hpp>

#include <string>
#include <vector>

namespace py = pybind11;
using vk::Call;
using vk::opt;
using vk::req;

namespace {

// An integer column with at most this many distinct values is summarised as discrete (its value counts
// become a categorical distribution as well).
constexpr long DISCRETE_MAX_DISTINCT = 20;

struct Kinds {
    py::object numeric, categorical, catcat, catnum;
};

Kinds load_kinds() {
    auto get = [](const char *mod, const char *cls) { return py::module_::import(mod).attr(cls); };
    return {get("service.core.constraints.valuespread", "NumericDistributionConstraint"),
            get("service.core.constraints.labelspread", "CategoricalDistributionConstraint"),
            get("service.core.constraints.pairspread", "CatCatDistributionConstraint"),
            get("service.core.constraints.splitspread", "CategoricalNumericDistributionConstraint")};
}

}  // namespace

VK_MODULE(manager, "service.core.constraints.manager") {
    py::object pd_types = py::module_::import("pandas").attr("api").attr("types");
    py::object tqdm = vk::import_from("tqdm", "tqdm");
    py::object sys = py::module_::import("sys");
    py::object ColumnType = vk::import_from("service.core.constraints.constants", "ColumnType");
    py::object DataColumn = vk::import_from("service.core.constraints.column", "DataColumn");
    py::object DataConstraintSet = vk::import_from("service.core.constraints.entity", "DataConstraintSet");
    m.attr("DISCRETE_MAX_DISTINCT") = DISCRETE_MAX_DISTINCT;

    py::object CONT = ColumnType.attr("NUMERIC_CONTINUOUS"), DISC = ColumnType.attr("NUMERIC_DISCRETE"),
               CAT = ColumnType.attr("CATEGORICAL");

    vk::ClassBuilder b(m, "DataConstraintMgr");
    b.doc("Learns the in-memory data constraints of a training data frame.");
    b.method("__init__", {}, [](Call &) { return py::none(); });

    // The type of one feature: listed categoricals, text and booleans are categorical; integers with few
    // distinct values are discrete; other numbers are continuous.
    b.method("_column_type", {req("series"), req("is_categorical")}, [=](Call &c) -> py::object {
        py::object s = c[0];
        if (py::bool_(c[1]) || py::bool_(pd_types.attr("is_bool_dtype")(s)) ||
            !py::bool_(pd_types.attr("is_numeric_dtype")(s)))
            return CAT;
        if (py::bool_(pd_types.attr("is_integer_dtype")(s)) &&
            s.attr("nunique")().cast<long>() <= DISCRETE_MAX_DISTINCT)
            return DISC;
        return CONT;
    });

    b.method(
        "learn_constraints",
        {req("training_data"), req("feature_columns"), opt("categorical_columns", py::none()),
         opt("progress_bar", py::bool_(true)), opt("enable_two_col_learner", py::bool_(true)),
         opt("categorical_unique_threshold", py::float_(0.8)), opt("debug", py::bool_(false))},
        [=](Call &c) {
            py::object data = c[0];
            const bool debug = py::bool_(c[6]);
            const bool show_bar = py::bool_(c[3]) && !debug;
            const bool two_col = py::bool_(c[4]);
            const double unique_cut = py::float_(c[5]).cast<double>();
            py::set categorical = c[2].is_none() ? py::set() : py::set(c[2]);
            const long rows = static_cast<long>(py::len(data.attr("index")));
            Kinds kinds = load_kinds();
            py::object ctrset = DataConstraintSet();

            // Columns, in the order of the features; a repeated feature is described once.
            std::vector<py::object> numeric, cats;  // learnable columns by role
            std::vector<bool> cat_is_bool;          // per entry of cats
            py::list single_targets;                // (column, kind) pairs for the single-column stage
            py::set seen;
            for (auto f : c[1]) {
                py::object name = py::reinterpret_borrow<py::object>(f);
                if (seen.contains(name)) continue;
                vk::set_add(seen, name);
                py::object series = data[name];
                py::object dtype = c.self.attr("_column_type")(series, categorical.contains(name));
                py::object col = DataColumn(name, dtype);
                col.attr("compute_stats")(data);
                if (dtype.equal(CAT) && rows > 0) {
                    // pandas' count, kept off its all-text table where a text holds a lone surrogate. A label
                    // that several columns share counts per column, and its share then has no single truth
                    // value: pandas says so.
                    py::object share = vk::nunique(series) / py::int_(rows);
                    if (vk::truth(vk::rich(share, py::float_(unique_cut), Py_GT))) col.attr("skip_learning") = true;
                }
                ctrset.attr("add_column")(col);
                if (debug)
                    py::print("column", name, "type", dtype.attr("value"), "skip_learning",
                              col.attr("skip_learning"));
                if (py::bool_(col.attr("skip_learning"))) continue;
                if (dtype.equal(CONT) || dtype.equal(DISC)) {
                    numeric.push_back(col);
                    single_targets.append(py::make_tuple(col, kinds.numeric));
                }
                if (dtype.equal(CAT) || dtype.equal(DISC)) single_targets.append(py::make_tuple(col, kinds.categorical));
                if (dtype.equal(CAT)) {
                    cats.push_back(col);
                    cat_is_bool.push_back(py::bool_(pd_types.attr("is_bool_dtype")(series)));
                }
            }

            // Learning tasks: (kind, argument columns...).
            py::list tasks;
            for (auto t : single_targets) tasks.append(py::make_tuple(t[py::int_(1)], py::make_tuple(t[py::int_(0)])));
            if (two_col) {
                for (size_t i = 0; i < cats.size(); ++i)
                    for (size_t j = i + 1; j < cats.size(); ++j)
                        tasks.append(py::make_tuple(kinds.catcat, py::make_tuple(cats[i], cats[j])));
                // A boolean source is left out: its per-category keys become the texts "True"/"False" in JSON,
                // which the stored constraint can no longer match against boolean payload values.
                for (size_t i = 0; i < cats.size(); ++i) {
                    if (cat_is_bool[i]) continue;
                    for (auto &trg : numeric) tasks.append(py::make_tuple(kinds.catnum, py::make_tuple(cats[i], trg)));
                }
            }

            py::object bar = py::none();
            if (show_bar)
                bar = tqdm(py::arg("total") = py::len(tasks), py::arg("desc") = "Learning constraints",
                           py::arg("file") = sys.attr("stdout"));
            for (auto t : tasks) {
                py::object kind = t[py::int_(0)];
                py::tuple cols = t[py::int_(1)];
                py::object ctr = kind();
                if (cols.size() == 1)
                    ctr.attr("learn_constraints")(cols[0], data);
                else
                    ctr.attr("learn_constraints")(cols[0], cols[1], data);
                bool kept = py::bool_(ctrset.attr("add_constraint")(ctr));
                if (debug)
                    py::print("constraint", ctr.attr("name").attr("value"), ctr.attr("columns"),
                              kept ? "learnt" : "nothing learnt");
                if (!bar.is_none()) bar.attr("update")(1);
            }
            if (!bar.is_none()) bar.attr("close")();
            return ctrset;
        },
        "Learns the constraints of the feature columns of training_data.\n\n"
        "progress_bar: Controls the display of progress bar.\n"
        "enable_two_col_learner: If True, also learns two-column constraints.\n"
        "categorical_unique_threshold: Used to discard columns with large number of unique values relative to "
        "total rows in the column. Should be between 0 and 1.\n"
        "debug: Prints debug information. If set to True, hides the progress bar.");
    b.build();
}
