"""Constraints of each in-memory kind built from a stored dictionary, for the checks' tests."""
from service.core.constraints.labelspread import CategoricalDistributionConstraint
from service.core.constraints.pairspread import CatCatDistributionConstraint
from service.core.constraints.splitspread import CategoricalNumericDistributionConstraint
from service.core.constraints.valuespread import NumericDistributionConstraint


def rng_desc(lo, hi):
    return {"name": "range", "min": lo, "max": hi}


def catnum(distribution, src="s", trgt="t"):
    c = CategoricalNumericDistributionConstraint()
    c.from_json({"id": "cn", "kind": "two_column", "columns": [src, trgt],
                 "content": {"source_column": src, "target_column": trgt, "distribution": distribution}})
    return c


def catcat(rare):
    c = CatCatDistributionConstraint()
    c.from_json({"id": "cc", "kind": "two_column", "columns": ["s", "t"],
                 "content": {"source_column": "s", "target_column": "t", "rare_combinations": rare}})
    return c


def categorical(frequencies):
    c = CategoricalDistributionConstraint()
    c.from_json({"id": "cd", "kind": "single_column", "columns": ["c"],
                 "content": {"frequency_distribution": frequencies}})
    return c


def numeric(distribution):
    c = NumericDistributionConstraint()
    c.from_json({"id": "nd", "kind": "single_column", "columns": ["x"], "content": {"distribution": distribution}})
    return c
