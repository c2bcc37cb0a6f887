import types

import numpy as np
import pandas as pd
import pytest

from vantor_kelmo_utils.explainability.entity.constants import ExplanationType, InputDataType, ProblemType


def fake_config(problem=ProblemType.BINARY, **fields):
    """A configuration object with just the fields the explainer reads."""
    stats = types.SimpleNamespace(
        cat_col_indexes=fields.pop("cat_col_indexes", [2]),
        cat_cols_encoding_map=fields.pop("cat_cols_encoding_map", {2: np.array(["red", "green", "blue"], dtype=object)}),
        class_labels=fields.pop("class_labels", ["no", "yes"]),
        maxs=fields.pop("maxs", {}),
        stds=fields.pop("stds", {}),
    )
    base = dict(problem_type=problem, feature_columns=["a", "b", "c"], categorical_columns=["c"],
                schema={"a": "double", "b": "Integer"}, training_stats=stats, features_count=10,
                perturbations_count=200, discretize_continuous=True, discretizer="quartile",
                sample_around_instance=False, kernel=None, kernel_width=None, input_data_type=InputDataType.STRUCTURED,
                explanation_types=[ExplanationType.LIME])
    base.update(fields)
    return types.SimpleNamespace(**base)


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
