#include "registry.hpp"

NB_MODULE(_native, m) {
    m.doc() = "orvan's compiled numerical core.";
    orvan::bind::register_group(m);
    orvan::bind::register_labels(m);
    orvan::bind::register_taylor(m);
    orvan::bind::register_replicate(m);
    orvan::bind::register_ttest(m);
    orvan::bind::register_weighting(m);
    orvan::bind::register_glm(m);
    orvan::bind::register_select(m);
    orvan::bind::register_index(m);
    orvan::bind::register_copy(m);
    orvan::bind::register_scale(m);
    orvan::bind::register_spread(m);
    orvan::bind::register_quantile(m);
}
