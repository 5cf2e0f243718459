#include "orvan/ttest.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace orvan::ttest {

namespace {

struct Key {
    std::int64_t d;
    std::int64_t s;
    std::int64_t p;
    bool operator==(const Key& o) const noexcept { return d == o.d && s == o.s && p == o.p; }
};

inline std::uint64_t mix64(std::uint64_t v) noexcept {
    // splitmix64 finaliser
    v ^= v >> 30;
    v *= 0xbf58476d1ce4e5b9ULL;
    v ^= v >> 27;
    v *= 0x94d049bb133111ebULL;
    v ^= v >> 31;
    return v;
}

inline std::uint64_t hash_key(const Key& k) noexcept {
    std::uint64_t h = mix64(static_cast<std::uint64_t>(k.d) + 0x9e3779b97f4a7c15ULL);
    h = mix64(h ^ static_cast<std::uint64_t>(k.s));
    return mix64(h ^ static_cast<std::uint64_t>(k.p));
}

// Open-addressing set of keys with linear probing; grows at half load.
class KeySet {
   public:
    explicit KeySet(std::size_t expected) {
        std::size_t cap = 16;
        while (cap < expected * 2) cap <<= 1;
        slots_.resize(cap);
        used_.assign(cap, 0);
    }

    // True when the key was not yet in the set (and is now).
    bool insert(const Key& k) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        return insert_no_grow(k);
    }

   private:
    bool insert_no_grow(const Key& k) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = static_cast<std::size_t>(hash_key(k)) & mask;
        while (used_[i]) {
            if (slots_[i] == k) return false;
            i = (i + 1) & mask;
        }
        used_[i] = 1;
        slots_[i] = k;
        ++size_;
        return true;
    }

    void grow() {
        std::vector<Key> old_slots;
        std::vector<unsigned char> old_used;
        old_slots.swap(slots_);
        old_used.swap(used_);
        slots_.resize(old_slots.size() * 2);
        used_.assign(slots_.size(), 0);
        size_ = 0;
        for (std::size_t i = 0; i < old_slots.size(); ++i) {
            if (old_used[i]) insert_no_grow(old_slots[i]);
        }
    }

    std::vector<Key> slots_;
    std::vector<unsigned char> used_;
    std::size_t size_ = 0;
};

}  // namespace

std::size_t first_invalid_domain(const std::int64_t* domain, std::size_t n, std::size_t n_domains) noexcept {
    const auto g = static_cast<std::int64_t>(n_domains);
    for (std::size_t i = 0; i < n; ++i) {
        if (domain[i] < 0 || domain[i] >= g) return i;
    }
    return n;
}

void domain_degrees_of_freedom(const std::int64_t* stratum, const std::int64_t* psu,
                               const std::int64_t* domain, std::size_t n, std::size_t n_domains,
                               double* out) {
    std::vector<std::int64_t> rows(n_domains, 0);
    std::vector<std::int64_t> pairs(n_domains, 0);
    std::vector<std::int64_t> strata(n_domains, 0);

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
    }
}

}  // namespace orvan::ttest
