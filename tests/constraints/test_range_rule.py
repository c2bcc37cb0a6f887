"""The learnt ranges describe where training values lie: unchanged data passes, moved data is flagged.

The census-like frame has the shapes that break a quartile fence: a column concentrated on one value
(weekly hours, mostly 40), zero-inflated columns (capital gains and losses), skewed and heavy-tailed columns
(age, a sampling weight), categories with a long tail and strongly associated category pairs.
"""
import json

import numpy as np
import pandas as pd
import pytest

from service.core.constraints import util
from service.core.constraints.column import DataColumn
from service.core.constraints.constants import ColumnType
from service.core.constraints.manager import DataConstraintMgr

CATEGORICAL = ["workclass", "marital_status", "occupation", "relationship", "race", "sex", "native_country"]


def census_like(rows=45000, seed=20261214):
    rng = np.random.default_rng(seed)

    def pick(names, weights):
        w = np.asarray(weights, float)
        return rng.choice(names, rows, p=w / w.sum())

    age = np.clip(np.round(17 + rng.gamma(2.2, 9.0, rows)), 17, 90).astype(int)
    age[rng.random(rows) < 0.003] = 90  # a top-coded mass at the real extreme
    hours = np.where(rng.random(rows) < 0.47, 40, np.clip(np.round(rng.normal(40, 12, rows)), 1, 99)).astype(int)
    gain = np.where(rng.random(rows) < 0.92, 0, np.minimum(np.round(rng.lognormal(8.3, 1.0, rows)), 99999))
    gain[rng.random(rows) < 0.005] = 99999
    loss = np.where(rng.random(rows) < 0.953, 0, np.clip(np.round(rng.normal(1900, 350, rows)), 0, 4356))
    weight = np.round(rng.lognormal(12.0, 0.55, rows)).astype(int)
    edu = rng.choice(np.arange(1, 17), rows, p=np.r_[1, 2, 4, 8, 6, 12, 14, 5, 130, 90, 16, 13, 66, 22, 7, 4] / 400)
    workclass = pick(["Private", "Self-emp-not-inc", "Local-gov", "State-gov", "Self-emp-inc", "Federal-gov",
                      "Without-pay"], [70, 8, 6.4, 4, 3.5, 3, 0.05])
    occupation = pick(["Prof-specialty", "Craft-repair", "Exec-managerial", "Adm-clerical", "Sales",
                       "Other-service", "Machine-op-inspct", "Transport-moving", "Handlers-cleaners",
                       "Farming-fishing", "Tech-support", "Protective-serv", "Priv-house-serv", "Armed-Forces"],
                      [12.6, 12.5, 12.4, 11.5, 11.3, 10.1, 6.2, 4.9, 4.2, 3.1, 2.9, 2, 0.5, 0.03])
    relationship = pick(["Husband", "Not-in-family", "Own-child", "Unmarried", "Wife", "Other-relative"],
                        [40, 25.5, 15.5, 10.5, 4.8, 3])
    race = pick(["White", "Black", "Asian-Pac-Islander", "Amer-Indian-Eskimo", "Other"], [85.4, 9.6, 3.1, 1, 0.8])
    country = pick(["United-States", "Mexico", "Philippines", "Germany", "Canada"] + ["c%02d" % i for i in range(30)],
                   [91, 2, 0.6, 0.4, 0.4] + list(np.geomspace(0.3, 0.002, 30)))
    # Relationship decides sex and marital status but for a few odd records: rare combinations exist.
    odd = rng.random(rows) < 0.0005
    married = np.isin(relationship, ["Husband", "Wife"])
    sex = np.where(relationship == "Husband", np.where(odd, "Female", "Male"),
                   np.where(relationship == "Wife", np.where(odd, "Male", "Female"), pick(["Male", "Female"], [6, 4])))
    marital = np.where(married & ~odd, "Married-civ-spouse",
                       pick(["Never-married", "Divorced", "Separated", "Widowed", "Married-spouse-absent"],
                            [33, 13.6, 3.1, 3.1, 1.3]))
    age[relationship == "Own-child"] = np.clip(age[relationship == "Own-child"] - 15, 17, 90)
    return pd.DataFrame({"age": age, "workclass": workclass, "weight": weight, "education_num": edu,
                         "marital_status": marital, "occupation": occupation, "relationship": relationship,
                         "race": race, "sex": sex, "capital_gain": gain, "capital_loss": loss,
                         "hours_per_week": hours, "native_country": country})


def flag_marks(constraints, records):
    """The result frame of all checks of `records`: one column per constraint that flagged any record."""
    payload = records.reset_index(drop=True)
    payload.insert(0, "scoring_id", ["r%d" % i for i in range(len(payload))])
    result = payload[["scoring_id"]].copy()
    for ctr in constraints.constraints.values():
        ctr.check_violations(payload, result)
    return result.drop(columns="scoring_id").notna()


@pytest.fixture(scope="module")
def census():
    frame = census_like()
    train, held_out = frame.iloc[:30000], frame.iloc[30000:]
    learnt = DataConstraintMgr().learn_constraints(train, list(frame.columns), CATEGORICAL, progress_bar=False)
    return train, held_out, learnt


def test_every_kind_is_learnt(census):
    names = {c.name.value for c in census[2].constraints.values()}
    assert names == {"numeric_distribution_constraint", "categorical_distribution_constraint",
                     "catcat_distribution_constraint", "catnum_distribution_constraint"}


def test_held_out_split_passes_and_training_values_stay_inside(census):
    train, held_out, learnt = census
    assert flag_marks(learnt, held_out).any(axis=1).mean() <= 0.01
    by_kind = flag_marks(learnt, train)
    ranges = [c.id for c in learnt.constraints.values()
              if c.name.value in ("numeric_distribution_constraint", "catnum_distribution_constraint")]
    assert not by_kind.reindex(columns=ranges, fill_value=False).any(axis=None)


def test_moved_records_and_unseen_categories_are_flagged(census):
    train, held_out, learnt = census
    moved = held_out.copy()
    moved["age"] += 45
    moved["hours_per_week"] *= 3
    moved.loc[moved.index[::10], "occupation"] = "Astronaut"
    flagged = flag_marks(learnt, moved).any(axis=1).to_numpy()
    far = ((moved["age"] > train["age"].max() * 1.2) | (moved["hours_per_week"] > train["hours_per_week"].max() * 1.2)
           | (moved["occupation"] == "Astronaut")).to_numpy()
    assert far.mean() > 0.8 and flagged[far].all()


def fitted(values):
    s = pd.Series(values, dtype=float)
    with np.errstate(invalid="ignore"):  # quartiles of infinities
        quartiles = s.quantile([0.25, 0.5, 0.75]).tolist()
    return util.get_best_distribution(util.remove_outliers(s, quartiles))


@pytest.mark.parametrize("column", ["hours_per_week", "capital_gain", "capital_loss", "weight", "age"])
def test_range_spans_the_whole_column(column):
    values = census_like(rows=20000)[column]
    dist = fitted(values)
    assert dist["min"] <= values.min() and values.max() <= dist["max"]
    assert dist["max"] - dist["min"] <= 1.5 * (values.max() - values.min())  # and not much more
    col = DataColumn(column, ColumnType.NUMERIC_CONTINUOUS)
    col.compute_stats(values.to_frame())
    assert (col.min, col.max, col.count_actual) == (values.min(), values.max(), len(values))
    assert col.mean == pytest.approx(values.mean())


@pytest.mark.parametrize("values, inside, outside", [
    # A gross outlier in a large sample is removed; an infinite value is ignored, not a range of everything.
    (list(range(18, 91)) * 50 + [1e9], [18, 90], [200, 1e9]),
    (list(range(18, 91)) * 50 + [np.inf, -np.inf], [18, 90], [200, -100]),
    # A zero-inflated column keeps its few non-zero values beside the zeros.
    ([0.0] * 5000 + [-0.0] * 10 + [150.0, 2000.0, 7000.0], [0, 7000], [-20000, 30000]),
    # Values near the float limits give a finite range that still holds them.
    ([-1.7e308, 0.0, 1.7e308], [-1.7e308, 1.7e308], [np.inf, -np.inf]),
    ([1.7e308, 1.79e308], [1.75e308], [1e308, np.inf]),
    # One value: a tenth of it either side.
    ([40.0] * 100, [37.0, 43.0], [30.0, 50.0]),
    ([0.0] * 100, [0.0], [1e-9, -1e-9]),
])
def test_fit_edge_cases(values, inside, outside):
    dist = fitted(values)
    assert list(dist) == ["name", "min", "max"] and dist["name"] == "range"
    assert json.loads(json.dumps(dist, allow_nan=False)) == dist
    assert [util.is_distribution_outlier(v, dist) for v in inside] == [False] * len(inside)
    assert [util.is_distribution_outlier(v, dist) for v in outside] == [True] * len(outside)


def test_no_finite_value_fits_nothing():
    assert fitted([np.inf, -np.inf, np.inf]) is None
    assert len(util.remove_outliers(pd.Series([np.inf, np.nan]), [0, 0, 0])) == 0
