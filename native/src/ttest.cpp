#include "orvan/ttest.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "orvan/hash_map.hpp"

namespace orvan::ttest {

namespace {

struct Key {
    code_t d;
    code_t s;
    code_t p;
    bool operator==(const Key& o) const noexcept { return d == o.d && s == o.s && p == o.p; }
};

struct KeyHash {
    std::uint64_t operator()(const Key& k) const noexcept {
        std::uint64_t h = mix64(static_cast<std::uint64_t>(k.d));
        h = mix64(h ^ static_cast<std::uint64_t>(k.s));
        return mix64(h ^ static_cast<std::uint64_t>(k.p));
    }
};

using KeySet = FlatMap<Key, unsigned char, KeyHash>;

}  // namespace

void domain_degrees_of_freedom(const code_t* stratum, const code_t* psu, const code_t* domain, std::size_t n,
                               std::size_t n_domains, double* out, std::int64_t* units) {
    std::vector<std::int64_t> rows(n_domains, 0);
    std::vector<std::int64_t> pairs(n_domains, 0);
    std::vector<std::int64_t> strata(n_domains, 0);

    if (psu == nullptr) {
        // Every row a PSU of its own: the (domain, stratum) pairs alone are looked up.
        KeySet seen(std::min<std::size_t>(n, std::size_t{1} << 12));
        bool have = false;
        Key last{0, 0, 0};
        for (std::size_t i = 0; i < n; ++i) {
            const Key k{domain ? domain[i] : 0, stratum ? stratum[i] : 0, 0};
            const auto du = static_cast<std::size_t>(k.d);
            ++rows[du];
            if (have && k == last) continue;
            last = k;
            have = true;
            if (seen.insert(k)) ++strata[du];
        }
        for (std::size_t d = 0; d < n_domains; ++d) {
            out[d] = rows[d] == 0 ? 0.0 : std::max(1.0, static_cast<double>(rows[d] - strata[d]));
            if (units) units[d] = rows[d];
        }
        return;
    }

    // (domain, stratum, PSU) triples seen, and (domain, stratum) pairs seen
    // (stored as triples with a fixed PSU slot).
    KeySet seen_psu(std::min<std::size_t>(n, std::size_t{1} << 16));
    KeySet seen_stratum(std::min<std::size_t>(n, std::size_t{1} << 12));

    // Rows of one PSU usually sit together: skip the lookup for a repeat of
    // the previous row's triple.
    bool have_prev = false;
    Key prev{0, 0, 0};

    for (std::size_t i = 0; i < n; ++i) {
        const Key k{domain ? domain[i] : 0, stratum ? stratum[i] : 0, psu[i]};
        const auto du = static_cast<std::size_t>(k.d);
        ++rows[du];
        if (have_prev && k == prev) continue;
        prev = k;
        have_prev = true;
        if (seen_psu.insert(k)) {
            ++pairs[du];
            if (seen_stratum.insert(Key{k.d, k.s, 0})) ++strata[du];
        }
    }

    for (std::size_t d = 0; d < n_domains; ++d) {
        out[d] = rows[d] == 0 ? 0.0 : std::max(1.0, static_cast<double>(pairs[d] - strata[d]));
        if (units) units[d] = pairs[d];
    }
}

void units_of_weight(const code_t* unit, const double* w, const code_t* domain, std::size_t n,
                     std::size_t n_domains, std::int64_t* out) {
    // the first unit met in each domain, and whether another one followed
    std::vector<std::int64_t> first(n_domains, -1);
    std::vector<unsigned char> more(n_domains, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (w[i] == 0.0) continue;
        const auto g = static_cast<std::size_t>(domain ? domain[i] : 0);
        const std::int64_t u = unit ? static_cast<std::int64_t>(unit[i]) : static_cast<std::int64_t>(i);
        if (first[g] < 0) first[g] = u;
        else if (first[g] != u) more[g] = 1;
    }
    for (std::size_t g = 0; g < n_domains; ++g) out[g] = first[g] < 0 ? 0 : (more[g] ? 2 : 1);
}

}  // namespace orvan::ttest
