# Reference numbers for requests over variables with missing values
# (drop_nulls=True), from R's survey package on its own API data sets.
#
# Run from the repository root:
#   Rscript tests/reference/missing_values_reference.R
# It writes tests/reference/missing_values_data.csv (the rows of every data
# set, the column `set` naming it) and tests/reference/missing_values_reference.json.
#
# A row missing a value that a request needs stays in the design as a row
# outside the request's domain: R's na.rm = TRUE, and R's subset() where a
# request has no na.rm (tables and their tests, t-tests). Both keep every PSU
# of the full design in each stratum's count and correction. The degrees of
# freedom are degf() of the subset of complete rows (of each domain's for the
# t-tests by domain).
#
# Data: apisrs (weights alone, with and without a population size), apistrat
# (strata by school type, with and without a population size), apiclus1
# (districts as PSUs, with a population size) and apiclus1 again with the
# values of three whole districts made missing (a PSU whose rows all miss).
# y = acs.46, x = acs.k3 (ratios y / x), cat = a band of y (a, b, c; missing
# where y is), d = sch.wide (domains, tables), g = awards (two-group t-tests),
# ym = api00 where y is known (medians: a variable without ties). The median
# is svyquantile's (qrule "math"); its SE is orvan's Woodruff SE (the share
# above the median, scored about 1/2, read under the same rule at the 0.975
# quantile of t), built here from R's na.rm = TRUE variance of that share.
suppressPackageStartupMessages({library(survey); library(jsonlite)})
options(digits = 17)
data(api)

keep_cols <- function(df, set) {
  data.frame(
    set = set, stype = as.character(df$stype), dnum = df$dnum, pw = df$pw, fpc = df$fpc,
    y = df$acs.46, x = df$acs.k3, api = df$api00, d = as.character(df$sch.wide), g = as.character(df$awards),
    stringsAsFactors = FALSE
  )
}
lost <- keep_cols(apiclus1, "apiclus1_lost")
lost$y[lost$dnum %in% c(406, 413, 778)] <- NA
dat <- rbind(keep_cols(apisrs, "apisrs"), keep_cols(apistrat, "apistrat"), keep_cols(apiclus1, "apiclus1"), lost)
# the medians read a variable without ties: api00 where acs.46 is known
dat$ym <- ifelse(is.na(dat$y), NA, dat$api)
dat$api <- NULL
dat$cat <- ifelse(is.na(dat$y), NA, ifelse(dat$y < 28, "a", ifelse(dat$y < 31, "b", "c")))
write.csv(dat, "tests/reference/missing_values_data.csv", row.names = FALSE, na = "")

designs <- list(
  weights = list(set = "apisrs", ids = ~1, strata = NULL, fpc = NULL),
  weights_fpc = list(set = "apisrs", ids = ~1, strata = NULL, fpc = ~fpc),
  strata = list(set = "apistrat", ids = ~1, strata = ~stype, fpc = NULL),
  strata_fpc = list(set = "apistrat", ids = ~1, strata = ~stype, fpc = ~fpc),
  clustered = list(set = "apiclus1", ids = ~dnum, strata = NULL, fpc = ~fpc),
  clustered_lost_psu = list(set = "apiclus1_lost", ids = ~dnum, strata = NULL, fpc = NULL)
)

num <- function(v) as.numeric(unname(v))
pack <- function(e) list(est = num(coef(e)), se = num(SE(e)))
# svyby of a factor: one row per domain, one column per level (domain-major, as orvan's rows)
pack_rows <- function(b, cols) list(est = c(t(as.matrix(b[, cols]))), se = c(t(as.matrix(SE(b)))))
MU <- 28

tests_of <- function(d) {
  # the Rao-Scott tests of cat by d as svychisq builds them (statistic "F"),
  # and the likelihood-ratio statistic with the same correction
  N <- nrow(d$variables)
  nu <- degf(d)
  rs <- svychisq(~cat + d, d, statistic = "F")
  rowvar <- sort(unique(d$variables$cat)); colvar <- sort(unique(d$variables$d))
  nr <- length(rowvar); nc <- length(colvar)
  mm <- model.matrix(~interaction(factor(cat), factor(d)) - 1, d$variables)
  mean2 <- svymean(mm, d)
  mf1 <- expand.grid(rows = 1:nr, cols = 1:nc)
  X1 <- model.matrix(~factor(rows) + factor(cols), mf1)
  X12 <- model.matrix(~factor(rows) * factor(cols), mf1)
  Cmat <- qr.resid(qr(X1), X12[, -(1:(nr + nc - 1)), drop = FALSE])
  iD <- diag(ifelse(mean2 == 0, 0, 1 / mean2))
  Delta <- solve(t(Cmat) %*% (iD / N) %*% Cmat, t(Cmat) %*% iD %*% attr(mean2, "var") %*% iD %*% Cmat)
  tr <- sum(diag(Delta)); d0 <- tr^2 / sum(diag(Delta %*% Delta))
  tab <- svytable(~cat + d, d, Ntotal = N)
  p <- tab / sum(tab); e <- outer(rowSums(p), colSums(p))
  lr <- 2 * N * sum(p * log(p / e))
  list(
    pearson_f = num(rs$statistic), df_num = num(rs$parameter[1]), df_den = num(rs$parameter[2]),
    pearson_p = num(rs$p.value),
    lr_f = lr / tr, lr_p = pf(lr / tr, d0, d0 * nu, lower.tail = FALSE)
  )
}

one_design <- function(spec) {
  sub <- dat[dat$set == spec$set, ]
  sub$cat <- factor(sub$cat)
  des <- svydesign(ids = spec$ids, strata = spec$strata, weights = ~pw, fpc = spec$fpc, nest = TRUE, data = sub)
  has_y <- !is.na(sub$y)
  df_y <- degf(subset(des, has_y))
  df_ratio <- degf(subset(des, has_y & !is.na(sub$x)))
  m <- svymean(~y, des, na.rm = TRUE)
  med <- svyquantile(~ym, des, 0.5, na.rm = TRUE, ci = FALSE, qrule = "math")
  med_est <- num(coef(med))
  # orvan's Woodruff SE of the median: the share above the median scored
  # about 1/2 (a total over the weights' total), read under the same rule
  has_ym <- !is.na(sub$ym)
  des_m <- update(des, above = ifelse(is.na(ym), NA, (ym > med_est) - 0.5))
  w_kept <- weights(des)[has_ym]
  se_p <- num(SE(svytotal(~above, des_m, na.rm = TRUE))) / sum(w_kept)
  z <- qt(0.975, degf(subset(des, has_ym)))
  q_at <- function(p) survey:::qrule_math(sub$ym[has_ym], w_kept, min(max(p, 0), 1))
  med_se <- (q_at(0.5 + z * se_p) - q_at(0.5 - z * se_p)) / (2 * z)
  mb <- svyby(~y, ~d, des, svymean, na.rm = TRUE)
  tabled <- subset(des, !is.na(cat))
  cells <- svymean(~interaction(cat, d, sep = "|"), tabled)
  s2 <- subset(des, has_y)
  b <- svyby(~y, ~g, s2, svymean, covmat = TRUE)
  diff <- svycontrast(b, c(1, -1))  # first level (No) less the second (Yes), as orvan orders them
  dom_df <- sapply(sort(unique(sub$d)), function(v) degf(subset(des, has_y & sub$d == v)))
  list(
    set = spec$set,
    df = df_y, df_ratio = df_ratio,
    mean = pack(m), total = pack(svytotal(~y, des, na.rm = TRUE)),
    ratio = pack(svyratio(~y, ~x, des, na.rm = TRUE)),
    median = list(est = med_est, se = med_se, share_se = se_p),
    prop = c(pack(svymean(~cat, des, na.rm = TRUE)), list(levels = levels(sub$cat))),
    count = pack(svytotal(~cat, des, na.rm = TRUE)),
    by_levels = as.character(mb$d),
    mean_by = pack(mb),
    total_by = pack(svyby(~y, ~d, des, svytotal, na.rm = TRUE)),
    ratio_by = pack(svyby(~y, ~d, des, svyratio, denominator = ~x, na.rm = TRUE)),
    prop_by = pack_rows(svyby(~cat, ~d, des, svymean, na.rm = TRUE), paste0("cat", levels(sub$cat))),
    cells = c(pack(cells), list(labels = sub("interaction\\(cat, d, sep = \"\\|\"\\)", "", names(coef(cells))))),
    cell_counts = pack(svytotal(~interaction(cat, d, sep = "|"), tabled)),
    tests = tests_of(tabled),
    t_one = list(mean_h0 = MU, t = num((coef(m) - MU) / SE(m)), df = df_y),
    t_two = list(levels = as.character(b$g), est = num(coef(b)), se = num(SE(b)),
                 t = num(coef(diff) / SE(diff)), df = degf(s2)),
    t_by = list(mean_h0 = MU, t = num((coef(mb) - MU) / SE(mb)), df = num(dom_df))
  )
}

out <- list(designs = lapply(designs, one_design))
out$r_version <- paste(R.version$major, R.version$minor, sep = ".")
out$survey_version <- as.character(packageVersion("survey"))
writeLines(toJSON(out, auto_unbox = TRUE, digits = NA, na = "null"), "tests/reference/missing_values_reference.json")
