// The writers and readers of saved state over CPU tensors and tensors of a
// fake GPU-like device. The reference is the tensors' own bytes: what a
// writer saves must come back byte for byte through the matching reader,
// deferred ranges must move on flush (also after a failed write), and the
// device storage must keep its buffer while the total size stays, copy
// through the boundary walk when the ranges are cut differently, and refuse
// (writing nothing) a storage that does not fit.
#include "fake_gpu.h"
#include "gguf_builder.h"
#include "rodiv-state-io.h"
#include "rodiv_test_util.h"
#include "test_gguf_util.h"

#include "dade-alloc.h"
#include "dade-backend-reg.h"
#include "dade-cpu.h"

#include <gtest/gtest.h>

#include <numeric>

namespace test_rodiv_state_io {

using rodiv_test::RodivLogCapture;
using rodiv_test::thrown_text;

namespace {

// The fake device is registered inside a static initialiser, so registration runs on the first
// call only. Later calls hand back the same buffer type, which lets several tests in one process
// share the device without registering it twice.
dade_backend_buffer_type_t gpu_buft() {
    static dade_backend_buffer_type_t b = [] {
        fake_device::Config c;
        c.name = "SIOGPU";
        dade_backend_reg_t reg = fake_device::register_backend("FAKESIO", { c });
        return dade_backend_dev_buffer_type(dade_backend_reg_dev_get(reg, 0));
    }();
    return b;
}

// f32 tensors of the given lengths in one buffer of buft, filled with
// base + index.
struct Tensors {
    dade_context *             ctx = nullptr;
    dade_backend_buffer_t      buf = nullptr;
    std::vector<dade_tensor *> t;

    // The context is created without data memory and with room for 16 tensor headers. All tensors
    // must exist before the buffer is allocated, because that one call places them all, and values
    // can only be set after it. Element j of tensor i starts as base + 1000 * i + j, so with base
    // 1 element 2 of tensor 1 is 1003 and a value found in the wrong place shows where it came
    // from.
    Tensors(dade_backend_buffer_type_t buft, std::vector<int64_t> lengths, float base) {
        dade_init_params ip = { 16 * dade_tensor_overhead(), nullptr, true };
        ctx                 = dade_init(ip);
        for (int64_t n : lengths) {
            t.push_back(dade_new_tensor_1d(ctx, DADE_TYPE_F32, n));
        }
        buf = dade_backend_alloc_ctx_tensors_from_buft(ctx, buft);
        for (size_t i = 0; i < t.size(); ++i) {
            std::vector<float> v(size_t(t[i]->ne[0]));
            std::iota(v.begin(), v.end(), base + float(i) * 1000.0f);
            dade_backend_tensor_set(t[i], v.data(), 0, v.size() * sizeof(float));
        }
    }
    ~Tensors() {
        dade_backend_buffer_free(buf);
        dade_free(ctx);
    }
    // Reads through the backend call rather than the data pointer, so it works for host and device
    // tensors alike and returns a copy.
    std::vector<float> get(size_t i) const {
        std::vector<float> v(size_t(t[i]->ne[0]));
        dade_backend_tensor_get(t[i], v.data(), 0, v.size() * sizeof(float));
        return v;
    }
    // all values, tensor after tensor
    std::vector<float> all() const {
        std::vector<float> out;
        for (size_t i = 0; i < t.size(); ++i) {
            const auto v = get(i);
            out.insert(out.end(), v.begin(), v.end());
        }
        return out;
    }
};

dade_backend_buffer_type_t cpu_buft() { return dade_backend_cpu_buffer_type(); }

TEST(StateIoHost, RoundTripOfValuesAndRanges) {
    Tensors src(cpu_buft(), { 8, 6 }, 1.0f);
    Tensors dst(cpu_buft(), { 8, 6 }, -50.0f);
    // Room for exactly the four items written below: 4 + 16 + 24 + 4 = 48 bytes.
    std::vector<uint8_t> buf(4 + 16 + 24 + 4);
    {
        // The writer has its own scope because tensor ranges are only queued by write_tensor. No
        // flush is called here, so the buffer is looked at after the writer has been destroyed.
        rodiv_io_write_host w(buf.data(), buf.size());
        const uint32_t head = 7, tail = 9;
        w.write(&head, 4);
        w.write_tensor(src.t[0], 8, 16);   // elements 2..5
        w.write_tensor(src.t[1], 0, 24);   // all of it
        w.write(&tail, 4);
        // Queued ranges count at once, before their bytes have moved.
        EXPECT_EQ(w.n_bytes(), buf.size());
    }
    float f;
    // Byte 4 follows the head value. The range started at byte offset 8, which is element 2 of
    // tensor 0, so its first float is 1 + 2 = 3.
    memcpy(&f, buf.data() + 4, 4);
    EXPECT_EQ(f, 3.0f);  // the deferred range reached the buffer
    {
        rodiv_io_read_host r(buf.data(), buf.size());
        uint32_t head = 0, tail = 0;
        r.read(&head, 4);
        r.read_tensor(dst.t[0], 8, 16);
        r.read_tensor(dst.t[1], 0, 24);
        r.read(&tail, 4);
        EXPECT_EQ(head, 7u);
        EXPECT_EQ(tail, 9u);
        EXPECT_EQ(dst.get(0)[2], -48.0f);  // nothing written before the flush
        // The reader queues its ranges too: until this call the destination keeps its own values,
        // such as -50 + 2 = -48 at element 2.
        r.flush();
        EXPECT_EQ(r.n_bytes(), buf.size());
    }
    // Only elements 2 to 5 come from the source; the two on either side keep their starting
    // values, which shows that the copy stayed within its range.
    std::vector<float> want0 = { -50, -49, 3, 4, 5, 6, -44, -43 };
    EXPECT_EQ(dst.get(0), want0);
    EXPECT_EQ(dst.get(1), src.get(1));
}

// Ranges of a mebibyte and more of host tensors take the direct bulk copy,
// smaller ones the batched backend call, in one stream.
TEST(StateIoHost, LargeAndSmallRangesRoundTrip) {
    // A mebibyte holds 262144 floats, so this is 262181 elements. The range below skips three of
    // them and is still 1048712 bytes, 136 above the mebibyte. The largest values stay far below
    // 2^24, where floats hold whole numbers exactly, so comparing for equality works.
    const size_t big = (size_t(1) << 20) / sizeof(float) + 37;  // elements
    Tensors src(cpu_buft(), { int64_t(big), 6 }, 1.0f);
    Tensors dst(cpu_buft(), { int64_t(big), 6 }, -50.0f);
    const size_t n_big = (big - 3) * sizeof(float);
    std::vector<uint8_t> buf(4 + n_big + 24);
    {
        rodiv_io_write_host w(buf.data(), buf.size());
        const uint32_t head = 7;
        w.write(&head, 4);
        w.write_tensor(src.t[0], 12, n_big);  // elements 3..big-1
        w.write_tensor(src.t[1], 0, 24);
    }
    float f;
    memcpy(&f, buf.data() + 4, 4);
    // The range begins at byte 12, element 3, whose value is 1 + 3 = 4.
    EXPECT_EQ(f, 4.0f);
    {
        rodiv_io_read_host r(buf.data(), buf.size());
        uint32_t head = 0;
        r.read(&head, 4);
        r.read_tensor(dst.t[0], 12, n_big);
        r.read_tensor(dst.t[1], 0, 24);
        // No flush follows in this test: leaving the scope is what delivers the queued ranges, and
        // the checks after it depend on that.
        EXPECT_EQ(dst.get(0)[3], -47.0f);  // nothing written before the flush
    }
    // The expected result is the source with its first three elements put back to the
    // destination's own -50, -49 and -48, since the range skipped them.
    std::vector<float> want0 = src.get(0);
    for (size_t i = 0; i < 3; ++i) {
        want0[i] = -50.0f + float(i);
    }
    EXPECT_EQ(dst.get(0), want0);
    EXPECT_EQ(dst.get(1), src.get(1));
}

TEST(StateIoHost, ShortBufferThrowsAndStillDeliversEarlierRanges) {
    Tensors src(cpu_buft(), { 4 }, 10.0f);
    // After the 16-byte range 3 bytes remain, one too few for the 4-byte writes that follow, so
    // both the plain and the tensor write must throw.
    std::vector<uint8_t> buf(16 + 3, 0);
    {
        rodiv_io_write_host w(buf.data(), buf.size());
        w.write_tensor(src.t[0], 0, 16);
        const uint32_t v = 1;
        EXPECT_EQ(thrown_text([&] { w.write(&v, 4); }), "unexpectedly reached end of buffer");
        EXPECT_EQ(thrown_text([&] { w.write_tensor(src.t[0], 0, 4); }), "unexpectedly reached end of buffer");
    }
    // The first range was still queued when the later writes threw, and it must arrive all the
    // same.
    std::vector<float> got(4);
    memcpy(got.data(), buf.data(), 16);
    EXPECT_EQ(got, src.get(0));

    Tensors dst(cpu_buft(), { 4 }, 0.0f);
    {
        rodiv_io_read_host r(buf.data(), buf.size());
        r.read_tensor(dst.t[0], 0, 16);
        uint32_t v;
        EXPECT_EQ(thrown_text([&] { r.read(&v, 4); }), "unexpectedly reached end of buffer");
        // Drops the range queued before the failed read. Without it the end of the scope could
        // still deliver that range, and the destination is expected to keep 0 to 3.
        r.discard();
    }
    EXPECT_EQ(dst.get(0), (std::vector<float>{ 0, 1, 2, 3 }));  // untouched
}

TEST(StateIoCounter, DeviceFlagCountsOnlyPlainValues) {
    Tensors src(cpu_buft(), { 4 }, 0.0f);
    rodiv_io_write_dummy host(false, 0), dev(true, 8);
    for (rodiv_io_write_i * w : { static_cast<rodiv_io_write_i *>(&host), static_cast<rodiv_io_write_i *>(&dev) }) {
        // A null source works here because the counter adds up sizes without reading the data.
        w->write(nullptr, 5);
        w->write_tensor(src.t[0], 0, 16);
        w->write_string("abc");
    }
    EXPECT_EQ(host.n_bytes(), 5u + 16u + 4u + 3u);
    // The device counter starts at 8 and leaves out the 16 tensor bytes: 8 + 5 + 7 = 20. The
    // string costs 7, a 4-byte length plus three characters. The host counter starts at 0 and
    // includes the tensor, giving 28.
    EXPECT_EQ(dev.n_bytes(), 8u + 5u + 4u + 3u);
}

TEST(StateIoFile, RoundTripThroughAFile) {
    const std::string dir = gguf_test::make_temp_dir();
    const std::string path = dir + "/s.bin";
    Tensors src(cpu_buft(), { 6 }, 2.0f);
    Tensors dst(cpu_buft(), { 6 }, 0.0f);
    {
        // Locals are destroyed in reverse order, so the writer goes before the file it points to,
        // and the file is closed before the next scope opens it for reading.
        rodiv_file f(path.c_str(), "wb");
        rodiv_io_write_file w(&f);
        w.write_string("state");
        w.write_tensor(src.t[0], 4, 20);
        EXPECT_EQ(w.n_bytes(), 4u + 5u + 20u);
    }
    {
        rodiv_file f(path.c_str(), "rb");
        rodiv_io_read_file r(&f);
        std::string s;
        r.read_string(s);
        EXPECT_EQ(s, "state");
        // The saved range was elements 1 to 5 (values 3 to 7) but is read back to offset 0. The
        // stream carries no offset, so the reader chooses the place, and the last element keeps
        // its own 5.
        r.read_tensor(dst.t[0], 0, 20);
        EXPECT_EQ(r.n_bytes(), 29u);
        float extra;
        EXPECT_EQ(thrown_text([&] { r.read(&extra, 4); }), "unexpectedly reached end of file");
    }
    EXPECT_EQ(dst.get(0), (std::vector<float>{ 3, 4, 5, 6, 7, 5 }));
    gguf_test_files::remove_dir(dir);
}

// ---------------------------------------------------------------------------
// Device staging
// ---------------------------------------------------------------------------

size_t count_lines(const std::string & text, const std::string & needle) {
    size_t n = 0;
    // Each search resumes one character after the last match, so this counts occurrences of the
    // needle, including several on one line.
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) {
        ++n;
    }
    return n;
}

void save_device(const Tensors & src, rodiv_memory_storage & storage, std::vector<uint8_t> & buf,
                 const std::vector<std::pair<size_t, size_t>> & ranges) {
    // Range i is taken from tensor i, so there may be no more ranges than tensors. The host buffer
    // needs just the 4 bytes of the count, as the ranges themselves go to the storage.
    rodiv_io_write_device w(buf.data(), buf.size(), storage);
    const uint32_t n = uint32_t(ranges.size());
    w.write(&n, 4);
    for (size_t i = 0; i < ranges.size(); ++i) {
        w.write_tensor(src.t[i], ranges[i].first, ranges[i].second);
    }
    EXPECT_EQ(w.n_bytes(), 4u);  // tensor data stays on the device
    EXPECT_TRUE(w.flush());
}

TEST(StateIoDevice, SameLayoutReusesTheStoredBuffer) {
    for (dade_backend_buffer_type_t buft : { cpu_buft(), gpu_buft() }) {
        Tensors              src(buft, { 10, 6 }, 1.0f);
        rodiv_memory_storage storage;
        std::vector<uint8_t> buf(4);
        RodivLogCapture      log;
        save_device(src, storage, buf, { { 0, 40 }, { 8, 16 } });
        ASSERT_EQ(storage.size(), 1u);
        const dade_backend_buffer_t first = storage.begin()->second.buf;
        // the sources change; the second save copies them into the same buffer
        std::vector<float> v(10, 7.0f);
        dade_backend_tensor_set(src.t[0], v.data(), 0, 40);
        save_device(src, storage, buf, { { 0, 40 }, { 8, 16 } });
        // The handle and the log are both checked, because a buffer freed and allocated again
        // could come back at the same address.
        EXPECT_EQ(storage.begin()->second.buf, first);
        EXPECT_EQ(count_lines(log.text(), "~rodiv_io_write_device: allocated '"), 1u) << log.text();

        Tensors dst(buft, { 10, 6 }, -1.0f);
        {
            rodiv_io_read_device r(buf.data(), buf.size(), storage);
            uint32_t n = 0;
            r.read(&n, 4);
            EXPECT_EQ(n, 2u);
            r.read_tensor(dst.t[0], 0, 40);
            r.read_tensor(dst.t[1], 8, 16);
            EXPECT_TRUE(r.flush());
        }
        EXPECT_EQ(dst.get(0), v);
        std::vector<float> want1 = dst.get(1);
        // The range at byte 8 of 16 bytes covers elements 2 to 5, so both its ends are compared
        // with the source, while element 0 must still hold its starting 999.
        EXPECT_EQ(want1[2], src.get(1)[2]);
        EXPECT_EQ(want1[5], src.get(1)[5]);
        EXPECT_EQ(want1[0], -1.0f + 1000.0f);
    }
}

// The same 64 bytes cut as 40 + 24 on save and 16 + 48 on restore.
TEST(StateIoDevice, OtherBoundariesCopyPieceByPiece) {
    for (dade_backend_buffer_type_t buft : { cpu_buft(), gpu_buft() }) {
        Tensors              src(buft, { 10, 6 }, 1.0f);
        rodiv_memory_storage storage;
        std::vector<uint8_t> buf(4);
        // Saved cuts fall at byte 40 and restored ones at byte 16, so the shared pieces are 16, 24
        // and 24 bytes, and the second destination tensor is filled from both sources.
        save_device(src, storage, buf, { { 0, 40 }, { 0, 24 } });
        Tensors dst(buft, { 4, 12 }, 0.0f);
        {
            rodiv_io_read_device r(buf.data(), buf.size(), storage);
            uint32_t n;
            r.read(&n, 4);
            r.read_tensor(dst.t[0], 0, 16);
            r.read_tensor(dst.t[1], 0, 48);
            EXPECT_TRUE(r.flush());
        }
        // The shapes differ, 10 + 6 against 4 + 12, but both make 16 floats, so the joined values
        // can be compared directly.
        EXPECT_EQ(dst.all(), src.all());
    }
}

// A new layout of the same total size takes the stored buffer too.
TEST(StateIoDevice, NewLayoutOfTheSameSizeKeepsTheBuffer) {
    Tensors              src(cpu_buft(), { 10, 6 }, 1.0f);
    rodiv_memory_storage storage;
    std::vector<uint8_t> buf(4);
    RodivLogCapture      log;
    save_device(src, storage, buf, { { 0, 32 } , { 0, 16 } });
    const dade_backend_buffer_t first = storage.begin()->second.buf;
    // Offsets move from 0 to 8 while the total stays 32 + 16 = 48 bytes.
    save_device(src, storage, buf, { { 8, 32 }, { 8, 16 } });
    EXPECT_EQ(storage.begin()->second.buf, first);
    EXPECT_EQ(count_lines(log.text(), "allocated '"), 1u);
    Tensors dst(cpu_buft(), { 10, 6 }, 0.0f);
    {
        rodiv_io_read_device r(buf.data(), buf.size(), storage);
        uint32_t n;
        r.read(&n, 4);
        r.read_tensor(dst.t[0], 8, 32);
        r.read_tensor(dst.t[1], 8, 16);
    }
    EXPECT_EQ(dst.get(0)[2], 3.0f);
    EXPECT_EQ(dst.get(0)[9], 10.0f);
    EXPECT_EQ(dst.get(0)[1], 1.0f);  // outside the range: untouched
    EXPECT_EQ(dst.get(1)[3], 1004.0f);

    // another total size gets a new buffer
    save_device(src, storage, buf, { { 0, 40 }, { 0, 24 } });
    // 40 + 24 = 64 bytes no longer matches the stored 48, hence a second allocation.
    EXPECT_EQ(count_lines(log.text(), "allocated '"), 2u);
}

// A storage that does not hold what the ranges need is refused before
// anything is written, and so is a stream left unread.
TEST(StateIoDevice, MismatchWritesNothing) {
    Tensors              src(cpu_buft(), { 10 }, 1.0f);
    rodiv_memory_storage storage;
    std::vector<uint8_t> buf(8);
    save_device(src, storage, buf, { { 0, 40 } });

    struct Case {
        const char *                                  name;
        std::vector<std::pair<size_t, size_t>>        ranges;
        bool                                          empty_storage;
        size_t                                        read;
    };
    const Case cases[] = {
        { "no storage", { { 0, 40 } }, true, 4 },
        { "other total", { { 0, 36 } }, false, 4 },
        { "bytes left unread", { { 0, 40 } }, false, 0 },
        { "half an element", { { 0, 38 } }, false, 4 },
    };
    for (const Case & c : cases) {
        rodiv_memory_storage none;
        Tensors              dst(cpu_buft(), { 10 }, -3.0f);
        RodivLogCapture      log;
        {
            // The reader is told of 4 bytes, the size of the saved count. A case that reads 0
            // therefore leaves the count unread, which alone is enough for a refusal.
            rodiv_io_read_device r(buf.data(), 4, c.empty_storage ? none : storage);
            uint32_t n;
            if (c.read) {
                r.read(&n, 4);
            }
            for (const auto & [off, size] : c.ranges) {
                r.read_tensor(dst.t[0], off, size);
            }
            EXPECT_FALSE(r.flush()) << c.name;
        }
        // Comparing the whole text also shows that the error is logged once, although the reader
        // is destroyed after the failed flush.
        EXPECT_EQ(log.text(DADE_LOG_LEVEL_ERROR), "~rodiv_io_read_device: memory buffer mismatch\n") << c.name;
        EXPECT_EQ(dst.get(0)[0], -3.0f) << c.name;
    }

    // discard after a failure leaves nothing to do
    Tensors dst(cpu_buft(), { 10 }, -3.0f);
    {
        rodiv_io_read_device r(buf.data(), 4, storage);
        r.read_tensor(dst.t[0], 0, 40);
        r.discard();
        // The count was never read here, which made flush fail in the table above; after discard
        // it succeeds, with nothing left to copy.
        EXPECT_TRUE(r.flush());
    }
    EXPECT_EQ(dst.get(0)[0], -3.0f);
}

} // namespace

}  // namespace test_rodiv_state_io
