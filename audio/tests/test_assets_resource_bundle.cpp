// Resource bundles: registration checks and their order, model-relative
// files, the sorted listing, the readers, and the tensor-source caches (one
// weight file under two namespaces opened once, one id always the same
// object), over safetensors files from the audio weight writer.
#include "framework/assets/resource_bundle.h"

#include "audio_test_util.h"
#include "audio_weights.h"

#include <gtest/gtest.h>

namespace test_assets_resource_bundle {

using namespace engine::assets;
using audio_test::error_message;
namespace fs = std::filesystem;

// The failing calls come first and each breaks a particular rule, so the exact message shows which
// check fired.
TEST(ResourceBundle, Registration) {
    audio_test::ScratchDir dir;
    audio_test::write_bytes(dir / "config.json", "{\"a\": 1}");
    audio_test::write_bytes(dir / "other.json", "{}");
    ResourceBundle bundle(dir.path());
    // Both arguments are bad here, so this message proves the id is checked before the path.
    EXPECT_EQ(error_message([&] { bundle.add_file("", dir / "missing"); }), "asset resource id must not be empty");
    EXPECT_EQ(error_message([&] { bundle.add_file("x", dir / "missing"); }),
              "asset resource file does not exist: " + (dir / "missing").string());
    // A directory exists on disk but is not a regular file, and it gets the same message as a
    // missing path.
    EXPECT_EQ(error_message([&] { bundle.add_file("dir", dir.path()); }),
              "asset resource file does not exist: " + dir.path().string());
    // add_file returns the canonical path it stored, the same one that require_file hands out
    // further down.
    EXPECT_EQ(bundle.add_file("config", dir / "config.json"), fs::weakly_canonical(dir / "config.json"));
    // The path is a good one, so only the repeated id is at fault. The first registration must
    // survive the refusal, which the next check confirms.
    EXPECT_EQ(error_message([&] { bundle.add_file("config", dir / "other.json"); }),
              "duplicate asset resource id: config");
    EXPECT_EQ(bundle.require_file("config"), fs::weakly_canonical(dir / "config.json"));
    // The refused add of "x" above must leave no entry behind.
    EXPECT_FALSE(bundle.has_file("x"));
    // Ids are case-sensitive. find_file reports a miss as an empty optional, while require_file
    // throws.
    EXPECT_FALSE(bundle.find_file("Config").has_value());
    EXPECT_EQ(error_message([&] { bundle.require_file("nope"); }), "missing asset resource: nope");
    EXPECT_EQ(bundle.parse_json("config").require("a").as_i64(), 1);
}

TEST(ResourceBundle, ModelRelativeFiles) {
    audio_test::ScratchDir dir;
    fs::create_directories(dir / "sub");
    audio_test::write_bytes(dir / "sub/vocab.txt", "a b");
    audio_test::write_bytes(dir / "cfg.yaml", "model:\n  rate: 16000\n");
    // A line comment and a trailing comma, both of which strict JSON forbids, so parse_jsonc has
    // to accept the two together.
    audio_test::write_bytes(dir / "cfg.jsonc", "{\"x\": 2, // note\n}");
    ResourceBundle rooted(dir.path());
    // The last field of an entry says whether the file is required. With false a missing file is
    // passed over without an exception; the "req" entry below shows the same path failing with
    // true.
    rooted.add_model_files({{"vocab", "sub/vocab.txt", true},
                            {"yaml", "cfg.yaml", true},
                            {"jsonc", "cfg.jsonc", true},
                            {"extra", "missing.bin", false}});
    EXPECT_FALSE(rooted.add_optional_model_file("extra", "missing.bin"));
    EXPECT_FALSE(rooted.has_file("extra"));
    EXPECT_EQ(rooted.read_text("vocab"), "a b");
    // Nested YAML keys are joined with dots, so rate under model is looked up as "model.rate".
    EXPECT_EQ(engine::io::yaml::require_int(rooted.parse_flattened_yaml("yaml"), "model.rate"), 16000);
    EXPECT_EQ(rooted.parse_jsonc("jsonc").require("x").as_i64(), 2);
    EXPECT_EQ(error_message([&] { rooted.add_model_files({{"req", "missing.bin", true}}); }),
              "asset resource file does not exist: " + (dir / "missing.bin").string());

    // The braces matter: with parentheses around fs::path() this would declare a function instead
    // of a bundle.
    ResourceBundle rootless{fs::path()};
    EXPECT_EQ(error_message([&] { rootless.add_model_file("a", "x"); }),
              "asset model_root is required for model-relative resources");
    // Optional excuses a missing file, not a missing root; without a root no path can be formed.
    EXPECT_EQ(error_message([&] { rootless.add_optional_model_file("a", "x"); }),
              "asset model_root is required for model-relative resources");
}

TEST(ResourceBundle, FilesSortedById) {
    audio_test::ScratchDir dir;
    audio_test::write_bytes(dir / "f", "x");
    ResourceBundle bundle(dir.path());
    // Three ids may share one file, since only ids have to be unique. They are added out of order
    // so that insertion order cannot pass for sorted order.
    for (const char * id : {"b", "a", "ab"}) bundle.add_file(id, dir / "f");
    std::vector<std::string> ids;
    for (const ResourceFile & f : bundle.files()) ids.push_back(f.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "ab", "b"}));
    EXPECT_EQ(bundle.files()[0].path, fs::weakly_canonical(dir / "f").string());
}

TEST(ResourceBundle, TensorSourcesOpenedOnce) {
    audio_test::ScratchDir dir;
    audio_weights::write_safetensors(dir / "packed.safetensors",
                                     {{"enc/w", "F32", {2, 3}}, {"dec/w", "F32", {4}}, {"top", "F32", {1}}});
    fs::create_directories(dir / "sub");
    ResourceBundle bundle(dir.path());
    bundle.add_tensor_source("encoder", dir / "packed.safetensors", "enc");
    // The same file spelled another way. A cache keyed on the path as written would take it for a
    // second file.
    bundle.add_tensor_source("decoder", dir / "sub/../packed.safetensors", "dec");
    bundle.add_file("whole", dir / "packed.safetensors");
    const TensorSourcePtr enc = bundle.open_tensor_source("encoder");
    const TensorSourcePtr dec = bundle.open_tensor_source("decoder");
    const TensorSourcePtr whole = bundle.open_tensor_source("whole");
    EXPECT_EQ(bundle.open_tensor_source("encoder"), enc);
    // The views differ as objects because each has its own namespace, even though they read from
    // one file.
    EXPECT_NE(enc, dec);
    // The name is looked up below the namespace: "w" means enc/w here and dec/w in the other view,
    // and the two shapes tell them apart.
    EXPECT_EQ(enc->require_metadata("w").shape, (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(dec->require_metadata("w").shape, (std::vector<int64_t>{4}));
    EXPECT_FALSE(enc->has_tensor("top"));
    EXPECT_TRUE(whole->has_tensor("top"));
    // The file was opened once: the whole-file id shares the source that
    // both namespaces view (the empty prefix is the shared source itself).
    bundle.add_tensor_source("plain", dir / "packed.safetensors", "");
    EXPECT_EQ(bundle.open_tensor_source("plain"), whole);
    // The expected values are built from the full stored name, while the view is asked for the
    // short one.
    EXPECT_EQ(enc->require_f32("w", std::nullopt), audio_weights::values_of({"enc/w", "F32", {2, 3}}));
    EXPECT_EQ(error_message([&] { bundle.open_tensor_source("nope"); }), "missing asset resource: nope");
}

}  // namespace test_assets_resource_bundle
