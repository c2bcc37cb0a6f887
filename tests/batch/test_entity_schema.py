"""The batch constraint set and the drifted-transactions schema."""
import json
import subprocess
import sys
import uuid
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from vantor_kelmo_utils.drift.batch.constraints.column import DataColumn
from vantor_kelmo_utils.drift.batch.constraints.entity import DataConstraintSet
from vantor_kelmo_utils.drift.batch.constraints.schema import DriftedTransactionsSchema, TableColumn
from vantor_kelmo_utils.drift.batch.constraints.splitbound import CategoricalNumericRangeConstraint
from vantor_kelmo_utils.drift.batch.constraints.valuebound import NumericRangeConstraint
from vantor_kelmo_utils.drift.batch.util.constants import (ColumnType, ConstraintKind, ConstraintName,
                                                           DriftTableColumnType)


class Fake:
    """A constraint as the set sees it."""

    def __init__(self, id, name, kind, columns, learned=True, json_=...):
        self.id, self.name, self.kind, self.columns, self.constraint_learned = id, name, kind, columns, learned
        self._json = ({"name": getattr(name, "value", name), "id": id, "kind": getattr(kind, "value", kind),
                       "columns": columns, "content": {}} if json_ is ... else json_)

    def to_json(self):
        return self._json


def numeric(id, column):
    con = NumericRangeConstraint()
    con.from_json({"name": "numeric_range_constraint", "id": id, "kind": "single_column", "columns": [column],
                   "content": {"ranges": {"0.0": 3, "1.0": 4}}})
    return con


def catnum(id, src, trg):
    con = CategoricalNumericRangeConstraint()
    con.from_json({"name": "catnum_range_constraint", "id": id, "kind": "two_column", "columns": [src, trg],
                   "content": {"source_column": src, "target_column": trg,
                               "ranges": {"a": [{"min": 0.0, "max": 1.0, "count": 3}]}}})
    return con


@pytest.fixture
def filled():
    s = DataConstraintSet()
    for name in ("Amount", "kind"):
        s.add_cl(DataColumn(name, ColumnType.NUMERIC_CONTINUOUS if name == "Amount" else ColumnType.CATEGORICAL))
    s.add_ctr(numeric("n1", "Amount"))
    s.add_ctr(catnum("c1", "kind", "Amount"))
    s.add_ctr(Fake("l1", ConstraintName.LABELSPREAD, ConstraintKind.SINGLE_COLUMN, ["kind"]))
    s.add_ctr(Fake("p1", ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT, ConstraintKind.TWO_COLUMN,
                   ["kind", "other"]))
    return s


# --- constraint set ---

def test_new_set_dictionary():
    s = DataConstraintSet()
    assert isinstance(s.id, uuid.UUID) and type(s.columns) is OrderedDict and type(s.constraints) is OrderedDict
    d = s.to_json()
    assert list(d) == ["id", "version", "columns", "constraints"]
    assert d["id"] == str(s.id) and len(d["id"]) == 36
    assert (d["version"], d["columns"], d["constraints"]) == ("0.01_batch", [], [])
    assert DataConstraintSet.__doc__ == ("This holds all statistical data constraints of a structured dataset.\n"
                                         "The constraints are instances of DataConstraint.\n"
                                         "It also holds information of all the columns in the dataset.")


def test_adding_and_removing():
    s = DataConstraintSet()
    s.add_ctr(Fake("x", ConstraintName.VALUEBOUND, ConstraintKind.SINGLE_COLUMN, ["a"], learned=False))
    assert not s.constraints
    first, second, third = (Fake(i, ConstraintName.VALUEBOUND, ConstraintKind.SINGLE_COLUMN, ["a"])
                            for i in ("a", "b", "a"))
    for c in (first, second, third):
        s.add_ctr(c)
    assert list(s.constraints.items()) == [("a", third), ("b", second)]
    with pytest.raises(KeyError, match="'zz'"):
        s.del_ctr("zz")
    with pytest.raises(KeyError):
        s.del_cl("zz")
    s.del_ctr("a")
    assert list(s.constraints) == ["b"]


def test_lookups_by_identity(filled):
    assert list(filled.single_column_constraints()) == ["n1", "l1"]
    assert list(filled.two_column_constraints()) == ["c1", "p1"]
    assert list(filled.get_valuebounds()) == ["n1"] and list(filled.get_splitbounds()) == ["c1"]
    assert list(filled.get_labelspreads()) == ["l1"] and list(filled.get_pairspreads()) == ["p1"]
    # a value equal to the member's text is not the member
    filled.add_ctr(Fake("t1", "numeric_range_constraint", "single_column", ["Amount"]))
    assert list(filled.get_valuebounds()) == ["n1"] and list(filled.single_column_constraints()) == ["n1", "l1"]
    got = filled.get_valuebounds()
    assert got is not filled.get_valuebounds() and got["n1"] is filled.constraints["n1"]
    for member, getter in [(ConstraintName.LABELSPREAD, "get_labelspreads"),
                           (ConstraintName.VALUEBOUND, "get_valuebounds"),
                           (ConstraintName.CAT_NUM_RANGE_CONSTRAINT, "get_splitbounds"),
                           (ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT, "get_pairspreads")]:
        assert filled.get_constraints_for_name(member) == getattr(filled, getter)()
    assert filled.get_constraints_for_name("numeric_range_constraint") is None
    assert filled.get_constraints_for_name(None) is None


def test_lookup_by_column(filled):
    assert list(filled.get_constraints_for_column("amount")) == ["n1", "c1"]
    assert list(filled.get_constraints_for_column("KIND")) == ["c1", "l1", "p1"]
    assert filled.get_constraints_for_column("kind ") == {}
    assert DataConstraintSet().get_constraints_for_column(5) == {}
    with pytest.raises(AttributeError):
        filled.get_constraints_for_column(5)


def test_to_json_leaves_out_constraints_without_a_dictionary():
    s = DataConstraintSet()
    s.add_ctr(Fake("a", ConstraintName.VALUEBOUND, ConstraintKind.SINGLE_COLUMN, ["x"], json_=None))
    s.add_ctr(Fake("b", ConstraintName.VALUEBOUND, ConstraintKind.SINGLE_COLUMN, ["x"], json_={}))

    class NoJson:
        name = "n"

        def to_json(self):
            return None

    s.add_cl(NoJson())
    d = s.to_json()
    assert d["constraints"] == [{}] and d["columns"] == [None]


def test_json_round_trip_keeps_order(filled):
    filled.add_ctr(numeric("n0", "Amount"))
    text = json.dumps(filled.to_json())
    back = DataConstraintSet()
    back.from_json(json.loads(text))
    assert back.id == str(filled.id) and json.dumps(back.to_json()) == text
    assert type(back.constraints["n1"]) is NumericRangeConstraint
    assert type(back.constraints["c1"]) is CategoricalNumericRangeConstraint
    assert list(back.constraints) == ["n1", "c1", "l1", "p1", "n0"]
    # reading adds to what the set holds: equal keys replaced in place, new ones appended
    more = DataConstraintSet()
    more.add_ctr(Fake("c1", ConstraintName.VALUEBOUND, ConstraintKind.SINGLE_COLUMN, ["x"]))
    more.add_ctr(Fake("zz", ConstraintName.VALUEBOUND, ConstraintKind.SINGLE_COLUMN, ["x"]))
    more.from_json(json.loads(text))
    assert list(more.constraints) == ["c1", "zz", "n1", "l1", "p1", "n0"]
    assert type(more.constraints["c1"]) is CategoricalNumericRangeConstraint


@pytest.mark.parametrize("version, accepted", [
    ("0.01_batch", True), ("batch", True), ("2_batch", True), ("0.01_BATCH", False), ("", False), (..., False)])
def test_versions(version, accepted):
    s = DataConstraintSet()
    d = {"id": "abc", "columns": [], "constraints": []}
    if version is not ...:
        d["version"] = version
    if accepted:
        s.from_json(d)
        assert s.to_json()["version"] == version and s.id == "abc"
    else:
        before = s.id
        with pytest.raises(Exception) as e:
            s.from_json(d)
        shown = "None" if version is ... else version
        assert type(e.value) is Exception
        assert str(e.value) == f"This version of constraints json - {shown} - is not supported."
        assert s.id == before


def test_only_a_version():
    s = DataConstraintSet()
    s.from_json({"version": "0.01_batch"})
    assert s.id is None and s.to_json()["id"] == "None" and not s.columns and not s.constraints


@pytest.mark.parametrize("bad, error", [
    ({"version": 1}, AttributeError),
    ({"version": "0.01_batch", "columns": None}, TypeError),
    ({"version": "0.01_batch", "columns": [{"name": "a", "dtype": "categorical"}, {"name": "b", "dtype": "nope"}]},
     ValueError),
    ({"version": "0.01_batch", "constraints": [
        {"name": "numeric_range_constraint", "id": "k1", "kind": "single_column", "columns": ["a"],
         "content": {"ranges": {}}},
        {"name": "unknown"}]}, ValueError),
    ({"version": "0.01_batch", "constraints": [
        {"name": "numeric_range_constraint", "id": "k1", "kind": "single_column", "columns": ["a"],
         "content": {"ranges": {}}},
        {"name": "numeric_range_constraint"}]}, KeyError),
    (["version"], AttributeError),
    ({"version": "0.01_batch", "columns": ["text"]}, AttributeError),
])
def test_malformed_dictionaries_keep_what_was_read(bad, error):
    s = DataConstraintSet()
    with pytest.raises(error):
        s.from_json(bad)
    if isinstance(bad, dict) and bad.get("columns"):
        assert list(s.columns)[:1] == ["a"] or bad["columns"] == ["text"]
    if isinstance(bad, dict) and bad.get("constraints"):
        assert list(s.constraints) == ["k1"]


# --- schema ---

class FakeSet:
    def __init__(self, **groups):
        self.id = "set-id"
        self.groups = groups

    def __getattr__(self, getter):
        return lambda: {i: object() for i in self.groups.get(getter, [])}


FIXED = ["rid", "ts", "constraints_generation_id", "run_id", "is_model_drift", "drift_model_confidence",
         "is_data_drift"]
BITMAPS = [m.value for m in (ConstraintName.LABELSPREAD, ConstraintName.VALUEBOUND,
                             ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT, ConstraintName.CAT_NUM_RANGE_CONSTRAINT)]


def test_generate_without_a_set():
    s = DriftedTransactionsSchema(50)
    s.generate("rid", "ts")
    d = s.to_json()
    assert list(d) == ["id", "columns", "bitmap"] and len(d["id"]) == 36 and isinstance(s.id, uuid.UUID)
    assert list(d["columns"]) == FIXED + BITMAPS
    assert d["bitmap"] == {b: [] for b in BITMAPS}
    assert all(d["columns"][b] == {"type": "string", "not_null": False, "unique": False, "length": 50}
               for b in BITMAPS)
    assert d["columns"]["rid"] == {"type": "string", "not_null": True, "unique": True, "length": 1024}
    assert d["columns"]["ts"] == {"type": "timestamp", "not_null": True, "unique": False}
    assert d["columns"]["is_model_drift"] == {"type": "boolean", "not_null": True, "unique": False,
                                              "default": False}
    assert d["columns"]["drift_model_confidence"] == {"type": "float", "not_null": False, "unique": False}
    for ts in (None, ""):
        s = DriftedTransactionsSchema()
        s.generate("rid", ts, DataConstraintSet())
        assert [c.name for c in s.columns][:2] == ["rid", "constraints_generation_id"]


@pytest.mark.parametrize("n, names, sizes", [
    (2, ["{}"], [2]),
    (3, ["{}_000", "{}_001"], [2, 1]),
    (5, ["{}_000", "{}_001", "{}_002"], [2, 2, 1]),
])
def test_bitmaps_for_m_m_plus_1_and_2m_plus_1(n, names, sizes):
    ids = [f"id{i}" for i in range(n)]
    s = DriftedTransactionsSchema(2)
    s.generate("rid", None, FakeSet(get_valuebounds=ids))
    value = ConstraintName.VALUEBOUND.value
    cols = [n.format(value) for n in names]
    d = s.to_json()
    assert [k for k in d["bitmap"] if k.startswith(value)] == cols
    assert [len(d["bitmap"][c]) for c in cols] == sizes
    assert sum((d["bitmap"][c] for c in cols), []) == ids
    assert all(d["columns"][c]["length"] == 2 for c in cols)
    assert s.id == "set-id"


def test_index_suffix_grows_past_three_digits():
    s = DriftedTransactionsSchema(1)
    s.set_splitbounds(FakeSet(get_splitbounds=[str(i) for i in range(1001)]))
    assert list(s.bitmap)[-1] == ConstraintName.CAT_NUM_RANGE_CONSTRAINT.value + "_1000"


def test_generate_from_a_learnt_set_and_twice(filled):
    s = DriftedTransactionsSchema()
    s.generate("rid", "ts", filled)
    first = s.to_json()
    assert first["id"] == str(filled.id)
    assert first["bitmap"][ConstraintName.VALUEBOUND.value] == ["n1"]
    s.generate("rid", "ts", filled)
    assert len(s.columns) == 2 * len(first["columns"]) and s.to_json() == first


@pytest.mark.parametrize("value", [0, -1, 1.5, "3", True, None])
def test_refused_maximum(value):
    with pytest.raises(ValueError, match=repr(value).replace("(", r"\(")):
        DriftedTransactionsSchema(value)
    s = DriftedTransactionsSchema(3)
    s.max_constraints_per_column = 0
    with pytest.raises(ValueError):
        s.set_valuebounds(FakeSet(get_valuebounds=["a"]))


def test_argument_types():
    s = DriftedTransactionsSchema()
    with pytest.raises(TypeError) as e:
        s.generate(5)
    assert str(e.value) == "Argument 'record_id_column' has incorrect type (expected str, got int)"
    assert s.columns == [] and s.id is None
    with pytest.raises(TypeError, match="Argument 'constraints' has incorrect type"):
        s._DriftedTransactionsSchema__set_constraints_helper(ConstraintName.VALUEBOUND, OrderedDict())
    with pytest.raises(TypeError, match="Argument 'name'"):
        TableColumn(3)


def test_schema_json_round_trip():
    s = DriftedTransactionsSchema(7)
    assert s.to_json() == {"id": "None", "columns": {}, "bitmap": {}}
    s.generate("rid", "ts", FakeSet(get_labelspreads=["a", "b"]))
    text = json.dumps(s.to_json())
    back = DriftedTransactionsSchema(3)
    back.from_json(json.loads(text))
    assert json.dumps(back.to_json()) == text and back.max_constraints_per_column == 3
    assert all(type(c.type) is DriftTableColumnType for c in back.columns)
    col = TableColumn("c")
    col.from_json({"type": "float"})
    assert col.to_json() == {"c": {"type": "float", "not_null": None, "unique": None}}
    with pytest.raises(ValueError):
        col.from_json({"type": "nope"})
    assert col.type is DriftTableColumnType.FLOAT
    broken = DriftedTransactionsSchema()
    with pytest.raises(AttributeError):
        broken.from_json({"id": "x"})
    assert broken.id == "x"


def test_chunking_library_loads_on_first_use():
    code = ("import sys\n"
            "from vantor_kelmo_utils.drift.batch.constraints.schema import DriftedTransactionsSchema\n"
            "assert 'more_itertools' not in sys.modules\n"
            "s = DriftedTransactionsSchema(); s.generate('r')\n"
            "assert 'more_itertools' not in sys.modules\n"
            "s.set_valuebounds(type('S', (), {'get_valuebounds': lambda self: {'a': 1}})())\n"
            "assert 'more_itertools' in sys.modules\n")
    subprocess.run([sys.executable, "-c", code], check=True)
