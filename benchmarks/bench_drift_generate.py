"""Time DriftDetectionModel.generate and split it into scikit-learn, the client's scoring function and
our own steps (validation, labelling, encoding, balancing, probability frames).

Library calls are timed by wrapping them in this script; nested library calls count once. The result
of our own probability-frame step is checked against the plain NumPy formulation. No reference is timed:
the figure is our share of the whole. Each line gives medians of --repeat runs (default 3) for a fixed
generate and one run for a search, with the load average.

Usage: bench_drift_generate.py [--rows 10000,100000] [--search-candidates N] [--repeat N]
With --search-candidates N (default: 40 up to 10,000 rows, 6 above) the search is stopped by its
callback after N candidates, to keep the 100,000-row search within minutes.
"""
import argparse
import functools
import os
import statistics
import time

import numpy as np
import pandas as pd
import sklearn.ensemble
import sklearn.metrics
import sklearn.model_selection
import sklearn.preprocessing
from sklearn.model_selection._search import BaseSearchCV

from service.core.entity.sentinelnet import DriftDetectionModel

SPENT = {"sklearn": 0.0, "score": 0.0}
_depth = [0]


def _timed(bucket, fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        if _depth[0]:
            return fn(*args, **kwargs)
        _depth[0] += 1
        start = time.perf_counter()
        try:
            return fn(*args, **kwargs)
        finally:
            SPENT[bucket] += time.perf_counter() - start
            _depth[0] -= 1
    return wrapper


def _patch():
    gbc = sklearn.ensemble.GradientBoostingClassifier
    for name in ("fit", "predict", "predict_proba"):
        setattr(gbc, name, _timed("sklearn", getattr(gbc, name)))
    BaseSearchCV.fit = _timed("sklearn", BaseSearchCV.fit)
    le = sklearn.preprocessing.LabelEncoder
    for name in ("fit", "transform"):
        setattr(le, name, _timed("sklearn", getattr(le, name)))
    ms = sklearn.model_selection
    ms.train_test_split = _timed("sklearn", ms.train_test_split)
    sklearn.metrics.accuracy_score = _timed("sklearn", sklearn.metrics.accuracy_score)


def make_data(n, seed=7):
    rng = np.random.RandomState(seed)
    df = pd.DataFrame({f"x{i}": rng.normal(size=n) for i in range(5)})
    df["city"] = rng.choice(["north", "south", "east", "west", "centre"], size=n)
    logits = _logits(df) + rng.normal(scale=1.2, size=(n, 3))
    df["label"] = np.array(["low", "mid", "high"])[logits.argmax(axis=1)]
    return df


def _logits(frame):
    x = frame[[f"x{i}" for i in range(5)]].to_numpy()
    city = (frame["city"].to_numpy() == "north").astype(float)
    return np.column_stack([
        1.5 * x[:, 0] - 0.5 * x[:, 1],
        0.8 * x[:, 2] + 0.6 * city,
        -1.2 * x[:, 0] + 0.7 * x[:, 3] - 0.3 * x[:, 4],
    ])


def score(batch):
    """A fixed softmax client model; probability columns in the order low, mid, high."""
    z = _logits(batch)
    e = np.exp(z - z.max(axis=1, keepdims=True))
    p = e / e.sum(axis=1, keepdims=True)
    return p, np.array(["low", "mid", "high"])[p.argmax(axis=1)]


def generate_once(df, optimise, candidates):
    """One generate on `df`: the model, the candidates seen and the seconds (total, sklearn, score fn, ours)."""
    model = DriftDetectionModel("label", [f"x{i}" for i in range(5)] + ["city"], ["city"])
    seen = [0]

    def callback(stage, **kw):
        if "progress_step" in kw:
            seen[0] = kw["progress_step"]
            return kw["progress_step"] >= candidates
        return None

    SPENT["sklearn"] = SPENT["score"] = 0.0
    timed_score = _timed("score", score)
    start = time.perf_counter()
    model.generate(timed_score, df, optimise, callback, False)
    total = time.perf_counter() - start
    return model, seen[0], (total, SPENT["sklearn"], SPENT["score"], total - SPENT["sklearn"] - SPENT["score"])


def run(n, optimise, candidates, repeat):
    df = make_data(n)
    runs = []
    for _ in range(repeat):
        model, seen, spent = generate_once(df, optimise, candidates)
        runs.append(spent)
    total, sklearn_s, score_s, ours = (statistics.median(r[i] for r in runs) for i in range(4))

    # Our probability frame equals the plain NumPy formulation.
    probs, _ = score(df)
    frame = model._get_probability_dataframe(probs)
    s = np.sort(probs, axis=-1)
    assert np.allclose(frame.iloc[:, -1].to_numpy(), s[:, -1] - s[:, -2], rtol=0, atol=0)

    what = f"search, {seen} candidates" if optimise else "fixed"
    print(f"{n:>7} rows  {what:<22} total {total:8.2f} s  sklearn {sklearn_s:8.2f} s  "
          f"score fn {score_s:6.3f} s  ours {ours:6.3f} s  ours/total {100 * ours / total:5.2f} %  "
          f"(median of {repeat}, load {os.getloadavg()[0]:.1f})", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", default="10000,100000")
    ap.add_argument("--search-candidates", type=int, default=None)
    ap.add_argument("--only", choices=["fixed", "search"], default=None)
    ap.add_argument("--repeat", type=int, default=3, help="runs of each fixed generate (a search runs once)")
    args = ap.parse_args()
    _patch()
    for n in [int(float(r)) for r in args.rows.split(",")]:
        for optimise in (False, True):
            if args.only and (args.only == "search") != optimise:
                continue
            candidates = args.search_candidates or (40 if n <= 10000 else 6)
            run(n, optimise, candidates, 1 if optimise else args.repeat)


if __name__ == "__main__":
    main()
