# Reference numbers for survey-weighted GLMs, from R's survey package (svyglm).
# Run from this folder:  Rscript glm_reference.R
# Writes glm_data.csv (the data) and glm_reference.json (the numbers).
suppressPackageStartupMessages({library(survey); library(jsonlite)})
options(digits = 17)
set.seed(20260419)

# Five strata with 3 to 6 PSUs each; PSU labels 1..m are reused in every
# stratum, so PSUs are nested in strata.
rows <- list()
for (h in 1:5) {
  m <- sample(3:6, 1)
  for (p in 1:m) {
    k <- sample(5:12, 1)
    rows[[length(rows) + 1]] <- data.frame(st = paste0("s", h), psu = p, N_h = m * 3 + h)[rep(1, k), ]
  }
}
dat <- do.call(rbind, rows)
n <- nrow(dat)
dat$w <- round(runif(n, 2, 30), 3)
dat$x1 <- round(rnorm(n, 0, 1), 4)
dat$x2 <- round(runif(n, 0, 2), 4)
dat$g <- sample(c("a", "b", "c"), n, replace = TRUE, prob = c(.4, .35, .25))
dat$sex <- sample(c("F", "M"), n, replace = TRUE)
sh <- as.integer(substr(dat$st, 2, 2))
ge <- c(a = 0, b = 0.8, c = -0.5)[dat$g]
dat$y <- round(3 + 1.5 * dat$x1 + ge + 0.3 * sh + rnorm(n, 0, 1.5), 4)
dat$ybin <- rbinom(n, 1, plogis(-0.4 + 0.9 * dat$x1 - 0.5 * dat$x2))
dat$ycount <- rpois(n, exp(0.6 + 0.4 * dat$x1 + ge / 2))
dat$ypos <- round(rgamma(n, shape = 4, rate = 4 / (6 + 1.2 * dat$x1 + dat$x2)), 4)
write.csv(dat, "glm_data.csv", row.names = FALSE)

des <- svydesign(ids = ~psu, strata = ~st, weights = ~w, data = dat, nest = TRUE)
des_fpc <- svydesign(ids = ~psu, strata = ~st, weights = ~w, fpc = ~N_h, data = dat, nest = TRUE)
des_clus <- svydesign(ids = ~psu + 0, weights = ~w, data = transform(dat, psu = paste(st, psu)))

fit <- function(formula, design, family, terms, start = NULL) {
  m <- svyglm(formula, design = design, family = family, start = start,
              control = glm.control(epsilon = 1e-14, maxit = 100))
  tt <- regTermTest(m, terms, df = degf(design))
  list(
    coef = unname(coef(m)),
    se = unname(sqrt(diag(vcov(m)))),
    vcov = unname(as.matrix(vcov(m))),
    names = names(coef(m)),
    deviance = deviance(m),
    null_deviance = m$null.deviance,
    df = degf(design),
    wald_F = unname(tt$Ftest),
    wald_chisq = unname(tt$chisq),
    wald_df = unname(tt$df),
    wald_p = unname(tt$p)
  )
}

res <- list(
  gaussian = fit(y ~ x1 + g, des, gaussian(), ~x1 + g),
  gaussian_fpc = fit(y ~ x1 + g, des_fpc, gaussian(), ~x1 + g),
  gaussian_clus = fit(y ~ x1 + x2, des_clus, gaussian(), ~x1 + x2),
  gaussian_cross = fit(y ~ x1 + sex + x1:sex, des, gaussian(), ~x1 + sex + x1:sex),
  binomial = fit(ybin ~ x1 + x2, des, quasibinomial(), ~x1 + x2),
  poisson_log = fit(ycount ~ x1 + g, des, quasipoisson(), ~x1 + g),
  poisson_identity = fit(ycount ~ x2 + sex, des, quasipoisson(link = "identity"), ~x2 + sex,
                         start = coef(lm(ycount ~ x2 + sex, data = dat, weights = w))),
  gamma_log = fit(ypos ~ x1 + x2, des, Gamma(link = "log"), ~x1 + x2),
  gamma_identity = fit(ypos ~ x1 + x2, des, Gamma(link = "identity"), ~x1 + x2,
                       start = coef(lm(ypos ~ x1 + x2, data = dat, weights = w))),
  gamma_inverse = fit(ypos ~ x1 + x2, des, Gamma(link = "inverse"), ~x1 + x2,
                      start = coef(lm(I(1 / ypos) ~ x1 + x2, data = dat, weights = w)))
)
res$meta <- list(survey_version = as.character(packageVersion("survey")), n = n)
writeLines(toJSON(res, digits = NA, auto_unbox = TRUE, pretty = TRUE), "glm_reference.json")
