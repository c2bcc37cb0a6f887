"""Indirect-bias group mapping and outcome distributions against the plain formulation.

The plain formulation is what a user would write with jenkspy and pandas: `jenkspy.jenks_breaks` on the
group's column, one boolean mask per bin or value, and the labels counted with `np.bincount` of label codes
found once. It applies the same bin rule (every row in exactly one bin) so that both sides must give
identical results, which is asserted. The two sides alternate run by run (each goes first in turn); the
script prints median times (5 runs, 3 or 1 where the plain formulation would take long) and the load
average.

Data: an int64 age (the protected attribute, groups by age range), a float64 income with about as many
distinct values as rows, an int64 weekly hours, a text occupation and a text outcome, as parsed from JSON
(one string object per record), with some skew.

jenkspy's cost grows with the square of the group's rows, so the plain formulation is skipped where it
would take over 5 minutes (estimated from its time at the smaller sizes).
"""
import os
import sys

import jenkspy
import numpy as np
import pandas as pd

from service.runtime.indirect_bias.utils.chartmate import MappingUtil
from service.runtime.indirect_bias.utils.proxytilt import IndirectBiasUtil

from timing import alternated

SIZES = (10_000, 100_000, 1_000_000)
LIMIT_S = 300.0
CORRELATED = ["income", "hours", "occupation"]
MAJORITY, MINORITY = [[26, 90]], [[18, 25]]
INPUTS = {"class_label": "outcome", "favourable_class": ["granted"], "unfavourable_class": ["denied"]}


def make_data(n, seed=0):
    rng = np.random.default_rng(seed)
    age = np.clip(rng.gamma(6, 6, n) + 18, 18, 90).astype("int64")
    young = age <= 25
    income = np.round(rng.lognormal(10.4, 0.5, n) * np.where(young, 0.6, 1.0), 2)
    hours = np.where(young, rng.integers(10, 40, n), rng.integers(20, 60, n)).astype("int64")
    jobs = np.array(["clerk", "engineer", "nurse", "driver", "teacher", "student", "retail"], dtype=object)
    occupation = jobs[np.where(young, rng.integers(4, 7, n), rng.integers(0, 6, n))]
    outcome = np.where(rng.random(n) < np.where(young, 0.4, 0.6), "granted", "denied").astype(object)
    return pd.DataFrame({"age": age, "income": income, "hours": hours, "occupation": occupation,
                         "outcome": outcome})


# ---- the plain formulation -------------------------------------------------------------------------

def plain_round_bins(bins):
    out = []
    for i, (lo, hi) in enumerate(bins):
        rl, rh = round(float(lo), 2), round(float(hi), 2)
        low_ok = rl <= lo and (i == 0 or rl > out[i - 1][1])  # the written high before it
        high_ok = rh >= hi and (i + 1 == len(bins) or rh < bins[i + 1][0])
        out.append([rl if low_ok else float(lo), rh if high_ok else float(hi)])
    return out


def plain_bins(column, k):
    distinct = np.unique(column)
    if len(distinct) < k:
        return [[v, v] for v in distinct]
    breaks = jenkspy.jenks_breaks(column, n_classes=k)
    bins = [[breaks[0], breaks[1]]]
    for b, hi in zip(breaks[1:-1], breaks[2:]):
        # a float bin starts at the first distinct value above the previous break
        bins.append([b + 1 if column.dtype == np.int64 else distinct[np.searchsorted(distinct, b, "right")], hi])
    return bins


def plain_bins_mapping(rows, attribute, k=4):
    if len(rows) < k:
        return []
    column = rows[attribute]
    bins = plain_bins(column, k)
    shown = bins if column.dtype == np.int64 else plain_round_bins(bins)
    x = column.to_numpy()
    values = []
    for (lo, hi), (slo, shi) in zip(bins, shown):
        share = round(float(np.count_nonzero((x >= lo) & (x <= hi))) / len(rows), 4)
        if share > 0:
            fv = [int(lo), int(hi)] if column.dtype == np.int64 else [slo, shi]
            values.append({"feature_value": fv, "relative_weight": share})
    return values


def plain_mapping(data, protected, attributes, majority, minority):
    narrowed = data[[protected] + attributes]
    sides = []
    for groups in (majority, minority):
        side = []
        for g in groups:
            rows = narrowed.loc[(narrowed[protected] >= g[0]) & (narrowed[protected] <= g[1])]
            correlations = []
            for a in attributes:
                values = []
                if len(rows):
                    if rows[a].dtype in (np.int64, np.float64):
                        values = plain_bins_mapping(rows, a)
                    else:
                        shares = (rows[a].value_counts() / len(rows)).to_dict()
                        pairs = sorted(shares.items(), key=lambda kv: kv[1], reverse=True)[:10]
                        values = [{"feature_value": v, "relative_weight": round(float(s), 4)} for v, s in pairs
                                  if round(float(s), 4) > 0]
                correlations.append({"feature": a, "values": values})
            side.append({"feature_value": g, "correlations": correlations})
        sides.append(side)
    return tuple(sides)


def plain_distinct_values(rows, attribute):
    column = rows[attribute]
    if column.dtype in (np.int64, np.float64) and len(rows) > 4:
        bins = plain_bins(column, 4)
        if column.dtype == np.int64:
            return [[int(lo), int(hi)] for lo, hi in bins]
        return plain_round_bins(bins)
    return list(column.unique())


def plain_distribution(data, config, inputs, protected, group, is_majority):
    label_column, fav, unfav = inputs["class_label"], inputs["favourable_class"], inputs["unfavourable_class"]
    rows = data.loc[(data[protected] >= group[0]) & (data[protected] <= group[1])]
    if not len(rows):
        return {}
    entry = next(f for f in config["parameters"]["features"] if f["feature"] == protected)
    side = entry["correlated_majority" if is_majority else "correlated_minority"]
    correlations = next(e["correlations"] for e in side if e["feature_value"] == group)
    result = {}
    # each label's code, found once for all the attributes; code -1: none of the asked labels
    asked = list(dict.fromkeys(fav + unfav))
    label_code = pd.Index(asked).get_indexer(rows[label_column])
    label_code[label_code < 0] = len(asked)
    for ce in correlations:
        attribute = ce["feature"]
        values = [v["feature_value"] for v in ce["values"]] or plain_distinct_values(rows, attribute)
        column = rows[attribute]
        numeric = column.dtype in (np.int64, np.float64)
        if numeric:
            x = column.to_numpy()
        else:
            value_code = pd.Index(values).get_indexer(column)
            value_code[column.isna().to_numpy()] = -1  # a missing value equals no value
        records = []
        for i, v in enumerate(values):
            mask = (x >= v[0]) & (x <= v[1]) if numeric else value_code == i
            counts = np.bincount(label_code[mask], minlength=len(asked) + 1)
            total = int(counts.sum())
            if not total:
                continue
            pct = round(total / len(rows), 2) * 100
            for labels, favourable in ((fav, True), (unfav, False)):
                for label in labels:
                    count = int(counts[asked.index(label)])
                    if count:
                        records.append({"correlated_feature_value": v, "count": count, "label": label,
                                        "total_rows_percent": pct, "is_favourable": favourable})
        result[attribute] = records
    return result


# ---- timing ----------------------------------------------------------------------------------------

def runs_for(estimate):
    """Runs of each side: 5, fewer where the plain formulation's estimated time would make that long."""
    return 5 if estimate <= 10.0 else 3 if estimate <= 60.0 else 1


def config_without_values(attributes):
    empty = [{"feature": a, "values": []} for a in attributes]
    return {"parameters": {"features": [{"feature": "age", "majority": MAJORITY, "minority": MINORITY,
                                         "correlated_majority": [{"feature_value": MAJORITY[0],
                                                                  "correlations": empty}]}]}}


def main():
    print("Indirect bias: ours against the plain formulation (jenkspy + pandas); median seconds of the runs "
          "shown, the two sides alternating; load average at start %.1f" % os.getloadavg()[0])
    print("%-52s %9s %5s %9s %10s %9s %6s" % ("step", "rows", "runs", "ours", "plain", "ratio", "load"))
    plain_times = {}
    for n in SIZES:
        data = make_data(n)
        config = config_without_values(CORRELATED)
        steps = [
            ("get_indirect_majority_minority_for_numerical_attr",
             lambda: MappingUtil.get_indirect_majority_minority_for_numerical_attr(data, "age", CORRELATED,
                                                                                  MAJORITY, MINORITY),
             lambda: plain_mapping(data, "age", CORRELATED, MAJORITY, MINORITY)),
            ("compute_correlated_attr_distribution",
             lambda: IndirectBiasUtil.compute_correlated_attr_distribution(data, config, INPUTS, "age",
                                                                           "[26, 90]", True),
             lambda: plain_distribution(data, config, INPUTS, "age", MAJORITY[0], True)),
        ]
        for name, ours, plain in steps:
            previous = plain_times.get(name)
            estimate = previous[1] * (n / previous[0]) ** 2 if previous else 0.0
            if estimate > LIMIT_S:
                [(t_ours, _)] = alternated((ours,), 5)
                print("%-52s %9d %5d %9.3f %10s %9s %6.1f   (plain skipped: about %.0f s estimated)"
                      % (name, n, 5, t_ours, "-", "-", os.getloadavg()[0], estimate))
                continue
            runs = runs_for(estimate)
            (t_ours, got), (t_plain, expected) = alternated((ours, plain), runs)
            assert got == expected, "%s differs from the plain formulation at %d rows" % (name, n)
            plain_times[name] = (n, t_plain)
            print("%-52s %9d %5d %9.3f %10.3f %8.1fx %6.1f"
                  % (name, n, runs, t_ours, t_plain, t_plain / t_ours, os.getloadavg()[0]))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
