#include <cstdint>
#include <vector>

#include "check.hpp"
#include "orvan/glm.hpp"

using orvan::glm::score_totals;
using orvan::glm::weighted_crossprod;

TEST_CASE("glm: weighted cross-products, full symmetric matrix") {
    // X (3 x 2) = [[1, 2], [1, 0], [1, -1]], w = (2, 0, 1), z = (1, 5, 3).
    const std::vector<double> X{1, 2, 1, 0, 1, -1};
    const std::vector<double> w{2, 0, 1};
    const std::vector<double> z{1, 5, 3};
    std::vector<double> xtwx(4, 9.0), xtwz(2, 9.0);
    weighted_crossprod(X.data(), 3, 2, w.data(), z.data(), xtwx.data(), xtwz.data());
    CHECK_ALL_NEAR(xtwx, (std::vector<double>{3, 3, 3, 9}), 0.0);
    CHECK_ALL_NEAR(xtwz, (std::vector<double>{2 + 3, 4 - 3}), 0.0);
    // Without z the vector is left alone.
    xtwz.assign(2, 9.0);
    weighted_crossprod(X.data(), 3, 2, w.data(), nullptr, xtwx.data(), xtwz.data());
    CHECK_ALL_NEAR(xtwx, (std::vector<double>{3, 3, 3, 9}), 0.0);
    CHECK_ALL_NEAR(xtwz, (std::vector<double>{9, 9}), 0.0);
}

TEST_CASE("glm: score totals per group, negative codes skipped") {
    const std::vector<double> X{1, 2, 1, 0, 1, -1, 1, 4};
    const std::vector<double> r{0.5, 2, -1, 3};
    const std::vector<std::int64_t> g{1, -1, 1, 0};
    std::vector<double> out(4, 7.0);
    score_totals(X.data(), 4, 2, r.data(), g.data(), 2, out.data());
    CHECK_ALL_NEAR(out, (std::vector<double>{3, 12, -0.5, 2}), 0.0);
}
