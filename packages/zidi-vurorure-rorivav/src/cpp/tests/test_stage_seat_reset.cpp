// Clearing one seat of a stage over a hybrid model: the seat's recurrent
// cell is freed and its rows are zeroed in the live block and in every
// rollback copy of every state tensor, while the rows of the cells other
// seats hold keep their bytes; once no cell holds a sequence, every row of
// every state tensor is zero. The stage record is a plain one over a
// context of the Qwen3.5 kit row, so the rollback depth can be chosen.
#include "dade-backend.h"
#include "rodiv-context.h"
#include "rodiv-memory-hybrid.h"
#include "rodiv-memory-recurrent.h"
#include "rodiv.h"
#include "stage_context.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace test_stage_seat_reset {

namespace {

using Bytes = std::vector<uint8_t>;

// Every state tensor of the memory (r, s and p of each layer that has one).
std::vector<dade_tensor *> state_tensors(const rodiv_memory_recurrent & rec) {
    std::vector<dade_tensor *> out;
    for (const auto * list : { &rec.r_l, &rec.s_l, &rec.p_l }) {
        for (dade_tensor * t : *list) {
            if (t) {
                out.push_back(t);
            }
        }
    }
    return out;
}

Bytes rows_of(dade_tensor * t, uint64_t row, uint64_t n = 1) {
    Bytes b(size_t(n * t->nb[1]));
    dade_backend_tensor_get(t, b.data(), size_t(row * t->nb[1]), b.size());
    return b;
}

bool all_zero(const Bytes & b) {
    return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

// Decodes ids on sequence seq from position pos.
void decode(rodiv_context * ctx, int seq, const std::vector<int> & ids, int pos) {
    rodiv_batch b = rodiv_batch_init(int32_t(ids.size()), 0, 1);
    for (size_t i = 0; i < ids.size(); ++i) {
        b.token[i]     = ids[i];
        b.pos[i]       = pos + int(i);
        b.n_seq_id[i]  = 1;
        b.seq_id[i][0] = seq;
        b.logits[i]    = i + 1 == ids.size();
    }
    b.n_tokens = int32_t(ids.size());
    EXPECT_EQ(rodiv_decode(ctx, b), 0);
    rodiv_batch_free(b);
}

int cell_of(const rodiv_memory_recurrent & rec, int seq) {
    for (size_t c = 0; c < rec.cells.size(); ++c) {
        if (rec.cells[c].has_seq_id(seq)) {
            return int(c);
        }
    }
    return -1;
}

TEST(StageSeatReset, FreedCellsAreZeroedInEveryBlock) {
    const std::string path = ::testing::TempDir() + "stage_seat_reset_qwen35.gguf";
    ASSERT_TRUE(gguf_test_files::write_tiny_model(path, gguf_test_files::tiny_arch_row("qwen35")));
    rodiv_backend_init();
    rodiv_model_params mp = rodiv_model_default_params();
    static dade_backend_dev_t cpu_only[1] = { nullptr };
    mp.devices           = cpu_only;
    rodiv_model * model = rodiv_model_load_from_file(path.c_str(), mp);
    ASSERT_NE(model, nullptr);

    const int seats = 3;
    for (uint32_t n_rs_seq : { 0u, 2u }) {
        const std::string what = "n_rs_seq " + std::to_string(n_rs_seq);
        rodiv_context_params cp = rodiv_context_default_params();
        cp.n_ctx     = 128 * seats;
        cp.n_batch = cp.n_ubatch = 8;
        cp.n_seq_max  = seats;
        cp.kv_unified = false;
        cp.n_rs_seq   = n_rs_seq;
        cp.type_k = cp.type_v = DADE_TYPE_F32;
        cp.n_threads = cp.n_threads_batch = 2;
        rodiv_context * ctx = rodiv_init_from_model(model, cp);
        ASSERT_NE(ctx, nullptr) << what;
        ASSERT_EQ(rodiv_n_rs_seq(ctx), n_rs_seq) << what;
        auto * hybrid = dynamic_cast<rodiv_memory_hybrid *>(rodiv_get_memory(ctx));
        ASSERT_NE(hybrid, nullptr) << what;
        const rodiv_memory_recurrent & rec = *hybrid->get_mem_recr();
        const uint64_t size = rec.size, blocks = uint64_t(n_rs_seq) + 1;
        const std::vector<dade_tensor *> tensors = state_tensors(rec);
        ASSERT_FALSE(tensors.empty()) << what;
        for (dade_tensor * t : tensors) {
            ASSERT_EQ(uint64_t(t->ne[1]), size * blocks) << what;
        }

        // a prompt then two short steps on each seat, so that the rollback
        // copies hold states too
        for (int seq = 0; seq < seats; ++seq) {
            decode(ctx, seq, { 1 + seq, 5, 9, 13, 17 }, 0);
            decode(ctx, seq, { 21 + seq, 2 }, 5);
            decode(ctx, seq, { 30, 4 + seq }, 7);
        }
        int cell[seats];
        for (int seq = 0; seq < seats; ++seq) {
            cell[seq] = cell_of(rec, seq);
            ASSERT_GE(cell[seq], 0) << what << " seat " << seq;
        }
        // a cell's rows in block k, over every tensor
        auto rows = [&](int c, uint64_t k) {
            Bytes out;
            for (dade_tensor * t : tensors) {
                const Bytes r = rows_of(t, uint64_t(c) + k * size);
                out.insert(out.end(), r.begin(), r.end());
            }
            return out;
        };
        for (int seq = 0; seq < seats; ++seq) {
            for (uint64_t k = 0; k < blocks; ++k) {
                EXPECT_FALSE(all_zero(rows(cell[seq], k))) << what << " seat " << seq << " block " << k;
            }
        }

        dudavo_context stage;
        stage.ctx   = ctx;
        stage.seats = std::vector<dudavo_context::seat>(seats);
        // seat 1 (between two held cells), then seat 0, then the last one
        for (int seat : { 1, 0, 2 }) {
            std::vector<Bytes> kept[seats];
            for (int seq = 0; seq < seats; ++seq) {
                for (uint64_t k = 0; k < blocks; ++k) {
                    kept[seq].push_back(rows(cell[seq], k));
                }
            }
            stage.seat_index = seat;
            clear_seat_memory(&stage);
            EXPECT_EQ(cell_of(rec, seat), -1) << what << " seat " << seat;
            EXPECT_EQ(rodiv_memory_seq_pos_max(rodiv_get_memory(ctx), seat), -1) << what << " seat " << seat;
            for (uint64_t k = 0; k < blocks; ++k) {
                EXPECT_TRUE(all_zero(rows(cell[seat], k))) << what << " cleared seat " << seat << " block " << k;
                for (int seq = 0; seq < seats; ++seq) {
                    if (cell_of(rec, seq) >= 0) {
                        EXPECT_EQ(rows(cell[seq], k), kept[seq][k])
                            << what << " seat " << seq << " block " << k << " after clearing seat " << seat;
                    }
                }
            }
        }
        for (dade_tensor * t : tensors) {
            EXPECT_TRUE(all_zero(rows_of(t, 0, uint64_t(t->ne[1])))) << what << " " << dade_get_name(t);
        }

        // a new prompt on a cleared seat gives a fresh run's logits
        decode(ctx, 1, { 3, 7, 11 }, 0);
        const int32_t V = rodiv_vocab_n_tokens(rodiv_model_get_vocab(model));
        const float * got = rodiv_get_logits_ith(ctx, 2);
        ASSERT_NE(got, nullptr) << what;
        const std::vector<float> again(got, got + V);
        rodiv_free(ctx);

        cp.n_seq_max = 1;
        cp.n_ctx     = 128;
        rodiv_context * fresh = rodiv_init_from_model(model, cp);
        ASSERT_NE(fresh, nullptr) << what;
        decode(fresh, 0, { 3, 7, 11 }, 0);
        const float * want = rodiv_get_logits_ith(fresh, 2);
        ASSERT_NE(want, nullptr) << what;
        for (int32_t i = 0; i < V; ++i) {
            EXPECT_NEAR(again[size_t(i)], want[i], 1e-5f) << what << " logit " << i;
        }
        rodiv_free(fresh);
    }
    rodiv_model_free(model);
}

} // namespace

} // namespace test_stage_seat_reset
