// Sampler chains and rodiv_sampler_sample: the skip rule of a prepared chain,
// entry access, clones, state copies, seeds, names, the timing lines, and the
// four roads by which a sampled token comes out of a context's outputs. A
// host-only test sampler records what ran; the context is a fake behind the
// output seam.
#include "rodiv-sampler.h"
#include "rodiv-context.h"
#include "rodiv_test_ffn_arch.h"
#include "rodiv_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace test_rodiv_sampler_chain {

namespace {

using rodiv_test::RodivLogCapture;

// A host sampler that records apply, accept and reset with its name; its
// backend_init answers as configured (absent when device is -1).
struct TestSampler {
    // Logged with each event; ts_clone adds an apostrophe, so the copy of "a" logs as "a'" and the
    // two can be told apart in one shared log.
    std::string                name;
    // Borrowed, not owned: clones write to the same vector, so it has to be alive for as long as a
    // sampler that points to it can still be called.
    std::vector<std::string> * log;
    int                        device;  // -1 no backend_init, 0 refuses, 1 accepts
    // Number of backend_init calls. It stays 0 when device is -1, since that table has no
    // backend_init to call.
    int                        asked = 0;
};

// The pointer leads into the string held by the TestSampler, so it is valid no longer than that
// object.
const char * ts_name(const rodiv_sampler * s) { return static_cast<TestSampler *>(s->ctx)->name.c_str(); }
// Leaves the candidates and the selection alone. A chain made up of these samplers therefore picks
// no token, and tests that sample need another entry that does.
void ts_apply(rodiv_sampler * s, rodiv_token_data_array *) {
    auto * t = static_cast<TestSampler *>(s->ctx);
    t->log->push_back("apply " + t->name);
}
void ts_accept(rodiv_sampler * s, rodiv_token tok) {
    auto * t = static_cast<TestSampler *>(s->ctx);
    t->log->push_back("accept " + t->name + " " + std::to_string(tok));
}
void ts_reset(rodiv_sampler * s) {
    auto * t = static_cast<TestSampler *>(s->ctx);
    t->log->push_back("reset " + t->name);
}
rodiv_sampler * ts_make(const std::string & name, std::vector<std::string> * log, int device);
// The copy gets its own TestSampler with asked back at 0, but the same log and the same device
// answer.
rodiv_sampler * ts_clone(const rodiv_sampler * s) {
    auto * t = static_cast<TestSampler *>(s->ctx);
    return ts_make(t->name + "'", t->log, t->device);
}
// Deletes the TestSampler that ts_make allocated and leaves the rodiv_sampler around it untouched.
void ts_free(rodiv_sampler * s) { delete static_cast<TestSampler *>(s->ctx); }
// Ignores the buffer type and the count, which is why the tests can pass nullptr and 1. The call
// is counted before the answer is given, so a refusal is counted too.
bool ts_backend_init(rodiv_sampler * s, dade_backend_buffer_type_t, uint32_t) {
    auto * t = static_cast<TestSampler *>(s->ctx);
    t->asked++;
    return t->device == 1;
}
// Adds nothing to the graph, so the node count checked after a chain has been prepared is not
// raised by these entries.
void ts_backend_apply(rodiv_sampler *, dade_context *, dade_cgraph *, rodiv_sampler_data *) {}

// The slots are filled by position. The null in the seventh, where ts_dev_i has ts_backend_init,
// is what makes a sampler host-only here.
const rodiv_sampler_i ts_host_i = {ts_name, ts_accept, ts_apply, ts_reset, ts_clone, ts_free,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
// Serves both device 0 and device 1: the two differ in the answer ts_backend_init gives, not in
// their table.
const rodiv_sampler_i ts_dev_i  = {ts_name, ts_accept, ts_apply, ts_reset, ts_clone, ts_free,
                                   ts_backend_init, nullptr, ts_backend_apply, nullptr, nullptr, nullptr};

// A negative device picks the host table. The TestSampler is allocated here and handed over as
// ctx, to be deleted by ts_free.
rodiv_sampler * ts_make(const std::string & name, std::vector<std::string> * log, int device) {
    return rodiv_sampler_init(device < 0 ? &ts_host_i : &ts_dev_i, new TestSampler{name, log, device});
}

TestSampler * ts_of(rodiv_sampler * s) { return static_cast<TestSampler *>(s->ctx); }

// Frees the chain at the end of the scope, also when an ASSERT leaves the test early. Entries
// still in the chain go with it, so a test frees an entry by hand only after removing it.
struct ChainOwner {
    rodiv_sampler * chain;
    explicit ChainOwner(bool no_perf = true) : chain(rodiv_sampler_chain_init({no_perf})) {}
    ~ChainOwner() { rodiv_sampler_free(chain); }
};

// Runs one apply over two throwaway candidates with no selection made (-1). It is meant for
// samplers that only record, as the result is dropped with the stack frame.
void apply_once(rodiv_sampler * smpl) {
    rodiv_token_data       d[2] = {{0, 1.0f, 0.0f}, {1, 2.0f, 0.0f}};
    rodiv_token_data_array a    = {d, 2, -1, false};
    rodiv_sampler_apply(smpl, &a);
}

// Preparing a chain asks the entries in order and stops at the first that refuses or has no
// backend_init. The accepted leading run is then skipped on the host and the rest is applied. With
// devices {1, 0, 1}, s0 accepts, s1 refuses and s2 is not asked, so asked is {1, 1, 0} and the
// host applies s1 and s2, although s2 would have accepted.
TEST(SamplerChain, ApplyOrderAndSkipRule) {
    struct Case {
        const char *             name;
        std::vector<int>         device;  // per entry, as TestSampler::device
        bool                     prepare;
        // Expected answer of the chain's own backend_init: true when no entry is left for the
        // host, which includes the empty chain. It is not checked when prepare is false.
        bool                     init_result;
        std::vector<std::string> applied;
        // Expected backend_init calls per entry, in the order of device. A 0 after a refusal shows
        // that the chain stopped asking.
        std::vector<int>         asked;
    };
    const Case cases[] = {
        {"unprepared_runs_whole", {1, 1, -1}, false, false, {"apply s0", "apply s1", "apply s2"}, {0, 0, 0}},
        {"leading_device_run_skipped", {1, 1, -1}, true, false, {"apply s2"}, {1, 1, 0}},
        {"later_device_entry_runs", {1, 0, 1}, true, false, {"apply s1", "apply s2"}, {1, 1, 0}},
        {"first_refuses", {0, 1}, true, false, {"apply s0", "apply s1"}, {1, 0}},
        {"host_only_first", {-1, 1}, true, false, {"apply s0", "apply s1"}, {0, 0}},
        {"all_on_device", {1, 1}, true, true, {}, {1, 1}},
        {"empty_prepared", {}, true, true, {}, {}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        ChainOwner               o;
        // Plain pointers kept beside the chain, which owns the samplers, so that their counters
        // can be read after the run.
        std::vector<rodiv_sampler *> entries;
        for (size_t i = 0; i < c.device.size(); ++i) {
            entries.push_back(ts_make("s" + std::to_string(i), &log, c.device[i]));
            rodiv_sampler_chain_add(o.chain, entries.back());
        }
        if (c.prepare) {
            // Called through the interface table directly, so the chain is prepared without a
            // context or a model.
            EXPECT_EQ(o.chain->iface->backend_init(o.chain, nullptr, 1), c.init_result);
            EXPECT_EQ(rodiv_sampler_backend_n_nodes(o.chain), 1);  // only the probe's logits input
        }
        apply_once(o.chain);
        EXPECT_EQ(log, c.applied);
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(ts_of(entries[i])->asked, c.asked[i]) << i;
        }
    }
}

// For get, index -1 means the chain itself, while other indices outside 0 to n-1 give null. Remove
// has no such special index and refuses -1 as well.
TEST(SamplerChain, GetAndRemove) {
    std::vector<std::string> log;
    ChainOwner               o;
    rodiv_sampler *          a = ts_make("a", &log, -1);
    rodiv_sampler *          b = ts_make("b", &log, -1);
    rodiv_sampler_chain_add(o.chain, a);
    rodiv_sampler_chain_add(o.chain, b);

    EXPECT_EQ(rodiv_sampler_chain_get(o.chain, -1), o.chain);
    EXPECT_EQ(rodiv_sampler_chain_get(o.chain, -2), nullptr);
    EXPECT_EQ(rodiv_sampler_chain_get(o.chain, 0), a);
    EXPECT_EQ(rodiv_sampler_chain_get(o.chain, 1), b);
    EXPECT_EQ(rodiv_sampler_chain_get(o.chain, 2), nullptr);
    // "a" is a plain sampler, so even the special index -1 gives null: it answers for chains only.
    EXPECT_EQ(rodiv_sampler_chain_get(a, -1), nullptr);
    EXPECT_EQ(rodiv_sampler_chain_get(nullptr, -1), nullptr);

    EXPECT_EQ(rodiv_sampler_chain_remove(o.chain, 2), nullptr);
    EXPECT_EQ(rodiv_sampler_chain_remove(o.chain, -1), nullptr);
    // The two refused removals must leave the chain as it was.
    EXPECT_EQ(rodiv_sampler_chain_n(o.chain), 2);

    // Removing entry 0 moves "b" down from index 1 to index 0, so indices held from before a
    // removal no longer fit.
    EXPECT_EQ(rodiv_sampler_chain_remove(o.chain, 0), a);
    EXPECT_EQ(rodiv_sampler_chain_n(o.chain), 1);
    EXPECT_EQ(rodiv_sampler_chain_get(o.chain, 0), b);
    rodiv_sampler_free(a);  // ownership came back
}

TEST(SamplerChain, AddRefusesNull) {
    ChainOwner      o;
    // Starts after the chain has been built, so the captured lines come from the add below.
    RodivLogCapture cap;
    rodiv_sampler_chain_add(o.chain, nullptr);
    EXPECT_EQ(rodiv_sampler_chain_n(o.chain), 0);
    ASSERT_FALSE(cap.lines.empty());
    EXPECT_EQ(cap.lines.back().first, DADE_LOG_LEVEL_ERROR);
    EXPECT_NE(cap.text().find("rodiv_sampler_chain_add"), std::string::npos);
}

// One call on the chain is passed to its entries front to back. The shared log shows the order
// across entries, which a counter per entry could not.
TEST(SamplerChain, ResetAndAcceptReachEveryEntryInOrder) {
    std::vector<std::string> log;
    ChainOwner               o;
    rodiv_sampler_chain_add(o.chain, ts_make("a", &log, -1));
    rodiv_sampler_chain_add(o.chain, ts_make("b", &log, -1));
    rodiv_sampler_reset(o.chain);
    rodiv_sampler_accept(o.chain, 7);
    EXPECT_EQ(log, (std::vector<std::string>{"reset a", "reset b", "accept a 7", "accept b 7"}));
}

TEST(SamplerChain, CloneIsUnpreparedAndIndependent) {
    std::vector<std::string> log;
    ChainOwner               o;
    rodiv_sampler_chain_add(o.chain, ts_make("a", &log, 1));
    rodiv_sampler_chain_add(o.chain, ts_make("b", &log, -1));
    // The answer is false because "b" has no backend_init, yet "a" has accepted by then. That
    // half-prepared state is needed here: it makes the original skip "a" while the clone must not.
    ASSERT_TRUE(o.chain->iface->backend_init(o.chain, nullptr, 1) == false);

    rodiv_sampler * clone = rodiv_sampler_clone(o.chain);
    ASSERT_NE(clone, o.chain);
    ASSERT_EQ(rodiv_sampler_chain_n(clone), 2);
    // The entries are cloned too, not shared; otherwise freeing both chains would free the same
    // sampler twice.
    EXPECT_NE(rodiv_sampler_chain_get(clone, 0), rodiv_sampler_chain_get(o.chain, 0));
    EXPECT_STREQ(rodiv_sampler_name(rodiv_sampler_chain_get(clone, 0)), "a'");
    // unprepared: the clone runs whole on the host, the original skips "a"
    apply_once(clone);
    // Runs after the clone on the same log, so the expected list holds the clone's two lines first
    // and then the single "b" of the original.
    apply_once(o.chain);
    EXPECT_EQ(log, (std::vector<std::string>{"apply a'", "apply b'", "apply b"}));
    // The clone has no ChainOwner, so it is freed by hand.
    rodiv_sampler_free(clone);
}

// One entry is copied towards none. State is copied between chains of equal length, and a mismatch
// ends the process with the size assertion instead of copying a part.
TEST(SamplerChain, CopyStateOfUnequalChainsStops) {
    rodiv_test::configure_death_tests();
    EXPECT_DEATH(
        {
            ChainOwner a;
            ChainOwner b;
            rodiv_sampler_chain_add(a.chain, rodiv_sampler_init_greedy());
            rodiv_sampler_copy(a.chain, b.chain);
        },
        rodiv_test::re_literal("src_chain->samplers.size() == dst_chain->samplers.size()"));
}

// The check is on the kind of sampler, not on its state: greedy and top-k must not be copied into
// each other.
TEST(SamplerChain, CopyBetweenKindsStops) {
    rodiv_test::configure_death_tests();
    EXPECT_DEATH(
        {
            rodiv_sampler * a = rodiv_sampler_init_greedy();
            rodiv_sampler * b = rodiv_sampler_init_top_k(3);
            rodiv_sampler_copy(a, b);
        },
        "cannot copy between different sampler types");
}

// A chain reports a seed found among its entries. Here dist has one, while top-k and greedy have
// none and are passed over.
TEST(SamplerChain, Seeds) {
    ChainOwner seeded;
    rodiv_sampler_chain_add(seeded.chain, rodiv_sampler_init_dist(5));
    rodiv_sampler_chain_add(seeded.chain, rodiv_sampler_init_top_k(3));
    EXPECT_EQ(rodiv_sampler_get_seed(seeded.chain), 5u);

    ChainOwner unseeded;
    rodiv_sampler_chain_add(unseeded.chain, rodiv_sampler_init_top_k(3));
    rodiv_sampler_chain_add(unseeded.chain, rodiv_sampler_init_greedy());
    // 0xFFFFFFFF is the answer when no entry has a seed, so a caller has to treat it as "none
    // found".
    EXPECT_EQ(rodiv_sampler_get_seed(unseeded.chain), 0xFFFFFFFFu);

    // the last seeded sampler wins
    ChainOwner two;
    rodiv_sampler_chain_add(two.chain, rodiv_sampler_init_dist(1));
    rodiv_sampler_chain_add(two.chain, rodiv_sampler_init_dist(2));
    EXPECT_EQ(rodiv_sampler_get_seed(two.chain), 2u);
}

// A top-k with k of 0 or less would filter nothing, so the constructor returns an empty sampler
// whose name is marked with a question mark.
TEST(SamplerChain, NamesAndEmptySampler) {
    struct Case {
        const char *    name;
        rodiv_sampler * smpl;
        const char *    expected;
    };
    // The samplers are built together with the table and freed one by one in the loop, so the loop
    // must run to its end and may not use an entry twice.
    const Case cases[] = {
        {"chain", rodiv_sampler_chain_init({true}), "chain"},
        {"greedy", rodiv_sampler_init_greedy(), "greedy"},
        {"dist", rodiv_sampler_init_dist(1), "dist"},
        {"top_k", rodiv_sampler_init_top_k(4), "top-k"},
        {"top_k_zero", rodiv_sampler_init_top_k(0), "?top-k"},
        {"top_k_negative", rodiv_sampler_init_top_k(-3), "?top-k"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(rodiv_sampler_name(c.smpl), c.expected);
        rodiv_sampler_free(c.smpl);
    }
    // All members are zero, so there is no interface table to ask for a name, and the text
    // "(null)" stands in.
    rodiv_sampler none{};
    EXPECT_STREQ(rodiv_sampler_name(&none), "(null)");
}

TEST(SamplerChain, EmptySamplerDoesNothingAndCopiesItsName) {
    rodiv_sampler * a = rodiv_sampler_init_top_k(0);
    rodiv_sampler * b = rodiv_sampler_init_empty("?min-p");
    // Deliberately out of order (1, 3, 2), with the best in the middle, so that a sort or a cut by
    // top-k would show up in the checks below.
    rodiv_token_data       d[3] = {{0, 1.0f, 0.0f}, {1, 3.0f, 0.0f}, {2, 2.0f, 0.0f}};
    rodiv_token_data_array arr  = {d, 3, -1, false};
    rodiv_sampler_apply(a, &arr);
    EXPECT_EQ(arr.size, 3u);
    EXPECT_EQ(arr.selected, -1);
    EXPECT_EQ(d[1].logit, 3.0f);
    // An empty sampler accepts the device although it does nothing there, so it does not end the
    // leading device run of a chain.
    EXPECT_TRUE(a->iface->backend_init(a, nullptr, 1));

    // Copying carries the name over: "b" was built as "?min-p" and answers "?top-k" afterwards.
    rodiv_sampler_copy(a, b);
    EXPECT_STREQ(rodiv_sampler_name(b), "?top-k");
    rodiv_sampler * c = rodiv_sampler_clone(b);
    EXPECT_STREQ(rodiv_sampler_name(c), "?top-k");
    rodiv_sampler_copy(c, c);  // onto itself: nothing
    EXPECT_STREQ(rodiv_sampler_name(c), "?top-k");
    rodiv_sampler_free(a);
    rodiv_sampler_free(b);
    rodiv_sampler_free(c);
}

// The run count follows the accepts and does not depend on no_perf; the time does, and is exactly
// 0 when timing is off.
TEST(SamplerChain, PerfLines) {
    for (bool no_perf : {true, false}) {
        SCOPED_TRACE(no_perf);
        ChainOwner o(no_perf);
        rodiv_sampler_chain_add(o.chain, rodiv_sampler_init_greedy());
        // Three accepts and no apply: accepting alone raises n_sample to 3.
        for (int i = 0; i < 3; ++i) {
            rodiv_sampler_accept(o.chain, i);
        }
        rodiv_perf_sampler_data d = rodiv_perf_sampler(o.chain);
        EXPECT_EQ(d.n_sample, 3);  // counted also without timing
        if (no_perf) {
            EXPECT_EQ(d.t_sample_ms, 0.0);
        }
        {
            RodivLogCapture cap;
            // Sets both the time and the count back to 0, so the line can be compared as fixed
            // text even when timing is on.
            rodiv_perf_sampler_reset(o.chain);
            rodiv_perf_sampler_print(o.chain);
            ASSERT_EQ(cap.lines.size(), 1u);
            EXPECT_EQ(cap.lines[0].first, DADE_LOG_LEVEL_INFO);
            EXPECT_EQ(cap.lines[0].second, "rodiv_perf_sampler_print:    samplers time =       0.00 ms /     0 runs\n");
        }
        rodiv_sampler_accept(o.chain, 1);
        // A new capture, opened after the one in the block above has closed, so it holds just the
        // line printed next.
        RodivLogCapture cap;
        rodiv_perf_sampler_print(o.chain);
        char expected[128];
        // The time of one accept cannot be foretold, so it is read back from the chain and
        // formatted with the same widths. The count is 1 because the reset dropped the first three
        // accepts.
        snprintf(expected, sizeof(expected), "rodiv_perf_sampler_print:    samplers time = %10.2f ms / %5d runs\n",
                 rodiv_perf_sampler(o.chain).t_sample_ms, 1);
        EXPECT_EQ(cap.text(), expected);
    }
}

// These counters belong to chains. A plain sampler and a null pointer both stop the process, with
// the name of the called function at the head of the message.
TEST(SamplerChain, PerfOnNonChainStops) {
    rodiv_test::configure_death_tests();
    EXPECT_DEATH(
        {
            rodiv_sampler * g = rodiv_sampler_init_greedy();
            rodiv_perf_sampler_reset(g);
        },
        "rodiv_perf_sampler_reset: invalid sampler passed - requires a sampler created with rodiv_sampler_chain_init");
    EXPECT_DEATH(rodiv_perf_sampler(nullptr),
                 "rodiv_perf_sampler: invalid sampler passed");
}

// ---------------------------------------------------------------------------
// rodiv_sampler_sample over a context whose output row 0 is written by hand
// ---------------------------------------------------------------------------

// What row 0 of a decode left: a device-chosen token, device-filtered
// candidates with probabilities or logits, or only the full logits row.
struct Outputs {
    rodiv_token              token = RODIV_TOKEN_NULL;
    // probs and logits run parallel to candidates: entry i of each belongs to the token
    // candidates[i]. row is indexed by the token id itself.
    std::vector<float>       probs, logits, row;
    std::vector<rodiv_token> candidates;
};

// A context over the tiny model (32 tokens) holding one output row.
struct OutputsContext {
    // The destructor body frees the context before the members are destroyed, so the model
    // outlives the context built on it.
    rodiv_test::model_ptr model = rodiv_test::load_tiny_ffn();
    rodiv_context *       ctx   = nullptr;
    rodiv_sampler *       dummy = rodiv_sampler_chain_init(rodiv_sampler_chain_default_params());

    // Puts the context into the state a decode would leave, without running one: one output,
    // stored in row 0, with its values written straight into the buffers.
    explicit OutputsContext(const Outputs & o) {
        rodiv_context_params p = rodiv_context_default_params();
        p.n_ctx                = 256;
        p.n_batch = p.n_ubatch = 8;
        ctx                    = rodiv_init_from_model(model.get(), p);
        EXPECT_NE(ctx, nullptr);
        // True when one of the device results is given. For the row-only case it is false: no
        // sampler is registered, and the sampled views are not touched below.
        const bool device = o.token != RODIV_TOKEN_NULL || !o.probs.empty() || !o.logits.empty();
        if (device) {
            ctx->sampling.samplers[0] = dummy;  // lays out the sampled views
        }
        // Has to come after the dummy is registered and before the writes below, which go into the
        // buffers it reserves.
        ctx->output_reserve(1);
        // Batch position 0 is mapped to output row 0, which is why the tests sample with index 0.
        ctx->n_outputs     = 1;
        ctx->output_ids[0] = 0;
        auto & sm          = ctx->sampling;
        if (device) {
            sm.sampled.data[0] = o.token;
            std::copy(o.probs.begin(), o.probs.end(), sm.probs.data);
            // The counts tell how much of each view is valid. An empty vector writes 0, which
            // marks that result as absent and lets sampling fall through to the next road.
            sm.probs_count[0] = uint32_t(o.probs.size());
            std::copy(o.logits.begin(), o.logits.end(), sm.logits.data);
            sm.logits_count[0] = uint32_t(o.logits.size());
            std::copy(o.candidates.begin(), o.candidates.end(), sm.candidates.data);
            sm.candidates_count[0] = uint32_t(o.candidates.size());
        }
        std::copy(o.row.begin(), o.row.end(), ctx->logits.data);
    }
    // The dummy is taken out of the context first, then the context is freed and the dummy last,
    // so the context at no time holds a freed sampler.
    ~OutputsContext() {
        if (ctx) {
            ctx->sampling.samplers.clear();
        }
        rodiv_free(ctx);
        rodiv_sampler_free(dummy);
    }
};

// Rises by 0.25 per id, so no two ids share a logit: for 32 ids it runs from -3.0 to 4.75. These
// values are exact in float, which lets the test compare them with ==.
std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = 0.25f * float(i) - 3.0f;
    }
    return v;
}

// Records the candidates the host part saw, then picks the last one.
std::vector<rodiv_token_data> g_seen;
const rodiv_sampler_i pick_last_i = {
    [](const rodiv_sampler *) { return "pick-last"; }, nullptr,
    [](rodiv_sampler *, rodiv_token_data_array * cur_p) {
        // Copies the candidates before anything else can change them, as the array belongs to the
        // caller and is not kept past the call.
        g_seen.assign(cur_p->data, cur_p->data + cur_p->size);
        // The last index instead of the best, so the result depends on the candidate order: for
        // the ids {7, 2, 5} it gives 5, although 7 has the highest logit.
        cur_p->selected = (int64_t) cur_p->size - 1;
    },
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The roads are tried from most to least finished: a token chosen on the device, then candidates
// with probabilities, then candidates with logits, then the full row. A device token skips the
// host samplers' apply but is still accepted, so that their state follows the text.
TEST(SamplerSample, FourRoads) {
    struct Case {
        const char *                  name;
        // Filled by position as token, probs, logits, row, candidates.
        Outputs                       out;
        rodiv_token                   expected;
        std::vector<rodiv_token_data> seen;  // empty: no host sampler ran
    };
    // For the full row the host must see 32 candidates whose ids equal their positions, with p
    // still 0 because no sampler has computed probabilities.
    std::vector<rodiv_token_data> row_seen;
    for (rodiv_token i = 0; i < 32; ++i) {
        row_seen.push_back({i, ramp(32)[size_t(i)], 0.0f});
    }
    // In device_probs the ids 9 and 4 carry logits 1 and 2 and probabilities 0.25 and 0.75. The
    // host sees the pairs in that order, and the pick-last entry selects index 1, hence token 4.
    const Case cases[] = {
        {"device_token", {17, {}, {}, {}, {}}, 17, {}},
        {"device_probs", {RODIV_TOKEN_NULL, {0.25f, 0.75f}, {1.0f, 2.0f}, {}, {9, 4}}, 4,
         {{9, 1.0f, 0.25f}, {4, 2.0f, 0.75f}}},
        {"device_logits", {RODIV_TOKEN_NULL, {}, {3.0f, -1.0f, 0.5f}, {}, {7, 2, 5}}, 5,
         {{7, 3.0f, 0.0f}, {2, -1.0f, 0.0f}, {5, 0.5f, 0.0f}}},
        {"full_row", {RODIV_TOKEN_NULL, {}, {}, ramp(32), {}}, 31, row_seen},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        ChainOwner               o;
        rodiv_sampler_chain_add(o.chain, ts_make("rec", &log, -1));
        rodiv_sampler_chain_add(o.chain, rodiv_sampler_init(&pick_last_i, nullptr));
        // g_seen is global and the device-token road does not write it, so without this it could
        // still hold the candidates of an earlier case.
        g_seen.clear();
        OutputsContext    out(c.out);
        const rodiv_token tok = rodiv_sampler_sample(o.chain, out.ctx, 0);
        EXPECT_EQ(tok, c.expected);
        // An ASSERT, because the loop below indexes both vectors by the size of g_seen.
        ASSERT_EQ(g_seen.size(), c.seen.size());
        for (size_t i = 0; i < g_seen.size(); ++i) {
            EXPECT_EQ(g_seen[i].id, c.seen[i].id);
            EXPECT_EQ(g_seen[i].logit, c.seen[i].logit);
            EXPECT_EQ(g_seen[i].p, c.seen[i].p);
        }
        std::vector<std::string> expected_log;
        if (!c.seen.empty()) {
            expected_log.push_back("apply rec");
        }
        // Expected on all four roads, and once: sampling accepts the token itself, so a caller who
        // accepted it again would count it twice.
        expected_log.push_back("accept rec " + std::to_string(c.expected));
        EXPECT_EQ(log, expected_log);
        EXPECT_EQ(rodiv_perf_sampler(o.chain).n_sample, 1);
    }
}

// Remembers where the candidates it was given live, then selects the first.
const void *          g_seen_addr = nullptr;
// Filled by position like pick_last_i: name first, a null accept, then apply.
const rodiv_sampler_i addr_i      = {
    [](const rodiv_sampler *) { return "addr"; }, nullptr,
    [](rodiv_sampler *, rodiv_token_data_array * cur_p) {
        // Kept for comparison only. The address is never read through, so it does not matter
        // whether the buffer still exists.
        g_seen_addr     = cur_p->data;
        cur_p->selected = 0;
    },
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The second sample must find its candidates at the same address as the first, which shows that
// the chain keeps its buffer between calls.
TEST(SamplerSample, ChainReusesItsBuffer) {
    OutputsContext out({RODIV_TOKEN_NULL, {}, {}, std::vector<float>(32, 1.0f), {}});
    rodiv_context * ctx = out.ctx;
    ChainOwner  a;
    rodiv_sampler_chain_add(a.chain, rodiv_sampler_init(&addr_i, nullptr));
    rodiv_sampler_sample(a.chain, ctx, 0);
    const void * addr1 = g_seen_addr;
    rodiv_sampler_sample(a.chain, ctx, 0);
    EXPECT_EQ(g_seen_addr, addr1);
}

// With no entry to choose, the selection stays at -1 and the range check after apply stops the
// process. A chain used for sampling needs an entry that selects.
TEST(SamplerSample, EmptyChainStopsOnSelection) {
    rodiv_test::configure_death_tests();
    EXPECT_DEATH(
        {
            ChainOwner     o;
            OutputsContext out({RODIV_TOKEN_NULL, {}, {}, std::vector<float>(32, 1.0f), {}});
            rodiv_sampler_sample(o.chain, out.ctx, 0);
        },
        rodiv_test::re_literal("cur_p.selected >= 0 && cur_p.selected < (int32_t) cur_p.size"));
}

// With all logits at -inf there is nothing to draw from. Sampling then reports an error and
// returns the null token instead of asserting, and skips the accept, so the entries' state and the
// run count stay as they were.
TEST(SamplerSample, RowWithoutFiniteLogitGivesNullToken) {
    const float    inf = std::numeric_limits<float>::infinity();
    ChainOwner     o;
    rodiv_sampler_chain_add(o.chain, rodiv_sampler_init_dist(3));
    OutputsContext  out({RODIV_TOKEN_NULL, {}, {}, std::vector<float>(32, -inf), {}});
    RodivLogCapture cap;
    EXPECT_EQ(rodiv_sampler_sample(o.chain, out.ctx, 0), RODIV_TOKEN_NULL);
    EXPECT_EQ(cap.lines.back().first, DADE_LOG_LEVEL_ERROR);
    EXPECT_EQ(rodiv_perf_sampler(o.chain).n_sample, 0);  // nothing accepted
}

// Settings that make no sense are refused where the sampler is built: the
// constructor returns null (which a chain refuses to add) and the error
// names the sampler, the setting and the value. A repeat penalty of 0 would
// turn an accepted token's logit into +inf.
TEST(SamplerSettings, NonsenseRefusedAtConstruction) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const rodiv_logit_bias plus_inf[] = {{3, inf}};
    // The first bias is valid and the second is not, so the case passes only if the check goes
    // beyond the first entry.
    const rodiv_logit_bias nan_bias[] = {{1, 0.5f}, {2, nan}};
    struct Case {
        const char *                     name;
        // A function, not a ready sampler, so that construction runs inside the loop while the log
        // of that one case is being captured.
        std::function<rodiv_sampler *()> make;
        // The message without its "rodiv_sampler_init: " prefix and its line end, which the
        // comparison adds.
        std::string                      error;
    };
    // The settings are judged even where they would have no effect: a repeat penalty of 0 is
    // refused although the window of that case is 0.
    const Case cases[] = {
        {"penalty 0", [] { return rodiv_sampler_init_penalties(32, 64, 0.0f, 0.0f, 0.0f); },
         "sampler \"penalties\": penalty_repeat = 0 refused: it must be above 0 and finite"},
        {"penalty below 0", [] { return rodiv_sampler_init_penalties(32, 64, -1.5f, 0.0f, 0.0f); },
         "sampler \"penalties\": penalty_repeat = -1.5 refused: it must be above 0 and finite"},
        {"penalty NaN", [=] { return rodiv_sampler_init_penalties(32, 64, nan, 0.0f, 0.0f); },
         "sampler \"penalties\": penalty_repeat = nan refused: it must be above 0 and finite"},
        {"penalty inf", [=] { return rodiv_sampler_init_penalties(32, 64, inf, 0.0f, 0.0f); },
         "sampler \"penalties\": penalty_repeat = inf refused: it must be above 0 and finite"},
        {"penalty 0 with an empty window", [] { return rodiv_sampler_init_penalties(32, 0, 0.0f, 0.0f, 0.0f); },
         "sampler \"penalties\": penalty_repeat = 0 refused: it must be above 0 and finite"},
        {"frequency NaN", [=] { return rodiv_sampler_init_penalties(32, 64, 1.1f, nan, 0.0f); },
         "sampler \"penalties\": penalty_freq = nan refused: it must be finite"},
        {"presence -inf", [=] { return rodiv_sampler_init_penalties(32, 64, 1.1f, 0.0f, -inf); },
         "sampler \"penalties\": penalty_present = -inf refused: it must be finite"},
        {"temperature inf", [=] { return rodiv_sampler_init_temp(inf); },
         "sampler \"temp\": temp = inf refused: it must not be infinite"},
        {"temp-ext delta NaN", [=] { return rodiv_sampler_init_temp_ext(0.8f, nan, 1.0f); },
         "sampler \"temp-ext\": delta = nan refused: it must be finite"},
        {"mirostat tau inf", [=] { return rodiv_sampler_init_mirostat(32, 1, inf, 0.1f, 100); },
         "sampler \"mirostat\": tau = inf refused: it must be finite"},
        {"mirostat v2 eta NaN", [=] { return rodiv_sampler_init_mirostat_v2(1, 5.0f, nan); },
         "sampler \"mirostat-v2\": eta = nan refused: it must be finite"},
        {"adaptive-p target NaN", [=] { return rodiv_sampler_init_adaptive_p(nan, 0.9f, 1); },
         "sampler \"adaptive-p\": target = nan refused: it must be finite"},
        {"logit bias +inf", [&] { return rodiv_sampler_init_logit_bias(32, 1, plus_inf); },
         "sampler \"logit-bias\": bias = inf refused: it must be finite, or -inf to ban the token"},
        {"logit bias NaN", [&] { return rodiv_sampler_init_logit_bias(32, 2, nan_bias); },
         "sampler \"logit-bias\": bias = nan refused: it must be finite, or -inf to ban the token"},
        {"dry multiplier inf", [=] { return rodiv_sampler_init_dry(nullptr, inf, 1.75f, 2, 64, nullptr, 0); },
         "sampler \"dry\": multiplier = inf refused: it must be finite"},
    };
    for (const Case & c : cases) {
        RodivLogCapture cap;
        rodiv_sampler * s = c.make();
        EXPECT_EQ(s, nullptr) << c.name;
        // Null when the case passes; if a sampler was built after all, this keeps the failing case
        // from leaking it.
        rodiv_sampler_free(s);
        ASSERT_FALSE(cap.lines.empty()) << c.name;
        EXPECT_EQ(cap.lines.back().first, DADE_LOG_LEVEL_ERROR) << c.name;
        EXPECT_EQ(cap.lines.back().second, "rodiv_sampler_init: " + c.error + "\n") << c.name;
    }
    // the edges that stay settings: a tiny penalty, a banning bias, a NaN
    // temperature (the temperature rule keeps it)
    const rodiv_logit_bias ban[] = {{3, -inf}};
    // 1e-30 is above 0 and finite, so it passes the same rule that refuses 0; -inf is the one
    // infinite bias allowed, as it bans a token.
    rodiv_sampler * kept[] = {rodiv_sampler_init_penalties(32, 64, 1e-30f, 0.0f, 0.0f),
                              rodiv_sampler_init_logit_bias(32, 1, ban), rodiv_sampler_init_temp(nan)};
    for (rodiv_sampler * s : kept) {
        EXPECT_NE(s, nullptr);
        rodiv_sampler_free(s);
    }
}

// Chains with extreme but valid settings, over a row of finite logits and a
// few accepted tokens: every sample returns a token of the row, never the
// assertion of a missing selection. A NaN temperature leaves every logit
// NaN: no running sum reaches the draw and the draw takes the last
// candidate; a temperature near 0 sends every positive logit to +inf, whose
// candidates then share the draw.
TEST(SamplerSample, ExtremeValidChainsNeverAssert) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> row(32);
    for (size_t i = 0; i < row.size(); ++i) {
        row[i] = float(int(i % 7) - 3) * 0.5f;  // -1.5 .. 1.5, the best at ids 6, 13, 20, 27
    }
    // Six entries, banning ids 0 to 4 and 6. Of the first seven ids just 5 is left, while ids 7 to
    // 31 are not banned at all.
    const rodiv_logit_bias ban_all_but_5[] = {{0, -inf}, {1, -inf}, {2, -inf}, {3, -inf}, {4, -inf}, {6, -inf}};
    struct Case {
        const char *                                   name;
        // Adds the entries under test. The loop puts dist behind them, so a build function need
        // not add an entry that selects.
        std::function<void(rodiv_sampler *)>           build;
        std::function<bool(rodiv_token)>               expect;
    };
    const auto any = [](rodiv_token t) { return t >= 0 && t < 32; };
    const auto best = [](rodiv_token t) { return t == 6 || t == 13 || t == 20 || t == 27; };
    // Ids whose logit is above 0: id 3 gives (3 - 3) * 0.5 = 0 and is out, id 4 gives 0.5 and is
    // in.
    const auto positive = [](rodiv_token t) { return t >= 0 && t < 32 && t % 7 >= 4; };
    // For the temperature near 0, even the smallest positive logit overflows: 0.5 / 1e-40 is 5e39,
    // beyond the float maximum of about 3.4e38. Temperature 0 instead keeps a single best
    // candidate, the first of the four equal ones, id 6.
    const Case cases[] = {
        {"tiny repeat penalty",
         [](rodiv_sampler * c) { rodiv_sampler_chain_add(c, rodiv_sampler_init_penalties(32, 8, 1e-30f, 0.0f, 0.0f)); },
         any},
        {"huge repeat penalty",
         [](rodiv_sampler * c) { rodiv_sampler_chain_add(c, rodiv_sampler_init_penalties(32, 8, 1e30f, 1e30f, 1e30f)); },
         any},
        {"temperature near 0", [](rodiv_sampler * c) { rodiv_sampler_chain_add(c, rodiv_sampler_init_temp(1e-40f)); },
         positive},
        {"temperature huge", [](rodiv_sampler * c) { rodiv_sampler_chain_add(c, rodiv_sampler_init_temp(1e30f)); }, any},
        {"temperature NaN", [=](rodiv_sampler * c) { rodiv_sampler_chain_add(c, rodiv_sampler_init_temp(nan)); },
         [](rodiv_token t) { return t == 31; }},
        {"temperature 0", [](rodiv_sampler * c) { rodiv_sampler_chain_add(c, rodiv_sampler_init_temp(0.0f)); },
         [](rodiv_token t) { return t == 6; }},
        {"all but one banned",
         [&](rodiv_sampler * c) {
             rodiv_sampler_chain_add(c, rodiv_sampler_init_logit_bias(32, 6, ban_all_but_5));
             // Runs after the bans, so banned ids do not take up places. The seven best left are
             // 13, 20 and 27 at 1.5 and 5, 12, 19 and 26 at 1.0; the check below is wider than
             // that and rules out just the banned ids.
             rodiv_sampler_chain_add(c, rodiv_sampler_init_top_k(7));
         },
         [](rodiv_token t) { return t == 5 || t == 13 || t == 20 || t == 27 || (t >= 7 && t < 32); }},
        {"top-k 1 after a tiny penalty",
         [](rodiv_sampler * c) {
             rodiv_sampler_chain_add(c, rodiv_sampler_init_penalties(32, 8, 1e-30f, 0.0f, 0.0f));
             rodiv_sampler_chain_add(c, rodiv_sampler_init_top_k(1));
         },
         any},
        {"min-p 1 and top-p 0",
         [](rodiv_sampler * c) {
             // A min-p of 1 keeps the candidates as likely as the best one, which are the four ids
             // at 1.5. The top-p of 0 that follows must still leave one of them, so the draw has
             // something to take.
             rodiv_sampler_chain_add(c, rodiv_sampler_init_min_p(1.0f, 1));
             rodiv_sampler_chain_add(c, rodiv_sampler_init_top_p(0.0f, 1));
         },
         best},
        {"xtc always, threshold 0",
         [](rodiv_sampler * c) { rodiv_sampler_chain_add(c, rodiv_sampler_init_xtc(1.0f, 0.0f, 1, 7)); }, any},
        {"temp-ext extreme",
         [](rodiv_sampler * c) { rodiv_sampler_chain_add(c, rodiv_sampler_init_temp_ext(1e-30f, 1e30f, 1e30f)); }, any},
        {"top-n-sigma tiny", [](rodiv_sampler * c) { rodiv_sampler_chain_add(c, rodiv_sampler_init_top_n_sigma(1e-30f)); },
         best},
    };
    for (const Case & c : cases) {
        ChainOwner o;
        c.build(o.chain);
        // Added last, because it makes the selection from what the entries before it have left.
        // The fixed seed makes the draws repeatable.
        rodiv_sampler_chain_add(o.chain, rodiv_sampler_init_dist(11));
        OutputsContext  out({RODIV_TOKEN_NULL, {}, {}, row, {}});
        RodivLogCapture quiet;
        // Gives the penalties a history before the first draw: 6 appears twice, and 6, 13 and 5
        // all have positive logits in the row.
        for (rodiv_token t : {6, 13, 6, 5}) {
            rodiv_sampler_accept(o.chain, t);
        }
        // Sampling accepts its own token, so the history grows with each round. After the four
        // accepts above, the sixth draw comes with nine accepted tokens, more than the penalty
        // window of 8, so a full window is covered as well.
        for (int k = 0; k < 6; ++k) {
            const rodiv_token t = rodiv_sampler_sample(o.chain, out.ctx, 0);
            EXPECT_TRUE(c.expect(t)) << c.name << ": token " << t;
        }
    }
}

}  // namespace

}  // namespace test_rodiv_sampler_chain
