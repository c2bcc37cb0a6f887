"""Caller objects that change what is being walked, and caller texts that are no C strings.

Each case ends in the correct result or a Python exception with a clear message, never a crash.
"""
import types

import numpy as np
import pandas as pd
import pytest

from explain_doubles import fake_config
from vantor_kelmo_utils.explainability.entity.transaction import Transaction
from vantor_kelmo_utils.explainability.entity.whyreply import LimeExplanation, LimeExplanationSchema, Prediction
from vantor_kelmo_utils.explainability.entity.whysetup import ExplainConfig
from vantor_kelmo_utils.explainability.explainers.lime.lucidgrid import LimeTabularExplainer
from vantor_kelmo_utils.explainability.utils.traitreader import FeatureObjectParserUtil

SURROGATE = "bogus\ud800"


def dump_features(features):
    return LimeExplanationSchema().dump(LimeExplanation(predictions=[Prediction(explanation_features=features)]))


def emptied_dict_by_value():
    d = {}

    class V:
        def __str__(self):
            d.clear()
            return "v"

    d["".join(["k", "ey"])] = V()  # a key only the dictionary holds
    return d


def emptied_dict_by_key():
    d = {}

    class K:
        def __str__(self):
            d.clear()
            return "k"

    d[K()] = 1.0
    return d


def emptied_list():
    items = []

    class V:
        def __str__(self):
            items.clear()
            return "v"

    items.extend([V(), V()])
    return items


class ReprWith:
    """A column name or value whose repr holds a lone surrogate."""

    def __repr__(self):
        return SURROGATE


class ShrinkingName(str):
    """A column name whose hash empties the list that holds it, once."""

    owner = None

    def __hash__(self):
        if ShrinkingName.owner is not None:
            ShrinkingName.owner.clear()
            ShrinkingName.owner = None
        return str.__hash__(self)


class Prickly:
    """Raises its own error for any attribute it lacks: Python's hasattr passes over an AttributeError only."""

    def __getattr__(self, attr):
        raise ValueError(f"{attr} of the caller's object")


def config_with_shrinking_names():
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [3.0, 1.0, 2.0]})
    names = [ShrinkingName("a"), "b"]
    ShrinkingName.owner = names
    return ExplainConfig(frame, names, "regression")


@pytest.mark.parametrize("make, error, match", [
    pytest.param(lambda: dump_features(emptied_dict_by_value()), RuntimeError,
                 "^dictionary changed size during iteration$", id="dump-value-str-clears-dict"),
    pytest.param(lambda: dump_features(emptied_dict_by_key()), RuntimeError,
                 "^dictionary changed size during iteration$", id="dump-key-str-clears-dict"),
    pytest.param(lambda: dump_features([Prickly()]), ValueError, "^to_json of the caller's object$",
                 id="dump-value-attribute-raises"),
    pytest.param(lambda: ExplainConfig(pd.DataFrame({"a": [1.0]}), [ReprWith()], "regression"), ValueError,
                 "^feature column bogus\ud800 is not in the training data$", id="config-message-surrogate"),
    pytest.param(lambda: ExplainConfig(pd.DataFrame({"a": [1.0, 2.0]}), ["a"], "regression",
                                       discretizer="quartile\ud800"),
                 ValueError, "^discretizer must be 'quartile' or 'decile'", id="config-discretizer-surrogate"),
    pytest.param(lambda: ExplainConfig(pd.DataFrame({"a": [1.0, 2.0]}), ["a"], "regression", discretizer="quartile\0"),
                 ValueError, "^discretizer must be 'quartile' or 'decile'", id="config-discretizer-nul"),
    pytest.param(lambda: Transaction(types.SimpleNamespace(feature_columns=[ReprWith()]), {}), ValueError,
                 "^data_row has no value for the feature column\\(s\\) bogus\ud800$", id="transaction-message-surrogate"),
])
def test_hostile_input_raises(make, error, match):
    with pytest.raises(error, match=match):
        make()


def test_config_walks_a_column_list_its_names_empty():
    # The walk stops where the list now ends, as a Python loop over it would.
    assert config_with_shrinking_names().feature_columns == []


@pytest.mark.parametrize("dtype", [object, "string"])
def test_class_labels_that_differ_after_a_nul_stay_apart(dtype):
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "y": pd.Series(["x\0y", "x", None, "x\0y"], dtype=dtype)})
    assert ExplainConfig(frame, ["a"], "binary", label_column="y").training_stats.class_labels == ["x", "x\0y"]


def test_dump_of_a_list_emptied_by_its_element_stops_as_python_would():
    assert dump_features(emptied_list())["predictions"][0]["explanation_features"] == ["v"]


def test_encoded_row_message_with_surrogate_value():
    cfg = types.SimpleNamespace(
        feature_columns=["c"], categorical_columns=["c"], problem_type=None,
        training_stats=types.SimpleNamespace(cat_cols_encoding_map={0: np.array(["x"], dtype=object)},
                                             class_labels=[]))
    t = Transaction(cfg, {"c": ReprWith(), "prediction": "x", "probability": 0.5})
    with pytest.raises(ValueError, match="^value bogus\ud800 of the categorical column 'c' does not occur"):
        t.get_encoded_data_row()


@pytest.mark.parametrize("text, categorical, expected", [
    (SURROGATE + " <= 3.00", False,
     {"feature_name": SURROGATE, "feature_range": {"min": None, "max": 3.0, "min_inclusive": False,
                                                   "max_inclusive": True}}),
    ("1.00 < " + SURROGATE + " <= 2.50", False,
     {"feature_name": SURROGATE, "feature_range": {"min": 1.0, "max": 2.5, "min_inclusive": False,
                                                   "max_inclusive": True}}),
    ("a\0b > 1.50", False,
     {"feature_name": "a\0b", "feature_range": {"min": 1.5, "max": None, "min_inclusive": False,
                                                "max_inclusive": False}}),
    ("x <= 1\0", False,  # a NUL is no end of a number
     {"feature_name": "x", "feature_range": {"min": None, "max": None, "min_inclusive": False,
                                             "max_inclusive": True}}),
    (" " + SURROGATE + "=v\ud800\0 ", True, {"feature_name": SURROGATE, "feature_value": "v\ud800\0 "}),
])
def test_feature_conditions_with_caller_text(text, categorical, expected):
    f = FeatureObjectParserUtil.get_feature_object(weighted_feature=(text, 0.5), is_categorical=categorical,
                                                   discretize_continuous=True)
    assert f.to_json() == dict(expected, weight=0.5)


@pytest.mark.parametrize("type_text, rounded", [
    ("int\ud800", True), ("\ud800long", True), ("\ud800", False), ("in\0t", False), ("int\0", True),
])
def test_type_texts_with_caller_text(type_text, rounded):
    e = LimeTabularExplainer(fake_config(schema={"a": "double", "b": type_text}))
    fast = getattr(e, "_LimeTabularExplainer__convert_data")(np.array([[0.0, 2.5, 0.0]]))
    slow = getattr(e, "_LimeTabularExplainer__get_numeric_feature_value")(1, np.float64(2.5))
    assert fast[0][1] == slow == (2 if rounded else 2.5)


def test_label_shared_by_columns_gives_the_config_of_ordinary_texts(text_table_refuses_surrogates):
    # A first-level label of a MultiIndex selects a frame: its counts group rows by both columns.
    def stats(first):
        frame = pd.DataFrame({"1": first * 3, "2": ["x", "y", "x", "x"] * 3, "n": np.arange(12) % 5,
                              "y": ["ok", "no"] * 6})
        frame.columns = pd.MultiIndex.from_tuples([("c", "1"), ("c", "2"), ("n", ""), ("y", "")])
        return ExplainConfig(frame, ["c", "n"], "binary", categorical_columns=["c"], label_column="y").training_stats

    got = stats(["b\ud800", "a\ud800", "a\ud800", "b\ud800"])
    expected = stats(["b\U00010000", "a\U00010000", "a\U00010000", "b\U00010000"])  # sorts the same way
    encoding = [[t.replace("\ud800", "\U00010000") for t in row] for row in got.cat_cols_encoding_map[0].tolist()]
    assert encoding == expected.cat_cols_encoding_map[0].tolist() == \
        [["a\U00010000", "x"], ["a\U00010000", "y"], ["b\U00010000", "x"]]
    assert got.lime_stats == expected.lime_stats
