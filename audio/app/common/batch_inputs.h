// The batch sources of a command line (a JSON request sequence, a text file
// of one request per line, a directory of text documents, a directory of
// WAV files) turned into an ordered list of named requests. Every file is
// read as a regular file of bounded size, refused by name otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/runtime/records.h"

namespace corvel::app {

struct AppRequest {
    std::string id;
    engine::runtime::TaskRequest request;
};

struct AppBatchRequest {
    std::vector<AppRequest> requests;
};

using TextBatchReader = std::string (*)(const std::filesystem::path & path);

struct TextBatchFileFormat {
    const char * extension;
    TextBatchReader read;
};

// Text files, text documents and request sequences; larger ones are refused.
inline constexpr uint64_t kMaxBatchTextBytes = uint64_t(64) << 20;

bool has_batch_input(int argc, char ** argv);

// `base` is the command line's request, copied into each item (unused by a
// request sequence); `role` is the --batch-audio-role value.
AppBatchRequest build_batch_request_from_cli(int argc, char ** argv, const engine::runtime::TaskRequest & base,
                                             const std::string & role);

// The items of a request-sequence document, relative paths resolved
// against the file's directory.
AppBatchRequest read_request_sequence(const std::filesystem::path & path);

std::optional<TextBatchFileFormat> text_batch_format_for(const std::filesystem::path & path);
std::string supported_text_batch_extensions();
std::string read_plain_text_batch_file(const std::filesystem::path & path);
std::string read_json_text_batch_file(const std::filesystem::path & path);

// Leading and trailing white space dropped, inner runs made one space.
std::string normalize_text_as_paragraph(const std::string & text);

}  // namespace corvel::app
