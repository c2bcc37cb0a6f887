"""Fixtures shared by the test folders."""
import os
import sys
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


def text_failing_at(op, when):
    """A str subclass whose `when`-th hash or comparison (`op`: "hash" or "eq"), counted over all its texts,
    raises ValueError("<op> <when> of the caller's text"). Its str() and lower() give the text itself, so
    that it stays the caller's object through those conversions."""

    class Text(str):
        calls = 0

        def __str__(self):
            return self

        def lower(self):
            return self

    def count():
        Text.calls += 1
        if Text.calls == when:
            raise ValueError(f"{op} {when} of the caller's text")

    if op == "hash":
        Text.__hash__ = lambda self: count() or str.__hash__(self)
        Text.__eq__ = str.__eq__
    else:
        Text.__eq__ = lambda self, other: count() or str.__eq__(self, other)
        Text.__hash__ = str.__hash__
    return Text


def failing_runs(call, op, limit=200):
    """call(Text) for a Text failing at its 1st, 2nd, ... `op`, until a run makes fewer such calls. Each run
    tells whether the failing call was made, and what came out: the exception raised, or the result."""
    runs = []
    for when in range(1, limit):
        Text = text_failing_at(op, when)
        try:
            run = SimpleNamespace(when=when, error=None, result=call(Text))
        except Exception as e:
            run = SimpleNamespace(when=when, error=e, result=None)
        run.failed = Text.calls >= when
        run.own_error = isinstance(run.error, ValueError) and str(run.error) == f"{op} {when} of the caller's text"
        runs.append(run)
        if not run.failed:
            return runs
    raise AssertionError(f"still failing after {limit} runs")


@pytest.fixture
def failing():
    """Texts whose own hash or comparison fails at a chosen call, and runs of a call over each such call."""
    return SimpleNamespace(text=text_failing_at, runs=failing_runs)


@pytest.fixture
def text_table_refuses_surrogates(monkeypatch):
    """pandas' hash table for all-text arrays, made to refuse a text with a lone surrogate (which it reads
    from freed memory): a road that still hands such texts to it fails, in any build."""
    import pandas.core.algorithms as algorithms

    table = algorithms._hashtables["string"]

    def surrogate(values):
        return any(isinstance(v, str) and any(0xD800 <= ord(c) <= 0xDFFF for c in v) for v in values)

    class Refusing:
        def __init__(self, *args, **kwargs):
            self.table = table(*args, **kwargs)

        def __getattr__(self, name):
            method = getattr(self.table, name)

            def call(values, *args, **kwargs):
                assert not surrogate(values), "a text with a lone surrogate reached pandas' all-text table"
                return method(values, *args, **kwargs)
            return call

    monkeypatch.setitem(algorithms._hashtables, "string", Refusing)


@pytest.fixture(scope="session")
def spark():
    """One local Spark session for every Spark test."""
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("PYSPARK_DRIVER_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    # Under the sanitizer run the runtimes are preloaded into Python, which has them already; the JVM
    # started here must not inherit them, while Python subprocesses of later tests still need them.
    preload = os.environ.pop("LD_PRELOAD", None)
    try:
        session = (SparkSession.builder.master("local[2]").appName("vk-tests")
                   .config("spark.ui.enabled", "false")
                   .config("spark.sql.shuffle.partitions", "2")
                   .config("spark.sql.session.timeZone", "UTC")
                   .config("spark.driver.host", "127.0.0.1")
                   .getOrCreate())
    finally:
        if preload is not None:
            os.environ["LD_PRELOAD"] = preload
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()
