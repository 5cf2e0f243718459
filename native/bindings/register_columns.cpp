/*
 * Reads columns handed over as Arrow stream capsules and answers questions about their rows: which
 * hold a value, which keys they hold, which carry weight. A stream is drained into a StreamColumn,
 * whose parts point into Arrow buffers that its held arrays keep alive, so it must outlive any
 * scan or view of those parts. Arguments are checked and results allocated with the GIL held; the
 * kernels of orvan/columns.hpp then run without it. Two of the bindings return None for layouts
 * they do not read, leaving the caller to take another route.
 */
#include <Python.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nanobind/stl/vector.h>

#include "arrow_c.hpp"
#include "common.hpp"
#include "fresh_array.hpp"
#include "orvan/columns.hpp"
#include "registry.hpp"

namespace orvan::bind {

namespace {

namespace cl = orvan::columns;

// An Arrow array of a stream, released when the last holder lets it go.
struct HeldArray {
    ArrowArray a{};
    HeldArray() = default;
    HeldArray(const HeldArray&) = delete;
    HeldArray& operator=(const HeldArray&) = delete;
    ~HeldArray() {
        // A null `release` marks an array that was never filled or that ended the stream, so there
        // is nothing to free.
        if (a.release) a.release(&a);
    }
};

// The parts of one column read from its Arrow stream (the arrays held while
// this lives, or handed to the array that views them).
struct StreamColumn {
    // Held by pointer, so an ArrowArray keeps its address while this vector grows; the parts in
    // `col` borrow from these buffers.
    std::vector<std::unique_ptr<HeldArray>> arrays;
    std::string format;
    cl::Column col;
    std::size_t n = 0;
    bool readable = true;  // false: a layout without a validity bitmap in its first buffer
};

// Borrows the stream: the capsule still owns it and must stay alive while it is read. A wrong
// object or capsule name sets a Python error, cleared here so that only the ValueError raised by
// `fail` reaches the caller.
ArrowArrayStream* stream_of(nb::handle capsule) {
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.ptr(), "arrow_array_stream"));
    if (!stream) {
        PyErr_Clear();
        fail("each column must be given as an Arrow array stream capsule (series.__arrow_c_stream__()).");
    }
    return stream;
}

// Whether the Arrow format `f` keeps its validity bitmap in its first buffer.
bool validity_first(const std::string& f) {
    // `rfind(x, 0) == 0` tests for a prefix, so a union such as "+us:0,1" matches "+u" whatever
    // its type ids. The null type "n" has no buffers at all.
    return !(f == "n" || f.rfind("+u", 0) == 0 || f.rfind("+r", 0) == 0);
}

// Drains the stream into `out`, which must be fresh since rows and parts are added to what it
// holds. A stream is read once: a second reading needs a new capsule.
void read_stream(nb::handle capsule, StreamColumn& out) {
    ArrowArrayStream* stream = stream_of(capsule);
    ArrowSchema schema{};
    if (stream->get_schema(stream, &schema) != 0) fail("the column could not be read.");
    // The format string belongs to the schema, so it is copied before the schema is released.
    out.format = schema.format ? schema.format : "";
    if (schema.release) schema.release(&schema);
    // The null type counts as readable without a bitmap, because all its rows are known to be
    // missing.
    out.readable = validity_first(out.format) || out.format == "n";
    for (;;) {
        auto held = std::make_unique<HeldArray>();
        if (stream->get_next(stream, &held->a) != 0) fail("the column could not be read.");
        // The stream signals its end with success and an array whose `release` is null.
        if (!held->a.release) break;
        const ArrowArray& a = held->a;
        if (a.length < 0 || a.offset < 0) fail("the column has a part of negative length.");
        cl::Part p;
        // `start` is the part's first row in the whole column, `offset` its first element within
        // its own buffers. Parts of 3 and 2 rows start at 0 and 3 and leave `n` at 5.
        p.start = out.n;
        p.length = static_cast<std::size_t>(a.length);
        p.offset = static_cast<std::size_t>(a.offset);
        out.n += p.length;
        if (out.format == "n") {
            if (p.length) out.col.all_missing = true;  // every row null
        } else if (out.readable && p.length) {
            // Checked before `buffers[0]` is read; empty parts never get here and add nothing to
            // `parts`.
            if (a.n_buffers < 1) fail("the column has a part without its buffers.");
            // A null count of -1 means not computed, so only an exact 0 lets the bitmap be
            // skipped.
            if (a.null_count != 0) p.validity = static_cast<const std::uint8_t*>(a.buffers[0]);
            if (a.n_buffers >= 2) p.values = a.buffers[1];
            out.col.parts.push_back(p);
        }
        // The pointer moves, not the ArrowArray, so the buffer pointers just stored in the part
        // stay valid.
        out.arrays.push_back(std::move(held));
    }
}

using Mask = FreshArray<bool>;

// The rows where every column holds a value: see orvan/columns.hpp.
std::optional<Mask::Out> kept_rows(const nb::list& streams, const std::vector<bool>& nan, std::int64_t n) {
    // Checked first, as a negative `n` would turn into a huge size in the casts below.
    if (n < 0) fail("n must be 0 or more.");
    if (nan.size() != streams.size()) fail("nan must hold one flag per column.");
    // Lives to the end of the function: the columns copied into `cols` still point into the
    // buffers held here.
    std::vector<StreamColumn> read(streams.size());
    std::vector<cl::Column> cols;
    for (std::size_t c = 0; c < read.size(); ++c) {
        StreamColumn& s = read[c];
        read_stream(streams[c], s);
        if (s.n != static_cast<std::size_t>(n)) fail("every column must hold n rows.");
        if (!s.readable) return std::nullopt;
        // The flag matters only for floating formats; on an integer or string column it changes
        // nothing.
        if (nan[c]) {
            if (s.format == "g") s.col.nan = cl::NanCheck::f64;
            else if (s.format == "f") s.col.nan = cl::NanCheck::f32;
            else if (s.format == "e") return std::nullopt;  // half floats: read elsewhere
        }
        // Copied only after its NaN check is set, since the kernel sees the copy.
        cols.push_back(s.col);
    }
    Mask out(static_cast<std::size_t>(n));
    {
        nb::gil_scoped_release release;
        cl::kept_rows(cols, static_cast<std::size_t>(n), reinterpret_cast<std::uint8_t*>(out.p));
    }
    return out.release();
}

using ValuesOut = nb::ndarray<nb::numpy, const double, nb::ndim<1>>;

// A float64 column's values where they lie: see the binding's text.
nb::object float_values(nb::handle stream) {
    // On the heap, so that the one-part case can pass it whole to a capsule.
    auto s = std::make_unique<StreamColumn>();
    read_stream(stream, *s);
    if (s->format != "g" || !s->readable) return nb::none();
    const std::size_t n = s->n;
    for (const cl::Part& p : s->col.parts)
        if (!p.values) fail("the column has a part without its values.");
    // Only parts with rows are counted, so a column of one filled and several empty parts is still
    // viewed without a copy.
    if (s->col.parts.size() == 1) {
        // one part: its buffer itself, kept alive by the array that views it
        const double* data = static_cast<const double*>(s->col.parts[0].values) + s->col.parts[0].offset;
        // From here the capsule owns the column; deleting it releases the Arrow arrays once NumPy
        // drops the view.
        StreamColumn* owned = s.release();
        nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<StreamColumn*>(p); });
        return nb::cast(ValuesOut(data, {n}, owner));
    }
    // Several parts, or none when the column has no rows; FreshArray allocates at least one
    // element even then.
    FreshArray<double> out(n);
    {
        nb::gil_scoped_release release;
        cl::gather_parts(s->col, n, out.p);
    }
    return nb::cast(out.release());
}

// Which keys lo..lo+k-1 a row kept holds: see orvan/columns.hpp.
FreshArray<bool>::Out kept_keys_held(const CBytes& kept, const CodeArray& keys, std::int64_t lo,
                                     std::int64_t k) {
    const std::uint8_t* kp = need("kept", kept).data();
    const std::size_t n = kept.shape(0);
    const code_t* cp = need("keys", keys).data();
    // The kernel reads both arrays over the same `n` rows, so their lengths must agree before it
    // starts.
    check_len("keys", keys, n);
    if (k < 0) fail("k must be 0 or more.");
    std::vector<std::uint8_t> held;
    {
        nb::gil_scoped_release release;
        cl::kept_keys_held(kp, cp, lo, n, static_cast<std::size_t>(k), held);
    }
    FreshArray<bool> out(held.size());
    // The kernel fills a vector of bytes; each is turned into a proper bool for NumPy.
    for (std::size_t c = 0; c < held.size(); ++c) out.p[c] = held[c] != 0;
    return out.release();
}

// The rows kept that carry weight: see orvan/columns.hpp.
FreshArray<bool>::Out kept_weighed(std::optional<CBytes> kept, const CVec& w) {
    const double* wp = need("w", w).data();
    const std::size_t m = w.shape(0);
    // A null pointer stands for no mask, in which case the weights alone set the number of rows.
    const std::uint8_t* kp = kept ? need("kept", *kept).data() : nullptr;
    const std::size_t n = kept ? kept->shape(0) : m;
    FreshArray<bool> out(n);
    bool ok;
    {
        nb::gil_scoped_release release;
        // `n` rows and `m` weights may differ: with 5 rows of which 3 are kept, `w` may hold 5
        // weights or 3. The count of rows kept comes out of the scan, so a mismatch is reported
        // only after it.
        ok = cl::kept_weighed(kp, wp, n, m, reinterpret_cast<std::uint8_t*>(out.p));
    }
    if (!ok) fail("w must hold one weight per row, or one per row kept.");
    return out.release();
}

}  // namespace

void register_columns(nb::module_& m) {
    m.def("kept_rows", &kept_rows, nb::arg("streams"), nb::arg("nan"), nb::arg("n"),
          "The rows (a new bool array of `n`) where every column holds a value: each column given as an "
          "Arrow array stream capsule (`series.__arrow_c_stream__()`) of n rows, its nulls read from its "
          "validity bitmaps and, where its flag of `nan` is set, its NaN values (float32, float64) missing "
          "as well; in one pass over fixed blocks of rows on all cores. None where a column's layout holds "
          "no validity bitmap to read (unions, run-end encoding, half floats flagged for NaN).");
    m.def("float_values", &float_values, nb::arg("stream"),
          "The values of a float64 column given as an Arrow array stream capsule, its nulls holding whatever "
          "its buffer holds there: its buffer itself (read-only, kept alive by the array) when the column "
          "is one part, else the parts copied into a new array on all cores. None for another type.");
    m.def("kept_keys_held", &kept_keys_held, nb::arg("kept"), nb::arg("keys"), nb::arg("lo"), nb::arg("k"),
          "Which keys lo..lo+k-1 (`keys`: int32, one per row) some row kept (`kept`: one bool per row) "
          "holds, as a bool array of k, in one pass on all cores (each block of rows read until it holds "
          "every key); a key outside the range is no key of it.");
    // `none()` lets Python pass None for `kept`, which arrives as an empty optional.
    m.def("kept_weighed", &kept_weighed, nb::arg("kept").none(), nb::arg("w"),
          "The rows kept (`kept`: one bool per row; None: every row) whose weight is not 0, as a new bool "
          "array, in one pass on all cores; `w` (float64) holds one weight per row, or one per row kept in "
          "row order.");
}

}  // namespace orvan::bind
