// The benchmarks' cache and scratch folders (bench_files.h).
#include "bench_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>

namespace {

[[noreturn]] void fail(const std::string & what, const std::string & path, const char * reason) {
    fprintf(stderr, "benchmark files: %s '%s': %s\n", what.c_str(), path.c_str(), reason);
    exit(2);
}

// A folder for this user alone: made 0700 when missing, and refused when
// it is a link, not a folder, another user's or open to others (a shared
// temporary folder lets anyone make the name first).
void own_folder(const std::string & path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        fail("cannot make the folder", path, strerror(errno));
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        fail("cannot read the folder", path, strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        fail("not a folder", path, S_ISLNK(st.st_mode) ? "it is a symbolic link" : "it is another kind of file");
    }
    if (st.st_uid != geteuid()) {
        fail("refusing the folder", path, "it belongs to another user");
    }
    if ((st.st_mode & 0077) != 0) {
        fail("refusing the folder", path, "others may write or read it (its mode is not 0700)");
    }
}

struct Scratch {
    std::string path;
    ~Scratch() {
        if (!path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
};

Scratch & scratch() {
    static Scratch s;
    return s;
}

// What killed runs left: temporaries (".<stem>-XXXXXX") and scratch
// folders ("run-XXXXXX") a day old. A live run's are younger than that.
void sweep_stale(const std::string & dir) {
    std::error_code ec;
    const auto      day_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
    for (const auto & e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if ((name.rfind(".", 0) == 0 || name.rfind("run-", 0) == 0) && e.last_write_time(ec) < day_ago && !ec) {
            std::filesystem::remove_all(e.path(), ec);
        }
    }
}

} // namespace

const std::string & bench_cache_dir() {
    static const std::string dir = [] {
        std::error_code   ec;
        const std::string base = std::filesystem::temp_directory_path(ec).string();
        if (ec) {
            fail("no temporary folder", "TMPDIR", ec.message().c_str());
        }
        const std::string d = base + "/runtime-bench-" + std::to_string((unsigned long) geteuid());
        own_folder(d);
        sweep_stale(d);
        return d;
    }();
    return dir;
}

std::string bench_cached_file(const std::string & stem, const std::string & key, const std::string & ext,
                              const std::function<bool(const std::string &)> & write) {
    const std::string path = bench_cache_dir() + "/" + stem + "-" + key + ext;
    struct stat       st;
    if (stat(path.c_str(), &st) == 0) {
        return path;
    }
    // a name of this writer's own (a dot first: never taken for a cached file)
    std::string tmpl = bench_cache_dir() + "/." + stem + "-XXXXXX";
    const int   fd   = mkstemp(tmpl.data());
    if (fd < 0) {
        fail("cannot make a temporary file for", path, strerror(errno));
    }
    close(fd);
    std::error_code ec;
    if (!write(tmpl)) {
        std::filesystem::remove_all(tmpl, ec);
        fail("cannot write", path, "the writer failed");
    }
    if (rename(tmpl.c_str(), path.c_str()) != 0) {
        // a folder another run put in place first stays: it is the same
        const int e = errno;
        std::filesystem::remove_all(tmpl, ec);
        if (stat(path.c_str(), &st) != 0) {
            fail("cannot put in place", path, strerror(e));
        }
    }
    return path;
}

const std::string & bench_scratch_dir() {
    Scratch & s = scratch();
    if (s.path.empty()) {
        std::string tmpl = bench_cache_dir() + "/run-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            fail("cannot make a scratch folder in", bench_cache_dir(), strerror(errno));
        }
        s.path = tmpl;
    }
    return s.path;
}

std::string bench_key(const std::string & text) {
    uint64_t h = 1469598103934665603ull; // FNV-1a
    for (unsigned char c : text) {
        h = (h ^ c) * 1099511628211ull;
    }
    char out[17];
    snprintf(out, sizeof(out), "%016llx", (unsigned long long) h);
    return out;
}
