"""Caller input that the native roads must take as the plain pandas and jenkspy steps do: ranges whose two
bounds both fail, texts holding NUL, columns that natural breaks cannot take exactly, pair-like results
of other types than tuples."""
import types

import jenkspy
import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils import chartmate
from service.runtime.indirect_bias.utils.chartmate import MappingUtil as M
from service.runtime.indirect_bias.utils.kinfinder import CoRelationsUtil
from service.runtime.indirect_bias.utils.proxytilt import IndirectBiasUtil as U


class PlainRecords(U):
    """The per-value road: a record builder that is not the class's own."""

    @classmethod
    def get_attr_value_disribution(cls, *args):
        return super().get_attr_value_disribution(*args)


def failure(call):
    try:
        call()
    except Exception as error:
        return type(error), str(error)
    return None


def config(attribute, group, correlations):
    return {"parameters": {"features": [{"feature": attribute, "correlated_minority": [
        {"feature_value": group, "correlations": correlations}]}]}}


# Both bounds fail: (column, range). The steps' error is the lower bound's.
BOTH_FAIL = [
    (pd.Series(["n/a"] * 4, dtype=object), [0, 1]),              # '>=' not supported, not '<='
    (pd.Series([1, 2, 3, 4], dtype="int64"), ["q", [1, 2]]),     # invalid comparison, not "Lengths must match"
]


@pytest.mark.parametrize("column,bounds", BOTH_FAIL)
def test_range_errors_are_the_lower_bounds(column, bounds):
    expected = failure(lambda: (column >= bounds[0]) & (column <= bounds[1]))
    assert expected is not None
    frame = pd.DataFrame({"p": ["a"] * 4, "c": ["x"] * 4, "y": column})
    one_value = config("p", "a", [{"feature": "c", "values": [{"feature_value": "x"}]}])
    label = {"class_label": "y", "favourable_class": [bounds], "unfavourable_class": []}
    for util in (U, PlainRecords):
        assert failure(lambda: util.compute_correlated_attr_distribution(frame, one_value, label, "p", "a")) == expected
    assert failure(lambda: U.get_attr_value_disribution(frame, "x", bounds, "y", True, 100.0)) == expected
    # the same range as a group and as a stored value of a correlated attribute
    groups = pd.DataFrame({"p": column, "c": ["x"] * 4, "y": [1] * 4})
    assert failure(lambda: M.get_indirect_majority_minority_for_numerical_attr(groups, "p", ["c"], [bounds], [])) \
        == expected
    assert failure(lambda: M.get_bins_mapping(pd.DataFrame({"c": column}), "c", [bounds])) == expected
    if column.dtype == np.int64:
        plain = {"class_label": "y", "favourable_class": [1], "unfavourable_class": []}
        assert failure(lambda: U.compute_correlated_attr_distribution(groups, config("p", bounds, []), plain, "p",
                                                                      bounds)) == expected
        stored = config("c", "x", [{"feature": "p", "values": [{"feature_value": bounds}]}])
        for util in (U, PlainRecords):
            assert failure(lambda: util.compute_correlated_attr_distribution(groups, stored, plain, "c", "x")) \
                == expected


@pytest.mark.parametrize("texts,values,counts", [
    # stored value "x": only the record that holds exactly "x" is counted
    (["x", "x\x00y"], ["x"], [("x", 1, 50.0)]),
    (["x\x00y", "x", "x\x00y", "x\x00z"], ["x", "x\x00y", "x\x00"], [("x", 1, 25.0), ("x\x00y", 2, 50.0)]),
    (["", "\x00", "\x00"], ["", "\x00"], [("", 1, 33.0), ("\x00", 2, 67.0)]),
])
def test_texts_holding_nul_are_their_own_values(texts, values, counts):
    frame = pd.DataFrame({"p": ["a"] * len(texts), "c": pd.Series(texts, dtype=object), "y": [1] * len(texts)})
    cfg = config("p", "a", [{"feature": "c", "values": [{"feature_value": v} for v in values]}])
    inputs = {"class_label": "y", "favourable_class": [1], "unfavourable_class": []}
    for util in (U, PlainRecords):
        got = util.compute_correlated_attr_distribution(frame, cfg, inputs, "p", "a")["c"]
        assert [(r["correlated_feature_value"], r["count"], r["total_rows_percent"]) for r in got] == counts


def breaks_through_jenkspy():
    """jenkspy's own function behind another object: natural breaks then always call it as given."""
    return types.SimpleNamespace(jenks_breaks=lambda values, n_classes: jenkspy.jenks_breaks(values, n_classes))


BIG = 2**53
COLUMNS = [
    (pd.Series([BIG, BIG + 1, BIG + 2, BIG + 3, BIG + 5, BIG + 9], dtype="Int64"), 3),     # beyond 2**53
    (pd.Series([BIG, BIG + 1, BIG + 2, BIG + 3, BIG + 5, BIG + 9], dtype="uint64"), 3),
    (pd.Series([3, 1, 4, 1, 5, 9, 2, 6], dtype="Int64"), 3),
    (pd.Series([3, 1, 4, 1, 5, 9, 2, 6], dtype="int32"), 3),
    (pd.Series([3, 1, 4, 1, 5, 9, 2, 6], dtype="uint32"), 4),
    (pd.Series([0.1, 2.5, 0.3, 7.25, 9.5, 1.125], dtype="float32"), 3),
    (pd.Series([True, False, True, True], dtype=bool), 2),
    (pd.Series(pd.to_datetime(["2020-01-01", "2021-01-01", "2022-06-01", "2023-01-01"])), 2),
]


@pytest.mark.parametrize("column,classes", COLUMNS, ids=lambda x: str(getattr(x, "dtype", x)))
def test_bins_of_other_dtypes_are_jenkspys(monkeypatch, column, classes):
    frame = pd.DataFrame({"c": column})
    native = failure(lambda: M.get_bins_mapping(frame, "c", bins_count=classes)) or \
        M.get_bins_mapping(frame, "c", bins_count=classes)
    monkeypatch.setattr(chartmate, "jenkspy", breaks_through_jenkspy())
    through = failure(lambda: M.get_bins_mapping(frame, "c", bins_count=classes)) or \
        M.get_bins_mapping(frame, "c", bins_count=classes)
    assert native == through


class Items(dict):
    def __init__(self, items):
        super().__init__()
        self._items = items

    def items(self):
        return iter(self._items)


class BinsByWalk:
    """A bins map without __contains__: Python's `in` walks its names."""

    def __iter__(self):
        return iter(["a"])

    def __getitem__(self, name):
        return [[3, 4]]


class BinsAnswering(BinsByWalk):
    """A bins map whose answer to `in` has a truth value that fails."""

    def __contains__(self, name):
        class Answer:
            def __bool__(self):
                raise ValueError("truth of the caller's answer")

        return Answer()


@pytest.mark.parametrize("bins_map, expected", [
    (BinsByWalk(), [{"feature": "a", "values": [{"feature_value": [3, 4], "relative_weight": 0.5}]}]),
    (BinsAnswering(), (ValueError, "truth of the caller's answer")),
], ids=["walked", "answer without truth"])
def test_bins_map_is_asked_as_python_asks(bins_map, expected):
    df = pd.DataFrame({"a": [1, 2, 3, 4]})
    assert (failure(lambda: M.get_mapping_for_co_related_attributes(df, ["a"], bins_map)) or
            M.get_mapping_for_co_related_attributes(df, ["a"], bins_map)) == expected


@pytest.mark.parametrize("items", [
    [["a", 0.5], ("b", 0.25)],   # lists unpack as pairs do
    [("a", 0.5, 1)],
    [("a",)],
    [7],
])
def test_pairs_unpack_as_python_does(items):
    def steps():
        return [{"feature_value": k, "relative_weight": v} for k, v in Items(items).items()]

    expected = failure(steps) or steps()
    assert (failure(lambda: M.get_formatted_correlation_values(Items(items))) or
            M.get_formatted_correlation_values(Items(items))) == expected
    renamed = expected if isinstance(expected, tuple) else [
        {"feature": e["feature_value"], "correlation_value": e["relative_weight"]} for e in expected]
    assert (failure(lambda: CoRelationsUtil.get_co_relation_information(Items(items))) or
            CoRelationsUtil.get_co_relation_information(Items(items))) == renamed


@pytest.mark.parametrize("result,error", [
    (None, (TypeError, "cannot unpack non-iterable NoneType object")),
    ([[0.6, 0.4]], (ValueError, "not enough values to unpack (expected 2, got 1)")),
    ([[0.6, 0.4], 0.9, 1], (ValueError, "too many values to unpack (expected 2)")),
    ([[0.6, 0.4], 0.9], None),
])
def test_coefficient_results_unpack_as_python_does(result, error):
    class Odd(CoRelationsUtil):
        @classmethod
        def find_correlation_coefficient(cls, *args):
            return result

    frame = pd.DataFrame({"pa": ["a", "b"] * 5, "t": [0, 1] * 5, "f0": range(10), "f1": range(10)})
    assert failure(lambda: Odd.find_co_related_attributes(frame, "pa", "t")) == error


def test_pre_processing_result_unpacks_as_python_does():
    class Short(CoRelationsUtil):
        @classmethod
        def pre_processing_df(cls, *args):
            return [1, 2]

    frame = pd.DataFrame({"pa": ["a", "b"], "t": [0, 1]})
    assert failure(lambda: Short.find_co_related_attributes(frame, "pa", "t")) == (
        ValueError, "not enough values to unpack (expected 3, got 2)")


def test_values_list_emptied_while_read():
    holder = []

    class Clearing(dict):
        def get(self, key, default=None):
            holder.clear()  # drops the list's references to its entries
            return super().get(key, default)

    holder.extend([Clearing(feature_value="x"), Clearing(feature_value="y")])
    frame = pd.DataFrame({"p": ["a"] * 2, "c": ["x", "y"], "y": [1, 1]})
    cfg = config("p", "a", [{"feature": "c", "values": holder}])
    inputs = {"class_label": "y", "favourable_class": [1], "unfavourable_class": []}
    got = U.compute_correlated_attr_distribution(frame, cfg, inputs, "p", "a")["c"]
    assert [(r["correlated_feature_value"], r["count"]) for r in got] == [("x", 1)]
