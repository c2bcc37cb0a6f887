// Drift detection model: a gradient-boosting classifier that predicts, per record, whether the client
// model's prediction is right. Training (`generate`), the hyper-parameter search, scoring-output
// validation, label inference, balancing, the model archive and `_predict`.
#include <vk/classes.hpp>
#include <vk/module.hpp>
#include <vk/objtable.hpp>

#include <pybind11/numpy.h>

#include <kernels/drift_kernels.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace py::literals;
namespace dk = vk::drift;

namespace {

// Name of the column that probability_dataframe adds after the class columns: per record, the
// highest probability minus the second highest.
const char *const kDiffColumn = "Probability Difference Between Top Two Classes";
// A Python str.format pattern giving one column name per predicted label; for example, the label
// yes gives "Probability of Class 'yes'".
const char *const kClassColumn = "Probability of Class '{}'";

// Library handles taken at load. Never freed: they must outlive interpreter shutdown order.
struct Lib {
    // Modules and callables imported once when the module loads, so the functions below use
    // attribute lookups and never import at call time.
    py::object builtins, io, json, os, pickle, stat, sys, tarfile, time, uuid;
    py::object np, pd, tqdm;
    py::object sk_ensemble, sk_metrics, sk_model_selection, sk_preprocessing;
    // DriftException, created at the end of the module's load; validate_predictions, balance_data
    // and generate raise it.
    py::object drift_exception;
    py::object eq;  // operator.eq: element-wise for arrays and series
    // RandomizedSearchCV: the base class of CustomRandomSearch, whose __init__ search_init calls
    // explicitly.
    py::object search_base;
};
// Set once when the module loads, before any class is built; every helper below dereferences it
// without a check.
Lib *L = nullptr;

using vk::truth;

// Raises a plain Exception carrying the message; being noreturn, no code after a call to it runs.
[[noreturn]] void fail(const std::string &msg) { vk::raise(PyExc_Exception, msg); }
// A message built as Python text: caller text in it (labels, class names) may have no UTF-8 form.
[[noreturn]] void fail(const py::object &msg) { vk::raise(PyExc_Exception, py::str(msg)); }

// Formats through Python's str.format, so placeholders such as {} and {!r} follow Python's rules
// and each argument uses its own formatting; the result stays a Python str.
template <typename... A>
py::object fmt(const char *pattern, A &&...a) {
    return py::str(pattern).attr("format")(std::forward<A>(a)...);
}

// Uses isinstance, so subclasses of numpy.ndarray are accepted too.
bool is_ndarray(const py::handle &o) { return py::isinstance(o, L->np.attr("ndarray")); }

// The dtype's name and kind are read as Python text: what a caller's array-like gives there may be a text
// with no UTF-8 form.
bool dtype_named(const py::handle &arr, const char *name) {
    // False when the dtype's name is not a str at all; otherwise an exact ASCII comparison, so
    // "float64" matches but "Float64" does not.
    py::object given = arr.attr("dtype").attr("name");
    return PyUnicode_Check(given.ptr()) && PyUnicode_CompareWithASCIIString(given.ptr(), name) == 0;
}
// A first character outside ASCII becomes '?', which none of the kind tests in this file ('i',
// 'u', 'b', 'f', 'O') accept.
char dtype_kind(const py::handle &arr) {
    py::object kind = arr.attr("dtype").attr("kind");
    if (!PyUnicode_Check(kind.ptr())) return py::cast<std::string>(kind)[0];
    if (PyUnicode_GET_LENGTH(kind.ptr()) == 0) return '\0';
    const Py_UCS4 first = PyUnicode_READ_CHAR(kind.ptr(), 0);
    return first < 128 ? static_cast<char>(first) : '?';
}

// A float64 array (a view or a copy) of any array-like, for the typed loops; a value that is not numeric
// gets NumPy's own conversion error.
py::array_t<double> as_f64(const py::handle &o) {
    // np.asarray hands back a float64 array unchanged and converts anything else, raising NumPy's
    // error for values that are not numbers.
    py::object converted = L->np.attr("asarray")(o, "dtype"_a = L->np.attr("float64"));
    auto a = py::array_t<double>::ensure(converted);
    // ensure gives an empty handle, not an exception, when the object cannot be taken as a double
    // array.
    if (!a) throw py::type_error("expected an array of numbers");
    return a;
}

// The bar writes to stdout and is created even when show is false, disabled instead, so callers
// can call update and close unconditionally.
py::object tqdm_bar(py::object iterable_or_none, py::object total, const char *desc, const char *unit,
                    bool show) {
    py::dict kw("desc"_a = desc, "file"_a = L->sys.attr("stdout"), "unit"_a = unit, "dynamic_ncols"_a = true,
                "disable"_a = !show);
    // Without a total, tqdm takes the length from the iterable, if it has one.
    if (!total.is_none()) kw["total"] = total;
    // With no iterable, the bar is advanced by hand through update, as split_and_score does.
    if (iterable_or_none.is_none()) return L->tqdm(**kw);
    return L->tqdm(iterable_or_none, **kw);
}

using vk::unpack2;

// A fresh LabelEncoder fitted on the categories codes each value by its position among the sorted
// categories: categories ['a', 'b', 'c'] and column ['c', 'a'] give [2, 0]; a value not among them
// makes transform raise.
py::object label_encoded(const py::object &categories, const py::object &column) {
    py::object le = L->sk_preprocessing.attr("LabelEncoder")();
    le.attr("fit")(categories);
    return le.attr("transform")(column);
}

// Replaces each categorical column of `frame` by its codes among the categories seen in training.
void encode_categoricals(py::object self, py::object frame) {
    // categorical_map is filled by generate; before that it is empty, and the lookup fails for any
    // categorical column.
    py::object cmap = self.attr("categorical_map");
    // frame is changed in place, which is why predict passes a copy and keeps its original for the
    // output.
    for (auto name : self.attr("categorical_columns")) {
        // Whole-column replacement: the codes become an integer column.
        frame.attr("__setitem__")(name, label_encoded(cmap[name], frame[name]));
    }
}

// ---------------------------------------------------------------- validation of the scoring output

py::object validate_probabilities(vk::Call &c) {
    // Checks one batch's probabilities: an ndarray, of shape (batch rows, number of training
    // labels), castable to float, every value within [0, 1].
    py::object self = c.self, probs = c[0], expected_rows = c[1];
    if (!is_ndarray(probs)) fail("The probabilities output of score function is not of type numpy.ndarray.");
    // For example, three training labels and a 500-row batch require the shape (500, 3).
    py::object expected = py::make_tuple(expected_rows, py::len(self.attr("training_labels")));
    py::object shape = probs.attr("shape");
    // Python equality of the shape tuple with the expected tuple, so any difference in rows or
    // columns fails.
    if (!shape.equal(expected))
        fail(fmt("The shape of probabilities output of score function is {} but should be {}", shape, expected));
    py::object converted;
    try {
        converted = probs.attr("astype")(L->builtins.attr("float"));
    } catch (py::error_already_set &e) {
        // Only a ValueError, such as text that is no number, becomes the message below; any other
        // error passes on unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        fail(fmt("The probabilities output of score function is of type `{}` which can not be cast to float.",
                 probs.attr("dtype").attr("name")));
    }
    // The kernel reads raw memory, so it needs a double array; the strides below are in bytes and
    // allow a non-contiguous layout.
    py::array_t<double> a = as_f64(converted);
    bool ok;
    {
        const char *base = reinterpret_cast<const char *>(a.data());
        dk::idx rows = a.shape(0), cols = a.shape(1), s0 = a.strides(0), s1 = a.strides(1);
        // The GIL is released only around the kernel, which touches no Python object.
        py::gil_scoped_release nogil;
        ok = dk::all_in_unit(base, rows, cols, s0, s1);
    }
    if (!ok) fail("The probabilities output of score function does not lie between 0 and 1.");
    // The astype(float) result is what the caller collects, not the float64 view used for the
    // range check.
    return converted;
}

// Whole numbers of an integer or boolean array, widened to 64 bits with their sign kept.
py::array wide_integers(const py::object &arr, char kind) {
    // Unsigned arrays widen to uint64 and all other kinds, booleans included, to int64, so True
    // and False compare as 1 and 0.
    py::object wide = arr.attr("astype")(L->np.attr(kind == 'u' ? "uint64" : "int64"));
    py::array a = py::array::ensure(wide);
    // Predictions are one value per record; any other number of dimensions is refused.
    if (!a || a.ndim() != 1) throw py::value_error("predictions must be one-dimensional");
    return a;
}

// Scans both widened arrays with the GIL released; A and B are the element types of each side, and
// callers read a result of zero or more as the position of the first differing value.
template <class A, class B>
dk::idx first_int_difference(const py::array &a, const py::array &b) {
    const char *pa = static_cast<const char *>(a.data());
    const char *pb = static_cast<const char *>(b.data());
    dk::idx n = a.shape(0), sa = a.strides(0), sb = b.strides(0);
    py::gil_scoped_release nogil;
    return dk::first_int_difference<A, B>(pa, sa, pb, sb, n);
}

// A cast to an integer or boolean type that would change a value (0.7 to 0, 256 to uint8's 0, 2 to True)
// is refused like an impossible cast.
bool cast_changes_values(const py::object &original, const py::object &converted, char target_kind) {
    // Only integer and boolean targets can silently change a value; float and text targets are not
    // checked here.
    if (target_kind != 'i' && target_kind != 'u' && target_kind != 'b') return false;
    char src = dtype_kind(original);
    // Integer to integer: both sides are widened and compared, so 256 cast to uint8 becomes 0 and
    // differs at that position.
    if (src == 'i' || src == 'u' || src == 'b') {
        py::array a = wide_integers(original, src), b = wide_integers(converted, target_kind);
        if (a.shape(0) != b.shape(0)) throw py::value_error("predictions changed length in the cast");
        bool su = src == 'u', tu = target_kind == 'u';
        // The typed scan is picked by each side's signedness, so an unsigned value is never read
        // as a signed one or the other way round.
        dk::idx diff = su ? (tu ? first_int_difference<uint64_t, uint64_t>(a, b)
                                : first_int_difference<uint64_t, int64_t>(a, b))
                          : (tu ? first_int_difference<int64_t, uint64_t>(a, b)
                                : first_int_difference<int64_t, int64_t>(a, b));
        return diff >= 0;
    }
    // Source kinds other than float or object, such as text or dates, are not compared; the astype
    // result stands.
    if (src != 'f' && src != 'O') return false;
    py::object src64;
    try {
        src64 = original.attr("astype")(L->np.attr("float64"));
    } catch (py::error_already_set &e) {
        // An object array that cannot become float64 is left unchecked; a float array failing the
        // cast is an error that passes on.
        if (src == 'O' && (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError))) return false;
        throw;
    }
    py::array_t<double> a = as_f64(src64);
    // For example 0.7 cast to int is 0, and 0.7 against 0.0 differs, so the cast counts as
    // changing values.
    py::array_t<double> b = as_f64(converted.attr("astype")(L->np.attr("float64")));
    if (a.ndim() != 1 || b.ndim() != 1 || a.shape(0) != b.shape(0))
        throw py::value_error("predictions must be one-dimensional");
    const char *pa = reinterpret_cast<const char *>(a.data());
    const char *pb = reinterpret_cast<const char *>(b.data());
    dk::idx n = a.shape(0), sa = a.strides(0), sb = b.strides(0), diff;
    {
        py::gil_scoped_release nogil;
        diff = dk::first_difference(pa, sa, pb, sb, n);
    }
    return diff >= 0;
}

// Checks one batch's predictions: an ndarray of shape (batch rows,), castable to the training
// labels' dtype without changing any value, and holding only known labels.
py::object validate_predictions(vk::Call &c) {
    py::object self = c.self, preds = c[0], expected_rows = c[1];
    if (!is_ndarray(preds)) fail("The predictions output of score function is not of type numpy.ndarray.");
    py::object expected = py::make_tuple(expected_rows);
    py::object shape = preds.attr("shape");
    if (!shape.equal(expected))
        fail(fmt("The shape of predictions output of score function is {} but should be {}", shape, expected));
    py::object training_labels = self.attr("training_labels");
    // The target dtype is the one NumPy infers for the training labels, for example int64 for
    // integer labels or an object or text dtype for strings.
    py::object label_dtype = L->np.attr("array")(training_labels).attr("dtype");
    py::object label_type = label_dtype.attr("name"), pred_type = preds.attr("dtype").attr("name");
    auto cast_message = [&] {
        return fmt("The predictions output of score function is of type '{}' and can not be cast to training "
                   "labels' type '{}'.",
                   pred_type, label_type);
    };
    py::object converted;
    try {
        // astype receives the dtype's name, so the cast is the same one NumPy does for that type
        // name.
        converted = preds.attr("astype")(label_type);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        fail(cast_message());
    }
    if (cast_changes_values(preds, converted, py::cast<std::string>(label_dtype.attr("kind"))[0]))
        fail(cast_message());
    // With no training labels there is nothing to compare the predictions with, so the cast result
    // is returned as is.
    if (py::len(training_labels) == 0) return converted;

    py::object distinct = L->np.attr("unique")(converted);
    // With object labels in pandas, labels and predictions are compared as lower-cased text: the
    // prediction "Yes" matches the label "yes".
    bool as_text = py::object(L->pd.attr("Series")(training_labels).attr("dtype")).equal(L->builtins.attr("object"));
    auto form = [&](py::handle v) -> py::object {
        if (as_text) return py::str(v).attr("lower")();
        return py::reinterpret_borrow<py::object>(v);
    };
    py::set known;
    for (auto label : training_labels.attr("tolist")()) vk::set_add(known, form(label));
    // Each distinct prediction must match a training label; the first one that does not raises
    // DriftException listing the distinct predictions and the labels.
    for (auto value : distinct.attr("tolist")()) {
        if (!known.contains(form(value))) {
            vk::raise(L->drift_exception,
                      py::str(fmt("The model predictions {} are different from class names {} in the "
                                                "training data",
                                                distinct, L->builtins.attr("list")(training_labels))));
        }
    }
    return converted;
}

// Scores input_df in consecutive row slices of batch_size through the caller's score function,
// validates each slice's output and joins the results.
py::object split_and_score(vk::Call &c) {
    py::object self = c.self, score = c[0], input_df = c[1], batch_size = c[2], progress_bar = c[3];
    // Compared as Python objects: 0 or a negative size raises ValueError here, and a value that
    // does not compare with an int raises from the comparison itself.
    if (batch_size < py::int_(1))
        vk::raise(PyExc_ValueError,
                  py::str(fmt("batch_size must be a positive integer, got {!r}.", batch_size)));
    py::int_ n(py::len(input_df));
    py::object start = py::int_(0);
    // The first slice ends at min(n, batch_size); with 12000 rows and batch_size 5000 the slices
    // are [0, 5000), [5000, 10000) and [10000, 12000).
    py::object end = n < batch_size ? py::object(n) : batch_size;
    py::object bar = tqdm_bar(py::none(), n, "Scoring training dataframe...", "rows", truth(progress_bar));
    py::list prob_parts, pred_parts;
    // Looked up on self, so a subclass's validators take part.
    py::object validate_p = self.attr("_validate_score_probabilities");
    py::object validate_q = self.attr("_validate_score_predictions");
    py::object iloc = input_df.attr("iloc");
    try {
        while (start < n) {
            py::object batch = iloc[py::slice(start, end, py::none())];
            // score must return exactly a pair (probabilities, predictions) for the slice it is
            // given.
            auto [probs, preds] = unpack2(score(batch));
            py::object rows = end - start;
            prob_parts.append(validate_p(probs, rows));
            pred_parts.append(validate_q(preds, rows));
            // The bar advances by the rows of this slice, so the last, shorter slice counts
            // correctly.
            bar.attr("update")("n"_a = rows);
            start = end;
            py::object next = end + batch_size;
            end = n < next ? py::object(n) : next;
        }
    } catch (...) {
        // The bar is closed before the error passes on, so its display ends even when scoring
        // fails.
        bar.attr("close")();
        throw;
    }
    bar.attr("close")();
    // An empty frame gives no slices, and the result is then (None, None).
    if (prob_parts.empty()) return py::make_tuple(py::none(), py::none());
    // One join at the end gives the same arrays as joining batch by batch.
    if (prob_parts.size() == 1) return py::make_tuple(prob_parts[0], pred_parts[0]);
    // Probabilities stack row-wise into one (records, labels) matrix; predictions join end to end
    // into one vector.
    return py::make_tuple(L->np.attr("vstack")(prob_parts), L->np.attr("hstack")(pred_parts));
}

// ---------------------------------------------------------------- labels, probability frame, balancing

py::object probability_dataframe(vk::Call &c) {
    // Builds a frame with one column per predicted label plus the gap between each record's top
    // two probabilities.
    py::object self = c.self, probs = c[0];
    py::list columns;
    // Column i takes the name of predicted_labels[i], so the score function's column order must
    // follow that list.
    for (auto label : self.attr("predicted_labels")) columns.append(fmt(kClassColumn, label));
    // pandas raises here when the array's width differs from the number of names.
    py::object frame = L->pd.attr("DataFrame")(probs, "columns"_a = columns);
    // With fewer than two columns there is no second-highest value; this pandas would store an empty,
    // broken column rather than refuse, so refuse here.
    if (py::len(columns) < 2)
        vk::raise(PyExc_ValueError,
                  py::str(fmt("At least two probability columns are needed for the difference "
                                            "between the top two classes, got {}.",
                                            py::len(columns))));
    // The kernel path needs a 2-D float64 ndarray with at least two columns; anything else goes
    // through NumPy's sort below.
    bool typed = is_ndarray(probs) && dtype_named(probs, "float64") && py::cast<int>(probs.attr("ndim")) == 2 &&
                 py::cast<long>(probs.attr("shape")[py::int_(1)]) >= 2;
    if (typed) {
        py::array_t<double> a = as_f64(probs);
        // The result is allocated before the input's shape is read: an allocation may run a finaliser that
        // resizes the caller's array.
        py::array_t<double> gap(a.shape(0));
        dk::idx rows = a.shape(0), cols = a.shape(1), s0 = a.strides(0), s1 = a.strides(1);
        // Guards against the input having been resized between the allocation and the reading of
        // its shape.
        if (gap.shape(0) != rows) throw py::value_error("the probabilities changed shape");
        const char *base = reinterpret_cast<const char *>(a.data());
        double *out = gap.mutable_data();
        {
            py::gil_scoped_release nogil;
            // Per row, the largest value minus the second largest: the row [0.2, 0.5, 0.3] gives
            // 0.2.
            dk::top_two_gap(base, rows, cols, s0, s1, out);
        }
        frame[kDiffColumn] = gap;
    } else {
        // Other element types keep NumPy's own arithmetic (and its errors for fewer than two columns).
        py::object sorted = L->np.attr("sort")(probs, "axis"_a = -1);
        // NumPy sorts each row ascending; the last column minus the one before it, both kept as
        // (records, 1) slices, is the same gap as the kernel's.
        py::object last = sorted[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                py::slice(py::int_(-1), py::none(), py::none()))];
        py::object before = sorted[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                  py::slice(py::int_(-2), py::int_(-1), py::none()))];
        frame[kDiffColumn] = last - before;
    }
    // The class columns come first, in predicted-label order, and the gap column last.
    return frame;
}

// pandas' codes of `values` in order of appearance, equal where `==` says equal. Its table for arrays of
// texts only compares C strings: it would give "x" and "x\0y" one code, and reads freed memory for a text with
// a lone surrogate. With such a text present, the codes come from its general table.
py::object equality_codes(const py::object &values) {
    // Codes number the distinct values by first appearance: ['b', 'a', 'b'] gives [0, 1, 0].
    if (py::object texts = vk::texts_for_object_table(values, true)) return vk::factorize_by_equality(texts, false).first;
    return L->pd.attr("factorize")(values, "sort"_a = false)[py::int_(0)];
}

// Names each probability column by the prediction whose records have their highest probability
// there; columns that no prediction claims are filled below.
py::object predicted_labels(vk::Call &c) {
    py::object self = c.self;
    py::object training_labels = self.attr("training_labels");
    py::object predictions = L->np.attr("asarray")(c[1]);
    // k, the number of training labels, is the number of columns to name, one slot each.
    const dk::idx k = static_cast<dk::idx>(py::len(training_labels));
    py::array_t<double> probs = as_f64(c[0]);
    if (probs.ndim() != 2)
        vk::raise(PyExc_ValueError,
                  py::str(fmt("The probabilities must have two dimensions (records, classes), got {}.",
                                            probs.ndim())));
    // A copy of our own: the probabilities may be the caller's array, and the factorisation below runs the
    // predictions' own comparisons, which may resize it.
    probs = py::array_t<double>(probs.attr("copy")());
    // Only records present in both inputs take part; extra rows on either side are ignored.
    dk::idx n = std::min<dk::idx>(probs.shape(0), static_cast<dk::idx>(py::len(predictions)));

    // Equal predictions share a code, so the slot bookkeeping runs on integers.
    auto codes = py::array_t<int64_t>::ensure(equality_codes(predictions));
    // The codes must cover at least the n records used.
    if (!codes || codes.ndim() != 1 || codes.shape(0) < n)
        vk::raise(PyExc_ValueError, "The predictions must be one-dimensional, one per record.");
    // argmax holds each record's winning column; slot holds, per column, the record whose
    // prediction names it, or -1 while empty.
    std::vector<int64_t> argmax(static_cast<size_t>(n)), slot(static_cast<size_t>(k), -1);
    dk::Placement placed;
    if (n > 0) {
        const char *base = reinterpret_cast<const char *>(probs.data());
        dk::idx cols = probs.shape(1), s0 = probs.strides(0), s1 = probs.strides(1);
        const int64_t *code = codes.data();
        py::gil_scoped_release nogil;
        // The kernels run with the GIL released; place_labels fills slot and reports in its
        // outcome and record whether placement ended normally, stopped, or met a column beyond the
        // labels.
        dk::unique_argmax(base, n, cols, s0, s1, argmax.data());
        placed = dk::place_labels(argmax.data(), code, n, k, slot.data());
    }
    // A winning column at or beyond k has no label to give, for example four probability columns
    // but three training labels, and raises IndexError naming the record.
    if (placed.outcome == dk::Placement::beyond_labels)
        vk::raise(PyExc_IndexError,
                  py::str(fmt("The highest probability of record {} lies in column {}, but there are "
                                            "only {} training labels.",
                                            placed.record, argmax[static_cast<size_t>(placed.record)], k)));
    const bool stopped = placed.outcome == dk::Placement::stopped;
    py::list labels;
    // A filled slot takes its record's prediction as the column's label; empty slots are None
    // until filled below.
    for (dk::idx i = 0; i < k; ++i)
        labels.append(slot[i] >= 0 ? py::object(predictions[py::int_(slot[i])]) : py::object(py::none()));
    if (stopped) {
        // The last empty slot takes a training label that no slot holds, the first in label order. With
        // text labels a placed prediction may differ from its label only in letter case; a label whose
        // case-blind form is already placed is then passed over while another remains.
        bool as_text =
            py::object(L->pd.attr("Series")(training_labels).attr("dtype")).equal(L->builtins.attr("object"));
        // The lower-cased text of every placed label, for the case-blind test below.
        py::set held_text;
        if (as_text)
            for (dk::idx j = 0; j < k; ++j)
                if (slot[j] >= 0) vk::set_add(held_text, py::str(labels[j]).attr("lower")());
        for (dk::idx i = 0; i < k; ++i) {
            if (slot[i] >= 0) continue;
            py::object first, preferred;
            // Per empty slot, the training labels are tried in order, skipping any that equals a
            // placed label; for example, with labels ['No', 'yes'] and 'no' placed, 'No' is passed
            // over because its lower case is held, and 'yes' is taken.
            for (auto label : training_labels) {
                bool held = false;
                for (dk::idx j = 0; j < k && !held; ++j)
                    if (slot[j] >= 0) held = py::object(labels[j]).equal(label);
                if (held) continue;
                if (!first) first = py::reinterpret_borrow<py::object>(label);
                if (!as_text || !held_text.contains(py::str(label).attr("lower")())) {
                    preferred = py::reinterpret_borrow<py::object>(label);
                    break;
                }
            }
            // With no preferred label the first unheld one is used, and with none left the slot
            // stays None.
            labels[i] = preferred ? preferred : (first ? first : py::object(py::none()));
        }
    } else {
        // Outside the stopped case, each empty slot gets "Missing Label" and a fresh UUID, so
        // every column name stays distinct.
        for (dk::idx i = 0; i < k; ++i)
            if (slot[i] < 0)
                labels[i] = fmt("Missing Label {}", L->uuid.attr("uuid4")());
    }
    return labels;
}

// Oversamples the rarer of the 0/1 targets until both classes are equally common, returning new
// frames with 0-based indexes.
py::object balance_data(vk::Call &c) {
    py::object train = c[0], train_y = c[1];
    py::object values = train_y.attr("to_numpy")();
    char kind = dtype_kind(values);
    // 1-D integer, unsigned, float and boolean targets are counted by the kernel; any other, such
    // as an object column, is compared through operator.eq.
    bool numeric = (kind == 'i' || kind == 'u' || kind == 'f' || kind == 'b') &&
                   py::cast<int>(values.attr("ndim")) == 1;
    dk::idx ones = 0, zeros = 0;
    py::array_t<double> y;
    if (numeric) {
        y = as_f64(values);
        const char *base = reinterpret_cast<const char *>(y.data());
        dk::idx s = y.strides(0), n = y.shape(0);
        py::gil_scoped_release nogil;
        dk::count_binary(base, s, n, ones, zeros);
    } else {
        ones = py::cast<dk::idx>(L->eq(values, 1).attr("sum")());
        zeros = py::cast<dk::idx>(L->eq(values, 0).attr("sum")());
    }
    // Balancing and the classifier need both classes, so an empty class stops training with its
    // own message.
    if (zeros == 0)
        vk::raise(L->drift_exception,
                  "There are no incorrect predictions from the client model. The client model seems to be "
                  "over-fitted. Please retry this configuration after re-training client model.");
    if (ones == 0)
        vk::raise(L->drift_exception,
                  "There are no correct predictions from the client model. The client model seems to be "
                  "under-fitted. Please retry this configuration after re-training client model.");
    // The rarer class becomes the minority; on a tie, such as 50 ones and 50 zeros, it is 1.
    const int minority = ones > zeros ? 0 : 1;
    const dk::idx major = minority == 0 ? ones : zeros, minor = minority == 0 ? zeros : ones;

    py::object positions;
    if (numeric) {
        const char *base = reinterpret_cast<const char *>(y.data());
        dk::idx s = y.strides(0), n = y.shape(0);
        std::vector<int64_t> pos;
        {
            py::gil_scoped_release nogil;
            // Positions in y of every record whose target equals the minority label.
            pos = dk::positions_equal(base, s, n, minority);
        }
        positions = py::array_t<int64_t>(static_cast<py::ssize_t>(pos.size()), pos.data());
    } else {
        positions = L->np.attr("flatnonzero")(L->eq(values, minority));
    }
    // Minority records: the rows of `train` at the index values of the minority labels.
    py::object supplemental = train.attr("iloc")[train_y.attr("index").attr("take")(positions)];
    // Every supplemental label is the minority value, so the labels drawn below need not pair with
    // the drawn records; only their count has to match.
    py::object supplemental_y =
        L->pd.attr("Series")(L->np.attr("full")(minor, minority, "dtype"_a = L->np.attr("int64")));
    // For example, 900 majority and 200 minority give repeat 4 and remaining 100: 200 original,
    // 100 drawn and 3 × 200 copied minority rows make 900.
    const dk::idx repeat = major / minor, remaining = major - minor * repeat;

    // Two draws from the shared generator, in this order, as the records and labels are drawn separately.
    py::object drawn = supplemental.attr("sample")("n"_a = remaining);
    // No random_state is passed, so both draws use NumPy's global generator, seeded when the class
    // is built.
    py::object drawn_y = supplemental_y.attr("sample")("n"_a = remaining);
    py::list parts{}, parts_y{};
    parts.append(train);
    parts.append(drawn);
    parts_y.append(train_y);
    parts_y.append(drawn_y);
    if (repeat > 1) {
        // Whole copies of the minority records, one after another, as one block.
        py::object order = L->np.attr("tile")(L->np.attr("arange")(minor), repeat - 1);
        parts.append(supplemental.attr("iloc")[order]);
        parts_y.append(supplemental_y.attr("iloc")[order]);
    }
    // ignore_index gives the joined frame a fresh 0-based index, so records and labels line up by
    // position.
    py::object new_train = L->pd.attr("concat")(parts, "ignore_index"_a = true);
    py::object new_train_y = L->pd.attr("concat")(parts_y, "ignore_index"_a = true);
    return py::make_tuple(new_train, new_train_y);
}

// ---------------------------------------------------------------- applying the model

py::object predict(vk::Call &c) {
    // Scores input_df with the drift model: each record with all features gets the probability
    // columns, the model's verdict and its highest class probability.
    py::object self = c.self, input_df = c[0], prob_column = c[1];
    // The index is reset so the frames built below, which have fresh 0-based indexes, join to it
    // row by row.
    py::object kept = input_df.attr("dropna")("subset"_a = self.attr("feature_columns"))
                          .attr("reset_index")("drop"_a = true);
    py::object pd = L->pd, np = L->np;
    if (py::len(kept) == 0) {
        // Nothing to score: the output columns with no rows.
        kept.attr("__getitem__")(prob_column);  // a missing probability column is still a key error
        // A (0, labels) array gives the probability columns their names with no rows.
        py::object empty = np.attr("empty")(py::make_tuple(0, py::len(self.attr("predicted_labels"))));
        py::object probability = self.attr("_get_probability_dataframe")(empty);
        py::object out = pd.attr("concat")(py::make_tuple(kept.attr("copy")(), probability), "axis"_a = 1);
        // Typed empty columns keep the output's dtypes the same as in the non-empty case.
        out["prediction"] = np.attr("empty")(0, "dtype"_a = np.attr("int64"));
        out["prediction_confidence"] = np.attr("empty")(0, "dtype"_a = np.attr("float64"));
        return out;
    }
    // Only the copy is encoded; the output keeps the records' original categories.
    py::object encoded = kept.attr("copy")();
    encode_categoricals(self, encoded);
    // Each cell of the probability column must be a sequence of the same length; stacking gives a
    // (records, labels) matrix.
    py::object stacked = np.attr("stack")(encoded[prob_column]);
    py::object probability = self.attr("_get_probability_dataframe")(stacked);
    py::object model_input = pd.attr("concat")(py::make_tuple(encoded, probability), "axis"_a = 1);
    py::object out = pd.attr("concat")(py::make_tuple(kept.attr("copy")(), probability), "axis"_a = 1);
    // Columns are selected in the order generate recorded in ddm_features.
    py::object selection = model_input[self.attr("ddm_features")];
    py::object model = self.attr("dd_model");
    out["prediction"] = model.attr("predict")(selection);
    // The confidence is the highest of the model's class probabilities per record.
    out["prediction_confidence"] = np.attr("max")(model.attr("predict_proba")(selection), "axis"_a = 1);
    return out;
}

// ---------------------------------------------------------------- training

py::object search_space() {
    // Candidate values from which ParameterSampler draws: for example linspace(0.005, 0.01, 5)
    // gives 0.005, 0.00625, 0.0075, 0.00875, 0.01, and range(100, 401, 50) gives seven estimator
    // counts from 100 to 400.
    py::object np = L->np;
    py::dict p;
    // "log_loss" is the library's current name of the binomial deviance loss.
    p["loss"] = py::list(py::make_tuple("log_loss"));
    p["learning_rate"] = py::list(py::make_tuple(0.1, 0.15, 0.2));
    p["min_samples_split"] = np.attr("linspace")(0.005, 0.01, 5);
    p["min_samples_leaf"] = np.attr("linspace")(0.0005, 0.001, 5);
    // range(3, 12, 2) gives 3, 5, 7, 9 and 11 leaf nodes.
    p["max_leaf_nodes"] = L->builtins.attr("list")(L->builtins.attr("range")(3, 12, 2));
    p["max_features"] = py::list(py::make_tuple("log2", "sqrt"));
    p["subsample"] = np.attr("linspace")(0.3, 0.9, 6);
    p["n_estimators"] = L->builtins.attr("range")(100, 401, 50);
    return p;
}

// The callback receives just the stage name, and only when one was given.
void report(const py::object &callback, const char *stage) {
    if (truth(callback)) callback(stage);
}

// 1 where the prediction matches the label, else 0.
py::object right_or_wrong(const py::object &predictions, const py::object &labels) {
    py::object pd = L->pd;
    py::object same;
    // With object labels both sides become lower-cased text, so the prediction 1 and the label "1"
    // count as equal.
    if (py::object(labels.attr("dtype")).equal(py::str("object"))) {
        // Text on both sides before lower-casing, so numbers in an object column compare too.
        py::object p = pd.attr("Series")(predictions).attr("astype")(L->builtins.attr("str")).attr("str").attr("lower")();
        py::object l = labels.attr("astype")(L->builtins.attr("str")).attr("str").attr("lower")();
        // Comparing two Series with == requires identical indexes; in generate the labels' index
        // is reset to 0-based, matching the new Series of predictions.
        same = L->eq(p, l);
    } else {
        same = L->eq(predictions, labels);
    }
    py::dict to_int;
    to_int[py::bool_(true)] = 1;
    to_int[py::bool_(false)] = 0;
    // True and False are replaced by 1 and 0, the classifier's target.
    return pd.attr("Series")(same).attr("replace")("to_replace"_a = to_int);
}

// Trains the drift model: split the data, score both parts through the client model, build
// features from the probabilities, balance, fit, then measure on the test part.
py::object generate(vk::Call &c) {
    py::object self = c.self, score = c[0], input_df = c[1], optimise = c[2], callback = c[3],
               progress_bar = c[4], batch_size = c[5];
    py::object pd = L->pd, np = L->np;
    // The same seed drives the split, the classifier, the cross-validation and the search, so
    // equal inputs give equal models.
    const int seed = 111;
    if (!truth(score)) fail("The score function is invalid. Please send a valid function in input.");
    py::object features = self.attr("feature_columns");
    // Records missing any feature are dropped before anything is learned from them.
    py::object new_input = input_df.attr("dropna")("subset"_a = features);
    if (truth(new_input.attr("empty")))
        vk::raise(L->drift_exception,
                  "There are no rows left in the training data after dropping missing values. Please fix the "
                  "missing values in the training data.");
    py::object train_df = new_input[features];
    py::object train_y_df = new_input[self.attr("label_column")];
    // np.unique gives the sorted distinct labels; their count is the probability width that every
    // scored batch must have.
    self.attr("training_labels") = np.attr("unique")(train_y_df);

    py::object categorical = self.attr("categorical_columns");
    py::object cmap = self.attr("categorical_map");
    for (auto name : categorical) {
        py::object le = L->sk_preprocessing.attr("LabelEncoder")();
        le.attr("fit")(train_df[name]);
        // Each categorical column's classes are learned from all remaining records before the
        // split, so test values encode too.
        cmap[name] = le.attr("classes_");
    }

    // An 80/20 split stratified by label keeps the label shares equal in both parts.
    py::object parts = L->sk_model_selection.attr("train_test_split")(
        train_df, train_y_df, "test_size"_a = 0.2, "stratify"_a = train_y_df, "random_state"_a = seed);
    py::object test_df, test_y_df;
    train_df = parts[py::int_(0)];
    test_df = parts[py::int_(1)];
    train_y_df = parts[py::int_(2)];
    test_y_df = parts[py::int_(3)];
    // Each part is reset in place, giving the 0-based indexes that right_or_wrong and balance_data
    // rely on.
    for (auto part : {train_df, test_df, train_y_df, test_y_df})
        part.attr("reset_index")("drop"_a = true, "inplace"_a = true);

    report(callback, "SCORE_SPLIT_TRN_DATA");
    auto [train_probs, train_preds] =
        unpack2(self.attr("_split_and_score")(score, train_df, batch_size, progress_bar));
    // predicted_labels must be set before the probability frame is built, since it names the
    // columns.
    self.attr("predicted_labels") = self.attr("_get_predicted_labels")(train_probs, train_preds);

    // Encoding comes after scoring, so the score function sees the original categories.
    encode_categoricals(self, train_df);
    py::object ddm_train = pd.attr("concat")(
        py::make_tuple(train_df, self.attr("_get_probability_dataframe")(train_probs)), "axis"_a = 1);
    // Recorded before balancing; predict selects its model input in this column order.
    self.attr("ddm_features") = L->builtins.attr("list")(ddm_train.attr("columns"));
    py::object ddm_train_y = right_or_wrong(train_preds, train_y_df);
    std::tie(ddm_train, ddm_train_y) = unpack2(self.attr("_balance_data")(ddm_train, ddm_train_y));

    py::object gbc = L->sk_ensemble.attr("GradientBoostingClassifier");
    // With optimise, 40 sampled candidates are scored by F1 over a shuffled, stratified 3-fold
    // split, and the best estimator is kept.
    if (truth(optimise)) {
        py::object classifier = gbc("random_state"_a = seed, "verbose"_a = 0);
        py::object cv = L->sk_model_selection.attr("StratifiedKFold")("n_splits"_a = 3, "shuffle"_a = true,
                                                                     "random_state"_a = seed);
        // Looked up through the module, where the class below is registered when the module loads.
        py::object search = py::module_::import("service.core.entity.sentinelnet").attr("CustomRandomSearch");
        py::object clf = search(classifier, search_space(), "n_iter"_a = 40, "scoring"_a = "f1", "n_jobs"_a = -1,
                                "cv"_a = cv, "verbose"_a = 0, "random_state"_a = seed, "return_train_score"_a = true,
                                "callback"_a = callback, "progress_bar"_a = progress_bar,
                                "model_stage"_a = "CREATE_OPTIMIZED_DRIFT_MODEL");
        clf.attr("fit")(ddm_train, ddm_train_y);
        self.attr("dd_model") = clf.attr("best_estimator_");
    } else {
        // Rows × columns of the balanced frame: 20000 × 12 = 240000 cells, under one million,
        // gives a learning rate of 0.05.
        py::int_ cells(py::len(ddm_train) * py::len(ddm_train.attr("columns")));
        double rate = cells < py::int_(1000000) ? 0.05 : 0.1;
        report(callback, "CREATE_DRIFT_MODEL");
        // n_iter_no_change turns on the library's early stopping, so fewer than 1500 stages may be
        // fitted.
        py::object model = gbc("random_state"_a = seed, "learning_rate"_a = rate, "n_estimators"_a = 1500,
                               "verbose"_a = 0, "n_iter_no_change"_a = 5, "min_samples_split"_a = 0.005,
                               "min_samples_leaf"_a = 0.0005, "max_leaf_nodes"_a = 10);
        // The model is stored before fitting, so dd_model holds it even when fit raises.
        self.attr("dd_model") = model;
        model.attr("fit")(ddm_train, ddm_train_y);
    }

    report(callback, "SCORE_SPLIT_TEST_DATA");
    auto [test_probs, test_preds] = unpack2(self.attr("_split_and_score")(score, test_df, batch_size, progress_bar));
    // Object labels are compared as lower-cased text, as right_or_wrong does in training.
    if (py::object(train_y_df.attr("dtype")).equal(py::str("object"))) {
        test_preds = pd.attr("Series")(test_preds).attr("astype")(L->builtins.attr("str")).attr("str").attr("lower")();
        test_y_df = test_y_df.attr("astype")(L->builtins.attr("str")).attr("str").attr("lower")();
    }
    // The share of test records whose client prediction equals the label.
    self.attr("base_client_accuracy") = L->sk_metrics.attr("accuracy_score")(test_y_df, test_preds);
    py::object ddm_test = pd.attr("concat")(
        py::make_tuple(test_df, self.attr("_get_probability_dataframe")(test_probs)), "axis"_a = 1);
    // Encoded after joining, so the categorical columns become codes as in training.
    encode_categoricals(self, ddm_test);
    py::object verdicts = self.attr("dd_model").attr("predict")(ddm_test);
    // The share of test records the drift model judges right; for example 800 ones among 1000 give
    // 0.8.
    self.attr("base_predicted_accuracy") = verdicts.attr("sum")() / py::int_(py::len(verdicts));
    return py::none();
}

// ---------------------------------------------------------------- model archive

void add_member(py::object tar, const char *name, py::bytes data) {
    // The member's size must be set before addfile, which copies exactly that many bytes from the
    // buffer.
    py::object info = L->tarfile.attr("TarInfo")(name);
    info.attr("size") = py::len(data);
    tar.attr("addfile")(info, L->io.attr("BytesIO")(data));
}

// Closes a file on the way out of a failure; the failure, not a close error, is what the caller sees.
void close_keeping_error(const py::object &file) {
    py::error_scope keep;
    try {
        // An error from close is dropped, so the exception already in flight is the one that
        // continues.
        file.attr("close")();
    } catch (py::error_already_set &) {
    }
}

// Writes the pickled model and the constraints as one gzip tar file, built in a temporary file and
// then renamed over the target.
py::object create_model_tar(vk::Call &c) {
    py::object sentinelnet = c[0], constraints = c[1], path_prefix = c[2], file_name = c[3];
    py::object os = L->os, path = L->os.attr("path");
    py::object tmp = py::none();
    // Removes the temporary file, if any, ignoring a failure to remove it.
    auto discard_tmp = [&] {
        if (tmp.is_none()) return;
        try {
            os.attr("remove")(tmp);
        } catch (py::error_already_set &) {
        }
    };
    try {
        os.attr("makedirs")(path_prefix, "exist_ok"_a = true);
        // A link is followed, so the file it points to is the one replaced, as writing in place would.
        py::object target = path.attr("realpath")(path.attr("join")(path_prefix, file_name));
        // Written beside the target and renamed into place, so a failure never costs an earlier archive.
        py::object directory = path.attr("dirname")(target);
        py::object mode = py::none();  // an existing archive's permission bits, kept
        try {
            // S_IMODE keeps only the permission bits; with no existing target, mode stays None and
            // the new file keeps the bits it was created with.
            mode = L->stat.attr("S_IMODE")(os.attr("stat")(target).attr("st_mode"));
        } catch (py::error_already_set &missing) {
            if (!missing.matches(PyExc_FileNotFoundError)) throw;
        }
        // For example ".sentinelnet.tar.gz.<hex>.tmp": hidden, unique per call, and in the
        // target's directory so the rename stays within one file system.
        py::str tmp_name = py::str(".{}.{}.tmp").format(path.attr("basename")(target),
                                                        L->uuid.attr("uuid4")().attr("hex"));
        tmp = path.attr("join")(directory, tmp_name);
        // O_EXCL fails if the name exists, so no existing file is ever opened or overwritten here.
        py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL");
        py::object fd = os.attr("open")(tmp, flags, 0666);
        py::object raw = os.attr("fdopen")(fd, "wb");
        try {
            // Written through raw, in GNU format at the highest gzip compression.
            py::object tar = L->tarfile.attr("open")("name"_a = target, "mode"_a = "w:gz", "fileobj"_a = raw,
                                                     "format"_a = L->tarfile.attr("GNU_FORMAT"),
                                                     "compresslevel"_a = 9);
            try {
                // Each member is written only when its object is truthy; the model is pickled with
                // protocol 3.
                if (truth(sentinelnet))
                    add_member(tar, "sentinelnet.pkl", L->pickle.attr("dumps")(sentinelnet, "protocol"_a = 3));
                if (truth(constraints))
                    add_member(tar, "data_drift_constraints.json",
                               L->json.attr("dumps")(constraints, "indent"_a = 4).attr("encode")("utf-8"));
            } catch (...) {
                close_keeping_error(tar);
                throw;
            }
            // Closing the tar finishes the gzip stream; raw, which tarfile did not open, is closed
            // separately below.
            tar.attr("close")();
        } catch (...) {
            close_keeping_error(raw);
            throw;
        }
        raw.attr("close")();
        // The old permissions are set before the rename, so the target never has other bits.
        if (!mode.is_none()) os.attr("chmod")(tmp, mode);
        // os.replace swaps the finished file in with one rename, so readers see either the old
        // archive or the new one.
        os.attr("replace")(tmp, target);
        // Cleared once renamed, so the cleanup below cannot remove the new archive.
        tmp = py::none();
    } catch (py::error_already_set &e) {
        discard_tmp();
        // OS, pickle and tar errors become the general message below; any other error, such as
        // JSON refusing a value, passes on unchanged.
        if (!e.matches(PyExc_OSError) && !e.matches(L->pickle.attr("PickleError")) &&
            !e.matches(L->tarfile.attr("TarError")))
            throw;
        // The general error, with the original attached as its context.
        vk::raise_with_context(PyExc_Exception, "There was a problem creating tar file for drift detection model.",
                               e.value());
    }
    return py::none();
}

// ---------------------------------------------------------------- the search

py::object search_init(vk::Call &c) {
    py::object self = c.self;
    // Positions of the arguments, in the same order as the parameter list given to __init__ when
    // the class is built.
    enum { k_estimator, k_param_distributions, k_progress_bar, k_callback, k_n_iter, k_scoring, k_n_jobs, k_iid,
           k_refit, k_cv, k_verbose, k_pre_dispatch, k_random_state, k_error_score, k_return_train_score,
           k_model_stage };
    // Stored on self for _run_search, which reads the distributions, n_iter, random_state,
    // progress_bar, callback and model_stage.
    self.attr("param_distributions") = c[k_param_distributions];
    self.attr("n_iter") = c[k_n_iter];
    self.attr("random_state") = c[k_random_state];
    self.attr("progress_bar") = c[k_progress_bar];
    self.attr("callback") = c[k_callback];
    self.attr("model_stage") = c[k_model_stage];
    // The library no longer knows "warn" (3 folds) nor "raise-deprecating" (raise): give it what they mean.
    py::object cv = c[k_cv];
    if (py::isinstance<py::str>(cv) && cv.equal(py::str("warn"))) cv = py::int_(3);
    py::object error_score = c[k_error_score];
    if (py::isinstance<py::str>(error_score) && error_score.equal(py::str("raise-deprecating")))
        error_score = py::str("raise");
    // The library's base initialiser receives everything except progress_bar, callback, iid and
    // model_stage, which only this class uses.
    L->search_base.attr("__init__")(
        self, "estimator"_a = c[k_estimator], "param_distributions"_a = self.attr("param_distributions"),
        "n_iter"_a = self.attr("n_iter"), "random_state"_a = self.attr("random_state"), "scoring"_a = c[k_scoring],
        "n_jobs"_a = c[k_n_jobs], "refit"_a = c[k_refit], "cv"_a = cv, "verbose"_a = c[k_verbose],
        "pre_dispatch"_a = c[k_pre_dispatch], "error_score"_a = error_score,
        "return_train_score"_a = c[k_return_train_score]);
    // Kept for the parameter interface only; the library has no such setting any more.
    self.attr("iid") = c[k_iid];
    return py::none();
}

// The search's hook: evaluates the sampled candidates one at a time, so the callback can report
// progress after each one and stop early.
py::object run_search(vk::Call &c) {
    py::object self = c.self, evaluate_candidates = c[0];
    // The candidates are turned into a list first, so their number is known for the progress
    // total; the same random_state gives the same candidates.
    py::list params(L->sk_model_selection.attr("ParameterSampler")(
        self.attr("param_distributions"), self.attr("n_iter"), "random_state"_a = self.attr("random_state")));
    py::object bar = tqdm_bar(params, py::none(), "Optimising Drift Detection Model...", "models",
                              truth(self.attr("progress_bar")));
    py::int_ total(py::len(params));
    size_t i = 0;
    try {
        for (auto candidate : bar) {
            // Start time of this candidate, in milliseconds, passed to the callback.
            py::object start_time = L->time.attr("time")() * py::int_(1000);
            // Each call evaluates a one-candidate list.
            evaluate_candidates(py::list(py::make_tuple(candidate)));
            py::object callback = self.attr("callback");
            ++i;
            if (truth(callback)) {
                py::object stop = callback(self.attr("model_stage"), "progress_step"_a = i,
                                           "progress_total_count"_a = total, "start_time"_a = start_time);
                // A truthy return from the callback ends the search; the best is then chosen among
                // the candidates already evaluated.
                if (truth(stop)) break;
            }
        }
    } catch (...) {
        // The pending error is kept while the bar closes, then rethrown.
        py::error_scope keep;
        bar.attr("close")();
        throw;
    }
    bar.attr("close")();
    return py::none();
}

}  // namespace

// L is filled before any class is built: every function here reads it, and CustomRandomSearch
// needs search_base as its base.
VK_MODULE(sentinelnet, "service.core.entity.sentinelnet") {
    // Allocated once and never freed.
    L = new Lib();
    L->builtins = py::module_::import("builtins");
    L->io = py::module_::import("io");
    L->json = py::module_::import("json");
    L->os = py::module_::import("os");
    L->pickle = py::module_::import("pickle");
    L->stat = py::module_::import("stat");
    L->sys = py::module_::import("sys");
    L->tarfile = py::module_::import("tarfile");
    L->time = py::module_::import("time");
    L->uuid = py::module_::import("uuid");
    L->np = py::module_::import("numpy");
    L->pd = py::module_::import("pandas");
    L->tqdm = vk::import_from("tqdm", "tqdm");
    L->sk_ensemble = py::module_::import("sklearn.ensemble");
    L->sk_metrics = py::module_::import("sklearn.metrics");
    L->sk_model_selection = py::module_::import("sklearn.model_selection");
    L->sk_preprocessing = py::module_::import("sklearn.preprocessing");
    L->search_base = vk::import_from("sklearn.model_selection", "RandomizedSearchCV");
    L->eq = vk::import_from("operator", "eq");

    using vk::opt;
    using vk::req;

    vk::ClassBuilder model(m, "DriftDetectionModel");
    model.doc("Predicts, per record, whether the client model's prediction is right.");
    // The same value as the seed used in generate.
    model.attr("RANDOM_STATE", py::int_(111));
    // Seeded once per process as the class is made; balancing draws from this generator.
    L->np.attr("random").attr("seed")(111);
    model.method("__init__", {req("label_column"), req("feature_columns"), opt("categorical_columns", py::list())},
                 [](vk::Call &c) -> py::object {
                     py::object self = c.self;
                     self.attr("label_column") = c[0];
                     self.attr("feature_columns") = c[1];
                     // None is replaced by an empty list, so encode_categoricals can always
                     // iterate the columns.
                     if (c[2].is_none())
                         self.attr("categorical_columns") = py::list();
                     else
                         self.attr("categorical_columns") = c[2];
                     self.attr("categorical_map") = py::dict();
                     self.attr("training_labels") = py::list();
                     self.attr("predicted_labels") = py::list();
                     self.attr("ddm_features") = py::list();
                     // dd_model stays None until generate has run.
                     self.attr("dd_model") = py::none();
                     self.attr("base_client_accuracy") = py::int_(0);
                     self.attr("base_predicted_accuracy") = py::int_(0);
                     return py::none();
                 });
    model.method("_validate_score_probabilities", {req("probabilities"), req("expected_rows")},
                 validate_probabilities);
    model.method("_validate_score_predictions", {req("predictions"), req("expected_rows")}, validate_predictions);
    model.method("_get_probability_dataframe", {req("probabilities")}, probability_dataframe);
    model.method("_get_predicted_labels", {req("probabilities"), req("predictions")}, predicted_labels);
    model.method("_balance_data", {req("train"), req("train_y")}, balance_data);
    model.method("_predict", {req("input_df"), req("probability_column_name")}, predict);
    model.method("_split_and_score", {req("score"), req("input_df"), req("batch_size"), req("progress_bar")},
                 split_and_score);
    model.method("generate",
                 {req("score"), req("input_df"), opt("optimise", py::bool_(true)), opt("callback", py::none()),
                  opt("progress_bar", py::bool_(true)), opt("batch_size", py::int_(5000))},
                 generate);
    // A static method: the archive's members are named sentinelnet.pkl and
    // data_drift_constraints.json.
    model.static_method("create_model_tar",
                        {req("sentinelnet"), opt("constraints", py::none()), opt("path_prefix", py::str(".")),
                         opt("file_name", py::str("sentinelnet.tar.gz"))},
                        create_model_tar);
    model.build();

    // A subclass of the library's randomized search; its _run_search replaces the base's candidate
    // loop.
    vk::ClassBuilder search(m, "CustomRandomSearch", py::make_tuple(L->search_base));
    search.doc("Randomized search that evaluates one candidate at a time and reports each to a callback.");
    py::list required;
    required.append("estimator");
    required.append("param_distributions");
    // The parameters without which the search cannot be built.
    search.attr("_required_parameters", required);
    search.method("__init__",
                  {req("estimator"), req("param_distributions"), opt("progress_bar", py::bool_(true)),
                   opt("callback", py::none()), opt("n_iter", py::int_(10)), opt("scoring", py::none()),
                   opt("n_jobs", py::none()), opt("iid", py::str("deprecated")), opt("refit", py::bool_(true)),
                   opt("cv", py::str("warn")), opt("verbose", py::int_(0)), opt("pre_dispatch", py::str("2*n_jobs")),
                   opt("random_state", py::none()), opt("error_score", py::str("raise-deprecating")),
                   opt("return_train_score", py::bool_(false)), opt("model_stage", py::none())},
                  search_init);
    search.method("_run_search", {req("evaluate_candidates")}, run_search);
    search.build();

    // Each member of DriftModelStage has its own name as its value.
    std::vector<std::pair<const char *, py::object>> stages;
    for (const char *s : {"READ_TRN_DATA", "SCORE_SPLIT_TRN_DATA", "SCORE_SPLIT_TEST_DATA", "CREATE_DRIFT_MODEL",
                          "CREATE_OPTIMIZED_DRIFT_MODEL", "STORE_DRIFT_MODEL", "DRIFT_MODEL_COMPLETE",
                          "DRIFT_MODEL_TRAINING_FAILED"})
        stages.emplace_back(s, py::str(s));
    vk::make_enum(m, "DriftModelStage", stages, "Enumerated type for different stages involved in drift model creation.");

    // DriftException is created last, but it is only read when a function runs, after loading has
    // finished.
    L->drift_exception = vk::make_exception(
        m, "DriftException", py::object(),
        "Raised when the training data or the client model's predictions cannot yield a drift detection model.");
}
