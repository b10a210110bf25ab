// The GGUF catalogue reader against the files and records that the
// independent Python writer (tests/reference/gguf_reader.py cases) makes:
// 5-D tensors folded by the own reader, alignments 0, 48 and 64, nested
// arrays, 8-bit float types, a 4-D tensor with last extent 1 (four
// dimensions from the own list, three through the library), and every
// refusal with its message and log lines, as one case table. Files of at
// most four dimensions also come through the library path.

#include "model_io/gguf_io.h"
#include "model_io/gguf_reader_ext.h"

#include "dv_test_support.h"
#include "support/model_io_fixtures.h"

#include <gtest/gtest.h>
#include "runtime_json.h"

#include <sstream>
#include <string>
#include <vector>

namespace test_model_io_gguf {

using dv_test::LogCapture;
using nlohmann::json;

bool logged(const LogCapture & log, int level, const std::string & message) {
    return log.count(static_cast<dv_log_level_t>(level), message) > 0;
}

TEST(GgufReader, CasesMatchTheReferenceManifest) {
    dv_test::ScratchDir dir;
    const json          manifest = dv_test::python_cases(DV_GGUF_REFERENCE, "cases", dir, "gguf");
    ASSERT_TRUE(manifest.contains("cases"));
    for (const json & c : manifest["cases"]) {
        const std::string name = c["name"].get<std::string>();
        const std::string file = c["file"].get<std::string>();
        SCOPED_TRACE(name);
        EXPECT_EQ(is_gguf_file(file), c.value("gguf_magic", true));

        LogCapture                 log;
        std::vector<TensorStorage> records;
        std::string                error = "untouched";
        const bool                 ok    = read_gguf_file(file, records, &error);
        ASSERT_EQ(ok, c["ok"].get<bool>()) << error;
        if (ok) {
            EXPECT_EQ(error, "untouched");
            ASSERT_EQ(records.size(), c["records"].size());
            for (size_t i = 0; i < records.size(); ++i) {
                dv_test::expect_manifest_record(records[i], c["records"][i]);
            }
        } else {
            EXPECT_EQ(error, c["error"].get<std::string>());
        }
        for (const json & line : c["logs"]) {
            EXPECT_TRUE(logged(log, line[0].get<int>(), line[1].get<std::string>()))
                << "missing log line " << line.dump();
        }
    }
}

TEST(GgufReader, OwnReaderLogsTheHeaderAtDebugLevel) {
    dv_test::ScratchDir dir;
    const json          manifest = dv_test::python_cases(DV_GGUF_REFERENCE, "cases", dir, "gguf");
    for (const json & c : manifest["cases"]) {
        if (c["name"] == "four_d") {
            LogCapture                 log;
            std::vector<TensorStorage> records;
            ASSERT_TRUE(read_gguf_file(c["file"].get<std::string>(), records));
            // catalogued by the library, but the own reader ran first
            EXPECT_TRUE(logged(log, DV_LOG_DEBUG, "GGUF v3, tensor_count=3, metadata_kv_count=1"));
            EXPECT_TRUE(log.at(DV_LOG_ERROR).empty());
        }
        if (c["name"] == "magic_only") {
            LogCapture log;
            GGUFReader reader;
            EXPECT_FALSE(reader.load(c["file"].get<std::string>()));
            EXPECT_TRUE(log.lines.empty()) << "a missing version fails without a log line";
        }
    }
}

// The own reader over in-memory streams: what it keeps and what it skips.
std::string u32(uint32_t v) {
    return std::string(reinterpret_cast<const char *>(&v), 4);
}
std::string u64(uint64_t v) {
    return std::string(reinterpret_cast<const char *>(&v), 8);
}
std::string str(const std::string & s) {
    return u64(s.size()) + s;
}

TEST(GgufReader, StreamSkipsEveryValueTypeAndFolds) {
    std::string blob = "GGUF" + u32(3) + u64(1) + u64(4);
    blob += str("a.strings") + u32(9) + u32(8) + u64(2) + str("x") + str(std::string(5000, 'y'));
    blob += str("b.u16") + u32(2) + std::string(2, '\0');
    blob += str("c.f64s") + u32(9) + u32(12) + u64(3) + std::string(24, '\0');
    blob += str("general.alignment") + u32(4) + u32(16);
    blob += str("t") + u32(6) + u64(2) + u64(3) + u64(4) + u64(5) + u64(6) + u64(7) + u32(0) + u64(0);
    std::istringstream in(blob);
    GGUFReader         reader;
    LogCapture         log;
    ASSERT_TRUE(reader.load_stream(in, blob.size()));
    EXPECT_EQ(reader.alignment, 16u);
    EXPECT_TRUE(reader.folded_dims);
    ASSERT_EQ(reader.tensors.size(), 1u);
    EXPECT_EQ(reader.tensors[0].shape, (std::vector<uint64_t>{2, 3, 4, 210}));
    EXPECT_EQ(reader.data_offset, (blob.size() + 15) / 16 * 16);
    EXPECT_EQ(reader.bytes_left, 0u);
    EXPECT_TRUE(logged(log, DV_LOG_DEBUG, "Found alignment: 16"));
}

TEST(GgufReader, CountsBeyondTheFileFailBeforeStorage) {
    struct Case {
        const char * name;
        std::string  kv;
    };
    const Case cases[] = {
        {"u32 array", str("k") + u32(9) + u32(4) + u64(1ull << 60)},
        {"string array", str("k") + u32(9) + u32(8) + u64(1ull << 60)},
        {"string length", str("k") + u32(8) + u64(1ull << 60)},
        {"unknown type", str("k") + u32(13)},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string  blob = "GGUF" + u32(3) + u64(0) + u64(1) + c.kv;
        std::istringstream in(blob);
        GGUFReader         reader;
        LogCapture         log;
        EXPECT_FALSE(reader.load_stream(in, blob.size()));
        EXPECT_TRUE(logged(log, DV_LOG_ERROR, "read meta data failed"));
    }
}

}  // namespace test_model_io_gguf
