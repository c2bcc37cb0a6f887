import numpy as np
import pandas as pd
import pytest

from service.runtime.indirect_bias.utils import proxytilt
from service.runtime.indirect_bias.utils.proxytilt import IndirectBiasUtil as U

INPUTS = {"class_label": "y", "favourable_class": ["ok"], "unfavourable_class": ["no"]}


def config(attribute, side, group, correlations):
    return {"parameters": {"features": [{"feature": attribute, side: [{"feature_value": group,
                                                                        "correlations": correlations}]}]}}


class PlainRecords(U):
    """Same records, built by the class's record function per value and label (the plain road)."""

    @classmethod
    def get_attr_value_disribution(cls, df, attr_value, label, label_column, is_favourable, total_rows_percent):
        return super().get_attr_value_disribution(df, attr_value, label, label_column, is_favourable,
                                                  total_rows_percent)


@pytest.fixture(params=[U, PlainRecords], ids=["native", "plain"])
def util(request):
    return request.param


def records(result, attribute):
    return [(r["correlated_feature_value"], r["label"], r["count"], r["total_rows_percent"], r["is_favourable"])
            for r in result[attribute]]


def test_percentages_and_label_order(util):
    df = pd.DataFrame({"g": ["a"] * 100, "c": ["x"] * 29 + ["z"] * 71, "y": ["ok", "no"] * 50})
    cfg = config("g", "correlated_minority", "a", [{"feature": "c", "values": [{"feature_value": "x"},
                                                                             {"feature_value": "w"},
                                                                             {"feature_value": "z"}]}])
    inputs = {"class_label": "y", "favourable_class": ["ok", "maybe"], "unfavourable_class": ["no"]}
    got = records(util.compute_correlated_attr_distribution(df, cfg, inputs, "g", "a"), "c")
    assert got == [("x", "ok", 15, 28.999999999999996, True), ("x", "no", 14, 28.999999999999996, False),
                   ("z", "ok", 35, 71.0, True), ("z", "no", 36, 71.0, False)]
    for n, total, pct in [(2, 3, 67.0), (1, 8, 12.0), (1, 3, 33.0)]:
        small = pd.DataFrame({"g": ["a"] * total, "c": ["x"] * n + ["z"] * (total - n), "y": "ok"})
        cfg = config("g", "correlated_minority", "a", [{"feature": "c", "values": [{"feature_value": "x"}]}])
        assert records(util.compute_correlated_attr_distribution(small, cfg, INPUTS, "g", "a"), "c")[0][3] == pct


def test_numeric_values_and_range_labels(util):
    df = pd.DataFrame({"age": [20, 25, 30, 35, 40, 45], "inc": [1.0, 2.0, 3.0, 4.0, 5.0, np.nan],
                       "score": [10, 60, 50, 51, 0, 100]})
    corr = [{"feature": "inc", "values": [{"feature_value": [1.0, 2.5]}, {"feature_value": [2.6, 9.0]}]}]
    cfg = config("age", "correlated_majority", [20, 40], corr)
    inputs = {"class_label": "score", "favourable_class": [[0, 50]], "unfavourable_class": [[51, 100]]}
    result = util.compute_correlated_attr_distribution(df, cfg, inputs, "age", "[20, 40]", is_majority="yes")
    assert records(result, "inc") == [([1.0, 2.5], [0, 50], 1, 40.0, True), ([1.0, 2.5], [51, 100], 1, 40.0, False),
                                      ([2.6, 9.0], [0, 50], 2, 60.0, True), ([2.6, 9.0], [51, 100], 1, 60.0, False)]


@pytest.mark.parametrize("column,group,selected", [
    ([True, False, True], "False", 1), ([True, False, True], "True", 2), ([True, False, True], "true", 0),
    (["1", "2", "1"], 1, 2),
    (pd.Categorical(["a", "b", "a"]), "a", 2),
    (pd.array(["a", "b", None], dtype="string"), "a", 1),
])
def test_group_normalisation(util, column, group, selected):
    df = pd.DataFrame({"p": column, "c": ["x", "x", "x"], "y": ["ok", "ok", "ok"]})
    key = {"False": False, "True": True, 1: "1"}.get(group, group)
    cfg = config("p", "correlated_minority", key, [{"feature": "c", "values": [{"feature_value": "x"}]}])
    got = util.compute_correlated_attr_distribution(df, cfg, INPUTS, "p", group)
    assert (got["c"][0]["count"] if got else 0) == selected


def test_empty_results(util):
    df = pd.DataFrame({"p": ["a", "a"], "c": ["x", "y"], "y": ["ok", "no"]})
    cfg = config("p", "correlated_minority", "a", [{"feature": "c", "values": [{"feature_value": "q"}]},
                                                   {"feature": "c", "values": [{"feature_value": "x"}]}])
    assert util.compute_correlated_attr_distribution(df, cfg, INPUTS, "p", "zz") == {}
    assert util.compute_correlated_attr_distribution(df, cfg, INPUTS, "p", "a", True) == {}
    assert util.compute_correlated_attr_distribution(df, cfg, INPUTS, "p", "b") == {}
    # later entry for the same attribute replaces the earlier one
    assert records(util.compute_correlated_attr_distribution(df, cfg, INPUTS, "p", "a"), "c") == [
        ("x", "ok", 1, 50.0, True)]
    # a group that the stored mapping lacks gives nothing rather than failing
    assert util.compute_correlated_attr_distribution(df, config("p", "correlated_minority", "other", []),
                                                     INPUTS, "p", "a") == {}
    with pytest.raises(KeyError):
        util.compute_correlated_attr_distribution(df, cfg, {"class_label": "y"}, "p", "zz")


def test_values_computed_when_missing(util):
    rng = np.random.default_rng(2)
    n = 200
    df = pd.DataFrame({"p": ["a"] * n, "i": rng.integers(0, 100, n), "f": rng.normal(0, 1, n).round(3),
                       "t": rng.choice(["u", "v"], n), "y": rng.choice(["ok", "no"], n)})
    corr = [{"feature": "i", "values": []}, {"feature": "f"}, {"feature": "t", "values": None}]
    result = util.compute_correlated_attr_distribution(df, config("p", "correlated_minority", "a", corr), INPUTS,
                                                       "p", "a")
    for attribute in ("i", "f", "t"):
        counted = sum(r["count"] for r in result[attribute])
        assert counted == n  # every row lies in exactly one value and carries one label
    assert [r["correlated_feature_value"] for r in result["t"]][::2] == list(pd.unique(df["t"]))


def test_stored_single_numbers_of_small_groups(util):
    df = pd.DataFrame({"p": ["a"] * 3, "kids": [0, 2, 2], "y": ["ok", "no", "no"]})
    corr = [{"feature": "kids", "values": []}]
    result = util.compute_correlated_attr_distribution(df, config("p", "correlated_minority", "a", corr), INPUTS,
                                                       "p", "a")
    assert records(result, "kids") == [(0, "ok", 1, 33.0, True), (2, "no", 2, 67.0, False)]


def test_distinct_attribute_values():
    five = pd.DataFrame({"i": [1, 5, 10, 20, 30], "f": [0.1, 0.2, 0.5, 0.7, 0.9], "t": ["b", "a", "b", "c", "a"]})
    assert [e["feature_value"] for e in U.get_distinct_attribute_values(five, "i")] == [[1, 5], [6, 10], [11, 20],
                                                                                        [21, 30]]
    assert [e["feature_value"] for e in U.get_distinct_attribute_values(five, "f")] == [[0.1, 0.2], [0.5, 0.5],
                                                                                        [0.7, 0.7], [0.9, 0.9]]
    assert [e["feature_value"] for e in U.get_distinct_attribute_values(five, "t")] == ["b", "a", "c"]
    assert [e["feature_value"] for e in U.get_distinct_attribute_values(five.head(4), "f")] == [0.1, 0.2, 0.5, 0.7]
    few = pd.DataFrame({"k": [0, 1, 1, 0, 2, 2]})
    assert [e["feature_value"] for e in U.get_distinct_attribute_values(few, "k")] == [[0, 0], [1, 1], [2, 2]]


def test_replaced_breaks_use_the_mended_bin_rule(monkeypatch):
    monkeypatch.setattr(proxytilt.jenkspy, "jenks_breaks", lambda values, nb_class: [1, 5, 10, 20, 30])
    df = pd.DataFrame({"i": [1, 5, 10, 20, 30], "f": [2.0, 3.5, 7.25, 9.0, 12.0]})
    assert [e["feature_value"] for e in U.get_distinct_attribute_values(df, "i")] == [[1, 5], [6, 10], [11, 20],
                                                                                      [21, 30]]
    monkeypatch.setattr(proxytilt.jenkspy, "jenks_breaks", lambda values, nb_class: [2.0, 3.5, 7.25, 9.0, 12.0])
    assert [e["feature_value"] for e in U.get_distinct_attribute_values(df, "f")] == [[2.0, 3.5], [7.25, 7.25],
                                                                                      [9.0, 9.0], [12.0, 12.0]]


@pytest.mark.parametrize("text,expected", [
    ("18-25", [18, 25]), ("1.5 - 2.0", [1.5, 2]), ("10-20-30", [10, 20]), ("-5-10", [-5, 10]),
    ("1e-05-2", [1e-05, 2]), ("-3--1", [-3, -1]), ("2E-3 - 4e+1", [0.002, 40]),
])
def test_numerical_range(text, expected):
    got = U.get_numerical_range(text)
    assert got == expected and [type(v) for v in got] == [type(v) for v in expected]


@pytest.mark.parametrize("text,error", [("25", IndexError), ("a-1", ValueError), ("1-", ValueError)])
def test_numerical_range_errors(text, error):
    with pytest.raises(error):
        U.get_numerical_range(text)


def test_range_text_round_trip():
    assert U.get_formatted_range([18, 25]) == "18-25"
    assert U.get_formatted_range((1.5, 2.0, 9)) == "1.5-2.0"
    for pair in ([-5, 10], [1e-05, 2], [-2.5, -1]):
        assert U.get_numerical_range(U.get_formatted_range(pair)) == pair
    assert [U.get_numeric_value(v) for v in ("18", "2.0", " 2.5 ", 7, True)] == [18, 2, 2.5, 7, 1]
    with pytest.raises(TypeError):
        U.get_numeric_value(None)


def test_text_values_native_and_plain_agree():
    df = pd.DataFrame({"p": ["a"] * 7, "c": ["x", None, "y", "x", np.nan, "1", "x"],
                       "y": ["ok", "ok", "no", "no", "ok", "ok", "maybe"]})
    values = [{"feature_value": v} for v in ("x", 1, "1", None, "zz", "x")]
    cfg = config("p", "correlated_minority", "a", [{"feature": "c", "values": values}])
    native = U.compute_correlated_attr_distribution(df, cfg, INPUTS, "p", "a")
    assert native == PlainRecords.compute_correlated_attr_distribution(df, cfg, INPUTS, "p", "a")
    assert records(native, "c") == [("x", "ok", 1, 43.0, True), ("x", "no", 1, 43.0, False),
                                    ("1", "ok", 1, 14.000000000000002, True),
                                    ("x", "ok", 1, 43.0, True), ("x", "no", 1, 43.0, False)]
    missing_label = pd.DataFrame({"p": ["a"], "c": ["x"]})
    assert U.compute_correlated_attr_distribution(
        missing_label, config("p", "correlated_minority", "a", [{"feature": "c", "values": [{"feature_value": "q"}]}]),
        INPUTS, "p", "a") == {"c": []}
    with pytest.raises(KeyError):
        U.compute_correlated_attr_distribution(missing_label, cfg, INPUTS, "p", "a")


def test_odd_texts_do_not_crash():
    assert U.get_formatted_range(["\udcff", 2]) == "\udcff-2"
    with pytest.raises(ValueError):
        U.get_numerical_range("\udcff-2")
    params = {"features": [], "process_indirect_bias": "\udcff"}
    sub = {"entity": {"asset_properties": {"output_data_schema": {"fields": []}}}}
    assert U.process_indirect_bias({"parameters": params}, sub) is False


def literal_distribution(group_rows, correlations, inputs):
    """The per-value steps as plain pandas: each value's rows through `loc`, each label's rows among them."""
    result, total, y = {}, len(group_rows), inputs["class_label"]
    for entry in correlations:
        attribute, column, records = entry["feature"], group_rows[entry["feature"]], []
        values = entry["values"] or [{"feature_value": v} for v in column.unique()]
        numeric = column.dtype == np.int64 or column.dtype == np.float64
        for v in (e["feature_value"] for e in values):
            rows = group_rows.loc[(column >= v[0]) & (column <= v[1]) if numeric else column == v]
            if len(rows) == 0:
                continue
            percent = round(len(rows) / total, 2) * 100
            for labels, favourable in ((inputs["favourable_class"], True), (inputs["unfavourable_class"], False)):
                for label in labels:
                    outcome = rows[y]
                    hit = (outcome >= label[0]) & (outcome <= label[1]) if type(label) is list else outcome == label
                    count = len(rows.loc[hit])
                    if count:
                        records.append({"correlated_feature_value": v, "count": count, "label": label,
                                        "total_rows_percent": percent, "is_favourable": favourable})
        result[attribute] = records
    return result


# Columns of every dtype the records may meet, missing values included: (values, dtype, stored values).
NA = pd.NA
ATTRIBUTES = {
    "int64": ([0, 1, 2, 3, 5], "int64", [[0, 1], [2, 2], [3, 9], [-5, -1], [1.5, 3.0]]),
    "float64": ([0.5, 1.5, 2.5, np.nan], "float64", [[0.0, 1.0], [1.5, 2.5], [3.0, 4.0]]),
    "Int64": ([0, 1, 2, None], "Int64", [0, 1, 2, 7, NA, None]),
    "Float64": ([0.5, 1.5, None], "Float64", [0.5, 1.5, 9.0, NA]),
    "boolean": ([True, False, None], "boolean", [True, False, NA]),
    "string": (["u", "v", "w", None], "string", ["u", "v", "zz", NA, None]),
    "text": (["u", "v", None, np.nan], object, ["u", "v", "zz", None, np.nan, 1]),
    "mixed": (["u", 1, 2.0, "1", None], object, ["u", 1, "1", 2, None, "zz"]),
    "category": (["u", "v", None], "category", ["u", "v", "zz", None]),
    "nul": (["x", "x\x00y", "\x00", ""], object, ["x", "x\x00y", "\x00", "", "x\x00", "zz"]),
}
LABELS = {
    "text": (["ok", "no", None], object, ["ok", "no", "maybe", None]),
    "mixed": ([0, 1, "n/a"], object, [0, 1, "n/a", [0, 0], [1, 1], [0, 1]]),
    "Int64": ([0, 1, 2, None], "Int64", [0, 1, NA, [0, 1], [2, 5]]),
    "boolean": ([True, False, None], "boolean", [True, False, NA]),
    "string": (["ok", "no", None], "string", ["ok", "no", NA]),
    "int64": ([0, 1, 2], "int64", [0, 1, [0, 1], [1, 2]]),
    "float64": ([0.0, 1.0, np.nan], "float64", [0.0, 1.0, [0.0, 0.5], [0.5, 2.0]]),
    "category": (["ok", "no", None], "category", ["ok", "no", "zz", ["no", "ok"]]),
    "nul": (["ok", "ok\x00", "\x00no"], object, ["ok", "ok\x00", "\x00no", ""]),
}


def outcome(util, *args):
    try:
        return util.compute_correlated_attr_distribution(*args)
    except Exception as error:  # every road must fail the same way where the plain steps fail
        return type(error)


def test_native_road_gives_the_per_value_steps_on_every_dtype():
    rng = np.random.default_rng(15)
    for case in range(300):
        n = int(rng.integers(1, 25))
        attributes = [str(k) for k in rng.choice(list(ATTRIBUTES), size=int(rng.integers(1, 4)), replace=False)]
        label_kind = str(rng.choice(list(LABELS)))
        pool, dtype, label_pool = LABELS[label_kind]
        frame = {"p": pd.Series(["a", "b"], dtype=object)[rng.integers(0, 2, n)].to_numpy(),
                 "y": pd.Series([pool[i] for i in rng.integers(0, len(pool), n)], dtype=dtype)}
        correlations = []
        for name in attributes:
            column_pool, column_dtype, stored = ATTRIBUTES[name]
            frame[name] = pd.Series([column_pool[i] for i in rng.integers(0, len(column_pool), n)], dtype=column_dtype)
            picked = [stored[i] for i in rng.choice(len(stored), size=int(rng.integers(1, len(stored) + 1)))]
            empty = name not in ("int64", "float64") and rng.random() < 0.3  # values taken from the group rows
            correlations.append({"feature": name, "values": [] if empty else [{"feature_value": v} for v in picked]})
        df = pd.DataFrame(frame)
        pick = lambda: [label_pool[i] for i in rng.choice(len(label_pool), size=int(rng.integers(0, 3)))]
        inputs = {"class_label": "y", "favourable_class": pick(), "unfavourable_class": pick()}
        args = (df, config("p", "correlated_minority", "a", correlations), inputs, "p", "a")
        group_rows = df.loc[df["p"] == "a"]
        try:
            expected = literal_distribution(group_rows, correlations, inputs) if len(group_rows) else {}
        except Exception as error:
            expected = type(error)
        for util in (U, PlainRecords):
            assert outcome(util, *args) == expected, (case, util.__name__, attributes, label_kind, inputs)


def test_missing_labels_and_mixed_label_columns():
    corr = [{"feature": "c", "values": [{"feature_value": "x"}, {"feature_value": "y"}]}]
    cfg = config("p", "correlated_minority", "a", corr)
    for labels, ok, no in [(pd.array([1, 0, None, 1], dtype="Int64"), 1, 0),
                           (pd.array([True, False, None, True], dtype="boolean"), True, False),
                           (pd.array(["ok", "no", None, "ok"], dtype="string"), "ok", "no")]:
        df = pd.DataFrame({"p": ["a"] * 4, "c": ["x", "x", "y", "y"], "y": labels})
        inputs = {"class_label": "y", "favourable_class": [ok], "unfavourable_class": [no]}
        assert records(U.compute_correlated_attr_distribution(df, cfg, inputs, "p", "a"), "c") == [
            ("x", ok, 1, 50.0, True), ("x", no, 1, 50.0, False), ("y", ok, 1, 50.0, True)]
    # range labels over numbers and texts: only the rows of each value are compared
    df = pd.DataFrame({"p": ["a"] * 4, "c": ["x", "x", "y", "y"], "y": pd.Series([0, 1, "n/a", "n/a"], dtype=object)})
    inputs = {"class_label": "y", "favourable_class": [[0, 0]], "unfavourable_class": [[1, 1]]}
    one = config("p", "correlated_minority", "a", [{"feature": "c", "values": [{"feature_value": "x"}]}])
    assert records(U.compute_correlated_attr_distribution(df, one, inputs, "p", "a"), "c") == [
        ("x", [0, 0], 1, 50.0, True), ("x", [1, 1], 1, 50.0, False)]
    with pytest.raises(TypeError):  # a value whose own rows hold a text fails as the plain steps do
        U.compute_correlated_attr_distribution(df, cfg, inputs, "p", "a")
