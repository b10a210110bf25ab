// Output files, written so that nothing is lost and nothing is replaced
// that should stay. Where the bytes go is decided when the output is
// opened:
// - a name not taken yet, or a regular file: a fresh temporary beside it,
//   renamed over it once every byte and the close have succeeded, so a
//   reader sees the old file or the whole new one;
// - a symbolic link: followed to what it names; a regular file there is
//   replaced the same way beside its real path, so the link stays a link,
//   and a link to nothing creates what it names;
// - anything else (a device, a FIFO): written through in place, because a
//   rename would put a regular file where the node was. Its write errors
//   (ENOSPC on /dev/full) fail the output like any other, and a FIFO that
//   no process reads is refused at once rather than waited for.
// Failures throw "<words>: <path>: <reason>", with the path as the caller
// named it and the words chosen by the writer.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/io/filesystem.h"

namespace engine::io {

struct OutputFileWords {
    std::string open;     // the output could not be created or opened
    std::string write;    // a write or the close failed
    std::string replace;  // the finished temporary could not take the target's place
    // "failed to open <label>", "failed to write <label>", "failed to replace <label>".
    static OutputFileWords of(std::string_view label);
};

struct OutputFileOptions {
    unsigned mode = 0666;  // permissions of a new file, before the umask
    // The entry at the path itself is replaced by a regular file whatever it
    // is, a link or a node included; for caches whose entries must be
    // regular files inside their own directory.
    bool replace_entry = false;
};

class OutputFile {
public:
    OutputFile(const std::filesystem::path & path, OutputFileWords words, OutputFileOptions options = {});
    // An output never committed is abandoned: its temporary is removed and
    // the target left as it was.
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile & operator=(const OutputFile &) = delete;

    void write(const void * data, size_t size);
    void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
    // Closes the output and puts a replacement in place.
    void commit();

    // True when the bytes go straight to a device or FIFO.
    bool writes_through() const { return through_; }
    // The file the output becomes: the path itself, or what a link names.
    const std::filesystem::path & destination() const { return destination_; }

private:
    [[noreturn]] void fail(const std::string & words, int error, const char * reason = nullptr);
    bool open_through();
    void open_temporary(unsigned mode);

    std::filesystem::path path_;
    std::filesystem::path destination_;
    std::filesystem::path temp_;
    OutputFileWords words_;
    FileDescriptor fd_;
    bool through_ = false;
};

// The whole output at once.
void write_output_file(const std::filesystem::path & path, std::string_view bytes, OutputFileWords words,
                       OutputFileOptions options = {});

}  // namespace engine::io
