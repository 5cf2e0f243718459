# Reference numbers for the shares and weighted counts of a factor (svymean and
# svytotal of factor(y)) and for t-tests in every domain that can be tested,
# on the household design (Taylor) and its stratified jackknife, from R's
# survey package.
# Run from this folder:  Rscript factor_requests_reference.R
# Reads ../../examples/household_survey.csv; writes factor_requests_reference.json.
# The replicate design is the stratified jackknife (JKn) of the household
# design (strata region, PSUs village), as orvan's create_jk_wgts builds it.
# The t-test domains are the regions with two changes: in "Coast" every
# household is put in the group "urban" (the domain lacks the group "rural"),
# and the households of village 1 of "Delta" form a domain of their own,
# "Solo" (one PSU). Those two domains have no test here; the others do.
suppressPackageStartupMessages({library(survey); library(jsonlite)})
options(digits = 17)
hh <- read.csv("../../examples/household_survey.csv")
hh$grp <- ifelse(hh$region == "Coast", "urban", hh$area)
hh$dom <- ifelse(hh$region == "Delta" & hh$village == 1, "Solo", hh$region)
des <- svydesign(ids = ~village, strata = ~region, weights = ~weight, data = hh, nest = TRUE)
jk <- as.svrepdesign(des, type = "JKn")

by_rows <- function(b, k) {
  est <- as.matrix(b[, 1 + seq_len(k)])
  se <- as.matrix(b[, 1 + k + seq_len(k)])
  list(domains = as.character(b[[1]]), est = as.vector(t(est)), se = as.vector(t(se)))
}

factor_numbers <- function(d, var) {
  f <- as.formula(paste0("~factor(", var, ")"))
  m <- svymean(f, d)
  t <- svytotal(f, d)
  ci <- confint(t, df = degf(d))
  bm <- svyby(f, ~area, d, svymean)
  bt <- svyby(f, ~area, d, svytotal)
  k <- length(coef(m))
  list(
    levels = sub(paste0("factor\\(", var, "\\)"), "", names(coef(m))),
    share = list(est = unname(coef(m)), se = unname(SE(m))),
    count = list(est = unname(coef(t)), se = unname(SE(t)), lci = unname(ci[, 1]), uci = unname(ci[, 2])),
    # by area: one row per domain and level, domains first (the estimates, then their SEs, in bm's columns)
    share_by = by_rows(bm, k),
    count_by = by_rows(bt, k)
  )
}

group_test <- function(d) {
  m <- svyby(~income, ~grp, d, svymean, covmat = TRUE)
  v <- vcov(m)
  diff <- unname(coef(m)[1] - coef(m)[2])                    # rural - urban
  se_diff <- sqrt(v[1, 1] + v[2, 2] - 2 * v[1, 2])
  list(levels = as.character(m$grp), est = unname(coef(m)), se = unname(SE(m)),
       diff = diff, se_diff = se_diff, t = diff / se_diff)
}

tests_by_domain <- function(d) {
  doms <- sort(unique(hh$dom))
  testable <- setdiff(doms, c("Coast", "Solo"))
  b <- svyby(~income, ~dom, d, svymean)
  list(
    domains = testable,
    two_group = lapply(testable, function(r) group_test(subset(d, dom == r))),
    one_group = list(mean_h0 = 20000, domains = as.character(b$dom), est = unname(coef(b)), se = unname(SE(b)),
                     t = unname((coef(b) - 20000) / SE(b)))
  )
}

out <- list()
out$degf <- list(taylor = degf(des), jackknife = degf(jk))
out$taylor <- list(employment = factor_numbers(des, "employment"), hh_size = factor_numbers(des, "hh_size"),
                   ttest = tests_by_domain(des))
out$jackknife <- list(employment = factor_numbers(jk, "employment"), hh_size = factor_numbers(jk, "hh_size"),
                      ttest = tests_by_domain(jk))
writeLines(toJSON(out, digits = NA, auto_unbox = TRUE, pretty = TRUE), "factor_requests_reference.json")
