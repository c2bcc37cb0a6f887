// A batch column record: its type and flags, and the statistics the learners read, computed on Spark.
// Only aggregates reach the driver: one grouped count (categorical-like columns) or one row of
// aggregates (continuous columns) per column.
#include <pybind11/numpy.h>
#include <vk/classes.hpp>
#include <vk/module.hpp>
#include <vk/sparkref.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace py = pybind11;
using vk::Call;
using vk::req;

namespace {

// Columns holding a value in fewer than this share of the rows carry too little to learn from.
constexpr double kSparseShare = 0.05;
// Bounds on the number of buckets of a continuous column; the summary's bin count is used in between.
constexpr long kMinBuckets = 2, kMaxBuckets = 200, kDefaultBuckets = 20;

using vk::truth;

// Converts a Python number to a double, giving the fallback for None; a value that cannot be
// converted raises the pending Python error instead of returning a number.
double to_double(const py::handle &v, double fallback) {
    if (v.is_none()) return fallback;
    double d = PyFloat_AsDouble(v.ptr());
    // PyFloat_AsDouble returns -1.0 both for a real -1.0 and on failure, so only the pending error
    // tells the two apart.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// The summary's bin count, when it is usable.
long bucket_count(const py::object &summary) {
    // With no summary, or a bins entry that is missing, not finite or not positive, 20 buckets are
    // used.
    if (summary.is_none()) return kDefaultBuckets;
    py::object bins = summary.attr("get")("bins");
    double b = bins.is_none() ? NAN : to_double(bins, NAN);
    if (!std::isfinite(b) || b <= 0) return kDefaultBuckets;
    // The bin count is capped at 1e9 before the cast so it fits a long, rounded up, then clamped:
    // bins 7.2 gives 8, bins 0.5 gives 1 and then 2, bins 1000 gives 200.
    return std::clamp(static_cast<long>(std::ceil(std::min(b, 1e9))), kMinBuckets, kMaxBuckets);
}

// Finite, strictly increasing split points from lo to hi (both included), at least three of them, as
// Spark's bucketizer requires. A single value gets one bucket on each side.
std::vector<double> make_splits(double lo, double hi, long buckets) {
    std::vector<double> s;
    // Example: lo 0, hi 10 and 5 buckets give a step of 2 and the splits 0, 2, 4, 6, 8, 10.
    if (hi > lo) {
        // Steps of hi/n - lo/n cannot overflow where hi - lo would.
        const double step = hi / buckets - lo / buckets;
        s.push_back(lo);
        for (long i = 1; i < buckets; ++i) {
            const double v = lo + step * static_cast<double>(i);
            // Rounding can repeat the previous point or reach hi, so such points are dropped to
            // keep the splits strictly increasing.
            if (v > s.back() && v < hi) s.push_back(v);
        }
        s.push_back(hi);
    } else {
        // hi not above lo means a single value, which starts as the only point and is padded
        // below.
        s.push_back(lo);
    }
    // Padding is at least 1, or 0.1% of |hi| when that is larger. Example: lo = hi = 5 gives [5],
    // then [5, 6], then [4, 5, 6].
    if (s.size() < 3) {
        const double pad = std::max(std::fabs(hi) * 1e-3, 1.0);
        // Near the top of the double range hi + pad overflows, so the point goes below the front
        // instead.
        if (std::isfinite(hi + pad))
            s.push_back(hi + pad);
        else
            s.insert(s.begin(), s.front() - pad);
        // A second pad is still needed when only one side was added, again falling back to the
        // other side on overflow.
        if (s.size() < 3) {
            if (std::isfinite(s.front() - pad))
                s.insert(s.begin(), s.front() - pad);
            else
                s.push_back(s.back() + pad);
        }
    }
    return s;
}

}  // namespace

// The Python imports run once when the module loads, and the handles are captured by the method
// lambdas below.
VK_MODULE(column, "vantor_kelmo_utils.drift.batch.constraints.column") {
    py::object np = py::module_::import("numpy");
    py::object pd = py::module_::import("pandas");
    py::object F = py::module_::import("pyspark.sql.functions");
    py::object ColumnType = vk::import_from("vantor_kelmo_utils.drift.batch.util.constants", "ColumnType");
    py::object CONT = ColumnType.attr("NUMERIC_CONTINUOUS");

    vk::ClassBuilder b(m, "DataColumn");
    b.doc("One training column of the batch flavour: its type, flags and the statistics that the learners read.");
    // Only name and dtype come from the caller; every statistic starts empty or false until
    // compute_stats or from_json fills it.
    b.method("__init__", {req("name"), req("column_type")}, [](Call &c) {
        c.self.attr("name") = c[0];
        c.self.attr("dtype") = c[1];
        c.self.attr("skip_learning") = false;
        c.self.attr("sparse") = false;
        c.self.attr("summary") = py::none();
        c.self.attr("approx_count_distinct") = py::none();
        c.self.attr("count") = 0;
        c.self.attr("is_integer") = false;
        c.self.attr("value_counts") = py::none();
        c.self.attr("splits") = py::none();
        return py::none();
    });
    b.method(
        "compute_stats", {req("training_data"), req("total_rows")},
        [np, pd, F, CONT](Call &c) {
            py::object self = c.self, data = c[0];
            // A missing total_rows becomes 0, which makes the share test below never true, so only
            // an empty column is then marked sparse.
            const double rows = to_double(c[1], 0.0);
            py::object col = F.attr("col")(vk::spark_quoted(self.attr("name")));
            const bool skip = truth(self.attr("skip_learning"));
            // Both are cleared first so that a rerun cannot keep statistics left from an earlier
            // run or type.
            self.attr("value_counts") = py::none();
            self.attr("splits") = py::none();

            // Every dtype other than NUMERIC_CONTINUOUS takes the grouped-count path.
            if (!py::object(self.attr("dtype")).equal(CONT)) {
                if (skip) {
                    // Too many distinct values to bring their counts to the driver: the filled rows suffice.
                    py::object row = data.attr("agg")(F.attr("count")(col).attr("alias")("n")).attr("first")();
                    const double n = to_double(row[py::int_(0)], 0.0);
                    self.attr("count") = py::int_(static_cast<long long>(n));
                    // Example: 1000 rows and 40 filled values give 40 < 50, so the column is
                    // sparse.
                    self.attr("sparse") = py::bool_(n == 0 || n < kSparseShare * rows);
                    self.attr("is_integer") = false;
                    return py::none();
                }
                // Nulls are grouped and then dropped, and ties in count are ordered by value, so
                // the result has the same order on every run; only this grouped table is moved to
                // the driver.
                py::object grouped = data.attr("groupBy")(col.attr("alias")("value"))
                                         .attr("count")()
                                         .attr("dropna")(py::arg("subset") = py::make_tuple("value"))
                                         .attr("sort")(F.attr("desc")("count"), F.attr("asc")("value"))
                                         .attr("toPandas")();
                py::list values = grouped["value"].attr("tolist")();
                py::list counts = grouped["count"].attr("tolist")();
                // The sum of the group counts is the number of non-null rows.
                long long n = 0;
                bool whole = true;
                // By position, each value held: a conversion may run the value's own code, which may reach
                // these lists and shrink them.
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(counts.ptr()); ++i)
                    n += py::reinterpret_borrow<py::object>(PyList_GET_ITEM(counts.ptr(), i)).cast<long long>();
                // whole stays true only when every value is a Python int or float with a finite
                // integral value; a string leaves d as NaN and clears it, as does 2.5.
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
                    py::object v = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(values.ptr(), i));
                    double d = NAN;
                    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) d = to_double(v, NAN);
                    if (!(std::isfinite(d) && std::floor(d) == d)) whole = false;
                }
                // An object index keeps each value's own Python type instead of letting pandas
                // infer a common dtype.
                self.attr("value_counts") =
                    pd.attr("Series")(counts, py::arg("index") = pd.attr("Index")(values, py::arg("dtype") = "object"),
                                      py::arg("dtype") = "int64", py::arg("name") = self.attr("name"));
                self.attr("count") = py::int_(n);
                // With no groups, whole is still true, so n > 0 keeps an empty column from being
                // called integer.
                self.attr("is_integer") = py::bool_(whole && n > 0);
                self.attr("sparse") = py::bool_(n == 0 || static_cast<double>(n) < kSparseShare * rows);
                return py::none();
            }

            py::object x = col.attr("cast")("double");
            // A present value is one that is neither null nor NaN after the cast to double.
            py::object present = x.attr("isNotNull")().attr("__and__")(F.attr("isnan")(x).attr("__invert__")());
            py::object infinite = F.attr("abs")(x).attr("__eq__")(F.attr("lit")(INFINITY));
            // For infinities the remainder is NaN, which compares as non-zero, so the fraction
            // count below also requires the value to be finite.
            py::object fraction = x.attr("__mod__")(1).attr("__ne__")(0);
            // Each condition becomes a 1 or 0 per row and is summed; on no rows the sum is null
            // and is read back as 0.
            auto count_if = [&F](const py::object &cond, const char *alias) {
                return F.attr("sum")(F.attr("when")(cond, 1).attr("otherwise")(0)).attr("alias")(alias);
            };
            // All five statistics come back in one aggregate row; when without otherwise gives
            // null for absent rows, which min and max skip.
            py::object row =
                data.attr("agg")(count_if(present, "n"), count_if(infinite, "inf"),
                                 F.attr("min")(F.attr("when")(present, x)).attr("alias")("lo"),
                                 F.attr("max")(F.attr("when")(present, x)).attr("alias")("hi"),
                                 count_if(present.attr("__and__")(infinite.attr("__invert__")()).attr("__and__")(fraction),
                                          "frac"))
                    .attr("first")();
            const double n = to_double(row[py::int_(0)], 0.0), inf = to_double(row[py::int_(1)], 0.0);
            // lo and hi are null when no value is present, and the NaN fallback then fails the
            // finiteness test below.
            const double lo = to_double(row[py::int_(2)], NAN), hi = to_double(row[py::int_(3)], NAN);
            const double frac = to_double(row[py::int_(4)], 0.0);
            self.attr("count") = py::int_(static_cast<long long>(n));
            // Example: values 1, 2 and 3.5 give frac 1 and is_integer false; 1, 2, 3 give frac 0
            // and true.
            self.attr("is_integer") = py::bool_(n > 0 && frac == 0);
            // Infinite values would give infinite split points; such a column is not learnt from.
            const bool sparse = n == 0 || inf > 0 || n < kSparseShare * rows || !std::isfinite(lo) || !std::isfinite(hi);
            self.attr("sparse") = py::bool_(sparse);
            // A skipped or sparse continuous column still gets count and flags, but splits stay
            // None.
            if (!sparse && !skip) {
                std::vector<double> s = make_splits(lo, hi, bucket_count(self.attr("summary")));
                // The splits are copied into a new NumPy float64 array of the same length.
                py::array_t<double> a(static_cast<py::ssize_t>(s.size()));
                std::copy(s.begin(), s.end(), a.mutable_data());
                self.attr("splits") = a;
            }
            return py::none();
        },
        "Computes, on Spark, the statistics that the learners read: sparse, count, is_integer, value_counts "
        "(categorical and discrete columns) and splits (continuous columns).");
    b.method("to_json", {}, [](Call &c) {
        py::object self = c.self;
        py::dict d;
        d["name"] = self.attr("name");
        // The dtype is stored by its enum value, which from_json passes back to ColumnType.
        d["dtype"] = self.attr("dtype").attr("value");
        d["count"] = self.attr("count");
        d["sparse"] = self.attr("sparse");
        d["skip_learning"] = self.attr("skip_learning");
        d["is_integer"] = self.attr("is_integer");
        d["approx_count_distinct"] = self.attr("approx_count_distinct");
        py::object splits = self.attr("splits");
        // NumPy splits become a plain list of floats so that the JSON encoder can take them.
        d["splits"] = splits.is_none() ? splits : py::list(splits.attr("tolist")());
        py::object vc = self.attr("value_counts");
        if (vc.is_none()) {
            d["value_counts"] = vc;
        } else {
            // Pairs keep the values' types through JSON, where dictionary keys would become text.
            py::list pairs;
            // Pairs follow the series order, so the sort by count and value survives the round
            // trip.
            for (auto kv : vc.attr("items")()) {
                auto [value, count] = vk::unpack2(kv);
                py::list p;
                p.append(value);
                // Each count is turned into a Python int, since the json module does not encode
                // NumPy integers.
                p.append(py::int_(count));
                pairs.append(p);
            }
            d["value_counts"] = pairs;
        }
        return py::object(d);
    });
    // Restores what to_json writes: name and dtype must be present, while every other key falls
    // back to a default.
    b.method("from_json", {req("column_json")}, [np, pd, ColumnType](Call &c) {
        py::object self = c.self, j = c[0];
        if (!PyDict_Check(j.ptr())) vk::raise(PyExc_TypeError, "a column dictionary must be a dict");
        py::object get = j.attr("get");
        // Indexing rather than get makes a missing name or dtype raise KeyError.
        py::object name = j.attr("__getitem__")("name");
        py::object dtype = ColumnType(j.attr("__getitem__")("dtype"));
        py::object splits = get("splits");
        py::object vc = get("value_counts");
        py::object series = py::none();
        if (!vc.is_none()) {
            py::list values, counts;
            // Each entry is read as a pair, value first and count second, and rebuilt into the
            // same object-indexed int64 series that compute_stats makes.
            for (auto p : vc) {
                values.append(p[py::int_(0)]);
                counts.append(p[py::int_(1)]);
            }
            series = pd.attr("Series")(counts, py::arg("index") = pd.attr("Index")(values, py::arg("dtype") = "object"),
                                       py::arg("dtype") = "int64", py::arg("name") = name);
        }
        self.attr("name") = name;
        self.attr("dtype") = dtype;
        // A missing count defaults to 0, the same value __init__ sets.
        self.attr("count") = get("count", 0);
        self.attr("sparse") = py::bool_(truth(get("sparse", false)));
        self.attr("skip_learning") = py::bool_(truth(get("skip_learning", false)));
        self.attr("is_integer") = py::bool_(truth(get("is_integer", false)));
        self.attr("approx_count_distinct") = get("approx_count_distinct");
        // Splits come back as a float64 array, the same form that compute_stats stores.
        self.attr("splits") = splits.is_none() ? splits : np.attr("asarray")(splits, py::arg("dtype") = "float64");
        self.attr("value_counts") = series;
        return py::none();
    });
    b.build();
}
