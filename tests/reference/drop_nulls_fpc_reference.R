# Reference numbers for requests that drop rows with missing values
# (drop_nulls=True) on designs with a population size, from R's survey package.
#
# Run from the repository root:
#   Rscript tests/reference/drop_nulls_fpc_reference.R
# It writes tests/reference/drop_nulls_fpc_reference.json.
#
# orvan's rule: a request with drop_nulls=True equals the same request on a
# sample of the complete rows, each stratum's sampling fraction counted over
# the PSUs (rows without PSUs) those rows hold. The numbers here are R's on
# svydesign() built from the complete rows alone. For contrast the file also
# holds R's na.rm=TRUE standard error of the mean, which keeps the dropped rows
# in the design with weight 0 (a domain estimate: every stratum keeps all its
# PSUs, in the correction and in n_h / (n_h - 1)).
suppressPackageStartupMessages(library(survey))
library(jsonlite)
options(digits = 15)

families <- list(
  # strata, the rows are the units (the stratum's population counts rows)
  strata_rows = list(
    ids = ~1, strata = ~st,
    data = data.frame(
      st = c(rep("a", 6), rep("b", 6)),
      w  = c(2.0, 3.0, 2.5, 4.0, 1.5, 2.0, 3.0, 2.0, 5.0, 1.0, 2.5, 3.5),
      y  = c(3.0, NA, 5.0, 6.0, 2.0, 7.0, NA, 4.0, 8.0, 5.0, 9.0, NA),
      x  = c(1.5, 2.0, 2.5, 3.0, 1.0, 2.0, 4.0, 2.5, 3.5, 1.5, 3.0, 2.0),
      g  = c("u", "v", "u", "v", "u", "v", "v", "u", "v", "u", "v", "u"),
      N  = c(rep(10, 6), rep(8, 6)),
      stringsAsFactors = FALSE
    )
  ),
  # strata of PSUs; the nulls take a whole PSU of stratum a
  strata_psus = list(
    ids = ~psu, strata = ~st,
    data = data.frame(
      st  = c(rep("a", 8), rep("b", 8)),
      psu = rep(c(1, 1, 2, 2, 3, 3, 4, 4), 2),
      w   = c(2.0, 3.0, 2.5, 4.0, 1.5, 2.0, 3.0, 2.0, 5.0, 1.0, 2.5, 3.5, 1.0, 2.0, 3.0, 1.5),
      y   = c(3.0, NA, 5.0, 6.0, NA, NA, 7.0, 4.0, 8.0, 5.0, 9.0, NA, 2.0, 3.0, 4.0, 6.0),
      x   = c(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16),
      g   = rep(c("u", "v", "u", "u", "v", "v", "u", "v"), 2),
      N   = c(rep(6, 8), rep(5, 8)),
      stringsAsFactors = FALSE
    )
  ),
  # PSUs without strata; the nulls take a whole PSU
  clusters = list(
    ids = ~psu, strata = NULL,
    data = data.frame(
      psu = c(1, 1, 2, 2, 2, 3, 3, 4, 4, 5, 5, 6),
      w   = c(4, 4, 5, 5, 5, 3, 3, 4, 4, 6, 6, 2),
      y   = c(1.0, 2.0, 2.5, 3.5, 3.0, NA, NA, 4.0, 4.5, 2.0, NA, 6.0),
      x   = c(2.0, 1.0, 3.0, 2.5, 1.5, 2.0, 3.0, 1.0, 2.0, 2.5, 1.0, 3.5),
      g   = c("u", "v", "v", "u", "u", "v", "u", "u", "v", "v", "u", "v"),
      N   = rep(15, 12),
      stringsAsFactors = FALSE
    )
  ),
  # a simple random sample of rows from a population of N rows
  srs = list(
    ids = ~1, strata = NULL,
    data = data.frame(
      w = rep(40 / 10, 10),
      y = c(12.5, NA, 14.2, 11.0, 8.7, NA, 10.4, 12.9, 9.9, 11.7),
      x = c(3.0, 2.5, 4.0, 3.5, 2.0, 3.0, 2.5, 4.5, 3.0, 2.0),
      g = c("u", "v", "u", "v", "v", "u", "v", "u", "u", "v"),
      N = rep(40, 10),
      stringsAsFactors = FALSE
    )
  )
)

num <- function(v) as.numeric(unname(v))

one_family <- function(f) {
  df <- f$data
  # the category variable of proportions and tables: null where y is, else
  # whether y lies above the median of the complete values
  df$cy <- ifelse(is.na(df$y), NA, ifelse(df$y > median(df$y, na.rm = TRUE), "high", "low"))
  full <- svydesign(ids = f$ids, strata = f$strata, weights = ~w, fpc = ~N, nest = TRUE, data = df)
  keep <- df[!is.na(df$y), ]
  d <- svydesign(ids = f$ids, strata = f$strata, weights = ~w, fpc = ~N, nest = TRUE, data = keep)
  m <- svymean(~y, d)
  tt <- svytotal(~y, d)
  r <- svyratio(~y, ~x, d)
  byg <- svyby(~y, ~g, d, svymean)
  p <- svymean(~factor(cy), d)
  cells <- svymean(~interaction(cy, g, sep = "|"), d)
  counts <- svytotal(~interaction(cy, g, sep = "|"), d)
  chi <- svychisq(~cy + g, d, statistic = "F")
  list(
    data = as.list(df),
    mean = num(coef(m)), mean_se = num(SE(m)),
    mean_se_na_rm = num(SE(svymean(~y, full, na.rm = TRUE))),
    total = num(coef(tt)), total_se = num(SE(tt)),
    ratio = num(coef(r)), ratio_se = num(SE(r)),
    by_g = as.list(as.character(byg$g)), by_g_mean = num(coef(byg)), by_g_se = num(SE(byg)),
    prop_levels = as.list(sub("factor\\(cy\\)", "", names(coef(p)))),
    prop = num(coef(p)), prop_se = num(SE(p)),
    cell_labels = as.list(sub("interaction\\(cy, g, sep = \"\\|\"\\)", "", names(coef(cells)))),
    cell = num(coef(cells)), cell_se = num(SE(cells)),
    count = num(coef(counts)), count_se = num(SE(counts)),
    chisq_f = num(chi$statistic), chisq_df_num = num(chi$parameter[1]), chisq_df_den = num(chi$parameter[2]),
    chisq_p = num(chi$p.value),
    degf = degf(d)
  )
}

out <- lapply(families, one_family)
out$r_version <- paste(R.version$major, R.version$minor, sep = ".")
out$survey_version <- as.character(packageVersion("survey"))
writeLines(toJSON(out, auto_unbox = TRUE, digits = NA, na = "null"), "tests/reference/drop_nulls_fpc_reference.json")
