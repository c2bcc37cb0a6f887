// Correlated-attribute discovery: which columns of a data set stand in for a protected attribute, found by
// an auxiliary regression that predicts the protected attribute from the other usable columns.
#include <vk/classes.hpp>
#include <vk/iterate.hpp>
#include <vk/module.hpp>
#include <vk/natbreaks.hpp>
#include <vk/objtable.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using vk::Call;
using vk::req;

namespace {

// Converts through the object's float conversion. A real -1.0 is told apart from a failed
// conversion by the pending error, which is then raised as the Python exception.
double as_double(const py::handle &o) {
    double d = PyFloat_AsDouble(o.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// Compares by Python equality against a new str, so an object whose own __eq__ accepts the text
// also counts. A comparison that raises is propagated, and only a true result of 1 counts as
// equal.
bool equals(const py::object &a, const char *text) {
    int r = PyObject_RichCompareBool(a.ptr(), py::str(text).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Column labels of a frame, with `drop` removed (its first occurrence) when present.
py::list labels_without(const py::object &frame, const py::object &drop1, const py::object &drop2) {
    py::list cols = vk::own_list(frame.attr("columns"));  // a copy: a list given as columns is the caller's
    // Each label is removed once and only when present, so an absent label is no error. If both
    // labels are the same and appear once, the second test finds nothing. Two columns sharing that
    // label lose one each.
    for (const py::object *d : {&drop1, &drop2}) {
        int has = PySequence_Contains(cols.ptr(), d->ptr());
        if (has < 0) throw py::error_already_set();
        if (has) cols.attr("remove")(*d);
    }
    return cols;
}

// The items of `x` unpacked as `a, b, ... = x` would: any iterable of `expected` items, with the
// interpreter's own errors for anything else.
std::vector<py::object> unpack(const py::object &x, size_t expected) {
    // Only a TypeError from a non-iterable is reworded to the interpreter's unpack message. Any
    // other failure to get an iterator is raised as it is.
    PyObject *it = PyObject_GetIter(x.ptr());
    if (it == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(x.ptr())->tp_name);
        }
        throw py::error_already_set();
    }
    // Owning the iterator releases it on every exit, the throws included.
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> items;
    // At most expected + 1 items are read, and that one extra item is enough to report too many.
    // With expected 3 and a generator of ten items, iteration stops after four and raises.
    while (items.size() <= expected) {
        PyObject *v = PyIter_Next(it);
        if (v == nullptr) break;
        items.push_back(py::reinterpret_steal<py::object>(v));
    }
    // PyIter_Next returns null both at the end and on an error, so the error indicator decides
    // between them.
    if (PyErr_Occurred()) throw py::error_already_set();
    if (items.size() > expected)
        throw py::value_error("too many values to unpack (expected " + std::to_string(expected) + ")");
    if (items.size() < expected)
        throw py::value_error("not enough values to unpack (expected " + std::to_string(expected) + ", got " +
                              std::to_string(items.size()) + ")");
    return items;
}

}  // namespace

VK_MODULE(kinfinder, "service.runtime.indirect_bias.utils.kinfinder") {
    py::object pd = py::module_::import("pandas");
    py::object np = py::module_::import("numpy");
    py::object statistics = py::module_::import("statistics");
    py::object metrics = py::module_::import("sklearn.metrics");
    py::object split = vk::import_from("sklearn.model_selection", "train_test_split");
    py::object Logistic = vk::import_from("sklearn.linear_model", "LogisticRegression");
    py::object Linear = vk::import_from("sklearn.linear_model", "LinearRegression");
    py::object knobs = py::module_::import("service.runtime.indirect_bias.utils.proxyknobs");
    m.attr("pd") = pd;
    m.attr("np") = np;
    m.attr("statistics") = statistics;
    m.attr("metrics") = metrics;
    m.attr("train_test_split") = split;
    m.attr("LogisticRegression") = Logistic;
    m.attr("LinearRegression") = Linear;
    m.attr("proxyknobs") = knobs;
    // Captured by the identifier so that it reads the module's proxyknobs attribute at each call,
    // not the object imported above.
    py::module_ mod = m;

    // Sample standard deviation in which a missing value makes the result missing, where the standard
    // library would raise; fewer than two values still fail as there.
    auto stdev = [statistics](const std::vector<double> &xs, const py::object &values) -> py::object {
        // xs and values must hold the same numbers, once as doubles and once as Python objects.
        // The NaN check is done on the doubles, and the Python objects go to statistics.stdev.
        for (double x : xs)
            if (std::isnan(x)) return py::float_(NAN);
        return statistics.attr("stdev")(values);
    };

    // Each method is a class method that reaches the others through c.self, so a subclass
    // overriding one of them changes the whole pipeline.
    vk::ClassBuilder b(m, "CoRelationsUtil");
    b.doc("Finds the attributes of a data set that correlate with a protected attribute.");
    b.class_method("pre_processing_df", {req("dataset"), req("protected_attribute"), req("target")},
                   [pd](Call &c) {
                       py::object dataset = c[0], target = c[2];
                       // headers keeps every column except the target, including columns of the
                       // dtypes dropped below. remove raises ValueError when the target is absent.
                       py::list headers = vk::own_list(dataset.attr("columns"));  // a copy, as above
                       headers.attr("remove")(target);
                       // The copy keeps the replacement of text columns by codes from writing into
                       // the caller's dataset.
                       auto pick = [&](const char *dtype) {
                           py::list inc;
                           inc.append(dtype);
                           return dataset.attr("select_dtypes")(py::arg("include") = inc).attr("copy")();
                       };
                       // Only int64, float64 and object columns reach final_df, in the order ints,
                       // then floats, then texts. Columns of any other dtype, such as bool or
                       // int32, are left out.
                       py::object ints = pick("int64"), floats = pick("float64"), objs = pick("object");
                       py::list obj_headers = vk::own_list(objs.attr("columns"));
                       // Kept off pandas' all-text table where a text holds a lone surrogate, also for a
                       // label that several columns share (a frame, which has no codes).
                       for (py::handle h : obj_headers)
                           objs[h] = vk::astype_category(objs[h]).attr("cat").attr("codes");
                       py::list parts;
                       parts.append(ints);
                       parts.append(floats);
                       parts.append(objs);
                       // concat along axis 1 aligns the three parts on their shared index.
                       py::object final_df = pd.attr("concat")(parts, py::arg("axis") = 1);
                       return py::make_tuple(final_df, headers, obj_headers);
                   });
    b.class_method("category_finder", {req("protected_attribute"), req("obj_df_headers")}, [](Call &c) {
        // A protected attribute is categorical only when it was one of the object columns. Every
        // other column counts as continuous, numeric or not.
        int has = PySequence_Contains(c[1].ptr(), c[0].ptr());
        if (has < 0) throw py::error_already_set();
        return py::str(has ? "categorical" : "continuous");
    });
    b.class_method(
        "find_correlation_coefficient",
        {req("dataset"), req("protected_attribute"), req("target"), req("pa_type")},
        [split, Logistic, Linear, metrics, np, stdev](Call &c) -> py::object {
            py::object dataset = c[0], pa = c[1], target = c[2], pa_type = c[3];
            // The features are every column except the protected attribute and the target, in
            // frame order. The coefficients below follow that same order.
            py::list features = labels_without(dataset, pa, target);
            py::object x = dataset[features], y = dataset[pa];
            // With shuffle off, the split keeps frame order: 100 rows give the first 80 for
            // training and the last 20 for testing, and random_state has no effect.
            py::object parts = split(x, y, py::arg("test_size") = 0.20, py::arg("random_state") = 0,
                                     py::arg("shuffle") = false);
            py::object x_train = parts[py::int_(0)], x_test = parts[py::int_(1)];
            py::object y_train = parts[py::int_(2)], y_test = parts[py::int_(3)];
            // A pa_type other than these two texts yields None instead of a pair.
            if (equals(pa_type, "categorical")) {
                py::object model = Logistic();
                model.attr("fit")(x_train, y_train);
                // coef_[0] is the first row of the coefficient matrix, which for a two-class
                // attribute is its only row. The absolute values are taken, one per feature.
                py::object coefs = np.attr("abs")(model.attr("coef_")[py::int_(0)]).attr("tolist")();
                py::object y_pred = model.attr("predict")(x_test);
                // The quality is the accuracy on the held-out rows.
                return py::make_tuple(coefs, metrics.attr("accuracy_score")(y_test, y_pred));
            }
            if (equals(pa_type, "continuous")) {
                py::object model = Linear();
                model.attr("fit")(x_train, y_train);
                py::object coefs = np.attr("abs")(model.attr("coef_")).attr("tolist")();
                py::object y_pred = model.attr("predict")(x_test);
                py::object rmse = np.attr("sqrt")(metrics.attr("mean_squared_error")(y_test, y_pred));
                std::vector<double> ys;
                // The quality is the RMSE divided by the sample standard deviation of the held-out
                // targets: an RMSE of 2.0 over a spread of 4.0 gives 0.5. A NaN among the targets
                // makes the quotient NaN.
                py::object held = y_test.attr("tolist")();
                for (py::handle v : held) ys.push_back(as_double(v));
                PyObject *q = PyNumber_TrueDivide(rmse.ptr(), stdev(ys, held).ptr());
                if (q == nullptr) throw py::error_already_set();
                return py::make_tuple(coefs, py::reinterpret_steal<py::object>(q));
            }
            return py::none();
        });
    b.class_method(
        "co_related_attributes_identifier",
        {req("final_dataset"), req("headers"), req("obj_df_headers"), req("protected_attribute"), req("target")},
        [mod, statistics, stdev](Call &c) -> py::object {
            py::object cls = c.self, final_df = c[0], obj_headers = c[2], pa = c[3], target = c[4];
            py::object knobs = mod.attr("proxyknobs");
            // Both steps go through cls, so an overridden category_finder or
            // find_correlation_coefficient is used.
            py::object pa_type = cls.attr("category_finder")(pa, obj_headers);
            py::object found = cls.attr("find_correlation_coefficient")(final_df, pa, target, pa_type);
            auto [coefs, quality] = vk::unpack2(found);
            // Thresholds are read at each call. An accuracy of 0.7 against the default 0.75 yields
            // no attributes, and a continuous ratio above 1 does the same. A NaN ratio passes this
            // test.
            if (equals(pa_type, "categorical")) {
                if (as_double(quality) < as_double(knobs.attr("MODEL_ACCURACY_THRESHOLD"))) return py::list();
            } else if (as_double(quality) > 1.0) {
                return py::list();
            }
            std::vector<double> cs;
            for (py::handle v : coefs) cs.push_back(as_double(v));
            double total = 0.0;
            for (double v : cs) total += v;
            std::vector<double> weights;
            py::list wlist;
            for (double v : cs) {
                // Weights are shares of the total: coefficients [2, 1, 1] give [0.5, 0.25, 0.25].
                weights.push_back(v / total);  // a zero total gives NaN weights: nothing passes the cut
                wlist.append(py::float_(weights.back()));
            }
            py::list features = labels_without(final_df, pa, target);
            // n keeps the index within both the weights and the feature labels when their counts
            // differ.
            const size_t n = std::min(weights.size(), static_cast<size_t>(py::len(features)));
            std::vector<std::pair<size_t, double>> cands;
            if (weights.size() >= 2) {
                double meu = NAN;
                // Any NaN weight leaves meu as NaN, and the NaN-aware stdev returns NaN too. tau
                // is then NaN and no weight passes the test below.
                bool any_nan = std::any_of(weights.begin(), weights.end(), [](double w) { return std::isnan(w); });
                if (!any_nan) meu = as_double(statistics.attr("mean")(wlist));
                double sigma = as_double(stdev(weights, wlist));
                // For [0.7, 0.1, 0.1, 0.1], meu is 0.25 and sigma is 0.3. meu - sigma is negative,
                // so tau is 0.55 and only 0.7 stays. For [0.5, 0.25, 0.25], tau is about 0.19 and
                // all three stay.
                double tau = meu - sigma > 0 ? meu - sigma : meu + sigma;
                for (size_t i = 0; i < n; ++i)
                    if (weights[i] > tau) cands.emplace_back(i, weights[i]);
            } else {
                // One weight has no spread to cut at: it stands on its own unless it is zero or undefined.
                for (size_t i = 0; i < n; ++i)
                    if (weights[i] > 0) cands.emplace_back(i, weights[i]);
            }
            // The sort is descending and stable, so equal weights keep feature order.
            std::stable_sort(cands.begin(), cands.end(),
                             [](const auto &a, const auto &b) { return a.second > b.second; });
            if (cands.size() > 5) cands.resize(5);
            std::vector<std::pair<size_t, py::object>> kept;
            // Later thresholds compare these rounded values, not the raw weights.
            for (auto &cw : cands) kept.emplace_back(cw.first, vk::py_round(cw.second, 4));
            const double strong_at = as_double(knobs.attr("CO_RELATED_ATTR_COEFF_THRESHOLD"));
            std::vector<std::pair<size_t, py::object>> selection;
            for (auto &k : kept)
                if (as_double(k.second) >= strong_at) selection.push_back(k);
            // If no single weight reaches the strong threshold, the leading weights are taken
            // until they add up to the cumulative threshold. With defaults, [0.24, 0.2, 0.18,
            // 0.15] sums to 0.77 at the fourth and all four are selected. [0.2, 0.2] reaches only
            // 0.4 and yields nothing.
            if (selection.empty()) {
                const double enough = as_double(knobs.attr("CUMULATIVE_CO_RELATION_COEFF_THRESHOLD"));
                double sum = 0.0;
                int count = 0;
                for (auto &k : kept) {
                    sum += as_double(k.second);
                    selection.push_back(k);
                    ++count;
                    if (count > 4 || sum >= enough) break;
                }
                if (sum < enough) selection.clear();
            }
            py::dict chosen;
            // Each key is the feature label found at the candidate's index.
            for (auto &s : selection) chosen[features[s.first]] = s.second;
            return cls.attr("get_co_relation_information")(chosen);
        });
    b.class_method("get_co_relation_information", {req("co_related_features")}, [](Call &c) {
        py::list out;
        // The entries come out in the mapping's own iteration order.
        for (py::handle kv : c[0].attr("items")()) {
            auto [feature, value] = vk::unpack2(kv);
            py::dict entry;
            entry["feature"] = feature;
            entry["correlation_value"] = value;
            out.append(entry);
        }
        return out;
    });
    b.class_method("get_co_related_attributes_list", {req("correlations")}, [](Call &c) {
        py::list out;
        // Through get, an entry without a feature adds None instead of failing.
        for (py::handle e : c[0]) out.append(e.attr("get")("feature"));
        return out;
    });
    b.class_method("find_co_related_attributes", {req("dataset"), req("protected_attribute"), req("target")},
                   [](Call &c) {
                       py::object cls = c.self;
                       // The result of pre_processing_df must unpack to exactly three items. A
                       // subclass override returning some other count fails here with the
                       // interpreter's message.
                       std::vector<py::object> pre = unpack(cls.attr("pre_processing_df")(c[0], c[1], c[2]), 3);
                       return cls.attr("co_related_attributes_identifier")(pre[0], pre[1], pre[2], c[1], c[2]);
                   });
    b.build();
}
