// The Engram block and the latent expert block of "hy_v4_flash" graphs.
#include "models/hy-v4-flash.h"

dade_tensor * rodiv_model_hy_v4_flash::graph_base::build_engram(dade_tensor * x, dade_tensor * rows,
                                                                dade_tensor * weights, int il) const {
    (void) x;
    (void) rows;
    (void) weights;
    (void) il;
    RODIV_GRAPH_CHECK_AS(false, "hy_v4_flash Engram block is not built yet");
    return nullptr;
}

dade_tensor * rodiv_model_hy_v4_flash::graph_base::build_latent_moe(dade_tensor * x, int il) const {
    (void) x;
    (void) il;
    RODIV_GRAPH_CHECK_AS(false, "hy_v4_flash latent experts are not built yet");
    return nullptr;
}
