// Enumerations of the explanation configuration.
#include <vk/classes.hpp>
#include <vk/module.hpp>

namespace py = pybind11;

// Transaction compares config.problem_type by identity with ProblemType.REGRESSION, so a config
// that holds the text "regression" instead of the member is not treated as regression.
VK_MODULE(constants, "vantor_kelmo_utils.explainability.entity.constants") {
    vk::make_enum(m, "ProblemType",
                  {{"BINARY", py::str("binary")},
                   {"MULTICLASS", py::str("multiclass")},
                   {"REGRESSION", py::str("regression")}},
                  "The kind of prediction the client model makes.");
    // Three input kinds with text values.
    vk::make_enum(m, "InputDataType",
                  {{"STRUCTURED", py::str("structured")},
                   {"UNSTRUCTURED_TEXT", py::str("unstructured_text")},
                   {"UNSTRUCTURED_IMAGE", py::str("unstructured_image")}},
                  "The kind of data the client model takes.");
    // Two methods; a configuration may ask for either or both.
    vk::make_enum(m, "ExplanationType", {{"LIME", py::str("lime")}, {"CONTRASTIVE", py::str("contrastive")}},
                  "The explanation methods a configuration asks for.");
}
