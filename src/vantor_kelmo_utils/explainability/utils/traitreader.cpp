// Turns one LIME feature condition into a feature object: the feature's name and weight with its category
// or its value range.
#include <vk/classes.hpp>
#include <vk/module.hpp>

#include <cstdlib>
#include <optional>
#include <string>

namespace py = pybind11;
using vk::Call;
using vk::opt;
using vk::req;

namespace {

// The condition texts name the caller's columns, so they are read as Python text throughout: a name may
// hold a lone surrogate (no UTF-8 form) or a NUL. Positions are code point positions.
constexpr Py_ssize_t NONE = -1;

py::str part(const py::str &s, Py_ssize_t from, Py_ssize_t to) {
    PyObject *r = PyUnicode_Substring(s.ptr(), from, to);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

// The first (direction 1) or last (direction -1) position of `what` in `s`, or NONE.
Py_ssize_t find(const py::str &s, const char *what, int direction) {
    Py_ssize_t at = PyUnicode_Find(s.ptr(), py::str(what).ptr(), 0, PY_SSIZE_T_MAX, direction);
    if (at == -2) throw py::error_already_set();
    return at;
}

py::str strip(const py::str &s) {
    auto blank = [&](Py_ssize_t i) {
        const Py_UCS4 ch = PyUnicode_READ_CHAR(s.ptr(), i);
        return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
    };
    Py_ssize_t a = 0, b = PyUnicode_GET_LENGTH(s.ptr());
    while (a < b && blank(a)) ++a;
    while (b > a && blank(b - 1)) --b;
    return part(s, a, b);
}

// A bound of a range: a number in C's own notation, with nothing else around it but blanks.
std::optional<double> number(const py::str &s) {
    py::str t = strip(s);
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(t.ptr(), &size);
    if (!text) {  // a lone surrogate: no number
        PyErr_Clear();
        return std::nullopt;
    }
    if (size == 0) return std::nullopt;
    char *end = nullptr;
    double v = std::strtod(text, &end);
    if (end != text + size) return std::nullopt;  // also a NUL inside the text
    return v;
}

py::object num_or_none(const std::optional<double> &v) { return v ? py::object(py::float_(*v)) : py::none(); }

}  // namespace

VK_MODULE(traitreader, "vantor_kelmo_utils.explainability.utils.traitreader") {
    vk::ClassBuilder f(m, "FeatureObject");
    f.doc("One weighted feature of an explanation.");
    f.method("__init__",
             {req("feature_name"), req("weight"), opt("feature_value", py::none()), opt("feature_range", py::none())},
             [](Call &c) {
                 c.self.attr("feature_name") = c[0];
                 c.self.attr("weight") = c[1];
                 c.self.attr("feature_value") = c[2];
                 c.self.attr("feature_range") = c[3];
                 return py::none();
             });
    f.method("to_json", {}, [](Call &c) -> py::object {
        py::dict d;
        d["feature_name"] = c.self.attr("feature_name");
        d["weight"] = c.self.attr("weight");
        py::object v = c.self.attr("feature_value"), r = c.self.attr("feature_range");
        if (!v.is_none()) d["feature_value"] = v;
        if (!r.is_none()) d["feature_range"] = r;
        return d;
    });
    f.method("__repr__", {}, [](Call &c) -> py::object {
        return py::str("FeatureObject({!r}, {!r})").format(c.self.attr("feature_name"), c.self.attr("weight"));
    });
    py::object FeatureObject = f.build();

    vk::ClassBuilder b(m, "FeatureObjectParserUtil");
    b.doc("Reads LIME's feature condition texts.");
    b.static_method(
        "get_feature_object",
        {req("weighted_feature"), opt("is_categorical", py::bool_(false)),
         opt("discretize_continuous", py::bool_(true))},
        [FeatureObject](Call &c) -> py::object {
            py::object wf = c[0];
            py::object text_obj = wf[py::int_(0)], weight = wf[py::int_(1)];
            py::str text(text_obj);
            const Py_ssize_t size = PyUnicode_GET_LENGTH(text.ptr());
            if (py::bool_(c[1])) {
                // "name=label"
                Py_ssize_t eq = find(text, "=", 1);
                if (eq == NONE) return FeatureObject(strip(text), weight);
                return FeatureObject(strip(part(text, 0, eq)), weight, part(text, eq + 1, size));
            }
            if (!py::bool_(c[2])) return FeatureObject(strip(text), weight);
            // Discretised numeric conditions: "a < name <= b", "name <= b" or "name > a".
            auto range = [](py::object lo, py::object hi, bool lo_incl, bool hi_incl) {
                py::dict r;
                r["min"] = lo;
                r["max"] = hi;
                r["min_inclusive"] = lo_incl;
                r["max_inclusive"] = hi_incl;
                return r;
            };
            Py_ssize_t lt = find(text, " < ", 1), le = find(text, " <= ", -1);
            if (lt != NONE && le != NONE && le > lt && number(part(text, 0, lt))) {
                return FeatureObject(strip(part(text, lt + 3, le)), weight, py::none(),
                                     range(num_or_none(number(part(text, 0, lt))),
                                           num_or_none(number(part(text, le + 4, size))), false, true));
            }
            if (le != NONE)
                return FeatureObject(strip(part(text, 0, le)), weight, py::none(),
                                     range(py::none(), num_or_none(number(part(text, le + 4, size))), false, true));
            Py_ssize_t gt = find(text, " > ", -1);
            if (gt != NONE)
                return FeatureObject(strip(part(text, 0, gt)), weight, py::none(),
                                     range(num_or_none(number(part(text, gt + 3, size))), py::none(), false, false));
            return FeatureObject(strip(text), weight);
        },
        "Builds the feature object of one (description, weight) pair.");
    b.build();
}
