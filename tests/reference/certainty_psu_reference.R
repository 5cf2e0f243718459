# A certainty PSU: the household survey with Coast reduced to its village 1,
# and Coast's frame holding that one village (population size 1), the other
# regions their numbers of villages in the frame. R's survey package takes a
# stratum whose only PSU is its whole population as contributing no variance
# (no lonely-PSU rule is needed).
#
# Run from the repository root:
#   Rscript tests/reference/certainty_psu_reference.R
# It writes tests/reference/certainty_psu_reference.json.
suppressPackageStartupMessages(library(survey))
library(jsonlite)
options(digits = 15)

hh <- read.csv("examples/household_survey.csv", stringsAsFactors = FALSE)
hh <- hh[hh$region != "Coast" | hh$village == 1, ]
frame <- c(Coast = 1, Delta = 95, Highlands = 80, Lakes = 140, Plains = 110, Valley = 90)
hh$n_villages <- unname(frame[hh$region])
des <- svydesign(ids = ~village, strata = ~region, weights = ~weight, fpc = ~n_villages,
                 data = hh, nest = TRUE)
m <- svymean(~income, des)
t <- svytotal(~hh_size, des)
res <- list(
  mean_income = list(est = unname(coef(m)), se = unname(SE(m))[1]),
  total_hh_size = list(est = unname(coef(t)), se = unname(SE(t))[1]),
  df = degf(des)
)
write_json(res, "tests/reference/certainty_psu_reference.json", digits = NA, auto_unbox = TRUE, pretty = TRUE)
