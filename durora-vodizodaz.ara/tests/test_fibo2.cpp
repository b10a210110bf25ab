// Fibo2: the packed latent against a plain loop over its index rule, the
// sequence sizes of geometries, the position lists and the rotary table
// against tests/reference/fibo2_reference.py (numpy), the stage call's
// refusals in their order, the production tree declared on records
// without data against the fixture writer's independent tensor list, and
// the fixture writer's miniature run as stages: timestep 0 for an empty
// timestep list, exact zeros where an infinite activation once made NaN,
// the context rows passed on by a stage that reads none; a block's
// per-token modulation against its unmasked form and its cross-attention
// gate.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"

#include "model/diffusion/fibo2/fibo2_stage.h"

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test_fibo2 {

using namespace Fibo2;

const std::string kPrefix = "model.diffusion_model";

// Fills a tensor with a repeatable pattern in which a misplaced value shows. (i * 37) % 101 - 50
// lies in -50 to 50, so the values stay within scale either side of 0: at scale 1, index 0 gives
// -1 and index 1 gives -13 / 50 = -0.26. The pattern repeats only after 101 values.
dv::Tensor<float> counting(std::vector<int64_t> shape, float scale = 1.0f) {
    int64_t n = 1;
    for (int64_t e : shape) {
        n *= e;
    }
    std::vector<float> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        v[size_t(i)] = scale * float((i * 37) % 101 - 50) / 50.0f;
    }
    return dv::Tensor<float>(std::move(shape), std::move(v));
}

TEST(Fibo2Config, ProductionWidths) {
    // The packed width 128 is 32 latent channels times a 2 x 2 fold. A context token of 7680
    // values needs 3 rows of 3584, since two hold only 7168. The five cross-attention layers read
    // bundles 1 to 5, which leaves bundle 0 of the six to none of them.
    const Config c = production_config();
    EXPECT_EQ(c.head_dim(), 128);
    EXPECT_EQ(c.ffn_dim(), 9536);  // 149 x 64, not 9557
    EXPECT_EQ(c.packed_channels(), 128);
    EXPECT_EQ(c.embed_dim(), 256);
    EXPECT_EQ(c.rope_half(), 64);
    EXPECT_EQ(c.bundles(), 6);
    EXPECT_EQ(c.rows_per_token(), 3);
    for (int32_t i : { 6, 14, 22, 30, 38 }) {
        EXPECT_TRUE(c.is_cross(i)) << i;
    }
    EXPECT_FALSE(c.is_cross(7));
    // a stage holding layers 20 to 29 reads bundle 3 at layer 22
    EXPECT_EQ(c.bundle_of(6), 1);
    EXPECT_EQ(c.bundle_of(22), 3);
    EXPECT_EQ(c.bundle_of(38), 5);
}

TEST(Fibo2Latent, UnpackingFollowsTheFoldAndPackingRestoresIt) {
    const dv::Tensor<float> packed = counting({ 3, 2, 128, 1 });
    std::vector<float>      out;
    int64_t                 W = 0, H = 0;
    ASSERT_TRUE(fibo_unpack_latent(packed, out, W, H));
    EXPECT_EQ(W, 6);
    EXPECT_EQ(H, 4);
    ASSERT_EQ(out.size(), 768u);
    // packed (x, y, 4c + 2py + px) is unpacked (2x + px, 2y + py, c)
    for (int64_t c = 0; c < 32; ++c) {
        for (int64_t py = 0; py < 2; ++py) {
            for (int64_t px = 0; px < 2; ++px) {
                for (int64_t y = 0; y < 2; ++y) {
                    for (int64_t x = 0; x < 3; ++x) {
                        // For c = 1, py = 1, px = 0, y = 1, x = 2 the packed index is ((4 + 2) * 2
                        // + 1) * 3 + 2 = 41 and the unpacked one (4 + 2 + 1) * 6 + 4 = 46. Values
                        // are moved and not computed, so equality is exact.
                        const float want = packed.data()[((4 * c + 2 * py + px) * 2 + y) * 3 + x];
                        ASSERT_EQ(out[size_t((c * 4 + 2 * y + py) * 6 + 2 * x + px)], want);
                    }
                }
            }
        }
    }
    std::vector<float> back;
    fibo_pack_latent(out.data(), W, H, back);
    EXPECT_EQ(back, packed.values());
}

TEST(Fibo2Latent, RefusedShapesAndShortSides) {
    for (const std::vector<int64_t> & shape : std::vector<std::vector<int64_t>>{ { 3, 2, 64, 1 }, { 3, 2 },
                                                                                 { 0, 2, 128, 1 } }) {
        // The outputs start with marker values because a refusal must leave them untouched. The
        // three shapes are wrong in channel count, in rank and in having an empty side.
        std::vector<float> out = { 7.0f };
        int64_t            W = -1, H = -1;
        EXPECT_FALSE(fibo_unpack_latent(dv::Tensor<float>(shape), out, W, H)) << shape.size();
        EXPECT_EQ(out, std::vector<float>{ 7.0f });
        EXPECT_EQ(W, -1);
        EXPECT_EQ(H, -1);
    }
    std::vector<float> out = { 1.0f };
    const std::vector<float> one(32 * 4, 1.0f);
    // A width of 1 has no whole 2 x 2 fold, so nothing is packed. Unlike a refused unpack, this
    // clears the output: the preset 1 must be gone.
    fibo_pack_latent(one.data(), 1, 4, out);
    EXPECT_TRUE(out.empty());
    // an odd width drops its last column
    const dv::Tensor<float> src = counting({ 5, 4, 32 });
    fibo_pack_latent(src.data(), 5, 4, out);
    ASSERT_EQ(out.size(), size_t(2 * 2 * 128));
    // Packed token (1, 1), channel 3, last corner of its fold: index (12 + 2 + 1) * 4 + 3 = 63.
    // Its source is row 3, column 3, at (12 + 3) * 5 + 3 = 78, so the source stride stays 5 even
    // though only 4 columns are packed.
    EXPECT_EQ(out[size_t((4 * 3 + 2 * 1 + 1) * 4 + 1 * 2 + 1)], src.data()[(3 * 4 + 3) * 5 + 3]);
}

TEST(Fibo2Sequence, Geometries) {
    const Config c = production_config();
    struct Case {
        int64_t                                  w, h, n_txt;
        std::vector<std::pair<int64_t, int64_t>> refs;
        int32_t                                  L;
        int64_t                                  target, image, main, context_rows, hop_rows;
    };
    // main is the latent count plus the image tokens; hop_rows adds 2 timestep rows and 18 context
    // rows per text token, 6 bundles of 3. With references 4 x 5 and 1 x 2 the image is 6 + 20 + 2
    // = 28, main 256 + 28 = 284 and the hop 284 + 2 + 18 = 304. The latent count rises in steps
    // with the text: 256 for 256 tokens, 320 for 300 and 512, 384 for 1000.
    const std::vector<Case> cases = {
        { 64, 48, 512, {}, 320, 3072, 3072, 3392, 9216, 12610 },
        { 1, 1, 300, {}, 320, 1, 1, 321, 5400, 5723 },
        { 1, 1, 256, {}, 256, 1, 1, 257, 4608, 4867 },
        { 1, 1, 1000, {}, 384, 1, 1, 385, 18000, 18387 },
        { 1, 1, 2048, {}, 512, 1, 1, 513, 36864, 37379 },
        { 2, 3, 1, { { 4, 5 }, { 1, 2 } }, 256, 6, 28, 284, 18, 304 },
        // a text past 2^31 tokens is long, not wrapped into a short one
        { 1, 1, (int64_t(1) << 32) + 1, {}, 512, 1, 1, 513, 18 * ((int64_t(1) << 32) + 1),
          515 + 18 * ((int64_t(1) << 32) + 1) },
    };
    for (const Case & k : cases) {
        const Sequence s = fibo_seq(c, { k.w, k.h, k.n_txt, k.refs });
        EXPECT_EQ(s.latent, k.L) << k.n_txt;
        EXPECT_EQ(s.target, k.target);
        EXPECT_EQ(s.image, k.image);
        EXPECT_EQ(s.main, k.main);
        EXPECT_EQ(s.context_rows, k.context_rows);
        EXPECT_EQ(s.hop_rows, k.hop_rows);
        EXPECT_EQ(s.W, 2 * k.w);
        EXPECT_EQ(s.H, 2 * k.h);
    }
    // the published geometry's hop: the timestep rows 3392 and 3393, the
    // context from 3394; 181 MB counted, never allocated
    const Sequence s = fibo_seq(c, { 64, 48, 512, {} });
    EXPECT_EQ(s.main + 2, 3394);
    EXPECT_EQ(s.hop_rows * 3584 * 4, 180776960);
}

TEST(Fibo2Positions, ListsAndTheRotaryTableAgainstNumpy) {
    const Config   c = production_config();
    const Geometry g{ 3, 2, 300, { { 2, 3 } } };
    Positions      image, seq;
    // The sequence is 320 latents, 3 x 2 target tokens and 2 x 3 reference tokens. Latents take t
    // = 1 to 320, the target 513 and the reference 514. Index 325 is the target's sixth token: 5 =
    // 1 * 3 + 2 gives row 1, column 2.
    sequence_positions(c, g, latent_count(c, 300), image, seq);
    ASSERT_EQ(seq.t.size(), size_t(320 + 6 + 6));
    EXPECT_EQ(seq.t[0], 1);
    EXPECT_EQ(seq.t[319], 320);
    EXPECT_EQ(seq.t[320], 513);
    EXPECT_EQ(seq.row[320 + 5], 1);
    EXPECT_EQ(seq.col[320 + 5], 2);
    EXPECT_EQ(seq.t[326], 514);
    EXPECT_EQ(seq.col[326 + 3], 1);  // the reference is 2 wide
    // the target's t leaves the gap max_latents sets, whatever L is
    Positions short_image, short_seq;
    sequence_positions(c, { 1, 1, 10, {} }, latent_count(c, 10), short_image, short_seq);
    EXPECT_EQ(latent_count(c, 10), 256);
    EXPECT_EQ(short_seq.t[256], 513);

    std::vector<float> mcos, msin, icos, isin;
    ASSERT_TRUE(rope_table(seq.t, seq.row, seq.col, c, mcos, msin));
    ASSERT_TRUE(rope_table(image.t, image.row, image.col, c, icos, isin));
    // The arguments repeat g by hand: target 3 x 2, 300 text tokens, reference 2 x 3. If one
    // changes, the other must change with it.
    const auto ref = dv_test::reference_cases("fibo2_reference.py", "rope production 3 2 300 2 3");
    ASSERT_EQ(ref.size(), 1u);
    const std::pair<const char *, const std::vector<float> *> tables[4] = {
        { "main_cos", &mcos }, { "main_sin", &msin }, { "image_cos", &icos }, { "image_sin", &isin }
    };
    for (const auto & [label, got] : tables) {
        const dv::Tensor<float> & want = ref[0].tensor(label);
        // The length is checked first because the loop below indexes the reference by the size of
        // the computed table.
        ASSERT_EQ(int64_t(got->size()), want.numel()) << label;
        for (size_t i = 0; i < got->size(); ++i) {
            ASSERT_NEAR((*got)[i], want.data()[i], 2e-7f) << label << " " << i;
        }
    }
    // every axis's first frequency is 1: column 0 is the cosine of t,
    // column 16 that of the row
    const size_t token = 320 + 5;
    // Token 325 has t = 513, row 1 and column 2. The 64 columns split into 16 for t, 24 for the
    // row and 24 for the column, so the last axis starts at 16 + 24 = 40. The exact comparison
    // asks for a cosine taken in double precision and then rounded to float.
    EXPECT_EQ(mcos[token * 64 + 0], float(std::cos(513.0)));
    EXPECT_EQ(mcos[token * 64 + 16], float(std::cos(1.0)));
    EXPECT_EQ(mcos[token * 64 + 40], float(std::cos(2.0)));
}

TEST(Fibo2Positions, PositionsPastTheirTableAreRefused) {
    const Config       c = production_config();
    std::vector<float> cs = { 1.0f }, sn = { 1.0f };
    // The last positions accepted are 2047 for t and 511 for row and column. Each axis is then
    // pushed one past its end, and below 0, on its own, so a bound missing on one axis is not
    // hidden by the others.
    const std::vector<std::vector<int32_t>> ok = { { 2047 }, { 511 }, { 511 } };
    EXPECT_TRUE(rope_table(ok[0], ok[1], ok[2], c, cs, sn));
    EXPECT_EQ(cs.size(), 64u);
    for (int axis = 0; axis < 3; ++axis) {
        std::vector<std::vector<int32_t>> p = ok;
        p[size_t(axis)][0] += 1;
        EXPECT_FALSE(rope_table(p[0], p[1], p[2], c, cs, sn)) << axis;
        // On the first axis cs still holds the 64 values of the accepted call, so finding it empty
        // shows that a refusal clears the output and leaves no stale table behind.
        EXPECT_TRUE(cs.empty());
        p[size_t(axis)][0] = -1;
        EXPECT_FALSE(rope_table(p[0], p[1], p[2], c, cs, sn)) << axis;
    }
}

// -- the stage call's refusals, in their order (no runner needed: they all
// come before the graph) --

TEST(Fibo2Stage, RefusalsInOrder) {
    const Config c = production_config();
    StagePlan    embedder, middle;
    // The two plans cover both ways into a stage: embedder takes x, the context and the
    // references, while middle, holding layers 20 to 29, takes the hop of the stage before it.
    embedder.staged = middle.staged = true;
    embedder.owns_embedders         = true;
    middle.layers                   = { 20, 30 };
    const Geometry one{ 1, 1, 1, {} };
    const int64_t  hop_values = fibo_seq(c, one).hop_rows * 3584;
    const dv::Tensor<float>              context({ 7680, 1, 6 });
    const dv::Tensor<float>              x({ 1, 1, 128, 1 });
    const dv::Tensor<float>              short_hop({ hop_values - 1 });
    const dv::Tensor<float>              flat_hop({ hop_values });
    const dv::Tensor<float>              hop({ 3584, hop_values / 3584 });
    // Half the row width and twice the rows give the same number of values as a right hop. The
    // length check lets it pass, so the row width has to be checked separately; flat_hop makes the
    // same point for the rank.
    const dv::Tensor<float>              odd_hop({ 1792, 2 * (hop_values / 3584) });
    const std::vector<dv::Tensor<float>> two_refs = { dv::Tensor<float>({ 1, 1, 128, 1 }),
                                                      dv::Tensor<float>({ 1, 1, 128, 1 }) };
    const std::vector<dv::Tensor<float>> wide_ref = { dv::Tensor<float>({ 16, 16, 128, 1 }) };
    const dv::Tensor<float>              narrow_context({ 3584, 1, 6 });
    const dv::Tensor<float>              wrong_x({ 1, 1, 64, 1 }), big_x({ 2, 1, 128, 1 });
    // plan and in point to the plans and tensors declared above, which must outlive the table. The
    // five inputs are, in order, x, context, hop, references and timesteps.
    struct Case {
        const char *                           name;
        const StagePlan *                      plan;
        Geometry                               g;
        StepInputs                             in;
        std::string                            want;
    };
    const std::vector<Case> cases = {
        { "context_width", &embedder, one, { &x, &narrow_context, nullptr, nullptr, nullptr },
          "fibo2-edit context is not 6 bundles of 7680" },
        { "context_missing", &embedder, one, { &x, nullptr, nullptr, nullptr, nullptr },
          "fibo2-edit context is not 6 bundles of 7680" },
        { "hop_one_float_short", &middle, one, { nullptr, nullptr, &short_hop, nullptr, nullptr },
          "fibo2-edit hop length does not match the geometry" },
        { "hop_of_rank_one", &middle, one, { nullptr, nullptr, &flat_hop, nullptr, nullptr },
          "fibo2-edit hop is [" + std::to_string(hop_values) + "], not rows of 3584 values" },
        { "hop_of_half_rows", &middle, one, { nullptr, nullptr, &odd_hop, nullptr, nullptr },
          "fibo2-edit hop is [1792, " + std::to_string(2 * (hop_values / 3584)) + "], not rows of 3584 values" },
        { "x_of_64_channels", &embedder, one, { &wrong_x, &context, nullptr, nullptr, nullptr },
          "fibo2-edit x is not a packed 128-channel latent of this geometry" },
        { "x_off_the_geometry", &embedder, one, { &big_x, &context, nullptr, nullptr, nullptr },
          "fibo2-edit x is not a packed 128-channel latent of this geometry" },
        { "two_refs_one_size", &embedder, { 1, 1, 1, { { 1, 1 } } }, { &x, &context, nullptr, &two_refs, nullptr },
          "fibo2-edit reference count does not match refHw" },
        { "ref_off_its_size", &embedder, { 1, 1, 1, { { 16, 12 } } }, { &x, &context, nullptr, &wide_ref, nullptr },
          "fibo2-edit reference 0 is not the packed latent refHw names" },
        { "no_runner", &embedder, one, { &x, &context, nullptr, nullptr, nullptr }, "fibo2-edit stage has no runner" },
        { "no_runner_middle", &middle, one, { nullptr, nullptr, &hop, nullptr, nullptr },
          "fibo2-edit stage has no runner" },
    };
    for (const Case & k : cases) {
        std::string             error;
        // The runner is null in every row, so a check that let a bad input through would show as a
        // different message. The check for the runner itself comes last: only the two no_runner
        // rows, whose inputs are valid, are meant to reach it.
        const dv::Tensor<float> out = compute_stage(nullptr, c, *k.plan, 1, k.g, k.in, error);
        EXPECT_EQ(out.numel(), 0) << k.name;
        EXPECT_EQ(error, k.want) << k.name;
    }
}

// -- the production tree on records without data --

std::map<std::string, std::vector<int64_t>> declared(const Config & c, const StagePlan & plan) {
    // Declares the model of a plan and returns its parameter names and shapes. The map of stored
    // tensors passed to init is empty, so the result comes from the model's own declarations and
    // not from a file.
    Model                    model(c, plan);
    std::vector<DADEBlock *> all;
    model.get_all_blocks(all);
    // The arena must be sized before any tensor is created, so the blocks are counted first: room
    // for 4 tensor records a block and 64 more. The last field asks for records without data, so
    // the full model costs only bookkeeping memory.
    dade_init_params p   = { (4 * all.size() + 64) * dade_tensor_overhead(), nullptr, true };
    dade_context *   ctx = dade_init(p);
    model.init(ctx, TensorStorageMap(), kPrefix);
    std::map<std::string, dade_tensor *> params;
    model.get_param_tensors(params, kPrefix);
    std::map<std::string, std::vector<int64_t>> out;
    for (const auto & [name, t] : params) {
        std::vector<int64_t> ne(t->ne, t->ne + dade_n_dims(t));
        out[name] = ne;
    }
    // The tensor records live in ctx, so params must not be read after this call; out holds its
    // own copies of the names and shapes.
    dade_free(ctx);
    return out;
}

std::string P(const std::string & n) {
    return kPrefix + "." + n;
}

TEST(Fibo2Model, TheProductionTreeIsTheTensorList) {
    const Config c = production_config();
    const auto   whole = declared(c, StagePlan{});
    std::map<std::string, std::vector<int64_t>> listed;
    for (const dv_fixture::FixtureTensor & t : dv_fixture::fibo2_tensors(c, kPrefix)) {
        listed[t.name] = t.ne;
    }
    EXPECT_EQ(whole, listed);
    // The count and the literal shapes below stand apart from both lists, so they still fail when
    // the model and the fixture writer change in the same way.
    EXPECT_EQ(whole.size(), 783u);
    const std::map<std::string, std::vector<int64_t>> spot = {
        { P("x_embedder.weight"), { 128, 3584 } },
        { P("t_embedder.mlp.0.weight"), { 256, 1024 } },
        { P("t_embedder.mlp.2.weight"), { 1024, 256 } },
        { P("noise_refiner.1.feed_forward.w1.weight"), { 3584, 9536 } },
        { P("noise_refiner.1.adaLN_modulation.0.weight"), { 256, 14336 } },
        { P("perceiver.latent_queries"), { 3584, 512 } },
        { P("perceiver.layers.1.cross_attention.to_k.weight"), { 7680, 3584 } },
        { P("perceiver.norm_out.weight"), { 3584 } },
        { P("layers.14.cross_attention.to_v.weight"), { 7680, 3584 } },
        { P("layers.14.cross_attn_gate"), { 1 } },
        { P("layers.43.attention.norm_k.weight"), { 128 } },
        { P("final_layer.linear.weight"), { 3584, 128 } },
        { P("final_layer.adaLN_modulation.1.weight"), { 256, 3584 } },
    };
    for (const auto & [name, ne] : spot) {
        ASSERT_TRUE(whole.count(name)) << name;
        EXPECT_EQ(whole.at(name), ne) << name;
    }
    // Names that must be absent: no norm_final anywhere, and no cross-attention in layer 7, which
    // is not among the layers 6, 14, 22, 30 and 38.
    for (const auto & [name, ne] : whole) {
        EXPECT_EQ(name.find("norm_final"), std::string::npos) << name;
        EXPECT_EQ(name.find("layers.7.cross"), std::string::npos) << name;
    }
    // the embedders' timestep projections stay F32 whatever the file holds
    Model model(c, StagePlan{});
    EXPECT_TRUE(std::static_pointer_cast<Linear>(
                    std::static_pointer_cast<TimestepEmbedder>(model.blocks.at("t_embedder"))->blocks.at("mlp.0"))
                    ->force_f32);
}

TEST(Fibo2Model, StagesDeclareTheirPieces) {
    const Config c = production_config();
    auto         plan = [](Range r, Range p, Range l, bool e, bool f) {
        StagePlan s;
        s.staged           = true;
        s.refiner          = r;
        s.perceiver        = p;
        s.layers           = l;
        s.owns_embedders   = e;
        s.owns_final_layer = f;
        // Both perceiver flags are derived from the range and so cannot contradict it. An empty
        // range { 0, 0 } sets neither, { 0, 1 } only the first and { 1, 2 } only the last; 2 is
        // the number of perceiver layers.
        s.first_perceiver  = p.begin == 0 && p.end > 0;
        s.last_perceiver   = p.end > p.begin && p.end == 2;
        return s;
    };
    struct Case {
        const char *             name;
        StagePlan                plan;
        std::vector<std::string> held, unheld;
    };
    // Ranges leave out their end: { 0, 6 } holds layers 0 to 5. The latent queries go with the
    // first perceiver layer's stage and norm_out with the last one's. Layer 6 has a
    // cross-attention gate and layer 0 does not.
    const std::vector<Case> cases = {
        { "perceiver_1_2", plan({ 0, 0 }, { 1, 2 }, { 0, 0 }, false, false),
          { "perceiver.layers.1.ffn.w2.weight", "perceiver.norm_out.weight" },
          { "perceiver.latent_queries", "perceiver.layers.0.ffn.w2.weight", "x_embedder.weight",
            "t_embedder.mlp.0.weight" } },
        { "perceiver_0_1", plan({ 0, 0 }, { 0, 1 }, { 0, 0 }, true, false),
          { "perceiver.latent_queries", "perceiver.layers.0.ffn_norm.weight", "x_embedder.bias" },
          { "perceiver.norm_out.weight", "perceiver.layers.1.ffn_norm.weight" } },
        { "layers_0_6", plan({ 0, 0 }, { 0, 0 }, { 0, 6 }, false, false), { "layers.5.attention.to_q.weight" },
          { "layers.6.attention.to_q.weight", "layers.0.cross_attn_gate" } },
        { "layers_6_7", plan({ 0, 0 }, { 0, 0 }, { 6, 7 }, false, true),
          { "layers.6.cross_attn_gate", "layers.6.cross_attention.to_k.weight", "final_layer.linear.bias" },
          { "layers.5.attention.to_q.weight", "perceiver.latent_queries" } },
    };
    for (const Case & k : cases) {
        const auto d = declared(c, k.plan);
        for (const std::string & n : k.held) {
            EXPECT_TRUE(d.count(P(n))) << k.name << " " << n;
        }
        for (const std::string & n : k.unheld) {
            EXPECT_FALSE(d.count(P(n))) << k.name << " " << n;
        }
    }
}

// -- one block of the miniature --

struct BlockCase {
    // Members are initialised in the order written: the backend before the runner that uses it,
    // the runner before the reference r, and the config before the block built from it.
    dade_backend_t                           cpu = dv_backend_cpu_init();
    std::unique_ptr<block_test::BlockRunner> runner = std::make_unique<block_test::BlockRunner>(cpu);
    block_test::BlockRunner &                r      = *runner;
    Config                  c = dv_fixture::fibo2_mini_config();
    Block                   block{ c, true };
    dv::Tensor<float>       x = counting({ 256, 5, 1 }), te = counting({ 256, 1 }, 0.8f),
                      t0e = counting({ 256, 1 }, -0.6f), context = counting({ 320, 3, 1 }, 0.4f);
    dv::Tensor<float> cos_t, sin_t;

    explicit BlockCase(float gate) {
        r.init(block, TensorStorageMap(), "b");
        std::map<std::string, std::vector<float>> values;
        for (const auto & [name, t] : r.tensors) {
            dv_fixture::FixtureTensor f{ name, std::vector<int64_t>(t->ne, t->ne + dade_n_dims(t)) };
            // The norm test comes before the bias test, so a name with both gets NormOne. The gate
            // is the one tensor whose value the caller sets.
            const bool norm = name.find("norm") != std::string::npos;
            f.fill          = norm ? dv_fixture::Fill::NormOne
                              : name.find(".bias") != std::string::npos ? dv_fixture::Fill::Bias
                                                                        : dv_fixture::Fill::Weight;
            values[name] = name == "b.cross_attn_gate" ? std::vector<float>{ gate } : dv_fixture::fixture_values(f, 5);
        }
        EXPECT_TRUE(r.place(values));
        Positions image, seq;
        // A latent count of 0 and a 5 x 1 target give exactly the five tokens of x, so the rotary
        // tables have one row for each.
        sequence_positions(c, { 5, 1, 4, {} }, 0, image, seq);
        std::vector<float> cs, sn;
        EXPECT_TRUE(rope_table(image.t, image.row, image.col, c, cs, sn));
        cos_t = dv::Tensor<float>({ 64, 5 }, std::move(cs));
        sin_t = dv::Tensor<float>({ 64, 5 }, std::move(sn));
    }
    ~BlockCase() {
        // Members are destroyed only after this body has run, so without the reset the runner
        // would outlive the backend it uses.
        runner.reset();
        dade_backend_free(cpu);
    }
    BlockCase(const BlockCase &)             = delete;
    BlockCase & operator=(const BlockCase &) = delete;

    // mask: empty for none, else one value for every token
    dv::Tensor<float> run(const std::vector<float> & mask, const dv::Tensor<float> & t, const dv::Tensor<float> & ctx) {
        const dv::Tensor<float> m = mask.empty() ? dv::Tensor<float>() : dv::Tensor<float>({ 1, 5, 1 }, mask);
        auto out = r.run([&](DADERunnerContext * g) {
            auto in = [&](const dv::Tensor<float> & v) { return r.make_optional_input(v); };
            // A null mask selects the unmasked form, which takes its modulation from t; t0e is
            // passed either way and matters only where a mask value picks it.
            return block.forward(g, in(x), in(cos_t), in(sin_t), in(t), in(t0e), mask.empty() ? nullptr : in(m),
                                 in(ctx));
        });
        return out ? *out : dv::Tensor<float>();
    }
};

TEST(Fibo2Block, TheMaskChoosesTheTimestepToken) {
    BlockCase               k(0.75f);
    const dv::Tensor<float> plain = k.run({}, k.te, k.context);
    ASSERT_EQ(plain.numel(), 256 * 5);
    // A mask of ones must reproduce the unmasked result with te, and a mask of zeros the unmasked
    // result with t0e. Swapped sides would fail both comparisons.
    EXPECT_TRUE(block_test::close_to(k.run(std::vector<float>(5, 1.0f), k.te, k.context), plain, 1e-5));
    // all zeros: timestep 0's modulation, as an unmasked block of that embedding
    EXPECT_TRUE(block_test::close_to(k.run(std::vector<float>(5, 0.0f), k.te, k.context), k.run({}, k.t0e, k.context),
                                     1e-5));
    // a mixed mask modulates each token by its own side
    const dv::Tensor<float> mixed = k.run({ 1, 0, 1, 0, 0 }, k.te, k.context);
    EXPECT_FALSE(block_test::close_to(mixed, plain, 1e-3));
}

TEST(Fibo2Block, AZeroGateSwitchesTheBundleOff) {
    BlockCase               off(0.0f), on(0.75f);
    dv::Tensor<float>       other = counting({ 320, 3, 1 }, -1.3f);
    const dv::Tensor<float> a     = off.run({}, off.te, off.context);
    // With a gate of 0 the context, scaled by 0.4 or by -1.3, adds exactly nothing, hence the
    // exact comparison. The second check, at gate 0.75, is needed because a block that ignored its
    // context would pass the first.
    EXPECT_EQ(a.values(), off.run({}, off.te, other).values());
    EXPECT_FALSE(block_test::close_to(on.run({}, on.te, on.context), on.run({}, on.te, other), 1e-3));
}

// -- the miniature run --

struct Loaded : flux_test::LoadedRunner<FiboStageRunner> {
    block_test::TempDir dir;
    Config              config = dv_fixture::fibo2_mini_config();

    // The file holds the whole miniature tree whichever plan is given, so a stage has to pick out
    // its own tensors. If writing fails, the constructor records the failure and leaves runner
    // null, and a later run reports the missing runner.
    explicit Loaded(const StagePlan & plan) {
        const std::string path = dir.path + "/fibo2.safetensors";
        std::string       error;
        if (!dv_fixture::write_fixture_file(path, dv_fixture::fibo2_tensors(config, kPrefix), 11, &error)) {
            ADD_FAILURE() << error;
            return;
        }
        weights = flux_test::load_runner(path, kPrefix, cpu, *manager, !plan.staged, runner,
                                         [&](const TensorStorageMap & stored) {
                                             return std::make_unique<FiboStageRunner>(cpu, manager, config, plan,
                                                                                      stored, kPrefix);
                                         });
    }

    dv::Tensor<float> run(const StagePlan & plan, const Geometry & g, const StepInputs & in) {
        std::string             error;
        const dv::Tensor<float> out = compute_stage(runner.get(), config, plan, 2, g, in, error);
        EXPECT_TRUE(error.empty()) << error;
        return out;
    }
};

TEST(Fibo2Mini, AnEmptyTimestepListEmbedsZero) {
    Loaded                  m{ StagePlan{} };
    const Geometry          g{ 2, 2, 5, {} };
    const dv::Tensor<float> x       = counting({ 2, 2, 128, 1 });
    const dv::Tensor<float> context = counting({ 320, 5, 3, 1 }, 0.5f);
    const dv::Tensor<float> zero({ 1 }, std::vector<float>{ 0.0f }), half({ 1 }, std::vector<float>{ 0.5f });
    // The null in the last place is the missing timestep list. Its result must equal that of an
    // explicit 0 value for value, and the run at 0.5 shows that the timestep reaches the output at
    // all.
    const dv::Tensor<float> none = m.run(StagePlan{}, g, { &x, &context, nullptr, nullptr, nullptr });
    const dv::Tensor<float> at0  = m.run(StagePlan{}, g, { &x, &context, nullptr, nullptr, &zero });
    const dv::Tensor<float> at5  = m.run(StagePlan{}, g, { &x, &context, nullptr, nullptr, &half });
    ASSERT_EQ(none.shape(), (std::vector<int64_t>{ 2, 2, 128, 1 }));
    EXPECT_EQ(none.values(), at0.values());
    EXPECT_NE(none.values(), at5.values());
}

TEST(Fibo2Mini, ZerosStayZeroBesideAnInfiniteToken) {
    StagePlan embed;
    embed.staged         = true;
    embed.owns_embedders = true;
    Loaded                  m{ embed };
    const Geometry          g{ 2, 1, 4, {} };
    const int64_t           d = 256;
    const Sequence          s = fibo_seq(m.config, g);
    dv::Tensor<float>       x = counting({ 2, 1, 128, 1 });
    const dv::Tensor<float> context = counting({ 320, 4, 3, 1 });
    const dv::Tensor<float> step({ 1 }, std::vector<float>{ 0.25f });
    // The inputs are held by pointer, so the clean run has to finish before x is changed below.
    const dv::Tensor<float> clean = m.run(embed, g, { &x, &context, nullptr, nullptr, &step });
    x.data()[0]                   = std::numeric_limits<float>::infinity();
    const dv::Tensor<float> hop   = m.run(embed, g, { &x, &context, nullptr, nullptr, &step });
    ASSERT_EQ(hop.numel(), s.hop_rows * d);
    // This stage has no perceiver, so the latent rows of its hop must still be 0. Zero times
    // infinity is NaN, which compares unequal to 0.0f, so one spoilt value stops the loop.
    for (int64_t i = 0; i < s.latent * d; ++i) {
        ASSERT_EQ(hop.data()[i], 0.0f) << i;
    }
    // the embedding rows do not see the token at all
    for (int64_t i = s.main * d; i < (s.main + 2) * d; ++i) {
        ASSERT_EQ(hop.data()[i], clean.data()[i]) << i;
    }
    // the context rows: each token's 320 values, then zeros to two rows
    const float * rows = hop.data() + (s.main + 2) * d;
    for (int64_t b = 0; b < 3; ++b) {
        for (int64_t t = 0; t < 4; ++t) {
            // A row has 256 values, so a 320-wide token takes two rows, 512 values, the last 192
            // of them 0. For b = 1 and t = 2 the row offset is 8 + 4 = 12 and the source index (4
            // + 2) * 320 = 1920.
            const float * row = rows + (b * 2 * 4 + 2 * t) * d;
            EXPECT_EQ(row[0], context.data()[(b * 4 + t) * 320]);
            EXPECT_EQ(row[319], context.data()[(b * 4 + t) * 320 + 319]);
            EXPECT_EQ(row[320], 0.0f);
            EXPECT_EQ(row[511], 0.0f);
        }
    }
}

TEST(Fibo2Mini, AStageThatReadsNoContextPassesItsRowsOn) {
    StagePlan refiner;
    refiner.staged  = true;
    // One refiner layer and nothing else: the stage is given neither x nor the context, and
    // everything arrives through the hop. The output keeps the hop's shape, which lets the next
    // stage take it as its input.
    refiner.refiner = { 0, 1 };
    Loaded                  m{ refiner };
    const Geometry          g{ 2, 2, 3, {} };
    const Sequence          s   = fibo_seq(m.config, g);
    const dv::Tensor<float> hop = counting({ 256, s.hop_rows }, 0.5f);
    const dv::Tensor<float> out = m.run(refiner, g, { nullptr, nullptr, &hop, nullptr, nullptr });
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{ 256, s.hop_rows }));
    // The context begins after the main sequence and the two timestep rows. It is compared
    // exactly, because a stage that does not read it must hand it on unaltered to the layers that
    // do.
    const int64_t tail = (s.main + 2) * 256;
    EXPECT_EQ(std::vector<float>(out.data() + tail, out.data() + out.numel()),
              std::vector<float>(hop.data() + tail, hop.data() + hop.numel()));
    // the latent rows and the timestep rows pass through; the image rows change
    EXPECT_EQ(std::vector<float>(out.data(), out.data() + s.latent * 256),
              std::vector<float>(hop.data(), hop.data() + s.latent * 256));
    EXPECT_NE(out.data()[(s.latent + 1) * 256], hop.data()[(s.latent + 1) * 256]);
}

}  // namespace test_fibo2
