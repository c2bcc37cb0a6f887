// The explanation configuration: which columns a client model takes, their types, the problem type, LIME's
// settings, and the training statistics from which LIME perturbs a record without the training data.
#include <vk/classes.hpp>
#include <vk/module.hpp>
#include <vk/objtable.hpp>
#include <vk/recursion.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

namespace py = pybind11;
using vk::Call;
using vk::opt;
using vk::req;
using vk::Ty;

namespace {

// LIME adds this to every bin's deviation so that a constant bin still has a usable scale.
constexpr double STD_FLOOR = 1e-11;

struct BinStats {
    std::vector<double> means, stds, mins, maxs;
    std::vector<long> values, counts;  // bins that hold data, with their row counts
};

// Per-bin statistics of one column's non-missing values, bins split at `qts` the way LIME's
// discretiser assigns them (a value equal to a border belongs to the bin below it).
BinStats bin_stats(const std::vector<double> &v, const std::vector<double> &qts) {
    const size_t nb = qts.size() + 1;
    BinStats s;
    std::vector<double> sum(nb, 0.0), sq(nb, 0.0);
    std::vector<long> cnt(nb, 0);
    std::vector<size_t> bin(v.size());
    double lo = v.front(), hi = v.front();
    for (size_t i = 0; i < v.size(); ++i) {
        bin[i] = static_cast<size_t>(std::lower_bound(qts.begin(), qts.end(), v[i]) - qts.begin());
        sum[bin[i]] += v[i];
        ++cnt[bin[i]];
        lo = std::min(lo, v[i]);
        hi = std::max(hi, v[i]);
    }
    std::vector<double> mean(nb, 0.0);
    for (size_t b = 0; b < nb; ++b) mean[b] = cnt[b] ? sum[b] / cnt[b] : 0.0;
    for (size_t i = 0; i < v.size(); ++i) {
        double d = v[i] - mean[bin[i]];
        sq[bin[i]] += d * d;
    }
    for (size_t b = 0; b < nb; ++b) {
        s.means.push_back(mean[b]);
        s.stds.push_back((cnt[b] ? std::sqrt(sq[b] / cnt[b]) : 0.0) + STD_FLOOR);
        s.mins.push_back(b == 0 ? lo : qts[b - 1]);
        s.maxs.push_back(b + 1 == nb ? hi : qts[b]);
        if (cnt[b]) {
            s.values.push_back(static_cast<long>(b));
            s.counts.push_back(cnt[b]);
        }
    }
    return s;
}

template <class T>
py::list to_list(const std::vector<T> &v) {
    py::list l;
    for (auto &x : v) l.append(x);
    return l;
}

// `copy.deepcopy` of a tree of exact dictionaries and lists over texts, numbers, booleans and None (the
// statistics' shape), done without the generic machinery: containers are copied once each, so shared ones
// stay shared, and the immutable leaves are kept as deepcopy keeps them. Gives nothing for anything else.
// Nesting deeper than the interpreter's recursion limit raises RecursionError, as deepcopy does.
//
// The memo is keyed by address, so it keeps each original alive with its copy (as deepcopy's memo does):
// an address must not be reused by another object while the walk runs. Each pass holds the item it walks,
// since an allocation may run the collector and with it a finaliser that changes the tree.
using CopyMemo = std::unordered_map<PyObject *, std::pair<py::object, py::object>>;  // original -> (it, copy)

bool copy_tree(const py::handle &given, CopyMemo &memo, py::object &out) {
    PyObject *o = given.ptr();
    if (PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o) ||
        o == Py_None) {
        out = py::reinterpret_borrow<py::object>(o);
        return true;
    }
    if (auto seen = memo.find(o); seen != memo.end()) {
        out = seen->second.second;
        return true;
    }
    if (!PyList_CheckExact(o) && !PyDict_CheckExact(o)) return false;
    vk::RecursionGuard level(" while copying an object");
    py::object self = py::reinterpret_borrow<py::object>(o);
    if (PyList_CheckExact(o)) {
        py::list copy;
        memo.emplace(o, std::make_pair(self, copy));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, i)), copied;
            if (!copy_tree(item, memo, copied)) return false;
            copy.append(copied);
        }
        out = copy;
        return true;
    }
    py::dict copy;
    memo.emplace(o, std::make_pair(self, copy));
    const Py_ssize_t size = PyDict_GET_SIZE(o);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) {
        py::object k = py::reinterpret_borrow<py::object>(key), v = py::reinterpret_borrow<py::object>(value);
        py::object kc, vc;
        // Keys are kept only when they are leaves, as deepcopy would keep them.
        if (!copy_tree(k, memo, kc) || !kc.is(k) || !copy_tree(v, memo, vc)) return false;
        if (PyDict_SetItem(copy.ptr(), kc.ptr(), vc.ptr()) < 0) throw py::error_already_set();
        if (PyDict_GET_SIZE(o) != size) vk::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
    out = copy;
    return true;
}

}  // namespace

VK_MODULE(whysetup, "vantor_kelmo_utils.explainability.entity.whysetup") {
    py::object np = py::module_::import("numpy");
    py::object pd = py::module_::import("pandas");
    py::object pd_types = pd.attr("api").attr("types");
    py::object constants = py::module_::import("vantor_kelmo_utils.explainability.entity.constants");
    py::object ProblemType = constants.attr("ProblemType"), InputDataType = constants.attr("InputDataType"),
               ExplanationType = constants.attr("ExplanationType");
    py::object copy_mod = py::module_::import("copy");
    py::object fromkeys = py::module_::import("builtins").attr("dict").attr("fromkeys");

    // ---- TrainingStats ----
    vk::ClassBuilder ts(m, "TrainingStats");
    ts.doc("Statistics of the training data that LIME needs to perturb a record: per-column bins, means, "
           "deviations and ranges, category codes and frequencies.");
    ts.method(
        "__init__",
        {req("training_data"), req("feature_columns", Ty::List), opt("categorical_columns", py::none(), Ty::List),
         opt("class_labels", py::none()), opt("discretize_continuous", py::bool_(true)),
         opt("discretizer", py::str("quartile"))},
        [=](Call &c) {
            py::object data = c[0];
            if (!py::isinstance(data, pd.attr("DataFrame")))
                throw py::type_error("training_data must be a pandas DataFrame");
            py::list features = c[1].is_none() ? py::list() : py::list(c[1]);
            py::list cats = c[2].is_none() ? py::list() : py::list(c[2]);
            const bool discretize = py::bool_(c[4]);
            py::list percents;
            if (discretize) {
                py::object d = c[5];
                // Compared as Python text: any text may be given, also one that has no UTF-8 form.
                auto is = [&](const char *kind) {
                    return PyUnicode_Check(d.ptr()) && PyUnicode_CompareWithASCIIString(d.ptr(), kind) == 0;
                };
                if (is("quartile"))
                    percents = to_list(std::vector<double>{25, 50, 75});
                else if (is("decile"))
                    percents = to_list(std::vector<double>{10, 20, 30, 40, 50, 60, 70, 80, 90});
                else
                    throw py::value_error("discretizer must be 'quartile' or 'decile' when the training "
                                          "statistics bin the numeric columns");
            }
            py::list cat_idx;
            py::dict enc, means, stds, mins, maxs, col_std, col_max;
            py::dict lime_means, lime_stds, lime_mins, lime_maxs, values, freqs, bins;
            py::object columns = data.attr("columns");
            for (size_t i = 0; i < features.size(); ++i) {
                py::object name = features[i];
                if (!py::bool_(columns.attr("__contains__")(name)))
                    vk::raise(PyExc_ValueError,
                              py::str("feature column {!r} is not in the training data").format(name));
                py::object series = data[name];
                py::int_ idx(i);
                if (cats.contains(name)) {
                    cat_idx.append(idx);
                    // A label that several columns share selects a frame, whose counts group rows: kept off
                    // pandas' all-text table where a text holds a lone surrogate.
                    py::kwargs dropna;
                    dropna["dropna"] = true;
                    py::object counts = vk::value_counts(series, dropna);
                    py::list labels(counts.attr("index").attr("tolist")());
                    try {
                        labels.attr("sort")();
                    } catch (py::error_already_set &e) {
                        if (!e.matches(PyExc_TypeError)) throw;  // mixed types keep their frequency order
                    }
                    py::list codes, freq;
                    for (size_t k = 0; k < labels.size(); ++k) {
                        codes.append(py::int_(k));
                        freq.append(counts.attr("__getitem__")(labels[k]).attr("item")());
                    }
                    enc[idx] = np.attr("array")(labels, py::arg("dtype") = "object");
                    values[idx] = codes;
                    freqs[idx] = freq;
                    continue;
                }
                if (!py::bool_(pd_types.attr("is_numeric_dtype")(series)) ||
                    py::bool_(pd_types.attr("is_bool_dtype")(series)))
                    vk::raise(PyExc_ValueError,
                              py::str("feature column {!r} is not numeric; list it among the categorical columns")
                                  .format(name));
                auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
                    series.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = np.attr("nan")));
                if (!arr || arr.ndim() != 1) throw py::value_error("a training column is not one-dimensional");
                std::vector<double> v;
                v.reserve(static_cast<size_t>(arr.shape(0)));
                for (py::ssize_t k = 0; k < arr.shape(0); ++k)
                    if (std::isfinite(arr.data()[k])) v.push_back(arr.data()[k]);
                if (v.empty())
                    vk::raise(PyExc_ValueError,
                              py::str("numeric feature column {!r} has no finite value in the training data")
                                  .format(name));
                double mean = 0.0, sq = 0.0, lo = v[0], hi = v[0];
                for (double x : v) {
                    mean += x;
                    lo = std::min(lo, x);
                    hi = std::max(hi, x);
                }
                mean /= static_cast<double>(v.size());
                for (double x : v) sq += (x - mean) * (x - mean);
                double sd = v.size() > 1 ? std::sqrt(sq / static_cast<double>(v.size() - 1)) : 0.0;
                col_std[idx] = sd;
                if (discretize) {
                    py::array_t<double> view(static_cast<py::ssize_t>(v.size()), v.data());
                    py::object q = np.attr("unique")(np.attr("percentile")(view, percents));
                    std::vector<double> qts;
                    for (auto e : q) qts.push_back(e.cast<double>());
                    BinStats s = bin_stats(v, qts);
                    bins[idx] = to_list(qts);
                    lime_means[idx] = to_list(s.means);
                    lime_stds[idx] = to_list(s.stds);
                    lime_mins[idx] = to_list(s.mins);
                    lime_maxs[idx] = to_list(s.maxs);
                    values[idx] = to_list(s.values);
                    freqs[idx] = to_list(s.counts);
                    col_max[idx] = to_list(s.maxs);
                } else {
                    lime_means[idx] = mean;
                    lime_stds[idx] = sd;
                    lime_mins[idx] = lo;
                    lime_maxs[idx] = hi;
                    col_max[idx] = to_list(std::vector<double>{hi});
                }
            }
            py::dict lime;
            lime["means"] = lime_means;
            lime["mins"] = lime_mins;
            lime["maxs"] = lime_maxs;
            lime["stds"] = lime_stds;
            lime["feature_values"] = values;
            lime["feature_frequencies"] = freqs;
            if (discretize) lime["bins"] = bins;

            c.self.attr("cat_col_indexes") = cat_idx;
            c.self.attr("cat_cols_encoding_map") = enc;
            c.self.attr("class_labels") = c[3].is_none() ? py::list() : py::list(c[3]);
            c.self.attr("maxs") = col_max;
            c.self.attr("stds") = col_std;
            c.self.attr("lime_stats") = lime;
            return py::none();
        });
    ts.method(
        "get_lime_stats", {},
        [copy_mod](Call &c) -> py::object {
            py::object stats = c.self.attr("lime_stats"), copy;
            CopyMemo memo;
            if (copy_tree(stats, memo, copy)) return copy;
            return copy_mod.attr("deepcopy")(stats);
        },
        "The statistics in the form LIME takes as training_data_stats (a new copy at every call).");
    py::object TrainingStats = ts.build();

    // ---- ExplainConfig ----
    vk::ClassBuilder b(m, "ExplainConfig");
    b.doc("What an explanation needs to know about the client model and its training data.");
    b.method(
        "__init__",
        {req("training_data"), req("feature_columns", Ty::List), req("problem_type"),
         opt("categorical_columns", py::none(), Ty::List), opt("label_column", py::none(), Ty::Str),
         opt("schema", py::none(), Ty::Dict), opt("class_labels", py::none()),
         opt("features_count", py::int_(10)), opt("perturbations_count", py::int_(5000)),
         opt("discretize_continuous", py::bool_(true)), opt("discretizer", py::str("quartile")),
         opt("sample_around_instance", py::bool_(false)), opt("kernel", py::none()),
         opt("kernel_width", py::none()), opt("input_data_type", py::none()),
         opt("explanation_types", py::none())},
        [=](Call &c) {
            py::object data = c[0];
            if (!py::isinstance(data, pd.attr("DataFrame")))
                throw py::type_error("training_data must be a pandas DataFrame");
            if (c[1].is_none() || py::len(c[1]) == 0) throw py::value_error("feature_columns must not be empty");
            py::list features(c[1]);
            py::list cats = c[3].is_none() ? py::list() : py::list(c[3]);
            // The column lists are the caller's own: they are read by position, each name held while a hash
            // or comparison of the caller's may change them.
            for (size_t i = 0; i < features.size(); ++i) {
                py::object name = features[i];
                if (!py::bool_(data.attr("columns").attr("__contains__")(name)))
                    vk::raise(PyExc_ValueError,
                              py::str("feature column {!r} is not in the training data").format(name));
            }
            for (size_t i = 0; i < cats.size(); ++i) {
                py::object name = cats[i];
                if (!features.contains(name))
                    vk::raise(PyExc_ValueError,
                              py::str("categorical column {!r} is not among the feature columns").format(name));
            }
            py::object problem = c[2];
            if (!py::isinstance(problem, ProblemType)) problem = ProblemType(problem);
            py::object labels = c[6];
            if (labels.is_none()) {
                labels = py::list();
                if (!c[4].is_none() && !problem.is(ProblemType.attr("REGRESSION"))) {
                    if (!py::bool_(data.attr("columns").attr("__contains__")(c[4])))
                        vk::raise(PyExc_ValueError,
                                  py::str("label column {!r} is not in the training data").format(c[4]));
                    py::object given = data[c[4]].attr("dropna")();
                    py::list found;
                    if (py::bool_(pd_types.attr("is_string_dtype")(given))) {
                        // pandas' table for texts ends a text at a NUL ("x" and "x\0y" would be one label):
                        // distinct by Python equality, in order of first occurrence as `unique` gives them.
                        found = py::list(fromkeys(given.attr("tolist")()));
                    } else {
                        found = py::list(given.attr("unique")().attr("tolist")());
                    }
                    try {
                        found.attr("sort")();
                    } catch (py::error_already_set &e) {
                        if (!e.matches(PyExc_TypeError)) throw;
                    }
                    labels = found;
                }
            }
            // Type texts by column: the given ones, and for every feature column the schema leaves out (or
            // gives as None) the one its dtype has, as a scoring schema would name it. The explainer reads a
            // text for every numeric feature column, so anything else there is refused now rather than at
            // every explanation.
            py::dict schema;  // a copy: the caller's dictionary is left as given
            if (!c[5].is_none()) {
                PyObject *copy = PyDict_Copy(c[5].ptr());
                if (!copy) throw py::error_already_set();
                schema = py::reinterpret_steal<py::dict>(copy);
            }
            py::list not_text;
            for (size_t i = 0; i < features.size(); ++i) {
                py::object name = features[i];
                py::object given = schema.attr("get")(name);
                if (given.is_none()) {
                    py::object s = data[name];
                    const char *t = "string";
                    if (py::bool_(pd_types.attr("is_bool_dtype")(s)))
                        t = "boolean";
                    else if (py::bool_(pd_types.attr("is_integer_dtype")(s)))
                        t = "integer";
                    else if (py::bool_(pd_types.attr("is_float_dtype")(s)))
                        t = "double";
                    schema[name] = py::str(t);
                } else if (!py::isinstance<py::str>(given) && !cats.contains(name)) {
                    not_text.append(py::repr(name));
                }
            }
            if (py::len(not_text) > 0)
                vk::raise(PyExc_TypeError, py::str("schema must give a type text for the numeric feature column(s) {}")
                                               .format(py::str(", ").attr("join")(not_text)));
            c.self.attr("training_data") = data;
            c.self.attr("feature_columns") = features;
            c.self.attr("problem_type") = problem;
            c.self.attr("categorical_columns") = cats;
            c.self.attr("label_column") = c[4];
            c.self.attr("schema") = schema;
            c.self.attr("features_count") = c[7];
            c.self.attr("perturbations_count") = c[8];
            c.self.attr("discretize_continuous") = c[9];
            c.self.attr("discretizer") = c[10];
            c.self.attr("sample_around_instance") = c[11];
            c.self.attr("kernel") = c[12];
            c.self.attr("kernel_width") = c[13];
            c.self.attr("input_data_type") = c[14].is_none() ? InputDataType.attr("STRUCTURED") : c[14];
            c.self.attr("explanation_types") =
                c[15].is_none() ? py::object(py::list(py::make_tuple(ExplanationType.attr("LIME")))) : c[15];
            c.self.attr("training_stats") = TrainingStats(data, features, cats, labels, c[9], c[10]);
            return py::none();
        });
    b.build();
}
