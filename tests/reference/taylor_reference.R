# Reference numbers for orvan's Taylor linearisation engine, from R's survey package.
#
# Run from the repository root:   Rscript tests/reference/taylor_reference.R
# Writes tests/reference/taylor_data.csv (the synthetic sample) and
# tests/reference/taylor_reference.json (the numbers the tests compare with).
#
# The sample: 4 strata (integer labels), 3 to 5 PSUs per stratum numbered
# 1, 2, ... within each stratum (so PSU labels repeat across strata), 3 SSUs per
# PSU numbered 1, 2, 3 within each PSU, 2 to 4 rows per SSU. Variables: y
# (continuous), x (positive, ratio denominator), cat ("a", "b", "c"), bin (0/1),
# dom (domain, "A", "B", "C"), weights w, and the population counts N1 (PSUs per
# stratum), N2 (SSUs per PSU) and Nrow (rows per stratum) for the corrections.

suppressPackageStartupMessages({
  library(survey)
  library(jsonlite)
})

set.seed(20240611)
m_h <- c(3, 4, 5, 3)
N1_h <- c(10, 12, 20, 9)
rows <- list()
for (h in seq_along(m_h)) {
  for (i in seq_len(m_h[h])) {
    psu_eff <- rnorm(1, 0, 4)
    for (j in 1:3) {
      k <- sample(2:4, 1)
      rows[[length(rows) + 1]] <- data.frame(
        stratum = h, psu = i, ssu = j,
        y = round(50 + 5 * h + psu_eff + rnorm(k, 0, 10), 6),
        x = round(runif(k, 10, 20), 6),
        cat = sample(c("a", "b", "c"), k, replace = TRUE, prob = c(0.5, 0.3, 0.2)),
        bin = rbinom(k, 1, 0.35 + 0.05 * h),
        dom = sample(c("A", "B", "C"), k, replace = TRUE),
        N1 = N1_h[h], N2 = 6,
        stringsAsFactors = FALSE
      )
    }
  }
}
dat <- do.call(rbind, rows)
dat$w <- round((dat$N1 / m_h[dat$stratum]) * (dat$N2 / 3) * runif(nrow(dat), 0.8, 1.25), 6)
dat$psu_id <- dat$stratum * 100 + dat$psu
dat$Nrow <- 4 * as.vector(table(dat$stratum)[as.character(dat$stratum)])
dat$cat <- factor(dat$cat, levels = c("a", "b", "c"))

out_dir <- "tests/reference"
write.csv(dat, file.path(out_dir, "taylor_data.csv"), row.names = FALSE)

designs <- list(
  stratified_clustered = svydesign(ids = ~psu, strata = ~stratum, weights = ~w, data = dat, nest = TRUE),
  stratified_clustered_fpc = svydesign(ids = ~psu, strata = ~stratum, weights = ~w, fpc = ~N1, data = dat, nest = TRUE),
  clustered = svydesign(ids = ~psu_id, weights = ~w, data = dat),
  stratified = svydesign(ids = ~1, strata = ~stratum, weights = ~w, data = dat),
  stratified_fpc = svydesign(ids = ~1, strata = ~stratum, weights = ~w, fpc = ~Nrow, data = dat),
  two_stage_fpc = svydesign(ids = ~psu + ssu, strata = ~stratum, weights = ~w, fpc = ~N1 + N2, data = dat, nest = TRUE)
)

stat <- function(obj, df, with_deff = TRUE) {
  ci <- confint(obj, df = df)
  res <- list(
    names = names(coef(obj)),
    est = unname(as.vector(coef(obj))),
    se = unname(as.vector(as.matrix(SE(obj)))),
    lci = unname(as.vector(ci[, 1])),
    uci = unname(as.vector(ci[, 2])),
    vcov = unname(as.matrix(vcov(obj)))
  )
  if (with_deff) res$deff <- unname(as.vector(as.matrix(deff(obj))))
  res
}

result <- list()
for (name in names(designs)) {
  d <- designs[[name]]
  df <- degf(d)
  r <- list(df = df)
  r$mean_y <- stat(svymean(~y, d, deff = TRUE), df)
  r$total_y <- stat(svytotal(~y, d, deff = TRUE), df)
  r$ratio_y_x <- stat(svyratio(~y, ~x, d), df, with_deff = FALSE)
  r$prop_cat <- stat(svymean(~cat, d, deff = TRUE), df)
  r$total_cat <- stat(svytotal(~cat, d, deff = TRUE), df)
  cp <- svyciprop(~I(bin == 1), d, method = "logit", df = df)
  r$ciprop_bin <- list(est = unname(as.vector(coef(cp))), se = unname(as.vector(SE(cp))),
                       lci = unname(as.vector(attr(cp, "ci")[1])), uci = unname(as.vector(attr(cp, "ci")[2])))
  q <- svyquantile(~y, d, 0.5, ci = TRUE, interval.type = "mean", df = df)
  r$median_y <- list(est = unname(q$y[1, 1]), lci = unname(q$y[1, 2]), uci = unname(q$y[1, 3]),
                     se = unname(SE(q)[1]))
  r$mean_y_by <- stat(svyby(~y, ~dom, d, svymean, covmat = TRUE, deff = TRUE), df)
  r$total_y_by <- stat(svyby(~y, ~dom, d, svytotal, covmat = TRUE, deff = TRUE), df)
  r$ratio_y_x_by <- stat(svyby(~y, ~dom, denominator = ~x, d, svyratio, covmat = TRUE), df, with_deff = FALSE)
  r$prop_cat_by <- stat(svyby(~cat, ~dom, d, svymean, covmat = TRUE, deff = TRUE), df)
  r$total_cat_by <- stat(svyby(~cat, ~dom, d, svytotal, covmat = TRUE, deff = TRUE), df)
  result[[name]] <- r
}

meta <- list(
  generator = "tests/reference/taylor_reference.R",
  r_version = R.version.string,
  survey_version = as.character(packageVersion("survey")),
  n_rows = nrow(dat)
)
write_json(list(meta = meta, designs = result), file.path(out_dir, "taylor_reference.json"),
           digits = NA, auto_unbox = TRUE, pretty = TRUE)
cat("wrote", nrow(dat), "rows and", length(result), "designs\n")
