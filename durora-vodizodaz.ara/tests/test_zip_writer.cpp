// The zip writer and extractor against Python's zipfile
// (tests/reference/zip_archive_ref.py): archives written here are read back
// by zipfile (names, sizes, CRC-32s, bytes) and by this project's reader;
// archives zipfile made are extracted here byte for byte; deletion and
// appending keep the other entries' bytes; hostile archives are refused
// naming the entry, with nothing written outside the target folder.
#include "model_io/zip_writer.h"

#include "python_scripts.h"
#include "runtime_json.h"
#include "scratch_root.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace test_zip_writer {

namespace fs = std::filesystem;
using Bytes  = std::vector<uint8_t>;

const std::string kScript = std::string(DV_REFERENCE_DIR) + "/zip_archive_ref.py";

// The counter is shared by all tags and starts again at 0 in each process, so a first call with
// "write" gives zipw_write_0 and the next call gives _1 whatever its tag. A later run can meet the
// same name again, which is why old contents are removed before the folder is created.
std::string fresh_dir(const std::string & tag) {
    static int  n   = 0;
    std::string dir = runtime_test::scratch_root() + "/zipw_" + tag + "_" + std::to_string(n++);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A path that cannot be opened yields an empty vector, the same result as an empty file.
Bytes read_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string & path, const Bytes & b) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(b.data()), (std::streamsize) b.size());
}

Bytes text_of(const std::string & s) { return Bytes(s.begin(), s.end()); }

// Parsing with exceptions off turns bad output into a discarded value, so the failure shows the
// script's output instead of a thrown error. The checks here are non-fatal: after a failure the
// caller still receives whatever was parsed. The script's whole output has to be one JSON
// document.
nlohmann::json python(const std::vector<std::string> & args) {
    std::vector<std::string> argv = { kScript };
    argv.insert(argv.end(), args.begin(), args.end());
    const python_scripts::Run run = python_scripts::run(argv);
    EXPECT_EQ(run.status, 0) << run.out;
    nlohmann::json j = nlohmann::json::parse(run.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << run.out;
    return j;
}

// What zipfile reads from an archive: the entries in order.
nlohmann::json python_dump(const std::string & zip) {
    nlohmann::json j = python({ "dump", zip, zip + ".dump" });
    EXPECT_TRUE(j["bad"].is_null()) << "zipfile's testzip found a bad entry: " << j["bad"];
    return j["entries"];
}

// The bytes are copied out before the buffer is released, so the result does not depend on the
// handle. A failed read gives an empty vector, which then differs from any non-empty expected
// data.
Bytes reader_bytes(zip_handle * z, const std::string & name) {
    EXPECT_EQ(zip_entry_opencasesensitive(z, name.c_str()), 0) << name;
    void *  buf  = nullptr;
    size_t  size = 0;
    ssize_t n    = zip_entry_read(z, &buf, &size);
    Bytes   out;
    if (n >= 0 && buf != nullptr) {
        out.assign(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + size);
    }
    // The reader hands over a malloc'd buffer that the caller must free; when the read left it
    // null, free does nothing.
    free(buf);
    zip_entry_close(z);
    return out;
}

// A name ending in "/" stands for a folder and carries no data. With from_file set, the data goes
// through a file on disk and zip_entry_fwrite instead of zip_entry_write.
struct Entry {
    std::string name;
    Bytes       data;
    bool        from_file = false;
};

// The entries the writing tests put in an archive: empty, 5 MB (part
// random, part repeated), UTF-8 names, a folder, one taken from a file.
std::vector<Entry> sample_entries() {
    Bytes big(5 * 1024 * 1024);
    uint32_t x = 12345;
    for (size_t i = 0; i < big.size(); ++i) {
        // The multiplication wraps modulo 2^32 by the rules of unsigned arithmetic, so each run
        // produces the same bytes. The top byte is taken because the low bits of such a generator
        // repeat after short periods and would compress.
        x      = x * 1103515245u + 12345u;
        // The literal has seven characters, counting the space, so i % 7 stays clear of its
        // terminating zero. The second half starts at i = 2621440, where i % 7 is 3, and so begins
        // with "e".
        big[i] = i < big.size() / 2 ? (uint8_t) (x >> 24) : (uint8_t) ("repeat "[i % 7]);
    }
    std::string prose;
    for (int i = 0; i < 400; ++i) {
        prose += "line " + std::to_string(i) + " of the prose\n";
    }
    return {
        { "empty.bin", {} },
        { "big/five_mb.bin", big },
        { "ünï/名前.txt", text_of("grüße, 世界\n") },
        { "folder/", {} },
        { "notes/prose.txt", text_of(prose), true },
    };
}

// Adds the entries in order and stops at the first failure, leaving the handle for the caller to
// close. An entry without data is just opened and closed, which is how empty files and folders get
// in.
bool write_entries(zip_handle * z, const std::vector<Entry> & entries, const std::string & dir) {
    for (const Entry & e : entries) {
        if (zip_entry_open(z, e.name.c_str()) != 0) {
            return false;
        }
        int rc = 0;
        if (e.from_file) {
            // The same source path is reused for every entry taken from a file, so its contents
            // must have been consumed by the time another such entry is written.
            const std::string src = dir + "/source.txt";
            write_file(src, e.data);
            rc = zip_entry_fwrite(z, src.c_str());
        } else if (!e.data.empty()) {
            rc = zip_entry_write(z, e.data.data(), e.data.size());
        }
        if (rc != 0 || zip_entry_close(z) != 0) {
            return false;
        }
    }
    return true;
}

// Compares by position, so entries must be listed in archive order. The method is the ZIP number:
// 0 for stored, 8 for deflated. The size assertion guards the indexing below it, but it leaves
// only this function, and the calling test carries on.
void expect_python_reads(const std::string & zip, const std::vector<Entry> & entries, int method) {
    const nlohmann::json got = python_dump(zip);
    ASSERT_EQ(got.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].name);
        const Entry & e = entries[i];
        EXPECT_EQ(got[i]["name"].get<std::string>(), e.name);
        EXPECT_EQ(got[i]["size"].get<uint64_t>(), e.data.size());
        // crc32_z takes a size_t length. For an empty vector the pointer may be null, and zlib
        // then returns the initial value 0, which is also the CRC-32 of no bytes.
        EXPECT_EQ(got[i]["crc"].get<uint32_t>(), (uint32_t) crc32_z(0, e.data.data(), e.data.size()));
        EXPECT_EQ(got[i]["data_crc"], got[i]["crc"]);
        EXPECT_EQ(got[i]["is_dir"].get<bool>(), e.name.back() == '/');
        // Folders are exempt from the method check, but empty files are not: at level 6 even
        // empty.bin has to be marked 8.
        if (e.name.back() != '/') {
            EXPECT_EQ(got[i]["method"].get<int>(), method);
        }
        // Compared inside EXPECT_TRUE so that a mismatch in the 5 MB entry does not print both
        // vectors.
        EXPECT_TRUE(read_file(got[i]["file"].get<std::string>()) == e.data);
    }
}

TEST(ZipWriter, ArchivesReadBackByZipfileAndTheReader) {
    const std::vector<Entry> entries = sample_entries();
    for (int level : { 0, 6 }) {
        SCOPED_TRACE("level " + std::to_string(level));
        const std::string dir = fresh_dir("write");
        const std::string zip = dir + "/out.zip";
        zip_handle *      z   = zip_open(zip.c_str(), level, 'w');
        ASSERT_NE(z, nullptr);
        ASSERT_TRUE(write_entries(z, entries, dir));
        // Counted while the archive is still open: all five entries, the empty one and the folder
        // included.
        EXPECT_EQ(zip_entries_total(z), (ssize_t) entries.size());
        zip_close(z);
        expect_python_reads(zip, entries, level == 0 ? 0 : 8);

        zip_handle * r = zip_open(zip.c_str(), 0, 'r');
        ASSERT_NE(r, nullptr);
        for (const Entry & e : entries) {
            if (e.name.back() != '/') {
                EXPECT_TRUE(reader_bytes(r, e.name) == e.data) << e.name;
            }
        }
        zip_close(r);
    }
}

TEST(ZipWriter, MemoryArchiveCopiedOutReadsInZipfile) {
    const std::vector<Entry> entries = sample_entries();
    const std::string        dir     = fresh_dir("stream");
    zip_handle *             z       = zip_stream_open(nullptr, 0, 9, 'w');
    ASSERT_NE(z, nullptr);
    ASSERT_TRUE(write_entries(z, entries, dir));
    void *        buf  = nullptr;
    size_t        size = 0;
    // The copy must be taken before the handle is closed. The buffer belongs to the caller, stays
    // valid after the close and is released with free.
    const ssize_t n    = zip_stream_copy(z, &buf, &size);
    zip_stream_close(z);
    ASSERT_GT(n, 0);
    write_file(dir + "/copy.zip", Bytes(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + size));
    free(buf);
    expect_python_reads(dir + "/copy.zip", entries, 8);
}

TEST(ZipWriter, ReplacesTheTargetOnlyWhenClosed) {
    const std::string dir = fresh_dir("atomic");
    const std::string zip = dir + "/a.zip";
    write_file(zip, text_of("the old file"));
    zip_handle * z = zip_open(zip.c_str(), 6, 'w');
    ASSERT_NE(z, nullptr);
    ASSERT_EQ(zip_entry_open(z, "x.txt"), 0);
    ASSERT_EQ(zip_entry_write(z, "abc", 3), 0);
    ASSERT_EQ(zip_entry_close(z), 0);
    // The entry is finished by now, yet the old contents must still be readable under the target
    // name; the new archive takes its place at zip_close.
    EXPECT_TRUE(read_file(zip) == text_of("the old file"));
    zip_close(z);
    // Counted before python_dump runs, because that call passes the script an output path in this
    // same folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
        << "a temporary file was left beside the archive";
    EXPECT_EQ(python_dump(zip)[0]["name"], "x.txt");
}

// The folder is declared before the manifest and so exists when the script is asked to fill it.
// file() reads through a const JSON object, where a missing key is not inserted, so the key must
// be present in the manifest.
struct Fixtures {
    std::string    dir;
    nlohmann::json manifest;
    Fixtures() : dir(fresh_dir("python")) { manifest = python({ "make", dir }); }
    std::string file(const char * key) const { return manifest["files"][key].get<std::string>(); }
};

// Built on first use, inside a running test, so a failure of the script is reported there. Later
// calls share the same folder and manifest, which tests must treat as read-only.
const Fixtures & fixtures() {
    static Fixtures f;
    return f;
}

// Copies each path into the vector passed as arg. Returning 0 lets the extraction go on; a
// negative value would stop it.
int count_paths(const char * path, void * arg) {
    static_cast<std::vector<std::string> *>(arg)->push_back(path);
    return 0;
}

void expect_extracted(const std::string & target) {
    for (const auto & e : fixtures().manifest["expected"]) {
        std::string name = e["name"].get<std::string>();
        // rfind with position 0 tests the start of the name alone: "./a.txt" becomes "a.txt",
        // while "b/./a.txt" is left as it is.
        if (name.rfind("./", 0) == 0) {
            name = name.substr(2);  // a "." component is dropped
        }
        SCOPED_TRACE(name);
        const std::string path = target + "/" + name;
        if (e["is_dir"].get<bool>()) {
            EXPECT_TRUE(fs::is_directory(path));
        } else {
            EXPECT_TRUE(read_file(path) == read_file(e["file"].get<std::string>()));
        }
    }
}

TEST(ZipExtract, PythonArchiveFromFileAndMemory) {
    const std::string good = fixtures().file("good");
    const std::string t1   = fresh_dir("extract") + "/target";
    std::vector<std::string> seen;
    ASSERT_EQ(zip_extract(good.c_str(), t1.c_str(), count_paths, &seen), 0) << zip_error_detail();
    expect_extracted(t1);
    EXPECT_EQ(seen.size(), fixtures().manifest["expected"].size());

    const Bytes       bytes = read_file(good);
    const std::string t2    = fresh_dir("extract_mem");
    ASSERT_EQ(zip_stream_extract(reinterpret_cast<const char *>(bytes.data()), bytes.size(), t2.c_str(), nullptr,
                                 nullptr),
              0)
        << zip_error_detail();
    expect_extracted(t2);

    // a negative answer from the callback stops after the first entry
    const std::string t3 = fresh_dir("extract_stop");
    // Stopping from the callback is not an error, so the result is still 0. The callback comes
    // after the entry is written: top.txt exists, while nothing under sub was reached.
    ASSERT_EQ(zip_extract(good.c_str(), t3.c_str(), [](const char *, void *) { return -1; }, nullptr), 0);
    EXPECT_TRUE(fs::exists(t3 + "/top.txt"));
    EXPECT_FALSE(fs::exists(t3 + "/sub"));
}

TEST(ZipExtract, EntryFreadReplacesAFile) {
    const std::string dir = fresh_dir("fread");
    const std::string out = dir + "/nested.bin";
    write_file(out, text_of("older and different"));
    zip_handle * z = zip_open(fixtures().file("good").c_str(), 0, 'r');
    ASSERT_NE(z, nullptr);
    ASSERT_EQ(zip_entry_open(z, "sub/dir/nested.bin"), 0);
    EXPECT_EQ(zip_entry_fread(z, out.c_str()), 0) << zip_error_detail();
    zip_entry_close(z);
    ASSERT_EQ(zip_entry_open(z, "folder/"), 0);
    // Reading a folder entry into a file is refused with -17. The count at the end also proves
    // that no file "f" was created.
    EXPECT_EQ(zip_entry_fread(z, (dir + "/f").c_str()), -17);
    zip_close(z);
    // Index 1 relies on the manifest listing sub/dir/nested.bin second.
    EXPECT_TRUE(read_file(out) == read_file(fixtures().manifest["expected"][1]["file"].get<std::string>()));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(ZipEdit, DeleteTwoAndAppendKeepTheOthers) {
    const std::string dir = fresh_dir("delete");
    const std::string zip = dir + "/d.zip";
    std::vector<Entry> entries;
    for (int i = 0; i < 5; ++i) {
        std::string body;
        for (int k = 0; k < 300 * (i + 1); ++k) {
            // Each body has its own length and letter step, so mixed-up entries cannot compare
            // equal. For i = 1 it is 600 letters starting "a", "e", "i", because k * 4 gives 0, 4,
            // 8.
            body += (char) ('a' + (k * (i + 3)) % 26);
        }
        entries.push_back({ "dir\\e" + std::to_string(i) + ".txt", text_of(body) });
    }
    zip_handle * z = zip_open(zip.c_str(), 6, 'w');
    ASSERT_NE(z, nullptr);
    ASSERT_TRUE(write_entries(z, entries, dir));
    zip_close(z);
    for (Entry & e : entries) {
        e.name.replace(3, 1, "/");  // stored with the backslash as "/"
    }

    z = zip_open(zip.c_str(), 0, 'd');
    ASSERT_NE(z, nullptr) << zip_error_detail();
    char   e1[] = "dir/e1.txt", e3[] = "dir\\e3.txt", missing[] = "dir/none.txt";
    char * names[] = { e1, e3, missing };
    // The backslash spelling matches the name stored with "/", and the name that is not in the
    // archive is skipped without failing the call, so three names give 2 deletions.
    EXPECT_EQ(zip_entries_delete(z, names, 3), 2);
    EXPECT_EQ(zip_entries_total(z), 3);
    zip_close(z);
    std::vector<Entry> kept = { entries[0], entries[2], entries[4] };
    expect_python_reads(zip, kept, 8);

    z = zip_open(zip.c_str(), 0, 'a');
    ASSERT_NE(z, nullptr) << zip_error_detail();
    Entry added = { "added.bin", text_of("appended later") };
    ASSERT_TRUE(write_entries(z, { added }, dir));
    zip_close(z);
    kept.push_back(added);
    // level 0 stores the appended entry
    const nlohmann::json got = python_dump(zip);
    // The methods are now mixed, three deflated entries and one stored, so the helper that expects
    // a single method cannot be used. This check also guards got[3].
    ASSERT_EQ(got.size(), kept.size());
    EXPECT_EQ(got[3]["method"], 0);
    zip_handle * r = zip_open(zip.c_str(), 0, 'r');
    ASSERT_NE(r, nullptr);
    for (const Entry & e : kept) {
        EXPECT_TRUE(reader_bytes(r, e.name) == e.data) << e.name;
    }
    zip_close(r);
}

TEST(ZipWriter, Refusals) {
    const std::string dir = fresh_dir("refuse");
    const std::string src = dir + "/a.txt";
    write_file(src, text_of("a"));
    const std::string missing = dir + "/missing.txt";
    const char *      good[]  = { src.c_str() };
    const char *      bad[]   = { src.c_str(), missing.c_str() };
    const char *      null[]  = { nullptr };
    EXPECT_EQ(zip_create("", good, 1), -22);
    EXPECT_EQ(zip_create((dir + "/n.zip").c_str(), null, 1), -2);
    // The readable file comes first, so the failure happens after one source could already be
    // added, and the partial archive must still be gone.
    EXPECT_EQ(zip_create((dir + "/m.zip").c_str(), bad, 2), -19);
    EXPECT_NE(std::string(zip_error_detail()).find(missing), std::string::npos) << zip_error_detail();
    EXPECT_FALSE(fs::exists(dir + "/m.zip")) << "a failed zip_create left an archive";
    EXPECT_EQ(zip_create((dir + "/no/such/folder/x.zip").c_str(), good, 1), -1);
    ASSERT_EQ(zip_create((dir + "/c.zip").c_str(), good, 1), 0);
    // The entry is stored under the file's own name, without the folders of its source path.
    EXPECT_EQ(python_dump(dir + "/c.zip")[0]["name"], "a.txt");

    zip_handle * w = zip_open((dir + "/w.zip").c_str(), 6, 'w');
    ASSERT_NE(w, nullptr);
    // No entry is open yet, which gives -3; a call that does not fit the handle's mode gives -4.
    EXPECT_EQ(zip_entry_write(w, "x", 1), -3);
    EXPECT_EQ(zip_entry_openbyindex(w, 0), -4);
    EXPECT_EQ(zip_entry_open(w, ""), -2);
    char   one[]   = "a.txt";
    char * names[] = { one };
    EXPECT_EQ(zip_entries_delete(w, names, 1), -4);
    zip_close(w);
    zip_handle * r = zip_open((dir + "/c.zip").c_str(), 0, 'r');
    // No entry is open here either, but the mode is judged first, so the answer is -4 and not -3.
    EXPECT_EQ(zip_entry_write(r, "x", 1), -4);
    zip_close(r);
    int code = 0;
    EXPECT_EQ(zip_stream_openwitherror("x", 1, 0, 'w', &code), nullptr);
    EXPECT_EQ(code, -4);
    // Append mode does not create an archive: a missing file fails with -30, the same code a
    // truncated central directory gives in the extraction test.
    EXPECT_EQ(zip_openwitherror((dir + "/missing.zip").c_str(), 0, 'a', &code), nullptr);
    EXPECT_EQ(code, -30);
}

TEST(ZipExtract, HostileArchivesAreRefusedNamingTheEntry) {
    struct Case {
        const char * key;
        int          code;
    };
    // The order must match the manifest's "hostile" list, since the two are walked by index. A new
    // case has to be added in both places.
    const std::vector<Case> cases = {
        { "dotdot", -2 },    { "dotdot_deep", -2 }, { "absolute", -2 }, { "link_out", -24 },
        { "link_abs", -24 }, { "link_through", -24 }, { "size_lies", -19 }, { "crc_bad", -19 },
        { "truncated_cd", -30 },
    };
    const nlohmann::json & hostile = fixtures().manifest["hostile"];
    ASSERT_EQ(hostile.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case & c = cases[i];
        ASSERT_EQ(hostile[i]["key"], c.key);
        const std::string entry = hostile[i]["entry"].get<std::string>();
        const std::string zip   = fixtures().file(c.key);
        const Bytes       bytes = read_file(zip);
        for (bool memory : { false, true }) {
            SCOPED_TRACE(std::string(c.key) + (memory ? " from memory" : " from the file"));
            const std::string sandbox = fresh_dir("hostile");
            // The target is a child of a fresh sandbox, so an entry that climbs one level with
            // ".." would land in the sandbox and change the count below.
            const std::string target  = sandbox + "/target";
            const int rc = memory ? zip_stream_extract(reinterpret_cast<const char *>(bytes.data()), bytes.size(),
                                                       target.c_str(), nullptr, nullptr)
                                  : zip_extract(zip.c_str(), target.c_str(), nullptr, nullptr);
            EXPECT_EQ(rc, c.code);
            EXPECT_NE(std::string(zip_error_detail()).find(entry), std::string::npos)
                << zip_error_detail() << " does not name " << entry;
            // nothing beside the target, nothing at the absolute name, no
            // damaged or temporary file inside it
            EXPECT_EQ(std::distance(fs::directory_iterator(sandbox), fs::directory_iterator()),
                      fs::exists(target) ? 1 : 0);
            EXPECT_FALSE(fs::exists(fixtures().dir + "/absolute_escape.txt"));
            // A refusal may come before the target is created, so its absence is accepted. Entries
            // preceding the bad one may remain, and the names allowed below are those. The
            // iterator does not follow folder symlinks by default.
            if (fs::exists(target)) {
                for (const auto & f : fs::recursive_directory_iterator(target)) {
                    const std::string n = f.path().filename().string();
                    EXPECT_TRUE(n == "first.txt" || n == "real" || n == "keep.txt" || n == "inner") << n;
                }
            }
        }
    }
}

}  // namespace test_zip_writer
