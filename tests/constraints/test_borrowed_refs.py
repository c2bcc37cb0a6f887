"""Hostile inputs for the in-memory checks: Python code that drops objects the check still reads, mappings that
hand out fresh keys, and texts that are no C strings (lone surrogates, NUL).

Each case must end with the right answer or a clear Python exception, never a crash, a SystemError or
pybind11's "Unable to cast" RuntimeError. Under the sanitizer build they also catch reads of freed memory.
"""
from collections.abc import Mapping

import numpy as np
import pandas as pd
import pytest

from kind_builders import catcat, categorical, catnum, numeric, rng_desc
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType
from service.core.constraints.entity import DataConstraintSet
from service.core.constraints.util import is_categorical_outlier


def fresh(text):
    """A new str object equal to `text` (no interned or shared copy keeps it alive)."""
    return "".join([text[:1], text[1:]])


def frame(**columns):
    """A payload with its record ids; hostile elements change this very frame."""
    n = len(next(iter(columns.values())))
    return pd.DataFrame({**columns, "scoring_id": np.arange(n)})


def check(constraint, payload):
    result = pd.DataFrame({"scoring_id": payload["scoring_id"]})
    out = constraint.check_violations(payload, result)
    flagged = result[constraint.id].eq(1).tolist() if constraint.id in result else [False] * len(payload)
    return out, flagged


# ----------------------------------------------------------------------------------------------------------
# Objects dropped by Python code that the check runs
# ----------------------------------------------------------------------------------------------------------

def frequency_key_clears_its_dict():
    class Key:
        def __float__(self):
            freq.clear()
            return 1.5
        __hash__ = object.__hash__

    freq = {Key(): 1, "a": 2}
    return categorical(freq), frame(**{"c": ["a", 1.5]})


def payload_element_replaces_a_text_record():
    # The memo of texts keeps record 0's text; a later element's == replaces record 0 in the column itself,
    # and record 2 (equal to record 0's text) is then looked up in the memo.
    class Odd:
        def __eq__(self, other):
            payload["c"].values[0] = None
            return False
        __hash__ = object.__hash__

    payload = frame(**{"c": np.array([fresh("zzz-record"), Odd(), fresh("zzz-record"), "a"], dtype=object)})
    return categorical({Odd(): 1, "a": 1}), payload


def payload_float_replaces_the_record():
    class Odd:
        def __float__(self):
            payload["x"].values[:] = None
            raise ValueError("no number")
        __hash__ = object.__hash__

    payload = frame(**{"x": np.array([Odd(), fresh("zzz-text")], dtype=object)})
    return numeric(rng_desc(0.0, 1.0)), payload


def pair_target_eq_replaces_source_records():
    class Odd:
        def __eq__(self, other):
            payload["s"].values[:2] = None
            return False
        __hash__ = object.__hash__

    payload = frame(**{"s": np.array([fresh("src-a"), fresh("src-a"), fresh("src-a")], dtype=object),
                            "t": np.array(["t", Odd(), "t"], dtype=object)})
    return catcat([{"source_value": "src-a", "target_values": [Odd(), "t"]}]), payload


def percentiles_eq_clears_the_list():
    class Q(float):
        def __eq__(self, other):
            col.percentiles.clear()
            return True
        __hash__ = float.__hash__

    col = DataColumn("x", ColumnType.NUMERIC_CONTINUOUS)
    col.from_json({"count": 3, "sparse": None, "skip_learning": False, "min": 0, "max": 1, "mean": 0.5,
                   "std": 0.1, "percentiles": [Q(1), Q(1), Q(1)], "count_actual": 3})
    return col


def column_label_hash_clears_the_columns():
    class Label(str):
        def __hash__(self):
            c.columns.clear()
            return str.__hash__(self)
        __eq__ = str.__eq__

    c = categorical({"a": 1})
    c.columns = [Label("c"), Label("c")]
    return c, frame(**{"c": ["a", "b"]})


def constraint_name_eq_changes_the_set():
    class Name:
        def __eq__(self, other):
            s.constraints.clear()
            return False
        __hash__ = object.__hash__

    s = DataConstraintSet()
    for i in range(3):
        c = categorical({"a": 1})
        c.id = f"c{i}"
        c.name = Name()
        s.constraints[c.id] = c
    return s


@pytest.mark.parametrize("build", [
    frequency_key_clears_its_dict,
    payload_element_replaces_a_text_record,
    payload_float_replaces_the_record,
    pair_target_eq_replaces_source_records,
    column_label_hash_clears_the_columns,
])
def test_python_code_that_drops_what_the_check_reads(build):
    constraint, payload = build()
    try:
        check(constraint, payload)
    except Exception as e:   # any clear Python error will do
        assert not isinstance(e, SystemError) and "Unable to cast" not in str(e)


def test_a_dict_changed_under_iteration_raises_as_python_does():
    c, payload = frequency_key_clears_its_dict()
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        check(c, payload)
    c, _ = frequency_key_clears_its_dict()
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        is_categorical_outlier(1.5, c.content["frequency_distribution"])
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        constraint_name_eq_changes_the_set().get_constraints("x")
    col = percentiles_eq_clears_the_list()
    assert col.sparse is True   # read from a list of its own: all three quartiles compared


def test_a_replaced_record_is_judged_by_its_object_at_the_time():
    c, payload = payload_element_replaces_a_text_record()
    _, flagged = check(c, payload)
    # records 0 to 2 are unknown (record 0 was judged before it was replaced), record 3 is known
    assert flagged == [True, True, True, False]


def test_records_replaced_by_new_texts_beyond_the_memo():
    # More distinct texts than the memo of texts keeps; an element's == then replaces every record by a new
    # text, which may take the address of a freed one: each record is judged by the text it holds when read.
    n, odd_at = 3000, 2500

    class Odd:
        def __eq__(self, other):
            column = payload["c"].values
            for i in range(n):
                column[i] = fresh(f"u{i}")   # may take the address of the text freed just before
            return False
        __hash__ = object.__hash__

    known = {Odd(): 1, **{f"t{i}": 1 for i in range(0, n, 2)}, **{f"u{i}": 1 for i in range(0, n, 3)}}
    values = [fresh(f"t{i}") for i in range(n)]
    values[odd_at] = Odd()
    payload = frame(c=np.array(values, dtype=object))
    del values
    _, flagged = check(categorical(known), payload)
    expected = [i % 2 == 1 for i in range(odd_at)] + [True] + [i % 3 != 0 for i in range(odd_at + 1, n)]
    assert flagged == expected


# ----------------------------------------------------------------------------------------------------------
# Keys handed out fresh by a mapping's iteration (the two-thread road of the category/number check)
# ----------------------------------------------------------------------------------------------------------

class FreshKeys(Mapping):
    """A stored distribution whose iteration hands out a new text object for each key, every time."""

    def __init__(self, d):
        self.d = d

    def __getitem__(self, k):
        return self.d[k]

    def __len__(self):
        return len(self.d)

    def __iter__(self):
        return (fresh(k) for k in list(self.d))


def test_category_keys_that_die_after_their_loop_pass():
    n = 200_000
    keys = [f"category-{i}" for i in range(8)]
    rng = np.random.default_rng(3)
    src = np.array([fresh(keys[i]) for i in rng.integers(0, 8, n)], dtype=object)
    for s in src[:1000]:
        hash(s)   # some texts with a stored hash, some without
    trgt = rng.normal(size=n)
    trgt[::1000] = 50.0
    c = catnum(FreshKeys({k: rng_desc(-10.0, 10.0) for k in keys}))
    _, flagged = check(c, frame(**{"s": src, "t": trgt}))
    assert flagged == (np.abs(trgt) > 10).tolist()


# ----------------------------------------------------------------------------------------------------------
# Texts that are no C strings
# ----------------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("stored, values, expected", [
    # a lone surrogate has no UTF-8 form: matched by Python ==
    ({"bogus\ud800": 1, "x": 1}, ["bogus\ud800", "bogus", "x", "x\ud800"], [False, True, False, True]),
    # NUL is part of the text, not its end
    ({"x": 1, "a\x00b": 1}, ["x\x00y", "x", "a", "a\x00b", "a\x00c"], [True, False, True, False, True]),
])
def test_category_texts_match_by_python_equality(stored, values, expected):
    _, flagged = check(categorical(stored), frame(**{"c": np.array(values, dtype=object)}))
    assert flagged == expected


@pytest.mark.parametrize("key, values, expected", [
    ("s\ud800", ["s\ud800", "s", "s\ud800"], [True, False, False]),
    ("a\x00b", ["a", "a\x00b", "a\x00"], [False, True, False]),
])
def test_category_number_keys_with_odd_texts(key, values, expected):
    c = catnum({key: rng_desc(0.0, 1.0), "other": rng_desc(0.0, 1.0)})
    payload = frame(**{"s": np.array(values, dtype=object), "t": [5.0, 5.0, 0.5]})
    _, flagged = check(c, payload)
    assert flagged == expected


def test_numeric_text_with_nul_is_no_number():
    _, flagged = check(numeric(rng_desc(0.0, 2.0)), frame(**{"x": np.array(["1", "1\x00", "1\x00x"], dtype=object)}))
    assert flagged == [False, True, True]


@pytest.mark.parametrize("code", ["VKTDD9001E\ud800", "bogus\ud800", "bogus", "VKTDD9001E\x00"])
def test_unknown_violation_codes_get_the_ordinary_error(code):
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'format'"):
        categorical({"a": 1}).get_violation_info(code, ["a"])


@pytest.mark.parametrize("keyword", ["bogus\ud800", "code\x00", "cod"])
def test_unexpected_keywords_are_named_as_given(keyword):
    with pytest.raises(TypeError) as e:
        categorical({"a": 1}).get_violation_info(**{"code": "VKTDD9006E", "parameters": ["a"], keyword: 1})
    assert str(e.value).endswith(f"got an unexpected keyword argument '{keyword}'")
