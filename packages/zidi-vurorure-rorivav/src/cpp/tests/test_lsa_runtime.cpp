// The attention-profile runtime below the frames: one layer's subgraph
// computed on the CPU backend (a single selected row gives that row's
// value exactly; refused selections mask every row and leave the index;
// the gather casts follow the cache type), the runtime over the kit's GLM-4
// row (a layer outside the stage needs no file; rewinds check every layer
// first), the stage's after-decode check (a seat whose index fell out of
// step is emptied, and its next prompt equals a fresh seat's), and the
// state section (an empty seat, a short byte count, a seat inside a block),
// a rewind that takes the index along, and the profile in the memory
// report and the placement count.
// Profiles come from tests/reference/lsa_profile.py.

#include "lsa/runtime.h"
#include "lsa_fixture.h"
#include "stage_context.h"
#include "stage_internal.h"
#include "tiny_model.h"

#include "dade-alloc.h"
#include "dade-backend.h"
#include "dade-cpu.h"
#include "dade-quantize.h"
#include "dade-scalar.h"
#include "dade-ops-basic.h"
#include "dade.h"
#include "rodiv-context.h"
#include "rodiv-impl.h"
#include "rodiv-memory.h"
#include "rodiv-model.h"
#include "rodiv.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_lsa_runtime {

namespace {

using zorv_lsa::FlatConfig;
using zorv_lsa::GqaGeometry;
using zorv_lsa::LayerAttention;

FlatConfig small_config() {
    FlatConfig c;
    c.index_dim   = 8;
    c.pool_size   = 4;
    c.bucket_size = 8;
    c.bucket_cap  = 16;
    c.block_size  = 16;
    c.window_size = 16;
    c.sink_size   = 0;
    c.top_k       = 1;
    c.top_p       = 1;
    c.max_context = 64;
    return c;
}

GqaGeometry small_geometry() {
    return GqaGeometry{ 4, 2, 16, 8, false };
}

std::vector<float> randoms(size_t n, unsigned seed) {
    std::mt19937                          g(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float>                    v(n);
    for (float & x : v) {
        x = d(g);
    }
    return v;
}

// One token at position `first` through a layer's subgraph, its K and V
// caches of `type` with 8 cells.
struct OneToken {
    std::vector<float> out;
    std::vector<float> v_rows;  // the value cache as the attention reads it
    std::vector<uint16_t> mask;
    dade_type          key_cast  = DADE_TYPE_COUNT;
    dade_type          value_cast = DADE_TYPE_COUNT;
};

OneToken run_token(LayerAttention & la, dade_type type, int32_t seq, int32_t first, int32_t cell) {
    const GqaGeometry g     = small_geometry();
    const int64_t     cells = 8;
    dade_init_params  ip{ 512 * dade_tensor_overhead() + dade_graph_overhead(), nullptr, true };
    dade_context *    ctx = dade_init(ip);
    dade_tensor *     q   = dade_new_tensor_4d(ctx, DADE_TYPE_F32, g.head_dim, g.query_heads, 1, 1);
    dade_tensor *     k   = dade_new_tensor_4d(ctx, DADE_TYPE_F32, g.head_dim, g.kv_heads, 1, 1);
    dade_tensor *     kc  = dade_new_tensor_4d(ctx, type, g.head_dim, g.kv_heads, cells, 1);
    dade_tensor *     vc  = dade_new_tensor_4d(ctx, type, g.head_dim, g.kv_heads, cells, 1);
    dade_tensor *     sl  = dade_new_tensor_1d(ctx, DADE_TYPE_I32, 64 + 2);
    dade_tensor *     out = la.build(ctx, q, k, kc, vc, sl, 0.25f);
    dade_cgraph *     gf  = dade_new_graph(ctx);
    dade_build_forward_expand(gf, out);
    dade_backend_t        cpu = dade_backend_cpu_init();
    dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors(ctx, cpu);

    dade_backend_tensor_set(q, randoms(64, 1).data(), 0, 64 * 4);
    dade_backend_tensor_set(k, randoms(32, 2).data(), 0, 32 * 4);
    OneToken r;
    const std::vector<float> vals = randoms((size_t) 32 * cells, 3);
    std::vector<uint8_t>     raw((size_t) dade_nbytes(kc));
    for (dade_tensor * t : { kc, vc }) {
        if (type == DADE_TYPE_F32) {
            memcpy(raw.data(), vals.data(), raw.size());
        } else {
            dade_quantize_chunk(type, vals.data(), raw.data(), 0, (int64_t) cells * 2, 16, nullptr);
        }
        dade_backend_tensor_set(t, raw.data(), 0, raw.size());
    }
    r.v_rows.resize(vals.size());
    if (type == DADE_TYPE_F32) {
        // an F32 cache is gathered as F16
        for (size_t i = 0; i < vals.size(); ++i) {
            r.v_rows[i] = dade_fp16_to_fp32(dade_fp32_to_fp16(vals[i]));
        }
    } else {
        const auto * tr = dade_get_type_traits(type);
        tr->to_float(raw.data(), r.v_rows.data(), (int64_t) vals.size());
    }
    std::vector<int32_t> slots(66, -1);
    slots[0] = seq;
    slots[1] = first;
    slots[2 + first] = cell;
    dade_backend_tensor_set(sl, slots.data(), 0, slots.size() * 4);
    EXPECT_EQ(dade_backend_graph_compute(cpu, gf), DADE_STATUS_SUCCESS);

    r.out.resize((size_t) dade_nelements(out));
    dade_backend_tensor_get(out, r.out.data(), 0, r.out.size() * 4);
    dade_tensor * mask = dade_graph_get_tensor(gf, "lsa_attention_mask");
    r.mask.resize((size_t) dade_nelements(mask));
    dade_backend_tensor_get(mask, r.mask.data(), 0, r.mask.size() * 2);
    r.key_cast   = dade_graph_get_tensor(gf, "lsa_cpu_key_cast")->type;
    r.value_cast = dade_graph_get_tensor(gf, "lsa_cpu_value_cast")->type;
    dade_backend_buffer_free(buf);
    dade_backend_free(cpu);
    dade_free(ctx);
    return r;
}

LayerAttention make_layer(uint32_t seats = 2) {
    const size_t n = 16 * 8;
    return LayerAttention(small_config(), small_geometry(), seats, randoms(n, 11), randoms(n, 12),
                          dade_backend_cpu_buffer_type());
}

} // namespace

TEST(LsaLayer, OneSelectedRowGivesItsValueAndTheCastsFollowTheCache) {
    struct Row {
        dade_type cache, cast;
    };
    for (Row c : { Row{ DADE_TYPE_F16, DADE_TYPE_F16 }, Row{ DADE_TYPE_F32, DADE_TYPE_F16 },
                   Row{ DADE_TYPE_BF16, DADE_TYPE_BF16 } }) {
        LayerAttention la = make_layer();
        OneToken       r  = run_token(la, c.cache, 1, 0, 5);
        EXPECT_EQ(la.error(), "") << dade_type_name(c.cache);
        EXPECT_EQ(r.key_cast, c.cast) << dade_type_name(c.cache);
        EXPECT_EQ(r.value_cast, c.cast) << dade_type_name(c.cache);
        EXPECT_EQ(la.index(1).length(), 1u);
        EXPECT_EQ(la.index(0).length(), 0u);
        // one attended cell: every query head returns that cell's value row
        // of its KV head (cell 5; heads 0, 1 read KV head 0)
        ASSERT_EQ(r.out.size(), 64u);
        for (int h = 0; h < 4; ++h) {
            for (int d = 0; d < 16; ++d) {
                const float want = r.v_rows[(size_t) 5 * 32 + (size_t) (h / 2) * 16 + d];
                EXPECT_NEAR(r.out[(size_t) h * 16 + d], want, 1e-6f) << dade_type_name(c.cache) << " head " << h;
            }
        }
        EXPECT_EQ(r.mask[0], 0x0000);
        EXPECT_EQ(r.mask[1], 0xFC00);
    }
}

TEST(LsaLayer, RefusedSelectionsMaskEveryRowAndLeaveTheIndex) {
    struct Row {
        const char * name;
        int32_t      seq, first;
        const char * error;
    };
    const Row rows[] = {
        { "a batch of two sequences", -1, 0, "LSA sequence is invalid" },
        { "a seat past the count", 2, 0, "LSA sequence is invalid" },
        { "a first position past the index", 0, 3, "LSA index and KV positions disagree" },
    };
    for (const Row & c : rows) {
        LayerAttention la = make_layer();
        OneToken       r  = run_token(la, DADE_TYPE_F16, c.seq, c.first, 4);
        EXPECT_EQ(la.error(), c.error) << c.name;
        EXPECT_EQ(la.index(0).length(), 0u) << c.name;
        for (uint16_t m : r.mask) {
            ASSERT_EQ(m, 0xFC00) << c.name;
        }
        la.reset(0);
        EXPECT_EQ(la.error(), "") << c.name;
    }
    LayerAttention la = make_layer();
    EXPECT_THROW(la.reset(2), std::out_of_range);
    try {
        la.index(7);
        ADD_FAILURE();
    } catch (const std::out_of_range & e) {
        EXPECT_STREQ(e.what(), "vector");
    }
}

namespace {

std::string dir() {
    return ::testing::TempDir() + "lsa_runtime/";
}

std::string glm4_model() {
    static std::string path;
    if (path.empty()) {
        path                        = ::testing::TempDir() + "lsa_runtime_glm4.gguf";
        gguf_test_files::TinyModel m = gguf_test_files::tiny_arch_row("glm4");
        m.n_layer                    = 4;
        m.weight_scale               = 0.3f;
        EXPECT_TRUE(gguf_test_files::write_tiny_model(path, m));
    }
    return path;
}

using lsa_fixture::kBundleFp;
using lsa_fixture::kModelFp;

std::pair<std::string, std::string> write_profile(const std::string & name, const std::string & options) {
    return lsa_fixture::write_profile(dir() + name, options);
}

struct Model {
    rodiv_model * m = nullptr;
    Model() {
        rodiv_backend_init();
        rodiv_model_params p = rodiv_model_default_params();
        m                    = rodiv_model_load_from_file(glm4_model().c_str(), p);
    }
    ~Model() { rodiv_model_free(m); }
};

} // namespace

TEST(LsaRuntime, OnlyTheStagesLayersReadTheirFiles) {
    Model model;
    ASSERT_NE(model.m, nullptr);
    // layer 2's file is absent: a stage over [0, 2) never reads it
    auto [path, id] = write_profile("outside", "{\"no_file\": [2]}");
    zorv_lsa::Runtime rt(path, id, kModelFp, kBundleFp, *model.m, 0, 2, 256, 1, DADE_TYPE_F16, DADE_TYPE_F16);
    ASSERT_EQ(rt.layers().size(), 1u);
    EXPECT_EQ(rt.layers().begin()->first, 1u);
    EXPECT_EQ(rt.identity(), id);
    EXPECT_EQ(rt.maps_bytes(), 2u * 16 * 8 * 4);
    EXPECT_EQ(rt.host_maps_bytes(), rt.maps_bytes());
    EXPECT_EQ(rt.serialized_bytes(0), 131u + 8);
    EXPECT_THROW(zorv_lsa::Runtime(path, id, kModelFp, kBundleFp, *model.m, 0, 4, 256, 1, DADE_TYPE_F16,
                                   DADE_TYPE_F16),
                 std::invalid_argument);
    // a stage holding none of the indexed layers
    zorv_lsa::Runtime none(path, id, kModelFp, kBundleFp, *model.m, 3, 4, 256, 1, DADE_TYPE_F16, DADE_TYPE_F16);
    EXPECT_TRUE(none.layers().empty());
    EXPECT_TRUE(none.position_matches(0, 17));
    EXPECT_EQ(none.error(), "");
    // an outside layer's entry is still checked
    auto [bad, bad_id] = write_profile("outside_spoilt", "{\"no_file\": [2], \"set\": [[[\"projections\", 1, "
                                                         "\"sha256\"], \"NOT-A-DIGEST\"]]}");
    try {
        zorv_lsa::Runtime r(bad, bad_id, kModelFp, kBundleFp, *model.m, 0, 2, 256, 1, DADE_TYPE_F16, DADE_TYPE_F16);
        ADD_FAILURE();
    } catch (const std::invalid_argument & e) {
        EXPECT_STREQ(e.what(), "attention_profile: invalid profile string");
    }
}

// The profile's strings against their fixed forms, at their edges: layer 2
// is outside the stage and its file absent, so a file name or digest of the
// right form loads (the entry is checked, the file not read), and a
// precision, layout or fingerprint of the right form meets the comparison
// after the form check.
TEST(LsaRuntime, TheProfileStringsKeepTheirForms) {
    Model model;
    ASSERT_NE(model.m, nullptr);
    const std::string a128(128, 'a'), hex64(64, 'f');
    struct Case {
        const char * where;  // a member path of the document, as JSON
        std::string  value;
        const char * error;  // "" where it loads
    };
    const char * const form = "invalid profile string";
    const Case cases[] = {
        { "[\"projections\", 1, \"file\"]", "x.safetensors", "" },
        { "[\"projections\", 1, \"file\"]", "A-b_c.9.safetensors", "" },
        { "[\"projections\", 1, \"file\"]", a128 + ".safetensors", "" },
        { "[\"projections\", 1, \"file\"]", a128 + "a.safetensors", form },
        { "[\"projections\", 1, \"file\"]", ".safetensors", form },
        { "[\"projections\", 1, \"file\"]", "-a.safetensors", form },
        { "[\"projections\", 1, \"file\"]", "../layer2.safetensors", form },
        { "[\"projections\", 1, \"file\"]", "sub/layer2.safetensors", form },
        { "[\"projections\", 1, \"file\"]", "layer2.safetensorsx", form },
        { "[\"projections\", 1, \"file\"]", "layer2_safetensors", form },
        { "[\"projections\", 1, \"sha256\"]", hex64, "" },
        { "[\"projections\", 1, \"sha256\"]", std::string(64, 'F'), form },
        { "[\"projections\", 1, \"sha256\"]", std::string(63, 'f'), form },
        { "[\"projections\", 1, \"sha256\"]", hex64 + "0", form },
        { "[\"source\", \"revision\"]", std::string(39, '0'), form },
        { "[\"source\", \"revision\"]", "g" + std::string(39, '0'), form },
        { "[\"source\", \"sha256\"]", std::string(65, '1'), form },
        { "[\"geometry\", \"rotaryLayout\"]", "prefixes", form },
        { "[\"geometry\", \"rotaryLayout\"]", "", form },
        { "[\"geometry\", \"rotaryLayout\"]", "suffix", "the pinned model graphs require prefix rotary layout" },
        { "[\"weightPrecision\"]", "f16/", form },
        { "[\"weightPrecision\"]", std::string(65, 'a'), form },
        { "[\"weightPrecision\"]", std::string(64, 'a'),
          "model weight precision mismatch or unsupported quantization" },
        { "[\"modelFingerprint\"]", "sha256:" + std::string(64, 'A'), form },
        { "[\"modelFingerprint\"]", "sha256 " + std::string(64, 'a'), form },
        { "[\"modelFingerprint\"]", "sha256:" + std::string(64, 'c'), "model or bundle fingerprint mismatch" },
    };
    int n = 0;
    for (const Case & c : cases) {
        SCOPED_TRACE(std::string(c.where) + " = " + c.value);
        auto [path, id] = write_profile("form_" + std::to_string(n++), "{\"no_file\": [2], \"set\": [[" +
                                                                          std::string(c.where) + ", \"" + c.value +
                                                                          "\"]]}");
        try {
            zorv_lsa::Runtime rt(path, id, kModelFp, kBundleFp, *model.m, 0, 2, 256, 1, DADE_TYPE_F16,
                                 DADE_TYPE_F16);
            EXPECT_STREQ(c.error, "");
        } catch (const std::invalid_argument & e) {
            EXPECT_EQ(e.what(), std::string("attention_profile: ") + c.error);
        }
    }
    // the identity the caller gives, before the document is read
    auto [path, id] = write_profile("form_id", "{}");
    for (const std::string & bad : { "sha256:" + std::string(64, 'A'), "sha256:" + std::string(63, 'a'),
                                     "sha256:" + hex64 + "a", hex64 }) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(
            {
                try {
                    zorv_lsa::Runtime rt(path, bad, kModelFp, kBundleFp, *model.m, 0, 2, 256, 1, DADE_TYPE_F16,
                                         DADE_TYPE_F16);
                } catch (const std::invalid_argument & e) {
                    EXPECT_STREQ(e.what(), "attention_profile: invalid profile identity");
                    throw;
                }
            },
            std::invalid_argument);
    }
    // one of the right form that is not the document's
    try {
        zorv_lsa::Runtime rt(path, "sha256:" + hex64, kModelFp, kBundleFp, *model.m, 0, 2, 256, 1, DADE_TYPE_F16,
                             DADE_TYPE_F16);
        ADD_FAILURE();
    } catch (const std::invalid_argument & e) {
        EXPECT_STREQ(e.what(), "attention_profile: profile checksum mismatch");
    }
}

namespace {

struct Stage {
    dudavo_context * s = nullptr;
    ~Stage() { dudavo_destroy(s); }
};

dudavo_context * create_lsa(const std::string & path, const std::string & id, int seats = 1) {
    const std::string model = glm4_model();
    dudavo_params     p{};
    p.model_path      = model.c_str();
    p.is_first_stage  = 1;
    p.is_last_stage   = 1;
    p.n_ctx           = 256 * seats;
    p.n_gpu_layers    = -1;
    p.flash_attn_type = -1;
    p.type_k = p.type_v = -1;
    const dudavo_lsa_params l = lsa_fixture::params(path, id, seats);
    dudavo_context *        s = dudavo_create_lsa(&p, &l);
    EXPECT_NE(s, nullptr) << dudavo_get_error();
    return s;
}

std::vector<float> prompt(dudavo_context * s, int n, int first = 0) {
    std::vector<int32_t> ids, pos;
    for (int i = first; i < first + n; ++i) {
        ids.push_back(1 + (i * 7) % 30);
        pos.push_back(i);
    }
    std::vector<float> out((size_t) n * 32);
    EXPECT_EQ(dudavo_eval_tokens(s, ids.data(), n, pos.data(), 1, out.data(), (int32_t) out.size()), 0)
        << dudavo_get_error();
    return out;
}

const char * kSparse = "{\"parameters\": {\"windowSize\": 16, \"sinkSize\": 2, \"topK\": 2, \"topP\": 4}}";

} // namespace

TEST(LsaStage, AnIndexOutOfStepEmptiesTheSeatAndTheNextPromptIsFresh) {
    auto [path, id] = write_profile("stage", kSparse);
    Stage st;
    st.s = create_lsa(path, id);
    ASSERT_NE(st.s, nullptr);
    ASSERT_EQ(dudavo_begin_generation(st.s, 1, 1), 0);
    const std::vector<float> fresh = prompt(st.s, 20);
    EXPECT_EQ(std::string(dudavo_attention_profile_id(st.s)), id);
    EXPECT_GT(dudavo_attention_index_bytes(st.s), 0.0);

    // a rewind past the index changes no layer
    try {
        st.s->lsa->rewind(0, 21);
        ADD_FAILURE();
    } catch (const std::invalid_argument & e) {
        EXPECT_STREQ(e.what(), "attention_profile: rewind exceeds the committed index");
    }
    EXPECT_TRUE(st.s->lsa->position_matches(0, 20));

    // a rewind into the first block takes the index along; the same tokens
    // again give the same logits
    ASSERT_EQ(dudavo_rewind_state(st.s, 12, 1), 0) << dudavo_get_error();
    EXPECT_TRUE(st.s->lsa->position_matches(0, 12));
    EXPECT_EQ(std::vector<float>(fresh.begin() + 12 * 32, fresh.end()), prompt(st.s, 8, 12));
    EXPECT_TRUE(st.s->lsa->position_matches(0, 20));

    // the index forgets the seat while its cells stay: the next token's
    // selection is refused inside the graph and the seat emptied
    st.s->lsa->reset(0);
    int32_t            tok = 3, pos = 20;
    std::vector<float> out(32);
    EXPECT_EQ(dudavo_eval_tokens(st.s, &tok, 1, &pos, 1, out.data(), 32), DUDAVO_ERR_FAILED);
    EXPECT_STREQ(dudavo_get_error(), "attention_profile: evaluation invalidated the affected seat; replay required: "
                                     "LSA index and KV positions disagree");
    EXPECT_FALSE(st.s->seats[0].active);
    EXPECT_EQ(seq_tokens(st.s), 0);
    EXPECT_TRUE(st.s->lsa->position_matches(0, 0));
    EXPECT_EQ(st.s->lsa->error(), "");

    ASSERT_EQ(dudavo_begin_generation(st.s, 1, 2), 0);
    std::vector<int32_t> ids, ps;
    for (int i = 0; i < 20; ++i) {
        ids.push_back(1 + (i * 7) % 30);
        ps.push_back(i);
    }
    std::vector<float> again(20 * 32);
    ASSERT_EQ(dudavo_eval_tokens(st.s, ids.data(), 20, ps.data(), 2, again.data(), (int32_t) again.size()), 0);
    EXPECT_EQ(again, fresh);
}

// The profile in the stage reports: its maps count as host model memory
// and every seat's index as host context memory on top of what the
// context's own buffers hold; the placement count skips the profile's two
// host operations and counts a part meant for the GPU that lands on the
// CPU as a fallback, listed like any other node.
TEST(LsaStage, ReportsCountTheMapsIndexesAndHostOperations) {
    auto [path, id] = write_profile("reports", kSparse);
    Stage st;
    st.s = create_lsa(path, id, 2);
    ASSERT_NE(st.s, nullptr);
    ASSERT_EQ(dudavo_begin_generation(st.s, 1, 1), 0);
    prompt(st.s, 20);
    const zorv_lsa::Runtime & rt = *st.s->lsa;
    ASSERT_GT(rt.maps_bytes(), 0u);
    ASSERT_GT(rt.state_bytes(0), 0u);

    uint64_t model = 0, context = 0, compute = 0;
    for (const auto & [buft, bytes] : st.s->ctx->memory_breakdown()) {
        ASSERT_TRUE(buft == nullptr || dade_backend_buft_is_host(buft)); // a CPU-only stage
        model += bytes.model;
        context += bytes.context;
        compute += bytes.compute;
    }
    dudavo_memory_buffers m{};
    ASSERT_EQ(dudavo_memory_buffers_get(st.s, &m), 0);
    EXPECT_EQ(m.host_model_bytes, model + rt.maps_bytes());
    EXPECT_EQ(m.host_context_bytes, context + rt.state_bytes(0) + rt.state_bytes(1));
    EXPECT_EQ(m.host_compute_bytes, compute);
    EXPECT_EQ(m.device_model_bytes + m.device_context_bytes + m.device_compute_bytes, 0u);
    EXPECT_EQ((double) (rt.state_bytes(0) + rt.state_bytes(1)), dudavo_attention_index_bytes(st.s));

    EXPECT_EQ(st.s->lsa_gpu_fallbacks, 0);
    rodiv_memory_context_ptr mctx  = st.s->ctx->get_memory()->init_full();
    dade_cgraph *            gf    = st.s->ctx->graph_reserve(2, 2, 2, mctx.get(), true);
    ASSERT_NE(gf, nullptr);
    int           host_ops = 0;
    dade_tensor * cpu_part = nullptr;
    for (int i = 0; i < dade_graph_n_nodes(gf); ++i) {
        dade_tensor * t = dade_graph_node(gf, i);
        if (t->op == DADE_OP_CUSTOM &&
            (strcmp(t->name, "lsa_selected_rows") == 0 || strcmp(t->name, "lsa_attention_mask") == 0)) {
            ++host_ops;
        } else if (!cpu_part && strncmp(t->name, "lsa_cpu_", 8) == 0 && t->op != DADE_OP_VIEW &&
                   t->op != DADE_OP_RESHAPE && t->op != DADE_OP_PERMUTE && t->op != DADE_OP_TRANSPOSE) {
            cpu_part = t;
        }
    }
    EXPECT_EQ(host_ops, 2 * (int) rt.layers().size());
    ASSERT_NE(cpu_part, nullptr);
    auto count = [&] {
        st.s->cpu_ops.clear();
        st.s->lsa_gpu_fallbacks = 0;
        return count_cpu_nodes(st.s, st.s->ctx->get_sched(), gf, nullptr);
    };
    const int           with_profile = count();
    const std::string   listed       = st.s->cpu_ops;
    zorv_lsa::Runtime * held         = st.s->lsa;
    st.s->lsa                        = nullptr;
    const int plain                  = count();
    st.s->lsa                        = held;
    EXPECT_EQ(plain - with_profile, host_ops);
    EXPECT_EQ(listed.find("(lsa_selected_rows)"), std::string::npos);
    EXPECT_NE(st.s->cpu_ops.find("(lsa_selected_rows)"), std::string::npos);

    dade_set_name(cpu_part, "lsa_gpu_key_cast");
    EXPECT_EQ(count(), with_profile);
    EXPECT_EQ(st.s->lsa_gpu_fallbacks, 1);
}

namespace {

// A seat-state stream in memory.
struct MemWriter : rodiv_io_write_i {
    std::vector<uint8_t> bytes;
    void write(const void * src, size_t size) override {
        bytes.insert(bytes.end(), (const uint8_t *) src, (const uint8_t *) src + size);
    }
    void write_tensor(const dade_tensor * t, size_t offset, size_t size) override {
        const size_t at = bytes.size();
        bytes.resize(at + size);
        dade_backend_tensor_get(t, bytes.data() + at, offset, size);
    }
    size_t n_bytes() override { return bytes.size(); }
};

struct MemReader : rodiv_io_read_i {
    const std::vector<uint8_t> & bytes;
    size_t                       at    = 0;
    int                          reads = 0;
    explicit MemReader(const std::vector<uint8_t> & b) : bytes(b) {}
    void read(void * dst, size_t size) override {
        ++reads;
        if (size > bytes.size() - at) {
            throw std::runtime_error("short");
        }
        memcpy(dst, bytes.data() + at, size);
        at += size;
    }
    void read_tensor(dade_tensor *, size_t, size_t) override { throw std::runtime_error("unused"); }
    void discard() override {}
    size_t n_bytes() override { return at; }
};

} // namespace

TEST(LsaState, EmptySeatsShortCountsAndASeatInsideABlock) {
    auto [path, id] = write_profile("state", kSparse);
    Stage st;
    st.s = create_lsa(path, id, 2);
    ASSERT_NE(st.s, nullptr);
    zorv_lsa::Runtime & rt = *st.s->lsa;

    // an empty seat: two records without floats
    MemWriter empty;
    rt.write_state(empty, 1, 0);
    ASSERT_EQ(empty.bytes.size(), 131u + 2 * 8);
    EXPECT_EQ(memcmp(empty.bytes.data(), "ZRVLSA01", 8), 0);
    EXPECT_EQ(empty.bytes[16], 2);
    EXPECT_EQ(std::string((const char *) empty.bytes.data() + 24, 71), id);
    EXPECT_EQ(rt.serialized_bytes(1), empty.bytes.size());

    // seat 0 at 20 positions: one complete block of 16 and 4 rows after it
    ASSERT_EQ(dudavo_begin_generation(st.s, 1, 1), 0);
    prompt(st.s, 20);
    MemWriter inside;
    rt.write_state(inside, 0, 20);
    EXPECT_EQ(inside.bytes.size(), rt.serialized_bytes(0));
    EXPECT_THROW(rt.write_state(inside, 0, 19), std::invalid_argument);

    // read into seat 1: the same keys and the one block's buckets
    MemReader r(inside.bytes);
    rt.read_state(r, inside.bytes.size(), 1, 20);
    for (const auto & [il, layer] : rt.layers()) {
        EXPECT_EQ(layer->index(1).projected_keys(), layer->index(0).projected_keys()) << il;
        ASSERT_EQ(layer->index(1).buckets().size(), 2u) << il;
        for (size_t b = 0; b < 2; ++b) {
            EXPECT_EQ(layer->index(1).buckets()[b].rows, layer->index(0).buckets()[b].rows) << il;
            EXPECT_EQ(layer->index(1).buckets()[b].centroid, layer->index(0).buckets()[b].centroid) << il;
        }
    }
    // the empty section empties seat 1 again
    MemReader e(empty.bytes);
    rt.read_state(e, empty.bytes.size(), 1, 0);
    EXPECT_TRUE(rt.position_matches(1, 0));

    // fewer than 131 bytes are refused before anything is read
    MemReader shorter(inside.bytes);
    try {
        rt.read_state(shorter, 130, 1, 20);
        ADD_FAILURE();
    } catch (const std::invalid_argument & ex) {
        EXPECT_STREQ(ex.what(), "attention_profile: index state byte count exceeds its bound");
    }
    EXPECT_EQ(shorter.reads, 0);
}

} // namespace test_lsa_runtime
