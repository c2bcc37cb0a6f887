"""A batch array that the caller's code resizes while it is being converted."""
import numpy as np
import pytest

from explain_doubles import fake_config
from vantor_kelmo_utils.explainability.explainers.lime.lucidgrid import LimeTabularExplainer

ROWS = 5000


def batch():
    data = np.zeros((ROWS, 3))
    data[:, 1] = 2.5
    data[:, 2] = 1.0
    return data


class Entry:
    """An encoding map entry whose lookups run `hook` once."""

    def __init__(self, hook):
        self.hook = hook

    def __getitem__(self, code):
        self.hook()
        return ["red", "green", "blue"][code]


class TypeText(str):
    """A schema type text whose `lower` runs `hook` once."""

    def __new__(cls, text, hook):
        self = super().__new__(cls, text)
        self.hook = hook
        return self

    def lower(self):
        self.hook()
        return str(self).lower()


def once(action):
    done = []

    def hook():
        if not done:
            done.append(True)
            action()
            np.ones(ROWS * 8)  # reuse the freed block
    return hook


@pytest.mark.parametrize("where", ["label lookup", "type text"])
def test_batch_resized_by_the_callers_code_converts_the_values_given(where):
    data = batch()
    shrink = once(lambda: data.resize((1, 1), refcheck=False))
    fields = {"cat_cols_encoding_map": {2: Entry(shrink)}} if where == "label lookup" else {
        "schema": {"a": TypeText("double", shrink), "b": "Integer"}}
    e = LimeTabularExplainer(fake_config(**fields))
    out = getattr(e, "_LimeTabularExplainer__convert_data")(data)
    assert len(out) == ROWS
    assert all(row == [0.0, 2, "green"] for row in out)
