// Rare combinations of a source and a target category: learnt from the category counts of two columns,
// checked in one pass over the payload for every stored pair.
#include <vk/classes.hpp>
#include <vk/colcheck.hpp>
#include <vk/fastcheck.hpp>
#include <vk/keys.hpp>
#include <vk/module.hpp>
#include <vk/objtable.hpp>
#include <vk/pairset.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace py = pybind11;
using vk::Call;
using vk::req;
using vk::Ty;

namespace {

// Interned stored values: each distinct value (by ValueMap's equality) gets a small id.
struct Interned {
    // Finds a value by equality on the Python object, so lookups through it must hold the GIL.
    vk::ValueMap<uint32_t> objects;  // lookups of object elements (needs the GIL)
    // Stores the same ids, keyed by double, for each interned value that has an exact double form,
    // so numeric payload columns can be looked up with the GIL released; prepare() must run before
    // any find, which index_pairs does.
    vk::NumberSlots numbers;         // the same keys for lookups of numeric elements (no GIL)
    // The next id to hand out; ids run densely from 0 to count - 1.
    uint32_t count = 0;

    // Returns the id that an equal value already has, or else assigns the next one; interning "a",
    // "b", "a" yields 0, 1, 0.
    uint32_t intern(PyObject *o) {
        if (const uint32_t *id = objects.find(o)) return *id;
        const uint32_t id = count++;
        objects.insert(o, id);
        // Values with no exact double form, such as text, get no numeric slot, so a numeric
        // payload element never matches them.
        if (auto d = vk::exact_double(o)) numbers.insert(*d, id);
        return id;
    }
};

// Stored pairs: source and target values interned, pairs in a hashed set (memory linear in the pairs).
struct PairIndex {
    // Sources and targets are interned separately, so one value seen in both columns may get two
    // different ids.
    Interned sources, targets;
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    vk::PairSet set;

    // Tests for the stored (source id, target id) pair; callers first filter out
    // NumberSlots::none.
    bool has(uint32_t s, uint32_t t) const { return set.has(s, t); }
};

// Reads the stored entries; entries that are not mappings fail with the lookup's own Python error.
PairIndex index_pairs(const py::object &rare) {
    // For example, [{"source_value": "x", "target_values": ["p", "q"]}] gives sources {x: 0},
    // targets {p: 0, q: 1} and pairs (0, 0), (0, 1).
    PairIndex idx;
    // With no stored combinations the index stays empty, and check then reports nothing.
    if (rare.is_none()) return idx;
    for (auto entry : rare) {
        py::object s = entry[py::str("source_value")];
        py::object ts = entry[py::str("target_values")];
        // The source is interned inside the target loop, so an entry with an empty target list
        // adds no source id.
        for (auto t : ts) {
            uint32_t si = idx.sources.intern(s.ptr());
            idx.pairs.emplace_back(si, idx.targets.intern(t.ptr()));
        }
    }
    // The hashed set is filled only after every pair has been collected from the entries.
    for (auto &[si, ti] : idx.pairs) idx.set.insert(si, ti);
    // Prepared once here, after all inserts, so that the GIL-free loop in check only reads.
    idx.sources.numbers.prepare();
    idx.targets.numbers.prepare();
    return idx;
}


// The id of each element of a payload column among the interned values (NumberSlots::none when absent).
class Lookup {
public:
    // The numeric pointer is cached once, so each call to operator() takes the double path without
    // re-testing the column kind.
    Lookup(const Interned &in, const vk::ColumnView &col) : in_(in), col_(col) {
        if (col.numeric) nums_ = col.nums.data();
    }
    // Needs the GIL unless the column is numeric.
    uint32_t operator()(size_t i) {
        // Numeric path: a pure double lookup that needs no Python objects.
        if (nums_) return in_.numbers.find(nums_[i]);
        // Object path: the element is passed to cache_ together with the full equality lookup to
        // run on it.
        return cache_.get(col_.object_at(i), [this](PyObject *o) {
            const uint32_t *id = in_.objects.find(o);
            // An absent object maps to the same sentinel as an absent number, so callers test a
            // single value.
            return id ? *id : vk::NumberSlots::none;
        });
    }

private:
    const Interned &in_;
    const vk::ColumnView &col_;
    const double *nums_ = nullptr;
    vk::IdentityCache<uint32_t> cache_;
};

// The check over the records that miss no value (all when `missing` is null).
py::object check(const py::object &self, const py::object &payload, const py::object &result_df,
                 const vk::MissingTest *missing, size_t n) {
    // The index is rebuilt from rare_combinations on every check call.
    PairIndex idx = index_pairs(self.attr("rare_combinations"));
    // Returns before any payload column is read, so a payload without the pair's columns or
    // scoring_id passes when nothing is stored.
    if (idx.pairs.empty()) return py::dict();

    py::object src_series = payload[self.attr("src_col_name")];
    py::object trgt_series = payload[self.attr("trgt_col_name")];
    py::object ids = payload[py::str("scoring_id")];  // a payload without it fails whenever a pair is stored
    // The caller's n must equal the payload's length, because the mask and the missing test are
    // sized by n.
    if (py::len(payload) != n) vk::raise(PyExc_ValueError, "payload length changed");

    // This fallback handles columns whose equality cannot go through the interned lookups,
    // comparing with pandas' == for each stored pair instead.
    if (!vk::equality_by_lookup(src_series.attr("dtype")) || !vk::equality_by_lookup(trgt_series.attr("dtype"))) {
        // Dates and other columns whose == only pandas knows: each stored pair selects its records there.
        if (missing != nullptr) return vk::want_reduced_frame();
        py::object flagged = py::none();
        // The result is the OR over all pairs; pairs (x, p) and (x, q) give (src==x & trgt==p) |
        // (src==x & trgt==q).
        for (auto entry : self.attr("rare_combinations")) {
            py::object s_hit = src_series.attr("__eq__")(entry[py::str("source_value")]);
            for (auto t : entry[py::str("target_values")]) {
                py::object hit = s_hit.attr("__and__")(trgt_series.attr("__eq__")(t));
                // The first hit seeds the accumulated mask.
                flagged = flagged.is_none() ? hit : flagged.attr("__or__")(hit);
            }
        }
        // The converting constructor keeps NumPy's own error where `ensure` would clear it.
        py::array_t<bool, py::array::c_style | py::array::forcecast> mask(
            flagged.attr("to_numpy")(py::arg("dtype") = "bool", py::arg("na_value") = false));
        // The mask must cover exactly the n records being marked.
        if (static_cast<size_t>(mask.size()) != n) vk::raise(PyExc_ValueError, "payload columns differ in length");
        const bool *m = mask.data();
        // When nothing is flagged, result_df is left untouched and an empty dict means no
        // violation.
        if (std::none_of(m, m + n, [](bool b) { return b; })) return py::dict();
        // Both paths report under the same code and the constraint's columns.
        vk::mark_flagged(payload, result_df, mask, self.attr("id"));
        return self.attr("get_violation_info")("VKTDD9001E", self.attr("columns"));
    }

    vk::ColumnView src = vk::ColumnView::of(src_series);
    vk::ColumnView trgt = vk::ColumnView::of(trgt_series);
    // Both views must match n before the mask is indexed by record.
    if (src.size != n || trgt.size != n) vk::raise(PyExc_ValueError, "payload columns differ in length");

    // Only true is ever written below, so unmatched records keep the mask's initial value.
    auto flagged = vk::bool_mask(n);
    bool *out = flagged.mutable_data();
    size_t hits = 0;
    Lookup src_id(idx.sources, src), trgt_id(idx.targets, trgt);
    // Both columns numeric: the whole loop runs without the GIL, and the missing test is applied
    // afterwards.
    if (src.numeric && trgt.numeric) {
        const double *x = src.nums.data(), *y = trgt.nums.data();
        py::gil_scoped_release nogil;
        for (size_t i = 0; i < n; ++i) {
            const uint32_t s = idx.sources.numbers.find(x[i]);
            // An unknown source skips the target lookup entirely.
            if (s == vk::NumberSlots::none) continue;
            const uint32_t t = idx.targets.numbers.find(y[i]);
            // Sets the flag and counts the hit in a single step.
            if (t != vk::NumberSlots::none && idx.has(s, t)) out[i] = true, ++hits;
        }
    } else {
        // At least one column holds objects, so this loop keeps the GIL for the object lookups.
        for (size_t i = 0; i < n; ++i) {
            if (!src.numeric) vk::prefetch_object(src, i + vk::prefetch_ahead, n);
            if (!trgt.numeric) vk::prefetch_object(trgt, i + vk::prefetch_ahead, n);
            if (missing != nullptr && missing->missing(i)) continue;  // a missing value is never looked up
            const uint32_t s = src_id(i);
            if (s == vk::NumberSlots::none) continue;
            const uint32_t t = trgt_id(i);
            if (t != vk::NumberSlots::none && idx.has(s, t)) out[i] = true, ++hits;
        }
    }
    // Clearing may unset flags, so hits is recounted from the mask rather than trusted.
    if (missing != nullptr && src.numeric && trgt.numeric) {
        missing->clear(out, n);
        hits = static_cast<size_t>(std::count(out, out + n, true));
    }
    // With zero hits, result_df is untouched and the result is empty.
    if (hits == 0) return py::dict();
    vk::mark_flagged(payload, result_df, flagged, self.attr("id"));
    return self.attr("get_violation_info")("VKTDD9001E", self.attr("columns"));
}

// Adapter for register_direct_check that runs the same check with the caller's column list and
// record count.
PyObject *direct_check(PyObject *self, PyObject *payload, PyObject *result_df, PyObject *columns, Py_ssize_t n) {
    return vk::direct_check_call(check, self, payload, result_df, columns, n);
}

}  // namespace

VK_MODULE(pairspread, "service.core.constraints.pairspread") {
    py::object pd = py::module_::import("pandas");
    vk::import_from("service.core.constraints.column", "DataColumn");
    py::object ConstraintKind = vk::import_from("service.core.constraints.constants", "ConstraintKind");
    py::object ConstraintName = vk::import_from("service.core.constraints.constants", "ConstraintName");
    py::object DataConstraint = vk::import_from("service.core.constraints.rulecore", "DataConstraint");
    // Read anew on each call of __get_expected_joint_counts, so changing the module attribute
    // changes later learning.
    m.attr("CATEGORY_PROPORTION_THRESHOLD") = py::float_(0.1);

    py::object builtins = py::module_::import("builtins");
    // sorted and itemgetter order the target lists and the entries by source value, so the stored
    // content has a stable order.
    py::object sorted = builtins.attr("sorted");
    py::object by_source = vk::import_from("operator", "itemgetter")("source_value");
    py::module_ mod = m;

    vk::ClassBuilder b(m, "CatCatDistributionConstraint", py::make_tuple(DataConstraint));
    b.doc("Rare combinations of a source category and a target category.");
    // Double-underscore methods are registered under their mangled names and must be called
    // through them.
    const std::string get_support = b.mangle("__get_support");
    const std::string get_lift = b.mangle("__get_lift");
    const std::string get_expected = b.mangle("__get_expected_joint_counts");

    b.method("__init__", {}, [DataConstraint, ConstraintName, ConstraintKind](Call &c) {
        DataConstraint.attr("__init__")(c.self, ConstraintName.attr("CAT_CAT_DISTRIBUTION_CONSTRAINT"),
                                        ConstraintKind.attr("TWO_COLUMN"));
        c.self.attr("src_col_name") = py::none();
        c.self.attr("trgt_col_name") = py::none();
        c.self.attr("rare_combinations") = py::list();
        return py::none();
    });

    // Divides each count by the total; {"a": 3, "b": 1} with 4 gives {"a": 0.75, "b": 0.25}. A
    // zero total raises Python's ZeroDivisionError.
    b.method("__get_support", {req("category_counts", Ty::Dict), req("totals_rows")}, [](Call &c) {
        py::dict out;
        for (auto kv : c[0].attr("items")()) {
            auto [category, count] = vk::unpack2(kv);
            PyObject *q = PyNumber_TrueDivide(count.ptr(), c[1].ptr());
            if (!q) throw py::error_already_set();
            out[category] = py::reinterpret_steal<py::object>(q);
        }
        return out;
    });

    // Builds the outer product of the supports: source support 0.75 and target support 0.5 give a
    // lift of 0.375 for that pair.
    b.method("__get_lift", {req("src_col_support", Ty::Dict), req("trgt_col_support", Ty::Dict)}, [](Call &c) {
        py::dict out;
        // A list of its own: items() may hand out a list that the mapping keeps and changes under the loop.
        PyObject *copy = PySequence_List(c[1].attr("items")().ptr());
        if (copy == nullptr) throw py::error_already_set();
        py::list targets = py::reinterpret_steal<py::list>(copy);
        for (auto skv : c[0].attr("items")()) {
            auto [source, s_support] = vk::unpack2(skv);
            py::dict row;
            for (auto tkv : targets) {
                auto [target, t_support] = vk::unpack2(tkv);
                PyObject *p = PyNumber_Multiply(s_support.ptr(), t_support.ptr());
                if (!p) throw py::error_already_set();
                row[target] = py::reinterpret_steal<py::object>(p);
            }
            out[source] = row;
        }
        return out;
    });

    // Computes int(lift × threshold × N) for every pair; a lift of 0.375 with threshold 0.1 and N
    // 400 gives 0.0375 × 400 = 15.0, which becomes 15.
    b.method("__get_expected_joint_counts",
             {req("src_unique_counts", Ty::Dict), req("trgt_unique_counts", Ty::Dict), req("total_rows")},
             [mod, get_support, get_lift](Call &c) {
                 py::object n = c[2];
                 py::object src_support = c.self.attr(get_support.c_str())(c[0], n);
                 py::object trgt_support = c.self.attr(get_support.c_str())(c[1], n);
                 py::object lift = c.self.attr(get_lift.c_str())(src_support, trgt_support);
                 // Read at each call, as a module global would be.
                 py::object threshold = mod.attr("CATEGORY_PROPORTION_THRESHOLD");
                 py::dict out;
                 for (auto skv : lift.attr("items")()) {
                     auto [source, per_target] = vk::unpack2(skv);
                     py::dict row;
                     for (auto tkv : per_target.attr("items")()) {
                         auto [target, t_lift] = vk::unpack2(tkv);
                         // (lift x threshold) x N in this order, then truncated toward zero.
                         py::object scaled = py::reinterpret_steal<py::object>(PyNumber_Multiply(t_lift.ptr(), threshold.ptr()));
                         if (!scaled) throw py::error_already_set();
                         py::object e = py::reinterpret_steal<py::object>(PyNumber_Multiply(scaled.ptr(), n.ptr()));
                         if (!e) throw py::error_already_set();
                         PyObject *i = PyNumber_Long(e.ptr());
                         if (!i) throw py::error_already_set();
                         row[target] = py::reinterpret_steal<py::object>(i);
                     }
                     out[source] = row;
                 }
                 return out;
             });

    b.method("learn_constraints", {req("source_column"), req("target_column"), req("training_data")},
             [pd, sorted, by_source, get_expected](Call &c) {
                 py::object self = c.self, data = c[2];
                 py::object src = c[0].attr("name"), trgt = c[1].attr("name");
                 self.attr("src_col_name") = src;
                 self.attr("trgt_col_name") = trgt;
                 py::list columns;
                 columns.append(src);
                 columns.append(trgt);
                 self.attr("columns") = columns;

                 // n counts every row, including those with missing values, and scales both the
                 // expected counts and the upper bound.
                 const size_t n = py::len(data);
                 py::object src_values = data[src].attr("dropna")();
                 py::object trgt_values = data[trgt].attr("dropna")();
                 // The counts come from the column objects' value_counts, not from recounting
                 // data, so the expected keys are those categories.
                 py::object src_counts = c[0].attr("value_counts").attr("sort_index")().attr("to_dict")();
                 py::object trgt_counts = c[1].attr("value_counts").attr("sort_index")().attr("to_dict")();
                 py::object expected = self.attr(get_expected.c_str())(src_counts, trgt_counts, py::int_(n));

                 // The second column aligns on the index labels: records without a source value drop out,
                 // records without a target value keep a missing target.
                 py::object frame = pd.attr("DataFrame")();
                 frame[src] = src_values;
                 frame[trgt] = trgt_values;

                 // A pair is rare only when its expected count lies strictly between 2 and 2% of
                 // the rows; with n = 1000 the upper bound is 20.
                 py::int_ lower(2);
                 py::int_ upper(static_cast<long long>(0.02 * static_cast<double>(n)));
                 py::list rare;
                 // Grouped by codes where a source text holds a lone surrogate, which pandas' all-text table would read
                 // from freed memory.
                 const vk::Grouping by = vk::grouping(frame, src);
                 for (auto group : frame.attr("groupby")(by.by)) {
                     auto [key, records] = vk::unpack2(group);
                     py::object s = by.value_of(key);
                     py::object observed = records[trgt].attr("value_counts")().attr("to_dict")();
                     py::object get = observed.attr("get");
                     py::object per_target = expected[s];
                     py::list targets;
                     for (auto t : per_target) {
                         py::object e = per_target[t];
                         // A target never seen with this source counts as 0 observations, so it is
                         // rare whenever its expected count is within the bounds.
                         py::object seen = get(t, 0);
                         if (e > lower && e < upper && seen < e) targets.append(vk::plain_value(t));
                     }
                     // Only sources with at least one rare target produce an entry.
                     if (py::len(targets) > 0) {
                         py::dict entry;
                         entry["source_value"] = vk::plain_value(s);
                         entry["target_values"] = sorted(targets);
                         rare.append(entry);
                     }
                 }
                 // The attribute keeps group order, while content gets the list sorted by source
                 // value.
                 self.attr("rare_combinations") = rare;
                 // Without any rare pair, constraint_learned is not set here, and the set's
                 // add_constraint does not keep the constraint.
                 if (py::len(rare) > 0) {
                     self.attr("constraint_learned") = true;
                     py::object content = self.attr("content");
                     content[py::str("source_column")] = src;
                     content[py::str("target_column")] = trgt;
                     content[py::str("rare_combinations")] = sorted(rare, py::arg("key") = by_source);
                 }
                 return py::none();
             });

    // The plain Python entry point checks every record, with no missing test.
    b.method("_check_violations", {req("payload"), req("result_df")}, [](Call &c) {
        return check(c.self, c[0], c[1], nullptr, py::len(c[0]));
    });

    b.method("to_json", {}, [](Call &c) { return vk::constraint_json(c.self); });

    // Restores the attributes that check reads from content; JSON without rare_combinations leaves
    // None, which index_pairs treats as empty.
    b.method("from_json", {req("json_obj", Ty::Dict)}, [DataConstraint](Call &c) {
        DataConstraint.attr("from_json")(c.self, c[0]);
        py::object get = c.self.attr("content").attr("get");
        c.self.attr("src_col_name") = get("source_column");
        c.self.attr("trgt_col_name") = get("target_column");
        c.self.attr("rare_combinations") = get("rare_combinations");
        return py::none();
    });

    // The built class is paired with the direct entry point, which calls the same check.
    vk::register_direct_check(b.build(), direct_check);
}
