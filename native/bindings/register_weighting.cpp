#include "common.hpp"
#include "registry.hpp"

namespace orvan::bind {

void register_weighting(nanobind::module_& /*m*/) {}

}  // namespace orvan::bind
