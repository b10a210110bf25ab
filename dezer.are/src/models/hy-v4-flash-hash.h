// The Engram metadata of "hy_v4_flash" models, its load-time checks and the
// n-gram hash that maps a token and its predecessors to one Engram table
// row per head.
//
// The checks run over a plain record of the values the file gave, so that
// the model class and the tests feed them the same way; the hash runs over
// the checked metadata and is the one definition shared by the graph input
// and the read-ahead.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <bitset>
#include <vector>

struct rodiv_ubatch;

constexpr size_t hyf_max_heads  = 64;   // global heads the head tables hold
constexpr size_t hyf_max_layers = 512;  // Engram layer flags

// The checked Engram metadata (all zero without Engram layers).
struct hyf_engram_meta {
    uint32_t n_gram          = 0;  // n: the current token and up to n - 1 predecessors
    uint32_t heads_per_ngram = 0;  // c
    uint32_t n_head          = 0;  // H = (n - 1) x c heads per Engram layer
    uint32_t row_width       = 0;  // D values per row
    uint32_t n_module        = 0;  // L Engram layers
    std::vector<uint32_t>        layers;       // the Engram layers, ascending
    std::bitset<hyf_max_layers>  layer_flags;
    std::vector<uint64_t>        multipliers;  // n x L; module m at m*n .. m*n + n - 1
    std::array<int32_t, hyf_max_heads> head_offset{};
    std::array<int32_t, hyf_max_heads> head_size{};
    uint32_t             pad_token = 0;
    std::vector<int32_t> token_map;            // -1: unmapped

    uint32_t n_heads_total() const { return n_head * n_module; }
    // The module of layer il: the count of Engram layers below it; -1 when
    // the model has no Engram heads or il is not an Engram layer.
    int module_of(uint32_t il) const;
    // Rows of the in-model table: the largest offset + size of any head.
    int64_t table_rows() const;
};

// The values "hy_v4_flash" reads from its file that its checks look at.
// Per-layer vectors hold n_layer entries (the main layers).
struct hyf_flash_hparams {
    uint32_t n_layer = 0;

    uint32_t              indexer_top_k       = 0;
    uint32_t              indexer_head_size   = 0;
    uint32_t              indexer_kpool       = 0;
    bool                  indexer_select_tail = false;
    std::vector<uint32_t> indexer_types;  // non-zero: the layer owns an indexer

    std::vector<uint8_t>  swa;        // non-zero: a sliding-window layer
    std::vector<uint32_t> n_rot;      // rope dimension of each layer
    std::vector<uint32_t> n_head_kv;

    uint32_t key_length_mla       = 0;
    uint32_t value_length_mla     = 0;
    uint32_t key_length_mla_swa   = 0;  // 0: not declared
    uint32_t value_length_mla_swa = 0;

    std::vector<uint32_t> ple_layers;   // empty: no Engram
    uint32_t              ngram_size      = 0;
    uint32_t              heads_per_ngram = 0;
    uint32_t              row_width       = 0;
    std::vector<uint64_t> multipliers;
    std::vector<uint64_t> head_offsets;
    std::vector<uint64_t> head_sizes;
    uint32_t              pad_token = 0;
    std::vector<int32_t>  token_map;
};

// Checks the values in the model's order and fills meta. The indexer is
// switched off (indexer_top_k set to 0) when no layer owns one. A failed
// check throws std::runtime_error with the model's message; a model without
// latent attention breaks a requirement and throws rodiv_check_error.
void hyf_check_hparams(hyf_flash_hparams & hp, hyf_engram_meta & meta);

// ids[0] is the current token, ids[k] the token k positions back (-1 when
// unknown); writes the H rows and weights of the module.
void hyf_engram_hash_window(const hyf_engram_meta & meta, int module, const int32_t * ids, int32_t * rows,
                            float * weights);

// Rows and weights of every token of the micro-batch: H x n_tokens each.
// prev holds n - 1 preceding ids per token, oldest first.
void hyf_engram_hash(const hyf_engram_meta & meta, int module, const rodiv_ubatch & ubatch, const int32_t * prev,
                     std::vector<int32_t> & rows, std::vector<float> & weights);
