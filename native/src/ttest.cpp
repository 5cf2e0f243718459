#include "orvan/ttest.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "orvan/hash_map.hpp"
#include "orvan/parallel.hpp"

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
                               std::size_t n_domains, double* out, std::int64_t* units,
                               const std::uint8_t* kept) {
    std::vector<std::int64_t> rows(n_domains, 0);
    std::vector<std::int64_t> pairs(n_domains, 0);
    std::vector<std::int64_t> strata(n_domains, 0);

    if (psu == nullptr) {
        // Every row a PSU of its own: the (domain, stratum) pairs alone are looked up.
        KeySet seen(std::min<std::size_t>(n, std::size_t{1} << 12));
        bool have = false;
        Key last{0, 0, 0};
        for (std::size_t i = 0; i < n; ++i) {
            if (kept && !kept[i]) continue;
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
        if (kept && !kept[i]) continue;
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

namespace {

// Rows per block of the weight passes: long enough that a thread pays.
constexpr std::size_t kWeightRows = std::size_t{1} << 16;

// units_of_weight over rows [i0, i1): per domain the first unit met (-1:
// none) and whether another one followed.
void units_of_weight_block(const code_t* unit, const double* w, const code_t* domain,
                           const std::uint8_t* kept, std::size_t i0, std::size_t i1, std::int64_t* first,
                           unsigned char* more) {
    for (std::size_t i = i0; i < i1; ++i) {
        if ((kept && !kept[i]) || w[i] == 0.0) continue;
        const auto g = static_cast<std::size_t>(domain ? domain[i] : 0);
        const std::int64_t u = unit ? static_cast<std::int64_t>(unit[i]) : static_cast<std::int64_t>(i);
        if (first[g] < 0) first[g] = u;
        else if (first[g] != u) more[g] = 1;
    }
}

}  // namespace

void units_of_weight(const code_t* unit, const double* w, const code_t* domain, std::size_t n,
                     std::size_t n_domains, std::int64_t* out, const std::uint8_t* kept) {
    // fixed blocks (a table of 2 numbers per domain each, where the tables
    // stay small beside the rows), their findings joined in block order: the
    // same answer on any number of threads
    const std::size_t G = n_domains;
    const bool split = G <= n / 256;
    const parallel::Blocks blocks(n, kWeightRows, split ? 64 : 1);
    const std::size_t nb = blocks.count;
    std::vector<std::int64_t> first(nb * G, -1);
    std::vector<unsigned char> more(nb * G, 0);
    parallel::for_each_block(nb, split ? parallel::threads_for(n) : 1, [&](std::size_t b) {
        units_of_weight_block(unit, w, domain, kept, blocks.begin(b), blocks.end(b), first.data() + b * G,
                              more.data() + b * G);
    });
    for (std::size_t g = 0; g < G; ++g) {
        std::int64_t f = -1;
        unsigned char m = 0;
        for (std::size_t b = 0; b < nb; ++b) {
            const std::int64_t fb = first[b * G + g];
            if (fb < 0) continue;
            m |= more[b * G + g];
            if (f < 0) f = fb;
            else if (fb != f) m = 1;
        }
        out[g] = f < 0 ? 0 : (m ? 2 : 1);
    }
}

WeightFacts weight_facts(const double* w, std::size_t n) {
    const parallel::Blocks blocks(n, kWeightRows, 256);
    std::vector<std::int64_t> per(blocks.count * 2, 0);
    parallel::for_each_block(blocks.count, parallel::threads_for(n), [&](std::size_t b) {
        std::int64_t zero = 0, negative = 0;
        const double* __restrict v = w;
        for (std::size_t i = blocks.begin(b), end = blocks.end(b); i < end; ++i) {
            zero += v[i] == 0.0 ? 1 : 0;
            negative += v[i] < 0.0 ? 1 : 0;
        }
        per[2 * b] = zero;
        per[2 * b + 1] = negative;
    });
    WeightFacts f;
    for (std::size_t b = 0; b < blocks.count; ++b) {
        f.zero += per[2 * b];
        f.negative += per[2 * b + 1];
    }
    return f;
}

namespace {

// One count of kept_weights: the rows kept (or, with `carried`, the rows
// kept of non-zero weight) per code 0..k-1 of `codes`, into one table per
// block (`tables`, k entries each).
struct CodeCount {
    const code_t* codes;
    std::size_t k;
    bool carried;
    std::int64_t* tables;
};

// kept_weights over the rows [i0, i1) of one block: its counts, its sum
// (four running sums, rows i mod 4, added up in their order, keep the pass
// off the latency of one chain of additions) and the counts per code into
// the block's tables.
struct BlockWeights {
    std::int64_t kept = 0;
    std::int64_t weighted = 0;
    double sum = 0.0;
    bool bad = false;
};

BlockWeights kept_weights_block(const std::uint8_t* __restrict kept, const double* __restrict w,
                                std::uint8_t* __restrict carries, const std::vector<CodeCount>& counts,
                                std::size_t block, std::size_t i0, std::size_t i1) {
    BlockWeights r;
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    std::uint64_t over = 0;
    for (std::size_t i = i0; i < i1; ++i) {
        const std::uint8_t keep = kept[i] != 0 ? 1 : 0;
        const double x = keep ? w[i] : 0.0;
        const std::uint8_t carried = x != 0.0 ? 1 : 0;
        r.kept += keep;
        r.weighted += carried;
        part[i & 3] += x;
        if (carries) carries[i] = carried;
        for (const CodeCount& cc : counts) {
            const std::uint8_t flag = cc.carried ? carried : keep;
            const auto c = static_cast<std::uint64_t>(static_cast<std::int64_t>(cc.codes[i]));
            const bool in = c < static_cast<std::uint64_t>(cc.k);
            over |= static_cast<std::uint64_t>(flag != 0 && !in);
            cc.tables[block * cc.k + (in ? c : 0)] += (flag != 0 && in) ? 1 : 0;
        }
    }
    r.sum = (part[0] + part[1]) + (part[2] + part[3]);
    r.bad = over != 0;
    return r;
}

}  // namespace

KeptWeights kept_weights(const std::uint8_t* kept, const double* w, std::size_t n, std::uint8_t* carries,
                         const code_t* codes, std::size_t k, std::int64_t* code_counts, const code_t* cells,
                         std::size_t n_cells, std::int64_t* cell_kept, std::int64_t* cell_carried) {
    // fixed blocks, their counts and sums joined in block order: the same
    // answer on any number of threads; with codes, one table of counts per
    // block where the tables stay small beside the rows (else one table,
    // on one thread)
    const parallel::Blocks blocks(n, kWeightRows, 256);
    struct Wanted {
        const code_t* codes;
        std::size_t k;
        bool carried;
        std::int64_t* out;
    };
    std::vector<Wanted> wanted;
    if (codes && code_counts) wanted.push_back({codes, k, true, code_counts});
    if (cells && cell_kept) wanted.push_back({cells, n_cells, false, cell_kept});
    if (cells && cell_carried) wanted.push_back({cells, n_cells, true, cell_carried});
    std::size_t widest = 0;
    for (const Wanted& x : wanted) widest = std::max(widest, x.k);
    const bool split = widest <= n / 256;
    const std::size_t nt = split ? blocks.count : 1;
    std::vector<std::vector<std::int64_t>> tables(wanted.size());
    std::vector<CodeCount> counts;
    for (std::size_t j = 0; j < wanted.size(); ++j) {
        tables[j].assign(nt * wanted[j].k, 0);
        counts.push_back({wanted[j].codes, wanted[j].k, wanted[j].carried, tables[j].data()});
    }
    std::vector<BlockWeights> per(blocks.count);
    parallel::for_each_block(blocks.count, split ? parallel::threads_for(n) : 1, [&](std::size_t b) {
        per[b] = kept_weights_block(kept, w, carries, counts, split ? b : 0, blocks.begin(b), blocks.end(b));
    });
    KeptWeights out;
    for (const BlockWeights& r : per) {
        out.kept += r.kept;
        out.weighted += r.weighted;
        out.sum += r.sum;
        out.bad = out.bad || r.bad;
    }
    for (std::size_t j = 0; j < wanted.size(); ++j) {
        for (std::size_t c = 0; c < wanted[j].k; ++c) {
            std::int64_t total = 0;
            for (std::size_t t = 0; t < nt; ++t) total += tables[j][t * wanted[j].k + c];
            wanted[j].out[c] = total;
        }
    }
    return out;
}

}  // namespace orvan::ttest
