"""Generates examples/data/credit_applications.csv, the small tabular data set of the drift demo.

The label depends on the features through a noisy logistic score, so a simple client model is right for
most records but not for all of them. Run once; the csv is kept in the repository.
"""
import os

import numpy as np
import pandas as pd

SEED = 20240611
ROWS = 3000
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "credit_applications.csv")


def make(rows=ROWS, seed=SEED):
    rng = np.random.default_rng(seed)
    employment = rng.choice(["salaried", "self_employed", "unemployed", "retired"], rows, p=[0.6, 0.2, 0.1, 0.1])
    housing = rng.choice(["own", "rent", "free"], rows, p=[0.5, 0.4, 0.1])
    purpose = rng.choice(["car", "education", "furniture", "business", "repairs"], rows,
                         p=[0.35, 0.15, 0.2, 0.2, 0.1])
    history = rng.choice(["good", "fair", "poor"], rows, p=[0.55, 0.3, 0.15])
    age = np.clip(rng.normal(40, 12, rows), 19, 80).round().astype(int)
    age[employment == "retired"] = np.clip(age[employment == "retired"] + 22, 60, 85)
    income = np.round(rng.lognormal(10.6, 0.45, rows) * np.where(employment == "unemployed", 0.35, 1.0), -2)
    duration = rng.choice([6, 12, 18, 24, 36, 48, 60], rows)
    loan = np.round(np.clip(rng.gamma(2.0, 4000, rows) + duration * 120, 500, None), -1)
    dependents = rng.poisson(1.0, rows)

    z = (-2.6
         + 1.6 * (loan / income * 3)
         + 0.025 * (duration - 24)
         - 0.02 * (age - 40)
         + np.select([history == "poor", history == "fair"], [1.6, 0.6], 0.0)
         + np.select([employment == "unemployed", employment == "self_employed"], [1.2, 0.4], 0.0)
         + np.where(housing == "rent", 0.4, 0.0)
         + np.where(purpose == "business", 0.5, 0.0)
         + 0.15 * dependents
         + rng.normal(0, 1.0, rows))
    risk = np.where(1 / (1 + np.exp(-z)) > 0.5, "Risk", "No Risk")
    return pd.DataFrame({
        "age": age, "income": income, "loan_amount": loan, "duration_months": duration,
        "dependents": dependents, "employment": employment, "housing": housing, "purpose": purpose,
        "credit_history": history, "risk": risk,
    })


if __name__ == "__main__":
    df = make()
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    df.to_csv(OUT, index=False)
    print("wrote", OUT, df.shape, "Risk share %.2f" % (df["risk"] == "Risk").mean())
