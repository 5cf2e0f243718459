# Reference numbers for raking on a margin whose text levels read as one
# number or differ by case and blanks ("02", "2", "2.0"; "a", "A", " a"), from
# R's survey package, where every distinct text is a level with its own control
# total. A second margin (sex) has consistent controls (both add up to 1000).
#
# Run from the repository root:
#   Rscript tests/reference/raking_number_like_reference.R
# It writes tests/reference/raking_number_like_reference.json.
suppressPackageStartupMessages(library(survey))
library(jsonlite)
options(digits = 15)

levels_lab <- c("02", "2", "2.0", "a", "A", " a")
n <- 48
st <- rep(c("s1", "s2"), each = n / 2)
psu <- rep(1:16, each = 3)
w <- 2 + (1:n %% 7) / 3
lab <- levels_lab[((1:n) * 5) %% 6 + 1]
sex <- ifelse(((1:n) * 7) %% 5 < 2, "F", "M")
y <- round(10 + ((1:n) * 37) %% 11 + (1:n) / 8, 3)
df <- data.frame(st = st, psu = psu, w = w, lab = lab, sex = sex, y = y, stringsAsFactors = FALSE)
d <- svydesign(ids = ~psu, strata = ~st, weights = ~w, nest = TRUE, data = df)

lab_totals <- c(120, 260, 180, 90, 200, 150)
sex_totals <- c(480, 520)
pop_lab <- data.frame(lab = levels_lab, Freq = lab_totals, stringsAsFactors = FALSE)
pop_sex <- data.frame(sex = c("F", "M"), Freq = sex_totals, stringsAsFactors = FALSE)
r <- rake(d, list(~lab, ~sex), list(pop_lab, pop_sex), control = list(maxit = 200, epsilon = 1e-12))
ps <- postStratify(d, ~lab, pop_lab)

num <- function(v) as.numeric(unname(v))
out <- list(
  data = as.list(df),
  lab_levels = as.list(levels_lab), lab_totals = lab_totals,
  sex_levels = list("F", "M"), sex_totals = sex_totals,
  raked_weights = num(weights(r)),
  raked_mean_y = num(coef(svymean(~y, r))),
  raked_total_y = num(coef(svytotal(~y, r))),
  poststratified_weights = num(weights(ps)),
  r_version = paste(R.version$major, R.version$minor, sep = "."),
  survey_version = as.character(packageVersion("survey"))
)
writeLines(toJSON(out, auto_unbox = TRUE, digits = NA), "tests/reference/raking_number_like_reference.json")
