"""Configuration doubles for the explainer tests."""
import types

import numpy as np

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
