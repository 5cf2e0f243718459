#include "common.hpp"
#include "orvan/labels.hpp"
#include "registry.hpp"

namespace orvan::bind {

namespace {

namespace lb = orvan::labels;

// The distinct labels as NumPy arrays of their own type.
OutVec uniques_out(std::vector<double>&& v) { return vec_out(std::move(v)); }
OutCodes uniques_out(std::vector<std::int64_t>&& v) { return codes_out(std::move(v)); }

// (codes, uniques, first) of one factorising kernel, run without the GIL.
template <typename Factorized, typename T>
nb::tuple factorized(Factorized (*kernel)(const T*, std::size_t), const T* values, std::size_t n) {
    Factorized f;
    {
        nb::gil_scoped_release release;
        f = kernel(values, n);
    }
    return nb::make_tuple(codes_out(std::move(f.codes)), uniques_out(std::move(f.uniques)),
                          codes_out(std::move(f.first)));
}

nb::tuple factorize_float(CVec values) {
    return factorized(&lb::factorize_f64, need("values", values).data(), values.shape(0));
}

nb::tuple factorize_int(CCodes values) {
    return factorized(&lb::factorize_i64, need("values", values).data(), values.shape(0));
}

nb::tuple int_levels(CCodes values, std::int64_t cap) {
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
    if (n && !lv.present.empty()) present = nb::cast(to_numpy<std::uint8_t>(std::move(lv.present), {k}));
    return nb::make_tuple(lv.lo, lv.hi, present);
}

OutCodes widen_codes(CCodes32 values) {
    const std::size_t n = need("values", values).shape(0);
    // Left uninitialised here: the threads that fill it touch it first.
    auto* p = new std::int64_t[n > 0 ? n : 1];
    nb::capsule deleter(p, [](void* q) noexcept { delete[] static_cast<std::int64_t*>(q); });
    {
        nb::gil_scoped_release release;
        lb::widen(values.data(), n, p);
    }
    return OutCodes(p, {n}, deleter);
}

}  // namespace

void register_labels(nb::module_& m) {
    m.def("factorize_float", &factorize_float, nb::arg("values"),
          "Dense codes of float labels in ascending order (NaN last, one label); returns (codes, uniques, "
          "first).");
    m.def("factorize_int", &factorize_int, nb::arg("values"),
          "Dense codes of integer labels in ascending order; returns (codes, uniques, first).");
    m.def(
        "int_levels", &int_levels, nb::arg("values"), nb::arg("cap"),
        "One pass over integer labels: (lo, hi, present), present flagging the values 0..hi that occur when "
        "every value lies in 0..cap-1, else None.");
    m.def("widen_codes", &widen_codes, nb::arg("values"),
          "An int32 column as int64 (a new array), on several threads for long columns.");
}

}  // namespace orvan::bind
