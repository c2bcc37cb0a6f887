// The base of the explainers: keeps the configuration and names the two operations every explainer has.
#include <vk/classes.hpp>
#include <vk/module.hpp>

namespace py = pybind11;
using vk::Call;
using vk::req;

VK_MODULE(groundwhy, "vantor_kelmo_utils.explainability.explainers.groundwhy") {
    py::object abstractmethod = vk::import_from("abc", "abstractmethod");
    m.attr("abstractmethod") = abstractmethod;
    m.attr("ExplainConfig") = vk::import_from("vantor_kelmo_utils.explainability.entity.whysetup", "ExplainConfig");
    py::object partial = vk::import_from("functools", "partial");

    vk::ClassBuilder b(m, "BaseExplainer");
    b.method("__init__", {req("whysetup")}, [](Call &c) {
        c.self.attr("config") = c[0];
        return py::none();
    });
    b.method("is_valid", {}, [](Call &) { return py::none(); });
    b.method("explain", {req("data_row"), req("predict_proba")}, [](Call &) { return py::none(); });
    py::object cls = b.build();
    cls.attr("__doc__") = py::none();

    // The two operations are marked abstract with `abstractmethod`, which sets `__isabstractmethod__` on what it
    // is given; a built-in function takes no attributes, so each is marked as a partial that calls it, bound
    // to instances as a method. The class is no abstract base class: nothing enforces the marking.
    for (const char *name : {"is_valid", "explain"}) {
        py::object fn = cls.attr("__dict__")[name].attr("__func__");
        py::object marked = abstractmethod(partial(fn));
        marked.attr("__name__") = name;
        marked.attr("__qualname__") = std::string("BaseExplainer.") + name;
        marked.attr("__module__") = m.attr("__name__");
        marked.attr("__doc__") = fn.attr("__doc__");
        marked.attr("__wrapped__") = fn;
        PyObject *method = PyInstanceMethod_New(marked.ptr());
        if (!method) throw py::error_already_set();
        cls.attr(name) = py::reinterpret_steal<py::object>(method);
    }
}
