// Model file probes: questions asked of GGUF headers before a stage loads
// its model. Every probe opens the header without tensor data, reads what it
// needs and frees it. Keys are read only when they hold the type the probe
// expects; a key stored with another type counts as missing, so a crafted
// header never ends the process.

#include "stage_internal.h"

#include "gguf.h"
#include "rodiv-mmap.h"
#include "rodiv.h"

#include <string.h>

#include <algorithm>
#include <memory>

namespace {

// Lets each early return in the probes drop the header without an explicit free; unique_ptr does
// not call this for a null pointer.
struct gguf_closer {
    void operator()(gguf_context * g) const { gguf_free(g); }
};
using gguf_ptr = std::unique_ptr<gguf_context, gguf_closer>;

// Null when the path is empty, is no regular file (a FIFO would block the
// probe until a writer appears) or holds no readable header.
gguf_ptr open_header(const char * path) {
    if (!path || !*path) {
        return nullptr;
    }
    std::string reason;
    FILE *      f = rodiv_fopen_regular(path, reason);
    if (!f) {
        return nullptr;
    }
    gguf_init_params ip{};
    // With no_alloc set and no ctx to fill, parsing yields the key-value pairs and tensor infos
    // only, so probing a large model stays cheap.
    ip.no_alloc = true;
    ip.ctx      = nullptr;
    gguf_ptr g(gguf_init_from_file_ptr(f, ip));
    // Runs for a failed parse as well, where g is null. The parsed header does not need the file
    // any more, so it can close before any key is read.
    fclose(f);
    return g;
}

// A string key's value; empty when absent or of another type.
std::string get_str(const gguf_context * g, const std::string & key) {
    const int64_t id = gguf_find_key(g, key.c_str());
    // The id must be checked before the type, and the type before the value: the typed getters
    // abort on a mismatch instead of reporting it.
    if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_STRING) {
        return std::string();
    }
    const char * v = gguf_get_val_str(g, id);
    return v ? std::string(v) : std::string();
}

// A u32 key's value; 0 when absent or of another type.
uint32_t get_u32(const gguf_context * g, const std::string & key) {
    const int64_t id = gguf_find_key(g, key.c_str());
    if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_UINT32) {
        // A stored 0 looks the same as a missing key, so callers treat both as unusable.
        return 0;
    }
    return gguf_get_val_u32(g, id);
}

} // namespace

// ".ffn_" followed by up, down, gate or gate_up, then "_exps" or "_chexps",
// anywhere in the name: eight fixed spellings, matched without a regular
// expression engine.
bool is_expert_tensor_name(const char * name) {
    static const char * const k_kinds[] = { "up_", "down_", "gate_", "gate_up_" };
    if (!name) {
        return false;
    }
    // Searching again from one character past the last hit lets a later ".ffn_" match when the
    // first is followed by something else.
    for (const char * at = strstr(name, ".ffn_"); at; at = strstr(at + 1, ".ffn_")) {
        const char * rest = at + 5;
        // No early exit on a matching kind with a wrong tail: for ".ffn_gate_up_exps", "gate_"
        // matches first and leaves "up_exps", which fails, then "gate_up_" leaves "exps" and
        // succeeds.
        for (const char * kind : k_kinds) {
            const size_t n = strlen(kind);
            if (strncmp(rest, kind, n) != 0) {
                continue;
            }
            const char * tail = rest + n;
            if (strncmp(tail, "exps", 4) == 0 || strncmp(tail, "chexps", 6) == 0) {
                return true;
            }
        }
    }
    return false;
}

bool gguf_has_latent_moe(const char * path) {
    gguf_ptr g = open_header(path);
    if (!g) {
        return false;
    }
    const std::string arch = get_str(g.get(), "general.architecture");
    if (arch.empty()) {
        return false;
    }
    // The key's presence alone decides; neither its type nor its value is read.
    return gguf_find_key(g.get(), (arch + ".expert_latent_length").c_str()) >= 0;
}

// False means the header could not be opened, and both outputs are then untouched. A readable
// header without an architecture still returns true, with arch empty.
bool gguf_header_facts(const char * path, const char * tensor_name, std::string & arch, bool & has_tensor) {
    gguf_ptr g = open_header(path);
    if (!g) {
        return false;
    }
    arch       = get_str(g.get(), "general.architecture");
    has_tensor = tensor_name && gguf_find_tensor(g.get(), tensor_name) >= 0;
    return true;
}

// True with n at 0 means a readable header without a usable count, which context_moe_layers
// reports as an error of its own.
bool gguf_block_count(const char * path, uint32_t & n) {
    gguf_ptr g = open_header(path);
    if (!g) {
        return false;
    }
    const std::string arch = get_str(g.get(), "general.architecture");
    n                      = arch.empty() ? 0 : get_u32(g.get(), arch + ".block_count");
    return true;
}

bool gguf_is_feature_draft(const char * path) {
    gguf_ptr g = open_header(path);
    if (!g) {
        return false;
    }
    const std::string arch = get_str(g.get(), "general.architecture");
    return !arch.empty() && gguf_find_key(g.get(), (arch + ".target_layers").c_str()) >= 0;
}

bool gguf_has_vocab(const char * path) {
    gguf_ptr g = open_header(path);
    return g && gguf_find_key(g.get(), "tokenizer.dade.tokens") >= 0;
}

// Sets the flag of each block in [start, end) that has an expert tensor in this file. Flags are
// never cleared here, so calling it for several files with one vector builds their union.
bool collect_moe_layers(const char * path, int start, int end, std::vector<uint8_t> & flags, std::string & error) {
    gguf_ptr g = open_header(path);
    if (!g) {
        error = std::string("cannot read GGUF header: ") + (path ? path : "");
        return false;
    }
    const int64_t n = gguf_get_n_tensors(g.get());
    for (int64_t t = 0; t < n; ++t) {
        const char * name = gguf_get_tensor_name(g.get(), t);
        if (!is_expert_tensor_name(name) || strncmp(name, "blk.", 4) != 0) {
            continue;
        }
        const char * p = name + 4;
        const char * q = p;
        long         layer = 0;
        // The bound ends the loop before a long digit run can overflow: layer stays below 10000010
        // even where long has 32 bits. Further digits then fail the "." test below and the tensor
        // is skipped.
        while (*q >= '0' && *q <= '9' && layer <= 1000000) {
            layer = layer * 10 + (*q - '0');
            ++q;
        }
        if (q == p || *q != '.') {
            continue;
        }
        if (layer >= start && layer < end && (size_t) layer < flags.size()) {
            flags[(size_t) layer] = 1;
        }
    }
    return true;
}

// Picks the lowest n_cpu_moe block ids in the context's layer range that hold expert tensors in
// the model, a merge file or the MTP file. layers is written only on success.
bool context_moe_layers(const dudavo_params * params, const dudavo_mtp_params * mtp, int n_cpu_moe,
                        std::vector<int> & layers, std::string & error) {
    const int start = params->layer_start < 0 ? 0 : params->layer_start;
    int       end   = 0;
    if (params->layer_end > 0) {
        end = params->layer_end;
    } else {
        // Without an explicit layer_end, the MTP file's block count sets the end when such a file
        // is given, otherwise the model's does.
        const char * path = mtp && mtp->mtp_path && *mtp->mtp_path ? mtp->mtp_path : params->model_path;
        uint32_t     n    = 0;
        if (!gguf_block_count(path, n)) {
            error = std::string("cannot read GGUF header: ") + (path ? path : "");
            return false;
        }
        if (n == 0) {
            error = std::string("GGUF has no block_count: ") + (path ? path : "");
            return false;
        }
        // Capping first keeps the cast to int from turning negative; a capped value is still
        // refused by the 4096 limit below.
        end = (int) std::min<uint32_t>(n, 1u << 30);
    }
    if (start >= end) {
        error = "dudavo_create: n_cpu_moe " + std::to_string(n_cpu_moe) +
                " is larger than the 0 MoE layers this context holds";
        return false;
    }
    if (end > 4096) {
        error = "dudavo_create: layer range ends past 4096, which n_cpu_moe cannot name";
        return false;
    }
    if (params->n_merge_paths > 0 && !params->merge_paths) {
        error = "dudavo_create: n_merge_paths > 0 but merge_paths is null";
        return false;
    }
    // Indexed by absolute block id, so entries below start exist but stay 0.
    std::vector<uint8_t> flags((size_t) end, 0);
    if (!collect_moe_layers(params->model_path, start, end, flags, error)) {
        return false;
    }
    for (int i = 0; i < params->n_merge_paths; ++i) {
        const char * p = params->merge_paths[i];
        if (!p || !*p) {
            error = "dudavo_create: merge_paths[" + std::to_string(i) + "] is empty";
            return false;
        }
        if (!collect_moe_layers(p, start, end, flags, error)) {
            return false;
        }
    }
    if (mtp && mtp->mtp_path && *mtp->mtp_path && !collect_moe_layers(mtp->mtp_path, start, end, flags, error)) {
        return false;
    }
    std::vector<int> moe;
    for (int l = start; l < end; ++l) {
        if (flags[(size_t) l]) {
            moe.push_back(l);
        }
    }
    if ((int) moe.size() < n_cpu_moe) {
        error = "dudavo_create: n_cpu_moe " + std::to_string(n_cpu_moe) + " is larger than the " +
                std::to_string(moe.size()) + " MoE layers this context holds";
        return false;
    }
    // The size check above keeps this slice inside moe. With experts in blocks 3, 4, 5 and 6 and
    // n_cpu_moe 2, layers becomes 3, 4.
    layers.assign(moe.begin(), moe.begin() + n_cpu_moe);
    return true;
}

bool mtp_sidecar_overrides(const char * path, std::vector<rodiv_model_kv_override> & overrides, std::string & error) {
    gguf_ptr g = open_header(path);
    if (!g) {
        error = "cannot read the MTP shard header";
        return false;
    }
    const std::string arch = get_str(g.get(), "general.architecture");
    const uint32_t    b    = arch.empty() ? 0 : get_u32(g.get(), arch + ".block_count");
    const uint32_t    n    = arch.empty() ? 0 : get_u32(g.get(), arch + ".nextn_predict_layers");
    // A missing block_count reads as 0 and fails n >= b too. With 62 blocks, 1 predict layer
    // passes and 62 does not, as no ordinary block would remain.
    if (arch.empty() || n == 0 || n >= b) {
        error = "the MTP shard does not declare an MTP block (" + arch + ".nextn_predict_layers)";
        return false;
    }
    overrides.clear();
    auto add = [&](const std::string & key, int64_t v) {
        rodiv_model_kv_override o{};
        o.tag = RODIV_KV_OVERRIDE_TYPE_INT;
        // Copies at most size - 1 characters into a zeroed array, so the key stays terminated even
        // when cut.
        strncpy(o.key, key.c_str(), sizeof(o.key) - 1);
        o.val_i64 = v;
        overrides.push_back(o);
    };
    add(arch + ".block_count", b);
    add(arch + ".nextn_predict_layers", n);
    // The zeroed entry, with its empty key, marks the end of the list.
    overrides.push_back(rodiv_model_kv_override{});
    return true;
}
