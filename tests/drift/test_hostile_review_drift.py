"""Caller arrays and texts met while drift labels are inferred and balanced."""
import types

import numpy as np
import pandas as pd
import pytest

from service.core.entity.sentinelnet import DriftDetectionModel


def test_probabilities_resized_by_a_prediction_comparison():
    rows = 5000
    probs = np.empty((rows, 2))  # owns its buffer, so it can be resized
    probs[:] = [0.2, 0.8]

    class Prediction:
        fired = False

        def __hash__(self):
            return 1

        def __eq__(self, other):
            if not Prediction.fired:
                Prediction.fired = True
                probs.resize((1, 2), refcheck=False)
                np.ones(rows * 4)
            return self is other

    preds = np.empty(rows, dtype=object)
    preds[:] = "a"
    first = preds[0] = Prediction()
    preds[1] = Prediction()
    model = DriftDetectionModel("y", ["f"])
    model.training_labels = np.array(["a", "b"], dtype=object)
    assert model._get_predicted_labels(probs, preds) == ["a", first]
    assert probs.shape == (1, 2)


@pytest.mark.parametrize("dtype", [object, str])
def test_prediction_texts_that_are_no_c_strings_stay_apart(dtype, text_table_refuses_surrogates):
    probs = np.array([[0.8, 0.2], [0.8, 0.2], [0.2, 0.8], [0.2, 0.8]])
    model = DriftDetectionModel("y", ["f"])
    model.training_labels = np.array(["a", "b"], dtype=object)
    for x, y in [("x", "y"), ("x\ud800", "y\ud800"), ("x", "x\0y")]:
        preds = np.array([x, y, y, x], dtype=dtype)
        assert model._get_predicted_labels(probs, preds) == [x, "a"]


def labelled(labels):
    model = DriftDetectionModel("y", ["f"])
    model.training_labels = np.array(labels, dtype=object)
    return model


def plain(texts):
    return [str.__str__(t) for t in texts]


@pytest.mark.parametrize("op", ["hash", "eq"])
@pytest.mark.parametrize("call, ordinary", [
    # labels compared with the predictions without letter case
    (lambda Text: plain(labelled([Text("yes"), Text("no")])._validate_score_predictions(np.array(["YES", "no"]), 2)),
     ["YES", "no"]),
    # the last column's label by elimination, passing over the one whose letter-case twin is placed
    (lambda Text: plain(labelled(["A", "B", "C"])._get_predicted_labels(
        np.array([[0.8, 0.1, 0.1], [0.1, 0.8, 0.1]]), np.array([Text("a"), Text("B")], dtype=object))),
     ["a", "B", "C"]),
], ids=["validation", "inference"])
def test_label_texts_whose_own_code_fails_raise_that_error(failing, op, call, ordinary):
    for run in failing.runs(call, op):
        assert run.own_error if run.failed else run.result == ordinary, run


@pytest.mark.parametrize("kind", ["zz", "z\ud800"])
def test_label_column_whose_array_gives_an_odd_dtype_kind(kind):
    class Labels(pd.Series):
        @property
        def _constructor(self):
            return Labels

        def to_numpy(self, *args, **kwargs):
            return types.SimpleNamespace(dtype=types.SimpleNamespace(kind=kind), ndim=1)

    # Neither kind names a numeric type: both take the element-wise road, which this object does not offer.
    with pytest.raises(AttributeError):
        DriftDetectionModel("y", ["f"])._balance_data(pd.DataFrame({"f": [1, 2]}), Labels([0, 1]))
