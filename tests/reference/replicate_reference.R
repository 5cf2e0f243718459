# Reference numbers for replicate-weight estimates, from R's survey package.
# Run from this folder:  Rscript replicate_reference.R
# Writes replicate_data.csv (the data) and replicate_reference.json (the numbers).
suppressPackageStartupMessages({library(survey); library(jsonlite)})
options(digits = 17)
set.seed(20261216)
n <- 90; R <- 8
dat <- data.frame(
  y = round(rnorm(n, 50, 12), 3),
  x = round(runif(n, 5, 25), 3),
  cat = sample(c(1, 2, 3), n, replace = TRUE, prob = c(.5, .3, .2)),
  dom = sample(c("north", "south", "east"), n, replace = TRUE),
  w = round(runif(n, 1, 4), 4)
)
for (r in 1:R) dat[[paste0("rw", r)]] <- round(dat$w * runif(n, 0, 2), 4)
write.csv(dat, "replicate_data.csv", row.names = FALSE)
repcols <- paste0("rw", 1:R)

pack <- function(est) list(est = unname(coef(est)), se = unname(SE(est)))

one_design <- function(des) {
  out <- list()
  out$mean <- pack(svymean(~y, des))
  out$total <- pack(svytotal(~y, des))
  r <- svyratio(~y, ~x, des)
  out$ratio <- list(est = unname(coef(r)), se = unname(SE(r)))
  p <- svymean(~factor(cat), des)
  out$prop <- c(list(levels = c(1, 2, 3)), pack(p))
  b <- svyby(~y, ~dom, des, svymean)
  out$mean_by <- list(domains = as.character(b$dom), est = unname(coef(b)), se = unname(SE(b)))
  bt <- svyby(~y, ~dom, des, svytotal)
  out$total_by <- list(domains = as.character(bt$dom), est = unname(coef(bt)), se = unname(SE(bt)))
  br <- svyby(~y, ~dom, denominator = ~x, design = des, FUN = svyratio)
  out$ratio_by <- list(domains = as.character(br$dom), est = unname(coef(br)), se = unname(SE(br)))
  bp <- svyby(~factor(cat), ~dom, des, svymean)
  # rows: domains; columns: categories 1, 2, 3
  out$prop_by <- list(domains = as.character(bp$dom),
                      est = unname(as.matrix(coef(bp))), se = unname(as.matrix(SE(bp))))
  out
}

rw <- as.matrix(dat[, repcols])
designs <- list(
  BRR = svrepdesign(data = dat, weights = ~w, repweights = rw, type = "BRR", combined.weights = TRUE),
  BRR_estimate = svrepdesign(data = dat, weights = ~w, repweights = rw, type = "BRR",
                             combined.weights = TRUE, mse = TRUE),
  Fay = svrepdesign(data = dat, weights = ~w, repweights = rw, type = "Fay", rho = 0.3,
                    combined.weights = TRUE),
  Jackknife = svrepdesign(data = dat, weights = ~w, repweights = rw, type = "JK1",
                          combined.weights = TRUE),
  # The bootstrap coefficient used here is 1/R (R's own default is 1/(R-1)).
  Bootstrap = svrepdesign(data = dat, weights = ~w, repweights = rw, type = "bootstrap",
                          scale = 1 / R, combined.weights = TRUE),
  # SDR deviations are taken from the full-sample estimate (mse = TRUE).
  SDR = svrepdesign(data = dat, weights = ~w, repweights = rw, type = "successive-difference",
                    combined.weights = TRUE, mse = TRUE)
)
res <- lapply(designs, one_design)
res$meta <- list(survey_version = as.character(packageVersion("survey")), n_reps = R)
writeLines(toJSON(res, digits = NA, auto_unbox = TRUE, pretty = TRUE), "replicate_reference.json")
