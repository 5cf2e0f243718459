# Reference numbers for the Rao-Scott tests of tables with empty cells, tables on
# a replicate-weights design, and cells on a two-stage design with a population
# size, from R's survey package.
#
# Run from the repository root:
#   Rscript tests/reference/tabulate_rao_scott_reference.R
# Reads examples/household_survey.csv; writes tests/reference/tabulate_two_stage_data.csv
# and tests/reference/tabulate_rao_scott_reference.json:
#   - empty_one / empty_two: svychisq(statistic = "F") of employment by area on the
#     stratified cluster design, after recoding so that one cell (urban, unemployed)
#     or two cells (urban, not employed) never occur;
#   - small: svychisq of a 2 x 3 table of 12 rows whose cell (b, z) never occurs;
#   - jkn: the same design turned into jackknife (JKn) replicate weights:
#     svymean of employment (one-way cells), svymean of the employment-by-area
#     interaction (two-way cells, level order: employment, then area) and svychisq;
#   - two_stage: a design with PSUs, SSUs and a population size per stratum; R's
#     variance takes the first stage with its correction (svydesign(ids = ~psu,
#     fpc = ~N)); cells of svymean of g.
suppressPackageStartupMessages({library(survey); library(jsonlite)})
options(digits = 17)

d <- read.csv("examples/household_survey.csv", stringsAsFactors = FALSE)
strat_of <- function(data) svydesign(ids = ~village, strata = ~region, weights = ~weight, data = data, nest = TRUE)
chisq_f <- function(fml, des) {
  r <- svychisq(fml, des, statistic = "F")
  list(value = unname(r$statistic), df_num = unname(r$parameter[1]), df_den = unname(r$parameter[2]),
       p_value = unname(r$p.value))
}
pack <- function(est) list(est = unname(coef(est)), se = unname(SE(est)))

out <- list()
d1 <- d; d1$employment[d1$area == "urban" & d1$employment == "unemployed"] <- "employed"
out$empty_one <- chisq_f(~employment + area, strat_of(d1))
d2 <- d; d2$employment[d2$area == "urban"] <- "employed"
out$empty_two <- chisq_f(~employment + area, strat_of(d2))

small <- data.frame(st = c(rep(1, 6), rep(2, 6)), psu = c(1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4),
                    w = c(1, 2, 1, 2, 1, 3, 1, 1, 2, 2, 1, 1), r = strsplit("aababaababaa", "")[[1]],
                    c = c("x", "y", "x", "z", "y", "x", "y", "x", "z", "y", "x", "y"))
out$small <- chisq_f(~r + c, svydesign(ids = ~psu, strata = ~st, weights = ~w, data = small, nest = TRUE))

jkn <- as.svrepdesign(strat_of(d), type = "JKn")
cells <- svymean(~interaction(factor(employment), factor(area), sep = "__by__", lex.order = TRUE), jkn)
out$jkn <- list(
  degf = degf(jkn),
  one_way = pack(svymean(~factor(employment), jkn)),
  two_way = c(list(cells = sub(".*TRUE\\)", "", names(coef(cells)))), pack(cells)),
  pearson_adj = chisq_f(~employment + area, jkn)
)

set.seed(20261216)
two <- data.frame(st = rep(1:2, each = 60), psu = rep(1:12, each = 10), ssu = rep(1:40, each = 3),
                  w = round(runif(120, 1, 3), 4), g = sample(c("a", "b", "c"), 120, replace = TRUE),
                  N = rep(c(30, 40), each = 60))
write.csv(two, "tests/reference/tabulate_two_stage_data.csv", row.names = FALSE)
first <- svydesign(ids = ~psu, strata = ~st, weights = ~w, fpc = ~N, data = two)
out$two_stage <- pack(svymean(~factor(g), first))

out$meta <- list(survey_version = as.character(packageVersion("survey")))
write_json(out, "tests/reference/tabulate_rao_scott_reference.json", auto_unbox = TRUE, digits = NA, pretty = TRUE)
