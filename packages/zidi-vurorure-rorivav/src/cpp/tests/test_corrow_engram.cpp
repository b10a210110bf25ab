// N-gram id lists: the strict scanner's accepted and malformed shapes, the
// declared token count (number or per-item array), and the acceptance of a
// list against that count. References are the literal expected values.
#include "corrow_engram.h"

#include <gtest/gtest.h>

namespace test_corrow_engram {

namespace {

using namespace zorv_engram;

TEST(CorrowEngram, ParseListTable) {
    struct C {
        const char *         name;
        const char *         json;
        bool                 ok;
        // A missing key is no failure: the parse returns true with present false. A line feed
        // between key and colon counts as missing too, while a tab there is accepted.
        bool                 present;
        std::vector<int32_t> ids;
    } cases[] = {
        { "empty list", "{\"ngramIds\":[]}", true, true, {} },
        { "trailing comma", "{\"ngramIds\":[1,2,3,]}", true, true, { 1, 2, 3 } },
        { "line ends inside", "{\"ngramIds\":[\n1,\r\n-2 ,+3\n]}", true, true, { 1, -2, 3 } },
        { "double comma", "{\"ngramIds\":[1,,2]}", false, true, {} },
        { "no commas", "{\"ngramIds\":[1 2 3]}", false, true, {} },
        { "null", "{\"ngramIds\":null}", false, false, {} },
        { "beyond int32", "{\"ngramIds\":[2147483648]}", false, true, {} },
        { "unterminated", "{\"ngramIds\":[1,2", false, true, {} },
        { "absent", "{\"x\":[1]}", true, false, {} },
        { "line feed before colon", "{\"ngramIds\"\n:[1,2,3]}", true, false, {} },
        { "tab before colon", "{\"ngramIds\"\t: [4]}", true, true, { 4 } },
    };
    for (const auto & c : cases) {
        // Stale starting values: a parse that returned true without writing both outputs would
        // fail below, so the empty list passes only if the 99 is cleared.
        std::vector<int32_t> out{ 99 };
        bool                 present = !c.present;
        const bool           ok      = parse_i32_list(c.json, "ngramIds", out, present);
        EXPECT_EQ(ok, c.ok) << c.name;
        // After a refusal neither output is compared, so present and ids in the rows with ok false
        // go unchecked.
        if (c.ok) {
            EXPECT_EQ(present, c.present) << c.name;
            EXPECT_EQ(out, c.ids) << c.name;
        }
    }
}

TEST(CorrowEngram, DeclaredTokensTable) {
    struct C {
        const char * json;
        // -1 means no usable count. An array gives its sum, but one negative item spoils it
        // ([3,-1] is not 2), and the limit of 262144 holds for the sum: [262144,1] makes 262145
        // and gives -1.
        int64_t      want;
    } cases[] = {
        { "{\"nTokens\":0}", 0 },        { "{\"nTokens\": 7}", 7 },        { "{\"nTokens\":[3,4]}", 7 },
        { "{\"nTokens\":[3,-1]}", -1 },  { "{\"nTokens\":262145}", -1 },   { "{\"nTokens\":262144}", 262144 },
        { "{\"nTokens\":\"5\"}", -1 },   { "{\"x\":1}", -1 },              { "{\"nTokens\":-2}", -1 },
        { "{\"nTokens\":[262144,1]}", -1 }, { "{\"nTokens\":[]}", 0 },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(declared_tokens(c.json), c.want) << c.json;
    }
}

TEST(CorrowEngram, ParseNgramIds) {
    EXPECT_EQ(parse_ngram_ids("{\"nTokens\":2,\"ngramIds\":[1,2,3,4,5,6]}", 2).status, NGRAM_ACCEPTED);
    // Each token takes three ids, so 2 tokens need six. Five are refused, and none of them are
    // handed back.
    const NgramIds five = parse_ngram_ids("{\"ngramIds\":[1,2,3,4,5]}", 2);
    EXPECT_EQ(five.status, NGRAM_REJECTED);
    EXPECT_TRUE(five.ids.empty());
    // A count of -1, as declared_tokens gives, refuses even a well-formed list.
    EXPECT_EQ(parse_ngram_ids("{\"ngramIds\":[1,2,3]}", -1).status, NGRAM_REJECTED);
    EXPECT_EQ(parse_ngram_ids("{\"ngramIds\":[1,,3]}", 1).status, NGRAM_MALFORMED);
    EXPECT_EQ(parse_ngram_ids("{\"other\":1}", 1).status, NGRAM_ABSENT);
    // Zero tokens need zero ids, so an empty list is accepted, not absent.
    EXPECT_EQ(parse_ngram_ids("{\"ngramIds\":[]}", 0).status, NGRAM_ACCEPTED);
}

} // namespace

}  // namespace test_corrow_engram
