// Number helpers of the explanation responses.
#include <vk/classes.hpp>
#include <vk/module.hpp>

#include <cmath>
#include <vector>

namespace py = pybind11;
using vk::Call;
using vk::req;

VK_MODULE(digitkit, "vantor_kelmo_utils.explainability.utils.digitkit") {
    vk::ClassBuilder b(m, "NumberUtil");
    b.doc("Number helpers of the explanation responses.");
    b.static_method(
        "normalize_feature_weights", {req("weighted_features")},
        [](Call &c) -> py::object {
            // Weights become shares of the summed magnitudes, so explanations of different models compare.
            std::vector<std::pair<py::object, double>> items;
            double total = 0.0;
            for (auto pair : c[0]) {
                py::object text = pair[py::int_(0)];
                double w = py::float_(pair[py::int_(1)]).cast<double>();
                items.emplace_back(text, w);
                if (std::isfinite(w)) total += std::fabs(w);
            }
            py::list out;
            for (auto &[text, w] : items)
                out.append(py::make_tuple(text, total > 0.0 && std::isfinite(total) ? w / total : w));
            return out;
        },
        "Returns the (description, weight) pairs in their order, each weight divided by the sum of the "
        "absolute weights.");
    b.build();
}
