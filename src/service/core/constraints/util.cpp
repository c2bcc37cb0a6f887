// Statistics utilities of the in-memory constraints: outlier removal, plain values for JSON, a simple
// distribution fit (the kept range of the values) and the per-value outlier tests.
#include <vk/classes.hpp>
#include <vk/colcheck.hpp>
#include <vk/iterate.hpp>
#include <vk/keys.hpp>
#include <vk/module.hpp>
#include <vk/own.hpp>
#include <vk/plain.hpp>
#include <vk/spread.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using vk::Call;
using vk::opt;
using vk::req;

namespace {

// The kept range is meant to describe where training values lie, so that unchanged data passes and only
// values far from it are flagged. Quartile fences fail on real columns: one concentrated on a single value
// (weekly hours, mostly 40) or zero-inflated (capital gains) collapses to that value, and real extremes are
// cut. Instead:
//  - outlier removal drops non-finite values and only gross outliers: values beyond the span between the
//    extreme quantiles (0.1 % / 99.9 %) by more than kFenceSpans times that span. The quantiles are taken
//    over the values other than the most frequent one, with that value added back, so a mass of zeros or
//    of one value neither shrinks the span to a point nor hides the tail beside it;
//  - the fitted range is the span of the kept finite values, widened by kMargin of it on each side.
// Small samples have extreme quantiles at their minimum and maximum, so nothing finite is removed there.
constexpr double kTailShare = 0.001;
constexpr double kFenceSpans = 2.0;
constexpr double kMargin = 0.1;
constexpr double kMax = std::numeric_limits<double>::max();

// The margin of a fitted range, as a share of its span. About 1/n of new values fall beyond the extremes of n
// training values, so small samples (a rare category's values) get a wider margin: with a tail that decays
// exponentially, a margin of this share leaves about n^-(1 + share) beyond it, here about e^-8.5 (0.02 %)
// of new values. Large samples keep kMargin.
double margin_share(size_t n) {
    if (n < 2) return kMargin;
    return std::clamp(8.5 / std::log(static_cast<double>(n)) - 1.0, kMargin, 2.0);
}

// [lo - k * span, hi + k * span] for lo <= hi, clamped to the finite doubles: the span of values near the
// float limits overflows when computed as hi - lo, so it is taken in halves.
vk::kern::Range widen(double lo, double hi, double k) {
    const double half = 0.5 * hi - 0.5 * lo;
    return {std::max(lo - 2.0 * k * half, -kMax), std::min(hi + 2.0 * k * half, kMax)};
}

// Linear-interpolation quantile of sorted finite values (NumPy's default).
double quantile(const std::vector<double> &v, double q) {
    const double pos = q * static_cast<double>(v.size() - 1);
    const size_t i = static_cast<size_t>(pos);
    if (i + 1 >= v.size()) return v.back();
    const double f = pos - static_cast<double>(i), d = v[i + 1] - v[i];
    if (f == 0.0) return v[i];
    return std::isfinite(d) ? v[i] + f * d : (1.0 - f) * v[i] + f * v[i + 1];
}

// The fence of outlier removal for the finite values of x; nothing for no finite value.
std::optional<vk::kern::Range> fence_of(const double *x, size_t n) {
    std::vector<double> v;
    v.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (std::isfinite(x[i])) v.push_back(x[i] == 0.0 ? 0.0 : x[i]);  // -0.0 and 0.0 are one value
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end());
    // The most frequent value: the longest run of the sorted values (the first one on ties).
    size_t best = 0, best_len = 0;
    for (size_t i = 0; i < v.size();) {
        size_t j = i;
        while (j < v.size() && v[j] == v[i]) ++j;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j;
    }
    const double mode = v[best];
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(best), v.begin() + static_cast<std::ptrdiff_t>(best + best_len));
    double lo = mode, hi = mode;
    if (!v.empty()) {
        lo = std::min(lo, quantile(v, kTailShare));
        hi = std::max(hi, quantile(v, 1.0 - kTailShare));
    }
    return widen(lo, hi, kFenceSpans);
}

py::object remove_outliers(Call &c) {
    // The quartiles (c[1]) are accepted as callers pass them, but the fence needs the tails, not the middle.
    py::object values = c[0];
    auto x = vk::dense_doubles(values);
    const size_t n = static_cast<size_t>(x.size());
    auto keep = vk::bool_mask(n);
    {
        const double *px = x.data();
        bool *pk = keep.mutable_data();
        py::gil_scoped_release nogil;
        if (auto fence = fence_of(px, n)) vk::kern::mark_inside(px, n, *fence, pk);
    }
    return values[keep];
}

py::object get_primitive_value(Call &c) {
    py::object x = c[0];
    if (vk::has_attr(x, "item")) return vk::plain_item(x);
    // pandas' missing value of nullable columns has no JSON form: it is written as null.
    if (x.is(py::module_::import("pandas").attr("NA"))) return py::none();
    return x;
}

py::object get_best_distribution(Call &c) {
    auto x = vk::dense_doubles(c[0]);
    const size_t n = static_cast<size_t>(x.size());
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    const double *px = x.data();
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(px[i])) continue;  // an infinite value would stretch the range over everything
        ++count;
        lo = std::min(lo, px[i]);
        hi = std::max(hi, px[i]);
    }
    if (lo > hi) return py::none();
    if (lo < hi) return vk::describe_range(widen(lo, hi, margin_share(count)));
    // A single value is widened by a tenth of itself, so a constant column still accepts values close to it.
    const double m = kMargin * std::fabs(lo);
    return vk::describe_range({std::max(lo - m, -kMax), std::min(hi + m, kMax)});
}

py::object is_distribution_outlier(Call &c) {
    auto range = vk::range_of(c[1]);
    if (!range) return py::bool_(false);
    return py::bool_(vk::value_outside(c[0].ptr(), *range));
}

// Known categories: the keys of the training frequencies, which must be a dictionary (or none).
py::object is_categorical_outlier(Call &c) {
    if (c[1].is_none()) return py::bool_(false);
    if (!PyDict_Check(c[1].ptr()))
        throw py::type_error(std::string("frequency_distribution must be a dict, not ") + Py_TYPE(c[1].ptr())->tp_name);
    vk::ValueMap<bool> known;
    vk::for_each_item(c[1], [&known](const py::object &key, const py::object &) {
        vk::insert_category(known, key.ptr(), true);
    });
    return py::bool_(vk::find_category(known, c[0].ptr()) == nullptr);
}

}  // namespace

VK_MODULE(util, "service.core.constraints.util") {
    py::module_::import("numpy");
    py::module_::import("pandas");
    vk::def_function(m, "remove_outliers", {req("data"), req("percentiles")}, remove_outliers,
                     "Values of `data` without non-finite values and gross outliers far beyond its extreme quantiles.");
    vk::def_function(m, "get_primitive_value", {req("x")}, get_primitive_value,
                     "A plain Python value for a NumPy scalar.");
    vk::def_function(m, "get_best_distribution", {req("data")}, get_best_distribution,
                     "The range of the finite values, widened by a tenth of its span, or None when there is none.");
    vk::def_function(m, "is_distribution_outlier", {req("x"), opt("distribution", py::none())},
                     is_distribution_outlier, "Whether x lies outside the described range.");
    vk::def_function(m, "is_categorical_outlier", {req("x"), opt("frequency_distribution", py::none())},
                     is_categorical_outlier, "Whether x is a category that training never saw.");
    // The kinds' one-pass checks copy these rules, so they must know these exact objects.
    for (const char *name : {"remove_outliers", "get_best_distribution", "is_distribution_outlier",
                             "is_categorical_outlier"})
        vk::register_own_function(name, m.attr(name));
}
