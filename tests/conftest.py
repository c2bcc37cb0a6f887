"""Fixtures shared by the test folders."""
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest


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


@pytest.fixture
def stubborn():
    """A frame class whose columns (of the Series class) ignore the dtype asked of to_numpy."""
    return SimpleNamespace(Frame=StubbornFrame, Series=Stubborn)
