"""A whole learnt constraint set checked the way the service checks a payload.

The constraint manager learns a set (single-column and two-column kinds, about 60 constraints) from
credit-application-like training data with 12 feature columns; the set goes through JSON as the service
reads it from the archive. A payload of scored records (features with some drift, text values as one
string object per record as parsed from JSON, missing values, a text "scoring_id" and some other columns
the service carries) is then checked constraint by constraint with `check_violations` into one result
frame. Printed: the time of the whole set and the share of it per kind (medians of 5 runs, with the load
average), and the extra memory of the largest single check (tracemalloc peak) against the payload's own
size. No reference is timed here: bench_constraint_checks.py times each kind against its vectorised
formulation. Run under `taskset -c 0,1` for the 2-core figure.

Usage: bench_constraint_set.py [rows ...]   (default 1000000)
"""
import json
import os
import statistics
import sys
import time
import tracemalloc

import numpy as np
import pandas as pd

from service.core.constraints.entity import DataConstraintSet
from service.core.constraints.manager import DataConstraintMgr

TARGET_SECONDS = 2.0  # for 1e6 records on 2 cores
TARGET_MEMORY_SHARE = 0.25
REPEAT = 5

NUMERIC = ["age", "income", "loan_amount", "duration_months", "dependents", "credit_score", "open_accounts"]
CATEGORICAL = ["employment", "housing", "purpose", "credit_history", "region"]
LEVELS = {
    "employment": ["salaried", "self-employed", "retired", "unemployed", "student"],
    "housing": ["own", "rent", "free"],
    "purpose": ["car", "business", "repairs", "education", "furniture", "holiday", "medical"],
    "credit_history": ["good", "fair", "poor", "none"],
    "region": ["north", "south", "east", "west", "centre", "islands"],
}


def make_records(n, rng, drift=False):
    """Credit-application-like records; with drift, shifted amounts and unseen categories."""
    cols = {}
    for name, levels in LEVELS.items():
        p = rng.dirichlet(np.ones(len(levels)) * 2)
        cols[name] = rng.choice(len(levels), n, p=p)
    emp = cols["employment"]
    # combinations that training never shows: students do not own their home, the retired do not study
    cols["housing"] = np.where((emp == 4) & (cols["housing"] == 0), 1, cols["housing"])
    cols["purpose"] = np.where((emp == 2) & (cols["purpose"] == 3), 0, cols["purpose"])
    if drift:
        odd = rng.random(n) < 0.002
        cols["housing"] = np.where(odd & (emp == 4), 0, cols["housing"])
    age = np.clip(rng.normal(40, 12, n), 18, 90).round()
    age[emp == 2] += 25
    income = np.round(rng.lognormal(10.5, 0.5, n) * (1 + cols["housing"] * 0.2), -2)
    loan = np.round(rng.gamma(2.0, 5000.0, n) * (1 + cols["purpose"] * 0.3), -1)
    frame = pd.DataFrame({
        "age": age,
        "income": income,
        "loan_amount": loan,
        "duration_months": rng.choice([6, 12, 24, 36, 48, 60], n),
        "dependents": rng.integers(0, 5, n),
        "credit_score": np.round(rng.normal(650, 60, n) - cols["credit_history"] * 40),
        "open_accounts": rng.poisson(4, n) + 30 * (rng.random(n) < 0.3),
    })
    for name, levels in LEVELS.items():
        names = np.array(levels + ["crypto"])
        codes = cols[name]
        if drift:
            codes = np.where(rng.random(n) < 0.01, len(levels), codes)
        # one string object per record, as a payload parsed from JSON holds them
        frame[name] = names[codes].astype(object)
    if drift:
        shifted = rng.random(n) < 0.1
        frame.loc[shifted, "income"] = frame.loc[shifted, "income"] * 0.3
        frame.loc[shifted, "loan_amount"] = frame.loc[shifted, "loan_amount"] * 3.5
        for name in ("income", "age", "purpose", "region"):
            frame.loc[rng.random(n) < 0.01, name] = None
    return frame[NUMERIC + CATEGORICAL]


def learn_set(rng):
    training = make_records(20_000, rng)
    ctrset = DataConstraintMgr().learn_constraints(training, NUMERIC + CATEGORICAL, CATEGORICAL, False)
    loaded = DataConstraintSet()
    loaded.from_json(json.loads(json.dumps(ctrset.to_json())))
    return loaded


def make_payload(n, rng):
    payload = make_records(n, rng, drift=True)
    payload.insert(0, "scoring_id", np.array(["rec-%08d" % i for i in range(n)], dtype=object))
    # what else a scored payload carries; a check must not pay for it
    for k in range(6):
        payload["extra_%d" % k] = rng.random(n)
    payload["client_prediction"] = np.where(rng.random(n) < 0.5, "Risk", "No Risk").astype(object)
    # A frame parsed from JSON holds one block per dtype; the column inserts above left this one in pieces,
    # which pandas would merge (a copy of the whole payload) at the first multi-column selection.
    return payload.copy()


def check_all(constraints, payload):
    result = payload[["scoring_id"]].copy()
    times = {}
    found = 0
    for ctr in constraints:
        t0 = time.perf_counter()
        found += bool(ctr.check_violations(payload, result))
        kind = ctr.name.value
        times[kind] = times.get(kind, 0.0) + time.perf_counter() - t0
    return result, times, found


def reduce_then_test(constraints, payload):
    """Each constraint's own test on the payload that pandas' dropna reduces: what the checks must equal."""
    result = payload[["scoring_id"]].copy()
    found = 0
    for ctr in constraints:
        reduced = payload.dropna(subset=ctr.columns)
        if len(reduced):
            found += bool(type(ctr)._check_violations(ctr, reduced, result))
    return result, found


def peak_memory(constraints, payload):
    result = payload[["scoring_id"]].copy()
    worst, worst_name = 0, None
    for ctr in constraints:
        tracemalloc.start()
        ctr.check_violations(payload, result)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        if peak > worst:
            worst, worst_name = peak, ctr.name.value
    return worst, worst_name


def main(sizes):
    rng = np.random.default_rng(3)
    ctrset = learn_set(rng)
    constraints = list(ctrset.constraints.values())
    kinds = {}
    for c in constraints:
        kinds[c.name.value] = kinds.get(c.name.value, 0) + 1
    print("constraint set: %d constraints over %d columns (%s)"
          % (len(constraints), len(ctrset.columns), ", ".join("%s %d" % kv for kv in sorted(kinds.items()))))
    notes = []
    sample = make_payload(100_000, np.random.default_rng(5))
    ours, found = check_all(constraints, sample)[::2]
    expected, expected_found = reduce_then_test(constraints, sample)
    pd.testing.assert_frame_equal(ours, expected)
    assert found == expected_found and found > 0
    for n in sizes:
        payload = make_payload(n, rng)
        size = payload.memory_usage(deep=True).sum()
        check_all(constraints, payload.head(1000))  # warm-up
        runs = []
        for _ in range(REPEAT):
            t0 = time.perf_counter()
            result, times, found = check_all(constraints, payload)
            runs.append((time.perf_counter() - t0, times))
        total = statistics.median(t for t, _ in runs)
        times = {kind: statistics.median(t[kind] for _, t in runs) for kind in times}
        peak, peak_kind = peak_memory(constraints, payload)
        print("%9d records, payload %.0f MB: whole set %.2f s (median of %d, load average %.1f), %d constraints "
              "violated, %d records marked" % (n, size / 1e6, total, REPEAT, os.getloadavg()[0], found,
                                               result.drop(columns="scoring_id").notna().any(axis=1).sum()))
        for kind, t in sorted(times.items(), key=lambda kv: -kv[1]):
            print("    %-36s %6.3f s over %d constraints" % (kind, t, kinds[kind]))
        print("    largest extra memory of one check: %.1f MB (%.1f %% of the payload, %s)"
              % (peak / 1e6, 100.0 * peak / size, peak_kind))
        if n == 1_000_000 and total > TARGET_SECONDS:
            notes.append("whole set %.2f s at %d records, above the %.0f s target" % (total, n, TARGET_SECONDS))
        if peak > TARGET_MEMORY_SHARE * size:
            notes.append("a check's extra memory is %.0f %% of the payload at %d records, above %.0f %%"
                         % (100.0 * peak / size, n, 100 * TARGET_MEMORY_SHARE))
    for note in notes:
        print("BELOW TARGET:", note)
    return 0


if __name__ == "__main__":
    sys.exit(main([int(float(a)) for a in sys.argv[1:]] or [1_000_000]))
