"""Generates examples/data/loan_fairness.csv, the small data set of the indirect-bias demo road.

Loan decisions with a protected attribute, sex, that the model never sees, but that some of its inputs
mirror: weekly working hours and occupation differ by sex, age and savings do not. The decision depends on
hours, income and savings, so the groups end up with different outcomes through the proxies. Run once;
the csv is kept in the repository.
"""
import os

import numpy as np
import pandas as pd

SEED = 20240612
ROWS = 2000
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "loan_fairness.csv")


def make(rows=ROWS, seed=SEED):
    rng = np.random.default_rng(seed)
    sex = rng.choice(["male", "female"], rows, p=[0.58, 0.42])
    female = sex == "female"
    hours = np.where(female, rng.normal(27, 5, rows), rng.normal(42, 5, rows)).round().clip(8, 70).astype(int)
    occupation = np.where(female, rng.choice(["nurse", "teacher", "clerk", "engineer"], rows, p=[0.42, 0.33, 0.15, 0.1]),
                          rng.choice(["driver", "engineer", "clerk", "teacher"], rows, p=[0.4, 0.35, 0.15, 0.1]))
    age = rng.integers(19, 66, rows)
    savings = np.round(rng.gamma(2.0, 3.0, rows), 1)  # thousands
    income = np.round(hours * rng.normal(0.9, 0.12, rows), 1)  # thousands a year
    z = -3.0 + 0.06 * hours + 0.03 * income + 0.08 * savings + rng.normal(0, 0.8, rows)
    outcome = np.where(z > 0, "granted", "denied")
    return pd.DataFrame({"sex": sex, "age": age, "hours_per_week": hours, "income": income, "savings": savings,
                         "occupation": occupation, "outcome": outcome})


if __name__ == "__main__":
    df = make()
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    df.to_csv(OUT, index=False)
    print("wrote", OUT, df.shape, "granted share %.2f" % (df["outcome"] == "granted").mean())
