// The backend registry: the process-wide list of backend registrations and of
// all their devices, and the loading of backend libraries from disk.

#include "dade-backend-reg.h"
#include "dade-backend-impl.h"
#include "dade-cpu.h"
#include "dade-impl.h"

#ifdef DADE_USE_METAL
#    include "dade-metal.h"
#endif

#ifdef DADE_USE_BLAS
#    include "dade-blas.h"
#endif

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Dynamic libraries
// ---------------------------------------------------------------------------

struct dl_handle_deleter {
    // unique_ptr skips the deleter for a null pointer, so dlclose is not reached for a failed
    // dlopen or for an entry without a library.
    void operator()(void * handle) const { dlclose(handle); }
};

using dl_handle_ptr = std::unique_ptr<void, dl_handle_deleter>;

// RTLD_NOW resolves undefined functions at once, so a library with a missing dependency fails here
// with a message and not later in the middle of a call. RTLD_LOCAL keeps its symbols out of the
// lookups of libraries loaded afterwards, which matters because backends export the same names,
// such as dade_backend_init.
static void * dl_load_library(const fs::path & path) {
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

static void * dl_get_sym(void * handle, const char * name) {
    return dlsym(handle, name);
}

// dlerror gives NULL when no error is pending and clears the error once it is read, so call this
// right after the failing call and once only. The result can go straight to a %s.
static const char * dl_error() {
    const char * e = dlerror();
    return e != NULL ? e : "";
}

// The file a path names, with every link and relative part resolved: what is
// checked is then exactly what is loaded. Gives the system's reason in why.
static bool dade_backend_resolve(const fs::path & path, fs::path * resolved, std::string * why) {
    // With a NULL buffer realpath allocates the result itself, so there is no length limit to
    // guess and the string must be given back with free. It also fails when the file does not
    // exist, so a missing library is reported from here.
    char * real = realpath(path.c_str(), NULL);
    if (real == NULL) {
        *why = strerror(errno);
        return false;
    }
    *resolved = real;
    // The assignment above has copied the text into the path, so the C buffer can go.
    free(real);
    return true;
}

// Owned by root or by the user this process runs as.
static bool dade_backend_owner_is_trusted(uid_t uid) {
    return uid == 0 || uid == geteuid();
}

// Loading a library runs its code, so only a file that nobody but root or
// this process's user can have replaced is accepted: a regular file that
// neither group nor others may write, owned by root or this user, in a
// directory that neither group nor others may write, owned likewise. The
// path must be resolved (dade_backend_resolve). Gives the reason of a
// refusal in why.
static bool dade_backend_file_is_safe(const fs::path & resolved, std::string * why) {
    struct stat st;
    // stat follows links, but a resolved path has none left in it, so the mode and owner read here
    // belong to the named file itself.
    if (stat(resolved.c_str(), &st) != 0) {
        *why = strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return false;
    }
    // One set bit is enough to refuse: mode 0775 masked with 0022 leaves 0020 and is rejected,
    // while 0755 leaves 0 and passes.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = "writable by group or others";
        return false;
    }
    if (!dade_backend_owner_is_trusted(st.st_uid)) {
        *why = "owned by another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    const fs::path dir = resolved.parent_path();
    // st is reused from here on and describes the directory. A resolved path is absolute, so
    // parent_path is not empty.
    if (stat(dir.c_str(), &st) != 0) {
        *why = "directory " + dir.string() + ": " + strerror(errno);
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = "directory " + dir.string() + " is writable by group or others";
        return false;
    }
    if (!dade_backend_owner_is_trusted(st.st_uid)) {
        *why = "directory " + dir.string() + " is owned by another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    return true;
}

// Both checks together: the resolved file, or false with the reason.
static bool dade_backend_check_file(const fs::path & path, fs::path * resolved, std::string * why) {
    // The && order matters: the second check reads *resolved, which is set only when the first
    // succeeded. On failure why holds the reason of whichever step refused.
    return dade_backend_resolve(path, resolved, why) && dade_backend_file_is_safe(*resolved, why);
}

// The directory of the running executable, ending with "/", or empty when
// the system does not tell.
static std::string dade_backend_executable_dir() {
    std::vector<char> buf(256);
    for (;;) {
        // readlink writes no terminating zero and cuts a long path without an error, so the length
        // n is the only guide to what was read.
        const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) {
            DADE_LOG_DEBUG("%s: failed to read /proc/self/exe: %s\n", "dade_backend_load_best", strerror(errno));
            return std::string();
        }
        // Only a result shorter than the buffer is known to be complete. With 256 bytes, n = 255
        // is accepted, while n = 256 may be a cut path, so the loop retries with 512.
        if ((size_t) n < buf.size()) {
            std::string path(buf.data(), (size_t) n);
            const size_t slash = path.find_last_of('/');
            if (slash == std::string::npos) {
                return path + "/";
            }
            // The slash is kept: "/opt/app/run" has its last slash at 8, so the first 9
            // characters, "/opt/app/", are returned.
            return path.substr(0, slash + 1);
        }
        // the path may have been cut: ask again with more room
        buf.resize(buf.size() * 2);
    }
}

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------

struct dade_backend_reg_entry {
    // Entries are told apart by this pointer, not by name. When the backend came from a library,
    // the pointer came from that library's init function, so the handle has to stay open as long
    // as the entry is in use.
    dade_backend_reg_t reg;
    dl_handle_ptr      handle; // null for a compiled-in backend
};

struct dade_backend_registry {
    std::vector<dade_backend_reg_entry> backends;
    std::vector<dade_backend_dev_t>     devices;

    // Compiled-in backends go in first, so their devices stand ahead of those loaded later, and
    // look-ups return the first match. The functions called here must not call back into the
    // registry, because get_reg is still constructing it.
    dade_backend_registry() {
#ifdef DADE_USE_METAL
        register_backend(dade_backend_metal_reg());
#endif
#ifdef DADE_USE_BLAS
        // the matrix backend of a build that has one, between the GPU and
        // the CPU
        register_backend(dade_backend_blas_reg());
#endif
        register_backend(dade_backend_cpu_reg());
    }

    ~dade_backend_registry() {
        // Loaded libraries stay mapped until the process is gone: objects
        // they created may still be in use by other exit-time code.
        for (dade_backend_reg_entry & entry : backends) {
            (void) entry.handle.release();
        }
    }

    dade_backend_registry(const dade_backend_registry &)             = delete;
    dade_backend_registry & operator=(const dade_backend_registry &) = delete;

    // Takes over the handle and appends the backend with all its devices. A null reg is ignored,
    // and a handle passed along with it is closed on return.
    void register_backend(dade_backend_reg_t reg, dl_handle_ptr handle = nullptr) {
        if (reg == NULL) {
            return;
        }
        for (const dade_backend_reg_entry & entry : backends) {
            // Pointers are compared, so two different registrations with the same name both stay,
            // and dade_backend_reg_by_name finds the earlier one.
            if (entry.reg == reg) {
                return; // the duplicate handle is closed on leaving
            }
        }
        backends.push_back({ reg, std::move(handle) });
        for (size_t i = 0; i < dade_backend_reg_dev_count(reg); i++) {
            register_device(dade_backend_reg_dev_get(reg, i));
        }
    }

    // A device already in the list keeps its place, so registering it twice does not change the
    // order that look-ups depend on.
    void register_device(dade_backend_dev_t device) {
        for (dade_backend_dev_t d : devices) {
            if (d == device) {
                return;
            }
        }
        devices.push_back(device);
    }

    // Opens the library, asks it whether it can run here, obtains its registration and hands both
    // to register_backend. The callers pass a path that has already been resolved and checked; no
    // check is made here. silent mutes the failure messages, but a successful load is still
    // logged.
    dade_backend_reg_t load_backend(const fs::path & path, bool silent) {
        // The handle is owned from the first moment, so each early return below closes the library
        // again.
        dl_handle_ptr handle(dl_load_library(path));
        if (!handle) {
            if (!silent) {
                DADE_LOG_ERROR("%s: failed to load %s: %s\n", "load_backend", path.c_str(), dl_error());
            }
            return NULL;
        }

        auto score_fn = (dade_backend_score_t) dl_get_sym(handle.get(), "dade_backend_score");
        // The score function is optional here: a library without one goes on to the next step.
        // Only a score of exactly 0 means that the system is not supported.
        if (score_fn != NULL && score_fn() == 0) {
            if (!silent) {
                DADE_LOG_INFO("%s: backend %s is not supported on this system\n", "load_backend", path.c_str());
            }
            return NULL;
        }

        auto init_fn = (dade_backend_init_t) dl_get_sym(handle.get(), "dade_backend_init");
        if (init_fn == NULL) {
            if (!silent) {
                DADE_LOG_ERROR("%s: failed to find dade_backend_init in %s\n", "load_backend", path.c_str());
            }
            return NULL;
        }

        dade_backend_reg_t reg = init_fn();
        if (reg == NULL) {
            if (!silent) {
                DADE_LOG_ERROR("%s: failed to initialize backend from %s: dade_backend_init returned NULL\n",
                               "load_backend", path.c_str());
            }
            return NULL;
        }
        // The version is compared for exact equality before anything else is done with reg, since
        // the name and device calls that follow rely on the layout of this API version.
        if (reg->api_version != DADE_BACKEND_API_VERSION) {
            if (!silent) {
                DADE_LOG_ERROR("%s: failed to initialize backend from %s: incompatible API version (backend: %d, "
                               "current: %d)\n",
                               "load_backend", path.c_str(), reg->api_version, DADE_BACKEND_API_VERSION);
            }
            return NULL;
        }

        DADE_LOG_INFO("%s: loaded %s backend from %s\n", "load_backend", dade_backend_reg_name(reg), path.c_str());

        // If reg was already registered, this second handle is closed, yet reg stays usable:
        // dlopen counts its openings, and the handle of the first load still keeps the library
        // mapped.
        register_backend(reg, std::move(handle));
        return reg;
    }

    void unload_backend(dade_backend_reg_t reg, bool silent) {
        // The size of the list stands for "not found", as no valid index can equal it.
        size_t index = backends.size();
        for (size_t i = 0; i < backends.size(); i++) {
            if (backends[i].reg == reg) {
                index = i;
                break;
            }
        }
        if (index == backends.size()) {
            if (!silent) {
                DADE_LOG_ERROR("%s: backend not found\n", "unload_backend");
            }
            return;
        }

        if (!silent) {
            // The name must be read while the library is still open, because its text may lie in
            // the library's memory.
            DADE_LOG_DEBUG("%s: unloading %s backend\n", "unload_backend", dade_backend_reg_name(reg));
        }

        // only the devices of this backend go; the others keep their order
        std::vector<dade_backend_dev_t> kept;
        kept.reserve(devices.size());
        for (dade_backend_dev_t d : devices) {
            // The device is asked for its backend, which may run or read the library's code and
            // data, so this filter has to come before the entry is erased. With devices a1, b1,
            // a2, unloading a leaves b1.
            if (dade_backend_dev_backend_reg(d) != reg) {
                kept.push_back(d);
            }
        }
        devices.swap(kept);

        // removing the entry closes the library
        backends.erase(backends.begin() + (std::ptrdiff_t) index);
    }
};

// The registry is built on first use, and the language makes that construction happen once even
// with several threads. The lists themselves have no lock, so callers must not let a change
// overlap with another access.
static dade_backend_registry & get_reg() {
    static dade_backend_registry reg;
    return reg;
}

// ---------------------------------------------------------------------------
// Registration and look-ups
// ---------------------------------------------------------------------------

void dade_backend_register(dade_backend_reg_t reg) {
    // No handle goes along, so a later unload drops the entry and its devices but closes no
    // library.
    get_reg().register_backend(reg);
}

void dade_backend_device_register(dade_backend_dev_t device) {
    get_reg().register_device(device);
}

// Whole strings equal after lower-casing ASCII letters.
static bool dade_backend_name_equal(const char * a, const char * b) {
    // A null name matches nothing, not even another null, so look-ups by a null name end with
    // NULL.
    if (a == NULL || b == NULL) {
        return false;
    }
    for (;; ++a, ++b) {
        const unsigned char ca = (unsigned char) *a;
        const unsigned char cb = (unsigned char) *b;
        const unsigned char la = (ca >= 'A' && ca <= 'Z') ? (unsigned char) (ca - 'A' + 'a') : ca;
        const unsigned char lb = (cb >= 'A' && cb <= 'Z') ? (unsigned char) (cb - 'A' + 'a') : cb;
        // Comparing before testing for the end also handles different lengths: "cuda" against
        // "cuda0" meets 0 against '0' at the fifth byte and stops, so neither pointer runs past
        // its string. "CUDA0" and "cuda0" are equal.
        if (la != lb) {
            return false;
        }
        if (la == 0) {
            return true;
        }
    }
}

size_t dade_backend_reg_count(void) {
    return get_reg().backends.size();
}

// Indexes are positions in the current list. Unloading a backend moves the later ones down by one,
// so an index should not be kept across an unload.
dade_backend_reg_t dade_backend_reg_get(size_t index) {
    DADE_ASSERT(index < dade_backend_reg_count());
    return get_reg().backends[index].reg;
}

dade_backend_reg_t dade_backend_reg_by_name(const char * name) {
    for (size_t i = 0; i < dade_backend_reg_count(); i++) {
        dade_backend_reg_t reg = dade_backend_reg_get(i);
        if (dade_backend_name_equal(dade_backend_reg_name(reg), name)) {
            return reg;
        }
    }
    return NULL;
}

size_t dade_backend_dev_count(void) {
    return get_reg().devices.size();
}

dade_backend_dev_t dade_backend_dev_get(size_t index) {
    DADE_ASSERT(index < dade_backend_dev_count());
    return get_reg().devices[index];
}

dade_backend_dev_t dade_backend_dev_by_name(const char * name) {
    for (size_t i = 0; i < dade_backend_dev_count(); i++) {
        dade_backend_dev_t dev = dade_backend_dev_get(i);
        if (dade_backend_name_equal(dade_backend_dev_name(dev), name)) {
            return dev;
        }
    }
    return NULL;
}

// Among several devices of one type the first registered wins, so the order of registration and
// loading decides which one is used.
dade_backend_dev_t dade_backend_dev_by_type(enum dade_backend_dev_type type) {
    for (size_t i = 0; i < dade_backend_dev_count(); i++) {
        dade_backend_dev_t dev = dade_backend_dev_get(i);
        if (dade_backend_dev_type(dev) == type) {
            return dev;
        }
    }
    return NULL;
}

// ---------------------------------------------------------------------------
// Backend creation
// ---------------------------------------------------------------------------

dade_backend_t dade_backend_init_by_name(const char * name, const char * params) {
    // An unknown or null name ends here with NULL; otherwise params goes to the device unchanged.
    dade_backend_dev_t dev = dade_backend_dev_by_name(name);
    if (dev == NULL) {
        return NULL;
    }
    return dade_backend_dev_init(dev, params);
}

dade_backend_t dade_backend_init_by_type(enum dade_backend_dev_type type, const char * params) {
    dade_backend_dev_t dev = dade_backend_dev_by_type(type);
    if (dev == NULL) {
        return NULL;
    }
    return dade_backend_dev_init(dev, params);
}

// Prefers a GPU, then an IGPU, then the CPU, and ignores devices of other types. The choice rests
// on presence alone: if the chosen device fails to initialize, that result is returned and the
// next type is not tried.
dade_backend_t dade_backend_init_best(void) {
    dade_backend_dev_t dev = dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_GPU);
    if (dev == NULL) {
        dev = dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_IGPU);
    }
    if (dev == NULL) {
        dev = dade_backend_dev_by_type(DADE_BACKEND_DEVICE_TYPE_CPU);
    }
    if (dev == NULL) {
        return NULL;
    }
    return dade_backend_dev_init(dev, NULL);
}

// ---------------------------------------------------------------------------
// Loading and unloading
// ---------------------------------------------------------------------------

// The same checks as the search: the library is loaded from its resolved
// path only when that file and its directory are safe.
dade_backend_reg_t dade_backend_load(const char * path) {
    if (path == NULL) {
        // dlopen(NULL) would hand back the program itself
        DADE_LOG_ERROR("%s: no library path given\n", __func__);
        return NULL;
    }
    fs::path    resolved;
    std::string why;
    // Resolving and checking are called separately here so that a path that cannot be resolved is
    // logged as a failed load and a refused file as not loaded.
    if (!dade_backend_resolve(path, &resolved, &why)) {
        DADE_LOG_ERROR("%s: failed to load %s: %s\n", "load_backend", path, why.c_str());
        return NULL;
    }
    if (!dade_backend_file_is_safe(resolved, &why)) {
        DADE_LOG_ERROR("%s: not loading %s: %s\n", __func__, path, why.c_str());
        return NULL;
    }
    return get_reg().load_backend(resolved, false);
}

void dade_backend_unload(dade_backend_reg_t reg) {
    // Silent, so an unknown reg is passed over without a message. After this call neither reg nor
    // its devices may be used if they came from a library, since closing it may unmap them.
    get_reg().unload_backend(reg, true);
}

// Picks among the variants of one backend by score and loads the highest; when no variant scores
// above 0 it turns to the plain library. For the name "cpu" the variants are files like
// "libdade-cpu-x.so" and the plain one is "libdade-cpu.so".
void dade_backend_load_best(const char * name, bool silent, const char * user_search_path) {
    if (name == NULL) {
        return;
    }
    const std::string file_prefix = std::string("libdade-") + name + "-";
    const std::string file_ext    = ".so";

    // The current working directory is never searched: whoever can write
    // there could make the program run their code.
    std::vector<fs::path> search_paths;
    // A given directory replaces the executable's directory and is not added to it, so the list
    // holds at most one entry.
    if (user_search_path != NULL) {
        // a relative directory would be resolved against the working directory
        if (user_search_path[0] != '/') {
            DADE_LOG_WARN("%s: not searching %s: not an absolute path\n", __func__, user_search_path);
            return;
        }
        search_paths.push_back(user_search_path);
    } else {
        const std::string exe_dir = dade_backend_executable_dir();
        // If the executable's directory is unknown the list stays empty, both loops below do
        // nothing and no library is loaded.
        if (!exe_dir.empty()) {
            search_paths.push_back(exe_dir);
        }
    }

    // Starting at 0 with a strict comparison means that a variant scoring 0 or less is never
    // chosen. With scores 3, 7, 7 the first 7 is kept, and directory order decides which that is.
    int      best_score = 0;
    fs::path best_path;

    for (const fs::path & search_path : search_paths) {
        std::error_code ec;
        fs::directory_iterator dir_it(search_path, ec);
        // The error_code forms do not throw for file system errors. A directory that cannot be
        // opened sets ec at construction, so the loop body is not entered and the reason is logged
        // below.
        for (; !ec && dir_it != fs::directory_iterator(); dir_it.increment(ec)) {
            const fs::path   path     = dir_it->path();
            const std::string filename = path.filename().string();
            // rfind with position 0 tests only the start of the name. The extension is the part
            // from the last dot, so "libdade-cpu-x.so.1" has ".1" and is skipped.
            if (filename.rfind(file_prefix, 0) != 0 || path.extension().string() != file_ext) {
                continue;
            }
            struct stat st;
            if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                continue;
            }
            fs::path    resolved;
            std::string why;
            // This has to come before dlopen, because merely opening a library to ask for its
            // score already runs its initializers.
            if (!dade_backend_check_file(path, &resolved, &why)) {
                DADE_LOG_WARN("%s: not loading %s: %s\n", __func__, path.c_str(), why.c_str());
                continue;
            }
            // Opened only to read the score: the handle closes at the end of each round, and the
            // winner is opened again by load_backend.
            dl_handle_ptr handle(dl_load_library(resolved));
            if (!handle) {
                continue;
            }
            auto score_fn = (dade_backend_score_t) dl_get_sym(handle.get(), "dade_backend_score");
            // Unlike load_backend, the search needs a score to rank by, so a variant without the
            // function is passed over.
            if (score_fn == NULL) {
                continue;
            }
            const int score = score_fn();
            if (score > best_score) {
                best_score = score;
                best_path  = resolved;
            }
        }
        if (ec) {
            DADE_LOG_DEBUG("%s: failed to enumerate %s: %s\n", __func__, search_path.c_str(), ec.message().c_str());
        }
    }

    if (best_score > 0) {
        // The choice is final: if this load fails, neither the next best variant nor the plain
        // library is tried.
        get_reg().load_backend(best_path, silent);
        return;
    }

    // no variant: the plain library of the backend
    for (const fs::path & search_path : search_paths) {
        const fs::path path = search_path / (std::string("libdade-") + name + file_ext);
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            // A missing file is the ordinary case of a backend that is not installed, so it stays
            // quiet; other errors, such as denied access, are logged.
            if (errno != ENOENT && errno != ENOTDIR) {
                DADE_LOG_DEBUG("%s: posix_stat(%s) failure, error-message: %s\n", __func__, path.c_str(),
                               strerror(errno));
            }
            continue;
        }
        fs::path    resolved;
        std::string why;
        if (!dade_backend_check_file(path, &resolved, &why)) {
            DADE_LOG_WARN("%s: not loading %s: %s\n", __func__, path.c_str(), why.c_str());
            return;
        }
        get_reg().load_backend(resolved, silent);
        return;
    }
}

void dade_backend_load_all(void) {
    dade_backend_load_all_from_path(NULL);
}

// Tries each known backend in turn, in one directory or, for NULL, in that of the executable, and
// then the library named by the environment.
void dade_backend_load_all_from_path(const char * dir_path) {
    // The order matters for devices of the same type: those of an earlier name are registered
    // first and are found first by dade_backend_dev_by_type.
    static const char * const names[] = {
        "blas", "zendnn", "zdnn", "cann", "cuda", "hip", "metal", "rpc",
        "sycl", "vulkan", "virtgpu", "opencl", "hexagon", "musa", "openvino", "cpu",
    };
    for (const char * name : names) {
        // Loading is silent because most systems have just a few of these. Refused files are still
        // reported, as that warning does not depend on silent.
        dade_backend_load_best(name, true, dir_path);
    }

    const char * backend_path = getenv("DADE_BACKEND_PATH");
    if (backend_path != NULL) {
        // a relative path would be resolved against the working directory
        if (backend_path[0] != '/') {
            DADE_LOG_ERROR("%s: not loading DADE_BACKEND_PATH=%s: not an absolute path\n", __func__, backend_path);
            return;
        }
        fs::path    resolved;
        std::string why;
        // Checked here so that a refusal names the variable. dade_backend_load then resolves and
        // checks the path itself.
        if (!dade_backend_check_file(backend_path, &resolved, &why)) {
            DADE_LOG_ERROR("%s: not loading DADE_BACKEND_PATH=%s: %s\n", __func__, backend_path, why.c_str());
            return;
        }
        dade_backend_load(backend_path);
    }
}
