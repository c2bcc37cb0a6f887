// Columns of texts kept away from pandas' all-text hash table when a text holds a lone surrogate.
//
// pandas 1.5.3 hashes an object array made only of texts (no missing value among them) with a table that
// keys each text by its UTF-8 form. A text with a lone surrogate has none: the table takes the form of a
// temporary that it has already freed, so it reads freed memory and can take distinct such texts for one.
// That table sits behind `unique`, `nunique`, `factorize`, `groupby` and category types (not behind
// `value_counts`, `isin` or `duplicated`). For a column holding such a text these helpers give pandas' answer
// from its general table for objects, which compares with `==`: the table pandas itself takes as soon as a
// column also holds a value that is not a text. Other columns stay with pandas' own call.
#pragma once

#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <vk/classes.hpp>
#include <vk/nultext.hpp>

#include <utility>
#include <vector>

namespace vk {
namespace py = pybind11;

namespace detail {

struct ObjectTable {
    py::object table, safe_sort, series, index, string_dtype, object_dtype, frame, concat, categorical_dtype, nan;
};

inline const ObjectTable &object_table() {
    static ObjectTable *t = [] {
        py::object pd = py::module_::import("pandas");
        return new ObjectTable{py::module_::import("pandas._libs.hashtable").attr("PyObjectHashTable"),
                               py::module_::import("pandas.core.algorithms").attr("safe_sort"),
                               pd.attr("Series"), pd.attr("Index"), pd.attr("StringDtype"),
                               py::module_::import("builtins").attr("object"), pd.attr("DataFrame"),
                               pd.attr("concat"), pd.attr("CategoricalDtype"), py::float_(NAN)};
    }();
    return *t;
}

}  // namespace detail

// The values of `column` as one object array when pandas would hash them with its all-text table and one
// of them is a text with a lone surrogate (with `nul`, also a text holding a NUL, which that table ends
// early); null otherwise. `column` is a NumPy array, Series or Index; only arrays of objects or texts and
// pandas' own text type can reach that table, anything else (numbers, categories) gives null at once.
inline py::object texts_for_object_table(const py::object &column, bool nul = false) {
    const auto &t = detail::object_table();
    py::object values;
    if (py::isinstance<py::array>(column)) {
        values = column;
    } else if (py::isinstance(column, t.series) || py::isinstance(column, t.index)) {
        py::object dtype = column.attr("dtype");
        if (py::isinstance<py::dtype>(dtype)) {
            const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
            if (kind == 'O' || kind == 'U') values = column.attr("to_numpy")();
        } else if (py::isinstance(dtype, t.string_dtype) && py::str(dtype.attr("storage")).equal(py::str("python"))) {
            values = column.attr("to_numpy")(py::arg("dtype") = t.object_dtype);
        }
    }
    if (!values) return {};
    py::array arr = py::array::ensure(values);  // null, with no error left set, for what is no array
    if (!arr || arr.ndim() != 1) return {};
    const char kind = arr.dtype().kind();
    if (kind != 'O' && kind != 'U') return {};
    if (kind == 'U') arr = py::array(arr.attr("astype")(t.object_dtype));
    if (!holds_non_c_text(arr, nul)) return {};
    return arr;
}

// pandas' `factorize(objects, sort=sort)` of a one-dimensional object array, hashed by its general table:
// (codes, uniques), missing values coded -1 and left out of the uniques; sorted as pandas sorts them.
inline std::pair<py::object, py::object> factorize_by_equality(const py::object &objects, bool sort) {
    const auto &t = detail::object_table();
    py::object table = t.table(py::len(objects));
    auto [uniques, codes] = unpack2(table.attr("factorize")(objects));
    if (sort && py::len(uniques) > 0) {
        auto sorted = unpack2(t.safe_sort(uniques, codes, py::arg("na_sentinel") = -1, py::arg("assume_unique") = true,
                                          py::arg("verify") = false));
        uniques = sorted.first;
        codes = sorted.second;
    }
    return {codes, uniques};
}

// pandas' `unique(objects)` of a one-dimensional object array (missing values kept), by its general table.
inline py::object unique_by_equality(const py::object &objects) {
    py::object table = detail::object_table().table(py::len(objects));
    return table.attr("unique")(objects);
}

// The categories pandas gives `column.astype("category")`: its distinct values without the missing ones,
// sorted, or in order of appearance where they do not sort.
inline py::object categories_by_equality(const py::object &objects) {
    try {
        return factorize_by_equality(objects, true).second;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
    return factorize_by_equality(objects, false).second;
}

// A selection by a label that several columns share (a repeated label, or the first level of a MultiIndex)
// is a data frame: pandas then hashes each of its columns. The helpers below take a Series or such a frame.
inline bool is_frame(const py::handle &o) { return py::isinstance(o, detail::object_table().frame); }

// Column `i` of a frame, by position (its label may be shared).
inline py::object column_at(const py::object &frame, py::ssize_t i) {
    py::object all = py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
    if (!all) throw py::error_already_set();
    return frame.attr("iloc")[py::make_tuple(all, py::int_(i))];
}

// The columns of a frame, by position, that hold a text pandas' all-text table cannot take: (position, its
// values as one object array). Empty for a frame without such texts.
inline std::vector<std::pair<py::ssize_t, py::object>> frame_texts_for_object_table(const py::object &frame) {
    std::vector<std::pair<py::ssize_t, py::object>> found;
    const py::ssize_t n = py::len(frame.attr("columns"));
    for (py::ssize_t i = 0; i < n; ++i)
        if (py::object objects = texts_for_object_table(column_at(frame, i))) found.emplace_back(i, objects);
    return found;
}

// `f(column)` for each column of a frame, by position.
template <class F>
py::list map_columns(const py::object &frame, F f) {
    py::list results;
    const py::ssize_t n = py::len(frame.attr("columns"));
    for (py::ssize_t i = 0; i < n; ++i) results.append(f(column_at(frame, i)));
    return results;
}

// `column.astype("category")`, for a Series or a frame. For a column with a lone surrogate the categories
// are found by equality; the codes then come from an index of the categories, off pandas' all-text table.
// A frame is converted column by column and put together again as pandas does it.
inline py::object astype_category(const py::object &column) {
    const auto &t = detail::object_table();
    if (is_frame(column)) {
        if (frame_texts_for_object_table(column).empty()) return column.attr("astype")("category");
        py::list results = map_columns(column, astype_category);
        py::object result = column.attr("_constructor")(t.concat(results, py::arg("axis") = 1, py::arg("copy") = false));
        result.attr("columns") = column.attr("columns");
        return result.attr("__finalize__")(column, py::arg("method") = "astype");
    }
    if (py::object texts = texts_for_object_table(column))
        return column.attr("astype")(t.categorical_dtype(categories_by_equality(texts)));
    return column.attr("astype")("category");
}

// `series.nunique()`, or for a frame its per-column counts as `frame.nunique()` gives them.
inline py::object nunique(const py::object &series) {
    const auto &t = detail::object_table();
    if (is_frame(series)) {
        if (frame_texts_for_object_table(series).empty()) return series.attr("nunique")();
        return t.series(map_columns(series, nunique), py::arg("index") = series.attr("columns"), py::arg("dtype") = "int64");
    }
    if (py::object objects = texts_for_object_table(series))
        return py::int_(py::len(factorize_by_equality(objects, false).second));
    return series.attr("nunique")();
}

// `values.value_counts(**kwargs)`. A Series counts off pandas' all-text table; a frame groups its rows, so
// each column with a lone surrogate is replaced by the codes of its values, sorted as groupby sorts them
// (a missing value stays missing), and the counted codes are read back as their values.
inline py::object value_counts(const py::object &values, const py::kwargs &kwargs = {}) {
    if (!is_frame(values)) return values.attr("value_counts")(**kwargs);
    auto found = frame_texts_for_object_table(values);
    if (found.empty()) return values.attr("value_counts")(**kwargs);
    const auto &t = detail::object_table();
    py::object np = py::module_::import("numpy");
    py::object coded = values.attr("copy")();
    struct Coded {
        py::ssize_t at;
        py::object uniques, dtype;
    };
    std::vector<Coded> coded_columns;
    for (auto &[i, objects] : found) {
        auto [codes, uniques] = factorize_by_equality(objects, true);
        py::object missing = codes.attr("__lt__")(0);
        if (truth(missing.attr("any")())) codes = np.attr("where")(missing, t.nan, codes);
        coded_columns.push_back({i, uniques, column_at(values, i).attr("dtype")});
        coded.attr("isetitem")(py::int_(i), codes);
    }
    py::object counts = coded.attr("value_counts")(**kwargs);
    // The index holds one level per column, in column order (a MultiIndex, also for one column).
    py::object index = counts.attr("index");
    for (const Coded &c : coded_columns) {
        py::object level = index.attr("levels")[py::int_(c.at)];
        py::list back;
        for (py::handle code : level) back.append(c.uniques[py::int_(static_cast<py::ssize_t>(code.cast<double>()))]);
        // In the column's own dtype (objects, or pandas' text type), as pandas gives the level.
        py::object as_index = t.index(back, py::arg("dtype") = c.dtype, py::arg("name") = level.attr("name"));
        index = index.attr("set_levels")(as_index, py::arg("level") = py::int_(c.at), py::arg("verify_integrity") = false);
    }
    counts.attr("index") = index;
    return counts;
}

// What `frame.groupby(label)` groups by: the label itself, or for a column with a lone surrogate the codes
// of its values, sorted as groupby sorts them (a missing value in no group), each code read back as its value.
struct Grouping {
    py::object by;
    py::object values;  // null, or the group values by code

    py::object value_of(const py::handle &key) const {
        if (!values) return py::reinterpret_borrow<py::object>(key);
        return values[py::int_(py::reinterpret_borrow<py::object>(key))];
    }
};

inline Grouping grouping(const py::object &frame, const py::object &label) {
    py::object objects = texts_for_object_table(frame[label]);
    if (!objects) return {label, {}};
    auto [codes, uniques] = factorize_by_equality(objects, true);
    py::object np = py::module_::import("numpy");
    // groupby leaves out missing keys, not -1: the codes of missing values become NaN.
    py::object missing = codes.attr("__lt__")(0);
    if (truth(missing.attr("any")())) codes = np.attr("where")(missing, np.attr("nan"), codes);
    return {codes, uniques};
}

}  // namespace vk
