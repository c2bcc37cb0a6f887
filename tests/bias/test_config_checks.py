import copy

import pytest

from service.runtime.indirect_bias.utils.proxytilt import IndirectBiasUtil as U

CA = [{"feature": "zip", "correlation_value": 0.8}]
GROUP = {"feature_value": "f", "correlations": [{"feature": "zip", "values": []}]}


def entry(name="sex", **extra):
    e = {"feature": name, "majority": ["m"], "minority": ["f"]}
    e.update(extra)
    return e


def complete(name="sex"):
    return entry(name, correlated_attributes=list(CA),
                 correlated_majority=[{"feature_value": "m", "correlations": [{"feature": "zip", "values": []}]}],
                 correlated_minority=[dict(GROUP)])


def subscription(*fields):
    return {"entity": {"asset_properties": {"output_data_schema": {"fields": list(fields)}}}}


def meta(name, role="meta-field"):
    return {"name": name, "metadata": {"modeling_role": role}}


def test_protected_attributes_from_the_schema():
    cfg = {"features": [entry("sex"), entry("age"), entry("zip"), entry("sex")]}
    sub = subscription({"name": "age"}, meta("age"), meta("sex"), meta("zip", "Meta-Field"))
    assert U.get_protected_attributes(cfg, sub) == ["sex", "sex"]
    with pytest.raises(KeyError):
        U.get_protected_attributes({"features": []}, {"entity": {"asset_properties": {"output_data_schema": {}}}})
    with pytest.raises(TypeError):
        U.get_protected_attributes(cfg, subscription({"name": "sex", "metadata": None}))


@pytest.mark.parametrize("flag,expected,writes", [
    ("TrUe", True, False), (True, True, False), (" true", True, True), ("false", True, True),
    (False, True, True), (1, True, True),
])
def test_process_flag(flag, expected, writes):
    cfg = {"parameters": {"features": [entry("sex"), entry("age")], "process_indirect_bias": flag}}
    assert U.process_indirect_bias(cfg, subscription(meta("sex"), meta("age"))) is expected
    assert ("protected_attributes" in cfg["parameters"]) is writes


def test_process_marks_until_the_first_incomplete_attribute():
    cfg = {"parameters": {"features": [entry("sex"), complete("age")]}}
    sub = subscription(meta("sex"), meta("age"))
    assert U.process_indirect_bias(cfg, sub) is True
    params = cfg["parameters"]
    assert params["protected_attributes"] == ["sex", "age"]
    assert params["features"][0]["is_protected_attribute"] is True
    assert "is_protected_attribute" not in params["features"][1]
    params["features"][0] = complete("sex")
    assert U.process_indirect_bias(cfg, sub) is False
    assert all(f["is_protected_attribute"] is True for f in params["features"])
    # no protected attribute: nothing written, an earlier list stays
    kept = {"parameters": {"features": [entry("sex")], "protected_attributes": ["old"]}}
    assert U.process_indirect_bias(kept, subscription()) is False
    assert kept["parameters"]["protected_attributes"] == ["old"]


class Dict(dict):
    pass


@pytest.mark.parametrize("change,complete_", [
    ({}, True),
    ({"correlated_attributes": []}, True),
    ({"correlated_attributes": None}, False),
    ({"correlated_attributes": [{"feature": "zip", "correlation_value": 0}]}, True),
    ({"correlated_attributes": [{"feature": "zip"}]}, False),
    ({"correlated_attributes": [Dict(feature="zip", correlation_value=1)]}, False),
    ({"correlated_minority": None}, False),
    ({"correlated_minority": [dict(GROUP), dict(GROUP)]}, False),
    ({"correlated_minority": [{"feature_value": "f", "correlations": []}]}, False),
    ({"correlated_minority": [{"feature_value": "x", "correlations": []}]}, False),
    ({"correlated_minority": [], "minority": []}, True),
    ({"correlated_attributes": CA + [{"feature": "job", "correlation_value": 0.1}],
      "correlated_majority": [{"feature_value": "m", "correlations": [{"feature": "job"}, {"feature": "zip"}]}],
      "correlated_minority": [{"feature_value": "f", "correlations": [{"feature": "job"}, {"feature": "zip"}]}]},
     True),
])
def test_correlation_information_completeness(change, complete_):
    e = complete()
    e.update(change)
    assert U.does_correlation_information_exist(e) is complete_


def test_first_group_entry_wins():
    cmm = [{"feature_value": "a", "correlations": [1]}, {"feature_value": "a", "correlations": [2]}]
    assert U.get_correlations_for_maj_min_group(cmm, "a") == [1]
    assert U.get_correlations_for_maj_min_group(None, "a") is None
    assert U.get_correlations_for_maj_min_group(cmm, "b") is None


def configs(stored_names=("sex",), **new_changes):
    existing = {"protected_attributes": list(stored_names), "features": [complete("sex"), complete("age")]}
    new_sex = entry("sex")
    new_sex.update(new_changes)
    new = {"features": [new_sex, entry("age")]}
    return existing, new


@pytest.mark.parametrize("stored,names,changes,modified", [
    (["sex"], ["sex"], {}, False),
    (["sex", "age"], ["age", "sex"], {}, False),
    (["sex", "sex", "age"], ["sex", "age", "age"], {}, False),
    (["sex", "sex"], ["sex", "age"], {}, True),
    (["sex"], ["sex", "age"], {}, True),
    (["sex"], ["sex"], {"majority": ["m", "x"]}, True),
    (["sex"], ["sex"], {"minority": ["x"]}, True),
])
def test_config_modified(stored, names, changes, modified):
    existing, new = configs(stored, **changes)
    before = copy.deepcopy(existing)
    assert U.is_protected_attr_config_modified(existing, new, names) is modified
    assert existing == before
    if not modified:
        carried = new["features"][0]
        assert carried["correlated_attributes"] is existing["features"][0]["correlated_attributes"]
        assert carried["correlated_minority"] is existing["features"][0]["correlated_minority"]


def test_config_modified_edges():
    existing, new = configs()
    assert U.is_protected_attr_config_modified(existing, new, []) is False
    assert "protected_attributes" not in existing
    assert U.is_protected_attr_config_modified(existing, new, ["sex"]) is True
    # new entries keep what they have; keys are copied for names before a change
    existing, new = configs(["age", "sex"], correlated_attributes=[], minority=["x"])
    assert U.is_protected_attr_config_modified(existing, new, ["age", "sex"]) is True
    assert new["features"][1]["correlated_attributes"] == CA
    assert new["features"][0]["correlated_attributes"] == []
    # a stored or new configuration without the attribute's entry: modified, not a failure
    existing, new = configs(["sex", "zip"])
    assert U.is_protected_attr_config_modified(existing, new, ["sex", "zip"]) is True


def test_lookups():
    cfg = {"parameters": {"features": [entry("sex", correlated_attributes=[]), complete("age"), entry("zip")],
                          "protected_attributes": ["sex", "age"]}}
    assert U.is_protected_attribute(cfg, "sex") and not U.is_protected_attribute(cfg, "zip")
    assert U.is_protected_attribute({"parameters": {}}, "sex") is False
    assert [U.co_related_attributes_exist(cfg, n) for n in ("sex", "age", "zip", "none")] == [False, True, False,
                                                                                           False]
    assert [U.skip_perturbation(cfg, n) for n in ("sex", "age", "zip")] == [True, False, False]
    assert U.get_feature_details("age", cfg["parameters"]["features"]) is cfg["parameters"]["features"][1]
    with pytest.raises(TypeError):
        U.co_related_attributes_exist({"parameters": {"features": [entry("x", correlated_attributes=None)]}}, "x")


def test_subclass_lookup_replaces_every_use():
    class Mine(U):
        @classmethod
        def get_feature_details(cls, attribute, features):
            return complete(attribute)

    cfg = {"parameters": {"features": [], "protected_attributes": ["sex"]}}
    assert Mine.co_related_attributes_exist(cfg, "sex") is True
    assert Mine.skip_perturbation(cfg, "sex") is False
    assert U.skip_perturbation(cfg, "sex") is True


def test_signatures_name_every_parameter():
    import inspect

    from service.runtime.indirect_bias.utils.chartmate import MappingUtil
    assert str(inspect.signature(U.compute_correlated_attr_distribution)) == (
        "(data, fairness_configuration, inputs, fairness_attribute, maj_min, is_majority=False)")
    assert str(inspect.signature(U.get_formatted_range)) == "(range)"
    assert str(inspect.signature(MappingUtil.get_bins_mapping)) == "(dataset, attribute, bins=None, bins_count=4)"
    assert U.get_formatted_range(range=(1, 2)) == "1-2"
