// The member names of a request's outermost object, and the log's note on
// a member its type does not read. Reference: the names written out by
// hand for each text.
#include <gtest/gtest.h>

#include "dv_protocol_members.h"

#include <set>
#include <string>
#include <vector>

namespace test_dv_protocol_members {

using dvproto::top_level_members;
using dvproto::unread_member_notes;
using Names = std::vector<std::string>;

TEST(DvProtocolMembers, OutermostNamesOnly) {
    struct Case {
        const char * name;
        const char * json;
        Names        names;
    };
    const Case cases[] = {
        { "plain", R"({"type":"generate","steps":4,"seed":-1})", { "type", "steps", "seed" } },
        { "nested objects and arrays are skipped whole",
          R"({"refImages":[{"width":2,"x":{"y":"}"}}],"initImage":{"height":1},"prompt":"a \"b\" {c"})",
          { "refImages", "initImage", "prompt" } },
        { "spaces anywhere", " {\n \"a\" : true , \"b\":null }", { "a", "b" } },
        { "empty object", "{}", {} },
        { "no object", "[1,2]", {} },
        { "text cut short keeps what was read", R"({"a":1,"b":[1,2)", { "a", "b" } },
        { "a name without its colon ends the scan", R"({"a" 1,"b":2})", { "a" } },
        { "nothing", "", {} },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(top_level_members(c.json), c.names) << c.name;
    }
}

TEST(DvProtocolMembers, NotesNameTheMemberAndTheClosest) {
    EXPECT_EQ(unread_member_notes("generate", R"({"type":"generate","prompt":"x","sampler":"bogus"})"),
              Names{ "generate: member 'sampler' is not read, so it changes nothing (did you mean 'sampleMethod'?)" });
    EXPECT_EQ(unread_member_notes("generate", R"({"type":"generate","negative_prompt":"x","zzz":1})"),
              (Names{ "generate: member 'negative_prompt' is not read, so it changes nothing (did you mean "
                      "'negativePrompt'?)",
                      "generate: member 'zzz' is not read, so it changes nothing" }));
    // a descriptor's own members are no members of the request
    EXPECT_EQ(unread_member_notes("generate", R"({"type":"generate","byteOffset":0})"),
              Names{ "generate: member 'byteOffset' is not read, so it changes nothing" });
    EXPECT_EQ(unread_member_notes("run_stage", R"({"type":"run_stage","stageId":"d","kvkey":"a"})"),
              Names{ "run_stage: member 'kvkey' is not read, so it changes nothing (did you mean 'kvKey'?)" });
}

TEST(DvProtocolMembers, EveryMemberReadIsQuiet) {
    EXPECT_TRUE(unread_member_notes("load", R"({"type":"load","diffusionModelPath":"m","requireGpu":false,)"
                                            R"("nThreads":2,"prediction":"flow"})")
                    .empty());
    EXPECT_TRUE(unread_member_notes("cancel", R"({"type":"cancel"})").empty());
    // a type outside the table is answered by its own refusal, not noted
    EXPECT_TRUE(unread_member_notes("Load", R"({"type":"Load","x":1})").empty());
}

TEST(DvProtocolMembers, TableHasEachTypeOnceAndNoNameTwice) {
    std::set<std::string> types;
    for (const dvproto::RequestMembers & row : dvproto::request_members()) {
        EXPECT_TRUE(types.insert(row.type).second) << row.type;
        std::set<std::string> names;
        for (const char * m : row.members) {
            EXPECT_TRUE(names.insert(m).second) << row.type << " " << m;
        }
        EXPECT_TRUE(names.count("type")) << row.type;
    }
}

}  // namespace test_dv_protocol_members
