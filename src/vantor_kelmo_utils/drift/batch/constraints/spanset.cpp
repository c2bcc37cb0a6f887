// Closed numeric intervals with row counts, and the merging of close intervals (optionally dropping rare
// ones). Arithmetic and comparisons go through the Python number protocol, so bounds keep their own types
// (plain numbers or NumPy scalars) as the callers give them.
#include <vk/classes.hpp>
#include <vk/module.hpp>

namespace py = pybind11;
using vk::Call;
using vk::opt;
using vk::req;

namespace {

py::object add(const py::handle &a, const py::handle &b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object sub(const py::handle &a, const py::handle &b) {
    PyObject *r = PyNumber_Subtract(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object compare(const py::handle &a, const py::handle &b, int op) { return vk::rich(a, b, op); }

using vk::truth;

bool less(const py::handle &a, const py::handle &b) { return truth(compare(a, b, Py_LT)); }
bool greater(const py::handle &a, const py::handle &b) { return truth(compare(a, b, Py_GT)); }

}  // namespace

VK_MODULE(spanset, "vantor_kelmo_utils.drift.batch.constraints.spanset") {
    m.attr("deepcopy") = vk::import_from("copy", "deepcopy");
    m.attr("np") = py::module_::import("numpy");
    m.attr("get_primitive_value") = vk::import_from("vantor_kelmo_utils.drift.batch.util.boundkit",
                                                    "get_primitive_value");
    py::module_ mod = m;
    py::object builtins = py::module_::import("builtins");
    py::object attrgetter = py::module_::import("operator").attr("attrgetter")("min");
    py::object math_ceil = py::module_::import("math").attr("ceil");

    vk::ClassBuilder b(m, "Range");
    b.method("__init__", {req("bounds"), req("count")}, [](Call &c) {
        py::object bounds = c[0];
        py::object lo = bounds.attr("__getitem__")(0);
        py::object hi = bounds.attr("__getitem__")(1);
        c.self.attr("min") = lo;
        c.self.attr("max") = hi;
        c.self.attr("count") = c[1];
        return py::none();
    });
    b.method("has", {req("value"), opt("threshold", py::int_(1))}, [](Call &c) {
        py::object below = compare(sub(c.self.attr("min"), c[1]), c[0], Py_LE);
        if (!truth(below)) return below;
        return compare(c[0], add(c.self.attr("max"), c[1]), Py_LE);
    });
    b.method("is_close_to", {req("another_range"), opt("threshold", py::int_(1))}, [](Call &c) {
        py::object other = c[0], threshold = c[1];
        if (greater(c.self.attr("min"), add(other.attr("max"), threshold))) return py::bool_(false);
        return py::bool_(!less(add(c.self.attr("max"), threshold), other.attr("min")));
    });
    b.method("merge", {req("another_range")}, [](Call &c) {
        py::object self = c.self, other = c[0];
        if (less(other.attr("min"), self.attr("min"))) self.attr("min") = other.attr("min");
        if (greater(other.attr("max"), self.attr("max"))) self.attr("max") = other.attr("max");
        PyObject *sum = PyNumber_InPlaceAdd(self.attr("count").ptr(), other.attr("count").ptr());
        if (!sum) throw py::error_already_set();
        self.attr("count") = py::reinterpret_steal<py::object>(sum);
        return self;
    });
    b.method("to_json", {}, [mod](Call &c) {
        py::object primitive = mod.attr("get_primitive_value");
        py::dict d;
        d["min"] = primitive(c.self.attr("min"));
        d["max"] = primitive(c.self.attr("max"));
        d["count"] = c.self.attr("count");
        return py::object(d);
    });
    b.method("__str__", {}, [](Call &c) { return py::object(py::str(c.self.attr("to_json")())); });
    b.method("__repr__", {}, [](Call &c) { return py::object(py::str(c.self.attr("to_json")())); });
    py::object Range = b.build();

    // A copy of one range: a plain Range is rebuilt from its three fields, anything else deep-copied. The
    // count is shared only when it is an immutable plain number: merging adds to the copy's count in place,
    // which must never reach the caller's count (a NumPy array or a list grows in place).
    auto copy_of = [mod, Range](const py::object &r) -> py::object {
        if (Py_TYPE(r.ptr()) == reinterpret_cast<PyTypeObject *>(Range.ptr())) {
            py::object fields = r.attr("__dict__");
            if (PyDict_CheckExact(fields.ptr()) && PyDict_GET_SIZE(fields.ptr()) == 3) {
                // The three fields under exact text keys, read from the dictionary's own storage: a key of the
                // caller's would compare with a field name by its own code.
                int found = 0;
                Py_ssize_t pos = 0;
                PyObject *k = nullptr, *v = nullptr;
                while (PyDict_Next(fields.ptr(), &pos, &k, &v))
                    if (PyUnicode_CheckExact(k) && (PyUnicode_CompareWithASCIIString(k, "min") == 0 ||
                                                    PyUnicode_CompareWithASCIIString(k, "max") == 0 ||
                                                    PyUnicode_CompareWithASCIIString(k, "count") == 0))
                        ++found;
                if (found == 3) {
                    py::object copy = Range.attr("__new__")(Range);
                    copy.attr("__dict__").attr("update")(fields);
                    PyObject *found_count = vk::dict_item(fields, "count");
                    if (!found_count) return mod.attr("deepcopy")(r);
                    py::object count = py::reinterpret_borrow<py::object>(found_count);
                    PyObject *p = count.ptr();
                    if (!(PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyBool_Check(p)))
                        copy.attr("count") = mod.attr("deepcopy")(count);
                    return copy;
                }
            }
        }
        return mod.attr("deepcopy")(r);
    };

    vk::def_function(
        m, "merge_ranges",
        {req("ranges"), opt("buffer", py::float_(0.1)), opt("discard", py::bool_(false)),
         opt("is_integer", py::bool_(false))},
        [builtins, attrgetter, math_ceil, copy_of](Call &c) -> py::object {
            py::object ranges = c[0];
            Py_ssize_t n = PyObject_Size(ranges.ptr());
            if (n < 0) throw py::error_already_set();
            if (n == 0) return ranges;

            py::list mins, maxs;
            for (auto r : ranges) {
                mins.append(r.attr("min"));
                maxs.append(r.attr("max"));
            }
            py::object global_min = builtins.attr("min")(mins);
            py::object global_max = builtins.attr("max")(maxs);
            PyObject *t = PyNumber_Multiply(c[1].ptr(), sub(global_max, global_min).ptr());
            if (!t) throw py::error_already_set();
            py::object threshold = py::reinterpret_steal<py::object>(t);
            if (truth(c[3])) threshold = math_ceil(threshold);

            py::object ordered = builtins.attr("sorted")(ranges, py::arg("key") = attrgetter);
            py::list result;
            // Python's own iteration: the ranges' methods run Python code, and what sorted returned need
            // not be a list of our own.
            for (auto item : py::iter(ordered)) {
                py::object r = py::reinterpret_borrow<py::object>(item);
                const Py_ssize_t k = PyList_GET_SIZE(result.ptr());
                if (k == 0) {
                    result.append(copy_of(r));
                    continue;
                }
                py::object last = result[k - 1];
                if (truth(last.attr("is_close_to")(r, threshold)))
                    last.attr("merge")(r);
                else
                    result.append(copy_of(r));
            }

            if (truth(c[2])) {
                py::object global_count = py::int_(0);
                for (auto r : ranges) global_count = add(global_count, r.attr("count"));
                PyObject *lim = PyNumber_Multiply(py::float_(0.005).ptr(), global_count.ptr());
                if (!lim) throw py::error_already_set();
                py::object limit = py::reinterpret_steal<py::object>(lim);
                py::list kept;
                // By position, each range held: a count's own code may reach this list and shrink it.
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(result.ptr()); ++i) {
                    py::object r = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(result.ptr(), i));
                    if (greater(r.attr("count"), limit)) kept.append(r);
                }
                result = kept;
            }
            return py::object(result);
        });
}
