// The tokenizer-file tokenizer on small documents written by the test:
// every refusal of the loader with its exact message (directly and through
// the slot configuration), the JSON reader's own exceptions, the tables a
// small file loads into, post-processor templates, decoding, the checks
// against embedding rows, and encoding: merge priority, unknown and byte
// fallback symbols, suffixes, added and callback tokens found in the raw and
// normalised text, and invalid input. Expected ids are worked out by hand
// from the format's rules.
#include <gtest/gtest.h>

#include "dv_test_support.h"
#include "support/hf_tokenizer_docs.h"
#include "tokenizers/hf_tokenizer.h"
#include "tokenizers/tokenizer_config.h"

#include "runtime_json.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace test_hf_tokenizer {

using json = nlohmann::json;
using Ids  = std::vector<int32_t>;
using dv_test::TempTokenizerFile;

// {"a": 0, "b": 1, "ab": 2} with the merge "a b" and nothing else.
json small_doc() {
    // In these brace lists, a list made up of pairs that start with a string becomes a JSON object
    // and any other list an array. So the vocabulary is an object, and { "a b" } is an array
    // holding one merge.
    return { { "model", { { "type", "BPE" }, { "vocab", { { "a", 0 }, { "b", 1 }, { "ab", 2 } } }, { "merges", { "a b" } } } } };
}

// A model whose vocabulary lists `tokens` with ids 0, 1, ...
json bpe_doc(const std::vector<std::string> & tokens, const std::vector<std::string> & merges) {
    // Starting from an explicit object keeps the vocabulary an object even when there are no
    // tokens; a default json value would be null.
    json vocab = json::object();
    for (size_t i = 0; i < tokens.size(); ++i) {
        vocab[tokens[i]] = static_cast<int32_t>(i);
    }
    // An empty merge list still turns into an empty array, which matters because the loader does
    // not accept a model without merges.
    return { { "model", { { "type", "BPE" }, { "vocab", vocab }, { "merges", merges } } } };
}

std::unique_ptr<HFTokenizer> load(const json & doc) {
    // The file object ends with this function, so the returned tokenizer has to work from what its
    // constructor read. Loader exceptions pass on to the caller.
    TempTokenizerFile file(doc.dump());
    return std::make_unique<HFTokenizer>(file.path);
}

// The exception text of loading `text`, or "(loaded)".
std::string refusal_of_text(const std::string & text) {
    // Only std::runtime_error is turned into text. The JSON library's exceptions do not derive
    // from it, so a document that fails in the JSON reader escapes from here instead of giving a
    // message.
    TempTokenizerFile file(text);
    try {
        HFTokenizer t(file.path);
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "(loaded)";
}

Ids encode(HFTokenizer & t, const std::string & text, const TokenPieceCallback & cb = nullptr) {
    // The list starts with a stale id, so every test that uses this helper also shows that encode
    // replaces the list's contents and does not append to them.
    Ids         ids = { 12345 };
    std::string error;
    EXPECT_TRUE(t.encode(text, ids, cb, &error)) << text << ": " << error;
    return ids;
}

std::string decode(const HFTokenizer & t, const Ids & ids) {
    std::string text, error;
    EXPECT_TRUE(t.decode(ids, text, &error)) << error;
    return text;
}

json template_doc(const json & single) {
    // The ids follow the order of the list: a 0, b 1, ab 2, <s> 3 and </s> 4. The special_tokens
    // table below must agree with them. Its entry "two" stands for both 3 and 4 and exists for the
    // refusal of multi-id specials.
    json doc = bpe_doc({ "a", "b", "ab", "<s>", "</s>" }, { "a b" });
    doc["post_processor"] = {
        { "type", "TemplateProcessing" },
        { "single", single },
        { "special_tokens",
          { { "<s>", { { "id", "<s>" }, { "ids", { 3 } }, { "tokens", { "<s>" } } } },
            { "</s>", { { "id", "</s>" }, { "ids", { 4 } }, { "tokens", { "</s>" } } } },
            { "two", { { "id", "two" }, { "ids", { 3, 4 } }, { "tokens", { "<s>", "</s>" } } } } } },
    };
    return doc;
}

// One template step that inserts a special token; sequence() below makes the step that stands for
// the encoded text. Together they form the "single" list given to template_doc.
json special(const char * name) {
    return { { "SpecialToken", { { "id", name }, { "type_id", 0 } } } };
}
json sequence(const char * name) {
    return { { "Sequence", { { "id", name }, { "type_id", 0 } } } };
}

// Each case breaks a good document in one place and compares the whole message, first from the
// constructor and then through a configuration slot. The text behind the "tokenizer.json: " prefix
// must be the same both ways.
TEST(HFTokenizer, RefusalsCarryExactMessages) {
    struct Case {
        const char *              name;
        std::function<void(json &)> edit;
        std::string               message;
    };
    // The added token is wrapped with json::array because a plain brace list could be taken for an
    // object. The small document uses ids 0 to 2, so 3 is the next free id and 4 would leave a
    // gap.
    auto added = [](json token) {
        return [token](json & d) { d["added_tokens"] = json::array({ token }); };
    };
    // This replaces one member of the model and leaves the others. With a new vocabulary the merge
    // "a b" stays behind and may name missing tokens, so the cases on bad ids also fix the order:
    // ids are checked before merges.
    auto model = [](const char * key, json value) {
        return [key, value](json & d) { d["model"][key] = value; };
    };
    auto top = [](const char * key, json value) {
        return [key, value](json & d) { d[key] = value; };
    };
    // Thirty-two Sequence steps are wrapped around one NFC step, which makes 33 levels of
    // normalizer. The text is built from the inside out and parsed when the case runs.
    std::string deep = R"({"type": "NFC"})";
    for (int i = 0; i < 32; ++i) {
        deep = R"({"type": "Sequence", "normalizers": [)" + deep + "]}";
    }
    // Several rows differ by one detail. 2147483648 is one above the largest int32. The merge "a
    // c" lacks a side, while "b a" has both sides but no "ba" to join into. The text "a" on the
    // free id 3 is a conflict of text; on id 1, which belongs to "b", the used id is reported
    // first. In the RoBERTa mismatch, "a" is given id 1 but has id 0.
    const Case cases[] = {
        { "version", top("version", "2.0"), "unsupported version" },
        { "padding", top("padding", { { "strategy", "BatchLongest" } }),
          "JSON padding is unsupported; padding is controlled by the text encoder" },
        { "truncation", top("truncation", { { "max_length", 8 } }),
          "JSON truncation is unsupported; truncation is controlled by the text encoder" },
        { "model type", model("type", "WordPiece"), "only BPE models are supported" },
        { "dropout", model("dropout", 0.1), "BPE dropout is unsupported" },
        { "subword prefix", model("continuing_subword_prefix", "##"), "nonempty continuing_subword_prefix is unsupported" },
        { "vocab array", model("vocab", json::array()), "BPE vocab must be an object" },
        { "id float", model("vocab", { { "a", 0.5 } }), "token ID must be an integer" },
        { "id string", model("vocab", { { "a", "0" } }), "token ID must be an integer" },
        { "id negative", model("vocab", { { "a", -1 } }), "token ID outside int32 range" },
        { "id too large", model("vocab", { { "a", 2147483648u } }), "token ID outside int32 range" },
        { "id used twice", model("vocab", { { "a", 0 }, { "b", 0 } }), "conflicting token ID 0" },
        { "text with another id", added({ { "id", 3 }, { "content", "a" } }), "conflicting ID for token a" },
        { "added text on a used id", added({ { "id", 1 }, { "content", "a" } }), "conflicting token ID 1" },
        { "unk missing", model("unk_token", "<unk>"), "unk_token is absent from vocab" },
        { "merges object", model("merges", json::object()), "BPE merges must be an array" },
        { "merge two spaces", model("merges", { "a  b" }), "invalid legacy BPE merge" },
        { "merge no space", model("merges", { "ab" }), "invalid legacy BPE merge" },
        { "merge one element", model("merges", json::array({ json::array({ "a" }) })), "BPE merge must contain two tokens" },
        { "merge number", model("merges", { 7 }), "BPE merge must contain two tokens" },
        { "merge side missing", model("merges", { "a c" }), "BPE merge references a missing vocab token" },
        { "merge join missing", model("merges", { "b a" }), "BPE merge references a missing vocab token" },
        { "single_word", added({ { "id", 3 }, { "content", "<x>" }, { "single_word", true } }),
          "added_tokens.single_word=true is unsupported" },
        { "lstrip", added({ { "id", 3 }, { "content", "<x>" }, { "lstrip", true } }),
          "added_tokens.lstrip=true is unsupported" },
        { "rstrip", added({ { "id", 3 }, { "content", "<x>" }, { "rstrip", true } }),
          "added_tokens.rstrip=true is unsupported" },
        { "empty added", added({ { "id", 3 }, { "content", "" } }), "empty added token is unsupported" },
        { "nonconsecutive", added({ { "id", 4 }, { "content", "<x>" } }),
          "nonconsecutive added token IDs would be reassigned by Hugging Face tokenizers" },
        { "normalizes to empty",
          [](json & d) {
              // The content "xx" is not empty, so it gets past the check for empty added tokens.
              // The normalizer then deletes both letters and leaves nothing to search for. The
              // token sets no "normalized" flag, so the default already puts it through the
              // normalizer.
              d["normalizer"]   = { { "type", "Replace" }, { "pattern", { { "String", "x" } } }, { "content", "" } };
              d["added_tokens"] = json::array({ { { "id", 3 }, { "content", "xx" } } });
          },
          "added token normalizes to an empty string" },
        { "post processor type", top("post_processor", { { "type", "BertProcessing" } }),
          "unsupported post_processor: BertProcessing" },
        { "roberta pair short", top("post_processor", { { "type", "RobertaProcessing" }, { "cls", { "a" } }, { "sep", { "b", 1 } } }),
          "invalid postprocessor special token" },
        { "roberta pair mismatch",
          top("post_processor", { { "type", "RobertaProcessing" }, { "cls", { "a", 1 } }, { "sep", { "b", 1 } } }),
          "postprocessor token/ID does not match vocab" },
        { "template sequence B", [](json & d) { d = template_doc(json::array({ sequence("B") })); },
          "single template must contain exactly one sequence A" },
        { "template two sequences", [](json & d) { d = template_doc(json::array({ sequence("A"), sequence("A") })); },
          "single template must contain exactly one sequence A" },
        { "template multi-id", [](json & d) { d = template_doc(json::array({ special("two"), sequence("A") })); },
          "multi-ID template special tokens are unsupported" },
        { "template two suffixes", [](json & d) { d = template_doc(json::array({ sequence("A"), special("</s>"), special("</s>") })); },
          "single template supports at most one prefix and one suffix token" },
        { "template two prefixes", [](json & d) { d = template_doc(json::array({ special("<s>"), special("<s>"), sequence("A") })); },
          "single template supports at most one prefix and one suffix token" },
        { "template no sequence", [](json & d) { d = template_doc(json::array({ special("<s>") })); }, "single template has no sequence A" },
        { "nesting", [deep](json & d) { d["normalizer"] = json::parse(deep); }, "normalizer nesting is too deep" },
        { "normalizer type", top("normalizer", { { "type", "NFKC" } }), "unsupported normalizer: NFKC" },
        { "normalizer in wrong section", top("normalizer", { { "type", "ByteLevel" } }), "unsupported normalizer: ByteLevel" },
        { "pre-tokenizer type", top("pre_tokenizer", { { "type", "Metaspace" } }), "unsupported pre_tokenizer: Metaspace" },
        { "decoder type", top("decoder", { { "type", "WordPiece" } }), "unsupported decoder: WordPiece" },
        { "split behaviour",
          top("pre_tokenizer", { { "type", "Split" }, { "pattern", { { "String", "," } } }, { "behavior", "Dropped" } }),
          "unsupported Split behavior: Dropped" },
        { "pattern two members",
          top("normalizer", { { "type", "Replace" }, { "pattern", { { "String", "," }, { "Regex", "," } } }, { "content", "" } }),
          "invalid String/Regex pattern" },
        { "pattern not object", top("normalizer", { { "type", "Replace" }, { "pattern", "," }, { "content", "" } }),
          "invalid String/Regex pattern" },
        { "pattern kind", top("normalizer", { { "type", "Replace" }, { "pattern", { { "Glob", "*" } } }, { "content", "" } }),
          "unsupported pattern" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a new document, so edits do not build up.
        json doc = small_doc();
        c.edit(doc);
        TempTokenizerFile file(doc.dump());
        std::string       direct = "(loaded)";
        try {
            HFTokenizer t(file.path);
        } catch (const std::runtime_error & e) {
            direct = e.what();
        }
        EXPECT_EQ(direct, "tokenizer.json: " + c.message);

        // the same through a slot, and the slot stays unused
        TokenizerConfig config(("main=" + file.path).c_str());
        std::string     wrapped = "(created)";
        try {
            config.create(TokenizerConfig::main, 100, 0, false, false);
        } catch (const std::runtime_error & e) {
            wrapped = e.what();
        }
        // The slot's message puts the file path in front and keeps the loader's own text whole, so
        // a user can tell which file was refused and why.
        EXPECT_EQ(wrapped, "failed to load tokenizer '" + file.path + "': tokenizer.json: " + c.message);
        EXPECT_THROW(config.validate_usage(), std::runtime_error);
    }
}

// These failures come from the JSON library and reach the caller unchanged, without the
// "tokenizer.json: " prefix. The test checks their common base class and not their wording, which
// belongs to the library.
TEST(HFTokenizer, JsonReaderExceptionsPassThrough) {
    struct Case {
        const char * name;
        std::string  text;
    };
    // The documents are plain text because a json value can neither hold a cut-off document nor
    // dump a string with the byte 0xFF. The merge [1, 2] has the right number of elements, so it
    // passes the length check and fails when a side is read as a string.
    const Case cases[] = {
        { "malformed", "{\"model\": " },
        { "not UTF-8", "{\"model\": {\"type\": \"BPE\", \"vocab\": {\"\xFF\": 0}, \"merges\": []}}" },
        { "no model", "{}" },
        { "no merges", R"({"model": {"type": "BPE", "vocab": {}}})" },
        { "type not a string", R"({"model": {"type": 5, "vocab": {}, "merges": []}})" },
        { "merge side not a string", R"({"model": {"type": "BPE", "vocab": {}, "merges": [[1, 2]]}})" },
        { "flag not a bool", R"({"model": {"type": "BPE", "vocab": {}, "merges": [], "fuse_unk": "yes"}})" },
        { "step not an object", R"({"normalizer": "NFC", "model": {"type": "BPE", "vocab": {}, "merges": []}})" },
        { "replace without content",
          R"({"normalizer": {"type": "Replace", "pattern": {"String": "a"}}, "model": {"type": "BPE", "vocab": {}, "merges": []}})" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TempTokenizerFile file(c.text);
        EXPECT_THROW(HFTokenizer t(file.path), nlohmann::json::exception);
    }
}

TEST(HFTokenizer, OnlyRegularFilesAreRead) {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/dv_hf_fifo_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir  = tmpl;
    const std::string fifo = dir + "/fifo.json";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // a FIFO nobody writes to would block a plain open or read forever
    for (const std::string & path : { dir, fifo, std::string("/dev/zero"), dir + "/missing.json" }) {
        // Each path is a trap of its own: a directory, a pipe without a writer, a device that
        // never ends and a name that does not exist. The loader answers all four with the same
        // message.
        SCOPED_TRACE(path);
        std::string message = "(loaded)";
        try {
            HFTokenizer t(path);
        } catch (const std::runtime_error & e) {
            message = e.what();
        }
        // A mismatch does not end the test here, so the clean-up below is still reached.
        EXPECT_EQ(message, "tokenizer.json: cannot open " + path);
    }
    // The pipe goes first, because rmdir removes only empty directories.
    unlink(fifo.c_str());
    rmdir(dir.c_str());
}

TEST(HFTokenizer, SmallFileTables) {
    auto t = load(small_doc());
    EXPECT_FALSE(t->add_bos_token);
    EXPECT_FALSE(t->add_eos_token);
    // Special tokens the file does not name have id -1 and an empty text. Padding is different: it
    // defaults to id 0, and its text is whatever token has that id, here "a".
    EXPECT_EQ(t->unk_token_id, -1);
    EXPECT_EQ(t->unk_token, "");
    EXPECT_EQ(t->bos_token_id, -1);
    EXPECT_EQ(t->eos_token_id, -1);
    EXPECT_EQ(t->pad_token_id, 0);
    EXPECT_EQ(t->pad_token, "a");
    // Without a decoder the token texts are joined with a space; the Fuse decoder further down
    // joins them with nothing between.
    EXPECT_EQ(decode(*t, { 0, 1 }), "a b");
    EXPECT_EQ(decode(*t, { 0, 7, 1 }), "a b");  // no text for 7: skipped
    EXPECT_EQ(t->decode_token(7), "");
    EXPECT_EQ(t->decode_token(-1), "");
    EXPECT_EQ(t->decode_token(2), "ab");
    EXPECT_EQ(t->token_to_id("ab"), 2);
    EXPECT_EQ(t->token_to_id("ba"), -1);

    json fused       = small_doc();
    fused["decoder"] = { { "type", "Fuse" } };
    EXPECT_EQ(decode(*load(fused), { 0, 1 }), "ab");

    // array merges behave like the legacy strings
    json arrays               = small_doc();
    // Both levels need json::array. A bare { { "a", "b" } } would be read as the object {"a":
    // "b"}, which the loader refuses as merges.
    arrays["model"]["merges"] = json::array({ json::array({ "a", "b" }) });
    EXPECT_EQ(encode(*load(arrays), "abab"), (Ids{ 2, 2 }));
    // The rule applies twice, giving "ab" "ab", and no rule joins those two, so the result is 2,
    // 2.
    EXPECT_EQ(encode(*load(small_doc()), "abab"), (Ids{ 2, 2 }));

    // dropout 0 and null and explicit nulls of defaulted members load
    for (const json & dropout : std::vector<json>{ json(0.0), json(nullptr), json(0) }) {
        // An explicit null for the suffix or the normalizer counts as leaving it out. Zero dropout
        // loads as a float and as an integer, while 0.1 is among the refusals above.
        json d                          = small_doc();
        d["model"]["dropout"]           = dropout;
        d["model"]["end_of_word_suffix"] = nullptr;
        d["normalizer"]                 = nullptr;
        d["version"]                    = "1.0";
        EXPECT_NO_THROW(load(d));
    }
}

TEST(HFTokenizer, AddedTokens) {
    json doc           = small_doc();
    doc["added_tokens"] = json::array({
        { { "id", 3 }, { "content", "<x>" }, { "special", true }, { "normalized", false } },
        // already in the vocabulary under its own id: any id is fine
        { { "id", 1 }, { "content", "b" } },
    });
    auto t = load(doc);
    // Only the token marked special is listed; "b" carries no such flag and stays an ordinary
    // token.
    EXPECT_EQ(t->special_tokens, std::vector<std::string>{ "<x>" });
    // None of '<', 'x' and '>' is in the vocabulary, so 3 can only come from finding the added
    // token in the text before the merges run.
    EXPECT_EQ(encode(*t, "a<x>b"), (Ids{ 0, 3, 1 }));
    EXPECT_EQ(decode(*t, { 0, 3, 1 }), "a b");  // special ids are skipped
    EXPECT_EQ(t->token_to_id("<x>"), 3);

    json next           = small_doc();
    // The vocabulary has three entries, so new tokens must take 3, 4 and so on in order. Changing
    // the second id to 5 leaves 4 unused, which is refused.
    next["added_tokens"] = json::array({ { { "id", 3 }, { "content", "<x>" } }, { { "id", 4 }, { "content", "<y>" } } });
    EXPECT_EQ(load(next)->token_to_id("<y>"), 4);
    next["added_tokens"][1]["id"] = 5;
    EXPECT_EQ(refusal_of_text(next.dump()),
              "tokenizer.json: nonconsecutive added token IDs would be reassigned by Hugging Face tokenizers");
}

TEST(HFTokenizer, PostProcessors) {
    auto both = load(template_doc(json::array({ special("<s>"), sequence("A"), special("</s>") })));
    EXPECT_TRUE(both->add_bos_token);
    EXPECT_TRUE(both->add_eos_token);
    EXPECT_EQ(both->bos_token_id, 3);
    EXPECT_EQ(both->eos_token_id, 4);
    EXPECT_EQ(both->bos_token, "<s>");
    EXPECT_EQ(both->eos_token, "</s>");
    // the base's padding then frames the ids
    Ids ids = encode(*both, "ab");
    // "ab" encodes to the single id 2, without a frame. Padding with id 1 on the right to length 5
    // then adds the prefix 3 and the suffix 4 and fills the two places left.
    both->set_padding(1, false);
    both->pad_tokens(ids, nullptr, nullptr, 5, 0, false);
    EXPECT_EQ(ids, (Ids{ 3, 2, 4, 1, 1 }));

    auto suffix = load(template_doc(json::array({ sequence("A"), special("</s>") })));
    EXPECT_FALSE(suffix->add_bos_token);
    EXPECT_EQ(suffix->bos_token_id, -1);
    EXPECT_EQ(suffix->bos_token, "");
    EXPECT_TRUE(suffix->add_eos_token);
    EXPECT_EQ(suffix->eos_token_id, 4);

    // The template document is used here for its vocabulary, which has <s> and </s>; its
    // post-processor is replaced as a whole. The "cls" pair becomes the prefix and the "sep" pair
    // the suffix, and each pair must give the id the vocabulary has.
    json roberta              = template_doc(json::array({ sequence("A") }));
    roberta["post_processor"] = { { "type", "RobertaProcessing" }, { "cls", { "<s>", 3 } }, { "sep", { "</s>", 4 } } };
    auto r                    = load(roberta);
    EXPECT_EQ(r->bos_token_id, 3);
    EXPECT_EQ(r->eos_token_id, 4);
    roberta["post_processor"]["cls"] = { "<s>", 0 };
    EXPECT_EQ(refusal_of_text(roberta.dump()), "tokenizer.json: postprocessor token/ID does not match vocab");

    json byte_level              = small_doc();
    // This kind of post-processor is accepted but adds no tokens around the text.
    byte_level["post_processor"] = { { "type", "ByteLevel" }, { "trim_offsets", false } };
    EXPECT_FALSE(load(byte_level)->add_bos_token);
}

TEST(HFTokenizer, VocabularySizeChecks) {
    json doc                 = small_doc();
    // Three tokens with a gap between their ids: the check has to go by the largest id, not by the
    // number of tokens. Id 49407 needs 49408 rows, because rows count from 0.
    doc["model"]["vocab"]["ab"] = 49407;
    auto t                   = load(doc);
    EXPECT_NO_THROW(t->validate_vocab_size(49408));
    struct Case {
        const char * name;
        int64_t      rows;
        int32_t      pad;
        std::string  message;
    };
    // Both upper limits are tested one step outside: id 49407 with 49407 rows, and padding 49408
    // with 49408 rows. The rows that test padding have enough rows for the tokens, so padding is
    // the one thing wrong.
    const Case cases[] = {
        { "no rows", 0, 0, "text encoder has no token embedding rows" },
        { "negative rows", -5, 0, "text encoder has no token embedding rows" },
        { "id beyond rows", 49407, 0, "token ID 49407 exceeds text encoder vocabulary (49407)" },
        { "padding beyond rows", 49408, 49408, "padding ID exceeds text encoder vocabulary" },
        { "negative padding", 49408, -1, "padding ID exceeds text encoder vocabulary" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one tokenizer, so each sets its own padding id before the check;
        // otherwise the id of the case before would remain.
        t->set_padding(c.pad, false);
        std::string message = "(passed)";
        try {
            t->validate_vocab_size(c.rows);
        } catch (const std::runtime_error & e) {
            message = e.what();
        }
        EXPECT_EQ(message, "tokenizer.json: " + c.message);
    }
    // The last case left the padding id at -1. Setting a valid one also renews the padding text
    // and the side.
    t->set_padding(1, true);
    EXPECT_EQ(t->pad_token, "b");
    EXPECT_TRUE(t->pad_left);
}

TEST(HFTokenizer, EncodeEdgeCases) {
    struct Case {
        const char *                name;
        json                        doc;
        std::function<void(json &)> edit;
        std::string                 text;
        Ids                         expected;
    };
    auto none = [](json &) {};
    auto flag = [](const char * key, json v) { return [key, v](json & d) { d["model"][key] = v; }; };
    // This names the unknown token and sets fusing in one edit. Fusing joins neighbouring unknown
    // symbols: "xaxx" becomes unknown, a, unknown, while a run that "a" interrupts stays in two
    // parts.
    auto unk  = [](bool fuse) {
        return [fuse](json & d) {
            d["model"]["unk_token"] = "<unk>";
            d["model"]["fuse_unk"]  = fuse;
        };
    };
    // The order of the rules is their rank, so "b c" comes before "a b". In "abc" the pair "bc" is
    // merged first, although "ab" stands further left, and "a" has no rule to join it: 0, 4.
    const json abc = bpe_doc({ "a", "b", "c", "ab", "bc" }, { "b c", "a b" });
    const json unk_doc  = bpe_doc({ "a", "<unk>" }, {});
    const json bytes    = bpe_doc({ "a", "<unk>", "<0xC3>", "<0xA9>" }, {});
    const json bytes_one = bpe_doc({ "a", "<unk>", "<0xC3>" }, {});
    // With one rule "a a", "aaa" merges from the left into "aa" and "a". "aaaaa" first becomes
    // "aa" "aa" "a", then "aaaa" "a". With ignore_merges a text that is in the vocabulary as a
    // whole is taken at once, so "abc" is 5; the merges alone never make it and stop at 0, 4. The
    // suffix is added to the last symbol, so "ab" needs "b</w>", not "b".
    const Case cases[] = {
        { "merged", small_doc(), none, "ab", { 2 } },
        { "no rule", small_doc(), none, "ba", { 1, 0 } },
        { "empty", small_doc(), none, "", {} },
        { "rank wins over position", abc, none, "abc", { 0, 4 } },
        { "leftmost at equal rank", bpe_doc({ "a", "aa" }, { "a a" }), none, "aaa", { 1, 0 } },
        { "chained merges", bpe_doc({ "a", "aa", "aaaa" }, { "a a", "aa aa" }), none, "aaaaa", { 2, 0 } },
        { "unknown kept apart", unk_doc, unk(false), "xxa", { 1, 1, 0 } },
        { "unknown fused", unk_doc, unk(true), "xxa", { 1, 0 } },
        { "unknown fused runs", unk_doc, unk(true), "xaxx", { 1, 0, 1 } },
        { "no unknown token", unk_doc, none, "xxa", { 0 } },
        { "byte fallback", bytes, [](json & d) {
              // The character has the two UTF-8 bytes C3 and A9, and both have a token of their
              // own, so it becomes ids 2 and 3 instead of the unknown token.
              d["model"]["unk_token"]     = "<unk>";
              d["model"]["byte_fallback"] = true;
          }, "\xC3\xA9" "a", { 2, 3, 0 } },
        { "byte fallback incomplete", bytes_one, [](json & d) {
              // Here the token for A9 is absent. Fallback works for a whole character or not at
              // all, so the result is one unknown token and not the id of C3 followed by something
              // else.
              d["model"]["unk_token"]     = "<unk>";
              d["model"]["byte_fallback"] = true;
          }, "\xC3\xA9" "a", { 1, 0 } },
        { "ignore merges", bpe_doc({ "a", "b", "c", "ab", "bc", "abc" }, { "b c", "a b" }), flag("ignore_merges", true),
          "abc", { 5 } },
        { "merges when not ignored", bpe_doc({ "a", "b", "c", "ab", "bc", "abc" }, { "b c", "a b" }), none, "abc", { 0, 4 } },
        { "end of word suffix", bpe_doc({ "a", "b</w>" }, {}), flag("end_of_word_suffix", "</w>"), "ab", { 0, 1 } },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        // The table is constant and the edit works in place, so it needs a copy.
        json doc = c.doc;
        c.edit(doc);
        auto t = load(doc);
        EXPECT_EQ(encode(*t, c.text), c.expected);
    }
}

TEST(HFTokenizer, AddedTokensRawAndNormalised) {
    json doc           = bpe_doc({ "a", "b", "<", ">", "x" }, {});
    doc["normalizer"]  = { { "type", "Lowercase" } };
    // A token with normalized=false is searched for in the text as given; one with normalized=true
    // is itself lower-cased and searched for in the lower-cased text. That is why "<Y>" is found
    // in both spellings, but "<Z>" only in capitals.
    doc["added_tokens"] = json::array({
        { { "id", 5 }, { "content", "<x>" }, { "normalized", false } },
        { { "id", 6 }, { "content", "<Y>" }, { "normalized", true } },
        { { "id", 7 }, { "content", "<Z>" }, { "normalized", false } },
    });
    auto t = load(doc);
    EXPECT_EQ(encode(*t, "a<x>b"), (Ids{ 0, 5, 1 }));
    EXPECT_EQ(encode(*t, "a<y>b"), (Ids{ 0, 6, 1 }));  // found by its normalised text
    EXPECT_EQ(encode(*t, "a<Y>b"), (Ids{ 0, 6, 1 }));
    // raw, so lower-cased "<z>" is not it; "z" is not in the vocabulary
    EXPECT_EQ(encode(*t, "a<z>b"), (Ids{ 0, 2, 3, 1 }));
    // Two tokens side by side leave an empty stretch between them, which must not add an id.
    EXPECT_EQ(encode(*t, "<Z><Z>"), (Ids{ 7, 7 }));

    json longer           = bpe_doc({ "a", "b", "<", ">" }, {});
    // One token is the start of the other, and the shorter is listed first. The longest match must
    // win whatever the order: "<ab>" is 5, while "<ab" falls back to "<a" and a plain "b".
    longer["added_tokens"] = json::array({ { { "id", 4 }, { "content", "<a" } }, { { "id", 5 }, { "content", "<ab>" } } });
    auto l                = load(longer);
    EXPECT_EQ(encode(*l, "<ab>"), (Ids{ 5 }));
    EXPECT_EQ(encode(*l, "<ab"), (Ids{ 4, 1 }));
}

TEST(HFTokenizer, CallbackTokens) {
    json doc           = bpe_doc({ "a", "b", " ", "t", "o", "k" }, {});
    doc["added_tokens"] = json::array({ { { "id", 6 }, { "content", "tok" }, { "normalized", false } } });
    auto t = load(doc);
    t->add_special_token("tok");
    t->add_special_token("");  // an empty text is never a callback token
    // Both texts are recorded, in the order they were added, although the empty one is not
    // searched for. The added token "tok" from the file is not marked special, so it does not
    // appear a second time.
    EXPECT_EQ(t->special_tokens, (std::vector<std::string>{ "tok", "" }));

    std::vector<std::string> offered;
    // A callback that returns true has supplied the ids for its piece, and the usual encoding is
    // skipped. Returning false hands the piece back.
    auto take = [&offered](const std::string & piece, Ids & ids) {
        offered.push_back(piece);
        if (piece == "tok") {
            ids.push_back(99);
            return true;
        }
        return false;
    };
    EXPECT_EQ(encode(*t, "a tok b", take), (Ids{ 0, 2, 99, 2, 1 }));
    // The callback sees the ordinary pieces too, in text order, not just the registered text. The
    // list must be checked here, because a later call with the same callback adds to it.
    EXPECT_EQ(offered, (std::vector<std::string>{ "a ", "tok", " b" }));
    // without a callback "tok" is an added token like any other
    EXPECT_EQ(encode(*t, "a tok b"), (Ids{ 0, 2, 6, 2, 1 }));
    // a callback that declines: the added token of the same length stands
    auto decline = [](const std::string &, Ids &) { return false; };
    EXPECT_EQ(encode(*t, "a tok b", decline), (Ids{ 0, 2, 6, 2, 1 }));

    // Without an added token, "tok" is merely a place to split for the callback. When there is no
    // callback, or it declines, the word is spelled out letter by letter as 3, 4, 5.
    json plain = bpe_doc({ "a", "b", " ", "t", "o", "k" }, {});
    auto p     = load(plain);
    p->add_special_token("tok");
    EXPECT_EQ(encode(*p, "a tok b"), (Ids{ 0, 2, 3, 4, 5, 2, 1 }));
    EXPECT_EQ(encode(*p, "a tok b", decline), (Ids{ 0, 2, 3, 4, 5, 2, 1 }));
    EXPECT_EQ(encode(*p, "tok", take), (Ids{ 99 }));
}

TEST(HFTokenizer, InvalidInput) {
    auto        t   = load(small_doc());
    // The list is filled beforehand to show that a failed encode empties it. The valid "ab" before
    // the bad byte must not leave its id behind either.
    Ids         ids = { 1, 2 };
    std::string error;
    EXPECT_FALSE(t->encode("ab\xFF", ids, nullptr, &error));
    EXPECT_EQ(error, "tokenizer.json: invalid UTF-8 input");
    EXPECT_TRUE(ids.empty());
    // the base's tokenize passes the failure on
    ids = { 1 };
    // C3 starts a two-byte character that never comes to its second byte, so a cut-off sequence is
    // refused just like an impossible byte.
    EXPECT_FALSE(t->tokenize("\xC3", ids, nullptr, true, 8, 0, false, &error));
    EXPECT_TRUE(ids.empty());

}

// The merge loop against its plain definition: while some neighbouring pair
// has a rule, merge the pair of smallest rank, the leftmost among equals.
// Random rule tables over four letters (with repeated rules, whose later
// rank counts) and random words.
TEST(HFTokenizer, MergeLoopEqualsPlainDefinition) {
    // The seed is fixed, and the numbers are taken with % from the engine, whose output the
    // standard defines. The same tables and words therefore come up on every run, and a failure
    // can be repeated.
    std::mt19937 rng(2077);
    for (int table = 0; table < 30; ++table) {
        std::vector<std::string>   tokens = { "a", "b", "c", "d" };
        std::vector<std::string>   rules;
        std::map<std::pair<std::string, std::string>, size_t> rank;
        for (int r = 0; r < 40; ++r) {
            // Sides are drawn from all tokens made so far, so later rules can build on the results
            // of earlier ones and chains of merges arise.
            const std::string left  = tokens[rng() % tokens.size()];
            const std::string right = tokens[rng() % tokens.size()];
            // Joined texts stay within six letters; a draw that would be longer is dropped, so a
            // table can have fewer than forty draws that count.
            if (left.size() + right.size() > 6) {
                continue;
            }
            // Different pairs can join into the same text, as "a" + "bc" and "ab" + "c" do. The
            // text is added once, so that its place in the list stays its one id.
            if (std::find(tokens.begin(), tokens.end(), left + right) == tokens.end()) {
                tokens.push_back(left + right);
            }
            // The size before the push is the index the rule is about to get. Writing over an
            // older entry makes the last repeat count, whether it comes from the branch below or
            // from drawing the same pair again.
            rank[{ left, right }] = rules.size();
            rules.push_back(left + " " + right);
            if (rng() % 8 == 0) {  // the same rule again, later
                rank[{ left, right }] = rules.size();
                rules.push_back(left + " " + right);
            }
        }
        auto t = load(bpe_doc(tokens, rules));
        for (int w = 0; w < 40; ++w) {
            std::string word;
            // Lengths run from 0 to 39, so the empty word is tested as well.
            for (size_t n = rng() % 40; n > 0; --n) {
                word += static_cast<char>('a' + rng() % 4);
            }
            std::vector<std::string> symbols;
            for (char ch : word) {
                symbols.push_back(std::string(1, ch));
            }
            for (;;) {
                // An index equal to the size means that no pair has a rule yet.
                size_t best = symbols.size(), best_rank = 0;
                // Adding 1 to the index, not taking 1 from the size, keeps the loop out of an
                // empty list, where the unsigned size would wrap around.
                for (size_t i = 0; i + 1 < symbols.size(); ++i) {
                    const auto it = rank.find({ symbols[i], symbols[i + 1] });
                    // The comparison is strict, so a later pair of equal rank does not replace an
                    // earlier one: the leftmost stays.
                    if (it != rank.end() && (best == symbols.size() || it->second < best_rank)) {
                        best      = i;
                        best_rank = it->second;
                    }
                }
                if (best == symbols.size()) {
                    break;
                }
                // The right-hand symbol is appended to the left one and then removed. The list
                // gets shorter by one every time, so the outer loop must end.
                symbols[best] += symbols[best + 1];
                symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
            }
            Ids expected;
            for (const std::string & sym : symbols) {
                // bpe_doc numbers tokens by position, so the position is the expected id. The
                // search always succeeds, because the four letters and the result of every rule
                // are in the list.
                expected.push_back(static_cast<int32_t>(std::find(tokens.begin(), tokens.end(), sym) - tokens.begin()));
            }
            SCOPED_TRACE("table " + std::to_string(table) + ", word " + word);
            EXPECT_EQ(encode(*t, word), expected);
        }
    }
}

TEST(HFTokenizer, EncodeLogsTheSplit) {
    auto                t = load(small_doc());
    // The capture starts after loading, so it holds only what encoding writes.
    dv_test::LogCapture cap;
    Ids                 ids;
    ASSERT_TRUE(t->encode("ab\nb", ids, nullptr, nullptr));  // "\n" has no id: dropped
    // Accepting every piece gives an id with no text in the vocabulary, which the log line has to
    // show in some other way.
    auto ninety_nine = [](const std::string &, Ids & out) {
        out.push_back(99);
        return true;
    };
    ASSERT_TRUE(t->encode("zz", ids, ninety_nine, nullptr));
    EXPECT_EQ(ids, Ids{ 99 });
    // With no place to return the error, the message still goes to the log. A refused text writes
    // no split line, so two debug lines are expected from three calls.
    ASSERT_FALSE(t->encode("\xFF", ids, nullptr, nullptr));
    // The newline in the prompt is logged as a backslash and an 'n', which keeps the message on
    // one line; the raw string holds those two characters. The dropped newline does not count
    // among the two tokens.
    EXPECT_EQ(cap.at(DV_LOG_DEBUG), (std::vector<std::string>{ R"(split prompt "ab\nb" to 2 tokens ["ab", "b", ])",
                                                                R"(split prompt "zz" to 1 tokens ["<id:99>", ])" }));
    EXPECT_EQ(cap.at(DV_LOG_ERROR), std::vector<std::string>{ "tokenizer.json: invalid UTF-8 input" });
}

}  // namespace test_hf_tokenizer
