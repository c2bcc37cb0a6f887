"""Drift training front: request validation, flags, hand-over to the model and the manager, archive."""
import inspect
import json
import os
import pickle
import tarfile
import warnings

import numpy as np
import pandas as pd
import pytest

from service.core.constraints.entity import DataConstraintSet
from service.core.entity.sentinelnet import DriftDetectionModel
from vantor_kelmo_utils.drift import forgehand
from vantor_kelmo_utils.drift.forgehand import DriftTrainer

NOT_SUPPORTED = ("Drift detection is not supported for {}. Supported types for model drift are: "
                 "['binary', 'multiclass']. Supported types for data drift are: ['binary', 'multiclass', 'regression']")
FEATURES_MSG = "'feature_columns should be a non empty list"
DEPRECATED = "Call to deprecated method. This method will be removed in the next release."


class ListChild(list):
    pass


@pytest.fixture
def frame():
    return pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": ["x", "y", "x"], "c": [0, 1, 1], "y": [0, 1, 0]})


def request(**changes):
    req = {"problem_type": "binary", "label_column": "y", "feature_columns": ["a", "b", "c"],
           "categorical_columns": ["b"]}
    req.update(changes)
    return {k: v for k, v in req.items() if v is not ...}


@pytest.mark.parametrize("req, message", [
    (request(problem_type="Binary"), NOT_SUPPORTED.format("Binary")),
    (request(problem_type=...), NOT_SUPPORTED.format("None")),
    (request(problem_type=None, label_column="zz"), NOT_SUPPORTED.format("None")),
    (request(label_column="zz", feature_columns=["nope"]), "'label_column':zz missing in training data"),
    (request(label_column=None), "'label_column':None missing in training data"),
    (request(feature_columns=...), FEATURES_MSG),
    (request(feature_columns=("a",)), FEATURES_MSG),
    (request(feature_columns=[]), FEATURES_MSG),
    (request(feature_columns=ListChild(["a"])), FEATURES_MSG),
    (request(feature_columns=["a", "q", "q"], categorical_columns=("zz",)),
     "Feature columns missing in training data.Details:['q']"),
    (request(categorical_columns=("b",)), "'categorical_columns' should be a list of values"),
    (request(categorical_columns=["y"]), "'categorical_columns' should be subset of feature columns.Details:['y']"),
    (request(categorical_columns=["b", "zz", "zz"]),
     "'categorical_columns' should be subset of feature columns.Details:['zz']"),
    # texts with no UTF-8 form get the same messages
    (request(problem_type="bogus\ud800"), NOT_SUPPORTED.format("bogus\ud800")),
    (request(label_column="y\ud800"), "'label_column':y\ud800 missing in training data"),
])
def test_validation_messages_in_check_order(frame, req, message):
    with pytest.raises(Exception) as err:
        DriftTrainer(frame, req)
    assert type(err.value) is Exception
    assert str(err.value) == message


@pytest.mark.parametrize("problem_type, model_drift, data_drift", [
    ("binary", True, True), ("multiclass", True, True), ("regression", False, True)])
def test_flags_by_problem_type(frame, problem_type, model_drift, data_drift):
    t = DriftTrainer(frame, request(problem_type=problem_type))
    assert (t._enable_model_drift, t._enable_data_drift) == (model_drift, data_drift)


@pytest.mark.parametrize("cats, stored", [(..., None), (None, None), ([], [])])
def test_valid_requests_fill_the_fields(frame, cats, stored):
    req = request(categorical_columns=cats, feature_columns=["a", "y", "a"])  # label among features, duplicates
    t = DriftTrainer(frame, req)
    assert list(vars(t)) == ["_enable_model_drift", "_enable_data_drift", "training_data_frame", "label_column",
                             "feature_columns", "categorical_columns", "sentinelnet", "constraints"]
    assert t.training_data_frame is frame and t.feature_columns is req["feature_columns"]
    assert t.label_column == "y" and t.categorical_columns == stored
    assert t.sentinelnet is None and t.constraints is None


def test_request_without_get_and_revalidation(frame):
    with pytest.raises(AttributeError):
        DriftTrainer(frame, None)
    t = DriftTrainer(frame, request())
    t._validate_drift_input(frame, request(problem_type="nope"))  # flags once set are never cleared
    assert t._enable_model_drift and t._enable_data_drift


def test_signatures():
    sig = {name: str(inspect.signature(getattr(DriftTrainer, name))) for name in
           ["__init__", "_validate_drift_input", "generate_sentinelnet", "learn_constraints", "create_archive",
            "create_model_tar"]}
    assert sig == {
        "__init__": "(self, training_dataframe, drift_detection_input)",
        "_validate_drift_input": "(self, training_data_frame, drift_detection_input)",
        "generate_sentinelnet": "(self, score, optimise=True, callback=None, progress_bar=True, batch_size=5000)",
        "learn_constraints": "(self, progress_bar=True, two_column_learner_limit=200, "
                             "categorical_unique_threshold=0.8, debug=False)",
        "create_archive": "(self, path_prefix='.', file_name='sentinelnet.tar.gz')",
        "create_model_tar": "(sentinelnet, constraints=None, path_prefix='.', file_name='sentinelnet.tar.gz')",
    }
    assert isinstance(inspect.getattr_static(DriftTrainer, "create_model_tar"), staticmethod)
    assert DriftTrainer.generate_sentinelnet.__doc__.startswith("Generates the drift detection model.")
    assert DriftTrainer.learn_constraints.__doc__.startswith("Learn constraints")
    assert DriftTrainer.create_archive.__doc__.startswith("Creates a tar file with the drift detection model and")


class Recorder:
    """Stands in for the model and the manager class, recording how the trainer calls them."""
    calls = []

    def __init__(self, *args, **kwargs):
        Recorder.calls.append(("init", args, kwargs))

    def generate(self, *args, **kwargs):
        Recorder.calls.append(("generate", args, kwargs))

    def learn_constraints(self, *args, **kwargs):
        Recorder.calls.append(("learn", args, kwargs))
        return "learnt set"


@pytest.fixture
def recorder(monkeypatch):
    Recorder.calls = []
    monkeypatch.setattr(forgehand, "DriftDetectionModel", Recorder)
    monkeypatch.setattr(forgehand, "DataConstraintMgr", Recorder)
    return Recorder.calls


def test_generate_hands_over_a_copy_and_the_arguments(frame, recorder):
    t = DriftTrainer(frame, request(categorical_columns=None))
    score, callback = object(), object()
    t.generate_sentinelnet(score, False, callback, False, 7)
    (_, init_args, init_kw), (_, gen_args, gen_kw) = recorder
    assert init_args == ("y", ["a", "b", "c"], None) and init_kw == {} and gen_kw == {}
    assert gen_args[0] is score and gen_args[2:] == (False, callback, False, 7)
    assert gen_args[1] is not frame and gen_args[1].equals(frame)
    assert isinstance(t.sentinelnet, Recorder)


def test_regression_skips_the_model(frame, recorder):
    t = DriftTrainer(frame, request(problem_type="regression"))
    t.generate_sentinelnet(None)
    assert recorder == [] and t.sentinelnet is None


def test_failed_training_keeps_the_untrained_model(frame):
    t = DriftTrainer(frame, request())
    with pytest.raises(Exception, match="The score function is invalid. Please send a valid function in input."):
        t.generate_sentinelnet(None)
    assert isinstance(t.sentinelnet, DriftDetectionModel) and t.sentinelnet.dd_model is None


@pytest.mark.parametrize("limit, two_col", [(3, True), (2, False), (3.5, True), (200, True)])
def test_learn_constraints_hands_over_the_frame_and_flags(frame, recorder, limit, two_col):
    t = DriftTrainer(frame, request(problem_type="regression", categorical_columns=None))
    t.learn_constraints(False, limit, "0.5", 0)
    (_, init_args, _), (_, args, kwargs) = recorder
    assert init_args == ()
    assert args[0] is frame and args[1:] == (["a", "b", "c"], None, False)
    assert list(kwargs) == ["enable_two_col_learner", "categorical_unique_threshold", "debug"]
    assert kwargs["enable_two_col_learner"] is two_col
    assert kwargs["categorical_unique_threshold"] == "0.5" and kwargs["debug"] == 0
    assert t.constraints == "learnt set"


def test_learn_constraints_bad_limit_fails_after_the_manager_is_made(frame, recorder):
    t = DriftTrainer(frame, request())
    t.constraints = "earlier"
    with pytest.raises(TypeError):
        t.learn_constraints(two_column_learner_limit="many")
    assert [c[0] for c in recorder] == ["init"] and t.constraints == "earlier"


def members(path):
    with tarfile.open(path, "r:gz") as tar:
        return tar.getnames()


def filled_set():
    s = DataConstraintSet()
    from service.core.constraints.column import DataColumn
    from service.core.constraints.constants import ColumnType
    col = DataColumn("b", ColumnType.CATEGORICAL)
    col.compute_stats(pd.DataFrame({"b": ["x", "y"]}))
    s.add_column(col)
    return s


@pytest.mark.parametrize("model, ctrset, expected", [
    (None, None, []),
    (None, "empty", []),
    ("model", None, ["sentinelnet.pkl"]),
    (None, "filled", ["data_drift_constraints.json"]),
    ("model", "filled", ["sentinelnet.pkl", "data_drift_constraints.json"]),
])
def test_create_archive_members(frame, tmp_path, model, ctrset, expected):
    t = DriftTrainer(frame, request())
    t.sentinelnet = DriftDetectionModel("y", ["a"], None) if model else None
    t.constraints = {None: None, "empty": DataConstraintSet(), "filled": filled_set()}[ctrset]
    out = tmp_path / "new" / "dir"
    t.create_archive(str(out), "m.tar.gz")
    path = out / "m.tar.gz"
    assert members(path) == expected
    with tarfile.open(path, "r:gz") as tar:
        if "data_drift_constraints.json" in expected:
            assert json.load(tar.extractfile("data_drift_constraints.json")) == t.constraints.to_json()
        if "sentinelnet.pkl" in expected:
            assert pickle.load(tar.extractfile("sentinelnet.pkl")).feature_columns == ["a"]


def test_deprecated_static_writer(tmp_path):
    with pytest.warns(DeprecationWarning) as record:
        DriftTrainer.create_model_tar(None, filled_set(), str(tmp_path))
    assert [str(w.message) for w in record] == [DEPRECATED]
    assert record[0].filename == __file__  # attributed to the caller
    assert members(tmp_path / "sentinelnet.tar.gz") == ["data_drift_constraints.json"]

    with pytest.warns(DeprecationWarning), pytest.raises(AttributeError):
        DriftTrainer.create_model_tar(None, {"a": 1}, str(tmp_path), "dict.tar.gz")  # a dictionary has no to_json
    with pytest.warns(DeprecationWarning):
        DriftTrainer.create_model_tar(None, {}, str(tmp_path), "empty.tar.gz")
    assert members(tmp_path / "empty.tar.gz") == []

    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match=DEPRECATED):
            DriftTrainer.create_model_tar(None, None, str(tmp_path), "never.tar.gz")
    assert not (tmp_path / "never.tar.gz").exists()


class FailingTruth:
    def __bool__(self):
        raise RuntimeError("no truth value")


@pytest.mark.parametrize("constraints, error", [
    (FailingTruth(), RuntimeError),
    (pd.DataFrame({"a": [1, 2]}), ValueError),  # pandas: the truth value of a frame is ambiguous
])
def test_archive_truth_test_errors_reach_the_caller(frame, tmp_path, constraints, error):
    t = DriftTrainer(frame, request())
    t.constraints = constraints
    with pytest.raises(error):
        t.create_archive(str(tmp_path), "m.tar.gz")
    with pytest.warns(DeprecationWarning), pytest.raises(error):
        DriftTrainer.create_model_tar(None, constraints, str(tmp_path), "m.tar.gz")
    assert os.listdir(tmp_path) == []


def test_archive_of_a_float128_feature_holds_what_float64_gives(tmp_path):
    def archived(dtype):
        frame = pd.DataFrame({"a": (np.arange(120) % 23 * 0.25).astype(dtype), "b": ["x", "y", "z"] * 40,
                              "c": np.arange(120) % 4, "y": np.arange(120) % 2})
        t = DriftTrainer(frame, request(problem_type="regression"))
        t.learn_constraints(progress_bar=False)
        t.create_archive(str(tmp_path / dtype))
        with tarfile.open(tmp_path / dtype / "sentinelnet.tar.gz", "r:gz") as tar:
            stored = json.load(tar.extractfile("data_drift_constraints.json"))
        return {"columns": stored["columns"],
                "constraints": [{k: v for k, v in c.items() if k != "id"} for c in stored["constraints"]]}

    got = archived("float128")
    assert got["columns"][0]["mean"] and got == archived("float64")


DATA = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "data", "credit_applications.csv")


@pytest.mark.skipif(not os.path.exists(DATA), reason="example data set missing")
def test_demo_path_small(tmp_path):
    from sklearn.compose import make_column_transformer
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder

    data = pd.read_csv(DATA)
    train, payload = data.iloc[:400].copy(), data.iloc[400:460].reset_index(drop=True)
    cats = ["employment", "housing", "purpose", "credit_history"]
    features = ["age", "income", "loan_amount", "duration_months"] + cats
    client = make_pipeline(make_column_transformer((OneHotEncoder(handle_unknown="ignore"), cats),
                                                   remainder="passthrough"), LogisticRegression(max_iter=2000))
    client.fit(train[features], train["risk"])

    stages = []
    t = DriftTrainer(train, {"problem_type": "binary", "label_column": "risk", "feature_columns": features,
                             "categorical_columns": cats})
    t.generate_sentinelnet(lambda df: (client.predict_proba(df), client.predict(df)), optimise=False,
                           callback=lambda stage, **kw: stages.append(stage), progress_bar=False)
    assert stages == ["SCORE_SPLIT_TRN_DATA", "CREATE_DRIFT_MODEL", "SCORE_SPLIT_TEST_DATA"]
    t.learn_constraints(progress_bar=False)
    t.create_archive(str(tmp_path))

    with tarfile.open(tmp_path / "sentinelnet.tar.gz", "r:gz") as tar:
        assert tar.getnames() == ["sentinelnet.pkl", "data_drift_constraints.json"]
        model = pickle.load(tar.extractfile("sentinelnet.pkl"))
        ctrset = DataConstraintSet()
        ctrset.from_json(json.load(tar.extractfile("data_drift_constraints.json")))

    payload["scoring_id"] = ["s%d" % i for i in range(len(payload))]
    payload["probability"] = list(client.predict_proba(payload[features]))
    scored = model._predict(payload, "probability")
    assert len(scored) == len(payload) and set(scored["prediction"]) <= {0, 1}
    assert scored["prediction_confidence"].between(0.5, 1).all()

    payload.loc[0, "income"] = 1e12
    payload.loc[1, "purpose"] = "crypto"
    result = payload[["scoring_id"]].copy()
    codes = set()
    for ctr in ctrset.constraints.values():
        codes |= {v["code"] for v in ctr.check_violations(payload, result).values()}
    assert {"VKTDD9002E", "VKTDD9006E"} <= codes
    flagged = result.drop(columns="scoring_id").notna().any(axis=1)
    assert flagged[0] and flagged[1]
