"""Payload checks of the two batch range constraints against the best vectorised pandas/NumPy formulation.

For each payload size the script runs, in one process and on the same generated payload:
- ours: the public check entry `check_violations(payload)`, which prepares the boolean result column on
  the payload's row labels and calls the kind's check;
- reference: what a user would write for the same marks with pandas/NumPy. Numeric ranges: the stored
  buckets rebuilt, merged and widened as the constraint does (with the library's own `merge_ranges` and
  `get_limits_with_buffer`) once per constraint, outside the timed region, as our check keeps the merged
  ranges of a stored dictionary; then one vectorised range test per merged range on the NumPy array.
  Categorical-numeric ranges: the per-category limit table and key index built once per constraint, the
  payload categories looked up with `Index.get_indexer`, each record's limits gathered by that index, and
  one vectorised test per range slot.
The two sides alternate run by run (each goes first in turn). It asserts identical marks and prints median
times of 11 runs, the ratio and the 1-minute load average.

Payloads are realistic: the source column holds one string object per record (as parsed from JSON), with
missing values and unseen categories; the numeric columns hold missing values and outliers.
"""
import math
import os

import numpy as np
import pandas as pd

from vantor_kelmo_utils.drift.batch.constraints.spanset import Range, merge_ranges
from vantor_kelmo_utils.drift.batch.constraints.splitbound import CategoricalNumericRangeConstraint
from vantor_kelmo_utils.drift.batch.constraints.valuebound import NumericRangeConstraint
from vantor_kelmo_utils.drift.batch.util.boundkit import get_limits_with_buffer

from timing import alternated

SIZES = (100_000, 1_000_000)
TARGET_RATIO = 3.0
N_CATS = 25
REPEAT = 11  # runs of a few milliseconds each: enough for a steady median on a busy machine


def make_payload(n, seed=0):
    rng = np.random.default_rng(seed)
    # bimodal amounts: two learnt ranges, a few far outliers, 2 % missing
    amount = np.where(rng.random(n) < 0.7, rng.normal(100, 15, n), rng.normal(400, 30, n))
    amount[rng.random(n) < 0.01] = 5000.0
    amount[rng.random(n) < 0.02] = np.nan
    codes = rng.zipf(1.6, n) % (N_CATS + 3)  # skewed; codes >= N_CATS were never learnt
    source = [None if r < 0.01 else f"cat{c}" for c, r in zip(codes.tolist(), rng.random(n).tolist())]
    value = 10.0 * (codes % N_CATS) + rng.normal(0, 2, n)
    value[rng.random(n) < 0.02] = -500.0
    value[rng.random(n) < 0.02] = np.nan
    return pd.DataFrame({"amount": amount, "source": pd.Series(source, dtype=object), "value": value})


def numeric_constraint():
    rng = np.random.default_rng(1)
    training = np.where(rng.random(50_000) < 0.7, rng.normal(100, 15, 50_000), rng.normal(400, 30, 50_000))
    counts, edges = np.histogram(training, bins=60)
    con = NumericRangeConstraint()
    con.from_json({"name": "numeric_range_constraint", "id": "bench-num", "kind": "single_column",
                   "columns": ["amount"],
                   "content": {"ranges": {str(float(e)): int(c) for e, c in zip(edges[:-1], counts) if c > 0}}})
    return con


def catnum_constraint():
    ranges = {}
    for i in range(N_CATS):
        centre = 10.0 * i
        parts = [{"min": centre - 6, "max": centre + 6, "count": 1000}]
        if i % 3 == 0:  # some categories hold a second, distant range
            parts.append({"min": centre + 40, "max": centre + 45, "count": 50})
        ranges[f"cat{i}"] = parts
    con = CategoricalNumericRangeConstraint()
    con.from_json({"name": "catnum_range_constraint", "id": "bench-catnum", "kind": "two_column",
                   "columns": ["source", "value"],
                   "content": {"source_column": "source", "target_column": "value", "ranges": ranges}})
    return con


# --- references ---
# Each takes the constraint once and returns the check: the limits, which depend on the constraint alone, are
# computed there, outside the timed region, as our check keeps the merged ranges of a stored dictionary.

def reference_numeric(con):
    ranges = con.content["ranges"]
    keys = [float(k) for k in ranges]
    step = np.min(np.diff(keys))
    merged = merge_ranges([Range((k, k + step), c) for k, c in zip(keys, ranges.values())], discard=True)
    limits = [get_limits_with_buffer(r.min, r.max) for r in merged]
    column = con.columns[0]

    def check(payload):
        x = payload[column].to_numpy()
        inside = np.zeros(len(x), dtype=bool)
        for lo, hi in limits:
            inside |= (x >= lo) & (x <= hi)
        return ~inside
    return check


def reference_catnum(con):
    ranges = con.content["ranges"]
    keys = list(ranges)
    width = max(len(v) for v in ranges.values())
    # per range slot, the limits of every category; last column: records of no learnt category
    lo = np.full((width, len(keys) + 1), np.nan)
    hi = np.full((width, len(keys) + 1), np.nan)
    for i, key in enumerate(keys):
        for j, r in enumerate(ranges[key]):
            lo[j, i], hi[j, i] = get_limits_with_buffer(r["min"], r["max"])
    index = pd.Index(keys)
    source, target = con.columns

    def check(payload):
        # the source holds only text and missing values here, so its values are their own text form
        idx = index.get_indexer(payload[source])
        known = idx >= 0
        y = payload[target].to_numpy()
        inside = np.zeros(len(y), dtype=bool)
        for j in range(width):
            inside |= (y >= lo[j][idx]) & (y <= hi[j][idx])  # idx -1 gathers the last column's NaN limits
        return known & ~inside
    return check


def main():
    print(f"load average at start: {os.getloadavg()[0]:.1f}; times: median of {REPEAT} runs, the two sides alternating")
    print(f"{'check':<24}{'rows':>10}{'ours ms':>12}{'reference ms':>15}{'ratio':>9}{'load':>7}")
    worst = math.inf
    for n in SIZES:
        payload = make_payload(n)
        for label, con, reference in (("numeric range", numeric_constraint(), reference_numeric),
                                      ("categorical-numeric", catnum_constraint(), reference_catnum)):
            check = reference(con)
            (t_ours, result), (t_ref, marks) = alternated((lambda: con.check_violations(payload),
                                                           lambda: check(payload)), REPEAT)
            ours = result[con.id].to_numpy()
            assert np.array_equal(ours, marks), label
            assert 0 < marks.sum() < n, label
            ratio = t_ref / t_ours
            if n == SIZES[-1]:
                worst = min(worst, ratio)
            print(f"{label:<24}{n:>10}{t_ours * 1e3:>12.2f}{t_ref * 1e3:>15.2f}{ratio:>8.1f}x"
                  f"{os.getloadavg()[0]:>7.1f}", flush=True)
    print(f"worst ratio at {SIZES[-1]} rows: {worst:.1f}x (target {TARGET_RATIO:.0f}x)")


if __name__ == "__main__":
    main()
