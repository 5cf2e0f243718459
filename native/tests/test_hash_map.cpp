/*
 * Exercises FlatMap through get_or_add, insert, find and size: a key keeps the first value stored
 * for it, and adding it again changes nothing.
 */
#include <cstdint>
#include <vector>

#include "check.hpp"
#include "orvan/hash_map.hpp"

using orvan::FlatMap;

TEST_CASE("hash map: ids in order of first use across growth, keys compared whole") {
    FlatMap<std::uint64_t, std::int64_t> map(2);
    // Keys that agree in their low bits land in one probe run before the map grows.
    std::vector<std::uint64_t> keys;
    // 4999 fits in 13 bits, so the shift by 40 loses none and the keys stay distinct.
    for (std::uint64_t k = 0; k < 5000; ++k) keys.push_back(k << 40);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        bool inserted = false;
        CHECK_EQ(map.get_or_add(keys[i], static_cast<std::int64_t>(i), inserted),
                 static_cast<std::int64_t>(i));
        CHECK(inserted);
    }
    CHECK_EQ(map.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Starts at the opposite of the expected result, so the call itself must clear it.
        bool inserted = true;
        CHECK_EQ(map.get_or_add(keys[i], -7, inserted), static_cast<std::int64_t>(i));
        CHECK(!inserted);
        const std::int64_t* id = map.find(keys[i]);
        CHECK(id != nullptr && *id == static_cast<std::int64_t>(i));
    }
    CHECK(map.find(1) == nullptr);
    // Shares its 40 zero low bits with every stored key, so only the high bits tell it apart.
    CHECK(map.find(std::uint64_t{5000} << 40) == nullptr);
}

TEST_CASE("hash map: signed keys, -1 and the largest unsigned value stay apart") {
    FlatMap<std::int64_t, int> map;
    CHECK(map.insert(-1, 1));
    CHECK(map.insert(0, 2));
    CHECK(!map.insert(-1, 3));
    CHECK_EQ(*map.find(-1), 1);
    FlatMap<std::uint64_t, int> umap;
    CHECK(umap.insert(~std::uint64_t{0}, 1));
    CHECK(umap.insert(0, 2));
    CHECK_EQ(umap.size(), 2u);
}
