# Reference numbers for proportions and tables of a text column whose texts
# read as one number or differ by blanks ("01", "1", "1.0"; "007", "7";
# "a", " a"), from R's survey package, where every distinct text is a level.
#
# Run from the repository root:
#   Rscript tests/reference/distinct_codes_reference.R
# It writes tests/reference/distinct_codes_reference.json.
suppressPackageStartupMessages(library(survey))
library(jsonlite)
options(digits = 15)

codes <- c("01", "1", "1.0", "007", "7", "a", " a")
n <- 42
st <- rep(c("s1", "s2"), each = n / 2)
psu <- rep(1:14, each = 3)
w <- 1 + (1:n %% 5) / 2
code <- codes[((1:n) * 5) %% 7 + 1]
code[c(3, 10, 17, 30)] <- c("1", "a", "01", " a")
g <- ifelse(((1:n) * 3) %% 4 < 2, "x", "y")
df <- data.frame(st = st, psu = psu, w = w, code = code, g = g, stringsAsFactors = FALSE)
d <- svydesign(ids = ~psu, strata = ~st, weights = ~w, nest = TRUE, data = df)

p <- svymean(~factor(code), d)
cells <- svymean(~interaction(code, g, sep = "|"), d)
chi <- svychisq(~code + g, d, statistic = "F")
num <- function(v) as.numeric(unname(v))
out <- list(
  data = as.list(df),
  levels = as.list(sub("factor\\(code\\)", "", names(coef(p)))),
  prop = num(coef(p)), prop_se = num(SE(p)),
  cell_labels = as.list(sub("interaction\\(code, g, sep = \"\\|\"\\)", "", names(coef(cells)))),
  cell = num(coef(cells)), cell_se = num(SE(cells)),
  chisq_f = num(chi$statistic), chisq_df_num = num(chi$parameter[1]), chisq_df_den = num(chi$parameter[2]),
  chisq_p = num(chi$p.value),
  r_version = paste(R.version$major, R.version$minor, sep = "."),
  survey_version = as.character(packageVersion("survey"))
)
writeLines(toJSON(out, auto_unbox = TRUE, digits = NA), "tests/reference/distinct_codes_reference.json")
