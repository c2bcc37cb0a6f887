// The LIME tabular explainer: perturbs one scored record with LIME, scores the perturbations through the
// caller's prediction function, shapes LIME's result into predictions with weighted features and, for
// classification, explains once more with the positive-coefficients regressor when negative weights
// dominate.
//
// Names the module imports are looked up in its globals at every use, as a module body would, so that a
// replaced name (a timing wrapper, a test double) takes effect.
#include <vk/classes.hpp>
#include <vk/module.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace py = pybind11;
using vk::Call;
using vk::req;

namespace {

const char *ALL_ZERO =
    "Local explanation could not be generated. An attempt to learn the model behavior around the transaction "
    "did not provide any meaningful insights.";

py::object steal(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

using vk::contains;
using vk::truth;

bool rich(const py::handle &a, const py::handle &b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

Py_ssize_t length(const py::handle &o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

using vk::unpack2;

// The maximum of a list or tuple whose elements are all exact floats without NaN: its first position and
// whether it occurs once, as `max`, `index` and `Counter` give them. Anything else is not `plain`.
struct Top {
    bool plain = false;
    Py_ssize_t size = 0, first = 0;
    bool unique = true;
};

Top plain_top(PyObject *entry) {
    Top t;
    if (!PyList_CheckExact(entry) && !PyTuple_CheckExact(entry)) return t;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(entry);
    PyObject **items = PySequence_Fast_ITEMS(entry);
    double best = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyFloat_CheckExact(items[i])) return t;
        const double d = PyFloat_AS_DOUBLE(items[i]);
        if (std::isnan(d)) return t;
        if (i == 0 || d > best) {
            best = d;
            t.first = i;
            t.unique = true;
        } else if (d == best) {
            t.unique = false;
        }
    }
    t.plain = true;
    t.size = n;
    return t;
}

// Keys whose hashing and comparison run no code of the caller's.
bool atomic_key(PyObject *k) {
    return PyUnicode_CheckExact(k) || PyLong_CheckExact(k) || PyFloat_CheckExact(k) || PyBool_Check(k) ||
           k == Py_None;
}

// NumPy's `unique(asarray(values)).tolist()` for values that are all exact texts without NUL characters, all
// exact integers within 64 bits, or all exact non-zero floats without NaN: the distinct values in ascending order, as
// NumPy returns them for such arrays. Anything else (mixed kinds, subclasses) is left to NumPy.
std::optional<py::list> plain_unique(const py::list &values) {
    const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    if (n == 0) return std::nullopt;
    // Predictions repeat a few objects thousands of times: each distinct object is checked and hashed once.
    // `objects` holds each one as it is found.
    std::vector<PyObject *> distinct;
    py::list objects;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyList_GET_ITEM(values.ptr(), i);
        if (std::find(distinct.begin(), distinct.end(), v) != distinct.end()) continue;
        if (distinct.size() == 16) {
            objects = values;
            break;
        }
        distinct.push_back(v);
        if (PyList_Append(objects.ptr(), v) < 0) throw py::error_already_set();
    }
    const Py_ssize_t m = PyList_GET_SIZE(objects.ptr());
    PyTypeObject *kind = Py_TYPE(PyList_GET_ITEM(objects.ptr(), 0));
    if (kind != &PyUnicode_Type && kind != &PyLong_Type && kind != &PyFloat_Type) return std::nullopt;
    for (Py_ssize_t i = 0; i < m; ++i) {
        PyObject *v = PyList_GET_ITEM(objects.ptr(), i);
        if (Py_TYPE(v) != kind) return std::nullopt;
        // NaN and signed zeros: which of several equal values NumPy keeps is its own business.
        if (kind == &PyFloat_Type && (std::isnan(PyFloat_AS_DOUBLE(v)) || PyFloat_AS_DOUBLE(v) == 0.0))
            return std::nullopt;
        if (kind == &PyLong_Type) {
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow) return std::nullopt;
        }
        if (kind == &PyUnicode_Type && PyUnicode_FindChar(v, 0, 0, PyUnicode_GET_LENGTH(v), 1) != -1) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return std::nullopt;
        }
    }
    py::object set = steal(PySet_New(objects.ptr()));
    py::list out = py::reinterpret_steal<py::list>(steal(PySequence_List(set.ptr())).release());
    if (PyList_Sort(out.ptr()) < 0) throw py::error_already_set();
    return out;
}

// NumPy's `asarray(rows)` for a list of equally long lists or tuples of exact floats: the same float64
// array, filled without building NumPy's intermediate objects. Anything else is left to NumPy.
//
// The array is made first and the rows are checked as they are copied: nothing may run between the check
// of a row and its copy (an allocation may run the collector, and with it the caller's finalisers).
std::optional<py::array_t<double>> plain_matrix(const py::handle &rows) {
    if (!PyList_CheckExact(rows.ptr())) return std::nullopt;
    const Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
    if (n == 0) return std::nullopt;
    PyObject *first = PyList_GET_ITEM(rows.ptr(), 0);
    if (!PyList_CheckExact(first) && !PyTuple_CheckExact(first)) return std::nullopt;
    const Py_ssize_t k = PySequence_Fast_GET_SIZE(first);
    if (k == 0) return std::nullopt;
    py::array_t<double> out({n, k});
    double *dst = out.mutable_data();
    if (PyList_GET_SIZE(rows.ptr()) != n) return std::nullopt;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *row = PyList_GET_ITEM(rows.ptr(), i);
        if (!PyList_CheckExact(row) && !PyTuple_CheckExact(row)) return std::nullopt;
        if (PySequence_Fast_GET_SIZE(row) != k) return std::nullopt;
        PyObject **items = PySequence_Fast_ITEMS(row);
        for (Py_ssize_t j = 0; j < k; ++j) {
            if (!PyFloat_CheckExact(items[j])) return std::nullopt;
            dst[i * k + j] = PyFloat_AS_DOUBLE(items[j]);
        }
    }
    return out;
}

// A failure kept for later: the decode raises it at the first cell that needs what failed, so a batch
// reports the same first error as a cell-by-cell walk.
struct Failure {
    py::object type, value, trace;
    static std::shared_ptr<Failure> take(py::error_already_set &e) {
        auto f = std::make_shared<Failure>();
        f->type = e.type();
        f->value = e.value();
        f->trace = e.trace();
        return f;
    }
    [[noreturn]] void raise() const {
        PyErr_Restore(type.inc_ref().ptr(), value.inc_ref().ptr(), trace ? trace.inc_ref().ptr() : nullptr);
        throw py::error_already_set();
    }
};

template <class F>
std::shared_ptr<Failure> attempt(F &&f) {
    try {
        f();
    } catch (py::error_already_set &e) {
        return Failure::take(e);
    } catch (py::builtin_exception &e) {
        e.set_error();
        py::error_already_set err;
        return Failure::take(err);
    }
    return nullptr;
}

// Tested on the type text itself, as `word in text`: the schema's text is the caller's and may hold a lone
// surrogate or a NUL.
bool has_integer_type(const py::object &type_text) {
    if (!truth(type_text)) return false;
    for (const char *word : {"int", "integer", "long"})
        if (contains(type_text, py::str(word))) return true;
    return false;
}

// How one column of a perturbation batch is turned into the caller's values.
struct ColumnPlan {
    enum Kind { Categorical, Rounded, Plain } kind = Plain;
    std::shared_ptr<Failure> failure;  // the column cannot be decoded at all
    py::object entry;                  // categorical: the column's encoding map entry
    std::unordered_map<int64_t, std::pair<py::object, std::shared_ptr<Failure>>> labels;  // code -> label
    std::vector<PyObject *> first_labels;  // borrowed from `labels`: codes 0..63, the usual ones, by position

    // The label of a category code, looked up in the entry once per distinct code; a failed lookup is
    // raised at every cell that needs it.
    PyObject *label(int64_t code) {  // borrowed
        if (code >= 0 && code < 64 && static_cast<size_t>(code) < first_labels.size() && first_labels[code])
            return first_labels[code];
        auto found = labels.find(code);
        if (found == labels.end()) {
            std::pair<py::object, std::shared_ptr<Failure>> got;
            got.second = attempt([&] { got.first = entry[py::int_(code)]; });
            found = labels.emplace(code, std::move(got)).first;
        }
        if (found->second.second) found->second.second->raise();
        if (code >= 0 && code < 64) {
            if (first_labels.size() <= static_cast<size_t>(code)) first_labels.resize(code + 1, nullptr);
            first_labels[code] = found->second.first.ptr();
        }
        return found->second.first.ptr();
    }
};

// NumPy float64 scalars made directly: the type derives from float with the same layout (one double after
// the object header). NumPy's scalars take their memory from PyObject_Malloc, zero it and initialise the
// header, and give it back with PyObject_Free; while float64 keeps NumPy's generic allocator and release
// functions, the same block is made here without the zeroing, since every byte is written. `usable` is set
// only after a probe object compares equal to NumPy's own scalar.
struct Float64Maker {
    PyTypeObject *type = nullptr;
    bool usable = false, direct = false;

    void init(const py::object &np) {
        py::object t = np.attr("float64");
        type = reinterpret_cast<PyTypeObject *>(t.ptr());
        Py_INCREF(t.ptr());  // kept for the life of the process, like the module
        if (!PyType_IsSubtype(type, &PyFloat_Type) || type->tp_basicsize != sizeof(PyFloatObject) ||
            type->tp_itemsize != 0 || type->tp_alloc == nullptr)
            return;
        auto *generic = reinterpret_cast<PyTypeObject *>(np.attr("generic").ptr());
        direct = PyType_IsSubtype(type, generic) && type->tp_alloc == generic->tp_alloc &&
                 type->tp_free == generic->tp_free && generic->tp_alloc != PyType_GenericAlloc &&
                 !(type->tp_flags & Py_TPFLAGS_HAVE_GC) && !(type->tp_flags & Py_TPFLAGS_HEAPTYPE);
        usable = true;
        for (bool way : {true, false}) {
            if (!usable) break;
            bool keep = direct;
            direct = way && keep;
            py::object probe = steal(make(2.75));
            usable = Py_TYPE(probe.ptr()) == type && probe.equal(t(2.75)) &&
                     py::repr(probe).cast<std::string>() == py::repr(t(2.75)).cast<std::string>();
            direct = keep;
        }
    }
    PyObject *make(double v) const {
        PyObject *o;
        if (direct) {
            o = static_cast<PyObject *>(PyObject_Malloc(sizeof(PyFloatObject)));
            if (!o) return PyErr_NoMemory();
            PyObject_Init(o, type);
        } else {
            o = type->tp_alloc(type, 0);
            if (!o) return nullptr;
        }
        reinterpret_cast<PyFloatObject *>(o)->ob_fval = v;
        return o;
    }
};

// The row LIME perturbs. LIME's samples take the dtype of the row it is given, and the encoded row is an
// object array (it may hold None); sampling around the instance without discretisation would keep the
// samples objects, whose category codes have no `astype`. A row of numbers only is handed over as floats;
// a row that still holds a missing value or anything else goes as it is.
py::object lime_row(const py::object &row, const py::object &np_number) {
    if (!py::isinstance<py::array>(row)) return row;
    py::array a = py::reinterpret_borrow<py::array>(row);
    if (a.dtype().kind() != 'O') return row;
    for (auto item : row.attr("ravel")()) {
        PyObject *o = item.ptr();
        if (PyFloat_Check(o) || (PyLong_Check(o) && !PyBool_Check(o))) continue;
        if (!PyBool_Check(o) && py::isinstance(item, np_number)) continue;
        return row;
    }
    try {
        return row.attr("astype")("float64");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OverflowError)) throw;
        return row;  // an integer beyond floats: LIME gets the row as it is
    }
}

}  // namespace

VK_MODULE(lucidgrid, "vantor_kelmo_utils.explainability.explainers.lime.lucidgrid") {
    py::object np = py::module_::import("numpy");
    m.attr("np") = np;
    m.attr("Counter") = vk::import_from("collections", "Counter");
    py::module_::import("lime.lime_tabular");  // a submodule: `from lime import lime_tabular` loads it
    m.attr("lime_tabular") = vk::import_from("lime", "lime_tabular");
    py::object BaseExplainer =
        vk::import_from("vantor_kelmo_utils.explainability.explainers.groundwhy", "BaseExplainer");
    m.attr("BaseExplainer") = BaseExplainer;
    m.attr("ExplainConfig") = vk::import_from("vantor_kelmo_utils.explainability.entity.whysetup", "ExplainConfig");
    for (const char *name : {"ProblemType", "InputDataType", "ExplanationType"})
        m.attr(name) = vk::import_from("vantor_kelmo_utils.explainability.entity.constants", name);
    m.attr("Transaction") = vk::import_from("vantor_kelmo_utils.explainability.entity.transaction", "Transaction");
    m.attr("NumberUtil") = vk::import_from("vantor_kelmo_utils.explainability.utils.digitkit", "NumberUtil");
    m.attr("FeatureObjectParserUtil") =
        vk::import_from("vantor_kelmo_utils.explainability.utils.traitreader", "FeatureObjectParserUtil");
    for (const char *name : {"Prediction", "LimeExplanation", "LimeExplanationSchema", "Error"})
        m.attr(name) = vk::import_from("vantor_kelmo_utils.explainability.entity.whyreply", name);
    m.attr("PositiveCoefficientsRegressor") = vk::import_from(
        "vantor_kelmo_utils.explainability.explainers.lime.regressors.upslope", "PositiveCoefficientsRegressor");

    auto f64 = std::make_shared<Float64Maker>();
    f64->init(np);
    py::module_ mod = m;
    auto G = [mod](const char *name) -> py::object { return mod.attr(name); };
    py::object builtins = py::module_::import("builtins");
    py::object bmax = builtins.attr("max"), bround = builtins.attr("round");
    auto cls_holder = std::make_shared<py::object>();

    vk::ClassBuilder b(m, "LimeTabularExplainer", py::make_tuple(BaseExplainer));
    b.doc("Class to compute lime explanation for structured data.");

    b.method("__init__", {req("whysetup")}, [cls_holder, builtins](Call &c) {
        builtins.attr("super")(*cls_holder, c.self).attr("__init__")(c[0]);
        c.self.attr("possible_predictions") = py::list();
        c.self.attr("label_map") = py::dict();
        return py::none();
    });

    b.method("is_valid", {}, [G](Call &c) -> py::object {
        py::object config = c.self.attr("config");
        if (!config.attr("input_data_type").is(G("InputDataType").attr("STRUCTURED"))) return py::bool_(false);
        return py::bool_(contains(config.attr("explanation_types"), G("ExplanationType").attr("LIME")));
    });

    py::object np_number = np.attr("number");
    b.method("explain", {req("data_row"), req("predict_proba")}, [G, np_number](Call &c) -> py::object {
        py::object self = c.self, config = self.attr("config");
        py::object transaction = G("Transaction")(config, c[0]);
        self.attr("predict_proba") = c[1];
        py::object encoded = transaction.attr("get_encoded_data_row")();
        py::object updated = lime_row(self.attr("_LimeTabularExplainer__get_updated_data_row")(encoded), np_number);
        py::int_ n(length(config.attr("feature_columns")));
        py::object count = config.attr("features_count");
        py::object taken = rich(n, count, Py_LT) ? py::object(n) : count;
        py::object num_features = steal(PyNumber_Index(taken.ptr()));

        py::object explanation;
        std::optional<py::error_already_set> failed;
        try {
            const char *step = config.attr("problem_type").is(G("ProblemType").attr("REGRESSION"))
                                   ? "_LimeTabularExplainer__get_regression_explanation"
                                   : "_LimeTabularExplainer__get_classification_explanation";
            py::object response = self.attr(step)(py::arg("data_row") = updated,
                                                  py::arg("num_features") = num_features,
                                                  py::arg("transaction") = transaction);
            explanation = G("LimeExplanation")(py::arg("predictions") = response.attr("predictions"));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            failed.emplace(std::move(e));
        } catch (py::builtin_exception &e) {
            e.set_error();
            failed.emplace();
        }
        if (failed) {
            try {
                py::str message(failed->value());
                explanation = G("LimeExplanation")(py::arg("error") = G("Error")(py::none(), message));
            } catch (py::error_already_set &e) {
                // A failure while building the entry carries the captured one as its context.
                PyObject *ctx = failed->value().inc_ref().ptr();
                PyException_SetContext(e.value().ptr(), ctx);
                throw;
            }
        }
        return G("LimeExplanationSchema")().attr("dump")(explanation);
    });

    b.method("__get_regression_explanation", {req("data_row"), req("num_features"), req("transaction")},
             [G](Call &c) -> py::object {
                 py::object self = c.self, config = self.attr("config");
                 py::object explainer = self.attr("_LimeTabularExplainer__get_lime_explainer")("regression");
                 py::object exp = explainer.attr("explain_instance")(
                     py::arg("data_row") = c[0], py::arg("predict_fn") = self.attr("_LimeTabularExplainer__predict_proba"),
                     py::arg("num_features") = c[1], py::arg("num_samples") = config.attr("perturbations_count"));
                 return G("LimeTabularResponse")(exp, c[2], self.attr("config"), self.attr("possible_predictions"),
                                                 self.attr("label_map"));
             });

    b.method("__get_classification_explanation", {req("data_row"), req("num_features"), req("transaction")},
             [G](Call &c) -> py::object {
                 py::object self = c.self, config = self.attr("config"), transaction = c[2];
                 py::object explainer = self.attr("_LimeTabularExplainer__get_lime_explainer")("classification");
                 py::object exp = explainer.attr("explain_instance")(
                     py::arg("data_row") = c[0], py::arg("predict_fn") = self.attr("_LimeTabularExplainer__predict_proba"),
                     py::arg("num_features") = c[1], py::arg("num_samples") = config.attr("perturbations_count"),
                     py::arg("labels") = transaction.attr("get_labels")());
                 py::object response = G("LimeTabularResponse")(exp, transaction, self.attr("config"),
                                                                self.attr("possible_predictions"),
                                                                self.attr("label_map"));
                 if (truth(response.attr("negative_weights_dominate")())) {
                     py::object second = self.attr("_LimeTabularExplainer__get_lime_explainer")("classification");
                     py::object exp2 = second.attr("explain_instance")(
                         py::arg("data_row") = c[0],
                         py::arg("predict_fn") = self.attr("_LimeTabularExplainer__predict_proba"),
                         py::arg("num_features") = c[1], py::arg("labels") = transaction.attr("get_labels")(),
                         py::arg("model_regressor") = G("PositiveCoefficientsRegressor")(),
                         py::arg("num_samples") = self.attr("config").attr("perturbations_count"));
                     response = G("LimeTabularResponse")(exp2, transaction, self.attr("config"),
                                                         self.attr("possible_predictions"), self.attr("label_map"));
                 }
                 return response;
             });

    b.method("__get_lime_explainer", {req("mode")}, [G](Call &c) -> py::object {
        py::object config = c.self.attr("config"), np = G("np");
        py::list zeros;
        for (Py_ssize_t i = 0, n = length(config.attr("feature_columns")); i < n; ++i) zeros.append(0.0);
        py::list rows;
        rows.append(zeros);
        py::object training = np.attr("asarray")(rows);
        py::object stats = config.attr("training_stats");
        return G("lime_tabular").attr("LimeTabularExplainer")(
            py::arg("training_data") = training, py::arg("feature_names") = np.attr("asarray")(config.attr("feature_columns")),
            py::arg("categorical_features") = stats.attr("cat_col_indexes"),
            py::arg("categorical_names") = stats.attr("cat_cols_encoding_map"), py::arg("mode") = c[0],
            py::arg("random_state") = 10, py::arg("training_data_stats") = stats.attr("get_lime_stats")(),
            py::arg("discretize_continuous") = config.attr("discretize_continuous"),
            py::arg("discretizer") = config.attr("discretizer"),
            py::arg("sample_around_instance") = config.attr("sample_around_instance"),
            py::arg("kernel") = config.attr("kernel"), py::arg("kernel_width") = config.attr("kernel_width"));
    });

    // The quick paths copy NumPy's results only while the module's `np` offers NumPy's own functions.
    py::object np_asarray = np.attr("asarray"), np_unique = np.attr("unique");
    b.method(
        "__predict_proba", {req("data")},
        [G, bmax, np_asarray](Call &c) -> py::object {
            py::object self = c.self;
            py::object batch = self.attr("_LimeTabularExplainer__convert_data")(c[0]);
            auto [predictions, probabilities] = unpack2(self.attr("predict_proba")(batch));
            py::object config = self.attr("config");
            if (config.attr("problem_type").is(G("ProblemType").attr("REGRESSION")))
                return G("np").attr("asarray")(predictions);
            if (!truth(predictions)) {
                // The position of each entry's first maximum.
                py::list derived;
                for (auto entry : probabilities) {
                    if (Top t = plain_top(entry.ptr()); t.plain && t.size > 0) {
                        derived.append(py::int_(t.first));
                    } else {
                        py::object index = entry.attr("index");  // looked up before the maximum, as in `entry.index(max(entry))`
                        derived.append(index(bmax(entry)));
                    }
                }
                predictions = derived;
            }
            self.attr("_LimeTabularExplainer__set_possible_predictions")(predictions);
            self.attr("_LimeTabularExplainer__set_label_map")(predictions, probabilities);
            py::object np = G("np");
            if (py::object(np.attr("asarray")).is(np_asarray))
                if (auto a = plain_matrix(probabilities)) return std::move(*a);
            return np.attr("asarray")(probabilities);
        },
        "The predict probability function passed to LIME.");

    b.method(
        "__convert_data", {req("data")},
        [G, f64](Call &c) -> py::object {
            py::object self = c.self, data = c[0], np = G("np");
            py::object config = self.attr("config");
            bool fast = py::isinstance<py::array>(data) && py::int_(data.attr("ndim")).cast<long>() == 2 &&
                        py::object(data.attr("dtype")).equal(np.attr("dtype")("float64"));
            if (!fast) {
                // Anything but LIME's 2-D float array: the cell-by-cell walk.
                py::list out;
                for (auto row : data) {
                    py::list values;
                    Py_ssize_t n = length(row);
                    for (Py_ssize_t y = 0; y < n; ++y) {
                        py::object value = row[py::int_(y)];
                        py::object stats = config.attr("training_stats");
                        if (truth(stats.attr("cat_col_indexes").attr("count")(y))) {
                            py::object code = value.attr("astype")(py::module_::import("builtins").attr("int"));
                            values.append(stats.attr("cat_cols_encoding_map")[py::int_(y)][code]);
                        } else {
                            values.append(self.attr("_LimeTabularExplainer__get_numeric_feature_value")(y, value));
                        }
                    }
                    out.append(values);
                }
                return out;
            }
            py::array_t<double, py::array::c_style | py::array::forcecast> arr(data);  // keeps NumPy's error
            const size_t rows = static_cast<size_t>(arr.shape(0)), cols = static_cast<size_t>(arr.shape(1));
            // The values are copied before any code of the caller's runs: the array may be the caller's own,
            // and a plan or a label lookup may resize it and free its buffer.
            const std::vector<double> values(arr.data(), arr.data() + rows * cols);
            py::list out(rows);
            if (rows == 0) return out;
            if (cols == 0) {
                for (size_t r = 0; r < rows; ++r) PyList_SET_ITEM(out.ptr(), r, steal(PyList_New(0)).release().ptr());
                return out;
            }
            const double *x = values.data();

            // One plan per column; a failure is kept and raised at the first cell of that column.
            std::vector<ColumnPlan> plan(cols);
            py::object stats = config.attr("training_stats");
            for (size_t y = 0; y < cols; ++y) {
                ColumnPlan &p = plan[y];
                p.failure = attempt([&] {
                    if (truth(stats.attr("cat_col_indexes").attr("count")(y))) {
                        p.kind = ColumnPlan::Categorical;
                        p.entry = stats.attr("cat_cols_encoding_map")[py::int_(y)];
                        return;
                    }
                    py::object name = config.attr("feature_columns")[py::int_(y)];
                    py::object type_text = config.attr("schema").attr("get")(name).attr("lower")();
                    p.kind = has_integer_type(type_text) ? ColumnPlan::Rounded : ColumnPlan::Plain;
                });
            }
            // Per cell of a decoded column: the truncated category code or the value rounded half to even,
            // computed without the GIL; non-finite or out-of-range values take the interpreter's path for its
            // exact error. Plain columns need nothing here.
            std::vector<size_t> slot(cols, SIZE_MAX);
            size_t decoded = 0;
            for (size_t y = 0; y < cols; ++y)
                if (!plan[y].failure && plan[y].kind != ColumnPlan::Plain) slot[y] = decoded++;
            std::vector<int64_t> code(rows * decoded);
            std::vector<unsigned char> odd(rows * decoded);
            if (decoded) {
                py::gil_scoped_release nogil;
                for (size_t y = 0; y < cols; ++y) {
                    if (slot[y] == SIZE_MAX) continue;
                    const bool cat = plan[y].kind == ColumnPlan::Categorical;
                    int64_t *out = code.data() + slot[y] * rows;
                    unsigned char *bad = odd.data() + slot[y] * rows;
                    for (size_t r = 0; r < rows; ++r) {
                        const double v = x[r * cols + y];
                        const double t = cat ? std::trunc(v) : std::nearbyint(v);
                        const bool out_of_range = !std::isfinite(t) || t < -9.2e18 || t > 9.2e18;
                        bad[r] = out_of_range;
                        out[r] = out_of_range ? 0 : static_cast<int64_t>(t);
                    }
                }
            }
            // NumPy's own scalars for the columns passed on unchanged.
            std::vector<py::list> scalars(cols);
            for (size_t y = 0; y < cols; ++y)
                if (!f64->usable && !plan[y].failure && plan[y].kind == ColumnPlan::Plain) {
                    scalars[y] = py::list(data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(y))]);
                    // The plans ran the caller's code, which may have given the array another shape.
                    if (scalars[y].size() != rows)
                        vk::raise(PyExc_RuntimeError, "the array changed shape during conversion");
                }

            // What each column's cells take, in one byte per column for the cell loop.
            enum How : unsigned char { NewScalar, Scalar, Rounded, Label, Failed };
            std::vector<unsigned char> how(cols);
            for (size_t y = 0; y < cols; ++y)
                how[y] = plan[y].failure                            ? Failed
                         : plan[y].kind == ColumnPlan::Categorical ? Label
                         : plan[y].kind == ColumnPlan::Rounded     ? Rounded
                         : f64->usable                              ? NewScalar
                                                                    : Scalar;
            auto plain_type = [&](PyObject *item) {
                PyTypeObject *t = Py_TYPE(item);
                return t == f64->type || t == &PyLong_Type || t == &PyUnicode_Type || t == &PyFloat_Type ||
                       item == Py_None || t == &PyBool_Type;
            };
            for (size_t r = 0; r < rows; ++r) {
                py::list row(cols);
                bool atomic = true;
                const double *xr = x + r * cols;
                for (size_t y = 0; y < cols; ++y) {
                    const size_t k = slot[y] * rows + r;
                    PyObject *item = nullptr;
                    switch (how[y]) {
                        case NewScalar:
                            item = f64->make(xr[y]);
                            if (!item) throw py::error_already_set();
                            break;
                        case Scalar:
                            item = PyList_GET_ITEM(scalars[y].ptr(), r);
                            Py_INCREF(item);
                            atomic = atomic && plain_type(item);
                            break;
                        case Rounded:
                            if (odd[k]) {
                                py::object scalar = data[py::make_tuple(py::int_(r), py::int_(y))];
                                item = py::module_::import("builtins").attr("round")(scalar).release().ptr();
                                atomic = atomic && plain_type(item);
                            } else {
                                item = PyLong_FromLongLong(code[k]);
                                if (!item) throw py::error_already_set();
                            }
                            break;
                        case Label:
                            if (odd[k]) {
                                py::object scalar = data[py::make_tuple(py::int_(r), py::int_(y))];
                                py::object as_int =
                                    scalar.attr("astype")(py::module_::import("builtins").attr("int"));
                                item = py::object(plan[y].entry[as_int]).release().ptr();
                            } else {
                                item = plan[y].label(code[k]);
                                Py_INCREF(item);
                            }
                            atomic = atomic && plain_type(item);
                            break;
                        default:
                            plan[y].failure->raise();
                    }
                    PyList_SET_ITEM(row.ptr(), y, item);
                }
                // A row of plain values cannot be part of a reference cycle, so, as the interpreter does for
                // such tuples, the collector need not traverse it: a batch adds thousands of rows at once.
                if (atomic) PyObject_GC_UnTrack(row.ptr());
                PyList_SET_ITEM(out.ptr(), r, row.release().ptr());
            }
            return out;
        },
        "Convert the values in the data. Decode the categorical column values and cast integer numeric values as "
        "lime can return float values.");

    b.method(
        "__get_numeric_feature_value", {req("idx"), req("value")},
        [bround](Call &c) -> py::object {
            py::object config = c.self.attr("config");
            py::object name = config.attr("feature_columns")[c[0]];
            py::object type_text = config.attr("schema").attr("get")(name).attr("lower")();
            if (has_integer_type(type_text)) return bround(c[1]);
            return c[1];
        },
        "Convert the int numeric feature values if LIME returns a float");

    b.method(
        "__set_possible_predictions", {req("predictions")},
        [G, np_asarray, np_unique](Call &c) -> py::object {
            py::list filtered;
            PyObject *given = c[0].ptr();
            if (PyList_CheckExact(given) || PyTuple_CheckExact(given)) {
                // Each element is appended (and so held) as it is read; the size is read at every step, as
                // list iteration does, since the growth of the new list may run the collector.
                for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(given); ++i) {
                    PyObject *p = PySequence_Fast_GET_ITEM(given, i);
                    if (p != Py_None && PyList_Append(filtered.ptr(), p) < 0) throw py::error_already_set();
                }
            } else {
                for (auto p : c[0])
                    if (!p.is_none()) filtered.append(p);
            }
            py::object np = G("np");
            py::object values;
            std::optional<py::list> quick;
            if (py::object(np.attr("unique")).is(np_unique) && py::object(np.attr("asarray")).is(np_asarray))
                quick = plain_unique(filtered);
            if (quick)
                values = *quick;
            else
                values = np.attr("unique")(np.attr("asarray")(filtered)).attr("tolist")();
            c.self.attr("possible_predictions") = values;
            py::object config = c.self.attr("config");
            if (length(values) < 2 && config.attr("problem_type").is(G("ProblemType").attr("BINARY")))
                c.self.attr("possible_predictions") = config.attr("training_stats").attr("class_labels");
            return py::none();
        },
        "Create list of possible prediction values from the scoring response of preturb points and class_labels "
        "from training data/stats if required");

    b.method(
        "__set_label_map", {req("predictions"), req("probabilities")},
        [G, bmax](Call &c) -> py::object {
            py::object predictions = c[0], probabilities = c[1];
            if (!truth(predictions) || length(probabilities) != length(predictions)) return py::none();
            py::object label_map = c.self.attr("label_map");
            py::object Counter = G("Counter");
            auto general = [&](const py::object &probs, const py::object &pred) {
                if (!truth(probs)) return;
                py::object top = bmax(probs);
                if (rich(Counter(probs)[top], py::int_(1), Py_EQ)) label_map[pred] = probs.attr("index")(top);
            };
            auto plain = [&](const py::object &probs, const py::object &pred) {
                Top t = plain_top(probs.ptr());
                if (!t.plain) return false;
                if (t.size > 0 && t.unique &&
                    PyObject_SetItem(label_map.ptr(), pred.ptr(), py::int_(t.first).ptr()) < 0)
                    throw py::error_already_set();
                return true;
            };
            PyObject *P = probabilities.ptr(), *Q = predictions.ptr();
            if (!(PyList_CheckExact(P) || PyTuple_CheckExact(P)) || !(PyList_CheckExact(Q) || PyTuple_CheckExact(Q))) {
                py::object pairs = py::module_::import("builtins").attr("zip")(probabilities, predictions);
                for (auto pair : pairs) {
                    py::object probs = pair[py::int_(0)], pred = pair[py::int_(1)];
                    if (!plain(probs, pred)) general(probs, pred);
                }
                return py::none();
            }
            // Lists or tuples walked by position as `zip` walks them (sizes read again at every step). A write
            // that repeats the previous one on an unchanged plain dictionary changes nothing, so it is left out.
            const bool exact = PyDict_CheckExact(label_map.ptr());
            auto version = [&] { return reinterpret_cast<PyDictObject *>(label_map.ptr())->ma_version_tag; };
            py::object last_key;
            Py_ssize_t last_first = -1;
            uint64_t last_version = 0;
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(P) && i < PySequence_Fast_GET_SIZE(Q); ++i) {
                py::object probs = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(P, i));
                py::object pred = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(Q, i));
                Top t = plain_top(probs.ptr());
                if (!t.plain) {
                    general(probs, pred);
                    last_key = py::object();
                    continue;
                }
                if (t.size == 0 || !t.unique) continue;
                if (exact && last_key.ptr() == pred.ptr() && last_first == t.first && version() == last_version)
                    continue;
                if (PyObject_SetItem(label_map.ptr(), pred.ptr(), py::int_(t.first).ptr()) < 0)
                    throw py::error_already_set();
                if (exact && atomic_key(pred.ptr())) {
                    last_key = pred;
                    last_first = t.first;
                    last_version = version();
                } else {
                    last_key = py::object();
                }
            }
            return py::none();
        },
        "Create label map with key value pairs of prediction and max probability index if max probability is "
        "unique");

    b.method("__get_updated_data_row", {req("data_row")}, [bmax](Call &c) -> py::object {
        py::object row = c[0].attr("copy")();
        py::object config = c.self.attr("config");
        Py_ssize_t n = length(row);
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::int_ idx(i);
            py::object name = config.attr("feature_columns")[idx];
            if (row[idx].is_none() && !contains(config.attr("categorical_columns"), name))
                row[idx] = bmax(config.attr("training_stats").attr("maxs").attr("get")(idx));
        }
        return row;
    });

    b.method(
        "__get_positive_features", {req("transaction"), req("lime_response")},
        [](Call &c) -> py::object {
            py::object self = c.self, transaction = c[0], config = self.attr("config");
            py::object data_row = transaction.attr("get_data_row")();
            py::object names = self.attr("_LimeTabularExplainer__get_explanation_features")(c[1].attr("predictions"));
            py::object stds = config.attr("training_stats").attr("stds");
            py::list records;
            for (auto f : names) {
                py::object record = data_row.attr("copy")();
                py::object index = config.attr("feature_columns").attr("index")(f);
                if (contains(config.attr("categorical_columns"), f)) {
                    py::object labels =
                        config.attr("training_stats").attr("cat_cols_encoding_map")[index].attr("copy")().attr("tolist")();
                    labels.attr("remove")(record[index]);
                    record[index] = labels[py::int_(0)];
                } else {
                    py::object nudge = steal(PyNumber_Multiply(py::object(stds[index]).ptr(), py::float_(0.1).ptr()));
                    record[index] = steal(PyNumber_Add(py::object(record[index]).ptr(), nudge.ptr()));
                }
                records.append(record);
            }
            auto [predictions, unused] = unpack2(self.attr("predict_proba")(records));
            (void)unused;
            py::list positive;
            Py_ssize_t i = 0;
            for (auto f : names) {
                py::object diff = steal(PyNumber_Subtract(py::object(predictions[py::int_(i)]).ptr(),
                                                          transaction.attr("prediction").ptr()));
                if (rich(diff, py::int_(0), Py_GT)) positive.append(f);
                ++i;
            }
            return positive;
        },
        "Determine the positive features from the explanation features in lime response by scoring");

    b.method("__get_explanation_features", {req("lime_predictions")}, [](Call &c) -> py::object {
        py::object features = py::none();
        for (auto p : c[0]) {
            py::object ef = p.attr("explanation_features");
            if (truth(ef)) {
                features = ef;
                break;
            }
        }
        py::list names;
        if (!features.is_none() && truth(features))
            for (auto f : features) names.append(f.attr("feature_name"));
        return names;
    });
    *cls_holder = b.build();

    // ---- LimeTabularResponse ----
    vk::ClassBuilder r(m, "LimeTabularResponse");
    r.doc("Class representing the lime tabular response. It takes the raw lime explanation and convert to "
          "required format.");
    r.method("__init__",
             {req("lime_explanation"), req("transaction"), req("config"), req("possible_predictions"),
              req("label_map")},
             [](Call &c) {
                 py::object self = c.self;
                 self.attr("lime_explanation") = c[0];
                 self.attr("transaction") = c[1];
                 self.attr("config") = c[2];
                 self.attr("possible_predictions") = c[3];
                 self.attr("label_map") = c[4];
                 self.attr("weighted_features") = self.attr("_LimeTabularResponse__get_weighted_features")();
                 self.attr("predictions") = self.attr("_LimeTabularResponse__get_predictions")();
                 return py::none();
             });

    r.method("negative_weights_dominate", {}, [](Call &c) -> py::object {
        std::vector<py::object> weights;
        bool all_floats = true;
        for (auto pair : c.self.attr("weighted_features")) {
            weights.push_back(pair[py::int_(1)]);
            all_floats = all_floats && PyFloat_Check(weights.back().ptr());
        }
        if (all_floats) {
            // Float sums in the order given: what the interpreter's additions give.
            double pos = 0.0, neg = 0.0;
            for (const py::object &w : weights) {
                const double d = PyFloat_AS_DOUBLE(w.ptr());
                if (d >= 0)
                    pos += d;
                else if (d < 0)
                    neg += -d;
            }
            return py::bool_(neg > pos);
        }
        // Integers and other numbers add up with their own arithmetic: exact for integers of any size,
        // where doubles would round them.
        py::object zero = py::int_(0), pos = zero, neg = zero;
        for (const py::object &w : weights) {
            if (rich(w, zero, Py_GE))
                pos = steal(PyNumber_Add(pos.ptr(), w.ptr()));
            else if (rich(w, zero, Py_LT))
                neg = steal(PyNumber_Add(neg.ptr(), steal(PyNumber_Absolute(w.ptr())).ptr()));
        }
        return py::bool_(rich(neg, pos, Py_GT));
    });

    r.method("__get_weighted_features", {}, [G](Call &c) -> py::object {
        py::object self = c.self, exp = self.attr("lime_explanation");
        py::object features;
        if (self.attr("config").attr("problem_type").is(G("ProblemType").attr("REGRESSION")))
            features = exp.attr("as_list")();
        else
            features = exp.attr("as_list")(py::arg("label") = self.attr("_LimeTabularResponse__get_label")());
        self.attr("_LimeTabularResponse__validate_feature_weights")(features);
        return features;
    });

    r.method(
        "__get_label", {},
        [](Call &c) -> py::object {
            py::object self = c.self;
            py::object labels = self.attr("transaction").attr("get_labels")();
            if (length(labels) == 1) return labels[py::int_(0)];
            py::object found = self.attr("label_map").attr("get")(self.attr("transaction").attr("prediction"));
            if (found.is_none()) return self.attr("lime_explanation").attr("available_labels")()[py::int_(0)];
            return found;
        },
        "Get the label for which explanation is to be returned");

    r.method(
        "__validate_feature_weights", {req("weighted_features")},
        [](Call &c) -> py::object {
            py::object zero = py::int_(0);
            for (auto pair : c[0])
                if (!rich(pair[py::int_(1)], zero, Py_EQ)) return py::none();
            PyErr_SetString(PyExc_Exception, ALL_ZERO);
            throw py::error_already_set();
        },
        "Validate feature weights and throw error if all the weights are zero.");

    r.method(
        "__get_predictions", {},
        [G](Call &c) -> py::object {
            py::object self = c.self, transaction = self.attr("transaction");
            py::object features = self.attr("_LimeTabularResponse__get_explanation_from_weighted_features")();
            py::list predictions;
            py::object Prediction = G("Prediction");
            predictions.append(Prediction(py::arg("value") = transaction.attr("prediction"),
                                          py::arg("explanation_features") = features,
                                          py::arg("probability") = transaction.attr("probability")));
            if (!self.attr("config").attr("problem_type").is(G("ProblemType").attr("REGRESSION"))) {
                py::object others = self.attr("_LimeTabularResponse__get_others_label")();
                py::object rest =
                    steal(PyNumber_Subtract(py::int_(1).ptr(), self.attr("transaction").attr("probability").ptr()));
                predictions.append(Prediction(py::arg("value") = others, py::arg("explanation_features") = py::none(),
                                              py::arg("probability") = steal(PyNumber_Float(rest.ptr()))));
            }
            return predictions;
        },
        "Get the explanations.");

    r.method(
        "__get_explanation_from_weighted_features", {},
        [G](Call &c) -> py::object {
            py::object self = c.self, config = self.attr("config");
            py::object normalized = G("NumberUtil").attr("normalize_feature_weights")(self.attr("weighted_features"));
            py::object parser = G("FeatureObjectParserUtil");
            py::list out;
            for (auto pair : normalized) {
                py::object text = pair[py::int_(0)];
                py::object name = text.attr("split")("=", 1)[py::int_(0)].attr("strip")();
                bool categorical = contains(config.attr("categorical_columns"), name);
                out.append(parser.attr("get_feature_object")(py::arg("weighted_feature") = pair,
                                                             py::arg("is_categorical") = categorical,
                                                             py::arg("discretize_continuous") =
                                                                 config.attr("discretize_continuous")));
            }
            return out;
        },
        "Normalize the weighted feature list and create explanation from features.");

    r.method(
        "__get_others_label", {},
        [G](Call &c) -> py::object {
            py::object self = c.self;
            py::object prediction = self.attr("transaction").attr("prediction");
            py::object possible = self.attr("possible_predictions");
            if (self.attr("config").attr("problem_type").is(G("ProblemType").attr("BINARY")) &&
                contains(possible, prediction)) {
                for (auto p : possible)
                    if (rich(p, prediction, Py_NE)) return py::reinterpret_borrow<py::object>(p);
            }
            return py::str("Others");
        },
        "Get the others label value");
    r.build();
}
