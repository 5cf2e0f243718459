# Reference numbers for the finite population correction of orvan's Sample,
# from R's survey package (fpc given as population size).
#
# Run from the repository root:
#   Rscript tests/reference/sample_fpc_reference.R
# It writes tests/reference/sample_fpc_reference.json holding the data and the
# numbers (PSU numbers repeat across strata, hence nest = TRUE): per-stratum factors 1 - n_h/N_h and the standard errors of a mean
# and a total with and without the correction.
suppressPackageStartupMessages(library(survey))
library(jsonlite)
options(digits = 15)

# Stratified two-stage sample. N holds the number of PSUs in the population of
# the row's stratum; stratum C has all of its PSUs in the sample (factor 0).
strat <- data.frame(
  st  = c("A","A","A","A","A","A","A", "B","B","B","B", "C","C","C","C","C","C","C","C"),
  psu = c(1,1,2,2,2,3,3,             1,1,2,2,         1,1,2,3,3,4,4,4),
  w   = c(2.5,2.5,3,3,3,1.5,1.5,     4,4,6,6,         1,1.2,1.1,1,1,0.9,0.9,1),
  N   = c(10,10,10,10,10,10,10,      5,5,5,5,         4,4,4,4,4,4,4,4),
  y   = c(3.1,4.2,5.5,2.2,3.9,6.1,4.4, 7.7,8.1,5.2,6.6, 1.5,2.2,3.3,2.8,1.9,4.1,3.6,2.5)
)
d1 <- svydesign(ids = ~psu, strata = ~st, weights = ~w, fpc = ~N, nest = TRUE, data = strat)
d1_nofpc <- svydesign(ids = ~psu, strata = ~st, weights = ~w, nest = TRUE, data = strat)
m1 <- svymean(~y, d1); t1 <- svytotal(~y, d1)
m1n <- svymean(~y, d1_nofpc); t1n <- svytotal(~y, d1_nofpc)
nh <- tapply(strat$psu, strat$st, function(p) length(unique(p)))
Nh <- tapply(strat$N, strat$st, unique)

# Simple random sample without PSUs or strata; N is the population row count.
srs <- data.frame(
  y = c(12.5, 9.1, 14.2, 11.0, 8.7, 13.3, 10.4, 12.9),
  w = rep(50 / 8, 8),
  N = rep(50, 8)
)
d2 <- svydesign(ids = ~1, weights = ~w, fpc = ~N, data = srs)
m2 <- svymean(~y, d2)

# Cluster sample without strata; N is the population number of PSUs.
clu <- data.frame(
  psu = c(1,1,2,2,2,3,4,4,5,5),
  w   = c(4,4,4,4,4,4,4,4,4,4),
  N   = rep(20, 10),
  y   = c(1.0,2.0,2.5,3.5,3.0,5.0,4.0,4.5,2.0,1.5)
)
d3 <- svydesign(ids = ~psu, weights = ~w, fpc = ~N, data = clu)
m3 <- svymean(~y, d3)

out <- list(
  stratified = list(
    data = as.list(strat),
    factors = as.list(1 - nh / Nh),
    mean = unname(coef(m1)), mean_se = as.numeric(SE(m1)),
    total = unname(coef(t1)), total_se = as.numeric(SE(t1)),
    mean_se_nofpc = as.numeric(SE(m1n)), total_se_nofpc = as.numeric(SE(t1n))
  ),
  srs = list(
    data = as.list(srs), factor = 1 - 8 / 50,
    mean = unname(coef(m2)), mean_se = as.numeric(SE(m2))
  ),
  cluster = list(
    data = as.list(clu), factor = 1 - 5 / 20,
    mean = unname(coef(m3)), mean_se = as.numeric(SE(m3))
  )
)
writeLines(toJSON(out, digits = NA, auto_unbox = TRUE, pretty = TRUE),
           "tests/reference/sample_fpc_reference.json")
