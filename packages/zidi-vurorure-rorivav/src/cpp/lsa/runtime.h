// The attention-profile runtime: selected attention in the indexed layers
// of a stage.
//
// `Runtime` reads and checks a profile document and its projection files
// against the loaded model, owns one `LayerAttention` per indexed layer of
// the stage, serves as the inference context's attention hook and answers
// the stage's seat operations and its state section. `LayerAttention` adds
// a layer's selected-attention subgraph: queries and keys projected into
// index space on the layer's device, a host operation that appends the keys
// to the seat's index and picks each token's cache cells, a second one that
// turns the counts into a mask, and flash attention over the gathered rows.
// Failures are exceptions; the stage library's C interface turns them into
// statuses and texts.
#pragma once

#include "flat_index.h"

#include "dade-backend.h"
#include "dade.h"

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

struct rodiv_model;
struct rodiv_io_write_i;
struct rodiv_io_read_i;

namespace zorv_lsa {

class LayerAttention {
  public:
    LayerAttention(const FlatConfig & config, const GqaGeometry & geometry, uint32_t seats,
                   const std::vector<float> & query_matrix, const std::vector<float> & key_matrix,
                   dade_backend_buffer_type_t buft);
    ~LayerAttention();
    LayerAttention(const LayerAttention &)             = delete;
    LayerAttention & operator=(const LayerAttention &) = delete;

    dade_tensor * build(dade_context * ctx, dade_tensor * q, dade_tensor * k, dade_tensor * k_cache,
                        dade_tensor * v_cache, dade_tensor * slots, float kq_scale);
    dade_tensor * project(dade_context * ctx, dade_tensor * x, bool is_query);
    dade_tensor * name_backend_node(dade_tensor * t, const char * role) const;

    static void select_rows(dade_tensor * dst, int task, int tasks, void * user);
    static void attention_mask(dade_tensor * dst, int task, int tasks, void * user);

    void              reset(uint32_t seat);
    void              rewind(uint32_t seat, uint32_t n);
    const FlatIndex & index(uint32_t seat) const;
    void              restore(uint32_t seat, const std::vector<float> & keys);
    // Installs an index built elsewhere (the state reader builds every
    // layer's index before it replaces any).
    void                replace(uint32_t seat, FlatIndex && index);
    const std::string & error() const { return error_text_; }
    void                clear_error() { error_text_.clear(); }
    bool                maps_on_host() const;
    uint64_t            map_bytes() const;
    uint64_t            state_bytes(uint32_t seat) const;
    const FlatConfig &  config() const { return config_; }
    uint32_t            selected_capacity() const { return selected_capacity_; }

  private:
    void select_rows_body(dade_tensor * dst);

    FlatConfig                 config_;
    GqaGeometry                geometry_;
    std::vector<FlatIndex>     indexes_;
    dade_context *             weights_context_ = nullptr;
    dade_backend_buffer_t      weights_buffer_  = nullptr;
    dade_tensor *              query_weights_   = nullptr;
    dade_tensor *              key_weights_     = nullptr;
    std::string                error_text_;
    uint32_t                   selected_capacity_ = 0;
    bool                       on_gpu_            = false;
};

class Runtime {
  public:
    Runtime(const std::string & profile_path, const std::string & profile_id, const std::string & model_fingerprint,
            const std::string & bundle_fingerprint, const rodiv_model & model, uint32_t layer_start,
            uint32_t layer_end, uint32_t seat_context, uint32_t seats, dade_type type_k, dade_type type_v);

    // The inference context's attention hook; user data is the Runtime.
    static dade_tensor * attention(dade_context * ctx, dade_tensor * q, dade_tensor * k, dade_tensor * k_cache,
                                   dade_tensor * v_cache, dade_tensor * slots, float kq_scale, int layer,
                                   void * user);

    void        reset(uint32_t seat);
    void        rewind(uint32_t seat, uint32_t n);
    bool        position_matches(uint32_t seat, uint32_t n) const;
    std::string error() const;
    uint64_t    maps_bytes() const;
    uint64_t    host_maps_bytes() const;
    uint64_t    state_bytes(uint32_t seat) const;
    uint64_t    state_bytes_per_token() const;
    uint64_t    serialized_bytes(uint32_t seat) const;
    const std::string & identity() const { return profile_id_; }
    uint32_t            seats() const { return seats_; }

    void write_state(rodiv_io_write_i & writer, uint32_t seat, uint32_t positions) const;
    void read_state(rodiv_io_read_i & reader, uint64_t bytes, uint32_t seat, uint32_t positions);

    const std::map<uint32_t, std::unique_ptr<LayerAttention>> & layers() const { return layers_; }

  private:
    void check_seat(uint32_t seat) const;

    std::string                                         profile_id_;
    uint32_t                                            layer_start_ = 0;
    uint32_t                                            layer_end_   = 0;
    uint32_t                                            seats_       = 0;
    FlatConfig                                          config_;
    std::map<uint32_t, std::unique_ptr<LayerAttention>> layers_;
};

// The model file-type name a profile's "weightPrecision" names, or
// "unsupported".
const char * precision(int ftype);

// The whole file, refused with the profile's messages when it cannot be
// opened, is not a regular file or is larger than `bound` bytes.
std::vector<uint8_t> read_bounded(const std::string & path, uint64_t bound);

// "sha256:" and the lowercase hexadecimal digest of the bytes.
std::string hex_sha256(const void * data, size_t size);

} // namespace zorv_lsa
