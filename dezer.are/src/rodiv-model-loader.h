// The model loader: one opened language model on its way into memory.
//
// It holds the first file's GGUF metadata, the files that carry the weights
// (split files, appended shards, a separately given per-layer embedding
// table), an index of every stored tensor by name with the file and the
// absolute byte offset of its data, the caller's overrides and the load
// settings. Every metadata read goes through the strict typed getters below:
// no conversion between stored types, and a getter that throws leaves its
// result untouched.
#pragma once

#include "rodiv-arch.h"
#include "rodiv-impl.h"
#include "rodiv-mmap.h"
#include "rodiv.h"

#include "dade.h"
#include "gguf.h"

#include <array>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

const char * rodiv_file_version_name(rodiv_fver version);
// Bit RODIV_FTYPE_GUESSED selects the "(guessed) " prefix.
std::string rodiv_ftype_name(rodiv_ftype ftype);

namespace GGUFMeta {

// An array value: element type, count and the elements inside the opened
// metadata (null for strings, which are read one by one).
struct ArrayInfo {
    enum gguf_type gt;
    size_t         length;
    const void *   data;
};

// Typed reader of one requested type. get_kv checks the stored type exactly
// ("key %s has wrong type %s but expected type %s"); validate_override tells
// whether an override of the expected kind applies, logging its use.
template <typename T> struct GKV {
    static T    get_kv(const gguf_context * ctx, int k);
    static bool validate_override(rodiv_model_kv_override_type expected_type, const rodiv_model_kv_override * ovrd);
};

} // namespace GGUFMeta

struct rodiv_hparams;

// An ordered list of (device, buffer type) pairs; earlier pairs are preferred.
using buft_list_t = std::vector<std::pair<dade_backend_dev_t, dade_backend_buffer_type_t>>;

// One virtualised mixture-of-experts weight: where its experts lie in the
// file, the shape of one expert, and the slot tensor's buffer type and the
// bank that holds every expert during prompt processing.
struct rodiv_moe_expert_span {
    std::string name;
    std::string path;
    uint64_t    offs          = 0;
    uint64_t    expert_stride = 0;
    uint64_t    expert_bytes  = 0;
    int32_t     n_expert      = 0;
    int32_t     il            = -1;
    int32_t     type          = 0;
    int32_t     kind          = 0;  // 1 gate, 2 up, 3 down, 4 gate-up
    int64_t     ne0           = 0;
    int64_t     ne1           = 0;

    dade_backend_buffer_type_t buft         = nullptr;
    dade_tensor *              prefill_bank = nullptr;
};

struct rodiv_model_loader {
    // Creation flags of create_tensor.
    enum : int {
        TENSOR_NOT_REQUIRED       = 1,
        TENSOR_DUPLICATED         = 2,
        TENSOR_SKIP               = 4,
        TENSOR_SKIP_WITHOUT_FILES = 8,
        TENSOR_RESHAPE            = 16,
        TENSOR_LAZY               = 32,
    };

    // One entry of the tensor index.
    struct rodiv_tensor_weight {
        uint16_t      idx;    // file index
        size_t        offs;   // absolute offset of the data in that file
        dade_tensor * tensor; // record without data, owned by the file's context

        rodiv_tensor_weight(const rodiv_file * file, uint16_t idx, const gguf_context * gguf_ctx, dade_tensor * tensor);
    };

    // Tensors outside the blocks first, then blocks in numeric order, then
    // names as byte strings.
    struct weight_name_comparer {
        bool operator()(const std::string & a, const std::string & b) const;
    };

    // Lazily read tensors: mode 0 off, 1 tensors above 4 GiB, 2 every
    // candidate; byte ranges per file index; the names so read.
    struct lazy_read {
        int32_t                                                     mode = 0;
        std::map<uint16_t, std::vector<std::pair<size_t, size_t>>> ranges;
        std::set<std::string>                                       names;

        // Whether the tensor is read lazily; records its byte range.
        bool add(const std::string & name, const dade_tensor * tensor, const rodiv_tensor_weight * weight);
        // Records a byte range of the weight's file without a name.
        void exclude(const rodiv_tensor_weight & weight, size_t size);
        bool has(const dade_tensor * tensor) const;
        const std::vector<std::pair<size_t, size_t>> & for_file(uint16_t idx) const;
        // The CPU device's default buffer type.
        static dade_backend_buffer_type_t buft();
    };

    // A byte range [first, last) of one file.
    struct mapping_range {
        size_t first;
        size_t last;
    };

    int      n_kv       = 0;
    int      n_tensors  = 0;
    int      n_created  = 0;
    uint64_t n_elements = 0;
    uint64_t n_bytes    = 0;

    bool use_mmap      = false;
    bool use_direct_io = false;
    bool check_tensors = false;
    bool no_alloc      = false;
    bool load_nextn    = false;

    lazy_read lazy_reads;

    std::vector<std::unique_ptr<rodiv_file>> files;
    rodiv_ftype                              ftype = RODIV_FTYPE_ALL_F32;
    rodiv_fver                               fver  = RODIV_FILE_VERSION_GGUF_V3;

    std::vector<std::unique_ptr<rodiv_mmap>> mappings;

    std::map<std::string, rodiv_tensor_weight, weight_name_comparer> weights_map;
    std::unordered_map<std::string, rodiv_model_kv_override>        kv_overrides;
    const rodiv_model_tensor_buft_override *                        tensor_buft_overrides = nullptr;

    struct gguf_free_deleter {
        void operator()(gguf_context * ctx) const { gguf_free(ctx); }
    };
    struct dade_free_deleter {
        void operator()(dade_context * ctx) const { dade_free(ctx); }
    };
    using gguf_context_ptr = std::unique_ptr<gguf_context, gguf_free_deleter>;
    using dade_context_ptr = std::unique_ptr<dade_context, dade_free_deleter>;

    gguf_context_ptr meta;
    gguf_context *   metadata = nullptr;

    void (*set_tensor_data)(struct dade_tensor * tensor, void * user_data) = nullptr;
    void * set_tensor_data_ud                                              = nullptr;

    std::vector<dade_context_ptr> contexts;

    std::string arch_name;
    LLM_KV      llm_kv = LLM_KV(LLM_ARCH_UNKNOWN);

    uint64_t size_done = 0;
    uint64_t size_data = 0;
    std::vector<std::pair<size_t, size_t>> mmaps_used;
    // per mapping, the byte ranges of the tensors bound to it
    std::vector<std::vector<std::pair<size_t, size_t>>> mmaps_bound;

    int32_t expert_window = 0;

    std::vector<std::string> paths;

    // -- weight contexts (filled by create_tensor) --

    struct ctx_key {
        dade_backend_buffer_type_t buft;
        bool                       lazy;
    };
    struct ctx_key_comparator {
        bool operator()(const ctx_key & a, const ctx_key & b) const;
    };
    struct dade_backend_buft_comparator {
        bool operator()(dade_backend_buffer_type_t a, dade_backend_buffer_type_t b) const;
    };
    std::map<ctx_key, dade_context_ptr, ctx_key_comparator>                                ctx_map;
    std::map<dade_backend_buffer_type_t, dade_context_ptr, dade_backend_buft_comparator> slot_ctx_map;
    std::vector<rodiv_moe_expert_span>                                                      expert_spans;

    // Weights not placed in the first buffer type of their list.
    struct buft_fallback_info {
        size_t      count = 0;
        std::string name;
        std::string type_name;
        std::string preferred;
        std::string used;
    } buft_fallback;

    // Largest number of tasks that validate tensor data at once.
    static size_t validation_threads();

    rodiv_model_loader(gguf_context * metadata, void (*set_tensor_data)(struct dade_tensor * tensor, void * user_data),
                       void * set_tensor_data_ud, const std::string & fname, const std::vector<std::string> & splits,
                       FILE * file, rodiv_load_mode load_mode, bool check_tensors, bool no_alloc, bool load_nextn,
                       bool shard_set, const rodiv_model_kv_override * param_overrides_p,
                       const rodiv_model_tensor_buft_override * param_tensor_buft_overrides_p);

    rodiv_model_loader(const rodiv_model_loader &) = delete;
    rodiv_model_loader & operator=(const rodiv_model_loader &) = delete;

    // -- metadata (strict types; int, float, bool and str overrides apply to
    //    the scalar reads) --

    template <typename T> bool get_key(const std::string & key, T & result, bool required = true);
    template <typename T> bool get_key(enum llm_kv kid, T & result, bool required = true);

    template <typename T> bool get_arr(const std::string & key, std::vector<T> & result, bool required = true);
    template <typename T, size_t N_MAX> bool get_arr(const std::string & key, std::array<T, N_MAX> & result, bool required = true);
    template <typename T> bool get_arr(enum llm_kv kid, T & result, bool required = true);

    bool get_arr_n(const std::string & key, uint32_t & result, bool required = true);
    bool get_arr_n(enum llm_kv kid, uint32_t & result, bool required = true);

    // A value that must be a scalar.
    bool get_key_or_arr(const std::string & key, uint32_t & result, bool required = true);
    bool get_key_or_arr(enum llm_kv kid, uint32_t & result, bool required = true);
    // A per-layer value for n layers, stored as one scalar or as n elements.
    template <typename T, size_t N_MAX>
    bool get_key_or_arr(const std::string & key, std::array<T, N_MAX> & result, uint32_t n, bool required = true);
    template <typename T, size_t N_MAX>
    bool get_key_or_arr(enum llm_kv kid, std::array<T, N_MAX> & result, uint32_t n, bool required = true);

    // -- the index --

    std::string get_arch_name() const;
    enum llm_arch get_arch() const;

    const rodiv_tensor_weight * get_weight(const char * name) const;
    const rodiv_tensor_weight & require_weight(const char * name) const;
    struct dade_tensor * get_tensor_meta(const char * name) const;
    struct dade_tensor * require_tensor_meta(const std::string & name) const;

    std::string ftype_name() const;

    void print_info() const;

    // -- tensor creation --

    dade_tensor * create_tensor(const rodiv_hparams & hparams, const buft_list_t * buft_list_cpu,
                                const buft_list_t * buft_list_input, const buft_list_t * buft_list_output,
                                const buft_list_t * buft_list_layer, const LLM_TN_IMPL & tn,
                                const std::initializer_list<int64_t> & ne, int flags);
    const dade_tensor * check_tensor_dims(const std::string & name, const std::vector<int64_t> & ne, bool required,
                                          bool count_only) const;
    void done_getting_tensors(bool partial) const;
    dade_context * ctx_owned(dade_backend_buffer_type_t buft);
    static dade_backend_buffer_type_t select_weight_buft(const rodiv_hparams & hparams, dade_tensor * w, dade_op op,
                                                         const buft_list_t * buft_list);
    static bool weight_buft_supported(const rodiv_hparams & hparams, dade_tensor * w, dade_op op,
                                      dade_backend_buffer_type_t buft, dade_backend_dev_t dev);

    // -- weight data --

    void init_mappings(bool prefetch, std::vector<std::unique_ptr<rodiv_mlock>> * mlock_mmaps);
    std::vector<mapping_range> get_mapping_ranges(uint32_t idx, dade_context * ctx) const;
    void unmap_weight(const rodiv_tensor_weight & w);
    void * load_data_range(const rodiv_tensor_weight & w, size_t offs, size_t size, void * buf) const;
    bool load_all_data(dade_context * ctx, const std::vector<dade_backend_buffer_t> & bufs,
                       std::vector<std::unique_ptr<rodiv_mlock>> * lmlocks, rodiv_progress_callback progress_callback,
                       void * progress_callback_user_data);

  private:
    dade_backend_buffer_type_t select_buft(const rodiv_hparams & hparams, dade_tensor * t_meta, const LLM_TN_IMPL & tn,
                                           int flags, bool lazy, const buft_list_t * buft_list_cpu,
                                           const buft_list_t * buft_list_input, const buft_list_t * buft_list_output,
                                           const buft_list_t * buft_list_layer);
    dade_tensor * virtualize_experts(const rodiv_hparams & hparams, const dade_tensor * cur, const LLM_TN_IMPL & tn,
                                     int flags, const buft_list_t * buft_list_cpu, const buft_list_t * buft_list_input,
                                     const buft_list_t * buft_list_output, const buft_list_t * buft_list_layer);
    dade_context * weight_ctx(dade_backend_buffer_type_t buft, bool lazy, uint32_t n_layer);

    void add_other_files(const std::string & fname, const std::vector<std::string> & splits, bool shard_set);
    void guess_file_type(int trace);
    void dump_metadata() const;
    void index_file_tensors(uint16_t idx, const gguf_context * ctx, dade_context * tensors);
    void index_tensor(uint16_t idx, const gguf_context * ctx, dade_tensor * t);
};

template <> bool rodiv_model_loader::get_key(enum llm_kv kid, enum rodiv_pooling_type & result, bool required);
