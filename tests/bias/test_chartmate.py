import json
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils import chartmate
from service.runtime.indirect_bias.utils.chartmate import MappingUtil
from service.runtime.indirect_bias.utils.proxytilt import IndirectBiasUtil


@pytest.fixture
def fixed_breaks(monkeypatch):
    """Replaces natural breaks by given ones, to pin the bin rule."""
    def use(breaks):
        monkeypatch.setattr(chartmate.jenkspy, "jenks_breaks", lambda values, nb_class: list(breaks))
    return use


def values_of(entries):
    return [(e["feature_value"], e["relative_weight"]) for e in entries]


def test_int_bins_cover_every_row(fixed_breaks):
    fixed_breaks([10, 20, 30, 40, 50])
    df = pd.DataFrame({"a": [10, 10, 15, 20, 21, 35, 41, 50]})
    got = MappingUtil.get_bins_mapping(df, "a")
    assert values_of(got) == [([10, 20], 0.5), ([21, 30], 0.125), ([31, 40], 0.125), ([41, 50], 0.25)]
    assert all(type(b) is int for e in got for b in e["feature_value"])


def test_float_bins_start_at_the_first_value_above_the_break(fixed_breaks):
    fixed_breaks([2.0, 3.5, 7.25, 9.0, 12.0])
    df = pd.DataFrame({"a": [2.0, 2.5, 3.5, 3.75, 7.25, 7.3, 9.0, 9.01, 12.0, 11.0]})
    got = MappingUtil.get_bins_mapping(df, "a")
    assert values_of(got) == [([2.0, 3.5], 0.3), ([3.75, 7.25], 0.2), ([7.3, 9.0], 0.2), ([9.01, 12.0], 0.3)]


def test_float_attribute_spanning_less_than_one_gets_bins():
    df = pd.DataFrame({"a": [0.1, 0.12, 0.3, 0.31, 0.5, 0.52, 0.7, 0.9]})
    got = MappingUtil.get_bins_mapping(df, "a")
    assert len(got) == 4 and sum(w for _, w in values_of(got)) == pytest.approx(1.0)


def test_fewer_distinct_values_than_classes_give_one_bin_per_value():
    df = pd.DataFrame({"kids": [0, 1, 2, 1, 0] * 10, "x": [0.5, 0.5, 1.5, 1.5, 1.5] * 10})
    assert values_of(MappingUtil.get_bins_mapping(df, "kids")) == [([0, 0], 0.4), ([1, 1], 0.4), ([2, 2], 0.2)]
    assert values_of(MappingUtil.get_bins_mapping(df, "x")) == [([0.5, 0.5], 0.4), ([1.5, 1.5], 0.6)]
    assert MappingUtil.get_numerical_bins(df, ["kids"], 10)["kids"] == [[0, 0], [1, 1], [2, 2]]


@pytest.mark.parametrize("dtype, bound", [
    ("int64", int), ("Int64", int), ("uint64", int), ("UInt64", int), ("Int8", int), ("boolean", int),
    ("uint32", int), ("bool", int), ("Float64", float), ("float128", float),
])
def test_one_bin_per_value_on_every_numeric_dtype(dtype, bound):
    # jenkspy itself refuses these columns for having fewer distinct values than classes.
    df = pd.DataFrame({"a": pd.Series([0, 0, 1, 1, 1]).astype(dtype)})
    got = values_of(MappingUtil.get_bins_mapping(df, "a"))
    assert got == [([0, 0], 0.4), ([1, 1], 0.6)]
    assert all(type(b) is bound for fv, _ in got for b in fv)


def test_one_bin_per_value_keeps_unsigned_values_beyond_doubles():
    column = pd.Series([2**64 - 1, 2**64 - 1, 2**63, 5, 5], dtype="uint64")
    assert values_of(MappingUtil.get_bins_mapping(pd.DataFrame({"a": column}), "a")) == \
        [([5, 5], 0.4), ([2**63, 2**63], 0.2), ([2**64 - 1, 2**64 - 1], 0.4)]


I64, U64, F64, F32 = np.iinfo(np.int64), np.iinfo(np.uint64), np.finfo(np.float64), np.finfo(np.float32)
SAME_VALUES = [  # values, their plain dtype, other dtypes that hold exactly those values
    ([0, 1, 2, 3, 5, 8, 13, 21], "int64", ["int8", "int16", "int32", "uint8", "uint16", "uint32", "uint64", "Int8",
                                           "Int32", "Int64", "UInt8", "UInt64", "Sparse[int64]", "object"]),
    ([-128, -127, -1, 0, 1, 126, 127, 127], "int64", ["int8", "Int8", "Sparse[int8]", "object"]),
    ([I64.min, I64.min + 1, -1, 0, 1, I64.max - 1, I64.max], "int64", ["Int64", "Sparse[int64]", "object"]),
    ([0, 1, 2**63, 2**63 + 1, U64.max - 1, U64.max], "uint64", ["UInt64", "Sparse[uint64]", "object"]),
    ([True, False, True, True, False, True], "bool", ["boolean", "Sparse[bool]", "object"]),
    ([0.1, 0.2, 0.5, 0.9, 1.3, 5.0, 5.5, 7.25], "float64", ["Float64", "float128", "Sparse[float64]", "object"]),
    ([1.0, 2.0, 3.0, 2.0**60, 2.0**60 + 256], "float64", ["Float64", "float128", "object"]),
    ([1.0, 2.0, 3.0, 4.0, 5.0, 1e300], "float64", ["Float64", "float128", "object"]),
    ([-F64.max, -1e300, -1.0, 5e-324, F64.tiny, 1.0, 1e300, F64.max], "float64",
     ["Float64", "float128", "Sparse[float64]", "object"]),
    ([0.1, 0.2, 0.5, 0.9, 1.3, 5.0, 5.5, 7.25], "float32", ["Float32", "Sparse[float32]"]),
    ([-F32.max, -1.0, F32.tiny, 1.0, 3e38, F32.max], "float32", ["Float32", "float64", "Float64", "float128"]),
    ([-65504.0, -1.0, 0.0009765625, 1.0, 1000.0, 65504.0], "float16", ["float32", "float64", "Float64", "float128"]),
]


def column_of(values, dtype):
    if dtype == "object":
        return pd.Series(list(values), dtype=object)
    return pd.Series(values).astype(dtype)


def check_bins(values, mapped):
    """Weights of the exact bins sum to 1, and the written bounds hold every row once."""
    assert sum(e["relative_weight"] for e in mapped) == pytest.approx(1, abs=5e-4)
    written = [e["feature_value"] for e in mapped]
    values = np.asarray(values)
    hits = sum(((values >= lo) & (values <= hi)).astype(int) for lo, hi in written)
    assert (hits == 1).all(), (written, values)


@pytest.mark.parametrize("values, plain, others", SAME_VALUES, ids=lambda x: str(x)[:24])
def test_the_same_values_get_the_same_bins_in_every_dtype(values, plain, others):
    plain_column = column_of(values, plain)
    expected = MappingUtil.get_bins_mapping(pd.DataFrame({"a": plain_column}), "a", bins_count=3)
    check_bins(plain_column, expected)
    written = json.dumps(expected)  # plain values: the same text, ints staying ints
    for dtype in others:
        column = column_of(plain_column.to_list(), dtype) if dtype == "object" else plain_column.astype(dtype)
        got = MappingUtil.get_bins_mapping(pd.DataFrame({"a": column}), "a", bins_count=3)
        assert json.dumps(got) == written, dtype


MISSING = "^Column 'a' cannot be binned by natural breaks: it holds missing values; fill or drop them first$"
NOT_NUMBERS = "^Column 'a' cannot be binned by natural breaks: it holds values that are not numbers, such as 'x' \\(str\\)$"
FINITE = "^All values have to be finite$"


@pytest.mark.parametrize("column, error, message", [
    (pd.Series([1.0, None, 3.0, 4.0, 5.0, 6.0], dtype="Float64"), TypeError, MISSING),
    (pd.Series([1.0, None, 3.0, 4.0, 5.0, 6.0], dtype="Float32"), TypeError, MISSING),
    (pd.Series([1, None, 3, 4, 5, 6], dtype="Int64"), TypeError, MISSING),
    (pd.Series([1, None, 3, 4, 5, 6], dtype="UInt64"), TypeError, MISSING),
    (pd.Series([True, None, False, True, True], dtype="boolean"), TypeError, MISSING),
    (pd.Series([1, pd.NA, 3, 4, 5, 6], dtype=object), TypeError, MISSING),
    # a missing value that NumPy holds as NaN keeps jenkspy's own error
    (pd.Series([1.0, np.nan, 3.0, 4.0, 5.0, 6.0], dtype="float128"), ValueError, FINITE),
    (pd.Series([1.0, np.nan, 3.0, 4.0, 5.0, 6.0], dtype="Sparse[float64]"), ValueError, FINITE),
    (pd.Series([1, None, 3, 4, 5, 6], dtype=object), ValueError, FINITE),
    # values that are not numbers
    (pd.Series([1.5, "x", 3.0], dtype=object), TypeError, NOT_NUMBERS),
    (pd.Series(["x", "y", "z", "x"], dtype=object), TypeError, NOT_NUMBERS),
    (pd.Series(["x", "y", "z"], dtype="string"), TypeError, NOT_NUMBERS),
    (pd.Series(["x", "y", "z", "x"], dtype="category"), TypeError, NOT_NUMBERS),
    (pd.Series([1, None, "x"], dtype=object), TypeError,
     "^Column 'a' cannot be binned by natural breaks: it holds missing values and values that are not numbers, "
     "such as 'x' \\(str\\)$"),
], ids=lambda x: str(x.dtype) if isinstance(x, pd.Series) else getattr(x, "__name__", "text"))
def test_refused_columns_name_the_column_and_the_reason(column, error, message):
    with pytest.raises(error, match=message):
        MappingUtil.get_bins_mapping(pd.DataFrame({"a": column}), "a", bins_count=3)


def test_refusal_messages_survive_hostile_labels_and_values():
    class NoRepr:
        def __repr__(self):
            raise RuntimeError("no repr")

    for label, column, text in [
        (7, ["x", 2, 3], "Column 7 "),
        ("a\ud800", ["x", 2, 3], "Column 'a\\ud800' "),
        ("a", [1, "\ud800" * 100, 3], "such as '\\ud800"),
        ("a", [1, NoRepr(), 3], "such as <NoRepr object> (NoRepr)"),
    ]:
        with pytest.raises(TypeError) as refused:
            MappingUtil.get_bins_mapping(pd.DataFrame({label: pd.Series(column, dtype=object)}), label, bins_count=2)
        assert text in str(refused.value) and len(str(refused.value)) < 200


@pytest.mark.parametrize("values", [
    ["1", "1.0000000000000000001", "1.0000000000000000002", "1.0000000000000000003", "2", "2.0000000000000000002"],
    ["-1.1e4932", "-1e4000", "1", "2", "1e4000", "2e4000", "1.1e4932"],
    ["1e-4931", "2e-4931", "3e-4931", "1e-4000", "1", "1e4000"],
])
def test_values_only_long_doubles_hold_are_binned(values):
    column = pd.Series(np.array(values, dtype=np.longdouble))
    mapped = MappingUtil.get_bins_mapping(pd.DataFrame({"a": column}), "a", bins_count=3)
    assert len(mapped) == 3 and sum(e["relative_weight"] for e in mapped) == pytest.approx(1, abs=5e-4)
    json.dumps(mapped)
    # written as plain floats, each bin keeps its rows (bins that no double tells apart share bounds)
    for lo, hi in (e["feature_value"] for e in mapped):
        assert type(lo) is float and type(hi) is float
    hits = sum(((column >= lo) & (column <= hi)).astype(int) for lo, hi in (e["feature_value"] for e in mapped))
    assert (hits >= 1).all()


def test_large_finite_values_do_not_crash_the_interpreter():
    # In a child interpreter: a crash there fails this test instead of ending the run.
    code = """if True:
        import numpy as np, pandas as pd
        from service.runtime.indirect_bias.utils.chartmate import MappingUtil
        for column in (pd.array([1.0, 2.0, 3.0, 4.0, 5.0, 1e300], dtype="Float64"),
                       np.array([1.0, 2.0, 3.0, 4.0, 5.0, 1e300], dtype=np.longdouble),
                       np.array([1, 2, 3, 4, 5, 1e300], dtype=complex)):
            print(MappingUtil.get_bins_mapping(pd.DataFrame({"a": column}), "a", bins_count=3)[-1])
    """
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[:2] == ["{'feature_value': [1e+300, 1e+300], 'relative_weight': 0.1667}"] * 2


def test_every_row_in_exactly_one_bin_on_random_data():
    rng = np.random.default_rng(11)
    for values in (rng.integers(0, 50, 400), rng.normal(0, 1, 400).round(4), rng.exponential(3, 400)):
        df = pd.DataFrame({"a": values})
        bins = MappingUtil.get_numerical_bins(df, ["a"], 4)["a"]
        hits = sum(((df["a"] >= lo) & (df["a"] <= hi)).astype(int) for lo, hi in bins)
        assert (hits == 1).all()


def test_given_bins_and_row_threshold():
    df = pd.DataFrame({"a": [1, 2, 3, 4]})
    assert MappingUtil.get_bins_mapping(df.head(3), "a") == []
    assert values_of(MappingUtil.get_bins_mapping(df, "a", bins=[[1, 2], [5, 9]])) == [([1, 2], 0.5)]
    mapping = MappingUtil.get_mapping_for_co_related_attributes(df, ["a"], {"a": [[3, 4]]})
    assert mapping == [{"feature": "a", "values": [{"feature_value": [3, 4], "relative_weight": 0.5}]}]


def test_value_shares_of_other_attributes():
    cats = list("abcdefghijkl")
    df = pd.DataFrame({
        "c": cats * 2 + ["a", "b", None, None],
        "b": [True, False] * 14,
        "i32": np.array([1, 2] * 14, dtype="int32"),
        "cat": pd.Categorical(["x"] * 28, categories=["x", "y"]),
    })
    mapping = MappingUtil.get_mapping_for_co_related_attributes(df, ["c", "b", "i32", "cat"])
    c_values = values_of(mapping[0]["values"])
    assert len(c_values) == 10 and c_values[:2] == [("a", 0.1071), ("b", 0.1071)]
    assert [v for v, _ in c_values[2:]] == list("cdefghij")
    assert values_of(mapping[1]["values"]) == [(True, 0.5), (False, 0.5)]
    assert values_of(mapping[2]["values"]) == [(1, 0.5), (2, 0.5)]
    assert values_of(mapping[3]["values"]) == [("x", 1.0)]
    tiny = pd.DataFrame({"c": ["rare"] + ["common"] * 30000})
    assert values_of(MappingUtil.get_mapping_for_co_related_attributes(tiny, ["c"])[0]["values"]) == [("common", 1.0)]


def test_group_operations():
    df = pd.DataFrame({"sex": ["m", "f", "m", "m", "f", "m"], "age": [20, 30, 40, 50, 60, 70],
                       "job": ["a", "b", "a", "c", "b", "a"]})
    majority = ["m", "m"]
    maj, mino = MappingUtil.get_indirect_majority_minority_for_categorical_attr(df, "sex", ["job", "age"], majority,
                                                                               ["f", "x"])
    assert maj[0] == maj[1] and maj[0]["feature_value"] is majority[0]
    assert maj[0]["correlations"][0] == {"feature": "job", "values": [{"feature_value": "a", "relative_weight": 0.75},
                                                                      {"feature_value": "c", "relative_weight": 0.25}]}
    assert len(maj[0]["correlations"][1]["values"]) == 4  # 4 rows: natural breaks with 4 classes
    assert mino[0]["correlations"][1] == {"feature": "age", "values": []}  # 2 rows: too few for bins
    assert mino[1] == {"feature_value": "x", "correlations": [{"feature": "job", "values": []},
                                                              {"feature": "age", "values": []}]}
    group = [15, 45]
    maj, mino = MappingUtil.get_indirect_majority_minority_for_numerical_attr(df, "age", ["job"], [group], [])
    assert maj == [{"feature_value": group, "correlations": [{"feature": "job", "values": [
        {"feature_value": "a", "relative_weight": 0.6667}, {"feature_value": "b", "relative_weight": 0.3333}]}]}]
    assert mino == []
    with pytest.raises(TypeError):
        MappingUtil.get_indirect_majority_minority_for_categorical_attr(df, "sex", ("job",), ["m"], [])
    with pytest.raises(KeyError):
        MappingUtil.get_indirect_majority_minority_for_categorical_attr(df, "sex", ["nope"], ["m"], [])


def test_subclass_replacements_take_effect():
    class Mine(MappingUtil):
        @classmethod
        def get_formatted_correlation_values(cls, correlation_values):
            return sorted(correlation_values)

    df = pd.DataFrame({"p": [1, 1], "c": ["b", "a"]})
    maj, _ = Mine.get_indirect_majority_minority_for_categorical_attr(df, "p", ["c"], [1], [])
    assert maj[0]["correlations"][0]["values"] == ["a", "b"]


def test_written_float_bounds_never_overlap():
    train = pd.DataFrame({"s": ["f"] * 4, "h": [1.036, 1.042, 1.05, 1.05]})
    maj, _ = MappingUtil.get_indirect_majority_minority_for_categorical_attr(train, "s", ["h"], ["f"], [])
    assert values_of(maj[0]["correlations"][0]["values"]) == [([1.036, 1.04], 0.25), ([1.042, 1.042], 0.25),
                                                               ([1.05, 1.05], 0.5)]
    config = {"parameters": {"features": [{"feature": "s", "majority": ["f"], "correlated_majority": maj}]}}
    inputs = {"class_label": "y", "favourable_class": ["ok"], "unfavourable_class": []}
    payload = pd.DataFrame({"s": ["f"] * 3, "h": [1.04, 1.036, 1.05], "y": ["ok"] * 3})
    got = IndirectBiasUtil.compute_correlated_attr_distribution(payload, config, inputs, "s", "f", True)["h"]
    assert [(r["correlated_feature_value"], r["count"]) for r in got] == [([1.036, 1.04], 2), ([1.05, 1.05], 1)]
    # bins given by the caller are written by the same rule
    bins = [[1.0, 1.036], [1.042, 2.0]]
    assert [e["feature_value"] for e in MappingUtil.get_bins_mapping(train, "h", bins=bins)] == [[1.0, 1.04],
                                                                                                [1.042, 2.0]]


def written_bins_hold_every_row_once(values, written, exact):
    lows, highs = np.array([b[0] for b in written]), np.array([b[1] for b in written])
    assert (lows[1:] > highs[:-1]).all(), written  # ascending, no two bins share a value
    hits = sum(((values >= lo) & (values <= hi)).astype(int) for lo, hi in written)
    assert (hits == 1).all(), (written, values[hits != 1])
    for (lo, hi), (elo, ehi) in zip(written, exact):  # each bound is exact or the exact one to 2 decimals
        assert lo in (elo, round(float(elo), 2)) and hi in (ehi, round(float(ehi), 2))


def test_written_float_bins_on_random_data():
    rng = np.random.default_rng(5)
    rounded = 0
    for case in range(300):
        n = int(rng.integers(4, 60))
        scale = float(rng.choice([0.01, 0.05, 0.3, 3.0]))
        values = (1 + rng.normal(0, scale, n)).round(int(rng.integers(2, 5)))
        df = pd.DataFrame({"a": values})
        exact = MappingUtil.get_numerical_bins(df, ["a"], 4)["a"]
        mapped = MappingUtil.get_bins_mapping(df, "a")
        written = [e["feature_value"] for e in mapped]
        assert len(written) == len(exact), case  # every natural bin holds rows
        written_bins_hold_every_row_once(values, written, exact)
        rounded += sum(w != list(map(float, e)) for w, e in zip(written, exact))
        if n > 4:  # the outcome distributions write a group's own bins by the same rule
            distinct = IndirectBiasUtil.get_distinct_attribute_values(df, "a")
            written_bins_hold_every_row_once(values, [e["feature_value"] for e in distinct], exact)
        # bins of the whole column written for a part of it
        part = df.sample(frac=0.5, random_state=case)
        if len(part) >= 4:
            given = MappingUtil.get_mapping_for_co_related_attributes(part, ["a"], {"a": exact})[0]["values"]
            kept = [b for b in exact if ((part["a"] >= b[0]) & (part["a"] <= b[1])).any()]
            written_bins_hold_every_row_once(part["a"].to_numpy(), [e["feature_value"] for e in given], kept)
    assert rounded > 100  # two decimals stay the rule wherever they fit
