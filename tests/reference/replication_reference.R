# Reference design effects (svymean/svytotal with deff = TRUE) for the
# design-effect engine, from R's survey package.
# Run from this folder:  Rscript replication_reference.R
# Writes replication_data.csv (the data) and replication_reference.json (the numbers).
suppressPackageStartupMessages({library(survey); library(jsonlite)})
options(digits = 17)
set.seed(20260502)

# Six strata with 3 to 5 PSUs each; PSU labels 1..m are reused in every stratum.
rows <- list()
for (h in 1:6) {
  m <- sample(3:5, 1)
  for (p in 1:m) {
    k <- sample(4:9, 1)
    rows[[length(rows) + 1]] <- data.frame(st = paste0("s", h), psu = p)[rep(1, k), ]
  }
}
dat <- do.call(rbind, rows)
n <- nrow(dat)
dat$w <- round(runif(n, 5, 40), 3)
dat$y <- round(rnorm(n, 50, 10) + as.integer(substr(dat$st, 2, 2)) * 2 + dat$psu, 3)
dat$cat <- sample(c(1, 2, 3), n, replace = TRUE, prob = c(.5, .3, .2))
dat$dom <- sample(c("east", "north", "south"), n, replace = TRUE)
dat$bin <- as.integer(dat$cat == 1)
write.csv(dat, "replication_data.csv", row.names = FALSE)

des <- svydesign(ids = ~psu, strata = ~st, weights = ~w, data = dat, nest = TRUE)
byd <- function(b) list(domains = as.character(b$dom), deff = unname(deff(b)))
res <- list(
  mean = unname(deff(svymean(~y, des, deff = TRUE))),
  total = unname(deff(svytotal(~y, des, deff = TRUE))),
  prop_cat = unname(deff(svymean(~factor(cat), des, deff = TRUE))),
  bin = unname(deff(svymean(~bin, des, deff = TRUE))),
  mean_by = byd(svyby(~y, ~dom, des, svymean, deff = TRUE)),
  total_by = byd(svyby(~y, ~dom, des, svytotal, deff = TRUE)),
  bin_by = byd(svyby(~bin, ~dom, des, svymean, deff = TRUE)),
  meta = list(survey_version = as.character(packageVersion("survey")))
)
writeLines(toJSON(res, digits = NA, auto_unbox = TRUE, pretty = TRUE), "replication_reference.json")
