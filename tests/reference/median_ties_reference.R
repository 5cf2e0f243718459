# Reference numbers for orvan's median on tied values with equal weights,
# from R's survey package.
#
# Run from the repository root:   Rscript tests/reference/median_ties_reference.R
# Writes tests/reference/median_ties_reference.json (the data included, so
# the tests need no R).
#
# Equal weights in every design: tied rows then weigh the same, and a median
# read off the sorted rows is free of their order. For each design and
# variable:
# - svyquantile's median under qrule = "hf4" (interpolation between the rows
#   on either side of half the weight) and qrule = "math" (the value of the
#   first row past it);
# - the classic function (oldsvyquantile, ties = "discrete",
#   interval.type = "Wald"): its median (interpolated as "hf4") and its
#   limits, the share 1/2 -/+ t SE, with SE that of the share above the
#   median, read back by interpolation between the rows; and its SE.
# Half the weight falls on no row's running weight in any case (checked
# below), so the rules read no exact hit. `median_is_value` tells whether the
# median is a value of the sample (it then sits in a tie).

suppressPackageStartupMessages({
  library(survey)
  library(jsonlite)
})

out_dir <- "tests/reference"
data(api)

# A sample whose median sits in a tie, and one of 61 rows over the values
# 1..8 with 30 rows at or below 4, so that the median, 4.5, lies between two
# values and the limits' shares fall inside ties.
five <- data.frame(y = c(10, 20, 20, 30, 40), w = 1)
counts <- c(4, 6, 9, 11, 12, 9, 6, 4)
sixty_one <- data.frame(y = rep(1:8, counts), w = 2.5)
sixty_one <- sixty_one[c(seq(1, 61, by = 2), seq(2, 60, by = 2)), ]
clus <- apiclus1[, c("dnum", "stype", "pw", "fpc", "api00", "enroll", "growth", "ell", "meals")]

cases <- list(
  five_rows = list(data = five, vars = "y", design = function(d) svydesign(ids = ~1, weights = ~w, data = d)),
  sixty_one_rows = list(data = sixty_one, vars = "y",
                        design = function(d) svydesign(ids = ~1, weights = ~w, data = d)),
  cluster_fpc = list(data = clus, vars = c("api00", "enroll", "growth", "ell", "meals"),
                     design = function(d) svydesign(ids = ~dnum, weights = ~pw, fpc = ~fpc, data = d)),
  strata_psus = list(data = clus, vars = c("api00", "enroll", "growth", "ell", "meals"),
                     design = function(d) svydesign(ids = ~dnum, strata = ~stype, weights = ~pw, data = d,
                                                    nest = TRUE))
)

median_of <- function(d, v, x, w) {
  f <- as.formula(paste0("~", v))
  cumw <- cumsum(w[order(x)])
  if (any(abs(cumw - sum(w) / 2) <= 1e-9 * sum(w))) stop("half the weight falls on a row: ", v)
  old <- oldsvyquantile(f, d, 0.5, ci = TRUE, ties = "discrete", interval.type = "Wald")
  est <- unname(old$quantiles[1, 1])
  list(
    hf4 = unname(coef(svyquantile(f, d, 0.5, qrule = "hf4", ci = FALSE))),
    math = unname(coef(svyquantile(f, d, 0.5, qrule = "math", ci = FALSE))),
    wald = list(est = est, lci = unname(old$CIs[1, 1, 1]), uci = unname(old$CIs[2, 1, 1]),
                se = unname(SE(old)[1])),
    median_is_value = est %in% x,
    df = degf(d)
  )
}

result <- list(cases = list())
for (name in names(cases)) {
  case <- cases[[name]]
  d <- case$design(case$data)
  out <- list(data = as.list(case$data), results = list())
  for (v in case$vars) out$results[[v]] <- median_of(d, v, case$data[[v]], weights(d))
  result$cases[[name]] <- out
}
result$r_version <- paste(R.version$major, R.version$minor, sep = ".")
result$survey_version <- as.character(packageVersion("survey"))

write_json(result, file.path(out_dir, "median_ties_reference.json"), auto_unbox = TRUE, digits = NA,
           pretty = TRUE)
