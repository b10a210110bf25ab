// The two checkpoint readers. The zip reader learns everything but the
// pickle from the archive directory (storage entry sizes included), so it
// reads only data.pkl, after checking its declared size; storage entries
// are found through a name index built once, the first entry of a name
// winning as a directory scan would. The legacy reader maps the file and
// walks its pickles in place: no file-sized buffer is read.
#include "model_io/torch_reader.h"

#include "core/mmap.h"
#include "model_io/pickle_reader.h"
#include "model_io/zip_reader.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>

namespace {

// Callers may pass a null error when they need just the result; the message is then dropped.
void set_error(std::string * error, const std::string & message) {
    if (error != nullptr) {
        *error = message;
    }
}

bool ends_with(const std::string & s, const char * suffix) {
    const size_t n = strlen(suffix);
    // The length test comes first because the subtraction would wrap for a string shorter than the
    // suffix.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

struct ZipCloser {
    void operator()(zip_handle * z) const { zip_close(z); }
};
using ZipPtr = std::unique_ptr<zip_handle, ZipCloser>;

// The index is 32 bits wide to match index_in_zip in the record, and the size is the entry's
// uncompressed size.
struct EntryPlace {
    int32_t  index;
    uint64_t size;
};

// Locates each tensor's storage entry and checks that the tensor fits.
bool locate_zip_tensors(zip_handle * zip, const std::string & prefix, std::vector<TensorStorage> & tensors,
                        const std::unordered_map<std::string, uint64_t> & storage_nbytes,
                        std::vector<TensorStorage> & out, std::string * error) {
    std::unordered_map<std::string, EntryPlace> entries;
    const ssize_t total = zip_entries_total(zip);
    // Stopping at the 32-bit maximum keeps the index cast exact. A negative total runs no
    // iteration, so the lookups below then report a missing entry.
    for (ssize_t i = 0; i < total && i <= std::numeric_limits<int32_t>::max(); ++i) {
        if (zip_entry_openbyindex(zip, (size_t) i) == 0) {
            // The name and size are copied out while the entry is open; emplace leaves an earlier
            // entry of the same name in place.
            entries.emplace(zip_entry_name(zip), EntryPlace{ (int32_t) i, zip_entry_size(zip) });
            zip_entry_close(zip);
        }
    }
    for (TensorStorage & ts : tensors) {
        if (ts.storage_key.empty()) {
            set_error(error, "tensor '" + ts.name + "' has no storage key");
            return false;
        }
        const std::string entry = prefix + "data/" + ts.storage_key;
        auto              it    = entries.find(entry);
        if (it == entries.end()) {
            set_error(error, "storage entry '" + entry + "' was not found");
            return false;
        }
        const uint64_t size = it->second.size;
        auto           declared = storage_nbytes.find(ts.storage_key);
        // A storage without a declared size skips this comparison, but its tensors still face the
        // bounds check against the real entry size.
        if (declared != storage_nbytes.end() && size < declared->second) {
            set_error(error, "storage entry '" + entry + "' is smaller than pickle metadata");
            return false;
        }
        const int64_t n = ts.nbytes_to_read();
        // Testing size against the offset first keeps the subtraction from wrapping. In a 100-byte
        // entry, a tensor at offset 60 needing 48 bytes is refused, since 40 remain.
        if (n < 0 || size < ts.offset || size - ts.offset < (uint64_t) n) {
            set_error(error, "tensor '" + ts.name + "' exceeds storage entry '" + entry + "'");
            return false;
        }
        // The offset stays relative to the start of the entry's data, so it has meaning together
        // with this index. The key is cleared once the entry is known.
        ts.index_in_zip = it->second.index;
        ts.storage_key.clear();
        out.push_back(ts);
    }
    return true;
}

} // namespace

// Being openable as a zip archive is the whole test; whether it holds a data.pkl is left to
// read_torch_zip_file.
bool is_torch_zip_file(const std::string & path) {
    ZipPtr zip(zip_open(path.c_str(), 0, 'r'));
    return zip != nullptr;
}

bool read_torch_zip_file(const std::string & path, std::vector<TensorStorage> & out, std::string * error) {
    ZipPtr zip(zip_open(path.c_str(), 0, 'r'));
    if (zip == nullptr) {
        set_error(error, "failed to open '" + path + "'");
        return false;
    }
    // Clearing waits until the archive opens, so a failed open leaves the caller's records
    // untouched.
    out.clear();
    const ssize_t total = zip_entries_total(zip.get());
    for (ssize_t i = 0; i < total; ++i) {
        if (zip_entry_openbyindex(zip.get(), (size_t) i) != 0) {
            continue;
        }
        const std::string name = zip_entry_name(zip.get());
        // The first entry whose name contains this text decides the result, and later ones are not
        // tried. For "archive/data.pkl" the prefix is "archive/", so storage key 0 is looked up as
        // "archive/data/0".
        const size_t      at   = name.find("data.pkl");
        if (at == std::string::npos) {
            zip_entry_close(zip.get());
            continue;
        }
        const std::string prefix   = name.substr(0, at);
        const uint64_t    declared = zip_entry_size(zip.get());
        // The declared size is checked before zip_entry_read, which allocates a buffer for the
        // whole uncompressed entry.
        if (declared > kTorchPickleMaxBytes) {
            set_error(error, "'" + name + "' in '" + path + "' declares " + std::to_string(declared) +
                                 " bytes, more than the " + std::to_string(kTorchPickleMaxBytes) +
                                 " a torch pickle may hold");
            return false;
        }
        void *  buf  = nullptr;
        size_t  size = 0;
        ssize_t got  = zip_entry_read(zip.get(), &buf, &size);
        // The entry is closed here because locate_zip_tensors opens others through the same
        // handle.
        zip_entry_close(zip.get());
        // Ownership is taken before the result is tested, so the failure returns below free the
        // buffer too.
        std::unique_ptr<void, decltype(&free)> owned(buf, &free);
        if (buf == nullptr || got <= 0) {
            set_error(error, "failed to read '" + name + "' from '" + path + "'");
            return false;
        }
        std::vector<TensorStorage>                tensors;
        std::unordered_map<std::string, uint64_t> storage_nbytes;
        std::string                               parse_error;
        if (!parse_torch_state_dict_pickle(static_cast<const uint8_t *>(buf), size, tensors, storage_nbytes,
                                           &parse_error)) {
            set_error(error, parse_error.empty() ? "failed to parse torch zip pickle metadata" : parse_error);
            return false;
        }
        // The parsed records own their strings, so the pickle bytes can be released before the
        // entry index is built.
        owned.reset();
        return locate_zip_tensors(zip.get(), prefix, tensors, storage_nbytes, out, error);
    }
    set_error(error, "data.pkl was not found in '" + path + "'");
    return false;
}

std::string torch_legacy_diagnostics(const std::string & path, const uint8_t * data, size_t size) {
    // Other extensions get an empty text, which leaves the caller's error empty as well.
    if (!ends_with(path, ".pt") && !ends_with(path, ".pth")) {
        return std::string();
    }
    std::string text = "unsupported PyTorch file '" + path + "': ";
    if (data == nullptr || size == 0) {
        return text + "empty file";
    }
    text += "first bytes ";
    // At most 32 bytes are shown, as two-digit hex joined by dashes, for example "50-4B-03-04".
    for (size_t i = 0; i < size && i < 32; ++i) {
        char hex[4];
        snprintf(hex, sizeof(hex), "%02X", data[i]);
        if (i > 0) {
            text += "-";
        }
        text += hex;
    }
    // 0x80 is the opcode that opens a pickle of protocol 2 or later.
    const bool raw_pickle = data[0] == 0x80;
    // The tar magic fills bytes 257 to 261, so at least 262 bytes must exist before the
    // comparison.
    const bool tar        = size > 261 && memcmp(data + 257, "ustar", 5) == 0;
    text += std::string(", raw_pickle=") + (raw_pickle ? "true" : "false") + ", tar=" + (tar ? "true" : "false");
    if (raw_pickle) {
        text += "; raw pickle did not match the restricted state_dict layouts currently supported";
    } else if (tar) {
        text += "; legacy tar PyTorch checkpoints are not supported yet";
    }
    return text;
}

namespace {

// The state-dictionary pickle at `at` (of `length` bytes), then the key list
// and the storages in ascending key order; offsets become absolute.
bool legacy_payload(const uint8_t * data, size_t size, size_t at, size_t length, std::vector<TensorStorage> & out,
                    std::string * error) {
    // The caller must pass a range lying within the data. Several failures below return false
    // without a message, which read_torch_legacy_file takes as its cue to fill in the diagnosis.
    out.clear();
    std::unordered_map<std::string, uint64_t> storage_nbytes;
    if (!parse_torch_state_dict_pickle(data + at, length, out, storage_nbytes, error)) {
        return false;
    }
    size_t p = at + length;
    size_t keys_length = 0;
    if (!skip_pickle_object(data + p, size - p, keys_length)) {
        return false;
    }
    p += keys_length;
    // From here on p stays at or below size, which the unsigned subtractions in the storage loop
    // depend on.
    if (p > size) {
        return false;
    }
    std::vector<std::string> keys;
    keys.reserve(storage_nbytes.size());
    for (const auto & kv : storage_nbytes) {
        keys.push_back(kv.first);
    }
    std::sort(keys.begin(), keys.end());  // byte-wise: "10" before "2"
    std::unordered_map<std::string, uint64_t> starts;
    // Storages follow one another as an 8-byte count and then the data. From p = 1000, storages of
    // 40 and 80 bytes start at 1008 and 1056, and p ends at 1136.
    for (const std::string & key : keys) {
        const uint64_t n = storage_nbytes[key];
        if (size - p < 8) {
            return false;
        }
        p += 8;  // the element count, which the pickle already gave
        if (n > size - p) {
            return false;
        }
        starts[key] = p;
        p += (size_t) n;
    }
    for (TensorStorage & ts : out) {
        if (ts.storage_key.empty()) {
            continue;
        }
        auto start = starts.find(ts.storage_key);
        auto bytes = storage_nbytes.find(ts.storage_key);
        if (start == starts.end() || bytes == storage_nbytes.end()) {
            return false;
        }
        const int64_t n = ts.nbytes_to_read();
        // The bound is the tensor's own storage rather than the file, so a tensor cannot run on
        // into the next storage.
        if (n < 0 || ts.offset > bytes->second || bytes->second - ts.offset < (uint64_t) n) {
            return false;
        }
        // A tensor 16 bytes into a storage that starts at 1056 gets the file offset 1072.
        ts.offset = start->second + ts.offset;
        ts.storage_key.clear();
    }
    return true;
}

} // namespace

bool read_torch_legacy_file(const std::string & path, std::vector<TensorStorage> & out, std::string * error) {
    struct stat st;
    // Requiring a regular file turns away directories and devices before mapping.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        set_error(error, "failed to open '" + path + "'");
        return false;
    }
    if (st.st_size == 0) {
        set_error(error, "empty file '" + path + "'");
        return false;
    }
    // The mapping lives until this function returns; the records keep offsets and strings of their
    // own, not pointers into it.
    const std::unique_ptr<MmapWrapper> map = MmapWrapper::create(path);
    if (map == nullptr) {
        set_error(error, "failed to read '" + path + "'");
        return false;
    }
    const uint8_t * data = map->data;
    const size_t    size = (size_t) map->size;
    const auto      diagnose = [&]() { return torch_legacy_diagnostics(path, data, size); };

    size_t first = 0;
    // A leading magic number selects the layout of magic, version, system information, state
    // dictionary, key list and storages. Without it, the state dictionary is expected at byte 0.
    if (skip_pickle_object(data, size, first) && pickle_object_is_torch_magic_number(data, first)) {
        size_t   p = first;
        size_t   len = 0;
        uint32_t version = 0;
        // The skip runs first because it sets len, which bounds the parse; the short circuit keeps
        // a failed skip from reaching it.
        bool     ok = skip_pickle_object(data + p, size - p, len) && parse_pickle_uint32_object(data + p, len, version) &&
                  version == 1001;
        if (ok) {
            p += len;
            ok = skip_pickle_object(data + p, size - p, len);  // system information
        }
        size_t state_len = 0;
        if (ok) {
            // Here len is the system information's length, so p moves to the state dictionary.
            p += len;
            ok = skip_pickle_object(data + p, size - p, state_len);
        }
        if (!ok) {
            set_error(error, diagnose());
            return false;
        }
        if (!legacy_payload(data, size, p, state_len, out, error)) {
            // A message from the pickle parser is kept, and the diagnosis fills in just when there
            // is none. The caller's string should therefore be empty on entry.
            if (error != nullptr && error->empty()) {
                *error = diagnose();
            }
            return false;
        }
        return true;
    }
    size_t state_len = 0;
    // An unreadable first object also lands here, fails this skip again and ends in the diagnosis.
    if (!skip_pickle_object(data, size, state_len) || !legacy_payload(data, size, 0, state_len, out, error)) {
        if (error != nullptr && error->empty()) {
            *error = diagnose();
        }
        return false;
    }
    return true;
}
