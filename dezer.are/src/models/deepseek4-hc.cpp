// DeepSeek-V4's hyper-connections: the shared stream operations with the
// shape checks that name this architecture, and the head's merge.
#include "models/deepseek4.h"

#include "models/hc-streams.h"

dade_tensor * rodiv_model_deepseek4::graph::build_hc_mean(dade_tensor * H) const { return rodiv_hc_mean(*this, H, hc); }

rodiv_model_deepseek4::graph::hc_mixes rodiv_model_deepseek4::graph::build_hc_mixes(dade_tensor * x, dade_tensor * fn,
                                                                                    dade_tensor * scale,
                                                                                    dade_tensor * base, int il) const {
    // A token needs hc pre weights, hc post weights and an hc by hc matrix: for hc = 4 that is 4 +
    // 4 + 16 = 24, or 4 * 6.
    const int64_t hc_mix_dim = hc * (hc + 2);
    RODIV_GRAPH_CHECK(hc == 4);
    RODIV_GRAPH_CHECK_AS(fn->ne[1] == hc_mix_dim, "hc_fn->ne[1] == hc_mix_dim");
    const rodiv_hc_mixes m = rodiv_hc_block_mixes(*this, x, fn, scale, base, hc, il);
    return { m.pre, m.post, m.comb };
}

dade_tensor * rodiv_model_deepseek4::graph::build_hc_sinkhorn(dade_tensor * l, int il) const {
    (void) il;
    return rodiv_hc_sinkhorn(*this, l, hc);
}

dade_tensor * rodiv_model_deepseek4::graph::build_hc_pre(dade_tensor * x, dade_tensor * pre, int il) const {
    RODIV_GRAPH_CHECK(x->ne[0] == n_embd);
    // The shared routine is given hc, which the constructors take from dsv4_hc_mult, so this check
    // also ties x to the count used there.
    RODIV_GRAPH_CHECK(x->ne[1] == hparams.dsv4_hc_mult);
    return rodiv_hc_pre(*this, x, pre, hc, il);
}

rodiv_model_deepseek4::graph::hc_block rodiv_model_deepseek4::graph::build_hc_pre(dade_tensor * x, dade_tensor * fn,
                                                                                  dade_tensor * scale,
                                                                                  dade_tensor * base, int il) const {
    // One set of mixes serves the whole block: pre merges the streams into its input now, while
    // post and comb travel along in hc_block until build_hc_post joins the block's output with the
    // streams.
    const hc_mixes m = build_hc_mixes(x, fn, scale, base, il);
    return { build_hc_pre(x, m.pre, il), m.post, m.comb };
}

dade_tensor * rodiv_model_deepseek4::graph::build_hc_post(dade_tensor * x, dade_tensor * residual, dade_tensor * post,
                                                          dade_tensor * comb, int il) const {
    RODIV_GRAPH_CHECK(x->ne[0] == n_embd);
    RODIV_GRAPH_CHECK(residual->ne[1] == hparams.dsv4_hc_mult);
    return rodiv_hc_post(*this, x, residual, post, comb, hc, il);
}

dade_tensor * rodiv_model_deepseek4::graph::build_hc_head(dade_tensor * x, dade_tensor * fn, dade_tensor * scale,
                                                          dade_tensor * base) const {
    // The head merges the streams and writes nothing back, so it makes pre weights alone: fn was
    // created with hc outputs instead of hc * (hc + 2). Layer -1 marks work outside the layers.
    dade_tensor * m   = hy_v4_hc_mixes(*this, x, fn, hc, "hc_head_mixes", -1);
    dade_tensor * pre = hy_v4_hc_head_pre(*this, m, scale, base);
    return build_hc_pre(x, pre, -1);
}
