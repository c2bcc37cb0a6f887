// Per-category distributions of a numeric target: learnt for each frequent source category, checked in
// one pass over the payload for all categories.
#include <vk/classes.hpp>
#include <vk/colcheck.hpp>
#include <vk/fastcheck.hpp>
#include <vk/keys.hpp>
#include <vk/module.hpp>
#include <vk/own.hpp>
#include <vk/spread.hpp>
#include <kernels/workers.hpp>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using vk::Call;
using vk::opt;
using vk::req;

namespace {

// How stored category keys (text once they have passed through JSON) meet the payload's source column:
// int(key) for integer columns, float(key) for other numeric ones, the key itself otherwise.
enum class KeyRule { Integer, Float, Unchanged };

// The key rule of a source column, as NumPy ranks its dtype (pandas' own dtypes by the values they hold).
KeyRule rule_for_kind(char kind) {
    switch (kind) {
        case 'i':
        case 'u': return KeyRule::Integer;  // time spans ('m'), which NumPy counts among the integers, compare as
                                            // pandas compares them, with the key unchanged
        case 'f':
        case 'c': return KeyRule::Float;
        default: return KeyRule::Unchanged;
    }
}

KeyRule rule_for(const py::object &dtype) {
    py::object np_dtype = py::module_::import("numpy").attr("dtype");
    auto kind_of = [](const py::handle &d) { return py::str(d.attr("kind")).cast<std::string>()[0]; };
    if (py::isinstance(dtype, np_dtype)) return rule_for_kind(kind_of(dtype));
    // sparse columns, nullable numbers and booleans
    const char *inner = py::isinstance(dtype, py::module_::import("pandas").attr("SparseDtype")) ? "subtype" : "numpy_dtype";
    if (py::hasattr(dtype, inner) && py::isinstance(dtype.attr(inner), np_dtype))
        return rule_for_kind(kind_of(dtype.attr(inner)));
    if (py::hasattr(dtype, "categories")) {
        py::object cats = dtype.attr("categories").attr("dtype");
        if (py::isinstance(cats, np_dtype)) return rule_for_kind(kind_of(cats));
    }
    return KeyRule::Unchanged;
}

// The value a stored key is compared with in the payload's column, or nothing when it can equal no value
// there. Integer columns take integers (the text 3 gives 3) and whole numbers (3.0, also as text after JSON);
// numeric columns take what float() reads; a key that no value of the column can equal (2.7 or "x" for
// integers, "x" for floats) selects nothing rather than failing every check.
std::optional<py::object> convert_key(const py::handle &key, KeyRule rule) {
    if (rule == KeyRule::Unchanged) return py::reinterpret_borrow<py::object>(key);
    if (rule == KeyRule::Integer) {
        if (PyLong_Check(key.ptr())) return py::reinterpret_borrow<py::object>(key);
        if (PyUnicode_Check(key.ptr())) {
            if (PyObject *i = PyLong_FromUnicodeObject(key.ptr(), 10)) return py::reinterpret_steal<py::object>(i);
            PyErr_Clear();
        }
    }
    PyObject *f = PyNumber_Float(key.ptr());
    if (f == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    py::object value = py::reinterpret_steal<py::object>(f);
    const double d = PyFloat_AS_DOUBLE(f);
    if (std::isnan(d)) return std::nullopt;
    if (rule == KeyRule::Integer && (!std::isfinite(d) || std::floor(d) != d)) return std::nullopt;
    return value;
}

// Marks the result records whose scoring_id is among those of `records`.
void mark_records(const py::object &result_df, const py::object &records, const py::object &id) {
    py::object rows = result_df["scoring_id"].attr("isin")(records["scoring_id"]);
    result_df.attr("loc")[py::make_tuple(rows, id)] = py::int_(1);
}

// The check step by step, as pandas computes it: each stored key selects its records with pandas' ==, and
// the module's outlier function is called for each of their target values. Used for outlier functions other
// than the stand-in's own and for columns whose equality only pandas knows. Marks stay when a later key fails.
bool check_with_pandas(const py::object &self, const py::object &payload, const py::object &result_df,
                       const py::object &distribution, KeyRule rule, const py::object &test) {
    py::object src = payload[self.attr("source_column")];
    py::object trgt_name = self.attr("target_column");
    py::object id = self.attr("id");
    bool found = false;
    for (auto key : distribution) {
        std::optional<py::object> tmp_key = convert_key(key, rule);
        if (!tmp_key) continue;
        py::object temp_df = payload[src.attr("__eq__")(*tmp_key)].attr("copy")();
        if (py::len(temp_df) == 0) continue;
        py::object description = distribution[key];
        py::object per_value = py::cpp_function([test, description](py::object x) { return test(x, description); });
        py::object conditions = temp_df[trgt_name].attr("apply")(per_value).attr("astype")("bool");
        if (!vk::truth(conditions.attr("sum")())) continue;
        // The flagged records by position, so one that shares its index label with a passing record is
        // still marked (as in the one-pass check).
        mark_records(result_df, temp_df[conditions], id);
        found = true;
    }
    return found;
}

// One stored category of the one-pass check: its kept range (none flags nothing) or the error that the
// stand-in's outlier test raises on its description.
struct Category {
    std::optional<vk::kern::Range> range;
    std::optional<py::error_already_set> error;
};

// The module, set when it loads: its functions are looked up at each call, as a Python module's would be.
py::object *module_ref = nullptr;

// The check over the records that miss no value (all when `missing` is null).
py::object check(const py::object &self, const py::object &payload, const py::object &result_df,
                 const vk::MissingTest *missing, size_t n) {
    py::object distribution = self.attr("content").attr("get")("distribution");
    if (distribution.is_none() || py::len(distribution) == 0) return py::dict();

    py::object src_series = payload[self.attr("source_column")];
    py::object trgt_series = payload[self.attr("target_column")];
    const KeyRule rule = rule_for(src_series.attr("dtype"));
    py::object test = module_ref->attr("is_distribution_outlier");
    if (!vk::equality_by_lookup(src_series.attr("dtype")) || !vk::is_own_function("is_distribution_outlier", test)) {
        if (missing != nullptr) return vk::want_reduced_frame();  // pandas and Python code see only complete records
        if (!check_with_pandas(self, payload, result_df, distribution, rule, test)) return py::dict();
        return self.attr("get_violation_info")("VKTDD9004E", self.attr("columns"));
    }

    // The stand-in's own test, computed in one pass. The stored keys are read in order; the check fails at
    // the first key whose description the test refuses while it has records, and the records flagged by
    // the keys before it are marked all the same.
    const uint32_t none = vk::NumberSlots::none;
    std::vector<Category> cats;
    // Keys that match the same payload values (say "3" and "3.0" in an integer column) share a slot, so one
    // lookup per record finds all of them.
    vk::ValueMap<uint32_t> by_value;
    vk::NumberSlots by_number;  // the same keys, for numeric payload columns
    // The text keys again, for lookups from memory alone; usable while every text key is an exact str.
    vk::StoredHashTable<uint32_t> by_stored_hash;
    bool texts_by_memory = true;
    std::vector<std::vector<uint32_t>> slots;
    for (auto key : distribution) {
        const uint32_t k = static_cast<uint32_t>(cats.size());
        Category cat;
        try {
            cat.range = vk::range_of(distribution[key]);
        } catch (py::error_already_set &e) {
            cat.error = std::move(e);
        }
        cats.push_back(std::move(cat));
        std::optional<py::object> tmp_key = convert_key(key, rule);
        if (!tmp_key) continue;
        const vk::Key id = vk::key_of(tmp_key->ptr());
        if (const uint32_t *found = by_value.find_key(id, tmp_key->ptr())) {
            slots[*found].push_back(k);
            continue;
        }
        if (id.kind == vk::Key::NaN) continue;  // NaN selects nothing
        const uint32_t slot = static_cast<uint32_t>(slots.size());
        slots.push_back({k});
        by_value.insert_key(id, tmp_key->ptr(), slot);
        // Keys compared by Python equality (texts that UTF-8 cannot hold, unusual objects) keep every text
        // lookup with the interpreter.
        if (id.kind == vk::Key::Other || (id.kind == vk::Key::Text && !by_stored_hash.insert(tmp_key->ptr(), slot)))
            texts_by_memory = false;
        if (id.kind == vk::Key::Number) by_number.insert(id.d, slot);
    }
    by_number.prepare();

    if (py::len(payload) != n) vk::raise(PyExc_ValueError, "payload length changed");
    vk::ColumnView src = vk::ColumnView::of(src_series);
    vk::ColumnView trgt = vk::ColumnView::of(trgt_series);
    if (src.size != n || trgt.size != n) vk::raise(PyExc_ValueError, "payload columns differ in length");
    auto flagged = vk::bool_mask(n);
    bool *out = flagged.mutable_data();
    // For each record, the first key that flags it: needed only when some key's description fails, to
    // keep the flags of the keys before it.
    const bool has_error = std::any_of(cats.begin(), cats.end(), [](const Category &c) { return c.error.has_value(); });
    std::vector<uint32_t> first_flag(has_error ? n : 0, none);
    uint32_t first_error = none;
    const double *y = trgt.numeric ? trgt.nums.data() : nullptr;
    // Tests record i against the keys of slot s; `failed` takes the first key whose description fails.
    auto try_record = [&](size_t i, uint32_t s, uint32_t &failed) {
        if (s == none) return;
        for (uint32_t k : slots[s]) {
            const Category &cat = cats[k];
            if (cat.error) {
                failed = std::min(failed, k);
            } else if (cat.range && !out[i]) {
                if (y ? vk::kern::outside(y[i], *cat.range) : vk::value_outside(trgt.object_at(i), *cat.range)) {
                    out[i] = true;
                    if (has_error) first_flag[i] = k;
                }
            }
        }
    };
    auto visit = [&](size_t i, uint32_t s) { try_record(i, s, first_error); };
    // Records with a missing value are never tested; judging them in the same pass reads each object once.
    auto complete = [missing](size_t i) { return missing == nullptr || !missing->missing(i); };
    if (src.numeric) {
        const double *x = src.nums.data();
        if (y && (missing == nullptr || !missing->needs_gil())) {
            py::gil_scoped_release nogil;
            for (size_t i = 0; i < n; ++i)
                if (complete(i)) visit(i, by_number.find(x[i]));
        } else {
            for (size_t i = 0; i < n; ++i) {
                if (!y) vk::prefetch_object(trgt, i + vk::prefetch_ahead, n);
                if (complete(i)) visit(i, by_number.find(x[i]));
            }
        }
    } else {
        auto slot_of = [&](PyObject *o) {
            const uint32_t *s = by_value.find(o);
            return s ? *s : none;
        };
        vk::IdentityCache<uint32_t> cache;
        if (y && texts_by_memory && vk::kern::two_threads_pay(n)) {
            // Texts whose hash Python has stored and plainly typed values are decided from memory alone on two
            // threads; the other records afterwards, in order, by the interpreter.
            std::vector<uint8_t> later(n, 0);
            PyObject *const *sv = reinterpret_cast<PyObject *const *>(src.objs.data());
            uint32_t failed[2] = {none, none};
            vk::kern::split_in_two(n, [&](size_t lo, size_t hi) {
                uint32_t &mine = failed[lo == 0 ? 0 : 1];
                for (size_t i = lo; i < hi; ++i) {
                    if (i + vk::prefetch_ahead < hi) vk::prefetch(sv[i + vk::prefetch_ahead]);
                    const int gone = missing == nullptr ? 0 : missing->missing_by_memory(i);
                    if (gone == 1) continue;
                    uint32_t s = none;
                    if (gone == 2 || by_stored_hash.find(sv[i], &s) < 0) {
                        later[i] = 1;
                        continue;
                    }
                    try_record(i, s, mine);
                }
            });
            first_error = std::min(failed[0], failed[1]);
            for (size_t i = 0; i < n; ++i)
                if (later[i] && complete(i)) visit(i, cache.get(src.object_at(i), slot_of));
        } else {
            for (size_t i = 0; i < n; ++i) {
                vk::prefetch_object(src, i + vk::prefetch_ahead, n);
                if (!y) vk::prefetch_object(trgt, i + vk::prefetch_ahead, n);
                if (complete(i)) visit(i, cache.get(src.object_at(i), slot_of));
            }
        }
    }

    bool any = false;
    if (has_error) {
        for (size_t i = 0; i < n; ++i) any |= out[i] = first_flag[i] < first_error;
    } else {
        any = std::any_of(out, out + n, [](bool b) { return b; });
    }
    if (any) vk::mark_flagged(payload, result_df, flagged, self.attr("id"));
    if (first_error != none) throw *cats[first_error].error;
    if (!any) return py::dict();
    return self.attr("get_violation_info")("VKTDD9004E", self.attr("columns"));
}

PyObject *direct_check(PyObject *self, PyObject *payload, PyObject *result_df, PyObject *columns, Py_ssize_t n) {
    return vk::direct_check_call(check, self, payload, result_df, columns, n);
}

}  // namespace

VK_MODULE(splitspread, "service.core.constraints.splitspread") {
    py::object np = py::module_::import("numpy");
    py::object pd = py::module_::import("pandas");
    vk::import_from("service.core.constraints.column", "DataColumn");
    vk::import_from("service.core.constraints.constants", "ColumnType");
    py::object ConstraintKind = vk::import_from("service.core.constraints.constants", "ConstraintKind");
    py::object ConstraintName = vk::import_from("service.core.constraints.constants", "ConstraintName");
    py::object DataConstraint = vk::import_from("service.core.constraints.rulecore", "DataConstraint");
    for (const char *name : {"get_best_distribution", "is_distribution_outlier", "remove_outliers"})
        m.attr(name) = vk::import_from("service.core.constraints.util", name);
    py::module_ mod = m;
    module_ref = new py::object(m);

    vk::ClassBuilder b(m, "CategoricalNumericDistributionConstraint", py::make_tuple(DataConstraint));
    b.doc("Distributions of a numeric target column within each frequent category of a source column.");

    b.method("__init__", {}, [DataConstraint, ConstraintName, ConstraintKind](Call &c) {
        DataConstraint.attr("__init__")(c.self, ConstraintName.attr("CAT_NUM_DISTRIBUTION_CONSTRAINT"),
                                        ConstraintKind.attr("TWO_COLUMN"));
        c.self.attr("source_column") = py::none();
        c.self.attr("target_column") = py::none();
        return py::none();
    });

    b.method("learn_constraints", {req("source_column"), req("target_column"), req("training_data")},
             [np, mod](Call &c) {
                 py::object self = c.self, data = c[2];
                 py::object src = c[0].attr("name"), trgt = c[1].attr("name");
                 self.attr("source_column") = src;
                 self.attr("target_column") = trgt;
                 py::list columns;
                 columns.append(src);
                 columns.append(trgt);
                 self.attr("columns") = columns;
                 py::object content = self.attr("content");
                 content[py::str("source_column")] = src;
                 content[py::str("target_column")] = trgt;

                 const size_t n = py::len(data);
                 py::float_ threshold(static_cast<double>(n) * 0.02);
                 py::object counts = c[0].attr("value_counts");
                 py::object kept = counts.attr("drop")(counts[counts.attr("__lt__")(threshold)].attr("index"));

                 py::list quartiles;
                 quartiles.append(25);
                 quartiles.append(50);
                 quartiles.append(75);
                 py::dict distribution;
                 for (auto value : kept.attr("index")) {
                     py::object rows = data[src].attr("__eq__")(value);
                     py::object values = data[rows][trgt].attr("dropna")();
                     if (py::len(values) == 0) continue;
                     py::object percentiles = np.attr("percentile")(values, quartiles);
                     values = mod.attr("remove_outliers")(values, percentiles);
                     py::object fitted = mod.attr("get_best_distribution")(values);
                     if (vk::truth(fitted)) {
                         distribution[vk::plain_value(value)] = fitted;
                         self.attr("constraint_learned") = true;
                     }
                 }
                 content[py::str("distribution")] = distribution;
                 return py::none();
             });

    b.method("_check_violations", {req("payload"), req("result_df")}, [](Call &c) {
        return check(c.self, c[0], c[1], nullptr, py::len(c[0]));
    });

    b.method("to_json", {}, [](Call &c) { return vk::pair_constraint_json(c.self); });

    // `columns` is accepted for the caller's convenience and not used.
    b.method("from_json", {req("json_obj"), opt("columns", py::dict())}, [DataConstraint](Call &c) {
        DataConstraint.attr("from_json")(c.self, c[0]);
        py::object get = c.self.attr("content").attr("get");
        c.self.attr("source_column") = get("source_column");
        c.self.attr("target_column") = get("target_column");
        return py::none();
    });

    vk::register_direct_check(b.build(), direct_check);
}
