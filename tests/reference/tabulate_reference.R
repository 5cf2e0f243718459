# Reference numbers for orvan's design-based tables, from R's survey package.
#
# Run from the repository root:
#   Rscript tests/reference/tabulate_reference.R
# It writes tests/reference/tabulate_data.csv (the sample) and
# tests/reference/tabulate_reference.json (the numbers):
#   - cell proportions of a one-way and a two-way table (svymean of the cell
#     indicators) with standard errors and logit limits (svyciprop, design df),
#   - weighted cell totals (svytotal) with t limits on the design df,
#   - the Pearson test of independence unadjusted (chisq.test of svytable with
#     Ntotal = number of rows) and with the second-order Rao-Scott correction
#     (svychisq, statistic = "F"),
#   - the likelihood-ratio statistic 2 N sum p log(p / e) over the same table,
#     corrected by the same design-effect matrix as svychisq's F (svychisq has
#     no likelihood-ratio form; its Delta is rebuilt here exactly as it does).
# Designs: stratified cluster sample (PSU numbers repeat across strata, nest =
# TRUE) with and without a finite population correction, and a cluster sample
# without strata.
suppressPackageStartupMessages(library(survey))
library(jsonlite)
options(digits = 15)

set.seed(20240611)
rows <- list()
for (h in 1:5) {
  for (j in 1:4) {
    m <- sample(8:16, 1)
    region_p <- c(0.2, 0.3, 0.25, 0.25) + c(0.1, -0.05, 0, -0.05) * (h %% 2)
    rows[[length(rows) + 1]] <- data.frame(
      st = h, psu = j,
      w = round(runif(m, 1, 4) * (1 + h / 5), 4),
      N = 8 + 2 * h,
      region = sample(c("N", "S", "E", "W"), m, replace = TRUE, prob = region_p),
      sex = sample(c("f", "m"), m, replace = TRUE, prob = c(0.45 + 0.05 * (j %% 2), 0.55 - 0.05 * (j %% 2))),
      agegrp = sample(c(1L, 2L, 10L), m, replace = TRUE, prob = c(0.3, 0.45, 0.25))
    )
  }
}
dat <- do.call(rbind, rows)
# More women in the north, so the test has something to find.
flip <- which(dat$region == "N" & dat$sex == "m")
dat$sex[flip[seq(1, length(flip), by = 2)]] <- "f"
write.csv(dat, "tests/reference/tabulate_data.csv", row.names = FALSE)

designs <- list(
  strat = svydesign(ids = ~psu, strata = ~st, weights = ~w, nest = TRUE, data = dat),
  strat_fpc = svydesign(ids = ~psu, strata = ~st, weights = ~w, fpc = ~N, nest = TRUE, data = dat),
  cluster = svydesign(ids = ~psu, weights = ~w, data = transform(dat, psu = st * 10 + psu))
)

cell_props <- function(d, fml_levels, cells) {
  df <- degf(d)
  out <- lapply(cells, function(k) {
    d2 <- update(d, .ind = as.numeric(fml_levels == k))
    ci <- svyciprop(~.ind, d2, method = "logit", df = df)
    list(cell = k, est = as.numeric(ci), se = as.numeric(SE(ci)),
         lci = as.numeric(attr(ci, "ci")[1]), uci = as.numeric(attr(ci, "ci")[2]))
  })
  out
}

cell_totals <- function(d, fml_levels, cells) {
  df <- degf(d)
  lapply(cells, function(k) {
    d2 <- update(d, .ind = as.numeric(fml_levels == k))
    t <- svytotal(~.ind, d2)
    est <- as.numeric(coef(t)); se <- as.numeric(SE(t))
    q <- qt(0.975, df)
    list(cell = k, est = est, se = se, lci = est - q * se, uci = est + q * se)
  })
}

two_way_tests <- function(d) {
  N <- nrow(d$variables)
  nu <- degf(d)
  rs <- svychisq(~region + sex, d, statistic = "F")
  un <- suppressWarnings(chisq.test(svytable(~region + sex, d, Ntotal = N), correct = FALSE))
  # Delta as svychisq builds it.
  rowvar <- unique(d$variables$region); colvar <- unique(d$variables$sex)
  nr <- length(rowvar); nc <- length(colvar)
  mm <- model.matrix(~interaction(factor(region), factor(sex)) - 1, d$variables)
  mean2 <- svymean(mm, d)
  mf1 <- expand.grid(rows = 1:nr, cols = 1:nc)
  X1 <- model.matrix(~factor(rows) + factor(cols), mf1)
  X12 <- model.matrix(~factor(rows) * factor(cols), mf1)
  Cmat <- qr.resid(qr(X1), X12[, -(1:(nr + nc - 1)), drop = FALSE])
  iD <- diag(ifelse(mean2 == 0, 0, 1 / mean2))
  Delta <- solve(t(Cmat) %*% (iD / N) %*% Cmat, t(Cmat) %*% iD %*% attr(mean2, "var") %*% iD %*% Cmat)
  tr <- sum(diag(Delta)); d0 <- tr^2 / sum(diag(Delta %*% Delta))
  tab <- svytable(~region + sex, d, Ntotal = N)
  p <- tab / sum(tab); e <- outer(rowSums(p), colSums(p))
  lr <- 2 * N * sum(p * log(p / e))
  list(
    n_obs = N, nu = nu, trace_delta = tr,
    pearson_unadj = list(value = as.numeric(un$statistic), df = as.numeric(un$parameter), p_value = un$p.value),
    pearson_adj = list(value = as.numeric(rs$statistic), df_num = as.numeric(rs$parameter[1]),
                       df_den = as.numeric(rs$parameter[2]), p_value = as.numeric(rs$p.value)),
    lr_unadj = list(value = lr, df = (nr - 1) * (nc - 1), p_value = pchisq(lr, (nr - 1) * (nc - 1), lower.tail = FALSE)),
    lr_adj = list(value = lr / tr, df_num = d0, df_den = d0 * nu, p_value = pf(lr / tr, d0, d0 * nu, lower.tail = FALSE))
  )
}

res <- list()
for (nm in names(designs)) {
  d <- designs[[nm]]
  key2 <- paste0(d$variables$region, "__by__", d$variables$sex)
  cells2 <- sort(unique(key2))
  key1 <- as.character(d$variables$agegrp)
  cells1 <- sort(unique(key1))
  res[[nm]] <- list(
    df = degf(d),
    one_way_prop = cell_props(d, key1, cells1),
    one_way_total = cell_totals(d, key1, cells1),
    two_way_prop = cell_props(d, key2, cells2),
    two_way_total = cell_totals(d, key2, cells2),
    tests = two_way_tests(d)
  )
}
writeLines(toJSON(res, auto_unbox = TRUE, digits = NA, pretty = TRUE), "tests/reference/tabulate_reference.json")
