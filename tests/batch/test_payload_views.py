"""Payload columns reach the range checks' object loops only as object arrays."""
import pytest

from vantor_kelmo_utils.drift.batch.constraints.splitbound import CategoricalNumericRangeConstraint


def test_catnum_range_check_refuses_a_column_that_is_not_an_object_array(stubborn):
    con = CategoricalNumericRangeConstraint()
    con.from_json({"name": "catnum_range_constraint", "id": "c1", "kind": "two_column", "columns": ["s", "y"],
                   "content": {"source_column": "s", "target_column": "y",
                               "ranges": {"a": [{"min": 0, "max": 10, "count": 1}]}}})
    payload = stubborn.Frame({"s": ["a", "b"], "y": [1.0, 50.0]})
    assert isinstance(payload["s"], stubborn.Series)
    with pytest.raises(ValueError, match="object array"):
        con.check_violations(payload)
