"""Where the checks meet the interpreter: failing truth tests, misbehaving frames, wrong container types and
memory, and a differential fuzz of the one-pass checks against their per-value path."""
import resource
import zlib
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

from service.core.constraints import labelspread, splitspread, util, valuespread
from service.core.constraints.entity import DataConstraintSet
from service.core.constraints.labelspread import CategoricalDistributionConstraint
from service.core.constraints.pairspread import CatCatDistributionConstraint
from service.core.constraints.splitspread import CategoricalNumericDistributionConstraint
from service.core.constraints.valuespread import NumericDistributionConstraint
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType

from kind_builders import catcat, categorical, catnum, numeric, rng_desc


class NoTruth:
    def __bool__(self):
        raise ValueError("no truth value")


PAYLOAD = pd.DataFrame({"s": ["a", "a", "b"], "t": [1.0, 9.0, 2.0], "x": [1.0, 9.0, 2.0], "c": ["a", "z", "b"],
                        "scoring_id": [0, 1, 2]})


def result():
    return pd.DataFrame({"scoring_id": [0, 1, 2]})


# ----------------------------------------------------------------------------------------------------------
# Failing truth tests reach the caller as the error they raised
# ----------------------------------------------------------------------------------------------------------

def test_failing_truth_tests_raise_their_own_error(monkeypatch):
    train = pd.DataFrame({"s": ["a"] * 10, "t": np.arange(10.0)})
    src, trgt = DataColumn("s", ColumnType.CATEGORICAL), DataColumn("t", ColumnType.NUMERIC_CONTINUOUS)
    src.compute_stats(train)
    cases = [
        lambda: catnum({"a": NoTruth()}).check_violations(PAYLOAD, result()),
        lambda: numeric(NoTruth()).check_violations(PAYLOAD, result()),
        lambda: util.is_distribution_outlier(1.0, NoTruth()),
    ]
    for case in cases:
        with pytest.raises(ValueError, match="no truth value"):
            case()
    # learning: a fitted description whose truth test fails
    monkeypatch.setattr(splitspread, "get_best_distribution", lambda data: NoTruth())
    with pytest.raises(ValueError, match="no truth value"):
        CategoricalNumericDistributionConstraint().learn_constraints(src, trgt, train)
    # the per-value path of the check: a replaced test answering with such an object
    monkeypatch.setattr(splitspread, "is_distribution_outlier", lambda x, d: NoTruth())
    with pytest.raises(ValueError, match="no truth value"):
        catnum({"a": rng_desc(0, 5)}).check_violations(PAYLOAD, result())


# ----------------------------------------------------------------------------------------------------------
# A frame whose columns ignore the dtype asked of to_numpy
# ----------------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("check", [
    lambda p, r: categorical({"a": 1}).check_violations(p, r),
    lambda p, r: catcat([{"source_value": "a", "target_values": ["a"]}]).check_violations(p, r),
    lambda p, r: catnum({"a": rng_desc(0, 5)}).check_violations(p, r),
])
def test_object_columns_are_read_only_as_object_arrays(check, stubborn):
    payload = stubborn.Frame({"s": ["a", "b"], "t": ["a", "b"], "c": ["a", "b"], "scoring_id": [0, 1]})
    assert isinstance(payload["s"], stubborn.Series)
    with pytest.raises(TypeError):
        check(payload, pd.DataFrame({"scoring_id": [0, 1]}))


# ----------------------------------------------------------------------------------------------------------
# Wrong container types
# ----------------------------------------------------------------------------------------------------------

class OddItems(dict):
    def items(self):
        return iter([1, 2])


class LiftHook(CatCatDistributionConstraint):
    def _CatCatDistributionConstraint__get_lift(self, src_col_support, trgt_col_support):
        return OddItems(a=1)


def set_with_list_constraints():
    s = DataConstraintSet()
    s.constraints = []
    return s


@pytest.mark.parametrize("call", [
    lambda: util.is_categorical_outlier("a", ["a", "b"]),
    lambda: util.is_categorical_outlier("a", "ab"),
    lambda: categorical(["a", "b"]).check_violations(PAYLOAD, result()),
    lambda: categorical("ab").check_violations(PAYLOAD, result()),
    lambda: set_with_list_constraints().to_json(),
    lambda: set_with_list_constraints().get_constraints(),
    lambda: LiftHook()._CatCatDistributionConstraint__get_expected_joint_counts({"a": 1}, {"b": 1}, 2),
])
def test_wrong_container_types_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_many_stored_pairs_take_memory_in_proportion():
    # Distinct sources and targets: a sources x targets table would need 40,000**2 bytes.
    n = 40_000
    rare = [{"source_value": i, "target_values": [f"t{i}"]} for i in range(n)]
    payload = pd.DataFrame({"s": [5, 5, 7], "t": ["t5", "t6", "t7"], "scoring_id": [0, 1, 2]})
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    res = result()
    catcat(rare).check_violations(payload, res)
    grown_mb = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
    assert res["cc"].fillna(0).tolist() == [1, 0, 1]
    assert grown_mb < 300


# ----------------------------------------------------------------------------------------------------------
# Differential fuzz: one-pass checks against the per-value path
# ----------------------------------------------------------------------------------------------------------

SPECIAL = [0.0, -0.0, np.nan, np.inf, -np.inf, 1e-17, 5e-324, 2.0**53, 2.0**53 + 2, 1e300, -3.0]
BIGS = [2**53, 2**53 + 1, -(2**53) - 1, 2**62, -(2**63)]


def fuzz_column(rng, kind, n):
    small = rng.integers(-3, 4, n)
    if kind == "float":
        v = small.astype(float)
        pick = rng.random(n) < 0.4
        v[pick] = rng.choice(SPECIAL, pick.sum())
        return pd.Series(v)
    if kind == "int":
        v = small.astype(np.int64)
        pick = rng.random(n) < 0.2
        v[pick] = rng.choice(BIGS, pick.sum())
        return pd.Series(v)
    if kind == "uint":
        return pd.Series(np.abs(small).astype(np.uint64) + np.uint64(2**63) * (rng.random(n) < 0.1))
    if kind == "bool":
        return pd.Series(small > 0)
    if kind == "Int64":
        return pd.Series(pd.array(small, dtype="Int64"))
    if kind == "string":
        return pd.Series(pd.array([str(x) for x in small], dtype="string"))
    if kind == "category":
        return pd.Series(pd.Categorical(small))
    if kind == "dates":
        return pd.Series(pd.Categorical(pd.Timestamp("2020-01-01") + pd.to_timedelta(small, unit="D")))
    if kind == "tz-dates":
        return pd.Series(pd.Timestamp("2020-01-01", tz="UTC") + pd.to_timedelta(small, unit="D"))
    if kind == "period":
        return pd.Series(pd.Period("2020-01", freq="M") + small)
    if kind == "interval":
        return pd.Series(pd.arrays.IntervalArray.from_breaks(np.arange(-3, 5))[small + 3])
    if kind == "sparse":
        return pd.Series(pd.arrays.SparseArray(small.astype(float)))
    pool = [1, 2.0, "1", "1.0", "2", " 2", "0x2", "nan", "NaN", True, False, None, 2**53 + 1, -0.0, 1e-17,
            Decimal("2"), Decimal("0.1"), np.int64(3), np.float32(0.5), 0.5, "a", complex(2, 0), pd.Timestamp("2020-01-01"), "2020-01-01"]
    return pd.Series([pool[i] for i in rng.integers(0, len(pool), n)], dtype=object)


KINDS = ["float", "int", "uint", "bool", "Int64", "string", "category", "object", "dates", "tz-dates", "period",
         "interval", "sparse"]


def fuzz_keys(rng, column):
    values = [v for v in column.dropna().tolist()[:40]]
    keys = {}
    for v in values[: int(rng.integers(1, 12))]:
        try:
            hash(v)
        except TypeError:
            continue
        keys[v] = int(rng.integers(1, 9))
        if rng.random() < 0.5:
            keys[str(v)] = 1
    return keys


def run_both(c, module, name, payload):
    fast_res = pd.DataFrame({"scoring_id": payload["scoring_id"]})
    fast = c.check_violations(payload, fast_res)
    own = getattr(module, name)
    slow_res = pd.DataFrame({"scoring_id": payload["scoring_id"]})
    setattr(module, name, lambda x, d: own(x, d))  # the same rule, through the per-value path
    try:
        slow = c.check_violations(payload, slow_res)
    finally:
        setattr(module, name, own)
    assert fast == slow
    pd.testing.assert_frame_equal(fast_res, slow_res)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("target", ["float", "object"])
def test_fuzz_checks_against_per_value_path(kind, target):
    rng = np.random.default_rng(zlib.crc32(f"{kind}/{target}".encode()))
    for _ in range(6):
        n = int(rng.integers(1, 60))
        src = fuzz_column(rng, kind, n)
        trgt = fuzz_column(rng, target, n)
        payload = pd.DataFrame({"s": src, "t": trgt, "x": src, "c": src, "scoring_id": np.arange(n)})
        keys = fuzz_keys(rng, src)
        lo, hi = sorted(rng.normal(0, 3, 2))
        run_both(categorical(keys), labelspread, "is_categorical_outlier", payload)
        run_both(numeric(rng_desc(lo, hi)), valuespread, "is_distribution_outlier", payload)
        run_both(catnum({k: rng_desc(lo, hi) for k in keys}), splitspread, "is_distribution_outlier", payload)


@pytest.mark.parametrize("kind", KINDS)
def test_fuzz_category_pairs_against_pandas(kind):
    rng = np.random.default_rng(zlib.crc32(kind.encode()))
    for _ in range(6):
        n = int(rng.integers(1, 60))
        src, trgt = fuzz_column(rng, kind, n), fuzz_column(rng, "int", n)
        payload = pd.DataFrame({"s": src, "t": trgt, "scoring_id": np.arange(n)})
        pairs = [(s, t) for s, t in zip(src.dropna().tolist()[:8], trgt.tolist()[:8])]
        rare = [{"source_value": s, "target_values": [t, t + 1]} for s, t in pairs]
        res = pd.DataFrame({"scoring_id": np.arange(n)})
        out = catcat(rare).check_violations(payload, res)
        reduced = payload.dropna(subset=["s", "t"])
        hit = np.zeros(len(reduced), dtype=bool)
        for entry in rare:
            for t in entry["target_values"]:
                hit |= np.asarray((reduced["s"] == entry["source_value"]) & (reduced["t"] == t), dtype=bool)
        assert bool(out) == hit.any()
        marked = set(res.loc[res["cc"] == 1, "scoring_id"]) if "cc" in res else set()
        assert marked == set(reduced["scoring_id"][hit])
