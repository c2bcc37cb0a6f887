"""One LIME explanation (5000 perturbations, 20 features) through Explainer against bare LIME.

Times, for a binary explanation without and with the positive-coefficients retry and for a regression: the
time inside the caller's prediction function (and the part of it that builds the data frame from the rows it
is given), inside LIME, inside CVXPY and in our own code, next to LIME's explain_instance on the same data,
statistics and model with a vectorised decoding predict function. Both sides build their LIME explainer
inside the timed region, as an explanation does. The two sides alternate run by run (each goes first in turn);
the script prints medians of 5 runs and the load average. Ratio: our time over bare LIME's. Asserts that the
explanation without retry carries the same weights as bare LIME's.
"""
import os
import statistics
import time
import types

import numpy as np
import pandas as pd
from lime import lime_tabular
from sklearn.compose import make_column_transformer
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from vantor_kelmo_utils.explainability.entity.whysetup import ExplainConfig
from vantor_kelmo_utils.explainability.explainers.explainer import Explainer
from vantor_kelmo_utils.explainability.explainers.lime import lucidgrid

ROWS, SAMPLES, REPEAT = 20000, 5000, 5
ORIGINALS = (lucidgrid.lime_tabular, lucidgrid.PositiveCoefficientsRegressor)
FLOATS = ["f%02d" % i for i in range(12)]
INTS = ["n%02d" % i for i in range(4)]
CATS = ["c%02d" % i for i in range(4)]
FEATURES = FLOATS + INTS + CATS


def make_data(seed=3):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({c: rng.lognormal(0, 0.7, ROWS) * (i + 1) for i, c in enumerate(FLOATS)})
    for i, c in enumerate(INTS):
        frame[c] = rng.poisson(3 + 2 * i, ROWS)
    levels = [["red", "green", "blue"], ["a", "b", "c", "d", "e"], ["yes", "no"], ["north", "south", "east", "west"]]
    for c, lv in zip(CATS, levels):
        p = np.array([0.55] + [0.45 / (len(lv) - 1)] * (len(lv) - 1))
        frame[c] = [str(v) for v in rng.choice(lv, ROWS, p=p)]
    frame.loc[rng.random(ROWS) < 0.02, "f03"] = np.nan  # some missing values in the training data
    score = (frame["f00"] - frame["f01"] / 2 + frame["n00"] / 3 - frame["f05"] / 6
             + (frame["c00"] == "red") - (frame["c02"] == "no") + rng.normal(0, 1, ROWS))
    frame["label"] = np.where(score > score.median(), "good", "bad")
    frame["target"] = score
    return frame


def pipeline(estimator):
    enc = make_column_transformer((OneHotEncoder(handle_unknown="ignore"), CATS),
                                  (make_pipeline(SimpleImputer(), StandardScaler()), FLOATS + INTS))
    return make_pipeline(enc, estimator)


FRAME = [0.0]  # time spent turning rows into a data frame inside the prediction functions of the current run


def timed_frame(build):
    s = time.perf_counter()
    try:
        return build()
    finally:
        FRAME[0] += time.perf_counter() - s


class Clock:
    def __init__(self):
        self.t = {}

    def add(self, key, dt):
        self.t[key] = self.t.get(key, 0.0) + dt

    def timed(self, key, fn):
        def run(*a, **k):
            s = time.perf_counter()
            try:
                return fn(*a, **k)
            finally:
                self.add(key, time.perf_counter() - s)
        return run


def install_clock(clock):
    """Times LIME's explain_instance and the regressor's fit by replacing the names lucidgrid looks up."""
    class TimedLime(lime_tabular.LimeTabularExplainer):
        def __init__(self, *a, **k):
            clock.timed("lime_init", super().__init__)(*a, **k)

        def explain_instance(self, *a, **k):
            return clock.timed("lime_call", super().explain_instance)(*a, **k)

    class TimedRegressor(ORIGINALS[1]):
        def fit(self, *a, **k):
            clock.add("retries", 1)
            return clock.timed("cvxpy", super().fit)(*a, **k)

    lucidgrid.lime_tabular = types.SimpleNamespace(LimeTabularExplainer=TimedLime)
    lucidgrid.PositiveCoefficientsRegressor = TimedRegressor


def ours(config, record, predict):
    clock = Clock()
    install_clock(clock)
    explainer = Explainer(config)
    inner = explainer.explainers[0]
    adapter = type(inner)._LimeTabularExplainer__predict_proba
    inner._LimeTabularExplainer__predict_proba = clock.timed("adapter", lambda data: adapter(inner, data))
    FRAME[0] = 0.0
    start = time.perf_counter()
    result = explainer.explain(record, clock.timed("predict", predict))
    total = time.perf_counter() - start
    t = clock.t
    own = total - t["lime_init"] - t["lime_call"] + t["adapter"] - t["predict"]
    lime = t["lime_init"] + t["lime_call"] - t["adapter"] - t.get("cvxpy", 0.0)
    return result, dict(total=total, predict=t["predict"], frame=FRAME[0], lime=lime, cvxpy=t.get("cvxpy", 0.0),
                        own=own, retry=t.get("retries", 0) > 0)


def bare(config, record, model, regression):
    stats = config.training_stats
    labels = {i: np.asarray(stats.cat_cols_encoding_map[i]) for i in stats.cat_col_indexes}
    ints = [FEATURES.index(c) for c in INTS]

    spent = [0.0]

    def predict_fn(x):
        s = time.perf_counter()
        try:
            return decode_and_predict(x)
        finally:
            spent[0] += time.perf_counter() - s

    def decode(x):
        # built from its columns in one step: assigning decoded columns into a frame of the whole array
        # splits its block column by column, several times slower
        columns = dict(zip(FEATURES, x.T))
        for i, lv in labels.items():
            columns[FEATURES[i]] = lv[x[:, i].astype(int)]
        for i in ints:
            columns[FEATURES[i]] = np.rint(x[:, i])
        return pd.DataFrame(columns)

    def decode_and_predict(x):
        frame = timed_frame(lambda: decode(x))
        return model.predict(frame) if regression else model.predict_proba(frame)

    row = [record[c] for c in FEATURES]
    for i, lv in labels.items():
        row[i] = list(lv).index(row[i])
    FRAME[0] = 0.0
    start = time.perf_counter()
    exp = lime_tabular.LimeTabularExplainer(
        training_data=np.zeros((1, len(FEATURES))), feature_names=np.asarray(FEATURES),
        categorical_features=stats.cat_col_indexes, categorical_names=stats.cat_cols_encoding_map,
        mode="regression" if regression else "classification", random_state=10,
        training_data_stats=stats.get_lime_stats(), discretize_continuous=True, discretizer="quartile",
        sample_around_instance=False, kernel=None, kernel_width=None)
    kw = {} if regression else {"labels": record["_labels"]}
    e = exp.explain_instance(np.asarray(row, dtype=float), predict_fn, num_features=10, num_samples=SAMPLES, **kw)
    elapsed = time.perf_counter() - start
    return e.as_list() if regression else e.as_list(label=record["_labels"][0]), elapsed, spent[0], FRAME[0]


def normalized(pairs):
    total = sum(abs(w) for _, w in pairs)
    return [w / total for _, w in pairs]


def main():
    data = make_data()
    classifier = pipeline(LogisticRegression(max_iter=1000)).fit(data[FEATURES], data["label"])
    regressor = pipeline(Ridge()).fit(data[FEATURES], data["target"])

    def predict_class(rows):
        frame = timed_frame(lambda: pd.DataFrame(rows, columns=FEATURES))
        proba = classifier.predict_proba(frame)
        return classifier.classes_[proba.argmax(axis=1)].tolist(), proba.tolist()

    def predict_value(rows):
        frame = timed_frame(lambda: pd.DataFrame(rows, columns=FEATURES))
        return regressor.predict(frame), None

    def record_of(i, regression):
        rec = data[FEATURES].iloc[i].to_dict()
        x = data[FEATURES].iloc[[i]]
        if regression:
            rec["prediction"] = float(regressor.predict(x)[0])
            rec["_labels"] = None
        else:
            proba = classifier.predict_proba(x)[0]
            rec["prediction"] = classifier.predict(x)[0]
            rec["probability"] = proba.tolist()
            rec["_labels"] = [int(np.argmax(proba))]
        return rec

    binary = ExplainConfig(data, FEATURES, "binary", categorical_columns=CATS, label_column="label",
                           perturbations_count=SAMPLES)
    regression = ExplainConfig(data, FEATURES, "regression", categorical_columns=CATS, perturbations_count=SAMPLES)

    # Records of each kind: the first whose explanation runs the retry, and the first that does not.
    picked = {}
    for i in range(200):
        _, t = ours(binary, record_of(i, False), predict_class)
        picked.setdefault(t["retry"], i)
        if len(picked) == 2:
            break
    cases = [("binary, no retry", binary, picked[False], False, predict_class),
             ("binary, retry", binary, picked[True], False, predict_class),
             ("regression", regression, 0, True, predict_value)]

    print("One explanation, %d perturbations, %d features (%d categorical, %d integer); median of %d runs, the two "
          "sides alternating; load average %.1f"
          % (SAMPLES, len(FEATURES), len(CATS), len(INTS), REPEAT, os.getloadavg()[0]))
    print("'predict' is the time inside the prediction function, '(frame)' the part of it spent building the data "
          "frame: from our rows, or from LIME's array decoded with NumPy for bare LIME")
    print("%-18s %8s %8s %8s %8s %8s %8s | %8s %8s %8s | %6s %6s" % (
        "case", "total", "predict", "(frame)", "LIME", "CVXPY", "own", "bare", "predict", "(frame)", "own%", "ratio"))
    for name, config, index, is_reg, predict in cases:
        rec = record_of(index, is_reg)
        runs, refs = [], []
        for run in range(REPEAT):
            # each side goes first in turn
            if run % 2:
                ref, elapsed, ref_predict, ref_frame = bare(config, rec, regressor if is_reg else classifier, is_reg)
            result, t = ours(config, rec, predict)
            lucidgrid.lime_tabular, lucidgrid.PositiveCoefficientsRegressor = ORIGINALS
            if not run % 2:
                ref, elapsed, ref_predict, ref_frame = bare(config, rec, regressor if is_reg else classifier, is_reg)
            runs.append(t)
            refs.append(dict(total=elapsed, predict=ref_predict, frame=ref_frame))
        med = {k: statistics.median(r[k] for r in runs) for k in ("total", "predict", "frame", "lime", "cvxpy", "own")}
        ref_med = {k: statistics.median(r[k] for r in refs) for k in ("total", "predict", "frame")}
        assert "error" not in result[0], result
        if not runs[0]["retry"]:
            got = [f["weight"] for f in result[0]["predictions"][0]["explanation_features"]]
            assert np.allclose(got, normalized(ref), atol=1e-9), (got, normalized(ref))
        ms = lambda v: "%6.1fms" % (1e3 * v)
        print("%-18s %s %s %s %s %s %s | %s %s %s | %5.1f%% %5.2fx" % (
            name, ms(med["total"]), ms(med["predict"]), ms(med["frame"]), ms(med["lime"]), ms(med["cvxpy"]),
            ms(med["own"]), ms(ref_med["total"]), ms(ref_med["predict"]), ms(ref_med["frame"]),
            100 * med["own"] / med["total"], med["total"] / ref_med["total"]))
    lucidgrid.lime_tabular, lucidgrid.PositiveCoefficientsRegressor = ORIGINALS


if __name__ == "__main__":
    main()
