// The outputs of an offline batch: each item's files under its safe name as
// soon as it finishes, then the merged audio and the manifest. Two items
// whose names would share a file are refused before the first item runs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "app/common/batch_inputs.h"
#include "app/common/offline_batch.h"
#include "app/common/output_policy.h"

namespace corvel::app {

// Refuses a batch in which two items (ids equal, or equal once made safe)
// would write the same per-item file: the policy writes per-item files
// under `out_dir` or suffixed JSON paths, or `text_out` is given.
void require_distinct_output_names(const AppBatchRequest & batch, const FileOutputPolicy & policy,
                                   const std::optional<std::filesystem::path> & text_out);

void emit_batch_item_result(size_t index, const AppRequestResult & item, const FileOutputPolicy & policy);
void emit_batch_summary(const AppBatchResult & batch, const FileOutputPolicy & policy);
// The summary, every item, then the session timing lines.
void emit_batch_result(const AppBatchResult & batch, const FileOutputPolicy & policy);

// The compact manifest document, without its line feed.
std::string batch_manifest_json(const AppBatchResult & batch);

// The per-item reporter a command-line batch runs with: the item's files
// and lines, its metrics with --metrics, its text file with --text-out.
// Holds references to its arguments, which must outlive the batch run.
BatchItemCallback make_batch_item_callback(const FileOutputPolicy & policy, bool metrics,
                                           const AppBatchRequest & batch,
                                           const std::optional<std::filesystem::path> & text_out);

}  // namespace corvel::app
