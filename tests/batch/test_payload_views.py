"""Payload columns reach the range checks' object loops only as object arrays."""
import numpy as np
import pandas as pd
import pytest

from vantor_kelmo_utils.drift.batch.constraints.splitbound import CategoricalNumericRangeConstraint


class Stubborn(pd.Series):
    """A column whose to_numpy ignores the dtype asked of it."""

    @property
    def _constructor(self):
        return Stubborn

    @property
    def _constructor_expanddim(self):
        return StubbornFrame

    def to_numpy(self, *args, **kwargs):
        return np.arange(len(self), dtype=np.float64)


class StubbornFrame(pd.DataFrame):
    @property
    def _constructor(self):
        return StubbornFrame

    @property
    def _constructor_sliced(self):
        return Stubborn


def test_catnum_range_check_refuses_a_column_that_is_not_an_object_array():
    con = CategoricalNumericRangeConstraint()
    con.from_json({"name": "catnum_range_constraint", "id": "c1", "kind": "two_column", "columns": ["s", "y"],
                   "content": {"source_column": "s", "target_column": "y",
                               "ranges": {"a": [{"min": 0, "max": 10, "count": 1}]}}})
    payload = StubbornFrame({"s": ["a", "b"], "y": [1.0, 50.0]})
    assert isinstance(payload["s"], Stubborn)
    with pytest.raises(ValueError, match="object array"):
        con.check_violations(payload)
