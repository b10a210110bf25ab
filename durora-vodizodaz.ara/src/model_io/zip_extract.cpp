// Extraction of zip entries into files and folders.
//
// The one idea: a path is never resolved by name. The target folder is
// opened once, and each entry's folders are opened one component at a time
// below it with O_NOFOLLOW, so a ".." name is refused before any call, a
// symbolic link on the way (made by this archive or found there) stops the
// walk, and the file is created in the last folder it opened. Files are
// written under a temporary name there and renamed once the entry's size
// and CRC-32 have been checked.
#include "model_io/zip_internal.h"
#include "model_io/zip_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace zip_codes;

namespace {

constexpr size_t kMaxPath        = 512;
constexpr size_t kMaxLinkTarget  = 512;

using zip_detail::set_detail;

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) {
            close(fd);
        }
    }
    Fd(const Fd &)             = delete;
    Fd & operator=(const Fd &) = delete;
    void reset(int f) {
        if (fd >= 0) {
            close(fd);
        }
        fd = f;
    }
};

int refuse(int code, const std::string & name, const std::string & why) {
    set_detail("entry '" + name + "': " + why);
    return code;
}

size_t write_piece(void * arg, uint64_t offset, const void * data, size_t size) {
    return zip_detail::pwrite_all(*static_cast<int *>(arg), offset, data, size) ? size : 0;
}

// Writes the current entry into `name` in the folder `dirfd`, replacing it
// in one rename, with the entry's permission bits when it has them.
int extract_to(zip_handle * z, int dirfd, const std::string & name, const std::string & shown) {
    zip_detail::TempFileAt tmp;
    if (!tmp.open(dirfd, name)) {
        return refuse(ZIP_ENOFILE, shown, "cannot create '" + name + "': " + strerror(errno));
    }
    int fd = tmp.fd();
    z->fault.clear();
    if (zip_entry_extract(z, write_piece, &fd) != 0) {
        return refuse(ZIP_ENOFILE, shown, z->fault.empty() ? std::string("cannot write it: ") + strerror(errno) : z->fault);
    }
    // permission bits only: an archive does not get to make set-id files
    const mode_t mode = (mode_t) ((z->entries[z->index].ext_attr >> 16) & 0777);
    if (mode != 0 && fchmod(fd, mode) != 0) {
        return refuse(ZIP_ENOPERM, shown, std::string("cannot set its mode: ") + strerror(errno));
    }
    if (!tmp.commit()) {
        return refuse(ZIP_ENOFILE, shown, std::string("cannot put it in place: ") + strerror(errno));
    }
    return 0;
}

// The "/"-separated components of a path, without empty and "." ones.
std::vector<std::string> components(const std::string & path) {
    std::vector<std::string> out;
    size_t                   start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            out.push_back(part);
        }
        start = end + 1;
    }
    return out;
}

// The entry's path below the target as components: "." and empty ones
// dropped; an absolute name or any ".." refused.
int split_name(const std::string & name, std::vector<std::string> & parts) {
    if (name[0] == '/' || (name.size() >= 2 && name[1] == ':')) {
        return refuse(ZIP_EINVENTNAME, name, "its name is absolute");
    }
    for (const std::string & part : components(name)) {
        if (part == "..") {
            return refuse(ZIP_EINVENTNAME, name, "its name leaves the target folder");
        }
        parts.push_back(part);
    }
    return 0;
}

// Opens (making it when missing) the folder `part` below `at`, never
// through a link.
int open_folder(int at, const std::string & part, const std::string & so_far, const std::string & name, Fd & out) {
    int fd = openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        if (mkdirat(at, part.c_str(), 0755) != 0 && errno != EEXIST) {
            return refuse(ZIP_EMKDIR, name, "cannot make the folder '" + so_far + "': " + strerror(errno));
        }
        fd = openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        struct stat st;
        if (fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            return refuse(ZIP_ESYMLINK, name, "its path passes through the symbolic link '" + so_far + "'");
        }
        return refuse(ZIP_EMKDIR, name, "'" + so_far + "' is not a folder");
    }
    out.reset(fd);
    return 0;
}

// A link target stays inside when it is relative and, resolved against the
// link's own folder, never climbs above the target: ".." is allowed only
// before the first named component, so each climb is through real folders
// this walk opened, and a link met further down cannot be turned into a
// way out.
bool link_stays_inside(const std::string & target, size_t depth) {
    if (target.empty() || target[0] == '/') {
        return false;
    }
    bool named = false;
    for (const std::string & part : components(target)) {
        if (part == "..") {
            if (named || depth == 0) {
                return false;
            }
            --depth;
        } else {
            named = true;
        }
    }
    return true;
}

bool is_link_entry(const ZipEntryRecord & e) {
    const unsigned host = e.made_by >> 8;
    return (host == 3 || host == 19) && S_ISLNK((mode_t) (e.ext_attr >> 16));
}

int make_link(zip_handle * z, int dirfd, const std::string & leaf, size_t depth, const std::string & name) {
    const uint64_t size = zip_entry_size(z);
    if (size > kMaxLinkTarget) {
        return refuse(ZIP_EMEMNOALLOC, name, "its link target of " + std::to_string(size) + " bytes is over 512");
    }
    char target[kMaxLinkTarget + 1];
    z->fault.clear();
    const ssize_t got = zip_entry_noallocread(z, target, kMaxLinkTarget);
    if (got < 0) {
        return refuse(ZIP_ESYMLINK, name, z->fault.empty() ? "its link target cannot be read" : z->fault);
    }
    target[got] = '\0';
    if (strlen(target) != (size_t) got || !link_stays_inside(target, depth)) {
        return refuse(ZIP_ESYMLINK, name, std::string("its link target '") + target + "' lies outside the target folder");
    }
    // made under a temporary name and renamed, so an existing file is
    // replaced and an existing folder is not
    const std::string temp = leaf + ".link-" + std::to_string((long) getpid());
    unlinkat(dirfd, temp.c_str(), 0);
    if (symlinkat(target, dirfd, temp.c_str()) != 0 || renameat(dirfd, temp.c_str(), dirfd, leaf.c_str()) != 0) {
        const int err = errno;
        unlinkat(dirfd, temp.c_str(), 0);
        return refuse(ZIP_ESYMLINK, name, std::string("cannot make the link: ") + strerror(err));
    }
    return 0;
}

int extract_entry(zip_handle * z, size_t i, int root, const std::string & dir, std::string & written) {
    if (zip_entry_openbyindex(z, i) != 0) {
        set_detail("entry " + std::to_string(i) + ": not in the central directory");
        return ZIP_ENOENT;
    }
    const std::string name = zip_entry_name(z);
    if (name.empty()) {
        set_detail("entry " + std::to_string(i) + ": its name is empty");
        return ZIP_EINVENTNAME;
    }
    std::vector<std::string> parts;
    const int                split = split_name(name, parts);
    if (split != 0) {
        return split;
    }
    written = dir;
    for (size_t k = 0; k < parts.size(); ++k) {
        written += (k > 0 ? "/" : "") + parts[k];
    }
    if (written.size() >= kMaxPath) {
        return refuse(ZIP_EINVENTNAME, name, "its path is longer than 511 bytes");
    }
    if (parts.empty()) {
        return 0;  // the target folder itself
    }
    const bool folder = zip_entry_isdir(z) == 1;
    Fd         cur(dup(root));
    std::string so_far;
    for (size_t k = 0; k + (folder ? 0 : 1) < parts.size(); ++k) {
        so_far += (k > 0 ? "/" : "") + parts[k];
        Fd        next;
        const int rc = open_folder(cur.fd, parts[k], so_far, name, next);
        if (rc != 0) {
            return rc;
        }
        cur.reset(next.fd);
        next.fd = -1;
    }
    if (folder) {
        return 0;
    }
    if (is_link_entry(z->entries[z->index])) {
        return make_link(z, cur.fd, parts.back(), parts.size() - 1, name);
    }
    return extract_to(z, cur.fd, parts.back(), name);
}

}  // namespace

int zip_entry_fread(zip_handle * zip, const char * filename) {
    if (zip == nullptr || zip->writer || !zip->has_entry || filename == nullptr || filename[0] == '\0') {
        return ZIP_ENOENT;
    }
    if (zip_entry_isdir(zip) == 1) {
        return ZIP_EINVENTTYPE;
    }
    return extract_to(zip, AT_FDCWD, filename, zip->name);
}

int zip_archive_extract(zip_handle * zip, const char * dir, zip_extract_file_cb on_extract, void * arg) {
    if (zip == nullptr || zip->writer) {
        return ZIP_ENOENT;
    }
    if (dir == nullptr || strlen(dir) >= kMaxPath) {
        set_detail("target folder: empty or 512 bytes or longer");
        return ZIP_EINVENTNAME;
    }
    std::string root = dir;
    if (root.empty() || root.back() != '/') {
        root += '/';
    }
    // the target folder (and its parents) is the caller's, links and all
    for (size_t p = 1; p <= root.size(); ++p) {
        if (p == root.size() || root[p] == '/') {
            const std::string part = root.substr(0, p);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
                set_detail("target folder '" + part + "': " + strerror(errno));
                return ZIP_EMKDIR;
            }
        }
    }
    Fd top(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.fd < 0) {
        set_detail("target folder '" + root + "': " + strerror(errno));
        return ZIP_EMKDIR;
    }
    const ssize_t total = zip_entries_total(zip);
    for (ssize_t i = 0; i < total; ++i) {
        std::string written;
        const int   rc = extract_entry(zip, (size_t) i, top.fd, root, written);
        zip_entry_close(zip);
        if (rc != 0) {
            return rc;
        }
        if (on_extract != nullptr && on_extract(written.c_str(), arg) < 0) {
            break;
        }
    }
    return 0;
}

int zip_extract(const char * zipname, const char * dir, zip_extract_file_cb on_extract, void * arg) {
    int          code = 0;
    zip_handle * z    = zip_openwitherror(zipname, 0, 'r', &code);
    if (z == nullptr) {
        return code;
    }
    const int rc = zip_archive_extract(z, dir, on_extract, arg);
    zip_close(z);
    return rc;
}

int zip_stream_extract(const char * stream, size_t size, const char * dir, zip_extract_file_cb on_extract, void * arg) {
    int          code = 0;
    zip_handle * z    = zip_stream_openwitherror(stream, size, 0, 'r', &code);
    if (z == nullptr) {
        return code;
    }
    const int rc = zip_archive_extract(z, dir, on_extract, arg);
    zip_stream_close(z);
    return rc;
}
