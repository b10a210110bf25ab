// The zip writer: entries appended one at a time (local header, data stored
// or deflated by zlib, a data descriptor), the central directory and end
// records (zip64 where a count, size or offset needs it) written when the
// archive is finished, and deletion of entries by moving the later entries'
// data down.
//
// One idea carries the file side: the archive is always built in a
// temporary file beside the target. 'a' and 'd' start by copying the
// existing archive's entries into it, so every change, deletions included,
// touches only the copy, and the target is replaced in one rename once the
// copy is complete and fsynced.
#include "model_io/zip_writer.h"
#include "model_io/zip_internal.h"

#include "core/file_open.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

using namespace zip_codes;

namespace {


// The largest value of a 32-bit zip field. Zip reads a field of all ones as "look in the zip64
// record", so exactly 0xffffffff already counts as too large, hence the tests with >=.
constexpr uint64_t k4G            = 0xffffffffu;
constexpr size_t   kPiece         = 1 << 16;
constexpr size_t   kMovePiece     = 4096;

// One text per thread, so failures on different threads do not mix. Nothing here clears it on
// success, so it is meaningful right after a failure.
thread_local std::string g_detail;

// Low byte first, as zip stores its numbers, whatever the machine's own order: 0x0403 becomes the
// bytes 03 04. put32 and put64 are built from this.
void put16(std::string & b, uint16_t v) {
    b.push_back((char) (v & 0xff));
    b.push_back((char) (v >> 8));
}
void put32(std::string & b, uint32_t v) {
    put16(b, (uint16_t) (v & 0xffff));
    put16(b, (uint16_t) (v >> 16));
}
void put64(std::string & b, uint64_t v) {
    put32(b, (uint32_t) (v & 0xffffffffu));
    put32(b, (uint32_t) (v >> 32));
}

// An entry's central-directory record, as it will be written.
struct ZipCentral {
    std::string name;   // as stored
    std::string extra;  // fields other than zip64, which is rebuilt
    std::string comment;
    uint16_t    made_by  = 0;
    uint16_t    needed   = 20;
    uint16_t    flags    = 0;
    uint16_t    method   = 0;
    uint16_t    time     = 0;
    uint16_t    date     = 0;
    // Running value over the uncompressed bytes; 0 is the start value crc32 expects.
    uint32_t    crc      = 0;
    uint64_t    comp     = 0;
    uint64_t    uncomp   = 0;
    // Where the entry's local header begins in the new archive, which after copying or deleting
    // differs from where it was read.
    uint64_t    offset   = 0;
    uint16_t    internal = 0;
    uint32_t    external = 0;
};

// The name is cut at an embedded NUL before backslashes are replaced: "a\b" becomes "a/b". Opening
// an entry and matching names for deletion both go through here, so the two agree.
std::string slashed(std::string name) {
    name.resize(strnlen(name.c_str(), name.size()));
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

void dos_time(time_t t, uint16_t & dtime, uint16_t & ddate) {
    struct tm tmv {};
    // Years are packed as an offset from 1980, so an earlier year would go negative and spoil the
    // bits beside it.
    if (localtime_r(&t, &tmv) == nullptr || tmv.tm_year < 80) {
        dtime = 0;
        ddate = (1 << 5) | 1;  // 1980-01-01, the earliest DOS date
        return;
    }
    // DOS time has two-second steps: 13:05:30 gives 13<<11 | 5<<5 | 15 = 26799, and 13:05:31 gives
    // the same.
    dtime = (uint16_t) ((tmv.tm_hour << 11) | (tmv.tm_min << 5) | (tmv.tm_sec / 2));
    // tm_year counts from 1900 and tm_mon from 0, hence the 80 and the +1: 15 March 2024 gives
    // 44<<9 | 3<<5 | 15 = 22639.
    ddate = (uint16_t) (((tmv.tm_year - 80) << 9) | ((tmv.tm_mon + 1) << 5) | tmv.tm_mday);
}

// Describes errno as it stands at the call, so use it directly after the call that failed.
std::string errno_text() { return strerror(errno); }

}  // namespace

// State of an archive being built. Bytes [0, pos) hold entries, in `mem` or in `file` depending on
// in_memory; `records` describes the closed ones and `cur` the open one. The directory goes in at
// pos only when the archive is finished.
struct ZipWriter {
    bool                 in_memory = false;
    std::vector<uint8_t> mem;
    zip_detail::TempFileAt file;
    std::string          target;  // for messages
    uint64_t             pos = 0;  // end of the entries' data
    std::vector<ZipCentral> records;

    bool       in_entry = false;
    // Valid while in_entry is set; it moves into `records` when the entry is closed, so an entry
    // left open is not yet counted.
    ZipCentral cur;
    // Value of pos just after the local header; the compressed size is pos minus this.
    uint64_t   data_start = 0;
    z_stream   zs{};
    // Set while zlib holds state for `zs`. It also tells zip_entry_write whether the open entry is
    // deflated or stored.
    bool       zs_init = false;
    std::vector<uint8_t> out_piece;

    bool finished = false;  // central directory written
    // Once set it stays set: writer_close then refuses to commit and zip_stream_copy refuses to
    // hand out the bytes.
    bool broken   = false;  // a failure that must not reach the target

    // Frees zlib's state when the handle is dropped with a deflated entry still open.
    ~ZipWriter() {
        if (zs_init) {
            deflateEnd(&zs);
        }
    }

    // Writes at a given place without moving pos, so it serves for patching a header already
    // written, moving entries and writing the directory. In memory the buffer grows when the range
    // passes its end.
    bool put_at(uint64_t off, const void * data, size_t n) {
        if (!in_memory) {
            return zip_detail::pwrite_all(file.fd(), off, data, n);
        }
        if (off + n > mem.size()) {
            // Capacity at least doubles, from a floor of 1024, so many small appends do not each
            // reallocate: with capacity 1024, reaching 1030 bytes reserves 2048, while reaching
            // 5000 reserves 5000.
            if (mem.capacity() < off + n) {
                mem.reserve(std::max<size_t>((size_t) (off + n), std::max<size_t>(1024, mem.capacity() * 2)));
            }
            mem.resize((size_t) (off + n));
        }
        // With nothing to copy either pointer may be null, which memcpy does not allow even for
        // zero bytes.
        if (n > 0) {
            memcpy(mem.data() + off, data, n);
        }
        return true;
    }
    bool get_at(uint64_t off, void * dst, size_t n) {
        if (!in_memory) {
            return zip_detail::pread_all(file.fd(), off, dst, n);
        }
        // Written as a subtraction because off + n could wrap round and pass the test.
        if (off > mem.size() || n > mem.size() - off) {
            return false;
        }
        memcpy(dst, mem.data() + off, n);
        return true;
    }
    // pos advances only after the whole write succeeded, so bytes of a failed write are not
    // counted as entry data.
    bool append(const void * data, size_t n) {
        if (!put_at(pos, data, n)) {
            return false;
        }
        pos += n;
        return true;
    }
};

// Defined here because ZipWriter is a complete type here, which delete needs to run its
// destructor.
void ZipWriterDeleter::operator()(ZipWriter * w) const { delete w; }

namespace zip_detail {

void set_detail(const std::string & text) { g_detail = text; }

// One pwrite may take fewer bytes than asked or be interrupted by a signal, so it is repeated
// until n bytes are out. The descriptor's own file position is not used.
bool pwrite_all(int fd, uint64_t offset, const void * data, size_t n) {
    const uint8_t * p = static_cast<const uint8_t *>(data);
    while (n > 0) {
        const ssize_t put = pwrite(fd, p, n, (off_t) offset);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        p += put;
        offset += (uint64_t) put;
        n -= (size_t) put;
    }
    return true;
}

bool pread_all(int fd, uint64_t offset, void * dst, size_t n) {
    uint8_t * p = static_cast<uint8_t *>(dst);
    while (n > 0) {
        const ssize_t got = pread(fd, p, n, (off_t) offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // 0 means the file ended before n bytes arrived. That counts as failure, so true means dst
        // is filled completely; errno is not set in this case.
        if (got <= 0) {
            return false;
        }
        p += got;
        offset += (uint64_t) got;
        n -= (size_t) got;
    }
    return true;
}

TempFileAt::~TempFileAt() = default;

bool TempFileAt::open(int dirfd, const std::string & name) {
    // relative to the working folder a name may hold a path
    out_ = dirfd == AT_FDCWD ? std::make_unique<atomic_write::File>(name)
                             : std::make_unique<atomic_write::File>(dirfd, name);
    if (!out_->ok()) {
        // The error is handed on through errno, because the callers build their message with
        // errno_text().
        errno = out_->error_number();
        return false;
    }
    return true;
}

bool TempFileAt::commit() {
    if (!out_ || !out_->ok()) {
        return false;
    }
    if (!out_->commit()) {
        errno = out_->error_number();
        return false;
    }
    return true;
}

}  // namespace zip_detail

namespace {

using zip_detail::set_detail;

// Null both for a null handle and for one opened for reading, so public calls that must tell the
// two apart test the handle first.
ZipWriter * writing(zip_handle * z) { return z != nullptr ? z->writer.get() : nullptr; }

// The records of an archive opened to be changed, and its entries' bytes
// copied into the new file, each from its local header up to the next
// entry (or the directory), so descriptors and all come along.
bool copy_entries(zip_handle * z, ZipWriter * w) {
    // The directory may list entries in another order than their data lies in. Indices are sorted
    // by offset to find where each entry's bytes end, while the records keep their directory
    // order.
    std::vector<size_t> order(z->entries.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return z->entries[a].local_offset < z->entries[b].local_offset; });
    w->records.resize(z->entries.size());
    std::vector<uint8_t> piece(kPiece);
    for (size_t k = 0; k < order.size(); ++k) {
        const ZipEntryRecord & e    = z->entries[order[k]];
        // With headers at 0, 100 and 250 and the directory at 400, the copied ranges are 100, 150
        // and 150 bytes long.
        const uint64_t         end  = k + 1 < order.size() ? z->entries[order[k + 1]].local_offset : z->central_offset;
        const std::string      name = zip_detail::entry_name(z, e);
        // Two entries at the same offset make the first range empty, so they are refused here too.
        // The test also keeps `end - at` below from wrapping.
        if (end <= e.local_offset || end > z->central_offset) {
            set_detail("entry '" + name + "': its data overlaps another entry or the directory");
            return false;
        }
        // A central record is 46 fixed bytes followed by name, extra fields and comment, whose
        // lengths stand at bytes 28, 30 and 32.
        const uint8_t * c  = &z->central[e.record_pos];
        ZipCentral &    r  = w->records[order[k]];
        const size_t    nl = rd16(c + 28), xl = rd16(c + 30), cl = rd16(c + 32);
        r.made_by  = rd16(c + 4);
        r.needed   = rd16(c + 6);
        r.flags    = rd16(c + 8);
        r.method   = rd16(c + 10);
        r.time     = rd16(c + 12);
        r.date     = rd16(c + 14);
        // CRC, sizes and attributes come from the parsed entry: the record's own 32-bit size
        // fields may hold just the zip64 marker.
        r.crc      = e.crc;
        r.comp     = e.comp_size;
        r.uncomp   = e.uncomp_size;
        r.internal = rd16(c + 36);
        r.external = e.ext_attr;
        r.name.assign(reinterpret_cast<const char *>(c + 46), nl);
        r.comment.assign(reinterpret_cast<const char *>(c + 46 + nl + xl), cl);
        // Each extra field is a 2-byte id, a 2-byte length and its data. Id 0x0001 is zip64,
        // dropped because its old offset no longer holds and central_bytes makes a new one. A
        // field that claims to run past the end stops the walk, leaving it and the rest out.
        for (size_t p = 0; p + 4 <= xl;) {
            const uint8_t * f  = c + 46 + nl + p;
            const size_t    sz = rd16(f + 2);
            if (p + 4 + sz > xl) {
                break;
            }
            if (rd16(f) != 0x0001) {
                r.extra.append(reinterpret_cast<const char *>(f), 4 + sz);
            }
            p += 4 + sz;
        }
        // Taken before the bytes are appended. Data ahead of the first entry is not copied, so an
        // entry that began at 512 in such an archive starts at 0 in the copy.
        r.offset = w->pos;
        // A range of 150000 bytes is copied as 65536, 65536 and 18928.
        for (uint64_t at = e.local_offset; at < end;) {
            const size_t n = (size_t) std::min<uint64_t>(kPiece, end - at);
            if (!zip_detail::read_at(z, at, piece.data(), n)) {
                set_detail("entry '" + name + "': its data cannot be read");
                return false;
            }
            if (!w->append(piece.data(), n)) {
                set_detail("'" + w->target + "': cannot write the copy: " + errno_text());
                return false;
            }
            at += n;
        }
    }
    return true;
}

// The zip64 field holds just the values that do not fit 32 bits, in the fixed order uncompressed,
// compressed, offset; a reader tells which are there from the fields set to 0xffffffff. An offset
// of 5 GiB with small sizes gives an 8-byte payload and a 12-byte field.
std::string central_bytes(const ZipCentral & r) {
    std::string zip64;
    if (r.uncomp >= k4G) {
        put64(zip64, r.uncomp);
    }
    if (r.comp >= k4G) {
        put64(zip64, r.comp);
    }
    if (r.offset >= k4G) {
        put64(zip64, r.offset);
    }
    std::string extra;
    if (!zip64.empty()) {
        put16(extra, 0x0001);
        put16(extra, (uint16_t) zip64.size());
        extra += zip64;
    }
    // Zip64 goes first, so the cut to 65535 bytes below can drop only the other fields.
    extra += r.extra;
    std::string b;
    put32(b, kCentralSig);
    put16(b, r.made_by);
    // Zip64 needs a reader of format version 4.5, written as 45; a higher demand of the entry
    // itself is kept.
    put16(b, zip64.empty() ? r.needed : std::max<uint16_t>(r.needed, 45));
    put16(b, r.flags);
    put16(b, r.method);
    put16(b, r.time);
    put16(b, r.date);
    put32(b, r.crc);
    // Compressed size comes first here, the reverse of the order inside the zip64 field. min()
    // turns a value that is too large into the marker 0xffffffff.
    put32(b, (uint32_t) std::min(r.comp, k4G));
    put32(b, (uint32_t) std::min(r.uncomp, k4G));
    put16(b, (uint16_t) r.name.size());
    // The length is capped exactly as the bytes are cut below, so the two agree and the comment is
    // found where it should be.
    put16(b, (uint16_t) std::min<size_t>(extra.size(), 0xffff));
    put16(b, (uint16_t) r.comment.size());
    put16(b, 0);
    put16(b, r.internal);
    put32(b, r.external);
    put32(b, (uint32_t) std::min(r.offset, k4G));
    b += r.name;
    b += extra.substr(0, 0xffff);
    b += r.comment;
    return b;
}

// The central directory and end records after the entries' data.
int finish_archive(ZipWriter * w) {
    // Makes a second call harmless, for instance when zip_stream_copy is called twice on one
    // handle.
    if (w->finished) {
        return 0;
    }
    try {
        const uint64_t cd_start = w->pos;
        std::string    cd;
        for (const ZipCentral & r : w->records) {
            cd += central_bytes(r);
        }
        const uint64_t count = w->records.size();
        // 65535 in the 16-bit count is itself the zip64 marker: 65534 entries still fit the plain
        // end record, 65535 do not.
        if (count >= 0xffff || cd.size() >= k4G || cd_start >= k4G) {
            // Taken before the end records are added to `cd`: this is both the end of the
            // directory and the place of the zip64 end record the locator points to.
            const uint64_t end64 = cd_start + cd.size();
            put32(cd, kEnd64Sig);
            // Length of the record after this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
            put64(cd, 44);
            put16(cd, 45);
            put16(cd, 45);
            put32(cd, 0);
            put32(cd, 0);
            put64(cd, count);
            put64(cd, count);
            put64(cd, end64 - cd_start);
            put64(cd, cd_start);
            put32(cd, kLocator64);
            put32(cd, 0);
            put64(cd, end64);
            put32(cd, 1);
            put32(cd, kEndSig);
            put16(cd, 0);
            put16(cd, 0);
            put16(cd, (uint16_t) std::min<uint64_t>(count, 0xffff));
            put16(cd, (uint16_t) std::min<uint64_t>(count, 0xffff));
            // The directory's size alone; cd.size() by now includes the zip64 records.
            put32(cd, (uint32_t) std::min<uint64_t>(end64 - cd_start, k4G));
            put32(cd, (uint32_t) std::min<uint64_t>(cd_start, k4G));
            put16(cd, 0);
        } else {
            // Saved first, because the puts below make `cd` longer.
            const uint64_t cd_size = cd.size();
            put32(cd, kEndSig);
            put16(cd, 0);
            put16(cd, 0);
            put16(cd, (uint16_t) count);
            put16(cd, (uint16_t) count);
            put32(cd, (uint32_t) cd_size);
            put32(cd, (uint32_t) cd_start);
            put16(cd, 0);
        }
        // put_at and not append, so pos remains the end of the entries' data.
        if (!w->put_at(cd_start, cd.data(), cd.size())) {
            set_detail("'" + w->target + "': cannot write the central directory: " + errno_text());
            return ZIP_EWRTDIR;
        }
        // After a deletion the old bytes may reach further than the new archive. They are cut off,
        // since readers look for the end record at the very end.
        if (w->in_memory) {
            w->mem.resize((size_t) (cd_start + cd.size()));
        } else if (ftruncate(w->file.fd(), (off_t) (cd_start + cd.size())) != 0) {
            set_detail("'" + w->target + "': cannot set the archive's size: " + errno_text());
            return ZIP_EWRTDIR;
        }
    } catch (const std::bad_alloc &) {
        set_detail("'" + w->target + "': out of memory for the central directory");
        return ZIP_EOOMEM;
    }
    w->finished = true;
    return 0;
}

// Runs deflate on the input set in `zs` and appends what it produces, one out_piece at a time.
// With Z_NO_FLUSH it returns once the input is consumed, though zlib may still hold data back;
// Z_FINISH brings that out.
int deflate_out(ZipWriter * w, int flush) {
    do {
        w->zs.next_out  = w->out_piece.data();
        w->zs.avail_out = (uInt) w->out_piece.size();
        const int ret   = deflate(&w->zs, flush);
        // Z_BUF_ERROR is deliberately not a failure: it says only that no progress was possible,
        // as when the previous round used up the input and exactly filled the output.
        if (ret == Z_STREAM_ERROR) {
            return ZIP_ETDEFLBUF;
        }
        const size_t made = w->out_piece.size() - w->zs.avail_out;
        if (made > 0 && !w->append(w->out_piece.data(), made)) {
            return ZIP_EWRTENT;
        }
        if (flush == Z_FINISH && ret == Z_STREAM_END) {
            return 0;
        }
    } while (w->zs.avail_out == 0 || (flush == Z_FINISH));
    return 0;
}

}  // namespace

namespace zip_detail {

// Makes a writing handle for `path`, or in memory when path is null. 'a' and 'd' open the existing
// archive as a reader first, then turn that handle into a writer.
zip_handle * open_writer(const char * path, int level, char mode, int * errnum) {
    auto fail = [&](int code) -> zip_handle * {
        if (errnum != nullptr) {
            *errnum = code;
        }
        return nullptr;
    };
    zip_handle * z = nullptr;
    if (mode == 'a' || mode == 'd') {
        z = open_reader(nullptr, 0, path, level, errnum);
        // open_reader was given errnum itself, so its code is not replaced here.
        if (z == nullptr) {
            return nullptr;
        }
    } else {
        z = new (std::nothrow) zip_handle();
        if (z == nullptr) {
            return fail(ZIP_EOOMEM);
        }
    }
    z->mode  = mode;
    z->level = level;
    ZipWriter * w = new (std::nothrow) ZipWriter();
    if (w == nullptr) {
        delete z;
        return fail(ZIP_EOOMEM);
    }
    // From here the handle owns the writer, so deleting the handle releases both.
    z->writer.reset(w);
    w->in_memory = path == nullptr;
    w->target    = path != nullptr ? path : "archive in memory";
    if (!w->in_memory && !w->file.open(AT_FDCWD, path)) {
        set_detail("'" + w->target + "': cannot create a file beside it: " + errno_text());
        delete z;
        return fail(mode == 'w' ? ZIP_EWINIT : ZIP_EWRINIT);
    }
    if (mode != 'w') {
        bool ok = false;
        // Running out of memory during the copy takes the same clean-up path as a failed copy.
        try {
            ok = copy_entries(z, w);
        } catch (const std::bad_alloc &) {
            set_detail("'" + w->target + "': out of memory");
        }
        if (!ok) {
            delete z;
            return fail(ZIP_EWRINIT);
        }
        // the old archive is only a source: entries are read back from the copy
        close(z->fd);
        // The closed number must not be kept, as the system may give it to another file.
        z->fd = -1;
        z->entries.clear();
        z->central.clear();
    }
    if (errnum != nullptr) {
        *errnum = 0;
    }
    return z;
}

size_t writer_entries(const zip_handle * z) { return z->writer->records.size(); }

int writer_entry_open(zip_handle * z, const char * entryname) {
    ZipWriter * w = z->writer.get();
    if (entryname == nullptr || entryname[0] == '\0') {
        return ZIP_EINVENTNAME;
    }
    // Once the directory is written, a new entry would land on top of it.
    if (w->finished) {
        return ZIP_EINVMODE;
    }
    // Opening an entry closes the previous one; if that fails, the new one is not begun.
    if (w->in_entry) {
        const int closed = writer_entry_close(z);
        if (closed != 0) {
            return closed;
        }
    }
    std::string name = slashed(entryname);
    // The header's name length has 16 bits.
    if (name.size() > 0xffff) {
        set_detail("entry name of " + std::to_string(name.size()) + " bytes: longer than 65535");
        return ZIP_EINVENTNAME;
    }
    ZipCentral r;
    r.name    = name;
    // The low four bits of the level choose the method: 0 stores, anything else deflates.
    r.method  = (z->level & 0xf) != 0 ? 8 : 0;
    r.flags   = 0x0808;  // sizes in a data descriptor, UTF-8 name
    r.offset  = w->pos;
    r.needed  = r.offset >= k4G ? 45 : 20;
    r.made_by = (uint16_t) (0x0300 | 45);  // Unix, so the mode in the attributes means what it says
    dos_time(time(nullptr), r.time, r.date);
    std::string h;
    put32(h, kLocalSig);
    put16(h, r.needed);
    put16(h, r.flags);
    put16(h, r.method);
    put16(h, r.time);
    put16(h, r.date);
    // CRC and both sizes are not known yet; they follow in the descriptor and in the central
    // record.
    put32(h, 0);
    put32(h, 0);
    put32(h, 0);
    put16(h, (uint16_t) name.size());
    // 20 is the zip64 field added below: 4 bytes of id and length and two 8-byte sizes.
    put16(h, r.offset >= k4G ? 20 : 0);
    h += name;
    if (r.offset >= k4G) {
        put16(h, 0x0001);
        put16(h, 16);
        put64(h, 0);
        put64(h, 0);
    }
    if (!w->append(h.data(), h.size())) {
        set_detail("entry '" + name + "': cannot write its header: " + errno_text());
        // Part of the header may be in the archive already, so it can no longer be finished
        // properly.
        w->broken = true;
        return ZIP_EWRTENT;
    }
    if (r.method == 8) {
        w->zs = z_stream{};
        // zlib's levels end at 9, which is the best level 10 can mean here
        const int zlevel = std::min(z->level & 0xf, 9);
        // Negative window bits select raw deflate without zlib's header and checksum, which is
        // what zip entries hold.
        if (deflateInit2(&w->zs, zlevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            w->broken = true;
            return ZIP_ETDEFLINIT;
        }
        w->zs_init = true;
        w->out_piece.resize(kPiece);
    }
    w->cur        = std::move(r);
    w->data_start = w->pos;
    w->in_entry   = true;
    z->name       = w->cur.name;
    return 0;
}

// Returns 0 when no entry is open, so it may be called without asking first. Otherwise it drains
// zlib, appends the descriptor and moves the record into `records`.
int writer_entry_close(zip_handle * z) {
    ZipWriter * w = z->writer.get();
    if (!w->in_entry) {
        return 0;
    }
    ZipCentral & r = w->cur;
    // Cleared before anything can fail, so a failed close is not tried again; `broken` carries the
    // failure on.
    w->in_entry    = false;
    z->name.clear();
    if (w->zs_init) {
        w->zs.next_in  = nullptr;
        w->zs.avail_in = 0;
        const int done = deflate_out(w, Z_FINISH);
        // Called before the result is looked at, so zlib's memory is freed on failure too.
        deflateEnd(&w->zs);
        w->zs_init = false;
        if (done != 0) {
            w->broken = true;
            return ZIP_ETDEFLBUF;
        }
    }
    // Must come before the descriptor is appended, or its bytes would count as compressed data.
    r.comp = w->pos - w->data_start;
    std::string d;
    put32(d, kDescriptorSig);
    put32(d, r.crc);
    put64(d, r.comp);
    put64(d, r.uncomp);
    if (!w->append(d.data(), d.size())) {
        w->broken = true;
        set_detail("entry '" + r.name + "': cannot write its data descriptor: " + errno_text());
        return ZIP_EWRTHDR;
    }
    // An empty entry whose name ends in "/" is marked as a directory with the DOS attribute bit.
    if (!r.name.empty() && r.name.back() == '/' && r.uncomp == 0) {
        r.external |= 0x10;
    }
    try {
        w->records.push_back(std::move(r));
    } catch (const std::bad_alloc &) {
        // The data is in the archive but no record would list it.
        w->broken = true;
        return ZIP_EWRTDIR;
    }
    return 0;
}

// Finishes the archive and puts it in place of the target. An archive in memory has no target; its
// bytes are fetched with zip_stream_copy.
bool writer_close(zip_handle * z) {
    ZipWriter * w = z->writer.get();
    if (w->in_memory) {
        return true;
    }
    // The order matters: the open entry must add its record before the directory is written from
    // the records, and a broken archive gets neither.
    if (w->broken || writer_entry_close(z) != 0 || finish_archive(w) != 0) {
        return false;  // the temporary file goes, the target stays as it was
    }
    if (!w->file.commit()) {
        set_detail("'" + w->target + "': cannot put the finished archive in place: " + errno_text());
        return false;
    }
    return true;
}

}  // namespace zip_detail

// The pointer belongs to the thread's own string and holds until the next detail is set on that
// thread.
const char * zip_error_detail(void) { return g_detail.c_str(); }

int zip_entry_write(zip_handle * zip, const void * buf, size_t bufsize) {
    if (zip == nullptr) {
        return ZIP_ENOINIT;
    }
    ZipWriter * w = writing(zip);
    if (w == nullptr) {
        return ZIP_EINVMODE;
    }
    if (!w->in_entry) {
        return ZIP_ENOENT;
    }
    if (bufsize == 0) {
        return 0;
    }
    if (buf == nullptr) {
        return ZIP_EWRTENT;
    }
    ZipCentral & r = w->cur;
    // CRC and size cover the bytes before compression. The CRC continues from its last value, so
    // data written in pieces gives the same result as data written at once.
    r.crc          = (uint32_t) crc32_z(r.crc, static_cast<const Bytef *>(buf), bufsize);
    r.uncomp += bufsize;
    if (!w->zs_init) {
        if (!w->append(buf, bufsize)) {
            w->broken = true;
            set_detail("entry '" + r.name + "': cannot write its data: " + errno_text());
            return ZIP_EWRTENT;
        }
        return 0;
    }
    const uint8_t * p = static_cast<const uint8_t *>(buf);
    while (bufsize > 0) {
        // zlib counts its input in 32 bits, so larger buffers go in steps of 1 GiB: 2.5 GiB takes
        // three rounds.
        const size_t n = std::min<size_t>(bufsize, 1u << 30);
        w->zs.next_in  = const_cast<Bytef *>(p);
        w->zs.avail_in = (uInt) n;
        const int ret  = deflate_out(w, Z_NO_FLUSH);
        if (ret != 0) {
            w->broken = true;
            set_detail("entry '" + r.name + "': cannot write its deflated data");
            return ret;
        }
        p += n;
        bufsize -= n;
    }
    return 0;
}

// Gives the open entry the file's mode and modification time, then its contents. Data is read up
// to the end of the file and counted as it is written, so the recorded size does not depend on
// what stat reported.
int zip_entry_fwrite(zip_handle * zip, const char * filename) {
    if (zip == nullptr) {
        return ZIP_ENOINIT;
    }
    ZipWriter * w = writing(zip);
    if (w == nullptr) {
        return ZIP_EINVMODE;
    }
    struct stat st;
    if (!w->in_entry || filename == nullptr || stat(filename, &st) != 0) {
        set_detail(std::string("'") + (filename != nullptr ? filename : "") + "': cannot be examined");
        return ZIP_ENOENT;
    }
    ZipCentral & r = w->cur;
    // The Unix mode sits in the upper 16 bits: a regular file with 0644 gives 0x81a40000. The low
    // bits are DOS attributes, 0x10 for a directory and 0x01 for read-only.
    r.external     = ((uint32_t) (st.st_mode & 0xffff)) << 16;
    if (S_ISDIR(st.st_mode)) {
        r.external |= 0x10;
    }
    if ((st.st_mode & S_IWUSR) == 0) {
        r.external |= 0x01;
    }
    dos_time(st.st_mtime, r.time, r.date);
    std::string stamp;
    put16(stamp, r.time);
    put16(stamp, r.date);
    // The local header already went out with the time of opening, so it is patched in place. Time
    // and date start at byte 10, after the signature (4), version, flags and method (2 each).
    if (!w->put_at(r.offset + 10, stamp.data(), stamp.size())) {
        w->broken = true;
        return ZIP_EWRTENT;
    }
    // A directory gets its attributes and time but no data.
    if (S_ISDIR(st.st_mode)) {
        return 0;
    }
    std::string why;
    const int   fd = open_regular_file(filename, &why);
    if (fd < 0) {
        set_detail(std::string("'") + filename + "': cannot be opened: " + why);
        return ZIP_EOPNFILE;
    }
    std::vector<uint8_t> piece(8192);
    int                  rc = 0;
    for (;;) {
        const ssize_t got = read(fd, piece.data(), piece.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            set_detail(std::string("'") + filename + "': cannot be read: " + errno_text());
            rc = ZIP_EWRTENT;
            break;
        }
        if (got == 0) {
            break;
        }
        if (zip_entry_write(zip, piece.data(), (size_t) got) != 0) {
            rc = ZIP_EWRTENT;
            break;
        }
    }
    close(fd);
    return rc;
}

// Returns how many entries were removed. A name that matches nothing is no error, and a name held
// by several entries removes them all.
ssize_t zip_entries_delete(zip_handle * zip, char * const entries[], size_t len) {
    if (zip == nullptr || (entries == nullptr && len > 0)) {
        return ZIP_ENOINIT;
    }
    if (len == 0) {
        return 0;
    }
    ZipWriter * w = writing(zip);
    // With an entry open or the directory already written, the bytes up to pos would not match the
    // records.
    if (w == nullptr || zip->mode != 'd' || w->in_entry || w->finished) {
        return ZIP_EINVMODE;
    }
    try {
        std::vector<std::string> wanted;
        for (size_t i = 0; i < len; ++i) {
            if (entries[i] != nullptr) {
                wanted.push_back(slashed(entries[i]));
            }
        }
        std::vector<size_t> order(w->records.size());
        for (size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        std::sort(order.begin(), order.end(),
                  [&](size_t a, size_t b) { return w->records[a].offset < w->records[b].offset; });
        std::vector<bool> gone(w->records.size(), false);
        size_t            removed = 0;
        for (size_t i = 0; i < w->records.size(); ++i) {
            if (std::find(wanted.begin(), wanted.end(), slashed(w->records[i].name)) != wanted.end()) {
                gone[i] = true;
                ++removed;
            }
        }
        // move each kept entry's bytes (header to the next entry) down over
        // the removed ones, in offset order so nothing is overwritten before
        // it has moved
        std::vector<uint8_t> piece(kMovePiece);
        // Example: entries at 0, 100 and 250 with pos 400, the middle one deleted. The first
        // stays, the third's 150 bytes move from 250 to 100, and pos becomes 250.
        uint64_t             to = order.empty() ? w->pos : w->records[order[0]].offset;
        for (size_t k = 0; k < order.size(); ++k) {
            ZipCentral &   r   = w->records[order[k]];
            // The next record's offset is still the old one, because a record is changed only in
            // its own round.
            const uint64_t end = k + 1 < order.size() ? w->records[order[k + 1]].offset : w->pos;
            if (gone[order[k]]) {
                continue;
            }
            const uint64_t from = r.offset;
            r.offset            = to;
            // Skipped while nothing before the entry was removed. The target lies below the source
            // and a piece is read fully before it is written, so overlapping ranges come out
            // right.
            for (uint64_t at = 0; from != to && at < end - from;) {
                const size_t n = (size_t) std::min<uint64_t>(kMovePiece, end - from - at);
                if (!w->get_at(from + at, piece.data(), n)) {
                    w->broken = true;
                    set_detail("entry '" + r.name + "': cannot read it to move it: " + errno_text());
                    return ZIP_EFREAD;
                }
                if (!w->put_at(to + at, piece.data(), n)) {
                    w->broken = true;
                    set_detail("entry '" + r.name + "': cannot move it: " + errno_text());
                    return ZIP_EFWRITE;
                }
                at += n;
            }
            to += end - from;
        }
        // Old bytes beyond pos stay until later entries overwrite them or finish_archive cuts them
        // off.
        w->pos = to;
        std::vector<ZipCentral> kept;
        // Goes by directory order, not by offset, so the remaining entries keep their places in
        // the listing.
        for (size_t i = 0; i < w->records.size(); ++i) {
            if (!gone[i]) {
                kept.push_back(std::move(w->records[i]));
            }
        }
        w->records = std::move(kept);
        return (ssize_t) removed;
    } catch (const std::bad_alloc &) {
        return ZIP_EOOMEM;
    }
}

// Gives the caller a malloc'd copy of the archive, to be released with free(). A writer in memory
// is finished first, which closes its open entry and rules out adding more; a reader over memory
// gives its source bytes.
ssize_t zip_stream_copy(zip_handle * zip, void ** buf, size_t * bufsize) {
    if (zip == nullptr || buf == nullptr) {
        return ZIP_ENOINIT;
    }
    const uint8_t * bytes = zip->mem;
    size_t          size  = (size_t) zip->size;
    ZipWriter *     w     = writing(zip);
    if (w != nullptr) {
        if (!w->in_memory) {
            return ZIP_EINVMODE;
        }
        int rc = w->broken ? ZIP_EWRTDIR : zip_detail::writer_entry_close(zip);
        if (rc == 0) {
            rc = finish_archive(w);
        }
        if (rc != 0) {
            return rc;
        }
        bytes = w->mem.data();
        size  = w->mem.size();
    } else if (bytes == nullptr) {
        return ZIP_EINVMODE;
    }
    // malloc(0) may return null, which would look like a lack of memory.
    void * out = malloc(size > 0 ? size : 1);
    if (out == nullptr) {
        return ZIP_EOOMEM;
    }
    memcpy(out, bytes, size);
    *buf = out;
    if (bufsize != nullptr) {
        *bufsize = size;
    }
    return (ssize_t) size;
}

int zip_create(const char * zipname, const char * filenames[], size_t len) {
    if (zipname == nullptr || zipname[0] == '\0') {
        return ZIP_EINVZIPNAME;
    }
    if (filenames == nullptr && len > 0) {
        return ZIP_EINVENTNAME;
    }
    int          code = 0;
    zip_handle * z    = zip_openwitherror(zipname, 6, 'w', &code);
    if (z == nullptr) {
        return ZIP_ENOINIT;
    }
    int rc = 0;
    for (size_t i = 0; i < len && rc == 0; ++i) {
        const char * path = filenames[i];
        if (path == nullptr) {
            rc = ZIP_EINVENTNAME;
            break;
        }
        // The entry is named by what follows the last "/" or "\": "a/b/c.bin" becomes "c.bin". A
        // path ending in a separator leaves an empty name and is refused below.
        const char * base = path;
        for (const char * p = path; *p != '\0'; ++p) {
            if (*p == '/' || *p == '\\') {
                base = p + 1;
            }
        }
        struct stat st;
        if (stat(path, &st) != 0 || base[0] == '\0' || zip_entry_open(z, base) != 0 || zip_entry_fwrite(z, path) != 0 ||
            zip_entry_close(z) != 0) {
            // Replaces the detail set by the call that failed with one naming the file and the
            // archive.
            set_detail(std::string("'") + path + "': cannot be added to '" + zipname + "'");
            rc = ZIP_ENOFILE;
        }
    }
    if (rc != 0) {
        // Keeps the partly filled archive from being committed over the target.
        z->writer->broken = true;
        zip_close(z);
        return rc;
    }
    // Called directly because zip_close returns nothing and a failed commit must be reported.
    if (!zip_detail::writer_close(z)) {
        z->writer.reset();
        zip_close(z);
        return ZIP_ENOINIT;
    }
    // The archive is in place; without its writer the handle can be closed with no second attempt
    // to finish it.
    z->writer.reset();
    zip_close(z);
    return 0;
}
