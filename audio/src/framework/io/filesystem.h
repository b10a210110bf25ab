// Existence tests, required paths, regular files opened for reading and
// whole-file text reads shared by the whole engine. Tests follow symbolic
// links and never throw; the require forms throw one uniform message that
// names what was sought and the path exactly as the caller gave it. Every
// read of a named file goes through open_regular_file, so that a FIFO, a
// device or a directory named where a file belongs is refused at once
// instead of blocking the open or being read without end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace engine::io {

bool is_existing_directory(const std::filesystem::path & path);
bool is_existing_file(const std::filesystem::path & path);

// Both return the weakly canonical form of the path; failures read
// "missing <label> directory: <path>" and "missing <label> file: <path>".
std::filesystem::path require_directory(const std::filesystem::path & path, std::string_view label);
std::filesystem::path require_file(const std::filesystem::path & path, std::string_view label);

// The first of root/name, in list order, that is a file or a directory.
std::optional<std::filesystem::path> find_first_existing(const std::filesystem::path & root,
                                                         const std::vector<std::string> & names);
// Every root/name that is a file or a directory, in list order.
std::vector<std::filesystem::path> collect_existing(const std::filesystem::path & root,
                                                    const std::vector<std::string> & names);

// A file descriptor that closes itself; -1 when empty.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor && other) noexcept : fd_(other.release()) {}
    FileDescriptor & operator=(FileDescriptor && other) noexcept;
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor & operator=(const FileDescriptor &) = delete;
    ~FileDescriptor();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    // Closes now; false (errno set) when the close reported an error.
    bool close();

private:
    int fd_ = -1;
};

// Opens a file for reading without waiting for a writer. Anything that is
// not a regular file once opened throws "<label> is not a regular file: "
// followed by the path. A file that cannot be opened at all gives an empty
// descriptor with errno set, so that the caller reports it in its own words.
FileDescriptor open_regular_file(const std::filesystem::path & path, std::string_view label);

// A read-only, seekable stream buffer over a descriptor it owns, for the
// parsers that read from streams. Like a file stream it allows seeking
// past the end; the next read then finds nothing.
class FileInputBuffer : public std::streambuf {
public:
    explicit FileInputBuffer(FileDescriptor fd);

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char * dst, std::streamsize count) override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    FileDescriptor fd_;
    std::vector<char> buffer_;
    off_type buffer_start_ = 0;  // file offset of the buffer's first byte
};

// The whole file, bytes as stored (no line-ending or encoding changes);
// "failed to open text file: " followed by the path and the system's
// reason when it cannot be opened, "text file is not a regular file: " and the path for a FIFO,
// device or directory.
std::string read_text_file(const std::filesystem::path & path);

// The same for a named input whose size has a known bound, so that a huge
// or endless file is refused before anything is read: anything but a
// regular file throws "<label> is not a regular file: <path>", a file of
// more than max_bytes "<label> is larger than <max_bytes> bytes: <path>".
std::string read_bounded_text_file(const std::filesystem::path & path, uint64_t max_bytes, std::string_view label);

// The size check alone, for readers that stream an opened file: throws the
// message above when fd's file holds more than max_bytes.
void require_file_size_at_most(const FileDescriptor & fd, const std::filesystem::path & path, uint64_t max_bytes,
                               std::string_view label);

}  // namespace engine::io
