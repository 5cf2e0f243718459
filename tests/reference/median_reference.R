# Reference numbers for orvan's whole-sample median, from R's survey package.
#
# Run from the repository root:   Rscript tests/reference/median_reference.R
# Reads tests/reference/taylor_data.csv (written by taylor_reference.R) and
# writes tests/reference/median_reference.json.
#
# For each one-stage design of the Taylor sample: svyquantile's median under
# qrule = "math" with Woodruff limits (interval.type = "mean", the design's
# degrees of freedom), its SE, and the pieces of that interval: the share of
# the weight at or below the median (svymean of y <= median) and its SE.
# Then a sample with many tied values given in three row orders (R gives one
# interval), and the values 1..10 with equal weights, where the share 1/2 is
# reached exactly at 5 (the rules "math", "hf2" and "school").

suppressPackageStartupMessages({
  library(survey)
  library(jsonlite)
})

out_dir <- "tests/reference"
dat <- read.csv(file.path(out_dir, "taylor_data.csv"))

designs <- list(
  stratified_clustered = svydesign(ids = ~psu, strata = ~stratum, weights = ~w, data = dat, nest = TRUE),
  stratified_clustered_fpc = svydesign(ids = ~psu, strata = ~stratum, weights = ~w, fpc = ~N1, data = dat, nest = TRUE),
  clustered = svydesign(ids = ~psu_id, weights = ~w, data = dat),
  stratified = svydesign(ids = ~1, strata = ~stratum, weights = ~w, data = dat),
  stratified_fpc = svydesign(ids = ~1, strata = ~stratum, weights = ~w, fpc = ~Nrow, data = dat)
)

median_of <- function(d, qrule = "math") {
  df <- degf(d)
  q <- svyquantile(~y, d, 0.5, ci = TRUE, interval.type = "mean", df = df, qrule = qrule)
  est <- unname(q$y[1, 1])
  share <- svymean(~I(y <= est), d)
  list(
    est = est, lci = unname(q$y[1, 2]), uci = unname(q$y[1, 3]), se = unname(SE(q)[1]), df = df,
    share = unname(as.vector(coef(share))[2]), share_se = unname(as.vector(SE(share))[2])
  )
}

result <- list(designs = list())
for (name in names(designs)) result$designs[[name]] <- median_of(designs[[name]])

# Tied values in three row orders: seven distinct values over 60 rows, 3
# strata of 4 PSUs. The ends of the share interval fall in the first rows of
# tie groups, where a reading row by row depends on which row comes first.
set.seed(41)
n <- 60
ties <- data.frame(
  y = c(6, 1, 8, 1, 2, 2, 3, 2.5, 2, 3, 3, 3, 2, 1, 8, 1, 6, 4, 2.5, 8, 4, 1, 3, 8, 1, 3, 8, 4, 2, 3, 6, 6, 6, 4, 8,
        3, 2, 3, 1, 3, 6, 3, 8, 8, 1, 2.5, 4, 2.5, 3, 2, 4, 3, 2, 3, 3, 1, 8, 4, 3, 4),
  w = c(2.641, 2.265, 3.835, 1.336, 3.475, 0.849, 1.598, 1.002, 2.364, 1.536, 3.920, 1.022, 3.807, 0.999, 1.149,
        2.843, 1.730, 3.364, 2.504, 0.852, 1.053, 2.499, 1.781, 0.520, 1.707, 2.565, 3.146, 3.647, 2.675, 3.574,
        2.218, 1.938, 3.316, 2.055, 0.586, 0.696, 2.267, 3.407, 1.184, 0.594, 0.517, 1.551, 3.810, 1.210, 2.423,
        2.680, 0.607, 1.767, 1.379, 2.060, 1.803, 1.518, 3.122, 2.943, 3.112, 1.709, 1.373, 3.553, 0.875, 2.617),
  stratum = rep(1:3, each = 20),
  psu = rep(rep(1:4, each = 5), 3)
)
shuffled <- sample(n)
orders <- list(given = seq_len(n), reversed = rev(seq_len(n)), shuffled = shuffled)
result$ties <- list(y = ties$y, w = ties$w, stratum = ties$stratum, psu = ties$psu, shuffled = shuffled - 1L,
                    orders = list())
for (name in names(orders)) {
  rows <- ties[orders[[name]], ]
  d <- svydesign(ids = ~psu, strata = ~stratum, weights = ~w, data = rows, nest = TRUE)
  result$ties$orders[[name]] <- median_of(d)
}

# The share 1/2 reached exactly at a value.
half <- data.frame(y = 1:10, w = 1)
d <- svydesign(ids = ~1, weights = ~w, data = half)
result$exact_half <- list(
  math = unname(coef(svyquantile(~y, d, 0.5, qrule = "math", ci = FALSE))),
  hf2 = unname(coef(svyquantile(~y, d, 0.5, qrule = "hf2", ci = FALSE))),
  school = unname(coef(svyquantile(~y, d, 0.5, qrule = "school", ci = FALSE)))
)
result$r_version <- paste(R.version$major, R.version$minor, sep = ".")
result$survey_version <- as.character(packageVersion("survey"))

write_json(result, file.path(out_dir, "median_reference.json"), auto_unbox = TRUE, digits = NA, pretty = TRUE)
