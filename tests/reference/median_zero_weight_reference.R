# Reference numbers for the median of samples holding rows of weight 0, from
# R's survey package.
#
# Run from the repository root:   Rscript tests/reference/median_zero_weight_reference.R
# Writes tests/reference/median_zero_weight_reference.json (the frames and the
# numbers; no data file of its own).
#
# R's quantile rules drop the rows of weight 0 before they form the weighted
# distribution (qrule_math and the others: `if (any(zero <- w == 0))`), and
# its Woodruff interval reads the variance of a share on the whole design
# (rows of weight 0 score 0; their PSUs stay in their strata), with
# degf(design), which counts the PSUs holding a row of non-zero weight.
#
# Four shapes of a clustered frame, three of whose rows of weight 0 hold
# values between the rows about the shares 0.5, 0.3 and 0.7:
#   one_psu          every row of weight in one PSU (the others weigh 0): degf 0
#   psu_per_stratum  two strata, one PSU of weight in each (the other weighs 0): degf 0
#   zero_psu         five PSUs, one of them weighing 0: degf 3
#   scattered        three strata of three PSUs, a fifth of the rows weighing 0
# and apiclus1 with a quarter of its schools as nonrespondents, their weight
# given to the respondents of their school type and set to 0.
#
# For each: degf, svyquantile's median under qrule = "math" (the rule HIGHER
# wherever no share reaches 1/2 exactly) and the pieces orvan's Woodruff
# median reads, each from R's variance of a share on the whole design:
#   se_p   the SE of the share above the median, scored about 1/2 (svytotal
#          of (y > median) - 1/2 over the weights' total);
#   se_b   the SE of the share strictly below the linearly read median (svymean);
# and what orvan gives from them: per rule the median and its SE (the rule read
# at 1/2 -/+ z se_p, their distance over 2 z, z = qt(0.975, max(degf, 1))), and
# the limits (1/2 -/+ t se_b, t = qt(0.975, max(degf, 1)), read by
# interpolation between the rows of weight). confint(df = degf) of the share
# is NaN where degf is 0 (R's limits; orvan reads 1 df where the rows of
# weight lie in several PSUs, NaN limits where they lie in one).
#
# The replicate design of each shape is R's JKn jackknife of it
# (as.svrepdesign): its replicate weights, coefficients and degf are stored,
# and the share SEs come from svymean on it.

suppressPackageStartupMessages({
  library(survey)
  library(jsonlite)
})

out_dir <- "tests/reference"
RULES <- c("LOWER", "HIGHER", "MIDDLE", "NEAREST", "LINEAR")

points_of <- function(x, w) {
  keep <- w != 0
  o <- order(x[keep])
  ys <- x[keep][o]
  list(ys = ys, cdf = cumsum(w[keep][o]) / sum(w[keep]))
}

# orvan's rules between the two sorted rows about share p (rows of weight only).
rule_read <- function(x, w, p, rule) {
  pt <- points_of(x, w)
  ys <- pt$ys
  cdf <- pt$cdf
  n <- length(ys)
  if (n == 1) return(ys[1])
  if (p <= cdf[1]) {
    l <- 1
  } else if (p >= cdf[n]) {
    l <- n - 1
  } else {
    l <- sum(cdf <= p)
  }
  r <- l + 1
  switch(rule,
    LOWER = ys[l], HIGHER = ys[r], MIDDLE = (ys[l] + ys[r]) / 2,
    NEAREST = if (abs(p - cdf[l]) <= abs(cdf[r] - p)) ys[l] else ys[r],
    LINEAR = {
      den <- cdf[r] - cdf[l]
      if (den <= 0) ys[l] else if (p == cdf[l]) (ys[l] + ys[r]) / 2 else {
        t <- (p - cdf[l]) / den
        (1 - t) * ys[l] + t * ys[r]
      }
    }
  )
}

# The inverse of the distribution by interpolation, its end values outside.
interpolated <- function(x, w, p) {
  pt <- points_of(x, w)
  ys <- pt$ys
  cdf <- pt$cdf
  n <- length(ys)
  if (p <= cdf[1]) return(ys[1])
  if (p >= cdf[n]) return(ys[n])
  l <- sum(cdf <= p)
  if (p == cdf[l]) return(ys[l])
  t <- (p - cdf[l]) / (cdf[l + 1] - cdf[l])
  (1 - t) * ys[l] + t * ys[l + 1]
}

clip <- function(p) min(max(p, 0), 1)

# se_p and se_b of a design (Taylor or replicate) whose rows hold y.
share_ses <- function(des, y, w, est, qhat) {
  if (inherits(des, "svyrep.design")) {
    se_p <- unname(SE(svymean(~I(as.numeric(y > est)), des)))
  } else {
    des <- update(des, above = as.numeric(y > est) - 0.5)
    se_p <- unname(SE(svytotal(~above, des))) / sum(w)
  }
  share <- svymean(~I(as.numeric(y < qhat)), des)
  list(se_p = as.numeric(se_p), se_b = as.numeric(unname(SE(share))), share = share)
}

median_numbers <- function(des, y, w, df) {
  math <- unname(coef(svyquantile(~y, des, 0.5, ci = FALSE, qrule = "math")))
  qhat <- rule_read(y, w, 0.5, "LINEAR")
  est_higher <- rule_read(y, w, 0.5, "HIGHER")
  s <- share_ses(des, y, w, est_higher, qhat)
  df_eff <- max(df, 1)
  z <- qt(0.975, df_eff)
  t <- qt(0.975, df_eff)
  rules <- list()
  for (rule in RULES) {
    est <- rule_read(y, w, 0.5, rule)
    s_rule <- share_ses(des, y, w, est, qhat)
    lo <- rule_read(y, w, clip(0.5 - z * s_rule$se_p), rule)
    hi <- rule_read(y, w, clip(0.5 + z * s_rule$se_p), rule)
    rules[[rule]] <- list(est = est, se = (hi - lo) / (2 * z), se_p = s_rule$se_p)
  }
  r_limits <- as.vector(confint(s$share, df = df))
  list(
    df = df, math = math, qhat = qhat, se_b = s$se_b,
    lci = interpolated(y, w, clip(0.5 - t * s$se_b)), uci = interpolated(y, w, clip(0.5 + t * s$se_b)),
    share_limits_r = ifelse(is.nan(r_limits), NA, r_limits), rules = rules
  )
}

shape_frames <- function() {
  set.seed(7701)
  val <- function(n) round(runif(n, 10, 90), 3)
  one_psu <- data.frame(stratum = 1, psu = rep(1:3, c(10, 4, 3)))
  one_psu$w <- ifelse(one_psu$psu == 1, round(runif(17, 1, 3), 2), 0)
  per_stratum <- data.frame(stratum = rep(1:2, each = 12), psu = rep(1:4, each = 6))
  per_stratum$w <- ifelse(per_stratum$psu %in% c(1, 3), round(runif(24, 1, 3), 2), 0)
  zero_psu <- data.frame(stratum = 1, psu = rep(1:5, each = 8))
  zero_psu$w <- ifelse(zero_psu$psu == 5, 0, round(runif(40, 1, 4), 2))
  scattered <- data.frame(stratum = rep(1:3, each = 30), psu = rep(1:9, each = 10))
  scattered$w <- round(runif(90, 0.5, 5), 2)
  scattered$w[sample(90, 18)] <- 0
  frames <- list(one_psu = one_psu, psu_per_stratum = per_stratum, zero_psu = zero_psu, scattered = scattered)
  for (k in names(frames)) {
    f <- frames[[k]]
    f$y <- val(nrow(f))
    # rows of weight 0 where a distribution that held them would read them:
    # between the rows about the median, and about shares 0.3 and 0.7
    zero <- which(f$w == 0)
    for (j in 1:3) {
      p <- c(0.5, 0.3, 0.7)[j]
      f$y[zero[j]] <- (rule_read(f$y, f$w, p, "LOWER") + rule_read(f$y, f$w, p, "HIGHER")) / 2
    }
    frames[[k]] <- f
  }
  frames
}

result <- list(shapes = list())
for (name in names(frames <- shape_frames())) {
  f <- frames[[name]]
  des <- svydesign(ids = ~psu, strata = ~stratum, weights = ~w, data = f, nest = TRUE)
  df <- degf(des)
  rep <- as.svrepdesign(des, type = "JKn")
  rw <- weights(rep, "analysis")
  result$shapes[[name]] <- list(
    y = f$y, w = f$w, stratum = f$stratum, psu = f$psu,
    taylor = median_numbers(des, f$y, f$w, df),
    replicate = c(
      list(rep_weights = unname(split(rw, col(rw))), coefs = unname(rep$scale * rep$rscales), df = degf(rep)),
      median_numbers(rep, f$y, f$w, degf(rep))
    )
  )
}

# apiclus1: a quarter of the schools nonrespondents, the school types the adjustment classes.
data(api)
set.seed(20261201)
api <- data.frame(dnum = apiclus1$dnum, stype = as.character(apiclus1$stype), y = apiclus1$api00, pw = apiclus1$pw)
api$resp <- ifelse(seq_len(nrow(api)) %in% sample(nrow(api), round(nrow(api) / 4)), "nr", "rr")
responding <- api$resp == "rr"
# the respondents of each school type carry the type's weight
factor_of <- tapply(api$pw, api$stype, sum) / tapply(api$pw * responding, api$stype, sum)
api$w <- ifelse(responding, api$pw * factor_of[api$stype], 0)
des <- svydesign(ids = ~dnum, weights = ~w, data = api)
without <- svydesign(ids = ~dnum, weights = ~w, data = api[responding, ])
result$apiclus1 <- list(
  dnum = api$dnum, stype = api$stype, y = api$y, pw = api$pw, resp = api$resp, w = unname(api$w),
  taylor = median_numbers(des, api$y, api$w, degf(des)),
  without_zeros = median_numbers(without, api$y[responding], api$w[responding], degf(without))
)
result$r_version <- paste(R.version$major, R.version$minor, sep = ".")
result$survey_version <- as.character(packageVersion("survey"))
writeLines(toJSON(result, digits = NA, auto_unbox = TRUE, pretty = TRUE, na = "null"),
           file.path(out_dir, "median_zero_weight_reference.json"))
