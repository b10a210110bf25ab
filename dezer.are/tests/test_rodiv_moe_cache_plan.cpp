// The MoE expert cache's replacement policy on host records alone: the
// eviction rule (age halved per class step, ties to the lower class), the
// protection of experts selected for the layer in the same call, one count
// per distinct expert, the CPU share carried per layer and the stage-slot
// rule; and long skewed runs, with and without a CPU share, against the
// Python port of the policy (tests/reference/moe_cache_lru.py), call by call.
#include "rodiv-moe-cache.h"
#include "python_scripts.h"
#include "rodiv_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

namespace moe_cache_lru {
bool operator==(const fill & a, const fill & b) { return a.expert == b.expert && a.slot == b.slot; }
std::ostream & operator<<(std::ostream & o, const fill & f) { return o << "{" << f.expert << "," << f.slot << "}"; }
}  // namespace moe_cache_lru

namespace test_rodiv_moe_cache_plan {

using moe_cache_lru::fill;
using moe_cache_lru::state;

// A group of n_layer layers over host tables owned here.
struct Group {
    state                             g;
    std::vector<std::vector<int32_t>> tables;
    std::vector<uint32_t>             carry;
    std::vector<fill>                 fills, stage;
    int32_t                           n_stage = 0;

    Group(int32_t n_slots, int32_t n_expert, int32_t n_layer, int32_t stage_slots = 0) : n_stage(stage_slots) {
        g.init(n_slots, n_expert, n_layer);
        tables.assign(size_t(n_layer), std::vector<int32_t>(size_t(n_expert), n_slots));
        carry.assign(size_t(n_layer), 0);
        for (int32_t il = 0; il < n_layer; ++il) {
            g.tables[size_t(il)] = tables[size_t(il)].data();
        }
    }
    int32_t call(int32_t il, const std::vector<int32_t> & ids, int32_t n_used = 1, uint32_t quota = 0) {
        return moe_cache_lru::plan(g, il, ids.data(), ids.size(), n_used, int32_t(ids.size()) / n_used, quota,
                                   carry[size_t(il)], n_stage, fills, stage)
            .hits;
    }
};


TEST(MoeCachePlan, ClassOfADecayedCount) {
    const struct {
        float score;
        int   cls;
    } rows[] = { { 1.0f, 0 }, { 1.9999999f, 0 }, { 2.0f, 1 }, { 7.9999995f, 2 }, { 8.0f, 3 }, { 127.9f, 6 },
                 { 128.0f, 7 }, { 1e30f, 7 } };
    for (const auto & r : rows) {
        EXPECT_EQ(moe_cache_lru::class_of(r.score), r.cls) << r.score;
    }
}

// One candidate in class 0 last selected 100 tokens ago, one in class 3
// 1,000 tokens ago: 1,000 / 8 = 125 > 100 evicts the second; at 800 tokens
// (800 / 8 = 100, a tie) the lower class loses its slot. The evicted
// expert's table entry (another layer's) falls back to the absent slot.
TEST(MoeCachePlan, AgeCountsHalfPerClassStep) {
    for (const auto & [old_age, victim] : std::vector<std::pair<int64_t, int32_t>>{ { 1000, 1 }, { 800, 0 } }) {
        Group G(2, 8, 2);
        state & g = G.g;
        // slot 0: layer 1 expert 0, class 0; slot 1: layer 1 expert 1, class 3
        g.owner     = { 8 + 0, 8 + 1 };
        g.n_filled  = 2;
        const int32_t t1[8] = { 0, 1, 2, 2, 2, 2, 2, 2 };
        std::copy(t1, t1 + 8, G.tables[1].begin());
        g.move_to_tail(1, 3);
        g.clock[1]  = 1000;
        g.stamp[8]  = 1000 - 100;
        g.stamp[9]  = 1000 - old_age;
        g.score[8]  = 1.0f;
        g.score[9]  = 9.0f;
        EXPECT_EQ(G.call(0, { 5 }), 0);
        EXPECT_EQ(G.fills, (std::vector<fill>{ { 5, victim } })) << old_age;
        EXPECT_EQ(G.tables[0][5], victim);
        EXPECT_EQ(G.tables[1][size_t(victim)], 2) << "the evicted entry";
        EXPECT_EQ(G.tables[1][size_t(1 - victim)], 1 - victim) << "the kept entry";
        EXPECT_EQ(g.owner[size_t(victim)], 5);
    }
}

// The oldest slot holds an expert the same call selects for the same layer:
// it is passed over, and the younger unprotected slot goes.
TEST(MoeCachePlan, SameCallExpertsOfTheLayerAreNeverEvicted) {
    Group G(2, 8, 1);
    G.call(0, { 0 });
    G.call(0, { 1 });
    EXPECT_EQ(G.g.n_filled, 2);
    EXPECT_EQ(G.call(0, { 0, 2 }), 1);
    EXPECT_EQ(G.fills, (std::vector<fill>{ { 2, 1 } }));
    EXPECT_EQ(G.tables[0][1], 2) << "expert 1 left";
    EXPECT_EQ(G.tables[0][0], 0);
}

// Four tokens that all select expert 3 make one miss, then one hit.
TEST(MoeCachePlan, AnExpertOfSeveralTokensCountsOnce) {
    Group G(4, 8, 1);
    EXPECT_EQ(G.call(0, { 3, 3, 3, 3 }), 0);
    EXPECT_EQ(G.fills.size(), 1u);
    EXPECT_EQ(G.call(0, { 3, 3, 3, 3 }), 1);
    EXPECT_TRUE(G.fills.empty());
    EXPECT_EQ(G.g.clock[0], 8);
}

// A quarter share with one miss a call sends every fourth miss to a stage
// slot (the carry reaches 65,536 on the fourth call), the others to slots.
TEST(MoeCachePlan, AQuarterShareSendsEveryFourthMiss) {
    Group G(2, 64, 1, 2);
    std::vector<int> cpu_calls;
    for (int i = 0; i < 12; ++i) {
        G.call(0, { i }, 1, 16384);
        EXPECT_EQ(G.fills.size() + G.stage.size(), 1u) << i;
        if (!G.stage.empty()) {
            cpu_calls.push_back(i);
            EXPECT_EQ(G.stage[0], (fill{ i, 2 })) << "the first stage slot";
            EXPECT_EQ(G.tables[0][size_t(i)], 2);
        }
    }
    EXPECT_EQ(cpu_calls, (std::vector<int>{ 3, 7, 11 }));
    EXPECT_EQ(G.carry[0], 0u);
}

// Every miss may go to the CPU, but one token's two misses cannot share
// the single stage slot: the second (in score, then id, order) goes back
// to the cache, and a later candidate of another token still gets it.
TEST(MoeCachePlan, AStageSlotServesEachTokenOnce) {
    Group G(4, 8, 1, 1);
    G.call(0, { 6, 2 }, 2, 65536);
    EXPECT_EQ(G.stage, (std::vector<fill>{ { 2, 4 } }));
    EXPECT_EQ(G.fills, (std::vector<fill>{ { 6, 0 } }));

    // two tokens {1, 5} and {5, 7}: 1 takes stage slot 0 for token 0; 5 is
    // refused (token 0 uses it), 7 takes it for token 1.
    Group H(4, 8, 1, 1);
    H.call(0, { 1, 5, 5, 7 }, 2, 65536);
    EXPECT_EQ(H.stage, (std::vector<fill>{ { 1, 4 }, { 7, 4 } }));
    EXPECT_EQ(H.fills, (std::vector<fill>{ { 5, 0 } }));
}

TEST(MoeCachePlanDeath, BrokenCallsEndTheProcess) {
    rodiv_test::configure_death_tests();
    EXPECT_DEATH(
        {
            Group G(2, 8, 1);
            G.call(0, { 8 });
        },
        rodiv_test::re_literal("ids[i] >= 0 && ids[i] < n_expert"));
    EXPECT_DEATH(
        {
            Group G(2, 8, 3);
            G.call(2, { 0, 1, 2 });
        },
        rodiv_test::re_literal("the MoE cache is too small for the experts selected in layer 2"));
}

// Skewed routing: expert e drawn with weight 1 / (e + 1)^1.2 per token.
std::vector<int32_t> skewed_ids(std::mt19937 & rng, int n_expert, int n_used, int n_tokens) {
    std::vector<double> w(static_cast<size_t>(n_expert));
    for (int e = 0; e < n_expert; ++e) {
        w[size_t(e)] = 1.0 / std::pow(double(e + 1), 1.2);
    }
    std::discrete_distribution<int> pick(w.begin(), w.end());
    std::vector<int32_t>            ids;
    for (int t = 0; t < n_tokens; ++t) {
        std::vector<int32_t> row;
        while (int(row.size()) < n_used) {
            const int e = pick(rng);
            if (std::find(row.begin(), row.end(), e) == row.end()) {
                row.push_back(e);
            }
        }
        ids.insert(ids.end(), row.begin(), row.end());
    }
    return ids;
}

std::string json_ids(const std::vector<int32_t> & v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        s += (i ? "," : "") + std::to_string(v[i]);
    }
    return s + "]";
}

std::string json_fills(const std::vector<fill> & v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        s += std::string(i ? "," : "") + "[" + std::to_string(v[i].expert) + "," + std::to_string(v[i].slot) + "]";
    }
    return s + "]";
}

struct PlanRun {
    std::string name;
    int32_t     n_layer, n_expert, capacity, n_stage;
    uint32_t    quota;
    int         n_calls, max_tokens, n_used;
};

// The group's calls (cycling over its layers, the CPU part on odd calls),
// planned here and by the Python port; the per-call results, the totals and
// the final tables must match.
TEST(MoeCachePlan, SkewedRunsMatchThePythonPort) {
    const PlanRun runs[] = {
        { "two_layers_no_cpu", 2, 16, 12, 0, 0, 300, 3, 2 },
        { "quarter_share", 2, 16, 12, 2, 16384, 300, 3, 2 },
        { "half_cache_decode", 4, 16, 32, 2, 32768, 256 * 4, 1, 4 },
        { "tight_cache_batches", 1, 32, 16, 4, 65536, 200, 4, 4 },
    };
    for (const PlanRun & r : runs) {
        std::mt19937 rng(7);
        Group        G(r.capacity, r.n_expert, r.n_layer, r.n_stage);
        std::string  calls, want;
        uint64_t     hits = 0, misses = 0;
        for (int i = 0; i < r.n_calls; ++i) {
            const int32_t              il       = i % r.n_layer;
            const bool                 cpu      = (i / r.n_layer) % 2 == 1;
            const int                  n_tokens = 1 + int(rng() % uint32_t(r.max_tokens));
            const std::vector<int32_t> ids      = skewed_ids(rng, r.n_expert, r.n_used, n_tokens);
            // the quota only once every slot has been used, as the copy step passes it
            const uint32_t quota = cpu && G.g.n_filled == G.g.capacity ? r.quota : 0;
            const int32_t  h     = G.call(il, ids, r.n_used, quota);
            hits += uint64_t(h);
            // every selected expert is served: in a slot it owns (never
            // evicted by its own call) or in a stage slot
            for (int32_t e : ids) {
                const int32_t s = G.tables[size_t(il)][size_t(e)];
                if (s < G.g.capacity) {
                    ASSERT_EQ(G.g.owner[size_t(s)], il * r.n_expert + e) << r.name << " call " << i;
                } else {
                    ASSERT_TRUE(std::count_if(G.stage.begin(), G.stage.end(), [&](const fill & f) {
                        return f.expert == e;
                    }) == 1) << r.name << " call " << i << " expert " << e;
                }
            }
            misses += G.fills.size() + G.stage.size();
            calls += std::string(i ? "," : "") + "{\"layer\":" + std::to_string(il) +
                     ",\"n_used\":" + std::to_string(r.n_used) + ",\"cpu\":" + (cpu ? "true" : "false") +
                     ",\"ids\":" + json_ids(ids) + "}";
            want += std::string(i ? "," : "") + "{\"hits\": " + std::to_string(h) +
                    ", \"fills\": " + json_fills(G.fills) + ", \"stage\": " + json_fills(G.stage) + "}";
        }
        const std::string path = testing::TempDir() + "moe_cache_lru_" + r.name + ".json";
        std::ofstream(path) << "{\"n_layer\":" << r.n_layer << ",\"n_expert\":" << r.n_expert
                            << ",\"capacity\":" << r.capacity << ",\"n_stage\":" << r.n_stage
                            << ",\"cpu_quota\":" << r.quota << ",\"calls\":[" << calls << "]}";
        const python_scripts::Run py = python_scripts::run({ MOE_CACHE_LRU_PY, path });
        ASSERT_EQ(py.status, 0) << r.name << py.out;
        // the per-call part of the port's output, spaced as json.dump spaces it
        std::string got = py.out;
        const size_t a = got.find("[") + 1, b = got.find("], \"hits\"");
        ASSERT_NE(b, std::string::npos) << r.name;
        std::string mine = want;
        for (auto * s : { &mine }) {
            std::string t;
            for (size_t i = 0; i < s->size(); ++i) {
                t += (*s)[i];
                if ((*s)[i] == ',' && i + 1 < s->size() && (*s)[i + 1] != ' ') {
                    t += ' ';
                }
            }
            *s = t;
        }
        EXPECT_EQ(got.substr(a, b - a), mine) << r.name;
        std::ostringstream totals;
        totals << "\"hits\": " << hits << ", \"misses\": " << misses << ", \"tables\": [";
        for (size_t il = 0; il < G.tables.size(); ++il) {
            totals << (il ? ", " : "") << "[";
            for (size_t e = 0; e < G.tables[il].size(); ++e) {
                totals << (e ? ", " : "") << G.tables[il][e];
            }
            totals << "]";
        }
        totals << "], \"owner\": [";
        for (size_t s = 0; s < G.g.owner.size(); ++s) {
            totals << (s ? ", " : "") << G.g.owner[s];
        }
        totals << "]}";
        EXPECT_EQ(got.substr(b + 3), totals.str()) << r.name;
        EXPECT_GT(hits, 0u) << r.name;
        if (r.quota > 0) {
            EXPECT_EQ(G.g.n_filled, G.g.capacity) << r.name;
        }
    }
}

}  // namespace test_rodiv_moe_cache_plan
