"""Payload checks of the four in-memory constraint kinds against the plain pandas formulation.

For each kind and payload size the script runs the kind's check and the plain formulation (Series.apply
with the per-value util test, one payload scan per stored pair or per stored category) on copies of the
same result frame, asserts identical marks and returned dictionaries, and prints both times and the ratio.
Two figures per row:
- "own": the kind's test (`_check_violations`) against the plain test, both on the payload that the base
  class has already reduced to the records with a value in every constraint column;
- "entry": the public `check_violations` against the base's reduction followed by the plain test. The
  reduction is the base class's pandas `dropna`, the same on both sides.
A kind whose module does not import yet is reported and skipped.
"""
import importlib
import math
import sys
import time

import numpy as np
import pandas as pd

from service.core.constraints.util import is_categorical_outlier, is_distribution_outlier

SIZES = (100_000, 1_000_000)
TARGET_RATIO = 10.0
N_CATS = 30  # categories of the categorical column
N_SRC, N_TRG = 20, 10  # categories of the two-column kinds' source and target columns
RARE_PAIRS = [(s, t) for s in range(0, N_SRC, 4) for t in (1, 4, 7)]


def load(module, cls):
    try:
        return getattr(importlib.import_module(f"service.core.constraints.{module}"), cls)
    except ImportError as e:
        print(f"  {module}: not importable ({e}); skipped")
        return None


def make_payload(n, seed=0):
    rng = np.random.default_rng(seed)
    num = rng.normal(50, 5, n)
    num[rng.random(n) < 0.01] = 500.0        # outliers
    num[rng.random(n) < 0.01] = np.nan       # missing values
    cats = np.array([f"cat{i}" for i in range(N_CATS)] + ["unseen"], dtype=object)
    cat_codes = rng.integers(0, N_CATS, n)
    cat_codes[rng.random(n) < 0.01] = N_CATS
    src_names = np.array([f"s{i}" for i in range(N_SRC)], dtype=object)
    trg_names = np.array([f"t{i}" for i in range(N_TRG)], dtype=object)
    src = rng.integers(0, N_SRC, n)
    val = 10.0 * src + rng.normal(0, 1, n)
    val[rng.random(n) < 0.01] = -1000.0
    return pd.DataFrame({
        "scoring_id": np.arange(n),
        "num": num,
        "cat": cats[cat_codes],
        "src": src_names[src],
        "trg": trg_names[rng.integers(0, N_TRG, n)],
        "val": val,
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


# --- the plain formulations ---

def mark(result_df, ids, con):
    result_df.loc[result_df["scoring_id"].isin(ids), con.id] = 1


def plain_single(con, payload, result_df, test, key, code):
    conds = payload[con.columns[0]].apply(lambda x: test(x, con.content.get(key)))
    if conds.sum() == 0:
        return {}
    mark(result_df, payload[conds.to_numpy(dtype=bool)]["scoring_id"], con)
    return con.get_violation_info(code, con.columns)


def plain_numeric(con, payload, result_df):
    return plain_single(con, payload, result_df, is_distribution_outlier, "distribution", "VKTDD9002E")


def plain_categorical(con, payload, result_df):
    return plain_single(con, payload, result_df, is_categorical_outlier, "frequency_distribution", "VKTDD9006E")


def plain_catcat(con, payload, result_df):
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


def plain_catnum(con, payload, result_df):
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


CASES = [
    ("numeric", "valuespread", "NumericDistributionConstraint", numeric_constraint, plain_numeric),
    ("categorical", "labelspread", "CategoricalDistributionConstraint", categorical_constraint, plain_categorical),
    ("cat-cat", "pairspread", "CatCatDistributionConstraint", catcat_constraint, plain_catcat),
    ("cat-num", "splitspread", "CategoricalNumericDistributionConstraint", catnum_constraint, plain_catnum),
]


def timed(fn, payload, base, repeat):
    best, out, frame = math.inf, None, None
    for _ in range(repeat):
        frame = base.copy()
        t0 = time.perf_counter()
        out = fn(payload, frame)
        best = min(best, time.perf_counter() - t0)
    return best, out, frame


def plain_entry(con, plain):
    """The base's reduction, then the plain test."""
    def run(payload, result_df):
        reduced = payload.dropna(subset=con.columns)
        return plain(con, reduced, result_df) if len(reduced) else {}
    return run


def compare(con, ours, plain, payload, base, n):
    t_ours, out_ours, df_ours = timed(ours, payload, base, repeat=3)
    t_plain, out_plain, df_plain = timed(plain, payload, base, repeat=3 if n <= 100_000 else 1)
    assert out_ours == out_plain, (out_ours, out_plain)
    assert out_ours, "the benchmark payload should violate"
    pd.testing.assert_frame_equal(df_ours, df_plain)
    return t_ours, t_plain


def main():
    failures = []
    print(f"{'check':<12} {'rows':>9} | {'own: ours':>10} {'plain':>8} {'ratio':>7} | "
          f"{'entry: ours':>11} {'plain':>8} {'ratio':>7}   (seconds)")
    for label, module, cls_name, build, plain in CASES:
        cls = load(module, cls_name)
        if cls is None:
            failures.append(f"{label}: module {module} missing")
            continue
        for n in SIZES:
            payload = make_payload(n)
            base = payload[["scoring_id"]].copy()
            con = build(cls)
            reduced = payload.dropna(subset=con.columns)
            own = compare(con, con._check_violations, lambda p, r: plain(con, p, r), reduced, base, n)
            entry = compare(con, con.check_violations, plain_entry(con, plain), payload, base, n)
            r_own, r_entry = own[1] / own[0], entry[1] / entry[0]
            print(f"{label:<12} {n:>9} | {own[0]:>10.4f} {own[1]:>8.3f} {r_own:>6.1f}x | "
                  f"{entry[0]:>11.4f} {entry[1]:>8.3f} {r_entry:>6.1f}x", flush=True)
            if n == max(SIZES) and r_own < TARGET_RATIO:
                failures.append(f"{label}: {r_own:.1f}x at {n} rows, below {TARGET_RATIO:.0f}x")
    for f in failures:
        print("NOTE:", f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
