// A ridge regressor with an intercept, posed in CVXPY, whose coefficients are a non-negative positive part
// minus a non-negative negative part; by default the positive part must sum to at least the negative part.
// LIME takes it as its local model.
#include <vk/classes.hpp>
#include <vk/module.hpp>

#include <tuple>

namespace py = pybind11;
using vk::Call;
using vk::opt;
using vk::req;

namespace {

// Message raised when the solve leaves the problem value or any variable value as None.
const char *NO_SOLUTION = "Unable to find an optimal solution for local ridge model using CVXPY.";

// Applies a Python number operator such as PyNumber_Subtract to two objects, so CVXPY expressions
// and NumPy arrays combine through their own operator overloads; a NULL result means Python has an
// exception set, which is rethrown, and the returned object takes ownership of the new reference.
py::object binop(PyObject *(*op)(PyObject *, PyObject *), const py::handle &a, const py::handle &b) {
    PyObject *r = op(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Goes through PyNumber_Power with no modulus, so a CVXPY expression raised to 2 becomes a CVXPY
// power expression; used to square the 2-norms below.
py::object power(const py::handle &a, long e) {
    py::int_ ex(e);
    PyObject *r = PyNumber_Power(a.ptr(), ex.ptr(), Py_None);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

VK_MODULE(upslope, "vantor_kelmo_utils.explainability.explainers.lime.regressors.upslope") {
    py::object np = py::module_::import("numpy");
    m.attr("np") = np;
    py::object sparse = vk::import_from("scipy", "sparse");
    m.attr("sparse") = sparse;
    py::object safe_sparse_dot = vk::import_from("sklearn.utils.extmath", "safe_sparse_dot");
    m.attr("safe_sparse_dot") = safe_sparse_dot;
    py::object cp = py::module_::import("cvxpy");
    m.attr("cp") = cp;

    vk::ClassBuilder b(m, "PositiveCoefficientsRegressor");
    b.doc("Custom Regressor to be passed to LIME as local model. Ensures that positive LIME coefficients >= "
          "negative LIME coefficients.\n\nThis implements a Ridge Regressor in CVXPY. [LIME's default local "
          "model is Ridge Regressor from scikit learn.]");
    // coef_ stays an empty list and intercept_ stays None until a fit succeeds; use_constraint
    // decides whether fit adds the constraint that sum of positive parts is at least sum of
    // negative parts.
    b.method("__init__", {opt("use_constraint", py::bool_(true))}, [](Call &c) {
        c.self.attr("coef_") = py::list();
        c.self.attr("intercept_") = py::none();
        c.self.attr("score_") = py::none();
        c.self.attr("use_constraint") = c[0];
        return py::none();
    });
    // Example: with two columns, a solution pos = [2, 0], neg = [0, 1] stores coef_ = [2, -1], and
    // it satisfies the constraint because 2 >= 1.
    b.method("fit", {req("X"), req("y"), opt("sample_weight", py::none())}, [=](Call &c) -> py::object {
        py::object X = c[0], y = c[1];
        if (!c[2].is_none()) {
            py::object pair = c.self.attr("_rescale_data")(X, y, c[2]);
            std::tie(X, y) = vk::unpack2(pair);
        }
        // Seeds NumPy's global random generator with 10 on every fit, which also affects any other
        // code drawing from it.
        np.attr("random").attr("seed")(10);
        py::object m_cols = X.attr("shape")[py::int_(1)];
        py::object pos = cp.attr("Variable")(m_cols, py::arg("nonneg") = true);
        py::object neg = cp.attr("Variable")(m_cols, py::arg("nonneg") = true);
        py::object intercept = cp.attr("Variable")(1);
        // The rich comparison on CVXPY expressions yields a constraint object rather than a bool;
        // it is built even when use_constraint is false and is then simply not passed to the
        // problem.
        PyObject *ge = PyObject_RichCompare(cp.attr("sum")(pos).ptr(), cp.attr("sum")(neg).ptr(), Py_GE);
        if (!ge) throw py::error_already_set();
        py::object constraint = py::reinterpret_steal<py::object>(ge);
        // Any truthy value of use_constraint counts; PyObject_IsTrue returns -1 only when truth
        // testing raised.
        int use = PyObject_IsTrue(c.self.attr("use_constraint").ptr());
        if (use < 0) throw py::error_already_set();
        // Called through self, so a subclass overriding objective_fn, loss_fn or regularizer
        // changes the problem; alpha keeps its default of 1 here.
        py::object objective = c.self.attr("objective_fn")(X, y, pos, neg, intercept);
        py::object problem;
        if (use) {
            py::list constraints;
            constraints.append(constraint);
            problem = cp.attr("Problem")(cp.attr("Minimize")(objective), constraints);
        } else {
            problem = cp.attr("Problem")(cp.attr("Minimize")(objective));
        }
        problem.attr("solve")();
        // A solve can also end with an objective value but no values for the variables (an infeasible or
        // unbounded end); both mean there is no solution to report.
        if (problem.attr("value").is_none() || pos.attr("value").is_none() || neg.attr("value").is_none() ||
            intercept.attr("value").is_none()) {
            PyErr_SetString(PyExc_Exception, NO_SOLUTION);
            throw py::error_already_set();
        }
        c.self.attr("coef_") = binop(PyNumber_Subtract, pos.attr("value"), neg.attr("value"));
        // The intercept variable has shape (1,), so element 0 gives the scalar intercept.
        c.self.attr("intercept_") = intercept.attr("value")[py::int_(0)];
        return py::none();
    });
    b.method(
        "_rescale_data", {req("X"), req("y"), req("sample_weight")},
        [=](Call &c) -> py::object {
            py::object X = c[0], y = c[1];
            // Each row of X and y is multiplied by the square root of its weight, so the squared
            // loss weights that row's residual by the weight itself: weight 4 scales a row by 2
            // and its squared residual by 4. A scalar weight is first repeated n times.
            py::object n = X.attr("shape")[py::int_(0)];
            py::object w = np.attr("asarray")(c[2]);
            if (py::int_(w.attr("ndim")).cast<long>() == 0)
                w = np.attr("full")(n, w, py::arg("dtype") = w.attr("dtype"));
            w = np.attr("sqrt")(w);
            // An n by n sparse diagonal matrix with w on the main diagonal; safe_sparse_dot
            // accepts X either dense or sparse.
            py::object sw = sparse.attr("dia_matrix")(py::make_tuple(w, 0), py::arg("shape") = py::make_tuple(n, n));
            return py::make_tuple(safe_sparse_dot(sw, X), safe_sparse_dot(sw, y));
        },
        "Rescale data so as to support sample_weight.");
    b.method("loss_fn", {req("X"), req("y"), req("positive_coeff"), req("negative_coeff"), req("intercept")},
             [=](Call &c) -> py::object {
                 // The residual is X(pos - neg) - y plus the intercept, which is added to every
                 // row; the loss is its squared 2-norm.
                 py::object coef = binop(PyNumber_Subtract, c[2], c[3]);
                 py::object r = binop(PyNumber_Subtract, cp.attr("matmul")(c[0], coef), c[1]);
                 r = binop(PyNumber_Add, r, c[4]);
                 return power(cp.attr("pnorm")(r, py::arg("p") = 2), 2);
             });
    b.method("regularizer", {req("positive_coeff"), req("negative_coeff")}, [=](Call &c) -> py::object {
        // Penalises the effective coefficients pos - neg, so only their difference is regularised.
        return power(cp.attr("pnorm")(binop(PyNumber_Subtract, c[0], c[1]), py::arg("p") = 2), 2);
    });
    b.method("objective_fn",
             {req("X"), req("y"), req("positive_coeff"), req("negative_coeff"), req("intercept"),
              opt("alpha", py::int_(1))},
             [](Call &c) -> py::object {
                 py::object loss = c.self.attr("loss_fn")(c[0], c[1], c[2], c[3], c[4]);
                 py::object reg = c.self.attr("regularizer")(c[2], c[3]);
                 // The objective is loss + alpha * regularizer.
                 return binop(PyNumber_Add, loss, binop(PyNumber_Multiply, c[5], reg));
             });
    b.method("score", {req("X"), req("y"), opt("sample_weight", py::none())}, [](Call &) { return py::none(); });
    b.method("predict", {req("X")}, [](Call &) { return py::none(); });
    b.build();
}
