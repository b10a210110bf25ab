// The recurrent graph inputs over the real recurrent memory: a two-layer toy
// graph gathers each micro-batch's states with build_rs, folds the tokens
// with state' = 0.5 * state + token value (one graph column per token) and
// stores the live and rollback planes with the convolution-state store.
// Three micro-batches, with tail removals consumed through the rollback
// planes between them, must leave exactly the bytes the host memory harness
// computes from the same batch contexts in a second memory.
#include "memory_harness.h"
#include "rodiv-graph-context.h"
#include "rodiv-graph-mem.h"
#include "rodiv-memory-recurrent.h"
#include "rodiv-model.h"
#include "rodiv_test_arch.h"
#include "rodiv_test_util.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"

#include <gtest/gtest.h>

namespace test_rodiv_memory_recurrent_graph {

namespace {

using runtime_test::HarnessToken;

// Both memories of a test are built from this one model, so they share layer layout and row
// widths. The two layers let a single graph exercise an r tensor and an s tensor.
struct Model {
    rodiv_test::rodiv_model_test_rodiv m{ rodiv_model_default_params() };
    Model() {
        runtime_test::set_recurrent_hparams(m.hparams, 2, { 0, 1 });
        m.layers.resize(2);
    }
};

// One micro-batch through the toy graph: layer 0 updates its r states,
// layer 1 its s states.
void run_graph(const Model & md, uint32_t n_rs_seq, const rodiv_memory_recurrent_context & mctx,
               const rodiv_ubatch & ub) {
    rodiv_backend_init();
    llm_graph_result res(1024);
    llm_graph_params p;
    p.model            = &md.m;
    p.ubatch           = ub;
    p.mctx             = &mctx;
    p.res              = &res;
    // Has to be the value the memory behind mctx was built with; the test passes the same n_rs_seq
    // to both.
    p.cparams.n_rs_seq = n_rs_seq;

    const int64_t n_tok  = ub.n_seq_tokens;
    const int64_t n_seqs = ub.n_seqs;
    std::vector<std::pair<dade_tensor *, int64_t>> xs;  // token inputs and their row widths
    {
        // gc lives only for this block. The graph is reached through res afterwards, and the
        // tensors kept in xs are filled after gc is gone.
        llm_graph_context    gc(p);
        llm_graph_input_rs * inp = gc.build_rs_inp();
        for (int il = 0; il < 2; ++il) {
            dade_tensor * all = il == 0 ? mctx.get_r_l(il) : mctx.get_s_l(il);
            const int64_t w   = all->ne[0];
            dade_tensor * x   = dade_new_tensor_3d(gc.ctx0, DADE_TYPE_F32, w, n_tok, n_seqs);
            dade_set_input(x);
            xs.push_back({ x, w });

            dade_tensor * st   = gc.build_rs(inp, all, (int32_t) w, (int32_t) n_seqs);
            // Column 0 is the state before the first token. A rollback of the whole micro-batch
            // needs it: after 2 tokens with n_rs_seq = 2, going back 2 means this column.
            dade_tensor * cols = dade_reshape_3d(gc.ctx0, dade_cont(gc.ctx0, st), w, 1, n_seqs);
            for (int64_t j = 0; j < n_tok; ++j) {
                // Token j of every sequence at once: nb[1] steps over tokens, nb[2] over
                // sequences. With w = 4 and n_tok = 3 these are 16 and 48 bytes, so j = 2 starts
                // at byte 32 and sequence 1 follows at byte 80.
                dade_tensor * xj = dade_view_2d(gc.ctx0, x, w, n_seqs, x->nb[2], (size_t) j * x->nb[1]);
                st               = dade_add(gc.ctx0, dade_scale(gc.ctx0, st, 0.5f), xj);
                cols = dade_concat(gc.ctx0, cols, dade_reshape_3d(gc.ctx0, dade_cont(gc.ctx0, st), w, 1, n_seqs), 1);
            }
            // columns of states: [n_tok + 1, w, n_seqs], the gathered state first
            dade_tensor * conv_x = dade_cont(gc.ctx0, dade_permute(gc.ctx0, cols, 1, 0, 2, 3));
            // With 3 tokens there are 4 columns: column 3 is the live state, and column 1 is what
            // a rollback of 2 tokens has to bring back.
            gc.build_conv_state_store(inp, all, conv_x, 1, 0);
        }
    }
    dade_gallocr_t galloc = dade_gallocr_new(dade_backend_cpu_buffer_type());
    // Allocation comes before set_inputs and the writes to the token tensors, which need memory
    // behind the tensors.
    ASSERT_TRUE(dade_gallocr_alloc_graph(galloc, res.get_gf()));
    res.set_inputs(&p.ubatch);
    for (auto [x, w] : xs) {
        std::vector<float> v((size_t) (w * n_tok * n_seqs));
        for (int64_t s = 0; s < n_seqs; ++s) {
            for (int64_t j = 0; j < n_tok; ++j) {
                // Tokens lie sequence after sequence: with n_tok = 3, token 2 of sequence 1 is at
                // index 5, and with w = 4 its row starts at float 20.
                const rodiv_token tok = ub.token[s * n_tok + j];
                for (int64_t e = 0; e < w; ++e) {
                    v[(size_t) ((s * n_tok + j) * w + e)] = runtime_test::token_value(tok, (size_t) e);
                }
            }
        }
        dade_backend_tensor_set(x, v.data(), 0, v.size() * sizeof(float));
    }
    dade_backend_t cpu = dade_backend_cpu_init();
    ASSERT_EQ(dade_backend_graph_compute(cpu, res.get_gf()), DADE_STATUS_SUCCESS);
    dade_backend_free(cpu);
    dade_gallocr_free(galloc);
}

// Copies the whole tensor, rollback planes and untouched rows included, so a stray write outside
// the expected rows also shows up in a comparison.
std::vector<uint8_t> bytes(const dade_tensor * t) {
    std::vector<uint8_t> v(dade_nbytes(t));
    dade_backend_tensor_get(t, v.data(), 0, v.size());
    return v;
}

// Each run is half-open, and the id depends only on sequence and position: sequence 1 at position
// 3 gives 7 + 3 + 1 = 11. The replays below can therefore rebuild the same ids from positions
// alone.
std::vector<HarnessToken> batch(std::vector<std::pair<rodiv_seq_id, std::pair<rodiv_pos, rodiv_pos>>> runs) {
    std::vector<HarnessToken> t;
    for (auto & [s, r] : runs) {
        for (rodiv_pos p = r.first; p < r.second; ++p) {
            t.push_back({ 7 * s + p + 1, p, { s } });
        }
    }
    return t;
}

TEST(RecurrentGraph, ToyGraphEqualsTheHarness) {
    // With 0 there are no rollback planes, so both tail removals must be refused and the sequences
    // simply grow.
    for (uint32_t n_rs_seq : { 2u, 0u }) {
        SCOPED_TRACE(n_rs_seq);
        Model md;
        rodiv_memory_recurrent graph_mem(md.m, false, DADE_TYPE_F32, DADE_TYPE_F32, false, 4, 4, n_rs_seq, nullptr);
        rodiv_memory_recurrent host_mem(md.m, false, DADE_TYPE_F32, DADE_TYPE_F32, false, 4, 4, n_rs_seq, nullptr);

        auto step = [&](const std::vector<HarnessToken> & toks) {
            for (auto * mem : { &graph_mem, &host_mem }) {
                ASSERT_EQ(runtime_test::decode(*mem, toks, 8, 1,
                                               [&](const rodiv_memory_context_i & c, const rodiv_ubatch & ub) {
                                                   const auto & rc = static_cast<const rodiv_memory_recurrent_context &>(c);
                                                   if (mem == &graph_mem) {
                                                       run_graph(md, n_rs_seq, rc, ub);
                                                   } else {
                                                       runtime_test::run_ubatch(*mem, rc, ub);
                                                   }
                                               }),
                          0);
            }
            // Only these two tensors are compared because the toy graph updates no others: r of
            // layer 0 and s of layer 1.
            EXPECT_EQ(bytes(graph_mem.r_l[0]), bytes(host_mem.r_l[0]));
            EXPECT_EQ(bytes(graph_mem.s_l[1]), bytes(host_mem.s_l[1]));
        };
        // Removes from p0 to the end in both memories, which keeps them in step for the next
        // micro-batch.
        auto rm = [&](rodiv_seq_id s, rodiv_pos p0) {
            const bool a = graph_mem.seq_rm(s, p0, -1);
            const bool b = host_mem.seq_rm(s, p0, -1);
            EXPECT_EQ(a, b);
            return a;
        };

        step(batch({ { 0, { 0, 3 } }, { 1, { 0, 3 } } }));
        EXPECT_EQ(rm(0, 1), n_rs_seq == 2);  // the last 2 tokens of sequence 0
        // A refused removal leaves all 3 tokens, so decoding goes on at position 3; an accepted
        // one leaves only position 0 and resumes at 1.
        const rodiv_pos next0 = n_rs_seq == 2 ? 1 : 3;
        // With planes, sequence 0 starts here from its state of two tokens back while sequence 1
        // starts from its live one, so one gather mixes both kinds of row.
        step(batch({ { 0, { next0, next0 + 2 } }, { 1, { 3, 5 } } }));
        EXPECT_EQ(rm(1, 4), n_rs_seq == 2);  // the last token of sequence 1
        const rodiv_pos next1 = n_rs_seq == 2 ? 4 : 5;
        step(batch({ { 0, { next0 + 2, next0 + 5 } }, { 1, { next1, next1 + 3 } } }));

        // and the states are the replays of what each sequence kept
        std::vector<rodiv_token> kept0, kept1;
        for (const auto & t : batch({ { 0, { 0, 3 } } })) { kept0.push_back(t.id); }
        // Drops the ids that the removal took away: { 1, 2, 3 } becomes { 1 } when it was accepted
        // and stays whole when next0 is 3.
        kept0.resize((size_t) next0);
        for (const auto & t : batch({ { 0, { next0, next0 + 5 } } })) { kept0.push_back(t.id); }
        // Positions 0 to 4 span the first two micro-batches, as sequence 1 lost nothing between
        // them.
        for (const auto & t : batch({ { 1, { 0, 5 } } })) { kept1.push_back(t.id); }
        kept1.resize((size_t) next1);
        for (const auto & t : batch({ { 1, { next1, next1 + 3 } } })) { kept1.push_back(t.id); }
        // Equality with the host memory alone would miss a mistake common to both, so the final
        // states are also checked against a replay from the token ids.
        EXPECT_EQ(runtime_test::live_state(graph_mem, graph_mem.r_l[0], 0), runtime_test::replay(kept0, 4));
        EXPECT_EQ(runtime_test::live_state(graph_mem, graph_mem.s_l[1], 1), runtime_test::replay(kept1, 4));
    }
}

}  // namespace

}  // namespace test_rodiv_memory_recurrent_graph
