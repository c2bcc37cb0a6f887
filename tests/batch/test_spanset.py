"""Ranges and range merging."""
import json

import numpy as np
import pytest

from vantor_kelmo_utils.drift.batch.constraints.spanset import Range, merge_ranges


def spans(ranges):
    return [(r.min, r.max, r.count) for r in ranges]


def test_worked_example_with_and_without_discard():
    ranges = [Range([0, 1], 10), Range([1, 2], 5), Range([6, 7], 1), Range([13, 20], 300)]
    before = spans(ranges)
    assert spans(merge_ranges(ranges, 0.1)) == [(0, 2, 15), (6, 7, 1), (13, 20, 300)]
    assert spans(merge_ranges(ranges, buffer=0.1, discard=True)) == [(0, 2, 15), (13, 20, 300)]
    # the caller's list and ranges are untouched, the result holds new objects
    assert spans(ranges) == before
    out = merge_ranges(ranges)
    assert not any(o is r for o in out for r in ranges)


@pytest.mark.parametrize("ranges, kwargs, expected", [
    # gap equal to the threshold (0.1 * 20 = 2) merges; a larger one does not
    ([(0, 5, 1), (7, 8, 1), (18, 20, 1)], {}, [(0, 8, 2), (18, 20, 1)]),
    ([(0, 5, 1), (7.0001, 8, 1), (18, 20, 1)], {}, [(0, 5, 1), (7.0001, 8, 1), (18, 20, 1)]),
    # touching ranges merge with a threshold of 0
    ([(0, 1, 1), (1, 2, 1), (3, 4, 1)], {"buffer": 0}, [(0, 2, 2), (3, 4, 1)]),
    # integer threshold: 0.1 * 3 = 0.3 becomes 1
    ([(0, 1, 1), (2, 3, 1)], {"is_integer": True}, [(0, 3, 2)]),
    # span 0 gives threshold 0 also when it is rounded up
    ([(5, 5, 1), (5, 5, 2)], {"is_integer": True}, [(5, 5, 3)]),
    # unordered input is sorted by min
    ([(10, 11, 1), (0, 1, 1), (5, 6, 1)], {"buffer": 0}, [(0, 1, 1), (5, 6, 1), (10, 11, 1)]),
    # one range: copied, kept by discard when it holds rows, dropped when it holds none
    ([(1, 2, 4)], {"discard": True}, [(1, 2, 4)]),
    ([(1, 2, 0)], {"discard": True}, []),
    # exactly 0.5 % of the rows is dropped
    ([(0, 1, 199), (100, 101, 1)], {"discard": True}, [(0, 1, 199)]),
])
def test_merge_cases(ranges, kwargs, expected):
    assert spans(merge_ranges([Range((lo, hi), n) for lo, hi, n in ranges], **kwargs)) == expected


def test_discard_limit_is_strict():
    # 1 row of 200 is exactly 0.5 %: dropped; 2 rows of 201 are more: kept
    assert spans(merge_ranges([Range((0, 1), 199), Range((50, 51), 1)], buffer=0, discard=True)) == [(0, 1, 199)]
    assert spans(merge_ranges([Range((0, 1), 199), Range((50, 51), 2)], buffer=0, discard=True)) == [
        (0, 1, 199), (50, 51, 2)]


def test_empty_list_is_returned_itself():
    empty = []
    assert merge_ranges(empty) is empty
    assert merge_ranges(empty, discard=True) is empty


def test_equal_mins_keep_input_order_and_merge_keeps_own_bounds():
    first, second = Range([0, 1], 1), Range([0.0, 1.0], 2)
    (merged,) = merge_ranges([first, second])
    assert type(merged.min) is int and type(merged.max) is int and merged.count == 3
    a = Range([1, 4], 2)
    assert a.merge(Range([1.0, 4.0], 3)) is a
    assert (a.min, a.max, a.count) == (1, 4, 5) and type(a.min) is int


@pytest.mark.parametrize("first, second, merged", [
    (lambda: np.array(5), lambda: 7, 12),
    (lambda: [5], lambda: [7], [5, 7]),
])
def test_mutable_counts_are_copied_before_merging(first, second, merged):
    ranges = [Range([0, 1], first()), Range([1, 2], second())]
    results = []
    for _ in range(3):
        results.append(merge_ranges(ranges))
        assert np.array_equal(ranges[0].count, first()) and np.array_equal(ranges[1].count, second())
    # earlier results keep their counts: no two results share a count object
    for (r,) in results:
        assert np.array_equal(r.count, merged)


def test_copies_of_subclasses_keep_their_type():
    class Tagged(Range):
        pass

    r = Tagged([0, 1], 3)
    r.tag = "x"
    (out,) = merge_ranges([r])
    assert type(out) is Tagged and out.tag == "x" and out is not r


def test_has_and_is_close_to():
    r = Range([0, 10], 1)
    assert r.has(-1) and r.has(11) and not r.has(11.5) and r.has(12, threshold=2)
    pairs = [(Range([0, 1], 1), Range([2, 3], 1)), (Range([0, 1], 1), Range([2.5, 3], 1)),
             (Range([0, 5], 1), Range([1, 2], 1))]
    for a, b in pairs:
        assert a.is_close_to(b) is b.is_close_to(a)
    assert [a.is_close_to(b) for a, b in pairs] == [True, False, True]


def test_to_json_and_text_forms():
    r = Range((np.float64(1.5), np.int64(3)), np.int64(7))
    d = r.to_json()
    assert list(d) == ["min", "max", "count"]
    assert type(d["min"]) is float and type(d["max"]) is int and type(d["count"]) is np.int64
    assert str(Range([1, 2.5], 4)) == repr(Range([1, 2.5], 4)) == "{'min': 1, 'max': 2.5, 'count': 4}"
    assert json.loads(json.dumps(Range([0, 1], 2).to_json())) == {"min": 0, "max": 1, "count": 2}


@pytest.mark.parametrize("call, error", [
    (lambda: Range([1], 1), IndexError),
    (lambda: merge_ranges(5), TypeError),
    (lambda: merge_ranges([object()]), AttributeError),
    (lambda: merge_ranges([Range(["a", "b"], 1)]), TypeError),
])
def test_errors_of_the_interpreter(call, error):
    with pytest.raises(error):
        call()
