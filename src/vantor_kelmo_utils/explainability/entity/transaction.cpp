// One scored record to explain: its feature values, the client model's prediction and probability.
#include <vk/classes.hpp>
#include <vk/module.hpp>

#include <cmath>
#include <string>

namespace py = pybind11;
using vk::Call;
using vk::req;

namespace {

// A missing value as a pandas record holds one: None, NaN (of any float width), pandas' NA and NaT.
bool is_missing(const py::handle &v, const py::object &isna) {
    PyObject *o = v.ptr();
    if (o == Py_None) return true;
    // Float subclasses such as numpy.float64 are caught here; NaN is the only missing float.
    if (PyFloat_Check(o)) return std::isnan(PyFloat_AS_DOUBLE(o));
    // Text and integers, bool included, are never missing, and pandas is not consulted for them.
    if (PyUnicode_Check(o) || PyLong_Check(o)) return false;
    // pandas answers a scalar with a bool; anything else (an array for a list) is a value, not a gap.
    py::object answer = isna(v);
    return answer.ptr() == Py_True;
}

}  // namespace

VK_MODULE(transaction, "vantor_kelmo_utils.explainability.entity.transaction") {
    py::object np = py::module_::import("numpy");
    // Imported once at module load and captured by get_encoded_data_row for every call.
    py::object isna = vk::import_from("pandas", "isna");
    py::object ProblemType = vk::import_from("vantor_kelmo_utils.explainability.entity.constants", "ProblemType");
    py::object builtins = py::module_::import("builtins");

    vk::ClassBuilder b(m, "Transaction");
    b.doc("One scored record: a dictionary of its feature values with \"prediction\" and \"probability\" "
          "(the class probabilities in the order of the model's probability columns, or the probability of "
          "the prediction).");
    b.method("__init__", {req("config"), req("data_row")}, [=](Call &c) {
        py::object config = c[0], row = c[1];
        // Only a dict or a subclass of dict is accepted as a row.
        if (!PyDict_Check(row.ptr())) throw py::type_error("data_row must be a dict");
        py::dict d = py::reinterpret_borrow<py::dict>(row);
        py::list absent;
        // Every absent feature column is collected before raising; for absent "age" and "city" the
        // message ends in 'age', 'city'.
        for (auto name : config.attr("feature_columns"))
            if (!d.contains(name)) absent.append(name);
        if (py::len(absent) > 0)
            vk::raise(PyExc_ValueError,
                      py::str("data_row has no value for the feature column(s) {}")
                          .format(py::str(", ").attr("join")(
                              py::list(builtins.attr("map")(builtins.attr("repr"), absent)))));
        // A prediction is needed for every problem type; for regression, probability stays as
        // given (possibly None) and labels stays empty.
        if (!d.contains("prediction")) throw py::value_error("data_row has no \"prediction\"");
        py::object prediction = d["prediction"];
        py::object given = d.contains("probability") ? py::object(d["probability"]) : py::object(py::none());
        py::object probability = given;
        py::list labels;
        if (!config.attr("problem_type").is(ProblemType.attr("REGRESSION"))) {
            if (given.is_none()) throw py::value_error("data_row has no \"probability\"");
            py::object class_labels = config.attr("training_stats").attr("class_labels");
            // For a sequence such as [0.2, 0.7, 0.1], argmax over float64 gives 1, so probability
            // becomes 0.7 and labels [1]; on a tie argmax takes the first.
            if (py::isinstance<py::list>(given) || py::isinstance<py::tuple>(given) ||
                py::isinstance(given, np.attr("ndarray"))) {
                // The class probabilities: the explained label is the most probable class.
                py::list probs(given);
                if (probs.size() == 0) throw py::value_error("data_row's \"probability\" is empty");
                py::object top = np.attr("argmax")(np.attr("asarray")(probs, py::arg("dtype") = "float64"));
                probability = py::float_(probs[top]);
                labels.append(py::int_(top));
            } else {
                // For a single probability the label is the prediction's position among
                // class_labels: with ["no", "yes"] and prediction "yes" this gives [1], and an
                // unknown prediction gives every position [0, 1].
                probability = py::float_(given);
                py::list known(class_labels);
                if (known.contains(prediction))
                    labels.append(known.attr("index")(prediction));
                else if (known.size() > 0)
                    for (size_t k = 0; k < known.size(); ++k) labels.append(py::int_(k));
                else
                    labels.append(py::int_(1));
            }
        }
        // Attributes are set only after every check has passed.
        c.self.attr("config") = config;
        c.self.attr("data_row") = row;
        c.self.attr("prediction") = prediction;
        c.self.attr("probability") = probability;
        c.self.attr("labels") = labels;
        return py::none();
    });
    b.method("get_labels", {}, [](Call &c) -> py::object { return c.self.attr("labels"); },
             "The positions of the probability columns to explain.");
    b.method(
        "get_data_row", {},
        [](Call &c) -> py::object {
            py::list out;
            py::object row = c.self.attr("data_row");
            // Reads the row in the order of config.feature_columns at call time; the values are
            // not converted.
            for (auto name : c.self.attr("config").attr("feature_columns")) out.append(row[name]);
            return out;
        },
        "The record's feature values as given, in the order of the feature columns.");
    b.method(
        "get_encoded_data_row", {},
        [np, isna](Call &c) -> py::object {
            py::object config = c.self.attr("config"), row = c.self.attr("data_row");
            py::object stats = config.attr("training_stats");
            py::object cats = config.attr("categorical_columns"), enc = stats.attr("cat_cols_encoding_map");
            py::list names(config.attr("feature_columns"));
            // An object array, so None, integer codes and floats can share the row.
            py::object out = np.attr("empty")(names.size(), py::arg("dtype") = "object");
            for (size_t i = 0; i < names.size(); ++i) {
                py::object name = names[i];  // read once: the caller's code below may change the list
                py::object v = row[name];
                py::object code = py::none();  // a missing value; the explainer imputes missing numbers
                if (is_missing(v, isna)) {
                    // stays None
                } else if (py::bool_(cats.attr("__contains__")(name))) {
                    // The encoding map is keyed by the feature's position i, not its name, and its
                    // entry lists the training labels in code order.
                    py::list labels(enc[py::int_(i)].attr("tolist")());
                    // An unseen category raises ValueError instead of getting a code.
                    if (!labels.contains(v))
                        vk::raise(PyExc_ValueError,
                                  py::str("value {!r} of the categorical column {!r} does not occur in the training "
                                          "data")
                                      .format(v, name));
                    // The code is the label's position: with labels ["red", "blue"], "blue"
                    // becomes 1.
                    code = labels.attr("index")(v);
                } else {
                    // Numeric columns go through Python float, so a non-numeric value there
                    // raises.
                    code = py::float_(v);
                }
                out.attr("__setitem__")(py::int_(i), code);
            }
            return out;
        },
        "The record in LIME's encoded space: category codes for categorical columns, numbers otherwise, None "
        "for a missing value (a NumPy object array, as LIME takes a row).");
    b.build();
}
