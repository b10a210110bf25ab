// The grammar sampler in chains on the 40-token grammar vocabulary: the
// pass-through sampler of an empty text, refused texts, masking before a
// greedy pick, a lazy sampler's trigger token and its reset, clones that go
// on independently, copies, and the error of a token the grammar cannot
// take reaching the caller.
#include "grammar_test_util.h"

#include <cmath>
#include <string>

namespace test_rodiv_sampler_grammar {

namespace {

using namespace grammar_test;
using tokens = std::vector<rodiv_token>;

struct SamplerPtr {
    rodiv_sampler * s;
    explicit SamplerPtr(rodiv_sampler * s) : s(s) {}
    ~SamplerPtr() { rodiv_sampler_free(s); }
    SamplerPtr(const SamplerPtr &) = delete;
    SamplerPtr & operator=(const SamplerPtr &) = delete;
};

// The ids that keep a finite logit after the sampler's apply.
tokens kept_by(rodiv_sampler * s) {
    std::vector<rodiv_token_data> row;
    for (rodiv_token id = 0; id < N_TOKENS; ++id) {
        row.push_back({id, 1.0f + float(id), 0.0f});
    }
    rodiv_token_data_array cur = {row.data(), row.size(), -1, false};
    rodiv_sampler_apply(s, &cur);
    tokens kept;
    for (const rodiv_token_data & d : row) {
        if (std::isfinite(d.logit)) {
            kept.push_back(d.id);
        }
    }
    return kept;
}

tokens all_tokens() {
    tokens t;
    for (rodiv_token id = 0; id < N_TOKENS; ++id) {
        t.push_back(id);
    }
    return t;
}

TEST(SamplerGrammar, EmptyTextChangesNothing) {
    for (const char * text : {"", static_cast<const char *>(nullptr)}) {
        SamplerPtr s(rodiv_sampler_init_grammar(&vocab(), text, "root"));
        ASSERT_NE(s.s, nullptr);
        EXPECT_STREQ(rodiv_sampler_name(s.s), "grammar");
        EXPECT_EQ(kept_by(s.s), all_tokens());
        rodiv_sampler_accept(s.s, T_AD);  // ignored
        rodiv_sampler_reset(s.s);
        SamplerPtr c(rodiv_sampler_clone(s.s));
        EXPECT_EQ(kept_by(c.s), all_tokens());
    }
}

TEST(SamplerGrammar, RefusedTexts) {
    rodiv_test::RodivLogCapture log;
    testing::internal::CaptureStderr();
    EXPECT_EQ(rodiv_sampler_init_grammar(&vocab(), "item ::= \"a\"", "root"), nullptr);
    EXPECT_EQ(rodiv_sampler_init_grammar(&vocab(), "root ::= (", "root"), nullptr);
    EXPECT_EQ(rodiv_sampler_init_grammar(&vocab(), "root ::= root \"a\" | \"b\"", "root"), nullptr);
    const char * bad[] = {"(unclosed"};
    EXPECT_EQ(rodiv_sampler_init_grammar_lazy_patterns(&vocab(), "root ::= \"a\"", "root", bad, 1, nullptr, 0), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("grammar does not contain a 'root' symbol"), std::string::npos);
}

TEST(SamplerGrammar, ChainPicksTheBestAllowedToken) {
    SamplerPtr chain(rodiv_sampler_chain_init(rodiv_sampler_chain_default_params()));
    rodiv_sampler_chain_add(chain.s, rodiv_sampler_init_grammar(&vocab(), "root ::= \"a\" [b-c]* \"}\"", "root"));
    rodiv_sampler_chain_add(chain.s, rodiv_sampler_init_greedy());
    // logits grow with the id: unmasked, the last token would win
    const rodiv_token want[] = {T_AB, T_RBRACE, T_EOT};
    for (rodiv_token w : want) {
        std::vector<rodiv_token_data> row;
        for (rodiv_token id = 0; id < N_TOKENS; ++id) {
            row.push_back({id, float(id), 0.0f});
        }
        rodiv_token_data_array cur = {row.data(), row.size(), -1, false};
        rodiv_sampler_apply(chain.s, &cur);
        ASSERT_GE(cur.selected, 0);
        const rodiv_token got = row[size_t(cur.selected)].id;
        EXPECT_EQ(got, w);
        rodiv_sampler_accept(chain.s, got);
    }
}

TEST(SamplerGrammar, LazyTriggerTokenAndReset) {
    const rodiv_token trigger[] = {T_LBRACE};
    SamplerPtr        s(rodiv_sampler_init_grammar_lazy_patterns(&vocab(), "root ::= \"{\" \"a\"*", "root", nullptr, 0,
                                                                 trigger, 1));
    ASSERT_NE(s.s, nullptr);
    rodiv_test::RodivLogCapture quiet;  // the trigger lines
    EXPECT_EQ(kept_by(s.s), all_tokens());
    rodiv_sampler_accept(s.s, T_HEL);
    EXPECT_EQ(kept_by(s.s), all_tokens());
    rodiv_sampler_accept(s.s, T_LBRACE);
    EXPECT_EQ(kept_by(s.s), (tokens{T_EOS, T_EOT, letter('a')}));
    rodiv_sampler_accept(s.s, letter('a'));
    rodiv_sampler_reset(s.s);  // waits for the next trigger
    EXPECT_EQ(kept_by(s.s), all_tokens());
    rodiv_sampler_accept(s.s, letter('q'));
    EXPECT_EQ(kept_by(s.s), all_tokens());
    rodiv_sampler_accept(s.s, T_LBRACE);
    EXPECT_EQ(kept_by(s.s), (tokens{T_EOS, T_EOT, letter('a')}));
}

TEST(SamplerGrammar, ResetForgetsTheText) {
    SamplerPtr s(rodiv_sampler_init_grammar(&vocab(), "root ::= \"ab\"", "root"));
    rodiv_sampler_accept(s.s, letter('a'));
    EXPECT_EQ(kept_by(s.s), tokens{letter('b')});
    rodiv_sampler_reset(s.s);
    EXPECT_EQ(kept_by(s.s), (tokens{letter('a'), T_AB}));
}

TEST(SamplerGrammar, CloneContinuesIndependently) {
    SamplerPtr s(rodiv_sampler_init_grammar(&vocab(), "root ::= \"a\" [b-c]* \"}\"", "root"));
    rodiv_sampler_accept(s.s, letter('a'));
    SamplerPtr c(rodiv_sampler_clone(s.s));
    EXPECT_STREQ(rodiv_sampler_name(c.s), "grammar");
    rodiv_sampler_accept(c.s, T_RBRACE);
    EXPECT_EQ(kept_by(c.s), (tokens{T_EOS, T_EOT}));
    EXPECT_EQ(kept_by(s.s), (tokens{letter('b'), letter('c'), T_RBRACE}));
    // the clone keeps the text for its own reset
    rodiv_sampler_reset(c.s);
    EXPECT_EQ(kept_by(c.s), (tokens{letter('a'), T_AB}));

    // a copy replaces the state by the source's
    SamplerPtr d(rodiv_sampler_init_grammar(&vocab(), "root ::= \"H\"", "root"));
    rodiv_sampler_copy(s.s, d.s);
    EXPECT_EQ(kept_by(d.s), (tokens{letter('b'), letter('c'), T_RBRACE}));
}

TEST(SamplerGrammar, TokenTheGrammarCannotTake) {
    SamplerPtr chain(rodiv_sampler_chain_init(rodiv_sampler_chain_default_params()));
    rodiv_sampler_chain_add(chain.s, rodiv_sampler_init_grammar(&vocab(), "root ::= \"a\"", "root"));
    EXPECT_EQ(rodiv_test::thrown_text([&] { rodiv_sampler_accept(chain.s, letter('b')); }),
              "Unexpected empty grammar stack after accepting piece: b (6)");
    // then only ending stays open; a reset builds the grammar again
    rodiv_test::RodivLogCapture log;
    EXPECT_EQ(kept_by(chain.s), (tokens{T_EOS, T_EOT}));
    rodiv_sampler_reset(chain.s);
    EXPECT_EQ(kept_by(chain.s), tokens{letter('a')});
}

}  // namespace

}  // namespace test_rodiv_sampler_grammar
