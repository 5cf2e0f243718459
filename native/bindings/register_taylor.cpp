#include "common.hpp"
#include "registry.hpp"

namespace orvan::bind {

void register_taylor(nanobind::module_& /*m*/) {}

}  // namespace orvan::bind
