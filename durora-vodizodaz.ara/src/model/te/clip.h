// The CLIP text encoder: 77-token id sequences to per-token hidden states
// and, on request, one pooled (and, for CLIP-G, projected) embedding.
//
// The sizes live in a configuration record that the three CLIP versions
// fill (CLIPConfig::of); the vocabulary of 49,408 ids and the 77 positions
// are the same for all of them, so a custom word's rows are addressed by ids
// from 49,408 on. The transformer pieces (encoder, layer, attention, MLP)
// are shared with the vision towers and the other encoders built on them.
// A graph holds any number of 77-token chunks side by side under one causal
// mask; it is marked for cutting after the embeddings ("clip_text.prelude")
// and after every layer ("clip_text.layers.<i>").
//
// Custom rows come with their byte size: a call whose rows do not fill
// exactly rows x width x element size bytes, or whose ids fall outside the
// token table and its custom rows, is refused with an error line and an
// empty result, so that no graph ever reads past the caller's bytes.
#pragma once

#include "core/runner.h"
#include "model/common/dade_block.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum CLIPVersion : int32_t {
    CLIP_L = 0,
    CLIP_H = 1,
    CLIP_G = 2,
};

struct CLIPConfig {
    CLIPVersion version           = CLIP_L;
    int64_t     vocab_size        = 49408;
    int64_t     n_token           = 77;
    int64_t     hidden_size       = 768;
    int64_t     intermediate_size = 3072;
    int32_t     n_head            = 12;
    int32_t     num_hidden_layers = 12;
    int64_t     projection_dim    = 1280;
    bool        with_projection   = false;  // "text_projection" (CLIP-G)
    bool        gelu              = false;  // GELU, else quick GELU

    // The full-size text model of a version.
    static CLIPConfig of(CLIPVersion version);
};

class CLIPMLP : public DADEBlock {
  public:
    // GELU at widths 1024 and 1280, quick GELU otherwise, unless the
    // caller chooses (a reduced model keeps its version's activation).
    CLIPMLP(int64_t d_model, int64_t intermediate_size, int use_gelu = -1);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x);

    bool use_gelu;
};

class MultiheadAttention : public DADEBlock {
  public:
    MultiheadAttention(int64_t embed_dim, int64_t n_head, bool qkv_proj_bias = true, bool out_proj_bias = true,
                       bool fused_qkv = false, std::string q_proj_name = "q_proj", std::string k_proj_name = "k_proj",
                       std::string v_proj_name = "v_proj", std::string in_proj_name = "in_proj",
                       std::string out_proj_name = "out_proj");
    // x [embed_dim, n_token, N]; mask additive [n_token, n_token] or null.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * mask);

    int64_t     embed_dim;
    int64_t     n_head;
    bool        fused_qkv;
    std::string q_proj_name;
    std::string k_proj_name;
    std::string v_proj_name;
    std::string in_proj_name;
    std::string out_proj_name;
};

class CLIPLayer : public DADEBlock {
  public:
    CLIPLayer(int64_t d_model, int64_t n_head, int64_t intermediate_size, bool fused_qkv, int use_gelu = -1);
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * mask);
};

class CLIPEncoder : public DADEBlock {
  public:
    CLIPEncoder(int32_t n_layer, int64_t d_model, int64_t n_head, int64_t intermediate_size, bool fused_qkv,
                int use_gelu = -1);
    // Runs n_layer - clip_skip + 1 layers when clip_skip > 0 (an exact
    // n_layer + 1 runs none), every layer otherwise; a cut after each.
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * x, dade_tensor * mask, int clip_skip,
                          const std::string & cut_prefix);

    int32_t n_layer;
};

class CLIPEmbeddings : public DADEBlock {
  public:
    CLIPEmbeddings(int64_t embed_dim, int64_t vocab_size, int64_t num_positions, bool f32_token_table);

    void    init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_op param_usage_op(const std::string & local_name) const override;
    // input_ids [77, chunks]; custom_token_table replaces the token table
    // when given (the table with the custom rows after it).
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * input_ids, dade_tensor * custom_token_table);

    dade_tensor * get_token_embed_weight() { return params["token_embedding.weight"]; }

    int64_t embed_dim;
    int64_t vocab_size;
    int64_t num_positions;
    bool    f32_token_table;
};

class CLIPTextModel : public DADEBlock {
  public:
    CLIPTextModel(const CLIPConfig & config, bool final_norm_hidden, bool f32_token_table, bool fused_qkv);

    void init_params(dade_context * ctx, const TensorStorageMap & storage_map, const std::string prefix) override;
    dade_tensor * forward(DADERunnerContext * ctx, dade_tensor * input_ids, dade_tensor * custom_token_table,
                          dade_tensor * mask, size_t pooled_index, bool pooled, int clip_skip);
    dade_tensor * get_token_embed_weight();

    CLIPConfig config;
    bool       final_norm_hidden;
};

class CLIPTextModelRunner : public DADERunner {
  public:
    // Full size of the version.
    CLIPTextModelRunner(dade_backend * backend, const TensorStorageMap & tensors, const std::string & prefix,
                        CLIPVersion version, bool final_norm_hidden, bool f32_token_table,
                        std::shared_ptr<DeviceResidencyManager> residency);
    // The sizes given (reduced test models).
    CLIPTextModelRunner(dade_backend * backend, const TensorStorageMap & tensors, const std::string & prefix,
                        const CLIPConfig & config, bool final_norm_hidden, bool f32_token_table,
                        std::shared_ptr<DeviceResidencyManager> residency);

    std::string get_desc() override { return "clip"; }
    void        get_param_tensors(std::map<std::string, dade_tensor *> & tensors);

    // custom_row_data holds custom_row_count rows of the token table's type
    // in custom_row_bytes bytes. Without pooled: [hidden, 77, chunks]; with
    // it the pooled vector. Empty on refusal or failure.
    dv::Tensor<float> compute(int n_threads, const dv::Tensor<int> & input_ids, int custom_row_count,
                              const void * custom_row_data, size_t custom_row_bytes, size_t pooled_index, bool pooled,
                              int clip_skip, bool end_runner);
    dade_cgraph * build_graph(const dv::Tensor<int> & input_ids, int custom_row_count, const void * custom_row_data,
                              size_t pooled_index, bool pooled, int clip_skip);

    // The refusal text of a call's ids and custom rows, empty when usable.
    std::string check_inputs(const dv::Tensor<int> & input_ids, int custom_row_count, size_t custom_row_bytes);

    std::string        prefix;
    CLIPTextModel      model;
    std::vector<float> attention_mask_vec;

  private:
    std::vector<int32_t> ids_vec;
};

// Whether any tensor under prefix holds the fused "self_attn.in_proj".
bool clip_has_fused_qkv(const TensorStorageMap & tensors, const std::string & prefix);
