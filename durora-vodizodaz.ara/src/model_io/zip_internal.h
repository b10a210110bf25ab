// What the zip reader, writer and extractor share: the handle, whose
// reading side is the reader's and whose writing side (one ZipWriter) the
// writer's, the positioned read of the archive, and the description of the
// last failure that zip_error_detail() returns.
#pragma once

#include "atomic_write.h"

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

// The codes of zip_errlist, by name, and the records' signatures.
namespace zip_codes {

constexpr int ZIP_ENOINIT = -1;
constexpr int ZIP_EINVENTNAME = -2;
constexpr int ZIP_ENOENT = -3;
constexpr int ZIP_EINVMODE = -4;
constexpr int ZIP_EINVLVL = -5;
constexpr int ZIP_ENOSUP64 = -6;
constexpr int ZIP_EMEMSET = -7;
constexpr int ZIP_EWRTENT = -8;
constexpr int ZIP_ETDEFLINIT = -9;
constexpr int ZIP_EINVIDX = -10;
constexpr int ZIP_ENOHDR = -11;
constexpr int ZIP_ETDEFLBUF = -12;
constexpr int ZIP_ECRTHDR = -13;
constexpr int ZIP_EWRTHDR = -14;
constexpr int ZIP_EWRTDIR = -15;
constexpr int ZIP_EOPNFILE = -16;
constexpr int ZIP_EINVENTTYPE = -17;
constexpr int ZIP_EMEMNOALLOC = -18;
constexpr int ZIP_ENOFILE = -19;
constexpr int ZIP_ENOPERM = -20;
constexpr int ZIP_EOOMEM = -21;
constexpr int ZIP_EINVZIPNAME = -22;
constexpr int ZIP_EMKDIR = -23;
constexpr int ZIP_ESYMLINK = -24;
constexpr int ZIP_ECLSZIP = -25;
constexpr int ZIP_ECAPSIZE = -26;
constexpr int ZIP_EFSEEK = -27;
constexpr int ZIP_EFREAD = -28;
constexpr int ZIP_EFWRITE = -29;
constexpr int ZIP_ERINIT = -30;
constexpr int ZIP_EWINIT = -31;
constexpr int ZIP_EWRINIT = -32;

constexpr uint32_t kLocalSig      = 0x04034b50;
constexpr uint32_t kCentralSig    = 0x02014b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kEndSig        = 0x06054b50;
constexpr uint32_t kEnd64Sig      = 0x06064b50;
constexpr uint32_t kLocator64     = 0x07064b50;

inline uint16_t rd16(const uint8_t * p) { return (uint16_t) (p[0] | (p[1] << 8)); }
inline uint32_t rd32(const uint8_t * p) { return (uint32_t) rd16(p) | ((uint32_t) rd16(p + 2) << 16); }
inline uint64_t rd64(const uint8_t * p) { return (uint64_t) rd32(p) | ((uint64_t) rd32(p + 4) << 32); }

}  // namespace zip_codes

struct ZipEntryRecord {
    uint64_t comp_size    = 0;
    uint64_t uncomp_size  = 0;
    uint64_t local_offset = 0;
    uint32_t crc          = 0;
    uint32_t ext_attr     = 0;
    uint16_t method       = 0;
    uint16_t flags        = 0;
    uint16_t made_by      = 0;  // the high byte is the host (3 Unix, 19 macOS)
    uint32_t record_pos   = 0;  // of the central record in the kept directory
    uint32_t name_pos     = 0;  // into the kept central directory
    uint16_t name_len     = 0;
};

struct InflateStream {
    z_stream zs{};
    bool     initialised = false;
    bool     ended       = false;
    uint64_t in_pos      = 0;  // compressed bytes handed to zlib
    uint64_t out_pos     = 0;  // uncompressed bytes produced
    uint32_t crc         = 0;
    std::vector<uint8_t> input;
    std::vector<uint8_t> scratch;

    ~InflateStream() { reset(); }
    void reset() {
        if (initialised) {
            inflateEnd(&zs);
        }
        zs          = z_stream{};
        initialised = false;
        ended       = false;
        in_pos      = 0;
        out_pos     = 0;
        crc         = 0;
    }
};

struct ZipWriter;
struct ZipWriterDeleter {
    void operator()(ZipWriter * w) const;
};

struct zip_handle {
    int             fd   = -1;
    const uint8_t * mem  = nullptr;
    uint64_t        size = 0;
    bool            is64 = false;
    // 'r' reading; 'w', 'a' or 'd' writing (the last two over a copy of the
    // archive that was there)
    char            mode  = 'r';
    int             level = 6;

    std::vector<uint8_t>        central;
    std::vector<ZipEntryRecord> entries;
    uint64_t                    central_offset = 0;

    bool        has_entry = false;
    size_t      index     = 0;
    std::string name;
    uint64_t    data_offset = UINT64_MAX;  // found from the local header on first read
    InflateStream stream;
    // why the last read of entry data or of the directory failed
    std::string fault;

    std::unique_ptr<ZipWriter, ZipWriterDeleter> writer;

    ~zip_handle();
};

namespace zip_detail {

// n bytes at offset of the archive being read; false outside it.
bool read_at(const zip_handle * z, uint64_t offset, void * dst, size_t n);

// The entry's name as the reader reports it (backslashes as "/", cut at an
// embedded NUL).
std::string entry_name(const zip_handle * z, const ZipEntryRecord & e);

// A file that replaces `name` (in the folder open as `dirfd`, or relative to
// the working folder for AT_FDCWD) by commit(), through the shared atomic
// writer: synced, put in place, the folder synced; until then, or when
// commit fails, the destructor drops it. A link in place of the temporary
// name is never followed.
class TempFileAt {
  public:
    TempFileAt() = default;
    ~TempFileAt();
    TempFileAt(const TempFileAt &)             = delete;
    TempFileAt & operator=(const TempFileAt &) = delete;

    // false with errno set when the temporary file cannot be made
    bool open(int dirfd, const std::string & name);
    int  fd() const { return out_ && out_->ok() ? out_->fd() : -1; }
    // false with errno set when it cannot be put in place
    bool commit();

  private:
    std::unique_ptr<atomic_write::File> out_;
};

// Whole writes and reads at an offset of a descriptor, through EINTR and
// short transfers.
bool pwrite_all(int fd, uint64_t offset, const void * data, size_t n);
bool pread_all(int fd, uint64_t offset, void * dst, size_t n);

// A reading handle over a file or memory (mode 'r'), with the open codes of
// the public calls.
zip_handle * open_reader(const void * data, size_t size, const char * path, int level, int * errnum);

// Writing handles: a new archive file ('w'), a copy of an existing one to
// add to ('a') or delete from ('d'), or an archive in memory (path null).
zip_handle * open_writer(const char * path, int level, char mode, int * errnum);

// Writing-side halves of calls whose reading side is the reader's.
int  writer_entry_open(zip_handle * z, const char * name);
int  writer_entry_close(zip_handle * z);
// Entries in the archive being written (those copied and those added).
size_t writer_entries(const zip_handle * z);
// Finishes the archive and puts it in place; false when that fails.
bool writer_close(zip_handle * z);

// The description of the last failure on this thread (see
// zip_error_detail).
void set_detail(const std::string & text);

}  // namespace zip_detail
