// The drift training front that a notebook drives: validates a drift training request, trains the drift
// detection model, has the constraint manager learn the data constraints and archives both.
#include <vk/classes.hpp>
#include <vk/module.hpp>

namespace py = pybind11;
using vk::Call;
using vk::opt;
using vk::req;

namespace {

// Docstring of generate_sentinelnet; its stated defaults repeat the opt(...) defaults given where
// that method is registered, so a change to one needs the same change to the other.
const char *GENERATE_DOC =
    "Generates the drift detection model.\n"
    "\n"
    "Arguments:\n"
    "    score (function): Function that accepts a pandas.DataFrame with the features as columns and returns a\n"
    "        tuple of numpy arrays: the probabilities, of shape (records, classes), and the vector of\n"
    "        predictions, of shape (records,).\n"
    "    optimise (bool, optional): If True, does hyperparameter optimisation for the drift detection model.\n"
    "        Defaults to True.\n"
    "    callback (function, optional): A method to call after every iteration. Defaults to None.\n"
    "    progress_bar (bool, optional): If True, shows progress bars. Defaults to True.\n"
    "    batch_size (int, optional): Number of rows to score at a time. Defaults to 5000.\n";

// Docstring of learn_constraints; two_column_learner_limit never reaches the manager itself, only
// the yes/no flag worked out from it.
const char *LEARN_DOC =
    "Learn constraints\n"
    "\n"
    "Arguments:\n"
    "    progress_bar (bool, optional): Controls the display of progress bar. Defaults to True.\n"
    "    two_column_learner_limit (int, optional): Column limit to learn two column constraints.\n"
    "        Defaults to 200.\n"
    "    categorical_unique_threshold (float, optional): Used to discard columns with large number of unique\n"
    "        values relative to total rows in the column. Should be between 0 and 1. Defaults to 0.8.\n"
    "    debug (bool, optional): Prints debug information. If set to True, hides the progress bar.\n"
    "        Defaults to False.\n";

// Docstring of create_archive; the defaults match both that method and the static
// create_model_tar.
const char *ARCHIVE_DOC =
    "Creates a tar file with the drift detection model and constraints\n"
    "\n"
    "Arguments:\n"
    "    path_prefix (str, optional): path of the directory to save the file. Defaults to \".\".\n"
    "    file_name (str, optional): name of the tar file. Defaults to \"sentinelnet.tar.gz\".\n"
    "\n"
    "Raises:\n"
    "    Exception: If there is an issue while creating directory, pickling the model or creating the tar file\n";

// Text of the DeprecationWarning that the static create_model_tar gives before writing the
// archive.
const char *DEPRECATED_MSG = "Call to deprecated method. This method will be removed in the next release.";

// Builds a Python list of str, so contains() uses Python equality against request values and the
// list prints as a Python list inside error messages.
py::list text_list(std::initializer_list<const char *> items) {
    py::list l;
    for (const char *s : items) l.append(py::str(s));
    return l;
}

// The message is built as Python text: caller text in it may have no UTF-8 form.
[[noreturn]] void fail(const char *tmpl, py::object arg = py::object()) {
    py::str msg(tmpl);
    // Without an argument the template is raised as it stands, so its braces are never read as
    // format fields.
    vk::raise(PyExc_Exception, arg ? py::str(msg.attr("format")(arg)) : msg);
}

// Only the exact list type passes: a tuple or a subclass of list is rejected, as type(x) is list
// would reject it.
bool is_exact_list(const py::object &o) { return Py_IS_TYPE(o.ptr(), &PyList_Type); }

// The archive as the drift detection model writes it, from a model (or none) and a constraint set (or none).
void write_archive(py::module_ m, py::object model, py::object constraints, py::object path_prefix,
                   py::object file_name) {
    // Python truthiness decides: when constraints is falsy, None goes to create_model_tar in place
    // of its JSON dictionary.
    py::object dictionary = vk::truth(constraints) ? constraints.attr("to_json")() : py::none();
    // DriftDetectionModel is read from the module at call time, so replacing
    // forgehand.DriftDetectionModel changes what writes the archive.
    m.attr("DriftDetectionModel").attr("create_model_tar")(model, dictionary, path_prefix, file_name);
}

}  // namespace

VK_MODULE(forgehand, "vantor_kelmo_utils.drift.forgehand") {
    // Module globals are looked up when used, as a Python module would, so they can be replaced.
    m.attr("warnings") = py::module_::import("warnings");
    m.attr("DataConstraintMgr") = vk::import_from("service.core.constraints.manager", "DataConstraintMgr");
    m.attr("DataConstraintSet") = vk::import_from("service.core.constraints.entity", "DataConstraintSet");
    m.attr("DriftDetectionModel") = vk::import_from("service.core.entity.sentinelnet", "DriftDetectionModel");
    // Python's own set and list, used below to take set differences of column names and turn them
    // into lists.
    py::object builtins = py::module_::import("builtins");
    py::object set = builtins.attr("set"), list = builtins.attr("list");

    // Instance state is shared through attributes: __init__ stores the request and the flags,
    // generate_sentinelnet fills sentinelnet, learn_constraints fills constraints, and
    // create_archive reads both.
    vk::ClassBuilder b(m, "DriftTrainer");
    b.doc("Wrapper class to validate the input and provide methods to train drift model and archive it. This class "
          "is packaged in vantor_kelmo_utils library and used in notebook.");

    // The flags are reset to False before validation because validation only ever sets them to
    // True; validation also runs before anything else is stored, so a rejected request leaves no
    // training_data_frame.
    b.method("__init__", {req("training_dataframe"), req("drift_detection_input")}, [](Call &c) {
        py::object self = c.self, request = c[1];
        self.attr("_enable_model_drift") = false;
        self.attr("_enable_data_drift") = false;
        // Called through self.attr, so a subclass's _validate_drift_input takes its place.
        self.attr("_validate_drift_input")(c[0], request);
        self.attr("training_data_frame") = c[0];
        // Read with request.get, so an absent key gives None; validation has already required
        // label and feature columns.
        self.attr("label_column") = request.attr("get")("label_column");
        self.attr("feature_columns") = request.attr("get")("feature_columns");
        self.attr("categorical_columns") = request.attr("get")("categorical_columns");
        // Both stay None until generate_sentinelnet or learn_constraints runs, and create_archive
        // passes whatever they hold at that moment.
        self.attr("sentinelnet") = py::none();
        self.attr("constraints") = py::none();
        return py::none();
    });

    b.method("_validate_drift_input", {req("training_data_frame"), req("drift_detection_input")}, [=](Call &c) {
        py::object self = c.self, frame = c[0], get = c[1].attr("get");
        py::list model_types = text_list({"binary", "multiclass"});
        py::list data_types = text_list({"binary", "multiclass", "regression"});

        // binary and multiclass turn on both kinds of drift, regression only data drift; for
        // example "regression" leaves _enable_model_drift False and _enable_data_drift True.
        py::object problem_type = get("problem_type");
        if (model_types.contains(problem_type)) self.attr("_enable_model_drift") = true;
        if (data_types.contains(problem_type)) self.attr("_enable_data_drift") = true;
        if (!py::bool_(self.attr("_enable_model_drift")) && !py::bool_(self.attr("_enable_data_drift"))) {
            py::str msg("Drift detection is not supported for {}. Supported types for model drift are: {}. "
                        "Supported types for data drift are: {}");
            vk::raise(PyExc_Exception, py::str(msg.attr("format")(problem_type, model_types, data_types)));
        }

        // Frame column names as a Python list, checked against the label and the features below.
        py::list frame_columns = list(frame.attr("columns").attr("values"));
        py::object label_column = get("label_column");
        if (!frame_columns.contains(label_column)) fail("'label_column':{} missing in training data", label_column);

        py::object feature_columns = get("feature_columns");
        // None, anything other than an exact list, and an empty list are all refused with the same
        // message.
        if (feature_columns.is_none() || !is_exact_list(feature_columns) || py::len(feature_columns) == 0)
            fail("'feature_columns should be a non empty list");
        // Feature names minus frame columns; for features ["a", "b"] and frame columns ["a"] this
        // gives ["b"], in set order rather than request order.
        py::list missing_features = list(set(feature_columns).attr("__sub__")(set(frame_columns)));
        if (py::len(missing_features) > 0) fail("Feature columns missing in training data.Details:{}", missing_features);

        py::object categorical_columns = get("categorical_columns");
        // A None or empty categorical list is accepted; a non-empty one only has to be a subset of
        // the features, which were already checked against the frame.
        if (categorical_columns.is_none()) return py::none();
        if (!is_exact_list(categorical_columns)) fail("'categorical_columns' should be a list of values");
        if (py::len(categorical_columns) == 0) return py::none();
        py::list missing_cats = list(set(categorical_columns).attr("__sub__")(set(feature_columns)));
        if (py::len(missing_cats) > 0)
            fail("'categorical_columns' should be subset of feature columns.Details:{}", missing_cats);
        return py::none();
    });

    b.method(
        "generate_sentinelnet",
        {req("score"), opt("optimise", py::bool_(true)), opt("callback", py::none()),
         opt("progress_bar", py::bool_(true)), opt("batch_size", py::int_(5000))},
        [m](Call &c) {
            py::object self = c.self;
            // Without model drift (a regression request) no model is built and sentinelnet stays
            // None.
            if (!py::bool_(self.attr("_enable_model_drift"))) return py::none();
            // The model is given a copy of the frame, so changes it makes to that frame do not
            // reach training_data_frame.
            py::object frame_copy = self.attr("training_data_frame").attr("copy")();
            py::object model = m.attr("DriftDetectionModel")(self.attr("label_column"), self.attr("feature_columns"),
                                                             self.attr("categorical_columns"));
            // Stored before generate runs, so if generate raises, sentinelnet still holds the
            // untrained model and create_archive would archive it.
            self.attr("sentinelnet") = model;
            // Positional order: score, frame, optimise, callback, progress_bar, batch_size.
            model.attr("generate")(c[0], frame_copy, c[1], c[2], c[3], c[4]);
            return py::none();
        },
        GENERATE_DOC);

    b.method(
        "learn_constraints",
        {opt("progress_bar", py::bool_(true)), opt("two_column_learner_limit", py::int_(200)),
         opt("categorical_unique_threshold", py::float_(0.8)), opt("debug", py::bool_(false))},
        [m](Call &c) {
            py::object self = c.self;
            // Without data drift nothing is learned and constraints stays None.
            if (!py::bool_(self.attr("_enable_data_drift"))) return py::none();
            py::object manager = m.attr("DataConstraintMgr")();
            py::object feature_count = py::int_(py::len(self.attr("feature_columns")));
            // A Python <= comparison: with the default limit of 200, 150 features turn two-column
            // learning on and 250 turn it off.
            bool enable_two_col_learner = py::bool_(vk::rich(feature_count, c[1], Py_LE));
            // progress_bar goes positionally after the categorical columns; the other three are
            // passed by keyword.
            self.attr("constraints") = manager.attr("learn_constraints")(
                self.attr("training_data_frame"), self.attr("feature_columns"), self.attr("categorical_columns"), c[0],
                py::arg("enable_two_col_learner") = enable_two_col_learner,
                py::arg("categorical_unique_threshold") = c[2], py::arg("debug") = c[3]);
            return py::none();
        },
        LEARN_DOC);

    b.method(
        "create_archive", {opt("path_prefix", py::str(".")), opt("file_name", py::str("sentinelnet.tar.gz"))},
        [m](Call &c) {
            // Either part may be None here; write_archive sends None for missing constraints.
            write_archive(m, c.self.attr("sentinelnet"), c.self.attr("constraints"), c[0], c[1]);
            return py::none();
        },
        ARCHIVE_DOC);

    // Static form that takes the model and constraints directly; it warns first and then writes
    // the same archive as create_archive.
    b.static_method("create_model_tar",
                    {req("sentinelnet"), opt("constraints", py::none()), opt("path_prefix", py::str(".")),
                     opt("file_name", py::str("sentinelnet.tar.gz"))},
                    [m](Call &c) {
                        py::object DeprecationWarning =
                            py::reinterpret_borrow<py::object>(PyExc_DeprecationWarning);
                        // The warnings module is looked up on this module, so replacing
                        // forgehand.warnings redirects the warning.
                        m.attr("warnings").attr("warn")(DEPRECATED_MSG, DeprecationWarning);
                        write_archive(m, c[0], c[1], c[2], c[3]);
                        return py::none();
                    });
    b.build();
}
