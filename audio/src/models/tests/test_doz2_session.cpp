// The song session and loader on the tiny song set (its autoencoder file a
// stand-in holding the one tensor the session checks, so no session here
// decodes audio): the component file refusals, the option readers, the
// order of the construction checks, the attention option table, component
// GGUFs other than the defaults, prepare and run with the score and
// semantic artifacts; the loader's answers, inspection and advertised
// options.
#include <gtest/gtest.h>

#include <fstream>

#include "doz2_song_model.h"
#include "framework/runtime/default_registry.h"
#include "models/doz2/doz2_session.h"

namespace test_doz2_session {

using namespace doz2_test;
using namespace engine::runtime;
using audio_test::error_message;
using engine::assets::TensorStorageType;
namespace fs = std::filesystem;

namespace {

// Loaded on the first call and then shared by the tests, which is why it is const: a test that
// needs other values has to copy the structure, as ConstructionChecksInOrder does.
std::shared_ptr<const Doz2Assets> model_assets() {
    static const std::shared_ptr<const Doz2Assets> a = load_doz2_assets(song_set().dir.path());
    return a;
}

// Small budgets so that a session on the tiny set is cheap.
SessionOptions options_of(StringMap extra) {
    // The extras are written after the budgets, so a caller can replace a budget as well as add
    // options.
    SessionOptions o;
    o.backend.threads = 2;
    o.options = {{"doz2.model_weight_context_mb", "64"},   {"doz2.vae_weight_context_mb", "16"},
                 {"doz2.ar_prefill_graph_arena_mb", "64"}, {"doz2.ar_decode_graph_arena_mb", "64"},
                 {"doz2.nar_graph_arena_mb", "64"},        {"doz2.vae_graph_arena_mb", "64"}};
    for (auto & [k, v] : extra) o.options[k] = v;
    return o;
}

// The task and mode that the session accepts; tests of that check pass another spec in its place.
const TaskSpec kGen{VoiceTaskKind::Generation, RunMode::Offline};

// Builds a new session per call and so opens the component files again. The assets default is
// evaluated at the call, not at program start, and passing nullptr explicitly reaches the
// session's own check.
std::unique_ptr<Doz2Session> session_of(StringMap extra, TaskSpec spec = kGen,
                                        std::shared_ptr<const Doz2Assets> assets = model_assets()) {
    return std::make_unique<Doz2Session>(spec, options_of(std::move(extra)), std::move(assets));
}

// Puts a readable model file under another name, so that a refusal can come from the name alone.
// The song set is shared and outlives a single test, and copy_file throws on an existing target,
// hence the check first.
void copy_into_root(const std::string & name) {
    const fs::path to = song_set().dir / name;
    if (!fs::exists(to)) fs::copy_file(song_set().dir / "doz2-3b-q8_0.gguf", to);
}

// A complete request with a fixed seed and tiny limits. Equal semantic minimum and maximum pin the
// number of codes to four, which the artifact test relies on. Options given by the caller replace
// these.
TaskRequest song_request(StringMap options) {
    TaskRequest r;
    r.options = {{"style", "chiptune"}, {"lyrics", "one two"}, {"seed", "3"}, {"abc_max_tokens", "4"},
                 {"semantic_min_tokens", "4"}, {"semantic_max_tokens", "4"}};
    for (auto & [k, v] : options) r.options[k] = v;
    return r;
}

}  // namespace

// Writes files that each break one rule, then opens a session on each and compares the whole
// message, so both the check that fires and its wording are fixed.
TEST(Doz2Session, ComponentFileRefusals) {
    copy_into_root("model.bin");
    copy_into_root("MODEL.GGUF");
    using audio_weights::GgufWeight;
    // A well-formed GGUF with the expected tensor name but another shape, so that the refusal
    // comes from the shape check and not from the reader or a missing tensor.
    audio_weights::write_gguf_package(song_set().dir / "small-embed.gguf",
                                      {GgufWeight{"model_weights/model.embed_tokens.weight", DADE_TYPE_F32, {10, 32}}});
    // With the folded kernel present the magnitude is not consulted.
    audio_weights::write_gguf_package(song_set().dir / "short-kernel.gguf",
                                      {GgufWeight{"vae_weights/decoder.layers.0.weight", DADE_TYPE_F32, {2048, 64, 3}},
                                       GgufWeight{"vae_weights/decoder.layers.0.weight_g", DADE_TYPE_F32, {2048, 1, 1}}});
    // Holds the magnitude without the folded kernel, so the check has to fall back to the
    // magnitude and find its shape wrong.
    audio_weights::write_gguf_package(song_set().dir / "half-g.gguf",
                                      {GgufWeight{"vae_weights/decoder.layers.0.weight_g", DADE_TYPE_F32, {1024, 1, 1}}});
    const std::string root = song_set().dir.path().string();
    // Leaves the root and comes back to the same file, for example "../set/doz2-3b-q8_0.gguf".
    // Since the target exists, the refusal can be due to nothing but the parent component.
    const std::string up = "../" + song_set().dir.path().filename().string() + "/doz2-3b-q8_0.gguf";
    struct Case {
        const char * name;
        StringMap options;
        std::string message;
    } cases[] = {
        {"absent file", {{"doz2.model_gguf", "absent.gguf"}}, "doz2.model_gguf file does not exist: " + root + "/absent.gguf"},
        {"absolute path", {{"doz2.model_gguf", root + "/doz2-3b-q8_0.gguf"}},
         "doz2.model_gguf must be relative to the Doz2 model root"},
        // The name resolves to an existing file, but through the parent.
        {"parent component", {{"doz2.model_gguf", up}}, "doz2.model_gguf must stay inside the Doz2 model root"},
        {"parent component of the VAE", {{"doz2.vae_gguf", "sidecars/../../x.gguf"}},
         "doz2.vae_gguf must stay inside the Doz2 model root"},
        {".bin", {{"doz2.model_gguf", "model.bin"}}, "doz2.model_gguf must point to a GGUF file"},
        {"upper-case extension", {{"doz2.model_gguf", "MODEL.GGUF"}}, "doz2.model_gguf must point to a GGUF file"},
        {"absent VAE", {{"doz2.vae_gguf", "doz2-vae-f32.gguf"}},
         "doz2.vae_gguf file does not exist: " + root + "/doz2-vae-f32.gguf"},
        {"a directory", {{"doz2.vae_gguf", "sidecars"}}, "doz2.vae_gguf file does not exist: " + root + "/sidecars"},
        {"VAE without the decoder's first kernel", {{"doz2.vae_gguf", "MODEL.GGUF"}},
         "doz2.vae_gguf must point to a GGUF file"},
        {"an embedding of another size", {{"doz2.model_gguf", "small-embed.gguf"}},
         "tensor shape mismatch for model.embed_tokens.weight"},
        {"a folded first kernel of another size", {{"doz2.vae_gguf", "short-kernel.gguf"}},
         "tensor shape mismatch for decoder.layers.0.weight"},
        {"a magnitude of another size", {{"doz2.vae_gguf", "half-g.gguf"}},
         "tensor shape mismatch for decoder.layers.0.weight_g"},
    };
    // The table mixes checks on the name, on existence and on tensor shapes; a session is built
    // for each row because the shape checks need the file opened.
    for (const Case & c : cases) {
        EXPECT_EQ(error_message([&] { session_of(c.options); }), c.message) << c.name;
    }
    // An empty value counts as absent: the default files.
    const auto s = session_of({{"doz2.model_gguf", ""}, {"doz2.vae_gguf", ""}});
    // The source path tells which file was really opened, which a successful construction alone
    // would not show.
    EXPECT_EQ(s->component_assets().model_weights->source_path(), song_set().dir / "doz2-3b-q8_0.gguf");
    EXPECT_EQ(s->component_assets().vae_weights->source_path(), song_set().dir / "doz2-vae-f16.gguf");
    // The assets are shared between sessions, so a session has to attach its opened weights to a
    // copy of its own. Writing them here would let one session's choice of file leak into the
    // next.
    EXPECT_EQ(model_assets()->model_weights, nullptr) << "the model's own assets stay unchanged";
    EXPECT_EQ(s->family(), "doz2");
}

// The task and mode are checked only once the component files are open;
// a model and an autoencoder of different latent widths are refused by
// name before anything is opened.
TEST(Doz2Session, ConstructionChecksInOrder) {
    // The same wrong mode is used twice below: with the default files it is named in the message,
    // and with an absent model file the missing file is reported instead. The pair fixes the order
    // of the two checks.
    const TaskSpec streaming{VoiceTaskKind::Generation, RunMode::Streaming};
    EXPECT_EQ(error_message([&] { session_of({}, streaming); }), "Doz2 supports only offline gen/music");
    EXPECT_EQ(error_message([&] { session_of({}, TaskSpec{VoiceTaskKind::Tts, RunMode::Offline}); }),
              "Doz2 supports only offline gen/music");
    EXPECT_EQ(error_message([&] { session_of({{"doz2.model_gguf", "absent.gguf"}}, streaming); }),
              "doz2.model_gguf file does not exist: " + (song_set().dir / "absent.gguf").string());
    // Missing assets get a message of their own rather than a null access.
    EXPECT_EQ(error_message([&] { session_of({}, kGen, nullptr); }), "Doz2 session requires assets");
    // A copy, since the shared assets must keep their width of 64 for the other tests.
    auto narrow = std::make_shared<Doz2Assets>(*model_assets());
    narrow->vae.latent_dim = 32;
    // Two things are wrong here, the latent width and the absent model file. The width is the one
    // reported, which shows that it is compared before any path is looked up.
    EXPECT_EQ(error_message([&] { session_of({{"doz2.model_gguf", "absent.gguf"}}, kGen, narrow); }),
              "Doz2 model latent_dim 64 differs from the VAE latent_dim 32");
}

// Reads settings without building a session, so the full default budgets can be checked without
// reserving them.
TEST(Doz2Session, OptionReaders) {
    const Doz2PipelineSettings d = doz2_session_settings({});
    EXPECT_EQ(d.model_weight_type, TensorStorageType::native);
    EXPECT_EQ(d.vae_weight_type, TensorStorageType::native);
    // Options count in MiB and settings in bytes: 6144 << 20 is 6,442,450,944. That is past 32
    // bits, so the value has to be widened before the shift.
    EXPECT_EQ(d.model_weight_context_bytes, uint64_t(6144) << 20);
    EXPECT_EQ(d.vae_weight_context_bytes, uint64_t(1536) << 20);
    EXPECT_EQ(d.ar_prefill_graph_bytes, uint64_t(4096) << 20);
    EXPECT_EQ(d.ar_decode_graph_bytes, uint64_t(1536) << 20);
    EXPECT_EQ(d.nar_graph_bytes, uint64_t(6144) << 20);
    EXPECT_EQ(d.vae_graph_bytes, uint64_t(1536) << 20);
    EXPECT_EQ(d.attention, engine::core::AttentionPreference::automatic);
    EXPECT_EQ(d.attention_tile_rows, 0);

    // The general weight type serves as the fallback for both components: here it reaches the
    // model, while the autoencoder's own option overrides it.
    const Doz2PipelineSettings mixed = doz2_session_settings({{"doz2.weight_type", "q8_0"}, {"doz2.vae_weight_type", "f32"}});
    EXPECT_EQ(mixed.model_weight_type, TensorStorageType::q8_0);
    EXPECT_EQ(mixed.vae_weight_type, TensorStorageType::f32);
    // The mirror case: the model has its own type and ignores the general q8_0, which the
    // autoencoder then takes up.
    const Doz2PipelineSettings primary =
        doz2_session_settings({{"doz2.weight_type", "q8_0"}, {"doz2.model_weight_type", "bf16"}, {"doz2.attention", "FLASH"},
                               {"doz2.attention_tile_rows", "-5"}});
    EXPECT_EQ(primary.model_weight_type, TensorStorageType::bf16);
    EXPECT_EQ(primary.vae_weight_type, TensorStorageType::q8_0);
    EXPECT_EQ(primary.attention, engine::core::AttentionPreference::flash);
    EXPECT_EQ(primary.attention_tile_rows, -5) << "passed on without a range check";
    EXPECT_EQ(doz2_session_settings({{"doz2.attention", "Eager"}}).attention, engine::core::AttentionPreference::eager);

    // Each message starts with the full option name, so a user can tell which of the many budgets
    // is wrong.
    struct Case {
        StringMap options;
        std::string message;
    } cases[] = {
        {{{"doz2.attention", "fast"}}, "doz2.attention must be 'auto', 'flash', or 'eager' (got 'fast')"},
        {{{"doz2.nar_graph_arena_mb", "0"}}, "doz2.nar_graph_arena_mb must be positive"},
        {{{"doz2.vae_weight_context_mb", "1.5"}}, "doz2.vae_weight_context_mb must be an integer"},
        {{{"doz2.attention_tile_rows", "x"}}, "doz2.attention_tile_rows must be an integer"},
    };
    for (const Case & c : cases) EXPECT_EQ(error_message([&] { doz2_session_settings(c.options); }), c.message);
    // Looks for one allowed type within the text instead of comparing the whole, so the wording
    // and the rest of the list may change without touching this test.
    EXPECT_NE(error_message([] { doz2_session_settings({{"doz2.model_weight_type", "q5_0"}}); }).find("q4_k"),
              std::string::npos)
        << "the refusal names the allowed types";
}

// Each value of "doz2.attention" gives the preference of the table (any
// case; an empty value counts as absent) and the flow model of a session
// built with it uses flash attention unless the value says eager (the CPU
// backend takes either); a value outside the table refuses the session.
TEST(Doz2Session, AttentionOptionTable) {
    using engine::core::AttentionPreference;
    struct Case {
        // Three states matter: no value leaves the key out of the map, an empty string puts the
        // key in with nothing in it, and other text is parsed.
        std::optional<std::string> value;  // absent when empty
        AttentionPreference want;
        // Set for one row of each preference, since the parsed value is what the session acts on
        // and building a session costs far more than reading an option.
        bool build_session;
    };
    const Case cases[] = {
        {std::nullopt, AttentionPreference::automatic, true},
        {"", AttentionPreference::automatic, false},
        {"auto", AttentionPreference::automatic, false},
        {"AUTO", AttentionPreference::automatic, false},
        {"flash", AttentionPreference::flash, true},
        {"Flash", AttentionPreference::flash, false},
        {"on", AttentionPreference::flash, false},
        {"1", AttentionPreference::flash, false},
        {"eager", AttentionPreference::eager, true},
        {"EAGER", AttentionPreference::eager, false},
        {"off", AttentionPreference::eager, false},
        {"0", AttentionPreference::eager, false},
    };
    for (const Case & c : cases) {
        // Names the row in a failure; the quotes make an empty value visible beside an absent one.
        SCOPED_TRACE(c.value ? "'" + *c.value + "'" : std::string("absent"));
        StringMap options;
        if (c.value) options["doz2.attention"] = *c.value;
        EXPECT_EQ(attention_preference_from_options(options), c.want);
        if (c.build_session) {
            // Automatic counts as allowing flash here, so the comparison is against eager and not
            // for flash.
            EXPECT_EQ(session_of(options)->pipeline().allow_flash(), c.want != AttentionPreference::eager);
        }
    }
    // "flash " shows that blanks are not trimmed, and "yes" and "2" that the on/off and 1/0
    // spellings are not extended to similar words.
    for (const char * bad : {"fast", "flash ", "yes", "2"}) {
        const std::string want = std::string("doz2.attention must be 'auto', 'flash', or 'eager' (got '") + bad + "')";
        EXPECT_EQ(error_message([&] { attention_preference_from_options({{"doz2.attention", bad}}); }), want);
        // The same text has to come through the constructor unchanged, so the session neither
        // swallows nor rewraps the reader's refusal.
        EXPECT_EQ(error_message([&] { session_of({{"doz2.attention", bad}}); }), want);
    }
}

// A component GGUF other than the default, in the root or a folder under
// it, is found and opened by the session; a missing one is refused naming
// the full path, the empty name only when asked for directly (the session
// takes an empty option as absent).
TEST(Doz2Session, ComponentGgufPaths) {
    const fs::path root = song_set().dir.path();
    // Does nothing when the folder is already there, so the test can run again on the same set.
    fs::create_directories(root / "parts");
    // In a folder of their own: the root's file names are what the other
    // tests and the loader look at.
    if (!fs::exists(root / "parts/song-q4.gguf")) fs::copy_file(root / "doz2-3b-q8_0.gguf", root / "parts/song-q4.gguf");
    // The copy keeps the f16 file's contents under a name that says f32: the name selects the file
    // and is not compared with what it holds.
    if (!fs::exists(root / "parts/vae-f32.gguf")) fs::copy_file(root / "doz2-vae-f16.gguf", root / "parts/vae-f32.gguf");
    struct Case {
        const char * key;
        std::string name;
        fs::path found;       // empty when refused
        std::string refusal;
    };
    // The row with parts/doz2-vae-f16.gguf names a file that exists in the root but not in the
    // folder. Its refusal shows that the path is taken as written, with no search for the bare
    // name elsewhere.
    const Case cases[] = {
        {"doz2.model_gguf", "doz2-3b-q8_0.gguf", root / "doz2-3b-q8_0.gguf", ""},
        {"doz2.model_gguf", "parts/song-q4.gguf", root / "parts/song-q4.gguf", ""},
        {"doz2.vae_gguf", "parts/vae-f32.gguf", root / "parts/vae-f32.gguf", ""},
        {"doz2.model_gguf", "doz2-3b-bf16.gguf", {}, "doz2.model_gguf file does not exist: " + (root / "doz2-3b-bf16.gguf").string()},
        {"doz2.vae_gguf", "parts/doz2-vae-f16.gguf", {},
         "doz2.vae_gguf file does not exist: " + (root / "parts/doz2-vae-f16.gguf").string()},
        {"doz2.vae_gguf", "", {}, "doz2.vae_gguf must not be empty"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // An empty expected path marks a refusal row; the two columns are alternatives.
        if (c.found.empty()) {
            EXPECT_EQ(error_message([&] { resolve_component_gguf_path(*model_assets(), c.key, c.name); }), c.refusal);
        } else {
            EXPECT_EQ(resolve_component_gguf_path(*model_assets(), c.key, c.name), c.found);
        }
    }
    // Both components come from the folder at once, which shows that the two options are resolved
    // independently and reach the right slot.
    const auto s = session_of({{"doz2.model_gguf", "parts/song-q4.gguf"}, {"doz2.vae_gguf", "parts/vae-f32.gguf"}});
    EXPECT_EQ(s->component_assets().model_weights->source_path(), root / "parts/song-q4.gguf");
    EXPECT_EQ(s->component_assets().vae_weights->source_path(), root / "parts/vae-f32.gguf");
    EXPECT_EQ(error_message([&] { session_of({{"doz2.vae_gguf", "doz2-vae-f64.gguf"}}); }),
              "doz2.vae_gguf file does not exist: " + (root / "doz2-vae-f64.gguf").string());
}

// prepare checks the request options early (not the style); run needs
// prepare first and returns the score and the codes as artifacts.
TEST(Doz2Session, PrepareRunAndArtifacts) {
    const auto s = session_of({});
    // The request itself is valid, so the missing prepare call is the sole reason for the refusal.
    EXPECT_EQ(error_message([&] { s->run(song_request({})); }), "session prepare() must be called before Doz2 run");
    SessionPreparationRequest bad;
    bad.options = {{"seed", "-1"}};
    // Checks merely that the seed is refused, whatever the wording; the next line is the one that
    // matters, because a failed prepare must not count as done.
    EXPECT_NE(error_message([&] { s->prepare(bad); }), "(no exception)");
    EXPECT_FALSE(s->is_prepared());
    // No style is given and prepare still succeeds, although the loader advertises the style as
    // required: that is left to the run.
    s->prepare({});
    EXPECT_TRUE(s->is_prepared());

    const TaskResult semantic = s->run(song_request({{"stop_after", "semantic"}}));
    EXPECT_FALSE(semantic.audio);
    // Fatal, because the elements are taken by index just below; the score comes before the codes.
    ASSERT_EQ(semantic.artifacts.size(), 2u);
    const VoiceArtifact & score = semantic.artifacts[0];
    EXPECT_EQ(score.id, "score");
    EXPECT_EQ(score.kind, ArtifactKind::Custom);
    // The truncated flag depends on what the tiny model writes, so its own value is put on the
    // expected side. The comparison still fixes the set of keys, and at() throws if the flag is
    // missing.
    EXPECT_EQ(score.metadata, (StringMap{{"mime", "text/vnd.abc"},
                                         {"format", "abc"},
                                         {"extension", "abc"},
                                         {"source", "generated"},
                                         {"truncated", score.metadata.at("truncated")}}));
    EXPECT_FALSE(score.payload.empty());
    const VoiceArtifact & codes = semantic.artifacts[1];
    EXPECT_EQ(codes.id, "semantic");
    // Here the flag is known: the limit of four tokens is reached, so there are four frames and
    // the sequence counts as truncated.
    EXPECT_EQ(codes.metadata, (StringMap{{"mime", "application/vnd.doz2.semantic+json"},
                                         {"format", "doz2-semantic-codec"},
                                         {"extension", "json"},
                                         {"frames", "4"},
                                         {"truncated", "true"}}));
    const std::string json(codes.payload.begin(), codes.payload.end());
    std::vector<int32_t> values;
    std::string rebuilt = "[";
    // Starts behind the opening bracket and cuts at the next comma or closing bracket. For
    // "[12,7]" it reads 12 from positions 1 to 2, moves to 4, reads 7, and ends at 6, the length
    // of the text.
    for (size_t at = 1; at < json.size();) {
        const size_t end = json.find_first_of(",]", at);
        values.push_back(std::stoi(json.substr(at, end - at)));
        rebuilt += (values.size() > 1 ? "," : "") + std::to_string(values.back());
        at = end + 1;
    }
    // Writing the parsed numbers back without blanks has to give the same text, so a space, a
    // leading zero or a trailing comma would show as a difference.
    EXPECT_EQ(json, rebuilt + "]") << "compact JSON";
    EXPECT_EQ(values.size(), 4u);

    // A second run on the same session needs no new prepare. It also stops earlier than the first,
    // so an equal score shows that neither the previous run nor the stopping point influences it.
    const TaskResult abc = s->run(song_request({{"stop_after", "abc"}}));
    EXPECT_FALSE(abc.audio);
    ASSERT_EQ(abc.artifacts.size(), 1u);
    EXPECT_EQ(abc.artifacts[0].id, "score");
    EXPECT_EQ(abc.artifacts[0].payload, score.payload) << "the same seed writes the same score";
    // An invalid option that slips past prepare, which was called without options, has to be
    // caught by the run.
    EXPECT_EQ(error_message([&] { s->run(song_request({{"cot", "sometimes"}})); }),
              "doz2.cot must be one of off, melody, or full");
    EXPECT_TRUE(s->is_prepared()) << "a failed run leaves the session prepared";
}

// Follows the loader from the cheap question to the costly one: whether a path is recognised, what
// inspection lists, and what happens when a session opens the files.
TEST(Doz2Loader, AnswersAndInspection) {
    const auto loader = make_doz2_loader();
    EXPECT_EQ(loader->family(), "doz2");
    ModelLoadRequest r;
    r.model_path = song_set().dir.path();
    // Asked first without a hint, so the folder has to be recognised by its contents. A matching
    // hint changes nothing, and a hint for another family overrules even a good folder.
    EXPECT_TRUE(loader->can_load(r));
    r.family_hint = "doz2";
    EXPECT_TRUE(loader->can_load(r));
    r.family_hint = "silero_vad";
    EXPECT_FALSE(loader->can_load(r));
    ModelLoadRequest nowhere;
    nowhere.model_path = "/nonexistent/doz2";
    nowhere.family_hint = "silero_vad";
    EXPECT_FALSE(loader->can_load(nowhere));

    audio_test::ScratchDir bare;
    ModelLoadRequest empty;
    empty.model_path = bare.path();
    // For an unsuitable folder can_load answers false, while inspect throws and names the first
    // file it misses.
    EXPECT_FALSE(loader->can_load(empty));
    EXPECT_EQ(error_message([&] { loader->inspect(empty); }),
              "missing Doz2 model config: " + (bare / "sidecars/doz2-model-config.json").string());

    // A root holding only the q4_0 model and the f32 autoencoder lists
    // exactly those, while the advertised default stays the q8_0 file.
    audio_test::ScratchDir other;
    audio_weights::write_doz2_model_dir(other.path());
    // One byte is enough, because inspection goes by file names and does not read the weights. The
    // same files fail later, when a session tries to open them.
    for (const char * name : {"doz2-3b-q4_0.gguf", "doz2-vae-f32.gguf"}) std::ofstream(other / name) << "x";
    ModelLoadRequest q4;
    q4.model_path = other.path();
    // The two names below appear without the extension, and files that are not in the folder are
    // left out of the list.
    const ModelInspection i = loader->inspect(q4);
    ASSERT_EQ(i.weights.size(), 2u);
    EXPECT_EQ(i.weights[0].name, "doz2-3b-q4_0");
    EXPECT_EQ(i.weights[1].name, "doz2-vae-f32");
    EXPECT_EQ(i.configs.size(), 4u);
    EXPECT_EQ(i.model_root, other.path());
    EXPECT_EQ(i.metadata.family, "doz2");
    EXPECT_EQ(i.metadata.variant, "Doz2");
    ASSERT_EQ(i.capabilities.tasks.size(), 1u);
    EXPECT_EQ(i.capabilities.tasks[0].task, VoiceTaskKind::Generation);
    EXPECT_EQ(i.capabilities.tasks[0].modes, std::vector<RunMode>{RunMode::Offline});
    EXPECT_EQ(i.capabilities.languages, std::vector<std::string>{"auto"});
    EXPECT_TRUE(i.capabilities.supports_style_condition);
    EXPECT_FALSE(i.capabilities.supports_speaker_reference);
    EXPECT_FALSE(i.capabilities.supports_timestamps);

    // The checks below address options by position, so adding, removing or moving one means
    // updating the counts and the indices here. The sizes are fatal to keep that indexing in
    // range.
    ASSERT_EQ(i.cli.request_options.size(), 10u);
    ASSERT_EQ(i.cli.session_options.size(), 16u);
    EXPECT_TRUE(i.cli.load_options.empty());
    EXPECT_EQ(i.cli.request_options[0].name, "style");
    EXPECT_TRUE(i.cli.request_options[0].required);
    // Covers positions 1 to 9, which leaves the style at position 0 as the single required option.
    for (size_t k = 1; k < 10; k++) EXPECT_FALSE(i.cli.request_options[k].required) << k;
    EXPECT_EQ(i.cli.session_options[0].name, "doz2.ar_lora");
    // The parser plans with the full mode when none is given.
    EXPECT_EQ(i.cli.request_options[4].name, "cot");
    EXPECT_EQ(i.cli.request_options[4].default_value, "full");
    // Limits and defaults are advertised as text, hence "20.0" and not a number.
    EXPECT_EQ(i.cli.request_options[8].maximum, "20.0");
    EXPECT_EQ(i.cli.session_options[4].name, "doz2.model_gguf");
    EXPECT_EQ(i.cli.session_options[4].default_value, "doz2-3b-q8_0.gguf");
    EXPECT_EQ(i.cli.session_options[15].minimum, "0");
    // No session option advertises an upper bound; a lower bound, as in the last entry above, is
    // allowed.
    for (const CliOptionInfo & o : i.cli.session_options) EXPECT_FALSE(o.maximum) << o.name;

    // Loading succeeds although the weight files are one byte long: they are opened when a session
    // is created, not here.
    const auto loaded = loader->load(q4);
    EXPECT_EQ(loaded->metadata().family, "doz2");
    // The session falls back to the default name, not to the q4_0 file that inspection found, so a
    // folder without the default needs the option set explicitly.
    EXPECT_EQ(error_message([&] { loaded->create_task_session(kGen, options_of({})); }),
              "doz2.model_gguf file does not exist: " + (other / "doz2-3b-q8_0.gguf").string());
    // rfind with position 0 tests for a prefix. A message that started with the option name would
    // mean that the path was refused; this one has to come from a later stage, after the file was
    // found.
    EXPECT_EQ(error_message([&] {
                  loaded->create_task_session(kGen, options_of({{"doz2.model_gguf", "doz2-3b-q4_0.gguf"},
                                                                {"doz2.vae_gguf", "doz2-vae-f32.gguf"}}));
              }).rfind("doz2.model_gguf", 0),
              std::string::npos)
        << "named files are opened (and these stand-ins refused by the GGUF reader)";

    const ModelRegistry registry = make_default_registry(std::nullopt);
    ModelLoadRequest any;
    any.model_path = song_set().dir.path();
    // No family hint is given, so the registry has to pick the loader by asking which one accepts
    // the folder.
    const auto song = registry.load(any);
    EXPECT_EQ(song->metadata().family, "doz2");
    // The mode check holds for a session made through the registry too, with the same message as
    // from direct construction.
    EXPECT_EQ(error_message([&] {
                  song->create_task_session(TaskSpec{VoiceTaskKind::Generation, RunMode::Streaming}, options_of({}));
              }),
              "Doz2 supports only offline gen/music");
}

}  // namespace test_doz2_session
