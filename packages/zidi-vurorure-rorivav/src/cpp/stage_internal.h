// Internal functions of the stage library that creation uses: the
// process-wide settings and the model file probes, which read GGUF headers
// only (no tensor data) and keep nothing open.
#pragma once

#include "dudavo.h"

#include <stdint.h>

#include <string>
#include <vector>

struct rodiv_context;
struct rodiv_model_kv_override;

const std::vector<float> & stage_process_tensor_split();
int                        stage_process_engram_mode();

// The expert tensor pattern "\.ffn_(up|down|gate|gate_up)_(ch|)exps",
// searched anywhere in a name.
bool is_expert_tensor_name(const char * name);

// inkling2 and inkling2_loop: the micro-batch a context length calls for
// when none is given, and the recurrent rollback depth (at least `depth`)
// that rewinds within one micro-batch need; DUDAVO_INKLING2_REWIND_WINDOW
// sets the window (8 by default, below 1 counts as 0).
int      inkling2_micro_batch(int n_ctx);
uint32_t inkling2_rollback_depth(uint32_t depth, int ubatch);

bool gguf_has_latent_moe(const char * path);
bool gguf_header_facts(const char * path, const char * tensor_name, std::string & arch, bool & has_tensor);
bool gguf_has_vocab(const char * path);
// Whether the file is a draft model of its own that reads a target's layer
// features (its architecture's "target_layers" key).
bool gguf_is_feature_draft(const char * path);
// "<arch>.block_count" of the file's own architecture, 0 when the
// architecture or the count is missing; false when the header cannot be read.
bool gguf_block_count(const char * path, uint32_t & n);
bool collect_moe_layers(const char * path, int start, int end, std::vector<uint8_t> & flags, std::string & error);
bool context_moe_layers(const dudavo_params * params, const dudavo_mtp_params * mtp, int n_cpu_moe,
                        std::vector<int> & layers, std::string & error);
// Overrides (integer "<arch>.block_count" and "<arch>.nextn_predict_layers",
// then the empty terminator) that load a model and its drafter sidecar as
// one model.
bool mtp_sidecar_overrides(const char * path, std::vector<rodiv_model_kv_override> & overrides, std::string & error);

// Layers of the model whose execution position lies in [layer_start,
// layer_end) and all of whose tensors lie on a non-CPU device (the expert
// tensors of `cpu_moe_layers` aside). On inkling2_loop, whose stored layers
// are not execution positions, stored layer i is judged by the block its
// first tensor's name gives.
int stage_gpu_layer_count(const rodiv_model & model, int layer_start, int layer_end,
                          const std::vector<int> & cpu_moe_layers);

// Placement figures of a new stage from graphs reserved for scheduling
// only: CPU-placed nodes of a prefill and a decode graph, the first CPU
// operation and the bounded `cpu_ops` list.
void measure_placement(dudavo_context * stage);
// Switches every backend of the context's scheduler that has exact-match
// rules (named "dade_backend_vk_set_shape_invariant" and
// "dade_backend_vk_get_shape_invariant" by its registry) into them; returns
// how many confirmed it.
int enable_seated_exact_math(rodiv_context * ctx);
// Context and compute bytes of a context over every buffer type, with its
// model bytes when with_model; and its model bytes in mapped buffers, which
// the file's pages back rather than the stage's memory.
uint64_t context_bytes(rodiv_context * ctx, bool with_model);
uint64_t mapped_model_bytes(rodiv_context * ctx);
int  count_cpu_nodes(dudavo_context * stage, struct dade_backend_sched * sched, struct dade_cgraph * graph,
                     int * gathers);
