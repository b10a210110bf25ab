// Hadamard weight folding: files whose weights were multiplied by a
// block-diagonal Walsh-Hadamard rotation along their input dimension, and
// whose token table may be stored rotated.
//
// The "vornel.hadamard." keys are read and checked with the
// hyper-parameters, before any tensor exists, so a file that cannot be
// evaluated correctly is refused early. After the data load every named
// weight is bound to its tensor together with the rotation (and sign
// vector) the graph applies to its input; rotations and sign vectors are
// created once per size and buffer type and shared by all weights.
#include "rodiv-model.h"

#include "dade-alloc.h"
#include "dade-backend.h"

#include <math.h>
#include <string.h>

#include <set>

namespace {

// The largest rotation block a file may ask for: the b x b matrix is built
// on the host, and 4096 (64 MiB of f32) covers every hidden width in use.
constexpr uint32_t k_max_block = 4096;

// Adding a name here states that this architecture's graph rotates the input of all the weight
// kinds accepted below. A folded weight multiplied with an unrotated input gives wrong results
// without any error, which is why load_hparams_hadamard refuses other architectures.
const std::set<std::string> & verified_archs() {
    static const std::set<std::string> archs = { "rodiv", "qwen3", "qwen3moe", "qwen3next", "qwen35", "qwen35moe" };
    return archs;
}

// "output.weight" or "blk.<digits>.<kind>.weight" with a kind whose product
// the graph builds through the rotating matrix product.
bool on_verified_path(const std::string & name) {
    static const std::set<std::string> kinds = {
        "attn_q",        "attn_k",       "attn_v",         "attn_qkv",         "attn_gate",      "attn_output",
        "ffn_gate",      "ffn_up",       "ffn_down",       "ffn_gate_exps",    "ffn_up_exps",    "ffn_down_exps",
        "ffn_gate_up_exps", "ffn_gate_shexp", "ffn_up_shexp", "ffn_down_shexp", "ssm_out",
    };
    if (name == "output.weight") {
        return true;
    }
    const std::string pre = "blk.", suf = ".weight";
    // The length test comes first, so the suffix position cannot wrap below zero and prefix and
    // suffix cannot overlap.
    if (name.size() <= pre.size() + suf.size() || name.compare(0, pre.size(), pre) != 0 ||
        name.compare(name.size() - suf.size(), suf.size(), suf) != 0) {
        return false;
    }
    size_t p = pre.size();
    const size_t digits = p;
    while (p < name.size() && name[p] >= '0' && name[p] <= '9') {
        ++p;
    }
    if (p == digits || p >= name.size() || name[p] != '.') {
        return false;
    }
    // For "blk.12.ffn_down.weight" p stops at 6, the dot after the digits, and the kind is the 8
    // characters from 7 on, "ffn_down". The match is exact, so a name that merely begins with a
    // known kind is refused.
    const std::string kind = name.substr(p + 1, name.size() - suf.size() - p - 1);
    return kinds.count(kind) != 0;
}

// A power of two shares no bit with its predecessor: 8 & 7 is 0, while 12 & 11 is 8. Zero would
// pass that test and is excluded by itself; 1 is accepted.
bool is_pow2(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The buffer type a transform of this tensor goes to: its buffer's, or the
// CPU device's default one for host memory of any kind.
dade_backend_buffer_type_t transform_buft(const dade_tensor * t) {
    // The tensor must already have a buffer; load_tensors_hadamard checks that before calling.
    dade_backend_buffer_type_t buft = dade_backend_buffer_get_type(t->buffer);
    dade_backend_dev_t         dev  = dade_backend_buft_get_device(buft);
    // Folding the host buffer types into one lets weights held in different kinds of host memory
    // share a single rotation, since the type is part of the cache key. A type without a device is
    // kept as it is.
    if (dev && dade_backend_dev_type(dev) == DADE_BACKEND_DEVICE_TYPE_CPU) {
        buft = dade_backend_dev_buffer_type(dev);
    }
    return buft;
}

} // namespace

void rodiv_model_base::load_hparams_hadamard(rodiv_model_loader & ml) {
    rodiv_hadamard_table & h = hadamard;
    // The table is emptied first, so nothing from an earlier load survives. A file without the
    // version key then leaves it empty, and load_tensors_hadamard has nothing to do.
    h.weight_names.clear();
    h.inverse_names.clear();
    h.signs.clear();
    h.gdn_v_grouped = false;
    h.tied_output   = false;

    // Read even when no version follows, because the flag without a version is itself an error,
    // caught at the end of this function.
    ml.get_key(LLM_KV_VORNEL_HADAMARD_TIED_OUTPUT, h.tied_output, false);
    uint32_t version = 0;
    const bool has_version = ml.get_key(LLM_KV_VORNEL_HADAMARD_VERSION, version, false);
    uint32_t block = 0;

    if (has_version) {
        if (version != 1 && version != 2) {
            throw std::runtime_error(format("unsupported vornel.hadamard.version: %u", version));
        }
        // Flag and version have to agree: 1 goes with false and 2 with true. The other two
        // pairings are refused.
        if (h.tied_output != (version == 2)) {
            throw std::runtime_error("vornel.hadamard version 2 requires tied_output=true; version 1 forbids it");
        }
        // With a tied output the token table doubles as the output head, so a separate head in the
        // file would contradict the flag.
        if (h.tied_output && ml.get_weight("output.weight")) {
            throw std::runtime_error("vornel.hadamard.tied_output requires output.weight to be absent");
        }
        std::string transform, axis, sign_mode;
        std::vector<std::string> names;
        ml.get_key(LLM_KV_VORNEL_HADAMARD_BLOCK_SIZE, block);
        ml.get_key(LLM_KV_VORNEL_HADAMARD_TRANSFORM, transform);
        ml.get_key(LLM_KV_VORNEL_HADAMARD_AXIS, axis);
        ml.get_key(LLM_KV_VORNEL_HADAMARD_SIGN_MODE, sign_mode);
        ml.get_arr(LLM_KV_VORNEL_HADAMARD_WEIGHT_NAMES, names);
        // Sylvester's construction exists only for powers of two. Refusing 0 here also protects
        // the remainder by block in the sign width check below.
        if (!is_pow2(block)) {
            throw std::runtime_error(format("invalid vornel.hadamard.block_size: %u", block));
        }
        if (block > k_max_block) {
            throw std::runtime_error(
                format("invalid vornel.hadamard.block_size: %u (the rotation block is at most %u)", block, k_max_block));
        }
        // The rotation built after loading is hard-coded to this one transform and to the input
        // dimension, so any other spelling has to stop the load.
        if (transform != "normalized-sylvester-walsh-hadamard") {
            throw std::runtime_error(format("unsupported vornel.hadamard.transform: %s", transform.c_str()));
        }
        if (axis != "input-last-dimension") {
            throw std::runtime_error(format("unsupported vornel.hadamard.axis: %s", axis.c_str()));
        }
        if (sign_mode != "identity" && sign_mode != "explicit") {
            throw std::runtime_error(format("unsupported vornel.hadamard.sign_mode: %s", sign_mode.c_str()));
        }
        if (names.empty()) {
            throw std::runtime_error("vornel.hadamard.weight_names is empty");
        }
        // With "identity" the sign map stays empty, which sign_of later takes to mean that no sign
        // vector is applied.
        if (sign_mode == "explicit") {
            std::vector<int32_t> widths, values;
            ml.get_arr(LLM_KV_VORNEL_HADAMARD_SIGN_WIDTHS, widths);
            ml.get_arr(LLM_KV_VORNEL_HADAMARD_SIGN_VALUES, values);
            if (widths.empty()) {
                throw std::runtime_error("vornel.hadamard.sign_mode is explicit but sign_widths is empty");
            }
            // The values are one flat list cut up by the widths in order. Widths 4 and 8 with a
            // block of 4 take values 0 to 3 and 4 to 11, and off ends at 12.
            size_t off = 0;
            for (int32_t w : widths) {
                // The sign of w is tested before the casts. off never passes values.size(), so the
                // subtraction cannot wrap.
                if (w <= 0 || uint32_t(w) % block != 0 || size_t(w) > values.size() - off) {
                    throw std::runtime_error(format("invalid vornel.hadamard sign width: %d", w));
                }
                // Weights find their sign vector by width alone, so two vectors of one width could
                // not be told apart.
                if (h.signs.count(w)) {
                    throw std::runtime_error(format("duplicate vornel.hadamard sign width: %d", w));
                }
                std::vector<int32_t> v(values.begin() + off, values.begin() + off + w);
                for (int32_t s : v) {
                    if (s != 1 && s != -1) {
                        throw std::runtime_error("vornel.hadamard sign values must be +/-1");
                    }
                }
                h.signs.emplace(w, std::move(v));
                off += size_t(w);
            }
            // Leftover values mean that widths and values do not belong together: 13 values for
            // widths 4 and 8 are refused.
            if (off != values.size()) {
                throw std::runtime_error("vornel.hadamard.sign_values length mismatch");
            }
        }
        ml.get_key(LLM_KV_VORNEL_HADAMARD_GDN_V_GROUPED, h.gdn_v_grouped, false);
        if (!verified_archs().count(arch_name())) {
            throw std::runtime_error(format("vornel.hadamard: arch '%s' is not verified to apply the activation "
                                            "transform to all folded weights",
                                            arch_name().c_str()));
        }
        for (const std::string & n : names) {
            if (!on_verified_path(n)) {
                throw std::runtime_error(
                    format("vornel.hadamard: weight '%s' is not on a verified Hadamard-aware matmul path", n.c_str()));
            }
            // All names receive the file's single block size. The emplace result exposes a name
            // listed twice.
            if (!h.weight_names.emplace(n, block).second) {
                throw std::runtime_error(format("duplicate vornel.hadamard weight: %s", n.c_str()));
            }
        }
        std::vector<std::string> inverse;
        ml.get_arr(LLM_KV_VORNEL_HADAMARD_INVERSE_WEIGHT_NAMES, inverse, false);
        for (const std::string & n : inverse) {
            // The token table is read by row lookup and not by a matrix product, so its rows must
            // be rotated back after the lookup. No other table is accepted for that path.
            if (n != "token_embd.weight") {
                throw std::runtime_error(
                    format("vornel.hadamard: weight '%s' is not a verified inverse-after-lookup table", n.c_str()));
            }
            if (h.weight_names.count(n) || !h.inverse_names.emplace(n, block).second) {
                throw std::runtime_error(format("duplicate vornel.hadamard inverse weight: %s", n.c_str()));
            }
        }
    }

    // A tied head reads the latent table: that is only sound when the file
    // says so with version 2.
    if (!h.tied_output) {
        // Without an output.weight the rotated token table would also have to serve as the head,
        // and only version 2 declares that.
        if (h.inverse_names.count("token_embd.weight") && !ml.get_weight("output.weight")) {
            throw std::runtime_error("a tied Hadamard output requires version 2 and tied_output=true");
        }
    } else if (has_version && version == 2) {
        auto it = h.inverse_names.find("token_embd.weight");
        if (it == h.inverse_names.end()) {
            throw std::runtime_error("vornel.hadamard.tied_output requires a latent token embedding");
        }
        // The table now stands in both maps with the same block: as an inverse for the lookup and
        // as a folded weight for the head's product.
        h.weight_names.emplace("token_embd.weight", it->second);
    } else {
        // Reached when tied_output is set but the version key is absent; version 1 with the flag
        // was already refused above.
        throw std::runtime_error("vornel.hadamard.tied_output requires version 2");
    }
}

// Runs once the weights have their buffers, since transforms are placed according to them. It
// fills h.folded and h.inverse, keyed by tensor.
void rodiv_model_base::load_tensors_hadamard() {
    rodiv_hadamard_table & h = hadamard;
    if (h.weight_names.empty() && h.inverse_names.empty()) {
        return;
    }
    // The buffer type is part of both keys because a transform tensor lives in one buffer only.
    // These maps are just lookups for this call; the tensors themselves are kept alive by the
    // model.
    std::map<std::pair<uint32_t, dade_backend_buffer_type_t>, dade_tensor *> rotations;
    std::map<std::pair<int64_t, dade_backend_buffer_type_t>, dade_tensor *>  sign_tensors;

    // One context and buffer per created tensor, owned by the model.
    auto make_tensor = [&](const std::string & name, int64_t ne0, int64_t ne1, dade_backend_buffer_type_t buft,
                           const char * what, const std::vector<float> & data) {
        dade_init_params ip = { dade_tensor_overhead(), nullptr, true };
        dade_context *   ctx = dade_init(ip);
        if (!ctx) {
            throw std::runtime_error(format("failed to create Hadamard %s context", what));
        }
        // Ownership is taken at once, so a throw further down still frees the context.
        rodiv_model_loader::dade_context_ptr owned(ctx);
        // ne1 of 0 asks for a vector: rotations pass b and b, sign vectors pass their width and 0.
        dade_tensor * t = ne1 > 0 ? dade_new_tensor_2d(ctx, DADE_TYPE_F32, ne0, ne1)
                                  : dade_new_tensor_1d(ctx, DADE_TYPE_F32, ne0);
        dade_set_name(t, name.c_str());
        dade_backend_buffer_t buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, buft);
        if (!buf) {
            throw std::runtime_error(
                format("unable to allocate %s Hadamard %s buffer", dade_backend_buft_name(buft), what));
        }
        dade_backend_buffer_set_usage(buf, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        std::vector<rodiv_model::impl::buffer_ptr> bufs;
        bufs.emplace_back(buf);
        // data must hold exactly the tensor's elements: a block of 4 needs 16 floats, 64 bytes.
        dade_backend_tensor_set(t, data.data(), 0, data.size() * sizeof(float));
        // Context and buffer move into the model together. Without this both would be freed on
        // return and the t handed back would dangle.
        pimpl->ctxs_bufs.emplace_back(std::move(owned), std::move(bufs));
        return t;
    };

    auto rotation_of = [&](uint32_t b, dade_backend_buffer_type_t buft) {
        auto key = std::make_pair(b, buft);
        auto it  = rotations.find(key);
        if (it != rotations.end()) {
            return it->second;
        }
        // Sylvester's construction: element (j, k) is +1 when j AND k has an
        // even number of set bits, normalised so that the matrix is
        // orthonormal (and, being symmetric, its own inverse).
        const float        s = 1.0f / sqrtf(float(b));
        std::vector<float> m(size_t(b) * b);
        for (uint32_t j = 0; j < b; ++j) {
            for (uint32_t k = 0; k < b; ++k) {
                // For b = 4, s is 0.5 and row 3 reads 0.5, -0.5, -0.5, 0.5, because 3 & k has 0,
                // 1, 1 and 2 set bits. The squares of the row add up to 1.
                m[size_t(j) * b + k] = (__builtin_popcount(j & k) % 2 == 0) ? s : -s;
            }
        }
        dade_tensor * t = make_tensor(format("vornel.hadamard.%u", b), b, b, buft, "rotation", m);
        rotations.emplace(key, t);
        return t;
    };

    auto sign_of = [&](int64_t w, dade_backend_buffer_type_t buft, const std::string & name) -> dade_tensor * {
        if (h.signs.empty()) {
            return nullptr;
        }
        auto sv = h.signs.find(int32_t(w));
        // The lookup above used a narrowed width, so this test rejects a false hit: 2^32 + 4 would
        // narrow to 4. With explicit signs, a width that has no vector stops the load instead of
        // running unsigned.
        if (w > INT32_MAX || sv == h.signs.end()) {
            throw std::runtime_error(
                format("vornel.hadamard has no sign vector for width %u (%s)", unsigned(w), name.c_str()));
        }
        auto key = std::make_pair(w, buft);
        auto it  = sign_tensors.find(key);
        if (it != sign_tensors.end()) {
            return it->second;
        }
        std::vector<float> v(sv->second.begin(), sv->second.end());
        dade_tensor * t = make_tensor(format("vornel.hadamard.signs.%u", unsigned(w)), w, 0, buft, "sign", v);
        sign_tensors.emplace(key, t);
        return t;
    };

    auto find_tensor = [&](const std::string & name, bool folded_pass) -> dade_tensor * {
        // In the tied case one name has two roles, so the pass decides: the folded pass takes the
        // head, the inverse pass the lookup table. The name check makes sure that the head really
        // is the token table.
        if (h.tied_output && name == "token_embd.weight") {
            dade_tensor * t = folded_pass ? output : tok_embd;
            if (!t || strcmp(dade_get_name(t), "token_embd.weight") != 0) {
                throw std::runtime_error("vornel.hadamard.tied_output is not bound to the token embedding");
            }
            return t;
        }
        for (const auto & [n, t] : tensor_map) {
            if (n == name) {
                return t;
            }
        }
        return nullptr;
    };

    size_t                     n_bound_inverse = 0;
    dade_backend_buffer_type_t last_folded_buft = nullptr;
    // The folded weights go first because the inverse pass needs the buffer type they leave in
    // last_folded_buft.
    for (int pass = 0; pass < 2; ++pass) {
        const bool folded_pass = pass == 0;
        for (const auto & [name, b] : folded_pass ? h.weight_names : h.inverse_names) {
            dade_tensor * t = find_tensor(name, folded_pass);
            if (!t) {
                // A stage holds only its own layers: a folded weight the file
                // has but this stage did not create needs no transform.
                if (ml && ml->get_weight(name.c_str())) {
                    continue;
                }
                throw std::runtime_error(format("vornel.hadamard weight not found: %s", name.c_str()));
            }
            // The rotation works on whole blocks of the input: 2560 splits into five blocks of
            // 512, but a block of 1024 leaves 512 over and is refused.
            if (t->ne[0] % int64_t(b) != 0) {
                throw std::runtime_error(format("vornel.hadamard block size %u does not divide input dimension %lld for %s",
                                                b, (long long) t->ne[0], name.c_str()));
            }
            if (!t->buffer) {
                throw std::runtime_error(format("vornel.hadamard weight has no buffer: %s", name.c_str()));
            }
            dade_backend_buffer_type_t buft = transform_buft(t);
            if (folded_pass) {
                last_folded_buft = buft;
            } else if (last_folded_buft) {
                // The token table may sit in other memory than the layers, so its transform is
                // placed with the folded weight bound last. Its own type is used only when this
                // stage bound no folded weight.
                buft = last_folded_buft;
            }
            rodiv_hadamard_fold fold;
            fold.rotation = rotation_of(b, buft);
            fold.sign     = sign_of(t->ne[0], buft, name);
            if (folded_pass && h.gdn_v_grouped && name.find(".ssm_out.") != std::string::npos) {
                const int64_t n_v = hparams.ssm_dt_rank, n_g = hparams.ssm_n_group;
                // The zero tests come first, so neither remainder divides by zero. The two
                // divisibility tests make the divisions below exact.
                if (n_v <= 0 || n_g <= 0 || n_v % n_g != 0 || t->ne[0] % n_v != 0) {
                    throw std::runtime_error(format("vornel.hadamard: bad GDN head geometry for %s", name.c_str()));
                }
                // For an input of 2048 with n_v = 32 and n_g = 8 this gives 64, 8 and 4, whose
                // product is the input width again.
                fold.a = t->ne[0] / n_v;
                fold.b = n_g;
                fold.c = n_v / n_g;
            }
            if (folded_pass) {
                h.folded.emplace(t, fold);
            } else {
                // emplace reports whether the tensor was new, so a tensor is counted once. The
                // grouping fields are left out because they are filled in the folded pass only.
                n_bound_inverse += h.inverse.emplace(t, rodiv_hadamard_inverse{ fold.rotation, fold.sign }).second;
            }
        }
    }
    // A file has one block size, so the rotation count equals the number of distinct buffer types
    // used. Sign vectors count once per width and buffer type.
    RODIV_LOG_INFO("%s: loaded %zu Hadamard-folded weight(s) (%zu inverse-lookup) using %zu rotation(s) and %zu sign "
                   "vector(s)\n",
                   "load_tensors_hadamard", h.folded.size() + h.inverse.size(), n_bound_inverse, rotations.size(),
                   sign_tensors.size());
}
