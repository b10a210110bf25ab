// The tiny song model the language-model and pipeline tests share: hidden
// 32, 2 layers, 4 query over 2 key/value heads of 8, MLP 64 and the full
// vocabulary of 184,704 rows (so the ABC and semantic head rows exist),
// written once per test process by the song fixture writer into a model
// directory with its sidecars; and the numpy song reference
// (doz2_reference.py song) that reads the same GGUF.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "audio_test_util.h"
#include "audio_weights.h"
#include "framework/assets/tensor_source.h"
#include "framework/codecs/oobleck_audio_vae.h"
#include "framework/core/backend.h"
#include "framework/debug/logging.h"
#include "models/doz2/doz2_ar_runtime.h"
#include "models/doz2/doz2_config.h"
#include "models/doz2/doz2_pipeline.h"

namespace doz2_test {

using namespace engine::models::doz2;

struct SongModel {
    audio_test::ScratchDir dir;
    std::shared_ptr<Doz2Assets> assets;

    explicit SongModel(bool vocabulary = false) {
        audio_weights::Doz2SidecarFixture f;
        f.model_config = audio_weights::doz2_model_config_json(audio_weights::Doz2ModelShape{});
        if (vocabulary) f.qwen2_merges = AUDIO_QWEN2_MERGES;
        audio_weights::write_doz2_model_dir(dir.path(), f);
        audio_weights::write_doz2_model_gguf(dir.path(), audio_weights::doz2_ar_weights(audio_weights::Doz2ModelShape{}));
        assets = load_doz2_assets(dir.path());
        assets->model_weights = engine::assets::open_tensor_source(dir / "model.gguf", "model_weights");
    }
    std::string gguf() const { return (dir / "model.gguf").string(); }
};

// One model per process: writing the 184,704-row tables takes a moment.
inline SongModel & song_model() {
    static SongModel model;
    return model;
}

// The song set a user installs, with the vocabulary and the tiny language
// and flow models in "doz2-3b-q8_0.gguf"; "doz2-vae-f16.gguf" is the
// stand-in the session's shape check accepts, and "tiny-vae.gguf" a small
// Oobleck autoencoder over the same 64-wide latents that tests hand the
// pipeline through its factory (tiny_vae below).
struct SongSet {
    audio_test::ScratchDir dir;
    std::shared_ptr<Doz2Assets> assets;

    SongSet() {
        audio_weights::write_doz2_song_set(dir.path(), AUDIO_QWEN2_MERGES, audio_weights::song_set_shape(), false);
        audio_weights::write_oobleck_gguf(dir / "tiny-vae.gguf", tiny_vae_fixture(), DADE_TYPE_F32);
        assets = load_doz2_assets(dir.path());
        assets->model_weights = engine::assets::open_tensor_source(dir / "doz2-3b-q8_0.gguf", "model_weights");
        assets->vae_weights = engine::assets::open_tensor_source(dir / "tiny-vae.gguf", "vae_weights");
    }
    static audio_weights::OobleckFixture tiny_vae_fixture() {
        audio_weights::OobleckFixture f;
        f.latent_dim = 64;
        return f;
    }
};

inline SongSet & song_set() {
    static SongSet set;
    return set;
}

inline engine::core::ExecutionContext & cpu_context() {
    static engine::core::ExecutionContext context([] {
        engine::core::BackendConfig c;
        c.threads = 2;
        return c;
    }());
    return context;
}

// The tiny autoencoder of the song set (ratio 6) as the pipeline's.
inline std::unique_ptr<engine::codecs::OobleckAudioVaeRuntime> tiny_vae() {
    const audio_weights::OobleckFixture f = SongSet::tiny_vae_fixture();
    engine::codecs::OobleckAudioVaeConfig c;
    c.audio_channels = f.audio_channels;
    c.channels = f.channels;
    c.encoder_latent_dim = f.encoder_latent_dim;
    c.latent_dim = f.latent_dim;
    c.c_mults = f.c_mults;
    c.strides = f.strides;
    engine::codecs::OobleckAudioVaeRuntimeOptions o;
    o.graph_bytes = uint64_t(64) << 20;
    o.weight_context_bytes = uint64_t(16) << 20;
    return std::make_unique<engine::codecs::OobleckAudioVaeRuntime>(song_set().assets->vae_weights, cpu_context(), c,
                                                                    o);
}

inline std::unique_ptr<Doz2ArRuntime> make_runtime(const std::shared_ptr<const Doz2Assets> & assets) {
    return std::make_unique<Doz2ArRuntime>(cpu_context(), assets, engine::assets::TensorStorageType::f32,
                                           uint64_t(64) << 20, uint64_t(64) << 20, uint64_t(64) << 20);
}

// A pipeline with f32 weights and 64 MiB budgets everywhere.
inline std::unique_ptr<Doz2PipelineRuntime> make_pipeline(const std::shared_ptr<const Doz2Assets> & assets) {
    const uint64_t mb = uint64_t(1) << 20;
    return std::make_unique<Doz2PipelineRuntime>(cpu_context(), assets, engine::assets::TensorStorageType::f32,
                                                 engine::assets::TensorStorageType::f32, 64 * mb, 64 * mb, 64 * mb,
                                                 64 * mb, 64 * mb, 64 * mb, engine::core::AttentionPreference::automatic,
                                                 0);
}

// The engine's log written to a scratch file while the object lives.
struct LogFile {
    audio_test::ScratchDir dir;
    LogFile() { engine::debug::configure_logging({true, (dir / "log.txt").string()}); }
    ~LogFile() { engine::debug::reset_logging(); }
    std::string text() const { return audio_test::read_bytes(dir / "log.txt"); }
    // Lines naming the key.
    size_t count(const std::string & key) const {
        const std::string t = text();
        size_t n = 0;
        for (size_t at = t.find("] " + key + " "); at != std::string::npos; at = t.find("] " + key + " ", at + 1)) n++;
        return n;
    }
};

inline const char * kNumpyConfig =
    "{\"layers\": 2, \"heads\": 4, \"kv_heads\": 2, \"head_dim\": 8, \"eps\": 1e-06, \"theta\": 1000000.0, "
    "\"qk_norm\": true}";

inline std::string ids_json(const std::vector<int32_t> & ids) {
    std::string s = "[";
    for (size_t i = 0; i < ids.size(); i++) s += (i ? ", " : "") + std::to_string(ids[i]);
    return s + "]";
}

inline void write_floats(const std::filesystem::path & path, const std::vector<float> & v) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(v.data()), std::streamsize(v.size() * sizeof(float)));
}

inline std::vector<float> read_floats(const std::filesystem::path & path) {
    const std::string bytes = audio_test::read_bytes(path);
    std::vector<float> v(bytes.size() / sizeof(float));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

// Runs doz2_reference.py song on a request whose members are `members`
// (JSON text without braces), adding "gguf", "cfg" and "out"; returns
// standard output, and the values written in *out when given.
inline std::string song_reference(const std::string & members, std::vector<float> * out = nullptr) {
    audio_test::ScratchDir scratch;
    const std::string request = "{\"gguf\": \"" + song_model().gguf() + "\", \"cfg\": " + kNumpyConfig +
                                ", \"out\": \"" + (scratch / "out.f32").string() + "\", " + members + "}";
    audio_test::write_bytes(scratch / "request.json", request);
    const std::string text = audio_test::run_command("QWEN_REFERENCE_DIR=" QWEN_REFERENCE_DIR " " RUNTIME_PYTHON " " +
                                                     std::string(AUDIO_MODELS_TESTS_DIR) + "/doz2_reference.py song " +
                                                     (scratch / "request.json").string());
    if (out) *out = read_floats(scratch / "out.f32");
    return text;
}

// The ids after "tokens" on the reference's output line.
inline std::vector<int32_t> tokens_of(const std::string & text) {
    std::vector<int32_t> ids;
    std::istringstream is(text);
    std::string word;
    is >> word;
    EXPECT_EQ(word, "tokens");
    int32_t t;
    while (is >> t) ids.push_back(t);
    return ids;
}

// Sampling settings that make generation the argmax over the window.
inline Doz2SamplingConfig greedy_sampling() {
    Doz2SamplingConfig s;
    s.temperature = 1.0f;
    s.top_p = 1.0f;
    s.top_k = 1;
    s.repetition_penalty = 1.0f;
    return s;
}

inline Doz2ArSamplingWindow window_of(int32_t begin, int32_t end, int32_t stop, int64_t min_tokens,
                                      int64_t max_tokens, const Doz2SamplingConfig & s = greedy_sampling()) {
    Doz2ArSamplingWindow w;
    w.token_begin = begin;
    w.token_end = end;
    w.stop_token = stop;
    w.min_tokens = min_tokens;
    w.max_tokens = max_tokens;
    w.sampling = s;
    return w;
}

inline Doz2ArSamplingWindow semantic_window(int64_t min_tokens, int64_t max_tokens,
                                            const Doz2SamplingConfig & s = greedy_sampling()) {
    return window_of(151853, 184621, 151852, min_tokens, max_tokens, s);
}
inline Doz2ArSamplingWindow abc_window(int64_t min_tokens, int64_t max_tokens,
                                       const Doz2SamplingConfig & s = greedy_sampling()) {
    return window_of(0, 151643, 151848, min_tokens, max_tokens, s);
}

}  // namespace doz2_test
