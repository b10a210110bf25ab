// MiniMax-H3 blocks. The six vectors of a transformer block, in order:
// shift, scale and gate of the attention branch, then of the feed-forward.
#include "model/diffusion/minimax_h3/minimax_h3_blocks.h"

#include "core/graph_cut.h"

#include <string>

namespace MiniMaxH3 {

// One Linear with a bias produces the vectors of every kind at once. With 5376 hidden, 6 vectors
// and 3 kinds, each timestep becomes 96768 values, which modulation_vector later cuts apart.
AdaLayerNormModulation::AdaLayerNormModulation(int64_t in, int64_t h, int32_t v, int32_t k, bool s, bool f32) :
    hidden(h),
    vectors(v),
    kinds(k),
    silu(s) {
    blocks["linear"] = std::make_shared<Linear>(in, h * v * k, true, f32);
}

dade_tensor * AdaLayerNormModulation::forward(DADERunnerContext * ctx, dade_tensor * t) {
    if (silu) {
        t = dade_silu(ctx->dade_ctx, t);
    }
    return std::static_pointer_cast<Linear>(blocks["linear"])->forward(ctx, t);
}

// Reshaping to hidden * vectors makes the row number kinds * timestep + kind, the numbering the
// layout writes as 3 * timestep + kind. With 3 kinds and 2 timesteps the table has 6 rows, and row
// 5 is kind 2 of timestep 1.
dade_tensor * modulation_vector(DADERunnerContext * ctx, dade_tensor * modulation, dade_tensor * rows, int64_t hidden,
                                int32_t vectors, int32_t index) {
    dade_context * c     = ctx->dade_ctx;
    const int64_t  width = hidden * vectors;
    dade_tensor *  table = dade_reshape_2d(c, dade_cont(c, modulation), width, dade_nelements(modulation) / width);
    // The factor 4 is the element size, so the modulation has to be F32: vector 2 of a 5376-wide
    // table starts at byte 43008. The view keeps the table's row stride and so has gaps, which is
    // why it is made contiguous before the row lookup.
    dade_tensor *  v = dade_view_2d(c, table, hidden, table->ne[1], table->nb[1], size_t(index) * size_t(hidden) * 4);
    return dade_get_rows(c, dade_cont(c, v), rows);
}

dade_tensor * modulate_segments(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * modulation, dade_tensor * rows,
                                int64_t hidden, int32_t shift_index, int32_t scale_index) {
    dade_context * c     = ctx->dade_ctx;
    dade_tensor *  shift = modulation_vector(ctx, modulation, rows, hidden, 6, shift_index);
    dade_tensor *  scale = modulation_vector(ctx, modulation, rows, hidden, 6, scale_index);
    // Scale is an offset from one: a token whose shift and scale are zero keeps its normalised
    // value.
    return dade_add(c, dade_add(c, x, dade_mul(c, x, scale)), shift);
}

dade_tensor * gated_residual_segments(DADERunnerContext * ctx, dade_tensor * residual, dade_tensor * branch,
                                      dade_tensor * modulation, dade_tensor * rows, int64_t hidden,
                                      int32_t gate_index) {
    dade_context * c = ctx->dade_ctx;
    // The gate multiplies the branch directly, with no one added, so a zero gate passes the
    // residual through unchanged.
    return dade_add(c, residual, dade_mul(c, branch, modulation_vector(ctx, modulation, rows, hidden, 6, gate_index)));
}

TransformerBlock::TransformerBlock(const Config & cfg) : config(cfg) {
    blocks["norm1"]      = std::make_shared<RMSNorm>(cfg.hidden_size, cfg.norm_eps);
    blocks["norm2"]      = std::make_shared<RMSNorm>(cfg.hidden_size, cfg.norm_eps);
    blocks["attn"]       = std::make_shared<Attention>(cfg.hidden_size, cfg.heads, cfg.head_dim, cfg.qk_norm_eps);
    blocks["mlp"]        = std::make_shared<MLP>(cfg.hidden_size, cfg.ffn_hidden_size);
    // Six vectors match the indices 0 to 5 used in forward, and three kinds match the factor 3 in
    // the layout's rows; changing either count means changing both sides. The curve variant skips
    // the SiLU and sets the Linear's F32 flag.
    blocks["adaln_proj"] = std::make_shared<AdaLayerNormModulation>(
        cfg.time_embed_dim, cfg.hidden_size, 6, 3, cfg.adaln_curve_grid < 1, cfg.adaln_curve_grid > 0);
}

dade_tensor * TransformerBlock::forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * temb,
                                        dade_tensor * rows, dade_tensor * rope) {
    const int64_t F    = config.hidden_size;
    auto          nrm  = [&](const char * n) { return std::static_pointer_cast<RMSNorm>(blocks[n]); };
    // The table is projected once per block and shared by all six lookups below.
    dade_tensor * M    = std::static_pointer_cast<AdaLayerNormModulation>(blocks["adaln_proj"])->forward(ctx, temb);
    dade_tensor * h    = modulate_segments(ctx, nrm("norm1")->forward(ctx, x), M, rows, F, 0, 1);
    dade_tensor * attn = std::static_pointer_cast<Attention>(blocks["attn"])->forward(ctx, h, rope);
    // The attention result is folded back to [hidden, tokens] so that it lines up with x and with
    // the gathered gates, which have one column per token.
    attn               = dade_reshape_2d(ctx->dade_ctx, attn, F, x->ne[1]);
    x                  = gated_residual_segments(ctx, x, attn, M, rows, F, 2);
    // The second norm must read x after the gated attention has been added, since the feed-forward
    // works on the updated residual.
    h                  = modulate_segments(ctx, nrm("norm2")->forward(ctx, x), M, rows, F, 3, 4);
    dade_tensor * mlp  = std::static_pointer_cast<MLP>(blocks["mlp"])->forward(ctx, h);
    return gated_residual_segments(ctx, x, dade_reshape_2d(ctx->dade_ctx, mlp, F, x->ne[1]), M, rows, F, 5);
}

TokenRefinerBlock::TokenRefinerBlock(const Config & cfg) {
    blocks["norm1"] = std::make_shared<RMSNorm>(cfg.hidden_size, cfg.norm_eps);
    blocks["norm2"] = std::make_shared<RMSNorm>(cfg.hidden_size, cfg.norm_eps);
    blocks["attn"]  = std::make_shared<Attention>(cfg.hidden_size, cfg.heads, cfg.head_dim, cfg.qk_norm_eps);
    blocks["mlp"]   = std::make_shared<MLP>(cfg.hidden_size, cfg.ffn_hidden_size);
}

dade_tensor * TokenRefinerBlock::forward(DADERunnerContext * ctx, dade_tensor * x) {
    dade_context * c   = ctx->dade_ctx;
    auto           nrm = [&](const char * n) { return std::static_pointer_cast<RMSNorm>(blocks[n]); };
    // The null rope makes attention skip the rotation, so the refiner gives its tokens no
    // position. There is no gate either: both branches are added at full strength.
    dade_tensor *  a   = std::static_pointer_cast<Attention>(blocks["attn"])->forward(ctx, nrm("norm1")->forward(ctx, x), nullptr);
    x                  = dade_add(c, x, dade_reshape_2d(c, a, x->ne[0], x->ne[1]));
    dade_tensor *  m   = std::static_pointer_cast<MLP>(blocks["mlp"])->forward(ctx, nrm("norm2")->forward(ctx, x));
    return dade_add(c, x, dade_reshape_2d(c, m, x->ne[0], x->ne[1]));
}

TokenRefiner::TokenRefiner(const Config & cfg) : layers(cfg.refiner_layers) {
    for (int64_t r = 0; r < layers; ++r) {
        // The key with the block number is rebuilt in forward to find the block again, so the two
        // spellings have to stay equal.
        blocks["blocks." + std::to_string(r)] = std::make_shared<TokenRefinerBlock>(cfg);
    }
    blocks["final_norm"] = std::make_shared<RMSNorm>(cfg.hidden_size, cfg.final_norm_eps);
}

dade_tensor * TokenRefiner::forward(DADERunnerContext * ctx, dade_tensor * x) {
    for (int64_t r = 0; r < layers; ++r) {
        x = std::static_pointer_cast<TokenRefinerBlock>(blocks["blocks." + std::to_string(r)])->forward(ctx, x);
        // Each block's output is marked as a possible cut under its own number, so names stay
        // distinct; the final norm comes after the last mark.
        dv::dade_graph_cut::mark_graph_cut(x, "minimax_h3.token_refiner.blocks." + std::to_string(r), "hidden_states");
    }
    return std::static_pointer_cast<RMSNorm>(blocks["final_norm"])->forward(ctx, x);
}

} // namespace MiniMaxH3
