// pandas' missing-value rule (`isna`, as `dropna` applies it to a subset of columns), found natively.
//
// None, NaN, NaT, NA and Decimal NaN are missing. Texts, integers, booleans and floats are decided from the
// object's memory; other element types are left to pandas' own element test; columns of dates, extension
// dtypes and the like go through pandas' `isna` of that one column.
#pragma once

#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <vk/iterate.hpp>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vk {
namespace py = pybind11;

namespace detail {

inline const py::object &checknull() {
    static py::object *fn = new py::object(py::module_::import("pandas._libs.missing").attr("checknull"));
    return *fn;
}

// pandas' element test, for the element types decided by pandas.
[[gnu::noinline]] inline bool pandas_missing(PyObject *o) {
    if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
    py::object held = py::reinterpret_borrow<py::object>(o);  // the test may run the element's Python code
    py::object r = py::reinterpret_steal<py::object>(PyObject_CallOneArg(checknull().ptr(), o));
    if (!r) throw py::error_already_set();
    const int truth = PyObject_IsTrue(r.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth == 1;
}

}  // namespace detail

// 1 missing, 0 present, 2 when pandas must decide. A null slot of an object array reads as None.
inline int quick_missing(PyObject *o) {
    if (o == nullptr || o == Py_None) return 1;
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type) return 0;
    if (t == &PyFloat_Type) return std::isnan(PyFloat_AS_DOUBLE(o)) ? 1 : 0;
    return 2;
}

// Whether one element of an object column is missing; pandas' errors on odd elements propagate.
inline bool object_missing(PyObject *o) {
    const int quick = quick_missing(o);
    if (quick != 2) return quick == 1;
    return detail::pandas_missing(o);
}

// How one payload column's missing values are found.
struct ColumnRule {
    enum How { Never, Doubles, Floats, Objects, Mask } how = Never;
    py::array values;  // owns what `data` points to
    const void *data = nullptr;
};

// The rule of one column of n records; nothing when pandas must decide (a label that names several columns,
// unexpected shapes).
inline std::optional<ColumnRule> column_rule(const py::object &series, size_t n) {
    if (!py::isinstance(series, py::module_::import("pandas").attr("Series"))) return std::nullopt;
    if (py::len(series) != n) return std::nullopt;
    py::object dtype = series.attr("dtype");
    const bool np_dtype = py::isinstance(dtype, py::module_::import("numpy").attr("dtype"));
    const char kind = np_dtype ? py::str(dtype.attr("kind")).cast<std::string>()[0] : '\0';
    ColumnRule rule;
    if (kind == 'i' || kind == 'u' || kind == 'b') return rule;  // nothing can be missing
    if (kind == 'f' || kind == 'O') {
        py::array a = py::array::ensure(series.attr("to_numpy")(), py::array::c_style);
        if (!a || a.ndim() != 1 || static_cast<size_t>(a.shape(0)) != n) return std::nullopt;
        const char got = a.dtype().kind();
        if (kind == 'O' && got == 'O') rule.how = ColumnRule::Objects;
        else if (kind == 'f' && got == 'f' && a.itemsize() == 8) rule.how = ColumnRule::Doubles;
        else if (kind == 'f' && got == 'f' && a.itemsize() == 4) rule.how = ColumnRule::Floats;
        if (rule.how != ColumnRule::Never) {
            rule.data = a.data();
            rule.values = std::move(a);
            return rule;
        }
    }
    // Dates, extension dtypes and the like: pandas' own test of one column.
    auto isna = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(
        series.attr("isna")().attr("to_numpy")(py::arg("dtype") = "bool"));
    if (!isna || isna.ndim() != 1 || static_cast<size_t>(isna.shape(0)) != n) return std::nullopt;
    rule.how = ColumnRule::Mask;
    rule.data = isna.data();
    rule.values = std::move(isna);
    return rule;
}

// Adds the missing values of a column without objects to `missing` (no Python, no GIL needed).
inline void add_plain_missing(const ColumnRule &rule, bool *missing, size_t n) {
    switch (rule.how) {
        case ColumnRule::Doubles: {
            const double *v = static_cast<const double *>(rule.data);
            for (size_t i = 0; i < n; ++i) missing[i] |= std::isnan(v[i]);
            break;
        }
        case ColumnRule::Floats: {
            const float *v = static_cast<const float *>(rule.data);
            for (size_t i = 0; i < n; ++i) missing[i] |= std::isnan(v[i]);
            break;
        }
        case ColumnRule::Mask: {
            const bool *v = static_cast<const bool *>(rule.data);
            for (size_t i = 0; i < n; ++i) missing[i] |= v[i];
            break;
        }
        default: break;
    }
}

// Whether the missing values of `payload`'s `columns` can be found here; false when pandas must decide (no
// frame, inf counted as missing by pandas' option). A column that the payload lacks raises the key error
// that `dropna` raises.
inline bool missing_by_rule(const py::object &payload, const py::object &columns) {
    py::module_ pd = py::module_::import("pandas");
    if (!py::isinstance(payload, pd.attr("DataFrame"))) return false;
    const int inf_as_na = PyObject_IsTrue(pd.attr("get_option")("mode.use_inf_as_na").ptr());
    if (inf_as_na < 0) throw py::error_already_set();
    if (inf_as_na) return false;
    py::list names = own_list(columns);
    py::object labels = payload.attr("columns");
    py::list absent;
    for (auto name : names) {
        const int has = PySequence_Contains(labels.ptr(), name.ptr());
        if (has < 0) throw py::error_already_set();
        if (has == 0) absent.append(name);
    }
    if (py::len(absent) > 0) {
        PyErr_SetObject(PyExc_KeyError, absent.ptr());
        throw py::error_already_set();
    }
    return true;
}

// The records with a missing value in `columns`, found column by column.
struct Kept {
    py::array_t<bool> missing;  // per record
    size_t kept = 0;
};

inline std::optional<Kept> kept_records(const py::object &payload, const py::object &columns) {
    if (!missing_by_rule(payload, columns)) return std::nullopt;
    const size_t n = py::len(payload);
    Kept k;
    k.missing = py::array_t<bool>(static_cast<py::ssize_t>(n));
    bool *missing = k.missing.mutable_data();
    std::memset(missing, 0, n);
    for (auto name : own_list(columns)) {
        std::optional<ColumnRule> rule = column_rule(payload[name], n);
        if (!rule) return std::nullopt;
        if (rule->how == ColumnRule::Objects) {
            PyObject *const *v = static_cast<PyObject *const *>(rule->data);
            for (size_t i = 0; i < n; ++i) {
                if (i + 64 < n) __builtin_prefetch(v[i + 64], 0, 3);
                missing[i] |= object_missing(v[i]);  // every element judged, as pandas' isna does
            }
        } else {
            py::gil_scoped_release nogil;
            add_plain_missing(*rule, missing, n);
        }
    }
    for (size_t i = 0; i < n; ++i) k.kept += !missing[i];
    return k;
}

// The missing-value test that a kind runs record by record in its own pass over the payload, so that each
// object and number is read once for both tests.
class MissingTest {
public:
    // Nothing when pandas must decide for some column (the caller then reduces the frame with pandas).
    static std::optional<MissingTest> of(const py::object &payload, const py::object &columns, size_t n) {
        MissingTest t;
        for (auto name : own_list(columns)) {
            std::optional<ColumnRule> rule = column_rule(payload[name], n);
            if (!rule) return std::nullopt;
            switch (rule->how) {
                case ColumnRule::Never: continue;
                case ColumnRule::Doubles: t.doubles_.push_back(static_cast<const double *>(rule->data)); break;
                case ColumnRule::Floats: t.floats_.push_back(static_cast<const float *>(rule->data)); break;
                case ColumnRule::Mask: t.masks_.push_back(static_cast<const bool *>(rule->data)); break;
                case ColumnRule::Objects: t.objects_.push_back(static_cast<PyObject *const *>(rule->data)); break;
            }
            t.owners_.push_back(std::move(rule->values));
        }
        return t;
    }
    // Only object columns need the interpreter.
    bool needs_gil() const { return !objects_.empty(); }
    // Record i misses a value. Every object column's element is judged, so an element that pandas cannot
    // judge raises as in `dropna`.
    bool missing(size_t i) const {
        bool m = false;
        for (const double *col : doubles_) m |= std::isnan(col[i]);
        for (const float *col : floats_) m |= std::isnan(col[i]);
        for (const bool *col : masks_) m |= col[i];
        for (PyObject *const *col : objects_) m |= object_missing(col[i]);
        return m;
    }
    // missing(i) from memory alone (no interpreter: safe on a second thread while the caller holds the GIL):
    // 1 missing, 0 complete, 2 when an element's type is left to pandas.
    int missing_by_memory(size_t i) const {
        bool m = false;
        for (const double *col : doubles_) m |= std::isnan(col[i]);
        for (const float *col : floats_) m |= std::isnan(col[i]);
        for (const bool *col : masks_) m |= col[i];
        int undecided = 0;
        for (PyObject *const *col : objects_) {
            const int q = quick_missing(col[i]);
            m |= q == 1;
            undecided |= q == 2;
        }
        return undecided ? 2 : m ? 1 : 0;
    }
    // Clears the flags of the records that miss a value.
    void clear(bool *flags, size_t n) const {
        for (const double *col : doubles_)
            for (size_t i = 0; i < n; ++i) flags[i] &= !std::isnan(col[i]);
        for (const float *col : floats_)
            for (size_t i = 0; i < n; ++i) flags[i] &= !std::isnan(col[i]);
        for (const bool *col : masks_)
            for (size_t i = 0; i < n; ++i) flags[i] &= !col[i];
        for (PyObject *const *col : objects_)
            for (size_t i = 0; i < n; ++i) {
                if (i + 64 < n) __builtin_prefetch(col[i + 64], 0, 3);
                if (object_missing(col[i])) flags[i] = false;
            }
    }

private:
    std::vector<py::array> owners_;
    std::vector<const double *> doubles_;
    std::vector<const float *> floats_;
    std::vector<const bool *> masks_;
    std::vector<PyObject *const *> objects_;
};

}  // namespace vk
