# Reference numbers for survey GLMs whose fitted rows of weight lie in one PSU,
# in one PSU per stratum, or leave PSUs or scattered rows of weight 0 (or of
# missing response) out, from R's survey package (svyglm and degf).
# Run from this folder:  Rscript glm_one_psu_reference.R
# Writes glm_one_psu_data.csv (the data) and glm_one_psu_reference.json (the numbers).
#
# Each shape is fitted twice: with its rows left out by weight 0 ("weights"),
# and with those rows weighted but their response missing, plus one more
# missing response in a row that counts ("missing").
suppressPackageStartupMessages({library(survey); library(jsonlite)})
options(digits = 17)
set.seed(20270311)

shape_rows <- function(shape, st, psu, out) {
  n <- length(st)
  x <- round(rnorm(n), 4)
  data.frame(
    shape = shape, st = st, psu = psu,
    w = ifelse(out, 0, round(runif(n, 1, 3), 3)),
    x = x,
    y = round(1 + 0.8 * x + rnorm(n, sd = 0.5), 4),
    ybin = rbinom(n, 1, plogis(0.2 + 0.3 * x)),
    ycnt = rpois(n, exp(0.4 + 0.3 * x)),
    out = out
  )
}

# every row of weight in PSU 1; PSU 2 of weight 0
one_psu <- shape_rows("one_psu", rep(1, 14), rep(1:2, c(10, 4)), rep(c(FALSE, TRUE), c(10, 4)))
# two strata of two PSUs, the second PSU of each of weight 0
per_stratum <- shape_rows("one_psu_per_stratum", rep(1:2, each = 12), rep(1:4, each = 6),
                          rep(rep(c(FALSE, TRUE), each = 6), 2))
# three strata of three PSUs, one PSU of weight 0
st3 <- rep(1:3, each = 18); psu3 <- rep(1:9, each = 6)
zero_psu <- shape_rows("zero_weight_psu", st3, psu3, psu3 == 5)
# rows of weight 0 scattered, no PSU left without weight
scattered <- shape_rows("scattered_zero_rows", st3, psu3, seq_along(st3) %in% c(2, 9, 14, 20, 27, 33, 40, 46, 53))
dat <- rbind(one_psu, per_stratum, zero_psu, scattered)
# the missing variant: the rows left out weigh 1 and miss their response,
# and so does one row that counts (the first of its shape)
dat$w_na <- ifelse(dat$out, 1, dat$w)
first <- !duplicated(dat$shape)
for (v in c("y", "ybin", "ycnt")) {
  dat[[paste0(v, "_na")]] <- ifelse(dat$out | first, NA, dat[[v]])
}
write.csv(dat[, c("shape", "st", "psu", "w", "w_na", "x", "y", "ybin", "ycnt", "y_na", "ybin_na", "ycnt_na")],
          "glm_one_psu_data.csv", row.names = FALSE, na = "")

ctl <- glm.control(epsilon = 1e-12, maxit = 100)
families <- list(gaussian = gaussian(), binomial = quasibinomial(), poisson = quasipoisson())
responses <- c(gaussian = "y", binomial = "ybin", poisson = "ycnt")
num <- function(v) ifelse(is.finite(v), v, NA)

res <- list()
for (shape in unique(dat$shape)) {
  d <- dat[dat$shape == shape, ]
  for (variant in c("weights", "missing")) {
    wt <- if (variant == "weights") ~w else ~w_na
    des <- svydesign(ids = ~psu, strata = ~st, weights = wt, data = d, nest = TRUE)
    for (fam in names(families)) {
      yv <- responses[[fam]]
      if (variant == "missing") yv <- paste0(yv, "_na")
      m <- svyglm(as.formula(paste(yv, "~ x")), design = des, family = families[[fam]], control = ctl)
      df <- degf(m$survey.design)
      used <- max(df, 1)
      est <- unname(coef(m)); se <- unname(SE(m))
      t <- est / se
      res[[paste(shape, variant, fam, sep = "/")]] <- list(
        coef = est, se = se, degf = df,
        # the limits and p on R's degf (at least 1); R's summary reads its residual df instead
        lci = est - qt(0.975, used) * se, uci = est + qt(0.975, used) * se,
        t = t, p = 2 * pt(-abs(t), used),
        p_summary = num(unname(summary(m)$coefficients[, 4]))
      )
    }
  }
}
print(warnings())
res$meta <- list(survey_version = as.character(packageVersion("survey")))
writeLines(toJSON(res, digits = NA, auto_unbox = TRUE, pretty = TRUE, na = "null"), "glm_one_psu_reference.json")
