# Reference numbers for jackknife weights built on a design with a population
# size, from R's survey package.
#
# Run from the repository root:
#   Rscript tests/reference/jackknife_fpc_reference.R
# It reads tests/reference/jackknife_fpc_data.csv (8 strata of 3 PSUs, N the
# number of PSUs in the stratum's population) and writes
# tests/reference/jackknife_fpc_reference.json: the Taylor standard error of
# the mean of y with the correction, and the JKn replicate scales and standard
# errors of as.svrepdesign with and without the correction; then the same for
# an unstratified cluster sample (JK1).
suppressPackageStartupMessages(library(survey))
library(jsonlite)
options(digits = 15)

d <- read.csv("tests/reference/jackknife_fpc_data.csv")
des <- svydesign(ids = ~psu, strata = ~st, weights = ~w, fpc = ~N, data = d)
des_nofpc <- svydesign(ids = ~psu, strata = ~st, weights = ~w, data = d)
jk <- as.svrepdesign(des, type = "JKn")
jk_nofpc <- as.svrepdesign(des_nofpc, type = "JKn")

# Unstratified: the first 4 strata's PSUs as one cluster sample of 12 PSUs
# from a population of 40.
u <- d[d$st <= 4, ]
u$N1 <- 40
des1 <- svydesign(ids = ~psu, weights = ~w, fpc = ~N1, data = u)
jk1 <- as.svrepdesign(des1, type = "JK1")

out <- list(
  taylor_mean_se = unname(SE(svymean(~y, des))[1]),
  jkn_rscales = unname(jk$rscales),
  jkn_mean_se = unname(SE(svymean(~y, jk))[1]),
  jkn_mean_se_nofpc = unname(SE(svymean(~y, jk_nofpc))[1]),
  jk1_scale = jk1$scale,
  jk1_rscales = unname(jk1$rscales),
  jk1_mean_se = unname(SE(svymean(~y, jk1))[1])
)
writeLines(toJSON(out, digits = NA, auto_unbox = TRUE, pretty = TRUE), "tests/reference/jackknife_fpc_reference.json")
