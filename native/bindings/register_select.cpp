#include "common.hpp"
#include "registry.hpp"

namespace orvan::bind {

void register_select(nanobind::module_& /*m*/) {}

}  // namespace orvan::bind
