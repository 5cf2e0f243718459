# Reference numbers for the replicate-weight road (weights created from the design,
# then estimated), from R's survey package.
# Run from this folder:  Rscript integration_replicate_reference.R
# Reads ../../examples/household_survey.csv; writes integration_replicate_data.csv
# (the data, with a unique cluster id and BRR pairs) and integration_replicate_reference.json.
suppressPackageStartupMessages({library(survey); library(jsonlite)})
options(digits = 17)
d <- read.csv("../../examples/household_survey.csv", stringsAsFactors = FALSE)
d <- d[, c("region", "village", "area", "weight", "hh_size", "income", "expenditure",
           "owns_home", "employment")]
# A cluster id unique over the whole sample, and BRR pseudo-strata of two villages each.
d$cluster <- sprintf("%s-%d", d$region, d$village)
d$pair <- sprintf("%s-%d", d$region, (d$village + 1) %/% 2)
d$half <- ifelse(d$village %% 2 == 1, 1L, 2L)
write.csv(d, "integration_replicate_data.csv", row.names = FALSE)

pack <- function(est) list(est = unname(coef(est)), se = unname(SE(est)))

one_design <- function(des) {
  out <- list()
  out$mean <- pack(svymean(~income, des))
  out$total <- pack(svytotal(~income, des))
  r <- svyratio(~expenditure, ~income, des)
  out$ratio <- list(est = unname(coef(r)), se = unname(SE(r)))
  # levels in sorted order: employed, inactive, unemployed
  out$prop <- pack(svymean(~factor(employment), des))
  b <- svyby(~income, ~area, des, svymean)
  out$mean_by <- list(domains = as.character(b$area), est = unname(coef(b)), se = unname(SE(b)))
  bt <- svyby(~income, ~area, des, svytotal)
  out$total_by <- list(domains = as.character(bt$area), est = unname(coef(bt)), se = unname(SE(bt)))
  bp <- svyby(~factor(employment), ~area, des, svymean)
  # rows: domains; columns: employed, inactive, unemployed
  out$prop_by <- list(domains = as.character(bp$area),
                      est = unname(as.matrix(coef(bp))), se = unname(as.matrix(SE(bp))))
  out
}

strat <- svydesign(ids = ~village, strata = ~region, weights = ~weight, data = d, nest = TRUE)
unstrat <- svydesign(ids = ~cluster, weights = ~weight, data = d)
paired <- svydesign(ids = ~half, strata = ~pair, weights = ~weight, data = d, nest = TRUE)
jkn <- as.svrepdesign(strat, type = "JKn")
# BRR over 15 pairs uses 16 replicates. Balanced matrices of one order give the same
# variance of a total but not of a mean or a ratio, so the Sylvester matrix of order
# 16 (the one orvan builds) is passed; the R default matrix is kept for totals.
sylv16 <- matrix(1)
for (i in 1:4) sylv16 <- rbind(cbind(sylv16, sylv16), cbind(sylv16, -sylv16))
designs <- list(
  JKn = jkn,
  JKn_estimate = as.svrepdesign(strat, type = "JKn", mse = TRUE),
  JK1 = as.svrepdesign(unstrat, type = "JK1"),
  BRR = as.svrepdesign(paired, type = "BRR", hadamard.matrix = sylv16 > 0),
  Fay = as.svrepdesign(paired, type = "Fay", fay.rho = 0.3, hadamard.matrix = sylv16 > 0)
)
res <- lapply(designs, one_design)
res$BRR_default_matrix <- list(
  total = pack(svytotal(~income, as.svrepdesign(paired, type = "BRR"))),
  total_fay = pack(svytotal(~income, as.svrepdesign(paired, type = "Fay", fay.rho = 0.3))))
res$meta <- list(survey_version = as.character(packageVersion("survey")),
                 jkn_rscales = unname(jkn$rscales), jkn_scale = jkn$scale,
                 brr_n_reps = ncol(designs$BRR$repweights))
# Post-stratification of the JKn design to known area totals (replicates post-stratified too).
pop <- data.frame(area = c("rural", "urban"), Freq = c(40000, 20000))
ps <- postStratify(jkn, ~area, pop)
res$JKn_poststrat <- list(mean = pack(svymean(~income, ps)), total = pack(svytotal(~income, ps)))
# Raking of the JKn design to area and employment margins.
rk <- rake(jkn, list(~area, ~employment),
           list(pop, data.frame(employment = c("employed", "inactive", "unemployed"),
                                Freq = c(36000, 18000, 6000))),
           control = list(maxit = 100, epsilon = 1e-10))
res$JKn_rake <- list(mean = pack(svymean(~income, rk)), total = pack(svytotal(~income, rk)))
# Linear calibration of the JKn design to the population size, the urban total and the
# household-size total (replicates calibrated too).
cal <- calibrate(jkn, ~area + hh_size, population = c(`(Intercept)` = 60000, areaurban = 20000,
                                                       hh_size = 250000), calfun = "linear")
res$JKn_calibrate <- list(mean = pack(svymean(~income, cal)), total = pack(svytotal(~income, cal)),
                          hh_size = pack(svytotal(~hh_size, cal)))
writeLines(toJSON(res, digits = NA, auto_unbox = TRUE, pretty = TRUE), "integration_replicate_reference.json")
