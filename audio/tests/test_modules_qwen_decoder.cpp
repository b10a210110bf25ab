// The Qwen decoder layer, stack and static-cache builds on the CPU backend
// against the numpy decoder tests/reference/qwen_decoder_ref.py (written
// apart from the C++, float64): a two-layer stack over 7 positions for
// every prefill kernel, prefix and layout equivalences, the cache writes and
// the attention over exactly the written slots, the cast points (the layer
// output bit-exact against numpy's float16 and bfloat16 rounding), the
// graphs' node counts and every refusal in its order.
#include <gtest/gtest.h>

#include <algorithm>

#include "qwen_decoder_fixture.h"
#include "table_fn.h"

namespace test_modules_qwen_decoder {

using namespace qwen_test;
using audio_test::error_message;
using CastPoint = bool QwenDecoderActivationCastPolicy::*;

namespace {

constexpr double kTol = 1e-4;

void expect_near_rel(const std::vector<float> & got, const std::vector<double> & want, double tol) {
    runtime_test::expect_close(got, want, tol);
}

std::vector<double> to_double(const std::vector<float> & v) { return {v.begin(), v.end()}; }

double max_abs_diff(const std::vector<float> & a, const std::vector<double> & b) {
    double m = 0.0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

std::vector<float> causal(int64_t B, int64_t T, int64_t S) {
    return mask_values(B, T, S, [&](int64_t, int64_t t, int64_t s) { return s <= t + (S - T); });
}

// hidden then every layer's keys and values, flat.
std::vector<TensorValue> stack_outputs(const QwenDecoderStackOutputs & o) {
    std::vector<TensorValue> v{o.hidden};
    for (const auto & l : o.state.layers) {
        v.push_back(*l.key);
        v.push_back(*l.value);
    }
    return v;
}

const char * kStackOutputs = "r = np.concatenate([h.ravel()] + [a.ravel() for kv in zip(ks, vs) for a in kv])\n";

}  // namespace

// The decisive comparison: two layers over 7 positions, every prefill
// kernel; the returned keys and values are the 7 new steps only.
TEST(AudioModulesQwenDecoder, StackMatchesNumpy) {
    struct Case {
        const char * name;
        QwenAttentionKernel kernel;
        bool mask;
        int flash_nodes;
    };
    const Case cases[] = {
        {"eager_causal_no_mask", QwenAttentionKernel::FlashGrouped, false, 0},
        {"eager_mask", QwenAttentionKernel::Eager, true, 0},
        {"flash_grouped", QwenAttentionKernel::FlashGrouped, true, 2},
        {"flash_direct", QwenAttentionKernel::FlashDirect, true, 2},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        QwenDecoderStackConfig sc = tiny_stack_config();
        sc.prefill_attention = c.kernel;
        NamedGraph g;
        const QwenDecoderStackWeights w = tiny_stack_weights(g, sc);
        const TensorValue x = g.seeded("x", {1, 7, 64}, 1.0f);
        const TensorValue pos = g.add("pos", {7}, iota(2, 7), DADE_TYPE_I32);
        std::optional<TensorValue> mask;
        if (c.mask) mask = g.add("mask", {1, 1, 7, 7}, causal(1, 7, 7), DADE_TYPE_F16);
        const QwenDecoderStackOutputs o = QwenDecoderStackModule(sc).build(g.t.build, x, pos, w, std::nullopt, mask);
        ASSERT_EQ(o.state.layers.size(), 2u);
        EXPECT_EQ(o.state.layers[1].key->shape.to_string(), "[1, 7, 2, 16]");
        const auto got = concat(g.run(stack_outputs(o)));
        EXPECT_EQ(g.count_ops(DADE_OP_FLASH_ATTN_EXT), c.flash_nodes);
        EXPECT_EQ(g.count_ops(DADE_OP_DIAG_MASK_INF), c.mask ? 0 : 2);
        const auto want = numpy_decoder(
            g, "cfg = " + numpy_config(qwen_decoder_layer_config_from_stack(sc), 2) + "\n" +
                   "h, ks, vs = q.stack(w['x'], w['pos'], w, cfg, None, " + (c.mask ? "w['mask']" : "None") + ")\n" +
                   kStackOutputs);
        expect_near_rel(got, want, kTol);
    }
}

// Packed QKV equals the separate projections and the three MLP layouts give
// one output (batch 2, so rows of both sequences are compared).
TEST(AudioModulesQwenDecoder, LayoutsAgree) {
    struct Case {
        const char * name;
        QwenQkvLayout qkv;
        QwenMlpLayout mlp;
        dade_op fused;
    };
    const Case cases[] = {
        {"separate", QwenQkvLayout::Separate, QwenMlpLayout::Separate, DADE_OP_COUNT},
        {"packed_qkv", QwenQkvLayout::Packed, QwenMlpLayout::Separate, DADE_OP_COUNT},
        {"separate_fused", QwenQkvLayout::Separate, QwenMlpLayout::SeparateFused, DADE_OP_GLU},
        {"packed_gate_up", QwenQkvLayout::Packed, QwenMlpLayout::PackedGateUp, DADE_OP_GLU},
    };
    std::vector<float> first;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        QwenDecoderStackConfig sc = tiny_stack_config();
        sc.qkv_layout = c.qkv;
        sc.mlp_layout = c.mlp;
        NamedGraph g;
        const QwenDecoderStackWeights w = tiny_stack_weights(g, sc);
        const TensorValue x = g.seeded("x", {2, 5, 64}, 1.0f);
        const TensorValue pos = g.add("pos", {5}, iota(0, 5), DADE_TYPE_I32);
        const auto got = concat(g.run(stack_outputs(QwenDecoderStackModule(sc).build(g.t.build, x, pos, w))));
        if (c.fused != DADE_OP_COUNT) {
            EXPECT_EQ(g.count_ops(c.fused), 2) << "one SwiGLU node per layer";
        }
        if (first.empty()) {
            first = got;
        } else {
            runtime_test::expect_close(got, to_double(first), 1e-5);
        }
    }
}

// Three steps, then four more behind their keys and values, equal seven at
// once; an F16 prefix is converted to the new keys' type (one conversion
// node per prefix tensor), an F32 one is not. Without a mask every prefix
// step stays visible.
TEST(AudioModulesQwenDecoder, PrefixThenNewStepsEqualsWhole) {
    const QwenDecoderStackConfig base = tiny_stack_config();
    NamedGraph whole;
    {
        const QwenDecoderStackWeights w = tiny_stack_weights(whole, base);
        const TensorValue x = whole.seeded("x", {1, 7, 64}, 1.0f);
        const TensorValue pos = whole.add("pos", {7}, iota(0, 7), DADE_TYPE_I32);
        (void) w;
        (void) x;
        (void) pos;
    }
    const std::vector<float> & x_all = whole.data_of("x");
    const auto run_stack = [&](NamedGraph & g, const QwenDecoderStackConfig & sc, int64_t first, int64_t n,
                               const std::vector<std::vector<float>> * prefix, dade_type prefix_type, bool mask) {
        const QwenDecoderStackWeights w = tiny_stack_weights(g, sc);
        const TensorValue x =
            g.add("x", {1, n, 64}, std::vector<float>(x_all.begin() + first * 64, x_all.begin() + (first + n) * 64));
        const TensorValue pos = g.add("pos", {n}, iota(first, n), DADE_TYPE_I32);
        std::optional<QwenDecoderStackState> state;
        if (prefix) {
            state.emplace();
            for (int i = 0; i < 2; i++) {
                const std::string l = "prefix." + std::to_string(i) + ".";
                state->layers.push_back({g.add(l + "key", {1, first, 2, 16}, (*prefix)[1 + 2 * i], prefix_type),
                                         g.add(l + "value", {1, first, 2, 16}, (*prefix)[2 + 2 * i], prefix_type)});
            }
        }
        std::optional<TensorValue> m;
        if (mask) m = g.add("mask", {1, 1, n, first + n}, causal(1, n, first + n), DADE_TYPE_F16);
        return g.run(stack_outputs(QwenDecoderStackModule(sc).build(g.t.build, x, pos, w, state, m)));
    };
    NamedGraph g7, g3;
    const auto all = run_stack(g7, base, 0, 7, nullptr, DADE_TYPE_F32, true);
    const auto head = run_stack(g3, base, 0, 3, nullptr, DADE_TYPE_F32, true);
    const std::vector<float> tail_want(all[0].begin() + 3 * 64, all[0].end());

    struct Case {
        const char * name;
        QwenAttentionKernel kernel;
        uint32_t prefix_flash;
        dade_type prefix_type;
        bool mask;
        int flash_nodes;
    };
    const Case cases[] = {
        {"eager_mask", QwenAttentionKernel::Eager, 0, DADE_TYPE_F32, true, 0},
        {"eager_no_mask", QwenAttentionKernel::Eager, 0, DADE_TYPE_F32, false, 0},
        {"grouped_falls_back", QwenAttentionKernel::FlashGrouped, 0, DADE_TYPE_F32, true, 0},
        {"direct_without_prefix_flash", QwenAttentionKernel::FlashDirect, 0, DADE_TYPE_F32, true, 0},
        {"direct_prefix_flash", QwenAttentionKernel::FlashDirect, 1, DADE_TYPE_F32, true, 2},
        {"f16_prefix", QwenAttentionKernel::Eager, 0, DADE_TYPE_F16, true, 0},
        {"f16_prefix_no_mask", QwenAttentionKernel::FlashDirect, 1, DADE_TYPE_F16, false, 0},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        QwenDecoderStackConfig sc = base;
        sc.prefill_attention = c.kernel;
        sc.prefix_flash_attention = c.prefix_flash;
        NamedGraph g;
        const auto got = run_stack(g, sc, 3, 4, &head, c.prefix_type, c.mask);
        EXPECT_EQ(g.count_ops(DADE_OP_FLASH_ATTN_EXT), c.flash_nodes);
        // Keys and values are the four new steps: the whole run's rows 3..6.
        for (size_t i = 1; i < all.size(); i++) {
            const std::vector<float> new_rows(all[i].begin() + 3 * 32, all[i].end());
            EXPECT_EQ(got[i].size(), new_rows.size());
            if (c.prefix_type == DADE_TYPE_F32) runtime_test::expect_close(got[i], to_double(new_rows), 1e-5);
        }
        int conversions = 0;
        for (int i = 0; i < dade_graph_n_nodes(g.graph); i++) {
            const dade_tensor * n = dade_graph_node(g.graph, i);
            for (const auto & t : g.tensors) {
                conversions += n->op == DADE_OP_CPY && n->src[0] == t.value.tensor && t.name.rfind("prefix.", 0) == 0;
            }
        }
        if (c.prefix_type == DADE_TYPE_F32) {
            EXPECT_EQ(conversions, 0);
            runtime_test::expect_close(got[0], to_double(tail_want), 1e-5);
        } else {
            EXPECT_EQ(conversions, 4) << "each F16 prefix tensor converted once";
            const auto want = numpy_decoder(
                g, "cfg = " + numpy_config(qwen_decoder_layer_config_from_stack(sc), 2) + "\n" +
                       "pre = [(w['prefix.%d.key' % i], w['prefix.%d.value' % i]) for i in range(2)]\n"
                       "h, ks, vs = q.stack(w['x'], w['pos'], w, cfg, pre, " + (c.mask ? "w['mask']" : "None") +
                       ")\n" + kStackOutputs);
            expect_near_rel(concat(got), want, kTol);
        }
    }
}

// Static-cache builds: the rows land where numpy's scatter puts them, the
// rest of the cache keeps its contents, and the attention sees exactly the
// slots the mask opens (the closed ones hold large values that would show).
TEST(AudioModulesQwenDecoder, StaticCacheBuildsMatchNumpy) {
    enum class Build { tail, block, batched };
    struct Case {
        const char * name;
        Build build;
        QwenStaticCacheUpdate update;
        QwenAttentionKernel kernel;
        int64_t batch, capacity;
        std::vector<float> positions;
        std::vector<int64_t> rows;  // flat cache rows written
        std::vector<int64_t> open;  // per batch row: slots [0, open] visible (per query for blocks)
        dade_type cache_type = DADE_TYPE_F32;
    };
    using K = QwenAttentionKernel;
    using U = QwenStaticCacheUpdate;
    const std::vector<Case> cases = {
        {"tail_direct_eager", Build::tail, U::DirectSetRows, K::Eager, 1, 8, {5}, {5}, {5}},
        {"tail_direct_grouped", Build::tail, U::DirectSetRows, K::FlashGrouped, 1, 8, {5}, {5}, {5}},
        {"tail_direct_direct", Build::tail, U::DirectSetRows, K::FlashDirect, 1, 8, {5}, {5}, {5}},
        {"tail_direct_per_head", Build::tail, U::DirectSetRows, K::GroupedQueryHeads, 1, 8, {5}, {5}, {5}},
        {"tail_view_copy", Build::tail, U::ViewCopy, K::FlashGrouped, 1, 6, {5}, {5}, {5}},
        {"block", Build::block, U::DirectSetRows, K::FlashGrouped, 1, 8, {3, 4, 5}, {3, 4, 5}, {3}},
        {"block_eager", Build::block, U::DirectSetRows, K::Eager, 1, 8, {3, 4, 5}, {3, 4, 5}, {3}},
        {"batched_rows", Build::batched, U::DirectSetRows, K::FlashGrouped, 2, 8, {5, 3}, {5, 8 + 3}, {5, 3}},
        {"batched_rows_per_head", Build::batched, U::DirectSetRows, K::GroupedQueryHeads, 2, 8, {5, 3}, {5, 11}, {5, 3}},
        {"batched_one_position", Build::batched, U::DirectSetRows, K::FlashDirect, 2, 8, {4}, {4, 8 + 4}, {4, 4}},
        {"tail_f16_cache", Build::tail, U::DirectSetRows, K::FlashGrouped, 1, 8, {5}, {5}, {5}, DADE_TYPE_F16},
        {"block_bf16_cache", Build::block, U::DirectSetRows, K::Eager, 1, 8, {2, 3}, {2, 3}, {2}, DADE_TYPE_BF16},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        QwenDecoderLayerConfig lc = tiny_layer_config();
        lc.static_cache_update = c.update;
        lc.decode_attention = c.kernel;
        lc.grouped_query_min_steps = 4;
        lc.mixed_precision_cache = c.cache_type == DADE_TYPE_F32 ? 0 : 1;
        const int64_t B = c.build == Build::batched ? c.batch : 1;
        const int64_t T = c.build == Build::block ? (int64_t) c.positions.size() : 1;
        const int64_t C = c.capacity;
        NamedGraph g;
        const QwenDecoderLayerWeights w = tiny_layer_weights(g, lc, 0);
        const TensorValue x = g.seeded("x", {B, T, 64}, 1.0f);
        const TensorValue pos = g.add("pos", {(int64_t) c.positions.size()}, c.positions, DADE_TYPE_I32);
        // Earlier steps hold seeded values; slots past them hold 30s.
        std::vector<float> kc = module_test::random_values((size_t) (B * C * 32), 91);
        std::vector<float> vc = module_test::random_values((size_t) (B * C * 32), 92);
        const auto visible = [&](int64_t b, int64_t t, int64_t s) {
            return s <= c.open[(size_t) b] + (c.build == Build::block ? t : 0);
        };
        for (int64_t b = 0; b < B; b++)
            for (int64_t s = 0; s < C; s++)
                if (!visible(b, T - 1, s))
                    for (int64_t e = 0; e < 32; e++) kc[(size_t) ((b * C + s) * 32 + e)] = vc[(size_t) ((b * C + s) * 32 + e)] = 30.0f;
        const TensorValue key_cache = g.add("kc", {B, C, 2, 16}, kc, c.cache_type);
        const TensorValue value_cache = g.add("vc", {B, C, 2, 16}, vc, c.cache_type);
        const TensorValue mask = g.add("mask", {B, 1, T, C}, mask_values(B, T, C, visible), DADE_TYPE_F16);
        std::optional<TensorValue> slot;
        std::vector<float> slot_values(c.rows.begin(), c.rows.end());
        if (c.update == U::DirectSetRows) slot = g.add("slot", {(int64_t) c.rows.size()}, slot_values, DADE_TYPE_I32);
        const QwenDecoderLayerModule layer(lc);
        QwenDecoderLayerOutputs o;
        ModuleBuildContext & ctx = g.t.build;
        if (c.build == Build::tail) {
            o = layer.build_with_static_cache_tail(ctx, g.graph, x, pos, w, key_cache, value_cache, slot, mask);
        } else if (c.build == Build::block) {
            o = layer.build_with_static_cache_block(ctx, g.graph, x, pos, w, key_cache, value_cache, slot, mask);
        } else {
            o = layer.build_with_static_cache_tail_batched(ctx, g.graph, x, pos, w, key_cache, value_cache, *slot, mask);
        }
        EXPECT_EQ(o.key.shape.to_string(), c.update == U::ViewCopy ? "[1, 1, 2, 16]" : "[" + std::to_string(B) + ", " +
                                                                     std::to_string(T) + ", 2, 16]");
        const auto got = g.run({o.hidden, o.key, o.value});
        const std::vector<float> k_after = read_tensor_float(key_cache.tensor);
        const std::vector<float> v_after = read_tensor_float(value_cache.tensor);
        const bool per_head = c.kernel == K::GroupedQueryHeads;
        EXPECT_EQ(g.count_ops(DADE_OP_REPEAT), per_head || c.kernel != K::Eager ? 0 : 2);
        std::string pos_expr = "w['pos']";
        if (c.build == Build::batched && c.positions.size() > 1) pos_expr = "w['pos'].reshape(-1, 1)";
        const std::string dt = c.cache_type == DADE_TYPE_F16 ? "'f16'" : c.cache_type == DADE_TYPE_BF16 ? "'bf16'" : "None";
        const auto want = numpy_decoder(
            g, "cfg = " + numpy_config(lc, 1) + "\n" + "rows = [" + [&] {
                std::string s;
                for (int64_t r : c.rows) s += std::to_string(r) + ",";
                return s;
            }() + "]\n" +
                   "h, K, V = q.cached_step(w['x'], " + pos_expr +
                   ", q.layer_weights(w, 0), cfg, w['kc'], w['vc'], rows, w['mask'], " + dt + ")\n" +
                   "r = np.concatenate([h.ravel(), K.ravel(), V.ravel()])\n");
        // A product over a BF16 cache takes its other operand in BF16 too
        // (the library's mixed products), so the hidden rows of that case
        // are compared at bfloat16's precision; the cache rows always at kTol.
        const size_t n_hidden = got[0].size();
        expect_near_rel(got[0], std::vector<double>(want.begin(), want.begin() + (long) n_hidden),
                        c.cache_type == DADE_TYPE_BF16 ? 1e-2 : kTol);
        expect_near_rel(concat({k_after, v_after}), std::vector<double>(want.begin() + (long) n_hidden, want.end()),
                        kTol);
        // The returned keys and values are the new rows (the written slot's
        // view for ViewCopy), as the cache holds them.
        for (size_t j = 0; j < c.rows.size(); j++) {
            for (int e = 0; e < 32; e++) {
                const size_t at = (size_t) (c.rows[j] * 32 + e);
                EXPECT_EQ(k_after[at], c.cache_type == DADE_TYPE_F32 ? got[1][j * 32 + e] : k_after[at]);
            }
        }
    }
}

// The cache cast point of the static-cache builds: the keys and values read
// from the cache are rounded to float16 before attention, as numpy's
// decoder does at that point (and the rounding shows in the output).
TEST(AudioModulesQwenDecoder, CacheCastPointRoundsTheCache) {
    QwenDecoderLayerConfig lc = tiny_layer_config();
    lc.static_cache_update = QwenStaticCacheUpdate::DirectSetRows;
    lc.activation_cast.enabled = true;
    lc.activation_cast.dtype = DADE_TYPE_F16;
    lc.activation_cast.after_cache_update = true;
    NamedGraph g;
    const QwenDecoderLayerWeights w = tiny_layer_weights(g, lc, 0);
    const TensorValue x = g.seeded("x", {1, 1, 64}, 1.0f);
    const TensorValue pos = g.add("pos", {1}, {5}, DADE_TYPE_I32);
    const TensorValue kc = g.add("kc", {1, 8, 2, 16}, module_test::random_values(256, 91));
    const TensorValue vc = g.add("vc", {1, 8, 2, 16}, module_test::random_values(256, 92));
    const TensorValue mask =
        g.add("mask", {1, 1, 1, 8}, mask_values(1, 1, 8, [](int64_t, int64_t, int64_t s) { return s <= 5; }),
              DADE_TYPE_F16);
    const TensorValue slot = g.add("slot", {1}, {5}, DADE_TYPE_I32);
    const auto o = QwenDecoderLayerModule(lc).build_with_static_cache_tail(g.t.build, g.graph, x, pos, w, kc, vc, slot,
                                                                          mask);
    const auto got = g.run({o.hidden})[0];
    const std::string step = "q.cached_step(w['x'], w['pos'], q.layer_weights(w, 0), c, w['kc'], w['vc'], [5], w['mask'])[0]";
    const auto both = numpy_decoder(
        g, "c0 = " + numpy_config(lc, 1) + "\nc1 = " +
               numpy_config(lc, 1, "{'dtype': 'f16', 'points': ['after_cache_update']}") +
               "\nr = np.concatenate([" + step + ".ravel() for c in (c0, c1)])\n");
    const std::vector<double> unrounded(both.begin(), both.begin() + 64), rounded(both.begin() + 64, both.end());
    EXPECT_GT(max_abs_diff(got, unrounded), 1e-4);
    runtime_test::expect_close(got, rounded, kTol);
}

// Refusals, each with its message, in the order the checks run.
TEST(AudioModulesQwenDecoder, Refusals) {
    struct Case {
        const char * name;
        runtime_test::table_fn<void()> f;
        std::string message;
    };
    const auto with = [](auto edit) {
        QwenDecoderLayerConfig c = tiny_layer_config();
        edit(c);
        return c;
    };
    NamedGraph g;
    ModuleBuildContext & ctx = g.t.build;
    const QwenDecoderLayerConfig lc = tiny_layer_config();
    const QwenDecoderLayerWeights w = tiny_layer_weights(g, lc, 0);
    QwenDecoderLayerWeights no_packed = w;
    no_packed.self_attention.qkv_weight.reset();
    no_packed.mlp.gate_up_proj.reset();
    const auto f32 = [&](std::initializer_list<int64_t> d, dade_type t = DADE_TYPE_F32) {
        return make_tensor(ctx, t, TensorShape::from_dims(d));
    };
    const TensorValue x7 = f32({1, 7, 64}), x1 = f32({1, 1, 64}), x2 = f32({2, 1, 64});
    const TensorValue pos7 = f32({7}, DADE_TYPE_I32), pos1 = f32({1}, DADE_TYPE_I32);
    const TensorValue kc = f32({1, 8, 2, 16}), kc2 = f32({2, 8, 2, 16});
    const TensorValue m1 = f32({1, 1, 1, 8}, DADE_TYPE_F16), m7 = f32({1, 1, 7, 8}, DADE_TYPE_F16);
    const TensorValue slot1 = f32({1}, DADE_TYPE_I32), slot2 = f32({2}, DADE_TYPE_I32);
    const QwenDecoderLayerModule layer(lc);
    const auto direct = with([](auto & c) { c.static_cache_update = QwenStaticCacheUpdate::DirectSetRows; });
    const QwenDecoderLayerModule direct_layer(direct);
    QwenDecoderStackConfig two = tiny_stack_config();
    const QwenDecoderStackWeights one_layer{{w}};
    const std::vector<Case> cases = {
        // Construction, in the order of the checks.
        {"heads", [&] { QwenDecoderLayerModule(with([](auto & c) { c.num_attention_heads = 0; c.hidden_size = 0; })); },
         "QwenDecoderLayerConfig attention dimensions must be positive"},
        {"head_dim", [&] { QwenDecoderLayerModule(with([](auto & c) { c.head_dim = -1; })); },
         "QwenDecoderLayerConfig attention dimensions must be positive"},
        {"hidden", [&] { QwenDecoderLayerModule(with([](auto & c) { c.intermediate_size = 0; c.num_key_value_heads = 3; })); },
         "QwenDecoderLayerConfig hidden sizes must be positive"},
        {"groups", [&] { QwenDecoderLayerModule(with([](auto & c) { c.num_key_value_heads = 3; c.activation_cast.dtype = DADE_TYPE_Q8_0; c.activation_cast.enabled = true; })); },
         "QwenDecoderLayerConfig.num_attention_heads must be divisible by num_key_value_heads"},
        {"cast_type", [&] { QwenDecoderLayerModule(with([](auto & c) { c.activation_cast.enabled = true; c.activation_cast.dtype = DADE_TYPE_Q8_0; c.activation_cast.fused_bf16_rounding = true; })); },
         "QwenDecoderLayerConfig activation cast supports only f32, f16, and bf16"},
        {"cast_type_disabled", [&] { QwenDecoderLayerModule(with([](auto & c) { c.activation_cast.dtype = DADE_TYPE_Q8_0; })); },
         "(no exception)"},
        {"fused_f16_disabled", [&] { QwenDecoderLayerModule(with([](auto & c) { c.activation_cast.dtype = DADE_TYPE_F16; c.activation_cast.fused_bf16_rounding = true; })); },
         "QwenDecoderLayerConfig fused activation rounding requires bf16"},
        {"stack_layers", [&] { two.layers = 0; two.head_dim = 0; QwenDecoderStackModule{two}; },
         "QwenDecoderStackConfig.layers must be positive"},
        {"stack_layer_config", [&] { QwenDecoderStackConfig s = tiny_stack_config(); s.head_dim = 0; QwenDecoderStackModule{s}; },
         "QwenDecoderLayerConfig attention dimensions must be positive"},
        // Plain build.
        {"input_rank", [&] { layer.build(ctx, f32({7, 64}), pos7, w); }, "input rank mismatch: expected between 3 and 3, got 2"},
        {"input_width", [&] { layer.build(ctx, f32({1, 7, 32}), pos7, w); }, "input last dimension mismatch: expected 64, got 32"},
        {"prefix_pair", [&] { layer.build(ctx, x7, pos7, w, f32({1, 3, 2, 16}), std::nullopt); },
         "Qwen decoder layer requires both prefix_key and prefix_value or neither"},
        {"null_context", [&] { ModuleBuildContext none; layer.build(none, x7, pos7, w); }, "ModuleBuildContext.dade is null"},
        {"packed_qkv", [&] { QwenDecoderLayerModule(with([](auto & c) { c.qkv_layout = QwenQkvLayout::Packed; })).build(ctx, x7, pos7, no_packed); },
         "Qwen packed QKV layout requires self_attention.qkv_weight"},
        {"packed_gate_up", [&] { QwenDecoderLayerModule(with([](auto & c) { c.mlp_layout = QwenMlpLayout::PackedGateUp; })).build(ctx, x7, pos7, no_packed); },
         "QwenMLPWeights.gate_up_proj is required for packed gate/up mode"},
        {"positions_type", [&] { layer.build(ctx, x7, f32({7}), w); }, "RoPE positions must be DADE_TYPE_I32"},
        {"skip_rope_ignores_positions", [&] { QwenDecoderLayerModule(with([](auto & c) { c.skip_rope = 1; })).build(ctx, x7, f32({3}), w); },
         "(no exception)"},
        {"mask_shape", [&] { layer.build(ctx, x7, pos7, w, std::nullopt, std::nullopt, f32({1, 1, 7, 8}, DADE_TYPE_F16)); },
         "Qwen decoder attention mask must be a contiguous F16 or F32 [1 or 1, 1, 7, 7] tensor, got [1, 1, 7, 8] f16"},
        {"flash_mask_f32", [&] { QwenDecoderLayerModule(with([](auto & c) { c.prefill_attention = QwenAttentionKernel::FlashGrouped; })).build(ctx, x7, pos7, w, std::nullopt, std::nullopt, f32({1, 1, 7, 7})); },
         "Qwen decoder attention mask must be a contiguous F16 [1 or 1, 1, 7, 7] tensor, got [1, 1, 7, 7] f32"},
        // Stack.
        {"stack_weights", [&] { QwenDecoderStackModule(tiny_stack_config()).build(ctx, x7, pos7, one_layer); },
         "QwenDecoderStackWeights layer count does not match config.layers"},
        {"stack_state", [&] { QwenDecoderStackModule(tiny_stack_config(1)).build(ctx, x7, pos7, one_layer, QwenDecoderStackState{{{}, {}}}); },
         "QwenDecoderStackState layer count does not match config.layers"},
        // Static-cache builds.
        {"block_view_copy", [&] { layer.build_with_static_cache_block(ctx, g.graph, x7, pos7, w, kc, kc, slot1, m7); },
         "Qwen static-cache blocks require a single sequence and DirectSetRows"},
        {"block_batch", [&] { direct_layer.build_with_static_cache_block(ctx, g.graph, x2, pos1, w, kc2, kc2, slot2, m1); },
         "Qwen static-cache blocks require a single sequence and DirectSetRows"},
        {"direct_slot", [&] { direct_layer.build_with_static_cache_tail(ctx, g.graph, x1, pos1, w, kc, kc, std::nullopt, m1); },
         "Qwen decoder direct static-cache update requires cache_slot"},
        {"view_range_steps", [&] { layer.build_with_static_cache_tail(ctx, g.graph, x7, pos7, w, kc, kc, std::nullopt, m7); },
         "Qwen decoder cache view range is invalid"},
        {"view_range_heads", [&] { layer.build_with_static_cache_tail(ctx, g.graph, x1, pos1, w, f32({1, 8, 4, 8}), f32({1, 8, 4, 8}), std::nullopt, m1); },
         "Qwen decoder cache view range is invalid"},
        {"value_cache_shape", [&] { layer.build_with_static_cache_tail(ctx, g.graph, x1, pos1, w, kc, f32({1, 4, 2, 16}), std::nullopt, m1); },
         "value_cache shape mismatch: expected [1, 8, 2, 16], got [1, 4, 2, 16]"},
        {"tail_many_steps_direct", [&] { direct_layer.build_with_static_cache_tail(ctx, g.graph, x7, pos7, w, kc, kc, slot1, m7); },
         "row shape mismatch: expected [1, 1, 2, 16], got [1, 7, 2, 16]"},
        {"batched_steps", [&] { direct_layer.build_with_static_cache_tail_batched(ctx, g.graph, x7, pos7, w, kc, kc, slot1, m7); },
         "Qwen decoder batched static-cache update requires [batch, 1, hidden] input"},
        {"batched_view_copy", [&] { layer.build_with_static_cache_tail_batched(ctx, g.graph, x2, pos1, w, kc2, kc2, slot2, m1); },
         "Qwen decoder batched static-cache update supports only DirectSetRows"},
        {"batched_positions_len", [&] { direct_layer.build_with_static_cache_tail_batched(ctx, g.graph, x2, f32({3}, DADE_TYPE_I32), w, kc2, kc2, slot2, m1); },
         "Qwen decoder batched static-cache RoPE positions must be [1] or [batch]"},
        {"batched_positions_rank", [&] { direct_layer.build_with_static_cache_tail_batched(ctx, g.graph, x2, f32({2, 1}, DADE_TYPE_I32), w, kc2, kc2, slot2, m1); },
         "Qwen decoder batched static-cache RoPE positions must be [1] or [batch]"},
        {"static_f16_cache_mode0", [&] { direct_layer.build_with_static_cache_tail(ctx, g.graph, x1, pos1, w, f32({1, 8, 2, 16}, DADE_TYPE_F16), f32({1, 8, 2, 16}, DADE_TYPE_F16), slot1, m1); },
         "FastKVSetRowsModule requires f32 cache and row tensors"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(error_message(c.f), c.message) << c.name;
    }
}

// groups = 1 adds no repeat node; groups = 2 one per key and value tensor.
TEST(AudioModulesQwenDecoder, RepeatOnlyWithGrouping) {
    for (int64_t kv : {4, 2}) {
        QwenDecoderLayerConfig lc = tiny_layer_config();
        lc.num_key_value_heads = kv;
        NamedGraph g;
        const QwenDecoderLayerWeights w = tiny_layer_weights(g, lc, 0);
        const TensorValue x = g.seeded("x", {1, 5, 64}, 1.0f);
        const TensorValue pos = g.add("pos", {5}, iota(0, 5), DADE_TYPE_I32);
        const auto out = QwenDecoderLayerModule(lc).build(g.t.build, x, pos, w);
        const auto got = g.run({out.hidden});
        EXPECT_EQ(g.count_ops(DADE_OP_REPEAT), kv == 4 ? 0 : 2) << "kv heads " << kv;
        const auto want = numpy_decoder(g, "cfg = " + numpy_config(lc, 1) + "\n" +
                                               "r = q.layer(w['x'], w['pos'], q.layer_weights(w, 0), cfg)[0]\n");
        expect_near_rel(got[0], want, kTol);
    }
}

// The cast points. The layer output, rounded at after_layer, equals numpy's
// rounding of the unrounded output bit for bit (float16, bfloat16 through
// two casts and through the one rounding node); each inner point moves the
// output to the numpy decoder's rounding at that point.
TEST(AudioModulesQwenDecoder, CastPointsRoundAsNumpy) {
    using P = QwenDecoderActivationCastPolicy;
    const auto layer_output = [](QwenDecoderActivationCastPolicy policy, int * rounds, int * casts,
                                 const char * point_name = nullptr, std::vector<double> * want = nullptr) {
        QwenDecoderLayerConfig lc = tiny_layer_config();
        lc.activation_cast = policy;
        NamedGraph g;
        const QwenDecoderLayerWeights w = tiny_layer_weights(g, lc, 0);
        const TensorValue x = g.seeded("x", {1, 5, 64}, 1.0f);
        const TensorValue pos = g.add("pos", {5}, iota(0, 5), DADE_TYPE_I32);
        const auto got = g.run({QwenDecoderLayerModule(lc).build(g.t.build, x, pos, w).hidden})[0];
        if (rounds) *rounds = g.count_ops(DADE_OP_UNARY);
        if (casts) *casts = g.count_ops(DADE_OP_CPY);
        if (want) {
            const std::string dt = policy.dtype == DADE_TYPE_F16 ? "f16" : "bf16";
            *want = numpy_decoder(
                g, "cfg0 = " + numpy_config(lc, 1) + "\n" +
                       "cfg1 = " + numpy_config(lc, 1, "{'dtype': '" + dt + "', 'points': ['" + point_name + "']}") +
                       "\n" + "lw = q.layer_weights(w, 0)\n" +
                       "r = np.concatenate([q.layer(w['x'], w['pos'], lw, c)[0].ravel() for c in (cfg0, cfg1)])\n");
        }
        return got;
    };
    int base_casts = 0, base_unary = 0;
    const std::vector<float> plain = layer_output({}, &base_unary, &base_casts);
    struct Rounding {
        const char * name;
        dade_type dtype;
        bool fused;
        const char * numpy;
    };
    const Rounding roundings[] = {
        {"f16", DADE_TYPE_F16, false, "r = a.astype(np.float16).astype(np.float32)"},
        {"bf16", DADE_TYPE_BF16, false, "b = a.view(np.uint32).astype(np.uint64)\n"
                                        "r = ((b + 0x7FFF + ((b >> 16) & 1)) & 0xFFFF0000).astype(np.uint32).view(np.float32)"},
        {"bf16_fused", DADE_TYPE_BF16, true, "b = a.view(np.uint32).astype(np.uint64)\n"
                                             "r = ((b + 0x7FFF + ((b >> 16) & 1)) & 0xFFFF0000).astype(np.uint32).view(np.float32)"},
    };
    for (const auto & r : roundings) {
        SCOPED_TRACE(r.name);
        P p;
        p.enabled = true;
        p.dtype = r.dtype;
        p.fused_bf16_rounding = r.fused;
        p.after_layer = true;
        int unary = 0, casts = 0;
        const std::vector<float> got = layer_output(p, &unary, &casts);
        EXPECT_EQ(casts - base_casts, r.fused ? 0 : 2);
        EXPECT_EQ(unary - base_unary, r.fused ? 1 : 0);
        const auto want = runtime_test::numpy_values("a = np.array(" + runtime_test::floats_literal(plain) +
                                                     ", dtype=np.float32)\n" + r.numpy);
        ASSERT_EQ(got.size(), want.size());
        size_t mismatches = 0;
        for (size_t i = 0; i < got.size(); i++) mismatches += got[i] != (float) want[i];
        EXPECT_EQ(mismatches, 0u);
    }
    struct Point {
        const char * name;
        CastPoint point;
    };
    const Point points[] = {
        {"after_input_norm", &P::after_input_norm},
        {"after_qkv_projection", &P::after_qkv_projection},
        {"after_qk_norm", &P::after_qk_norm},
        {"after_rope", &P::after_rope},
        {"after_attention", &P::after_attention},
        {"after_output_projection", &P::after_output_projection},
        {"after_attention_residual", &P::after_attention_residual},
        {"after_post_attention_norm", &P::after_post_attention_norm},
        {"after_mlp_projections", &P::after_mlp_projections},
        {"after_mlp_activation", &P::after_mlp_activation},
        {"after_mlp_product", &P::after_mlp_product},
    };
    for (const auto & pt : points) {
        SCOPED_TRACE(pt.name);
        P p;
        p.enabled = true;
        p.dtype = DADE_TYPE_F16;
        p.*pt.point = true;
        std::vector<double> both;
        const std::vector<float> got = layer_output(p, nullptr, nullptr, pt.name, &both);
        const std::vector<double> unrounded(both.begin(), both.begin() + (long) got.size());
        const std::vector<double> rounded(both.begin() + (long) got.size(), both.end());
        const double moved = max_abs_diff(got, unrounded), left = max_abs_diff(got, rounded);
        EXPECT_GT(moved, 1e-4) << "the point rounds something";
        EXPECT_LT(left, 0.2 * moved) << "and rounds where numpy does";
    }
}

}  // namespace test_modules_qwen_decoder
