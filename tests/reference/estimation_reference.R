# Reference numbers for Taylor-linearised estimates, from R's survey package.
# Run from this folder:  Rscript estimation_reference.R
# Writes estimation_data.csv (the data) and estimation_reference.json (the numbers).
suppressPackageStartupMessages({library(survey); library(jsonlite)})
options(digits = 17)
set.seed(20260311)

# Six strata with 3 to 5 PSUs each; PSU labels 1..m are reused in every stratum,
# so PSUs must be counted within strata.
rows <- list()
for (h in 1:6) {
  m <- sample(3:5, 1)
  for (p in 1:m) {
    k <- sample(4:9, 1)
    rows[[length(rows) + 1]] <- data.frame(st = paste0("s", h), psu = p, N_h = m * 4 + h)
    rows[[length(rows)]] <- rows[[length(rows)]][rep(1, k), ]
  }
}
dat <- do.call(rbind, rows)
n <- nrow(dat)
dat$psu_id <- as.integer(factor(paste(dat$st, dat$psu)))
dat$w <- round(runif(n, 5, 40), 3)
dat$y <- round(rnorm(n, 50, 10) + as.integer(substr(dat$st, 2, 2)) * 2, 3)
dat$x <- round(runif(n, 10, 30), 3)
dat$cat <- sample(c(1, 2, 3), n, replace = TRUE, prob = c(.5, .3, .2))
dat$dom <- sample(c("east", "north", "south"), n, replace = TRUE)
dat$sex <- sample(c("F", "M"), n, replace = TRUE)
write.csv(dat, "estimation_data.csv", row.names = FALSE)

pack <- function(est) list(est = unname(coef(est)), se = unname(SE(est)))
packdeff <- function(est) list(est = unname(coef(est)), se = unname(SE(est)), deff = unname(deff(est)))
byf <- function(b, ...) {
  list(est = unname(coef(b)), se = unname(SE(b)), cov = unname(as.matrix(vcov(b))))
}

one_design <- function(des) {
  out <- list(df = degf(des))
  out$mean <- packdeff(svymean(~y, des, deff = TRUE))
  out$total <- packdeff(svytotal(~y, des, deff = TRUE))
  r <- svyratio(~y, ~x, des)
  out$ratio <- list(est = unname(coef(r)), se = unname(SE(r)))
  out$prop <- c(list(levels = c(1, 2, 3)), pack(svymean(~factor(cat), des)))
  out$prop_cov <- unname(as.matrix(vcov(svymean(~factor(cat), des))))
  b <- svyby(~y, ~dom, des, svymean, covmat = TRUE)
  out$mean_by <- c(list(domains = as.character(b$dom)), byf(b))
  out$total_by <- c(list(domains = as.character(b$dom)), byf(svyby(~y, ~dom, des, svytotal, covmat = TRUE)))
  br <- svyby(~y, ~dom, denominator = ~x, design = des, FUN = svyratio, covmat = TRUE)
  out$ratio_by <- c(list(domains = as.character(br$dom)), byf(br))
  bp <- svyby(~factor(cat), ~dom, des, svymean)
  out$prop_by <- list(domains = as.character(bp$dom),
                      est = unname(as.matrix(coef(bp))), se = unname(as.matrix(SE(bp))))
  b2 <- svyby(~y, ~dom + sex, des, svymean)
  out$mean_by2 <- list(dom = as.character(b2$dom), sex = as.character(b2$sex),
                       est = unname(coef(b2)), se = unname(SE(b2)))
  out
}

designs <- list(
  strat_clus_fpc = svydesign(ids = ~psu, strata = ~st, weights = ~w, fpc = ~N_h, data = dat, nest = TRUE),
  strat_clus = svydesign(ids = ~psu, strata = ~st, weights = ~w, data = dat, nest = TRUE),
  clus = svydesign(ids = ~psu_id, weights = ~w, data = dat),
  strat = svydesign(ids = ~1, strata = ~st, weights = ~w, data = dat),
  srs = svydesign(ids = ~1, weights = ~w, data = dat)
)
res <- lapply(designs, one_design)
res$meta <- list(survey_version = as.character(packageVersion("survey")), n = n)
writeLines(toJSON(res, digits = NA, auto_unbox = TRUE, pretty = TRUE), "estimation_reference.json")
