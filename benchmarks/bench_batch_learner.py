"""Scale of the batch learner: a constraint set learnt on local[2] from generated frames of 20 columns
(categorical, discrete and continuous, with missing values), read from Parquet as a user's data would be.

Prints, per stage, the wall time and the number of Spark jobs (counted by job group through the status
tracker), the jobs of the two-column stage against the categorical x continuous product, and the growth
of each stage's time with the row count. Nothing of the training rows comes to the driver: the jobs bring
back aggregates only. Stage times are medians of --repeat runs (default 3), printed with the load average.
No reference is timed: the figures are the growth with the row count and the jobs per pair.

Usage: bench_batch_learner.py [--rows 100000,1000000] [--repeat N]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)

from pyspark.sql import SparkSession, functions as F  # noqa: E402

from vantor_kelmo_utils.drift.batch.constraints import learner as L  # noqa: E402

N_CAT, N_DISC, N_CONT = 6, 4, 10
TIMES, JOBS = {}, {}
RUN = ["0"]   # job groups are named per run: the status tracker keeps the jobs of earlier runs


def generate(spark, rows, path):
    cols = []
    for i in range(N_CAT):
        k = [3, 5, 8, 12, 20, 40][i]
        # Skewed categories: the square of a uniform draw favours the low codes.
        code = (F.pow(F.rand(10 + i), 2) * k).cast("int")
        cols.append(F.when(F.rand(100 + i) < 0.03, None).otherwise(F.concat(F.lit("v"), code.cast("string")))
                    .alias("cat%d" % i))
    for i in range(N_DISC):
        cols.append((F.rand(20 + i) * (4 + 3 * i)).cast("int").alias("disc%d" % i))
    for i in range(N_CONT):
        x = F.randn(30 + i) * (1 + i) + 10 * i if i % 2 == 0 else F.exp(F.randn(30 + i))
        cols.append(F.when(F.rand(200 + i) < 0.02, F.lit(float("nan"))).otherwise(x).alias("cont%d" % i))
    spark.range(rows).select(*cols).write.mode("overwrite").parquet(path)
    return spark.read.parquet(path)


def timed(stage, base, method):
    """A stage class whose `method` is timed and whose Spark jobs run under the stage's job group."""
    def run(self, *args, **kwargs):
        sc = SparkSession.getActiveSession().sparkContext
        group = stage + RUN[0]
        sc.setJobGroup(group, stage)
        start = time.perf_counter()
        try:
            return getattr(base, method)(self, *args, **kwargs)
        finally:
            TIMES[stage] = time.perf_counter() - start
            JOBS[stage] = len(sc.statusTracker().getJobIdsForGroup(group))
    return type(base.__name__, (base,), {method: run})


def learn(spark, df):
    sc = spark.sparkContext
    features = df.columns
    cats = [c for c in features if c.startswith("cat")]
    sc.setJobGroup("summary" + RUN[0], "summary")
    start = time.perf_counter()
    learner = L.DataConstraintLearner(df, features, cats, lambda **kw: None)
    TIMES["summary"] = time.perf_counter() - start
    JOBS["summary"] = len(sc.statusTracker().getJobIdsForGroup("summary" + RUN[0]))
    sc.setJobGroup("rows" + RUN[0], "rows")
    start = time.perf_counter()
    ctrset = learner.learn_constraints(True, 0.5, 1000)
    run = time.perf_counter() - start
    TIMES["rows"] = run - TIMES["column stats"] - TIMES["single-column"] - TIMES["two-column"]
    TIMES["total"] = run + TIMES["summary"]
    JOBS["rows"] = len(sc.statusTracker().getJobIdsForGroup("rows" + RUN[0]))
    sides = {"cat": 0, "num": 0}
    for c in ctrset.columns.values():
        if not (c.sparse or c.skip_learning):
            sides["cat" if c.dtype.value in ("categorical", "numeric_discrete") else "num"] += 1
    return ctrset, sides


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", default="100000,1000000")
    ap.add_argument("--warmup", type=int, default=20000, help="rows of an unreported first run (JVM warm-up)")
    ap.add_argument("--repeat", type=int, default=3, help="runs at each size; stage times are their medians")
    args = ap.parse_args()
    spark = (SparkSession.builder.master("local[2]").appName("bench-batch-learner")
             .config("spark.ui.enabled", "false").config("spark.sql.shuffle.partitions", "2")
             .config("spark.sql.session.timeZone", "UTC").config("spark.driver.memory", "2g").config("spark.ui.showConsoleProgress", "false").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    L.ColStatsComputer = timed("column stats", L.ColStatsComputer, "compute_stats")
    L.SingleColCtrLearner = timed("single-column", L.SingleColCtrLearner, "learn_constraints")
    L.TwoColCtrLearner = timed("two-column", L.TwoColCtrLearner, "learn_constraints")

    stages = ["summary", "rows", "column stats", "single-column", "two-column"]
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        if args.warmup:
            RUN[0] = "@warmup"
            learn(spark, generate(spark, args.warmup, os.path.join(tmp, "warmup")))
        for rows in [int(float(r)) for r in args.rows.split(",")]:
            df = generate(spark, rows, os.path.join(tmp, "t%d" % rows))
            runs = []
            for r in range(args.repeat):
                TIMES.clear()
                JOBS.clear()
                RUN[0] = "@%d.%d" % (rows, r)
                ctrset, sides = learn(spark, df)
                runs.append(dict(TIMES))
            times = {s: statistics.median(t.get(s, 0.0) for t in runs) for s in stages + ["total"]}
            results[rows] = (times, dict(JOBS))
            print("\n%d rows x %d columns: %d constraints learnt in %.1f s (median of %d runs, load average %.1f)" % (
                rows, len(df.columns), len(ctrset.constraints), times["total"], args.repeat, os.getloadavg()[0]))
            print("  %-14s %9s %6s" % ("stage", "time (s)", "jobs"))
            print("  (rows: the row count and the bucketing between the stages)")
            for s in stages:
                print("  %-14s %9.2f %6d" % (s, times[s], JOBS.get(s, 0)))
            cat, num = sides["cat"], sides["num"]
            pairs = cat * (cat - 1) // 2
            print("  two-column stage: %d jobs for categorical side %d x continuous %d = %d pairs + %d categorical "
                  "pairs, %.1f jobs per pair" % (JOBS["two-column"], cat, num, cat * num, pairs,
                                                 JOBS["two-column"] / max(cat * num + pairs, 1)))
    sizes = sorted(results)
    if len(sizes) > 1:
        lo, hi = sizes[0], sizes[-1]
        print("\ngrowth from %d to %d rows (x%.0f): a linear cost grows at most x%.0f" % (lo, hi, hi / lo, hi / lo))
        for s in stages[:1] + stages[2:] + ["total"]:
            print("  %-14s x%.2f" % (s, results[hi][0][s] / results[lo][0][s]))
    spark.stop()


if __name__ == "__main__":
    main()
