// Spec override and discovery in temporary trees, each test run from a
// fresh working directory inside its tree: the override, the embedded spec
// of the active GGUF (written by the shared GGUF builder), the built-in
// table (filled through the test hook), files beside the model and up the
// working directory, the messages, the per-thread context and its scopes.
#include "framework/model_spec/spec_paths.h"

#include "audio_test_util.h"
#include "gguf_builder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace test_model_spec_paths {

using namespace engine::model_spec;
using audio_test::error_message;
namespace fs = std::filesystem;

namespace {

// Each test runs from w/x/y under root_, so a search going up from the working directory passes
// w/x, then w, then root_. Tests put specs at chosen depths with spec() and GGUF files with
// gguf(), then compare the path a lookup returns, or the text of the error it throws.
class SpecPaths : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        // The working directory is reported with symbolic links resolved. Building expected paths
        // on the canonical root keeps them equal to paths found by walking up, even when the
        // temporary directory is reached through a link.
        root_ = fs::weakly_canonical(dir_.path());
        fs::create_directories(root_ / "w/x/y");
        fs::current_path(root_ / "w/x/y");
        replace_builtin_model_specs_for_testing({});
    }
    void TearDown() override {
        // Members are destroyed after TearDown, so the process has already left the tree when dir_
        // goes away.
        fs::current_path(old_cwd_);
        replace_builtin_model_specs_for_testing({});
    }

    // The family may differ from the file name, which is how a test makes a candidate for another
    // family. It is pasted into the JSON unescaped, so pass plain names.
    fs::path spec(const fs::path & rel, const std::string & family) {
        const fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        audio_test::write_bytes(p, "{\"family\": \"" + family + "\"}");
        return p;
    }

    // An empty family gives a GGUF without embedded spec keys, and json is then ignored. Otherwise
    // json is stored as given: {"schema_version": 1} makes a current spec, and a document without
    // that field a legacy one.
    fs::path gguf(const fs::path & rel, const std::string & family, const std::string & json) {
        gguf_test_files::GgufBuilder b;
        if (!family.empty()) {
            b.set_u32("pemrik.model_spec.version", 1).set_str("pemrik.model_spec.family", family).set_str(
                "pemrik.model_spec.json", json);
        } else {
            b.set_str("general.name", "bare");
        }
        const fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        // EXPECT and not ASSERT, because ASSERT macros return void and cannot be used in a
        // function that returns a path.
        EXPECT_TRUE(b.write(p.string()));
        return p;
    }

    audio_test::ScratchDir dir_;
    fs::path root_;
    fs::path old_cwd_;
};

}  // namespace

// An override naming a directory gets <family>.json appended, the same way for all three lookups.
// A file missing there ends the lookup with an error, with no fallback to other places.
TEST_F(SpecPaths, Override) {
    const fs::path odir = root_ / "ovr";
    spec("ovr/f.json", "other");
    {
        ScopedSpecOverride scope(odir, {});
        // The family inside the override is not compared.
        EXPECT_EQ(default_package_spec_path("f"), odir / "f.json");
        EXPECT_EQ(default_contract_spec_path("f"), odir / "f.json");
        EXPECT_EQ(default_spec_path("f"), odir / "f.json");
        EXPECT_EQ(error_message([] { default_package_spec_path("g"); }),
                  "model spec override not found: " + (odir / "g.json").string());
    }
    // none.json does not exist and is no directory, so the message carries the override path
    // itself, without g.json added.
    ScopedSpecOverride scope(root_ / "none.json", {});
    EXPECT_EQ(error_message([] { default_contract_spec_path("g"); }),
              "model spec override not found: " + (root_ / "none.json").string());
}

// With no override or model path set, only the workspace walk and the built-in table can answer,
// and the two lookups try them in opposite order.
TEST_F(SpecPaths, WorkspaceWalkAndBuiltinOrder) {
    const fs::path ws = spec("w/model_specs/f.json", "f");
    spec("w/x/model_specs/g.json", "other");  // nearer, for another family: skipped
    // Looking for g passes w/x/model_specs/g.json, whose document names other, and goes on up to
    // this one.
    spec("model_specs/g.json", "g");
    EXPECT_EQ(default_package_spec_path("f"), ws);
    EXPECT_EQ(default_contract_spec_path("f"), ws);
    EXPECT_EQ(default_package_spec_path("g"), root_ / "model_specs/g.json");

    // Family f now has both a built-in and a workspace spec: the package lookup takes the built-in
    // one, the contract lookup the file. A built-in result is a marker path under @builtin, not a
    // file on disk.
    replace_builtin_model_specs_for_testing({{"f", "{}"}});
    EXPECT_EQ(default_package_spec_path("f"), fs::path("@builtin/f.json"));
    EXPECT_EQ(default_contract_spec_path("f"), ws);
    // This replaces the whole table. No file exists for h, so the contract lookup reaches the
    // built-in entry last.
    replace_builtin_model_specs_for_testing({{"h", "{}"}});
    EXPECT_EQ(default_contract_spec_path("h"), fs::path("@builtin/h.json"));
}

TEST_F(SpecPaths, NotFoundMessages) {
    EXPECT_EQ(error_message([] { default_package_spec_path("f"); }),
              "model spec not found for family 'f' (provide --model-spec-override, embed it in the GGUF, enable "
              "PEMRIK_DEPLOYMENT_BUILD, or install model_specs/f.json)");
    EXPECT_EQ(error_message([] { default_contract_spec_path("f"); }),
              "model contract spec not found for family 'f' (provide --model-spec-override, install "
              "model_specs/f.json, enable PEMRIK_DEPLOYMENT_BUILD, or embed it in the GGUF)");
}

// A candidate that cannot be parsed, or that has no family, is an error even though a good file
// lies further up. Only a readable document of another family is passed over.
TEST_F(SpecPaths, MalformedCandidateStopsTheSearch) {
    fs::create_directories(root_ / "w/x/model_specs");
    audio_test::write_bytes(root_ / "w/x/model_specs/f.json", "{not json");
    spec("w/model_specs/f.json", "f");
    const std::string msg = error_message([] { default_package_spec_path("f"); });
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the parser's own wording open.
    EXPECT_EQ(msg.rfind("invalid candidate model spec '" + (root_ / "w/x/model_specs/f.json").string() +
                            "' while resolving family 'f': ",
                        0),
              0u)
        << msg;
    audio_test::write_bytes(root_ / "w/x/model_specs/f.json", "{\"name\": \"f\"}");
    EXPECT_NE(error_message([] { default_contract_spec_path("f"); }).find("invalid candidate model spec"),
              std::string::npos);
}

// The mode of the model_specs directory decides, not that of the file in it: at 0777 the nearer
// directory is passed over and the walk continues upward.
TEST_F(SpecPaths, UntrustedSpecDirectoriesAreSkipped) {
    const fs::path planted = spec("w/x/model_specs/f.json", "f");
    const fs::path good = spec("w/model_specs/f.json", "f");
    ::chmod(planted.parent_path().c_str(), 0777);
    EXPECT_EQ(default_package_spec_path("f"), good);
    EXPECT_EQ(default_contract_spec_path("f"), good);
    ::chmod(planted.parent_path().c_str(), 0755);
    // With the mode back at 0755 the nearer file wins again, so the earlier refusal is not
    // remembered.
    EXPECT_EQ(default_package_spec_path("f"), planted);
}

// A model_specs directory of another user, or writable by a group this
// process is not in, could plant a document: passed over like a
// world-writable one. (Handing a directory to another user needs root.)
TEST_F(SpecPaths, ForeignSpecDirectoriesAreSkipped) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a directory's owner needs root";
    const fs::path planted = spec("w/x/model_specs/f.json", "f");
    const fs::path good = spec("w/model_specs/f.json", "f");
    const fs::path dir = planted.parent_path();
    // A group of -1 leaves the group as it is, so only the owner differs in this step.
    ASSERT_EQ(::chown(dir.c_str(), 12345, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(default_package_spec_path("f"), good);
    EXPECT_EQ(default_contract_spec_path("f"), good);
    // The owner is root again, which leaves the foreign group with write permission as the only
    // reason to skip.
    ASSERT_EQ(::chown(dir.c_str(), 0, 12345), 0);
    ::chmod(dir.c_str(), 0775);
    EXPECT_EQ(default_contract_spec_path("f"), good) << "group-writable by a group this process is not in";
    ::chmod(dir.c_str(), 0755);
    // The group is still 12345, but 0755 gives it no write permission, so the directory is
    // accepted.
    EXPECT_EQ(default_contract_spec_path("f"), planted);
}

// The files are added from the last choice to the first, so each new one must displace the result
// before it.
TEST_F(SpecPaths, BesideTheModel) {
    fs::create_directories(root_ / "m");
    const fs::path beside = spec("m/model_spec.json", "f");
    spec("w/model_specs/f.json", "f");
    ScopedSpecOverride scope(std::nullopt, root_ / "m");
    EXPECT_EQ(default_package_spec_path("f"), beside);
    // The contract lookup never looks beside the model.
    EXPECT_EQ(default_contract_spec_path("f"), root_ / "w/model_specs/f.json");
    // Nearer candidates first: m/model_specs/f.json, then m/f.json.
    const fs::path own = spec("m/f.json", "f");
    EXPECT_EQ(default_package_spec_path("f"), own);
    const fs::path nested = spec("m/model_specs/f.json", "f");
    EXPECT_EQ(default_package_spec_path("f"), nested);
}

// The model path is a file in models/m and the spec sits one level higher. The working directory
// is not below models, so the workspace walk cannot be what finds it.
TEST_F(SpecPaths, ModelFileParentAndGrandparent) {
    fs::create_directories(root_ / "models/m");
    audio_test::write_bytes(root_ / "models/m/w.safetensors", "x");
    const fs::path up = spec("models/model_specs/f.json", "f");
    ScopedSpecOverride scope(std::nullopt, root_ / "models/m/w.safetensors");
    EXPECT_EQ(default_package_spec_path("f"), up);
}

// A directory holding a single GGUF stands for that file. Asking for another family gives the
// mismatch message instead of the general not-found one.
TEST_F(SpecPaths, EmbeddedSpec) {
    const fs::path a = gguf("m/model.gguf", "a", "{\"schema_version\": 1}");
    ScopedSpecOverride scope(std::nullopt, root_ / "m");
    EXPECT_EQ(default_package_spec_path("a"), fs::path("@gguf/a.json"));
    EXPECT_EQ(default_contract_spec_path("a"), fs::path("@gguf/a.json"));
    const std::string other = "GGUF embeds model spec for family 'a', not 'b'";
    EXPECT_EQ(error_message([] { default_package_spec_path("b"); }), other);
    EXPECT_EQ(error_message([] { default_contract_spec_path("b"); }), other);
    // This scope names the file itself, and the embedded spec must be found just as through its
    // directory.
    ScopedSpecOverride file_scope(std::nullopt, a);
    EXPECT_EQ(embedded_model_spec()->family, "a");
}

// Two GGUF files leave the choice open, so both lookups fail with the same text. With one GGUF
// each lookup has its own message.
TEST_F(SpecPaths, DirectoryHints) {
    gguf("two/a.gguf", "", "");
    gguf("two/b.gguf", "", "");
    {
        ScopedSpecOverride scope(std::nullopt, root_ / "two");
        const std::string expected = "model directory contains 2 GGUF files: " + (root_ / "two").string() +
                                     "; found: a.gguf, b.gguf; pass one of them directly with --model, or keep a "
                                     "single GGUF in the directory";
        EXPECT_EQ(error_message([] { default_package_spec_path("f"); }), expected);
        EXPECT_EQ(error_message([] { default_contract_spec_path("f"); }), expected);
        EXPECT_EQ(ambiguous_directory_gguf_message(root_ / "two", {root_ / "two/a.gguf", root_ / "two/b.gguf"}),
                  expected);
    }
    const fs::path one = gguf("one/w.gguf", "", "");
    ScopedSpecOverride scope(std::nullopt, root_ / "one");
    EXPECT_EQ(error_message([] { default_package_spec_path("f"); }),
              "GGUF has no embedded model spec for family 'f': " + one.string() +
                  "; install model_specs/f.json next to it, or pass --model-spec-override");
    // With a single GGUF active, the contract lookup demands an embedded spec.
    EXPECT_EQ(error_message([] { default_contract_spec_path("f"); }),
              "GGUF for family 'f' does not embed an pemrik model spec: " + one.string() +
                  ". Published GGUF packages must embed a model spec; regenerate the GGUF or pass "
                  "--model-spec-override.");
}

// A GGUF lies in the working directory itself. If an empty model path were read as the current
// directory, the error would be about that GGUF.
TEST_F(SpecPaths, EmptyModelPathGivesNoHint) {
    gguf("w/x/y/a.gguf", "", "");
    ScopedSpecOverride scope(std::nullopt, fs::path());
    EXPECT_NE(error_message([] { default_package_spec_path("f"); }).find("model spec not found"), std::string::npos);
}

TEST_F(SpecPaths, LegacyEmbeddedWarnsOncePerThread) {
    const fs::path g = gguf("m/model.gguf", "leg", "{\"family\": \"leg\"}");
    // Capturing starts before the first lookup and spans both scopes, so a second warning would
    // show up in the comparison.
    testing::internal::CaptureStderr();
    std::string first_error;
    {
        ScopedSpecOverride scope(std::nullopt, g);
        first_error = error_message([] { default_contract_spec_path("leg"); });
        // The package lookup takes a legacy embedded spec as it is.
        EXPECT_EQ(default_package_spec_path("leg"), fs::path("@gguf/leg.json"));
    }
    // Written only now, so that the first contract lookup finds no contract and fails, while the
    // second finds this file and warns.
    const fs::path ws = spec("w/model_specs/leg.json", "leg");
    {
        ScopedSpecOverride scope(std::nullopt, g);
        EXPECT_EQ(default_contract_spec_path("leg"), ws);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first_error,
              "GGUF for family 'leg' embeds a legacy model spec, but no current schema-v1 model contract was found. "
              "Install model_specs/leg.json, enable PEMRIK_DEPLOYMENT_BUILD, regenerate the GGUF, or pass "
              "--model-spec-override.");
    EXPECT_EQ(err,
              "[warning][model_spec] GGUF for family 'leg' embeds a legacy model spec. Using the current schema-v1 "
              "model contract from the installed pemrik runtime for option validation. Regenerate the GGUF to make "
              "the package fully standalone.\n");
}

// For minimax_h3 the contract lookup goes on to the workspace when the GGUF embeds nothing. The
// family other is refused although its file is there too.
TEST_F(SpecPaths, MinimaxWithoutEmbeddedSpec) {
    const fs::path g = gguf("m/model.gguf", "", "");
    spec("w/model_specs/minimax_h3.json", "minimax_h3");
    spec("w/model_specs/other.json", "other");
    ScopedSpecOverride scope(std::nullopt, g);
    EXPECT_EQ(default_contract_spec_path("minimax_h3"), root_ / "w/model_specs/minimax_h3.json");
    EXPECT_NE(error_message([] { default_contract_spec_path("other"); }).find("does not embed an pemrik model spec"),
              std::string::npos);
}

// The inner scope replaces both the override and the model path, and its end brings back both.
TEST_F(SpecPaths, NestedScopesRestoreAndReread) {
    const fs::path g = gguf("m/model.gguf", "a", "{\"schema_version\": 1}");
    const fs::path odir = root_ / "ovr";
    spec("ovr/z.json", "z");
    ScopedSpecOverride outer(std::nullopt, g);
    EXPECT_EQ(default_package_spec_path("a"), fs::path("@gguf/a.json"));
    {
        // The directory w holds no GGUF, so no embedded spec is visible here, although the outer
        // model has one.
        ScopedSpecOverride inner(odir, root_ / "w");
        EXPECT_EQ(default_package_spec_path("z"), odir / "z.json");
        EXPECT_FALSE(embedded_model_spec().has_value());
    }
    // Back to the outer model path; the embedded spec is read again, so a
    // changed package is seen.
    gguf("m/model.gguf", "b", "{\"schema_version\": 1}");
    EXPECT_EQ(default_package_spec_path("b"), fs::path("@gguf/b.json"));
    // The override that served z ended with its scope, so z is now compared with the embedded
    // family b.
    EXPECT_NE(error_message([] { default_package_spec_path("z"); }).find("not 'z'"), std::string::npos);
}

// The new thread shares the working directory but not the override. The folder ovr is not called
// model_specs, so the walk cannot find the file either.
TEST_F(SpecPaths, OtherThreadsUnaffected) {
    spec("ovr/f.json", "f");
    ScopedSpecOverride scope(root_ / "ovr", {});
    std::string seen;
    std::thread t([&] { seen = error_message([] { default_package_spec_path("f"); }); });
    // Joining first makes it valid to read seen here.
    t.join();
    EXPECT_NE(seen.find("model spec not found for family 'f'"), std::string::npos) << seen;
    EXPECT_EQ(default_package_spec_path("f"), root_ / "ovr/f.json");
}

}  // namespace test_model_spec_paths
