# Reference numbers for the analysis road through Sample (tables, t-tests,
# GLMs, means with design effects, singleton repairs) on the household survey
# of examples/household_survey.csv, from R's survey package.
#
# Run from the repository root:
#   Rscript tests/reference/integration_analysis_reference.R
# It writes tests/reference/integration_analysis_reference.json.
#
# Designs (village numbers repeat across regions, so PSUs are nested in strata):
#   base     strata region, PSU village, weight weight
#   fpc      as base, with the number of villages of the region in the
#            population (npsu) as finite population correction
#   nostrat  PSU (region, village), no strata
#   multi    strata (region, area), PSU village; five of the twelve strata hold
#            one village, whose households then act as its PSUs (what orvan
#            does with a stratum of one PSU)
#   single   Coast keeps village 1 only (a singleton stratum), repaired:
#              certainty  the households of Coast are its PSUs
#              skip       Coast dropped
#              combine    Coast merged into Delta (its village renumbered 7
#                         so that it stays a PSU of its own)
# Degrees of freedom: orvan's t-tests use degf(design); svyglm coefficients
# use the residual df degf(design) - (number of coefficients) + 1.
suppressPackageStartupMessages(library(survey))
library(jsonlite)
options(digits = 15)

hh <- read.csv("examples/household_survey.csv", stringsAsFactors = FALSE)
npop <- c(Coast = 12, Delta = 20, Highlands = 18, Lakes = 15, Plains = 10, Valley = 9)
hh$npsu <- unname(npop[hh$region])
hh$psu_id <- paste(hh$region, hh$village)
hh$stratum2 <- paste(hh$region, hh$area)
n_vill <- tapply(hh$village, hh$stratum2, function(v) length(unique(v)))
hh$vill_m <- ifelse(n_vill[hh$stratum2] == 1, paste0("h", hh$household), as.character(hh$village))

single <- hh[!(hh$region == "Coast" & hh$village > 1), ]
cert <- single
cert$vill2 <- ifelse(cert$region == "Coast", paste0("h", cert$household), as.character(cert$village))
skip <- single[single$region != "Coast", ]
comb <- single
comb$village[comb$region == "Coast"] <- 7L
comb$region[comb$region == "Coast"] <- "Delta"

designs <- list(
  base = svydesign(ids = ~village, strata = ~region, weights = ~weight, data = hh, nest = TRUE),
  fpc = svydesign(ids = ~village, strata = ~region, weights = ~weight, fpc = ~npsu, data = hh, nest = TRUE),
  nostrat = svydesign(ids = ~psu_id, weights = ~weight, data = hh),
  multi = svydesign(ids = ~vill_m, strata = ~stratum2, weights = ~weight, data = hh, nest = TRUE),
  certainty = svydesign(ids = ~vill2, strata = ~region, weights = ~weight, data = cert, nest = TRUE),
  skip = svydesign(ids = ~village, strata = ~region, weights = ~weight, data = skip, nest = TRUE),
  combine = svydesign(ids = ~village, strata = ~region, weights = ~weight, data = comb, nest = TRUE)
)

coefs <- function(m) {
  cf <- summary(m)$coefficients
  list(names = rownames(cf), est = unname(cf[, 1]), se = unname(cf[, 2]))
}

res <- list()
for (nm in names(designs)) {
  d <- designs[[nm]]
  emp <- svymean(~factor(employment), d)
  cells <- svymean(~interaction(factor(employment), factor(area), sep = "__"), d)
  chi <- svychisq(~employment + area, d, statistic = "F")
  inc <- svymean(~income, d, deff = TRUE)
  one <- svyttest(I(income - 20000) ~ 0, d)
  two <- svyttest(income ~ area, d)
  g <- svyglm(income ~ hh_size + area, d)
  b <- suppressWarnings(svyglm(owns_home ~ hh_size + area, d, family = quasibinomial()))
  p <- svyglm(hh_size ~ area, d, family = quasipoisson())
  res[[nm]] <- list(
    df = degf(d),
    # orvan counts a stratum of one PSU as one PSU for the degrees of freedom
    # (its households act as PSUs for the variance only)
    df_orvan = if (nm == "multi") length(unique(paste(hh$stratum2, hh$village))) -
      length(unique(hh$stratum2)) else degf(d),
    employment = list(est = unname(coef(emp)), se = unname(SE(emp))),
    cells = list(names = gsub("interaction\\(.*\\)", "", names(coef(cells))),
                 est = unname(coef(cells)), se = unname(SE(cells))),
    chisq = list(value = unname(chi$statistic), df_num = unname(chi$parameter[1]),
                 df_den = unname(chi$parameter[2]), p_value = unname(chi$p.value)),
    income = list(est = unname(coef(inc)), se = as.numeric(SE(inc)), deff = as.numeric(deff(inc))),
    ttest_one = list(est = unname(one$estimate), t = unname(one$statistic)),
    # urban minus rural; orvan reports each group's mean and the test of
    # their difference
    ttest_two = list(diff = unname(two$estimate), t = unname(two$statistic)),
    glm_gaussian = coefs(g),
    glm_binomial = coefs(b),
    glm_poisson = coefs(p)
  )
}

write_json(res, "tests/reference/integration_analysis_reference.json",
           digits = NA, auto_unbox = TRUE, pretty = TRUE)
