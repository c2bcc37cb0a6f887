import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils import proxyknobs
from service.runtime.indirect_bias.utils.kinfinder import CoRelationsUtil


def injecting(weights, quality=0.9):
    """A subclass whose auxiliary model gives the coefficients: proves every step calls through cls."""

    class Injected(CoRelationsUtil):
        @classmethod
        def find_correlation_coefficient(cls, dataset, protected_attribute, target, pa_type):
            return list(weights), quality

    return Injected


def frame(n_features):
    data = {"pa": ["a", "b"] * 5, "t": [0, 1] * 5}
    for i in range(n_features):
        data["f%d" % i] = np.arange(10, dtype="int64") + i
    return pd.DataFrame(data)


@pytest.mark.parametrize("weights,expected", [
    ([0.5, 0.3, 0.1, 0.1], [("f0", 0.5), ("f1", 0.3)]),
    ([0.3, 0.2, 0.2, 0.2, 0.1], [("f0", 0.3)]),
    ([0.24, 0.24, 0.24, 0.1, 0.1, 0.08], [("f0", 0.24), ("f1", 0.24), ("f2", 0.24), ("f3", 0.1)]),
    ([0.24, 0.24, 0.24, 0.14, 0.14], []),
    ([0.15, 0.14, 0.13, 0.12, 0.11, 0.1, 0.09, 0.08, 0.05, 0.03], []),
    ([0.9, 0.1], []),
    ([0.6, 0.4], [("f0", 0.6), ("f1", 0.4)]),
    ([0.25, 0.25, 0.25, 0.25], []),
    ([0.1, 0.7, 0.2], [("f1", 0.7)]),
    # weights are the coefficients normalised; equal weights keep column order
    ([2.0, 6.0, 6.0, 1.0], [("f1", 0.4), ("f2", 0.4)]),
    # one candidate attribute stands on its own; all-zero coefficients find nothing
    ([3.0], [("f0", 1.0)]),
    ([0.0], []),
    ([0.0, 0.0, 0.0], []),
])
def test_selection(weights, expected):
    cls = injecting(weights)
    got = cls.find_co_related_attributes(frame(len(weights)), "pa", "t")
    assert got == [{"feature": f, "correlation_value": w} for f, w in expected]
    assert all(list(e) == ["feature", "correlation_value"] for e in got)


@pytest.mark.parametrize("quality,kind,kept", [
    (0.75, "categorical", True), (0.7499, "categorical", False),
    (1.0, "continuous", True), (1.0001, "continuous", False),
])
def test_quality_gates(quality, kind, kept):
    df = frame(2)
    pa = "pa" if kind == "categorical" else "f1"
    got = injecting([0.6, 0.4], quality).find_co_related_attributes(df, pa, "t")
    assert (got != []) is kept and isinstance(got, list)


def test_thresholds_are_read_at_each_call(monkeypatch):
    cls = injecting([0.5, 0.3, 0.1, 0.1])
    monkeypatch.setattr(proxyknobs, "CO_RELATED_ATTR_COEFF_THRESHOLD", 0.4)
    assert [e["feature"] for e in cls.find_co_related_attributes(frame(4), "pa", "t")] == ["f0"]
    monkeypatch.setattr(proxyknobs, "MODEL_ACCURACY_THRESHOLD", 0.95)
    assert cls.find_co_related_attributes(frame(4), "pa", "t") == []


def test_pre_processing_orders_and_codes_columns():
    df = pd.DataFrame({"s": ["b", None, "a"], "f": [1.5, 2.5, 3.5], "i": [1, 2, 3], "flag": [True, False, True],
                       "t": [0, 1, 0], "i32": np.array([1, 2, 3], dtype="int32"),
                       "st": pd.array(["b", None, "a"], dtype="string")})
    final, headers, obj = CoRelationsUtil.pre_processing_df(df, "s", "t")
    assert list(final.columns) == ["i", "t", "f", "s"]
    assert headers == ["s", "f", "i", "flag", "i32", "st"]
    assert obj == ["s"] and list(final["s"]) == [1, -1, 0]
    assert list(df["s"]) == ["b", None, "a"]  # the caller's frame is untouched
    with pytest.raises(ValueError):
        CoRelationsUtil.pre_processing_df(df, "s", "missing")
    # pandas' text dtype is no object column: such a protected attribute is left out like the booleans,
    # and its lookup fails as pandas' does
    for left_out in ("flag", "st"):
        with pytest.raises(KeyError, match=left_out):
            CoRelationsUtil.find_co_related_attributes(df, left_out, "t")


def test_finds_a_proxy_of_a_text_attribute():
    rng = np.random.default_rng(3)
    n = 600
    group = rng.choice(["x", "y"], n)
    df = pd.DataFrame({
        "group": group,
        "proxy": np.where(group == "x", rng.integers(0, 3, n), rng.integers(5, 8, n)),
        "noise": rng.integers(0, 10, n),
        "noise2": rng.integers(0, 10, n),
        "noise3": rng.integers(0, 10, n),
        "label": rng.integers(0, 2, n),
    })
    got = CoRelationsUtil.find_co_related_attributes(df, "group", "label")
    assert got[0]["feature"] == "proxy" and 0 < got[0]["correlation_value"] <= 1
    assert CoRelationsUtil.get_co_related_attributes_list(got + [{"x": 1}]) == [e["feature"] for e in got] + [None]


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_numeric_attribute_uses_linear_regression_and_nan_flows():
    rng = np.random.default_rng(5)
    n = 300
    age = rng.integers(20, 70, n)
    df = pd.DataFrame({"age": age, "seniority": age - 20 + rng.integers(0, 3, n), "other": rng.integers(0, 5, n),
                       "other2": rng.integers(0, 5, n), "other3": rng.integers(0, 5, n), "label": rng.integers(0, 2, n)})
    got = CoRelationsUtil.find_co_related_attributes(df, "age", "label")
    assert got and got[0]["feature"] == "seniority"
    final, _, _ = CoRelationsUtil.pre_processing_df(df, "age", "label")
    constant = final.assign(age=7)
    coefs, error = CoRelationsUtil.find_correlation_coefficient(constant, "age", "label", "continuous")
    assert len(coefs) == 4 and (np.isnan(error) or np.isinf(error))
    assert CoRelationsUtil.find_correlation_coefficient(final, "age", "label", "other") is None
