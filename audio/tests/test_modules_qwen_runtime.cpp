// The causal decode runtime over the tiny decoder (2 layers, hidden 64, 4
// query over 2 key/value heads of 16, vocabulary 97). Its paths are checked
// against one another where they must agree (a whole prefill against a
// shorter prefill into the decode cache plus decode steps, block prefill
// against whole prefill, batched against single decodes, export and import
// against an uninterrupted decode) and the whole prefill against the numpy
// decoder (tests/reference/qwen_decoder_ref.py); graph reuse is read from
// the trace log; refusals are checked by message.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "fake_vendor_registries.h"
#include "framework/debug/logging.h"
#include "framework/modules/transformers/qwen_causal_decode_runtime.h"
#include "qwen_decoder_fixture.h"
#include "table_fn.h"

namespace test_modules_qwen_runtime {

using namespace qwen_test;
using audio_test::error_message;
using engine::runtime::TransformerBatchedKVState;
using engine::runtime::TransformerKVState;

namespace {

constexpr int64_t kVocab = 97;

// The weights live in the fixture's graph context, uploaded once.
struct TinyRuntime {
    NamedGraph g;
    QwenCausalDecodeRuntimeWeights weights;
    QwenCausalDecodeRuntimeConfig config;

    explicit TinyRuntime(dade_type cache_type = DADE_TYPE_F32) {
        config.decoder.stack = tiny_stack_config();
        config.decoder.stack.static_cache_update = QwenStaticCacheUpdate::DirectSetRows;
        config.decoder.stack.mixed_precision_cache = cache_type == DADE_TYPE_F32 ? 0 : 1;
        config.decoder.static_cache_type = cache_type;
        config.decoder.logits_size = kVocab;
        config.prefill_graph_arena_bytes = 64u << 20;
        config.decode_graph_arena_bytes = 64u << 20;
        weights.token_embedding = g.seeded("token_embedding", {kVocab, 64}, 1.0f);
        weights.layers = tiny_stack_weights(g, config.decoder.stack).layers;
        weights.final_norm.weight = g.seeded("norm", {64}, 0.2f, 1.0f);
        weights.lm_head = LinearWeights{g.seeded("lm_head", {kVocab, 64}, 0.25f), std::nullopt};
        g.upload();
    }
    QwenCausalDecodeRuntime make() { return QwenCausalDecodeRuntime(g.t.exec, config, weights); }
};

std::vector<int32_t> prompt(int64_t n, int32_t seed = 3) {
    std::vector<int32_t> t;
    for (int64_t i = 0; i < n; i++) t.push_back((int32_t) ((seed + 29 * i) % kVocab));
    return t;
}

std::vector<double> to_double(const std::vector<float> & v) { return {v.begin(), v.end()}; }

}  // namespace

// prefill(N) equals a prefill of N - k steps into the decode cache and k
// decode steps, for F32 and F16 caches; the whole prefill equals numpy.
TEST(AudioModulesQwenRuntime, PrefillEqualsPrefillIntoCacheThenDecode) {
    for (dade_type cache_type : {DADE_TYPE_F32, DADE_TYPE_F16}) {
        SCOPED_TRACE(dade_type_name(cache_type));
        TinyRuntime tr(cache_type);
        QwenCausalDecodeRuntime rt = tr.make();
        const std::vector<int32_t> tokens = prompt(10);
        const QwenCausalPrefillResult whole = rt.prefill_tokens(tokens);
        ASSERT_EQ(whole.logits.size(), (size_t) kVocab);
        ASSERT_EQ(whole.kv_state.layers.size(), 2u);
        EXPECT_EQ(whole.kv_state.current_end, 10);
        EXPECT_EQ(whole.kv_state.layers[0].keys.size(), 10u * 32u);
        if (cache_type == DADE_TYPE_F32) {
            std::string toks;
            for (int32_t t : tokens) toks += std::to_string(t) + ",";
            const auto want = numpy_decoder(
                tr.g, "cfg = " + numpy_config(qwen_decoder_layer_config_from_stack(tr.config.decoder.stack), 2) +
                          "\nx = w['token_embedding'][[" + toks + "]][None]\n"
                          "h, ks, vs = q.stack(x, np.arange(10), w, cfg)\n"
                          "n, logits = q.head(h, w, cfg)\n"
                          "r = np.concatenate([logits[0, -1], ks[1].ravel()])\n");
            std::vector<float> got = whole.logits;
            got.insert(got.end(), whole.kv_state.layers[1].keys.begin(), whole.kv_state.layers[1].keys.end());
            runtime_test::expect_close(got, want, 1e-4);
        }
        const double tol = cache_type == DADE_TYPE_F32 ? 1e-5 : 3e-3;
        for (int k : {1, 3, 8}) {
            SCOPED_TRACE("k = " + std::to_string(k));
            const std::vector<int32_t> head(tokens.begin(), tokens.end() - k);
            const QwenCausalPrefillIntoDecodeResult p = rt.prefill_tokens_into_decode_cache(head, 16);
            EXPECT_EQ(p.current_end, 10 - k);
            EXPECT_EQ(p.valid_steps, 10 - k);
            QwenCausalDecodeStepResult step;
            for (int i = 0; i < k; i++) rt.decode_token_into(tokens[(size_t) (10 - k + i)], step);
            EXPECT_EQ(rt.decode_valid_steps(), 10);
            runtime_test::expect_close(step.logits, to_double(whole.logits), tol);
            // decode_token (whole mask written) agrees with the incremental form
            const QwenCausalPrefillIntoDecodeResult p2 = rt.prefill_tokens_into_decode_cache(head, 16);
            (void) p2;
            QwenCausalDecodeStepResult plain;
            for (int i = 0; i < k; i++) plain = rt.decode_token(tokens[(size_t) (10 - k + i)]);
            EXPECT_EQ(plain.logits, step.logits);
        }
    }
}

// Ten steps, capacity 10, block 4: a decode graph of capacity 12, blocks of
// 4, 4 and 2 rows, the tenth step's logits; a block longer than the prompt
// is cut to it; the decode that follows continues the prompt.
TEST(AudioModulesQwenRuntime, BlockPrefillEqualsWholePrefill) {
    TinyRuntime tr;
    QwenCausalDecodeRuntime rt = tr.make();
    const std::vector<float> & table = tr.g.data_of("token_embedding");
    const std::vector<int32_t> tokens = prompt(11);
    std::vector<float> emb;
    for (int32_t t : tokens) emb.insert(emb.end(), table.begin() + t * 64, table.begin() + (t + 1) * 64);
    struct Case {
        int64_t steps, capacity, block, built;
    };
    for (const Case c : {Case{10, 10, 4, 12}, Case{3, 5, 8, 12}}) {
        SCOPED_TRACE(std::to_string(c.steps) + " steps, block " + std::to_string(c.block));
        const std::vector<float> e(emb.begin(), emb.begin() + c.steps * 64);
        const QwenCausalPrefillResult whole = rt.prefill_embeddings(e, c.steps);
        const QwenCausalDecodeStepResult r = rt.prefill_embeddings_into_cache(e, c.steps, c.capacity, c.block);
        EXPECT_EQ(rt.decode_cache_steps(), c.built);
        EXPECT_EQ(rt.decode_valid_steps(), c.steps);
        EXPECT_EQ(rt.decode_current_end(), c.steps);
        runtime_test::expect_close(r.logits, to_double(whole.logits), 1e-5);
    }
    // Continue after the ten-step block prefill: equals an 11-step prefill.
    const std::vector<float> e(emb.begin(), emb.begin() + 10 * 64);
    rt.prefill_embeddings_into_cache(e, 10, 10, 4);
    const QwenCausalDecodeStepResult next = rt.decode_token(tokens[10]);
    runtime_test::expect_close(next.logits, to_double(rt.prefill_tokens(tokens).logits), 1e-5);
    EXPECT_EQ(error_message([&] { rt.prefill_embeddings_into_cache(e, 10, 9, 4); }),
              "Qwen chunked prefill has invalid dimensions");
}

// Guided decoding: two rows decoded together equal each decoded alone,
// with equal valid lengths and with {5, 3}; the batched state exported
// mid-way, imported again and continued equals the uninterrupted decode.
TEST(AudioModulesQwenRuntime, BatchedDecodeEqualsSingleDecodes) {
    TinyRuntime tr;
    QwenCausalDecodeRuntime rt = tr.make();
    for (bool variable : {false, true}) {
        SCOPED_TRACE(variable ? "variable {5, 3}" : "uniform 5");
        const std::vector<int32_t> a = prompt(5, 3), b = prompt(variable ? 3 : 5, 11);
        const QwenCausalPrefillResult pa = rt.prefill_tokens(a), pb = rt.prefill_tokens(b);
        TransformerBatchedKVState st;
        st.batch_size = 2;
        st.current_end = 5;
        if (variable) {
            st.valid_steps_by_batch = {5, 3};
            st.current_end_by_batch = {5, 3};
        }
        for (size_t l = 0; l < 2; l++) {
            engine::runtime::BatchedKVLayerState ls;
            ls.valid_steps = 5;
            ls.keys = pa.kv_state.layers[l].keys;
            ls.values = pa.kv_state.layers[l].values;
            ls.keys.insert(ls.keys.end(), pb.kv_state.layers[l].keys.begin(), pb.kv_state.layers[l].keys.end());
            ls.values.insert(ls.values.end(), pb.kv_state.layers[l].values.begin(), pb.kv_state.layers[l].values.end());
            st.layers.push_back(std::move(ls));
        }
        const std::vector<int32_t> next = {7, 40, 2};
        rt.start_decode_tokens_batched(st, 8);
        std::vector<QwenCausalDecodeStepResult> batched;
        batched.push_back(rt.decode_tokens_batched({next[0], next[0]}));
        const TransformerBatchedKVState mid = rt.export_batched_decode_state();
        for (size_t i = 1; i < next.size(); i++) batched.push_back(rt.decode_tokens_batched({next[i], next[i]}));
        // A state that does not fit (one layer's keys short) is refused and
        // leaves the cache as it was.
        TransformerBatchedKVState bad = mid;
        bad.layers[1].keys.pop_back();
        const TransformerBatchedKVState before = rt.export_batched_decode_state();
        EXPECT_NE(error_message([&] { rt.start_decode_tokens_batched(bad, 8); }), "(no exception)");
        const TransformerBatchedKVState after = rt.export_batched_decode_state();
        EXPECT_EQ(after.valid_steps_by_batch, before.valid_steps_by_batch);
        EXPECT_EQ(after.layers[1].keys, before.layers[1].keys);
        // Re-import the state after the first step and continue.
        rt.start_decode_tokens_batched(mid, 8);
        for (size_t i = 1; i < next.size(); i++) {
            const QwenCausalDecodeStepResult again = rt.decode_tokens_batched({next[i], next[i]});
            runtime_test::expect_close(again.logits, to_double(batched[i].logits), 1e-6);
        }
        for (int row = 0; row < 2; row++) {
            rt.start_decode_tokens(row == 0 ? pa.kv_state : pb.kv_state, 8);
            for (size_t i = 0; i < next.size(); i++) {
                const QwenCausalDecodeStepResult single = rt.decode_token(next[i]);
                const std::vector<float> want(batched[i].logits.begin() + row * kVocab,
                                              batched[i].logits.begin() + (row + 1) * kVocab);
                runtime_test::expect_close(single.logits, to_double(want), 1e-5);
            }
        }
    }
}

// A sliding window of 4 over an 11-step prompt: the whole prefill, a
// prefill into the decode cache and the block prefill (blocks of 4), each
// followed by decode steps, give one result, which the window changes.
TEST(AudioModulesQwenRuntime, SlidingWindowAgreesAcrossPaths) {
    TinyRuntime full;
    const std::vector<int32_t> tokens = prompt(11);
    const std::vector<float> unwindowed = full.make().prefill_tokens(tokens).logits;
    TinyRuntime tr;
    tr.config.sliding_window = 4;
    QwenCausalDecodeRuntime rt = tr.make();
    const std::vector<float> whole = rt.prefill_tokens(tokens).logits;
    EXPECT_GT(std::fabs(whole[0] - unwindowed[0]) + std::fabs(whole[1] - unwindowed[1]), 1e-4);
    rt.prefill_tokens_into_decode_cache(std::vector<int32_t>(tokens.begin(), tokens.begin() + 8), 16);
    QwenCausalDecodeStepResult r;
    for (int i = 8; i < 11; i++) r = rt.decode_token(tokens[(size_t) i]);
    runtime_test::expect_close(r.logits, to_double(whole), 1e-5);
    const std::vector<float> & table = tr.g.data_of("token_embedding");
    std::vector<float> emb;
    for (int i = 0; i < 9; i++) {
        emb.insert(emb.end(), table.begin() + tokens[(size_t) i] * 64, table.begin() + (tokens[(size_t) i] + 1) * 64);
    }
    rt.prefill_embeddings_into_cache(emb, 9, 12, 4);
    r = rt.decode_token(tokens[9]);
    r = rt.decode_token(tokens[10]);
    runtime_test::expect_close(r.logits, to_double(whole), 1e-5);
}

// Two prefills of one length build one graph; a third length rebuilds; a
// smaller decode capacity reuses the decode graph and traces the request.
TEST(AudioModulesQwenRuntime, GraphsAreReusedPerShape) {
    TinyRuntime tr;
    tr.config.name = "tiny";
    QwenCausalDecodeRuntime rt = tr.make();
    audio_test::ScratchDir dir;
    engine::debug::configure_logging({true, (dir / "log.txt").string()});
    rt.prefill_tokens(prompt(4));
    rt.prefill_tokens(prompt(4, 9));
    rt.prefill_tokens(prompt(6));
    const QwenCausalPrefillResult p = rt.prefill_tokens(prompt(4));
    rt.start_decode_tokens(p.kv_state, 12);
    rt.start_decode_tokens(p.kv_state, 6);
    engine::debug::reset_logging();
    std::vector<std::string> keys;
    for (const std::string & line : audio_test::split_lines(audio_test::read_bytes(dir / "log.txt"))) {
        const size_t at = line.find("] ");
        if (at != std::string::npos) keys.push_back(line.substr(at + 2));
    }
    std::vector<std::string> want = {"tiny.prefill.graph.build_ms", "tiny.prefill.steps 4", "tiny.prefill.steps 4",
                                     "tiny.prefill.graph.build_ms", "tiny.prefill.steps 6", "tiny.prefill.graph.build_ms",
                                     "tiny.prefill.steps 4", "tiny.decode.graph.build_ms", "tiny.decode.cache_steps 12",
                                     "tiny.decode.cache_steps 6"};
    ASSERT_EQ(keys.size(), want.size());
    for (size_t i = 0; i < keys.size(); i++) {
        EXPECT_EQ(keys[i].substr(0, want[i].size()), want[i]) << i;
    }
    EXPECT_EQ(rt.decode_cache_steps(), 12);
}

TEST(AudioModulesQwenRuntime, TablesAndRefusals) {
    TinyRuntime tr;
    // Construction refusals, in the order of the checks.
    const auto refused = [&](auto edit) {
        QwenCausalDecodeRuntimeConfig c = tr.config;
        edit(c);
        return error_message([&] { QwenCausalDecodeRuntime(tr.g.t.exec, c, tr.weights); });
    };
    EXPECT_EQ(refused([](auto & c) { c.prefill_graph_arena_bytes = 0; c.decoder.stack.hidden_size = 0; }),
              "QwenCausalDecodeRuntime requires positive graph arena sizes");
    EXPECT_EQ(refused([](auto & c) { c.decoder.stack.hidden_size = 0; c.decoder.logits_size = 0; }),
              "QwenCausalDecodeRuntime requires positive hidden size");
    EXPECT_EQ(refused([](auto & c) { c.decoder.logits_size = 0; c.readback_rounding = true; }),
              "QwenCausalDecodeRuntime logits mode requires positive logits size");
    EXPECT_EQ(refused([](auto & c) { c.readback_rounding = true; c.readback_rounding_type = DADE_TYPE_F16; }),
              "QwenCausalDecodeRuntime readback rounding currently supports only bf16");
    EXPECT_EQ(refused([](auto & c) { c.compact_logits_token_ids = {1}; c.output = QwenCausalDecodeOutput::Hidden; }),
              "QwenCausalDecodeRuntime compact logits readback requires logits mode");
    EXPECT_EQ(refused([](auto & c) { c.compact_logits_token_ids = {1, kVocab}; c.sliding_window = -1; }),
              "QwenCausalDecodeRuntime compact logits token id is outside logits size");
    EXPECT_EQ(refused([](auto & c) { c.sliding_window = -1; }),
              "QwenCausalDecodeRuntime sliding_window must be non-negative");

    QwenCausalDecodeRuntime rt = tr.make();
    EXPECT_EQ(error_message([&] { rt.decode_token(1); }), "QwenCausalDecodeRuntime decode graph has not been started");
    EXPECT_EQ(error_message([&] { rt.prefill_tokens({}); }), "QwenCausalDecodeRuntime prefill requires tokens");
    EXPECT_EQ(error_message([&] { rt.prefill_embeddings(std::vector<float>(128), 3); }),
              "QwenCausalDecodeRuntime prefill embedding size mismatch");
    EXPECT_EQ(error_message([&] { rt.prefill_tokens({1, kVocab}); }),
              "QwenCausalDecodeRuntime token id 97 is outside the vocabulary of 97");
    EXPECT_EQ(error_message([&] { rt.prefill_tokens({-1}); }),
              "QwenCausalDecodeRuntime token id -1 is outside the vocabulary of 97");
    EXPECT_EQ(error_message([&] { rt.prefill_tokens_into_decode_cache(prompt(10), 8); }),
              "QwenCausalDecodeRuntime prefill-to-decode exceeds decode cache capacity");
    // Capacity 12 after a ten-step prefill: two steps, then exhausted.
    rt.prefill_tokens_into_decode_cache(prompt(10), 12);
    EXPECT_EQ(error_message([&] { rt.decode_token(kVocab + 5); }),
              "QwenCausalDecodeRuntime token id 102 is outside the vocabulary of 97");
    EXPECT_EQ(rt.decode_valid_steps(), 10) << "a refused token changes nothing";
    rt.decode_token(1);
    rt.decode_token(2);
    EXPECT_EQ(error_message([&] { rt.decode_token(3); }), "QwenCausalDecodeRuntime decode cache exhausted");
    EXPECT_EQ(rt.decode_current_end(), 12);
    EXPECT_EQ(error_message([&] { rt.decode_embedding(std::vector<float>(64)); }),
              "QwenCausalDecodeRuntime decode graph expects tokens");
    EXPECT_EQ(error_message([&] { rt.decode_tokens_batched({1, 2}); }),
              "QwenCausalDecodeRuntime batched decode graph has not been started");
    // Per-row ends without per-row counts: accepted, refused at the first step.
    const QwenCausalPrefillResult p = rt.prefill_tokens(prompt(3));
    TransformerBatchedKVState st;
    st.batch_size = 2;
    st.current_end = 3;
    st.current_end_by_batch = {3, 3};
    for (const auto & l : p.kv_state.layers) {
        std::vector<float> k = l.keys, v = l.values;
        k.insert(k.end(), l.keys.begin(), l.keys.end());
        v.insert(v.end(), l.values.begin(), l.values.end());
        st.layers.push_back({3, k, v});
    }
    rt.start_decode_tokens_batched(st, 8);
    EXPECT_EQ(error_message([&] { rt.decode_tokens_batched({1, 2}); }),
              "QwenCausalDecodeRuntime variable batched decode state is incomplete");
    EXPECT_EQ(error_message([&] { rt.decode_tokens_batched({1}); }),
              "QwenCausalDecodeRuntime batched decode token size mismatch");
    EXPECT_EQ(error_message([&] { rt.decode_tokens_batched({1, 200}); }),
              "QwenCausalDecodeRuntime token id 200 is outside the vocabulary of 97");
    EXPECT_EQ(error_message([&] { rt.prefill_tokens_batched({1, 2, 3, -4}, 2, 2); }),
              "QwenCausalDecodeRuntime token id -4 is outside the vocabulary of 97");
    EXPECT_EQ(error_message([&] { rt.prefill_tokens_batched({1, 2, 3}, 2, 2); }),
              "QwenCausalDecodeRuntime batched prefill token size mismatch");
    EXPECT_EQ(error_message([&] { rt.prefill_tokens_batched({}, 0, 2); }),
              "QwenCausalDecodeRuntime batched prefill requires positive batch and steps");
    EXPECT_EQ(error_message([&] { rt.decode_embeddings_batched(std::vector<float>(192), 3); }),
              "QwenCausalDecodeRuntime batched decode graph expects embeddings");

    rt.start_decode_embeddings_batched(st, 8);
    EXPECT_EQ(error_message([&] { rt.decode_embeddings_batched(std::vector<float>(192), 3); }),
              "QwenCausalDecodeRuntime batched decode embedding batch mismatch");
    EXPECT_EQ(error_message([&] { rt.decode_embeddings_batched(std::vector<float>(100), 2); }),
              "QwenCausalDecodeRuntime batched decode embedding size mismatch");
    EXPECT_EQ(error_message([&] { rt.decode_tokens_batched({1, 2}); }),
              "QwenCausalDecodeRuntime batched decode graph expects tokens");

    // Sliding window 2 over 4 steps: row 3 sees columns 2 and 3.
    QwenCausalDecodeRuntimeConfig sw = tr.config;
    sw.sliding_window = 2;
    const std::vector<uint16_t> m = qwen_runtime_prefill_mask_values(sw, 1, 4);
    EXPECT_EQ(std::vector<uint16_t>(m.begin() + 12, m.end()), (std::vector<uint16_t>{0xFC00, 0xFC00, 0, 0}));
    sw.sliding_window = 4;
    EXPECT_EQ(qwen_runtime_prefill_mask_values(sw, 2, 4), qwen_causal_prefill_mask_values(2, 4));
}

// Compact ids {5, 1}: two logits per step, those of ids 5 and 1 in that
// order; bf16 readback rounds hidden states and keys, never logits.
TEST(AudioModulesQwenRuntime, CompactLogitsAndRounding) {
    TinyRuntime tr;
    const QwenCausalPrefillResult full = tr.make().prefill_tokens(prompt(1));
    tr.config.compact_logits_token_ids = {5, 1};
    tr.config.readback_rounding = true;
    tr.config.readback_rounding_type = DADE_TYPE_BF16;
    tr.config.read_back_hidden = true;
    QwenCausalDecodeRuntime rt = tr.make();
    const QwenCausalPrefillResult r = rt.prefill_tokens(prompt(1));
    ASSERT_EQ(r.logits.size(), 2u);
    EXPECT_EQ(r.logits[0], full.logits[5]);
    EXPECT_EQ(r.logits[1], full.logits[1]);
    ASSERT_EQ(r.hidden.size(), 64u);
    const auto bf16_exact = [](const std::vector<float> & v) {
        size_t n = 0;
        for (float x : v) n += dade_bf16_to_fp32(dade_fp32_to_bf16(x)) != x;
        return n;
    };
    EXPECT_EQ(bf16_exact(r.hidden), 0u);
    EXPECT_EQ(bf16_exact(r.kv_state.layers[1].keys), 0u);
    EXPECT_EQ(bf16_exact(r.kv_state.layers[0].values), 0u);
    EXPECT_GT(bf16_exact(full.kv_state.layers[1].keys), 0u) << "unrounded values are not all bfloat16";
    // The decode step reads back the compact logits too.
    rt.prefill_tokens_into_decode_cache(prompt(4), 8);
    EXPECT_EQ(rt.decode_token(9).logits.size(), 2u);
}

// On a GPU-like device (the fake CUDA device computing through the CPU
// kernels): decode steps after the first allocate no backend buffer, and a
// failed compute keeps the counters and leaves the graph usable, the next
// step giving what an undisturbed runtime gives.
TEST(AudioModulesQwenRuntime, StepsAllocateNothingAndSurviveAFailedCompute) {
    fake_vendor::Registries & f = fake_vendor::registries();
    f.reset();
    fake_device::Device & dev = f.cuda.device(0);
    dev.cfg.compute_on_cpu = true;
    TinyRuntime tr;
    engine::core::ExecutionContext exec(engine::core::BackendConfig{engine::core::BackendType::cuda, 0, 1});
    QwenCausalDecodeRuntime rt(exec, tr.config, tr.weights);
    QwenCausalDecodeRuntime reference = tr.make();
    rt.prefill_tokens_into_decode_cache(prompt(5), 12);
    reference.prefill_tokens_into_decode_cache(prompt(5), 12);
    QwenCausalDecodeStepResult step, want;
    rt.decode_token_into(4, step);
    reference.decode_token_into(4, want);
    const int buffers = dev.n_buffers;
    EXPECT_GE(buffers, 2) << "the decode graph and the prefill graph hold device buffers";
    const size_t bytes = dev.buffer_bytes;
    const int computes = dev.n_computes;
    for (int32_t t : {9, 17, 30}) {
        rt.decode_token_into(t, step);
        reference.decode_token_into(t, want);
    }
    EXPECT_EQ(dev.n_buffers, buffers);
    EXPECT_EQ(dev.buffer_bytes, bytes);
    EXPECT_EQ(dev.n_computes, computes + 3);
    runtime_test::expect_close(step.logits, to_double(want.logits), 1e-6);

    dev.cfg.on_compute = [](const dade_cgraph *) { return DADE_STATUS_FAILED; };
    EXPECT_EQ(error_message([&] { rt.decode_token_into(50, step); }),
              "QwenCausalDecodeRuntime decode graph compute failed");
    dev.cfg.on_compute = nullptr;
    EXPECT_EQ(rt.decode_valid_steps(), 9);
    EXPECT_EQ(rt.decode_current_end(), 9);
    rt.decode_token_into(50, step);
    reference.decode_token_into(50, want);
    runtime_test::expect_close(step.logits, to_double(want.logits), 1e-6);
    EXPECT_EQ(dev.n_buffers, buffers);
}

// An arena below the bound is refused before its graph is built, as the
// arena it is (prefill or decode), never left to the tensor library.
TEST(AudioModulesQwenRuntime, SmallArenasAreRefusedBeforeBuilding) {
    TinyRuntime tr;
    const uint64_t bound = qwen_decoder_graph_arena_bound(2);
    EXPECT_EQ(bound, dade_graph_overhead_custom(65536, false) + (128 * 2 + 256) * dade_tensor_overhead());
    tr.config.prefill_graph_arena_bytes = bound - 1;
    QwenCausalDecodeRuntime rt = tr.make();
    const std::string tail = " bytes is below the " + std::to_string(bound) + " bytes a graph of 2 layers may need";
    EXPECT_EQ(error_message([&] { rt.prefill_tokens(prompt(4)); }),
              "QwenCausalDecodeRuntime prefill graph arena of " + std::to_string(bound - 1) + tail);
    try {
        rt.prefill_tokens_batched(prompt(4), 2, 2);
        ADD_FAILURE() << "no refusal";
    } catch (const QwenGraphArenaTooSmall & e) {
        EXPECT_EQ(e.which, "prefill");
        EXPECT_EQ(e.needed, bound);
    }
    tr.config.prefill_graph_arena_bytes = bound;
    tr.config.decode_graph_arena_bytes = 1 << 20;
    QwenCausalDecodeRuntime d = tr.make();
    EXPECT_EQ(d.prefill_tokens(prompt(4)).logits.size(), (size_t) kVocab);
    EXPECT_EQ(error_message([&] { d.prefill_tokens_into_decode_cache(prompt(4), 8); }),
              "QwenCausalDecodeRuntime decode graph arena of 1048576" + tail);
}

// Decode caches are cleared when allocated: on a device whose fresh buffers
// hold NaN bytes (every F32 and F16 element a NaN), a prefill and decode
// steps give finite logits equal to the CPU runtime's. Masked cache slots
// are multiplied by zero weights in the eager kernel, which would carry a
// NaN through.
TEST(AudioModulesQwenRuntime, NaNFilledFreshCachesGiveFiniteEqualLogits) {
    fake_vendor::Registries & f = fake_vendor::registries();
    f.reset();
    fake_device::Device & dev = f.cuda.device(0);
    dev.cfg.compute_on_cpu = true;
    dev.cfg.fresh_fill = 0xFF;
    struct Case {
        const char * name;
        dade_type cache;
        QwenAttentionKernel decode;
    };
    // The eager kernel multiplies every slot by its weight; the flash
    // kernels skip shut slots, so only the eager ones would see a NaN.
    const Case cases[] = {{"f32 eager", DADE_TYPE_F32, QwenAttentionKernel::Eager},
                          {"f16 eager", DADE_TYPE_F16, QwenAttentionKernel::Eager},
                          {"f32 flash", DADE_TYPE_F32, QwenAttentionKernel::FlashGrouped}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TinyRuntime tr(c.cache);
        tr.config.decoder.stack.decode_attention = c.decode;
        engine::core::ExecutionContext exec(engine::core::BackendConfig{engine::core::BackendType::cuda, 0, 1});
        QwenCausalDecodeRuntime rt(exec, tr.config, tr.weights);
        QwenCausalDecodeRuntime reference = tr.make();
        QwenCausalDecodeStepResult step, want;
        rt.prefill_tokens_into_decode_cache(prompt(5), 12);
        reference.prefill_tokens_into_decode_cache(prompt(5), 12);
        for (int32_t t : {4, 9, 17}) {
            rt.decode_token_into(t, step);
            reference.decode_token_into(t, want);
            for (float v : step.logits) ASSERT_TRUE(std::isfinite(v)) << "token " << t;
            runtime_test::expect_close(step.logits, to_double(want.logits), 1e-6);
        }
    }
    dev.cfg.fresh_fill = -1;
}

}  // namespace test_modules_qwen_runtime
