// Per-category distributions of a numeric target: learnt for each frequent source category, checked in
// one pass over the payload for all categories.
#include <vk/classes.hpp>
#include <vk/colcheck.hpp>
#include <vk/keys.hpp>
#include <vk/module.hpp>
#include <vk/spread.hpp>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using vk::Call;
using vk::opt;
using vk::req;

namespace {

// How stored category keys (text once they have passed through JSON) meet the payload's source column.
enum class KeyRule { Integer, Float, Unchanged, Unsupported };

KeyRule rule_for_kind(char kind) {
    switch (kind) {
        case 'i':
        case 'u': return KeyRule::Integer;
        case 'f': return KeyRule::Float;
        case 'b':
        case 'O':
        case 'U':
        case 'S': return KeyRule::Unchanged;
        default: return KeyRule::Unsupported;
    }
}

KeyRule rule_for(const py::object &dtype) {
    py::object np_dtype = py::module_::import("numpy").attr("dtype");
    if (py::isinstance(dtype, np_dtype)) return rule_for_kind(py::str(dtype.attr("kind")).cast<std::string>()[0]);
    // pandas extension dtypes: categories and nullable columns follow the values they hold.
    if (py::hasattr(dtype, "categories")) {
        py::object inner = dtype.attr("categories").attr("dtype");
        if (py::isinstance(inner, np_dtype)) return rule_for_kind(py::str(inner.attr("kind")).cast<std::string>()[0]);
        return KeyRule::Unsupported;
    }
    if (py::hasattr(dtype, "numpy_dtype")) {
        py::object inner = dtype.attr("numpy_dtype");
        if (py::isinstance(inner, np_dtype)) return rule_for_kind(py::str(inner.attr("kind")).cast<std::string>()[0]);
    }
    if (py::str(dtype.attr("name")).cast<std::string>() == "string") return KeyRule::Unchanged;
    return KeyRule::Unsupported;
}

// float(key), or nothing when Python cannot convert it.
std::optional<double> float_of(PyObject *key) {
    if (auto d = vk::number_of(key)) return d;
    PyObject *f = PyUnicode_Check(key) ? PyFloat_FromString(key) : PyNumber_Float(key);
    if (!f) {
        PyErr_Clear();
        return std::nullopt;
    }
    double d = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return d;
}

// The number a key stands for in an integer or float column; nothing when it can match no value there.
std::optional<double> convert_key(PyObject *key, KeyRule rule) {
    auto d = float_of(key);
    if (!d || std::isnan(*d)) return std::nullopt;
    if (rule == KeyRule::Integer && (!std::isfinite(*d) || std::floor(*d) != *d)) return std::nullopt;
    return d;
}

// One stored category: its kept range, or none (flags nothing); `python_test` when the stored description
// cannot be read here, so its records go through the utility itself and fail or pass as it does.
struct Category {
    py::object description;
    std::optional<vk::kern::Range> range;
    bool python_test = false;
};

// The outlier test of the utility on one object value, without a Python call.
bool outlier_object(PyObject *x, const vk::kern::Range &r) {
    auto d = vk::number_of(x);
    if (!d) {
        if (auto s = vk::text_of(x)) d = vk::parse_number(*s);
    }
    if (!d) return true;
    return vk::kern::outside(*d, r);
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
                     if (PyObject_IsTrue(fitted.ptr()) == 1) {
                         distribution[value] = fitted;
                         self.attr("constraint_learned") = true;
                     }
                 }
                 content[py::str("distribution")] = distribution;
                 return py::none();
             });

    b.method("_check_violations", {req("payload"), req("result_df")}, [np, mod](Call &c) -> py::object {
        py::object self = c.self, payload = c[0];
        py::object distribution = self.attr("content").attr("get")("distribution");
        if (distribution.is_none() || py::len(distribution) == 0) return py::dict();

        py::object src_series = payload[self.attr("source_column")];
        py::object trgt_series = payload[self.attr("target_column")];
        const KeyRule rule = rule_for(src_series.attr("dtype"));
        const size_t n = py::len(payload);

        // The stored categories with their ranges, read once.
        std::vector<Category> cats;
        std::vector<py::object> keys;
        for (auto key : distribution) {
            Category cat;
            cat.description = distribution[key];
            try {
                cat.range = vk::range_of(cat.description);
            } catch (py::error_already_set &) {
                cat.python_test = true;
            }
            cats.push_back(std::move(cat));
            keys.push_back(py::reinterpret_borrow<py::object>(key));
        }

        vk::ColumnView trgt = vk::ColumnView::of(trgt_series);
        if (trgt.size != n) vk::raise(PyExc_ValueError, "payload columns differ in length");
        auto flagged = vk::bool_mask(n);
        bool *out = flagged.mutable_data();
        std::vector<std::pair<size_t, size_t>> python_tests;  // (record, category) left to the utility
        const double *y = trgt.numeric ? trgt.nums.data() : nullptr;
        // The utility's outlier test of record i against category k; needs the GIL for object targets.
        auto test = [&](size_t i, size_t k) {
            const Category &cat = cats[k];
            if (cat.python_test) {
                python_tests.emplace_back(i, k);
            } else if (cat.range) {
                if (y ? vk::kern::outside(y[i], *cat.range) : outlier_object(trgt.object_at(i), *cat.range))
                    out[i] = true;
            }
        };

        if (rule == KeyRule::Unsupported) {
            // Columns whose equality pandas defines in its own way (dates, complex numbers...): pandas selects
            // each category's records.
            const bool is_number = PyObject_IsTrue(
                np.attr("issubdtype")(src_series.attr("dtype"), np.attr("number")).ptr()) == 1;
            for (size_t k = 0; k < keys.size(); ++k) {
                py::object key = keys[k];
                if (is_number) {
                    auto d = convert_key(key.ptr(), KeyRule::Float);
                    if (!d) continue;
                    key = py::float_(*d);
                }
                auto hit = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(
                    src_series.attr("__eq__")(key).attr("to_numpy")(py::arg("dtype") = "bool"));
                if (!hit || static_cast<size_t>(hit.size()) != n)
                    vk::raise(PyExc_ValueError, "payload columns differ in length");
                const bool *h = hit.data();
                for (size_t i = 0; i < n; ++i)
                    if (h[i]) test(i, k);
            }
        } else {
            // Categories that match the same payload values (say "3" and "3.0" in an integer column) share
            // a slot, so one lookup per record finds all of them.
            vk::ValueMap<uint32_t> by_value;
            vk::NumberSlots by_number;  // the same keys, for numeric payload columns
            std::vector<std::vector<size_t>> slots;
            for (size_t k = 0; k < keys.size(); ++k) {
                PyObject *key = keys[k].ptr();
                std::optional<double> number;
                const uint32_t *found = nullptr;
                if (rule == KeyRule::Unchanged) {
                    found = by_value.find(key);
                    number = vk::number_of(key);
                } else {
                    number = convert_key(key, rule);
                    if (!number) continue;  // matches no value of this column
                    found = by_value.find_number(*number);
                }
                if (found) {
                    slots[*found].push_back(k);
                    continue;
                }
                const uint32_t slot = static_cast<uint32_t>(slots.size());
                slots.push_back({k});
                if (rule == KeyRule::Unchanged)
                    by_value.insert(key, slot);
                else
                    by_value.insert_number(*number, slot);
                if (number) by_number.insert(*number, slot);
            }
            by_number.prepare();
            vk::ColumnView src = vk::ColumnView::of(src_series);
            if (src.size != n) vk::raise(PyExc_ValueError, "payload columns differ in length");
            auto run = [&](auto &&slot_at) {
                for (size_t i = 0; i < n; ++i) {
                    const uint32_t s = slot_at(i);
                    if (s != vk::NumberSlots::none)
                        for (size_t k : slots[s]) test(i, k);
                }
            };
            if (src.numeric) {
                const double *x = src.nums.data();
                auto slot_at = [&](size_t i) { return by_number.find(x[i]); };
                if (trgt.numeric) {
                    py::gil_scoped_release nogil;
                    run(slot_at);
                } else {
                    run(slot_at);
                }
            } else {
                vk::IdentityCache<uint32_t> cache;
                run([&](size_t i) {
                    return cache.get(src.object_at(i), [&](PyObject *o) {
                        const uint32_t *s = by_value.find(o);
                        return s ? *s : vk::NumberSlots::none;
                    });
                });
            }
        }
        if (!python_tests.empty()) {
            py::object is_outlier = mod.attr("is_distribution_outlier");
            py::object values = trgt_series.attr("to_numpy")(py::arg("dtype") = "object");
            for (auto &[i, k] : python_tests)
                if (PyObject_IsTrue(is_outlier(values[py::int_(i)], cats[k].description).ptr()) == 1) out[i] = true;
        }

        bool any = false;
        for (size_t i = 0; i < n && !any; ++i) any = out[i];
        if (!any) return py::dict();
        vk::mark_flagged(payload, c[1], flagged, self.attr("id"));
        return self.attr("get_violation_info")("VKTDD9004E", self.attr("columns"));
    });

    b.method("to_json", {}, [](Call &c) {
        py::dict out;
        out["name"] = c.self.attr("name").attr("value");
        out["id"] = c.self.attr("id");
        out["kind"] = c.self.attr("kind").attr("value");
        py::list columns;
        columns.append(c.self.attr("source_column"));
        columns.append(c.self.attr("target_column"));
        out["columns"] = columns;
        out["content"] = c.self.attr("content");
        return out;
    });

    // `columns` is accepted for the caller's convenience and not used.
    b.method("from_json", {req("json_obj"), opt("columns", py::dict())}, [DataConstraint](Call &c) {
        DataConstraint.attr("from_json")(c.self, c[0]);
        py::object get = c.self.attr("content").attr("get");
        c.self.attr("source_column") = get("source_column");
        c.self.attr("target_column") = get("target_column");
        return py::none();
    });

    b.build();
}
