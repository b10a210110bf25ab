// The tokenizer option and its slots: the option grammar with every
// malformed form's exact message, creation of a slot's tokenizer (nothing
// for an empty slot, the info line, padding and the embedding-row check, the
// CLIP template requirement) and the check that every configured slot was
// used. Tokenizer files are small documents written by the test.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "support/hf_tokenizer_docs.h"
#include "tokenizers/tokenizer_config.h"

#include "runtime_json.h"

#include <string>
#include <vector>

namespace test_tokenizer_config {

using json = nlohmann::json;
using dv_test::TempTokenizerFile;

const std::string kUnused = "' does not target an active, supported text encoder; SD3 uses the clip-l and clip-g slots";

json doc(bool with_template) {
    json d = { { "model",
                 { { "type", "BPE" },
                   { "vocab", { { "a", 0 }, { "b", 1 }, { "ab", 2 }, { "<s>", 3 }, { "</s>", 4 } } },
                   { "merges", { "a b" } } } } };
    if (with_template) {
        d["post_processor"] = { { "type", "RobertaProcessing" }, { "cls", { "<s>", 3 } }, { "sep", { "</s>", 4 } } };
    }
    return d;
}

std::string message_of(const std::function<void()> & fn) {
    try {
        fn();
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "(no exception)";
}

TEST(TokenizerConfig, OptionGrammar) {
    struct Case {
        const char * text;
        std::string  main, clip_l, clip_g;
        std::string  error;
    };
    const Case cases[] = {
        { nullptr, "", "", "", "" },
        { "", "", "", "", "" },
        { "tok.json", "tok.json", "", "", "" },
        { "/d/t,k.json", "/d/t,k.json", "", "", "" },  // one path: commas are part of it
        { "main=a.json,clip-l=b.json", "a.json", "b.json", "", "" },
        { "clip-g=x=y.json", "", "", "x=y.json", "" },
        { "clip-l=l.json,clip-g=g.json,main=m.json", "m.json", "l.json", "g.json", "" },
        { "main=a.json,", "", "", "", "invalid tokenizer entry ''; expected main=FILE,clip-l=FILE,clip-g=FILE" },
        { "main=a.json,b.json", "", "", "", "invalid tokenizer entry 'b.json'; expected main=FILE,clip-l=FILE,clip-g=FILE" },
        { "main = a.json", "", "", "", "unknown tokenizer slot 'main '; expected main, clip-l or clip-g" },
        { "/d/a=b.json", "", "", "", "unknown tokenizer slot '/d/a'; expected main, clip-l or clip-g" },
        { "clip_l=a.json", "", "", "", "unknown tokenizer slot 'clip_l'; expected main, clip-l or clip-g" },
        { "main=", "", "", "", "tokenizer slot 'main' requires a nonempty path" },
        { "main=a,main=b", "", "", "", "tokenizer slot 'main' is specified more than once" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        if (!c.error.empty()) {
            EXPECT_EQ(message_of([&] { TokenizerConfig config(c.text); }), c.error);
            continue;
        }
        TokenizerConfig config(c.text);
        EXPECT_EQ(config.has(TokenizerConfig::main), !c.main.empty());
        EXPECT_EQ(config.has(TokenizerConfig::clip_l), !c.clip_l.empty());
        EXPECT_EQ(config.has(TokenizerConfig::clip_g), !c.clip_g.empty());
        // each configured slot names its path in the unused-slot refusal ...
        const std::string first = !c.main.empty() ? "main" : !c.clip_l.empty() ? "clip-l" : !c.clip_g.empty() ? "clip-g" : "";
        if (first.empty()) {
            EXPECT_NO_THROW(config.validate_usage());
        } else {
            EXPECT_EQ(message_of([&] { config.validate_usage(); }), "tokenizer slot '" + first + kUnused);
        }
        // ... and in the load failure of a path that does not exist
        const std::pair<TokenizerConfig::Slot, std::string> slots[] = {
            { TokenizerConfig::main, c.main }, { TokenizerConfig::clip_l, c.clip_l }, { TokenizerConfig::clip_g, c.clip_g }
        };
        for (const auto & [slot, path] : slots) {
            if (!path.empty()) {
                EXPECT_EQ(message_of([&, slot = slot] { config.create(slot, 10, 0, false, false); }),
                          "failed to load tokenizer '" + path + "': tokenizer.json: cannot open " + path);
            }
        }
    }
}

TEST(TokenizerConfig, CreateAndUsage) {
    TempTokenizerFile with(doc(true).dump()), without(doc(false).dump());
    ASSERT_FALSE(with.path.empty());

    // an empty slot gives nothing and is never asked for
    TokenizerConfig none(("clip-l=" + with.path).c_str());
    EXPECT_EQ(none.create(TokenizerConfig::main, 10, 0, false, false), nullptr);
    EXPECT_EQ(message_of([&] { none.validate_usage(); }), "tokenizer slot 'clip-l" + kUnused);

    dv_test::LogCapture cap;
    auto                t = none.create(TokenizerConfig::clip_l, 49408, 4, true, true);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(cap.at(DV_LOG_INFO), std::vector<std::string>{ "using external tokenizer (clip-l): " + with.path });
    EXPECT_NO_THROW(none.validate_usage());
    EXPECT_EQ(t->pad_token_id, 4);
    EXPECT_EQ(t->pad_token, "</s>");
    EXPECT_TRUE(t->pad_left);
    EXPECT_EQ(t->bos_token_id, 3);
    std::vector<int32_t> ids;
    ASSERT_TRUE(t->tokenize("ab", ids, nullptr, true, 5, 0, false));
    EXPECT_EQ(ids, (std::vector<int32_t>{ 4, 4, 3, 2, 4 }));
    // a later failure of the same slot keeps the earlier success
    EXPECT_THROW(none.create(TokenizerConfig::clip_l, 3, 0, false, false), std::runtime_error);
    EXPECT_NO_THROW(none.validate_usage());

    // a configured slot never created is named, in slot order
    TokenizerConfig two(("clip-g=" + without.path + ",main=" + with.path).c_str());
    EXPECT_EQ(message_of([&] { two.validate_usage(); }), "tokenizer slot 'main" + kUnused);
    two.create(TokenizerConfig::main, 10, 0, false, false);
    EXPECT_EQ(message_of([&] { two.validate_usage(); }), "tokenizer slot 'clip-g" + kUnused);

    // a file without post-processor cannot serve a CLIP encoder
    EXPECT_EQ(message_of([&] { two.create(TokenizerConfig::clip_g, 49408, 0, false, true); }),
              "failed to load tokenizer '" + without.path + "': CLIP requires a single BOS + A + EOS template");
    EXPECT_EQ(message_of([&] { two.validate_usage(); }), "tokenizer slot 'clip-g" + kUnused);
    // ... but can serve a language model
    EXPECT_NE(two.create(TokenizerConfig::clip_g, 49408, 0, false, false), nullptr);
    EXPECT_NO_THROW(two.validate_usage());

    // nothing configured: nothing created, nothing to check
    TokenizerConfig empty(nullptr);
    for (auto slot : { TokenizerConfig::main, TokenizerConfig::clip_l, TokenizerConfig::clip_g }) {
        EXPECT_EQ(empty.create(slot, 0, -1, false, true), nullptr);
    }
    EXPECT_NO_THROW(empty.validate_usage());

    // the JSON reader's exceptions are wrapped too
    TempTokenizerFile broken("{\"model\": [");
    TokenizerConfig   bad(broken.path.c_str());
    const std::string wrapped = message_of([&] { bad.create(TokenizerConfig::main, 10, 0, false, false); });
    EXPECT_EQ(wrapped.rfind("failed to load tokenizer '" + broken.path + "': [json.exception.parse_error", 0), 0u)
        << wrapped;

    // rows and padding are checked through the slot
    TokenizerConfig rows(with.path.c_str());
    EXPECT_EQ(message_of([&] { rows.create(TokenizerConfig::main, 4, 0, false, false); }),
              "failed to load tokenizer '" + with.path + "': tokenizer.json: token ID 4 exceeds text encoder vocabulary (4)");
    EXPECT_EQ(message_of([&] { rows.create(TokenizerConfig::main, 5, 5, false, false); }),
              "failed to load tokenizer '" + with.path + "': tokenizer.json: padding ID exceeds text encoder vocabulary");
    EXPECT_EQ(message_of([&] { rows.validate_usage(); }), "tokenizer slot 'main" + kUnused);
}

}  // namespace test_tokenizer_config
