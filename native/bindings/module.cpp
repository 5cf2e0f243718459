/*
 * Builds the extension module by running every area's register function on it.
 */
#include "registry.hpp"

NB_MODULE(_native, m) {
    m.doc() = "orvan's compiled numerical core.";
#define ORVAN_REGISTER_AREA(area) orvan::bind::register_##area(m);
    ORVAN_BIND_AREAS(ORVAN_REGISTER_AREA)
#undef ORVAN_REGISTER_AREA
}
