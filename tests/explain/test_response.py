"""Shaping one LIME result into predictions, and the dominance test that decides the retry."""
import types

import pytest

from explain_doubles import fake_config
from vantor_kelmo_utils.explainability.entity.constants import ProblemType
from vantor_kelmo_utils.explainability.explainers.lime.lucidgrid import LimeTabularResponse

ALL_ZERO = ("Local explanation could not be generated. An attempt to learn the model behavior around the "
            "transaction did not provide any meaningful insights.")


class FakeLime:
    def __init__(self, weights, available=(1,)):
        self.weights, self.available, self.asked = weights, list(available), []

    def as_list(self, **kw):
        self.asked.append(kw)
        return self.weights

    def available_labels(self):
        self.asked.append("available")
        return self.available


def tx(prediction="yes", probability=0.75, labels=(1,)):
    return types.SimpleNamespace(prediction=prediction, probability=probability, get_labels=lambda: list(labels))


WEIGHTS = [("color=red", 0.5), ("1.00 < age <= 2.00", -0.2), ("size", 0.1)]


def response(problem=ProblemType.BINARY, weights=WEIGHTS, transaction=None, possible=("no", "yes"), label_map=None,
             **fields):
    lime = weights if isinstance(weights, FakeLime) else FakeLime(weights)
    config = fake_config(problem, categorical_columns=["color"], **fields)
    return LimeTabularResponse(lime, transaction or tx(), config, list(possible), {} if label_map is None else label_map)


def test_regression_has_one_prediction_and_asks_no_label():
    lime = FakeLime(WEIGHTS)
    r = response(ProblemType.REGRESSION, lime, tx(prediction=3.5, probability=None), label_map=None)
    assert lime.asked == [{}]
    [p] = r.predictions
    assert p.value == 3.5 and p.probability is None
    assert [f.feature_name for f in p.explanation_features] == ["color", "age", "size"]
    assert r.weighted_features is WEIGHTS


@pytest.mark.parametrize("labels, label_map, available, expected", [
    ((4,), {"yes": 0}, (9,), 4),         # one label: used whatever the map holds
    ((0, 1), {"yes": 0}, (9,), 0),       # mapped label 0 counts as found
    ((0, 1), {"yes": 1}, (9,), 1),
    ((0, 1), {}, (9, 3), 9),             # not mapped: first available label
    ((0, 1), {"yes": None}, (7,), 7),
])
def test_label_choice(labels, label_map, available, expected):
    lime = FakeLime(WEIGHTS, available)
    response(weights=lime, transaction=tx(labels=labels), label_map=label_map)
    assert lime.asked[-1] == {"label": expected}


@pytest.mark.parametrize("weights", [[("a", 0), ("b", 0.0), ("c", -0.0)], []])
def test_all_zero_weights_are_refused(weights):
    with pytest.raises(Exception) as info:
        response(weights=weights)
    assert type(info.value) is Exception and str(info.value) == ALL_ZERO


@pytest.mark.parametrize("weights, dominate", [
    ([("a", 0.5), ("b", -0.2), ("c", -0.4)], True),
    ([("a", 0.3), ("b", -0.3)], False),
    ([("a", float("nan")), ("b", -0.1), ("c", 0.0)], True),  # NaN passes the zero check and counts nowhere
    ([("a", 0.0), ("b", 0.0), ("c", 1e-9)], False),
    # integers add up exactly, past what a double holds
    ([("a", 2 ** 53), ("b", 1), ("c", 1), ("d", -(2 ** 53 + 2))], False),
    ([("a", 2 ** 53), ("b", 1), ("c", 1), ("d", -(2 ** 53 + 3))], True),
])
def test_negative_weights_dominate(weights, dominate):
    r = response(weights=weights)
    assert r.negative_weights_dominate() is dominate


@pytest.mark.parametrize("problem, prediction, possible, others", [
    (ProblemType.BINARY, "yes", ("no", "yes"), "no"),
    (ProblemType.BINARY, "maybe", ("no", "yes"), "Others"),
    (ProblemType.BINARY, "1", (0, 1), "Others"),           # only the type differs
    (ProblemType.BINARY, "yes", ("yes",), "Others"),
    (ProblemType.BINARY, "b", ("a", "b", "c"), "a"),
    (ProblemType.BINARY, "a", ("a", "b", "c"), "b"),
    (ProblemType.MULTICLASS, "yes", ("no", "yes"), "Others"),
])
def test_others_prediction(problem, prediction, possible, others):
    r = response(problem, transaction=tx(prediction=prediction), possible=possible)
    first, second = r.predictions
    assert first.value == prediction and first.probability == 0.75
    assert second.value == others and second.explanation_features is None and second.probability == 0.25


def test_others_probability_is_a_float():
    second = response(transaction=tx(probability=1)).predictions[1]
    assert second.probability == 0.0 and type(second.probability) is float


@pytest.mark.parametrize("text, categorical", [
    ("color=red", True), (" color =x=y", True), ("color", True), ("colour=red", False),
    ("age <= 2.00", False), ("1.00 < color <= 2.00", False),
])
def test_categorical_by_the_text_before_the_first_equals(text, categorical, monkeypatch):
    from vantor_kelmo_utils.explainability.explainers.lime import lucidgrid
    seen = []
    parser = types.SimpleNamespace(get_feature_object=lambda **kw: seen.append(kw) or kw)
    monkeypatch.setattr(lucidgrid, "FeatureObjectParserUtil", parser)
    response(weights=[(text, 0.4)])
    assert seen[0]["is_categorical"] is categorical and seen[0]["discretize_continuous"] is True
    assert seen[0]["weighted_feature"][0] == text


def test_failures_of_the_parts_pass_through():
    with pytest.raises(IndexError):
        response(weights=FakeLime(WEIGHTS, available=()), transaction=tx(labels=(0, 1)))
    with pytest.raises(TypeError):
        response(transaction=tx(probability=None))
    with pytest.raises(TypeError):
        LimeTabularResponse(FakeLime(WEIGHTS), tx(), fake_config(), [])
