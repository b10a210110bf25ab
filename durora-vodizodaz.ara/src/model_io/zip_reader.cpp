// The zip reader: end records (zip64 when the locator is there), the central
// directory read once at open and kept as compact entry records, and entry
// data read with positioned reads (files) or straight from memory, inflated
// by zlib as a raw deflate stream.
//
// One idea carries the data side: a current entry owns one forward stream.
// Stored data needs none (any range is one positioned read); deflated data
// is inflated from wherever the last read stopped, so a loader that reads a
// storage's tensors in offset order inflates the entry once, and a whole
// read is only a range read of everything followed by the end check (the
// stream must end exactly at the declared size, with the declared CRC-32).
#include "model_io/zip_reader.h"
#include "model_io/zip_internal.h"

#include "core/file_open.h"

#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <new>
#include <string>
#include <vector>

using namespace zip_codes;

namespace {

const char * const zip_errlist[] = {
    "not initialized",
    "invalid entry name",
    "entry not found",
    "invalid zip mode",
    "invalid compression level",
    "no zip 64 support",
    "memset error",
    "cannot write data to entry",
    "cannot initialize tdefl compressor",
    "invalid index",
    "header not found",
    "cannot flush tdefl buffer",
    "cannot write entry header",
    "cannot create entry header",
    "cannot write to central dir",
    "cannot open file",
    "invalid entry type",
    "extracting data using no memory allocation",
    "file not found",
    "no permission",
    "out of memory",
    "invalid zip archive name",
    "make dir error",
    "symlink error",
    "close archive error",
    "capacity size too small",
    "fseek error",
    "fread error",
    "fwrite error",
    "cannot initialize reader",
    "cannot initialize writer",
    "cannot initialize writer from reader",
};


constexpr size_t   kEndSize     = 22;
constexpr size_t   kLocatorSize = 20;
constexpr size_t   kEnd64Size   = 56;
constexpr size_t   kCentralSize = 46;
constexpr size_t   kLocalSize   = 30;
constexpr size_t   kMaxComment  = 0xffff;
// The most deflate can expand: 258 bytes from a 2-bit code is about 1032:1;
// a declared size beyond this for the compressed bytes present is a lie.
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr size_t   kInputChunk      = 1 << 18;


} // namespace

zip_handle::~zip_handle() {
    if (fd >= 0) {
        close(fd);
    }
}

namespace zip_detail {

bool read_at(const zip_handle * z, uint64_t offset, void * dst, size_t n) {
    if (offset > z->size || n > z->size - offset) {
        return false;
    }
    if (n == 0) {
        return true;  // an empty range may come with no buffer at all
    }
    if (z->mem != nullptr) {
        memcpy(dst, z->mem + offset, n);
        return true;
    }
    return pread_all(z->fd, offset, dst, n);
}

std::string entry_name(const zip_handle * z, const ZipEntryRecord & e) {
    const char * raw = reinterpret_cast<const char *>(&z->central[e.name_pos]);
    std::string  name(raw, strnlen(raw, e.name_len));
    for (char & c : name) {
        if (c == '\\') {
            c = '/';
        }
    }
    return name;
}

}  // namespace zip_detail

namespace {

using zip_detail::entry_name;
using zip_detail::read_at;

// Applies the zip64 extra field of one central record to the sizes and the
// offset that overflowed their 32-bit slots.
bool apply_zip64_extra(const uint8_t * extra, size_t len, ZipEntryRecord & e, bool uncomp_max, bool comp_max,
                       bool offset_max) {
    size_t p = 0;
    while (p + 4 <= len) {
        const uint16_t id = rd16(extra + p);
        const uint16_t sz = rd16(extra + p + 2);
        if (p + 4 + sz > len) {
            return false;
        }
        if (id == 0x0001) {
            const uint8_t * f   = extra + p + 4;
            size_t          off = 0;
            auto take = [&](uint64_t & v) {
                if (off + 8 > sz) {
                    return false;
                }
                v = rd64(f + off);
                off += 8;
                return true;
            };
            if ((uncomp_max && !take(e.uncomp_size)) || (comp_max && !take(e.comp_size)) ||
                (offset_max && !take(e.local_offset))) {
                return false;
            }
            return true;
        }
        p += 4 + (size_t) sz;
    }
    // a 32-bit slot at its maximum without a zip64 field keeps that value
    return true;
}

bool read_directory(zip_handle * z) {
    auto bad = [z](const std::string & why) {
        z->fault = why;
        return false;
    };
    if (z->size < kEndSize) {
        return bad("too short for a zip archive");
    }
    const uint64_t tail_len = z->size < kEndSize + kMaxComment ? z->size : kEndSize + kMaxComment;
    std::vector<uint8_t> tail(tail_len);
    if (!read_at(z, z->size - tail_len, tail.data(), tail_len)) {
        return false;
    }
    int64_t end_at = -1;
    for (int64_t i = (int64_t) (tail_len - kEndSize); i >= 0; --i) {
        if (rd32(&tail[i]) == kEndSig && (uint64_t) i + kEndSize + rd16(&tail[i + 20]) <= tail_len) {
            end_at = i;
            break;
        }
    }
    if (end_at < 0) {
        return bad("no end of central directory record");
    }
    const uint8_t * end       = &tail[end_at];
    const uint64_t  end_pos   = z->size - tail_len + (uint64_t) end_at;
    uint64_t        count     = rd16(end + 10);
    uint64_t        cd_size   = rd32(end + 12);
    uint64_t        cd_offset = rd32(end + 16);
    uint64_t        cd_limit  = end_pos;
    if (rd16(end + 4) != 0 || rd16(end + 6) != 0 || rd16(end + 8) != rd16(end + 10)) {
        return bad("spans several disks");
    }
    if (end_pos >= kLocatorSize) {
        uint8_t loc[kLocatorSize];
        if (!read_at(z, end_pos - kLocatorSize, loc, kLocatorSize)) {
            return false;
        }
        if (rd32(loc) == kLocator64) {
            const uint64_t e64_pos = rd64(loc + 8);
            uint8_t        e64[kEnd64Size];
            if (e64_pos > end_pos - kLocatorSize || end_pos - kLocatorSize - e64_pos < kEnd64Size ||
                !read_at(z, e64_pos, e64, kEnd64Size) || rd32(e64) != kEnd64Sig) {
                return bad("no zip64 end record where its locator points");
            }
            if (rd32(e64 + 16) != 0 || rd32(e64 + 20) != 0 || rd64(e64 + 24) != rd64(e64 + 32)) {
                return bad("spans several disks");
            }
            count     = rd64(e64 + 32);
            cd_size   = rd64(e64 + 40);
            cd_offset = rd64(e64 + 48);
            cd_limit  = e64_pos;
            z->is64   = true;
        }
    }
    // the directory must lie before its end records and be made of `count`
    // records (each at least 46 bytes, at most 46 plus three 64 KiB fields),
    // so a lying end record cannot make the reader allocate much
    if (cd_offset > cd_limit || cd_size > cd_limit - cd_offset || count > cd_size / kCentralSize ||
        cd_size > count * (kCentralSize + 3 * 0xffff) || cd_size > UINT32_MAX) {
        return bad("central directory of " + std::to_string(count) + " entries and " + std::to_string(cd_size) +
                   " bytes at offset " + std::to_string(cd_offset) + " does not fit before its end record");
    }
    z->central.resize((size_t) cd_size);
    if (!read_at(z, cd_offset, z->central.data(), (size_t) cd_size)) {
        return false;
    }
    z->entries.resize((size_t) count);
    size_t p = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const std::string which = "central directory record " + std::to_string(i + 1) + " of " + std::to_string(count);
        if (cd_size - p < kCentralSize) {
            return bad(which + " is cut short");
        }
        const uint8_t * c = &z->central[p];
        if (rd32(c) != kCentralSig) {
            return bad(which + " has no record signature");
        }
        const size_t name_len    = rd16(c + 28);
        const size_t extra_len   = rd16(c + 30);
        const size_t comment_len = rd16(c + 32);
        if (cd_size - p - kCentralSize < name_len + extra_len + comment_len) {
            return bad(which + " is cut short");
        }
        ZipEntryRecord & e = z->entries[(size_t) i];
        e.flags            = rd16(c + 8);
        e.method           = rd16(c + 10);
        e.crc              = rd32(c + 16);
        e.comp_size        = rd32(c + 20);
        e.uncomp_size      = rd32(c + 24);
        e.ext_attr         = rd32(c + 38);
        e.made_by          = rd16(c + 4);
        e.record_pos       = (uint32_t) p;
        e.local_offset     = rd32(c + 42);
        e.name_pos         = (uint32_t) (p + kCentralSize);
        e.name_len         = (uint16_t) name_len;
        if (!apply_zip64_extra(c + kCentralSize + name_len, extra_len, e, e.uncomp_size == 0xffffffffu,
                               e.comp_size == 0xffffffffu, e.local_offset == 0xffffffffu)) {
            return bad("entry '" + entry_name(z, e) + "': damaged zip64 extra field");
        }
        if (e.local_offset >= cd_limit) {
            return bad("entry '" + entry_name(z, e) + "': local header offset " + std::to_string(e.local_offset) +
                       " lies past the entries");
        }
        p += kCentralSize + name_len + extra_len + comment_len;
    }
    z->central_offset = cd_offset;
    return true;
}

bool level_is_valid(int & level) {
    if (level < 0) {
        level = 6;
    }
    return (level & 0xf) <= 10;
}

zip_handle * open_checked(const void * data, size_t size, const char * path, int level, char mode, int * errnum) {
    auto fail = [&](int code) -> zip_handle * {
        if (errnum != nullptr) {
            *errnum = code;
        }
        return nullptr;
    };
    if (data == nullptr && (path == nullptr || path[0] == '\0')) {
        return fail(ZIP_EINVZIPNAME);
    }
    if (!level_is_valid(level)) {
        return fail(ZIP_EINVLVL);
    }
    if (mode == 'w' || mode == 'a' || mode == 'd') {
        return zip_detail::open_writer(path, level, mode, errnum);
    }
    if (mode != 'r') {
        return fail(ZIP_EINVMODE);
    }
    return zip_detail::open_reader(data, size, path, level, errnum);
}

const ZipEntryRecord * current(const zip_handle * z) {
    return z != nullptr && z->has_entry ? &z->entries[z->index] : nullptr;
}

bool is_dir(const zip_handle * z, const ZipEntryRecord & e) {
    const std::string n = entry_name(z, e);
    return (!n.empty() && n.back() == '/') || (e.ext_attr & 0x10) != 0;
}

// Where the current entry's data starts, from its local header; false when
// the header is missing or the declared data does not lie in the archive,
// or the entry cannot be read here (encrypted, another method, a size the
// stored bytes cannot have).
bool locate_data(zip_handle * z) {
    if (z->data_offset != UINT64_MAX) {
        return true;
    }
    const ZipEntryRecord & e = z->entries[z->index];
    uint8_t                h[kLocalSize];
    auto bad = [z](const std::string & why) {
        z->fault = why;
        return false;
    };
    if (!read_at(z, e.local_offset, h, kLocalSize) || rd32(h) != kLocalSig) {
        return bad("no local header at offset " + std::to_string(e.local_offset));
    }
    const uint64_t start = e.local_offset + kLocalSize + rd16(h + 26) + rd16(h + 28);
    if (start > z->size || e.comp_size > z->size - start) {
        return bad("its " + std::to_string(e.comp_size) + " bytes of data run past the end of the archive");
    }
    if ((e.flags & 0x1) != 0) {
        return bad("it is encrypted");
    }
    if (e.method == 0) {
        if (e.comp_size != e.uncomp_size) {
            return bad("stored with " + std::to_string(e.comp_size) + " bytes but declared as " +
                       std::to_string(e.uncomp_size));
        }
    } else if (e.method == 8) {
        if (e.uncomp_size / kMaxInflateRatio > e.comp_size) {
            return bad("declared size " + std::to_string(e.uncomp_size) + " cannot come from " +
                       std::to_string(e.comp_size) + " deflated bytes");
        }
    } else {
        return bad("compression method " + std::to_string(e.method) + " is not stored or deflate");
    }
    z->data_offset = start;
    return true;
}

std::string crc_fault(uint32_t declared, uint32_t found) {
    char text[96];
    snprintf(text, sizeof text, "its data has CRC-32 %08x, not the declared %08x", found, declared);
    return text;
}

// Starts the current entry's stream when it has none.
bool stream_start(InflateStream & s) {
    if (!s.initialised) {
        if (inflateInit2(&s.zs, -MAX_WBITS) != Z_OK) {
            return false;
        }
        s.initialised = true;
        s.crc         = (uint32_t) crc32(0L, Z_NULL, 0);
    }
    return true;
}

// Hands zlib the next piece of compressed data once it has used the last:
// straight from memory, or one positioned read into the input buffer.
bool feed(zip_handle * z) {
    const ZipEntryRecord & e = z->entries[z->index];
    InflateStream &        s = z->stream;
    if (s.zs.avail_in != 0 || s.in_pos >= e.comp_size) {
        return true;
    }
    const uint64_t left = e.comp_size - s.in_pos;
    size_t         piece;
    if (z->mem != nullptr) {
        piece        = left > (uint64_t) UINT32_MAX ? UINT32_MAX : (size_t) left;
        s.zs.next_in = const_cast<Bytef *>(z->mem + z->data_offset + s.in_pos);
    } else {
        piece = left < kInputChunk ? (size_t) left : kInputChunk;
        if (s.input.size() < kInputChunk) {
            s.input.resize(kInputChunk);
        }
        if (!read_at(z, z->data_offset + s.in_pos, s.input.data(), piece)) {
            return false;
        }
        s.zs.next_in = s.input.data();
    }
    s.zs.avail_in = (uInt) piece;
    s.in_pos += piece;
    return true;
}

// One inflate step into `room` bytes at `out`: the bytes made, or -1 when
// the data is bad or ends early.
int64_t inflate_step(zip_handle * z, uint8_t * out, size_t room) {
    const ZipEntryRecord & e = z->entries[z->index];
    InflateStream &        s = z->stream;
    if (!feed(z)) {
        return -1;
    }
    s.zs.next_out        = out;
    s.zs.avail_out       = (uInt) room;
    const bool had_input = s.zs.avail_in > 0;
    const int  ret       = inflate(&s.zs, Z_NO_FLUSH);
    const size_t made    = room - s.zs.avail_out;
    s.crc                = (uint32_t) crc32(s.crc, out, (uInt) made);
    s.out_pos += made;
    if (ret == Z_STREAM_END) {
        s.ended = true;
    } else if (ret == Z_BUF_ERROR) {
        if (!had_input && s.in_pos >= e.comp_size) {
            return -1;  // the compressed data ended early
        }
    } else if (ret != Z_OK) {
        return -1;
    }
    return (int64_t) made;
}

// Produces the next n uncompressed bytes of the current deflated entry into
// dst (discarded when dst is null).
bool inflate_next(zip_handle * z, uint8_t * dst, size_t n) {
    InflateStream & s = z->stream;
    if (!stream_start(s)) {
        return false;
    }
    if (dst == nullptr && s.scratch.size() < kInputChunk) {
        s.scratch.resize(kInputChunk);
    }
    while (n > 0) {
        if (s.ended) {
            z->fault = "its data inflates to fewer bytes than the declared " +
                       std::to_string(z->entries[z->index].uncomp_size);
            return false;
        }
        uint8_t *     out  = dst != nullptr ? dst : s.scratch.data();
        const size_t  cap  = dst != nullptr ? (size_t) UINT32_MAX : kInputChunk;
        const int64_t made = inflate_step(z, out, n < cap ? n : cap);
        if (made < 0) {
            z->fault = "its deflate data is damaged or cut short";
            return false;
        }
        n -= (size_t) made;
        if (dst != nullptr) {
            dst += made;
        }
    }
    return true;
}

// After the last declared byte of a deflated entry: the stream must end
// there, with the declared CRC-32.
bool inflate_finish(zip_handle * z) {
    const ZipEntryRecord & e = z->entries[z->index];
    InflateStream &        s = z->stream;
    if (!stream_start(s)) {
        return false;
    }
    uint8_t probe;
    while (!s.ended) {
        const int64_t made = inflate_step(z, &probe, 1);
        if (made != 0) {
            z->fault = "its data is damaged or longer than the declared " + std::to_string(e.uncomp_size) + " bytes";
            return false;
        }
    }
    if (s.out_pos != e.uncomp_size) {
        z->fault = "its data inflates to fewer bytes than the declared " + std::to_string(e.uncomp_size);
        return false;
    }
    if (s.crc != e.crc) {
        z->fault = crc_fault(e.crc, s.crc);
        return false;
    }
    return true;
}

int entry_data_check(zip_handle * z) {
    const ZipEntryRecord * e = current(z);
    if (e == nullptr) {
        return ZIP_ENOENT;
    }
    if (is_dir(z, *e)) {
        return ZIP_EINVENTTYPE;
    }
    return 0;
}

// The range reader behind every data call; `verify` asks for the stored
// entry's CRC-32 (a whole read) -- deflated entries are checked whenever
// their stream reaches the end.
bool read_range(zip_handle * z, uint64_t offset, uint8_t * dst, size_t n, bool verify) {
    if (!locate_data(z)) {
        return false;
    }
    const ZipEntryRecord & e = z->entries[z->index];
    if (e.method == 0) {
        if (!read_at(z, z->data_offset + offset, dst, n)) {
            return false;
        }
        const uint32_t crc = (uint32_t) crc32_z(crc32(0L, Z_NULL, 0), dst, n);
        if (verify && crc != e.crc) {
            z->fault = crc_fault(e.crc, crc);
            return false;
        }
        return true;
    }
    InflateStream & s = z->stream;
    if (!s.initialised || s.out_pos > offset) {
        s.reset();
    }
    if (!inflate_next(z, nullptr, (size_t) (offset - s.out_pos)) || !inflate_next(z, dst, n)) {
        s.reset();
        return false;
    }
    if (s.out_pos == e.uncomp_size && !inflate_finish(z)) {
        s.reset();
        return false;
    }
    return true;
}

int open_entry_at(zip_handle * z, size_t index) {
    std::string name;
    try {
        name = entry_name(z, z->entries[index]);
    } catch (const std::bad_alloc &) {
        return ZIP_EINVENTNAME;
    }
    z->stream.reset();
    z->name        = std::move(name);
    z->index       = index;
    z->has_entry   = true;
    z->data_offset = UINT64_MAX;
    return 0;
}

int open_entry_named(zip_handle * z, const char * entryname, bool case_sensitive) {
    if (z == nullptr) {
        return ZIP_ENOINIT;
    }
    if (entryname == nullptr || entryname[0] == '\0') {
        return ZIP_EINVENTNAME;
    }
    std::string want(entryname);
    for (char & c : want) {
        if (c == '\\') {
            c = '/';
        }
    }
    for (size_t i = 0; i < z->entries.size(); ++i) {
        const std::string n = entry_name(z, z->entries[i]);
        if (case_sensitive ? n == want : (n.size() == want.size() && strncasecmp(n.c_str(), want.c_str(), n.size()) == 0)) {
            return open_entry_at(z, i);
        }
    }
    return ZIP_ENOENT;
}

} // namespace

namespace zip_detail {

zip_handle * open_reader(const void * data, size_t size, const char * path, int level, int * errnum) {
    auto fail = [&](int code) -> zip_handle * {
        if (errnum != nullptr) {
            *errnum = code;
        }
        return nullptr;
    };
    zip_handle * z = new (std::nothrow) zip_handle();
    if (z == nullptr) {
        return fail(ZIP_EOOMEM);
    }
    z->level = level;
    const std::string what = path != nullptr ? std::string("'") + path + "'" : std::string("archive in memory");
    bool ok = false;
    try {
        if (data != nullptr) {
            z->mem  = static_cast<const uint8_t *>(data);
            z->size = size;
        } else {
            std::string why;
            z->fd = open_regular_file(path, &why);
            struct stat st;
            if (z->fd >= 0 && fstat(z->fd, &st) == 0 && S_ISREG(st.st_mode)) {
                z->size = (uint64_t) st.st_size;
            } else {
                z->size  = 0;
                z->fault = why.empty() ? "not a regular file" : why;
            }
        }
        if (z->size == 0 && z->fault.empty()) {
            z->fault = "empty";
        }
        ok = z->size > 0 && read_directory(z);
    } catch (const std::bad_alloc &) {
        delete z;
        set_detail(what + ": out of memory");
        return fail(ZIP_EOOMEM);
    }
    if (!ok) {
        set_detail(what + ": " + z->fault);
        delete z;
        return fail(ZIP_ERINIT);
    }
    if (errnum != nullptr) {
        *errnum = 0;
    }
    return z;
}

}  // namespace zip_detail

const char * zip_strerror(int errnum) {
    if (errnum >= 0 || errnum < -(int) (sizeof(zip_errlist) / sizeof(zip_errlist[0]))) {
        return nullptr;
    }
    return zip_errlist[-errnum - 1];
}

zip_handle * zip_openwitherror(const char * path, int level, char mode, int * errnum) {
    return open_checked(nullptr, 0, path, level, mode, errnum);
}

zip_handle * zip_open(const char * path, int level, char mode) { return zip_openwitherror(path, level, mode, nullptr); }

zip_handle * zip_stream_openwitherror(const void * data, size_t size, int level, char mode, int * errnum) {
    if (mode == 'w') {
        // a writer into memory takes no buffer
        int code = data == nullptr && size == 0 ? 0 : ZIP_EINVMODE;
        if (code == 0 && !level_is_valid(level)) {
            code = ZIP_EINVLVL;
        }
        if (code != 0) {
            if (errnum != nullptr) {
                *errnum = code;
            }
            return nullptr;
        }
        return zip_detail::open_writer(nullptr, level, 'w', errnum);
    }
    if (mode != 'r') {
        if (errnum != nullptr) {
            *errnum = ZIP_EINVMODE;
        }
        return nullptr;
    }
    if (data == nullptr || size == 0) {
        if (errnum != nullptr) {
            *errnum = ZIP_ERINIT;
        }
        return nullptr;
    }
    return open_checked(data, size, nullptr, level, mode, errnum);
}

zip_handle * zip_stream_open(const void * data, size_t size, int level, char mode) {
    return zip_stream_openwitherror(data, size, level, mode, nullptr);
}

void zip_close(zip_handle * zip) {
    if (zip != nullptr && zip->writer) {
        zip_detail::writer_close(zip);
    }
    delete zip;
}

// A memory archive is only released: its bytes went out through
// zip_stream_copy, if at all.
void zip_stream_close(zip_handle * zip) { delete zip; }

int zip_is64(zip_handle * zip) { return zip == nullptr ? -1 : (zip->is64 ? 1 : 0); }

ssize_t zip_entries_total(zip_handle * zip) {
    if (zip == nullptr) {
        return -1;
    }
    return zip->writer ? (ssize_t) zip_detail::writer_entries(zip) : (ssize_t) zip->entries.size();
}

int zip_entry_openbyindex(zip_handle * zip, size_t index) {
    if (zip == nullptr) {
        return ZIP_ENOINIT;
    }
    if (zip->writer) {
        return ZIP_EINVMODE;
    }
    if (index >= zip->entries.size()) {
        return ZIP_EINVIDX;
    }
    return open_entry_at(zip, index);
}

int zip_entry_open(zip_handle * zip, const char * entryname) {
    if (zip != nullptr && zip->writer) {
        return zip_detail::writer_entry_open(zip, entryname);
    }
    return open_entry_named(zip, entryname, false);
}

int zip_entry_opencasesensitive(zip_handle * zip, const char * entryname) {
    if (zip != nullptr && zip->writer) {
        return zip_detail::writer_entry_open(zip, entryname);
    }
    return open_entry_named(zip, entryname, true);
}

int zip_entry_close(zip_handle * zip) {
    if (zip == nullptr) {
        return ZIP_ENOINIT;
    }
    if (zip->writer) {
        return zip_detail::writer_entry_close(zip);
    }
    zip->stream.reset();
    zip->has_entry = false;
    zip->name.clear();
    zip->data_offset = UINT64_MAX;
    return 0;
}

const char * zip_entry_name(zip_handle * zip) { return current(zip) != nullptr ? zip->name.c_str() : nullptr; }

ssize_t zip_entry_index(zip_handle * zip) { return current(zip) != nullptr ? (ssize_t) zip->index : -1; }

int zip_entry_isdir(zip_handle * zip) {
    const ZipEntryRecord * e = current(zip);
    return e == nullptr ? ZIP_EINVIDX : (is_dir(zip, *e) ? 1 : 0);
}

unsigned long long zip_entry_size(zip_handle * zip) { return zip_entry_uncomp_size(zip); }

unsigned long long zip_entry_uncomp_size(zip_handle * zip) {
    const ZipEntryRecord * e = current(zip);
    return e == nullptr ? 0 : e->uncomp_size;
}

unsigned long long zip_entry_comp_size(zip_handle * zip) {
    const ZipEntryRecord * e = current(zip);
    return e == nullptr ? 0 : e->comp_size;
}

unsigned int zip_entry_crc32(zip_handle * zip) {
    const ZipEntryRecord * e = current(zip);
    return e == nullptr ? 0 : e->crc;
}

int zip_entry_is_stored(zip_handle * zip) {
    const ZipEntryRecord * e = current(zip);
    return e == nullptr ? ZIP_EINVIDX : (e->method == 0 ? 1 : 0);
}

ssize_t zip_entry_read(zip_handle * zip, void ** buf, size_t * bufsize) {
    const int check = entry_data_check(zip);
    if (check != 0) {
        return check;
    }
    *buf = nullptr;
    if (!locate_data(zip)) {
        return 0;
    }
    const uint64_t size = zip->entries[zip->index].uncomp_size;
    if (size > (uint64_t) SSIZE_MAX) {
        return 0;
    }
    uint8_t * data = static_cast<uint8_t *>(malloc(size > 0 ? (size_t) size : 1));
    if (data == nullptr) {
        return 0;
    }
    zip->stream.reset();
    bool ok = false;
    try {
        ok = read_range(zip, 0, data, (size_t) size, true);
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    if (!ok) {
        free(data);
        return 0;
    }
    *buf     = data;
    *bufsize = (size_t) size;
    return (ssize_t) size;
}

ssize_t zip_entry_noallocread(zip_handle * zip, void * buf, size_t bufsize) {
    if (current(zip) == nullptr) {
        return ZIP_ENOENT;
    }
    const uint64_t size = zip->entries[zip->index].uncomp_size;
    if (buf == nullptr || size > bufsize || size > (uint64_t) SSIZE_MAX || is_dir(zip, zip->entries[zip->index])) {
        return ZIP_EMEMNOALLOC;
    }
    zip->stream.reset();
    bool ok = false;
    try {
        ok = read_range(zip, 0, static_cast<uint8_t *>(buf), (size_t) size, true);
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    return ok ? (ssize_t) size : ZIP_EMEMNOALLOC;
}

ssize_t zip_entry_read_range(zip_handle * zip, uint64_t offset, void * buf, size_t size) {
    const int check = entry_data_check(zip);
    if (check != 0) {
        return check;
    }
    const uint64_t total = zip->entries[zip->index].uncomp_size;
    if (offset > total || size > total - offset || size > (size_t) SSIZE_MAX || (buf == nullptr && size > 0)) {
        return ZIP_EINVIDX;
    }
    bool ok = false;
    try {
        ok = read_range(zip, offset, static_cast<uint8_t *>(buf), size, false);
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    return ok ? (ssize_t) size : ZIP_EFREAD;
}

int zip_entry_extract(zip_handle * zip, zip_extract_cb on_extract, void * arg) {
    const int check = entry_data_check(zip);
    if (check != 0) {
        return check;
    }
    if (on_extract == nullptr || !locate_data(zip)) {
        return ZIP_EINVIDX;
    }
    const ZipEntryRecord & e = zip->entries[zip->index];
    zip->stream.reset();
    try {
        std::vector<uint8_t> piece(kInputChunk);
        uint32_t             crc = (uint32_t) crc32(0L, Z_NULL, 0);
        for (uint64_t at = 0; at < e.uncomp_size;) {
            const size_t n = e.uncomp_size - at < kInputChunk ? (size_t) (e.uncomp_size - at) : kInputChunk;
            if (!read_range(zip, at, piece.data(), n, false)) {
                return ZIP_EINVIDX;
            }
            if (e.method == 0) {
                crc = (uint32_t) crc32(crc, piece.data(), (uInt) n);
            }
            if (on_extract(arg, at, piece.data(), n) != n) {
                return ZIP_EINVIDX;
            }
            at += n;
        }
        // an empty entry still has its (empty) stream and CRC checked
        if (e.method == 0 && crc != e.crc) {
            zip->fault = crc_fault(e.crc, crc);
        }
        const bool checked = e.method == 0 ? crc == e.crc : (e.uncomp_size > 0 || read_range(zip, 0, nullptr, 0, false));
        zip->stream.reset();
        return checked ? 0 : ZIP_EINVIDX;
    } catch (const std::bad_alloc &) {
        return ZIP_EINVIDX;
    }
}
