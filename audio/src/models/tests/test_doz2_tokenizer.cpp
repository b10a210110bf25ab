// The song text tokenizer on the full vocabulary made from the committed
// Qwen2 rules (151,643 lines): about 1,000 seeded lines mixing lyrics, ABC
// text, digits, CJK, emoji, blank runs, CR/LF and special tokens encode as
// the Python reference in doz2_reference.py does (the standard library's
// regular expressions with unicodedata classes and its own rank merge) and
// decode back to themselves; then the loading rules of the vocabulary file,
// each shown on a copy of the file with one change.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <sstream>

#include <unistd.h>

#include "audio_test_util.h"
#include "audio_weights.h"
#include "framework/io/text.h"
#include "models/doz2/doz2_config.h"
#include "models/doz2/doz2_text_tokenizer.h"

namespace test_doz2_tokenizer {

using namespace engine::models::doz2;
using audio_test::error_message;
using audio_test::ScratchDir;
using Ids = std::vector<int32_t>;

namespace {

struct Fixture {
    ScratchDir dir;
    std::filesystem::path vocabulary;
    std::vector<std::string> lines;  // the file's lines, without line feeds
    std::unique_ptr<Doz2TextTokenizer> tokenizer;
    double load_seconds = 0.0;
};

// One vocabulary and one loaded tokenizer per process.
Fixture & fixture() {
    static Fixture * f = [] {
        auto * out = new Fixture;
        out->vocabulary = out->dir / "doz2-qwen.tiktoken";
        audio_weights::write_doz2_tiktoken(out->vocabulary, AUDIO_QWEN2_MERGES);
        out->lines = audio_test::split_lines(audio_test::read_bytes(out->vocabulary));
        const auto start = std::chrono::steady_clock::now();
        out->tokenizer = std::make_unique<Doz2TextTokenizer>(out->vocabulary);
        out->load_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return out;
    }();
    return *f;
}

std::string joined(const std::vector<std::string> & lines, const std::string & end) {
    std::string text;
    for (const std::string & l : lines) text += l + end;
    return text;
}

std::string repeated(const std::string & s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A copy of the vocabulary with some lines changed, as a file.
std::filesystem::path variant(const std::string & name, const std::string & text) {
    const std::filesystem::path path = fixture().dir / name;
    audio_test::write_bytes(path, text);
    return path;
}

std::string seeded_line(std::mt19937 & rng) {
    static const std::vector<std::string> pieces = {
        "Hello", "world", "it's", "I'm", "we'll", "DON'T", "They've", "you'd", "she'S", "love", "night", "fire",
        "X:1\nT:Midnight Train\nM:4/4\nL:1/8\nK:G\n", "|:GABc d2 e2|f2 g2 a2 b2:|", "[V:1] C,D,E,F, ^G _A =B z4 |]",
        "\"Am\"A2 \"F\"F2", "w: la la la", "2024", "3.14159", "1,000,000", "007", "42nd", "你好世界", "こんにちは",
        "안녕하세요", "音楽は人生だ", "\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB6\xF0\x9F\x8E\xB8",
        "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", "\xE2\x9D\xA4\xEF\xB8\x8F", "   ",
        "\t\t", "\n\n\n", "  \n  ", "\r\n", "\r", "\r\n\r\n", " \t \n", "<|endoftext|>", "<|im_start|>", "<|im_end|>",
        "<music>", "</music>", "<extra_7>", "<extra_196>", "<abc>", "</abc>", "<sep>", "<mask>", "...", "!?", "--",
        "\xC2\xAB\xC2\xBB", "\xC2\xBF", "caf\xC3\xA9", "na\xC3\xAFve", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
        "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1", "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7",
        "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87", "(chorus)", "[Verse 2]", "x2",
        "a", "'", "''", "'s", "\xE2\x80\x94", "\xE3\x80\x82", "\xEF\xBC\x81", "$5", "#1", "@home", "100%",
    };
    static const std::vector<std::string> separators = {" ", "", "\n", "  ", "\r\n", ", ", "\t", " \n\n "};
    std::uniform_int_distribution<size_t> count(1, 12), piece(0, pieces.size() - 1), sep(0, separators.size() - 1);
    std::string line;
    const size_t n = count(rng);
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) line += separators[sep(rng)];
        line += pieces[piece(rng)];
    }
    return line;
}

Ids parse_ids(const std::string & line) {
    std::istringstream in(line);
    std::string head;
    in >> head;
    EXPECT_EQ(head, "ids");
    Ids ids;
    int32_t id = 0;
    while (in >> id) ids.push_back(id);
    return ids;
}

}  // namespace

TEST(Doz2Tokenizer, EncodesAsTheReferenceAndDecodesBack) {
    Fixture & f = fixture();
    ASSERT_EQ(f.lines.size(), 151643u);
    std::cout << "[ doz2 ] vocabulary load " << f.load_seconds << " s\n";
    std::mt19937 rng(146);
    std::vector<std::string> texts;
    std::string json;
    for (int i = 0; i < 1000; ++i) {
        texts.push_back(seeded_line(rng));
        engine::io::append_json_string(json, texts.back());
        json += "\n";
    }
    ScratchDir dir;
    audio_test::write_bytes(dir / "lines.json", json);
    const auto out = audio_test::split_lines(audio_test::run_command(
        std::string("AUDIO_BPE_REFERENCE_DIR='") + AUDIO_BPE_REFERENCE_DIR + "' " + RUNTIME_PYTHON + " " +
        AUDIO_MODELS_TESTS_DIR + "/doz2_reference.py encode '" + f.vocabulary.native() + "' '" +
        (dir / "lines.json").native() + "'"));
    ASSERT_EQ(out.size(), texts.size());
    int mismatches = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        const Ids ids = f.tokenizer->encode(texts[i]);
        if (ids != parse_ids(out[i]) && ++mismatches <= 5) {
            ADD_FAILURE() << "line " << i << " " << audio_test::to_hex(texts[i]) << "\n  ours:      "
                          << ::testing::PrintToString(ids) << "\n  reference: " << out[i];
        }
        EXPECT_EQ(f.tokenizer->decode(ids), texts[i]) << "line " << i;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(Doz2Tokenizer, SpecialTokens) {
    const Doz2TextTokenizer & t = *fixture().tokenizer;
    EXPECT_EQ(t.encode("<|endoftext|>"), (Ids{151643}));
    EXPECT_EQ(t.encode("<music>x</music>"), (Ids{151851, 87, 151852}));
    // "<abc>" has a text entry for 151847, but that id's own text stays
    // "<extra_196>": only the latter is matched.
    const Ids abc = t.encode("<abc>");
    EXPECT_GT(abc.size(), 1u);
    for (int32_t id : abc) EXPECT_LT(id, 151643);
    EXPECT_EQ(t.decode(abc), "<abc>");
    EXPECT_EQ(t.encode("<extra_196>"), (Ids{151847}));
    EXPECT_EQ(t.vocabulary().text_to_token("<abc>"), 151847);
    EXPECT_EQ(t.vocabulary().text_to_token("</abc>"), 151848);
    EXPECT_EQ(t.decode({151847}), "<extra_196>");
    EXPECT_EQ(t.decode({151848}), "<extra_197>");
    EXPECT_EQ(t.decode({151849, 151850}), "<extra_198><extra_199>");
    EXPECT_EQ(t.decode({151851}), "<music>");
    EXPECT_EQ(t.decode({151852}), "</music>");
    EXPECT_EQ(t.decode({151650, 151651}), "<sep><extra_0>");
    EXPECT_EQ(t.encode(""), Ids{});
    EXPECT_EQ(error_message([&] { t.decode({151853}); }), "rodiv tokenizer saw unknown token id: 151853");
    // A vocabulary token decodes to the bytes its base64 field encodes:
    // "IQ==" is "!", the last rule's join is its own bytes.
    EXPECT_EQ(t.decode({0}), "!");
    EXPECT_EQ(t.decode(t.encode(" \xE2\x80\x94 ")), " \xE2\x80\x94 ");
}

TEST(Doz2Tokenizer, LoadingRules) {
    Fixture & f = fixture();
    const std::vector<std::string> & lines = f.lines;
    const auto load = [](const std::filesystem::path & p) { return Doz2TextTokenizer(p); };
    const std::string sample = "Hello\r\n  world, it's 2024 \xE4\xBD\xA0\xE5\xA5\xBD <music>";
    const Ids expected = f.tokenizer->encode(sample);

    // CRLF line ends and blank lines load exactly like the plain file.
    {
        std::vector<std::string> with_blanks;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i % 1000 == 0) with_blanks.push_back("");
            with_blanks.push_back(lines[i]);
        }
        with_blanks.push_back("");
        std::string crlf = joined(with_blanks, "\r\n");
        crlf.resize(crlf.size() - 2);  // the last line without its end
        const Doz2TextTokenizer t = load(variant("crlf.tiktoken", crlf));
        EXPECT_EQ(t.encode(sample), expected);
        EXPECT_EQ(t.vocabulary().token_to_id.size(), f.tokenizer->vocabulary().token_to_id.size());
        EXPECT_EQ(t.vocabulary().merge_ranks.size(), f.tokenizer->vocabulary().merge_ranks.size());
    }

    struct Bad {
        const char * name;
        std::string text;
        std::string message;
    };
    std::vector<std::string> fewer(lines.begin(), lines.end() - 1);
    std::vector<std::string> more = lines;
    more.push_back("IQ== 5");
    const std::string rest = joined(std::vector<std::string>(lines.begin() + 1, lines.end()), "\n");
    const std::string invalid_base64 = "Doz2 tiktoken vocabulary contains invalid base64 bytes";
    const Bad bad[] = {
        {"one line fewer", joined(fewer, "\n"), "Doz2 tiktoken mergeable rank count must be 151643"},
        {"one line more", joined(more, "\n"), "Doz2 tiktoken mergeable rank count must be 151643"},
        {"rank -1", "IQ== -1\n" + rest, "Doz2 tiktoken vocabulary has an invalid line: IQ== -1"},
        {"rank 2^31", "IQ== 2147483648\n" + rest, "Doz2 tiktoken vocabulary has an invalid line: IQ== 2147483648"},
        {"rank beyond 64 bits", "IQ== 99999999999999999999\n" + rest,
         "Doz2 tiktoken vocabulary has an invalid line: IQ== 99999999999999999999"},
        {"missing rank", "IQ==\r\n" + rest, "Doz2 tiktoken vocabulary has an invalid line: IQ=="},
        {"rank not a number", "IQ== x1\n" + rest, "Doz2 tiktoken vocabulary has an invalid line: IQ== x1"},
        {"whitespace only", "   \t\n" + rest, "Doz2 tiktoken vocabulary has an invalid line:    \t"},
        {"url-safe minus", "I-== 0\n" + rest, invalid_base64},
        {"url-safe underscore", "I_== 0\n" + rest, invalid_base64},
        {"token past 1024 bytes", repeated("YWFh", 342) + " 0\n" + rest,
         "Doz2 tiktoken vocabulary token of rank 0 is longer than 1024 bytes"},
    };
    for (const Bad & b : bad) {
        EXPECT_EQ(error_message([&] { load(variant("bad.tiktoken", b.text)); }), b.message) << b.name;
    }
    EXPECT_EQ(error_message([&] { load(f.dir / "absent.tiktoken"); }),
              "failed to open Doz2 tiktoken vocabulary: " + (f.dir / "absent.tiktoken").native());
    EXPECT_EQ(error_message([&] { load(f.dir.path()); }),
              "Doz2 tiktoken vocabulary is not a regular file: " + f.dir.path().native());
    // A file past the bound is refused before a line is read (sparse).
    const std::filesystem::path huge = variant("huge.tiktoken", "");
    ASSERT_EQ(::truncate(huge.c_str(), off_t(kDoz2MaxVocabularyBytes) + 1), 0);
    EXPECT_EQ(error_message([&] { load(huge); }),
              "Doz2 tiktoken vocabulary is larger than 67108864 bytes: " + huge.native());

    // Accepted edges, in one file: rank 2147483647 on the last line, "="
    // ending a field in its middle (so line 0 stays "!"), a leading
    // separator and trailing text after the rank, and a later line
    // repeating the bytes of line 300 ("as", rank 300), and a token of the
    // longest length accepted.
    std::vector<std::string> edges = lines;
    edges[0] = "  IQ=Zm9v 0 trailing words";
    edges[151641] = lines[300].substr(0, lines[300].find(' ')) + " 151641";
    edges[151642] = lines[151642].substr(0, lines[151642].find(' ')) + " 2147483647";
    edges[5] = repeated("YWFh", 341) + "YQ== 5";  // 1,024 bytes
    const Doz2TextTokenizer t = load(variant("edges.tiktoken", joined(edges, "\n")));
    EXPECT_EQ(t.decode({0}), "!");
    EXPECT_EQ(t.vocabulary().text_to_token("as"), 300);
    EXPECT_EQ(t.decode({151641}), "as");
    EXPECT_EQ(t.decode({2147483647}), f.tokenizer->decode({151642}));
    EXPECT_EQ(t.decode({5}), std::string(1024, 'a'));
}

TEST(Doz2Tokenizer, Base64) {
    struct Case {
        const char * name;
        const char * text;
        std::string bytes;
    };
    const Case cases[] = {
        {"padded one byte", "IQ==", "!"},
        {"two bytes", "Zm8=", "fo"},
        {"three bytes", "Zm9v", "foo"},
        {"unpadded, pending bits dropped", "Zm9vYg", "foob"},
        {"equals stops in the middle", "Zm=9v", "f"},
        {"empty", "", ""},
        {"high bytes", "/w==", "\xFF"},
    };
    for (const Case & c : cases) EXPECT_EQ(decode_base64(c.text), c.bytes) << c.name;
    EXPECT_EQ(error_message([] { decode_base64("Zm9v YQ"); }),
              "Doz2 tiktoken vocabulary contains invalid base64 bytes");
}

}  // namespace test_doz2_tokenizer
