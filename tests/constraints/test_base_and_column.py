"""Constraint base, violation messages, column statistics and the statistics utilities."""
import inspect
import json
import pickle
import re

import numpy as np
import pandas as pd
import pytest

from service.core.constraints import util
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType, ConstraintKind, ConstraintName
from service.core.constraints.rulecore import DataConstraint

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class Recording(DataConstraint):
    """A kind that records what reaches its test."""

    def _check_violations(self, payload, result_df):
        self.seen = payload
        return {"called": True}


# --- DataConstraint -------------------------------------------------------------------------------

def test_new_constraints_have_distinct_uuid4_ids_and_fresh_containers():
    a, b = DataConstraint(), DataConstraint()
    assert a.id != b.id and UUID4.match(a.id) and UUID4.match(b.id)
    assert (a.name, a.kind, a.columns, a.content, a.constraint_learned) == (None, None, [], {}, False)
    assert a.columns is not b.columns and a.content is not b.content


@pytest.mark.parametrize("op, args", [("learn_constraints", ()), ("to_json", ()),
                                      ("_check_violations", (pd.DataFrame(), pd.DataFrame()))])
def test_abstract_operations_raise_not_implemented(op, args):
    with pytest.raises(NotImplementedError) as err:
        getattr(DataConstraint(), op)(*args)
    assert str(err.value) == ""


def test_check_drops_incomplete_records_before_the_kind_runs():
    k = Recording(ConstraintName.LABELSPREAD, ConstraintKind.SINGLE_COLUMN)
    k.columns = ["a", "b"]
    payload = pd.DataFrame({"a": [1, None, 3], "b": ["x", "y", None], "scoring_id": [1, 2, 3]})
    result = pd.DataFrame({"scoring_id": [1, 2, 3]})
    assert k.check_violations(payload, result) == {"called": True}
    assert k.seen["scoring_id"].tolist() == [1]
    assert len(payload) == 3

    k2 = Recording()
    k2.columns = ["a"]
    assert k2.check_violations(pd.DataFrame({"a": [None, None]}), result) == {}
    assert not hasattr(k2, "seen")
    with pytest.raises(KeyError):
        k2.check_violations(pd.DataFrame({"z": [1]}), result)


def test_violation_info_fills_the_template_in_key_order():
    k = DataConstraint(ConstraintName.LABELSPREAD, ConstraintKind.SINGLE_COLUMN)
    k.columns = ["age"]
    info = k.get_violation_info("VKTDD9006E", ["age"])
    assert list(info) == [k.id]
    inner = info[k.id]
    assert list(inner) == ["name", "code", "parameters", "columns", "message"]
    assert inner["name"] == ConstraintName.LABELSPREAD.value
    assert inner["message"] == "The age feature value is unexpected."
    msg = k.get_violation_info(code="VKTDD9007E", parameters=["src", "tgt"])[k.id]["message"]
    assert msg.count("src") == 2 and msg.count("tgt") == 2 and msg.startswith("The src and tgt feature")


@pytest.mark.parametrize("code, params, error, text", [
    ("VKTDD9002E", ("a",), TypeError,
     "Argument 'parameters' has incorrect type (expected list, got tuple)"),
    ("VKTDD9002E", type("L", (list,), {})(["a"]), TypeError,
     "Argument 'parameters' has incorrect type (expected list, got L)"),
    (b"VKTDD9002E", ["a"], TypeError, "Argument 'code' has incorrect type (expected str, got bytes)"),
    ("VKTDD0000E", ["a"], AttributeError, None),
    (None, ["a"], AttributeError, None),
    ("VKTDD9002E", None, TypeError, None),
    ("VKTDD9001E", ["a"], IndexError, None),
])
def test_violation_info_refuses_bad_arguments(code, params, error, text):
    k = DataConstraint(ConstraintName.VALUESPREAD, ConstraintKind.SINGLE_COLUMN)
    with pytest.raises(error) as err:
        k.get_violation_info(code, params)
    if text:
        assert str(err.value) == text


def test_common_reader_keeps_name_and_marks_learnt():
    k = DataConstraint(ConstraintName.VALUESPREAD)
    k.from_json({"name": "other", "id": "abc", "kind": ConstraintKind.SINGLE_COLUMN.value,
                 "columns": ["x"], "content": {}})
    assert (k.name, k.id, k.kind, k.columns, k.content, k.constraint_learned) == (
        ConstraintName.VALUESPREAD, "abc", ConstraintKind.SINGLE_COLUMN, ["x"], {}, True)
    k2 = DataConstraint()
    k2.from_json({"kind": ConstraintKind.TWO_COLUMN.value})
    assert k2.columns is None and k2.content is None and k2.constraint_learned is True
    with pytest.raises(AttributeError):
        DataConstraint().from_json(["not", "a", "mapping"])


def test_python_subclass_pickles_and_signatures_are_visible():
    k = Recording(ConstraintName.VALUESPREAD, ConstraintKind.SINGLE_COLUMN)
    k.columns = ["a"]
    back = pickle.loads(pickle.dumps(k))
    assert vars(back) == vars(k)
    assert list(inspect.signature(DataConstraint.__init__).parameters) == ["self", "name", "kind"]
    with pytest.raises(TypeError, match="unexpected keyword argument 'nme'"):
        DataConstraint(nme=None)


# --- DataColumn -----------------------------------------------------------------------------------

def test_numeric_column_statistics_after_outlier_removal():
    kept = [1, 2, 3, 4, 5] * 400
    df = pd.DataFrame({"x": kept + [np.nan, np.nan, np.nan, 1000, np.inf]})
    col = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    col.compute_stats(df)
    d = col.to_json()
    assert list(d) == ["name", "dtype", "count", "sparse", "skip_learning", "min", "max", "mean", "std",
                       "percentiles", "count_actual"]
    assert d["count"] == 2005 and d["count_actual"] == 2000  # 1000 lies far beyond the rest; inf is no value
    assert (d["min"], d["max"]) == (1.0, 5.0) and d["sparse"] is False
    assert d["std"] == pytest.approx(np.std(kept)) and d["percentiles"] == [2.0, 3.0, 4.0]
    assert json.loads(json.dumps(d)) == d
    assert not hasattr(col, "value_counts")


@pytest.mark.parametrize("values, sparse", [([1, 1, 1, 1, 5], True), ([1, 2, 3, 4, 5], False),
                                            ([np.nan, np.nan], False)])
def test_sparse_describes_raw_quartiles(values, sparse):
    col = DataColumn("x", ColumnType.NUMERIC_DISCRETE)
    col.compute_stats(pd.DataFrame({"x": values}))
    assert col.sparse is sparse


def test_population_std_of_kept_values(monkeypatch):
    col = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    col.set_numeric_stats(pd.DataFrame({"x": [1.0, 3.0]}))
    assert (col.mean, col.std, col.count_actual) == (2.0, 1.0, 2)


def test_categorical_and_discrete_columns_get_value_counts():
    df = pd.DataFrame({"c": ["b", "a", "a", None], "d": [1, 1, 2, 2]})
    cat = DataColumn("c", ColumnType.CATEGORICAL)
    cat.compute_stats(df)
    assert cat.to_json() == {"name": "c", "dtype": ColumnType.CATEGORICAL.value, "count": 4, "sparse": False,
                             "skip_learning": False}
    assert cat.value_counts.to_dict() == {"a": 2, "b": 1}
    disc = DataColumn("d", ColumnType.NUMERIC_DISCRETE)
    disc.compute_stats(df)
    assert len(disc.to_json()) == 11 and disc.value_counts.to_dict() == {1: 2, 2: 2}


@pytest.mark.parametrize("stored, sparse", [({"sparse": False, "percentiles": [2.0, 2.0, 2.0]}, False),
                                            ({"percentiles": [2.0, 2.0, 2.0]}, True),
                                            ({"percentiles": [1.0, 2.0, 3.0]}, False),
                                            ({"percentiles": []}, True)])
def test_reading_a_numeric_column(stored, sparse):
    col = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    col.from_json(dict(stored, name="other", dtype="other", count=5))
    assert col.sparse is sparse and col.name == "x" and col.dtype is ColumnType.NUMERIC_CONTINUOUS
    assert col.skip_learning is False and col.count == 5


def test_reading_a_categorical_column_ignores_numeric_keys():
    col = DataColumn("c", ColumnType.CATEGORICAL)
    col.from_json({"count": 3, "skip_learning": True, "min": 1})
    assert col.to_json() == {"name": "c", "dtype": ColumnType.CATEGORICAL.value, "count": 3, "sparse": None,
                             "skip_learning": True}
    with pytest.raises(TypeError):
        DataColumn("x", ColumnType.NUMERIC_CONTINUOUS).from_json({"count": 1})


def test_column_argument_and_field_errors():
    with pytest.raises(TypeError, match=re.escape("Argument 'name' has incorrect type (expected str, got int)")):
        DataColumn(3, ColumnType.CATEGORICAL)
    col = DataColumn(None, ColumnType.CATEGORICAL)
    with pytest.raises(AttributeError):
        col.to_json()
    with pytest.raises(KeyError):
        DataColumn("missing", ColumnType.CATEGORICAL).compute_stats(pd.DataFrame({"x": [1]}))


# --- statistics utilities --------------------------------------------------------------------------

def test_outlier_removal_and_fit_survive_json():
    s = pd.Series([1.0, 2.0, np.inf, 3.0, 4.0], index=[5, 5, 6, 7, 8])
    kept = util.remove_outliers(s, np.array([2.0, 3.0, 4.0]))
    assert kept.tolist() == [1.0, 2.0, 3.0, 4.0] and list(kept.index) == [5, 5, 7, 8]
    dist = json.loads(json.dumps(util.get_best_distribution(kept), allow_nan=False))
    assert set(dist) == {"name", "min", "max"} and dist["name"] == "range"
    assert util.get_best_distribution(pd.Series([], dtype=float)) is None
    cases = [(2.5, False), (np.int64(4), False), (100, True), (-50.0, True), ("x", True), (np.nan, False)]
    for value, expected in cases:
        assert util.is_distribution_outlier(value, dist) is expected
    assert util.is_distribution_outlier(100, None) is False
    # A long double is its own item(): it is read as the nearest double, an infinity beyond their range.
    for value, expected in [(np.float32(1.5), 1.5), (np.longdouble(1.5), 1.5), (-np.longdouble(10) ** 400, -np.inf)]:
        out = util.get_primitive_value(value)
        assert type(out) is float and out == expected

    class Prickly:  # Python's hasattr passes over an AttributeError only
        def __getattr__(self, attr):
            raise ValueError(f"{attr} of the caller's object")

    with pytest.raises(ValueError, match="^item of the caller's object$"):
        util.get_primitive_value(Prickly())


@pytest.mark.parametrize("value, keys, outlier", [
    (1, {"1": 3}, False), (1, {"1.0": 3}, False), (1.0, {"1": 3}, False), (np.int64(2), {2: 1}, False),
    ("a", {"a": 1}, False), ("b", {"a": 1}, True), (3, {"1": 3}, True), (True, {"true": 2}, False),
    ("1", {1: 4}, False), ("x", None, False),
])
def test_categorical_outlier_matches_keys_that_became_text(value, keys, outlier):
    assert util.is_categorical_outlier(value, keys) is outlier
