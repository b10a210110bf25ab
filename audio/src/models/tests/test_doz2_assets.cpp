// Song assets: a table of sidecar sets, each one change to the fixture's
// documents (from the shared audio weight writer) with the exact message it
// must fail with or the record it must load; then the order of the
// existence checks and the refusals of files that are not regular files or
// are too large.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "audio_test_util.h"
#include "audio_weights.h"
#include "models/doz2/doz2_config.h"

namespace test_doz2_assets {

using namespace engine::models::doz2;
using audio_test::error_message;
using audio_test::ScratchDir;

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// Values go in exactly as given, with no quoting or escaping, so a JSON string needs its own
// quotes ("\"2048\"") while numbers stay bare. Members keep their order, and an empty list gives
// "{}".
std::string object(const Members & members) {
    std::string out = "{";
    for (const auto & [key, value] : members) {
        // The opening brace alone has length 1, so the first member gets no comma and the later
        // ones do.
        if (out.size() > 1) out += ", ";
        out += "\"" + key + "\": " + value;
    }
    return out + "}";
}

// Replaces, adds or (for an empty value) removes members.
Members edited(Members members, const Members & edits) {
    // Edits apply in order to a copy taken by value, so the shared base documents stay unchanged
    // from one case to the next.
    for (const auto & edit : edits) {
        // Plain references instead of a structured binding, because the lambda below captures key
        // and C++17 does not allow capturing a structured binding.
        const std::string & key = edit.first;
        const std::string & value = edit.second;
        // Searched afresh for each edit, since erasing or appending can invalidate an earlier
        // iterator.
        auto it = std::find_if(members.begin(), members.end(), [&](const auto & m) { return m.first == key; });
        // Removing a key that is absent does nothing. An empty JSON string as a value would have
        // to be written "\"\"", or it would count as a removal.
        if (value.empty()) {
            if (it != members.end()) members.erase(it);
        } else if (it != members.end()) {
            it->second = value;
        } else {
            members.emplace_back(key, value);
        }
    }
    return members;
}

// The base model document, which loads without edits. 16 heads divide evenly by 8 kv heads; the
// case that sets 6 leaves a remainder of 4 and is refused. Keys such as latent_dim are left out on
// purpose, so that cases can show what the loader does without them.
const Members kModel = {{"hidden_size", "2048"},        {"num_hidden_layers", "28"},
                        {"num_attention_heads", "16"},  {"num_key_value_heads", "8"},
                        {"head_dim", "128"},            {"intermediate_size", "6144"},
                        {"vocab_size", "184704"},       {"max_position_embeddings", "24576"}};
// Ratio and halo are absent here, so the 1920 and the 16 quoted in the halo messages of the table
// are the loader's defaults.
const Members kVae = {{"sample_rate", "48000"}, {"audio_channels", "2"}};

// Flattens the record so that one comparison covers all seven settings. The order here must match
// the number lists below and in the table. The integers involved are small enough to convert to
// float exactly, so equality is meaningful.
std::vector<float> fields(const Doz2SamplingConfig & s) {
    return {s.temperature, s.top_p, float(s.top_k), s.repetition_penalty, float(s.penalty_window),
            float(s.min_tokens), float(s.max_tokens)};
}

// What abc starts from when there is no generation document, or when the document has an abc
// member, even one that is not an object. Keys given in the member replace single values: top_k 50
// changes only the third number.
const std::vector<float> kAbcBase = {0.7f, 0.9f, 30, 1.005f, 100, 32, 4096};
// The semantic defaults. They also apply to abc when a generation document exists but has no abc
// member, so an empty document and a missing one give different abc settings.
const std::vector<float> kSamplingDefaults = {1.0f, 0.95f, 100, 1.2f, 50, 200, 9000};

}  // namespace

TEST(Doz2Assets, SidecarTable) {
    struct Case {
        const char * name;
        Members model;
        Members vae;
        std::string generation;  // empty: no generation document
        std::string message;     // empty: loads
        // Left empty, this list and the next are not compared, which suits cases about the other
        // two documents. Members with defaults stay last because the rows are filled by position.
        std::vector<float> abc = {};
        std::vector<float> semantic = {};
        // Compared in each case that loads, so a row that sets ode_steps must also give its
        // expected value here.
        int64_t ode_steps = 8;
    };
    // Boundary rows come in pairs where one step changes the outcome: halo 1 x ratio 64 gives 64
    // and loads, 1 x 63 gives 63 and is refused. The wide sample rates catch narrowing before the
    // range check: 4295015296 is 2^32 + 48000, which cut to 32 bits would look like a valid 48000,
    // and -4294967296 would become 0 and give the "must be positive" message instead. A string is
    // an error for a required key but is ignored for an optional one.
    const Case cases[] = {
        {"no generation document", {}, {}, "", "", kAbcBase, kSamplingDefaults},
        {"generation document without abc", {}, {}, R"({"semantic": {"top_k": 7}})", "", kSamplingDefaults,
         {1.0f, 0.95f, 7, 1.2f, 50, 200, 9000}},
        {"abc with top_k only", {}, {}, R"({"abc": {"top_k": 50}})", "", {0.7f, 0.9f, 50, 1.005f, 100, 32, 4096},
         kSamplingDefaults},
        {"abc not an object gives its base", {}, {}, R"({"abc": 3})", "", kAbcBase, kSamplingDefaults},
        {"ode_steps read", {}, {}, R"({"ode_steps": 12})", "", kSamplingDefaults, kSamplingDefaults, 12},
        {"temperature 0 and top_p 1 are valid", {}, {}, R"({"abc": {"temperature": 0, "top_p": 1}})", "",
         {0.0f, 1.0f, 30, 1.005f, 100, 32, 4096}, kSamplingDefaults},
        {"context 24575", {}, {}, R"({"context": 24575})",
         "Doz2 generation config requires positive midpoint steps and context=24576"},
        {"context 24577", {}, {}, R"({"context": 24577})",
         "Doz2 generation config requires positive midpoint steps and context=24576"},
        {"ode_steps 0", {}, {}, R"({"ode_steps": 0})",
         "Doz2 generation config requires positive midpoint steps and context=24576"},
        {"temperature 5.01", {}, {}, R"({"semantic": {"temperature": 5.01}})", "Doz2 sampling config is invalid"},
        {"top_p 0", {}, {}, R"({"abc": {"top_p": 0}})", "Doz2 sampling config is invalid"},
        {"max below min", {}, {}, R"({"abc": {"min_tokens": 10, "max_tokens": 9}})", "Doz2 sampling config is invalid"},
        {"fractional top_k", {}, {}, R"({"abc": {"top_k": 2.5}})", "json number is not an integer"},
        {"heads 16 over 6", {{"num_key_value_heads", "6"}}, {}, "",
         "Doz2 attention heads must be divisible by kv heads"},
        {"missing head_dim", {{"head_dim", ""}}, {}, "", "missing required json key: head_dim"},
        {"fractional hidden_size", {{"hidden_size", "2048.5"}}, {}, "", "json number is not an integer"},
        {"string hidden_size", {{"hidden_size", "\"2048\""}}, {}, "", "json value is not a number"},
        {"hidden_size 0", {{"hidden_size", "0"}}, {}, "", "Doz2 hidden_size must be positive"},
        {"layers 0", {{"num_hidden_layers", "0"}}, {}, "", "Doz2 layers must be positive"},
        {"kv heads 0", {{"num_key_value_heads", "0"}}, {}, "", "Doz2 kv heads must be positive"},
        {"vocab_size -1", {{"vocab_size", "-1"}}, {}, "", "Doz2 vocab_size must be positive"},
        {"positions 0", {{"max_position_embeddings", "0"}}, {}, "", "Doz2 max_position_embeddings must be positive"},
        {"optional key as a string is ignored", {{"latent_dim", "\"32\""}}, {}, "", ""},
        {"optional key fractional", {{"latent_dim", "64.5"}}, {}, "", "json number is not an integer"},
        {"sample rate 0", {}, {{"sample_rate", "0"}}, "", "Doz2 VAE sample_rate must be positive"},
        {"sample rate past 32 bits", {}, {{"sample_rate", "4295015296"}}, "", "Doz2 VAE sample_rate is out of range"},
        {"sample rate below 32 bits", {}, {{"sample_rate", "-4294967296"}}, "", "Doz2 VAE sample_rate is out of range"},
        {"channels 0", {}, {{"audio_channels", "0"}}, "", "Doz2 VAE channels must be positive"},
        {"vae latent 0", {}, {{"latent_dim", "0"}}, "", "Doz2 VAE latent_dim must be positive"},
        {"the core is checked at decoding", {}, {{"decode_core_frames", "0"}}, "", ""},
        // A halo that decodes less than the 64 frames a tiled decode drops
        // cannot cover its tiles' cores.
        {"halo 0", {}, {{"decode_halo_frames", "0"}}, "",
         "Doz2 VAE decode_halo_frames x downsampling_ratio must be at least 64 (got 0 x 1920)"},
        {"halo -3", {}, {{"decode_halo_frames", "-3"}}, "",
         "Doz2 VAE decode_halo_frames x downsampling_ratio must be at least 64 (got -3 x 1920)"},
        {"halo 1 at ratio 64", {}, {{"decode_halo_frames", "1"}, {"downsampling_ratio", "64"}}, "", ""},
        {"halo 1 at ratio 63", {}, {{"decode_halo_frames", "1"}, {"downsampling_ratio", "63"}}, "",
         "Doz2 VAE decode_halo_frames x downsampling_ratio must be at least 64 (got 1 x 63)"},
        {"ratio 0", {}, {{"downsampling_ratio", "0"}}, "",
         "Doz2 VAE decode_halo_frames x downsampling_ratio must be at least 64 (got 16 x 0)"},
    };
    for (const Case & c : cases) {
        // A new directory for each case, so no document from an earlier row can affect a later
        // one.
        ScratchDir dir;
        audio_weights::Doz2SidecarFixture f;
        f.model_config = object(edited(kModel, c.model));
        f.vae_config = object(edited(kVae, c.vae));
        f.generation_config = c.generation;
        audio_weights::write_doz2_model_dir(dir.path(), f);
        // Only the message matters for a refused case; there is no record to compare, so the loop
        // moves on.
        if (!c.message.empty()) {
            EXPECT_EQ(error_message([&] { load_doz2_assets(dir.path()); }), c.message) << c.name;
            continue;
        }
        // Assigned inside the lambda so that an unexpected exception is reported as a mismatch
        // with its message, leaving the pointer null, instead of ending the whole table.
        std::shared_ptr<Doz2Assets> a;
        EXPECT_EQ(error_message([&] { a = load_doz2_assets(dir.path()); }), "(no exception)") << c.name;
        // Without this a failed load would be dereferenced below and the remaining rows would not
        // run.
        if (!a) continue;
        if (!c.abc.empty()) {
            EXPECT_EQ(fields(a->generation.abc), c.abc) << c.name;
        }
        if (!c.semantic.empty()) {
            EXPECT_EQ(fields(a->generation.semantic), c.semantic) << c.name;
        }
        EXPECT_EQ(a->generation.ode_steps, c.ode_steps) << c.name;
        EXPECT_EQ(a->generation.context, 24576) << c.name;
    }
}

// Mixes keys that are set with keys that are left out, so the checks cover both values read from
// the documents and defaults.
TEST(Doz2Assets, LoadsTheRecord) {
    ScratchDir dir;
    audio_weights::Doz2SidecarFixture f;
    f.model_config = object(edited(kModel, {{"latent_dim", "32"}, {"rope_theta", "5000"}, {"timestep_shift", "3"}}));
    f.vae_config = object(edited(kVae, {{"sample_rate", "44100"}, {"downsampling_ratio", "2048"}}));
    audio_weights::write_doz2_model_dir(dir.path(), f);
    const std::shared_ptr<Doz2Assets> a = load_doz2_assets(dir.path());
    // The loaded root has its symbolic links resolved, so the expected one must too; a temporary
    // directory reached through a link would otherwise compare unequal.
    const std::filesystem::path root = std::filesystem::canonical(dir.path());
    EXPECT_EQ(a->root, root);
    EXPECT_EQ(a->tokenizer_path, root / "sidecars" / "doz2-qwen.tiktoken");
    // Loading the sidecars opens no weights: both handles are still empty afterwards.
    EXPECT_FALSE(a->model_weights);
    EXPECT_FALSE(a->vae_weights);
    EXPECT_EQ(a->model.hidden_size, 2048);
    EXPECT_EQ(a->model.num_key_value_heads, 8);
    EXPECT_EQ(a->model.vocab_size, 184704);
    EXPECT_EQ(a->model.latent_dim, 32);
    // Neither the base document nor the edits set this or rms_norm_eps, so both are defaults.
    EXPECT_EQ(a->model.max_latent_frames, 24576);
    EXPECT_EQ(a->model.rms_norm_eps, 1e-6f);
    EXPECT_EQ(a->model.rope_theta, 5000.0f);
    EXPECT_EQ(a->model.timestep_shift, 3.0f);
    EXPECT_EQ(a->vae.sample_rate, 44100);
    EXPECT_EQ(a->vae.audio_channels, 2);
    // Stays at its default although the model document sets its own latent_dim to 32; the two
    // documents do not share the key.
    EXPECT_EQ(a->vae.latent_dim, 64);
    EXPECT_EQ(a->vae.encoder_latent_dim, 128);
    EXPECT_EQ(a->vae.downsampling_ratio, 2048);
    EXPECT_EQ(a->vae.decode_core_frames, 1024);
    EXPECT_EQ(a->vae.decode_halo_frames, 16);
}

TEST(Doz2Assets, FilesAreCheckedFirstAndByName) {
    ScratchDir dir;
    const std::filesystem::path side = audio_weights::write_doz2_model_dir(dir.path());
    const std::filesystem::path root = std::filesystem::canonical(dir.path());
    // Each call loads the directory again, so it sees the changes made to the files since the
    // previous call.
    const auto load = [&] { load_doz2_assets(dir.path()); };
    // A missing model configuration and vocabulary: only the first is
    // named, before any document is parsed (the VAE document is broken).
    std::filesystem::remove(side / "doz2-model-config.json");
    std::filesystem::remove(side / "doz2-qwen.tiktoken");
    audio_test::write_bytes(side / "doz2-vae-config.json", "{broken");
    EXPECT_EQ(error_message(load), "missing Doz2 model config: " + (root / "sidecars/doz2-model-config.json").native());
    // The model document now exists but cannot be parsed, yet the missing VAE document is still
    // what gets reported: existence is checked for the required files before any parsing.
    audio_test::write_bytes(side / "doz2-model-config.json", "{broken");
    std::filesystem::remove(side / "doz2-vae-config.json");
    EXPECT_EQ(error_message(load), "missing Doz2 VAE config: " + (root / "sidecars/doz2-vae-config.json").native());
    audio_test::write_bytes(side / "doz2-vae-config.json", "{}");
    EXPECT_EQ(error_message(load), "missing Doz2 tiktoken file: " + (root / "sidecars/doz2-qwen.tiktoken").native());
    // With every required file present, parsing starts and the broken model document finally
    // fails. The VAE document is valid JSON by now, so the syntax error can only come from the
    // model.
    audio_test::write_bytes(side / "doz2-qwen.tiktoken", "IQ== 0\n");
    EXPECT_EQ(error_message(load), "failed to parse json at byte 2");

    // Something other than a regular file is refused by its name, the
    // optional generation document too; a FIFO is never opened.
    audio_weights::write_doz2_model_dir(dir.path());
    std::filesystem::remove(side / "doz2-generation-config.json");
    // Absence of this document is accepted, but a directory under its name is not treated as
    // absence.
    std::filesystem::create_directory(side / "doz2-generation-config.json");
    EXPECT_EQ(error_message(load), "Doz2 generation config is not a regular file: " +
                                       (root / "sidecars/doz2-generation-config.json").native());
    std::filesystem::remove(side / "doz2-generation-config.json");
    std::filesystem::remove(side / "doz2-model-config.json");
    // mkfifo fails if the name is taken, hence the removal just before. Opening a FIFO for reading
    // waits for a writer, so a loader that opened it would hang here rather than fail.
    ASSERT_EQ(::mkfifo((side / "doz2-model-config.json").c_str(), 0600), 0);
    EXPECT_EQ(error_message(load),
              "Doz2 model config is not a regular file: " + (root / "sidecars/doz2-model-config.json").native());
    // Cleared before the fixture is written again, since a plain write to this path would open the
    // FIFO and wait for a reader.
    std::filesystem::remove(side / "doz2-model-config.json");

    // A document larger than its bound is refused before it is read (a
    // sparse file of 16 MiB and one byte).
    audio_weights::write_doz2_model_dir(dir.path());
    // truncate extends the file with zero bytes, which are not valid JSON, so a loader that parsed
    // before checking the size would give a parse error instead of the expected message.
    ASSERT_EQ(::truncate((side / "doz2-vae-config.json").c_str(), off_t(kDoz2MaxSidecarJsonBytes) + 1), 0);
    EXPECT_EQ(error_message(load), "Doz2 VAE config is larger than 16777216 bytes: " +
                                       (root / "sidecars/doz2-vae-config.json").native());
    // The message quotes the path as it was passed in; a path that does not exist cannot be made
    // canonical.
    EXPECT_EQ(error_message([&] { load_doz2_assets(dir / "absent"); }),
              "model path does not exist: " + (dir / "absent").native());
}

}  // namespace test_doz2_assets
