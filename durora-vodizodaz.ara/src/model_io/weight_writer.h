// Writers of the two weight formats the readers catalogue: GGUF and
// safetensors, each one-shot (tensors already in host memory) or streaming
// (lay the file out from a plan, then write each tensor's bytes through the
// caller's own stream, so the tensors need not all be in memory at once).
//
// Every writer first refuses what would make a file that does not read
// back as written: a repeated name, a name that is not UTF-8, a tensor that
// is not contiguous or not in host memory, a shape that disagrees with the
// element count. The file is written under a temporary name beside the
// target and renamed over it once complete, so a failed write never leaves
// a half-written file where a model used to be.
#pragma once

#include "dade.h"

#include <stdint.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

struct gguf_context;

struct TensorWriteInfo {
    int64_t       dims[5] = {1, 1, 1, 1, 1};  // innermost first
    int32_t       n_dims  = 0;
    dade_tensor * tensor  = nullptr;  // name, type, bytes and data; host memory
};

struct TensorWritePlan {
    std::string name;
    dade_type   type    = DADE_TYPE_F32;
    int64_t     dims[5] = {1, 1, 1, 1, 1};  // innermost first; beyond n_dims 1
    int32_t     n_dims  = 0;

    // Five extents x type size / block size.
    uint64_t nbytes() const;
};

bool write_gguf_file(const std::string & path, const std::vector<TensorWriteInfo> & infos,
                     std::string * error = nullptr);
// metadata, when given and not empty, becomes the header's "__metadata__"
// object of strings, written first.
bool write_safetensors_file(const std::string & path, const std::vector<TensorWriteInfo> & infos,
                            std::string * error = nullptr,
                            const std::map<std::string, std::string> * metadata = nullptr);

class StreamingModelWriter {
  public:
    virtual ~StreamingModelWriter() = default;

    // Lays the file out and writes everything but the tensor data.
    virtual bool write_metadata(const std::string & path, const std::vector<TensorWritePlan> & plans,
                                std::string * error = nullptr) = 0;
    // Writes tensor `index`'s n bytes at its place in `out`, a stream the
    // caller opened on the laid-out file. Changes nothing in the writer.
    virtual bool write_tensor(std::ostream & out, size_t index, const void * data, size_t n,
                              std::string * error = nullptr) const = 0;
    // The file's size once every tensor is written; 0 after a failed layout.
    virtual uint64_t file_size() const = 0;
};

class GGUFStreamingWriter : public StreamingModelWriter {
  public:
    GGUFStreamingWriter() = default;
    ~GGUFStreamingWriter() override;
    GGUFStreamingWriter(const GGUFStreamingWriter &)             = delete;
    GGUFStreamingWriter & operator=(const GGUFStreamingWriter &) = delete;

    bool     write_metadata(const std::string & path, const std::vector<TensorWritePlan> & plans,
                            std::string * error = nullptr) override;
    bool     write_tensor(std::ostream & out, size_t index, const void * data, size_t n,
                          std::string * error = nullptr) const override;
    uint64_t file_size() const override { return size; }
    void     close();

    std::vector<TensorWritePlan> plans;
    std::vector<uint64_t>        offsets;  // absolute file offsets of the data
    uint64_t                     size     = 0;
    dade_context *               meta_ctx = nullptr;
    gguf_context *               gguf_ctx = nullptr;
};

class SafetensorsStreamingWriter : public StreamingModelWriter {
  public:
    bool     write_metadata(const std::string & path, const std::vector<TensorWritePlan> & plans,
                            std::string * error = nullptr) override;
    bool     write_tensor(std::ostream & out, size_t index, const void * data, size_t n,
                          std::string * error = nullptr) const override;
    uint64_t file_size() const override { return size; }

    std::string                  path;
    std::vector<TensorWritePlan> plans;
    std::vector<uint64_t>        offsets;  // relative to the data section
    uint64_t                     data_start = 0;
    uint64_t                     size       = 0;
};
