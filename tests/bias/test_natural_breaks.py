"""Natural breaks computed natively must be jenkspy's breaks, errors included, and a replaced
jenks_breaks must be honoured."""
import jenkspy
import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils import chartmate
from service.runtime.indirect_bias.utils.chartmate import MappingUtil


def breaks_of(values, k):
    bins = MappingUtil.get_numerical_bins(pd.DataFrame({"a": values}), ["a"], k)["a"]
    return [bins[0][0]] + [b[1] for b in bins]


def sse(values, breaks):
    x = np.sort(np.asarray(values, dtype=float))
    total, lo = 0.0, -np.inf
    for hi in breaks[1:]:
        part = x[(x > lo) & (x <= hi)] if lo != -np.inf else x[x <= hi]
        total += ((part - part.mean()) ** 2).sum() if len(part) else 0.0
        lo = hi
    return total


def cases():
    rng = np.random.default_rng(42)
    for i in range(25):
        yield "ints-%d" % i, rng.integers(0, rng.integers(6, 40), rng.integers(20, 400)), int(rng.integers(2, 6))
    for i in range(15):
        yield "floats-%d" % i, rng.normal(100, 30, rng.integers(10, 600)).round(3), int(rng.integers(1, 8))
    yield "large-ints", rng.poisson(20, 3000), 4
    yield "large-floats", rng.lognormal(10, 0.6, 3000), 10
    yield "big-values", rng.normal(1e9, 1e3, 500), 4
    yield "k-equals-distinct", np.array([3, 1, 2, 2, 5, 1]), 4


@pytest.mark.parametrize("name,values,k", list(cases()), ids=lambda c: c if isinstance(c, str) else "")
def test_breaks_match_jenkspy(name, values, k):
    if len(np.unique(values)) < k:
        pytest.skip("fewer distinct values than classes")
    expected = jenkspy.jenks_breaks(values, n_classes=k)
    got = breaks_of(values, k)
    assert type(got[0]) is type(expected[0])
    if got != expected:
        # Only an equally good partition may differ (jenkspy's own float noise decides between those).
        assert sse(values, got) <= sse(values, expected) * (1 + 1e-9) + 1e-9, name


def test_most_random_cases_agree_exactly():
    rng = np.random.default_rng(7)
    same = 0
    for _ in range(40):
        values = rng.integers(0, 30, 200)
        same += breaks_of(values, 4) == jenkspy.jenks_breaks(values, n_classes=4)
    assert same >= 36


def test_million_rows_is_fast():
    import time
    values = np.random.default_rng(1).normal(0, 1, 1_000_000)
    started = time.time()
    b = breaks_of(values, 4)
    assert time.time() - started < 10
    assert b[0] == values.min() and b[-1] == values.max() and b == sorted(b)


@pytest.mark.parametrize("values,k,error,message", [
    ([1.0, np.nan, 3.0, 4.0, 5.0], 2, ValueError, "All values have to be finite"),
    ([1.0, np.inf, 3.0, 4.0, 5.0], 2, ValueError, "All values have to be finite"),
    ([1, 2, 3, 4, 5], 0, ValueError, "Number of class have to be an integer greater than or equal to 1"),
])
def test_errors_match_jenkspy(values, k, error, message):
    with pytest.raises(error, match=message):
        jenkspy.jenks_breaks(values, n_classes=k)
    with pytest.raises(error, match=message):
        breaks_of(values, k)


def test_replaced_function_is_called_with_the_part_keyword(monkeypatch):
    calls = []

    def fake(values, nb_class):
        calls.append(nb_class)
        return [0, 10, 20]

    monkeypatch.setattr(chartmate.jenkspy, "jenks_breaks", fake)
    bins = MappingUtil.get_numerical_bins(pd.DataFrame({"a": np.arange(30)}), ["a"], 2)
    assert calls == [2]
    assert bins == {"a": [[0, 10], [11, 20]]}
