// The base of the explainers: keeps the configuration and names the two operations every explainer has.
#include <vk/classes.hpp>
#include <vk/module.hpp>

namespace py = pybind11;
using vk::Call;
using vk::req;

VK_MODULE(groundwhy, "vantor_kelmo_utils.explainability.explainers.groundwhy") {
    // Loaded as the base module names them; the abstract marking is for readers and is not enforced.
    vk::import_from("abc", "abstractmethod");
    vk::import_from("vantor_kelmo_utils.explainability.entity.whysetup", "ExplainConfig");

    vk::ClassBuilder b(m, "BaseExplainer");
    b.method("__init__", {req("whysetup")}, [](Call &c) {
        c.self.attr("config") = c[0];
        return py::none();
    });
    b.method("is_valid", {}, [](Call &) { return py::none(); });
    b.method("explain", {req("data_row"), req("predict_proba")}, [](Call &) { return py::none(); });
    py::object cls = b.build();
    cls.attr("__doc__") = py::none();
}
