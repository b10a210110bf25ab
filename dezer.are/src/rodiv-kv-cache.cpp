// The key/value cache: construction (layer filtering, reuse and sharing,
// one context and buffer per buffer type), the Hadamard rotation of
// quantized caches, the sequence operations on the cells, and the trial
// placement of micro-batches.
//
// The trial placement writes each micro-batch into its cells so the next
// one sees them taken, and keeps an undo record of every cell it touched;
// the records are played back last-first, so after prepare the cells and
// heads are exactly as before, positions purged on the way included.
#include "rodiv-kv-cache.h"

#include "dade-backend.h"
#include "dade-ops-basic.h"
#include "dade.h"
#include "rodiv-batch.h"
#include "rodiv-graph.h"
#include "rodiv-impl.h"
#include "rodiv-model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

// Doubles as the open upper end of a position range. Ranges are half-open, so the value itself
// falls outside a range that ends on it.
constexpr rodiv_pos k_pos_max = std::numeric_limits<rodiv_pos>::max();

// Turns the callers' "negative means open" convention into a plain half-open range [p0, p1): (-1,
// -1) becomes [0, k_pos_max) and (5, -1) becomes [5, k_pos_max). Non-negative bounds pass through
// unchanged, so an empty or reversed range stays that way and callers must cope with it.
void normalize_range(rodiv_pos & p0, rodiv_pos & p1) {
    if (p0 < 0) {
        p0 = 0;
    }
    if (p1 < 0) {
        p1 = k_pos_max;
    }
}

// Rounds up to a multiple of 256 with a floor of 256, then caps at the stream size: 300 gives 512,
// 0 gives 256, and 300 under a cap of 400 gives 400. Rounding lets the width of the graph views
// stay the same over many small batches. The cap comes last, so the result is not a multiple of
// 256 when the stream size is not.
uint32_t round_kv(uint32_t n, uint32_t cap) {
    uint32_t r = std::max<uint32_t>(256, (n + 255) / 256 * 256);
    return std::min(r, cap);
}

}  // namespace

// -- slot_info --

uint32_t rodiv_kv_cache::slot_info::size() const {
    // The count is per stream and is read from the first list alone, so every stream of a slot
    // must hold the same number of cells. The total number of tokens is size() times the number of
    // streams, which set_input_k_idxs asserts.
    DADE_ASSERT(idxs.size() == strm.size());
    DADE_ASSERT(!idxs.empty());
    return (uint32_t) idxs[0].size();
}

// Only meaningful for a slot in a single stream. It is the first cell taken, and since find_slot
// may wrap round or skip cells, the others need not follow it directly.
uint32_t rodiv_kv_cache::slot_info::head() const {
    DADE_ASSERT(idxs.size() == 1);
    DADE_ASSERT(!idxs[0].empty());
    return idxs[0][0];
}

// -- construction --

rodiv_kv_cache::rodiv_kv_cache(const rodiv_model & model, bool no_alloc, const rodiv_hparams & hparams,
                               dade_type type_k, dade_type type_v, bool v_trans, bool offload, bool unified,
                               uint32_t kv_size, uint32_t n_seq_max, uint32_t n_swa, rodiv_swa_type swa_type,
                               rodiv_memory_i * other, const layer_filter_cb & filter, const layer_reuse_cb & reuse,
                               const layer_share_cb & share, const char * prefix, bool rope_indexer) :
    model(model),
    hparams(hparams),
    v_trans(v_trans),
    n_seq_max(n_seq_max),
    n_stream(unified ? 1 : n_seq_max),
    n_swa(n_swa),
    rope_indexer(rope_indexer),
    rot_bufs(no_alloc),
    swa_type(swa_type),
    kv_bufs(no_alloc),
    other(other) {
    if (swa_type == RODIV_SWA_TYPE_CHUNKED && n_swa == 0) {
        // A chunk of zero positions would divide by zero in every window test.
        throw std::runtime_error("rodiv_kv_cache: a chunked attention window needs a size above 0");
    }

    rodiv_kv_cache * src = nullptr;
    if (other) {
        // The interface pointer is kept in other for forwarding calls, but sharing cells, layers
        // and rotation sizes needs the concrete class, so any other kind of memory is refused
        // here.
        src = dynamic_cast<rodiv_kv_cache *>(other);
        if (src == nullptr) {
            throw std::runtime_error("rodiv_kv_cache: the shared source memory is not a KV cache");
        }
        // The pointer is shared, not the contents copied: both caches look at the same cells from
        // now on. That is why the methods below that change cells return early when other is set;
        // otherwise each change would be applied twice.
        cells = src->cells;
        if (src->n_stream != n_stream) {
            throw std::runtime_error(format("rodiv_kv_cache: the shared source cache has %u streams, this cache needs %u",
                                            src->n_stream, n_stream));
        }
        // A row of a K or V tensor belongs to the cell of the same number, so the tensors made
        // below must have exactly as many rows as the source has cells. The requested size gives
        // way rather than the source's.
        const uint32_t n = src->get_size();
        if (n != kv_size) {
            RODIV_LOG_WARN("%s: kv_size = %u overridden to %u to match the shared source cache\n", "rodiv_kv_cache",
                           kv_size, n);
            kv_size = n;
        }
    } else {
        cells = std::make_shared<std::vector<rodiv_kv_cells>>();
    }

    DADE_ASSERT(n_stream == 1 || n_stream == n_seq_max);

    // One search start per stream. These belong to this cache even when the cells are shared with
    // a source.
    heads.assign(n_stream, 0);
    rows_used.assign(n_stream, 0);
    if (!src) {
        // The source's cells are taken as they are: resizing them would wipe
        // the sequences the source holds.
        cells->resize(n_stream);
        for (auto & c : *cells) {
            c.resize(kv_size);
        }
    }

    // With one stream, all RODIV_MAX_SEQ ids map to stream 0. With several, the table shrinks to
    // n_stream entries and maps each id to itself, so the range asserts in the sequence operations
    // then reject any id that has no stream of its own.
    seq_to_stream.assign(RODIV_MAX_SEQ, 0);
    if (n_stream >= 2) {
        seq_to_stream.resize(n_stream);
        for (uint32_t s = 0; s < n_stream; ++s) {
            seq_to_stream[s] = s;
        }
    }

    if (v_trans && hparams.is_n_embd_v_gqa_variable()) {
        RODIV_LOG_WARN("%s: the V embeddings have different sizes across layers and FA is not enabled - padding V cache to %d\n",
                       "rodiv_kv_cache", (int) hparams.n_embd_v_gqa_max());
    }

    // Room for tensor headers only: each layer needs one K and one V tensor plus a view of each
    // per stream. With 4 streams that makes 2 * (1 + 4) = 10 headers a layer. Anyone adding a
    // tensor per layer must raise this count.
    rodiv_memory_ctx_map ctx_map(size_t(2u * (1 + n_stream) * hparams.n_layer_all * dade_tensor_overhead()));
    auto ctx_for = [&](dade_backend_buffer_type_t buft) {
        dade_context * ctx = ctx_map.get(buft);
        if (!ctx) {
            throw std::runtime_error("failed to create dade context for kv cache");
        }
        return ctx;
    };

    const bool mla = hparams.is_mla();

    // Layers can be left out here by the model or by the filter, so a layer's index in the layers
    // list may differ from its number. With layer 0 filtered out, layer 1 sits at index 0;
    // look-ups therefore go through map_layer_ids.
    for (uint32_t il = 0; il < hparams.n_layer_all; ++il) {
        if (!hparams.has_kv(il)) {
            RODIV_LOG_DEBUG("%s: layer %3d: does not have KV cache\n", "rodiv_kv_cache", il);
            continue;
        }
        if (filter && !filter((int32_t) il)) {
            RODIV_LOG_DEBUG("%s: layer %3d: filtered\n", "rodiv_kv_cache", il);
            continue;
        }
        // A negative answer from share means the layer is not shared and gets tensors of its own
        // below, even in a cache that has a source.
        if (share && src) {
            const int32_t il_src = share((int32_t) il);
            if (il_src >= 0) {
                auto it = src->map_layer_ids.find(il_src);
                if (it == src->map_layer_ids.end()) {
                    throw std::runtime_error(format("rodiv_kv_cache: layer %d shares layer %d, which the source cache does not hold",
                                                    (int) il, il_src));
                }
                const kv_layer & sl = src->layers[it->second];
                RODIV_LOG_WARN("%s: layer %3d: sharing with layer %d. k = %p, v = %p\n", "rodiv_kv_cache", il, il_src,
                               sl.k ? sl.k->data : nullptr, sl.v ? sl.v->data : nullptr);
                map_layer_ids[(int32_t) il] = (int32_t) layers.size();
                // The copy holds the source's tensor pointers, so both layers read and write the
                // same memory and nothing is allocated. Only the layer number changes. The source
                // must outlive this cache for those pointers to stay valid.
                kv_layer copy = sl;
                copy.il       = (int32_t) il;
                layers.push_back(copy);
                continue;
            }
        }

        // Folds the head widths of all layers into one number: 0 while no layer has been seen, the
        // common width while they agree, and -1 for good once two differ. Widths 64, 64, 128 end
        // as -1, and a later 64 does not bring it back. The rotation rules below read a value
        // above 0 as "uniform".
        auto update_head = [](int32_t & all, int32_t h) {
            if (all == 0) {
                all = h;
            } else if (all > 0 && all != h) {
                all = -1;
            }
        };
        update_head(n_embd_head_k_all, (int32_t) hparams.n_embd_head_k_l(il));
        if (!mla) {
            update_head(n_embd_head_v_all, (int32_t) hparams.n_embd_head_v_l(il));
        }

        const uint32_t n_embd_k_gqa = hparams.n_embd_k_gqa(il);
        // A transposed V cache is padded to the widest layer because one index tensor serves the
        // layers: set_input_v_idxs lays out its indices for that width, and cpy_v pads narrower
        // rows with zeros to match.
        const uint32_t n_embd_v     = v_trans ? hparams.n_embd_v_gqa_max() : hparams.n_embd_v_gqa(il);

        const char *                     dev_name = nullptr;
        const dade_backend_buffer_type_t buft     = model.cache_buft_layer((int) il, offload, &dev_name);
        RODIV_LOG_DEBUG("%s: layer %3d: dev = %s\n", "rodiv_kv_cache", il, dev_name);

        dade_context * ctx = ctx_for(buft);

        kv_layer l;
        l.il = (int32_t) il;
        // Dimensions are channels, cells, streams. Stream s therefore starts s * nb[2] bytes in,
        // and a flat row number is stream * kv_size + cell, which set_input_k_idxs relies on.
        l.k  = dade_new_tensor_3d(ctx, type_k, n_embd_k_gqa, kv_size, n_stream);
        dade_format_name(l.k, "cache_%sk_l%d", prefix, (int) il);
        // With MLA the layer has no V tensor and l.v stays null. Code that walks the layers has to
        // test it, as size_v_bytes and init_rotation do.
        if (!mla) {
            l.v = dade_new_tensor_3d(ctx, type_v, n_embd_v, kv_size, n_stream);
            dade_format_name(l.v, "cache_%sv_l%d", prefix, (int) il);
        }
        if (il < model.layers.size()) {
            l.k_scale = model.layers[il].k_cache_scale;
            l.v_scale = model.layers[il].v_cache_scale;
        }
        for (uint32_t s = 0; s < n_stream; ++s) {
            // One view per stream over the shared tensor, made once so that update() can copy a
            // whole stream to another by tensor copy. The V list gets a null entry when there is
            // no V, which keeps both lists indexable by stream.
            l.k_streams.push_back(dade_view_2d(ctx, l.k, n_embd_k_gqa, kv_size, l.k->nb[1], s * l.k->nb[2]));
            l.v_streams.push_back(l.v ? dade_view_2d(ctx, l.v, n_embd_v, kv_size, l.v->nb[1], s * l.v->nb[2]) : nullptr);
        }

        map_layer_ids[(int32_t) il] = (int32_t) layers.size();
        layers.push_back(l);
    }

    // Runs after the main loop because a layer can only reuse one that is already in the map.
    // Reuse adds a map entry and nothing else: the list of layers does not grow, so get_layer_ids
    // and the size sums do not count the layer a second time.
    if (reuse) {
        RODIV_LOG_DEBUG("%s: reusing layers:\n", "rodiv_kv_cache");
        for (uint32_t il = 0; il < hparams.n_layer_all; ++il) {
            const int32_t il_reuse = reuse((int32_t) il);
            if (il_reuse < 0) {
                RODIV_LOG_DEBUG("%s: - layer %3d: no reuse\n", "rodiv_kv_cache", il);
                continue;
            }
            if (filter && !filter((int32_t) il)) {
                RODIV_LOG_DEBUG("%s: - layer %3d: filtered\n", "rodiv_kv_cache", il);
                continue;
            }
            // The filter was asked about the reusing layer, not about the one it points to. If the
            // target was itself filtered out or has no cache, there is nothing to point at and the
            // program stops here.
            DADE_ASSERT(map_layer_ids.find(il_reuse) != map_layer_ids.end());
            map_layer_ids[(int32_t) il] = map_layer_ids[il_reuse];
            RODIV_LOG_DEBUG("%s: - layer %3d: reuse layer %d, is_swa = %d\n", "rodiv_kv_cache", il, il_reuse,
                            hparams.is_swa(il) ? 1 : 0);
        }
    }

    // Ownership of each context passes to kv_bufs together with the buffer that backs it. Up to
    // this point the new tensors have no storage, so everything that reads t->buffer,
    // init_rotation above all, has to come later.
    for (auto & [buft, ctx] : ctx_map.ctxs) {
        dade_backend_buffer_t buf = kv_bufs.emplace(std::move(ctx), buft, "kv cache");
        RODIV_LOG_INFO("%s: %10s KV buffer size = %8.2f MiB\n", "rodiv_kv_cache", dade_backend_buffer_name(buf),
                       dade_backend_buffer_get_size(buf) / 1024.0 / 1024.0);
    }

    {
        const size_t k_bytes = size_k_bytes();
        const size_t v_bytes = size_v_bytes();
        RODIV_LOG_INFO("%s: size = %7.2f MiB (%6u cells, %3d layers, %2u/%u seqs), K (%s): %7.2f MiB, V (%s): %7.2f MiB\n",
                       "rodiv_kv_cache", (k_bytes + v_bytes) / (1024.0f * 1024.0f), kv_size, (int) layers.size(),
                       n_seq_max, n_stream, dade_type_name(type_k), k_bytes / (1024.0f * 1024.0f),
                       dade_type_name(type_v), v_bytes / (1024.0f * 1024.0f));
    }

    // Rotation block sizes.
    if (src) {
        // Block sizes are taken over rather than worked out again: shared layers hold data that
        // was stored under the source's rotation, and another block size could not undo it.
        n_rot_k           = src->n_rot_k;
        n_rot_v           = src->n_rot_v;
        n_embd_head_k_all = src->n_embd_head_k_all;
        n_embd_head_v_all = src->n_embd_head_v_all;
    } else {
        bool disabled = false;
        if (!model.attn_rot) {
            disabled = true;
            RODIV_LOG_INFO("%s: attention rotation force disabled (%s)\n", "rodiv_kv_cache", "rodiv_model_set_attn_rot");
        } else if (const char * e = getenv("RODIV_ATTN_ROT_DISABLE"); e && atoi(e) != 0) {
            disabled = true;
            RODIV_LOG_INFO("%s: attention rotation force disabled (%s)\n", "rodiv_kv_cache", "RODIV_ATTN_ROT_DISABLE");
        }
        // Two separate ways to get a K rotation. The first needs a quantized type and one head
        // width, a multiple of 64, across the layers, and can be switched off. The second, for the
        // indexer head size, heeds neither the switch nor the type, so a plain float cache can be
        // rotated too.
        const bool want_k = (!disabled && n_embd_head_k_all > 0 && dade_is_quantized(type_k) &&
                             hparams.n_embd_head_k_l(0) % 64 == 0) ||
                            (model.lid_k_hdmd() && hparams.n_embd_head_k_l(0) == hparams.indexer_head_size);
        const bool want_v = !disabled && n_embd_head_v_all > 0 && dade_is_quantized(type_v) &&
                            hparams.n_embd_head_v_l(0) % 64 == 0;
        if (want_k) {
            // The indexer rule can pick a head that is not a multiple of 64;
            // its blocks are then the largest power of two dividing the head,
            // so no block straddles two heads.
            const int32_t w = n_embd_head_k_all > 0 ? n_embd_head_k_all : (int32_t) hparams.n_embd_head_k_l(0);
            // Grows the block to the largest 64 * 2^k that divides the head width. For 256 the
            // tests against 128 and 256 pass and the one against 512 fails, giving 256; for 192
            // the test against 128 fails at once, giving 64. When widths differ between layers the
            // loop does not run and 64 stays.
            uint32_t      d = 64;
            if (w % 64 == 0) {
                while (n_embd_head_k_all > 0 && n_embd_head_k_all % (2 * d) == 0) {
                    d *= 2;
                }
            } else if (w > 0 && w % 2 == 0) {
                // Keeps only the lowest set bit, the largest power of two dividing w: 48 is 110000
                // in binary and gives 16, so three blocks fill one head. An odd width would give
                // blocks of 1, which rotate nothing, hence the refusal below.
                d = (uint32_t) (w & -w);
            } else {
                throw std::runtime_error(
                    format("rodiv_kv_cache: the indexer key rotation needs an even head width, the cache has %d", w));
            }
            n_rot_k = d;
        }
        if (want_v) {
            // V blocks stay at 64 whatever the head width; they are not grown the way the K blocks
            // are.
            n_rot_v = 64;
        }
    }
    RODIV_LOG_INFO("%s: n_rot_k = %u, n_embd_head_k_all = %d\n", "rodiv_kv_cache", n_rot_k, n_embd_head_k_all);
    RODIV_LOG_INFO("%s: n_rot_v = %u, n_embd_head_v_all = %d\n", "rodiv_kv_cache", n_rot_v, n_embd_head_v_all);
    // Prepares a matrix for every power-of-two size from 64 up to the widest head, then adds the
    // sizes in use if the first loop missed them. That happens for an indexer block below 64, such
    // as 16, or when widths differ and n_max is -1, so that the first loop adds nothing.
    if (n_rot_k != 0 || n_rot_v != 0) {
        const int64_t n_max = std::max(n_embd_head_k_all, n_embd_head_v_all);
        for (int64_t n = 64; n <= n_max; n *= 2) {
            rot_matrices[n] = hadamard(n);
        }
        for (uint32_t n : { n_rot_k, n_rot_v }) {
            if (n != 0 && rot_matrices.count(n) == 0) {
                rot_matrices[n] = hadamard(n);
            }
        }
    }
    // Must follow the allocation of the K and V buffers, whose buffer types it reads, and the
    // filling of rot_matrices, whose entries it uploads.
    init_rotation(prefix);

    // Levels are read once, here. find_slot logs a summary per stream above 0 and the full cell
    // maps at 3 and up, or at 2 when the cache has an attention window.
    const char * dbg = getenv("RODIV_KV_CACHE_DEBUG");
    debug            = dbg ? atoi(dbg) : 0;
}

rodiv_kv_cache::~rodiv_kv_cache() = default;

// Builds an n by n Hadamard matrix row by row, scaled so that it is orthonormal. It is also
// symmetric, hence its own inverse, so one tensor serves for both rotating and undoing. For n = 2
// every entry is 0.7071, the last one negative. n must be a power of two: with n = 3 the pass for
// x = 2 would write to row 3, past the end.
std::vector<float> rodiv_kv_cache::hadamard(int64_t n) {
    std::vector<float> h((size_t) (n * n), 0.0f);
    h[0] = 1.0f / std::sqrt((float) n);
    // Each pass doubles the finished block: the x by x corner is copied to its right and below it,
    // and negated on the diagonal. After the pass for x = 1 the corner is 2 by 2, after x = 2 it
    // is 4 by 4, and so on up to n.
    for (int64_t x = 1; x < n; x *= 2) {
        for (int64_t r = 0; r < x; ++r) {
            for (int64_t c = 0; c < x; ++c) {
                const float v         = h[r * n + c];
                h[r * n + c + x]       = v;
                h[(r + x) * n + c]     = v;
                h[(r + x) * n + c + x] = -v;
            }
        }
    }
    return h;
}

// Gives each layer its own rotation tensors, placed in the same buffer type as the cache tensor
// they act on, so the multiplication finds both operands together. The steps are declare,
// allocate, then upload, since a tensor has no storage to write to before its context is given a
// buffer.
void rodiv_kv_cache::init_rotation(const char * prefix) {
    if (n_rot_k == 0 && n_rot_v == 0) {
        return;
    }
    std::map<dade_backend_buffer_type_t, rodiv_memory_bufs::context_ptr> ctx_map;
    for (auto & l : layers) {
        for (int kv = 0; kv < 2; ++kv) {
            const uint32_t n = kv == 0 ? n_rot_k : n_rot_v;
            dade_tensor *  t = kv == 0 ? l.k : l.v;
            if (n == 0 || t == nullptr) {
                continue;
            }
            dade_backend_buffer_type_t buft = dade_backend_buffer_get_type(t->buffer);
            auto it = ctx_map.find(buft);
            if (it == ctx_map.end()) {
                // Sized for the worst case, in which all layers share one buffer type and each
                // needs a K and a V matrix, so no context runs out of headers.
                dade_init_params params = { 2 * layers.size() * dade_tensor_overhead(), nullptr, true };
                dade_context * ctx = dade_init(params);
                if (!ctx) {
                    throw std::runtime_error("failed to create dade context for rotation matrices");
                }
                it = ctx_map.emplace(buft, rodiv_memory_bufs::context_ptr(ctx)).first;
            }
            dade_tensor * rot = dade_new_tensor_2d(it->second.get(), DADE_TYPE_F32, n, n);
            dade_format_name(rot, "cache_%s%s_rot_l%d", prefix, kv == 0 ? "k" : "v", (int) l.il);
            (kv == 0 ? l.k_rot : l.v_rot) = rot;
        }
    }
    for (auto & [buft, ctx] : ctx_map) {
        dade_backend_buffer_t buf = rot_bufs.emplace(std::move(ctx), buft, "rotation matrices");
        dade_backend_buffer_set_usage(buf, DADE_BACKEND_BUFFER_USAGE_WEIGHTS);
        RODIV_LOG_INFO("%s: %10s rotation buffer size = %8.2f MiB\n", "init_rotation", dade_backend_buffer_name(buf),
                       dade_backend_buffer_get_size(buf) / 1024.0 / 1024.0);
    }
    // In this mode the matrices are only declared, for working out sizes; their contents are not
    // uploaded.
    if (rot_bufs.no_alloc) {
        return;
    }
    // Layers shared with a source appear in the list too and carry rotation
    // tensors of their own; layers reused by another are not repeated.
    for (auto & l : layers) {
        for (dade_tensor * rot : { l.k_rot, l.v_rot }) {
            if (rot) {
                // Looked up by the tensor's own width. at() throws if the constructor prepared no
                // matrix of that size instead of uploading something of the wrong length.
                const auto & m = rot_matrices.at(rot->ne[0]);
                dade_backend_tensor_set(rot, m.data(), 0, dade_nbytes(rot));
            }
        }
    }
}

// -- accessors --

uint32_t rodiv_kv_cache::get_size() const { return cells_of(seq_to_stream[0]).size(); }

// The first layer answers for the whole cache, as layers made here all get the same type. A cache
// whose filter left no layers has no type to report and throws.
dade_type rodiv_kv_cache::type_k() const {
    if (layers.empty()) {
        throw std::runtime_error("rodiv_kv_cache: type_k asked of a cache without layers");
    }
    return layers[0].k->type;
}

dade_type rodiv_kv_cache::type_v() const {
    if (layers.empty() || layers[0].v == nullptr) {
        throw std::runtime_error("rodiv_kv_cache: type_v asked of a cache without V tensors");
    }
    return layers[0].v->type;
}

// Adds up the tensors the layers refer to, shared ones included. This can exceed total_size, which
// counts only the buffers this cache allocated itself.
size_t rodiv_kv_cache::size_k_bytes() const {
    size_t n = 0;
    for (const auto & l : layers) {
        n += dade_nbytes(l.k);
    }
    return n;
}

size_t rodiv_kv_cache::size_v_bytes() const {
    size_t n = 0;
    for (const auto & l : layers) {
        n += l.v ? dade_nbytes(l.v) : 0;
    }
    return n;
}

size_t rodiv_kv_cache::total_size() const {
    size_t n = 0;
    for (const auto & e : kv_bufs.entries) {
        n += dade_backend_buffer_get_size(e.second.get());
    }
    return n;
}

std::map<dade_backend_buffer_type_t, size_t> rodiv_kv_cache::memory_breakdown() const {
    auto res = kv_bufs.memory_breakdown();
    rodiv_memory_breakdown_merge(res, rot_bufs.memory_breakdown());
    return res;
}

std::vector<int32_t> rodiv_kv_cache::get_layer_ids() const {
    std::vector<int32_t> res;
    for (const auto & l : layers) {
        res.push_back(l.il);
    }
    return res;
}

// Both storage getters accept reused layer numbers and return the tensor of the layer they point
// to. at() throws for a layer the cache does not hold, and V may be null.
dade_tensor * rodiv_kv_cache::get_k_storage(int32_t il) const { return layers[map_layer_ids.at(il)].k; }
dade_tensor * rodiv_kv_cache::get_v_storage(int32_t il) const { return layers[map_layer_ids.at(il)].v; }

const rodiv_kv_cells & rodiv_kv_cache::get_cells(rodiv_seq_id seq_id) const {
    DADE_ASSERT(seq_id >= 0 && (size_t) seq_id < seq_to_stream.size());
    return cells_of(seq_to_stream[seq_id]);
}

uint32_t rodiv_kv_cache::get_stream(rodiv_seq_id seq_id) const {
    DADE_ASSERT(seq_id >= 0 && (size_t) seq_id < seq_to_stream.size());
    return seq_to_stream[seq_id];
}

// Indexed by layer number, not by position in the layers list. A reused layer reports the tensor
// of the layer it points to; layers without a cache, or without a rotation, stay null.
std::vector<dade_tensor *> rodiv_kv_cache::get_k_rot() const {
    std::vector<dade_tensor *> res(hparams.n_layer_all, nullptr);
    for (const auto & [il, idx] : map_layer_ids) {
        if (il >= 0 && (uint32_t) il < res.size()) {
            res[il] = layers[idx].k_rot;
        }
    }
    return res;
}

std::vector<dade_tensor *> rodiv_kv_cache::get_v_rot() const {
    std::vector<dade_tensor *> res(hparams.n_layer_all, nullptr);
    for (const auto & [il, idx] : map_layer_ids) {
        if (il >= 0 && (uint32_t) il < res.size()) {
            res[il] = layers[idx].v_rot;
        }
    }
    return res;
}

// -- memory interface slots built by later parts of the cache --

rodiv_memory_context_ptr rodiv_kv_cache::init_batch(rodiv_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) {
    std::vector<rodiv_ubatch> ubatches;
    // With several streams the split has to give every sequence of a micro-batch the same number
    // of tokens, one sequence after another, because find_slot divides the tokens evenly over the
    // streams and asserts that order. With a single stream any split will do.
    const bool                all = balloc.split_all(
        [&] {
            if (n_stream == 1) {
                return balloc.split_simple(n_ubatch);
            }
            return embd_all ? balloc.split_seq(n_ubatch) : balloc.split_equal(n_ubatch, true);
        },
        ubatches);
    if (!all) {
        return std::make_unique<rodiv_kv_cache_context>(RODIV_MEMORY_STATUS_FAILED_PREPARE);
    }
    // Only finds the slots; the cells are left as they were. They are taken for real one
    // micro-batch at a time, when the returned context's apply() is called. An empty answer means
    // that at least one micro-batch did not fit, and then none is used.
    auto slots = prepare(ubatches);
    if (slots.empty()) {
        return std::make_unique<rodiv_kv_cache_context>(RODIV_MEMORY_STATUS_FAILED_PREPARE);
    }
    return std::make_unique<rodiv_kv_cache_context>(this, std::move(slots), std::move(ubatches));
}

rodiv_memory_context_ptr rodiv_kv_cache::init_full() { return std::make_unique<rodiv_kv_cache_context>(this); }

// A shift is one number per cell, so it cannot express a move of keys that carry several positions
// each. update() aborts if a shift is pending while this returns false, so callers should ask
// before they move positions.
bool rodiv_kv_cache::get_can_shift() const {
    if (model.arch == LLM_ARCH_STEP35) {
        return false;
    }
    return hparams.n_pos_per_embd() <= 1;
}

// -- sequence operations --

void rodiv_kv_cache::check_seq_id(rodiv_seq_id seq_id) const {
    DADE_ASSERT(seq_id >= 0 && (size_t) seq_id < seq_to_stream.size());
}

void rodiv_kv_cache::clear(bool data) {
    // A cache over a source does not own the cells: resetting them would
    // drop the source's sequences.
    if (!other) {
        for (uint32_t s = 0; s < n_stream; ++s) {
            cells_of(s).reset();
        }
    }
    std::fill(heads.begin(), heads.end(), 0);
    // Without data the tensors keep their old bytes and rows_used keeps its marks, since those
    // rows may still hold something other than zero. The marks go back to 0 only together with the
    // zeroed buffers.
    if (data) {
        for (auto & e : kv_bufs.entries) {
            dade_backend_buffer_clear(e.second.get(), 0);
        }
        std::fill(rows_used.begin(), rows_used.end(), 0);
    }
}

// Removes positions [p0, p1) of one sequence, or of all of them when seq_id is -1. Removal touches
// only the cells, not the tensor rows. A cache over a source reports success and leaves the work
// to the source.
bool rodiv_kv_cache::seq_rm(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1) {
    if (other) {
        return true;
    }
    DADE_ASSERT(seq_id == -1 || (seq_id >= 0 && (size_t) seq_id < seq_to_stream.size()));
    normalize_range(p0, p1);

    if (seq_id >= 0) {
        const uint32_t s  = seq_to_stream[seq_id];
        rodiv_kv_cells & c = cells_of(s);
        uint32_t new_head = c.size();
        const auto & set  = c.seq_pos_set(seq_id);
        // The set is ordered by position and then by cell, so the walk starts at the first pair at
        // or above p0 and stops at p1 without scanning the whole stream. Cell numbers arrive in no
        // particular order, hence the comparison that keeps the lowest one.
        for (auto it = set.lower_bound({ p0, 0 }); it != set.end() && it->first < p1;) {
            const uint32_t i = it->second;
            ++it;  // the cell's pair goes away below
            if (c.seq_rm(i, seq_id) && i < new_head) {
                new_head = i;
            }
        }
        // The head only moves back here, to the lowest freed cell, so that the next search finds
        // the hole. With the head at 40 and cells 12 and 30 freed it becomes 12; with only cell 50
        // freed it stays at 40.
        if (new_head != c.size() && new_head < heads[s]) {
            heads[s] = new_head;
        }
    } else {
        // With no sequence named, a matching cell is cleared outright, whichever and however many
        // sequences hold it. Every stream is visited and adjusts its own head.
        for (uint32_t s = 0; s < n_stream; ++s) {
            rodiv_kv_cells & c = cells_of(s);
            uint32_t new_head = c.size();
            for (uint32_t i = 0; i < c.size(); ++i) {
                if (!c.is_empty(i) && c.cell_pos_in(i, p0, p1)) {
                    c.clear_cell(i);
                    new_head = std::min(new_head, i);
                }
            }
            if (new_head != c.size() && new_head < heads[s]) {
                heads[s] = new_head;
            }
        }
    }
    return true;
}

void rodiv_kv_cache::seq_cp(rodiv_seq_id seq_id_src, rodiv_seq_id seq_id_dst, rodiv_pos p0, rodiv_pos p1) {
    if (other) {
        return;
    }
    DADE_ASSERT(seq_id_src >= 0 && (size_t) seq_id_src < seq_to_stream.size());
    DADE_ASSERT(seq_id_dst >= 0 && (size_t) seq_id_dst < seq_to_stream.size());
    const uint32_t s0 = seq_to_stream[seq_id_src];
    const uint32_t s1 = seq_to_stream[seq_id_dst];

    // Within one stream both sequences can use the same rows, so a copy only adds the second id to
    // the cells; no tensor data moves and no cell is taken.
    if (s0 == s1) {
        if (seq_id_src == seq_id_dst) {
            return;
        }
        normalize_range(p0, p1);
        rodiv_kv_cells & c = cells_of(s0);
        for (uint32_t i = 0; i < c.size(); ++i) {
            if (!c.is_empty(i) && c.cell_pos_in(i, p0, p1) && c.seq_has(i, seq_id_src)) {
                c.cell_seq_add(i, seq_id_dst);
            }
        }
        return;
    }

    const int64_t size    = get_size();
    bool          is_full = true;
    // Between streams only whole buffers can be copied, because the rows are copied as one block.
    // A bound above 0 that falls inside the buffer counts as partial: with 1024 cells, p1 = 500 is
    // refused while p1 = -1 passes.
    if ((p0 > 0 && (int64_t) p0 + 1 < size) || (p1 > 0 && (int64_t) p1 + 1 < size)) {
        is_full = false;
    }
    DADE_ASSERT(is_full && "seq_cp() is only supported for full KV buffers");

    // Only the cells change now; the rows are copied when update() runs. Until then the target's
    // cells describe data its rows do not hold yet, so an update has to come before the next batch
    // reads them.
    pending_copies.src_streams.push_back(s0);
    pending_copies.dst_streams.push_back(s1);

    const rodiv_kv_cells & src = cells_of(s0);
    rodiv_kv_cells &       dst = cells_of(s1);
    // Whatever the target stream held is dropped. Afterwards it holds only the source sequence's
    // cells, at the same cell numbers, which the row-for-row copy of the tensors requires.
    dst.reset();
    for (uint32_t i = 0; i < src.size(); ++i) {
        if (src.is_empty(i) || !src.seq_has(i, seq_id_src)) {
            continue;
        }
        const rodiv_pos p = src.pos_get(i);
        const rodiv_pos d = src.cell_shift(i);
        // The rows copied may still be rotated for an older position, so the pending shift has to
        // come along. The cell is first set to the old position and then moved by d: for a cell
        // stored at 10 and now at 7, d is -3, so it is set to 7 + 3 = 10 and moved back to 7 with
        // a shift of -3. Setting 7 directly would lose the shift and leave the key at the wrong
        // angle.
        dst.cell_pos_set(i, p - d);
        dst.cell_seq_add(i, seq_id_dst);
        if (d != 0) {
            dst.pos_add(i, d);
        }
        dst.cell_ext_set(i, src.cell_ext(i));
    }
    heads[s1] = heads[s0];
}

// Works on the stream of seq_id alone. With one stream this drops all other sequences; with a
// stream per sequence the others live elsewhere and are not touched.
void rodiv_kv_cache::seq_keep(rodiv_seq_id seq_id) {
    if (other) {
        return;
    }
    check_seq_id(seq_id);
    const uint32_t   s = seq_to_stream[seq_id];
    rodiv_kv_cells & c = cells_of(s);
    uint32_t new_head = c.size();
    for (uint32_t i = 0; i < c.size(); ++i) {
        // Cells are visited in ascending order, so the first one reported is already the lowest
        // and no minimum is needed, unlike in seq_rm.
        if (c.seq_keep(i, seq_id) && new_head == c.size()) {
            new_head = i;
        }
    }
    if (new_head != c.size() && new_head < heads[s]) {
        heads[s] = new_head;
    }
}

// Moves positions in the cells and records the move as a shift; the stored keys are turned later,
// by the K shift in update(). A cell has one position whichever sequences hold it, so moving a
// cell shared by two sequences moves it for both.
void rodiv_kv_cache::seq_add(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, rodiv_pos shift) {
    if (other) {
        return;
    }
    check_seq_id(seq_id);
    DADE_ASSERT(hparams.n_pos_per_embd() == 1 && "seq_add() is only supported for n_pos_per_embd() == 1");
    if (shift == 0) {
        return;
    }
    normalize_range(p0, p1);
    if (p0 == p1) {
        return;
    }
    const uint32_t   s = seq_to_stream[seq_id];
    rodiv_kv_cells & c = cells_of(s);
    uint32_t new_head = c.size();
    for (uint32_t i = 0; i < c.size(); ++i) {
        if (!c.is_empty(i) && c.cell_pos_in(i, p0, p1) && c.seq_has(i, seq_id)) {
            if (c.pos_add(i, shift) && new_head == c.size()) {
                new_head = i;
            }
        }
    }
    // Unlike the other operations this one may also move the head forward, to the first cell for
    // which pos_add returned true. When there was none the next search starts again from cell 0.
    heads[s] = new_head != c.size() ? new_head : 0;
}

void rodiv_kv_cache::seq_div(rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, int d) {
    if (other) {
        return;
    }
    check_seq_id(seq_id);
    DADE_ASSERT(hparams.n_pos_per_embd() == 1 && "seq_div() is only supported for n_pos_per_embd() == 1");
    if (d <= 0) {
        // Division by zero or a sign flip would corrupt every position.
        RODIV_LOG_ERROR("%s: divisor %d refused: positions can only be divided by a number above 0\n", "seq_div", d);
        return;
    }
    if (d == 1) {
        return;
    }
    normalize_range(p0, p1);
    if (p0 == p1) {
        return;
    }
    // The head is left alone, since the result of pos_divide is not looked at. As with seq_add, a
    // cell held by several sequences changes for all of them.
    rodiv_kv_cells & c = cells_of(seq_to_stream[seq_id]);
    for (uint32_t i = 0; i < c.size(); ++i) {
        if (!c.is_empty(i) && c.cell_pos_in(i, p0, p1) && c.seq_has(i, seq_id)) {
            c.pos_divide(i, d);
        }
    }
}

// A cache over a source passes the question on, to the memory that manages the sequences. A result
// of -1 means the sequence holds no cells, which apply_ubatch_impl tests for.
rodiv_pos rodiv_kv_cache::seq_pos_min(rodiv_seq_id seq_id) const {
    if (other) {
        return other->seq_pos_min(seq_id);
    }
    check_seq_id(seq_id);
    return cells_of(seq_to_stream[seq_id]).seq_pos_min(seq_id);
}

rodiv_pos rodiv_kv_cache::seq_pos_max(rodiv_seq_id seq_id) const {
    if (other) {
        return other->seq_pos_max(seq_id);
    }
    check_seq_id(seq_id);
    return cells_of(seq_to_stream[seq_id]).seq_pos_max(seq_id);
}

// -- placement --

bool rodiv_kv_cache_is_masked_swa(uint32_t n_swa, rodiv_swa_type swa_type, rodiv_pos p0, rodiv_pos p1) {
    // 64-bit: p1 may be one past the largest 32-bit position.
    const int64_t d = (int64_t) p1 - p0;
    // p0 is the position of a stored cell and p1 the position that looks at it; true means the
    // cell is out of view. find_slot uses the same test to decide which old cells may be
    // overwritten.
    switch (swa_type) {
        case RODIV_SWA_TYPE_STANDARD:
            // The window holds p1 itself and the n_swa - 1 positions before it. With n_swa = 4 and
            // p1 = 10, position 7 is visible (distance 3) and position 6 is masked (distance 4).
            return d >= (int64_t) n_swa;
        case RODIV_SWA_TYPE_CHUNKED: {
            if (n_swa == 0) {
                return false;
            }
            // Positions are grouped in blocks of n_swa, and a token sees back to the start of its
            // own block. With n_swa = 4 and p1 = 10 the block starts at 10 - 2 = 8, so 7 is masked
            // and 8 is not.
            const int64_t chunk_start = (int64_t) p1 - (int64_t) ((uint64_t) (uint32_t) p1 % n_swa);
            return p0 < chunk_start;
        }
        case RODIV_SWA_TYPE_SYMMETRIC: {
            // The window reaches half its size to either side, so later positions can be masked
            // too. The division rounds down: sizes 4 and 5 both reach 2 positions.
            const int64_t h = n_swa / 2;
            return d < -h || d > h;
        }
        case RODIV_SWA_TYPE_NONE:
            break;
    }
    return false;
}

namespace {

// One character per cell: '.' empty, the sequence id when one sequence holds
// the cell, 'M' when several; " *" and a line break after every 256 cells.
std::string cells_map(const rodiv_kv_cells & c) {
    std::string ss;
    for (uint32_t i = 0; i < c.size(); ++i) {
        if (c.is_empty(i)) {
            ss += '.';
        } else if (c.cell_seq_count(i) == 1) {
            ss += std::to_string(c.cell_seq(i));
        } else {
            ss += 'M';
        }
        if (i % 256 == 255) {
            ss += " *\n";
        }
    }
    return ss;
}

// Each cell's position ('.' when empty) right-aligned in 5 characters; " *"
// after every 256 cells and a line break after every 64.
std::string positions_map(const rodiv_kv_cells & c) {
    std::string ss;
    for (uint32_t i = 0; i < c.size(); ++i) {
        const std::string v = c.is_empty(i) ? std::string(".") : std::to_string(c.pos_get(i));
        ss += std::string(v.size() < 5 ? 5 - v.size() : 0, ' ') + v;
        if (i % 256 == 255) {
            ss += " *";
        }
        if (i % 64 == 63) {
            ss += '\n';
        }
    }
    return ss;
}

}  // namespace

// Picks cells for a micro-batch without changing anything. The result has one list per stream
// used, in token order, or is empty when any stream lacks room. apply_ubatch must be given the
// slot before the next search, or that search would offer the same cells again.
rodiv_kv_cache::slot_info rodiv_kv_cache::find_slot(const rodiv_ubatch & ubatch) const {
    if (debug > 0) {
        for (uint32_t s = 0; s < ubatch.n_seqs_unq; ++s) {
            const uint32_t         st = seq_to_stream[ubatch.seq_id_unq[s]];
            const rodiv_kv_cells & c  = cells_of(st);
            RODIV_LOG_DEBUG("%s: stream[%d], n = %5d, used = %5d, head = %5d, size = %5d, n_swa = %5d\n", "find_slot",
                            (int) st, (int) c.used_end(), (int) c.used_count(), (int) heads[st], (int) get_size(),
                            (int) n_swa);
            if (debug > 2 || (debug == 2 && n_swa > 0)) {
                RODIV_LOG_DEBUG("\n%s\n", cells_map(c).c_str());
                RODIV_LOG_DEBUG("\n%s\n", positions_map(c).c_str());
            }
            for (int sq = 0; sq < RODIV_MAX_SEQ; ++sq) {
                if (c.seq_pos_min(sq) >= 0) {
                    RODIV_LOG_DEBUG("%s: stream[%d] min[%d] = %5d, max[%d] = %5d\n", "find_slot", (int) st, sq,
                                    c.seq_pos_min(sq), sq, c.seq_pos_max(sq));
                }
            }
        }
    }

    uint32_t n_tokens = ubatch.n_tokens;
    uint32_t n_sets   = 1;
    // With several streams each sequence of the batch fills its own: 8 tokens of 2 sequences give
    // 2 lists of 4 cells. With one stream all tokens go in a single list, whatever their
    // sequences.
    if (n_stream > 1) {
        DADE_ASSERT(n_tokens % ubatch.n_seqs_unq == 0);
        n_sets   = ubatch.n_seqs_unq;
        n_tokens = n_tokens / n_sets;
    }

    slot_info res;
    res.strm.resize(n_sets);
    res.idxs.resize(n_sets);

    for (uint32_t s = 0; s < n_sets; ++s) {
        const rodiv_seq_id seq_id = ubatch.seq_id_unq[s];
        if (n_stream > 1) {
            // Token s * n_tokens must open the run of sequence s, and belong to it alone. If the
            // batch were ordered otherwise, tokens would land in another sequence's stream.
            DADE_ASSERT(ubatch.n_seq_id[s * n_tokens] == 1);
            DADE_ASSERT(ubatch.seq_id [s*n_tokens][0] == seq_id);
        }
        const uint32_t st = seq_to_stream[seq_id];
        res.strm_min      = std::min(res.strm_min, st);
        res.strm_max      = std::max(res.strm_max, st);
        res.strm[s]       = st;
        res.idxs[s].reserve(n_tokens);

        const rodiv_kv_cells & c    = cells_of(st);
        uint32_t               head = heads[st];
        // When the head is far beyond the number of used cells there are probably holes before it,
        // so the search starts over at 0. With 10 cells used and 4 tokens the limit is 18: a head
        // at 30 goes back to 0, one at 15 stays. Filling low cells first keeps the used range, and
        // with it the width from get_n_kv, small.
        if (head > c.used_count() + 2 * n_tokens) {
            head = 0;
        }
        if (n_tokens > c.size()) {
            RODIV_LOG_ERROR("%s: n_tokens = %d > size = %u\n", "find_slot", (int) n_tokens, c.size());
            return {};
        }
        uint32_t n_tested = 0;
        // Walks the stream as a ring, testing each cell at most once. The chosen cells need not be
        // adjacent, and after a wrap their numbers may fall.
        while (true) {
            if (head >= c.size()) {
                head = 0;
            }
            const uint32_t idx = head;
            ++head;
            ++n_tested;
            bool usable = c.is_empty(idx);
            // An occupied cell may be taken over only if a single sequence holds it and it is
            // already out of the window for that sequence's next position. With a standard window
            // of 4 and a highest position of 20, the next is 21: the cell at 17 (distance 4) is
            // usable, the one at 18 is not. The addition is done in 64 bits and then capped, so it
            // cannot overflow.
            if (!usable && c.cell_seq_count(idx) == 1) {
                const rodiv_seq_id seq_id_cell = c.cell_seq(idx);
                const int64_t      p1          = (int64_t) c.seq_pos_max(seq_id_cell) + 1;
                usable = rodiv_kv_cache_is_masked_swa(n_swa, swa_type, c.pos_get(idx),
                                                      (rodiv_pos) std::min<int64_t>(p1, k_pos_max));
            }
            if (usable) {
                res.idxs[s].push_back(idx);
            }
            if (res.idxs[s].size() == n_tokens) {
                break;
            }
            if (n_tested >= c.size()) {
                return {};
            }
        }
    }
    return res;
}

void rodiv_kv_cache::apply_ubatch(const slot_info & sinfo, const rodiv_ubatch & ubatch) {
    apply_ubatch_impl(sinfo, ubatch, nullptr);
}

// Records the batch in the cells; the tensor rows are written later by the graph. With purged
// given, cells emptied beyond the slot itself are saved there first, so that place_undo can
// restore them.
void rodiv_kv_cache::apply_ubatch_impl(const slot_info & sinfo, const rodiv_ubatch & ubatch,
                                       std::vector<cells_image> * purged) {
    if (other) {
        return;
    }
    // For each sequence, the highest position overwritten by this batch, or -1 when it lost none.
    // It is gathered over the whole batch and acted on after all tokens are written.
    std::vector<rodiv_pos> seq_pos_max_rm(RODIV_MAX_SEQ, -1);
    const bool is_2d      = ubatch.n_pos >= 3;
    const bool ngrams     = hparams.n_ngram_ids != 0;
    const bool write_ext  = is_2d || ubatch.token != nullptr || ngrams;
    const uint32_t n      = sinfo.size();

    for (uint32_t s = 0; s < sinfo.n_stream(); ++s) {
        rodiv_kv_cells & c = cells_of(sinfo.strm[s]);
        for (uint32_t ii = 0; ii < n; ++ii) {
            const uint32_t i   = s * n + ii;
            const uint32_t idx = sinfo.idxs[s][ii];
            note_rows_used(sinfo.strm[s], idx + 1);
            // Reading just one sequence id is enough, because find_slot offers an occupied cell
            // only when exactly one sequence holds it. The old position has to be noted before the
            // cell is cleared.
            if (!c.is_empty(idx)) {
                const rodiv_seq_id sq = c.cell_seq(idx);
                seq_pos_max_rm[sq]    = std::max(seq_pos_max_rm[sq], c.pos_get(idx));
                c.clear_cell(idx);
            }
            c.cell_pos_set(idx, ubatch.pos[i]);
            if (write_ext) {
                rodiv_kv_cell_ext e;
                // Positions come in planes of n_tokens values: plane 0 is the cell's main
                // position, plane 1 is y and plane 2 is x. In a batch of 4, token 1 reads pos[1],
                // y from pos[5] and x from pos[9].
                if (is_2d) {
                    e.x = ubatch.pos[i + 2 * ubatch.n_tokens];
                    e.y = ubatch.pos[i + ubatch.n_tokens];
                }
                // The token id is kept for get_prev_tokens. Entries of another type have no usable
                // id; they get the placeholder when the model uses n-grams and the default value
                // otherwise.
                if (ubatch.token != nullptr && (ubatch.type == nullptr || ubatch.type[i] == 0)) {
                    e.token = ubatch.token[i];
                } else if (ngrams) {
                    e.token = hparams.placeholder_token_id;
                }
                c.cell_ext_set(idx, e);
            }
            for (int32_t k = 0; k < ubatch.n_seq_id[i]; ++k) {
                const rodiv_seq_id sq = ubatch.seq_id[i][k];
                if (sq < 0 || sq >= RODIV_MAX_SEQ) {
                    throw std::out_of_range("bitset set argument out of range");
                }
                c.cell_seq_add(idx, sq);
            }
        }
    }

    for (int sq = 0; sq < RODIV_MAX_SEQ; ++sq) {
        if (seq_pos_max_rm[sq] == -1) {
            continue;
        }
        const rodiv_kv_cells & c     = cells_of(seq_to_stream.size() > (size_t) sq ? seq_to_stream[sq] : 0);
        const rodiv_pos        p_min = c.seq_pos_min(sq);
        // Overwriting a position leaves a gap in its sequence, so everything at or below it is
        // dropped and the remaining positions stay contiguous. If a sequence held 5 to 20 and the
        // cell at 7 was taken, 5 and 6 go as well and 8 to 20 remain.
        if (p_min != -1 && p_min <= seq_pos_max_rm[sq]) {
            RODIV_LOG_DEBUG("%s: purging positions [%d, %d] of sequence %d from KV cache\n", "apply_ubatch", p_min,
                            seq_pos_max_rm[sq], sq);
            if (purged) {
                // Save the purged cells so a trial placement can put them back.
                cells_image img;
                img.strm = seq_to_stream[sq];
                const auto & set = c.seq_pos_set(sq);
                for (auto it = set.begin(); it != set.end() && it->first <= seq_pos_max_rm[sq]; ++it) {
                    img.idxs.push_back(it->second);
                }
                img.cells = c.copy_cells(img.idxs);
                purged->push_back(std::move(img));
            }
            // seq_rm takes an exclusive end, hence the + 1, done in 64 bits and capped so that the
            // largest position does not wrap to a negative number and be read as "open".
            seq_rm(sq, p_min, (rodiv_pos) std::min<int64_t>((int64_t) seq_pos_max_rm[sq] + 1, k_pos_max));
        }
    }

    // Comes after the purge because seq_rm may have pulled the head back; the final head is the
    // cell after the last one written. It can equal the stream size, which find_slot wraps to 0.
    for (uint32_t s = 0; s < sinfo.n_stream(); ++s) {
        heads[sinfo.strm[s]] = sinfo.idxs[s].back() + 1;
    }
}

rodiv_kv_cache::slot_info_vec_t rodiv_kv_cache::prepare(const std::vector<rodiv_ubatch> & ubatches) {
    // One micro-batch (a decoded token) finds its slot in the cells as they
    // stand: no later placement reads them after it, so placing it and
    // putting every cell back would change nothing (some 6 us a token)
    if (ubatches.size() == 1) {
        slot_info sinfo = find_slot(ubatches[0]);
        return sinfo.empty() ? slot_info_vec_t{} : slot_info_vec_t{ std::move(sinfo) };
    }
    return place_undo(ubatches, nullptr, nullptr);
}

// Tests a given list of slots instead of searching: each batch is placed in turn and check(k) sees
// the cells as they stand after batch k. The cells are put back whatever the answer. An empty list
// is accepted up front, since place_undo asserts that something was placed.
bool rodiv_kv_cache::place_trial(const std::vector<rodiv_ubatch> & ubatches, const slot_info_vec_t & sinfos,
                                 const std::function<bool(size_t)> & check) {
    DADE_ASSERT(sinfos.size() == ubatches.size());
    return ubatches.empty() || !place_undo(ubatches, &sinfos, check).empty();
}

// Places all micro-batches one after another, at the given slots or, with at null, where find_slot
// puts them, and then takes every placement back. It returns the slots used, or an empty list if a
// search found no room or check refused.
rodiv_kv_cache::slot_info_vec_t rodiv_kv_cache::place_undo(const std::vector<rodiv_ubatch> & ubatches,
                                                           const slot_info_vec_t * at,
                                                           const std::function<bool(size_t)> & check) {
    struct state_t {
        slot_info                sinfo;
        std::vector<uint32_t>    heads;
        std::vector<cells_image> undo;  // slot cells, then purged cells, in the order they were saved
    };
    std::vector<state_t> states;
    slot_info_vec_t      res;
    bool                 success = true;

    for (size_t k = 0; k < ubatches.size(); ++k) {
        const rodiv_ubatch & ubatch = ubatches[k];
        slot_info            sinfo  = at ? (*at)[k] : find_slot(ubatch);
        if (sinfo.empty()) {
            success = false;
            break;
        }
        res.push_back(sinfo);
        state_t st;
        st.sinfo = sinfo;
        // Heads and slot cells must be saved before apply_ubatch_impl changes them. That call then
        // appends the purged cells to the same undo list, which gives the order the playback below
        // relies on.
        st.heads = heads;
        for (uint32_t s = 0; s < sinfo.n_stream(); ++s) {
            cells_image img;
            img.strm  = sinfo.strm[s];
            img.idxs  = sinfo.idxs[s];
            img.cells = cells_of(img.strm).copy_cells(img.idxs);
            st.undo.push_back(std::move(img));
        }
        apply_ubatch_impl(sinfo, ubatch, &st.undo);
        // Stored before check is asked, so that a refused placement is also among those undone.
        states.push_back(std::move(st));
        if (check && !check(k)) {
            success = false;
            break;
        }
    }

    DADE_ASSERT(!states.empty() || !success);

    // Last placement first, and within one placement the purges before the
    // slot cells, so every cell ends as it was before the call.
    for (auto it = states.rbegin(); it != states.rend(); ++it) {
        for (auto u = it->undo.rbegin(); u != it->undo.rend(); ++u) {
            cells_of(u->strm).set(u->idxs, u->cells);
        }
        for (uint32_t strm : it->sinfo.strm) {
            heads[strm] = it->heads[strm];
        }
    }

    if (!success) {
        return {};
    }
    return res;
}

// Gives the number of cells the graph must look at, one width for all streams of the slot since
// they share a single view. Streams used up to cells 300 and 40 give max(512, 256) = 512. It reads
// the used range, so the batch has to be in the cells already.
uint32_t rodiv_kv_cache::get_n_kv(const slot_info & sinfo) const {
    uint32_t res = 0;
    for (uint32_t s = 0; s < sinfo.n_stream(); ++s) {
        const rodiv_kv_cells & c = cells_of(sinfo.strm[s]);
        res = std::max(res, round_kv(c.used_end(), c.size()));
    }
    return res;
}

// Tells whether the batch can be cut into equal consecutive runs of one sequence each, and returns
// the number of runs, or 1 if it cannot.
uint32_t rodiv_kv_cache::get_n_kv_slices(const rodiv_ubatch & ubatch) {
    const uint32_t u = ubatch.n_seqs_unq;
    if (u == 1) {
        return 1;
    }
    if (ubatch.equal_seqs() && ubatch.n_seqs == u) {
        return u;
    }
    if (u == 0 || ubatch.n_tokens % u != 0) {
        return 1;
    }
    // With no tokens the run length below would be 0 and i % c a division by zero.
    if (ubatch.n_tokens == 0) {
        return u;
    }
    const uint32_t c = ubatch.n_tokens / u;
    for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
        // Each token is compared with the first of its run: with 6 tokens and 2 sequences c is 3,
        // and token 4 is compared with token 3. As there are as many runs as distinct ids, runs
        // that pass hold a different sequence each.
        const uint32_t first = i - (i % c);
        if (ubatch.n_seq_id[i] != 1 || ubatch.n_seq_id[first] != 1 || ubatch.seq_id[i][0] != ubatch.seq_id[first][0]) {
            return 1;
        }
    }
    return u;
}

std::vector<rodiv_kv_rows_slice> get_kv_rows_slices(const rodiv_ubatch & ubatch, uint32_t n_slices, uint32_t n_swa,
                                                    rodiv_swa_type swa_type) {
    std::vector<rodiv_kv_rows_slice> res(n_slices);
    if (n_slices == 0) {
        return res;
    }
    const uint32_t per = ubatch.n_tokens / n_slices;
    if (n_slices == 1) {
        res[0].seq_ids.assign(ubatch.seq_id_unq, ubatch.seq_id_unq + ubatch.n_seqs_unq);
    } else {
        for (uint32_t j = 0; j < n_slices; ++j) {
            res[j].seq_ids = { ubatch.seq_id[j * per][0] };
        }
    }
    // Only these two kinds of window give a lowest visible position that follows from the batch
    // alone. For the others pos_min keeps its default and the slice carries just its sequences.
    if (n_swa == 0 || (swa_type != RODIV_SWA_TYPE_STANDARD && swa_type != RODIV_SWA_TYPE_CHUNKED)) {
        return res;
    }
    for (uint32_t j = 0; j < n_slices; ++j) {
        const uint32_t t0 = n_slices == 1 ? 0 : j * per;
        const uint32_t t1 = n_slices == 1 ? ubatch.n_tokens : t0 + per;
        if (t0 >= t1) {
            continue;
        }
        // The earliest token of the slice sees furthest back, so its window bounds the whole
        // slice. Tokens need not be sorted by position, hence the scan.
        rodiv_pos p = ubatch.pos[t0];
        for (uint32_t t = t0; t < t1; ++t) {
            p = std::min(p, ubatch.pos[t]);
        }
        if (swa_type == RODIV_SWA_TYPE_STANDARD) {
            // Matches the window test above: with n_swa = 4 and p = 10 the lowest visible position
            // is 7. Near the start the value goes below 0, for example -2 for p = 1, and
            // get_n_kv_rows then counts the whole sequence.
            res[j].pos_min = (rodiv_pos) std::max<int64_t>((int64_t) p + 1 - n_swa, std::numeric_limits<int32_t>::min());
        } else {
            // The start of the block that holds p, as in the window test: with n_swa = 4 and p =
            // 10 this is 10 - 2 = 8.
            res[j].pos_min = p - (rodiv_pos) ((uint32_t) p % n_swa);
        }
    }
    return res;
}

// Counts, for each slice, the cells its tokens can see, and returns the largest count rounded like
// get_n_kv. It can be well below n_kv when several sequences share the stream. 0 means that no
// such count is given, which is the case with more than one stream.
uint32_t rodiv_kv_cache::get_n_kv_rows(const rodiv_ubatch & ubatch) const {
    if (n_stream > 1) {
        return 0;
    }
    const uint32_t n_slices = get_n_kv_slices(ubatch);
    const auto     slices   = get_kv_rows_slices(ubatch, n_slices, n_swa, swa_type);
    const rodiv_kv_cells & c = cells_of(0);
    uint32_t best = 0;
    for (const auto & sl : slices) {
        uint64_t n = 0;
        for (rodiv_seq_id sq : sl.seq_ids) {
            const auto & set = c.seq_pos_set(sq);
            if (sl.pos_min < 0) {
                n += set.size();
            } else {
                n += (uint64_t) std::distance(set.lower_bound({ sl.pos_min, 0 }), set.end());
            }
        }
        // A cell held by several sequences is counted once for each of them, so the sum can exceed
        // the cells that exist: 100 cells shared by 3 sequences count as 300. The used range is an
        // upper bound and caps it.
        best = std::max<uint32_t>(best, (uint32_t) std::min<uint64_t>(n, c.used_end()));
    }
    return round_kv(best, c.size());
}

// -- context --

rodiv_kv_cache_context::rodiv_kv_cache_context(rodiv_memory_status status) : status(status) {}

// Describes the cache at its full size without any batch: every cell and every stream is in range.
// Each stream gets the single cell 0, only so that size() and the other slot methods have a valid
// entry to read.
rodiv_kv_cache_context::rodiv_kv_cache_context(rodiv_kv_cache * cache) : cache(cache) {
    n_kv      = cache->get_size();
    n_kv_rows = cache->get_n_stream() == 1 ? n_kv : 0;
    rodiv_kv_cache::slot_info sinfo;
    sinfo.strm_min = 0;
    sinfo.strm_max = cache->get_n_stream() - 1;
    for (uint32_t s = 0; s < cache->get_n_stream(); ++s) {
        sinfo.strm.push_back(s);
        sinfo.idxs.push_back({ 0 });
    }
    slots.push_back(std::move(sinfo));
}

rodiv_kv_cache_context::rodiv_kv_cache_context(rodiv_kv_cache * cache, rodiv_kv_cache::slot_info_vec_t slots,
                                               std::vector<rodiv_ubatch> ubatches) :
    cache(cache),
    slots(std::move(slots)),
    ubatches(std::move(ubatches)) {}

rodiv_kv_cache_context::~rodiv_kv_cache_context() = default;

// Moves on to the next micro-batch. Once it returns false, cur is past the last slot and apply()
// must not be called again on a batch context.
bool rodiv_kv_cache_context::next() {
    ++cur;
    return cur < ubatches.size();
}

bool rodiv_kv_cache_context::apply() {
    if (ubatches.empty()) {
        // An update context; a failed update keeps its shifts for the next
        // one and is not reported here.
        if (cache != nullptr) {
            cache->update(inf_ctx, apply_shift, copies);
        }
        return true;
    }
    // The order matters: both widths are read from the cells and must include the ones this batch
    // just took, or the graph's view could end before them.
    cache->apply_ubatch(slots[cur], ubatches[cur]);
    n_kv      = cache->get_n_kv(slots[cur]);
    n_kv_rows = cache->get_n_kv_rows(ubatches[cur]);
    return true;
}

// Fills a table from position to cell for one sequence: entry 0 is the sequence id, entry 1 the
// first position of the batch, and entry p + 2 the cell holding position p. If the batch is not a
// single sequence with consecutive positions, the whole table stays at -1 to say it does not
// apply.
void rodiv_kv_cache_context::set_input_lsa_slots(dade_tensor * dst, const rodiv_ubatch & ubatch) const {
    DADE_ASSERT(dade_backend_buffer_is_host(dst->buffer));
    int32_t *     data = (int32_t *) dst->data;
    const int64_t L    = dade_nelements(dst);
    std::fill(data, data + L, -1);
    if (ubatch.n_tokens == 0) {
        return;
    }
    const rodiv_seq_id seq_id = ubatch.seq_id[0][0];
    for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
        if (ubatch.n_seq_id[i] != 1 || ubatch.seq_id[i][0] != seq_id || (int64_t) ubatch.pos[i] != (int64_t) ubatch.pos[0] + i) {
            return;
        }
    }
    const rodiv_kv_cells & c = cache->get_cells(seq_id);
    data[0] = seq_id;
    data[1] = ubatch.pos[0];
    for (uint32_t j = 0; j < c.size(); ++j) {
        if (c.is_empty(j) || !c.seq_has(j, seq_id)) {
            continue;
        }
        const int64_t p = c.pos_get(j);
        if (p >= 0 && p + 2 < L) {
            // An entry is -1 when no cell holds the position and -2 when more than one does; a
            // third cell finds -2 there and leaves it so. Positions that do not fit are skipped:
            // with 10 entries only 0 to 7 are recorded.
            data[p + 2] = data[p + 2] == -1 ? (int32_t) j : -2;
        }
    }
}

// -- graph views and index inputs --

dade_tensor * rodiv_kv_cache::get_k(dade_context * ctx, int32_t il, uint32_t n_kv, const slot_info & sinfo) const {
    // A view of the first n_kv cells, shaped head width, heads, cells, streams, with no data
    // copied. It runs from strm_min to strm_max without a break, so a slot using streams 1 and 3
    // also spans stream 2.
    dade_tensor *  k  = layers[map_layer_ids.at(il)].k;
    const uint32_t ns = sinfo.strm_max - sinfo.strm_min + 1;
    const int64_t  hs = hparams.n_embd_head_k_l((uint32_t) il);
    const size_t   st = dade_row_size(k->type, k->ne[0] * k->ne[1]);
    return dade_view_4d(ctx, k, hs, hparams.n_head_kv((uint32_t) il), n_kv, ns, dade_row_size(k->type, hs),
                        dade_row_size(k->type, k->ne[0]), st, st * sinfo.strm_min);
}

dade_tensor * rodiv_kv_cache::get_v(dade_context * ctx, int32_t il, uint32_t n_kv, const slot_info & sinfo) const {
    dade_tensor *  v   = layers[map_layer_ids.at(il)].v;
    const uint32_t ns  = sinfo.strm_max - sinfo.strm_min + 1;
    const int64_t  hs  = hparams.n_embd_head_v_l((uint32_t) il);
    const int64_t  nh  = hparams.n_head_kv((uint32_t) il);
    const int64_t  kvs = v->ne[1];
    const size_t   st  = dade_row_size(v->type, v->ne[0] * kvs);
    if (!v_trans) {
        return dade_view_4d(ctx, v, hs, nh, n_kv, ns, dade_row_size(v->type, hs), dade_row_size(v->type, v->ne[0]), st,
                            st * sinfo.strm_min);
    }
    // In the transposed layout the cells of one channel lie side by side, so the strides of heads
    // and channels swap places: one channel is kvs elements on, one head kvs * hs. With kvs = 1024
    // and hs = 64, channel 3 of head 2 starts at element (2 * 64 + 3) * 1024 = 134144.
    return dade_view_4d(ctx, v, n_kv, nh, hs, ns, dade_row_size(v->type, kvs * hs), dade_row_size(v->type, kvs), st,
                        st * sinfo.strm_min);
}

dade_tensor * rodiv_kv_cache::get_k_scale(int32_t il) const {
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
    // The scale applies to this one cache type; for every other type the result is null. The first
    // layer's type stands for the whole cache.
    if (!layers.empty() && layers[0].k->type == DADE_TYPE_F8_E4M3) {
        return layers[map_layer_ids.at(il)].k_scale;
    }
#endif
    (void) il;
    return nullptr;
}

dade_tensor * rodiv_kv_cache::get_v_scale(int32_t il) const {
#if DADE_HAS_TYPES_Q2_0_F8_E4M3
    if (!layers.empty() && layers[0].v && layers[0].v->type == DADE_TYPE_F8_E4M3) {
        return layers[map_layer_ids.at(il)].v_scale;
    }
#endif
    (void) il;
    return nullptr;
}

dade_tensor * rodiv_kv_cache::cpy_k(dade_context * ctx, dade_tensor * k_cur, dade_tensor * k_idxs, int32_t il) const {
    dade_tensor * k = layers[map_layer_ids.at(il)].k;
    const int64_t n_embd_head = k_cur->ne[0];
    const int64_t n_head      = k_cur->ne[1];
    const int64_t n_tokens    = k_cur->ne[2];
    // The heads of one token must lie directly after each other, because the view below treats
    // them as a single row. Tokens themselves may be spaced apart, since the view uses their own
    // stride.
    DADE_ASSERT(dade_row_size(k_cur->type, n_embd_head) == k_cur->nb[1]);
    dade_tensor * cur = dade_view_2d(ctx, k_cur, n_embd_head * n_head, n_tokens, k_cur->nb[2], 0);
    // Joins the streams into one long list of rows, so that the flat row numbers from
    // set_input_k_idxs reach every stream.
    if (k->ne[2] > 1) {
        k = dade_reshape_2d(ctx, k, k->ne[0], k->ne[1] * k->ne[2]);
    }
    return dade_set_rows(ctx, k, cur, k_idxs);
}

dade_tensor * rodiv_kv_cache::cpy_v(dade_context * ctx, dade_tensor * v_cur, dade_tensor * v_idxs, int32_t il) const {
    dade_tensor * v = layers[map_layer_ids.at(il)].v;
    const int64_t n_embd_head = v_cur->ne[0];
    const int64_t n_head      = v_cur->ne[1];
    const int64_t n_tokens    = v_cur->ne[2];
    const int64_t n_embd      = n_embd_head * n_head;
    DADE_ASSERT(dade_row_size(v_cur->type, n_embd_head) == v_cur->nb[1]);
    if (!v_trans) {
        dade_tensor * cur = dade_view_2d(ctx, v_cur, n_embd, n_tokens, v_cur->nb[2], 0);
        if (v->ne[2] > 1) {
            v = dade_reshape_2d(ctx, v, v->ne[0], v->ne[1] * v->ne[2]);
        }
        return dade_set_rows(ctx, v, cur, v_idxs);
    }
    // A plain reshape works only when the tokens are packed without gaps; otherwise the values are
    // copied into a packed tensor first.
    dade_tensor * cur = v_cur->nb[2] == dade_row_size(v_cur->type, n_embd) ? dade_reshape_2d(ctx, v_cur, n_embd, n_tokens)
                                                                            : dade_cont_2d(ctx, v_cur, n_embd, n_tokens);
    // The index tensor has an entry for every channel of the widest layer, so a narrower layer is
    // filled up with zeros to give the same number of values.
    if (n_embd < v->ne[0]) {
        cur = dade_pad(ctx, cur, (int) (v->ne[0] - n_embd), 0, 0, 0);
    }
    // In the transposed layout the channels of one token are kv_size elements apart, so a token is
    // not a row that could be set at once. Both sides are reshaped to rows of one element and each
    // value is scattered by its own index.
    dade_tensor * v_view = dade_reshape_2d(ctx, v, 1, dade_nelements(v));
    cur                  = dade_reshape_2d(ctx, cur, 1, dade_nelements(cur));
    return dade_set_rows(ctx, v_view, cur, v_idxs);
}

dade_tensor * rodiv_kv_cache::build_input_k_idxs(dade_context * ctx, const rodiv_ubatch & ubatch) const {
    dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_I64, ubatch.n_tokens);
    dade_set_input(t);
    dade_set_name(t, "attn_inp_k_idxs");
    return t;
}

dade_tensor * rodiv_kv_cache::build_input_v_idxs(dade_context * ctx, const rodiv_ubatch & ubatch) const {
    const int64_t n = v_trans ? (int64_t) ubatch.n_tokens * hparams.n_embd_v_gqa_max() : ubatch.n_tokens;
    dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_I64, n);
    dade_set_input(t);
    dade_set_name(t, "attn_inp_v_idxs");
    return t;
}

void rodiv_kv_cache::set_input_k_idxs(dade_tensor * dst, const rodiv_ubatch & ubatch, const slot_info & sinfo) const {
    const uint32_t n_tokens = ubatch.n_tokens;
    DADE_ASSERT(n_tokens == (int64_t) sinfo.size()*sinfo.n_stream());
    DADE_ASSERT(dade_backend_buffer_is_host(dst->buffer));
    int64_t *     data    = (int64_t *) dst->data;
    const int64_t kv_size = get_size();
    for (uint32_t s = 0; s < sinfo.n_stream(); ++s) {
        for (uint32_t i = 0; i < sinfo.size(); ++i) {
            // Counts rows over all streams, using the real stream number and not the position
            // within the slot: cell 5 of stream 1 with 1024 cells a stream is row 1029.
            data[s * sinfo.size() + i] = (int64_t) sinfo.strm[s] * kv_size + sinfo.idxs[s][i];
        }
    }
}

void rodiv_kv_cache::set_input_v_idxs(dade_tensor * dst, const rodiv_ubatch & ubatch, const slot_info & sinfo) const {
    if (!v_trans) {
        set_input_k_idxs(dst, ubatch, sinfo);
        return;
    }
    const uint32_t n_tokens = ubatch.n_tokens;
    DADE_ASSERT(n_tokens == (int64_t) sinfo.size()*sinfo.n_stream());
    DADE_ASSERT(dade_backend_buffer_is_host(dst->buffer));
    int64_t *     data    = (int64_t *) dst->data;
    const int64_t kv_size = get_size();
    const int64_t w       = hparams.n_embd_v_gqa_max();
    for (uint32_t s = 0; s < sinfo.n_stream(); ++s) {
        for (uint32_t i = 0; i < sinfo.size(); ++i) {
            for (int64_t j = 0; j < w; ++j) {
                // One index per channel of each token, into the tensor seen as single elements.
                // With w = 128 and 1024 cells, channel 3 of cell 5 in stream 1 gives (128 + 3) *
                // 1024 + 5 = 134149. The token's w indices sit together, in the order in which
                // cpy_v flattens the values.
                data[((int64_t) s * sinfo.size() + i) * w + j] = ((int64_t) sinfo.strm[s] * w + j) * kv_size + sinfo.idxs[s][i];
            }
        }
    }
}

// Writes one row of n_kv buckets per token, comparing the token's position with that of each cell.
// It reads stream 0 only, hence the assert on a single stream. Columns past the end of the cells
// count as position -1.
void rodiv_kv_cache::set_input_pos_bucket(dade_tensor * dst, const rodiv_ubatch & ubatch) const {
    DADE_ASSERT(n_stream == 1);
    DADE_ASSERT(dade_backend_buffer_is_host(dst->buffer));
    DADE_ASSERT(!ubatch.equal_seqs());
    int32_t *              data = (int32_t *) dst->data;
    const int64_t          n_kv = dst->ne[0];
    const rodiv_kv_cells & c    = cells_of(0);
    for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
        for (int64_t j = 0; j < n_kv; ++j) {
            const rodiv_pos p0 = j < c.size() ? c.pos_get((uint32_t) j) : -1;
            data[i * n_kv + j] = rodiv_relative_position_bucket(p0, ubatch.pos[i], hparams.n_rel_attn_bkts, false);
        }
    }
}

void rodiv_kv_cache::set_input_relative_pos(dade_tensor * dst, const rodiv_ubatch & ubatch, uint32_t max_dist) const {
    DADE_ASSERT(dst->type == DADE_TYPE_I32);
    const int64_t n = dst->ne[0];
    // The loop below reads cell j for every column, so a tensor wider than the stream is refused
    // before anything is read.
    if (n > (int64_t) get_size()) {
        throw std::out_of_range(format("set_input_relative_pos: %lld cells asked of a stream of %u",
                                       (long long) n, get_size()));
    }
    std::vector<int32_t> buf((size_t) (n * ubatch.n_tokens), 0);
    for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
        const rodiv_seq_id     sq = ubatch.seq_id[i][0];
        const rodiv_kv_cells & c  = cells->at(seq_to_stream.at(sq));
        for (int64_t j = 0; j < n; ++j) {
            // max_dist also stands for "not within reach": empty cells, later positions and
            // distances above it all get it. With max_dist = 128 and a token at 200, a cell at 190
            // gives 10, while cells at 50 and 205 both give 128.
            int64_t v = max_dist;
            if (!c.is_empty((uint32_t) j)) {
                v = (int64_t) ubatch.pos[i] - c.pos_get((uint32_t) j);
                if (v < 0 || v > max_dist) {
                    v = max_dist;
                }
            }
            buf[i * n + j] = (int32_t) v;
        }
    }
    // The values are gathered in buf and uploaded in one go, so unlike the other inputs here dst
    // need not lie in host memory.
    dade_backend_tensor_set(dst, buf.data(), 0, buf.size() * sizeof(int32_t));
}

// For each token, collects the ids of the n tokens before it in its sequence, oldest first: column
// 0 is n steps back, column n - 1 the direct predecessor. Unknown ones stay -1. Ids come from the
// cells, so predecessors within the same batch are found only once the batch has been applied.
void rodiv_kv_cache::get_prev_tokens(const rodiv_ubatch & ubatch, uint32_t n, std::vector<int32_t> & out) const {
    out.assign((size_t) ubatch.n_tokens * n, -1);
    if (n == 0) {
        return;
    }
    // In a batch of text tokens alone, stepping back by positions is enough. Otherwise several
    // entries may share a position, so steps are counted by order within the batch, for which rows
    // lists each sequence's entries and rank gives an entry's place among them.
    const bool pos_mode = ubatch.token != nullptr && ubatch.type == nullptr;
    std::map<rodiv_seq_id, std::vector<uint32_t>> rows;
    std::vector<int64_t>                          rank(ubatch.n_tokens, 0);
    if (!pos_mode) {
        for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
            auto & l = rows[ubatch.seq_id[i][0]];
            rank[i]  = (int64_t) l.size();
            l.push_back(i);
        }
    }
    for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
        const rodiv_seq_id sq = ubatch.seq_id[i][0];
        const rodiv_kv_cells & c = get_cells(sq);
        for (uint32_t j = 0; j < n; ++j) {
            const int64_t d = n - j;
            int64_t       p;
            if (pos_mode) {
                p = (int64_t) ubatch.pos[i] - d;
            } else {
                const auto &  l = rows[sq];
                const int64_t k = rank[i] - d;
                // Steps that stay inside the batch use the position of the entry found there;
                // steps beyond its start count down from the first one. With positions 20, 20, 21
                // and the third entry (rank 2), one step back gives k = 1 and position 20, three
                // steps give k = -1 and position 19.
                p = k >= 0 ? ubatch.pos[l[k]] : (int64_t) ubatch.pos[l[0]] + k;
            }
            if (p < 0) {
                continue;
            }
            // The greatest position not above p; among equal positions the highest cell.
            const auto & set = c.seq_pos_set(sq);
            // The largest cell number makes the search stop after all pairs at position p, so
            // stepping back once gives the match. If a sequence has positions 4 and 9 and p is 7,
            // the token at 4 is taken. If nothing lies at or below p, the entry stays -1.
            auto it = set.upper_bound({ (rodiv_pos) std::min<int64_t>(p, k_pos_max), UINT32_MAX });
            if (it == set.begin()) {
                continue;
            }
            --it;
            out[(size_t) i * n + j] = c.cell_ext(it->second).token;
        }
    }
}
