# Reference numbers for a Rao-Scott test far in its tail, from R's survey package.
#
# Run from the repository root:
#   Rscript tests/reference/tabulate_tail_reference.R
# Writes tests/reference/tabulate_tail_data.csv (2,000 rows: 10 strata of 10
# PSUs of 20 rows, weights between 1 and 3, x and y two levels each, equal in
# exactly 90 % of the rows) and tests/reference/tabulate_tail_reference.json:
# svychisq(~x + y, statistic = "F") on the stratified cluster design, whose
# p-value (about 9e-53) R takes from the upper tail of F.
suppressPackageStartupMessages({library(survey); library(jsonlite)})
options(digits = 17)

set.seed(374)
n <- 2000
d <- data.frame(st = rep(1:10, each = 200), psu = rep(1:100, each = 20))
d$w <- round(runif(n, 1, 3), 3)
d$x <- sample(c("a", "b"), n, replace = TRUE)
flip <- seq_len(n) %in% sample(n, 200)
d$y <- ifelse(flip, ifelse(d$x == "a", "b", "a"), d$x)
write.csv(d, "tests/reference/tabulate_tail_data.csv", row.names = FALSE)

des <- svydesign(ids = ~psu, strata = ~st, weights = ~w, data = d, nest = TRUE)
r <- svychisq(~x + y, des, statistic = "F")
out <- list(
  pearson_adj = list(value = unname(r$statistic), df_num = unname(r$parameter[1]),
                     df_den = unname(r$parameter[2]), p_value = unname(r$p.value)),
  meta = list(survey_version = as.character(packageVersion("survey")))
)
write_json(out, "tests/reference/tabulate_tail_reference.json", auto_unbox = TRUE, digits = NA, pretty = TRUE)
