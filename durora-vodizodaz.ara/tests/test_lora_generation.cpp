// LoRA per request through the library on the SD 1.x fixture set (DV_SD1_DIR,
// written by the CTest fixture dv_sd1): a seeded low-rank LoRA on every
// attention query and feed-forward projection of the UNet changes the
// picture, both apply modes give the picture of the numpy SD 1.x pipeline on
// weights numpy merged itself within 2 levels, a generation without LoRAs
// afterwards gives the LoRA-free bytes exactly, and a bad LoRA list is
// refused naming the entry with the context left usable. On the Z-Image set
// (DV_Z_IMAGE_DIR) a transformer and a text-encoder LoRA do the same against
// the numpy Z-Image pipeline.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "halden_fixtures.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/image_api.h"
#include "pipeline/image_api_context.h"
#include "z_image_context.h"

#include "runtime_json.h"
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_lora_generation {

using dv_test::LogCapture;

std::string sd1_dir() {
    const char * dir = getenv("DV_SD1_DIR");
    return dir != nullptr ? dir : "";
}

using dv_test::z_image_dir;

// A rank-4 pair for each weight of the model file whose name ends with one
// of the suffixes, shaped from the file's own header, named root + the
// weight's name + the role.
std::string write_lora(const std::string & model, const std::string & root, const std::vector<std::string> & suffixes,
                       const std::string & path, uint64_t seed,
                       const std::map<std::string, std::string> & metadata = {}) {
    std::ifstream in(model, std::ios::binary);
    uint64_t      n = 0;
    in.read(reinterpret_cast<char *>(&n), 8);
    std::string header(n, '\0');
    in.read(header.data(), std::streamsize(n));
    const nlohmann::json                   j = nlohmann::json::parse(header);
    std::vector<dv_fixture::FixtureTensor> tensors;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string & name = it.key();
        bool                hit  = false;
        for (const std::string & s : suffixes) {
            hit = hit || (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0);
        }
        if (!hit) {
            continue;
        }
        const auto &  shape = it.value()["shape"];
        const int64_t outs = shape[0].get<int64_t>(), ins = shape[1].get<int64_t>();
        tensors.push_back({ root + name + ".lora_up", { 4, outs } });
        tensors.push_back({ root + name + ".lora_down", { ins, 4 } });
    }
    EXPECT_FALSE(tensors.empty());
    std::string error;
    EXPECT_TRUE(dv_fixture::write_fixture_file(path, tensors, seed, &error, metadata)) << error;
    return path;
}

// The SD 1.x LoRA: every UNet attention query, cross-attention value and
// feed-forward output.
std::string write_unet_lora(const std::string & model, const std::string & dir,
                            const std::map<std::string, std::string> & metadata = {},
                            const std::string & file = "unet-lora.safetensors") {
    return write_lora(model, "", { "attn1.to_q.weight", "attn2.to_v.weight", "ff.net.2.weight" }, dir + "/" + file, 5,
                      metadata);
}

struct Context {
    dv_ctx_t * ctx = nullptr;
    // the request beyond the prompt, size, seed and LoRAs (SD 1.x: 2 euler steps)
    std::function<void(dv_img_gen_params_t &)> request;
    explicit Context(const dv_ctx_params_t & cp, std::function<void(dv_img_gen_params_t &)> adjust) :
        request(std::move(adjust)) {
        ctx = new_dv_ctx(&cp);
    }
    explicit Context(lora_apply_mode_t mode) {
        const std::string model = sd1_dir() + "/sd1.safetensors";
        dv_ctx_params_t   cp;
        dv_ctx_params_init(&cp);
        cp.model_path      = model.c_str();
        cp.n_threads       = 2;
        cp.lora_apply_mode = mode;
        ctx                = new_dv_ctx(&cp);
    }
    ~Context() {
        if (ctx != nullptr) {
            free_dv_ctx(ctx);
        }
    }
    // The picture's bytes, empty when refused.
    std::vector<uint8_t> generate(const std::vector<dv_lora_t> & loras) {
        dv_img_gen_params_t p;
        dv_img_gen_params_init(&p);
        p.prompt                      = "a red fox";
        p.width                       = 64;
        p.height                      = 64;
        p.seed                        = 7;
        p.sample_params.sample_steps  = 2;
        p.sample_params.sample_method = SAMPLE_METHOD_EULER;
        p.sample_params.scheduler     = dv_get_default_scheduler(ctx, SAMPLE_METHOD_EULER);
        p.loras                       = loras.empty() ? nullptr : loras.data();
        p.lora_count                  = uint32_t(loras.size());
        if (request) {
            request(p);
        }
        dv_image_t * images           = nullptr;
        int32_t      count            = 0;
        std::vector<uint8_t> out;
        if (generate_image(ctx, &p, &images, &count) && count == 1) {
            out.assign(images[0].data, images[0].data + images[0].width * images[0].height * images[0].channel);
        }
        free_dv_images(images, count);
        return out;
    }
};

// Counts the opens of one file by anyone (this process included) from its
// construction on, through the kernel's file-event queue.
class OpenCounter {
  public:
    explicit OpenCounter(const std::string & path) : fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_GE(fd, 0);
        EXPECT_GE(inotify_add_watch(fd, path.c_str(), IN_OPEN), 0) << path;
    }
    ~OpenCounter() { close(fd); }
    OpenCounter(const OpenCounter &)             = delete;
    OpenCounter & operator=(const OpenCounter &) = delete;
    // The opens since the last call.
    size_t opens() {
        size_t n = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = read(fd, buffer, sizeof(buffer))) > 0;) {
            for (char * p = buffer; p < buffer + got;) {
                const auto * e = reinterpret_cast<const inotify_event *>(p);
                n += (e->mask & IN_OPEN) != 0;
                p += sizeof(inotify_event) + e->len;
            }
        }
        return n;
    }

  private:
    int fd;
};

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/dv_lora_gen_XXXXXX";
        path        = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(LoraGeneration, Sd1UnetLoraInBothModes) {
    if (sd1_dir().empty()) {
        GTEST_SKIP() << "DV_SD1_DIR is not set (the CTest fixture dv_fixture_sd1 writes the set)";
    }
    TempDir           dir;
    const std::string lora = write_unet_lora(sd1_dir() + "/sd1.safetensors", dir.path);
    const dv_lora_t   one  = { false, 4.0f, lora.c_str() };
    // the numpy pipeline on the merged weights, the request as generate() makes it
    const std::string out = dir.path + "/reference.bin";
    dv_test::run_reference("sd1_pipeline_reference.py",
                           "'" + sd1_dir() + "/sd1.safetensors' '" + DV_REFERENCE_DIR +
                               "/../../src/tokenizers/third_party/clip_merges.txt' 'a red fox' '' 7 2 7 euler 64 64 '" +
                               out + "' '" + lora + "' 4");
    std::ifstream              in(out, std::ios::binary);
    const std::vector<uint8_t> reference((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(reference.size(), 64u * 64u * 3u);

    std::vector<std::vector<uint8_t>> with;
    for (lora_apply_mode_t mode : { LORA_APPLY_IMMEDIATELY, LORA_APPLY_AT_RUNTIME }) {
        SCOPED_TRACE(dv_lora_apply_mode_name(mode));
        Context c(mode);
        ASSERT_NE(c.ctx, nullptr);
        const auto plain = c.generate({});
        ASSERT_FALSE(plain.empty());
        const auto changed = c.generate({ one });
        ASSERT_EQ(changed.size(), plain.size());
        size_t differ = 0;
        for (size_t i = 0; i < plain.size(); ++i) {
            differ += plain[i] != changed[i];
        }
        EXPECT_GE(differ * 10, plain.size()) << differ << " of " << plain.size() << " samples differ";
        int from_numpy = 0;
        for (size_t i = 0; i < changed.size(); ++i) {
            from_numpy = std::max(from_numpy, std::abs(int(changed[i]) - int(reference[i])));
        }
        EXPECT_LE(from_numpy, 2) << "the picture is " << from_numpy << " levels from numpy's";
        EXPECT_EQ(c.generate({}), plain);
        with.push_back(changed);
    }
    ASSERT_EQ(with[0].size(), with[1].size());
    int worst = 0;
    for (size_t i = 0; i < with[0].size(); ++i) {
        worst = std::max(worst, std::abs(int(with[0][i]) - int(with[1][i])));
    }
    EXPECT_LE(worst, 2) << "merged and run-time pictures differ by " << worst << " levels";
}

TEST(LoraGeneration, Sd1ListRefusalsNameTheEntry) {
    if (sd1_dir().empty()) {
        GTEST_SKIP() << "DV_SD1_DIR is not set (the CTest fixture dv_fixture_sd1 writes the set)";
    }
    TempDir           dir;
    const std::string lora    = write_unet_lora(sd1_dir() + "/sd1.safetensors", dir.path);
    const std::string missing = dir.path + "/missing.safetensors";
    Context           c(LORA_APPLY_AT_RUNTIME);
    ASSERT_NE(c.ctx, nullptr);
    const auto plain = c.generate({});
    ASSERT_FALSE(plain.empty());
    struct Case {
        const char *           name;
        std::vector<dv_lora_t> list;
        std::string            error;
    };
    const std::vector<Case> cases = {
        { "missing", { { false, 1.0f, lora.c_str() }, { false, 1.0f, missing.c_str() } },
          "LoRA 1: '" + missing + "' is not a regular file" },
        { "directory", { { false, 1.0f, dir.path.c_str() } }, "LoRA 0: '" + dir.path + "' is not a regular file" },
        { "NaN", { { false, NAN, lora.c_str() } }, "LoRA 0 ('" + lora + "'): multiplier nan is not a finite number" },
        { "too many", std::vector<dv_lora_t>(65, dv_lora_t{ false, 1.0f, lora.c_str() }),
          "too many LoRAs: 65 (at most 64)" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        EXPECT_TRUE(c.generate(k.list).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, k.error), 1u);
        EXPECT_EQ(c.generate({}), plain);
    }
}

// The run-time models kept between generations: the same request again
// reuses the loaded model (the file is not read again) and keeps the
// conditioning cache; a multiplier change clears the cache and reuses the
// model with the new strength; an empty request detaches every adapter and
// logs no completion line.
TEST(LoraGeneration, Sd1RuntimeModelsAreReusedBetweenRequests) {
    if (sd1_dir().empty()) {
        GTEST_SKIP() << "DV_SD1_DIR is not set (the CTest fixture dv_fixture_sd1 writes the set)";
    }
    TempDir           dir;
    const std::string lora = write_unet_lora(sd1_dir() + "/sd1.safetensors", dir.path);
    Context           c(LORA_APPLY_AT_RUNTIME);
    ASSERT_NE(c.ctx, nullptr);
    ZeziriZereduvivDADE * e = c.ctx->engine;
    auto completions        = [](const LogCapture & log) {
        size_t n = 0;
        for (const std::string & m : log.at(DV_LOG_INFO)) {
            n += m.rfind("apply_loras completed, taking ", 0) == 0;
        }
        return n;
    };

    OpenCounter file(lora);
    ASSERT_FALSE(c.generate({ { false, 1.0f, lora.c_str() } }).empty());
    EXPECT_GE(file.opens(), 1u);
    ASSERT_EQ(e->runtime_loras.size(), 1u);
    const LoraModel * first = e->runtime_loras[0].lora.get();
    EXPECT_EQ(first->lora_id, lora);
    EXPECT_NE(e->diffusion_model->weight_adapter, nullptr);
    const size_t cached = e->conditioning_cache.size();
    EXPECT_GT(cached, 0u);
    {
        LogCapture log;
        ASSERT_FALSE(c.generate({ { false, 1.0f, lora.c_str() } }).empty());
        EXPECT_EQ(file.opens(), 0u);  // the file is not read again
        EXPECT_EQ(e->runtime_loras[0].lora.get(), first);
        EXPECT_EQ(e->conditioning_cache.size(), cached);
        EXPECT_EQ(completions(log), 1u);
        EXPECT_EQ(log.count(DV_LOG_WARN, "load lora tensors from " + lora + " failed"), 0u);
        // after the picture the run-time models report what they changed:
        // every tensor of the file applied, none unused
        EXPECT_EQ(log.count(DV_LOG_INFO, "runtime_lora_models:"), 1u);
        size_t applied = 0;
        for (const std::string & m : log.at(DV_LOG_INFO)) {
            // "(a / n) LoRA tensors have been applied, lora_file_path = <path>" with a = n
            const size_t slash = m.find(" / "), close = m.find(')');
            applied += m.starts_with("(") && slash != std::string::npos && close != std::string::npos &&
                       close > slash && m.substr(1, slash - 1) == m.substr(slash + 3, close - slash - 3) &&
                       m.ends_with(" LoRA tensors have been applied, lora_file_path = " + lora);
        }
        EXPECT_EQ(applied, 1u);
    }
    {
        LogCapture log;
        e->conditioning_cache.clear();
        ASSERT_FALSE(c.generate({ { false, 1.0f, lora.c_str() } }).empty());
        const size_t refilled = e->conditioning_cache.size();
        ASSERT_FALSE(c.generate({ { false, 0.5f, lora.c_str() } }).empty());
        EXPECT_EQ(file.opens(), 0u);  // a new strength reads nothing either
        EXPECT_EQ(e->runtime_loras[0].lora.get(), first);
        EXPECT_EQ(first->multiplier, 0.5f);
        // cleared before this generation, which stored its own conditions again
        EXPECT_LE(e->conditioning_cache.size(), refilled);
    }
    {
        LogCapture log;
        ASSERT_FALSE(c.generate({}).empty());
        EXPECT_TRUE(e->runtime_loras.empty());
        EXPECT_EQ(e->diffusion_model->weight_adapter, nullptr);
        EXPECT_EQ(completions(log), 0u);
        EXPECT_EQ(log.count(DV_LOG_INFO, "runtime_lora_models:"), 0u);
    }
    {
        // an optional file that cannot be used is named and counted, never
        // reported as applied
        const std::string bad = dir.path + "/not-a-lora.safetensors";
        std::ofstream(bad) << "not a safetensors file";
        LogCapture log;
        ASSERT_FALSE(c.generate({ { false, 1.0f, bad.c_str() }, { false, 1.0f, lora.c_str() } }).empty());
        size_t counted = 0;
        for (const std::string & m : log.at(DV_LOG_INFO)) {
            counted += m.rfind("apply_loras completed, taking ", 0) == 0 &&
                       m.size() > 23 && m.compare(m.size() - 23, 23, " (1 of 2 LoRAs skipped)") == 0;
        }
        EXPECT_EQ(counted, 1u);
        bool named = false;
        for (const std::string & m : log.at(DV_LOG_WARN)) {
            named = named || m.find(bad) != std::string::npos;
        }
        EXPECT_TRUE(named);
        EXPECT_EQ(e->runtime_loras.size(), 1u);
    }
    // a high-noise entry's model carries the prefixed id
    ModelManager::LoraSpec high;
    high.path       = lora;
    high.high_noise = true;
    EXPECT_EQ(ZeziriZereduvivDADE::lora_log_id(high), "|high_noise|" + lora);
}

// The Z-Image set (DV_Z_IMAGE_DIR, the fixture dv_z_image) loaded as the
// worker loads it, generating as the worker's "generate" does: seed 7, 4
// steps, cfg scale 4, the family's sampler and schedule.
Context z_image_context(lora_apply_mode_t mode) {
    dv_test::ZImageContextParams z;
    z.cp.lora_apply_mode = mode;
    return Context(z.cp, [](dv_img_gen_params_t & p) {
        p.negative_prompt                 = "blurry";
        p.sample_params.sample_steps      = 4;
        p.sample_params.guidance.txt_cfg  = 4.0f;
        p.vae_tiling_params.enabled       = false;
    });
}

// The decisive check of LoRAs per request: a seeded low-rank LoRA on every
// attention and feed-forward weight of the Z-Image transformer and one on
// the text encoder's attention and MLP output projections change the
// picture (at least a tenth of its samples), which equals within 2 levels
// the numpy pipeline (z_image_pipeline_reference.py) run on weights numpy
// merged itself, W + s·m·up·down, in both apply modes; the next picture
// without LoRAs has the LoRA-free bytes exactly.
TEST(LoraGeneration, ZImageTransformerAndTextEncoderLorasEqualNumpy) {
    if (z_image_dir().empty()) {
        GTEST_SKIP() << "DV_Z_IMAGE_DIR is not set (the CTest fixture dv_fixture_z_image writes the set)";
    }
    TempDir           dir;
    const std::string dit = write_lora(z_image_dir() + "/z-image-diffusion-model.safetensors", "model.diffusion_model.",
                                       { "attention.qkv.weight", "attention.out.weight", "feed_forward.w1.weight",
                                         "feed_forward.w2.weight", "feed_forward.w3.weight" },
                                       dir.path + "/dit-lora.safetensors", 11);
    const std::string te  = write_lora(z_image_dir() + "/z-image-llm.safetensors", "text_encoders.llm.",
                                       { "self_attn.q_proj.weight", "self_attn.v_proj.weight", "mlp.down_proj.weight" },
                                       dir.path + "/te-lora.safetensors", 12);
    const float       m_dit = 0.5f, m_te = 0.3f;
    const std::vector<dv_lora_t> loras = { { false, m_dit, dit.c_str() }, { false, m_te, te.c_str() } };

    const std::string out = dir.path + "/reference.bin";
    dv_test::run_reference("z_image_pipeline_reference.py",
                           "'" + z_image_dir() + "' '" + DV_REFERENCE_DIR + "/../../src/tokenizers/third_party' " +
                               "'a red fox' blurry 7 4 4 64 64 '" + out + "' '" + dit + "' " + std::to_string(m_dit) +
                               " '" + te + "' " + std::to_string(m_te));
    std::ifstream              in(out, std::ios::binary);
    const std::vector<uint8_t> reference((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(reference.size(), 64u * 64u * 3u);

    for (lora_apply_mode_t mode : { LORA_APPLY_IMMEDIATELY, LORA_APPLY_AT_RUNTIME }) {
        SCOPED_TRACE(dv_lora_apply_mode_name(mode));
        Context c = z_image_context(mode);
        ASSERT_NE(c.ctx, nullptr);
        const auto plain = c.generate({});
        ASSERT_EQ(plain.size(), reference.size());
        const auto changed = c.generate(loras);
        ASSERT_EQ(changed.size(), plain.size());
        size_t differ = 0;
        int    worst  = 0;
        for (size_t i = 0; i < plain.size(); ++i) {
            differ += plain[i] != changed[i];
            worst = std::max(worst, std::abs(int(changed[i]) - int(reference[i])));
        }
        EXPECT_GE(differ * 10, plain.size()) << differ << " of " << plain.size() << " samples differ";
        EXPECT_LE(worst, 2) << "the picture is " << worst << " levels from numpy's";
        EXPECT_EQ(c.generate({}), plain);
    }
}

// An identity extension's LoRA, added to every request's list the way
// PhotoMaker adds its own: only the file's "lora.model" tensors, required.
class RequiredLoraExtension : public GenerationExtension {
  public:
    explicit RequiredLoraExtension(std::string file) : path(std::move(file)) {}
    bool                       is_enabled() const override { return true; }
    const DiffusionCondition & before_condition(int, const DiffusionCondition & cond) override { return cond; }
    void                       before_diffusion(DiffusionParams &, int) override {}
    void collect_loras(std::vector<ModelManager::LoraSpec> & specs) const override {
        ModelManager::LoraSpec s;
        s.path          = path;
        s.multiplier    = 1.0f;
        s.tensor_prefix = "lora.model";
        s.required      = true;
        specs.push_back(s);
    }
    std::string path;
};

// The extension's LoRA applies like a request's; when it cannot be read
// the whole application fails (no picture), no adapter or run-time model
// is left behind, and the context generates the LoRA-free bytes once the
// extension is gone.
TEST(LoraGeneration, Sd1RequiredExtensionLora) {
    if (sd1_dir().empty()) {
        GTEST_SKIP() << "DV_SD1_DIR is not set (the CTest fixture dv_fixture_sd1 writes the set)";
    }
    TempDir           dir;
    const std::string model = sd1_dir() + "/sd1.safetensors";
    const std::string lora  = write_unet_lora(model, dir.path);
    // registers, but its metadata alpha cannot be read, so it never loads
    const std::string unreadable = write_unet_lora(model, dir.path, { { "alpha", "8x" } }, "bad-alpha.safetensors");
    Context           c(LORA_APPLY_AT_RUNTIME);
    ASSERT_NE(c.ctx, nullptr);
    ZeziriZereduvivDADE * e     = c.ctx->engine;
    const auto            plain = c.generate({});
    const auto            asked = c.generate({ { false, 1.0f, lora.c_str() } });
    ASSERT_FALSE(plain.empty());
    ASSERT_NE(asked, plain);

    e->generation_extensions.push_back(std::make_shared<RequiredLoraExtension>(lora));
    EXPECT_EQ(c.generate({}), asked);
    ASSERT_EQ(e->runtime_loras.size(), 1u);
    EXPECT_TRUE(e->runtime_loras[0].spec.required);

    e->generation_extensions.back() = std::make_shared<RequiredLoraExtension>(unreadable);
    {
        LogCapture log;
        EXPECT_TRUE(c.generate({}).empty());
        EXPECT_EQ(log.count(DV_LOG_WARN, "load lora tensors from " + unreadable + " failed"), 1u);
        EXPECT_EQ(log.count(DV_LOG_ERROR, "required lora load failed: " + unreadable), 1u);
        EXPECT_EQ(log.count(DV_LOG_INFO, "runtime_lora_models:"), 0u);
        EXPECT_TRUE(e->runtime_loras.empty());
        EXPECT_EQ(e->diffusion_model->weight_adapter, nullptr);
    }
    e->generation_extensions.pop_back();
    EXPECT_EQ(c.generate({}), plain);
}

}  // namespace test_lora_generation
