// Natural-breaks binning of a numeric column, shared by the group mapping and the outcome distributions.
//
// Natural breaks come from jenkspy's `jenks_breaks`, looked up on the module's own `jenkspy` at each call.
// While that is jenkspy's own function, the breaks are computed here instead: jenkspy's own programme over
// the sorted rows (same breaks to the bit, same errors) while that stays cheap, and above that the optimal
// partition of the sorted distinct values with their counts, which makes a million rows cheap where
// jenkspy's quadratic programme would take hours. Every column that stands for a NumPy number (nullable,
// sparse, unsigned 64-bit, extended precision, objects that are all numbers) is read as that number, so the
// same values give the same bins whatever holds them; values that no double holds are partitioned in long
// double. No value reaches jenkspy's compiled code, whose sums overflow on large values. A replaced
// function is called as given.
#pragma once

#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <kernels/natbreaks.hpp>
#include <vk/classes.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

namespace vk {
namespace py = pybind11;

// How a column's rows are read here, and the NumPy type its breaks come back as.
enum class Num {
    Int,    // signed integers and booleans: int64
    UInt,   // unsigned integers: uint64, exact beyond 2**63
    Float,  // floats of up to 64 bits: float64
    Long,   // extended precision: long double
};

// A numeric column sorted as NumPy sorts it (jenkspy takes its breaks from that array), and as distinct
// values with their counts; missing values set aside.
struct SortedColumn {
    bool usable = true;        // false: the values are not numbers here (jenkspy's road, on its doubles)
    Num num = Num::Float;
    bool non_finite = false;   // NaN or an infinity: jenkspy refuses the column
    bool extended = false;     // a value that no double holds: the partition is found in long double
    py::object sorted;         // the rows ascending (missing values last); breaks are its elements
    std::vector<double> rows;  // every non-missing row ascending, as double (jenkspy's astype)
    std::vector<double> xs;    // distinct values ascending, as double
    std::vector<long double> exact;  // the same values exactly
    std::vector<double> counts;
    std::vector<size_t> starts;      // the first sorted row of each distinct value

    size_t distinct() const { return xs.size(); }
};

// The column as a sorted one-dimensional array of T (NumPy's own sort, as jenkspy takes it), or nothing when
// its values do not convert.
template <class T>
std::optional<py::array_t<T, py::array::c_style | py::array::forcecast>> sorted_as(const py::object &arr) {
    using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;
    // Kept for the life of the process: a static object must not be released after the interpreter ends.
    static py::handle np_sort = py::object(py::module_::import("numpy").attr("sort")).release();
    auto a = Array::ensure(arr);
    if (!a) return std::nullopt;
    if (a.ndim() != 1) throw py::value_error("column is not one-dimensional");
    auto s = Array::ensure(np_sort(a));
    if (!s || s.ndim() != 1) throw py::value_error("column is not one-dimensional");
    return s;
}

// Calls `f(value, count)` for each run of equal values of a sorted array.
template <class T, class F>
void for_each_run(const T *p, size_t n, F f) {
    for (size_t i = 0; i < n;) {
        size_t j = i;
        while (j < n && p[j] == p[i]) ++j;
        f(p[i], j - i);
        i = j;
    }
}

inline bool numeric_kind(char kind) { return kind == 'i' || kind == 'u' || kind == 'b' || kind == 'f'; }

// The values of a column that stands for a NumPy number, as a NumPy array of that number: a plain or sparse
// column's own values, a nullable column's values in its NumPy dtype, an object column of numbers as pandas
// infers it. Null for anything else (dates, texts ...), and for a nullable column with a missing value, which
// its NumPy dtype cannot hold: jenkspy's checks refuse that one.
inline py::object numeric_values(const py::object &series) {
    auto kind_of = [](const py::handle &a) {
        return py::isinstance<py::array>(a) ? py::reinterpret_borrow<py::array>(a).dtype().kind() : '\0';
    };
    // Kept for the life of the process: a static object must not be released after the interpreter ends.
    static py::handle sparse = py::object(py::module_::import("pandas").attr("SparseDtype")).release();
    const int r = PyObject_IsInstance(py::object(series.attr("dtype")).ptr(), sparse.ptr());
    if (r < 0) throw py::error_already_set();
    // A sparse column's to_numpy turns uint64 into float64; its dense array keeps the values.
    py::object arr = r == 1 ? py::object(series.attr("array").attr("to_dense")()) : py::object(series.attr("to_numpy")());
    const char kind = kind_of(arr);
    if (numeric_kind(kind)) return arr;
    if (kind != 'O') return {};
    py::object np_dtype = getattr_or(series.attr("dtype"), "numpy_dtype", py::none());
    if (py::isinstance<py::dtype>(np_dtype)) {
        if (!numeric_kind(py::reinterpret_borrow<py::dtype>(np_dtype).kind())) return {};
        if (truth(series.attr("isna")().attr("any")())) return {};
        arr = series.attr("to_numpy")(py::arg("dtype") = np_dtype);
        return numeric_kind(kind_of(arr)) ? arr : py::object();
    }
    py::object inferred = series.attr("infer_objects")().attr("to_numpy")();
    const char inferred_kind = kind_of(inferred);
    if (!numeric_kind(inferred_kind)) return {};
    if (inferred_kind == 'f') {
        // pandas infers float64 for NumPy long doubles too; NumPy keeps their precision.
        static py::handle np_array = py::object(py::module_::import("numpy").attr("array")).release();
        py::object kept = np_array(arr.attr("tolist")());
        if (kind_of(kept) == 'f' && py::reinterpret_borrow<py::array>(kept).dtype().itemsize() > 8) return kept;
    }
    return inferred;
}

// Reads the sorted rows of p[0, n) into `sc`; NaN, sorted last, is set aside.
template <class T>
void read_rows(SortedColumn &sc, const T *p, size_t n) {
    if constexpr (std::is_floating_point_v<T>) {
        while (n > 0 && std::isnan(p[n - 1])) {
            --n;
            sc.non_finite = true;
        }
        if (n > 0 && (std::isinf(p[0]) || std::isinf(p[n - 1]))) sc.non_finite = true;
    }
    sc.rows.resize(n);
    for (size_t i = 0; i < n; ++i) sc.rows[i] = static_cast<double>(p[i]);
    size_t start = 0;
    for_each_run(p, n, [&](T v, size_t count) {
        const double d = static_cast<double>(v);
        if constexpr (std::is_same_v<T, long double>) {
            if (!std::isfinite(d) || static_cast<long double>(d) != v) sc.extended = true;
        }
        sc.xs.push_back(d);
        sc.exact.push_back(static_cast<long double>(v));
        sc.counts.push_back(static_cast<double>(count));
        sc.starts.push_back(start);
        start += count;
    });
}

template <class T>
void read_sorted(SortedColumn &sc, const py::object &arr) {
    auto s = sorted_as<T>(arr);
    if (!s) {
        sc.usable = false;
        return;
    }
    sc.sorted = *s;
    const T *p = s->data();
    const size_t n = static_cast<size_t>(s->shape(0));
    py::gil_scoped_release nogil;
    read_rows(sc, p, n);
}

// Every column that stands for a NumPy number is read here, whatever holds it; its breaks come back as
// int64 (signed integers and booleans), uint64, float64 (floats of up to 64 bits) or long double.
inline SortedColumn sort_column(const py::object &series) {
    SortedColumn sc;
    py::object arr = numeric_values(series);
    if (!arr) {
        sc.usable = false;
        return sc;
    }
    // The array's own type (a subclass's `dtype` attribute may say anything).
    const py::dtype dt = py::reinterpret_borrow<py::array>(arr).dtype();
    switch (dt.kind()) {
    case 'i':
    case 'b':
        sc.num = Num::Int;
        read_sorted<int64_t>(sc, arr);
        break;
    case 'u':
        sc.num = Num::UInt;
        read_sorted<uint64_t>(sc, arr);
        break;
    default:
        if (dt.itemsize() <= 8) {
            sc.num = Num::Float;
            read_sorted<double>(sc, arr);
        } else {
            sc.num = Num::Long;
            read_sorted<long double>(sc, arr);
        }
    }
    return sc;
}

// The sorted row i, as the NumPy scalar that jenkspy would hand back for this column.
inline py::object row_scalar(const SortedColumn &sc, size_t i) { return sc.sorted[py::int_(i)]; }

// The value of a distinct entry, likewise.
inline py::object scalar_of(const SortedColumn &sc, size_t i) { return row_scalar(sc, sc.starts[i]); }

// A number as long double: NumPy's numbers exactly (a uint64 or a long double has no double form); anything
// else as the interpreter converts it to float.
inline long double to_long_double(const py::handle &o) {
    static py::handle generic = py::object(py::module_::import("numpy").attr("generic")).release();
    const int r = PyObject_IsInstance(o.ptr(), generic.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 1) {
        if (auto a = py::array_t<long double, py::array::forcecast>::ensure(o)) {
            if (a.size() == 1) return *a.data();
        }
    }
    const double d = PyFloat_AsDouble(o.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}
// The class count as jenkspy 0.4.1 reads it: an int (a bool included), or an integral float, which it
// turns into that int. None for anything it refuses or that does not fit here: jenkspy itself then raises,
// before any work.
inline std::optional<long> class_count(const py::object &n_classes) {
    PyObject *o = n_classes.ptr();
    if (PyLong_Check(o)) {
        int overflow = 0;
        long k = PyLong_AsLongAndOverflow(o, &overflow);
        if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0) return std::nullopt;
        return k;
    }
    if (PyFloat_Check(o)) {
        const double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 1e15) return static_cast<long>(d);
    }
    return std::nullopt;
}

// Above this much work (squared rows or distinct values, times classes) jenkspy's programme gives way to
// the optimal partition of the distinct values: about half a second here, as long as jenkspy itself takes.
constexpr double kProgrammeWork = 1e9;

// jenks_breaks(values, n_classes) of jenkspy 0.4.1 for an int64 or float64 column, with its errors.
// Exactly jenkspy's breaks on its own programme over the rows where that is cheap, or over the runs of
// equal values where its sums are exact (integers, in practice); otherwise, for a column too long for
// jenkspy, the optimal partition, which is jenkspy's unless two partitions tie within its rounding.
inline py::list exact_breaks(const SortedColumn &sc, long k) {
    if (sc.non_finite) throw py::value_error("All values have to be finite");
    if (k < 1 || static_cast<size_t>(k) > sc.distinct())
        throw py::value_error("Number of class have to be an integer greater than or equal to 1 and "
                              "smaller than or equal to the number of unique values to use");
    const size_t n = sc.rows.size(), m = sc.distinct(), classes = static_cast<size_t>(k);
    const double largest = std::max(std::fabs(sc.rows.front()), std::fabs(sc.rows.back()));
    const double rows = static_cast<double>(n), runs = static_cast<double>(m), work = static_cast<double>(k + 1);
    // A square of a class's total must stay finite (beyond that jenkspy's own result is undefined). Values
    // that doubles do not hold have no jenkspy result to follow.
    const bool finite_sums = !sc.extended && largest * rows <= 1e145;
    if (finite_sums && rows * rows * work <= kProgrammeWork) {
        std::vector<size_t> idx;
        {
            py::gil_scoped_release nogil;
            idx = kern::jenks_rows(sc.rows.data(), n, classes);
        }
        py::list breaks;
        for (size_t i : idx) breaks.append(row_scalar(sc, i));
        return breaks;
    }
    std::vector<size_t> ends;
    {
        py::gil_scoped_release nogil;
        if (finite_sums && runs * runs * work <= kProgrammeWork &&
            kern::sums_exact(sc.xs.data(), sc.counts.data(), m)) {
            ends = kern::jenks_runs(sc.xs.data(), sc.counts.data(), m, classes);
        } else if (sc.extended) {
            // Scaled by a power of two (exact) so that no square overflows, near the type's limits too.
            const long double top = std::max(std::fabs(sc.exact.front()), std::fabs(sc.exact.back()));
            const int shift = top > 0 ? -std::ilogb(top) - 2 : 0;
            std::vector<long double> scaled(sc.exact);
            for (long double &v : scaled) v = std::ldexp(v, shift);
            kern::NaturalBreaks nb(scaled.data(), sc.counts.data(), m);
            ends = nb.class_ends(classes);
        } else {
            kern::NaturalBreaks nb(sc.xs.data(), sc.counts.data(), m);
            ends = nb.class_ends(classes);
        }
    }
    // Each break is the last row of its run, as jenkspy reads it from the sorted rows.
    py::list breaks;
    breaks.append(row_scalar(sc, 0));
    size_t run = 0, row_end = 0;
    for (size_t e : ends) {
        for (; run <= e; ++run) row_end += static_cast<size_t>(sc.counts[run]);
        breaks.append(row_scalar(sc, row_end - 1));
    }
    breaks.append(row_scalar(sc, n - 1));
    return breaks;
}

// `repr(o)`, shortened, or its type's name where repr itself fails.
inline py::str short_repr(const py::handle &o) {
    py::str r;
    try {
        r = py::repr(o);
    } catch (py::error_already_set &) {
        return py::str("<{} object>").format(py::str(py::type::handle_of(o).attr("__name__")));
    }
    return py::len(r) > 60 ? py::str(r[py::slice(0, 57, 1)]) + py::str("...") : r;
}

// Why natural breaks cannot bin a column: it holds missing values, or values that are not numbers (the
// first named). Empty when it holds neither.
inline std::string refusal_of(const py::object &series) {
    static py::handle np = py::module_::import("numpy").release();
    static py::handle number_kinds =
        py::object(py::make_tuple(np.attr("number"), np.attr("bool_"))).release();
    py::object missing = np.attr("ascontiguousarray")(series.attr("isna")(), py::arg("dtype") = np.attr("bool_"));
    py::object values = np.attr("ascontiguousarray")(series.attr("to_numpy")(py::arg("dtype") = py::dtype("O")));
    auto mask = py::array_t<bool, py::array::c_style>::ensure(missing);
    auto objs = py::reinterpret_borrow<py::array>(values);
    if (!mask || objs.ndim() != 1 || mask.ndim() != 1 || mask.size() != objs.size() ||
        objs.dtype().kind() != 'O')
        return {};
    const bool *na = mask.data();
    PyObject *const *p = static_cast<PyObject *const *>(objs.data());
    const py::ssize_t n = objs.size();
    bool any_missing = false;
    // The first value that is not a number, held: a type check can run Python code that drops it from the
    // array.
    py::object text;
    for (py::ssize_t i = 0; i < n && !(any_missing && text); ++i) {
        if (na[i]) {
            any_missing = true;
            continue;
        }
        if (text) continue;
        py::object o = py::reinterpret_borrow<py::object>(p[i]);
        if (PyLong_Check(o.ptr()) || PyFloat_Check(o.ptr()) || PyComplex_Check(o.ptr())) continue;
        const int r = PyObject_IsInstance(o.ptr(), number_kinds.ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 0) text = o;
    }
    if (!any_missing && !text) return {};
    py::str why("Column {} cannot be binned by natural breaks: it holds {}");
    py::str reason;
    if (text) {
        reason = py::str("values that are not numbers, such as {} ({})")
                     .format(short_repr(text), py::type::handle_of(text).attr("__name__"));
        if (any_missing) reason = py::str("missing values and ") + reason;
    } else {
        reason = py::str("missing values; fill or drop them first");
    }
    py::object text_of = why.format(short_repr(series.attr("name")), reason);
    // A label or value may hold what UTF-8 cannot encode (a lone surrogate): escaped.
    return text_of.attr("encode")("utf-8", "backslashreplace").cast<std::string>();
}

// Calls the module's current `jenkspy.jenks_breaks`, natively while it is jenkspy's own.
class Jenks {
public:
    explicit Jenks(py::module_ m) : module_(m) {
        own_ = m.attr("jenkspy").attr("jenks_breaks");
        own_kw_ = keyword_of(own_);
        try {
            own_checks_ = py::module_::import("jenkspy.core").attr("validate_input");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        }
    }

    py::object breaks(const py::object &series, const py::object &n_classes, const SortedColumn *sc) const {
        py::object fn = module_.attr("jenkspy").attr("jenks_breaks");
        if (fn.is(own_)) {
            if (sc != nullptr) {
                if (std::optional<long> k = class_count(n_classes)) return exact_breaks(*sc, *k);
            } else if (own_checks_) {
                return breaks_as_doubles(series, n_classes);
            }
        }
        py::dict kw;
        kw[py::str(fn.is(own_) ? own_kw_ : keyword_of(fn))] = n_classes;
        return fn(series, **kw);
    }

private:
    // jenkspy's road for a column not read as numbers here (dates, time spans, complex numbers ...): its own
    // checks, then its breaks over the sorted values as doubles, taken from those values. Computed here:
    // jenkspy's compiled programme squares the values, and beyond about 1e154 its sums overflow and it
    // reads memory it never wrote.
    py::object breaks_as_doubles(const py::object &series, const py::object &n_classes) const {
        static py::handle np = py::module_::import("numpy").release();
        py::object k;
        try {
            k = own_checks_(series, n_classes);
        } catch (py::error_already_set &e) {
            // jenkspy's TypeError for such values names neither the column nor the cause (a missing value
            // of a nullable column, a text): the same type, with a message that does.
            if (!e.matches(PyExc_TypeError) || !class_count_accepted(n_classes)) throw;
            std::string why;
            try {
                why = refusal_of(series);
            } catch (py::error_already_set &) {
                throw e;  // a column that cannot even be inspected keeps jenkspy's error
            }
            if (why.empty()) throw;
            py::raise_from(e, PyExc_TypeError, why.c_str());
            throw py::error_already_set();
        }
        SortedColumn sc;
        sc.sorted = np.attr("sort")(series);
        auto doubles = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
            sc.sorted.attr("astype")(np.attr("float64")));
        if (!doubles || doubles.ndim() != 1) throw py::value_error("column is not one-dimensional");
        const double *p = doubles.data();
        const size_t n = static_cast<size_t>(doubles.shape(0));
        {
            py::gil_scoped_release nogil;
            read_rows(sc, p, n);
        }
        return exact_breaks(sc, k.cast<long>());
    }

    // Whether jenkspy's checks accept the class count's type (an int, or a float that is one), so that a
    // TypeError of theirs is about the values.
    static bool class_count_accepted(const py::object &n_classes) {
        PyObject *o = n_classes.ptr();
        if (PyLong_Check(o)) return true;
        if (!PyFloat_Check(o)) return false;
        const double d = PyFloat_AsDouble(o);
        return std::isfinite(d) && std::floor(d) == d;
    }

    // The class-count keyword that a release takes: `n_classes` from 0.3 on, `nb_class` before.
    static std::string keyword_of(const py::object &fn) {
        try {
            py::object params = py::module_::import("inspect").attr("signature")(fn).attr("parameters");
            if (params.contains("n_classes")) return "n_classes";
        } catch (py::error_already_set &) {
        }
        return "nb_class";
    }

    py::module_ module_;
    py::object own_;
    py::object own_checks_;  // jenkspy's own checks of its input
    std::string own_kw_;
};

// Whether `o` is an integer, Python's or NumPy's (a bool included, as Python counts it; a NumPy time span,
// which NumPy counts among its integers, is none).
inline bool integer_object(const py::handle &o) {
    if (PyLong_Check(o.ptr())) return true;
    // Kept for the life of the process: a static object must not be released after the interpreter ends.
    static py::handle np = py::module_::import("numpy").release();
    const int r = PyObject_IsInstance(o.ptr(), np.attr("integer").ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 0) return false;
    const int span = PyObject_IsInstance(o.ptr(), np.attr("timedelta64").ptr());
    if (span < 0) throw py::error_already_set();
    return span == 0;
}

// `o` as an exact Python integer when it is an integer (as `integer_object` counts them); null otherwise.
inline py::object exact_integer(const py::handle &o) {
    if (!integer_object(o)) return {};
    PyObject *exact = PyNumber_Index(o.ptr());
    if (exact == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(exact);
}

// Whether `o` is a floating-point number, Python's or NumPy's, or a NumPy bool.
inline bool real_object(const py::handle &o) {
    if (PyFloat_Check(o.ptr())) return true;
    static py::handle kinds = py::object(py::make_tuple(py::module_::import("numpy").attr("floating"),
                                                        py::module_::import("numpy").attr("bool_"))).release();
    const int r = PyObject_IsInstance(o.ptr(), kinds.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Bins [low, high] of a numeric column by natural breaks, every row in exactly one bin: the first bin
// starts at the lowest break; a later bin starts at its break plus 1 for integers, and at the smallest
// value above its break for floats. A column with fewer distinct values than classes gets one bin [v, v]
// per value (natural breaks are undefined there). Breaks of a column not read as numbers (dates ...) keep
// jenkspy's values. An unsigned break plus 1 is a Python integer, exact beyond 2**63 (a NumPy uint64 plus 1
// would be a double).
inline py::list natural_bins(const Jenks &jenks, const py::object &series, const py::object &n_classes) {
    SortedColumn sc = sort_column(series);
    py::list bins;
    // jenkspy refuses a column with a missing or infinite value before it counts the distinct values.
    std::optional<long> k = class_count(n_classes);
    if (k && *k >= 1 && sc.usable && !sc.non_finite && sc.distinct() > 0 &&
        static_cast<size_t>(*k) > sc.distinct()) {
        for (size_t i = 0; i < sc.distinct(); ++i) {
            py::object v = scalar_of(sc, i);
            py::list pair;
            pair.append(v);
            pair.append(v);
            bins.append(pair);
        }
        return bins;
    }
    py::object breaks = jenks.breaks(series, n_classes, sc.usable ? &sc : nullptr);
    const py::ssize_t nb = py::len(breaks);
    py::object one = py::int_(1);
    for (py::ssize_t i = 0; i + 1 < nb; ++i) {
        py::object b = breaks[py::int_(i)];
        py::object low;
        if (i == 0) {
            low = b;
        } else if (!sc.usable || sc.num == Num::UInt) {
            py::object exact = exact_integer(b);
            low = (exact ? exact : b) + one;
        } else if (sc.num == Num::Int) {
            low = b + one;
        } else {
            const long double bv = to_long_double(b);
            auto it = std::upper_bound(sc.exact.begin(), sc.exact.end(), bv);
            low = it == sc.exact.end() ? py::object(b + one)
                                       : scalar_of(sc, static_cast<size_t>(it - sc.exact.begin()));
        }
        py::list bin;
        bin.append(low);
        bin.append(breaks[py::int_(i + 1)]);
        bins.append(bin);
    }
    return bins;
}

// The rows of `column` in the range [low, high]: `(column >= range[0]) & (column <= range[1])`, evaluated in
// that order, so that where both comparisons fail the error is the lower bound's.
inline py::object between(const py::object &column, const py::object &low, const py::object &range) {
    PyObject *ge = PyObject_RichCompare(column.ptr(), low.ptr(), Py_GE);
    if (ge == nullptr) throw py::error_already_set();
    py::object lower = py::reinterpret_steal<py::object>(ge);
    py::object high = range[py::int_(1)];
    PyObject *le = PyObject_RichCompare(column.ptr(), high.ptr(), Py_LE);
    if (le == nullptr) throw py::error_already_set();
    py::object upper = py::reinterpret_steal<py::object>(le);
    PyObject *both = PyNumber_And(lower.ptr(), upper.ptr());
    if (both == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(both);
}
inline py::object between(const py::object &column, const py::object &range) {
    return between(column, range[py::int_(0)], range);
}

// The interpreter's round(x, ndigits) of a float: correctly rounded, ties to even.
inline py::object py_round(double x, int ndigits) {
    py::float_ f(x);
    return f.attr("__round__")(ndigits);
}

// A bound as a number that compares exactly with the column: a float where a double holds it, else a NumPy
// long double.
inline py::object exact_number(long double v) {
    const double d = static_cast<double>(v);
    if (static_cast<long double>(d) == v) return py::float_(d);
    py::array_t<long double> a(1);
    *a.mutable_data() = v;
    return a[py::int_(0)];
}

// The double nearest to v on the side away from the bin, so that the bin keeps v (a long double that no
// double holds).
inline double outward(long double v, bool low) {
    const double d = static_cast<double>(v);
    if (low) return static_cast<long double>(d) > v ? std::nextafter(d, -HUGE_VAL) : d;
    return static_cast<long double>(d) < v ? std::nextafter(d, HUGE_VAL) : d;
}

// Bins of a float column written with bounds rounded to 2 decimals, as stored configurations show them.
// A rounded bound is written only where the bin keeps exactly its rows of `series` and the part that
// rounding adds to the bin meets no other bin, nor a part already added to another bin: a later selection
// by the written bounds, of values that these rows never held included, then finds each value in at most
// one bin, as it does by the exact bounds. Elsewhere the exact bound is written. Bounds are plain floats:
// a bound that no double holds (an extended-precision column) is written as the next double outside the
// bin, so that the bin keeps its rows; bins closer than one double apart then share written values.
inline py::list rounded_float_bins(const py::object &bins, const py::object &series) {
    std::vector<long double> lo, hi;
    for (py::handle b : bins) {
        lo.push_back(to_long_double(b[py::int_(0)]));
        hi.push_back(to_long_double(b[py::int_(1)]));
    }
    const size_t n = lo.size();
    // An interval whose ends may be open: [a, lo) below a bin, (hi, b] above it, [lo, hi] the bin itself.
    struct Part {
        long double a, b;
        bool a_closed, b_closed;
    };
    auto meet = [](const Part &p, const Part &q) {
        const long double a = std::max(p.a, q.a), b = std::min(p.b, q.b);
        const bool ac = p.a == q.a ? p.a_closed && q.a_closed : (p.a > q.a ? p.a_closed : q.a_closed);
        const bool bc = p.b == q.b ? p.b_closed && q.b_closed : (p.b < q.b ? p.b_closed : q.b_closed);
        return a < b || (a == b && ac && bc);
    };
    // Whether a row of the column lies in the part, by the comparisons that select rows by bounds later.
    auto holds_row = [&series](const Part &p) {
        auto compare = [&series](long double bound, int op) {
            PyObject *r = PyObject_RichCompare(series.ptr(), exact_number(bound).ptr(), op);
            if (r == nullptr) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(r);
        };
        PyObject *both = PyNumber_And(compare(p.a, p.a_closed ? Py_GE : Py_GT).ptr(),
                                      compare(p.b, p.b_closed ? Py_LE : Py_LT).ptr());
        if (both == nullptr) throw py::error_already_set();
        py::object any = py::reinterpret_steal<py::object>(both).attr("any")();
        const int r = PyObject_IsTrue(any.ptr());
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    std::vector<Part> added;
    auto add = [&](size_t i, const Part &p) {
        for (size_t j = 0; j < n; ++j)
            if (j != i && lo[j] <= hi[j] && meet(p, Part{lo[j], hi[j], true, true})) return false;
        for (const Part &q : added)
            if (meet(p, q)) return false;
        if (holds_row(p)) return false;
        added.push_back(p);
        return true;
    };
    py::list out;
    for (size_t i = 0; i < n; ++i) {
        const double dl = static_cast<double>(lo[i]), dh = static_cast<double>(hi[i]);
        py::object rl = py_round(dl, 2), rh = py_round(dh, 2);
        const long double l = rl.cast<double>(), h = rh.cast<double>();
        bool low_ok = false, high_ok = false;
        if (lo[i] <= hi[i]) {  // an empty bin (or a missing bound) is written as given
            low_ok = l == lo[i] || (l < lo[i] && add(i, Part{l, lo[i], true, false}));
            high_ok = h == hi[i] || (h > hi[i] && add(i, Part{hi[i], h, false, true}));
        }
        auto exact = [&](long double v, bool low) {
            if (static_cast<long double>(static_cast<double>(v)) == v || !(lo[i] <= hi[i]))
                return py::float_(static_cast<double>(v));
            const double d = outward(v, low);
            added.push_back(low ? Part{d, v, true, false} : Part{v, d, false, true});
            return py::float_(d);
        };
        py::list fv;
        fv.append(low_ok ? rl : py::object(exact(lo[i], true)));
        fv.append(high_ok ? rh : py::object(exact(hi[i], false)));
        out.append(fv);
    }
    return out;
}

}  // namespace vk
