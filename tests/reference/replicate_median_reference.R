# Reference numbers for the median on replicate-weight designs, from R's survey package.
#
# Run from the repository root:   Rscript tests/reference/replicate_median_reference.R
# Writes tests/reference/replicate_median_data.csv (apiclus1's api00 and weights,
# with R's JK1 and bootstrap replicate weights of the cluster design, as
# analysis weights) and tests/reference/replicate_median_reference.json.
#
# For each replicate design: svyquantile's median (its defaults for replicate
# designs: interval.type = "mean", qrule = "math", df = degf(design)), its
# limits and SE, the replicate coefficients (scale * rscales) and the degrees of
# freedom. Then a frame of 20 clusters of 10 rows with JK1 weights (the
# replicate weights given, no cluster column), and the same frame with
# mse = TRUE.

suppressPackageStartupMessages({
  library(survey)
  library(jsonlite)
})

out_dir <- "tests/reference"
data(api)
dclus1 <- svydesign(id = ~dnum, weights = ~pw, data = apiclus1, fpc = ~fpc)
set.seed(20261218)
designs <- list(
  jk1 = as.svrepdesign(dclus1),
  bootstrap = as.svrepdesign(dclus1, type = "bootstrap", replicates = 50)
)

median_of <- function(d) {
  q <- svyquantile(~y, d, 0.5, ci = TRUE)
  list(est = unname(q$y[1, 1]), lci = unname(q$y[1, 2]), uci = unname(q$y[1, 3]),
       se = unname(SE(q)[1]), df = degf(d), coefs = unname(d$scale * d$rscales), mse = d$mse)
}

frame <- data.frame(y = apiclus1$api00, w = weights(designs$jk1, "sampling"))
result <- list(apiclus1 = list())
for (name in names(designs)) {
  d <- designs[[name]]
  rw <- weights(d, "analysis")
  prefix <- if (name == "jk1") "jk" else "bs"
  colnames(rw) <- paste0(prefix, seq_len(ncol(rw)))
  frame <- cbind(frame, rw)
  d$variables$y <- d$variables$api00
  result$apiclus1[[name]] <- c(list(prefix = prefix), median_of(d))
}
write.csv(frame, file.path(out_dir, "replicate_median_data.csv"), row.names = FALSE)

# 20 clusters of 10 rows, each replicate leaving one cluster out.
clusters <- data.frame(c = rep(0:19, each = 10))
clusters$y <- 10 * clusters$c + rep(0:9, 20)
clusters$w <- 1
rw <- sapply(0:19, function(r) ifelse(clusters$c == r, 0, 20 / 19))
result$clusters <- list()
for (mse in c(FALSE, TRUE)) {
  d <- svrepdesign(data = clusters, weights = ~w, repweights = rw, type = "JK1",
                   combined.weights = TRUE, mse = mse)
  result$clusters[[if (mse) "mse" else "rep_mean"]] <- median_of(d)
}
result$r_version <- paste(R.version$major, R.version$minor, sep = ".")
result$survey_version <- as.character(packageVersion("survey"))
writeLines(toJSON(result, digits = NA, auto_unbox = TRUE, pretty = TRUE),
           file.path(out_dir, "replicate_median_reference.json"))
