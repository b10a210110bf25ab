// Writes a loaded language model back to a GGUF file: its metadata in a
// fixed key order (architecture, hyper-parameters, tokenizer) and its
// weight tensors in a fixed order, the data copied from the loaded tensors
// when the file is written.
#pragma once

#include "rodiv-arch.h"

#include "gguf.h"

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

struct rodiv_model;
struct dade_tensor;

struct rodiv_model_saver {
    // Throws std::runtime_error for an architecture that cannot be saved and
    // for a model loaded as a stage or without its NextN blocks.
    explicit rodiv_model_saver(const rodiv_model & model);
    ~rodiv_model_saver();
    rodiv_model_saver(const rodiv_model_saver &) = delete;
    rodiv_model_saver & operator=(const rodiv_model_saver &) = delete;

    void add_kv(llm_kv key, uint32_t value);
    void add_kv(llm_kv key, int32_t value);
    void add_kv(llm_kv key, uint64_t value);
    void add_kv(llm_kv key, float value);
    void add_kv(llm_kv key, bool value);
    void add_kv(llm_kv key, const char * value);
    void add_kv(llm_kv key, const std::vector<std::string> & value);

    // Per layer: n_layer() values of the container, written as one scalar
    // when all equal the first; otherwise the whole container. Nothing for
    // zero values; a string is written unless it is empty.
    void add_kv(llm_kv key, const std::string & value, bool per_layer = false);
    void add_kv(llm_kv key, const std::array<uint32_t, 512> & value, bool per_layer = false);
    void add_kv(llm_kv key, const std::vector<float> & value, bool per_layer = false);
    void add_kv(llm_kv key, const std::vector<int32_t> & value, bool per_layer = false);
    void add_kv(llm_kv key, const std::vector<uint32_t> & value, bool per_layer = false);
    void add_kv(llm_kv key, const std::vector<uint64_t> & value, bool per_layer = false);

    // Throws std::runtime_error for a second tensor of an added name (other
    // than the rope tensors the layers share).
    void add_tensor(const dade_tensor * tensor);

    // Throw std::runtime_error for what the file cannot hold.
    void add_kv_from_model();
    void add_tensors_from_model();

    // Writes the file through a temporary beside it (flushed to the disk,
    // then renamed over path); false when it cannot be written.
    bool save(const std::string & path);

    gguf_context * gguf_ctx() const { return ctx; }

  private:
    template <typename T> void add_values(llm_kv key, const T * v, size_t n_container, bool per_layer, gguf_type t);

    gguf_context *      ctx;
    const rodiv_model & model;
    const LLM_KV        llm_kv_name;
    // The class keeps none of the NextN blocks the file declared: the file
    // is written as the trunk, without them.
    bool trunk_only = false;
};
