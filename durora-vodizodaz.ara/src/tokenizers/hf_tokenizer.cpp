// Loading a tokenizer file into HFTokenizer's tables, decoding ids back to
// text and checking the ids against a text encoder's embedding rows.
//
// The loader reads the file in one pass over the document and refuses every
// feature it does not implement instead of ignoring it: a tokenizer that
// silently differs from the one the model was trained with would give wrong
// ids without any sign. The file is read only when it is a regular file, so
// a path naming a FIFO or a device cannot block or never end the load.
#include "tokenizers/hf_tokenizer_impl.h"

#include "core/log.h"
#include "core/util.h"
#include "tokenizers/bpe_tokenizer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <stdexcept>

namespace {

using json = nlohmann::json;

// A member read with a default: absent or null gives the default.
template <typename T> T member_or(const json & object, const char * key, T fallback) {
    // On a value that is not an object, find gives end(), so the default is returned there too.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return fallback;
    }
    // A member that is present with the wrong type throws here rather than falling back to the
    // default.
    return it->template get<T>();
}

// The whole file, refusing anything but a regular file before reading.
std::string read_regular_file(const std::string & path) {
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so the type check below
    // is reached.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    tokenizer_require(fd >= 0, "cannot open " + path);
    struct stat st {};
    // The check is made on the open descriptor, not the path, so the file tested is the file read.
    // The descriptor is closed by hand before each refusal because nothing else owns it.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        tokenizer_require(false, "cannot open " + path);
    }
    std::string data;
    data.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    for (;;) {
        // The buffer must have room before each read: a read of zero bytes returns 0 and would
        // pass for the end of the file. A 10-byte file is read, grown to 65546, read again for the
        // 0 that ends the loop, then cut back to 10.
        if (done == data.size()) {
            data.resize(data.size() + 65536);  // the file may have grown
        }
        const ssize_t n = ::read(fd, &data[done], data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            tokenizer_require(false, "cannot open " + path);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    data.resize(done);
    return data;
}

}  // namespace

int32_t tokenizer_id(const json & value) {
    tokenizer_require(value.is_number_integer(), "token ID must be an integer");
    bool in_range = false;
    // The parser stores non-negative integers as unsigned. They are compared in that type because
    // a value above the int64 range would change when read as signed. 2147483647 passes,
    // 2147483648 and -1 do not. Refusing negatives keeps -1 free as the "no token" mark of lookup
    // and the tries.
    if (value.is_number_unsigned()) {
        in_range = value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    } else {
        const int64_t v = value.get<int64_t>();
        in_range        = v >= 0 && v <= std::numeric_limits<int32_t>::max();
    }
    tokenizer_require(in_range, "token ID outside int32 range");
    return static_cast<int32_t>(value.get<int64_t>());
}

// Node 0 is the root and exists from the start, so add and match can index it without a check.
HFTokenizer::Impl::Trie::Trie() : nodes(1) {}

// Walks the bytes of the text from the root, adding the nodes that are missing, and puts the id on
// the last one. Adding the same text again replaces its id.
void HFTokenizer::Impl::Trie::add(const std::string & text, int32_t id) {
    uint32_t node = 0;
    for (unsigned char b : text) {
        const auto it = nodes[node].children.find(b);
        if (it != nodes[node].children.end()) {
            node = it->second;
            continue;
        }
        // Nodes are named by index because growing the vector may move them. The child's index is
        // the size before the growth, and the link is stored before emplace_back can invalidate
        // the parent.
        const uint32_t child = static_cast<uint32_t>(nodes.size());
        nodes[node].children.emplace(b, child);
        nodes.emplace_back();
        node = child;
    }
    nodes[node].id = id;
}

// Longest match starting at `start`, as the end position (exclusive) and the id; { start, -1 }
// when nothing matches. With "ab" as 5 and "abcd" as 7, the text "abcx" from 0 walks to "abc",
// fails on "x" and returns { 2, 5 }.
std::pair<size_t, int32_t> HFTokenizer::Impl::Trie::match(const std::string & text, size_t start) const {
    std::pair<size_t, int32_t> best{ start, -1 };
    uint32_t                   node = 0;
    for (size_t i = start; i < text.size(); ++i) {
        const auto & children = nodes[node].children;
        if (children.empty()) {
            break;
        }
        const auto it = children.find(static_cast<uint8_t>(text[i]));
        if (it == children.end()) {
            break;
        }
        node = it->second;
        if (nodes[node].id != -1) {
            best = { i + 1, nodes[node].id };
        }
    }
    return best;
}

// The byte table of the byte-level BPE tokenizers, in UTF-8.
HFTokenizer::Impl::Impl() {
    // Stored by byte value, since the pairs do not come in byte order. A space (32) is among the
    // remapped bytes and becomes U+0120. Each string holds one code point, so its first element is
    // the whole key of the reverse table.
    for (const auto & [byte, character] : BPETokenizer::bytes_to_unicode()) {
        byte_encoder[static_cast<size_t>(byte)] = utf32_to_utf8(character);
        byte_decoder.emplace(static_cast<int32_t>(character.at(0)), static_cast<uint8_t>(byte));
    }
}

int32_t HFTokenizer::Impl::lookup(const std::string & text) const {
    // Added tokens are searched before the vocabulary. The result is -1 when neither has the text.
    auto it = added.find(text);
    if (it != added.end()) {
        return it->second;
    }
    it = vocab.find(text);
    return it != vocab.end() ? it->second : -1;
}

// Keeps text and id one to one across both tables: an id may not get a second text, nor a text a
// second id. Repeating a known pair is accepted, which lets added_tokens list an entry the
// vocabulary already has.
void HFTokenizer::Impl::add_token(const std::string & text, int32_t id, bool into_added) {
    const auto known = id_to_token.find(id);
    tokenizer_require(known == id_to_token.end() || known->second == text, "conflicting token ID " + std::to_string(id));
    const int32_t existing = lookup(text);
    tokenizer_require(existing == -1 || existing == id, "conflicting ID for token " + text);
    id_to_token[id] = text;
    (into_added ? added : vocab)[text] = id;
}

HFTokenizer::HFTokenizer(const std::string & path) : impl(std::make_unique<Impl>()) {
    Impl &     im  = *impl;
    const json doc = json::parse(read_regular_file(path));

    tokenizer_require(member_or<std::string>(doc, "version", "1.0") == "1.0", "unsupported version");
    tokenizer_require(!doc.contains("padding") || doc.at("padding").is_null(),
                      "JSON padding is unsupported; padding is controlled by the text encoder");
    tokenizer_require(!doc.contains("truncation") || doc.at("truncation").is_null(),
                      "JSON truncation is unsupported; truncation is controlled by the text encoder");

    const json & model = doc.at("model");
    tokenizer_require(model.at("type").get<std::string>() == "BPE", "only BPE models are supported");
    tokenizer_require(member_or<double>(model, "dropout", 0.0) == 0.0, "BPE dropout is unsupported");
    tokenizer_require(member_or<std::string>(model, "continuing_subword_prefix", "").empty(),
                      "nonempty continuing_subword_prefix is unsupported");
    im.word_suffix   = member_or<std::string>(model, "end_of_word_suffix", "");
    im.fuse_unk      = member_or<bool>(model, "fuse_unk", false);
    im.byte_fallback = member_or<bool>(model, "byte_fallback", false);
    im.ignore_merges = member_or<bool>(model, "ignore_merges", false);

    const json & vocab = model.at("vocab");
    tokenizer_require(vocab.is_object(), "BPE vocab must be an object");
    im.vocab.reserve(vocab.size());
    im.id_to_token.reserve(vocab.size());
    // The vocabulary goes in first because the unknown token, the merges and the added tokens are
    // all resolved by lookup.
    for (auto it = vocab.begin(); it != vocab.end(); ++it) {
        im.add_token(it.key(), tokenizer_id(it.value()), false);
    }

    if (model.contains("unk_token") && !model.at("unk_token").is_null()) {
        unk_token = model.at("unk_token").get<std::string>();
        // The added tokens are not loaded yet, so the unknown token must come from the vocabulary
        // itself.
        im.unk_id = im.lookup(unk_token);
        tokenizer_require(im.unk_id != -1, "unk_token is absent from vocab");
    }
    unk_token_id = im.unk_id;

    const json & merges = model.at("merges");
    tokenizer_require(merges.is_array(), "BPE merges must be an array");
    im.merges.reserve(merges.size());
    std::string left, right;
    for (size_t rank = 0; rank < merges.size(); ++rank) {
        const json & rule = merges[rank];
        if (rule.is_array() && rule.size() == 2) {
            left  = rule[0].get<std::string>();
            right = rule[1].get<std::string>();
        } else if (rule.is_string()) {
            const std::string & s     = rule.get_ref<const std::string &>();
            const size_t        space = s.find(' ');
            // The string form splits at its one space, so a rule such as "a b c" is ambiguous and
            // refused. The array form can hold tokens that contain spaces.
            tokenizer_require(space != std::string::npos && s.find(' ', space + 1) == std::string::npos,
                              "invalid legacy BPE merge");
            left  = s.substr(0, space);
            right = s.substr(space + 1);
        } else {
            tokenizer_require(false, "BPE merge must contain two tokens");
        }
        // Rules are kept as ids: the pair (l, r) maps to its rank and to the id of the joined
        // text, so "t" and "h" need "th" as a token too. The rank is the place in the array, and a
        // repeated pair keeps its last rank.
        const int32_t l = im.lookup(left), r = im.lookup(right), m = im.lookup(left + right);
        tokenizer_require(l != -1 && r != -1 && m != -1, "BPE merge references a missing vocab token");
        im.merges[Impl::merge_key(l, r)] = { rank, m };
    }

    // Must precede the added tokens, whose texts are run through these normalizers below.
    im.parse_steps(member_or<json>(doc, "normalizer", nullptr), "normalizer", im.normalizers, 0);
    im.parse_steps(member_or<json>(doc, "pre_tokenizer", nullptr), "pre_tokenizer", im.pre_tokenizers, 0);
    im.parse_steps(member_or<json>(doc, "decoder", nullptr), "decoder", im.decoders, 0);
    im.has_decoder = doc.contains("decoder") && !doc.at("decoder").is_null();

    // The id expected for the next added token that is not yet known. With 1000 vocabulary entries
    // the first such token must be 1000, the next 1001; tokens already known do not advance the
    // count.
    int64_t next_id = static_cast<int64_t>(im.vocab.size());
    for (const json & token : member_or<json>(doc, "added_tokens", json::array())) {
        for (const char * flag : { "single_word", "lstrip", "rstrip" }) {
            tokenizer_require(!member_or<bool>(token, flag, false),
                              std::string("added_tokens.") + flag + "=true is unsupported");
        }
        const std::string content = token.at("content").get<std::string>();
        tokenizer_require(!content.empty(), "empty added token is unsupported");
        const int32_t id = tokenizer_id(token.at("id"));
        if (im.lookup(content) == -1) {
            tokenizer_require(id == next_id,
                              "nonconsecutive added token IDs would be reassigned by Hugging Face tokenizers");
            ++next_id;
        }
        im.add_token(content, id, true);
        // Recorded twice: the text in special_tokens, and the id in special_ids, which decode uses
        // to drop the token.
        if (member_or<bool>(token, "special", false)) {
            special_tokens.push_back(content);
            im.special_ids.insert(id);
        }
        // A normalized token enters its trie as the normalizers leave it, so with a lower-casing
        // normalizer "<A>" is stored as "<a>". The others are stored as written in a separate
        // trie. Vocabulary and id tables keep the original text in both cases.
        const bool  normalized = member_or<bool>(token, "normalized", true);
        std::string trie_text  = content;
        if (normalized) {
            std::string error;
            if (!im.normalize(content, trie_text, &error)) {
                throw std::runtime_error(error);
            }
        }
        // An empty text would put the id on the root, which match never reports.
        tokenizer_require(!trie_text.empty(), "added token normalizes to an empty string");
        (normalized ? im.normalized_trie : im.raw_trie).add(trie_text, id);
    }

    int32_t prefix = -1, suffix = -1;
    const json post = member_or<json>(doc, "post_processor", nullptr);
    if (!post.is_null()) {
        // Takes a [text, id] pair and returns the id if the tables agree with it. It has to run
        // after the added tokens are loaded, since the text may be one of them. An unknown text
        // looks up as -1, which no valid id equals.
        auto check_pair = [&im](const json & pair) {
            tokenizer_require(pair.is_array() && pair.size() == 2, "invalid postprocessor special token");
            const int32_t id = tokenizer_id(pair[1]);
            tokenizer_require(id == im.lookup(pair[0].get<std::string>()), "postprocessor token/ID does not match vocab");
            return id;
        };
        const std::string type = post.at("type").get<std::string>();
        if (type == "RobertaProcessing") {
            prefix = check_pair(post.at("cls"));
            suffix = check_pair(post.at("sep"));
        } else if (type == "TemplateProcessing") {
            // Items before sequence A fill the prefix and items after it the suffix: start, A, end
            // gives one of each. The flag therefore both selects the slot and detects a missing or
            // repeated sequence.
            bool seen_sequence = false;
            for (const json & item : post.at("single")) {
                if (item.is_object() && item.contains("Sequence")) {
                    tokenizer_require(!seen_sequence && item.at("Sequence").at("id").get<std::string>() == "A",
                                      "single template must contain exactly one sequence A");
                    seen_sequence = true;
                    continue;
                }
                const std::string name  = item.at("SpecialToken").at("id").get<std::string>();
                const json &      entry = post.at("special_tokens").at(name);
                const json &      ids   = entry.at("ids");
                const json &      texts = entry.at("tokens");
                tokenizer_require(ids.size() == 1 && texts.size() == 1,
                                  "multi-ID template special tokens are unsupported");
                const int32_t id   = check_pair(json::array({ texts[0], ids[0] }));
                int32_t &     slot = seen_sequence ? suffix : prefix;
                // Each slot holds one id, so a second token on the same side is refused instead of
                // replacing the first.
                tokenizer_require(slot == -1, "single template supports at most one prefix and one suffix token");
                slot = id;
            }
            tokenizer_require(seen_sequence, "single template has no sequence A");
        } else if (type != "ByteLevel") {
            tokenizer_require(false, "unsupported post_processor: " + type);
        }
    }

    // -1 means the token is absent: its add flag is then false, and decode_token gives an empty
    // text because negative ids are never stored.
    bos_token_id  = prefix;
    eos_token_id  = suffix;
    add_bos_token = prefix >= 0;
    add_eos_token = suffix >= 0;
    bos_token     = decode_token(prefix);
    eos_token     = decode_token(suffix);
    // Id 0 on the right is a default that set_padding can replace.
    pad_token_id  = 0;
    pad_token     = decode_token(0);
    pad_left      = false;
}

HFTokenizer::~HFTokenizer() = default;

// An unknown id gives an empty string here, whereas BPETokenizer::decode_token throws.
std::string HFTokenizer::decode_token(int32_t id) const {
    const auto it = impl->id_to_token.find(id);
    return it != impl->id_to_token.end() ? it->second : std::string();
}

int32_t HFTokenizer::token_to_id(const std::string & text) const {
    return impl->lookup(text);
}

void HFTokenizer::add_special_token(const std::string & text) {
    Tokenizer::add_special_token(text);
    // The base class is given the text in either case; an empty one is kept out of
    // callback_tokens.
    if (!text.empty()) {
        impl->callback_tokens.push_back(text);
    }
}

// Accepts an id without checking it, and an unknown one leaves pad_token empty. The range is
// tested in validate_vocab_size, so the padding should be set before that call.
void HFTokenizer::set_padding(int32_t id, bool left) {
    pad_token_id = id;
    pad_token    = decode_token(id);
    pad_left     = left;
}

void HFTokenizer::validate_vocab_size(int64_t rows) const {
    tokenizer_require(rows > 0, "text encoder has no token embedding rows");
    for (const auto & entry : impl->id_to_token) {
        // Ids index rows from 0, so with 1000 rows the highest allowed id is 999. Stored ids are
        // known to be non-negative; the padding id below is not and is tested at both ends.
        tokenizer_require(entry.first < rows, "token ID " + std::to_string(entry.first) +
                                                  " exceeds text encoder vocabulary (" + std::to_string(rows) + ")");
    }
    tokenizer_require(pad_token_id >= 0 && pad_token_id < rows, "padding ID exceeds text encoder vocabulary");
}

// Turns ids into text in three steps: collect the token texts, run the decoders over the whole
// list, join what is left. Special ids and ids without a token are skipped silently. If a decoder
// fails, the result is false and the text stays empty, as nothing is appended before that point.
bool HFTokenizer::decode(const std::vector<int32_t> & ids, std::string & text, std::string * error) const {
    text.clear();
    if (error) {
        error->clear();
    }
    std::vector<std::string> tokens;
    tokens.reserve(ids.size());
    for (int32_t id : ids) {
        if (impl->special_ids.count(id) != 0) {
            continue;
        }
        const auto it = impl->id_to_token.find(id);
        if (it != impl->id_to_token.end()) {
            tokens.push_back(it->second);
        }
    }
    if (!impl->apply_decoders(tokens, error)) {
        return false;
    }
    for (size_t i = 0; i < tokens.size(); ++i) {
        // Without a decoder the tokens are separated by single spaces, "a" and "b" giving "a b".
        // With one, spacing is the decoder's work and the pieces are joined directly.
        if (i > 0 && !impl->has_decoder) {
            text += ' ';
        }
        text += tokens[i];
    }
    return true;
}
