// The slot trace file, in a process of its own (the trace is decided once per
// process): one JSON line per slot-road call, appended after the lines the
// file already held, none for bank-road calls, and an unopenable path fails
// the runtime's construction with its text. The reference is the text each
// line must hold, and the JSON parser's reading of it.
#include "rodiv_test_moe_slot.h"

#include <gtest/gtest.h>
#include "runtime_json.h"

#include <stdlib.h>

#include <fstream>

namespace test_rodiv_moe_slot_trace {

using rodiv_test::MoeKit;
using rodiv_test::thrown_text;

std::vector<std::string> lines_of(const std::string & path) {
    std::ifstream            in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) {
        out.push_back(l);
    }
    return out;
}

TEST(MoeSlotTrace, OneLinePerSlotRoadCall) {
    MoeKit            kit;
    const std::string path = kit.dir + "/trace.jsonl";
    std::ofstream(path) << "{\"earlier\":1}\n";
    setenv("RODIV_MOE_SLOT_TRACE", path.c_str(), 1);
    ASSERT_NE(kit.load(4), nullptr);
    rodiv_moe_slot_runtime rt(*kit.model, nullptr, 0);
    unsetenv("RODIV_MOE_SLOT_TRACE");  // decided already

    auto map = [&](int il, int k, const std::vector<int32_t> & ids) {
        dade_tensor * in  = kit.ids(k, ids);
        dade_tensor * out = kit.ids(k, std::vector<int32_t>(ids.size(), 0));
        rt.process(il, in, out, nullptr);
    };
    map(0, 2, { 3, 5 });
    map(0, 2, { 5, 3 });                 // all resident
    map(1, 2, { 3, 7, 1, 2, 0, 15 });    // bank road: no line
    map(1, 1, { 14 });
    const std::vector<std::string> want = {
        "{\"earlier\":1}",
        "{\"layer\":0,\"nTokens\":1,\"misses\":2,\"ids\":[3,5]}",
        "{\"layer\":0,\"nTokens\":1,\"misses\":0,\"ids\":[5,3]}",
        "{\"layer\":1,\"nTokens\":1,\"misses\":1,\"ids\":[14]}",
    };
    const std::vector<std::string> got = lines_of(path);
    EXPECT_EQ(got, want);
    for (size_t i = 1; i < got.size(); ++i) {
        const nlohmann::json j = nlohmann::json::parse(got[i]);
        EXPECT_TRUE(j.at("ids").is_array());
        EXPECT_EQ(j.at("layer").get<int>(), i < 3 ? 0 : 1);
    }
}

TEST(MoeSlotTrace, UnopenablePathFailsConstruction) {
    MoeKit            kit;
    const std::string path = kit.dir + "/no/such/dir/trace.jsonl";
    setenv("RODIV_MOE_SLOT_TRACE", path.c_str(), 1);
    ASSERT_NE(kit.load(4), nullptr);
    EXPECT_EQ(thrown_text([&] { rodiv_moe_slot_runtime rt(*kit.model, nullptr, 0); }),
              "RODIV_MOE_SLOT_TRACE cannot open '" + path + "'");
    unsetenv("RODIV_MOE_SLOT_TRACE");
}

TEST(MoeSlotTrace, AnEmptyVariableKeepsTheTraceOff) {
    MoeKit kit;
    setenv("RODIV_MOE_SLOT_TRACE", "", 1);
    ASSERT_NE(kit.load(4), nullptr);
    rodiv_moe_slot_runtime rt(*kit.model, nullptr, 0);
    dade_tensor *          in  = kit.ids(2, { 1, 2 });
    dade_tensor *          out = kit.ids(2, { 0, 0 });
    rt.process(0, in, out, nullptr);
    EXPECT_EQ(MoeKit::values(out), (std::vector<int32_t>{ 0, 1 }));
    unsetenv("RODIV_MOE_SLOT_TRACE");
}

} // namespace test_rodiv_moe_slot_trace
