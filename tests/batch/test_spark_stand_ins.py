"""Batch column statistics and the two distribution kinds, learnt on Spark and checked in memory."""
import json
import math

import numpy as np
import pandas as pd
import pytest

from vantor_kelmo_utils.drift.batch.constraints.column import DataColumn
from vantor_kelmo_utils.drift.batch.constraints.labelspread import CategoricalDistributionConstraint
from vantor_kelmo_utils.drift.batch.constraints.pairspread import CatCatDistributionConstraint
from vantor_kelmo_utils.drift.batch.util.constants import ColumnType, ConstraintKind, ConstraintName

pytestmark = pytest.mark.spark

ODD = "we.ird`name"


@pytest.fixture(scope="module")
def frame(spark):
    rng = np.random.default_rng(5)
    n = 400
    cont = rng.normal(50.0, 10.0, n)
    cont[:7] = np.nan
    pdf = pd.DataFrame({
        "cat": rng.choice(["a", "b", "c"], n, p=[0.5, 0.3, 0.2]),
        "disc": rng.integers(0, 4, n).astype(float),
        "cont": cont,
        "whole": rng.integers(-30, 30, n).astype(float),
        "const": np.full(n, 7.0),
        "inf": np.where(np.arange(n) == 3, np.inf, rng.normal(size=n)),
        "empty": np.full(n, np.nan),
        "rare": np.where(np.arange(n) < 5, 1.0, np.nan),
        ODD: rng.uniform(-1e6, 1e6, n),
    })
    pdf.loc[[1, 2], "cat"] = None
    pdf.loc[[4], "disc"] = np.nan
    return spark.createDataFrame(pdf), pdf


def learn(df, name, ctype, rows, summary=None, skip=False):
    col = DataColumn(name, ctype)
    col.summary = summary
    col.skip_learning = skip
    col.compute_stats(df, rows)
    assert col.skip_learning is skip
    return col


def bucketize(df, col):
    from pyspark.ml.feature import Bucketizer
    b = Bucketizer(splits=col.splits, inputCol="v", outputCol="b", handleInvalid="keep")
    return b.transform(df.withColumnRenamed(col.name, "v")).select("b").toPandas()["b"]


def test_categorical_and_discrete_counts(frame):
    df, pdf = frame
    cat = learn(df, "cat", ColumnType.CATEGORICAL, len(pdf))
    assert cat.value_counts.to_dict() == pdf["cat"].value_counts().to_dict()
    assert cat.value_counts.is_monotonic_decreasing
    assert cat.count == 398 and cat.sparse is False and cat.splits is None and cat.is_integer is False

    disc = learn(df, "disc", ColumnType.NUMERIC_DISCRETE, len(pdf))
    assert disc.value_counts.to_dict() == pdf["disc"].value_counts().to_dict()
    assert disc.count == 399 and disc.is_integer is True
    df.select(df["disc"]).where(df["disc"].isin(list(disc.value_counts.index))).count()  # plain values for isin

    skipped = learn(df, "cat", ColumnType.CATEGORICAL, len(pdf), skip=True)
    assert skipped.value_counts is None and skipped.count == 398


@pytest.mark.parametrize("name, summary, is_integer", [
    ("cont", None, False),
    ("whole", pd.Series({"bins": 12.3}), True),
    (ODD, pd.Series({"bins": float("inf")}), False),   # no usable bin count: the default
    ("const", pd.Series({"bins": float("nan")}), True),
])
def test_continuous_splits_place_every_value(frame, name, summary, is_integer):
    df, pdf = frame
    col = learn(df, name, ColumnType.NUMERIC_CONTINUOUS, len(pdf), summary)
    s = col.splits
    values = pdf[name].dropna()
    assert col.sparse is False and col.is_integer is is_integer and col.count == len(values)
    assert len(s) >= 3 and np.all(np.isfinite(s)) and np.all(np.diff(s) > 0)
    assert s[0] <= values.min() and s[-1] >= values.max()
    assert isinstance(s[1:].tolist(), list) and isinstance(s[0].item(), float)
    if name == "whole":
        assert len(s) == 14
    buckets = bucketize(df, col)
    assert buckets[pdf[name].notna()].between(0, len(s) - 2).all()
    assert (buckets[pdf[name].isna()] == len(s) - 1).all()   # Spark's extra bucket for NaN


@pytest.mark.parametrize("name", ["inf", "empty", "rare"])
def test_columns_without_usable_values_are_sparse(frame, name):
    df, pdf = frame
    col = learn(df, name, ColumnType.NUMERIC_CONTINUOUS, len(pdf))
    assert col.sparse is True and col.splits is None


def test_empty_frame_is_sparse(spark):
    df = spark.createDataFrame([], "x double, c string")
    assert learn(df, "x", ColumnType.NUMERIC_CONTINUOUS, 0).sparse is True
    c = learn(df, "c", ColumnType.CATEGORICAL, 0)
    assert c.sparse is True and len(c.value_counts) == 0


def test_column_json_round_trip(frame):
    df, pdf = frame
    for name, ctype in [("disc", ColumnType.NUMERIC_DISCRETE), ("cont", ColumnType.NUMERIC_CONTINUOUS)]:
        col = learn(df, name, ctype, len(pdf))
        col.approx_count_distinct = 17
        d = json.loads(json.dumps(col.to_json()))
        assert d["name"] == name and d["dtype"] == ctype.value
        back = DataColumn("other", ColumnType.CATEGORICAL)
        back.from_json(d)
        assert back.to_json() == d and back.dtype is ctype
        if ctype is ColumnType.NUMERIC_DISCRETE:
            assert back.value_counts.to_dict() == col.value_counts.to_dict()
        else:
            assert np.array_equal(back.splits, col.splits)
    with pytest.raises(KeyError):
        DataColumn("x", ColumnType.CATEGORICAL).from_json({"name": "x"})
    with pytest.raises(ValueError):
        DataColumn("x", ColumnType.CATEGORICAL).from_json({"name": "x", "dtype": "nope"})


def test_categorical_distribution_learns_and_marks_unseen_categories(frame):
    df, pdf = frame
    k = CategoricalDistributionConstraint()
    assert (k.name, k.kind) == (ConstraintName.LABELSPREAD, ConstraintKind.SINGLE_COLUMN)
    disc = learn(df, "disc", ColumnType.NUMERIC_DISCRETE, len(pdf))
    first = k.id
    k.learn_constraints(disc, df)
    assert k.constraint_learned and k.id != first and k.columns == ["disc"]

    # Learnt on Spark when the record holds no counts.
    bare = DataColumn("cat", ColumnType.CATEGORICAL)
    k2 = CategoricalDistributionConstraint()
    k2.learn_constraints(bare, df)
    assert k2.content["frequency_distribution"] == pdf["cat"].value_counts().to_dict()

    back = CategoricalDistributionConstraint()
    back.from_json(json.loads(json.dumps(k.to_json())))   # keys became text
    payload = pd.DataFrame({"disc": [0.0, 3, 9, np.nan, -1, 2]}, index=[5, 5, 1, 2, 3, 4])
    for c in (k, back):
        assert c.check_violations(payload)[c.id].tolist() == [False, False, True, False, True, False]
    # Payload text is compared as text: "1" is not the stored "1.0"; numbers still match it.
    objs = pd.DataFrame({"disc": ["1", 1, "x", None, 2.0, True, "1.0"]})
    assert back.check_violations(objs)[back.id].tolist() == [True, False, True, False, False, False, False]


def test_rare_combinations_are_learnt_and_marked(spark):
    rows = [("a", "x")] * 500 + [("a", "y")] * 500 + [("b", "x")] * 999 + [("b", "y")] * 1 + [(None, "y")] * 3
    df = spark.createDataFrame(rows, "s string, t string")
    src, tgt = DataColumn("s", ColumnType.CATEGORICAL), DataColumn("t", ColumnType.CATEGORICAL)
    k = CatCatDistributionConstraint()
    assert (k.name, k.kind) == (ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT, ConstraintKind.TWO_COLUMN)
    k.learn_constraints(source_column=src, target_column=tgt, training_data=df, total_rows=None)
    assert k.constraint_learned and k.columns == ["s", "t"]
    assert k.content["rare_combinations"] == [{"source_value": "b", "target_values": ["y"]}]

    back = CatCatDistributionConstraint()
    back.from_json(json.loads(json.dumps(k.to_json())))
    payload = pd.DataFrame({"s": ["b", "a", "b", None, "b"], "t": ["y", "y", "x", "y", None]})
    assert back.check_violations(payload)[back.id].tolist() == [True, False, False, False, False]

    even = spark.createDataFrame([("a", "x"), ("a", "y"), ("b", "x"), ("b", "y")] * 50, "s string, t string")
    k2 = CatCatDistributionConstraint()
    k2.learn_constraints(source_column=src, target_column=tgt, training_data=even, total_rows=200)
    assert k2.constraint_learned is False and "rare_combinations" not in k2.content
