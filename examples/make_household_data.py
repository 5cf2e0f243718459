"""Generate the small household survey shipped as examples/household_survey.csv.

A stratified two-stage sample: 6 regions (strata), 4 to 6 villages (PSUs) per
region, 8 to 12 households per village. Re-running it rewrites the same file.
"""

from pathlib import Path

import numpy as np
import polars as pl

rng = np.random.default_rng(2024)
rows = []
regions = ["Coast", "Delta", "Highlands", "Lakes", "Plains", "Valley"]
for region in regions:
    n_villages = int(rng.integers(4, 7))
    region_effect = rng.normal(0, 0.25)
    for v in range(1, n_villages + 1):
        urban = "urban" if rng.random() < 0.35 else "rural"
        village_effect = rng.normal(0, 0.2)
        n_hh = int(rng.integers(8, 13))
        weight = round(float(rng.uniform(80, 160)) * (1.6 if urban == "rural" else 1.0), 2)
        for h in range(1, n_hh + 1):
            size = int(rng.integers(1, 9))
            base = 9.6 + region_effect + village_effect + (0.35 if urban == "urban" else 0.0)
            income = round(float(np.exp(base + rng.normal(0, 0.45))), 0)
            owns = int(rng.random() < (0.75 if urban == "rural" else 0.45))
            employment = rng.choice(["employed", "unemployed", "inactive"], p=[0.62, 0.1, 0.28])
            rows.append(
                {
                    "region": region,
                    "village": v,
                    "household": f"{region[:2].upper()}{v:02d}{h:02d}",
                    "area": urban,
                    "weight": weight,
                    "hh_size": size,
                    "income": income,
                    "expenditure": round(income * float(rng.uniform(0.55, 0.95)), 0),
                    "owns_home": owns,
                    "employment": str(employment),
                }
            )

out = Path(__file__).with_name("household_survey.csv")
pl.DataFrame(rows, infer_schema_length=None).write_csv(out)
print(f"wrote {len(rows)} households to {out}")
