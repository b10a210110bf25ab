// The tiny language model of the ROdIV layout for tests: hyper-parameters,
// the TEST vocabulary fixture and seeded weights, written with the GGUF file
// builder. It grows per architecture.
#pragma once

#include "gguf_builder.h"

#include <string>
#include <vector>

namespace gguf_test_files {

// The tiny language model of the ROdIV layout: hyper-parameters, a token
// list and seeded weights. Variants drop the output head, fuse Q/K/V, use
// mixture-of-experts blocks, spoil one weight with a NaN or add the optional
// scale companions of the attention weights.
struct TinyModel {
    int       n_layer   = 2;
    int       n_embd    = 64;
    int       n_head    = 4;
    int       n_head_kv = 2;
    int       n_ff      = 128;
    int       n_vocab   = 32;
    dade_type type      = DADE_TYPE_F32;  // of the matrices; norms stay f32

    bool        with_output = true;
    bool        fused_qkv   = false;
    int         n_expert      = 0;  // 8 with 2 used for the MoE variant
    int         n_expert_used = 0;
    std::string nan_tensor;         // this weight gets a NaN (f32 only)
    bool        scales = false;     // "scale" companions of attn_q and attn_k
};

std::vector<TensorSpec> tiny_rodiv_tensors(const TinyModel & m);
// Sets the architecture, the hyper-parameters and the vocabulary fixture.
void tiny_rodiv_kv(GgufBuilder & b, const TinyModel & m);
bool write_tiny_model(const std::string & path, const TinyModel & m);
// The tiny model as two split files: head tensors and the first half of the
// blocks in the first, the rest in the second.
std::vector<std::string> write_tiny_model_splits(const std::string & prefix, const TinyModel & m);

} // namespace gguf_test_files
