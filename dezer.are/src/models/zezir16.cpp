// Zezir16: the pass split and layout checks at load, the block's tensors
// (the later passes' layer records copy the first pass's), and the graph.
//
// The streams S are {N, n_embd, T}: for every token and embedding dimension
// the N stream values side by side, so a per-pass mix of the streams is one
// product with an {N, N} matrix over S seen as {N, n_embd T}, and a read is
// the same product with one column. The depth memory's keys are {D, M, T}
// and its values {M, D, T}: each token attends over its own M entries with
// two batched products and no mask.
#include "models/zezir16.h"

#include "models/mamba-base.h"

#include "rodiv-graph-mem.h"
#include "rodiv-memory-ext.h"

#include "dade-ops-basic.h"

#include <cmath>
#include <memory>
#include <stdexcept>

// Returns the number of layers in a pass and, as a side effect, marks each layer without key heads
// as recurrent. 24 layers in 2 passes give 12, and layer 13 must then have as many key heads as
// layer 1.
uint32_t rodiv_zezir16_layout(rodiv_hparams & hp, uint32_t pass_count) {
    const uint32_t n_layer = hp.n_layer();
    // The zero test comes first because the remainder would divide by it. 24 layers with 5 passes
    // are refused, as 4 would be left over.
    if (pass_count == 0 || n_layer % pass_count != 0) {
        throw std::runtime_error(format("zezir16: %u layers do not split into %u passes", n_layer, pass_count));
    }
    const uint32_t per_pass  = n_layer / pass_count;
    bool           attention = false;
    for (uint32_t il = 0; il < n_layer; ++il) {
        // The later passes reuse the first pass's tensors, so a layer whose kind or key head count
        // differed would get weights of the wrong shape.
        if (hp.n_head_kv(il) != hp.n_head_kv(il % per_pass)) {
            throw std::runtime_error(
                format("zezir16: layer %u does not repeat the layout of layer %u", il, il % per_pass));
        }
        // Recurrent is defined by a key head count of 0, and the loader and the graph both branch
        // on this flag.
        hp.recurrent_layer_arr[il] = hp.n_head_kv(il) == 0;
        attention                  = attention || hp.n_head_kv(il) != 0;
    }
    if (!attention) {
        throw std::runtime_error("zezir16: at least one attention layer is required");
    }
    return per_pass;
}

// Reads the shared Mamba keys first, then the stream, memory and pass settings. The layout call
// has to follow the reading of pass_count, which it also checks for 0.
void rodiv_model_zezir16::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp = hparams;
    rodiv_load_mamba_keys(ml, hp, "zezir16", true);
    ml.get_key(LLM_KV_SSM_NORM_EPSILON, hp.f_ssm_norm_eps);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp);
    ml.get_key(LLM_KV_MOE_LATENT_SIZE, hp.moe_latent_size);
    ml.get_key(LLM_KV_HYPER_CONNECTION_COUNT, n_streams);
    ml.get_key(LLM_KV_METIS_PASS_COUNT, pass_count);
    ml.get_key(LLM_KV_METIS_MEMORY_LENGTH, memory_length);
    ml.get_key(LLM_KV_METIS_ROUTE_LENGTH, route_length);
    ml.get_key(LLM_KV_ATTENTION_PASS_LORA_RANK, hp.n_lora_pass);
    ml.get_key(LLM_KV_METIS_CONTINUATION_LOGIT_LIMIT, continuation_logit_limit);
    // the stream mean divides by the stream count, a memory read by sqrt(D)
    if (n_streams == 0 || memory_length == 0) {
        throw std::runtime_error(format("zezir16: hyper_connection.count %u and metis.memory_length %u must be "
                                        "greater than 0",
                                        n_streams, memory_length));
    }
    layers_per_pass = rodiv_zezir16_layout(hp, pass_count);
    // The label follows the layers that hold weights, not the layers run: 24 layers in 2 passes
    // count as 12 and are labelled "3B".
    switch (layers_per_pass) {
        case 12: type = llm_type_by_name("3B"); break;
        case 20: type = llm_type_by_name("10B"); break;
        default: type = 0; break;
    }
}

// Creates tensors for the first pass alone and then shares them. Its shapes need layers_per_pass
// and the recurrent flags, so load_arch_hparams must have run.
void rodiv_model_zezir16::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    // The fused attention row is cut into Q, K and V with the single head size hd.
    RODIV_LOAD_CHECK(hparams.n_embd_head_v == hparams.n_embd_head_k);
    const int64_t n_embd   = hparams.n_embd;
    const int64_t n_vocab  = vocab.n_tokens();
    const int64_t N        = n_streams;
    const int64_t P        = pass_count;
    const int64_t D        = memory_length;
    const int64_t R        = route_length;
    const int64_t X        = hparams.n_expert;
    const int64_t n_latent = hparams.moe_latent_size;
    const int64_t n_shexp  = hparams.n_ff_shexp;
    const int64_t rank     = hparams.n_lora_pass;
    const int64_t hd       = hparams.n_embd_head_k;
    const int64_t d_inner  = hparams.ssm_d_inner;
    const int64_t d_state  = hparams.ssm_d_state;
    const int64_t n_group  = hparams.ssm_n_group;
    const int64_t n_ssm_h  = hparams.ssm_dt_rank;
    const int     lpp      = int(layers_per_pass);

    // Counts the memory entries one pass writes: one after each attention layer and one at the
    // pass's end. With 3 attention layers c is 4, and 2 passes need 8 columns in entry_bias. The
    // graph's slot counter must advance in the same way.
    int64_t c = 1;
    for (int k = 0; k < lpp; ++k) {
        c += hparams.is_recr(uint32_t(k)) ? 0 : 1;
    }

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    if (!output) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }

    rodiv_zezir16_memory & m = mem;
    auto w = [&](llm_tensor t, const std::initializer_list<int64_t> & ne) {
        return create_tensor(tn(t, "weight"), ne, 0);
    };
    auto b = [&](llm_tensor t, int64_t n) { return create_tensor(tn(t, "bias"), { n }, 0); };
    m.stream_embd   = w(LLM_TENSOR_STREAM_EMBD, { N, n_embd });
    m.state_write   = w(LLM_TENSOR_DEPTH_MEM_STATE_WRITE, { n_embd, D });
    // The input is the route vector of length R plus three scalars: entropy, top probability and
    // continuation gate.
    m.meta_write    = w(LLM_TENSOR_DEPTH_MEM_META_WRITE, { R + 3, D });
    m.entry_bias    = w(LLM_TENSOR_DEPTH_MEM_ENTRY_BIAS, { D, c * P });
    m.query         = w(LLM_TENSOR_DEPTH_MEM_QUERY, { n_embd, D });
    m.query_b       = b(LLM_TENSOR_DEPTH_MEM_QUERY, D);
    m.key           = w(LLM_TENSOR_DEPTH_MEM_KEY, { D, D });
    m.key_b         = b(LLM_TENSOR_DEPTH_MEM_KEY, D);
    m.value         = w(LLM_TENSOR_DEPTH_MEM_VALUE, { D, D });
    m.value_b       = b(LLM_TENSOR_DEPTH_MEM_VALUE, D);
    m.out           = w(LLM_TENSOR_DEPTH_MEM_OUT, { D, n_embd });
    m.out_b         = b(LLM_TENSOR_DEPTH_MEM_OUT, n_embd);
    m.route_state   = w(LLM_TENSOR_DEPTH_MEM_ROUTE_STATE, { n_embd, R });
    m.route_retr    = w(LLM_TENSOR_DEPTH_MEM_ROUTE_RETR, { n_embd, R });
    m.route_diff    = w(LLM_TENSOR_DEPTH_MEM_ROUTE_DIFF, { n_embd, R });
    m.route_hist    = w(LLM_TENSOR_DEPTH_MEM_ROUTE_HIST, { R, R });
    m.route_b       = b(LLM_TENSOR_DEPTH_MEM_ROUTE, R);
    m.stream_gate   = w(LLM_TENSOR_DEPTH_MEM_STREAM_GATE, { n_embd, N });
    m.stream_gate_b = b(LLM_TENSOR_DEPTH_MEM_STREAM_GATE, N);
    m.cont_state    = w(LLM_TENSOR_CONT_HIDDEN_STATE, { n_embd, R });
    m.cont_retr     = w(LLM_TENSOR_CONT_HIDDEN_RETR, { n_embd, R });
    m.cont_diff     = w(LLM_TENSOR_CONT_HIDDEN_DIFF, { n_embd, R });
    m.cont_route    = w(LLM_TENSOR_CONT_HIDDEN_ROUTE, { R, R });
    m.cont_b        = b(LLM_TENSOR_CONT_HIDDEN, R);
    m.cont_out      = w(LLM_TENSOR_CONT_OUTPUT, { R, 1 });
    m.cont_out_b    = b(LLM_TENSOR_CONT_OUTPUT, 1);

    // Holds one record for each layer of a single pass, so the graph indexes it by k and not by
    // the running layer number.
    zz_layers.assign(size_t(lpp), {});
    for (int k = 0; k < lpp; ++k) {
        rodiv_layer &         l = layers[size_t(k)];
        rodiv_zezir16_layer & z = zz_layers[size_t(k)];
        auto lw = [&](llm_tensor t, const std::initializer_list<int64_t> & ne) {
            return create_tensor(tn(t, "weight", k), ne, 0);
        };
        l.attn_norm     = lw(LLM_TENSOR_ATTN_NORM, { n_embd });
        // The stream weights differ by pass even though the layer's other weights are shared; the
        // last dimension selects the pass.
        z.hc_attn_mix   = lw(LLM_TENSOR_HC_ATTN_MIX, { N, N, P });
        z.hc_ffn_mix    = lw(LLM_TENSOR_HC_FFN_MIX, { N, N, P });
        z.hc_attn_read  = lw(LLM_TENSOR_HC_ATTN_READ, { N, P });
        z.hc_attn_write = lw(LLM_TENSOR_HC_ATTN_WRITE, { N, P });
        z.hc_ffn_read   = lw(LLM_TENSOR_HC_FFN_READ, { N, P });
        z.hc_ffn_write  = lw(LLM_TENSOR_HC_FFN_WRITE, { N, P });
        l.ffn_norm      = lw(LLM_TENSOR_FFN_NORM, { n_embd });
        if (hparams.is_recr(uint32_t(k))) {
            // One projection yields everything the mixer needs: two parts of d_inner, two of
            // n_group * d_state and one time step per head.
            l.ssm_in = lw(LLM_TENSOR_SSM_IN, { n_embd, 2 * d_inner + 2 * n_group * d_state + n_ssm_h });
            l.ssm_conv1d =
                lw(LLM_TENSOR_SSM_CONV1D, { int64_t(hparams.ssm_d_conv), d_inner + 2 * n_group * d_state });
            l.ssm_conv1d_b = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "bias", k), { d_inner + 2 * n_group * d_state }, 0);
            l.ssm_dt_b     = create_tensor(tn(LLM_TENSOR_SSM_DT, "bias", k), { n_ssm_h }, 0);
            l.ssm_a        = create_tensor(tn(LLM_TENSOR_SSM_A_SSM_SCAN, nullptr, k), { 1, n_ssm_h }, 0);
            l.ssm_d        = create_tensor(tn(LLM_TENSOR_SSM_D, nullptr, k), { 1, n_ssm_h }, 0);
            l.ssm_norm     = lw(LLM_TENSOR_SSM_NORM, { d_inner / n_group, n_group });
            l.ssm_out      = lw(LLM_TENSOR_SSM_OUT, { d_inner, n_embd });
        } else {
            // Width of the fused row: 8 query heads and 2 key heads with hd = 64 give (8 + 4) * 64
            // = 768.
            const int64_t qkv = (hparams.n_head(uint32_t(k)) + 2 * hparams.n_head_kv(uint32_t(k))) * hd;
            l.wqkv            = lw(LLM_TENSOR_ATTN_QKV, { n_embd, qkv });
            l.wo               = lw(LLM_TENSOR_ATTN_OUTPUT, { hparams.n_head(uint32_t(k)) * hd, n_embd });
            // The low-rank pair is common to all passes, and only the scalar in pass_gate varies
            // with the pass.
            z.pass_lora_down   = lw(LLM_TENSOR_ATTN_PASS_LORA_DOWN, { n_embd, rank });
            z.pass_lora_up     = lw(LLM_TENSOR_ATTN_PASS_LORA_UP, { rank, qkv });
            z.pass_gate        = lw(LLM_TENSOR_ATTN_PASS_GATE, { P });
        }
        const int64_t F   = hparams.n_ff_exp(uint32_t(k));
        l.ffn_latent_down = lw(LLM_TENSOR_FFN_LATENT_DOWN, { n_embd, n_latent });
        l.ffn_latent_up   = lw(LLM_TENSOR_FFN_LATENT_UP, { n_latent, n_embd });
        // The router sees the latent row followed by the route features, so its input is n_latent
        // + R wide.
        l.ffn_gate_inp    = lw(LLM_TENSOR_FFN_GATE_INP, { n_latent + R, X });
        l.ffn_gate_inp_b  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "bias", k), { X }, 0);
        l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", k), { X }, 0);
        z.exp_embd        = lw(LLM_TENSOR_FFN_EXP_EMBD, { R, X });
        l.ffn_gate_up_exps = lw(LLM_TENSOR_FFN_GATE_UP_EXPS, { n_latent, 2 * F, X });
        l.ffn_down_exps    = lw(LLM_TENSOR_FFN_DOWN_EXPS, { F, n_latent, X });
        l.ffn_gate_shexp   = lw(LLM_TENSOR_FFN_GATE_SHEXP, { n_latent, n_shexp });
        l.ffn_up_shexp     = lw(LLM_TENSOR_FFN_UP_SHEXP, { n_latent, n_shexp });
        l.ffn_down_shexp   = lw(LLM_TENSOR_FFN_DOWN_SHEXP, { n_shexp, n_latent });
    }
    // every pass runs the first pass's weights
    for (uint32_t il = layers_per_pass; il < hparams.n_layer(); ++il) {
        // Copies the record with its tensor pointers, so no weights are duplicated. The source
        // index is below layers_per_pass and has therefore been filled by the loop above.
        layers[il] = layers[il % layers_per_pass];
    }
}

// The constructor runs the passes and the other methods are its steps. The streams S go through
// each layer's mixer and experts, while the depth memory grows by one entry at each mem_write and
// is read by mem_read. Both depend on call order, since a read sees only the entries written
// before it in the graph.
struct rodiv_model_zezir16::graph : llm_build_mamba_base {
    const rodiv_model_zezir16 &  zz;
    const rodiv_zezir16_memory & mw;
    const int64_t                N, D, T;

    // the depth memory: keys {D, M, T}, values {M, D, T}; empty at first
    dade_tensor * mem_keys   = nullptr;
    dade_tensor * mem_values = nullptr;

    explicit graph(const llm_graph_params & params)
        : llm_build_mamba_base(params),
          zz(static_cast<const rodiv_model_zezir16 &>(model)),
          mw(zz.mem),
          N(zz.n_streams),
          D(zz.memory_length),
          T(n_tokens) {
        const int64_t lpp = zz.layers_per_pass;

        dade_tensor *                inp     = build_inp_embd(model.tok_embd, 1.0f);
        llm_graph_input_mem_hybrid * inp_mem = build_inp_mem_hybrid();
        dade_tensor *                out_ids = build_inp_out_ids();

        // All N streams start as copies of the token embedding, and stream_embd then gives each
        // its own offset, the same for every token.
        dade_tensor * S = dade_repeat_4d(ctx0, dade_reshape_3d(ctx0, inp, 1, n_embd, T), N, n_embd, T, 1);
        S               = dade_add(ctx0, S, f32(mw.stream_embd));
        cb(S, "streams_in", -1);
        // The baseline for the first pass: the change measured at the end of a pass is taken
        // against this mean.
        dade_tensor * prev = stream_mean(S);

        dade_tensor * h = nullptr;  // route history
        dade_tensor * cont = nullptr;  // the last continuation gate
        // These outlive the layer that sets them, because the entry at the end of a pass is
        // written from the latest values.
        dade_tensor * o = nullptr, * entropy = nullptr, * top = nullptr;
        int64_t       slot = 0;

        // The number of passes is fixed when the graph is built. The continuation gate does not
        // end the loop; it goes into the memory as one of the inputs.
        for (int64_t j = 0; j < int64_t(zz.pass_count); ++j) {
            for (int64_t k = 0; k < lpp; ++k) {
                // il is the running layer and k its place within the pass: with 12 layers in a
                // pass, pass 1 starts at il = 12 with k = 0. The mixers are given il, the weights
                // special to this model are found by k.
                const int                   il   = int(j * lpp + k);
                const rodiv_layer &         l    = model.layers[size_t(il)];
                const rodiv_zezir16_layer & zl   = zz.zz_layers[size_t(k)];
                const bool                  recr = hparams.is_recr(uint32_t(il));

                // Until the first attention layer has written an entry there is nothing to read.
                // Afterwards each layer starts with a read, which also changes S, so the features
                // on the next line see the updated streams.
                dade_tensor * m  = mem_keys ? mem_read(S) : nullptr;
                // Computed before the mixer runs but used only by the expert router further down.
                // The change term is passed as null because it exists only at the end of a pass.
                dade_tensor * rt = route_features(stream_mean(S), m, nullptr, h);

                auto [x, mixed] = hc_read(S, zl.hc_attn_mix, zl.hc_attn_read, l.attn_norm, j, il);
                dade_tensor * y = recr ? build_mamba2_layer(inp_mem->inp_rs.get(), x, ubatch, il)
                                       : attention(inp_mem, l, zl, x, j, il);
                cb(y, "mixer_out", il);
                // The output is added to the mixed streams from the read, which replace S. Adding
                // it to the old S would discard the pass's stream mix.
                S = hc_write(mixed, zl.hc_attn_write, y, j);

                auto [x2, mixed2] = hc_read(S, zl.hc_ffn_mix, zl.hc_ffn_read, l.ffn_norm, j, il);

                // the latent experts, routed from the latent row and the route
                dade_tensor * z      = build_lora_mm(l.ffn_latent_down, x2);
                dade_tensor * logits = build_lora_mm(l.ffn_gate_inp, dade_concat(ctx0, z, rt, 0));
                // This bias is part of the logits and so affects weights, entropy and route;
                // ffn_exp_probs_b affects only which experts are chosen.
                logits               = dade_add(ctx0, logits, f32(l.ffn_gate_inp_b));
                const int64_t n_exp  = hparams.n_expert;
                const int64_t n_used = hparams.n_expert_used(0);
                const int64_t fw     = l.ffn_gate_up_exps->ne[1] / 2;
                dade_tensor * gu     = l.ffn_gate_up_exps;
                // gate rows first, then up rows, per expert
                dade_tensor * gate = dade_view_3d(ctx0, gu, gu->ne[0], fw, gu->ne[2], gu->nb[1], gu->nb[2], 0);
                dade_tensor * up   = dade_view_3d(ctx0, gu, gu->ne[0], fw, gu->ne[2], gu->nb[1], gu->nb[2],
                                                  size_t(fw) * gu->nb[1]);
                // The logits are computed here and handed over, so the experts and the route
                // statistics below work from the same router output.
                dade_tensor * moe  = build_moe_ffn(z, nullptr, up, gate, l.ffn_down_exps, f32(l.ffn_exp_probs_b),
                                                   n_exp, n_used, LLM_FFN_SILU, false, 0.0f,
                                                   RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX_WEIGHT, int(k), nullptr,
                                                   nullptr, nullptr, nullptr, logits);
                dade_tensor * shared = build_ffn(z, l.ffn_up_shexp, nullptr, nullptr, l.ffn_gate_shexp, nullptr,
                                                 nullptr, l.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU,
                                                 LLM_FFN_PAR, int(k));
                // Chosen and shared experts are summed at the latent width, and one projection
                // takes the sum back to n_embd.
                dade_tensor * out = build_lora_mm(l.ffn_latent_up, moe ? dade_add(ctx0, moe, shared) : shared);
                cb(out, "ffn_out", il);

                // Replaced on every layer, as the history h needs it each time, unlike the
                // statistics below.
                o = expert_route(logits, f32(l.ffn_exp_probs_b), zl.exp_embd, n_exp, n_used);
                // Entropy and top probability are needed only where an entry will be written:
                // after an attention layer and after the pass's last layer. If the last layer is
                // an attention layer, both of its entries use the same values.
                if (!recr || k == lpp - 1) {
                    router_stats(logits, n_exp, entropy, top);
                }

                S = hc_write(mixed2, zl.hc_ffn_write, out, j);
                cb(S, "streams", il);
                // A running average that halves older terms at each layer: after three layers h is
                // o3/2 + o2/4 + o1/8. The first layer acts as if h had been 0.
                h = h ? dade_scale(ctx0, dade_add(ctx0, h, o), 0.5f) : dade_scale(ctx0, o, 0.5f);
                if (!recr) {
                    // Written after the experts' output has joined S, so the entry describes the
                    // finished layer. cont is still null in the first pass and later holds the
                    // previous pass's gate.
                    mem_write(S, o, entropy, top, cont, slot++);
                }
            }

            // the end of the pass: its continuation gate joins the memory
            dade_tensor * m  = mem_read(S);
            // Taken after the read above, so the mean includes what the memory has just added to
            // the streams.
            dade_tensor * v  = stream_mean(S);
            dade_tensor * w  = dade_sub(ctx0, v, prev);
            // All four inputs exist here: each pass has an attention layer, so the memory is not
            // empty, and the layers have set h.
            dade_tensor * rf = route_features(v, m, w, h);
            dade_tensor * hidden = build_lora_mm(mw.cont_state, v);
            hidden               = dade_add(ctx0, hidden, build_lora_mm(mw.cont_retr, m));
            hidden               = dade_add(ctx0, hidden, build_lora_mm(mw.cont_diff, w));
            hidden               = dade_add(ctx0, hidden, build_lora_mm(mw.cont_route, rf));
            hidden               = dade_silu(ctx0, dade_add(ctx0, hidden, f32(mw.cont_b)));
            dade_tensor * zc     = dade_add(ctx0, build_lora_mm(mw.cont_out, hidden), f32(mw.cont_out_b));
            // How much the pass changed the mean relative to its size. The lower clamp keeps a row
            // of zeros from dividing by zero.
            dade_tensor * ratio  = dade_div(ctx0, rms(w), dade_clamp(ctx0, rms(v), 0.000001f, INFINITY));
            // The ratio is not negative, so this moves the logit by between -0.5 and 0.5. No
            // change gives -0.5, and a ratio of 1 gives tanh(1) - 0.5, about 0.26.
            zc                   = dade_add(ctx0, zc, dade_scale_bias(ctx0, dade_tanh(ctx0, ratio), 1.0f, -0.5f));
            const float lim      = zz.continuation_logit_limit;
            // The limit keeps the gate away from 0 and 1: with a limit of 4 it stays between about
            // 0.018 and 0.982.
            cont                 = dade_sigmoid(ctx0, dade_clamp(ctx0, zc, -lim, lim));
            cb(cont, "continuation", int(j));
            // The slot advances here too, which is the extra 1 counted for each pass when
            // entry_bias was sized.
            mem_write(S, o, entropy, top, cont, slot++);
            prev = v;
        }

        // the last pass's gate feeds only the entry no layer reads; it stays
        // in the graph for those who read the gates through the callback
        dade_build_forward_expand(gf, cont);

        dade_tensor * x = stream_mean(S);
        // Rows are dropped only after the last pass. S, h and the memory all have one column for
        // each token, and an earlier cut would have to be made in each of them.
        if (out_ids) {
            x = dade_get_rows(ctx0, x, out_ids);
        }
        x = build_norm(x, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(x, "result_norm", -1);
        res->t_embd          = x;
        dade_tensor * logits = build_lora_mm(model.output, x);
        cb(logits, "result_output", -1);
        res->t_logits = logits;
        dade_build_forward_expand(gf, logits);
    }

    // the mean over the streams, {n_embd, T}
    dade_tensor * stream_mean(dade_tensor * S) const {
        // The mean runs over the first dimension, which is the stream dimension in this layout.
        return dade_reshape_2d(ctx0, dade_mean(ctx0, S), n_embd, S->ne[2]);
    }

    // the root mean square over the embedding of each token, {1, T}
    dade_tensor * rms(dade_tensor * x) const { return dade_sqrt(ctx0, dade_mean(ctx0, dade_sqr(ctx0, x))); }

    // a weight read element by element, in f32 whatever type the file holds
    dade_tensor * f32(dade_tensor * t) const {
        return t->type == DADE_TYPE_F32 ? t : dade_cast(ctx0, t, DADE_TYPE_F32);
    }

    // (x RMS-normalised with norm, the streams mixed by pass j's matrix)
    std::pair<dade_tensor *, dade_tensor *> hc_read(dade_tensor * S, dade_tensor * mix, dade_tensor * read,
                                                    dade_tensor * norm, int64_t j, int il) const {
        // Lines up the N stream values of every token and dimension as columns, so a single
        // product serves them all.
        dade_tensor * flat  = dade_reshape_2d(ctx0, S, N, n_embd * S->ne[2]);
        // Steps j matrices into the tensor to reach this pass's mix.
        dade_tensor * mix_j = dade_view_2d(ctx0, mix, N, N, mix->nb[1], size_t(j) * mix->nb[2]);
        dade_tensor * rd_j  = dade_view_2d(ctx0, read, N, 1, read->nb[1], size_t(j) * read->nb[1]);
        dade_tensor * mixed = dade_reshape_3d(ctx0, dade_mul_mat(ctx0, mix_j, flat), N, n_embd, S->ne[2]);
        // The read uses the streams as they came in, not the mixed ones; the mix goes only to the
        // caller for hc_write.
        dade_tensor * x     = dade_reshape_2d(ctx0, dade_mul_mat(ctx0, rd_j, flat), n_embd, S->ne[2]);
        return { build_norm(x, norm, nullptr, LLM_NORM_RMS, il), mixed };
    }

    // mixed + write_j (outer) y: stream s receives write_j[s] y
    dade_tensor * hc_write(dade_tensor * mixed, dade_tensor * write, dade_tensor * y, int64_t j) const {
        // With write values 1 and 0.5 and y = 2, stream 0 gains 2 and stream 1 gains 1.
        dade_tensor * wr_j = f32(dade_view_2d(ctx0, write, N, 1, write->nb[1], size_t(j) * write->nb[1]));
        dade_tensor * y1   = dade_reshape_3d(ctx0, y, 1, n_embd, y->ne[1]);
        // y is repeated to the full stream shape first, because the product broadcasts only its
        // second operand.
        dade_tensor * wy   = dade_mul(ctx0, dade_repeat(ctx0, y1, mixed), dade_reshape_3d(ctx0, wr_j, N, 1, 1));
        return dade_add(ctx0, mixed, wy);
    }

    // tanh of the route projections of what is present, {R, T}
    dade_tensor * route_features(dade_tensor * x, dade_tensor * m, dade_tensor * d, dade_tensor * h) const {
        // A null input leaves its term out, which equals a contribution of zero; the bias is added
        // in all cases.
        dade_tensor * r = build_lora_mm(mw.route_state, x);
        if (m) {
            r = dade_add(ctx0, r, build_lora_mm(mw.route_retr, m));
        }
        if (d) {
            r = dade_add(ctx0, r, build_lora_mm(mw.route_diff, d));
        }
        if (h) {
            r = dade_add(ctx0, r, build_lora_mm(mw.route_hist, h));
        }
        return dade_tanh(ctx0, dade_add(ctx0, r, f32(mw.route_b)));
    }

    // Every stream of every token attends over the token's entries; the
    // read-out, gated per stream, joins the streams (S is replaced) and
    // its stream mean is returned, {n_embd, T}.
    dade_tensor * mem_read(dade_tensor *& S) const {
        const int64_t n_t = S->ne[2];
        // The projections work along the first dimension, so the embedding has to come before the
        // streams here.
        dade_tensor * sw  = dade_cont(ctx0, dade_permute(ctx0, S, 1, 0, 2, 3));  // {n_embd, N, T}
        dade_tensor * q   = dade_add(ctx0, build_lora_mm(mw.query, sw), f32(mw.query_b));
        // The token is the batch dimension of both operands, so a token is compared only with its
        // own M entries and nothing passes between tokens.
        dade_tensor * a   = dade_mul_mat(ctx0, mem_keys, q);  // {M, N, T}
        // Scaled by the square root of the key length, 1/8 for D = 64, then normalised over the M
        // entries.
        a                 = dade_soft_max(ctx0, dade_scale(ctx0, a, 1.0f / sqrtf(float(D))));
        // The values are stored with M first so that this product sums over the entries directly,
        // without a transpose.
        dade_tensor * r   = dade_mul_mat(ctx0, mem_values, a);  // {D, N, T}
        dade_tensor * t   = dade_add(ctx0, build_lora_mm(mw.out, r), f32(mw.out_b));  // {n_embd, N, T}
        // The dot product of each stream with its own gate column gives one number for each stream
        // and token.
        dade_tensor * g   = dade_sum_rows(ctx0, dade_mul(ctx0, sw, f32(mw.stream_gate)));  // {1, N, T}
        g = dade_sigmoid(ctx0, dade_add(ctx0, g, dade_reshape_2d(ctx0, f32(mw.stream_gate_b), 1, N)));
        // Back to the layout of S, with the streams first, before the sum.
        dade_tensor * tg = dade_cont(ctx0, dade_permute(ctx0, dade_mul(ctx0, t, g), 1, 0, 2, 3));
        S                = dade_add(ctx0, S, tg);
        // The returned mean is taken from the read-out without the gates. The gates decide only
        // how much enters the streams, so route features see the full read-out even when a gate is
        // near 0.
        dade_tensor * ts = dade_cont(ctx0, dade_permute(ctx0, t, 1, 0, 2, 3));  // {N, n_embd, T}
        return dade_reshape_2d(ctx0, dade_mean(ctx0, ts), n_embd, n_t);
    }

    // One entry per token from the streams and the meta row [route ;
    // entropy ; top ; cont], with column slot of the entry bias.
    void mem_write(dade_tensor * S, dade_tensor * route, dade_tensor * entropy, dade_tensor * top, dade_tensor * cont,
                   int64_t slot) {
        const int64_t n_t  = S->ne[2];
        // Before the end of the first pass there is no gate, and zeros shaped like entropy keep
        // the meta row at R + 3 values.
        dade_tensor * c    = cont ? cont : dade_fill(ctx0, entropy, 0.0f);
        // The order must match the columns of meta_write: R route values, then entropy, top and
        // gate.
        dade_tensor * meta = dade_concat(ctx0, dade_concat(ctx0, dade_concat(ctx0, route, entropy, 0), top, 0), c, 0);
        dade_tensor * e    = build_lora_mm(mw.state_write, stream_mean(S));
        e                  = dade_add(ctx0, e, build_lora_mm(mw.meta_write, meta));
        // Each entry has its own bias column, which tells apart entries by layer position and
        // pass. slot must stay below the column count fixed at load.
        e = dade_add(ctx0, e, f32(dade_view_1d(ctx0, mw.entry_bias, D, size_t(slot) * mw.entry_bias->nb[1])));
        dade_tensor * key   = dade_reshape_3d(ctx0, dade_add(ctx0, build_lora_mm(mw.key, e), f32(mw.key_b)), D, 1, n_t);
        dade_tensor * value =
            dade_reshape_3d(ctx0, dade_add(ctx0, build_lora_mm(mw.value, e), f32(mw.value_b)), 1, D, n_t);
        // Keys grow along the second dimension and values along the first, so M rises by 1 in both
        // and entry i of one belongs to entry i of the other. After three writes M is 3.
        mem_keys            = mem_keys ? dade_concat(ctx0, mem_keys, key, 1) : key;
        mem_values          = mem_values ? dade_concat(ctx0, mem_values, value, 0) : value;
    }

    // the experts' route vector: their embeddings weighted by the softmax of
    // the chosen experts' unbiased logits, {R, T}
    dade_tensor * expert_route(dade_tensor * logits, dade_tensor * probs_b, dade_tensor * embd, int64_t n_exp,
                               int64_t n_used) const {
        const int64_t n_t = logits->ne[1];
        // Chooses with the same bias that is given to build_moe_ffn; the weights are then read
        // from the logits without it.
        dade_tensor * sel = dade_argsort_top_k(ctx0, dade_add(ctx0, logits, probs_b), int(n_used));
        dade_tensor * wl  = dade_get_rows(ctx0, dade_reshape_3d(ctx0, logits, 1, n_exp, n_t), sel);  // {1, K, T}
        // Normalised over the chosen experts alone, so the weights sum to 1: logits of 2 and 1
        // give about 0.73 and 0.27.
        dade_tensor * wt  = dade_soft_max(ctx0, dade_reshape_2d(ctx0, wl, n_used, n_t));
        // The indices of all tokens are flattened into one list for the lookup, and the reshape
        // then restores the token dimension.
        dade_tensor * emb = dade_get_rows(ctx0, embd, dade_reshape_1d(ctx0, dade_cont(ctx0, sel), n_used * n_t));
        emb               = dade_reshape_3d(ctx0, emb, embd->ne[0], n_used, n_t);
        // The embeddings are turned to {K, R, T} so that the product sums over the K chosen
        // experts for each token.
        dade_tensor * o   = dade_mul_mat(ctx0, dade_cont(ctx0, dade_transpose(ctx0, emb)),
                                         dade_reshape_3d(ctx0, wt, n_used, 1, n_t));  // {R, 1, T}
        return dade_reshape_2d(ctx0, o, embd->ne[0], n_t);
    }

    // the entropy of the router's softmax and its largest probability, {1, T} each
    void router_stats(dade_tensor * logits, int64_t n_exp, dade_tensor *& entropy, dade_tensor *& top) const {
        const int64_t n_t = logits->ne[1];
        dade_tensor * p   = dade_soft_max(ctx0, logits);
        // The floor keeps a probability of 0 from giving minus infinity, which times 0 would make
        // the entropy NaN.
        dade_tensor * lp  = dade_log(ctx0, dade_clamp(ctx0, p, 1e-9f, 1.0f));
        // A uniform choice among 4 experts gives ln 4, about 1.39, with top at 0.25; a certain
        // choice gives an entropy near 0 with top near 1.
        entropy           = dade_scale(ctx0, dade_sum_rows(ctx0, dade_mul(ctx0, p, lp)), -1.0f);
        dade_tensor * at  = dade_argsort_top_k(ctx0, p, 1);
        top = dade_reshape_2d(ctx0, dade_get_rows(ctx0, dade_reshape_3d(ctx0, p, 1, n_exp, n_t), at), 1, n_t);
    }

    // the attention of layer il: the fused Q/K/V with the pass's low-rank
    // correction, no rotation and no norm
    dade_tensor * attention(llm_graph_input_mem_hybrid * inp_mem, const rodiv_layer & l, const rodiv_zezir16_layer & zl,
                            dade_tensor * x, int64_t j, int il) const {
        const int64_t hd    = hparams.n_embd_head_k;
        const int64_t nh    = hparams.n_head(uint32_t(il));
        const int64_t nkv   = hparams.n_head_kv(uint32_t(il));
        const int64_t n_t   = x->ne[1];
        dade_tensor * qkv   = build_lora_mm(l.wqkv, x);
        dade_tensor * lora  = build_lora_mm(zl.pass_lora_up, build_lora_mm(zl.pass_lora_down, x));
        // Picks this pass's single gate value, which scales the whole low-rank correction; a gate
        // of 0 leaves the shared projection unchanged.
        dade_tensor * gate  = f32(dade_view_1d(ctx0, zl.pass_gate, 1, size_t(j) * zl.pass_gate->nb[0]));
        qkv                 = dade_add(ctx0, qkv, dade_mul(ctx0, lora, gate));
        const size_t  es    = dade_element_size(qkv);
        // Offsets are counted in heads: with nh = 8 and nkv = 2 the queries start at 0, the keys
        // at 8 and the values at 10. The copy packs the rows, which in qkv are spaced by the full
        // fused width.
        auto          slice = [&](int64_t heads, int64_t off) {
            return dade_cont(ctx0, dade_view_3d(ctx0, qkv, hd, heads, n_t, size_t(hd) * es, qkv->nb[1],
                                                         size_t(off * hd) * es));
        };
        dade_tensor * q = slice(nh, 0);
        dade_tensor * k = slice(nkv, nh);
        dade_tensor * v = slice(nkv, nh + nkv);
        return build_attn(inp_mem->inp_attn.get(), l.wo, nullptr, nullptr, q, k, v, nullptr, nullptr, nullptr,
                          1.0f / sqrtf(float(hd)), il);
    }
};

llm_graph_context * rodiv_model_zezir16::build_arch_graph(const llm_graph_params & params) const {
    // Ownership passes to the caller with release.
    return std::make_unique<graph>(params).release();
}
