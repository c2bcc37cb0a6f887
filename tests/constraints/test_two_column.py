"""Two-column constraint kinds: rare category combinations and per-category numeric distributions.

The one-pass checks are compared with the plain pandas formulation (one scan per stored pair or category,
Series.apply of the utility), with violating records selected by the boolean result.
"""
import zlib
import json
import math

import numpy as np
import pandas as pd
import pytest

from service.core.constraints import pairspread, splitspread
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType, ConstraintKind, ConstraintName
from service.core.constraints.pairspread import CatCatDistributionConstraint
from service.core.constraints.splitspread import CategoricalNumericDistributionConstraint
from service.core.constraints.util import get_best_distribution, is_distribution_outlier, remove_outliers

CAT = ColumnType.CATEGORICAL


# ----------------------------------------------------------------------------------------------------------
# Plain formulations
# ----------------------------------------------------------------------------------------------------------

def plain_catcat_learn(src, trgt, data):
    """The learning rule written directly with pandas and dictionaries."""
    n = len(data)
    sc = src.value_counts.sort_index().to_dict()
    tc = trgt.value_counts.sort_index().to_dict()
    frame = pd.DataFrame()
    frame[src.name] = data[src.name].dropna()
    frame[trgt.name] = data[trgt.name].dropna()
    upper = int(0.02 * n)
    rare = []
    for s, group in frame.groupby(src.name):
        observed = group[trgt.name].value_counts().to_dict()
        ts = []
        for t, ct in tc.items():
            e = int(((sc[s] / n) * (ct / n) * 0.1) * n)
            if 2 < e < upper and observed.get(t, 0) < e:
                ts.append(t)
        if ts:
            rare.append({"source_value": s, "target_values": sorted(ts)})
    return rare


def plain_catcat_check(c, payload, result_df):
    payload = payload.dropna(subset=c.columns)
    if len(payload) == 0:
        return {}
    found = False
    for entry in c.rare_combinations or []:
        s = entry["source_value"]
        for t in entry["target_values"]:
            ids = payload[(payload[c.src_col_name] == s) & (payload[c.trgt_col_name] == t)]["scoring_id"]
            if len(ids):
                result_df.loc[result_df["scoring_id"].isin(ids), c.id] = 1
                found = True
    return c.get_violation_info("VKTDD9001E", c.columns) if found else {}


NO_MATCH = object()


def convert_key(key, dtype):
    """Stored category key -> payload value it stands for (by value, never failing)."""
    if np.issubdtype(dtype, np.integer):
        try:
            d = float(key)
        except (TypeError, ValueError):
            return NO_MATCH
        return int(d) if math.isfinite(d) and d == int(d) else NO_MATCH
    if np.issubdtype(dtype, np.number):
        try:
            return float(key)
        except (TypeError, ValueError):
            return NO_MATCH
    return key


def plain_catnum_learn(src, trgt, data):
    kept = src.value_counts.drop(src.value_counts[src.value_counts < len(data) * 0.02].index)
    dist = {}
    for value in kept.index:
        values = data[data[src.name] == value][trgt.name].dropna()
        if values.empty:
            continue
        fitted = get_best_distribution(remove_outliers(values, np.percentile(values, [25, 50, 75])))
        if fitted:
            dist[value] = fitted
    return dist


def plain_catnum_check(c, payload, result_df):
    payload = payload.dropna(subset=c.columns)
    if len(payload) == 0:
        return {}
    dist = c.content.get("distribution", {})
    found = False
    for key in dist:
        tmp = convert_key(key, payload[c.source_column].dtype)
        if tmp is NO_MATCH:
            continue
        temp_df = payload[payload[c.source_column] == tmp].copy()
        if len(temp_df) == 0:
            continue
        cond = temp_df[c.target_column].apply(is_distribution_outlier, args=(dist[key],))
        if cond.sum() == 0:
            continue
        outliers = temp_df[cond.to_numpy(dtype=bool)]
        result_df.loc[result_df["scoring_id"].isin(outliers["scoring_id"]), c.id] = 1
        found = True
    return c.get_violation_info("VKTDD9004E", c.columns) if found else {}


def assert_same_as_plain(c, plain, payload, result_df):
    ours_df, plain_df = result_df.copy(), result_df.copy()
    ours = c.check_violations(payload, ours_df)
    expected = plain(c, payload, plain_df)
    assert ours == expected
    pd.testing.assert_frame_equal(ours_df, plain_df)
    return ours, ours_df


# ----------------------------------------------------------------------------------------------------------
# Fixtures
# ----------------------------------------------------------------------------------------------------------

def columns_of(data, *names):
    out = []
    for name in names:
        col = DataColumn(name, CAT)
        col.compute_stats(data)
        out.append(col)
    return out


def pair_frame(n, a_count, x_count, ax_joint):
    """n records; source "a" on the first a_count, "b" elsewhere; target "x" on x_count records, of
    which ax_joint have source "a"."""
    src = ["a"] * a_count + ["b"] * (n - a_count)
    trgt = ["x"] * ax_joint + ["y"] * (a_count - ax_joint)
    rest = x_count - ax_joint
    trgt += ["x"] * rest + ["y"] * (n - a_count - rest)
    return pd.DataFrame({"s": src, "t": trgt})


def learnt_pairs(data):
    c = CatCatDistributionConstraint()
    c.learn_constraints(*columns_of(data, "s", "t"), data)
    return c


def mixed_payload(rng, n, source, target):
    """A payload with duplicate index labels and duplicate scoring ids."""
    frame = pd.DataFrame({
        "s": pd.Series(rng.choice(np.array(source, dtype=object), n)).infer_objects(),
        "t": pd.Series(rng.choice(np.array(target, dtype=object), n)).infer_objects(),
        "scoring_id": rng.integers(0, n // 2, n),
    })
    frame.index = rng.integers(0, n // 4, n)
    return frame


def result_frame(payload):
    res = pd.DataFrame({"scoring_id": np.concatenate([payload["scoring_id"].unique(), [-1, -2]])})
    res["other"] = 7
    return res


SOURCES = {
    "int": [1, 2, 3, 4],
    "float": [1.0, 2.5, 3.0, np.nan],
    "bool": [True, False],
    "text": ["a", "b", "3", "abc"],
    "mixed": [3, "3", 2.5, True, "abc", None, 1, "a", 0],
}
TARGETS = {
    "float": [0.5, 3.0, 6.0, 12.0, np.nan],
    "int": [0, 3, 6, 12],
    "mixed": [1, "5", "zz", 12.0, True, None, "x", "y", 3.0, 0],
}


# ----------------------------------------------------------------------------------------------------------
# Rare combinations
# ----------------------------------------------------------------------------------------------------------

def test_pairspread_module_and_construction():
    assert pairspread.CATEGORY_PROPORTION_THRESHOLD == 0.1
    assert isinstance(pairspread.CATEGORY_PROPORTION_THRESHOLD, float)
    c = CatCatDistributionConstraint()
    assert c.name is ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT
    assert c.kind is ConstraintKind.TWO_COLUMN
    assert (c.src_col_name, c.trgt_col_name, c.rare_combinations) == (None, None, [])
    assert (c.content, c.constraint_learned, c.columns) == ({}, False, [])
    assert CatCatDistributionConstraint().rare_combinations is not c.rare_combinations


def test_expected_joint_counts_in_double_precision():
    c = CatCatDistributionConstraint()
    assert c._CatCatDistributionConstraint__get_support({"a": 1, "b": 3}, 4) == {"a": 0.25, "b": 0.75}
    assert c._CatCatDistributionConstraint__get_lift({"a": 0.5}, {"x": 0.5, "y": 0.25}) == {
        "a": {"x": 0.25, "y": 0.125}}
    # (0.1 * 0.7) * 0.1 * 1000 lies just below 7.
    assert c._CatCatDistributionConstraint__get_expected_joint_counts(
        {"a": 100, "b": 900}, {"x": 700, "y": 300}, 1000) == {"a": {"x": 6, "y": 3}, "b": {"x": 63, "y": 27}}


@pytest.mark.parametrize("method,args,bad", [
    ("__get_support", ([("a", 1)], 4), "category_counts"),
    ("__get_lift", ({}, [1]), "trgt_col_support"),
    ("__get_expected_joint_counts", (pd.Series([1]).to_dict().items(), {}, 3), "src_unique_counts"),
])
def test_private_operations_refuse_non_dicts(method, args, bad):
    c = CatCatDistributionConstraint()
    with pytest.raises(TypeError, match=f"Argument '{bad}' has incorrect type \\(expected dict, got "):
        getattr(c, "_CatCatDistributionConstraint" + method)(*args)


@pytest.mark.parametrize("n,a_count,x_count,joint,rare", [
    (1000, 100, 700, 5, True),   # E = 6 (double product just below 7)
    (1000, 100, 700, 6, False),
    (200, 40, 150, 2, True),     # upper bound 4: only E = 3 can be rare
    (200, 40, 150, 3, False),
    (199, 40, 150, 0, False),    # fewer than 200 records: upper bound 3
    (1000, 320, 625, 0, False),  # E = 20 equals the upper bound
    (1000, 40, 600, 0, False),   # E = 2 is never rare
    (1000, 60, 600, 0, True),    # a pair that never occurs, E = 3
])
def test_learning_bounds(n, a_count, x_count, joint, rare):
    c = learnt_pairs(pair_frame(n, a_count, x_count, joint))
    found = [e for e in c.rare_combinations if e["source_value"] == "a" and "x" in e["target_values"]]
    assert bool(found) == rare
    assert c.columns == ["s", "t"]


def test_learning_matches_plain_rule_with_missing_values():
    rng = np.random.default_rng(7)
    n = 3000
    src = rng.choice(np.array([1, 2, 3, 4, 5, 6, np.nan], dtype=float), n, p=[.3, .25, .2, .1, .08, .05, .02])
    trgt = rng.choice(np.array(["p", "q", "r", "s", None], dtype=object), n, p=[.4, .3, .15, .1, .05])
    # Make some pairs rarer than independence predicts.
    trgt[(src == 1) & (trgt == "q")] = "p"
    trgt[(src == 2) & (trgt == "r")] = None
    data = pd.DataFrame({"s": src, "t": trgt})
    c = learnt_pairs(data)
    expected = plain_catcat_learn(*columns_of(data, "s", "t"), data)
    assert expected  # the data does hold rare pairs
    assert c.rare_combinations == expected
    assert c.content == {"source_column": "s", "target_column": "t", "rare_combinations": expected}
    assert c.content["rare_combinations"] is not c.rare_combinations
    assert all(a is b for a, b in zip(c.content["rare_combinations"], c.rare_combinations))
    assert c.constraint_learned is True
    assert list(c.to_json()) == ["name", "id", "kind", "columns", "content"]
    assert c.to_json()["content"] is c.content and c.to_json()["columns"] is c.columns


def test_learning_nothing_rare_leaves_content_empty():
    c = learnt_pairs(pair_frame(150, 30, 100, 0))
    assert (c.rare_combinations, c.content, c.constraint_learned) == ([], {}, False)
    assert (c.src_col_name, c.trgt_col_name, c.columns) == ("s", "t", ["s", "t"])


STORED_PAIRS = [
    {"source_value": 3, "target_values": ["x", 1]},
    {"source_value": "3", "target_values": ["y", 12.0]},
    {"source_value": 2.5, "target_values": [True, 3.0]},
    {"source_value": "a", "target_values": [3, "5"]},
    {"source_value": 0, "target_values": [0, 6]},
    {"source_value": 3, "target_values": [0.5]},  # a second entry for the same source value
]


def catcat_from(pairs, columns=("s", "t")):
    c = CatCatDistributionConstraint()
    c.from_json({"name": "x", "id": "cc-id", "kind": "two_column", "columns": list(columns),
                 "content": {"source_column": columns[0], "target_column": columns[1],
                             "rare_combinations": pairs}})
    return c


@pytest.mark.parametrize("source", sorted(SOURCES))
@pytest.mark.parametrize("target", sorted(TARGETS))
def test_pair_check_matches_plain_formulation(source, target):
    rng = np.random.default_rng(zlib.crc32(f"{source}/{target}".encode()))
    payload = mixed_payload(rng, 400, SOURCES[source], TARGETS[target])
    c = catcat_from(json.loads(json.dumps(STORED_PAIRS)))
    assert_same_as_plain(c, plain_catcat_check, payload, result_frame(payload))


def test_pair_check_marks_every_row_of_a_violating_scoring_id():
    c = catcat_from(STORED_PAIRS)
    payload = pd.DataFrame({"s": [3, "3", 3, "a"], "t": ["x", "x", "z", "5"], "scoring_id": [10, 11, 12, 13]},
                           index=[0, 0, 1, 1])
    res = pd.DataFrame({"scoring_id": [10, 10, 11, 12, 13, 14], "old": 1})
    out = c.check_violations(payload, res)
    assert res["cc-id"].tolist()[:2] == [1, 1] and res["cc-id"].iloc[4] == 1
    assert res["cc-id"].iloc[[2, 3, 5]].isna().all()  # "3" (text) does not match the stored number 3
    assert out == {"cc-id": {"name": ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT.value, "code": "VKTDD9001E",
                             "parameters": ["s", "t"], "columns": ["s", "t"],
                             "message": "The values of the s and t features rarely occur together."}}


def test_pair_check_on_frames_built_from_2d_arrays():
    # Columns of such frames are strided views of one block.
    values = np.array([[3, 1, 1], [3, 2, 2], [0, 6, 3], [0, 1, 4]], dtype=float)
    c = catcat_from(STORED_PAIRS)
    assert_same_as_plain(c, plain_catcat_check, pd.DataFrame(values, columns=["s", "t", "scoring_id"]),
                         pd.DataFrame({"scoring_id": [1.0, 2.0, 3.0, 4.0]}))
    objs = np.array([["a", "5", 1], ["a", 5, 2], [3, "x", 3]], dtype=object)
    _, res = assert_same_as_plain(c, plain_catcat_check, pd.DataFrame(objs, columns=["s", "t", "scoring_id"]),
                                  pd.DataFrame({"scoring_id": [1, 2, 3]}))
    assert res["cc-id"].tolist()[0] == 1 and res["cc-id"].tolist()[2] == 1


def test_pair_json_round_trip_checks_the_same():
    data = pd.DataFrame({"s": [1] * 100 + [2] * 900, "t": ["x"] * 5 + ["y"] * 95 + ["x"] * 695 + ["y"] * 205})
    learnt = learnt_pairs(data)
    read = CatCatDistributionConstraint()
    assert read.from_json(json.loads(json.dumps(learnt.to_json()))) is None
    assert (read.id, read.src_col_name, read.trgt_col_name) == (learnt.id, "s", "t")
    assert read.rare_combinations == [{"source_value": 1, "target_values": ["x"]}]
    payload = pd.DataFrame({"s": [1, 1, 2, np.nan], "t": ["x", "y", "x", "x"], "scoring_id": [1, 2, 3, 4]})
    res_a, res_b = pd.DataFrame({"scoring_id": [1, 2, 3, 4]}), pd.DataFrame({"scoring_id": [1, 2, 3, 4]})
    assert learnt.check_violations(payload, res_a) == read.check_violations(payload, res_b) != {}
    pd.testing.assert_frame_equal(res_a, res_b)
    assert res_a[learnt.id].tolist()[0] == 1 and res_a[learnt.id].iloc[1:].isna().all()


def test_pair_read_from_unlearnt_dictionary_marks_nothing():
    c = CatCatDistributionConstraint()
    c.from_json(json.loads(json.dumps(CatCatDistributionConstraint().to_json())))
    assert c.constraint_learned is True
    assert (c.src_col_name, c.trgt_col_name, c.rare_combinations) == (None, None, None)
    res = pd.DataFrame({"scoring_id": [1]})
    assert c.check_violations(pd.DataFrame({"scoring_id": [1]}), res) == {}
    assert list(res.columns) == ["scoring_id"]


@pytest.mark.parametrize("call,error", [
    (lambda c: c.from_json([("id", 1)]), TypeError),
    (lambda c: c.from_json({"kind": "two_column"}), AttributeError),  # no content
    (lambda c: catcat_from([{"source_value": 3}]).check_violations(
        pd.DataFrame({"s": [3], "t": [1], "scoring_id": [1]}), pd.DataFrame({"scoring_id": [1]})), KeyError),
    (lambda c: catcat_from([3]).check_violations(
        pd.DataFrame({"s": [3], "t": [1], "scoring_id": [1]}), pd.DataFrame({"scoring_id": [1]})), TypeError),
    (lambda c: catcat_from(STORED_PAIRS).check_violations(
        pd.DataFrame({"s": [9], "t": [1]}), pd.DataFrame({"scoring_id": [1]})), KeyError),
    (lambda c: catcat_from(STORED_PAIRS).check_violations(
        pd.DataFrame({"s": [3], "t": [1], "scoring_id": [1]}), pd.DataFrame({"x": [1]})), KeyError),
    (lambda c: c.learn_constraints(DataColumn("s", CAT), DataColumn("t", CAT),
                                   pd.DataFrame({"s": [1], "t": [2]})), AttributeError),
])
def test_pair_bad_input_raises(call, error):
    with pytest.raises(error):
        call(CatCatDistributionConstraint())


# ----------------------------------------------------------------------------------------------------------
# Per-category numeric distributions
# ----------------------------------------------------------------------------------------------------------

def test_splitspread_construction_and_serialisation_shape():
    c = CategoricalNumericDistributionConstraint()
    assert c.name is ConstraintName.CAT_NUM_DISTRIBUTION_CONSTRAINT
    assert c.kind is ConstraintKind.TWO_COLUMN
    d = c.to_json()
    assert d == {"name": c.name.value, "id": c.id, "kind": "two_column", "columns": [None, None], "content": {}}
    d["content"]["k"] = 1
    assert c.content == {"k": 1}


def catnum_learn(data, src="s", trgt="t"):
    c = CategoricalNumericDistributionConstraint()
    scol = DataColumn(src, CAT)
    scol.compute_stats(data)
    c.learn_constraints(scol, DataColumn(trgt, ColumnType.NUMERIC_CONTINUOUS), data)
    return c, scol


def test_learning_threshold_and_order():
    # 100 rows: 2 rows stay (exactly 2 %), 1 row is left out; missing sources count in N.
    src = ["big"] * 60 + ["two"] * 2 + ["one"] * 1 + ["nan_t"] * 5 + [None] * 32
    trgt = list(range(60)) + [1.0, 2.0] + [5.0] + [np.nan] * 5 + [1.0] * 32
    c, scol = catnum_learn(pd.DataFrame({"s": src, "t": trgt}))
    dist = c.content["distribution"]
    assert list(dist) == ["big", "two"]  # value-count order; all-missing targets give no entry
    assert list(c.content) == ["source_column", "target_column", "distribution"]
    assert c.columns == ["s", "t"] and c.constraint_learned is True
    assert len(scol.value_counts) == 4  # the column's own counts are untouched


def test_learning_matches_plain_rule_and_passes_raw_quartiles(monkeypatch):
    rng = np.random.default_rng(3)
    n = 2000
    data = pd.DataFrame({"s": rng.choice([1, 2, 3, 4, 5], n, p=[.4, .3, .2, .095, .005]).astype(float),
                         "t": rng.normal(10, 3, n)})
    data.loc[rng.integers(0, n, 100), "s"] = np.nan
    data.loc[rng.integers(0, n, 100), "t"] = np.nan
    c, scol = catnum_learn(data)
    expected = plain_catnum_learn(scol, DataColumn("t", ColumnType.NUMERIC_CONTINUOUS), data)
    assert list(c.content["distribution"].items()) == list(expected.items())

    seen = []
    monkeypatch.setattr(splitspread, "remove_outliers", lambda d, p: seen.append(list(p)) or d)
    catnum_learn(pd.DataFrame({"s": ["a"] * 4, "t": [4, 1, 3, 2]}))
    assert seen == [[1.75, 2.5, 3.25]]


def test_learning_without_any_description():
    c, _ = catnum_learn(pd.DataFrame({"s": ["a", "b"], "t": [np.nan, np.nan]}))
    assert c.content == {"source_column": "s", "target_column": "t", "distribution": {}}
    assert c.constraint_learned is False
    assert c.to_json()["columns"] == ["s", "t"]
    assert c.check_violations(pd.DataFrame({"s": ["a"], "t": [1e9]}), pd.DataFrame()) == {}


def rng_desc(lo, hi):
    return {"name": "range", "min": lo, "max": hi}


JSON_KEYS = {"1": rng_desc(0, 2), "3": rng_desc(0, 5), "3.0": rng_desc(2, 10), "2.5": rng_desc(0, 1),
             "2.7": rng_desc(0, 1), "abc": rng_desc(0, 1), "a": rng_desc(4, 8), "True": rng_desc(0, 1),
             "true": rng_desc(0, 1), "0": rng_desc(5, 6), "nan": rng_desc(0, 1), "1e0": rng_desc(0, 0.5)}
MEMORY_KEYS = {1: rng_desc(0, 2), 3: rng_desc(0, 5), 2.5: rng_desc(0, 1), 2.7: rng_desc(0, 1),
               "abc": rng_desc(0, 1), "3": rng_desc(4, 8), False: {}, None: rng_desc(0, 1)}


def catnum_from(distribution):
    c = CategoricalNumericDistributionConstraint()
    c.from_json({"id": "cn-id", "kind": "two_column", "columns": ["s", "t"],
                 "content": {"source_column": "s", "target_column": "t", "distribution": distribution}})
    return c


@pytest.mark.parametrize("keys", ["json", "memory"])
@pytest.mark.parametrize("source", sorted(SOURCES))
@pytest.mark.parametrize("target", sorted(TARGETS))
def test_category_check_matches_plain_formulation(keys, source, target):
    rng = np.random.default_rng(zlib.crc32(f"{keys}/{source}/{target}".encode()))
    payload = mixed_payload(rng, 400, SOURCES[source], TARGETS[target])
    c = catnum_from(JSON_KEYS if keys == "json" else MEMORY_KEYS)
    assert_same_as_plain(c, plain_catnum_check, payload, result_frame(payload))


@pytest.mark.parametrize("column,key,matches", [
    ([3, 4], "3", True),
    ([3, 4], "3.0", True),        # stored float category after JSON
    ([3, 4], 3.0, True),
    ([2, 4], 2.7, False),         # never cut to 2
    ([2, 4], "2.7", False),
    ([3, 4], "x", False),         # unconvertible: no match, no error
    ([1, 4], True, True),
    ([2.5, 4.0], "2.5", True),
    ([1e20, 4.0], "1e20", True),
    ([2.5, 4.0], "x", False),
    (["3", "4"], 3, False),       # text columns compare unchanged
    (["3", "4"], "3", True),
    ([True, False], "true", False),
    ([True, False], True, True),
    ([3, "4"], "3", False),       # object column, unchanged key
])
def test_category_keys_converted_by_value(column, key, matches):
    c = catnum_from({key: rng_desc(100, 200)})
    payload = pd.DataFrame({"s": column, "t": [1.0, 1.0], "scoring_id": [1, 2]})
    res = pd.DataFrame({"scoring_id": [1, 2]})
    out = c.check_violations(payload, res)
    assert bool(out) == matches
    assert ("cn-id" in res and res["cn-id"].tolist()[0] == 1) == matches


def test_outlier_sharing_an_index_label_with_a_normal_record_is_marked():
    c = catnum_from({"a": rng_desc(0, 5)})
    payload = pd.DataFrame({"s": ["a", "a", "b"], "t": [1.0, 9.0, 9.0], "scoring_id": [1, 2, 3]}, index=[7, 7, 8])
    res = pd.DataFrame({"scoring_id": [1, 2, 2, 3]})
    out = c.check_violations(payload, res)
    assert res["cn-id"].tolist()[1:3] == [1, 1]
    assert res["cn-id"].iloc[[0, 3]].isna().all()
    assert out["cn-id"]["message"] == \
        "For the s feature the value of t feature falls outside of the training data distribution."


def test_category_check_on_dates_and_strided_frames():
    dates = pd.DataFrame({"s": pd.to_datetime(["2020-01-01", "2020-01-02"]), "t": [9.0, 9.0], "scoring_id": [1, 2]})
    c = catnum_from({"2020-01-01": rng_desc(0, 5)})
    _, res = assert_same_as_plain(c, plain_catnum_check, dates, pd.DataFrame({"scoring_id": [1, 2]}))
    assert res["cn-id"].tolist()[0] == 1
    strided = pd.DataFrame(np.array([[3, 9.0, 1], [4, 9.0, 2], [3, 1.0, 3]]), columns=["s", "t", "scoring_id"])
    assert_same_as_plain(catnum_from(JSON_KEYS), plain_catnum_check, strided,
                         pd.DataFrame({"scoring_id": [1.0, 2.0, 3.0]}))


def test_category_round_trip_and_second_argument():
    data = pd.DataFrame({"s": [1, 2] * 50 + [np.nan] * 10, "t": list(range(100)) + [0] * 10})
    learnt, _ = catnum_learn(data)
    for extra in ((), ({"x": 1},)):
        read = CategoricalNumericDistributionConstraint()
        assert read.from_json(json.loads(json.dumps(learnt.to_json())), *extra) is None
        assert (read.source_column, read.target_column, read.constraint_learned) == ("s", "t", True)
        payload = pd.DataFrame({"s": [1, 2, 1], "t": [0, 1000, -1000], "scoring_id": [1, 2, 3]})
        res_a, res_b = pd.DataFrame({"scoring_id": [1, 2, 3]}), pd.DataFrame({"scoring_id": [1, 2, 3]})
        assert learnt.check_violations(payload, res_a) == read.check_violations(payload, res_b) != {}
        pd.testing.assert_frame_equal(res_a, res_b)


def test_category_bad_descriptions_fail_only_when_used():
    c = catnum_from({"a": {"name": "range"}, "b": rng_desc(0, 1)})
    payload = pd.DataFrame({"s": ["b", "b"], "t": [0.5, 3.0], "scoring_id": [1, 2]})
    assert c.check_violations(payload, pd.DataFrame({"scoring_id": [1, 2]})) != {}
    with pytest.raises(KeyError):
        c.check_violations(payload.assign(s=["a", "b"]), pd.DataFrame({"scoring_id": [1, 2]}))


def test_category_bad_description_keeps_marks_of_earlier_keys_only():
    # Keys are read in order: "b" flags before "a" fails; "c", after it, never flags.
    c = catnum_from({"b": rng_desc(0, 1), "a": {"name": "range"}, "c": rng_desc(0, 1)})
    payload = pd.DataFrame({"s": ["b", "a", "c", "b"], "t": [5.0, 0.5, 5.0, 0.5], "scoring_id": [1, 2, 3, 4]})
    result = pd.DataFrame({"scoring_id": [1, 2, 3, 4]})
    with pytest.raises(KeyError):
        c.check_violations(payload, result)
    assert result["cn-id"].tolist()[:1] == [1] and result["cn-id"].isna().tolist()[1:] == [True, True, True]


@pytest.mark.parametrize("call,error", [
    (lambda c: c.from_json({"kind": "two_column"}), AttributeError),
    (lambda c: c.from_json(5), AttributeError),
    (lambda c: catnum_from({"a": rng_desc(0, 1)}).check_violations(
        pd.DataFrame({"s": ["a"], "t": [5.0]}), pd.DataFrame({"scoring_id": [1]})), KeyError),
    (lambda c: c.learn_constraints(DataColumn("s", CAT), DataColumn("t", CAT),
                                   pd.DataFrame({"s": [1], "t": [2]})), AttributeError),
])
def test_category_bad_input_raises(call, error):
    with pytest.raises(error):
        call(CategoricalNumericDistributionConstraint())
