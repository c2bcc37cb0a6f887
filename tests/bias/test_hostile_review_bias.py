"""Caller frames, columns, masks and texts met by the indirect-bias utilities."""
import types

import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils.proxytilt import IndirectBiasUtil

ROWS = 5000


class Shrinker:
    """A label equal to nothing whose first comparison shrinks `target`'s array."""

    def __init__(self, target):
        self.target, self.fired = target, False

    def __eq__(self, other):
        if not self.fired:
            self.fired = True
            self.target[0].resize((1,), refcheck=False)
            np.ones(ROWS * 8)
        return False

    __hash__ = object.__hash__


def hostile_frame(column, series):
    """A frame whose selections stay of its kind and whose `column` is `series`."""

    class Frame(pd.DataFrame):
        @property
        def _constructor(self):
            return Frame

        def __getitem__(self, key):
            if isinstance(key, str) and key == column:
                return series
            return super().__getitem__(key)

    return Frame


def numeric_case(held):
    values = np.arange(ROWS, dtype=np.int64)
    held.append(values)

    class Column(pd.Series):
        def to_numpy(self, *args, **kwargs):
            return values

    return Column(values.copy()), [0, ROWS]


def mask_case(held):
    flags = np.ones(ROWS, dtype=bool)
    held.append(flags)

    class Mask(pd.Series):
        def to_numpy(self, *args, **kwargs):
            return flags

    class Column(pd.Series):
        def __eq__(self, other):
            return Mask(flags.copy())

    return Column(["x"] * ROWS, dtype=object), "x"


@pytest.mark.parametrize("make", [numeric_case, mask_case], ids=["numeric column", "value mask"])
def test_arrays_resized_by_a_label_comparison_count_as_given(make):
    held = []
    series, value = make(held)
    frame = hostile_frame("c", series)({"g": ["a"] * ROWS, "c": series.to_list(), "y": ["ok"] * ROWS})
    cfg = {"parameters": {"features": [{"feature": "g", "correlated_minority": [
        {"feature_value": "a", "correlations": [{"feature": "c", "values": [{"feature_value": value}]}]}]}]}}
    shrink = Shrinker(held)
    inputs = {"class_label": "y", "favourable_class": [shrink], "unfavourable_class": ["ok"]}
    got = IndirectBiasUtil.compute_correlated_attr_distribution(frame, cfg, inputs, "g", "a")
    assert shrink.fired
    assert [(r["label"], r["count"]) for r in got["c"]] == [("ok", ROWS)]


class PlainRecords(IndirectBiasUtil):
    """The record builder replaced by a call of the class's own: every value is tested by comparison."""

    @classmethod
    def get_attr_value_disribution(cls, *args):
        return super().get_attr_value_disribution(*args)


@pytest.mark.parametrize("dtype", ["object", "string"])
@pytest.mark.parametrize("texts, values", [
    (["x\ud800", "x", "y\ud800", "x\ud800"], None),  # values found in the group rows
    (["x\ud800", "x", "y\ud800", "x\ud800"], ["x\ud800", "x"]),
    (["x", "x\0y", "x\0z", "x"], ["x", "x\0y"]),
])
def test_texts_that_are_no_c_strings_count_as_compared(texts, values, dtype, text_table_refuses_surrogates):
    frame = pd.DataFrame({"g": ["a"] * 4, "c": pd.Series(texts, dtype=dtype), "y": ["ok", "no", "ok", "ok"]})
    correlation = {"feature": "c"}
    if values is not None:
        correlation["values"] = [{"feature_value": v} for v in values]
    cfg = {"parameters": {"features": [{"feature": "g", "correlated_minority": [
        {"feature_value": "a", "correlations": [correlation]}]}]}}
    inputs = {"class_label": "y", "favourable_class": ["ok"], "unfavourable_class": ["no"]}
    native = IndirectBiasUtil.compute_correlated_attr_distribution(frame, cfg, inputs, "g", "a")
    assert native == PlainRecords.compute_correlated_attr_distribution(frame, cfg, inputs, "g", "a")
    assert {r["correlated_feature_value"] for r in native["c"]} == set(values or texts)


@pytest.mark.parametrize("plain, expected", [
    (["x", "y", "x", "z", "y", "w"], [1, 2, 1, 3, 2, 0]),
    (["x", "y", "x", None, "z", 1, "y", "w"], [2, 3, 2, -1, 4, 0, 3, 1]),
])
def test_category_codes_of_texts_with_lone_surrogates(plain, expected, text_table_refuses_surrogates):
    from service.runtime.indirect_bias.utils.kinfinder import CoRelationsUtil

    def codes(texts):
        frame = pd.DataFrame({"p": texts, "n": range(len(texts)), "t": [0, 1] * (len(texts) // 2)})
        return CoRelationsUtil.pre_processing_df(frame, "p", "t")[0]["p"].tolist()

    assert codes([t + "\ud800" if isinstance(t, str) else t for t in plain]) == codes(plain) == expected


@pytest.mark.parametrize("city", [["n\ud800", "s\ud800"], ["n", "s"]], ids=["lone surrogates", "ordinary"])
def test_a_label_shared_by_text_columns_fails_as_pandas_does(city, text_table_refuses_surrogates):
    # Rows from json.loads and a renamed column: the label selects a frame, which has no category codes.
    from service.runtime.indirect_bias.utils.kinfinder import CoRelationsUtil

    df = pd.DataFrame({"a": city * 20, "b": ["x", "y"] * 20, "age": np.arange(40, dtype=float), "y": ["ok", "no"] * 20})
    df.columns = ["city", "city", "age", "y"]
    with pytest.raises(AttributeError, match="'DataFrame' object has no attribute 'cat'"):
        CoRelationsUtil.find_co_related_attributes(df, "age", "y")


@pytest.mark.parametrize("kind", ["zz", "z\ud800"])
def test_group_column_whose_array_gives_an_odd_dtype_kind(kind):
    class Column(pd.Series):
        @property
        def _constructor(self):
            return Column

        @property
        def _constructor_expanddim(self):
            return Frame

        def to_numpy(self, *args, **kwargs):
            return types.SimpleNamespace(dtype=types.SimpleNamespace(kind=kind), ndim=1)

    class Frame(pd.DataFrame):
        @property
        def _constructor(self):
            return Frame

        _constructor_sliced = Column

    frame = Frame({"g": [1, 2, 3], "c": ["x", "y", "x"], "y": ["ok", "no", "ok"]})
    cfg = {"parameters": {"features": [{"feature": "g", "correlated_minority": [
        {"feature_value": [1, 3], "correlations": [{"feature": "c", "values": [{"feature_value": "x"}]}]}]}]}}
    inputs = {"class_label": "y", "favourable_class": ["ok"], "unfavourable_class": ["no"]}
    with pytest.raises(ValueError, match="not one-dimensional"):
        IndirectBiasUtil.compute_correlated_attr_distribution(frame, cfg, inputs, "g", [1, 3])


def test_column_lists_of_the_callers_stay_as_given():
    from service.runtime.indirect_bias.utils.kinfinder import CoRelationsUtil

    class Data:
        """A data set whose columns are a list of the caller's."""

        def __init__(self, frame):
            self.frame, self.columns = frame, list(frame.columns)

        def __getitem__(self, key):
            return self.frame[key]

        def select_dtypes(self, include):
            return self.frame.select_dtypes(include=include)

    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.normal(size=40), "p": rng.normal(size=40), "t": rng.integers(0, 2, 40)})
    data = Data(frame)
    CoRelationsUtil.find_correlation_coefficient(data, "p", "t", "continuous")
    _, headers, _ = CoRelationsUtil.pre_processing_df(data, "p", "t")
    assert headers == ["a", "p"]
    assert data.columns == ["a", "p", "t"]
