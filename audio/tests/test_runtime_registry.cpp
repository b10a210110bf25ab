// The model registry with counting fake loaders that record every call:
// which loader a request reaches and which loaders are asked, the order of
// the request checks, the trace lines of a load (read back from a log
// file), the model-spec context a loader sees, configuration files in their three
// forms, and the default registry with its stand-in loaders.
#include "framework/runtime/default_registry.h"
#include "framework/runtime/registry.h"

#include "framework/debug/logging.h"
#include "framework/model_spec/spec_paths.h"

#include "audio_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

namespace test_runtime_registry {

using namespace engine::runtime;
using audio_test::error_message;
namespace fs = std::filesystem;

namespace {

// Drives the model registry with loaders that append their can_load, inspect and load calls to a
// journal, so a test can compare the exact sequence or show that a refused request reached no
// loader. The fixture owns the scratch directory, the registry and the journal; add registers a
// loader writing to that journal, and request points at the directory. A request is validated
// first, then a loader is picked by hint or by asking in turn, then it inspects or loads. The
// later cases build registries from configuration files and from the built-in set.
class FakeModel : public ILoadedVoiceModel {
public:
    FakeModel() {
        meta_.family = "fake";
        meta_.variant = "v1";
        // Two tasks and one language reappear as counts in the trace test. The speaker and style
        // flags stay at their defaults, which are traced as 0.
        caps_.tasks = {{VoiceTaskKind::Vad, {RunMode::Offline}}, {VoiceTaskKind::Asr, {RunMode::Streaming}}};
        caps_.languages = {"en"};
        caps_.supports_timestamps = true;
    }
    const ModelMetadata & metadata() const override { return meta_; }
    const CapabilitySet & capabilities() const override { return caps_; }
    std::unique_ptr<IVoiceTaskSession> create_task_session(const TaskSpec &, const SessionOptions &) const override {
        // No test here opens a session, so null is enough.
        return nullptr;
    }

private:
    ModelMetadata meta_;
    CapabilitySet caps_;
};

// Records "<family>.<call>" in a shared journal.
class CountingLoader : public IVoiceModelLoader {
public:
    // The journal is kept by reference, so several loaders write into one sequence; it must stay
    // alive for as long as they are called.
    CountingLoader(std::string family, bool accepts, std::vector<std::string> & journal,
                   std::vector<std::string> aliases = {})
        : family_(std::move(family)), accepts_(accepts), journal_(journal), aliases_(std::move(aliases)) {}
    std::string family() const override { return family_; }
    std::vector<std::string> family_aliases() const override { return aliases_; }
    bool can_load(const ModelLoadRequest &) const override {
        // Writing from a const method works because the member is a reference, whose target is not
        // made const.
        journal_.push_back(family_ + ".can_load");
        return accepts_;
    }
    ModelInspection inspect(const ModelLoadRequest &) const override {
        journal_.push_back(family_ + ".inspect");
        // Runs after the journal entry and before the result is built, so a hook that throws
        // leaves the call recorded but yields no inspection.
        if (on_inspect) on_inspect();
        ModelInspection in;
        in.model_root = "/models/root";
        // Two configs and one weight, matching the discovered counts expected in the trace.
        in.configs = {{"a", "/a"}, {"b", "/b"}};
        in.weights = {{"w", "/w"}};
        return in;
    }
    std::unique_ptr<ILoadedVoiceModel> load(const ModelLoadRequest &) const override {
        journal_.push_back(family_ + ".load");
        return std::make_unique<FakeModel>();
    }
    // Public so that a test can set or replace it after registration; left empty, it is skipped.
    std::function<void()> on_inspect;

private:
    std::string family_;
    bool accepts_;
    std::vector<std::string> & journal_;
    std::vector<std::string> aliases_;
};

class Registry : public ::testing::Test {
protected:
    // Logging outlives a single test, so it is reset here even when a fatal assertion leaves the
    // test early with tracing on.
    void TearDown() override { engine::debug::reset_logging(); }

    // Returns the same object that the registry holds, so a hook set on it later takes effect in
    // registry calls.
    std::shared_ptr<CountingLoader> add(const std::string & family, bool accepts,
                                        std::vector<std::string> aliases = {}) {
        auto l = std::make_shared<CountingLoader>(family, accepts, journal_, std::move(aliases));
        registry_.register_loader(l);
        return l;
    }
    ModelLoadRequest request(std::optional<std::string> hint = std::nullopt) {
        ModelLoadRequest r;
        // The scratch directory exists, so the request passes the path check and any refusal comes
        // from a later step.
        r.model_path = dir_.path();
        r.family_hint = std::move(hint);
        return r;
    }

    audio_test::ScratchDir dir_;
    ModelRegistry registry_;
    std::vector<std::string> journal_;
};

}  // namespace

TEST_F(Registry, FirstAcceptingLoaderWinsLaterUnasked) {
    add("a", false);
    add("b", true);
    // This loader would accept too; its absence from the journal shows that asking stops at the
    // first yes, in registration order.
    add("c", true);
    registry_.inspect(request());
    EXPECT_EQ(journal_, (std::vector<std::string>{"a.can_load", "b.can_load", "b.inspect"}));
    // Cleared so that the next comparison covers the load alone.
    journal_.clear();
    EXPECT_NE(registry_.load(request()), nullptr);
    EXPECT_EQ(journal_, (std::vector<std::string>{"a.can_load", "b.can_load", "b.load"}));
}

TEST_F(Registry, HintSelectsWithoutCanLoad) {
    // Registered first and accepting everything, so it would win if the hint were ignored.
    add("a", true);
    // Refuses in can_load, yet is used below: a hint that matches the family or an alias decides
    // without asking.
    add("b", false, {"bee", "b2"});
    registry_.inspect(request("b"));
    registry_.load(request("b2"));
    EXPECT_EQ(journal_, (std::vector<std::string>{"b.inspect", "b.load"}));
    EXPECT_TRUE(registry_.supports_family("bee"));
    // Family matching is case-sensitive.
    EXPECT_FALSE(registry_.supports_family("B"));
}

TEST_F(Registry, NoLoader) {
    add("a", false);
    EXPECT_EQ(error_message([&] { registry_.inspect(request()); }),
              "no registered model loader can inspect: " + dir_.path().string());
    // The path overload goes through the same selection; the message names the operation, load
    // here and inspect above.
    EXPECT_EQ(error_message([&] { registry_.load(dir_.path()); }),
              "no registered model loader can load: " + dir_.path().string());
    // An empty registry fails with the same message as one whose loaders all refuse.
    EXPECT_EQ(error_message([&] { ModelRegistry().load(dir_.path()); }),
              "no registered model loader can load: " + dir_.path().string());
}

TEST_F(Registry, ValidationOrder) {
    add("a", true);
    // Registered so that the utility hint is a known family, leaving the path check as the reason
    // for refusal.
    add("builtin_audio_utils", true);
    const fs::path missing = dir_ / "missing";
    // the reason the system gives for each path that names no model
    std::ofstream(dir_ / "plain") << "x";
    // A path that continues below a regular file, which the system reports differently from a
    // missing entry.
    const fs::path below_file = dir_ / "plain" / "model";
    const fs::path fifo = dir_ / "fifo";
    // The FIFO exists, so a bare existence check would let it through.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Rows with several faults reveal the order of checks by which one is reported. The first has
    // a bad path, hint and override and names the path; "hint before override" has a good path and
    // names the hint; "override" has just that fault left.
    struct Case {
        const char * name;
        fs::path model;
        std::optional<std::string> hint;
        std::optional<fs::path> override_path;
        std::string message;
    } cases[] = {
        {"missing path before hint", missing, "nope", dir_ / "nope.json", "model path does not exist: " + missing.string() + " (No such file or directory)"},
        {"below a regular file", below_file, std::nullopt, std::nullopt,
         "model path does not exist: " + below_file.string() + " (Not a directory)"},
        {"a FIFO", fifo, std::nullopt, std::nullopt,
         "model path does not exist: " + fifo.string() + " (not a regular file or a folder)"},
        {"hint before override", dir_.path(), "nope", dir_ / "nope.json", "unsupported model family hint: nope"},
        {"override", dir_.path(), "a", dir_ / "nope.json",
         "model spec override path does not exist: " + (dir_ / "nope.json").string() + " (No such file or directory)"},
        {"utility without lookup", "gtcrn", "builtin_audio_utils", std::nullopt, "model path does not exist: gtcrn (No such file or directory)"},
    };
    for (const Case & c : cases) {
        ModelLoadRequest r;
        r.model_path = c.model;
        r.family_hint = c.hint;
        r.model_spec_override = c.override_path;
        EXPECT_EQ(error_message([&] { registry_.validate_request(r); }), c.message) << c.name;
        // load must give the same message as validate_request, so both apply the same checks.
        EXPECT_EQ(error_message([&] { registry_.load(r); }), c.message) << c.name;
    }
    // Even can_load was not called: validation finishes before a loader is touched.
    EXPECT_TRUE(journal_.empty());

    // Once a lookup is installed, a name it recognises may stand in for a path. "gtcrn" failed in
    // the table above and now reaches the loader.
    registry_.set_builtin_utility_lookup([](std::string_view name) { return name == "gtcrn"; });
    ModelLoadRequest utility;
    utility.model_path = "gtcrn";
    utility.family_hint = "builtin_audio_utils";
    registry_.inspect(utility);
    EXPECT_EQ(journal_, std::vector<std::string>{"builtin_audio_utils.inspect"});
    // The lookup returns false for this name, so it is treated as an ordinary path and refused.
    utility.model_path = "rnnoise";
    EXPECT_EQ(error_message([&] { registry_.inspect(utility); }), "model path does not exist: rnnoise (No such file or directory)");
    // The utility name is honoured only with that hint.
    utility.model_path = "gtcrn";
    utility.family_hint = "a";
    EXPECT_EQ(error_message([&] { registry_.inspect(utility); }), "model path does not exist: gtcrn (No such file or directory)");
}

TEST_F(Registry, TraceLinesOnlyWhenTraceIsOn) {
    add("a", true);
    const fs::path log = dir_ / "log.txt";
    // Tracing is off, so the load makes no inspect call.
    registry_.load(request());
    EXPECT_EQ(journal_, (std::vector<std::string>{"a.can_load", "a.load"}));

    engine::debug::configure_logging({true, log.string()});
    journal_.clear();
    registry_.load(request());
    // With tracing on, an inspection is made between selection and load, because the root and the
    // discovered counts come from it.
    EXPECT_EQ(journal_, (std::vector<std::string>{"a.can_load", "a.inspect", "a.load"}));
    engine::debug::reset_logging();
    std::vector<std::string> got;
    for (const std::string & line : audio_test::split_lines(audio_test::read_bytes(log))) {
        std::smatch m;
        // The pattern has to match the whole line; it drops the varying timestamp and captures the
        // rest. A line in another format stops the test and is printed.
        ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(\[TRACE ts=[^\]]+\] (.*))"))) << line;
        got.push_back(m[1]);
    }
    // The family is "fake", from the loaded model's metadata, not the loader's "a". Root and
    // discovered counts come from the inspection, and the remaining lines from the model's
    // capabilities, with flags written as 0 or 1.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "runtime.model.family fake",
                       "runtime.model.variant v1",
                       "runtime.model.root /models/root",
                       "runtime.model.discovered_config_count 2",
                       "runtime.model.discovered_weight_count 1",
                       "runtime.model.task_count 2",
                       "runtime.model.language_count 1",
                       "runtime.model.supports_speaker_reference 0",
                       "runtime.model.supports_style_condition 0",
                       "runtime.model.supports_timestamps 1",
                   }));
}

TEST_F(Registry, LoaderSeesTheSpecContext) {
    auto loader = add("fam", true);
    fs::create_directories(dir_ / "ovr");
    // The override may be a folder, in which the spec is found as the family name plus ".json".
    audio_test::write_bytes(dir_ / "ovr/fam.json", "{\"family\": \"fam\"}");
    fs::path seen;
    // Resolves the spec from inside inspect, while the registry's context is in force, then throws
    // to show that the context is also removed on failure.
    loader->on_inspect = [&] {
        seen = engine::model_spec::default_package_spec_path("fam");
        throw std::runtime_error("loader failed");
    };
    ModelLoadRequest r = request();
    r.model_spec_override = dir_ / "ovr";
    // The loader's own exception comes through with its message unchanged.
    EXPECT_EQ(error_message([&] { registry_.inspect(r); }), "loader failed");
    EXPECT_EQ(seen, fs::weakly_canonical(dir_ / "ovr/fam.json"));
    // The model path is seen too: a spec beside the model is found.
    fs::create_directories(dir_ / "model");
    audio_test::write_bytes(dir_ / "model/model_spec.json", "{\"family\": \"fam\"}");
    // Replaces the throwing hook, so this inspection completes.
    loader->on_inspect = [&] { seen = engine::model_spec::default_package_spec_path("fam"); };
    // Has no override, so the spec can come only from the model's folder.
    ModelLoadRequest beside;
    beside.model_path = dir_ / "model";
    registry_.inspect(beside);
    EXPECT_EQ(seen, fs::weakly_canonical(dir_ / "model/model_spec.json"));
    // Gone after the loader threw.
    EXPECT_NE(error_message([] { engine::model_spec::default_package_spec_path("fam"); }).find("model spec not found"),
              std::string::npos);
}

TEST_F(Registry, ListingAndDuplicates) {
    add("zeta", false);
    add("alpha", false);
    // A repeated family is accepted as a further loader, not a replacement.
    add("zeta", false);
    EXPECT_EQ(registry_.size(), 3u);
    // families sorts and merges duplicates, while size and the advertisements count loaders: the
    // latter run alpha, zeta, zeta.
    EXPECT_EQ(registry_.families(), (std::vector<std::string>{"alpha", "zeta"}));
    const auto ads = registry_.advertise_loaders();
    ASSERT_EQ(ads.size(), 3u);
    EXPECT_EQ(ads[0].family, "alpha");
    EXPECT_EQ(ads[2].family, "zeta");
    // Checks the exception type; the next line checks the text.
    EXPECT_THROW(registry_.register_loader(nullptr), std::invalid_argument);
    EXPECT_EQ(error_message([&] { registry_.register_loader(nullptr); }), "model loader must not be null");
}

TEST_F(Registry, ConfigFiles) {
    // Names are split at commas, trimmed, and dropped when empty, so " silero_vad ,, doz2 ," gives
    // two. When both keys are present families wins, even though loaders comes first in both.conf.
    // Duplicates are kept, and a file with neither key gives an empty list.
    struct Case {
        const char * file;
        const char * text;
        std::vector<std::string> families;
    } cases[] = {
        {"r.txt", "families= silero_vad ,, doz2 ,\n", {"silero_vad", "doz2"}},
        {"r.conf", "loaders=doz2\n", {"doz2"}},
        {"both.conf", "loaders=doz2\nfamilies=marblenet_vad, silero_vad\n", {"marblenet_vad", "silero_vad"}},
        {"r.json", R"({"families": "marblenet_vad,silero_vad,silero_vad"})", {"marblenet_vad", "silero_vad", "silero_vad"}},
        {"r.yaml", "loaders: ' doz2 , silero_vad'\n", {"doz2", "silero_vad"}},
        {"empty.yml", "other: x\n", {}},
    };
    for (const Case & c : cases) {
        audio_test::write_bytes(dir_ / c.file, c.text);
        EXPECT_EQ(load_registry_config(dir_ / c.file).families, c.families) << c.file;
    }
    const ModelRegistry twice = make_default_registry(dir_ / "r.json");
    // The repeated name registers a second loader, hence three loaders but two families.
    EXPECT_EQ(twice.size(), 3u);
    EXPECT_EQ(twice.families(), (std::vector<std::string>{"marblenet_vad", "silero_vad"}));
    // An empty list means no loaders; it does not fall back to the built-in set.
    EXPECT_TRUE(make_default_registry(dir_ / "empty.yml").empty());
    EXPECT_EQ(error_message([&] { make_default_registry(dir_ / "empty.yml").load(dir_.path()); }),
              "no registered model loader can load: " + dir_.path().string());

    // One unknown name rejects the whole file, even though the name before it is valid.
    audio_test::write_bytes(dir_ / "bad.conf", "families=silero_vad,whisper\n");
    EXPECT_EQ(error_message([&] { make_default_registry(dir_ / "bad.conf"); }),
              "registry config requested unknown loader family: whisper");
    EXPECT_EQ(error_message([&] { make_default_registry(dir_ / "none.conf"); }),
              "registry config path does not exist: " + (dir_ / "none.conf").string());
    // A directory is refused with the same message as a missing file.
    EXPECT_EQ(error_message([&] { make_default_registry(dir_.path()); }),
              "registry config path does not exist: " + dir_.path().string());
    // Aliases are not consulted and null entries are skipped.
    std::vector<std::string> journal;
    auto aliased = std::make_shared<CountingLoader>("real", false, journal, std::vector<std::string>{"alias"});
    // Configuration names are matched against family() alone, so "real" is found and "alias" in
    // the next check is not, although a request hint would accept an alias.
    EXPECT_EQ(make_registry_from_config({{"real"}}, {nullptr, aliased}).size(), 1u);
    EXPECT_EQ(error_message([&] { make_registry_from_config({{"alias"}}, {aliased}); }),
              "registry config requested unknown loader family: alias");
}

TEST_F(Registry, DefaultRegistryFamilies) {
    // Without a configuration path the whole built-in set is registered.
    const ModelRegistry registry = make_default_registry(std::nullopt);
    EXPECT_EQ(registry.size(), 3u);
    EXPECT_EQ(registry.families(), (std::vector<std::string>{"doz2", "marblenet_vad", "silero_vad"}));
    const auto ads = registry.advertise_loaders();
    EXPECT_EQ(ads[0].family, "doz2");
    // With no hint each loader is asked, and none claims a folder that lacks its files.
    EXPECT_EQ(error_message([&] { registry.load(dir_.path()); }),
              "no registered model loader can load: " + dir_.path().string());
    // Each family answers a directory that is not its model with the
    // refusal of its own asset loader.
    ModelLoadRequest song = request("doz2");
    const std::string no_song = "missing Doz2 model config: " + (dir_.path() / "sidecars/doz2-model-config.json").string();
    EXPECT_EQ(error_message([&] { registry.inspect(song); }), no_song);
    EXPECT_EQ(error_message([&] { registry.load(song); }), no_song);
    ModelLoadRequest silero = request("silero_vad");
    EXPECT_EQ(error_message([&] { registry.inspect(silero); }),
              "Silero VAD weights not found: " + (dir_.path() / "silero_vad_16k.safetensors").string());
    ModelLoadRequest marblenet = request("marblenet_vad");
    EXPECT_EQ(error_message([&] { registry.load(marblenet); }),
              "MarbleNet VAD weights not found: " + (dir_.path() / "marblenet_vad.safetensors").string());
    // A built-in utility's name passes the path check under its hint; no
    // built-in loader serves the hint, and other names need a real path.
    ModelLoadRequest utility;
    utility.family_hint = "builtin_audio_utils";
    for (const char * name : {"gtcrn", "flashsr", "deepfilternet2"}) {
        utility.model_path = name;
        // The error has moved from the path to the hint, which shows that the name passed the
        // earlier path check.
        EXPECT_EQ(error_message([&] { registry.inspect(utility); }), "unsupported model family hint: builtin_audio_utils")
            << name;
    }
    // Utility names are matched exactly: a change of case or a trailing space turns the name back
    // into a path that does not exist.
    for (const char * name : {"GTCRN", "gtcrn ", "nope"}) {
        utility.model_path = name;
        EXPECT_EQ(error_message([&] { registry.inspect(utility); }), std::string("model path does not exist: ") + name + " (No such file or directory)");
    }
    EXPECT_EQ(make_silero_vad_loader()->family(), "silero_vad");
}

}  // namespace test_runtime_registry
