// Bounds of learnt ranges: the widened limits that payload values are checked against, and plain values
// for JSON.
#include <vk/classes.hpp>
#include <vk/module.hpp>
#include <vk/plain.hpp>

#include <cmath>

namespace py = pybind11;
using vk::Call;
using vk::req;

namespace {

// Share of a range's width added on each side: payload values just past the training range are normal.
constexpr double kBuffer = 0.05;

double as_double(const py::object &v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

py::object get_limits_with_buffer(Call &c) {
    const double lo = as_double(c[0]), hi = as_double(c[1]);
    // A point range gets no width of its own to scale by, so it is widened relative to its value.
    double margin = kBuffer * (hi - lo);
    if (margin == 0.0) margin = kBuffer * std::fabs(lo);
    if (!std::isfinite(margin)) margin = 0.0;
    return py::make_tuple(lo - margin, hi + margin);
}

py::object get_primitive_value(Call &c) {
    py::object x = c[0];
    // NumPy scalars (and 0-d arrays) know their plain value; plain values pass unchanged.
    if (!PyFloat_CheckExact(x.ptr()) && !PyLong_CheckExact(x.ptr()) && vk::has_attr(x, "item"))
        return vk::plain_item(x);
    return x;
}

}  // namespace

VK_MODULE(boundkit, "vantor_kelmo_utils.drift.batch.util.boundkit") {
    py::module_::import("numpy");
    vk::def_function(m, "get_limits_with_buffer", {req("min"), req("max")}, get_limits_with_buffer,
                     "The range [min, max] widened on each side by a twentieth of its width (of |min| for a "
                     "point); a pair (lower, upper).");
    vk::def_function(m, "get_primitive_value", {req("x")}, get_primitive_value,
                     "A plain Python number for a NumPy number; other values unchanged.");
}
