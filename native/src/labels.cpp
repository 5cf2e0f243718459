#include "orvan/labels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "code_tables.hpp"
#include "orvan/hash_map.hpp"
#include "orvan/parallel.hpp"

namespace orvan::labels {

namespace {

// `narrow`, when given, receives every value as an int32 (of use when they
// all lie in 0..cap-1, cap within the int32 range).
template <typename T>
IntLevels int_levels_serial(const T* values, std::size_t n, std::size_t cap, std::int32_t* narrow = nullptr) {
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
            if (narrow)
                for (std::size_t i = i0; i < i1; ++i) narrow[i] = static_cast<std::int32_t>(values[i]);
            continue;
        }
        for (std::size_t i = i0; i < i1; ++i) {
            const std::int64_t v = values[i];
            if (narrow) narrow[i] = static_cast<std::int32_t>(v);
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
IntLevels int_levels_of(const T* values, std::size_t n, std::size_t cap, std::int32_t* narrow = nullptr) {
    const std::size_t threads = parallel::threads_for(n);
    if (threads <= 1) return int_levels_serial(values, n, cap, narrow);
    // Contiguous parts, one per thread, each read once: ranges combine by min
    // and max and the flags of the values met by or, so the result does not
    // depend on the number of parts. A part's table is kept modest; a part
    // that meets a value beyond it sends the whole column to one thread.
    const std::size_t part_cap = std::min(cap, std::max<std::size_t>(std::size_t{1} << 22, n / threads));
    std::vector<IntLevels> parts(threads);
    parallel::for_each_block(threads, threads, [&](std::size_t t) {
        const std::size_t i0 = n * t / threads, i1 = n * (t + 1) / threads;
        parts[t] = int_levels_serial(values + i0, i1 - i0, part_cap, narrow ? narrow + i0 : nullptr);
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
    if (!all_flagged) return int_levels_serial(values, n, cap, narrow);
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

IntLevels narrow_levels(const std::int64_t* values, std::size_t n, std::size_t cap, code_t* out) {
    return int_levels_of(values, n, std::min<std::size_t>(cap, std::numeric_limits<code_t>::max()), out);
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

    // The id of the key (a, b) of hash h (`hash`); `make()` gives the id of a
    // key met first.
    template <typename Make>
    std::int32_t id(std::uint64_t a, std::uint64_t b, std::uint64_t h, Make&& make) {
        std::size_t pos = static_cast<std::size_t>(h) & mask_;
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

    // Every bit of the key reaches every bit of the hash (a finaliser that
    // mixes fully: the slots of keys that differ in one byte spread).
    static std::uint64_t hash(std::uint64_t a, std::uint64_t b) {
        return mix64(a + b * 0xc2b2ae3d27d4eb4fULL);
    }

   private:
    void grow() {
        std::vector<std::uint64_t> keys = std::move(keys_);
        std::vector<std::int32_t> ids = std::move(ids_);
        keys_.assign(2 * keys.size(), 0);
        ids_.assign(2 * ids.size(), -1);
        mask_ = ids_.size() - 1;
        for (std::size_t j = 0; j < ids.size(); ++j) {
            if (ids[j] < 0) continue;
            std::size_t pos = static_cast<std::size_t>(hash(keys[2 * j], keys[2 * j + 1])) & mask_;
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

// The ids of a few texts of at most 12 bytes, keyed by their views as a
// column holds them (length, text, zero bytes), each key alone in its slot:
// a row's view is compared with one slot only, with no branch but the match.
// A view that is not a key here (a text met first, a long text, stray bytes
// past a text) is coded the slower way, through ShortSet and TextSet.
class ViewTable {
   public:
    // Keys kept at most, and slots at most (a table that fits the core's cache).
    static constexpr std::size_t kMaxKeys = 64, kMaxSlots = 1024;

    ViewTable() { place(); }

    // The table's arrays and hash as they stand: the slot of key (a, b) is
    // slot(a, b); it holds that key when ka and kb there are a and b, its id
    // then in ids. An empty slot holds the length 2^32 - 1, negative as the
    // int32 a view's length is: no view of a column matches it.
    struct Layout {
        const std::uint64_t* __restrict ka;
        const std::uint64_t* __restrict kb;
        const std::int32_t* __restrict ids;
        std::uint64_t m;
        unsigned shift;
        std::size_t slot(std::uint64_t a, std::uint64_t b) const {
            return static_cast<std::size_t>((a * m + b * 0xc2b2ae3d27d4eb4fULL) >> shift);
        }
    };
    Layout layout() const { return Layout{ka_.data(), kb_.data(), ids_.data(), m_, shift_}; }

    // Adds key (a, b) with its id while there is room (else the key stays out).
    void add(std::uint64_t a, std::uint64_t b, std::int32_t id) {
        if (full_) return;
        keys_.push_back({a, b, id});
        if (place()) {
            full_ = keys_.size() >= kMaxKeys;
            return;
        }
        full_ = true;
        keys_.pop_back();
        place();
    }

   private:
    struct Key {
        std::uint64_t a, b;
        std::int32_t id;
    };

    // Lays the keys out one per slot, trying a few multipliers per table
    // size; false when none fits within kMaxSlots.
    bool place() {
        for (std::size_t bits = 4; (std::size_t{1} << bits) <= kMaxSlots; ++bits) {
            const std::size_t size = std::size_t{1} << bits;
            if (size < 4 * keys_.size()) continue;
            for (std::uint64_t seed = 1; seed <= 8; ++seed) {
                m_ = mix64(seed) | 1;
                shift_ = 64 - static_cast<unsigned>(bits);
                ka_.assign(size, ~std::uint64_t{0});
                kb_.assign(size, 0);
                ids_.assign(size, -1);
                bool fits = true;
                const Layout t = layout();
                for (const Key& k : keys_) {
                    const std::size_t s = t.slot(k.a, k.b);
                    if (ids_[s] >= 0) {
                        fits = false;
                        break;
                    }
                    ka_[s] = k.a;
                    kb_[s] = k.b;
                    ids_[s] = k.id;
                }
                if (fits) return true;
            }
        }
        return false;
    }

    std::vector<Key> keys_;
    std::vector<std::uint64_t> ka_, kb_;
    std::vector<std::int32_t> ids_;
    std::uint64_t m_ = 1;
    unsigned shift_ = 60;
    bool full_ = false;
};

// A thread's share of the rows: its distinct texts in order of first
// appearance, the first row of each, and whether it met a null.
struct TextPart {
    TextSet set;
    ShortSet short_set;
    ViewTable views;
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

// The bytes of a view that hold its length and a text of `len` bytes inline
// (len 0..12; an entry past 12 keeps every byte): the rest should be zero,
// but only these count.
struct ViewMasks {
    std::uint64_t a[16], b[16];
    ViewMasks() {
        for (unsigned len = 0; len < 16; ++len) {
            const unsigned used = len <= 12 ? 4 + len : 16;
            a[len] = used >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * used)) - 1;
            b[len] = used <= 8    ? 0
                     : used >= 16 ? ~std::uint64_t{0}
                                  : (std::uint64_t{1} << (8 * (used - 8))) - 1;
        }
    }
};

// The code of a view (a, b) of row i of a chunk, its text met through the
// sets of the part: texts of up to 12 bytes by their view alone, longer ones
// by their bytes. The view of a short text then goes into the part's
// ViewTable (its stray bytes past the text, if any, with it: a view equal to
// it holds the same text).
std::int32_t code_view(const TextChunk& c, std::size_t i, std::uint64_t a, std::uint64_t b, std::size_t row,
                       TextPart& part) {
    static const ViewMasks masks;
    const auto len = static_cast<std::uint32_t>(a);
    if (len > 12) return part.id(text_at(c, i), row);
    const std::uint64_t ka = a & masks.a[len], kb = b & masks.b[len];
    const char* text = static_cast<const char*>(c.index) + 16 * (c.offset + i) + 4;
    const std::int32_t id =
        part.short_set.id(ka, kb, ShortSet::hash(ka, kb), [&] { return part.id(TextRef{text, len}, row); });
    part.views.add(a, b, id);
    return id;
}

// Codes rows i0..i1-1 of a view chunk (`base`: the row number of its first
// row) into codes[0..]: each view looked up in the part's ViewTable first
// (one slot, one comparison of its two words), else by code_view.
template <bool kNulls>
void code_view_rows(const TextChunk& c, std::size_t i0, std::size_t i1, std::size_t base, TextPart& part,
                    std::int32_t* codes) {
    const char* views = static_cast<const char*>(c.index);
    for (std::size_t i = i0; i < i1;) {
        // the table as it stands (a text met first changes it)
        const ViewTable::Layout t = part.views.layout();
        for (; i < i1; ++i) {
            const std::size_t r = c.offset + i;
            if (kNulls && !((c.validity[r >> 3] >> (r & 7)) & 1)) {
                ++part.n_null;
                codes[i - i0] = -1;
                continue;
            }
            std::uint64_t a, b;
            std::memcpy(&a, views + 16 * r, 8);
            std::memcpy(&b, views + 16 * r + 8, 8);
            const std::size_t s = t.slot(a, b);
            const std::int32_t id = t.ids[s];
            if ((t.ka[s] != a) | (t.kb[s] != b)) break;
            codes[i - i0] = id;
        }
        if (i == i1) break;
        std::uint64_t a, b;
        std::memcpy(&a, views + 16 * (c.offset + i), 8);
        std::memcpy(&b, views + 16 * (c.offset + i) + 8, 8);
        codes[i - i0] = code_view(c, i, a, b, base + i, part);
        ++i;
    }
}

void code_views(const TextChunk& c, std::size_t i0, std::size_t i1, std::size_t base, TextPart& part,
                std::int32_t* codes) {
    if (c.validity) code_view_rows<true>(c, i0, i1, base, part, codes);
    else code_view_rows<false>(c, i0, i1, base, part, codes);
}

}  // namespace

namespace {

// Codes rows i0..i1-1 of the column (its chunks starting at rows `start`)
// into codes[i0..i1-1], in the part's own order of first appearance.
void code_rows(const std::vector<TextChunk>& chunks, const std::vector<std::size_t>& start, std::size_t i0,
               std::size_t i1, TextPart& part, std::int32_t* codes) {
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
}

// Parts of a column of n rows on `threads` threads, from its first rows: more
// parts than threads, taken in turn, when they repeat a few texts (a thread
// held up on a busy machine then leaves its share to the others); one per
// thread when they hold many; one in all when texts seldom repeat (the parts'
// texts, merged one by one after, would cost more than the threads save).
// `head` receives the texts of those rows, numbered as over the whole column
// (they come first in it).
// With `probe`, `head` is filled on one thread too.
std::size_t text_part_count(const std::vector<TextChunk>& chunks, const std::vector<std::size_t>& start,
                            std::size_t n, std::size_t threads, std::int32_t* codes, TextPart& head,
                            bool probe_always) {
    if (threads <= 1 && !probe_always) return 1;
    const std::size_t probe = std::min<std::size_t>(n, 16384);
    code_rows(chunks, start, 0, probe, head, codes);  // rewritten by the pass itself
    head.n_null = 0;
    if (threads <= 1) return 1;
    if (probe == 16384 && head.set.size() > probe / 4) return 1;
    if (head.set.size() > 1024) return threads;
    return std::min(4 * threads, std::max<std::size_t>(threads, n / parallel::kRowsPerThread));
}

// The texts of `head` numbered in byte order (a shorter text before the
// longer ones it begins), each with its first row.
TextPart in_byte_order(const TextPart& head) {
    std::vector<std::size_t> order(head.set.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const TextRef &a = head.set.text(x), &b = head.set.text(y);
        const std::uint32_t m = std::min(a.len, b.len);
        const int c = m ? std::memcmp(a.p, b.p, m) : 0;
        return c != 0 ? c < 0 : a.len < b.len;
    });
    TextPart out;
    for (const std::size_t j : order) {
        bool added = false;
        out.set.id(head.set.text(j), head.set.hash(j), added);
        out.first.push_back(head.first[j]);
    }
    return out;
}

}  // namespace

TextParts code_text_parts(const std::vector<TextChunk>& chunks, std::int32_t* codes, bool byte_order) {
    std::vector<std::size_t> start(chunks.size() + 1, 0);
    for (std::size_t c = 0; c < chunks.size(); ++c) start[c + 1] = start[c] + chunks[c].length;
    const std::size_t n = start.back();
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::length_error("too many rows for 32-bit codes");
    TextParts out;
    out.n = n;
    out.bounds.push_back(0);
    if (n == 0) return out;
    // Each part of the rows is coded in its own order of first appearance;
    // the parts' texts are then met in row order, so that the text numbers
    // follow the first appearance over the whole column, whatever the parts.
    const std::size_t threads = parallel::threads_for(n);
    // Every part starts from the texts of the column's first rows, numbered
    // as over the whole column: when the parts meet no other text, their codes
    // are the column's (finish_text_codes has nothing left to do).
    TextPart head;
    const std::size_t n_parts = text_part_count(chunks, start, n, threads, codes, head, byte_order);
    // With byte_order the texts of the first rows are numbered in byte order
    // instead: a guess at the order the caller ranks them in (when right, and
    // the column holds no other text, the codes need no renumbering).
    if (byte_order) head = in_byte_order(head);
    const bool seeded = n_parts > 1 || byte_order;
    for (std::size_t t = 1; t <= n_parts; ++t) out.bounds.push_back(n * t / n_parts);
    std::vector<TextPart> parts(n_parts);
    parallel::for_each_block(n_parts, threads, [&](std::size_t t) {
        if (seeded) parts[t] = head;
        code_rows(chunks, start, out.bounds[t], out.bounds[t + 1], parts[t], codes);
    });
    TextSet all;
    out.to_text.resize(n_parts);
    for (std::size_t t = 0; t < n_parts; ++t) {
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
    // no null, and every part's own numbers and the rank are the text numbers:
    // the codes are final
    bool same = parts.n_null == 0;
    for (std::size_t j = 0; same && j < parts.first.size(); ++j)
        same = rank[j] == static_cast<std::int32_t>(j);
    for (std::size_t t = 0; same && t < n_parts; ++t)
        for (std::size_t j = 0; same && j < parts.to_text[t].size(); ++j)
            same = parts.to_text[t][j] == static_cast<std::int32_t>(j);
    if (same) return;
    parallel::for_each_block(n_parts, parallel::threads_for(parts.n), [&](std::size_t t) {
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

namespace orvan::labels {

namespace {

// Codes in ascending order of 64-bit keys through a hash of the distinct keys.
template <typename K, typename Less>
code_t hash_codes(const K* keys, const std::uint8_t* is_null, std::size_t n, code_t* out, Less less,
                  std::vector<K>* sorted_out = nullptr) {
    FlatMap<K, code_t> seen(std::min<std::size_t>(n, std::size_t{1} << 16));
    std::vector<K> distinct;
    bool any_null = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (is_null && is_null[i]) {
            any_null = true;
            continue;
        }
        if (seen.insert(keys[i], static_cast<code_t>(distinct.size()))) distinct.push_back(keys[i]);
    }
    if (distinct.size() >= static_cast<std::size_t>(std::numeric_limits<code_t>::max())) {
        throw std::length_error("too many distinct values for 32-bit codes");
    }
    std::vector<code_t> order(distinct.size());
    for (std::size_t j = 0; j < order.size(); ++j) order[j] = static_cast<code_t>(j);
    std::sort(order.begin(), order.end(), [&](code_t x, code_t y) { return less(distinct[x], distinct[y]); });
    std::vector<code_t> rank(distinct.size());
    for (std::size_t r = 0; r < order.size(); ++r) rank[order[r]] = static_cast<code_t>(r);
    if (sorted_out) {
        sorted_out->resize(order.size());
        for (std::size_t r = 0; r < order.size(); ++r) (*sorted_out)[r] = distinct[order[r]];
    }
    const auto k = static_cast<code_t>(distinct.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (is_null && is_null[i]) {
            out[i] = k;
        } else {
            out[i] = rank[*seen.find(keys[i])];
        }
    }
    return k + (any_null ? 1 : 0);
}

}  // namespace

namespace {

// Smallest and largest value of the rows not flagged null, over fixed blocks
// on several threads (min and max: the same whatever the threads).
template <typename T>
struct ValueRange {
    bool any = false, any_null = false;
    T lo{}, hi{};

    void add(T v) {
        if (!any) {
            lo = hi = v;
            any = true;
        } else {
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
    }
    void merge(const ValueRange& r) {
        any_null = any_null || r.any_null;
        if (r.any) {
            add(r.lo);
            add(r.hi);
        }
    }
};

template <typename T>
ValueRange<T> value_range(const T* values, const std::uint8_t* is_null, const parallel::Blocks& blocks,
                          std::size_t nb, std::size_t threads) {
    std::vector<ValueRange<T>> ranges(nb);
    parallel::for_each_block(nb, threads, [&](std::size_t b) {
        ValueRange<T> r;
        for (std::size_t i = blocks.begin(b), i1 = blocks.end(b); i < i1; ++i) {
            if (is_null && is_null[i]) r.any_null = true;
            else r.add(values[i]);
        }
        ranges[b] = r;
    });
    ValueRange<T> all;
    for (const auto& r : ranges) all.merge(r);
    return all;
}

// Codes of the values in [lo, lo + width) through a table of the values met.
template <typename T>
code_t table_codes(const T* values, const std::uint8_t* is_null, std::size_t n, T lo, std::size_t width,
                   code_t* out, std::vector<T>* distinct) {
    const std::size_t threads = parallel::threads_for(n);
    const parallel::Blocks blocks(n, parallel::kBlockRows, 8 * parallel::max_threads());
    // through int64: whole floats (and negative values) map to their slot as integers do
    const auto ulo = static_cast<std::uint64_t>(static_cast<std::int64_t>(lo));
    const auto slot = [&](std::size_t i) {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(values[i])) -
                                        ulo);
    };
    detail::Flags seen = detail::make_flags(width);
    parallel::for_each_block(blocks.count, threads, [&](std::size_t b) {
        for (std::size_t i = blocks.begin(b), i1 = blocks.end(b); i < i1; ++i) {
            if (!(is_null && is_null[i])) detail::mark(seen[slot(i)]);
        }
    });
    std::vector<code_t> lut(width, 0);
    code_t k = 0;
    for (std::size_t j = 0; j < width; ++j) {
        if (!seen[j].load(std::memory_order_relaxed)) continue;
        lut[j] = k++;
        if (distinct) distinct->push_back(static_cast<T>(static_cast<std::int64_t>(ulo + j)));
    }
    seen.reset();
    const code_t* tab = lut.data();
    parallel::for_each_block(blocks.count, threads, [&](std::size_t b) {
        for (std::size_t i = blocks.begin(b), i1 = blocks.end(b); i < i1; ++i) {
            out[i] = (is_null && is_null[i]) ? k : tab[slot(i)];
        }
    });
    return k;
}

}  // namespace

template <typename T>
code_t factorize(const T* values, const std::uint8_t* is_null, std::size_t n, code_t* out,
                 std::vector<T>* distinct) {
    if (distinct) distinct->clear();
    const std::size_t threads = parallel::threads_for(n);
    const parallel::Blocks blocks(n, parallel::kBlockRows, 8 * parallel::max_threads());
    const ValueRange<T> r = value_range(values, is_null, blocks, n ? blocks.count : 0, threads);
    if (!r.any) {
        std::fill(out, out + n, 0);
        return r.any_null ? 1 : 0;
    }
    // span computed in unsigned 64-bit arithmetic: no overflow for any T
    const auto span = static_cast<std::uint64_t>(r.hi) - static_cast<std::uint64_t>(r.lo);
    if (span < detail::table_cap(n)) {
        const code_t k =
            table_codes(values, is_null, n, r.lo, static_cast<std::size_t>(span) + 1, out, distinct);
        return k + (r.any_null ? 1 : 0);
    }
    return hash_codes<T>(values, is_null, n, out, [](T x, T y) { return x < y; }, distinct);
}

template code_t factorize<std::int8_t>(const std::int8_t*, const std::uint8_t*, std::size_t, code_t*,
                                       std::vector<std::int8_t>*);
template code_t factorize<std::int16_t>(const std::int16_t*, const std::uint8_t*, std::size_t, code_t*,
                                        std::vector<std::int16_t>*);
template code_t factorize<code_t>(const code_t*, const std::uint8_t*, std::size_t, code_t*,
                                  std::vector<code_t>*);
template code_t factorize<std::int64_t>(const std::int64_t*, const std::uint8_t*, std::size_t, code_t*,
                                        std::vector<std::int64_t>*);
template code_t factorize<std::uint8_t>(const std::uint8_t*, const std::uint8_t*, std::size_t, code_t*,
                                        std::vector<std::uint8_t>*);
template code_t factorize<std::uint16_t>(const std::uint16_t*, const std::uint8_t*, std::size_t, code_t*,
                                         std::vector<std::uint16_t>*);
template code_t factorize<std::uint32_t>(const std::uint32_t*, const std::uint8_t*, std::size_t, code_t*,
                                         std::vector<std::uint32_t>*);
template code_t factorize<std::uint64_t>(const std::uint64_t*, const std::uint8_t*, std::size_t, code_t*,
                                         std::vector<std::uint64_t>*);

namespace {

// Whole numbers up to this size convert to int64 and back without loss.
constexpr double kWholeLimit = 9007199254740992.0;  // 2^53

// The range of the rows not flagged null, and whether they are all whole
// numbers within +-kWholeLimit (codes or flags stored as floats).
struct WholeRange {
    bool any = false, any_null = false, whole = true;
    double lo = 0.0, hi = 0.0;
};

WholeRange whole_range(const double* values, const std::uint8_t* is_null, std::size_t n) {
    const parallel::Blocks blocks(n, parallel::kBlockRows, 8 * parallel::max_threads());
    std::vector<WholeRange> parts(n ? blocks.count : 0);
    // the first value that is not whole settles it: the other blocks stop too
    std::atomic<bool> broken{false};
    parallel::for_each_block(parts.size(), parallel::threads_for(n), [&](std::size_t b) {
        WholeRange r;
        for (std::size_t i = blocks.begin(b), i1 = blocks.end(b); i < i1; ++i) {
            if (is_null && is_null[i]) {
                r.any_null = true;
                continue;
            }
            const double v = values[i];
            // NaN and infinities fail both tests
            if (!(std::fabs(v) <= kWholeLimit && v == std::trunc(v))) {
                broken.store(true, std::memory_order_relaxed);
                break;
            }
            r.lo = r.any ? std::min(r.lo, v) : v;
            r.hi = r.any ? std::max(r.hi, v) : v;
            r.any = true;
            if ((i & 4095) == 0 && broken.load(std::memory_order_relaxed)) break;
        }
        parts[b] = r;
    });
    WholeRange all;
    all.whole = !broken.load();
    if (!all.whole) return all;
    for (const auto& r : parts) {
        all.any_null = all.any_null || r.any_null;
        if (!r.any) continue;
        all.lo = all.any ? std::min(all.lo, r.lo) : r.lo;
        all.hi = all.any ? std::max(all.hi, r.hi) : r.hi;
        all.any = true;
    }
    return all;
}

}  // namespace

code_t factorize_double(const double* values, const std::uint8_t* is_null, std::size_t n, code_t* out,
                        std::vector<double>* distinct) {
    if (distinct) distinct->clear();
    // Whole numbers of a modest range (codes or 0/1 flags stored as floats):
    // through a table of the values met, as integers are; -0.0 falls on 0.
    const WholeRange r = whole_range(values, is_null, n);
    if (r.any && r.whole && r.hi - r.lo < static_cast<double>(detail::table_cap(n))) {
        const code_t k =
            table_codes(values, is_null, n, r.lo, static_cast<std::size_t>(r.hi - r.lo) + 1, out, distinct);
        return k + (r.any_null ? 1 : 0);
    }
    // Keys are the bit patterns with -0.0 folded onto 0.0; ordered by value.
    std::vector<std::uint64_t> bits(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i] == 0.0 ? 0.0 : values[i];
        std::memcpy(&bits[i], &v, sizeof v);
    }
    std::vector<std::uint64_t> keys;
    const code_t k = hash_codes<std::uint64_t>(
        bits.data(), is_null, n, out,
        [](std::uint64_t x, std::uint64_t y) {
            double a, b;
            std::memcpy(&a, &x, sizeof a);
            std::memcpy(&b, &y, sizeof b);
            return a < b;
        },
        distinct ? &keys : nullptr);
    if (distinct) {
        distinct->resize(keys.size());
        if (!keys.empty()) std::memcpy(distinct->data(), keys.data(), keys.size() * sizeof(double));
    }
    return k;
}

code_t combine(const code_t* a, code_t na, const code_t* b, code_t nb, std::size_t n, code_t* out,
               std::vector<code_t>& pair_a, std::vector<code_t>& pair_b) {
    pair_a.clear();
    pair_b.clear();
    const auto width = static_cast<std::uint64_t>(nb);
    const std::uint64_t span = static_cast<std::uint64_t>(na) * width;
    if (span <= detail::table_cap(n)) {
        std::vector<code_t> lut(static_cast<std::size_t>(span), 0);
        for (std::size_t i = 0; i < n; ++i) lut[static_cast<std::size_t>(a[i]) * nb + b[i]] = 1;
        code_t k = 0;
        for (std::size_t j = 0; j < lut.size(); ++j) {
            if (lut[j]) {
                lut[j] = ++k;
                pair_a.push_back(static_cast<code_t>(j / width));
                pair_b.push_back(static_cast<code_t>(j % width));
            }
        }
        for (std::size_t i = 0; i < n; ++i) out[i] = lut[static_cast<std::size_t>(a[i]) * nb + b[i]] - 1;
        return k;
    }
    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = static_cast<std::uint64_t>(a[i]) * width + b[i];
    const code_t k = hash_codes<std::uint64_t>(keys.data(), nullptr, n, out,
                                               [](std::uint64_t x, std::uint64_t y) { return x < y; });
    pair_a.assign(static_cast<std::size_t>(k), 0);
    pair_b.assign(static_cast<std::size_t>(k), 0);
    for (std::size_t i = 0; i < n; ++i) {
        pair_a[out[i]] = a[i];
        pair_b[out[i]] = b[i];
    }
    return k;
}

void counts_and_first(const code_t* codes, std::size_t n, code_t k, std::int64_t* counts,
                      std::int64_t* first) {
    std::fill(counts, counts + k, 0);
    std::fill(first, first + k, -1);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = codes[i];
        if (counts[c]++ == 0) first[c] = static_cast<std::int64_t>(i);
    }
}

FactorizedF64 factorize_f64(const double* values, std::size_t n) {
    FactorizedF64 out;
    out.codes.resize(n);
    // every NaN is one label, the last: coded as a null
    std::vector<std::uint8_t> nan(n);
    std::uint8_t any_nan = 0;
    for (std::size_t i = 0; i < n; ++i) {
        nan[i] = std::isnan(values[i]) ? 1 : 0;
        any_nan |= nan[i];
    }
    const code_t k =
        factorize_double(values, any_nan ? nan.data() : nullptr, n, out.codes.data(), &out.uniques);
    if (static_cast<std::size_t>(k) > out.uniques.size())
        out.uniques.push_back(std::numeric_limits<double>::quiet_NaN());
    std::vector<std::int64_t> counts(static_cast<std::size_t>(k));
    out.first.resize(static_cast<std::size_t>(k));
    counts_and_first(out.codes.data(), n, k, counts.data(), out.first.data());
    return out;
}

FactorizedI64 factorize_i64(const std::int64_t* values, std::size_t n) {
    FactorizedI64 out;
    out.codes.resize(n);
    const code_t k = factorize<std::int64_t>(values, nullptr, n, out.codes.data(), &out.uniques);
    std::vector<std::int64_t> counts(static_cast<std::size_t>(k));
    out.first.resize(static_cast<std::size_t>(k));
    counts_and_first(out.codes.data(), n, k, counts.data(), out.first.data());
    return out;
}

void int_range(const std::int64_t* values, std::size_t n, std::int64_t& lo, std::int64_t& hi) {
    const parallel::Blocks blocks(n, parallel::kBlockRows, 256);
    std::vector<std::int64_t> lows(blocks.count), highs(blocks.count);
    parallel::for_each_block(blocks.count, parallel::threads_for(n), [&](std::size_t b) {
        std::int64_t l = values[blocks.begin(b)], h = l;
        for (std::size_t i = blocks.begin(b); i < blocks.end(b); ++i) {
            l = values[i] < l ? values[i] : l;
            h = values[i] > h ? values[i] : h;
        }
        lows[b] = l;
        highs[b] = h;
    });
    lo = *std::min_element(lows.begin(), lows.end());
    hi = *std::max_element(highs.begin(), highs.end());
}

namespace {

// One pass writes each row's offset v - lo and counts the offsets (four interleaved
// integer tables per block); a second renumbers the codes only when some offsets of
// the range have no row. False when a value lies outside [lo, lo + width).
template <typename Code>
bool int_codes_impl(const std::int64_t* values, std::size_t n, std::int64_t lo, std::size_t width,
                    Code* codes, std::vector<std::int64_t>& keys, std::vector<std::int64_t>& counts) {
    keys.clear();
    counts.clear();
    const parallel::Blocks blocks(n, parallel::kBlockRows, 256);
    const std::size_t threads = parallel::threads_for(n);
    const auto ulo = static_cast<std::uint64_t>(lo);
    std::vector<std::vector<std::int64_t>> tables(blocks.count);
    std::atomic<bool> outside{false};
    parallel::for_each_block(blocks.count, threads, [&](std::size_t b) {
        std::vector<std::int64_t>& t = tables[b];
        t.assign(4 * width, 0);
        // Locals, not captures: a store of a one-byte code may alias any captured value.
        const std::int64_t* __restrict vals = values;
        Code* __restrict out = codes;
        std::int64_t* __restrict t0 = t.data();
        std::int64_t* __restrict t1 = t0 + width;
        std::int64_t* __restrict t2 = t1 + width;
        std::int64_t* __restrict t3 = t2 + width;
        const std::uint64_t base = ulo;
        const std::size_t wid = width;
        const std::size_t i1 = blocks.end(b);
        std::size_t i = blocks.begin(b);
        for (; i + 4 <= i1; i += 4) {
            const auto a = static_cast<std::size_t>(static_cast<std::uint64_t>(vals[i]) - base);
            const auto bb = static_cast<std::size_t>(static_cast<std::uint64_t>(vals[i + 1]) - base);
            const auto c = static_cast<std::size_t>(static_cast<std::uint64_t>(vals[i + 2]) - base);
            const auto d = static_cast<std::size_t>(static_cast<std::uint64_t>(vals[i + 3]) - base);
            if ((a >= wid) | (bb >= wid) | (c >= wid) | (d >= wid)) {
                outside = true;
                return;
            }
            out[i] = static_cast<Code>(a);
            out[i + 1] = static_cast<Code>(bb);
            out[i + 2] = static_cast<Code>(c);
            out[i + 3] = static_cast<Code>(d);
            ++t0[a];
            ++t1[bb];
            ++t2[c];
            ++t3[d];
        }
        for (; i < i1; ++i) {
            const auto a = static_cast<std::size_t>(static_cast<std::uint64_t>(vals[i]) - base);
            if (a >= wid) {
                outside = true;
                return;
            }
            out[i] = static_cast<Code>(a);
            ++t0[a];
        }
        for (std::size_t j = 0; j < wid; ++j) t0[j] += t1[j] + t2[j] + t3[j];
    });
    if (outside) return false;
    std::vector<std::int64_t> count_of(width, 0);
    for (const auto& t : tables) {
        for (std::size_t j = 0; j < width; ++j) count_of[j] += t[j];
    }
    std::vector<Code> renumber(width, 0);
    bool gaps = false;
    for (std::size_t off = 0; off < width; ++off) {
        if (count_of[off] == 0) {
            gaps = true;
            continue;
        }
        renumber[off] = static_cast<Code>(keys.size());
        keys.push_back(static_cast<std::int64_t>(ulo + off));
        counts.push_back(count_of[off]);
    }
    if (!gaps) return true;
    parallel::for_each_block(blocks.count, threads, [&](std::size_t b) {
        Code* __restrict out = codes;
        const Code* __restrict to = renumber.data();
        const std::size_t i1 = blocks.end(b);
        for (std::size_t i = blocks.begin(b); i < i1; ++i) out[i] = to[static_cast<std::size_t>(out[i])];
    });
    return true;
}

}  // namespace

bool int_codes(const std::int64_t* values, std::size_t n, std::int64_t lo, std::size_t width, code_t* codes,
               std::vector<std::int64_t>& keys, std::vector<std::int64_t>& counts) {
    // an offset past the code type's range would wrap before it is renumbered
    if (width > static_cast<std::size_t>(std::numeric_limits<code_t>::max()) + 1) return false;
    return int_codes_impl(values, n, lo, width, codes, keys, counts);
}

bool factor_ints(const std::int64_t* values, std::size_t n, std::vector<std::int64_t>& keys, code_t* codes,
                 std::vector<std::int64_t>& counts, std::vector<std::int64_t>& first_rows) {
    keys.clear();
    counts.clear();
    first_rows.clear();
    if (n == 0) return true;
    // Most columns hold a few small integers: a window of 256 around the first
    // value codes them in one pass; the range is looked for only when a value
    // lies outside it.
    const std::int64_t first = values[0];
    const std::int64_t guess = first > std::numeric_limits<std::int64_t>::min() + 127 ? first - 127 : first;
    bool done = int_codes(values, n, guess, 256, codes, keys, counts);
    if (!done) {
        std::int64_t lo = 0, hi = 0;
        int_range(values, n, lo, hi);
        const auto span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
        if (span >= 4 * static_cast<std::uint64_t>(n) + 1024) return false;
        done = int_codes(values, n, lo, static_cast<std::size_t>(span) + 1, codes, keys, counts);
        if (!done) return false;
    }
    // The first row of each key: the rows are read only until every key has met one.
    first_rows.assign(keys.size(), -1);
    std::size_t left = keys.size();
    for (std::size_t i = 0; i < n && left > 0; ++i) {
        std::int64_t& f = first_rows[static_cast<std::size_t>(codes[i])];
        if (f < 0) {
            f = static_cast<std::int64_t>(i);
            --left;
        }
    }
    return true;
}

std::size_t cross_codes(const code_t* const* parts, const std::int64_t* sizes, std::size_t n_parts,
                        std::size_t n, code_t* codes, std::vector<std::int64_t>& cells,
                        std::vector<std::int64_t>& counts) {
    std::size_t bad = n;
    for (std::size_t p = 0; p < n_parts; ++p) bad = std::min(bad, first_invalid(parts[p], bad, sizes[p]));
    if (bad < n) return bad;
    std::size_t span = 1;
    for (std::size_t p = 0; p < n_parts; ++p) span *= static_cast<std::size_t>(sizes[p] > 0 ? sizes[p] : 1);
    const auto cell = [&](std::size_t i) {
        std::size_t c = 0;
        for (std::size_t p = 0; p < n_parts; ++p)
            c = c * static_cast<std::size_t>(sizes[p]) + static_cast<std::size_t>(parts[p][i]);
        return c;
    };
    std::vector<std::int64_t> count_of(span, 0);
    for (std::size_t i = 0; i < n; ++i) ++count_of[cell(i)];
    std::vector<code_t> renumber(span, -1);
    cells.clear();
    counts.clear();
    for (std::size_t c = 0; c < span; ++c) {
        if (count_of[c] == 0) continue;
        renumber[c] = static_cast<code_t>(cells.size());
        cells.push_back(static_cast<std::int64_t>(c));
        counts.push_back(count_of[c]);
    }
    for (std::size_t i = 0; i < n; ++i) codes[i] = renumber[cell(i)];
    return static_cast<std::size_t>(-1);
}

std::size_t codes_of_keys(const std::int64_t* values, std::size_t n, const std::int64_t* keys, std::size_t k,
                          code_t* codes) {
    constexpr std::size_t kMissing = static_cast<std::size_t>(-1);
    if (k == 0) return n > 0 ? 0 : kMissing;
    // A table over the range of the keys when it is small beside the rows, else a
    // binary search per row.
    const auto lo = keys[0];
    const auto span = static_cast<std::uint64_t>(keys[k - 1]) - static_cast<std::uint64_t>(lo);
    std::vector<code_t> table;
    if (span < 4 * static_cast<std::uint64_t>(n) + 1024) {
        table.assign(static_cast<std::size_t>(span) + 1, -1);
        for (std::size_t j = 0; j < k; ++j) {
            table[static_cast<std::size_t>(static_cast<std::uint64_t>(keys[j]) -
                                           static_cast<std::uint64_t>(lo))] = static_cast<code_t>(j);
        }
    }
    const parallel::Blocks blocks(n, parallel::kBlockRows, n / parallel::kBlockRows + 1);
    std::vector<std::size_t> first_missing(blocks.count, kMissing);
    parallel::for_each_block(blocks.count, parallel::threads_for(n), [&](std::size_t b) {
        for (std::size_t i = blocks.begin(b); i < blocks.end(b); ++i) {
            const std::int64_t v = values[i];
            code_t code = -1;
            if (!table.empty()) {
                const auto off = static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(lo);
                if (off <= span) code = table[static_cast<std::size_t>(off)];
            } else {
                const std::int64_t* at = std::lower_bound(keys, keys + k, v);
                if (at != keys + k && *at == v) code = static_cast<code_t>(at - keys);
            }
            if (code < 0) {
                first_missing[b] = i;
                return;
            }
            codes[i] = code;
        }
    });
    for (std::size_t b = 0; b < blocks.count; ++b) {
        if (first_missing[b] != kMissing) return first_missing[b];
    }
    return kMissing;
}

}  // namespace orvan::labels
