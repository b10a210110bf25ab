// Opening the files that outside input names (weight files, their indexes)
// without ever blocking in the open.
//
// A path may name a FIFO with no writer, a terminal or another device,
// whose open() waits for ever or has side effects. The file is opened with
// O_NONBLOCK, which makes such an open return at once, and kept only when
// fstat says it is a regular file; the descriptor is then switched back to
// blocking reads. A directory and a symbolic-link loop fail the same way,
// with the system's own reason.
#pragma once

#include <istream>
#include <memory>
#include <string>

// The read-only, close-on-exec descriptor of a regular file, or -1 with the
// reason in *why (when given): the system's error text, or "not a regular
// file".
int open_regular_file(const std::string & path, std::string * why = nullptr);

// Whether path opens as a regular file (the descriptor is closed again).
bool is_regular_file_openable(const std::string & path, std::string * why = nullptr);

// A binary input stream over a file opened by open_regular_file: what the
// readers that parse through a stream use instead of std::ifstream.
class RegularFileStream : public std::istream {
  public:
    RegularFileStream();
    ~RegularFileStream() override;
    RegularFileStream(const RegularFileStream &)             = delete;
    RegularFileStream & operator=(const RegularFileStream &) = delete;

    // False, the stream failed, when the file is not opened; *why as above.
    bool open(const std::string & path, std::string * why = nullptr);
    bool is_open() const { return buf_ != nullptr; }
    void close();

  private:
    std::unique_ptr<std::streambuf> buf_;
};
