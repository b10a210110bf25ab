// The benchmarks' cache and scratch folders: runs that start together on
// an empty cache each read a whole file (the writers race through their own
// temporaries), a cache folder that is a link, another user's or open to
// others is refused, a scratch folder goes with its run, and the generated
// model's content key follows what the file would hold.
#include "bench_files.h"
#include "gguf_builder.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A TMPDIR of the test's own, empty, for the child processes below.
struct FreshTmp {
    std::string dir;
    FreshTmp() {
        std::string tmpl = fs::temp_directory_path().string() + "/bench_files_test_XXXXXX";
        EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    ~FreshTmp() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Runs body in a child whose TMPDIR is tmp and which ends as a program
// does (exit, so that what ends with the program ends); its exit status
// comes back.
int in_child(const std::string & tmp, const std::function<int()> & body) {
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("TMPDIR", tmp.c_str(), 1);
        exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Starts n children whose TMPDIR is tmp, each running body (its status is
// its exit code), and expects every one to end with 0.
void race(int n, const std::string & tmp, const std::function<int()> & body) {
    std::vector<pid_t> kids;
    for (int k = 0; k < n; ++k) {
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("TMPDIR", tmp.c_str(), 1);
            _exit(body());
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// The names in the cache folder below tmp.
std::vector<std::string> cached_names(const std::string & tmp) {
    std::vector<std::string> names;
    for (const auto & e : fs::directory_iterator(tmp + "/runtime-bench-" + std::to_string((unsigned long) geteuid()))) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

constexpr size_t kBytes = 4u << 20;

// Writes the file slowly, in pieces, so that racing readers would see a
// half file if the writer wrote in place.
bool slow_write(const std::string & path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string   piece(kBytes / 16, 'x');
    for (int i = 0; i < 16; ++i) {
        out.write(piece.data(), (std::streamsize) piece.size());
        out.flush();
        usleep(2000);
    }
    return (bool) out;
}

TEST(BenchFiles, RunsStartingTogetherEachReadAWholeFile) {
    FreshTmp tmp;
    race(6, tmp.dir, [] {
        const std::string path = bench_cached_file("race", "0123456789abcdef", ".bin", slow_write);
        return fs::file_size(path) == kBytes ? 0 : 1;
    });
    // one cached file and nothing else: no temporary, no scratch folder
    EXPECT_EQ(cached_names(tmp.dir), std::vector<std::string>{ "race-0123456789abcdef.bin" });
}

TEST(BenchFiles, RacingFolderWritersKeepOneFolder) {
    FreshTmp tmp;
    race(4, tmp.dir, [] {
        const std::string dir = bench_cached_file("folder", "fedcba9876543210", "", [](const std::string & t) {
            return unlink(t.c_str()) == 0 && mkdir(t.c_str(), 0700) == 0 && slow_write(t + "/part");
        });
        return fs::file_size(dir + "/part") == kBytes ? 0 : 1;
    });
    EXPECT_EQ(cached_names(tmp.dir), std::vector<std::string>{ "folder-fedcba9876543210" });
}

TEST(BenchFiles, AFailedWriterLeavesNothingAndSaysSo) {
    FreshTmp tmp;
    const int rc = in_child(tmp.dir, [] {
        bench_cached_file("broken", "0000000000000000", ".bin", [](const std::string &) { return false; });
        return 0;
    });
    EXPECT_EQ(rc, 2);
    EXPECT_TRUE(cached_names(tmp.dir).empty());
}

TEST(BenchFiles, UnsafeCacheFoldersAreRefused) {
    struct Case {
        const char * name;
        std::function<void(const std::string & cache, const std::string & tmp)> make;
    };
    const Case cases[] = {
        { "a link to another folder",
          [](const std::string & cache, const std::string & tmp) {
              fs::create_directory(tmp + "/elsewhere");
              fs::create_directory_symlink(tmp + "/elsewhere", cache);
          } },
        { "open to others",
          [](const std::string & cache, const std::string &) {
              fs::create_directory(cache);
              chmod(cache.c_str(), 0777);
          } },
        { "a plain file",
          [](const std::string & cache, const std::string &) { std::ofstream(cache) << "x"; } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        FreshTmp          tmp;
        const std::string cache = tmp.dir + "/runtime-bench-" + std::to_string((unsigned long) geteuid());
        c.make(cache, tmp.dir);
        EXPECT_EQ(in_child(tmp.dir, [] {
                      bench_cache_dir();
                      return 0;
                  }),
                  2);
    }
}

TEST(BenchFiles, TheScratchFolderGoesWithItsRun) {
    FreshTmp          tmp;
    const std::string note = tmp.dir + "/scratch-path";
    EXPECT_EQ(in_child(tmp.dir,
                       [&] {
                           const std::string s = bench_scratch_dir();
                           std::ofstream(s + "/work") << "state";
                           std::ofstream(note) << s;
                           return fs::exists(s + "/work") ? 0 : 1;
                       }),
              0);
    std::string seen;
    std::ifstream(note) >> seen;
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(fs::exists(seen));
}

// The key is the file's: equal models give equal keys, and each change to
// what the file would hold (a size, a type, a scale, a key's value) gives
// another.
TEST(BenchFiles, ModelKeysFollowTheFileContent) {
    using gguf_test_files::TinyModel;
    const TinyModel base;
    const std::string k0 = gguf_test_files::tiny_model_content_key(base);
    EXPECT_EQ(k0.size(), 16u);
    EXPECT_EQ(k0, gguf_test_files::tiny_model_content_key(TinyModel{}));
    struct Case {
        const char *                     name;
        std::function<void(TinyModel &)> change;
    };
    const Case cases[] = {
        { "layers", [](TinyModel & m) { m.n_layer = 3; } },
        { "width", [](TinyModel & m) { m.n_embd = 128; } },
        { "weight type", [](TinyModel & m) { m.type = DADE_TYPE_F16; } },
        { "weight scale", [](TinyModel & m) { m.weight_scale = 0.25f; } },
        { "output matrix", [](TinyModel & m) { m.with_output = !m.with_output; } },
    };
    for (const Case & c : cases) {
        TinyModel m;
        c.change(m);
        EXPECT_NE(gguf_test_files::tiny_model_content_key(m), k0) << c.name;
    }
    // and the builder's own: a tensor spec's every field
    gguf_test_files::GgufBuilder a, b;
    a.set_str("general.architecture", "x");
    b.set_str("general.architecture", "y");
    EXPECT_NE(a.content_key(), b.content_key());
    gguf_test_files::TensorSpec t{ "w", DADE_TYPE_F32, { 4, 4 } };
    const std::vector<std::function<void(gguf_test_files::TensorSpec &)>> fields = {
        [](auto & s) { s.name = "v"; },          [](auto & s) { s.type = DADE_TYPE_F16; },
        [](auto & s) { s.ne = { 4, 8 }; },      [](auto & s) { s.seeded = true; },
        [](auto & s) { s.nan_at = 3; },          [](auto & s) { s.seed_name = "u"; },
        [](auto & s) { s.scale = 0.5f; },        [](auto & s) { s.offset = 1.0f; },
        [](auto & s) { s.seed_parts = { { "p", 16 } }; }, [](auto & s) { s.bytes = std::vector<uint8_t>(64, 1); },
    };
    gguf_test_files::GgufBuilder plain;
    plain.add_tensor(t);
    for (size_t i = 0; i < fields.size(); ++i) {
        gguf_test_files::TensorSpec changed = t;
        fields[i](changed);
        gguf_test_files::GgufBuilder other;
        other.add_tensor(changed);
        EXPECT_NE(other.content_key(), plain.content_key()) << "field " << i;
    }
}

} // namespace
