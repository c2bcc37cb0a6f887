"""Batch enumerations, bound utilities and the batch constraint base (no Spark needed)."""
import json
import re

import numpy as np
import pandas as pd
import pytest

from vantor_kelmo_utils.drift.batch.constraints.rulecore import DataConstraint
from vantor_kelmo_utils.drift.batch.util import boundkit
from vantor_kelmo_utils.drift.batch.util.constants import (ColumnType, ConstraintKind, ConstraintName,
                                                           DriftTableColumnType)

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
ENUMS = [ConstraintName, ConstraintKind, ColumnType, DriftTableColumnType]


def test_enumerations_are_plain_and_round_trip_their_values():
    for enum in ENUMS:
        for member in enum:
            assert member != member.value and not isinstance(member, str)
            assert enum(json.loads(json.dumps(member.value))) is member
        with pytest.raises(ValueError):
            enum(None)
    names = {m.value for m in ConstraintName}
    assert len(names) == 4
    assert not names & {"constraints_generation_id", "run_id", "is_model_drift", "drift_model_confidence",
                        "is_data_drift"}


@pytest.mark.parametrize("lo, hi, expected", [
    (0, 10, (-0.5, 10.5)),
    (np.float64(2.0), np.float64(4.0), (1.9, 4.1)),
    (np.int64(5), np.int64(5), (4.75, 5.25)),   # a point is widened relative to its value
    (0.0, 0.0, (0.0, 0.0)),
])
def test_limits_widen_both_ends(lo, hi, expected):
    low, high = boundkit.get_limits_with_buffer(lo, hi)
    assert (low, high) == pytest.approx(expected)
    assert type(low) is float and type(high) is float


def test_limits_refuse_non_numbers():
    with pytest.raises(TypeError):
        boundkit.get_limits_with_buffer("a", 1)


@pytest.mark.parametrize("value, expected", [(np.float32(1.5), 1.5), (np.int64(3), 3), (np.bool_(True), True),
                                             (2, 2), (2.5, 2.5), ("x", "x"), (np.longdouble(1.5), 1.5),
                                             (np.array(2.5, dtype=np.longdouble), 2.5),
                                             (np.longdouble(10) ** 400, float("inf"))])
def test_primitive_values_are_plain(value, expected):
    out = boundkit.get_primitive_value(value)
    assert out == expected and type(out) is type(expected)
    json.dumps(out)


class Marking(DataConstraint):
    """Marks records whose value is negative."""

    def _check_violations(self, payload, result_df):
        self.seen_result = result_df[self.id].copy()
        result_df[self.id] = result_df[self.id] | (payload[self.columns[0]] < 0).to_numpy()


def test_base_fields_ids_and_json():
    a = DataConstraint(ConstraintName.VALUEBOUND, ConstraintKind.SINGLE_COLUMN)
    assert (a.name, a.kind, a.content, a.constraint_learned) == (ConstraintName.VALUEBOUND,
                                                                 ConstraintKind.SINGLE_COLUMN, {}, False)
    first = a.id
    a.generate_id()
    assert UUID4.match(a.id) and a.id != first
    a.columns = ["x"]
    d = json.loads(json.dumps(a.to_json()))
    assert list(d) == ["name", "id", "kind", "columns", "content"]

    b = DataConstraint(ConstraintName.VALUEBOUND, ConstraintKind.TWO_COLUMN)
    b.from_json(d)
    assert (b.id, b.kind, b.columns, b.constraint_learned, b.name) == (
        a.id, ConstraintKind.SINGLE_COLUMN, ["x"], True, ConstraintName.VALUEBOUND)


def test_malformed_dictionary_leaves_the_constraint_unchanged():
    c = DataConstraint(ConstraintName.LABELSPREAD, ConstraintKind.SINGLE_COLUMN)
    before = dict(vars(c))
    for bad in ({"id": "i", "kind": "nope", "columns": [], "content": {}}, {"id": "i"}):
        with pytest.raises((ValueError, KeyError)):
            c.from_json(bad)
        assert vars(c) == before


def test_check_entry_prepares_an_all_false_column_on_the_payload_labels():
    c = Marking(ConstraintName.VALUEBOUND, ConstraintKind.SINGLE_COLUMN)
    c.columns = ["x"]
    payload = pd.DataFrame({"x": [1.0, -2.0, np.nan, -1.0]}, index=[7, 7, 3, 1])  # repeated labels
    result = c.check_violations(payload)
    assert not c.seen_result.any() and c.seen_result.dtype == bool
    assert result.index.equals(payload.index)
    assert result[c.id].tolist() == [False, True, False, True]

    mine = pd.DataFrame({"keep": [1, 2, 3, 4]}, index=payload.index)
    assert c.check_violations(payload, mine) is mine and list(mine.columns) == ["keep", c.id]
    with pytest.raises(ValueError):
        c.check_violations(payload, pd.DataFrame(index=[0, 1, 2, 3]))
    with pytest.raises(NotImplementedError):
        DataConstraint().check_violations(payload)
