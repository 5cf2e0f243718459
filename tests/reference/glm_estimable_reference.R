# Reference numbers for replicate refits in which a factor's reference level
# is absent, from R's survey package. The data are those of
# glm_tests_reference.R (glm_tests_data.csv, with its JKn replicate weights
# jk1..jk20) and a factor h whose level "a" (the reference) lives in stratum
# 1's PSU 1 alone: the replicate that drops that PSU (jk1) has no row of level
# "a", and g's level 2 lives there too.
# In that replicate the intercept, h's contrasts and g_2 are not estimable;
# glm.fit's pivoting drops one column and reports the rest, so only the
# coefficients estimable in every replicate are stored, with their replicate
# standard errors from every replicate (the others are null).
# Run from this folder:  Rscript glm_estimable_reference.R
# Reads glm_tests_data.csv; writes glm_estimable_reference.json.
suppressPackageStartupMessages({library(survey); library(jsonlite)})
options(digits = 17)

dat <- read.csv("glm_tests_data.csv")
n <- nrow(dat)
dat$h <- ifelse(dat$st == 1 & dat$psu == 1, "a", ifelse(seq_len(n) %% 2 == 0, "b", "c"))
reps <- as.matrix(dat[, paste0("jk", 1:20)])
des <- svydesign(ids = ~psu, strata = ~st, weights = ~w, data = dat, nest = TRUE)
rdes <- as.svrepdesign(des, type = "JKn", compress = FALSE)
stopifnot(max(abs(as.numeric(unclass(weights(rdes, "analysis"))) - as.numeric(reps))) < 1e-12)

ctl <- glm.control(epsilon = 1e-12, maxit = 100)
full <- glm(y ~ x1 + x2 + factor(g) + factor(h), data = dat, weights = w / mean(w), x = TRUE, y = TRUE,
            control = ctl)
# The refits settle their rank at glm.fit's default tolerance (min(1e-7,
# epsilon / 1000) at epsilon 1e-12 does not see h_b + h_c equal the intercept
# in replicate 1); a Gaussian refit is exact after its first step.
betas <- t(sapply(seq_len(ncol(reps)), function(i) {
  wi <- reps[, i]
  suppressWarnings(glm.fit(full$x, full$y, weights = wi / sum(wi), start = coef(full),
                           control = glm.control(maxit = 100))$coefficients)
}))
# glm.fit's NA: g_2 and h_c in replicate 1 alone.
stopifnot(identical(which(is.na(betas)), c(4L, 6L) * nrow(betas) + 1L))
# Estimable in replicate 1: the unit vector of the coefficient lies in the row
# space of that replicate's design rows of positive weight.
X1 <- full$x[reps[, 1] > 0, ]
proj <- MASS::ginv(X1) %*% X1
estimable1 <- abs(diag(proj) - 1) < 1e-8
rv <- function(b) sqrt(rdes$scale * sum(rdes$rscales * (b - mean(b))^2))
se <- ifelse(estimable1, apply(betas, 2, function(b) if (anyNA(b)) NA else rv(b)), NA)
res <- list(
  terms = colnames(full$x), coef = unname(coef(full)), estimable = unname(estimable1),
  se = unname(se), absent_replicates = list(1L)
)
res$meta <- list(survey_version = as.character(packageVersion("survey")), n = n)
writeLines(toJSON(res, digits = NA, auto_unbox = TRUE, pretty = TRUE, na = "null"), "glm_estimable_reference.json")
