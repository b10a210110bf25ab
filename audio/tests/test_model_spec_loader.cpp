// Spec loading on temporary models: which source entry a model on disk
// selects (GGUF over safetensors, model.gguf over other GGUF files, an
// ambiguous directory refused), how roots and references resolve ("$gguf",
// empty relative parts, optional against required entries, tensor objects
// with a prefix), that nothing a document names may resolve outside the
// model's root (absolute paths, "..", symbolic links, a document embedded
// in a downloaded GGUF), and the error messages of each layer. GGUF files
// come from the shared GGUF builder, safetensors files from the audio
// weight writer.
#include "framework/model_spec/spec_loader.h"

#include "framework/model_spec/spec_paths.h"

#include "audio_test_util.h"
#include "audio_weights.h"
#include "gguf_builder.h"
#include "spec_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

namespace test_model_spec_loader {

using namespace engine::model_spec;
using audio_test::error_message;
using engine::assets::ResourceFile;
using spec_test::J;
using spec_test::Node;
namespace fs = std::filesystem;

namespace {

// A valid schema-version-1 document whose "sources" is given.
std::string spec_with_sources(const std::string & sources_json) {
    // Only "sources" is swapped; the rest stays as in the minimal document, so an error in a test
    // using this helper points at the entries that test wrote.
    Node doc = J(spec_test::kMinimalSpec);
    spec_test::set(doc, "sources", J(sources_json));
    return spec_test::text(doc);
}

// Gives each test its own model tree under root_, a TMPDIR inside that tree, and an empty set of
// builtin specs. The environment and the builtin set belong to the whole process, so TearDown has
// to undo both.
class SpecLoader : public ::testing::Test {
protected:
    void SetUp() override {
        // Error messages quote resolved paths and the tests compare them as strings. If the
        // scratch directory is reached through a symbolic link, its plain path would differ from
        // what "resolves to" prints, so the links are resolved once here.
        root_ = fs::weakly_canonical(dir_.path());
        // The value is copied into a std::string before setenv runs, because setenv may invalidate
        // the pointer getenv returned.
        const char * old = std::getenv("TMPDIR");
        had_tmp_ = old != nullptr;
        old_tmp_ = old ? old : "";
        // Files unpacked from a GGUF land below TMPDIR, so this directory must exist before a test
        // loads anything. EmbeddedSpecCannotReadOtherFiles relies on it being a direct child of
        // root_.
        fs::create_directories(root_ / "tmp");
        ::chmod((root_ / "tmp").c_str(), 0700);
        ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
        // Starts from no builtin documents, so a family resolves only from what the test itself
        // supplies.
        replace_builtin_model_specs_for_testing({});
    }
    void TearDown() override {
        // An unset TMPDIR and one set to the empty string are different states, and old_tmp_ is
        // empty in both. The flag decides whether the variable is restored or removed.
        if (had_tmp_) {
            ::setenv("TMPDIR", old_tmp_.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        // PseudoLocations installs documents of its own; without this reset they would stay
        // visible to later tests in the same process.
        replace_builtin_model_specs_for_testing({});
    }

    // Writes a file below root_, creating its parent directories. The default content "x" is no
    // valid weight file, which is enough for tests that check how paths resolve and never read a
    // tensor.
    fs::path file(const fs::path & rel, const std::string & bytes = "x") {
        const fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        audio_test::write_bytes(p, bytes);
        return p;
    }
    // Each document in a file of its own.
    fs::path spec(const std::string & sources_json) {
        // The counter rises before use, so the first document is spec1.json, and one test can hold
        // several at once. They lie directly in root_, outside model directories such as root_/m,
        // and so never count among a model's files.
        return file("spec" + std::to_string(++specs_) + ".json", spec_with_sources(sources_json));
    }
    // Writes a GGUF with one metadata string and whatever the optional callback adds. The callback
    // runs before the write, so its keys end up in the file.
    fs::path gguf(const fs::path & rel, const std::function<void(gguf_test_files::GgufBuilder &)> & fill = {}) {
        gguf_test_files::GgufBuilder b;
        b.set_str("general.name", "m");
        if (fill) fill(b);
        const fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not
        // compile in a function that returns a path.
        EXPECT_TRUE(b.write(p.string()));
        return p;
    }

    audio_test::ScratchDir dir_;
    fs::path root_;
    int specs_ = 0;
    bool had_tmp_ = false;
    std::string old_tmp_;
};

// Flattens each entry to "id=path", so that one vector comparison checks ids, paths and order
// together, and a failure prints readable text.
std::vector<std::string> ids(const std::vector<ResourceFile> & files) {
    std::vector<std::string> out;
    for (const ResourceFile & f : files) out.push_back(f.id + "=" + f.path);
    return out;
}

}  // namespace

TEST_F(SpecLoader, GgufSourceChosenOverSafetensors) {
    // The model is passed as a GGUF file, not as a directory, so the file itself settles the
    // format.
    const fs::path model = gguf("m/x.gguf");
    // The safetensors source comes first, so taking the first entry of the list would fail the
    // test. Its file is never written, yet a required entry is listed all the same: a wrong choice
    // would show up as "t=" with the none.safetensors path.
    const fs::path s = spec(R"([{"format":"safetensors","roots":{"d":"."},"tensors":{"t":"d:none.safetensors"}},
                               {"format":"gguf","roots":{"w":"$gguf"},"tensors":{"t":"w:"}}])");
    // The empty relative part names the root itself: the GGUF file.
    EXPECT_EQ(ids(discover_resources(model, s, ResourceKind::tensors)), std::vector<std::string>{"t=" + model.string()});
    const engine::assets::ResourceBundle bundle = load_resource_bundle(model, s);
    // The model was given as a file; the root is the directory that holds it.
    EXPECT_EQ(bundle.model_root(), root_ / "m");
    EXPECT_EQ(bundle.require_file("t"), model);
}

TEST_F(SpecLoader, WhichFormatADirectoryWants) {
    // One document serves all four directories, so the differing results come from the files on
    // disk alone. The safetensors entry is optional and is therefore listed only where
    // m.safetensors exists.
    const fs::path s = spec(R"([{"format":"gguf","roots":{"w":"$gguf"},"tensors":{"t":"w:"}},
                               {"format":"safetensors","roots":{"d":"."},"optional_tensors":{"t":"d:m.safetensors"}}])");
    gguf("both/model.gguf");
    gguf("both/other.gguf");
    EXPECT_EQ(ids(discover_resources(root_ / "both", s, ResourceKind::tensors)),
              std::vector<std::string>{"t=" + (root_ / "both/model.gguf").string()});
    gguf("one/only.gguf");
    EXPECT_EQ(ids(discover_resources(root_ / "one", s, ResourceKind::tensors)),
              std::vector<std::string>{"t=" + (root_ / "one/only.gguf").string()});
    // Neither file is called model.gguf, so nothing breaks the tie. Directory iteration has no
    // guaranteed order, so the expected "a.gguf, b.gguf" holds only if the names are sorted before
    // they are printed.
    gguf("two/a.gguf");
    gguf("two/b.gguf");
    EXPECT_EQ(error_message([&] { discover_resources(root_ / "two", s, ResourceKind::tensors); }),
              "model directory contains 2 GGUF files: " + (root_ / "two").string() +
                  "; found: a.gguf, b.gguf; pass one of them directly with --model, or keep a single GGUF in the "
                  "directory");
    // With no GGUF in the directory the safetensors source is taken, although the document lists
    // it second.
    file("plain/m.safetensors");
    EXPECT_EQ(ids(discover_resources(root_ / "plain", s, ResourceKind::tensors)),
              std::vector<std::string>{"t=" + (root_ / "plain/m.safetensors").string()});
}

TEST_F(SpecLoader, SelectionErrors) {
    file("plain/m.safetensors");
    // The document offers GGUF only, while the directory holds only a safetensors file. The
    // directory decides the format, and no source matches it.
    const fs::path only_gguf = spec(R"([{"format":"gguf","roots":{"w":"$gguf"}}])");
    const std::string d = "model spec '" + only_gguf.string() + "'";
    EXPECT_EQ(error_message([&] { load_resource_bundle(root_ / "plain", only_gguf); }),
              "no safetensors model source in " + d);
    // This document could not serve a safetensors directory either, but a missing path is reported
    // as such and not as a failed selection.
    EXPECT_EQ(error_message([&] { load_resource_bundle(root_ / "nowhere", only_gguf); }),
              "model path does not exist: " + (root_ / "nowhere").string());

    struct Case {
        const char * name;
        const char * sources;
        std::string error;
    };
    // The first two documents pass validation and fail when their roots are resolved, hence
    // "failed to select". The other three are refused by the schema check, hence "failed to parse"
    // with the location inside the document. "{d}" stands for the document's label, whose path is
    // not known until the file is written.
    const Case cases[] = {
        {"$gguf in a safetensors source", R"([{"format":"safetensors","roots":{"w":"$gguf"}}])",
         "failed to select safetensors source from {d}: model source requires a GGUF root: w"},
        {"missing root", R"([{"format":"safetensors","roots":{"w":"gone"}}])",
         "failed to select safetensors source from {d}: missing model root: w=" + (root_ / "plain/gone").string()},
        {"reference without a colon", R"([{"format":"safetensors","roots":{"w":"."},"files":{"c":"c.json"}}])",
         "failed to parse {d}: {d}.sources[0].files.c: invalid resource reference 'c.json'"},
        {"reference starting with a colon", R"([{"format":"safetensors","roots":{"w":"."},"files":{"c":":c.json"}}])",
         "failed to parse {d}: {d}.sources[0].files.c: invalid resource reference ':c.json'"},
        {"reference to an undeclared root", R"([{"format":"safetensors","roots":{"w":"."},"files":{"c":"v:c"}}])",
         "failed to parse {d}: {d}.sources[0].files.c: unknown root 'v'"},
    };
    for (const Case & c : cases) {
        const fs::path s = spec(c.sources);
        std::string expected = c.error;
        // Some messages hold the label twice, so the search repeats until no "{d}" is left. The 3
        // is the length of "{d}"; the loop ends because the inserted label does not contain that
        // text itself.
        for (size_t at; (at = expected.find("{d}")) != std::string::npos;) {
            expected.replace(at, 3, "model spec '" + s.string() + "'");
        }
        EXPECT_EQ(error_message([&] { load_resource_bundle(root_ / "plain", s); }), expected) << c.name;
    }
    // The file that is not JSON at all.
    const fs::path broken = file("broken.json", "{");
    // For the lone "{" the expected position is byte 0, where the unfinished object opens, not
    // byte 1, where the text runs out.
    EXPECT_EQ(error_message([&] { load_resource_bundle(root_ / "plain", broken); }),
              "failed to parse model spec '" + broken.string() + "': failed to parse json at byte 0");
}

TEST_F(SpecLoader, OptionalAndRequiredEntries) {
    const fs::path model = file("m/m.safetensors");
    file("m/cfg/present.json", "{}");
    // Both roots are relative to the directory of the model file: "." gives root_/m and "cfg"
    // gives root_/m/cfg. Each of the optional groups has an entry without a file, and "also"
    // points at the same file as "present", since two ids may share a path.
    const fs::path s = spec(R"([{"format":"safetensors","roots":{"w":".","cfg":"cfg"},
        "files":{"present":"cfg:present.json"},
        "optional_files":{"absent":"cfg:absent.json","also":"cfg:present.json"},
        "tensors":{"weights":"w:m.safetensors"},"optional_tensors":{"extra":"w:extra.safetensors"}}])");
    const engine::assets::ResourceBundle bundle = load_resource_bundle(model, s);
    EXPECT_EQ(bundle.model_root(), root_ / "m");
    EXPECT_TRUE(bundle.has_file("present"));
    EXPECT_TRUE(bundle.has_file("also"));
    // An optional entry without a file is left out of the bundle and raises no error.
    EXPECT_FALSE(bundle.has_file("absent"));
    // Tensor entries answer to has_file as well. The weight file holds just "x", so loading the
    // bundle does not parse it.
    EXPECT_TRUE(bundle.has_file("weights"));
    EXPECT_FALSE(bundle.has_file("extra"));

    // The same absent.json as above, now required, turns from a silent omission into an error that
    // names the id and the full path.
    const fs::path missing = spec(R"([{"format":"safetensors","roots":{"cfg":"cfg"},
        "files":{"absent":"cfg:absent.json"}}])");
    EXPECT_EQ(error_message([&] { load_resource_bundle(model, missing); }),
              "failed to load model resources using model spec '" + missing.string() +
                  "' source 'safetensors': missing model package file 'absent': " +
                  (root_ / "m/cfg/absent.json").string());
    // The object form of a tensor entry. Its message says "tensor source" where the one for plain
    // files says "package file".
    const fs::path missing_tensor = spec(R"([{"format":"safetensors","roots":{"w":"."},
        "tensors":{"enc":{"source":"w:enc.safetensors","prefix":"enc."}}}])");
    EXPECT_EQ(error_message([&] { load_resource_bundle(model, missing_tensor); }),
              "failed to load model resources using model spec '" + missing_tensor.string() +
                  "' source 'safetensors': missing model tensor source 'enc': " +
                  (root_ / "m/enc.safetensors").string());
    // Discovery lists a required entry whether or not it exists; optional
    // ones only when they do, after the required ones.
    EXPECT_EQ(ids(discover_resources(model, missing_tensor, ResourceKind::tensors)),
              std::vector<std::string>{"enc=" + (root_ / "m/enc.safetensors").string()});
    // Three file entries are declared, but the optional "absent" has no file, so two remain: the
    // required "present", then "also".
    const std::vector<ResourceFile> files = discover_resources(model, s, ResourceKind::files);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].id, "present");
    EXPECT_EQ(files[1].id, "also");
    // The runtime wrapper must give the same list, with each id as the name and the path
    // unchanged.
    const std::vector<engine::runtime::NamedAsset> assets =
        engine::runtime::discover_named_assets_from_package_spec(model, s, ResourceKind::files);
    ASSERT_EQ(assets.size(), 2u);
    EXPECT_EQ(assets[1].name, "also");
    EXPECT_EQ(assets[1].path, root_ / "m/cfg/present.json");
}

TEST_F(SpecLoader, TensorObjectWithPrefix) {
    const fs::path model = root_ / "m/packed.safetensors";
    // The weight writer is called directly instead of through file(), so the parent directory has
    // to be made here.
    fs::create_directories(model.parent_path());
    // Two tensors under different prefixes in one file, with different shapes, so that a lookup
    // that lands on the wrong one is noticed.
    audio_weights::write_safetensors(model, {{"enc/w", "F32", {2, 3}}, {"dec/w", "F32", {4}}});
    const fs::path s = spec(R"([{"format":"safetensors","roots":{"w":"."},
        "tensors":{"enc":{"source":"w:packed.safetensors","prefix":"enc"},"all":"w:packed.safetensors"}}])");
    const engine::assets::ResourceBundle bundle = load_resource_bundle(model, s);
    const engine::assets::TensorSourcePtr enc = bundle.open_tensor_source("enc");
    // The prefix is written as "enc" without a slash, and the view is asked for "w": the two join
    // to the stored name "enc/w", whose shape is 2 by 3.
    EXPECT_EQ(enc->require_metadata("w").shape, (std::vector<int64_t>{2, 3}));
    // A prefixed view hides what lies outside its prefix, while "all", opened on the same file
    // without one, still sees the full name.
    EXPECT_FALSE(enc->has_tensor("dec/w"));
    EXPECT_TRUE(bundle.open_tensor_source("all")->has_tensor("dec/w"));
    std::vector<std::string> listed = ids(discover_resources(model, s, ResourceKind::tensors));
    // Sorting keeps the order of entries within "tensors" out of the comparison: the document
    // writes "enc" before "all". Both ids carry the same path, as the prefix is not part of it.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"all=" + model.string(), "enc=" + model.string()}));
}

TEST_F(SpecLoader, ContractSpecSkipsValidation) {
    Node doc = J(spec_test::kMinimalSpec);
    // The capital letter makes this an unknown task, so the document is well-formed JSON that
    // breaks the schema. load_contract_spec hands it back as it is, whereas load_spec refuses the
    // same file.
    spec_test::set(doc, "tasks", J(R"(["Asr"])"));
    const fs::path p = file("broken_schema.json", spec_test::text(doc));
    EXPECT_EQ(load_contract_spec(p).require("tasks").as_array().at(0).as_string(), "Asr");
    EXPECT_EQ(error_message([&] { load_spec(p); }), "model spec '" + p.string() + "'.tasks[0]: unknown task 'Asr'");
}

TEST_F(SpecLoader, PseudoLocations) {
    // The second document lacks "sources", yet installing it raises nothing; the error appears
    // when it is loaded, under a label that names the family instead of a file.
    replace_builtin_model_specs_for_testing({{"fam", spec_test::kMinimalSpec}, {"bad", R"({"family":"bad"})"}});
    EXPECT_EQ(load_spec("@builtin/fam.json").require("family").as_string(), "fam");
    EXPECT_EQ(error_message([] { load_spec("@builtin/bad.json"); }),
              "builtin model spec for family 'bad': missing required field 'sources'");
    // No GGUF has been put in scope at this point, so there is no embedded document to look in.
    EXPECT_EQ(error_message([] { load_spec("@gguf/fam.json"); }), "embedded GGUF model spec is not available for: fam");

    const std::string embedded = spec_with_sources(R"([{"format":"gguf","roots":{"w":"$gguf"},"tensors":{"t":"w:"}}])");
    // An embedded document takes three metadata keys: a version, the family and the JSON text. The
    // family key must agree with the "family" inside the JSON, which the minimal document gives as
    // "fam".
    const fs::path model = gguf("g/model.gguf", [&](gguf_test_files::GgufBuilder & b) {
        b.set_u32("pemrik.model_spec.version", 1).set_str("pemrik.model_spec.family", "fam").set_str(
            "pemrik.model_spec.json", embedded);
    });
    const engine::assets::ResourceBundle bundle = load_resource_bundle_for_family(model, "fam");
    EXPECT_EQ(bundle.require_file("t"), model);
    {
        // While this object lives, "@gguf/" locations are answered from the given model. The
        // braces end its life before the second override below is set.
        ScopedSpecOverride scope(std::nullopt, model);
        EXPECT_EQ(load_spec("@gguf/fam.json").require("family").as_string(), "fam");
        // The GGUF in scope carries "fam"; asking it for another family counts as not available.
        EXPECT_EQ(error_message([] { load_spec("@gguf/other.json"); }),
                  "embedded GGUF model spec is not available for: other");
    }
    // The metadata key claims "fam" while the JSON says "other".
    const fs::path liar = gguf("h/model.gguf", [&](gguf_test_files::GgufBuilder & b) {
        b.set_u32("pemrik.model_spec.version", 1).set_str("pemrik.model_spec.family", "fam").set_str(
            "pemrik.model_spec.json", R"({"family":"other","sources":[]})");
    });
    ScopedSpecOverride scope(std::nullopt, liar);
    // load_contract_spec skips the schema check but still compares the two family names, so a
    // mismatch is caught on this path too.
    EXPECT_EQ(error_message([] { load_contract_spec("@gguf/fam.json"); }),
              "embedded GGUF model spec family metadata does not match its JSON");
}

// Roots and references that resolve outside the model's root are refused,
// however the document writes them; those that stay inside pass.
TEST_F(SpecLoader, ReferencesStayUnderTheModelRoot) {
    const fs::path model = file("m/m.safetensors");
    // Lies beside the directory m, one level above the model's root, and really exists, so a
    // refusal cannot be mistaken for a missing file.
    file("secret.txt", "secret");
    file("m/inside/cfg.json", "{}");
    fs::create_directories(root_ / "elsewhere");
    // Two links lead out of m, one to a file and one to a directory, and a third stays within it.
    // Their names alone look harmless inside m, so the check has to compare resolved paths and not
    // the text of a reference.
    fs::create_symlink(root_ / "secret.txt", root_ / "m/link_out.txt");
    fs::create_symlink(root_ / "elsewhere", root_ / "m/dir_out");
    fs::create_symlink(root_ / "m/inside/cfg.json", root_ / "m/link_in.json");
    const std::string m = (root_ / "m").string();
    struct Case {
        const char * name;
        std::string sources;
        std::string error;  // after the wrapping text; empty: loads
    };
    // Joining an absolute path onto a root replaces the root, so "w:" followed by an absolute path
    // names that path itself. The passing cases guard against a check that is too strict:
    // "../inside/cfg.json" from m/inside comes back to m/inside/cfg.json, and an absolute root is
    // accepted when it lies below m.
    const Case cases[] = {
        {"root above the model", R"([{"format":"safetensors","roots":{"w":".."}}])",
         "model root outside the model directory " + m + ": w=.. (resolves to " + root_.string() + ")"},
        {"absolute root elsewhere", R"([{"format":"safetensors","roots":{"w":")" + root_.string() + R"("}}])",
         "model root outside the model directory " + m + ": w=" + root_.string() + " (resolves to " + root_.string() +
             ")"},
        {"absolute root inside", R"([{"format":"safetensors","roots":{"w":")" + m + R"(/inside"},"files":{"c":"w:cfg.json"}}])",
         ""},
        {"root through a link out", R"([{"format":"safetensors","roots":{"w":"dir_out"}}])",
         "model root outside the model directory " + m + ": w=dir_out (resolves to " + (root_ / "elsewhere").string() +
             ")"},
        {"reference climbing out", R"([{"format":"safetensors","roots":{"w":"."},"files":{"s":"w:../secret.txt"}}])",
         "model resource reference outside the model directory " + m + ": w:../secret.txt (resolves to " +
             (root_ / "secret.txt").string() + ")"},
        {"absolute reference", R"([{"format":"safetensors","roots":{"w":"."},"files":{"s":"w:)" + (root_ / "secret.txt").string() + R"("}}])",
         "model resource reference outside the model directory " + m + ": w:" + (root_ / "secret.txt").string() +
             " (resolves to " + (root_ / "secret.txt").string() + ")"},
        {"reference through a link out", R"([{"format":"safetensors","roots":{"w":"."},"optional_files":{"s":"w:link_out.txt"}}])",
         "model resource reference outside the model directory " + m + ": w:link_out.txt (resolves to " +
             (root_ / "secret.txt").string() + ")"},
        {"link that stays inside", R"([{"format":"safetensors","roots":{"w":"."},"files":{"c":"w:link_in.json"}}])", ""},
        {"dot-dot that comes back", R"([{"format":"safetensors","roots":{"w":"inside"},"files":{"c":"w:../inside/cfg.json"}}])",
         ""},
    };
    for (const Case & c : cases) {
        const fs::path s = spec(c.sources);
        // error_message gives the text "(no exception)" when nothing is thrown, which is how the
        // cases with an empty error are recognised.
        const std::string got = error_message([&] { load_resource_bundle(model, s); });
        if (c.error.empty()) {
            EXPECT_EQ(got, "(no exception)") << c.name;
        } else {
            // The text in front names the spec file and the source, so the check looks for the
            // message after a colon instead of comparing the whole. One case puts its reference in
            // "optional_files": being optional does not turn a refusal into a skipped entry.
            EXPECT_NE(got.find(": " + c.error), std::string::npos) << c.name << ": " << got;
            // discovery resolves the same way
            EXPECT_NE(error_message([&] { discover_resources(model, s, ResourceKind::files); }).find(c.error),
                      std::string::npos)
                << c.name;
        }
    }
}

// A document embedded in a downloaded package reads only what the package
// brings: its roots resolve against the materialised sidecars, and a
// reference to the directory the GGUF was downloaded into is refused.
TEST_F(SpecLoader, EmbeddedSpecCannotReadOtherFiles) {
    file("downloads/private.txt", "private");
    // "side" resolves to the directory the embedded files are unpacked into. That directory lies
    // three levels below root_, the first being tmp, so three ".." lead back to root_ and from
    // there down to downloads/private.txt. A change in the depth of that cache directory would
    // change the resolved path expected below.
    const std::string embedded = spec_with_sources(
        R"([{"format":"gguf","roots":{"w":"$gguf","side":"."},"files":{"cfg":"side:config.json"},
             "optional_files":{"p":"side:../../../downloads/private.txt"}}])");
    const fs::path model = gguf("downloads/pkg.gguf", [&](gguf_test_files::GgufBuilder & b) {
        b.set_u32("pemrik.model_spec.version", 1)
            .set_str("pemrik.model_spec.family", "fam")
            .set_str("pemrik.model_spec.json", embedded)
            .set_arr_str("pemrik.embedded_files.names", {"config.json"})
            .set_arr_str("pemrik.embedded_files.contents", {"{\"a\":1}"});
    });
    const std::string got = error_message([&] { load_resource_bundle_for_family(model, "fam"); });
    // rfind with position 0 tests for a prefix. The message goes on with the cache directory,
    // whose name the test does not know, so the start and the resolved target are checked
    // separately.
    EXPECT_EQ(got.rfind("failed to load model resources using embedded GGUF model spec for family 'fam' source 'gguf': "
                        "model resource reference outside the model directory ",
                        0),
              0u)
        << got;
    EXPECT_NE(got.find("(resolves to " + (root_ / "downloads/private.txt").string() + ")"), std::string::npos) << got;

    // Without the escaping entry the sidecar is read from the cache.
    const std::string honest = spec_with_sources(
        R"([{"format":"gguf","roots":{"w":"$gguf","side":"."},"files":{"cfg":"side:config.json"}}])");
    // A second package with the same config.json; names and contents are parallel arrays, matched
    // by position.
    const fs::path model2 = gguf("downloads/pkg2.gguf", [&](gguf_test_files::GgufBuilder & b) {
        b.set_u32("pemrik.model_spec.version", 1)
            .set_str("pemrik.model_spec.family", "fam")
            .set_str("pemrik.model_spec.json", honest)
            .set_arr_str("pemrik.embedded_files.names", {"config.json"})
            .set_arr_str("pemrik.embedded_files.contents", {"{\"a\":1}"});
    });
    const engine::assets::ResourceBundle bundle = load_resource_bundle_for_family(model2, "fam");
    // The content comes back exactly as it was stored in the GGUF.
    EXPECT_EQ(bundle.read_text("cfg"), "{\"a\":1}");
    // The bundle's root is the unpacked copy below TMPDIR, not the downloads directory that holds
    // the GGUF. A substring search is enough, since the rest of the cache path is not fixed here.
    EXPECT_NE(bundle.model_root().string().find((root_ / "tmp").string()), std::string::npos);
}

}  // namespace test_model_spec_loader
