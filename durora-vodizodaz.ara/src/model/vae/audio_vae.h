// The base of the audio autoencoder runners the engine holds beside the
// image autoencoders: it lists its weights for registration and decodes an
// audio latent. Each audio family derives its runner from it.
#pragma once

#include "core/runner.h"
#include "core/tensor.h"

#include "dade.h"

#include <map>
#include <memory>
#include <string>

class AudioVAERunner : public DADERunner {
  public:
    using DADERunner::DADERunner;
    ~AudioVAERunner() override = default;

    // Adds the runner's weights under their full names.
    virtual void get_param_tensors(std::map<std::string, dade_tensor *> & tensors) = 0;
    // Bytes of the runner's weights.
    virtual size_t get_params_mem_size() { return 0; }
    // The audio latent of a waveform; empty where the family has no encoder.
    virtual dv::Tensor<float> encode(int, const dv::Tensor<float> &) { return {}; }
    // The decoded audio; empty on failure.
    virtual dv::Tensor<float> decode(int n_threads, const dv::Tensor<float> & latent) = 0;
    virtual int input_sample_rate() const { return output_sample_rate(); }
    virtual int output_sample_rate() const { return 0; }
};
