#include "orvan/labels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "orvan/hash_map.hpp"
#include "orvan/parallel.hpp"

namespace orvan::labels {

namespace {

// Map from the 64 bits of a label to its code.
using IdMap = FlatMap<std::uint64_t, std::int64_t>;

// Renumbers the codes of the labels `seen` (in order of first use) in the
// order of `less`, filling the distinct labels and their first rows.
template <typename T, typename Less>
void finish_factorize(std::vector<T>& seen, std::vector<std::int64_t>& seen_first,
                      std::vector<std::int64_t>& codes, std::vector<T>& uniques,
                      std::vector<std::int64_t>& first, Less less) {
    const std::size_t u = seen.size();
    std::vector<std::int64_t> perm(u);
    std::iota(perm.begin(), perm.end(), 0);
    std::sort(perm.begin(), perm.end(),
              [&](std::int64_t a, std::int64_t b) { return less(seen[a], seen[b]); });
    std::vector<std::int64_t> rank(u);
    uniques.resize(u);
    first.resize(u);
    for (std::size_t r = 0; r < u; ++r) {
        rank[perm[r]] = static_cast<std::int64_t>(r);
        uniques[r] = seen[perm[r]];
        first[r] = seen_first[perm[r]];
    }
    for (auto& c : codes) c = rank[c];
}

}  // namespace

FactorizedF64 factorize_f64(const double* values, std::size_t n) {
    FactorizedF64 out;
    out.codes.resize(n);
    std::vector<double> seen;
    std::vector<std::int64_t> seen_first;
    IdMap map(std::min<std::size_t>(n, 1 << 16));
    const double qnan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < n; ++i) {
        double v = values[i];
        if (std::isnan(v)) v = qnan;
        else if (v == 0.0) v = 0.0;
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        bool added = false;
        const auto id = map.get_or_add(bits, static_cast<std::int64_t>(seen.size()), added);
        if (added) {
            seen.push_back(v);
            seen_first.push_back(static_cast<std::int64_t>(i));
        }
        out.codes[i] = id;
    }
    finish_factorize(seen, seen_first, out.codes, out.uniques, out.first, [](double a, double b) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    });
    return out;
}

namespace {

IntLevels int_levels_serial(const std::int64_t* values, std::size_t n, std::size_t cap) {
    IntLevels out;
    if (n == 0) return out;
    // The table grows with the largest value seen (labels are mostly small).
    std::vector<std::uint8_t> seen(std::min<std::size_t>(cap, 1024), 0);
    // Range of the values met outside the fast path (empty while slo > shi).
    std::int64_t slo = std::numeric_limits<std::int64_t>::max(),
                 shi = std::numeric_limits<std::int64_t>::min();
    std::size_t outside = 0;
    std::uint8_t* sp = seen.data();
    std::uint64_t size = seen.size();
    const auto ucap = static_cast<std::uint64_t>(cap);
    constexpr std::size_t B = 1024;
    for (std::size_t i0 = 0; i0 < n; i0 += B) {
        const std::size_t i1 = std::min(n, i0 + B);
        // The bitwise OR of the block bounds every value in it (a negative
        // value makes it huge): when the table covers it, the marking loop
        // needs no test per value, and the range is read off the table at the end.
        std::uint64_t acc = 0;
        for (std::size_t i = i0; i < i1; ++i) acc |= static_cast<std::uint64_t>(values[i]);
        if (acc < size) {
            for (std::size_t i = i0; i < i1; ++i) sp[static_cast<std::size_t>(values[i])] = 1;
            continue;
        }
        for (std::size_t i = i0; i < i1; ++i) {
            const std::int64_t v = values[i];
            slo = v < slo ? v : slo;
            shi = v > shi ? v : shi;
            const auto uv = static_cast<std::uint64_t>(v);
            if (uv < size) {
                sp[uv] = 1;
            } else if (uv < ucap) {
                seen.resize(static_cast<std::size_t>(std::min(ucap, std::max(2 * size, uv + 1))), 0);
                sp = seen.data();
                size = seen.size();
                sp[uv] = 1;
            } else {
                ++outside;
            }
        }
    }
    std::int64_t lo = slo, hi = shi;
    for (std::size_t v = 0; v < seen.size(); ++v)
        if (seen[v]) {
            lo = std::min(lo, static_cast<std::int64_t>(v));
            break;
        }
    for (std::size_t v = seen.size(); v-- > 0;)
        if (seen[v]) {
            hi = std::max(hi, static_cast<std::int64_t>(v));
            break;
        }
    out.lo = lo;
    out.hi = hi;
    if (!outside) {
        seen.resize(static_cast<std::size_t>(hi) + 1);
        out.present = std::move(seen);
    }
    return out;
}

}  // namespace

IntLevels int_levels(const std::int64_t* values, std::size_t n, std::size_t cap) {
    const std::size_t threads = parallel::threads_for(n);
    if (threads <= 1) return int_levels_serial(values, n, cap);
    // Contiguous parts, one per thread, each read once: ranges combine by min
    // and max and the flags of the values met by or, so the result does not
    // depend on the number of parts. A part's table is kept modest; a part
    // that meets a value beyond it sends the whole column to one thread.
    const std::size_t part_cap = std::min(cap, std::max<std::size_t>(std::size_t{1} << 22, n / threads));
    std::vector<IntLevels> parts(threads);
    parallel::for_each_block(threads, threads, [&](std::size_t t) {
        const std::size_t i0 = n * t / threads, i1 = n * (t + 1) / threads;
        parts[t] = int_levels_serial(values + i0, i1 - i0, part_cap);
    });
    IntLevels out;
    out.lo = parts[0].lo;
    out.hi = parts[0].hi;
    bool all_flagged = true;
    for (const auto& p : parts) {
        out.lo = std::min(out.lo, p.lo);
        out.hi = std::max(out.hi, p.hi);
        all_flagged = all_flagged && !p.present.empty();
    }
    const bool inside = out.lo >= 0 && static_cast<std::uint64_t>(out.hi) < static_cast<std::uint64_t>(cap);
    if (!inside) return out;
    if (!all_flagged) return int_levels_serial(values, n, cap);
    out.present.assign(static_cast<std::size_t>(out.hi) + 1, 0);
    for (const auto& p : parts)
        for (std::size_t v = 0; v < p.present.size(); ++v) out.present[v] |= p.present[v];
    return out;
}

FactorizedI64 factorize_i64(const std::int64_t* values, std::size_t n) {
    FactorizedI64 out;
    out.codes.resize(n);
    std::vector<std::int64_t> seen, seen_first;
    IdMap map(std::min<std::size_t>(n, 1 << 16));
    for (std::size_t i = 0; i < n; ++i) {
        bool added = false;
        const auto id = map.get_or_add(static_cast<std::uint64_t>(values[i]),
                                       static_cast<std::int64_t>(seen.size()), added);
        if (added) {
            seen.push_back(values[i]);
            seen_first.push_back(static_cast<std::int64_t>(i));
        }
        out.codes[i] = id;
    }
    finish_factorize(seen, seen_first, out.codes, out.uniques, out.first,
                     [](std::int64_t a, std::int64_t b) { return a < b; });
    return out;
}

void widen(const std::int32_t* values, std::size_t n, std::int64_t* out) {
    const std::size_t threads = parallel::threads_for(n);
    parallel::for_each_block(threads, threads, [&](std::size_t t) {
        const std::size_t i0 = n * t / threads, i1 = n * (t + 1) / threads;
        for (std::size_t i = i0; i < i1; ++i) out[i] = values[i];
    });
}

}  // namespace orvan::labels
