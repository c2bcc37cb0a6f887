"""Find the correlated attributes, map the groups, store them, check the configuration, compute the
outcome distributions: the road the fairness runtime takes."""
import numpy as np
import pandas as pd

from service.runtime.indirect_bias.utils.chartmate import MappingUtil
from service.runtime.indirect_bias.utils.kinfinder import CoRelationsUtil
from service.runtime.indirect_bias.utils.proxytilt import IndirectBiasUtil


def data(n=1500, seed=4):
    rng = np.random.default_rng(seed)
    sex = rng.choice(["male", "female"], n, p=[0.6, 0.4])
    female = sex == "female"
    return pd.DataFrame({
        "sex": sex,
        "hours": np.where(female, rng.integers(15, 32, n), rng.integers(30, 48, n)),
        "tenure": rng.integers(0, 30, n),
        "score": rng.normal(0, 1, n).round(3),
        "dependents": rng.poisson(1.0, n),
        "outcome": rng.choice(["granted", "denied"], n),
    })


def test_round_trip():
    df = data()
    found = CoRelationsUtil.find_co_related_attributes(df, "sex", "outcome")
    assert found and found[0]["feature"] == "hours"
    # two more attributes, as a runtime might add them, to cover integer and float bins
    stored_attributes = found + [{"feature": "dependents", "correlation_value": 0.0},
                                 {"feature": "score", "correlation_value": 0.0}]
    names = CoRelationsUtil.get_co_related_attributes_list(stored_attributes)
    maj, mino = MappingUtil.get_indirect_majority_minority_for_categorical_attr(df, "sex", names, ["male"],
                                                                               ["female"])
    feature = {"feature": "sex", "majority": ["male"], "minority": ["female"]}
    config = {"parameters": {"features": [feature]}}
    subscription = {"entity": {"asset_properties": {"output_data_schema": {"fields": [
        {"name": "sex", "metadata": {"modeling_role": "meta-field"}}]}}}}
    assert IndirectBiasUtil.process_indirect_bias(config, subscription) is True
    feature.update(correlated_attributes=stored_attributes, correlated_majority=maj, correlated_minority=mino)
    assert IndirectBiasUtil.process_indirect_bias(config, subscription) is False

    inputs = {"class_label": "outcome", "favourable_class": ["granted"], "unfavourable_class": ["denied"]}
    for group, majority in (("male", True), ("female", False)):
        rows = df[df["sex"] == group]
        result = IndirectBiasUtil.compute_correlated_attr_distribution(df, config, inputs, "sex", group, majority)
        assert list(result) == names
        for name in names:
            # stored values cover every row of the group once; percentages follow the stored weights
            assert sum(r["count"] for r in result[name]) == len(rows)
            stored = {str(v["feature_value"]): v["relative_weight"]
                      for v in (maj if majority else mino)[0]["correlations"][names.index(name)]["values"]}
            for r in result[name]:
                assert abs(r["total_rows_percent"] - 100 * stored[str(r["correlated_feature_value"])]) <= 0.5 + 1e-9
