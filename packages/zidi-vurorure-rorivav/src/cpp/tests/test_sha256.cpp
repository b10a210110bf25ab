// SHA-256 against the FIPS 180-4 example digests, and the streaming contract:
// any split of a message gives the one-shot digest, and a state starts the
// next message by itself after sha256_final. Lengths 0 to 130 (the padding
// into one or two final blocks) are checked against Python's hashlib by
// sha256_hashlib.py over sha256_lengths.

#include "sha256.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace test_sha256 {

namespace {

std::string hex(const uint8_t d[32]) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

std::string digest(const std::string & msg) {
    uint8_t d[32];
    sha256_hash(d, msg.data(), msg.size());
    return hex(d);
}

struct vector_case {
    const char * name;
    std::string  msg;
    const char * want;
};

TEST(Sha256, FipsExamples) {
    const vector_case cases[] = {
        { "empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
          "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
        { "896 bits",
          "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
          "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1" },
        { "million a", std::string(1000000, 'a'),
          "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(digest(c.msg), c.want) << c.name;
    }
}

// The million "a" fed in uneven pieces crosses every block position.
TEST(Sha256, MillionInPieces) {
    const std::string chunk(997, 'a');
    sha256_state st;
    sha256_init(&st);
    size_t left = 1000000;
    while (left > 0) {
        const size_t n = left < chunk.size() ? left : chunk.size();
        sha256_update(&st, chunk.data(), n);
        left -= n;
    }
    uint8_t d[32];
    sha256_final(&st, d);
    EXPECT_EQ(hex(d), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, AnySplitEqualsOneCall) {
    std::mt19937 rng(7);
    for (size_t len : { 0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 129u, 300u }) {
        std::string msg(len, '\0');
        for (auto & ch : msg) {
            ch = (char) (rng() & 0xff);
        }
        const std::string want = digest(msg);
        for (int trial = 0; trial < 20; ++trial) {
            sha256_state st;
            sha256_init(&st);
            size_t at = 0;
            while (at < len) {
                // pieces of 0 to 70 bytes, empty ones included
                const size_t n = std::min<size_t>(rng() % 71, len - at);
                sha256_update(&st, msg.data() + at, n);
                at += n;
            }
            sha256_update(&st, msg.data(), 0);
            uint8_t d[32];
            sha256_final(&st, d);
            ASSERT_EQ(hex(d), want) << "length " << len << " trial " << trial;
        }
    }
}

TEST(Sha256, StateRestartsAfterFinal) {
    sha256_state st;
    sha256_init(&st);
    uint8_t d[32];
    sha256_update(&st, "some earlier message", 20);
    sha256_final(&st, d);
    EXPECT_EQ(st.count, 0u);
    sha256_update(&st, "abc", 3);
    sha256_final(&st, d);
    EXPECT_EQ(hex(d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    sha256_final(&st, d);
    EXPECT_EQ(hex(d), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

} // namespace

}  // namespace test_sha256
