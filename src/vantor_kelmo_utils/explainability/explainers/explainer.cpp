// The entry of the explanation subsystem: picks the explainers that apply to a configuration once and runs
// each of them on every record it is asked to explain.
#include <vk/classes.hpp>
#include <vk/module.hpp>

namespace py = pybind11;
using vk::Call;
using vk::req;

VK_MODULE(explainer, "vantor_kelmo_utils.explainability.explainers.explainer") {
    m.attr("ExplainConfig") = vk::import_from("vantor_kelmo_utils.explainability.entity.whysetup", "ExplainConfig");
    m.attr("LimeTabularExplainer") =
        vk::import_from("vantor_kelmo_utils.explainability.explainers.lime.lucidgrid", "LimeTabularExplainer");
    py::module_ mod = m;

    vk::ClassBuilder b(m, "Explainer");
    b.method("__init__", {req("whysetup")}, [](Call &c) {
        c.self.attr("whysetup") = c[0];
        c.self.attr("explainers") = c.self.attr("_Explainer__get_explainers")();
        return py::none();
    });
    b.method("explain", {req("data_row"), req("predict_proba")}, [](Call &c) -> py::object {
        py::list results;
        for (auto e : c.self.attr("explainers")) results.append(e.attr("explain")(c[0], c[1]));
        return results;
    });
    b.method("__get_explainers", {}, [mod](Call &c) -> py::object {
        py::list candidates;
        candidates.append(mod.attr("LimeTabularExplainer")(c.self.attr("whysetup")));
        py::list kept;
        for (size_t i = 0; i < candidates.size(); ++i) {
            py::object e = candidates[i];  // held: its `is_valid` is the caller's code
            int ok = PyObject_IsTrue(e.attr("is_valid")().ptr());
            if (ok < 0) throw py::error_already_set();
            if (ok) kept.append(e);
        }
        return kept;
    });
    py::object cls = b.build();
    cls.attr("__doc__") = py::none();
}
