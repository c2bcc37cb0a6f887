"""Caller objects whose own code changes the data being read, pairs that are not tuples, and text that has
no UTF-8 form: a Python error or the right result, never a crash or a C++ cast error."""
import gc
import json
from collections import OrderedDict
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from service.core.constraints import labelspread as mem_labelspread
from service.core.constraints import pairspread as mem_pairspread
from service.core.constraints import splitspread as mem_splitspread
from service.core.constraints import valuespread as mem_valuespread
from vantor_kelmo_utils.drift.batch.constraints import learner as L
from vantor_kelmo_utils.drift.batch.constraints.column import DataColumn
from vantor_kelmo_utils.drift.batch.constraints.entity import DataConstraintSet
from vantor_kelmo_utils.drift.batch.constraints.labelspread import CategoricalDistributionConstraint
from vantor_kelmo_utils.drift.batch.constraints.pairspread import CatCatDistributionConstraint
from vantor_kelmo_utils.drift.batch.constraints.schema import DriftedTransactionsSchema
from vantor_kelmo_utils.drift.batch.constraints.spanset import Range, merge_ranges
from vantor_kelmo_utils.drift.batch.constraints.splitbound import CategoricalNumericRangeConstraint
from vantor_kelmo_utils.drift.batch.constraints.valuebound import NumericRangeConstraint
from vantor_kelmo_utils.drift.batch.util import boundkit
from vantor_kelmo_utils.drift.batch.util.constants import ColumnType

SURROGATE = "bogus\ud800"


def stored(cls, columns, content):
    c = cls()
    c.from_json({"name": c.name.value, "id": "k", "kind": c.kind.value, "columns": columns, "content": content})
    return c


class Items:
    """An object whose items() yields what it is given."""

    def __init__(self, items):
        self._items = items

    def items(self):
        return iter(self._items)


class ListItems(dict):
    """A dict whose items() yields lists."""

    def items(self):
        return [list(kv) for kv in dict.items(self)]


class HeldItems(dict):
    """A dict whose items() is a list it keeps; unpacking the first pair empties that list."""

    def items(self):
        held = []

        class Pair(tuple):
            def __iter__(self):
                held.clear()
                return tuple.__iter__(self)

        held.extend(Pair(kv) for kv in dict.items(self))
        return held


class Clearing:
    """A key whose float conversion empties the container it sits in."""

    def __init__(self, value):
        self.value, self.container = value, None

    def __float__(self):
        if self.container is not None:
            self.container.clear()
        return self.value

    __hash__ = object.__hash__


# --- pairs as Python unpacks them -----------------------------------------------------------------------

@pytest.mark.parametrize("items, expected", [
    (ListItems({"a": 2, 3: 1}), [["a", 2], [3, 1]]),
    (Items([["a", np.int64(2)], iter(("b", 1))]), [["a", 2], ["b", 1]]),
    (Items([5]), (TypeError, "cannot unpack non-iterable int object")),
    (Items([["a", 1, 2]]), (ValueError, r"too many values to unpack \(expected 2\)")),
    (Items([["a"]]), (ValueError, r"not enough values to unpack \(expected 2, got 1\)")),
])
def test_column_json_unpacks_count_pairs(items, expected):
    column = DataColumn("c", ColumnType.CATEGORICAL)
    column.value_counts = items
    if isinstance(expected, tuple):
        with pytest.raises(expected[0], match=expected[1]):
            column.to_json()
    else:
        assert column.to_json()["value_counts"] == expected


class Bucketizer:
    made = []

    def __init__(self, **kwargs):
        Bucketizer.made.append(kwargs)

    def transform(self, data):
        return data


class NoStage:
    def __init__(self, *args):
        pass

    def compute_stats(self, *args):
        pass

    def learn_constraints(self, *args):
        pass


def bare_learner(columns):
    learner = L.DataConstraintLearner.__new__(L.DataConstraintLearner)
    learner._DataConstraintLearner__training_data_in = SimpleNamespace(count=lambda: 10)
    learner.constraint_set = SimpleNamespace(columns=columns)
    learner.feature_columns, learner.categorical_columns = [], []
    learner.callback, learner.summary_df = (lambda **kw: None), None
    return learner


class ListColumns(OrderedDict):
    def __init__(self, pairs, shape):
        super().__init__(pairs)
        self.shape = shape

    def items(self):
        return [self.shape(kv) for kv in OrderedDict.items(self)]


@pytest.mark.parametrize("shape, error", [
    (list, None),
    (lambda kv: [*kv, 0], (ValueError, r"too many values to unpack \(expected 2\)")),
    (lambda kv: 7, (TypeError, "cannot unpack non-iterable int object")),
])
def test_learner_unpacks_column_pairs_and_keeps_surrogate_names(monkeypatch, shape, error):
    for name, stage in [("ColStatsComputer", NoStage), ("SingleColCtrLearner", NoStage), ("Bucketizer", Bucketizer)]:
        monkeypatch.setattr(L, name, stage)
    Bucketizer.made.clear()
    cont = SimpleNamespace(name=SURROGATE, dtype=ColumnType.NUMERIC_CONTINUOUS, sparse=False, skip_learning=False,
                           splits=[0.0, 1.0, 2.0])
    learner = bare_learner(ListColumns([(SURROGATE, cont)], shape))
    if error:
        with pytest.raises(error[0], match=error[1]):
            learner.learn_constraints(False, 0.5, 10)
    else:
        learner.learn_constraints(False, 0.5, 10)
        assert [b["inputCol"] for b in Bucketizer.made] == [SURROGATE]
        assert [b["outputCol"] for b in Bucketizer.made] == [SURROGATE + "_buckets"]


@pytest.mark.spark
@pytest.mark.parametrize("op", ["hash", "eq"])
def test_learner_frame_names_whose_own_code_fails_raise_that_error(spark, monkeypatch, failing, op):
    for name, stage in [("ColStatsComputer", NoStage), ("SingleColCtrLearner", NoStage), ("Bucketizer", Bucketizer)]:
        monkeypatch.setattr(L, name, stage)
    cont = SimpleNamespace(name="a.b", dtype=ColumnType.NUMERIC_CONTINUOUS, sparse=False, skip_learning=False,
                           splits=[0.0, 1.0])

    def learn(Text):
        class Frame:
            """The training frame, whose column names are the caller's texts; a quoted name takes a
            temporary column under a name that no column has."""
            columns = [Text("a.b"), Text("__vk_bucket_input__")]

            def count(self):
                return 2

            def withColumn(self, name, column):
                return self

            def drop(self, name):
                return self

        learner = bare_learner(OrderedDict([("a.b", cont)]))
        learner._DataConstraintLearner__training_data_in = Frame()
        Bucketizer.made.clear()
        learner.learn_constraints(False, 0.5, 10)
        return [b["inputCol"] for b in Bucketizer.made]

    for run in failing.runs(learn, op):
        assert run.own_error if run.failed else run.result == ["__vk_bucket_input_1__"], run


@pytest.mark.parametrize("op", ["hash", "eq"])
def test_range_fields_under_keys_of_the_callers_type(failing, op):
    def merge(Text):
        r = Range(bounds=(0, 1), count=5)
        r.__dict__[Text("min")] = r.__dict__.pop("min")
        return [x.to_json() for x in merge_ranges([r, Range(bounds=(5, 6), count=1)])]

    for run in failing.runs(merge, op):
        assert run.own_error if run.failed else run.result == [{"min": 0, "max": 1, "count": 5},
                                                                {"min": 5, "max": 6, "count": 1}], run


class Prickly:
    """A caller's object that raises its own error for any attribute it lacks: Python's hasattr, and getattr
    with a default, pass over an AttributeError only."""

    name = "c"

    def __getattr__(self, attr):
        raise ValueError(f"{attr} of the caller's object")


def numeric_range_with_content(content):
    c = NumericRangeConstraint()
    c.content = content
    return c


@pytest.mark.parametrize("call, attr", [
    (lambda: boundkit.get_primitive_value(Prickly()), "item"),
    (lambda: CategoricalDistributionConstraint().learn_constraints(Prickly(), None), "value_counts"),
    # infinite split points leave the constraint unlearnt, its ranges removed from the content
    (lambda: numeric_range_with_content(Prickly()).learn_constraints(
        SimpleNamespace(name="x", splits=[0.0, float("inf")]), None), "pop"),
], ids=["primitive value", "category counts", "range content"])
def test_attribute_lookups_raise_the_callers_error(call, attr):
    with pytest.raises(ValueError, match=f"^{attr} of the caller's object$"):
        call()


# --- keys that change the container they are read from -----------------------------------------------------

def test_category_keys_that_empty_their_table():
    freq = {Clearing(1.5): 1, "a": 2}
    next(iter(freq)).container = freq   # the table holds the only reference to the key
    c = stored(CategoricalDistributionConstraint, ["v"], {"frequency_distribution": freq})
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        c.check_violations(pd.DataFrame({"v": [1.5, "a", "b"]}))


def test_rare_pair_values_that_empty_their_lists():
    targets = [Clearing(2.0), "y"]
    targets[0].container = targets
    rare = [{"source_value": "b", "target_values": targets}, {"source_value": "c", "target_values": ["y"]}]
    rare.append({"source_value": Clearing(3.0), "target_values": ["z"]})
    rare[-1]["source_value"].container = rare
    c = stored(CatCatDistributionConstraint, ["s", "t"], {"rare_combinations": rare})
    payload = pd.DataFrame({"s": ["b", "b", "c", "d"], "t": [2.0, "y", "y", "y"]})
    # The lists are read as Python's own loop reads them: what a key's code removed is not read.
    assert c.check_violations(payload)["k"].tolist() == [False, False, True, False]


@pytest.mark.parametrize("make, payload", [
    (lambda: numeric_from(HeldItems({"1": 30, "2": 40, "3": 30})), pd.DataFrame({"x": [0.5, 2.0, 9.0]})),
    (lambda: catnum_from(HeldItems({"a": [{"min": 0, "max": 1, "count": 5}], "b": [{"min": 5, "max": 6,
                                                                                   "count": 5}]})),
     pd.DataFrame({"s": ["a", "b", "b"], "y": [0.5, 0.5, 5.5]})),
])
def test_range_items_held_by_their_dict(make, payload):
    con = make()
    plain = make()
    plain.content["ranges"] = dict(dict.items(plain.content["ranges"]))
    # Every stored pair is read, though unpacking the first empties the list that items() returned.
    assert con.check_violations(payload)[con.id].tolist() == plain.check_violations(payload)[plain.id].tolist()


def numeric_from(ranges):
    con = stored(NumericRangeConstraint, ["x"], {})
    con.content["ranges"] = ranges
    return con


def catnum_from(ranges):
    con = stored(CategoricalNumericRangeConstraint, ["s", "y"], {"source_column": "s", "target_column": "y"})
    con.content["ranges"] = ranges
    return con


def test_numeric_range_keys_that_empty_their_dict():
    ranges = {Clearing(1.0): 10, 2.0: 10}
    next(iter(ranges)).container = ranges
    con = numeric_from(ranges)
    out = con.check_violations(pd.DataFrame({"x": [1.0, 50.0]}))
    assert out[con.id].tolist() == [False, True]


def test_source_values_replaced_while_read():
    class Cell:
        def __init__(self, i):
            self.i = i

        def __format__(self, spec):
            column[self.i] = "b"   # the payload's own buffer: this cell is freed once read
            return "a"

    column = np.array([Cell(0), Cell(1), "a", "b"], dtype=object)
    payload = pd.DataFrame({"s": pd.Series(column, copy=False), "y": [5.0, 0.5, 5.0, 0.5]})
    column = payload["s"].values
    con = catnum_from({"a": [{"min": 0, "max": 1, "count": 5}], "b": [{"min": 0, "max": 1, "count": 5}]})
    assert con.check_violations(payload)[con.id].tolist() == [True, False, True, False]


def test_text_records_replaced_by_a_later_value():
    class Swap:
        def __format__(self, spec):
            column[0] = None                   # frees record 0's text, the record read just before
            column[2] = "".join(["b", "b"])    # a new text, which may take the freed text's address
            return "c"

    column = np.array(["".join(["a", "a"]), Swap(), "".join(["a", "a"]), "aa"], dtype=object)
    payload = pd.DataFrame({"s": pd.Series(column, copy=False), "y": [0.5, 0.5, 5.0, 5.0]})
    column = payload["s"].values
    con = catnum_from({"aa": [{"min": 0, "max": 1, "count": 5}], "bb": [{"min": 4, "max": 6, "count": 5}]})
    assert con.check_violations(payload)[con.id].tolist() == [False, False, False, True]


def test_merge_over_a_sorted_list_that_is_shared(monkeypatch):
    import builtins
    real_sorted, shared = sorted, []

    class Shrinking(Range):
        def is_close_to(self, other, threshold=1):
            shared.clear()
            return Range.is_close_to(self, other, threshold)

    def sorted_into_shared(items, key=None):
        shared[:] = real_sorted(items, key=key)
        return shared

    ranges = [Shrinking(bounds=(0, 1), count=1), Shrinking(bounds=(1, 2), count=1), Shrinking(bounds=(9, 10), count=1)]
    monkeypatch.setattr(builtins, "sorted", sorted_into_shared)
    try:
        merged = merge_ranges(ranges)
    finally:
        monkeypatch.undo()
    assert [(r.min, r.max) for r in merged] == [(0, 2)]   # the list was emptied after its second range


# --- the result column as caller code finds it while the check runs ----------------------------------------

def result_bytes(column_id):
    """What each frame that the collector knows holds in the column `column_id`, a boolean column as its raw
    bytes and a column of marks with missing values as 0; None first, for the look itself."""
    found = [None]
    for obj in gc.get_objects():
        if type(obj) is pd.DataFrame and column_id in obj.columns:
            values = obj[column_id].to_numpy()
            found.append((values.view(np.uint8) if values.dtype == bool else np.nan_to_num(values)).tolist())
    return found


def watched(frame, column_id, seen):
    """The payload `frame`, whose every column lookup first records result_bytes(column_id) in `seen`."""
    class Watched(pd.DataFrame):
        @property
        def _constructor(self):
            return Watched

        def __getitem__(self, key):
            seen.extend(result_bytes(column_id))
            return pd.DataFrame.__getitem__(self, key)

    return Watched(frame)


class SpyKey(float):
    """A stored range key whose conversion records result_bytes(column_id) in `seen`."""

    def __new__(cls, value, column_id, seen):
        key = float.__new__(cls, value)
        key.column_id, key.seen = column_id, seen
        return key

    def __float__(self):
        self.seen.extend(result_bytes(self.column_id))
        return float.__float__(self)

    __hash__ = float.__hash__


def in_memory(module, cls_name, columns, content):
    c = getattr(module, cls_name)()
    c.from_json({"id": "k", "kind": c.kind.value, "columns": columns, "content": content})
    return c


def with_id(con, column_id):
    con.id = column_id  # of this test alone: frames that earlier tests left to the collector hold no such column
    return con


ROWS = 41  # one size for every result column, so that the column's memory is the dirty block freed before it


@pytest.mark.parametrize("given", [False, True], ids=["new result frame", "given result frame"])
@pytest.mark.parametrize("make, columns", [
    pytest.param(lambda seen, cid: numeric_from({SpyKey(1.0, cid, seen): 10, SpyKey(3.0, cid, seen): 10}),
                 {"x": np.linspace(0, 9, ROWS)}, id="numeric"),
    pytest.param(lambda seen, cid: numeric_from({"1": 10, "3": 10}), {"x": np.linspace(0, 9, ROWS)},
                 id="numeric, text keys"),
    pytest.param(lambda seen, cid: catnum_from({"a": [{"min": 0, "max": 1, "count": 5}]}),
                 {"s": ["a", "b"] * 20 + ["a"], "y": np.linspace(0, 3, ROWS)}, id="category-number"),
    pytest.param(lambda seen, cid: stored(CategoricalDistributionConstraint, ["v"],
                                          {"frequency_distribution": {"a": 3}}),
                 {"v": ["a", "b"] * 20 + ["a"]}, id="category"),
    pytest.param(lambda seen, cid: stored(CatCatDistributionConstraint, ["s", "t"],
                                          {"rare_combinations": [{"source_value": "a", "target_values": ["y"]}]}),
                 {"s": ["a", "b"] * 20 + ["a"], "t": ["y"] * ROWS}, id="category pair"),
])
def test_result_column_holds_marks_whenever_caller_code_runs(request, make, columns, given):
    seen, cid = [], request.node.name
    con = with_id(make(seen, cid), cid)
    payload = watched(pd.DataFrame(columns), cid, seen)
    result = pd.DataFrame(index=payload.index) if given else None
    dirty = np.full(ROWS, 0x5A, dtype=np.uint8)  # freed memory that a new column of ROWS booleans may reuse
    del dirty
    out = con.check_violations(payload) if result is None else con.check_violations(payload, result)
    assert None in seen, "no caller code ran during the check"
    assert all(set(values) <= {0, 1} for values in seen if values is not None), seen
    assert set(out[cid].to_numpy().view(np.uint8).tolist()) <= {0, 1}


@pytest.mark.parametrize("module, cls_name, columns, content, values", [
    (mem_valuespread, "NumericDistributionConstraint", ["x"],
     {"distribution": {"name": "range", "min": 1, "max": 3}}, {"x": np.linspace(0, 9, ROWS)}),
    (mem_labelspread, "CategoricalDistributionConstraint", ["v"], {"frequency_distribution": {"a": 3}},
     {"v": ["a", "b"] * 20 + ["a"]}),
    (mem_splitspread, "CategoricalNumericDistributionConstraint", ["s", "y"],
     {"source_column": "s", "target_column": "y", "distribution": {"a": {"name": "range", "min": 0, "max": 1}}},
     {"s": ["a", "b"] * 20 + ["a"], "y": np.linspace(0, 3, ROWS)}),
    (mem_pairspread, "CatCatDistributionConstraint", ["s", "t"],
     {"source_column": "s", "target_column": "t", "rare_combinations": [{"source_value": "a", "target_values": ["y"]}]},
     {"s": ["a", "b"] * 20 + ["a"], "t": ["y"] * ROWS}),
], ids=["numeric", "category", "category-number", "category pair"])
def test_in_memory_marks_whenever_caller_code_runs(request, module, cls_name, columns, content, values):
    # The in-memory kinds mark the caller's result frame; checked twice, the second check runs while the
    # column of the first is there.
    seen, cid = [], request.node.name
    con = with_id(in_memory(module, cls_name, columns, content), cid)
    payload = watched(pd.DataFrame({**values, "scoring_id": np.arange(ROWS)}), cid, seen)
    result = pd.DataFrame({"scoring_id": np.arange(ROWS)})
    for _ in range(2):
        con.check_violations(payload, result)
    assert len([v for v in seen if v is not None]) > 0, "the second check did not meet the first one's column"
    assert all(set(v) <= {0, 1} for v in seen if v is not None), seen
    assert result[cid].eq(1).any()


# --- text without a UTF-8 form in messages ---------------------------------------------------------------

def test_messages_that_quote_caller_text():
    with pytest.raises(Exception, match="This version of constraints json - bogus\ud800 - is not supported."):
        DataConstraintSet().from_json({"version": SURROGATE})

    class Odd:
        def __repr__(self):
            return SURROGATE

    with pytest.raises(ValueError, match="integer of at least 1, got bogus\ud800"):
        DriftedTransactionsSchema(Odd())


@pytest.mark.parametrize("make, payload, expected", [
    (lambda: stored(CategoricalDistributionConstraint, [SURROGATE], {"frequency_distribution": {SURROGATE: 1,
                                                                                               "x\x00y": 2}}),
     pd.DataFrame({SURROGATE: [SURROGATE, "b", "x", "x\x00y"]}), [False, True, True, False]),
    (lambda: stored(CatCatDistributionConstraint, ["s", "t"],
                    {"rare_combinations": [{"source_value": SURROGATE, "target_values": [SURROGATE, "x\x00y"]}]}),
     pd.DataFrame({"s": [SURROGATE] * 3, "t": [SURROGATE, "x", "x\x00y"]}), [True, False, True]),
    (lambda: catnum_from({SURROGATE: [{"min": 0, "max": 1, "count": 5}], "x\x00y": [{"min": 0, "max": 1,
                                                                                      "count": 5}]}),
     pd.DataFrame({"s": [SURROGATE, SURROGATE, "x", "x\x00y"], "y": [0.5, 9, 9, 9]}), [False, True, False, True]),
])
def test_categories_without_utf8_form_or_with_nul(make, payload, expected):
    con = make()
    assert con.check_violations(payload)[con.id].tolist() == expected


# --- Spark: names reach Spark as Python text ---------------------------------------------------------------

@pytest.mark.spark
def test_surrogate_names_reach_spark_as_text(spark):
    data = spark.createDataFrame([("a",), ("b",)], ["x"])
    column = DataColumn(SURROGATE, ColumnType.CATEGORICAL)
    cat = DataColumn(SURROGATE, ColumnType.CATEGORICAL)
    cat.value_counts = None
    for call in [lambda: column.compute_stats(data, 2),
                 lambda: CategoricalDistributionConstraint().learn_constraints(cat, data),
                 lambda: CatCatDistributionConstraint().learn_constraints(cat, cat, data, 2)]:
        with pytest.raises(Exception) as info:
            call()
        assert "Unable to cast" not in str(info.value)


@pytest.mark.spark
def test_summary_over_names_that_empty_their_list(spark):
    class Name(str):
        def __str__(self):
            learner.numerical_columns.clear()
            return str.__str__(self)

    learner = bare_learner(OrderedDict())
    learner.training_data = spark.createDataFrame([(1.0,), (3.0,)], ["x"])
    learner.numerical_columns = [Name("x"), "x"]
    table = learner._DataConstraintLearner__compute_summary_df()
    assert list(table.columns) == ["x"] and table.loc["max", "x"] == 3.0
