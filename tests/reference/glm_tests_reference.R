# Reference numbers for the tests a survey GLM reports and the design's
# degrees of freedom, from R's survey package: regTermTest's Wald F with a
# covariate in other units, degf with PSUs (and a stratum) whose rows all
# weigh 0, and a replicate design in which one replicate has no row of a
# category (each replicate's coefficients refitted by glm.fit, as svyglm does).
# Run from this folder:  Rscript glm_tests_reference.R
# Writes glm_tests_data.csv (the data) and glm_tests_reference.json (the numbers).
# The rescaled covariate is formed from the stored one by the same product on
# both sides: x2 * factor.
suppressPackageStartupMessages({library(survey); library(jsonlite)})
options(digits = 17)
set.seed(20261217)

H <- 4; M <- 5; K <- 20
dat <- expand.grid(row = 1:K, psu = 1:M, st = 1:H)[, c("st", "psu")]
n <- nrow(dat)
dat$w <- round(runif(n, 1, 3), 4)
dat$x1 <- round(rnorm(n), 6)
dat$x2 <- round(rnorm(n), 6)
# Level 2 of g only in the first two rows (stratum 1, PSU 1).
dat$g <- c(2, 2, rbinom(n - 2, 1, 0.5))
u <- rnorm(H * M)[(dat$st - 1) * M + dat$psu]
dat$y <- round(1 + 0.3 * dat$x1 - 0.2 * dat$x2 + 0.4 * (dat$g == 1) + u + rnorm(n), 6)
# Three PSUs and all of stratum 4 whose rows weigh 0 (non-response).
zero <- (dat$st == 1 & dat$psu == 2) | (dat$st == 2 & dat$psu == 3) | (dat$st == 3 & dat$psu == 4) | dat$st == 4
dat$w0 <- ifelse(zero, 0, dat$w)

design <- function(d, wt = ~w) svydesign(ids = ~psu, strata = ~st, weights = wt, data = d, nest = TRUE)
ctl <- glm.control(epsilon = 1e-12, maxit = 100)
res <- list()

# 1. The joint Wald F of every term but the intercept, for x2 in three units.
for (factor in c(1, 1e4, 1e-4)) {
  d <- transform(dat, x2 = x2 * factor)
  des <- design(d)
  m <- svyglm(y ~ x1 + x2 + factor(g), design = des, control = ctl)
  tt <- regTermTest(m, ~ x1 + x2 + factor(g), method = "Wald", df = degf(des))
  res[[sprintf("wald_x2_times_%g", factor)]] <- list(
    coef = unname(coef(m)), se = unname(SE(m)),
    F = unname(tt$Ftest[1, 1]), df_num = unname(tt$df), df_den = unname(tt$ddf), p = unname(tt$p[1, 1])
  )
}

# 2. Degrees of freedom with PSUs of weight 0: R's degf counts the PSUs and
# strata of the rows of positive weight; the SEs keep the zero PSUs.
d0 <- design(dat, ~w0)
m0 <- svyglm(y ~ x1 + x2, design = d0, control = ctl)
res$zero_weight <- list(
  degf_all = degf(design(dat)), degf = degf(d0),
  coef = unname(coef(m0)), se = unname(SE(m0)),
  p = unname(2 * pt(-abs(coef(m0) / SE(m0)), degf(d0)))
)

# 3. A JKn replicate design: the replicate that drops stratum 1's PSU 1 has no
# row of level 2. Each replicate's coefficients as svyglm forms them
# (glm.fit on the replicate weights, from the full-sample coefficients);
# level 2 is NA in that replicate.
rdes <- as.svrepdesign(design(dat), type = "JKn", compress = FALSE)
reps <- matrix(as.numeric(unclass(weights(rdes, "analysis"))), nrow = n)
colnames(reps) <- paste0("jk", seq_len(ncol(reps)))
write.csv(cbind(dat, reps), "glm_tests_data.csv", row.names = FALSE)
full <- glm(y ~ x1 + x2 + factor(g), data = dat, weights = w / mean(w), x = TRUE, y = TRUE, control = ctl)
betas <- t(sapply(seq_len(ncol(reps)), function(i) {
  wi <- reps[, i]
  suppressWarnings(glm.fit(full$x, full$y, weights = wi / sum(wi), start = coef(full), control = ctl)$coefficients)
}))
absent <- which(apply(betas, 1, anyNA))
# The replicate variance of each coefficient from every replicate where it is
# estimable: the terms with no NA use them all; a term with an NA has none.
rv <- function(b) if (anyNA(b)) NA else sqrt(rdes$scale * sum(rdes$rscales * (b - mean(b))^2))
res$replicate <- list(
  rscales = unname(rdes$rscales), scale = rdes$scale, df = degf(rdes),
  coef = unname(coef(full)), betas = unname(betas), absent = unname(absent),
  se = unname(apply(betas, 2, rv))
)
res$meta <- list(survey_version = as.character(packageVersion("survey")), n = n)
writeLines(toJSON(res, digits = NA, auto_unbox = TRUE, pretty = TRUE, na = "null"), "glm_tests_reference.json")
