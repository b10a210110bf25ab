// The model loader over files written by the shared GGUF builder: single
// files, split files, appended shards, shard sets and per-layer tables; every
// failure text from a crafted file, stream or path list; the file-type guess,
// the metadata dump, the summary and the trace lines from a captured log.
// References: the tensor bytes read back at the indexed offsets (each tensor's
// pattern is known), literal log lines, and the independent Python reader.
#include "cpu_mask_scope.h"
#include "gguf_builder.h"
#include "python_scripts.h"
#include "rodiv-model-loader.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace test_rodiv_loader {

using namespace gguf_test_files;
using rodiv_test::RodivLogCapture;

namespace {

// The named sources of one loader, so that a failure case can be written as a braced list. The
// splits and the shard flag default to off and the mode to no mapping. The stream is only
// borrowed: nothing here closes it, so a test that opens one must close it after the loader is
// gone.
struct Open {
    std::string              fname;
    std::vector<std::string> splits;
    bool                     shard_set;
    rodiv_load_mode          mode;
    FILE *                   file;

    Open(std::string fname, std::vector<std::string> splits = {}, bool shard_set = false,
         rodiv_load_mode mode = RODIV_LOAD_MODE_NONE, FILE * file = nullptr)
        : fname(std::move(fname)), splits(std::move(splits)), shard_set(shard_set), mode(mode), file(file) {}
};

// The first three nulls are the metadata context, the tensor-data callback and its user pointer,
// which MetadataSource fills in instead. The other flags leave tensor checking, no_alloc and
// load_nextn off, so each test here varies only what Open names.
std::unique_ptr<rodiv_model_loader> open_loader(const Open & o) {
    return std::make_unique<rodiv_model_loader>(nullptr, nullptr, nullptr, o.fname, o.splits, o.file, o.mode, false,
                                                false, false, o.shard_set, nullptr, nullptr);
}

// Gives the text of the exception thrown while opening, or an empty string when the open succeeds,
// which StreamSource relies on for its unmapped round. The loader is dropped at once, so only the
// constructor's failures show up here.
std::string error_of(const Open & o) {
    RodivLogCapture quiet;
    return rodiv_test::thrown_text([&] { open_loader(o); });
}

// Makes a fresh directory on construction and deletes it with its contents at scope end. Declare
// it before the loaders that read from it: locals are destroyed in reverse order, so the loaders
// go first and the directory last.
struct TempDir {
    std::string path = gguf_test::make_temp_dir();
    ~TempDir() { remove_dir(path); }
    std::string operator/(const std::string & name) const { return path + "/" + name; }
    // Creates the subdirectory as well as naming it, so files can be written or moved there
    // straight away; operator/ only joins the names.
    std::string sub(const std::string & name) const {
        mkdir((path + "/" + name).c_str(), 0700);
        return path + "/" + name;
    }
};

// Every indexed tensor's bytes, read at its file and offset, are its pattern.
void expect_data_at_offsets(const rodiv_model_loader & ml) {
    for (const auto & it : ml.weights_map) {
        const auto & w = it.second;
        // A fatal assertion leaves only this helper, not the calling test. It has to come before
        // the reads, since the index is used to pick from the file list.
        ASSERT_LT(w.idx, ml.files.size());
        const size_t n = dade_nbytes(w.tensor);
        std::vector<uint8_t> got(n);
        // Tensors of one file share its read position, so each read first seeks to its own
        // absolute offset; the map's order need not be the order in the file.
        ml.files[w.idx]->seek(w.offs, SEEK_SET);
        ml.files[w.idx]->read_raw(got.data(), n);
        // The expected bytes come from the tensor's name and size alone, so an index entry that
        // points at another tensor's data shows up as a mismatch under this name.
        EXPECT_EQ(got, pattern_bytes(it.first, n)) << it.first;
    }
}

// ---------------------------------------------------------------------------
// Opening
// ---------------------------------------------------------------------------

TEST(RodivLoader, SingleFile) {
    TempDir dir;
    GgufBuilder b;
    // Two blocks give 13 tensors: three outside the blocks and five in each block, 3 + 2 * 5.
    b.set_str("general.architecture", "rodiv").add_tensors(tiny_model_tensors(2));
    ASSERT_TRUE(b.write(dir / "m.gguf"));

    // An empty path list and a list that holds just the main file must give the same loader, so
    // every check below runs for both.
    for (const std::vector<std::string> & splits : { std::vector<std::string>{}, std::vector<std::string>{ dir / "m.gguf" } }) {
        RodivLogCapture cap;
        auto ml = open_loader({ dir / "m.gguf", splits });
        EXPECT_EQ(ml->files.size(), 1u);
        EXPECT_EQ(ml->paths, std::vector<std::string>{ dir / "m.gguf" });
        EXPECT_EQ(ml->n_tensors, 13);
        EXPECT_EQ(ml->n_kv, 1);
        EXPECT_EQ(ml->get_arch(), LLM_ARCH_RODIV);
        EXPECT_EQ(ml->fver, RODIV_FILE_VERSION_GGUF_V3);
        // Two 32 x 64 matrices, one vector of 32 and, per block, one vector of 32 and four 32 x 32
        // matrices: 4096 + 32 + 2 * 4128 = 12384 elements. At four bytes per F32 element the byte
        // count is 49536.
        EXPECT_EQ(ml->n_elements, uint64_t(2 * 32 * 64 + 32 + 2 * (32 + 4 * 32 * 32)));
        EXPECT_EQ(ml->n_bytes, ml->n_elements * 4);
        EXPECT_FALSE(ml->use_mmap);
        expect_data_at_offsets(*ml);
        EXPECT_TRUE(cap.contains(DADE_LOG_LEVEL_INFO,
                                 "rodiv_model_loader: loaded meta data with 1 key-value pairs and 13 tensors from " +
                                     (dir / "m.gguf") + " (version GGUF V3 (latest))\n"));
    }
    RodivLogCapture quiet;
    // The automatic mode turns mapping on for this file, while the default mode of Open left it
    // off in the loop above.
    auto ml = open_loader({ dir / "m.gguf", {}, false, RODIV_LOAD_MODE_AUTO });
    EXPECT_TRUE(ml->use_mmap);
    EXPECT_NE(ml->get_weight("blk.1.attn_q.weight"), nullptr);
    // The blocks are numbered 0 and 1, so block 2 is absent. get_weight answers a missing name
    // with null, unlike the require_ functions, which throw.
    EXPECT_EQ(ml->get_weight("blk.2.attn_q.weight"), nullptr);
    EXPECT_EQ(ml->require_tensor_meta("output.weight")->ne[1], 64);
}

TEST(RodivLoader, IndexOrderPutsBlocksAfterTheRestInNumericOrder) {
    rodiv_model_loader::weight_name_comparer less;
    // Names without a block number come first, in text order, then blocks by number and, within a
    // block, by text. Plain text order would put blk.10 before blk.2.
    const std::vector<std::string> sorted = {
        "output.weight", "token_embd.weight", "blk.0.attn_q.weight", "blk.2.x", "blk.10.a", "blk.10.b",
    };
    for (size_t i = 0; i + 1 < sorted.size(); ++i) {
        EXPECT_TRUE(less(sorted[i], sorted[i + 1])) << sorted[i] << " < " << sorted[i + 1];
        // The reverse direction is checked too, because a comparer that called both names less
        // than each other would break the ordered map built on it.
        EXPECT_FALSE(less(sorted[i + 1], sorted[i]));
    }
    EXPECT_TRUE(less("blk.1.a", "blk.1.ab"));
    // A name must not be less than itself: an ordered map takes two keys as equal when neither is
    // less than the other, and duplicate detection and lookup rest on that.
    EXPECT_FALSE(less("blk.1.a", "blk.1.a"));
}

// The block number the index orders by is sscanf("blk.%d.")'s for every
// name, the forms it reads past plain digits included (leading zeros,
// spaces, a sign, numbers of nine, ten and more digits, no dot after the
// digits, an early end): each pair of names compares as it does by that
// reading.
TEST(RodivLoader, IndexOrderReadsBlockNumbersAsScanfDoes) {
    // sscanf counts conversions, not the literal text after them, so "blk.3" and "blk.3x.a" still
    // return 1 and give block 3. Without a converted number the result is -1, the same value that
    // "blk.-1.a" reads as, so that name is ordered among the names that have no block.
    const auto scanned = [](const std::string & name) {
        int bid = -1;
        return sscanf(name.c_str(), "blk.%d.", &bid) == 1 ? bid : -1;
    };
    // The last two names hold a NUL byte and need the explicit length of 8 to keep what follows
    // it. sscanf stops at the NUL, so the first reads as block 8 and the second as no block, while
    // the text comparison still sees all 8 bytes. For numbers too large for an int, the wanted
    // order comes from what this platform's sscanf returns at run time.
    const std::vector<std::string> names = {
        "output.weight", "blk.0.attn_q.weight", "blk.7.x", "blk.007.x", "blk.10.a", "blk.3", "blk.3x.a",
        "blk.", "blk", "", "blk.x.a", "blkk.3.a", "Blk.3.a", "blk. 4.a", "blk.\t5.a", "blk.-1.a", "blk.+6.a",
        "blk.-0.a", "blk.123456789.a", "blk.999999999", "blk.1234567890.a", "blk.2147483647.a",
        "blk.2147483648.a", "blk.99999999999999999999.a", "blk.0000000000012.a", "blk.12\xff.a",
        std::string("blk.8\0.a", 8), std::string("blk.\0\x39.a", 8),
    };
    rodiv_model_loader::weight_name_comparer less;
    for (const std::string & a : names) {
        for (const std::string & b : names) {
            const int  na = scanned(a), nb = scanned(b);
            // Equal numbers fall back to the whole name. "blk.007.x" and "blk.7.x" both read as 7,
            // so the text decides and "blk.007.x" comes first.
            const bool want = na != nb ? na < nb : a < b;
            EXPECT_EQ(less(a, b), want) << "'" << a << "' < '" << b << "' (" << na << ", " << nb << ")";
        }
    }
}

TEST(RodivLoader, ThreeWaySplitThroughItsFirstFile) {
    TempDir dir;
    const auto tensors = tiny_model_tensors(3);
    // Three blocks make 3 + 3 * 5 = 18 tensors, divided as 5, 6 and 7, so the parts differ in size
    // and a mixed-up file number cannot pass unnoticed.
    const std::vector<std::vector<TensorSpec>> parts = {
        { tensors.begin(), tensors.begin() + 5 },
        { tensors.begin() + 5, tensors.begin() + 11 },
        { tensors.begin() + 11, tensors.end() },
    };
    const auto paths = write_split_files(dir / "model", "rodiv", parts);
    EXPECT_EQ(paths[1], dir / "model-00002-of-00003.gguf");

    RodivLogCapture cap;
    // Only the first path is given: the loader has to work out the other two names from the split
    // count and the canonical file name pattern.
    auto ml = open_loader({ paths[0] });
    EXPECT_EQ(ml->paths, paths);
    EXPECT_EQ(ml->files.size(), 3u);
    EXPECT_EQ(ml->weights_map.size(), tensors.size());
    for (size_t k = 0; k < parts.size(); ++k) {
        for (const auto & t : parts[k]) {
            // The index stored with a weight is the position of its file in the path list, which
            // for a plain split set equals the zero-based split number.
            EXPECT_EQ(ml->get_weight(t.name.c_str())->idx, k) << t.name;
        }
    }
    expect_data_at_offsets(*ml);
    EXPECT_TRUE(cap.contains(DADE_LOG_LEVEL_INFO, "rodiv_model_loader: additional 2 GGUFs metadata loaded.\n"));
    // Only the first file's metadata stays; every file's tensor records stay.
    EXPECT_EQ(ml->n_kv, 4);
    EXPECT_EQ(ml->contexts.size(), 3u);
}

TEST(RodivLoader, GivenPathsReplaceCanonicalNamesAndExtraFilesAreAppended) {
    TempDir dir;
    const std::string a = dir.sub("a"), bdir = dir.sub("b"), c = dir.sub("c");
    const auto tensors = tiny_model_tensors(1);
    // The eight tensors are divided as 3 and 5, so blk.0.attn_q.weight falls into the second file,
    // the one that is moved away next.
    write_split_files(a + "/m", "rodiv", { { tensors.begin(), tensors.begin() + 3 }, { tensors.begin() + 3, tensors.end() } });
    // The second split lives elsewhere.
    rename((a + "/m-00002-of-00002.gguf").c_str(), (bdir + "/m-00002-of-00002.gguf").c_str());
    GgufBuilder extra;
    // The number 7 fits no place in a set of two. A file past the declared count is appended
    // without its split.no being checked, whereas a wrong number inside the count fails, as the
    // "split.no wrong" case of FailureTexts shows.
    extra.set_u16("split.no", 7).add_tensor({ "extra.weight", DADE_TYPE_F16, { 8 } });
    ASSERT_TRUE(extra.write(c + "/extra.gguf"));

    RodivLogCapture cap;
    auto ml = open_loader({ a + "/m-00001-of-00002.gguf",
                            { a + "/m-00001-of-00002.gguf", bdir + "/m-00002-of-00002.gguf", c + "/extra.gguf" } });
    EXPECT_EQ(ml->paths, (std::vector<std::string>{ a + "/m-00001-of-00002.gguf", bdir + "/m-00002-of-00002.gguf",
                                                    c + "/extra.gguf" }));
    // The extra file is third in the path list, so its tensor gets index 2, not the 7 that the
    // file declares.
    EXPECT_EQ(ml->get_weight("extra.weight")->idx, 2);
    EXPECT_EQ(ml->get_weight("blk.0.attn_q.weight")->idx, 1);
    expect_data_at_offsets(*ml);
    EXPECT_TRUE(cap.contains(DADE_LOG_LEVEL_INFO, "rodiv_model_loader: appended extra GGUF shard " + c +
                                                      "/extra.gguf (declared split numbering ignored)\n"));
    // The split files declare 8 tensors and the extra file adds one. With appended files the
    // difference is logged and the 9 found are used, rather than treated as a corrupted count.
    EXPECT_TRUE(cap.contains(DADE_LOG_LEVEL_INFO,
                             "rodiv_model_loader: using 9 registered tensors instead of 8 declared tensors\n"));
}

TEST(RodivLoader, ShardSetServesFromTheEarlierShard) {
    TempDir dir;
    const auto t = tiny_model_tensors(1);
    // Tensor 3 is in both shards: 3 + 6 = 9 records, but 8 distinct names. Tensor 2 is placed last
    // in the second shard, so the shards do not follow the order of the model either.
    const auto paths = write_shard_set(dir.path, "rodiv", { { t[0], t[1], t[3] }, { t[3], t[4], t[5], t[6], t[7], t[2] } });
    RodivLogCapture quiet;
    auto ml = open_loader({ paths[0], paths, true });
    EXPECT_EQ(ml->weights_map.size(), t.size());
    // The repeated tensor must be served from the first shard that holds it; the later record only
    // has to agree in shape and type.
    EXPECT_EQ(ml->get_weight(t[3].name.c_str())->idx, 0);
    EXPECT_EQ(ml->get_weight(t[4].name.c_str())->idx, 1);
    expect_data_at_offsets(*ml);

    // The same name with another shape.
    TempDir dir2;
    TensorSpec other = t[3];
    other.ne = { 16 };
    const auto bad = write_shard_set(dir2.path, "rodiv", { { t[0], t[3] }, { other } });
    EXPECT_EQ(error_of({ bad[0], bad, true }),
              "inconsistent shard set: tensor '" + t[3].name + "' in " + bad[1] + " does not match the first shard");
    // The shape stays the same and only the type differs, so this shows that the type is compared
    // as well as the dimensions.
    TensorSpec retyped = t[3];
    retyped.type = DADE_TYPE_F16;
    const auto bad2 = write_shard_set(dir2.path, "rodiv", { { t[0], t[3] }, { retyped } });
    EXPECT_EQ(error_of({ bad2[0], bad2, true }),
              "inconsistent shard set: tensor '" + t[3].name + "' in " + bad2[1] + " does not match the first shard");
    // Without the shard flag the repeat is a duplicate.
    EXPECT_EQ(error_of({ paths[0], paths, false }), "invalid model: tensor '" + t[3].name + "' is duplicated");
}

TEST(RodivLoader, MissingSplitCoveredByAPerLayerTable) {
    TempDir dir;
    const auto t = tiny_model_tensors(1);
    const TensorSpec ple = { "per_layer_token_embd.weight", DADE_TYPE_F32, { 16, 4 } };
    // The second split holds nothing but the per-layer table. That is what lets a separate table
    // file stand in for it once it has been deleted.
    const auto paths = write_split_files(dir / "m", "rodiv", { t, { ple } });
    write_ple_table(dir / "ple.gguf", ple.ne);
    ASSERT_EQ(unlink(paths[1].c_str()), 0);
    {
        RodivLogCapture cap;
        auto ml = open_loader({ paths[0], { paths[0], dir / "ple.gguf" } });
        EXPECT_TRUE(cap.contains(DADE_LOG_LEVEL_INFO, "rodiv_model_loader: GGUF split " + paths[1] +
                                                          " not found, assuming it only holds the per-layer embedding table\n"));
        EXPECT_EQ(ml->paths, (std::vector<std::string>{ paths[0], dir / "ple.gguf" }));
        // The missing split takes no place in the file list, so the table file moves up to index
        // 1.
        EXPECT_EQ(ml->get_weight(ple.name.c_str())->idx, 1);
        EXPECT_EQ(ml->weights_map.size(), t.size() + 1);
        expect_data_at_offsets(*ml);
    }
    // The split counts must add up to exactly one missing table.
    TempDir dir2;
    // The callback changes the keys of each part before it is written, so both files declare 12
    // tensors. The first split has 8 and one skipped split can stand for one table: 8 + 1 = 9, not
    // 12, so the load must fail.
    const auto paths2 = write_split_files(dir2 / "m", "rodiv", { t, { ple } }, [](size_t, GgufBuilder & b) {
        b.set_i32("split.tensors.count", 12);
    });
    write_ple_table(dir2 / "ple.gguf", ple.ne);
    unlink(paths2[1].c_str());
    EXPECT_EQ(error_of({ paths2[0], { paths2[0], dir2 / "ple.gguf" } }),
              "incomplete model: 1 split(s) skipped, 8 of 12 tensors found in the split files");
    // Without a separate table a missing split fails to load.
    EXPECT_EQ(error_of({ paths2[0] }),
              "rodiv_model_loader: failed to load GGUF split from " + paths2[1] + ": No such file or directory");
}

TEST(RodivLoader, PerLayerTableGivenTwice) {
    TempDir dir;
    const auto t = tiny_model_tensors(1);
    const TensorSpec ple = { "per_layer_token_embd.weight", DADE_TYPE_F32, { 16, 4 } };
    // Here the second split still exists but holds only the table, so the loader can leave the
    // whole file out when a separate table is given.
    const auto paths = write_split_files(dir / "m", "rodiv", { t, { ple } });
    write_ple_table(dir / "ple.gguf", ple.ne);
    RodivLogCapture cap;
    auto ml = open_loader({ paths[0], { paths[0], paths[1], dir / "ple.gguf" } });
    EXPECT_TRUE(cap.contains(DADE_LOG_LEVEL_INFO, "rodiv_model_loader: skipping GGUF split " + paths[1] +
                                                      ", per-layer embedding table given separately\n"));
    // With the split skipped, the table file takes its place at index 1, and the path list holds
    // two entries although three were given.
    EXPECT_EQ(ml->get_weight(ple.name.c_str())->idx, 1);
    EXPECT_EQ(ml->paths[1], dir / "ple.gguf");
}

TEST(RodivLoader, AppendedPerLayerTableOverridesTheSplitCopy) {
    TempDir dir;
    const auto t = tiny_model_tensors(1);
    const TensorSpec ple = { "per_layer_token_embd.weight", DADE_TYPE_F32, { 16, 4 } };
    // The second split also carries four model tensors, so it cannot be skipped as in
    // PerLayerTableGivenTwice. The file stays open and only its copy of the table is replaced.
    std::vector<TensorSpec> part1 = { t.begin() + 4, t.end() };
    part1.push_back(ple);
    const auto paths = write_split_files(dir / "m", "rodiv", { { t.begin(), t.begin() + 4 }, part1 });
    write_ple_table(dir / "ple.gguf", ple.ne);
    RodivLogCapture cap;
    auto ml = open_loader({ paths[0], { paths[0], paths[1], dir / "ple.gguf" } });
    EXPECT_TRUE(cap.contains(DADE_LOG_LEVEL_INFO, "rodiv_model_loader: tensor 'per_layer_token_embd.weight' overridden by " +
                                                      (dir / "ple.gguf") + "\n"));
    EXPECT_EQ(ml->weights_map.size(), t.size() + 1);
    // The table now comes from the third file, index 2, while the other tensors of the second
    // split keep index 1.
    EXPECT_EQ(ml->get_weight(ple.name.c_str())->idx, 2);
    expect_data_at_offsets(*ml);
    // The total is recomputed from the final index, because the replaced copy must not be counted.
    // The model has 8256 elements and the 16 x 4 table 64, which makes 8320; counting both copies
    // would give 8384.
    uint64_t elements = 0;
    for (const auto & it : ml->weights_map) {
        elements += uint64_t(dade_nelements(it.second.tensor));
    }
    EXPECT_EQ(ml->n_elements, elements);
}

TEST(RodivLoader, StreamSource) {
    TempDir dir;
    GgufBuilder b;
    b.set_str("general.architecture", "qwen3").add_tensors(tiny_model_tensors(1));
    ASSERT_TRUE(b.write(dir / "m.gguf"));
    FILE * f = fopen((dir / "m.gguf").c_str(), "rb");
    RodivLogCapture cap;
    {
        // An empty name with a stream selects the stream as the source. The path list then holds
        // one empty string, so it still has one entry per file.
        auto ml = open_loader({ "", {}, false, RODIV_LOAD_MODE_MMAP, f });
        EXPECT_EQ(ml->get_arch(), LLM_ARCH_QWEN3);
        EXPECT_EQ(ml->paths, std::vector<std::string>{ "" });
        expect_data_at_offsets(*ml);
        EXPECT_TRUE(cap.contains(DADE_LOG_LEVEL_INFO, "rodiv_model_loader: loaded meta data with 1 key-value pairs and 8 "
                                                      "tensors from (file*) (version GGUF V3 (latest))\n"));
    }
    EXPECT_EQ(fseek(f, 0, SEEK_SET), 0);  // the caller's stream stays open
    fclose(f);

    GgufBuilder mis;
    mis.set_str("general.architecture", "rodiv").add_tensors(tiny_model_tensors(1));
    // The returned value is the file offset at which the data section starts, and the expected
    // error text repeats it.
    const size_t offset = write_misaligned(mis, dir / "mis.gguf");
    // The same file is refused with mapping and accepted without it: mapped tensors would point
    // straight into the misaligned data, while read tensors are copied into memory of their own.
    for (rodiv_load_mode mode : { RODIV_LOAD_MODE_MMAP, RODIV_LOAD_MODE_NONE }) {
        // Each round opens its own stream, because reading the header moves the position and the
        // next loader should start at the beginning.
        FILE * g = fopen((dir / "mis.gguf").c_str(), "rb");
        const std::string err = error_of({ "", {}, false, mode, g });
        if (mode == RODIV_LOAD_MODE_MMAP) {
            EXPECT_EQ(err, format("rodiv_model_loader: GGUF data section at file offset %zu is not 32 byte aligned, "
                                  "cannot mmap", offset));
        } else {
            EXPECT_EQ(err, "");
        }
        fclose(g);
    }
}

TEST(RodivLoader, MetadataSource) {
    gguf_context * meta = gguf_init_empty();
    gguf_set_val_str(meta, "general.architecture", "mamba");
    RodivLogCapture quiet;
    auto set_data = [](dade_tensor *, void *) {};
    int ud = 0;
    // No file name and no stream are given, so the metadata context is the only source and both
    // the file list and the index stay empty.
    rodiv_model_loader ml(meta, set_data, &ud, "", {}, nullptr, RODIV_LOAD_MODE_AUTO, true, true, true, false, nullptr,
                          nullptr);
    EXPECT_EQ(ml.get_arch(), LLM_ARCH_MAMBA);
    EXPECT_TRUE(ml.files.empty());
    EXPECT_TRUE(ml.weights_map.empty());
    EXPECT_EQ(ml.set_tensor_data_ud, &ud);
    // With no tensors to count, nothing is added to the 1024 that marks a guessed file type.
    EXPECT_EQ(ml.ftype, rodiv_ftype(1024));
    EXPECT_TRUE(ml.check_tensors && ml.no_alloc && ml.load_nextn);
    // The context is freed while the loader still exists, so the loader must not own it and its
    // destructor must not touch it.
    gguf_free(meta);
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

TEST(RodivLoader, FailureTexts) {
    TempDir dir;
    const auto t = tiny_model_tensors(1);
    // The eight tensors are divided as 3 and 5; most of the broken split sets below start from
    // this valid division and change one thing.
    const std::vector<std::vector<TensorSpec>> two = { { t.begin(), t.begin() + 3 }, { t.begin() + 3, t.end() } };

    GgufBuilder single;
    single.set_str("general.architecture", "rodiv").add_tensors(t);
    single.write(dir / "single.gguf");
    gguf_test::write_file(dir / "garbage.gguf", "not a gguf file", 15);

    // Truncated data: the last tensor passes the end of the file.
    single.write(dir / "truncated.gguf");
    const size_t full = gguf_test::read_file(dir / "truncated.gguf").size();
    // One byte is enough: the last tensor's data runs to the end of the file, so that tensor is
    // the one the error names.
    truncate_file(dir / "truncated.gguf", full - 1);

    // A tensor name too long for a tensor record: the GGUF reader refuses the
    // file before the index could miss the name.
    gguf_test::Bytes longname;
    const std::string name64(64, 'n');
    // Version 3, one tensor and no keys. Four F32 elements need the 16 zero bytes after the
    // padding, so the rest of the file is well formed and the name alone causes the refusal.
    longname.header(3, 1, 0).tensor(name64, { 4 }, DADE_TYPE_F32, 0).pad_to(32).zeros(16);
    gguf_test::write_file(dir / "longname.gguf", longname.data(), longname.size());

    const auto dup = write_split_files(dir / "dup", "rodiv", { { t[0], t[1] }, { t[1], t[2] } });
    const auto nosplitno = write_split_files(dir / "nosplitno", "rodiv", two, [](size_t k, GgufBuilder & b) {
        if (k == 0) {
            gguf_remove_key(b.kv(), "split.no");
        }
    });
    const auto good = write_split_files(dir / "good", "rodiv", two);
    GgufBuilder renamed_first;  // the first split under a name without the split form
    // The keys are those of a valid first split, so the cases that use these two files can fail
    // only because of the file name or the path list.
    renamed_first.set_str("general.architecture", "rodiv").set_u16("split.no", 0).set_u16("split.count", 2);
    renamed_first.set_i32("split.tensors.count", 8).add_tensors(two[0]);
    renamed_first.write(dir / "plain.gguf");
    renamed_first.write(dir / "-00001-of-00002.gguf");

    const auto miss_key = write_split_files(dir / "misskey", "rodiv", two, [](size_t k, GgufBuilder & b) {
        if (k == 1) {
            gguf_remove_key(b.kv(), "split.no");
        }
    });
    // The value 1 is the right number, so this case tests the key's type alone.
    const auto wrong_type = write_split_files(dir / "wrongtype", "rodiv", two, [](size_t k, GgufBuilder & b) {
        if (k == 1) {
            b.set_u32("split.no", 1);
        }
    });
    const auto wrong_no = write_split_files(dir / "wrongno", "rodiv", two, [](size_t k, GgufBuilder & b) {
        if (k == 1) {
            b.set_u16("split.no", 5);
        }
    });
    const auto count_type = write_split_files(dir / "counttype", "rodiv", two, [](size_t, GgufBuilder & b) {
        b.set_u32("split.count", 2);
    });
    // Each file declares 9 tensors while the two together hold 8. No extra file or separate table
    // is given, so the difference is an error here and not the log line seen with appended files.
    const auto corrupted = write_split_files(dir / "corrupt", "rodiv", two, [](size_t, GgufBuilder & b) {
        b.set_i32("split.tensors.count", 9);
    });
    const auto garbage_split = write_split_files(dir / "gsplit", "rodiv", two);
    gguf_test::write_file(garbage_split[1], "xx", 2);

    // 65536 is one more than the largest 16-bit value, and so more files than a u16 split.count
    // could express.
    std::vector<std::string> many(65536, dir / "single.gguf");

    struct Case {
        const char * name;
        Open         open;
        std::string  want;
    };
    const std::vector<Case> cases = {
        { "missing file", { dir / "none.gguf" },
          "rodiv_model_loader: failed to load model from " + (dir / "none.gguf") + ": No such file or directory" },
        { "not GGUF", { dir / "garbage.gguf" }, "rodiv_model_loader: failed to load model from " + (dir / "garbage.gguf") },
        { "name too long", { dir / "longname.gguf" },
          "rodiv_model_loader: failed to load model from " + (dir / "longname.gguf") },
        { "truncated data", { dir / "truncated.gguf" },
          "tensor 'blk.0.attn_output.weight' data is not within the file bounds, model is corrupted or incomplete" },
        { "name repeated across splits", { dup[0] }, "invalid model: tensor '" + t[1].name + "' is duplicated" },
        { "split.no missing", { nosplitno[0] }, "key not found in model: split.no" },
        { "second split opened", { good[1] },
          "illegal split file idx: 1 (file: " + good[1] + "), model must be loaded with the first split" },
        { "no split name form", { dir / "plain.gguf" }, "invalid split file name: " + (dir / "plain.gguf") },
        // With a directory the prefix is the directory: the second split is
        // looked for under the bare postfix name.
        { "directory as prefix", { dir / "-00001-of-00002.gguf" },
          "rodiv_model_loader: failed to load GGUF split from " + (dir / "-00002-of-00002.gguf") +
              ": No such file or directory" },
        { "given count disagrees", { dir / "plain.gguf", { dir / "plain.gguf", good[1], dir / "single.gguf" } },
          "invalid split count, given: 3 splits, but expected 2" },
        { "too many files", { dir / "single.gguf", many }, "too many model files" },
        { "split unreadable", { garbage_split[0] }, "rodiv_model_loader: failed to load GGUF split from " + garbage_split[1] },
        { "split.no missing in a split", { miss_key[0] }, "missing key split.no in GGUF split " + miss_key[1] },
        { "split.no not u16", { wrong_type[0] }, "invalid type for split.no in GGUF split " + wrong_type[1] },
        { "split.no wrong", { wrong_no[0] }, "invalid split file idx: 5 (file: " + wrong_no[1] + "), expected 1" },
        { "split.count not u16", { count_type[0] }, "key split.count has wrong type u32 but expected type u16" },
        { "tensor count wrong", { corrupted[0] }, "corrupted model: 9 tensors expected but 8 found" },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(error_of(c.open), c.want) << c.name;
    }

    // A name that is only the postfix has no prefix: the name-form check
    // refuses it before the prefix could be empty.
    char cwd[4096];
    // The bare name has to be opened relative to the test directory, so the working directory is
    // saved, changed and restored. The comparison in between is non-fatal, so a mismatch still
    // reaches the call that changes back.
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    EXPECT_EQ(error_of({ "-00001-of-00002.gguf" }), "invalid split file name: -00001-of-00002.gguf");
    ASSERT_EQ(chdir(cwd), 0);

    // A garbage stream.
    FILE * f = fopen((dir / "garbage.gguf").c_str(), "rb");
    EXPECT_EQ(error_of({ "", {}, false, RODIV_LOAD_MODE_NONE, f }), "rodiv_model_loader: failed to load model from file pointer");
    fclose(f);

    RodivLogCapture quiet;
    auto ml = open_loader({ dir / "single.gguf" });
    try {
        // The line after the call is reached only if nothing was thrown, and marks the test as
        // failed. Each function puts its own name in the message, so the two texts are checked
        // separately.
        ml->require_weight("nope");
        ADD_FAILURE();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "require_weight: tensor 'nope' not found");
    }
    try {
        ml->require_tensor_meta("nope");
        ADD_FAILURE();
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "require_tensor_meta: tensor 'nope' not found");
    }
}

// ---------------------------------------------------------------------------
// File type, dump, summary, trace
// ---------------------------------------------------------------------------

TEST(RodivLoader, FileTypeGuess) {
    TempDir dir;
    // A guessed type is expected as 1024 plus the file type number, so 1024 + 15 = 1039 for mostly
    // Q4_K. A type stored in the file is expected as it is, without the 1024.
    struct Case {
        const char *            name;
        std::vector<TensorSpec> tensors;
        bool                    store_type;
        int                     want;
        std::string             warning;
    };
    const TensorSpec f32a = { "a.f32", DADE_TYPE_F32, { 256 } };
    const TensorSpec f32b = { "b.f32", DADE_TYPE_F32, { 256 } };
    auto q = [](const char * name, dade_type type) { return TensorSpec{ name, type, { 256 } }; };
    // The most frequent tensor type wins, and in a tie the one that reaches the top count first in
    // index order. In "tie the other way", Q6_K has two at c, before Q4_K has two at d. In "index
    // order", z and zz are counted before blk.0, so Q5_0 wins although Q8_0 comes first in the
    // file.
    const std::vector<Case> cases = {
        { "mostly q4_K", { f32a, q("c", DADE_TYPE_Q4_K), q("d", DADE_TYPE_Q4_K), q("e", DADE_TYPE_Q4_K) }, false, 1024 + 15, "" },
        { "stored type wins", { q("c", DADE_TYPE_Q4_K) }, true, 7, "" },
        // a ties with b; in index order q6_K reaches two last, so q4_K stays
        { "tie: first to reach the count", { q("a", DADE_TYPE_Q6_K), q("b", DADE_TYPE_Q4_K), q("c", DADE_TYPE_Q4_K), q("d", DADE_TYPE_Q6_K) },
          false, 1024 + 15, "" },
        { "tie the other way", { q("a", DADE_TYPE_Q4_K), q("b", DADE_TYPE_Q6_K), q("c", DADE_TYPE_Q6_K), q("d", DADE_TYPE_Q4_K) },
          false, 1024 + 18, "" },
        // index order, not file order: blk.0 comes after the non-block names
        { "index order", { q("blk.0.x", DADE_TYPE_Q8_0), q("blk.0.y", DADE_TYPE_Q8_0), q("z", DADE_TYPE_Q5_0), q("zz", DADE_TYPE_Q5_0) },
          false, 1024 + 8, "" },
        { "type without a row", { q("a", DADE_TYPE_MXFP4), q("b", DADE_TYPE_MXFP4), f32b }, false, 1024,
          "rodiv_model_loader: unknown type mxfp4\n" },
        { "q2_K", { q("a", DADE_TYPE_Q2_K) }, false, 1024 + 10, "" },
        { "bf16", { q("a", DADE_TYPE_BF16) }, false, 1024 + 32, "" },
    };
    for (const auto & c : cases) {
        GgufBuilder b;
        b.set_str("general.architecture", "rodiv").add_tensors(c.tensors);
        if (c.store_type) {
            b.set_u32("general.file_type", 7);
        }
        b.write(dir / "t.gguf");
        // The guess is made while the loader is constructed, so the capture has to exist before
        // the open to catch its warning.
        RodivLogCapture cap;
        auto ml = open_loader({ dir / "t.gguf" });
        EXPECT_EQ(int(ml->ftype), c.want) << c.name;
        const auto warnings = cap.texts(DADE_LOG_LEVEL_WARN);
        // No warning at all counts as an empty text, so the cases with an empty entry also prove
        // that nothing was logged at that level.
        EXPECT_EQ(warnings.empty() ? "" : warnings[0], c.warning) << c.name;
    }
}

TEST(RodivLoader, MetadataDumpLines) {
    TempDir dir;
    GgufBuilder b;
    b.set_str("general.architecture", "rodiv");
    // These two strings bracket the length limit of 40: the one with 50 characters is cut to 37
    // plus three dots, and the one with exactly 40 is printed whole.
    b.set_str("s.fifty", std::string(50, 'x'));
    b.set_str("s.forty", std::string(40, 'y'));
    // The newline must come out as a backslash and an n, so that each key keeps to one log line.
    b.set_str("s.lines", "a\nb");
    const uint32_t u[] = { 1, 2, 3 };
    gguf_set_arr_data(b.kv(), "a.u32", GGUF_TYPE_UINT32, u, 3);
    b.set_f32("f", 0.5f);
    b.add_tensors({ { "t1", DADE_TYPE_F32, { 4 } }, { "t2", DADE_TYPE_F16, { 4 } }, { "t3", DADE_TYPE_F32, { 4 } } });
    b.write(dir / "d.gguf");
    RodivLogCapture cap;
    auto ml = open_loader({ dir / "d.gguf" });
    const std::vector<std::string> info = cap.texts(DADE_LOG_LEVEL_INFO);
    const std::vector<std::string> want = {
        "rodiv_model_loader: loaded meta data with 6 key-value pairs and 3 tensors from " + (dir / "d.gguf") +
            " (version GGUF V3 (latest))\n",
        "rodiv_model_loader: Dumping metadata keys/values. Note: KV overrides do not apply in this output.\n",
        "rodiv_model_loader: - kv   0:                       general.architecture str              = rodiv\n",
        "rodiv_model_loader: - kv   1:                                    s.fifty str              = " +
            std::string(37, 'x') + "...\n",
        "rodiv_model_loader: - kv   2:                                    s.forty str              = " +
            std::string(40, 'y') + "\n",
        "rodiv_model_loader: - kv   3:                                    s.lines str              = a\\nb\n",
        "rodiv_model_loader: - kv   4:                                      a.u32 arr[u32,3]       = [1, 2, 3]\n",
        "rodiv_model_loader: - kv   5:                                          f f32              = 0.500000\n",
        "rodiv_model_loader: - type  f32:    2 tensors\n",
        "rodiv_model_loader: - type  f16:    1 tensors\n",
    };
    // The complete list of info lines is compared, so an added, missing or reordered line fails.
    // Trace lines are logged at the same level and would break this if RODIV_TRACE were set to 1.
    EXPECT_EQ(info, want);
}

TEST(RodivLoader, SummaryLines) {
    TempDir dir;
    GgufBuilder b;
    b.set_str("general.architecture", "rodiv").add_tensors(tiny_model_tensors(1, 32, 64, DADE_TYPE_Q8_0));
    b.write(dir / "q.gguf");
    RodivLogCapture quiet;
    auto ml = open_loader({ dir / "q.gguf" });
    struct Case {
        uint64_t    n_bytes, n_elements;
        std::string size_line;
    };
    // Exactly 2^30 bytes switches to GiB. One byte less stays in MiB and rounds up to 1024.00,
    // with 8 * (2^30 - 1) / (2^31 - 2) = 4.00 bits per element. The third is 1.5 MiB over 2^20
    // elements, 1.5 * 8 = 12.00 bits.
    const Case cases[] = {
        { 1073741824ull, 1073741824ull, "print_info: file size   = 1.00 GiB (8.00 BPW) \n" },
        { 1073741823ull, 2147483646ull, "print_info: file size   = 1024.00 MiB (4.00 BPW) \n" },
        { 3 * 1048576ull / 2, 1048576ull, "print_info: file size   = 1.50 MiB (12.00 BPW) \n" },
    };
    for (const auto & c : cases) {
        // The totals are overwritten after loading, so the size line can be tested at its limits
        // without writing files of a gigabyte.
        ml->n_bytes    = c.n_bytes;
        ml->n_elements = c.n_elements;
        RodivLogCapture cap;
        ml->print_info();
        const std::vector<std::string> want = {
            "print_info: file format = GGUF V3 (latest)\n",
            "print_info: file type   = (guessed) Q8_0\n",
            c.size_line,
        };
        EXPECT_EQ(cap.texts(DADE_LOG_LEVEL_INFO), want);
    }
    // The file stores no general.file_type, so the name carries the guessed prefix.
    EXPECT_EQ(ml->ftype_name(), "(guessed) Q8_0");
}

TEST(RodivLoader, TraceLines) {
    TempDir dir;
    GgufBuilder b;
    // 512 * 1024 elements of four bytes are 2097152 bytes, printed as 2.00 MiB; the 16 bytes of
    // the other tensor round to 0.00. It is added second but traced first, since the lines follow
    // the index order, where names without a block come first.
    b.add_tensors({ { "blk.0.w", DADE_TYPE_F32, { 512, 1024 } }, { "out", DADE_TYPE_F16, { 8 } } });
    b.write(dir / "t.gguf");
    // Unset and "0" must both keep the trace off; only "1" turns it on. The variable is set before
    // each open, because the lines are logged during construction.
    for (const char * level : { (const char *) nullptr, "0", "1" }) {
        if (level) {
            setenv("RODIV_TRACE", level, 1);
        } else {
            unsetenv("RODIV_TRACE");
        }
        RodivLogCapture cap;
        auto ml = open_loader({ dir / "t.gguf" });
        std::vector<std::string> trace;
        for (const auto & line : cap.texts(DADE_LOG_LEVEL_INFO)) {
            if (line.find("tensor split") != std::string::npos) {
                trace.push_back(line);
            }
        }
        if (level && std::string(level) == "1") {
            const std::vector<std::string> want = {
                "rodiv_model_loader: - tensor split  0:                              out f16      "
                "[      8,      1,      1,      1 ]     0.00 MiB\n",
                "rodiv_model_loader: - tensor split  0:                          blk.0.w f32      "
                "[    512,   1024,      1,      1 ]     2.00 MiB\n",
            };
            EXPECT_EQ(trace, want);
        } else {
            EXPECT_TRUE(trace.empty()) << (level ? level : "unset");
        }
    }
    // The environment belongs to the whole process, so the variable is cleared to keep trace lines
    // out of the tests that run later.
    unsetenv("RODIV_TRACE");
}

// ---------------------------------------------------------------------------
// Against the independent reader
// ---------------------------------------------------------------------------

// (a Python reader runs in a process forked from the program's script server)
std::string run(const std::string & cmd) {
    python_scripts::Run r = python_scripts::run_command(cmd);
    // This status returns an empty text without recording a failure here; the caller's line count
    // then fails, since it expects one line per tensor.
    if (r.status == -1) {
        return {};
    }
    EXPECT_EQ(r.status, 0) << cmd;
    // The output is a member of a local object, so returning it would copy the string without the
    // explicit move.
    return std::move(r.out);
}

// Writes one tab-separated line per tensor: name, type, shape, file index and data offset, in the
// format the reference reader prints. The shape lists only the dimensions in use, so a 256 x 3
// tensor reads "256,3" without trailing ones.
std::string index_lines(const rodiv_model_loader & ml) {
    std::vector<std::string> lines;
    for (const auto & it : ml.weights_map) {
        const dade_tensor * t = it.second.tensor;
        std::string shape;
        for (int i = 0; i < dade_n_dims(t); ++i) {
            shape += (i ? "," : "") + std::to_string(t->ne[i]);
        }
        lines.push_back(format("%s\t%s\t%s\t%d\t%zu", it.first.c_str(), dade_type_name(t->type), shape.c_str(),
                               int(it.second.idx), it.second.offs));
    }
    // The map is ordered by block number, so the lines are sorted again as plain text to get an
    // order that does not depend on the loader's comparer.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto & l : lines) {
        out += l + "\n";
    }
    return out;
}

// Validation starts no more tasks than the loader's thread may run at once
// (at most 16): under a narrowed mask, as many as the mask holds.
TEST(RodivLoader, ValidationThreadsFollowTheMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // The expected value is the number of CPUs in the mask, reduced by the quota helper and then
    // capped at 16.
    EXPECT_EQ(rodiv_model_loader::validation_threads(), (size_t) std::min(cpus_under_quota(CPU_COUNT(&set)), 16));
    for (int k : { 1, 2 }) {
        // A mask cannot be narrowed to more CPUs than it holds, so on a single-CPU machine the
        // round for 2 is left out. The count was taken before any narrowing.
        if (k > CPU_COUNT(&set)) {
            continue;
        }
        // The narrowing has to end with each round, because the round for 2 needs the wider mask
        // back after the round for 1.
        CpuMaskScope narrow(k);
        ASSERT_TRUE(narrow.ok());
        EXPECT_EQ(rodiv_model_loader::validation_threads(), (size_t) cpus_under_quota(k));
    }
}

TEST(RodivLoader, IndexMatchesTheReferenceReader) {
    TempDir dir;
    const auto t = tiny_model_tensors(2, 64, 32, DADE_TYPE_Q8_0);
    std::vector<TensorSpec> mixed = t;
    mixed[1].type = DADE_TYPE_F32;
    // The two additions bring the 13 tensors to 15 and add a block-quantized type and a
    // three-dimensional shape, so the type names and shape texts are compared on more than plain
    // matrices.
    mixed.push_back({ "blk.1.ffn_up.weight", DADE_TYPE_Q4_K, { 256, 3 } });
    mixed.push_back({ "blk.1.ffn_down.weight", DADE_TYPE_F16, { 5, 7, 2 } });
    const auto splits = write_split_files(dir / "s", "rodiv", { { mixed.begin(), mixed.begin() + 6 },
                                                                 { mixed.begin() + 6, mixed.begin() + 9 },
                                                                 { mixed.begin() + 9, mixed.end() } });
    const std::string sdir = dir.sub("shards");
    // The first shard holds tensors 0 to 7 and the second 4 to 14, so four are in both: 8 + 11 - 4
    // = 15 distinct names. The reader must also pick the earlier shard for the repeated ones.
    const auto shards = write_shard_set(sdir, "rodiv", { { mixed.begin(), mixed.begin() + 8 }, { mixed.begin() + 4, mixed.end() } });

    struct Case {
        const char *             name;
        std::vector<std::string> files;
        bool                     shard_set;
    };
    const Case cases[] = { { "split", splits, false }, { "shards", shards, true } };
    for (const auto & c : cases) {
        RodivLogCapture quiet;
        // The split set is opened through its first file alone, so its other names are derived;
        // the shard set needs its full list.
        auto ml = open_loader({ c.files[0], c.shard_set ? c.files : std::vector<std::string>{}, c.shard_set });
        std::string cmd = std::string(RUNTIME_PYTHON) + " " + RUNTIME_GGUF_REFERENCE + " index";
        // The reader gets the loader's own path list in the same order, so a file index means the
        // same file on both sides. The quotes keep a path with spaces as one argument.
        for (const auto & f : ml->paths) {
            cmd += " '" + f + "'";
        }
        const std::string want = run(cmd);
        // Checking the count first tells a reader that printed nothing, or printed repeated
        // tensors twice, apart from a real difference in the index.
        EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), long(mixed.size())) << c.name;
        EXPECT_EQ(index_lines(*ml), want) << c.name;
    }
}

} // namespace

}  // namespace test_rodiv_loader
