// The weight-file map (whole-file private mappings, bounds of copy_data,
// files that cannot be mapped, no descriptor left behind, the ignored
// DV_MMAP_FLAGS), the physical core count against a Python count of the
// same sysfs files (reference/cores_reference.py), and the device listing
// with its sizing call.

#include "core/mmap.h"
#include "core/system.h"

#include "cpu_mask_scope.h"
#include "dv_test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace test_system {

// Counts the entries of /proc/self/fd, which include ".", ".." and the descriptor opendir itself
// holds during the scan. The number is therefore higher than the files really open, but by the
// same amount each time, so only the difference between two calls means anything. Gives -1 when
// the directory cannot be opened.
int open_descriptors() {
    int n = 0;
    DIR * d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return -1;
    }
    while (readdir(d) != nullptr) {
        ++n;
    }
    closedir(d);
    return n;
}

// Creates or truncates the file. A failed open is recorded with EXPECT because the fatal ASSERT
// forms need a function returning void; the path is returned either way.
std::string write_file(const std::string & name, const std::string & bytes) {
    const std::string path = testing::TempDir() + name;
    FILE * f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (f != nullptr) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    return path;
}

// An unreadable file and an empty one both give "", so a caller should compare against non-empty
// contents.
std::string read_file(const std::string & path) {
    std::string out;
    FILE * f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return out;
    }
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out.append(buf, n);
    }
    fclose(f);
    return out;
}

TEST(Mmap, MapsTheWholeFileAndCopiesWithinIt) {
    const std::string bytes = "0123456789abcdefXYZ";
    const std::string path = write_file("dv_mmap_whole.bin", bytes);
    std::unique_ptr<MmapWrapper> m = MmapWrapper::create(path, false);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size, bytes.size());
    EXPECT_EQ(std::string((const char *) m->data, (size_t) m->size), bytes);

    // The file has 19 bytes. Four bytes at 15 end exactly at 19 and pass, five at 15 would end at
    // 20 and fail. An offset equal to the size is refused even for zero bytes. In the last two
    // cases offset + n wraps around (SIZE_MAX + 1 gives 0, SIZE_MAX + 2 gives 1), so a bound
    // tested on that plain sum would let them through.
    const struct { size_t n, offset; bool ok; } cases[] = {
        { 4, bytes.size() - 4, true }, { 0, 0, true },     { bytes.size(), 0, true },  { 1, bytes.size() - 1, true },
        { 0, bytes.size(), false },    { 1, bytes.size(), false }, { 5, bytes.size() - 4, false },
        { bytes.size() + 1, 0, false }, { 1, (size_t) -1, false }, { (size_t) -1, 2, false },
    };
    for (const auto & c : cases) {
        char buf[64];
        memset(buf, '.', sizeof(buf));
        const bool small = c.n <= sizeof(buf);
        // A length beyond buf gets a null destination, so the refusal has to come before any byte
        // is written.
        EXPECT_EQ(m->copy_data(small ? buf : nullptr, c.n, c.offset), c.ok) << c.n << " at " << c.offset;
        if (c.ok) {
            EXPECT_EQ(std::string(buf, c.n), bytes.substr(c.offset, c.n));
        } else if (small) {
            EXPECT_EQ(buf[0], '.');  // nothing copied
        }
    }
}

TEST(Mmap, WritableMapsNeverReachTheFile) {
    const std::string path = write_file("dv_mmap_private.bin", "abcdef");
    std::unique_ptr<MmapWrapper> m = MmapWrapper::create(path, true);
    ASSERT_TRUE(m);
    m->data[0] = 'Z';
    char c = 0;
    EXPECT_TRUE(m->copy_data(&c, 1, 0));
    EXPECT_EQ(c, 'Z');
    // Unmapping first means the read below would also see anything written back when the map goes
    // away.
    m.reset();
    EXPECT_EQ(read_file(path), "abcdef");
}

TEST(Mmap, UnmappableFilesLeaveNoDescriptor) {
    const std::string empty = write_file("dv_mmap_empty.bin", "");
    const int before = open_descriptors();
    // Without this, a failing count would give -1 both times and the comparisons below would hold
    // for nothing.
    ASSERT_GT(before, 0);
    EXPECT_FALSE(MmapWrapper::create(empty, false));
    EXPECT_FALSE(MmapWrapper::create(empty, true));
    EXPECT_FALSE(MmapWrapper::create(empty + ".missing", false));
    EXPECT_FALSE(MmapWrapper::create(testing::TempDir(), false));  // a directory cannot be mapped either
    EXPECT_EQ(open_descriptors(), before);

    // a mapped file holds one descriptor until the wrapper goes
    const std::string path = write_file("dv_mmap_fd.bin", "xyz");
    {
        std::unique_ptr<MmapWrapper> m = MmapWrapper::create(path, false);
        ASSERT_TRUE(m);
        EXPECT_EQ(open_descriptors(), before + 1);
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(Mmap, MappingFlagsFromTheEnvironmentChangeNothing) {
    // 5000 bytes is not a multiple of a 4096-byte page, so a size rounded up to whole pages would
    // show.
    const std::string bytes(5000, 'q');
    const std::string path = write_file("dv_mmap_flags.bin", bytes);
    const char * saved = getenv("DV_MMAP_FLAGS");
    // Copied because the setenv calls below may invalidate the pointer getenv returned.
    const std::string keep = saved ? saved : "";
    for (const char * flags : { "", "populate, HUGE ,nosync", ",,", "random" }) {
        setenv("DV_MMAP_FLAGS", flags, 1);
        std::unique_ptr<MmapWrapper> m = MmapWrapper::create(path, false);
        ASSERT_TRUE(m) << flags;
        EXPECT_EQ(m->size, bytes.size()) << flags;
        EXPECT_EQ(std::string((const char *) m->data, (size_t) m->size), bytes) << flags;
    }
    // The pointer, not the text, decides here: a variable that was set but empty is put back as
    // empty, one that was unset is removed.
    if (saved) {
        setenv("DV_MMAP_FLAGS", keep.c_str(), 1);
    } else {
        unsetenv("DV_MMAP_FLAGS");
    }
}

TEST(Machine, PhysicalCoresMatchASysfsCount) {
    const auto lines = dv_test::run_reference("cores_reference.py", "");
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].size(), 1u);
    EXPECT_EQ(dv_get_num_physical_cores(), std::stoi(lines[0][0]));
    EXPECT_GE(dv_get_num_physical_cores(), 1);
}

// Under a narrowed mask only the mask's cores count: one processor is one
// core, two may be one core's two threads.
TEST(Machine, PhysicalCoresOfANarrowedMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    for (int k : { 1, 2 }) {
        // A mask of k processors cannot be cut from fewer, so a one-processor machine runs only k
        // = 1.
        if (k > CPU_COUNT(&set)) {
            continue;
        }
        CpuMaskScope narrow(k);
        ASSERT_TRUE(narrow.ok());
        // the reference is told the mask: it may run in a process started
        // before the mask was narrowed
        cpu_set_t now;
        CPU_ZERO(&now);
        ASSERT_EQ(sched_getaffinity(0, sizeof now, &now), 0);
        // Builds a comma-separated list from the mask read back: processors 0 and 4 give "0,4".
        std::string cpus;
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &now)) {
                cpus += (cpus.empty() ? "" : ",") + std::to_string(c);
            }
        }
        const auto lines = dv_test::run_reference("cores_reference.py", "--cpus " + cpus);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(dv_get_num_physical_cores(), std::stoi(lines[0][0])) << k;
        EXPECT_GE(dv_get_num_physical_cores(), 1) << k;
        EXPECT_LE(dv_get_num_physical_cores(), k) << k;
    }
}

TEST(Machine, DeviceListing) {
    const size_t n = dv_list_devices(nullptr, 0);
    ASSERT_GT(n, 0u);  // the CPU at least
    // One byte more than the returned length, which leaves out the terminator. With the 'x' fill,
    // the text measures n only if a zero was written right after it.
    std::vector<char> buf(n + 1, 'x');
    EXPECT_EQ(dv_list_devices(buf.data(), buf.size()), n);
    const std::string text(buf.data());
    EXPECT_EQ(text.size(), n);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find('\t'), std::string::npos);
    EXPECT_NE(text.find("CPU"), std::string::npos) << text;
    // every line is "name<TAB>description"
    size_t start = 0;
    // Relies on the final newline checked above: find then succeeds for each line, and start ends
    // at text.size().
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 1) << line;
        start = end + 1;
    }

    // A short buffer gets what fits plus a terminator, while the return value stays the full
    // length. Size 1 holds just the terminator, so one[1] keeps its 'b'; size 5 holds four
    // characters and the terminator.
    char one[4] = { 'a', 'b', 'c', 'd' };
    EXPECT_EQ(dv_list_devices(one, 1), n);
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(one[1], 'b');
    char five[5];
    EXPECT_EQ(dv_list_devices(five, sizeof(five)), n);
    EXPECT_EQ(std::string(five), text.substr(0, 4));
    // Size 0 leaves no room even for a terminator, so a non-null buffer must stay untouched.
    EXPECT_EQ(dv_list_devices(one, 0), n);
    EXPECT_EQ(one[1], 'b');
}

} // namespace test_system
