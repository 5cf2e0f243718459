# Reference numbers for designs without PSUs (every row its own unit): tables,
# t-tests (whole sample and by domain) and GLMs, from R's survey package.
#
# Run from the repository root:
#   Rscript tests/reference/rows_units_reference.R
# It writes tests/reference/rows_units_data.csv and
# tests/reference/rows_units_reference.json, per design (ids = ~1 with strata,
# without, each with and without a population size):
#   - cells: svymean of the r-by-c interaction (level order r, then c), its
#     totals (svytotal) and svychisq(statistic = "F");
#   - ttest: the means of y in the two groups of g (svyby, covmat = TRUE), the
#     statistic of svyttest (second level minus first) and degf;
#   - by domain: svyby of y over d and g, and over d alone (covmat = TRUE), and
#     degf of each domain's subset;
#   - glm: svyglm of y on z and x, and of yb on z and x (quasibinomial).
suppressPackageStartupMessages({library(survey); library(jsonlite)})
options(digits = 17)

set.seed(20261217)
n <- 400
st <- sample(1:8, n, replace = TRUE)
d <- sample(c("p", "q", "s"), n, replace = TRUE)
d[st <= 3 & runif(n) < 0.5] <- "t"  # a domain in three strata only
dat <- data.frame(
  st = st,
  w = round(runif(n, 1, 6) * (1 + st / 4), 4),
  z = round(rnorm(n), 4),
  x = round(runif(n, 10, 30), 3),
  g = sample(c("a", "b"), n, replace = TRUE),
  d = d,
  r = sample(c("r1", "r2", "r3"), n, replace = TRUE),
  c = sample(c("c1", "c2"), n, replace = TRUE)
)
dat$y <- round(20 + 2 * dat$st + 1.5 * (dat$g == "b") + 3 * dat$z + rnorm(n, sd = 4), 3)
dat$yb <- as.integer(runif(n) < plogis(-0.3 + 0.8 * dat$z))
dat$N <- c(300, 250, 400, 350, 280, 500, 320, 450)[dat$st]
dat$N0 <- 6000
write.csv(dat, "tests/reference/rows_units_data.csv", row.names = FALSE)

pack <- function(est) list(est = unname(coef(est)), se = unname(SE(est)))
chisq_f <- function(des) {
  r <- svychisq(~r + c, des, statistic = "F")
  list(value = unname(r$statistic), df_num = unname(r$parameter[1]), df_den = unname(r$parameter[2]),
       p_value = unname(r$p.value))
}
by_cov <- function(b) list(names = names(coef(b)), est = unname(coef(b)), cov = unname(as.matrix(vcov(b))))

one_design <- function(des) {
  out <- list(degf = degf(des))
  out$cells <- pack(svymean(~interaction(r, c, sep = "__by__", lex.order = TRUE), des))
  out$counts <- pack(svytotal(~interaction(r, c, sep = "__by__", lex.order = TRUE), des))
  out$chisq <- chisq_f(des)
  out$groups <- by_cov(svyby(~y, ~g, des, svymean, covmat = TRUE))
  out$ttest <- unname(svyttest(y ~ g, des)$statistic)
  out$domain_groups <- by_cov(svyby(~y, ~d + g, des, svymean, covmat = TRUE))
  out$domains <- by_cov(svyby(~y, ~d, des, svymean, covmat = TRUE))
  out$domain_degf <- sapply(sort(unique(dat$d)), function(k) degf(subset(des, d == k)), USE.NAMES = FALSE)
  out$gaussian <- pack(svyglm(y ~ z + x, des))
  out$logistic <- pack(svyglm(yb ~ z + x, des, family = quasibinomial()))
  out
}

designs <- list(
  strata = svydesign(ids = ~1, strata = ~st, weights = ~w, data = dat),
  strata_fpc = svydesign(ids = ~1, strata = ~st, weights = ~w, fpc = ~N, data = dat),
  weights = svydesign(ids = ~1, weights = ~w, data = dat),
  weights_fpc = svydesign(ids = ~1, weights = ~w, fpc = ~N0, data = dat)
)
res <- lapply(designs, one_design)
res$meta <- list(survey_version = as.character(packageVersion("survey")), n = n)
write_json(res, "tests/reference/rows_units_reference.json", auto_unbox = TRUE, digits = NA, pretty = TRUE)
