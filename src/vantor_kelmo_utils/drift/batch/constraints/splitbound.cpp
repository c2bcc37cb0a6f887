// Categorical-numeric range constraint: per frequent source category, the merged bucket ranges of a
// continuous target, learnt on Spark. The check finds each payload record's category by the text form of
// its source value and tests its target against that category's widened ranges, in one typed pass.
#include <vk/bounds.hpp>
#include <vk/classes.hpp>
#include <vk/colcheck.hpp>
#include <vk/iterate.hpp>
#include <vk/keys.hpp>
#include <vk/module.hpp>
#include <vk/sparkref.hpp>

#include <kernels/intervals.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using vk::Call;
using vk::opt;
using vk::req;
using vk::kern::no_category;

namespace {

const char *const kLearnDoc =
    "Learn constraints\n"
    "\n"
    "Spark operations:\n"
    "    - Frequency counts for each source-value:target-value combination\n"
    "    - Drops null in resulting dataframe\n"
    "    - Sorts the resulting dataframe based on categories.\n"
    "\n"
    "Arguments:\n"
    "    source_column {DataColumn} -- the categorical source column\n"
    "    target_column {DataColumn} -- the continuous target column, with its split points\n"
    "    training_data {pyspark.sql.DataFrame} -- training data holding the target's bucket column\n"
    "    total_rows {int} -- number of training rows (not used)\n";

py::object steal_or_throw(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// One stored category: its key and the buffered limits of its ranges, as get_limits_with_buffer gave them.
struct Category {
    py::object key;
    std::vector<std::pair<py::object, py::object>> limits;
};

// The pandas formulation, category by category, for what the typed pass cannot mirror exactly.
void mark_plain(const py::object &payload, const py::object &result_df, const py::object &id,
                const py::object &src, const py::object &trgt, const std::vector<Category> &cats) {
    py::object str_type = py::module_::import("builtins").attr("str");
    for (const Category &cat : cats) {
        PyObject *eq = PyObject_RichCompare(
            payload.attr("__getitem__")(src).attr("astype")(str_type).ptr(), cat.key.ptr(), Py_EQ);
        py::object conditions = steal_or_throw(eq);
        for (auto &[lo, hi] : cat.limits)
            conditions = vk::py_and(conditions,
                                    vk::py_invert(payload.attr("__getitem__")(trgt).attr("between")(lo, hi)));
        result_df.attr("__setitem__")(id, vk::py_or(result_df.attr("__getitem__")(id), conditions));
    }
}

constexpr double kExact = 9007199254740992.0;  // 2**53: doubles hold every integer below it

// Whether a stored key compares with the payload's texts as the typed pass assumes: text by its content,
// None and plain numbers equal to no text. A key with an equality of its own (a text subclass, any other
// object) may equal texts the pass would never match, so only pandas' own comparison gives its answer.
bool plain_text(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    return PyUnicode_Check(o) && t->tp_richcompare == PyUnicode_Type.tp_richcompare &&
           t->tp_hash == PyUnicode_Type.tp_hash;
}
bool plain_key(PyObject *key) {
    PyTypeObject *t = Py_TYPE(key);
    return key == Py_None || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || plain_text(key);
}

// Thrown by the slot lookup for a payload text with an equality of its own: it may equal several keys, or
// keys of other content, so the records are left to pandas' comparison.
struct OwnEquality {};

// Category lookup for numeric source columns, by the value whose text form equals a stored key.
struct NumericKeys {
    vk::NumberSlots slots;
    uint32_t nan = no_category, zero = no_category, neg_zero = no_category;

    uint32_t find(double x) const {
        if (x != x) return nan;
        if (x == 0.0) return std::signbit(x) ? neg_zero : zero;
        return slots.find(x);
    }
};

// Reads the keys for a numeric source of NumPy kind `kind`; false when a key needs the general route.
bool numeric_keys(const std::vector<Category> &cats, char kind, NumericKeys &out) {
    for (size_t s = 0; s < cats.size(); ++s) {
        PyObject *key = cats[s].key.ptr();
        if (!PyUnicode_CheckExact(key)) {
            if (PyUnicode_Check(key)) return false;
            continue;  // text never equals a non-text key
        }
        const auto slot = static_cast<uint32_t>(s);
        auto text = vk::text_of(key);
        if (!text) return false;
        if (kind == 'b') {
            if (*text == "True") out.slots.insert(1.0, slot);
            if (*text == "False") out.zero = slot;
            continue;
        }
        if (kind == 'i' || kind == 'u') {
            PyObject *v = PyLong_FromUnicodeObject(key, 10);
            if (!v) {
                PyErr_Clear();
                continue;
            }
            py::object value = py::reinterpret_steal<py::object>(v);
            if (!py::str(value).equal(cats[s].key)) continue;  // str() of no integer gives this text
            double d = PyLong_AsDouble(v);
            if (d == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            if (!(std::fabs(d) < kExact)) return false;
            if (d == 0.0)
                out.zero = slot;
            else
                out.slots.insert(d, slot);
            continue;
        }
        // float64: the key must be the repr of the float it reads as.
        PyObject *f = PyFloat_FromString(key);
        if (!f) {
            PyErr_Clear();
            continue;
        }
        py::object value = py::reinterpret_steal<py::object>(f);
        if (!py::repr(value).equal(cats[s].key)) continue;
        const double d = PyFloat_AS_DOUBLE(f);
        if (d != d)
            out.nan = slot;
        else if (d == 0.0)
            (std::signbit(d) ? out.neg_zero : out.zero) = slot;
        else
            out.slots.insert(d, slot);
    }
    out.slots.prepare();
    return true;
}

// Text keys by content, looked up without a Python call: the payload's text objects carry their own
// hash, and equal text means equal length, kind and code points.
class TextKeys {
public:
    // False when a key is text of a type of its own (its hash or equality may be its own too).
    bool build(const std::vector<Category> &cats) {
        size_t cap = 16;
        while (cap < cats.size() * 2) cap *= 2;
        table_.assign(cap, Entry{});
        mask_ = cap - 1;
        for (size_t s = 0; s < cats.size(); ++s) {
            PyObject *key = cats[s].key.ptr();
            if (!PyUnicode_Check(key)) continue;  // only text equals the text forms
            if (!PyUnicode_CheckExact(key)) return false;
            if (PyUnicode_READY(key) < 0) throw py::error_already_set();
            const Py_hash_t h = PyObject_Hash(key);
            if (h == -1) throw py::error_already_set();
            size_t i = static_cast<size_t>(h) & mask_;
            while (table_[i].key && !(table_[i].hash == h && equal(table_[i].key, key))) i = (i + 1) & mask_;
            if (!table_[i].key)  // a repeated key keeps its first
                table_[i] = Entry{h, key, static_cast<const char *>(PyUnicode_DATA(key)), PyUnicode_GET_LENGTH(key),
                                  PyUnicode_KIND(key), static_cast<uint32_t>(s)};
        }
        return true;
    }
    // `o` must be exact text.
    uint32_t find(PyObject *o) const {
        if (PyUnicode_READY(o) < 0) throw py::error_already_set();  // text made by the old C API
        Py_hash_t h = reinterpret_cast<PyASCIIObject *>(o)->hash;
        if (h == -1) {
            h = PyObject_Hash(o);
            if (h == -1) throw py::error_already_set();
        }
        for (size_t i = static_cast<size_t>(h) & mask_; table_[i].key; i = (i + 1) & mask_)
            if (table_[i].hash == h && (table_[i].key == o || equal(table_[i], o))) return table_[i].slot;
        return no_category;
    }

private:
    struct Entry {
        Py_hash_t hash = 0;
        PyObject *key = nullptr;
        // The key's text as read once: every record of a payload is a new text object to compare with it.
        const char *data = nullptr;
        Py_ssize_t length = 0;
        unsigned kind = 0;
        uint32_t slot = no_category;
    };
    static bool equal(PyObject *a, PyObject *b) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
        if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
        return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
    }
    static bool equal(const Entry &e, PyObject *o) {
        if (PyUnicode_GET_LENGTH(o) != e.length || PyUnicode_KIND(o) != e.kind) return false;
        return same_bytes(e.data, static_cast<const char *>(PyUnicode_DATA(o)), static_cast<size_t>(e.length) * e.kind);
    }
    // Category labels are short: up to 16 bytes are compared by two overlapping word loads, with no call.
    static bool same_bytes(const char *a, const char *b, size_t n) {
        if (n > 16) return std::memcmp(a, b, n) == 0;
        if (n >= 8) return same_words<uint64_t>(a, b, n);
        if (n >= 4) return same_words<uint32_t>(a, b, n);
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    // The first and the last word of n bytes, sizeof(W) <= n.
    template <class W>
    static bool same_words(const char *a, const char *b, size_t n) {
        W x[2], y[2];
        std::memcpy(&x[0], a, sizeof(W));
        std::memcpy(&x[1], a + n - sizeof(W), sizeof(W));
        std::memcpy(&y[0], b, sizeof(W));
        std::memcpy(&y[1], b + n - sizeof(W), sizeof(W));
        return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
    }
    std::vector<Entry> table_;
    size_t mask_ = 0;
};

// Slots of an object column by the text that astype(str) gives each value: text stays itself, floats
// (NumPy's included) take str(), everything else format(value, ""). Filled block by block with the GIL
// held; nothing is remembered between blocks, so the GIL may be let go in between.
class ObjectSlots {
public:
    ObjectSlots(const py::object &series, const std::vector<Category> &cats) {
        for (size_t s = 0; s < cats.size(); ++s) {
            // Only text can equal the text forms; a key stored twice keeps its first category (it is one key).
            if (PyUnicode_Check(cats[s].key.ptr()) && !by_text_.contains(cats[s].key))
                by_text_[cats[s].key] = py::int_(s);
        }
        objs_ = py::array::ensure(series.attr("to_numpy")(py::arg("dtype") = "object"), py::array::c_style);
        // Read below as object pointers: a column whose `to_numpy` ignores the asked dtype must not get there.
        if (!objs_ || objs_.ndim() != 1 || objs_.dtype().kind() != 'O')
            throw py::value_error("payload column is not a one-dimensional object array");
        plain_keys_ = text_keys_.build(cats);
        floating_ = py::module_::import("numpy").attr("floating");
    }
    size_t size() const { return static_cast<size_t>(objs_.shape(0)); }

    void fill(size_t begin, size_t end, uint32_t *out) const {
        if (by_text_.empty()) {
            std::fill(out, out + (end - begin), no_category);
            return;
        }
        // Made at the first value that needs it: a column of texts and None never does, and the cache's
        // tables cost their clearing and release in every block.
        std::optional<vk::IdentityCache<uint32_t>> cache;
        PyObject *const *data = reinterpret_cast<PyObject *const *>(objs_.data());
        // `last` is compared by address. Exact text against plain text keys is looked up by C code alone, so
        // the column keeps it alive until the next record is read: no reference is taken per record. Any
        // other value is held while it is `last`, as its lookup runs Python code (str, format, a key's
        // equality) that may replace it in the column and hand its address to a new value.
        PyObject *last = nullptr;
        py::object held;
        uint32_t last_slot = no_category;
        // None reads as "None" by C code alone and outlives the check: looked up once, with no cache.
        std::optional<uint32_t> none_slot;
        constexpr size_t ahead = 32;  // one object per record, scattered over the heap: fetch them early
        for (size_t i = begin; i < end; ++i) {
            if (i + ahead < end && data[i + ahead]) {
                const char *p = reinterpret_cast<const char *>(data[i + ahead]);
                __builtin_prefetch(p);
                __builtin_prefetch(p + 64);
            }
            PyObject *o = data[i] ? data[i] : Py_None;
            if (o != last) {
                if (plain_keys_ && PyUnicode_CheckExact(o)) {
                    last_slot = text_keys_.find(o);
                } else if (o == Py_None) {
                    if (!none_slot) none_slot = text_slot(o);
                    last_slot = *none_slot;
                } else {
                    held = py::reinterpret_borrow<py::object>(o);  // taken before the previous one is dropped
                    if (PyUnicode_CheckExact(o))
                        last_slot = lookup(o);
                    else
                        last_slot = (cache ? *cache : cache.emplace()).get(o, [&](PyObject *x) {
                            return text_slot(x);
                        });
                }
                last = o;
            }
            out[i - begin] = last_slot;
        }
    }

private:
    uint32_t lookup(PyObject *text) const {
        PyObject *v = PyDict_GetItemWithError(by_text_.ptr(), text);
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return no_category;
        }
        return static_cast<uint32_t>(PyLong_AsUnsignedLong(v));
    }
    uint32_t text_slot(PyObject *x) const {
        if (PyUnicode_Check(x)) {
            if (!plain_text(x)) throw OwnEquality{};
            return lookup(x);
        }
        int is_float = PyFloat_Check(x) ? 1 : PyObject_IsInstance(x, floating_.ptr());
        if (is_float < 0) throw py::error_already_set();
        py::object text = steal_or_throw(is_float ? PyObject_Str(x) : PyObject_Format(x, py::str("").ptr()));
        if (!plain_text(text.ptr())) throw OwnEquality{};
        return lookup(text.ptr());
    }

    py::dict by_text_;
    py::array objs_;
    TextKeys text_keys_;
    bool plain_keys_ = false;
    py::object floating_;
};

}  // namespace

VK_MODULE(splitbound, "vantor_kelmo_utils.drift.batch.constraints.splitbound") {
    py::object DataConstraint = vk::bind_range_names(m);
    py::module_ mod = m;

    vk::ClassBuilder b(m, "CategoricalNumericRangeConstraint", py::make_tuple(DataConstraint));
    b.method("__init__", {}, [mod](Call &c) {
        mod.attr("DataConstraint").attr("__init__")(c.self, mod.attr("ConstraintName").attr("CAT_NUM_RANGE_CONSTRAINT"),
                                                     mod.attr("ConstraintKind").attr("TWO_COLUMN"));
        c.self.attr("source_column") = py::none();
        c.self.attr("target_column") = py::none();
        c.self.attr("content") = py::dict();
        return py::none();
    });

    b.method(
        "learn_constraints",
        {req("source_column"), req("target_column"), req("training_data"), req("total_rows")},
        [mod](Call &c) {
            py::object self = c.self, source = c[0], target = c[1], data = c[2];
            py::object src = source.attr("name"), trgt = target.attr("name");
            self.attr("source_column") = src;
            self.attr("target_column") = trgt;
            py::list columns;
            columns.append(src);
            columns.append(trgt);
            self.attr("columns") = columns;
            self.attr("generate_id")();
            py::object content = self.attr("content");
            content.attr("__setitem__")("source_column", src);
            content.attr("__setitem__")("target_column", trgt);

            py::object counts = source.attr("value_counts");
            PyObject *lim = PyNumber_Multiply(py::float_(0.02).ptr(), source.attr("count").ptr());
            py::object threshold = steal_or_throw(lim);
            PyObject *keep = PyObject_RichCompare(counts.ptr(), threshold.ptr(), Py_GE);
            py::object categories =
                counts.attr("__getitem__")(steal_or_throw(keep)).attr("index").attr("tolist")();
            if (py::len(categories) == 0) return py::none();

            py::object bucket_col = py::str("{}_buckets").attr("format")(trgt);
            py::object splits = target.attr("splits");
            const Py_ssize_t n_splits = PyObject_Size(splits.ptr());
            if (n_splits < 0) throw py::error_already_set();
            py::list buckets;
            for (Py_ssize_t i = 0; i + 1 < n_splits; ++i) {
                py::object lo = splits.attr("__getitem__")(i), hi = splits.attr("__getitem__")(i + 1);
                for (const py::object &v : {lo, hi}) {
                    double d = PyFloat_AsDouble(v.ptr());
                    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                    // Infinite split points make infinite spans that no merge distance can work with.
                    if (!std::isfinite(d)) return py::none();
                }
                buckets.append(py::make_tuple(lo, hi));
            }

            py::object F = py::module_::import("pyspark.sql.functions");
            py::str qs(vk::spark_quoted(src)), qb(vk::spark_quoted(bucket_col));
            py::list subset, order;
            subset.append(qb);
            order.append(F.attr("col")(qs));
            order.append(F.attr("col")(qb));
            py::object table = data.attr("where")(F.attr("col")(qs).attr("isin")(categories))
                                   .attr("groupBy")(F.attr("col")(qs), F.attr("col")(qb))
                                   .attr("count")()
                                   .attr("dropna")(py::arg("subset") = subset)
                                   .attr("sort")(order)
                                   .attr("toPandas")();

            py::dict stored;
            content.attr("__setitem__")("ranges", stored);
            auto sources = py::array::ensure(table.attr("__getitem__")(src).attr("to_numpy")(), py::array::c_style);
            if (!sources) throw py::value_error("source column is not an array");
            auto bucket = vk::as_doubles(table.attr("__getitem__")(bucket_col));
            // Counts as exact integers, as int() gives them, not through a double.
            py::list count = table.attr("__getitem__")("count").attr("tolist")();
            // Rows grouped by source value, in order of first appearance.
            py::dict groups;
            py::object Range = mod.attr("Range");
            const auto n_buckets = static_cast<double>(py::len(buckets));
            for (py::ssize_t i = 0; i < bucket.shape(0); ++i) {
                const double k = bucket.at(i);
                // Missing targets fall into Spark's extra bucket past the last split pair: no range.
                if (!(k >= 0.0 && k < n_buckets) || std::floor(k) != k) continue;
                py::object value = sources.attr("__getitem__")(i);
                if (!groups.contains(value)) groups[value] = py::list();
                groups[value].attr("append")(Range(py::arg("bounds") = buckets[static_cast<size_t>(k)],
                                                   py::arg("count") = py::int_(count[static_cast<size_t>(i)])));
            }
            py::object merge_ranges = mod.attr("merge_ranges");
            // The pairs as owned tuples: merging runs the range class's code, which may reach the groups.
            py::list entries = py::reinterpret_steal<py::list>(PyDict_Items(groups.ptr()));
            if (!entries) throw py::error_already_set();
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
                py::object entry = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(entries.ptr(), i));
                auto [value, rows] = vk::unpack2(entry);
                py::object merged = merge_ranges(rows, py::arg("is_integer") = target.attr("is_integer"),
                                                 py::arg("discard") = true);
                py::list dicts;
                for (auto r : merged) dicts.append(r.attr("to_json")());
                stored[py::str(value)] = dicts;
            }
            self.attr("constraint_learned") = true;
            return py::none();
        },
        kLearnDoc);

    b.method("_check_violations", {req("payload"), req("result_df")}, [mod](Call &c) {
        py::object self = c.self, payload = c[0], result_df = c[1];
        py::list items = vk::own_list(self.attr("content").attr("__getitem__")("ranges").attr("items")());
        if (py::len(items) == 0) return py::none();
        py::object columns = self.attr("columns");
        py::object src = columns.attr("__getitem__")(0), trgt = columns.attr("__getitem__")(1);
        py::object id = self.attr("id");
        py::object src_values = payload.attr("__getitem__")(src);

        std::vector<Category> cats;
        bool any_limit = false;
        try {
            py::object get_limits = mod.attr("get_limits_with_buffer");
            // By position, each pair held: a stored value's own code may reach this list and shrink it.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                py::object pair = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
                auto [key, list] = vk::unpack2(pair);
                Category cat{key, {}};
                for (auto d : list) {
                    py::object range = py::reinterpret_borrow<py::object>(d);
                    cat.limits.push_back(vk::unpack2(
                        get_limits(range.attr("__getitem__")("min"), range.attr("__getitem__")("max"))));
                }
                any_limit = any_limit || !cat.limits.empty();
                cats.push_back(std::move(cat));
            }
        } catch (py::error_already_set &) {
            // The categories marked before the failure stay marked, as a category-by-category check leaves them.
            mark_plain(payload, result_df, id, src, trgt, cats);
            throw;
        }

        py::object old = result_df.attr("__getitem__")(id);
        py::object trgt_values = any_limit ? payload.attr("__getitem__")(trgt) : py::object();
        const char tkind = !any_limit ? 'f' : vk::is_series(trgt_values) ? vk::typed_range_kind(trgt_values) : 0;
        const char skind = vk::is_series(src_values) ? vk::numpy_kind(src_values) : 0;
        const bool plain_keys =
            std::all_of(cats.begin(), cats.end(), [](const Category &cat) { return plain_key(cat.key.ptr()); });
        bool fast = plain_keys && vk::is_series(src_values) &&
                    (tkind == 'f' || tkind == 'i' || tkind == 'u' || tkind == 'b') && vk::is_series(old) &&
                    vk::numpy_kind(old) == 'b' && vk::same_rows(payload, result_df);
        vk::kern::CategoryIntervals intervals;
        for (const Category &cat : cats) {
            if (!fast) break;
            std::vector<vk::kern::Interval> iv;
            for (auto &[lo, hi] : cat.limits) {
                auto l = vk::limit_of(lo), h = vk::limit_of(hi);
                // An integer column meets an integer limit exactly, not through float64.
                fast = fast && l && h && !((tkind == 'i' || tkind == 'u') && (l->integral || h->integral));
                if (fast) iv.push_back({l->value, h->value});
            }
            intervals.add(std::move(iv));
        }
        if (!fast) {
            mark_plain(payload, result_df, id, src, trgt, cats);
            return py::none();
        }

        auto prev = vk::as_bools(old);
        const size_t n = static_cast<size_t>(prev.shape(0));
        py::array_t<double, py::array::c_style | py::array::forcecast> y;
        std::vector<double> no_target;
        const double *yp = nullptr;
        if (any_limit) {
            y = vk::as_doubles(trgt_values);
            if (static_cast<size_t>(y.shape(0)) != n) throw py::value_error("payload and result differ in length");
            yp = y.data();
        } else {
            no_target.assign(n, 0.0);  // never read as a range test: no category has a range
            yp = no_target.data();
        }
        py::array_t<bool> out(static_cast<py::ssize_t>(n));
        bool *op = out.mutable_data();
        const bool *pp = prev.data();

        NumericKeys numeric;
        const bool numeric_source = (skind == 'i' || skind == 'u' || skind == 'b' ||
                                     (skind == 'f' && py::int_(src_values.attr("dtype").attr("itemsize")).cast<int>() == 8)) &&
                                    numeric_keys(cats, skind, numeric);
        if (numeric_source) {
            auto x = vk::as_doubles(src_values);
            if (static_cast<size_t>(x.shape(0)) != n) throw py::value_error("payload and result differ in length");
            const double *xp = x.data();
            py::gil_scoped_release nogil;
            for (size_t i = 0; i < n; ++i) {
                const uint32_t s = numeric.find(xp[i]);
                op[i] = pp[i] | (s != no_category && !intervals.inside(s, yp[i]));
            }
        } else {
            // Text forms: object columns are read value by value; other dtypes take pandas' own astype(str).
            py::object texts = skind == 'O' ? src_values
                                             : src_values.attr("astype")(py::module_::import("builtins").attr("str"));
            ObjectSlots lookup(texts, cats);
            if (lookup.size() != n) throw py::value_error("payload and result differ in length");
            constexpr size_t block = 8192;
            std::vector<uint32_t> slots(block);
            try {
                for (size_t b = 0; b < n; b += block) {
                    const size_t e = std::min(n, b + block);
                    lookup.fill(b, e, slots.data());
                    py::gil_scoped_release nogil;
                    vk::kern::mark_outside_categories(slots.data(), yp + b, pp + b, e - b, intervals, op + b);
                }
            } catch (OwnEquality &) {
                // Nothing is set yet: the whole check goes the pandas way.
                mark_plain(payload, result_df, id, src, trgt, cats);
                return py::none();
            }
        }
        result_df.attr("__setitem__")(id, out);
        return py::none();
    });

    b.method("to_json", {}, [](Call &c) { return vk::pair_constraint_json(c.self); });
    b.method("from_json", {req("json_obj")}, [mod](Call &c) {
        mod.attr("DataConstraint").attr("from_json")(c.self, c[0]);
        py::object get = c.self.attr("content").attr("get");
        c.self.attr("source_column") = get("source_column");
        c.self.attr("target_column") = get("target_column");
        return py::none();
    });
    b.build();
}
