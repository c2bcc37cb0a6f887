// The indirect-bias utility: which protected attributes need processing and whether their stored
// correlation information is complete or changed, natural-breaks value groups, range texts, and how
// favourable and unfavourable outcomes spread over the correlated attributes' values within one group.
#include <vk/classes.hpp>
#include <vk/module.hpp>
#include <vk/natbreaks.hpp>
#include <vk/nultext.hpp>
#include <vk/objtable.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;
using vk::Call;
using vk::opt;
using vk::req;

namespace {

using vk::truth;

bool cmp(const py::handle &a, const py::handle &b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

using vk::rich;
using vk::contains;
// Membership is tested with a str key, for mappings and sequences alike.
bool has_key(const py::handle &container, const char *key) { return contains(container, py::str(key)); }

// With a dict, a missing key gives None instead of raising.
py::object get(const py::handle &d, const char *key) { return d.attr("get")(key); }

py::bool_ as_bool(const py::handle &o) { return py::bool_(truth(o)); }

// A bound [low, high] of plain numbers, for the native row tests.
struct Bound {
    // Set only when both bounds were read as plain numbers; only then is the native row test used.
    bool ok = false;
    // Each bound keeps an integer form when it is exact and a double form in every case, so
    // in_bound can choose either.
    bool lo_int = false, hi_int = false;
    int64_t lo_i = 0, hi_i = 0;
    double lo = 0, hi = 0;
};

// Reads a number for the native comparison: exact integers stay integers, as a frame compares them.
bool read_number(PyObject *o, bool &is_int, int64_t &iv, double &dv) {
    if (PyLong_Check(o)) {  // bool included: True compares as 1
        int overflow = 0;
        // An int beyond the long long range reports overflow and is refused, so its range falls
        // back to the frame comparison.
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return false;
        is_int = true;
        iv = v;
        dv = static_cast<double>(v);
        return true;
    }
    if (PyFloat_Check(o)) {
        is_int = false;
        dv = PyFloat_AS_DOUBLE(o);
        return true;
    }
    // Kept for the life of the process: a static object must not be released after the interpreter ends.
    static py::handle integer = py::object(py::module_::import("numpy").attr("integer")).release();
    static py::handle floating = py::object(py::module_::import("numpy").attr("floating")).release();
    // A numpy integer is turned into a Python int and read again, so np.int64 values stay exact.
    const int integral = PyObject_IsInstance(o, integer.ptr());
    if (integral < 0) throw py::error_already_set();
    if (integral == 1) {
        py::object v = py::reinterpret_steal<py::object>(PyNumber_Long(o));
        if (!v) throw py::error_already_set();
        return read_number(v.ptr(), is_int, iv, dv);
    }
    const int real = PyObject_IsInstance(o, floating.ptr());
    if (real < 0) throw py::error_already_set();
    if (real == 1) {
        is_int = false;
        dv = PyFloat_AsDouble(o);
        if (dv == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return true;
    }
    // Anything else, such as text, None or Decimal, is refused, and the caller uses the frame
    // comparison.
    return false;
}

// The bounds of a range [low, high] for the native row test. The high bound is read only after a low bound
// that is a plain number: a low bound that is not one is compared first, as the frame expression does.
Bound read_bound(const py::object &lo, const py::object &range, py::object &hi) {
    // hi is in and out: a caller that already set it, as for a single number v used as [v, v],
    // keeps it. Otherwise range[1] is read here and handed back so range_rows need not index
    // again. An unreadable low bound leaves hi unset.
    Bound b;
    if (!read_number(lo.ptr(), b.lo_int, b.lo_i, b.lo)) return b;
    if (!hi) hi = range[py::int_(1)];
    b.ok = read_number(hi.ptr(), b.hi_int, b.hi_i, b.hi);
    return b;
}

// The rows of a range whose bounds the native test cannot read; `hi` is the high bound when already read.
py::object range_rows(const py::object &column, const py::object &lo, const py::object &range, const py::object &hi) {
    // An unset hi means range[1] was never read, so the whole range goes to vk::between.
    if (!hi) return vk::between(column, lo, range);
    py::object ge = rich(column, lo, Py_GE);
    py::object le = rich(column, hi, Py_LE);
    return ge & le;
}

// A copy of our own of a one-dimensional array: what `to_numpy` returns may be the caller's array, which the
// caller's comparisons, run before the native loops read it, could resize.
template <class A>
A own_copy(const A &a) {
    return A(a.shape(0), a.data());
}

// A numeric column as the native loops read it: int64 exactly, or doubles.
struct NumColumn {
    bool is_int = false;
    py::array_t<int64_t, py::array::c_style | py::array::forcecast> ints;
    py::array_t<double, py::array::c_style | py::array::forcecast> dbls;
    size_t n = 0;

    // A dtype kind of "i" is widened to int64 by forcecast. Every other kind, such as floats,
    // unsigned or bool, is read as doubles.
    static NumColumn of(const py::object &series) {
        NumColumn c;
        py::object arr = series.attr("to_numpy")();
        // Compared as Python text: a caller's array-like may give a kind with no UTF-8 form.
        py::str kind(arr.attr("dtype").attr("kind"));
        c.is_int = PyUnicode_CompareWithASCIIString(kind.ptr(), "i") == 0;
        if (c.is_int) {
            c.ints = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(arr);
            // ensure yields null when the array cannot be converted, and that is reported with the
            // shape error.
            if (!c.ints || c.ints.ndim() != 1) throw py::value_error("column is not one-dimensional");
            c.ints = own_copy(c.ints);
            c.n = static_cast<size_t>(c.ints.shape(0));
        } else {
            c.dbls = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(arr);
            if (!c.dbls || c.dbls.ndim() != 1) throw py::value_error("column is not one-dimensional");
            c.dbls = own_copy(c.dbls);
            c.n = static_cast<size_t>(c.dbls.shape(0));
        }
        return c;
    }
};

// low <= v <= high as a frame evaluates it: an int64 value against an integer bound exactly, against a
// float bound as a double.
inline bool in_bound(bool col_int, int64_t iv, double dv, const Bound &b) {
    // Example: value 3 against [2.5, 3] is compared as 3.0 >= 2.5 in doubles and 3 <= 3 exactly,
    // so it is inside.
    if (col_int) {
        const bool ge = b.lo_int ? iv >= b.lo_i : static_cast<double>(iv) >= b.lo;
        const bool le = b.hi_int ? iv <= b.hi_i : static_cast<double>(iv) <= b.hi;
        return ge && le;
    }
    return dv >= b.lo && dv <= b.hi;  // NaN lies in no range
}

// A row mask as plain flags, one per group row. A missing comparison (pandas' NA, from a nullable column or
// value) selects no row, as `loc` takes it.
py::array_t<bool> plain_flags(const py::object &mask, size_t n, const char *what) {
    // na_value false makes a missing comparison a false flag. The length must equal the group's
    // row count, or the what message is raised.
    auto flags = py::array_t<bool>::ensure(
        mask.attr("to_numpy")(py::arg("dtype") = "bool", py::arg("na_value") = false));
    if (!flags || flags.ndim() != 1 || static_cast<size_t>(flags.shape(0)) != n) throw py::value_error(what);
    return own_copy(flags);
}

// The rows of a label column that carry a label: a list [low, high] is a range, anything else a value.
py::object label_mask(const py::object &column, const py::object &label) {
    // Only an exact list is a range; a tuple or a list subclass is compared by equality.
    if (PyList_CheckExact(label.ptr())) return vk::between(column, label);
    return rich(column, label, Py_EQ);
}

// A value entry of a numeric attribute read as a range; a single number v is the range [v, v].
bool is_plain_number(const py::object &v) {
    // numpy scalars count as plain numbers here, while texts and any sequence do not.
    return PyNumber_Check(v.ptr()) && !PySequence_Check(v.ptr()) && !PyUnicode_Check(v.ptr());
}

// Splits a range text at each "-" that is not a sign: a "-" at the start of a piece or after e/E belongs to
// the number that follows.
std::vector<std::string> split_range(const std::string &s) {
    // "-5--2" gives "-5" and "-2", since the second "-" ends a non-blank piece and the third
    // starts a blank one. "1e-3-2" gives "1e-3" and "2".
    std::vector<std::string> pieces(1);
    for (char ch : s) {
        std::string &cur = pieces.back();
        if (ch == '-') {
            // A piece of only blanks counts as empty, so " -3" keeps its sign.
            bool blank = cur.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
            bool exponent = !cur.empty() && (cur.back() == 'e' || cur.back() == 'E');
            if (!blank && !exponent) {
                pieces.emplace_back();
                continue;
            }
        }
        cur.push_back(ch);
    }
    return pieces;
}

}  // namespace

VK_MODULE(proxytilt, "service.runtime.indirect_bias.utils.proxytilt") {
    py::object np = py::module_::import("numpy");
    py::object jenkspy = py::module_::import("jenkspy");
    py::object ast = py::module_::import("ast");
    m.attr("np") = np;
    m.attr("jenkspy") = jenkspy;
    m.attr("ast") = ast;
    py::module_ mod = m;
    // A vk::Jenks built on this module; get_distinct_attribute_values uses it for natural breaks.
    auto jenks = std::make_shared<vk::Jenks>(m);
    // The class's own record builder; while a class keeps it, values are counted natively.
    auto own_record_fn = std::make_shared<py::object>();
    py::object pd = py::module_::import("pandas");
    py::object int64 = np.attr("int64"), float64 = np.attr("float64");
    // Dtypes whose columns hold a text group as such (a category, pandas' text dtype).
    py::object text_holding_dtypes = py::make_tuple(pd.attr("CategoricalDtype"), pd.attr("StringDtype"));
    // Only exactly int64 or float64 counts as numeric; int32, nullable Int64 or bool columns take
    // the equality and text paths.
    auto numeric = [int64, float64](const py::object &dtype) { return cmp(dtype, int64, Py_EQ) || cmp(dtype, float64, Py_EQ); };

    vk::ClassBuilder b(m, "IndirectBiasUtil");
    b.doc("Configuration checks and outcome distributions of indirect bias.");

    // Reads fairness_config["features"] directly, so process_indirect_bias passes the parameters
    // mapping here. Features absent from the schema are skipped, and the order follows the
    // configured features.
    b.class_method("get_protected_attributes", {req("fairness_config"), req("subscription")}, [](Call &c) {
        py::list result;
        py::object features = c[0]["features"];
        py::object fields = c[1]["entity"]["asset_properties"]["output_data_schema"]["fields"];
        for (py::handle f : features) {
            py::object name = f["feature"];
            for (py::handle field : fields) {
                if (!cmp(field["name"], name, Py_EQ)) continue;
                if (has_key(field, "metadata")) {
                    py::object md = field["metadata"];
                    if (has_key(md, "modeling_role") && cmp(md["modeling_role"], py::str("meta-field"), Py_EQ))
                        result.append(name);
                }
                // Only the first schema field with the name is considered, whether or not it is a
                // meta-field.
                break;
            }
        }
        return result;
    });
    // Returns the configuration's own entry, not a copy, so callers that write into it change the
    // configuration.
    b.class_method("get_feature_details", {req("attribute"), req("features")}, [](Call &c) -> py::object {
        for (py::handle f : c[1])
            if (cmp(f["feature"], c[0], Py_EQ)) return py::reinterpret_borrow<py::object>(f);
        return py::none();
    });
    b.class_method(
        "is_protected_attr_config_modified", {req("existing_config"), req("new_config"), req("protected_attributes")},
        [](Call &c) {
            py::object cls = c.self, existing = c[0], fresh = c[1], pas = c[2];
            // An empty or None list removes the stored list from existing_config, in place, and
            // reports no change.
            if (pas.is_none() || !truth(pas)) {
                if (has_key(existing, "protected_attributes")) existing.attr("__delitem__")("protected_attributes");
                return py::bool_(false);
            }
            if (!has_key(existing, "protected_attributes")) return py::bool_(true);
            py::object stored = existing["protected_attributes"];
            // Length and then set membership: [a, b] against [b, a] passes on to the entry checks,
            // while [a, a] against [a, b] counts as modified.
            if (py::len(stored) != py::len(pas)) return py::bool_(true);
            py::object as_set = py::module_::import("builtins").attr("set");
            if (cmp(as_set(stored), as_set(pas), Py_NE)) return py::bool_(true);
            for (py::handle name : pas) {
                py::object old_entry = cls.attr("get_feature_details")(name, existing["features"]);
                py::object new_entry = cls.attr("get_feature_details")(name, fresh["features"]);
                // An attribute missing from either configuration cannot have kept its configuration.
                if (old_entry.is_none() || new_entry.is_none()) return py::bool_(true);
                // The new entry is read first, so a key missing there raises before the old entry
                // is read.
                for (const char *key : {"majority", "minority"}) {
                    py::object nv = new_entry[key];
                    if (cmp(nv, old_entry[key], Py_NE)) return py::bool_(true);
                }
                // Keys the new entry lacks, such as stored correlation information, are copied
                // from the old entry. This runs for each attribute checked before a later one
                // returns True, so earlier entries may already be merged when the result is True.
                for (py::handle key : old_entry) {
                    if (!contains(new_entry, key)) new_entry[key] = old_entry[key];
                }
            }
            return py::bool_(false);
        });
    // format(x, "") of each bound is joined by "-": [1, 5] gives "1-5" and [-2.5, 3] gives
    // "-2.5-3". get_numerical_range reads such text back, keeping the leading sign.
    b.class_method("get_formatted_range", {req("range")}, [](Call &c) {
        py::object r = c[0];
        py::str spec("");
        py::object lo = py::reinterpret_steal<py::object>(PyObject_Format(r[py::int_(0)].ptr(), spec.ptr()));
        if (!lo) throw py::error_already_set();
        py::object hi = py::reinterpret_steal<py::object>(PyObject_Format(r[py::int_(1)].ptr(), spec.ptr()));
        if (!hi) throw py::error_already_set();
        py::object dash = py::reinterpret_steal<py::object>(PyUnicode_Concat(lo.ptr(), py::str("-").ptr()));
        if (!dash) throw py::error_already_set();
        py::object text = py::reinterpret_steal<py::object>(PyUnicode_Concat(dash.ptr(), hi.ptr()));
        if (!text) throw py::error_already_set();
        return text;
    });
    b.class_method("is_protected_attribute", {req("fairness_configuration"), req("fairness_attribute")}, [](Call &c) {
        // A configuration without parameters raises KeyError; one without a protected_attributes
        // list gives False.
        py::object params = c[0]["parameters"];
        if (has_key(params, "protected_attributes"))
            return py::bool_(contains(params["protected_attributes"], c[1]));
        return py::bool_(false);
    });
    b.class_method("co_related_attributes_exist", {req("fairness_configuration"), req("fairness_attribute")},
                   [](Call &c) {
                       py::object entry =
                           c.self.attr("get_feature_details")(c[1], c[0]["parameters"]["features"]);
                       if (entry.is_none() || !has_key(entry, "correlated_attributes")) return py::bool_(false);
                       // True only when the attribute's entry holds a non-empty
                       // correlated_attributes.
                       return py::bool_(py::len(entry["correlated_attributes"]) > 0);
                   });
    b.class_method("skip_perturbation", {req("fairness_configuration"), req("fairness_attribute")}, [](Call &c) {
        // Only a protected attribute without correlated attributes is skipped; an unprotected
        // attribute never is.
        if (!truth(c.self.attr("is_protected_attribute")(c[0], c[1]))) return py::bool_(false);
        return py::bool_(!truth(c.self.attr("co_related_attributes_exist")(c[0], c[1])));
    });

    b.class_method(
        "compute_correlated_attr_distribution",
        {req("data"), req("fairness_configuration"), req("inputs"), req("fairness_attribute"), req("maj_min"),
         opt("is_majority", py::bool_(false))},
        [mod, pd, numeric, text_holding_dtypes, own_record_fn](Call &c) -> py::object {
            py::object cls = c.self, data = c[0], config = c[1], inputs = c[2], fa = c[3], group = c[4];
            py::object label_column = inputs["class_label"];
            py::object favourable = inputs["favourable_class"];
            py::object unfavourable = inputs["unfavourable_class"];
            py::object pcol = data[fa];
            py::object dtype = pcol.attr("dtype");
            // The group arrives as text or a value and is converted to what the column holds. An
            // object column takes str(group), so 5 becomes "5". A bool column takes "True" or
            // "False" as booleans.
            const bool text_like = cmp(dtype, py::str("object"), Py_EQ);
            const bool boolean = cmp(dtype, py::str("bool"), Py_EQ);
            if (text_like) {
                group = py::str(group);
            } else if (boolean) {
                if (cmp(group, py::str("True"), Py_EQ)) group = py::bool_(true);
                else if (cmp(group, py::str("False"), Py_EQ)) group = py::bool_(false);
            } else if (PyUnicode_CheckExact(group.ptr()) &&
                       PyObject_IsInstance(dtype.ptr(), text_holding_dtypes.ptr()) != 1) {
                // Category and text-dtype columns hold the group's text as such; only other columns take it
                // as a literal.
                if (PyErr_Occurred()) throw py::error_already_set();
                group = mod.attr("ast").attr("literal_eval")(group);
            }

            // Group rows, in one native pass where the column and bounds allow it.
            const bool num_group = numeric(dtype);
            py::object mask;
            if (num_group) {
                py::object lo = group[py::int_(0)], hi;
                Bound bd = read_bound(lo, group, hi);
                if (bd.ok) {
                    NumColumn col = NumColumn::of(pcol);
                    // The column was copied into arrays of its own, so the GIL can be released
                    // while the loop reads only those buffers and writes the flags.
                    py::array_t<bool> flags(static_cast<py::ssize_t>(col.n));
                    bool *out = flags.mutable_data();
                    const int64_t *iv = col.is_int ? col.ints.data() : nullptr;
                    const double *dv = col.is_int ? nullptr : col.dbls.data();
                    const size_t n = col.n;
                    const bool is_int = col.is_int;
                    {
                        py::gil_scoped_release nogil;
                        for (size_t i = 0; i < n; ++i)
                            out[i] = is_int ? in_bound(true, iv[i], 0, bd) : in_bound(false, 0, dv[i], bd);
                    }
                    mask = flags;
                } else {
                    // Bounds the native test cannot read are compared by the frame itself.
                    mask = range_rows(pcol, lo, group, hi);
                }
            } else {
                mask = rich(pcol, group, Py_EQ);
            }
            py::object rows = data.attr("loc")[mask];
            const py::ssize_t total = py::len(rows);
            // No group rows returns before the configuration is consulted, so a missing entry does
            // not matter then.
            if (total == 0) return py::dict();

            py::object entry = cls.attr("get_feature_details")(fa, config["parameters"]["features"]);
            py::dict result;
            // is_majority picks which mapping of the entry is read. The mapping's feature_value
            // must compare equal to the converted group, for example a list [10, 20] for a numeric
            // group.
            const char *key = truth(c[5]) ? "correlated_majority" : "correlated_minority";
            if (entry.is_none() || !has_key(entry, key)) return result;
            py::object correlations = cls.attr("get_correlations_for_maj_min_group")(entry[key], group);
            if (correlations.is_none()) return result;  // a group the mapping does not hold has nothing to show

            // The class's current attribute is a bound class method. Its __func__ matches the
            // function stored at build only when no subclass or assignment has replaced it. Only
            // then are counts made natively; otherwise the replacement is called for each value.
            py::object current = py::reinterpret_steal<py::object>(
                PyObject_GetAttrString(cls.ptr(), "get_attr_value_disribution"));
            if (!current) throw py::error_already_set();
            py::object func = py::getattr(current, "__func__", py::none());
            const bool own_record = !func.is_none() && func.is(*own_record_fn);

            // Favourable labels come first, then unfavourable ones, each with its flag, and
            // records follow this order within a value. A label in both lists is counted twice,
            // once with each flag.
            std::vector<py::object> labels;
            std::vector<bool> fav_flags;
            for (py::handle l : favourable) {
                labels.push_back(py::reinterpret_borrow<py::object>(l));
                fav_flags.push_back(true);
            }
            for (py::handle l : unfavourable) {
                labels.push_back(py::reinterpret_borrow<py::object>(l));
                fav_flags.push_back(false);
            }
            const size_t nl = labels.size();

            for (py::handle ce : correlations) {
                py::list records;
                py::object attr = get(ce, "feature");
                py::object values = get(ce, "values");
                // Missing or empty values are found through cls from this group's rows only, so
                // the numeric bins differ from group to group.
                if (values.is_none() || !truth(values)) values = cls.attr("get_distinct_attribute_values")(rows, attr);
                py::object acol = rows[attr];
                const bool num_attr = numeric(acol.attr("dtype"));
                std::vector<py::object> vs;
                for (py::handle v : values) vs.push_back(get(v, "feature_value"));
                const size_t nv = vs.size();

                // Rows of each value, and of each value with each label.
                std::vector<int64_t> n_value(nv, 0);
                // Flattened as [value][label]: with three labels, value 2 and label 1 sit at index
                // 7.
                std::vector<int64_t> n_label(nv * nl, 0);
                std::vector<py::object> value_masks(nv);  // for the values that the native pass cannot read
                std::vector<Bound> bounds(nv);
                // A text column is counted by category code, all values in one pass: -1 matches no row, -2
                // marks a value tested by its bounds or its mask instead.
                std::vector<int64_t> entry_code(nv, -2);
                py::array_t<int64_t, py::array::c_style | py::array::forcecast> codes;
                size_t ncodes = 0;
                py::object text_values;
                if (own_record && !num_attr && cmp(acol.attr("dtype"), py::str("object"), Py_EQ)) {
                    text_values = acol.attr("to_numpy")();
                    // A text with a NUL would share a code with its prefix, and pandas mishandles a lone surrogate:
                    // such a column is tested by value.
                    if (vk::holds_non_c_text(text_values)) text_values = py::object();
                }
                if (text_values) {
                    // On the array: a column's uniques would become an index, which warns for numbers among texts.
                    auto [fz_codes, fz_uniques] = vk::unpack2(pd.attr("factorize")(text_values));
                    py::dict index;
                    bool all_text = true;
                    int64_t k = 0;
                    for (py::handle u : fz_uniques) {
                        // One non-text unique abandons the code path, and every value is then
                        // tested by its bounds or mask.
                        if (!PyUnicode_Check(u.ptr())) {
                            all_text = false;
                            break;
                        }
                        index[u] = py::int_(k++);
                    }
                    if (all_text) {
                        codes = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(fz_codes);
                        if (!codes || codes.ndim() != 1 || codes.shape(0) != total)
                            throw py::value_error("codes do not match the group rows");
                        ncodes = static_cast<size_t>(k);
                        for (size_t e = 0; e < nv; ++e) {
                            // A text value absent from the uniques gets -1 and so no rows. A
                            // non-text value stays at -2 and is tested.
                            if (!PyUnicode_Check(vs[e].ptr())) continue;
                            py::object code = index.attr("get")(vs[e]);
                            entry_code[e] = code.is_none() ? -1 : code.cast<int64_t>();
                        }
                    }
                }
                std::vector<size_t> tested;
                for (size_t e = 0; e < nv; ++e) {
                    if (entry_code[e] != -2) continue;
                    tested.push_back(e);
                    py::object v = vs[e];
                    // A numeric value is a number v read as [v, v], or a [low, high] pair whose
                    // high bound read_bound fetches.
                    if (num_attr) {
                        py::object lo, hi;
                        if (is_plain_number(v)) {
                            lo = hi = v;
                        } else {
                            lo = v[py::int_(0)];
                        }
                        bounds[e] = read_bound(lo, v, hi);
                        // A mask is also built whenever the class's record builder is replaced.
                        // Since the code path needs the class's own builder, every value then has
                        // a mask for the per-value rows.
                        if (!bounds[e].ok || !own_record) value_masks[e] = range_rows(acol, lo, v, hi);
                    } else {
                        // Every value of a non-numeric column has a mask, so member never reaches
                        // the bound test without column data.
                        value_masks[e] = rich(acol, v, Py_EQ);
                    }
                }

                if (own_record) {
                    const size_t n = static_cast<size_t>(total);
                    std::vector<const bool *> mrows(nv, nullptr);
                    std::vector<py::array_t<bool>> mhold(nv);
                    for (size_t e : tested) {
                        if (!value_masks[e]) continue;
                        mhold[e] = plain_flags(value_masks[e], n, "value mask does not match the group rows");
                        mrows[e] = mhold[e].data();
                    }
                    NumColumn col;
                    if (num_attr) col = NumColumn::of(acol);
                    // The attribute column must have one entry per group row for the flags and the
                    // column to line up.
                    if (num_attr && col.n != n) throw py::value_error("column does not match the group rows");
                    const int64_t *iv = num_attr && col.is_int ? col.ints.data() : nullptr;
                    const double *dv = num_attr && !col.is_int ? col.dbls.data() : nullptr;
                    const int64_t *cv = ncodes ? codes.data() : nullptr;
                    auto member = [&](size_t e, size_t i) -> bool {
                        if (mrows[e]) return mrows[e][i];
                        return iv ? in_bound(true, iv[i], 0, bounds[e]) : in_bound(false, 0, dv[i], bounds[e]);
                    };
                    std::vector<int64_t> n_code(ncodes, 0), n_code_label(ncodes * nl, 0);
                    // A code outside [0, ncodes) is treated as -1, as missing rows already are.
                    auto code_of = [&](size_t i) -> int64_t {
                        const int64_t c = cv[i];
                        return c >= 0 && static_cast<size_t>(c) < ncodes ? c : -1;
                    };
                    {
                        // The loop reads only buffers owned here (the mask flags, the column copy
                        // and the codes), so the GIL is released.
                        py::gil_scoped_release nogil;
                        for (size_t i = 0; i < n; ++i) {
                            if (cv) {
                                const int64_t c = code_of(i);
                                if (c >= 0) ++n_code[c];
                            }
                            for (size_t e : tested)
                                if (member(e, i)) ++n_value[e];
                        }
                    }
                    // Values found by code take their code's count, and a -1 keeps 0.
                    for (size_t e = 0; e < nv; ++e)
                        if (entry_code[e] >= 0) n_value[e] = n_code[entry_code[e]];
                    bool any = false;
                    for (auto k : n_value) any = any || k > 0;
                    // Label tests, one boolean array per label over the group rows, only when a value has rows
                    // (a missing label column fails only then, as selecting the value's label rows would).
                    if (any && nl > 0) {
                        // Indexing the label column raises when it is missing, and only once some
                        // value has rows.
                        py::object lcol = rows[label_column];
                        std::vector<py::array_t<bool>> lhold(nl);
                        std::vector<const bool *> lrows(nl, nullptr);
                        std::vector<size_t> per_value;  // labels tested on each value's rows instead
                        for (size_t l = 0; l < nl; ++l) {
                            try {
                                lhold[l] = plain_flags(label_mask(lcol, labels[l]), n,
                                                       "label mask does not match the group rows");
                                lrows[l] = lhold[l].data();
                            } catch (py::error_already_set &) {
                                // A test that fails on some group rows (a range over texts and numbers) may
                                // hold on the rows of each value: the record builder sees only those.
                                per_value.push_back(l);
                            }
                        }
                        {
                            py::gil_scoped_release nogil;
                            // Each row adds its label flags to its code's totals and to every
                            // tested value it belongs to; a true flag adds 1.
                            for (size_t i = 0; i < n; ++i) {
                                if (cv) {
                                    const int64_t c = code_of(i);
                                    if (c >= 0)
                                        for (size_t l = 0; l < nl; ++l)
                                            if (lrows[l]) n_code_label[c * nl + l] += lrows[l][i];
                                }
                                for (size_t e : tested)
                                    if (member(e, i))
                                        for (size_t l = 0; l < nl; ++l)
                                            if (lrows[l]) n_label[e * nl + l] += lrows[l][i];
                            }
                        }
                        for (size_t e = 0; e < nv; ++e)
                            if (entry_code[e] >= 0)
                                for (size_t l = 0; l < nl; ++l)
                                    n_label[e * nl + l] = n_code_label[entry_code[e] * nl + l];
                        // Values in order and labels in order within each, so that the first failure is the
                        // record builder's.
                        for (size_t e = 0; e < nv && !per_value.empty(); ++e) {
                            // Values without rows get no label counts, matching the builder, which
                            // is never called for them.
                            if (n_value[e] == 0) continue;
                            py::array_t<bool> in_value(static_cast<py::ssize_t>(n));
                            bool *f = in_value.mutable_data();
                            for (size_t i = 0; i < n; ++i)
                                f[i] = entry_code[e] >= 0 ? code_of(i) == entry_code[e] : member(e, i);
                            py::object value_labels = lcol[in_value];
                            const size_t k = static_cast<size_t>(n_value[e]);
                            // Only the labels that failed over all group rows are retried; a
                            // failure here propagates.
                            for (size_t l : per_value) {
                                py::array_t<bool> hit = plain_flags(label_mask(value_labels, labels[l]), k,
                                                                    "label mask does not match the value rows");
                                int64_t count = 0;
                                for (py::ssize_t i = 0; i < hit.shape(0); ++i) count += hit.data()[i];
                                n_label[e * nl + l] = count;
                            }
                        }
                    }
                    for (size_t e = 0; e < nv; ++e) {
                        if (n_value[e] == 0) continue;
                        // The share is rounded to two places before scaling: 60 of 120 rows gives
                        // 0.5 and so 50.0.
                        py::float_ pct(vk::py_round(static_cast<double>(n_value[e]) / static_cast<double>(total), 2)
                                           .cast<double>() * 100);
                        for (size_t l = 0; l < nl; ++l) {
                            // A zero label count makes no record, as the builder returns None for
                            // it; records have the builder's fields.
                            if (n_label[e * nl + l] == 0) continue;
                            py::dict rec;
                            rec["correlated_feature_value"] = vs[e];
                            rec["count"] = py::int_(n_label[e * nl + l]);
                            rec["label"] = labels[l];
                            rec["total_rows_percent"] = pct;
                            rec["is_favourable"] = py::bool_(fav_flags[l]);
                            records.append(rec);
                        }
                    }
                } else {
                    // A replaced record builder is called as given, with each value's rows.
                    py::object loc = rows.attr("loc");
                    for (size_t e = 0; e < nv; ++e) {
                        // Every value has a mask here, as set when the values were read.
                        py::object vrows = loc[value_masks[e]];
                        const py::ssize_t k = py::len(vrows);
                        if (k == 0) continue;
                        py::float_ pct(
                            vk::py_round(static_cast<double>(k) / static_cast<double>(total), 2).cast<double>() * 100);
                        for (size_t l = 0; l < nl; ++l) {
                            py::object rec = cls.attr("get_attr_value_disribution")(
                                vrows, vs[e], labels[l], label_column, py::bool_(fav_flags[l]), pct);
                            if (!rec.is_none()) records.append(rec);
                        }
                    }
                }
                // An attribute whose values produced no records still appears, with an empty list.
                result[attr] = records;
            }
            return result;
        });
    b.class_method(
        "get_attr_value_disribution",
        {req("df"), req("attr_value"), req("label"), req("label_column"), req("is_favourable"),
         req("total_rows_percent")},
        [](Call &c) -> py::object {
            // Counts the rows of df whose label column matches the label, as a range for a list or
            // by equality otherwise. It returns None when there are none and otherwise passes the
            // given percent and flag through.
            py::object df = c[0], label = c[2];
            py::object col = df[c[3]];
            py::object mask = label_mask(col, label);
            const py::ssize_t count = py::len(df.attr("loc")[mask]);
            if (count == 0) return py::none();
            py::dict rec;
            rec["correlated_feature_value"] = c[1];
            rec["count"] = py::int_(count);
            rec["label"] = label;
            rec["total_rows_percent"] = c[5];
            rec["is_favourable"] = c[4];
            return rec;
        });
    b.class_method("get_numerical_range", {req("range_str")}, [](Call &c) {
        // Split on the UTF-8 bytes ("-", "e" and blanks are single bytes there); lone surrogates pass through.
        py::object raw = py::reinterpret_steal<py::object>(
            PyUnicode_AsEncodedString(py::str(c[0]).ptr(), "utf-8", "surrogatepass"));
        if (!raw) throw py::error_already_set();
        // "10-20" gives [10, 20] and "-5.5--2" gives [-5.5, -2]. Pieces after the second are
        // ignored, so "1-2-3" gives [1, 2].
        std::vector<std::string> pieces = split_range(std::string(PyBytes_AS_STRING(raw.ptr()),
                                                                  static_cast<size_t>(PyBytes_GET_SIZE(raw.ptr()))));
        auto piece = [&pieces](size_t i) {
            py::object t = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeUTF8(pieces[i].data(), static_cast<py::ssize_t>(pieces[i].size()), "surrogatepass"));
            if (!t) throw py::error_already_set();
            return t.attr("strip")();
        };
        py::object low = c.self.attr("get_numeric_value")(piece(0));
        // The low piece is parsed first, so a malformed low value raises its own error before a
        // missing high piece raises IndexError.
        if (pieces.size() < 2) throw py::index_error("list index out of range");
        py::object high = c.self.attr("get_numeric_value")(piece(1));
        py::list out;
        out.append(low);
        out.append(high);
        return out;
    });
    b.class_method("get_numeric_value", {req("value")}, [](Call &c) -> py::object {
        // float() of the value, returned as int when integral: "20" gives 20, "1e3" gives 1000 and
        // "2.5" stays 2.5. inf and nan stay floats.
        py::object f = py::reinterpret_steal<py::object>(PyNumber_Float(c[0].ptr()));
        if (!f) throw py::error_already_set();
        if (truth(f.attr("is_integer")())) {
            py::object i = py::reinterpret_steal<py::object>(PyNumber_Long(f.ptr()));
            if (!i) throw py::error_already_set();
            return i;
        }
        return f;
    });
    b.class_method("process_indirect_bias", {req("fairness_config"), req("subscription")}, [](Call &c) {
        py::object cls = c.self;
        py::object params = c[0]["parameters"];
        if (has_key(params, "process_indirect_bias")) {
            // Any value whose text lowers to "true", the bool True included, forces processing
            // without other checks.
            if (cmp(py::str(params["process_indirect_bias"]).attr("lower")(), py::str("true"), Py_EQ))
                return py::bool_(true);
        }
        py::object pas = cls.attr("get_protected_attributes")(params, c[1]);
        if (pas.is_none() || !truth(pas)) return py::bool_(false);
        // The protected attributes found are written into the parameters, changing the
        // configuration.
        params["protected_attributes"] = pas;
        for (py::handle name : pas) {
            py::object entry = cls.attr("get_feature_details")(name, params["features"]);
            entry["is_protected_attribute"] = py::bool_(true);
            // The first attribute lacking complete correlation information returns True, so later
            // entries are not marked as protected.
            if (!truth(cls.attr("does_correlation_information_exist")(entry))) return py::bool_(true);
        }
        return py::bool_(false);
    });
    b.class_method("does_correlation_information_exist", {req("attribute_details")}, [](Call &c) {
        py::object cls = c.self, d = c[0];
        py::object ca = get(d, "correlated_attributes");
        if (!truth(cls.attr("validate_correlated_attributes")(ca))) return py::bool_(false);
        // A valid but empty list counts as complete, and no majority or minority mapping is needed
        // then.
        if (py::len(ca) == 0) return py::bool_(true);
        if (!truth(cls.attr("validate_maj_min_mapping")(get(d, "correlated_majority"), get(d, "majority"), ca)))
            return py::bool_(false);
        return as_bool(cls.attr("validate_maj_min_mapping")(get(d, "correlated_minority"), get(d, "minority"), ca));
    });
    // An empty list is valid; each entry must be an exact dict with a non-None correlation_value.
    b.class_method("validate_correlated_attributes", {req("correlated_attributes")}, [](Call &c) {
        if (c[0].is_none()) return py::bool_(false);
        for (py::handle e : c[0]) {
            if (!PyDict_CheckExact(e.ptr())) return py::bool_(false);
            if (get(e, "correlation_value").is_none()) return py::bool_(false);
        }
        return py::bool_(true);
    });
    b.class_method("validate_maj_min_mapping",
                   {req("correlated_maj_min"), req("maj_min"), req("correlated_attributes")}, [](Call &c) {
                       py::object cls = c.self, cmm = c[0], groups = c[1], ca = c[2];
                       if (cmm.is_none()) return py::bool_(false);
                       // Each group needs correlations of the same count, naming every correlated
                       // attribute. Against [a, b], correlations [a, a] have the count but lack b,
                       // so the mapping fails.
                       if (py::len(cmm) != py::len(groups)) return py::bool_(false);
                       const py::ssize_t want = py::len(ca);
                       for (py::handle g : groups) {
                           py::object corr = cls.attr("get_correlations_for_maj_min_group")(cmm, g);
                           if (corr.is_none()) return py::bool_(false);
                           if (static_cast<py::ssize_t>(py::len(corr)) != want) return py::bool_(false);
                           py::ssize_t matched = 0;
                           for (py::handle a : ca) {
                               py::object name = get(a, "feature");
                               for (py::handle e : corr) {
                                   if (cmp(name, get(e, "feature"), Py_EQ)) {
                                       ++matched;
                                       break;
                                   }
                               }
                           }
                           if (matched != want) return py::bool_(false);
                       }
                       return py::bool_(true);
                   });
    b.class_method("get_correlations_for_maj_min_group", {req("correlated_maj_min"), req("maj_min_group")},
                   [](Call &c) -> py::object {
                       // The first entry whose feature_value equals the group wins.
                       if (c[0].is_none()) return py::none();
                       for (py::handle e : c[0])
                           if (cmp(c[1], get(e, "feature_value"), Py_EQ)) return get(e, "correlations");
                       return py::none();
                   });
    b.class_method("get_distinct_attribute_values", {req("df"), req("attribute")}, [jenks, numeric, int64](Call &c) {
        py::object df = c[0];
        py::object column = df[c[1]];
        py::object dtype = column.attr("dtype");
        py::list out;
        // Columns of more than four rows are cut into four natural-breaks ranges. Smaller ones
        // give each distinct value alone, which the distribution reads as [v, v].
        if (numeric(dtype) && py::len(df) > 4) {
            const bool is_int = cmp(dtype, int64, Py_EQ);
            py::list bins = vk::natural_bins(*jenks, column, py::int_(4));
            if (!is_int) bins = vk::rounded_float_bins(bins, column);
            for (py::handle bin : bins) {
                py::list fv;
                if (is_int) {
                    // Bounds of an int64 column are made Python ints, while float bins come
                    // already rounded.
                    fv.append(py::int_(bin[py::int_(0)]));
                    fv.append(py::int_(bin[py::int_(1)]));
                } else {
                    fv = py::reinterpret_borrow<py::list>(bin);
                }
                py::dict e;
                e["feature_value"] = fv;
                out.append(e);
            }
            return out;
        }
        // A column of texts (objects or pandas' text type) with a lone surrogate has its distinct values found by
        // equality, off pandas' all-text table. A NUL keeps pandas' own answer.
        py::object texts = vk::texts_for_object_table(column);
        py::object distinct = texts ? vk::unique_by_equality(texts) : py::object(column.attr("unique")());
        for (py::handle v : distinct) {
            py::dict e;
            e["feature_value"] = v;
            out.append(e);
        }
        return out;
    });
    // The builder's function is recorded right after build, before any call can compare against
    // it.
    py::object cls = b.build();
    *own_record_fn = cls.attr("__dict__")["get_attr_value_disribution"].attr("__func__");
}
