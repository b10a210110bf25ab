// The whole causal decoder (stack, final norm, head) and its host-side
// inputs. Logits of the plain build (all steps and the last step) and of
// the static-cache decode step, single and batched, are checked against
// the numpy decoder (tests/reference/qwen_decoder_ref.py); the masks and
// positions against the values listed for them; every refusal by message.
#include <gtest/gtest.h>

#include "framework/modules/transformers/qwen_causal_decoder.h"
#include "qwen_decoder_fixture.h"
#include "table_fn.h"

namespace test_modules_qwen_causal {

using namespace qwen_test;
using audio_test::error_message;

namespace {

constexpr uint16_t V = 0x0000, X = 0xFC00;
constexpr int64_t kVocab = 97;

QwenCausalDecoderConfig tiny_causal_config(QwenHiddenOutputSteps steps = QwenHiddenOutputSteps::LastStep) {
    QwenCausalDecoderConfig c;
    c.stack = tiny_stack_config();
    c.stack.static_cache_update = QwenStaticCacheUpdate::DirectSetRows;
    c.logits_size = kVocab;
    c.output_steps = steps;
    return c;
}

QwenCausalDecoderWeights tiny_causal_weights(NamedGraph & g, const QwenCausalDecoderConfig & c) {
    QwenCausalDecoderWeights w;
    w.layers = tiny_stack_weights(g, c.stack).layers;
    w.norm.weight = g.seeded("norm", {64}, 0.2f, 1.0f);
    w.lm_head.weight = g.seeded("lm_head", {kVocab, 64}, 0.25f);
    return w;
}

}  // namespace

TEST(AudioModulesQwenCausal, PositionsAndMasks) {
    EXPECT_EQ(qwen_position_ids(3, 5), (std::vector<int32_t>{5, 6, 7}));
    EXPECT_EQ(qwen_causal_prefill_mask_values(2, 3),
              (std::vector<uint16_t>{V, X, X, V, V, X, V, V, V, V, X, X, V, V, X, V, V, V}));
    EXPECT_EQ(qwen_causal_suffix_mask_values(1, 2, 3), (std::vector<uint16_t>{V, V, V, V, X, V, V, V, V, V}));
    EXPECT_EQ(qwen_causal_suffix_mask_values(2, 4, 0), qwen_causal_prefill_mask_values(2, 4));

    runtime_test::CpuTensors t;
    const TensorValue row = make_tensor(t.build, DADE_TYPE_F16, TensorShape::from_dims({1, 1, 1, 6}));
    const TensorValue rows = make_tensor(t.build, DADE_TYPE_F16, TensorShape::from_dims({2, 1, 1, 4}));
    const TensorValue wrong = make_tensor(t.build, DADE_TYPE_F32, TensorShape::from_dims({1, 1, 1, 6}));
    const TensorValue prefill = make_tensor(t.build, DADE_TYPE_F16, TensorShape::from_dims({2, 1, 3, 3}));
    t.alloc();
    const auto bits = [](const TensorValue & v) {
        const std::vector<uint8_t> b = read_tensor_bytes(v.tensor);
        std::vector<uint16_t> out(b.size() / 2);
        std::memcpy(out.data(), b.data(), b.size());
        return out;
    };
    struct Row {
        const char * name;
        int64_t visible_prefix, slot;
        size_t scratch_before;
        std::vector<uint16_t> want;
    };
    const Row cases[] = {
        {"all_visible", 6, 2, 0, {V, V, V, V, V, V}},
        {"only_current", 0, 4, 9, {X, X, X, X, V, X}},
        {"slot_inside_prefix", 3, 1, 2, {V, V, V, X, X, X}},
        {"prefix_and_slot", 2, 5, 6, {V, V, X, X, X, V}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> scratch(c.scratch_before, 0x1234);  // old contents never reach the upload
        write_qwen_cached_step_mask(row.tensor, scratch, 6, c.visible_prefix, c.slot);
        EXPECT_EQ(scratch.size(), 6u);
        EXPECT_EQ(bits(row), c.want);
    }
    std::vector<uint16_t> scratch(3, 0x1234);
    write_qwen_batched_cached_step_mask(rows.tensor, scratch, 2, 4, 1, 3);
    EXPECT_EQ(bits(rows), (std::vector<uint16_t>{V, X, X, V, V, X, X, V}));
    write_qwen_causal_prefill_mask(prefill.tensor, 2, 3);
    EXPECT_EQ(bits(prefill), qwen_causal_prefill_mask_values(2, 3));

    std::vector<uint16_t> s;
    struct Case {
        const char * name;
        runtime_test::table_fn<void()> f;
        std::string message;
    };
    const Case refusals[] = {
        {"positions", [] { qwen_position_ids(0, 0); }, "qwen_position_ids requires positive step count"},
        {"prefill_batch", [] { qwen_causal_prefill_mask_values(0, 0); },
         "qwen_causal_prefill_mask_values requires positive batch size"},
        {"prefill_steps", [] { qwen_causal_prefill_mask_values(1, 0); },
         "qwen_causal_prefill_mask_values requires positive step count"},
        {"suffix_batch", [] { qwen_causal_suffix_mask_values(0, 0, -1); },
         "qwen_causal_suffix_mask_values requires positive batch size"},
        {"suffix_steps", [] { qwen_causal_suffix_mask_values(1, 0, -1); },
         "qwen_causal_suffix_mask_values requires positive step count"},
        {"suffix_prefix", [] { qwen_causal_suffix_mask_values(1, 1, -1); },
         "qwen_causal_suffix_mask_values requires non-negative prefix steps"},
        {"prefill_null", [] { write_qwen_causal_prefill_mask(nullptr, 1, 1); },
         "write_qwen_causal_prefill_mask requires a tensor"},
        {"prefill_small", [&] { write_qwen_causal_prefill_mask(prefill.tensor, 2, 4); },
         "write_qwen_causal_prefill_mask requires an allocated F16 tensor of at least 64 bytes, got f16 of 36 bytes"},
        {"step_null", [&] { write_qwen_cached_step_mask(nullptr, s, 6, 0, 0); },
         "write_qwen_cached_step_mask requires a tensor"},
        {"step_steps", [&] { write_qwen_cached_step_mask(row.tensor, s, 0, 0, 0); },
         "write_qwen_cached_step_mask requires positive step count"},
        {"step_prefix", [&] { write_qwen_cached_step_mask(row.tensor, s, 6, 7, 0); },
         "write_qwen_cached_step_mask visible prefix is out of range"},
        {"step_slot", [&] { write_qwen_cached_step_mask(row.tensor, s, 6, 6, 6); },
         "write_qwen_cached_step_mask current slot is out of range"},
        {"step_f32", [&] { write_qwen_cached_step_mask(wrong.tensor, s, 6, 6, 0); },
         "write_qwen_cached_step_mask requires an allocated F16 tensor of at least 12 bytes, got f32 of 24 bytes"},
        {"batched_null", [&] { write_qwen_batched_cached_step_mask(nullptr, s, 2, 4, 0, 0); },
         "write_qwen_batched_cached_step_mask requires a tensor"},
        {"batched_batch", [&] { write_qwen_batched_cached_step_mask(rows.tensor, s, 0, 0, 0, 0); },
         "write_qwen_batched_cached_step_mask requires positive batch size"},
        {"batched_steps", [&] { write_qwen_batched_cached_step_mask(rows.tensor, s, 2, 0, 0, 0); },
         "write_qwen_batched_cached_step_mask requires positive step count"},
        {"batched_prefix", [&] { write_qwen_batched_cached_step_mask(rows.tensor, s, 2, 4, -1, 0); },
         "write_qwen_batched_cached_step_mask visible prefix is out of range"},
        {"batched_slot", [&] { write_qwen_batched_cached_step_mask(rows.tensor, s, 2, 4, 4, 4); },
         "write_qwen_batched_cached_step_mask current slot is out of range"},
        {"batched_small", [&] { write_qwen_batched_cached_step_mask(rows.tensor, s, 3, 4, 4, 0); },
         "write_qwen_batched_cached_step_mask requires an allocated F16 tensor of at least 24 bytes, got f16 of 16 bytes"},
    };
    for (const auto & c : refusals) EXPECT_EQ(error_message(c.f), c.message) << c.name;
    EXPECT_EQ(bits(row), cases[3].want) << "a refused write leaves the tensor";
}

// Plain build: logits of every step or of the last one only; converting the
// head's input to its own type adds no node, to F16 one.
TEST(AudioModulesQwenCausal, PlainBuildMatchesNumpy) {
    struct Case {
        const char * name;
        QwenHiddenOutputSteps steps;
        std::optional<dade_type> head_input;
        int64_t rows;
    };
    const Case cases[] = {
        {"all_steps", QwenHiddenOutputSteps::AllSteps, DADE_TYPE_F32, 6},
        {"last_step", QwenHiddenOutputSteps::LastStep, std::nullopt, 1},
        {"other_value_is_last", (QwenHiddenOutputSteps) 7, std::nullopt, 1},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        QwenCausalDecoderConfig cc = tiny_causal_config(c.steps);
        cc.logits_input_type = c.head_input;
        NamedGraph g;
        const QwenCausalDecoderWeights w = tiny_causal_weights(g, cc);
        const TensorValue x = g.seeded("x", {1, 6, 64}, 1.0f);
        const TensorValue pos = g.add("pos", {6}, iota(0, 6), DADE_TYPE_I32);
        const QwenCausalDecoderOutputs o = QwenCausalDecoderModule(cc).build(g.t.build, x, pos, w);
        EXPECT_EQ(o.logits.shape.to_string(), "[1, " + std::to_string(c.rows) + ", 97]");
        const int cpy_before = 0;
        const auto got = g.run({o.logits, o.normed});
        EXPECT_EQ(g.count_ops(DADE_OP_CPY), cpy_before) << "no conversion of the head's input";
        const auto want = numpy_decoder(
            g, "cfg = " + numpy_config(qwen_decoder_layer_config_from_stack(cc.stack), 2) + "\n" +
                   "h, ks, vs = q.stack(w['x'], w['pos'], w, cfg)\n"
                   "n, logits = q.head(h, w, cfg)\n"
                   "rows = " + std::to_string(c.rows) + "\n"
                   "r = np.concatenate([logits[:, -rows:].ravel(), n[:, -rows:].ravel()])\n");
        runtime_test::expect_close(concat(got), want, 1e-4);
    }
    QwenCausalDecoderConfig cc = tiny_causal_config();
    cc.logits_input_type = DADE_TYPE_F16;
    NamedGraph g;
    const QwenCausalDecoderWeights w = tiny_causal_weights(g, cc);
    const TensorValue x = g.seeded("x", {1, 2, 64}, 1.0f);
    const TensorValue pos = g.add("pos", {2}, iota(0, 2), DADE_TYPE_I32);
    const QwenCausalDecoderOutputs o = QwenCausalDecoderModule(cc).build(g.t.build, x, pos, w);
    EXPECT_EQ(o.normed.type, DADE_TYPE_F32);
    dade_build_forward_expand(g.graph, o.logits.tensor);
    EXPECT_EQ(g.count_ops(DADE_OP_CPY), 1);
}

// One decode step over caches the build made: earlier steps are imported
// after allocation (five valid steps), the step writes its slot and attends
// over the slots its mask opens; single (slot 5) and batched (rows 5 and
// 8 + 3, row 1 seeing slots 0..3 only). The cache's export after the step
// holds numpy's scattered rows.
TEST(AudioModulesQwenCausal, StaticCacheStepMatchesNumpy) {
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched" : "single");
        const QwenCausalDecoderConfig cc = tiny_causal_config();
        const int64_t B = batched ? 2 : 1, C = 8, W = 32, valid = 5;
        const std::vector<int64_t> open = batched ? std::vector<int64_t>{5, 3} : std::vector<int64_t>{5};
        NamedGraph g;
        const QwenCausalDecoderWeights w = tiny_causal_weights(g, cc);
        const TensorValue x = g.seeded("x", {B, 1, 64}, 1.0f);
        std::vector<float> pos(open.begin(), open.end()), rows;
        for (int64_t b = 0; b < B; b++) rows.push_back((float) (b * C + open[(size_t) b]));
        const TensorValue p = g.add("pos", {B}, pos, DADE_TYPE_I32);
        const TensorValue slot = g.add("slot", {B}, rows, DADE_TYPE_I32);
        const TensorValue mask = g.add("mask", {B, 1, 1, C},
                                       mask_values(B, 1, C, [&](int64_t b, int64_t, int64_t s) {
                                           return s <= open[(size_t) b];
                                       }),
                                       DADE_TYPE_F16);
        // The cache contents before the step, for numpy: five imported
        // steps per row, zeros after them.
        std::vector<std::vector<float>> imported;
        for (int i = 0; i < 4; i++) {
            std::vector<float> full((size_t) (B * C * W), 0.0f);
            const std::vector<float> v = module_test::random_values((size_t) (B * valid * W), 200u + (uint32_t) i);
            for (int64_t b = 0; b < B; b++)
                std::copy(v.begin() + b * valid * W, v.begin() + (b + 1) * valid * W, full.begin() + b * C * W);
            g.add("cache." + std::to_string(i), {B, C, 2, 16}, full);
            imported.push_back(v);
        }
        const QwenCausalDecoderModule m(cc);
        std::vector<float> got_logits;
        std::vector<std::vector<float>> exported;  // per layer: keys, then values
        if (batched) {
            auto o = m.build_static_cache_tail_batched(g.t.build, g.graph, x, p, w, C, mask, slot);
            EXPECT_EQ(o.cache.batch_size(), 2);
            EXPECT_EQ(o.cache.cache_steps(), C);
            engine::runtime::TransformerBatchedKVState st;
            st.batch_size = B;
            st.current_end = valid;
            for (int i = 0; i < 2; i++) st.layers.push_back({valid, imported[2 * i], imported[2 * i + 1]});
            got_logits = g.run({o.logits}, [&] { o.cache.import_state(st); })[0];
            o.cache.advance_after_direct_append(1);
            for (const auto & l : o.cache.export_state().layers) {
                exported.push_back(l.keys);
                exported.push_back(l.values);
            }
        } else {
            auto o = m.build_static_cache_tail(g.t.build, g.graph, x, p, w, C, mask, slot);
            EXPECT_EQ(o.cache.cache_steps(), C);
            engine::runtime::TransformerKVState st;
            st.current_end = valid;
            for (int i = 0; i < 2; i++) st.layers.push_back({valid, imported[2 * i], imported[2 * i + 1]});
            got_logits = g.run({o.logits}, [&] { o.cache.import_state(st); })[0];
            o.cache.advance_after_direct_append(1);
            EXPECT_EQ(o.cache.valid_steps(), 6);
            for (const auto & l : o.cache.export_state().layers) {
                exported.push_back(l.keys);
                exported.push_back(l.values);
            }
        }
        const std::string pos_expr = batched ? "w['pos'].reshape(-1, 1)" : "w['pos']";
        const auto want = numpy_decoder(
            g, "cfg = " + numpy_config(qwen_decoder_layer_config_from_stack(cc.stack), 2) + "\n" +
                   "caches = [(w['cache.%d' % (2 * i)], w['cache.%d' % (2 * i + 1)]) for i in range(2)]\n"
                   "rows = w['slot'].astype(int)\n"
                   "h, n, logits, written = q.decoder_step(w['x'], " + pos_expr + ", w, cfg, caches, rows, w['mask'])\n"
                   "r = np.concatenate([logits.ravel()] + [a[:, :6].ravel() for kv in written for a in kv])\n");
        ASSERT_EQ(want.size(), got_logits.size() + 4 * (size_t) (B * 6 * W));
        runtime_test::expect_close(got_logits, std::vector<double>(want.begin(), want.begin() + kVocab * B), 1e-4);
        // Six steps exported per row and layer: the five imported and the
        // new one (row 1 of the batch wrote its slot 3; its slot 5 was never
        // written and holds the zeroed buffer's zeros).
        runtime_test::expect_close(concat(exported), std::vector<double>(want.begin() + kVocab * B, want.end()), 1e-4);
    }
}

TEST(AudioModulesQwenCausal, Refusals) {
    NamedGraph g;
    ModuleBuildContext & ctx = g.t.build;
    const QwenCausalDecoderConfig cc = tiny_causal_config();
    const QwenCausalDecoderWeights w = tiny_causal_weights(g, cc);
    const auto f32 = [&](std::initializer_list<int64_t> d, dade_type t = DADE_TYPE_F32) {
        return make_tensor(ctx, t, TensorShape::from_dims(d));
    };
    const TensorValue x1 = f32({1, 1, 64}), x2 = f32({1, 2, 64}), pos1 = f32({1}, DADE_TYPE_I32);
    const TensorValue mask = f32({1, 1, 1, 8}, DADE_TYPE_F16), slot = f32({1}, DADE_TYPE_I32);
    const QwenCausalDecoderModule m(cc);
    const QwenDecoderHiddenModule h({cc.stack, cc.output_steps, DADE_TYPE_F32});
    const QwenDecoderHiddenWeights hw{w.layers, w.norm};
    const QwenDecoderHiddenWeights one{{w.layers[0]}, w.norm};
    const auto with = [&](auto edit) {
        QwenCausalDecoderConfig c = cc;
        edit(c);
        return c;
    };
    struct Case {
        const char * name;
        runtime_test::table_fn<void()> f;
        std::string message;
    };
    const Case cases[] = {
        {"causal_sizes", [&] { QwenCausalDecoderModule(with([](auto & c) { c.logits_size = 0; c.stack.layers = 0; })); },
         "QwenCausalDecoderConfig requires positive hidden and logits sizes"},
        {"causal_layers", [&] { QwenCausalDecoderModule(with([](auto & c) { c.stack.layers = 0; })); },
         "QwenCausalDecoderConfig requires a positive layer count"},
        {"causal_cache", [&] { QwenCausalDecoderModule(with([](auto & c) { c.static_cache_type = DADE_TYPE_Q8_0; })); },
         "QwenCausalDecoderConfig static cache type must be f32, f16, or bf16"},
        {"hidden_size", [&] { QwenDecoderHiddenModule({with([](auto & c) { c.stack.hidden_size = 0; }).stack}); },
         "QwenDecoderHiddenConfig requires positive hidden size"},
        {"hidden_layers", [&] { QwenDecoderHiddenModule({with([](auto & c) { c.stack.layers = 0; }).stack}); },
         "QwenDecoderHiddenConfig requires a positive layer count"},
        {"hidden_cache", [&] { QwenDecoderHiddenModule({cc.stack, QwenHiddenOutputSteps::LastStep, DADE_TYPE_I32}); },
         "QwenDecoderHiddenConfig static cache type must be f32, f16, or bf16"},
        {"hidden_input", [&] { h.build(ctx, f32({2, 64}), pos1, hw); },
         "QwenDecoderHiddenModule input shape must be [batch, steps, hidden]"},
        {"causal_input", [&] { m.build(ctx, f32({1, 2, 32}), pos1, w); },
         "QwenCausalDecoderModule input shape must be [batch, steps, hidden]"},
        {"tail_graph", [&] { h.build_static_cache_tail(ctx, nullptr, x2, pos1, hw, 0, mask, slot); },
         "QwenDecoderHiddenModule static-cache build requires a graph"},
        {"tail_steps", [&] { h.build_static_cache_tail(ctx, g.graph, x2, pos1, hw, 0, mask, slot); },
         "QwenDecoderHiddenModule static-cache build requires positive step count"},
        {"tail_input", [&] { h.build_static_cache_tail(ctx, g.graph, f32({1, 1, 32}), pos1, hw, 8, mask, slot); },
         "QwenDecoderHiddenModule static-cache input shape must be [batch, steps, hidden]"},
        {"tail_tokens", [&] { h.build_static_cache_tail(ctx, g.graph, x2, pos1, one, 8, mask, slot); },
         "QwenDecoderHiddenModule static-cache build currently supports single-token decode"},
        {"tail_weights", [&] { h.build_static_cache_tail(ctx, g.graph, x1, pos1, one, 8, mask, slot); },
         "QwenDecoderHiddenWeights layer count does not match config"},
        {"batched_graph", [&] { h.build_static_cache_tail_batched(ctx, nullptr, x2, pos1, hw, 0, mask, slot); },
         "QwenDecoderHiddenModule batched static-cache build requires a graph"},
        {"batched_steps", [&] { h.build_static_cache_tail_batched(ctx, g.graph, x2, pos1, hw, 0, mask, slot); },
         "QwenDecoderHiddenModule batched static-cache build requires positive step count"},
        {"batched_input", [&] { h.build_static_cache_tail_batched(ctx, g.graph, x2, pos1, one, 8, mask, slot); },
         "QwenDecoderHiddenModule batched static-cache input shape must be [batch, 1, hidden]"},
        {"batched_weights", [&] { h.build_static_cache_tail_batched(ctx, g.graph, x1, pos1, one, 8, mask, slot); },
         "QwenDecoderHiddenWeights layer count does not match config"},
        {"causal_tail_graph", [&] { m.build_static_cache_tail(ctx, nullptr, x2, pos1, w, 0, mask, slot); },
         "QwenCausalDecoderModule static-cache build requires a graph"},
        {"causal_tail_steps", [&] { m.build_static_cache_tail(ctx, g.graph, x2, pos1, w, -1, mask, slot); },
         "QwenCausalDecoderModule static-cache build requires positive step count"},
        {"causal_tail_input", [&] { m.build_static_cache_tail(ctx, g.graph, f32({1, 1, 32}), pos1, w, 8, mask, slot); },
         "QwenCausalDecoderModule static-cache input shape must be [batch, steps, hidden]"},
        {"causal_tail_tokens", [&] { m.build_static_cache_tail(ctx, g.graph, x2, pos1, w, 8, mask, slot); },
         "QwenCausalDecoderModule static-cache build currently supports single-token decode"},
        {"causal_batched_graph", [&] { m.build_static_cache_tail_batched(ctx, nullptr, x2, pos1, w, 0, mask, slot); },
         "QwenCausalDecoderModule batched static-cache build requires a graph"},
        {"causal_batched_steps", [&] { m.build_static_cache_tail_batched(ctx, g.graph, x2, pos1, w, 0, mask, slot); },
         "QwenCausalDecoderModule batched static-cache build requires positive step count"},
        {"causal_batched_input", [&] { m.build_static_cache_tail_batched(ctx, g.graph, x2, pos1, w, 8, mask, slot); },
         "QwenCausalDecoderModule batched static-cache input shape must be [batch, 1, hidden]"},
    };
    for (const auto & c : cases) EXPECT_EQ(error_message(c.f), c.message) << c.name;
}

}  // namespace test_modules_qwen_causal
