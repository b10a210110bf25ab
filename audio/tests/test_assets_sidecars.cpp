// Embedded sidecar files and model directories: GGUF files written by the
// shared test GGUF builder in the text and binary forms, with and without an
// embedded spec; the private cache (reuse without writes, a new directory
// for a touched file, refusal of a cache others can enter, links replaced
// rather than followed); the directory GGUF lookups. Each test runs with a
// fresh TMPDIR, so the cache starts empty.
#include "framework/assets/gguf_sidecars.h"

#include "audio_test_util.h"
#include "gguf_builder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace test_assets_sidecars {

using namespace engine::assets;
using audio_test::error_message;
namespace fs = std::filesystem;
using gguf_test_files::GgufBuilder;

namespace {

// Points TMPDIR at a directory of the test's own, which is where fs::temp_directory_path, and with
// it the cache, looks on POSIX. TMPDIR belongs to the whole process, so TearDown has to put it
// back for the tests that follow.
class Sidecars : public ::testing::Test {
protected:
    void SetUp() override {
        const char * old = std::getenv("TMPDIR");
        // Copied into a string at once, because the pointer from getenv may become invalid when
        // setenv changes the variable.
        old_tmp_ = old ? old : "";
        // Kept apart from the text, since a variable set to nothing and a variable not set at all
        // must be restored differently.
        had_tmp_ = old != nullptr;
        // The mode is set in a separate step because create_directories applies the process umask.
        fs::create_directories(dir_ / "tmp");
        ::chmod((dir_ / "tmp").c_str(), 0700);
        ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    }
    void TearDown() override {
        if (had_tmp_) {
            ::setenv("TMPDIR", old_tmp_.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

    // Fills a builder through the callback and writes it below the scratch directory. Missing
    // parent folders are created, so a name may contain subfolders such as "packed/weights.gguf".
    fs::path write(const std::string & name, const std::function<void(GgufBuilder &)> & fill) {
        GgufBuilder b;
        fill(b);
        const fs::path p = dir_ / name;
        fs::create_directories(p.parent_path());
        EXPECT_TRUE(b.write(p.string()));
        return p;
    }

    // Text form: two parallel string arrays, with one content for each name.
    fs::path text_form(const std::string & name, const std::vector<std::string> & names,
                       const std::vector<std::string> & contents) {
        return write(name, [&](GgufBuilder & b) {
            b.set_arr_str("pemrik.embedded_files.names", names).set_arr_str("pemrik.embedded_files.contents", contents);
        });
    }

    // Binary form: all contents joined in one byte array. Sidecar i covers the bytes from
    // offsets[i] up to but not including offsets[i + 1], so there must be one more offset than
    // there are names.
    fs::path binary_form(const std::string & name, const std::vector<std::string> & names,
                         const std::vector<uint64_t> & offsets, const std::vector<uint8_t> & data) {
        return write(name, [&](GgufBuilder & b) {
            b.set_arr_str("pemrik.embedded_files.names", names)
                .set_arr("pemrik.embedded_files.offsets", GGUF_TYPE_UINT64, offsets.data(), offsets.size())
                .set_arr_u8("pemrik.embedded_files.data", data);
        });
    }

    audio_test::ScratchDir dir_;
    std::string old_tmp_;
    bool had_tmp_ = false;
};

}  // namespace

TEST_F(Sidecars, ListingBothForms) {
    // "a/../b.json" has to come back as "b.json": names are normalised, not merely checked.
    const fs::path text = text_form("t.gguf", {"config.json", "a/../b.json", "sub/x.txt"}, {"{}", "B", "X"});
    EXPECT_EQ(gguf_embedded_sidecar_names(text), (std::vector<std::string>{"config.json", "b.json", "sub/x.txt"}));
    EXPECT_TRUE(gguf_has_embedded_sidecars(text));

    // With offsets 0, 3, 3 the first file gets all three bytes and the second gets none. Equal
    // neighbouring offsets are a valid empty file, not an error.
    const fs::path bin = binary_form("b.gguf", {"w.bin", "empty"}, {0, 3, 3}, {1, 2, 3});
    EXPECT_EQ(gguf_embedded_sidecar_names(bin), (std::vector<std::string>{"w.bin", "empty"}));
    const fs::path cache = materialize_gguf_sidecars(bin);
    EXPECT_EQ(audio_test::read_bytes(cache / "w.bin"), std::string("\x01\x02\x03", 3));
    EXPECT_EQ(audio_test::read_bytes(cache / "empty"), "");

    const fs::path none = write("none.gguf", [](GgufBuilder & b) { b.set_str("general.name", "x"); });
    EXPECT_FALSE(gguf_has_embedded_sidecars(none));
    // This message carries the canonical path, while the listing below reports a missing file by
    // the path it was given.
    EXPECT_EQ(error_message([&] { materialize_gguf_sidecars(none); }),
              "GGUF does not contain embedded model sidecars: " + fs::weakly_canonical(none).string());
    EXPECT_EQ(error_message([&] { gguf_embedded_sidecar_names(dir_ / "missing.gguf"); }),
              "failed to read GGUF metadata: " + (dir_ / "missing.gguf").string());
}

TEST_F(Sidecars, MalformedMetadata) {
    // Each file has one defect, and listing the names is already enough to have it refused, before
    // anything is unpacked.
    struct Case {
        const char * name;
        std::function<void(GgufBuilder &)> fill;
        const char * message;
    } cases[] = {
        {"contents plus offsets needs data",
         [](GgufBuilder & b) {
             // The text contents are complete, but the offsets key makes this the binary form, and
             // that form is broken without its data.
             const uint64_t offs[] = {0, 1};
             b.set_arr_str("pemrik.embedded_files.names", {"a"})
                 .set_arr_str("pemrik.embedded_files.contents", {"x"})
                 .set_arr("pemrik.embedded_files.offsets", GGUF_TYPE_UINT64, offs, 2);
         },
         "GGUF embedded binary sidecar metadata is invalid"},
        {"offset count", [](GgufBuilder & b) {
             // One name needs two offsets, a start and an end.
             const uint64_t offs[] = {0};
             b.set_arr_str("pemrik.embedded_files.names", {"a"})
                 .set_arr("pemrik.embedded_files.offsets", GGUF_TYPE_UINT64, offs, 1)
                 .set_arr_u8("pemrik.embedded_files.data", {1});
         }, "GGUF embedded binary sidecar metadata is invalid"},
        {"text count", [](GgufBuilder & b) {
             // Two names but one content: the arrays must have equal length.
             b.set_arr_str("pemrik.embedded_files.names", {"a", "b"}).set_arr_str("pemrik.embedded_files.contents", {"x"});
         }, "GGUF embedded sidecar metadata is invalid"},
        {"text names only", [](GgufBuilder & b) { b.set_arr_str("pemrik.embedded_files.names", {"a"}); },
         "GGUF embedded sidecar metadata is invalid"},
        {"parent escape", [](GgufBuilder & b) {
             b.set_arr_str("pemrik.embedded_files.names", {"../x"}).set_arr_str("pemrik.embedded_files.contents", {"x"});
         }, "GGUF contains an unsafe embedded sidecar name: ../x"},
        {"absolute", [](GgufBuilder & b) {
             b.set_arr_str("pemrik.embedded_files.names", {"/etc/x"}).set_arr_str("pemrik.embedded_files.contents", {"x"});
         }, "GGUF contains an unsafe embedded sidecar name: /etc/x"},
        {"empty name", [](GgufBuilder & b) {
             b.set_arr_str("pemrik.embedded_files.names", {""}).set_arr_str("pemrik.embedded_files.contents", {"x"});
         }, "GGUF contains an unsafe embedded sidecar name: "},
        {"escape after normalising", [](GgufBuilder & b) {
             // Starts inside the directory, but normalises to "../x". A test of the first
             // component alone would let it through.
             b.set_arr_str("pemrik.embedded_files.names", {"a/../../x"}).set_arr_str("pemrik.embedded_files.contents", {"x"});
         }, "GGUF contains an unsafe embedded sidecar name: a/../../x"},
        {"range order", [](GgufBuilder & b) {
             // Neither offset exceeds the two data bytes, yet the range ends before it starts.
             const uint64_t offs[] = {2, 1};
             b.set_arr_str("pemrik.embedded_files.names", {"a"})
                 .set_arr("pemrik.embedded_files.offsets", GGUF_TYPE_UINT64, offs, 2)
                 .set_arr_u8("pemrik.embedded_files.data", {1, 2});
         }, "GGUF embedded sidecar byte range is invalid"},
        {"range beyond data", [](GgufBuilder & b) {
             // The end offset 3 lies beyond the two bytes of data.
             const uint64_t offs[] = {0, 3};
             b.set_arr_str("pemrik.embedded_files.names", {"a"})
                 .set_arr("pemrik.embedded_files.offsets", GGUF_TYPE_UINT64, offs, 2)
                 .set_arr_u8("pemrik.embedded_files.data", {1, 2});
         }, "GGUF embedded sidecar byte range is invalid"},
    };
    int i = 0;
    for (const Case & c : cases) {
        // The counter gives each case a file of its own, so no case reads what an earlier one
        // left.
        const fs::path p = write("bad" + std::to_string(i++) + ".gguf", c.fill);
        EXPECT_EQ(error_message([&] { gguf_embedded_sidecar_names(p); }), c.message) << c.name;
    }
    // A name that normalises to "." passes the check and then fails when
    // its target, the cache directory itself, is opened for writing.
    const fs::path dot = text_form("dot.gguf", {"."}, {"x"});
    EXPECT_EQ(gguf_embedded_sidecar_names(dot), std::vector<std::string>{"."});
    // Only the start of the message is compared, since the rest depends on the cache path.
    EXPECT_NE(error_message([&] { materialize_gguf_sidecars(dot); }).find("failed to materialize GGUF sidecar: "),
              std::string::npos);
}

TEST_F(Sidecars, EmbeddedSpec) {
    // The embedded spec is made of three keys, version, family and json, and they are valid only
    // together.
    const fs::path ok = write("ok.gguf", [](GgufBuilder & b) {
        b.set_u32("pemrik.model_spec.version", 1).set_str("pemrik.model_spec.family", "f").set_str(
            "pemrik.model_spec.json", "{\"family\":\"f\"}");
    });
    const auto spec = read_gguf_embedded_model_spec(ok);
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->family, "f");
    EXPECT_EQ(spec->json, "{\"family\":\"f\"}");
    // With none of the keys present there is simply no spec, which is an empty optional and not an
    // error.
    EXPECT_FALSE(read_gguf_embedded_model_spec(text_form("n.gguf", {"a"}, {"b"})).has_value());
    struct Case {
        const char * name;
        std::function<void(GgufBuilder &)> fill;
        const char * message;
    } cases[] = {
        {"version 2", [](GgufBuilder & b) {
             b.set_u32("pemrik.model_spec.version", 2).set_str("pemrik.model_spec.family", "f").set_str("pemrik.model_spec.json", "{}");
         }, "unsupported GGUF embedded model spec version: 2"},
        {"family only", [](GgufBuilder & b) { b.set_str("pemrik.model_spec.family", "f"); },
         "GGUF embedded model spec metadata is invalid"},
        {"version type", [](GgufBuilder & b) {
             // The number is right but stored as a signed integer; the version must be an unsigned
             // 32-bit value, so this counts as invalid metadata.
             b.set_i32("pemrik.model_spec.version", 1).set_str("pemrik.model_spec.family", "f").set_str("pemrik.model_spec.json", "{}");
         }, "GGUF embedded model spec metadata is invalid"},
        {"empty json", [](GgufBuilder & b) {
             // The key is there with the right type but holds no text, which has its own message.
             b.set_u32("pemrik.model_spec.version", 1).set_str("pemrik.model_spec.family", "f").set_str("pemrik.model_spec.json", "");
         }, "GGUF embedded model spec is empty"},
    };
    int i = 0;
    for (const Case & c : cases) {
        const fs::path p = write("spec" + std::to_string(i++) + ".gguf", c.fill);
        EXPECT_EQ(error_message([&] { read_gguf_embedded_model_spec(p); }), c.message) << c.name;
    }
}

TEST_F(Sidecars, CacheReusedUntilTouched) {
    // The same name appears twice, and both entries unpack to one file.
    const fs::path g = text_form("m.gguf", {"config.json", "sub/tok.txt", "dup", "dup"}, {"{}", "tok", "one", "two"});
    const fs::path cache = materialize_gguf_sidecars(g);
    EXPECT_EQ(cache.parent_path(), fs::temp_directory_path() / "pemrik-gguf");
    EXPECT_EQ(audio_test::read_bytes(cache / "sub/tok.txt"), "tok");
    // The entries are written in order, so the later one wins.
    EXPECT_EQ(audio_test::read_bytes(cache / "dup"), "two");
    struct stat st {};
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    // The mask keeps the nine permission bits and drops the file type, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Remembered so that the last check on times can show that unpacking the second file left the
    // first one's directory alone.
    const auto before = fs::last_write_time(cache / "config.json");
    // Time has to pass, or a rewrite could land on the same timestamp and look like no write at
    // all.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // "dup" would be rewritten each time (two contents, one name); drop it.
    const fs::path g2 = text_form("m2.gguf", {"config.json", "sub/tok.txt"}, {"{}", "tok"});
    const fs::path c2 = materialize_gguf_sidecars(g2);
    const auto t1 = fs::last_write_time(c2 / "config.json");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The same directory with an unchanged modification time means the files were found to be
    // right and were not written again.
    EXPECT_EQ(materialize_gguf_sidecars(g2), c2);
    EXPECT_EQ(fs::last_write_time(c2 / "config.json"), t1);
    EXPECT_EQ(fs::last_write_time(cache / "config.json"), before);

    // A file changed by hand in the cache is put back.
    audio_test::write_bytes(c2 / "config.json", "tampered");
    // The tampered file exists under the right name, so only a comparison of its contents can
    // reveal that it must be restored.
    materialize_gguf_sidecars(g2);
    EXPECT_EQ(audio_test::read_bytes(c2 / "config.json"), "{}");

    // The embedded contents stay the same; the modification time alone must lead to another
    // directory. Moving it by five seconds makes the change visible even with coarse file
    // timestamps.
    fs::last_write_time(g2, fs::last_write_time(g2) + std::chrono::seconds(5));
    const fs::path c3 = materialize_gguf_sidecars(g2);
    EXPECT_NE(c3, c2);
    EXPECT_EQ(audio_test::read_bytes(c3 / "sub/tok.txt"), "tok");
}

TEST_F(Sidecars, CacheIsPrivateAndNeverFollowsLinks) {
    const fs::path g = text_form("m.gguf", {"config.json"}, {"{}"});
    const fs::path root = fs::temp_directory_path() / "pemrik-gguf";
    // The root is made here in advance, so that it already exists with open permissions when the
    // cache is first used.
    fs::create_directories(root);
    ::chmod(root.c_str(), 0777);
    EXPECT_EQ(error_message([&] { materialize_gguf_sidecars(g); }),
              "GGUF sidecar cache directory is not private to this user: " + root.string());
    ::chmod(root.c_str(), 0700);

    // A link planted where a sidecar goes is replaced, its target untouched.
    const fs::path cache = materialize_gguf_sidecars(g);
    const fs::path victim = dir_ / "victim.txt";
    audio_test::write_bytes(victim, "keep");
    // The real file has to go first, as a link cannot be created under a name that is taken.
    fs::remove(cache / "config.json");
    fs::create_symlink(victim, cache / "config.json");
    materialize_gguf_sidecars(g);
    EXPECT_FALSE(fs::is_symlink(cache / "config.json"));
    EXPECT_EQ(audio_test::read_bytes(cache / "config.json"), "{}");
    // The two texts differ, so a write that went through the link would show up here.
    EXPECT_EQ(audio_test::read_bytes(victim), "keep");

    // The cache root itself must not be a link.
    fs::remove_all(root);
    fs::create_directories(dir_ / "elsewhere");
    ::chmod((dir_ / "elsewhere").c_str(), 0700);
    // The target is private itself, so the refusal can only come from the root being a link.
    fs::create_directory_symlink(dir_ / "elsewhere", root);
    EXPECT_NE(error_message([&] { materialize_gguf_sidecars(g); }).find("not private to this user"),
              std::string::npos);
}

TEST_F(Sidecars, DirectoryRecordsItsKey) {
    const fs::path g = text_form("m.gguf", {"config.json"}, {"{}"});
    const fs::path cache = materialize_gguf_sidecars(g);
    // Another key recorded for this hash: the directory is not reused.
    audio_test::write_bytes(fs::path(cache.string() + ".key"), "some other file:1:2");
    // The key file lies beside the directory and names the GGUF file it was made from. With a
    // foreign key in it, the directory counts as belonging to another file, as if two files had
    // the same hash.
    const fs::path other = materialize_gguf_sidecars(g);
    EXPECT_NE(other, cache);
    // The next candidate is the same name with a counter, so "-1" follows the plain one.
    EXPECT_EQ(other.string(), cache.string() + "-1");
    EXPECT_EQ(audio_test::read_bytes(other / "config.json"), "{}");
}

TEST_F(Sidecars, DirectoryGguf) {
    fs::create_directories(dir_ / "two");
    audio_test::write_bytes(dir_ / "two/a.gguf", "x");
    audio_test::write_bytes(dir_ / "two/b.GGUF", "x");
    audio_test::write_bytes(dir_ / "two/notes.gguf.txt", "x");
    // The extension is matched without regard to case, and it must be the last one: notes.gguf.txt
    // ends in .txt and is left out.
    EXPECT_EQ(directory_gguf_files(dir_ / "two"), (std::vector<fs::path>{dir_ / "two/a.gguf", dir_ / "two/b.GGUF"}));
    // Two files and neither is called model.gguf, so there is no clear choice and none is made.
    EXPECT_FALSE(find_directory_gguf(dir_ / "two").has_value());
    audio_test::write_bytes(dir_ / "two/model.gguf", "x");
    // Among several files the name model.gguf decides.
    EXPECT_EQ(find_directory_gguf(dir_ / "two"), dir_ / "two/model.gguf");
    fs::create_directories(dir_ / "upper");
    audio_test::write_bytes(dir_ / "upper/MODEL.GGUF", "x");
    // The path comes back in the spelling found on disk.
    EXPECT_EQ(find_directory_gguf(dir_ / "upper"), dir_ / "upper/MODEL.GGUF");
    // A path that is a file, like one that does not exist, gives an empty list and no exception.
    EXPECT_TRUE(directory_gguf_files(dir_ / "upper/MODEL.GGUF").empty());
    EXPECT_TRUE(directory_gguf_files(dir_ / "missing").empty());
}

TEST_F(Sidecars, PrepareModelDirectory) {
    // The results are canonical paths, so the expected ones must be too; the temporary directory
    // may itself be reached through a link.
    const fs::path root = fs::weakly_canonical(dir_.path());
    fs::create_directories(dir_ / "st");
    audio_test::write_bytes(dir_ / "st/model.safetensors", "x");
    fs::create_directories(dir_ / "plain");
    const fs::path bare = write("bare/model.gguf", [](GgufBuilder & b) { b.set_str("general.name", "x"); });
    const fs::path packed = text_form("packed/weights.gguf", {"config.json"}, {"{}"});
    struct Case {
        const char * name;
        fs::path model_path;
        fs::path directory;  // empty: the sidecar cache
        std::optional<fs::path> gguf;
    } cases[] = {
        {"safetensors file", dir_ / "st/model.safetensors", root / "st", std::nullopt},
        {"directory without gguf", dir_ / "plain", root / "plain", std::nullopt},
        {"directory with bare gguf", dir_ / "bare", root / "bare", root / "bare/model.gguf"},
        {"bare gguf file", bare, root / "bare", root / "bare/model.gguf"},
        {"directory with packed gguf", dir_ / "packed", {}, root / "packed/weights.gguf"},
        {"packed gguf file", packed, {}, root / "packed/weights.gguf"},
    };
    for (const Case & c : cases) {
        // The preferred name is model.gguf, yet the packed directory holds only weights.gguf,
        // which is still found because it is the sole GGUF there.
        const PreparedModelDirectory got = prepare_model_directory(c.model_path, "model.gguf");
        // The name of a cache directory depends on the file and cannot be written in the table.
        // Its parent and an unpacked file are checked instead.
        if (c.directory.empty()) {
            EXPECT_EQ(got.directory.parent_path(), fs::weakly_canonical(fs::temp_directory_path() / "pemrik-gguf"))
                << c.name;
            EXPECT_EQ(audio_test::read_bytes(got.directory / "config.json"), "{}") << c.name;
        } else {
            EXPECT_EQ(got.directory, c.directory) << c.name;
        }
        EXPECT_EQ(got.gguf, c.gguf) << c.name;
    }
    EXPECT_EQ(error_message([&] { prepare_model_directory(dir_ / "nope", "model.gguf"); }),
              "model path does not exist: " + (dir_ / "nope").string());
}

// A package reads as the folder it was made from: its files' folder (the
// cache, or its own folder when it embeds none) and the name its one
// weight file had there; anything that is no package of the converter is
// no folder view at all.
TEST_F(Sidecars, PackageFolder) {
    const fs::path root = fs::weakly_canonical(dir_.path());
    // Builds what marks a package: the architecture name and the list of weight files it was made
    // from. The flag adds one embedded file, which decides whether the package is unpacked into
    // the cache.
    const auto package = [&](const std::string & name, const std::vector<std::string> & sources, bool files) {
        return write(name, [&](GgufBuilder & b) {
            b.set_str("general.architecture", "pemrik").set_arr_str("pemrik.tensor_sources.paths", sources);
            if (files) {
                b.set_arr_str("pemrik.embedded_files.names", {"m_config.json"})
                    .set_arr_str("pemrik.embedded_files.contents", {"{}"});
            }
        });
    };
    // Each package lies in a folder of its own, so the directory in a result shows which package
    // it came from.
    const fs::path with_files = package("a/with-files.gguf", {"m.safetensors"}, true);
    const fs::path bare = package("b/bare.gguf", {"silero_vad_16k.safetensors"}, false);
    const fs::path several = package("c/several.gguf", {"enc.safetensors", "dec.safetensors"}, false);
    const fs::path outside = package("d/outside.gguf", {"/abs/w.safetensors"}, false);
    const fs::path escaping = package("e/escaping.gguf", {"../w.safetensors"}, false);
    // A valid GGUF file with another architecture and no source list.
    const fs::path other = write("f/other.gguf", [](GgufBuilder & b) { b.set_str("general.architecture", "rodiv"); });
    const fs::path text = dir_ / "g/text.gguf";
    fs::create_directories(text.parent_path());
    audio_test::write_bytes(text, "not a gguf file");

    const auto got = open_package_folder(with_files);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->gguf, root / "a/with-files.gguf");
    // With a single source the view takes on that file's name.
    EXPECT_EQ(got->weight_file, "m.safetensors");
    EXPECT_EQ(audio_test::read_bytes(got->directory / "m_config.json"), "{}");
    EXPECT_EQ(got->directory.parent_path(), fs::weakly_canonical(fs::temp_directory_path() / "pemrik-gguf"));

    // None of these embeds files, so the view is the package's own folder. The weight file is
    // named only when there is exactly one and its path stays within the root; in the other cases
    // the name is empty, but the folder is still returned.
    struct Case {
        const char * name;
        fs::path path;
        fs::path directory;
        fs::path weight_file;
    } cases[] = {
        {"no files", bare, root / "b", "silero_vad_16k.safetensors"},
        {"several weight files", several, root / "c", ""},
        {"a weight file outside the root", outside, root / "d", ""},
        {"a weight file above the root", escaping, root / "e", ""},
    };
    for (const Case & c : cases) {
        // Adds the case name to failures inside the loop, including an ASSERT that ends the test.
        SCOPED_TRACE(c.name);
        const auto folder = open_package_folder(c.path);
        ASSERT_TRUE(folder.has_value());
        EXPECT_EQ(folder->directory, c.directory);
        EXPECT_EQ(folder->weight_file, c.weight_file);
    }
    // Four kinds of path that are no package: another architecture, a file that is not GGUF, a
    // directory and a missing file. All give an empty optional, so a caller can try any path
    // without catching exceptions.
    EXPECT_FALSE(open_package_folder(other).has_value());
    EXPECT_FALSE(open_package_folder(text).has_value());
    // This folder does contain a package, but only the path of the file itself is accepted.
    EXPECT_FALSE(open_package_folder(dir_ / "a").has_value());
    EXPECT_FALSE(open_package_folder(dir_ / "nope.gguf").has_value());
}

}  // namespace test_assets_sidecars
