// The state file handlers: "state_export_file" writes the selected seat's
// state stream to a chunked state file and answers with its manifest;
// "state_import_file" reads such a file back into the seat, given that
// manifest.
//
// A stored file is never half-written: the stream goes to a temporary file
// beside the target, which is forced to disk and renamed over the target
// only when every chunk went through (the directory then forced too), so a
// failed export leaves the file the host already holds a manifest for as it
// was. An import compares the file's length with the manifest and checks
// the first chunk before the seat is touched, so a truncated, extended,
// foreign or other state's file is refused with the seat as it was; only a
// checksum failure met part-way through empties the seat.

#include "corrow_host.h"
#include "corrow_json.h"
#include "dudavo.h"
#include "stage_state_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace {

using dudavo_state_file::ChunkReader;
using dudavo_state_file::ChunkWriter;
using dudavo_state_file::Manifest;
using Clock = std::chrono::steady_clock;

std::string ms_text(Clock::time_point start) {
    return fixed_number(std::chrono::duration<double, std::milli>(Clock::now() - start).count(), 1);
}

std::string manifest_fields(const Manifest & m) {
    return "\"bytes\":" + std::to_string(m.bytes) + ",\"chunkBytes\":" + std::to_string(m.chunk_bytes) +
           ",\"chunks\":\"" + dudavo_state_file::hashes_to_hex(m.chunks) + "\",\"hash\":\"" +
           dudavo_state_file::hash_to_hex(m.hash) + "\"";
}

// Empty, NUL-holding paths, and paths naming something other than a regular
// file (a directory, a pipe, a device), are refused by name; the text, or
// empty when the path may be used (a missing file may: opening it tells).
std::string path_refusal(const std::string & path) {
    if (path.empty()) {
        return "path is required";
    }
    if (path.find('\0') != std::string::npos) {
        return "the path \"" + path.substr(0, path.find('\0')) + "\" is followed by a NUL byte";
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return std::string();
    }
    if (!S_ISREG(st.st_mode)) {
        return "\"" + path + "\" is not a regular file";
    }
    return std::string();
}

// A file written beside its target and renamed over it on commit; removed
// when the object goes without a commit.
class AtomicFile {
  public:
    explicit AtomicFile(const std::string & path) : path_(path), temp_(path + ".tmpXXXXXX") {
        const int fd = mkstemp(temp_.data());
        if (fd < 0) {
            temp_.clear();
            return;
        }
        // the permissions a plain create would give
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
        file_ = fdopen(fd, "wb");
        if (!file_) {
            close(fd);
        }
    }
    ~AtomicFile() {
        if (file_) {
            fclose(file_);
        }
        if (!temp_.empty()) {
            unlink(temp_.c_str());
        }
    }
    AtomicFile(const AtomicFile &)             = delete;
    AtomicFile & operator=(const AtomicFile &) = delete;

    FILE * file() { return file_; }

    // Closes the (already flushed and synced) file, renames it over the
    // target and forces the directory; false leaves the target as it was.
    bool commit() {
        const bool closed = fclose(file_) == 0;
        file_             = nullptr;
        if (!closed || rename(temp_.c_str(), path_.c_str()) != 0) {
            return false;
        }
        temp_.clear();
        const size_t      slash = path_.find_last_of('/');
        const std::string dir   = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
        const int         fd    = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
        return true;
    }

  private:
    std::string path_, temp_;
    FILE *      file_ = nullptr;
};

int write_piece(void * user, const uint8_t * data, size_t length) {
    return static_cast<ChunkWriter *>(user)->write(data, length) ? 1 : 0;
}

int read_piece(void * user, uint8_t * dst, size_t length) {
    return static_cast<ChunkReader *>(user)->read(dst, length) ? 1 : 0;
}

// The file's length against the manifest: the reader's text for a file cut
// short or running on, empty when it matches.
std::string length_refusal(const Manifest & m, uint64_t size) {
    if (size > m.bytes) {
        return "the file is longer than its " + std::to_string(m.bytes) + " bytes";
    }
    if (size < m.bytes) {
        const uint64_t k      = size / m.chunk_bytes;
        const uint64_t length = std::min(m.bytes - k * m.chunk_bytes, m.chunk_bytes);
        return "chunk " + std::to_string(k) + " is short: " + std::to_string(size - k * m.chunk_bytes) + " of " +
               std::to_string(length) + " bytes";
    }
    return std::string();
}

const char * kCorrupt = ",\"stateCorrupt\":true";

} // namespace

bool handle_state_export_file(HostState & state, const std::string & json) {
    if (!state.stage) {
        return reply_error("state_export_file: stage not initialized");
    }
    const uint32_t    epoch = (uint32_t) json_i32(json, "epoch", 1);
    const std::string path  = json_string(json, "path", "");
    const std::string bad   = path_refusal(path);
    if (!bad.empty()) {
        return reply_error("state_export_file: " + bad);
    }
    const uint64_t chunk_bytes = json_u64_string_or_num(json, "chunkBytes", dudavo_state_file::kChunkDefault);
    if (chunk_bytes < dudavo_state_file::kChunkMin || chunk_bytes > dudavo_state_file::kChunkMax) {
        return reply_error("state_export_file: chunkBytes " + std::to_string(chunk_bytes) + " out of range");
    }
    uint64_t size = 0;
    int      st   = dudavo_state_export_size(state.stage, epoch, &size);
    if (st != 0) {
        return reply_error("state_export_file: " + status_json(st));
    }
    if (size == 0) {
        return reply_error("state_export_file: empty sequence state");
    }
    const uint64_t max_bytes = json_u64_string_or_num(json, "maxBytes", 0);
    if (!json_string(json, "recurrentPath", "").empty()) {
        return reply_error("state_export_file: split state files are not available in this build");
    }
    if (max_bytes != 0 && max_bytes < size) {
        return reply_error("state_export_file: " + std::to_string(size) + " bytes is past the store's " +
                               std::to_string(max_bytes) + "-byte room",
                           ",\"replyBytes\":" + std::to_string(size));
    }
    AtomicFile out(path);
    if (!out.file()) {
        return reply_error("state_export_file: the state file cannot be opened for writing");
    }
    const Clock::time_point start = Clock::now();
    ChunkWriter             writer(out.file(), chunk_bytes);
    uint64_t                written = 0;
    st = dudavo_state_export_stream(state.stage, epoch, write_piece, &writer, &written);
    if (st != 0) {
        const std::string why = writer.error().empty() ? std::string() : writer.error() + "; ";
        return reply_error("state_export_file: " + why + status_json(st));
    }
    Manifest m;
    if (!writer.finish(m)) {
        return reply_error("state_export_file: " + writer.error());
    }
    if (m.bytes != size || written != size) {
        return reply_error("state_export_file: wrote " + std::to_string(m.bytes) + " of " + std::to_string(size) +
                           " bytes");
    }
    if (!out.commit()) {
        return reply_error("state_export_file: the state file could not be put in place");
    }
    return write_frame("{\"type\":\"state_exported_file\"," + manifest_fields(m) + ",\"ms\":" + ms_text(start) + "}",
                       nullptr, 0);
}

bool handle_state_import_file(HostState & state, const std::string & json) {
    if (!state.stage) {
        return reply_error("state_import_file: stage not initialized");
    }
    const uint32_t epoch = (uint32_t) json_i32(json, "epoch", 1);
    if (!json_string_array(json, "partPaths").empty()) {
        return reply_error("state_import_file: composed state parts are not available in this build");
    }
    const std::string path = json_string(json, "path", "");
    const std::string bad  = path_refusal(path);
    if (!bad.empty()) {
        return reply_error("state_import_file: " + bad);
    }
    Manifest m;
    m.bytes       = json_u64_string_or_num(json, "bytes", 0);
    m.chunk_bytes = json_u64_string_or_num(json, "chunkBytes", 0);
    if (!dudavo_state_file::hashes_from_hex(json_string(json, "chunks", ""), m.chunks) ||
        !dudavo_state_file::hash_from_hex(json_string(json, "hash", ""), m.hash)) {
        return reply_error("state_import_file: the manifest's hashes are not hex");
    }
    std::string why;
    if (!dudavo_state_file::manifest_valid(m, &why)) {
        return reply_error("state_import_file: " + why);
    }
    FILE * f = dudavo_state_file::open_utf8(path.c_str(), "rb");
    if (!f) {
        return reply_error("state_import_file: the state file cannot be opened");
    }
    struct FileCloser {
        FILE * f;
        ~FileCloser() { fclose(f); }
    } closer{ f };
    const Clock::time_point start = Clock::now();
    // Before the seat is touched: the file's length, then its first chunk.
    struct stat st_file;
    if (fstat(fileno(f), &st_file) != 0 || !S_ISREG(st_file.st_mode)) {
        return reply_error("state_import_file: \"" + path + "\" is not a regular file");
    }
    const std::string length = length_refusal(m, (uint64_t) st_file.st_size);
    if (!length.empty()) {
        return reply_error("state_import_file: " + length, kCorrupt);
    }
    ChunkReader reader(f, m);
    if (!reader.preload()) {
        return reply_error("state_import_file: " + reader.error(), kCorrupt);
    }
    const int st = dudavo_state_import_stream(state.stage, epoch, read_piece, &reader, m.bytes);
    if (st != 0) {
        if (!reader.error().empty()) {
            return reply_error("state_import_file: " + reader.error() + "; " + status_json(st), kCorrupt);
        }
        return reply_error("state_import_file: " + status_json(st));
    }
    if (!reader.finish()) {
        dudavo_rewind_state(state.stage, 0, epoch);
        return reply_error("state_import_file: " + reader.error(), kCorrupt);
    }
    return write_frame("{\"type\":\"state_imported\",\"bytes\":" + std::to_string(m.bytes) + ",\"ms\":" +
                           ms_text(start) + "}",
                       nullptr, 0);
}
