"""Explanations end to end with scikit-learn models, the retry, and the capture boundary."""
import json
import types

import numpy as np
import pandas as pd
import pytest
from lime import lime_tabular
from sklearn.compose import make_column_transformer
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

from explain_doubles import fake_config
from vantor_kelmo_utils.explainability.entity.constants import ExplanationType, InputDataType
from vantor_kelmo_utils.explainability.entity.transaction import Transaction
from vantor_kelmo_utils.explainability.entity.whysetup import ExplainConfig
from vantor_kelmo_utils.explainability.explainers.explainer import Explainer
from vantor_kelmo_utils.explainability.explainers.groundwhy import BaseExplainer
from vantor_kelmo_utils.explainability.explainers.lime import lucidgrid
from vantor_kelmo_utils.explainability.explainers.lime.lucidgrid import LimeTabularExplainer

FEATURES = ["income", "age", "debt", "housing"]
ALL_ZERO = ("Local explanation could not be generated. An attempt to learn the model behavior around the "
            "transaction did not provide any meaningful insights.")


def model_for(frame, target, estimator):
    enc = make_column_transformer((OneHotEncoder(handle_unknown="ignore"), ["housing"]),
                                  (StandardScaler(), ["income", "age", "debt"]))
    return make_pipeline(enc, estimator).fit(frame[FEATURES], frame[target])


def classifier_fn(model):
    def predict(rows):
        frame = pd.DataFrame(rows, columns=FEATURES)
        return model.predict(frame).tolist(), model.predict_proba(frame).tolist()
    return predict


def record(frame, model, i=0, regression=False):
    x = frame[FEATURES].iloc[[i]]
    row = frame[FEATURES].iloc[i].to_dict()
    row["prediction"] = model.predict(x)[0]
    if not regression:
        row["probability"] = model.predict_proba(x)[0].tolist()
    return row


def config(frame, problem, **kw):
    label = {"binary": "risk", "multiclass": "tier"}.get(problem)
    return ExplainConfig(frame, FEATURES, problem, categorical_columns=["housing"], label_column=label,
                         perturbations_count=kw.pop("perturbations_count", 400), **kw)


class Runs:
    """Counts LIME runs by standing in for the LIME module the explainer looks up."""

    def __init__(self, monkeypatch):
        self.calls = []
        runs = self

        class Counting(lime_tabular.LimeTabularExplainer):
            def explain_instance(self, *a, **kw):
                exp = super().explain_instance(*a, **kw)
                runs.calls.append((kw, exp))
                return exp

        monkeypatch.setattr(lucidgrid, "lime_tabular", types.SimpleNamespace(LimeTabularExplainer=Counting))


def weights(result):
    return [(f["feature_name"], f["weight"]) for f in result["predictions"][0]["explanation_features"]]


def test_regression(credit, monkeypatch):
    runs = Runs(monkeypatch)
    model = model_for(credit, "limit", LinearRegression())
    out = Explainer(config(credit, "regression", features_count=3)).explain(
        record(credit, model, regression=True), lambda rows: (model.predict(pd.DataFrame(rows, columns=FEATURES)), None))
    assert len(out) == 1 and "error" not in out[0]
    [p] = out[0]["predictions"]
    assert len(p["explanation_features"]) == 3
    assert sum(abs(w) for _, w in weights(out[0])) == pytest.approx(1.0)
    json.dumps(out)
    [(kw, _)] = runs.calls
    assert "labels" not in kw and "model_regressor" not in kw and kw["num_features"] == 3


@pytest.mark.parametrize("problem, target", [("binary", "risk"), ("multiclass", "tier")])
def test_classification(credit, problem, target, monkeypatch):
    runs = Runs(monkeypatch)
    model = model_for(credit, target, LogisticRegression(max_iter=500))
    row = record(credit, model, 3)
    explainer = Explainer(config(credit, problem))
    [out] = explainer.explain(row, classifier_fn(model))
    first, second = out["predictions"]
    assert first["value"] == row["prediction"] and first["probability"] == max(row["probability"])
    names = {f["feature_name"] for f in first["explanation_features"]}
    assert names <= set(FEATURES) and "housing" in names
    assert second["probability"] == pytest.approx(1 - first["probability"])
    others = [c for c in model.classes_ if c != row["prediction"]][0] if problem == "binary" else "Others"
    assert second["value"] == others
    assert runs.calls[0][0]["labels"] == [int(np.argmax(row["probability"]))]
    inner = explainer.explainers[0]
    assert set(inner.label_map) <= set(model.classes_) and inner.label_map
    json.dumps(out)


def test_forced_retry_keeps_the_second_response(credit, monkeypatch):
    runs = Runs(monkeypatch)

    class FirstDominates(lucidgrid.LimeTabularResponse):
        built = 0

        def negative_weights_dominate(self):
            FirstDominates.built += 1
            return True  # also for the second response, which is kept all the same

    monkeypatch.setattr(lucidgrid, "LimeTabularResponse", FirstDominates)
    model = model_for(credit, "risk", LogisticRegression(max_iter=500))
    [out] = Explainer(config(credit, "binary")).explain(record(credit, model, 5), classifier_fn(model))
    assert len(runs.calls) == 2 and FirstDominates.built == 1
    first_kw, second_kw = runs.calls[0][0], runs.calls[1][0]
    assert "model_regressor" not in first_kw
    assert type(second_kw["model_regressor"]).__name__ == "PositiveCoefficientsRegressor"
    assert second_kw["model_regressor"].use_constraint is True
    label = first_kw["labels"][0]
    second = runs.calls[1][1].as_list(label=label)
    total = sum(abs(w) for _, w in second)
    assert [w for _, w in weights(out)] == pytest.approx([w / total for _, w in second])
    assert sum(w for _, w in second) >= -1e-6  # the regressor's constraint


def test_no_retry_runs_lime_once(credit, monkeypatch):
    runs = Runs(monkeypatch)
    monkeypatch.setattr(lucidgrid.LimeTabularResponse, "negative_weights_dominate", lambda self: False)
    model = model_for(credit, "risk", LogisticRegression(max_iter=500))
    Explainer(config(credit, "binary")).explain(record(credit, model), classifier_fn(model))
    assert len(runs.calls) == 1


def boom(rows):
    raise ValueError("scoring service down")


def silent(rows):
    raise RuntimeError()


@pytest.mark.parametrize("predict, message", [
    (boom, "scoring service down"),
    (silent, ""),
    (lambda rows: None, "cannot unpack non-iterable NoneType object"),
    (lambda rows: ([], [[0.3, 0.7]] * len(rows), 1), "too many values to unpack (expected 2)"),
    (lambda rows: ([], [[0.3, 0.7]] * len(rows)), ALL_ZERO),  # a model that ignores its input
    (lambda rows: ([], [[0.3, 0.7]] * 3), "inconsistent numbers of samples"),  # too few probability rows
])
def test_failures_of_the_explanation_become_the_error_entry(credit, predict, message, monkeypatch):
    runs = Runs(monkeypatch)
    model = model_for(credit, "risk", LogisticRegression(max_iter=500))
    explainer = Explainer(config(credit, "binary"))
    [out] = explainer.explain(record(credit, model), predict)
    assert list(out) == ["error"] and out["error"]["code"] is None
    assert out["error"]["message"] == message or (message and message in out["error"]["message"])
    assert len(runs.calls) <= 1
    assert explainer.explainers[0].predict_proba is predict


def test_partial_schema_is_completed_from_the_dtypes(credit):
    given = {"income": "double", "age": "BIGINT", "housing": None}
    cfg = config(credit, "binary", schema=given)
    assert cfg.schema == {"income": "double", "age": "BIGINT", "housing": "string", "debt": "double"}
    assert given == {"income": "double", "age": "BIGINT", "housing": None}  # the caller's dictionary is kept
    model = model_for(credit, "risk", LogisticRegression(max_iter=500))
    [out] = Explainer(cfg).explain(record(credit, model), classifier_fn(model))
    assert "predictions" in out
    with pytest.raises(TypeError, match=r"type text for the numeric feature column\(s\) 'age', 'debt'"):
        config(credit, "binary", schema={"age": 1, "debt": b"double", "housing": 3})  # a category's type is not read


@pytest.mark.parametrize("gap", [float("nan"), np.nan, np.float32("nan"), pd.NA, None])
def test_missing_numbers_are_imputed(credit, gap):
    model = model_for(credit, "risk", LogisticRegression(max_iter=500))
    cfg = config(credit, "binary")
    row = dict(credit[FEATURES].iloc[5], prediction="low", probability=[0.4, 0.6])  # a pandas record, as a user has one
    row["debt"] = gap
    assert list(Transaction(cfg, row).get_encoded_data_row())[2] is None
    [out] = Explainer(cfg).explain(row, classifier_fn(model))
    assert "predictions" in out, out


@pytest.mark.parametrize("discretize, around", [(True, False), (True, True), (False, True)])
@pytest.mark.parametrize("missing", [None, "age"])
def test_every_sampling_setting_explains_records_with_categories(credit, discretize, around, missing):
    model = model_for(credit, "risk", LogisticRegression(max_iter=500))
    cfg = config(credit, "binary", discretize_continuous=discretize, sample_around_instance=around)
    row = record(credit, model, 7)
    if missing:
        row[missing] = None
    [out] = Explainer(cfg).explain(row, classifier_fn(model))
    assert "predictions" in out, out
    assert [p["value"] for p in out["predictions"]] == [row["prediction"], "low" if row["prediction"] == "high" else "high"]


def test_missing_category_is_an_error_entry(credit):
    model = model_for(credit, "risk", LogisticRegression(max_iter=500))
    [out] = Explainer(config(credit, "binary")).explain(dict(record(credit, model), housing=None), classifier_fn(model))
    assert list(out) == ["error"]


@pytest.mark.parametrize("prediction, error", [
    ("cycle", ValueError),
    ("deep", RecursionError),
])
def test_prediction_that_cannot_be_dumped_is_refused(credit, prediction, error):
    model = model_for(credit, "risk", LogisticRegression(max_iter=500))
    if prediction == "cycle":
        value = []
        value.append(value)
    else:
        value = []
        for _ in range(100_000):
            value = [value]
    with pytest.raises(error):
        Explainer(config(credit, "binary", perturbations_count=100)).explain(
            dict(record(credit, model), prediction=value), classifier_fn(model))


def test_interrupts_are_not_captured(credit):
    def interrupted(rows):
        raise KeyboardInterrupt

    model = model_for(credit, "risk", LogisticRegression(max_iter=500))
    with pytest.raises(KeyboardInterrupt):
        Explainer(config(credit, "binary")).explain(record(credit, model), interrupted)


def test_failures_before_and_after_the_step_reach_the_caller(credit, monkeypatch):
    model = model_for(credit, "risk", LogisticRegression(max_iter=500))
    predict = classifier_fn(model)
    explainer = Explainer(config(credit, "binary"))
    row = record(credit, model)
    with pytest.raises(ValueError, match="no value for the feature column"):
        explainer.explain({k: v for k, v in row.items() if k != "age"}, predict)
    with pytest.raises(ValueError, match="does not occur in the training data"):
        explainer.explain(dict(row, housing="castle"), predict)
    explainer.whysetup.features_count = 3.0
    with pytest.raises(TypeError):
        explainer.explain(row, predict)
    explainer.whysetup.features_count = 10

    class BrokenSchema:
        def dump(self, explanation):
            raise RuntimeError("cannot dump")

    monkeypatch.setattr(lucidgrid, "LimeExplanationSchema", BrokenSchema)
    with pytest.raises(RuntimeError, match="cannot dump"):
        explainer.explain(row, predict)


def test_error_entry_that_cannot_be_built_chains_the_captured_failure(credit, monkeypatch):
    def refuse(*a, **kw):
        raise TypeError("no error entries")

    monkeypatch.setattr(lucidgrid, "Error", refuse)
    model = model_for(credit, "risk", LogisticRegression(max_iter=500))
    with pytest.raises(TypeError, match="no error entries") as info:
        Explainer(config(credit, "binary")).explain(record(credit, model), boom)
    assert isinstance(info.value.__context__, ValueError)


@pytest.mark.parametrize("count, expected", [(10, 4), (2, 2), (4, 4), (0, 0)])
def test_number_of_features(count, expected, monkeypatch):
    seen = []

    class Stop(Exception):
        pass

    class Recording:
        def __init__(self, **kw):
            pass

        def explain_instance(self, **kw):
            seen.append(kw["num_features"])
            raise Stop("stop")

    monkeypatch.setattr(lucidgrid, "lime_tabular", types.SimpleNamespace(LimeTabularExplainer=Recording))
    cfg = fake_config(features_count=count, feature_columns=["a", "b", "c", "d"])
    cfg.training_stats.get_lime_stats = lambda: {}
    e = LimeTabularExplainer(cfg)
    monkeypatch.setattr(lucidgrid, "Transaction", lambda config, row: types.SimpleNamespace(
        get_encoded_data_row=lambda: np.array([1.0, 2.0, 0, 3.0], dtype=object), get_labels=lambda: [1]))
    assert e.explain({}, None) == {"error": {"code": None, "message": "stop"}}
    assert seen == [expected]


@pytest.mark.parametrize("row, expected", [
    ([5, None, "x"], [5, 9, "x"]),
    ([None, 1.0, None], [None, 1.0, None]),  # a none in the categorical column stays
    ([float("nan"), 1.0, "x"], [float("nan"), 1.0, "x"]),
    ([], []),
])
def test_imputation_of_missing_numbers(row, expected):
    cfg = fake_config(feature_columns=["a", "b", "c"], categorical_columns=["a", "c"], maxs={1: [7, 9, 8]})
    e = LimeTabularExplainer(cfg)
    got = e._LimeTabularExplainer__get_updated_data_row(row)
    assert got is not row and repr(got) == repr(expected)


def test_imputation_failures():
    e = LimeTabularExplainer(fake_config(maxs={0: []}, categorical_columns=["c"]))
    with pytest.raises(ValueError):
        e._LimeTabularExplainer__get_updated_data_row([None, 1, 1])
    with pytest.raises(IndexError):
        e._LimeTabularExplainer__get_updated_data_row([1, 1, 1, 1])


def test_front_picks_its_explainers_once(credit):
    cfg = config(credit, "binary")
    model = model_for(credit, "risk", LogisticRegression(max_iter=500))
    front = Explainer(cfg)
    [inner] = front.explainers
    assert isinstance(inner, LimeTabularExplainer) and isinstance(inner, BaseExplainer) and inner.config is cfg
    front.explain(record(credit, model, 1), classifier_fn(model))
    kept = dict(inner.label_map)
    front.explain(record(credit, model, 2), classifier_fn(model))
    assert front.explainers[0] is inner and set(kept) <= set(inner.label_map)

    for changes in ({"input_data_type": InputDataType.UNSTRUCTURED_TEXT}, {"explanation_types": [ExplanationType.CONTRASTIVE]}):
        other = fake_config(**changes)
        front = Explainer(other)
        assert front.explainers == [] and front.explain(object(), boom) == []
    with pytest.raises(AttributeError):
        Explainer(object())


def test_base_explainer_is_inert():
    base = BaseExplainer({"any": "thing"})
    assert base.config == {"any": "thing"} and base.is_valid() is None and base.explain(1, 2) is None

    class OnlyExplain(BaseExplainer):
        def explain(self, data_row, predict_proba):
            return "done"

    assert OnlyExplain(None).is_valid() is None and OnlyExplain(None).explain(1, 2) == "done"


def test_base_operations_are_marked_abstract():
    import abc
    import inspect

    from vantor_kelmo_utils.explainability.entity.whysetup import ExplainConfig as Config
    from vantor_kelmo_utils.explainability.explainers import groundwhy

    assert groundwhy.abstractmethod is abc.abstractmethod and groundwhy.ExplainConfig is Config
    for name, params in (("is_valid", ["self"]), ("explain", ["self", "data_row", "predict_proba"])):
        op = getattr(BaseExplainer, name)
        assert op.__isabstractmethod__ is True and getattr(BaseExplainer(None), name).__isabstractmethod__ is True
        assert op.__name__ == name and op.__qualname__ == f"BaseExplainer.{name}"
        assert list(inspect.signature(op).parameters) == params
        assert getattr(getattr(LimeTabularExplainer, name), "__isabstractmethod__", False) is False
    with pytest.raises(TypeError, match="explain"):
        BaseExplainer(None).explain(1)
