// Requests over the rows kept (DomainInput::kept) on the roads that do not
// read the mask themselves: the rows are spread once, here, into columns of
// every row (a row left out weighing 0, holding 0 and lying in one more
// domain, the last), the request is run on them, and that last domain is
// taken off the result.
#include <algorithm>
#include <limits>

#include "orvan/parallel.hpp"
#include "orvan/taylor.hpp"
#include "taylor_internal.hpp"

namespace orvan::taylor::detail {

namespace {

// The domain code of a row kept, or -1 (out of range, so that the kernel's
// check of the codes refuses it) where its label less `lo` lies outside
// 0..G-1.
inline std::int32_t kept_domain(const DomainInput& in, std::size_t i, std::size_t G) {
    const std::int64_t g = static_cast<std::int64_t>(in.domain[i]) - in.domain_lo;
    return g >= 0 && static_cast<std::uint64_t>(g) < G ? static_cast<std::int32_t>(g) : -1;
}

// The first row kept (n when none is).
std::size_t first_kept(const std::uint8_t* kept, std::size_t n) {
    std::size_t i = 0;
    while (i < n && !kept[i]) ++i;
    return i;
}

}  // namespace

// The columns of a request over the rows kept spread over every row.
struct SpreadKept {
    std::vector<double> w, y, x;
    std::vector<std::int32_t> cat, domain;
    std::vector<code_t> tested;
    DomainInput in;

    SpreadKept(const DomainInput& given, std::size_t n) : in(given) {
        const std::uint8_t* k = given.kept;
        const std::size_t G = given.domain ? given.n_domains : 1;
        const auto outside = static_cast<std::int32_t>(G);
        const std::size_t i0 = first_kept(k, n);
        const bool cat = is_categorical(given.kind) && given.cat;
        const std::int32_t fill = cat && i0 < n ? given.cat[i0] : 0;
        w.resize(n);
        domain.resize(n);
        if (given.y) y.resize(n);
        if (given.x) x.resize(n);
        if (cat) this->cat.resize(n);
        const parallel::Blocks blocks(n, parallel::kBlockRows, std::numeric_limits<std::size_t>::max());
        parallel::for_each_block(blocks.count, parallel::threads_for(n), [&](std::size_t b) {
            for (std::size_t i = blocks.begin(b), e = blocks.end(b); i < e; ++i) {
                const bool keep = k[i] != 0;
                w[i] = keep ? given.w[i] : 0.0;
                if (given.y) y[i] = keep ? given.y[i] : 0.0;
                if (given.x) x[i] = keep ? given.x[i] : 0.0;
                if (cat) this->cat[i] = keep ? given.cat[i] : fill;
                domain[i] = !keep ? outside : given.domain ? kept_domain(given, i, G) : 0;
            }
        });
        in.kept = nullptr;
        in.w = w.data();
        if (given.y) in.y = y.data();
        if (given.x) in.x = x.data();
        if (cat) in.cat = this->cat.data();
        in.domain = domain.data();
        in.n_domains = G + 1;
        in.domain_lo = 0;
        if (given.tested) {
            // the rows left out in a tested group of their own
            tested.assign(given.tested, given.tested + G);
            tested.push_back(static_cast<code_t>(given.n_tested));
            in.tested = tested.data();
            in.n_tested = given.n_tested + 1;
        }
    }
};

// `r` (a result of G + 1 domains, the last that of the rows left out) less
// its last domain: every part as the first G domains give it.
void drop_outside_domain(DomainResult& r, std::size_t G, std::size_t n_tested) {
    const std::size_t K = r.K, C = G * K, C1 = (G + 1) * K;
    const auto first = [](auto& v, std::size_t m) {
        if (v.size() > m) v.resize(m);
    };
    first(r.est, C);
    if (!r.cov.empty()) {
        for (std::size_t a = 1; a < C; ++a) std::copy_n(r.cov.data() + a * C1, C, r.cov.data() + a * C);
        r.cov.resize(C * C);
    }
    if (!r.z.values.empty()) {
        for (std::size_t i = 0; i < r.z.n_rows; ++i)
            std::copy_n(r.z.values.data() + i * C1, C, r.z.values.data() + i * C);
        r.z.values.resize(r.z.n_rows * C);
    }
    first(r.wsum, G);
    first(r.xsum, G);
    first(r.count, G);
    first(r.srs, C);
    first(r.srs_scaled, C);
    first(r.srs_exps, C);
    first(r.exps, C);
    first(r.est_scaled, C);
    first(r.est_exps, C);
    first(r.domain_units, G);
    first(r.tested_units, n_tested);
    first(r.tested_df, n_tested);
    r.G = G;
}

bool kept_road(const DomainInput& in, std::size_t n, const DesignSpec& d) {
    const std::size_t G = road_domains(in, in.domain ? in.n_domains : 1);
    if (d.rows_as_psus) return rows_road_applies(Request(in, n, d), d);
    if (is_categorical(in.kind)) return cat_one_pass(in, n, d, n_outer(d), G, in.n_cat);
    return scalar_one_pass(in, n, d, n_outer(d), G);
}

DomainResult kept_by_spread(const DomainInput& in, std::size_t n, const DesignSpec& d) {
    const std::size_t G = in.domain ? in.n_domains : 1;
    DomainResult r;
    {
        const SpreadKept s(in, n);
        r = domain_estimates(s.in, n, d);
    }
    drop_outside_domain(r, G, in.n_tested);
    return r;
}

}  // namespace orvan::taylor::detail
