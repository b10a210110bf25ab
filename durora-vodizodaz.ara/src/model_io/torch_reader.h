// PyTorch checkpoints as tensor records: the zip layout (a data.pkl pickle
// and one archive entry per storage) and the legacy single-stream layout (a
// row of pickles followed by the raw storages).
//
// Both parse the tensor descriptions with the restricted pickle reader, then
// tie each tensor to where its bytes lie and check that it fits there. A zip
// record names its storage entry in `index_in_zip`, its `offset` counted in
// that entry's uncompressed data (read it with zip_entry_read_range); a
// legacy record has `index_in_zip` -1 and an absolute file `offset`. Either
// way `storage_key` is empty afterwards; names get no prefix here.
#pragma once

#include "model_io/tensor_storage.h"

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// The largest data.pkl read: far beyond any real checkpoint's tensor list,
// small enough that a lying directory cannot make the reader allocate much.
constexpr uint64_t kTorchPickleMaxBytes = uint64_t(256) << 20;

// Whether the file opens as a zip archive (any archive passes).
bool is_torch_zip_file(const std::string & path);

// `out` is cleared, then holds the tensors in pickle order; on failure it
// may hold those accepted before it and `error` (when given) says why.
bool read_torch_zip_file(const std::string & path, std::vector<TensorStorage> & out, std::string * error = nullptr);

// The legacy layout, read from a memory map of the file. `out` is cleared
// once the state-dictionary pickle is reached. A file that is not a legacy
// checkpoint fails with the diagnostics text (empty for names not ending in
// ".pt" or ".pth", so that the last guess of format detection stays quiet).
bool read_torch_legacy_file(const std::string & path, std::vector<TensorStorage> & out,
                            std::string * error = nullptr);

// The explanation for an unreadable ".pt"/".pth" file from its bytes: the
// first 32 in hexadecimal, whether it looks like a raw pickle or a tar
// archive. Empty for other names.
std::string torch_legacy_diagnostics(const std::string & path, const uint8_t * data, size_t size);
