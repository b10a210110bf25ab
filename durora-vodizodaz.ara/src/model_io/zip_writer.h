// Writing, extracting and editing zip archives, over the handles of the zip
// reader (zip_reader.h, whose open calls also take the modes below).
//
// Modes: 'w' makes a new archive; 'a' adds entries to an existing one; 'd'
// deletes entries from one (and may add). A file archive is written beside
// its target and renamed over it, fsynced, only when zip_close finishes it,
// so a failure or a crash leaves the old file as it was. An archive in
// memory is opened with zip_stream_open(null, 0, level, 'w') and copied out
// with zip_stream_copy.
//
// Entries are written one at a time: zip_entry_open starts one (level 0
// stores it, 1-10 deflate it), zip_entry_write / zip_entry_fwrite append to
// it, zip_entry_close finishes it.
//
// Extraction writes only below its target folder: an entry whose name is
// absolute or climbs with "..", or whose path passes through a symbolic
// link, is refused; a symbolic-link entry becomes a link only when its
// target stays inside. Each file is written to a temporary name beside it
// and renamed once complete and checked (size and CRC-32), so a damaged
// entry leaves nothing under its name. zip_error_detail() names the entry
// and the fault of the last refusal.
#pragma once

#include "model_io/zip_reader.h"

// What the last failing call on this thread found: the archive or entry and
// the reason (e.g. "entry '../x': its name leaves the target folder"); an
// empty string when none has failed.
const char * zip_error_detail(void);

// Appends bytes to the entry being written: 0, -1 null handle, -4 not
// writing, -3 no entry open, -12 deflate failure, -8 a failed write.
int zip_entry_write(zip_handle * zip, const void * buf, size_t bufsize);
// Appends the contents of a file, taking its mode and time: -3 when it
// cannot be examined, -16 opened, -8 a write fails.
int zip_entry_fwrite(zip_handle * zip, const char * filename);
// Extracts the current entry (reading) into a file, replacing it
// atomically, and gives it the entry's permission bits: -3 no entry, -17 a
// directory, -19 extraction failed (nothing is left at the name), -20 the
// mode could not be set.
int zip_entry_fread(zip_handle * zip, const char * filename);

// In an archive opened with 'd': removes the entries with these names,
// returning how many; -1 null handle or list, -4 another mode or an entry
// being written, -27/-28/-29 seek, read, write failures.
ssize_t zip_entries_delete(zip_handle * zip, char * const entries[], size_t len);

// Finishes an archive being written in memory and copies its bytes into a
// new malloc buffer for the caller: the size, or -1, -4 (not in memory),
// -21 out of memory, -15 the directory could not be written.
ssize_t zip_stream_copy(zip_handle * zip, void ** buf, size_t * bufsize);

// Writes a new archive of the listed files, each under its base name, level
// 6: 0, -22 empty path, -1 the output cannot be made, -2 a null file name,
// -19 a file cannot be examined or added. A failure leaves no archive.
int zip_create(const char * zipname, const char * filenames[], size_t len);

// Extracts every entry below `dir`, calling on_extract(path, arg) after each
// (a negative return stops early, with success). 0, or the first refusal:
// -2 a name that is empty, absolute, climbs out or is too long, -23 a
// folder that cannot be made, -24 a path through a symbolic link or a link
// pointing outside, -18 a link target over 512 bytes, -19 an entry whose
// data cannot be extracted (damaged), -20 its mode.
typedef int (*zip_extract_file_cb)(const char * filename, void * arg);
int zip_archive_extract(zip_handle * zip, const char * dir, zip_extract_file_cb on_extract, void * arg);
int zip_extract(const char * zipname, const char * dir, zip_extract_file_cb on_extract, void * arg);
int zip_stream_extract(const char * stream, size_t size, const char * dir, zip_extract_file_cb on_extract, void * arg);
