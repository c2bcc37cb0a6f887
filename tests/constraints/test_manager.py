"""Constraint manager and in-memory constraint set: typing, learning, JSON round trip, payload checks."""
import json

import numpy as np
import pandas as pd
import pytest

from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType, ConstraintName
from service.core.constraints.entity import DataConstraintSet
from service.core.constraints.manager import DataConstraintMgr

CAT_CAT = ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT
CAT_NUM = ConstraintName.CAT_NUM_DISTRIBUTION_CONSTRAINT
FEATURES = ["amount", "rooms", "zone", "color", "shape", "flag", "ref"]


@pytest.fixture(scope="module")
def training():
    n = 600
    i = np.arange(n)
    color = np.array(["c0", "c1", "c2", "c3", "c4"])[i % 5]
    # c0 never comes with s1: a rare combination once there are enough records
    shape = np.where(color == "c0", "s0", np.where((i // 5) % 2 == 0, "s0", "s1"))
    return pd.DataFrame({
        "amount": 100.0 + (i * 37 % 101) + (i % 5) * 50.0,  # continuous, level depends on color
        "rooms": i % 4 + 1,                                    # integer with few values: discrete
        "zone": i % 3,                                         # integer listed as categorical
        "color": color,
        "shape": shape,
        "flag": i % 2 == 0,                                    # booleans are categorical
        "ref": ["r%d" % k for k in i],                         # all distinct: skipped
        "label": i % 2,
    })


def learn(frame, two_col=True, threshold=0.8, progress_bar=False, debug=False):
    return DataConstraintMgr().learn_constraints(frame, FEATURES, ["zone"], progress_bar,
                                                 enable_two_col_learner=two_col,
                                                 categorical_unique_threshold=threshold, debug=debug)


def names_by_columns(ctrset):
    return {(c.name, tuple(c.columns)) for c in ctrset.constraints.values()}


def test_columns_are_typed_and_over_distinct_columns_skipped(training):
    ctrset = learn(training)
    assert isinstance(ctrset, DataConstraintSet) and ctrset
    types = {name: col.dtype for name, col in ctrset.columns.items()}
    assert types == {"amount": ColumnType.NUMERIC_CONTINUOUS, "rooms": ColumnType.NUMERIC_DISCRETE,
                     "zone": ColumnType.CATEGORICAL, "color": ColumnType.CATEGORICAL,
                     "shape": ColumnType.CATEGORICAL, "flag": ColumnType.CATEGORICAL, "ref": ColumnType.CATEGORICAL}
    assert [n for n, c in ctrset.columns.items() if c.skip_learning] == ["ref"]
    assert all("ref" not in c.columns for c in ctrset.constraints.values())
    # a looser threshold keeps the column
    assert not learn(training, threshold=1.0).columns["ref"].skip_learning


@pytest.mark.parametrize("two_col", [True, False])
def test_learns_single_column_kinds_and_two_column_kinds_only_when_enabled(training, two_col):
    found = names_by_columns(learn(training, two_col=two_col))
    single = {(ConstraintName.VALUESPREAD, ("amount",)), (ConstraintName.VALUESPREAD, ("rooms",)),
              (ConstraintName.LABELSPREAD, ("rooms",)), (ConstraintName.LABELSPREAD, ("zone",)),
              (ConstraintName.LABELSPREAD, ("color",)), (ConstraintName.LABELSPREAD, ("shape",)),
              (ConstraintName.LABELSPREAD, ("flag",))}
    assert single <= found
    two = {f for f in found if f[0] in (CAT_CAT, CAT_NUM)}
    if not two_col:
        assert found == single and not two
        return
    assert (CAT_CAT, ("color", "shape")) in two
    assert (CAT_NUM, ("color", "amount")) in two
    # two-column kinds pair a categorical source with a categorical or numeric target only
    assert all(src in ("zone", "color", "shape", "flag") for _, (src, _t) in two)
    assert (CAT_NUM, ("flag", "amount")) not in two  # boolean keys would not survive JSON
    assert all(c.constraint_learned for c in learn(training, two_col=two_col).constraints.values())


def drifted_payload():
    return pd.DataFrame({
        "scoring_id": ["a", "b", "c", "d", "e"],
        "amount": [150.0, 1e9, 120.0, 5000.0, 160.0],
        "rooms": [1, 2, 3, 4, 2],
        "zone": [0, 1, 2, 7, 1],         # 7 never seen
        "color": ["c0", "c1", "c0", "c2", "c9"],
        "shape": ["s0", "s0", "s1", "s0", "s0"],  # record c: c0 with s1, the rare combination
        "flag": [True, False, True, False, True],
        "ref": ["x", "y", "z", "u", "v"],
    })


def check_all(ctrset, payload):
    result = payload[["scoring_id"]].copy()
    found = {}
    for ctr in ctrset.constraints.values():
        for info in ctr.check_violations(payload, result).values():
            found[(info["code"], tuple(info["columns"]))] = info["message"]
    return found, result


def test_json_round_trip_keeps_the_dictionary_and_the_checks(training):
    ctrset = learn(training)
    stored = json.loads(json.dumps(ctrset.to_json()))
    assert set(stored) >= {"id", "version", "columns", "constraints"}
    assert len(stored["columns"]) == len(FEATURES) and len(stored["constraints"]) == len(ctrset.constraints)

    reread = DataConstraintSet()
    assert not reread and len(reread) == 0
    reread.from_json(stored)
    assert json.loads(json.dumps(reread.to_json())) == stored
    assert {type(c).__name__ for c in reread.constraints.values()} == {
        type(c).__name__ for c in ctrset.constraints.values()}

    payload = drifted_payload()
    before, result_before = check_all(ctrset, payload)
    after, result_after = check_all(reread, payload)
    assert after == before
    pd.testing.assert_frame_equal(result_after, result_before)
    codes = {code for code, _ in after}
    assert {"VKTDD9001E", "VKTDD9002E", "VKTDD9004E", "VKTDD9006E"} <= codes
    assert after[("VKTDD9001E", ("color", "shape"))] == \
        "The values of the color and shape features rarely occur together."
    marked = result_after.set_index("scoring_id").notna()
    assert marked.loc["b"].any() and marked.loc["c"].any() and marked.loc["e"].any()


# pandas reports the hash errors it swallows in its index lookups as unraisable.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_feature_names_whose_hash_fails_raise_that_error(failing):
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0]})
    runs = failing.runs(lambda Text: DataConstraintMgr().learn_constraints(frame, [Text("a")], None, False), "hash")
    # The second hash is the repeated-feature bookkeeping's; where pandas swallows a hash error, the name's
    # ordinary outcome follows (a column name must be an exact str).
    assert runs[1].own_error
    for run in runs:
        assert run.own_error or (isinstance(run.error, TypeError) and "Argument 'name'" in str(run.error)), run
    assert list(DataConstraintMgr().learn_constraints(frame, ["a"], None, False).columns) == ["a"]


@pytest.mark.parametrize("progress_bar, debug, bar_shown, debug_shown", [
    (True, False, True, False), (False, False, False, False), (True, True, False, True)])
def test_progress_bar_and_debug_output(training, capsys, progress_bar, debug, bar_shown, debug_shown):
    learn(training.head(50), progress_bar=progress_bar, debug=debug)
    out = capsys.readouterr()
    text = out.out + out.err
    assert ("Learning constraints" in text) == bar_shown
    assert ("column amount" in text) == debug_shown


def test_empty_categorical_list_and_none_are_the_same(training):
    mgr = DataConstraintMgr()
    a = mgr.learn_constraints(training, ["amount", "color"], None, False)
    b = mgr.learn_constraints(training, ["amount", "color"], [], False)
    assert names_by_columns(a) == names_by_columns(b)
    assert a.columns["color"].dtype == ColumnType.CATEGORICAL


# ----------------------------------------------------------------------------------------------------------
# Texts with a lone surrogate (json.loads gives one for the escape "\ud800")
# ----------------------------------------------------------------------------------------------------------

def plain(value):
    """`value` with each lone surrogate replaced by an ordinary character that sorts the same way among the
    ASCII texts used here."""
    if isinstance(value, str):
        return "".join(chr(ord(c) + 0x2800) if 0xD800 <= ord(c) <= 0xDFFF else c for c in value)
    if isinstance(value, dict):
        return {plain(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(plain(v) for v in value)
    return value


def learnt(ctrset):
    """The dictionary of a set without its generated ids."""
    d = ctrset.to_json()
    return {"columns": d["columns"],
            "constraints": [{k: v for k, v in c.items() if k != "id"} for c in d["constraints"]]}


def surrogate_pairs(n=600):
    """Distinct texts that differ only after their lone surrogate: a source that misses values, a target that
    one source never meets (a rare combination), and an all-distinct column that the threshold skips."""
    i = np.arange(n)
    src = np.array(["c\ud800%d" % (k % 5) for k in i], dtype=object)
    src[1::50] = None
    trgt = np.where((i % 5 == 0) | ((i // 5) % 2 == 0), "s\ud8000", "s\udc001").astype(object)
    return pd.DataFrame({"src": src, "trgt": trgt, "ref": ["r\ud800%d" % k for k in i],
                         "amount": 100.0 + (i * 37 % 101) + (i % 5) * 50.0})


@pytest.mark.parametrize("frame, cats", [
    (lambda: pd.DataFrame(json.loads('[{"city": "a\\ud800", "n": 1}, {"city": "b", "n": 2}, '
                                     '{"city": "a\\ud800", "n": 3}]')), ["city"]),
    (lambda: pd.DataFrame({"s": ["a\ud800", "b", None, "a\ud800", "b", "b"] * 20,
                           "t": ["x", "y", "x", "y", "x", "y"] * 20}), ["s", "t"]),
    (surrogate_pairs, ["src", "trgt", "ref"]),
    (lambda: surrogate_pairs().astype({"src": "string", "trgt": "string", "ref": "string"}), ["src", "trgt", "ref"]),
], ids=["json-rows", "source-with-none", "rare-pairs", "text-dtype"])
def test_texts_with_lone_surrogates_learn_as_ordinary_texts(frame, cats, text_table_refuses_surrogates):
    data = frame()
    features = list(data.columns)
    with_surrogates = DataConstraintMgr().learn_constraints(data, features, cats, False)
    ordinary = DataConstraintMgr().learn_constraints(data.applymap(plain).astype(data.dtypes.to_dict()),
                                                  features, cats, False)
    assert plain(learnt(with_surrogates)) == learnt(ordinary)


def test_distinct_surrogate_texts_keep_their_own_counts_and_groups(text_table_refuses_surrogates):
    ctrset = DataConstraintMgr().learn_constraints(surrogate_pairs(), ["src", "trgt", "ref", "amount"],
                                                   ["src", "trgt", "ref"], False)
    assert [n for n, c in ctrset.columns.items() if c.skip_learning] == ["ref"]
    [pairs] = [c for c in ctrset.constraints.values() if c.name == CAT_CAT]
    assert pairs.rare_combinations == [{"source_value": "c\ud8000", "target_values": ["s\udc001"]}]


def shared_label(first, second, n=20):
    """Two columns under one first-level label, which then selects both as a frame, and a number column."""
    frame = pd.DataFrame({"1": list(first) * (n // len(first)), "2": list(second) * (n // len(second)),
                          "n": range(n)})
    frame.columns = pd.MultiIndex.from_tuples([("c", "1"), ("c", "2"), ("n", "")])
    return frame.astype({("c", "1"): pd.Series(first).dtype, ("c", "2"): pd.Series(second).dtype})


@pytest.mark.parametrize("frame", [
    lambda: shared_label(["b\ud800", "a\ud800", None, "b\ud800"], ["x", "y", "x", "x"]),
    lambda: shared_label(["b\ud800", "a\ud800", "b\ud800", 1], ["x\ud800", "y", "x\ud800", "x\ud800"]),
    lambda: shared_label(pd.array(["b\ud800", "a\ud800", None, "b\ud800"], dtype="string"),
                         pd.array(["x\udc00", "x", "x", "y"], dtype="string")),
], ids=["source-with-none", "mixed-and-both", "text-dtype"])
def test_a_label_shared_by_columns_counts_as_ordinary_texts(frame, text_table_refuses_surrogates):
    # The counts of such a selection group its rows: they must match those of ordinary texts.
    data = frame()
    ordinary = data.applymap(plain).astype(data.dtypes.to_dict())

    def counts(frame):
        column = DataColumn("c", ColumnType.CATEGORICAL)
        column.compute_stats(frame)
        return column.value_counts

    got, expected = counts(data), counts(ordinary)
    assert plain(got.index.tolist()) == expected.index.tolist()
    assert got.index.names == expected.index.names and got.tolist() == expected.tolist()
    assert [level.dtype for level in got.index.levels] == [level.dtype for level in expected.index.levels]
    # The manager's distinct share of such a selection is a Series, which has no truth value.
    for frame in (data, ordinary):
        with pytest.raises(ValueError, match="truth value of a Series is ambiguous"):
            DataConstraintMgr().learn_constraints(frame, ["c"], ["c"], False)


# ----------------------------------------------------------------------------------------------------------
# Columns whose own scalars have no JSON form (extended precision, sparse, NumPy scalars in object columns)
# ----------------------------------------------------------------------------------------------------------

def not_plain(value, path="$"):
    """Paths of the keys and values in a learnt dictionary that are no plain JSON value."""
    plain_types = (str, int, float, bool, type(None))
    if isinstance(value, dict):
        found = []
        for k, v in value.items():
            if type(k) not in plain_types:
                found.append(f"{path} key {k!r}: {type(k).__name__}")
            found += not_plain(v, f"{path}.{k}")
        return found
    if isinstance(value, list):
        return [p for i, v in enumerate(value) for p in not_plain(v, f"{path}[{i}]")]
    return [] if type(value) in plain_types else [f"{path}: {type(value).__name__}"]


N_TWIN = 240
I_TWIN = np.arange(N_TWIN)
# Values exact in every float type tested, with missing values; one level of "c" sits apart.
BASE = np.where(I_TWIN % 17 == 0, np.nan, (I_TWIN % 40) * 0.5 + (I_TWIN % 4 == 0) * 30.0)


def learn_twin(x, listed):
    frame = pd.DataFrame({"x": x, "c": np.array(["a", "b", "c", "d"])[I_TWIN % 4], "t": (I_TWIN * 7 % 13) * 1.5})
    return DataConstraintMgr().learn_constraints(frame, ["x", "c", "t"], ["c", "x"] if listed else ["c"], False)


def beyond_double(values, huge):
    out = values.astype(np.longdouble)
    out[::50] = huge
    return out


# NumPy says when it reads a value beyond the double range as an infinity.
@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")
@pytest.mark.parametrize("column, twin", [
    (lambda: BASE.astype(np.longdouble), lambda: BASE),
    # beyond the double range: read as the infinity a float64 column would hold, which outlier removal drops
    (lambda: beyond_double(BASE, np.longdouble(10) ** 400),
     lambda: np.where(I_TWIN % 50 == 0, np.inf, BASE)),
    (lambda: beyond_double(BASE, -np.longdouble(10) ** 400),
     lambda: np.where(I_TWIN % 50 == 0, -np.inf, BASE)),
    (lambda: pd.arrays.SparseArray(BASE), lambda: BASE),
    (lambda: pd.arrays.SparseArray(I_TWIN % 6), lambda: I_TWIN % 6),  # discrete: value counts too
    (lambda: pd.arrays.SparseArray(BASE.astype(np.longdouble)), lambda: BASE),
], ids=["float128", "float128-over-max", "float128-under-lowest", "sparse-float", "sparse-int",
        "sparse-float128"])
def test_columns_without_plain_scalars_learn_what_their_numpy_twin_learns(column, twin):
    got = learnt(learn_twin(column(), False))
    assert not_plain(got) == []
    # Same numbers in the same key order as the twin's dictionary.
    assert json.dumps(got) == json.dumps(learnt(learn_twin(twin(), False)))


@pytest.mark.filterwarnings("ignore:In a future version, passing a SparseArray:FutureWarning")
@pytest.mark.parametrize("dtype", [
    "float16", "float32", "float64", "float128", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32",
    "uint64", "bool", "Int8", "Int64", "UInt64", "Float32", "Float64", "boolean", "Sparse[float64]", "Sparse[int64]",
])
@pytest.mark.parametrize("listed", [False, True], ids=["typed", "listed-categorical"])
def test_learnt_dictionaries_hold_only_plain_values(dtype, listed):
    values = pd.Series((I_TWIN % 9) * 3, dtype="int64")
    if dtype in ("uint64", "UInt64"):
        values = values.astype("uint64") + np.uint64(2 ** 63)  # beyond int64
    if dtype in ("bool", "boolean"):
        values = values % 2 == 0
    column = values.astype(dtype)
    if dtype[0].isupper() and not dtype.startswith("Sparse"):
        column[I_TWIN % 11 == 0] = pd.NA
    d = learn_twin(column, listed).to_json()
    assert not_plain(d) == []
    json.dumps(d)
