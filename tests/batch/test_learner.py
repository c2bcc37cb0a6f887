"""Learning a whole batch constraint set on Spark: the set, the log and status sequences, repeated runs,
empty frames and column names that Spark would otherwise parse."""
import logging
import re

import numpy as np
import pandas as pd
import pytest
from tabulate import tabulate

from vantor_kelmo_utils.drift.batch.constraints.learner import DataConstraintLearner
from vantor_kelmo_utils.drift.batch.util.constants import ColumnType, ConstraintName

pytestmark = pytest.mark.spark

CAT, DISC, CONT = ColumnType.CATEGORICAL, ColumnType.NUMERIC_DISCRETE, ColumnType.NUMERIC_CONTINUOUS
LOGGER = "vantor_kelmo_utils.drift.batch.constraints.learner"
MS = r"\d+\.\d+(?:e-\d+)?"
FEATURES = ["sparse", "id", "disc", "cont", "cat"]


def training_frame(n=600):
    rng = np.random.default_rng(3)
    cat = rng.choice(["a", "b", "c"], n)
    disc = rng.integers(0, 6, n)
    disc[(cat == "c") & (disc == 0)] = 1      # c never meets 0: a rare combination
    cont = rng.normal(100.0, 15.0, n)
    cont[::40] = np.nan                        # missing values
    pdf = pd.DataFrame({"cat": cat, "disc": disc, "cont": cont,
                        "sparse": np.where(np.arange(n) < 3, 1.0, np.nan),
                        "id": ["r%d" % i for i in range(n)], "other": 1})
    pdf.loc[5, "cat"] = None
    return pdf


@pytest.fixture(scope="module")
def frame(spark):
    return spark.createDataFrame(training_frame())


def learn(df, features=FEATURES, categoricals=("cat", "id"), caplog=None, two=True, threshold=0.5, limit=50):
    statuses = []
    learner = DataConstraintLearner(df, list(features), list(categoricals), lambda **kw: statuses.append(kw))
    ctrset = learner.learn_constraints(two, threshold, limit)
    return learner, ctrset, [s["status"] for s in statuses]


def summary_of(ctrset):
    return [(c.name, tuple(c.columns)) for c in ctrset.constraints.values()]


def test_learns_the_expected_set_with_its_log_and_statuses(frame, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        learner, ctrset, statuses = learn(frame)
    assert ctrset is learner.constraint_set
    assert learner.feature_columns == sorted(FEATURES) and learner.numerical_columns == ["cont", "disc", "sparse"]
    cols = ctrset.columns
    assert list(cols) == sorted(FEATURES)
    assert {n: c.dtype for n, c in cols.items()} == {"cat": CAT, "cont": CONT, "disc": DISC, "id": CAT,
                                                    "sparse": DISC}
    assert [n for n, c in cols.items() if c.skip_learning] == ["id"]
    assert [n for n, c in cols.items() if c.sparse] == ["sparse"]
    assert cols["cat"].summary is None and cols["cont"].summary.name == "cont"
    assert summary_of(ctrset) == [
        (ConstraintName.LABELSPREAD, ("cat",)), (ConstraintName.LABELSPREAD, ("disc",)),
        (ConstraintName.VALUEBOUND, ("cont",)),
        (ConstraintName.CAT_NUM_RANGE_CONSTRAINT, ("cat", "cont")),
        (ConstraintName.CAT_NUM_RANGE_CONSTRAINT, ("disc", "cont")),
        (ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT, ("cat", "disc"))]
    assert "cont_buckets" in learner.training_data.columns

    assert statuses == ["Data Drift: Summary Stats Calculated", "Data Drift: Column Stats calculated.",
                        "Data Drift: (2/2) CategoricalDistributionConstraint columns processed",
                        "Data Drift: (1/1) NumericRangeConstraint columns processed",
                        "Data Drift: (2/2) CategoricalNumericRangeConstraint columns processed",
                        "Data Drift: (1/1) CatCatDistributionConstraint columns processed"]

    table = learner.summary_df
    v = lambda name: ConstraintName[name].value
    expected = [
        re.escape("******** Numerical Columns [3]: ['cont', 'disc', 'sparse'] ********"),
        re.escape("\n" + tabulate(table.iloc[:11], headers=table.columns)),
        re.escape("\n" + tabulate(table, headers=table.columns)),
        re.escape("[SPARK-OP] Counting rows in training data."),
        re.escape("[SPARK-OP] 600 rows in training data."),
        re.escape("[SPARK-OP] Calculating approx distinct count in feature columns."),
        re.escape("[SPARK-OP] Calculated approx distinct count in feature columns. ")
        + r"\{'cat': 3, 'cont': \d+, 'disc': 6, 'id': \d+, 'sparse': \d\}",
        r"Skipping column 'id' from constraint learning process as it has \d+ unique values\.",
        "Adding bucketed columns to training data",
        re.escape(" - Added column cont buckets transformation."),
        re.escape("(#/total) : Column,Constraint,Time(ms)"),
        re.escape("(1/2) : cat,%s," % v("LABELSPREAD")) + MS,
        re.escape("(2/2) : disc,%s," % v("LABELSPREAD")) + MS,
        re.escape("(#/total) : Column,Constraint,Time(ms)"),
        re.escape("(1/1) : cont,%s," % v("VALUEBOUND")) + MS,
        re.escape("******** CatNum Range Columns [2]: [('cat', 'cont'), ('disc', 'cont')] ********"),
        re.escape("(#/total) : SourceColumn,TargetColumn,Constraint,Time(ms)"),
        re.escape("(1/2) : cat,cont,%s," % v("CAT_NUM_RANGE_CONSTRAINT")) + MS,
        re.escape("(2/2) : disc,cont,%s," % v("CAT_NUM_RANGE_CONSTRAINT")) + MS,
        re.escape("******** CatCat Distribution Columns [1]: [('cat', 'disc')] ********"),
        re.escape("******** CatCat Distribution Columns [1]: [('cat', 'disc')] ********"),
        re.escape("(#/total) : SourceColumn,TargetColumn,Constraint,Time(ms)"),
        re.escape("(1/1) : cat,disc,%s," % v("CAT_CAT_DISTRIBUTION_CONSTRAINT")) + MS,
    ]
    logs = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert len(logs) == len(expected)
    for line, pattern in zip(logs, expected):
        assert re.fullmatch(pattern, line), (line, pattern)


def test_summary_rows_follow_the_formulas(frame):
    learner, _, _ = learn(frame, two=False)
    t = learner.summary_df
    assert t.index.name == "summary" and list(t.columns) == ["cont", "disc", "sparse"]
    assert list(t.index) == ["count", "mean", "stddev", "min", "25%", "50%", "75%", "max", "width", "iqr",
                             "bin_width", "bins", "expected"]
    assert (t.dtypes == np.float64).all()
    r = t.loc
    # Bit for bit, in the same operation order.
    assert r["width"].equals(r["max"] - r["min"]) and r["iqr"].equals(r["75%"] - r["25%"])
    assert r["bin_width"].equals((2 * r["iqr"] / np.power(r["count"], 1 / 3)) / 3)
    assert r["bins"].equals(r["width"] / r["bin_width"])
    assert r["expected"].equals(np.round(r["count"] / (10 * r["bins"])))
    assert r["count"].tolist() == [600.0] * 3   # Spark counts NaN as a value


def test_a_second_run_starts_from_the_original_frame(frame):
    learner, ctrset, _ = learn(frame)
    first = summary_of(ctrset)
    again = learner.learn_constraints(True, 0.5, 50)
    assert again is ctrset and summary_of(ctrset) == first * 2   # the same set gains the new constraints
    assert learner.training_data.columns.count("cont_buckets") == 1
    assert "cont_buckets" not in frame.columns


def test_an_empty_frame_gives_an_empty_set(spark, frame):
    empty = spark.createDataFrame([], frame.schema)
    learner, ctrset, statuses = learn(empty)
    assert list(ctrset.columns) == sorted(FEATURES) and len(ctrset.constraints) == 0
    assert all(c.sparse for c in ctrset.columns.values())
    assert statuses[2:] == ["Data Drift: (0/0) CategoricalDistributionConstraint columns processed",
                            "Data Drift: (0/0) NumericRangeConstraint columns processed",
                            "Data Drift: (0/0) CategoricalNumericRangeConstraint columns processed",
                            "Data Drift: (0/0) CatCatDistributionConstraint columns processed"]
    assert learner.summary_df.loc["bins"].isna().all()


def test_names_with_dots_and_backticks(spark):
    pdf = training_frame().rename(columns={"cat": "c.a`t", "cont": "co.nt", "disc": "d`isc"})
    df = spark.createDataFrame(pdf)
    learner, ctrset, _ = learn(df, ["c.a`t", "co.nt", "d`isc"], ["c.a`t"])
    assert summary_of(ctrset) == [
        (ConstraintName.LABELSPREAD, ("c.a`t",)), (ConstraintName.LABELSPREAD, ("d`isc",)),
        (ConstraintName.VALUEBOUND, ("co.nt",)),
        (ConstraintName.CAT_NUM_RANGE_CONSTRAINT, ("c.a`t", "co.nt")),
        (ConstraintName.CAT_NUM_RANGE_CONSTRAINT, ("d`isc", "co.nt")),
        (ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT, ("c.a`t", "d`isc"))]
    assert list(learner.summary_df.columns) == ["co.nt", "d`isc"]
    assert "co.nt_buckets" in learner.training_data.columns


def test_thresholds_are_floats_and_checked_first(frame, caplog):
    learner = DataConstraintLearner(frame, ["cat"], ["cat"], lambda **kw: None)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        for bad in ("0.5", None):
            with pytest.raises(TypeError):
                learner.learn_constraints(True, bad, 50)
    assert caplog.records == []
    learner.learn_constraints(0, 1, 50)   # an integer threshold is taken as 1.0; no two-column stage
    assert summary_of(learner.constraint_set) == [(ConstraintName.LABELSPREAD, ("cat",))]


def test_features_without_summary_statistics(spark):
    # Spark's summary leaves out boolean and date columns: the others keep their own statistics, and typing
    # stops at the first such feature with the frame's missing-key error naming it
    import datetime
    pdf = pd.DataFrame({"a_flag": [True, False] * 50, "b_num": np.arange(100.0),
                        "c_day": [datetime.date(2024, 1, 1 + i % 28) for i in range(100)], "d_num": np.arange(100) * 2})
    df = spark.createDataFrame(pdf)
    learner = DataConstraintLearner(df, ["d_num", "c_day", "b_num", "a_flag"], [], lambda **kw: None)
    table = learner.summary_df
    assert list(table.columns) == ["b_num", "d_num"]
    assert table.loc["max"].tolist() == [99.0, 198.0] and table.loc["count"].tolist() == [100.0, 100.0]
    with pytest.raises(KeyError, match="a_flag"):
        learner.learn_constraints(False, 0.5, 50)
    only_flags = DataConstraintLearner(df, ["a_flag"], [], lambda **kw: None)
    assert list(only_flags.summary_df.columns) == [] and only_flags.summary_df.index.equals(table.index)


def test_the_bucketizer_copy_takes_a_name_no_column_has(spark):
    pdf = training_frame()[["cat", "cont"]].rename(columns={"cont": "co.nt"})
    pdf["__vk_bucket_input__"] = "mine"
    pdf["__VK_BUCKET_INPUT_1__"] = 7.0
    learner, ctrset, _ = learn(spark.createDataFrame(pdf), ["cat", "co.nt"], ["cat"])
    kept = learner.training_data.select("__vk_bucket_input__", "__VK_BUCKET_INPUT_1__").toPandas()
    assert kept["__vk_bucket_input__"].eq("mine").all() and kept["__VK_BUCKET_INPUT_1__"].eq(7.0).all()
    assert [c for c in learner.training_data.columns if "bucket" in c.lower()] == [
        "__vk_bucket_input__", "__VK_BUCKET_INPUT_1__", "co.nt_buckets"]
    (numeric,) = [c for c in ctrset.constraints.values() if c.name == ConstraintName.VALUEBOUND]
    assert sum(numeric.content["ranges"].values()) == pdf["co.nt"].notna().sum()
