"""Explaining one payload record with LIME, as the service would for a record the drift model flags.

`run` builds the explanation configuration from the client model's training data, explains one record
that the drift detection model predicts the client model gets wrong, and prints the client model's
prediction with its most weighted features.
"""
import pandas as pd

from vantor_kelmo_utils.explainability.entity.whysetup import ExplainConfig
from vantor_kelmo_utils.explainability.explainers.explainer import Explainer


def run(training, client, scored, features, categorical, label, top=5):
    flagged = scored[scored["prediction"] == 0]
    if flagged.empty:
        print("No record predicted wrong by the drift model; nothing to explain.")
        return None
    record = flagged.iloc[0]
    config = ExplainConfig(training, features, "binary", categorical_columns=categorical, label_column=label)
    explainer = Explainer(config)

    batches = []

    def predict(rows):
        # LIME scores each of its runs in one batch, so two batches mean the retry ran.
        batches.append(len(rows))
        frame = pd.DataFrame(rows, columns=features)
        probabilities = client.predict_proba(frame)
        return client.classes_[probabilities.argmax(axis=1)].tolist(), probabilities.tolist()

    data_row = {name: record[name] for name in features}
    probabilities = client.predict_proba(pd.DataFrame([data_row], columns=features))[0]
    data_row["prediction"] = record["client_prediction"]
    data_row["probability"] = probabilities.tolist()
    [result] = explainer.explain(data_row, predict)

    print("Record %s (the drift model expects the client model to be wrong here)" % record["scoring_id"])
    print("  " + ", ".join("%s=%s" % (name, record[name]) for name in features))
    if "error" in result:
        print("  Explanation failed: %s" % result["error"]["message"])
        return result
    explained, others = result["predictions"]
    print("  Client model prediction: %s (probability %.3f); %s: %.3f"
          % (explained["value"], explained["probability"], others["value"], others["probability"]))
    print("  Top %d weighted features (share of the explanation, sign = towards or against %s):"
          % (top, explained["value"]))
    ranked = sorted(explained["explanation_features"], key=lambda f: abs(f["weight"]), reverse=True)
    for feature in ranked[:top]:
        if "feature_value" in feature:
            condition = "%s = %s" % (feature["feature_name"], feature["feature_value"])
        else:
            r = feature.get("feature_range") or {}
            low = "" if r.get("min") is None else "%g < " % r["min"]
            high = "" if r.get("max") is None else " <= %g" % r["max"]
            condition = low + feature["feature_name"] + high
        print("    %+.3f  %s" % (feature["weight"], condition))
    print("  Retry with the positive-coefficients regressor: %s (%d LIME runs of %d perturbations)"
          % ("yes" if len(batches) > 1 else "no", len(batches), batches[0]))
    return result
