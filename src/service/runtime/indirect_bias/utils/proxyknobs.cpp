// The three thresholds of the correlated-attribute selection. The finder reads them from this module at
// each use, so a value assigned here at run time governs the following calls.
#include <vk/module.hpp>

namespace py = pybind11;

VK_MODULE(proxyknobs, "service.runtime.indirect_bias.utils.proxyknobs") {
    m.attr("MODEL_ACCURACY_THRESHOLD") = py::float_(0.75);
    m.attr("CO_RELATED_ATTR_COEFF_THRESHOLD") = py::float_(0.25);
    m.attr("CUMULATIVE_CO_RELATION_COEFF_THRESHOLD") = py::float_(0.75);
}
