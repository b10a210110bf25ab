// The IDOL decoder stages below the frames: the shared checks of a call's
// named inputs and of a declared shape with their exact texts, the decoder
// dimensions read off a file's tensor shapes, the point frequency table and
// embedding against plain loops, the attention chunk counts and planned
// bytes, and the octree stage over a seeded file: the runner base's
// attention path, and the chunked path at one chunk and at one query per
// chunk against each other and the flash path. The logits against numpy
// are halden_idol_decoders.py's.
#include "idol/idol_decoder_stage.h"

#include "block_test_util.h"
#include "gguf_builder.h"

#include "model_loader.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <limits>

// Named, not anonymous: the tests compile several sources as one unit.
namespace idol_decoder_test {

using namespace zedudud;
using namespace zedudud::idol_stage;
using gguf_test_files::GgufBuilder;
using gguf_test_files::TensorSpec;
using zedudud::HostTensor;

// There is no trailing dot here: the names built below add their own, and the same bare form is
// what check_weights, held_decoder_dims and load take as the prefix.
const std::string kOct = "model.octree_decoder";

// Owns the directory: it exists from construction until the destructor removes it with its
// contents, so declare it before whatever reads files from it.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the chosen suffix over the six X characters in place, so the template has
        // to be a writable array on the stack and not a pointer to a literal.
        char t[] = "/tmp/idol-dec-test-XXXXXX";
        path     = mkdtemp(t) ? t : "";
    }
    ~TempDir() { gguf_test_files::remove_dir(path); }
    std::string file(const std::string & name) const { return path + "/" + name; }
};

// The octree decoder's tensors (extents fastest first), written out by hand.
std::vector<std::pair<std::string, std::vector<int64_t>>> octree_shapes(int64_t C, int64_t H, int64_t cond,
                                                                        int64_t depth, int64_t Hm) {
    // Six linear layers outside the blocks give 12 tensors and each block adds 12 more, so depth 2
    // makes 36. The weight tests below count on that number.
    std::vector<std::pair<std::string, std::vector<int64_t>>> out;
    // A linear layer is a weight of { inputs, outputs } and a bias as long as the outputs, in the
    // fastest-first order of the file.
    auto linear = [&](const std::string & n, int64_t a, int64_t b) {
        out.push_back({ kOct + "." + n + ".weight", { a, b } });
        out.push_back({ kOct + "." + n + ".bias", { b } });
    };
    linear("in_proj", 3, C);
    linear("input_layer", C, C);
    linear("out_proj", C, 8);
    linear("l_embedder.mlp.0", 256, C);
    linear("l_embedder.mlp.2", C, C);
    linear("adaLN_modulation.1", C, 6 * C);
    for (int64_t i = 0; i < depth; ++i) {
        const std::string b = "blocks." + std::to_string(i) + ".";
        linear(b + "cross_attn.to_q", C, C);
        // Keys and values share one projection, hence 2 * C. The model width is later read back as
        // half of this extent, and cond is its other extent.
        linear(b + "cross_attn.to_kv", cond, 2 * C);
        // One gamma row per head: C / H values, then H heads. The head count is read off the
        // second extent, so C has to be a multiple of H.
        out.push_back({ kOct + "." + b + "cross_attn.q_rms_norm.gamma", { C / H, H } });
        out.push_back({ kOct + "." + b + "cross_attn.k_rms_norm.gamma", { C / H, H } });
        linear(b + "cross_attn.to_out", C, C);
        linear(b + "mlp.mlp.0", C, Hm);
        linear(b + "mlp.mlp.2", Hm, C);
    }
    return out;
}

// Builds the name, type and extents of each tensor without any data, which is as much as the
// weight checks need. `skip` drops one tensor by its full name, for the case of a file that lacks
// it.
TensorStorageMap catalogue(const std::vector<std::pair<std::string, std::vector<int64_t>>> & shapes,
                           const std::string & skip = "") {
    TensorStorageMap m;
    for (const auto & [name, ne] : shapes) {
        if (name != skip) {
            m[name] = block_test::storage(name, DADE_TYPE_F32, ne);
        }
    }
    return m;
}

HostTensor filled(std::vector<int64_t> shape, float v = 1.0f) {
    HostTensor t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = v;
    }
    return t;
}

// Takes the pairs by value so that the tensors can be moved into the map. A name given twice keeps
// the later tensor.
StagedConditionerInputs named(std::vector<std::pair<std::string, HostTensor>> inputs) {
    StagedConditionerInputs in;
    for (auto & [n, t] : inputs) {
        in.named_inputs[n] = std::move(t);
    }
    return in;
}

TEST(IdolDecoderChecks, RefusalsWithTheirTexts) {
    // The order is that of the expected names as the caller passes them, not the order in which a
    // call's inputs were filled in.
    const std::string list = "centres, level, cond";
    struct Case {
        const char *            name;
        StagedConditionerInputs in;
        std::string             want;
    };
    const HostTensor c3 = filled({ 3, 2 }), k16 = filled({ 16, 2 }), lv = filled({ 1 }, 2.0f);
    // The last case breaks two rules at once, since `points` is extra while `level` and `cond` are
    // absent. The text wanted there pins the order: an extra name is reported before a missing
    // one.
    std::vector<Case> cases = {
        { "an extra name", named({ { "centres", c3 }, { "cond", k16 }, { "level", lv }, { "points", c3 } }),
          "reads the named inputs " + list + ", not `points`" },
        { "cond missing", named({ { "centres", c3 }, { "level", lv } }),
          "needs the named input `cond` (it reads " + list + ")" },
        { "extra before missing", named({ { "centres", c3 }, { "points", c3 } }),
          "reads the named inputs " + list + ", not `points`" },
    };
    for (Case & c : cases) {
        // A marker instead of an empty string: a refusal has to replace the text as a whole, and
        // the passing call further down has to leave it as it was.
        std::string error = "untouched";
        EXPECT_FALSE(takes_named_exactly(c.in, { "centres", "level", "cond" }, error)) << c.name;
        EXPECT_EQ(error, c.want) << c.name;
    }
    std::string error = "untouched";
    EXPECT_TRUE(takes_named_exactly(named({ { "centres", c3 }, { "cond", k16 }, { "level", lv } }),
                                    { "centres", "level", "cond" }, error));
    EXPECT_EQ(error, "untouched");

    const std::string matrix = "reads `centres` as [3, n] for one n of at least 1: the cell centres of the level";
    // One shape for each way to miss [3, n]: rank 1, no columns, rank 3 even though the last
    // extent is 1, and a wrong first extent. The first element spells out its type because bare
    // braces give the loop nothing to deduce one from.
    for (const std::vector<int64_t> & shape : { std::vector<int64_t>{ 3 }, { 3, 0 }, { 3, 4, 1 }, { 4, 4 } }) {
        error = "";
        EXPECT_FALSE(takes_matrix(HostTensor(shape), "centres", 3, "the cell centres of the level", error));
        EXPECT_EQ(error, matrix) << shape.size();
    }
    // One column is the smallest n that passes. The description is only part of the refusal text,
    // so any word does here.
    EXPECT_TRUE(takes_matrix(filled({ 3, 1 }), "centres", 3, "x", error));

    // The octree adapter's own rules, at its default condition width 16.
    IdolOctreeConditioner oct;
    const std::string     level = "reads `level` as [1], the octree level's resolution (1 << level): a finite "
                                  "number of at least 1";
    struct Level {
        HostTensor  level;
        std::string want;
    };
    const float       inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // Below 1, infinite, NaN, rank 2 and two values are refused. 1 is the inclusive lower bound
    // and 256 is 1 << 8. NaN needs its own case because each ordered comparison with it is false,
    // so a plain `level < 1` would let it through.
    std::vector<Level> levels = { { filled({ 1 }, 0.5f), level },   { filled({ 1 }, inf), level },
                                  { filled({ 1 }, nan), level },    { filled({ 1, 1 }, 2.0f), level },
                                  { filled({ 2 }, 2.0f), level },   { filled({ 1 }, 1.0f), "" },
                                  { filled({ 1 }, 256.0f), "" } };
    for (Level & l : levels) {
        error = "";
        // An empty `want` marks a case that must be accepted, so one column drives both the
        // expected result and the expected text.
        EXPECT_EQ(oct.accepts(named({ { "centres", c3 }, { "cond", k16 }, { "level", l.level } }), error),
                  l.want.empty());
        EXPECT_EQ(error, l.want);
    }
    HostTensor bad = c3;
    // The element number in the text is the flat index: with 3 coordinates per centre, 4 = 3 * 1 +
    // 1 is the second coordinate of the second centre.
    bad[4]         = nan;
    EXPECT_FALSE(oct.accepts(named({ { "centres", bad }, { "cond", k16 }, { "level", lv } }), error));
    EXPECT_EQ(error, "`centres` holds a value that is not finite (element 4)");
    HostTensor bad_cond = k16;
    bad_cond[0]         = inf;
    EXPECT_FALSE(oct.accepts(named({ { "centres", c3 }, { "cond", bad_cond }, { "level", lv } }), error));
    EXPECT_EQ(error, "`cond` holds a value that is not finite (element 0)");
    EXPECT_FALSE(oct.accepts(named({ { "centres", filled({ 4, 2 }) }, { "cond", k16 }, { "level", lv } }), error));
    EXPECT_EQ(error, "reads `centres` as [3, n] for one n of at least 1: the cell centres of the level");
    StagedConditionerInputs with_hidden = named({ { "centres", c3 }, { "cond", k16 }, { "level", lv } });
    // The named inputs are complete and valid here, so the refusal can come from `hidden` alone.
    // The context head below is set on a fresh copy of the inputs for the same reason.
    with_hidden.hidden                  = filled({ 16, 2 });
    EXPECT_FALSE(oct.accepts(with_hidden, error));
    EXPECT_EQ(error, "takes its inputs by name and no `hidden`");
    StagedConditionerInputs with_head = named({ { "centres", c3 }, { "cond", k16 }, { "level", lv } });
    with_head.context_head            = filled({ 16, 2 });
    EXPECT_FALSE(oct.accepts(with_head, error));
    EXPECT_EQ(error, "takes its inputs by name; contextHead and reference images reach nothing");

    // Declared shapes.
    StageShape both;
    // This shape declares a range and an owned group, both of which the octree stage refuses. The
    // text wanted shows that the range is looked at first.
    both.ranges.push_back({ "blocks", 0, 2, 2 });
    both.owns = { "point_embed" };
    EXPECT_FALSE(oct.plan(both, error));
    EXPECT_EQ(error, "an idol oct stage is the whole octree decoder, which is not carved by block; it declared a "
                     "'blocks' range");
    StageShape owned;
    owned.owns = { "head" };
    EXPECT_FALSE(oct.plan(owned, error));
    EXPECT_EQ(error, "an idol oct stage is the whole octree decoder and owns no group of it; it declared 'head'");
    StageShape dims;
    // The refusal names `alpha` although `zeta` is listed first, so the text does not depend on
    // the order in which the dims were written.
    dims.dims = { { "zeta", 1 }, { "alpha", 2 } };
    EXPECT_FALSE(refuse_frame_dims(dims, "gsd", error));
    EXPECT_EQ(error, "an idol gsd stage reads its dimensions from the file, not the frame; dims names 'alpha', "
                     "which it does not read");
    // Declaring nothing is the one form shown to pass: the octree stage is always the whole
    // decoder.
    EXPECT_TRUE(oct.plan(StageShape{}, error));
}

TEST(IdolDecoderChecks, WeightChecksOfTheOctreeStage) {
    // C 12, 2 heads, condition width 4, 2 blocks and an MLP of 48: to_kv is { 4, 24 }, a gamma is
    // { 6, 2 }, and each of these numbers has to come back out of the extents below.
    const auto  shapes = octree_shapes(12, 2, 4, 2, 48);
    std::string error;
    {
        IdolOctreeConditioner oct;
        EXPECT_TRUE(oct.check_weights(catalogue(shapes), kOct, error)) << error;
        EXPECT_EQ(oct.params.model_channels, 12);
        EXPECT_EQ(oct.params.num_heads, 2);
        EXPECT_EQ(oct.params.cond_channels, 4);
        EXPECT_EQ(oct.params.depth, 2);
        EXPECT_EQ(oct.params.mlp_width(), 48);
        // The stage must claim each of the 36 tensors, neither more nor fewer. That matches the
        // empty list of unheld prefixes, as nothing is left for another stage.
        EXPECT_EQ(oct.held.size(), shapes.size());
        EXPECT_EQ(oct.shape_json(), "");
        EXPECT_TRUE(oct.unheld_prefixes(kOct).empty());
        EXPECT_EQ(oct.planned_bytes({}, ""), [&] {
            uint64_t n = 0;
            for (const auto & [name, ne] : shapes) {
                // Starts at 4, the bytes of one F32 value, and multiplies in the extents:
                // in_proj.weight of { 3, 12 } comes to 4 * 3 * 12 = 144 bytes.
                uint64_t c = 4;
                for (int64_t e : ne) {
                    c *= uint64_t(e);
                }
                n += c;
            }
            return n;
        }());
    }
    struct Case {
        const char *     name;
        TensorStorageMap stored;
        std::string      want;
    };
    // Keeps the 12 tensors outside the blocks. The width, heads and MLP size are read from block
    // tensors, so a file like this states none of them.
    TensorStorageMap only_front;
    for (const auto & [name, ne] : shapes) {
        if (name.find(".blocks.") == std::string::npos) {
            only_front[name] = block_test::storage(name, DADE_TYPE_F32, ne);
        }
    }
    // A single stray tensor raises the highest index to 900000 and so the block count to 900001,
    // while the file has 36 + 1 = 37 tensors. Comparing the two counts refuses the file without
    // naming the first of the many tensors it would lack.
    TensorStorageMap far = catalogue(shapes);
    const std::string far_name = kOct + ".blocks.900000.mlp.mlp.2.bias";
    far[far_name]              = block_test::storage(far_name, DADE_TYPE_F32, { 12 });
    std::vector<Case> cases = {
        { "no block", only_front,
          "holds no block whose cross_attn.to_kv, q_rms_norm and mlp tensors state the model's width, heads and "
          "MLP; a decoder stage holds at least one block" },
        { "no key gamma", catalogue(shapes, kOct + ".blocks.1.cross_attn.k_rms_norm.gamma"),
          "the stage holds '" + kOct + ".blocks.1.cross_attn.k_rms_norm.gamma' but the file has no such tensor" },
        { "a far block index", far,
          "the stage holds 900001 blocks of at least 12 tensors each and the file holds 37 tensors" },
    };
    for (Case & c : cases) {
        IdolOctreeConditioner oct;
        EXPECT_FALSE(oct.check_weights(c.stored, kOct, error)) << c.name;
        EXPECT_EQ(error, c.want) << c.name;
        // A refused check must not leave the stage marked as ready, whichever of the three points
        // it stopped at.
        EXPECT_FALSE(oct.ready_) << c.name;
    }
}

TEST(IdolDecoderDims, HeldDimsSettlingAndTheTables) {
    // Block 3 alone states the dimensions.
    TensorStorageMap m;
    auto put = [&](const std::string & rest, std::vector<int64_t> ne) {
        m[kOct + "." + rest] = block_test::storage(kOct + "." + rest, DADE_TYPE_F32, std::move(ne));
    };
    // The three tensors agree on a width of 1024: 2048 / 2 from to_kv and 64 * 16 from the gamma.
    // The first extent of to_kv, 16, is the condition width.
    put("blocks.3.cross_attn.to_kv.weight", { 16, 2048 });
    put("blocks.3.cross_attn.q_rms_norm.gamma", { 64, 16 });
    put("blocks.3.mlp.mlp.0.weight", { 1024, 4096 });
    put("blocks.5.cross_attn.to_kv.weight", { 8, 96 });  // later in file order: ignored
    put("blocks.x.mlp.mlp.0.weight", { 1, 7 });          // no digit: no block
    put("blocks.12", { 1 });                             // digits and no dot: no block
    put("out_proj.weight", { 1024, 480 });
    put("points_offset_perturbation", { 3, 32 });
    // Lies under another prefix. If it were matched, its index 40 would push the block count to
    // 41.
    m["other.blocks.40.cross_attn.to_kv.weight"] = block_test::storage("other", DADE_TYPE_F32, { 2, 2 });
    HeldDims h = held_decoder_dims(m, kOct);
    EXPECT_EQ(h.cond_channels, 16);
    EXPECT_EQ(h.kv_width, 2048);
    EXPECT_EQ(h.num_heads, 16);
    EXPECT_EQ(h.mlp_width, 4096);
    // The count is the highest index plus one, not the number of blocks found: blocks 3 and 5 are
    // present, which gives 6. Block 5 counts here even though its extents are ignored.
    EXPECT_EQ(h.block_count, 6);
    EXPECT_EQ(h.out_width, 480);
    EXPECT_EQ(h.perturbation_count, 32);
    // With block 5 gone the count falls to 3 + 1 = 4, which also shows that `blocks.x`,
    // `blocks.12` and the other prefix never added to it.
    TensorStorageMap without_5;
    for (const auto & [name, t] : m) {
        if (name.find(".blocks.5.") == std::string::npos) {
            without_5[name] = t;
        }
    }
    EXPECT_EQ(held_decoder_dims(without_5, kOct).block_count, 4);
    // A 23-digit index saturates past the largest dimension instead of
    // wrapping, so the layer-count guard refuses it.
    const std::string huge = kOct + ".blocks.99999999999999999999999.mlp.mlp.2.bias";
    without_5[huge]        = block_test::storage(huge, DADE_TYPE_F32, { 12 });
    EXPECT_EQ(held_decoder_dims(without_5, kOct).block_count, Idol::kMaxDim + 1);

    Idol::DecoderParams p;
    std::string         error;
    ASSERT_TRUE(settle_block_dims(h, p, error));
    EXPECT_EQ(p.model_channels, 1024);
    // This is 4096.25 / 1024 and not 4096 / 1024. The extra quarter keeps the product of width and
    // ratio clear of the whole number, so turning it back into an integer gives 4096 and not 4095.
    EXPECT_FLOAT_EQ(p.mlp_ratio, 4.000244140625f);
    EXPECT_EQ(p.mlp_width(), 4096);
    // 2730 is no multiple of 1024, so this checks that a ratio with a fraction also gives back the
    // exact width stored in the file.
    h.mlp_width = 2730;
    ASSERT_TRUE(settle_block_dims(h, p, error));
    EXPECT_EQ(p.mlp_width(), 2730);
    // An odd width cannot be split into keys and values of equal size, so no model width fits it.
    h.kv_width = 2047;
    EXPECT_FALSE(settle_block_dims(h, p, error));
    EXPECT_EQ(error, "cross_attn.to_kv.weight is 2047 wide; it is [cond_channels, 2 * model_channels]");

    struct Invalid {
        Idol::DecoderParams p;
        const char *        want;
    };
    Idol::DecoderParams base;
    // Each entry starts as a copy of the valid defaults and then has its last element changed, so
    // it breaks the one rule whose text it expects. The first entry stays unchanged and wants no
    // text.
    std::vector<Invalid> invalid = { { base, "" } };
    invalid.push_back({ base, "every dimension must be positive" });
    invalid.back().p.num_gaussians = 0;
    invalid.push_back({ base, "the decoders embed 3D points, so in_channels must be 3" });
    invalid.back().p.in_channels = 4;
    invalid.push_back({ base, "model_channels must divide into num_heads" });
    invalid.back().p.model_channels = 1000;
    invalid.push_back({ base, "the position embedding needs a model_channels of at least 6" });
    invalid.back().p.model_channels = 4;
    // The head count is lowered along with the width so that 4 still divides into the heads.
    // Otherwise the divisibility rule would be broken too, and the case would not single out the
    // embedding's minimum.
    invalid.back().p.num_heads      = 2;
    invalid.push_back({ base, "the MLP width rounds to zero" });
    invalid.back().p.mlp_ratio = 0.0005f;
    for (const Invalid & c : invalid) {
        EXPECT_EQ(c.p.invalid(), c.want);
    }

    // The frequency table: a ramp of exponents 0 .. 10 of 2.
    const std::vector<float> f = Idol::point_frequencies(1024);
    ASSERT_EQ(f.size(), 170u);
    for (size_t k = 0; k < f.size(); ++k) {
        EXPECT_NEAR(f[k], std::pow(2.0, 10.0 * double(k) / 169.0), 2e-6 * f[k]) << k;
    }
    // The ends are compared exactly, the values between them with a relative tolerance: the ramp
    // includes both 2^0 and 2^10.
    EXPECT_EQ(f.front(), 1.0f);
    EXPECT_EQ(f.back(), 1024.0f);
    // 11 / 6 leaves one frequency, where a ramp over n - 1 steps would divide by zero, so the
    // value must be the plain start of the ramp. A width of 5 has room for none and gives an empty
    // table.
    EXPECT_EQ(Idol::point_frequencies(11), std::vector<float>{ 1.0f });
    EXPECT_TRUE(Idol::point_frequencies(5).empty());
    EXPECT_EQ(Idol::kLevelFreqBits[0], 1.0f);
    // These exponents are divided by 128, not 127, so entry 127 stays a step above 2^-10, at about
    // 0.00103. The point table, by contrast, lands on its end value.
    EXPECT_NEAR(Idol::kLevelFreqBits[127], std::pow(2.0, -10.0 * 127 / 128), 1e-9);
}

TEST(IdolDecoderDims, ChunkCountsCapacitiesAndPlannedBytes) {
    const uint64_t mib512 = 536870912;
    // (budget, L, N, heads) -> chunks
    struct Case {
        uint64_t budget;
        int64_t  L, N, heads, want;
    };
    // The scores take L * N * heads floats of 4 bytes. For 4096 by 4096 at 16 heads that is 2^30
    // bytes against a budget of 2^29, hence 2 chunks. In the case with budget 1, a single row
    // needs 5 * 2 * 4 = 40 bytes, so the count stops at L = 37, one query per chunk.
    for (const Case & c : std::vector<Case>{ { mib512, 4096, 4096, 16, 2 },
                                             { mib512, 8192, 8192, 16, 8 },   // Gaussian self-attention
                                             { mib512, 8192, 4096, 16, 4 },   // and its cross-attention
                                             { mib512, 1, 1 << 20, 16, 1 },   // one query
                                             { 0, 4096, 4096, 16, 1 },        // no budget
                                             { 1, 37, 5, 2, 37 },             // not one row fits
                                             { mib512, 64, 64, 2, 1 } }) {
        EXPECT_EQ(Idol::attention_chunks(c.budget, c.L, c.N, c.heads), c.want) << c.L << " " << c.N;
    }
    // Node capacities: the octree level and a stage of 8 Gaussian blocks.
    EXPECT_EQ((8 * Idol::attention_chunks(mib512, 4096, 4096, 16) + 512) * 16 + 512, 8960);
    EXPECT_EQ((8 * (Idol::attention_chunks(mib512, 8192, 8192, 16) + Idol::attention_chunks(mib512, 8192, 4096, 16)) +
               512) * 8 + 512,
              5376);

    TensorStorageMap m;
    m["a"] = block_test::storage("a", DADE_TYPE_F16, { 12, 24 });
    m["b"] = block_test::storage("b", DADE_TYPE_Q8_0, { 64, 3 });
    // 2^70 values of 4 bytes are 2^72 bytes, past what 64 bits hold. The sum has to be refused,
    // since a wrapped one would look like a small plan.
    m["c"] = block_test::storage("c", DADE_TYPE_F32, { int64_t(1) << 40, int64_t(1) << 30 });
    // Starts at 7 to show that the result is set and not added to what the caller had there.
    uint64_t    bytes = 7;
    std::string error;
    EXPECT_TRUE(held_bytes(m, { "a", "b", "missing" }, bytes, error));
    // F16 takes 12 * 24 * 2 = 576 bytes. Q8_0 packs 32 values into 34 bytes, so 192 values are 6
    // packs or 204 bytes, and the total is 780. The name `missing` adds nothing and does not fail
    // the call.
    EXPECT_EQ(bytes, 12u * 24u * 2u + 64u * 3u / 32u * 34u);
    EXPECT_FALSE(held_bytes(m, { "a", "c" }, bytes, error));
    EXPECT_EQ(error, "'c' holds more bytes than 64 bits count");
}

// The runner base over a graph of its own: the point embedding of three
// points at C 1024 (1020 values and 4 zeros) against a plain loop.
struct EmbedRunner : Idol::StageRunner {
    // Gives the tests a runner without weights of its own, so that any small graph can go through
    // the run, observer and attention path handling of the base.
    explicit EmbedRunner(dade_backend * b) : StageRunner(b, nullptr, "test stage") {}
    std::string get_desc() override { return "idol_test"; }
};

TEST(IdolDecoderRunner, PointEmbeddingAndTheRunnerBase) {
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        // The inner scope destroys the runner before the backend it computes on is freed at the
        // end of the test.
        EmbedRunner        r(cpu);
        const std::vector<float> f = Idol::point_frequencies(1024);
        dv::Tensor<float>  freqs({ int64_t(f.size()) });
        std::copy(f.begin(), f.end(), freqs.data());
        // Extents are fastest first, so each group of three values is one point and coordinate c
        // of point l sits at 3 * l + c.
        dv::Tensor<float> points({ 3, 3 }, { 0.25f, -0.5f, 0.125f, 0.0f, 0.4f, -0.3f, 1.0f, -1.0f, 0.01f });
        int64_t           observed = -1;
        r.graph_observer = [&](dade_cgraph * gf) { observed = dade_graph_n_nodes(gf); };
        EXPECT_EQ(r.attention_path, nullptr);
        dv::Tensor<float> pe = r.run(1, 256, [&](DADERunnerContext * ctx) {
            return Idol::position_embedding_v2(ctx, r.make_optional_input(points), r.make_optional_input(freqs), 1024);
        });
        ASSERT_EQ(pe.numel(), 3 * 1024);
        // The graph has no attention in it, yet the path goes from null to "chunked": it is
        // settled when a graph is built, not when an attention node is met.
        EXPECT_STREQ(r.attention_path, "chunked");
        EXPECT_EQ(observed, r.graph_nodes);
        EXPECT_GT(observed, 0);
        double worst = 0;
        for (int64_t l = 0; l < 3; ++l) {
            for (int64_t c = 0; c < 3; ++c) {
                for (int64_t k = 0; k < 170; ++k) {
                    // The angle is rounded to float after each product, in the same order as the
                    // graph, and only the sine is taken in double. Near 1024 * pi, about 3217,
                    // neighbouring floats are 2.4e-4 apart, so another order of rounding could
                    // miss the 2e-6 bound by far.
                    const double a = double(float(float(f[size_t(k)] * points[3 * l + c]) * 3.1415927f));
                    // Each point takes 1024 values: for each axis 170 sines followed by 170
                    // cosines, 340 in all. For point 1, axis 2, the sines start at 1024 + 680 =
                    // 1704 and the cosines at 1874.
                    worst = std::max(worst, std::abs(pe[l * 1024 + c * 340 + k] - std::sin(a)));
                    worst = std::max(worst, std::abs(pe[l * 1024 + c * 340 + 170 + k] - std::cos(a)));
                }
            }
            // The three axes fill 3 * 340 = 1020 values; the rest of the width is padding and must
            // be exactly zero.
            for (int64_t j = 1020; j < 1024; ++j) {
                EXPECT_EQ(pe[l * 1024 + j], 0.0f);
            }
        }
        EXPECT_LT(worst, 2e-6);
        // A weight that the stage does not hold is a null tensor. Reading it must give an empty
        // result and not fail, as a stage without the last block has no such scale.
        dade_tensor * none = nullptr;
        EXPECT_EQ(r.read_weight(none, "base_offset_scale", { 1 }, "the stage with the last block does").numel(), 0);
        r.runner_end();
    }
    dade_backend_free(cpu);
}

// The point embedding as one node split among threads against the chain of
// element-wise nodes it replaces (the graph without a backend), bit for bit:
// point counts that leave the last task short, a width with no padding, one
// frequency, coordinates large enough that the angle reduction matters.
TEST(IdolDecoderRunner, PointEmbeddingNodeEqualsTheChainBitForBit) {
    struct Case {
        const char * name;
        int64_t      C, L;
        int          threads;
    };
    // 1001 divides by neither 8 nor 3, 67 is odd, and 129 leaves one point over at 8 threads. A
    // width of 256 has 42 frequencies and 4 padding values, 12 has 2 and none, and 11 has 1 and 5.
    const Case cases[] = {
        { "C 256, 1001 points, 8 threads", 256, 1001, 8 },
        { "C 256, 1001 points, 3 threads", 256, 1001, 3 },
        { "C 1024, 67 points, 2 threads", 1024, 67, 2 },
        { "C 12, no padding, 5 points, 1 thread", 12, 5, 1 },
        { "C 11, one frequency, 129 points, 8 threads", 11, 129, 8 },
    };
    dade_backend_t cpu = dv_backend_cpu_init();
    for (const Case & t : cases) {
        SCOPED_TRACE(t.name);
        EmbedRunner              r(cpu);
        const std::vector<float> f = Idol::point_frequencies(t.C);
        dv::Tensor<float>        freqs({ int64_t(f.size()) });
        std::copy(f.begin(), f.end(), freqs.data());
        dv::Tensor<float> points({ 3, t.L });
        for (int64_t i = 0; i < points.numel(); ++i) {
            points[i] = 3.0f * std::sin(0.731f * float(i) + 0.2f);
        }
        int custom = 0;
        r.graph_observer = [&](dade_cgraph * gf) {
            // The counter is reset for each graph, so it describes the latest run and not the sum
            // of both.
            custom = 0;
            for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
                custom += dade_graph_node(gf, i)->op == DADE_OP_CUSTOM;
            }
        };
        auto embed = [&](bool node) {
            return r.run(t.threads, 256, [&](DADERunnerContext * ctx) {
                if (!node) {
                    // The embedding picks the single node only when the context names a backend,
                    // so clearing it while the graph is built selects the chain.
                    ctx->backend = nullptr;
                }
                return Idol::position_embedding_v2(ctx, r.make_optional_input(points), r.make_optional_input(freqs),
                                                   t.C);
            });
        };
        const dv::Tensor<float> one   = embed(true);
        // Has to be read before the second run, whose observer overwrites the counter.
        const int               nodes = custom;
        const dv::Tensor<float> chain = embed(false);
        // One custom node in the first graph and none in the second proves that two different
        // paths ran. Without these checks the comparison below could hold a path against itself
        // and still pass.
        EXPECT_EQ(nodes, 1);
        EXPECT_EQ(custom, 0);
        ASSERT_EQ(one.numel(), t.C * t.L);
        ASSERT_EQ(chain.numel(), t.C * t.L);
        int64_t differ = 0;
        for (int64_t i = 0; i < one.numel(); ++i) {
            // Compares bits, not values: == would take 0.0 and -0.0 as equal and would report two
            // identical NaNs as different.
            differ += std::memcmp(&one[i], &chain[i], sizeof(float)) != 0;
        }
        EXPECT_EQ(differ, 0);
        r.runner_end();
    }
    dade_backend_free(cpu);
}

// The octree stage over a seeded file, on the CPU.
struct OctStage : block_test::LoadedStage<IdolOctreeConditioner> {
    // The order matters: plan comes first, check_weights fills d.params from the file, the runner
    // is built from those params, and load comes last. The checks are EXPECT because the ASSERT
    // macros return from the function, which a constructor does not allow.
    explicit OctStage(const std::string & path) {
        std::string error;
        ModelLoader loader;
        EXPECT_TRUE(loader.init_from_file(path, ""));
        EXPECT_TRUE(d.plan(StageShape{}, error)) << error;
        EXPECT_TRUE(d.check_weights(loader.tensor_storage_map, kOct, error)) << error;
        EXPECT_EQ(d.attention_path(), nullptr);
        d.runner = std::make_shared<Idol::OctreeDecoderRunner>(cpu, loader.tensor_storage_map, kOct, manager,
                                                               d.params);
        load(loader, kOct);
    }
    // Runs one call at level 8 through accepts and encode. With `softmax` given, an observer
    // writes the number of softmax nodes there. A later call without it leaves that observer
    // installed, so the integer has to outlive those calls too.
    HostTensor logits(const HostTensor & centres, const HostTensor & cond, int * softmax = nullptr) {
        StagedConditionerInputs in = named({ { "centres", centres }, { "cond", cond }, { "level", filled({ 1 }, 8) } });
        std::string             error;
        EXPECT_TRUE(d.accepts(in, error)) << error;
        if (softmax != nullptr) {
            d.runner->graph_observer = [softmax](dade_cgraph * gf) {
                *softmax = 0;
                for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
                    *softmax += dade_graph_node(gf, i)->op == DADE_OP_SOFT_MAX;
                }
            };
        }
        return d.encode(1, {}, in).c_crossattn;
    }
};

// Gives repeatable values that differ along each extent. The phase of 0.2 keeps the first one away
// from zero.
HostTensor wave(std::vector<int64_t> shape, float step, float amp) {
    HostTensor t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) {
        t[i] = amp * std::sin(step * float(i) + 0.2f);
    }
    return t;
}

// The largest difference over the largest magnitude of `b`, so `b` is the reference and both need
// the same number of elements. The start value of `top` avoids dividing by zero when `b` is all
// zeros.
double rel(const HostTensor & a, const HostTensor & b) {
    double worst = 0, top = 1e-30;
    for (int64_t i = 0; i < a.numel(); ++i) {
        worst = std::max(worst, std::abs(double(a[i]) - double(b[i])));
        top   = std::max(top, std::abs(double(b[i])));
    }
    return worst / top;
}

TEST(IdolDecoderRunner, OctreeChunkedAtOneAndAtLChunksAndFlash) {
    // Declared before the stage, so the stage is destroyed first and the directory with its file
    // goes last.
    TempDir     dir;
    GgufBuilder b;
    for (const auto & [name, ne] : octree_shapes(12, 2, 4, 2, 48)) {
        b.add_tensor(TensorSpec{ name, DADE_TYPE_F32, ne, true, -1, {}, 0.3f, name.find("gamma") != std::string::npos ? 1.0f : 0.0f });
    }
    ASSERT_TRUE(b.write(dir.file("oct.gguf")));
    OctStage         s(dir.file("oct.gguf"));
    EXPECT_EQ(s.d.attention_path(), nullptr);  // a runner, no graph yet
    // Seven centres of 3 coordinates and five condition tokens of width 4, the extents in_proj and
    // to_kv were written with. 7 and 5 differ, so swapping queries and keys would show.
    const HostTensor centres = wave({ 3, 7 }, 0.7f, 0.5f), cond = wave({ 4, 5 }, 1.3f, 1.0f);
    int              softmax = 0;
    const HostTensor one     = s.logits(centres, cond, &softmax);
    ASSERT_EQ(one.shape(), (std::vector<int64_t>{ 8, 7 }));
    EXPECT_STREQ(s.d.attention_path(), "chunked");
    EXPECT_EQ(softmax, 2);  // one per block
    // One byte is less than the 5 * 2 * 4 = 40 bytes of a single row, so each of the 7 queries
    // gets a chunk of its own. The 2 blocks then need 14 softmax nodes.
    s.d.set_attention_budget(1, 0);
    const HostTensor per_row = s.logits(centres, cond, &softmax);
    EXPECT_EQ(softmax, 2 * 7);  // one query per chunk
    EXPECT_LT(rel(per_row, one), 1e-6);
    s.d.set_attention_budget(536870912, 0);
    s.d.set_flash_attention_enabled(true);
    const HostTensor flash = s.logits(centres, cond);
    EXPECT_STREQ(s.d.attention_path(), "flash");
    // The bound is far looser than for the chunks: those split the same computation, while flash
    // attention is a different operator.
    EXPECT_LT(rel(flash, one), 2e-3);
    // Guards the comparisons above: if the logits were all zero, `rel` would return 0 and each
    // path would seem to agree.
    double top = 0;
    for (int64_t i = 0; i < one.numel(); ++i) {
        top = std::max(top, std::abs(double(one[i])));
    }
    EXPECT_GT(top, 0.05);
}

// The Gaussian decoder's tensors (extents fastest first), written out by hand.
std::vector<std::pair<std::string, std::vector<int64_t>>> gaussian_shapes(int64_t C, int64_t H, int64_t cond,
                                                                          int64_t depth, int64_t Hm, int64_t out) {
    // Carries its trailing dot, unlike the prefix handed to the stage in the test below.
    const std::string gs = "model.gaussian_decoder.";
    std::vector<std::pair<std::string, std::vector<int64_t>>> v;
    auto linear = [&](const std::string & n, int64_t a, int64_t b) {
        v.push_back({ gs + n + ".weight", { a, b } });
        v.push_back({ gs + n + ".bias", { b } });
    };
    linear("in_proj", 3, C);
    linear("input_layer", C, C);
    linear("out_proj", C, out);
    // Integer division: 480 gives 32 points, and 481 gives 32 as well. With 481 the perturbation
    // therefore still looks right, and out_proj is the tensor that does not fit.
    v.push_back({ gs + "points_offset_perturbation", { 3, out / 15 } });
    v.push_back({ gs + "base_offset_scale", { 1 } });
    for (int64_t i = 0; i < depth; ++i) {
        const std::string b = "blocks." + std::to_string(i) + ".";
        v.push_back({ gs + b + "norm2.weight", { C } });
        v.push_back({ gs + b + "norm2.bias", { C } });
        linear(b + "self_attn.to_qkv", C, 3 * C);
        linear(b + "cross_attn.to_q", C, C);
        linear(b + "cross_attn.to_kv", cond, 2 * C);
        for (const char * a : { "self_attn", "cross_attn" }) {
            v.push_back({ gs + b + a + ".q_rms_norm.gamma", { C / H, H } });
            v.push_back({ gs + b + a + ".k_rms_norm.gamma", { C / H, H } });
            linear(b + a + ".to_out", C, C);
        }
        linear(b + "mlp.mlp.0", C, Hm);
        linear(b + "mlp.mlp.2", Hm, C);
    }
    return v;
}

// Blocks are the half-open range [begin, end) out of `total`, so (0, 8, 16) holds blocks 0 to 7
// and leaves 8 to 15 to other stages.
StageShape gsd_shape(int32_t begin, int32_t end, int32_t total, std::vector<std::string> owns) {
    StageShape s;
    s.ranges.push_back({ "blocks", begin, end, total });
    s.owns = std::move(owns);
    return s;
}

TEST(IdolGaussianStage, PlansWeightChecksAndInputs) {
    const std::string gs = "model.gaussian_decoder";
    struct Plan {
        const char * name;
        StageShape   shape;
        std::string  want;
    };
    // Two ways to miss the single list: `two` adds a second range, while `other` has one range
    // under the wrong name. Both must end in the same text.
    StageShape two = gsd_shape(0, 8, 16, { "point_embed" });
    two.ranges.push_back({ "more", 8, 16, 16 });
    StageShape other = gsd_shape(0, 8, 16, { "point_embed" });
    other.ranges[0].list = "layers";
    const std::string one_list = "an idol gsd stage declares exactly one list, 'blocks'; an omitted list is the "
                                 "whole list, and the front and the head are not lists";
    // After the cases on form, four cases tie the groups to the blocks in both directions: the
    // front is required with block 0 and refused without it, and the head likewise with the last
    // block.
    std::vector<Plan> plans = {
        { "two ranges", two, one_list },
        { "not blocks", other, one_list },
        { "empty", gsd_shape(3, 3, 16, {}), "an idol gsd stage must hold at least one Gaussian decoder block" },
        { "a third group", gsd_shape(4, 8, 16, { "mlp" }),
          "an idol gsd stage owns point_embed (the front) and gaussian_head (the head); 'mlp' is neither" },
        { "block 0 without the front", gsd_shape(0, 8, 16, {}),
          "holds block 0 but not the front; the front goes with block 0 (declare point_embed)" },
        { "the front later", gsd_shape(4, 8, 16, { "point_embed" }),
          "owns the front but holds blocks [4, 8); the front runs before block 0 and goes with it" },
        { "the head early", gsd_shape(4, 8, 16, { "gaussian_head" }),
          "owns gaussian_head but holds blocks [4, 8) of 16; the head goes with the last block" },
        { "the last block without the head", gsd_shape(8, 16, 16, {}),
          "holds the last block but not the head; the head goes with it (declare gaussian_head)" },
    };
    for (Plan & p : plans) {
        IdolGaussianConditioner g;
        std::string             error;
        EXPECT_FALSE(g.plan(p.shape, error)) << p.name;
        EXPECT_EQ(error, p.want) << p.name;
    }

    // The plan has to be accepted before the weights are checked against it, so a refusal returned
    // from here comes from the file. The stage is the caller's, to be used further.
    auto checked = [&](StageShape shape, const TensorStorageMap & stored, std::string & error,
                       IdolGaussianConditioner & g) {
        EXPECT_TRUE(g.plan(shape, error)) << error;
        return g.check_weights(stored, gs, error);
    };
    std::string error;
    {
        IdolGaussianConditioner g;
        ASSERT_TRUE(checked(gsd_shape(0, 2, 2, { "point_embed", "gaussian_head" }),
                            catalogue(gaussian_shapes(12, 2, 4, 2, 48, 480)), error, g))
            << error;
        EXPECT_EQ(g.params.num_gaussians, 32);
        EXPECT_EQ(g.output_name(), std::string("features"));
        EXPECT_TRUE(g.unheld_prefixes(gs).empty());
        // The text opens with a comma because it is a fragment to be appended after other fields
        // of a JSON object. The octree stage, which declares no shape, gives an empty one.
        EXPECT_EQ(g.shape_json(),
                  ",\"ranges\":[{\"list\":\"blocks\",\"begin\":0,\"end\":2,\"total\":2}],\"owns\":[\"point_embed\","
                  "\"gaussian_head\"]");
    }
    {
        IdolGaussianConditioner g;
        EXPECT_FALSE(checked(gsd_shape(0, 2, 2, { "point_embed", "gaussian_head" }),
                             catalogue(gaussian_shapes(12, 2, 4, 2, 48, 481)), error, g));
        EXPECT_EQ(error, "out_proj.weight is 481 wide; it is 15 values for each Gaussian of an anchor");
    }
    {
        IdolGaussianConditioner g;
        // The stage holds blocks 0 to 5, which the file has. It is the total of 12 that clashes
        // with the file's 16 blocks, so the total is checked even by a stage that does not reach
        // the end.
        EXPECT_FALSE(checked(gsd_shape(0, 6, 12, { "point_embed" }), catalogue(gaussian_shapes(12, 2, 4, 16, 48, 30)),
                             error, g));
        EXPECT_EQ(error, "the file holds block 15 but the frame says the decoder has 12 blocks; a total below the "
                         "file's would put the head after the wrong block");
        // Plans and checks the same object again after a refusal, now with a total above the
        // file's, so the earlier failure must not stick.
        EXPECT_FALSE(checked(gsd_shape(0, 6, 1000000, { "point_embed" }),
                             catalogue(gaussian_shapes(12, 2, 4, 16, 48, 30)), error, g));
        EXPECT_EQ(error, "the frame says the decoder has 1000000 blocks but the file holds blocks up to 15 only");
    }
    // A middle stage and a first stage of a chain over a file of 4 blocks.
    IdolGaussianConditioner middle, first;
    ASSERT_TRUE(checked(gsd_shape(1, 3, 4, {}), catalogue(gaussian_shapes(12, 2, 4, 4, 48, 30)), error, middle));
    EXPECT_EQ(middle.output_name(), std::string("hidden"));
    // Covers everything outside blocks 1 and 2. The dot after a block number keeps `blocks.1` from
    // also matching `blocks.10`, and the two entries without a dot are complete tensor names.
    EXPECT_EQ(middle.unheld_prefixes(gs),
              (PrefixSet{ gs + ".in_proj.", gs + ".input_layer.", gs + ".out_proj.", gs + ".points_offset_perturbation",
                          gs + ".base_offset_scale", gs + ".blocks.0.", gs + ".blocks.3." }));
    EXPECT_TRUE(middle.take_extra_outputs().empty());
    EXPECT_EQ(middle.shape_json(), ",\"ranges\":[{\"list\":\"blocks\",\"begin\":1,\"end\":3,\"total\":4}],\"owns\":[]");
    ASSERT_TRUE(checked(gsd_shape(0, 1, 4, { "point_embed" }), catalogue(gaussian_shapes(12, 2, 4, 4, 48, 30)), error,
                        first));
    // One call that both stages must refuse for opposite reasons: the middle one reads no
    // `points`, and the first one takes no `hidden`.
    StagedConditionerInputs sent = named({ { "points", filled({ 3, 5 }) }, { "cond", filled({ 4, 2 }) } });
    sent.hidden                  = filled({ 12, 5 });
    EXPECT_FALSE(middle.accepts(sent, error));
    EXPECT_EQ(error, "reads the named inputs cond, not `points`");
    EXPECT_FALSE(first.accepts(sent, error));
    EXPECT_EQ(error, "holds block 0 and the front, so it embeds its own points and takes no `hidden`");
    // Without `points` the same call fits the middle stage: `hidden` is 12 wide, the model width,
    // with one column for each of 5 points.
    sent.named_inputs.erase("points");
    EXPECT_TRUE(middle.accepts(sent, error)) << error;
    sent.hidden = filled({ 11, 5 });
    EXPECT_FALSE(middle.accepts(sent, error));
    EXPECT_EQ(error, "reads `hidden` as [12, n] for one n of at least 1: the hop of the stage before it");
    // An empty tensor counts as no `hidden` at all, so it gets the text for a missing input and
    // not the one for a wrong shape.
    sent.hidden = {};
    EXPECT_FALSE(middle.accepts(sent, error));
    EXPECT_EQ(error, "continues the stage before it and needs its output as `hidden`");
    StagedConditionerInputs pts = named({ { "points", filled({ 3, 5 }, std::numeric_limits<float>::quiet_NaN()) },
                                          { "cond", filled({ 4, 2 }) } });
    EXPECT_FALSE(first.accepts(pts, error));
    EXPECT_EQ(error, "`points` holds a value that is not finite (element 0)");
}

} // namespace idol_decoder_test
