"""The public check of every kind against its own test on the payload that pandas' dropna reduces.

The base runs a kind's test on the payload's columns directly while `_check_violations` is the kind's own;
these tests hold it to the reduce-then-test contract: same marks, same dictionaries, same errors, and a
subclass that overrides the test still receives the reduced frame.
"""
import numpy as np
import pandas as pd
import pytest

from service.core.constraints.labelspread import CategoricalDistributionConstraint
from service.core.constraints.pairspread import CatCatDistributionConstraint
from service.core.constraints.splitspread import CategoricalNumericDistributionConstraint
from service.core.constraints.valuespread import NumericDistributionConstraint


def numeric(col="num"):
    c = NumericDistributionConstraint()
    c.from_json({"id": "n-id", "kind": "single_column", "columns": [col],
                 "content": {"distribution": {"name": "range", "min": 0.0, "max": 10.0}}})
    return c


def categorical(col="cat"):
    c = CategoricalDistributionConstraint()
    c.from_json({"id": "c-id", "kind": "single_column", "columns": [col],
                 "content": {"frequency_distribution": {"a": 5, "b": 3, "1": 2}}})
    return c


def catcat(src="cat", trg="cat2"):
    c = CatCatDistributionConstraint()
    c.from_json({"id": "cc-id", "kind": "two_column", "columns": [src, trg],
                 "content": {"source_column": src, "target_column": trg,
                             "rare_combinations": [{"source_value": "a", "target_values": ["y"]},
                                                   {"source_value": "b", "target_values": ["x", "y"]}]}})
    return c


def catnum(src="cat", trg="num"):
    c = CategoricalNumericDistributionConstraint()
    c.from_json({"id": "cn-id", "kind": "two_column", "columns": [src, trg],
                 "content": {"source_column": src, "target_column": trg,
                             "distribution": {"a": {"name": "range", "min": 0.0, "max": 5.0},
                                              "b": {"name": "range", "min": 5.0, "max": 10.0}}}})
    return c


KINDS = [numeric, categorical, catcat, catnum]


def payload(n=400, seed=1, ids="text"):
    """Mixed missing values (None, NaN, NaT, pd.NA) in object, float and nullable columns; one string object
    per record; index labels shared by neighbouring records."""
    rng = np.random.default_rng(seed)
    num = rng.normal(5, 4, n)
    num[rng.random(n) < 0.1] = np.nan
    cats = np.array(["a", "b", "c", "1"], dtype=object)
    cat = np.array([str(x) for x in cats[rng.integers(0, 4, n)]], dtype=object)
    missing = rng.random(n)
    cat[missing < 0.05] = None
    cat[(missing >= 0.05) & (missing < 0.08)] = np.nan
    cat[(missing >= 0.08) & (missing < 0.1)] = pd.NA
    cat2 = np.array(["x", "y", "z"], dtype=object)[rng.integers(0, 3, n)]
    cat2[rng.random(n) < 0.05] = pd.NaT
    scoring = {"text": np.array(["r%d" % (i // 2) for i in range(n)], dtype=object),
               "int": np.arange(n) // 2,
               "float": (np.arange(n) // 2).astype(float),
               "mixed": np.array([i if i % 3 else "r%d" % i for i in range(n)], dtype=object)}[ids]
    frame = pd.DataFrame({"scoring_id": scoring, "num": num, "cat": cat, "cat2": cat2,
                          "nullable": pd.array(np.where(rng.random(n) < 0.1, None, rng.integers(0, 9, n)),
                                               dtype="Int64"),
                          "wide": rng.random(n)}, index=np.arange(n) // 2)
    return frame


def reduce_then_test(con, frame, result_df):
    reduced = frame.dropna(subset=con.columns)
    return type(con)._check_violations(con, reduced, result_df) if len(reduced) else {}


def result_frame(frame):
    return pd.concat([frame[["scoring_id"]], frame[["scoring_id"]].iloc[::7]], ignore_index=True)


@pytest.mark.parametrize("ids", ["text", "int", "float", "mixed"])
@pytest.mark.parametrize("make", KINDS)
def test_public_check_equals_reduce_then_test(make, ids):
    frame = payload(ids=ids)
    con = make()
    ours, plain = result_frame(frame), result_frame(frame)
    ours["earlier"] = 7.0
    plain["earlier"] = 7.0
    out = con.check_violations(frame, ours)
    assert out and out == reduce_then_test(con, frame, plain)
    pd.testing.assert_frame_equal(ours, plain)


@pytest.mark.parametrize("make, columns", [(numeric, ["nullable"]), (categorical, ["cat2"]),
                                           (catcat, ["cat", "nullable"]), (catnum, ["cat2", "nullable"])])
def test_other_column_types_and_all_missing(make, columns):
    frame = payload()
    con = make(*columns)
    ours, plain = result_frame(frame), result_frame(frame)
    assert con.check_violations(frame, ours) == reduce_then_test(con, frame, plain)
    pd.testing.assert_frame_equal(ours, plain)
    # every record misses a value: the test does not run and the result frame is left alone
    empty = frame.assign(**{columns[0]: None})
    untouched = result_frame(frame)
    assert con.check_violations(empty, untouched) == {}
    pd.testing.assert_frame_equal(untouched, result_frame(frame))


@pytest.mark.parametrize("make", KINDS)
def test_overridden_test_receives_the_reduced_frame(make):
    base = type(make())

    class Recording(base):
        def _check_violations(self, payload, result_df):
            self.seen = payload
            return super()._check_violations(payload, result_df)

    con = Recording()
    con.from_json(make().to_json())
    frame = payload()
    ours, plain = result_frame(frame), result_frame(frame)
    assert con.check_violations(frame, ours) == reduce_then_test(con, frame, plain)
    pd.testing.assert_frame_equal(ours, plain)
    pd.testing.assert_frame_equal(con.seen, frame.dropna(subset=con.columns))
    assert con.seen["wide"] is not frame["wide"]

    # a test set on the instance is honoured too
    inst = make()
    calls = []
    inst._check_violations = lambda p, r: calls.append(len(p)) or {"own": True}
    assert inst.check_violations(frame, result_frame(frame)) == {"own": True}
    assert calls == [len(frame.dropna(subset=inst.columns))]


class Shadowing:
    """An instance-dictionary key with the hash of the test's name, whose first comparison raises."""

    def __init__(self):
        self.compared = 0

    def __hash__(self):
        return hash("_check_violations")

    def __eq__(self, other):
        self.compared += 1
        if self.compared == 1:
            raise ValueError("first comparison of the caller's key")
        return False


@pytest.mark.parametrize("make", KINDS)
def test_instance_dictionary_keys_and_reduction_of_the_callers(make):
    frame = payload()
    con = make()
    con.__dict__[Shadowing()] = 1
    # The lookup of the test compares the key: its error comes out as Python's lookup gives it, then the
    # class's test runs.
    with pytest.raises(ValueError, match="first comparison"):
        con.check_violations(frame, result_frame(frame))
    ours, plain = result_frame(frame), result_frame(frame)
    assert con.check_violations(frame, ours) == reduce_then_test(con, frame, plain)
    pd.testing.assert_frame_equal(ours, plain)
    # with no complete record the test is never looked up
    con = make()
    con.__dict__[Shadowing()] = 1
    assert con.check_violations(frame.assign(**{con.columns[0]: None}), result_frame(frame)) == {}
    # a reduction set on the instance is honoured
    con = make()
    con._DataConstraint__preprocess = lambda p: p.iloc[:0]
    assert con.check_violations(frame, result_frame(frame)) == {}


@pytest.mark.parametrize("make", KINDS)
def test_errors_leave_the_result_frame_alone(make):
    frame = payload()
    con = make()
    untouched = result_frame(frame)
    with pytest.raises(KeyError):
        con.check_violations(frame.drop(columns=con.columns[-1]), untouched)
    with pytest.raises(KeyError):
        con.check_violations(frame.drop(columns="scoring_id"), untouched)
    pd.testing.assert_frame_equal(untouched, result_frame(frame))


def test_replaced_utility_sees_only_complete_records(monkeypatch):
    from service.core.constraints import labelspread, splitspread, valuespread
    seen = []

    def test(x, description):
        seen.append(x)
        return x == "b" or (isinstance(x, float) and x > 10)

    monkeypatch.setattr(valuespread, "is_distribution_outlier", test)
    monkeypatch.setattr(labelspread, "is_categorical_outlier", test)
    monkeypatch.setattr(splitspread, "is_distribution_outlier", test)
    frame = payload()
    for con in (numeric(), categorical(), catnum()):
        seen.clear()
        ours, plain = result_frame(frame), result_frame(frame)
        assert con.check_violations(frame, ours) == reduce_then_test(con, frame, plain)
        pd.testing.assert_frame_equal(ours, plain)
        assert seen and not any(pd.isna(x) for x in seen)


def test_inf_as_missing_follows_the_pandas_option():
    frame = payload()
    frame.loc[frame.index[:20], "num"] = np.inf
    con = numeric()
    with pd.option_context("mode.use_inf_as_na", True):
        ours, plain = result_frame(frame), result_frame(frame)
        assert con.check_violations(frame, ours) == reduce_then_test(con, frame, plain)
        pd.testing.assert_frame_equal(ours, plain)


@pytest.mark.parametrize("make", [categorical, catnum, catcat])
def test_missing_values_never_reach_the_category_lookup(make):
    """pd.NA cannot be compared with a stored date: only the dropped records hold it."""
    con = make()
    stamp = pd.Timestamp("2020-01-01")
    if "frequency_distribution" in con.content:
        con.content["frequency_distribution"][stamp] = 1
    elif "distribution" in con.content:
        con.content["distribution"][stamp] = {"name": "range", "min": 0.0, "max": 1.0}
    else:
        con.rare_combinations.append({"source_value": stamp, "target_values": ["x"]})
    frame = payload()
    frame["cat"] = frame["cat"].where(frame["cat"].notna(), pd.NA)
    ours, plain = result_frame(frame), result_frame(frame)
    assert con.check_violations(frame, ours) == reduce_then_test(con, frame, plain)
    pd.testing.assert_frame_equal(ours, plain)


def catnum_by_level(distribution, columns=("level", "num")):
    c = CategoricalNumericDistributionConstraint()
    c.from_json({"id": "cl-id", "kind": "two_column", "columns": list(columns),
                 "content": {"source_column": "level", "target_column": "num", "distribution": distribution}})
    return c


def level_payload():
    """A numeric source, a float target missing where the level is 2, and a text column that only some
    constraints list among their columns."""
    frame = payload()
    n = len(frame)
    frame["level"] = np.arange(n) % 3
    frame.loc[frame["level"].to_numpy() == 2, "num"] = np.nan
    return frame


FAILS = {"name": "range"}  # a description the outlier test cannot read (no bounds)


@pytest.mark.parametrize("con, outcome", [
    # missing values only in a column that the test itself never reads
    (catnum_by_level({"0": {"name": "range", "min": 0.0, "max": 5.0}}, ("level", "num", "cat")), "equal"),
    # the failing description belongs to records that all miss their target
    (catnum_by_level({"0": {"name": "range", "min": 0.0, "max": 5.0}, "2": FAILS}), "equal"),
    # ... and to complete records, after the marks of an earlier key
    (catnum_by_level({"0": {"name": "range", "min": 0.0, "max": 5.0}, "1": FAILS}), KeyError),
    (catnum(), "equal"),
])
def test_missing_values_judged_in_the_test_pass(con, outcome):
    frame = level_payload()
    ours, plain = result_frame(frame), result_frame(frame)
    if outcome == "equal":
        assert con.check_violations(frame, ours) == reduce_then_test(con, frame, plain)
    else:
        with pytest.raises(outcome):
            reduce_then_test(con, frame, plain)
        with pytest.raises(outcome):
            con.check_violations(frame, ours)
        assert plain[con.id].notna().any()
    pd.testing.assert_frame_equal(ours, plain)


def broken(make):
    """A constraint whose test fails as soon as it runs on a complete record."""
    con = make()
    if isinstance(con, CatCatDistributionConstraint):
        con.rare_combinations = [{"source_value": "a"}]
    elif isinstance(con, CategoricalNumericDistributionConstraint):
        con.content = None
    else:
        con.content = {"distribution": FAILS, "frequency_distribution": 7}
    return con


@pytest.mark.parametrize("make", KINDS)
def test_failing_test_runs_only_with_a_complete_record(make):
    frame = payload()
    con = broken(make)
    with pytest.raises(Exception) as expected:
        reduce_then_test(con, frame, result_frame(frame))
    with pytest.raises(type(expected.value)):
        con.check_violations(frame, result_frame(frame))
    # every record misses a value in the last column: the test never runs, so nothing fails
    empty = frame.assign(**{con.columns[-1]: np.nan})
    untouched = result_frame(frame)
    assert con.check_violations(empty, untouched) == {}
    pd.testing.assert_frame_equal(untouched, result_frame(frame))


@pytest.mark.parametrize("tail", [[], [7, None]])
def test_marks_of_a_large_result_frame_follow_isin(tail):
    """Large enough for the id matching to be shared by two threads on an idle machine; the result frame
    holds the payload's own id objects, equal texts in new objects whose hash is not yet computed, repeats
    and, in one case, ids that are no text."""
    n = 150_000
    num = np.random.default_rng(7).normal(5, 4, n)
    frame = pd.DataFrame({"scoring_id": np.array(["id-%d" % i for i in range(n)], dtype=object), "num": num})
    fresh = np.array(["id-%d" % i for i in range(0, n, 3)], dtype=object)
    ours = pd.DataFrame({"scoring_id": np.concatenate(
        [frame["scoring_id"].to_numpy(), fresh, frame["scoring_id"].to_numpy()[::5], fresh[::2],
         np.array(tail, dtype=object)])})
    assert numeric().check_violations(frame, ours)
    # isin hashes every id: only after the check
    flagged = frame["scoring_id"][(num < 0) | (num > 10)]
    expected = np.where(ours["scoring_id"].isin(flagged), 1.0, np.nan)
    np.testing.assert_array_equal(ours["n-id"].to_numpy(), expected)


@pytest.mark.parametrize("failing, odd", [(False, False), (True, False), (False, True)])
def test_large_category_number_check_follows_pandas(failing, odd):
    """Large enough for the pass to be shared by two threads on an idle machine: texts with and without a
    computed hash, a non-ASCII category, None, NaN and pd.NA sources, missing targets; with a failing
    description, the keys before it keep their marks; a key with a lone surrogate (as JSON can give) is
    still found."""
    n = 240_000
    rng = np.random.default_rng(11)
    names = np.array(["aa", "bb", "cc", "éé", "z\ud800" if odd else "zz"], dtype=object)
    src = np.array([("%s!" % x)[:-1] for x in names[rng.integers(0, 5, n)]], dtype=object)  # new objects
    [hash(x) for x in src[::2]]
    gone = rng.random(n)
    src[gone < 0.02] = None
    src[(gone >= 0.02) & (gone < 0.03)] = np.nan
    src[(gone >= 0.03) & (gone < 0.04)] = pd.NA
    num = rng.normal(5, 4, n)
    num[rng.random(n) < 0.05] = np.nan
    frame = pd.DataFrame({"scoring_id": np.array(["s%d" % i for i in range(n)], dtype=object),
                          "src": src, "num": num})
    ranges = {"aa": (0.0, 5.0), "bb": (5.0, 10.0), "cc": None, "éé": (2.0, 8.0), names[-1]: (4.0, 6.0)}
    con = catnum("src", "num")
    con.content["distribution"] = {k: FAILS if r is None else {"name": "range", "min": r[0], "max": r[1]}
                                   for k, r in ranges.items() if r is not None or failing}
    ours = frame[["scoring_id"]].copy()
    if failing:
        with pytest.raises(KeyError):
            con.check_violations(frame, ours)
    else:
        assert con.check_violations(frame, ours)
    reduced = frame.dropna(subset=["src", "num"])
    bad = np.zeros(len(reduced), dtype=bool)
    for key, r in ranges.items():
        if r is None:
            if failing:
                break
            continue
        bad |= ((reduced["src"] == key) & ((reduced["num"] < r[0]) | (reduced["num"] > r[1]))).to_numpy()
    expected = np.where(ours["scoring_id"].isin(reduced["scoring_id"][bad]), 1.0, np.nan)
    np.testing.assert_array_equal(ours[con.id].to_numpy(), expected)
