// The layer's log sink, text helpers, zero-filling, bulk tensor copies and
// saved-state strings.
// References: literal expected texts, the bytes a recording backend buffer
// receives, and a plain byte stream.
#include "rodiv_test_util.h"
#include "test_backend_fakes.h"

#include <stdexcept>

namespace test_rodiv_impl {

using rodiv_test::RodivLogCapture;

namespace {

TEST(RodivLog, DeliversMessagesWholeAroundTheFixedBuffer) {
    RodivLogCapture cap;
    // With its terminator a text of 127 characters fills 128 bytes exactly, and one of 128 needs a
    // byte more. The 5000 case is far past that edge.
    for (size_t n : { size_t(1), size_t(127), size_t(128), size_t(5000) }) {
        const std::string msg(n, 'x');
        RODIV_LOG_WARN("%s", msg.c_str());
        // This has to be an ASSERT, because back() on an empty vector is undefined.
        ASSERT_FALSE(cap.lines.empty());
        EXPECT_EQ(cap.lines.back().first, DADE_LOG_LEVEL_WARN);
        EXPECT_EQ(cap.lines.back().second, msg) << n;
    }
}

TEST(RodivLog, SetReachesBothSinksAndNullRestoresStandardError) {
    {
        // The inner block ends the capture's life before the sink is reset below, so the two do
        // not interfere.
        RodivLogCapture cap;
        dade_log_callback cb = nullptr;
        void *            ud = nullptr;
        rodiv_log_get(&cb, &ud);
        EXPECT_EQ(cb, &RodivLogCapture::callback);
        // The user data is the capture object itself, which is how the static callback finds the
        // lines to append to.
        EXPECT_EQ(ud, &cap);
        RODIV_LOG_INFO("layer\n");
        EXPECT_TRUE(cap.contains(DADE_LOG_LEVEL_INFO, "layer\n"));
    }
    // A null callback puts both the layer and the library back on standard error. The reset has to
    // precede CaptureStderr's checks, since a message sent to another sink would be missing from
    // the captured text.
    rodiv_log_set(nullptr, nullptr);
    testing::internal::CaptureStderr();
    RODIV_LOG_INFO("from the layer|");
    dade_log_internal(DADE_LOG_LEVEL_INFO, "from the library|");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "from the layer|from the library|");
}

TEST(RodivText, ReplaceAll) {
    struct Case {
        const char * name;
        std::string  s, search, replace, want;
    };
    // The scan resumes after the text it has just put in. In "aaa" the match at 0 is replaced and
    // the search goes on at 2, where a single "a" is left, giving "ba". In "ab" the inserted "aa"
    // is not searched again, which would otherwise never end. An empty search text changes
    // nothing.
    const Case cases[] = {
        { "line feeds", "one\ntwo", "\n", "\\n", "one\\ntwo" },
        { "empty search", "abc", "", "x", "abc" },
        { "no overlap", "aaa", "aa", "b", "ba" },
        { "no rescan", "ab", "a", "aa", "aab" },
        { "to nothing", "a-b-c", "-", "", "abc" },
    };
    for (const auto & c : cases) {
        // replace_all edits its argument in place, so it gets a copy and the table row stays
        // constant.
        std::string s = c.s;
        replace_all(s, c.search, c.replace);
        EXPECT_EQ(s, c.want) << c.name;
    }
}

TEST(RodivText, FormatAndShapes) {
    EXPECT_EQ(format("%s-%05d", "m", 7), "m-00007");
    // A result of 300 characters must come back whole, unlike the shape text below, which has a
    // fixed limit.
    EXPECT_EQ(format("%s", std::string(300, 'q').c_str()).size(), 300u);
    // Entries are right-aligned to six characters and joined by a comma and a space. A longer
    // number such as 1234567 widens its field and loses no digits.
    EXPECT_EQ(rodiv_format_tensor_shape(std::vector<int64_t>{ 4096, 32000 }), "  4096,  32000");
    EXPECT_EQ(rodiv_format_tensor_shape(std::vector<int64_t>{ 1234567 }), "1234567");
    // A shape needs at least one dimension, and an empty one throws instead of giving an empty
    // text.
    EXPECT_THROW(rodiv_format_tensor_shape(std::vector<int64_t>{}), std::out_of_range);
    // Long shapes are cut at 255 characters.
    EXPECT_EQ(rodiv_format_tensor_shape(std::vector<int64_t>(64, 1)).size(), 255u);

    test_util::Context ctx(1 << 16, true);
    dade_tensor * t = dade_new_tensor_2d(ctx, DADE_TYPE_F32, 3, 2);
    // The tensor overload prints four dimensions even for a 2D tensor, with 1 for the unused ones.
    EXPECT_EQ(rodiv_format_tensor_shape(t), "     3,      2,      1,      1");
}

TEST(RodivText, ScalarValuesAsText) {
    gguf_context * g = gguf_init_empty();
    // The checks below address keys by index, which is the order of these calls, so a key inserted
    // in the middle would shift the later indices.
    gguf_set_val_f32(g, "f", 1.5f);
    gguf_set_val_bool(g, "b", false);
    gguf_set_val_str(g, "s", "plain \"text\"");
    gguf_set_val_i8(g, "i8", -5);
    gguf_set_val_u64(g, "u64", UINT64_MAX);
    gguf_set_val_f64(g, "d", 0.5);
    EXPECT_EQ(gguf_kv_to_str(g, 0, 40), "1.500000");
    EXPECT_EQ(gguf_kv_to_str(g, 1, 40), "false");
    // A scalar string is returned as stored, with its quotes unescaped. Strings inside an array
    // are quoted and escaped instead, as the next test shows.
    EXPECT_EQ(gguf_kv_to_str(g, 2, 40), "plain \"text\"");
    EXPECT_EQ(gguf_kv_to_str(g, 3, 40), "-5");
    // The largest 64-bit value shows that the number is printed unsigned and at full width.
    EXPECT_EQ(gguf_kv_to_str(g, 4, 40), "18446744073709551615");
    EXPECT_EQ(gguf_kv_to_str(g, 5, 40), "0.500000");
    gguf_free(g);
    const int32_t v = 7;
    // Strings are not handled by the raw data formatter, which answers with the numeric type and
    // does not read v as text.
    EXPECT_EQ(gguf_data_to_str(GGUF_TYPE_STRING, &v, 0), "unknown type 8");
}

TEST(RodivText, ArrayValuesAsText) {
    gguf_context * g = gguf_init_empty();
    const uint32_t u[] = { 1, 2, 3 };
    const char * s[] = { "say \"hi\"", "back\\slash" };
    const bool b[] = { true, false };
    gguf_set_arr_data(g, "u", GGUF_TYPE_UINT32, u, 3);
    gguf_set_arr_str(g, "s", s, 2);
    gguf_set_arr_data(g, "e", GGUF_TYPE_INT32, nullptr, 0);
    gguf_set_arr_data(g, "b", GGUF_TYPE_BOOL, b, 2);
    struct Case {
        int         key;
        size_t      max_len;
        std::string want;
    };
    // max_len is a soft limit. With 3 the result is the five characters "[1, 2", so an element
    // that was started is finished, and a text cut short has no closing bracket. With 0 just the
    // opening bracket remains, yet an empty array still closes because nothing was cut.
    const Case cases[] = {
        { 0, 3, "[1, 2" },
        { 0, SIZE_MAX, "[1, 2, 3]" },
        { 0, 0, "[" },
        { 1, SIZE_MAX, "[\"say \\\"hi\\\"\", \"back\\\\slash\"]" },
        { 2, 0, "[]" },
        { 3, 40, "[true, false]" },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(gguf_kv_to_str(g, c.key, c.max_len), c.want) << c.key << " " << c.max_len;
    }
    gguf_free(g);
}

TEST(RodivTimer, AccumulatesOnlyWhenEnabled) {
    // The accumulator is updated when the timer goes out of scope, hence the braces around each
    // one. Passing true as the second argument turns the timer off, so 5 must stay exactly 5.
    int64_t acc = 5;
    { time_meas tm(acc, true); }
    EXPECT_EQ(acc, 5);
    { time_meas tm(acc); }
    // An enabled timer can measure zero elapsed time, so the check is a lower bound and not a
    // strict increase.
    EXPECT_GE(acc, 5);
}

TEST(RodivClear, WritesTheZeroBlockInMebibyteSteps) {
    backend_test::FakeBuft buft;
    const size_t size = 3 * 1024 * 1024;
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(buft.get(), size);
    ASSERT_NE(buf, nullptr);
    backend_test::Ctx ctx;
    dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_I8, int64_t(size));
    dade_set_name(t, "t");
    backend_test::place(buf, t);
    // The fill is written straight to memory, past the backend, so bytes the clear misses or
    // wrongly touches are visible as 0xAB or 0.
    memset(t->data, 0xAB, size);
    // Drop what allocation and placement may have recorded, so the list holds just the calls of
    // the clear.
    buft.calls.clear();

    // The length is 2.5 MiB, which splits into two steps of 1048576 and a rest of 524288. The odd
    // start of 7 carries through the offsets: 7, 7 + 1048576 = 1048583, then 2097159.
    rodiv_clear_tensor_data(t, 7, 2 * 1024 * 1024 + 512 * 1024);
    const std::vector<std::string> want = {
        "set_tensor t off=7 size=1048576",
        "set_tensor t off=1048583 size=1048576",
        "set_tensor t off=2097159 size=524288",
    };
    EXPECT_EQ(buft.calls, want);
    const uint8_t * p = static_cast<const uint8_t *>(t->data);
    // The bytes just before and just after the range must keep the fill value, which catches an
    // offset or length that is off by one.
    EXPECT_EQ(p[6], 0xAB);
    for (size_t i = 7; i < 7 + 2621440; ++i) {
        ASSERT_EQ(p[i], 0) << i;
    }
    EXPECT_EQ(p[7 + 2621440], 0xAB);

    buft.calls.clear();
    // A length of zero must not produce even an empty backend call.
    rodiv_clear_tensor_data(t, 0, 0);
    EXPECT_TRUE(buft.calls.empty());
    dade_backend_buffer_free(buf);
}

// The bulk copy takes streaming stores from 1 MiB up, with a plain head up
// to an aligned destination and a plain tail: every byte must arrive and
// none around the range may change, at every alignment.
TEST(RodivCopyBulk, CopiesEveryByteAtEveryAlignment) {
    struct Case {
        size_t size, dst_off, src_off;
    };
    const size_t mib = size_t(1) << 20;
    // The sizes mib - 1 and mib sit on either side of the switch to streaming stores. The odd
    // offsets make source and destination misaligned by different amounts, and the odd sizes leave
    // a tail.
    const Case cases[] = {
        { 0, 0, 0 },           { 1, 3, 0 },           { mib - 1, 0, 0 },      { mib, 0, 0 },
        { mib, 1, 0 },         { mib + 37, 31, 5 },   { mib + 127, 17, 17 },  { 3 * mib + 5, 9, 2 },
    };
    for (const auto & c : cases) {
        // Both buffers have 64 spare bytes at the end, so a copy that runs a little too far is
        // seen as a changed 0xEE and does not leave the vector.
        std::vector<uint8_t> src(c.size + c.src_off + 64), dst(c.size + c.dst_off + 64, 0xEE);
        for (size_t i = 0; i < src.size(); ++i) {
            // The product alone repeats every 256 bytes. The shifted term adds one every 512
            // bytes, so a block taken from 512 bytes too early or too late would differ.
            src[i] = uint8_t(i * 131 + (i >> 9));
        }
        rodiv_copy_bulk(dst.data() + c.dst_off, src.data() + c.src_off, c.size);
        for (size_t i = 0; i < dst.size(); ++i) {
            const bool inside = i >= c.dst_off && i < c.dst_off + c.size;
            // For destination offset 31 and source offset 5, dst[31] must equal src[5]. Bytes
            // outside the range must still hold the fill.
            ASSERT_EQ(dst[i], inside ? src[i - c.dst_off + c.src_off] : 0xEE)
                << "size " << c.size << " dst+" << c.dst_off << " src+" << c.src_off << " byte " << i;
        }
    }
}

// Large ranges of host tensors are copied directly; small ones, and every
// range of a tensor whose buffer is not host memory, go through the backend.
TEST(RodivCopyBulk, TensorRangesGoDirectOnlyForLargeHostRanges) {
    const size_t size = 3 * 1024 * 1024;
    struct Case {
        const char * name;
        bool         host;
        size_t       off, n;
        bool         direct;
    };
    const Case cases[] = {
        { "host_large", true, 5, 2 * 1024 * 1024 + 3, true },
        { "host_small", true, 5, 4096, false },
        { "device_large", false, 5, 2 * 1024 * 1024 + 3, false },
    };
    for (const auto & c : cases) {
        backend_test::FakeBuft buft;
        buft.has_is_host = true;
        buft.host        = c.host;
        // The flags above are applied by rebuild, so it comes before the allocation that uses the
        // buffer type.
        buft.rebuild();
        dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(buft.get(), size);
        ASSERT_NE(buf, nullptr);
        backend_test::Ctx ctx;
        dade_tensor * t = dade_new_tensor_1d(ctx, DADE_TYPE_I8, int64_t(size));
        dade_set_name(t, "t");
        backend_test::place(buf, t);
        uint8_t * data = static_cast<uint8_t *>(t->data);
        for (size_t i = 0; i < size; ++i) {
            // The pattern is written through the pointer, not the backend, so it leaves no entry
            // in the call list.
            data[i] = uint8_t(i * 7 + 1);
        }
        buft.calls.clear();

        std::vector<uint8_t> out(c.n);
        rodiv_tensor_get_bulk(t, out.data(), c.off, c.n);
        for (size_t i = 0; i < c.n; ++i) {
            ASSERT_EQ(out[i], uint8_t((c.off + i) * 7 + 1)) << c.name << " " << i;
        }
        std::vector<uint8_t> in(c.n);
        for (size_t i = 0; i < c.n; ++i) {
            in[i] = uint8_t(i * 13 + 2);
        }
        rodiv_tensor_set_bulk(t, in.data(), c.off, c.n);
        // The neighbours on both sides must keep the old pattern. An offset of 5 and a tensor of 3
        // MiB guarantee that both exist.
        EXPECT_EQ(data[c.off - 1], uint8_t((c.off - 1) * 7 + 1)) << c.name;
        for (size_t i = 0; i < c.n; ++i) {
            ASSERT_EQ(data[c.off + i], in[i]) << c.name << " " << i;
        }
        EXPECT_EQ(data[c.off + c.n], uint8_t((c.off + c.n) * 7 + 1)) << c.name;

        const std::string   suffix = " t off=" + std::to_string(c.off) + " size=" + std::to_string(c.n);
        const std::vector<std::string> via_backend = { "get_tensor" + suffix, "set_tensor" + suffix };
        // The order matters: the read came first, then the write. A direct copy leaves the list
        // empty, which is how it is told from a copy through the backend, as the data is right
        // either way.
        EXPECT_EQ(buft.calls, c.direct ? std::vector<std::string>{} : via_backend) << c.name;
        dade_backend_buffer_free(buf);
    }
}

TEST(RodivPrefetchRows, AdvisesTheRowsOfAHostMatrix) {
    const size_t page = rodiv_os_page_size();
    const int64_t ne0 = int64_t(page / sizeof(float));  // one page per row
    // The rows take eight pages, and the ninth leaves room to move the matrix up to a page
    // boundary.
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(dade_backend_cpu_buffer_type(), 9 * page);
    backend_test::Ctx ctx;
    dade_tensor * t = dade_new_tensor_2d(ctx, DADE_TYPE_F32, ne0, 8);
    // Place the matrix on a page boundary so that each row is one page.
    const uintptr_t base = uintptr_t(dade_backend_buffer_get_base(buf));
    // The outer remainder turns a shift of a whole page into 0 when the base is already aligned.
    const size_t off = (page - base % page) % page;
    backend_test::place(buf, t, off);
    const uint64_t data = uint64_t(uintptr_t(t->data));

    rodiv_test::RecordingOs os;
    // The rows are given out of order on purpose. Rows 1 and 2 touch and are merged into one
    // advice of two pages at data + page, and row 6 gets its own, after them in address order.
    const int32_t rows[] = { 6, 1, 2 };
    rodiv_prefetch_rows(t, rows, 3);
    const std::vector<rodiv_test::RecordingOs::Call> want = {
        { "madvise", data + page, 2 * page, MADV_WILLNEED },
        { "madvise", data + 6 * page, page, MADV_WILLNEED },
    };
    EXPECT_EQ(os.calls, want);

    // Nothing for no rows, no tensor or memory that is not the host's.
    os.calls.clear();
    rodiv_prefetch_rows(t, rows, 0);
    rodiv_prefetch_rows(nullptr, rows, 3);
    backend_test::FakeBuft device;
    dade_backend_buffer_t dbuf = dade_backend_buft_alloc_buffer(device.get(), 8 * page);
    dade_tensor * td = backend_test::place(dbuf, dade_new_tensor_2d(ctx, DADE_TYPE_F32, ne0, 8));
    rodiv_prefetch_rows(td, rows, 3);
    EXPECT_TRUE(os.calls.empty());
    dade_backend_buffer_free(dbuf);
    dade_backend_buffer_free(buf);
}

TEST(RodivPrefetchRowsDeathTest, RowsMustBeInAMatrix) {
    rodiv_test::configure_death_tests();
    dade_backend_buffer_t buf = dade_backend_buft_alloc_buffer(dade_backend_cpu_buffer_type(), 4096);
    backend_test::Ctx ctx;
    dade_tensor * m = backend_test::place(buf, dade_new_tensor_2d(ctx, DADE_TYPE_F32, 4, 4));
    // The first tensor takes 4 * 4 * 4 = 64 bytes, so an offset of 1024 keeps the two apart in the
    // same buffer.
    dade_tensor * c = backend_test::place(buf, dade_new_tensor_3d(ctx, DADE_TYPE_F32, 2, 2, 2), 1024);
    // Row 0 is valid and row 4 is one past the end, so the check must reach the second entry. The
    // 3D call passes just the valid row, which leaves the shape as the cause of the failure.
    const int32_t bad[] = { 0, 4 };
    EXPECT_DEATH(rodiv_prefetch_rows(m, bad, 2), test_util::assert_re("rows[i] >= 0 && rows[i] < tensor->ne[1]"));
    EXPECT_DEATH(rodiv_prefetch_rows(c, bad, 1), test_util::assert_re("dade_is_matrix(tensor)"));
    dade_backend_buffer_free(buf);
}

// A state stream over a byte vector that also records its read sizes.
struct ByteReader : rodiv_io_read_i {
    std::vector<uint8_t> bytes;
    size_t               pos = 0;
    std::vector<size_t>  reads;

    void read(void * dst, size_t n) override {
        // The size is recorded before the bounds check, so a read that fails still shows in the
        // list.
        reads.push_back(n);
        // Comparing with the bytes left, not adding n to pos, keeps a huge n from wrapping around.
        // pos never exceeds the size, so the subtraction cannot wrap either.
        if (n > bytes.size() - pos) {
            throw std::runtime_error("state ends early");
        }
        memcpy(dst, bytes.data() + pos, n);
        pos += n;
    }
    void read_tensor(dade_tensor *, size_t, size_t) override { throw std::logic_error("no tensors here"); }
    void discard() override {}
    size_t n_bytes() override { return pos; }
};

struct ByteWriter : rodiv_io_write_i {
    std::vector<uint8_t> bytes;
    void write(const void * src, size_t n) override {
        bytes.insert(bytes.end(), static_cast<const uint8_t *>(src), static_cast<const uint8_t *>(src) + n);
    }
    void write_tensor(const dade_tensor *, size_t, size_t) override { throw std::logic_error("no tensors here"); }
    size_t n_bytes() override { return bytes.size(); }
};

TEST(RodivStateString, ReadsWhatWasWritten) {
    ByteReader r;
    // A string is a four-byte length, lowest byte first, followed by its characters without a
    // terminator. The stream holds "abc", an empty string and a stray 'z' that must stay unread.
    r.bytes = { 3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0, 'z' };
    std::string s = "old";
    r.read_string(s);
    EXPECT_EQ(s, "abc");
    r.read_string(s);
    EXPECT_EQ(s, "");
    // 4 + 3 bytes for the first string and 4 for the empty one make 11.
    EXPECT_EQ(r.pos, 11u);  // a zero length reads no further bytes

    ByteWriter w;
    w.write_string("rodiv");
    EXPECT_EQ(w.bytes, (std::vector<uint8_t>{ 5, 0, 0, 0, 'r', 'o', 'd', 'i', 'v' }));
    w.write_string("");
    // The empty string adds its four length bytes to the 9 already written.
    EXPECT_EQ(w.bytes.size(), 13u);
}

TEST(RodivStateString, BogusLengthFailsInTheStreamWithoutAHugeRead) {
    ByteReader r;
    // The length reads as 0xFFFFFFF0, nearly 4 GiB, with two bytes behind it. The reader must ask
    // for small pieces, so that the stream reports the early end before a buffer of the claimed
    // size is needed.
    r.bytes = { 0xF0, 0xFF, 0xFF, 0xFF, 'a', 'b' };
    std::string s = "kept";
    try {
        r.read_string(s);
        FAIL() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "state ends early");
    }
    // The target is assigned after a complete read, so a failure leaves the old text in place.
    EXPECT_EQ(s, "kept");
    for (size_t n : r.reads) {
        EXPECT_LE(n, 4096u);
    }
}

} // namespace

}  // namespace test_rodiv_impl
