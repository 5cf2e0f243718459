// One register_<area> function per engine area; module.cpp calls them all,
// in the order of ORVAN_BIND_AREAS.
#pragma once

#include <nanobind/nanobind.h>

// X(area) for every engine area, in the order the module registers them.
#define ORVAN_BIND_AREAS(X) \
    X(group)                \
    X(labels)               \
    X(taylor)               \
    X(replicate)            \
    X(ttest)                \
    X(weighting)            \
    X(glm)                  \
    X(select)               \
    X(index)                \
    X(copy)                 \
    X(scale)                \
    X(spread)               \
    X(quantile)             \
    X(columns)

namespace orvan::bind {
#define ORVAN_DECLARE_AREA(area) void register_##area(nanobind::module_& m);
ORVAN_BIND_AREAS(ORVAN_DECLARE_AREA)
#undef ORVAN_DECLARE_AREA
}  // namespace orvan::bind
