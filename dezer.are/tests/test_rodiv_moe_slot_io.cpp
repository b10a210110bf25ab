// Expert file reads and the read pool, over a scripted pread: a 0-byte read
// opens nothing, the end of the file fails with "eof" at the offset reached,
// EINTR is repeated and short reads continue, a failed request of a list
// does not stop the others, one request runs on the caller, descriptors are
// close-on-exec. The reference is the file's own bytes, written by the test.
#include "rodiv-moe-slot-impl.h"

#include "rodiv_test_util.h"
#include "test_gguf_util.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <fstream>
#include <thread>

namespace test_rodiv_moe_slot_io {

using rodiv_test::thrown_text;

// Each test gets its own directory with a 4096-byte file; bytes keeps the same content in memory,
// and slice cuts the expected results from it.
struct MoeIo : ::testing::Test {
    std::string          dir, path;
    std::vector<uint8_t> bytes;

    void SetUp() override {
        dir  = gguf_test::make_temp_dir();
        path = dir + "/experts.bin";
        bytes.resize(4096);
        for (size_t i = 0; i < bytes.size(); ++i) {
            // 131 is odd, so each block of 256 bytes holds every value once, and the block number
            // makes blocks differ: byte 0 is 7, byte 256 is 7 ^ 1 = 6. A read displaced by a whole
            // block is noticed too.
            bytes[i] = uint8_t((i * 131 + 7) ^ (i >> 8));
        }
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test reads it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }
    void TearDown() override { gguf_test_files::remove_dir(dir); }

    // The caller keeps off + n within the 4096 bytes.
    std::vector<uint8_t> slice(size_t off, size_t n) const { return { bytes.begin() + off, bytes.begin() + off + n }; }
};

TEST_F(MoeIo, ZeroByteReadOfAMissingFileOpensNothing) {
    expert_files files;
    uint8_t      b = 0;
    // Opening this path would throw, as the open failure test below shows, so a quiet return means
    // the size was looked at first.
    EXPECT_NO_THROW(files.read(dir + "/missing.gguf", 12, &b, 0));
    EXPECT_TRUE(files.handles.empty());
}

TEST_F(MoeIo, ReadFailuresNameTheOffsetReached) {
    struct Case {
        const char * name;
        uint64_t     offset, size;
        moe_pread_fn pread;
        std::string  error;  // after the path
    };
    // At most 7 bytes a call: the 96 bytes from 4000 to the end take 13 full reads and one of 5,
    // then the next call returns 0 at 4096.
    auto short7 = [](int fd, void * d, size_t n, off_t o) { return ::pread(fd, d, std::min<size_t>(n, 7), o); };
    // Fails on the first call, so the offset reported is still the 100 asked for.
    auto eio    = [](int, void *, size_t, off_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    const Case cases[] = {
        { "past the end", 4000, 200, nullptr, "' at 4096: eof" },
        { "past the end in short reads", 4000, 200, short7, "' at 4096: eof" },
        { "read error", 100, 10, eio, std::string("' at 100: ") + strerror(EIO) },
    };
    for (const Case & c : cases) {
        expert_files files;
        files.pread_fn = c.pread;
        std::vector<uint8_t> got(c.size);
        EXPECT_EQ(thrown_text([&] { files.read(path, c.offset, got.data(), c.size); }),
                  "MoE expert read failed in '" + path + c.error)
            << c.name;
        // The bytes before the end are delivered although read throws: 4096 - 4000 = 96 of the
        // 200.
        if (c.pread == nullptr) {
            EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 96), slice(4000, 96)) << c.name;
        }
    }
}

TEST_F(MoeIo, InterruptedAndShortReadsAreRepeated) {
    expert_files files;
    int          calls = 0, interrupts = 2;
    files.pread_fn = [&](int fd, void * d, size_t n, off_t o) -> ssize_t {
        ++calls;
        if (interrupts > 0) {
            --interrupts;
            errno = EINTR;
            return -1;
        }
        return ::pread(fd, d, std::min<size_t>(n, 100), o);
    };
    std::vector<uint8_t> got(1000);
    files.read(path, 50, got.data(), got.size());
    EXPECT_EQ(got, slice(50, 1000));
    // Two interrupted calls, then 1000 / 100 = 10 short ones; no further call follows once the
    // size is reached.
    EXPECT_EQ(calls, 2 + 10);
}

TEST_F(MoeIo, OpenFailureNamesThePathAndIsTriedAgain) {
    expert_files      files;
    const std::string missing = dir + "/missing.gguf";
    uint8_t           b[4];
    // A failed open must leave no handle behind, or the second round would not meet the same open
    // error.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(thrown_text([&] { files.read(missing, 0, b, 4); }),
                  "MoE expert open failed for '" + missing + "': No such file or directory");
        EXPECT_TRUE(files.handles.empty());
    }
}

TEST_F(MoeIo, FilesOpenOnceAndCloseOnExec) {
    expert_files files;
    uint8_t      b[8];
    files.read(path, 0, b, 8);
    files.read(path, 8, b, 8);
    ASSERT_EQ(files.handles.size(), 1u);
    const int fd = files.handles.begin()->second.fd;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(MoeIo, AFailedRequestDoesNotStopTheList) {
    expert_files         files;
    // The pool is given a pointer to files, so files is declared first: locals are destroyed in
    // reverse order and it outlives the pool.
    read_pool            pool(&files);
    const std::string    missing = dir + "/missing.gguf";
    std::vector<uint8_t> a(16), b(300);
    // The failing request comes first, so a list that stopped there would leave b all zero.
    // Requests point at the path strings and buffers, which must live until read_all returns.
    const std::vector<read_req> list = { { &missing, 0, a.data(), a.size() }, { &path, 1000, b.data(), b.size() } };
    EXPECT_EQ(thrown_text([&] { pool.read_all(list); }),
              "MoE expert open failed for '" + missing + "': No such file or directory");
    EXPECT_EQ(b, slice(1000, 300));
    // the pool serves the next list
    std::vector<uint8_t> c(64);
    pool.read_all({ { &path, 0, c.data(), 64 }, { &path, 64, a.data(), 16 } });
    EXPECT_EQ(c, slice(0, 64));
    EXPECT_EQ(a, slice(64, 16));
}

TEST_F(MoeIo, OneRequestRunsOnTheCaller) {
    expert_files    files;
    // A default-constructed id belongs to no thread, so the comparison fails if pread_fn is never
    // called.
    std::thread::id reader;
    files.pread_fn = [&](int fd, void * d, size_t n, off_t o) {
        reader = std::this_thread::get_id();
        return ::pread(fd, d, n, o);
    };
    read_pool            pool(&files);
    std::vector<uint8_t> got(40);
    pool.read_all({ { &path, 7, got.data(), got.size() } });
    EXPECT_EQ(reader, std::this_thread::get_id());
    EXPECT_EQ(got, slice(7, 40));
    pool.read_all({});
}

TEST_F(MoeIo, ManyRequestsSpreadOverTheReaders) {
    expert_files files;
    std::mutex   mu;
    std::set<std::thread::id> readers;
    // Counts entries and never goes down, so nobody waits once two calls have entered.
    std::atomic<int>          inside{ 0 };
    files.pread_fn = [&](int fd, void * d, size_t n, off_t o) {
        // hold each reader until a second one is inside, so the list
        // cannot be served by one thread alone
        inside++;
        // The wait is bounded at 2000 sleeps of 100 us, about 0.2 s. A lone thread would wait
        // once, pass on its second call and fail the count of readers at the end instead of
        // hanging.
        for (int i = 0; i < 2000 && inside.load() < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        {
            // Several readers may arrive here together, and std::set does not allow concurrent
            // inserts.
            std::lock_guard<std::mutex> lock(mu);
            readers.insert(std::this_thread::get_id());
        }
        return ::pread(fd, d, n, o);
    };
    read_pool                         pool(&files);
    std::vector<std::vector<uint8_t>> out(32, std::vector<uint8_t>(128));
    std::vector<read_req>             list;
    for (size_t i = 0; i < out.size(); ++i) {
        // 32 requests of 128 bytes cover the file exactly, the last one starting at 3968. Each has
        // its own buffer, so the readers never write to the same memory.
        list.push_back({ &path, i * 128, out[i].data(), 128 });
    }
    pool.read_all(list);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i], slice(i * 128, 128)) << i;
    }
    EXPECT_GE(readers.size(), 2u);
}

} // namespace test_rodiv_moe_slot_io
