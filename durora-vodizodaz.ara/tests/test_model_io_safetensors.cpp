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
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace test_model_io_safetensors {

using dv_test::LogCapture;
using nlohmann::json;

std::string mark_of(const TensorStorage & ts) {
    return ts.is_f64 ? "f64" : ts.is_i64 ? "i64" : ts.is_f8_e4m3 ? "f8_e4m3" : ts.is_f8_e5m2 ? "f8_e5m2" : "";
}

void expect_record(const TensorStorage & got, const json & want) {
    SCOPED_TRACE(want.dump());
    EXPECT_EQ(got.name, want["name"].get<std::string>());
    EXPECT_EQ(static_cast<int>(got.type), want["type"].get<int>());
    EXPECT_EQ(mark_of(got), want["mark"].get<std::string>());
    EXPECT_EQ(got.n_dims, want["n_dims"].get<int>());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(got.ne[i], want["ne"][i].get<int64_t>()) << "ne[" << i << "]";
    }
    EXPECT_EQ(got.offset, want["offset"].get<uint64_t>());
    EXPECT_EQ(got.target_type, DADE_TYPE_COUNT);
    EXPECT_EQ(got.index_in_zip, -1);
    EXPECT_FALSE(got.is_int8_tensorwise || got.int8_convrot);
    EXPECT_EQ(got.int8_convrot_group_size, 0);
}

TEST(SafetensorsReader, CasesMatchTheReferenceManifest) {
    dv_test::ScratchDir dir;
    const json          manifest = dv_test::python_cases(DV_SAFETENSORS_REFERENCE, "cases", dir, "st");
    ASSERT_TRUE(manifest.contains("cases"));
    for (const json & c : manifest["cases"]) {
        const std::string file = c["file"].get<std::string>();
        SCOPED_TRACE(c["name"].get<std::string>());
        EXPECT_EQ(is_safetensors_file(file), c["probe"].get<bool>());

        LogCapture                         log;
        std::vector<TensorStorage>         records(1);  // emptied by a read that gets that far
        std::string                        error = "untouched";
        std::map<std::string, std::string> metadata{{"stale", "x"}};
        std::set<std::string>              names;
        const bool ok = read_safetensors_file(file, records, &error, &metadata, &names);
        EXPECT_TRUE(log.lines.empty()) << "the reader never logs";
        ASSERT_EQ(ok, c["ok"].get<bool>()) << error;
        if (!ok) {
            // the wording of a malformed entry is ours: only its start is fixed
            const std::string want = c["error"].get<std::string>();
            if (c["name"] == "no_dtype") {
                EXPECT_EQ(error.substr(0, want.size()), want);
            } else {
                EXPECT_EQ(error, want);
            }
            continue;
        }
        EXPECT_EQ(error, "untouched");
        ASSERT_EQ(records.size(), c["records"].size());
        for (size_t i = 0; i < records.size(); ++i) {
            expect_record(records[i], c["records"][i]);
        }
        using StringMap = std::map<std::string, std::string>;
        EXPECT_EQ(metadata, c["metadata"].get<StringMap>());
        EXPECT_EQ(names, c["names"].get<std::set<std::string>>());
    }
}

TEST(SafetensorsReader, OptionalOutputsMayBeLeftOut) {
    dv_test::ScratchDir dir;
    const json          manifest = dv_test::python_cases(DV_SAFETENSORS_REFERENCE, "cases", dir, "st");
    const std::string   main     = manifest["cases"][0]["file"].get<std::string>();
    std::vector<TensorStorage> records;
    EXPECT_TRUE(read_safetensors_file(main, records));
    EXPECT_EQ(records.size(), manifest["cases"][0]["records"].size());
    EXPECT_FALSE(read_safetensors_file(dir.file("st/missing.safetensors"), records));
}

TEST(SafetensorsIndex, CasesMatchTheReferenceManifest) {
    dv_test::ScratchDir dir;
    const json          manifest = dv_test::python_cases(DV_SAFETENSORS_REFERENCE, "index", dir, "idx");
    ASSERT_TRUE(manifest.contains("cases"));
    for (const json & c : manifest["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        LogCapture               log;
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
        EXPECT_EQ(log.at(DV_LOG_WARN), warned);
    }
}

TEST(SafetensorsIndex, IndexWithoutFolderKeepsTheShardText) {
    dv_test::ScratchDir dir;
    const std::string   index = dir.file("index.json");
    {
        std::ofstream out(index);
        out << R"({"weight_map":{"a":"./sub/../a.safetensors"}})";
    }
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::vector<std::string> shards;
    const bool               ok = read_safetensors_index_file("index.json", shards);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(shards, (std::vector<std::string>{"a.safetensors"}));
}

}  // namespace test_model_io_safetensors
