// The unigram tokenizer. The best path is checked against exhaustive
// enumeration of every segmentation of short strings over random small
// vocabularies (scores in halves, so float sums are exact and the only
// choice left is the tie rule: the last piece starting earliest, then the
// one before it, and so on). Then the Metaspace step, the edge cases of
// the compiled-in T5 and UMT5 files (spaces, tabs, unknown characters one
// entry each, special-token splits, "<s>" without id, empty pieces,
// decode_token bounds, the padding example, the debug log line, encoding on
// several threads at once) and the refusal of tokenizer
// files that do not parse or hold a malformed piece.
#include <gtest/gtest.h>

#include "tokenizers/t5_unigram_tokenizer.h"

#include "dv_test_support.h"

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_t5_unigram_tokenizer {

// A tokenizer file with the given pieces, JSON-escaped by hand for the
// plain texts used here.
std::string tokenizer_file(const std::vector<std::pair<std::string, std::string>> & pieces, int unk_id = 0,
                           const std::string & pre = "{\"type\": \"Metaspace\", \"replacement\": \"\\u2581\", "
                                                     "\"add_prefix_space\": true}") {
    std::string s = "{\"version\": \"1.0\", \"pre_tokenizer\": " + pre + ", \"model\": {\"type\": \"Unigram\", \"unk_id\": " +
                    std::to_string(unk_id) + ", \"vocab\": [";
    for (size_t i = 0; i < pieces.size(); ++i) {
        s += (i ? ", [\"" : "[\"") + pieces[i].first + "\", " + pieces[i].second + "]";
    }
    return s + "]}}";
}

int32_t id_of(const T5UniGramTokenizer & t, const std::string & piece) {
    for (size_t i = 0; i < t.piece_score_pairs.size(); ++i) {
        if (t.piece_score_pairs[i].first == piece) {
            return int32_t(i);
        }
    }
    ADD_FAILURE() << "no piece " << piece;
    return -1;
}

// ---------------------------------------------------------------- best path

struct Path {
    double                                        total = 0;
    std::vector<size_t>                           starts;  // of each piece, in text order
    std::vector<std::pair<std::string, int32_t>> pieces;
};

size_t char_len(unsigned char c) {
    return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
}

// Every segmentation of text[p..] into vocabulary pieces and unknown single
// characters (a character is unknown only when no piece is exactly it).
void enumerate(const std::string & text, size_t p, const std::map<std::string, std::pair<int32_t, double>> & vocab,
               double unknown, int32_t unk_id, Path & cur, std::vector<Path> & out) {
    if (p == text.size()) {
        out.push_back(cur);
        return;
    }
    const size_t len = char_len((unsigned char) text[p]);
    for (size_t e = p + 1; e <= text.size(); ++e) {
        const auto it = vocab.find(text.substr(p, e - p));
        if (it == vocab.end()) {
            continue;
        }
        cur.total += it->second.second;
        cur.starts.push_back(p);
        cur.pieces.emplace_back(it->first, it->second.first);
        enumerate(text, e, vocab, unknown, unk_id, cur, out);
        cur.total -= it->second.second;
        cur.starts.pop_back();
        cur.pieces.pop_back();
    }
    if (vocab.count(text.substr(p, len)) == 0) {
        cur.total += unknown;
        cur.starts.push_back(p);
        cur.pieces.emplace_back(text.substr(p, len), unk_id);
        enumerate(text, p + len, vocab, unknown, unk_id, cur, out);
        cur.total -= unknown;
        cur.starts.pop_back();
        cur.pieces.pop_back();
    }
}

// The highest total; among equal totals the last piece starting earliest,
// then the piece before it, and so on.
bool better(const Path & a, const Path & b) {
    if (a.total != b.total) {
        return a.total > b.total;
    }
    return std::lexicographical_compare(a.starts.rbegin(), a.starts.rend(), b.starts.rbegin(), b.starts.rend());
}

TEST(T5UniGram, BestPathEqualsExhaustiveSearch) {
    const std::vector<std::string> alphabet = { "a", "b", "c", "\xC3\xA9" };
    std::mt19937                   rng(20240521);
    int                            ties = 0;
    for (int round = 0; round < 400; ++round) {
        // Random pieces of one to three characters, scores -0.5 .. -3.
        std::map<std::string, std::pair<int32_t, double>>   vocab;
        std::vector<std::pair<std::string, std::string>> file = { { "<unk>", "0.0" } };
        const int                                          n = 2 + int(rng() % 10);
        for (int i = 0; i < n; ++i) {
            std::string piece;
            for (int k = 0, len = 1 + int(rng() % 3); k < len; ++k) {
                piece += alphabet[rng() % alphabet.size()];
            }
            if (vocab.count(piece) || piece == "<unk>") {
                continue;
            }
            const double score = -0.5 * double(1 + rng() % 6);
            vocab[piece]       = { int32_t(file.size()), score };
            file.emplace_back(piece, std::to_string(score));
        }
        T5UniGramTokenizer t(false, tokenizer_file(file, 0));
        ASSERT_EQ(t.status, T5UniGramTokenizer::OK);
        const double unknown = double(t.min_score) - 10.0;
        for (int w = 0; w < 8; ++w) {
            std::string text;
            for (int k = 0, len = 1 + int(rng() % 7); k < len; ++k) {
                text += alphabet[rng() % alphabet.size()];
            }
            std::vector<Path> all;
            Path              cur;
            enumerate(text, 0, vocab, unknown, 0, cur, all);
            ASSERT_FALSE(all.empty());
            const Path best = *std::min_element(all.begin(), all.end(), [](const Path & a, const Path & b) {
                return better(a, b);
            });
            ties += std::count_if(all.begin(), all.end(), [&](const Path & p) { return p.total == best.total; }) > 1;
            EXPECT_EQ(t.EncodeOptimized(text), best.pieces) << "text " << text << " round " << round;
        }
    }
    EXPECT_GT(ties, 30);  // the tie rule was exercised
}

TEST(T5UniGram, TieKeepsTheLongerLastPiece) {
    // "ab" + "c" and "a" + "bc" both total -2: the longer last piece wins.
    T5UniGramTokenizer t(false, tokenizer_file({ { "<unk>", "0.0" }, { "a", "-1.0" }, { "bc", "-1.0" },
                                                 { "ab", "-1.0" }, { "c", "-1.0" }, { "b", "-5.0" } }));
    const auto pieces = t.EncodeOptimized("abc");
    EXPECT_EQ(pieces, (std::vector<std::pair<std::string, int32_t>>{ { "a", 1 }, { "bc", 2 } }));
}

TEST(T5UniGram, Metaspace) {
    struct Case {
        std::string text;
        bool        prefix;
        std::string expected;
    };
    const std::string m = "\xE2\x96\x81";
    const Case cases[] = {
        { "a b", true, m + "a" + m + "b" },
        { "a b ", true, m + "a" + m + "b" },
        { " a", true, m + m + "a" },
        { "a", true, m + "a" },
        { "a  b", true, m + "a" + m + m + "b" },
        { "", true, m },
        { "a b", false, "a" + m + "b" },
        { "", false, "" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MetaspacePreTokenizer(m, c.prefix).tokenize(c.text), c.expected);
    }
    // Split at white space first: every run of Unicode white space (tab,
    // line feed, no-break space U+00A0, ideographic space U+3000) separates
    // words; a word's bytes stay, an en dash U+2013 among them.
    const Case split[] = {
        { "a b", true, m + "a" + m + "b" },
        { " a", true, m + "a" },
        { "\t a  b \n", true, m + "a" + m + "b" },
        { "a\xC2\xA0" "b\xE3\x80\x80" "c", true, m + "a" + m + "b" + m + "c" },
        { "a\xE2\x80\x93" "b", true, m + "a\xE2\x80\x93" "b" },
        { " \t ", true, "" },
        { "", true, "" },
    };
    for (const Case & c : split) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MetaspacePreTokenizer(m, c.prefix, true).tokenize(c.text), c.expected);
    }
}

// ---------------------------------------------------------------- compiled in

T5UniGramTokenizer & t5() {
    static T5UniGramTokenizer t(false);
    return t;
}

std::vector<int32_t> encode_ok(T5UniGramTokenizer & t, const std::string & text) {
    std::vector<int32_t> ids = { 77 };
    std::string          error = "old";
    EXPECT_TRUE(t.encode(text, ids, nullptr, &error));
    EXPECT_EQ(error, "");
    return ids;
}

// The published T5 vocabulary (google-t5/t5-small's tokenizer file): "a"
// and "b" have no word-start piece of their own, so a word "a" is the mark
// and then "a".
TEST(T5UniGram, CompiledInT5) {
    T5UniGramTokenizer & t = t5();
    ASSERT_EQ(t.status, T5UniGramTokenizer::OK);
    EXPECT_EQ(t.piece_score_pairs.size(), 32100u);
    EXPECT_EQ(t.unk_token_id, 2);
    EXPECT_EQ(t.special_tokens, (std::vector<std::string>{ "<pad>", "</s>", "<unk>" }));
    EXPECT_EQ(t.pre_tokenizer.replacement, "\xE2\x96\x81");
    EXPECT_TRUE(t.pre_tokenizer.add_prefix_space);
    const int32_t mark = id_of(t, "\xE2\x96\x81");
    ASSERT_EQ(mark, 3);
    const int32_t a = id_of(t, "a"), b = id_of(t, "b");
    const std::string rare = "\xF0\xAA\x9B\x96";  // U+2A6D6, in no piece
    struct Case {
        const char *         name;
        std::string          text;
        std::vector<int32_t> expected;
    };
    const Case cases[] = {
        { "empty text", "", {} },
        { "one space: no word", " ", {} },
        { "spaces collapse", "a  b", { mark, a, mark, b } },
        { "a leading space marks nothing", " a", { mark, a } },
        { "a tab separates words", "a\tb", { mark, a, mark, b } },
        { "unknown character: one entry", rare, { mark, 2 } },
        { "two unknown characters: two entries", rare + rare, { mark, 2, 2 } },
        { "end token splits words", "a</s>b", { mark, a, 1, mark, b } },
        { "spaces around a special token", "a </s> b", { mark, a, 1, mark, b } },
        { "padding token", "<pad>a", { 0, mark, a } },
        { "unknown token written out", "a <unk>", { mark, a, 2 } },
        { "invalid byte: one unknown character", "\xFF", { mark, 2 } },
        { "stray continuation bytes: one each", "\x80\x80", { mark, 2, 2 } },
        { "cut-short sequence at the end: one entry", "a\xE2\x96", { mark, a, 2 } },
        { "a word piece", "the house", { id_of(t, "\xE2\x96\x81the"), id_of(t, "\xE2\x96\x81house") } },
        { "a sentinel is a piece", "<extra_id_0>", { mark, 32099 } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_ok(t, c.text), c.expected);
    }
    EXPECT_EQ(t.normalize("a  b\t\tc   "), "a b\t\tc ");

    dv_test::LogCapture log;
    encode_ok(t, "a</s>");
    EXPECT_EQ(log.at(DV_LOG_DEBUG), std::vector<std::string>{ "split prompt \"a</s>\" to tokens [\"\xE2\x96\x81\", "
                                                              "\"a\", \"</s>\", ]" });
}

// After construction nothing changes: threads encoding at once get the
// single-threaded ids.
TEST(T5UniGram, EncodesOnSeveralThreads) {
    T5UniGramTokenizer &           t     = t5();
    const std::vector<std::string> texts = { "a photo of a cat", "  two  spaces  ", "x</s>y<pad>", "caf\xC3\xA9 \t na\xC3\xAFve" };
    std::vector<std::vector<int32_t>> expected;
    for (const std::string & text : texts) {
        expected.push_back(encode_ok(t, text));
    }
    std::vector<int>         same(4, 0);
    std::vector<std::thread> threads;
    for (size_t k = 0; k < same.size(); ++k) {
        threads.emplace_back([&, k] {
            bool ok = true;
            for (int round = 0; round < 200; ++round) {
                std::vector<int32_t> ids;
                const size_t         i = (k + size_t(round)) % texts.size();
                ok = ok && t.encode(texts[i], ids, nullptr, nullptr) && ids == expected[i];
            }
            same[k] = ok;
        });
    }
    for (auto & th : threads) {
        th.join();
    }
    EXPECT_EQ(same, std::vector<int>(4, 1));
}

TEST(T5UniGram, DecodeAndPadding) {
    T5UniGramTokenizer & t = t5();
    EXPECT_EQ(t.decode_token(-1), "");
    EXPECT_EQ(t.decode_token(32100), "");
    EXPECT_EQ(t.decode_token(3), "\xE2\x96\x81");
    EXPECT_EQ(t.decode_token(32099), "<extra_id_0>");
    std::vector<int32_t> ids = encode_ok(t, "a");
    ASSERT_EQ(ids, (std::vector<int32_t>{ 3, 9 }));
    t.pad_tokens(ids, nullptr, nullptr, 5, 5, false);
    EXPECT_EQ(ids, (std::vector<int32_t>{ 3, 9, 1, 0, 0 }));
    std::string text;
    ASSERT_TRUE(t.decode(encode_ok(t, "a b</s>"), text, nullptr));
    EXPECT_EQ(text, "\xE2\x96\x81" "a\xE2\x96\x81" "b");
}

TEST(T5UniGram, CompiledInUmt5) {
    T5UniGramTokenizer t(true);
    ASSERT_EQ(t.status, T5UniGramTokenizer::OK);
    EXPECT_EQ(t.piece_score_pairs.size(), 256300u);
    EXPECT_EQ(t.unk_token_id, 3);
    EXPECT_EQ(t.bos_token_id, 2);
    const int32_t a = id_of(t, "\xE2\x96\x81" "a"), b = id_of(t, "\xE2\x96\x81" "b");
    EXPECT_EQ(encode_ok(t, "a<s>b"), (std::vector<int32_t>{ a, b }));  // "<s>" gives no id
    EXPECT_EQ(encode_ok(t, "\xF0\xAA\x9B\x96"), (std::vector<int32_t>{ id_of(t, "\xE2\x96\x81"), 3 }));
    // The two empty pieces: stored as "<empty_token>", decoded as nothing;
    // the trie keeps the smaller id.
    EXPECT_EQ(t.piece_score_pairs[4].first, "<empty_token>");
    EXPECT_EQ(t.piece_score_pairs[5].first, "<empty_token>");
    EXPECT_EQ(t.decode_token(4), "");
    EXPECT_EQ(t.decode_token(5), "");
    EXPECT_EQ(t.EncodeOptimized("<empty_token>"), (std::vector<std::pair<std::string, int32_t>>{ { "<empty_token>", 4 } }));
}

TEST(T5UniGram, RefusesBadFiles) {
    const std::string good_pre = "{\"type\": \"Metaspace\", \"replacement\": \"x\", \"add_prefix_space\": true}";
    struct Case {
        const char * name;
        std::string  text;
        std::string  message_start;
    };
    const Case cases[] = {
        { "not JSON", "{\"model\": ", "unigram tokenizer file: not JSON (" },
        { "no model", "{\"pre_tokenizer\": " + good_pre + "}", "unigram tokenizer file: no \"model\".\"vocab\"" },
        { "no vocab", "{\"model\": {\"unk_id\": 0}, \"pre_tokenizer\": " + good_pre + "}",
          "unigram tokenizer file: no \"model\".\"vocab\"" },
        { "integer score", tokenizer_file({ { "a", "-1.0" }, { "b", "0" } }),
          "unigram tokenizer file: piece 1 is not [text, score]: [\"b\",0]" },
        { "three elements", tokenizer_file({ { "a", "-1.0, 2.0" } }), "unigram tokenizer file: piece 0 is not [text, score]" },
        { "score is a string", tokenizer_file({ { "a", "\"-1.0\"" } }), "unigram tokenizer file: piece 0 is not" },
        { "no pieces", tokenizer_file({}), "unigram tokenizer file: no pieces" },
        { "replacement missing", tokenizer_file({ { "a", "-1.0" } }, 0, "{\"add_prefix_space\": true}"),
          "unigram tokenizer file: \"pre_tokenizer\" (or its Metaspace step) needs" },
        { "prefix flag mistyped", tokenizer_file({ { "a", "-1.0" } }, 0, "{\"replacement\": \"x\", \"add_prefix_space\": 1}"),
          "unigram tokenizer file: \"pre_tokenizer\" (or its Metaspace step) needs" },
        { "unknown id mistyped",
          "{\"pre_tokenizer\": " + good_pre + ", \"model\": {\"unk_id\": \"2\", \"vocab\": [[\"a\", -1.0]]}}",
          "unigram tokenizer file: \"model\".\"unk_id\" is not an integer: \"2\"" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        try {
            T5UniGramTokenizer t(false, c.text);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error & e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind(c.message_start, 0), 0u) << what;
        }
    }
    // The published files' form: a white-space split, then the Metaspace
    // step that carries the mark, as a sequence. It loads with that mark;
    // a sequence without a Metaspace step is refused like a missing one.
    const std::string split = "{\"type\": \"WhitespaceSplit\"}";
    T5UniGramTokenizer sequence(false, tokenizer_file({ { "<unk>", "0.0" }, { "xa", "-1.0" } }, 0,
                                                      "{\"type\": \"Sequence\", \"pretokenizers\": [" + split + ", " +
                                                          good_pre + "]}"));
    EXPECT_EQ(sequence.pre_tokenizer.replacement, "x");
    EXPECT_TRUE(sequence.pre_tokenizer.split_at_white_space);
    EXPECT_EQ(encode_ok(sequence, "a"), (std::vector<int32_t>{ 1 }));
    // After a special token, the space before the next word is a split, not
    // a second mark: "xa", and never the unknown mark "x" alone.
    EXPECT_EQ(encode_ok(sequence, "<unk> a"), (std::vector<int32_t>{ 0, 1 }));
    EXPECT_THROW(T5UniGramTokenizer(false, tokenizer_file({ { "a", "-1.0" } }, 0,
                                                          "{\"type\": \"Sequence\", \"pretokenizers\": [" + split + "]}")),
                 std::runtime_error);
    // A well-formed file with its own unknown id and pre-tokenizer.
    T5UniGramTokenizer t(false, tokenizer_file({ { "<unk>", "0.0" }, { "xa", "-1.0" } }, 0, good_pre));
    EXPECT_EQ(t.unk_token_id, 0);
    EXPECT_EQ(encode_ok(t, "a"), (std::vector<int32_t>{ 1 }));
}

} // namespace test_t5_unigram_tokenizer
