// Numeric range constraint: row counts per histogram bucket of a continuous column, learnt on Spark; the
// check rebuilds one interval per stored bucket, merges close ones, drops rare ones, widens them and marks
// the payload values inside none of them, in one typed pass over the payload column.
#include <vk/bounds.hpp>
#include <vk/classes.hpp>
#include <vk/freshcol.hpp>
#include <vk/iterate.hpp>
#include <vk/module.hpp>
#include <vk/sparkref.hpp>

#include <kernels/intervals.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace py = pybind11;
using vk::Call;
using vk::req;

namespace {

py::object steal_or_throw(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// A stored key as an integer, when it is one: an int, a whole float, or text that int() reads.
py::object integer_key(const py::handle &key) {
    PyObject *k = key.ptr();
    if (PyLong_Check(k)) return steal_or_throw(PyNumber_Index(k));
    if (PyUnicode_Check(k)) {
        // Most keys are texts of floats: ASCII text with a character int() never reads is no integer, and
        // is passed over without raising and clearing an error.
        if (PyUnicode_IS_ASCII(k)) {
            const char *t = static_cast<const char *>(PyUnicode_DATA(k));
            for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(k); i < n; ++i)
                if (!std::strchr(" \t\n\r\f\v+-_0123456789", t[i]) || t[i] == '\0') return py::object();
        }
        PyObject *v = PyLong_FromUnicodeObject(k, 10);
        if (!v) {
            PyErr_Clear();
            return py::object();
        }
        return py::reinterpret_steal<py::object>(v);
    }
    py::object np = py::module_::import("numpy");
    if (py::isinstance(key, np.attr("integer"))) return steal_or_throw(PyNumber_Index(k));
    if (PyFloat_Check(k) || py::isinstance(key, np.attr("floating"))) {
        double d = PyFloat_AsDouble(k);
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (std::isfinite(d) && std::floor(d) == d) return steal_or_throw(PyLong_FromDouble(d));
    }
    return py::object();
}

// float(key), with float()'s own error for text that is no number.
py::object float_key(const py::handle &key) { return steal_or_throw(PyNumber_Float(key.ptr())); }

// The pandas formulation of the marking, for payloads whose dtypes have no plain buffer, for results not
// on the payload's rows, and for a failure part-way: or-in each range, then negate when `negate`.
void mark_plain(const py::object &payload, const py::object &result_df, const py::object &id,
                const py::object &column, const std::vector<std::pair<py::object, py::object>> &limits, bool negate) {
    for (auto &[lo, hi] : limits) {
        py::object old = result_df.attr("__getitem__")(id);
        py::object inside = payload.attr("__getitem__")(column).attr("between")(lo, hi);
        result_df.attr("__setitem__")(id, vk::py_or(old, inside));
    }
    if (negate) result_df.attr("__setitem__")(id, vk::py_invert(result_df.attr("__getitem__")(id)));
}

constexpr double kExact = 9007199254740992.0;  // 2**53: doubles hold every integer below it

struct Span {
    double lo, hi;
    long long count;
};

// Rebuilding, merging and dropping the stored buckets on plain doubles: the same arithmetic as the
// Range objects and merge_ranges (buffer 0.1, discard) give for finite keys, integer keys below 2**53 and
// integer counts whose magnitudes sum below 2**53, so that every partial sum of counts is exact in a
// double and in 64 bits. Nothing when the stored values fall outside that.
std::optional<std::vector<Span>> merged_spans(const py::list &numbers, const std::vector<py::object> &counts,
                                              bool integer_keys) {
    const size_t n = counts.size();
    std::vector<Span> spans(n);
    double magnitude = 0.0;  // sum of |count|: exact while below 2**53, as every term is
    for (size_t i = 0; i < n; ++i) {
        PyObject *c = counts[i].ptr();
        if (!PyLong_CheckExact(c)) return std::nullopt;
        int overflow = 0;
        long long cnt = PyLong_AsLongLongAndOverflow(c, &overflow);
        if (overflow || (cnt == -1 && PyErr_Occurred()) || std::fabs(static_cast<double>(cnt)) >= kExact) {
            PyErr_Clear();
            return std::nullopt;
        }
        magnitude += std::fabs(static_cast<double>(cnt));
        if (magnitude >= kExact) return std::nullopt;
        double k = PyFloat_AsDouble(numbers[i].ptr());
        if (k == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
        if (!std::isfinite(k) || (integer_keys && std::fabs(k) >= kExact / 4)) return std::nullopt;
        spans[i] = {k, k, cnt};
    }
    double step = 0.0;
    if (n >= 2) {
        step = INFINITY;
        for (size_t i = 1; i < n; ++i) step = std::min(step, spans[i].lo - spans[i - 1].lo);
    }
    double gmin = INFINITY, gmax = -INFINITY;
    long long total = 0;
    for (Span &s : spans) {
        s.hi = s.lo + step;
        gmin = std::min(gmin, s.lo);
        gmax = std::max(gmax, s.hi);
        total += s.count;
    }
    const double threshold = 0.1 * (gmax - gmin);
    std::vector<Span> order = spans;
    std::stable_sort(order.begin(), order.end(), [](const Span &a, const Span &b) { return a.lo < b.lo; });
    std::vector<Span> merged;
    for (const Span &r : order) {
        if (!merged.empty()) {
            Span &last = merged.back();
            const bool close = !(last.lo > r.hi + threshold) && !(last.hi + threshold < r.lo);
            if (close) {
                if (r.lo < last.lo) last.lo = r.lo;
                if (r.hi > last.hi) last.hi = r.hi;
                last.count += r.count;
                continue;
            }
        }
        merged.push_back(r);
    }
    const double limit = 0.005 * static_cast<double>(total);
    std::vector<Span> kept;
    for (const Span &r : merged)
        if (static_cast<double>(r.count) > limit) kept.push_back(r);
    return kept;
}

// The merged ranges last computed from a stored bucket dictionary, reused while the dictionary holds the
// very same key and count objects in the same order: texts, numbers and integers cannot change, so the
// same objects give the same ranges, and a check skips parsing every key again.
struct SpanMemo {
    std::vector<PyObject *> items;  // strong references: key, count, key, count, ...
    std::vector<Span> spans;
    bool all_integer = false;
};

// Per dictionary object. Never torn down: the references must not be released after the interpreter.
std::unordered_map<PyObject *, SpanMemo> &span_memos() {
    static auto *memos = new std::unordered_map<PyObject *, SpanMemo>();
    return *memos;
}

void release(SpanMemo &m) {
    for (PyObject *o : m.items) Py_DECREF(o);
    m.items.clear();
}

const SpanMemo *find_memo(PyObject *ranges) {
    if (!PyDict_CheckExact(ranges)) return nullptr;
    auto &memos = span_memos();
    auto it = memos.find(ranges);
    if (it == memos.end()) return nullptr;
    const SpanMemo &m = it->second;
    if (static_cast<size_t>(PyDict_GET_SIZE(ranges)) * 2 != m.items.size()) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    size_t i = 0;
    while (PyDict_Next(ranges, &pos, &k, &v)) {
        if (k != m.items[i] || v != m.items[i + 1]) return nullptr;
        i += 2;
    }
    return &m;
}

void store_memo(PyObject *ranges, const std::vector<py::object> &keys, const std::vector<py::object> &counts,
                const std::vector<Span> &spans, bool all_integer) {
    if (!PyDict_CheckExact(ranges) || keys.empty()) return;
    for (size_t i = 0; i < keys.size(); ++i) {
        PyObject *k = keys[i].ptr();
        if (!(PyUnicode_CheckExact(k) || PyLong_CheckExact(k) || PyFloat_CheckExact(k)) ||
            !PyLong_CheckExact(counts[i].ptr()))
            return;
    }
    auto &memos = span_memos();
    if (memos.size() >= 256 && !memos.count(ranges)) {
        for (auto &[d, m] : memos) release(m);
        memos.clear();
    }
    SpanMemo &m = memos[ranges];
    release(m);
    for (size_t i = 0; i < keys.size(); ++i) {
        m.items.push_back(keys[i].inc_ref().ptr());
        m.items.push_back(counts[i].inc_ref().ptr());
    }
    m.spans = spans;
    m.all_integer = all_integer;
}

// Whether a class still holds exactly the attributes it held when `snapshot` (a copy of its dictionary) was
// taken. A type's dictionary has exact text keys only, so the lookups run no Python code.
bool class_unchanged(const py::object &cls, const py::dict &snapshot) {
    PyObject *dict = reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict;
    if (dict == nullptr || PyDict_GET_SIZE(dict) != PyDict_GET_SIZE(snapshot.ptr())) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v))
        if (!PyUnicode_CheckExact(k) || PyDict_GetItemWithError(snapshot.ptr(), k) != v) {
            PyErr_Clear();
            return false;
        }
    return true;
}

}  // namespace

VK_MODULE(valuebound, "vantor_kelmo_utils.drift.batch.constraints.valuebound") {
    py::object DataConstraint = vk::bind_range_names(m);
    py::module_ mod = m;
    // The typed rebuild below copies the rule of these functions; it runs only while they are in place.
    py::object own_range = m.attr("Range"), own_merge = m.attr("merge_ranges"),
               own_limits = m.attr("get_limits_with_buffer");
    // merge_ranges works through Range's methods: a method replaced on the class changes the merging too.
    py::dict range_attrs = py::reinterpret_steal<py::dict>(
        PyDict_Copy(reinterpret_cast<PyTypeObject *>(own_range.ptr())->tp_dict));
    if (!range_attrs) throw py::error_already_set();

    vk::ClassBuilder b(m, "NumericRangeConstraint", py::make_tuple(DataConstraint));
    b.method("__init__", {}, [mod](Call &c) {
        mod.attr("DataConstraint").attr("__init__")(c.self, mod.attr("ConstraintName").attr("VALUEBOUND"),
                                                     mod.attr("ConstraintKind").attr("SINGLE_COLUMN"));
        return py::none();
    });

    b.method("learn_constraints", {req("column"), req("training_data")}, [mod](Call &c) {
        py::object self = c.self, column = c[0], data = c[1];
        py::object name = column.attr("name");
        py::list columns;
        columns.append(name);
        self.attr("columns") = columns;
        self.attr("generate_id")();
        py::object bucket_col = py::str("{}_buckets").attr("format")(name);
        py::object splits = column.attr("splits");
        const Py_ssize_t n_splits = PyObject_Size(splits.ptr());
        if (n_splits < 0) throw py::error_already_set();
        py::object content = self.attr("content");
        auto unlearnt = [&] {
            if (vk::has_attr(content, "pop")) content.attr("pop")("ranges", py::none());
            self.attr("constraint_learned") = false;
            return py::none();
        };
        py::list buckets;
        bool finite = true;
        for (Py_ssize_t i = 0; i + 1 < n_splits; ++i) {
            py::object lo = splits.attr("__getitem__")(i), hi = splits.attr("__getitem__")(i + 1);
            for (const py::object &v : {lo, hi}) {
                double d = PyFloat_AsDouble(v.ptr());
                if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                finite = finite && std::isfinite(d);
            }
            buckets.append(py::make_tuple(lo, hi));
        }
        // Infinite split points give infinite spans, which no merge distance or buffer can work with.
        if (!finite) return unlearnt();

        py::object F = py::module_::import("pyspark.sql.functions");
        py::str quoted(vk::spark_quoted(bucket_col));
        py::list subset;
        subset.append(quoted);
        py::object table = data.attr("groupBy")(F.attr("col")(quoted))
                               .attr("count")()
                               .attr("dropna")(py::arg("subset") = subset)
                               .attr("sort")(F.attr("col")(quoted))
                               .attr("toPandas")();
        auto bucket = vk::as_doubles(table.attr("__getitem__")(bucket_col));
        // Counts as exact integers, as int() gives them, not through a double.
        py::list counts = table.attr("__getitem__")("count").attr("tolist")();
        py::object Range = mod.attr("Range");
        py::list ranges;
        const auto n_buckets = static_cast<double>(py::len(buckets));
        for (py::ssize_t i = 0; i < bucket.shape(0); ++i) {
            const double k = bucket.at(i);
            // Missing training values fall into Spark's extra bucket past the last split pair: no range.
            if (!(k >= 0.0 && k < n_buckets) || std::floor(k) != k) continue;
            ranges.append(Range(py::arg("bounds") = buckets[static_cast<size_t>(k)],
                                py::arg("count") = py::int_(counts[static_cast<size_t>(i)])));
        }
        if (py::len(ranges) == 0) return unlearnt();
        py::dict stored;
        // By position, each range held: the range class's own code may reach this list and shrink it.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ranges.ptr()); ++i) {
            py::object r = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(ranges.ptr(), i));
            stored[r.attr("min").attr("item")()] = r.attr("count");
        }
        content.attr("__setitem__")("ranges", stored);
        self.attr("constraint_learned") = true;
        return py::none();
    });

    vk::FreshFrameRegistry *fresh_frames = vk::fresh_frame_registry();
    b.method("_check_violations", {req("payload"), req("result_df")}, [mod, own_range, own_merge, own_limits,
                                                                        range_attrs, fresh_frames](Call &c) {
        py::object self = c.self, payload = c[0];
        // The frame given, or the check entry's token: the frame is then made on the typed road's column.
        vk::ResultFrame result(fresh_frames, c[1]);
        py::object ranges = self.attr("content").attr("__getitem__")("ranges");
        py::object get_limits = mod.attr("get_limits_with_buffer");
        const bool own = py::object(mod.attr("Range")).is(own_range) && class_unchanged(own_range, range_attrs) &&
                         py::object(mod.attr("merge_ranges")).is(own_merge) && get_limits.is(own_limits);
        std::optional<std::vector<Span>> spans;
        bool all_integer = true;
        size_t n_keys = 0;
        std::vector<py::object> keys, counts;
        py::list numbers;
        if (const SpanMemo *memo = own ? find_memo(ranges.ptr()) : nullptr) {
            spans = memo->spans;
            all_integer = memo->all_integer;
            n_keys = memo->items.size() / 2;
        } else {
            py::list items = vk::own_list(ranges.attr("items")());
            n_keys = py::len(items);
            // Nothing stored, nothing to rebuild a range from: no record is marked.
            if (n_keys == 0) return py::none();

            // Stored keys back to numbers (text after JSON): integers when all of them are, else floats.
            // By position, each pair held: a key's own code may reach this list and shrink it.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                py::object pair = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
                auto [key, count] = vk::unpack2(pair);
                keys.push_back(key);
                counts.push_back(count);
                if (all_integer && !integer_key(key)) all_integer = false;
            }
            for (auto &k : keys) numbers.append(all_integer ? integer_key(k) : float_key(k));
            if (own) {
                spans = merged_spans(numbers, counts, all_integer);
                if (spans) store_memo(ranges.ptr(), keys, counts, *spans, all_integer);
            }
        }
        py::object id = self.attr("id");
        py::object column = self.attr("columns").attr("__getitem__")(0);
        std::vector<std::pair<py::object, py::object>> limits;
        py::object merged;
        if (!spans) {
            // Replaced functions run Python code of their own: they meet the frame, all false.
            result.get();
            py::object np = mod.attr("np");
            // One stored bucket gives no width to rebuild: it stands for its lower split point alone.
            py::object step = n_keys >= 2 ? np.attr("min")(np.attr("diff")(numbers))
                                          : (all_integer ? py::object(py::int_(0)) : py::object(py::float_(0.0)));
            py::object Range = mod.attr("Range");
            py::list rebuilt;
            for (size_t i = 0; i < n_keys; ++i) {
                py::object key = numbers[i];
                PyObject *top = PyNumber_Add(key.ptr(), step.ptr());
                if (!top) throw py::error_already_set();
                rebuilt.append(Range(py::arg("bounds") = py::make_tuple(key, py::reinterpret_steal<py::object>(top)),
                                     py::arg("count") = counts[i]));
            }
            merged = mod.attr("merge_ranges")(rebuilt, py::arg("discard") = true);
        }
        try {
            if (spans) {
                for (const Span &r : *spans) {
                    auto bound = [&](double v) -> py::object {
                        if (all_integer) return py::int_(static_cast<long long>(v));
                        return py::float_(v);
                    };
                    limits.push_back(vk::unpack2(get_limits(bound(r.lo), bound(r.hi))));
                }
            } else {
                for (auto r : merged) limits.push_back(vk::unpack2(get_limits(r.attr("min"), r.attr("max"))));
            }
        } catch (py::error_already_set &e) {
            // The ranges tested before the failure stay or'ed in, as a range-by-range check leaves them.
            mark_plain(payload, result.get(), id, column, limits, false);
            throw;
        }

        // A frame still to be made needs no lookup: it is made on the column written below.
        const bool own_column = result.unmade() && result.id().is(id);
        py::object old = own_column ? py::object() : result.get().attr("__getitem__")(id);
        if (limits.empty()) {
            if (own_column) old = result.get().attr("__getitem__")(id);
            result.get().attr("__setitem__")(id, vk::py_invert(old));
            return py::none();
        }
        py::object values = payload.attr("__getitem__")(column);

        // The typed pass gives exactly the pandas marks when both columns sit in plain NumPy buffers, the
        // result shares the payload's rows, and every limit compares as NumPy compares it.
        const char kind = vk::is_series(values) ? vk::typed_range_kind(values) : 0;
        bool fast = (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') &&
                    (own_column || (vk::is_series(old) && vk::numpy_kind(old) == 'b')) &&
                    (own_column ? vk::same_labels(payload.attr("index"), result.index())
                                : vk::same_rows(payload, result.get()));
        std::vector<vk::kern::Interval> intervals;
        for (auto &[lo, hi] : limits) {
            if (!fast) break;
            auto l = vk::limit_of(lo), h = vk::limit_of(hi);
            // An integer column meets an integer limit exactly, not through float64.
            fast = l && h && !((kind == 'i' || kind == 'u') && (l->integral || h->integral));
            if (fast) intervals.push_back({l->value, h->value});
        }
        if (!fast) {
            mark_plain(payload, result.get(), id, column, limits, true);
            return py::none();
        }
        auto x = vk::as_doubles(values);
        const size_t n = static_cast<size_t>(x.shape(0));
        auto iv = vk::kern::interval_union(std::move(intervals));
        if (own_column) {
            if (result.size() != n) throw py::value_error("payload and result differ in length");
            // Every record written once, then the frame made on it: no column zeroed first, no second column set.
            py::array_t<bool> marks(static_cast<py::ssize_t>(n));
            const double *xp = x.data();
            bool *op = marks.mutable_data();
            {
                py::gil_scoped_release nogil;
                vk::kern::mark_outside_union(xp, nullptr, n, iv, op);
            }
            result.make_on(marks);
            return py::none();
        }
        auto prev = vk::as_bools(old);
        if (static_cast<size_t>(prev.shape(0)) != n) throw py::value_error("payload and result differ in length");
        py::array_t<bool> out(static_cast<py::ssize_t>(n));
        {
            const double *xp = x.data();
            const bool *pp = prev.data();
            bool *op = out.mutable_data();
            py::gil_scoped_release nogil;
            vk::kern::mark_outside_union(xp, pp, n, iv, op);
        }
        result.get().attr("__setitem__")(id, out);
        return py::none();
    });

    b.method("to_json", {}, [mod](Call &c) { return mod.attr("DataConstraint").attr("to_json")(c.self); });
    b.method("from_json", {req("json_obj")}, [mod](Call &c) {
        mod.attr("DataConstraint").attr("from_json")(c.self, c[0]);
        return py::none();
    });
    vk::register_fresh_frame_check(b.build());
}
