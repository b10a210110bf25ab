// Which attention road a FLASH_ATTN_EXT node takes on Metal (the vector
// kernels for few queries, the simdgroup-matrix kernels, the tensor-API
// kernels), which auxiliary passes run before and after it, and the six
// scratch regions the node keeps behind its output. The regions are
// reserved whatever road is taken, so an allocation stays the same from
// one evaluation to the next.
#include "dade-metal-ops.h"

#include "dade-impl.h"
#include "dade-metal-tuning.h"

#include <algorithm>

namespace {

// The sources are read once by position, so the size functions and the plan decide from the same
// values. `mask` and `kv_rows` may be null and are tested before use; `q`, `k` and `v` are read
// untested and must be there.
struct fa_shape {
    const dade_tensor * q;
    const dade_tensor * k;
    const dade_tensor * v;
    const dade_tensor * mask;
    const dade_tensor * kv_rows;
    int64_t             n_kv_max;
};

fa_shape fa_shape_of(const dade_tensor * op) {
    return { op->src[0], op->src[1], op->src[2], op->src[3], op->src[5], dade_get_op_params_i32(op, 4) };
}

bool fa_convertible(enum dade_type t) {
    return t == DADE_TYPE_Q4_0 || t == DADE_TYPE_Q4_1 || t == DADE_TYPE_Q5_0 || t == DADE_TYPE_Q5_1 ||
           t == DADE_TYPE_Q8_0;
}

// True when one copy can serve both: V views K itself, or both view one base at one offset. The V
// conversion pass and V's share of the `kv_f16` and `rows` regions are then left out.
bool fa_v_shares_k(const fa_shape & s) {
    if (s.v->view_src && s.v->view_src == s.k) {
        return true;
    }
    return s.v->view_src && s.k->view_src && s.v->view_src == s.k->view_src && s.v->view_offs == s.k->view_offs;
}

// Nineteen queries of width 64 pass; twenty queries, or a width of 48, do not.
bool fa_use_vec(const fa_shape & s) {
    return s.q->ne[1] < 20 && s.q->ne[0] % 32 == 0;
}

bool fa_vector_pair(int64_t dk, int64_t dv) {
    const int64_t pairs[][2] = { { 32, 32 },   { 64, 64 },   { 96, 64 },   { 96, 96 },   { 128, 96 },  { 128, 128 },
                                 { 192, 128 }, { 192, 192 }, { 256, 256 }, { 320, 256 }, { 512, 512 }, { 576, 512 } };
    for (const auto & p : pairs) {
        if (p[0] == dk && p[1] == dv) {
            return true;
        }
    }
    return false;
}

// The plan tests this before the query count, so a sparse node takes the vector road even with
// hundreds of queries. It needs a mask, a cap of 1 to 4096 entries and no row list.
bool fa_sparse(const fa_shape & s) {
    const enum dade_type kt = s.k->type;
    const bool           kt_ok = kt == DADE_TYPE_F32 || kt == DADE_TYPE_F16 || kt == DADE_TYPE_BF16 || fa_convertible(kt);
    return !s.kv_rows && s.n_kv_max > 0 && s.n_kv_max <= 4096 && s.mask && fa_vector_pair(s.k->ne[0], s.v->ne[0]) &&
           kt_ok;
}

// The shape test of the F16 conversion (whatever the K type).
bool fa_convert_shape(const fa_shape & s) {
    // With 24 queries, width 512 passes by the second test. With 8 queries, width 512 fails
    // because the vector kernels take it, while 520 passes, not being a multiple of 32.
    return s.q->ne[1] >= 32 || (s.q->ne[0] >= 512 && !fa_use_vec(s));
}

bool fa_convert(const fa_shape & s) {
    if (fa_sparse(s)) {
        return false;
    }
    // With rows to gather the query count no longer matters: a quantized K is converted first, and
    // the rows pass follows behind its own barrier.
    if (s.kv_rows && !fa_use_vec(s)) {
        return dade_is_quantized(s.k->type);
    }
    return fa_convert_shape(s) && fa_convertible(s.k->type);
}

// Rounds up to a multiple of n, which must not be zero: 33 with n = 32 gives 64. Only a plain
// value comes in, so a checked product's `ok` has to be read before the call.
uint64_t pad_to(uint64_t v, uint64_t n) {
    return (v + n - 1) / n * n;
}

// Checked products and sums of non-negative extents.
struct checked {
    uint64_t v  = 0;
    // Once false it stays false through later products and sums, so a long expression needs one
    // test at its end. `v` means nothing from then on.
    bool     ok = true;
    checked(uint64_t x) : v(x) {}
    checked operator*(uint64_t b) const {
        checked r(0);
        r.ok = ok && !__builtin_mul_overflow(v, b, &r.v);
        return r;
    }
    checked operator+(const checked & b) const {
        checked r(0);
        r.ok = ok && b.ok && !__builtin_add_overflow(v, b.v, &r.v);
        return r;
    }
};

// On failure `*bytes` is left as it was. The second test matters where size_t is narrower than 64
// bits.
bool store(const checked & c, size_t * bytes) {
    if (!c.ok || c.v > SIZE_MAX) {
        return false;
    }
    *bytes = size_t(c.v);
    return true;
}

// A negative extent would turn into a huge count, so extents must be zero or more.
uint64_t u(int64_t x) {
    return uint64_t(x);
}

}  // namespace

bool dade_metal_op_flash_attn_ext_use_vec(const dade_tensor * op) {
    return fa_use_vec(fa_shape_of(op));
}

// Reserves 64 rows of K and of V per head and stream, plus 64 two-byte mask cells per mask row.
// That covers both pad passes of the plan, which complete blocks of 32 or of 64 keys.
bool dade_metal_op_flash_attn_ext_extra_pad(const dade_tensor * op, size_t * bytes) {
    const fa_shape s     = fa_shape_of(op);
    // Only shape and type are asked here, not `fa_convert`, so the size does not turn on the
    // sparse choice or on a row list.
    const bool     f16   = fa_convert_shape(s) && fa_convertible(s.k->type);
    const uint64_t dv    = fa_v_shares_k(s) ? u(s.k->ne[0]) : u(s.v->ne[0]);
    const uint64_t nb11  = f16 ? 2 * u(s.k->ne[0]) : uint64_t(s.k->nb[1]);
    const uint64_t nb21  = f16 ? 2 * dv : uint64_t(s.v->nb[1]);
    checked        total = checked(nb11) * u(s.k->ne[2]) * u(s.k->ne[3]) + checked(nb21) * u(s.v->ne[2]) * u(s.v->ne[3]);
    if (s.mask) {
        total = total + checked(2) * u(s.mask->ne[1]) * u(s.mask->ne[2]) * u(s.mask->ne[3]);
    }
    return store(total * 64, bytes);
}

// One byte per block of mask cells, rounded up to 32. With 100 queries and 1000 mask columns off
// the vector road: 13 * 16 = 208 blocks, so 224 bytes for one mask plane.
bool dade_metal_op_flash_attn_ext_extra_blk(const dade_tensor * op, size_t * bytes) {
    const fa_shape s = fa_shape_of(op);
    if (!s.mask) {
        *bytes = 0;
        return true;
    }
    const uint64_t qn = fa_use_vec(s) ? 1 : 8;
    const uint64_t cn = fa_use_vec(s) ? 32 : 64;
    const checked  c  = checked(u(s.mask->ne[2])) * u(s.mask->ne[3]) * ((u(s.q->ne[1]) + qn - 1) / qn) *
                      ((u(s.mask->ne[0]) + cn - 1) / cn);
    if (!c.ok) {
        return false;
    }
    return store(checked(pad_to(c.v, 32)), bytes);
}

// The factor 32 matches the `nwg` of the plans that end in `vec_reduce`. Those have at most 32
// queries, since a sparse node with more runs with `nwg` 1 and no reduction; hence the cap.
bool dade_metal_op_flash_attn_ext_extra_tmp(const dade_tensor * op, size_t * bytes) {
    const fa_shape s = fa_shape_of(op);
    return store(checked(4) * std::min<uint64_t>(u(s.q->ne[1]), 32) * u(s.q->ne[2]) * u(s.q->ne[3]) * 32 *
                     (u(s.v->ne[0]) + 2),
                 bytes);
}

bool dade_metal_op_flash_attn_ext_extra_kv_f16(const dade_tensor * op, size_t * bytes) {
    const fa_shape s  = fa_shape_of(op);
    const checked  kb = checked(2) * u(s.k->ne[0]) * u(s.k->ne[1]) * u(s.k->ne[2]) * u(s.k->ne[3]);
    checked        total(0);
    // Tested before the rounding, which takes the bare value and would lose the overflow flag.
    if (!kb.ok) {
        return false;
    }
    total = checked(pad_to(kb.v, 16));
    if (!fa_v_shares_k(s)) {
        const checked vb = checked(2) * u(s.v->ne[0]) * u(s.v->ne[1]) * u(s.v->ne[2]) * u(s.v->ne[3]);
        if (!vb.ok) {
            return false;
        }
        total = total + checked(pad_to(vb.v, 16));
    }
    return store(total, bytes);
}

// One list of 4-byte entries per mask row, padded to 128 bytes. A cap of 100 gives 400, padded to
// 512 bytes, which is the 128 entries the plan rounds the same cap to.
bool dade_metal_op_flash_attn_ext_extra_idx(const dade_tensor * op, size_t * bytes) {
    const fa_shape s = fa_shape_of(op);
    if (!fa_sparse(s)) {
        *bytes = 0;
        return true;
    }
    return store(checked(u(s.mask->ne[1])) * u(s.mask->ne[2]) * u(s.mask->ne[3]) * pad_to(4 * u(s.n_kv_max), 128),
                 bytes);
}

bool dade_metal_op_flash_attn_ext_extra_rows(const dade_tensor * op, size_t * bytes) {
    const fa_shape s = fa_shape_of(op);
    if (!s.kv_rows) {
        *bytes = 0;
        return true;
    }
    const checked r  = checked(u(s.kv_rows->ne[0])) * u(s.kv_rows->ne[1]);
    const checked kb = checked(2) * u(s.k->ne[0]) * u(s.k->ne[2]) * r.v;
    // `r.v` went into the product above without its flag, so both flags must be read before `kb`
    // is used.
    if (!r.ok || !kb.ok) {
        return false;
    }
    checked total(pad_to(kb.v, 16));
    if (!fa_v_shares_k(s)) {
        const checked vb = checked(2) * u(s.v->ne[0]) * u(s.v->ne[2]) * r.v;
        if (!vb.ok) {
            return false;
        }
        total = total + checked(pad_to(vb.v, 16));
    }
    return store(total, bytes);
}

// The sum of the six regions; one that overflows fails the whole, and `*bytes` is then not
// written.
bool dade_metal_op_flash_attn_ext_extra(const dade_tensor * op, size_t * bytes) {
    size_t  parts[6];
    checked total(0);
    if (!dade_metal_op_flash_attn_ext_extra_pad(op, &parts[0]) || !dade_metal_op_flash_attn_ext_extra_blk(op, &parts[1]) ||
        !dade_metal_op_flash_attn_ext_extra_tmp(op, &parts[2]) ||
        !dade_metal_op_flash_attn_ext_extra_kv_f16(op, &parts[3]) ||
        !dade_metal_op_flash_attn_ext_extra_idx(op, &parts[4]) || !dade_metal_op_flash_attn_ext_extra_rows(op, &parts[5])) {
        return false;
    }
    for (size_t p : parts) {
        total = total + checked(p);
    }
    return store(total, bytes);
}

// Picks the road in a fixed order (vector, tensor, simdgroup matrix) and lists the passes in the
// order they must run. A "barrier" entry stands between passes that write a region and those that
// read it.
dade_metal_fa_plan dade_metal_op_flash_attn_ext_plan(const dade_metal_device_props * props, const dade_tensor * op) {
    const fa_shape     s = fa_shape_of(op);
    dade_metal_fa_plan p;
    const int64_t      ne00 = s.q->ne[0], ne01 = s.q->ne[1], ne11 = s.k->ne[1];
    const int64_t      dk = s.k->ne[0], dv = s.v->ne[0];
    p.has_rows  = s.kv_rows != nullptr;
    p.use_vec   = fa_use_vec(s);
    p.sparse    = fa_sparse(s);
    p.convert   = fa_convert(s);
    // The vector road does not gather; it pays for a row list with extra threadgroup memory below.
    p.gather    = p.has_rows && !p.use_vec;
    p.f16       = p.convert || p.gather;
    // The number of keys attended to: the listed rows when there is a list, else all of K.
    p.ne11_attn = p.has_rows ? s.kv_rows->ne[0] : ne11;
    const int64_t n_kv_max_padded = p.sparse ? int64_t(pad_to(u(s.n_kv_max), 32)) : 0;

    if (p.convert) {
        p.passes.push_back("kv_f16 K");
        if (!fa_v_shares_k(s)) {
            p.passes.push_back("kv_f16 V");
        }
        // One barrier serves both conversions, which write separate regions and need no order
        // between them.
        p.passes.push_back("barrier");
    }
    if (p.gather) {
        p.passes.push_back("rows");
        p.passes.push_back("barrier");
    }

    // The product estimates the work: 8 heads of width 64 with 512 queries give 8 * 64 * 16 = 8192
    // and just pass. Keys must come in whole blocks of 64, as this road has no pad pass.
    const bool tensor_ok =
        props->has_tensor &&
        ((dk == 64 && dv == 64) || (dk == 128 && dv == 128) || (dk == 192 && dv == 128) || (dk == 256 && dv == 256) ||
         (dk == 512 && dv == 512) || (dk == 576 && dv == 512)) &&
        s.q->ne[2] * s.q->ne[3] * dk * ((ne01 + (dk < 512 ? 32 : 16) - 1) / (dk < 512 ? 32 : 16)) >= 8192 &&
        (s.k->type == DADE_TYPE_F16 || s.k->type == DADE_TYPE_BF16 ||
         (fa_convertible(s.k->type) && fa_convert_shape(s))) &&
        p.ne11_attn % 64 == 0;

    if (p.sparse || p.use_vec) {
        p.path     = DADE_METAL_FA_VEC;
        p.cfg      = p.sparse ? dade_metal_tuning::fa_vec_baseline_cfg(int(dk), int(dv))
                              : dade_metal_tuning::fa_vec_pick(props->gpu_family, int(s.k->type), int(ne00), int(dv),
                                                               ne11, ne01);
        p.has_kvpad = !p.has_rows && !p.sparse && ne11 % 32 != 0;
        if (p.sparse) {
            p.passes.push_back("vec_idx");
            p.passes.push_back("barrier");
        } else if (p.has_kvpad) {
            p.passes.push_back("pad");
            p.passes.push_back("barrier");
        }
        // With limits 2048 and 4096, a length of 2048 gives 1, 2049 gives 2 and 5000 gives 4.
        auto by_length = [](int64_t n, int64_t a, int64_t b) { return n <= a ? 1 : n <= b ? 2 : 4; };
        if (!p.sparse) {
            p.nwg = 32;
            p.nsg = by_length(p.ne11_attn, 2048, 4096);
        } else if (ne01 <= 32) {
            p.nwg = 32;
            p.nsg = by_length(n_kv_max_padded, 2048, 4096);
        } else {
            p.nwg = 1;
            p.nsg = by_length(n_kv_max_padded, 64, 128);
        }
        const uint64_t pk    = pad_to(u(ne00), 128);
        const uint64_t pv    = pad_to(u(dv), 128);
        // Reads `p.nsg`, which must be set by now. Widths of 64 for both query and V round to 128,
        // so each unit of `nqptg` and `nsg` costs 2 * (128 + 256 + 128) = 1024 bytes.
        auto           smem_of = [&](dade_metal_tuning::fa_vec_cfg_t cfg) {
            uint64_t m = uint64_t(dade_metal_tuning::fa_vec_nqptg(cfg)) * 2 * uint64_t(p.nsg) * (pk + 2 * pv + 128);
            if (p.sparse || p.has_rows) {
                m += 128 * uint64_t(p.nsg);
            }
            return m;
        };
        p.smem = smem_of(p.cfg);
        // The picked configuration may ask for more threadgroup memory than the device has; the
        // baseline then replaces it and the size is worked out again.
        if (p.smem > props->max_theadgroup_memory_size) {
            p.cfg  = dade_metal_tuning::fa_vec_baseline_cfg(int(ne00), int(dv));
            p.smem = smem_of(p.cfg);
        }
        p.passes.push_back("vec");
        if (p.nwg == 32) {
            p.passes.push_back("barrier");
            p.passes.push_back("vec_reduce");
        }
        return p;
    }
    if (tensor_ok) {
        p.path = DADE_METAL_FA_TENSOR;
        p.nq   = ne00 >= 512 ? 16 : 32;
        if (s.mask) {
            p.passes.push_back("blk");
            p.passes.push_back("barrier");
        }
        p.nsg  = 8;
        // For width 64 and `nq` 32: 4096 + 12288 + 128 + 16 = 16528 bytes.
        p.smem = 2 * uint64_t(p.nq) * u(ne00) + 384 * uint64_t(p.nq) + 4 * uint64_t(p.nq) + 16;
        p.passes.push_back("tensor");
        return p;
    }
    p.path      = DADE_METAL_FA_MMA;
    p.has_kvpad = !p.has_rows && ne11 % 64 != 0;
    if (p.has_kvpad) {
        p.passes.push_back("pad");
    }
    if (s.mask) {
        p.passes.push_back("blk");
    }
    if (p.has_kvpad || s.mask) {
        p.passes.push_back("barrier");  // the two write different regions: one barrier after both
    }
    p.nsg  = ne00 >= 512 ? 8 : 4;
    // For widths of 64: 2 * (512 + 1024) + 4096 = 7168 bytes.
    p.smem = 2 * (8 * u(ne00) + 16 * pad_to(u(dv), 64)) + 4096;
    // A K still read in its quantized form needs 1024 bytes more per unit of `nsg`; after a
    // conversion or a gather it is F16 and does not.
    if (dade_is_quantized(s.k->type) && !p.f16) {
        p.smem += 1024 * uint64_t(p.nsg);
    }
    p.passes.push_back("simdgroup");
    return p;
}
