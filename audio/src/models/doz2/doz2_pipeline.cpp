// The song pipeline's plan and its two generation stages. The special
// tokens around the prompt's parts are pushed as ids, never encoded from
// their texts, so a lyric that spells "<abc>" stays text. The language
// model is created on the first stage that samples and kept for the
// handoff to the flow model; a semantic prefix that already fills the
// window returns without it.
#include "models/doz2/doz2_pipeline.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "framework/debug/logging.h"

namespace engine::models::doz2 {

namespace {

constexpr int32_t kCodecCount = 32768;

Doz2ArSamplingWindow window_of(int32_t begin, int32_t end, int32_t stop, const Doz2SamplingConfig & s) {
    Doz2ArSamplingWindow w;
    w.token_begin = begin;
    w.token_end = end;
    w.stop_token = stop;
    w.min_tokens = s.min_tokens;
    w.max_tokens = s.max_tokens;
    w.sampling = s;
    return w;
}

void append(std::vector<int32_t> & to, const std::vector<int32_t> & from) { to.insert(to.end(), from.begin(), from.end()); }

[[noreturn]] void not_in_this_build() {
    throw std::runtime_error("Doz2 latent synthesis is not available in this build");
}

}  // namespace

std::vector<int32_t> codec_from_semantic_tokens(const std::vector<int32_t> & tokens) {
    std::vector<int32_t> codes;
    codes.reserve(tokens.size());
    for (int32_t t : tokens) {
        const int64_t c = int64_t(t) - kDoz2SemanticFirstToken;
        if (c >= 0 && c < kCodecCount) codes.push_back(int32_t(c));
    }
    return codes;
}

std::vector<int32_t> doz2_negative_prompt(const Doz2TextTokenizer & tokenizer, Doz2CotMode cot,
                                          const std::vector<int32_t> & abc_tokens) {
    std::vector<int32_t> out = {kDoz2PromptStart};
    append(out, tokenizer.encode(cot_instruction(cot)));
    if (cot != Doz2CotMode::off) {
        out.push_back(kDoz2AbcOpen);
        append(out, abc_tokens);
        out.push_back(kDoz2AbcClose);
    }
    out.push_back(kDoz2MusicOpen);
    return out;
}

struct Doz2PipelineRuntime::Impl {
    core::ExecutionContext & context;
    std::shared_ptr<const Doz2Assets> assets;
    Doz2TextTokenizer tokenizer;
    bool allow_flash = true;
    assets::TensorStorageType model_weight_type;
    assets::TensorStorageType vae_weight_type;
    uint64_t model_weight_context_bytes = 0;
    uint64_t vae_weight_context_bytes = 0;
    uint64_t ar_prefill_graph_bytes = 0;
    uint64_t ar_decode_graph_bytes = 0;
    uint64_t nar_graph_bytes = 0;
    uint64_t vae_graph_bytes = 0;
    int64_t attention_tile_rows = 0;
    std::unique_ptr<Doz2ArRuntime> ar;
    Doz2PipelineTestHooks hooks;

    Impl(core::ExecutionContext & c, std::shared_ptr<const Doz2Assets> a)
        : context(c), assets(std::move(a)), tokenizer(assets->tokenizer_path) {}

    Doz2Plan plan(const Doz2Request & request) const;
    void generate_plan_abc(const Doz2Request & request, Doz2Plan & plan);
    Doz2SemanticResult generate_semantic(const Doz2Request & request, Doz2Plan plan);

    void ensure_ar() {
        if (ar) return;
        const auto start = std::chrono::steady_clock::now();
        ar = hooks.make_ar ? hooks.make_ar()
                           : std::make_unique<Doz2ArRuntime>(context, assets, model_weight_type,
                                                             model_weight_context_bytes, ar_prefill_graph_bytes,
                                                             ar_decode_graph_bytes);
        debug::timing_log_scalar("doz2.ar.init_ms", debug::ms_since(start));
    }
    [[noreturn]] void ensure_nar() { not_in_this_build(); }
    [[noreturn]] void ensure_vae() { not_in_this_build(); }
};

Doz2Plan Doz2PipelineRuntime::Impl::plan(const Doz2Request & request) const {
    Doz2Plan p;
    p.cot = request.cot;
    if (!request.abc.empty()) {
        p.abc = request.abc;
        p.abc_tokens = tokenizer.encode(request.abc);
    }
    const std::string text = std::string(cot_instruction(request.cot)) + "\n[Tags]\n" + request.style +
                             "\n[Lyrics]\n" + request.lyrics + "\n";
    std::vector<int32_t> tokens = {kDoz2PromptStart};
    append(tokens, tokenizer.encode(text));
    tokens.push_back(kDoz2AbcOpen);
    if (request.cot == Doz2CotMode::off) {
        tokens.push_back(kDoz2AbcClose);
        tokens.push_back(kDoz2MusicOpen);
    } else {
        append(tokens, p.abc_tokens);
        if (!request.abc.empty()) {
            tokens.push_back(kDoz2AbcClose);
            tokens.push_back(kDoz2MusicOpen);
        }
    }
    p.prompt_tokens = std::move(tokens);
    return p;
}

void Doz2PipelineRuntime::Impl::generate_plan_abc(const Doz2Request & request, Doz2Plan & plan) {
    if (request.cot == Doz2CotMode::off || !request.abc.empty()) return;
    ensure_ar();
    const auto start = std::chrono::steady_clock::now();
    const Doz2SamplingConfig & s = request.generation.abc;
    plan.abc_tokens = ar->generate(plan.prompt_tokens, window_of(0, kDoz2FirstSpecialToken, kDoz2AbcClose, s),
                                   request.seed, {});
    debug::timing_log_scalar("doz2.semantic.abc_generate_ms", debug::ms_since(start));
    plan.abc_truncated = int64_t(plan.abc_tokens.size()) >= s.max_tokens;
    append(plan.prompt_tokens, plan.abc_tokens);
    plan.prompt_tokens.push_back(kDoz2AbcClose);
    plan.prompt_tokens.push_back(kDoz2MusicOpen);
    debug::timing_log_scalar("doz2.semantic.abc_generated_tokens", uint64_t(plan.abc_tokens.size()));
    debug::timing_log_scalar("doz2.semantic.abc_truncated", plan.abc_truncated);
    ar->release_runtime_graphs();
}

Doz2SemanticResult Doz2PipelineRuntime::Impl::generate_semantic(const Doz2Request & request, Doz2Plan plan) {
    Doz2SemanticResult result;
    result.plan = std::move(plan);
    generate_plan_abc(request, result.plan);
    std::vector<int32_t> forced;
    forced.reserve(request.semantic_prefix.size());
    for (int32_t c : request.semantic_prefix) {
        if (c < 0 || c >= kCodecCount) throw std::runtime_error("Doz2 semantic prefix codec index is out of range");
        forced.push_back(kDoz2SemanticFirstToken + c);
    }
    const Doz2SamplingConfig & s = request.generation.semantic;
    if (!forced.empty() && int64_t(forced.size()) >= s.max_tokens) {
        result.tokens = std::move(forced);
        result.truncated = true;
        debug::timing_log_scalar("doz2.semantic.tokens", uint64_t(result.tokens.size()));
        debug::timing_log_scalar("doz2.semantic.truncated", true);
        return result;
    }
    ensure_ar();
    const std::vector<int32_t> negative = doz2_negative_prompt(tokenizer, request.cot, result.plan.abc_tokens);
    result.tokens = ar->generate_cfg(result.plan.prompt_tokens, negative,
                                     window_of(kDoz2SemanticFirstToken, kDoz2SemanticEndToken, kDoz2MusicClose, s),
                                     request_guidance_scale(request), request.seed, forced);
    result.truncated = int64_t(result.tokens.size()) >= s.max_tokens;
    debug::timing_log_scalar("doz2.semantic.tokens", uint64_t(result.tokens.size()));
    debug::timing_log_scalar("doz2.semantic.truncated", result.truncated);
    ar->release_runtime_graphs();
    return result;
}

Doz2PipelineRuntime::Doz2PipelineRuntime(core::ExecutionContext & context, std::shared_ptr<const Doz2Assets> assets,
                                         assets::TensorStorageType model_weight_type,
                                         assets::TensorStorageType vae_weight_type, uint64_t model_weight_context_bytes,
                                         uint64_t vae_weight_context_bytes, uint64_t ar_prefill_graph_bytes,
                                         uint64_t ar_decode_graph_bytes, uint64_t nar_graph_bytes,
                                         uint64_t vae_graph_bytes, core::AttentionPreference attention,
                                         int64_t attention_tile_rows) {
    if (!assets) throw std::runtime_error("Doz2 pipeline requires assets");
    auto m = std::make_unique<Impl>(context, std::move(assets));
    m->model_weight_type = model_weight_type;
    m->vae_weight_type = vae_weight_type;
    m->model_weight_context_bytes = model_weight_context_bytes;
    m->vae_weight_context_bytes = vae_weight_context_bytes;
    m->ar_prefill_graph_bytes = ar_prefill_graph_bytes;
    m->ar_decode_graph_bytes = ar_decode_graph_bytes;
    m->nar_graph_bytes = nar_graph_bytes;
    m->vae_graph_bytes = vae_graph_bytes;
    m->attention_tile_rows = attention_tile_rows;
    m->allow_flash = core::resolve_flash_attention(context.backend(), m->assets->model.head_dim, attention);
    if (attention == core::AttentionPreference::automatic && m->allow_flash &&
        core::vulkan_device_is_intel(context.backend())) {
        m->allow_flash = false;
    }
    debug::trace_log_scalar("doz2.attention.allow_flash", m->allow_flash);
    impl_ = std::move(m);
}

Doz2PipelineRuntime::~Doz2PipelineRuntime() {
    if (!impl_) return;
    impl_->ar.reset();
}

Doz2Plan Doz2PipelineRuntime::plan(const Doz2Request & request) const { return impl_->plan(request); }

Doz2SemanticResult Doz2PipelineRuntime::generate_semantic(const Doz2Request & request, Doz2Plan plan) {
    return impl_->generate_semantic(request, std::move(plan));
}

std::vector<float> Doz2PipelineRuntime::synthesize_latents(const Doz2SemanticResult &, const Doz2GenerationConfig &,
                                                           uint64_t) {
    impl_->ensure_nar();
}

runtime::AudioBuffer Doz2PipelineRuntime::decode_audio(const std::vector<float> &, int64_t) { impl_->ensure_vae(); }

void Doz2PipelineRuntime::release_runtime_graphs() {
    if (impl_->ar) impl_->ar->release_runtime_graphs();
}

bool Doz2PipelineRuntime::allow_flash() const { return impl_->allow_flash; }

void Doz2PipelineRuntime::set_test_hooks(Doz2PipelineTestHooks hooks) { impl_->hooks = std::move(hooks); }

}  // namespace engine::models::doz2
