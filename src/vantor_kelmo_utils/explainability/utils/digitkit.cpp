// Number helpers of the explanation responses.
#include <vk/classes.hpp>
#include <vk/module.hpp>

#include <algorithm>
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
            double total = 0.0, largest = 0.0;
            for (auto pair : c[0]) {
                py::object text = pair[py::int_(0)];
                double w = py::float_(pair[py::int_(1)]).cast<double>();
                items.emplace_back(text, w);
                if (std::isfinite(w)) {
                    total += std::fabs(w);
                    largest = std::max(largest, std::fabs(w));
                }
            }
            // Finite weights whose magnitudes add up past the largest double: shares of the scaled sum.
            double scale = 1.0;
            if (!std::isfinite(total)) {
                scale = largest;
                total = 0.0;
                for (auto &item : items)
                    if (std::isfinite(item.second)) total += std::fabs(item.second) / scale;
            }
            py::list out;
            for (auto &[text, w] : items)
                out.append(py::make_tuple(text, total > 0.0 && std::isfinite(total) ? w / scale / total : w));
            return out;
        },
        "Returns the (description, weight) pairs in their order, each weight divided by the sum of the "
        "absolute weights.");
    b.build();
}
