// The stage library's side of the Engram tables over the tests' stand-in
// hy_v4_flash model (no weights, a registered table view): what creation
// mounts, refuses and clears; what the decode hooks hand to the model and
// take back from it; and the read-ahead the reader thread asks for. The
// references are the model's own state map (mounted heads, the ids keyed by
// sequence and position), the poster's count of posted ranges and a seat
// memory that records what is removed from it.
//
// A program of its own: the stand-in replaces the process's table view.
#include "hyf_engram_fixture.h"
#include "stage_context.h"
#include "test_gguf_util.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using hyf_test::flash_fixture;
using hyf_test::meta_spec;

struct TempDir {
    std::string path = gguf_test::make_temp_dir();
    ~TempDir() { gguf_test_files::remove_dir(path); }
};

std::vector<int64_t> mounted_heads(const void * key, int * tier = nullptr) {
    std::lock_guard<std::mutex> lock(g_hyf_mtx);
    std::vector<int64_t>        out;
    auto                        it = g_hyf_engram.find(key);
    if (it != g_hyf_engram.end()) {
        for (size_t g = 0; g < it->second.parts.size(); ++g) {
            if (it->second.parts[g].mounted) {
                out.push_back(int64_t(g));
            }
        }
        if (tier) {
            *tier = it->second.tier;
        }
    }
    return out;
}

bool has_state(const void * key) {
    std::lock_guard<std::mutex> lock(g_hyf_mtx);
    return g_hyf_engram.count(key) != 0;
}

void set_run_error(const void * key, const std::string & text) {
    std::lock_guard<std::mutex> lock(g_hyf_mtx);
    g_hyf_engram[key].run_error = text;
}

// A stage record over the stand-in; the model is the fixture's, so the
// record is never destroyed through dudavo_destroy.
dudavo_context stage_over(const flash_fixture & f) {
    dudavo_context s;
    s.model = f.model.get();
    return s;
}

std::vector<const char *> c_paths(const std::vector<std::string> & paths) {
    std::vector<const char *> out;
    for (const std::string & p : paths) {
        out.push_back(p.c_str());
    }
    return out;
}

bool setup(dudavo_context & s, const std::vector<std::string> & paths, int tier) {
    const std::vector<const char *> c = c_paths(paths);
    return engram_setup(&s, c.empty() ? nullptr : c.data(), int32_t(c.size()), tier);
}

// n = 3, c = 1: two heads per Engram layer; layers 1 (heads 0, 1) and 4
// (heads 2, 3) of 8.
meta_spec spec_with(uint32_t n_gram) {
    meta_spec m;
    m.n_gram = n_gram;
    return m;
}

TEST(StageEngramSetup, MountsEveryHeadOfTheStageInTheTier) {
    struct Case {
        const char * name;
        int          start, end, tier;
        std::vector<int64_t> heads, mounted;
        bool         consumer;
    };
    const Case cases[] = {
        { "whole model, files", 0, 8, 0, { 0, 1, 2, 3 }, { 0, 1, 2, 3 }, true },
        { "whole model, RAM", 0, 8, 1, { 0, 1, 2, 3 }, { 0, 1, 2, 3 }, true },
        // a part of a module outside the stage is valid and left unmounted
        { "second layer only", 3, 8, 0, { 0, 2, 3 }, { 2, 3 }, true },
        { "no Engram layer, no parts", 5, 8, 0, {}, {}, false },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TempDir       dir;
        flash_fixture f(spec_with(3), c.start, c.end);
        dudavo_context s = stage_over(f);
        ASSERT_TRUE(setup(s, f.write_parts(dir.path, c.heads), c.tier)) << dudavo_get_error();
        EXPECT_EQ(s.engram_ngram, 3);
        EXPECT_EQ(s.engram_consumer, c.consumer);
        int tier = -1;
        EXPECT_EQ(mounted_heads(f.model.get(), &tier), c.mounted);
        if (!c.heads.empty()) {
            EXPECT_EQ(tier, c.tier);
        }
    }
}

TEST(StageEngramSetup, AStageWithoutTablesIsLeftAlone) {
    // no model of the architecture: no ids per token, nothing mounted, and
    // the part list is not looked at (the per-layer-embedding step owns it)
    dudavo_context s;
    const char *   path = "/nonexistent/part.gguf";
    EXPECT_TRUE(engram_setup(&s, &path, 1, 0));
    EXPECT_EQ(s.engram_ngram, 0);
    EXPECT_FALSE(s.engram_consumer);

    // a model that carries its own table consumes no ids
    flash_fixture  f(spec_with(3), 0, 8, /*own_table=*/true);
    dudavo_context t = stage_over(f);
    EXPECT_TRUE(setup(t, {}, 0)) << dudavo_get_error();
    EXPECT_EQ(t.engram_ngram, 3);
    EXPECT_FALSE(t.engram_consumer);
}

TEST(StageEngramSetup, RefusalsClearWhatWasMounted) {
    TempDir       dir;
    flash_fixture f(spec_with(3), 0, 8);
    const std::vector<std::string> good = f.write_parts(dir.path, { 0, 1, 2, 3 });
    const std::string              bad  = dir.path + "/not-a-part.gguf";
    {
        FILE * fp = fopen(bad.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        fputs("not gguf", fp);
        fclose(fp);
    }
    struct Case {
        const char *             name;
        std::vector<std::string> paths;
        std::string              error;
    };
    const Case cases[] = {
        { "a head missing", { good[0], good[2], good[3] },
          "dudavo_create: hyflash-engram-parts-missing: layer 1 (module 0) has 1/2 head parts, missing heads 1" },
        { "no parts at all", {},
          "dudavo_create: hyflash-engram-parts-missing: layer 1 (module 0) has 0/2 head parts, missing heads 0,1" },
        // the first two heads were mounted before the third path failed
        { "a failed mount", { good[0], good[1], bad, good[2] },
          "dudavo_create: hyflash-engram-part-not-gguf: " + bad },
        { "a head given twice", { good[0], good[1], good[1] },
          "dudavo_create: hyflash-engram-part-duplicate-head: " + good[1] },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        dudavo_context s = stage_over(f);
        EXPECT_FALSE(setup(s, c.paths, 0));
        EXPECT_EQ(dudavo_get_error(), c.error);
        EXPECT_FALSE(s.engram_consumer);
        EXPECT_FALSE(has_state(f.model.get())) << "the mounts were not cleared";
        // cleared means no tier is fixed either: the other tier mounts
        dudavo_context again = stage_over(f);
        ASSERT_TRUE(setup(again, good, 1)) << dudavo_get_error();
        EXPECT_EQ(mounted_heads(f.model.get()).size(), 4u);
        rodiv_hy_v4_flash_engram_clear(f.model.get());
    }

    dudavo_context s = stage_over(f);
    EXPECT_FALSE(engram_setup(&s, nullptr, 2, 0));
    EXPECT_STREQ(dudavo_get_error(), "dudavo_create: n_ple_paths > 0 but ple_paths is null");
}

TEST(StageEngramSetup, AConsumerMustTakeThreeIdsPerToken) {
    // Requests carry three ids per token: a stage over 2-grams would take
    // the second token's first id as the first token's last, one over
    // 4-grams would read past the list.
    for (uint32_t n : { 2u, 4u }) {
        SCOPED_TRACE(n);
        TempDir        dir;
        flash_fixture  f(spec_with(n), 0, 8);
        std::vector<int64_t> heads;
        for (int64_t g = 0; g < int64_t(f.meta.n_heads_total()); ++g) {
            heads.push_back(g);
        }
        dudavo_context s = stage_over(f);
        EXPECT_FALSE(setup(s, f.write_parts(dir.path, heads), 0));
        EXPECT_EQ(dudavo_get_error(), "dudavo_create: hyflash-engram-ngram-order: this stage runs an Engram layer "
                                      "over " + std::to_string(n) +
                                          "-grams, but requests carry 3 n-gram ids per token (ngramIds)");
        EXPECT_FALSE(s.engram_consumer);
        EXPECT_FALSE(has_state(f.model.get()));

        // a stage without Engram layers takes no ids and serves
        flash_fixture  g(spec_with(n), 5, 8);
        dudavo_context t = stage_over(g);
        EXPECT_TRUE(setup(t, {}, 0)) << dudavo_get_error();
        EXPECT_FALSE(t.engram_consumer);
    }
}

// A batch of n tokens of seat seq at the given positions.
struct Batch {
    rodiv_batch b;
    Batch(int32_t seq, const std::vector<int32_t> & pos) : b(rodiv_batch_init(int32_t(pos.size()), 0, 1)) {
        b.n_tokens = int32_t(pos.size());
        for (size_t i = 0; i < pos.size(); ++i) {
            b.token[i]     = int32_t(i);
            b.pos[i]       = pos[i];
            b.n_seq_id[i]  = 1;
            b.seq_id[i][0] = seq;
        }
    }
    ~Batch() { rodiv_batch_free(b); }
};

// A consumer stage over all four heads in tier 0.
struct ConsumerStage {
    TempDir        dir;
    flash_fixture  f{ spec_with(3), 0, 8 };
    dudavo_context s;
    explicit ConsumerStage(int tier = 0) {
        s = stage_over(f);
        EXPECT_TRUE(setup(s, f.write_parts(dir.path, { 0, 1, 2, 3 }), tier)) << dudavo_get_error();
        EXPECT_TRUE(s.engram_consumer);
    }
};

TEST(StageEngramHooks, IdsGoToTheModelKeyedBySequenceAndPosition) {
    ConsumerStage c;
    dudavo_context & s = c.s;
    const std::vector<int32_t> ids = { 10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42 };

    // 9 ids for 4 tokens: refused, the ids kept
    ASSERT_EQ(dudavo_set_engram_ids(&s, ids.data(), 3), DUDAVO_OK);
    Batch four(2, { 5, 6, 7, 8 });
    EXPECT_FALSE(engram_before_decode(&s, four.b, 4, "eval_tokens"));
    EXPECT_STREQ(dudavo_get_error(), "eval_tokens: hyflash-engram-ids-missing: this stage runs an Engram layer and "
                                     "needs 12 token ids (ngramIds), got 9");
    EXPECT_EQ(s.engram_ids.size(), 9u);

    ASSERT_EQ(dudavo_set_engram_ids(&s, ids.data(), 4), DUDAVO_OK);
    ASSERT_TRUE(engram_before_decode(&s, four.b, 4, "eval_tokens")) << dudavo_get_error();
    EXPECT_TRUE(s.engram_ids.empty());
    {
        std::lock_guard<std::mutex> lock(g_hyf_mtx);
        const hyf_engram_state &    st = g_hyf_engram.at(c.f.model.get());
        ASSERT_EQ(st.ids.size(), 4u);
        for (int t = 0; t < 4; ++t) {
            const auto it = st.ids.find(hyf_ids_key(2, 5 + t));
            ASSERT_NE(it, st.ids.end()) << t;
            const std::array<int32_t, 4> want = { ids[3 * t], ids[3 * t + 1], ids[3 * t + 2], -1 };
            EXPECT_EQ(it->second, want) << t;
        }
    }
    // consumed: the next evaluation needs ids of its own
    EXPECT_FALSE(engram_before_decode(&s, four.b, 4, "eval_hidden"));
    EXPECT_STREQ(dudavo_get_error(), "eval_hidden: hyflash-engram-ids-missing: this stage runs an Engram layer and "
                                     "needs 12 token ids (ngramIds), got 0");

    // ids the model refuses stay for a retry
    ASSERT_EQ(dudavo_set_engram_ids(&s, ids.data(), 4), DUDAVO_OK);
    hyf_test::drop_view(c.f.model.get());
    EXPECT_FALSE(engram_before_decode(&s, four.b, 4, "eval_tokens"));
    EXPECT_STREQ(dudavo_get_error(), "eval_tokens: hyflash-engram-ids-rejected");
    EXPECT_EQ(s.engram_ids.size(), 12u);

    // n_tokens 0 with no ids empties the list; bad arguments are refused
    EXPECT_EQ(dudavo_set_engram_ids(&s, nullptr, 0), DUDAVO_OK);
    EXPECT_TRUE(s.engram_ids.empty());
    EXPECT_EQ(dudavo_set_engram_ids(&s, nullptr, 2), DUDAVO_ERR_INVALID);
    EXPECT_STREQ(dudavo_get_error(), "set_engram_ids: bad args");
    EXPECT_EQ(dudavo_set_engram_ids(nullptr, ids.data(), 1), DUDAVO_ERR_INVALID);
}

TEST(StageEngramHooks, AStageWithoutEngramLayersIgnoresIds) {
    flash_fixture  f(spec_with(3), 5, 8);
    dudavo_context s = stage_over(f);
    ASSERT_TRUE(setup(s, {}, 0));
    const int32_t ids[] = { 1, 2, 3 };
    ASSERT_EQ(dudavo_set_engram_ids(&s, ids, 1), DUDAVO_OK);
    Batch two(0, { 0, 1 });
    EXPECT_TRUE(engram_before_decode(&s, two.b, 2, "eval_tokens"));
    set_run_error(f.model.get(), "hyflash-engram-read-failed: head 0 row 1");
    EXPECT_TRUE(engram_after_decode(&s, two.b, 2, "eval_tokens"));
    rodiv_hy_v4_flash_engram_clear(f.model.get());
}

// A seat memory that records what is removed and may refuse partial trims.
struct RecordingMemory {
    std::vector<std::array<int32_t, 3>> removed;
    bool                                refuse_partial = false;

    seat_memory_ops ops() {
        seat_memory_ops m{};
        m.has_memory = [](void *) { return true; };
        m.pos_max    = [](void *, int32_t) { return int32_t(-1); };
        m.seq_rm     = [](void * u, int32_t seq, int32_t p0, int32_t p1) {
            auto * self = static_cast<RecordingMemory *>(u);
            self->removed.push_back({ seq, p0, p1 });
            return !(self->refuse_partial && (p0 != 0 || p1 != -1));
        };
        m.user = this;
        return m;
    }
};

TEST(StageEngramHooks, ARunErrorTakesTheBatchOutOfTheSeat) {
    ConsumerStage c;
    dudavo_context & s = c.s;
    s.seats.assign(3, dudavo_context::seat());
    s.seat_index = 1;
    s.seats[1].active = true;
    s.seats[1].snapshots[0] = { 1, 2, 3 };
    Batch batch(1, { 7, 5, 6 });

    RecordingMemory healthy;
    EXPECT_TRUE(engram_after_decode_with(&s, healthy.ops(), batch.b, 3, "eval_tokens"));
    EXPECT_TRUE(healthy.removed.empty());

    const std::string error = "hyflash-engram-row-out-of-range: head 3";
    set_run_error(c.f.model.get(), error);
    RecordingMemory mem;
    EXPECT_FALSE(engram_after_decode_with(&s, mem.ops(), batch.b, 3, "eval_tokens"));
    EXPECT_EQ(dudavo_get_error(), "eval_tokens: " + error);
    // positions 5 .. 7 of seat 1 go; the seat keeps its generation
    ASSERT_EQ(mem.removed.size(), 1u);
    EXPECT_EQ(mem.removed[0], (std::array<int32_t, 3>{ 1, 5, 8 }));
    EXPECT_TRUE(s.seats[1].active);
    EXPECT_EQ(s.seats[1].snapshots.size(), 1u);

    // a memory that cannot drop the tail: the seat is emptied and ended
    RecordingMemory stuck;
    stuck.refuse_partial = true;
    EXPECT_FALSE(engram_after_decode_with(&s, stuck.ops(), batch.b, 3, "eval_hidden"));
    EXPECT_EQ(dudavo_get_error(), "eval_hidden: " + error +
                                      "; the seat could not drop the batch and was emptied: replay required");
    ASSERT_EQ(stuck.removed.size(), 2u);
    EXPECT_EQ(stuck.removed[1], (std::array<int32_t, 3>{ 1, 0, -1 }));
    EXPECT_FALSE(s.seats[1].active);
    EXPECT_TRUE(s.seats[1].snapshots.empty());
    EXPECT_TRUE(s.seats[0].snapshots.empty() && !s.seats[0].active);
}

TEST(StageEngramHooks, ReadAheadIsPostedForATierZeroConsumer) {
    // ids whose rows lie on the parts' pages: any three ids hash somewhere
    // inside each head's 300 rows
    const std::vector<int32_t> ids = { 1, 2, 3, 4, 5, 6 };
    {
        ConsumerStage  c(0);
        const uint64_t before = hyf_prefetch_posted_ranges();
        EXPECT_EQ(dudavo_prefetch_engram_ids(&c.s, ids.data(), 2), DUDAVO_OK);
        EXPECT_GT(hyf_prefetch_posted_ranges(), before);
        // no tokens, no read-ahead
        const uint64_t after = hyf_prefetch_posted_ranges();
        EXPECT_EQ(dudavo_prefetch_engram_ids(&c.s, nullptr, 0), DUDAVO_OK);
        EXPECT_EQ(hyf_prefetch_posted_ranges(), after);
        EXPECT_EQ(dudavo_prefetch_engram_ids(&c.s, nullptr, 1), DUDAVO_ERR_INVALID);
        EXPECT_STREQ(dudavo_get_error(), "prefetch_engram_ids: bad args");
    }
    {
        // tables in RAM need no read-ahead
        ConsumerStage  c(1);
        const uint64_t before = hyf_prefetch_posted_ranges();
        EXPECT_EQ(dudavo_prefetch_engram_ids(&c.s, ids.data(), 2), DUDAVO_OK);
        EXPECT_EQ(hyf_prefetch_posted_ranges(), before);
    }
    {
        // nor does a stage that reads no table
        flash_fixture  f(spec_with(3), 5, 8);
        dudavo_context s = stage_over(f);
        ASSERT_TRUE(setup(s, {}, 0));
        const uint64_t before = hyf_prefetch_posted_ranges();
        EXPECT_EQ(dudavo_prefetch_engram_ids(&s, ids.data(), 2), DUDAVO_OK);
        EXPECT_EQ(hyf_prefetch_posted_ranges(), before);
    }
}

} // namespace
