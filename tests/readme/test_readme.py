"""Every code example of the README, run as written on small data, so that none of them can go stale.

Each example uses names that its text says the reader has (a training frame, its feature lists, a model);
the tests make those from the data sets that ship with the examples.
"""
import json
import os
import pathlib
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.compose import make_column_transformer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

ROOT = pathlib.Path(__file__).resolve().parents[2]
DATA = ROOT / "examples" / "data"
# What tells each example apart; every example of the README must hold exactly one of them.
MARKERS = {"drift": "DriftTrainer(", "bias": "compute_correlated_attr_distribution(",
           "batch": "DataConstraintLearner(", "explain": "Explainer("}


def examples():
    return re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), flags=re.S)


def run_example(kind, given):
    [code] = [code for code in examples() if MARKERS[kind] in code]
    names = dict(given)
    exec(compile(code, f"README.md ({kind} example)", "exec"), names)
    return names


@pytest.fixture
def credit(tmp_path, monkeypatch):
    """200 credit applications with the label column the README names, and a model trained on them; the
    examples write their files into a temporary directory."""
    monkeypatch.chdir(tmp_path)
    frame = pd.read_csv(DATA / "credit_applications.csv", nrows=200)
    categoricals = ["employment", "housing", "purpose", "credit_history"]
    features = ["age", "income", "loan_amount", "duration_months", "dependents"] + categoricals
    numeric = [f for f in features if f not in categoricals]
    model = make_pipeline(make_column_transformer((OneHotEncoder(handle_unknown="ignore"), categoricals),
                                                  (StandardScaler(), numeric)),
                          LogisticRegression(max_iter=1000)).fit(frame[features], frame["risk"])
    return {"training_df": frame, "features": features, "categoricals": categoricals, "model": model}


def test_every_example_is_one_of_the_run_ones():
    kinds = [[kind for kind, marker in MARKERS.items() if marker in code] for code in examples()]
    assert sorted(k for found in kinds for k in found) == sorted(MARKERS) and all(len(k) == 1 for k in kinds)


def test_drift_trainer_example(credit):
    model = credit["model"]

    def score(frame):
        return model.predict_proba(frame), model.predict(frame)

    run_example("drift", dict(credit, score=score))
    assert (pathlib.Path("out") / "sentinelnet.tar.gz").is_file()


def test_indirect_bias_example():
    df = pd.read_csv(DATA / "loan_fairness.csv", nrows=600)
    names = run_example("bias", {"df": df})
    assert names["names"] and list(names["distribution"]) == names["names"]
    records = [r for rs in names["distribution"].values() for r in rs]
    assert records and {r["label"] for r in records} <= {"granted", "denied"}
    assert list(names["majority_distribution"]) == names["names"]


@pytest.mark.spark
def test_batch_constraints_example(credit, spark, capsys):
    # The example's getOrCreate() finds the shared session rather than starting one. A few columns keep the
    # number of Spark jobs small.
    features, categoricals = ["age", "income", "housing", "purpose"], ["housing", "purpose"]
    names = run_example("batch", {"training_df": credit["training_df"][features], "features": features,
                                  "categoricals": categoricals})
    stored = json.loads(pathlib.Path("batch_constraints.json").read_text())
    assert stored["version"] == "0.01_batch" and stored["constraints"]
    assert names["restored"].to_json() == stored
    assert capsys.readouterr().out  # the progress callback printed


def test_explanation_example(credit):
    record = credit["training_df"].iloc[7]
    names = run_example("explain", dict(credit, record=record))
    result = names["result"]
    assert "predictions" in result, result
    explained = result["predictions"][0]
    expected = credit["model"].predict(credit["training_df"][credit["features"]].iloc[[7]])[0]
    assert explained["value"] == expected and explained["explanation_features"]
    assert names["config"].schema["loan_amount"] == "double" and names["config"].schema["dependents"] == "integer"
