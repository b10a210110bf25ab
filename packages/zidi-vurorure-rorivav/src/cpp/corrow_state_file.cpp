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
//
// A path that is a symbolic link is written through to its target, the way
// every writer of these programs treats links: the temporary file goes
// beside the target and replaces it, and the link stays. A dangling or
// looping link is refused by its path. The file is written through the
// shared atomic writer: a worker killed mid-export leaves nothing beside
// the target, and the folder is forced to disk before the reply.

#include "atomic_write.h"
#include "corrow_host.h"
#include "corrow_json.h"
#include "dudavo.h"
#include "stage_state_file.h"
#include "stage_state_split.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using dudavo_state_file::AttnLayout;
using dudavo_state_file::AttnPart;
using dudavo_state_file::ChunkReader;
using dudavo_state_file::ChunkWriter;
using dudavo_state_file::ComposedReader;
using dudavo_state_file::Manifest;
using dudavo_state_file::StateSplitter;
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

// Where an export to `path` really writes: the path itself, or the target
// of the link it names. False with the refusal's text for a dangling or
// looping link.
bool export_target(const std::string & path, std::string & target, std::string & why) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        target = path;
        return true;
    }
    char * resolved = realpath(path.c_str(), nullptr);
    if (!resolved) {
        why = errno == ELOOP ? "\"" + path + "\" is a symbolic link that loops"
                             : "\"" + path + "\" is a dangling symbolic link";
        return false;
    }
    target = resolved;
    free(resolved);
    if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        why = "\"" + path + "\" is not a regular file";
        return false;
    }
    return true;
}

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

// One output of a split export: its file is created (beside its target) at
// the first byte; both sections share one byte counter against the room.
struct SectionFile {
    std::string                  path;
    uint64_t                     chunk_bytes  = 0;
    uint64_t *                   shared_bytes = nullptr;
    uint64_t                     room         = 0;
    std::unique_ptr<atomic_write::File> file;
    std::unique_ptr<ChunkWriter> writer;
    std::string                  error;
    Manifest                     manifest;

    bool write(const uint8_t * data, size_t length) {
        if (!file) {
            file = std::make_unique<atomic_write::File>(path);
            if (!file->ok() || !file->stream()) {
                error = "a state file cannot be opened for writing";
                return false;
            }
            writer = std::make_unique<ChunkWriter>(file->stream(), chunk_bytes);
        }
        if (room != 0 && (*shared_bytes > room || length > room - *shared_bytes)) {
            error = "the state is past the store's room";
            return false;
        }
        if (!writer->write(data, length)) {
            if (error.empty()) {
                error = writer->error();
            }
            return false;
        }
        *shared_bytes += length;
        return true;
    }

    // Ends the section's writer; a section that received nothing succeeds
    // with an empty manifest and no file.
    bool finish() {
        if (!writer) {
            return true;
        }
        if (!writer->finish(manifest)) {
            if (error.empty()) {
                error = writer->error();
            }
            return false;
        }
        return true;
    }
};

int sink_write(void * user, const uint8_t * data, size_t length) {
    return static_cast<StateSplitter *>(user)->write(data, length) ? 1 : 0;
}

int sink_tensor(void * user, const char * name, const dade_tensor * tensor, uint64_t offset, uint64_t size) {
    const StateSplitter::Fetch fetch = [tensor](void * dst, uint64_t at, uint64_t n) {
        dudavo_state_fetch(tensor, dst, at, n);
    };
    return static_cast<StateSplitter *>(user)->write_tensor(name, fetch, offset, size) ? 1 : 0;
}

int read_composed(void * user, uint8_t * dst, size_t length) {
    return static_cast<ComposedReader *>(user)->read(dst, length) ? 1 : 0;
}

bool export_split(HostState & state, const std::string & json, uint32_t epoch, const std::string & path,
                  const std::string & recurrent_path, uint64_t chunk_bytes, uint64_t max_bytes) {
    const uint64_t from = json_u64_string_or_num(json, "fromTokens", 0);
    if (from > 4294967295ull) {
        return reply_error("state_export_file: fromTokens out of range");
    }
    const Clock::time_point start  = Clock::now();
    uint64_t                shared = 0;
    SectionFile             attn, rest;
    attn.path         = path;
    rest.path         = recurrent_path;
    attn.chunk_bytes  = rest.chunk_bytes = chunk_bytes;
    attn.shared_bytes = rest.shared_bytes = &shared;
    attn.room         = rest.room = max_bytes;
    StateSplitter splitter([&](const uint8_t * d, size_t n) { return attn.write(d, n); },
                           [&](const uint8_t * d, size_t n) { return rest.write(d, n); }, (uint32_t) from,
                           8388608);
    dudavo_state_sink sink{ &splitter, sink_write, sink_tensor };
    const int         st    = dudavo_state_export_sink(state.stage, epoch, &sink);
    const bool        split = st == 0 && splitter.finish();
    const bool        a_ok  = attn.finish();
    const bool        r_ok  = rest.finish();
    const auto discard = [&] {
        for (SectionFile * f : { &attn, &rest }) {
            if (f->file) {
                f->file->discard();
            }
        }
    };
    if (split && a_ok && r_ok) {
        if (attn.manifest.bytes == 0) {
            discard();
            return reply_error("state_export_file: empty sequence state");
        }
        // both files are complete: only now do they replace what the paths held
        for (SectionFile * f : { &attn, &rest }) {
            if (f->file && !f->file->commit()) {
                const std::string why = f->file->error();
                discard();
                return reply_error("state_export_file: the state file could not be put in place: " + why);
            }
        }
        std::string r = std::string("{\"type\":\"state_exported_file\",\"kind\":\"") + (from > 0 ? "delta" : "full") +
                        "\"," + manifest_fields(attn.manifest);
        if (splitter.split()) {
            r += ",\"layout\":{\"cells\":" + std::to_string(splitter.kept_cells()) +
                 ",\"entryBytes\":" + std::to_string(splitter.entry_bytes()) +
                 ",\"kLayers\":" + std::to_string(splitter.k_blocks()) +
                 ",\"vLayers\":" + std::to_string(splitter.v_blocks()) + "}";
        }
        if (rest.manifest.bytes > 0) {
            r += ",\"recurrent\":{" + manifest_fields(rest.manifest) + "}";
        }
        return write_frame(r + ",\"ms\":" + ms_text(start) + "}", nullptr, 0);
    }
    std::string why = !splitter.error().empty() ? splitter.error()
                      : !attn.error.empty()     ? attn.error
                      : !rest.error.empty()     ? rest.error
                                                : status_json(st);
    const bool  refused = why.rfind("cannot save incrementally", 0) == 0;
    discard();
    return reply_error("state_export_file: " + why, refused ? ",\"deltaRefused\":true" : "");
}

// Decimal with optional leading blanks and sign, up to the first character
// that is not a digit; false without digits or past 64 bits.
bool spec_number(const std::string & text, uint64_t & out) {
    const char * p = text.c_str();
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    const char * q = p + (*p == '+' || *p == '-');
    if (*q < '0' || *q > '9') {
        return false;
    }
    errno                  = 0;
    char *             end = nullptr;
    const unsigned long long v = strtoull(p, &end, 10);
    if (errno == ERANGE) {
        return false;
    }
    out = (uint64_t) v;
    return true;
}

std::vector<std::string> split_text(const std::string & text, char at) {
    std::vector<std::string> out;
    size_t                   from = 0;
    while (true) {
        const size_t hit = text.find(at, from);
        if (hit == std::string::npos) {
            out.push_back(text.substr(from));
            return out;
        }
        out.push_back(text.substr(from, hit - from));
        from = hit + 1;
    }
}

// A file's length and first chunk against its manifest, before the seat is
// touched; the refusal's text or empty.
std::string file_refusal(FILE * f, ChunkReader & reader, const Manifest & m) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        return "a saved state is not a regular file";
    }
    const std::string length = length_refusal(m, (uint64_t) st.st_size);
    if (!length.empty()) {
        return length;
    }
    return reader.preload() ? std::string() : reader.error();
}

struct OpenFiles {
    std::vector<FILE *> files;
    ~OpenFiles() {
        for (FILE * f : files) {
            fclose(f);
        }
    }
};

// The composed stream lays the parts' cells one after another, so parts
// must follow each other: a part that is another part's file again, or
// whose positions overlap the part before it or leave a gap after it,
// would give a seat with cells twice over or missing. Each part's cell
// records (at the start of its file) are read through a reader of their
// own, before the seat is touched; the refusal's text, or empty, with
// `corrupt` set when a file could not be read.
std::string parts_refusal(const std::vector<std::string> & paths, const OpenFiles & open,
                          const std::vector<Manifest> & manifests, const std::vector<AttnLayout> & layouts,
                          bool & corrupt) {
    std::vector<std::pair<dev_t, ino_t>> ids;
    for (size_t i = 0; i < paths.size(); ++i) {
        struct stat st;
        if (fstat(fileno(open.files[i]), &st) != 0) {
            corrupt = true;
            return "part " + std::to_string(i) + " cannot be examined";
        }
        for (size_t j = 0; j < ids.size(); ++j) {
            if (ids[j] == std::make_pair(st.st_dev, st.st_ino)) {
                return "part " + std::to_string(i) + " (\"" + paths[i] + "\") is the file of part " + std::to_string(j);
            }
        }
        ids.emplace_back(st.st_dev, st.st_ino);
    }
    bool    have_prev = false;
    int64_t prev_lo = 0, prev_hi = 0;
    size_t  prev    = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        const AttnLayout & l = layouts[i];
        if (l.cells == 0 || l.entry_bytes < 4) {
            continue;
        }
        FILE * f = dudavo_state_file::open_utf8(paths[i].c_str(), "rb");
        if (!f) {
            corrupt = true;
            return "a saved part cannot be opened";
        }
        OpenFiles   closer;
        closer.files.push_back(f);
        ChunkReader reader(f, manifests[i]);
        uint8_t     head[16];
        if (!reader.read(head, sizeof head)) {
            corrupt = true;
            return "part " + std::to_string(i) + ": " + reader.error();
        }
        uint32_t cells;
        memcpy(&cells, head + 12, 4);
        if (cells != l.cells) {
            // the composed reader names this mismatch itself
            continue;
        }
        std::vector<uint8_t> record(l.entry_bytes);
        int64_t              lo = INT64_MAX, hi = INT64_MIN;
        for (uint32_t c = 0; c < cells; ++c) {
            if (!reader.read(record.data(), record.size())) {
                corrupt = true;
                return "part " + std::to_string(i) + ": " + reader.error();
            }
            int32_t pos;
            memcpy(&pos, record.data(), 4);
            lo = std::min<int64_t>(lo, pos);
            hi = std::max<int64_t>(hi, pos);
        }
        const std::string span = std::to_string(lo) + ".." + std::to_string(hi);
        const std::string before =
            "part " + std::to_string(prev) + "'s " + std::to_string(prev_lo) + ".." + std::to_string(prev_hi);
        if (have_prev && lo <= prev_hi) {
            return "part " + std::to_string(i) + "'s positions " + span + " overlap " + before;
        }
        if (have_prev && lo > prev_hi + 1) {
            return "part " + std::to_string(i) + "'s positions " + span + " leave a gap after " + before;
        }
        have_prev = true;
        prev_lo   = lo;
        prev_hi   = hi;
        prev      = i;
    }
    return std::string();
}

bool import_composed(HostState & state, const std::string & json, uint32_t epoch,
                     const std::vector<std::string> & part_paths) {
    const std::vector<std::string> part_chunks = json_string_array(json, "partChunks");
    const int32_t                  n_parts     = json_i32(json, "nParts", 0);
    if (n_parts < 1 || (size_t) n_parts != part_paths.size() || part_chunks.size() != part_paths.size()) {
        return reply_error("state_import_file: the part lists disagree on how many parts there are");
    }
    for (const std::string & p : part_paths) {
        const std::string bad = path_refusal(p);
        if (!bad.empty()) {
            return reply_error("state_import_file: " + bad);
        }
    }
    std::vector<Manifest>   manifests;
    std::vector<AttnLayout> layouts;
    std::string             stop;
    std::vector<std::string> specs = split_text(json_string(json, "partSpecs", ""), ';');
    if (!specs.empty() && specs.back().empty()) {
        specs.pop_back();
    }
    for (size_t i = 0; i < specs.size() && stop.empty(); ++i) {
        std::vector<std::string> f = split_text(specs[i], ',');
        f.resize(std::max<size_t>(f.size(), 7));
        uint64_t num[6];
        bool     parsed = true;
        for (int k = 0, field = 0; k < 6; ++k, ++field) {
            field += field == 2;
            parsed = parsed && spec_number(f[(size_t) field], num[k]);
        }
        if (!parsed) {
            stop = "part " + std::to_string(i) + " has a malformed spec";
            break;
        }
        Manifest m;
        m.bytes       = num[0];
        m.chunk_bytes = num[1];
        if (i >= part_paths.size() || !dudavo_state_file::hashes_from_hex(part_chunks[i], m.chunks) ||
            !dudavo_state_file::hash_from_hex(f[2], m.hash)) {
            stop = "part " + std::to_string(i) + "'s hashes are not hex";
            break;
        }
        std::string why;
        if (!dudavo_state_file::manifest_valid(m, &why)) {
            stop = "part " + std::to_string(i) + ": " + why;
            break;
        }
        manifests.push_back(m);
        layouts.push_back(AttnLayout{ (uint32_t) num[2], (uint32_t) num[3], (uint32_t) num[4], (uint32_t) num[5] });
    }
    if (!stop.empty()) {
        return reply_error("state_import_file: " + stop);
    }
    if (manifests.size() < part_paths.size()) {
        return reply_error("state_import_file: the part specs are short");
    }
    const std::string recurrent_path = json_string(json, "recurrentPath", "");
    Manifest          rec;
    if (!recurrent_path.empty()) {
        const std::string bad = path_refusal(recurrent_path);
        if (!bad.empty()) {
            return reply_error("state_import_file: " + bad);
        }
        rec.bytes       = json_u64_string_or_num(json, "recurrentBytes", 0);
        rec.chunk_bytes = json_u64_string_or_num(json, "recurrentChunkBytes", 0);
        std::string why;
        if (!dudavo_state_file::hashes_from_hex(json_string(json, "recurrentChunks", ""), rec.chunks) ||
            !dudavo_state_file::hash_from_hex(json_string(json, "recurrentHash", ""), rec.hash) ||
            !dudavo_state_file::manifest_valid(rec, &why)) {
            return reply_error("state_import_file: the recurrent section's manifest is not valid: " + why);
        }
    }
    OpenFiles                                 open;
    std::vector<std::unique_ptr<ChunkReader>> readers;
    std::vector<AttnPart>                     parts;
    for (size_t i = 0; i < part_paths.size(); ++i) {
        FILE * f = dudavo_state_file::open_utf8(part_paths[i].c_str(), "rb");
        if (!f) {
            return reply_error("state_import_file: a saved part cannot be opened", kCorrupt);
        }
        open.files.push_back(f);
        readers.push_back(std::make_unique<ChunkReader>(f, manifests[i]));
        const std::string bad = file_refusal(f, *readers.back(), manifests[i]);
        if (!bad.empty()) {
            return reply_error("state_import_file: part " + std::to_string(i) + ": " + bad, kCorrupt);
        }
        parts.push_back(AttnPart{ readers.back().get(), manifests[i].bytes, layouts[i] });
    }
    bool              corrupt = false;
    const std::string order   = parts_refusal(part_paths, open, manifests, layouts, corrupt);
    if (!order.empty()) {
        return reply_error("state_import_file: " + order, corrupt ? kCorrupt : "");
    }
    std::unique_ptr<ChunkReader> rest;
    if (!recurrent_path.empty()) {
        FILE * f = dudavo_state_file::open_utf8(recurrent_path.c_str(), "rb");
        if (!f) {
            return reply_error("state_import_file: the recurrent section cannot be opened", kCorrupt);
        }
        open.files.push_back(f);
        rest                  = std::make_unique<ChunkReader>(f, rec);
        const std::string bad = file_refusal(f, *rest, rec);
        if (!bad.empty()) {
            return reply_error("state_import_file: the recurrent section: " + bad, kCorrupt);
        }
    }
    const uint64_t total = dudavo_state_file::composed_bytes(parts, rest ? rec.bytes : 0);
    if (total == UINT64_MAX) {
        return reply_error("state_import_file: the saved parts add up past 64 bits");
    }
    const Clock::time_point start = Clock::now();
    ComposedReader          reader(parts, rest.get(), rest ? rec.bytes : 0);
    const int               st = dudavo_state_import_stream(state.stage, epoch, read_composed, &reader, total);
    if (st != 0) {
        if (!reader.error().empty()) {
            return reply_error("state_import_file: " + reader.error() + "; " + status_json(st),
                               status_members(st) + kCorrupt);
        }
        return reply_status_error("state_import_file", st);
    }
    if (!reader.finish()) {
        dudavo_rewind_state(state.stage, 0, epoch);
        return reply_error("state_import_file: " + reader.error(), kCorrupt);
    }
    return write_frame("{\"type\":\"state_imported\",\"bytes\":" + std::to_string(total) + ",\"parts\":" +
                           std::to_string(parts.size()) + ",\"ms\":" + ms_text(start) + "}",
                       nullptr, 0);
}

} // namespace

bool handle_state_export_file(HostState & state, const std::string & json) {
    if (!state.stage) {
        return reply_error("state_export_file: stage not initialized");
    }
    const uint32_t    epoch = (uint32_t) json_i32(json, "epoch", 1);
    const std::string named = json_string(json, "path", "");
    const std::string bad   = path_refusal(named);
    if (!bad.empty()) {
        return reply_error("state_export_file: " + bad);
    }
    std::string path, why;
    if (!export_target(named, path, why)) {
        return reply_error("state_export_file: " + why);
    }
    const uint64_t chunk_bytes = json_u64_string_or_num(json, "chunkBytes", dudavo_state_file::kChunkDefault);
    if (chunk_bytes < dudavo_state_file::kChunkMin || chunk_bytes > dudavo_state_file::kChunkMax) {
        return reply_error("state_export_file: chunkBytes " + std::to_string(chunk_bytes) + " out of range");
    }
    uint64_t size = 0;
    int      st   = dudavo_state_export_size(state.stage, epoch, &size);
    if (st != 0) {
        return reply_status_error("state_export_file", st);
    }
    if (size == 0) {
        return reply_error("state_export_file: empty sequence state");
    }
    const uint64_t    max_bytes      = json_u64_string_or_num(json, "maxBytes", 0);
    const std::string recurrent_named = json_string(json, "recurrentPath", "");
    const uint64_t    from = recurrent_named.empty() ? 0 : json_u64_string_or_num(json, "fromTokens", 0);
    std::string       recurrent_path;
    if (!recurrent_named.empty()) {
        const std::string bad_rec = path_refusal(recurrent_named);
        if (!bad_rec.empty()) {
            return reply_error("state_export_file: " + bad_rec);
        }
        if (!export_target(recurrent_named, recurrent_path, why)) {
            return reply_error("state_export_file: " + why);
        }
        if (recurrent_path == path) {
            return reply_error("state_export_file: path and recurrentPath name the same file \"" + named + "\"");
        }
    }
    if (max_bytes != 0 && max_bytes < size && from == 0) {
        return reply_error("state_export_file: " + std::to_string(size) + " bytes is past the store's " +
                               std::to_string(max_bytes) + "-byte room",
                           ",\"replyBytes\":" + std::to_string(size));
    }
    if (!recurrent_path.empty()) {
        return export_split(state, json, epoch, path, recurrent_path, chunk_bytes, max_bytes);
    }
    atomic_write::File out(path);
    if (!out.ok() || !out.stream()) {
        return reply_error("state_export_file: the state file cannot be opened for writing");
    }
    const auto fail = [&](const std::string & message) {
        out.discard();
        return reply_error("state_export_file: " + message);
    };
    const Clock::time_point start = Clock::now();
    ChunkWriter             writer(out.stream(), chunk_bytes);
    uint64_t                written = 0;
    st = dudavo_state_export_stream(state.stage, epoch, write_piece, &writer, &written);
    if (st != 0) {
        const std::string why = writer.error().empty() ? std::string() : writer.error() + "; ";
        return fail(why + status_json(st));
    }
    Manifest m;
    if (!writer.finish(m)) {
        return fail(writer.error());
    }
    if (m.bytes != size || written != size) {
        return fail("wrote " + std::to_string(m.bytes) + " of " + std::to_string(size) + " bytes");
    }
    if (!out.commit()) {
        return fail("the state file could not be put in place: " + out.error());
    }
    return write_frame("{\"type\":\"state_exported_file\"," + manifest_fields(m) + ",\"ms\":" + ms_text(start) + "}",
                       nullptr, 0);
}

bool handle_state_import_file(HostState & state, const std::string & json) {
    if (!state.stage) {
        return reply_error("state_import_file: stage not initialized");
    }
    const uint32_t epoch = (uint32_t) json_i32(json, "epoch", 1);
    const std::vector<std::string> part_paths = json_string_array(json, "partPaths");
    if (!part_paths.empty()) {
        return import_composed(state, json, epoch, part_paths);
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
            return reply_error("state_import_file: " + reader.error() + "; " + status_json(st),
                               status_members(st) + kCorrupt);
        }
        return reply_status_error("state_import_file", st);
    }
    if (!reader.finish()) {
        dudavo_rewind_state(state.stage, 0, epoch);
        return reply_error("state_import_file: " + reader.error(), kCorrupt);
    }
    return write_frame("{\"type\":\"state_imported\",\"bytes\":" + std::to_string(m.bytes) + ",\"ms\":" +
                           ms_text(start) + "}",
                       nullptr, 0);
}
