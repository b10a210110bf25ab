// Weights files of the velocity network (the `ynar_` stage) for tests and
// benchmarks, written with the GGUF builder: the fixed geometry (hidden
// 2048, 16 query and 8 key/value heads of 128, latent 64, time features
// 256) with a time-embedding hidden layer, an MLP width and position rows
// of the fixture's choice, in f32 or bf16, and the spoilt forms a loader
// must refuse (a tensor left out, reshaped or retyped). Beside it, the
// kit's autoregressive model whose keys and values feed such a network: 8
// key/value heads of 128.
#pragma once

#include "gguf_builder.h"
#include "tiny_model.h"

#include <map>
#include <string>
#include <vector>

namespace gguf_test_files {

struct VelocityModel {
    int       n_layers    = 3;   // body layers in the file
    int       time_hidden = 128; // time_embedder.mlp.0 output width
    int       mlp         = 64;  // nar_mlp inner width
    int       pos_rows    = 16;  // rows of latent_pos_embed.pe
    dade_type type        = DADE_TYPE_F32; // every tensor's (f32 or bf16)
    // Spoilt forms, by name without "model_weights/": left out, written
    // with other extents, written in another type.
    std::vector<std::string>                     omit;
    std::map<std::string, std::vector<int64_t>>  reshape;
    std::map<std::string, dade_type>             retype;
    std::string                                  nan_tensor; // its first value is a NaN (f32)
};

// "model_weights/" + name for every tensor, seeded and scaled so that
// activations stay near 1 through the layers: matrices by 1/sqrt(fan-in),
// norm weights in [0.9, 1.1], biases in [-0.1, 0.1].
std::vector<TensorSpec> velocity_tensors(const VelocityModel & m);
bool                    write_velocity_model(const std::string & path, const VelocityModel & m);

// The kit's ROdIV model with 8 query and 8 key/value heads of 128 over a
// narrow embedding of 64: its cache rows (1024 values) are the velocity
// network's prefix rows.
TinyModel velocity_ar_model(int n_layer);

}  // namespace gguf_test_files
