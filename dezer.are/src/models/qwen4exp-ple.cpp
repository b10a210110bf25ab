// The qwen4exp PLE part files: mounting with its checks, the row gather,
// the E4M3 decoding, the n-gram hash and the exported functions the stage
// library calls.
//
// A mount checks every part before it keeps any: the tensor's type and
// shape, the E4M3 scale, agreement with the first part, that the file is a
// regular file holding every row it declares, and finally that the parts
// together cover the model's head ranges at the model's row width. A
// failure leaves the model with no table at all, never a partial one.
#include "models/qwen4exp-ple.h"

#include "rodiv-impl.h"
#include "rodiv-model.h"

#include "dade-backend.h"
#include "gguf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Keeps an open set of part files per model address and turns row numbers into floats with
// positioned reads. Mounting opens the parts in the order given and numbers their rows
// consecutively; the hash yields row numbers in that same global numbering, and the gather finds
// the part holding each one. The parts hold plain descriptors that nothing closes by itself, so
// each path that discards a part has to close it first. The registry, the error text and each
// table's read buffer are shared between calls, which therefore must not overlap.
struct qwen4exp_ple_part {
    int       fd          = -1;
    uint64_t  data_offset = 0;  // file offset of the part's row 0
    uint64_t  first_row   = 0;  // global index of the part's row 0
    uint64_t  rows        = 0;
    uint64_t  row_bytes   = 0;
    dade_type type        = DADE_TYPE_I8;
    // Stays 1 for IQ4_NL, so the comparison between parts at mount works for both formats.
    float     scale       = 1.0f;
};

struct qwen4exp_ple_table {
    std::vector<qwen4exp_ple_part> parts;
    // Counted in floats, not bytes; the gather uses it as the stride of its output.
    int64_t                        width     = 0;
    double                         gather_ms = 0.0;
    std::vector<uint8_t>           buf;  // one row's bytes, reused
};

std::map<const rodiv_model *, qwen4exp_ple_table> g_qwen4exp_ple;
std::string                                       g_qwen4exp_ple_error;

// Leaves the entry itself in the registry, so a new mount can refill it.
void qwen4exp_close_parts(qwen4exp_ple_table & t) {
    for (qwen4exp_ple_part & p : t.parts) {
        if (p.fd >= 0) {
            close(p.fd);
        }
    }
    t.parts.clear();
}

// Closing comes before erasing because the map entry has no destructor that would release the
// descriptors. A model without an entry is left alone, so this may be called for models that were
// never mounted.
void qwen4exp_drop(const rodiv_model * model) {
    const auto it = g_qwen4exp_ple.find(model);
    if (it != g_qwen4exp_ple.end()) {
        qwen4exp_close_parts(it->second);
        g_qwen4exp_ple.erase(it);
    }
}

// Null for a null model as well as for a model of another architecture; callers test the result
// for both.
const rodiv_model_qwen4exp * qwen4exp_of(const rodiv_model * model) {
    return dynamic_cast<const rodiv_model_qwen4exp *>(model);
}

// Checks one part and opens it; empty on success, else the failure text.
std::string qwen4exp_open_part(const char * path, qwen4exp_ple_part & part, int64_t & ne0) {
    if (path == nullptr || path[0] == '\0') {
        return "PLE path is empty";
    }
    const std::string p = path;
    // A FIFO or a device would block or stream under the reads below.
    struct stat sb;
    if (stat(path, &sb) == 0 && !S_ISREG(sb.st_mode)) {
        return "PLE part is not a regular file: " + p;
    }
    gguf_init_params gp  = { /*no_alloc =*/true, /*ctx =*/nullptr };
    gguf_context *   ctx = gguf_init_from_file(path, gp);
    if (ctx == nullptr) {
        return "PLE part is not a GGUF: " + p;
    }
    // Frees the metadata on each early return below.
    std::unique_ptr<gguf_context, void (*)(gguf_context *)> hold(ctx, gguf_free);

    const int64_t tid = gguf_find_tensor(ctx, "per_layer_token_embd.weight");
    if (tid < 0) {
        return "PLE part has no per_layer_token_embd.weight: " + p;
    }
    part.type = gguf_get_tensor_type(ctx, tid);
    if (part.type != DADE_TYPE_IQ4_NL && part.type != DADE_TYPE_I8) {
        return "PLE part is neither IQ4_NL nor E4M3 (I8): " + p;
    }
    const int64_t * ne = gguf_get_tensor_ne(ctx, tid);
    // Positive dimensions also keep row_bytes above zero, which the size check further down
    // divides by. IQ4_NL packs 32 values to a block, so a row must be whole blocks.
    if (ne[0] <= 0 || ne[1] <= 0 || (part.type == DADE_TYPE_IQ4_NL && ne[0] % 32 != 0)) {
        return "PLE part has a bad shape: " + p;
    }
    ne0              = ne[0];
    part.rows        = uint64_t(ne[1]);
    // A row of 64 values takes 64 bytes as E4M3, or 2 blocks of 18 bytes, 36 in all, as IQ4_NL.
    part.row_bytes   = part.type == DADE_TYPE_I8 ? uint64_t(ne[0]) : uint64_t(ne[0] / 32 * 18);
    part.data_offset = uint64_t(gguf_get_data_offset(ctx) + gguf_get_tensor_offset(ctx, tid));
    part.scale       = 1.0f;
    if (part.type == DADE_TYPE_I8) {
        const int64_t k = gguf_find_key(ctx, "qwen4exp.ple_e4m3_scale");
        if (k < 0 || gguf_get_kv_type(ctx, k) != GGUF_TYPE_FLOAT32) {
            return "PLE part is E4M3 (I8) and has no f32 qwen4exp.ple_e4m3_scale: " + p;
        }
        part.scale = gguf_get_val_f32(ctx, k);
        // Refuses NaN, infinities, zero and negative scales.
        if (!std::isfinite(part.scale) || !(part.scale > 0.0f)) {
            return "PLE part has a bad qwen4exp.ple_e4m3_scale: " + p;
        }
    }
    // Everything needed has been copied into part by now; ne points into this context and must not
    // be read after it.
    hold.reset();

    part.fd = open(path, O_RDONLY | O_CLOEXEC);
    if (part.fd < 0) {
        return "PLE part could not be opened: " + p;
    }
    // Every declared row must be in the file: a truncated part fails here,
    // not in the middle of a run.
    struct stat fsb;
    // Asked of the open descriptor, so the answer is about the very file the gather will read.
    const bool  regular = fstat(part.fd, &fsb) == 0 && S_ISREG(fsb.st_mode);
    // The division comes first so that the sum and product after it cannot wrap. With data at 4096
    // and 10 rows of 36 bytes, the file must have at least 4456 bytes.
    const bool  whole   = regular && part.rows <= (UINT64_MAX - part.data_offset) / part.row_bytes &&
                       part.data_offset + part.rows * part.row_bytes <= uint64_t(fsb.st_size);
    if (!whole) {
        // The caller does not close a part that came back with an error, so the descriptor has to
        // be released here.
        close(part.fd);
        part.fd = -1;
        return regular ? "PLE part is shorter than its rows: " + p : "PLE part is not a regular file: " + p;
    }
    return {};
}

} // namespace

// Looks the byte up in a table built on first use: one sign bit, four exponent bits with bias 7,
// three mantissa bits. 0x41 has e = 8 and m = 1, giving 1.125 x 2 = 2.25.
float qwen4exp_e4m3_value(uint8_t b) {
    static const std::vector<float> table = [] {
        std::vector<float> t(256);
        for (int i = 0; i < 256; ++i) {
            const int e = (i >> 3) & 15, m = i & 7;
            float     v = 0.0f;
            if ((i & 127) != 127) {
                // A zero exponent has no implied leading one and uses 2^-6, the power of e = 1, so
                // the values run on evenly: 0x07 is 0.875 x 2^-6 and 0x08 is 1.0 x 2^-6.
                v = e > 0 ? std::ldexp(1.0f + float(m) / 8.0f, e - 7) : std::ldexp(float(m) / 8.0f, -6);
            }
            t[size_t(i)] = i >= 128 ? -v : v;
        }
        return t;
    }();
    return table[b];
}

bool qwen4exp_ple_mounted(const rodiv_model * model) {
    const auto it = g_qwen4exp_ple.find(model);
    return it != g_qwen4exp_ple.end() && !it->second.parts.empty();
}

// Rows are written one by one, so a throw midway leaves the earlier rows in out and the previous
// gather time in place.
void qwen4exp_ple_gather(const rodiv_model * model, const int32_t * idx, size_t n, float * out) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto it = g_qwen4exp_ple.find(model);
    if (it == g_qwen4exp_ple.end()) {
        throw std::runtime_error("PLE row is outside the mounted parts");
    }
    qwen4exp_ple_table & t = it->second;
    const int64_t        W = t.width;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t            v    = uint64_t(int64_t(idx[i]));
        const qwen4exp_ple_part * part = nullptr;
        // A negative index would turn into a huge unsigned row, so it skips the search and ends in
        // the same error as a row past the last part.
        if (idx[i] >= 0) {
            for (const qwen4exp_ple_part & p : t.parts) {
                if (p.first_row <= v && v < p.first_row + p.rows) {
                    part = &p;
                    break;
                }
            }
        }
        if (part == nullptr) {
            throw std::runtime_error("PLE row is outside the mounted parts");
        }
        // All parts share type and width, hence one row size; after the first row the buffer keeps
        // its length.
        t.buf.resize(size_t(part->row_bytes));
        // For a second part starting at global row 100, with 36-byte rows and data at 4096, row
        // 120 is read at 4096 + 20 x 36 = 4816.
        const off_t   at  = off_t(part->data_offset + (v - part->first_row) * part->row_bytes);
        const ssize_t got = pread(part->fd, t.buf.data(), t.buf.size(), at);
        // Catches a short read as well as the -1 of a failed one.
        if (got != ssize_t(t.buf.size())) {
            throw std::runtime_error("PLE pread failed");
        }
        float * row = out + i * size_t(W);
        if (part->type == DADE_TYPE_I8) {
            for (int64_t j = 0; j < W; ++j) {
                row[j] = qwen4exp_e4m3_value(t.buf[size_t(j)]) * part->scale;
            }
        } else {
            // Decodes whole blocks, which the mount's multiple-of-32 check on the width
            // guarantees.
            dade_get_type_traits(DADE_TYPE_IQ4_NL)->to_float(t.buf.data(), row, W);
        }
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
    t.gather_ms   = double(ns.count()) / 1e6;
}

void qwen4exp_ple_hash(const rodiv_qwen4exp_ple & p, int32_t cur, const int32_t * prev, int32_t * rows) {
    const uint32_t N = p.n_gram;
    // Eight slots are enough because loading refuses an n-gram size above 8.
    uint64_t       w[8];
    w[0]      = uint64_t(int64_t(cur));
    bool ended = false;
    for (uint32_t k = 1; k < N; ++k) {
        // Walks prev from its newest entry back: for N = 4, k = 1 reads prev[2] and k = 3 reads
        // prev[0].
        const int32_t t = prev[N - 1 - k];
        // Once set, ended stays set, so nothing older than a boundary reaches the hash. With N = 4
        // and prev = {5, eos, 9}, w becomes {cur, 9, eos, eos}.
        ended           = ended || t < 0 || uint32_t(t) == p.eos_token;
        w[k]            = ended ? uint64_t(p.eos_token) : uint64_t(int64_t(t));
    }
    for (uint32_t n = 2; n <= N; ++n) {
        uint64_t h = 0;
        for (uint32_t m = 0; m < n; ++m) {
            // The product wraps modulo 2^64 by design of unsigned arithmetic; a narrower type
            // would select other rows.
            h ^= w[m] * p.multipliers[m];
        }
        for (uint32_t j = 0; j < p.per_gram; ++j) {
            // Heads are grouped by n-gram length: with N = 3 and per_gram = 4, pairs fill rows 0
            // to 3 and triples rows 4 to 7.
            const uint32_t k = (n - 2) * p.per_gram + j;
            // Heads of one length share h and differ by size and offset. For h = 1000003, size
            // 1000 and offset 5000 the row is 5003. Loading ensures a nonzero size and a result
            // within int32.
            rows[k]          = int32_t(h % uint64_t(p.sizes[k]) + uint64_t(p.offsets[k]));
        }
    }
}

extern "C" {

int rodiv_qwen4exp_set_ple_paths(const rodiv_model * model, const char * const * paths, int n) {
    g_qwen4exp_ple_error.clear();
    if (n < 0 || model == nullptr || (n > 0 && paths == nullptr)) {
        g_qwen4exp_ple_error = "PLE paths are missing";
        return -1;
    }
    qwen4exp_ple_table & t = g_qwen4exp_ple[model];
    qwen4exp_close_parts(t);
    t.width = 0;
    if (n == 0) {
        qwen4exp_drop(model);
        return 0;
    }
    // Dropping the entry closes the parts kept so far and leaves t dangling, so a caller must
    // return at once.
    auto fail = [&](const std::string & text) {
        g_qwen4exp_ple_error = text;
        qwen4exp_drop(model);
        return -1;
    };
    uint64_t total = 0;
    for (int i = 0; i < n; ++i) {
        qwen4exp_ple_part part;
        int64_t           ne0 = 0;
        std::string       err = qwen4exp_open_part(paths[i], part, ne0);
        if (!err.empty()) {
            return fail(err);
        }
        if (!t.parts.empty() && (part.type != t.parts[0].type || part.scale != t.parts[0].scale)) {
            // This part is not in the table yet, so dropping the entry would not close it.
            close(part.fd);
            return fail(std::string("PLE parts disagree on the row format or the E4M3 scale: ") + paths[i]);
        }
        if (!t.parts.empty() && ne0 != t.width) {
            close(part.fd);
            return fail("PLE parts disagree on the head dimension");
        }
        t.width        = ne0;
        // Parts of 100 and 50 rows get first rows 0 and 100, and total ends at 150.
        part.first_row = total;
        total += part.rows;
        t.parts.push_back(part);
    }
    const rodiv_model_qwen4exp * q      = qwen4exp_of(model);
    const uint32_t               H      = q != nullptr ? q->ple.n_head : 0;
    const uint32_t               W      = q != nullptr ? q->ple.width : 0;
    const int64_t                needed = q != nullptr ? q->ple.rows_needed() : 0;
    // A model of another architecture has H = 0 and is refused here. Surplus rows are accepted,
    // missing ones are not.
    if (H == 0 || t.width != int64_t(W) || total < uint64_t(needed)) {
        return fail(format("PLE parts hold %lld rows of width %lld; this model's %u heads need %lld rows of width %u",
                           (long long) total, (long long) t.width, H, (long long) needed, W));
    }
    return 0;
}

bool rodiv_qwen4exp_ple_unsourced(const rodiv_model * model) {
    const rodiv_model_qwen4exp * q = qwen4exp_of(model);
    if (q == nullptr || q->per_layer_tok_embd != nullptr) {
        return false;
    }
    if (qwen4exp_ple_mounted(model) || q->q4_layers.empty()) {
        return false;
    }
    const uint32_t n = std::min<uint32_t>(q->hparams.n_layer_all, uint32_t(q->q4_layers.size()));
    for (uint32_t il = 0; il < n; ++il) {
        // The key tensor exists just where this stage created the block's PLE tensors, so a later
        // stage that merely holds the layer is not reported.
        if (q->hparams.is_ple(il) && q->q4_layers[il].ple_key != nullptr) {
            return true;
        }
    }
    return false;
}

// The returned text lives in a per-thread string and holds until the same thread finds another
// error.
const char * rodiv_qwen4exp_latent_group_error(const rodiv_model * model) {
    thread_local std::string text;
    const rodiv_model_qwen4exp * q = qwen4exp_of(model);
    if (q == nullptr || q->hparams.expert_latent_length == 0) {
        return nullptr;
    }
    for (size_t il = 0; il < q->q4_layers.size() && il < q->layers.size(); ++il) {
        const dade_tensor * grp = q->q4_layers[il].ffn_latent_group;
        const dade_tensor * up  = q->layers[il].ffn_latent_up;
        // Without a buffer there are no group values to read yet.
        if (grp == nullptr || up == nullptr || grp->buffer == nullptr) {
            continue;
        }
        const int64_t        G = up->ne[2];
        std::vector<int32_t> g(size_t(dade_nelements(grp)));
        dade_backend_tensor_get(grp, g.data(), 0, g.size() * sizeof(int32_t));
        for (size_t j = 0; j < g.size(); ++j) {
            // With G = 4, groups 0 to 3 pass and 4 is reported.
            if (g[j] < 0 || g[j] >= G) {
                text = format("layer %zu: expert %zu is in group %d, outside [0, %lld)", il, j, g[j], (long long) G);
                return text.c_str();
            }
        }
    }
    return nullptr;
}

void rodiv_qwen4exp_clear_ple(const rodiv_model * model) { qwen4exp_drop(model); }

// One text for the whole process, not per model; the next mount call changes it.
const char * rodiv_qwen4exp_ple_error(void) { return g_qwen4exp_ple_error.c_str(); }

double rodiv_qwen4exp_ple_gather_ms(const rodiv_model * model) {
    const auto it = g_qwen4exp_ple.find(model);
    return it == g_qwen4exp_ple.end() ? 0.0 : it->second.gather_ms;
}

} // extern "C"
