// The song pipeline's plan and generation stages on the tiny song model
// with the real vocabulary: the prompts of every planning mode and the
// unconditional prompt, token for token, with the texts encoded by the
// Python tokenizer of doz2_reference.py; the score stage run or skipped;
// the semantic stage short-cut by a full prefix without making the
// language model (a counting factory shows it); the semantic codes'
// extraction and the refusals.
#include <gtest/gtest.h>

#include "doz2_song_model.h"
#include "framework/debug/logging.h"
#include "models/doz2/doz2_pipeline.h"

namespace test_doz2_pipeline {

using namespace doz2_test;
using audio_test::error_message;
using Ids = std::vector<int32_t>;

namespace {

SongModel & vocab_model() {
    static SongModel model(true);
    return model;
}

Doz2Request request_of(Doz2CotMode cot, const std::string & abc = "") {
    Doz2Request r;
    r.style = "lo-fi, warm piano";
    r.lyrics = "[verse]\nrain on the <abc> window";
    r.cot = cot;
    r.abc = abc;
    r.seed = 77;
    r.generation = vocab_model().assets->generation;
    r.generation.abc.max_tokens = 5;
    r.generation.abc.min_tokens = 0;
    r.generation.semantic.max_tokens = 6;
    r.generation.semantic.min_tokens = 0;
    return r;
}

// The Python tokenizer's ids of each text.
std::vector<Ids> python_encode(const std::vector<std::string> & texts) {
    audio_test::ScratchDir dir;
    std::string lines;
    for (const std::string & t : texts) {
        std::string j = "\"";
        for (char c : t) {
            if (c == '\n') j += "\\n";
            else if (c == '"' || c == '\\') j += std::string("\\") + c;
            else j += c;
        }
        lines += j + "\"\n";
    }
    audio_test::write_bytes(dir / "lines.json", lines);
    const auto out = audio_test::split_lines(audio_test::run_command(
        std::string("AUDIO_BPE_REFERENCE_DIR='") + AUDIO_BPE_REFERENCE_DIR + "' " + RUNTIME_PYTHON + " " +
        AUDIO_MODELS_TESTS_DIR + "/doz2_reference.py encode '" + vocab_model().assets->tokenizer_path.native() +
        "' '" + (dir / "lines.json").native() + "'"));
    std::vector<Ids> ids;
    for (const std::string & line : out) {
        std::istringstream is(line.substr(3));
        Ids v;
        int32_t t;
        while (is >> t) v.push_back(t);
        ids.push_back(v);
    }
    EXPECT_EQ(ids.size(), texts.size());
    return ids;
}

Ids cat(std::initializer_list<Ids> parts) {
    Ids out;
    for (const Ids & p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

// The prompt and the unconditional prompt of each mode, with and without a
// given score.
TEST(Doz2Pipeline, PlanPromptsOfEveryMode) {
    auto pipeline = make_pipeline(vocab_model().assets);
    const std::string score = "X:1\nK:C\n|CDEF GABc|";
    const Doz2CotMode modes[] = {Doz2CotMode::off, Doz2CotMode::melody, Doz2CotMode::full};
    std::vector<std::string> texts;
    for (Doz2CotMode m : modes) {
        const Doz2Request r = request_of(m);
        texts.push_back(std::string(cot_instruction(m)) + "\n[Tags]\n" + r.style + "\n[Lyrics]\n" + r.lyrics + "\n");
    }
    for (Doz2CotMode m : modes) texts.push_back(cot_instruction(m));
    texts.push_back(score);
    const std::vector<Ids> enc = python_encode(texts);
    ASSERT_EQ(enc.size(), 7u);

    const Doz2Plan off = pipeline->plan(request_of(Doz2CotMode::off));
    EXPECT_EQ(off.prompt_tokens, cat({{151643}, enc[0], {151847, 151848, 151851}}));
    EXPECT_TRUE(off.abc_tokens.empty());
    EXPECT_EQ(off.cot, Doz2CotMode::off);
    const Doz2Plan melody = pipeline->plan(request_of(Doz2CotMode::melody));
    EXPECT_EQ(melody.prompt_tokens, cat({{151643}, enc[1], {151847}}));
    const Doz2Plan full = pipeline->plan(request_of(Doz2CotMode::full));
    EXPECT_EQ(full.prompt_tokens, cat({{151643}, enc[2], {151847}}));
    const Doz2Plan given = pipeline->plan(request_of(Doz2CotMode::full, score));
    EXPECT_EQ(given.abc, score);
    EXPECT_EQ(given.abc_tokens, enc[6]);
    EXPECT_EQ(given.prompt_tokens, cat({{151643}, enc[2], {151847}, enc[6], {151848, 151851}}));

    const Doz2TextTokenizer tokenizer(vocab_model().assets->tokenizer_path);
    EXPECT_EQ(doz2_negative_prompt(tokenizer, Doz2CotMode::off, {}), cat({{151643}, enc[3], {151851}}));
    EXPECT_EQ(doz2_negative_prompt(tokenizer, Doz2CotMode::melody, {5, 6}),
              cat({{151643}, enc[4], {151847, 5, 6, 151848, 151851}}));
}

// A mode that asks for a score without one writes it first and continues
// the prompt with it; a given score skips that stage. The semantic tokens
// are codes, at most max_tokens of them, the same for the same seed.
TEST(Doz2Pipeline, SemanticStageWithAndWithoutScoreGeneration) {
    auto pipeline = make_pipeline(vocab_model().assets);
    audio_test::ScratchDir dir;
    engine::debug::configure_logging({true, (dir / "log.txt").string()});
    const Doz2Request melody = request_of(Doz2CotMode::melody);
    const Doz2Plan plan = pipeline->plan(melody);
    const Doz2SemanticResult r = pipeline->generate_semantic(melody, plan);
    const std::string log_after_melody = audio_test::read_bytes(dir / "log.txt");
    const Doz2Request given = request_of(Doz2CotMode::full, "X:1\nK:G\n|GABc|");
    const Doz2Plan given_plan = pipeline->plan(given);
    const Doz2SemanticResult g = pipeline->generate_semantic(given, given_plan);
    engine::debug::reset_logging();
    const std::string log = audio_test::read_bytes(dir / "log.txt");

    ASSERT_LE(r.plan.abc_tokens.size(), 5u);
    for (int32_t t : r.plan.abc_tokens) EXPECT_LT(t, 151643);
    EXPECT_EQ(r.plan.abc_truncated, r.plan.abc_tokens.size() == 5u);
    EXPECT_EQ(r.plan.prompt_tokens, cat({plan.prompt_tokens, r.plan.abc_tokens, {151848, 151851}}));
    EXPECT_NE(log_after_melody.find("doz2.semantic.abc_generated_tokens"), std::string::npos);
    EXPECT_EQ(log.find("doz2.semantic.abc_generate_ms", log_after_melody.size()), std::string::npos);
    EXPECT_EQ(log.find("doz2.ar.init_ms", log_after_melody.size()), std::string::npos) << "the runtime is kept";
    EXPECT_EQ(g.plan.prompt_tokens, given_plan.prompt_tokens);
    EXPECT_EQ(g.plan.abc_tokens, given_plan.abc_tokens);
    for (const Doz2SemanticResult * s : {&r, &g}) {
        ASSERT_LE(s->tokens.size(), 6u);
        EXPECT_EQ(s->truncated, s->tokens.size() == 6u);
        for (int32_t t : s->tokens) {
            EXPECT_GE(t, 151853);
            EXPECT_LT(t, 184621);
        }
    }
    EXPECT_EQ(pipeline->generate_semantic(given, given_plan).tokens, g.tokens);
}

// A prefix that fills the window comes back as it is, truncated, without
// the language model; a prefix entry past the codes is refused.
TEST(Doz2Pipeline, FullSemanticPrefixNeedsNoLanguageModel) {
    auto pipeline = make_pipeline(vocab_model().assets);
    int made = 0;
    Doz2PipelineTestHooks hooks;
    hooks.make_ar = [&] {
        made++;
        return make_runtime(vocab_model().assets);
    };
    pipeline->set_test_hooks(hooks);
    Doz2Request r = request_of(Doz2CotMode::off);
    r.semantic_prefix = {0, 1, 32767, 5, 6, 7};
    const Doz2SemanticResult s = pipeline->generate_semantic(r, pipeline->plan(r));
    EXPECT_EQ(s.tokens, (Ids{151853, 151854, 184620, 151858, 151859, 151860}));
    EXPECT_TRUE(s.truncated);
    EXPECT_EQ(made, 0);
    r.semantic_prefix = {3, 32768};
    EXPECT_EQ(error_message([&] { pipeline->generate_semantic(r, pipeline->plan(r)); }),
              "Doz2 semantic prefix codec index is out of range");
    r.semantic_prefix = {-1};
    EXPECT_EQ(error_message([&] { pipeline->generate_semantic(r, pipeline->plan(r)); }),
              "Doz2 semantic prefix codec index is out of range");
    // A shorter prefix opens the generated codes.
    r.semantic_prefix = {9, 10};
    const Doz2SemanticResult g = pipeline->generate_semantic(r, pipeline->plan(r));
    EXPECT_EQ(made, 1);
    ASSERT_GE(g.tokens.size(), 2u);
    EXPECT_EQ(Ids(g.tokens.begin(), g.tokens.begin() + 2), (Ids{151862, 151863}));
}

TEST(Doz2Pipeline, CodecsAndRefusals) {
    EXPECT_EQ(codec_from_semantic_tokens({151853, 151852, 184620, 184621}), (Ids{0, 32767}));
    EXPECT_TRUE(codec_from_semantic_tokens({-5, 40, 151851}).empty());
    EXPECT_EQ(error_message([] { make_pipeline(nullptr); }), "Doz2 pipeline requires assets");
    auto auto_flash = make_pipeline(vocab_model().assets);
    EXPECT_TRUE(auto_flash->allow_flash());
    const Doz2PipelineRuntime eager(cpu_context(), vocab_model().assets, engine::assets::TensorStorageType::f32,
                                    engine::assets::TensorStorageType::f32, 1, 1, 1, 1, 1, 1,
                                    engine::core::AttentionPreference::eager, 0);
    EXPECT_FALSE(eager.allow_flash());
}

}  // namespace test_doz2_pipeline
