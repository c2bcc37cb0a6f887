// Batch rare combinations of a source and a target category: learnt from one grouped count on Spark
// (only the pair counts reach the driver); the check marks payload records holding a rare pair.
#include <vk/catids.hpp>
#include <vk/classes.hpp>
#include <vk/module.hpp>
#include <vk/pairset.hpp>
#include <vk/sparkref.hpp>

#include <string>
#include <vector>

namespace py = pybind11;
using vk::Call;
using vk::req;

namespace {

// A pair is rare when it occurs less often than this share of its count expected under independence...
constexpr double kRareShare = 0.1;
// ...and that share is itself above this count, so that its absence says something.
constexpr double kMinEvidence = 2.0;

// Interned gives each distinct category value a dense id in order of first appearance. The value
// at that id is kept in `values`, and the counts of every row holding it are summed into `counts`.
// Both members are indexed by the same id.
struct Interned {
    vk::ValueMap<uint32_t> map;
    py::list values;
    std::vector<double> counts;
    // A value already in map keeps its id and has count added to its total. A new value takes the
    // current size as its id. For example, interning "a" with 3, then "b" with 1, then "a" with 2
    // gives ids 0, 1, 0 and counts [5, 1].
    uint32_t intern(const py::handle &v, double count) {
        if (const uint32_t *id = map.find(v.ptr())) {
            counts[*id] += count;
            return *id;
        }
        const uint32_t id = static_cast<uint32_t>(counts.size());
        map.insert(v.ptr(), id);
        values.append(v);
        counts.push_back(count);
        return id;
    }
};

}  // namespace

VK_MODULE(pairspread, "vantor_kelmo_utils.drift.batch.constraints.pairspread") {
    py::module_::import("pandas");
    py::object F = py::module_::import("pyspark.sql.functions");
    py::object ConstraintKind = vk::import_from("vantor_kelmo_utils.drift.batch.util.constants", "ConstraintKind");
    py::object ConstraintName = vk::import_from("vantor_kelmo_utils.drift.batch.util.constants", "ConstraintName");
    py::object DataConstraint = vk::import_from("vantor_kelmo_utils.drift.batch.constraints.rulecore", "DataConstraint");

    // The class inherits check_violations from DataConstraint, which prepares the result and then
    // calls the _check_violations defined below.
    vk::ClassBuilder b(m, "CatCatDistributionConstraint", py::make_tuple(DataConstraint));
    b.doc("Batch two-column constraint: combinations of a source and a target category that training rarely shows.");
    // The base __init__ also gives a fresh id, empty columns and content, and constraint_learned
    // false.
    b.method("__init__", {}, [DataConstraint, ConstraintName, ConstraintKind](Call &c) {
        DataConstraint.attr("__init__")(c.self, ConstraintName.attr("CAT_CAT_DISTRIBUTION_CONSTRAINT"),
                                        ConstraintKind.attr("TWO_COLUMN"));
        return py::none();
    });
    b.method(
        "learn_constraints",
        {req("source_column"), req("target_column"), req("training_data"), req("total_rows")},
        [F](Call &c) {
            py::object self = c.self;
            // Only the names of the two column arguments are used.
            py::object src = c[0].attr("name"), tgt = c[1].attr("name");
            py::list columns;
            columns.append(src);
            columns.append(tgt);
            self.attr("columns") = columns;
            // A new id on every learn, so a relearned constraint writes a result column of a
            // different name.
            self.attr("generate_id")();
            py::object content = self.attr("content");
            content["source_column"] = src;
            content["target_column"] = tgt;

            py::object ref = F.attr("col");
            // Pairs are counted first and rows with a null in either column are dropped
            // afterwards, so those rows never enter total. Sorting fixes the order in which
            // sources and targets are interned. Only these grouped rows reach the driver through
            // toPandas.
            py::object grouped =
                c[2].attr("groupBy")(ref(vk::spark_quoted(src)).attr("alias")("s"),
                                     ref(vk::spark_quoted(tgt)).attr("alias")("t"))
                    .attr("count")()
                    .attr("dropna")(py::arg("subset") = py::make_tuple("s", "t"))
                    .attr("sort")("s", "t")
                    .attr("toPandas")();
            py::list ss = grouped["s"].attr("tolist")(), ts = grouped["t"].attr("tolist")(),
                     ns = grouped["count"].attr("tolist")();
            const size_t rows = ss.size();
            Interned sources, targets;
            std::vector<std::pair<uint32_t, uint32_t>> pair_ids(rows);
            std::vector<double> observed(rows);
            double total = 0;
            for (size_t i = 0; i < rows; ++i) {
                // Going through a Python float accepts whatever numeric type pandas hands back for
                // the counts.
                observed[i] = py::float_(ns[i]).cast<double>();
                // Each pair count adds to both its source's and its target's marginal total, while
                // total sums all kept pair counts.
                pair_ids[i] = {sources.intern(ss[i], observed[i]), targets.intern(ts[i], observed[i])};
                total += observed[i];
            }
            const size_t nt = targets.counts.size();
            // Observed pairs only: the sources-by-targets grid is walked, never stored.
            vk::PairMap<double> seen;
            seen.reserve(rows);
            for (size_t i = 0; i < rows; ++i) seen.set(pair_ids[i].first, pair_ids[i].second, observed[i]);

            // Sources and targets in Spark's sorted order, as first met in the sorted pair counts.
            py::list rare;
            for (size_t s = 0; s < sources.counts.size(); ++s) {
                py::list rare_targets;
                for (size_t t = 0; t < nt; ++t) {
                    // The expected count under independence is scaled by kRareShare. For example,
                    // with a source in 400 rows, a target in 200 and a total of 1000:
                    // 0.1×400×200/1000 = 8, so the pair is rare if seen fewer than 8 times. With
                    // 100 and 50 it is 0.5, which never passes kMinEvidence.
                    const double expected = kRareShare * sources.counts[s] * targets.counts[t] / total;
                    // A pair never seen reads as 0, so it is rare whenever its expected count
                    // passes the evidence bound. The walk costs sources times targets lookups.
                    if (expected > kMinEvidence &&
                        seen.get(static_cast<uint32_t>(s), static_cast<uint32_t>(t), 0.0) < expected)
                        rare_targets.append(targets.values[t]);
                }
                // Sources without any rare target are left out of the list.
                if (rare_targets.size() > 0) {
                    py::dict entry;
                    entry["source_value"] = sources.values[s];
                    entry["target_values"] = rare_targets;
                    rare.append(entry);
                }
            }
            // rare_combinations is only written, and the constraint only marked learned, when at
            // least one pair is rare.
            if (rare.size() > 0) {
                content["rare_combinations"] = rare;
                self.attr("constraint_learned") = true;
            }
            return py::none();
        },
        "Learns the rare source/target combinations from one grouped count on Spark; total_rows is not needed.");
    // The rare pairs are rebuilt from content on each call, giving source and target values
    // separate ids so payload values can be looked up by id.
    b.method("_check_violations", {req("payload"), req("result_df")}, [](Call &c) {
        py::object self = c.self;
        py::object rare = self.attr("content").attr("__getitem__")("rare_combinations");
        // The entry must be a list, as learning produces.
        if (!PyList_Check(rare.ptr())) vk::raise(PyExc_TypeError, "rare_combinations must be a list");
        vk::ValueMap<uint32_t> srcs, tgts;
        uint32_t ns = 0, nt = 0;
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        auto intern = [](vk::ValueMap<uint32_t> &map, uint32_t &n, PyObject *o) {
            if (const uint32_t *id = vk::find_category(map, o)) return *id;
            vk::insert_category(map, o, n);
            return n++;
        };
        for (auto entry : rare) {
            py::object e = py::reinterpret_borrow<py::object>(entry);
            py::object s = e.attr("__getitem__")("source_value");
            const uint32_t si = intern(srcs, ns, s.ptr());
            for (auto t : e.attr("__getitem__")("target_values")) pairs.emplace_back(si, intern(tgts, nt, t.ptr()));
        }
        // Hashed: memory follows the stored pairs, not the number of sources times targets.
        vk::PairSet table;
        table.reserve(pairs.size());
        for (auto &[s, t] : pairs) table.insert(s, t);

        py::object cols = self.attr("columns");
        // columns[0] is the source column and columns[1] the target column, as set by
        // learn_constraints or from_json.
        std::vector<uint32_t> a = vk::category_ids(c[0].attr("__getitem__")(cols.attr("__getitem__")(0)), srcs);
        std::vector<uint32_t> b = vk::category_ids(c[0].attr("__getitem__")(cols.attr("__getitem__")(1)), tgts);
        if (a.size() != b.size()) throw py::value_error("payload columns differ in length");
        std::vector<char> marks(a.size(), 0);
        for (size_t i = 0; i < a.size(); ++i)
            marks[i] = a[i] != vk::no_category && b[i] != vk::no_category && table.has(a[i], b[i]);
        // The marks reach the result under the column named by this constraint's id.
        vk::or_into(c[1], self.attr("id"), marks);
        return py::none();
    });
    b.method("to_json", {}, [DataConstraint](Call &c) { return DataConstraint.attr("to_json")(c.self); });
    // The base from_json replaces id, kind, columns and content and sets constraint_learned true.
    b.method("from_json", {req("json_obj")}, [DataConstraint](Call &c) {
        DataConstraint.attr("from_json")(c.self, c[0]);
        return py::none();
    });
    b.build();
}
