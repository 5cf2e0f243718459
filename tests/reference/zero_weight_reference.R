# Units and levels of weight 0, and the t quantile: R's survey package on
#  - a stratified cluster sample (4 strata x 2 PSUs x 3 rows) whose PSU 8
#    weighs 0 (a PSU where nobody answered after a nonresponse adjustment),
#    with y_na missing on the rows of weight of PSU 5 (so that the kept rows
#    of PSU 5 all weigh 0 under na.rm);
#  - a table whose level "b" is held only by rows of weight 0, read as the
#    table of the other rows (the rows of "b" kept in the design);
#  - eight rows of weights alone, two at weight 0 (design effects);
#  - a jackknife of 3 strata x 2 PSUs whose stratum 3 weighs 0;
#  - t quantiles at alpha 1e-10 on 6 df and the normal quantile.
#
# Run from the repository root:
#   Rscript tests/reference/zero_weight_reference.R
# It writes tests/reference/zero_weight_data.csv, zero_weight_table.csv,
# zero_weight_deff.csv, zero_weight_jk.csv and zero_weight_reference.json.
suppressPackageStartupMessages(library(survey))
library(jsonlite)
options(digits = 15, survey.lonely.psu = "fail")

set.seed(68)
# ---- the cluster sample
clus <- data.frame(
  st = rep(1:4, each = 6),
  psu = rep(1:8, each = 3),
  y = round(rnorm(24, 10, 3), 2),
  x = round(runif(24, 1, 5), 2),
  b = rep(c(0, 1, 1, 0, 1, 0), 4),
  g = rep(c("m", "f"), 12),
  w = round(runif(24, 5, 15), 1)
)
clus$w[clus$psu == 8] <- 0
# PSU 5: its first row weighs 0 and is the only one whose y_na is known
clus$w[clus$psu == 5][1] <- 0
clus$y_na <- clus$y
clus$y_na[clus$psu == 5][2:3] <- NA
write.csv(clus, "tests/reference/zero_weight_data.csv", row.names = FALSE, na = "")
des <- svydesign(ids = ~psu, strata = ~st, weights = ~w, data = clus, nest = TRUE)
df <- degf(des)
limits <- function(est, level = 0.95, dfv = df) {
  ci <- confint(est, level = level, df = dfv)
  list(est = unname(coef(est))[1], se = unname(SE(est))[1], lci = unname(ci[1, 1]), uci = unname(ci[1, 2]))
}
m <- svymean(~y, des)
tt <- svytotal(~y, des)
r <- svyratio(~y, ~x, des)
p <- svymean(~I(b == 1), des)
one <- svyttest(y ~ 0, des)
two <- svyttest(y ~ g, des)
fit <- svyglm(y ~ x, des)
kept <- subset(des, !is.na(y_na))
m_kept <- svymean(~y_na, des, na.rm = TRUE)

# ---- a level held only by rows of weight 0
tab <- data.frame(
  g = rep(c("a", "b", "c"), length.out = 40),
  t = rep(c("x", "y", "y", "x", "y"), 8),
  w = round(runif(40, 1, 4), 1)
)
tab$w[tab$g == "b"] <- 0
write.csv(tab, "tests/reference/zero_weight_table.csv", row.names = FALSE)
# the rows of "b" stay in the design, outside the table (R's subset)
tab_des <- subset(svydesign(ids = ~1, weights = ~w, data = tab), g != "b")
chi <- svychisq(~g + t, tab_des)

# ---- design effects of rows of weight 0 (weights alone)
dd <- data.frame(y = c(3.1, 4.7, 2.2, 5.9, 4.4, 3.3, 6.1, 2.8), w = c(2, 3, 0, 4, 2.5, 0, 3.5, 1.5))
write.csv(dd, "tests/reference/zero_weight_deff.csv", row.names = FALSE)
dd_des <- svydesign(ids = ~1, weights = ~w, data = dd)
dm <- svymean(~y, dd_des, deff = TRUE)
dt <- svytotal(~y, dd_des, deff = TRUE)

# ---- a jackknife whose stratum 3 weighs 0
jk <- data.frame(st = rep(1:3, each = 4), psu = rep(1:6, each = 2),
                 y = c(4.2, 5.1, 6.3, 3.9, 7.7, 5.5, 4.4, 6.8, 5.0, 5.9, 3.3, 6.1),
                 w = c(3, 3, 4, 4, 2, 2, 5, 5, 0, 0, 0, 0))
write.csv(jk, "tests/reference/zero_weight_jk.csv", row.names = FALSE)
jk_des <- as.svrepdesign(svydesign(ids = ~psu, strata = ~st, weights = ~w, data = jk, nest = TRUE), type = "JKn")
jm <- svymean(~y, jk_des)

res <- list(
  cluster = list(
    df = df,
    mean = limits(m),
    total = limits(tt),
    ratio = list(est = unname(coef(r))[1], se = unname(SE(r))[1],
                 lci = unname(confint(r, df = df)[1, 1]), uci = unname(confint(r, df = df)[1, 2])),
    prop = limits(p),
    ttest_one = list(t = unname(one$statistic), df = unname(one$parameter), p = unname(one$p.value)),
    ttest_two = list(t = unname(two$statistic), df = unname(two$parameter), p = unname(two$p.value)),
    glm_df = fit$df.residual + length(coef(fit)) - 1,
    kept_df = degf(kept),
    mean_kept = limits(m_kept, dfv = degf(kept))
  ),
  table = list(f = unname(chi$statistic), ndf = unname(chi$parameter[1]), ddf = unname(chi$parameter[2]),
               p = unname(chi$p.value)),
  deff = list(mean = unname(deff(dm)), total = unname(deff(dt))),
  jackknife = list(df = degf(jk_des), mean = limits(jm, dfv = degf(jk_des))),
  quantile = list(t6_1e10 = qt(1e-10 / 2, 6, lower.tail = FALSE), normal_975 = qnorm(0.025, lower.tail = FALSE))
)
write_json(res, "tests/reference/zero_weight_reference.json", digits = NA, auto_unbox = TRUE, pretty = TRUE)
