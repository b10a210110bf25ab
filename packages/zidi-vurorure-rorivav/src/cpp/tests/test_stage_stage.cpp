// The stage interface's own checks: per-thread error texts, seat selection,
// the keep latch, position layouts, embedding overrides, the process-wide
// settings and every creation refusal that comes before a context exists.
// Expected texts are the interface's messages.
#include "gguf_builder.h"
#include "stage_context.h"
#include "rodiv.h"
#include "stage_internal.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>

namespace test_stage_stage {

namespace {

// Copies the text into a std::string, so a value kept by a test (such as `mine` below) stays
// comparable after later calls on the same thread replace the interface's text.
std::string err() {
    return dudavo_get_error();
}

TEST(StageErrors, PerThreadAndKeptAfterSuccess) {
    std::thread fresh([] { EXPECT_EQ(err(), ""); });
    fresh.join();
    EXPECT_EQ(dudavo_select_seq(nullptr, 0), DUDAVO_ERR_INVALID);
    const std::string mine = err();
    // A null stage counts as having zero seats, so even seat 0 falls outside the range and the
    // text shows the empty interval [0, 0).
    EXPECT_EQ(mine, "select_seq: seq 0 is outside [0, 0)");
    std::thread other([] {
        dudavo_set_next_logits_to_keep(nullptr, 1);
        EXPECT_EQ(err(), "set_next_logits_to_keep: invalid ctx");
    });
    // The join has to come before the comparison: only then is it certain that the other thread's
    // failure has happened and still left this thread's text alone.
    other.join();
    EXPECT_EQ(err(), mine);
    dudavo_context stage;
    // Success does not clear the text, so a caller may read it only after a failing status; a
    // non-empty text by itself says nothing about the last call.
    EXPECT_EQ(dudavo_select_seq(&stage, 0), DUDAVO_OK);
    EXPECT_EQ(err(), mine);
    // There is no status to check here: the test passes if destroying null simply returns.
    dudavo_destroy(nullptr);
}

TEST(StageSeats, SelectAndLatch) {
    dudavo_context one;
    // A default-constructed context already has one seat, so 0 is its only valid index and 1 is
    // the first refused.
    EXPECT_EQ(dudavo_seat_count(&one), 1);
    EXPECT_EQ(dudavo_select_seq(&one, 0), DUDAVO_OK);
    EXPECT_EQ(dudavo_select_seq(&one, 1), DUDAVO_ERR_INVALID);
    dudavo_context stage;
    // Resizing the vector directly stands for a four-seat creation; seat count and selection need
    // no loaded model.
    stage.seats.resize(4);
    EXPECT_EQ(dudavo_seat_count(&stage), 4);
    EXPECT_EQ(dudavo_select_seq(&stage, 3), DUDAVO_OK);
    // 4 is the first index past the end, -1 lies just below the range and the 32-bit maximum would
    // expose overflowing arithmetic. Each refusal must leave the earlier choice, seat 3, in place.
    for (int bad : { 4, -1, std::numeric_limits<int32_t>::max() }) {
        EXPECT_EQ(dudavo_select_seq(&stage, bad), DUDAVO_ERR_INVALID);
        EXPECT_EQ(err(), "select_seq: seq " + std::to_string(bad) + " is outside [0, 4)");
        EXPECT_EQ(stage.seat_index, 3);
    }
    // 0 and -2 are the neighbours of -1, the one value below 1 that is accepted.
    for (int bad : { 0, -2 }) {
        EXPECT_EQ(dudavo_set_next_logits_to_keep(&stage, bad), DUDAVO_ERR_INVALID);
        EXPECT_EQ(err(), "set_next_logits_to_keep: n_keep must be >= 1, or -1 for every row");
    }
    EXPECT_EQ(dudavo_set_next_logits_to_keep(&stage, -1), DUDAVO_OK);
    // Leaves the latch at 1 before the evaluation. Had it stayed at -1 from the call above, the
    // later check for -1 could not tell a consumed setting from an untouched one.
    EXPECT_EQ(dudavo_set_next_logits_to_keep(&stage, 1), DUDAVO_OK);
    // A failed evaluation (no session here) consumes the setting.
    int32_t id = 0;
    float   out[4];
    EXPECT_EQ(dudavo_eval_tokens(&stage, &id, 1, nullptr, 1, out, 4), DUDAVO_ERR_INVALID);
    EXPECT_EQ(stage.next_logits_to_keep, -1);
    EXPECT_EQ(dudavo_last_output_rows(&stage), 0);
}

// Arguments run: values, token count, supplied axes, axes per position, context limit, then the
// output list and the error text.
TEST(StageEval, ExpandPositions) {
    using dudavo_reference::expand_positions;
    std::vector<int32_t> list;
    std::string          error;
    struct Bad {
        int32_t     n, axes, per, ctx;
        const char * message;
    } bad[] = {
        { 0, 1, 1, 0, "positions: token and axis counts must be positive" },
        { 2, 0, 1, 0, "positions: token and axis counts must be positive" },
        { 2, 2, 4, 0, "positions: supplied axes must be 1 or exactly n_pos_per_embd" },
        { 2, 1, 3, 0, "positions: 1-D compatibility is defined only for 1- or 4-axis models" },
        { 3, 1, 1, 2, "positions: value outside [0, n_ctx)" },
    };
    // The table passes null for the values, so the first four rows are refused on counts and axes
    // alone. The last row is refused for a value nobody supplied: three tokens get default
    // positions, which cannot all fit in [0, 2).
    for (const auto & b : bad) {
        EXPECT_FALSE(expand_positions(nullptr, b.n, b.axes, b.per, b.ctx, list, error));
        EXPECT_EQ(error, b.message);
    }
    const int32_t given[] = { 5, -1 };
    // A context limit of 0 lifts only the upper bound; the negative position is still refused.
    EXPECT_FALSE(expand_positions(given, 2, 1, 1, 0, list, error));
    const int32_t one_axis[] = { 7, 8 };
    ASSERT_TRUE(expand_positions(one_axis, 2, 1, 4, 2048, list, error));
    // The result is laid out axis by axis, not token by token: 7, 8 is repeated for the first
    // three axes, and the fourth axis is filled with zeros.
    EXPECT_EQ(list, (std::vector<int32_t>{ 7, 8, 7, 8, 7, 8, 0, 0 }));
    const int32_t four[] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    // Input that already has four axes passes through unchanged, and limit 0 lets its values up to
    // 8 stand.
    ASSERT_TRUE(expand_positions(four, 2, 4, 4, 0, list, error));
    EXPECT_EQ(list, std::vector<int32_t>(four, four + 8));
    // With a limit of 2048 the last valid position is 2047; 2048 is the first one refused.
    const int32_t edge[] = { 2047 };
    EXPECT_TRUE(expand_positions(edge, 1, 1, 1, 2048, list, error));
    const int32_t over[] = { 2048 };
    EXPECT_FALSE(expand_positions(over, 1, 1, 1, 2048, list, error));
}

TEST(StageEval, EmbeddingOverrides) {
    using dudavo_reference::validate_embedding_overrides;
    const float   nan  = std::numeric_limits<float>::quiet_NaN();
    const int32_t E    = 2;
    std::string   error;
    struct C {
        const char *         name;
        std::vector<int32_t> rows;
        std::vector<float>   values;
        int32_t              width;
        const char *         message;  // null: accepted
    } cases[] = {
        { "none, width 0", {}, {}, 0, nullptr },
        { "none, embedding width", {}, {}, E, nullptr },
        { "none, width 7", {}, {}, 7, "embedding overrides: empty override width must be 0 or the token embedding width" },
        { "duplicate", { 1, 1 }, { 0, 0, 0, 0 }, E, "embedding overrides: duplicate row" },
        { "row n", { 3 }, { 0, 0 }, E, "embedding overrides: row outside token bounds" },
        { "nan", { 0 }, { 0, nan }, E, "embedding overrides: values must be finite" },
        { "narrow", { 0 }, { 0 }, E - 1, "embedding overrides: projected width does not match the token embedding width" },
        { "two of three", { 2, 0 }, { 1, 2, 3, 4 }, E, nullptr },
    };
    // All cases run against 3 tokens of width 2. Row 3 is therefore the first out of bounds, and
    // the last case needs 2 x 2 = 4 values; its rows 2, 0 show that they need not be in ascending
    // order.
    for (const auto & c : cases) {
        // data() of an empty vector may or may not be null, so null is passed explicitly to make
        // the empty cases the same everywhere.
        const bool ok = validate_embedding_overrides(3, E, c.rows.empty() ? nullptr : c.rows.data(),
                                                     c.values.empty() ? nullptr : c.values.data(), (int32_t) c.rows.size(),
                                                     c.width, error);
        EXPECT_EQ(ok, c.message == nullptr) << c.name;
        // The text is compared only after a refusal; `error` is shared by the cases and nothing is
        // asked of it after an acceptance.
        if (c.message) {
            EXPECT_EQ(error, c.message) << c.name;
        }
    }
    // Three rows could not fit two tokens without a repeat or an out-of-range row, yet the missing
    // arrays are what gets reported, so that check comes before the rows are looked at.
    EXPECT_FALSE(validate_embedding_overrides(2, E, nullptr, nullptr, 3, E, error));
    EXPECT_EQ(error, "embedding overrides: rows and values are required");
}

TEST(StageSettings, TensorSplitAndEngramMode) {
    dudavo_context stage;
    stage.tensor_split = { 0.5f, 0.25f, 0.25f };
    // The -1 fill is a marker that shows which entries the call wrote.
    float out[3]       = { -1, -1, -1 };
    // The return value is the full entry count, 3, while the capacity of 1 limits what is written:
    // out[1] keeps its marker. A capacity of 0 thus serves as a size query.
    EXPECT_EQ(dudavo_tensor_split(&stage, out, 1), 3);
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[1], -1.0f);
    EXPECT_EQ(dudavo_tensor_split(&stage, out, 0), 3);
    EXPECT_EQ(dudavo_tensor_split(nullptr, out, 3), 0);
    dudavo_phase_times t{};
    // A bare context with no model behind it is refused with the same status as a null one.
    EXPECT_EQ(dudavo_phase_times_take(&stage, &t), DUDAVO_ERR_INVALID);
    EXPECT_EQ(dudavo_phase_times_take(nullptr, &t), DUDAVO_ERR_INVALID);

    const float split[] = { 1.0f, -0.0f };
    dudavo_set_tensor_split(split, 2);
    EXPECT_EQ(stage_process_tensor_split().size(), 2u);
    // A null pointer clears the split even with a positive count; further down, a count of 0
    // clears it even with a valid pointer.
    dudavo_set_tensor_split(nullptr, 3);
    EXPECT_TRUE(stage_process_tensor_split().empty());
    // Set again first, since an already empty split would let the next check pass without proving
    // anything.
    dudavo_set_tensor_split(split, 2);
    dudavo_set_tensor_split(split, 0);
    EXPECT_TRUE(stage_process_tensor_split().empty());
    // Only mode 1 turns the setting on. Having 2 follow 1 shows that an unknown mode resets it to
    // 0 instead of leaving it, and the loop ends with the process-wide value back at 0 for later
    // tests.
    for (int mode : { 1, 2, 0, -1 }) {
        dudavo_set_engram_mode(mode);
        EXPECT_EQ(stage_process_engram_mode(), mode == 1 ? 1 : 0) << mode;
    }
}

// A split hy_v4 stage with the indexer refuses a context past the positions
// its hop tail carries exactly, before any cache is made; a small context
// is served.
TEST(StageCreate, SplitHyV4RefusesContextsPastTheTail) {
    struct Case {
        const char * name;
        bool         indexer;
        int          end;
        int          n_ctx;
        bool         refused;
    };
    // 1048577 is the first length past the limit of 1048576. The two small cases show that being
    // split is no ground for refusal, with or without the indexer.
    for (const Case & c : { Case{ "split", true, 2, 1048577, true }, Case{ "first stage of 3", true, 3, 2000000, true },
                            Case{ "small split", true, 2, 256, false }, Case{ "small, no indexer", false, 2, 256, false } }) {
        // The cases share one path, so the file is rewritten on each pass, after the previous pass
        // has destroyed its stage.
        const std::string model = ::testing::TempDir() + "stage_hy_v4.gguf";
        gguf_test_files::TinyModel tm = gguf_test_files::tiny_arch_row("hy_v4");
        if (!c.indexer) {
            // The indexer is switched off by clearing its sizes and its type list together, before
            // the file is written.
            tm.indexer_n_head = tm.indexer_head_size = tm.indexer_top_k = 0;
            tm.indexer_types.clear();
        }
        ASSERT_TRUE(gguf_test_files::write_tiny_model(model, tm));
        dudavo_params p{};
        p.model_path     = model.c_str();
        p.is_first_stage = 1;
        // `end` is not 0 in any case, so this stays 0 and each stage is the first part of a split,
        // which the limit depends on.
        p.is_last_stage  = c.end == 0;
        p.layer_end      = c.end;
        p.n_ctx          = c.n_ctx;
        p.n_threads      = 1;
        dudavo_context * s = dudavo_create(&p);
        // Read straight after creation, before another call on this thread can replace it. For a
        // served stage it may be an older text, used only in the failure message.
        const std::string why = err();
        if (c.refused) {
            EXPECT_EQ(s, nullptr) << c.name;
            EXPECT_EQ(why, "dudavo_create: nCtx " + std::to_string(c.n_ctx) +
                               " is above 1048576, the positions a split hy_v4 stage with the indexer hands on exactly")
                << c.name;
        } else {
            EXPECT_NE(s, nullptr) << c.name << ": " << why;
        }
        // Checked outside the branches so that a stage created against expectation is released
        // too.
        if (s) {
            dudavo_destroy(s);
        }
    }
}

// The decision models and T5 are library architectures: decision orders and
// encoder prompts have no frame member, so a stage over them is refused
// after the load, naming why (a T5 stage used to reach an assertion).
TEST(StageCreate, LibraryArchitecturesAreNotServed) {
    const struct {
        const char * row;
        const char * why;
    } cases[] = {
        { "vudo", "vudo: decision orders are not carried by frames" },
        { "vllm-decision2", "vllm-decision2: decision orders are not carried by frames" },
        { "t5", "t5: an encoder's prompt is not carried by frames (the library's rodiv_encode is its road)" },
        { "t5encoder", "t5encoder: an encoder's prompt is not carried by frames (the library's rodiv_encode is its road)" },
    };
    for (const auto & c : cases) {
        const std::string model = ::testing::TempDir() + "stage_" + c.row + ".gguf";
        ASSERT_TRUE(gguf_test_files::write_tiny_model(model, gguf_test_files::tiny_arch_row(c.row))) << c.row;
        dudavo_params p{};
        p.model_path     = model.c_str();
        // First and last stage at once: the model is whole, so the refusal comes from its
        // architecture and not from a split.
        p.is_first_stage = 1;
        p.is_last_stage  = 1;
        p.n_ctx          = 256;
        p.n_threads      = 1;
        dudavo_context * s = dudavo_create(&p);
        EXPECT_EQ(s, nullptr) << c.row;
        EXPECT_EQ(err(), c.why);
        if (s) {
            dudavo_destroy(s);
        }
        remove(model.c_str());
    }
}

// Creation refusals that come before a model is loaded.
TEST(StageCreate, RefusalsBeforeLoading) {
    const std::string model = ::testing::TempDir() + "stage_create_tiny.gguf";
    gguf_test_files::TinyModel tm;
    ASSERT_TRUE(gguf_test_files::write_tiny_model(model, tm));
    dudavo_params p{};
    p.model_path     = model.c_str();
    p.is_first_stage = 1;
    p.is_last_stage  = 1;

    dudavo_params no_path{};
    // Zeroed params carry a null model_path, which is refused by name; null params are refused as
    // well.
    EXPECT_EQ(dudavo_create(&no_path), nullptr);
    EXPECT_EQ(err(), "dudavo_create: model_path is required");
    EXPECT_EQ(dudavo_create(nullptr), nullptr);

    // 0 and 257 sit just outside 1 to 256. The text begins with dudavo_create although another
    // entry point was called, because the seat range is checked in shared code; the negative
    // n_ubatch below is reported under the entry point's own name.
    for (int seats : { 0, 257 }) {
        EXPECT_EQ(dudavo_create_seats(&p, seats, 0), nullptr);
        EXPECT_EQ(err(), "dudavo_create: n_seq_max must be from 1 to 256");
    }
    EXPECT_EQ(dudavo_create_seats(&p, 2, -1), nullptr);
    EXPECT_EQ(err(), "dudavo_create_seats: n_ubatch must be >= 0");
    for (int n : { 4096, 5000 }) {
        EXPECT_EQ(dudavo_create_cpu_moe(&p, n, 0, -1), nullptr);
        EXPECT_EQ(err(), "dudavo_create: n_cpu_moe must be from 0 to 4095");
    }
    // 0 lies inside the shared range of 0 to 4095, but this entry point sets a stricter minimum of
    // 1 and reports it under its own name.
    EXPECT_EQ(dudavo_create_cpu_moe(&p, 0, 0, -1), nullptr);
    EXPECT_EQ(err(), "dudavo_create_cpu_moe: n_cpu_moe must be >= 1; n_ubatch must be >= 0; extra_bufts is -1, 0 or 1");
    EXPECT_EQ(dudavo_create_windowed(&p, 1, 0, 2, 0, 0), nullptr);
    EXPECT_EQ(err(), "dudavo_create_windowed: expert_window, n_ubatch and lookahead_k must be >= 0; extra_bufts is "
                     "-1, 0 or 1; lookahead_mode is 0, 1 or 2");
    // Each value is within its own range here; the combination is refused, since lookahead is
    // requested with an expert window of 0.
    EXPECT_EQ(dudavo_create_windowed(&p, 0, 0, -1, 2, 1), nullptr);
    EXPECT_EQ(err(), "dudavo_create: lookahead needs an expert window");
    EXPECT_EQ(dudavo_create_mtp(&p, nullptr), nullptr);
    EXPECT_EQ(err(), "dudavo_create_mtp: mtp params are required");
    dudavo_mtp_params mtp{ model.c_str(), 2, 0, 0 };
    // `p` is first and last stage but names no merge paths, so it is neither a merged whole model
    // nor the last run of a split.
    EXPECT_EQ(dudavo_create_mtp(&p, &mtp), nullptr);
    EXPECT_EQ(err(), "dudavo_create_mtp: MTP drafting needs a merged whole-model stage or the last run of a split");
    EXPECT_EQ(dudavo_create_lsa(&p, nullptr), nullptr);
    EXPECT_EQ(err(), "stage_feature_unsupported:attention_profile: a complete v1 attention extension is required");

    // The process-wide split is checked at the next creation.
    std::vector<float> seventeen(17, 1.0f);
    dudavo_set_tensor_split(seventeen.data(), 17);
    EXPECT_EQ(dudavo_create(&p), nullptr);
    EXPECT_EQ(err(), "dudavo_create: tensor_split has 17 entries, this build serves at most 16 devices");
    const float zeros[] = { 0.0f, 0.0f };
    dudavo_set_tensor_split(zeros, 2);
    EXPECT_EQ(dudavo_create(&p), nullptr);
    EXPECT_EQ(err(), "dudavo_create: tensor_split sums to 0");
    // These entries also sum to 0, so getting this text shows that the entries are checked before
    // the sum.
    const float negative[] = { 1.0f, -1.0f };
    dudavo_set_tensor_split(negative, 2);
    EXPECT_EQ(dudavo_create(&p), nullptr);
    EXPECT_EQ(err(), "dudavo_create: tensor_split entries must be finite and not negative");
    // Clears the process-wide split; otherwise the creations below, and those of later tests in
    // this process, would be refused for it.
    dudavo_set_tensor_split(nullptr, 3);

    const char * empty_merge[] = { "" };
    p.merge_paths   = empty_merge;
    p.n_merge_paths = 1;
    EXPECT_EQ(dudavo_create(&p), nullptr);
    EXPECT_EQ(err(), "dudavo_create: merge_paths[0] is empty");
    // The count stays at 1 while the pointer goes away, which is refused instead of being read as
    // no merge.
    p.merge_paths = nullptr;
    EXPECT_EQ(dudavo_create(&p), nullptr);
    EXPECT_EQ(err(), "dudavo_create: n_merge_paths > 0 but merge_paths is null");
    // Must return to 0, or the next creation would stop at the merge check and never try the file.
    p.n_merge_paths = 0;

    const std::string missing = model + ".missing";
    // The params hold only a pointer, so `missing` has to outlive the call.
    p.model_path              = missing.c_str();
    EXPECT_EQ(dudavo_create(&p), nullptr);
    // The text chains the stage's prefix, the library loader's message and the system's own error
    // string, so a change of wording in any of them breaks this check.
    EXPECT_EQ(err(), "dudavo_create: failed to load GGUF: " + missing + ": rodiv_model_loader: failed to load model from " +
                         missing + ": No such file or directory");
}

} // namespace

namespace {

TEST(StageCreate, Inkling2MicroBatchAndRollback) {
    struct {
        int n_ctx, ubatch;
    } ub[] = { { 8192, 512 }, { 8193, 256 }, { 16384, 256 }, { 32768, 128 }, { 65536, 64 }, { 131072, 32 }, { 200000, 16 } };
    // In this table the micro batch is the largest power of two whose product with n_ctx stays
    // within 4194304: 8192 x 512 meets it exactly, 8193 x 512 exceeds it and drops to 256, and
    // 200000 x 32 is too much, leaving 16.
    for (const auto & c : ub) {
        EXPECT_EQ(inkling2_micro_batch(c.n_ctx), c.ubatch) << c.n_ctx;
    }
    // Removes a value inherited from the environment, which would change the defaults checked
    // next.
    unsetenv("DUDAVO_INKLING2_REWIND_WINDOW");
    // A request of 0 means none was made and gives the default of 8; an explicit 12 is taken as it
    // is. A micro batch of 1 leaves no room, so the depth is 0.
    EXPECT_EQ(inkling2_rollback_depth(0, 512), 8u);
    EXPECT_EQ(inkling2_rollback_depth(12, 512), 12u);
    EXPECT_EQ(inkling2_rollback_depth(0, 1), 0u);
    // The variable replaces only the default: a request of 4 still wins, and without a request the
    // depth is 0.
    setenv("DUDAVO_INKLING2_REWIND_WINDOW", "0", 1);
    EXPECT_EQ(inkling2_rollback_depth(4, 512), 4u);
    EXPECT_EQ(inkling2_rollback_depth(0, 512), 0u);
    setenv("DUDAVO_INKLING2_REWIND_WINDOW", "100", 1);
    // The window of 100 is cut to 62, two less than the micro batch of 64.
    EXPECT_EQ(inkling2_rollback_depth(0, 64), 62u);
    // The environment belongs to the whole process, so the variable must not be left set for later
    // tests.
    unsetenv("DUDAVO_INKLING2_REWIND_WINDOW");
}

} // namespace

namespace {

TEST(StageHooks, EngramIds) {
    dudavo_context stage;
    const int32_t  ids[12] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 };
    EXPECT_EQ(dudavo_set_engram_ids(nullptr, ids, 1), DUDAVO_ERR_INVALID);
    // Null is refused only together with a non-zero count; with 0 it is the way to clear the ids,
    // as further down.
    EXPECT_EQ(dudavo_set_engram_ids(&stage, nullptr, 2), DUDAVO_ERR_INVALID);
    EXPECT_EQ(std::string(dudavo_get_error()), "set_engram_ids: bad args");
    EXPECT_EQ(dudavo_set_engram_ids(&stage, ids, -1), DUDAVO_ERR_INVALID);
    // A stage without n-gram tables keeps no ids and decodes without them.
    EXPECT_EQ(dudavo_set_engram_ids(&stage, ids, 4), DUDAVO_OK);
    EXPECT_TRUE(stage.engram_ids.empty());
    rodiv_batch batch{};
    EXPECT_TRUE(engram_before_decode(&stage, batch, 4, "eval_tokens"));

    // Setting the fields by hand makes the bare context act as a stage that runs an Engram layer
    // with three ids per token.
    stage.engram_ngram    = 3;
    stage.engram_consumer = true;
    EXPECT_EQ(dudavo_set_engram_ids(&stage, ids, 3), DUDAVO_OK);
    // The count argument is in tokens, so 3 tokens store 3 x 3 = 9 ids. The decode of 4 tokens
    // below needs 12 and is refused.
    EXPECT_EQ(stage.engram_ids.size(), 9u);
    EXPECT_FALSE(engram_before_decode(&stage, batch, 4, "eval_tokens"));
    EXPECT_EQ(std::string(dudavo_get_error()),
              "eval_tokens: hyflash-engram-ids-missing: this stage runs an Engram layer and needs 12 token ids "
              "(ngramIds), got 9");
    // The refused decode leaves the stored ids in place, unlike the logits latch, which a failed
    // evaluation consumes.
    EXPECT_EQ(stage.engram_ids.size(), 9u);
    EXPECT_EQ(dudavo_set_engram_ids(&stage, nullptr, 0), DUDAVO_OK);
    EXPECT_TRUE(stage.engram_ids.empty());
    EXPECT_EQ(dudavo_prefetch_engram_ids(&stage, nullptr, 1), DUDAVO_ERR_INVALID);
    EXPECT_EQ(std::string(dudavo_get_error()), "prefetch_engram_ids: bad args");
    EXPECT_EQ(dudavo_prefetch_engram_ids(&stage, ids, 4), DUDAVO_OK);
}

} // namespace

}  // namespace test_stage_stage
