// The song pipeline's plan, its two generation stages, the handoff to the
// flow model, the decoding and the run that chains them. The special
// tokens around the prompt's parts are pushed as ids, never encoded from
// their texts, so a lyric that spells "<abc>" stays text. The language
// model is created on the first stage that samples and kept for the
// handoff to the flow model; a semantic prefix that already fills the
// window returns without it. Each road disposes of a component runtime as
// soon as it no longer needs it, so the language model and the flow model
// are never resident together.
#include "models/doz2/doz2_pipeline.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "framework/debug/logging.h"
#include "models/doz2/doz2_handoff.h"

namespace engine::models::doz2 {

namespace {

// Size of the codec index range. Indices run from 0 to 32767, and the same bound filters generated
// ids in codec_from_semantic_tokens and checks the caller's prefix in generate_semantic.
constexpr int32_t kCodecCount = 32768;

// Pairs one stage's token range and stop token with its sampling settings. The limits are copied
// into the window's own fields as well as travelling inside sampling, so both come from the same
// config and agree.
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

// The two arguments must be different vectors: inserting a vector's own range into itself is not
// allowed, because growth would invalidate the source iterators.
void append(std::vector<int32_t> & to, const std::vector<int32_t> & from) { to.insert(to.end(), from.begin(), from.end()); }

// "%g" keeps the trace short: 0.95f prints as 0.95, where std::to_string would give 0.950000. It
// writes at most six significant digits, so the 32-byte buffer has room for any float.
std::string general_float(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", double(v));
    return text;
}

std::string sampling_line(const Doz2SamplingConfig & s) {
    return "temperature=" + general_float(s.temperature) + " top_p=" + general_float(s.top_p) +
           " top_k=" + std::to_string(s.top_k) + " repetition_penalty=" + general_float(s.repetition_penalty) +
           " penalty_window=" + std::to_string(s.penalty_window) + " min_tokens=" + std::to_string(s.min_tokens) +
           " max_tokens=" + std::to_string(s.max_tokens);
}

void trace_request(const Doz2Request & r) {
    // The score counts as generated only when none was given and the mode plans one. This is the
    // condition under which generate_plan_abc samples, so the sampling line for the score appears
    // only on runs that use those settings.
    const bool generated_abc = r.abc.empty() && r.cot != Doz2CotMode::off;
    const char * abc = !r.abc.empty() ? "provided" : generated_abc ? "generated" : "none";
    debug::trace_log_scalar(
        "doz2.request",
        "seed=" + std::to_string(r.seed) + " cot=" + cot_mode_name(r.cot) + " stop_after=" +
            stop_after_name(r.stop_after) + " guidance_scale=" + general_float(request_guidance_scale(r)) +
            " num_inference_steps=" + std::to_string(r.generation.ode_steps) + " context=" +
            std::to_string(r.generation.context) + " abc=" + abc + " nar_noise=" +
            (r.nar_noise.empty() ? "generated" : "provided") +
            " semantic_prefix_frames=" + std::to_string(r.semantic_prefix.size()));
    if (generated_abc) debug::trace_log_scalar("doz2.sampling.abc", sampling_line(r.generation.abc));
    debug::trace_log_scalar("doz2.sampling.semantic", sampling_line(r.generation.semantic));
}

// An empty noise vector asks the flow model to draw from the seed. It is a static because callers
// receive a reference, which has to stay valid after this function returns.
const std::vector<float> & no_noise() {
    static const std::vector<float> empty;
    return empty;
}

}  // namespace

std::vector<int32_t> codec_from_semantic_tokens(const std::vector<int32_t> & tokens) {
    std::vector<int32_t> codes;
    codes.reserve(tokens.size());
    for (int32_t t : tokens) {
        // Maps a token id back to its codec index and drops whatever falls outside the range. With
        // the first semantic id at 151853, id 151858 gives 5 and 184620 gives 32767, while 151852
        // gives -1 and 184621 gives 32768, both skipped. The subtraction is done in 64 bits so
        // that no id can overflow it.
        const int64_t c = int64_t(t) - kDoz2SemanticFirstToken;
        if (c >= 0 && c < kCodecCount) codes.push_back(int32_t(c));
    }
    return codes;
}

// The tokens must be the score the conditional prompt carries, given or generated, so that
// guidance contrasts tags and lyrics and not the score. With mode off the score tokens are ignored
// and no score markers are pushed, unlike in plan, which pushes an empty pair.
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
    Doz2PipelineSettings s;
    std::unique_ptr<Doz2ArRuntime> ar;
    std::unique_ptr<Doz2NarRuntime> nar;
    std::unique_ptr<codecs::OobleckAudioVaeRuntime> vae;
    Doz2PipelineTestHooks hooks;

    // The tokenizer reads its path through the member assets, not the parameter, which has been
    // moved from by then. This relies on assets being declared before tokenizer, since members are
    // initialised in declaration order.
    Impl(core::ExecutionContext & c, std::shared_ptr<const Doz2Assets> a)
        : context(c), assets(std::move(a)), tokenizer(assets->tokenizer_path) {}

    Doz2Plan plan(const Doz2Request & request) const;
    void generate_plan_abc(const Doz2Request & request, Doz2Plan & plan);
    Doz2SemanticResult generate_semantic(const Doz2Request & request, Doz2Plan plan);

    // Does nothing while a language model is alive, so stages can call it freely and share one
    // instance. The timing therefore logs real creations only. A test hook, when set, replaces the
    // construction entirely.
    void ensure_ar() {
        if (ar) return;
        const auto start = std::chrono::steady_clock::now();
        ar = hooks.make_ar ? hooks.make_ar()
                           : std::make_unique<Doz2ArRuntime>(context, assets, s.model_weight_type,
                                                             s.model_weight_context_bytes, s.ar_prefill_graph_bytes,
                                                             s.ar_decode_graph_bytes);
        debug::timing_log_scalar("doz2.ar.init_ms", debug::ms_since(start));
    }
    void ensure_nar() {
        if (nar) return;
        const auto start = std::chrono::steady_clock::now();
        // The attention settings are read at creation, so a flow model that already exists keeps
        // the ones it was built with.
        nar = hooks.make_nar ? hooks.make_nar()
                             : std::make_unique<Doz2NarRuntime>(context, assets, s.model_weight_type,
                                                                s.model_weight_context_bytes, s.nar_graph_bytes,
                                                                allow_flash, s.attention_tile_rows);
        debug::timing_log_scalar("doz2.nar.init_ms", debug::ms_since(start));
    }
    void ensure_vae() {
        if (vae) return;
        const auto start = std::chrono::steady_clock::now();
        if (hooks.make_vae) {
            vae = hooks.make_vae();
        } else {
            codecs::OobleckAudioVaeConfig c;
            c.sample_rate = int64_t(assets->vae.sample_rate);
            c.audio_channels = assets->vae.audio_channels;
            c.channels = 64;
            c.encoder_latent_dim = assets->vae.encoder_latent_dim;
            c.latent_dim = assets->vae.latent_dim;
            // Six channel multipliers stand beside six strides, and the lists have to stay the
            // same length. The strides multiply to 2*2*4*4*5*6 = 1920 samples per latent frame.
            // decode_audio takes its ratio from the assets instead, so the two must agree for
            // tiles to line up with the decoded samples.
            c.c_mults = {1, 2, 4, 8, 16, 32};
            c.strides = {2, 2, 4, 4, 5, 6};
            c.use_snake = true;
            c.snake_logscale = true;
            c.final_tanh = false;
            c.encoder_prefix = "encoder";
            c.decoder_prefix = "decoder";
            codecs::OobleckAudioVaeRuntimeOptions o;
            o.graph_bytes = s.vae_graph_bytes;
            o.weight_context_bytes = s.vae_weight_context_bytes;
            o.weight_type = s.vae_weight_type;
            vae = std::make_unique<codecs::OobleckAudioVaeRuntime>(assets->vae_weights, context, c, o);
        }
        debug::timing_log_scalar("doz2.vae.init_ms", debug::ms_since(start));
    }
    void dispose_ar() {
        ar.reset();
    }

    std::vector<float> synthesize_latents(const Doz2SemanticResult & semantic, const Doz2GenerationConfig & generation,
                                          const std::vector<float> & noise, uint64_t seed);
    runtime::AudioBuffer decode_audio(const std::vector<float> & latents, int64_t frames);
    void attach_plan_abc(const Doz2Request & request, const Doz2Plan & plan, Doz2RunResult & result) const;
    Doz2RunResult run(const Doz2Request & request);
};

// Builds the prompt without touching any model. With a given score or mode off the result is
// complete and ends in the music marker. Otherwise it stops right after the opening score marker,
// and generate_plan_abc must finish it before semantic codes can be sampled.
Doz2Plan Doz2PipelineRuntime::Impl::plan(const Doz2Request & request) const {
    Doz2Plan p;
    p.cot = request.cot;
    if (!request.abc.empty()) {
        p.abc = request.abc;
        // Tokens are encoded even when the mode is off, but in that case the prompt below does not
        // include them.
        p.abc_tokens = tokenizer.encode(request.abc);
    }
    const std::string text = std::string(cot_instruction(request.cot)) + "\n[Tags]\n" + request.style +
                             "\n[Lyrics]\n" + request.lyrics + "\n";
    std::vector<int32_t> tokens = {kDoz2PromptStart};
    append(tokens, tokenizer.encode(text));
    tokens.push_back(kDoz2AbcOpen);
    // Mode off still gets a score section, only an empty one: open, close, then the music marker.
    if (request.cot == Doz2CotMode::off) {
        tokens.push_back(kDoz2AbcClose);
        tokens.push_back(kDoz2MusicOpen);
    } else {
        append(tokens, p.abc_tokens);
        // Without a given score the section is left open on purpose, so the language model's next
        // token is the first token of the score.
        if (!request.abc.empty()) {
            tokens.push_back(kDoz2AbcClose);
            tokens.push_back(kDoz2MusicOpen);
        }
    }
    p.prompt_tokens = std::move(tokens);
    return p;
}

// Samples the score and closes the prompt in place. Whether it acts depends on the request alone,
// not on what the plan already holds, so a plan it has completed must not pass through it again: a
// second score would be appended after the music marker. generate_semantic calls it itself and
// therefore expects a plan fresh from plan().
void Doz2PipelineRuntime::Impl::generate_plan_abc(const Doz2Request & request, Doz2Plan & plan) {
    if (request.cot == Doz2CotMode::off || !request.abc.empty()) return;
    ensure_ar();
    const auto start = std::chrono::steady_clock::now();
    const Doz2SamplingConfig & s = request.generation.abc;
    // The window starts at id 0 and is bounded by the first special token, so the score is made of
    // ordinary text tokens, with the closing score marker as the stop.
    plan.abc_tokens = ar->generate(plan.prompt_tokens, window_of(0, kDoz2FirstSpecialToken, kDoz2AbcClose, s),
                                   request.seed, {});
    debug::timing_log_scalar("doz2.semantic.abc_generate_ms", debug::ms_since(start));
    // Reaching the limit counts as truncated. With max_tokens at 4096, a score of 4096 tokens is
    // flagged and one of 4095 is not.
    plan.abc_truncated = int64_t(plan.abc_tokens.size()) >= s.max_tokens;
    append(plan.prompt_tokens, plan.abc_tokens);
    // The closing markers are pushed here whether sampling stopped by itself or hit the limit, so
    // the prompt has the same shape as one built from a given score.
    plan.prompt_tokens.push_back(kDoz2AbcClose);
    plan.prompt_tokens.push_back(kDoz2MusicOpen);
    debug::timing_log_scalar("doz2.semantic.abc_generated_tokens", uint64_t(plan.abc_tokens.size()));
    debug::timing_log_scalar("doz2.semantic.abc_truncated", plan.abc_truncated);
    // Only the graphs are given back. The runtime itself stays, because the semantic stage and the
    // handoff use it next.
    ar->release_runtime_graphs();
}

Doz2SemanticResult Doz2PipelineRuntime::Impl::generate_semantic(const Doz2Request & request, Doz2Plan plan) {
    Doz2SemanticResult result;
    result.plan = std::move(plan);
    // Has to run before the negative prompt is built, since that prompt repeats the score tokens
    // this call may generate.
    generate_plan_abc(request, result.plan);
    std::vector<int32_t> forced;
    forced.reserve(request.semantic_prefix.size());
    for (int32_t c : request.semantic_prefix) {
        // Checked before the shift to token ids: an index of 32768 or more would land beyond the
        // semantic range, and a negative one would land on a special or text token.
        if (c < 0 || c >= kCodecCount) throw std::runtime_error("Doz2 semantic prefix codec index is out of range");
        forced.push_back(kDoz2SemanticFirstToken + c);
    }
    const Doz2SamplingConfig & s = request.generation.semantic;
    // A prefix that fills the window is returned whole, even when it is longer than max_tokens,
    // and is reported as truncated. With a limit of 100, prefixes of 100 and 120 codes both end
    // here, with 100 and 120 tokens. An empty prefix goes on to sampling whatever the limit is.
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
    // The forced prefix is part of the returned tokens, so it counts towards the limit: 40 forced
    // and 60 sampled tokens reach a max_tokens of 100.
    result.truncated = int64_t(result.tokens.size()) >= s.max_tokens;
    debug::timing_log_scalar("doz2.semantic.tokens", uint64_t(result.tokens.size()));
    debug::timing_log_scalar("doz2.semantic.truncated", result.truncated);
    ar->release_runtime_graphs();
    return result;
}

// Works in two phases. The language model first computes the prefix state of each chunk, and the
// results are moved off it into spilled. Then it is destroyed, the flow model is created, and the
// provider feeds the stored states back while synthesize runs. The plan's prompt must already be
// complete, as generate_semantic leaves it.
std::vector<float> Doz2PipelineRuntime::Impl::synthesize_latents(const Doz2SemanticResult & semantic,
                                                                 const Doz2GenerationConfig & generation,
                                                                 const std::vector<float> & noise, uint64_t seed) {
    const std::vector<int32_t> codes = codec_from_semantic_tokens(semantic.tokens);
    if (codes.empty()) throw std::runtime_error("Doz2 semantic generation produced no codec tokens");
    // Given noise rows are counted against the codes here, before any
    // prefix state is computed, rather than after the whole spill.
    const int64_t D = assets->model.latent_dim;
    if (!noise.empty() && int64_t(noise.size()) != int64_t(codes.size()) * D) {
        throw std::runtime_error("Doz2 nar_noise_file frame count does not match semantic codec count");
    }
    ensure_ar();
    const std::vector<int32_t> & prompt = semantic.plan.prompt_tokens;
    // The chunk bounds are derived from the code count, prompt length, context and frame limit.
    // synthesize later receives the same prompt, codes and context and asks for its prefix states
    // chunk by chunk, so both sides must divide the codes alike.
    const auto chunks = doz2_handoff_chunks(int64_t(codes.size()), int64_t(prompt.size()), generation.context,
                                            assets->model.max_latent_frames);
    std::vector<SpilledArPrefixState> spilled;
    spilled.reserve(chunks.size());
    const auto start = std::chrono::steady_clock::now();
    uint64_t total = 0, peak = 0;
    int64_t tokens_max = 0;
    for (const auto & [a, b] : chunks) {
        // The device state is spilled in the same expression that computes it, so this loop holds
        // no chunk's device copy when the next prefill begins. Keeping the states on the device
        // instead would add up their sizes.
        SpilledArPrefixState state = spill_ar_prefix_state(ar->prefill_device_state(doz2_chunk_prefix_tokens(prompt, codes, a, b)));
        uint64_t bytes = 0;
        for (size_t i = 0; i < state.key_bytes.size(); i++) bytes += state.key_bytes[i].size() + state.value_bytes[i].size();
        total += bytes;
        // total sums all chunks, while peak is the largest single one. Chunks of 300, 300 and 120
        // MB give a total of 720 and a peak of 300.
        peak = std::max(peak, bytes);
        tokens_max = std::max(tokens_max, state.tokens);
        spilled.push_back(std::move(state));
    }
    debug::timing_log_scalar("doz2.handoff.ar_prefix_states", uint64_t(spilled.size()));
    debug::timing_log_scalar("doz2.handoff.ar_bytes", total);
    debug::timing_log_scalar("doz2.handoff.ar_device_peak_bytes", peak);
    debug::timing_log_scalar("doz2.handoff.ar_tokens_max", tokens_max);
    debug::timing_log_scalar("doz2.handoff.prefill_clone_ms", debug::ms_since(start));
    // The order matters: the language model goes first, then the backend pools are trimmed, and
    // only then is the flow model created, so the two sets of weights do not have to fit together.
    // No further prefix state can be computed after this point, which is why the loop above
    // handles every chunk up front.
    dispose_ar();
    core::trim_backend_pools(context.backend());
    debug::timing_log_scalar("doz2.phase.ar_disposed", int64_t(1));
    ensure_nar();
    // The staging object, the position counter and the spilled states are locals of this function
    // so that they outlive the provider, which synthesize calls until it returns.
    DeviceHandoffStaging staging;
    size_t next_state = 0;
    const Doz2PrefixStateFn provider = make_handoff_provider(spilled, next_state, staging, context);
    return nar->synthesize(prompt, codes, provider, noise, seed, generation.ode_steps, generation.context);
}

runtime::AudioBuffer Doz2PipelineRuntime::Impl::decode_audio(const std::vector<float> & latents, int64_t frames) {
    ensure_vae();
    Doz2TileShape shape;
    shape.latent_dim = assets->model.latent_dim;
    shape.core_frames = assets->vae.decode_core_frames;
    shape.halo_frames = assets->vae.decode_halo_frames;
    shape.ratio = assets->vae.downsampling_ratio;
    shape.sample_rate = assets->vae.sample_rate;
    shape.channels = int32_t(assets->vae.audio_channels);
    // Each tile is decoded as a batch of one with n frames, and the only buffer used is the first,
    // moved out instead of copied. The lambda captures this and relies on ensure_vae having run
    // above.
    return doz2_decode_tiled(latents, frames, shape, [this](const std::vector<float> & planar, int64_t n) {
        std::vector<runtime::AudioBuffer> buffers = vae->decode(planar, 1, n);
        if (buffers.empty()) throw std::runtime_error("Doz2 VAE decode returned no audio");
        return std::move(buffers.front());
    });
}

void Doz2PipelineRuntime::Impl::attach_plan_abc(const Doz2Request & request, const Doz2Plan & plan,
                                                Doz2RunResult & result) const {
    // Leaves the result untouched unless a score was really generated. An empty generated score is
    // also skipped, so its truncation flag is not reported.
    if (request.cot == Doz2CotMode::off || !request.abc.empty() || plan.abc_tokens.empty()) return;
    const auto start = std::chrono::steady_clock::now();
    result.abc = tokenizer.decode(plan.abc_tokens);
    debug::timing_log_scalar("doz2.plan.abc_decode_ms", debug::ms_since(start));
    result.abc_truncated = plan.abc_truncated;
}

Doz2RunResult Doz2PipelineRuntime::Impl::run(const Doz2Request & request) {
    if (debug::trace_log_enabled()) trace_request(request);
    auto start = std::chrono::steady_clock::now();
    Doz2Plan p = plan(request);
    debug::timing_log_scalar("doz2.plan_ms", debug::ms_since(start));
    Doz2RunResult result;
    // This road never starts the semantic stage. With mode off or a given score nothing is
    // sampled, no language model is created here, and the result comes back with an empty score.
    if (request.stop_after == Doz2StopAfter::abc) {
        generate_plan_abc(request, p);
        // The language model can go before the score is turned into text, because decoding needs
        // only the tokenizer and the token ids.
        dispose_ar();
        attach_plan_abc(request, p, result);
        return result;
    }
    start = std::chrono::steady_clock::now();
    // The plan moves into the semantic result here, so later steps must read semantic.plan and not
    // p.
    const Doz2SemanticResult semantic = generate_semantic(request, std::move(p));
    debug::timing_log_scalar("doz2.semantic_ms", debug::ms_since(start));
    if (request.export_semantic) {
        result.semantic_codes = codec_from_semantic_tokens(semantic.tokens);
        result.semantic_truncated = semantic.truncated;
    }
    attach_plan_abc(request, semantic.plan, result);
    if (request.stop_after == Doz2StopAfter::semantic) {
        // An empty export is an error on this road. When the run continues to audio,
        // synthesize_latents makes the same check itself, whether or not the codes were asked for.
        if (request.export_semantic && result.semantic_codes.empty()) {
            throw std::runtime_error("Doz2 semantic generation produced no codec tokens");
        }
        dispose_ar();
        return result;
    }
    start = std::chrono::steady_clock::now();
    const std::vector<float> latents = synthesize_latents(semantic, request.generation, request.nar_noise, request.seed);
    debug::timing_log_scalar("doz2.nar_ms", debug::ms_since(start));
    // Latents hold latent_dim floats per frame, one frame per code. With a latent_dim of 64, for
    // example, 32000 floats are 500 frames.
    const int64_t frames = int64_t(latents.size()) / assets->model.latent_dim;
    dispose_ar();
    // The flow model is dropped and the pools are trimmed before decode_audio creates the
    // autoencoder, so the decoder gets the memory the flow model's weights occupied. The latents
    // are already in host memory and do not depend on it.
    nar.reset();
    core::trim_backend_pools(context.backend());
    debug::timing_log_scalar("doz2.phase.nar_disposed", int64_t(1));
    start = std::chrono::steady_clock::now();
    runtime::AudioBuffer audio = decode_audio(latents, frames);
    debug::timing_log_scalar("doz2.vae_decode_ms", debug::ms_since(start));
    // The autoencoder is the one runtime that stays alive after a full run. It gives back its
    // graphs, and the next run finds it through ensure_vae without loading it again.
    vae->release_runtime_graphs();
    result.audio = std::move(audio);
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
    // Initialised by position, so the order must follow the fields of Doz2PipelineSettings. Six
    // neighbouring values share the type uint64_t, and swapping two of them would still compile.
    m->s = Doz2PipelineSettings{model_weight_type,      vae_weight_type,       model_weight_context_bytes,
                                vae_weight_context_bytes, ar_prefill_graph_bytes, ar_decode_graph_bytes,
                                nar_graph_bytes,        vae_graph_bytes,       attention,
                                attention_tile_rows};
    m->allow_flash = core::resolve_flash_attention(context.backend(), m->assets->model.head_dim, attention);
    // Only the automatic preference is overridden on Intel Vulkan devices. An explicit request for
    // flash attention keeps whatever resolve_flash_attention decided.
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
    impl_->nar.reset();
    impl_->vae.reset();
}

Doz2Plan Doz2PipelineRuntime::plan(const Doz2Request & request) const { return impl_->plan(request); }

Doz2SemanticResult Doz2PipelineRuntime::generate_semantic(const Doz2Request & request, Doz2Plan plan) {
    return impl_->generate_semantic(request, std::move(plan));
}

// The public form takes no noise: it passes the shared empty vector, so the flow model draws from
// the seed. Only run can hand over noise given in a request.
std::vector<float> Doz2PipelineRuntime::synthesize_latents(const Doz2SemanticResult & semantic,
                                                           const Doz2GenerationConfig & generation, uint64_t seed) {
    return impl_->synthesize_latents(semantic, generation, no_noise(), seed);
}

runtime::AudioBuffer Doz2PipelineRuntime::decode_audio(const std::vector<float> & latents, int64_t frames) {
    return impl_->decode_audio(latents, frames);
}

Doz2RunResult Doz2PipelineRuntime::run(const Doz2Request & request) { return impl_->run(request); }

Doz2LiveRuntimes Doz2PipelineRuntime::live_runtimes() const {
    return Doz2LiveRuntimes{impl_->ar != nullptr, impl_->nar != nullptr, impl_->vae != nullptr};
}

// Frees graphs but keeps the runtimes, so live_runtimes reports the same before and after. Any of
// the three may be absent at this point.
void Doz2PipelineRuntime::release_runtime_graphs() {
    if (impl_->ar) impl_->ar->release_runtime_graphs();
    if (impl_->nar) impl_->nar->release_runtime_graphs();
    if (impl_->vae) impl_->vae->release_runtime_graphs();
}

bool Doz2PipelineRuntime::allow_flash() const { return impl_->allow_flash; }

// Hooks affect only runtimes created afterwards, since the ensure functions return early for one
// that exists. Set them before the first stage runs.
void Doz2PipelineRuntime::set_test_hooks(Doz2PipelineTestHooks hooks) { impl_->hooks = std::move(hooks); }

}  // namespace engine::models::doz2
