# Textbook sample sizes and normal-approximation powers, computed in base R
# (qnorm/pnorm), stored as size_reference.json for the sample-size and power
# tests. Run from this directory: Rscript size_reference.R
library(jsonlite)

out <- list()

# n = z^2 p (1 - p) / d^2, rounded up (two-sided interval half-width d)
wp <- data.frame(p = c(0.5, 0.2, 0.1, 0.35), d = c(0.05, 0.05, 0.03, 0.02),
                 alpha = c(0.05, 0.05, 0.01, 0.1))
wp$n <- ceiling(qnorm(1 - wp$alpha / 2)^2 * wp$p * (1 - wp$p) / wp$d^2)
out$wald_prop <- wp

# n = z^2 sigma^2 / d^2
wm <- data.frame(sigma = c(20, 10, 10, 3.7), d = c(5, 1, 2, 0.4),
                 alpha = c(0.05, 0.1, 0.05, 0.01))
wm$n <- ceiling(qnorm(1 - wm$alpha / 2)^2 * wm$sigma^2 / wm$d^2)
out$wald_mean <- wm

# two-sided equality test, equal allocation, unpooled variances:
# n per group = (z_{1-a/2} + z_{power})^2 (p1 q1 + p2 q2) / (p2 - p1)^2
tp <- data.frame(p1 = c(0.3, 0.5, 0.1), p2 = c(0.4, 0.6, 0.15),
                 alpha = c(0.05, 0.05, 0.01), power = c(0.8, 0.9, 0.8))
tp$n <- ceiling((qnorm(1 - tp$alpha / 2) + qnorm(tp$power))^2 *
                  (tp$p1 * (1 - tp$p1) + tp$p2 * (1 - tp$p2)) / (tp$p2 - tp$p1)^2)
out$two_props <- tp

# two means, equal variances: n per group = 2 sigma^2 (z_{1-a/2} + z_power)^2 / diff^2
tm <- data.frame(sigma = c(10, 4), diff = c(5, 1.5), alpha = c(0.05, 0.05),
                 power = c(0.8, 0.9))
tm$n <- ceiling(2 * tm$sigma^2 * (qnorm(1 - tm$alpha / 2) + qnorm(tm$power))^2 / tm$diff^2)
out$two_means <- tm

# Sizes under a design: n0 = z^2 p (1 - p) / d^2 rounded up; the design effect
# multiplies the variance, so deff * n0 takes the finite population correction
# (Kish): n = deff n0 / (1 + (deff n0 - 1) / N), then n / response rate.
# Each step rounds up the exact value: round(x, 9) drops the binary noise of
# products such as 1.1 * 100 before the ceiling. N = 0 means no population.
up <- function(x) ceiling(round(x, 9))
ds <- data.frame(p = c(0.5, 0.5, 0.5, 0.5, 0.3, 0.5, 0.2, 0.5),
                 d = c(0.05, 0.05, 0.05, 0.01, 0.03, 0.05, 0.04, 0.05),
                 N = c(1000, 500, 0, 100, 0, 50, 2000, 1000),
                 deff = c(1.5, 2, 1.1, 1.5, 1.8, 1.3, 1.1, 1),
                 resp = c(0.8, 1, 0.7, 1, 0.85, 1, 0.35, 0.8))
ds$n0 <- up(qnorm(0.975)^2 * ds$p * (1 - ds$p) / ds$d^2)
ds$n1_fpc <- ifelse(ds$N > 0, up(ds$N * ds$n0 / (ds$N + ds$n0 - 1)), ds$n0)
m <- ds$deff * ds$n0
ds$n2_deff <- ifelse(ds$N > 0, up(m / (1 + (m - 1) / pmax(ds$N, 1))), up(m))
ds$n <- up(ds$n2_deff / ds$resp)
out$design_sizes <- ds

# one-sided test with a margin delta, equal allocation, unpooled variances:
# H0: p2 - p1 <= -delta; n per group = (z_{1-a} + z_power)^2 (p1 q1 + p2 q2) / (p2 - p1 + delta)^2
om <- data.frame(p1 = c(0.30, 0.5, 0.6, 0.2), p2 = c(0.35, 0.6, 0.6, 0.15),
                 delta = c(0.10, -0.05, 0.1, 0.15), alpha = c(0.05, 0.05, 0.025, 0.05),
                 power = c(0.8, 0.8, 0.9, 0.8))
om$n <- ceiling((qnorm(1 - om$alpha) + qnorm(om$power))^2 *
                  (om$p1 * (1 - om$p1) + om$p2 * (1 - om$p2)) / (om$p2 - om$p1 + om$delta)^2)
out$one_sided_margin <- om

# z-test power for an effect delta, sd sigma, n observations
gp <- data.frame(delta = c(0.5, 0.2, -0.3), sigma = c(1, 2, 1.5), n = c(30, 100, 50),
                 alpha = c(0.05, 0.01, 0.05))
lam <- gp$delta * sqrt(gp$n) / gp$sigma
z2 <- qnorm(1 - gp$alpha / 2); z1 <- qnorm(1 - gp$alpha)
gp$two_sided <- pnorm(lam - z2) + pnorm(-lam - z2)
gp$greater <- 1 - pnorm(z1 - lam)
gp$less <- pnorm(-z1 - lam)
out$generic_power <- gp

# one proportion: arcsine effect h = 2 asin(sqrt(p1)) - 2 asin(sqrt(p0)), and plain z
op <- data.frame(p0 = c(0.5, 0.2), p1 = c(0.6, 0.3), n = c(100, 50))
zs <- (2 * asin(sqrt(op$p1)) - 2 * asin(sqrt(op$p0))) * sqrt(op$n)
zp <- (op$p1 - op$p0) / sqrt(op$p1 * (1 - op$p1) / op$n)
za <- qnorm(0.975); zg <- qnorm(0.95)
op$arcsin_two_sided <- pnorm(zs - za) + pnorm(-zs - za)
op$arcsin_greater <- 1 - pnorm(zg - zs)
op$plain_two_sided <- pnorm(zp - za) + pnorm(-zp - za)
op$plain_less <- pnorm(-zg - zp)
out$one_prop_power <- op

# two proportions, unpooled standard error
pp <- data.frame(pa = c(0.5, 0.3), pb = c(0.4, 0.45), na = c(100, 50), nb = c(100, 100))
se <- sqrt(pp$pa * (1 - pp$pa) / pp$na + pp$pb * (1 - pp$pb) / pp$nb)
lam <- (pp$pa - pp$pb) / se
pp$two_sided <- pnorm(lam - za) + pnorm(-lam - za)
pp$greater <- 1 - pnorm(zg - lam)
pp$less <- pnorm(-zg - lam)
out$two_props_power <- pp

write_json(out, "size_reference.json", digits = NA, dataframe = "rows", pretty = TRUE)
