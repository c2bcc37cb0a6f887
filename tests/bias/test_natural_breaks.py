"""Natural breaks computed natively must be jenkspy's breaks, errors included, and a replaced
jenks_breaks must be honoured."""
import time

import jenkspy
import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils import chartmate
from service.runtime.indirect_bias.utils.chartmate import MappingUtil


def breaks_of(values, k):
    bins = MappingUtil.get_numerical_bins(pd.DataFrame({"a": values}), ["a"], k)["a"]
    return [bins[0][0]] + [b[1] for b in bins]


def random_columns(seed, count):
    """Columns where jenkspy's choice is easy to miss: tied partitions of small integer groups, as many
    distinct values as classes or barely more, and floats whose sums lose their low digits."""
    rng = np.random.default_rng(seed)
    for i in range(count):
        shape = i % 6
        if shape == 0:  # small integer groups, many ties
            values = rng.integers(0, rng.integers(4, 16), rng.integers(4, 40))
        elif shape == 1:  # distinct values close to the class count
            pool = rng.choice(50, rng.integers(2, 9), replace=False)
            values = rng.choice(pool, rng.integers(len(pool), 30))
        elif shape == 2:  # large offset, small spread
            values = rng.normal(1e9, 1e3, rng.integers(10, 400))
        elif shape == 3:  # integers at a large offset
            values = rng.integers(10**12, 10**12 + 50, rng.integers(5, 120))
        elif shape == 4:  # rounded floats with ties, negative values included
            values = rng.normal(0, 3, rng.integers(5, 200)).round(1)
        else:
            values = rng.lognormal(3, 1, rng.integers(5, 300))
        distinct = len(np.unique(values))
        for k in {1, min(distinct, 4), int(rng.integers(1, min(distinct, 10) + 1)), distinct}:
            yield values, k


@pytest.mark.parametrize("seed", range(4))
def test_breaks_equal_jenkspy_on_random_columns(seed):
    mismatches = []
    for values, k in random_columns(seed, 400):
        expected = jenkspy.jenks_breaks(values, n_classes=k)
        got = breaks_of(values, k)
        if got != expected or type(got[1]) is not type(expected[1]):
            mismatches.append((values.tolist(), k, expected, got))
    assert not mismatches, (len(mismatches), mismatches[:3])


@pytest.mark.parametrize("values,k", [
    ([0, 6, 7, 7, 8, 9, 10], 4),
    ([1000000000.05, 999999999.5, 1000000001.25, 999999998.75, 1000000000.5, 1000000002.0], 3),
])
def test_tied_and_offset_columns_take_jenkspy_partition(values, k):
    assert breaks_of(values, k) == jenkspy.jenks_breaks(values, n_classes=k)


@pytest.mark.parametrize("values,k", [
    (np.repeat([4, 8, 10, 12], [5000, 5000, 4000, 5000]), 3),  # two partitions tie
    (np.repeat([0, 6, 7, 7, 8, 9, 10], 2200), 4),
    (np.repeat(np.arange(10), 1500), 4),
    (np.random.default_rng(4).integers(0, 9, 15000) * 0.25, 5),
    (np.random.default_rng(5).integers(10**6, 10**6 + 40, 15000), 4),
])
def test_long_columns_with_exact_sums_take_jenkspy_partition(values, k):
    # Too long for jenkspy's programme over every row; the runs of equal values decide the same.
    values = np.random.default_rng(0).permutation(values)
    assert breaks_of(values, k) == jenkspy.jenks_breaks(values, n_classes=k)


def test_integral_float_class_count_is_the_integer():
    values = np.random.default_rng(3).integers(0, 40, 300)
    df = pd.DataFrame({"a": values, "b": values % 3})
    for k in (4.0, np.float64(4.0)):
        assert MappingUtil.get_numerical_bins(df, ["a", "b"], k) == MappingUtil.get_numerical_bins(df, ["a", "b"], 4)
        assert MappingUtil.get_bins_mapping(df, "b", bins_count=k) == MappingUtil.get_bins_mapping(df, "b", bins_count=4)


@pytest.mark.parametrize("values", [
    [1.0, np.inf, 3.0, 4.0, 5.0],
    [1.0, np.inf, np.inf, 1.0],  # fewer distinct values than classes: still refused
    [-np.inf, -np.inf, 2.0, 2.0],
    [1.0, np.nan, 3.0, 4.0, 5.0],
    [np.nan, 1.0, 1.0, np.nan],
])
def test_column_errors_match_jenkspy(values):
    values = pd.Series(values)
    with pytest.raises((ValueError, TypeError)) as theirs:
        jenkspy.jenks_breaks(values, n_classes=4)
    with pytest.raises(theirs.type, match="^%s$" % str(theirs.value)):
        MappingUtil.get_bins_mapping(pd.DataFrame({"a": values}), "a", bins_count=4)


@pytest.mark.parametrize("k,error", [
    (0, ValueError), (-2.0, ValueError), (2.5, TypeError), (np.int64(2), TypeError),
    ("2", TypeError), (float("nan"), ValueError), (float("inf"), OverflowError), (True, None),
])
def test_class_count_checks_match_jenkspy(k, error):
    values = pd.Series([1, 2, 3, 4, 5, 5])
    if error is None:
        assert breaks_of(values, k) == jenkspy.jenks_breaks(values, n_classes=k)
        return
    with pytest.raises(error) as theirs:
        jenkspy.jenks_breaks(values, n_classes=k)
    with pytest.raises(error) as ours:
        breaks_of(values, k)
    assert str(ours.value) == str(theirs.value)


def test_million_rows_is_fast():
    values = np.random.default_rng(1).normal(0, 1, 1_000_000)
    started = time.time()
    b = breaks_of(values, 4)
    assert time.time() - started < 10
    assert b[0] == values.min() and b[-1] == values.max() and b == sorted(b)


def test_replaced_function_is_called_with_the_part_keyword(monkeypatch):
    calls = []

    def fake(values, nb_class):
        calls.append(nb_class)
        return [0, 10, 20]

    monkeypatch.setattr(chartmate.jenkspy, "jenks_breaks", fake)
    bins = MappingUtil.get_numerical_bins(pd.DataFrame({"a": np.arange(30)}), ["a"], 2)
    assert calls == [2]
    assert bins == {"a": [[0, 10], [11, 20]]}



BIG = 2**53


@pytest.mark.parametrize("column, written", [
    (pd.Series([BIG, BIG + 1, BIG + 2, BIG + 3, BIG + 5, BIG + 9], dtype="Int64"),
     [([BIG, BIG], 0.1667), ([BIG + 1, BIG + 3], 0.5), ([BIG + 4, BIG + 9], 0.3333)]),
    (pd.Series([BIG, BIG + 1, BIG + 2, BIG + 3, BIG + 5, BIG + 9], dtype="uint64"),
     [([BIG, BIG], 0.1667), ([BIG + 1, BIG + 3], 0.5), ([BIG + 4, BIG + 9], 0.3333)]),
    (pd.Series([2**63 + 1, 2**63 + 2, 2**63 + 3, 2**63 + 5, 2**63 + 9, 2**64 - 1], dtype="uint64"), None),
    (pd.Series([-BIG - 9, -BIG - 5, -BIG - 3, -BIG - 2, -BIG - 1, -BIG], dtype="Int64"), None),
], ids=["Int64", "uint64", "uint64 beyond 2**63", "Int64 below -2**53"])
def test_bins_of_integers_beyond_doubles_keep_jenkspys_breaks(column, written):
    # jenkspy computes these breaks itself: its values go unchanged through the bin rule (the first break,
    # then each break plus 1), the row selection and the written bounds.
    breaks = [int(b) for b in jenkspy.jenks_breaks(column, n_classes=3)]
    bins = [[breaks[0], breaks[1]]] + [[low + 1, high] for low, high in zip(breaks[1:], breaks[2:])]
    values = column.tolist()
    expected = [(b, round(sum(b[0] <= v <= b[1] for v in values) / len(values), 4)) for b in bins]
    got = MappingUtil.get_bins_mapping(pd.DataFrame({"a": column}), "a", bins_count=3)
    got = [(e["feature_value"], e["relative_weight"]) for e in got]
    assert got == [e for e in expected if e[1] > 0]
    assert written is None or got == written
    assert all(type(b) is int for fv, _ in got for b in fv)
    assert sum(w for _, w in got) == pytest.approx(1.0, abs=1e-3)  # every row in one bin


def test_written_bounds_are_rounded_as_round_does():
    # An integer bound stays that integer, also in a float column; a date has no rounding to 2 decimals.
    floats = pd.DataFrame({"a": [1.0, 2.5, 3.0, 4.0]})
    assert [e["feature_value"] for e in MappingUtil.get_bins_mapping(floats, "a", bins=[[1, 2], [2.5, 4.0]])] == \
        [[1, 2], [2.5, 4.0]]
    assert [type(b) for b in MappingUtil.get_bins_mapping(floats, "a", bins=[[1, 2]])[0]["feature_value"]] == [int, int]
    dates = pd.DataFrame({"a": pd.to_datetime(["2020-01-01", "2021-01-01", "2022-06-01", "2023-01-01"])})
    with pytest.raises(TypeError, match="datetime64 doesn't define __round__"):
        MappingUtil.get_bins_mapping(dates, "a", bins_count=2)
