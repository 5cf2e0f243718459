"""Example analysis with orvan: a stratified cluster sample of households.

The sample (examples/household_survey.csv) was drawn in six regions (strata);
in each region villages were selected (primary sampling units) and households
interviewed in them; `weight` is each household's sampling weight. We estimate
the mean household income and the share of home owners and of each employment
status, for the whole population and by area (urban or rural), with
Taylor-linearised standard errors, confidence limits and design effects.
"""

from pathlib import Path

import polars as pl

import orvan
from orvan import Design, Sample

DATA = Path(__file__).with_name("household_survey.csv")


def main() -> None:
    print(f"orvan {orvan.__version__}")
    households = pl.read_csv(DATA)
    design = Design(stratum="region", psu="village", wgt="weight")
    sample = Sample(households, design)
    est = sample.estimation

    print(f"\n{households.height} households in {households['region'].n_unique()} regions")
    print(est.mean("income", deff=True))
    print(est.mean("income", by="area", deff=True))
    print(est.prop("owns_home", by="area"))
    print(est.prop("employment"))
    print(est.ratio("expenditure", "income", by="area"))
    print(est.median("income"))


if __name__ == "__main__":
    main()
