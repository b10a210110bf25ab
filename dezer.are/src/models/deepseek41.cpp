// DeepSeek-V4.1: the source maps and Engram metadata the file gives, checked
// at load; the tensors; the Engram hash and its graph input; the Engram
// block; and the graph of one micro-batch, whose blocks take their pre-mix
// weights from the block before (the first block reads stream 0) and whose
// head merges the streams with the last block's weights.
#include "models/deepseek41.h"

#include "models/hc-streams.h"

#include "rodiv-graph-attn.h"
#include "rodiv-impl.h"
#include "rodiv-kv-cache-dsv4.h"
#include "rodiv-model-loader.h"

#include "dade-backend.h"
#include "dade-ops-basic.h"
#include "dade-ops-model.h"

#include <stdlib.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Offsets and sizes are stored as int32_t and each row id is cast to one, so no bucket range may
// end beyond this value.
constexpr int64_t k_dsv41_bucket_end = 2147483647;

std::runtime_error dsv41_load_error(const std::string & what) { return std::runtime_error(what); }

}  // namespace

// The environment is read on the first call and the answer kept for the life of the process, so
// later changes have no effect. An unset variable means on; text that atoi turns into 0, such as
// "0" or a plain word, means off.
bool dsv41_sparse_enabled() {
    static const bool on = [] {
        const char * v = getenv("RODIV_DSV41_SPARSE");
        return v == nullptr || atoi(v) != 0;
    }();
    return on;
}

// Runs the base loader first, since the maps below read compress ratios that this method does not
// set. It then resolves, for each layer with a ratio, which layer writes its rows and which
// chooses its top-k, and validates the candidate and Engram settings. Inconsistent metadata throws
// here, so the graph code can index by these values.
void rodiv_model_deepseek41::load_arch_hparams(rodiv_model_loader & ml) {
    rodiv_model_deepseek4::load_arch_hparams(ml);
    rodiv_hparams & hp = hparams;
    hp.n_embd_out      = hp.n_embd;
    hp.n_embd_h_nextn  = 0;  // no MTP graph reads NextN rows here
    const uint32_t n_layer = hp.n_layer_all;

    if (hp.indexer_top_k == 0) {
        throw dsv41_load_error("DeepSeek-V4.1 indexer top_k must be > 0");
    }
    std::vector<uint32_t> kv_src, idx_src;
    ml.get_arr(ml.llm_kv(LLM_KV_ATTENTION_KV_SOURCE_LAYERS), kv_src);
    ml.get_arr(ml.llm_kv(LLM_KV_ATTENTION_INDEXER_SOURCE_LAYERS), idx_src);
    std::vector<bool> is_kv(n_layer, false), is_idx(n_layer, false);
    for (const auto * list : { &kv_src, &idx_src }) {
        for (uint32_t l : *list) {
            // Must come before the flag is set, because l indexes vectors of n_layer entries.
            if (l >= n_layer) {
                throw dsv41_load_error("DeepSeek-V4.1 kv/index source layer out of range");
            }
            (list == &kv_src ? is_kv : is_idx)[l] = true;
        }
    }
    // The unsigned field reads back as -1 through the int32_t casts used elsewhere, so both maps
    // mark a layer without a source the same way.
    hp.dsv41_kv_src.fill(uint32_t(-1));
    hp.dsv41_idx_src.fill(-1);
    int32_t b = -1, c = -1;
    // b and c hold the latest kv and index source met so far. With ratios {0, 2, 2, 2}, kv source
    // 1 and index sources 1 and 3, layers 1 and 2 map to (1, 1) and layer 3 to (1, 3).
    for (uint32_t il = 0; il < n_layer; ++il) {
        const uint32_t r = hp.dsv4_compress_ratios[il];
        if (is_kv[il] || is_idx[il]) {
            if (r == 0) {
                throw dsv41_load_error(format("DeepSeek-V4.1 source layer %u has compress ratio 0", il));
            }
            if (is_kv[il]) {
                b = int32_t(il);
            }
            if (is_idx[il]) {
                c = int32_t(il);
            }
        }
        if (r == 0) {
            continue;
        }
        // c < b would pair a new source's rows with a top-k chosen over older ones, so a kv source
        // must be an index source as well. Ratios above 2 are refused because the graph has just
        // two compressed caches, one for ratio 2 and one for the rest.
        if (r > 2 || b < 0 || c < b || hp.dsv4_compress_ratios[size_t(b)] != r ||
            hp.dsv4_compress_ratios[size_t(c)] != r) {
            throw dsv41_load_error(format("DeepSeek-V4.1 layer %u: ratio %u without a matching kv/index source", il, r));
        }
        hp.dsv41_kv_src[il]  = uint32_t(b);
        hp.dsv41_idx_src[il] = c;
    }

    ml.get_key(LLM_KV_ATTENTION_INDEXER_CANDIDATE_SOURCE_LAYER, hp.dsv41_cand_src, false);
    if (hp.dsv41_cand_src >= 0) {
        ml.get_key(LLM_KV_ATTENTION_INDEXER_CANDIDATE_TOP_K_BLOCKS, hp.dsv41_cand_top_blocks);
        ml.get_key(LLM_KV_ATTENTION_INDEXER_CANDIDATE_BLOCK_SIZE, hp.dsv41_cand_block_size);
        const int32_t cs = hp.dsv41_cand_src;
        // The range test comes first as it guards the lookup after it. A block size of 0 would
        // later divide by zero when the blocks are counted.
        if (uint32_t(cs) >= n_layer || hp.dsv41_idx_src[size_t(cs)] != cs || hp.dsv41_cand_block_size == 0 ||
            hp.dsv41_cand_top_blocks == 0) {
            throw dsv41_load_error("DeepSeek-V4.1 invalid candidate selection (source must be an index source, block size "
                             "and top-k blocks > 0)");
        }
        // Later index sources apply the block choice to their own rows, and a block number covers
        // the same rows only at an equal ratio.
        for (uint32_t il = uint32_t(cs) + 1; il < n_layer; ++il) {
            if (hp.dsv41_idx_src[il] == int32_t(il) &&
                hp.dsv4_compress_ratios[il] != hp.dsv4_compress_ratios[size_t(cs)]) {
                throw dsv41_load_error("DeepSeek-V4.1 candidate consumers must share the source's compress ratio");
            }
        }
    }

    std::vector<uint32_t> ple_layers;
    ml.get_arr(ml.llm_kv(LLM_KV_PLE_LAYERS), ple_layers, false);
    hp.ple_layers.reset();
    hp.ple_n_heads  = 0;
    hp.ple_n_layers = 0;
    // No Engram layers is a valid model: ple_n_heads stays 0, and the tensor loader and the graph
    // test that to leave the block out.
    if (ple_layers.empty()) {
        return;
    }
    std::vector<uint64_t> mult, offs, sizes;
    ml.get_key(LLM_KV_PLE_NGRAM_SIZE, hp.ple_ngram_size);
    ml.get_key(LLM_KV_PLE_HEADS_PER_NGRAM, hp.ple_heads_per_ngram);
    ml.get_key(LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT, hp.ple_head_dim);
    ml.get_arr(ml.llm_kv(LLM_KV_PLE_LAYER_MULTIPLIERS), mult);
    ml.get_arr(ml.llm_kv(LLM_KV_PLE_HEAD_OFFSETS), offs);
    ml.get_arr(ml.llm_kv(LLM_KV_PLE_HEAD_VOCAB_SIZES), sizes);
    ml.get_key(LLM_KV_ENGRAM_PAD_TOKEN_ID, hp.engram_pad_token_id);
    ml.get_arr(ml.llm_kv(LLM_KV_ENGRAM_TOKEN_MAP), engram_token_map);
    const uint64_t N = hp.ple_ngram_size, H = hp.ple_heads_per_ngram, L = ple_layers.size();
    // Every n-gram length from 2 to N has H heads, so N = 3 and H = 8 give 16 heads per layer. The
    // guard keeps the unsigned N - 1 from wrapping when N is 0.
    const uint64_t M = N >= 1 ? (N - 1) * H : 0;
    // The sizes must match the layer count and also fit the fixed arrays they are copied into. The
    // pad token must lie inside the map because engram_hash looks it up without a test.
    if (N < 2 || M == 0 || hp.ple_head_dim == 0 || mult.size() != N * L || mult.size() > hp.ple_multipliers.size() ||
        sizes.size() != M * L || sizes.size() > hp.ple_head_sizes.size() || offs.size() != sizes.size() ||
        hp.engram_pad_token_id >= engram_token_map.size()) {
        throw dsv41_load_error("DeepSeek-V4.1 engram metadata is inconsistent");
    }
    for (size_t i = 0; i < ple_layers.size(); ++i) {
        // Strictly ascending order matters: multipliers and heads are stored by position in this
        // list, while engram_index finds that position by counting Engram layers from the bottom.
        // A duplicate or swapped entry would give a layer another one's values.
        if (ple_layers[i] >= n_layer || (i > 0 && ple_layers[i] <= ple_layers[i - 1])) {
            throw dsv41_load_error(format("DeepSeek-V4.1 engram layer %u is out of range or out of order", ple_layers[i]));
        }
        hp.ple_layers.set(ple_layers[i]);
    }
    for (size_t j = 0; j < sizes.size(); ++j) {
        // Subtracting from the limit instead of adding offset and size keeps huge 64-bit values
        // from wrapping past the test. A size of at least 2 also rules out a modulo by zero in the
        // hash.
        if (sizes[j] < 2 || offs[j] > uint64_t(k_dsv41_bucket_end) || sizes[j] > uint64_t(k_dsv41_bucket_end) - offs[j]) {
            throw dsv41_load_error(format("DeepSeek-V4.1 engram head %zu: bucket range out of range", j));
        }
        hp.ple_head_offsets[j] = int32_t(offs[j]);
        hp.ple_head_sizes[j]   = int32_t(sizes[j]);
    }
    std::copy(mult.begin(), mult.end(), hp.ple_multipliers.begin());
    hp.ple_n_heads  = uint32_t(M);
    hp.ple_n_layers = uint32_t(L);
    // the cache keeps each cell's token (in its state too) for the n-grams of later tokens
    hp.n_ngram_ids = uint32_t(N - 1);
}

// Creates tensors by role: the compressor and indexer key belong to kv sources, the indexer query
// and head weights to index sources, and the Engram projection to Engram layers. It relies on the
// source maps from load_arch_hparams, and the tensors of a role that a layer lacks stay unset.
void rodiv_model_deepseek41::load_arch_tensors(rodiv_model_loader & ml) {
    require_whole_stage();
    const rodiv_hparams & hp = hparams;
    const int64_t E = hp.n_embd, V = vocab.n_tokens(), H = hp.n_head(0), h = hp.n_embd_head_k;
    const int64_t hc = hp.dsv4_hc_mult, G = hp.dsv4_o_group_count, R = n_lora_o, ql = hp.n_lora_q;
    const int64_t X = hp.n_expert, id = hp.indexer_head_size, ih = hp.indexer_n_head;
    RODIV_LOAD_CHECK(G > 0 && H % G == 0);
    // The same rotary settings are applied to the latents and to the narrower or wider indexer
    // vectors, so the rotated part must fit in both.
    RODIV_LOAD_CHECK(hp.n_rot <= hp.n_embd_head_k && hp.n_rot <= hp.indexer_head_size);
    // One head supplies both keys and values, so their widths have to agree.
    RODIV_LOAD_CHECK(hp.n_embd_head_k == hp.n_embd_head_v);

    tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { E, V }, 0);
    output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { E }, 0);
    output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { E, V }, 0);

    if (hp.ple_n_heads > 0) {
        // the rows the heads address; a larger table is read as it is
        int64_t need = 0;
        for (uint32_t j = 0; j < hp.ple_n_heads * hp.ple_n_layers; ++j) {
            // Takes the furthest bucket end over all heads of all layers. Offset 100 with size 50
            // needs 150 rows, as ids run up to 149.
            need = std::max<int64_t>(need, int64_t(hp.ple_head_offsets[j]) + hp.ple_head_sizes[j]);
        }
        const std::string name = tn(LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight").str();
        int64_t           rows = need;
        // When the file describes the tensor, its own row count wins if it is large enough;
        // without that description the computed need is used.
        if (const dade_tensor * meta = ml.get_tensor_meta(name.c_str())) {
            if (meta->ne[1] < need) {
                throw dsv41_load_error(format("%s has %lld rows, too few for the Engram heads (%lld)", name.c_str(),
                                        (long long) meta->ne[1], (long long) need));
            }
            rows = meta->ne[1];
        }
        // Kept because set_input tests each hashed row against it before the gather.
        engram_rows        = rows;
        per_layer_tok_embd = create_tensor(tn(LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight"), { int64_t(hp.ple_head_dim), rows }, TENSOR_LAZY);
    }

    dsv4_layers.assign(hp.n_layer_all, rodiv_dsv4_layer{});
    engram_layers.assign(hp.n_layer_all, engram_layer{});
    for (int il = 0; il < int(hp.n_layer_all); ++il) {
        rodiv_layer &      l  = layers[size_t(il)];
        rodiv_dsv4_layer & d  = dsv4_layers[size_t(il)];
        const uint32_t     r  = hp.dsv4_compress_ratios[size_t(il)];
        const bool         kv_src  = int32_t(hp.dsv41_kv_src[size_t(il)]) == il;
        const bool         idx_src = hp.dsv41_idx_src[size_t(il)] == il;

        rodiv_dsv4_create_attn_tensors(*this, l, d, il, R, 0);
        if (kv_src) {
            d.comp_kv        = create_tensor(tn(LLM_TENSOR_ATTN_COMPRESSOR_KV, "weight", il), { E, h }, 0);
            d.comp_norm      = create_tensor(tn(LLM_TENSOR_ATTN_COMPRESSOR_NORM, "weight", il), { h }, 0);
            l.indexer_attn_k = create_tensor(tn(LLM_TENSOR_INDEXER_ATTN_K, "weight", il), { h, id }, 0);
            l.indexer_k_norm = create_tensor(tn(LLM_TENSOR_INDEXER_K_NORM, "weight", il), { id }, 0);
            // With ratio 1 a block is one row and build_compressor41 uses zero scores, so there is
            // no gate to load.
            if (r > 1) {
                d.comp_gate = create_tensor(tn(LLM_TENSOR_ATTN_COMPRESSOR_GATE, "weight", il), { E, h }, 0);
            }
        }
        if (idx_src) {
            // Its input width is n_lora_q since the indexer starts from the attention's reduced
            // query, not from the full embedding.
            l.indexer_attn_q_b = create_tensor(tn(LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il), { ql, ih * id }, 0);
            l.indexer_proj     = create_tensor(tn(LLM_TENSOR_INDEXER_PROJ, "weight", il), { E, ih }, 0);
        }
        if (hp.ple_n_heads > 0 && hp.is_ple(uint32_t(il))) {
            engram_layer & e = engram_layers[size_t(il)];
            // The output holds hc keys followed by one value, each n_embd wide; build_engram cuts
            // it in that order.
            e.kv   = create_tensor(tn(LLM_TENSOR_ENGRAM_KV, "weight", il),
                                   { int64_t(hp.ple_n_heads) * hp.ple_head_dim, E * (hc + 1) }, 0);
            e.gate = create_tensor(tn(LLM_TENSOR_ENGRAM_GATE, "weight", il), { E, hc }, 0);
        }
        rodiv_dsv4_create_expert_tensors(*this, l, il, 0);
        l.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, "bias", il), { X }, 0);
        d.exp_probs_b_vl  = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B_VL, "bias", il), { X }, TENSOR_NOT_REQUIRED);
    }
}

// Gives the layer's position among the Engram layers, which selects its multipliers, heads and
// graph input. With Engram layers 2 and 5, layer 5 gives 1 and layer 3 gives -1.
int rodiv_model_deepseek41::engram_index(int il) const {
    if (hparams.ple_n_heads == 0 || il < 0 || !hparams.is_ple(uint32_t(il))) {
        return -1;
    }
    int n = 0;
    for (int j = 0; j < il; ++j) {
        n += hparams.is_ple(uint32_t(j)) ? 1 : 0;
    }
    return n;
}

// Fills out with M table rows per token for the j-th Engram layer, token i starting at i * M. One
// running hash takes in the tokens from newest to oldest, and after each step the H heads of that
// n-gram length reduce it to their own buckets. prev must hold N - 1 earlier tokens per batch
// token.
void rodiv_model_deepseek41::engram_hash(int j, const rodiv_ubatch & ubatch, const std::vector<int32_t> & prev,
                                         std::vector<int32_t> & out) const {
    const rodiv_hparams & hp  = hparams;
    const uint32_t        N   = hp.ple_ngram_size, H = hp.ple_heads_per_ngram, M = hp.ple_n_heads;
    const size_t          n   = ubatch.n_tokens;
    const auto &          map = engram_token_map;
    const uint64_t        pad = uint64_t(int64_t(map[hp.engram_pad_token_id]));
    out.assign(size_t(M) * n, 0);
    // the canonical id of token t, or false when it has none
    auto canon = [&](int64_t t, uint64_t & v) {
        // A negative or too large id counts as missing rather than as an error, as does a token
        // mapped to -1.
        if (t < 0 || t >= int64_t(map.size()) || map[size_t(t)] == -1) {
            return false;
        }
        v = uint64_t(int64_t(map[size_t(t)]));
        return true;
    };
    for (size_t i = 0; i < n; ++i) {
        uint64_t id      = pad;
        bool     missing = true;
        // Positions given as embeddings, or with a nonzero type, have no token to look up and hash
        // as padding.
        if (ubatch.token != nullptr && (ubatch.type == nullptr || ubatch.type[i] == 0)) {
            missing = !canon(ubatch.token[i], id);
        }
        if (missing) {
            id = pad;
        }
        const uint64_t * m = &hp.ple_multipliers[size_t(j) * N];
        uint64_t         h = id * m[0];
        // After step k the hash covers k + 1 tokens. Unsigned arithmetic wraps on overflow, which
        // is well defined, so the result is the same on every platform.
        for (uint32_t k = 1; k < N; ++k) {
            uint64_t v = pad;
            // Once one token is missing, all older ones become padding too, so an n-gram never
            // reaches across a gap. The position test stops at the start of the sequence: a token
            // at position 1 has one predecessor, so k = 2 uses padding.
            if (!missing && ubatch.pos[i] >= rodiv_pos(k)) {
                // The newest earlier token sits in the last slot. For N = 3, k = 1 reads slot 1
                // and k = 2 reads slot 0.
                missing = !canon(prev[i * (N - 1) + (N - 1 - k)], v);
            } else {
                missing = true;
            }
            // With id 5, multipliers {3, 7} and a previous id of 4, h is 15 ^ 28 = 19; a head with
            // offset 100 and size 10 then reads row 100 + 9 = 109.
            h ^= (missing ? pad : v) * m[k];
            for (uint32_t hi = 0; hi < H; ++hi) {
                const size_t q = size_t(j) * M + size_t(k - 1) * H + hi;
                out[i * M + (k - 1) * H + hi] =
                    int32_t(uint64_t(hp.ple_head_offsets[q]) + h % uint64_t(hp.ple_head_sizes[q]));
            }
        }
    }
}

// -- the graph input --

void llm_graph_input_dsv41::set_input(const rodiv_ubatch * ubatch) {
    const rodiv_hparams & hp  = model.hparams;
    const auto *          mem = static_cast<const rodiv_kv_cache_dsv4_ctx *>(mctx);
    const size_t          n   = ubatch->n_tokens;
    if (!engram_ids.empty()) {
        std::vector<int32_t> prev;
        // Fetched once, since every Engram layer hashes the same earlier tokens and differs only
        // in multipliers and heads.
        mem->get_raw()->get_prev_tokens(*ubatch, hp.ple_ngram_size - 1, prev);
        std::vector<std::vector<int32_t>> ids(engram_ids.size());
        std::vector<int32_t>              all;
        for (size_t j = 0; j < engram_ids.size(); ++j) {
            model.engram_hash(int(j), *ubatch, prev, ids[j]);
            for (int32_t r : ids[j]) {
                // the gather reads the table row by row: none past its end
                if (r < 0 || r >= model.engram_rows) {
                    throw std::runtime_error(format("DeepSeek-V4.1 Engram row %d is outside the table's %lld rows", r,
                                                    (long long) model.engram_rows));
                }
            }
            all.insert(all.end(), ids[j].begin(), ids[j].end());
        }
        const dade_tensor * table = model.per_layer_tok_embd;
        // The ids of all layers go into one call, after the range test and before the graph reads
        // the table.
        if (table != nullptr && model.prefetch_tensors.count(const_cast<dade_tensor *>(table)) != 0) {
            rodiv_prefetch_rows(table, all.data(), all.size());
        }
        for (size_t j = 0; j < engram_ids.size(); ++j) {
            if (engram_ids[j]->buffer != nullptr) {
                dade_backend_tensor_set(engram_ids[j], ids[j].data(), 0, ids[j].size() * sizeof(int32_t));
            }
        }
    }
    if (engram_keep != nullptr && engram_keep->buffer != nullptr) {
        // Starting from zeros means a batch without tokens, or a row with a nonzero type, gets no
        // Engram contribution.
        std::vector<float> keep(n, 0.0f);
        for (size_t i = 0; i < n && ubatch->token != nullptr; ++i) {
            keep[i] = ubatch->type == nullptr || ubatch->type[i] == 0 ? 1.0f : 0.0f;
        }
        dade_backend_tensor_set(engram_keep, keep.data(), 0, keep.size() * sizeof(float));
    }
    if (cand_pin != nullptr && cand_pin->buffer != nullptr) {
        // Must be the cache whose mask sized cand_pin when the graph was built, which
        // cand_uses_csa records.
        const auto & plan = cand_uses_csa ? mem->get_csa_plan(*ubatch) : mem->get_hca_plan(*ubatch);
        RODIV_GRAPH_CHECK_AS((int64_t) plan.n_visible.size() == (int64_t) ubatch->n_tokens,
                             "(int64_t) plan.n_visible.size() == (int64_t) ubatch->n_tokens");
        const int64_t      n_blk = cand_pin->ne[0];
        const int64_t      bs    = hp.dsv41_cand_block_size;
        std::vector<float> pin(n * size_t(n_blk), 0.0f);
        for (size_t i = 0; i < n; ++i) {
            // n_visible is a count, so the newest row is nv - 1: with blocks of 4, nv = 8 pins
            // block 1 and nv = 9 pins block 2. A token that sees no row keeps a line of zeros.
            const int64_t nv = plan.n_visible[i];
            if (nv <= 0) {
                continue;
            }
            RODIV_GRAPH_CHECK_AS((nv - 1) / bs < n_blk, "(nv - 1)/bs < n_blk");
            // the block of the newest visible row always wins
            pin[i * size_t(n_blk) + size_t((nv - 1) / bs)] = 1e30f;
        }
        dade_backend_tensor_set(cand_pin, pin.data(), 0, pin.size() * sizeof(float));
    }
}

bool llm_graph_input_dsv41::can_reuse(const llm_graph_params & params) {
    // Replaced before any test because set_input reads the cache through this pointer, and a
    // reused graph must not keep the previous step's context.
    mctx = static_cast<const rodiv_kv_cache_dsv4_context *>(params.mctx);
    const rodiv_hparams & hp  = model.hparams;
    const int64_t         n   = params.ubatch.n_tokens;
    bool                  res = true;
    for (const dade_tensor * t : engram_ids) {
        res &= t->ne[0] == int64_t(hp.ple_n_heads) * n;
    }
    // The same condition under which the constructor creates engram_keep for its inputs, so a
    // graph built with the tensor is not reused for a batch without embeddings, nor the reverse.
    const bool want_keep = !engram_ids.empty() && params.ubatch.embd != nullptr;
    res &= (engram_keep != nullptr) == want_keep;
    if (engram_keep != nullptr) {
        res &= engram_keep->ne[2] == n;
    }
    if (cand_pin != nullptr) {
        const auto * mem  = static_cast<const rodiv_kv_cache_dsv4_ctx *>(mctx);
        const auto & plan = cand_uses_csa ? mem->get_csa_plan(params.ubatch) : mem->get_hca_plan(params.ubatch);
        const int64_t bs  = hp.dsv41_cand_block_size;
        // Repeats the constructor's rounding up to whole blocks. The number of compressed rows may
        // grow without adding a block, and then this width still fits.
        res &= plan.n_kv > 0 && cand_pin->ne[0] == (plan.n_kv + bs - 1) / bs;
        // Tokens per stream times streams must give the batch size, as set_input writes one line
        // of pins per token.
        res &= cand_pin->ne[1] * cand_pin->ne[3] == n;
    }
    return res;
}

// -- the graph --

llm_graph_context * rodiv_model_deepseek41::build_arch_graph(const llm_graph_params & params) const {
    if (params.gtype == llm_graph_type(3)) {
        throw std::runtime_error("DeepSeek-V4.1 has no MTP graph: its DSpark draft is a separate DFLASH GGUF, loaded "
                                 "as its own draft model");
    }
    return new graph(params);
}

// Adds a gated table lookup to the residual streams. The token's rows are projected to one key per
// stream and a shared value; how well a stream matches its key decides how much of the value it
// receives.
dade_tensor * rodiv_model_deepseek41::graph::build_engram(dade_tensor * x, dade_tensor * rows, dade_tensor * keep,
                                                          int il) const {
    const engram_layer & e  = m41->engram_layers[size_t(il)];
    const int64_t        nt = x->ne[2];
    RODIV_GRAPH_CHECK_AS(rows->ne[0] == (int64_t) (hparams.ple_head_dim * hparams.ple_n_heads) && rows->ne[1] == nt,
                         "rows->ne[0] == (int64_t) (hparams.ple_head_dim*hparams.ple_n_heads) && rows->ne[1] == nt");
    dade_tensor * kv = build_lora_mm(e.kv, rows);
    cb(kv, "engram_kv", il);
    // kv has (hc + 1) * n_embd values per token: the first hc * n_embd are read as keys, one per
    // stream, and the remaining n_embd as the value.
    dade_tensor * key   = dade_cont(ctx0, dade_view_3d(ctx0, kv, n_embd, hc, nt, size_t(n_embd) * kv->nb[0],
                                                       kv->nb[1], 0));
    dade_tensor * value = dade_cont(ctx0, dade_view_3d(ctx0, kv, n_embd, 1, nt, kv->nb[1], kv->nb[1],
                                                       size_t(hc * n_embd) * kv->nb[0]));
    dade_tensor * g = e.gate->type == DADE_TYPE_F32 ? e.gate : dade_cast(ctx0, e.gate, DADE_TYPE_F32);
    dade_tensor * d = dade_mul(ctx0, dade_mul(ctx0, dade_rms_norm(ctx0, x, norm_rms_eps),
                                              dade_rms_norm(ctx0, key, norm_rms_eps)),
                               g);
    // Summing over n_embd turns the product of the two normalised vectors, weighted per channel,
    // into one number per stream, and the scale keeps it from growing with the width.
    d = dade_scale(ctx0, dade_sum_rows(ctx0, d), 1.0f / sqrtf(float(n_embd)));  // {1, hc, T}
    cb(d, "engram_dot", il);
    // sign(d) sqrt(max(|d|, 1e-6)), with sign(0) = +1
    dade_tensor * sign = dade_scale_bias(ctx0, dade_step(ctx0, dade_neg(ctx0, d)), -2.0f, 1.0f);
    // d = 4 becomes sigmoid(2), about 0.88, and d = -4 becomes sigmoid(-2), about 0.12. The floor
    // of 1e-6 makes the root at least 0.001, so d = 0 gives a gate just above one half.
    dade_tensor * gate =
        dade_sigmoid(ctx0, dade_mul(ctx0, sign, dade_sqrt(ctx0, dade_clamp(ctx0, dade_abs(ctx0, d), 1e-6f, INFINITY))));
    if (keep != nullptr) {
        // The {1, 1, T} flags broadcast over the streams, and a flag of 0 leaves that token's x
        // exactly as it came in.
        gate = dade_mul(ctx0, gate, keep);
    }
    cb(gate, "engram_gate", il);
    return dade_add(ctx0, x, dade_mul(ctx0, dade_repeat(ctx0, value, x), gate));
}

// Sets up the members without building anything. m41 stays null, so code using this constructor
// must not call build_engram, which reads its layers through m41.
rodiv_model_deepseek41::graph::graph(const llm_graph_params & params, const rodiv_dsv4_weights & weights, no_build) :
    rodiv_model_deepseek4::graph(params, weights, no_build{}), m41(nullptr) {}

// Creates the inputs first, then runs the layers in order, then the head. The base is told not to
// build, so only the nodes added here form the graph. The order of the layers carries meaning:
// compressed rows, top-k and pre-mix weights all pass from earlier layers to later ones.
rodiv_model_deepseek41::graph::graph(const llm_graph_params & params) :
    rodiv_model_deepseek4::graph(params, no_build{}), m41(static_cast<const rodiv_model_deepseek41 *>(params.model)),
    sparse(dsv41_sparse_enabled()) {
    top_k_per_layer.assign(n_layer, nullptr);
    comp_new_per_layer.assign(n_layer, nullptr);

    const inputs           in  = build_inputs();
    llm_graph_input_dsv4 * inp = in.mem;
    const int64_t          T   = in.embd->ne[1];

    auto in41 = std::make_unique<llm_graph_input_dsv41>(*m41, inp->mctx);
    std::vector<dade_tensor *> rows;
    if (ubatch.token != nullptr && hparams.ple_n_heads > 0) {
        const int64_t M = hparams.ple_n_heads, D = hparams.ple_head_dim;
        for (int il = 0; il < int(n_layer); ++il) {
            if (!hparams.is_ple(uint32_t(il))) {
                continue;
            }
            // One id per head and token, pushed in ascending layer order, so entry j of engram_ids
            // and of rows matches engram_index and the j given to engram_hash.
            dade_tensor * ids = dade_new_tensor_1d(ctx0, DADE_TYPE_I32, M * T);
            dade_set_input(ids);
            dade_set_name(ids, ("engram_ids-" + std::to_string(il)).c_str());
            in41->engram_ids.push_back(ids);
            dade_tensor * r = dade_reshape_2d(ctx0, dade_get_rows(ctx0, m41->per_layer_tok_embd, ids), D * M, T);
            cb(r, "engram_rows", il);
            // Expanded now, so the gathers are placed ahead of the layers that use them.
            dade_build_forward_expand(gf, r);
            rows.push_back(r);
        }
        if (ubatch.embd != nullptr) {
            in41->engram_keep = dade_new_tensor_3d(ctx0, DADE_TYPE_F32, 1, 1, T);
            dade_set_input(in41->engram_keep);
            dade_set_name(in41->engram_keep, "engram_keep");
        }
    }
    const int32_t cs = hparams.dsv41_cand_src;
    if (cs >= 0) {
        in41->cand_uses_csa = hparams.dsv4_compress_ratios[size_t(cs)] == 2;
        const dade_tensor * km = in41->cand_uses_csa ? inp->inp_csa.kq_mask : inp->inp_hca.kq_mask;
        // Without a mask there are no compressed rows to choose from; the pin stays null and
        // build_index_top_k picks no blocks.
        if (km != nullptr) {
            const int64_t bs = hparams.dsv41_cand_block_size;
            in41->cand_pin   = dade_new_tensor_4d(ctx0, DADE_TYPE_F32, (km->ne[0] + bs - 1) / bs, km->ne[1], 1,
                                                  km->ne[3]);
            dade_set_input(in41->cand_pin);
            dade_set_name(in41->cand_pin, "cand_pin");
        }
    }
    // Taken before the move, since in41 is empty once the result owns the input.
    dade_tensor * keep = in41->engram_keep;
    dade_tensor * pin  = in41->cand_pin;
    res->add_input(std::move(in41));

    // All hc streams start as copies of the embedding and only diverge through the layers.
    dade_tensor * H = dade_repeat_4d(ctx0, dade_reshape_3d(ctx0, in.embd, n_embd, 1, T), n_embd, hc, T, 1);
    cb(H, "hc_init", -1);
    dade_tensor * carried = nullptr;
    for (int il = 0; il < int(n_layer); ++il) {
        const int j = m41->engram_index(il);
        // rows is empty for a batch without tokens, so its Engram layers are passed over.
        if (j >= 0 && size_t(j) < rows.size()) {
            H = build_engram(H, rows[size_t(j)], keep, il);
            cb(H, "engram_out", il);
        }
        capture_layer_inp(il, H);
        auto attend = [&](dade_tensor * x) { return build_attention41(inp, x, in.pos, pin, il); };
        H           = build_cvec(build_hc_layer_single(H, carried, attend, il), il);
        cb(H, "l_out", il);
    }

    // Streams are flattened so that get_rows keeps or drops whole tokens. The carried weights are
    // selected with the same ids, as the merge below needs one set per remaining token in the same
    // order.
    if (dade_tensor * out_ids = in.out_ids) {
        H       = dade_get_rows(ctx0, dade_reshape_2d(ctx0, H, hc * n_embd, T), out_ids);
        H       = dade_reshape_3d(ctx0, H, n_embd, hc, H->ne[1]);
        carried = dade_get_rows(ctx0, carried, out_ids);
    }
    dade_tensor * x = build_hc_pre(H, carried, -1);
    cb(x, "hc_out", -1);
    x = build_norm(x, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(x, "result_norm", -1);
    res->t_embd = x;
    dade_tensor * logits = dade_mul_mat(ctx0, model.output, x);
    cb(logits, "result_output", -1);
    res->t_logits = logits;
    dade_build_forward_expand(gf, logits);
}
