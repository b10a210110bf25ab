// FLUX.3: configuration detection and the stage overlay on name-and-shape
// catalogues; the classic constructor's block counts and width check; the
// position ids and the rotary table; the whole model and its stages against
// tests/reference/flux3_reference.py (numpy) on seeded weights files the
// tests write; chained stages against one; the runner's refusals, among
// them the hop of the published example on a catalogue without data.

#include <gtest/gtest.h>

#include "block_test_util.h"
#include "dv_test_support.h"
#include "flux_test_util.h"
#include "halden_fixtures.h"
#include "support/tensor_catalogue.h"

#include "model/diffusion/flux/flux3_runner.h"

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_flux3 {

using block_test::close_to;
using dv_test::catalogue;
using dv_test::CatalogueEntry;
using dv_test::LogCapture;
using Flux3::Flux3Config;
using Flux3::Flux3Runner;
using Flux3::Flux3StageSpec;

// The prefix carries no trailing dot; P() adds it. Detection is handed the bare prefix too, so a
// name equal to it, or one that runs on without a dot, must not match.
const std::string kPrefix = "model.diffusion_model";

std::string P(const std::string & n) {
    return kPrefix + "." + n;
}

// The names of a whole model's tensors as the published checkpoint has
// them: text blocks 0 to 4, joint blocks 0 to 27.
std::vector<CatalogueEntry> published() {
    // Shapes list the input width first, so the context width 20480 and the feed-forward width
    // 9216 are first axes, and the hidden width 3072 is the second axis of the text embedder.
    std::vector<CatalogueEntry> e = { { P("txt_in.weight"), { 20480, 3072 } },
                                      { P("emb_in.image.weight"), { 128, 3072 } },
                                      { P("single_blocks.0.mlp_out.weight"), { 9216, 3072 } } };
    // The text blocks are listed from the highest index down, so a depth taken from the last entry
    // would give 1 and not 5.
    for (int i = 4; i >= 0; --i) {
        e.push_back({ P("txt_mode_blocks." + std::to_string(i) + ".q_proj.weight"), { 3072, 3072 } });
    }
    for (int i = 0; i < 28; ++i) {
        e.push_back({ P("single_blocks." + std::to_string(i) + ".q_proj.weight"), { 3072, 3072 } });
    }
    return e;
}

// The 24 heads follow from the hidden width, 3072 / 128. flow_map is a parameter because it is the
// one value that differs between the catalogues checked here.
void expect_defaults(const Flux3Config & c, bool flow_map) {
    EXPECT_EQ(c.hidden_size, 3072);
    EXPECT_EQ(c.context_dim, 20480);
    EXPECT_EQ(c.in_channels, 128);
    EXPECT_EQ(c.mlp_hidden_size, 9216);
    EXPECT_EQ(c.num_heads, 24);
    EXPECT_EQ(c.depth, 5);
    EXPECT_EQ(c.single_depth, 28);
    EXPECT_EQ(c.flow_map, flow_map);
}

TEST(Flux3Config, EmptyMapAndThePublishedModelGiveTheDefaults) {
    {
        LogCapture  log;
        Flux3Config c;
        // A value left over from before must not survive: with nothing in the map to overwrite it,
        // only a reset at the start of detection can bring back 3072.
        c.hidden_size = 1;  // reset by detection
        c.detect_from_weights(TensorStorageMap(), kPrefix);
        expect_defaults(c, false);
        EXPECT_TRUE(log.lines.empty());
    }
    const char * line = "flux3: hidden_size = 3072, context_dim = 20480, depth = 5, single_depth = 28, flow_map = %s";
    for (bool flow : { false, true }) {
        std::vector<CatalogueEntry> e = published();
        // This one tensor is what turns flow_map on; the widths and depths must stay as they are
        // without it.
        if (flow) {
            e.push_back({ P("ref_time_in.in_layer.weight"), { 256, 3072 } });
        }
        // A fresh capture for each pass keeps the line of the first catalogue out of the count for
        // the second.
        LogCapture  log;
        Flux3Config c;
        c.detect_from_weights(catalogue(e), kPrefix);
        expect_defaults(c, flow);
        char want[160];
        snprintf(want, sizeof want, line, flow ? "true" : "false");
        EXPECT_EQ(log.count(DV_LOG_DEBUG, want), 1u);
        // Together with the exact match above, this shows that the summary is the sole line
        // logged, at any level the capture records.
        EXPECT_EQ(log.lines.size(), 1u);
    }
}

TEST(Flux3Config, DetectionTable) {
    // A row gives a catalogue and the configuration it must yield. Values the catalogue says
    // nothing about stay at their defaults. The logged flag does not follow from a changed value:
    // text block 7 alone raises the depth to 8 and still logs nothing.
    struct Case {
        const char *                name;
        std::vector<CatalogueEntry> entries;
        int64_t                     hidden, context, channels, mlp;
        int32_t                     depth, single;
        bool                        logged;
    };
    // Depth is the highest block index plus one, not the number of blocks seen: block 7 alone
    // gives 8, and blocks 3, 4 and 0 give 5. A lower count does not follow from an absent stack
    // either, as joint block 27 alone leaves the text depth at 5. That row also shows that mlp_in
    // does not set the feed-forward width, which stays 9216; in the tiny row mlp_out sets it to
    // 384.
    const std::vector<Case> cases = {
        // another prefix and the prefix without its dot are no tensors of the model
        { "other_prefix",
          { { "model.other.txt_in.weight", { 64, 256 } }, { kPrefix, { 7 } },
            { "model.diffusion_modeltxt_in.weight", { 64, 256 } } },
          3072, 20480, 128, 9216, 5, 28, false },
        { "text_block_7_alone", { { P("txt_mode_blocks.7.k_proj.weight"), { 256, 256 } } }, 3072, 20480, 128, 9216,
          8, 28, false },
        { "text_blocks_in_any_order",
          { { P("txt_mode_blocks.3.q_proj.weight"), {} }, { P("txt_mode_blocks.4.q_proj.weight"), {} },
            { P("txt_mode_blocks.0.q_proj.weight"), {} } },
          3072, 20480, 128, 9216, 5, 28, false },
        // the content stacks are not counted
        { "content_blocks_ignored", { { P("content_mode_blocks.image.9.q_proj.weight"), {} } }, 3072, 20480, 128,
          9216, 5, 28, false },
        { "joint_block_27", { { P("single_blocks.27.mlp_in.weight"), { 256, 768 } } }, 3072, 20480, 128, 9216, 5, 28,
          false },
        { "tiny",
          { { P("txt_in.weight"), { 64, 256 } }, { P("emb_in.image.weight"), { 32, 256 } },
            { P("single_blocks.0.mlp_out.weight"), { 384, 256 } }, { P("single_blocks.1.q_proj.weight"), {} },
            { P("txt_mode_blocks.0.q_proj.weight"), {} } },
          256, 64, 32, 384, 1, 2, true },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture  log;
        Flux3Config c;
        c.detect_from_weights(catalogue(k.entries), kPrefix);
        EXPECT_EQ(c.hidden_size, k.hidden);
        EXPECT_EQ(c.context_dim, k.context);
        EXPECT_EQ(c.in_channels, k.channels);
        EXPECT_EQ(c.mlp_hidden_size, k.mlp);
        EXPECT_EQ(c.depth, k.depth);
        EXPECT_EQ(c.single_depth, k.single);
        // The head count has no column because it is derived: 3072 / 128 = 24 for the defaults and
        // 256 / 128 = 2 for the tiny model.
        EXPECT_EQ(c.num_heads, int32_t(k.hidden / 128));
        EXPECT_EQ(log.lines.size(), k.logged ? 1u : 0u);
    }
}

TEST(Flux3Config, ABlockIndexOf4096IsRefusedNamingTheTensor) {
    // The first name is the lowest index refused. The second does not fit 64 bits, so an index
    // that wrapped or was cut off while being parsed could slip under the limit; it has to be
    // refused with the same kind of message.
    for (const char * name : { "txt_mode_blocks.4096.q_proj.weight", "single_blocks.99999999999999999999.x" }) {
        Flux3Config c;
        try {
            c.detect_from_weights(catalogue({ { P(name), {} } }), kPrefix);
            // Reached when no exception came. It records the failure without leaving the loop, so
            // the other name is still tried.
            ADD_FAILURE() << name << " was accepted";
        } catch (const std::runtime_error & e) {
            EXPECT_NE(std::string(e.what()).find(P(name)), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("4096"), std::string::npos) << e.what();
        }
    }
    // The other side of the limit: index 4095 is accepted and gives the largest depth, 4096.
    Flux3Config c;
    c.detect_from_weights(catalogue({ { P("single_blocks.4095.x"), {} } }), kPrefix);
    EXPECT_EQ(c.single_depth, 4096);
}

TEST(Flux3Config, StageOverlay) {
    Flux3StageSpec s;
    s.enabled = true;
    // flow-map mode is the stage record's, whatever the shard holds
    const TensorStorageMap with_ref = catalogue({ { P("ref_time_in.in_layer.weight"), { 256, 3072 } } });
    // The shard holds the tensor that would switch the mode on in plain detection, and the record
    // still wins. The reverse follows below, with the mode on and an empty shard.
    s.flow_map                      = false;
    EXPECT_FALSE(Flux3::stage_config(s, with_ref, kPrefix).flow_map);
    s.flow_map = true;
    EXPECT_TRUE(Flux3::stage_config(s, TensorStorageMap(), kPrefix).flow_map);
    // the feed-forward width from the first block the shard holds
    const TensorStorageMap joint_12 = catalogue({ { P("single_blocks.12.mlp_in.weight"), { 3072, 1000 } },
                                                  { P("single_blocks.12.mlp_out.weight"), { 500, 3072 } } });
    // The width is the first axis of mlp_out, 500, and not the 1000 of mlp_in. The block found is
    // number 12, so the search cannot be limited to block 0.
    EXPECT_EQ(Flux3::stage_config(s, joint_12, kPrefix).mlp_hidden_size, 500);
    const TensorStorageMap early = catalogue({ { P("content_mode_blocks.image.0.mlp_out.weight"), { 700, 3072 } },
                                               { P("txt_mode_blocks.0.mlp_out.weight"), { 800, 3072 } } });
    // With two early stacks in the shard, the content stack's 700 is taken before the text stack's
    // 800.
    EXPECT_EQ(Flux3::stage_config(s, early, kPrefix).mlp_hidden_size, 700);
    // declared widths and depths win when above 0
    s.hidden_size  = 2048;
    s.context_dim  = 64;
    s.in_channels  = 32;
    s.depth        = 3;
    // Zero means not declared, so this depth comes from the shard: its highest joint block is 12,
    // which gives 13. The other fields are above 0 and override it, the hidden width too: 2048 /
    // 128 = 16 heads, although the tensors of block 12 say 3072.
    s.single_depth = 0;
    const Flux3Config c = Flux3::stage_config(s, joint_12, kPrefix);
    EXPECT_EQ(c.num_heads, 16);
    EXPECT_EQ(c.context_dim, 64);
    EXPECT_EQ(c.in_channels, 32);
    EXPECT_EQ(c.depth, 3);
    EXPECT_EQ(c.single_depth, 13);
}

// -- construction --

struct CpuBackend {
    // Freed in the destructor. The tests declare this object before their runner, so the runner is
    // destroyed first, while its backend still exists.
    dade_backend_t cpu = dv_backend_cpu_init();
    ~CpuBackend() { dade_backend_free(cpu); }
};

// Maps full tensor names, prefix included, to the runner's tensors. The tests use the pointers
// only while the runner is alive.
std::map<std::string, dade_tensor *> params_of(Flux3Runner & r) {
    std::map<std::string, dade_tensor *> p;
    r.get_param_tensors(p, kPrefix);
    return p;
}

TEST(Flux3Runner, TheClassicConstructorBuildsEveryBlockTheWeightsCount) {
    CpuBackend             b;
    // One high index per stack is enough to size the tree: the blocks below it are not in the
    // catalogue, yet they must be built.
    const TensorStorageMap m = catalogue({ { P("txt_in.weight"), { 64, 256 } },
                                           { P("txt_mode_blocks.7.q_proj.weight"), { 256, 256 } },
                                           { P("single_blocks.23.q_proj.weight"), { 256, 256 } } });
    Flux3Runner            r(b.cpu, m, kPrefix, nullptr);
    EXPECT_EQ(r.get_desc(), "flux3");
    EXPECT_EQ(r.config.depth, 8);
    EXPECT_EQ(r.config.single_depth, 24);
    const auto p = params_of(r);
    // The text index alone sets the depth of all three early stacks, so both content stacks must
    // also end at block 7.
    for (const char * stack : { "content_mode_blocks.image.", "content_mode_blocks.image_cond.", "txt_mode_blocks." }) {
        EXPECT_EQ(p.count(P(std::string(stack) + "7.mlp_out.weight")), 1u) << stack;
        EXPECT_EQ(p.count(P(std::string(stack) + "8.mlp_out.weight")), 0u) << stack;
    }
    EXPECT_EQ(p.count(P("single_blocks.23.norm.key_norm.scale")), 1u);
    EXPECT_EQ(p.count(P("single_blocks.24.norm.key_norm.scale")), 0u);
    EXPECT_EQ(p.count(P("final_layer.image.adaLN_modulation.1.weight")), 1u);
    EXPECT_EQ(p.count(P("ref_time_in.in_layer.weight")), 0u);  // not a flow map
    // 3 x 8 + 24 blocks of 8 tensors; the text embedder, time_in's two, the
    // two content embedders, six tables, the final layer's two
    EXPECT_EQ(p.size(), size_t(8 * (3 * 8 + 24) + 1 + 2 + 2 + 6 + 2));
}

TEST(Flux3Runner, AWidthTheHeadsCannotSplitIsRefusedNamingIt) {
    CpuBackend b;
    // 3000 leaves a remainder when divided by 128. 64 is smaller than a single head and would give
    // a head count of 0.
    for (int64_t width : { 3000, 64 }) {
        const TensorStorageMap m = catalogue({ { P("txt_in.weight"), { 64, width } } });
        try {
            Flux3Runner r(b.cpu, m, kPrefix, nullptr);
            ADD_FAILURE() << width << " was accepted";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), "flux3: hidden_size " + std::to_string(width) +
                                                 " is not a multiple of 128, the width of every attention head");
        }
    }
}

TEST(Flux3Runner, AStageTreeHoldsOnlyWhatItsSpecSelects) {
    CpuBackend     b;
    Flux3StageSpec s;
    s.enabled      = true;
    // The range is half open: blocks 10 to 19 are built and 20 is not.
    s.single_begin = 10;
    s.single_end   = 20;
    Flux3Runner r(b.cpu, TensorStorageMap(), kPrefix, nullptr, s);
    const auto  p = params_of(r);
    // Ten joint blocks of 8 tensors and nothing else. An exact count shows that the embedders, the
    // modulation tables, the early stacks and the final layer stay out when the spec does not ask
    // for them.
    EXPECT_EQ(p.size(), 10u * 8u);
    EXPECT_EQ(p.count(P("single_blocks.10.q_proj.weight")), 1u);
    EXPECT_EQ(p.count(P("single_blocks.19.attn_out.weight")), 1u);
    // the default widths: mlp_in [3072, 18432], mlp_out [9216, 3072], norms [128]
    const dade_tensor * in = p.at(P("single_blocks.12.mlp_in.weight"));
    EXPECT_EQ(std::vector<int64_t>(in->ne, in->ne + 2), (std::vector<int64_t>{ 3072, 18432 }));
    const dade_tensor * out = p.at(P("single_blocks.12.mlp_out.weight"));
    EXPECT_EQ(std::vector<int64_t>(out->ne, out->ne + 2), (std::vector<int64_t>{ 9216, 3072 }));
    EXPECT_EQ(p.at(P("single_blocks.12.norm.query_norm.scale"))->ne[0], 128);
}

// -- positions --

TEST(Flux3Positions, TargetReferenceAndTextInTokenOrder) {
    Rope::PositionLayout layout;
    // A 2 x 2 target, one 1 x 1 reference and two text tokens give 4 + 1 + 2 = 7 ids in that
    // order. Within the target the third value runs fastest, in steps of 0.5. The last value tells
    // the groups apart: 0 for the target, -1 for the reference, and the running index 0, 1 for the
    // text.
    const Rope::Ids      ids = Flux3Runner::position_ids(2, 2, { { 1, 1 } }, 2, &layout);
    const Rope::Ids      want = { { 0, 0, 0, 0 }, { 0, 0, 0.5f, 0 }, { 0, 0.5f, 0, 0 }, { 0, 0.5f, 0.5f, 0 },
                                  { 0, 0, 0, -1 }, { 0, 0, 0, 0 },   { 0, 0, 0, 1 } };
    EXPECT_EQ(ids, want);
    ASSERT_EQ(layout.regions.size(), 2u);
    // The second region starts right after the four target tokens.
    EXPECT_EQ(layout.regions[1].begin, 4);
    EXPECT_EQ(layout.token_count, 7);
    // Four axes of 32 make up the head width of 128, which is 64 rotations. Each is stored as a 2
    // x 2 matrix, so a token's row has 64 * 4 = 256 floats.
    const std::vector<float> table = Rope::embed_nd(ids, 1, 10000.0f, { 32, 32, 32, 32 });
    EXPECT_EQ(table.size(), 7u * 256u);
    // the text token at position 1 turns its last axis only: the first 48
    // rotations of its row are identities
    for (int k = 0; k < 48; ++k) {
        // Row 6 is the last token. Each axis owns 16 rotations, so the first three axes, where its
        // position is 0, cover 3 * 16 = 48. The entry checked is the cosine in the matrix corner,
        // which is 1 for a zero angle.
        EXPECT_EQ(table[6 * 256 + 4 * k], 1.0f) << k;
    }
}

TEST(Flux3Positions, HopRowsInCheckedArithmetic) {
    int64_t rows = 0;
    // 64 * 64 target tokens, 512 text tokens and 19 further rows: 4096 + 512 + 19 = 4627.
    ASSERT_TRUE(Flux3Runner::hop_rows(64, 64, 512, {}, rows));
    EXPECT_EQ(rows, 4627);
    ASSERT_TRUE(Flux3Runner::hop_rows(2, 3, 4, { { 1, 1 }, { 2, 2 } }, rows));
    // Text 4, target 2 * 3 = 6, the fixed 19, then the references with 1 and 4: 34 rows.
    EXPECT_EQ(rows, 4 + 6 + 19 + 1 + 4);
    // The three refusals fail at different points: here the product, 2^80, overflows; next the
    // product is 1 and the sum overflows; last a reference has a negative side. The function
    // reports them by returning false.
    EXPECT_FALSE(Flux3Runner::hop_rows(int64_t(1) << 40, int64_t(1) << 40, 1, {}, rows));
    EXPECT_FALSE(Flux3Runner::hop_rows(1, 1, INT64_MAX - 10, {}, rows));
    EXPECT_FALSE(Flux3Runner::hop_rows(1, 1, 1, { { -1, 2 } }, rows));
}

// -- the model and its stages against numpy --

struct Model {
    // Small sizes that the tests share. stage_spec() declares the same channels and context width,
    // so a change here has to be made there as well.
    int64_t channels = 32, context = 64;
    bool    flow_map = true;

    dv_fixture::Flux3Fixture fixture() const {
        dv_fixture::Flux3Fixture f;
        f.context  = context;
        f.channels = channels;
        f.flow_map = flow_map;
        return f;
    }
    // The model's description for the reference script. The numbers are read from the fixture that
    // shapes the weights file, so both sides work from one set; the hidden width is the exception
    // and is written out as 256.
    std::string words() const {
        const dv_fixture::Flux3Fixture f = fixture();
        return "hidden=256 ctx=" + std::to_string(f.context) + " channels=" + std::to_string(f.channels) +
               " mlp=" + std::to_string(f.mlp) + " depth=" + std::to_string(f.depth) +
               " single=" + std::to_string(f.single_depth) + " flow_map=" + std::to_string(int(f.flow_map));
    }
};

// A weights file of the model loaded into a runner (the whole model, or a stage).
struct Loaded : flux_test::LoadedRunner<Flux3Runner> {
    // Shared ownership lets stages read the file written for the whole model, and keeps the
    // directory until the last holder is gone.
    std::shared_ptr<block_test::TempDir> dir;
    std::string                          path;

    // Without a stage the classic constructor is used and the configuration comes from the file. A
    // shared directory must already hold the weights file, because nothing is written then.
    Loaded(const Model & m, const Flux3StageSpec * stage = nullptr,
           std::shared_ptr<block_test::TempDir> shared = nullptr) :
        dir(shared ? shared : std::make_shared<block_test::TempDir>()) {
        path = dir->path + "/flux3.safetensors";
        std::string error;
        // Writing is skipped for a shared directory, so a chain and the whole model run on the
        // same weights. If writing fails, the constructor returns with no runner; a constructor
        // cannot end the test itself, so the caller has to check.
        if (!shared && !dv_fixture::write_fixture_file(path, dv_fixture::flux3_tensors(m.fixture(), kPrefix), 31,
                                                       &error)) {
            ADD_FAILURE() << error;
            return;
        }
        weights = flux_test::load_runner(path, kPrefix, cpu, *manager, stage == nullptr, runner,
                                         [&](const TensorStorageMap & stored) {
                                             return stage ? std::make_unique<Flux3Runner>(cpu, stored, kPrefix,
                                                                                          manager, *stage)
                                                          : std::make_unique<Flux3Runner>(cpu, stored, kPrefix,
                                                                                          manager);
                                         });
    }
};

struct Step {
    // refs and sizes run in parallel as make_step() fills them. The refusal cases break that
    // pairing on purpose.
    dv::Tensor<float>              x, context, t, target;
    std::vector<dv::Tensor<float>> refs;
    Flux3::SizeList                sizes;
    int64_t                        W, H, n_txt;
};

// The inputs depend only on the arguments. Two steps of equal geometry therefore hold the same
// latent and context, and results with and without references can be compared value for value.
Step make_step(const Model & m, int64_t W, int64_t H, int64_t n_txt, const Flux3::SizeList & refs) {
    Step s;
    s.W = W, s.H = H, s.n_txt = n_txt;
    s.x       = flux_test::seeded({ W, H, m.channels, 1 }, 3);
    s.context = flux_test::seeded({ m.context, n_txt }, 4);
    s.t       = dv::Tensor<float>::from_vector({ 0.7f });
    s.target  = dv::Tensor<float>::from_vector({ 0.45f });
    for (size_t k = 0; k < refs.size(); ++k) {
        // The seed moves with the index so that references of equal size still differ; a mix-up of
        // their order would otherwise go unseen.
        s.refs.push_back(flux_test::seeded({ refs[k].first, refs[k].second, m.channels, 1 }, uint32_t(5 + k)));
        s.sizes.push_back(refs[k]);
    }
    return s;
}

// Writes the step for the reference script and returns the text that goes into its command line.
// The hop and the sizes are added only for a stage that is handed a hop.
std::string write_inputs(const Loaded & l, const Step & s, const dv::Tensor<float> & hop = {}) {
    std::vector<block_test::FileWeight> extra = { { "target", DADE_TYPE_F32, s.target } };
    if (!hop.empty()) {
        extra.push_back({ "hop", DADE_TYPE_F32, hop });
        // The sizes are flattened to w, h pairs, so references of 2 x 3 and 1 x 1 become 2, 3, 1,
        // 1 in a [2, 2] tensor. Without references the entry is left out rather than written
        // empty.
        std::vector<float> pairs;
        for (const auto & [w, h] : s.sizes) {
            pairs.push_back(float(w));
            pairs.push_back(float(h));
        }
        if (!pairs.empty()) {
            extra.push_back({ "sizes", DADE_TYPE_F32, dv::Tensor<float>({ 2, int64_t(s.sizes.size()) }, pairs) });
        }
    }
    return flux_test::write_model_inputs(l.dir->path, s.x, s.context, s.t, s.refs, extra);
}

// Runs the whole model through the general parameter record. The record points into the step,
// which must stay alive for the call. An empty result means that the runner refused.
dv::Tensor<float> classic(Loaded & l, Step & s, bool use_refs = true) {
    DiffusionParams p;
    p.x                              = &s.x;
    p.context                        = &s.context;
    p.timesteps                      = &s.t;
    p.ref_latents                    = s.refs.empty() ? nullptr : &s.refs;
    // Separate from the pointer above, so that a test can hand over latents and still tell the
    // model not to read them.
    p.ref_image_params.pass_to_dit   = use_refs;
    p.extra                          = Flux3Extra{ &s.target };
    return l.runner->compute(2, p);
}

TEST(Flux3Model, TheWholeModelEqualsNumpy) {
    struct Case {
        const char *    name;
        bool            flow_map;
        Flux3::SizeList refs;
    };
    for (const Case & k : std::vector<Case>{ { "flow_map", true, {} },
                                             { "no_flow_map", false, {} },
                                             { "two_references", true, { { 2, 3 }, { 1, 1 } } } }) {
        SCOPED_TRACE(k.name);
        Model m;
        m.flow_map = k.flow_map;
        Loaded l(m);
        // Loading may have failed inside the constructor; this stops the test before the null
        // runner is used.
        ASSERT_TRUE(l.runner);
        // Nothing passes the mode to the runner here: it has to be found in the weights file.
        EXPECT_EQ(l.runner->config.flow_map, k.flow_map);
        // Width and height differ, so swapped axes show up in the result.
        Step              s   = make_step(m, 3, 2, 5, k.refs);
        dv::Tensor<float> got = classic(l, s);
        ASSERT_EQ(got.shape(), (std::vector<int64_t>{ 3, 2, m.channels, 1 }));
        const dv::Tensor<float> want =
            flux_test::reference_out("flux3_reference.py", "model " + l.path + " " + write_inputs(l, s) + " " + m.words());
        EXPECT_TRUE(block_test::close_to_scale(got, want, 1e-4, false));
    }
}

TEST(Flux3Model, TheTargetTimestepMovesOnlyAFlowMap) {
    // with the mode off the target is never read; with it on it is
    for (bool flow : { false, true }) {
        Model m;
        m.flow_map = flow;
        Loaded l(m);
        Step   s = make_step(m, 2, 2, 3, {});
        const dv::Tensor<float> a = classic(l, s);
        s.target[0]               = 0.1f;
        const dv::Tensor<float> b = classic(l, s);
        // Two refused runs would both be empty and compare equal, which would pass as an ignored
        // target. This check rules that out.
        ASSERT_FALSE(a.empty());
        // Equality is exact, not within a tolerance: without the mode the changed target must not
        // alter a single value, and with it some value must change.
        EXPECT_EQ(a.values() == b.values(), !flow) << flow;
    }
}

TEST(Flux3Model, ReferencesAreReadOnlyWhenPassedToTheModel) {
    Model  m;
    Loaded l(m);
    Step   with = make_step(m, 2, 2, 3, { { 1, 2 } });
    Step   none = make_step(m, 2, 2, 3, {});
    // The step without references has the same latent, context and timesteps, so ignored
    // references must leave the output identical to the last bit.
    EXPECT_EQ(classic(l, with, false).values(), classic(l, none).values());
    // eleven references are refused while they are passed on, ignored otherwise
    Step eleven = make_step(m, 2, 2, 3, Flux3::SizeList(11, { 1, 1 }));
    {
        LogCapture log;
        EXPECT_TRUE(classic(l, eleven).empty());
        EXPECT_EQ(log.count(DV_LOG_ERROR, "FLUX.3 supports at most 10 reference images"), 1u);
    }
    EXPECT_FALSE(classic(l, eleven, false).empty());
}

// The early range is applied to both content stacks and the text stack alike. Ranges are half
// open, so { 0, 0 } selects no block. The depths are those of the whole model, not of the stage.
Flux3StageSpec stage_spec(std::pair<int, int> early, std::pair<int, int> single, bool emb, bool head) {
    Flux3StageSpec s;
    s.enabled          = true;
    s.depth            = 1;
    s.single_depth     = 2;
    s.image_begin      = s.image_cond_begin = s.txt_begin = early.first;
    s.image_end        = s.image_cond_end = s.txt_end = early.second;
    s.single_begin     = single.first;
    s.single_end       = single.second;
    s.owns_embedders   = s.owns_modulation = emb;
    s.owns_final_layer = head;
    // Declared because a stage's record carries its widths, and these win over the shard. They
    // have to match the fixture's tensors.
    s.hidden_size      = 256;
    s.context_dim      = 64;
    s.in_channels      = 32;
    return s;
}

// The geometry is spelled out because a hop gives away only its total rows: 2 x 2 with 3 text
// tokens and 3 x 1 with 4 both make 26. The modulation flag is not passed on, since stage_spec()
// sets it equal to the embedder flag.
std::string stage_words(const Model & m, const Flux3StageSpec & s, const Step & st) {
    return m.words() + " stage=1 ib=" + std::to_string(s.image_begin) + " ie=" + std::to_string(s.image_end) +
           " cb=" + std::to_string(s.image_cond_begin) + " ce=" + std::to_string(s.image_cond_end) +
           " tb=" + std::to_string(s.txt_begin) + " te=" + std::to_string(s.txt_end) +
           " sb=" + std::to_string(s.single_begin) + " se=" + std::to_string(s.single_end) +
           " emb=" + std::to_string(int(s.owns_embedders)) + " head=" + std::to_string(int(s.owns_final_layer)) +
           " w=" + std::to_string(st.W) + " h=" + std::to_string(st.H) + " n_txt=" + std::to_string(st.n_txt);
}

// Passes the whole step to any stage, including inputs that the stage does not read, so one step
// can serve the entire chain.
dv::Tensor<float> run_stage(Loaded & l, const Step & s, const dv::Tensor<float> & hop) {
    return l.runner->compute_stage(2, s.W, s.H, s.n_txt, s.sizes, s.x, s.context, hop, s.t, s.target, s.refs);
}

TEST(Flux3Stage, EveryStageEqualsNumpyAndTheChainEqualsTheWholeModel) {
    for (const Flux3::SizeList & refs : { Flux3::SizeList{}, Flux3::SizeList{ { 2, 1 } } }) {
        SCOPED_TRACE(refs.size());
        Model  m;
        Loaded whole(m);
        Step   s = make_step(m, 3, 2, 4, refs);
        const dv::Tensor<float> one = classic(whole, s);
        ASSERT_FALSE(one.empty());

        // The cuts fall after the embedders and after the early block; the last stage runs both
        // joint blocks and the final layer. Together the three cover the whole model once, which
        // the comparison with its output depends on.
        const Flux3StageSpec specs[3] = { stage_spec({ 0, 0 }, { 0, 0 }, true, false),
                                          stage_spec({ 0, 1 }, { 0, 0 }, false, false),
                                          stage_spec({ 0, 0 }, { 0, 2 }, false, true) };
        int64_t rows = 0;
        // 3 * 2 target tokens, 4 text tokens and 19 rows make 29, or 31 with the 2 x 1 reference.
        ASSERT_TRUE(Flux3Runner::hop_rows(s.W, s.H, s.n_txt, s.sizes, rows));
        dv::Tensor<float> hop;
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            Loaded            l(m, &specs[k], whole.dir);
            // Written before the stage runs, with the hop it is about to receive, so the script
            // starts from the same input. For the first stage the hop is empty and is left out.
            const std::string in = write_inputs(l, s, hop);
            dv::Tensor<float> out = run_stage(l, s, hop);
            ASSERT_FALSE(out.empty());
            const dv::Tensor<float> want = flux_test::reference_out(
                "flux3_reference.py", "stage " + l.path + " " + in + " " + stage_words(m, specs[k], s));
            EXPECT_TRUE(block_test::close_to_scale(out, want, 1e-4, false));
            if (k < 2) {
                // the embedded tokens and the 19 rows after them
                EXPECT_EQ(out.shape(), (std::vector<int64_t>{ 256, rows, 1 }));
            } else {
                EXPECT_EQ(out.shape(), (std::vector<int64_t>{ s.W, s.H, m.channels, 1 }));
                // Tighter than the bound against numpy, because here the runner is compared with
                // itself on the same weights and inputs.
                EXPECT_TRUE(block_test::close_to_scale(out, one, 1e-5));
            }
            // The output becomes the next stage's input, so an error in one stage carries on down
            // the chain.
            hop = std::move(out);
        }
    }
}

TEST(Flux3Stage, AStageWithTheFinalLayerButNoJointBlockHandsOnTheHop) {
    Model                m;
    Loaded               whole(m);
    Step                 s    = make_step(m, 2, 2, 3, {});
    const Flux3StageSpec emb  = stage_spec({ 0, 1 }, { 0, 0 }, true, false);
    const Flux3StageSpec tail = stage_spec({ 0, 0 }, { 0, 0 }, false, true);
    Loaded               a(m, &emb, whole.dir), b(m, &tail, whole.dir);
    const dv::Tensor<float> hop = run_stage(a, s, {});
    const dv::Tensor<float> out = run_stage(b, s, hop);
    // 2 * 2 target tokens, 3 text tokens and 19 rows: 26 rows of 256.
    EXPECT_EQ(out.shape(), (std::vector<int64_t>{ 256, 4 + 3 + 19, 1, 1 }));
    // Passed through without any arithmetic, so the values must be equal exactly and not just
    // close.
    EXPECT_EQ(out.values(), hop.values());
}

TEST(Flux3Stage, StepInputsThatDoNotFitAreRefusedWithOneLine) {
    Model                m;
    Loaded               whole(m);
    const Flux3StageSpec emb = stage_spec({ 0, 1 }, { 0, 0 }, true, false);
    const Flux3StageSpec mid = stage_spec({ 0, 0 }, { 0, 1 }, false, false);
    Loaded               e(m, &emb, whole.dir), j(m, &mid, whole.dir);
    const Step           base = make_step(m, 2, 2, 3, {});
    struct Case {
        const char *               name;
        // Selects the runner: the stage that owns the embedders checks the step's tensors, the
        // other one checks the hop.
        bool                       embedders;
        // Edits a copy of the valid step and an empty hop, so that a case states just what it
        // breaks.
        std::function<void(Step &, dv::Tensor<float> &)> change;
        std::string                says;
    };
    const std::vector<Case> cases = {
        { "eleven_sizes", false, [](Step & s, dv::Tensor<float> &) { s.sizes.assign(11, { 1, 1 }); },
          "FLUX.3 stage: at most 10 reference images" },
        { "two_timestep_values", true, [](Step & s, dv::Tensor<float> &) { s.t = dv::Tensor<float>::from_vector({ 1, 2 }); },
          "FLUX.3 stage: the embedder stage needs the latent, the context, the timestep and the target timestep" },
        { "no_target", true, [](Step & s, dv::Tensor<float> &) { s.target = {}; },
          "FLUX.3 stage: the embedder stage needs the latent, the context, the timestep and the target timestep" },
        { "one_latent_two_sizes", true,
          [](Step & s, dv::Tensor<float> &) {
              // One latent against two sizes, each of which would be valid alone.
              s.refs  = { flux_test::seeded({ 1, 1, 32, 1 }, 9) };
              s.sizes = { { 1, 1 }, { 1, 1 } };
          },
          "FLUX.3 stage: 1 reference latents for 2 sizes" },
        { "latent_off_the_geometry", true, [](Step & s, dv::Tensor<float> &) { s.W = 3; },
          "FLUX.3 stage: the latent [2, 2, 32, 1] is not the geometry's [3, 2, 32, 1]" },
        { "latent_of_other_channels", true,
          [](Step & s, dv::Tensor<float> &) { s.x = flux_test::seeded({ 2, 2, 16, 1 }, 1); },
          "FLUX.3 stage: the latent [2, 2, 16, 1] is not the geometry's [2, 2, 32, 1]" },
        { "reference_off_its_size", true,
          [](Step & s, dv::Tensor<float> &) {
              // Both shapes have two cells, so comparing value counts would not tell them apart;
              // the axes have to be compared one by one.
              s.refs  = { flux_test::seeded({ 2, 1, 32, 1 }, 9) };
              s.sizes = { { 1, 2 } };
          },
          "FLUX.3 stage: reference latent 0 [2, 1, 32, 1] is not the [1, 2, 32, 1] its size gives" },
        { "context_width", true, [](Step & s, dv::Tensor<float> &) { s.context = flux_test::seeded({ 48, 3 }, 1); },
          "FLUX.3 stage: the context [48, 3] is not [64, 3]: 64 values a token, n_txt tokens" },
        { "context_length", true, [](Step & s, dv::Tensor<float> &) { s.n_txt = 4; },
          "FLUX.3 stage: the context [64, 3] is not [64, 4]: 64 values a token, n_txt tokens" },
        { "empty_latent", true, [](Step & s, dv::Tensor<float> &) { s.W = 0; },
          "FLUX.3 stage: the geometry 0 x 2 with 3 text tokens has no image or no text" },
        { "no_hop", false, [](Step &, dv::Tensor<float> &) {},
          "FLUX.3 stage: a stage that does not own the embedders needs the hop" },
        { "hop_a_row_short", false, [](Step &, dv::Tensor<float> & hop) { hop = dv::Tensor<float>({ 256, 25 }); },
          "FLUX.3 stage: the hop has 6400 values and this geometry needs 6656 (26 rows of 256, references included)" },
        // the sizes of references count in the hop even where their latents are not read
        { "hop_without_the_reference_rows", false,
          [](Step & s, dv::Tensor<float> & hop) {
              // The 2 x 2 reference adds 4 rows, 26 + 4 = 30. The hop given has the 26 rows that
              // would fit without it.
              s.sizes = { { 2, 2 } };
              hop     = dv::Tensor<float>({ 256, 26 });
          },
          "FLUX.3 stage: the hop has 6656 values and this geometry needs 7680 (30 rows of 256, references included)" },
        { "hop_rows_overflow", false,
          [](Step & s, dv::Tensor<float> & hop) {
              // 2^31 * 2^31 = 2^62 rows still fit in 64 bits; it is the multiplication by the
              // width, 256 = 2^8, that overflows. The row count passes, so the size in values
              // needs a check of its own.
              s.W = s.H = int64_t(1) << 31;
              hop       = dv::Tensor<float>({ 256, 26 });
          },
          "FLUX.3 stage: the geometry's hop of 256-wide rows does not fit 64 bits" },
    };
    for (const Case & k : cases) {
        SCOPED_TRACE(k.name);
        // A new copy for each case, so one change cannot leak into the next. The two runners are
        // reused, so a refusal must not keep them from handling the following case.
        Step              s = base;
        dv::Tensor<float> hop;
        k.change(s, hop);
        LogCapture log;
        Loaded &   l = k.embedders ? e : j;
        EXPECT_TRUE(run_stage(l, s, hop).empty());
        // On a mismatch the first captured line is printed, which shows which other check answered
        // first.
        EXPECT_EQ(log.count(DV_LOG_ERROR, k.says), 1u) << (log.lines.empty() ? "" : log.lines[0].text);
    }
}

TEST(Flux3Stage, ThePublishedHopIsCheckedOnACatalogueWithoutData) {
    CpuBackend     b;
    Flux3StageSpec s;
    s.enabled      = true;
    s.single_begin = 0;
    s.single_end   = 1;
    // The runner has shapes but no loaded weights, so the hop has to be refused before anything is
    // computed.
    Flux3Runner r(b.cpu, TensorStorageMap(), kPrefix, nullptr, s);
    int64_t     rows = 0;
    ASSERT_TRUE(Flux3Runner::hop_rows(64, 64, 512, {}, rows));
    // 4627 * 3072 = 14214144 values.
    EXPECT_EQ(rows * r.config.hidden_size, 14214144);
    LogCapture log;
    // One row short: 4626 * 3072 = 14211072 values.
    const dv::Tensor<float> hop({ 3072, 4626 });
    // The latent, context, timesteps and references are left empty. This stage does not own the
    // embedders, so the hop must be what it complains about.
    EXPECT_TRUE(r.compute_stage(1, 64, 64, 512, {}, {}, {}, hop, {}, {}, {}).empty());
    EXPECT_EQ(log.count(DV_LOG_ERROR, "FLUX.3 stage: the hop has 14211072 values and this geometry needs 14214144 "
                                      "(4627 rows of 3072, references included)"),
              1u);
}

} // namespace test_flux3
