"""What the checks and the learnt dictionaries hold on awkward but real data: exact category matching,
replaced statistics functions, nullable and extension dtypes, and failures part-way through a check."""
import json
import subprocess
import sys
import textwrap
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

from service.core.constraints import labelspread, splitspread, util, valuespread
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType
from service.core.constraints.labelspread import CategoricalDistributionConstraint
from service.core.constraints.manager import DataConstraintMgr
from service.core.constraints.pairspread import CatCatDistributionConstraint
from service.core.constraints.splitspread import CategoricalNumericDistributionConstraint
from service.core.constraints.valuespread import NumericDistributionConstraint

from kind_builders import catcat, categorical, catnum, numeric, rng_desc

BIG = 2**53


def marks(result, cid):
    return result[cid].fillna(0).astype(int).tolist() if cid in result else [0] * len(result)


# ----------------------------------------------------------------------------------------------------------
# The stand-in's categorical test
# ----------------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("x,frequencies,unexpected", [
    # integers beyond 2**53 are told apart, as Python's == does
    (BIG + 1, {BIG: 1}, True),
    (BIG, {BIG: 1}, False),
    (BIG + 1, {str(BIG + 1): 1}, False),
    (BIG + 1, {str(BIG): 1}, True),
    (np.int64(BIG + 1), {BIG: 1}, True),
    (float(BIG), {BIG: 1}, False),
    (BIG + 1, {float(BIG): 1}, True),
    # tiny floats are not 0; signed zeros are
    (1e-17, {0: 1, -3: 1}, True),
    (5e-324, {0: 1, -3: 1}, True),
    (-0.0, {0: 1}, False),
    # payload text is compared as text
    ("0x7", {"007": 1}, True),
    (" 7 ", {"007": 1}, True),
    ("7.0", {"007": 1}, True),
    ("007", {"007": 1}, False),
    (7, {"007": 1}, True),
    ("nan", {"nan": 1}, False),
    ("NaN", {"NaN": 1}, False),
    ("nan", {"NaN": 1}, True),
    (float("nan"), {"nan": 1}, True),
    # numbers still match keys that became text, and text matches what JSON writes for a number key
    (1, {"1": 1}, False),
    (1, {"1.0": 1}, False),
    (1.0, {"1": 1}, False),
    (True, {"true": 1}, False),
    (1e20, {"1e+20": 1}, False),
    ("1", {1: 1}, False),
    ("1.0", {1.0: 1}, False),
    ("1", {1.0: 1}, True),
    # other numbers equal a key only when they equal it exactly
    (Decimal("0.5"), {0.5: 1}, False),
    (Decimal("0.1"), {0.1: 1}, True),
    (np.float32(0.1), {0.1: 1}, True),
    (np.float32(0.5), {0.5: 1}, False),
])
def test_categorical_test_matches_exactly(x, frequencies, unexpected):
    assert util.is_categorical_outlier(x, frequencies) is unexpected
    # the same answer once the keys have passed through JSON, and from the one-pass check
    assert util.is_categorical_outlier(x, json.loads(json.dumps(frequencies))) is unexpected
    if x == x:  # the check never sees a missing value
        payload = pd.DataFrame({"scoring_id": [1], "c": pd.Series([x], dtype=object)})
        assert bool(categorical(frequencies).check_violations(payload, pd.DataFrame({"scoring_id": [1]}))) is unexpected


def test_numeric_payload_columns_match_exactly():
    c = categorical({0: 1, -3: 1, BIG: 1})
    payload = pd.DataFrame({"scoring_id": range(5), "c": np.array([1e-17, 5e-324, -0.0, 0.0, -3.0])})
    result = pd.DataFrame({"scoring_id": range(5)})
    c.check_violations(payload, result)
    assert marks(result, "cd") == [1, 1, 0, 0, 0]
    ints = pd.DataFrame({"scoring_id": range(3), "c": np.array([BIG + 1, BIG, -3], dtype=np.int64)})
    result = pd.DataFrame({"scoring_id": range(3)})
    c.check_violations(ints, result)
    assert marks(result, "cd") == [1, 0, 0]


@pytest.mark.parametrize("source,target,flagged", [
    (np.array([BIG + 1, BIG, BIG], dtype=np.int64), np.array([1, 1, 2], dtype=np.int64), [0, 1, 0]),
    (np.array([1e-17, 5e-324, 0.0, -0.0, -3.0]), np.zeros(5), [0, 0, 1, 1, 1]),
    (np.array([0, 0, -3], dtype=np.int64), np.array([1e-17, 0.0, 5e-324]), [0, 1, 0]),
])
def test_category_pairs_match_exactly(source, target, flagged):
    n = len(source)
    rare = [{"source_value": BIG, "target_values": [1]}, {"source_value": 0, "target_values": [0]},
            {"source_value": -3, "target_values": [0, 7]}]
    payload = pd.DataFrame({"s": source, "t": target, "scoring_id": range(n)})
    result = pd.DataFrame({"scoring_id": range(n)})
    catcat(rare).check_violations(payload, result)
    assert marks(result, "cc") == flagged


@pytest.mark.parametrize("keys", [{str(BIG): rng_desc(0, 1), "-3": rng_desc(0, 1), "0": rng_desc(0, 1)},
                                  {BIG: rng_desc(0, 1), -3: rng_desc(0, 1), 0: rng_desc(0, 1)}])
def test_category_keys_of_the_numeric_distributions_match_exactly(keys):
    c = catnum(keys)
    ints = pd.DataFrame({"s": np.array([BIG + 1, BIG, 0], dtype=np.int64), "t": [9.0] * 3, "scoring_id": range(3)})
    result = pd.DataFrame({"scoring_id": range(3)})
    c.check_violations(ints, result)
    assert marks(result, "cn") == [0, 1, 1]
    floats = pd.DataFrame({"s": [1e-17, 5e-324, -0.0], "t": [9.0] * 3, "scoring_id": range(3)})
    result = pd.DataFrame({"scoring_id": range(3)})
    c.check_violations(floats, result)
    assert marks(result, "cn") == [0, 0, 1]


# ----------------------------------------------------------------------------------------------------------
# Replaced statistics functions are called as they are
# ----------------------------------------------------------------------------------------------------------

def test_replaced_module_functions_decide_every_check(monkeypatch):
    # Descriptions of a foreign form, which the stand-in's rules cannot read.
    monkeypatch.setattr(valuespread, "is_distribution_outlier", lambda x, d: x > d["mu"])
    c = numeric({"mu": 5})
    result = pd.DataFrame({"scoring_id": range(3)})
    c.check_violations(pd.DataFrame({"x": [1.0, 6.0, 9.0], "scoring_id": range(3)}), result)
    assert marks(result, "nd") == [0, 1, 1]

    monkeypatch.setattr(labelspread, "is_categorical_outlier", lambda x, f: x == "b")
    result = pd.DataFrame({"scoring_id": range(3)})
    categorical({"a": 1, "b": 1}).check_violations(pd.DataFrame({"c": ["a", "b", "z"], "scoring_id": range(3)}), result)
    assert marks(result, "cd") == [0, 1, 0]

    monkeypatch.setattr(splitspread, "is_distribution_outlier", lambda x, d: x > d["mu"])
    result = pd.DataFrame({"scoring_id": range(3)})
    payload = pd.DataFrame({"s": ["a", "a", "b"], "t": [1.0, 9.0, 9.0], "scoring_id": range(3)})
    catnum({"a": {"mu": 5}, "b": {"mu": 10}}).check_violations(payload, result)
    assert marks(result, "cn") == [0, 1, 0]


def test_replaced_function_marks_records_sharing_an_index_label(monkeypatch):
    monkeypatch.setattr(splitspread, "is_distribution_outlier", lambda x, d: x > d["mu"])
    payload = pd.DataFrame({"s": ["a", "a", "b"], "t": [1.0, 9.0, 9.0], "scoring_id": [1, 2, 3]}, index=[7, 7, 8])
    result = pd.DataFrame({"scoring_id": [1, 2, 3]})
    catnum({"a": {"mu": 5}}).check_violations(payload, result)
    assert marks(result, "cn") == [0, 1, 0]


def test_another_utility_module_is_called_as_it_is():
    # A different module installed under the stand-in's path before the kinds load.
    script = textwrap.dedent("""
        import sys, types
        import pandas as pd
        fake = types.ModuleType("service.core.constraints.util")
        fake.remove_outliers = lambda data, percentiles: data
        fake.get_primitive_value = lambda x: x.item() if hasattr(x, "item") else x
        fake.get_best_distribution = lambda data: {"mu": float(data.mean())}
        fake.is_distribution_outlier = lambda x, d: x > 2 * d["mu"]
        fake.is_categorical_outlier = lambda x, f: x != "a"
        sys.modules["service.core.constraints.util"] = fake
        import service.core.constraints
        service.core.constraints.util = fake
        from service.core.constraints.column import DataColumn
        from service.core.constraints.constants import ColumnType
        from service.core.constraints.valuespread import NumericDistributionConstraint
        from service.core.constraints.labelspread import CategoricalDistributionConstraint
        from service.core.constraints.splitspread import CategoricalNumericDistributionConstraint
        train = pd.DataFrame({"x": [1.0, 2.0, 3.0] * 20, "c": ["a", "b", "c"] * 20})
        x, c = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS), DataColumn("c", ColumnType.CATEGORICAL)
        x.compute_stats(train); c.compute_stats(train)
        payload = pd.DataFrame({"x": [1.0, 5.0], "c": ["a", "b"], "scoring_id": [0, 1]})
        for kind, args in ((NumericDistributionConstraint, (x,)), (CategoricalDistributionConstraint, (c,)),
                           (CategoricalNumericDistributionConstraint, (c, x))):
            k = kind(); k.learn_constraints(*args, train)
            result = pd.DataFrame({"scoring_id": [0, 1]})
            k.check_violations(payload, result)
            print(result[k.id].fillna(0).astype(int).tolist() if k.id in result else [0, 0])
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout.split("\n")
    # numeric: 5 > 2 * mean 2; categorical: "b" is not "a"; cat-num: category "b" holds mean 2, 5 > 4
    assert out[:3] == ["[0, 1]", "[0, 1]", "[0, 1]"]


def test_failing_category_check_keeps_earlier_marks(monkeypatch):
    payload = pd.DataFrame({"s": ["a", "b", "a"], "t": [9.0, 9.0, 1.0], "scoring_id": [0, 1, 2]})
    # the stand-in's own test refuses the second description
    result = pd.DataFrame({"scoring_id": [0, 1, 2]})
    with pytest.raises(KeyError):
        catnum({"a": rng_desc(0, 5), "b": {"name": "range"}, "c": rng_desc(0, 5)}).check_violations(payload, result)
    assert marks(result, "cn") == [1, 0, 0]
    # a description that is refused but selects no record does not fail the check
    result = pd.DataFrame({"scoring_id": [0, 1, 2]})
    assert catnum({"a": rng_desc(0, 5), "z": {"name": "range"}}).check_violations(payload, result)
    # a replaced function that fails at the second key
    def failing(x, d):
        if d == "boom":
            raise RuntimeError("boom")
        return x > 5
    monkeypatch.setattr(splitspread, "is_distribution_outlier", failing)
    result = pd.DataFrame({"scoring_id": [0, 1, 2]})
    with pytest.raises(RuntimeError):
        catnum({"a": "fine", "b": "boom"}).check_violations(payload, result)
    assert marks(result, "cn") == [1, 0, 0]


# ----------------------------------------------------------------------------------------------------------
# Nullable and NumPy values never reach a dictionary
# ----------------------------------------------------------------------------------------------------------

def nullable_frame(n=300):
    rng = np.random.default_rng(3)
    ints = pd.array(rng.integers(0, 4, n), dtype="Int64")
    ints[::7] = pd.NA
    flags = pd.array(rng.integers(0, 2, n).astype(bool), dtype="boolean")
    flags[::5] = pd.NA
    text = pd.array(rng.choice(["a", "b", "c"], n, p=[0.6, 0.38, 0.02]), dtype="string")
    text[::9] = pd.NA
    return pd.DataFrame({"i": ints, "b": flags, "s": text, "none": pd.array([pd.NA] * n, dtype="Int64"),
                         "f": pd.array([None] * n, dtype="Float64"), "x": rng.normal(10, 2, n)})


@pytest.mark.parametrize("name,dtype", [("i", ColumnType.NUMERIC_DISCRETE), ("b", ColumnType.CATEGORICAL),
                                        ("s", ColumnType.CATEGORICAL), ("none", ColumnType.NUMERIC_DISCRETE),
                                        ("f", ColumnType.NUMERIC_CONTINUOUS), ("i", ColumnType.CATEGORICAL)])
def test_nullable_columns_give_plain_dictionaries(name, dtype):
    data = nullable_frame()
    col = DataColumn(name, dtype)
    col.compute_stats(data)
    learnt = [col]
    x = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    x.compute_stats(data)
    if dtype != ColumnType.NUMERIC_CONTINUOUS:
        for kind, args in ((CategoricalDistributionConstraint, (col,)), (CategoricalNumericDistributionConstraint, (col, x)),
                           (CatCatDistributionConstraint, (col, col))):
            k = kind()
            k.learn_constraints(*args, data)
            learnt.append(k)
    if dtype != ColumnType.CATEGORICAL:
        k = NumericDistributionConstraint()
        k.learn_constraints(col, data)
        learnt.append(k)
    for obj in learnt:
        d = obj.to_json()
        json.dumps(d)  # NumPy keys and pandas' NA would fail here
        assert "<NA>" not in repr(d)


def test_manager_learns_json_ready_set_from_nullable_columns():
    data = nullable_frame(1000)
    ctrset = DataConstraintMgr().learn_constraints(data, ["i", "b", "s", "none", "f", "x"], ["b", "s"],
                                                   progress_bar=False)
    assert json.loads(json.dumps(ctrset.to_json()))["constraints"]


def test_rare_combinations_of_nullable_columns_are_plain():
    n = 1000
    src = pd.array(np.r_[[1] * 100, [2] * 900], dtype="Int64")
    trgt = pd.array(np.r_[[True] * 5, [False] * 95, [True] * 695, [False] * 205], dtype="boolean")
    data = pd.DataFrame({"s": src, "t": trgt})
    cols = []
    for name in "st":
        col = DataColumn(name, ColumnType.CATEGORICAL)
        col.compute_stats(data)
        cols.append(col)
    k = CatCatDistributionConstraint()
    k.learn_constraints(*cols, data)
    assert k.content["rare_combinations"] == [{"source_value": 1, "target_values": [True]}]
    entry = k.content["rare_combinations"][0]
    assert type(entry["source_value"]) is int and type(entry["target_values"][0]) is bool
    json.dumps(k.to_json())


@pytest.mark.parametrize("quartiles,sparse", [
    ([float("nan")] * 3, False),
    ([np.nan, np.nan, np.nan], False),
    ([pd.NA] * 3, False),
    ([2.0, float("nan"), 2.0], False),
    ([2.0, 2.0, 2.0], True),
    ([], True),
])
def test_stored_quartiles_decide_sparse(quartiles, sparse):
    col = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    col.from_json({"count": 3, "percentiles": quartiles})
    assert col.sparse is sparse


# ----------------------------------------------------------------------------------------------------------
# Extension dtypes fall back to pandas' own equality
# ----------------------------------------------------------------------------------------------------------

DATES = pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-01"])
EXTENSION_SOURCES = {
    "datetime": (pd.Series(DATES), "2020-01-01"),
    "categorical-dates": (pd.Series(pd.Categorical(DATES)), "2020-01-01"),
    "tz-dates": (pd.Series(DATES.tz_localize("UTC")), "2020-01-01 00:00:00+00:00"),
    "categorical-tz-dates": (pd.Series(pd.Categorical(DATES.tz_localize("UTC"))), "2020-01-01 00:00:00+00:00"),
    "period": (pd.Series(pd.period_range("2020-01", periods=3, freq="M")[[0, 1, 0]]), "2020-01"),
    "interval": (pd.Series(pd.IntervalIndex.from_breaks([0, 1, 2])[[0, 1, 0]]), pd.Interval(0, 1)),
    "sparse": (pd.Series(pd.arrays.SparseArray([3, 0, 3])), 3),
    "sparse-float": (pd.Series(pd.arrays.SparseArray([3.0, 0.0, 3.0])), "3"),
    "timedelta": (pd.Series(pd.to_timedelta([1, 2, 1], unit="D")), "1 days"),
    "complex": (pd.Series([2, 1 + 1j, 2]), "2"),
}


def plain_pair_marks(source, target, s_key, t_key):
    hit = (source == s_key) & (target == t_key)
    return np.asarray(hit, dtype=bool).astype(int).tolist()


@pytest.mark.parametrize("name", sorted(EXTENSION_SOURCES))
def test_extension_dtypes_compare_as_pandas_does(name):
    source, key = EXTENSION_SOURCES[name]
    payload = pd.DataFrame({"s": source, "t": [9.0, 9.0, 1.0], "scoring_id": [0, 1, 2]})
    # cat-num: the key selects what pandas' == selects (numeric columns read the key as a number first)
    result = pd.DataFrame({"scoring_id": [0, 1, 2]})
    catnum({key: rng_desc(0, 5)}).check_violations(payload, result)
    expected_rows = payload["s"] == (float(key) if name in ("complex", "sparse-float") else key)
    assert marks(result, "cn") == np.asarray(expected_rows & (payload["t"] > 5), dtype=bool).astype(int).tolist()
    assert marks(result, "cn")[0] == 1
    # cat-cat: stored pairs select what pandas' == selects, datetime columns included
    result = pd.DataFrame({"scoring_id": [0, 1, 2]})
    target = pd.Series(source.iloc[[1, 1, 1]].tolist(), dtype=source.dtype)
    payload2 = pd.DataFrame({"s": source, "t": target, "scoring_id": [0, 1, 2]})
    rare_key = key if name not in ("complex", "sparse-float") else source.iloc[0]
    catcat([{"source_value": rare_key, "target_values": [source.iloc[1]]}]).check_violations(payload2, result)
    assert marks(result, "cc") == plain_pair_marks(payload2["s"], payload2["t"], rare_key, source.iloc[1])
    # single-column kinds run on them without failing
    result = pd.DataFrame({"scoring_id": [0, 1, 2]})
    categorical({source.iloc[0]: 2}).check_violations(payload.rename(columns={"s": "c"}), result)
    assert marks(result, "cd") == [0, 1, 0]
    numeric(rng_desc(0, 5)).check_violations(payload.rename(columns={"s": "x"}), pd.DataFrame({"scoring_id": [0]}))
