// Indirect majority/minority mapping: how the rows of each majority and minority group of a protected
// attribute spread over the value groups of its correlated attributes (natural-breaks bins for 64-bit
// numbers, the most frequent values for anything else).
#include <vk/classes.hpp>
#include <vk/module.hpp>
#include <vk/natbreaks.hpp>

#include <memory>
#include <vector>

namespace py = pybind11;
using vk::Call;
using vk::opt;
using vk::req;

namespace {

// Uses Python's own == (so identical objects compare equal first), and turns a failed comparison
// into a raised Python error rather than a false result.
bool equals(const py::object &a, const py::object &b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Element-wise comparison of a column with a value (a frame's comparison, never its truth value).
using vk::rich;
using vk::truth;

// Both group operations: narrow the frame, select each group's rows, map them.
py::object map_groups(Call &c, bool numerical) {
    // The frame is cut down to the protected attribute followed by the correlated attributes
    // before any group is selected, so each mapping only ever sees those columns.
    py::object cls = c.self, dataset = c[0], pa = c[1], co = c[2], majority = c[3], minority = c[4];
    py::list head;
    head.append(pa);
    PyObject *cols = PyNumber_Add(head.ptr(), co.ptr());  // a non-list fails here, as list + x does
    if (cols == nullptr) throw py::error_already_set();
    // PyNumber_Add returns a new reference, so it is stolen here to avoid a leak.
    py::object narrowed = dataset[py::reinterpret_steal<py::object>(cols)];
    py::object column = narrowed[pa];
    py::object loc = narrowed.attr("loc");
    auto side = [&](const py::object &groups) {
        py::list out;
        for (py::handle gh : groups) {
            py::object g = py::reinterpret_borrow<py::object>(gh);
            // Numerical groups are bins, matched by range through vk::between; categorical groups
            // are single values, matched by element-wise equality.
            py::object mask = numerical ? vk::between(column, g) : rich(column, g, Py_EQ);
            py::object rows = loc[mask];
            // No bins map is passed, so numeric correlated attributes are binned afresh from this
            // group's rows alone.
            py::object mapping = cls.attr("get_mapping_for_co_related_attributes")(rows, co);
            out.append(cls.attr("get_correlated_maj_min")(g, mapping));
        }
        return out;
    };
    // Majority groups are mapped before minority groups, and the tuple keeps that order.
    py::list maj = side(majority);
    py::list min = side(minority);
    return py::make_tuple(maj, min);
}

}  // namespace

VK_MODULE(chartmate, "service.runtime.indirect_bias.utils.chartmate") {
    // Both modules are also set on the module itself, so code that reaches them as its attributes
    // finds them.
    py::object jenkspy = py::module_::import("jenkspy");
    py::object np = py::module_::import("numpy");
    m.attr("jenkspy") = jenkspy;
    m.attr("np") = np;
    // One shared Jenks helper serves both get_bins_mapping and get_numerical_bins.
    auto jenks = std::make_shared<vk::Jenks>(m);
    py::object int64 = np.attr("int64"), float64 = np.attr("float64");
    // Only int64 and float64 dtypes count as numeric; an int32 column, for example, goes down the
    // most-frequent-values path instead.
    auto numeric = [int64, float64](const py::object &dtype) { return equals(dtype, int64) || equals(dtype, float64); };
    py::object sorted_fn = py::module_::import("builtins").attr("sorted");
    // Sorting (value, share) pairs by item 1 orders them by share.
    py::object second = py::module_::import("operator").attr("itemgetter")(1);
    py::object round_fn = py::module_::import("builtins").attr("round");

    vk::ClassBuilder b(m, "MappingUtil");
    b.doc("Maps majority and minority groups of a protected attribute onto value groups of its correlated attributes.");
    // Both group operations take the same arguments and differ only in the mode passed to
    // map_groups.
    const std::vector<vk::Param> group_params = {req("dataset"), req("protected_attribute"),
                                                 req("co_related_attributes"), req("majority"), req("minority")};
    b.class_method("get_indirect_majority_minority_for_categorical_attr", group_params,
                   [](Call &c) { return map_groups(c, false); });
    b.class_method(
        "get_mapping_for_co_related_attributes",
        {req("dataset"), req("co_related_attributes"), opt("numerical_bins_map", py::none())},
        [numeric, sorted_fn, second](Call &c) {
            py::object cls = c.self, dataset = c[0], attrs = c[1], bins_map = c[2];
            py::list result;
            // With zero rows, every attribute still gets an entry, but its values list is empty.
            const py::ssize_t rows = py::len(dataset);
            for (py::handle ah : attrs) {
                py::object attr = py::reinterpret_borrow<py::object>(ah);
                py::object values = py::list();
                if (rows > 0) {
                    py::object column = dataset[attr];
                    if (numeric(column.attr("dtype"))) {
                        py::object bins = py::none();
                        // Bins given for this attribute, for example from get_numerical_bins,
                        // replace the natural-breaks computation.
                        if (!bins_map.is_none() && vk::contains(bins_map, attr)) bins = bins_map[attr];
                        values = cls.attr("get_bins_mapping")(dataset, attr, py::arg("bins") = bins);
                    } else {
                        py::object shares =
                            (column.attr("value_counts")() / py::int_(rows)).attr("to_dict")();
                        py::object items = sorted_fn(shares.attr("items")(), py::arg("key") = second,
                                                     py::arg("reverse") = true);
                        py::dict kept;
                        py::ssize_t taken = 0;
                        for (py::handle kv : items) {
                            // The counter rises before the check, so at most ten values are looked
                            // at, and a value dropped below still uses up one of the ten.
                            if (taken++ == 10) break;
                            auto [value, count_share] = vk::unpack2(kv);
                            double share = PyFloat_AsDouble(count_share.ptr());
                            // PyFloat_AsDouble signals failure as -1.0 with an error set, so both
                            // must be checked.
                            if (share == -1.0 && PyErr_Occurred()) throw py::error_already_set();
                            py::object r = vk::py_round(share, 4);
                            // Shares are rounded to 4 decimals and dropped if that gives 0; one
                            // row of 30000 gives 0.0000333, which rounds to 0.0 and is dropped.
                            if (r.cast<double>() > 0) kept[value] = r;
                        }
                        values = cls.attr("get_formatted_correlation_values")(kept);
                    }
                }
                py::dict entry;
                entry["feature"] = attr;
                entry["values"] = values;
                result.append(entry);
            }
            return result;
        });
    b.class_method(
        "get_bins_mapping",
        {req("dataset"), req("attribute"), opt("bins", py::none()), opt("bins_count", py::int_(4))},
        [jenks, int64, round_fn](Call &c) {
            py::object dataset = c[0], attribute = c[1], bins = c[2], bins_count = c[3];
            py::list values;
            py::int_ rows(py::len(dataset));
            // Fewer rows than bins gives an empty list; with the default of 4 bins, a 3-row frame
            // returns [].
            if (truth(rich(rows, bins_count, Py_LT))) return py::object(values);
            py::object column = dataset[attribute];
            const bool is_int = equals(column.attr("dtype"), int64);
            if (bins.is_none()) bins = vk::natural_bins(*jenks, column, bins_count);
            const double n = static_cast<double>(py::len(dataset));
            py::list kept;  // bins with rows, and their shares
            std::vector<py::object> shares;
            for (py::handle bh : bins) {
                py::object inside = vk::between(column, py::reinterpret_borrow<py::object>(bh));
                double count = inside.attr("sum")().cast<double>();
                // For example, 37 of 120 rows gives 0.308333, which rounds to 0.3083.
                py::object share = vk::py_round(count / n, 4);
                // Empty bins are skipped, and kept and shares grow together, so index i names the
                // same bin in both.
                if (!(share.cast<double>() > 0)) continue;
                kept.append(bh);
                shares.push_back(share);
            }
            // Rounded to 2 decimals: an integer bound (jenkspy's, of a nullable or unsigned 64-bit column) is
            // that exact integer, as round() leaves it; a float bound is written to 2 decimals where the
            // written bins keep their rows and stay apart; anything else is what round() makes of it.
            std::vector<py::object> written;
            bool any_float = false;
            if (!is_int) {
                for (size_t i = 0; i < shares.size(); ++i)
                    for (int end = 0; end < 2; ++end) {
                        // Each bin is a (lower, upper) pair, and written holds two entries per
                        // kept bin, at positions 2*i and 2*i+1.
                        py::object bound = kept[i][py::int_(end)];
                        if (py::object exact = vk::exact_integer(bound)) {
                            written.push_back(exact);
                        } else if (vk::real_object(bound)) {
                            // An empty object is left as a marker: this bound is filled later from
                            // the jointly rounded float bins.
                            written.emplace_back();
                            any_float = true;
                        } else {
                            written.push_back(round_fn(bound, 2));
                        }
                    }
            }
            // The joint float rounding is computed only when at least one bound needs it.
            py::object shown = any_float ? py::object(vk::rounded_float_bins(kept, column)) : py::object(py::none());
            for (size_t i = 0; i < shares.size(); ++i) {
                py::list fv;
                for (int end = 0; end < 2; ++end) {
                    // For an int64 column each bound is converted to a Python int, and written is
                    // not used.
                    if (is_int) fv.append(py::int_(kept[i][py::int_(end)]));
                    else if (written[2 * i + end]) fv.append(written[2 * i + end]);
                    else fv.append(shown[py::int_(i)][py::int_(end)]);
                }
                // Entries have the same shape as those from get_formatted_correlation_values, so
                // both kinds of attribute read alike.
                py::dict entry;
                entry["feature_value"] = fv;
                entry["relative_weight"] = shares[i];
                values.append(entry);
            }
            return py::object(values);
        });
    b.class_method("get_indirect_majority_minority_for_numerical_attr", group_params,
                   [](Call &c) { return map_groups(c, true); });
    // Columns that are not numeric get no key, so the result fits as numerical_bins_map for
    // get_mapping_for_co_related_attributes.
    b.class_method("get_numerical_bins",
                   {req("dataset"), req("co_related_attributes"), opt("bins_count", py::int_(10))},
                   [jenks, numeric](Call &c) {
                       py::object dataset = c[0], attrs = c[1], bins_count = c[2];
                       py::dict result;
                       for (py::handle ah : attrs) {
                           py::object column = dataset[ah];
                           if (!numeric(column.attr("dtype"))) continue;
                           result[ah] = vk::natural_bins(*jenks, column, bins_count);
                       }
                       return result;
                   });
    b.class_method("get_formatted_correlation_values", {req("correlation_values")}, [](Call &c) {
        py::list out;
        // The output follows the dict's iteration order, which for the frequent-values path is
        // descending share.
        for (py::handle kv : c[0].attr("items")()) {
            auto [value, weight] = vk::unpack2(kv);
            py::dict entry;
            entry["feature_value"] = value;
            entry["relative_weight"] = weight;
            out.append(entry);
        }
        return out;
    });
    // Pairs one majority or minority value with its list of per-attribute mappings.
    b.class_method("get_correlated_maj_min", {req("maj_min_value"), req("correlations")}, [](Call &c) {
        py::dict entry;
        entry["feature_value"] = c[0];
        entry["correlations"] = c[1];
        return entry;
    });
    // Called last, after every class_method registration.
    b.build();
}
