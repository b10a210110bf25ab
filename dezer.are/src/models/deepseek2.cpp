// DeepSeek-V2 and DeepSeek-V2 OCR: hyper-parameters, tensors, the latent
// attention graph and the NextN block's MTP graph.
#include "models/deepseek2.h"

#include "models/deepseek2-graph.h"
#include "models/nextn.h"

#include "rodiv-graph-context.h"

#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <cmath>
#include <memory>

// Loads, checks and builds two related decoders that share expert-layer keys, feed-forward tensors
// and one trunk graph. Hyper-parameters come first, because the ranks and head sizes they set
// decide which tensors are created, and the graphs then branch on the same values. The tensor
// helpers are free functions taking a model and a layer, so a caller walks the layers and passes
// the load flags and the expert-count state along. The trunk graph runs attention and feed-forward
// layer by layer down to the output head, while a separate graph handles the single block stored
// after the trunk.
float rodiv_deepseek2_kq_scale(float freq_scale, float attn_factor, float yarn_log_mul, uint32_t n_embd_head_k_mla) {
    // With freq_scale 0.25, attn_factor 1, yarn_log_mul 1 and a head of 64, x is 1.386, mscale and
    // the bracket are both 1.1386, s is 1.2965 and the result 1.681 / 8 = 0.210. At freq_scale 1,
    // x is 0 and only attn_factor squared over the root remains. freq_scale must be above 0 for
    // the logarithm to be finite.
    const float x      = logf(1.0f / freq_scale);
    const float mscale = attn_factor * (1.0f + 0.1f * x);
    const float s      = (1.0f + 0.1f * yarn_log_mul * x) * mscale;
    return s * s / sqrtf(float(n_embd_head_k_mla));
}

// -- hyper-parameters --

// The keys both classes read for their expert layers.
void rodiv_deepseek2_expert_keys(rodiv_model_loader & ml, rodiv_hparams & hp) {
    // A key read with false may be absent, and its field then keeps the value it had. The callers
    // depend on this when they test the gating function for NONE afterwards.
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead, false);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func, false);
}

// The vocabulary size and layer count are settled first because the query layout and the default
// gating function are both recognised from them.
void rodiv_model_deepseek2::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_hparams & hp      = hparams;
    uint32_t        n_vocab = 0;
    // Falls back to the length of the token list. Both reads are optional, so n_vocab can stay 0,
    // and then neither test on an exact vocabulary size below matches.
    if (!ml.get_key(LLM_KV_VOCAB_SIZE, n_vocab, false)) {
        ml.get_arr_n(LLM_KV_TOKENIZER_TOKENS, n_vocab, false);
    }
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // Trunk layers only: blocks from this index up to n_layer_all are NextN blocks and do not
    // count towards the layouts matched here.
    const uint32_t nl = hp.n_layer();
    // the two layouts whose files carry no query rank use the plain query
    const bool plain_q = nl == 26 || nl == 27 || (nl == 48 && n_vocab == 128256);
    // Skipping the read leaves n_lora_q untouched, and rodiv_deepseek2_attn_tensors takes a zero
    // rank to mean a single query matrix. A 48-layer file with 128256 tokens skips it; one with
    // 154880 tokens must supply the rank.
    if (!plain_q) {
        ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    }
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hp.n_lora_kv);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hp.key_length_mla, false);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hp.value_length_mla, false);
    rodiv_deepseek2_expert_keys(ml, hp);
    // Runs after the optional read, so a gating function named in the file wins. Without one, 47
    // or 48 layers with 154880 tokens give sigmoid, and other combinations give softmax.
    if (hp.expert_gating_func == RODIV_EXPERT_GATING_FUNC_TYPE_NONE) {
        hp.expert_gating_func = (nl == 47 || nl == 48) && n_vocab == 154880 ? RODIV_EXPERT_GATING_FUNC_TYPE_SIGMOID
                                                                            : RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX;
    }
    float log_mul = 0.0f;
    // A stored 0.1 becomes 1.0 here, and rodiv_deepseek2_kq_scale applies its own 0.1 to it later.
    // Without the division that tenth would be counted twice.
    if (ml.get_key(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, log_mul, false)) {
        // files store the multiplier a tenth of the factor the scale uses
        hp.rope_yarn_log_mul = log_mul / 0.1f;
    }
    ml.get_key(LLM_KV_ATTENTION_TEMPERATURE_SCALE, hp.f_attn_temp_scale, false);
    ml.get_key(LLM_KV_ATTENTION_TEMPERATURE_LENGTH, hp.n_attn_temp_length, false);

    // Chosen from the trunk layer count alone. The 26- and 48-layer layouts recognised above still
    // load; they just end with type 0.
    switch (nl) {
        case 27: type = llm_type_by_name("16B"); break;
        case 47: type = llm_type_by_name("30B.A3B"); break;
        case 60: type = llm_type_by_name("236B"); break;
        case 61: type = llm_type_by_name("671B"); break;
        default: type = 0; break;
    }
}

// Reads no latent ranks or latent head sizes, since this model's attention uses ordinary per-head
// projections.
void rodiv_model_deepseek2ocr::load_arch_hparams(rodiv_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    rodiv_deepseek2_expert_keys(ml, hparams);
    // The default here is softmax whatever the layer count or vocabulary size.
    if (hparams.expert_gating_func == RODIV_EXPERT_GATING_FUNC_TYPE_NONE) {
        hparams.expert_gating_func = RODIV_EXPERT_GATING_FUNC_TYPE_SOFTMAX;
    }
    type = hparams.n_layer() == 12 ? llm_type_by_name("3B") : 0;
}

// -- tensors --

// The expert half of layer il: router, bias, experts and shared experts;
// the expert counts are checked before any width uses them.
void rodiv_deepseek2_expert_tensors(rodiv_model_base & m, rodiv_layer & l, int il, int flags, bool & checked,
                                    bool merged) {
    const auto &  hp       = m.hparams;
    const int64_t n_embd   = hp.n_embd;
    const int64_t n_expert = hp.n_expert;
    // Entry 0 sets the expert width for whichever layer il is, so the expert tensors have one
    // width throughout the model.
    const int64_t n_ff_exp = hp.n_ff_exp(0);
    // The shared experts are stored as one feed-forward block of their summed width: two shared
    // experts of 1408 give matrices 2816 wide.
    const int64_t n_ff_sh  = n_ff_exp * hp.n_expert_shared;
    // before the router, whose width a missing count would make 0
    if (!checked) {
        if (n_expert == 0) {
            throw std::runtime_error("n_expert must be > 0");
        }
        if (hp.n_expert_used(uint32_t(il)) == 0) {
            throw std::runtime_error("n_expert_used must be > 0");
        }
        // The flag belongs to the caller and outlives this call, so the counts are tested at the
        // first expert layer only. A model whose layers are all dense never reaches the test and
        // may leave the counts at 0.
        checked = true;
    }
    l.ffn_gate_inp = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE_INP, "weight", il), { n_embd, n_expert }, flags);
    // The router bias is optional on top of the layer's own flags, so l.ffn_exp_probs_b may be
    // null after a successful load.
    l.ffn_exp_probs_b =
        m.create_tensor(m.tn(LLM_TENSOR_EXP_PROBS_B, "bias", il), { n_expert }, flags | m.TENSOR_NOT_REQUIRED);
    l.ffn_down_exps = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", il), { n_ff_exp, n_embd, n_expert }, flags);
    // The merged route leaves the choice of gate and up storage to create_tensor_gate_up_exps; the
    // other route asks for two separate tensors. graph_mtp accepts either a split pair or a fused
    // tensor.
    if (merged) {
        m.create_tensor_gate_up_exps(l, il, n_embd, n_ff_exp, n_expert, flags);
    } else {
        l.ffn_gate_exps =
            m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert }, flags);
        l.ffn_up_exps =
            m.create_tensor(m.tn(LLM_TENSOR_FFN_UP_EXPS, "weight", il), { n_embd, n_ff_exp, n_expert }, flags);
    }
    l.ffn_gate_shexp = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", il), { n_embd, n_ff_sh }, flags);
    l.ffn_up_shexp   = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", il), { n_embd, n_ff_sh }, flags);
    l.ffn_down_shexp = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il), { n_ff_sh, n_embd }, flags);
}

// Unlike the expert width, the dense width is looked up for layer il itself.
void rodiv_deepseek2_dense_tensors(rodiv_model_base & m, rodiv_layer & l, int il, int flags) {
    const int64_t n_embd = m.hparams.n_embd;
    const int64_t n_ff   = m.hparams.n_ff(uint32_t(il));
    l.ffn_gate = m.create_tensor(m.tn(LLM_TENSOR_FFN_GATE, "weight", il), { n_embd, n_ff }, flags);
    l.ffn_up   = m.create_tensor(m.tn(LLM_TENSOR_FFN_UP, "weight", il), { n_embd, n_ff }, flags);
    l.ffn_down = m.create_tensor(m.tn(LLM_TENSOR_FFN_DOWN, "weight", il), { n_ff, n_embd }, flags);
}

// The attention half of layer il: the norm, the query (plain or through
// its low-rank pair), the compressed key/value row and its expansion (the
// absorbed pair under latent attention, else one matrix), the output.
void rodiv_deepseek2_attn_tensors(rodiv_model_base & m, rodiv_layer & l, int il, int f) {
    const auto &  hp        = m.hparams;
    const int64_t n_embd    = hp.n_embd;
    const int64_t n_head    = hp.n_head(0);
    const int64_t n_rot     = hp.n_rot;
    const int64_t n_lora_q  = hp.n_lora_q;
    const int64_t n_lora_kv = hp.n_lora_kv;
    const int64_t head_k    = hp.n_embd_head_k_mla();
    const int64_t head_v    = hp.n_embd_head_v_mla();
    // The part of a key head that carries no position. A head of 192 with n_rot 64 leaves 128. The
    // loaders refuse a result below 1 before calling this function, since it becomes a tensor
    // dimension.
    const int64_t nope      = head_k - n_rot;
    l.attn_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, f);
    if (n_lora_q != 0) {
        l.attn_q_a_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_Q_A_NORM, "weight", il), { n_lora_q }, f);
    }
    l.attn_kv_a_norm = m.create_tensor(m.tn(LLM_TENSOR_ATTN_KV_A_NORM, "weight", il), { n_lora_kv }, f);
    // Must test the same condition as the norm above: the norm sits between wq_a and wq_b and has
    // no use with the plain matrix.
    if (n_lora_q != 0) {
        l.wq_a = m.create_tensor(m.tn(LLM_TENSOR_ATTN_Q_A, "weight", il), { n_embd, n_lora_q }, f);
        l.wq_b = m.create_tensor(m.tn(LLM_TENSOR_ATTN_Q_B, "weight", il), { n_lora_q, n_head * head_k }, f);
    } else {
        l.wq = m.create_tensor(m.tn(LLM_TENSOR_ATTN_Q, "weight", il), { n_embd, n_head * head_k }, f);
    }
    // One projection yields both the compressed row and the rotary key, which the heads share: a
    // rank of 512 with n_rot 64 gives 576 values per token.
    l.wkv_a_mqa = m.create_tensor(m.tn(LLM_TENSOR_ATTN_KV_A_MQA, "weight", il), { n_embd, n_lora_kv + n_rot }, f);
    if (hp.is_mla()) {
        // The two matrices run in opposite directions. wk_b takes the position-free part of a
        // query into the latent space, so its input width is nope, while wv_b expands a latent row
        // into value heads, so its input width is n_lora_kv.
        l.wk_b = m.create_tensor(m.tn(LLM_TENSOR_ATTN_K_B, "weight", il), { nope, n_lora_kv, n_head }, f);
        l.wv_b = m.create_tensor(m.tn(LLM_TENSOR_ATTN_V_B, "weight", il), { n_lora_kv, head_v, n_head }, f);
    } else {
        // Keys and values of every head come out of one product, so its output is n_head times
        // both widths. Only the position-free key part is included, as the rotary part comes
        // straight from wkv_a_mqa.
        l.wkv_b = m.create_tensor(m.tn(LLM_TENSOR_ATTN_KV_B, "weight", il), { n_lora_kv, n_head * (nope + head_v) }, f);
    }
    l.wo = m.create_tensor(m.tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_head * head_v, n_embd }, f);
}

void rodiv_deepseek2_ffn_tensors(rodiv_model_base & m, rodiv_layer & l, int il, int f, bool & checked, bool merged) {
    const auto & hp = m.hparams;
    l.ffn_norm      = m.create_tensor(m.tn(LLM_TENSOR_FFN_NORM, "weight", il), { hp.n_embd }, f);
    // n_layer_dense_lead is compared with the absolute index, NextN blocks included, so a lead
    // longer than the trunk would give such a block dense tensors. graph_mtp refuses that case.
    if (il < int(hp.n_layer_dense_lead)) {
        rodiv_deepseek2_dense_tensors(m, l, il, f);
    } else {
        rodiv_deepseek2_expert_tensors(m, l, il, f, checked, merged);
    }
    if (il >= int(hp.n_layer())) {
        rodiv_nextn_block_tensors(m, l, il, f);
    }
}

void rodiv_deepseek2_model_tensors(rodiv_model_base & m) {
    const int64_t n_embd  = m.hparams.n_embd;
    const int64_t n_vocab = m.vocab.n_tokens();
    m.tok_embd    = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    m.output_norm = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    m.output      = m.create_tensor(m.tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, m.TENSOR_NOT_REQUIRED);
    // The token embedding has already been created under this name, so the second request carries
    // TENSOR_DUPLICATED to make it serve as the output matrix too.
    if (!m.output) {
        m.output = m.create_tensor(m.tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, m.TENSOR_DUPLICATED);
    }
}

void rodiv_model_deepseek2::load_arch_tensors(rodiv_model_loader & ml) {
    require_whole_stage();
    const auto & hp  = hparams;
    const bool   mla = hp.is_mla();
    // the widths the graph and the cache rows are built from, checked before
    // any tensor so that a file breaking them fails its load
    const int64_t n_embd_head_qk_nope = int64_t(hp.n_embd_head_k_mla()) - int64_t(hp.n_rot);
    RODIV_LOAD_CHECK(n_embd_head_qk_nope >= 1);
    if (mla) {
        // one latent key head per token: the latent and its rotary part
        RODIV_LOAD_CHECK(hp.n_head_kv(0) == 1);
        // The cache stores latent rows in place of per-head keys and values, so the general head
        // sizes must describe those rows: rank 512 and n_rot 64 require a key width of 576 and a
        // value width of 512.
        RODIV_LOAD_CHECK(hp.n_embd_head_k == hp.n_lora_kv + hp.n_rot);
        RODIV_LOAD_CHECK(hp.n_embd_head_v == hp.n_lora_kv);
    } else {
        // The expanded form gives every query head its own key and value head; wkv_b has no layout
        // for heads shared between queries.
        RODIV_LOAD_CHECK(hp.n_head_kv(0) == hp.n_head(0));
    }

    rodiv_deepseek2_model_tensors(*this);
    // Two flag sets packed in one integer: the low 32 bits apply to trunk layers, the high 32 bits
    // to NextN blocks.
    const uint64_t fl       = nextn_flags(ml, LLM_TENSOR_ATTN_NORM);
    bool           checked  = false;
    for (int il = 0; il < int(hp.n_layer_all); ++il) {
        const bool    nextn = il >= int(hp.n_layer());
        const int     f     = int(nextn ? fl >> 32 : fl & 0xffffffffu);
        rodiv_layer & l     = layers[size_t(il)];
        rodiv_deepseek2_attn_tensors(*this, l, il, f);
        rodiv_deepseek2_ffn_tensors(*this, l, il, f, checked, true);
    }
}

void rodiv_model_deepseek2ocr::load_arch_tensors(rodiv_model_loader & ml) {
    (void) ml;
    require_whole_stage();
    const auto &   hp          = hparams;
    const uint32_t n_embed_head = hp.n_embd / hp.n_head(0);
    const uint32_t n_embd_head_k = hp.n_embd_head_k_mla();
    const uint32_t n_embd_head_v = hp.n_embd_head_v_mla();
    // Query, key, value and output matrices are created n_embd by n_embd, which only fits when a
    // head is exactly n_embd / n_head wide, for example 1280 / 10 = 128, for keys and values
    // alike.
    RODIV_LOAD_CHECK(n_embed_head == n_embd_head_k && n_embed_head == n_embd_head_v);
    RODIV_LOAD_CHECK(hp.n_head_kv(0) == hp.n_head(0));
    const double freq_base = hp.rope_freq_base_train;
    // The graph constructor repeats this test on the context's own frequency base, which can
    // differ from the value in the file.
    RODIV_LOAD_CHECK(fabs(freq_base - 10000.0) < 1e-4);

    const int64_t n_embd = hp.n_embd;
    rodiv_deepseek2_model_tensors(*this);
    bool checked = false;
    // Stops at n_layer, so no NextN tensors are requested and plain zero flags are enough.
    for (int il = 0; il < int(hp.n_layer()); ++il) {
        rodiv_layer & l = layers[size_t(il)];
        create_tensor_qkv(l, il, n_embd, n_embd, n_embd, n_embd, 0);
        l.wo        = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", il), { n_embd, n_embd }, 0);
        l.ffn_norm  = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", il), { n_embd }, 0);
        l.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", il), { n_embd }, 0);
        if (il < int(hp.n_layer_dense_lead)) {
            rodiv_deepseek2_dense_tensors(*this, l, il, 0);
        } else {
            rodiv_deepseek2_expert_tensors(*this, l, il, 0, checked, true);
        }
    }
}

// Starts from the base parameters, then rotates the whole head and sets the scaling fields to
// neutral values, so YaRN or frequency-scaling settings in the context do not alter these
// rotations. Fields not overwritten, such as the frequency base, still come from the base class.
rodiv_rope_params rodiv_model_deepseek2ocr::get_rope_params(const rodiv_cparams & cparams, int il) const {
    rodiv_rope_params p = rodiv_model_base::get_rope_params(cparams, il);
    p.n_rot        = int32_t(hparams.n_embd_head_k_l(uint32_t(il)));
    p.n_nope       = 0;
    p.rope_type    = RODIV_ROPE_TYPE_NEOX;
    p.n_ctx_orig   = 0;
    p.freq_scale   = 1.0f;
    p.ext_factor   = 0.0f;
    p.attn_factor  = 1.0f;
    p.beta_fast    = 0.0f;
    p.beta_slow    = 0.0f;
    p.freq_factors = nullptr;
    return p;
}

// -- graphs --

struct rodiv_model_deepseek2::graph : deepseek2_graph_base {
    // Serves both model classes. The architecture is tested at run time because the OCR model
    // reaches this constructor through its own build_arch_graph.
    explicit graph(const llm_graph_params & params) : deepseek2_graph_base(params) {
        RODIV_GRAPH_CHECK(cparams.yarn_ext_factor >= 0.0f);
        const bool ocr = model.arch == LLM_ARCH_DEEPSEEK2_OCR;
        const bool mla = hparams.is_mla();

        dade_tensor * inpL       = build_inp_embd(model.tok_embd, 1.0f);
        dade_tensor * attn_scale = hparams.f_attn_temp_scale != 0.0f && !ocr ? build_inp_attn_scale() : nullptr;
        dade_tensor * inp_pos    = build_inp_pos();
        // Exactly one of the two attention inputs is created. The layer loop picks its branch from
        // the same ocr and mla values, so a change to this condition must be matched there or a
        // null input is passed on.
        llm_graph_input_attn_k *  inp_k  = mla && !ocr ? build_attn_inp_k() : nullptr;
        llm_graph_input_attn_kv * inp_kv = inp_k ? nullptr : build_attn_inp_kv();
        dade_tensor * inp_out_ids = build_inp_out_ids();
        // with unmasked NextN rows every row runs to the final norm
        const bool keep_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

        for (int il = 0; il < int(n_layer); ++il) {
            const rodiv_layer & layer = model.layers[size_t(il)];
            res->t_layer_inp[size_t(il)] = inpL;

            dade_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_norm", il);

            if (ocr) {
                const int64_t n_head   = hparams.n_head(0);
                const int64_t head     = n_embd / n_head;
                llm_graph_qkv qkv      = build_qkv(layer, cur, head, n_head, n_head, il);
                const double  freq_base = cparams.rope_freq_base;
                RODIV_GRAPH_CHECK(fabs(freq_base - 10000.0) < 1e-4);
                dade_tensor * Q = build_rope(qkv.q, inp_pos, il);
                cb(Q, "q_pe", il);
                dade_tensor * K = build_rope(qkv.k, inp_pos, il);
                cb(K, "k_pe", il);
                cur = build_attn(inp_kv, layer.wo, nullptr, layer.wo_s, Q, K, qkv.v, nullptr, nullptr, nullptr,
                                 kq_scale, il);
            } else {
                dade_tensor * q          = build_q(layer, cur, "", il);
                auto [kv_cmpr, k_pe]     = build_latent(layer, cur, inp_pos, "", il);
                cur = mla ? build_absorbed(layer, q, kv_cmpr, k_pe, inp_pos, inp_k, attn_scale, "", il)
                          : build_expanded(layer, q, kv_cmpr, k_pe, inp_pos, inp_kv, attn_scale, il);
            }
            cb(cur, "attn_out", il);

            // Rows without a requested output are dropped after the last attention, which needs
            // every token, and before the last feed-forward, which does not. Both tensors must be
            // cut alike because the residual adds them row by row: with 512 tokens and one output,
            // both go on with a single row.
            if (il == int(n_layer) - 1 && !keep_rows) {
                cur  = dade_get_rows(ctx0, cur, inp_out_ids);
                inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
            }
            inpL = build_ffn_half(layer, cur, inpL, il);
        }
        // With no layers the loop never reaches its own row selection, so it happens here.
        if (n_layer == 0 && !keep_rows) {
            inpL = dade_get_rows(ctx0, inpL, inp_out_ids);
        }

        build_head(inpL, inp_out_ids, keep_rows, false);
    }
};

struct rodiv_model_deepseek2::graph_mtp : deepseek2_graph_base {
    // Tests up front the settings and tensors the block relies on, so a model that cannot draft
    // stops with a named condition rather than on a null tensor halfway through building.
    explicit graph_mtp(const llm_graph_params & params) : deepseek2_graph_base(params) {
        RODIV_GRAPH_CHECK(hparams.n_layer_nextn > 0);
        RODIV_GRAPH_CHECK(hparams.n_layer_nextn == 1);
        RODIV_GRAPH_CHECK(hparams.is_mla());
        RODIV_GRAPH_CHECK(hparams.f_attn_temp_scale == 0.0f);
        // The block sits directly after the trunk: with 60 trunk layers it is layers[60].
        const int           il    = int(n_layer);
        const rodiv_layer & layer = model.layers[size_t(il)];
        RODIV_GRAPH_CHECK_AS(layer.nextn_eh_proj, "layer.nextn.eh_proj && \"MTP block missing nextn.eh_proj\"");
        RODIV_GRAPH_CHECK_AS(layer.nextn_enorm, "layer.nextn.enorm && \"MTP block missing nextn.enorm\"");
        RODIV_GRAPH_CHECK_AS(layer.nextn_hnorm, "layer.nextn.hnorm && \"MTP block missing nextn.hnorm\"");
        // Inside the dense lead the block would have been loaded without a router or experts,
        // which the checks below require.
        RODIV_GRAPH_CHECK((uint32_t) il >= hparams.n_layer_dense_lead);
        RODIV_GRAPH_CHECK(n_embd_head_qk_nope >= 1);
        // The draft block needs the low-rank query pair, so a model loaded with the plain query
        // matrix is refused here although the trunk graph can run it.
        RODIV_GRAPH_CHECK(hparams.n_lora_q > 0);
        RODIV_GRAPH_CHECK(layer.wq_a);
        RODIV_GRAPH_CHECK(layer.attn_q_a_norm);
        RODIV_GRAPH_CHECK(layer.wq_b);
        RODIV_GRAPH_CHECK(layer.wkv_a_mqa);
        RODIV_GRAPH_CHECK(layer.attn_kv_a_norm);
        RODIV_GRAPH_CHECK(layer.wk_b);
        const bool has_split_exps = layer.ffn_gate_exps && layer.ffn_up_exps;
        const bool has_fused_exps = layer.ffn_gate_up_exps != nullptr;
        RODIV_GRAPH_CHECK(has_split_exps || has_fused_exps);
        RODIV_GRAPH_CHECK(layer.ffn_norm);
        RODIV_GRAPH_CHECK(layer.ffn_gate_inp);
        RODIV_GRAPH_CHECK(layer.ffn_down_exps);
        RODIV_GRAPH_CHECK(layer.ffn_gate_shexp);
        RODIV_GRAPH_CHECK(layer.ffn_down_shexp);
        RODIV_GRAPH_CHECK(layer.ffn_up_shexp);
        RODIV_GRAPH_CHECK(!(ubatch).is_mixed() && "mixed token/embd ubatch is not supported here");
        dade_tensor * head_norm_w = rodiv_mtp_head_norm_w(*this, layer);
        RODIV_GRAPH_CHECK(head_norm_w);
        dade_tensor * head_s = nullptr;
        // The head lookups are only tested here; build_mtp_block receives nothing but the layer
        // index.
        dade_tensor * head_w = rodiv_mtp_head_w(*this, layer, &head_s);
        RODIV_GRAPH_CHECK(head_w);
        RODIV_GRAPH_CHECK(cparams.yarn_ext_factor >= 0.0f);

        build_mtp_block(il);
    }
};

// Graph type 3 selects the draft graph and other values the trunk. The caller receives an owning
// raw pointer and has to delete it.
llm_graph_context * rodiv_model_deepseek2::build_arch_graph(const llm_graph_params & params) const {
    if (params.gtype == llm_graph_type(3)) {
        return std::make_unique<graph_mtp>(params).release();
    }
    return std::make_unique<graph>(params).release();
}

// Ignores the graph type, so this model gets the trunk graph even when a draft graph is requested.
llm_graph_context * rodiv_model_deepseek2ocr::build_arch_graph(const llm_graph_params & params) const {
    return std::make_unique<rodiv_model_deepseek2::graph>(params).release();
}
