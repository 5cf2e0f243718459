# Reference for combining a singleton stratum into another whose PSU labels
# overlap: the merged stratum keeps its PSUs apart. Run from this folder.
suppressPackageStartupMessages({library(survey); library(jsonlite)})
d <- read.csv("../../examples/household_survey.csv")
d <- d[d$region != "Coast" | d$village == 1, ]
d$st <- ifelse(d$region == "Coast", "Delta", d$region)
d$psu <- paste(d$region, d$village)
des <- svydesign(ids = ~psu, strata = ~st, weights = ~weight, data = d)
m <- svymean(~income, des)
writeLines(toJSON(list(est = unname(coef(m)), se = unname(SE(m))[[1]], df = degf(des)),
                  digits = NA, auto_unbox = TRUE), "singleton_combine_reference.json")
