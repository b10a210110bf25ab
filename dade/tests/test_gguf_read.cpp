// The GGUF reader: accepted layouts, the four sources, and every kind of
// malformed input with its logged messages.
#include "test_gguf_util.h"

#include "gguf-impl.h"

#include <algorithm>
#include <cstdarg>
#include <cinttypes>
#include <climits>

#include <unistd.h>

namespace test_gguf_read {

using namespace gguf_test;

namespace {

// The longest tensor name the build keeps and the number of its element
// types: a worker's build may keep longer names or know more types
// (DADE_TEST_NAME_CHARS, DADE_TEST_TYPE_COUNT).
#if defined(DADE_TEST_NAME_CHARS)
const size_t kNameChars = DADE_TEST_NAME_CHARS;
#else
// Both sides of this limit are tested: a name of 63 bytes is read back whole in TensorInfoLimits,
// and one of 64 is refused with "64 >= 64". A build with longer names has to override the value,
// or the boundary cases test the wrong lengths.
const size_t kNameChars = 63;
#endif
#if defined(DADE_TEST_TYPE_COUNT)
const int kTypeCount = DADE_TEST_TYPE_COUNT;
#else
// One past the last valid type id. The table feeds this number itself as a type, so with 44 the
// reader must refuse id 44 and print the range [0, 44).
const int kTypeCount = 44;
#endif

// Prefix of the reader's own messages. Lines from its helpers start differently ("read: " or
// "gguf_read_emplace_helper: "), so those are spelled out where they are expected.
const std::string R = "gguf_init_from_reader: ";

// Turned into init parameters by the callers. META passes no tensor context pointer, RECORDS
// passes one with the first field true, and DATA passes one with the first field false.
enum class Want { META, RECORDS, DATA }; // no tensor context, records only, records and data

// Owns both contexts of one read, so a test can leave early through an ASSERT without leaking. It
// is handed around by reference, because a copy would free the same pointers twice.
struct ReadResult {
    struct gguf_context * ctx      = nullptr;
    struct dade_context * ctx_data = nullptr;

    // Runs on failed reads too, where either pointer may still be null. A pointer that is not a
    // real context must be cleared before this point.
    ~ReadResult() {
        gguf_free(ctx);
        dade_free(ctx_data);
    }
};

// Expects a fresh result: the pointers in it are overwritten without being freed. The caller
// asserts on out.ctx itself, as a null there can be the wanted outcome.
void read_buffer(const Bytes & bytes, Want want, ReadResult & out) {
    struct gguf_init_params params = { want == Want::RECORDS, want == Want::META ? nullptr : &out.ctx_data };
    out.ctx = gguf_init_from_buffer(bytes.data(), bytes.size(), params);
}

// ---------------------------------------------------------------------------
// Malformed input: null result, the exact messages, nothing left allocated
// ---------------------------------------------------------------------------

struct MalformedCase {
    // Shown through SCOPED_TRACE, since all rows share the same assertion lines and a failure
    // could not be told apart without it.
    const char *             name;
    Bytes                    bytes;
    Want                     want;
    // The full list of error lines in the order they are logged, each with its newline. Most often
    // the specific cause comes first and the line of the stage that gave up follows.
    std::vector<std::string> messages;
};

// The attribute sits on a declaration of its own because GCC does not accept it after the
// parameter list of a function definition. It lets the compiler check the arguments against the
// format string.
std::string fmt(const char * format, ...) DADE_ATTRIBUTE_FORMAT(1, 2);
std::string fmt(const char * format, ...) {
    // vsnprintf cuts longer text at 511 characters and still terminates it. An expected message
    // above that length would never match the logged one.
    char buf[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    return buf;
}

// Starts a row of the table. The tensor count comes before the pair count, as in the file, so
// header(3, 0, 1) announces one key-value pair and no tensors.
Bytes header(uint32_t version, int64_t n_tensors, int64_t n_kv) {
    return Bytes().header(version, n_tensors, n_kv);
}

// Built on each call rather than kept as a global, since the rows depend on helpers and on strings
// such as R. Every row breaks one rule and keeps the bytes before it valid, so the reader gets as
// far as the check in question.
std::vector<MalformedCase> malformed_cases() {
    const std::string H  = R + "failed to read header\n";
    // Closes the list when a pair itself cannot be read. The alignment rows do not have it: their
    // pairs parse well, and the value is refused afterwards with a single message.
    const std::string KV = R + "failed to read key-value pairs\n";
    // Follows every fault inside a tensor record. Wrong offsets are found later, once the sizes of
    // the preceding tensors are known, and end with "failed to read tensor data" instead.
    const std::string TI = R + "failed to read tensor info\n";
    // One byte more than the build keeps, so it is the shortest name that must be refused.
    const std::string long_name(kNameChars + 1, 'x');

    // Many rows sit right at a limit. Ten u32 elements need 40 bytes and 36 follow; five strings
    // need at least 5 * 8 = 40 bytes for their lengths and 39 follow. Extents 2^31 and 2^32
    // multiply to 2^63, one above INT64_MAX, while 2^62 floats pass the element count but take
    // 2^64 bytes. Tensor "a" of 100 bytes is padded to 128, so "b" must start there; its 30 bytes
    // are padded to 32, so the section needs 160 bytes and 159 are given.
    std::vector<MalformedCase> cases = {
        {"three bytes", Bytes().text("GGU"), Want::META, {R + "failed to read magic\n"}},
        {"lower-case f", Bytes().text("GGUf").u32(3).i64(0).i64(0), Want::META,
         {R + "invalid magic characters: 'GGUf', expected 'GGUF'\n"}},
        {"unprintable magic", Bytes().text("GG\x01" "F").u32(3).i64(0).i64(0), Want::META,
         {R + "invalid magic characters: 'GG?F', expected 'GGUF'\n"}},
        {"version 0", header(0, 0, 0), Want::META, {R + "bad GGUF version: 0\n", H}},
        {"version 1", header(1, 0, 0), Want::META,
         {R + "GGUFv1 is no longer supported, please use a more up-to-date version\n", H}},
        {"version 4", header(4, 0, 0), Want::META,
         {R + "this GGUF file is version 4 but this software only supports up to version 3\n", H}},
        {"other byte order", header(196608, 0, 0), Want::META,
         {R + "failed to load model: this GGUF file version 196608 is extremely large, "
              "is there a mismatch between the host and model endianness?\n", H}},
        {"header cut after version", Bytes().text("GGUF").u32(3).u32(0), Want::META, {H}},
        {"header cut in n_kv", Bytes().text("GGUF").u32(3).i64(0).u32(0), Want::META, {H}},
        {"n_tensors -1", header(3, -1, 0), Want::META,
         {R + fmt("number of tensors is -1 but must be in [0, %zu]\n", SIZE_MAX / sizeof(gguf_tensor_info)), H}},
        {"n_kv -1", header(3, 0, -1), Want::META,
         {R + fmt("number of key value pairs is -1 but must be in [0, %zu]\n", SIZE_MAX / sizeof(gguf_kv)), H}},
        {"empty key", header(3, 0, 1).kv_u32("", 1), Want::META, {R + "key 0 is empty\n", KV}},
        {"duplicate key", header(3, 0, 2).kv_u32("a", 1).kv_u32("a", 2), Want::META,
         {R + "duplicate key 'a' for KV pair 1\n", KV}},
        {"value type 13", header(3, 0, 1).str("a").u32(13).u32(0), Want::META,
         {R + "key 'a' has invalid GGUF type 13\n", KV}},
        {"array of arrays", header(3, 0, 1).str("a").u32(9).u32(9).u64(0), Want::META,
         {R + "key 'a' has invalid GGUF type 9\n", KV}},
        {"string above 2^30", header(3, 0, 1).str("a").u32(8).u64(1073741825).zeros(64), Want::META,
         {"read: string length 1073741825 exceeds maximum 1073741824\n", KV}},
        {"string beyond the end", header(3, 0, 1).str("a").u32(8).u64(100).zeros(50), Want::META,
         {"read: string length 100 exceeds remaining file size 50 bytes\n", KV}},
        {"key beyond the end", header(3, 0, 1).u64(20).text("abc"), Want::META,
         {"read: string length 20 exceeds remaining file size 3 bytes\n", KV}},
        {"array count above 2^30", header(3, 0, 1).str("a").u32(9).u32(0).u64((1ull << 30) + 1).zeros(64),
         Want::META, {KV}},
        {"array beyond the end", header(3, 0, 1).str("a").u32(9).u32(4).u64(10).zeros(36), Want::META, {KV}},
        {"string array beyond the end", header(3, 0, 1).str("a").u32(9).u32(8).u64(5).zeros(39), Want::META, {KV}},
        {"value cut short", header(3, 0, 1).str("a").u32(10).zeros(3), Want::META, {KV}},
        {"fewer pairs than counted", header(3, 0, 2).kv_u32("a", 1), Want::META, {KV}},
        {"alignment as i32", header(3, 0, 1).str("general.alignment").u32(5).i32(32), Want::META,
         {R + "key 'general.alignment' must be of type u32 but is i32\n"}},
        {"alignment as array", header(3, 0, 1).str("general.alignment").u32(9).u32(4).u64(1).u32(32), Want::META,
         {R + "key 'general.alignment' must be of type u32 but is arr\n"}},
        {"alignment 0", header(3, 0, 1).kv_u32("general.alignment", 0), Want::META,
         {R + "alignment 0 is not a power of 2\n"}},
        {"alignment 48", header(3, 0, 1).kv_u32("general.alignment", 48), Want::META,
         {R + "alignment 48 is not a power of 2\n"}},
        // 57 bytes asking for a 2 GiB alignment
        {"alignment 2^31", header(3, 0, 1).kv_u32("general.alignment", 0x80000000u), Want::META,
         {R + "alignment 2147483648 exceeds the maximum of 1048576\n"}},
        {"alignment 2^21", header(3, 1, 1).kv_u32("general.alignment", 1u << 21).tensor("w", {1}, DADE_TYPE_I8, 0),
         Want::META, {R + "alignment 2097152 exceeds the maximum of 1048576\n"}},
        // "a" and "a\0x" would both be found as "a"
        {"key with a zero byte", header(3, 0, 2).kv_u32("a", 1).kv_u32(std::string("a\0x", 3), 2), Want::META,
         {R + "key 1 contains a zero byte at position 1\n", KV}},
        // would set the alignment for readers that stop at the zero byte, and not for others
        {"alignment key with a zero byte",
         header(3, 1, 1).kv_u32(std::string("general.alignment\0x", 19), 64).tensor("w", {1}, DADE_TYPE_I8, 0),
         Want::META, {R + "key 0 contains a zero byte at position 17\n", KV}},
        {"empty buffer", Bytes(), Want::META, {R + "failed to read magic\n"}},
        {"tensor name one byte longer than kept", header(3, 1, 0).tensor(long_name, {32}, DADE_TYPE_F32, 0),
         Want::META, {R + fmt("tensor name 0 is too long: %zu >= %zu\n", kNameChars + 1, kNameChars + 1), TI}},
        {"duplicate tensor name",
         header(3, 2, 0).tensor("w", {8}, DADE_TYPE_F32, 0).tensor("w", {8}, DADE_TYPE_F32, 32), Want::META,
         {R + "duplicate tensor name 'w' for tensor 1\n", TI}},
        {"names equal up to a zero byte",
         header(3, 2, 0).tensor(std::string("w\0a", 3), {8}, DADE_TYPE_F32, 0)
                        .tensor(std::string("w\0b", 3), {8}, DADE_TYPE_F32, 32), Want::META,
         {R + "duplicate tensor name 'w' for tensor 1\n", TI}},
        {"five dimensions", header(3, 1, 0).tensor("w", {1, 1, 1, 1, 1}, DADE_TYPE_F32, 0), Want::META,
         {R + "tensor 'w' has invalid number of dimensions: 5 > 4\n", TI}},
        {"negative extent", header(3, 1, 0).tensor("w", {4, -3}, DADE_TYPE_F32, 0), Want::META,
         {R + "tensor 'w' dimension 1 has invalid number of elements: -3 < 0\n", TI}},
        {"element count above INT64_MAX",
         header(3, 1, 0).tensor("w", {4611686018427387904, 2, 1, 1}, DADE_TYPE_I8, 0), Want::META,
         {R + "incorrect shape for a tensor 'w' may cause overflow errors: (4611686018427387904, 2, 1, 1) "
              "is >= INT64_MAX (9223372036854775807)\n", TI}},
        {"element count 2^63", header(3, 1, 0).tensor("w", {1ll << 31, 1ll << 32}, DADE_TYPE_I8, 0), Want::META,
         {R + "incorrect shape for a tensor 'w' may cause overflow errors: (2147483648, 4294967296, 1, 1) "
              "is >= INT64_MAX (9223372036854775807)\n", TI}},
        {"type one past the last", header(3, 1, 0).tensor("w", {8}, (uint32_t) kTypeCount, 0), Want::META,
         {R + fmt("tensor 'w' has invalid dade type %d. should be in [0, %d)\n", kTypeCount, kTypeCount), TI}},
        {"type -1", header(3, 1, 0).tensor("w", {8}, 0xFFFFFFFFu, 0), Want::META,
         {R + fmt("tensor 'w' has invalid dade type -1. should be in [0, %d)\n", kTypeCount), TI}},
        {"row not whole blocks", header(3, 1, 0).tensor("w", {48}, DADE_TYPE_Q4_0, 0), Want::META,
         {R + "tensor 'w' of type 2 (q4_0) has 48 elements per row, not a multiple of block size (32)\n", TI}},
#if defined(DADE_TEST_GGUF_TRAILER_TYPES)
        // id 43 is i2_s here: rows of whole 128-value blocks
        {"i2_s row not whole blocks", header(3, 1, 0).tensor("w", {200}, 43, 0), Want::META,
         {R + "tensor 'w' of type 43 (i2_s) has 200 elements per row, not a multiple of block size (128)\n", TI}},
        // the trailer of the first tensor moves the second one
        {"i8_s offset without its trailer",
         header(3, 2, 0).tensor("a", {96}, 42, 0).tensor("b", {8}, 42, 96).pad_to(32).zeros(320), Want::META,
         {R + "tensor 'b' has offset 96, expected 128\n", R + "failed to read tensor data\n"}},
#endif
        {"removed type", header(3, 1, 0).tensor("w", {32}, 4, 0), Want::META,
         {R + fmt("tensor 'w' of type 4 (%s) has 32 elements per row, not a multiple of block size (0)\n",
                  dade_type_name(dade_type(4))), TI}},
        {"size in bytes above 2^64", header(3, 1, 0).tensor("w", {1ll << 62}, DADE_TYPE_F32, 0), Want::META,
         {R + "tensor 'w' with shape (4611686018427387904, 1, 1, 1) has a size in bytes > 18446744073709551615\n",
          TI}},
        {"tensor info cut short", Bytes(header(3, 1, 0)).str("w").u32(1).i64(8).u32(0).u32(0), Want::META, {TI}},
        {"fewer tensor infos than counted", header(3, 2, 0).tensor("w", {8}, DADE_TYPE_F32, 0), Want::META, {TI}},
        // tensor infos end at byte 57, the source at 57: no room for the padding up to 64
        {"source ends before the data section", header(3, 1, 0).tensor("w", {8}, DADE_TYPE_F32, 0), Want::META,
         {R + "failed to seek to beginning of data section\n"}},
        {"second offset not padded",
         header(3, 2, 0).tensor("a", {100}, DADE_TYPE_I8, 0).tensor("b", {30}, DADE_TYPE_I8, 100).pad_to(32)
                        .zeros(160), Want::META,
         {R + "tensor 'b' has offset 100, expected 128\n", R + "failed to read tensor data\n"}},
        {"data one byte short",
         header(3, 2, 0).tensor("a", {100}, DADE_TYPE_I8, 0).tensor("b", {30}, DADE_TYPE_I8, 128).pad_to(32)
                        .zeros(159), Want::DATA,
         {R + "failed to read tensor data binary blob\n"}},
        // a data section of 256 TiB claimed by a file of about 100 bytes: refused
        // before the arena for it is requested
        {"huge data section", header(3, 1, 0).tensor("w", {1ll << 48}, DADE_TYPE_I8, 0).pad_to(32).zeros(32),
         Want::DATA, {R + "failed to read tensor data binary blob\n"}},
        // extents the container allows but the tensor constructor refuses
        {"extents dade_new_tensor refuses",
         header(3, 1, 0).tensor("w", {4611686018427387903, 2, 1, 1}, DADE_TYPE_I8, 0).pad_to(32), Want::RECORDS,
         {R + "failed to create tensors\n"}},
    };
    return cases;
}

// Runs each row from a buffer with its own log capture and result, so messages of one row cannot
// satisfy or spoil the next.
TEST(GgufRead, MalformedInputReturnsNullWithItsMessages) {
    for (const MalformedCase & c : malformed_cases()) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ReadResult r;
        // A non-null value that no allocation returns, used only for comparison. With a null
        // start, a reader that leaves the pointer alone would look the same as one that resets it.
        r.ctx_data = reinterpret_cast<struct dade_context *>(uintptr_t(1)); // must be reset to null or stay unset
        struct dade_context * sentinel = r.ctx_data;
        struct gguf_init_params params = { c.want == Want::RECORDS, c.want == Want::META ? nullptr : &r.ctx_data };
        r.ctx = gguf_init_from_buffer(c.bytes.data(), c.bytes.size(), params);
        EXPECT_EQ(r.ctx, nullptr);
        // Compares whole lists, so a missing, extra or reordered line fails as well as a wrong
        // text.
        EXPECT_EQ(log.errors(), c.messages);
        // The streamed part is evaluated only when the check fails. That matters here, because
        // front() on an empty list is undefined.
        EXPECT_TRUE(log.texts_except(DADE_LOG_LEVEL_ERROR).empty()) << log.texts_except(DADE_LOG_LEVEL_ERROR).front();
        EXPECT_TRUE(r.ctx_data == nullptr || r.ctx_data == sentinel);
        // The destructor of r would otherwise hand the made-up address to dade_free.
        r.ctx_data = nullptr;
    }
}

// The same tensor in a plain buffer is stopped by the size of the source, as the "huge data
// section" row shows. A callback can claim any size, which lets the read go on to the arena.
TEST(GgufRead, DataSectionBeyondAnyArenaFailsWithoutAbort) {
    // a callback source that claims far more bytes than exist: the arena of
    // 2^48 bytes cannot be mapped, and that is reported rather than fatal
    const Bytes bytes = Bytes().header(3, 1, 0).tensor("w", {1ll << 48}, DADE_TYPE_I8, 0).pad_to(32);
    // Has no captures, so it converts to the plain function pointer the reader takes; the bytes
    // arrive through the user pointer instead.
    auto cb = [](void * ud, void * dst, uint64_t offset, size_t n) -> size_t {
        const Bytes * b = static_cast<const Bytes *>(ud);
        // Past the real end it delivers nothing. The test also keeps the subtraction below from
        // wrapping around.
        if (offset >= b->size()) {
            return 0;
        }
        // Near the end the read is short: with 10 bytes left and 32 asked for, it copies and
        // reports 10.
        const size_t k = std::min<size_t>(n, b->size() - offset);
        memcpy(dst, b->data() + offset, k);
        return k;
    };
    LogCapture log;
    struct dade_context * ctx_data = nullptr;
    // The claimed 2^50 bytes exceed the 2^48 bytes of tensor "w" plus the metadata, so comparing
    // the sizes finds nothing wrong.
    struct gguf_context * ctx = gguf_init_from_callback(cb, const_cast<Bytes *>(&bytes), 0, size_t(1) << 50,
                                                        {false, &ctx_data});
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(ctx_data, nullptr);
    // Has to be an ASSERT, since back() on an empty list is undefined.
    ASSERT_FALSE(log.errors().empty());
    const std::string last = log.errors().back();
    // Which message comes last depends on the system. If the arena cannot be had, creating the
    // context fails; if the address space is granted, the read of the blob fails, because the
    // callback has no bytes there.
    EXPECT_TRUE(last == R + "failed to initialize dade context for storing tensors\n" ||
                last == R + "failed to read tensor data binary blob\n") << last;
}

// ---------------------------------------------------------------------------
// Sizes the source holds but memory does not
// ---------------------------------------------------------------------------

struct EndlessSource {
    Bytes prefix; // then zero bytes without end
};

// Fills every request completely, so the source never contradicts a claimed length. A read of a
// huge string can then fail only where the memory for it is taken.
size_t endless_read_cb(void * user_data, void * dst, uint64_t offset, size_t n) {
    const Bytes & prefix = static_cast<const EndlessSource *>(user_data)->prefix;
    for (size_t i = 0; i < n; ++i) {
        // Decided byte by byte, so a read that straddles the end of the prefix gets its last bytes
        // followed by zeros.
        static_cast<uint8_t *>(dst)[i] = offset + i < prefix.size() ? prefix.b[offset + i] : 0;
    }
    return n;
}

// Runs in a child whose address space may grow by only 256 MiB: every read
// below needs a gigabyte or more. Exits with the number of failed cases.
void read_under_memory_limit() {
    // The tensor name row does not end with this line; it fails in the stage after the pairs.
    const std::string KV = R + "failed to read key-value pairs\n";
    // Exactly the longest string and array the reader accepts, as 2^30 + 1 is refused in the
    // malformed table. The length check passes and the allocation is reached.
    const uint64_t G = uint64_t(1) << 30;
    // One row for each place that allocates by a length from the file: a key, a string value, an
    // array and a tensor name. The array asks for 2^30 elements of 8 bytes, which is 8 GiB.
    // Nothing follows the lengths, since the source supplies zeros.
    const std::vector<std::pair<Bytes, std::vector<std::string>>> cases = {
        {Bytes().header(3, 0, 1).u64(G),
         {R + "encountered bad_alloc error while reading key 0\n", KV}},
        {Bytes().header(3, 0, 1).str("a").u32(GGUF_TYPE_STRING).u64(G),
         {"gguf_read_emplace_helper: encountered bad_alloc error while reading value for key 'a'\n", KV}},
        {Bytes().header(3, 0, 1).str("a").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_UINT64).u64(G),
         {"gguf_read_emplace_helper: encountered bad_alloc error while reading value for key 'a'\n", KV}},
        {Bytes().header(3, 1, 0).u64(G),
         {R + "encountered bad_alloc error while reading tensor name 0\n", R + "failed to read tensor info\n"}},
    };

    // Set after the table is built, so that only the reads work under the limit. Code 101 cannot
    // be mistaken for a count of failed cases, which is at most 4.
    if (!test_util::cap_address_space(size_t(256) << 20)) {
        _exit(101);
    }

    int failed = 0;
    for (const auto & [bytes, messages] : cases) {
        EndlessSource src{bytes};
        LogCapture log;
        // The claimed size of 2^40 bytes is above the 8 GiB of the largest row, so no length
        // exceeds what remains of the source.
        struct gguf_context * ctx = gguf_init_from_callback(endless_read_cb, &src, 0, size_t(1) << 40, {true, nullptr});
        if (ctx != nullptr || log.errors() != messages) {
            failed++;
            for (const std::string & e : log.errors()) {
                // Printed to the child's stderr, which the death test shows when the exit code is
                // not the expected one.
                fprintf(stderr, "%s", e.c_str());
            }
        }
        gguf_free(ctx);
    }
    // Leaves without running exit handlers or static destructors, which might need memory the
    // process can no longer get.
    _exit(failed);
}

// Needs a process of its own: the limit on the address space would otherwise stay in force for the
// tests that run after it.
TEST(GgufReadDeathTest, AllocationFailuresAreReportedAsBadInput) {
    // In this style the child starts the test program anew and runs only this test, instead of
    // continuing from a fork of a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("DADE_NO_BACKTRACE", "1", 1);
    // Exit code 0 means that all rows gave a null context and exactly their messages.
    EXPECT_EXIT(read_under_memory_limit(), ::testing::ExitedWithCode(0), "");
}

// Separates three outcomes: a file that cannot be opened is logged with the system's reason, a
// null source returns null silently, and an empty source is logged like a truncated one.
TEST(GgufRead, MissingFileAndNullSources) {
    LogCapture log;
    EXPECT_EQ(gguf_init_from_file("/nonexistent-dir/x.gguf", {true, nullptr}), nullptr);
    ASSERT_EQ(log.errors().size(), 1u);
    EXPECT_EQ(log.errors()[0], "gguf_init_from_file: failed to open GGUF file '/nonexistent-dir/x.gguf' "
                             "(No such file or directory)\n");

    // Drops the message about the missing file, so the emptiness check below covers the null
    // sources alone.
    log.lines.clear();
    const Bytes ok = Bytes().header(3, 0, 0);
    // The size of 24 would fit a complete header, so it is the null pointer that is refused and
    // not the length.
    EXPECT_EQ(gguf_init_from_buffer(nullptr, 24, {true, nullptr}), nullptr);
    EXPECT_EQ(gguf_init_from_callback(nullptr, nullptr, 0, 24, {true, nullptr}), nullptr);
    EXPECT_EQ(gguf_init_from_file_ptr(nullptr, {true, nullptr}), nullptr);
    EXPECT_TRUE(log.errors().empty());

    // an empty source fails at the magic, whichever kind it is
    const std::string magic = R + "failed to read magic\n";
    // A valid pointer with size 0, unlike the null buffer above, does reach the parser.
    EXPECT_EQ(gguf_init_from_buffer(ok.data(), 0, {true, nullptr}), nullptr);
    EXPECT_EQ(gguf_init_from_callback(
                  [](void *, void *, uint64_t, size_t) -> size_t { return 0; }, nullptr, 0, 0, {true, nullptr}),
              nullptr);
    // tmpfile gives an open, empty file that the system removes when it is closed.
    FILE * empty = tmpfile();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(gguf_init_from_file_ptr(empty, {true, nullptr}), nullptr);
    fclose(empty);
    // Three equal lines show that each kind of source logged the message exactly once.
    EXPECT_EQ(log.errors(), std::vector<std::string>({magic, magic, magic}));
}

// ---------------------------------------------------------------------------
// Accepted layouts
// ---------------------------------------------------------------------------

TEST(GgufRead, MinimalHeaderOfBothVersions) {
    // Both versions use the same 64-bit counts, so the same builder serves them: 4 bytes of magic,
    // 4 of version and two counts of 8 make 24 bytes.
    for (uint32_t version : {3u, 2u}) {
        ReadResult r;
        read_buffer(Bytes().header(version, 0, 0), Want::META, r);
        ASSERT_NE(r.ctx, nullptr);
        EXPECT_EQ(gguf_get_version(r.ctx), version);
        EXPECT_EQ(gguf_get_n_kv(r.ctx), 0);
        EXPECT_EQ(gguf_get_n_tensors(r.ctx), 0);
        EXPECT_EQ(gguf_get_alignment(r.ctx), 32u);
        // Stays at 24 although that is no multiple of 32. Without tensors there is no data section
        // to align, and the source needs no padding after the header.
        EXPECT_EQ(gguf_get_data_offset(r.ctx), 24u);
        EXPECT_EQ(r.ctx->size, 0u);
    }
}

TEST(GgufRead, ValuesOfEveryType) {
    // The pairs keep their file order, so the indices 0 to 6 used below follow the order of this
    // chain. Adding a pair in the middle shifts the later ones and changes the count.
    const Bytes b = Bytes().header(3, 0, 7)
        .str("u8").u32(GGUF_TYPE_UINT8).u8(7)
        .str("b").u32(GGUF_TYPE_BOOL).u8(2) // any non-zero byte is true
        .str("s").u32(GGUF_TYPE_STRING).str("xyz")
        .str("f64").u32(GGUF_TYPE_FLOAT64).num(2.5)
        .str("ab").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_BOOL).u64(3).u8(1).u8(0).u8(9)
        .str("as").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_STRING).u64(2).str("p").str("")
        .str("ai").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_INT16).u64(2).num(int16_t(-2)).num(int16_t(3));
    ReadResult r;
    read_buffer(b, Want::META, r);
    ASSERT_NE(r.ctx, nullptr);
    EXPECT_EQ(gguf_get_val_u8(r.ctx, 0), 7);
    EXPECT_TRUE(gguf_get_val_bool(r.ctx, 1));
    // Looks at the stored byte itself. The file holds 2, and gguf_get_val_bool would report true
    // for that as well, so only this check shows that it was normalised to 1.
    EXPECT_EQ(*static_cast<const int8_t *>(gguf_get_val_data(r.ctx, 1)), 1);
    EXPECT_STREQ(gguf_get_val_str(r.ctx, 2), "xyz");
    EXPECT_EQ(gguf_get_val_f64(r.ctx, 3), 2.5);
    EXPECT_EQ(gguf_get_kv_type(r.ctx, 4), GGUF_TYPE_ARRAY);
    EXPECT_EQ(gguf_get_arr_type(r.ctx, 4), GGUF_TYPE_BOOL);
    const int8_t * bools = static_cast<const int8_t *>(gguf_get_arr_data(r.ctx, 4));
    EXPECT_EQ(bools[0], 1);
    EXPECT_EQ(bools[1], 0);
    // The file has 9 here, so array elements are normalised just like single values.
    EXPECT_EQ(bools[2], 1);
    EXPECT_EQ(gguf_get_arr_n(r.ctx, 5), 2u);
    EXPECT_STREQ(gguf_get_arr_str(r.ctx, 5, 0), "p");
    EXPECT_STREQ(gguf_get_arr_str(r.ctx, 5, 1), "");
    // Read as native int16_t values: the array is held as packed elements, with the sign of -2
    // kept.
    const int16_t * shorts = static_cast<const int16_t *>(gguf_get_arr_data(r.ctx, 6));
    EXPECT_EQ(shorts[0], -2);
    EXPECT_EQ(shorts[1], 3);
}

TEST(GgufRead, TensorInfoLimits) {
    const std::string name63(kNameChars, 'n'); // the longest name kept
    // The offsets follow from the sizes: eight floats fill bytes 0 to 31, the scalar takes 4 bytes
    // padded to 32, and "big" therefore starts at 64. No data is appended, because a metadata read
    // does not ask for it.
    const Bytes b = Bytes().header(3, 3, 0)
        .tensor(name63, {8}, DADE_TYPE_F32, 0)
        .tensor("scalar", {}, DADE_TYPE_F32, 32)
        .tensor("big", {1ll << 31, 1ll << 31, 1, 1}, DADE_TYPE_I8, 64)
        .pad_to(32);
    ReadResult r;
    read_buffer(b, Want::META, r);
    ASSERT_NE(r.ctx, nullptr);
    EXPECT_STREQ(gguf_get_tensor_name(r.ctx, 0), name63.c_str());
    const int64_t * ne = gguf_get_tensor_ne(r.ctx, 1);
    // A tensor written with no dimensions at all gets 1 for all four extents and so counts as one
    // element.
    EXPECT_EQ(std::vector<int64_t>(ne, ne + 4), std::vector<int64_t>({1, 1, 1, 1}));
    // 2^31 * 2^31 elements of one byte give 2^62, which still fits the signed element count.
    EXPECT_EQ(gguf_get_tensor_size(r.ctx, 2), size_t(1) << 62);

    // a first extent equal to INT64_MAX / ne[1] still passes the shape test
    ReadResult r2;
    // 4611686018427387903 * 2 is 2^63 - 2, just inside the range. The malformed table uses the
    // same extents with RECORDS, where creating the tensor fails; the metadata alone is accepted.
    read_buffer(Bytes().header(3, 1, 0).tensor("w", {4611686018427387903, 2, 1, 1}, DADE_TYPE_I8, 0).pad_to(32),
                Want::META, r2);
    EXPECT_NE(r2.ctx, nullptr);
}

TEST(GgufRead, OffsetsAndDataSizeFollowTheAlignment) {
    const Bytes b = Bytes().header(3, 2, 0)
        .tensor("a", {100}, DADE_TYPE_I8, 0).tensor("b", {30}, DADE_TYPE_I8, 128).pad_to(32).zeros(160);
    ReadResult r;
    read_buffer(b, Want::META, r);
    ASSERT_NE(r.ctx, nullptr);
    EXPECT_EQ(gguf_get_tensor_offset(r.ctx, 1), 128u);
    // The last tensor is padded too: 128 bytes for "a" and 32 for the 30 bytes of "b".
    EXPECT_EQ(r.ctx->size, 160u);
    EXPECT_EQ(gguf_get_data_offset(r.ctx), b.size() - 160);
}

TEST(GgufRead, AlignmentKeyMovesTheDataSection) {
    // Ends at byte 90: 24 for the header, 33 for the pair and 33 for the tensor info.
    Bytes b = Bytes().header(3, 1, 1).kv_u32("general.alignment", 64).tensor("w", {3}, DADE_TYPE_F32, 0);
    // Together with the next check this keeps the test meaningful. 90 % 64 is 26, so padding to 32
    // would end at 96 and padding to 64 ends at 128; a remainder of 32 or more would give the same
    // place for both.
    ASSERT_NE(b.size() % 64, 0u);
    ASSERT_LT(b.size() % 64, 32u); // a 32-byte padding would land elsewhere
    b.pad_to(64);
    const size_t data_start = b.size();
    // 12 bytes of floats and 52 of padding fill one unit of 64, as the data size is rounded up by
    // the same alignment.
    b.num(1.0f).num(2.0f).num(3.0f).zeros(52);
    ReadResult r;
    read_buffer(b, Want::DATA, r);
    ASSERT_NE(r.ctx, nullptr);
    EXPECT_EQ(gguf_get_alignment(r.ctx), 64u);
    EXPECT_EQ(gguf_get_data_offset(r.ctx), data_start);
    struct dade_tensor * w = dade_get_tensor(r.ctx_data, "w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(static_cast<float *>(w->data)[2], 3.0f);
}

// The largest accepted alignment reads, and what the writer makes of it reads
// back byte for byte; gguf_get_meta_size agrees with the bytes written.
TEST(GgufRead, LargestAlignmentRoundTrips) {
    const size_t A = 1048576;
    // "a" holds only 12 bytes but occupies a whole unit, so "b" has to start at offset A.
    Bytes b = Bytes().header(3, 2, 1).kv_u32("general.alignment", uint32_t(A))
                  .tensor("a", {3}, DADE_TYPE_F32, 0).tensor("b", {2}, DADE_TYPE_I8, A);
    b.pad_to(A);
    const size_t data_start = b.size();
    // Each tensor fills one unit: 12 + (A - 12) bytes for "a" and 2 + (A - 2) for "b". The zeros
    // match the padding the writer is expected to produce, which the byte comparison below depends
    // on.
    b.num(1.0f).num(2.0f).num(3.0f).zeros(A - 12).u8(7).u8(9).zeros(A - 2);
    ReadResult r;
    read_buffer(b, Want::DATA, r);
    ASSERT_NE(r.ctx, nullptr);
    EXPECT_EQ(gguf_get_alignment(r.ctx), A);
    EXPECT_EQ(gguf_get_data_offset(r.ctx), data_start);
    EXPECT_EQ(static_cast<uint8_t *>(dade_get_tensor(r.ctx_data, "b")->data)[1], 9);

    // The loaded bytes live in the tensor context, so the writer is pointed at them before the
    // file is produced again.
    gguf_set_tensor_data(r.ctx, "a", dade_get_tensor(r.ctx_data, "a")->data);
    gguf_set_tensor_data(r.ctx, "b", dade_get_tensor(r.ctx_data, "b")->data);
    std::vector<int8_t> out;
    gguf_write_to_buf(r.ctx, out, false);
    // Covers the padding as well as the contents, including the stretch after the last tensor.
    EXPECT_TRUE(to_u8(out) == b.b);
    EXPECT_EQ(gguf_get_meta_size(r.ctx), data_start);
    std::vector<uint8_t> meta(gguf_get_meta_size(r.ctx));
    gguf_get_meta_data(r.ctx, meta.data());
    // Metadata written alone must equal the start of the full file, padding included, so that the
    // two can be used interchangeably before the data.
    EXPECT_TRUE(std::equal(meta.begin(), meta.end(), b.b.begin()));
}

TEST(GgufRead, DataSectionAtTheNextMultipleOfTheAlignment) {
    // pad the metadata with a string pair so that the tensor infos end at byte 1000
    Bytes probe = Bytes().header(3, 1, 1).kv_str("filler", "").tensor("w", {4}, DADE_TYPE_F32, 0);
    // Only the bytes of the string vary, so its length is the whole difference. The probe has 83
    // bytes, which leaves 917 for the filler.
    const size_t filler = 1000 - probe.size();
    Bytes b = Bytes().header(3, 1, 1).kv_str("filler", std::string(filler, 'f')).tensor("w", {4}, DADE_TYPE_F32, 0);
    ASSERT_EQ(b.size(), 1000u);
    // 24 zeros lead from byte 1000 to 1024, the next multiple of 32. The four floats take 16
    // bytes, and 16 more pad them.
    b.zeros(24).num(1.0f).num(2.0f).num(3.0f).num(4.0f).zeros(16);
    ReadResult r;
    read_buffer(b, Want::DATA, r);
    ASSERT_NE(r.ctx, nullptr);
    EXPECT_EQ(gguf_get_data_offset(r.ctx), 1024u);
    EXPECT_EQ(static_cast<float *>(dade_get_tensor(r.ctx_data, "w")->data)[3], 4.0f);

    // the same without the data: the source ends before byte 1024
    b.b.resize(1010);
    LogCapture log;
    ReadResult r2;
    // Fails even though no data is wanted: the start of the data section must lie within the
    // source, and 1010 is below 1024.
    read_buffer(b, Want::META, r2);
    EXPECT_EQ(r2.ctx, nullptr);
    EXPECT_EQ(log.errors(), std::vector<std::string>({R + "failed to seek to beginning of data section\n"}));
}

TEST(GgufRead, TensorContextWithAndWithoutData) {
    // The section is written piece by piece: 100 bytes of "a", 28 of padding, 30 letters for "b"
    // and 2 of padding. The letters make a wrong offset for "b" visible, since all its
    // surroundings are zero.
    const Bytes b = Bytes().header(3, 2, 0)
        .tensor("a", {100}, DADE_TYPE_I8, 0).tensor("b", {30}, DADE_TYPE_I8, 128).pad_to(32)
        .zeros(100).zeros(28).text(std::string(30, 'b')).zeros(2);

    ReadResult with;
    read_buffer(b, Want::DATA, with);
    ASSERT_NE(with.ctx, nullptr);
    ASSERT_NE(with.ctx_data, nullptr);
    // The whole data section is one tensor, created before the named ones. Code that walks this
    // context meets it first and must not take it for a tensor of the file.
    struct dade_tensor * blob = dade_get_first_tensor(with.ctx_data);
    ASSERT_NE(blob, nullptr);
    EXPECT_STREQ(blob->name, "GGUF tensor data binary blob");
    EXPECT_EQ(blob->type, DADE_TYPE_I8);
    EXPECT_EQ(blob->ne[0], 160);
    // Both point to the same memory, which belongs to the tensor context. The pointer in the gguf
    // context is of no use once that context is freed.
    EXPECT_EQ(with.ctx->data, blob->data);
    struct dade_tensor * ta = dade_get_next_tensor(with.ctx_data, blob);
    struct dade_tensor * tb = dade_get_next_tensor(with.ctx_data, ta);
    ASSERT_NE(tb, nullptr);
    EXPECT_STREQ(ta->name, "a");
    EXPECT_STREQ(tb->name, "b");
    // The named tensors are views into the blob at their file offsets, 0 and 128, and have no
    // copies of their own.
    EXPECT_EQ(ta->data, blob->data);
    EXPECT_EQ(tb->data, static_cast<char *>(blob->data) + 128);
    EXPECT_EQ(std::string(static_cast<char *>(tb->data), 30), std::string(30, 'b'));
    EXPECT_EQ(dade_get_next_tensor(with.ctx_data, tb), nullptr);
    // A caller can go on creating tensors with memory in this context; in the RECORDS case below
    // the flag stays set instead.
    EXPECT_FALSE(dade_get_no_alloc(with.ctx_data));

    ReadResult records;
    read_buffer(b, Want::RECORDS, records);
    ASSERT_NE(records.ctx, nullptr);
    EXPECT_EQ(records.ctx->data, nullptr);
    int n = 0;
    // The walk starts directly at "a", since without data there is no blob tensor in front.
    for (struct dade_tensor * t = dade_get_first_tensor(records.ctx_data); t;
         t = dade_get_next_tensor(records.ctx_data, t)) {
        EXPECT_EQ(t->data, nullptr);
        EXPECT_STREQ(t->name, n == 0 ? "a" : "b");
        ++n;
    }
    EXPECT_EQ(n, 2);
    EXPECT_TRUE(dade_get_no_alloc(records.ctx_data));

    // cut one byte short: fails only when the data is wanted
    Bytes cut = b;
    // Takes away the last padding byte, so the section has 159 of its 160 bytes. The failing DATA
    // read of such a source is the "data one byte short" row.
    cut.b.pop_back();
    ReadResult meta;
    read_buffer(cut, Want::META, meta);
    EXPECT_NE(meta.ctx, nullptr);
    ReadResult recs;
    read_buffer(cut, Want::RECORDS, recs);
    EXPECT_NE(recs.ctx, nullptr);
}

// ---------------------------------------------------------------------------
// Sources
// ---------------------------------------------------------------------------

struct CallbackLog {
    // Borrowed from the test, which must keep the bytes alive until the read is over.
    const Bytes *         bytes;
    size_t                largest = 0;
    size_t                calls   = 0;
    // Kept in call order, so the test can see whether the reader ever went back.
    std::vector<uint64_t> offsets;
};

// Serves the bytes like an ordinary file, with short reads at the end, and records each request
// before deciding what to deliver. Requests past the end are therefore in the log too.
size_t logging_read_cb(void * user_data, void * dst, uint64_t offset, size_t n) {
    CallbackLog * log = static_cast<CallbackLog *>(user_data);
    log->largest = std::max(log->largest, n);
    log->calls++;
    log->offsets.push_back(offset);
    if (offset >= log->bytes->size()) {
        return 0;
    }
    const size_t k = std::min<size_t>(n, log->bytes->size() - offset);
    memcpy(dst, log->bytes->data() + offset, k);
    return k;
}

TEST(GgufRead, CallbackWithSmallMaximumRead) {
    // The source tensors live in this context and their data is compared at the end, so it is
    // freed last.
    struct dade_context * src_data = dade_init({rich_context_mem_size(), nullptr, false});
    struct gguf_context * src = rich_context(src_data);
    std::vector<int8_t> buf;
    gguf_write_to_buf(src, buf, false);
    Bytes bytes;
    bytes.b = to_u8(buf);

    CallbackLog log;
    log.bytes = &bytes;
    struct dade_context * ctx_data = nullptr;
    // The limit of 7 is smaller than the 8-byte counts and lengths, so even a single number has to
    // be put together from two calls.
    struct gguf_context * ctx = gguf_init_from_callback(logging_read_cb, &log, 7, bytes.size(), {false, &ctx_data});
    ASSERT_NE(ctx, nullptr);
    // Equality checks both directions: no request was larger than the limit, and the limit was
    // really used.
    EXPECT_EQ(log.largest, 7u);
    // Repeated offsets would pass, a step backwards would not. A source that can only move forward
    // is thus enough for the reader.
    EXPECT_TRUE(std::is_sorted(log.offsets.begin(), log.offsets.end()));
    expect_same_context(src, ctx);
    for (int64_t i = 0; i < gguf_get_n_tensors(src); ++i) {
        // Looked up by name, because the tensor context also holds the blob and its positions do
        // not match the indices of the gguf context.
        const struct dade_tensor * t = dade_get_tensor(ctx_data, gguf_get_tensor_name(src, i));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(0, memcmp(t->data, src->info[i].t.data, gguf_get_tensor_size(src, i)));
    }
    gguf_free(ctx);
    dade_free(ctx_data);
    gguf_free(src);
    dade_free(src_data);
}

// A GGUF may sit inside a larger file: reading starts at the current position of the stream, not
// at its beginning.
TEST(GgufRead, OpenFileAtAnOffset) {
    struct dade_context * src_data = dade_init({rich_context_mem_size(), nullptr, false});
    struct gguf_context * src = rich_context(src_data);
    std::vector<int8_t> buf;
    gguf_write_to_buf(src, buf, false);
    const size_t meta_size = gguf_get_meta_size(src);

    FILE * f = tmpfile();
    ASSERT_NE(f, nullptr);
    const size_t prefix = 4099; // not a multiple of the alignment: padding must count from the GGUF start
    const std::vector<uint8_t> junk(prefix, 0xAB);
    ASSERT_EQ(fwrite(junk.data(), 1, prefix, f), prefix);
    ASSERT_EQ(fwrite(buf.data(), 1, buf.size(), f), buf.size());
    // Puts the stream back to the first byte of the GGUF. After the writes it stands at the end,
    // where the reader would find no magic.
    ASSERT_EQ(fseek(f, long(prefix), SEEK_SET), 0);

    struct dade_context * ctx_data = nullptr;
    struct gguf_context * ctx = gguf_init_from_file_ptr(f, {false, &ctx_data});
    ASSERT_NE(ctx, nullptr);
    // The reported offset counts from the start of the file, while the padding counts from the
    // start of the GGUF. Since 4099 % 32 is 3, the sum is not itself a multiple of 32.
    EXPECT_EQ(gguf_get_data_offset(ctx), prefix + meta_size);
    expect_same_context(src, ctx);
    const struct dade_tensor * last = dade_get_tensor(ctx_data, "w.bf16");
    ASSERT_NE(last, nullptr);
    // Comparing data far into the section shows that the prefix was also added when the blob was
    // read, and not just in the reported offset.
    EXPECT_EQ(0, memcmp(last->data, dade_get_tensor(src_data, "w.bf16")->data, 4));
    gguf_free(ctx);
    dade_free(ctx_data);

    // the same bytes from the start of a file report an offset smaller by the prefix
    struct gguf_context * from_buf = gguf_init_from_buffer(buf.data(), buf.size(), {true, nullptr});
    ASSERT_NE(from_buf, nullptr);
    // With no prefix the offset equals the metadata size, which ties the reader's figure to the
    // writer's.
    EXPECT_EQ(gguf_get_data_offset(from_buf), meta_size);
    gguf_free(from_buf);

    fclose(f);
    gguf_free(src);
    dade_free(src_data);
}

} // namespace

}  // namespace test_gguf_read
