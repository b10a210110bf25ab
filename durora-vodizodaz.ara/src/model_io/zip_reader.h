// Reading zip archives (PyTorch checkpoints) from files or memory: the
// directory, entries by index or name, and entry data, stored or deflated
// (zlib), with zip64 sizes and offsets.
//
// The interface is procedural: an opaque `zip_handle` is passed first to
// every call, failures are negative codes whose texts `zip_strerror` gives.
// Opening with 'w', 'a' or 'd' gives a writing handle (zip_writer.h); any
// other mode but 'r' answers -4, "invalid zip mode".
//
// Entry data is never trusted: a stored entry's bytes must lie inside the
// archive, a deflated one must inflate to exactly its declared size with a
// matching CRC-32, and no buffer is sized from a declared size that the
// compressed bytes present could not produce. Tensor loading reads pieces of
// an entry with `zip_entry_read_range`: a stored entry through one positioned
// read of the piece itself, a deflated one by inflating as a stream that
// carries on from where the previous piece ended.
//
// A handle is not synchronised; give each thread its own.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct zip_handle;

// Messages of the codes -1 .. -32; null for any other code.
const char * zip_strerror(int errnum);

// Opens the archive at `path`. `level` (compression for writing) is checked
// as a writer would: a negative level means 6, and a level whose low four
// bits exceed 10 is refused with -5. Codes: -22 null or empty path, -5 level,
// -21 out of memory, -4 an unknown mode, -30 the file is not a readable zip
// archive, -31/-32 the file beside the target cannot be made. `errnum`
// (optional) receives 0 on success.
zip_handle * zip_openwitherror(const char * path, int level, char mode, int * errnum);
zip_handle * zip_open(const char * path, int level, char mode);
// The same over `size` bytes at `data`, which must outlive the handle; a null
// or empty buffer gives -30.
zip_handle * zip_stream_openwitherror(const void * data, size_t size, int level, char mode, int * errnum);
zip_handle * zip_stream_open(const void * data, size_t size, int level, char mode);
// Release the handle (null is allowed).
void zip_close(zip_handle * zip);
void zip_stream_close(zip_handle * zip);

// 1 when the archive uses zip64 end records, 0 otherwise, -1 for null.
int zip_is64(zip_handle * zip);
// Number of entries; -1 for null.
ssize_t zip_entries_total(zip_handle * zip);

// Make an entry current. By index: -10 at or beyond the entry count. By name
// (names compared with backslashes read as "/"): case-insensitively or
// exactly; -2 for a null or empty name, -3 when no entry has it. -1 for a
// null handle.
int zip_entry_openbyindex(zip_handle * zip, size_t index);
int zip_entry_open(zip_handle * zip, const char * entryname);
int zip_entry_opencasesensitive(zip_handle * zip, const char * entryname);
// Forgets the current entry; 0, or -1 for null.
int zip_entry_close(zip_handle * zip);

// The current entry: its name (backslashes turned into "/", cut at an
// embedded NUL; null when none is open), index (-1 when none), whether it is
// a directory (name ending in "/" or attribute bit 0x10; -10 when none),
// uncompressed and compressed sizes and CRC-32 (0 when none), and whether
// its data is stored as it is (1), deflated (0), or -10 when none is open.
const char *       zip_entry_name(zip_handle * zip);
ssize_t            zip_entry_index(zip_handle * zip);
int                zip_entry_isdir(zip_handle * zip);
unsigned long long zip_entry_size(zip_handle * zip);
unsigned long long zip_entry_uncomp_size(zip_handle * zip);
unsigned long long zip_entry_comp_size(zip_handle * zip);
unsigned int       zip_entry_crc32(zip_handle * zip);
int                zip_entry_is_stored(zip_handle * zip);

// Extracts the whole current entry into a new buffer from malloc (the caller
// frees it with free()): returns its size and stores buffer and size. -3
// without a current entry, -17 for a directory. Any other failure (a size
// the data cannot have, data outside the archive, bad deflate data, a CRC
// mismatch, no memory) sets *buf to null, leaves *bufsize and returns 0.
ssize_t zip_entry_read(zip_handle * zip, void ** buf, size_t * bufsize);
// Extracts the whole current entry into a caller buffer of `bufsize` bytes:
// the entry's size, -3 without an entry, -18 when the buffer is too small or
// extraction fails.
ssize_t zip_entry_noallocread(zip_handle * zip, void * buf, size_t bufsize);

// Reads `size` bytes from byte `offset` of the current entry's uncompressed
// data into `buf`: returns `size`, or -3 without an entry, -17 for a
// directory, -10 when the range does not lie inside the entry, -28 when the
// data cannot be read (outside the archive, bad deflate data, a CRC or
// length mismatch once the stream reaches its end). A deflated entry keeps
// its stream between calls on the same entry, so ranges read in ascending
// order inflate the entry once; a range before the stream's position starts
// it again.
ssize_t zip_entry_read_range(zip_handle * zip, uint64_t offset, void * buf, size_t size);

// Streams the whole current entry through `on_extract(arg, offset, data,
// size)` in pieces, checking its size and CRC-32 at the end; a callback that
// returns less than `size` stops the extraction. 0 on success, -3 without an
// entry, -17 for a directory, -10 on any other failure.
typedef size_t (*zip_extract_cb)(void * arg, uint64_t offset, const void * data, size_t size);
int zip_entry_extract(zip_handle * zip, zip_extract_cb on_extract, void * arg);
