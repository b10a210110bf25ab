// A DFlash block draft against the target it drafts for, in the same run:
// one 16-position block of a 0.1B draft (six layers of 1024, the target's
// token table and head borrowed) after an injection of the prompt's
// features, against 16 single-token steps of a 0.5B qwen3 target (28 layers
// of 1024) alone. The counter "block_over_steps" is the block's time over
// the steps' time: the draft pays off when it is well below 1 (the target
// below 0.25). Both models are Q8_0; each iteration times both from the same
// cache state (the cells after the prompt are removed between iterations).
// The second benchmark times the same block with DSpark's Markov chain (a
// draft of the same weights plus its head) against the plain block; the
// counter "chain_over_block" is the chain's time over the plain block's
// (the target: at most 1.2). The third times the block of a VeVeDiro draft
// (the same draft layers and a head of width 256: 2 layers, 4 heads, 4
// candidates) as a lattice batch, anchored on the injection's last row,
// against the same block without anchors, which is the plain block graph;
// the counter "lattice_over_block" is the head's share of a draft.
#include "bench_rodiv_model.h"
#include "bench_main.h"

#include "rodiv-batch-ext-ctx.h"
#include "rodiv-context.h"

#include <chrono>
#include <cstring>
#include <unistd.h>

namespace {

const int k_prompt = 64;
const int k_block  = 16;

gguf_test_files::TinyModel target_model() {
    gguf_test_files::TinyModel m = bench_decoder_1024("qwen3", 28);
    m.n_ff = 4096;
    m.type = DADE_TYPE_Q8_0;
    return m;
}

gguf_test_files::TinyModel draft_model() {
    gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row("dflash");
    m.n_layer       = 6;
    m.n_embd        = 1024;
    m.n_head        = 16;
    m.n_head_kv     = 4;
    m.n_ff          = 4096;
    m.n_vocab       = 32000;
    m.target_layers = { 1, 14, 27 };
    m.type          = DADE_TYPE_Q8_0;
    m.weight_scale  = 0.05f;
    return m;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The target layers the draft reads, whose inputs the target context now
// captures.
std::vector<int32_t> capture_slots(rodiv_context * target, const rodiv_model * draft) {
    const int32_t *            ids = rodiv_model_target_layer_ids(draft);
    const std::vector<int32_t> slots(ids, ids + rodiv_model_target_layer_ids_n(draft));
    for (int32_t s : slots) {
        rodiv_set_embeddings_layer_inp(target, uint32_t(s), true);
    }
    return slots;
}

// The target's captured rows of the prompt, injected into the draft.
bool inject(rodiv_context * target, rodiv_context * dctx, const std::vector<int32_t> & slots) {
    const int64_t E   = 1024;
    rodiv_batch   inj = rodiv_batch_init(k_prompt, int32_t(E * int64_t(slots.size())), 1);
    bool          ok  = true;
    for (int p = 0; ok && p < k_prompt; ++p) {
        for (size_t s = 0; s < slots.size(); ++s) {
            const float * rows = rodiv_get_embeddings_layer_inp(target, uint32_t(slots[s]));
            ok                 = ok && rows != nullptr;
            if (rows) {
                memcpy(inj.embd + (size_t(p) * slots.size() + s) * size_t(E), rows + size_t(p) * size_t(E),
                       size_t(E) * sizeof(float));
            }
        }
        inj.pos[p]       = p;
        inj.n_seq_id[p]  = 1;
        inj.seq_id[p][0] = 0;
        inj.logits[p]    = 0;
    }
    inj.n_tokens = k_prompt;
    ok           = ok && rodiv_decode(dctx, inj) == 0;
    rodiv_batch_free(inj);
    return ok;
}

// The block after the prompt: the anchor, then placeholders, all outputs.
rodiv_batch block_batch(rodiv_token anchor) {
    rodiv_batch blk = rodiv_batch_init(k_block, 0, 1);
    for (int i = 0; i < k_block; ++i) {
        blk.token[i]     = i == 0 ? anchor : 0;
        blk.pos[i]       = k_prompt + i;
        blk.n_seq_id[i]  = 1;
        blk.seq_id[i][0] = 0;
        blk.logits[i]    = 1;
    }
    blk.n_tokens = k_block;
    return blk;
}

void BM_DFlashBlockAgainstTargetSteps(benchmark::State & state) {
    const int threads = int(state.range(0));
    const std::string tag = "bench_dflash";
    auto target = bench_load(bench_model_file(tag + "_target", target_model()), threads, "target");
    rodiv_model * draft = rodiv_model_load_from_file(bench_model_file(tag + "_draft", draft_model()).c_str(),
                                                     rodiv_model_default_params());
    if (!draft) {
        state.SkipWithError("cannot load the draft");
        return;
    }
    const std::vector<int32_t> slots = capture_slots(target->ctx, draft);
    rodiv_context_params dp = bench_ctx_params(threads);
    dp.ctx_other            = target->ctx;
    rodiv_context * dctx    = rodiv_init_from_model(draft, dp);
    bool            ok      = dctx != nullptr;

    // the prompt through the target, its features injected into the draft
    const std::vector<rodiv_token> prompt = bench_tokens(k_prompt + k_block);
    ok = ok && bench_decode(target->ctx, std::vector<rodiv_token>(prompt.begin(), prompt.begin() + k_prompt));
    ok = ok && inject(target->ctx, dctx, slots);
    for (int32_t s : slots) {
        rodiv_set_embeddings_layer_inp(target->ctx, uint32_t(s), false);
    }

    rodiv_batch blk = block_batch(prompt[size_t(k_prompt)]);
    double s_block = 0, s_steps = 0;
    for (auto _ : state) {
        if (!ok) {
            break;
        }
        auto t0 = std::chrono::steady_clock::now();
        ok      = rodiv_decode(dctx, blk) == 0 && ok;
        rodiv_synchronize(dctx);
        s_block += seconds_since(t0);
        rodiv_memory_seq_rm(rodiv_get_memory(dctx), 0, k_prompt, -1);

        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < k_block; ++i) {
            ok = bench_decode(target->ctx, { prompt[size_t(k_prompt + i)] }) && ok;
        }
        s_steps += seconds_since(t0);
        rodiv_memory_seq_rm(rodiv_get_memory(target->ctx), 0, k_prompt, -1);
    }
    rodiv_batch_free(blk);
    rodiv_free(dctx);
    rodiv_model_free(draft);
    if (!ok) {
        state.SkipWithError("decode failed");
        return;
    }
    const double n                  = double(state.iterations());
    state.counters["block_ms"]      = 1e3 * s_block / n;
    state.counters["steps_ms"]      = 1e3 * s_steps / n;
    state.counters["block_over_steps"] = s_block / s_steps;
}

void BM_DSparkChainAgainstPlainBlock(benchmark::State & state) {
    const int threads = int(state.range(0));
    const std::string tag = "bench_dflash";
    auto target = bench_load(bench_model_file(tag + "_target", target_model()), threads, "target");
    gguf_test_files::TinyModel chained = draft_model();
    chained.dflash_variant = "dspark";
    chained.dspark_rank    = 32;
    rodiv_model * drafts[2] = {
        rodiv_model_load_from_file(bench_model_file(tag + "_draft", draft_model()).c_str(),
                                   rodiv_model_default_params()),
        rodiv_model_load_from_file(bench_model_file(tag + "_dspark", chained).c_str(),
                                   rodiv_model_default_params()),
    };
    if (!drafts[0] || !drafts[1]) {
        state.SkipWithError("cannot load the drafts");
        return;
    }
    const std::vector<int32_t> slots = capture_slots(target->ctx, drafts[0]);
    const std::vector<rodiv_token> prompt = bench_tokens(k_prompt + 1);
    bool ok = bench_decode(target->ctx, std::vector<rodiv_token>(prompt.begin(), prompt.begin() + k_prompt));
    rodiv_context_params dp = bench_ctx_params(threads);
    dp.ctx_other            = target->ctx;
    rodiv_context * dctx[2] = { rodiv_init_from_model(drafts[0], dp), rodiv_init_from_model(drafts[1], dp) };
    for (rodiv_context * c : dctx) {
        ok = ok && c && inject(target->ctx, c, slots);
    }
    rodiv_batch blk  = block_batch(prompt[size_t(k_prompt)]);
    double      s[2] = { 0, 0 };
    for (auto _ : state) {
        for (int d = 0; ok && d < 2; ++d) {
            auto t0 = std::chrono::steady_clock::now();
            ok      = rodiv_decode(dctx[d], blk) == 0;
            rodiv_synchronize(dctx[d]);
            s[d] += seconds_since(t0);
            rodiv_memory_seq_rm(rodiv_get_memory(dctx[d]), 0, k_prompt, -1);
        }
    }
    rodiv_batch_free(blk);
    for (int d = 0; d < 2; ++d) {
        rodiv_free(dctx[d]);
        rodiv_model_free(drafts[d]);
    }
    if (!ok) {
        state.SkipWithError("decode failed");
        return;
    }
    const double n                     = double(state.iterations());
    state.counters["block_ms"]         = 1e3 * s[0] / n;
    state.counters["chain_ms"]         = 1e3 * s[1] / n;
    state.counters["chain_over_block"] = s[1] / s[0];
}

void BM_VeVeDiroLatticeAgainstPlainBlock(benchmark::State & state) {
    const int threads = int(state.range(0));
    const std::string tag = "bench_dflash";
    auto target = bench_load(bench_model_file(tag + "_target", target_model()), threads, "target");
    gguf_test_files::TinyModel vv = draft_model();
    vv.dflash_variant = "vevediro";
    vv.vv_hidden      = 256;
    vv.vv_heads       = 4;
    vv.vv_layers      = 2;
    vv.vv_mlp         = 1024;
    vv.vv_factor      = 64;
    rodiv_model * draft = rodiv_model_load_from_file(bench_model_file(tag + "_vevediro", vv).c_str(),
                                                     rodiv_model_default_params());
    if (!draft) {
        state.SkipWithError("cannot load the draft");
        return;
    }
    const std::vector<int32_t> slots = capture_slots(target->ctx, draft);
    const std::vector<rodiv_token> prompt = bench_tokens(k_prompt + 1);
    bool ok = bench_decode(target->ctx, std::vector<rodiv_token>(prompt.begin(), prompt.begin() + k_prompt));
    rodiv_context_params dp = bench_ctx_params(threads);
    dp.ctx_other            = target->ctx;
    rodiv_context * dctx    = rodiv_init_from_model(draft, dp);
    ok                      = ok && dctx;
    std::vector<float> anchor;
    if (ok) {
        rodiv_set_embeddings_nextn(dctx, true, false);
        ok                = inject(target->ctx, dctx, slots);
        const float * row = ok ? rodiv_get_embeddings_nextn_ith(dctx, k_prompt - 1) : nullptr;
        ok                = row != nullptr;
        if (row) {
            anchor.assign(row, row + 1024);
        }
    }
    rodiv_batch       blk     = block_batch(prompt[size_t(k_prompt)]);
    rodiv_batch_ext * lattice = ok ? rodiv_batch_ext_new(*dctx) : nullptr;
    for (int i = 0; lattice && i < k_block; ++i) {
        const int32_t   at = rodiv_batch_ext_add_token(lattice, 0, blk.token[i]);
        const rodiv_pos p  = blk.pos[i];
        ok = ok && at >= 0 && rodiv_batch_ext_set_pos(lattice, at, &p) &&
             rodiv_batch_ext_set_embd_state(lattice, at, rodiv_embd{ anchor.data(), 1, anchor.size() }) &&
             rodiv_batch_ext_set_output_logits(lattice, at, true);
    }
    double s[2] = { 0, 0 };
    for (auto _ : state) {
        for (int d = 0; ok && d < 2; ++d) {
            auto t0 = std::chrono::steady_clock::now();
            ok      = (d == 0 ? rodiv_decode(dctx, blk) : dctx->decode(*lattice)) == 0;
            rodiv_synchronize(dctx);
            s[d] += seconds_since(t0);
            rodiv_memory_seq_rm(rodiv_get_memory(dctx), 0, k_prompt, -1);
        }
    }
    rodiv_batch_free(blk);
    if (lattice) {
        rodiv_batch_ext_free(lattice);
    }
    rodiv_free(dctx);
    rodiv_model_free(draft);
    if (!ok) {
        state.SkipWithError("decode failed");
        return;
    }
    const double n                       = double(state.iterations());
    state.counters["block_ms"]           = 1e3 * s[0] / n;
    state.counters["lattice_ms"]         = 1e3 * s[1] / n;
    state.counters["lattice_over_block"] = s[1] / s[0];
}

} // namespace

BENCHMARK(BM_VeVeDiroLatticeAgainstPlainBlock)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DSparkChainAgainstPlainBlock)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DFlashBlockAgainstTargetSteps)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(5);

RUNTIME_BENCHMARK_MAIN();
