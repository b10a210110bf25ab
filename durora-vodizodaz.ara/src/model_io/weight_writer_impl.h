// What the GGUF and safetensors writers share: the refusals made before a
// file is touched, and the temporary file that is renamed over the target
// only once it is complete.
#pragma once

#include "model_io/io_fail.h"
#include "model_io/weight_writer.h"

#include "atomic_write.h"

#include <stdio.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace weight_writer_detail {

using model_io::fail;
using model_io::fail_io;

// The names are UTF-8 and distinct.
bool check_names(const std::vector<std::string> & names, std::string * error);
// The tensor's data lies densely in host memory.
bool check_host_tensor(const dade_tensor * t, std::string * error);
// dims of 0..5 used extents, none negative, the unused ones 1, the element
// count within the signed 64-bit range.
bool check_dims(const std::string & name, const int64_t * dims, int32_t n_dims, int64_t & elements,
                std::string * error);
// The type is a real type of this build and whole blocks make the rows.
bool check_plan_layout(const TensorWritePlan & plan, std::string * error);

// write_tensor of both streaming writers: index and byte count checked
// against the plans, then the bytes at `position`; `write_failed` is the
// format's message for a stream failure.
bool write_plan_bytes(std::ostream & out, const std::vector<TensorWritePlan> & plans, size_t n_offsets, size_t index,
                      uint64_t position, const void * data, size_t n, const char * bad_index,
                      const std::string & write_failed, std::string * error);

// A file that replaces the target by commit() (the shared atomic writer:
// unnamed until it is complete, the folder forced after); until then (or
// when commit fails) the destructor drops it.
class TempFile {
  public:
    TempFile() = default;
    ~TempFile() = default;
    TempFile(const TempFile &)             = delete;
    TempFile & operator=(const TempFile &) = delete;

    bool   open(const std::string & target);
    FILE * file() const { return file_; }
    // Flushes, syncs and puts the file in place; false when any step fails.
    bool   commit();
    const std::string & target() const { return target_; }

  private:
    std::string                         target_;
    std::unique_ptr<atomic_write::File> out_;
    FILE *                              file_ = nullptr;
};

}  // namespace weight_writer_detail
