// The safetensors reader, its probe and the index reader against the files
// and expectations of the independent Python writer
// (tests/reference/safetensors_ref.py cases / index): every dtype with its
// loaded type and mark, U8 and ".comfy_quant" entries, 5-D and scalar
// tensors, keys stored in descending order, metadata with number values,
// and every refusal with its message, as case tables.

#include "model_io/safetensors_io.h"

#include "dv_test_support.h"
#include "support/model_io_fixtures.h"

#include <gtest/gtest.h>
#include "runtime_json.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace test_model_io_safetensors {

using dv_test::LogCapture;
using nlohmann::json;

// Each manifest-driven test has python_cases fill a subfolder of a new ScratchDir and return a
// JSON manifest, then compares what the C++ readers give back with that manifest. The ScratchDir
// is declared first because the files live in it and must outlast the reads. The case tables
// create their LogCapture inside the loop, so messages of one case do not count for the next, and
// they pre-fill outputs with stale values to show whether a read replaced them or left them alone.
// One test writes its own index file instead and changes the working directory of the process
// while it reads.
TEST(SafetensorsReader, CasesMatchTheReferenceManifest) {
    dv_test::ScratchDir dir;
    const json          manifest = dv_test::python_cases(DV_SAFETENSORS_REFERENCE, "cases", dir, "st");
    ASSERT_TRUE(manifest.contains("cases"));
    for (const json & c : manifest["cases"]) {
        const std::string file = c["file"].get<std::string>();
        SCOPED_TRACE(c["name"].get<std::string>());
        EXPECT_EQ(is_safetensors_file(file), c["probe"].get<bool>());

        // Created after the probe call, so the check for an empty log covers read_safetensors_file
        // alone.
        LogCapture                         log;
        std::vector<TensorStorage>         records(1);  // emptied by a read that gets that far
        std::string                        error = "untouched";
        // The stale pair must be gone after a successful read, since the whole map is compared
        // with the manifest. After a refusal its content is not checked.
        std::map<std::string, std::string> metadata{{"stale", "x"}};
        std::set<std::string>              names;
        const bool ok = read_safetensors_file(file, records, &error, &metadata, &names);
        EXPECT_TRUE(log.lines.empty()) << "the reader never logs";
        // A failed ASSERT returns from the test body, so the cases after this one do not run.
        ASSERT_EQ(ok, c["ok"].get<bool>()) << error;
        if (!ok) {
            // the wording of a malformed entry is ours: only its start is fixed
            const std::string want = c["error"].get<std::string>();
            if (c["name"] == "no_dtype") {
                // A message shorter than the expected start still fails here, because substr from
                // 0 just returns the whole message.
                EXPECT_EQ(error.substr(0, want.size()), want);
            } else {
                EXPECT_EQ(error, want);
            }
            // Leaves before records, metadata and names are looked up, so a refusal case needs
            // none of these keys.
            continue;
        }
        EXPECT_EQ(error, "untouched");
        // The count has to match first, because the loop indexes the manifest's list by the size
        // of records.
        ASSERT_EQ(records.size(), c["records"].size());
        for (size_t i = 0; i < records.size(); ++i) {
            dv_test::expect_manifest_record(records[i], c["records"][i]);
        }
        using StringMap = std::map<std::string, std::string>;
        EXPECT_EQ(metadata, c["metadata"].get<StringMap>());
        EXPECT_EQ(names, c["names"].get<std::set<std::string>>());
    }
}

TEST(SafetensorsReader, OptionalOutputsMayBeLeftOut) {
    dv_test::ScratchDir dir;
    const json          manifest = dv_test::python_cases(DV_SAFETENSORS_REFERENCE, "cases", dir, "st");
    // Uses the first case of the manifest, so the reference script has to list a readable file
    // first.
    const std::string   main     = manifest["cases"][0]["file"].get<std::string>();
    std::vector<TensorStorage> records;
    EXPECT_TRUE(read_safetensors_file(main, records));
    EXPECT_EQ(records.size(), manifest["cases"][0]["records"].size());
    // Without an error string the refusal shows only in the return value.
    EXPECT_FALSE(read_safetensors_file(dir.file("st/missing.safetensors"), records));
}

TEST(SafetensorsIndex, CasesMatchTheReferenceManifest) {
    dv_test::ScratchDir dir;
    const json          manifest = dv_test::python_cases(DV_SAFETENSORS_REFERENCE, "index", dir, "idx");
    ASSERT_TRUE(manifest.contains("cases"));
    for (const json & c : manifest["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        LogCapture               log;
        // A successful read must replace the list, not append to it.
        std::vector<std::string> shards{"stale"};
        std::string              error = "untouched";
        const bool               ok    = read_safetensors_index_file(c["file"].get<std::string>(), shards, &error);
        ASSERT_EQ(ok, c["ok"].get<bool>()) << error;
        if (!ok) {
            EXPECT_EQ(error, c["error"].get<std::string>());
            EXPECT_TRUE(log.lines.empty());
            continue;
        }
        EXPECT_EQ(shards, c["shards"].get<std::vector<std::string>>());
        std::vector<std::string> warned;
        for (const std::string & outside : c["outside"].get<std::vector<std::string>>()) {
            warned.push_back("safetensors index '" + c["file"].get<std::string>() + "': shard '" + outside +
                             "' lies outside the index folder");
        }
        // Compares the complete list of warnings in order, so an extra warning fails too, and a
        // case with nothing outside must warn about nothing.
        EXPECT_EQ(log.at(DV_LOG_WARN), warned);
    }
}

TEST(SafetensorsIndex, IndexWithoutFolderKeepsTheShardText) {
    dv_test::ScratchDir dir;
    const std::string   index = dir.file("index.json");
    {
        // The inner block closes the stream, so the text is on disk before the reader opens the
        // file.
        std::ofstream out(index);
        out << R"({"weight_map":{"a":"./sub/../a.safetensors"}})";
    }
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::vector<std::string> shards;
    // The result is kept and the old directory restored before it is asserted. A failed ASSERT
    // ahead of the second chdir would leave later tests running in the scratch folder.
    const bool               ok = read_safetensors_index_file("index.json", shards);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(ok);
    // The test creates neither sub nor a.safetensors, so the path is tidied as text:
    // "./sub/../a.safetensors" becomes "a.safetensors", with no folder put in front.
    EXPECT_EQ(shards, (std::vector<std::string>{"a.safetensors"}));
}

// The diffusers folder fixture that the loader's detection tests use: each
// component file reads back with the manifest's tensors.
TEST(SafetensorsReader, DiffusersFixtureFilesReadBack) {
    for (const char * extra : {"", " --no-vae"}) {
        SCOPED_TRACE(extra);
        dv_test::ScratchDir dir;
        const json manifest = dv_test::python_cases(DV_SAFETENSORS_REFERENCE, "diffusers", dir, "pipe", extra);
        ASSERT_TRUE(manifest.contains("files"));
        // The plain run lists three component files, the run with --no-vae two.
        EXPECT_EQ(manifest["files"].size(), std::string(extra).empty() ? 3u : 2u);
        EXPECT_TRUE(std::filesystem::exists(dir.file("pipe/model_index.json")));
        for (const json & f : manifest["files"]) {
            std::vector<TensorStorage> records;
            std::string                error;
            ASSERT_TRUE(read_safetensors_file(f["file"].get<std::string>(), records, &error)) << error;
            ASSERT_EQ(records.size(), f["tensors"].size());
            for (size_t i = 0; i < records.size(); ++i) {
                const json & t = f["tensors"][i];
                EXPECT_EQ(records[i].name, t["name"].get<std::string>());
                std::vector<int64_t> shape = t["shape"].get<std::vector<int64_t>>();
                // The rank is asserted first, because the loop below reads ne up to the manifest's
                // rank.
                ASSERT_EQ(records[i].n_dims, static_cast<int>(shape.size()));
                for (size_t d = 0; d < shape.size(); ++d) {
                    // The manifest stores the extents in the opposite order to ne: a shape of
                    // [320, 4, 3, 2] must give ne[0] = 2 and ne[3] = 320.
                    EXPECT_EQ(records[i].ne[d], shape[shape.size() - 1 - d]);
                }
            }
        }
    }
}

}  // namespace test_model_io_safetensors
