#include "common.hpp"
#include "fresh_array.hpp"
#include "registry.hpp"

#include "orvan/scale.hpp"

namespace orvan::bind {

namespace {

// Per largest magnitude top[i], the power of two by which the core scales a
// column of that magnitude (orvan/scale.hpp, column_exp).
nb::ndarray<nb::numpy, std::int32_t, nb::ndim<1>> column_exponents(const CVec& top) {
    const double* t = need("top", top).data();
    const std::size_t n = top.shape(0);
    FreshArray<std::int32_t> out(n);
    std::int32_t* k = out.p;
    {
        nb::gil_scoped_release release;
        for (std::size_t i = 0; i < n; ++i) k[i] = column_exp(t[i]);
    }
    return out.release();
}

}  // namespace

void register_scale(nb::module_& m) {
    m.def("column_exponents", &column_exponents, nb::arg("top"),
          "Per largest magnitude of a column, the power k by which the core scales that column (by "
          "2**-k): 0 within 2**-SAFE_EXPONENT .. 2**SAFE_EXPONENT (and for 0, NaN or infinity), else the "
          "binary exponent of the magnitude, kept within -1022 .. 1022 (int32).");
}

}  // namespace orvan::bind
