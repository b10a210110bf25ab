// The Metal planner's host-side decisions over a recording fake device:
// the device record and its switches, which nodes the device takes, which
// product kernel a node runs with which launch parameters, the scratch
// behind a node, and the registration's rules.
#include "dade-metal/dade-metal-device.h"
#include "dade-metal/dade-metal-ops.h"
#include "dade-metal/dade-metal.h"

#include "dade-backend-impl.h"
#include "dade-cpu.h"
#include "dade-impl.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"
#include "fake_metal_device.h"
#include "scoped_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

// Nodes built by hand, so that every operator can meet every type.
struct Nodes {
    std::deque<dade_tensor> pool;

    dade_tensor * tensor(enum dade_type type, std::vector<int64_t> ne) {
        pool.emplace_back();
        dade_tensor * t = &pool.back();
        std::memset(t, 0, sizeof(*t));
        t->type = type;
        for (int i = 0; i < 4; ++i) {
            t->ne[i] = i < (int) ne.size() ? ne[i] : 1;
        }
        t->nb[0] = dade_type_size(type);
        t->nb[1] = dade_type_size(type) * (t->ne[0] / std::max<int64_t>(1, dade_blck_size(type)));
        for (int i = 2; i < 4; ++i) {
            t->nb[i] = t->nb[i - 1] * t->ne[i - 1];
        }
        return t;
    }

    dade_tensor * node(enum dade_op op, enum dade_type type, std::vector<int64_t> ne,
                       std::vector<dade_tensor *> srcs) {
        dade_tensor * t = tensor(type, ne);
        t->op           = op;
        for (size_t i = 0; i < srcs.size(); ++i) {
            t->src[i] = srcs[i];
        }
        return t;
    }

    // A MUL_MAT of weights [k, n] × activations [k, m] → [n, m].
    dade_tensor * mul_mat(enum dade_type w, int64_t k, int64_t n, int64_t m, enum dade_type a = DADE_TYPE_F32) {
        return node(DADE_OP_MUL_MAT, DADE_TYPE_F32, { n, m }, { tensor(w, { k, n }), tensor(a, { k, m }) });
    }

    // A MUL_MAT_ID: `experts` stacked [k, n] weights, slots × tokens ids.
    dade_tensor * mul_mat_id(enum dade_type w, int64_t k, int64_t n, int64_t experts, int64_t slots, int64_t tokens,
                             enum dade_type a = DADE_TYPE_F32) {
        return node(DADE_OP_MUL_MAT_ID, DADE_TYPE_F32, { n, slots, tokens },
                    { tensor(w, { k, n, experts }), tensor(a, { k, 1, tokens }),
                      tensor(DADE_TYPE_I32, { slots, tokens }) });
    }
};

struct DeviceKind {
    const char * label;
    bool         R, M, B, T;
};

// The families that give each combination of flags.
fake_metal::Config config_for(const DeviceKind & k) {
    fake_metal::Config c;
    c.name     = k.T ? "Apple M5 Max" : "Apple M2 Max";
    c.families = { 1001, 1002, 1003, 1004, 1005 };
    if (k.R && k.M) {
        c.families.push_back(1007);
    } else if (k.R) {
        c.families.push_back(5001);  // Metal3: reduction without Apple7's matrices
    }
    if (k.B && !k.R) {
        c.families.push_back(1006);
    } else if (k.B && k.M) {
        c.families.push_back(1006);
    }
    if (k.T) {
        c.families.push_back(5002);
    }
    return c;
}

struct Opened {
    std::shared_ptr<fake_metal::Device> fake;
    dade_metal_device *                 dev;
};

Opened open_device(const fake_metal::Config & c, int index = 0, int n = 1) {
    auto                fake = fake_metal::install(c);
    dade_metal_device * dev  = dade_metal_device_get(index, n);
    return { fake, dev };
}


std::vector<std::string> & captured() {
    static std::vector<std::string> lines;
    return lines;
}

void capture_log(enum dade_log_level, const char * text, void *) {
    captured().push_back(text);
}

// The device report is long; the tests read the lines they need.
void quiet_log(enum dade_log_level, const char *, void *) {}

struct QuietLog : ::testing::Environment {
    void SetUp() override { dade_log_set(quiet_log, nullptr); }
};

const auto * const k_quiet = ::testing::AddGlobalTestEnvironment(new QuietLog);

bool any_line(const std::string & needle) {
    for (const std::string & l : captured()) {
        if (l.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// -- the device record --

TEST(MetalDevice, KnownModelsAndTokens) {
    struct Row {
        const char * name;
        int          id;
        const char * token;
    };
    const Row rows[] = {
        { "Apple M4 Max", 15, "DADE_METAL_DEVICE_M4_MAX" },
        { "Apple M1", 1, "DADE_METAL_DEVICE_M1" },
        { "Apple A18 Pro", 20, "DADE_METAL_DEVICE_A18_PRO" },
        { "Apple M4 Ultra", 0, "DADE_METAL_DEVICE_GENERIC" },  // no row for it
        { "Apple M1 ", 0, "DADE_METAL_DEVICE_GENERIC" },       // a trailing blank
        { "AMD Radeon Pro M1", 0, "DADE_METAL_DEVICE_GENERIC" },
    };
    for (const Row & r : rows) {
        fake_metal::Config c;
        c.name      = r.name;
        Opened o    = open_device(c);
        EXPECT_EQ(o.dev->props.device_id, r.id) << r.name;
        EXPECT_STREQ(dade_metal_device_id_token(o.dev->props.device_id), r.token) << r.name;
    }
    EXPECT_STREQ(dade_metal_device_id_token(0), "DADE_METAL_DEVICE_GENERIC");
    EXPECT_STREQ(dade_metal_device_id_token(21), "DADE_METAL_DEVICE_GENERIC");
    EXPECT_STREQ(dade_metal_device_id_token(-1), "DADE_METAL_DEVICE_GENERIC");
}

TEST(MetalDevice, NamesAndDescriptions) {
    Opened one = open_device({}, 0, 1);
    EXPECT_STREQ(one.dev->props.name, "MTL0");
    EXPECT_STREQ(one.dev->props.desc, "Apple M2 Max");

    Opened a = open_device({}, 0, 2);
    Opened b = open_device({}, 1, 2);
    EXPECT_STREQ(a.dev->props.name, "MTL0");
    EXPECT_STREQ(b.dev->props.name, "MTL1");
    EXPECT_STREQ(b.dev->props.desc, "Apple M2 Max (dev p0/v1)");
    EXPECT_EQ(b.dev->props.device_virt, 1);
    EXPECT_EQ(b.dev->props.device_phys, 0);
    EXPECT_EQ(b.dev->addr_virt.load(), 1024u);
}

TEST(MetalDevice, FeatureFlagsFromFamilies) {
    fake_metal::Config c;
    c.families  = { 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 3001, 3002, 3003, 5001, 5002, 5003 };
    Opened o    = open_device(c);
    EXPECT_TRUE(o.dev->props.has_simdgroup_reduction);
    EXPECT_TRUE(o.dev->props.has_simdgroup_mm);
    EXPECT_TRUE(o.dev->props.has_bfloat);
    EXPECT_EQ(o.dev->props.gpu_family, 9);
    // Metal4 is reported, but the model gate keeps the tensor API off before M5
    EXPECT_FALSE(o.dev->props.has_tensor);

    fake_metal::Config bare;
    bare.families = { 1001, 1002, 1003 };
    Opened p      = open_device(bare);
    EXPECT_FALSE(p.dev->props.has_simdgroup_reduction);
    EXPECT_FALSE(p.dev->props.has_simdgroup_mm);
    EXPECT_FALSE(p.dev->props.has_bfloat);
    EXPECT_EQ(p.dev->props.gpu_family, 3);
}

TEST(MetalDevice, TensorGateAndProbes) {
    dade_log_set(capture_log, nullptr);
    captured().clear();
    fake_metal::Config m2;
    m2.families.push_back(5002);
    Opened gated = open_device(m2);
    EXPECT_FALSE(gated.dev->props.has_tensor);
    EXPECT_TRUE(any_line("tensor API disabled for pre-M5 and pre-A19 devices"));

    // the gate's line is logged whatever the families say
    captured().clear();
    open_device(fake_metal::Config{});
    EXPECT_TRUE(any_line("tensor API disabled for pre-M5 and pre-A19 devices"));

    fake_metal::Config m5;
    m5.name = "Apple M5 Pro";
    m5.families.push_back(5002);
    EXPECT_TRUE(open_device(m5).dev->props.has_tensor);

    {
        EnvVar enable("DADE_METAL_TENSOR_ENABLE", "1");
        EXPECT_TRUE(open_device(m2).dev->props.has_tensor);
    }

    captured().clear();
    fake_metal::Config no_f16 = m5;
    no_f16.tensor_f16_probe   = false;
    Opened f                  = open_device(no_f16);
    EXPECT_FALSE(f.dev->props.has_tensor);
    EXPECT_TRUE(f.dev->props.has_bfloat);
    EXPECT_TRUE(any_line("- the tensor API is not supported in this environment - disabling"));

    captured().clear();
    fake_metal::Config no_bf16 = m5;
    no_bf16.tensor_bf16_probe  = false;
    Opened g                   = open_device(no_bf16);
    EXPECT_TRUE(g.dev->props.has_tensor);
    EXPECT_FALSE(g.dev->props.has_bfloat);
    EXPECT_TRUE(any_line("- the tensor API does not support bfloat - disabling bfloat support"));

    {
        EnvVar off("DADE_METAL_BF16_DISABLE", "0");  // presence counts, not the value
        EXPECT_FALSE(open_device(m5).dev->props.has_bfloat);
    }
    {
        EnvVar off("DADE_METAL_TENSOR_DISABLE", "");
        EXPECT_FALSE(open_device(m5).dev->props.has_tensor);
    }
    dade_log_set(quiet_log, nullptr);
}

TEST(MetalDevice, EnvironmentSwitches) {
    fake_metal::Config discrete;
    discrete.unified_memory = false;
    EXPECT_FALSE(open_device(discrete).dev->props.use_shared_buffers);
    fake_metal::Config external = discrete;
    external.location           = 2;
    EXPECT_TRUE(open_device(external).dev->props.use_shared_buffers);
    {
        EnvVar dis("DADE_METAL_SHARED_BUFFERS_DISABLE", "1");
        EXPECT_FALSE(open_device({}).dev->props.use_shared_buffers);
        EnvVar en("DADE_METAL_SHARED_BUFFERS_ENABLE", "1");
        EXPECT_TRUE(open_device(discrete).dev->props.use_shared_buffers);  // ENABLE wins
    }

    EXPECT_EQ(open_device({}).dev->props.op_offload_min_batch_size, 32);
    {
        EnvVar batch("DADE_OP_OFFLOAD_MIN_BATCH", "many");
        EXPECT_EQ(open_device({}).dev->props.op_offload_min_batch_size, 0);
    }
    {
        EnvVar batch("DADE_OP_OFFLOAD_MIN_BATCH", "-4");
        EXPECT_EQ(open_device({}).dev->props.op_offload_min_batch_size, -4);
    }

    dade_log_set(capture_log, nullptr);
    struct Keep {
        const char * value;
        int          expect;
    };
    for (const Keep & k : { Keep{ nullptr, 180 }, Keep{ "0", 180 }, Keep{ "-3", 180 }, Keep{ "x", 180 },
                            Keep{ "30", 30 } }) {
        EnvVar keep("DADE_METAL_RESIDENCY_KEEP_ALIVE_S", k.value);
        captured().clear();
        Opened o = open_device({});
        EXPECT_EQ(o.dev->rsets->keep_alive_s, k.expect) << (k.value ? k.value : "unset");
        EXPECT_EQ(o.dev->rsets->beats_left.load(), k.expect * 200);
        EXPECT_TRUE(any_line("(keep_alive = " + std::to_string(k.expect) + " s)"));
    }
    dade_log_set(quiet_log, nullptr);

    {
        EnvVar fusion("DADE_METAL_FUSION_DISABLE", "0");
        EnvVar debug("DADE_METAL_FUSION_DEBUG", "2");
        Opened    o = open_device({});
        EXPECT_FALSE(o.dev->fusion->enabled);
        EXPECT_EQ(o.dev->fusion->debug, 2);
    }
    EXPECT_TRUE(open_device({}).dev->fusion->enabled);
}

TEST(MetalDevice, MemoryReportAndMissingDevice) {
    fake_metal::Config c;
    c.working_set = 1000;
    c.allocated   = 400;
    Opened o      = open_device(c);
    size_t free = 1, total = 1;
    dade_metal_device_get_memory(o.dev, &free, &total);
    EXPECT_EQ(total, 1000u);
    EXPECT_EQ(free, 600u);
    o.fake->cfg.allocated = 1500;  // read at every call
    dade_metal_device_get_memory(o.dev, &free, &total);
    EXPECT_EQ(free, 0u);

    fake_metal::Config broken;
    broken.library_ok = false;
    EXPECT_EQ(open_device(broken).dev->library, nullptr);

    // a system without a Metal device: a zeroed record, nothing logged
    dade_metal_set_platform(nullptr);
    dade_log_set(capture_log, nullptr);
    captured().clear();
    dade_metal_device * none = dade_metal_device_get(0, 1);
    EXPECT_EQ(none->mtl_device, nullptr);
    EXPECT_EQ(none->library, nullptr);
    EXPECT_STREQ(none->props.name, "");
    EXPECT_FALSE(none->props.has_simdgroup_reduction);
    EXPECT_TRUE(captured().empty());
    dade_log_set(quiet_log, nullptr);
}

// -- operator support --

const DeviceKind k_full  = { "full", true, true, true, false };
const DeviceKind k_noR   = { "no reduction", false, false, true, false };
const DeviceKind k_noB   = { "no bfloat", true, true, false, false };
const DeviceKind k_noM   = { "no matrices", true, false, true, false };
const DeviceKind k_tens  = { "tensor API", true, true, true, true };

std::vector<enum dade_type> all_types() {
    std::vector<enum dade_type> types;
    for (int t = 0; t < DADE_TYPE_COUNT; ++t) {
        if (dade_type_size((enum dade_type) t) > 0) {
            types.push_back((enum dade_type) t);
        }
    }
    return types;
}

bool in(enum dade_type t, std::initializer_list<enum dade_type> set) {
    return std::find(set.begin(), set.end(), t) != set.end();
}

// The support table restated for the operators decided by types alone:
// each row answers for (source type, node type) on a device.
struct TypeRule {
    enum dade_op op;
    std::function<bool(enum dade_type s, enum dade_type d, const DeviceKind & k)> rule;
};

bool legacy(enum dade_type t) {
    return in(t, { DADE_TYPE_Q4_0, DADE_TYPE_Q4_1, DADE_TYPE_Q5_0, DADE_TYPE_Q5_1, DADE_TYPE_Q8_0 });
}

bool fh(enum dade_type t) {
    return t == DADE_TYPE_F32 || t == DADE_TYPE_F16;
}

bool copy_rule(enum dade_type s, enum dade_type d, const DeviceKind &) {
    if (s == DADE_TYPE_F32) {
        return in(d, { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16, DADE_TYPE_IQ4_NL, DADE_TYPE_I32, DADE_TYPE_TQ2_0,
                       DADE_TYPE_Q1_0, DADE_TYPE_Q2_0 }) ||
               legacy(d);
    }
    if (s == DADE_TYPE_F16 || legacy(s) || in(s, { DADE_TYPE_TQ2_0, DADE_TYPE_Q1_0, DADE_TYPE_Q2_0 })) {
        return fh(d);
    }
    if (s == DADE_TYPE_I32) {
        return d == DADE_TYPE_F32 || d == DADE_TYPE_I32;
    }
    if (s == DADE_TYPE_BF16) {
        return d == DADE_TYPE_F32 || d == DADE_TYPE_BF16;
    }
    return false;
}

std::vector<TypeRule> type_rules() {
    auto always = [](enum dade_type, enum dade_type, const DeviceKind &) { return true; };
    auto never  = [](enum dade_type, enum dade_type, const DeviceKind &) { return false; };
    auto binary = [](enum dade_type s, enum dade_type, const DeviceKind &) { return fh(s); };
    auto needR  = [](enum dade_type, enum dade_type, const DeviceKind & k) { return k.R; };
    auto f32src = [](enum dade_type s, enum dade_type, const DeviceKind &) { return s == DADE_TYPE_F32; };
    std::vector<TypeRule> rules = {
        { DADE_OP_NONE, always },
        { DADE_OP_ARANGE, always },
        { DADE_OP_ARGSORT, always },
        { DADE_OP_REPEAT,
          [](enum dade_type s, enum dade_type, const DeviceKind &) {
              return in(s, { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16, DADE_TYPE_I32, DADE_TYPE_I16 });
          } },
        { DADE_OP_CPY, copy_rule },
        { DADE_OP_DUP, copy_rule },
        { DADE_OP_CONT, copy_rule },
        { DADE_OP_SET, copy_rule },
        { DADE_OP_ADD, binary },
        { DADE_OP_SUB, binary },
        { DADE_OP_MUL, binary },
        { DADE_OP_DIV, binary },
        { DADE_OP_ACC, f32src },
        { DADE_OP_SQR, binary },
        { DADE_OP_SIN, binary },
        { DADE_OP_CLAMP, binary },
        { DADE_OP_FILL, binary },
        { DADE_OP_SUM, needR },
        { DADE_OP_SUM_ROWS, needR },
        { DADE_OP_MEAN, needR },
        { DADE_OP_NORM, needR },
        { DADE_OP_L2_NORM, needR },
        { DADE_OP_SOFT_MAX, needR },
        { DADE_OP_ARGMAX, needR },
        { DADE_OP_SSM_CONV, needR },
        { DADE_OP_SSM_SCAN, needR },
        { DADE_OP_RMS_NORM, [](enum dade_type s, enum dade_type, const DeviceKind & k) { return k.R && s == DADE_TYPE_F32; } },
        { DADE_OP_GROUP_NORM,
          [](enum dade_type s, enum dade_type d, const DeviceKind & k) {
              return k.R && s == DADE_TYPE_F32 && d == DADE_TYPE_F32;
          } },
        { DADE_OP_SCALE,
          [](enum dade_type s, enum dade_type, const DeviceKind &) {
              return in(s, { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16 });
          } },
        { DADE_OP_GET_ROWS,
          [](enum dade_type s, enum dade_type, const DeviceKind &) {
              return legacy(s) || in(s, { DADE_TYPE_F32,    DADE_TYPE_F16,    DADE_TYPE_BF16,    DADE_TYPE_I32,
                                          DADE_TYPE_Q1_0,   DADE_TYPE_Q2_0,   DADE_TYPE_MXFP4,   DADE_TYPE_Q2_K,
                                          DADE_TYPE_Q3_K,   DADE_TYPE_Q4_K,   DADE_TYPE_Q5_K,    DADE_TYPE_Q6_K,
                                          DADE_TYPE_IQ2_XXS, DADE_TYPE_IQ2_XS, DADE_TYPE_IQ3_XXS, DADE_TYPE_IQ3_S,
                                          DADE_TYPE_IQ2_S,  DADE_TYPE_IQ1_S,  DADE_TYPE_IQ1_M,   DADE_TYPE_IQ4_NL,
                                          DADE_TYPE_IQ4_XS, DADE_TYPE_TQ2_0 });
          } },
        { DADE_OP_SET_ROWS,
          [](enum dade_type s, enum dade_type d, const DeviceKind &) {
              if (s == DADE_TYPE_F32) {
                  return in(d, { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16, DADE_TYPE_IQ4_NL, DADE_TYPE_TQ2_0 }) ||
                         legacy(d);
              }
              return s == DADE_TYPE_F16 && d == DADE_TYPE_F16;
          } },
        { DADE_OP_PAD, f32src },
        { DADE_OP_UPSCALE, f32src },
        { DADE_OP_TIMESTEP_EMBEDDING, f32src },
        { DADE_OP_LEAKY_RELU, binary },
        { DADE_OP_CONCAT,
          [](enum dade_type s, enum dade_type d, const DeviceKind & k) {
              if (s != d) {
                  return false;
              }
              return in(s, { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_I8, DADE_TYPE_I16, DADE_TYPE_I32, DADE_TYPE_I64 }) ||
                     legacy(s) || (s == DADE_TYPE_BF16 && k.B);
          } },
        { DADE_OP_OUT_PROD, never },
        { DADE_OP_GET_ROWS_BACK, never },
        { DADE_OP_SOFT_MAX_BACK, never },
        { DADE_OP_WIN_PART, never },
        { DADE_OP_CUSTOM, never },
        { DADE_OP_CROSS_ENTROPY_LOSS, never },
        { DADE_OP_FLASH_ATTN_BACK, never },
        { DADE_OP_GATED_LINEAR_ATTN, never },
    };
    return rules;
}

TEST(MetalSupport, TypeDrivenOperatorsMatchTheTable) {
    Nodes      n;
    int        checked = 0;
    for (const DeviceKind & kind : { k_full, k_noR, k_noB, k_noM }) {
        Opened o = open_device(config_for(kind));
        ASSERT_EQ(o.dev->props.has_simdgroup_reduction, kind.R) << kind.label;
        ASSERT_EQ(o.dev->props.has_simdgroup_mm, kind.M) << kind.label;
        ASSERT_EQ(o.dev->props.has_bfloat, kind.B) << kind.label;
        for (const TypeRule & r : type_rules()) {
            for (enum dade_type s : all_types()) {
                for (enum dade_type d : all_types()) {
                    // CONCAT joins two sources of one type
                    dade_tensor * s0 = n.tensor(s, { 256, 4 });
                    dade_tensor * s1 = n.tensor(s, { 256, 4 });
                    dade_tensor * t  = n.node(r.op, d, { 256, 4 }, { s0, s1 });
                    bool          expect = r.rule(s, d, kind);
                    const bool    touches_bf16 = s == DADE_TYPE_BF16 || d == DADE_TYPE_BF16;
                    if (!kind.B && touches_bf16) {
                        expect = false;  // the bfloat gate comes first
                    }
                    ASSERT_EQ(dade_metal_device_supports_op(o.dev, t), expect)
                        << dade_op_name(r.op) << " " << dade_type_name(s) << " -> " << dade_type_name(d) << " on "
                        << kind.label;
                    ++checked;
                }
            }
            n.pool.clear();
        }
    }
    EXPECT_GT(checked, 100000);
}

TEST(MetalSupport, UnaryAndGatedSubOperators) {
    Nodes  n;
    Opened o = open_device(config_for(k_full));
    for (int u = 0; u < DADE_UNARY_OP_COUNT; ++u) {
        for (enum dade_type s : { DADE_TYPE_F32, DADE_TYPE_F16, DADE_TYPE_BF16, DADE_TYPE_Q8_0 }) {
            dade_tensor * t = n.node(DADE_OP_UNARY, s, { 64, 2 }, { n.tensor(s, { 64, 2 }) });
            t->op_params[0] = u;
            EXPECT_EQ(dade_metal_device_supports_op(o.dev, t), u < 22 && fh(s)) << u << " " << dade_type_name(s);
        }
    }
    for (int g = 0; g < DADE_GLU_OP_COUNT; ++g) {
        dade_tensor * t = n.node(DADE_OP_GLU, DADE_TYPE_F32, { 32, 2 }, { n.tensor(DADE_TYPE_F16, { 64, 2 }) });
        t->op_params[0] = g;
        EXPECT_TRUE(dade_metal_device_supports_op(o.dev, t)) << g;
    }
    // layout decides: a unary op over a source whose rows are not packed
    dade_tensor * src = n.tensor(DADE_TYPE_F32, { 64, 2 });
    src->nb[0]        = 8;
    dade_tensor * t   = n.node(DADE_OP_UNARY, DADE_TYPE_F32, { 64, 2 }, { src });
    EXPECT_FALSE(dade_metal_device_supports_op(o.dev, t));
}

TEST(MetalSupport, PartEdgeCases) {
    Nodes  n;
    Opened full = open_device(config_for(k_full));
    Opened noR  = open_device(config_for(k_noR));
    Opened noB  = open_device(config_for(k_noB));
    Opened tens = open_device(config_for(k_tens));
    auto   ok   = [](Opened & o, dade_tensor * t) { return dade_metal_device_supports_op(o.dev, t); };

    // no simdgroup reduction: the products and reductions go, copies and gathers stay
    for (enum dade_op op : { DADE_OP_SUM, DADE_OP_SUM_ROWS, DADE_OP_MEAN, DADE_OP_NORM, DADE_OP_RMS_NORM,
                             DADE_OP_GROUP_NORM, DADE_OP_L2_NORM, DADE_OP_SOFT_MAX, DADE_OP_ARGMAX, DADE_OP_SSM_CONV,
                             DADE_OP_SSM_SCAN }) {
        dade_tensor * t = n.node(op, DADE_TYPE_F32, { 64, 4 }, { n.tensor(DADE_TYPE_F32, { 64, 4 }) });
        EXPECT_FALSE(ok(noR, t)) << dade_op_name(op);
        EXPECT_TRUE(ok(full, t)) << dade_op_name(op);
    }
    EXPECT_FALSE(ok(noR, n.mul_mat(DADE_TYPE_F16, 64, 64, 4)));
    EXPECT_FALSE(ok(noR, n.mul_mat_id(DADE_TYPE_F16, 64, 64, 4, 2, 8)));
    for (enum dade_op op : { DADE_OP_ADD, DADE_OP_CPY, DADE_OP_GET_ROWS }) {
        dade_tensor * t = n.node(op, DADE_TYPE_F32, { 64, 4 },
                                 { n.tensor(DADE_TYPE_F32, { 64, 4 }), n.tensor(DADE_TYPE_F32, { 64, 4 }) });
        EXPECT_TRUE(ok(noR, t)) << dade_op_name(op);
    }
    dade_tensor * rope = n.node(DADE_OP_ROPE, DADE_TYPE_F32, { 64, 4 },
                                { n.tensor(DADE_TYPE_F32, { 64, 4 }), n.tensor(DADE_TYPE_I32, { 4 }) });
    EXPECT_TRUE(ok(noR, rope));
    dade_rope_set_truncate(rope, false);
    EXPECT_FALSE(ok(full, rope));  // ROPE without the truncate flag

    // the bfloat gate: a bf16 SCALE goes, a node whose only bf16 operand is src3 stays
    dade_tensor * scale = n.node(DADE_OP_SCALE, DADE_TYPE_BF16, { 64 }, { n.tensor(DADE_TYPE_BF16, { 64 }) });
    EXPECT_FALSE(ok(noB, scale));
    EXPECT_TRUE(ok(full, scale));
    dade_tensor * add = n.node(DADE_OP_ADD, DADE_TYPE_F32, { 64 },
                               { n.tensor(DADE_TYPE_F32, { 64 }), n.tensor(DADE_TYPE_F32, { 64 }), nullptr,
                                 n.tensor(DADE_TYPE_BF16, { 64 }) });
    EXPECT_TRUE(ok(noB, add));

    // attention pairs
    auto fa = [&](int64_t dq, int64_t dk, int64_t dv, enum dade_type kv, bool kv_rows) {
        dade_tensor * q    = n.tensor(DADE_TYPE_F32, { dq, 4, 2, 1 });
        dade_tensor * k    = n.tensor(kv, { dk, 32, 2, 1 });
        dade_tensor * v    = n.tensor(kv, { dv, 32, 2, 1 });
        dade_tensor * mask = n.tensor(DADE_TYPE_F16, { 32, 4 });
        dade_tensor * rows = kv_rows ? n.tensor(DADE_TYPE_I32, { 32, 1 }) : nullptr;
        return n.node(DADE_OP_FLASH_ATTN_EXT, DADE_TYPE_F32, { dv, 2, 4 }, { q, k, v, mask, nullptr, rows });
    };
    EXPECT_FALSE(ok(full, fa(320, 320, 320, DADE_TYPE_F16, false)));
    EXPECT_TRUE(ok(full, fa(320, 320, 256, DADE_TYPE_F16, false)));
    EXPECT_TRUE(ok(full, fa(192, 192, 128, DADE_TYPE_F16, false)));
    EXPECT_FALSE(ok(full, fa(96, 96, 128, DADE_TYPE_F16, false)));
    EXPECT_FALSE(ok(full, fa(160, 160, 160, DADE_TYPE_F16, false)));
    EXPECT_TRUE(ok(full, fa(128, 128, 128, DADE_TYPE_F32, false)));
    EXPECT_FALSE(ok(full, fa(128, 128, 128, DADE_TYPE_F32, true)));
    EXPECT_TRUE(ok(full, fa(128, 128, 128, DADE_TYPE_F16, true)));
    EXPECT_FALSE(ok(noB, fa(128, 128, 128, DADE_TYPE_BF16, false)));
    EXPECT_TRUE(ok(full, fa(128, 128, 128, DADE_TYPE_BF16, false)));

    // products: bf16 weights with f16 activations have no kernel, with f32 they do
    EXPECT_FALSE(ok(full, n.mul_mat(DADE_TYPE_BF16, 64, 64, 16, DADE_TYPE_F16)));
    EXPECT_TRUE(ok(full, n.mul_mat(DADE_TYPE_BF16, 64, 64, 16, DADE_TYPE_F32)));
    EXPECT_FALSE(ok(full, n.mul_mat(DADE_TYPE_NVFP4, 64, 64, 16)));

    // source-1 precision: 10 never, 15 only with the tensor API and non-f32 weights
    for (Opened * o : { &full, &tens }) {
        dade_tensor * p10 = n.mul_mat(DADE_TYPE_Q8_0, 64, 64, 4);
        dade_prec_set_src(p10, DADE_PREC_F32, 1);
        EXPECT_FALSE(ok(*o, p10));
        dade_tensor * p15 = n.mul_mat(DADE_TYPE_Q8_0, 64, 64, 4);
        dade_prec_set_src(p15, DADE_PREC_Q8_K, 1);
        EXPECT_EQ(ok(*o, p15), o == &tens);
        dade_tensor * p15f = n.mul_mat(DADE_TYPE_F32, 64, 64, 4);
        dade_prec_set_src(p15f, DADE_PREC_Q8_K, 1);
        EXPECT_FALSE(ok(*o, p15f));
    }

    // a Hadamard-hint product with f16 activations is the transform: reduction decides
    dade_tensor * h = n.node(DADE_OP_MUL_MAT, DADE_TYPE_F32, { 128, 4 },
                             { n.tensor(DADE_TYPE_F32, { 128, 128 }), n.tensor(DADE_TYPE_F16, { 128, 4 }) });
    dade_mul_mat_set_hint(h, 1);
    EXPECT_TRUE(dade_metal_op_mul_mat_use_fwht(h, 32768));
    EXPECT_TRUE(ok(full, h));
    EXPECT_FALSE(ok(noR, h));
    // without the hint the same f32 x f16 product needs the matrix-matrix road
    EXPECT_FALSE(ok(full, n.mul_mat(DADE_TYPE_F32, 128, 128, 4, DADE_TYPE_F16)));
    EXPECT_TRUE(ok(full, n.mul_mat(DADE_TYPE_F32, 128, 128, 16, DADE_TYPE_F16)));
}

// Every weight type the support test takes for a product has a kernel: the
// planner then names one on every road (a type without one would end the
// process in the getter), and the types refused are exactly those without.
// Operators that lack a source they read are refused; the ones that need
// none are taken without any.
TEST(MetalSupport, MissingSourcesByOperator) {
    Nodes  n;
    Opened o = open_device({});
    struct Case {
        enum dade_op op;
        int          n_src;  // sources present, from the first
        bool         want;
    };
    const Case cases[] = {
        {DADE_OP_NONE, 0, true},        {DADE_OP_VIEW, 0, true},         {DADE_OP_ARGSORT, 0, true},
        {DADE_OP_ARANGE, 0, true},      {DADE_OP_RWKV_WKV7, 0, true},    {DADE_OP_SCALE, 0, false},
        {DADE_OP_RMS_NORM, 0, false},   {DADE_OP_SOFT_MAX, 0, false},    {DADE_OP_ADD, 1, false},
        {DADE_OP_ADD, 2, true},         {DADE_OP_MUL, 1, false},         {DADE_OP_ACC, 1, false},
        {DADE_OP_CONCAT, 1, false},     {DADE_OP_COUNT_EQUAL, 1, false}, {DADE_OP_SILU_BACK, 1, false},
        {DADE_OP_MUL_MAT, 1, false},    {DADE_OP_IM2COL, 1, false},      {DADE_OP_CONV_2D, 1, false},
        {DADE_OP_CONV_2D_DW, 1, false}, {DADE_OP_MUL_MAT_ID, 2, false},  {DADE_OP_SCALE, 1, true},
        {DADE_OP_SQR, 1, true},         {DADE_OP_OPT_STEP_SGD, 1, true}, {DADE_OP_CROSS_ENTROPY_LOSS, 1, false},
    };
    for (const Case & c : cases) {
        std::vector<dade_tensor *> srcs;
        for (int i = 0; i < c.n_src; ++i) {
            srcs.push_back(n.tensor(DADE_TYPE_F32, {64, 4}));
        }
        dade_tensor * t = n.node(c.op, DADE_TYPE_F32, {64, 4}, srcs);
        EXPECT_EQ(dade_metal_device_supports_op(o.dev, t), c.want) << dade_op_name(c.op) << " " << c.n_src;
    }
}

// The inline size and layout forms the planner reads give what the
// library's functions give, for every type id (and one outside the table)
// over dense, strided, transposed, empty and negative shapes.
TEST(MetalSupport, InlineTypeFormsMatchTheLibrary) {
    Nodes n;
    for (int id = 0; id <= int(DADE_TYPE_COUNT); ++id) {
        const enum dade_type type = static_cast<enum dade_type>(id == int(DADE_TYPE_COUNT) ? 1000 : id);
        EXPECT_EQ(dade_type_traits_inline(type), dade_get_type_traits(type)) << id;
        EXPECT_EQ(dade_blck_size_inline(type), dade_blck_size(type)) << id;
        EXPECT_EQ(dade_type_size_inline(type), dade_type_size(type)) << id;
        if (dade_blck_size(type) == 0) {
            continue;  // an id without blocks has no layout
        }
        const int64_t              blck = dade_blck_size(type);
        std::vector<dade_tensor *> shapes;
        shapes.push_back(n.tensor(type, {2 * blck, 3, 2, 2}));
        shapes.push_back(n.tensor(type, {blck, 1, 1, 1}));
        shapes.push_back(n.tensor(type, {4 * blck, 0, 5}));
        dade_tensor * strided = n.tensor(type, {2 * blck, 3, 2});
        strided->nb[1] *= 2;
        strided->nb[2] *= 2;
        shapes.push_back(strided);
        dade_tensor * gap = n.tensor(type, {2 * blck, 3, 2, 2});
        gap->nb[3] += 16;
        shapes.push_back(gap);
        dade_tensor * tr = n.tensor(type, {2 * blck, 3});
        std::swap(tr->nb[0], tr->nb[1]);
        std::swap(tr->ne[0], tr->ne[1]);
        shapes.push_back(tr);
        dade_tensor * neg = n.tensor(type, {2 * blck, 3});
        neg->ne[2]        = -1;
        shapes.push_back(neg);
        for (size_t i = 0; i < shapes.size(); ++i) {
            const dade_tensor * t = shapes[i];
            EXPECT_EQ(dade_is_empty_inline(t), dade_is_empty(t)) << id << " " << i;
            EXPECT_EQ(dade_is_contiguous_rows_inline(t), dade_is_contiguous_rows(t)) << id << " " << i;
            EXPECT_EQ(dade_is_contiguous_inline(t), dade_is_contiguous(t)) << id << " " << i;
            EXPECT_EQ(dade_nbytes_inline(t), dade_nbytes(t)) << id << " " << i;
        }
    }
}

TEST(MetalSupport, ProductWeightsWithoutAKernelAreRefused) {
    Nodes                             n;
    Opened                            o         = open_device(config_for(k_full));
    const std::vector<enum dade_type> no_kernel = {DADE_TYPE_Q8_1,  DADE_TYPE_Q8_K,   DADE_TYPE_I8,  DADE_TYPE_I16,
                                                   DADE_TYPE_I32,   DADE_TYPE_I64,    DADE_TYPE_F64, DADE_TYPE_TQ1_0,
                                                   DADE_TYPE_NVFP4, DADE_TYPE_F8_E4M3};
    for (enum dade_type w : all_types()) {
        const bool expect = std::find(no_kernel.begin(), no_kernel.end(), w) == no_kernel.end();
        // one, four and sixteen activation rows: the matrix-vector, few-row and matrix-matrix roads
        for (int64_t m : {1, 4, 16}) {
            dade_tensor * t = n.mul_mat(w, 256, 64, m);
            ASSERT_EQ(dade_metal_device_supports_op(o.dev, t), expect) << dade_type_name(w) << " rows " << m;
            if (expect) {
                const dade_metal_mul_mat_plan plan = dade_metal_op_mul_mat_plan(o.dev->library, &o.dev->props, t);
                EXPECT_NE(plan.pipeline.pipeline, nullptr) << dade_type_name(w) << " rows " << m;
            }
        }
        for (int64_t tokens : {8, 32}) {
            dade_tensor * t = n.mul_mat_id(w, 256, 64, 4, 2, tokens);
            ASSERT_EQ(dade_metal_device_supports_op(o.dev, t), expect) << dade_type_name(w) << " tokens " << tokens;
            if (expect) {
                for (const dade_metal_dispatch & d : dade_metal_op_mul_mat_id_plan(o.dev->library, &o.dev->props, t)) {
                    EXPECT_FALSE(d.kernel.empty()) << dade_type_name(w) << " tokens " << tokens;
                }
            }
        }
    }
}

TEST(MetalSupport, CumsumRowsBeyondTheKernelAreRefused) {
    Nodes  n;
    Opened o = open_device(config_for(k_full));
    auto   cumsum = [&](int64_t ne0) {
        return n.node(DADE_OP_CUMSUM, DADE_TYPE_F32, { ne0 }, { n.tensor(DADE_TYPE_F32, { ne0 }) });
    };
    EXPECT_TRUE(dade_metal_device_supports_op(o.dev, cumsum(1024 * 1024)));
    EXPECT_FALSE(dade_metal_device_supports_op(o.dev, cumsum(1024 * 1024 + 1)));
}

// -- product paths --

struct Planned {
    dade_metal_mul_mat_plan plan;
    std::string             pipeline;
};

Planned plan_of(Opened & o, dade_tensor * t) {
    Planned p;
    p.plan     = dade_metal_op_mul_mat_plan(o.dev->library, &o.dev->props, t);
    p.pipeline = p.plan.pipeline.pipeline ? p.plan.pipeline.pipeline->name : "";
    return p;
}

TEST(MetalProducts, HadamardTransformChoice) {
    Nodes n;
    auto  hint = [&](int64_t cols) {
        dade_tensor * t = n.node(DADE_OP_MUL_MAT, DADE_TYPE_F32, { cols, 4 },
                                 { n.tensor(DADE_TYPE_Q4_0, { 32, 7 }), n.tensor(DADE_TYPE_F32, { cols, 4 }) });
        dade_mul_mat_set_hint(t, 1);
        return t;
    };
    EXPECT_TRUE(dade_metal_op_mul_mat_use_fwht(hint(128), 0));  // whatever src0 holds
    EXPECT_FALSE(dade_metal_op_mul_mat_use_fwht(hint(16384), size_t(1) << 20));
    EXPECT_TRUE(dade_metal_op_mul_mat_use_fwht(hint(4096), 16384));
    EXPECT_FALSE(dade_metal_op_mul_mat_use_fwht(hint(4096), 16383));
    EXPECT_FALSE(dade_metal_op_mul_mat_use_fwht(hint(96), 65536));
    dade_tensor * plain = n.mul_mat(DADE_TYPE_F32, 128, 128, 4);
    EXPECT_FALSE(dade_metal_op_mul_mat_use_fwht(plain, 65536));  // no hint

    Opened o = open_device({});
    EXPECT_EQ(plan_of(o, hint(128)).plan.path, DADE_METAL_MUL_MAT_FWHT);
}

TEST(MetalProducts, PathChoiceTable) {
    struct Row {
        const char *            label;
        enum dade_type          w;
        int64_t                 k, n, m;
        bool                    mm_device;
        dade_metal_mul_mat_path path;
        const char *            base;
    };
    const Row rows[] = {
        { "q4_0 two rows", DADE_TYPE_Q4_0, 4096, 64, 2, true, DADE_METAL_MUL_MAT_MMA, "kernel_mul_mv_mma_q4_0_f32_nt1_rt1" },
        { "q4_0 one row", DADE_TYPE_Q4_0, 4096, 64, 1, true, DADE_METAL_MUL_MAT_MV, "kernel_mul_mv_q4_0_f32" },
        { "f32 five rows", DADE_TYPE_F32, 4096, 64, 5, true, DADE_METAL_MUL_MAT_MV_EXT, "kernel_mul_mv_ext_f32_f32_r1_5" },
        { "f32 six rows", DADE_TYPE_F32, 4096, 64, 6, true, DADE_METAL_MUL_MAT_MMA, "kernel_mul_mv_mma_f32_f32_nt1_rt1" },
        { "q8_0 eight rows", DADE_TYPE_Q8_0, 4096, 64, 8, true, DADE_METAL_MUL_MAT_MMA, "kernel_mul_mv_mma_q8_0_f32_nt1_rt1" },
        { "q8_0 nine rows", DADE_TYPE_Q8_0, 4096, 64, 9, true, DADE_METAL_MUL_MAT_MMA, "kernel_mul_mv_mma_q8_0_f32_nt1_rt2" },
        { "q4_0 17 rows", DADE_TYPE_Q4_0, 64, 64, 17, true, DADE_METAL_MUL_MAT_MM, "kernel_mul_mm_q4_0_f32" },
        { "f16 17 rows narrow", DADE_TYPE_F16, 16, 64, 17, true, DADE_METAL_MUL_MAT_MV, "kernel_mul_mv_f16_f32_short" },
        { "q6_K three rows", DADE_TYPE_Q6_K, 4096, 64, 3, false, DADE_METAL_MUL_MAT_MV, "kernel_mul_mv_q6_K_f32_r1_3" },
        { "q6_K five rows", DADE_TYPE_Q6_K, 4096, 64, 5, false, DADE_METAL_MUL_MAT_MV_EXT, "kernel_mul_mv_ext_q6_K_f32_r1_5" },
        { "q6_K 17 rows no matrices", DADE_TYPE_Q6_K, 4096, 64, 17, false, DADE_METAL_MUL_MAT_MV, "kernel_mul_mv_q6_K_f32" },
        { "f32 width 20", DADE_TYPE_F32, 20, 64, 1, true, DADE_METAL_MUL_MAT_MV, "kernel_mul_mv_f32_f32_short" },
        { "f16 width 4096", DADE_TYPE_F16, 4096, 64, 1, true, DADE_METAL_MUL_MAT_MV, "kernel_mul_mv_f16_f32_4" },
        { "f16 width 4097", DADE_TYPE_F16, 4097, 64, 1, true, DADE_METAL_MUL_MAT_MV, "kernel_mul_mv_f16_f32" },
    };
    for (const Row & r : rows) {
        Nodes              n;
        fake_metal::Config c;
        if (!r.mm_device) {
            c.families = { 1001, 1002, 1003, 1004, 1005, 1006, 5001 };
        }
        Opened  o = open_device(c);
        Planned p = plan_of(o, n.mul_mat(r.w, r.k, r.n, r.m));
        EXPECT_EQ(p.plan.path, r.path) << r.label;
        ASSERT_FALSE(o.fake->compiles.empty()) << r.label;
        EXPECT_EQ(o.fake->compiles.back().base, r.base) << r.label;
    }
}

// A plan meets its pipeline again by the numbers its names are written
// from: the second pass over the same products compiles nothing and gives
// the same pipelines, a product that differs in any baked-in value (batch,
// broadcast, type, width) has its own, and a kernel that failed to compile
// is asked for again rather than remembered as missing.
TEST(MetalProducts, PipelinesAreFoundAgainByTheirNumbers) {
    Nodes  n;
    Opened o       = open_device({});
    auto   batched = [&](enum dade_type w, int64_t k, int64_t rows, int64_t batch, int64_t weights_batch) {
        return n.node(DADE_OP_MUL_MAT, DADE_TYPE_F32, {64, rows, batch},
                        {n.tensor(w, {k, 64, weights_batch}), n.tensor(DADE_TYPE_F32, {k, rows, batch})});
    };
    const std::vector<dade_tensor *> products = {
        batched(DADE_TYPE_Q4_0, 4096, 1, 1, 1), batched(DADE_TYPE_Q4_0, 4096, 1, 2, 2),
        batched(DADE_TYPE_Q4_0, 4096, 1, 4, 2), batched(DADE_TYPE_Q4_1, 4096, 1, 1, 1),
        batched(DADE_TYPE_Q4_0, 4096, 2, 1, 1), batched(DADE_TYPE_Q4_0, 4096, 2, 2, 1),
        batched(DADE_TYPE_F16, 4096, 1, 1, 1),  batched(DADE_TYPE_F16, 4097, 1, 1, 1),
        batched(DADE_TYPE_F16, 256, 17, 1, 1),  batched(DADE_TYPE_F16, 256, 17, 3, 1),
        batched(DADE_TYPE_Q8_0, 4096, 8, 1, 1), batched(DADE_TYPE_Q8_0, 4096, 9, 1, 1),
    };
    std::vector<const dade_metal_pipeline *> first;
    std::vector<std::string>                 names;
    for (dade_tensor * t : products) {
        const Planned p = plan_of(o, t);
        ASSERT_NE(p.plan.pipeline.pipeline, nullptr) << p.pipeline;
        first.push_back(p.plan.pipeline.pipeline);
        names.push_back(p.pipeline);
    }
    // each product its own pipeline, under its own name
    for (size_t i = 0; i < names.size(); ++i) {
        for (size_t j = i + 1; j < names.size(); ++j) {
            EXPECT_NE(names[i], names[j]) << i << " " << j;
        }
    }
    const size_t compiled = o.fake->compiles.size();
    EXPECT_EQ(compiled, products.size());
    for (size_t i = products.size(); i-- > 0;) {
        const Planned p = plan_of(o, products[i]);
        EXPECT_EQ(p.plan.pipeline.pipeline, first[i]) << names[i];
        EXPECT_EQ(p.pipeline, names[i]);
    }
    EXPECT_EQ(o.fake->compiles.size(), compiled);

    fake_metal::Config c;
    c.missing_kernels     = {"kernel_mul_mv_q4_0_f32"};
    Opened        missing = open_device(c);
    dade_tensor * t       = batched(DADE_TYPE_Q4_0, 4096, 1, 1, 1);
    EXPECT_EQ(plan_of(missing, t).plan.pipeline.pipeline, nullptr);
    EXPECT_EQ(plan_of(missing, t).plan.pipeline.pipeline, nullptr);
    EXPECT_EQ(missing.fake->compiles.size(), 2u);
}

TEST(MetalProducts, SimdgroupMatrixTuning) {
    Nodes  n;
    Opened o = open_device({});
    // q4_0 of width 4096: 128 K steps; small matrices split K, large ones tile rows
    Planned small = plan_of(o, n.mul_mat(DADE_TYPE_Q4_0, 4096, 32, 2));
    EXPECT_EQ(small.plan.pipeline.nsg, 32);
    EXPECT_EQ(small.plan.pipeline.nr0, 8);  // one tile of 8 rows
    EXPECT_EQ(small.plan.pipeline.nr1, 8);
    EXPECT_EQ(small.plan.pipeline.smem, size_t(256 * 32));
    Planned large = plan_of(o, n.mul_mat(DADE_TYPE_Q4_0, 4096, 8192, 2));
    EXPECT_EQ(large.plan.pipeline.nsg, 8);
    EXPECT_EQ(large.plan.pipeline.nr0, 32);  // four tiles
    EXPECT_EQ(large.pipeline, "kernel_mul_mv_mma_q4_0_f32_nt4_rt1_nsg=8_ne12=1_r2=1_r3=1_ne00=4096_add=0");

    // a pipeline limited to 256 threads halves the simdgroups until they fit
    fake_metal::Config limited;
    limited.max_threads = 256;
    Opened  l           = open_device(limited);
    Planned fit         = plan_of(l, n.mul_mat(DADE_TYPE_Q4_0, 4096, 32, 2));
    EXPECT_EQ(fit.plan.pipeline.nsg, 8);

    // the generic kind bakes no row length; q8_0 at 9 rows steps by 64
    EXPECT_EQ(dade_metal_mul_mv_mma_rt(n.mul_mat(DADE_TYPE_Q8_0, 64, 8, 9)), 2);
    EXPECT_EQ(dade_metal_mul_mv_mma_k_step(DADE_TYPE_Q8_0, 1), 32);
    EXPECT_EQ(dade_metal_mul_mv_mma_k_step(DADE_TYPE_Q8_0, 2), 64);
    EXPECT_EQ(dade_metal_mul_mv_mma_k_step(DADE_TYPE_Q4_0, 2), 32);
    EXPECT_EQ(dade_metal_mul_mv_mma_k_step(DADE_TYPE_Q8_K, 1), 0);
    EXPECT_EQ(dade_metal_mul_mv_mma_kind(DADE_TYPE_Q8_0, 1), 0);
    EXPECT_EQ(dade_metal_mul_mv_mma_kind(DADE_TYPE_Q8_0, 2), 2);
    EXPECT_EQ(dade_metal_mul_mv_mma_kind(DADE_TYPE_Q5_K, 1), 1);
    Planned gen = plan_of(o, n.mul_mat(DADE_TYPE_Q4_K, 256, 64, 4));
    EXPECT_NE(gen.pipeline.find("_ne00=0_"), std::string::npos) << gen.pipeline;
    // q8_0 at 9 rows with a width that is no multiple of 64 leaves the path
    EXPECT_FALSE(dade_metal_op_mul_mat_use_mma(n.mul_mat(DADE_TYPE_Q8_0, 96, 64, 9)));
    EXPECT_TRUE(dade_metal_op_mul_mat_use_mma(n.mul_mat(DADE_TYPE_Q8_0, 96, 64, 8)));
}

// The library's keyed table over many distinct pipelines: it grows past
// its first size several times, and each pipeline comes back by its values
// (never another one), under the name its values write.
TEST(MetalProducts, KeyedPipelinesSurviveTheTableGrowing) {
    Nodes         n;
    Opened        o = open_device({});
    dade_tensor * t = n.mul_mat(DADE_TYPE_Q4_0, 4096, 32, 2);
    struct Asked {
        int                         nsg, nt, add;
        const dade_metal_pipeline * pipeline;
    };
    std::vector<Asked> asked;
    for (int nsg = 1; nsg <= 40; ++nsg) {
        for (int nt : {1, 2, 4}) {
            for (int add = 0; add <= 1; ++add) {
                dade_metal_pipeline_with_params p =
                    dade_metal_library_get_pipeline_mul_mv_mma(o.dev->library, t, nsg, nt, 1, add != 0);
                ASSERT_NE(p.pipeline, nullptr);
                const std::string want = "kernel_mul_mv_mma_q4_0_f32_nt" + std::to_string(nt) +
                                         "_rt1_nsg=" + std::to_string(nsg) +
                                         "_ne12=1_r2=1_r3=1_ne00=4096_add=" + std::to_string(add);
                EXPECT_EQ(p.pipeline->name, want);
                asked.push_back({nsg, nt, add, p.pipeline});
            }
        }
    }
    const size_t compiled = o.fake->compiles.size();
    EXPECT_EQ(compiled, asked.size());
    for (auto it = asked.rbegin(); it != asked.rend(); ++it) {
        dade_metal_pipeline_with_params p =
            dade_metal_library_get_pipeline_mul_mv_mma(o.dev->library, t, it->nsg, it->nt, 1, it->add != 0);
        EXPECT_EQ(p.pipeline, it->pipeline) << it->nsg << " " << it->nt << " " << it->add;
    }
    EXPECT_EQ(o.fake->compiles.size(), compiled);
}

// The simdgroups of the few-row kernels against the rule written as a loop:
// from 32, 16 or 8 by the rows, halved while more than the K blocks of a row.
TEST(MetalProducts, SimdgroupCountFollowsTheBlocksOfARow) {
    Nodes  n;
    Opened o = open_device({});
    for (int64_t cols : {4, 12}) {
        for (int64_t rows : {32, 100, 2048, 6144, 8192}) {
            for (int64_t k : {64, 128, 192, 320, 640, 1024, 2048, 4096, 8192}) {
                dade_tensor * t = n.mul_mat(DADE_TYPE_F16, k, rows, cols);
                ASSERT_TRUE(dade_metal_op_mul_mat_use_mma(t)) << k;
                const int64_t blocks = k / 64;
                int           want   = rows <= 64 ? 32 : rows <= 6144 ? 16 : 8;
                while (want >= 2 && blocks < want) {
                    want /= 2;
                }
                // row tiles: as many as the rows give, within a 16 KiB reduction buffer
                const int64_t rt   = cols >= 9 ? 2 : 1;
                const int64_t c    = std::min<int64_t>(rows / 1024, 16384 / (rt * want * 256));
                const int     nr0  = 8 * (c >= 4 ? 4 : c >= 2 ? 2 : 1);
                const auto    plan = plan_of(o, t).plan.pipeline;
                EXPECT_EQ(plan.nsg, want) << "rows " << rows << " k " << k << " cols " << cols;
                EXPECT_EQ(plan.nr0, nr0) << "rows " << rows << " k " << k << " cols " << cols;
                const auto fused = dade_metal_library_get_pipeline_mul_mv_mma_auto(o.dev->library, t, true);
                EXPECT_EQ(fused.nsg, want);
                EXPECT_EQ(fused.nr0, nr0);
            }
        }
    }
}

TEST(MetalProducts, MatrixVectorParameters) {
    Nodes  n;
    Opened o = open_device({});
    struct Row {
        enum dade_type w;
        int64_t        k;
        int            nsg, nr0;
        size_t         smem;
        const char *   split;
    };
    const Row rows[] = {
        { DADE_TYPE_IQ2_XXS, 512, 2, 8, 2176, "split=1" },
        { DADE_TYPE_IQ2_XXS, 768, 2, 4, 2176, "split=0" },
        { DADE_TYPE_IQ2_XS, 2048, 2, 4, 4224, "split=0" },
        { DADE_TYPE_Q8_0, 4096, 4, 2, 256, "split=0" },
        { DADE_TYPE_Q5_K, 4096, 2, 1, 0, "split=0" },
        { DADE_TYPE_IQ4_NL, 4096, 2, 2, 128, "split=0" },
        { DADE_TYPE_F32, 20, 1, 32, 0, "split=0" },
        { DADE_TYPE_F16, 200, 2, 2, 256, "split=0" },
    };
    for (const Row & r : rows) {
        Planned p = plan_of(o, n.mul_mat(r.w, r.k, 64, 1));
        EXPECT_EQ(p.plan.path, DADE_METAL_MUL_MAT_MV) << dade_type_name(r.w);
        EXPECT_EQ(p.plan.pipeline.nsg, r.nsg) << dade_type_name(r.w) << " " << r.k;
        EXPECT_EQ(p.plan.pipeline.nr0, r.nr0) << dade_type_name(r.w) << " " << r.k;
        EXPECT_EQ(p.plan.pipeline.smem, r.smem) << dade_type_name(r.w);
        EXPECT_NE(p.pipeline.find(r.split), std::string::npos) << p.pipeline;
    }
    // the function constants the kernel receives, at their indices
    const fake_metal::Compile & last = o.fake->compiles.back();
    ASSERT_EQ(last.constants.size(), 5u);
    EXPECT_EQ(last.constants[0].index, FC_MUL_MV + 0);
    EXPECT_EQ(last.constants[0].data_type, 37);
    EXPECT_EQ(last.constants[4].index, FC_MUL_MV + 5);
    EXPECT_EQ(last.constants[4].data_type, 53);

    // q6_K's two- and three-row forms read that many rows per threadgroup
    fake_metal::Config nomm;
    nomm.families = { 1001, 1002, 1003, 1004, 1005, 1006, 5001 };
    Opened  v     = open_device(nomm);
    Planned q6    = plan_of(v, n.mul_mat(DADE_TYPE_Q6_K, 4096, 64, 3));
    EXPECT_EQ(q6.plan.pipeline.nr1, 3);

    // a second plan of the same node compiles nothing
    const size_t before = o.fake->compiles.size();
    plan_of(o, n.mul_mat(DADE_TYPE_Q8_0, 4096, 64, 1));
    EXPECT_EQ(o.fake->compiles.size(), before);
}

TEST(MetalProducts, MultiRowAndMatrixMatrixParameters) {
    Nodes  n;
    Opened o   = open_device({});
    Planned e2 = plan_of(o, n.mul_mat(DADE_TYPE_Q5_0, 4096, 64, 2));  // q5_0 needs 3 rows for the matrices
    EXPECT_EQ(e2.plan.path, DADE_METAL_MUL_MAT_MV_EXT);
    EXPECT_EQ(e2.plan.nxpsg, 16);
    EXPECT_EQ(e2.plan.r1ptg, 2);
    // the k-quants take the few-row matrices where the device has them
    fake_metal::Config nomm;
    nomm.families        = { 1001, 1002, 1003, 1004, 1005, 1006, 5001 };
    Opened    v          = open_device(nomm);
    const int k_r1ptg[9] = { 0, 0, 2, 3, 4, 5, 3, 4, 4 };
    for (int m = 4; m <= 8; ++m) {
        Planned p = plan_of(v, n.mul_mat(DADE_TYPE_Q3_K, 4096, 64, m));
        EXPECT_EQ(p.plan.path, DADE_METAL_MUL_MAT_MV_EXT) << m;
        EXPECT_EQ(p.plan.r1ptg, k_r1ptg[m]) << m;
        EXPECT_EQ(p.plan.nxpsg, 8) << m;
    }

    Planned mm = plan_of(o, n.mul_mat(DADE_TYPE_Q4_K, 4096, 4096, 64));
    EXPECT_EQ(mm.plan.path, DADE_METAL_MUL_MAT_MM);
    EXPECT_EQ(mm.plan.pipeline.nsg, 4);
    EXPECT_EQ(mm.plan.pipeline.nr0, 64);
    EXPECT_EQ(mm.plan.pipeline.nr1, 32);
    EXPECT_EQ(mm.plan.pipeline.smem, 6144u);
    EXPECT_EQ(mm.pipeline, "kernel_mul_mm_q4_K_f32_bci=0_bco=0_ne12=1_ne13=1_r2=1_r3=1");
    Planned edge = plan_of(o, n.mul_mat(DADE_TYPE_F16, 100, 100, 20));
    EXPECT_EQ(edge.plan.pipeline.smem, 8192u);
    EXPECT_EQ(edge.pipeline, "kernel_mul_mm_f16_f32_bci=1_bco=1_ne12=1_ne13=1_r2=1_r3=1");

    fake_metal::Config t;
    t.name = "Apple M5";
    t.families.push_back(5002);
    Opened  to = open_device(t);
    Planned tm = plan_of(to, n.mul_mat(DADE_TYPE_Q4_K, 4096, 4096, 128));
    EXPECT_EQ(tm.plan.pipeline.nr1, 128);
    EXPECT_EQ(tm.plan.pipeline.smem, 4096u);
}

// -- expert products and scratch --

TEST(MetalExperts, MatrixMatrixPathNeedsItsMapKernel) {
    Nodes  n;
    Opened o = open_device({});
    struct Row {
        int64_t slots, tokens, experts;
        size_t  tg_mem;
        bool    mm;
    };
    const Row rows[] = {
        { 8, 32, 64, 32768, true },
        { 8, 31, 64, 32768, false },   // too few tokens
        { 3, 32, 64, 32768, false },   // no map kernel for three slots
        { 7, 32, 64, 32768, false },
        { 22, 32, 1024, 32768, false },  // the map of 1024 experts needs 53,248 bytes
        { 22, 32, 1024, 53248, true },
        { 8, 64, 1025, 65536, false },
    };
    for (const Row & r : rows) {
        dade_tensor * t = n.mul_mat_id(DADE_TYPE_Q4_0, 4096, 64, r.experts, r.slots, r.tokens);
        EXPECT_EQ(dade_metal_op_mul_mat_id_use_mm(t, true, r.tg_mem), r.mm)
            << r.slots << " slots, " << r.tokens << " tokens, " << r.experts << " experts";
    }
    EXPECT_FALSE(dade_metal_op_mul_mat_id_use_mm(n.mul_mat_id(DADE_TYPE_Q4_0, 4096, 64, 64, 8, 32), false, 32768));
    EXPECT_FALSE(dade_metal_op_mul_mat_id_use_mm(n.mul_mat_id(DADE_TYPE_Q4_0, 32, 64, 64, 8, 32), true, 32768));

    // f16 activations need the matrix-matrix road: top-3 routing of 32 tokens is refused, not aborted
    EXPECT_FALSE(dade_metal_device_supports_op(o.dev, n.mul_mat_id(DADE_TYPE_Q4_0, 4096, 64, 64, 3, 32, DADE_TYPE_F16)));
    EXPECT_TRUE(dade_metal_device_supports_op(o.dev, n.mul_mat_id(DADE_TYPE_Q4_0, 4096, 64, 64, 8, 32, DADE_TYPE_F16)));
    EXPECT_TRUE(dade_metal_device_supports_op(o.dev, n.mul_mat_id(DADE_TYPE_Q4_0, 4096, 64, 64, 3, 32)));

    dade_metal_pipeline_with_params map = dade_metal_library_get_pipeline_mul_mm_id_map0(o.dev->library, 64, 8);
    EXPECT_EQ(map.smem, size_t((2 * 8 + 8) * 64));
    EXPECT_EQ(map.pipeline->name, "kernel_mul_mm_id_map0_ne20_8_ne02=64");
    EXPECT_EQ(dade_metal_library_get_pipeline_mul_mm_id_map0(o.dev->library, 5, 5).smem, 96u);  // 90 rounded up
    dade_metal_pipeline_with_params mv =
        dade_metal_library_get_pipeline_mul_mv_id(o.dev->library, n.mul_mat_id(DADE_TYPE_F16, 20, 64, 4, 2, 4));
    EXPECT_EQ(mv.pipeline->name, "kernel_mul_mv_id_f16_f32_4_nsg=1_split=0");  // no short form for experts
    EXPECT_EQ(mv.nr1, 1);
}

TEST(MetalExperts, ScratchSizes) {
    Nodes n;
    // 2 experts, 40 tokens with 2 slots: 80 entries, at most 4 tiles
    dade_tensor * t = n.mul_mat_id(DADE_TYPE_Q4_0, 64, 16, 2, 2, 40);
    size_t        tpe = 0, ids = 0;
    ASSERT_TRUE(dade_metal_op_mul_mat_id_extra_tpe(t, &tpe));
    ASSERT_TRUE(dade_metal_op_mul_mat_id_extra_ids(t, &ids));
    EXPECT_EQ(tpe, size_t(4 * (3 * 4 + 1)));
    EXPECT_EQ(ids, size_t(4 * (80 + 2)));
    size_t total = 0;
    ASSERT_TRUE(dade_metal_alloc_size(t, &total));
    EXPECT_EQ(total, dade_nbytes(t) + tpe + ids);

    // sizes past 64 bits refuse the node instead of wrapping around
    dade_tensor * huge = n.mul_mat_id(DADE_TYPE_Q4_0, 64, 16, 2, 2, 40);
    huge->src[2]->ne[0] = int64_t(1) << 40;
    huge->src[2]->ne[1] = int64_t(1) << 40;
    EXPECT_FALSE(dade_metal_op_mul_mat_id_extra_tpe(huge, &tpe));
    Opened o = open_device({});
    EXPECT_FALSE(dade_metal_device_supports_op(o.dev, huge));
}

TEST(MetalScratch, AllocationSizesByOperator) {
    Nodes n;
    auto  sized = [](dade_tensor * t) {
        size_t b = 0;
        EXPECT_TRUE(dade_metal_alloc_size(t, &b));
        return b;
    };
    dade_tensor * src = n.tensor(DADE_TYPE_F32, { 1000, 8 });
    for (enum dade_op op : { DADE_OP_CUMSUM, DADE_OP_ARGSORT }) {
        dade_tensor * t = n.node(op, op == DADE_OP_ARGSORT ? DADE_TYPE_I32 : DADE_TYPE_F32, { 1000, 8 }, { src });
        EXPECT_EQ(sized(t), 2 * dade_nbytes(t)) << dade_op_name(op);
    }
    dade_tensor * topk = n.node(DADE_OP_TOP_K, DADE_TYPE_I32, { 10, 8 }, { src });
    EXPECT_EQ(sized(topk), size_t(8 * 8000));

    dade_tensor * am_small = n.node(DADE_OP_ARGMAX, DADE_TYPE_I32, { 8 }, { src });
    EXPECT_EQ(sized(am_small), dade_nbytes(am_small));
    dade_tensor * wide   = n.tensor(DADE_TYPE_F32, { 10000, 5 });
    dade_tensor * am_big = n.node(DADE_OP_ARGMAX, DADE_TYPE_I32, { 5 }, { wide });
    EXPECT_EQ(sized(am_big), dade_nbytes(am_big) + 3 * 5 * 8);  // three parts per row

    // a 3x3x512 kernel over a 16x16x64 output splits its reduction 29 ways
    dade_tensor * w    = n.tensor(DADE_TYPE_F16, { 3, 3, 512, 64 });
    dade_tensor * in   = n.tensor(DADE_TYPE_F32, { 18, 18, 512, 1 });
    dade_tensor * conv = n.node(DADE_OP_CONV_2D, DADE_TYPE_F32, { 16, 16, 64, 1 }, { w, in });
    EXPECT_EQ(sized(conv), dade_nbytes(conv) + size_t(29) * 4 * 16384);
    dade_tensor * w1    = n.tensor(DADE_TYPE_F16, { 1, 1, 8, 4 });
    dade_tensor * conv1 = n.node(DADE_OP_CONV_2D, DADE_TYPE_F32, { 16, 16, 4, 1 }, { w1, n.tensor(DADE_TYPE_F32, { 16, 16, 8 }) });
    EXPECT_EQ(sized(conv1), dade_nbytes(conv1));  // one split: no scratch

    dade_tensor * add = n.node(DADE_OP_ADD, DADE_TYPE_F32, { 1000, 8 }, { src, src });
    EXPECT_EQ(sized(add), dade_nbytes(add));
}

// -- registration (its state is the process's: each CTest entry sets the
// environment and runs this suite alone) --

int expected_devices() {
    const char * e = std::getenv("METAL_PLAN_EXPECT_DEVICES");
    return e ? std::atoi(e) : 1;
}

TEST(MetalRegistration, DevicesFromTheEnvironment) {
    fake_metal::install({});
    dade_log_set(capture_log, nullptr);
    captured().clear();
    dade_backend_reg_t reg = dade_backend_metal_reg();
    dade_log_set(quiet_log, nullptr);
    const int expect = expected_devices();
    ASSERT_STREQ(std::getenv("AGX_RELAX_CDM_CTXSTORE_TIMEOUT"), "1");
    if (expect == 0) {
        EXPECT_EQ(reg, nullptr);
        EXPECT_EQ(dade_backend_metal_reg(), nullptr);
        EXPECT_EQ(dade_backend_metal_buffer_type_shared(0), nullptr);
        return;
    }
    ASSERT_NE(reg, nullptr);
    EXPECT_STREQ(reg->iface.get_name(reg), "MTL");
    EXPECT_EQ(reg->api_version, 3);
    ASSERT_EQ(reg->iface.get_device_count(reg), size_t(expect));
    if (std::getenv("DADE_METAL_DEVICES") && std::atoi(std::getenv("DADE_METAL_DEVICES")) > 16) {
        EXPECT_TRUE(any_line("more than 16 virtual devices"));
    }
    for (int i = 0; i < expect; ++i) {
        dade_backend_dev_t dev = reg->iface.get_device(reg, size_t(i));
        EXPECT_EQ(std::string(dev->iface.get_name(dev)), "MTL" + std::to_string(i));
        const std::string desc = dev->iface.get_description(dev);
        EXPECT_EQ(desc, expect == 1 ? std::string("Apple M2 Max")
                                    : "Apple M2 Max (dev p0/v" + std::to_string(i) + ")");
    }

    // a second call creates nothing, whatever the environment says now
    setenv("DADE_METAL_DEVICES", "5", 1);
    EXPECT_EQ(dade_backend_metal_reg(), reg);
    EXPECT_EQ(reg->iface.get_device_count(reg), size_t(expect));
    unsetenv("DADE_METAL_DEVICES");
}

TEST(MetalRegistration, DeviceOperations) {
    fake_metal::install({});
    dade_backend_reg_t reg = dade_backend_metal_reg();
    if (expected_devices() == 0) {
        GTEST_SKIP() << "no devices registered in this entry";
    }
    ASSERT_NE(reg, nullptr);
    dade_backend_dev_t dev = reg->iface.get_device(reg, 0);

    // the features list holds exactly one pair; other names find nothing
    auto features = (dade_backend_get_features_t) reg->iface.get_proc_address(reg, "dade_backend_get_features");
    ASSERT_NE(features, nullptr);
    const dade_backend_feature * f = features(reg);
    EXPECT_STREQ(f[0].name, "EMBED_LIBRARY");
    EXPECT_STREQ(f[0].value, "1");
    EXPECT_EQ(f[1].name, nullptr);
    EXPECT_EQ(reg->iface.get_proc_address(reg, "dade_backend_get_feature"), nullptr);
    // the tuning and fusion entry points an outside program looks up
    using token_fn = const char * (*) (dade_backend_device *);
    auto token     = (token_fn) reg->iface.get_proc_address(reg, "dade_backend_metal_tuning_device_token");
    ASSERT_NE(token, nullptr);
    EXPECT_STREQ(token(dev), "DADE_METAL_DEVICE_M2_MAX");
    using fusion_get_fn = void * (*) (dade_backend_dev_t);
    using stats_get_fn  = int (*)(void *, const char **, unsigned long long *, int);
    auto fusion_get     = (fusion_get_fn) reg->iface.get_proc_address(reg, "dade_backend_fusion_get");
    auto stats_init     = (void (*)(void *)) reg->iface.get_proc_address(reg, "dade_backend_fusion_stats_init");
    auto stats_get      = (stats_get_fn) reg->iface.get_proc_address(reg, "dade_backend_fusion_stats_get");
    ASSERT_TRUE(fusion_get && stats_init && stats_get);
    stats_init(fusion_get(dev));
    EXPECT_EQ(stats_get(fusion_get(dev), nullptr, nullptr, 0), 41);
    for (const char * name : { "dade_backend_metal_tuning_set_fa_vec_override",
                               "dade_backend_metal_tuning_clear_fa_vec_override",
                               "dade_backend_metal_tuning_fa_vec_ne11_bucket", "dade_backend_metal_tuning_fa_vec_ne01_bucket",
                               "dade_backend_metal_tuning_fa_vec_baseline_ne", "dade_backend_fusion_stats_reset",
                               "dade_backend_fusion_set_enabled" }) {
        EXPECT_NE(reg->iface.get_proc_address(reg, name), nullptr) << name;
    }
    EXPECT_EQ(reg->iface.get_proc_address(reg, "no_such_function"), nullptr);

    dade_backend_dev_props props{};
    dev->iface.get_props(dev, &props);
    EXPECT_EQ(props.type, DADE_BACKEND_DEVICE_TYPE_GPU);
    EXPECT_TRUE(props.caps.async);
    EXPECT_FALSE(props.caps.host_buffer);
    EXPECT_TRUE(props.caps.buffer_from_host_ptr);
    EXPECT_TRUE(props.caps.events);
    EXPECT_EQ(props.device_id, nullptr);  // left as the caller set it
    EXPECT_EQ(dev->iface.get_host_buffer_type, nullptr);

    // no Metal context on this platform: the backend is refused with the log line
    dade_log_set(capture_log, nullptr);
    captured().clear();
    EXPECT_EQ(dev->iface.init_backend(dev, nullptr), nullptr);
    EXPECT_TRUE(any_line("dade_backend_metal_device_init_backend: error: failed to allocate context"));
    dade_log_set(quiet_log, nullptr);

    Nodes n;
    EXPECT_FALSE(dev->iface.offload_op(dev, n.mul_mat(DADE_TYPE_Q4_0, 64, 64, 31)));
    EXPECT_TRUE(dev->iface.offload_op(dev, n.mul_mat(DADE_TYPE_Q4_0, 64, 64, 32)));
    // experts are judged by their tokens (ne[2]), not their slots
    EXPECT_FALSE(dev->iface.offload_op(dev, n.mul_mat_id(DADE_TYPE_Q4_0, 64, 64, 8, 40, 31)));
    EXPECT_TRUE(dev->iface.offload_op(dev, n.mul_mat_id(DADE_TYPE_Q4_0, 64, 64, 8, 1, 32)));
    dade_tensor * add = n.node(DADE_OP_ADD, DADE_TYPE_F32, { 64, 4096 },
                               { n.tensor(DADE_TYPE_F32, { 64, 4096 }), n.tensor(DADE_TYPE_F32, { 64, 4096 }) });
    EXPECT_FALSE(dev->iface.offload_op(dev, add));

    // buffer types: the three kinds of this device, not another device's nor the CPU's
    dade_backend_buffer_type_t shared = dade_backend_metal_buffer_type_shared(0);
    ASSERT_NE(shared, nullptr);
    EXPECT_STREQ(shared->iface.get_name(shared), "MTL0");
    EXPECT_STREQ(dade_backend_metal_buffer_type_private(0)->iface.get_name(dade_backend_metal_buffer_type_private(0)),
                 "MTL0_Private");
    EXPECT_EQ(dev->iface.get_buffer_type(dev), shared);  // unified memory: shared buffers
    for (dade_backend_buffer_type_t b : { shared, dade_backend_metal_buffer_type_private(0),
                                          dade_backend_metal_buffer_type_mapped(0) }) {
        EXPECT_TRUE(dev->iface.supports_buft(dev, b)) << b->iface.get_name(b);
        EXPECT_EQ(b->iface.get_alignment(b), 32u);
        EXPECT_FALSE(b->iface.is_host(b));
    }
    EXPECT_FALSE(dev->iface.supports_buft(dev, dade_backend_cpu_buffer_type()));
    if (reg->iface.get_device_count(reg) > 1) {
        EXPECT_FALSE(dev->iface.supports_buft(dev, dade_backend_metal_buffer_type_shared(1)));
    }

    // the allocation size carries the expert product's scratch
    dade_tensor * e   = n.mul_mat_id(DADE_TYPE_Q4_0, 64, 16, 2, 2, 40);
    size_t        own = 0;
    ASSERT_TRUE(dade_metal_alloc_size(e, &own));
    EXPECT_EQ(shared->iface.get_alloc_size(shared, e), own);
    EXPECT_GT(own, dade_nbytes(e));

    dade_backend_event_t ev = dev->iface.event_new(dev);
    ASSERT_NE(ev, nullptr);
    dev->iface.event_synchronize(dev, ev);
    dev->iface.event_free(dev, ev);
}

}  // namespace
