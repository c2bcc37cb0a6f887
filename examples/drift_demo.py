"""Drift detection, end to end, as a data scientist and then the service would run it.

1. Train a client model (scikit-learn pipeline) on the credit applications data set.
2. Train the drift detection model and learn the data constraints with DriftTrainer, then archive both.
3. As the service: read the archive back, score a drifted payload with the client model, predict with the
   drift detection model which records the client model gets wrong, and check the payload against the
   data constraints.
4. The same constraints learnt on Spark and checked by the service (examples/batch_road.py).
5. Indirect bias on a loan data set with a protected attribute (examples/bias_road.py).
6. An explanation, with LIME, of one record that the drift detection model calls wrong (examples/explain_road.py).

The archive and the batch files go to the folder given as the first argument, by default examples/out,
which each run empties first.
"""
import json
import os
import pickle
import sys
import shutil
import tarfile
import time

import numpy as np
import pandas as pd
from sklearn.compose import make_column_transformer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

import batch_road
import bias_road
import explain_road
from service.core.constraints.entity import DataConstraintSet
from vantor_kelmo_utils.drift.forgehand import DriftTrainer

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data", "credit_applications.csv")
LABEL = "risk"
CATEGORICAL = ["employment", "housing", "purpose", "credit_history"]
NUMERIC = ["age", "income", "loan_amount", "duration_months", "dependents"]
FEATURES = NUMERIC + CATEGORICAL
PROBABILITY = "probability"


def train_client_model(train):
    """A pipeline that takes unencoded categoricals, as the score function receives them."""
    encode = make_column_transformer((OneHotEncoder(handle_unknown="ignore"), CATEGORICAL), (StandardScaler(), NUMERIC))
    model = make_pipeline(encode, LogisticRegression(max_iter=1000))
    model.fit(train[FEATURES], train[LABEL])
    return model


def drift_payload(records, seed=7):
    """Shifts incomes and loan amounts of part of the records and brings in a loan purpose never seen."""
    rng = np.random.default_rng(seed)
    payload = records[FEATURES].copy().reset_index(drop=True)
    shifted = rng.random(len(payload)) < 0.3
    payload.loc[shifted, "income"] = (payload.loc[shifted, "income"] * 0.3).round(-2)
    payload.loc[shifted, "loan_amount"] = (payload.loc[shifted, "loan_amount"] * 3.5).round(-1)
    unseen = rng.random(len(payload)) < 0.05
    payload.loc[unseen, "purpose"] = "crypto"
    payload.insert(0, "scoring_id", ["rec-%05d" % i for i in range(len(payload))])
    return payload, shifted, unseen


def flagged_share(constraints, records):
    """Share of records flagged by at least one constraint."""
    payload = records[FEATURES].reset_index(drop=True)
    payload.insert(0, "scoring_id", ["rec-%05d" % i for i in range(len(payload))])
    result = payload[["scoring_id"]].copy()
    for ctr in constraints.constraints.values():
        ctr.check_violations(payload, result)
    return result.drop(columns="scoring_id").notna().any(axis=1).mean()


def read_archive(path):
    with tarfile.open(path, "r:gz") as tar:
        names = tar.getnames()
        model = pickle.load(tar.extractfile("sentinelnet.pkl"))
        constraints = DataConstraintSet()
        constraints.from_json(json.load(tar.extractfile("data_drift_constraints.json")))
    return names, model, constraints


def main(out_dir):
    started = time.time()
    data = pd.read_csv(DATA)
    train, held_out = train_test_split(data, test_size=0.2, random_state=1, stratify=data[LABEL])
    client = train_client_model(train)
    print("Client model trained on %d records; accuracy on %d held-out records: %.3f"
          % (len(train), len(held_out), client.score(held_out[FEATURES], held_out[LABEL])))

    def score(frame):
        return client.predict_proba(frame), client.predict(frame)

    # The notebook: train, learn, archive.
    request = {"problem_type": "binary", "label_column": LABEL, "feature_columns": FEATURES,
               "categorical_columns": CATEGORICAL}
    trainer = DriftTrainer(train.reset_index(drop=True), request)
    trainer.generate_sentinelnet(score)
    trainer.learn_constraints()
    trainer.create_archive(out_dir, "sentinelnet.tar.gz")
    archive = os.path.join(out_dir, "sentinelnet.tar.gz")
    print("Archive %s (%d bytes)" % (archive, os.path.getsize(archive)))

    # The service: read the archive and watch a drifted payload.
    members, model, constraints = read_archive(archive)
    print("Archive members:", ", ".join(members))
    payload, shifted, unseen = drift_payload(held_out)
    payload[PROBABILITY] = list(client.predict_proba(payload[FEATURES]))
    payload["client_prediction"] = client.predict(payload[FEATURES])

    # The drift detection model knows only the categories of its training data.
    known = np.ones(len(payload), dtype=bool)
    for column in model.categorical_columns:
        known &= payload[column].isin(list(model.categorical_map[column])).to_numpy()
    scored = model._predict(payload[known], PROBABILITY)
    wrong = (scored["prediction"] == 0).mean()
    truth = held_out[LABEL].to_numpy()[known]
    actually_wrong = (scored["client_prediction"].to_numpy() != truth).mean()

    result = payload[["scoring_id"]].copy()
    by_code = {}
    for ctr in constraints.constraints.values():
        for info in ctr.check_violations(payload, result).values():
            entry = by_code.setdefault(info["code"], {"records": set(), "messages": []})
            entry["records"] |= set(result.index[result[ctr.id].notna()])
            entry["messages"].append(info["message"])
    flagged = result.drop(columns="scoring_id").notna().any(axis=1)

    print()
    print("=== Drift report ===")
    print("Client model accuracy (drift model's test split):   %.3f" % model.base_client_accuracy)
    print("Predicted accuracy (drift model's test split):      %.3f" % model.base_predicted_accuracy)
    print("Payload records: %d (%d with shifted income/loan, %d with an unseen purpose)"
          % (len(payload), shifted.sum(), unseen.sum()))
    print("Records scored by the drift model: %d (unseen categories left out)" % len(scored))
    print("Share predicted wrong by the drift model: %.3f (actually wrong: %.3f)" % (wrong, actually_wrong))
    print("Constraints: %d learnt over %d columns" % (len(constraints.constraints), len(constraints.columns)))
    print("Records with at least one violation: %d" % flagged.sum())
    print("Share of records flagged: unchanged held-out records %.3f, drifted payload %.3f"
          % (flagged_share(constraints, held_out), flagged.mean()))
    for code in sorted(by_code):
        entry = by_code[code]
        messages = sorted(set(entry["messages"]))
        print("  %s: %d record(s), %d constraint(s)" % (code, len(entry["records"]), len(entry["messages"])))
        for message in messages[:4]:
            print("      " + message)
        if len(messages) > 4:
            print("      ... and %d more" % (len(messages) - 4))
    print()
    print("=== Batch road (Spark) ===")
    batch_road.run(train, payload, FEATURES, CATEGORICAL, constraints, result, out_dir, unchanged=held_out)
    print()
    print("=== Indirect bias ===")
    bias_road.run()
    print()
    print("=== Explanation ===")
    explain_road.run(train, client, scored, FEATURES, CATEGORICAL, LABEL)
    print("Done in %.1f s" % (time.time() - started))
    print("Outputs kept in %s: %s" % (out_dir, ", ".join(sorted(os.listdir(out_dir)))))


if __name__ == "__main__":
    out = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "out"))
    # The default folder holds only the last run's outputs; a folder the caller names is only added to.
    if len(sys.argv) == 1:
        shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out, exist_ok=True)
    main(out)
