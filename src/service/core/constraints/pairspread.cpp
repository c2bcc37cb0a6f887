// Rare combinations of a source and a target category: learnt from the category counts of two columns,
// checked in one pass over the payload for every stored pair.
#include <vk/classes.hpp>
#include <vk/colcheck.hpp>
#include <vk/keys.hpp>
#include <vk/module.hpp>

#include <string>
#include <vector>

namespace py = pybind11;
using vk::Call;
using vk::req;
using vk::Ty;

namespace {

// Interned stored values: each distinct value (by ValueMap's equality) gets a small id.
struct Interned {
    vk::ValueMap<uint32_t> objects;  // lookups of object elements (needs the GIL)
    vk::NumberSlots numbers;         // the same keys for lookups of numeric elements (no GIL)
    uint32_t count = 0;

    uint32_t intern(PyObject *o) {
        if (const uint32_t *id = objects.find(o)) return *id;
        const uint32_t id = count++;
        objects.insert(o, id);
        if (auto d = vk::number_of(o)) numbers.insert(*d, id);
        return id;
    }
};

// Stored pairs: source and target values interned, pairs flagged in a sources x targets table.
struct PairIndex {
    Interned sources, targets;
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    std::vector<char> table;

    bool has(uint32_t s, uint32_t t) const { return table[static_cast<size_t>(s) * targets.count + t] != 0; }
};

// Reads the stored entries; entries that are not mappings fail with the lookup's own Python error.
PairIndex index_pairs(const py::object &rare) {
    PairIndex idx;
    if (rare.is_none()) return idx;
    for (auto entry : rare) {
        py::object s = entry[py::str("source_value")];
        py::object ts = entry[py::str("target_values")];
        for (auto t : ts) {
            uint32_t si = idx.sources.intern(s.ptr());
            idx.pairs.emplace_back(si, idx.targets.intern(t.ptr()));
        }
    }
    idx.table.assign(static_cast<size_t>(idx.sources.count) * idx.targets.count, 0);
    for (auto &[si, ti] : idx.pairs) idx.table[static_cast<size_t>(si) * idx.targets.count + ti] = 1;
    idx.sources.numbers.prepare();
    idx.targets.numbers.prepare();
    return idx;
}

// The id of each element of a payload column among the interned values (NumberSlots::none when absent).
class Lookup {
public:
    Lookup(const Interned &in, const vk::ColumnView &col) : in_(in), col_(col) {
        if (col.numeric) nums_ = col.nums.data();
    }
    // Needs the GIL unless the column is numeric.
    uint32_t operator()(size_t i) {
        if (nums_) return in_.numbers.find(nums_[i]);
        return cache_.get(col_.object_at(i), [this](PyObject *o) {
            const uint32_t *id = in_.objects.find(o);
            return id ? *id : vk::NumberSlots::none;
        });
    }

private:
    const Interned &in_;
    const vk::ColumnView &col_;
    const double *nums_ = nullptr;
    vk::IdentityCache<uint32_t> cache_;
};

}  // namespace

VK_MODULE(pairspread, "service.core.constraints.pairspread") {
    py::object pd = py::module_::import("pandas");
    vk::import_from("service.core.constraints.column", "DataColumn");
    py::object ConstraintKind = vk::import_from("service.core.constraints.constants", "ConstraintKind");
    py::object ConstraintName = vk::import_from("service.core.constraints.constants", "ConstraintName");
    py::object DataConstraint = vk::import_from("service.core.constraints.rulecore", "DataConstraint");
    m.attr("CATEGORY_PROPORTION_THRESHOLD") = py::float_(0.1);

    py::object builtins = py::module_::import("builtins");
    py::object sorted = builtins.attr("sorted");
    py::object by_source = vk::import_from("operator", "itemgetter")("source_value");
    py::module_ mod = m;

    vk::ClassBuilder b(m, "CatCatDistributionConstraint", py::make_tuple(DataConstraint));
    b.doc("Rare combinations of a source category and a target category.");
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

    b.method("__get_support", {req("category_counts", Ty::Dict), req("totals_rows")}, [](Call &c) {
        py::dict out;
        for (auto kv : c[0].attr("items")()) {
            py::tuple item = py::reinterpret_borrow<py::tuple>(kv);
            PyObject *q = PyNumber_TrueDivide(item[1].ptr(), c[1].ptr());
            if (!q) throw py::error_already_set();
            out[item[0]] = py::reinterpret_steal<py::object>(q);
        }
        return out;
    });

    b.method("__get_lift", {req("src_col_support", Ty::Dict), req("trgt_col_support", Ty::Dict)}, [](Call &c) {
        py::dict out;
        py::list targets = py::list(c[1].attr("items")());
        for (auto skv : c[0].attr("items")()) {
            py::tuple s = py::reinterpret_borrow<py::tuple>(skv);
            py::dict row;
            for (auto tkv : targets) {
                py::tuple t = py::reinterpret_borrow<py::tuple>(tkv);
                PyObject *p = PyNumber_Multiply(s[1].ptr(), t[1].ptr());
                if (!p) throw py::error_already_set();
                row[t[0]] = py::reinterpret_steal<py::object>(p);
            }
            out[s[0]] = row;
        }
        return out;
    });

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
                     py::tuple s = py::reinterpret_borrow<py::tuple>(skv);
                     py::dict row;
                     for (auto tkv : s[1].attr("items")()) {
                         py::tuple t = py::reinterpret_borrow<py::tuple>(tkv);
                         // (lift x threshold) x N in this order, then truncated toward zero.
                         py::object scaled = py::reinterpret_steal<py::object>(PyNumber_Multiply(t[1].ptr(), threshold.ptr()));
                         if (!scaled) throw py::error_already_set();
                         py::object e = py::reinterpret_steal<py::object>(PyNumber_Multiply(scaled.ptr(), n.ptr()));
                         if (!e) throw py::error_already_set();
                         PyObject *i = PyNumber_Long(e.ptr());
                         if (!i) throw py::error_already_set();
                         row[t[0]] = py::reinterpret_steal<py::object>(i);
                     }
                     out[s[0]] = row;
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

                 const size_t n = py::len(data);
                 py::object src_values = data[src].attr("dropna")();
                 py::object trgt_values = data[trgt].attr("dropna")();
                 py::object src_counts = c[0].attr("value_counts").attr("sort_index")().attr("to_dict")();
                 py::object trgt_counts = c[1].attr("value_counts").attr("sort_index")().attr("to_dict")();
                 py::object expected = self.attr(get_expected.c_str())(src_counts, trgt_counts, py::int_(n));

                 // The second column aligns on the index labels: records without a source value drop out,
                 // records without a target value keep a missing target.
                 py::object frame = pd.attr("DataFrame")();
                 frame[src] = src_values;
                 frame[trgt] = trgt_values;

                 py::int_ lower(2);
                 py::int_ upper(static_cast<long long>(0.02 * static_cast<double>(n)));
                 py::list rare;
                 for (auto group : frame.attr("groupby")(src)) {
                     py::tuple g = py::reinterpret_borrow<py::tuple>(group);
                     py::object s = g[0];
                     py::object observed = g[1][trgt].attr("value_counts")().attr("to_dict")();
                     py::object get = observed.attr("get");
                     py::object per_target = expected[s];
                     py::list targets;
                     for (auto t : per_target) {
                         py::object e = per_target[t];
                         py::object seen = get(t, 0);
                         if (e > lower && e < upper && seen < e) targets.append(t);
                     }
                     if (py::len(targets) > 0) {
                         py::dict entry;
                         entry["source_value"] = s;
                         entry["target_values"] = sorted(targets);
                         rare.append(entry);
                     }
                 }
                 self.attr("rare_combinations") = rare;
                 if (py::len(rare) > 0) {
                     self.attr("constraint_learned") = true;
                     py::object content = self.attr("content");
                     content[py::str("source_column")] = src;
                     content[py::str("target_column")] = trgt;
                     content[py::str("rare_combinations")] = sorted(rare, py::arg("key") = by_source);
                 }
                 return py::none();
             });

    b.method("_check_violations", {req("payload"), req("result_df")}, [](Call &c) -> py::object {
        py::object self = c.self, payload = c[0];
        PairIndex idx = index_pairs(self.attr("rare_combinations"));
        if (idx.pairs.empty()) return py::dict();

        vk::ColumnView src = vk::ColumnView::of(payload[self.attr("src_col_name")]);
        vk::ColumnView trgt = vk::ColumnView::of(payload[self.attr("trgt_col_name")]);
        py::object ids = payload[py::str("scoring_id")];  // a payload without it fails whenever a pair is stored
        const size_t n = py::len(payload);
        if (src.size != n || trgt.size != n) vk::raise(PyExc_ValueError, "payload columns differ in length");

        auto flagged = vk::bool_mask(n);
        bool *out = flagged.mutable_data();
        size_t hits = 0;
        Lookup src_id(idx.sources, src), trgt_id(idx.targets, trgt);
        if (src.numeric && trgt.numeric) {
            // Branch-light: a missing id reads the table's all-zero last row or column.
            const double *x = src.nums.data(), *y = trgt.nums.data();
            const size_t width = idx.targets.count + 1;
            std::vector<char> table((idx.sources.count + 1) * width, 0);
            for (auto &[si, ti] : idx.pairs) table[si * width + ti] = 1;
            const uint32_t no_src = idx.sources.count, no_trgt = idx.targets.count;
            py::gil_scoped_release nogil;
            for (size_t i = 0; i < n; ++i) {
                uint32_t s = idx.sources.numbers.find(x[i]);
                uint32_t t = idx.targets.numbers.find(y[i]);
                s = s == vk::NumberSlots::none ? no_src : s;
                t = t == vk::NumberSlots::none ? no_trgt : t;
                const char h = table[s * width + t];
                out[i] = h;
                hits += static_cast<size_t>(h);
            }
        } else {
            for (size_t i = 0; i < n; ++i) {
                const uint32_t s = src_id(i);
                if (s == vk::NumberSlots::none) continue;
                const uint32_t t = trgt_id(i);
                if (t != vk::NumberSlots::none && idx.has(s, t)) out[i] = true, ++hits;
            }
        }
        if (hits == 0) return py::dict();
        vk::mark_flagged(payload, c[1], flagged, self.attr("id"));
        return self.attr("get_violation_info")("VKTDD9001E", self.attr("columns"));
    });

    b.method("to_json", {}, [](Call &c) { return vk::constraint_json(c.self); });

    b.method("from_json", {req("json_obj", Ty::Dict)}, [DataConstraint](Call &c) {
        DataConstraint.attr("from_json")(c.self, c[0]);
        py::object get = c.self.attr("content").attr("get");
        c.self.attr("src_col_name") = get("source_column");
        c.self.attr("trgt_col_name") = get("target_column");
        c.self.attr("rare_combinations") = get("rare_combinations");
        return py::none();
    });

    b.build();
}
