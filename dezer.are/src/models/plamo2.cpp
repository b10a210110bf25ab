// PLaMo 2: recurrent layers (no KV heads) with PLaMo's own Mamba-2 style
// mixer over the recurrent part of the hybrid memory, attention layers over
// its KV part, each mixer and each feed-forward block between two RMS
// norms. The mixer's in-projection holds each head's gate and input
// channels side by side; B, C and the time-step input come from one
// projection of the convolved input, each RMS-normalised before use, and a
// single B/C group serves every head.
#include "models/mamba-base.h"
#include "models/plamo.h"

#include "rodiv-graph-mem.h"
#include "rodiv-memory-ext.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>
#include <stdexcept>

// Gives the larger of n_embd / 16 and 64, with integer division. 2048 gives 128; 1024 gives 64;
// 1039 also divides down to 64, and 1040 is the first width to give 65. The loader sizes ssm_x,
// ssm_dt and ssm_dt_norm with it and the mixer cuts its views with it, so both must go on calling
// this one function: a different width in one of them would shift the split of the projection.
int64_t rodiv_plamo2_dt_dim(int64_t n_embd) { return n_embd / 16 >= 65 ? n_embd / 16 : 64; }

// Must run before load_arch_tensors and before a graph is built, because both take the kind of a
// layer from the recurrent flags set here. The size checks come after the reads they depend on and
// before those flags, so a refused file ends in an exception with no flags written.
void rodiv_model_plamo2::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hparams.ssm_d_conv);
    ml.get_key(LLM_KV_SSM_INNER_SIZE, hparams.ssm_d_inner);
    ml.get_key(LLM_KV_SSM_STATE_SIZE, hparams.ssm_d_state);
    ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hparams.ssm_dt_rank);
    ml.get_key(LLM_KV_SSM_GROUP_COUNT, hparams.ssm_n_group);
    // the mixer has one B/C group of its own and divides the inner width
    // among the heads: a file that breaks either is refused here rather
    // than by its first graph
    rodiv_check_mamba_sizes(hparams, "plamo2", false);
    if (hparams.ssm_n_group != 0) {
        throw std::runtime_error(format("plamo2: ssm.group_count must be 0, not %u", hparams.ssm_n_group));
    }
    // The time-step rank serves as the number of mixer heads, so each head gets inner_size /
    // time_step_rank channels. An inner size of 4096 with 32 heads gives 128 channels a head; 4100
    // would leave 4 over and is refused, since the reshapes into heads could not cover all
    // channels.
    if (hparams.ssm_d_inner % hparams.ssm_dt_rank != 0) {
        throw std::runtime_error(format("plamo2: ssm.inner_size (%u) must be a multiple of ssm.time_step_rank (%u)",
                                        hparams.ssm_d_inner, hparams.ssm_dt_rank));
    }
    // A layer's kind is derived from its KV head count and not read from a key of its own: counts
    // of 0, 4, 0, 4 make layers 0 and 2 recurrent and layers 1 and 3 attend. The loop runs over
    // n_layer_all, while the tensor loader below runs over n_layer().
    for (uint32_t il = 0; il < hparams.n_layer_all; ++il) {
        hparams.recurrent_layer_arr[il] = hparams.n_head_kv(il) == 0;
    }
    type = rodiv_plamo_type(hparams.n_layer(), hparams.n_embd, true);
}

// The shapes asked for here are the contract with plamo2_graph, which cuts its views by the same
// sums of head counts and widths. A change to one of the fused widths has to be made in both
// places.
void rodiv_model_plamo2::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    const int64_t n_embd  = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t d_conv  = hparams.ssm_d_conv;
    const int64_t d_inner = hparams.ssm_d_inner;
    const int64_t d_state = hparams.ssm_d_state;
    const int64_t n_heads = hparams.ssm_dt_rank;
    const int64_t dt_dim  = rodiv_plamo2_dt_dim(n_embd);
    const int64_t dk      = hparams.n_embd_head_k;
    const int64_t dv      = hparams.n_embd_head_v;
    // the attention layers rotate whole key heads
    if (hparams.n_rot != hparams.n_embd_head_k) {
        throw std::runtime_error(format("plamo2: rope.dimension_count (%u) must equal attention.key_length (%u)",
                                        hparams.n_rot, hparams.n_embd_head_k));
    }

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, TENSOR_NOT_REQUIRED);
    // A file without an output matrix reuses the token embedding as its head. The name is then
    // asked for a second time, which is why this request carries TENSOR_DUPLICATED.
    if (!output) {
        output = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, TENSOR_DUPLICATED);
    }
    for (int il = 0; il < int(hparams.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        const int64_t n_ff = hparams.n_ff(uint32_t(il));
        l.attn_norm        = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        // The same flag picks the mixer in the graph, so a layer holds just the tensors of the
        // branch that will be built for it; the fields of the other kind are not set here.
        if (hparams.is_recr(uint32_t(il))) {
            l.ssm_in      = create_tensor(tn(LLM_TENSOR_SSM_IN, "weight", il), { n_embd, 2 * d_inner }, 0);
            l.ssm_conv1d  = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "weight", il), { d_conv, d_inner }, 0);
            // One row of output holds B, C and the time-step input: with n_embd 2048 and a state
            // size of 64 that is 128 + 2 * 64 = 256 values. The three norms further down have the
            // widths of these three parts.
            l.ssm_x       = create_tensor(tn(LLM_TENSOR_SSM_X, "weight", il), { d_inner, dt_dim + 2 * d_state }, 0);
            l.ssm_dt      = create_tensor(tn(LLM_TENSOR_SSM_DT, "weight", il), { dt_dim, n_heads }, 0);
            l.ssm_dt_b    = create_tensor(tn(LLM_TENSOR_SSM_DT, "bias", il), { n_heads }, 0);
            // A, D and the time-step bias have one value per head, not one per channel or state
            // entry, so the graph has to reshape A and D to broadcast them over a head's channels.
            l.ssm_a       = create_tensor(tn(LLM_TENSOR_SSM_A_SSM_SCAN, nullptr, il), { n_heads }, 0);
            l.ssm_d       = create_tensor(tn(LLM_TENSOR_SSM_D, nullptr, il), { n_heads }, 0);
            l.ssm_out     = create_tensor(tn(LLM_TENSOR_SSM_OUT, "weight", il), { d_inner, n_embd }, 0);
            l.ssm_dt_norm = create_tensor(tn(LLM_TENSOR_SSM_DT_NORM, nullptr, il), { dt_dim }, 0);
            l.ssm_b_norm  = create_tensor(tn(LLM_TENSOR_SSM_B_NORM, nullptr, il), { d_state }, 0);
            l.ssm_c_norm  = create_tensor(tn(LLM_TENSOR_SSM_C_NORM, nullptr, il), { d_state }, 0);
        } else {
            const int64_t h = hparams.n_head(uint32_t(il)), hkv = hparams.n_head_kv(uint32_t(il));
            // Width of Q, K and V together: queries take h * dk, keys hkv * dk and values hkv *
            // dv. With 8 query heads, 2 KV heads and head widths of 64 this is 512 + 128 + 128 =
            // 768.
            l.wqkv = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", il), { n_embd, hkv * dv + (hkv + h) * dk }, 0);
            // The norm weights have a second dimension over the heads, so each head is scaled by a
            // vector of its own. The graph therefore has to split Q and K into heads before it
            // applies them.
            l.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", il), { dk, h }, 0);
            l.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", il), { dk, hkv }, 0);
            l.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { h * dv, n_embd }, 0);
        }
        l.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, nullptr, il), { n_embd }, 0);
        l.ffn_norm       = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.ffn_down       = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, 0);
        // Twice n_ff, because the gate half and the value half of the SwiGLU block come from one
        // matrix; ffn_down takes n_ff values since the two halves are multiplied into one.
        l.ffn_up         = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, 2 * n_ff }, 0);
        l.ffn_post_norm  = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, nullptr, il), { n_embd }, 0);
    }
}

namespace {

// The constructor builds the whole graph, and the two layer builders are helpers it calls once per
// layer. Both take the normed input as one row per token and must return that same shape, because
// the caller picks rows, normalises and adds the residual without asking which kind of layer ran.
struct plamo2_graph : llm_build_mamba_base {
    explicit plamo2_graph(const llm_graph_params & params) : llm_build_mamba_base(params) {
        dade_tensor * inpL = build_inp_embd(model.tok_embd, 1.0f);
        cb(inpL, "embedding_output", -1);
        dade_tensor * inp_pos = build_inp_pos();
        // One hybrid input is made for the whole graph. Recurrent layers are handed its inp_rs
        // part and attention layers its inp_attn part, so both kinds work on the same batch.
        auto *        inp_hyb = build_inp_mem_hybrid();
        dade_tensor * out_ids = build_inp_out_ids();

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            dade_tensor *       cur   = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cur = hparams.is_recr(uint32_t(il)) ? build_plamo2_mamba_layer(inp_hyb->inp_rs.get(), cur, ubatch, il)
                                                : build_plamo2_attn_layer(inp_hyb->inp_attn.get(), inp_pos, cur, il);
            // Rows that need no output are dropped in the last layer, and only after its mixer:
            // attention and the recurrent scan need the full token run, while the norms and the
            // feed-forward block treat tokens one by one. The residual input must lose the same
            // rows as cur, or the addition below would meet two different row counts.
            if (il == int(n_layer) - 1 && out_ids) {
                cur  = dade_get_rows(ctx0, cur, out_ids);
                inpL = dade_get_rows(ctx0, inpL, out_ids);
            }
            cur = build_norm(cur, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_post_norm", il);
            // The mixer's output is normalised before it is added, so the residual stream itself
            // passes through no norm until the end of the model. This sum is kept apart from cur
            // because the feed-forward branch is added to it later.
            dade_tensor * residual = dade_add(ctx0, cur, inpL);
            cb(residual, "attn_residual", il);
            cur = build_norm(residual, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_pre_norm", il);
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, layer.ffn_down, nullptr,
                            nullptr, nullptr, LLM_FFN_SWIGLU, LLM_FFN_SEQ, il);
            cb(cur, "ffn_out", il);
            cur = build_norm(cur, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_post_norm", il);
            inpL = dade_add(ctx0, cur, residual);
            cb(inpL, "ffn_residual", il);
        }

        dade_tensor * cur = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
        cb(cur, "result_norm", -1);
        // The embeddings handed out are the normed states before the output matrix, so they have
        // the model width and not the vocabulary width.
        res->t_embd = cur;
        cur         = build_lora_mm(model.output, cur, model.output_s);
        cb(cur, "result_output", -1);
        dade_set_output(cur);
        res->t_logits = cur;
        dade_build_forward_expand(gf, cur);
    }

    // Takes {n_embd, n_tokens}, works on {width, tokens per sequence, sequences} and flattens back
    // at the end. Two states travel between batches: the last convolution inputs in the r tensor
    // and the scan state in the s tensor. Both are read and written through inp, and the result
    // depends on tokens lying sequence after sequence in the batch.
    dade_tensor * build_plamo2_mamba_layer(llm_graph_input_rs * inp, dade_tensor * cur, const rodiv_ubatch & ub,
                                           int il) const {
        const auto *        mctx_r = inp->mctx;
        const rodiv_layer & layer  = model.layers[size_t(il)];

        const int64_t d_conv       = hparams.ssm_d_conv;
        const int64_t d_inner      = hparams.ssm_d_inner;
        const int64_t d_state      = hparams.ssm_d_state;
        const int64_t n_heads      = hparams.ssm_dt_rank;
        const int64_t dt_dim       = rodiv_plamo2_dt_dim(n_embd);
        const int64_t n_seqs       = ub.n_seqs;
        const int64_t n_seq_tokens = ub.n_seq_tokens;

        // The reshapes below fold the token dimension into n_seq_tokens by n_seqs, which works
        // only if all sequences have the same length: 6 tokens of 2 sequences become 3 by 2.
        // Lengths of 4 and 2 would have the same total but could not be laid out this way.
        RODIV_GRAPH_CHECK(n_seqs != 0);
        RODIV_GRAPH_CHECK(ub.equal_seqs());
        RODIV_GRAPH_CHECK(ub.n_tokens == n_seq_tokens * n_seqs);
        RODIV_GRAPH_CHECK(n_heads != 0 && d_inner % n_heads == 0);
        RODIV_GRAPH_CHECK(hparams.ssm_n_group == 0);

        const int64_t head_dim = d_inner / n_heads;

        dade_tensor * conv_states_all = mctx_r->get_r_l(il);
        dade_tensor * ssm_states_all  = mctx_r->get_s_l(il);

        // Fetches one row of convolution state per sequence. The reshape holds as long as
        // n_embd_r() equals (d_conv - 1) * d_inner, for instance 3 * 4096 = 12288 values for a
        // kernel of 4.
        dade_tensor * conv = build_rs(inp, conv_states_all, int32_t(hparams.n_embd_r()), int32_t(n_seqs));
        conv               = dade_reshape_3d(ctx0, conv, d_conv - 1, d_inner, n_seqs);

        cur              = dade_reshape_3d(ctx0, cur, cur->ne[0], n_seq_tokens, n_seqs);
        dade_tensor * zx = build_lora_mm(layer.ssm_in, cur);
        cb(zx, "mamba_in_proj", il);
        // each head's gate values, then its input values
        zx = dade_reshape_4d(ctx0, zx, 2 * head_dim, n_heads, n_seq_tokens, n_seqs);
        cb(zx, "mamba_in_proj_out", il);
        // Both halves are views with the strides of zx, stepping 2 * head_dim values from head to
        // head. The gate z starts at 0 and the input x at head_dim. With 128 channels a head, head
        // 1 has its gate at value 256 and its input at 384. Since x has gaps between heads, it is
        // made contiguous before its heads are merged into d_inner.
        const size_t  el = dade_element_size(zx);
        dade_tensor * x  = dade_view_4d(ctx0, zx, head_dim, n_heads, n_seq_tokens, n_seqs, zx->nb[1], zx->nb[2],
                                        zx->nb[3], size_t(head_dim) * el);
        x                = dade_reshape_3d(ctx0, dade_cont(ctx0, x), d_inner, n_seq_tokens, n_seqs);
        cb(x, "mamba_x_split", il);
        dade_tensor * z = dade_view_4d(ctx0, zx, head_dim, n_heads, n_seq_tokens, n_seqs, zx->nb[1], zx->nb[2],
                                       zx->nb[3], 0);
        cb(z, "mamba_z_split", il);

        // Puts the d_conv - 1 stored columns in front of the new ones along time, which is why x
        // is transposed first. The convolution then yields one output per new token: with a kernel
        // of 4 and 5 tokens, 3 + 5 = 8 columns give 5 outputs.
        dade_tensor * conv_x = dade_concat(ctx0, conv, dade_transpose(ctx0, x), 0);
        cb(conv_x, "mamba_conv1d_input", il);
        // The joined tensor is passed on and not just the new columns, because a short batch still
        // needs old ones: after a single token with a kernel of 4, two of the three columns to
        // keep come from the previous state.
        store_conv_columns(inp, conv_states_all, conv_x, d_conv);

        x = dade_ssm_conv(ctx0, conv_x, layer.ssm_conv1d);
        cb(x, "mamba_conv1d", il);
        x = dade_silu(ctx0, x);
        cb(x, "mamba_conv1d_silu", il);

        dade_tensor * bcdt = build_lora_mm(layer.ssm_x, x);
        cb(bcdt, "mamba_bcdt_proj", il);
        const size_t  bel = dade_element_size(bcdt);
        // The order in the projection is B, C, then the time-step input. With a state size of 64
        // they start at values 0, 64 and 128. This order is fixed by the trained matrix, so the
        // offsets must not be swapped even though B and C have equal widths.
        dade_tensor * B   = dade_view_3d(ctx0, bcdt, d_state, n_seq_tokens, n_seqs, bcdt->nb[1], bcdt->nb[2], 0);
        dade_tensor * C   = dade_view_3d(ctx0, bcdt, d_state, n_seq_tokens, n_seqs, bcdt->nb[1], bcdt->nb[2],
                                         size_t(d_state) * bel);
        dade_tensor * dt  = dade_view_3d(ctx0, bcdt, dt_dim, n_seq_tokens, n_seqs, bcdt->nb[1], bcdt->nb[2],
                                         size_t(2 * d_state) * bel);
        cb(B, "mamba_B_raw", il);
        cb(C, "mamba_C_raw", il);
        cb(dt, "mamba_dt_raw", il);

        B  = build_norm(B, layer.ssm_b_norm, nullptr, LLM_NORM_RMS, il);
        cb(B, "mamba_B_normed", il);
        C  = build_norm(C, layer.ssm_c_norm, nullptr, LLM_NORM_RMS, il);
        cb(C, "mamba_C_normed", il);
        dt = build_norm(dt, layer.ssm_dt_norm, nullptr, LLM_NORM_RMS, il);
        cb(dt, "mamba_dt_normed", il);

        // Turns the normed time-step input of dt_dim values into one step per head; the bias is
        // added after the projection and so has n_heads entries.
        dt = dade_add(ctx0, build_lora_mm(layer.ssm_dt, dt), layer.ssm_dt_b);
        cb(dt, "mamba_dt_proj", il);

        dade_tensor * A = dade_reshape_2d(ctx0, layer.ssm_a, 1, n_heads);
        cb(A, "mamba_A", il);

        dade_tensor * x4 = dade_reshape_4d(ctx0, x, head_dim, n_heads, n_seq_tokens, n_seqs);
        // The dimension of size 1 is the single B/C group that the heads share. It agrees with the
        // check that ssm_n_group is 0, which stands for this layout.
        B                = dade_reshape_4d(ctx0, B, d_state, 1, n_seq_tokens, n_seqs);
        C                = dade_reshape_4d(ctx0, C, d_state, 1, n_seq_tokens, n_seqs);

        // Given to build_rs in place of its plain row fetch, so that the scan itself picks the
        // sequences' states by ids. The whole state tensor is reshaped here, and its last
        // dimension is the number of stored states, not the number of sequences in the batch.
        auto get_ssm_rows = [&](dade_context * ctx, dade_tensor * states, dade_tensor * ids) {
            dade_tensor * s = dade_reshape_4d(ctx, states, d_state, head_dim, n_heads, states->ne[1]);
            return dade_ssm_scan(ctx, s, x4, dt, A, B, C, ids, 1);
        };
        dade_tensor * y = build_rs(inp, ssm_states_all, int32_t(hparams.n_embd_s()), int32_t(n_seqs), get_ssm_rows);
        cb(y, "mamba_ssm_scan", il);
        // The scan returns its outputs and the updated states in one tensor. The outputs take as
        // many bytes as x4, so that size is the offset at which the states begin; the view below
        // reads the part before it.
        store_scan_states(inp, ssm_states_all, y, dade_nbytes(x4), n_seqs);

        y = dade_view_4d(ctx0, y, head_dim, n_heads, n_seq_tokens, n_seqs, x4->nb[1], x4->nb[2], x4->nb[3], 0);
        cb(y, "mamba_y_view", il);
        // Adds the direct path from the scan's input to its output, scaled by D. The reshape to
        // {1, n_heads} lets one factor cover all channels of its head.
        y = dade_add(ctx0, y, dade_mul(ctx0, x4, dade_reshape_2d(ctx0, layer.ssm_d, 1, n_heads)));
        cb(y, "mamba_y_add_d", il);
        // Here the gate split off at the start comes back in. It has remained a strided view of
        // the in-projection until now and is made contiguous for this operation.
        y = dade_swiglu_split(ctx0, dade_cont(ctx0, z), y);
        cb(y, "mamba_y_swiglu_z", il);

        y   = dade_reshape_3d(ctx0, y, d_inner, n_seq_tokens, n_seqs);
        cur = build_lora_mm(layer.ssm_out, y);
        cb(cur, "mamba_out_proj", il);
        // Merges tokens and sequences into one row dimension again, as the constructor picks
        // output rows by token and adds the result to a two-dimensional residual.
        cur = dade_reshape_2d(ctx0, cur, cur->ne[0], n_seq_tokens * n_seqs);
        cb(cur, "mamba_out", il);
        return cur;
    }

    dade_tensor * build_plamo2_attn_layer(llm_graph_input_attn_kv * inp, dade_tensor * inp_pos, dade_tensor * cur,
                                          int il) const {
        const rodiv_layer & layer = model.layers[size_t(il)];
        const int64_t       h     = hparams.n_head(uint32_t(il));
        const int64_t       hkv   = hparams.n_head_kv(uint32_t(il));
        const int64_t       dk    = hparams.n_embd_head_k;
        const int64_t       dv    = hparams.n_embd_head_v;

        dade_tensor * qkv = build_lora_mm(layer.wqkv, cur);
        cb(qkv, "wqkv", il);
        const size_t  el = dade_element_size(qkv);
        // Q, K and V lie one after another in each token's row. With 8 query heads, 2 KV heads and
        // widths of 64, K starts at value 512 and V at 640. The row stride of qkv leads to the
        // next token, so nothing is copied.
        dade_tensor * Q  = dade_view_3d(ctx0, qkv, dk, h, n_tokens, size_t(dk) * el, qkv->nb[1], 0);
        dade_tensor * K  = dade_view_3d(ctx0, qkv, dk, hkv, n_tokens, size_t(dk) * el, qkv->nb[1], size_t(h * dk) * el);
        dade_tensor * V  = dade_view_3d(ctx0, qkv, dv, hkv, n_tokens, size_t(dv) * el, qkv->nb[1],
                                        size_t((h + hkv) * dk) * el);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(V, "Vcur", il);

        // Q and K are normalised before they are rotated, and V is neither normalised nor rotated.
        // The norm needs the views already split by head, because its weights differ from head to
        // head.
        Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        cb(Q, "Qcur_normed", il);
        Q = build_rope(Q, inp_pos, il);
        K = build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        cb(K, "Kcur_normed", il);
        K = build_rope(K, inp_pos, il);

        cur = build_attn(inp, layer.wo, nullptr, layer.wo_s, Q, K, V, nullptr, nullptr, nullptr,
                         1.0f / sqrtf(float(dv)), il);
        cb(cur, "attn_out", il);
        return cur;
    }
};

}  // namespace

// The caller gets a plain owning pointer. The graph is complete at this point, since all building
// happens in the constructor.
llm_graph_context * rodiv_model_plamo2::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<plamo2_graph>(params).release();
}
