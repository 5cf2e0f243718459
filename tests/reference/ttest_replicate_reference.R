# Reference numbers for design-based t-tests on a jackknife replicate design,
# from R's survey package.
# Run from this folder:  Rscript ttest_replicate_reference.R
# Reads ../../examples/household_survey.csv; writes ttest_replicate_reference.json.
# The replicate design is the stratified jackknife (JKn) of the household
# design (strata region, PSUs village), as orvan's create_jk_wgts builds it.
suppressPackageStartupMessages({library(survey); library(jsonlite)})
options(digits = 17)
hh <- read.csv("../../examples/household_survey.csv")
des <- svydesign(ids = ~village, strata = ~region, weights = ~weight, data = hh, nest = TRUE)
jk <- as.svrepdesign(des, type = "JKn")

group_test <- function(d) {
  m <- svyby(~income, ~area, d, svymean, covmat = TRUE)
  v <- vcov(m)
  diff <- unname(coef(m)[1] - coef(m)[2])                    # rural - urban
  se_diff <- sqrt(v[1, 1] + v[2, 2] - 2 * v[1, 2])
  tt <- svyttest(income ~ area, d)
  list(levels = as.character(m$area), est = unname(coef(m)), se = unname(SE(m)),
       diff = diff, se_diff = se_diff, t = diff / se_diff,
       r_t = unname(tt$statistic), r_df = unname(tt$parameter))
}

out <- list()
out$degf <- degf(jk)
out$two_group <- group_test(jk)
m <- svymean(~income, jk)
out$one_group <- list(mean_h0 = 20000, est = unname(coef(m)), se = unname(SE(m)),
                      t = unname((coef(m) - 20000) / SE(m)))
# one test per domain: the domain's rows, the whole design in the variance
b <- svyby(~income, ~region, jk, svymean)
out$one_group_by <- list(mean_h0 = 20000, domains = as.character(b$region), est = unname(coef(b)),
                         se = unname(SE(b)), t = unname((coef(b) - 20000) / SE(b)))
doms <- sort(unique(hh$region))
out$two_group_by <- list(domains = doms, tests = lapply(doms, function(r) group_test(subset(jk, region == r))))
writeLines(toJSON(out, digits = NA, auto_unbox = TRUE, pretty = TRUE), "ttest_replicate_reference.json")
