"""Learner stages on small fakes: partitioning, pairing, statuses, log lines and the argument-type rule."""
import logging
import os
import re
import subprocess
import sys
from collections import OrderedDict
from types import SimpleNamespace

import pandas as pd
import pytest

from vantor_kelmo_utils.drift.batch.constraints import learner as L
from vantor_kelmo_utils.drift.batch.util.constants import ColumnType, ConstraintName

CAT, DISC, CONT = ColumnType.CATEGORICAL, ColumnType.NUMERIC_DISCRETE, ColumnType.NUMERIC_CONTINUOUS
MS = r"\d+\.\d+(?:e-\d+)?"


class FakeSet:
    def __init__(self, *columns):
        self.columns = OrderedDict((c.name, c) for c in columns)
        self.constraints = []

    def add_ctr(self, ct):
        if ct.constraint_learned:
            self.constraints.append(ct)


def col(name, dtype, sparse=False, skip=False, distinct=1):
    return SimpleNamespace(name=name, dtype=dtype, sparse=sparse, skip_learning=skip, approx_count_distinct=distinct)


def fake_kind(member, learnt=True):
    class Kind:
        calls = []

        def __init__(self):
            self.name, self.constraint_learned = member, False

        def learn_constraints(self, *args, **kwargs):
            Kind.calls.append((args, kwargs))
            self.constraint_learned = learnt
    return Kind


@pytest.fixture
def kinds(monkeypatch):
    made = {
        "CategoricalDistributionConstraint": fake_kind(ConstraintName.LABELSPREAD),
        "NumericRangeConstraint": fake_kind(ConstraintName.VALUEBOUND, learnt=False),
        "CategoricalNumericRangeConstraint": fake_kind(ConstraintName.CAT_NUM_RANGE_CONSTRAINT),
        "CatCatDistributionConstraint": fake_kind(ConstraintName.CAT_CAT_DISTRIBUTION_CONSTRAINT),
    }
    for name, kind in made.items():
        monkeypatch.setattr(L, name, kind)
    return made


def run(stage, caplog, *args, method="learn_constraints"):
    statuses = []
    stage.callback = lambda **kw: statuses.append(kw)
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=L.__name__):
        getattr(stage, method)(*args)
    assert all(r.name == "vantor_kelmo_utils.drift.batch.constraints.learner" for r in caplog.records)
    return [r.getMessage() for r in caplog.records], [s["status"] for s in statuses]


def test_single_column_stage_partitions_logs_and_reports(kinds, caplog):
    cols = [col("z", CONT)] + [col("c%d" % i, CAT) for i in range(4)] + [
        col("d", DISC), col("s", CAT, sparse=True), col("k", DISC, skip=True), col("y", CONT, sparse=True)]
    ctrset = FakeSet(*cols)
    stage = L.SingleColCtrLearner(ctrset, "frame", None, None, None)
    logs, statuses = run(stage, caplog)
    assert logs[0] == "(#/total) : Column,Constraint,Time(ms)"
    names = [re.fullmatch(r"\((\d)/(\d)\) : (\w+),(\w+)," + MS, line).groups() for line in logs[1:6] + logs[7:]]
    assert names == [("1", "5", "c0", "categorical_distribution_constraint"), ("2", "5", "c1", ConstraintName.LABELSPREAD.value),
                     ("3", "5", "c2", ConstraintName.LABELSPREAD.value), ("4", "5", "c3", ConstraintName.LABELSPREAD.value),
                     ("5", "5", "d", ConstraintName.LABELSPREAD.value), ("1", "1", "z", ConstraintName.VALUEBOUND.value)]
    assert logs[6] == logs[0] and len(logs) == 8
    assert statuses == ["Data Drift: (5/5) CategoricalDistributionConstraint columns processed"] * 2 + [
        "Data Drift: (1/1) NumericRangeConstraint columns processed"]
    # The learnt ones are kept, the unlearnt range constraint is not; each learnt on the stage's frame.
    assert [c.name for c in ctrset.constraints] == [ConstraintName.LABELSPREAD] * 5
    assert kinds["CategoricalDistributionConstraint"].calls[0] == ((cols[1], "frame"), {})


@pytest.mark.parametrize("n, expected", [(0, ["0/0"]), (3, ["3/3"]), (7, ["5/7", "7/7"]),
                                         (10, ["5/10", "10/10", "10/10"]), (12, ["5/12", "10/12", "12/12"])])
def test_status_counts(kinds, caplog, n, expected):
    stage = L.SingleColCtrLearner(FakeSet(*[col("c%02d" % i, CAT) for i in range(n)]), None, [], [], None)
    _, statuses = run(stage, caplog)
    assert statuses[:-1] == ["Data Drift: (%s) CategoricalDistributionConstraint columns processed" % e for e in expected]
    assert statuses[-1] == "Data Drift: (0/0) NumericRangeConstraint columns processed"


def test_two_column_stage_pairs_limits_and_reports(kinds, caplog):
    ctrset = FakeSet(col("b", CAT, distinct=10), col("a", CAT, distinct=20), col("d", DISC, distinct=10),
                     col("y", CONT), col("x", CONT), col("s", CAT, sparse=True), col("k", CAT, skip=True))
    stage = L.TwoColCtrLearner(ctrset, "frame", [], [], None)
    logs, statuses = run(stage, caplog, 1234, 199)
    pairs = "[('a', 'x'), ('a', 'y'), ('b', 'x'), ('b', 'y'), ('d', 'x'), ('d', 'y')]"
    assert logs[0] == "******** CatNum Range Columns [6]: %s ********" % pairs
    assert logs[1] == "(#/total) : SourceColumn,TargetColumn,Constraint,Time(ms)"
    assert re.fullmatch(r"\(1/6\) : a,x,catnum_range_constraint," + MS, logs[2])
    assert logs[8:12] == [
        "******** CatCat Distribution Columns [3]: [('a', 'b'), ('a', 'd'), ('b', 'd')] ********",
        "Skipping combination '('a', 'b')' from constraint learning process as it has 200 unique values.",
        "Skipping combination '('a', 'd')' from constraint learning process as it has 200 unique values.",
        "******** CatCat Distribution Columns [1]: [('b', 'd')] ********"]
    assert re.fullmatch(r"\(1/1\) : b,d,catcat_distribution_constraint," + MS, logs[13])
    assert statuses == ["Data Drift: (5/6) CategoricalNumericRangeConstraint columns processed",
                        "Data Drift: (6/6) CategoricalNumericRangeConstraint columns processed",
                        "Data Drift: (1/1) CatCatDistributionConstraint columns processed"]
    catnum = kinds["CategoricalNumericRangeConstraint"].calls[0][1]
    assert list(catnum) == ["source_column", "target_column", "training_data", "total_rows"]
    assert (catnum["source_column"].name, catnum["target_column"].name, catnum["total_rows"]) == ("a", "x", None)
    assert kinds["CatCatDistributionConstraint"].calls[0][1]["total_rows"] == 1234


def test_two_column_stage_without_categorical_side(kinds, caplog):
    logs, statuses = run(L.TwoColCtrLearner(FakeSet(col("x", CONT)), None, [], [], None), caplog, 10, 5)
    assert logs == ["******** CatNum Range Columns [0]: [] ********",
                    "(#/total) : SourceColumn,TargetColumn,Constraint,Time(ms)",
                    "******** CatCat Distribution Columns [0]: [] ********",
                    "******** CatCat Distribution Columns [0]: [] ********",
                    "(#/total) : SourceColumn,TargetColumn,Constraint,Time(ms)"]
    assert statuses == ["Data Drift: (0/0) CategoricalNumericRangeConstraint columns processed",
                        "Data Drift: (0/0) CatCatDistributionConstraint columns processed"]


class Names(list):
    pass


@pytest.mark.parametrize("cls, args", [
    (L.DataConstraintLearner, ("frame", "{}", [], None)),
    (L.ColStatsComputer, (None, None, None, "{}", [], None)),
    (L.SingleColCtrLearner, (None, None, "{}", [], None)),
    (L.TwoColCtrLearner, (None, None, "{}", [], None)),
])
def test_declared_lists_are_checked_first(cls, args):
    for bad, shown in [(("a",), "tuple"), (Names(["a"]), "Names")]:
        for pos in (0, 1):
            call = list(args)
            at = call.index("{}") + pos
            call[call.index("{}")] = []
            call[at] = bad
            name = ["feature_columns", "categorical_columns"][pos]
            with pytest.raises(TypeError, match=re.escape(
                    "Argument '%s' has incorrect type (expected list, got %s)" % (name, shown))):
                cls(*call)
    with pytest.raises(TypeError, match="iterable"):
        L.DataConstraintLearner(None, None, [], None)


def test_module_shape():
    assert L.logger.name == "vantor_kelmo_utils.drift.batch.constraints.learner" and L.logger.level == 0
    assert L.DataConstraintLearner.__doc__ is None
    assert "_DataConstraintLearner__compute_summary_df" in vars(L.DataConstraintLearner)
    assert L.TwoColCtrLearner.__doc__ == "Class to learn two column constraints from training data"
    assert L.ColStatsComputer.compute_stats.__doc__.startswith("Method to compute column related stats /info")
    for stage, n in ((L.ColStatsComputer, 6), (L.SingleColCtrLearner, 5), (L.TwoColCtrLearner, 5)):
        assert issubclass(stage, L.DataConstraintLearner)
        made = stage(*range(n - 3), [], [], print)   # the learner's constructor would start Spark work
        assert "numerical_columns" not in vars(made) and made.callback is print


class FakeColumn:
    def __init__(self, name, dtype):
        self.name, self.dtype, self.skip_learning = name, dtype, False

    def compute_stats(self, training_data, total_rows):
        self.stats_args = (training_data, total_rows)


class CountsFrame:
    """Stands in for the Spark frame: its one select gives the distinct counts."""

    def __init__(self, counts):
        self.counts = counts

    def select(self, aggregates):
        assert len(aggregates) == len(self.counts)
        return self

    def toPandas(self):
        return pd.DataFrame([self.counts])


def stats_stage(counts, categoricals, rows, threshold, limit, caplog):
    numeric = [n for n in counts if n not in categoricals]
    summary = pd.DataFrame({n: [1.0] for n in numeric}, index=["count"])
    ctrset = SimpleNamespace(columns=OrderedDict())
    ctrset.add_cl = lambda c: ctrset.columns.__setitem__(c.name, c)
    frame = CountsFrame(counts)
    stage = L.ColStatsComputer(ctrset, frame, summary, list(counts), categoricals, None)
    logs, statuses = run(stage, caplog, rows, threshold, limit, method="compute_stats")
    assert list(ctrset.columns) == list(counts) and statuses == ["Data Drift: Column Stats calculated."]
    assert all(c.stats_args == (frame, rows) for c in ctrset.columns.values())
    return ctrset.columns, logs


@pytest.mark.spark
@pytest.mark.parametrize("rows, discrete, continuous", [(181, 35, 36), (182, 40, 41), (1, 0, 1), (0, 0, 1)])
def test_discrete_limit(spark, monkeypatch, caplog, rows, discrete, continuous):
    monkeypatch.setattr(L, "DataColumn", FakeColumn)
    cols, _ = stats_stage({"d": discrete, "c": continuous, "k": 99}, ["k"], rows, 1e9, 1e9, caplog)
    assert (cols["d"].dtype, cols["c"].dtype, cols["k"].dtype) == (DISC, CONT, CAT)
    assert cols["k"].summary is None and cols["c"].summary.tolist() == [1.0] and cols["d"].approx_count_distinct == discrete
    assert not any(c.skip_learning for c in cols.values())


@pytest.mark.spark
def test_skip_rule(spark, monkeypatch, caplog):
    monkeypatch.setattr(L, "DataColumn", FakeColumn)
    # 100 rows: the discrete limit is 35; a share or a count equal to its limit keeps the column.
    counts = {"eq": 20, "over": 21, "cont": 500}
    cols, logs = stats_stage(counts, ["eq"], 100, 0.2, 1000, caplog)
    assert {n for n, c in cols.items() if c.skip_learning} == {"over"}
    assert logs[-1] == "Skipping column 'over' from constraint learning process as it has 21 unique values."
    cols, logs = stats_stage(counts, ["over"], 100, 1, 20, caplog)
    assert {n for n, c in cols.items() if c.skip_learning} == {"over"} and cols["cont"].skip_learning is False
    with pytest.raises(TypeError):
        stats_stage(counts, [], 100, "0.2", 30, caplog)


def test_table_formatter_is_loaded_on_first_use():
    code = ("import sys; import vantor_kelmo_utils.drift.batch.constraints.learner; "
            "assert 'tabulate' not in sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
