"""Numeric range and categorical-numeric range constraints: learning on Spark, JSON, and checks that must
mark exactly what the pandas formulation marks."""
import json

import numpy as np
import pandas as pd
import pytest

from vantor_kelmo_utils.drift.batch.constraints import splitbound, valuebound
from vantor_kelmo_utils.drift.batch.constraints.column import DataColumn
from vantor_kelmo_utils.drift.batch.constraints.spanset import Range, merge_ranges
from vantor_kelmo_utils.drift.batch.util.boundkit import get_limits_with_buffer
from vantor_kelmo_utils.drift.batch.util.constants import ColumnType, ConstraintKind, ConstraintName

NumericRangeConstraint = valuebound.NumericRangeConstraint
CategoricalNumericRangeConstraint = splitbound.CategoricalNumericRangeConstraint


# --- the pandas formulation of both checks, step by step ---

def plain_numeric(con, payload, result_df, limits=get_limits_with_buffer):
    ranges = con.content["ranges"]
    if not ranges:
        return
    keys = list(ranges)

    def is_int(k):
        try:
            int(k)
            return not isinstance(k, float) or float(k).is_integer()
        except (TypeError, ValueError):
            return False

    nums = [int(float(k)) if isinstance(k, float) else int(k) for k in keys] if all(map(is_int, keys)) \
        else [float(k) for k in keys]
    step = np.min(np.diff(nums)) if len(nums) > 1 else 0
    merged = merge_ranges([Range(bounds=(k, k + step), count=c) for k, c in zip(nums, ranges.values())],
                          discard=True)
    for r in merged:
        lo, hi = limits(r.min, r.max)
        result_df[con.id] = result_df[con.id] | payload[con.columns[0]].between(lo, hi)
    result_df[con.id] = ~result_df[con.id]


def plain_catnum(con, payload, result_df, limits=get_limits_with_buffer):
    for key, ranges in con.content["ranges"].items():
        conditions = payload[con.columns[0]].astype(str) == key
        for r in ranges:
            lo, hi = limits(r["min"], r["max"])
            conditions = conditions & ~payload[con.columns[1]].between(lo, hi)
        result_df[con.id] = result_df[con.id] | conditions


def same_marks(con, plain, payload, old=None, **kw):
    ours = pd.DataFrame(index=payload.index)
    ours[con.id] = np.zeros(len(payload), bool) if old is None else old
    theirs = ours.copy()
    con._check_violations(payload, ours)
    plain(con, payload, theirs, **kw)
    pd.testing.assert_frame_equal(ours, theirs)
    return ours[con.id].to_numpy()


def numeric_from(ranges, column="x"):
    con = NumericRangeConstraint()
    con.from_json({"name": "numeric_range_constraint", "id": "n1", "kind": "single_column",
                   "columns": [column], "content": {"ranges": ranges}})
    return con


def catnum_from(ranges, src="s", trg="y"):
    con = CategoricalNumericRangeConstraint()
    con.from_json({"name": "catnum_range_constraint", "id": "c1", "kind": "two_column", "columns": [src, trg],
                   "content": {"source_column": src, "target_column": trg, "ranges": ranges}})
    return con


# --- numeric range constraint: the check ---

def test_numeric_worked_example_after_json():
    con = numeric_from(json.loads(json.dumps({0.0: 100, 1.0: 50, 2.0: 30, 5.0: 20})))
    (lo1, hi1), (lo2, hi2) = get_limits_with_buffer(0.0, 3.0), get_limits_with_buffer(5.0, 6.0)
    x = [lo1, hi1, 2.9, 4.0, lo2, hi2, np.nextafter(hi2, 99), np.nan, -50.0]
    marks = same_marks(con, plain_numeric, pd.DataFrame({"x": x}))
    assert marks.tolist() == [False, False, False, True, False, False, True, True, True]


def test_numeric_keys_after_json_and_without():
    # integer texts stay integers; one decimal point makes all keys floats; numbers keep their values
    for ranges in ({"0": 5, "10": 5, "30": 5}, {"0": 5, "10.0": 5, "30": 5}, {0.25: 5, 0.5: 5, 0.75: 5}):
        payload = pd.DataFrame({"x": np.linspace(-5, 45, 201)})
        same_marks(numeric_from(ranges), plain_numeric, payload)
    with pytest.raises(ValueError):
        numeric_from({"a": 1, "1": 2}).check_violations(pd.DataFrame({"x": [1.0]}))


def test_numeric_single_bucket_and_no_bucket():
    # one stored bucket has no width: it stands for its lower split point, widened as any range
    con = numeric_from({"4.0": 10})
    lo, hi = get_limits_with_buffer(4.0, 4.0)
    marks = con.check_violations(pd.DataFrame({"x": [4.0, lo, hi, 3.0, np.nan]}))[con.id].tolist()
    assert marks == [False, False, False, True, True]
    # nothing stored: nothing to check against, no record marked
    empty = numeric_from({})
    result = pd.DataFrame({empty.id: [True, False]})
    empty._check_violations(pd.DataFrame({"x": [1.0, 2.0]}), result)
    assert result[empty.id].tolist() == [True, False]


def test_numeric_all_ranges_rare_marks_everything():
    con = numeric_from({"0": 1, "100": 1, "200": 1, "300": 1})
    merged = merge_ranges([Range((k, k + 100), 1) for k in (0, 100, 200, 300)], discard=True)
    assert merged  # merged into one range: nothing is rare here
    con = numeric_from({"0": 0, "100": 0})
    assert con.check_violations(pd.DataFrame({"x": [0.0, 50.0]}))[con.id].tolist() == [True, True]


def _split(total, parts):
    q, r = divmod(total, parts)
    return [q + (i < r) for i in range(parts)]


# Stored counts whose sums pass what 64-bit integers or doubles hold exactly: the check must give the marks of
# the plain steps, whose sums are Python integers.
_NEAR = 2 ** 52 + 1  # with 2**52 below: a merged count of 2**53 + 1, one past what a double holds
_REST = 1801439850948198400 - (2 ** 53 + 1)  # total rows whose 0.5 % is exactly 2**53 as a double
BIG_COUNTS = {
    "sum past 2**63": ({str(k): 2 ** 53 - 1 for k in range(1100)}, [5.0, 500.0, 1e9], [False, False, True]),
    "merged count one past the limit's double": (
        {"0": 2 ** 52, "1": _NEAR, **{str(1000 + i): c for i, c in enumerate(_split(_REST, 200))}},
        [0.5, 1100.0, 600.0], [False, False, True]),
    "large but exact sums": ({"0": 2 ** 50, "1": 2 ** 50, "50": 2 ** 45, "100": 3}, [0.5, 50.5, 100.5],
                             [False, False, True]),
    "negative counts": ({"0": 2 ** 52, "1": -(2 ** 52), "10": 2 ** 52 - 1, "20": 7}, [0.5, 10.5, 20.5],
                        [True, False, True]),
}


@pytest.mark.parametrize("case", list(BIG_COUNTS))
def test_numeric_check_sums_counts_exactly(case):
    ranges, x, expected = BIG_COUNTS[case]
    for stored in (ranges, {int(k): c for k, c in ranges.items()}):
        con = numeric_from(stored)
        for _ in range(2):  # the first check and the one that reuses its merged ranges
            assert same_marks(con, plain_numeric, pd.DataFrame({"x": x})).tolist() == expected


MIXED = {
    "float with gaps": lambda rng, n: np.where(rng.random(n) < 0.1, np.nan, rng.normal(20, 15, n)),
    "integers": lambda rng, n: rng.integers(-10, 60, n),
    "booleans": lambda rng, n: rng.random(n) < 0.5,
    "float32": lambda rng, n: rng.normal(20, 15, n).astype(np.float32),
    "nullable integers": lambda rng, n: pd.array(np.where(rng.random(n) < 0.1, None, rng.integers(0, 50, n)),
                                                 dtype="Int64"),
    "objects": lambda rng, n: pd.Series(rng.normal(20, 15, n)).astype(object).to_numpy(),
}


@pytest.mark.parametrize("kind", list(MIXED))
def test_numeric_check_matches_pandas(kind):
    rng = np.random.default_rng(1)
    n = 500
    # duplicate row labels, in no particular order
    index = rng.integers(0, 50, n)
    payload = pd.DataFrame({"x": MIXED[kind](rng, n)}, index=index)
    con = numeric_from({"0": 40, "10": 30, "20": 1, "45": 30})
    same_marks(con, plain_numeric, payload)
    same_marks(con, plain_numeric, payload, old=rng.random(n) < 0.3)


# stored buckets giving one, three and six merged ranges (the typed pass tests up to four at once and
# searches beyond that)
MERGED = {1: {"0": 40, "10": 30}, 3: {"0": 40, "100": 30, "200": 30},
          6: {str(k): 20 for k in range(0, 600, 100)}}
SPECIALS = np.array([np.nan, np.inf, -np.inf, -0.0, 0.0, 9.5, 10.5, 250.0, -1e300, 1e300])


@pytest.mark.parametrize("merged", list(MERGED))
@pytest.mark.parametrize("values, index", [
    (lambda rng, n: rng.choice(SPECIALS, n), None),
    (lambda rng, n: rng.normal(100, 150, n), lambda rng, n: rng.integers(0, 50, n)),  # repeated labels
    (lambda rng, n: rng.normal(100, 150, n).astype(np.float32), lambda rng, n: [f"r{i}" for i in range(n)]),
    (lambda rng, n: rng.integers(-50, 650, n), lambda rng, n: pd.date_range("2024-01-01", periods=n, freq="s")),
], ids=["specials", "repeated labels", "float32, text labels", "integers, dates"])
def test_numeric_check_entry_matches_pandas(merged, values, index):
    rng = np.random.default_rng(merged)
    n = 517  # not a whole number of vector blocks
    payload = pd.DataFrame({"x": values(rng, n)}, index=None if index is None else index(rng, n))
    con = numeric_from(MERGED[merged])
    lo, hi = get_limits_with_buffer(0, 20)
    payload.iloc[:4, 0] = [lo, hi, np.nextafter(lo, -1e9), np.nextafter(hi, 1e9)] if payload["x"].dtype.kind == "f" \
        else payload["x"].iloc[:4]
    expected = pd.DataFrame({con.id: np.zeros(n, bool)}, index=payload.index)
    plain_numeric(con, payload, expected)
    result = con.check_violations(payload)
    pd.testing.assert_frame_equal(result, expected)
    assert result.index is payload.index and result.columns.dtype == object
    # the frame behaves as any other: new columns and marks go in, and the next check is not affected
    result.insert(0, "first", 1)
    result["other"] = 1
    result.loc[result.index[0], con.id] = True
    pd.testing.assert_frame_equal(con.check_violations(payload), expected)


def test_numeric_check_entry_edge_payloads():
    con = numeric_from(MERGED[3])
    empty = con.check_violations(pd.DataFrame({"x": np.array([], dtype=float)}))
    assert empty[con.id].dtype == bool and len(empty) == 0
    with pytest.raises(KeyError):
        con.check_violations(pd.DataFrame({"y": [1.0]}))
    # a label that is not text keeps the frame the dictionary constructor makes
    con.id = 7
    payload = pd.DataFrame({"x": [0.0, 1e6]})
    assert con.check_violations(payload)[7].tolist() == [False, True]


def test_numeric_check_follows_changes_to_the_stored_buckets():
    con = numeric_from({"0": 40, "10": 30, "200": 30})
    payload = pd.DataFrame({"x": np.linspace(-20, 260, 281)})

    def check():
        expected = pd.DataFrame({con.id: np.zeros(len(payload), bool)})
        plain_numeric(con, payload, expected)
        pd.testing.assert_frame_equal(con.check_violations(payload), expected)
        return expected[con.id].sum()

    seen = [check()]
    ranges = con.content["ranges"]
    for change in (lambda: ranges.__setitem__("200", 0),       # a range becomes rare and is dropped
                   lambda: ranges.__setitem__("210", 30),      # a new bucket next to a dropped one
                   lambda: ranges.pop("0"),
                   lambda: con.content.__setitem__("ranges", {"0.5": 5, "1.5": 5})):
        change()
        seen.append(check())
    assert all(a != b for a, b in zip(seen, seen[1:]))


class Negatives(NumericRangeConstraint):
    def _check_violations(self, payload, result_df):
        self.seen = result_df[self.id].copy()
        result_df[self.id] = (payload[self.columns[0]] < 0).to_numpy()


def test_numeric_check_entry_hands_overrides_an_all_false_column():
    payload = pd.DataFrame({"x": np.linspace(-5, 5, 300)})
    sub = Negatives()
    sub.from_json(numeric_from(MERGED[1]).to_json())
    assert sub.check_violations(payload)[sub.id].sum() == 150 and not sub.seen.any()

    con = numeric_from(MERGED[1])
    seen = []

    def replaced(payload, result_df):
        seen.append(result_df[con.id].copy())

    con._check_violations = replaced
    assert not con.check_violations(payload)[con.id].any() and not seen[0].any()


def test_numeric_check_honours_a_replaced_limit_function(monkeypatch):
    con = numeric_from({"0": 40, "10": 30})
    payload = pd.DataFrame({"x": np.linspace(-50, 80, 131)})

    def wide(lo, hi):
        return lo - 25, hi + 25

    monkeypatch.setattr(valuebound, "get_limits_with_buffer", wide)
    marks = same_marks(con, plain_numeric, payload, limits=wide)
    assert marks.sum() == (~payload["x"].between(-25, 45)).sum()

    # integer limits meet an integer column exactly, as pandas compares them
    big = 2 ** 60
    monkeypatch.setattr(valuebound, "get_limits_with_buffer", lambda lo, hi: (big, big + 2))
    payload = pd.DataFrame({"x": np.array([big - 1, big, big + 1, big + 3], dtype=np.int64)})
    assert same_marks(con, plain_numeric, payload, limits=lambda lo, hi: (big, big + 2)).tolist() == [
        True, False, False, True]


def test_numeric_check_honours_a_replaced_merge(monkeypatch):
    con = numeric_from({"0": 40, "10": 30})
    payload = pd.DataFrame({"x": [0.0, 5.0, 50.0]})
    monkeypatch.setattr(valuebound, "merge_ranges", lambda ranges, discard: ranges[:1])
    # only the first rebuilt bucket, [0, 10], is left to test against
    lo, hi = get_limits_with_buffer(0, 10)
    expected = [not lo <= v <= hi for v in payload["x"]]
    assert con.check_violations(payload)[con.id].tolist() == expected


def test_numeric_limit_failure_part_way_leaves_earlier_ranges_or_ed(monkeypatch):
    con = numeric_from({"0": 40, "1": 40, "50": 40})
    calls = []

    def failing(lo, hi):
        calls.append(lo)
        if len(calls) == 2:
            return (1, 2, 3)
        return get_limits_with_buffer(lo, hi)

    monkeypatch.setattr(valuebound, "get_limits_with_buffer", failing)
    result = pd.DataFrame({con.id: np.zeros(3, bool)})
    with pytest.raises(ValueError, match="too many values to unpack"):
        con._check_violations(pd.DataFrame({"x": [1.0, 30.0, 55.0]}), result)
    assert result[con.id].tolist() == [True, False, False]


def test_numeric_json_keeps_order_and_marks():
    con = numeric_from({5.0: 20, 0.0: 100, 1.0: 50})  # unsorted on purpose: the check takes stored order
    text = json.dumps(con.to_json())
    back = NumericRangeConstraint()
    back.from_json(json.loads(text))
    assert list(back.content["ranges"]) == ["5.0", "0.0", "1.0"]
    assert back.name is ConstraintName.VALUEBOUND and back.kind is ConstraintKind.SINGLE_COLUMN
    assert back.constraint_learned and back.to_json()["columns"] is back.columns
    payload = pd.DataFrame({"x": np.linspace(-3, 9, 49)})
    assert same_marks(back, plain_numeric, payload).tolist() == same_marks(con, plain_numeric, payload).tolist()


# --- categorical-numeric range constraint: the check ---

CATNUM = {"a": [{"min": 0, "max": 10, "count": 5}, {"min": 20, "max": 30, "count": 5}],
          "3": [{"min": 100, "max": 110, "count": 4}],
          "2.5": [{"min": -10, "max": -5, "count": 4}],
          "True": [{"min": 0, "max": 1, "count": 4}],
          "nan": [{"min": 5, "max": 6, "count": 1}],
          "None": [{"min": 7, "max": 8, "count": 1}],
          "empty": []}

SOURCES = {
    "text and missing": lambda rng, n: rng.choice(np.array(["a", "b", "3", "empty", None, np.nan, "2.5", 3, 2.5,
                                                            True], dtype=object), n),
    "integers": lambda rng, n: rng.integers(0, 5, n),
    "floats": lambda rng, n: rng.choice([2.5, 3.0, np.nan, -0.0, 0.0, 1e16], n),
    "booleans": lambda rng, n: rng.random(n) < 0.5,
    "categories": lambda rng, n: pd.Categorical(rng.choice(["a", "3", "x"], n)),
    "text dtype": lambda rng, n: pd.array(rng.choice(["a", "3", None], n), dtype="string"),
}
TARGETS = {
    "floats": lambda rng, n: np.where(rng.random(n) < 0.1, np.nan, rng.normal(20, 40, n)),
    "integers": lambda rng, n: rng.integers(-20, 120, n),
    "nullable": lambda rng, n: pd.array(np.where(rng.random(n) < 0.1, None, rng.integers(-20, 120, n)),
                                        dtype="Int64"),
}


@pytest.mark.parametrize("source", list(SOURCES))
@pytest.mark.parametrize("target", list(TARGETS))
def test_catnum_check_matches_pandas(source, target):
    rng = np.random.default_rng(2)
    n = 400
    payload = pd.DataFrame({"s": SOURCES[source](rng, n), "y": TARGETS[target](rng, n)},
                           index=rng.integers(0, 30, n))
    con = catnum_from(CATNUM)
    same_marks(con, plain_catnum, payload)
    marks = same_marks(con, plain_catnum, payload, old=rng.random(n) < 0.2)
    assert marks.any()


def test_catnum_text_forms_and_buffered_limits():
    con = catnum_from({"3": [{"min": 0, "max": 10, "count": 1}]})
    lo, hi = get_limits_with_buffer(0, 10)
    payload = pd.DataFrame({"s": [3, 3, 3, 3, 3], "y": [lo, hi, hi + 1, np.nan, 5.0]})
    assert con.check_violations(payload)[con.id].tolist() == [False, False, True, True, False]
    # 3.0 is written "3.0" and matches no key learnt from an integer column
    payload["s"] = payload["s"].astype(float)
    assert not con.check_violations(payload)[con.id].any()


# Labels of each length class the text lookup compares its own way (up to 3, 4 to 7, 8 to 16 and more bytes)
# and of each character width; the payload holds new text objects equal to them, and texts that differ in the
# last character only.
LABELS = [c * n for c in ("a", "\xe9", "\u0436", "\U0001f600") for n in (1, 2, 3, 4, 5, 7, 8, 9, 16, 17)]


def test_catnum_labels_of_every_length_and_width():
    con = catnum_from({k: [{"min": 0, "max": 1, "count": 5}] for k in LABELS})
    texts = ["".join(list(k)) for k in LABELS] + [k[:-1] + "b" for k in LABELS] + [None]
    n = len(texts)
    payload = pd.DataFrame({"s": pd.Series(texts * 2, dtype=object), "y": [5.0] * n + [0.5] * n})
    marks = same_marks(con, plain_catnum, payload)
    assert marks.sum() == len(LABELS)


def test_catnum_check_honours_a_replaced_limit_function(monkeypatch):
    con = catnum_from(CATNUM)

    def narrow(lo, hi):
        return lo + 1, hi - 1

    monkeypatch.setattr(splitbound, "get_limits_with_buffer", narrow)
    rng = np.random.default_rng(3)
    payload = pd.DataFrame({"s": rng.choice(["a", "3"], 300), "y": rng.integers(-5, 115, 300)})
    same_marks(con, plain_catnum, payload, limits=narrow)


def test_catnum_json_round_trip():
    con = catnum_from(CATNUM, src="s", trg="y")
    back = CategoricalNumericRangeConstraint()
    back.from_json(json.loads(json.dumps(con.to_json())))
    assert back.to_json() == con.to_json() and list(back.content["ranges"]) == list(CATNUM)
    assert (back.source_column, back.target_column, back.kind) == ("s", "y", ConstraintKind.TWO_COLUMN)
    # without names in the content the columns become None; the check still reads `columns`
    bare = CategoricalNumericRangeConstraint()
    bare.from_json({"name": "catnum_range_constraint", "id": "z", "kind": "two_column", "columns": ["s", "y"],
                    "content": {"ranges": {}}})
    assert bare.to_json()["columns"] == [None, None] and bare.columns == ["s", "y"]


def test_catnum_learn_docstring():
    doc = CategoricalNumericRangeConstraint.learn_constraints.__doc__
    assert doc.startswith("Learn constraints")
    for text in ("Frequency counts for each source-value:target-value combination",
                 "Drops null in resulting dataframe", "Sorts the resulting dataframe based on categories."):
        assert text in doc


# --- learning on Spark ---

def bucketed(spark, pdf, target, splits):
    from pyspark.ml.feature import Bucketizer
    # the bucketizer reads a bare name, so it works on a plain alias of the target
    b = Bucketizer(splits=list(splits), inputCol="plain", outputCol="plain_b", handleInvalid="keep")
    df = spark.createDataFrame(pdf.assign(plain=pdf[target]))
    return b.transform(df).drop("plain").withColumnRenamed("plain_b", f"{target}_buckets")


def continuous(name, splits, is_integer=False):
    col = DataColumn(name, ColumnType.NUMERIC_CONTINUOUS)
    col.splits = np.asarray(splits, dtype=float)
    col.is_integer = is_integer
    return col


def categorical(name, counts, total):
    col = DataColumn(name, ColumnType.CATEGORICAL)
    col.value_counts = pd.Series(counts)
    col.count = total
    return col


@pytest.mark.spark
def test_numeric_learning_on_spark(spark):
    pdf = pd.DataFrame({"v.1": [0.5, 1.5, 1.7, 5.5, 9.9, 10.0, np.nan, None]})
    df = bucketed(spark, pdf, "v.1", [0, 2, 4, 6, 8, 10])
    con = NumericRangeConstraint()
    col = continuous("v.1", [0, 2, 4, 6, 8, 10])
    con.learn_constraints(col, df)
    first = con.id
    # Spark's extra bucket for NaN has no split pair and is left out; empty buckets have no key
    assert con.content == {"ranges": {0.0: 3, 4.0: 1, 8.0: 2}}
    assert all(type(k) is float for k in con.content["ranges"])
    assert con.constraint_learned and con.columns == ["v.1"]
    con.learn_constraints(col, df)
    assert con.id != first
    # learnt and read-back constraints check alike
    back = NumericRangeConstraint()
    back.from_json(json.loads(json.dumps(con.to_json())))
    payload = pd.DataFrame({"v.1": np.linspace(-2, 12, 57)})
    assert (back.check_violations(payload)[back.id].tolist() ==
            con.check_violations(payload)[con.id].tolist())


@pytest.mark.spark
def test_numeric_learning_without_buckets_or_finite_splits(spark):
    pdf = pd.DataFrame({"v": [np.nan, np.nan, None]})
    df = bucketed(spark, pdf, "v", [0, 1, 2])
    con = NumericRangeConstraint()
    con.learn_constraints(continuous("v", [0, 1, 2]), df)
    assert not con.constraint_learned and "ranges" not in con.content and con.columns == ["v"]
    con = NumericRangeConstraint()
    con.learn_constraints(continuous("v", [-np.inf, 0, 1, np.inf]), df)
    assert not con.constraint_learned and "ranges" not in con.content


@pytest.mark.spark
def test_catnum_worked_example_on_spark(spark):
    rows = ([("A", 5.0)] * 5 + [("A", 15.0)] * 3 + [("A", 35.0)] * 2 + [("A", np.nan)] * 2 +
            [("B", 1.0)] * 9 + [("C", None)] * 20 + [("D", 3.0)] * 10)
    pdf = pd.DataFrame(rows, columns=["s.x", "t`y"])
    splits = [0, 10, 20, 30, 40]
    df = bucketed(spark, pdf, "t`y", splits)
    # of 500 rows, 10 reach the 2 % share and 9 do not
    src = categorical("s.x", {"C": 20, "A": 12, "D": 10, "B": 9}, 500)
    con = CategoricalNumericRangeConstraint()
    con.learn_constraints(source_column=src, target_column=continuous("t`y", splits, True), training_data=df,
                          total_rows=None)
    assert con.constraint_learned and con.columns == ["s.x", "t`y"]
    ranges = con.content["ranges"]
    # C has no target value and gets no key; B is too rare
    assert list(ranges) == ["A", "D"]
    assert ranges["A"] == [{"min": 0.0, "max": 20.0, "count": 8}, {"min": 30.0, "max": 40.0, "count": 2}]
    assert list(con.content) == ["source_column", "target_column", "ranges"]

    # no category reaches the share: unlearnt, names set
    none = CategoricalNumericRangeConstraint()
    none.learn_constraints(categorical("s.x", {"A": 1}, 500), continuous("t`y", splits), df, 0)
    assert not none.constraint_learned and none.content == {"source_column": "s.x", "target_column": "t`y"}


@pytest.mark.spark
def test_catnum_numeric_source_keys_on_spark(spark):
    pdf = pd.DataFrame({"s": [1, 1, 3, 3, 3, 10], "t": [0.5, 1.5, 2.5, 2.6, 0.1, 1.0]})
    df = bucketed(spark, pdf, "t", [0, 1, 2, 3])
    con = CategoricalNumericRangeConstraint()
    con.learn_constraints(categorical("s", {3: 3, 1: 2, 10: 1}, 6), continuous("t", [0, 1, 2, 3]), df, 6)
    # keys are texts, in Spark's numeric order of the source values
    assert list(con.content["ranges"]) == ["1", "3", "10"]
