// Natural-breaks binning of a numeric column, shared by the group mapping and the outcome distributions.
//
// Natural breaks come from jenkspy's `jenks_breaks`, looked up on the module's own `jenkspy` at each call.
// While that is jenkspy's own function, the breaks are computed here instead: jenkspy's own programme over
// the sorted rows (same breaks to the bit, same errors) while that stays cheap, and above that the optimal
// partition of the sorted distinct values with their counts, which makes a million rows cheap where
// jenkspy's quadratic programme would take hours. A replaced function is called as given.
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
#include <string>
#include <utility>
#include <vector>

namespace vk {
namespace py = pybind11;

// An int64 or float64 column sorted as NumPy sorts it (jenkspy takes its breaks from that array), and
// as distinct values with their counts; missing values set aside.
struct SortedColumn {
    bool usable = true;           // false: the values are not exactly numbers here (jenkspy gets them as they are)
    bool is_int = false;
    bool non_finite = false;      // NaN or an infinity: jenkspy refuses the column
    std::vector<double> rows;     // every non-missing value, ascending, as double (jenkspy's astype)
    std::vector<int64_t> int_rows;  // the same rows of an int64 column, exactly
    std::vector<double> xs;       // distinct finite-or-infinite values, ascending
    std::vector<int64_t> ints;    // the same values for an int64 column, exactly
    std::vector<double> counts;

    size_t distinct() const { return xs.size(); }
};

// The column as a sorted one-dimensional array of T (NumPy's own sort, as jenkspy takes it), or nothing when
// its values do not convert (a missing value of a nullable dtype, a text ...).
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

// Whether an array's values become int64 or float64 without loss: any signed integer, an unsigned one of
// up to 32 bits, a float of up to 64 bits, a boolean. Anything else (uint64 and pandas' nullable numbers
// beyond 2**53, objects, dates) goes to jenkspy as it is.
inline bool converts_exactly(const py::object &arr) {
    if (!py::isinstance<py::array>(arr)) return false;
    const py::dtype dt = py::reinterpret_borrow<py::array>(arr).dtype();
    switch (dt.kind()) {
    case 'i':
    case 'b':
        return true;
    case 'u':
        return dt.itemsize() <= 4;
    case 'f':
        return dt.itemsize() <= 8;
    default:
        return false;
    }
}

inline SortedColumn sort_column(const py::object &series) {
    SortedColumn sc;
    py::object arr = series.attr("to_numpy")();
    if (!converts_exactly(arr)) {
        sc.usable = false;
        return sc;
    }
    // The array's own type, as checked above (a subclass's `dtype` attribute may say anything).
    sc.is_int = py::reinterpret_borrow<py::array>(arr).dtype().kind() == 'i';
    if (sc.is_int) {
        auto s = sorted_as<int64_t>(arr);
        if (!s) {
            sc.usable = false;
            return sc;
        }
        const int64_t *p = s->data();
        const size_t n = static_cast<size_t>(s->shape(0));
        py::gil_scoped_release nogil;
        sc.int_rows.assign(p, p + n);
        sc.rows.resize(n);
        for (size_t i = 0; i < n; ++i) sc.rows[i] = static_cast<double>(p[i]);
        for_each_run(p, n, [&sc](int64_t v, size_t count) {
            sc.ints.push_back(v);
            sc.xs.push_back(static_cast<double>(v));
            sc.counts.push_back(static_cast<double>(count));
        });
    } else {
        auto s = sorted_as<double>(arr);
        if (!s) {
            sc.usable = false;
            return sc;
        }
        const double *p = s->data();
        size_t n = static_cast<size_t>(s->shape(0));
        py::gil_scoped_release nogil;
        while (n > 0 && std::isnan(p[n - 1])) {  // NumPy sorts NaN last
            --n;
            sc.non_finite = true;
        }
        sc.rows.assign(p, p + n);
        if (n > 0 && (std::isinf(p[0]) || std::isinf(p[n - 1]))) sc.non_finite = true;
        for_each_run(p, n, [&sc](double v, size_t count) {
            sc.xs.push_back(v);
            sc.counts.push_back(static_cast<double>(count));
        });
    }
    return sc;
}

// The value of a distinct entry as the NumPy scalar that jenkspy would hand back for this column.
inline py::object scalar_of(const SortedColumn &sc, size_t i) {
    // Kept for the life of the process: a static object must not be released after the interpreter ends.
    static py::handle np = py::module_::import("numpy").release();
    if (sc.is_int) return np.attr("int64")(sc.ints[i]);
    return np.attr("float64")(sc.xs[i]);
}

// The value of a sorted row, likewise.
inline py::object row_scalar(const SortedColumn &sc, size_t i) {
    static py::handle np = py::module_::import("numpy").release();
    if (sc.is_int) return np.attr("int64")(sc.int_rows[i]);
    return np.attr("float64")(sc.rows[i]);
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
    // A square of a class's total must stay finite (beyond that jenkspy's own result is undefined).
    const bool finite_sums = largest * rows <= 1e145;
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

// Calls the module's current `jenkspy.jenks_breaks`, natively while it is jenkspy's own.
class Jenks {
public:
    explicit Jenks(py::module_ m) : module_(m) {
        own_ = m.attr("jenkspy").attr("jenks_breaks");
        own_kw_ = keyword_of(own_);
    }

    py::object breaks(const py::object &series, const py::object &n_classes, const SortedColumn *sc) const {
        py::object fn = module_.attr("jenkspy").attr("jenks_breaks");
        if (fn.is(own_) && sc != nullptr) {
            if (std::optional<long> k = class_count(n_classes)) return exact_breaks(*sc, *k);
        }
        py::dict kw;
        kw[py::str(fn.is(own_) ? own_kw_ : keyword_of(fn))] = n_classes;
        return fn(series, **kw);
    }

private:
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

// Whether `o` is a floating-point number, Python's or NumPy's, or a NumPy bool (a bool column is read as
// floats here).
inline bool real_object(const py::handle &o) {
    if (PyFloat_Check(o.ptr())) return true;
    static py::handle kinds = py::object(py::make_tuple(py::module_::import("numpy").attr("floating"),
                                                        py::module_::import("numpy").attr("bool_"))).release();
    const int r = PyObject_IsInstance(o.ptr(), kinds.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The distinct values, sorted, of a numeric column that is not read here (nullable, unsigned 64-bit and
// extended-precision numbers), when jenkspy would refuse it only for having fewer of them than `k` classes:
// no missing value, all finite, at least one. Null otherwise, or where NumPy cannot tell, so that jenkspy
// raises its own error.
inline py::object too_few_distinct(const py::object &series, long k) {
    static py::handle np = py::module_::import("numpy").release();
    py::object kind_of = getattr_or(series.attr("dtype"), "kind", py::none());
    if (!py::isinstance<py::str>(kind_of)) return {};
    const std::string kind = py::str(kind_of);
    if (kind != "i" && kind != "u" && kind != "f" && kind != "b") return {};
    try {
        if (truth(series.attr("isna")().attr("any")())) return {};
        if (!truth(np.attr("isfinite")(series).attr("all")())) return {};
        py::object distinct = np.attr("unique")(series);
        const size_t d = py::len(distinct);
        if (d == 0 || d >= static_cast<size_t>(k)) return {};
        return distinct;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    }
    return {};
}

// Bins [low, high] of a numeric column by natural breaks, every row in exactly one bin: the first bin
// starts at the lowest break; a later bin starts at its break plus 1 for integers, and at the smallest
// value above its break for floats. A column with fewer distinct values than classes gets one bin [v, v]
// per value (natural breaks are undefined there), whatever its numeric dtype. Breaks of a column not read
// here (nullable and unsigned 64-bit integers, dates, objects) keep jenkspy's values: an integer break plus 1 is a Python integer,
// exact beyond 2**53 (a NumPy uint64 plus 1 would be a double).
inline py::list natural_bins(const Jenks &jenks, const py::object &series, const py::object &n_classes) {
    SortedColumn sc = sort_column(series);
    py::list bins;
    // The distinct values, when there are fewer of them than classes; jenkspy refuses a column with a missing
    // or infinite value before it counts them.
    py::list too_few;
    std::optional<long> k = class_count(n_classes);
    if (k && *k >= 1) {
        if (sc.usable && !sc.non_finite) {
            if (static_cast<size_t>(*k) > sc.distinct())
                for (size_t i = 0; i < sc.distinct(); ++i) too_few.append(scalar_of(sc, i));
        } else if (!sc.usable) {
            if (py::object distinct = too_few_distinct(series, *k)) too_few = py::list(distinct);
        }
    }
    if (!too_few.empty()) {
        for (py::handle v : too_few) {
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
        } else if (sc.is_int) {
            low = b + one;
        } else if (!sc.usable) {
            py::object exact = exact_integer(b);
            low = (exact ? exact : b) + one;
        } else {
            double bv = PyFloat_AsDouble(b.ptr());
            if (bv == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            auto it = std::upper_bound(sc.xs.begin(), sc.xs.end(), bv);
            low = it == sc.xs.end() ? py::object(b + one) : scalar_of(sc, static_cast<size_t>(it - sc.xs.begin()));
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

inline double to_double(const py::handle &o) {
    double d = PyFloat_AsDouble(o.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// Bins of a float column written with bounds rounded to 2 decimals, as stored configurations show them.
// A rounded bound is written only where the bin keeps exactly its rows of `series` and the part that
// rounding adds to the bin meets no other bin, nor a part already added to another bin: a later selection
// by the written bounds, of values that these rows never held included, then finds each value in at most
// one bin, as it does by the exact bounds. Elsewhere the exact bound is written.
inline py::list rounded_float_bins(const py::object &bins, const py::object &series) {
    std::vector<double> lo, hi;
    for (py::handle b : bins) {
        lo.push_back(to_double(b[py::int_(0)]));
        hi.push_back(to_double(b[py::int_(1)]));
    }
    const size_t n = lo.size();
    // An interval whose ends may be open: [a, lo) below a bin, (hi, b] above it, [lo, hi] the bin itself.
    struct Part {
        double a, b;
        bool a_closed, b_closed;
    };
    auto meet = [](const Part &p, const Part &q) {
        const double a = std::max(p.a, q.a), b = std::min(p.b, q.b);
        const bool ac = p.a == q.a ? p.a_closed && q.a_closed : (p.a > q.a ? p.a_closed : q.a_closed);
        const bool bc = p.b == q.b ? p.b_closed && q.b_closed : (p.b < q.b ? p.b_closed : q.b_closed);
        return a < b || (a == b && ac && bc);
    };
    // Whether a row of the column lies in the part, by the comparisons that select rows by bounds later.
    auto holds_row = [&series](const Part &p) {
        auto compare = [&series](double bound, int op) {
            PyObject *r = PyObject_RichCompare(series.ptr(), py::float_(bound).ptr(), op);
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
        py::object rl = py_round(lo[i], 2), rh = py_round(hi[i], 2);
        const double l = rl.cast<double>(), h = rh.cast<double>();
        bool low_ok = false, high_ok = false;
        if (lo[i] <= hi[i]) {  // an empty bin (or a missing bound) is written as given
            low_ok = l == lo[i] || (l < lo[i] && add(i, Part{l, lo[i], true, false}));
            high_ok = h == hi[i] || (h > hi[i] && add(i, Part{hi[i], h, false, true}));
        }
        py::list fv;
        fv.append(low_ok ? rl : py::object(py::float_(lo[i])));
        fv.append(high_ok ? rh : py::object(py::float_(hi[i])));
        out.append(fv);
    }
    return out;
}

}  // namespace vk
