// Payload column values as ids of learnt categories, for the batch checks: one pass in C++, the numeric
// loop without the GIL. Categories match by meaning (keys.hpp), so keys that became text in JSON still
// match the payload's numbers.
#pragma once

#include <vk/colcheck.hpp>
#include <vk/keys.hpp>

#include <cmath>
#include <cstdint>
#include <vector>

namespace vk {

constexpr uint32_t no_category = UINT32_MAX;

// The id of every element among `known` (no_category for a missing value or an unknown category).
inline std::vector<uint32_t> category_ids(const py::object &series, const ValueMap<uint32_t> &known) {
    ColumnView col = ColumnView::of(series);
    std::vector<uint32_t> ids(col.size, no_category);
    if (col.numeric) {
        const double *x = col.nums.data();
        const size_t n = col.size;
        py::gil_scoped_release nogil;
        for (size_t i = 0; i < n; ++i) {
            const uint32_t *id = std::isnan(x[i]) ? nullptr : known.find_number(x[i]);
            if (id) ids[i] = *id;
        }
        return ids;
    }
    IdentityCache<uint32_t> cache;
    for (size_t i = 0; i < col.size; ++i)
        ids[i] = cache.get(col.object_at(i), [&known](PyObject *o) {
            const uint32_t *id = find_category(known, o);
            return id ? *id : no_category;
        });
    return ids;
}

// Missing values of a payload column (None, NaN, pandas' NA and NaT), by pandas' own test.
inline std::vector<char> missing_of(const py::object &series) {
    auto a = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(
        series.attr("isna")().attr("to_numpy")(py::arg("dtype") = "bool"));
    if (!a || a.ndim() != 1) throw py::value_error("payload column is not one-dimensional");
    return std::vector<char>(a.data(), a.data() + a.shape(0));
}

// result_df[id] |= marks, by position: the check entry put the column on the payload's row labels.
inline void or_into(const py::object &result_df, const py::object &id, const std::vector<char> &marks) {
    py::object current = result_df.attr("__getitem__")(id).attr("to_numpy")(py::arg("dtype") = "bool");
    auto cur = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(current);
    if (!cur || cur.ndim() != 1 || static_cast<size_t>(cur.shape(0)) != marks.size())
        throw py::value_error("result_df and payload differ in length");
    py::array_t<bool> out(static_cast<py::ssize_t>(marks.size()));
    bool *o = out.mutable_data();
    const bool *c = cur.data();
    for (size_t i = 0; i < marks.size(); ++i) o[i] = c[i] || marks[i];
    result_df.attr("__setitem__")(id, out);
}

}  // namespace vk
