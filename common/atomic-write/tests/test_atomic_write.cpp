// Atomic replacement: a committed file holds exactly its bytes with a plain
// create's permissions and is a new inode (a hard link to the old target
// keeps the old bytes); an uncommitted or failed one leaves the target and
// its folder as they were; a writer killed at any moment leaves the old
// file whole or the new one whole and, with an unnamed temporary, nothing
// beside it; the marked temporaries a killed writer left are removed by the
// next writer into the folder unless they are newer than it or locked by a
// live writer. Both forms of the temporary are driven. Reference: the
// folder's listing, stat and the bytes read back with the C library.
#include "atomic_write.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace test_atomic_write {

namespace {

using atomic_write::File;
using atomic_write::Form;

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/atomic_write_XXXXXX";
        path        = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::vector<std::string> names = list();
        for (const std::string & n : names) {
            unlink((path + "/" + n).c_str());
        }
        rmdir(path.c_str());
    }
    std::vector<std::string> list() const {
        std::vector<std::string> out;
        DIR *                    d = opendir(path.c_str());
        while (const dirent * e = d ? readdir(d) : nullptr) {
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
                out.push_back(e->d_name);
            }
        }
        if (d) {
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

std::string read_all(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void put(const std::string & path, const std::string & bytes) { std::ofstream(path, std::ios::binary) << bytes; }

const Form kForms[] = { Form::any, Form::marked };
const char * form_name(Form f) { return f == Form::any ? "unnamed" : "marked"; }

}  // namespace

TEST(AtomicWrite, CreatesAndReplacesWholeFiles) {
    for (Form form : kForms) {
        TempDir           dir;
        const std::string target = dir.path + "/state.bin";
        const mode_t      mask   = umask(022);
        {
            File f(target, 0666, form);
            ASSERT_TRUE(f.ok()) << f.error();
            EXPECT_EQ(f.unnamed(), form == Form::any) << "tmpfs and ext4 take unnamed files";
            EXPECT_EQ(dir.list().size(), form == Form::any ? 0u : 1u) << "nothing but the temporary";
            ASSERT_TRUE(f.write("first", 5));
            fputs(" and more", f.stream());
            ASSERT_TRUE(f.commit()) << f.error();
        }
        umask(mask);
        EXPECT_EQ(read_all(target), "first and more") << form_name(form);
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << form_name(form);
        EXPECT_EQ(dir.list(), std::vector<std::string>{ "state.bin" }) << form_name(form);

        // replacing: a new inode, so a hard link to the old file keeps it
        const std::string old_link = dir.path + "/old";
        ASSERT_EQ(link(target.c_str(), old_link.c_str()), 0);
        std::string error;
        ASSERT_TRUE(atomic_write::write_file(target, "second", 6, &error)) << error;
        EXPECT_EQ(read_all(target), "second");
        EXPECT_EQ(read_all(old_link), "first and more");
        EXPECT_EQ(dir.list(), (std::vector<std::string>{ "old", "state.bin" })) << form_name(form);
    }
}

TEST(AtomicWrite, UncommittedAndRefusedWritesLeaveTheTarget) {
    for (Form form : kForms) {
        TempDir           dir;
        const std::string target = dir.path + "/t";
        put(target, "kept");
        {
            File f(target, 0666, form);
            ASSERT_TRUE(f.write("lost", 4));
        }  // dropped without a commit
        {
            File f(target, 0666, form);
            ASSERT_TRUE(f.write("also lost", 9));
            f.discard();
            EXPECT_FALSE(f.commit());
        }
        EXPECT_EQ(read_all(target), "kept") << form_name(form);
        EXPECT_EQ(dir.list(), std::vector<std::string>{ "t" }) << form_name(form);
    }
    // a folder that is not there, and a path that names a folder
    File missing("/nonexistent-folder-of-atomic-write/x");
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "cannot open the folder \"/nonexistent-folder-of-atomic-write\": No such file or directory");
    EXPECT_FALSE(missing.commit());
    File folder("/tmp/");
    EXPECT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), "\"/tmp/\" names a folder, not a file");
}

// A child writes a 1 MiB file again and again; it is killed at spread
// moments. The target is always one complete version, and with an unnamed
// temporary the folder holds nothing else; a marked temporary left behind
// is unlocked, so the next process's clean-up may take it.
TEST(AtomicWrite, KilledWriterLeavesOneWholeVersion) {
    for (Form form : kForms) {
        TempDir           dir;
        const std::string target = dir.path + "/big";
        const size_t      n      = size_t(1) << 20;
        put(target, std::string(n, 'A'));
        for (int k = 0; k < 10; ++k) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                for (char c = 'B';; c = c == 'Z' ? 'B' : char(c + 1)) {
                    const std::string bytes(n, c);
                    atomic_write::File f(target, 0666, form);
                    // in pieces, so that a kill lands mid-write too
                    for (size_t at = 0; at < n; at += 65536) {
                        f.write(bytes.data() + at, 65536);
                    }
                    f.commit();
                }
            }
            struct timespec delay = { 0, long(1 + k * 7) * 1000000L };
            nanosleep(&delay, nullptr);
            kill(child, SIGKILL);
            int status = 0;
            waitpid(child, &status, 0);
            const std::string got = read_all(target);
            ASSERT_EQ(got.size(), n) << form_name(form) << " kill " << k;
            EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos) << form_name(form) << " kill " << k;
            for (const std::string & name : dir.list()) {
                if (name == "big") {
                    continue;
                }
                EXPECT_TRUE(form == Form::marked || atomic_write::is_marked_name(name))
                    << "left beside the target: " << name;
                EXPECT_TRUE(atomic_write::is_marked_name(name)) << name;
                const int fd = open((dir.path + "/" + name).c_str(), O_RDONLY);
                EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "a dead writer's temporary is unlocked";
                close(fd);
                unlink((dir.path + "/" + name).c_str());
            }
        }
    }
}

// The clean-up takes marked temporaries older than the running process that
// no live writer holds, and nothing else.
TEST(AtomicWrite, StaleMarkedTemporariesAreRemoved) {
    TempDir     dir;
    const auto  path = [&](const char * n) { return dir.path + "/" + n; };
    const char * stale = ".a.bin.atomic-Q1w2E3", *held = ".b.bin.atomic-zzzzzz", *fresh = ".c.bin.atomic-000000";
    const char * others[] = { "a.bin", ".a.bin.atomic-short", "a.bin.atomic-Q1w2E3", ".a.bin.atomic-Q1w2E3x",
                              ".atomic-abcdef" };
    for (const char * n : { stale, held, fresh }) {
        put(path(n), "x");
    }
    for (const char * n : others) {
        put(path(n), "y");
    }
    const struct timespec past[2] = { { 1000000000, 0 }, { 1000000000, 0 } };
    for (const char * n : { stale, held }) {
        ASSERT_EQ(utimensat(AT_FDCWD, path(n).c_str(), past, 0), 0);
    }
    for (const char * n : others) {
        utimensat(AT_FDCWD, path(n).c_str(), past, 0);
    }
    // a minute ahead: file times come from a coarse clock, which may stand
    // a few milliseconds behind this process's start
    struct timespec ahead[2];
    clock_gettime(CLOCK_REALTIME, &ahead[0]);
    ahead[0].tv_sec += 60;
    ahead[1] = ahead[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path(fresh).c_str(), ahead, 0), 0);
    const int lock_fd = open(path(held).c_str(), O_RDONLY);
    ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);  // a live writer's

    atomic_write::remove_stale(dir.path);
    close(lock_fd);
    std::set<std::string> left;
    for (const std::string & n : dir.list()) {
        left.insert(n);
    }
    EXPECT_EQ(left.count(stale), 0u);
    EXPECT_EQ(left.count(held), 1u);
    EXPECT_EQ(left.count(fresh), 1u) << "newer than this process: another writer's";
    for (const char * n : others) {
        EXPECT_EQ(left.count(n), 1u) << n;
    }
    for (const char * n : { "x.atomic-AbC123", ".x.atomic-AbC12", ".x.atomic-AbC1234", ".x.atomic-AbC12!" }) {
        EXPECT_FALSE(atomic_write::is_marked_name(n)) << n;
    }
    EXPECT_TRUE(atomic_write::is_marked_name(".x.atomic-AbC123"));
}

}  // namespace test_atomic_write
