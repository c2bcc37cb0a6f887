"""Drift detection model: training, scoring validation, labels, balancing, archive and prediction."""
import io
import json
import os
import pickle
import re
import stat
import subprocess
import sys
import tarfile
import textwrap

import numpy as np
import pandas as pd
import pytest
import sklearn.base
import sklearn.ensemble

from service.core.entity import sentinelnet as sn
from service.core.entity.sentinelnet import (CustomRandomSearch, DriftDetectionModel, DriftException,
                                             DriftModelStage)

UUID4 = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
FEATURES = ["x1", "x2", "city"]


def make_frame(n=300, seed=3):
    rng = np.random.RandomState(seed)
    df = pd.DataFrame({"x1": rng.normal(size=n), "x2": rng.normal(size=n),
                       "city": rng.choice(["north", "south", "east"], size=n)})
    df["label"] = np.where(df.x1 + rng.normal(scale=0.8, size=n) > 0, "Yes", "No")
    return df


def client_probabilities(frame):
    z = 1.0 / (1.0 + np.exp(-(2.0 * frame["x1"].to_numpy() + 0.3 * (frame["city"].to_numpy() == "north"))))
    return np.column_stack([1.0 - z, z])


def score(batch):
    """A client model whose class order is (No, Yes) and whose predictions differ in letter case."""
    p = client_probabilities(batch)
    return p, np.where(p[:, 1] > 0.5, "YES", "no")


@pytest.fixture(scope="module")
def trained():
    model = DriftDetectionModel("label", FEATURES, ["city"])
    model.generate(score, make_frame(), False, None, False)
    return model


def model_with_labels(labels):
    model = DriftDetectionModel("y", ["a"])
    text = any(isinstance(x, str) for x in labels)
    model.training_labels = np.array(labels, dtype=object if text else None)
    return model


# ---------------------------------------------------------------- construction and module

def test_construction_fields_and_shared_default():
    a = DriftDetectionModel("y", ["f"])
    b = DriftDetectionModel(label_column="y", feature_columns=["f"])
    c = DriftDetectionModel("y", ["f"], None)
    assert a.categorical_columns == [] and a.categorical_columns is b.categorical_columns
    assert c.categorical_columns == [] and c.categorical_columns is not a.categorical_columns
    assert vars(a) == {"label_column": "y", "feature_columns": ["f"], "categorical_columns": [],
                       "categorical_map": {}, "training_labels": [], "predicted_labels": [],
                       "ddm_features": [], "dd_model": None, "base_client_accuracy": 0,
                       "base_predicted_accuracy": 0}
    assert DriftDetectionModel.RANDOM_STATE == 111
    assert [s.value for s in DriftModelStage] == [s.name for s in DriftModelStage]
    assert len(DriftModelStage) == 8 and issubclass(DriftException, Exception)
    assert DriftModelStage.__doc__ == "Enumerated type for different stages involved in drift model creation."


def test_loading_seeds_the_shared_generator():
    code = "import numpy as np, service.core.entity.sentinelnet; print(np.random.rand())"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    np.random.seed(111)
    assert float(out) == np.random.rand()


def test_search_parameters_and_clone():
    est = sklearn.ensemble.GradientBoostingClassifier()
    search = CustomRandomSearch(est, {"n_estimators": [5, 6]})
    params = search.get_params(deep=False)
    assert set(params) == {"estimator", "param_distributions", "progress_bar", "callback", "n_iter", "scoring",
                           "n_jobs", "iid", "refit", "cv", "verbose", "pre_dispatch", "random_state",
                           "error_score", "return_train_score", "model_stage"}
    assert CustomRandomSearch._required_parameters == ["estimator", "param_distributions"]
    assert search.iid == "deprecated" and search.progress_bar is True and search.n_iter == 10
    # The retired defaults mean three folds and raising on a failed fit.
    assert search.cv == 3 and search.error_score == "raise"
    clone = sklearn.base.clone(search)
    assert clone.get_params(deep=False).keys() == params.keys()
    X = np.random.RandomState(0).rand(60, 2)
    clone.set_params(n_iter=2, progress_bar=False).fit(X, (X[:, 0] > 0.5).astype(int))
    assert len(clone.cv_results_["params"]) == 2


# ---------------------------------------------------------------- training

def record_stages():
    calls = []

    def callback(*args, **kwargs):
        calls.append((args, kwargs))
        return kwargs.get("progress_step") == 2

    return calls, callback


def test_fixed_branch_stages_and_fields(trained):
    calls, callback = record_stages()
    model = DriftDetectionModel("label", FEATURES, ["city"])
    model.generate(score, make_frame(), False, callback, False)
    assert [c[0] for c in calls] == [("SCORE_SPLIT_TRN_DATA",), ("CREATE_DRIFT_MODEL",),
                                      ("SCORE_SPLIT_TEST_DATA",)]
    assert list(model.training_labels) == ["No", "Yes"]
    assert list(model.categorical_map["city"]) == ["east", "north", "south"]
    assert model.predicted_labels == ["No", "YES"]  # the first record places YES; No by elimination
    assert model.ddm_features == FEATURES + ["Probability of Class 'No'", "Probability of Class 'YES'",
                                             "Probability Difference Between Top Two Classes"]
    assert isinstance(model.dd_model, sklearn.ensemble.GradientBoostingClassifier)
    assert model.dd_model.learning_rate == 0.05 and model.dd_model.n_iter_no_change == 5
    assert 0.5 < model.base_client_accuracy <= 1.0 and isinstance(model.base_client_accuracy, float)
    assert 0.0 <= model.base_predicted_accuracy <= 1.0


def test_search_branch_stops_when_callback_says_so(capsys):
    calls, callback = record_stages()
    model = DriftDetectionModel("label", FEATURES, ["city"])
    model.generate(score, make_frame(), True, callback, False)
    assert [c[0] for c in calls] == [("SCORE_SPLIT_TRN_DATA",), ("CREATE_OPTIMIZED_DRIFT_MODEL",),
                                      ("CREATE_OPTIMIZED_DRIFT_MODEL",), ("SCORE_SPLIT_TEST_DATA",)]
    steps = [c[1] for c in calls[1:3]]
    assert [s["progress_step"] for s in steps] == [1, 2]
    assert all(s["progress_total_count"] == 40 and isinstance(s["start_time"], float) for s in steps)
    assert steps[0]["start_time"] <= steps[1]["start_time"] and steps[0]["start_time"] > 1e12
    assert model.dd_model.loss == "log_loss" and model.dd_model.random_state == 111
    assert capsys.readouterr().out == ""  # no progress bars


@pytest.mark.parametrize("rows,cols,rate", [(1000, 1000, 0.1), (999, 1000, 0.05)])
def test_fixed_learning_rate_threshold(monkeypatch, rows, cols, rate):
    made = []

    class Recorder:
        def __init__(self, **kwargs):
            made.append(kwargs)

        def fit(self, X, y):
            raise RuntimeError("stop here")

    class Sized(DriftDetectionModel):
        def _balance_data(self, train, train_y):
            return pd.DataFrame(np.zeros((rows, cols))), pd.Series(np.arange(rows) % 2)

    monkeypatch.setattr(sklearn.ensemble, "GradientBoostingClassifier", Recorder)
    model = Sized("label", FEATURES, ["city"])
    with pytest.raises(RuntimeError, match="stop here"):
        model.generate(score, make_frame(), False, None, False)
    assert made == [dict(random_state=111, learning_rate=rate, n_estimators=1500, verbose=0, n_iter_no_change=5,
                         min_samples_split=0.005, min_samples_leaf=0.0005, max_leaf_nodes=10)]
    assert isinstance(model.dd_model, Recorder)  # stored before fitting


def test_generate_refusals_leave_the_model_untouched():
    model = DriftDetectionModel("label", FEATURES)
    with pytest.raises(Exception, match=r"^The score function is invalid\. Please send a valid function in input\.$"):
        model.generate(None, make_frame())
    frame = make_frame(20)
    frame.loc[::2, "x1"] = np.nan
    frame.loc[1::2, "x2"] = np.nan
    with pytest.raises(DriftException, match="^There are no rows left in the training data after dropping "
                                             "missing values. Please fix the missing values in the training data.$"):
        model.generate(score, frame, False, None, False)
    assert model.training_labels == [] and model.dd_model is None

    # A client that is right on every record leaves nothing to learn.
    def perfect(batch):
        p = client_probabilities(batch)
        return p, np.where(p[:, 1] > 0.5, "Yes", "No")

    frame = make_frame()
    frame["label"] = perfect(frame)[1]
    with pytest.raises(DriftException, match="over-fitted"):
        DriftDetectionModel("label", FEATURES).generate(perfect, frame, False, None, False)


class CaptureTarget(DriftDetectionModel):
    def _balance_data(self, train, train_y):
        type(self).target = train_y.copy()
        return super()._balance_data(train, train_y)


def test_object_labels_holding_numbers_are_compared_as_text():
    frame = make_frame()
    frame["label"] = pd.Series((frame["label"] == "Yes").astype(int).tolist(), dtype=object)

    def numeric_score(batch):
        p = client_probabilities(batch)
        return p, (p[:, 1] > 0.5).astype(int)

    model = CaptureTarget("label", FEATURES, ["city"])
    model.generate(numeric_score, frame, False, None, False)
    target = CaptureTarget.target
    assert set(target) == {0, 1} and target.dtype == np.int64
    assert 0.6 < target.mean() < 1.0  # the client is mostly right, and records are marked so


def test_text_dtype_labels_fail_where_pandas_refuses_their_comparison():
    # pandas' text dtype is not "object", so its labels are compared by plain equality; that gives nullable
    # booleans, which pandas' replace by 1 and 0 refuses
    def same_case(batch):
        p = client_probabilities(batch)
        return p, np.where(p[:, 1] > 0.5, "Yes", "No")

    frame = make_frame()
    frame["label"] = frame["label"].astype("string")
    model = DriftDetectionModel("label", FEATURES, ["city"])
    with pytest.raises(TypeError, match="^Invalid value '1' for dtype boolean$"):
        model.generate(same_case, frame, False, None, False)
    assert model.predicted_labels == ["No", "Yes"] and model.dd_model is None


def test_numeric_labels_compare_by_value_and_index_gaps_do_not_matter():
    frame = make_frame()
    frame["label"] = (frame["label"] == "Yes").astype(int)

    def float_score(batch):
        p = client_probabilities(batch)
        return p, (p[:, 1] > 0.5).astype(float)

    a = CaptureTarget("label", FEATURES, ["city"])
    np.random.seed(5)
    a.generate(float_score, frame, False, None, False)
    target_a = CaptureTarget.target
    b = CaptureTarget("label", FEATURES, ["city"])
    np.random.seed(5)
    b.generate(float_score, frame.set_index(frame.index * 3 + 7), False, None, False)
    pd.testing.assert_series_equal(target_a, CaptureTarget.target)
    assert a.predicted_labels == [0, 1] and a.base_client_accuracy == b.base_client_accuracy


# ---------------------------------------------------------------- scoring and validation

def test_split_and_score_batches_and_joins():
    model = model_with_labels(["No", "Yes"])
    frame = make_frame(12)[FEATURES]
    seen = []

    def spy(batch):
        seen.append(list(batch.index))
        return score(batch)

    probs, preds = model._split_and_score(spy, frame, 5, False)
    assert seen == [list(range(0, 5)), list(range(5, 10)), [10, 11]]
    assert probs.shape == (12, 2) and probs.dtype == np.float64 and preds.shape == (12,)
    np.testing.assert_array_equal(probs, client_probabilities(frame))
    assert model._split_and_score(spy, frame.iloc[:0], 5, False) == (None, None) and len(seen) == 3


def test_split_and_score_refusals(capsys):
    model = model_with_labels(["No", "Yes"])
    frame = make_frame(12)[FEATURES]
    for bad in (0, -3):
        with pytest.raises(ValueError, match="batch_size must be a positive integer"):
            model._split_and_score(score, frame, bad, False)
    # The score function's result unpacks as a pair does in Python: a list of two is fine.
    listed = model._split_and_score(lambda b: list(score(b)), frame, 5, False)
    np.testing.assert_array_equal(listed[0], client_probabilities(frame))
    for result, error, message in [((1, 2, 3), ValueError, "too many values to unpack (expected 2)"),
                                   ([1], ValueError, "not enough values to unpack (expected 2, got 1)"),
                                   (7, TypeError, "cannot unpack non-iterable int object")]:
        with pytest.raises(error) as err:
            model._split_and_score(lambda b: result, frame, 5, False)
        assert str(err.value) == message
    calls = []

    def third_fails(batch):
        calls.append(len(batch))
        p, q = score(batch)
        if len(calls) == 3:
            p = p * 2
        return p, q

    with pytest.raises(Exception, match="does not lie between 0 and 1"):
        model._split_and_score(third_fails, make_frame(25)[FEATURES], 5, True)
    assert calls == [5, 5, 5]
    bar = capsys.readouterr().out
    assert "Scoring training dataframe..." in bar and "10/25" in bar and "15/25" not in bar


P_MSG = "The probabilities output of score function "
Q_MSG = "The predictions output of score function "


@pytest.mark.parametrize("labels,probs,rows,message", [
    (["A", "B"], [[0.1, 0.9]], 1, P_MSG + "is not of type numpy.ndarray."),
    (["A", "B", "C"], np.full((5000, 2), 0.5), 5000,
     "The shape of probabilities output of score function is (5000, 2) but should be (5000, 3)"),
    (["A", "B"], np.array([0.1, 0.9]), 2,
     "The shape of probabilities output of score function is (2,) but should be (2, 2)"),
    (["A", "B"], np.array([["x", "y"]]), 1, P_MSG + "is of type `str32` which can not be cast to float."),
    (["A", "B"], np.array([[0.5, 1.5], [0.2, 0.8]]), 2, P_MSG + "does not lie between 0 and 1."),
    (["A", "B"], np.array([[0.5, -0.1]]), 1, P_MSG + "does not lie between 0 and 1."),
    (["A", "B"], np.array([[0.5, np.nan]]), 1, P_MSG + "does not lie between 0 and 1."),
])
def test_probability_refusals(labels, probs, rows, message):
    with pytest.raises(Exception) as err:
        model_with_labels(labels)._validate_score_probabilities(probs, rows)
    assert type(err.value) is Exception and str(err.value) == message


def test_probability_acceptance():
    model = model_with_labels([0, 1])
    out = model._validate_score_probabilities(np.array([[0, 1], [1, 0]]), 2)
    assert out.dtype == np.float64 and out.tolist() == [[0.0, 1.0], [1.0, 0.0]]
    fortran = np.asfortranarray(np.array([[0.2, 0.8], [0.7, 0.3], [1.0, 0.0]]))
    assert model._validate_score_probabilities(fortran, 3).tolist() == fortran.tolist()
    assert model_with_labels([])._validate_score_probabilities(np.empty((3, 0)), 3).shape == (3, 0)


@pytest.mark.parametrize("labels,preds,rows,error,message", [
    ([0, 1], [0, 1], 2, Exception, Q_MSG + "is not of type numpy.ndarray."),
    ([0, 1], np.zeros((5000, 1)), 5000, Exception,
     "The shape of predictions output of score function is (5000, 1) but should be (5000,)"),
    ([0, 1], np.array(["a", "b"]), 2, Exception,
     Q_MSG + "is of type 'str32' and can not be cast to training labels' type 'int64'."),
    # A cast that would change a value is refused, not truncated.
    ([0, 1], np.array([0.7, 1.0]), 2, Exception,
     Q_MSG + "is of type 'float64' and can not be cast to training labels' type 'int64'."),
    ([0, 1], np.array([0.5, 1.0], dtype=object), 2, Exception,
     Q_MSG + "is of type 'object' and can not be cast to training labels' type 'int64'."),
    ([0, 1], np.array([2, 0, 1, 1]), 4, DriftException,
     "The model predictions [0 1 2] are different from class names [0, 1] in the training data"),
    (["No", "Yes"], np.array(["maybe", "yes", "no"], dtype=object), 3, DriftException,
     "The model predictions ['maybe' 'no' 'yes'] are different from class names ['No', 'Yes'] in the training data"),
    # Integer and boolean label types: a cast that wraps or collapses a value is refused too.
    (np.array([False, True]), np.array([2, 0]), 2, Exception,
     Q_MSG + "is of type 'int64' and can not be cast to training labels' type 'bool'."),
    (np.array([0, 1], dtype=np.uint8), np.array([256, 1]), 2, Exception,
     Q_MSG + "is of type 'int64' and can not be cast to training labels' type 'uint8'."),
    (np.array([0, 1], dtype=np.uint8), np.array([-1, 1]), 2, Exception,
     Q_MSG + "is of type 'int64' and can not be cast to training labels' type 'uint8'."),
    (np.array([0, 1], dtype=np.int32), np.array([2**32, 1]), 2, Exception,
     Q_MSG + "is of type 'int64' and can not be cast to training labels' type 'int32'."),
    (np.array([0, 1]), np.array([2**64 - 1, 1], dtype=np.uint64), 2, Exception,
     Q_MSG + "is of type 'uint64' and can not be cast to training labels' type 'int64'."),
])
def test_prediction_refusals(labels, preds, rows, error, message):
    if isinstance(labels, np.ndarray):
        training = labels
    else:
        training = np.array(labels, dtype=object) if isinstance(labels[0], str) else np.array(labels)
    model = model_with_labels([])
    model.training_labels = training
    with pytest.raises(Exception) as err:
        model._validate_score_predictions(preds, rows)
    assert type(err.value) is error and str(err.value) == message


def test_prediction_acceptance():
    ints = model_with_labels([0, 1])._validate_score_predictions(np.array([0.0, 1.0, 1.0]), 3)
    assert ints.dtype == np.int64 and ints.tolist() == [0, 1, 1]
    text = model_with_labels([])
    text.training_labels = np.array(["No", "Yes"], dtype=object)
    assert text._validate_score_predictions(np.array(["YES", "no"]), 2).tolist() == ["YES", "no"]
    empty = model_with_labels([])
    assert empty._validate_score_predictions(np.array([5, 6]), 2).tolist() == [5.0, 6.0]
    # Casts that keep every value pass for integer and boolean labels.
    for labels, preds in [(np.array([False, True]), np.array([1, 0])), (np.array([0, 1], dtype=np.uint8),
                          np.array([1, 0])), (np.array([0, 1]), np.array([True, False])),
                          (np.array([0, 1], dtype=np.uint64), np.array([1, 0]))]:
        model = model_with_labels([])
        model.training_labels = labels
        out = model._validate_score_predictions(preds, 2)
        assert out.dtype == labels.dtype and out.tolist() == [1, 0]


# ---------------------------------------------------------------- labels, probability frame, balancing

@pytest.mark.parametrize("labels,probs,preds,expected", [
    (["A", "B"], [[0.2, 0.8], [0.9, 0.1]], ["B", "Z"], ["A", "B"]),
    (["A", "B"], [[0.5, 0.5], [0.5, 0.5], [0.7, 0.3]], ["B", "A", "B"], ["B", "A"]),
    # A later record moves a label into a column another record had taken; A finds its place after.
    (["A", "B", "C"], [[0.8, 0.1, 0.1], [0.7, 0.2, 0.1], [0.1, 0.8, 0.1]], ["A", "B", "A"], ["B", "A", "C"]),
    # A label already placed is not placed again.
    (["A", "B", "C"], [[0.8, 0.1, 0.1], [0.1, 0.1, 0.8], [0.1, 0.8, 0.1]], ["A", "A", "C"], ["A", "C", "B"]),
    # Several labels could fill the last column: the first in label order wins ...
    (["A", "B", "C"], [[0.8, 0.1, 0.1], [0.1, 0.8, 0.1]], ["Z", "B"], ["Z", "B", "A"]),
    # ... passing over one whose letter-case twin is already placed.
    (["A", "B", "C"], [[0.8, 0.1, 0.1], [0.1, 0.8, 0.1]], ["a", "B"], ["a", "B", "C"]),
    (["A"], [[1.0], [1.0]], ["A", "A"], ["A"]),
    # Fewer probability columns than labels: the same slots; the last one is filled by elimination.
    (["A", "B", "C"], [[0.8, 0.2], [0.3, 0.7], [0.9, 0.1]], ["A", "B", "C"], ["A", "B", "C"]),
    # A held prediction whose highest value lies beyond the labels is passed over, as nothing is placed.
    (["A", "B", "C"], [[0.9, 0.05, 0.03, 0.02], [0.1, 0.1, 0.1, 0.7], [0.1, 0.8, 0.05, 0.05]], ["A", "A", "B"],
     ["A", "B", "C"]),
    # A text that holds NUL is its own prediction, not its prefix's.
    (["x", "x\x00y", "z"], [[0.8, 0.1, 0.1], [0.1, 0.8, 0.1]], ["x", "x\x00y"], ["x", "x\x00y", "z"]),
    (["x", "\x00y", ""], [[0.8, 0.1, 0.1], [0.1, 0.8, 0.1]], ["", "\x00y"], ["", "\x00y", "x"]),
])
@pytest.mark.parametrize("dtype", [object, None], ids=["object", "str"])
def test_label_inference(labels, probs, preds, expected, dtype):
    out = model_with_labels(labels)._get_predicted_labels(np.array(probs), np.array(preds, dtype=dtype))
    assert out == expected


def test_label_inference_placeholders():
    model = model_with_labels(["A", "B", "C"])
    tied = model._get_predicted_labels(np.full((4, 3), 1 / 3), np.array(["A"] * 4))
    one = model._get_predicted_labels(np.array([[0.1, 0.8, 0.1]] * 3), np.array(["B"] * 3))
    assert all(re.fullmatch("Missing Label " + UUID4, x) for x in tied) and len(set(tied)) == 3
    assert one[1] == "B" and all(re.fullmatch("Missing Label " + UUID4, x) for x in (one[0], one[2]))


def test_label_inference_fewer_columns_placeholders():
    model = model_with_labels(["A", "B", "C"])
    out = model._get_predicted_labels(np.array([[0.8, 0.2], [0.6, 0.4]]), np.array(["A", "A"]))
    assert out[0] == "A" and all(re.fullmatch("Missing Label " + UUID4, x) for x in out[1:])


@pytest.mark.parametrize("labels,probs,preds,error,match", [
    # The highest value of a record sits in a column that has no label: refused, nothing written past it.
    (["A", "B"], np.array([[0.1, 0.1, 0.8], [0.8, 0.1, 0.1]]), ["A", "B"], IndexError, "column 2"),
    ([], np.array([[0.2, 0.8]]), ["A"], IndexError, "column 1"),
    (["A", "B"], np.array([["a", "b"], ["c", "d"]]), ["A", "B"], ValueError, "could not convert"),
    (["A", "B"], np.array([[0.2, object()]], dtype=object), ["A"], TypeError, None),
    (["A", "B"], np.array([0.2, 0.8]), ["A", "B"], ValueError, "two dimensions"),
    (["A", "B"], np.array([[0.2, 0.8]]), np.array([["A"]]), ValueError, None),
])
def test_label_inference_refusals(labels, probs, preds, error, match):
    with pytest.raises(error, match=match):
        model_with_labels(labels)._get_predicted_labels(probs, np.array(preds, dtype=object))


def test_probability_frame():
    model = model_with_labels([])
    model.predicted_labels = ["low", 2, "high"]
    probs = np.array([[0.1, 0.6, 0.3], [0.4, 0.4, 0.2], [0.0, 0.0, 1.0]])
    frame = model._get_probability_dataframe(probs)
    assert list(frame.columns) == ["Probability of Class 'low'", "Probability of Class '2'",
                                   "Probability of Class 'high'", "Probability Difference Between Top Two Classes"]
    assert list(frame.index) == [0, 1, 2]
    np.testing.assert_allclose(frame.iloc[:, 3], [0.3, 0.0, 1.0], atol=1e-15)
    np.testing.assert_array_equal(frame.iloc[:, :3].to_numpy(), probs)
    ints = model._get_probability_dataframe(np.array([[0, 1, 0]]))
    assert ints.iloc[0, 3] == 1 and ints.iloc[:, 3].dtype == np.int64
    model.predicted_labels = ["only"]
    with pytest.raises((ValueError, IndexError)):  # no second-highest value: pandas refuses
        model._get_probability_dataframe(np.array([[1.0], [1.0]]))


def reference_balance(train, train_y):
    """Straightforward pandas formulation: draw the remainder, then append whole copies."""
    minority = 0 if (train_y == 1).sum() > (train_y == 0).sum() else 1
    sup = train.iloc[train_y.index[train_y == minority]]
    sup_y = pd.Series([minority] * len(sup))
    major = (train_y != minority).sum()
    repeat, remaining = divmod(major, len(sup))
    new = pd.concat([train, sup.sample(n=remaining)], ignore_index=True)
    new_y = pd.concat([train_y, sup_y.sample(n=remaining)], ignore_index=True)
    for _ in range(repeat - 1):
        new = pd.concat([new, sup], ignore_index=True)
        new_y = pd.concat([new_y, sup_y], ignore_index=True)
    return new, new_y


@pytest.mark.parametrize("ones,zeros", [(25, 7), (7, 25), (10, 7), (6, 6), (40, 1)])
def test_balancing(ones, zeros):
    y = pd.Series(np.random.RandomState(ones).permutation([1] * ones + [0] * zeros))
    train = pd.DataFrame({"v": np.arange(len(y)) * 1.5, "code": np.arange(len(y))})
    state = np.random.get_state()
    new, new_y = model_with_labels([])._balance_data(train, y)
    np.random.set_state(state)
    ref, ref_y = reference_balance(train, y)
    pd.testing.assert_frame_equal(new, ref)
    pd.testing.assert_series_equal(new_y, ref_y)
    major = max(ones, zeros)
    assert len(new) == 2 * major and (new_y == 1).sum() == major and list(new.index) == list(range(2 * major))
    pd.testing.assert_frame_equal(new.iloc[:len(y)], train)
    np.testing.assert_array_equal(new_y.iloc[:len(y)], y)
    # Every added record is a minority record with its own values.
    minority = 0 if ones > zeros else 1
    added = new.iloc[len(y):]
    assert (new_y.iloc[len(y):] == minority).all() and (y[added["code"]] == minority).all()


@pytest.mark.parametrize("y,message", [
    ([1, 1, 1], "There are no incorrect predictions from the client model. The client model seems to be "
                "over-fitted. Please retry this configuration after re-training client model."),
    ([], "There are no incorrect predictions from the client model. The client model seems to be "
         "over-fitted. Please retry this configuration after re-training client model."),
    ([0, 0], "There are no correct predictions from the client model. The client model seems to be "
             "under-fitted. Please retry this configuration after re-training client model."),
])
def test_balancing_refusals(y, message):
    series = pd.Series(y, dtype=np.int64)
    with pytest.raises(DriftException) as err:
        model_with_labels([])._balance_data(pd.DataFrame({"a": np.arange(len(y))}), series)
    assert str(err.value) == message


# ---------------------------------------------------------------- archive

def members(path):
    with tarfile.open(path, "r:gz") as tar:
        return [(m, tar.extractfile(m).read()) for m in tar.getmembers()]


def test_archive_members_headers_and_content(tmp_path, trained):
    constraints = {"id": "c1", "columns": ["city"], "note": "Zürich", "nan": float("nan")}
    DriftDetectionModel.create_model_tar(trained, constraints, str(tmp_path / "a" / "b"), "model.tar.gz")
    path = tmp_path / "a" / "b" / "model.tar.gz"
    raw = path.read_bytes()
    assert raw[:2] == b"\x1f\x8b"
    plain = __import__("gzip").decompress(raw)
    assert len(plain) % 10240 == 0 and plain[257:265] == b"ustar  \x00"  # GNU header magic
    (pm, pdata), (jm, jdata) = members(path)
    assert (pm.name, jm.name) == ("sentinelnet.pkl", "data_drift_constraints.json")
    for m, data in ((pm, pdata), (jm, jdata)):
        assert (m.mode, m.uid, m.gid, m.uname, m.gname, m.mtime, m.type) == (0o644, 0, 0, "", "", 0, tarfile.REGTYPE)
        assert m.size == len(data)
    assert pdata[:2] == b"\x80\x03" and b"service.core.entity.sentinelnet" in pdata
    assert jdata == json.dumps(constraints, indent=4).encode() and b"\\u00fc" in jdata and b"NaN" in jdata
    # Called again: the directory is accepted and the archive replaced, with no leftovers.
    DriftDetectionModel.create_model_tar(None, {"k": 1}, str(tmp_path / "a" / "b"), "model.tar.gz")
    assert [m.name for m, _ in members(path)] == ["data_drift_constraints.json"]
    assert os.listdir(tmp_path / "a" / "b") == ["model.tar.gz"]


def test_archive_defaults_and_optional_members(tmp_path, monkeypatch, trained):
    monkeypatch.chdir(tmp_path)
    DriftDetectionModel.create_model_tar(trained)
    assert [m.name for m, _ in members("sentinelnet.tar.gz")] == ["sentinelnet.pkl"]
    DriftDetectionModel.create_model_tar(trained, {}, file_name="empty.tar.gz")
    assert [m.name for m, _ in members("empty.tar.gz")] == ["sentinelnet.pkl"]
    DriftDetectionModel.create_model_tar(None, None, ".", "none.tar.gz")
    assert members("none.tar.gz") == []


def test_archive_failures_keep_an_earlier_archive(tmp_path, trained):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    for prefix in (str(blocker), ""):
        with pytest.raises(Exception) as err:
            DriftDetectionModel.create_model_tar(trained, None, prefix)
        assert type(err.value) is Exception
        assert str(err.value) == "There was a problem creating tar file for drift detection model."
        assert isinstance(err.value.__context__, OSError)
    DriftDetectionModel.create_model_tar(trained, {"a": 1}, str(tmp_path), "keep.tar.gz")
    before = (tmp_path / "keep.tar.gz").read_bytes()
    with pytest.raises(TypeError):  # no JSON form: the library's error, unchanged
        DriftDetectionModel.create_model_tar(trained, {"a": object()}, str(tmp_path), "keep.tar.gz")

    class Unpicklable:
        def __reduce__(self):
            raise pickle.PicklingError("no")

    with pytest.raises(Exception, match="There was a problem creating tar file") as err:
        DriftDetectionModel.create_model_tar(Unpicklable(), None, str(tmp_path), "keep.tar.gz")
    assert isinstance(err.value.__context__, pickle.PicklingError)
    assert (tmp_path / "keep.tar.gz").read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["file", "keep.tar.gz"]


def test_archive_error_keeps_its_context_inside_an_except_block(tmp_path, trained):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    try:
        raise KeyError("the caller's own")
    except KeyError:
        with pytest.raises(Exception, match="There was a problem creating tar file") as err:
            DriftDetectionModel.create_model_tar(trained, None, str(blocker))
    assert isinstance(err.value.__context__, OSError)
    assert isinstance(err.value.__context__.__context__, KeyError)


class FailingTruth:
    def __bool__(self):
        raise RuntimeError("no truth value")


@pytest.mark.parametrize("model, constraints, error", [
    (FailingTruth(), None, RuntimeError),
    (None, FailingTruth(), RuntimeError),
    (None, pd.DataFrame({"a": [1, 2]}), ValueError),  # pandas: the truth value of a frame is ambiguous
])
def test_archive_truth_test_errors_reach_the_caller(tmp_path, model, constraints, error):
    DriftDetectionModel.create_model_tar(None, {"a": 1}, str(tmp_path), "keep.tar.gz")
    before = (tmp_path / "keep.tar.gz").read_bytes()
    with pytest.raises(error):
        DriftDetectionModel.create_model_tar(model, constraints, str(tmp_path), "keep.tar.gz")
    assert (tmp_path / "keep.tar.gz").read_bytes() == before and os.listdir(tmp_path) == ["keep.tar.gz"]


def test_archive_replacement_follows_links_and_keeps_permission_bits(tmp_path):
    store, links = tmp_path / "store", tmp_path / "links"
    store.mkdir()
    links.mkdir()
    real = store / "model.tar.gz"
    DriftDetectionModel.create_model_tar(None, {"v": 1}, str(store), "model.tar.gz")
    os.chmod(real, 0o600)
    os.symlink(real, links / "current.tar.gz")
    os.symlink(os.path.join("..", "store", "later.tar.gz"), links / "later.tar.gz")  # relative, dangling
    DriftDetectionModel.create_model_tar(None, {"v": 2}, str(links), "current.tar.gz")
    DriftDetectionModel.create_model_tar(None, {"v": 3}, str(links), "later.tar.gz")
    assert all(os.path.islink(links / name) for name in ("current.tar.gz", "later.tar.gz"))
    assert sorted(os.listdir(store)) == ["later.tar.gz", "model.tar.gz"]
    for path, value in ((real, 2), (store / "later.tar.gz", 3)):
        with tarfile.open(path, "r:gz") as tar:
            assert json.load(tar.extractfile("data_drift_constraints.json")) == {"v": value}
    assert stat.S_IMODE(os.stat(real).st_mode) == 0o600
    os.chmod(real, 0o640)
    DriftDetectionModel.create_model_tar(None, {"v": 4}, str(store), "model.tar.gz")
    assert stat.S_IMODE(os.stat(real).st_mode) == 0o640


def test_archived_model_predicts_in_a_fresh_process(tmp_path, trained):
    DriftDetectionModel.create_model_tar(trained, None, str(tmp_path))
    frame = make_frame(12, seed=9)
    frame["probs"] = list(client_probabilities(frame))
    frame.to_pickle(tmp_path / "input.pkl")
    code = textwrap.dedent(f"""
        import pickle, tarfile, pandas as pd
        with tarfile.open({str(tmp_path / 'sentinelnet.tar.gz')!r}, "r:gz") as tar:
            model = pickle.loads(tar.extractfile("sentinelnet.pkl").read())
        print(type(model).__module__, type(model).__name__)
        out = model._predict(pd.read_pickle({str(tmp_path / 'input.pkl')!r}), "probs")
        print(out["prediction"].tolist())
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split("\n")
    assert out[0] == "service.core.entity.sentinelnet DriftDetectionModel"
    assert out[1] == str(trained._predict(frame, "probs")["prediction"].tolist())


def test_training_is_reproducible_across_processes():
    code = textwrap.dedent("""
        import sys, numpy as np
        sys.path.insert(0, sys.argv[1])
        import test_sentinelnet as t
        from service.core.entity.sentinelnet import DriftDetectionModel
        frame = t.make_frame(260, seed=11)
        model = DriftDetectionModel("label", t.FEATURES, ["city"])
        model.generate(t.score, frame, False, None, False)
        frame["probs"] = list(t.client_probabilities(frame))
        out = model._predict(frame, "probs")
        print(repr((model.predicted_labels, model.base_client_accuracy, model.base_predicted_accuracy,
                    model.dd_model.n_estimators_, out.prediction_confidence.tolist())))
    """)
    here = os.path.dirname(__file__)
    procs = [subprocess.Popen([sys.executable, "-c", code, here], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True) for _ in range(2)]
    outs = [p.communicate() for p in procs]
    assert all(p.returncode == 0 for p in procs), outs
    assert outs[0][0] == outs[1][0] and outs[0][0].startswith("(['no', 'Yes']")


# ---------------------------------------------------------------- applying the model

def scored(n, seed=9, index=None):
    frame = make_frame(n, seed=seed)
    frame["probs"] = list(client_probabilities(frame))
    if index is not None:
        frame.index = index
    return frame


def test_predict_output(trained):
    frame = scored(10, index=range(100, 110))
    frame["prediction"] = "client"
    frame.loc[103, "x2"] = np.nan
    frame.loc[105, "label"] = None  # not a feature: kept
    before = frame.copy()
    out = trained._predict(frame, "probs")
    pd.testing.assert_frame_equal(frame, before)
    assert list(out.index) == list(range(9))
    assert list(out.columns) == list(frame.columns) + trained.ddm_features[3:] + ["prediction_confidence"]
    kept = frame.drop(index=103).reset_index(drop=True)
    pd.testing.assert_frame_equal(out[["x1", "x2", "city", "label"]], kept[["x1", "x2", "city", "label"]])
    np.testing.assert_allclose(out["Probability of Class 'YES'"], np.stack(kept["probs"])[:, 1])
    assert set(out["prediction"]) <= {0, 1} and out["prediction"].dtype == np.int64
    assert out["prediction_confidence"].between(0.5, 1.0).all()
    # Row 3 is the fifth input record, with its own verdict.
    alone = trained._predict(frame.loc[[104]], "probs")
    assert alone.iloc[0]["prediction"] == out.iloc[3]["prediction"]
    assert alone.iloc[0]["prediction_confidence"] == out.iloc[3]["prediction_confidence"]


def test_predict_edge_inputs(trained):
    frame = scored(6)
    frame["x1"] = np.nan
    out = trained._predict(frame, "probs")
    assert len(out) == 0
    assert list(out.columns) == list(frame.columns) + trained.ddm_features[3:] + ["prediction",
                                                                                  "prediction_confidence"]
    unseen = scored(3)
    unseen.loc[1, "city"] = "atlantis"
    with pytest.raises(ValueError):
        trained._predict(unseen, "probs")
    with pytest.raises(KeyError):
        trained._predict(scored(3).drop(columns="x2"), "probs")
    # With no complete record left, a missing probability column is still pandas' key error.
    with pytest.raises(KeyError, match="probs"):
        trained._predict(frame.drop(columns="probs"), "probs")
