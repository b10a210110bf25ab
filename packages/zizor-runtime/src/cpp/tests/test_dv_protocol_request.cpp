// Seeds of the request readers' fuzz target (tests/fuzz): "load" and
// "generate" texts with their payloads, each behind the decode-only byte and
// the split of JSON and payload, written only when the fuzz run names a
// folder. Each seed is also read here as the session reads it, so a seed
// that stopped reading as intended fails.
#include "dv_protocol_request.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

struct Seed {
    const char * name;
    bool         decode_only;
    std::string  json;
    std::string  payload;
    bool         images_read;  // read_request_images accepts it
};

std::vector<Seed> seeds() {
    const std::string rgba(2 * 1 * 4, '\x07');
    return {
        { "load", false,
          "{\"type\":\"load\",\"diffusionModelPath\":\"/m/dit.gguf\",\"llmPath\":\"te.gguf\",\"vaePath\":\"\","
          "\"requireGpu\":false,\"nThreads\":64,\"wtype\":-1,\"prediction\":\"v\",\"keepVaeOnCpu\":true}",
          "", true },
        { "generate", false,
          "{\"type\":\"generate\",\"prompt\":\"a \\\"fox\\\"\",\"width\":64,\"height\":64,\"steps\":4,"
          "\"seed\":7,\"cfgScale\":4.5,\"vaeTiling\":true,\"vaeTileSizeX\":32,\"sampleMethod\":\"euler\"}",
          "", true },
        { "refs", false,
          "{\"type\":\"generate\",\"refImages\":[{\"width\":2,\"height\":1,\"channels\":4},"
          "{\"width\":1,\"height\":1,\"byteOffset\":5}],\"initImage\":{\"width\":1,\"height\":2,\"byteOffset\":2}}",
          rgba, true },
        { "refs-decode-only", true, "{\"type\":\"generate\",\"refImages\":[{\"width\":1,\"height\":1}]}", "abc",
          false },
        { "too-many", false,
          "{\"type\":\"generate\",\"refImages\":[{},{},{},{},{},{},{},{},{},{},{}]}", "", false },
        { "past-the-end", false, "{\"type\":\"generate\",\"initImage\":{\"width\":-1,\"height\":-1,\"channels\":4}}",
          rgba, false },
        { "wrong-shapes", false, "{\"type\":\"generate\",\"seed\":\"1\",\"flowShift\":null,\"vaeTiling\":1}", "", true },
    };
}

TEST(RequestSeedCorpus, Write) {
    for (const Seed & s : seeds()) {
        SCOPED_TRACE(s.name);
        dvproto::RequestImages images;
        std::string            error;
        EXPECT_EQ(dvproto::read_request_images(s.json, s.payload.empty() ? nullptr : (const uint8_t *) s.payload.data(),
                                               s.payload.size(), s.decode_only, images, error),
                  s.images_read)
            << error;
    }
    const char * dir = getenv("HALDEN_REQUESTS_FUZZ_CORPUS_DIR");
    if (dir == nullptr || *dir == '\0') {
        GTEST_SKIP() << "HALDEN_REQUESTS_FUZZ_CORPUS_DIR is not set";
    }
    for (const Seed & s : seeds()) {
        std::string   bytes(1, s.decode_only ? '\1' : '\0');
        const uint32_t split = (uint32_t) s.json.size();
        bytes.append((const char *) &split, 4);
        bytes += s.json + s.payload;
        std::ofstream(std::string(dir) + "/" + s.name, std::ios::binary) << bytes;
    }
}

}  // namespace
