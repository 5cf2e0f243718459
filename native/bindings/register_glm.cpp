#include "common.hpp"
#include "registry.hpp"

namespace orvan::bind {

void register_glm(nanobind::module_& /*m*/) {}

}  // namespace orvan::bind
