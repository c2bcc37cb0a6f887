"""The batch category checks remember lookups by text and by object while they walk a payload column; Python code
run by the lookups (a stored value's or an element's ==) may replace records of that very column. What was
remembered must stay valid: no read of a freed text, no answer handed to a new object at a reused address."""
import numpy as np
import pandas as pd

from vantor_kelmo_utils.drift.batch.constraints.pairspread import CatCatDistributionConstraint


def fresh(text):
    """A new str object equal to `text`, held only by the column it goes into."""
    return "".join([text[:1], text[1:]])


def stored_pairs(rare):
    c = CatCatDistributionConstraint()
    c.from_json({"name": c.name.value, "id": "k", "kind": c.kind.value, "columns": ["s", "t"],
                 "content": {"rare_combinations": rare}})
    return c


def test_an_element_that_replaces_a_remembered_record():
    class Never:
        """A stored source value compared by Python equality: equal to nothing."""
        def __eq__(self, other):
            return False
        __hash__ = object.__hash__

    class Replacer:
        """A payload element whose == drops record 0, whose text the check has already remembered."""
        def __eq__(self, other):
            payload["s"].values[0] = None
            return False
        __hash__ = object.__hash__

    c = stored_pairs([{"source_value": Never(), "target_values": ["y"]},
                      {"source_value": "src-b", "target_values": ["y"]}])
    payload = pd.DataFrame({"s": np.array([fresh("src-b"), Replacer(), fresh("src-b"), fresh("src-b"), "a"],
                                          dtype=object),
                            "t": ["y", "y", "y", "x", "y"]})
    out = c.check_violations(payload)
    # record 0 was judged before it was replaced; records 2 and 3 are looked up by their own text
    assert out["k"].tolist() == [True, False, True, False, False]
