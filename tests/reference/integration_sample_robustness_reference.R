# Reference numbers for tests/integration/test_integration_sample_robustness.py.
# Run from this folder: Rscript integration_sample_robustness_reference.R
suppressPackageStartupMessages({library(survey); library(jsonlite)})
f <- data.frame(st = c("a","a","a","a","b","b","b","b"), psu = c(1,1,2,2,3,3,4,4),
                w = c(1, 2, 1.5, 1, 2, 3, 1, 2), y = 1:8,
                d = c("x","y","x","y","x","y","x","y"), c = c("u","v","u","u","v","v","u","v"))
pairs <- function(b) unname(mapply(function(e, s) c(e, s), coef(b), SE(b), SIMPLIFY = FALSE))
des <- svydesign(ids = ~psu, strata = ~st, weights = ~w, data = f)
out <- list()
out$mean_by <- pairs(svyby(~y, ~d, des, svymean))
out$prop <- pairs(svymean(~c, des))
f$N <- ifelse(f$st == "a", 5, 20)
out$mean_by_fpc <- pairs(svyby(~y, ~d, svydesign(ids = ~psu, strata = ~st, weights = ~w, fpc = ~N, data = f), svymean))
f$N <- 20
out$mean_by_fpc_nostrata <- pairs(svyby(~y, ~d, svydesign(ids = ~psu, weights = ~w, fpc = ~N, data = f), svymean))
g <- f; g$d <- c("x", NA, "x", "y", "x", "y", NA, "y")
gd <- subset(svydesign(ids = ~psu, strata = ~st, weights = ~w, data = g), !is.na(d))
out$mean_by_null_domain <- pairs(svyby(~y, ~d, gd, svymean))
writeLines(toJSON(out, digits = NA), "integration_sample_robustness_reference.json")
