// Exactly one source may be given, and it is checked before any file is
// opened. Directory entries are taken in byte-wise name order, so a batch
// runs in the same order on every machine.
#include "batch_inputs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <stdexcept>

#include "app/common/cli_args.h"
#include "app/common/request_builder.h"
#include "app/common/request_json.h"
#include "framework/io/filesystem.h"
#include "framework/io/json.h"
#include "framework/io/text.h"

namespace corvel::app {

namespace fs = std::filesystem;
namespace rt = engine::runtime;
namespace json = engine::io::json;
using corvel::cli::find_arg;

namespace {

// Turns the one batch source named on the command line into a list of requests.
// build_batch_request_from_cli picks the source and calls its builder: the text and audio builders
// copy the base request and fill in one input per item, while a request sequence builds each item
// from its own JSON element. Text and JSON are loaded through read_bounded_batch_file, which
// enforces the size limit. The format table below decides both which directory entries count as
// text documents and which reader loads them.
constexpr TextBatchFileFormat kTextBatchFileFormats[] = {
    {".txt", read_plain_text_batch_file},
    {".md", read_plain_text_batch_file},
    {".json", read_json_text_batch_file},
};

json::Value parse_batch_json(const fs::path & path, const std::string & label) {
    return json::parse(read_bounded_batch_file(path, label, "failed to open text file: "));
}


bool is_text_batch_file(const fs::path & path) { return text_batch_format_for(path).has_value(); }
bool is_wav_file(const fs::path & path) { return lowercase_extension(path) == ".wav"; }

AppBatchRequest text_file_batch(const fs::path & path, const rt::TaskRequest & base, const std::string & language) {
    const std::string text = read_bounded_batch_file(path, "--batch-text-file", "failed to open --batch-text-file: ");
    AppBatchRequest batch;
    size_t start = 0;
    // Counts physical lines, blank ones included, so an id matches the line's place in the file:
    // "a\n\nb" gives line_1 and line_3.
    for (size_t number = 1; start < text.size(); ++number) {
        // Without a final line feed find returns npos, which min clamps to the text size. For
        // "a\nb" the second pass has start 2 and newline 3, then start becomes 4 and the loop
        // ends.
        const size_t newline = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, newline - start);
        start = newline + 1;
        // Drops the carriage return of a CRLF ending, so a blank CRLF line is skipped too. Spaces
        // are kept, and a line holding only spaces still becomes a request.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        AppRequest item{"line_" + std::to_string(number), base};
        item.request.text_input = rt::Transcript{std::move(line), language};
        batch.requests.push_back(std::move(item));
    }
    if (batch.requests.empty()) throw std::runtime_error("--batch-text-file contains no non-empty requests");
    return batch;
}

AppBatchRequest text_dir_batch(const fs::path & dir, const rt::TaskRequest & base, const std::string & language) {
    if (!engine::io::is_existing_directory(dir)) {
        throw std::runtime_error("--batch-text-dir must be an existing directory: " + dir.string());
    }
    const auto paths = listed_files(dir, is_text_batch_file);
    if (paths.empty()) {
        throw std::runtime_error("--batch-text-dir contains no supported text files (" +
                                 supported_text_batch_extensions() + "): " + dir.string());
    }
    AppBatchRequest batch;
    for (const auto & path : paths) {
        // The lookup has a value here because listed_files kept only paths for which the same
        // lookup succeeded.
        std::string text = text_batch_format_for(path)->read(path);
        // A document that is blank after normalization fails the whole batch, unlike a blank line
        // in a --batch-text-file, which is skipped.
        if (text.empty()) {
            throw std::runtime_error("--batch-text-dir file contains no non-whitespace text: " + path.string());
        }
        // The id drops the extension, so a.txt and a.md both become "a". Such clashes are not
        // checked here; require_distinct_output_names refuses them when per-item files are to be
        // written.
        AppRequest item{path.stem().string(), base};
        item.request.text_input = rt::Transcript{std::move(text), language};
        batch.requests.push_back(std::move(item));
    }
    return batch;
}

// Puts one file into a request according to its role. For audio and voice_ref the file is read now
// and its buffer stored; the other four roles only record the path as an option named after the
// role.
void apply_audio_role(rt::TaskRequest & request, const std::string & role, const fs::path & path) {
    if (role == "audio") {
        request.audio_input = corvel::cli::read_audio_buffer(path);
    } else if (role == "voice_ref") {
        // The condition and its reference are created only when absent, so whatever else the base
        // request set in them survives and just the audio is replaced.
        if (!request.voice_condition) request.voice_condition.emplace();
        auto & condition = *request.voice_condition;
        if (!condition.reference) condition.reference.emplace();
        condition.reference->audio = corvel::cli::read_audio_buffer(path);
    } else if (role == "source_audio" || role == "target_voice" || role == "prosody_ref" || role == "style_ref") {
        corvel::cli::set_option(request.options, role, path.string());
    } else {
        throw std::runtime_error(
            "--batch-audio-role must be audio, voice_ref, source_audio, target_voice, prosody_ref, or style_ref");
    }
}

AppBatchRequest audio_dir_batch(const fs::path & dir, const rt::TaskRequest & base, const std::string & role) {
    if (!engine::io::is_existing_directory(dir)) {
        throw std::runtime_error("--batch-audio-dir must be an existing directory: " + dir.string());
    }
    AppBatchRequest batch;
    for (const auto & path : listed_files(dir, is_wav_file)) {
        AppRequest item{path.stem().string(), base};
        apply_audio_role(item.request, role, path);
        batch.requests.push_back(std::move(item));
    }
    if (batch.requests.empty()) throw std::runtime_error("--batch-audio-dir contains no .wav files: " + dir.string());
    return batch;
}

}  // namespace

std::string read_bounded_batch_file(const fs::path & path, const std::string & label, const std::string & open_error) {
    engine::io::FileDescriptor fd = engine::io::open_regular_file(path, label);
    if (!fd) {
        // Saved at once, because building the message may allocate and overwrite errno.
        const int error = errno;
        throw std::runtime_error(open_error + path.string() + ": " + std::strerror(error));
    }
    engine::io::require_file_size_at_most(fd, path, kMaxBatchTextBytes, label);
    // The buffer takes over the descriptor, so fd must not be used past this point.
    engine::io::FileInputBuffer buffer(std::move(fd));
    std::string text;
    char block[65536];
    for (;;) {
        // Reads in blocks of 64 KiB and checks the total after each one, so a growing file can
        // push the text at most one block past the limit before the throw.
        const std::streamsize got = buffer.sgetn(block, sizeof block);
        if (got <= 0) break;
        text.append(block, size_t(got));
        // The file may have grown since its size was checked.
        if (text.size() > kMaxBatchTextBytes) {
            throw std::runtime_error(label + " is larger than " + std::to_string(kMaxBatchTextBytes) +
                                     " bytes: " + path.string());
        }
    }
    return text;
}

std::string lowercase_extension(const fs::path & path) {
    std::string ext = path.extension().string();
    // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
    // bytes; the cast avoids that. "A.TXT" yields ".txt".
    for (char & c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// Returns the regular files directly inside dir that pass keep, without descending into
// subdirectories. An empty result is not an error here; the callers decide that.
std::vector<fs::path> listed_files(const fs::path & dir, bool (*keep)(const fs::path &)) {
    std::vector<fs::path> paths;
    for (const auto & entry : fs::directory_iterator(dir)) {
        // With an error code, an entry whose status cannot be read counts as not regular and is
        // passed over instead of throwing. Symbolic links are followed, so a link to a regular
        // file is kept.
        std::error_code ignored;
        if (fs::is_regular_file(entry.path(), ignored) && keep(entry.path())) paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

bool has_batch_input(int argc, char ** argv) {
    bool any = false;
    for (const char * name : {"--request-sequence", "--batch-text-file", "--batch-text-dir", "--batch-audio-dir"}) {
        // find_arg stands on the left of || so that it runs for every name; the other way round,
        // the first match would skip the remaining lookups.
        any = find_arg(argc, argv, name).has_value() || any;
    }
    return any;
}

AppBatchRequest build_batch_request_from_cli(int argc, char ** argv, const rt::TaskRequest & base,
                                             const std::string & role) {
    const auto sequence = find_arg(argc, argv, "--request-sequence");
    const auto text_file = find_arg(argc, argv, "--batch-text-file");
    const auto text_dir = find_arg(argc, argv, "--batch-text-dir");
    const auto audio_dir = find_arg(argc, argv, "--batch-audio-dir");
    // Counts the sources present, so two or more are refused while none is let through to the
    // empty batch returned below.
    const int given = int(sequence.has_value()) + int(text_file.has_value()) + int(text_dir.has_value()) +
                      int(audio_dir.has_value());
    if (given > 1) {
        throw std::runtime_error(
            "choose only one of --request-sequence, --batch-text-file, --batch-text-dir, or --batch-audio-dir");
    }
    if (sequence) return read_request_sequence(*sequence);
    if (audio_dir) return audio_dir_batch(*audio_dir, base, role);
    if (!text_file && !text_dir) return {};
    // Looked up only for the two text sources, whose transcripts carry it; an absent --language
    // becomes an empty string.
    const std::string language = find_arg(argc, argv, "--language").value_or("");
    return text_file ? text_file_batch(*text_file, base, language) : text_dir_batch(*text_dir, base, language);
}

AppBatchRequest read_request_sequence(const fs::path & path) {
    const json::Value root = parse_batch_json(path, "--request-sequence file");
    // Points either at root or at a value inside it, so root must stay alive until the loop has
    // finished.
    const json::Value * list = &root;
    if (!root.is_array()) {
        list = root.find("requests");
        if (list == nullptr) throw std::runtime_error("request sequence json requires an array or a requests array");
    }
    const fs::path base_dir = path.parent_path();
    AppBatchRequest batch;
    const auto & elements = list->as_array();
    for (size_t i = 0; i < elements.size(); ++i) {
        // The fallback id uses the zero-based index, so a second element without an id becomes
        // request_1, whereas text lines are numbered from one.
        const auto id = corvel::cli::json_optional_string(elements[i], "id");
        batch.requests.push_back(
            {id.value_or("request_" + std::to_string(i)), corvel::cli::build_request_from_json(elements[i], base_dir)});
    }
    if (batch.requests.empty()) throw std::runtime_error("request sequence must contain at least one request");
    return batch;
}

std::optional<TextBatchFileFormat> text_batch_format_for(const fs::path & path) {
    const std::string ext = lowercase_extension(path);
    for (const auto & format : kTextBatchFileFormats) {
        // Comparison is on the lowercased extension, so table entries must be written in lower
        // case, with their dot.
        if (ext == format.extension) return format;
    }
    return std::nullopt;
}

std::string supported_text_batch_extensions() {
    std::string list;
    for (const auto & format : kTextBatchFileFormats) {
        if (!list.empty()) list += ", ";
        list += format.extension;
    }
    return list;
}

std::string read_plain_text_batch_file(const fs::path & path) {
    return normalize_text_as_paragraph(read_bounded_batch_file(path, "batch text file", "failed to open batch text file: "));
}

std::string read_json_text_batch_file(const fs::path & path) {
    const json::Value root = parse_batch_json(path, "batch text file");
    // A string root wins, then "input", then "text"; the null test in the loop keeps the first
    // match. A value that is not a string is passed over, so {"input":5,"text":"b"} gives "b".
    const json::Value * text = root.is_string() ? &root : nullptr;
    for (const char * key : {"input", "text"}) {
        if (text == nullptr && root.find(key) != nullptr && root.find(key)->is_string()) text = root.find(key);
    }
    if (text == nullptr) {
        throw std::runtime_error("--batch-text-dir JSON file requires a string root, input, or text: " +
                                 path.string());
    }
    return normalize_text_as_paragraph(text->as_string());
}

std::string normalize_text_as_paragraph(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    bool pending = false;
    for (const char c : text) {
        if (engine::io::is_ascii_whitespace(c)) {
            // White space only marks a space as owed, and only once something has been written.
            // Leading runs therefore vanish, and a trailing run is never paid out: "  a \n b "
            // becomes "a b". The result can be empty.
            pending = !out.empty();
            continue;
        }
        if (pending) out += ' ';
        pending = false;
        out += c;
    }
    return out;
}

}  // namespace corvel::app
