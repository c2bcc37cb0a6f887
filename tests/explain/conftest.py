import numpy as np
import pandas as pd
import pytest


@pytest.fixture
def credit():
    """A small credit data set with numeric, integer and categorical features and two targets."""
    rng = np.random.default_rng(11)
    n = 400
    frame = pd.DataFrame({
        "income": rng.lognormal(10, 0.4, n).round(2),
        "age": rng.integers(19, 70, n),
        "debt": rng.normal(5000, 1500, n).round(1),
        "housing": rng.choice(["own", "rent", "free"], n, p=[0.5, 0.4, 0.1]),
    })
    score = frame["income"] / 20000 - frame["debt"] / 2500 + (frame["housing"] == "own") + rng.normal(0, 0.3, n)
    frame["risk"] = np.where(score > score.median(), "low", "high")
    frame["tier"] = pd.cut(score, 3, labels=["bronze", "silver", "gold"]).astype(str)
    frame["limit"] = 1000 + 800 * score
    return frame
