// The marking step that ends every check: the result records whose "scoring_id" occurs among those of the
// flagged payload records, found as pandas `isin` finds them.
//
// Integer ids and text ids (exact `str` objects) are matched here by value through a hash set of the
// flagged ids; any other combination of dtypes or element types is left to pandas' `isin`.
#pragma once

#include <Python.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <vk/textmemo.hpp>
#include <kernels/workers.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vk {
namespace py = pybind11;

// Starts loading an object's first bytes (type, length, cached hash) into the cache; a null pointer is
// allowed and ignored by the processor. Into every cache level: a non-temporal hint keeps the line out of
// the outer caches, so the object's second line and its neighbours (sharing lines) are fetched again.
inline void prefetch(const void *p) { __builtin_prefetch(p, 0, 3); }

// How many elements ahead the object loops ask for: enough loads in flight to cover memory latency.
inline constexpr size_t prefetch_ahead = 64;

// Python `str` objects by value: the canonical representation of equal texts has the same kind and length,
// so equality is a byte comparison. Python caches a text's hash in the object, so hashing a text twice
// costs one read. The set borrows its elements: the caller keeps them alive.
class TextSet {
public:
    explicit TextSet(size_t expected) {
        size_t cap = 16;
        while (cap < expected * 2) cap <<= 1;
        slots_.assign(cap, Slot{});
    }
    // Returns false (and adds nothing) when `s` is not an exact str or cannot be hashed.
    bool insert(PyObject *s) {
        Py_hash_t h;
        if (!hash_of(s, h)) return false;
        Slot &slot = find_slot(s, h);
        if (slot.obj == nullptr) slot = Slot{s, h};
        const uint64_t b = static_cast<uint64_t>(h) & (bits_.size() * 64 - 1);
        bits_[b >> 6] |= uint64_t(1) << (b & 63);
        return true;
    }
    // 1 found, 0 not found, -1 when `s` is not an exact str.
    int contains(PyObject *s) {
        Py_hash_t h;
        if (!hash_of(s, h)) return -1;
        // Most texts are not in the set: a small bit table (cache-resident) answers them without a probe.
        const uint64_t b = static_cast<uint64_t>(h) & (bits_.size() * 64 - 1);
        if (!((bits_[b >> 6] >> (b & 63)) & 1)) return 0;
        return find_slot(s, h).obj != nullptr;
    }

    // contains() for a text whose hash Python has already stored, from memory alone (no interpreter, so
    // safe on a second thread while the caller holds the GIL); -1 for anything else.
    int contains_stored(PyObject *s) const {
        if (s == nullptr || Py_TYPE(s) != &PyUnicode_Type || !PyUnicode_IS_READY(s)) return -1;
        const Py_hash_t h = reinterpret_cast<PyASCIIObject *>(s)->hash;
        if (h == -1) return -1;
        const uint64_t b = static_cast<uint64_t>(h) & (bits_.size() * 64 - 1);
        if (!((bits_[b >> 6] >> (b & 63)) & 1)) return 0;
        return find_slot(s, h).obj != nullptr;
    }

private:
    struct Slot {
        PyObject *obj = nullptr;
        Py_hash_t hash = 0;
    };
    static bool hash_of(PyObject *s, Py_hash_t &h) {
        if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_READY(s)) return false;
        h = text_hash(s);  // cached in the object after the first time
        if (h == -1) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    size_t slot_index(PyObject *s, Py_hash_t h) const {
        const size_t mask = slots_.size() - 1;
        size_t i = static_cast<size_t>(static_cast<uint64_t>(h) * 0x9E3779B97F4A7C15ull >> 20) & mask;
        while (slots_[i].obj != nullptr && !(slots_[i].hash == h && same_text(slots_[i].obj, s))) i = (i + 1) & mask;
        return i;
    }
    Slot &find_slot(PyObject *s, Py_hash_t h) { return slots_[slot_index(s, h)]; }
    const Slot &find_slot(PyObject *s, Py_hash_t h) const { return slots_[slot_index(s, h)]; }
    std::vector<Slot> slots_;
    std::vector<uint64_t> bits_ = std::vector<uint64_t>(1 << 14);  // 2**20 bits
};

// Whole numbers by value, in an open-addressing table.
class IntSet {
public:
    explicit IntSet(size_t expected) {
        size_t cap = 16;
        while (cap < expected * 2) cap <<= 1;
        keys_.assign(cap, 0);
        used_.assign(cap, 0);
    }
    void insert(int64_t k) {
        size_t i = probe(k);
        keys_[i] = k;
        used_[i] = 1;
    }
    bool contains(int64_t k) const { return used_[probe(k)] != 0; }

private:
    size_t probe(int64_t k) const {
        const size_t mask = keys_.size() - 1;
        size_t i = static_cast<size_t>((static_cast<uint64_t>(k) * 0x9E3779B97F4A7C15ull) >> 20) & mask;
        while (used_[i] && keys_[i] != k) i = (i + 1) & mask;
        return i;
    }
    std::vector<int64_t> keys_;
    std::vector<char> used_;
};

namespace detail {

inline char numpy_kind(const py::object &series) {
    py::object dtype = series.attr("dtype");
    if (!py::isinstance(dtype, py::module_::import("numpy").attr("dtype"))) return '\0';
    std::string kind = py::str(dtype.attr("kind"));
    return kind.empty() ? '\0' : kind[0];
}

// The series' values as a C-contiguous 1-d array of `T`, without a copy where its memory already is one.
template <class T>
py::array_t<T, py::array::c_style | py::array::forcecast> values_as(const py::object &series, size_t n) {
    auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(series.attr("to_numpy")());
    if (!a || a.ndim() != 1 || static_cast<size_t>(a.shape(0)) != n) throw py::value_error("unexpected column shape");
    return a;
}

inline py::array objects_of(const py::object &series, size_t n) {
    py::array a = py::array::ensure(series.attr("to_numpy")(), py::array::c_style);
    if (!a || a.ndim() != 1 || static_cast<size_t>(a.shape(0)) != n || a.dtype().kind() != 'O')
        throw py::value_error("unexpected column shape");
    return a;
}

// rows[i] = result id i occurs among the flagged payload ids; false when pandas must decide.
inline bool match_ids(const py::object &pids, const py::object &rids, const bool *flags, size_t n, bool *rows,
                      size_t m) {
    const char pk = numpy_kind(pids), rk = numpy_kind(rids);
    if (py::len(pids) != n || py::len(rids) != m) return false;
    size_t flagged = 0;
    for (size_t i = 0; i < n; ++i) flagged += flags[i];
    if (pk == 'i' && rk == 'i') {
        auto p = values_as<int64_t>(pids, n);
        auto r = values_as<int64_t>(rids, m);
        const int64_t *pv = p.data(), *rv = r.data();
        py::gil_scoped_release nogil;
        IntSet set(flagged);
        for (size_t i = 0; i < n; ++i)
            if (flags[i]) set.insert(pv[i]);
        for (size_t i = 0; i < m; ++i) rows[i] = set.contains(rv[i]);
        return true;
    }
    if (pk == 'O' && rk == 'O') {
        py::array p = objects_of(pids, n), r = objects_of(rids, m);
        PyObject *const *pv = static_cast<PyObject *const *>(p.data());
        PyObject *const *rv = static_cast<PyObject *const *>(r.data());
        TextSet set(flagged);
        for (size_t i = 0; i < n; ++i)
            if (flags[i] && (pv[i] == nullptr || !set.insert(pv[i]))) return false;
        // Texts whose hash is stored are decided from memory alone, on two threads when a core is spare;
        // the rest (hashes not yet computed, other elements) afterwards by the interpreter.
        size_t undecided[2] = {0, 0};
        const TextSet &known = set;
        kern::split_in_two(m, [&](size_t lo, size_t hi) {
            size_t left = 0;
            for (size_t i = lo; i < hi; ++i) {
                if (i + prefetch_ahead < hi) prefetch(rv[i + prefetch_ahead]);
                const int found = known.contains_stored(rv[i]);
                rows[i] = found > 0;
                left += found < 0;
            }
            undecided[lo == 0 ? 0 : 1] = left;
        }, kern::two_threads_pay(m));
        if (undecided[0] + undecided[1] == 0) return true;
        for (size_t i = 0; i < m; ++i) {
            if (i + prefetch_ahead < m) prefetch(rv[i + prefetch_ahead]);
            int found = known.contains_stored(rv[i]);  // its hash may have been stored meanwhile
            if (found < 0) found = rv[i] == nullptr ? -1 : set.contains(rv[i]);
            if (found < 0) return false;  // an element that is no text: pandas decides
            rows[i] = found != 0;
        }
        return true;
    }
    return false;
}

}  // namespace detail

// Writes 1 under `id` in every record of `result_df` whose "scoring_id" occurs among the "scoring_id" values
// of the payload records with flags[i] (one flag per payload record, by position, so records sharing an
// index label are told apart). Both "scoring_id" lookups come before the frame is touched, so a missing
// one leaves it unchanged.
inline void mark_records(const py::object &payload, const py::object &result_df, const bool *flags, size_t n,
                         const py::object &id) {
    py::object pids = payload["scoring_id"];
    py::object rids = result_df["scoring_id"];
    const size_t m = py::len(result_df);
    py::array_t<bool> rows(static_cast<py::ssize_t>(m));
    py::object selector;
    bool by_position = detail::match_ids(pids, rids, flags, n, rows.mutable_data(), m);
    if (by_position) {
        selector = rows;
    } else {
        // The ids stay a Series so isin compares them as pandas does (a datetime id still meets its Timestamp).
        py::array_t<bool> f(static_cast<py::ssize_t>(n));
        std::memcpy(f.mutable_data(), flags, n);
        selector = rids.attr("isin")(pids[f]);
    }
    py::module_ pd = py::module_::import("pandas");
    py::object labels = result_df.attr("columns");
    const int has = PySequence_Contains(labels.ptr(), id.ptr());
    if (has < 0) throw py::error_already_set();
    if (has == 0 && m > 0 && Py_IS_TYPE(result_df.ptr(), reinterpret_cast<PyTypeObject *>(pd.attr("DataFrame").ptr())) &&
        !py::isinstance(labels, pd.attr("MultiIndex"))) {
        // A new column: what the `loc` assignment below would add (missing values, 1.0 in the selected rows),
        // set as one column. `loc` would first merge every column of the frame into one block, a copy of the
        // whole result frame per new mark; merged here only once the frame is fragmented.
        if (!by_position) {
            rows = py::array_t<bool>::ensure(selector.attr("to_numpy")(py::arg("dtype") = "bool"));
            if (!rows || static_cast<size_t>(rows.size()) != m) throw py::value_error("unexpected mark shape");
        }
        py::array_t<double> marks(static_cast<py::ssize_t>(m));
        double *v = marks.mutable_data();
        const bool *r = rows.data();
        for (size_t i = 0; i < m; ++i) v[i] = r[i] ? 1.0 : NAN;
        py::object manager = py::getattr(result_df, "_mgr", py::none());
        if (!manager.is_none() && py::len(py::getattr(manager, "blocks", py::tuple())) >= 100)
            result_df.attr("_consolidate_inplace")();
        result_df.attr("__setitem__")(id, marks);
        return;
    }
    result_df.attr("loc")[py::make_tuple(selector, id)] = py::int_(1);
}

}  // namespace vk
