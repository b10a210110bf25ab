// Chunked state files: XXH64 against published values (the hashes of
// lengths 0 to 100 are checked against a Python transcription by
// xxh64_ref.py), the manifest checks and their texts, the hex forms, and
// the writer and reader over real files: chunk sizes clamped, no empty last
// chunk, a damaged, short, long or unwritable file refused with its text,
// and no unverified byte ever handed out. The expected chunk hashes are
// computed here over the bytes, chunk by chunk.
#include "stage_state_file.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace test_stage_state_file {

namespace {

using namespace dudavo_state_file;
using Bytes = std::vector<uint8_t>;

// The multiplier 131 is odd, so any 256 neighbouring bytes under one value of i >> 11 are all
// different. That product alone repeats every 256 bytes and would make all full 65536-byte chunks
// identical. The i >> 11 term adds 32 per such chunk (65536 >> 11), so neighbouring chunks differ
// in every byte and swapped or repeated chunks show up.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = (uint8_t) (i * 131 + (i >> 11));
    }
    return b;
}

std::string temp(const std::string & name) {
    return ::testing::TempDir() + "state_file_" + name;
}

// Writes bytes as a state file of chunk size chunk; its manifest.
Manifest write_file(const std::string & path, const Bytes & bytes, uint64_t chunk, size_t piece = 4099) {
    FILE * f = open_utf8(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    // The default piece of 4099 bytes does not divide the chunk size, so writes straddle chunk
    // borders. With chunks of 65536, fifteen pieces reach byte 61485, and the sixteenth gives 4051
    // bytes to chunk 0 and 48 to chunk 1.
    ChunkWriter w(f, chunk);
    for (size_t at = 0; at < bytes.size(); at += piece) {
        EXPECT_TRUE(w.write(bytes.data() + at, std::min(piece, bytes.size() - at)));
    }
    Manifest m;
    // finish must come before fclose: it forces the buffered bytes to disk through f and fills the
    // manifest. The caller opened the stream and also closes it.
    EXPECT_TRUE(w.finish(m)) << w.error();
    fclose(f);
    return m;
}

// The chunk hashes of bytes cut at chunk.
std::vector<uint64_t> hashes_of(const Bytes & bytes, uint64_t chunk) {
    // Each chunk is hashed on its own with seed 0, and the last one only over the bytes left:
    // 65537 bytes at chunk 65536 give a hash of 65536 bytes and a hash of 1 byte. Empty input
    // gives an empty list. chunk must not be 0, or the loop would never advance.
    std::vector<uint64_t> h;
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        h.push_back(xxh64(bytes.data() + at, std::min<size_t>(chunk, bytes.size() - at), 0));
    }
    return h;
}

TEST(StateFile, Xxh64PublishedValues) {
    EXPECT_EQ(xxh64("", 0, 0), 0xEF46DB3751D8E999ull);
    EXPECT_EQ(xxh64("a", 1, 0), 0xD24EC4F1A98C6E5Bull);
    EXPECT_EQ(xxh64("abc", 3, 0), 0x44BC2CF5AD770999ull);
    // With no chunk hashes there are no bytes to hash, so the result is the hash of empty input,
    // as two lines up.
    EXPECT_EQ(whole_hash({}), 0xEF46DB3751D8E999ull);
    // the whole hash is XXH64 of the hashes' little-endian bytes
    const std::vector<uint64_t> two = { 0x0102030405060708ull, 0xA0B0C0D0E0F00010ull };
    const uint8_t               le[16] = { 8, 7, 6, 5, 4, 3, 2, 1, 0x10, 0, 0xF0, 0xE0, 0xD0, 0xC0, 0xB0, 0xA0 };
    EXPECT_EQ(whole_hash(two), xxh64(le, 16, 0));
}

TEST(StateFile, ManifestChecks) {
    // Fills in a whole hash that matches the chunk list, so a refusal in the table below can only
    // come from the sizes or the hash count. The 7s are arbitrary, since manifest_valid sees no
    // file to compare them with.
    const auto with = [](uint64_t bytes, uint64_t chunk, size_t n_hashes) {
        Manifest m;
        m.bytes       = bytes;
        m.chunk_bytes = chunk;
        m.chunks.assign(n_hashes, 7);
        m.hash = whole_hash(m.chunks);
        return m;
    };
    struct Case {
        const char * name;
        Manifest     m;
        const char * error; // null: valid
    } cases[] = {
        { "chunk 65,536", with(100, 65536, 1), nullptr },
        { "chunk 268,435,456", with(100, 268435456, 1), nullptr },
        { "chunk 65,535", with(100, 65535, 1), "chunk size 65535 out of range" },
        { "chunk 268,435,457", with(100, 268435457, 1), "chunk size 268435457 out of range" },
        { "0 bytes first", with(0, 1, 5), "a state of 0 bytes" },
        { "bytes = chunk", with(65536, 65536, 1), nullptr },
        { "bytes = chunk + 1", with(65537, 65536, 2), nullptr },
        { "bytes = chunk + 1, one hash", with(65537, 65536, 1), "1 chunk hashes for 2 chunks" },
        { "more hashes than chunks", with(10, 65536, 3), "3 chunk hashes for 1 chunks" },
        { "no hash", with(10, 65536, 0), "0 chunk hashes for 1 chunks" },
    };
    for (const Case & c : cases) {
        // A valid manifest must leave the text alone, which the preset value reveals. The "0 bytes
        // first" case also has a bad chunk size and too many hashes, so its text pins the order of
        // the checks.
        std::string why = "untouched";
        EXPECT_EQ(manifest_valid(c.m, &why), c.error == nullptr) << c.name;
        EXPECT_EQ(why, c.error ? c.error : "untouched") << c.name;
    }
    Manifest m = with(10, 65536, 1);
    // One changed bit in the whole hash, with sizes and count still right, reaches the last check.
    m.hash ^= 1;
    std::string why;
    EXPECT_FALSE(manifest_valid(m, &why));
    EXPECT_EQ(why, "the chunk hashes do not match the whole hash");
    EXPECT_FALSE(manifest_valid(m, nullptr));
    // A chunk size of 0 counts as no chunks instead of dividing by zero. An exact multiple gets no
    // extra chunk: 131072 / 65536 is 2.
    EXPECT_EQ(chunk_count(5, 0), 0u);
    EXPECT_EQ(chunk_count(131072, 65536), 2u);
}

TEST(StateFile, HexForms) {
    EXPECT_EQ(hash_to_hex(0), "0000000000000000");
    EXPECT_EQ(hash_to_hex(0x0123456789ABCDEFull), "0123456789abcdef");
    uint64_t v = 5;
    EXPECT_TRUE(hash_from_hex("0123456789abcdef", v));
    EXPECT_EQ(v, 0x0123456789ABCDEFull);
    // Only exactly 16 lowercase digits are accepted. The list tries uppercase, 15 and 17 digits,
    // empty text, a letter past f, and a leading space, which strtoull would skip. The output must
    // keep its old value each time.
    for (const char * bad : { "0123456789ABCDEF", "0123456789abcde", "0123456789abcdef0", "", "0123456789abcdeg",
                              " 123456789abcdef" }) {
        uint64_t keep = 42;
        EXPECT_FALSE(hash_from_hex(bad, keep)) << bad;
        EXPECT_EQ(keep, 42u) << bad;
    }
    std::vector<uint64_t> list = { 1, 2 };
    EXPECT_EQ(hashes_to_hex(list), "00000000000000010000000000000002");
    EXPECT_EQ(hashes_to_hex({}), "");
    std::vector<uint64_t> out = { 9 };
    // 17 digits is not a multiple of 16. In the next text the first hash is well formed and only
    // the second is bad, so out staying { 9 } shows that a failed parse leaves no partial list
    // behind.
    EXPECT_FALSE(hashes_from_hex("00000000000000010", out));
    EXPECT_FALSE(hashes_from_hex("0000000000000001000000000000000G", out));
    EXPECT_EQ(out, std::vector<uint64_t>{ 9 });
    EXPECT_TRUE(hashes_from_hex("00000000000000010000000000000002", out));
    EXPECT_EQ(out, list);
    // Empty text is a valid list of no hashes, and it replaces the two entries out still holds.
    EXPECT_TRUE(hashes_from_hex("", out));
    EXPECT_TRUE(out.empty());
}

TEST(StateFile, WriterCutsChunksAndTheFileIsTheStream) {
    struct Case {
        const char * name;
        size_t       bytes;
        // asked goes to the writer and chunk is what the manifest must report: requests are
        // clamped to 65536 at the low end, even 0, and to 268435456 at the high end.
        uint64_t     asked, chunk;
    } cases[] = {
        { "chunk 1,000 is raised", 200000, 1000, 65536 },
        { "exact multiple", 3 * 65536, 65536, 65536 },
        { "one byte over", 65537, 65536, 65536 },
        { "shorter than a chunk", 10, 0, 65536 },
        { "above the largest", 70000, 1ull << 40, 268435456 },
    };
    for (const Case & c : cases) {
        const Bytes       b    = pattern(c.bytes);
        const std::string path = temp("writer");
        const Manifest    m    = write_file(path, b, c.asked);
        EXPECT_EQ(m.bytes, c.bytes) << c.name;
        EXPECT_EQ(m.chunk_bytes, c.chunk) << c.name;
        EXPECT_EQ(m.chunks, hashes_of(b, c.chunk)) << c.name;
        // Division rounded up: 200000 bytes make 4 chunks, 65537 make 2, and 3 * 65536 make
        // exactly 3.
        EXPECT_EQ(m.chunks.size(), (c.bytes + c.chunk - 1) / c.chunk) << c.name << ": no empty last chunk";
        EXPECT_EQ(m.hash, whole_hash(m.chunks)) << c.name;
        EXPECT_TRUE(manifest_valid(m, nullptr)) << c.name;
        // nothing before, after or between the stream's bytes
        FILE * f = fopen(path.c_str(), "rb");
        // The extra byte of room lets fread return more than c.bytes if the file has anything
        // after the stream.
        Bytes  back(c.bytes + 1);
        EXPECT_EQ(fread(back.data(), 1, back.size(), f), c.bytes) << c.name;
        fclose(f);
        back.resize(c.bytes);
        EXPECT_EQ(back, b) << c.name;
        // and it reads back in pieces of any size
        f = open_utf8(path.c_str(), "rb");
        ChunkReader r(f, m);
        Bytes       got(c.bytes);
        size_t      at = 0;
        // The 70000-byte piece starts at byte 1 and crosses the border at 65536 when the state is
        // long enough. For the 10-byte state the pieces become 1, 9 and 0, so reads of no bytes at
        // the very end must succeed too.
        for (size_t piece : { (size_t) 1, (size_t) 70000, (size_t) 3 }) {
            const size_t n = std::min(piece, c.bytes - at);
            ASSERT_TRUE(r.read(got.data() + at, n)) << c.name << ": " << r.error();
            at += n;
        }
        ASSERT_TRUE(r.read(got.data() + at, c.bytes - at)) << r.error();
        EXPECT_TRUE(r.finish()) << c.name << ": " << r.error();
        EXPECT_EQ(got, b) << c.name;
        fclose(f);
    }
}

TEST(StateFile, ReaderRefusals) {
    const uint64_t    chunk = 65536;
    // Five full chunks and a last one of 123 bytes, 327803 bytes in all.
    const Bytes       b     = pattern(5 * chunk + 123);
    const std::string good  = temp("good");
    const Manifest    m     = write_file(good, b, chunk);

    // Writes the bytes directly, without a ChunkWriter, so m still describes the undamaged state
    // while the file differs from it.
    const auto with_file = [&](const std::string & name, const Bytes & contents) {
        const std::string p = temp(name);
        FILE *            f = fopen(p.c_str(), "wb");
        fwrite(contents.data(), 1, contents.size(), f);
        fclose(f);
        return p;
    };

    // one flipped byte in chunk 0: nothing is handed out
    Bytes flipped = b;
    flipped[100] ^= 1;
    {
        FILE *      f = fopen(with_file("flipped", flipped).c_str(), "rb");
        ChunkReader r(f, m);
        uint8_t     first[4] = { 0, 0, 0, 0 };
        EXPECT_FALSE(r.read(first, 4));
        EXPECT_EQ(r.error(), "chunk 0 failed its checksum");
        EXPECT_EQ(first[0], 0);
        // A failure sticks: even a read of 0 bytes is now refused, though it succeeds on a healthy
        // reader, and finish keeps the first error text.
        EXPECT_FALSE(r.read(first, 0));
        EXPECT_FALSE(r.finish());
        EXPECT_EQ(r.error(), "chunk 0 failed its checksum");
        fclose(f);
    }
    // cut inside chunk 3: chunks 0 to 2 are handed out, then the refusal
    {
        FILE *      f = fopen(with_file("short", Bytes(b.begin(), b.begin() + 3 * chunk + 10)).c_str(), "rb");
        ChunkReader r(f, m);
        Bytes       got(3 * chunk);
        // Reading exactly up to the border must not fail on the damaged chunk after it; the
        // refusal comes with the next byte asked for.
        EXPECT_TRUE(r.read(got.data(), got.size())) << r.error();
        EXPECT_EQ(got, Bytes(b.begin(), b.begin() + 3 * chunk));
        uint8_t one;
        EXPECT_FALSE(r.read(&one, 1));
        EXPECT_EQ(r.error(), "chunk 3 is short: 10 of 65536 bytes");
        fclose(f);
    }
    // one byte longer: every read succeeds, finish refuses
    {
        Bytes longer = b;
        longer.push_back(7);
        FILE *      f = fopen(with_file("long", longer).c_str(), "rb");
        ChunkReader r(f, m);
        Bytes       got(b.size());
        EXPECT_TRUE(r.read(got.data(), got.size()));
        // The last chunk is read by its length in the manifest, 123 bytes, so its hash still
        // matches. Only finish looks for data beyond it, so a caller must call it before accepting
        // the state.
        EXPECT_FALSE(r.finish());
        EXPECT_EQ(r.error(), "the file is longer than its " + std::to_string(b.size()) + " bytes");
        fclose(f);
    }
    // read fewer than the manifest says; read past its end
    {
        FILE *      f = fopen(good.c_str(), "rb");
        ChunkReader r(f, m);
        Bytes       got(1000);
        EXPECT_TRUE(r.read(got.data(), 0));
        EXPECT_TRUE(r.read(got.data(), got.size()));
        EXPECT_FALSE(r.finish());
        // The position counts bytes handed out, not bytes loaded: checking chunk 0 took all 65536
        // of them, but the text says 1000.
        EXPECT_EQ(r.error(), "the stream ended at byte 1000 of " + std::to_string(b.size()));
        fclose(f);
        f = fopen(good.c_str(), "rb");
        ChunkReader past(f, m);
        Bytes       all(b.size() + 1);
        // One byte more than the manifest holds makes the whole request fail, although the file
        // itself is intact.
        EXPECT_FALSE(past.read(all.data(), all.size()));
        EXPECT_EQ(past.error(), "read past the state's " + std::to_string(b.size()) + " bytes");
        fclose(f);
    }
}

TEST(StateFile, WriterFailuresAreFinal) {
    // every write to /dev/full fails: a whole chunk reports where it began
    FILE * full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    {
        ChunkWriter w(full, 65536);
        const Bytes b = pattern(3 * 65536);
        EXPECT_FALSE(w.write(b.data(), b.size()));
        EXPECT_EQ(w.error(), "short write at byte 0");
        // A single byte could have waited in the C library's buffer, but after a failure the
        // writer refuses everything.
        EXPECT_FALSE(w.write(b.data(), 1));
        Manifest m;
        // A marker value, to show that a failed finish does not touch the caller's manifest.
        m.bytes = 5;
        EXPECT_FALSE(w.finish(m));
        EXPECT_EQ(m.bytes, 5u);
        EXPECT_EQ(w.error(), "short write at byte 0");
    }
    fclose(full);
    // bytes the C library buffers fail when they are forced to disk
    full = fopen("/dev/full", "wb");
    {
        ChunkWriter w(full, 65536);
        // A successful write does not mean the bytes are stored. Three bytes do not fill a chunk,
        // so the error appears only in finish, and its result must be checked.
        EXPECT_TRUE(w.write("abc", 3));
        Manifest m;
        EXPECT_FALSE(w.finish(m));
        EXPECT_EQ(w.error(), "flush to disk failed");
    }
    fclose(full);
}

} // namespace

} // namespace test_stage_state_file
