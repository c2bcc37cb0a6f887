"""The positive-coefficients ridge regressor against the closed form of the same problem."""
import cvxpy as cp
import numpy as np
import pytest

from vantor_kelmo_utils.explainability.explainers.lime.regressors.upslope import PositiveCoefficientsRegressor

NO_SOLUTION = "Unable to find an optimal solution for local ridge model using CVXPY."


def closed_form(X, y, weights=None, alpha=1.0, sum_to_zero=False):
    """Minimises ||sqrt(w)(Xc - y) + b||^2 + alpha ||c||^2 (intercept unscaled), optionally with sum(c) = 0."""
    if weights is not None:
        root = np.sqrt(np.broadcast_to(np.asarray(weights, dtype=float), (X.shape[0],)))
        X, y = X * root[:, None], y * root
    xm, ym = X.mean(axis=0), y.mean()
    Xc, yc = X - xm, y - ym
    m = X.shape[1]
    if sum_to_zero:
        kkt = np.block([[Xc.T @ Xc + alpha * np.eye(m), np.ones((m, 1))], [np.ones((1, m)), np.zeros((1, 1))]])
        coef = np.linalg.solve(kkt, np.concatenate([Xc.T @ yc, [0.0]]))[:m]
    else:
        coef = np.linalg.solve(Xc.T @ Xc + alpha * np.eye(m), Xc.T @ yc)
    return coef, ym - xm @ coef


@pytest.fixture
def data():
    rng = np.random.default_rng(4)
    X = rng.normal(size=(60, 4))
    return X, rng.random(60)


def fitted(X, y, weights=None, **kw):
    reg = PositiveCoefficientsRegressor(**kw)
    assert reg.fit(X, y, weights) is None
    return reg


@pytest.mark.parametrize("true_coef, active", [([1.0, 0.5, -0.3, 0.2], False), ([-1.0, -0.5, 0.3, -0.2], True)])
@pytest.mark.parametrize("weights", [None, 2.5, "per_row"])
def test_matches_closed_form(data, true_coef, active, weights):
    X, noise = data
    y = X @ np.array(true_coef) + 0.1 * noise
    w = np.linspace(0.2, 1.5, len(y)) if weights == "per_row" else weights
    X0, y0 = X.copy(), y.copy()
    reg = fitted(X, y, w)
    free, _ = closed_form(X, y, w)
    assert (free.sum() < 0) == active
    coef, intercept = closed_form(X, y, w, sum_to_zero=active)
    assert reg.coef_.shape == (4,)
    np.testing.assert_allclose(reg.coef_, coef, atol=1e-4)
    assert reg.intercept_ == pytest.approx(intercept, abs=1e-4)
    assert reg.coef_.sum() >= -1e-6
    np.testing.assert_array_equal(X, X0)  # the caller's arrays are left as they were
    np.testing.assert_array_equal(y, y0)


@pytest.mark.parametrize("off", [False, 0, None])
def test_without_constraint_is_plain_ridge(data, off):
    X, noise = data
    y = X @ np.array([-1.0, -0.5, 0.3, -0.2]) + 0.1 * noise
    reg = fitted(X, y, use_constraint=off)
    coef, intercept = closed_form(X, y)
    np.testing.assert_allclose(reg.coef_, coef, atol=1e-4)
    assert reg.coef_.sum() < 0
    assert reg.intercept_ == pytest.approx(intercept, abs=1e-4)


def test_unit_weights_equal_no_weights(data):
    X, y = data
    plain = fitted(X, y)
    for w in (1, np.ones(len(y))):
        reg = fitted(X, y, w)
        np.testing.assert_allclose(reg.coef_, plain.coef_, atol=1e-5)
        assert reg.intercept_ == pytest.approx(plain.intercept_, abs=1e-5)


def test_subclass_loss_changes_the_fit(data):
    X, noise = data
    y = X @ np.array([1.0, 0.5, -0.3, 0.2]) + 0.1 * noise

    class TenfoldLoss(PositiveCoefficientsRegressor):
        def loss_fn(self, X, y, positive_coeff, negative_coeff, intercept):
            return 10 * super().loss_fn(X, y, positive_coeff, negative_coeff, intercept)

    reg = TenfoldLoss()
    reg.fit(X, y)
    coef, intercept = closed_form(X, y, alpha=0.1)
    np.testing.assert_allclose(reg.coef_, coef, atol=1e-4)
    assert not np.allclose(reg.coef_, closed_form(X, y)[0], atol=1e-3)


def test_fit_seeds_the_shared_generator_and_the_rest_is_inert(data):
    X, y = data
    reg = PositiveCoefficientsRegressor()
    assert reg.coef_ == [] and reg.intercept_ is None and reg.score_ is None and reg.use_constraint is True
    assert reg.score(X, y) is None and reg.predict(X) is None
    reg.fit(X, y)
    drawn = np.random.rand(3)
    np.random.seed(10)
    np.testing.assert_array_equal(drawn, np.random.rand(3))


def test_solve_without_values_is_reported_as_no_solution(data):
    # An unbounded objective ends with a value (-inf) but no values for the variables.
    class Unbounded(PositiveCoefficientsRegressor):
        def objective_fn(self, X, y, positive_coeff, negative_coeff, intercept, alpha=1):
            return -cp.sum(positive_coeff)

    reg = Unbounded()
    with pytest.raises(Exception, match="^Unable to find an optimal solution") as info:
        reg.fit(*data)
    assert type(info.value) is Exception and str(info.value) == NO_SOLUTION
    assert reg.coef_ == [] and reg.intercept_ is None
