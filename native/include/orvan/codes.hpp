// The one integer type of codes that cross into the core: design unit ids,
// strata, second-stage units, and the tables built from them.
#pragma once

#include <cstdint>

namespace orvan {

using code_t = std::int32_t;

}  // namespace orvan
