"""Indirect bias, as the fairness runtime would run it on loan decisions.

The protected attribute (sex) is not a model input, but other inputs can stand in for it. The road:
1. find the attributes that correlate with sex;
2. map the majority and minority groups onto their value groups;
3. store both in the fairness configuration and run the configuration checks;
4. compute how granted and denied decisions spread over those values in each group, and print a table.
"""
import os

import pandas as pd
from tabulate import tabulate

from service.runtime.indirect_bias.utils.chartmate import MappingUtil
from service.runtime.indirect_bias.utils.kinfinder import CoRelationsUtil
from service.runtime.indirect_bias.utils.proxytilt import IndirectBiasUtil

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data", "loan_fairness.csv")
PROTECTED, LABEL = "sex", "outcome"
MAJORITY, MINORITY = ["male"], ["female"]
INPUTS = {"class_label": LABEL, "favourable_class": ["granted"], "unfavourable_class": ["denied"]}
SUBSCRIPTION = {"entity": {"asset_properties": {"output_data_schema": {"fields": [
    {"name": "age", "metadata": {"modeling_role": "feature"}},
    {"name": PROTECTED, "metadata": {"modeling_role": "meta-field"}},
]}}}}


def new_config():
    return {"parameters": {"features": [
        {"feature": PROTECTED, "majority": list(MAJORITY), "minority": list(MINORITY)},
        {"feature": "age", "majority": [[26, 65]], "minority": [[18, 25]]},
    ]}}


def shown(value):
    return IndirectBiasUtil.get_formatted_range(value) if isinstance(value, list) else str(value)


def run(data_path=DATA):
    data = pd.read_csv(data_path)
    print("Data set: %d loan decisions, protected attribute '%s' (not a model input)" % (len(data), PROTECTED))

    found = CoRelationsUtil.find_co_related_attributes(data, PROTECTED, LABEL)
    print("Correlated attributes: " + (", ".join("%s (%.4f)" % (e["feature"], e["correlation_value"])
                                                 for e in found) or "none"))
    names = CoRelationsUtil.get_co_related_attributes_list(found)
    majority, minority = MappingUtil.get_indirect_majority_minority_for_categorical_attr(
        data, PROTECTED, names, MAJORITY, MINORITY)

    config = new_config()
    needed = IndirectBiasUtil.process_indirect_bias(config, SUBSCRIPTION)
    entry = IndirectBiasUtil.get_feature_details(PROTECTED, config["parameters"]["features"])
    entry.update(correlated_attributes=found, correlated_majority=majority, correlated_minority=minority)
    after = IndirectBiasUtil.process_indirect_bias(config, SUBSCRIPTION)
    print("Processing needed: before storing the mapping %s, after %s; protected attributes: %s"
          % (needed, after, config["parameters"]["protected_attributes"]))
    resubmitted = new_config()
    changed = IndirectBiasUtil.is_protected_attr_config_modified(config["parameters"], resubmitted["parameters"],
                                                                 ["sex"])
    carried = IndirectBiasUtil.does_correlation_information_exist(resubmitted["parameters"]["features"][0])
    print("Resubmitted configuration changed: %s; correlation information carried over: %s" % (changed, carried))
    print("Skip perturbation of '%s': %s" % (PROTECTED, IndirectBiasUtil.skip_perturbation(config, PROTECTED)))

    rows = []
    for side, groups, is_majority in (("majority", MAJORITY, True), ("minority", MINORITY, False)):
        for group in groups:
            dist = IndirectBiasUtil.compute_correlated_attr_distribution(data, config, INPUTS, PROTECTED, group,
                                                                         is_majority)
            for attribute, records in dist.items():
                by_value = {}
                for r in records:
                    key = shown(r["correlated_feature_value"])
                    row = by_value.setdefault(key, {"pct": r["total_rows_percent"], "granted": 0, "denied": 0})
                    row[r["label"]] += r["count"]
                for value, row in by_value.items():
                    total = row["granted"] + row["denied"]
                    rows.append([attribute, value, "%s (%s)" % (group, side), "%.0f%%" % row["pct"], row["granted"],
                                 row["denied"], "%.2f" % (row["granted"] / total if total else 0.0)])
    print(tabulate(rows, headers=["attribute", "value", "group", "of group", "granted", "denied", "granted share"]))
    return rows


if __name__ == "__main__":
    run()
