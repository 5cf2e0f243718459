// One register_<area> function per engine area; module.cpp calls them all.
#pragma once

#include <nanobind/nanobind.h>

namespace orvan::bind {
void register_group(nanobind::module_& m);
void register_labels(nanobind::module_& m);
void register_taylor(nanobind::module_& m);
void register_replicate(nanobind::module_& m);
void register_ttest(nanobind::module_& m);
void register_weighting(nanobind::module_& m);
void register_glm(nanobind::module_& m);
void register_select(nanobind::module_& m);
void register_index(nanobind::module_& m);
void register_copy(nanobind::module_& m);
void register_scale(nanobind::module_& m);
void register_spread(nanobind::module_& m);
void register_quantile(nanobind::module_& m);
}  // namespace orvan::bind
