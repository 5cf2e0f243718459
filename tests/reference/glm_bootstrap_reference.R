# Reference numbers for replicate refits on bootstrap replicates of which
# most lack a factor's reference level, from R's survey package: y ~ x1 + g
# on 60 rows, g's reference level "a" in the first four rows alone, and 12
# bootstrap replicates (weights times the draw counts), the first 7 of which
# draw none of those rows. There the intercept and g's contrasts are not
# estimable; x1 is, and its replicate standard error is that of the
# per-replicate refits by glm.fit (as svyglm refits; svyglm itself then
# discards every replicate with an NA coefficient, which these numbers do
# not follow), centred on the replicates' mean, coefficient 1/12.
# Run from this folder:  Rscript glm_bootstrap_reference.R
# Writes glm_bootstrap_data.csv (the data) and glm_bootstrap_reference.json.
suppressPackageStartupMessages({library(survey); library(jsonlite)})
options(digits = 17)
set.seed(20260057)

n <- 60L; R <- 12L
dat <- data.frame(x1 = round(rnorm(n), 6))
dat$g <- c(rep("a", 4), ifelse(runif(n - 4) < 0.5, "b", "c"))
dat$y <- round(1 + 0.5 * dat$x1 + 0.3 * (dat$g == "b") - 0.2 * (dat$g == "c") + rnorm(n), 6)
dat$w <- round(runif(n, 1, 3), 4)
for (r in 1:R) {
  repeat {
    m <- as.vector(rmultinom(1, n, rep(1, n)))
    if ((sum(m[1:4]) == 0) == (r <= 7)) break
  }
  dat[[paste0("bs", r)]] <- dat$w * m
}
write.csv(dat, "glm_bootstrap_data.csv", row.names = FALSE)

reps <- as.matrix(dat[, paste0("bs", 1:R)])
full <- glm(y ~ x1 + g, data = dat, weights = w / mean(w), x = TRUE, y = TRUE)
betas <- t(sapply(1:R, function(i) {
  wi <- reps[, i]
  suppressWarnings(glm.fit(full$x, full$y, weights = wi / sum(wi), start = coef(full))$coefficients)
}))
# glm.fit's NA: the last contrast in replicates 1 to 7.
stopifnot(identical(which(is.na(betas)), 3L * R + 1:7))
b <- betas[, "x1"]
res <- list(
  terms = colnames(full$x), coef = unname(coef(full)),
  se_x1 = sqrt(sum((b - mean(b))^2) / R), absent_replicates = 1:7
)
res$meta <- list(survey_version = as.character(packageVersion("survey")), n = n)
writeLines(toJSON(res, digits = NA, auto_unbox = TRUE, pretty = TRUE), "glm_bootstrap_reference.json")
