// The backend registry: look-ups over the compiled-in backends, registration,
// and backend libraries found, scored, loaded and unloaded. The libraries are
// small test backends built beside this program (tests/loadable); each test
// copies the ones it needs into a fresh directory under the names it wants.

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dade-backend-reg.h"
#include "dade-cpu.h"
#include "test_backend_fakes.h"

namespace fs = std::filesystem;

namespace {

using backend_test::assert_re;

// This initialiser runs during static initialisation, so the death-test set-up is done before a
// test body in this program starts.
const bool death_tests_configured = backend_test::configure_death_tests();

// The directory is a macro fixed at build time, and the name comes without its extension:
// "plugin_a" gives DADE_TEST_PLUGIN_DIR/plugin_a.so. Tests reach these files through put(), which
// copies them, so the built libraries keep their own names and modes.
std::string plugin(const std::string & name) {
    return std::string(DADE_TEST_PLUGIN_DIR) + "/" + name + ".so";
}

// Asks the CPU registration for its device 0 instead of searching the global list, so tests can
// compare the result of a look-up by name, type or index with a pointer obtained another way.
dade_backend_dev_t cpu_dev() {
    return dade_backend_reg_dev_get(dade_backend_cpu_reg(), 0);
}

// The names come in registry order. Comparing the whole vector therefore checks the order, the
// number of devices and the absence of unexpected ones in a single expectation.
std::vector<std::string> device_names() {
    std::vector<std::string> names;
    for (size_t i = 0; i < dade_backend_dev_count(); i++) {
        names.push_back(dade_backend_dev_name(dade_backend_dev_get(i)));
    }
    return names;
}

// The counterpart of device_names() for registrations, also in registry order. Tests of the search
// use it to tell which library won, because each test library registers under its own name.
std::vector<std::string> reg_names() {
    std::vector<std::string> names;
    for (size_t i = 0; i < dade_backend_reg_count(); i++) {
        names.push_back(dade_backend_reg_name(dade_backend_reg_get(i)));
    }
    return names;
}

// Log lines of a level that begin with a prefix.
struct Log : backend_test::LogCapture {
    // Meant for messages that end in text from the system, such as the reason a file could not be
    // opened. The caller checks the fixed beginning and the number of matches, and leaves the rest
    // open.
    std::vector<std::string> starting(dade_log_level level, const std::string & prefix) const {
        std::vector<std::string> out;
        for (const auto & l : lines) {
            // rfind with position 0 can match at the very start of the line and nowhere later,
            // which makes it a prefix test that does not scan the whole line.
            if (l.first == level && l.second.rfind(prefix, 0) == 0) {
                out.push_back(l.second);
            }
        }
        return out;
    }
    size_t count(dade_log_level level) const {
        size_t n = 0;
        for (const auto & l : lines) {
            // The comparison yields 1 or 0, so n grows by one for each line of exactly this level;
            // higher or lower levels do not count.
            n += l.first == level;
        }
        return n;
    }
};

// The registry is shared by the whole process and outlives a single test. The fixture therefore
// notes its size before the body, takes back whatever the body added, and gives each test a
// private directory for its libraries.
class Registry : public ::testing::Test {
  protected:
    // mkdtemp creates this directory with mode 0700. That matters beyond tidiness: the loader
    // refuses libraries in a directory that group or others may write, so a looser mode would make
    // the loading tests fail.
    fs::path dir;

    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // string and not a literal. After the call tmpl holds the real path.
        std::string tmpl = (fs::temp_directory_path() / "dade-registry-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        // Taken before the test body registers anything; TearDown unwinds to exactly these
        // numbers.
        base_regs = dade_backend_reg_count();
        base_devs = dade_backend_dev_count();
    }

    void TearDown() override {
        // everything a test registered goes again
        while (dade_backend_reg_count() > base_regs) {
            // Unloads from the end of the list, so the registrations that were there before the
            // test keep their indices and are never touched. The loop relies on each unload
            // shortening the list by one.
            dade_backend_unload(dade_backend_reg_get(dade_backend_reg_count() - 1));
        }
        // Devices are expected to leave with their registration. A device registered on its own,
        // whose registration was never registered and unloaded, would still be listed here and
        // fail the test.
        EXPECT_EQ(dade_backend_dev_count(), base_devs);
        std::error_code ec;
        // The error_code overload reports trouble through ec instead of throwing, so a failed
        // clean-up does not turn into an exception in TearDown.
        fs::remove_all(dir, ec);
    }

    // Copies a test library into the directory as file_name with the given mode.
    std::string put(const std::string & lib, const std::string & file_name, mode_t mode = 0755,
                    const fs::path & where = fs::path()) {
        // An empty path stands for the fixture's directory, since a default argument cannot name
        // the member dir. Tests that need a subdirectory pass it, and it must already exist.
        const fs::path to = (where.empty() ? dir : where) / file_name;
        // Overwriting lets a test put the same name repeatedly, as
        // PlainFileOthersMayWriteIsRefused does when it tries libdade-x.so under several modes.
        fs::copy_file(plugin(lib), to, fs::copy_options::overwrite_existing);
        // The mode is set with chmod after the copy because copy_file brings over the source's
        // permissions, and because chmod is not narrowed by the umask. The loader's checks depend
        // on the exact write bits.
        EXPECT_EQ(chmod(to.c_str(), mode), 0);
        return to.string();
    }

    // Serves both as the expected count after a clean unload and as the index of the first entry a
    // test adds: with one registration at the start, the next one lands at index 1.
    size_t base_regs = 0;
    size_t base_devs = 0;
};

// ---------------------------------------------------------------------------
// Compiled-in backends and look-ups
// ---------------------------------------------------------------------------

TEST_F(Registry, CpuIsTheOnlyCompiledInBackend) {
    // This also depends on the other tests cleaning up: a registration left behind earlier in the
    // same process would make the count 2. The assertion stops the test before the entries are
    // looked at.
    ASSERT_EQ(dade_backend_reg_count(), 1u);
    EXPECT_EQ(dade_backend_reg_get(0), dade_backend_cpu_reg());
    // no Metal device on this system: the CPU device is the only, and last, one
    ASSERT_EQ(dade_backend_dev_count(), 1u);
    EXPECT_EQ(dade_backend_dev_get(dade_backend_dev_count() - 1), cpu_dev());
}

TEST_F(Registry, LookUpByNameIgnoresCase) {
    for (const char * name : { "cpu", "Cpu", "CPU", "cPU" }) {
        EXPECT_EQ(dade_backend_reg_by_name(name), dade_backend_cpu_reg()) << name;
        EXPECT_EQ(dade_backend_dev_by_name(name), cpu_dev()) << name;
    }
    // Near misses show that the whole name has to match: "CP" is a prefix of the real name, "CPUS"
    // extends it, and " CPU" differs by a leading space that is not trimmed.
    for (const char * name : { "CP", "CPUS", "", " CPU", "metal" }) {
        EXPECT_EQ(dade_backend_reg_by_name(name), nullptr) << name;
        EXPECT_EQ(dade_backend_dev_by_name(name), nullptr) << name;
    }
    EXPECT_EQ(dade_backend_reg_by_name(nullptr), nullptr);
}

TEST_F(Registry, LookUpByType) {
    EXPECT_EQ(dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_CPU), cpu_dev());
    // A type with no device gives null; the look-up does not fall back to the CPU device.
    EXPECT_EQ(dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_GPU), nullptr);
    EXPECT_EQ(dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_ACCEL), nullptr);
}

TEST_F(Registry, InitByNameTypeAndBest) {
    // Each backend obtained here belongs to the test, which frees it before reusing b for the next
    // way of creating one.
    dade_backend_t b = dade_backend_init_by_name("cpu", nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(dade_backend_is_cpu(b));
    dade_backend_free(b);

    b = dade_backend_init_by_type(DADE_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(dade_backend_is_cpu(b));
    dade_backend_free(b);

    EXPECT_EQ(dade_backend_init_by_name("nothing", nullptr), nullptr);
    EXPECT_EQ(dade_backend_init_by_type(DADE_BACKEND_DEVICE_TYPE_IGPU, nullptr), nullptr);

    // With no GPU registered, the best choice falls back to the CPU.
    // LoadRegistersTheBackendAndItsDevices and BestDeviceSkipsAccelerators cover the choice once
    // other devices are present.
    b = dade_backend_init_best();
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(dade_backend_is_cpu(b));
    dade_backend_free(b);
}

TEST(RegistryDeathTest, BadIndicesAreFatal) {
    // The count itself is the first index out of range: with one entry, 0 is valid and 1 must
    // abort. EXPECT_DEATH runs the statement in a child process, so the abort does not end the
    // test program.
    EXPECT_DEATH(dade_backend_reg_get(dade_backend_reg_count()), assert_re("index < dade_backend_reg_count()"));
    EXPECT_DEATH(dade_backend_dev_get(dade_backend_dev_count()), assert_re("index < dade_backend_dev_count()"));
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

// A registration object with two fake devices, made in the test.
struct FakeReg {
    // The devices live inside this object, and the registry is given their addresses. A FakeReg
    // must therefore be unregistered before it is destroyed.
    backend_test::FakeDevice d0, d1;
    dade_backend_reg reg;
    FakeReg() {
        // Clearing the record first leaves the callbacks that are not assigned below as null
        // pointers instead of stack garbage.
        memset(&reg, 0, sizeof(reg));
        reg.api_version = 3;
        reg.iface.get_name         = [](dade_backend_reg_t) { return "FAKEREG"; };
        reg.iface.get_device_count = [](dade_backend_reg_t) { return (size_t) 2; };
        // The callbacks are plain function pointers, so the lambdas cannot capture this. The
        // object is recovered from the context pointer of the registration, which the constructor
        // sets below.
        reg.iface.get_device       = [](dade_backend_reg_t r, size_t i) {
            FakeReg * self = (FakeReg *) r->context;
            return i == 0 ? self->d0.get() : self->d1.get();
        };
        // Stores the object's own address, as the two device records below do with reg. Copying or
        // moving a FakeReg would leave these pointers aimed at the old object, so it has to stay
        // where it was built.
        reg.context = this;
        // This back pointer is what ties a device to its backend when the backend is unloaded;
        // UnloadRemovesOnlyDevicesOfThatBackend shows that a device naming another registration
        // stays.
        d0.dev.reg = &reg;
        d1.dev.reg = &reg;
    }
};

TEST_F(Registry, RegisteringTwiceAddsOnce) {
    FakeReg fake;
    dade_backend_register(&fake.reg);
    dade_backend_register(&fake.reg);
    EXPECT_EQ(dade_backend_reg_count(), base_regs + 1);
    ASSERT_EQ(dade_backend_dev_count(), base_devs + 2);
    // Devices are appended in the order get_device reports them. With the CPU at index 0, d0 is at
    // 1 and d1 at 2.
    EXPECT_EQ(dade_backend_dev_get(base_devs), fake.d0.get());
    EXPECT_EQ(dade_backend_dev_get(base_devs + 1), fake.d1.get());

    // Registering a device directly must also notice duplicates: d1 came in through its backend
    // and the CPU device was there from the start, so the count stays at 3.
    dade_backend_device_register(fake.d1.get());
    dade_backend_device_register(cpu_dev());
    EXPECT_EQ(dade_backend_dev_count(), base_devs + 2);

    // A null registration is ignored and does not add an empty entry.
    dade_backend_register(nullptr);
    EXPECT_EQ(dade_backend_reg_count(), base_regs + 1);

    dade_backend_unload(&fake.reg); // before the records go out of scope
    EXPECT_EQ(dade_backend_dev_count(), base_devs);
}

TEST_F(Registry, UnloadRemovesOnlyDevicesOfThatBackend) {
    FakeReg fake;
    // a device of another registration, registered on its own, stays.
    // Every record is unregistered before the body ends, as they live on its stack.
    backend_test::FakeDevice stray;
    // This registration reports zero devices, so there is no index for which get_device would be
    // needed and it can stay null. Its one device is tied to it solely through stray.dev.reg.
    dade_backend_reg other;
    memset(&other, 0, sizeof(other));
    other.api_version           = 3;
    other.iface.get_name         = [](dade_backend_reg_t) { return "OTHER"; };
    other.iface.get_device_count = [](dade_backend_reg_t) { return (size_t) 0; };
    stray.dev.reg = &other;

    // The stray goes in before the fake backend, giving CPU, stray, d0, d1. Unloading the fake
    // must then remove the last two and leave the stray at index base_devs.
    dade_backend_device_register(stray.get());
    dade_backend_register(&fake.reg);
    ASSERT_EQ(dade_backend_dev_count(), base_devs + 3);

    Log log;
    dade_backend_unload(&fake.reg);
    EXPECT_EQ(dade_backend_reg_count(), base_regs);
    ASSERT_EQ(dade_backend_dev_count(), base_devs + 1);
    EXPECT_EQ(dade_backend_dev_get(0), cpu_dev());
    EXPECT_EQ(dade_backend_dev_get(base_devs), stray.get());

    // unloading what is not registered changes nothing, silently
    dade_backend_unload(&fake.reg);
    // The stray names this registration, yet stays: other itself has not been registered at this
    // point, so the unload has nothing to act on and leaves the device list alone.
    dade_backend_unload(&other);
    EXPECT_EQ(dade_backend_reg_count(), base_regs);
    EXPECT_EQ(dade_backend_dev_count(), base_devs + 1);
    EXPECT_EQ(log.count(DADE_LOG_LEVEL_ERROR), 0u);

    // the stray device leaves with a backend whose registration it names
    dade_backend_register(&other);
    ASSERT_EQ(dade_backend_dev_count(), base_devs + 1);
    dade_backend_unload(&other);
    EXPECT_EQ(dade_backend_dev_count(), base_devs);
}

// ---------------------------------------------------------------------------
// Loading one library
// ---------------------------------------------------------------------------

TEST_F(Registry, LoadRegistersTheBackendAndItsDevices) {
    // An explicit load accepts an arbitrary file name. The libdade-<name>-<variant>.so pattern
    // matters to the search done by dade_backend_load_best.
    const std::string path = put("plugin_a", "anything.so");
    Log log;
    dade_backend_reg_t reg = dade_backend_load(path.c_str());
    ASSERT_NE(reg, nullptr);
    EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_INFO, "load_backend: loaded plug-a backend from " + path + "\n"));

    EXPECT_EQ(dade_backend_reg_by_name("PLUG-A"), reg);
    EXPECT_EQ(device_names(), (std::vector<std::string>{ "CPU", "plug-a-0", "plug-a-1" }));
    // The library brings one GPU and one accelerator, so each look-up by type can be matched with
    // a look-up by name. The mixed case in "Plug-A-0" checks that names from loaded libraries are
    // compared like the compiled-in ones.
    EXPECT_EQ(dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_GPU), dade_backend_dev_by_name("Plug-A-0"));
    EXPECT_EQ(dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_ACCEL), dade_backend_dev_by_name("plug-a-1"));
    EXPECT_EQ(dade_backend_dev_backend_reg(dade_backend_dev_by_name("plug-a-1")), reg);

    // the GPU device is the best one now
    dade_backend_t best = dade_backend_init_best();
    ASSERT_NE(best, nullptr);
    EXPECT_STREQ(dade_backend_name(best), "plug-a-0");
    // Freed before the library is unloaded further down, since this backend was created by that
    // library's device.
    dade_backend_free(best);

    // loading the same file again adds nothing
    EXPECT_EQ(dade_backend_load(path.c_str()), reg);
    EXPECT_EQ(dade_backend_reg_count(), base_regs + 1);
    EXPECT_EQ(dade_backend_dev_count(), base_devs + 2);

    dade_backend_unload(reg);
    EXPECT_EQ(dade_backend_reg_by_name("plug-a"), nullptr);
    EXPECT_EQ(device_names(), (std::vector<std::string>{ "CPU" }));
}

TEST_F(Registry, BestDeviceSkipsAccelerators) {
    ASSERT_NE(dade_backend_load(put("plugin_plain", "accel.so").c_str()), nullptr); // one accelerator
    // The accelerator is registered but passed over: the best device is sought among GPUs,
    // integrated GPUs and the CPU, so the CPU still wins here.
    dade_backend_t best = dade_backend_init_best();
    ASSERT_NE(best, nullptr);
    EXPECT_TRUE(dade_backend_is_cpu(best));
    dade_backend_free(best);

    // an integrated GPU beats the CPU
    ASSERT_NE(dade_backend_load(put("plugin_b", "igpu.so").c_str()), nullptr);
    best = dade_backend_init_best();
    ASSERT_NE(best, nullptr);
    EXPECT_STREQ(dade_backend_name(best), "plug-b-0");
    dade_backend_free(best);
}

TEST_F(Registry, UnloadKeepsTheOrderOfTheOthers) {
    dade_backend_reg_t a = dade_backend_load(put("plugin_a", "a.so").c_str());
    dade_backend_reg_t b = dade_backend_load(put("plugin_b", "b.so").c_str());
    dade_backend_reg_t c = dade_backend_load(put("plugin_c", "c.so").c_str());
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(device_names(), (std::vector<std::string>{ "CPU", "plug-a-0", "plug-a-1", "plug-b-0", "plug-c-0" }));

    // Takes two neighbouring devices out of the middle of the list. The later ones must close the
    // gap without changing places, since callers address devices by index.
    dade_backend_unload(a);
    EXPECT_EQ(device_names(), (std::vector<std::string>{ "CPU", "plug-b-0", "plug-c-0" }));
    EXPECT_EQ(reg_names(), (std::vector<std::string>{ "CPU", "plug-b", "plug-c" }));
    // Now the last entry goes, the other end of the list. Backend b is left for TearDown to
    // unload.
    dade_backend_unload(c);
    EXPECT_EQ(device_names(), (std::vector<std::string>{ "CPU", "plug-b-0" }));
}

TEST_F(Registry, LoadFailuresAreReportedAndChangeNothing) {
    // Each row has a library that opens but cannot be used, and the level its message must have. A
    // score of 0 means the system does not suit the backend, which is reported as information and
    // not as an error.
    const struct {
        std::string lib;
        dade_log_level level;
        std::string message; // after "load_backend: "
    } cases[] = {
        { "plugin_zero", DADE_LOG_LEVEL_INFO, "backend %s is not supported on this system\n" },
        { "plugin_noinit", DADE_LOG_LEVEL_ERROR, "failed to find dade_backend_init in %s\n" },
        { "plugin_nullinit", DADE_LOG_LEVEL_ERROR,
          "failed to initialize backend from %s: dade_backend_init returned NULL\n" },
        { "plugin_oldapi", DADE_LOG_LEVEL_ERROR,
          "failed to initialize backend from %s: incompatible API version (backend: 2, current: 3)\n" },
    };
    for (const auto & c : cases) {
        const std::string path = put(c.lib, c.lib + ".so");
        std::string expected = "load_backend: " + c.message;
        // The path is known only after put(), so the table holds %s in its place. In the first row
        // the marker is found at position 22, after the 14 characters of "load_backend: " and the
        // 8 of "backend ", and its two characters are replaced by the path.
        expected.replace(expected.find("%s"), 2, path);
        // A new capture for each row, so a message from an earlier library cannot satisfy a later
        // expectation.
        Log log;
        EXPECT_EQ(dade_backend_load(path.c_str()), nullptr) << c.lib;
        EXPECT_TRUE(log.contains(c.level, expected)) << c.lib;
        EXPECT_EQ(dade_backend_reg_count(), base_regs);
        EXPECT_EQ(dade_backend_dev_count(), base_devs);
    }

    Log log;
    const std::string missing = (dir / "missing.so").string();
    EXPECT_EQ(dade_backend_load(missing.c_str()), nullptr);
    // The text after the prefix comes from the system's library loader and varies, so the test
    // checks the beginning and that the message appears once.
    EXPECT_EQ(log.starting(DADE_LOG_LEVEL_ERROR, "load_backend: failed to load " + missing + ": ").size(), 1u);
    EXPECT_EQ(dade_backend_load(nullptr), nullptr);
    EXPECT_EQ(dade_backend_reg_count(), base_regs);
}

// ---------------------------------------------------------------------------
// Choosing the best variant
// ---------------------------------------------------------------------------

TEST_F(Registry, HighestScoreWins) {
    put("plugin_a", "libdade-x-a.so"); // score 5
    put("plugin_b", "libdade-x-b.so"); // score 9
    Log log;
    // The name "x" selects files of the form libdade-x-*.so in this directory. Of the scores 5 and
    // 9 the higher wins, and just that one library is registered; the other was a candidate and
    // leaves no entry.
    dade_backend_load_best("x", false, dir.c_str());
    EXPECT_EQ(reg_names(), (std::vector<std::string>{ "CPU", "plug-b" }));
    EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_INFO,
                             "load_backend: loaded plug-b backend from " + (dir / "libdade-x-b.so").string() + "\n"));
}

TEST_F(Registry, EqualScoresKeepTheFirstListed) {
    put("plugin_b", "libdade-x-b.so"); // score 9
    put("plugin_c", "libdade-x-c.so"); // score 9
    // the order in which the directory lists them
    std::string first;
    // Directory order depends on the file system and not on names or creation order, so the test
    // reads it with the same kind of listing and derives the expected winner. Nothing is added in
    // between, so both listings should agree.
    DIR * d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent * e = readdir(d)) {
        // The 10 characters compared are exactly "libdade-x-", which skips the "." and ".."
        // entries that readdir also returns.
        if (strncmp(e->d_name, "libdade-x-", 10) == 0) {
            // Copied into a string because the entry's memory belongs to the directory stream and
            // is gone after closedir.
            first = e->d_name;
            break;
        }
    }
    closedir(d);
    dade_backend_load_best("x", true, dir.c_str());
    EXPECT_EQ(reg_names(), (std::vector<std::string>{
                               "CPU", first == "libdade-x-b.so" ? "plug-b" : "plug-c" }));
}

TEST_F(Registry, ScoreZeroIsNeverLoaded) {
    put("plugin_zero", "libdade-x-z.so");
    // The library is the sole candidate and there is no plain libdade-x.so to fall back on, so
    // nothing is loaded. A score of 0 excludes a variant; it is not merely the lowest rank.
    dade_backend_load_best("x", false, dir.c_str());
    EXPECT_EQ(dade_backend_reg_count(), base_regs);
}

TEST_F(Registry, OtherNamesAreIgnoredAndThePlainFileIsTheFallback) {
    put("plugin_b", "libdade-x-a.so.1");  // extension .1
    put("plugin_c", "libdade-xy-a.so");   // another backend
    put("plugin_zero", "libdade-x-z.so"); // scores 0
    put("plugin_a", "libdade-x.so");      // the plain file, not a variant
    fs::create_directory(dir / "libdade-x-d.so"); // not a file
    // Only libdade-x-z.so gets as far as being scored, and its 0 leaves no winner. The search then
    // tries libdade-x.so, which is why plug-a appears although its file is not a variant.
    dade_backend_load_best("x", true, dir.c_str());
    EXPECT_EQ(reg_names(), (std::vector<std::string>{ "CPU", "plug-a" }));
}

TEST_F(Registry, PlainFileIsNotTakenWhenAVariantScores) {
    put("plugin_plain", "libdade-x.so");
    put("plugin_a", "libdade-x-a.so");
    // One usable score, here 5, is enough to keep the plain file out. It is a fallback and does
    // not compete with the variants.
    dade_backend_load_best("x", true, dir.c_str());
    EXPECT_EQ(reg_names(), (std::vector<std::string>{ "CPU", "plug-a" }));
}

TEST_F(Registry, VariantWithoutScoreIsPassedOver) {
    // The same library loads without a score when it is named explicitly or found as a plain file,
    // as in BestDeviceSkipsAccelerators and LoadAllSearchesTheKnownNamesInOrder. A variant needs
    // one because it has to be ranked.
    put("plugin_plain", "libdade-x-p.so"); // no score function
    dade_backend_load_best("x", true, dir.c_str());
    EXPECT_EQ(dade_backend_reg_count(), base_regs);
}

TEST_F(Registry, LinksAreFollowed) {
    // The name target.so does not fit the search pattern, so the library can be found through the
    // link alone.
    const std::string target = put("plugin_b", "target.so");
    fs::create_symlink(target, dir / "libdade-x-l.so");
    dade_backend_load_best("x", true, dir.c_str());
    EXPECT_EQ(reg_names(), (std::vector<std::string>{ "CPU", "plug-b" }));
}

TEST_F(Registry, SilentLoadPrintsOnlySuccess) {
    // The score of 3 makes it the winner, so the failure comes at loading, after the choice. An
    // explicit load reports this as an error; a silent search must not.
    put("plugin_noinit", "libdade-x-n.so"); // scores 3, then cannot start
    Log log;
    dade_backend_load_best("x", true, dir.c_str());
    EXPECT_EQ(dade_backend_reg_count(), base_regs);
    EXPECT_EQ(log.count(DADE_LOG_LEVEL_ERROR), 0u);
    EXPECT_EQ(log.count(DADE_LOG_LEVEL_INFO), 0u);
}

TEST_F(Registry, MissingDirectoryIsADebugMessage) {
    const std::string missing = (dir / "nowhere").string();
    Log log;
    // Even with silent off, a directory that does not exist is not treated as an error: the
    // message has debug level and the search ends with nothing loaded.
    dade_backend_load_best("x", false, missing.c_str());
    EXPECT_EQ(dade_backend_reg_count(), base_regs);
    EXPECT_EQ(log.starting(DADE_LOG_LEVEL_DEBUG, "dade_backend_load_best: failed to enumerate " + missing + ": ").size(),
              1u);
    EXPECT_EQ(log.count(DADE_LOG_LEVEL_ERROR), 0u);
}

// ---------------------------------------------------------------------------
// Only safe files from safe places
// ---------------------------------------------------------------------------

TEST_F(Registry, FilesOthersMayWriteAreRefused) {
    const std::string risky = put("plugin_b", "libdade-x-b.so", 0775); // score 9, group-writable
    put("plugin_a", "libdade-x-a.so");                                   // score 5
    Log log;
    // The refused file would win with 9, so loading the one with 5 shows that a refusal removes a
    // candidate and does not end the search. The warning appears although the silent flag is set.
    dade_backend_load_best("x", true, dir.c_str());
    EXPECT_EQ(reg_names(), (std::vector<std::string>{ "CPU", "plug-a" }));
    EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_WARN, "dade_backend_load_best: not loading " + risky +
                                                       ": writable by group or others\n"));
}

TEST_F(Registry, PlainFileOthersMayWriteIsRefused) {
    // The modes cover both write bits: 0757 lets others write, 0775 the group, and 0666 both. The
    // casts give the list elements the type mode_t.
    for (mode_t mode : { (mode_t) 0757, (mode_t) 0775, (mode_t) 0666 }) {
        const std::string risky = put("plugin_a", "libdade-x.so", mode);
        Log log;
        dade_backend_load_best("x", false, dir.c_str());
        EXPECT_EQ(dade_backend_reg_count(), base_regs) << std::oct << mode;
        EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_WARN, "dade_backend_load_best: not loading " + risky +
                                                           ": writable by group or others\n"));
    }
    // a file only its owner may write is fine
    put("plugin_a", "libdade-x.so", 0700);
    dade_backend_load_best("x", false, dir.c_str());
    EXPECT_EQ(reg_names(), (std::vector<std::string>{ "CPU", "plug-a" }));
}

// Sets an environment variable for one test.
struct EnvVar {
    std::string name;
    // The last argument of setenv makes it replace an existing value, which
    // BackendPathIsLoadedLastWithFullMessages needs when it sets the same variable a second time.
    EnvVar(const char * n, const std::string & value) : name(n) { setenv(n, value.c_str(), 1); }
    // Removes the variable and does not bring back an earlier value. When two objects name the
    // same variable, it is gone as soon as the first is destroyed.
    ~EnvVar() { unsetenv(name.c_str()); }
};

// A file or directory given to another user; false when this process may
// not do that (only root may).
bool give_away(const fs::path & path) {
    // The user check comes first, so chown is not attempted by an ordinary user. User id 1 is the
    // one the expected messages spell out as "uid 1".
    return geteuid() == 0 && chown(path.c_str(), 1, 1) == 0;
}

// Every way a library or its directory can be unsafe, refused alike by an
// explicit load, by the search and through DADE_BACKEND_PATH, each with its
// reason.
TEST_F(Registry, UnsafeFilesAndDirectoriesAreRefusedEverywhere) {
    // One way of making a library unacceptable. The function returns false when the situation
    // cannot be created by this process, and the loop then skips the case.
    struct Case {
        const char * name;
        // prepares dir/<case>/ and returns the library path and the reason
        std::function<bool(const fs::path & sub, std::string * lib, std::string * why)> make;
    };
    const Case cases[] = {
        {"group-writable file", [&](const fs::path & sub, std::string * lib, std::string * why) {
             *lib = put("plugin_a", "libdade-x-a.so", 0775, sub);
             *why = "writable by group or others";
             return true;
         }},
        {"file of another user", [&](const fs::path & sub, std::string * lib, std::string * why) {
             *lib = put("plugin_a", "libdade-x-a.so", 0755, sub);
             *why = "owned by another user (uid 1)";
             // Mode 0755 passes the check of the write bits, so the owner is the one thing left to
             // object to.
             return give_away(*lib);
         }},
        {"directory others may write", [&](const fs::path & sub, std::string * lib, std::string * why) {
             *lib = put("plugin_a", "libdade-x-a.so", 0755, sub);
             // The file itself is fine here; the directory is opened to others after the copy.
             // Someone who may write the directory could replace the file, so its mode counts as
             // well.
             EXPECT_EQ(chmod(sub.c_str(), 0757), 0);
             *why = "directory " + sub.string() + " is writable by group or others";
             return true;
         }},
        {"directory of another user", [&](const fs::path & sub, std::string * lib, std::string * why) {
             *lib = put("plugin_a", "libdade-x-a.so", 0755, sub);
             *why = "directory " + sub.string() + " is owned by another user (uid 1)";
             return give_away(sub);
         }},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // c refers to an element of the array, so the pointer difference is its index: the
        // directories are case-0 to case-3, and the names with spaces stay out of the paths.
        const fs::path sub = dir / (std::string("case-") + std::to_string(&c - cases));
        fs::create_directory(sub);
        // create_directory is subject to the umask, which could leave group write permission.
        // Setting 0755 explicitly keeps the directory acceptable in the cases that are about the
        // file.
        ASSERT_EQ(chmod(sub.c_str(), 0755), 0);
        std::string lib;
        std::string why;
        if (!c.make(sub, &lib, &why)) {
            fs::remove_all(sub);
            continue; // not root: no file can be given to another user
        }
        {
            Log log;
            EXPECT_EQ(dade_backend_load(lib.c_str()), nullptr);
            EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_ERROR, "dade_backend_load: not loading " + lib + ": " + why + "\n"));
        }
        {
            Log log;
            // The search refuses with a warning where the explicit load above gives an error, and
            // it does so with the silent flag set. The reason after the path is the same.
            dade_backend_load_best("x", true, sub.c_str());
            EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_WARN, "dade_backend_load_best: not loading " + lib + ": " + why + "\n"));
        }
        {
            // From the second case on the directory already exists, which create_directory accepts
            // without throwing. Searching an empty directory leaves DADE_BACKEND_PATH as the one
            // source of a library.
            fs::create_directory(dir / "empty");
            EnvVar env("DADE_BACKEND_PATH", lib);
            Log log;
            dade_backend_load_all_from_path((dir / "empty").c_str());
            EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_ERROR, "dade_backend_load_all_from_path: not loading "
                                                            "DADE_BACKEND_PATH=" + lib + ": " + why + "\n"));
        }
        // Checked after all three attempts, so a library that slipped in through one of them fails
        // the case, even if its message was right.
        EXPECT_EQ(dade_backend_reg_count(), base_regs);
        EXPECT_EQ(dade_backend_dev_count(), base_devs);
        fs::remove_all(sub);
    }
}

// A link in a safe directory to a library in an unsafe one: the file behind
// the link is what is checked and what would be loaded.
TEST_F(Registry, LinksAreCheckedWhereTheyLead) {
    fs::create_directory(dir / "open");
    const std::string target = put("plugin_a", "target.so", 0755, dir / "open");
    // chmod is used because the umask would trim the mode given to a new directory. The link's own
    // directory and the file's mode stay acceptable, so the target's directory is the single
    // reason to refuse.
    ASSERT_EQ(chmod((dir / "open").c_str(), 0777), 0);
    const fs::path link = dir / "libdade-x-l.so";
    fs::create_symlink(target, link);
    Log log;
    EXPECT_EQ(dade_backend_load(link.c_str()), nullptr);
    // The message names the link as the caller gave it, while the reason names the directory of
    // the target.
    EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_ERROR, "dade_backend_load: not loading " + link.string() +
                                                        ": directory " + (dir / "open").string() +
                                                        " is writable by group or others\n"));
    dade_backend_load_best("x", true, dir.c_str());
    EXPECT_EQ(dade_backend_reg_count(), base_regs);
    // With the directory closed again the very same link loads, and the success line below names
    // the resolved target instead of the link.
    ASSERT_EQ(chmod((dir / "open").c_str(), 0755), 0);
    EXPECT_NE(dade_backend_load(link.c_str()), nullptr);
    EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_INFO, "load_backend: loaded plug-a backend from " + target + "\n"));
}

// Runs the body with the working directory set to dir.
struct ChangeDir {
    std::string old;
    // The old directory is read in the member initialiser, which runs before the body changes it.
    explicit ChangeDir(const fs::path & dir) : old(fs::current_path().string()) { fs::current_path(dir); }
    // The working directory belongs to the whole process, so it is put back when the test body
    // ends. That happens before TearDown deletes the directory the test was working in.
    ~ChangeDir() { fs::current_path(old); }
};

// A relative path given for an explicit load names the file in the working
// directory, and that file is checked before it is loaded; a relative search
// directory is refused.
TEST_F(Registry, RelativePathsAreResolvedOrRefused) {
    put("plugin_a", "libdade-x-a.so");
    put("plugin_b", "rel.so", 0775); // group-writable
    ChangeDir cd(dir);
    // Both spellings lead to or through the working directory, where libdade-x-a.so would
    // otherwise be a candidate with score 5. The refusal goes by the form of the path: "sub" is
    // never created.
    for (const char * search : { ".", "sub/.." }) {
        Log log;
        dade_backend_load_best("x", false, search);
        EXPECT_EQ(dade_backend_reg_count(), base_regs);
        EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_WARN, std::string("dade_backend_load_best: not searching ") + search +
                                                           ": not an absolute path\n"));
    }
    Log log;
    // A bare name without a slash would make the system's loader search its library path. The
    // complaint about the mode shows that the file in the working directory was looked up and
    // checked instead.
    EXPECT_EQ(dade_backend_load("rel.so"), nullptr);
    EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_ERROR, "dade_backend_load: not loading rel.so: writable by group or others\n"));
    ASSERT_EQ(chmod((dir / "rel.so").c_str(), 0755), 0);
    // After the mode is corrected the relative path is accepted, and the success line gives the
    // full path of the file.
    EXPECT_NE(dade_backend_load("./rel.so"), nullptr);
    EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_INFO,
                             "load_backend: loaded plug-b backend from " + (dir / "rel.so").string() + "\n"));
}

TEST_F(Registry, WorkingDirectoryIsNotSearched) {
    put("plugin_a", "libdade-regcwd-a.so");
    put("plugin_b", "libdade-regcwd.so");
    ChangeDir cd(dir);
    Log log;
    // A null directory makes the search use its default places. Both a variant and a plain file
    // lie in the working directory, so neither step of the search may look there.
    dade_backend_load_best("regcwd", false, nullptr);
    EXPECT_EQ(dade_backend_reg_count(), base_regs);
    dade_backend_load_all();
    EXPECT_EQ(dade_backend_reg_count(), base_regs);
}

TEST_F(Registry, ExecutableDirectoryIsSearched) {
    // the build puts libdade-regexe-v.so beside this program
    Log log;
    // Null again selects the default places, and this time the library is found beside the
    // program. It comes from the build, so the fixture's directory plays no part.
    dade_backend_load_best("regexe", false, nullptr);
    ASSERT_EQ(reg_names(), (std::vector<std::string>{ "CPU", "plug-exe" }));
    // The link /proc/self/exe gives the program's real path however it was started, so the
    // expected message does not depend on the working directory or the command line.
    const std::string exe_dir = fs::read_symlink("/proc/self/exe").parent_path().string();
    EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_INFO,
                             "load_backend: loaded plug-exe backend from " + exe_dir + "/libdade-regexe-v.so\n"));
}

// ---------------------------------------------------------------------------
// Loading everything
// ---------------------------------------------------------------------------

TEST_F(Registry, LoadAllSearchesTheKnownNamesInOrder) {
    put("plugin_b", "libdade-vulkan-x.so"); // score 9
    put("plugin_plain", "libdade-blas.so");
    put("plugin_c", "libdade-unknown-x.so"); // not a known backend
    Log log;
    // vulkan is put first but blas is registered first, so the order comes from the loader's list
    // of names and not from the directory. vulkan is found as a scored variant and blas through
    // the plain-file fallback, while the name "unknown" is never searched for.
    dade_backend_load_all_from_path(dir.c_str());
    EXPECT_EQ(reg_names(), (std::vector<std::string>{ "CPU", "plug-plain", "plug-b" }));
    // silent: the two success lines only
    EXPECT_EQ(log.count(DADE_LOG_LEVEL_INFO), 2u);
    EXPECT_EQ(log.count(DADE_LOG_LEVEL_ERROR), 0u);
}

TEST_F(Registry, BackendPathIsLoadedLastWithFullMessages) {
    fs::create_directory(dir / "search");
    put("plugin_plain", "libdade-blas.so", 0755, dir / "search");
    // Placed outside the searched directory and under a name the search would not match, so it can
    // be loaded only through the variable.
    const std::string path = put("plugin_a", "chosen.so");
    EnvVar env("DADE_BACKEND_PATH", path);
    Log log;
    dade_backend_load_all_from_path((dir / "search").c_str());
    EXPECT_EQ(reg_names(), (std::vector<std::string>{ "CPU", "plug-plain", "plug-a" }));

    // failures of that library are reported
    const std::string zero = put("plugin_zero", "zero.so");
    EnvVar env2("DADE_BACKEND_PATH", zero);
    Log log2;
    // The search runs again as well, but the library for blas is already registered and adds
    // nothing. The variable now names a library with score 0.
    dade_backend_load_all_from_path((dir / "search").c_str());
    // A silent search would keep this message back. It appears because the library named by the
    // variable is loaded with full messages.
    EXPECT_TRUE(log2.contains(DADE_LOG_LEVEL_INFO, "load_backend: backend " + zero + " is not supported on this system\n"));
}

TEST_F(Registry, BackendPathMustBeAbsoluteAndSafe) {
    fs::create_directory(dir / "empty");
    put("plugin_a", "rel.so");
    ChangeDir cd(dir);
    {
        // The file exists in the working directory with mode 0755, so the relative path is the one
        // reason to refuse it. An explicit dade_backend_load resolves such a path; the variable is
        // held to the stricter rule.
        EnvVar env("DADE_BACKEND_PATH", "rel.so");
        Log log;
        dade_backend_load_all_from_path((dir / "empty").c_str());
        EXPECT_EQ(dade_backend_reg_count(), base_regs);
        EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_ERROR, "dade_backend_load_all_from_path: not loading "
                                                        "DADE_BACKEND_PATH=rel.so: not an absolute path\n"));
    }
    {
        // A leading "./" still makes a relative path, so it is refused like the bare name.
        EnvVar env("DADE_BACKEND_PATH", "./rel.so");
        dade_backend_load_all_from_path((dir / "empty").c_str());
        EXPECT_EQ(dade_backend_reg_count(), base_regs);
    }
    {
        // Now the path is absolute, and the mode 0777 is what gets the library refused. Being
        // absolute does not replace the check of the write bits.
        const std::string risky = put("plugin_a", "risky.so", 0777);
        EnvVar env("DADE_BACKEND_PATH", risky);
        Log log;
        dade_backend_load_all_from_path((dir / "empty").c_str());
        EXPECT_EQ(dade_backend_reg_count(), base_regs);
        EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_ERROR, "dade_backend_load_all_from_path: not loading DADE_BACKEND_PATH=" +
                                                            risky + ": writable by group or others\n"));
    }
    {
        // The path is absolute and exists but names a directory, so it is turned down as not being
        // a regular file before a load is tried.
        EnvVar env("DADE_BACKEND_PATH", dir.string());
        Log log;
        dade_backend_load_all_from_path((dir / "empty").c_str());
        EXPECT_EQ(dade_backend_reg_count(), base_regs);
        EXPECT_TRUE(log.contains(DADE_LOG_LEVEL_ERROR, "dade_backend_load_all_from_path: not loading DADE_BACKEND_PATH=" +
                                                            dir.string() + ": not a regular file\n"));
    }
}

} // namespace
