#include "orvan/labels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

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

template <typename T>
IntLevels int_levels_serial(const T* values, std::size_t n, std::size_t cap) {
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

template <typename T>
IntLevels int_levels_of(const T* values, std::size_t n, std::size_t cap) {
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

}  // namespace

IntLevels int_levels(const std::int64_t* values, std::size_t n, std::size_t cap) {
    return int_levels_of(values, n, cap);
}

IntLevels int_levels(const std::int32_t* values, std::size_t n, std::size_t cap) {
    return int_levels_of(values, n, cap);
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

namespace {

// A text of a column: its bytes and length (nullptr for a null row).
struct TextRef {
    const char* p;
    std::uint32_t len;
};

inline std::uint64_t mix64(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
}

inline std::uint64_t hash_text(const char* p, std::size_t len) {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ (len * 0xbf58476d1ce4e5b9ULL);
    std::size_t k = 0;
    for (; k + 8 <= len; k += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + k, 8);
        h = mix64(h ^ w) + k;
    }
    if (k < len) {
        std::uint64_t w = 0;
        std::memcpy(&w, p + k, len - k);
        h ^= w * 0x94d049bb133111ebULL;
    }
    return mix64(h);
}

// Row i (relative to the chunk's own first row) of a chunk.
inline TextRef text_at(const TextChunk& c, std::size_t i) {
    const std::size_t r = c.offset + i;
    if (c.validity && !((c.validity[r >> 3] >> (r & 7)) & 1)) return {nullptr, 0};
    switch (c.layout) {
        case TextChunk::Layout::View: {
            const char* v = static_cast<const char*>(c.index) + 16 * r;
            std::int32_t len;
            std::memcpy(&len, v, 4);
            if (len <= 12) return {v + 4, static_cast<std::uint32_t>(len)};
            std::int32_t buf, off;
            std::memcpy(&buf, v + 8, 4);
            std::memcpy(&off, v + 12, 4);
            return {c.buffers[static_cast<std::size_t>(buf)] + off, static_cast<std::uint32_t>(len)};
        }
        case TextChunk::Layout::Offsets32: {
            const auto* o = static_cast<const std::int32_t*>(c.index);
            return {c.data + o[r], static_cast<std::uint32_t>(o[r + 1] - o[r])};
        }
        default: {
            const auto* o = static_cast<const std::int64_t*>(c.index);
            return {c.data + o[r], static_cast<std::uint32_t>(o[r + 1] - o[r])};
        }
    }
}

// Distinct texts, each with its id (the order of insertion).
class TextSet {
   public:
    TextSet() : slots_(64, -1), mask_(63) {}

    // The id of `t` (hash h), added when new.
    std::int32_t id(const TextRef& t, std::uint64_t h, bool& added) {
        std::size_t pos = h & mask_;
        for (;;) {
            const std::int32_t s = slots_[pos];
            if (s < 0) break;
            const auto& e = texts_[static_cast<std::size_t>(s)];
            if (hashes_[static_cast<std::size_t>(s)] == h && e.len == t.len &&
                std::memcmp(e.p, t.p, t.len) == 0) {
                added = false;
                return s;
            }
            pos = (pos + 1) & mask_;
        }
        const auto s = static_cast<std::int32_t>(texts_.size());
        slots_[pos] = s;
        texts_.push_back(t);
        hashes_.push_back(h);
        added = true;
        if (2 * texts_.size() > slots_.size()) grow();
        return s;
    }

    std::size_t size() const { return texts_.size(); }
    const TextRef& text(std::size_t j) const { return texts_[j]; }
    std::uint64_t hash(std::size_t j) const { return hashes_[j]; }

   private:
    void grow() {
        slots_.assign(2 * slots_.size(), -1);
        mask_ = slots_.size() - 1;
        for (std::size_t j = 0; j < texts_.size(); ++j) {
            std::size_t pos = hashes_[j] & mask_;
            while (slots_[pos] >= 0) pos = (pos + 1) & mask_;
            slots_[pos] = static_cast<std::int32_t>(j);
        }
    }

    std::vector<std::int32_t> slots_;
    std::size_t mask_;
    std::vector<TextRef> texts_;
    std::vector<std::uint64_t> hashes_;
};

// Texts of at most 12 bytes held inline in a view, keyed by the view's 16
// bytes (the length, then the text, zeroed past its end): the id of each.
class ShortSet {
   public:
    ShortSet() : keys_(2 * 64), ids_(64, -1), mask_(63) {}

    // The id of the key (a, b); `make()` gives the id of a key met first.
    template <typename Make>
    std::int32_t id(std::uint64_t a, std::uint64_t b, Make&& make) {
        std::size_t pos = slot(a, b);
        for (;;) {
            const std::int32_t s = ids_[pos];
            if (s < 0) break;
            if (keys_[2 * pos] == a && keys_[2 * pos + 1] == b) return s;
            pos = (pos + 1) & mask_;
        }
        const std::int32_t s = make();
        ids_[pos] = s;
        keys_[2 * pos] = a;
        keys_[2 * pos + 1] = b;
        if (2 * ++size_ > ids_.size()) grow();
        return s;
    }

   private:
    std::size_t slot(std::uint64_t a, std::uint64_t b) const {
        std::uint64_t h = (a ^ (b * 0x9e3779b97f4a7c15ULL)) * 0xbf58476d1ce4e5b9ULL;
        return static_cast<std::size_t>(h ^ (h >> 31)) & mask_;
    }
    void grow() {
        std::vector<std::uint64_t> keys = std::move(keys_);
        std::vector<std::int32_t> ids = std::move(ids_);
        keys_.assign(2 * keys.size(), 0);
        ids_.assign(2 * ids.size(), -1);
        mask_ = ids_.size() - 1;
        for (std::size_t j = 0; j < ids.size(); ++j) {
            if (ids[j] < 0) continue;
            std::size_t pos = slot(keys[2 * j], keys[2 * j + 1]);
            while (ids_[pos] >= 0) pos = (pos + 1) & mask_;
            ids_[pos] = ids[j];
            keys_[2 * pos] = keys[2 * j];
            keys_[2 * pos + 1] = keys[2 * j + 1];
        }
    }

    std::vector<std::uint64_t> keys_;
    std::vector<std::int32_t> ids_;
    std::size_t mask_;
    std::size_t size_ = 0;
};

// A thread's share of the rows: its distinct texts in order of first
// appearance, the first row of each, and whether it met a null.
struct TextPart {
    TextSet set;
    ShortSet short_set;
    std::vector<std::int64_t> first;
    std::size_t n_null = 0;

    // The id of a text (first met at row i).
    std::int32_t id(const TextRef& s, std::size_t i) {
        bool added = false;
        const std::int32_t id = set.id(s, hash_text(s.p, s.len), added);
        if (added) first.push_back(static_cast<std::int64_t>(i));
        return id;
    }
};

// Codes rows i0..i1-1 of a view chunk (`base`: the row number of its first
// row) into codes[0..]: texts of up to 12 bytes by their view alone.
void code_views(const TextChunk& c, std::size_t i0, std::size_t i1, std::size_t base, TextPart& part,
                std::int32_t* codes) {
    const char* views = static_cast<const char*>(c.index);
    for (std::size_t i = i0; i < i1; ++i) {
        const std::size_t r = c.offset + i;
        if (c.validity && !((c.validity[r >> 3] >> (r & 7)) & 1)) {
            ++part.n_null;
            codes[i - i0] = -1;
            continue;
        }
        const char* v = views + 16 * r;
        std::uint64_t a, b;
        std::memcpy(&a, v, 8);
        std::memcpy(&b, v + 8, 8);
        const auto len = static_cast<std::uint32_t>(a);
        if (len <= 12) {
            // only the length and the text count (the rest should be zero)
            const unsigned used = 4 + len;
            if (used < 8) {
                a &= (std::uint64_t{1} << (8 * used)) - 1;
                b = 0;
            } else if (used < 16) {
                b &= (std::uint64_t{1} << (8 * (used - 8))) - 1;
            }
            codes[i - i0] = part.short_set.id(a, b, [&] { return part.id(TextRef{v + 4, len}, base + i); });
        } else {
            codes[i - i0] = part.id(text_at(c, i), base + i);
        }
    }
}

}  // namespace

TextParts code_text_parts(const std::vector<TextChunk>& chunks, std::int32_t* codes) {
    std::vector<std::size_t> start(chunks.size() + 1, 0);
    for (std::size_t c = 0; c < chunks.size(); ++c) start[c + 1] = start[c] + chunks[c].length;
    const std::size_t n = start.back();
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("too many rows for 32-bit codes");
    TextParts out;
    out.n = n;
    out.bounds.push_back(0);
    if (n == 0) return out;
    // Each thread codes a contiguous part of the rows in its own order of
    // first appearance; the parts' texts are then met in row order, so that
    // the text numbers follow the first appearance over the whole column.
    const std::size_t threads = parallel::threads_for(n);
    for (std::size_t t = 1; t <= threads; ++t) out.bounds.push_back(n * t / threads);
    std::vector<TextPart> parts(threads);
    parallel::for_each_block(threads, threads, [&](std::size_t t) {
        const std::size_t i0 = out.bounds[t], i1 = out.bounds[t + 1];
        TextPart& part = parts[t];
        std::size_t c =
            static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), i0) - start.begin()) - 1;
        for (std::size_t i = i0; i < i1; ++c) {
            const std::size_t end = std::min(i1, start[c + 1]);
            const TextChunk& ch = chunks[c];
            if (ch.layout == TextChunk::Layout::View) {
                code_views(ch, i - start[c], end - start[c], start[c], part, codes + i);
                i = end;
                continue;
            }
            for (; i < end; ++i) {
                const TextRef s = text_at(ch, i - start[c]);
                if (!s.p) {
                    ++part.n_null;
                    codes[i] = -1;
                } else {
                    codes[i] = part.id(s, i);
                }
            }
        }
    });
    TextSet all;
    out.to_text.resize(threads);
    for (std::size_t t = 0; t < threads; ++t) {
        const TextPart& part = parts[t];
        out.to_text[t].resize(part.set.size());
        for (std::size_t j = 0; j < part.set.size(); ++j) {
            bool added = false;
            out.to_text[t][j] = all.id(part.set.text(j), part.set.hash(j), added);
            if (added) out.first.push_back(part.first[j]);
        }
        out.n_null += part.n_null;
    }
    return out;
}

void finish_text_codes(const TextParts& parts, const std::int32_t* rank, std::int32_t* codes) {
    const std::size_t n_parts = parts.to_text.size();
    const std::int32_t null_code = rank[parts.first.size()];
    parallel::for_each_block(n_parts, n_parts, [&](std::size_t t) {
        std::vector<std::int32_t> lut(parts.to_text[t].size());
        for (std::size_t j = 0; j < lut.size(); ++j) lut[j] = rank[parts.to_text[t][j]];
        const std::int32_t* l = lut.data();
        for (std::size_t i = parts.bounds[t]; i < parts.bounds[t + 1]; ++i)
            codes[i] = codes[i] < 0 ? null_code : l[codes[i]];
    });
}

TextCodes factorize_text(const std::vector<TextChunk>& chunks, std::int32_t* codes) {
    TextParts parts = code_text_parts(chunks, codes);
    std::vector<std::int32_t> rank(parts.first.size() + 1);
    std::iota(rank.begin(), rank.end(), 0);
    // one part without nulls already holds the text numbers
    if (parts.to_text.size() > 1 || parts.n_null) finish_text_codes(parts, rank.data(), codes);
    return TextCodes{std::move(parts.first), parts.n_null};
}

namespace {

template <typename T>
std::size_t recode_of(const T* values, std::size_t n, std::int64_t lo, const std::int32_t* lut, std::size_t k,
                      std::int32_t* out) {
    if (k == 0) return n ? 0 : n;
    const std::size_t threads = parallel::threads_for(n);
    std::vector<std::size_t> bad(threads, n);
    parallel::for_each_block(threads, threads, [&](std::size_t t) {
        const std::size_t i0 = n * t / threads, i1 = n * (t + 1) / threads;
        std::uint64_t worst = 0;
        for (std::size_t i = i0; i < i1; ++i) {
            const auto j = static_cast<std::uint64_t>(static_cast<std::int64_t>(values[i]) - lo);
            worst |= j >= k;
            out[i] = lut[j < k ? j : 0];
        }
        if (worst)
            for (std::size_t i = i0; i < i1; ++i)
                if (static_cast<std::uint64_t>(static_cast<std::int64_t>(values[i]) - lo) >= k) {
                    bad[t] = i;
                    break;
                }
    });
    for (std::size_t b : bad)
        if (b < n) return b;
    return n;
}

}  // namespace

std::size_t recode(const std::int32_t* values, std::size_t n, std::int64_t lo, const std::int32_t* lut,
                   std::size_t k, std::int32_t* out) {
    return recode_of(values, n, lo, lut, k, out);
}

std::size_t recode(const std::int64_t* values, std::size_t n, std::int64_t lo, const std::int32_t* lut,
                   std::size_t k, std::int32_t* out) {
    return recode_of(values, n, lo, lut, k, out);
}

}  // namespace orvan::labels
