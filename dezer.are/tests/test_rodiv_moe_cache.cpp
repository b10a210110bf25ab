// The MoE expert cache on the fake GPU-like device (computing through the
// CPU kernels), with tiny 16-expert models whose expert weights are placed
// in host memory by a buffer override:
// - decisive: ROdIV and qwen3moe give, over a 64-token prompt and 32 steps,
//   the logits of the same file with every expert on the device, bit for bit
//   at 1 thread and within 1e-6 at 4, for caches of 4, 8 and all experts,
//   with and without a CPU share of 0.25;
// - construction: the refusals, the empty cache, budget parts per device,
//   stage slots, the slot bound, sizes without allocation, 64-bit overflow;
// - the lookup's limits, the copy plan's uploads and table copies as the
//   device's call trace shows them, large-batch copies from the banks, the
//   counters' log lines and the trace file (its failures included).
#include "fake_gpu.h"
#include "rodiv-context.h"
#include "rodiv-moe-cache.h"
#include "rodiv-model.h"
#include "rodiv_test_util.h"
#include "tiny_model.h"

#include "dade-alloc.h"
#include "dade-backend.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>

#include <fstream>
#include <iterator>

namespace test_rodiv_moe_cache {

using gguf_test_files::TinyModel;
using rodiv_test::CtxPtr;
using rodiv_test::ModelPtr;
using rodiv_test::Rows;
using impl = rodiv_moe_cache::impl;

dade_backend_reg_t reg() {
    static dade_backend_reg_t r = [] {
        std::vector<fake_device::Config> cfgs(2);
        for (int i = 0; i < 2; ++i) {
            cfgs[size_t(i)].name           = "FMOE" + std::to_string(i);
            cfgs[size_t(i)].compute_on_cpu = true;
        }
        return fake_device::register_backend("MOECACHE", cfgs);
    }();
    return r;
}

dade_backend_dev_t gpu(int i) { return dade_backend_reg_dev_get(reg(), size_t(i)); }
fake_device::Device & fake(int i) { return *fake_device::of(gpu(i)); }

void reset_devices() {
    for (int i = 0; i < 2; ++i) {
        fake_device::Config & c = fake(i).cfg;
        c.supports_op           = nullptr;
        c.offload_op            = nullptr;
        c.memory_free = c.memory_total = size_t(1) << 30;
        fake(i).reset_trace();
    }
}

struct Kit {
    std::string dir;
    TinyModel   m;

    explicit Kit(const std::string & arch = "rodiv") {
        rodiv_backend_init();
        reset_devices();
        dir = gguf_test::make_temp_dir();
        m   = arch == "rodiv" ? TinyModel{} : gguf_test_files::tiny_arch_row(arch);
        m.n_expert      = 16;
        m.n_expert_used = 2;
        m.weight_scale  = 0.3f;
    }
    ~Kit() { gguf_test_files::remove_dir(dir); }

    struct Load {
        bool          host_experts = true;
        int           n_gpu_layers = 999;
        int           n_devices    = 1;
        const float * split        = nullptr;
        bool          no_alloc     = false;
    };

    ModelPtr load(const Load & l) {
        const std::string path = dir + "/" + m.arch + ".gguf";
        if (!std::ifstream(path)) {
            EXPECT_TRUE(gguf_test_files::write_tiny_model(path, m));
        }
        static const rodiv_model_tensor_buft_override host[2] = { { "exps", dade_backend_cpu_buffer_type() },
                                                                  { nullptr, nullptr } };
        static dade_backend_dev_t devs[3];
        devs[0] = gpu(0);
        devs[1] = l.n_devices > 1 ? gpu(1) : nullptr;
        devs[2] = nullptr;
        rodiv_model_params p    = rodiv_model_default_params();
        p.devices               = devs;
        p.n_gpu_layers          = l.n_gpu_layers;
        p.tensor_buft_overrides = l.host_experts ? host : nullptr;
        p.tensor_split          = l.split;
        p.no_alloc              = l.no_alloc;
        ModelPtr model(rodiv_model_load_from_file(path.c_str(), p));
        EXPECT_NE(model, nullptr);
        return model;
    }
};

// The backends a context would hand the cache: the devices', then the CPU.
struct Backends {
    std::vector<dade_backend_t>             b;
    std::vector<dade_backend_buffer_type_t> buft;
    explicit Backends(int n_gpu = 1, bool with_gpu = true) {
        for (int i = 0; with_gpu && i < n_gpu; ++i) {
            b.push_back(dade_backend_dev_init(gpu(i), nullptr));
        }
        b.push_back(dade_backend_init_by_type(DADE_BACKEND_DEVICE_TYPE_CPU, nullptr));
        for (dade_backend_t x : b) {
            buft.push_back(dade_backend_get_default_buffer_type(x));
        }
    }
    ~Backends() {
        for (dade_backend_t x : b) {
            dade_backend_free(x);
        }
    }
};

// Bytes of a bank of n cached slots and s stage slots per weight of a layer
// (one extra slot each), aligned as the fake device aligns (32).
uint64_t bank_bytes(const rodiv_model & model, int64_t n, int64_t s, int il = 0) {
    uint64_t b = 0;
    for (const dade_tensor * t : rodiv_moe_cache_layer_experts(model.layers[size_t(il)])) {
        b += (uint64_t(t->nb[2]) * uint64_t(n + s + 1) + 31) / 32 * 32;
    }
    return b;
}

int n_stage_of(float share, const rodiv_model & model) {
    return share > 0 ? std::min<int>(int(model.hparams.n_expert_used_max()), 64) : 0;
}

std::unique_ptr<rodiv_moe_cache> make_cache(const rodiv_model & model, Backends & be, uint64_t budget,
                                            float share = 0.0f, bool no_alloc = false) {
    return std::make_unique<rodiv_moe_cache>(model, no_alloc, be.b, be.buft, budget, share);
}

// ---------------------------------------------------------------------------
// Decisive: cached experts give the resident model's logits
// ---------------------------------------------------------------------------

std::vector<std::vector<int>> prompt_and_steps(int n_vocab) {
    std::vector<int> prompt;
    for (int i = 0; i < 64; ++i) {
        prompt.push_back((i * 7 + 3) % n_vocab);
    }
    std::vector<std::vector<int>> calls = { prompt };
    for (int i = 0; i < 32; ++i) {
        calls.push_back({ (i * 5 + 1) % n_vocab });
    }
    return calls;
}

rodiv_context_params ctx_params(int threads, uint64_t budget = 0, float share = 0.0f) {
    rodiv_context_params p = rodiv_test::tiny_ctx_params(64);
    p.n_threads = p.n_threads_batch = threads;
    p.moe_cache_size                = budget;
    p.moe_cache_param               = share;
    return p;
}

void expect_same_logits(const std::string & arch) {
    Kit            kit(arch);
    ModelPtr       resident = kit.load({ false });
    ModelPtr       hosted   = kit.load({ true });
    const auto     calls    = prompt_and_steps(kit.m.n_vocab);
    const int64_t  n_exp    = kit.m.n_expert;
    const int64_t  n_layer  = kit.m.n_layer;
    for (int threads : { 1, 4 }) {
        CtxPtr rctx(rodiv_init_from_model(resident.get(), ctx_params(threads)));
        ASSERT_NE(rctx, nullptr);
        const Rows want = rodiv_test::run_calls(rctx.get(), calls);
        for (float share : { 0.0f, 0.25f }) {
            for (int64_t slots : { int64_t(4), int64_t(8), n_layer * n_exp }) {
                const std::string what = arch + " threads " + std::to_string(threads) + " share " +
                                         std::to_string(share) + " slots " + std::to_string(slots);
                const uint64_t    budget = bank_bytes(*hosted, slots, n_stage_of(share, *hosted));
                CtxPtr            ctx(rodiv_init_from_model(hosted.get(), ctx_params(threads, budget, share)));
                ASSERT_NE(ctx, nullptr) << what;
                ASSERT_NE(ctx->moe_cache, nullptr) << what;
                const impl & c = *ctx->moe_cache->internals();
                ASSERT_EQ(c.groups.size(), 1u) << what;
                EXPECT_EQ(c.groups[0].n_slots, slots) << what;
                const Rows got = rodiv_test::run_calls(ctx.get(), calls);
                if (threads == 1) {
                    EXPECT_TRUE(got == want) << what;
                } else {
                    rodiv_test::expect_rows_near(got, want, 1e-6, what);
                }
                // the steps went through the cache, the prompt (64 tokens) did not
                EXPECT_GT(c.small_stats.misses, 0u) << what;
                EXPECT_EQ(c.large_stats.hits + c.large_stats.misses, 0u) << what;
                if (slots < n_layer * n_exp) {
                    EXPECT_GT(c.small_stats.uploaded_bytes, 0u) << what;
                }
                if (share > 0 && slots < n_layer * n_exp) {
                    EXPECT_GT(c.small_stats.cpu_misses, 0u) << what;
                } else if (share == 0) {
                    EXPECT_EQ(c.small_stats.cpu_misses, 0u) << what;
                }
            }
        }
    }
}

TEST(MoeCacheDecisive, RodivLogitsMatchResidentExperts) { expect_same_logits("rodiv"); }
TEST(MoeCacheDecisive, Qwen3MoeLogitsMatchResidentExperts) { expect_same_logits("qwen3moe"); }

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

TEST(MoeCacheConstruction, NoHostLayerGivesAWarningAndAnEmptyCache) {
    for (const auto & [name, load] : std::vector<std::pair<std::string, Kit::Load>>{
             { "experts on the device", { false } }, { "no GPU layer", { true, 0 } } }) {
        Kit                        kit;
        ModelPtr                   model = kit.load(load);
        Backends                   be;
        rodiv_test::RodivLogCapture log;
        auto                       cache = make_cache(*model, be, 1 << 30);
        EXPECT_NE(log.text(DADE_LOG_LEVEL_WARN).find("impl: no layer has all of its experts in host memory, MoE "
                                                     "cache is disabled"),
                  std::string::npos)
            << name;
        EXPECT_TRUE(cache->internals()->groups.empty()) << name;
        EXPECT_EQ(cache->get_experts(model->layers[0].ffn_up_exps), nullptr) << name;
        EXPECT_TRUE(cache->memory_breakdown().empty()) << name;
        EXPECT_FALSE(cache->copy(be.b[0], model->layers[0].ffn_up_exps, nullptr, nullptr)) << name;
    }
}

TEST(MoeCacheConstruction, Refusals) {
    Kit      kit;
    ModelPtr model = kit.load({ true });
    const struct {
        std::string name;
        bool        with_gpu;
        uint64_t    budget;
        std::string message;
        std::string warning;
    } rows[] = {
        { "CPU only", false, 1 << 30, "MoE cache requires a GPU backend", "" },
        { "one byte", true, 1, "MoE cache is too small to hold the experts of one token",
          "impl: MoE cache budget is too small for 2 layers, they are not cached" },
        { "budget beyond 64 bits", true, UINT64_MAX, "does not fit in 64 bits", "" },
    };
    for (const auto & r : rows) {
        Backends                    be(1, r.with_gpu);
        rodiv_test::RodivLogCapture log;
        try {
            make_cache(*model, be, r.budget);
            ADD_FAILURE() << r.name << ": accepted";
        } catch (const std::runtime_error & e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << r.name << ": " << e.what();
        }
        if (!r.warning.empty()) {
            EXPECT_NE(log.text(DADE_LOG_LEVEL_WARN).find(r.warning), std::string::npos)
                << r.name << log.text(DADE_LOG_LEVEL_WARN);
        }
    }
    Kit dense;
    dense.m.n_expert = dense.m.n_expert_used = 0;
    ModelPtr d = dense.load({ true });
    Backends be;
    EXPECT_THROW(
        {
            try {
                make_cache(*d, be, 1 << 30);
            } catch (const std::runtime_error & e) {
                EXPECT_STREQ(e.what(), "MoE cache requires a MoE model");
                throw;
            }
        },
        std::runtime_error);
}

// Slots per group: the most whose bank fits the budget, never more than the
// group's experts; stage slots only with a CPU share.
TEST(MoeCacheConstruction, SlotsStageSlotsAndTables) {
    Kit      kit;
    ModelPtr model = kit.load({ true });
    const struct {
        std::string name;
        int64_t     budget_slots;  // budget: a bank of this many slots (-1: 1 GiB)
        uint64_t    extra;         // bytes on top of it
        float       share;
        int32_t     n_slots, n_stage;
    } rows[] = {
        { "exactly 5", 5, 0, 0.0f, 5, 0 },
        { "a byte short of 6", 6, uint64_t(-1), 0.0f, 5, 0 },
        { "stage slots", 7, 0, 0.25f, 7, 2 },
        { "bounded by the experts", -1, 0, 0.5f, 32, 2 },
    };
    for (const auto & r : rows) {
        Backends       be;
        const int      s      = n_stage_of(r.share, *model);
        const uint64_t budget = r.budget_slots < 0 ? uint64_t(1) << 30 : bank_bytes(*model, r.budget_slots, s) + r.extra;
        auto           cache  = make_cache(*model, be, budget, r.share);
        const impl &   c      = *cache->internals();
        ASSERT_EQ(c.groups.size(), 1u) << r.name;
        const impl::group & g = c.groups[0];
        EXPECT_EQ(g.n_slots, r.n_slots) << r.name;
        EXPECT_EQ(g.capacity, r.n_slots) << r.name;
        EXPECT_EQ(c.n_stage, r.n_stage) << r.name;
        EXPECT_EQ(g.layers, (std::vector<int32_t>{ 0, 1 })) << r.name;
        for (const dade_tensor * b : g.banks) {
            EXPECT_EQ(b->ne[2], r.n_slots + r.n_stage + 1) << r.name;
        }
        for (int il = 0; il < 2; ++il) {
            const impl::layer & L = c.layers[size_t(il)];
            EXPECT_EQ(L.slot_map_cpu != nullptr, r.n_stage > 0) << r.name;
            EXPECT_EQ(L.cpu_map != nullptr, r.n_stage > 0) << r.name;
            const dade_tensor * v = cache->get_experts(model->layers[size_t(il)].ffn_down_exps);
            ASSERT_NE(v, nullptr) << r.name;
            EXPECT_EQ(v->ne[2], r.n_slots + r.n_stage) << r.name;
            const std::vector<int32_t> table(g.tables[size_t(il)], g.tables[size_t(il)] + 16);
            EXPECT_EQ(table, std::vector<int32_t>(16, r.n_slots)) << r.name;
            if (L.cpu_map) {
                const int32_t * m = static_cast<const int32_t *>(L.cpu_map->data);
                EXPECT_EQ(std::vector<int32_t>(m, m + 16), std::vector<int32_t>(16, -1)) << r.name;
            }
        }
        EXPECT_EQ(c.cpu_quota, uint32_t(std::lround(r.share * 65536))) << r.name;
    }
}

// Without allocation the breakdown reports the computed sizes: the banks
// on the device, the slot tables (1 or 3 a layer, 64 bytes each) on the CPU.
TEST(MoeCacheConstruction, NoAllocBreakdownSizes) {
    Kit      kit;
    ModelPtr model = kit.load({ true, 999, 1, nullptr, true });
    for (float share : { 0.0f, 0.25f }) {
        Backends   be;
        const int  s     = n_stage_of(share, *model);
        auto       cache = make_cache(*model, be, bank_bytes(*model, 9, s), share, true);
        const auto m     = cache->memory_breakdown();
        ASSERT_EQ(m.size(), 2u);
        EXPECT_EQ(m.at(be.buft[0]), bank_bytes(*model, 9, s)) << share;
        EXPECT_EQ(m.at(dade_backend_cpu_buffer_type()), uint64_t(2 * (s > 0 ? 3 : 1)) * 64u) << share;
        EXPECT_EQ(cache->internals()->groups[0].tables[0], nullptr) << "no tables without allocation";
        EXPECT_EQ(cache->copy_experts(be.b[0], model->layers[0].ffn_up_exps, nullptr, 0, 15), 0);
    }
}

// Two devices (three layers and one): two groups whose budget parts follow the
// tensor split (3:1), the devices' free memory when its fractions are all
// zero, and equal parts when every share is zero.
TEST(MoeCacheConstruction, BudgetPartsPerDevice) {
    const float three_one[2] = { 0.75f, 0.25f };
    const float zeros[2]     = { 0.0f, 0.0f };
    const struct {
        std::string   name;
        const float * split;
        size_t        free0, free1;
        double        part0;  // the first device's part of the budget
    } rows[] = {
        { "tensor split", three_one, 1u << 30, 1u << 30, 0.75 },
        { "free memory", zeros, size_t(3) << 28, size_t(1) << 28, 0.75 },
        { "no shares", zeros, 0, 0, 0.5 },
    };
    for (const auto & r : rows) {
        Kit kit;
        kit.m.n_layer           = 4;
        fake(0).cfg.memory_free = r.free0;
        fake(1).cfg.memory_free = r.free1;
        static const float halves[2] = { 0.5f, 0.5f };
        ModelPtr           model     = kit.load({ true, 999, 2, halves });
        // layers 0-2 on the first device, layer 3 on the second
        ASSERT_NE(model->dev_layer(0), model->dev_layer(3)) << r.name;
        model->params.tensor_split = r.split;
        Backends       be(2);
        const uint64_t budget = 4 * bank_bytes(*model, 8, 0);
        auto           cache  = make_cache(*model, be, budget);
        const impl &   c      = *cache->internals();
        ASSERT_EQ(c.groups.size(), 2u) << r.name;
        for (int i = 0; i < 2; ++i) {
            const impl::group & g    = c.groups[size_t(i)];
            const uint64_t      part = uint64_t(double(budget) * (i == 0 ? r.part0 : 1 - r.part0));
            EXPECT_EQ(g.layers.size(), i == 0 ? 3u : 1u) << r.name;
            EXPECT_LE(bank_bytes(*model, g.n_slots, 0), part) << r.name << " group " << i;
            if (g.n_slots < int32_t(g.layers.size()) * 16) {
                EXPECT_GT(bank_bytes(*model, g.n_slots + 1, 0), part) << r.name << " group " << i;
            }
        }
        model->params.tensor_split = three_one;
    }
}

// ---------------------------------------------------------------------------
// Copy plan and large-batch copies, driven directly
// ---------------------------------------------------------------------------

// One lookup split: the device copy of a layer's slot table and a gather of
// it by ids computed on the device, as graph building and the scheduler
// leave them.
struct Split {
    dade_context *        ctx = nullptr;
    dade_backend_buffer_t buf = nullptr;
    dade_tensor *         dst = nullptr, *ids = nullptr, *sel = nullptr;
    dade_cgraph *         graph = nullptr;

    Split(int n_expert, int n_used, int n_tokens) {
        dade_init_params ip = { dade_tensor_overhead() * 8 + dade_graph_overhead(), nullptr, true };
        ctx                 = dade_init(ip);
        dst                 = dade_set_name(dade_new_tensor_2d(ctx, DADE_TYPE_I32, 1, n_expert), "table_copy");
        ids                 = dade_new_tensor_2d(ctx, DADE_TYPE_I32, n_used, n_tokens);
        buf                 = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_dev_buffer_type(gpu(0)));
        sel                 = dade_reshape_1d(ctx, ids, int64_t(n_used) * n_tokens);
        dade_tensor * rows  = dade_get_rows(ctx, dst, sel);
        graph               = dade_new_graph(ctx);
        dade_build_forward_expand(graph, rows);
        // the split holds the gather alone: the ids came from an earlier one
        graph->n_nodes = 0;
        graph->nodes[graph->n_nodes++] = rows;
    }
    ~Split() {
        dade_backend_buffer_free(buf);
        dade_free(ctx);
    }
    void set(const std::vector<int32_t> & v) { dade_backend_tensor_set(ids, v.data(), 0, v.size() * 4); }
};

struct Direct {
    Kit                              kit;
    ModelPtr                         model;
    Backends                         be;
    std::unique_ptr<rodiv_moe_cache> cache;
    fake_device::Device &            d = fake(0);

    Direct(int64_t slots, float share = 0.0f) {
        model = kit.load({ true });
        cache = make_cache(*model, be, bank_bytes(*model, slots, n_stage_of(share, *model)), share);
    }
    impl & c() { return *cache->internals(); }
    // One copy call of layer il's table (the CPU part's table with cpu).
    bool call(Split & s, int il, bool cpu, const std::vector<int32_t> & ids) {
        s.set(ids);
        d.reset_trace();
        const impl::layer & L    = c().layers[size_t(il)];
        const bool          done = cache->copy(be.b[0], cpu ? L.slot_map_cpu : L.slot_map, s.dst, s.graph);
        // the queued copies land before the test's split or banks go
        dade_backend_synchronize(be.b[0]);
        return done;
    }
    // The asynchronous sets of the call, one line each (without the pinned
    // buffer the source lies in).
    std::vector<std::string> uploads() const {
        std::vector<std::string> out;
        for (std::string l : d.calls("async")) {
            out.push_back(l.substr(0, l.find(" pin=")));
        }
        return out;
    }
    size_t                   stride(int il, size_t j) const { return c_const().layers[size_t(il)].experts[j]->nb[2]; }
    const impl &             c_const() const { return *cache->internals(); }
};

std::string set_line(const std::string & name, size_t off, size_t size) {
    return "async " + name + " off=" + std::to_string(off) + " size=" + std::to_string(size);
}

// Consecutive misses in consecutive slots upload in one copy per weight,
// then the table; all hits upload only the table; a repeated id counts once.
TEST(MoeCacheCopy, UploadsAndTableCopies) {
    Direct       t(8);
    Split        s(16, 2, 2);
    const impl & c = t.c();
    EXPECT_FALSE(t.cache->copy(t.be.b[0], t.model->layers[0].ffn_up_exps, s.dst, s.graph)) << "not a table";
    ASSERT_TRUE(t.call(s, 1, false, { 4, 5, 5, 6 }));
    std::vector<std::string> want;
    for (size_t j = 0; j < c.layers[1].experts.size(); ++j) {
        want.push_back(set_line(c.groups[0].banks[j]->name, 0, 3 * t.stride(1, j)));
    }
    want.push_back(set_line("table_copy", 0, 64));
    EXPECT_EQ(t.uploads(), want);
    EXPECT_EQ(c.small_stats.misses, 3u);
    const std::vector<int32_t> table(c.groups[0].tables[1], c.groups[0].tables[1] + 16);
    EXPECT_EQ(table, (std::vector<int32_t>{ 8, 8, 8, 8, 0, 1, 2, 8, 8, 8, 8, 8, 8, 8, 8, 8 }));

    ASSERT_TRUE(t.call(s, 1, false, { 6, 4, 5, 4 }));
    EXPECT_EQ(t.uploads(), (std::vector<std::string>{ set_line("table_copy", 0, 64) }));
    EXPECT_EQ(c.small_stats.hits, 3u);
    EXPECT_EQ(c.small_stats.misses, 3u);

    // ids 9 and 11 (not consecutive) into slots 3 and 4: one copy each
    ASSERT_TRUE(t.call(s, 0, false, { 9, 11, 11, 9 }));
    EXPECT_EQ(t.uploads().size(), 2 * c.layers[0].experts.size() + 1);
    // the bank holds the host bytes of each filled expert, once the queue ran
    dade_backend_synchronize(t.be.b[0]);
    for (const auto & [e, slot] : std::vector<std::pair<int, int>>{ { 4, 0 }, { 6, 2 }, { 11, 4 } }) {
        const int           il = e == 11 ? 0 : 1;
        const dade_tensor * w  = c.layers[size_t(il)].experts[0];
        std::vector<uint8_t> got(w->nb[2]);
        dade_backend_tensor_get(c.groups[0].banks[0], got.data(), size_t(slot) * w->nb[2], w->nb[2]);
        EXPECT_EQ(0, memcmp(got.data(), (const char *) w->data + size_t(e) * w->nb[2], w->nb[2])) << e;
    }
}

// The CPU part: no miss goes to the CPU before every slot has been used;
// then a share of 1 sends the misses to stage slots, writes the CPU map
// (only for this call's experts) and uploads nothing but the table.
TEST(MoeCacheCopy, CpuMissesOnlyOnceTheCacheIsFull) {
    Direct       t(4, 1.0f);
    Split        s(16, 2, 1);
    const impl & c = t.c();
    ASSERT_TRUE(t.call(s, 0, true, { 0, 1 }));
    ASSERT_TRUE(t.call(s, 0, true, { 2, 3 }));
    EXPECT_EQ(c.small_stats.cpu_misses, 0u);
    EXPECT_EQ(c.groups[0].n_filled, 4);
    ASSERT_TRUE(t.call(s, 0, true, { 7, 2 }));
    EXPECT_EQ(c.small_stats.cpu_misses, 1u);
    EXPECT_EQ(t.uploads(), (std::vector<std::string>{ set_line("table_copy", 0, 64) }));
    const int32_t * m = static_cast<const int32_t *>(c.layers[0].cpu_map->data);
    EXPECT_EQ(m[7], 7);
    EXPECT_EQ(c.groups[0].tables[0][7], 4) << "the first stage slot";
    ASSERT_TRUE(t.call(s, 0, true, { 9, 2 }));
    EXPECT_EQ(m[7], -1) << "the last call's CPU expert is cleared";
    EXPECT_EQ(m[9], 9);
    // the plain table of the same layer never plans CPU misses
    ASSERT_TRUE(t.call(s, 0, false, { 10, 2 }));
    EXPECT_EQ(c.small_stats.cpu_misses, 2u);
}

// Large batches: a run of cached experts in consecutive slots comes from the
// bank in one copy, bounded by last; an expert not cached gives 0 (even when
// later ones are cached); non-consecutive slots are one call each; a weight
// no cached layer owns gives 0.
TEST(MoeCacheCopy, CopyExpertsFromTheBanks) {
    Direct       t(8);
    Split        s(16, 2, 2);
    const impl & c = t.c();
    ASSERT_TRUE(t.call(s, 0, false, { 3, 4, 5, 9 }));  // slots 0, 1, 2, 3
    const dade_tensor * w   = c.layers[0].experts[0];
    Split               big(16, 1, 1);
    dade_init_params    ip  = { dade_tensor_overhead() * 2, nullptr, true };
    dade_context *      ctx = dade_init(ip);
    dade_tensor *       dst = dade_new_tensor_3d(ctx, w->type, w->ne[0], w->ne[1], w->ne[2]);
    dade_backend_buffer_t b = dade_backend_alloc_ctx_tensors_from_buft(ctx, dade_backend_dev_buffer_type(gpu(0)));
    dade_backend_buffer_clear(b, 0);
    const struct {
        int64_t first, last, n;
    } rows[] = { { 2, 15, 0 }, { 3, 15, 3 }, { 3, 4, 2 }, { 5, 9, 1 }, { 9, 9, 1 }, { 6, 8, 0 } };
    for (const auto & r : rows) {
        EXPECT_EQ(t.cache->copy_experts(t.be.b[0], w, dst, r.first, r.last), r.n) << r.first << ".." << r.last;
    }
    dade_backend_synchronize(t.be.b[0]);
    for (int e : { 3, 4, 5, 9 }) {
        std::vector<uint8_t> got(w->nb[2]);
        dade_backend_tensor_get(dst, got.data(), size_t(e) * w->nb[2], w->nb[2]);
        EXPECT_EQ(0, memcmp(got.data(), (const char *) w->data + size_t(e) * w->nb[2], w->nb[2])) << e;
    }
    EXPECT_EQ(c.bulk_experts, 3u + 2u + 1u + 1u);
    EXPECT_EQ(t.cache->copy_experts(t.be.b[0], t.model->tok_embd, dst, 0, 15), 0);
    EXPECT_EQ(t.cache->copy_experts(t.be.b[1], w, dst, 3, 15), 0) << "another backend";
    dade_backend_buffer_free(b);
    dade_free(ctx);
}

TEST(MoeCacheCopyDeath, BrokenSplitsEndTheProcess) {
    rodiv_test::configure_death_tests();
    EXPECT_DEATH(
        {
            Direct t(8);
            Split  s(16, 2, 1);
            s.graph->nodes[s.graph->n_nodes++] = s.ids;
            t.call(s, 0, false, { 1, 2 });
        },
        rodiv_test::re_literal("the experts of layer 0 are selected in the same split as their MoE cache lookup"));
    EXPECT_DEATH(
        {
            Direct t(8);
            Split  s(16, 2, 1);
            s.set({ 1, 2 });
            t.cache->copy(t.be.b[1], t.c().layers[0].slot_map, s.dst, s.graph);
        },
        rodiv_test::re_literal("backend == devices[g.id].backend"));
}

// ---------------------------------------------------------------------------
// Counters and the trace file
// ---------------------------------------------------------------------------

TEST(MoeCacheStats, LoggedOnceAtDestructionOnlyWhenCounted) {
    {
        rodiv_test::RodivLogCapture log;
        { Direct t(8); }
        EXPECT_EQ(log.text(DADE_LOG_LEVEL_INFO).find("rodiv_moe_cache:"), std::string::npos);
    }
    rodiv_test::RodivLogCapture log;
    {
        Direct t(8);
        Split  s(16, 2, 1), big(16, 2, 9);
        t.call(s, 0, false, { 1, 2 });
        t.call(s, 0, false, { 1, 2 });
        std::vector<int32_t> many;
        for (int i = 0; i < 18; ++i) {
            many.push_back(i % 3);
        }
        t.call(big, 1, false, many);
    }
    const std::string info = log.text(DADE_LOG_LEVEL_INFO);
    EXPECT_NE(info.find("rodiv_moe_cache: ubatch <= 8: hits = 2, misses = 2 (0 on the CPU), hit rate = 50.00%"),
              std::string::npos)
        << info;
    EXPECT_NE(info.find("rodiv_moe_cache: ubatch  > 8: hits = 0, misses = 3 (0 on the CPU), hit rate = 0.00%"),
              std::string::npos)
        << info;
}

struct TraceEnv {
    std::string path;
    explicit TraceEnv(const std::string & p) : path(p) { setenv("RODIV_MOE_CACHE_TRACE", p.c_str(), 1); }
    ~TraceEnv() { unsetenv("RODIV_MOE_CACHE_TRACE"); }
};

std::vector<uint8_t> slurp(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The header, then exactly one record per table copy, the ids as read.
TEST(MoeCacheTrace, HeaderAndOneRecordPerCall) {
    const std::string path = testing::TempDir() + "moe_cache_trace.bin";
    std::vector<uint8_t> want;
    auto i32 = [&](int32_t v) { want.insert(want.end(), (uint8_t *) &v, (uint8_t *) &v + 4); };
    auto u64 = [&](uint64_t v) { want.insert(want.end(), (uint8_t *) &v, (uint8_t *) &v + 8); };
    auto f64 = [&](double v) { want.insert(want.end(), (uint8_t *) &v, (uint8_t *) &v + 8); };
    {
        TraceEnv env(path);
        Direct   t(8, 0.5f);
        Split    s(16, 2, 2);
        const impl & c = t.c();
        want = { 'M', 'C', 'T', '1' };
        i32(2);
        i32(2);
        i32(1);
        i32(0);
        i32(16);
        i32(2);
        i32(0);
        i32(1);
        f64(double(size_t(1) << 30));
        f64(double(size_t(1) << 30));
        u64(c.groups[0].host_bytes);
        u64(c.devices[0].host_bytes);
        u64(32);
        i32(int32_t(c.groups[0].tensors.size()));
        for (const dade_tensor * w : c.groups[0].tensors) {
            u64(w->nb[2]);
        }
        const std::vector<std::vector<int32_t>> calls = { { 1, 2, 2, 3 }, { 5, 6, 7, 8 }, { 1, 1, 1, 1 } };
        for (size_t k = 0; k < calls.size(); ++k) {
            t.call(s, int(k % 2), k == 1, calls[k]);
            i32(int32_t(k % 2));
            i32(2);
            i32(4);
            for (int32_t v : calls[k]) {
                i32(v);
            }
        }
    }
    EXPECT_EQ(slurp(path), want);
}

// A path that is no regular file is refused (a FIFO without blocking); a
// write that fails (the file size limit here, a full disk elsewhere) closes
// the trace with one warning while the counters go on.
TEST(MoeCacheTrace, FailuresAreRefusedOrReported) {
    Kit      kit;
    ModelPtr model = kit.load({ true });
    const std::string dir  = testing::TempDir();
    const std::string fifo = dir + "moe_cache_trace.fifo";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string & p : { dir, fifo }) {
        TraceEnv env(p);
        Backends be;
        try {
            make_cache(*model, be, bank_bytes(*model, 8, 0));
            ADD_FAILURE() << p;
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), "failed to open the MoE cache trace " + p + ": not a regular file");
        }
    }
    unlink(fifo.c_str());

    const std::string path = dir + "moe_cache_trace_full.bin";
    rodiv_test::RodivLogCapture log;
    struct rlimit               old;
    getrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_IGN);
    uint64_t misses = 0;
    {
        TraceEnv env(path);
        Direct   t(8);
        Split    s(16, 2, 4);
        struct rlimit lim = old;
        lim.rlim_cur      = 4096 + 512;
        setrlimit(RLIMIT_FSIZE, &lim);
        for (int k = 0; k < 400; ++k) {
            t.call(s, k % 2, false, { k % 16, (k + 1) % 16, (k + 2) % 16, (k + 3) % 16, 0, 1, 2, 3 });
        }
        misses = t.c().small_stats.misses;
    }
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    const std::string warn = log.text(DADE_LOG_LEVEL_WARN);
    size_t            n    = 0;
    for (size_t at = warn.find("MoE cache trace"); at != std::string::npos; at = warn.find("MoE cache trace", at + 1)) {
        ++n;
    }
    EXPECT_EQ(n, 1u) << warn;
    EXPECT_NE(warn.find("writing the MoE cache trace failed"), std::string::npos) << warn;
    EXPECT_GT(misses, 8u) << "the counters went on";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_LE(size_t(st.st_size), size_t(4096 + 512));
}

// ---------------------------------------------------------------------------
// Lookups and the context
// ---------------------------------------------------------------------------

// Node names of every graph the context computes.
struct Names {
    std::vector<std::string> seen;
    static bool cb(dade_tensor * t, bool ask, void * user) {
        if (ask) {
            static_cast<Names *>(user)->seen.push_back(t->name);
        }
        return false;
    }
    size_t count(const std::string & prefix) const {
        return size_t(std::count_if(seen.begin(), seen.end(),
                                    [&](const std::string & s) { return s.rfind(prefix, 0) == 0; }));
    }
};

// The copy calls (cache lookups run) of one decode of toks.
size_t lookups_of(rodiv_model * model, rodiv_context_params p, const std::vector<int> & toks, Names & names) {
    p.cb_eval           = &Names::cb;
    p.cb_eval_user_data = &names;
    CtxPtr ctx(rodiv_init_from_model(model, p));
    EXPECT_NE(ctx, nullptr);
    if (!ctx) {
        return 0;
    }
    rodiv_test::decode_logits(ctx.get(), toks);
    const impl & c = *ctx->moe_cache->internals();
    return size_t(c.small_stats.hits + c.small_stats.misses + c.large_stats.hits + c.large_stats.misses);
}

TEST(MoeCacheLookup, LimitsOfTheLookup) {
    Kit      kit;
    ModelPtr model = kit.load({ true });
    const uint64_t budget = bank_bytes(*model, 32, 2);
    std::vector<int> t33;
    for (int i = 0; i < 33; ++i) {
        t33.push_back(i % 32);
    }
    const std::vector<int> t32(t33.begin(), t33.end() - 1);
    {
        Names n32, n33;
        EXPECT_GT(lookups_of(model.get(), ctx_params(1, budget, 0.25f), t32, n32), 0u) << "32 tokens";
        EXPECT_EQ(lookups_of(model.get(), ctx_params(1, budget, 0.25f), t33, n33), 0u) << "33 tokens";
    }
    // a CPU part: merged outputs; a device that takes large indexed products
    // itself turns it off for those micro-batch sizes
    {
        Names one, four;
        lookups_of(model.get(), ctx_params(1, budget, 0.25f), { 1 }, one);
        EXPECT_GT(one.count("ffn_moe_down_merged"), 0u);
        fake(0).cfg.offload_op = [](const dade_tensor * op) { return op->op == DADE_OP_MUL_MAT_ID && op->ne[2] >= 4; };
        lookups_of(model.get(), ctx_params(1, budget, 0.25f), { 1, 2, 3, 4 }, four);
        EXPECT_EQ(four.count("ffn_moe_down_merged"), 0u);
        EXPECT_GT(four.count("ffn_moe_slots"), 0u);
        fake(0).cfg.offload_op = nullptr;
    }
    // a device that cannot run the indexed product on the views: no lookup
    {
        fake(0).cfg.supports_op = [](const dade_tensor * op) {
            return !(op->op == DADE_OP_MUL_MAT_ID && std::string(op->src[0]->name).rfind("moe_cache.", 0) == 0);
        };
        Names n;
        EXPECT_EQ(lookups_of(model.get(), ctx_params(1, budget), { 1, 2 }, n), 0u);
        EXPECT_EQ(n.count("ffn_moe_slots"), 0u);
        fake(0).cfg.supports_op = nullptr;
    }
}

// rodiv4 weighs the experts' input: its lookups never have a CPU part.
TEST(MoeCacheLookup, WeightsBeforeTheExpertsHaveNoCpuPart) {
    Kit      kit("rodiv4");
    ModelPtr model = kit.load({ true });
    ASSERT_NE(model, nullptr);
    Names n;
    EXPECT_GT(lookups_of(model.get(), ctx_params(1, uint64_t(1) << 30, 0.25f), { 1, 2 }, n), 0u);
    EXPECT_GT(n.count("ffn_moe_slots"), 0u);
    EXPECT_EQ(n.count("ffn_moe_down_merged"), 0u);
}

// A layer the slot runtime serves and the cache would take: the context is
// refused when it is created.
TEST(MoeCacheContext, SlotRuntimeAndCacheNeverShareALayer) {
    Kit kit;
    const std::string path = kit.dir + "/window.gguf";
    ASSERT_TRUE(gguf_test_files::write_tiny_model(path, kit.m));
    static const rodiv_model_tensor_buft_override host[2] = { { "exps", dade_backend_cpu_buffer_type() },
                                                              { nullptr, nullptr } };
    static dade_backend_dev_t devs[2] = { gpu(0), nullptr };
    rodiv_model_params p    = rodiv_model_default_params();
    p.devices               = devs;
    p.n_gpu_layers          = 999;
    p.tensor_buft_overrides = host;
    p.expert_window         = 4;
    ModelPtr model(rodiv_model_load_from_file(path.c_str(), p));
    ASSERT_NE(model, nullptr);
    rodiv_test::RodivLogCapture log;
    CtxPtr ctx(rodiv_init_from_model(model.get(), ctx_params(1, 1 << 30)));
    EXPECT_EQ(ctx, nullptr);
    EXPECT_NE(log.text(DADE_LOG_LEVEL_ERROR).find("would be served by both the MoE cache and the MoE slot runtime"),
              std::string::npos)
        << log.text(DADE_LOG_LEVEL_ERROR);
}

}  // namespace test_rodiv_moe_cache
