// The GGUF writer: golden byte layouts, round trips through every reader
// source, failed writes, and the files the fuzzer starts from.
#include "test_gguf_util.h"

#include "gguf-impl.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace test_gguf_write {

using namespace gguf_test;

namespace {

const bool death_tests_configured = configure_death_tests();

std::vector<uint8_t> write_buf(const struct gguf_context * ctx, bool only_meta) {
    std::vector<int8_t> buf;
    gguf_write_to_buf(ctx, buf, only_meta);
    return to_u8(buf);
}

std::vector<std::string> list_dir(const std::string & dir) {
    std::vector<std::string> names;
    DIR * d = opendir(dir.c_str());
    if (!d) {
        return names;
    }
    while (struct dirent * e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") {
            names.push_back(n);
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void remove_dir(const std::string & dir) {
    for (const std::string & n : list_dir(dir)) {
        unlink((dir + "/" + n).c_str());
    }
    rmdir(dir.c_str());
}

// A data context and a context with tensors of the given byte sizes (i8).
struct TensorsFixture {
    struct dade_context * data = nullptr;
    struct gguf_context * ctx  = nullptr;

    explicit TensorsFixture(const std::vector<std::pair<std::string, int64_t>> & tensors) {
        data = dade_init({1 << 20, nullptr, false});
        ctx  = gguf_init_empty();
        uint32_t seed = 1;
        for (const auto & [name, n] : tensors) {
            struct dade_tensor * t = dade_new_tensor_1d(data, DADE_TYPE_I8, n);
            dade_set_name(t, name.c_str());
            fill_pattern(t, seed++);
            gguf_add_tensor(ctx, t);
        }
    }
    ~TensorsFixture() {
        gguf_free(ctx);
        dade_free(data);
    }
    const uint8_t * bytes(const char * name) const {
        return static_cast<const uint8_t *>(dade_get_tensor(data, name)->data);
    }
};

// ---------------------------------------------------------------------------
// Golden layouts
// ---------------------------------------------------------------------------

TEST(GgufWrite, EmptyContextIsHeaderPlusPadding) {
    struct gguf_context * ctx = gguf_init_empty();
    const Bytes expected = Bytes().header(3, 0, 0).zeros(8);
    EXPECT_EQ(write_buf(ctx, false), expected.b);
    EXPECT_EQ(gguf_get_meta_size(ctx), 32u);

    struct gguf_context * back = gguf_init_from_buffer(expected.data(), expected.size(), {true, nullptr});
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(gguf_get_n_kv(back), 0);
    EXPECT_EQ(gguf_get_n_tensors(back), 0);
    gguf_free(back);
    gguf_free(ctx);
}

TEST(GgufWrite, SinglePairIsPaddedToTheAlignment) {
    struct gguf_context * ctx = gguf_init_empty();
    gguf_set_val_u32(ctx, "a", 5);
    Bytes expected = Bytes().header(3, 0, 1).kv_u32("a", 5);
    ASSERT_EQ(expected.size(), 41u);
    expected.pad_to(32);
    EXPECT_EQ(write_buf(ctx, false), expected.b);
    EXPECT_EQ(gguf_get_meta_size(ctx), 64u);
    std::vector<uint8_t> meta(gguf_get_meta_size(ctx));
    gguf_get_meta_data(ctx, meta.data());
    EXPECT_EQ(meta, expected.b);
    gguf_free(ctx);
}

TEST(GgufWrite, ValueEncodings) {
    struct gguf_context * ctx = gguf_init_empty();
    const bool bools[] = {true, false, true};
    const float floats[] = {1.0f, -2.0f};
    const char * strs[] = {"x", "yz"};
    gguf_set_arr_data(ctx, "b", GGUF_TYPE_BOOL, bools, 3);
    gguf_set_val_str(ctx, "s", "hi");
    gguf_set_arr_data(ctx, "f", GGUF_TYPE_FLOAT32, floats, 2);
    gguf_set_arr_str(ctx, "t", strs, 2);
    gguf_set_val_i64(ctx, "i", -2);
    gguf_set_val_bool(ctx, "o", false);
    const Bytes expected = Bytes().header(3, 0, 6)
        .str("b").u32(9).u32(7).u64(3).u8(1).u8(0).u8(1)
        .kv_str("s", "hi")
        .str("f").u32(9).u32(6).u64(2).num(1.0f).num(-2.0f)
        .str("t").u32(9).u32(8).u64(2).str("x").str("yz")
        .str("i").u32(11).i64(-2)
        .str("o").u32(7).u8(0)
        .pad_to(32);
    EXPECT_EQ(write_buf(ctx, false), expected.b);

    struct gguf_context * back = gguf_init_from_buffer(expected.data(), expected.size(), {true, nullptr});
    ASSERT_NE(back, nullptr);
    expect_same_context(ctx, back);
    gguf_free(back);
    gguf_free(ctx);
}

TEST(GgufWrite, TwoTensorsWithTheirPadding) {
    TensorsFixture f({{"a", 100}, {"b", 30}});
    EXPECT_EQ(gguf_get_tensor_offset(f.ctx, 0), 0u);
    EXPECT_EQ(gguf_get_tensor_offset(f.ctx, 1), 128u);

    Bytes expected = Bytes().header(3, 2, 0)
        .tensor("a", {100}, DADE_TYPE_I8, 0)
        .tensor("b", {30}, DADE_TYPE_I8, 128)
        .pad_to(32);
    const size_t meta_size = expected.size();
    expected.raw(f.bytes("a"), 100).zeros(28).raw(f.bytes("b"), 30).zeros(2);
    ASSERT_EQ(expected.size() - meta_size, 160u);

    EXPECT_EQ(write_buf(f.ctx, false), expected.b);
    const std::vector<uint8_t> meta = write_buf(f.ctx, true);
    EXPECT_EQ(meta, std::vector<uint8_t>(expected.b.begin(), expected.b.begin() + meta_size));
    EXPECT_EQ(gguf_get_meta_size(f.ctx), meta_size);
}

TEST(GgufWrite, DimensionsCountedUpToTheLastExtentAboveOne) {
    struct dade_context * data = dade_init({1 << 16, nullptr, true});
    struct gguf_context * ctx = gguf_init_empty();
    struct dade_tensor * t = dade_new_tensor_4d(data, DADE_TYPE_F32, 5, 1, 3, 1);
    struct dade_tensor * u = dade_new_tensor_4d(data, DADE_TYPE_F32, 4096, 1, 1, 1);
    dade_set_name(t, "t");
    dade_set_name(u, "u");
    gguf_add_tensor(ctx, t);
    gguf_add_tensor(ctx, u);
    const Bytes expected = Bytes().header(3, 2, 0)
        .tensor("t", {5, 1, 3}, DADE_TYPE_F32, 0)
        .tensor("u", {4096}, DADE_TYPE_F32, 64)
        .pad_to(32);
    EXPECT_EQ(write_buf(ctx, true), expected.b);
    gguf_free(ctx);
    dade_free(data);
}

// An empty dimension after the first is written out: the description read
// back must have the same (zero) size as the data written for it.
TEST(GgufWrite, ZeroExtentTensorRoundTrips) {
    struct dade_context * data = dade_init({1 << 16, nullptr, false});
    struct gguf_context * ctx = gguf_init_empty();
    struct dade_tensor * e = dade_new_tensor_2d(data, DADE_TYPE_F32, 4, 0);
    struct dade_tensor * w = dade_new_tensor_1d(data, DADE_TYPE_F32, 8);
    dade_set_name(e, "empty");
    dade_set_name(w, "after");
    fill_pattern(w, 3);
    gguf_add_tensor(ctx, e);
    gguf_add_tensor(ctx, w);

    const std::vector<uint8_t> bytes = write_buf(ctx, false);
    const Bytes meta = Bytes().header(3, 2, 0)
        .tensor("empty", {4, 0}, DADE_TYPE_F32, 0)
        .tensor("after", {8}, DADE_TYPE_F32, 0)
        .pad_to(32);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + meta.size()), meta.b);

    struct dade_context * back_data = nullptr;
    struct gguf_context * back = gguf_init_from_buffer(bytes.data(), bytes.size(), {false, &back_data});
    ASSERT_NE(back, nullptr);
    expect_same_context(ctx, back);
    EXPECT_EQ(0, memcmp(dade_get_tensor(back_data, "after")->data, w->data, 32));
    gguf_free(back);
    dade_free(back_data);
    gguf_free(ctx);
    dade_free(data);
}

// ---------------------------------------------------------------------------
// Round trips
// ---------------------------------------------------------------------------

// Reads `bytes` back through one source, compares, and writes it again.
void check_round_trip(const char * source, const struct gguf_context * src, const std::vector<uint8_t> & bytes,
                      const std::function<struct gguf_context *(struct dade_context **)> & read) {
    SCOPED_TRACE(source);
    struct dade_context * ctx_data = nullptr;
    struct gguf_context * ctx = read(&ctx_data);
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ctx_data, nullptr);
    expect_same_context(src, ctx);
    for (int64_t i = 0; i < gguf_get_n_tensors(ctx); ++i) {
        const char * name = gguf_get_tensor_name(ctx, i);
        const struct dade_tensor * t = dade_get_tensor(ctx_data, name);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(0, memcmp(t->data, src->info[i].t.data, gguf_get_tensor_size(src, i))) << name;
        gguf_set_tensor_data(ctx, name, t->data);
    }
    EXPECT_EQ(write_buf(ctx, false), bytes);
    gguf_free(ctx);
    dade_free(ctx_data);
}

size_t vector_read_cb(void * user_data, void * dst, uint64_t offset, size_t n) {
    const std::vector<uint8_t> * v = static_cast<const std::vector<uint8_t> *>(user_data);
    if (offset >= v->size()) {
        return 0;
    }
    const size_t k = std::min<size_t>(n, v->size() - offset);
    memcpy(dst, v->data() + offset, k);
    return k;
}

TEST(GgufWrite, RichContextRoundTripsThroughEverySource) {
    struct dade_context * src_data = dade_init({rich_context_mem_size(), nullptr, false});
    struct gguf_context * src = rich_context(src_data);
    const std::vector<uint8_t> bytes = write_buf(src, false);

    // the metadata alone is the beginning of the full output
    const std::vector<uint8_t> meta = write_buf(src, true);
    ASSERT_LT(meta.size(), bytes.size());
    EXPECT_EQ(meta, std::vector<uint8_t>(bytes.begin(), bytes.begin() + meta.size()));
    EXPECT_EQ(meta.size() % 32, 0u);

    const std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/rich.gguf";
    ASSERT_TRUE(gguf_write_to_file(src, path.c_str(), false));
    EXPECT_EQ(read_file(path), bytes);

    check_round_trip("path", src, bytes, [&](struct dade_context ** out) {
        return gguf_init_from_file(path.c_str(), {false, out});
    });

    const std::string shifted = dir + "/shifted.bin";
    std::vector<uint8_t> with_prefix(1000 + bytes.size(), 0x5A);
    std::copy(bytes.begin(), bytes.end(), with_prefix.begin() + 1000);
    ASSERT_TRUE(write_file(shifted, with_prefix.data(), with_prefix.size()));
    check_round_trip("open file at an offset", src, bytes, [&](struct dade_context ** out) {
        FILE * f = fopen(shifted.c_str(), "rb");
        if (!f || fseek(f, 1000, SEEK_SET) != 0) {
            return static_cast<struct gguf_context *>(nullptr);
        }
        struct gguf_context * ctx = gguf_init_from_file_ptr(f, {false, out});
        fclose(f);
        return ctx;
    });

    check_round_trip("buffer", src, bytes, [&](struct dade_context ** out) {
        return gguf_init_from_buffer(bytes.data(), bytes.size(), {false, out});
    });

    check_round_trip("callback", src, bytes, [&](struct dade_context ** out) {
        return gguf_init_from_callback(vector_read_cb, const_cast<std::vector<uint8_t> *>(&bytes), 7, bytes.size(),
                                       {false, out});
    });

    remove_dir(dir);
    gguf_free(src);
    dade_free(src_data);
}

TEST(GgufWrite, VersionTwoStaysVersionTwo) {
    const Bytes v2 = Bytes().header(2, 0, 1).kv_u32("k", 9).pad_to(32);
    struct gguf_context * ctx = gguf_init_from_buffer(v2.data(), v2.size(), {true, nullptr});
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(write_buf(ctx, false), v2.b);
    gguf_free(ctx);
}

// ---------------------------------------------------------------------------
// Preconditions
// ---------------------------------------------------------------------------

TEST(GgufWriteDeathTest, ByteArrayMustBeEmptyForTensorData) {
    TensorsFixture f({{"a", 10}});
    std::vector<int8_t> buf(10, 7);
    gguf_write_to_buf(f.ctx, buf, true);
    const std::vector<uint8_t> meta = write_buf(f.ctx, true);
    ASSERT_EQ(buf.size(), 10 + meta.size());
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 10, buf.end()), meta);

    std::vector<int8_t> dirty(10, 7);
    EXPECT_DEATH(gguf_write_to_buf(f.ctx, dirty, false), assert_re("buf.size() - offset_data == info.offset"));
}

TEST(GgufWriteDeathTest, TensorWithoutDataOnlyAsMetadata) {
    struct dade_context * records = dade_init({1 << 12, nullptr, true});
    struct gguf_context * ctx = gguf_init_empty();
    struct dade_tensor * t = dade_new_tensor_1d(records, DADE_TYPE_F32, 4);
    dade_set_name(t, "t");
    gguf_add_tensor(ctx, t);
    EXPECT_EQ(write_buf(ctx, true).size(), gguf_get_meta_size(ctx));
    EXPECT_DEATH(write_buf(ctx, false), assert_re("info.t.data"));
    FILE * f = tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_DEATH(gguf_write_to_file_ptr(ctx, f, false), assert_re("info.t.data"));
    EXPECT_DEATH(gguf_write_to_file_ptr(ctx, nullptr, false), assert_re("file"));
    fclose(f);
    gguf_free(ctx);
    dade_free(records);
}

TEST(GgufWriteDeathTest, NonContiguousTensor) {
    TensorsFixture f({});
    struct dade_tensor * m = dade_new_tensor_2d(f.data, DADE_TYPE_F32, 4, 3);
    struct dade_tensor t = *m; // the record of its transpose
    std::swap(t.ne[0], t.ne[1]);
    std::swap(t.nb[0], t.nb[1]);
    dade_set_name(&t, "transposed");
    gguf_add_tensor(f.ctx, &t);
    EXPECT_DEATH(write_buf(f.ctx, false), assert_re("dade_is_contiguous(&info.t)"));
}

// ---------------------------------------------------------------------------
// Failed writes
// ---------------------------------------------------------------------------

// Bytes that the device cannot take are reported, also when they are still
// in the file's buffer when the writer ends.
TEST(GgufWrite, FullDeviceIsReported) {
    FILE * full = fopen("/dev/full", "wb");
    if (!full) {
        GTEST_SKIP() << "/dev/full is not available";
    }
    TensorsFixture small({{"a", 16}});
    TensorsFixture big({{"a", 1 << 16}});
    {
        LogCapture log;
        EXPECT_FALSE(gguf_write_to_file_ptr(small.ctx, full, false));
        ASSERT_EQ(log.errors().size(), 1u);
        EXPECT_EQ(log.errors()[0].rfind("gguf_write_to_file_ptr: failed to write GGUF data: fflush failed: ", 0), 0u)
            << log.errors()[0];
    }
    clearerr(full);
    {
        LogCapture log;
        EXPECT_FALSE(gguf_write_to_file_ptr(big.ctx, full, false));
        ASSERT_EQ(log.errors().size(), 1u);
        EXPECT_EQ(log.errors()[0].rfind("gguf_write_to_file_ptr: failed to write GGUF data: unexpected f", 0), 0u)
            << log.errors()[0];
    }
    fclose(full);
}

TEST(GgufWrite, UnopenableTargetLeavesNothingBehind) {
    const std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/missing/x.gguf";
    struct gguf_context * ctx = gguf_init_empty();
    LogCapture log;
    EXPECT_FALSE(gguf_write_to_file(ctx, path.c_str(), false));
    EXPECT_EQ(log.errors(), std::vector<std::string>(
        {"gguf_write_to_file: failed to open file '" + path + "' for writing GGUF data\n"}));
    EXPECT_TRUE(list_dir(dir).empty());
    gguf_free(ctx);
    remove_dir(dir);
}

TEST(GgufWrite, SuccessfulWriteReplacesTheFileAndKeepsItsMode) {
    const std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/model.gguf";
    ASSERT_TRUE(write_file(path, "old contents", 12));
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);

    TensorsFixture f({{"a", 100}, {"b", 30}});
    ASSERT_TRUE(gguf_write_to_file(f.ctx, path.c_str(), false));
    EXPECT_EQ(read_file(path), write_buf(f.ctx, false));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(list_dir(dir), std::vector<std::string>({"model.gguf"}));

    ASSERT_TRUE(gguf_write_to_file(f.ctx, path.c_str(), true));
    EXPECT_EQ(read_file(path), write_buf(f.ctx, true));
    remove_dir(dir);
}

// Runs in a child whose files may not grow beyond 4 KiB: the write of a
// 64 KiB container fails, and the existing file must survive it untouched.
// The exit status is a bit set of the checks that failed.
void write_beyond_file_size_limit(const std::string & dir) {
    const std::string path = dir + "/model.gguf";
    const std::string old_contents = "a valid model the user wants to keep";
    int failed = 0;
    if (!write_file(path, old_contents.data(), old_contents.size())) {
        _exit(64);
    }

    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) {
        _exit(65);
    }

    TensorsFixture f({{"big", 1 << 16}});
    LogCapture log;
    if (gguf_write_to_file(f.ctx, path.c_str(), false)) {
        failed |= 1;
    }
    const std::vector<uint8_t> now = read_file(path);
    if (std::string(now.begin(), now.end()) != old_contents) {
        failed |= 2;
    }
    if (list_dir(dir) != std::vector<std::string>({"model.gguf"})) {
        failed |= 4;
    }
    if (log.errors().size() != 2 ||
        log.errors()[0].rfind("gguf_write_to_file_ptr: failed to write GGUF data: unexpected f", 0) != 0 ||
        log.errors()[1] != "gguf_write_to_file: failed to write GGUF data into '" + path + "'\n") {
        failed |= 8;
    }
    for (const std::string & e : log.errors()) {
        fprintf(stderr, "%s", e.c_str());
    }
    _exit(failed);
}

TEST(GgufWriteDeathTest, FailedWriteKeepsTheExistingFile) {
    const std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EXIT(write_beyond_file_size_limit(dir), ::testing::ExitedWithCode(0), "");
    remove_dir(dir);
}

// Nothing of the library writes to standard output; its messages reach
// standard error through the default log callback.
TEST(GgufWrite, DiagnosticsGoToStandardError) {
    const Bytes bad = Bytes().header(1, 0, 0);
    FILE * full = fopen("/dev/full", "wb");
    TensorsFixture f({{"a", 16}});
    struct gguf_context * empty = gguf_init_empty();

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(gguf_init_from_buffer(bad.data(), bad.size(), {true, nullptr}), nullptr);
    EXPECT_EQ(gguf_init_from_file("/nonexistent-dir/y.gguf", {true, nullptr}), nullptr);
    EXPECT_FALSE(gguf_write_to_file(empty, "/nonexistent-dir/y.gguf", false));
    if (full) {
        EXPECT_FALSE(gguf_write_to_file_ptr(f.ctx, full, false));
    }
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("GGUFv1 is no longer supported"), std::string::npos) << err;
    EXPECT_NE(err.find("failed to open GGUF file '/nonexistent-dir/y.gguf'"), std::string::npos) << err;
    EXPECT_NE(err.find("failed to open file '/nonexistent-dir/y.gguf' for writing"), std::string::npos) << err;
    if (full) {
        EXPECT_NE(err.find("gguf_write_to_file_ptr: failed to write GGUF data"), std::string::npos) << err;
        fclose(full);
    }
    gguf_free(empty);
}

// ---------------------------------------------------------------------------
// Seed corpus of the fuzz target: written into GGUF_FUZZ_CORPUS_DIR when it
// is set (else into a scratch folder), and every file must read back
// ---------------------------------------------------------------------------

TEST(GgufSeedCorpus, Write) {
    const char * env = getenv("GGUF_FUZZ_CORPUS_DIR");
    const bool scratch = env == nullptr || *env == '\0';
    const std::string d = scratch ? make_temp_dir() : std::string(env);
    ASSERT_FALSE(d.empty());

    struct gguf_context * empty = gguf_init_empty();
    EXPECT_TRUE(gguf_write_to_file(empty, (d + "/empty.gguf").c_str(), false));

    struct gguf_context * pair = gguf_init_empty();
    gguf_set_val_u32(pair, "a", 5);
    EXPECT_TRUE(gguf_write_to_file(pair, (d + "/pair.gguf").c_str(), false));

    struct dade_context * rich_data = dade_init({rich_context_mem_size(), nullptr, false});
    struct gguf_context * rich = rich_context(rich_data);
    EXPECT_TRUE(gguf_write_to_file(rich, (d + "/rich.gguf").c_str(), false));
    EXPECT_TRUE(gguf_write_to_file(rich, (d + "/rich-meta.gguf").c_str(), true));

    gguf_set_val_u32(rich, GGUF_KEY_GENERAL_ALIGNMENT, 64);
    EXPECT_TRUE(gguf_write_to_file(rich, (d + "/rich-align64.gguf").c_str(), false));

    TensorsFixture two({{"a", 100}, {"b", 30}});
    EXPECT_TRUE(gguf_write_to_file(two.ctx, (d + "/two-tensors.gguf").c_str(), false));

    const Bytes v2 = Bytes().header(2, 0, 1).kv_u32("k", 9).pad_to(32);
    struct gguf_context * ctx_v2 = gguf_init_from_buffer(v2.data(), v2.size(), {true, nullptr});
    ASSERT_NE(ctx_v2, nullptr);
    EXPECT_TRUE(gguf_write_to_file(ctx_v2, (d + "/version2.gguf").c_str(), false));

    // tensors of a build's own types, patterned
    struct SeedTensor { const char * name; dade_type type; int64_t ne0, ne1; };
    [[maybe_unused]] const auto write_typed = [&](const std::string &                  file,
                                                  std::initializer_list<SeedTensor> tensors) {
        struct dade_context * data  = dade_init({1 << 20, nullptr, false});
        struct gguf_context * typed = gguf_init_empty();
        uint32_t              seed  = 11;
        for (const SeedTensor & st : tensors) {
            struct dade_tensor * t = dade_new_tensor_2d(data, st.type, st.ne0, st.ne1);
            dade_set_name(t, st.name);
            fill_pattern(t, seed++);
            gguf_add_tensor(typed, t);
        }
        EXPECT_TRUE(gguf_write_to_file(typed, (d + "/" + file).c_str(), false));
        gguf_free(typed);
        dade_free(data);
    };
    size_t n_seeds = 7;
#if defined(DADE_TEST_GGUF_TRAILER_TYPES)
    // the audio build's integer types with their trailers
    write_typed("integer-types.gguf", {{"i8s", DADE_TYPE_I8_S, 10, 3}, {"i2s", DADE_TYPE_I2_S, 256, 2}});
    n_seeds += 1;
#endif
#if defined(DADE_TEST_GGUF_FP8_TYPES)
    // the image worker's 8-bit float types, one of them under the longest
    // name that build keeps
    const std::string longest(DADE_MAX_NAME - 1, 'n');
    write_typed("float8-types.gguf",
                {{"e4m3", DADE_TYPE_F8_E4M3, 10, 3}, {longest.c_str(), DADE_TYPE_F8_E5M2, 33, 2}});
    n_seeds += 1;
#endif

    const std::vector<std::string> files = list_dir(d);
    EXPECT_EQ(files.size(), n_seeds);
    for (const std::string & f : files) {
        SCOPED_TRACE(f);
        const bool meta_only = f == "rich-meta.gguf";
        struct dade_context * ctx_data = nullptr;
        struct gguf_context * ctx = gguf_init_from_file((d + "/" + f).c_str(), {false, meta_only ? nullptr : &ctx_data});
        EXPECT_NE(ctx, nullptr);
        gguf_free(ctx);
        dade_free(ctx_data);
    }

    gguf_free(ctx_v2);
    gguf_free(rich);
    dade_free(rich_data);
    gguf_free(pair);
    gguf_free(empty);
    if (scratch) {
        remove_dir(d);
    }
}

} // namespace

}  // namespace test_gguf_write
