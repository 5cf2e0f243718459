# Reference numbers for orvan's design-based t-tests, from R's survey package.
#
# Run from the repository root:
#   Rscript tests/reference/ttest_reference.R
# It writes tests/reference/ttest_reference.json holding the data and the numbers.
#
# R's svyttest reports degf(design) - 1 degrees of freedom; orvan uses the
# design degrees of freedom degf(design) (PSUs counted within strata, less
# strata). So the stored p-values are 2 * pt(-|t|, degf) with degf from R, and
# the statistic, estimates and standard errors are R's own.
suppressPackageStartupMessages(library(survey))
library(jsonlite)
options(digits = 15)

set.seed(20240611)

# Stratified, clustered sample; PSUs numbered 1..k within each stratum, so the
# same PSU number occurs in several strata.
psus_per_stratum <- c(3, 4, 2, 5)
rows <- list()
for (h in seq_along(psus_per_stratum)) {
  for (p in seq_len(psus_per_stratum[h])) {
    m <- 3 + ((h + p) %% 4)
    for (i in seq_len(m)) {
      rows[[length(rows) + 1]] <- data.frame(stratum = h, psu = p)
    }
  }
}
dat <- do.call(rbind, rows)
n <- nrow(dat)
dat$w <- round(runif(n, 1, 5), 3)
dat$sex <- ifelse(runif(n) < 0.5, "F", "M")
dat$y <- round(10 + 2 * dat$stratum + ifelse(dat$sex == "M", 1.5, 0) + rnorm(n, sd = 3), 3)
# Region C only in strata 1 and 2; A and B elsewhere.
dat$region <- ifelse(dat$stratum <= 2 & dat$psu <= 2, "C", ifelse(dat$psu %% 2 == 1, "A", "B"))
# Make sure every region holds both sexes.
for (r in c("A", "B", "C")) {
  idx <- which(dat$region == r)
  dat$sex[idx[1]] <- "F"
  dat$sex[idx[2]] <- "M"
}

des <- svydesign(ids = ~psu, strata = ~stratum, weights = ~w, data = dat, nest = TRUE)

one_sample <- function(design, mu) {
  design <- update(design, ymu = y - mu)
  tt <- svyttest(ymu ~ 0, design)
  m <- svymean(~y, design)
  df <- degf(design)
  t <- unname(tt$statistic)
  list(
    mean_h0 = mu,
    est = unname(coef(m)[1]),
    se = unname(SE(m)[1]),
    t = t,
    df = df,
    p_two_sided = 2 * pt(-abs(t), df),
    p_less = pt(t, df),
    p_greater = pt(t, df, lower.tail = FALSE)
  )
}

two_group <- function(design, mu) {
  # difference = mean(F) - mean(M) - mu, as orvan orders the groups.
  m <- svyby(~y, ~sex, design, svymean, covmat = TRUE)
  ct <- svycontrast(m, c(F = 1, M = -1))
  diff <- as.numeric(coef(ct)) - mu
  se <- as.numeric(SE(ct))
  tt <- svyttest(y ~ sex, design)
  df <- degf(design)
  t <- diff / se
  list(
    mean_h0 = mu,
    est = unname(coef(m)),
    se = unname(SE(m)),
    se_diff = se,
    t = t,
    t_svyttest = -unname(tt$statistic),
    df = df,
    p_two_sided = 2 * pt(-abs(t), df),
    p_less = pt(t, df)
  )
}

by_domain_one <- function(design, mu) {
  out <- list()
  for (r in sort(unique(dat$region))) {
    sub <- subset(design, region == r)
    out[[r]] <- one_sample(sub, mu)
  }
  out
}

by_domain_two <- function(design, mu) {
  out <- list()
  for (r in sort(unique(dat$region))) {
    sub <- subset(design, region == r)
    out[[r]] <- two_group(sub, mu)
  }
  out
}

# Unstratified cluster sample: the first ten PSUs made unique.
dat2 <- dat
dat2$psu2 <- dat2$stratum * 10 + dat2$psu
des2 <- svydesign(ids = ~psu2, weights = ~w, data = dat2)

result <- list(
  data = as.list(dat),
  stratified = list(
    one_sample = one_sample(des, 15),
    one_sample_zero = one_sample(des, 0),
    two_group = two_group(des, 0),
    two_group_h0 = two_group(des, -1),
    by_region_one = by_domain_one(des, 15),
    by_region_two = by_domain_two(des, 0)
  ),
  clustered = list(
    one_sample = one_sample(des2, 15),
    two_group = two_group(des2, 0)
  )
)

write_json(result, "tests/reference/ttest_reference.json", digits = NA, auto_unbox = TRUE, pretty = TRUE)
cat("wrote tests/reference/ttest_reference.json\n")
