// Riri-3B: configuration detection on name-and-shape catalogues (the block
// counts from the names alone, the fixed text embedder, the patch side, the
// refusals of sizes no graph can be built from and of a counted block
// without its key weight); the 2-D rotary table's grid steps; the runner's
// host inputs and refusals on a data-less map of the full model; the model
// against tests/reference/riri_reference.py (numpy) at reduced text sizes;
// the builders' factory.
#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/builders_call.h"
#include "support/recording_residency.h"

#include "model/diffusion/riri/riri_runner.h"
#include "model_loader.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_riri {

using dv_test::LogCapture;
using Riri::RiriConfig;
using Riri::RiriRunner;

// No trailing dot here: tensor names are built as kPrefix + "." + name, so the dot has to be added
// wherever a full name is put together.
constexpr const char * kPrefix = "model.diffusion_model";

// Builds the fixture's tensor list under kPrefix, lets edit change names or shapes in place, and
// only then turns it into the map that detection reads. Each call starts from a fresh list, so one
// case's edit cannot leak into the next.
TensorStorageMap catalogue_of(const dv_fixture::RiriFixture & f,
                              const std::function<void(std::vector<dv_fixture::FixtureTensor> &)> & edit = {}) {
    std::vector<dv_fixture::FixtureTensor> t = dv_fixture::riri_tensors(f, kPrefix);
    // Calling an empty std::function throws std::bad_function_call, and cases without an edit pass
    // an empty one.
    if (edit) {
        edit(t);
    }
    return block_test::catalogue_of(t);
}

// Matches the full name, prefix included. A name that is not in the list leaves it unchanged, so a
// misspelled one would make a refusal case run on the intact catalogue.
void drop(std::vector<dv_fixture::FixtureTensor> & t, const std::string & name) {
    t.erase(std::remove_if(t.begin(), t.end(), [&](const auto & x) { return x.name == name; }), t.end());
}

// The default shape { 4 } is a filler for cases where only the name should matter; it appends
// without looking for an existing entry of that name.
void add(std::vector<dv_fixture::FixtureTensor> & t, const std::string & name, std::vector<int64_t> ne = { 4 }) {
    t.push_back({ name, std::move(ne) });
}

// The error text of a detection that must fail ("" when it succeeds).
std::string refusal(const TensorStorageMap & map) {
    try {
        // The configuration is discarded, since only the throw matters. Only std::runtime_error is
        // caught: a std::logic_error such as std::invalid_argument would escape and fail the test
        // instead of passing as a refusal.
        RiriConfig::detect_from_weights(map, kPrefix);
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "";
}

// -- configuration --

TEST(RiriConfig, WidthsFromTheirWeights) {
    const RiriConfig c = RiriConfig::detect_from_weights(catalogue_of({}), kPrefix);
    EXPECT_EQ(c.hidden_size, 64);
    EXPECT_EQ(c.depth, 2);
    EXPECT_EQ(c.dual_depth, 1);
    EXPECT_EQ(c.head_dim, 16);
    // Derived, not stored: hidden size 64 over head width 16 gives 4 heads. The pixel side works
    // alike, 32 over heads of 16 giving the 2 below.
    EXPECT_EQ(c.heads, 4);
    EXPECT_EQ(c.kv_heads, 2);
    EXPECT_EQ(c.mlp_hidden_dim, 96);
    EXPECT_EQ(c.patch_size, 2);
    EXPECT_EQ(c.text_dim, 2560);
    EXPECT_EQ(c.text_tokens, 300);
    EXPECT_EQ(c.text_layers, 12);
    EXPECT_EQ(c.text_heads, 32);
    EXPECT_EQ(c.text_mlp_dim, 32);
    EXPECT_EQ(c.pixel_dim, 16);
    EXPECT_EQ(c.pixel_attn_dim, 32);
    EXPECT_EQ(c.pixel_heads, 2);
    EXPECT_EQ(c.pixel_depth, 2);
}

// The trunk depth is the highest block index plus one, so blocks { 0, 5 } count as 6. The dual
// depth follows the blocks that carry adaln_img.bias, which is why the adaln_txt.bias case leaves
// it at 1.
TEST(RiriConfig, BlockCountsFromTheNamesAlone) {
    using Edit = std::function<void(std::vector<dv_fixture::FixtureTensor> &)>;
    const std::string P = std::string(kPrefix) + ".";
    struct Case {
        const char * name;
        // An explicit list of block indices. When it is empty, the fixture's depth of 12 decides,
        // giving blocks 0 to 11.
        std::vector<int64_t> blocks;
        int64_t      dual;
        Edit         edit;
        int64_t      depth, dual_depth;
    };
    const std::vector<Case> cases = {
        { "blocks 0 to 11", {}, 8, {}, 12, 8 },
        // block 0's two-stream names stay for the widths; no block carries
        // adaln_img.bias
        { "no adaln_img.bias", {}, 0,
          [&](auto & t) {
              // All three get the same shape { 16, 32 }, because this case compares the block
              // counts and not the widths read from these weights.
              for (const char * n : { "attn.q_norm_x.weight", "attn.k_proj_x.weight", "mlp_x.w1.weight" }) {
                  add(t, P + "blocks.0." + n, { 16, 32 });
              }
          },
          12, 0 },
        { "gaps count like the highest index", { 0, 5 }, 1, {}, 6, 1 },
        { "adaln_txt.bias does not count", { 0, 1, 2 }, 1,
          [&](auto & t) { add(t, P + "blocks.2.adaln_txt.bias", { 384 }); }, 3, 1 },
        { "two pieces are no block", { 0, 1 }, 1, [&](auto & t) { add(t, P + "blocks.7"); }, 2, 1 },
        { "names outside the prefix", { 0, 1 }, 1,
          [&](auto & t) {
              // Either name would raise the depth to 10 if it counted. The second one begins with
              // the characters of kPrefix but continues with "_b", so a prefix comparison that
              // left out the dot would take it in.
              add(t, "other.blocks.9.q_proj.weight");
              add(t, "model.diffusion_model_b.blocks.9.adaln_img.bias");
          },
          2, 1 },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        dv_fixture::RiriFixture f;
        f.depth      = 12;
        f.dual       = k.dual;
        f.block_list = k.blocks;
        const RiriConfig c = RiriConfig::detect_from_weights(catalogue_of(f, k.edit), kPrefix);
        EXPECT_EQ(c.depth, k.depth);
        EXPECT_EQ(c.dual_depth, k.dual_depth);
        // Stays 2 in each case: names under "pixel_blocks." contain "blocks." as well, and the two
        // counts must not mix.
        EXPECT_EQ(c.pixel_depth, 2);
    }
}

TEST(RiriConfig, PatchSideFromTheEmbedder) {
    // Detection has to undo 3 p²: 768 / 3 = 256 gives side 16, and 12 / 3 = 4 gives side 2.
    for (int64_t p : { 16, 2 }) {
        SCOPED_TRACE(p);
        dv_fixture::RiriFixture f;
        f.patch = p;
        EXPECT_EQ(RiriConfig::detect_from_weights(catalogue_of(f), kPrefix).patch_size, p);  // ne0 3 p²: 768, 12
    }
}

TEST(RiriConfig, RefusesWhatNoGraphCanTake) {
    using Edit = std::function<void(std::vector<dv_fixture::FixtureTensor> &)>;
    const std::string P           = std::string(kPrefix) + ".";
    // Ends in the open parenthesis so that each case can append the start of its own detail; the
    // rest of the message stays unchecked.
    const std::string unsupported = "Riri-3B: unsupported checkpoint configuration (";
    // Returns an edit that replaces the shape of one named tensor. The inner lambda copies its
    // captures because name and ne are parameters of resize, gone by the time the edit runs.
    auto              resize      = [&](const std::string & name, std::vector<int64_t> ne) {
        return Edit([=](std::vector<dv_fixture::FixtureTensor> & t) {
            for (auto & x : t) {
                if (x.name == P + name) {
                    x.ne = ne;
                }
            }
        });
    };
    struct Case {
        const char *            name;
        dv_fixture::RiriFixture f;
        Edit                    edit;
        std::string             message;  // the start of the error
    };
    dv_fixture::RiriFixture layers24;
    layers24.text_layers = 24;
    dv_fixture::RiriFixture short_text;
    short_text.text_tokens = 256;
    // 60 / 6 is a whole 10 heads, so the head count gives no reason to refuse. The width does: 6 /
    // 2 = 3 angle matrices cannot be shared equally between the column and row axes.
    dv_fixture::RiriFixture odd_head;
    odd_head.head_dim = 6;
    odd_head.hidden   = 60;
    // Each case breaks one thing in an otherwise accepted catalogue. For example, 2 embedder
    // inputs are fewer than the 3 that a patch of side 1 needs, and a pixel attention width of 32
    // leaves a remainder of 2 when cut into heads of 6.
    const std::vector<Case> cases = {
        { "24 text layers", layers24, {}, unsupported + "a text embedder of 24 x 2560 x 300" },
        { "256 text tokens", short_text, {}, unsupported + "a text embedder of 12 x 2560 x 256" },
        { "no position table", {}, [&](auto & t) { drop(t, P + "y_pos_embedding"); },
          "Riri-3B: missing weight model.diffusion_model.y_pos_embedding" },
        { "no patch: 2 inputs", {}, resize("s_embedder.proj.weight", { 2, 64 }), unsupported + "s_embedder.proj" },
        { "a head width the rotary table cannot fill", odd_head, {}, unsupported + "head width 6" },
        { "pixel heads of 6", {}, resize("pixel_blocks.0.attn.q_norm.weight", { 6 }),
          unsupported + "pixel attention width 32 in heads of 6" },
        { "modulation of another width", {}, resize("modulation_cores.adaln_img.weight", { 64, 128 }),
          unsupported + "modulation_cores.adaln_img makes 128" },
        { "pixel modulation of another width", {}, resize("pixel_blocks.0.adaln.weight", { 64, 128 }),
          unsupported + "pixel_blocks.0.adaln makes 128" },
        { "a counted block without its key weight", {}, [&](auto & t) { drop(t, P + "blocks.1.q_proj.weight"); },
          "Riri-3B: missing weight model.diffusion_model.blocks.1.q_proj.weight" },
        { "a stray pixel block name", {}, [&](auto & t) { add(t, P + "pixel_blocks.3.norm1.weight"); },
          "Riri-3B: missing weight model.diffusion_model.pixel_blocks.3.compress.weight" },
        { "a block number beyond the bound", {}, [&](auto & t) { add(t, P + "blocks.5000.q_proj.weight"); },
          "" },
        { "a block name without a number", {}, [&](auto & t) { add(t, P + "blocks.x.q_proj.weight"); },
          "Riri-3B: the block name model.diffusion_model.blocks.x.q_proj.weight has no decimal block number" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        const std::string why = refusal(catalogue_of(k.f, k.edit));
        EXPECT_FALSE(why.empty());
        // Compares only the leading characters, and a shorter error text counts as different. An
        // empty expected message matches any text, so for the block number beyond the bound the
        // check above is the one that decides.
        EXPECT_EQ(why.compare(0, k.message.size(), k.message), 0) << why;
    }
}

// -- the host tables --

// The angle matrix m of token row r of a table for heads of dim: (cos, sin).
std::pair<float, float> matrix(const std::vector<float> & table, int64_t dim, int64_t row, int64_t m) {
    // Each row holds dim / 2 matrices of four floats, with the cosine at offset 0 and the sine at
    // offset 2. For dim 8, row 1, m 2 the start is (1 * 4 + 2) * 4 = 24, so floats 24 and 26 are
    // returned. Indices are not checked, so the table must be large enough.
    const size_t at = size_t((row * (dim / 2) + m) * 4);
    return { table[at], table[at + 2] };
}

TEST(RiriRope, GridCoordinatesRunToSixteenAlongTheLongerSide) {
    struct Case {
        const char * name;
        int64_t      rows, cols;
        // Distance between neighbouring patches, 16 / (longer side - 1). Both axes share it, so
        // with 32 rows and 64 columns the last column lies at 16 but the last row only at 31 * 16
        // / 63, about 7.87.
        float        step;
    };
    const std::vector<Case> cases = {
        { "64 x 64 patches", 64, 64, 16.0f / 63.0f },
        { "32 x 16 pixels at p 16: two patches", 1, 2, 16.0f },
        { "32 rows, 64 columns", 32, 64, 16.0f / 63.0f },
    };
    // Width 8 gives four matrices per patch, two frequencies for each axis: 1 and 10000^(-4/8) =
    // 0.01.
    const int64_t dim = 8;
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<float> t = Riri::image_rope(k.rows, k.cols, dim);
        // dim / 2 matrices of four floats make dim * 2 floats per patch. It is an ASSERT because
        // the loop below indexes the last row directly.
        ASSERT_EQ(int64_t(t.size()), k.rows * k.cols * dim * 2);
        // matrix 2k turns by the column, 2k + 1 by the row, at 10000^(-4k/dim)
        const int64_t last = k.rows * k.cols - 1;
        for (int64_t m = 0; m < dim / 2; ++m) {
            // m / 2 is an integer division on purpose: matrices 0 and 1 share frequency 1, and
            // matrices 2 and 3 share 0.01.
            const float w     = std::pow(10000.0f, float(m / 2) * -4.0f / float(dim));
            // A single row puts the row coordinate at 0, so in the two-patch case the odd matrices
            // must be the identity, with cosine 1 and sine 0.
            const float coord = (m % 2 == 0 ? float(k.cols - 1) : float(k.rows - 1)) * k.step;
            const auto [co, si] = matrix(t, dim, last, m);
            EXPECT_NEAR(co, std::cos(w * coord), 1e-6) << m;
            EXPECT_NEAR(si, std::sin(w * coord), 1e-6) << m;
        }
    }
    // An empty grid and a head width that cannot be split both yield an empty table, not an
    // exception.
    EXPECT_TRUE(Riri::image_rope(0, 4, 8).empty());
    EXPECT_TRUE(Riri::image_rope(4, 4, 3).empty());
}

TEST(RiriRunner, HostInputsOfAFullSizeImage) {
    dv_fixture::RiriFixture f;
    f.patch                 = 16;
    const RiriConfig c      = RiriConfig::detect_from_weights(catalogue_of(f), kPrefix);
    std::vector<float> y(300, 0.0f);
    // 1 marks a real token and 0 padding, so tokens 0 to 4 are the text and the other 295 are
    // padding.
    std::fill(y.begin(), y.begin() + 5, 1.0f);
    const RiriRunner::HostInputs h = RiriRunner::host_inputs(c, 1024, 1024, y.data());
    // a 64 x 64 grid of 4,096 patches after the 300 text rows
    EXPECT_EQ(h.pe.size(), size_t((300 + 4096) * (c.head_dim / 2) * 4));
    // The pixel heads are 32 / 2 = 16 wide, hence 8 matrices per patch. This table has no text
    // rows, unlike pe.
    EXPECT_EQ(h.pixel_pe.size(), size_t(4096 * (16 / 2) * 4));
    // One entry of pixel_dim values for each of the 1024 * 1024 pixels, not for each patch.
    EXPECT_EQ(h.pixel_pos.size(), size_t(1048576) * size_t(c.pixel_dim));
    // the text rows turn by positions 0 .. 299: row 299's first pair by 299
    const auto [co, si] = matrix(h.pe, c.head_dim, 299, 0);
    EXPECT_NEAR(co, std::cos(299.0f), 1e-4);
    EXPECT_NEAR(si, std::sin(299.0f), 1e-4);
    // the last patch row at 16 on both axes
    const auto [gc, gs] = matrix(h.pe, c.head_dim, 300 + 4095, 1);
    // Matrix 1 belongs to the row axis at frequency 1, and the last of 64 rows lies at 63 * 16 /
    // 63 = 16, so the angle is 16 itself.
    EXPECT_NEAR(gc, std::cos(16.0f), 1e-4);
    EXPECT_NEAR(gs, std::sin(16.0f), 1e-4);
    // Holds negative infinity despite its name. The mask is added to attention scores before the
    // softmax: 0 leaves a score alone and -inf takes the token out.
    const float inf = -std::numeric_limits<float>::infinity();
    for (int64_t row : { 0, 200 }) {
        SCOPED_TRACE(row);
        for (int64_t j = 0; j < 300; ++j) {
            // The diagonal stays open even for padding: row 200 sees the five real tokens and
            // itself, while row 0 sees just the five.
            const bool seen = j < 5 || j == row;
            EXPECT_EQ(h.text_mask[size_t(row * 300 + j)], seen ? 0.0f : inf) << j;
        }
    }
}

// A sampler's steps share the image size and the mask: the tables are made
// once for them, and again for another mask or size.
TEST(RiriRunner, HostInputsAreKeptWhileSizeAndMaskStay) {
    const TensorStorageMap map = catalogue_of({});
    // The inner block destroys the runner before dade_backend_free releases the backend it was
    // built on; keep that order when adding to the test.
    dade_backend_t         cpu = dv_backend_cpu_init();
    {
        RiriRunner         runner(cpu, map, kPrefix, std::make_shared<dv_test::RecordingResidencyManager>());
        std::vector<float> y(300, 0.0f);
        y[0]                  = 1.0f;
        // The addresses are kept to show that the second call reuses the buffers. A rebuild could
        // land in the same storage, so the mark in pe is needed as well; 7 can be neither a cosine
        // nor a sine.
        const float * pos     = runner.cached_host_inputs(32, 16, y.data()).pixel_pos.data();
        const float * mask    = runner.host.text_mask.data();
        // A count of floats, not of rows. At patch side 2 the 32 by 16 image gives 300 + 128 rows
        // of 32 floats, 13,696 in all; the 32 by 32 image further down gives 300 + 256 rows,
        // 17,792.
        const size_t  rows    = runner.host.pe.size();
        runner.host.pe.back() = 7.0f;  // a mark that a rebuild would wipe
        runner.cached_host_inputs(32, 16, y.data());
        EXPECT_EQ(runner.host.pixel_pos.data(), pos);
        EXPECT_EQ(runner.host.text_mask.data(), mask);
        EXPECT_EQ(runner.host.pe.back(), 7.0f);
        // Changes the contents behind the same pointer, so a cache that compared only the address
        // of y would miss it.
        y[9] = 1.0f;
        // Token 3 is padding and token 9 has just become real. With the old mask this entry was
        // -inf, so 0 shows that the new mask was used.
        EXPECT_EQ(runner.cached_host_inputs(32, 16, y.data()).text_mask[size_t(3 * 300 + 9)], 0.0f);
        EXPECT_NE(runner.host.pe.back(), 7.0f);
        EXPECT_GT(runner.cached_host_inputs(32, 32, y.data()).pe.size(), rows);
    }
    dade_backend_free(cpu);
}

TEST(RiriRunner, RefusalsAreAnErrorLineAndAnEmptyResult) {
    const TensorStorageMap map = catalogue_of({});
    dade_backend_t         cpu = dv_backend_cpu_init();
    {
        RiriRunner        runner(cpu, map, kPrefix, std::make_shared<dv_test::RecordingResidencyManager>());
        // The accepted shapes: 2560 * 12 = 30,720 features for each of 300 tokens, and one mask
        // value per token. The tensors declared after these each break a single rule.
        dv::Tensor<float> x({ 16, 8, 3, 1 }), t({ 1 }), context({ 2560 * 12, 300 }), y({ 300 }), empty;
        dv::Tensor<float> odd({ 15, 8, 3, 1 }), narrow({ 2560, 300 }), short_y({ 299 });
        struct Case {
            const char *        name;
            // Pointers, so that a case can leave an input out with nullptr, which is distinct from
            // passing a tensor without elements.
            dv::Tensor<float> * x;
            dv::Tensor<float> * context;
            dv::Tensor<float> * y;
            const char *        message;
        };
        // Must outlive cases, which keep the pointer from need.c_str().
        const std::string       need = "Riri-3B requires text features and their padding mask";
        const std::vector<Case> cases = {
            { "no mask", &x, &context, nullptr, need.c_str() },
            { "an empty mask", &x, &context, &empty, need.c_str() },
            { "no context", &x, nullptr, &y, need.c_str() },
            { "a side off the patch", &odd, &context, &y, "h % config.patch_size == 0" },
            { "a context of one layer", &x, &narrow, &y, "text->ne[0] == config.text_dim * config.text_layers" },
            { "a mask of 299", &x, &context, &short_y, "inputs.y->numel() == nt" },
        };
        for (const Case & k : cases) {
            SCOPED_TRACE(k.name);
            DiffusionParams p;
            p.x         = k.x;
            p.timesteps = &t;
            p.context   = k.context;
            p.c_vector  = k.y;
            // Made anew for each case and before compute, so that the line count below covers this
            // refusal alone. The runner itself is shared, so a refusal must leave it fit for the
            // next call.
            LogCapture log;
            EXPECT_TRUE(runner.compute(2, p).empty());
            const std::vector<std::string> lines = log.at(DV_LOG_ERROR);
            // Exactly one line: a refusal reported at two levels would fail here. It is an ASSERT
            // because lines[0] is read next.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(k.message), std::string::npos) << lines[0];
        }
        EXPECT_EQ(runner.get_desc(), "Riri-3B");
    }
    dade_backend_free(cpu);
}

TEST(RiriRunner, BuildersTableMakesIt) {
    dv_fixture::RiriFixture f;
    // One more block than the default fixture's two, so the depth checked below has to come from
    // this catalogue.
    f.depth                    = 3;
    const TensorStorageMap map = catalogue_of(f);
    dade_backend_t         cpu = dv_backend_cpu_init();
    {
        const auto   made   = dv_test::default_factory_runner("Riri::RiriRunner", VERSION_RIRI_3B, map, kPrefix, cpu);
        // The factory hands back a general runner; the cast gives null for any other type, and the
        // ASSERT stops the test before it is dereferenced.
        const auto * runner = dynamic_cast<const RiriRunner *>(made.get());
        ASSERT_NE(runner, nullptr);
        EXPECT_EQ(runner->config.depth, 3);
        // Block names count from 0, so blocks.2 is the last of three trunk blocks and
        // pixel_blocks.1 the last of two pixel blocks.
        EXPECT_EQ(runner->model->blocks.count("blocks.2"), 1u);
        EXPECT_EQ(runner->model->blocks.count("pixel_blocks.1"), 1u);
    }
    dade_backend_free(cpu);
}

// -- the model --

// The configuration of a reduced fixture (text sizes detection refuses).
RiriConfig config_of(const dv_fixture::RiriFixture & f) {
    // Copies the fixture's sizes and derives the head counts by integer division, so each width
    // must be a multiple of its head width. Fields not set here, such as text_heads, keep the
    // defaults of RiriConfig.
    RiriConfig c;
    c.hidden_size    = f.hidden;
    c.depth          = f.depth;
    c.dual_depth     = f.dual;
    c.head_dim       = f.head_dim;
    c.heads          = f.hidden / f.head_dim;
    c.kv_heads       = f.kv_heads;
    c.mlp_hidden_dim = f.mlp;
    c.patch_size     = f.patch;
    c.text_dim       = f.text_dim;
    c.text_tokens    = f.text_tokens;
    c.text_layers    = f.text_layers;
    c.text_mlp_dim   = f.text_mlp;
    c.pixel_dim      = f.pixel_dim;
    c.pixel_attn_dim = f.pixel_attn;
    c.pixel_heads    = f.pixel_attn / f.pixel_head;
    c.pixel_depth    = f.pixel_depth;
    return c;
}

// Two-stream then single-stream trunk blocks with grouped key/value heads,
// an 8 x 6 image of 4 x 3 patches, five text tokens of which the last two
// pad (the refiner's mask matters), three 64-wide layers per token (the
// 32 layer-mixing heads of width 2).
TEST(RiriModel, EqualsNumpy) {
    dv_fixture::RiriFixture f;
    f.depth       = 3;
    f.dual        = 2;
    f.text_dim    = 64;
    f.text_layers = 3;
    f.text_tokens = 5;
    f.text_mlp    = 24;
    // Full precision for the text matrices, so that rounding to half precision does not eat into
    // the 1e-4 tolerance of the comparison.
    f.text_type   = DADE_TYPE_F32;
    const RiriConfig    c = config_of(f);
    block_test::TempDir dir;
    const std::string   path = dir.path + "/riri.safetensors";
    std::string         error;
    ASSERT_TRUE(dv_fixture::write_fixture_file(path, dv_fixture::riri_tensors(f, kPrefix), 57, &error)) << error;
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path, ""));
    dade_backend_t cpu = dv_backend_cpu_init();
    {
        Riri::RiriModel          model(c);
        block_test::BlockRunner runner(cpu);
        runner.init(model, loader.tensor_storage_map, kPrefix);
        // The model must declare as many tensors as the file holds; a differing count would mean a
        // weight that one side knows and the other does not.
        ASSERT_EQ(runner.tensors.size(), loader.tensor_storage_map.size());
        ASSERT_TRUE(runner.load(loader));

        const dv::Tensor<float> x    = flux_test::seeded({ 8, 6, 3, 1 }, 61);
        const dv::Tensor<float> t({ 1 }, std::vector<float>{ 0.6f });
        const dv::Tensor<float> text = flux_test::seeded({ 64 * 3, 5 }, 62);
        const dv::Tensor<float> y({ 5 }, std::vector<float>{ 1, 1, 1, 0, 0 });
        // The sizes go in as 6, 8, the reverse of the order in the image tensor's shape { 8, 6, 3,
        // 1 }.
        RiriRunner::HostInputs  h = RiriRunner::host_inputs(c, 6, 8, y.data());
        // 2 x 2 matrices, 16 / 2 = 8 per row. The trunk table has 5 text rows followed by 12 patch
        // rows; the pixel table has the patches alone.
        const dv::Tensor<float> pe({ 2, 2, 8, 5 + 12 }, h.pe), pixel_pe({ 2, 2, 8, 12 }, h.pixel_pe);
        // 16 values for each of the 8 * 6 = 48 pixels, and a 5 x 5 mask with one row per text
        // token.
        const dv::Tensor<float> pos({ 16, 48, 1 }, h.pixel_pos), mask({ 5, 5 }, h.text_mask);
        auto got = runner.run(
            [&](DADERunnerContext * ctx) {
                return model.forward(ctx, runner.make_optional_input(x), runner.make_optional_input(t),
                                     runner.make_optional_input(text), runner.make_optional_input(mask),
                                     runner.make_optional_input(pe), runner.make_optional_input(pixel_pe),
                                     runner.make_optional_input(pos));
            },
            {}, 2);
        ASSERT_TRUE(got.has_value());
        // The script receives the padding vector but neither the mask nor the position tables, so
        // it has to work these out itself. The comparison therefore covers host_inputs as well as
        // the graph.
        const std::string inputs =
            flux_test::write_model_inputs(dir.path, x, text, t, {}, { block_test::FileWeight{ "vector", DADE_TYPE_F32, y } });
        const dv::Tensor<float> want = flux_test::reference_out("riri_reference.py", "model " + path + " " + inputs);
        // The graph's values are wrapped again in the image's shape, which needs exactly 8 * 6 * 3
        // = 144 of them.
        EXPECT_TRUE(block_test::close_to(dv::Tensor<float>({ 8, 6, 3, 1 }, got->values()), want, 1e-4));
    }
    dade_backend_free(cpu);
}

} // namespace test_riri
