// How a model in tensor-split mode is cut over the devices of its meta
// device: the split-state callback the meta backend asks for every weight
// and cache tensor, and the check that runs the same rules over a model
// before any of its buffers is allocated.
//
// Projections that widen into an inner dimension (query, key, value, gate,
// up) are cut along their output axis, the projection that consumes that
// width along its input axis, and biases and caches follow their
// projection. Each cut is rounded down to a granule that keeps heads, groups
// and the partner's quantisation blocks whole; the device that comes last in
// the layer's rotation takes what the rounding leaves.
//
// A rule that cannot be met (a missing partner, extents that do not add up,
// a granule of 0) is an error of the model, not of the process: the check
// reports it as an exception while the model loads. The callback itself can
// only stop the process, so it is reached only for models the check passed.
#include "rodiv-model-split.h"

#include "dade-abort.h"
#include "rodiv-arch.h"
#include "rodiv-hparams.h"
#include "rodiv-impl.h"
#include "rodiv-model.h"

#include <string.h>

#include <cmath>
#include <mutex>
#include <numeric>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using split_state = dade_backend_meta_split_state;

// A broken expectation of the rules, with the condition that failed.
struct split_failure : std::runtime_error {
    // With plain set, the text is the whole message; otherwise it is quoted as the condition that
    // does not hold. Keeping a type of its own lets rodiv_meta_split_state_checked tell a broken
    // rule from the exceptions std::stoul throws.
    explicit split_failure(const std::string & condition, bool plain = false) :
        std::runtime_error(plain ? condition : "the condition " + condition + " does not hold") {}
};

[[noreturn]] void fail(const char * condition) {
    throw split_failure(condition);
}

void need(bool ok, const char * condition) {
    if (!ok) {
        fail(condition);
    }
}

// The patterns, compiled once per process.
struct patterns {
    std::regex cache_kv{ R"(cache_(k|v)_l\d*)" };
    std::regex dsv4_state{ R"(dsv4_(csa|hca|lid)_state_(kv|score)_l\d*)" };
    std::regex attn_sinks{ R"(blk\.\d*\.attn_sinks.weight)" };
    std::regex attn_q_b{ R"(blk\.\d*\.attn_q_b\.weight)" };
    std::regex attn_output_a{ R"(blk\.\d*\.attn_output_a\.weight)" };
    std::regex attn_output_b{ R"(blk\.\d*\.attn_output_b\.weight)" };
    std::regex ssm_fg_b{ R"(blk\.\d*\.ssm_(f|g)_b\.weight)" };
    std::regex ssm_beta{ R"(blk\.\d*\.ssm_beta.weight)" };
    std::regex attn_kv_b{ R"(blk\.\d*\.attn_(k|v)_b\.weight)" };
    std::regex ssm_conv1d_qkv{ R"(blk\.\d*\.ssm_conv1d_(q|k|v)\.weight)" };
    std::regex ssm_dt_bias{ R"(blk\.\d*\.ssm_dt.bias)" };
    std::regex ssm_a{ R"(blk\.\d*\.ssm_a)" };
    std::regex cache_r{ R"(cache_r_l\d*)" };
    std::regex cache_s{ R"(cache_s_l\d*)" };
    std::regex ffn_up_shexp{ R"(blk\.\d*\.ffn_up_shexp.weight)" };
    std::regex ffn_gate_shexp{ R"(blk\.\d*\.ffn_gate_shexp.weight)" };
    std::regex ffn_down_shexp{ R"(blk\.\d*\.ffn_down_shexp.weight)" };
    std::regex cache_idx_kv{ R"(cache_idx_(k|v)_l\d*)" };
    std::regex cache_ple_r{ R"(cache_ple_r_l\d*)" };
    std::regex attn_q{ R"(blk\.\d*\.attn_q.weight)" };
    std::regex attn_kv{ R"(blk\.\d*\.attn_(k|v).weight)" };
    std::regex attn_v_exps{ R"(blk\.\d*\.attn_v_exps.weight)" };
    std::regex attn_q_bias{ R"(blk\.\d*\.attn_q\.bias)" };
    std::regex attn_kv_bias{ R"(blk\.\d*\.attn_(k|v)\.bias)" };
    std::regex attn_qkv{ R"(blk\.\d*\.attn_qkv.weight)" };
    std::regex attn_qkv_gate{ R"(blk\.\d*\.attn_qkv_gate.weight)" };
    std::regex attn_qkv_bias{ R"(blk\.\d*\.attn_qkv.bias)" };
    std::regex attn_qk_norm{ R"(blk\.\d*\.attn_(q|k)_norm\.weight)" };
    std::regex attn_gate_bias{ R"(blk\.\d*\.attn_gate\.bias)" };
    std::regex attn_output{ R"(blk\.\d*\.attn_output.weight)" };
    std::regex attn_output_bias{ R"(blk\.\d*\.attn_output.bias)" };
    std::regex attn_gate{ R"(blk\.\d*\.attn_gate.weight)" };
    std::regex ssm_alpha{ R"(blk\.\d*\.ssm_alpha.weight)" };
    std::regex ssm_ba{ R"(blk\.\d*\.ssm_ba.weight)" };
    std::regex ssm_beta_alpha{ R"(blk\.\d*\.ssm_beta_alpha.weight)" };
    std::regex ssm_conv1d{ R"(blk\.\d*\.ssm_conv1d.weight)" };
    std::regex ssm_out{ R"(blk\.\d*\.ssm_out.weight)" };
    std::regex ffn_up{ R"(blk\.\d*\.ffn_up(_exps)?.weight)" };
    std::regex ffn_gate{ R"(blk\.\d*\.ffn_gate(_exps)?.weight)" };
    std::regex ffn_up_bias{ R"(blk\.\d*\.ffn_up(_exps)?.bias)" };
    std::regex ffn_gate_bias{ R"(blk\.\d*\.ffn_gate(_exps)?.bias)" };
    std::regex ffn_gate_up{ R"(blk\.\d*\.ffn_gate_up(_exps)?.weight)" };
    std::regex ffn_down{ R"(blk\.\d*\.ffn_down(_exps)?.weight)" };
    std::regex ffn_down_bias{ R"(blk\.\d*\.ffn_down.bias)" };
    std::regex ffn_down_exps_bias{ R"(blk\.\d*\.ffn_down_exps.bias)" };
    std::regex output{ R"(output\.weight)" };
    std::regex output_bias{ R"(output\.bias)" };
};

const patterns & pat() {
    static const patterns p;  // thread-safe one-time initialisation
    return p;
}

// regex_match needs the whole name to match, so the pattern for ssm_a does not also take
// ssm_alpha, and attn_q does not take attn_qkv.
bool is(const std::string & name, const std::regex & re) {
    return std::regex_match(name, re);
}

// LLM_ARCH_DFLASH counts here only with a non-zero dsv4_hc_mult; with 0 it takes the general rules
// for selection and granules alike.
bool arch_hc(const rodiv_model & m) {
    return m.arch == LLM_ARCH_DEEPSEEK4 || m.arch == LLM_ARCH_DEEPSEEK41 ||
           (m.arch == LLM_ARCH_DFLASH && m.hparams.dsv4_hc_mult != 0);
}

// For these architectures granules() doubles the query granule to 2 * B, matching the query
// segment of 2 * n_head * head size that layout() gives their fused qkv tensor.
bool arch_granule_family(const rodiv_model & m) {
    switch (m.arch) {
        case LLM_ARCH_QWEN3NEXT:
        case LLM_ARCH_QWEN35:
        case LLM_ARCH_QWEN35MOE:
        case LLM_ARCH_VUDO:
        case LLM_ARCH_CLOVER_MOE:
        case LLM_ARCH_QWEN4EXP:
            return true;
        default:
            return false;
    }
}

// LLM_ARCH_ZONOS3 shares the segment layout of the family but not its doubled query granule, which
// is why the two predicates are separate.
bool arch_layout_family(const rodiv_model & m) {
    return arch_granule_family(m) || m.arch == LLM_ARCH_ZONOS3;
}

// A zero operand yields 0 rather than an error here; the 0 travels on as a granule until
// div_checked or assemble() reports it with a message.
int64_t lcm64(int64_t a, int64_t b) {
    if (a == 0 || b == 0) {
        return 0;
    }
    return std::lcm(a, b);
}

// A division whose divisor comes from the hyper-parameters: a zero head
// size, group count or state size that reaches a granule rule.
int64_t div_checked(int64_t a, int64_t b, const char * what) {
    if (b == 0) {
        throw split_failure(std::string("a granule of 0 would make the rounding divide by zero (") + what + " is 0)",
                            true);
    }
    return a / b;
}

// mirrored gives the devices the same whole tensor, axis cuts it along one dimension, and partial
// leaves the extents uncut but records per device how much of the partner's cut axis it holds.
enum class kind { mirrored, partial, axis };

struct rule {
    kind                kd   = kind::mirrored;
    int                 axis = 0;
    // For an axis rule this is the tensor whose block size shapes the granule, and it must not be
    // null; for a partial rule it is the tensor whose shares are summed. A tensor cut by its own
    // block size is its own partner.
    const dade_tensor * partner = nullptr;
    uint32_t            il      = 0;
    uint32_t            r       = 0;
};

// A run of the cut axis that appears repeat times in a row, where size is the length of one
// repetition. Repetitions are cut at the same relative positions, so { 1024, 2 } over an axis of
// 2048 gives a device the same range of both halves.
struct segment {
    int64_t  size;
    uint32_t repeat;
};

// The tensor's layer, the prefix its partner names take and its rotation.
struct place {
    uint32_t    il = 0;
    std::string prefix;
    uint32_t    r = 0;
};

// Counts the earlier layers of the same kind (recurrent or not, sliding window or not), so the
// rotation advances by one within a kind however the kinds interleave. With layers recurrent,
// recurrent, plain, recurrent and equal windows, layer 3 gets 2 and layer 2 gets 0.
uint32_t rotation_base(const rodiv_hparams & hp, uint32_t L) {
    need(L < hp.n_layer_all && L < RODIV_MAX_LAYERS, "il < n_layer");
    uint32_t base = 0;
    for (uint32_t i = 0; i < L; ++i) {
        base += hp.is_recr(i) == hp.is_recr(L) && hp.is_swa(i) == hp.is_swa(L);
    }
    return base;
}

// Reads layer, partner prefix and rotation from the name alone. n must not be 0, since the
// rotation is taken modulo n. A name of neither form keeps layer 0 and an empty prefix.
place locate(const rodiv_model & m, const std::string & name, uint32_t n) {
    const rodiv_hparams & hp = m.hparams;
    place                 p;
    if (name.compare(0, 4, "blk.") == 0) {
        p.il                     = uint32_t(std::stoul(name.substr(4)));  // std::invalid_argument without digits
        const size_t length_prefix = name.find('.', 4);
        need(length_prefix != std::string::npos, "length_prefix != std::string::npos");
        // The prefix keeps its trailing dot so that a suffix can be appended directly:
        // "blk.12.attn_q.weight" gives "blk.12.".
        p.prefix = name.substr(0, length_prefix + 1);
        // The tensor's own layer needs this check because rotation_base() sees only L, which can
        // be another layer for attention tensors.
        need(p.il < hp.n_layer_all && p.il < RODIV_MAX_LAYERS, "il < n_layer");
        const bool     attn = name.compare(length_prefix + 1, 5, "attn_") == 0;
        // Attention tensors rotate with the layer kv_source() names, so their shares fall on the
        // same devices as that layer's cache, whose rotation is computed from the same base. p.il
        // stays the tensor's own layer, which layout() and granules() use for the sizes.
        const uint32_t L    = attn ? hp.kv_source(p.il) : p.il;
        p.r                 = rotation_base(hp, L) % n;
    } else if (name.compare(0, 6, "cache_") == 0) {
        const size_t layer_index_start = name.find("_l", 6);
        need(layer_index_start != std::string::npos, "layer_index_start != std::string::npos");
        p.il     = uint32_t(std::stoul(name.substr(layer_index_start + 2)));
        // A cache has no weights under its own name, so it borrows the prefix of its layer's
        // weights; that is how cut() finds the projection a cache follows. rotation_base() below
        // checks the range of the layer.
        p.prefix = "blk." + std::to_string(p.il) + ".";
        p.r      = rotation_base(hp, p.il) % n;
    } else {
        // Tensors outside the layers, such as output.weight, rotate as if they belonged to the
        // layer after the last one.
        p.r = hp.n_layer() % n;
    }
    return p;
}

// Holds references to the name and place of its caller, so it must not outlive them; state_of()
// uses it as a temporary within one expression.
struct selector {
    const rodiv_model & m;
    const dade_tensor * t;
    const std::string & name;
    const place &       where;

    rule mirrored() const { return rule{ kind::mirrored, 0, nullptr, where.il, where.r }; }

    // The cut takes its axis from the caller and its partner from the same layer. The partner is
    // looked up even where the axis is already known, because granules() needs its block size.
    rule cut(int axis, const char * partner, const char * fallback = "") const {
        rule out{ kind::axis, axis, nullptr, where.il, where.r };
        out.partner = find(partner, fallback);
        return out;
    }
    rule self(int axis) const { return rule{ kind::axis, axis, t, where.il, where.r }; }
    rule partial(const char * partner) const {
        rule out{ kind::partial, 0, nullptr, where.il, where.r };
        out.partner = find(partner, "");
        return out;
    }

    const dade_tensor * find(const char * suffix, const std::string & suffix_fallback) const {
        if (const dade_tensor * x = m.get_tensor((where.prefix + suffix).c_str())) {
            return x;
        }
        // An empty fallback makes the first partner mandatory. A fallback serves layers where
        // another tensor consumes the width, for example ssm_out.weight in place of
        // attn_output.weight, or ffn_down_exps.weight in place of ffn_down.weight.
        need(!suffix_fallback.empty(), "!suffix_fallback.empty()");
        const dade_tensor * tensor_axis_0 = m.get_tensor((where.prefix + suffix_fallback).c_str());
        need(tensor_axis_0 != nullptr, "tensor_axis_0 != nullptr");
        return tensor_axis_0;
    }

    // The first match wins, so the order matters: the architecture blocks come before the general
    // rules and override them for names both know, such as the key and value caches. A name an
    // architecture block does not take falls through to the general rules.
    rule select() const {
        const patterns & P  = pat();
        const bool       hc = arch_hc(m);
        const bool glm5     = m.arch == LLM_ARCH_GLM5_NEXT;

        if (m.arch == LLM_ARCH_HRM_TEXT || m.arch == LLM_ARCH_ZEZIR16) {
            return mirrored();
        }
        if (hc) {
            // These caches stay whole on the devices, so this test has to come before the general
            // rule that would cut them along axis 0.
            if (is(name, P.cache_kv) || is(name, P.dsv4_state)) {
                return mirrored();
            }
            if (is(name, P.attn_sinks)) {
                return cut(0, "attn_output_a.weight");
            }
            if (is(name, P.attn_q_b)) {
                return cut(1, "attn_output_a.weight");
            }
            if (is(name, P.attn_output_a)) {
                // attn_output_a is cut by group along axis 2 and attn_output_b along axis 0, where
                // granules() uses one group's rank as the step. attn_q_b and attn_sinks step by
                // the heads of one group, so the cuts stay in line.
                return self(2);
            }
            if (is(name, P.attn_output_b)) {
                return self(0);
            }
        }
        if (glm5) {
            if (is(name, P.cache_kv)) {
                return mirrored();
            }
            if (is(name, P.attn_q_b) || is(name, P.ssm_fg_b) || is(name, P.ssm_beta)) {
                return cut(1, "attn_output.weight");
            }
            // The axis differs by tensor, but granules() expresses the steps in whole heads for
            // the matching layer kind, so query, key, value and output are cut between the same
            // heads.
            if (is(name, P.attn_kv_b) || is(name, P.ssm_conv1d_qkv)) {
                return cut(2, "attn_output.weight");
            }
            if (is(name, P.ssm_dt_bias) || is(name, P.ssm_a) || is(name, P.cache_r) || is(name, P.cache_s)) {
                return cut(0, "attn_output.weight");
            }
        }
        if (hc || glm5) {
            if (is(name, P.ffn_up_shexp) || is(name, P.ffn_gate_shexp)) {
                return cut(1, "ffn_down_shexp.weight");
            }
            if (is(name, P.ffn_down_shexp)) {
                return cut(0, "ffn_down_shexp.weight");
            }
        }

        if (is(name, P.cache_idx_kv) || is(name, P.cache_ple_r)) {
            return mirrored();
        }
        if (is(name, P.attn_q) || is(name, P.attn_kv)) {
            return cut(1, "attn_output.weight", "ssm_out.weight");
        }
        if (is(name, P.attn_v_exps)) {
            return cut(1, "attn_output.weight");
        }
        if (is(name, P.attn_q_bias) || is(name, P.attn_kv_bias)) {
            return cut(0, "attn_output.weight", "ssm_out.weight");
        }
        if (is(name, P.attn_qkv) || is(name, P.attn_qkv_gate)) {
            return cut(1, "attn_output.weight", "ssm_out.weight");
        }
        if (is(name, P.attn_qkv_bias)) {
            return cut(0, "attn_output.weight", "ssm_out.weight");
        }
        if (is(name, P.attn_qk_norm)) {
            // A norm with a single row has nothing to cut along axis 1, so the devices share it
            // whole.
            return t->ne[1] == 1 ? mirrored() : cut(1, "attn_output.weight");
        }
        // Both cache sides use axis 0; granules() then tells keys from values by name, so that
        // each cache is cut by the same step as the projection that fills it.
        if (is(name, P.cache_kv) || is(name, P.attn_sinks) || is(name, P.attn_gate_bias)) {
            return cut(0, "attn_output.weight");
        }
        if (is(name, P.attn_output)) {
            return self(0);
        }
        // The bias lies on the output axis of attn_output, which the cut along axis 0 leaves
        // whole.
        if (is(name, P.attn_output_bias)) {
            return mirrored();
        }
        if (is(name, P.attn_gate)) {
            return cut(1, "attn_output.weight", "ssm_out.weight");
        }
        if (is(name, P.ssm_dt_bias) || is(name, P.ssm_a)) {
            return cut(0, "ssm_out.weight");
        }
        if (is(name, P.ssm_alpha) || is(name, P.ssm_beta) || is(name, P.ssm_ba) || is(name, P.ssm_beta_alpha)) {
            return cut(1, "ssm_out.weight");
        }
        if (is(name, P.cache_r) || is(name, P.cache_s)) {
            // For these architectures the recurrent caches stay whole, and no ssm_out.weight is
            // looked up for them.
            if (m.arch == LLM_ARCH_LFM2 || m.arch == LLM_ARCH_LFM2MOE || m.arch == LLM_ARCH_LFM3) {
                return mirrored();
            }
            return cut(0, "ssm_out.weight");
        }
        if (is(name, P.ssm_conv1d)) {
            return cut(1, "ssm_out.weight");
        }
        if (is(name, P.ssm_out)) {
            return self(0);
        }
        if (is(name, P.ffn_up) || is(name, P.ffn_gate)) {
            return cut(1, "ffn_down.weight", "ffn_down_exps.weight");
        }
        if (is(name, P.ffn_up_bias) || is(name, P.ffn_gate_bias)) {
            return cut(0, "ffn_down.weight", "ffn_down_exps.weight");
        }
        if (is(name, P.ffn_gate_up)) {
            return cut(1, "ffn_down.weight", "ffn_down_exps.weight");
        }
        // The partner is found by name, so a layer with ffn_down.weight gives that tensor to its
        // expert tensors as well; the expert tensor is the partner only where the plain one is
        // absent.
        if (is(name, P.ffn_down)) {
            return cut(0, "ffn_down.weight", "ffn_down_exps.weight");
        }
        if (is(name, P.ffn_down_bias)) {
            return mirrored();
        }
        if (is(name, P.ffn_down_exps_bias)) {
            // The bias is not cut itself. assemble() works out the shares of ffn_down_exps.weight
            // and stores their sum per device.
            return partial("ffn_down_exps.weight");
        }
        if (is(name, P.output)) {
            return hc ? mirrored() : self(1);
        }
        if (is(name, P.output_bias)) {
            // The weight must exist, but the bias is cut by its own extent. Where the weight is
            // cut too, both have granule 1 and the same rotation, so equal extents get equal
            // boundaries.
            const dade_tensor * output_weight = m.get_tensor("output.weight");
            need(output_weight != nullptr, "output_weight != nullptr");
            return self(0);
        }
        // Unlisted names, including norms and embeddings, are kept whole, so a new tensor that
        // follows a cut projection needs a rule above.
        return mirrored();
    }
};

// The segments of the cut axis.
std::vector<segment> layout(const rodiv_model & m, const dade_tensor * t, const std::string & name, int axis,
                            uint32_t il) {
    const patterns &      P  = pat();
    const rodiv_hparams & hp = m.hparams;
    const int64_t         E  = t->ne[axis];

    auto rule5 = [&]() -> std::vector<segment> {
        // Gate and up share one tensor here. Two repeats of n_ff_exp give a device the same range
        // of both, matching its part of the ffn_down input; one run of the full width would hand
        // whole halves to different devices.
        if (is(name, P.ffn_gate_up)) {
            const int64_t n_ff_exp = hp.n_ff_exp(il);
            need(E == 2 * n_ff_exp, "tensor->ne[axis] == 2*n_ff_exp");
            return { { n_ff_exp, 2 } };
        }
        return { { E, 1 } };
    };

    if (m.arch == LLM_ARCH_GLM5_NEXT && is(name, P.cache_r)) {
        // The cache holds three convolution states of equal size one after another. With
        // ssm_d_conv 4, 8 heads and a head size of 64 each is 3 * 8 * 64 = 1536, so the axis must
        // be 4608.
        const int64_t conv_state_size = int64_t(hp.ssm_d_conv - 1) * hp.n_head(il) * hp.kda_head_dim;
        need(E == 3 * conv_state_size, "tensor->ne[axis] == 3*conv_state_size");
        return { { conv_state_size, 3 } };
    }
    const bool qkv_weight = is(name, P.attn_qkv);
    if (arch_layout_family(m)) {
        if (!hp.is_recr(il) && (qkv_weight || is(name, P.attn_qkv_bias))) {
            // Despite its name, n_embd is the query part, twice the heads times the head size.
            // Keys and values must be equally wide because they share one segment with two
            // repeats: 16 heads of 128 and 512 for keys give 4096 + 2 * 512 = 5120.
            const int64_t n_embd     = 2 * int64_t(hp.n_head(il)) * hp.n_embd_head_k_l(il);
            const int64_t n_embd_gqa = hp.n_embd_v_gqa(il);
            need(hp.n_embd_k_gqa(il) == n_embd_gqa, "hparams.n_embd_k_gqa(il) == n_embd_gqa");
            need(E == n_embd + 2 * n_embd_gqa, "tensor->ne[axis] == n_embd + 2*n_embd_gqa");
            return { { n_embd, 1 }, { n_embd_gqa, 2 } };
        }
        const int64_t key_dim   = int64_t(hp.ssm_d_state) * hp.ssm_n_group;
        const int64_t value_dim = int64_t(hp.ssm_d_state) * hp.ssm_dt_rank;
        const bool    conv      = qkv_weight || is(name, P.ssm_conv1d);
        if (m.arch == LLM_ARCH_QWEN3NEXT) {
            if (conv) {
                need(E == 2 * key_dim + value_dim, "tensor->ne[axis] == 2*key_dim + value_dim");
                return { { key_dim, 2 }, { value_dim, 1 } };
            }
            if (is(name, P.cache_r)) {
                const int64_t c = int64_t(hp.ssm_d_conv) - 1;
                return { { key_dim * c, 2 }, { value_dim * c, 1 } };
            }
            return rule5();
        }
        const int64_t  n_v_heads = hp.ssm_dt_rank;
        // The value part is expressed as this many repeats of key_dim, so a key group and its
        // value heads stay on one device. With ssm_n_group 16, ssm_dt_rank 64 and ssm_d_state 128,
        // per is 4, key_dim 2048 and value_dim 8192. The repeats fill the axis when ssm_dt_rank is
        // a multiple of ssm_n_group.
        const uint32_t per       = uint32_t(div_checked(hp.ssm_dt_rank, hp.ssm_n_group, "ssm_n_group"));
        if (is(name, P.attn_qkv_gate)) {
            need(E == 2 * key_dim + 2 * value_dim, "tensor->ne[axis] == 2*key_dim + 2*value_dim");
            // Two key parts and two value parts in units of key_dim: with per 4 that is 10
            // repeats, or 10 * 2048 = 20480.
            return { { key_dim, 2 * per + 2 } };
        }
        if (is(name, P.ssm_beta_alpha)) {
            need(E == 2 * n_v_heads, "tensor->ne[axis] == 2*n_v_heads");
            return { { int64_t(hp.ssm_n_group), 2 * per } };
        }
        if (conv) {
            need(E == 2 * key_dim + value_dim, "tensor->ne[axis] == 2*key_dim + value_dim");
            // Two repeats for the query and key parts, then per for the value part: with per 4, 6
            // * 2048 = 12288, which equals 2 * key_dim + value_dim.
            return { { key_dim, per + 2 } };
        }
        if ((is(name, P.attn_gate) && hp.is_recr(il)) || is(name, P.ssm_out)) {
            return { { key_dim, per } };
        }
        if (is(name, P.ssm_dt_bias) || is(name, P.ssm_a) || is(name, P.ssm_alpha) || is(name, P.ssm_beta)) {
            // These hold one entry per value head, so the unit is a group count rather than a
            // width: 4 repeats of 16 cover 64 heads.
            return { { int64_t(hp.ssm_n_group), per } };
        }
        if (is(name, P.cache_r)) {
            return { { key_dim * (int64_t(hp.ssm_d_conv) - 1), per + 2 } };
        }
        if (is(name, P.cache_s)) {
            // A square state of ssm_d_state by ssm_d_state per value head, again grouped so that a
            // key group's heads stay together.
            return { { key_dim * hp.ssm_d_state, per } };
        }
        return rule5();
    }
    if (qkv_weight || is(name, P.attn_qkv_bias)) {
        const int64_t n_embd_q = int64_t(hp.n_head(il)) * hp.n_embd_head_k_l(il);
        const int64_t n_embd_k = hp.n_embd_k_gqa(il);
        const int64_t n_embd_v = hp.n_embd_v_gqa(il);
        need(E == n_embd_q + n_embd_k + n_embd_v, "tensor->ne[axis] == n_embd_q + n_embd_k + n_embd_v");
        // Keys and values are merged into one repeated segment only when equally wide; otherwise
        // they need segments, and granules, of their own. The order query, key, value is the one
        // granules() returns.
        if (n_embd_k != n_embd_v) {
            return { { n_embd_q, 1 }, { n_embd_k, 1 }, { n_embd_v, 1 } };
        }
        return { { n_embd_q, 1 }, { n_embd_k, 2 } };
    }
    if (is(name, P.ffn_up) || is(name, P.ffn_up_bias)) {
        const int64_t n_ff = hp.n_ff(il);
        // An up projection twice as wide as the inner dimension holds two halves, and both must be
        // cut at the same places for ffn_down to consume them.
        if (E == 2 * n_ff) {
            return { { n_ff, 2 } };
        }
        return { { E, 1 } };
    }
    return rule5();
}

// One granule per segment.
std::vector<int64_t> granules(const rodiv_model & m, const dade_tensor * t, const std::string & name,
                              const dade_tensor * partner, uint32_t il, uint32_t n, size_t n_segments) {
    const patterns &      P          = pat();
    const rodiv_hparams & hp         = m.hparams;
    // The partner's block size counts, not the tensor's own: its input axis is cut at the same
    // positions and cannot be divided inside a quantisation block.
    const int64_t         blck_size  = dade_blck_size(partner->type);
    const bool            hc         = arch_hc(m);
    auto                  one        = [&](int64_t g) {
        need(n_segments == 1, "segments.size() == 1");
        return std::vector<int64_t>{ g };
    };
    auto per_segment = [&](int64_t g) { return std::vector<int64_t>(n_segments, g); };

    auto rule5 = [&]() {
        if (is(name, P.ffn_up) || is(name, P.ffn_up_bias) || is(name, P.ffn_gate) || is(name, P.ffn_gate_bias) ||
            is(name, P.ffn_gate_up) || is(name, P.ffn_down) || is(name, P.ffn_up_shexp) ||
            is(name, P.ffn_gate_shexp) || is(name, P.ffn_down_shexp)) {
            // Steps of 128 at least, widened until the partner's blocks fit: a block size of 32
            // gives 128, one of 256 gives 256.
            return one(lcm64(blck_size, 128));
        }
        return one(1);
    };

    if (m.arch == LLM_ARCH_GLM5_NEXT && hp.is_recr(il)) {
        const int64_t hd = hp.kda_head_dim;
        // One step h is a whole number of heads, blocks and 128s; the other tensors scale it. With
        // blocks of 32 and heads of 64, h is 128, so ssm_a steps by 2 heads and cache_s by 128 *
        // 64 = 8192, the states of the same 2 heads.
        const int64_t h  = lcm64(lcm64(blck_size, 128), hd);
        if (is(name, P.attn_q) || is(name, P.attn_kv) || is(name, P.ssm_conv1d_qkv) || is(name, P.ssm_fg_b) ||
            is(name, P.ssm_dt_bias) || is(name, P.attn_output)) {
            return one(h);
        }
        if (is(name, P.ssm_a) || is(name, P.ssm_beta)) {
            return one(div_checked(h, hd, "kda_head_dim"));
        }
        if (is(name, P.cache_r)) {
            return per_segment(h * (int64_t(hp.ssm_d_conv) - 1));
        }
        if (is(name, P.cache_s)) {
            return one(h * hd);
        }
        return rule5();
    }
    if (m.arch == LLM_ARCH_GLM5_NEXT) {
        const int64_t v_mla = hp.n_embd_head_v_mla();
        // The smallest even number of heads whose value width fills whole blocks. With blocks of
        // 256 and a value head of 64, 256 / 64 gives 4 heads; attn_output then steps by 4 * 64 =
        // 256 and attn_q_b by 4 key heads.
        const int64_t mm    = lcm64(div_checked(lcm64(blck_size, v_mla), v_mla, "n_embd_head_v_mla"), 2);
        if (is(name, P.attn_q_b)) {
            return one(mm * hp.n_embd_head_k_mla());
        }
        if (is(name, P.attn_kv_b)) {
            return one(mm);
        }
        if (is(name, P.attn_output)) {
            return one(mm * v_mla);
        }
        return rule5();
    }
    if (hp.is_recr(il)) {
        const int64_t ds = hp.ssm_d_state;
        // The width step covers whole state heads, and the per-head tensors below divide it by ds
        // again. An ssm_d_state of 0 makes f 0, which ends as a reported error instead of a
        // division by zero.
        const int64_t f  = lcm64(lcm64(blck_size, 128), ds);
        if (is(name, P.attn_qkv) || is(name, P.attn_gate) || is(name, P.ssm_conv1d) || is(name, P.ssm_out) ||
            is(name, P.attn_qkv_gate)) {
            return per_segment(f);
        }
        if (is(name, P.ssm_dt_bias) || is(name, P.ssm_a) || is(name, P.ssm_alpha) || is(name, P.ssm_beta) ||
            is(name, P.ssm_beta_alpha)) {
            return per_segment(div_checked(f, ds, "ssm_d_state"));
        }
        if (is(name, P.ssm_ba)) {
            // Twice the per-head step, so two entries for a head are never parted.
            return per_segment(div_checked(2 * f, ds, "ssm_d_state"));
        }
        if (is(name, P.cache_r)) {
            return per_segment(f * (int64_t(hp.ssm_d_conv) - 1));
        }
        if (is(name, P.cache_s)) {
            return per_segment(f * ds);
        }
        return rule5();
    }

    const int64_t head_k = hp.n_embd_head_k_l(il);
    const int64_t n_gqa  = hp.n_gqa(il);
    // The width of the query heads that share one key/value head. Cutting inside it would separate
    // queries from their keys.
    const int64_t B      = head_k * n_gqa;
    int64_t       b      = blck_size;
    if (b <= 127) {
        int64_t s = b;
        // Doubles the step until n of them reach B or it is at least 128. Blocks of 32 with n 2
        // and B 1024 end at 128; with B 64 they stay at 32, as 2 * 32 already reaches it. The test
        // on s keeps a block size of 0 from looping forever.
        while (s > 0 && !(int64_t(n) * s >= B || s >= 128)) {
            s *= 2;
        }
        b = s;
    }
    const int64_t g  = lcm64(b, B);
    // The same step g seen in heads, key width and value width. With a key head of 128, n_gqa 4
    // and g 512 these are 4 heads, 128 and one value head. They are lambdas so that a zero head
    // size is reported only for a tensor that needs the quotient.
    auto          h  = [&]() { return div_checked(g, head_k, "n_embd_head_k"); };
    auto          gk = [&]() { return div_checked(g, n_gqa, "n_gqa"); };
    auto          gv = [&]() { return div_checked(gk(), head_k, "n_embd_head_k") * hp.n_embd_head_v_l(il); };
    if (is(name, P.attn_gate_bias)) {
        return one(h());
    }
    if (is(name, P.attn_sinks)) {
        if (hc) {
            // The heads of one output group stay together: 64 heads in 8 groups give a step of 8,
            // and attn_q_b multiplies that by the head size.
            return one(div_checked(hp.n_head(il), hp.dsv4_o_group_count, "dsv4_o_group_count"));
        }
        return one(h());
    }
    if (hc) {
        if (is(name, P.attn_q_b)) {
            return one(div_checked(hp.n_head(il), hp.dsv4_o_group_count, "dsv4_o_group_count") * head_k);
        }
        if (is(name, P.attn_output_a)) {
            return one(1);
        }
        if (is(name, P.attn_output_b)) {
            // The step is the rank of one group, so the rank must be a multiple of the block size
            // or a cut would fall inside a block of attn_output_b.
            need(blck_size != 0 && hp.dsv4_o_lora_rank % blck_size == 0, "hparams.dsv4_o_lora_rank % blck_size == 0");
            return one(hp.dsv4_o_lora_rank);
        }
    }
    if (is(name, P.attn_q) || is(name, P.attn_q_bias)) {
        return one(arch_granule_family(m) ? lcm64(2 * B, b) : g);
    }
    if (is(name, P.attn_output)) {
        return one(hp.n_embd_head_v_l(il) * h());
    }
    if (is(name, P.attn_gate)) {
        // A gate with one output per head steps in heads; a gate as wide as the queries steps in
        // query width.
        return one(t->ne[1] == int64_t(hp.n_head(il)) ? h() : g);
    }
    if (is(name, P.attn_kv) || is(name, P.attn_v_exps) || is(name, P.attn_kv_bias) || is(name, P.cache_kv)) {
        const bool v = name.find("attn_v") != std::string::npos || name.find("cache_v") != std::string::npos;
        return one(v ? gv() : gk());
    }
    if (is(name, P.attn_qkv) || is(name, P.attn_qkv_bias)) {
        if (arch_granule_family(m)) {
            need(n_segments == 2, "segments.size() == 2");
            return std::vector<int64_t>{ lcm64(2 * B, b), gk() };
        }
        if (n_segments == 2) {
            return std::vector<int64_t>{ g, gk() };
        }
        need(n_segments == 3, "segments.size() == 2");
        // Three granules in the order of the three segments of layout(); a changed order there has
        // to be changed here too.
        return std::vector<int64_t>{ g, gk(), gv() };
    }
    return rule5();
}

// Declared ahead because a partial rule in assemble() needs the state of its partner, which
// state_of() computes by calling assemble() again. The partner, ffn_down_exps.weight, takes an
// axis rule, so this goes one level deep.
split_state state_of(const rodiv_model & m, const dade_tensor * t, uint32_t n);

split_state assemble(const rodiv_model & m, const dade_tensor * t, const rule & rl, uint32_t n) {
    split_state s;
    memset(&s, 0, sizeof(s));
    if (rl.kd != kind::axis) {
        s.axis       = rl.kd == kind::mirrored ? DADE_BACKEND_SPLIT_AXIS_MIRRORED : DADE_BACKEND_SPLIT_AXIS_PARTIAL;
        s.nr[0]      = 1;
        s.n_segments = 1;
        if (rl.kd == kind::partial) {
            need(rl.partner != t, "tc.tensor_axis_0 != tensor");
            const split_state source_split_state = state_of(m, rl.partner, n);
            need(source_split_state.axis >= 0 && source_split_state.axis < DADE_MAX_DIMS,
                 "source_split_state.axis >= 0 && source_split_state.axis < DADE_MAX_DIMS");
            for (uint32_t d = 0; d < n; ++d) {
                int64_t sum = 0;
                for (uint32_t sg = 0; sg < source_split_state.n_segments; ++sg) {
                    // Sums a device's share over the segments, counting each as often as it
                    // repeats. The shares are stored as ne[segment * n + device].
                    sum += int64_t(source_split_state.nr[sg]) * source_split_state.ne[sg * n + d];
                }
                s.ne[d] = sum;
            }
        }
        return s;
    }
    s.axis = dade_backend_meta_split_axis(rl.axis);

    const float * w = m.tensor_split();
    // Running sums of the fractions in rotated order. n must be between 1 and
    // DADE_BACKEND_META_MAX_DEVICES, as the array is fixed and c[n - 1] is the total. Fractions {
    // 3, 1 } with rotation 1 give { 1, 4 }: of 1024 with granule 128, device 1 gets 256 and device
    // 0 gets 768.
    float         c[DADE_BACKEND_META_MAX_DEVICES];
    for (uint32_t j = 0; j < n; ++j) {
        const float wj = w ? w[(rl.r + j) % n] : 0.0f;
        c[j]           = j == 0 ? wj : c[j - 1] + wj;
    }
    const std::string          name = dade_get_name(t);
    const std::vector<segment> segs = layout(m, t, name, rl.axis, rl.il);
    need(!segs.empty() && segs.size() <= DADE_BACKEND_META_MAX_SEGMENTS,
         "segments.size() <= DADE_BACKEND_META_MAX_SEGMENTS");
    const std::vector<int64_t> gran = granules(m, t, name, rl.partner, rl.il, n, segs.size());
    for (size_t sg = 0; sg < segs.size(); ++sg) {
        const int64_t S = segs[sg].size;
        const int64_t G = gran[sg];
        if (G == 0) {
            throw split_failure("a granule of 0 would make the rounding divide by zero", true);
        }
        need(S >= 0, "segment size >= 0");
        // One device takes the segment whole, without rounding.
        if (n == 1) {
            s.ne[sg] = S;
        } else {
            int64_t prev = 0;
            for (uint32_t j = 0; j + 1 < n; ++j) {
                int64_t bj;
                if (c[n - 1] != 0.0f) {
                    bj = int64_t((c[j] * float(S)) / c[n - 1]);
                } else {
                    // Without fractions, or when they add up to 0, the devices get even parts.
                    bj = int64_t(float(uint64_t(S) * (j + 1) / n));
                }
                // Boundaries, not shares, are rounded down, so the error does not build up. 1000
                // over 3 devices with granule 128 has boundaries 333 and 666, rounded to 256 and
                // 640, and shares 256, 384 and 360. A segment shorter than the step can leave a
                // device with 0.
                bj -= bj % G;
                s.ne[sg * n + (rl.r + j) % n] = bj - prev;
                prev                          = bj;
            }
            s.ne[sg * n + (rl.r + n - 1) % n] = S - prev;
        }
        s.nr[sg] = segs[sg].repeat;
    }
    s.n_segments = uint32_t(segs.size());
    return s;
}

split_state state_of(const rodiv_model & m, const dade_tensor * t, uint32_t n) {
    const std::string name  = dade_get_name(t);
    const place       where = locate(m, name, n);
    const rule        rl    = selector{ m, t, name, where }.select();
    return assemble(m, t, rl, n);
}

} // namespace

const float * rodiv_model::tensor_split() const {
    return pimpl->tensor_split.empty() ? nullptr : pimpl->tensor_split.data();
}

// Translates broken rules only. The std::invalid_argument and std::out_of_range of a bad layer
// number pass through unchanged, and rodiv_meta_check_split turns them into messages of their own.
dade_backend_meta_split_state rodiv_meta_split_state_checked(const rodiv_model & model, const dade_tensor * tensor,
                                                             uint32_t n_devices) {
    try {
        return state_of(model, tensor, n_devices);
    } catch (const split_failure & e) {
        throw std::runtime_error(
            format("tensor '%s' cannot be split over %u devices: %s", dade_get_name(tensor), n_devices, e.what()));
    }
}

// user_data must point to a rodiv_meta_split_record whose model is still alive. The handler
// catches std::exception, which also covers the std::stoul errors of a malformed name.
dade_backend_meta_split_state rodiv_meta_device_get_split_state(const dade_tensor * tensor, void * user_data) {
    const auto * rec = static_cast<const rodiv_meta_split_record *>(user_data);
    try {
        return state_of(*rec->model, tensor, uint32_t(rec->n_devices));
    } catch (const std::exception & e) {
        // The load's check runs the same rules first, so only a tensor it
        // did not see (a cache of a context) ends up here.
        DADE_ABORT("tensor '%s' cannot be split: %s", dade_get_name(tensor), e.what());
    }
}

void rodiv_meta_check_split(const rodiv_model & model, const std::vector<const dade_tensor *> & tensors,
                            uint32_t n_devices) {
    // Fractions are checked before any tensor, since a negative one would let a boundary fall
    // below the previous one and give a negative share, and one that is not finite has no usable
    // integer boundary. The array must hold at least n_devices entries.
    if (const float * w = model.tensor_split()) {
        for (uint32_t d = 0; d < n_devices; ++d) {
            if (!std::isfinite(w[d]) || w[d] < 0.0f) {
                throw std::runtime_error(format("tensor split fraction %u is %g: a fraction must be a finite number "
                                                "not below 0",
                                                d, double(w[d])));
            }
        }
    }
    // Stops at the first tensor that cannot be split; the computed states are dropped, as the run
    // serves only to raise the error early.
    for (const dade_tensor * t : tensors) {
        try {
            rodiv_meta_split_state_checked(model, t, n_devices);
        } catch (const std::invalid_argument &) {
            throw std::runtime_error(format("tensor '%s' cannot be split over %u devices: its name has no layer number",
                                            dade_get_name(t), n_devices));
        } catch (const std::out_of_range &) {
            throw std::runtime_error(format("tensor '%s' cannot be split over %u devices: its layer number is out of "
                                            "range",
                                            dade_get_name(t), n_devices));
        }
    }
}
