// Files that replace their target in one step: a reader, a later run or a
// power cut sees the old file whole or the new one whole, never a part, and
// a process killed while writing leaves nothing behind.
//
// The data goes to a temporary in the target's folder. Where the system
// allows it the temporary has no name at all (O_TMPFILE) and is linked into
// place once complete, so a kill leaves nothing to clean; over an existing
// target it is linked to a marked temporary name and renamed over it. Where
// the folder's file system takes no unnamed files, the temporary is created
// under a marked name (".<target>.atomic-XXXXXX") and renamed; the next
// write into that folder removes the marked files that a killed writer
// left: those older than the running process that no live writer holds
// (each writer keeps its temporary locked until it is in place or gone).
// After the rename the folder is forced to disk, so the new name survives a
// power cut; commit() returns only then, and a caller answers after it.
//
// A target that is a symbolic link is replaced, not written through: a
// caller that keeps links resolves them first.
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

namespace atomic_write {

// The temporary's form: unnamed where the folder allows it, or always under
// a marked name (the form of folders that take no unnamed files).
enum class Form { any, marked };

class File {
  public:
    // Opens the temporary for `target` with the permissions a plain
    // create(2) with `mode` would give. ok() tells whether it could be;
    // error() then names the folder and the reason.
    explicit File(const std::string & target, mode_t mode = 0666, Form form = Form::any);
    // The same for `name` in the folder open as `dirfd` (AT_FDCWD: the
    // working folder), for writers that walk a tree through descriptors
    // and must not follow a link put in a folder's place.
    File(int dirfd, const std::string & name, mode_t mode = 0666, Form form = Form::any);
    ~File();  // discards an uncommitted file
    File(const File &)             = delete;
    File & operator=(const File &) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string & error() const { return error_; }
    // The errno of the first failure (0: none).
    int error_number() const { return errno_; }
    // The target's path as given.
    const std::string & target() const { return target_; }

    // The temporary's descriptor, open for reading and writing (valid while
    // ok()).
    int fd() const { return fd_; }
    // A buffered stream over the temporary, made on first use; commit()
    // flushes and closes it. Null when it cannot be made.
    FILE * stream();

    // Writes all bytes; false with error() naming the target and the reason.
    bool write(const void * data, size_t n);

    // Forces the data to disk, puts the file in place of the target and
    // forces the folder. False leaves the target as it was (error() says
    // why) and the temporary gone.
    bool commit();
    // Drops the temporary; the target stays as it was.
    void discard();

    // Whether the temporary has no name (O_TMPFILE); false when its folder
    // took only a marked name.
    bool unnamed() const { return unnamed_; }

  private:
    void open_temporary(mode_t mode, Form form);
    bool fail(const std::string & what, int err);
    bool place();

    std::string target_;
    std::string dir_, name_;  // the folder ("." when none is given) and the target's name in it
    std::string temp_;        // the marked name, while the temporary has one
    int         dir_fd_  = -1;
    int         fd_      = -1;
    FILE *      stream_  = nullptr;
    bool        unnamed_ = false;
    std::string error_;
    int         errno_ = 0;
};

// The whole of `data` as the new content of `target`; false with *error
// (when given) naming the target and the reason.
bool write_file(const std::string & target, const void * data, size_t n, std::string * error = nullptr,
                mode_t mode = 0666);

// Removes from `dir` the marked temporaries that writers killed before
// this process started left there, unless a live writer holds one. Every
// File does this for its folder; exposed for tests.
void remove_stale(const std::string & dir);

// Whether `name` is a marked temporary's name.
bool is_marked_name(const std::string & name);

}  // namespace atomic_write
