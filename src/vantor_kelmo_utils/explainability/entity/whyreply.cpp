// The response types of an explanation and the schema that turns one into a JSON-ready dictionary.
#include <vk/classes.hpp>
#include <vk/iterate.hpp>
#include <vk/module.hpp>
#include <vk/recursion.hpp>

#include <unordered_set>
#include <utility>

namespace py = pybind11;
using vk::Call;
using vk::opt;
using vk::req;

namespace {

// A value as plain JSON types: NumPy scalars and arrays become Python values and lists, objects with
// `to_json` give their dictionary. Like json's encoder, a value that contains itself is refused with
// ValueError and nesting deeper than the interpreter's recursion limit with RecursionError.
class JsonReady {
public:
    // One instance is made per dump call, so the set of open containers starts empty each time.
    JsonReady(py::object np_generic, py::object np_ndarray)
        : np_generic_(std::move(np_generic)), np_ndarray_(std::move(np_ndarray)) {}

    py::object operator()(const py::handle &v) {
        PyObject *o = v.ptr();
        // bool is tested together with None and text, so True stays True and never turns into 1.
        if (o == Py_None || PyBool_Check(o) || PyUnicode_Check(o)) return py::reinterpret_borrow<py::object>(v);
        if (PyLong_Check(o) || PyFloat_Check(o)) {
            // numpy.float64 is a float subclass, so it reaches this branch and is turned into a
            // plain float with item(); plain int and float pass through unchanged.
            if (py::isinstance(v, np_generic_)) return v.attr("item")();
            return py::reinterpret_borrow<py::object>(v);
        }
        // Remaining NumPy scalars, such as numpy.int32 or numpy.bool_, also become plain values.
        if (py::isinstance(v, np_generic_)) return v.attr("item")();
        const bool dict = PyDict_Check(o), seq = PyList_Check(o) || PyTuple_Check(o);
        const bool array = !dict && !seq && py::isinstance(v, np_ndarray_);
        // Anything else without to_json becomes its str; a set {1} becomes "{1}".
        if (!dict && !seq && !array && !vk::has_attr(v, "to_json")) return py::str(v);

        // A container (or an object standing for one) open on the path from the root.
        vk::RecursionGuard level(" while encoding a JSON object");
        // Identity is tracked only along the current path: the same list placed twice side by side
        // is allowed, while a = []; a.append(a) raises.
        if (!open_.insert(o).second) throw py::value_error("Circular reference detected");
        // Removes the container from the path on every exit, an exception included, so sibling
        // values may hold it again.
        struct Close {
            std::unordered_set<PyObject *> &open;
            PyObject *o;
            ~Close() { open.erase(o); }
        } close{open_, o};
        // An array is encoded through its tolist() result while the array itself stays on the
        // path.
        if (array) return (*this)(v.attr("tolist")());
        if (dict) {
            py::dict out;
            // Each pass holds its key and value: a value's `str` may empty the dictionary.
            vk::for_each_item(v, [&](const py::object &key, const py::object &value) {
                // Keys are converted too, so a NumPy integer key becomes a plain int.
                py::object k = (*this)(key);
                out[k] = (*this)(value);
            });
            return out;
        }
        if (seq) {
            py::list out;
            // Tuples come out as lists.
            for (auto item : v) out.append((*this)(item));
            return out;
        }
        // The to_json result is encoded in turn; to_json returning the object itself counts as
        // circular.
        return (*this)(v.attr("to_json")());
    }

private:
    py::object np_generic_, np_ndarray_;
    std::unordered_set<PyObject *> open_;
};

}  // namespace

VK_MODULE(whyreply, "vantor_kelmo_utils.explainability.entity.whyreply") {
    py::object np = py::module_::import("numpy");
    py::object np_generic = np.attr("generic"), np_ndarray = np.attr("ndarray");

    {
        vk::ClassBuilder b(m, "Error");
        b.doc("An error of an explanation: an optional code and its message.");
        // Plain holder; both fields default to None.
        b.method("__init__", {opt("code", py::none()), opt("message", py::none())}, [](Call &c) {
            c.self.attr("code") = c[0];
            c.self.attr("message") = c[1];
            return py::none();
        });
        b.build();
    }
    {
        vk::ClassBuilder b(m, "Prediction");
        b.doc("One explained prediction value with its probability and its weighted features.");
        // Plain holder; explanation_features stays as given and is only converted during dump.
        b.method("__init__",
                 {opt("value", py::none()), opt("explanation_features", py::none()), opt("probability", py::none())},
                 [](Call &c) {
                     c.self.attr("value") = c[0];
                     c.self.attr("explanation_features") = c[1];
                     c.self.attr("probability") = c[2];
                     return py::none();
                 });
        b.build();
    }
    {
        vk::ClassBuilder b(m, "LimeExplanation");
        b.doc("The result of one LIME explanation: its predictions, or the error that stopped it.");
        // Either field may be None; dump checks error first.
        b.method("__init__", {opt("predictions", py::none()), opt("error", py::none())}, [](Call &c) {
            c.self.attr("predictions") = c[0];
            c.self.attr("error") = c[1];
            return py::none();
        });
        b.build();
    }
    {
        vk::ClassBuilder b(m, "LimeExplanationSchema");
        b.doc("Turns a LimeExplanation into a JSON-ready dictionary.");
        b.method("__init__", {}, [](Call &) { return py::none(); });
        b.method(
            "dump", {req("explanation")},
            [=](Call &c) -> py::object {
                py::object e = c[0];
                // A fresh encoder for each call, so the circular-reference tracking never carries
                // over between dumps.
                JsonReady json_ready(np_generic, np_ndarray);
                py::dict out;
                py::object error = e.attr("error");
                // An error takes precedence: predictions are left out entirely, and code and
                // message appear even when None.
                if (!error.is_none()) {
                    py::dict err;
                    err["code"] = json_ready(error.attr("code"));
                    err["message"] = json_ready(error.attr("message"));
                    out["error"] = err;
                    return out;
                }
                py::list preds;
                py::object given = e.attr("predictions");
                // Predictions of None give an empty list; any other value is iterated as given.
                if (!given.is_none()) {
                    for (auto p : given) {
                        py::dict d;
                        d["value"] = json_ready(p.attr("value"));
                        d["probability"] = json_ready(p.attr("probability"));
                        py::object feats = p.attr("explanation_features");
                        // value and probability always appear, possibly as null, while
                        // explanation_features is left out when it is None.
                        if (!feats.is_none()) d["explanation_features"] = json_ready(feats);
                        preds.append(d);
                    }
                }
                out["predictions"] = preds;
                return out;
            },
            "The explanation as a dictionary: {\"predictions\": [...]} or {\"error\": {\"code\", \"message\"}}.");
        b.build();
    }
}
