"""Hostile callers of the batch constraints: keys and texts with an equality of their own, payloads that are not
data frames, narrow float columns, a replaced range method, and caller code that empties the lists and groups
being walked. The result is what pandas gives on the same data, or a Python error; never a crash or a malformed
frame."""
import numpy as np
import pandas as pd
import pytest

from vantor_kelmo_utils.drift.batch.constraints.splitbound import CategoricalNumericRangeConstraint
from vantor_kelmo_utils.drift.batch.constraints.valuebound import NumericRangeConstraint


def stored(cls, columns, content):
    c = cls()
    c.from_json({"name": c.name.value, "id": "k", "kind": c.kind.value, "columns": columns, "content": content})
    return c


class Folded(str):
    """Text that equals any text of the same letters, whatever their case."""

    def __eq__(self, other):
        return str(other).lower() == str.lower(self)

    __hash__ = str.__hash__


class Everything:
    """A key equal to every value."""

    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


def catnum_by_pandas(con, payload):
    """The marks as the category-by-category pandas steps give them (limits widened by a twentieth)."""
    marks = pd.Series(False, index=payload.index)
    for key, ranges in con.content["ranges"].items():
        hit = payload["s"].astype(str) == key
        for r in ranges:
            pad = 0.05 * (r["max"] - r["min"])
            hit = hit & ~payload["y"].between(r["min"] - pad, r["max"] + pad)
        marks = marks | hit
    return marks.tolist()


@pytest.mark.parametrize("key", [Folded("A"), Everything(), ("a",), "a", 7, None])
@pytest.mark.parametrize("source", [["a", "b", "A"], [1, 7, 2]])
def test_catnum_keys_compare_as_pandas_compares_them(key, source):
    con = stored(CategoricalNumericRangeConstraint, ["s", "y"],
                 {"source_column": "s", "target_column": "y", "ranges": {key: [{"min": 0, "max": 1, "count": 5}]}})
    payload = pd.DataFrame({"s": source, "y": [5.0, 5.0, 0.5]})
    assert con.check_violations(payload)["k"].tolist() == catnum_by_pandas(con, payload)


class Wild(str):
    """Text equal to every value."""

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class FoldedForm:
    """A value whose text form is Folded text."""

    def __format__(self, spec):
        return Folded("A")


def test_catnum_payload_texts_with_their_own_equality():
    con = stored(CategoricalNumericRangeConstraint, ["s", "y"],
                 {"source_column": "s", "target_column": "y",
                  "ranges": {"a": [{"min": 0, "max": 1, "count": 5}], "b": [{"min": 5, "max": 6, "count": 5}]}})
    payload = pd.DataFrame({"s": pd.Series([Folded("A"), Wild("z"), FoldedForm(), "a", "b"], dtype=object),
                            "y": [5.0, 5.5, 5.0, 0.5, 0.5]})
    expected = catnum_by_pandas(con, payload)
    assert expected == [True, True, True, False, True]
    assert con.check_violations(payload)["k"].tolist() == expected


class Duck:
    """A payload that is no frame: labels as a plain list, columns by name."""

    def __init__(self, labels, columns):
        self.index, self.columns = labels, columns

    def __getitem__(self, name):
        return pd.Series(self.columns[name], index=self.index)


def test_result_of_a_payload_whose_labels_are_a_list():
    con = stored(NumericRangeConstraint, ["x"], {"ranges": {"0": 10, "1": 10}})
    try:
        out = con.check_violations(Duck([10, 20, 30], {"x": [0.5, 9.0, 0.5]}))
    except AttributeError:
        return  # refusing labels that are no index is fine; a frame on them must be a proper one
    assert isinstance(out.index, pd.Index)
    assert out.loc[20, "k"] and not out.loc[10, "k"]


def test_numeric_ranges_merge_by_the_range_class_as_it_stands(monkeypatch):
    from vantor_kelmo_utils.drift.batch.constraints import spanset

    payload = pd.DataFrame({"x": [2.08, 0.5]})   # inside [0, 2] widened, outside [1, 2] widened
    con = stored(NumericRangeConstraint, ["x"], {"ranges": {"0": 10, "1": 10, "3": 10}})
    assert con.check_violations(payload)["k"].tolist() == [False, False]
    monkeypatch.setattr(spanset.Range, "is_close_to", lambda self, other, threshold=1: False)
    con = stored(NumericRangeConstraint, ["x"], {"ranges": {"0": 10, "1": 10, "3": 10}})
    assert con.check_violations(payload)["k"].tolist() == [True, False]


@pytest.mark.parametrize("dtype", ["float16", "float32", "float64", "int16", "bool"])
def test_range_limits_compare_in_the_column_precision(dtype):
    # limits of [0, 2]: (-0.1, 2.1); a narrow float column holds them only rounded, and pandas compares there
    values = np.array([-0.1, 2.1, -0.2, 1.0, 0.0], dtype="float64").astype(dtype)
    payload = pd.DataFrame({"s": ["a"] * 5, "x": values})
    expected = (~payload["x"].between(-0.1, 2.1)).tolist()
    numeric = stored(NumericRangeConstraint, ["x"], {"ranges": {"0.0": 10, "1.0": 10}})
    catnum = stored(CategoricalNumericRangeConstraint, ["s", "x"],
                    {"source_column": "s", "target_column": "x", "ranges": {"a": [{"min": 0.0, "max": 2.0,
                                                                                  "count": 5}]}})
    assert numeric.check_violations(payload)["k"].tolist() == expected
    assert catnum.check_violations(payload)["k"].tolist() == expected


# --- lists of our own that caller code reaches (through the collector) and empties -----------------------------

def empty_lists_holding(obj):
    """Empties every list that holds `obj`: what code that reaches a list through the collector can do."""
    import gc

    for ref in gc.get_referrers(obj):
        if isinstance(ref, list):
            ref.clear()


def test_discarding_ranges_whose_count_empties_the_merged_list():
    from vantor_kelmo_utils.drift.batch.constraints.spanset import Range, merge_ranges

    class Emptying(Range):
        @property
        def count(self):
            if self not in given:
                empty_lists_holding(self)
            return self.__dict__["count"]

        @count.setter
        def count(self, value):
            self.__dict__["count"] = value

    given = [Emptying(bounds=(0, 1), count=5), Emptying(bounds=(10, 11), count=5), Emptying(bounds=(20, 21), count=5)]
    # the discard pass reads as Python's loop reads: it stops where the emptied list ends
    assert [r.to_json() for r in merge_ranges(given, discard=True)] == [{"min": 0, "max": 1, "count": 5}]
    assert len(given) == 3


def test_learner_stages_over_lists_their_code_empties(monkeypatch):
    from types import SimpleNamespace
    from collections import OrderedDict
    from vantor_kelmo_utils.drift.batch.constraints import learner as L
    from vantor_kelmo_utils.drift.batch.util.constants import ColumnType

    class Col:
        def __init__(self, name):
            self.name, self.sparse, self.skip_learning = name, False, False
            self.dtype, self.approx_count_distinct = ColumnType.CATEGORICAL, 1

    class Columns(OrderedDict):
        def __getitem__(self, name):
            for pair in [p for p in __import__("gc").get_referrers(name) if isinstance(p, tuple)]:
                empty_lists_holding(pair)
            return OrderedDict.__getitem__(self, name)

    learnt = []

    class Emptying:
        def __init__(self):
            self.name = SimpleNamespace(value="v")
            empty_lists_holding(columns["b"])

        def learn_constraints(self, *args, **kwargs):
            learnt.append(args or kwargs)

    columns = Columns((n, Col(n)) for n in "abcdef")
    monkeypatch.setattr(L, "CategoricalDistributionConstraint", Emptying)
    monkeypatch.setattr(L, "CatCatDistributionConstraint", Emptying)
    ctrset = SimpleNamespace(columns=columns, add_ctr=lambda c: None)
    L.SingleColCtrLearner(ctrset, None, [], [], lambda **kw: None).learn_constraints()
    assert len(learnt) == 1
    L.TwoColCtrLearner(ctrset, None, [], [], lambda **kw: None).learn_constraints(10, 100)


@pytest.mark.spark
def test_learning_over_ranges_and_groups_that_range_code_empties(spark, monkeypatch):
    import gc
    from pyspark.ml.feature import Bucketizer
    from vantor_kelmo_utils.drift.batch.constraints import spanset, splitbound, valuebound
    from vantor_kelmo_utils.drift.batch.constraints.column import DataColumn
    from vantor_kelmo_utils.drift.batch.util.constants import ColumnType

    pdf = pd.DataFrame({"s": [1, 1, 3, 3, 3, 10], "t": [0.5, 1.5, 2.5, 2.6, 0.1, 1.0]})
    bucketizer = Bucketizer(splits=[0, 1, 2, 3], inputCol="t", outputCol="t_buckets", handleInvalid="keep")
    df = bucketizer.transform(spark.createDataFrame(pdf))
    target = DataColumn("t", ColumnType.NUMERIC_CONTINUOUS)
    target.splits = np.asarray([0, 1, 2, 3], dtype=float)

    class EmptyingRange(spanset.Range):
        @property
        def min(self):
            empty_lists_holding(self)
            return self.__dict__["min"]

        @min.setter
        def min(self, value):
            self.__dict__["min"] = value

    monkeypatch.setattr(valuebound, "Range", EmptyingRange)
    numeric = NumericRangeConstraint()
    numeric.learn_constraints(target, df)
    assert list(numeric.content["ranges"]) == [0.0]   # the list was emptied at its first range

    def emptying_merge(rows, **kwargs):
        for ref in gc.get_referrers(rows):
            if isinstance(ref, dict):
                ref.clear()
        return spanset.merge_ranges(rows, **kwargs)

    monkeypatch.setattr(splitbound, "merge_ranges", emptying_merge)
    source = DataColumn("s", ColumnType.CATEGORICAL)
    source.value_counts, source.count = pd.Series({3: 3, 1: 2, 10: 1}), 6
    catnum = CategoricalNumericRangeConstraint()
    catnum.learn_constraints(source, target, df, 6)
    assert list(catnum.content["ranges"]) == ["1", "3", "10"]


@pytest.mark.spark
def test_column_counts_over_values_whose_conversion_empties_their_list(spark):
    from vantor_kelmo_utils.drift.batch.constraints.column import DataColumn
    from vantor_kelmo_utils.drift.batch.util.constants import ColumnType

    class Emptying(int):
        def __float__(self):
            empty_lists_holding(self)
            return int.__float__(self)

    class Grouped:
        """What the grouped count hands back: every step itself, and the frame at the end."""

        def __getattr__(self, name):
            return lambda *args, **kwargs: frame if name == "toPandas" else self

    frame = pd.DataFrame({"value": pd.Series([Emptying(1), Emptying(2), 3], dtype=object), "count": [5, 4, 3]})
    column = DataColumn("c", ColumnType.CATEGORICAL)
    try:
        column.compute_stats(Grouped(), 12)
    except ValueError:
        pass   # the values were emptied under the counts: a Python error is a fair answer


class EmptyingKey:
    """A stored key whose class lookup empties every list holding the pairs it sits in."""

    def __init__(self, value):
        self.value = value

    @property
    def __class__(self):
        import gc

        for pair in [p for p in gc.get_referrers(self) if isinstance(p, tuple)]:
            empty_lists_holding(pair)
        return EmptyingKey

    def __float__(self):
        return self.value

    def __str__(self):
        return str(self.value)

    __hash__ = object.__hash__


class EmptyingRanges(list):
    """A stored list of ranges whose iteration empties every list holding the pairs it sits in."""

    def __iter__(self):
        import gc

        for pair in [p for p in gc.get_referrers(self) if isinstance(p, tuple)]:
            empty_lists_holding(pair)
        return list.__iter__(self)


@pytest.mark.parametrize("make", [
    lambda: stored(NumericRangeConstraint, ["x"], {"ranges": {EmptyingKey(0.0): 10, "1.0": 10, "5.0": 10}}),
    lambda: stored(CategoricalNumericRangeConstraint, ["s", "x"],
                   {"source_column": "s", "target_column": "x",
                    "ranges": {"z": EmptyingRanges([{"min": 0, "max": 1, "count": 5}]),
                               "a": [{"min": 0, "max": 1, "count": 5}], "b": [{"min": 0, "max": 1, "count": 5}]}}),
])
def test_stored_pairs_whose_keys_empty_the_list_of_pairs(make):
    payload = pd.DataFrame({"s": ["a", "b", "0.0"], "x": [0.5, 9.0, 9.0]})
    try:
        make().check_violations(payload)
    except (TypeError, ValueError):
        pass   # a key that is no number or text may be refused; it must not be read after it is gone
