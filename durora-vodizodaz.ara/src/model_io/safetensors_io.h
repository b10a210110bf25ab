// Safetensors weight files into storage records: the probe, the reader of
// one file and the reader of a sharded model's index.
//
// Header entries are visited in ascending byte order of their keys (the
// JSON library keeps object members sorted), so records come out sorted by
// name whatever order the file stores them in. Only the header is read;
// its length is capped (kMaxSafetensorsHeader) before anything is
// allocated for it, since a corrupt length would otherwise ask for up to
// the whole file in one allocation.
#pragma once

#include "model_io/tensor_storage.h"

#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <vector>

constexpr uint64_t kMaxSafetensorsHeader = 100ull * 1024 * 1024;

// True when the file has a header length N with 2 < N <= file size - 8
// (and N within the cap) whose bytes parse as JSON; never logs.
bool is_safetensors_file(const std::string & path);

// Fills `records` (emptied first) in ascending name order. `metadata`, when
// given, is emptied and receives the string members of "__metadata__";
// `names`, when given, gains every tensor name whose data offsets are in
// bounds. False with the message in `error` on failure; nothing is logged.
bool read_safetensors_file(const std::string & path, std::vector<TensorStorage> & records,
                           std::string * error = nullptr, std::map<std::string, std::string> * metadata = nullptr,
                           std::set<std::string> * names = nullptr);

// The distinct shard paths of an index's "weight_map", resolved against the
// index's folder and lexically normalised, in the order each first occurs
// when tensors are taken in ascending name order. A shard that resolves
// outside the index's folder is kept and logged with a warning.
bool read_safetensors_index_file(const std::string & index_path, std::vector<std::string> & shard_paths,
                                 std::string * error = nullptr);
