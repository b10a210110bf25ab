// The weights of one loaded audio model on one backend. A loader declares
// every weight (shape and type) as a record in a context that allocates no
// data, queues what each must receive, and calls upload once: one backend
// buffer is allocated for all of them and the queue is written in order.
// Stored reads happen at upload, one tensor at a time; host bytes queued
// for a weight are freed as soon as they are written. Each queued read
// holds its tensor source, so a caller may drop its own reference before
// the upload.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dade-backend.h"
#include "dade.h"
#include "framework/assets/tensor_source.h"
#include "framework/core/backend.h"
#include "framework/core/tensor.h"

namespace engine::core {

class BackendWeightStore {
public:
    struct DadeContextDeleter {
        void operator()(dade_context * ctx) const { dade_free(ctx); }
    };

    struct PendingUpload {
        dade_tensor * tensor = nullptr;
        assets::TensorSourcePtr source;  // kinds 0 and 1
        std::string tensor_name;         // kinds 0 and 1
        assets::TensorStorageType storage_type = assets::TensorStorageType::f32;
        std::vector<int64_t> expected_dims;  // kinds 0 and 1
        int32_t kind = 2;  // 0 stored read in storage_type, 1 stored read as f32, 2 bytes
        std::vector<uint8_t> bytes;  // kind 2
    };

    BackendWeightStore(dade_backend_t backend, BackendType backend_type, std::string name, size_t context_bytes,
                       dade_backend_buffer_type_t buffer_type = nullptr);
    ~BackendWeightStore();
    BackendWeightStore(const BackendWeightStore &) = delete;
    BackendWeightStore & operator=(const BackendWeightStore &) = delete;

    const std::string & name() const { return name_; }
    BackendType backend_type() const { return backend_type_; }
    bool uploaded() const { return buffer_ != nullptr; }
    dade_backend_buffer_t buffer() const { return buffer_; }
    const std::vector<PendingUpload> & pending() const { return pending_; }

    TensorValue make_backend_tensor(const TensorShape & shape, dade_type type);
    TensorValue make_f32(const TensorShape & shape, std::vector<float> values);
    void append_upload(dade_tensor * tensor, std::vector<uint8_t> bytes);
    TensorValue load_f32_tensor(const assets::TensorSourcePtr & source, std::string_view name,
                                const std::vector<int64_t> & dims);
    TensorValue load_f32_tensor(const assets::TensorSourcePtr & source, std::string_view name,
                                std::initializer_list<int64_t> dims);
    static TensorShape shape_from_dims(const std::vector<int64_t> & dims);
    void upload();
    void upload_bytes(dade_tensor * tensor, const std::vector<uint8_t> & bytes) const;

    TensorValue load_tensor(const assets::TensorSourcePtr & source, std::string_view name,
                            assets::TensorStorageType storage, std::initializer_list<int64_t> dims);
    TensorValue load_tensor(const assets::TensorSourcePtr & source, std::string_view name,
                            assets::TensorStorageType storage, const std::vector<int64_t> & dims);
    assets::TensorStorageType backend_safe_loaded_storage_type(const assets::TensorSource & source,
                                                               std::string_view name,
                                                               assets::TensorStorageType requested) const;
    TensorValue make_from_f32(const TensorShape & shape, assets::TensorStorageType storage, std::vector<float> values);
    std::vector<uint8_t> values_to_bytes(const TensorShape & shape, dade_type type,
                                         const std::vector<float> & values) const;
    TensorValue load_tensor_as_shape(const assets::TensorSource & source, std::string_view name,
                                     assets::TensorStorageType storage, const std::vector<int64_t> & source_dims,
                                     const TensorShape & target);
    assets::TensorData require_tensor_as_shape(const assets::TensorSource & source, std::string_view name,
                                               assets::TensorStorageType storage,
                                               const std::vector<int64_t> & source_dims,
                                               const TensorShape & target) const;

private:
    dade_backend_t backend_ = nullptr;
    BackendType backend_type_ = BackendType::cpu;
    std::string name_;
    dade_backend_buffer_type_t buffer_type_ = nullptr;
    std::unique_ptr<dade_context, DadeContextDeleter> context_;
    dade_backend_buffer_t buffer_ = nullptr;
    std::vector<PendingUpload> pending_;
};

// The dade type of a storage type after the rule for quantised rows: a
// quantised type for a rank-1 shape, or one whose last dim is not a whole
// number of blocks, becomes F32.
dade_type weight_dade_type_for_shape(assets::TensorStorageType storage, const TensorShape & shape);

}  // namespace engine::core
