# Reference numbers for weight adjustments and replicate weights, from R's survey package.
# Run from this folder:  Rscript weighting_reference.R
# Writes weighting_reference.json (the data and the numbers).
suppressPackageStartupMessages({library(survey); library(jsonlite)})
options(digits = 17)

# 4 strata x 2 PSUs x 3 rows, sorted by stratum and PSU (so that R's replicate
# order, by first appearance, is the ascending order of the labels).
dat <- data.frame(
  st = rep(1:4, each = 6),
  psu = rep(1:8, each = 3),
  w = c(1.5, 2.0, 2.5, 3.0, 1.0, 2.0, 4.0, 3.5, 2.5, 1.5, 2.0, 3.0,
        2.2, 1.8, 2.6, 3.1, 2.9, 1.2, 1.1, 2.4, 3.3, 2.7, 1.9, 2.8),
  y = c(12.1, 15.3, 9.8, 20.4, 18.2, 11.0, 14.4, 16.7, 13.3, 19.9, 10.5, 17.6,
        21.0, 8.7, 12.9, 15.5, 22.3, 9.9, 13.8, 18.8, 16.1, 11.7, 20.2, 14.9),
  x = c(3.2, 4.1, 2.8, 5.5, 4.9, 3.0, 3.9, 4.4, 3.6, 5.1, 2.9, 4.6,
        5.8, 2.5, 3.4, 4.2, 6.0, 2.7, 3.7, 5.0, 4.3, 3.1, 5.4, 4.0),
  sex = c("F", "M", "F", "M", "F", "M", "M", "F", "F", "M", "F", "M",
          "F", "F", "M", "M", "F", "M", "F", "M", "F", "M", "M", "F"),
  region = c("N", "S", "E", "N", "S", "E", "N", "N", "S", "E", "S", "N",
             "E", "N", "S", "S", "E", "N", "N", "E", "S", "E", "N", "S"),
  stringsAsFactors = FALSE
)

des <- svydesign(ids = ~psu, strata = ~st, weights = ~w, data = dat, nest = TRUE)
des1 <- svydesign(ids = ~psu, weights = ~w, data = dat)
out <- list(data = as.list(dat))

# Post-stratification to region totals.
ps_pop <- data.frame(region = c("E", "N", "S"), Freq = c(20, 35, 25))
out$poststratify <- list(controls = list(E = 20, N = 35, S = 25),
                         weights = unname(weights(postStratify(des, ~region, ps_pop))))

# Raking on sex and region.
sex_pop <- data.frame(sex = c("F", "M"), Freq = c(42, 38))
rk <- rake(des, list(~sex, ~region), list(sex_pop, ps_pop),
           control = list(maxit = 1000, epsilon = 1e-12, verbose = FALSE))
out$rake <- list(controls = list(sex = list(F = 42, M = 38), region = list(E = 20, N = 35, S = 25)),
                 weights = unname(weights(rk)))

# Linear calibration on x and sex (intercept + sexM is the span of both sex dummies).
cal <- calibrate(des, ~x + sex, population = c(`(Intercept)` = 80, x = 330, sexM = 38),
                 calfun = "linear")
out$calibrate <- list(x_total = 330, sex = list(F = 42, M = 38), weights = unname(weights(cal)))

# Calibration within regions: count and x total per region.
pop_dom <- c(regionE = 20, regionN = 35, regionS = 25,
             `regionE:x` = 90, `regionN:x` = 140, `regionS:x` = 100)
cal_dom <- calibrate(des, ~0 + region + region:x, population = pop_dom, calfun = "linear")
out$calibrate_by <- list(controls = list(E = list(n = 20, x = 90), N = list(n = 35, x = 140),
                                         S = list(n = 25, x = 100)),
                         weights = unname(weights(cal_dom)))

# Replicate weights (analysis weights = sampling weight x replicate factor).
jk1 <- as.svrepdesign(des1, type = "JK1")
jkn <- as.svrepdesign(des, type = "JKn")
brr <- as.svrepdesign(des, type = "BRR")
fay <- as.svrepdesign(des, type = "Fay", fay.rho = 0.3)
se_total <- function(d) unname(SE(svytotal(~y, d)))
se_mean <- function(d) unname(SE(svymean(~y, d)))
out$jk1 <- list(repweights = unname(weights(jk1, "analysis")), se_total = se_total(jk1), se_mean = se_mean(jk1))
out$jkn <- list(repweights = unname(weights(jkn, "analysis")))
out$brr <- list(n_reps = ncol(weights(brr, "analysis")), se_total = se_total(brr))
out$fay <- list(rho = 0.3, se_total = se_total(fay))

# Replicate passes: post-stratifying and raking a JK1 design adjusts every replicate.
out$jk1_poststratify <- list(repweights = unname(weights(postStratify(jk1, ~region, ps_pop), "analysis")))
jk1_rk <- rake(jk1, list(~sex, ~region), list(sex_pop, ps_pop),
               control = list(maxit = 1000, epsilon = 1e-12, verbose = FALSE))
out$jk1_rake <- list(repweights = unname(weights(jk1_rk, "analysis")))

writeLines(toJSON(out, digits = NA, auto_unbox = TRUE, matrix = "rowmajor"), "weighting_reference.json")
