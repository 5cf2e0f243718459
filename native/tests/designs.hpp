// Designs the kernel tests build: units numbered within strata.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvan/taylor.hpp"

namespace orvan::test {

// Rows in the units `unit` (0 .. n_units - 1), each unit in the stratum
// `unit_stratum` gives it (0 .. n_strata - 1); with `rows_as_psus` the units
// are strata whose rows act as PSUs.
inline orvan::taylor::DesignSpec unit_design(const std::int32_t* unit, std::size_t n_units,
                                             const std::int32_t* unit_stratum, std::size_t n_strata,
                                             bool rows_as_psus = false) {
    return {unit, n_units, unit_stratum, n_strata, rows_as_psus};  // the other fields as they default
}

}  // namespace orvan::test
