// Every open of a weight file that a request names returns at once when the
// path is a FIFO without a writer, a device, a directory or a symbolic-link
// loop, and refuses it; a regular file still opens. A reader that blocked
// would hang the test (its timeout is the failure).
//
// The reference is the file kind each case makes: only the regular file may
// open.
#include "core/file_open.h"
#include "core/mmap.h"
#include "model_io/gguf_io.h"
#include "model_io/safetensors_io.h"
#include "model_io/zip_reader.h"
#include "model_loader.h"

#include "support/model_io_fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

struct Kind {
    const char * name;
    std::string  why;  // empty: a regular file, which opens
};

struct Paths {
    dv_test::ScratchDir dir;
    std::string         fifo, loop, regular;
    Paths() {
        fifo    = dir.file("w.safetensors");
        loop    = dir.file("loop.gguf");
        regular = dir.file("plain.bin");
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        EXPECT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
        std::ofstream(regular, std::ios::binary) << "GGUF and more bytes";
    }
    std::vector<std::pair<std::string, std::string>> cases() const {
        return { { fifo, "not a regular file" },
                 { "/dev/null", "not a regular file" },
                 { dir.path(), "Is a directory" },
                 { loop, "Too many levels of symbolic links" },
                 { regular, "" } };
    }
};

TEST(NamedWeightFiles, OpenRefusesWhatIsNotARegularFile) {
    Paths p;
    for (const auto & [path, why] : p.cases()) {
        SCOPED_TRACE(path);
        std::string got;
        const int   fd = open_regular_file(path, &got);
        EXPECT_EQ(fd >= 0, why.empty());
        if (fd >= 0) {
            EXPECT_EQ(read(fd, nullptr, 0), 0) << "the descriptor reads";
            close(fd);
        } else {
            EXPECT_EQ(got, why);
        }
        EXPECT_EQ(is_regular_file_openable(path), why.empty());
        RegularFileStream in;
        EXPECT_EQ(in.open(path), why.empty());
        char magic[4] = {};
        EXPECT_EQ((bool) in.read(magic, 4), why.empty());
    }
}

TEST(NamedWeightFiles, ReadersReturnAtOnce) {
    Paths p;
    for (const auto & [path, why] : p.cases()) {
        if (why.empty()) {
            continue;
        }
        SCOPED_TRACE(path);
        std::vector<TensorStorage> records;
        std::vector<std::string>   shards;
        std::string                error;
        EXPECT_FALSE(is_gguf_file(path));
        EXPECT_FALSE(read_gguf_file(path, records, &error));
        EXPECT_FALSE(is_safetensors_file(path));
        EXPECT_FALSE(read_safetensors_file(path, records, &error));
        EXPECT_FALSE(read_safetensors_index_file(path, shards, &error));
        EXPECT_EQ(MmapWrapper::create(path), nullptr);
        EXPECT_EQ(zip_open(path.c_str(), 0, 'r'), nullptr);
        ModelLoader loader;
        EXPECT_FALSE(loader.init_from_file(path));
    }
    // the regular file is a GGUF by its magic
    EXPECT_TRUE(is_gguf_file(p.regular));
}

}  // namespace
