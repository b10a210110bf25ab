// The song language model's generation loops. Construction binds the
// embedding and decoder layers; the first generation binds the final norm
// and the output projection into a second store and makes the two head
// views, all committed together once every piece exists, so a failure
// leaves nothing half built. Each head gets its own causal decode runtime
// when first asked for. A plain generation prefills into a decode cache of
// at most 5120 steps past its sequence and re-prefills prefix and output
// when the cache is full; a guided one prefills both prompts, joins their
// states into one two-row batch and decodes both rows in one step per token.
#include "models/doz2/doz2_ar_runtime.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "framework/debug/logging.h"
#include "framework/modules/binding.h"
#include "models/doz2/doz2_ar_runtime_impl.h"

namespace engine::models::doz2 {

using core::TensorShape;
using core::TensorValue;
using modules::QwenCausalDecodeRuntime;
using modules::QwenCausalDecodeRuntimeConfig;

namespace {

constexpr int32_t kAbcTokenEnd = 151643;  // the first special token
// These index the weights, configs and decoders arrays alike. The logits sizes in the constructor
// are listed in the same order, so the enum's order and that list must change together.
constexpr size_t kFull = size_t(Doz2Head::full), kAbc = size_t(Doz2Head::abc), kSemantic = size_t(Doz2Head::semantic);

// The default, the full head with the plain sampler, is the fallback for every window that matches
// neither special case.
struct HeadChoice {
    Doz2Head head = Doz2Head::full;
    bool semantic_sampler = false;
};

// A reduced head computes only a slice of the vocabulary's logits, so it is chosen only when range
// and stop token match exactly. A window from 0 to 1000 gets the full head, and so does the
// semantic range with a different stop token.
HeadChoice select_head(const Doz2ArSamplingWindow & w) {
    if (w.token_begin == kDoz2SemanticFirstToken && w.token_end == kDoz2SemanticEndToken) {
        if (w.stop_token == kDoz2SemanticStopToken) return {Doz2Head::semantic, true};
        return {};
    }
    if (w.token_begin == 0 && w.token_end == kAbcTokenEnd && w.stop_token == kDoz2AbcStopToken) {
        return {Doz2Head::abc, false};
    }
    return {};
}

// The history passed in is the output so far, forced tokens included but the prompt left out. The
// logits go in as a mutable reference, so a caller must not count on their values afterwards.
int32_t sample_with(const HeadChoice & h, std::vector<float> & logits, const std::vector<int32_t> & history,
                    const Doz2ArSamplingWindow & window, std::mt19937 & rng, Doz2SamplerScratch & scratch) {
    return h.semantic_sampler ? sample_semantic_token(logits, history, window, rng, scratch)
                              : sample_token(logits, history, window, rng, scratch);
}

template <typename T>
std::vector<T> joined(const std::vector<T> & a, const std::vector<T> & b) {
    std::vector<T> out;
    out.reserve(a.size() + b.size());
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The two prefills' states as rows 0 (positive) and 1 (negative) of one
// batch, each row with its own step count.
runtime::TransformerBatchedKVState batched_state(const runtime::TransformerKVState & pos,
                                                 const runtime::TransformerKVState & neg) {
    if (pos.layers.size() != neg.layers.size()) throw std::runtime_error("Doz2 CFG batched state layer count mismatch");
    // Layer 0 sets the step count of each row, and every other layer must agree with it below.
    // Refusing zero here also protects the divisions by U and N.
    const int64_t U = pos.layers.empty() ? 0 : pos.layers[0].valid_steps;
    const int64_t N = neg.layers.empty() ? 0 : neg.layers[0].valid_steps;
    if (U <= 0 || N <= 0) throw std::runtime_error("Doz2 CFG batched state requires non-empty prefix states");
    runtime::TransformerBatchedKVState s;
    s.batch_size = 2;
    s.current_end = std::max(pos.current_end, neg.current_end);
    // The rows keep their own end positions, since the two prompts may differ in length; the
    // shared value is the larger one.
    s.current_end_by_batch = {pos.current_end, neg.current_end};
    s.valid_steps_by_batch = {U, N};
    for (size_t i = 0; i < pos.layers.size(); i++) {
        const runtime::KVLayerState & p = pos.layers[i];
        const runtime::KVLayerState & n = neg.layers[i];
        if (p.valid_steps != U || n.valid_steps != N || p.keys.size() != p.values.size() ||
            n.keys.size() != n.values.size()) {
            throw std::runtime_error("Doz2 CFG batched state source shape mismatch");
        }
        if (p.keys.size() % size_t(U) != 0 || n.keys.size() % size_t(N) != 0) {
            throw std::runtime_error("Doz2 CFG batched state source step shape mismatch");
        }
        // The number of floats per step must be equal in both rows, or they could not share one
        // batch. The step counts themselves may differ.
        if (p.keys.size() / size_t(U) != n.keys.size() / size_t(N)) {
            throw std::runtime_error("Doz2 CFG batched state row size mismatch");
        }
        runtime::BatchedKVLayerState l;
        // The rows are packed without padding. With U = 3, N = 5 and 4 floats per step, the joined
        // keys hold 12 + 20 = 32 floats and row 1 starts at float 12, not at 20, although
        // valid_steps is 5. Finding row 1 therefore takes valid_steps_by_batch.
        l.valid_steps = std::max(U, N);
        l.keys = joined(p.keys, n.keys);
        l.values = joined(p.values, n.values);
        s.layers.push_back(std::move(l));
    }
    return s;
}

}  // namespace

// All three heads share this configuration apart from logits_size, where zero or less stands for
// the whole vocabulary. For a reduced head it must equal the row count of the lm_head view bound
// to the same index.
QwenCausalDecodeRuntimeConfig make_runtime_config(const Doz2ModelConfig & m, core::BackendType backend,
                                                  uint64_t prefill_arena, uint64_t decode_arena, int64_t logits_size) {
    QwenCausalDecodeRuntimeConfig c;
    c.name = "doz2.ar";
    modules::QwenDecoderStackConfig & s = c.decoder.stack;
    s.hidden_size = m.hidden_size;
    s.num_attention_heads = m.num_attention_heads;
    s.num_key_value_heads = m.num_key_value_heads;
    s.head_dim = m.head_dim;
    s.intermediate_size = m.intermediate_size;
    s.layers = m.num_hidden_layers;
    s.rms_norm_eps = m.rms_norm_eps;
    s.rope_theta = m.rope_theta;
    s.rope_mode = 2;
    s.use_qk_norm = true;
    s.prefill_attention = modules::QwenAttentionKernel::FlashDirect;
    s.decode_attention = modules::QwenAttentionKernel::FlashDirect;
    s.static_cache_update = modules::QwenStaticCacheUpdate::DirectSetRows;
    s.mixed_precision_cache = 1;
    c.decoder.logits_size = logits_size > 0 ? logits_size : m.vocab_size;
    // The generation loops sample their first token from the prefill's logits, so only the last
    // position is wanted.
    c.decoder.output_steps = modules::QwenHiddenOutputSteps::LastStep;
    // The decode cache holds 16-bit floats on these three backends and 32-bit floats on any other,
    // the CPU included.
    const bool gpu = backend == core::BackendType::cuda || backend == core::BackendType::hip ||
                     backend == core::BackendType::vulkan;
    c.decoder.static_cache_type = gpu ? DADE_TYPE_F16 : DADE_TYPE_F32;
    c.prefill_graph_arena_bytes = prefill_arena;
    c.decode_graph_arena_bytes = decode_arena;
    c.output = modules::QwenCausalDecodeOutput::Logits;
    c.readback_rounding_type = DADE_TYPE_BF16;
    c.readback_rounding = true;
    return c;
}

// Makes a window onto consecutive rows of a weight without copying them, so the weight's store
// must outlive the view. first_row 2 with rows 3 needs a weight of at least 5 rows, and the column
// count must match in full.
TensorValue view_linear_rows(dade_context * ctx, const TensorValue & weight, int64_t first_row, int64_t rows,
                             int64_t columns, const char * label) {
    const dade_tensor * t = weight.tensor;
    if (ctx == nullptr || t == nullptr || weight.shape.rank != 2 || first_row < 0 || rows < 1 ||
        weight.shape.dims[0] < first_row + rows || weight.shape.dims[1] != columns) {
        throw std::runtime_error(std::string("Doz2 ") + label + " weight view is invalid");
    }
    // The tensor library takes the innermost dimension first, hence columns before rows, while
    // TensorShape is outermost first. The offset is in bytes and uses the tensor's own row stride,
    // so it does not depend on the element type.
    dade_tensor * v = dade_view_2d(ctx, weight.tensor, columns, rows, t->nb[1], size_t(first_row) * t->nb[1]);
    return core::wrap_tensor(v, TensorShape::from_dims({rows, columns}), weight.type);
}

// Members are released from user to used: graphs and decoders first, then the weight handles they
// were built from, then the head views, and only after those the store whose memory the views look
// into.
Doz2ArRuntime::Impl::~Impl() {
    prefix_graph.reset();
    for (auto & d : decoders) d.reset();
    for (auto & w : weights) w = {};
    for (auto & c : configs) c = {};
    view_context.reset();
    generation_store.reset();
    main_store.reset();
    assets.reset();
}

// Valid ids run from 0 to V - 1; an empty list passes, so callers that need tokens must check for
// that themselves.
void Doz2ArRuntime::Impl::check_vocabulary(const std::vector<int32_t> & tokens, const char * what) const {
    const int64_t V = model().vocab_size;
    for (int32_t t : tokens) {
        if (t < 0 || t >= V) {
            throw std::runtime_error(std::string("Doz2 AR ") + what + " token id " + std::to_string(t) +
                                     " is outside the vocabulary of " + std::to_string(V));
        }
    }
}

// The caches are sized from these, so an unbounded max_tokens must never
// reach them. max_tokens is not negative here: the forced-token check
// before it refuses that.
void Doz2ArRuntime::Impl::check_positions(int64_t prompt, int64_t max_tokens) const {
    const int64_t limit = model().max_position_embeddings;
    // The limit is tested by subtraction so that the sum cannot overflow: max_tokens is known to
    // fit before it is taken from the limit. With a limit of 100 and max_tokens 30, a prompt of 70
    // passes and one of 71 is refused. For the same reason the message prints the two numbers
    // unadded when max_tokens alone is too large.
    if (max_tokens > limit || prompt > limit - max_tokens) {
        const std::string n = max_tokens > limit ? std::to_string(prompt) + " + " + std::to_string(max_tokens)
                                                 : std::to_string(prompt + max_tokens);
        throw std::runtime_error("Doz2 AR prompt plus max_tokens exceeds max_position_embeddings (" + n + " > " +
                                 std::to_string(limit) + ")");
    }
}

// Works on locals until the commit at the end. A throw before that destroys the views first and
// then the store they look into, and the next generation starts the load afresh.
void Doz2ArRuntime::Impl::load_generation_weights() {
    const Doz2ModelConfig & m = model();
    const assets::TensorSourcePtr & source = assets->model_weights;
    auto store = std::make_shared<core::BackendWeightStore>(context.backend(), context.backend_type(),
                                                            "doz2.ar.generation.weights", size_t(64) << 20);
    const modules::NormWeights norm = modules::binding::norm_weight_from_source(*store, source, "model.norm",
                                                                                m.hidden_size);
    const modules::LinearWeights head = modules::binding::linear_from_source(*store, source, "lm_head", storage,
                                                                             m.vocab_size, m.hidden_size, false);
    store->upload();
    // The context holds only tensor records, and two views are made in it. A hook value of zero
    // skips the creation and so takes the failure path below.
    const size_t records = hooks.view_context_records;
    Doz2DadeContext views(records == 0 ? nullptr
                                       : dade_init({records * dade_tensor_overhead(), nullptr, true}));
    if (!views) throw std::runtime_error("failed to initialize Doz2 AR generation weight views");
    const TensorValue abc = view_linear_rows(views.get(), head.weight, 0, kDoz2AbcHeadRows, m.hidden_size, "ABC lm_head");
    const TensorValue semantic = view_linear_rows(views.get(), head.weight, kDoz2SemanticHeadFirstRow,
                                                  kDoz2SemanticHeadRows, m.hidden_size, "semantic lm_head");
    // Everything exists: commit.
    weights[kFull].final_norm = norm;
    weights[kFull].lm_head = head;
    // The reduced heads copy the full entry only after its norm and head are set, so they share
    // the embedding, the layers and the final norm, and then replace just the projection. Neither
    // projection has a bias.
    weights[kAbc] = weights[kFull];
    weights[kAbc].lm_head = modules::LinearWeights{abc, std::nullopt};
    weights[kSemantic] = weights[kFull];
    weights[kSemantic].lm_head = modules::LinearWeights{semantic, std::nullopt};
    // A set generation_store is what ensure_generation_runtime takes as loaded, so it is assigned
    // only after all weight entries. If a copy above throws, the next call loads again and
    // overwrites them.
    generation_store = std::move(store);
    view_context = std::move(views);
}

// The first call for any head loads the shared norm and projection; later heads only add their own
// decoder. Configuration, weights and decoder are all picked by the same index. A decoder is kept
// once made, so a throw in its construction leaves the slot empty for another try.
QwenCausalDecodeRuntime & Doz2ArRuntime::Impl::ensure_generation_runtime(Doz2Head head) {
    const size_t h = size_t(head);
    if (decoders[h]) return *decoders[h];
    const auto start = std::chrono::steady_clock::now();
    if (!generation_store) load_generation_weights();
    decoders[h] = std::make_unique<QwenCausalDecodeRuntime>(context, configs[h], weights[h]);
    debug::timing_log_scalar("doz2.ar.ensure_generation_ms", debug::ms_since(start));
    return *decoders[h];
}

// Binds the embedding and the decoder layers into the full head's entry only; the other two
// entries receive them as copies when the generation weights load. Everything is built in a local
// Impl that is handed over at the very end.
Doz2ArRuntime::Doz2ArRuntime(core::ExecutionContext & context, std::shared_ptr<const Doz2Assets> assets,
                             assets::TensorStorageType storage, uint64_t weight_context_bytes,
                             uint64_t prefill_arena_bytes, uint64_t decode_arena_bytes) {
    if (!assets) throw std::runtime_error("Doz2 AR runtime requires assets");
    if (!assets->model_weights) throw std::runtime_error("Doz2 AR runtime requires model weights");
    auto impl = std::make_unique<Impl>(context, std::move(assets));
    Impl & m = *impl;
    m.storage = storage;
    const Doz2ModelConfig & c = m.model();
    const assets::TensorSourcePtr & source = m.assets->model_weights;
    m.main_store = std::make_shared<core::BackendWeightStore>(context.backend(), context.backend_type(),
                                                              "doz2.ar.weights", size_t(weight_context_bytes));
    core::BackendWeightStore & store = *m.main_store;
    // The attention width comes from heads times head_dim and need not equal the hidden size. With
    // 4 heads of 32 and 2 key-value heads, Q is 128 and KV is 64, and o_proj maps Q back to H. The
    // query and key norms act on a single head, hence their size head_dim.
    const int64_t H = c.hidden_size, Q = c.num_attention_heads * c.head_dim, KV = c.num_key_value_heads * c.head_dim;
    const int64_t I = c.intermediate_size;
    modules::QwenCausalDecodeRuntimeWeights & full = m.weights[kFull];
    full.token_embedding = store.load_tensor(source, "model.embed_tokens.weight", storage, {c.vocab_size, H});
    for (int64_t i = 0; i < c.num_hidden_layers; i++) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        modules::QwenDecoderLayerWeights l;
        l.input_layernorm = modules::binding::norm_weight_from_source(store, source, p + "input_layernorm", H);
        auto & a = l.self_attention;
        a.q_proj.weight = store.load_tensor(source, p + "self_attn.q_proj.weight", storage, {Q, H});
        a.k_proj.weight = store.load_tensor(source, p + "self_attn.k_proj.weight", storage, {KV, H});
        a.v_proj.weight = store.load_tensor(source, p + "self_attn.v_proj.weight", storage, {KV, H});
        a.o_proj.weight = store.load_tensor(source, p + "self_attn.o_proj.weight", storage, {H, Q});
        a.q_norm = modules::binding::norm_weight_from_source(store, source, p + "self_attn.q_norm", c.head_dim);
        a.k_norm = modules::binding::norm_weight_from_source(store, source, p + "self_attn.k_norm", c.head_dim);
        l.post_attention_layernorm =
            modules::binding::norm_weight_from_source(store, source, p + "post_attention_layernorm", H);
        l.mlp.gate_proj = modules::binding::linear_from_source(store, source, p + "mlp.gate_proj", storage, I, H, false);
        l.mlp.up_proj = modules::binding::linear_from_source(store, source, p + "mlp.up_proj", storage, I, H, false);
        l.mlp.down_proj = modules::binding::linear_from_source(store, source, p + "mlp.down_proj", storage, H, I, false);
        full.layers.push_back(std::move(l));
    }
    // Every tensor of this store is registered by now; the final norm and the projection get a
    // store of their own later.
    store.upload();
    // Zero makes the full head use the whole vocabulary.
    const int64_t sizes[3] = {0, kDoz2AbcHeadRows, kDoz2SemanticHeadRows};
    for (size_t h = 0; h < 3; h++) {
        m.configs[h] = make_runtime_config(c, context.backend_type(), prefill_arena_bytes, decode_arena_bytes, sizes[h]);
    }
    impl_ = std::move(impl);
}

Doz2ArRuntime::~Doz2ArRuntime() = default;

// Replaces all hooks together. The view record count matters only until the generation weights are
// loaded, while the refill step count is read again at each prefill.
void Doz2ArRuntime::set_test_hooks(Doz2ArTestHooks hooks) { impl_->hooks = std::move(hooks); }

// Forced tokens open the output and count towards max_tokens, as if they had been sampled. The
// result holds them and the sampled tokens, without the prefix and without the stop token. All
// input is checked before any weight is loaded or cache sized.
std::vector<int32_t> Doz2ArRuntime::Impl::generate(const std::vector<int32_t> & prefix,
                                                   const Doz2ArSamplingWindow & window, uint64_t seed,
                                                   const std::vector<int32_t> & forced) {
    Impl & m = *this;
    if (prefix.empty()) throw std::runtime_error("Doz2 AR prefix must not be empty");
    // Since a size is never below zero, this also refuses a negative max_tokens, even with no
    // forced tokens.
    if (int64_t(forced.size()) > window.max_tokens) {
        throw std::runtime_error("Doz2 AR forced tokens exceed the sampling window");
    }
    m.check_vocabulary(prefix, "prefix");
    m.check_vocabulary(forced, "forced");
    m.check_positions(int64_t(prefix.size()), window.max_tokens);
    const HeadChoice choice = select_head(window);
    const auto total = std::chrono::steady_clock::now();
    QwenCausalDecodeRuntime & rt = m.ensure_generation_runtime(choice.head);
    debug::timing_log_scalar("doz2.ar.generate.prefix_tokens", uint64_t(prefix.size()));

    std::vector<int32_t> output = forced;
    std::vector<int32_t> sequence = prefix;
    if (!forced.empty()) {
        sequence = joined(prefix, forced);
        debug::timing_log_scalar("doz2.ar.generate.forced_tokens", uint64_t(forced.size()));
    }
    const int64_t max_tokens = window.max_tokens;
    // output is captured by reference, so a refill asks only for the tokens still missing. With a
    // prefix of 100, max_tokens 6000 and refill_steps 5120, the first cache has 100 + 5120 = 5220
    // steps. It is full when token 5121 has been sampled; the refill then prefills 5221 tokens and
    // asks for 5221 + min(879, 5120) = 6100 steps, enough to finish.
    const auto capacity = [&](const std::vector<int32_t> & seq) {
        return int64_t(seq.size()) + std::min(max_tokens - int64_t(output.size()), m.hooks.refill_steps);
    };
    auto started = std::chrono::steady_clock::now();
    modules::QwenCausalDecodeStepResult step;
    step.logits = rt.prefill_tokens_into_decode_cache(sequence, capacity(sequence)).logits;
    debug::timing_log_scalar("doz2.ar.generate.prefill_ms", debug::ms_since(started));

    // Only the low 32 bits of the seed count: 1 and 4294967297 give the same sequence.
    std::mt19937 rng(uint32_t(seed & 0xFFFFFFFFu));
    Doz2SamplerScratch scratch;
    double sample_ms = 0.0, decode_ms = 0.0, refill_ms = 0.0;
    int64_t refills = 0;
    // When the forced tokens already fill max_tokens the loop does not run, and they are returned
    // as they came.
    while (int64_t(output.size()) < max_tokens) {
        // The hook runs ahead of sampling because the sampler gets the logits as a mutable
        // reference.
        if (m.hooks.on_step_logits) m.hooks.on_step_logits(step.logits);
        started = std::chrono::steady_clock::now();
        const int32_t token = sample_with(choice, step.logits, output, window, rng, scratch);
        sample_ms += debug::ms_since(started);
        if (token == window.stop_token) break;
        output.push_back(token);
        // The last token is not decoded, since nobody would sample from the logits it yields.
        if (int64_t(output.size()) >= max_tokens) break;
        started = std::chrono::steady_clock::now();
        // Both branches leave in step.logits the prediction that follows the new token. In the
        // refill the token is already part of output, so the prefill takes it in and no separate
        // decode step is due. The generator and the history carry on unchanged across a refill.
        if (rt.decode_valid_steps() < rt.decode_cache_steps()) {
            rt.decode_token_into(token, step);
            decode_ms += debug::ms_since(started);
        } else {
            sequence = joined(prefix, output);
            step.logits = rt.prefill_tokens_into_decode_cache(sequence, capacity(sequence)).logits;
            refill_ms += debug::ms_since(started);
            refills++;
        }
    }
    debug::timing_log_scalar("doz2.ar.generate.sample_ms", sample_ms);
    debug::timing_log_scalar("doz2.ar.generate.decode_ms", decode_ms);
    debug::timing_log_scalar("doz2.ar.generate.refill_prefill_ms", refill_ms);
    debug::timing_log_scalar("doz2.ar.generate.refill_count", refills);
    debug::timing_log_scalar("doz2.ar.generate.emitted_tokens", uint64_t(output.size()));
    debug::timing_log_scalar("doz2.ar.generate.total_ms", debug::ms_since(total));
    return output;
}

std::vector<int32_t> Doz2ArRuntime::Impl::generate_cfg(const std::vector<int32_t> & positive_prefix,
                                                       const std::vector<int32_t> & negative_prefix,
                                                       const Doz2ArSamplingWindow & window, float guidance_scale,
                                                       uint64_t seed, const std::vector<int32_t> & forced) {
    // At scale 1 the guidance formula reduces to the positive logits, so the negative prompt has
    // no effect; it is not even checked on this path.
    if (guidance_scale == 1.0f) return generate(positive_prefix, window, seed, forced);
    Impl & m = *this;
    if (int64_t(forced.size()) > window.max_tokens) {
        throw std::runtime_error("Doz2 AR forced tokens exceed the sampling window");
    }
    m.check_vocabulary(positive_prefix, "prefix");
    m.check_vocabulary(negative_prefix, "prefix");
    m.check_vocabulary(forced, "forced");
    // Both rows share one cache, so the longer prompt decides whether the positions suffice. The
    // forced tokens are already counted within max_tokens.
    const int64_t longest = int64_t(std::max(positive_prefix.size(), negative_prefix.size()));
    m.check_positions(longest, window.max_tokens);
    const HeadChoice choice = select_head(window);
    const auto total = std::chrono::steady_clock::now();
    QwenCausalDecodeRuntime & rt = m.ensure_generation_runtime(choice.head);

    // Both rows receive the same forced tokens, so the rows differ in their prompts alone.
    const std::vector<int32_t> positive = joined(positive_prefix, forced);
    const std::vector<int32_t> negative = joined(negative_prefix, forced);
    debug::timing_log_scalar("doz2.ar.cfg.positive_prefix_tokens", uint64_t(positive.size()));
    debug::timing_log_scalar("doz2.ar.cfg.negative_prefix_tokens", uint64_t(negative.size()));
    if (!forced.empty()) debug::timing_log_scalar("doz2.ar.cfg.forced_tokens", uint64_t(forced.size()));

    auto started = std::chrono::steady_clock::now();
    // The prompts are prefilled one after the other because each has its own length; they become a
    // batch only afterwards.
    modules::QwenCausalPrefillResult pos = rt.prefill_tokens(positive);
    debug::timing_log_scalar("doz2.ar.cfg.prefill_positive_ms", debug::ms_since(started));
    started = std::chrono::steady_clock::now();
    modules::QwenCausalPrefillResult neg = rt.prefill_tokens(negative);
    debug::timing_log_scalar("doz2.ar.cfg.prefill_negative_ms", debug::ms_since(started));

    started = std::chrono::steady_clock::now();
    {
        // The joined state is a copy, so the two sources are dropped before the decode cache is
        // started, and the block's end drops the joined copy before the loop. The logits in pos
        // and neg are left alone, as the first step samples from them.
        const runtime::TransformerBatchedKVState state = batched_state(pos.kv_state, neg.kv_state);
        pos.kv_state = {};
        neg.kv_state = {};
        const int64_t steps = int64_t(std::max(positive.size(), negative.size()));
        // steps already includes the forced tokens, so they are subtracted once. Prompts of 50 and
        // 20 with 10 forced tokens and max_tokens 100 give 60 + 100 - 10 = 150 steps. This covers
        // the whole generation, which is why the loop below has no refill.
        rt.start_decode_tokens_batched(state, steps + window.max_tokens - int64_t(forced.size()));
    }
    debug::timing_log_scalar("doz2.ar.cfg.start_decode_ms", debug::ms_since(started));

    std::vector<int32_t> output = forced;
    std::mt19937 rng(uint32_t(seed & 0xFFFFFFFFu));
    Doz2SamplerScratch scratch;
    std::vector<float> positive_logits = std::move(pos.logits), negative_logits = std::move(neg.logits);
    std::vector<float> guided(positive_logits.size());
    double sample_ms = 0.0, decode_ms = 0.0;
    while (int64_t(output.size()) < window.max_tokens) {
        // The mixing loop indexes both vectors by the positive one's size, so a shorter negative
        // one would be read past its end.
        if (positive_logits.size() != negative_logits.size()) throw std::runtime_error("Doz2 CFG logits size mismatch");
        guided.resize(positive_logits.size());
        for (size_t i = 0; i < guided.size(); i++) {
            // Moves from the negative prediction towards the positive one and, above scale 1, past
            // it: with 2 and 1 at scale 3 the result is (2 - 1) * 3 + 1 = 4. Scale 0 would give
            // the negative logits alone.
            guided[i] = (positive_logits[i] - negative_logits[i]) * guidance_scale + negative_logits[i];
        }
        if (m.hooks.on_step_logits) m.hooks.on_step_logits(guided);
        started = std::chrono::steady_clock::now();
        const int32_t token = sample_with(choice, guided, output, window, rng, scratch);
        sample_ms += debug::ms_since(started);
        if (token == window.stop_token) break;
        output.push_back(token);
        if (int64_t(output.size()) >= window.max_tokens) break;
        started = std::chrono::steady_clock::now();
        // Both rows advance by the same sampled token, which keeps their continuations identical.
        const modules::QwenCausalDecodeStepResult r = rt.decode_tokens_batched({token, token});
        decode_ms += debug::ms_since(started);
        if (r.logits.size() % 2 != 0) throw std::runtime_error("Doz2 CFG batched logits shape mismatch");
        // The first half belongs to row 0, the positive prompt, following the row order set in
        // batched_state. Swapping the halves would turn the guidance around.
        const size_t half = r.logits.size() / 2;
        positive_logits.assign(r.logits.begin(), r.logits.begin() + std::ptrdiff_t(half));
        negative_logits.assign(r.logits.begin() + std::ptrdiff_t(half), r.logits.end());
    }
    debug::timing_log_scalar("doz2.ar.cfg.sample_ms", sample_ms);
    debug::timing_log_scalar("doz2.ar.cfg.decode_batched_ms", decode_ms);
    debug::timing_log_scalar("doz2.ar.cfg.emitted_tokens", uint64_t(output.size()));
    debug::timing_log_scalar("doz2.ar.cfg.total_ms", debug::ms_since(total));
    return output;
}

// The graph is tied to the number of tokens, not to their ids, so prompts of equal length reuse
// it. The returned reference holds until a call with another length or a release of the graphs.
Doz2ArRuntime::Impl::PrefixStateGraph & Doz2ArRuntime::Impl::prefix_graph_for(const std::vector<int32_t> & tokens) {
    check_vocabulary(tokens, "prefix");
    // The graph's host mask alone is P x P values: a prefix past the
    // model's positions is refused before anything is sized from it.
    const int64_t limit = model().max_position_embeddings;
    if (int64_t(tokens.size()) > limit) {
        throw std::runtime_error("Doz2 AR prefix-state tokens exceed max_position_embeddings (" +
                                 std::to_string(tokens.size()) + " > " + std::to_string(limit) + ")");
    }
    if (!prefix_graph || prefix_graph->tokens() != int64_t(tokens.size())) {
        // The old graph (and the device states that point into it) goes
        // only once the new one is whole.
        auto graph = std::make_unique<PrefixStateGraph>(*this, int64_t(tokens.size()));
        prefix_graph = std::move(graph);
    }
    return *prefix_graph;
}

// A graph arena below what the graph may need is refused under the option
// that sets it.
template <typename F>
auto arena_checked(F && f) -> decltype(f()) {
    // Only the arena error is reworded; every other exception passes through untouched. The
    // error's which field completes the option name, so "decode" would point to
    // doz2.ar_decode_graph_arena_mb.
    try {
        return f();
    } catch (const modules::QwenGraphArenaTooSmall & e) {
        throw std::runtime_error("Doz2 AR " + e.which + " graph arena of " + std::to_string(e.bytes) +
                                 " bytes is below the " + std::to_string(e.needed) + " bytes its graph may need (doz2.ar_" +
                                 e.which + "_graph_arena_mb)");
    }
}

std::vector<int32_t> Doz2ArRuntime::generate(const std::vector<int32_t> & prefix, const Doz2ArSamplingWindow & window,
                                             uint64_t seed, const std::vector<int32_t> & forced) {
    return arena_checked([&] { return impl_->generate(prefix, window, seed, forced); });
}

std::vector<int32_t> Doz2ArRuntime::generate_cfg(const std::vector<int32_t> & positive_prefix,
                                                 const std::vector<int32_t> & negative_prefix,
                                                 const Doz2ArSamplingWindow & window, float guidance_scale,
                                                 uint64_t seed, const std::vector<int32_t> & forced) {
    return arena_checked(
        [&] { return impl_->generate_cfg(positive_prefix, negative_prefix, window, guidance_scale, seed, forced); });
}

runtime::TransformerKVState Doz2ArRuntime::prefill_state(const std::vector<int32_t> & tokens) {
    return arena_checked([&] { return impl_->prefix_graph_for(tokens).run(tokens); });
}

// The returned state points into the cached prefix graph. It must be used before a prefill of
// another length replaces that graph and before release_runtime_graphs drops it.
Doz2ArDevicePrefixState Doz2ArRuntime::prefill_device_state(const std::vector<int32_t> & tokens) {
    return arena_checked([&] { return impl_->prefix_graph_for(tokens).run_device(tokens); });
}

// Frees the graphs but keeps the decoders and all weights, so a later generation does not load
// from the source again. Slots of heads not used so far are empty and are skipped.
void Doz2ArRuntime::release_runtime_graphs() {
    impl_->prefix_graph.reset();
    for (auto & d : impl_->decoders) {
        if (d) d->release_runtime_graphs();
    }
}

}  // namespace engine::models::doz2
