#include "common.hpp"
#include "registry.hpp"

namespace orvan::bind {

void register_tabulate(nanobind::module_& /*m*/) {}

}  // namespace orvan::bind
