"""Probabilities that the predictions' own comparisons resize while labels are inferred."""
import numpy as np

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


def test_prediction_texts_that_are_no_c_strings_stay_apart():
    probs = np.array([[0.8, 0.2], [0.8, 0.2], [0.2, 0.8], [0.2, 0.8]])
    model = DriftDetectionModel("y", ["f"])
    model.training_labels = np.array(["a", "b"], dtype=object)
    for x, y in [("x", "y"), ("x\ud800", "y\ud800"), ("x", "x\0y")]:
        preds = np.array([x, y, y, x], dtype=object)
        assert model._get_predicted_labels(probs, preds) == [x, "a"]
