"""The configuration, transaction, response and feature-object helpers the explainer builds on."""
import json

import numpy as np
import pandas as pd
import pytest

from vantor_kelmo_utils.explainability.entity.constants import ExplanationType, InputDataType, ProblemType
from vantor_kelmo_utils.explainability.entity.transaction import Transaction
from vantor_kelmo_utils.explainability.entity.whyreply import (Error, LimeExplanation, LimeExplanationSchema,
                                                               Prediction)
from vantor_kelmo_utils.explainability.entity.whysetup import ExplainConfig
from vantor_kelmo_utils.explainability.utils.digitkit import NumberUtil
from vantor_kelmo_utils.explainability.utils.traitreader import FeatureObjectParserUtil

FEATURES = ["income", "age", "debt", "housing"]


def test_training_statistics(credit):
    cfg = ExplainConfig(credit, FEATURES, "binary", categorical_columns=["housing"], label_column="risk")
    assert cfg.problem_type is ProblemType.BINARY and cfg.input_data_type is InputDataType.STRUCTURED
    assert list(cfg.explanation_types) == [ExplanationType.LIME]
    assert cfg.schema == {"income": "double", "age": "integer", "debt": "double", "housing": "string"}
    ts = cfg.training_stats
    assert ts.cat_col_indexes == [3] and list(ts.cat_cols_encoding_map[3]) == ["free", "own", "rent"]
    assert ts.class_labels == ["high", "low"]
    stats = ts.get_lime_stats()
    assert stats is not ts.get_lime_stats()
    assert set(stats) == {"means", "mins", "maxs", "stds", "feature_values", "feature_frequencies", "bins"}
    age = credit["age"]
    np.testing.assert_allclose(stats["bins"][1], np.percentile(age, [25, 50, 75]))
    assert max(ts.maxs.get(1)) == age.max() and stats["mins"][1][0] == age.min()
    assert ts.stds[1] == pytest.approx(age.std())
    assert sum(stats["feature_frequencies"][1]) == len(age)
    counts = credit["housing"].value_counts()
    assert stats["feature_frequencies"][3] == [counts["free"], counts["own"], counts["rent"]]
    assert stats["feature_values"][3] == [0, 1, 2]
    bin_of = np.searchsorted(stats["bins"][0], credit["income"])
    assert stats["means"][0] == pytest.approx([credit["income"][bin_of == b].mean() for b in range(4)])

    plain = ExplainConfig(credit, FEATURES, ProblemType.REGRESSION, categorical_columns=["housing"],
                          discretize_continuous=False)
    assert "bins" not in plain.training_stats.get_lime_stats() and plain.training_stats.class_labels == []


def test_statistics_copies_are_deep_and_keep_shared_parts_shared(credit):
    import copy
    ts = ExplainConfig(credit, FEATURES, "binary", categorical_columns=["housing"]).training_stats
    shared = [1.5, 2]
    for stats in ({"a": {0: [1, 2.5, "x", None, True]}, "b": shared, "c": shared},  # plain lists and dicts
                  {"a": {0: np.array([1.0])}, "b": shared, "c": shared},              # other objects inside
                  {(1, 2): [shared], "b": shared}):                                  # a key that is not plain
        ts.lime_stats = stats
        got, expected = ts.get_lime_stats(), copy.deepcopy(stats)
        assert list(got) == list(expected) and str(got) == str(expected)
        assert got["b"] is not shared and got["b"] == shared
        assert got["b"] is (got["c"] if "c" in got else got[(1, 2)][0])
    ts.lime_stats = {"a": [1]}
    ts.lime_stats["a"].append(ts.lime_stats["a"])  # a list holding itself
    got = ts.get_lime_stats()
    assert got["a"][1] is got["a"] and got["a"] is not ts.lime_stats["a"]


@pytest.mark.parametrize("args, kw, error, match", [
    (("not a frame", FEATURES, "binary"), {}, TypeError, "DataFrame"),
    ((None, ["income", "nope"], "binary"), {}, ValueError, "'nope' is not in the training data"),
    ((None, FEATURES, "binary"), {}, ValueError, "'housing' is not numeric"),
    ((None, FEATURES, "binary"), {"categorical_columns": ["zip"]}, ValueError, "not among the feature columns"),
    ((None, FEATURES, "ternary"), {"categorical_columns": ["housing"]}, ValueError, "ternary"),
    ((None, FEATURES, "binary"), {"categorical_columns": ["housing"], "discretizer": "entropy"}, ValueError,
     "quartile"),
    ((None, FEATURES, "binary"), {"categorical_columns": ("housing",)}, TypeError, "categorical_columns"),
])
def test_configuration_errors(credit, args, kw, error, match):
    args = tuple(credit if a is None else a for a in args)
    with pytest.raises(error, match=match):
        ExplainConfig(*args, **kw)


def test_all_missing_numeric_column_is_refused(credit):
    frame = credit.assign(debt=np.nan)
    with pytest.raises(ValueError, match="'debt' has no finite value"):
        ExplainConfig(frame, FEATURES, "binary", categorical_columns=["housing"])


def test_transaction(credit):
    cfg = ExplainConfig(credit, FEATURES, "binary", categorical_columns=["housing"], label_column="risk")
    row = {"income": 1.5, "age": 30, "debt": None, "housing": "rent", "prediction": "low", "probability": [0.2, 0.8]}
    t = Transaction(cfg, row)
    assert t.prediction == "low" and t.probability == 0.8 and t.get_labels() == [1]
    assert t.get_data_row() == [1.5, 30, None, "rent"]
    encoded = t.get_encoded_data_row()
    assert list(encoded) == [1.5, 30.0, None, 2]
    t2 = Transaction(cfg, dict(row, probability=0.8))
    assert t2.get_labels() == [1] and t2.probability == 0.8
    with pytest.raises(TypeError):
        Transaction(cfg, [1, 2])
    with pytest.raises(ValueError, match="prediction"):
        Transaction(cfg, {k: v for k, v in row.items() if k != "prediction"})


def test_schema_dump_is_json_ready():
    feature = FeatureObjectParserUtil.get_feature_object(weighted_feature=("age <= 30.00", np.float64(-0.5)),
                                                         is_categorical=False, discretize_continuous=True)
    ok = LimeExplanation(predictions=[Prediction(value=np.int64(1), explanation_features=[feature],
                                                 probability=np.float32(0.5)),
                                      Prediction(value="Others", explanation_features=None, probability=0.5)])
    dumped = LimeExplanationSchema().dump(ok)
    assert json.loads(json.dumps(dumped)) == dumped
    assert dumped["predictions"][0]["value"] == 1 and type(dumped["predictions"][0]["value"]) is int
    assert "explanation_features" not in dumped["predictions"][1]
    bad = LimeExplanationSchema().dump(LimeExplanation(error=Error(None, "went wrong")))
    assert bad == {"error": {"code": None, "message": "went wrong"}}


@pytest.mark.parametrize("text, categorical, discretize, expected", [
    ("housing=rent", True, True, {"feature_name": "housing", "feature_value": "rent"}),
    ("age <= 30.00", False, True,
     {"feature_name": "age", "feature_range": {"min": None, "max": 30.0, "min_inclusive": False, "max_inclusive": True}}),
    ("30.00 < age <= 45.50", False, True,
     {"feature_name": "age", "feature_range": {"min": 30.0, "max": 45.5, "min_inclusive": False, "max_inclusive": True}}),
    ("debt > 12.00", False, True,
     {"feature_name": "debt", "feature_range": {"min": 12.0, "max": None, "min_inclusive": False, "max_inclusive": False}}),
    ("debt", False, False, {"feature_name": "debt"}),
])
def test_feature_objects(text, categorical, discretize, expected):
    f = FeatureObjectParserUtil.get_feature_object(weighted_feature=(text, 0.25), is_categorical=categorical,
                                                   discretize_continuous=discretize)
    assert f.to_json() == dict(expected, weight=0.25)


@pytest.mark.parametrize("weights, expected", [
    ([("a", 0.5), ("b", -1.5), ("c", 0.0)], [("a", 0.25), ("b", -0.75), ("c", 0.0)]),
    # magnitudes whose sum passes the largest double still become shares
    ([("a", 1e308), ("b", -1e308), ("c", 0.0), ("d", 5e307)], [("a", 0.4), ("b", -0.4), ("c", 0.0), ("d", 0.2)]),
])
def test_normalised_weights_keep_order_and_sign(weights, expected):
    out = NumberUtil.normalize_feature_weights(weights)
    assert [t for t, _ in out] == [t for t, _ in expected]
    assert [w for _, w in out] == pytest.approx([w for _, w in expected])


def nested(depth, inner=None):
    value = [] if inner is None else inner
    for _ in range(depth):
        value = [value]
    return value


def holding_itself(kind):
    if kind == "list":
        value = []
        value.append(value)
    elif kind == "dict":
        value = {}
        value["self"] = value
    else:  # an object array holding itself, which becomes a list of itself
        value = np.empty(1, dtype=object)
        value[0] = value
    return value


class Endless:
    """Its dictionary form holds another of its kind, without end."""

    def to_json(self):
        return {"next": Endless()}


class Itself:
    def to_json(self):
        return [self]


def dump_value(value):
    return LimeExplanationSchema().dump(LimeExplanation(predictions=[Prediction(value=value, probability=0.5)]))


def dump_features(value):
    return LimeExplanationSchema().dump(LimeExplanation(predictions=[
        Prediction(value="low", explanation_features=value, probability=0.5)]))


def lime_stats_of(value):
    ts = ExplainConfig(pd.DataFrame({"x": [1.0, 2.0, 3.0]}), ["x"], "regression").training_stats
    ts.lime_stats = {"means": value}
    return ts.get_lime_stats()


# Every recursive walk of a caller's value raises what Python's own walk (json, deepcopy) raises, never
# overflowing the C stack.
@pytest.mark.parametrize("walk, make, error, match", [
    pytest.param(dump_value, lambda: holding_itself("list"), ValueError, "^Circular reference detected$", id="dump-list"),
    pytest.param(dump_value, lambda: holding_itself("dict"), ValueError, "^Circular reference detected$", id="dump-dict"),
    pytest.param(dump_features, lambda: holding_itself("array"), ValueError, "^Circular reference detected$",
                 id="dump-array"),
    pytest.param(dump_features, lambda: [Itself()], ValueError, "^Circular reference detected$", id="dump-to-json"),
    pytest.param(dump_value, lambda: nested(100_000), RecursionError, "maximum recursion depth", id="dump-deep"),
    pytest.param(dump_features, lambda: {"a": nested(5_000)}, RecursionError, "maximum recursion depth",
                 id="dump-deep-in-dict"),
    pytest.param(dump_features, lambda: [Endless()], RecursionError, "maximum recursion depth", id="dump-endless"),
    pytest.param(lime_stats_of, lambda: nested(100_000), RecursionError, "maximum recursion depth", id="stats-deep"),
    pytest.param(lime_stats_of, lambda: nested(5_000, {"k": [1.0]}), RecursionError, "maximum recursion depth",
                 id="stats-deep-dicts"),
])
def test_walks_of_caller_values_refuse_cycles_and_depth(walk, make, error, match):
    with pytest.raises(error, match=match):
        walk(make())


def test_walks_keep_shared_and_moderately_deep_values():
    shared = [1, 2]
    assert dump_value([shared, {"again": shared}])["predictions"][0]["value"] == [[1, 2], {"again": [1, 2]}]
    assert dump_value(nested(100))["predictions"][0]["value"] == nested(100)
    assert lime_stats_of(nested(100))["means"] == nested(100)
