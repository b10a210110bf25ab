// libFuzzer target over the checkpoint readers: the restricted pickle
// reader, the zip reader over memory, and the zip and legacy checkpoint
// readers over a file.
//
// The first input byte picks the reader, the rest is its input. A crash, a
// leak, a sanitizer report or a broken promise is a finding: a refusal with
// a message that is not one of the reader's own, a record outside the
// layout the reader guarantees (at most five extents, none negative, a
// storage size for every key), an entry read that gives other bytes whole,
// into a caller buffer, as ranges or streamed, or a located tensor whose
// bytes do not lie inside its storage entry or the file.
#include "model_io/pickle_reader.h"
#include "model_io/torch_reader.h"
#include "model_io/zip_reader.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// abort() raises SIGABRT, which libFuzzer reports as a crash, saving the input that caused it. A
// broken promise is therefore recorded in the same way as a memory error.
[[noreturn]] void fail(const std::string & what) {
    fprintf(stderr, "fuzz_checkpoint: %s\n", what.c_str());
    abort();
}

void check(bool ok, const char * what) {
    if (!ok) {
        fail(what);
    }
}

// Preset into the error string before a pickle parse, so that an unchanged string shows the parser
// wrote nothing. The leading control byte keeps it distinct from the readable messages; the escape
// ends at 'u', which is not a hex digit.
const char kUntouched[] = "\x01untouched";

// Whole messages must match exactly, so rewording one in the pickle reader needs the same edit
// here or the target aborts. kUntouched is in the list, so a parse may also fail without writing a
// message.
bool pickle_message_allowed(const std::string & m) {
    static const char * const whole[] = {
        kUntouched,
        "unsupported torch pickle protocol",
        "unterminated torch state_dict pickle",
        "torch pickle list without mark",
        "invalid storage size in torch pickle",
        "invalid tensor storage offset in torch pickle",
        "invalid tensor shape or stride in torch pickle",
        "empty torch pickle stack",
        "torch pickle does not contain a supported state_dict",
        "torch pickle builds too many values for its size",
        "torch pickle nests deeper than 256 levels",
        "torch pickle stack holds more than 1048576 values",
    };
    for (const char * w : whole) {
        if (m == w) {
            return true;
        }
    }
    // The opcode value varies, so only the start is compared: rfind with position 0 can match
    // nowhere but at index 0.
    return m.rfind("unsupported torch pickle opcode 0x", 0) == 0;
}

// Checks the records from index `from` on, which lets the caller keep a placeholder of its own at
// the front.
void check_records(const std::vector<TensorStorage> & out, size_t from,
                   const std::unordered_map<std::string, uint64_t> & sizes) {
    for (size_t i = from; i < out.size(); ++i) {
        const TensorStorage & t = out[i];
        check(t.n_dims >= 0 && t.n_dims <= 5, "record with more than five extents");
        for (int d = 0; d < 5; ++d) {
            check(t.ne[d] >= 0, "record with a negative extent");
            // Extents past n_dims must be 1, so that a product over all five gives the element
            // count. With n_dims 2, ne[2], ne[3] and ne[4] must each be 1.
            check(d < t.n_dims || t.ne[d] == 1, "record with an extent beyond its dimensions");
        }
        check(!t.storage_key.empty() && sizes.count(t.storage_key) == 1, "record without a storage size");
        // A bare pickle names its storage by key only; the zip entry index stays at -1 here and is
        // required to be set in fuzz_checkpoint_file.
        check(t.index_in_zip == -1, "pickle record with a zip entry");
    }
}

void fuzz_pickle(const uint8_t * data, size_t size) {
    // One placeholder record is there before the parse. A size still 1 after a failure shows that
    // nothing was left behind, and success needs at least 2.
    std::vector<TensorStorage>                out(1);
    std::unordered_map<std::string, uint64_t> sizes;
    std::string                               error = kUntouched;
    const bool ok = parse_torch_state_dict_pickle(data, size, out, sizes, &error);
    if (ok) {
        check(error == kUntouched, "a successful parse wrote a message");
        check(out.size() > 1, "success without a tensor");
        check_records(out, 1, sizes);
    } else {
        check(out.size() == 1, "a failed parse appended records");
        if (!pickle_message_allowed(error)) {
            fail("unexpected pickle message: " + error);
        }
    }
    size_t length = 0;
    // Runs whether or not the parse above succeeded, since skipping is a separate walk over the
    // same bytes. 0x2e is '.', the STOP opcode that ends a pickle.
    if (skip_pickle_object(data, size, length)) {
        check(length >= 1 && length <= size && data[length - 1] == 0x2e, "skipped length does not end at a STOP");
        uint32_t value = 0;
        (void) pickle_object_is_torch_magic_number(data, length);
        (void) parse_pickle_uint32_object(data, length, value);
    }
}

// 4 MiB. Larger entries are only sampled, which bounds the memory and time one input can take
// through the size its archive declares.
constexpr uint64_t kWholeReadCap = uint64_t(4) << 20;

// Returns with an entry still open on every path, and the caller closes it. The whole read is the
// baseline that the other ways of reading are compared with.
void fuzz_zip_entry(zip_handle * z, size_t index) {
    check(zip_entry_openbyindex(z, index) == 0, "an index below the count does not open");
    const char * name = zip_entry_name(z);
    check(name != nullptr && strchr(name, '\\') == nullptr, "entry name missing or with a backslash");
    const std::string own = name;
    check(zip_entry_index(z) == (ssize_t) index, "current index is not the opened one");
    const int dir = zip_entry_isdir(z);
    check(dir == 0 || dir == 1, "directory flag out of range");
    const uint64_t size = zip_entry_size(z);
    if (dir == 1) {
        // Both outputs are preset to recognisable values, so the check also shows that a refused
        // directory read leaves the caller's pointer and size alone.
        int    sentinel = 0;
        void * buf      = &sentinel;
        size_t n        = 7;
        check(zip_entry_read(z, &buf, &n) == -17 && buf == &sentinel && n == 7, "a directory entry reads");
        return;
    }
    if (size > kWholeReadCap) {
        std::vector<uint8_t> head(4096);
        const ssize_t        r = zip_entry_read_range(z, 0, head.data(), head.size());
        // The entry is larger than 4 MiB, so 4096 bytes from offset 0 lie inside its stated size:
        // the read gives all of them or a negative code.
        check(r == (ssize_t) head.size() || r < 0, "a range read gave a partial count");
        return;
    }
    void *        buf = nullptr;
    size_t        n   = 0;
    const ssize_t got = zip_entry_read(z, &buf, &n);
    std::vector<uint8_t> whole;
    // A non-null buffer marks success and belongs to this function, which copies and frees it at
    // once. Failure is a null buffer with a count of 0.
    if (buf != nullptr) {
        check(got >= 0 && (uint64_t) got == size && n == size, "a whole read gave another size");
        whole.assign(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + n);
        free(buf);
    } else {
        check(got == 0, "a failed whole read returned a count");
    }
    std::vector<uint8_t> into((size_t) size + 1);  // one spare byte: never a null buffer
    const ssize_t        put = zip_entry_noallocread(z, into.data(), into.size());
    // Drops the spare byte so that the vectors can compare equal: an entry of 10 bytes is read
    // into 11 and compared as 10.
    into.pop_back();
    struct Sink {
        std::vector<uint8_t> bytes;
    } sink;
    // Without captures the lambda converts to a plain function pointer, so the sink travels
    // through `arg`. Returning k reports the whole chunk as taken.
    auto keep = [](void * arg, uint64_t, const void * d, size_t k) -> size_t {
        Sink * s = static_cast<Sink *>(arg);
        s->bytes.insert(s->bytes.end(), static_cast<const uint8_t *>(d), static_cast<const uint8_t *>(d) + k);
        return k;
    };
    const int streamed = zip_entry_extract(z, keep, &sink);
    if (buf == nullptr) {
        check(put == -18, "a caller-buffer read passed where the whole read failed");
        check(streamed != 0, "a streamed read passed where the whole read failed");
        return;
    }
    check(put == (ssize_t) size && into == whole, "a caller-buffer read gave other bytes");
    check(streamed == 0 && sink.bytes == whole, "a streamed read gave other bytes");
    // ranges out of order: the middle third, then the head, then the tail
    const uint64_t third = size / 3;
    // For size 10, third is 3 and the reads cover bytes 3 to 5, 0 to 2 and 7 to 9. For size 2,
    // third is 0, so three empty reads must each return 0, even the one starting at the end.
    const uint64_t starts[] = { third, 0, size - third };
    for (uint64_t at : starts) {
        std::vector<uint8_t> piece((size_t) third);
        check(zip_entry_read_range(z, at, piece.data(), piece.size()) == (ssize_t) piece.size(),
              "a range of a readable entry failed");
        check(std::equal(piece.begin(), piece.end(), whole.begin() + (ptrdiff_t) at), "a range gave other bytes");
    }
    uint8_t past;
    check(zip_entry_read_range(z, size, &past, 1) == -10, "a range past the end was read");
    if (!own.empty()) {
        // Names may repeat in an archive, so the lookup may stop at an earlier entry but not at a
        // later one.
        check(zip_entry_opencasesensitive(z, own.c_str()) == 0 && zip_entry_index(z) <= (ssize_t) index,
              "an entry is not found by its own name");
    }
}

void fuzz_zip(const uint8_t * data, size_t size) {
    // Starts at 1, which is neither success nor an accepted refusal, so a code that was never
    // written fails the checks below.
    int          code = 1;
    zip_handle * z    = zip_stream_openwitherror(size > 0 ? data : nullptr, size, 0, 'r', &code);
    if (z == nullptr) {
        check(code == -30 || code == -21, "a memory archive refused with another code");
        return;
    }
    check(code == 0, "an opened archive reported a code");
    const ssize_t total = zip_entries_total(z);
    check(total >= 0, "negative entry count");
    // At most 64 entries are visited, to bound the work for archives with long directories.
    for (size_t i = 0; i < (size_t) total && i < 64; ++i) {
        fuzz_zip_entry(z, i);
        check(zip_entry_close(z) == 0, "closing an entry failed");
    }
    check(zip_entry_openbyindex(z, (size_t) total) == -10, "the index after the last entry opened");
    zip_stream_close(z);
}

// The checkpoint readers take paths: the input is written to one file per
// process, named like a checkpoint so that refusals carry the diagnostics.
void fuzz_checkpoint_file(const uint8_t * data, size_t size) {
    // Built once, on the first call, for example /tmp/fuzz_checkpoint_1234.pt. The process id
    // keeps parallel workers from overwriting each other's input, and an empty TMPDIR counts as
    // unset.
    static const std::string path = [] {
        const char * tmp = getenv("TMPDIR");
        return std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/fuzz_checkpoint_" +
               std::to_string((long) getpid()) + ".pt";
    }();
    FILE * f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return;
    }
    // A file that can't be opened or fully written is a fault of the environment, so the input is
    // dropped without a finding.
    const bool written = fwrite(data, 1, size, f) == size;
    fclose(f);
    if (!written) {
        return;
    }
    std::vector<TensorStorage> out;
    std::string                error;
    if (read_torch_zip_file(path, out, &error)) {
        check(error.empty(), "a zip checkpoint read wrote a message");
        zip_handle * z = zip_open(path.c_str(), 0, 'r');
        check(z != nullptr, "a read zip checkpoint does not open");
        for (const TensorStorage & t : out) {
            check(t.storage_key.empty() && t.index_in_zip >= 0, "a zip record is not located");
            check(zip_entry_openbyindex(z, (size_t) t.index_in_zip) == 0, "a zip record names no entry");
            const int64_t n = t.nbytes_to_read();
            // The offset is compared first so that the unsigned subtraction can't wrap, and no sum
            // is formed that could overflow. In an entry of 100 bytes, offset 96 leaves 4, so a
            // tensor of 8 bytes fails.
            check(n >= 0 && t.offset <= zip_entry_size(z) && zip_entry_size(z) - t.offset >= (uint64_t) n,
                  "a zip record lies outside its entry");
        }
        zip_close(z);
    } else {
        check(!error.empty(), "a refused zip checkpoint has no message");
    }
    // The same file now goes to the legacy reader; records and message are cleared so that nothing
    // from the zip attempt is judged as its result.
    out.clear();
    error.clear();
    if (read_torch_legacy_file(path, out, &error)) {
        for (const TensorStorage & t : out) {
            const int64_t n = t.nbytes_to_read();
            // Legacy offsets count from the start of the file, so the bound is the input size and
            // not an entry size.
            check(n >= 0 && t.offset <= size && size - t.offset >= (uint64_t) n, "a legacy record lies outside the file");
        }
    }
    unlink(path.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t * body = data + 1;
    const size_t    n    = size - 1;
    // The modulo gives every byte value a reader: 7 % 3 is 1, which selects the zip reader.
    switch (data[0] % 3) {
        case 0:
            fuzz_pickle(body, n);
            break;
        case 1:
            fuzz_zip(body, n);
            break;
        default:
            fuzz_checkpoint_file(body, n);
            break;
    }
    return 0;
}
