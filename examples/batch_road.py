"""The batch road: the same training data learnt on Spark, as a team whose data outgrew one machine would.

1. Start a local Spark session and learn a batch constraint set, showing the learner's progress.
2. Write the set's dictionary and the drifted-transactions table schema derived from it.
3. As the service: read the set back and check the drifted payload with its range constraints, next to
   what the in-memory constraints found for the same columns.
"""
import json
import os
import sys
import time

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)

from pyspark.sql import SparkSession  # noqa: E402

from vantor_kelmo_utils.drift.batch.constraints.entity import DataConstraintSet  # noqa: E402
from vantor_kelmo_utils.drift.batch.constraints.learner import DataConstraintLearner  # noqa: E402
from vantor_kelmo_utils.drift.batch.constraints.schema import DriftedTransactionsSchema  # noqa: E402


def in_memory_counts(constraints, result):
    """Records flagged by the in-memory constraints, per constrained column."""
    counts = {}
    for ctr in constraints.constraints.values():
        if ctr.id not in result:   # a check that flags nothing adds no column
            continue
        flagged = set(result.index[result[ctr.id].notna()])
        for column in ctr.columns:
            counts.setdefault(column, set()).update(flagged)
    return {c: len(r) for c, r in counts.items()}


def run(train, payload, features, categorical, in_memory_constraints, in_memory_result, out_dir, unchanged=None):
    started = time.time()
    spark = (SparkSession.builder.master("local[2]").appName("batch-road")
             .config("spark.ui.enabled", "false").config("spark.ui.showConsoleProgress", "false")
             .config("spark.sql.shuffle.partitions", "2").config("spark.sql.session.timeZone", "UTC")
             .getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    try:
        training = spark.createDataFrame(train[features])
        print("Learning a batch constraint set on Spark (%s) from %d records:" % (spark.sparkContext.master,
                                                                                 len(train)))
        learner = DataConstraintLearner(training, list(features), list(categorical),
                                        lambda status: print("  " + status))
        ctrset = learner.learn_constraints(enable_two_col_learner=True, categorical_unique_threshold=0.5,
                                           max_distinct_categories=1000)
    finally:
        spark.stop()

    set_path = os.path.join(out_dir, "batch_constraints.json")
    with open(set_path, "w") as f:
        json.dump(ctrset.to_json(), f, indent=1)
    schema = DriftedTransactionsSchema(max_constraints_per_column=32)
    schema.generate("scoring_id", "scoring_timestamp", ctrset)
    schema_path = os.path.join(out_dir, "drifted_transactions_schema.json")
    with open(schema_path, "w") as f:
        json.dump(schema.to_json(), f, indent=1)

    # The service reads the set back and checks the payload with the range constraints.
    stored = DataConstraintSet()
    with open(set_path) as f:
        stored.from_json(json.load(f))
    ranges = list(stored.get_valuebounds().values()) + list(stored.get_splitbounds().values())
    marks = payload[["scoring_id"]].copy()
    for ctr in ranges:
        ctr.check_violations(payload[ctr.columns], marks)
    batch_counts = {}
    for ctr in ranges:
        for column in ctr.columns[-1:]:   # the range's column (the target of a per-category range)
            batch_counts.setdefault(column, set()).update(marks.index[marks[ctr.id]])
    memory = in_memory_counts(in_memory_constraints, in_memory_result)

    kinds = {}
    for ctr in stored.constraints.values():
        kinds[ctr.name.value] = kinds.get(ctr.name.value, 0) + 1
    print("Batch constraints: %d over %d columns (%s)" % (
        len(stored.constraints), len(stored.columns), ", ".join("%d %s" % (n, k) for k, n in sorted(kinds.items()))))
    print("Written: %s (%d bytes), %s (%d table columns)" % (
        os.path.basename(set_path), os.path.getsize(set_path), os.path.basename(schema_path),
        len(schema.to_json().get("columns", []))))
    print("Payload records flagged per column (batch range constraints | in-memory constraints):")
    for column in sorted(batch_counts):
        print("  %-16s %6d | %6d" % (column, len(batch_counts[column]), memory.get(column, 0)))
    flagged = marks.drop(columns="scoring_id").any(axis=1)
    print("Records outside a learnt range: %d of %d" % (flagged.sum(), len(payload)))
    if unchanged is not None:
        plain = unchanged[features].reset_index(drop=True)
        marks = plain[[]].copy()
        for ctr in ranges:
            ctr.check_violations(plain[ctr.columns], marks)
        print("Share of records flagged: unchanged held-out records %.3f, drifted payload %.3f"
              % (marks.any(axis=1).mean(), flagged.mean()))
    print("Batch road done in %.1f s" % (time.time() - started))
