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
    // The decoded audio; empty on failure.
    virtual dv::Tensor<float> decode(int n_threads, const dv::Tensor<float> & latent) = 0;
};
