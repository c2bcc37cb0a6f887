"""Payload columns that lie about themselves: their to_numpy gives no array, or one of another length than the
frame. The checks must raise a clear Python error, never read past the payload's records or raise pybind11's
internal "error indicator not set" RuntimeError.
"""
import numpy as np
import pandas as pd
import pytest

from kind_builders import categorical, catcat, catnum, numeric, rng_desc


class NoArray:
    def __array__(self, *args, **kwargs):
        raise ValueError("no array here")


class FakeColumn:
    """A column whose to_numpy gives `out`, whatever dtype is asked for."""

    def __init__(self, dtype, out):
        self.dtype = np.dtype(dtype)
        self.out = out

    def to_numpy(self, *args, **kwargs):
        return self.out

    def __len__(self):
        return 2


class FakeFrame:
    def __init__(self, column):
        self.column = column

    def __getitem__(self, key):
        return self.column

    def __len__(self):
        return 2


KINDS = {
    "numeric": lambda: numeric(rng_desc(0, 1)),
    "categorical": lambda: categorical({"a": 1}),
}


@pytest.mark.parametrize("kind", sorted(KINDS))
@pytest.mark.parametrize("dtype, out, error", [
    ("f8", np.array(["a", "b"], dtype=object), ValueError),  # no float form
    ("f8", NoArray(), ValueError),
    ("O", NoArray(), ValueError),
])
def test_column_without_array_raises_its_own_error(kind, dtype, out, error):
    result = pd.DataFrame({"scoring_id": ["i", "j"]})
    with pytest.raises(error) as info:
        KINDS[kind]()._check_violations(FakeFrame(FakeColumn(dtype, out)), result)
    assert "error indicator" not in str(info.value)


class Longer(pd.Series):
    """A column whose to_numpy(dtype=...) is far longer than the frame."""

    @property
    def _constructor(self):
        return Longer

    @property
    def _constructor_expanddim(self):
        return LongerFrame

    def to_numpy(self, dtype=None, copy=False, na_value=None):
        values = super().to_numpy(dtype=dtype)
        return np.resize(values, 1_000_000) if dtype is not None else values


class LongerFrame(pd.DataFrame):
    @property
    def _constructor(self):
        return LongerFrame

    @property
    def _constructor_sliced(self):
        return Longer


@pytest.mark.parametrize("constraint, columns", [
    (numeric(rng_desc(0, 1)), {"x": [np.nan, 0.5, 2.0]}),
    (categorical({"a": 1}), {"c": [np.nan, "a", "b"]}),
    (categorical({1.0: 1}), {"c": [np.nan, 1.0, 2.0]}),
    (catnum({"a": rng_desc(0, 1)}), {"s": [np.nan, "a", "a"], "t": [0.5, 2.0, np.nan]}),
    (catcat([{"source_value": "a", "target_values": ["b"]}]), {"s": [np.nan, "a", "a"], "t": ["b", np.nan, "b"]}),
], ids=["numeric", "categorical", "categorical-numbers", "catnum", "catcat"])
def test_column_longer_than_frame_is_refused(constraint, columns):
    payload = LongerFrame({**columns, "scoring_id": ["i", "j", "k"]})
    result = pd.DataFrame({"scoring_id": ["i", "j", "k"]})
    with pytest.raises(ValueError, match="differ in length|length changed"):
        constraint.check_violations(payload, result)


class OddDtype:
    """A dtype of the caller's whose texts have no UTF-8 form."""
    name = "x\ud800"
    kind = "\ud800"


class OddColumn:
    dtype = OddDtype()

    def __init__(self, values):
        self.values = values

    def to_numpy(self, *args, **kwargs):
        return np.array(self.values, dtype=object)

    def __len__(self):
        return len(self.values)

    def __eq__(self, other):
        return pd.Series([v == other for v in self.values])


class OddFrame:
    def __init__(self, **columns):
        self.columns = columns

    def __getitem__(self, key):
        return self.columns[key]

    def __len__(self):
        return 2


@pytest.mark.parametrize("constraint, marked", [
    (numeric(rng_desc(0, 1)), [False, True]),
    (categorical({"a": 1}), [False, True]),
    (catcat([{"source_value": "a", "target_values": ["b"]}]), [True, False]),
], ids=["numeric", "categorical", "catcat"])
def test_dtype_texts_without_utf8_form(constraint, marked):
    payload = OddFrame(x=OddColumn([0.5, 2.0]), c=OddColumn(["a", "z"]), s=OddColumn(["a", "b"]),
                       t=OddColumn(["b", "b"]), scoring_id=pd.Series(["i", "j"]))
    result = pd.DataFrame({"scoring_id": ["i", "j"]})
    out = constraint._check_violations(payload, result)
    assert list(out) == [constraint.id]
    assert result[constraint.id].eq(1).tolist() == marked
