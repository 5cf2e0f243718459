# R's figures quoted in the README's guide, from R's survey package, on the
# guide's own design: examples/household_survey.csv, strata region, PSU
# village, weight weight, the number of villages in each region's frame as
# finite population correction.
#
# Run from the repository root:
#   Rscript tests/reference/readme_reference.R
# It writes tests/reference/readme_reference.json: for each print of the guide
# that quotes R, the printed expression and R's figures in the order quoted.
suppressPackageStartupMessages(library(survey))
library(jsonlite)
options(digits = 15)

hh <- read.csv("examples/household_survey.csv", stringsAsFactors = FALSE)
frame <- c(Coast = 120, Delta = 95, Highlands = 80, Lakes = 140, Plains = 110, Valley = 90)
hh$n_villages <- unname(frame[hh$region])
des <- svydesign(ids = ~village, strata = ~region, weights = ~weight, fpc = ~n_villages,
                 data = hh, nest = TRUE)
areas <- data.frame(area = c("urban", "rural"), Freq = c(60000, 90000))

# Post-stratified to the area totals: R linearises the adjustment.
ps <- postStratify(des, ~area, areas)
# The post-stratified weight taken as a fixed design weight.
hh$ps_wgt <- weights(ps)
fixed <- svydesign(ids = ~village, strata = ~region, weights = ~ps_wgt, fpc = ~n_villages,
                   data = hh, nest = TRUE)
# Stratified jackknife (JKn) replicates, then post-stratified with the weight.
jk <- as.svrepdesign(des, type = "JKn")
ps_jk <- postStratify(jk, ~area, areas)

# The replicate design built from the jackknife's replicate weights, with the
# degrees of freedom given as R's degf of the design.
repw <- weights(jk, type = "analysis")
rep_des <- svrepdesign(data = hh, weights = ~weight, repweights = repw, type = "other",
                       scale = 1, rscales = jk$rscales, combined.weights = TRUE,
                       degf = degf(des))
chi <- svychisq(~employment + area, rep_des, statistic = "F")

res <- list(
  list(print = 'ps.estimation.mean("income")',
       figures = c(SE(svymean(~income, fixed))[1], SE(svymean(~income, ps))[1])),
  list(print = 'ps_jk.estimation.mean("income")',
       figures = c(SE(svymean(~income, ps_jk))[1])),
  list(print = "table.stats.pearson_adj",
       figures = c(chi$statistic, chi$parameter[1], chi$parameter[2]))
)
res <- lapply(res, function(r) list(print = r$print, figures = I(unname(as.numeric(r$figures)))))
write_json(res, "tests/reference/readme_reference.json", digits = NA, auto_unbox = TRUE, pretty = TRUE)
