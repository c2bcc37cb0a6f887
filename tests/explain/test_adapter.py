"""Decoding of LIME's perturbations and the scoring state kept for the response."""
import numpy as np
import pytest

from explain_doubles import fake_config
from vantor_kelmo_utils.explainability.entity.constants import ProblemType
from vantor_kelmo_utils.explainability.explainers.lime.lucidgrid import LimeTabularExplainer

P = "_LimeTabularExplainer__"


def explainer(problem=ProblemType.BINARY, predict=None, **fields):
    e = LimeTabularExplainer(fake_config(problem, **fields))
    if predict is not None:
        e.predict_proba = predict
    return e


def convert(e, data):
    return getattr(e, P + "convert_data")(data)


@pytest.mark.parametrize("type_text, value, expected", [
    ("Integer", 4.5, 4), ("BIGINT", 5.5, 6), ("int", -1.5, -2), ("long", 2.4999, 2), ("Interval", 3.5, 4),
    ("double", 4.5, 4.5), ("", 4.5, 4.5), ("string", 7.25, 7.25),
])
def test_integer_columns_round_half_to_even(type_text, value, expected):
    e = explainer(schema={"a": type_text, "b": "double"})
    got = convert(e, np.array([[value, 0.0, 0.0]]))[0][0]
    assert got == expected and type(got) is type(round(np.float64(value)) if isinstance(expected, int) else np.float64(value))


def test_categories_decode_by_truncated_code():
    rows = convert(explainer(), np.array([[1.0, 2.0, 1.0], [0.5, 3.0, 2.9], [0.0, 0.0, 0.0]]))
    assert [r[2] for r in rows] == ["green", "blue", "red"]
    assert rows[0][:2] == [1.0, 2] and isinstance(rows[0][0], np.float64)


def test_fast_decode_equals_cell_by_cell_walk():
    rng = np.random.default_rng(2)
    data = np.column_stack([rng.normal(0, 5, 500), rng.normal(0, 5, 500).round(1), rng.integers(0, 3, 500) + 0.7])
    e = explainer()
    fast = convert(e, data)
    slow = convert(e, [list(row) for row in data])  # not an array: the general walk
    assert fast == slow
    assert [type(v) for v in fast[0]] == [type(v) for v in slow[0]]
    assert convert(e, np.empty((0, 3))) == [] and convert(e, np.empty((2, 0))) == [[], []]


@pytest.mark.parametrize("data, schema, error, match", [
    ([[0.0, 1.0, 7.0]], None, IndexError, "out of bounds"),                 # code beyond the labels
    ([[0.0, np.nan, 1.0]], None, ValueError, "cannot convert float NaN"),  # NaN in an integer column
    ([[0.0, np.inf, 1.0]], None, OverflowError, "infinity"),
    ([[0.0, 1.0, 1.0]], {"b": "int"}, AttributeError, "lower"),            # a numeric column missing in the schema
])
def test_decode_errors(data, schema, error, match):
    e = explainer(**({"schema": schema} if schema else {}))
    with pytest.raises(error, match=match):
        convert(e, np.array(data))


def test_first_failing_cell_decides_the_error():
    # Column a is categorical, column b has no type text: the walk is row by row, column by column.
    e = explainer(cat_col_indexes=[0], cat_cols_encoding_map={0: np.array(["x", "y"], dtype=object)},
                  categorical_columns=["a"], schema={"c": "double"})
    with pytest.raises(AttributeError):
        convert(e, np.array([[1.0, 0.0, 0.0], [5.0, 0.0, 0.0]]))
    with pytest.raises(IndexError):
        convert(e, np.array([[5.0, 0.0, 0.0], [1.0, 0.0, 0.0]]))


def scored(e, predictions, probabilities):
    e.predict_proba = lambda batch: (predictions, probabilities)
    return getattr(e, P + "predict_proba")(np.zeros((len(probabilities) if probabilities else 2, 3)))


def test_regression_returns_predictions_and_keeps_state():
    e = explainer(ProblemType.REGRESSION)
    out = scored(e, [3.1, 2.0], None)
    np.testing.assert_array_equal(out, [3.1, 2.0])
    assert e.possible_predictions == [] and e.label_map == {}


def test_derived_predictions_and_label_map():
    e = explainer(ProblemType.MULTICLASS)
    out = scored(e, [], [[0.2, 0.8], [0.6, 0.4], [0.5, 0.5]])
    assert out.shape == (3, 2)
    assert e.possible_predictions == [0, 1]
    assert e.label_map == {1: 1, 0: 0}  # the tie derives 0 but writes no entry


@pytest.mark.parametrize("problem, predictions, expected", [
    (ProblemType.BINARY, ["yes", "no", None, "yes"], ["no", "yes"]),
    (ProblemType.BINARY, [None, None], "class_labels"),
    (ProblemType.BINARY, ["yes", "yes"], "class_labels"),
    (ProblemType.MULTICLASS, [None, None], []),
    (ProblemType.MULTICLASS, ["yes", "yes"], ["yes"]),
    (ProblemType.MULTICLASS, [2, 10, 1], [1, 2, 10]),
])
def test_possible_predictions(problem, predictions, expected):
    e = explainer(problem)
    scored(e, predictions, [[0.1, 0.9]] * len(predictions))
    if expected == "class_labels":
        assert e.possible_predictions is e.config.training_stats.class_labels
    else:
        assert e.possible_predictions == expected


def test_label_map_rules():
    e = explainer()
    scored(e, ["yes", None], [[0.1, 0.9], (0.7, 0.3)])
    assert e.label_map == {"yes": 1, None: 0}
    scored(e, ["a", "b", "c"], [[0.1, 0.9], [0.9, 0.1]])  # counts differ: map untouched
    assert e.label_map == {"yes": 1, None: 0}
    scored(e, ["yes"], [[0.8, 0.2]])  # a later batch overwrites, keys never go
    assert e.label_map == {"yes": 0, None: 0}
    with pytest.raises(ValueError):  # ragged entries cannot become one array, after the map was updated
        scored(e, ["z", "w", "v"], [[], [1, 0.5, 1], [0.2, 0.3, 0.1]])
    assert e.label_map == {"yes": 0, None: 0, "v": 1}  # empty entry skipped, shared maximum not written
    assert "z" not in e.label_map and "w" not in e.label_map


@pytest.mark.parametrize("result, error, match", [
    (None, TypeError, "cannot unpack non-iterable NoneType"),
    (([1], [[1.0]], 3), ValueError, "too many values"),
    ((np.array(["a", "b"]), [[0.1, 0.9], [0.2, 0.8]]), ValueError, "truth value"),
    ((["a", "b"], np.array([[0.1, 0.9], [0.2, 0.8]])), ValueError, "truth value"),
    (([], np.array([[0.1, 0.9]])), AttributeError, "index"),
])
def test_bad_prediction_results(result, error, match):
    e = explainer(predict=lambda batch: result)
    with pytest.raises(error, match=match):
        getattr(e, P + "predict_proba")(np.zeros((2, 3)))


def test_caller_gets_one_batch_of_decoded_rows():
    calls = []
    e = explainer(predict=lambda batch: calls.append(batch) or ([0] * len(batch), [[1.0, 0.0]] * len(batch)))
    getattr(e, P + "predict_proba")(np.array([[1.2, 2.6, 0.0], [0.0, 1.4, 2.0]]))
    assert calls == [[[1.2, 3, "red"], [0.0, 1, "blue"]]]


def test_positive_features_by_nudges():
    from types import SimpleNamespace as NS
    seen = []
    e = explainer(predict=lambda rows: seen.append(rows) or ([10.5, 9.0], None),
                  stds={0: 2.0}, feature_columns=["a", "b", "c"])
    e.config.training_stats.cat_cols_encoding_map = {2: np.array(["a", "b", "c"], dtype=object)}
    tx = NS(get_data_row=lambda: [10, 1, "b"], prediction=10)
    response = NS(predictions=[NS(explanation_features=None),
                               NS(explanation_features=[NS(feature_name="a"), NS(feature_name="c")])])
    assert getattr(e, P + "get_positive_features")(tx, response) == ["a"]
    assert seen == [[[10.2, 1, "b"], [10, 1, "a"]]]
    empty = NS(predictions=[NS(explanation_features=[])])
    e.predict_proba = lambda rows: seen.append(rows) or ([], None)
    assert getattr(e, P + "get_positive_features")(tx, empty) == [] and seen[-1] == []


@pytest.mark.parametrize("predictions", [
    ["yes", "no", "yes", "maybe", "Ünïcode", "a\x00"],
    [3, -2, 3, 2**40, 7],
    [2**70, 1, 1],
    [0.5, -1.25, 0.5, 3.0],
    [0.0, -0.0, 1.5],
    [1, 2.5, 1],
    [True, False, True],
    ["a", 1, "b"],
    [np.int64(3), np.int64(1)],
    ["k%d" % (i % 20) for i in range(45)],          # more distinct values than the few a batch usually has
    [str(i % 3) for i in range(9)] + ["0", "1"],    # equal values held by different objects
])
def test_possible_predictions_and_probabilities_equal_numpy(predictions):
    e = explainer(ProblemType.MULTICLASS)
    probabilities = [[0.25, 0.75], (0.5, 0.5)] * (len(predictions) // 2) + [[0.9, 0.1]] * (len(predictions) % 2)
    out = scored(e, list(predictions), probabilities)
    expected = np.unique(np.asarray(predictions)).tolist()
    assert e.possible_predictions == expected
    assert [type(v) for v in e.possible_predictions] == [type(v) for v in expected]
    np.testing.assert_array_equal(out, np.asarray(probabilities))
    assert out.dtype == np.asarray(probabilities).dtype


class Recorder(dict):
    """A label map that logs every write."""

    def __init__(self, *a):
        super().__init__(*a)
        self.writes = []

    def __setitem__(self, key, value):
        self.writes.append((key, value))
        super().__setitem__(key, value)


def label_map_by_hand(label_map, predictions, probabilities):
    from collections import Counter
    if not predictions or len(probabilities) != len(predictions):
        return
    for probs, pred in zip(probabilities, predictions):
        if not probs:
            continue
        top = max(probs)
        if Counter(probs)[top] == 1:
            label_map[pred] = probs.index(top)


class Half(float):
    pass


@pytest.mark.parametrize("predictions, probabilities", [
    (["yes"] * 4 + ["no"] * 2, [[0.2, 0.8]] * 3 + [[0.9, 0.1]] + [[0.6, 0.4]] * 2),  # a repeated key flips
    (("yes", "yes", "no"), ((0.3, 0.7), [0.3, 0.7], (0.5, 0.5))),                    # tuples, a tie
    ([1, 1.0, True, None, None], [[0.1, 0.9], [0.8, 0.2], [0.3, 0.7], [0.6, 0.4], [0.6, 0.4]]),  # equal keys
    (["a", "a", "a"], [[1, 2], [0.5, Half(0.7)], [float("nan"), 0.2]]),              # entries left to Python
    (["a", "b", "a"], [[0.0, -0.0, -1.0], [0.4, 0.4, 0.2], [0.1, 0.2, 0.3]]),
    ([("t", 1), ("t", 1)], [[0.1, 0.9], [0.1, 0.9]]),                                 # keys that are not plain
])
def test_label_map_equals_the_rule_by_hand(predictions, probabilities):
    for kind in (dict, Recorder):
        e = explainer(ProblemType.MULTICLASS)
        e.label_map = kind({"yes": 5})
        getattr(e, P + "set_label_map")(predictions, probabilities)
        expected = kind({"yes": 5})
        label_map_by_hand(expected, predictions, probabilities)
        assert e.label_map == expected and list(e.label_map) == list(expected)
        assert [type(k) for k in e.label_map] == [type(k) for k in expected]
        if kind is Recorder:  # a map of the caller's own type sees every write
            assert e.label_map.writes == expected.writes


@pytest.mark.parametrize("value", [-0.0, float("inf"), float("-inf"), float("nan"), 5e-324, 1.7976931348623157e308, 0.1])
def test_plain_cells_are_numpy_scalars_of_the_same_bits(value):
    rows = convert(explainer(), np.array([[value, 0.0, 0.0]] * 3))
    got = [r[0] for r in rows]
    assert all(type(v) is np.float64 for v in got)
    assert all(np.array(v).tobytes() == np.float64(value).tobytes() for v in got)
    assert repr(got[0]) == repr(np.float64(value)) and str(got[0] * 1) == str(np.float64(value) * 1)
    del rows, got  # freed by NumPy's own release function


@pytest.mark.parametrize("probabilities", [
    [[0.25, 0.75], (0.5, 0.5), [float("nan"), 1.0]],
    [[1, 0], [0, 1]],                                # integers
    [[True, False], [0.5, 0.5]],                     # booleans next to floats
    [[0.2, Half(0.8)], [0.3, 0.7]],                  # a float subclass
    ((0.2, 0.8), (0.3, 0.7)),                        # tuples all the way
    [[0.2, 0.8], [0.3, 0.3, 0.4]],                   # ragged
    [[], []],
])
def test_returned_probabilities_equal_numpy(probabilities):
    e = explainer(ProblemType.MULTICLASS, predict=lambda batch: (["a"] * len(probabilities), probabilities))
    try:
        expected = np.asarray(probabilities)
    except Exception as error:  # NumPy's own refusal must come through
        with pytest.raises(type(error)):
            getattr(e, P + "predict_proba")(np.zeros((len(probabilities), 3)))
        return
    out = getattr(e, P + "predict_proba")(np.zeros((len(probabilities), 3)))
    assert out.dtype == expected.dtype and out.shape == expected.shape
    np.testing.assert_array_equal(out, expected)
