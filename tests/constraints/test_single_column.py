"""Numeric and categorical single-column constraints: learning, JSON, and checks against the plain
per-value formulation."""
import json
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

from service.core.constraints import labelspread, valuespread
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType, ConstraintKind, ConstraintName
from service.core.constraints.rulecore import DataConstraint
from service.core.constraints.util import is_categorical_outlier, is_distribution_outlier

NumericDistributionConstraint = valuespread.NumericDistributionConstraint
CategoricalDistributionConstraint = labelspread.CategoricalDistributionConstraint


# --- the plain formulation: one util call per value, violating records picked by the boolean result ---

def plain_check(con, payload, result_df, test, key, code):
    payload = payload.dropna(subset=con.columns)
    if len(payload) == 0:
        return {}
    conds = payload[con.columns[0]].apply(lambda x: test(x, con.content.get(key)))
    if conds.sum() == 0:
        return {}
    bad = payload[conds.to_numpy(dtype=bool)]
    result_df.loc[result_df["scoring_id"].isin(bad["scoring_id"]), con.id] = 1
    return con.get_violation_info(code, con.columns)


def plain_numeric(con, payload, result_df):
    return plain_check(con, payload, result_df, is_distribution_outlier, "distribution", "VKTDD9002E")


def plain_categorical(con, payload, result_df):
    return plain_check(con, payload, result_df, is_categorical_outlier, "frequency_distribution", "VKTDD9006E")


def assert_same_as_plain(con, plain, payload, result_df):
    ours_df, plain_df = result_df.copy(), result_df.copy()
    ours = con.check_violations(payload, ours_df)
    expected = plain(con, payload, plain_df)
    assert ours == expected
    pd.testing.assert_frame_equal(ours_df, plain_df)
    return ours, ours_df


# --- fixtures ---

@pytest.fixture
def training():
    rng = np.random.default_rng(0)
    return pd.DataFrame({
        "x": np.r_[rng.normal(50, 5, 200), [np.nan] * 5],
        "c": (["a", "b", "c", "3", "true"] * 41),
        "n": ([1, 3, 50, 1000, np.nan] * 41),
    })


def column(name, dtype, frame):
    col = DataColumn(name, dtype)
    col.compute_stats(frame)
    return col


@pytest.fixture
def numeric(training):
    con = NumericDistributionConstraint()
    con.learn_constraints(column("x", ColumnType.NUMERIC_CONTINUOUS, training), training)
    return con


@pytest.fixture
def categorical(training):
    con = CategoricalDistributionConstraint()
    con.learn_constraints(column("c", ColumnType.CATEGORICAL, training), training)
    return con


@pytest.fixture(params=["c", "n"])
def any_categorical(request, training):
    """Text categories, or numbers (float keys, which JSON turns into text such as "3.0")."""
    con = CategoricalDistributionConstraint()
    con.learn_constraints(column(request.param, ColumnType.CATEGORICAL, training), training)
    return con


def mixed_payload(col):
    """Integers, floats, text, booleans and missing values; shared index labels and scoring_ids."""
    values = {
        "float": [49.0, 1000.0, np.nan, 51.5, -3.0, 50.0, 50.0, 2e9],
        "int": [49, 1000, 50, 51, -3, 50, 48, 10**12],
        "bool": [True, False, True, True, False, True, False, True],
        "object": [49, "1000", None, 50.5, "abc", True, "50", 3],
        "text": ["a", "zz", None, "b", "3", "c", "3.0", "true"],
        "category": pd.Categorical(["a", "zz", None, "b", "3", "c", "a", "q"]),
    }[col]
    return pd.DataFrame(
        {"scoring_id": ["s0", "s1", "s2", "s3", "s1", "s5", "s6", "s7"], "v": values},
        index=[0, 1, 1, 2, 2, 3, 4, 4],
    )


def result_frame():
    return pd.DataFrame({"scoring_id": ["s0", "s1", "s1", "s2", "s3", "s5", "s6", "s7", "s9"]})


def renamed(con, name):
    con.columns = [name]
    return con


# --- class shape ---

@pytest.mark.parametrize("cls, name", [
    (NumericDistributionConstraint, ConstraintName.VALUESPREAD),
    (CategoricalDistributionConstraint, ConstraintName.LABELSPREAD),
])
def test_construction(cls, name):
    con = cls()
    assert isinstance(con, DataConstraint)
    assert (con.name, con.kind) == (name, ConstraintKind.SINGLE_COLUMN)
    assert (con.columns, con.content, con.constraint_learned) == ([], {}, False)
    assert con.to_json() == {"name": name.value, "id": con.id, "kind": "single_column", "columns": [],
                             "content": {}}
    assert con.id != cls().id


def test_subclass_from_python_overrides_hooks(numeric):
    class Noisy(NumericDistributionConstraint):
        def get_violation_info(self, code, parameters):
            return {"code": code}

    con = Noisy()
    con.from_json(numeric.to_json())
    payload = pd.DataFrame({"scoring_id": ["a"], "x": [1e6]})
    assert con.check_violations(payload, pd.DataFrame({"scoring_id": ["a"]})) == {"code": "VKTDD9002E"}


# --- numeric learning and JSON ---

def test_numeric_learns_a_description(numeric):
    assert numeric.columns == ["x"] and numeric.constraint_learned
    assert numeric.content == {"distribution": numeric.distribution}
    assert numeric.content["distribution"] is numeric.distribution
    out = numeric.to_json()
    assert list(out) == ["name", "id", "kind", "columns", "content"]
    assert out["columns"] is numeric.columns and out["content"] is numeric.content


@pytest.mark.parametrize("values, percentiles, distribution", [
    ([np.nan, np.nan], [1.0, 2.0, 3.0], {}),       # nothing to learn from
    ([np.inf, -np.inf], [1.0, 2.0, 3.0], None),      # outlier removal leaves no finite value: no fit
])
def test_numeric_stays_unlearnt(values, percentiles, distribution):
    frame = pd.DataFrame({"x": values})
    col = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    col.percentiles = percentiles
    con = NumericDistributionConstraint()
    con.learn_constraints(col, frame)
    assert con.columns == ["x"] and con.content == {} and not con.constraint_learned
    assert con.distribution == distribution
    assert con.to_json()["columns"] == ["x"]


def test_numeric_empty_description_counts_as_a_fit(training, monkeypatch):
    monkeypatch.setattr(valuespread, "get_best_distribution", lambda data: {})
    con = NumericDistributionConstraint()
    con.learn_constraints(column("x", ColumnType.NUMERIC_CONTINUOUS, training), training)
    assert con.content == {"distribution": {}} and con.constraint_learned


def test_numeric_uses_stored_quartiles(monkeypatch):
    seen = []
    monkeypatch.setattr(valuespread, "remove_outliers", lambda data, p: seen.append(p) or data)
    col = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    col.percentiles = [7.0, 8.0, 9.0]
    NumericDistributionConstraint().learn_constraints(col, pd.DataFrame({"x": [1.0, 2.0]}))
    assert seen == [[7.0, 8.0, 9.0]]


def test_numeric_json_round_trip(numeric):
    again = NumericDistributionConstraint()
    again.from_json(json.loads(json.dumps(numeric.to_json())))
    assert (again.id, again.kind, again.columns, again.content) == \
        (numeric.id, numeric.kind, numeric.columns, numeric.content)
    assert again.distribution == numeric.distribution and again.constraint_learned

    unlearnt = NumericDistributionConstraint()
    unlearnt.from_json(NumericDistributionConstraint().to_json())
    assert unlearnt.constraint_learned and unlearnt.distribution is None


@pytest.mark.parametrize("cls", [NumericDistributionConstraint, CategoricalDistributionConstraint])
@pytest.mark.parametrize("bad, error", [
    (None, AttributeError),  # not a mapping
    (["id", "kind"], AttributeError),
    ({"id": "x", "kind": "no such kind", "content": {}}, ValueError),
])
def test_from_json_rejects_bad_input(cls, bad, error):
    with pytest.raises(error):
        cls().from_json(bad)


def test_from_json_without_content():
    bad = {"id": "x", "kind": "single_column"}
    with pytest.raises(AttributeError):
        NumericDistributionConstraint().from_json(bad)  # it reads the distribution from the content
    con = CategoricalDistributionConstraint()
    con.from_json(bad)
    assert con.content is None and con.constraint_learned


# --- categorical learning and JSON ---

def test_categorical_learns_sorted_frequencies():
    frame = pd.DataFrame({"c": ["c"] * 5 + ["a"] * 9 + ["b"] * 2})
    con = CategoricalDistributionConstraint()
    con.learn_constraints(column("c", ColumnType.CATEGORICAL, frame), None)
    fd = con.content["frequency_distribution"]
    assert list(fd.items()) == [("a", 9), ("b", 2), ("c", 5)]
    assert con.columns == ["c"] and con.constraint_learned

    empty = pd.DataFrame({"c": [None, None]}, dtype=object)
    con.learn_constraints(column("c", ColumnType.CATEGORICAL, empty), empty)
    assert con.content == {"frequency_distribution": {}} and con.constraint_learned


def test_categorical_without_value_counts_keeps_its_state():
    con = CategoricalDistributionConstraint()
    with pytest.raises(AttributeError):
        con.learn_constraints(DataColumn("c", ColumnType.NUMERIC_CONTINUOUS), None)
    assert con.columns == ["c"] and con.content == {} and not con.constraint_learned


def test_categorical_json_round_trip(categorical):
    again = CategoricalDistributionConstraint()
    again.from_json(categorical.to_json())
    assert (again.id, again.kind, again.columns, again.content, again.constraint_learned) == \
        (categorical.id, categorical.kind, categorical.columns, categorical.content, True)


# --- checks: the fast path against the plain formulation ---

@pytest.mark.parametrize("col", ["float", "int", "bool", "object", "text", "category"])
@pytest.mark.parametrize("through_json", [False, True])
def test_numeric_check_matches_plain(numeric, col, through_json):
    if through_json:
        again = NumericDistributionConstraint()
        again.from_json(json.loads(json.dumps(numeric.to_json())))
        numeric = again
    assert_same_as_plain(renamed(numeric, "v"), plain_numeric, mixed_payload(col), result_frame())


@pytest.mark.parametrize("col", ["float", "int", "bool", "object", "text", "category"])
@pytest.mark.parametrize("through_json", [False, True])
def test_categorical_check_matches_plain(any_categorical, col, through_json):
    con = any_categorical
    if through_json:
        con = CategoricalDistributionConstraint()
        con.from_json(json.loads(json.dumps(any_categorical.to_json())))
    assert_same_as_plain(renamed(con, "v"), plain_categorical, mixed_payload(col), result_frame())


def test_numeric_check_marks_every_outlier(numeric):
    # s1 is an outlier twice; label 2 is shared by a normal record (s3) and an outlier (s1 again);
    # label 4 by an outlier (s7) and a normal record (s6).
    payload = mixed_payload("float").rename(columns={"v": "x"})
    result = result_frame()
    result["other"] = 7
    result[numeric.id] = 0.0
    out = numeric.check_violations(payload, result)
    assert out == {numeric.id: {
        "name": "numeric_distribution_constraint", "code": "VKTDD9002E", "parameters": ["x"], "columns": ["x"],
        "message": "The x feature value falls outside of the training data distribution."}}
    assert result[numeric.id].tolist() == [0, 1, 1, 0, 0, 0, 0, 1, 0]
    assert (result["other"] == 7).all()


def test_categorical_check_marks_every_unexpected_value(categorical):
    payload = mixed_payload("text").rename(columns={"v": "c"})
    result = result_frame()
    out = categorical.check_violations(payload, result)
    assert out[categorical.id]["message"] == "The c feature value is unexpected."
    assert out[categorical.id]["code"] == "VKTDD9006E"
    # "zz" (s1) and "3.0" (s6) are unexpected: payload text is compared as text, so "3.0" is not "3"
    assert result[categorical.id].fillna(0).tolist() == [0, 1, 1, 0, 0, 0, 1, 0, 0]


@pytest.mark.parametrize("kind", ["numeric", "categorical"])
def test_check_without_violation_leaves_result_untouched(kind, numeric, categorical):
    con, payload = {
        "numeric": (numeric, pd.DataFrame({"scoring_id": ["a", "b"], "x": [49.0, np.nan]})),
        "categorical": (categorical, pd.DataFrame({"scoring_id": ["a", "b"], "c": ["a", 3]})),
    }[kind]
    result = pd.DataFrame({"scoring_id": ["a", "b"]})
    assert con.check_violations(payload, result) == {}
    assert list(result.columns) == ["scoring_id"]
    # only missing values: nothing reaches the kind's own test
    payload[con.columns[0]] = np.nan
    assert con.check_violations(payload, result) == {}


@pytest.mark.parametrize("kind", ["numeric", "categorical"])
def test_check_without_learnt_content_flags_nothing(kind):
    con = NumericDistributionConstraint() if kind == "numeric" else CategoricalDistributionConstraint()
    con.columns = ["v"]
    result = result_frame()
    assert con.check_violations(mixed_payload("object"), result) == {}
    assert list(result.columns) == ["scoring_id"]


@pytest.mark.parametrize("missing_in", ["payload", "result"])
def test_check_without_scoring_id_leaves_result_unchanged(numeric, missing_in):
    payload = pd.DataFrame({"scoring_id": ["a"], "x": [1e6]})
    result = pd.DataFrame({"scoring_id": ["a"]})
    if missing_in == "payload":
        payload = payload.drop(columns="scoring_id")
    else:
        result = result.rename(columns={"scoring_id": "sid"})
    before = result.copy()
    with pytest.raises(KeyError):
        numeric.check_violations(payload, result)
    pd.testing.assert_frame_equal(result, before)


def test_check_of_strided_frame_view(numeric, categorical):
    payload = pd.DataFrame({"scoring_id": [f"s{i}" for i in range(10)], "x": [49.0, 1e6] * 5,
                            "c": ["a", "zz"] * 5}).iloc[::3]
    for con, plain in [(numeric, plain_numeric), (categorical, plain_categorical)]:
        out, marks = assert_same_as_plain(con, plain, payload, payload[["scoring_id"]].copy())
        assert out


def test_replaced_per_value_test_is_honoured(numeric, categorical, monkeypatch):
    monkeypatch.setattr(valuespread, "is_distribution_outlier", lambda x, d: x == 49.0)
    monkeypatch.setattr(labelspread, "is_categorical_outlier", lambda x, d: x == "a")
    payload = pd.DataFrame({"scoring_id": ["p", "q"], "x": [49.0, 1e6], "c": ["a", "zz"]})
    for con in (numeric, categorical):
        result = pd.DataFrame({"scoring_id": ["p", "q"]})
        assert con.check_violations(payload, result)
        assert result[con.id].fillna(0).tolist() == [1, 0]


def test_bad_distribution_raises_instead_of_crashing(numeric):
    numeric.content["distribution"] = {"name": "range"}
    with pytest.raises(KeyError):
        numeric.check_violations(pd.DataFrame({"scoring_id": ["a"], "x": [1.0]}), pd.DataFrame({"scoring_id": ["a"]}))


def test_large_mixed_payload_matches_plain(numeric, any_categorical):
    rng = np.random.default_rng(1)
    n = 5000
    pool = np.array(["a", "b", "c", 3, "3", 3.0, True, "true", "zz", None, 1e6, 50.0, "50"], dtype=object)
    payload = pd.DataFrame({
        "scoring_id": rng.integers(0, n // 2, n),
        "v": pool[rng.integers(0, len(pool), n)],
    }, index=rng.integers(0, n // 4, n))
    result = pd.DataFrame({"scoring_id": np.arange(n)})
    assert_same_as_plain(renamed(numeric, "v"), plain_numeric, payload, result)
    assert_same_as_plain(renamed(any_categorical, "v"), plain_categorical, payload, result)


@pytest.mark.parametrize("module, missing", [
    ("valuespread", "get_best_distribution"),
    ("labelspread", "is_categorical_outlier"),
])
def test_missing_utility_fails_the_load(module, missing):
    code = textwrap.dedent(f"""
        import sys, types
        import service.core.constraints.util as util
        stub = types.ModuleType(util.__name__)
        for name in dir(util):
            if name != {missing!r}:
                setattr(stub, name, getattr(util, name))
        sys.modules[util.__name__] = stub
        try:
            import service.core.constraints.{module}
        except ImportError as e:
            assert {missing!r} in str(e), e
        else:
            raise SystemExit("loaded")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
