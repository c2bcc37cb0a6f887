// Statistics utilities of the in-memory constraints: outlier removal, plain values for JSON, a simple
// distribution fit (the kept range of the values) and the per-value outlier tests.
#include <vk/classes.hpp>
#include <vk/colcheck.hpp>
#include <vk/keys.hpp>
#include <vk/module.hpp>
#include <vk/spread.hpp>

#include <algorithm>
#include <limits>

namespace py = pybind11;
using vk::Call;
using vk::opt;
using vk::req;

namespace {

double nth(const py::object &seq, size_t i) {
    return py::float_(seq[py::int_(i)]).cast<double>();
}

py::object remove_outliers(Call &c) {
    py::object values = c[0];
    double q1 = nth(c[1], 0), q3 = nth(c[1], 2);
    auto x = vk::dense_doubles(values);
    const size_t n = static_cast<size_t>(x.size());
    auto keep = vk::bool_mask(n);
    {
        const double *px = x.data();
        bool *pk = keep.mutable_data();
        py::gil_scoped_release nogil;
        vk::kern::mark_inside(px, n, vk::kern::iqr_fence(q1, q3), pk);
    }
    return values[keep];
}

py::object get_primitive_value(Call &c) {
    py::object x = c[0];
    if (py::hasattr(x, "item")) return x.attr("item")();
    return x;
}

py::object get_best_distribution(Call &c) {
    auto x = vk::dense_doubles(c[0]);
    const size_t n = static_cast<size_t>(x.size());
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    const double *px = x.data();
    for (size_t i = 0; i < n; ++i) {
        if (std::isnan(px[i])) continue;
        lo = std::min(lo, px[i]);
        hi = std::max(hi, px[i]);
    }
    if (lo > hi) return py::none();
    return vk::describe_range(vk::kern::widened(lo, hi));
}

py::object is_distribution_outlier(Call &c) {
    auto range = vk::range_of(c[1]);
    if (!range) return py::bool_(false);
    auto d = vk::number_of(c[0].ptr());
    if (!d) {
        auto s = vk::text_of(c[0].ptr());
        if (s) d = vk::parse_number(*s);
    }
    if (!d) return py::bool_(true);  // a value that is no number cannot come from a numeric distribution
    return py::bool_(vk::kern::outside(*d, *range));
}

py::object is_categorical_outlier(Call &c) {
    if (c[1].is_none()) return py::bool_(false);
    vk::ValueMap<bool> known;
    for (auto key : py::reinterpret_borrow<py::dict>(c[1])) vk::insert_category(known, key.first.ptr(), true);
    return py::bool_(vk::find_category(known, c[0].ptr()) == nullptr);
}

}  // namespace

VK_MODULE(util, "service.core.constraints.util") {
    py::module_::import("numpy");
    py::module_::import("pandas");
    vk::def_function(m, "remove_outliers", {req("data"), req("percentiles")}, remove_outliers,
                     "Values of `data` inside the 1.5 IQR fence of the given quartiles.");
    vk::def_function(m, "get_primitive_value", {req("x")}, get_primitive_value,
                     "A plain Python value for a NumPy scalar.");
    vk::def_function(m, "get_best_distribution", {req("data")}, get_best_distribution,
                     "The kept range of the values, or None when there is no value.");
    vk::def_function(m, "is_distribution_outlier", {req("x"), opt("distribution", py::none())},
                     is_distribution_outlier, "Whether x lies outside the described range.");
    vk::def_function(m, "is_categorical_outlier", {req("x"), opt("frequency_distribution", py::none())},
                     is_categorical_outlier, "Whether x is a category that training never saw.");
}
