# Every door on five shapes of rows of weight 0, from R's survey package.
#
# One frame of 3 strata x 3 PSUs x 6 rows, with a weight column per shape:
#   - one_psu: PSU 1 alone holds rows of weight (design of PSUs, no strata);
#     degf 0 and every row of weight in one PSU;
#   - floor: the first PSU of each stratum alone holds rows of weight; degf 0
#     over three PSUs of weight;
#   - zero_psu: PSU 5 weighs 0; degf 5;
#   - scattered: eleven rows of weight 0 scattered over the PSUs; degf 6;
#   - apart: group f's rows of weight lie in PSU 1, group m's in PSU 2 (design
#     of PSUs, no strata); degf 1.
# Apart (kept_zero): a two-way table over the rows kept where a missing value
# leaves rows out and the one kept row of PSU 4 weighs 0 (degf 2, not 3).
# The rows that weigh 0 in a shape are also the rows whose y, g and h are
# missing when the full weights (wf) are read with the missing rows left out
# (R's na.rm, a subset of the design): R gives the same numbers both ways, and
# this script checks that it does.
#
# Per estimate it stores R's estimate and SE, degf (or the domain's degf),
# the PSUs of weight the estimate reads (psus) and the limits at degf and at
# 1 df (R's confint(df = 0) is NaN). Proportions and table cells carry logit
# limits (svyciprop's "xlogit"); p-values of the t-tests are stored at degf
# and at 1 df; the Rao-Scott F (svychisq statistic "F") and the likelihood
# ratio corrected by the same design-effect matrix, with ddf at d0 x degf and
# at d0 x 1 (svychisq's own ddf counts every PSU of the design, those of
# weight 0 too).
#
# Run from the repository root:
#   Rscript tests/reference/one_psu_rule_reference.R
# It writes tests/reference/one_psu_rule_data.csv and one_psu_rule_reference.json.
suppressPackageStartupMessages({library(survey); library(jsonlite)})
options(digits = 15, survey.lonely.psu = "fail", warn = 1)

set.seed(77)
n <- 54
fr <- data.frame(
  st = rep(1:3, each = 18),
  p = rep(1:9, each = 6),
  y = round(rnorm(n, 10, 3), 2),
  x = round(runif(n, 1, 5), 2),
  g = rep(c("a", "b", "c", "b", "a", "c"), 9),
  h = rep(c("x", "y", "y", "x", "x", "y"), 9),
  grp = rep(c("f", "m"), 27),
  d = rep(c("u", "u", "v", "v", "v", "u"), 9),
  wf = round(runif(n, 1, 4), 2)
)
fr$y0 <- round(fr$y - rnorm(n, 0.5, 1), 2)
fr$w_one_psu <- ifelse(fr$p == 1, fr$wf, 0)
fr$w_floor <- ifelse(fr$p %in% c(1, 4, 7), fr$wf, 0)
fr$w_zero_psu <- ifelse(fr$p == 5, 0, fr$wf)
fr$w_scattered <- fr$wf
fr$w_scattered[c(2, 9, 14, 20, 25, 31, 33, 40, 44, 49, 53)] <- 0
fr$w_apart <- ifelse((fr$p == 1 & fr$grp == "f") | (fr$p == 2 & fr$grp == "m"), fr$wf, 0)
write.csv(fr, "tests/reference/one_psu_rule_data.csv", row.names = FALSE)

shapes <- c("one_psu", "floor", "zero_psu", "scattered", "apart")
stratified <- c(one_psu = FALSE, floor = TRUE, zero_psu = TRUE, scattered = TRUE, apart = FALSE)

make <- function(data, wcol, strat) {
  data$wt <- data[[wcol]]
  if (strat) svydesign(ids = ~p, strata = ~st, weights = ~wt, data = data, nest = TRUE)
  else svydesign(ids = ~p, weights = ~wt, data = data)
}
psus_of <- function(des, rows = TRUE) {
  inset <- weights(des, "sampling") != 0 & rows
  length(unique(des$cluster[inset, 1]))
}
sym <- function(est, se, df) {
  q <- suppressWarnings(qt(0.975, df))
  c(est - q * se, est + q * se)
}
logit_lim <- function(p, se, df) {
  q <- suppressWarnings(qt(0.975, df))
  l <- log(p / (1 - p)); h <- q * se / (p * (1 - p))
  plogis(c(l - h, l + h))
}
pack <- function(est, se, df, psus, logit = FALSE) {
  est <- as.numeric(est); se <- as.numeric(se)
  lim <- if (logit) logit_lim else sym
  a <- t(mapply(function(e, s) lim(e, s, df), est, se))
  b <- t(mapply(function(e, s) lim(e, s, 1), est, se))
  list(est = unname(est), se = unname(se), df = df, psus = psus,
       lci = unname(a[, 1]), uci = unname(a[, 2]), lci1 = unname(b[, 1]), uci1 = unname(b[, 2]))
}
test_p <- function(t, df) {
  t <- as.numeric(t)
  list(t = t, df = df, p = suppressWarnings(2 * pt(-abs(t), df)), p1 = 2 * pt(-abs(t), 1))
}

doors <- function(des) {
  v <- des$variables
  df <- degf(des)
  k <- psus_of(des)
  m <- svymean(~y, des)
  tt <- svytotal(~y, des)
  r <- svyratio(~y, ~x, des)
  pr <- svymean(~factor(g), des)
  ft <- svytotal(~factor(g), des)
  by <- svyby(~y, ~d, des, svymean)
  by_psus <- sapply(c("u", "v"), function(l) psus_of(des, v$d == l))
  cells <- svymean(~interaction(factor(g), factor(h), sep = "__by__", lex.order = TRUE), des)
  # the Rao-Scott tests (as svychisq builds them), NaN where R's are not numbers
  rs <- suppressWarnings(svychisq(~g + h, des, statistic = "F"))
  N <- nrow(v)
  mm <- model.matrix(~interaction(factor(g), factor(h)) - 1, v)
  mean2 <- svymean(mm, des)
  nr <- length(unique(v$g)); nc <- length(unique(v$h))
  mf1 <- expand.grid(rows = 1:nr, cols = 1:nc)
  X1 <- model.matrix(~factor(rows) + factor(cols), mf1)
  X12 <- model.matrix(~factor(rows) * factor(cols), mf1)
  Cmat <- qr.resid(qr(X1), X12[, -(1:(nr + nc - 1)), drop = FALSE])
  iD <- diag(ifelse(mean2 == 0, 0, 1 / mean2))
  V <- attr(mean2, "var")
  Delta <- tryCatch(
    solve(t(Cmat) %*% (iD / N) %*% Cmat, t(Cmat) %*% iD %*% V %*% iD %*% Cmat),
    error = function(e) matrix(NaN, ncol(Cmat), ncol(Cmat)))
  tr <- sum(diag(Delta)); d0 <- tr^2 / sum(diag(Delta %*% Delta))
  tab <- svytable(~g + h, des, Ntotal = N)
  pp <- tab / sum(tab); e <- outer(rowSums(pp), colSums(pp))
  lr <- 2 * N * sum(ifelse(pp > 0, pp * log(pp / e), 0))
  f <- unname(rs$statistic)
  chi <- list(
    trace = tr,
    pearson = list(value = f, df_num = d0, df_den = d0 * df,
                   p = suppressWarnings(pf(f, d0, d0 * df, lower.tail = FALSE)),
                   p1 = suppressWarnings(pf(f, d0, d0, lower.tail = FALSE))),
    lr = list(value = lr / tr, df_num = d0, df_den = d0 * df,
              p = suppressWarnings(pf(lr / tr, d0, d0 * df, lower.tail = FALSE)),
              p1 = suppressWarnings(pf(lr / tr, d0, d0, lower.tail = FALSE)))
  )
  # t-tests: one group (mean 10), two groups (f - m), paired (y - y0), by d (mean 10)
  one <- svymean(~I(y - 10), des)
  groups <- svyby(~y, ~grp, des, svymean, covmat = TRUE)
  diff <- svycontrast(groups, c(f = 1, m = -1))
  grp_psus <- sapply(c("f", "m"), function(l) psus_of(des, v$grp == l))
  paired <- svymean(~I(y - y0), des)
  dom_df <- sapply(c("u", "v"), function(l) degf(subset(des, d == l)))
  dom_t <- (coef(by) - 10) / SE(by)
  list(
    degf = df, psus = k,
    mean = pack(coef(m), SE(m), df, k),
    total = pack(coef(tt), SE(tt), df, k),
    ratio = pack(coef(r), SE(r), df, k),
    prop = pack(coef(pr), SE(pr), df, k, logit = TRUE),
    factor_total = pack(coef(ft), SE(ft), df, k),
    by = c(pack(coef(by), SE(by), df, by_psus), list(domain_psus = unname(by_psus))),
    one_way = pack(coef(pr), SE(pr), df, k, logit = TRUE),
    two_way = c(list(cells = sub(".*TRUE\\)", "", names(coef(cells)))),
                pack(coef(cells), SE(cells), df, k, logit = TRUE), list(chi = chi)),
    ttest_one = c(list(est = as.numeric(coef(one)) + 10, se = as.numeric(SE(one)), psus = k),
                  test_p(coef(one) / SE(one), df)),
    ttest_two = c(list(est = unname(coef(groups)), se = unname(SE(groups)), se_diff = as.numeric(SE(diff)),
                       group_psus = unname(grp_psus)),
                  test_p(coef(diff) / SE(diff), df)),
    ttest_paired = c(list(est = as.numeric(coef(paired)), se = as.numeric(SE(paired)), psus = k),
                     test_p(coef(paired) / SE(paired), df)),
    ttest_by = list(est = unname(coef(by)), se = unname(SE(by)), domain_psus = unname(by_psus),
                    t = unname(dom_t), df = unname(dom_df), p = suppressWarnings(unname(2 * pt(-abs(dom_t), dom_df))),
                    p1 = unname(2 * pt(-abs(dom_t), 1)))
  )
}

same <- function(a, b) {
  # the zero-weight design and the full design with the same rows left out agree
  ok <- isTRUE(all.equal(a, b, tolerance = 1e-10))
  if (!ok) stop("the rows left out and the rows of weight 0 disagree")
}

out <- list()
for (s in shapes) {
  zero <- doors(make(fr, paste0("w_", s), stratified[[s]]))
  lost <- fr[[paste0("w_", s)]] == 0
  kept <- subset(make(fr, "wf", stratified[[s]]), !lost)
  same(zero[c("degf", "mean", "total", "ratio", "prop", "ttest_one", "ttest_paired")],
       doors(kept)[c("degf", "mean", "total", "ratio", "prop", "ttest_one", "ttest_paired")])
  out[[s]] <- zero
}
# A table over the rows kept (g missing on a row of PSU 1) whose one kept
# row in PSU 4 weighs 0: degf of the kept rows 2 (PSU 4 adds none).
kz <- data.frame(
  p = rep(1:4, c(5, 5, 5, 1)),
  w = c(1.5, 2, 1, 2.5, 3, 2, 1, 1.5, 2.5, 1, 3, 2, 1, 1.5, 2, 0),
  g = c(NA, "a", "b", "a", "b", "b", "a", "a", "b", "a", "a", "b", "b", "a", "b", "a"),
  h = c("x", "y", "x", "x", "y", "y", "y", "x", "x", "y", "x", "x", "y", "y", "x", "y")
)
kz_des <- subset(svydesign(ids = ~p, weights = ~w, data = kz), !is.na(g))
kz_chi <- svychisq(~g + h, kz_des, statistic = "F")
kz_cells <- svymean(~interaction(factor(g), factor(h), sep = "__by__", lex.order = TRUE), kz_des)
kz_mean <- svymean(~I(as.numeric(g == "a")), kz_des)
out$kept_zero <- list(
  data = kz, degf = degf(kz_des),
  cells = sub(".*TRUE\\)", "", names(coef(kz_cells))),
  est = unname(coef(kz_cells)), se = unname(SE(kz_cells)),
  # svychisq's ddf counts every PSU of the design, rows of weight 0 and rows
  # left out included (3 here); the table's test reads the df its cells read,
  # degf of the kept rows: its ddf and p are stored at d0 x degf
  pearson = list(value = unname(kz_chi$statistic), df_num = unname(kz_chi$parameter[1]),
                 df_den = unname(kz_chi$parameter[1]) * degf(kz_des),
                 p = pf(unname(kz_chi$statistic), kz_chi$parameter[1], kz_chi$parameter[1] * degf(kz_des),
                        lower.tail = FALSE), svychisq_ddf = unname(kz_chi$parameter[2])),
  share_a = pack(coef(kz_mean), SE(kz_mean), degf(kz_des), psus_of(kz_des), logit = TRUE)
)
out$meta <- list(survey_version = as.character(packageVersion("survey")))
write_json(out, "tests/reference/one_psu_rule_reference.json", digits = NA, auto_unbox = TRUE, pretty = TRUE,
           na = "null")
