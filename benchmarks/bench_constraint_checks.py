"""Payload checks of the four in-memory constraint kinds against what a user would write instead.

For each kind, payload size and kind of text values (one string object per record, as parsed from JSON, or
shared objects, as read from CSV), the public `check_violations` runs against the vectorised pandas/NumPy
formulation of the same check: a range test on the NumPy array (numeric), `Index.get_indexer` of the stored
categories (categorical), a boolean table of the stored pairs indexed by the two columns' `Index.get_indexer`
codes (category pairs), per-category bounds gathered by those codes (category and number), missing values
never flagged, and the marks written with `isin` and one `loc` assignment. What depends on the constraint
alone (key index, bound arrays, pair table) the formulation prepares once, outside the timed region, as our
checks keep it between calls. Both run on copies of the same result frame, made outside the timed region;
the two sides alternate run by run (each goes first in turn) and the script prints median times of 5 runs,
their ratio, the 1-minute load average and the extra memory of our check (tracemalloc peak) as a share of
the payload's own size. It asserts identical marks and returned dictionaries. At the smallest size the
literal formulation (a `Series.apply` of the per-value util test, one payload scan per stored pair or
category) is timed once too, clearly named as such; it is not the yardstick.

Usage: bench_constraint_checks.py [--large]   (--large adds 1e7 rows; several GB of memory)
"""
import importlib
import math
import os
import statistics
import sys
import time
import tracemalloc

import numpy as np
import pandas as pd

from service.core.constraints.util import is_categorical_outlier, is_distribution_outlier

SIZES = (100_000, 1_000_000)
LARGE = 10_000_000
TARGET_RATIO = 3.0  # against the vectorised formulation, public check, 1e6 rows, one string per record
TARGET_MEMORY_SHARE = 0.25
N_CATS = 30  # categories of the categorical column
N_SRC, N_TRG = 20, 10  # categories of the two-column kinds' source and target columns
RARE_PAIRS = [(s, t) for s in range(0, N_SRC, 4) for t in (1, 4, 7)]


def load(module, cls):
    try:
        return getattr(importlib.import_module(f"service.core.constraints.{module}"), cls)
    except ImportError as e:
        print(f"  {module}: not importable ({e}); skipped")
        return None


def texts(names, codes, per_record):
    """Texts picked by code: one new string object per record, or the same few objects over and over."""
    if per_record:
        return np.array([str(x) for x in np.asarray(names)[codes].tolist()], dtype=object) if len(codes) <= 2_000_000 \
            else np.asarray(names).astype(str)[codes].astype(object)
    return np.asarray(names, dtype=object)[codes]


def make_payload(n, per_record, seed=0):
    rng = np.random.default_rng(seed)
    num = rng.normal(50, 5, n)
    num[rng.random(n) < 0.01] = 500.0        # outliers
    num[rng.random(n) < 0.01] = np.nan       # missing values
    cat_codes = rng.integers(0, N_CATS, n)
    cat_codes[rng.random(n) < 0.01] = N_CATS
    cat = texts([f"cat{i}" for i in range(N_CATS)] + ["unseen"], cat_codes, per_record)
    cat[rng.random(n) < 0.01] = None
    src = rng.integers(0, N_SRC, n)
    val = 10.0 * src + rng.normal(0, 1, n)
    val[rng.random(n) < 0.01] = -1000.0
    val[rng.random(n) < 0.01] = np.nan
    return pd.DataFrame({
        "scoring_id": texts(["rec-%09d" % i for i in range(n)], np.arange(n), True) if n <= 2_000_000
        else np.char.add("rec-", np.arange(n).astype(str)).astype(object),
        "num": num,
        "cat": cat,
        "src": texts([f"s{i}" for i in range(N_SRC)], src, per_record),
        "trg": texts([f"t{i}" for i in range(N_TRG)], rng.integers(0, N_TRG, n), per_record),
        "val": val,
        "prediction": rng.integers(0, 2, n),
        "probability": rng.random(n),
    })


# --- constraints, built from their dictionaries ---

def dictionary(kind_value, name_value, columns, content):
    return {"name": name_value, "id": "bench-" + name_value, "kind": kind_value, "columns": columns,
            "content": content}


def numeric_constraint(cls):
    con = cls()
    con.from_json(dictionary("single_column", "num", ["num"],
                             {"distribution": {"name": "range", "min": 35.0, "max": 65.0}}))
    return con


def categorical_constraint(cls):
    con = cls()
    con.from_json(dictionary("single_column", "cat", ["cat"],
                             {"frequency_distribution": {f"cat{i}": 100 + i for i in range(N_CATS)}}))
    return con


def catcat_constraint(cls):
    rare = {}
    for s, t in RARE_PAIRS:
        rare.setdefault(f"s{s}", []).append(f"t{t}")
    con = cls()
    con.from_json(dictionary("two_column", "catcat", ["src", "trg"], {
        "source_column": "src", "target_column": "trg",
        "rare_combinations": [{"source_value": s, "target_values": ts} for s, ts in sorted(rare.items())]}))
    return con


def catnum_constraint(cls):
    con = cls()
    con.from_json(dictionary("two_column", "catnum", ["src", "val"], {
        "source_column": "src", "target_column": "val",
        "distribution": {f"s{i}": {"name": "range", "min": 10.0 * i - 4, "max": 10.0 * i + 4}
                         for i in range(N_SRC)}}))
    return con


# --- the literal formulations: the per-value util call and one payload scan per stored pair or category ---

def mark(result_df, ids, con):
    result_df.loc[result_df["scoring_id"].isin(ids), con.id] = 1


def literal_single(con, payload, result_df, test, key, code):
    conds = payload[con.columns[0]].apply(lambda x: test(x, con.content.get(key)))
    if conds.sum() == 0:
        return {}
    mark(result_df, payload[conds.to_numpy(dtype=bool)]["scoring_id"], con)
    return con.get_violation_info(code, con.columns)


def literal_numeric(con, payload, result_df):
    return literal_single(con, payload, result_df, is_distribution_outlier, "distribution", "VKTDD9002E")


def literal_categorical(con, payload, result_df):
    return literal_single(con, payload, result_df, is_categorical_outlier, "frequency_distribution", "VKTDD9006E")


def literal_catcat(con, payload, result_df):
    src, trg = con.src_col_name, con.trgt_col_name
    found = False
    for entry in con.rare_combinations or []:
        for t in entry["target_values"]:
            ids = payload["scoring_id"][(payload[src] == entry["source_value"]) & (payload[trg] == t)]
            if len(ids):
                mark(result_df, ids, con)
                found = True
    return con.get_violation_info("VKTDD9001E", con.columns) if found else {}


_NO_MATCH = object()


def payload_key(key, dtype):
    """A stored category key as the payload column's dtype holds it; _NO_MATCH when it cannot match."""
    if np.issubdtype(dtype, np.integer) or np.issubdtype(dtype, np.floating):
        try:
            value = float(key)
        except (TypeError, ValueError):
            return _NO_MATCH
        if np.issubdtype(dtype, np.integer):
            return int(value) if math.isfinite(value) and value.is_integer() else _NO_MATCH
        return value
    return key


def literal_catnum(con, payload, result_df):
    src, trg = con.source_column, con.target_column
    distribution = con.content.get("distribution", {})
    found = False
    for key in distribution:
        tmp_key = payload_key(key, payload[src].dtype)
        if tmp_key is _NO_MATCH:
            continue
        temp = payload[payload[src] == tmp_key]
        if len(temp) == 0:
            continue
        conds = temp[trg].apply(lambda x: is_distribution_outlier(x, distribution[key]))
        if conds.sum() == 0:
            continue
        mark(result_df, temp[conds.to_numpy(dtype=bool)]["scoring_id"], con)
        found = True
    return con.get_violation_info("VKTDD9004E", con.columns) if found else {}


# --- the vectorised formulations a user would write ---
# Each takes the constraint once and returns the check: what depends on the constraint alone (its key index,
# bound arrays, pair table) is prepared there, outside the timed region, as our checks keep it between calls.

def finish(con, payload, result_df, bad, code):
    if not bad.any():
        return {}
    mark(result_df, payload["scoring_id"].to_numpy()[bad], con)
    return con.get_violation_info(code, con.columns)


def vector_numeric(con):
    d = con.content.get("distribution")
    lo, hi = d["min"], d["max"]

    def check(payload, result_df):
        x = payload[con.columns[0]].to_numpy(dtype=float)
        bad = (x < lo) | (x > hi)  # NaN compares false: missing values are never flagged
        return finish(con, payload, result_df, bad, "VKTDD9002E")
    return check


def vector_categorical(con):
    known = pd.Index(list(con.content["frequency_distribution"]))

    def check(payload, result_df):
        values = payload[con.columns[0]]
        bad = (known.get_indexer(values) < 0) & values.notna().to_numpy()
        return finish(con, payload, result_df, bad, "VKTDD9006E")
    return check


def vector_catcat(con):
    pairs = [(e["source_value"], t) for e in con.rare_combinations for t in e["target_values"]]
    sources = pd.Index(list(dict.fromkeys(s for s, _ in pairs)))
    targets = pd.Index(list(dict.fromkeys(t for _, t in pairs)))
    # One row and column more, all false: code -1 (a missing value or no stored pair) lands there.
    rare = np.zeros((len(sources) + 1, len(targets) + 1), dtype=bool)
    rare[sources.get_indexer([s for s, _ in pairs]), targets.get_indexer([t for _, t in pairs])] = True

    def check(payload, result_df):
        bad = rare[sources.get_indexer(payload[con.src_col_name]), targets.get_indexer(payload[con.trgt_col_name])]
        return finish(con, payload, result_df, bad, "VKTDD9001E")
    return check


def vector_catnum(con):
    dist = con.content["distribution"]
    keys = pd.Index(list(dist))
    lo = np.array([d["min"] for d in dist.values()] + [np.nan])
    hi = np.array([d["max"] for d in dist.values()] + [np.nan])

    def check(payload, result_df):
        code = keys.get_indexer(payload[con.source_column])  # -1: no stored category
        y = payload[con.target_column].to_numpy(dtype=float)
        bad = (y < lo[code]) | (y > hi[code])  # the unknown category gathers NaN bounds: never flagged
        return finish(con, payload, result_df, bad, "VKTDD9004E")
    return check


CASES = [
    ("numeric", "valuespread", "NumericDistributionConstraint", numeric_constraint, vector_numeric, literal_numeric),
    ("categorical", "labelspread", "CategoricalDistributionConstraint", categorical_constraint, vector_categorical,
     literal_categorical),
    ("cat-cat", "pairspread", "CatCatDistributionConstraint", catcat_constraint, vector_catcat, literal_catcat),
    ("cat-num", "splitspread", "CategoricalNumericDistributionConstraint", catnum_constraint, vector_catnum,
     literal_catnum),
]


def alternated(sides, payload, base, repeat):
    """Runs the sides in turn, in the given order on even runs and the reverse order on odd ones, each on its
    own copy of the result frame made outside the timed region. Per side: the median time, the last result
    and the last frame."""
    times = [[] for _ in sides]
    last = [None] * len(sides)
    for run in range(repeat):
        for i in (range(len(sides)) if run % 2 == 0 else reversed(range(len(sides)))):
            frame = base.copy()
            t0 = time.perf_counter()
            out = sides[i](payload, frame)
            times[i].append(time.perf_counter() - t0)
            last[i] = (out, frame)
    return [(statistics.median(t), out, frame) for t, (out, frame) in zip(times, last)]


def peak_share(con, payload, base):
    frame = base.copy()
    tracemalloc.start()
    con.check_violations(payload, frame)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak / payload.memory_usage(deep=True).sum()


def literal_entry(con, literal):
    """The base's reduction, then the literal test."""
    def run(payload, result_df):
        reduced = payload.dropna(subset=con.columns)
        return literal(con, reduced, result_df) if len(reduced) else {}
    return run


def main(sizes):
    notes = []
    print(f"load average at start: {os.getloadavg()[0]:.1f}")
    print(f"{'check':<12} {'rows':>9} {'texts':<10} | {'ours':>8} {'vector':>8} {'ratio':>6} | "
          f"{'literal':>8} {'ratio':>6} | {'memory':>6} {'load':>5}   (median seconds; memory: our peak / payload "
          f"size; load: 1-minute load average)")
    for per_record in (True, False):
        for n in sizes:
            payload = make_payload(n, per_record)
            base = payload[["scoring_id"]].copy()
            for label, module, cls_name, build, vector, literal in CASES:
                cls = load(module, cls_name)
                if cls is None:
                    notes.append(f"{label}: module {module} missing")
                    continue
                con = build(cls)
                repeat = 5 if n <= 1_000_000 else 3
                (t_ours, out_ours, df_ours), (t_vec, out_vec, df_vec) = alternated(
                    (con.check_violations, vector(con)), payload, base, repeat)
                assert out_ours and out_ours == out_vec, (out_ours, out_vec)
                pd.testing.assert_frame_equal(df_ours, df_vec)
                lit = ""
                if n == min(sizes):
                    [(t_lit, out_lit, df_lit)] = alternated((literal_entry(con, literal),), payload, base, 1)
                    assert out_lit == out_ours
                    pd.testing.assert_frame_equal(df_ours, df_lit)
                    lit = f"{t_lit:>8.3f} {t_lit / t_ours:>5.1f}x"
                share = peak_share(con, payload, base)
                ratio = t_vec / t_ours
                kind = "per-record" if per_record else "shared"
                print(f"{label:<12} {n:>9} {kind:<10} | {t_ours:>8.4f} {t_vec:>8.4f} {ratio:>5.1f}x | "
                      f"{lit:>15} | {100 * share:>5.1f}% {os.getloadavg()[0]:>5.1f}", flush=True)
                if per_record and n == 1_000_000 and ratio < TARGET_RATIO:
                    notes.append(f"{label}: {ratio:.1f}x the vectorised formulation at {n} rows, "
                                 f"below the {TARGET_RATIO:.0f}x target")
                if share > TARGET_MEMORY_SHARE:
                    notes.append(f"{label}: extra memory {100 * share:.0f} % of the payload at {n} rows, "
                                 f"above {100 * TARGET_MEMORY_SHARE:.0f} %")
            del payload, base
    for note in notes:
        print("BELOW TARGET:", note)
    return 0


if __name__ == "__main__":
    sys.exit(main(SIZES + ((LARGE,) if "--large" in sys.argv[1:] else ())))
