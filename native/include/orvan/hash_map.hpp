// The one hash map of the native engines: open addressing with linear probing,
// growing at half load. Keys are compared whole, so distinct keys never share
// an entry; the hash only spreads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvan {

// splitmix64 finaliser: spreads every input bit over the output.
inline std::uint64_t mix64(std::uint64_t x) noexcept {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Hash of integer keys (any width, signed or not).
template <typename K>
struct IntHash {
    static_assert(std::is_integral<K>::value, "IntHash takes integer keys");
    std::uint64_t operator()(K k) const noexcept { return mix64(static_cast<std::uint64_t>(k)); }
};

template <typename K, typename V, typename Hash = IntHash<K>>
class FlatMap {
   public:
    explicit FlatMap(std::size_t expected = 8) {
        std::size_t cap = 16;
        while (cap < 2 * expected) cap <<= 1;
        keys_.resize(cap);
        values_.resize(cap);
        used_.assign(cap, 0);
        mask_ = cap - 1;
    }

    // The value stored under `key`, or `value` after storing it there;
    // `inserted` tells which.
    V get_or_add(const K& key, const V& value, bool& inserted) {
        if (2 * (size_ + 1) > keys_.size()) grow();
        std::size_t pos = slot_of(key);
        if (used_[pos]) {
            inserted = false;
            return values_[pos];
        }
        used_[pos] = 1;
        keys_[pos] = key;
        values_[pos] = value;
        ++size_;
        inserted = true;
        return value;
    }

    // True when `key` was not in the map (and now is, with `value`).
    bool insert(const K& key, const V& value = V{}) {
        bool inserted = false;
        get_or_add(key, value, inserted);
        return inserted;
    }

    // The value under `key`, or nullptr.
    const V* find(const K& key) const {
        const std::size_t pos = slot_of(key);
        return used_[pos] ? &values_[pos] : nullptr;
    }

    std::size_t size() const noexcept { return size_; }

   private:
    // The slot holding `key`, or the empty slot where it would go.
    std::size_t slot_of(const K& key) const {
        std::size_t pos = static_cast<std::size_t>(Hash{}(key)) & mask_;
        while (used_[pos] && !(keys_[pos] == key)) pos = (pos + 1) & mask_;
        return pos;
    }

    void grow() {
        FlatMap bigger(keys_.size());
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (used_[i]) bigger.insert(keys_[i], values_[i]);
        }
        *this = std::move(bigger);
    }

    std::vector<K> keys_;
    std::vector<V> values_;
    std::vector<unsigned char> used_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

}  // namespace orvan
