# Reference numbers for survey GLMs whose covariates, response or weights are
# in awkward units, whose columns are nearly collinear, whose design holds
# PSUs of weight 0, and whose design carries replicate weights, from R's
# survey package (svyglm).
# Run from this folder:  Rscript glm_units_reference.R
# Writes glm_units_data.csv (the data) and glm_units_reference.json (the numbers).
# The shifted, scaled and nearly collinear columns are formed from the stored
# ones by the same floating-point operations on both sides:
#   x + shift, x * factor, y * 1e-12, x + 1e-8 * e.
suppressPackageStartupMessages({library(survey); library(jsonlite)})
options(digits = 17)
set.seed(20261216)

H <- 6; M <- 5; K <- 8
dat <- expand.grid(row = 1:K, psu = 1:M, st = 1:H)[, c("st", "psu")]
n <- nrow(dat)
dat$w <- round(runif(n, 1, 3) * c(1, 10, 100, 5, 1, 10)[dat$st], 4)
dat$x <- round(rnorm(n), 6)
dat$e <- round(rnorm(n), 4)
u <- rnorm(H * M)[(dat$st - 1) * M + dat$psu]
dat$y <- round(1 + 2 * dat$x + u + rnorm(n), 6)
dat$ybin <- rbinom(n, 1, plogis(-0.3 + 0.9 * dat$x))
# Two PSUs whose units all did not respond: weight 0.
dat$w0 <- ifelse((dat$st == 1 & dat$psu == 2) | (dat$st == 4 & dat$psu == 5), 0, dat$w)

design <- function(d, wt = ~w) svydesign(ids = ~psu, strata = ~st, weights = wt, data = d, nest = TRUE)
ctl <- glm.control(epsilon = 1e-12, maxit = 100)
fit <- function(formula, d, family = gaussian(), wt = ~w) {
  m <- svyglm(formula, design = design(d, wt), family = family, control = ctl)
  cf <- summary(m)$coefficients
  list(coef = unname(coef(m)), se = unname(SE(m)), t = unname(cf[, 3]))
}

res <- list()
for (shift in c(0, 1e4, 1e6, 1e8)) {
  d <- transform(dat, x = x + shift)
  res[[sprintf("gaussian_shift_%g", shift)]] <- fit(y ~ x, d)
}
for (shift in c(0, 1e6)) {
  d <- transform(dat, x = x + shift)
  res[[sprintf("logistic_shift_%g", shift)]] <-
    fit(ybin ~ x, d, quasibinomial())
}
for (factor in c(1e-6, 1e6)) {
  d <- transform(dat, x = x * factor)
  res[[sprintf("gaussian_scale_%g", factor)]] <- fit(y ~ x, d)
}
res$gaussian_small_response <- fit(y ~ x, transform(dat, y = y * 1e-12))
res$near_collinear <- fit(y ~ x + x2, transform(dat, x2 = x + 1e-8 * e))
# Rows of weight 0 stay in the design: their PSUs count in the centring.
d0 <- design(dat, ~w0)
res$zero_weight_psus_mean <- list(se = unname(SE(svymean(~y, d0))))
res$zero_weight_psus_intercept <- fit(y ~ 1, dat, wt = ~w0)
res$zero_weight_psus <- fit(y ~ x, dat, wt = ~w0)

# A replicate design: jackknife (JKn) replicate weights of the stratified
# design, stored beside the data.
rep <- as.svrepdesign(design(dat), type = "JKn", compress = FALSE)
reps <- unclass(weights(rep, "analysis"))
reps <- matrix(as.numeric(reps), nrow = n)
colnames(reps) <- paste0("jk", seq_len(ncol(reps)))
write.csv(cbind(dat, reps), "glm_units_data.csv", row.names = FALSE)
rfit <- function(formula, family) {
  m <- svyglm(formula, design = rep, family = family, control = ctl)
  list(coef = unname(coef(m)), se = unname(SE(m)))
}
res$replicate <- list(
  rscales = unname(rep$rscales), scale = rep$scale, df = degf(rep),
  gaussian = rfit(y ~ x, gaussian()),
  logistic = rfit(ybin ~ x, quasibinomial())
)
res$meta <- list(survey_version = as.character(packageVersion("survey")), n = n)
writeLines(toJSON(res, digits = NA, auto_unbox = TRUE, pretty = TRUE), "glm_units_reference.json")
