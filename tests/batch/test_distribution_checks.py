"""Checks of the batch distribution kinds on in-memory payloads, from stored dictionaries (no Spark)."""
import json

import numpy as np
import pandas as pd
import pytest

from vantor_kelmo_utils.drift.batch.constraints.labelspread import CategoricalDistributionConstraint
from vantor_kelmo_utils.drift.batch.constraints.pairspread import CatCatDistributionConstraint


def stored(cls, columns, content):
    c = cls()
    c.from_json(json.loads(json.dumps({"name": c.name.value, "id": "k", "kind": c.kind.value,
                                       "columns": columns, "content": content})))
    return c


@pytest.mark.parametrize("values, expected", [
    ([1.0, 2, 7, np.nan, None], [False, False, True, False, False]),
    (["1", "x", pd.NA, "2.0", 3], [False, True, False, True, True]),   # text is compared as text
    (pd.Categorical(["1", "9", None]), [False, True, False]),
    ([], []),
])
def test_categorical_distribution_check(values, expected):
    c = stored(CategoricalDistributionConstraint, ["v"], {"frequency_distribution": {1: 5, 2: 3}})
    payload = pd.DataFrame({"v": values if len(values) else np.array([], dtype=object)},
                           index=[4] * len(values))   # repeated row labels
    out = c.check_violations(payload)
    assert out["k"].tolist() == expected and out["k"].dtype == bool
    before = pd.DataFrame({"k": [True] * len(values)}, index=payload.index)
    assert c.check_violations(payload, before)["k"].tolist() == expected   # the entry starts from all false


def test_rare_pair_check_and_malformed_content():
    c = stored(CatCatDistributionConstraint, ["s", "t"],
               {"rare_combinations": [{"source_value": "b", "target_values": ["y", 2]}]})
    payload = pd.DataFrame({"s": ["b", "b", "b", None, "a"], "t": ["y", "2", "x", "y", "y"]})
    assert c.check_violations(payload)["k"].tolist() == [True, True, False, False, False]
    numeric = pd.DataFrame({"s": [1.0, 1.0, np.nan], "t": [2.0, 3.0, 2.0]})
    n = stored(CatCatDistributionConstraint, ["s", "t"],
               {"rare_combinations": [{"source_value": 1, "target_values": [2]}]})
    assert n.check_violations(numeric)["k"].tolist() == [True, False, False]
    for bad, error in [({}, KeyError), ({"rare_combinations": {"b": 1}}, TypeError),
                       ({"rare_combinations": [{"source_value": "b"}]}, KeyError),
                       ({"rare_combinations": [{"source_value": "b", "target_values": 3}]}, TypeError)]:
        with pytest.raises(error):
            stored(CatCatDistributionConstraint, ["s", "t"], bad).check_violations(payload)
    with pytest.raises(TypeError):
        stored(CategoricalDistributionConstraint, ["v"], {"frequency_distribution": [1, 2]}).check_violations(
            pd.DataFrame({"v": [1]}))


def test_rare_pair_check_memory_follows_the_stored_pairs():
    # 50,000 rare pairs over 50,000 sources and 50,000 targets: a sources-by-targets table would take 2.5 GB
    import resource
    import time
    n = 50_000
    rare = [{"source_value": "s%d" % i, "target_values": ["t%d" % i, "t%d" % ((i * 7) % n)]} for i in range(n)]
    c = stored(CatCatDistributionConstraint, ["s", "t"], {"rare_combinations": rare})
    rng = np.random.default_rng(5)
    i, j = rng.integers(0, n, 4000), rng.integers(0, n, 4000)
    j[::2] = i[::2]                                              # half of them stored pairs
    payload = pd.DataFrame({"s": ["s%d" % k for k in i], "t": ["t%d" % k for k in j]})
    payload.loc[1::97, "s"] = None
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss    # kB
    start = time.perf_counter()
    marks = c.check_violations(payload.head(2))["k"].tolist()
    elapsed = time.perf_counter() - start
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak
    assert grown < 300_000 and elapsed < 5, (grown, elapsed)
    pairs = {(e["source_value"], t) for e in rare for t in e["target_values"]}
    plain = [(s, t) in pairs for s, t in zip(payload["s"], payload["t"])]
    assert marks == plain[:2] and marks[0]
    assert c.check_violations(payload)["k"].tolist() == plain and any(plain) and not all(plain)
