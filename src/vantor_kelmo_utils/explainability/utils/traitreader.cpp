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

std::string strip(const std::string &s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

std::optional<double> number(const std::string &s) {
    std::string t = strip(s);
    if (t.empty()) return std::nullopt;
    char *end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size()) return std::nullopt;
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
            std::string text = py::str(text_obj);
            if (py::bool_(c[1])) {
                // "name=label"
                size_t eq = text.find('=');
                if (eq == std::string::npos) return FeatureObject(strip(text), weight);
                return FeatureObject(strip(text.substr(0, eq)), weight, py::str(text.substr(eq + 1)));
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
            size_t lt = text.find(" < "), le = text.rfind(" <= ");
            if (lt != std::string::npos && le != std::string::npos && le > lt && number(text.substr(0, lt))) {
                std::string name = strip(text.substr(lt + 3, le - lt - 3));
                return FeatureObject(name, weight, py::none(),
                                     range(num_or_none(number(text.substr(0, lt))),
                                           num_or_none(number(text.substr(le + 4))), false, true));
            }
            if (le != std::string::npos)
                return FeatureObject(strip(text.substr(0, le)), weight, py::none(),
                                     range(py::none(), num_or_none(number(text.substr(le + 4))), false, true));
            size_t gt = text.rfind(" > ");
            if (gt != std::string::npos)
                return FeatureObject(strip(text.substr(0, gt)), weight, py::none(),
                                     range(num_or_none(number(text.substr(gt + 3))), py::none(), false, false));
            return FeatureObject(strip(text), weight);
        },
        "Builds the feature object of one (description, weight) pair.");
    b.build();
}
