/*
 * Codes label columns as int32 for Python: floats, integers and texts from an Arrow stream. Number
 * columns are done in one call, with the GIL released around the kernel. Texts take two steps:
 * factorize_text reads the stream, codes it and returns a TextCoding, from which the caller reads
 * the first rows, works out an order and then calls codes(rank) once. The Arrow buffers are
 * released at the end of the first step, so the second works from the stored parts and codes
 * alone. int_levels, narrow_levels and recode_codes handle integers of a small range through
 * lookup tables.
 */
#include <Python.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>

#include "arrow_c.hpp"
#include "common.hpp"
#include "fresh_array.hpp"
#include "orvan/labels.hpp"
#include "registry.hpp"

namespace orvan::bind {

namespace {

namespace lb = orvan::labels;

using OutCodes32 = nb::ndarray<nb::numpy, std::int32_t, nb::ndim<1>>;

// The distinct labels as NumPy arrays of their own type.
OutVec uniques_out(std::vector<double>&& v) { return vec_out(std::move(v)); }
// Overloaded on the element type so that factorized can return the values of either kernel.
OutCodes uniques_out(std::vector<std::int64_t>&& v) { return codes_out(std::move(v)); }

// (codes, uniques, first) of one factorising kernel, run without the GIL.
template <typename Factorized, typename T>
nb::tuple factorized(Factorized (*kernel)(const T*, std::size_t), const T* values, std::size_t n) {
    // Holds vectors only and no Python object, so it can be assigned while the GIL is released.
    Factorized f;
    {
        nb::gil_scoped_release release;
        f = kernel(values, n);
    }
    const std::size_t k = f.codes.size();
    return nb::make_tuple(OutCodes32(to_numpy<std::int32_t>(std::move(f.codes), {k})),
                          uniques_out(std::move(f.uniques)), codes_out(std::move(f.first)));
}

nb::tuple factorize_float(CVec values) {
    return factorized(&lb::factorize_f64, need("values", values).data(), values.shape(0));
}

nb::tuple factorize_int(CCodes values) {
    return factorized(&lb::factorize_i64, need("values", values).data(), values.shape(0));
}

using Codes32 = FreshArray<std::int32_t>;

// The chunks of an Arrow stream of texts, released when done.
struct TextStream {
    // The struct owns these arrays and calls their release callbacks when destroyed, also when a
    // failure unwinds the stack. Copying a filled TextStream would release them twice.
    std::vector<ArrowArray> arrays;
    // The chunks point into the buffers of `arrays`, so they are valid only as long as this struct
    // lives.
    std::vector<lb::TextChunk> chunks;
    ~TextStream() {
        for (auto& a : arrays)
            if (a.release) a.release(&a);
    }
};

void read_text_stream(ArrowArrayStream* stream, TextStream& out) {
    ArrowSchema schema{};
    if (stream->get_schema(stream, &schema) != 0) fail("the text column could not be read.");
    const std::string format = schema.format ? schema.format : "";
    // The format was copied into a string above, since schema.format belongs to the schema and
    // ends with its release.
    if (schema.release) schema.release(&schema);
    lb::TextChunk::Layout layout;
    if (format == "vu") layout = lb::TextChunk::Layout::View;
    else if (format == "u") layout = lb::TextChunk::Layout::Offsets32;
    else if (format == "U") layout = lb::TextChunk::Layout::Offsets64;
    else fail("the column is not a text column (Arrow format '" + format + "').");
    // In the Arrow C stream interface the end is an array without a release callback, not an error
    // code.
    for (;;) {
        ArrowArray a{};
        if (stream->get_next(stream, &a) != 0) fail("the text column could not be read.");
        if (!a.release) break;
        // Stored before any check, so that the destructor releases the array even when a check
        // below fails.
        out.arrays.push_back(a);
        const ArrowArray& arr = out.arrays.back();
        if (arr.length < 0 || arr.offset < 0) fail("the text column has a part of negative length.");
        // views: validity, views, data buffers, their sizes; offsets: validity, offsets, data
        if (arr.n_buffers < 3) fail("the text column has a part without its buffers.");
        lb::TextChunk c;
        c.layout = layout;
        c.length = static_cast<std::size_t>(arr.length);
        // The offset is handed on and not added to the pointers, because the validity bitmap is
        // addressed in bits.
        c.offset = static_cast<std::size_t>(arr.offset);
        // A null_count of 0 lets the bitmap be ignored. Arrow writes -1 for a count not yet known,
        // and then the bitmap is passed on, which may itself be null.
        c.validity = arr.null_count == 0 ? nullptr : static_cast<const std::uint8_t*>(arr.buffers[0]);
        c.index = arr.buffers[1];
        if (layout == lb::TextChunk::Layout::View) {
            // validity, views, the data buffers, then the sizes of the data buffers
            for (std::int64_t b = 2; b + 1 < arr.n_buffers; ++b)
                c.buffers.push_back(static_cast<const char*>(arr.buffers[b]));
        } else {
            c.data = static_cast<const char*>(arr.buffers[2]);
        }
        // A part without rows may come without an index buffer.
        if (c.length && !c.index) fail("the text column has a part without its buffers.");
        out.chunks.push_back(std::move(c));
    }
}

// A text column coded in its first step (code_text_parts): the texts' first
// rows and the null rows are known; `codes` gives the codes in the order the
// caller asks for, once.
struct TextCoding {
    // Filled by the first step and empty once the codes have been taken, which is how finish tells
    // a second call.
    std::unique_ptr<Codes32> codes;
    // Kept after the codes are taken, so `first` and `n_null` can still be read.
    lb::TextParts parts;

    OutCodes32 finish(std::optional<CCodes32> rank) {
        if (!codes) fail("the codes of this column were already taken.");
        // One place per distinct text and a last one for nulls, which is needed even when the
        // column has none. With 3 texts, rank = 2, 0, 1, 3 gives text 0 the code 2 and nulls the
        // code 3.
        const std::size_t k = parts.first.size() + 1;
        std::vector<std::int32_t> identity;
        const std::int32_t* r = nullptr;
        if (rank) {
            // A rank of the wrong length fails before the codes are touched, so the caller can try
            // again with another.
            check_len("rank", need("rank", *rank).shape(0), k);
            r = rank->data();
        } else {
            identity.resize(k);
            std::iota(identity.begin(), identity.end(), 0);
            r = identity.data();
        }
        {
            nb::gil_scoped_release release;
            lb::finish_text_codes(parts, r, codes->p);
        }
        // NumPy takes over the buffer that was just rewritten in place; the reset then marks the
        // codes as taken.
        OutCodes32 out = codes->release();
        codes.reset();
        return out;
    }
};

TextCoding factorize_text(nb::object stream_capsule, bool byte_order) {
    auto* stream =
        static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(stream_capsule.ptr(), "arrow_array_stream"));
    if (!stream) {
        // PyCapsule_GetPointer has set a Python error of its own, which is cleared so that only
        // the message below is raised.
        PyErr_Clear();
        fail("stream must be an Arrow array stream capsule.");
    }
    // Released when the function returns, so what the kernel leaves in `out` must not point into
    // the Arrow buffers. The stream itself stays with its capsule, but its parts are used up.
    TextStream ts;
    read_text_stream(stream, ts);
    std::size_t n = 0;
    for (const auto& c : ts.chunks) n += c.length;
    // Checked before the codes are allocated: a code can be as large as the number of rows.
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        fail("the column has too many rows for 32-bit codes.");
    TextCoding out;
    out.codes = std::make_unique<Codes32>(n);
    {
        nb::gil_scoped_release release;
        out.parts = lb::code_text_parts(ts.chunks, out.codes->p, byte_order);
    }
    return out;
}

// The table covers lo to lo + k - 1. With lo = 10 and lut = 2, 0, 1 the value 12 becomes 1, and 13
// is refused.
template <typename T>
OutCodes32 recode_codes(const In<T, 1>& values, std::int64_t lo, CCodes32 lut) {
    const std::size_t n = need("values", values).shape(0);
    const std::size_t k = need("lut", lut).shape(0);
    Codes32 out(n);
    std::size_t bad;
    {
        nb::gil_scoped_release release;
        bad = lb::recode(values.data(), n, lo, lut.data(), k, out.p);
    }
    // The kernel returns n when every value was in range, otherwise a row that was not. The partly
    // written buffer is then never given to Python.
    if (bad < n)
        fail("values holds " + std::to_string(values.data()[bad]) + " at row " + std::to_string(bad) +
             ", outside the " + std::to_string(k) + " values from " + std::to_string(lo) +
             " that lut codes.");
    return out.release();
}

template <typename T>
nb::tuple int_levels_of(const In<T, 1>& values, std::int64_t cap) {
    if (cap < 1) fail("cap must be 1 or more.");
    check_table("cap", {static_cast<std::uint64_t>(cap)}, 1);
    const std::size_t n = need("values", values).shape(0);
    lb::IntLevels lv;
    {
        nb::gil_scoped_release release;
        lv = lb::int_levels(values.data(), n, static_cast<std::size_t>(cap));
    }
    const std::size_t k = lv.present.size();
    nb::object present = nb::none();
    // None for an empty column too, where no value occurs. With cap = 5 the values 3, 0, 3 give lo
    // 0, hi 3 and the flags 1, 0, 0, 1.
    if (n && !lv.present.empty()) present = nb::cast(to_numpy<std::uint8_t>(std::move(lv.present), {k}));
    return nb::make_tuple(lv.lo, lv.hi, present);
}

nb::tuple narrow_levels(CCodes values, std::int64_t cap) {
    if (cap < 1) fail("cap must be 1 or more.");
    check_table("cap", {static_cast<std::uint64_t>(cap)}, 1);
    const std::size_t n = need("values", values).shape(0);
    // Allocated before the range is known, because the copy is made in the same pass that finds
    // it.
    Codes32 codes(n);
    lb::IntLevels lv;
    {
        nb::gil_scoped_release release;
        lv = lb::narrow_levels(values.data(), n, static_cast<std::size_t>(cap), codes.p);
    }
    // The flags and the codes are returned together or not at all; without flags the copy may be
    // incomplete.
    if (!n || lv.present.empty()) return nb::make_tuple(lv.lo, lv.hi, nb::none(), nb::none());
    const std::size_t k = lv.present.size();
    return nb::make_tuple(lv.lo, lv.hi, to_numpy<std::uint8_t>(std::move(lv.present), {k}), codes.release());
}

}  // namespace

void register_labels(nb::module_& m) {
    m.def("factorize_float", &factorize_float, nb::arg("values"),
          "Dense int32 codes of float labels in ascending order (NaN last, one label); returns (codes, "
          "uniques, first).");
    m.def("factorize_int", &factorize_int, nb::arg("values"),
          "Dense int32 codes of integer labels in ascending order; returns (codes, uniques, first).");
    // The lambda gives the template a fixed argument type, so each integer width becomes an
    // overload of the same Python name.
    m.def(
        "int_levels", [](CCodes32 values, std::int64_t cap) { return int_levels_of(values, cap); },
        nb::arg("values"), nb::arg("cap"),
        "One pass over 32-bit integer labels, as for 64-bit ones (below).");
    m.def(
        "int_levels", [](CCodes values, std::int64_t cap) { return int_levels_of(values, cap); },
        nb::arg("values"), nb::arg("cap"),
        "One pass over integer labels: (lo, hi, present), present flagging the values 0..hi that occur when "
        "every value lies in 0..cap-1, else None.");
    m.def(
        "narrow_levels", &narrow_levels, nb::arg("values").noconvert(), nb::arg("cap"),
        "int_levels of int64 labels in the same pass as their int32 copy: (lo, hi, present, codes), present "
        "and codes None unless every value lies in 0..cap-1 (and within int32).");
    // `first` returns a copy because codes_out takes over the vector it gets, while finish still
    // needs parts.first to know the length of the rank. The class holds a unique_ptr, so it can be
    // moved to Python but not copied.
    nb::class_<TextCoding>(m, "TextCoding", "A text column coded by factorize_text, its codes not yet taken.")
        .def_prop_ro(
            "first", [](const TextCoding& c) { return codes_out(std::vector<std::int64_t>(c.parts.first)); },
            nb::rv_policy::move, "The first row of each distinct text, in order of first appearance.")
        .def_prop_ro(
            "n_null", [](const TextCoding& c) { return c.parts.n_null; }, "The null rows.")
        .def("codes", &TextCoding::finish, nb::arg("rank") = nb::none(),
             "The int32 code of each row, once: rank[j] for text j and rank[len(first)] for a null (rank "
             "None: j, and len(first) for a null).");
    m.def("factorize_text", &factorize_text, nb::arg("stream"), nb::arg("byte_order") = false,
          "Codes a text column given as an Arrow array stream capsule, on several threads for long columns: "
          "its distinct texts numbered in order of first appearance (compared byte for byte). With "
          "byte_order, the texts of the column's first rows come first, in byte order (a guess at a sorted "
          "order: codes(rank) has nothing to rewrite when it holds).");
    // Two overloads of one name, for int32 and int64 values; the table and the result are int32 in
    // both.
    m.def(
        "recode_codes",
        [](CCodes32 values, std::int64_t lo, CCodes32 lut) { return recode_codes(values, lo, lut); },
        nb::arg("values"), nb::arg("lo"), nb::arg("lut"),
        "lut[values - lo] as int32, on several threads for long columns.");
    m.def(
        "recode_codes",
        [](CCodes values, std::int64_t lo, CCodes32 lut) { return recode_codes(values, lo, lut); },
        nb::arg("values"), nb::arg("lo"), nb::arg("lut"),
        "lut[values - lo] as int32, on several threads for long columns.");
}

}  // namespace orvan::bind
