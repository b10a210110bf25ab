// File helpers and ASCII trimming: existence tests through links (a
// dangling link is nothing), required paths with their messages, candidate
// probing in list order, byte-exact text reads and bounded reads of named
// inputs. Fixtures are real files, directories and symbolic links in a
// scratch directory.
#include "framework/io/filesystem.h"
#include "framework/io/json.h"
#include "framework/io/text.h"

#include "audio_test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <istream>
#include <stdexcept>

namespace test_io_files {

namespace fs = std::filesystem;
using namespace engine::io;

namespace {

struct Tree {
    audio_test::ScratchDir dir;
    Tree() {
        fs::create_directory(dir / "folder");
        audio_test::write_bytes(dir / "file.txt", "x");
        fs::create_symlink(dir / "file.txt", dir / "link-file");
        fs::create_symlink(dir / "folder", dir / "link-folder");
        fs::create_symlink(dir / "gone", dir / "dangling");
    }
};

}  // namespace

TEST(IoFiles, ExistenceFollowsLinks) {
    Tree t;
    struct Case {
        const char * name;
        bool file;
        bool directory;
    };
    const Case cases[] = {
        {"file.txt", true, false},  {"folder", false, true},     {"missing", false, false},
        {"dangling", false, false}, {"link-file", true, false},   {"link-folder", false, true},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(is_existing_file(t.dir / c.name), c.file) << c.name;
        EXPECT_EQ(is_existing_directory(t.dir / c.name), c.directory) << c.name;
    }
}

TEST(IoFiles, RequireNamesLabelAndPathAsGiven) {
    Tree t;
    const fs::path missing = t.dir.path() / "sub" / ".." / "nothing.bin";
    EXPECT_EQ(audio_test::error_message([&] { require_file(missing, "weights"); }),
              "missing weights file: " + missing.native());
    EXPECT_EQ(audio_test::error_message([&] { require_directory(t.dir / "file.txt", "model"); }),
              "missing model directory: " + (t.dir / "file.txt").native());
    EXPECT_EQ(audio_test::error_message([&] { require_file(t.dir / "folder", "spec"); }),
              "missing spec file: " + (t.dir / "folder").native());

    // success gives the resolved form: "." and ".." gone, links followed
    const fs::path real = fs::canonical(t.dir.path());
    EXPECT_EQ(require_file(t.dir.path() / "folder" / ".." / "." / "file.txt", "spec"), real / "file.txt");
    EXPECT_EQ(require_directory(t.dir / "link-folder", "model"), real / "folder");
}

TEST(IoFiles, CandidatesInListOrder) {
    Tree t;
    const fs::path real = fs::canonical(t.dir.path());
    // list order wins, and a directory counts
    EXPECT_EQ(find_first_existing(t.dir.path(), {"missing", "folder", "file.txt"}), real / "folder");
    EXPECT_EQ(find_first_existing(t.dir.path(), {"dangling", "link-file"}), real / "file.txt");
    EXPECT_FALSE(find_first_existing(t.dir.path(), {"missing", "dangling"}).has_value());
    EXPECT_FALSE(find_first_existing(t.dir.path(), {}).has_value());

    const std::vector<fs::path> all =
        collect_existing(t.dir.path(), {"file.txt", "missing", "folder", "file.txt"});
    EXPECT_EQ(all, (std::vector<fs::path>{real / "file.txt", real / "folder", real / "file.txt"}));
}

TEST(IoFiles, ReadTextFileKeepsBytes) {
    audio_test::ScratchDir dir;
    const std::string text = std::string("\xEF\xBB\xBFline one\r\nline\0two\r\n", 22);
    audio_test::write_bytes(dir / "crlf.txt", text);
    EXPECT_EQ(read_text_file(dir / "crlf.txt"), text);
    audio_test::write_bytes(dir / "empty.txt", "");
    EXPECT_EQ(read_text_file(dir / "empty.txt"), "");
    EXPECT_EQ(audio_test::error_message([&] { read_text_file(dir / "absent.json"); }),
              "failed to open text file: " + (dir / "absent.json").native() + ": No such file or directory");
}

// Configuration and text reads refuse a FIFO (whose plain open waits for a
// writer), a directory and a device by name; the rescuer lets a reader that
// does wait finish and fail instead of hanging.
TEST(HostileTextInput, NonRegularFilesAreRefusedByName) {
    Tree t;
    ASSERT_EQ(::mkfifo((t.dir / "config.json").c_str(), 0600), 0);
    audio_test::FifoRescuer rescuer(t.dir / "config.json");
    for (const fs::path & p : {t.dir / "config.json", t.dir / "folder", t.dir / "link-folder", fs::path("/dev/zero")}) {
        const std::string want = "text file is not a regular file: " + p.native();
        EXPECT_EQ(audio_test::error_message([&] { read_text_file(p); }), want);
        EXPECT_EQ(audio_test::error_message([&] { json::parse_file(p); }), want);
    }
    EXPECT_EQ(read_text_file(t.dir / "link-file"), "x");
}

// Bounded reads of named inputs: a file of exactly the bound is read, one
// byte more is refused before reading (a sparse file stands for a huge
// one), and what is not a regular file is refused under the input's name.
TEST(HostileTextInput, BoundedReadsNameTheInput) {
    Tree t;
    audio_test::write_bytes(t.dir / "four", "abcd");
    EXPECT_EQ(read_bounded_text_file(t.dir / "four", 4, "Song score"), "abcd");
    EXPECT_EQ(audio_test::error_message([&] { read_bounded_text_file(t.dir / "four", 3, "Song score"); }),
              "Song score is larger than 3 bytes: " + (t.dir / "four").native());
    audio_test::write_bytes(t.dir / "huge", "");
    ASSERT_EQ(::truncate((t.dir / "huge").c_str(), off_t(1) << 40), 0);
    EXPECT_EQ(audio_test::error_message([&] { read_bounded_text_file(t.dir / "huge", 1 << 20, "Song score"); }),
              "Song score is larger than 1048576 bytes: " + (t.dir / "huge").native());
    ASSERT_EQ(::mkfifo((t.dir / "pipe").c_str(), 0600), 0);
    audio_test::FifoRescuer rescuer(t.dir / "pipe");
    for (const fs::path & p : {t.dir / "pipe", t.dir / "folder", fs::path("/dev/zero")}) {
        EXPECT_EQ(audio_test::error_message([&] { read_bounded_text_file(p, 1 << 20, "Song score"); }),
                  "Song score is not a regular file: " + p.native());
    }
    EXPECT_EQ(audio_test::error_message([&] { read_bounded_text_file(t.dir / "absent", 9, "Song score"); }),
              "failed to open text file: " + (t.dir / "absent").native() + ": No such file or directory");
}

// The stream over a descriptor seeks like a file stream: anywhere, past the
// end included, where the next read then finds nothing.
TEST(IoFiles, FileInputBufferSeeksLikeAFileStream) {
    audio_test::ScratchDir dir;
    std::string bytes;
    for (int i = 0; i < 200000; ++i) bytes += char('a' + i % 26);
    audio_test::write_bytes(dir / "f", bytes);
    FileInputBuffer buffer(open_regular_file(dir / "f", "test file"));
    std::istream in(&buffer);
    std::string got(5, '\0');
    ASSERT_TRUE(in.read(got.data(), 5));
    EXPECT_EQ(got, "abcde");
    EXPECT_EQ(in.tellg(), 5);
    in.seekg(-3, std::ios::cur);  // back inside the buffer
    EXPECT_EQ(in.get(), 'c');
    in.seekg(150001, std::ios::beg);  // beyond it
    EXPECT_EQ(in.get(), bytes[150001]);
    std::string large(100000, '\0');  // read straight into the caller's memory
    in.seekg(1000);
    ASSERT_TRUE(in.read(large.data(), std::streamsize(large.size())));
    EXPECT_EQ(large, bytes.substr(1000, 100000));
    in.seekg(0, std::ios::end);
    EXPECT_EQ(in.tellg(), 200000);
    in.seekg(10, std::ios::end);
    EXPECT_TRUE(in.good());
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
}

TEST(IoFiles, TrimAsciiWhitespace) {
    struct Case {
        const char * name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"mixed", "\t\n  inner text \n\t ", "inner text"},
        {"all six", "\v\f\r \t\nx\v\f\r \t\n", "x"},
        {"only space", " \t\r\n", ""},
        {"empty", "", ""},
        {"inner kept", " a \t b ", "a \t b"},
        {"no-break space kept", "\xC2\xA0" "a ", "\xC2\xA0" "a"},
        {"ideographic space kept", "\xE3\x80\x80" "a\xE3\x80\x80", "\xE3\x80\x80" "a\xE3\x80\x80"},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(trim_ascii_whitespace(c.in), c.out) << c.name;
    }
}

}  // namespace test_io_files
