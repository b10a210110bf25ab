// Vocabulary loading, the special-token rules, the tokenize and detokenize
// fronts, the queries and the public C functions.
//
// The load fills the record once from the "tokenizer." metadata and the
// record never changes afterwards. Tokenizing cuts the input at special
// tokens (longest texts first) into a list of raw-text and token fragments
// and hands each raw stretch to the session of the vocabulary's family.
// The public C functions are the boundary to callers outside: they check ids
// and let no exception through.
#include "rodiv-vocab-impl.h"

#include "rodiv-arch.h"
#include "rodiv-impl.h"
#include "rodiv-model-loader.h"
#include "rodiv-vocab-tables.h"
#include "unicode.h"

#include "dade.h"
#include "gguf.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string_view>

namespace {

// Dummy tokens of a model without vocabulary, and the tokens of a file, are
// bounded before anything is allocated (the largest vocabularies in use hold
// a few hundred thousand).
constexpr uint32_t k_max_dummy_tokens = 1u << 24;
// This count is 16,777,216, so once load has compared the file's token count with it, narrowing
// that count to 32 bits loses nothing and each id fits in a rodiv_token.
constexpr uint32_t k_max_tokens       = 1u << 24;

// Tokens with one of these bits enter the special-token cache in load and are cut out of the text
// before a session sees it. In the SPM, WPM, UGM and BPE families they are also rendered verbatim,
// without unescaping or byte decoding.
constexpr int k_attr_special = RODIV_TOKEN_ATTR_UNKNOWN | RODIV_TOKEN_ATTR_CONTROL | RODIV_TOKEN_ATTR_USER_DEFINED;

// Texts with the full-width bar U+FF5C and the escaped space U+2581.
const char * const k_fw_end_of_sentence = "<\xEF\xBD\x9C" "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>";
// The literals are split because a \x escape swallows each hexadecimal digit that follows it: f, b
// and e are such digits, so an unsplit \x9Cfim would run into the word. The h of hole is not one,
// so that literal needs no second split.
const char * const k_fw_fim_begin       = "<\xEF\xBD\x9C" "fim\xE2\x96\x81" "begin\xEF\xBD\x9C>";
const char * const k_fw_fim_hole        = "<\xEF\xBD\x9C" "fim\xE2\x96\x81hole\xEF\xBD\x9C>";
const char * const k_fw_fim_end         = "<\xEF\xBD\x9C" "fim\xE2\x96\x81" "end\xEF\xBD\x9C>";

// Translates the type number stored in the file into one attribute bit. A number outside 1 to 6
// gives UNDEFINED instead of failing the load.
rodiv_token_attr attr_of_type(int32_t t) {
    switch (t) {
        case 1: return RODIV_TOKEN_ATTR_NORMAL;
        case 2: return RODIV_TOKEN_ATTR_UNKNOWN;
        case 3: return RODIV_TOKEN_ATTR_CONTROL;
        case 4: return RODIV_TOKEN_ATTR_USER_DEFINED;
        case 5: return RODIV_TOKEN_ATTR_UNUSED;
        case 6: return RODIV_TOKEN_ATTR_BYTE;
        default: return RODIV_TOKEN_ATTR_UNDEFINED;
    }
}

// Tests single bytes for the six ASCII spaces and does not depend on the locale. A space encoded
// in several UTF-8 bytes, such as U+00A0, does not count, so LSTRIP and RSTRIP leave it in the
// text.
bool is_space_byte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The size test must come first: with a suffix longer than the text, the unsigned subtraction
// would wrap to a huge position.
bool ends_with(const std::string & s, const std::string & suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Copies a piece, first dropping up to lstrip leading spaces; minus the size
// when it does not fit.
int32_t copy_piece(const char * piece, size_t size, char * buf, int32_t length, int32_t lstrip) {
    // Only the plain space counts here, not tabs or newlines, and at most lstrip of them go: with
    // lstrip 1, two leading spaces become one.
    for (int32_t i = 0; i < lstrip && size > 0 && *piece == ' '; ++i) {
        piece++;
        size--;
    }
    // Below this limit both the size and its negative fit in int32_t, which the two return values
    // rely on.
    if (size >= size_t(INT32_MAX)) {
        DADE_ABORT("invalid token size: %zu exceeds int32_t limit", size);
    }
    // Nothing is written when the piece does not fit. The negative result gives the size after
    // stripping: a 5-byte piece and a length of 3 return -5. Comparing in 64 bits keeps a negative
    // length from turning into a huge unsigned one.
    if (int64_t(length) < int64_t(size)) {
        return -int32_t(size);
    }
    // memcpy may not be given a null pointer even for zero bytes, so an empty piece skips it and
    // the caller may pass no buffer at all.
    if (size > 0) {
        memcpy(buf, piece, size);
    }
    return int32_t(size);
}

using fragment = fragment_buffer_variant;

} // namespace

// The fragment keeps a pointer to text, not a copy, so the string must outlive the fragment; a
// temporary would leave it dangling. Empty stretches are not representable, and callers must skip
// them, since a length below 1 ends the process.
fragment_buffer_variant fragment_buffer_variant::raw(const std::string & text, int64_t offset, int64_t length) {
    if (!(offset >= 0)) DADE_ABORT("_offset >= 0");
    if (!(length >= 1)) DADE_ABORT("_length >= 1");
    if (!(offset + length <= int64_t(text.size()))) DADE_ABORT("offset + length <= raw_text.length()");
    return { false, RODIV_TOKEN_NULL, &text, offset, length };
}

// ---------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------

void rodiv_escape_whitespace(std::string & text) { replace_all(text, " ", k_escaped_space); }

void rodiv_unescape_whitespace(std::string & word) { replace_all(word, k_escaped_space, " "); }

// Turns the text of a byte-level BPE token back into raw bytes, one byte per code point. A code
// point that stands for no byte becomes a visible marker instead of an error: it holds the
// hexadecimal UTF-8 bytes of that code point and then the whole token text. For U+4E2D alone, if
// it has no byte, the result is [UNK_BYTE_0xe4b8ad, the character itself and a closing bracket.
std::string rodiv_decode_text(const std::string & text) {
    std::string decoded;
    for (uint32_t cpt : unicode_cpts_from_utf8(text)) {
        try {
            decoded += char(unicode_cpt_to_byte(cpt));
        } catch (const std::out_of_range &) {
            decoded += "[UNK_BYTE_0x";
            for (char c : unicode_cpt_to_utf8(cpt)) {
                // The step through uint8_t matters where char is signed: the byte E4 would
                // otherwise be widened to ffffffe4 and print as eight digits.
                decoded += format("%02x", unsigned(uint8_t(c)));
            }
            decoded += text + "]";
        }
    }
    return decoded;
}

// ---------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------

bool rodiv_vocab::impl::load_bpe_ranks(const gguf_context * ctx, const LLM_KV & kv) {
    // Returns false only when the key is absent, so that load can decide whether the model may do
    // without merges; a key of the wrong type throws instead. The rank of a merge is its position
    // in the file's list.
    const std::string key = kv(LLM_KV_TOKENIZER_MERGES);
    const int64_t     k   = gguf_find_key(ctx, key.c_str());
    if (k < 0) {
        return false;
    }
    if (gguf_get_kv_type(ctx, k) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, k) != GGUF_TYPE_STRING) {
        throw std::runtime_error(format("invalid gguf type for %s", key.c_str()));
    }
    const size_t n = gguf_get_arr_n(ctx, k);
    bpe_ranks.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const std::string word = gguf_get_arr_str(ctx, k, i);
        std::string       first;
        std::string       second;
        // The search starts at index 1 so that a left half beginning with a space stays whole: " a
        // b" splits into " a" and "b". An entry with no separator is stored as a pair of empty
        // strings, which build_bpe_joins skips.
        const size_t      pos = word.empty() ? std::string::npos : word.find(' ', 1);
        if (pos != std::string::npos) {
            first  = word.substr(0, pos);
            second = word.substr(pos + 1);
        }
        // emplace keeps the entry that is already there, so a repeated merge keeps its first,
        // lower rank. The index still moves on, so later merges keep the rank of their place in
        // the file and gaps can appear between ranks.
        bpe_ranks.emplace(std::make_pair(std::move(first), std::move(second)), int(i));
    }
    return true;
}

// Builds what the family needs for tokenizing. The token table, the text map, the merges and
// pre_type must be complete before this runs, because the tries, tables and tokenizers are derived
// from them and are not updated afterwards. load calls it ahead of the newline lookup, which
// already tokenizes for the families other than SPM.
void rodiv_vocab::impl::init_tokenizer(enum rodiv_vocab_type t) {
    RODIV_LOG_DEBUG("%s: initializing tokenizer for type %d\n", "init_tokenizer", int(t));
    switch (t) {
        case RODIV_VOCAB_TYPE_SPM:
            tokenizer = std::make_unique<llm_tokenizer>();
            // Byte fallbacks are frequent; their tokens are looked up once.
            {
                // byte_to_token answers from byte_tokens whenever that table is not empty. It is
                // therefore emptied first and filled through a local copy: filling it in place
                // would make each lookup read the marker k_no_byte_token and throw, leaving no
                // byte with a token.
                byte_tokens.clear();
                std::vector<rodiv_token> table(256, k_no_byte_token);
                for (int b = 0; b < 256; ++b) {
                    try {
                        // A byte the vocabulary lacks keeps k_no_byte_token. The failure is only
                        // postponed: byte_to_token throws the same std::out_of_range when that
                        // byte is asked for later.
                        table[size_t(b)] = byte_to_token(uint8_t(b));
                    } catch (const std::out_of_range &) {
                    }
                }
                byte_tokens = std::move(table);
            }
            // Takes the byte table as input, so it has to come after the table is installed.
            spm.build(id_to_token, byte_tokens);
            break;
        case RODIV_VOCAB_TYPE_TEST:
            tokenizer = std::make_unique<llm_tokenizer>();
            break;
        case RODIV_VOCAB_TYPE_BPE:
            tokenizer = std::make_unique<llm_tokenizer_bpe>(vocab);
            build_bpe_joins();
            break;
        case RODIV_VOCAB_TYPE_WPM:
            tokenizer = std::make_unique<llm_tokenizer>();
            // insert only adds, so starting from a new trie keeps entries of an earlier call from
            // surviving. In the loop below, t is a vocabulary entry and hides the type parameter
            // of the same name.
            wpm_trie  = naive_trie();
            for (const auto & t : token_to_id) {
                wpm_trie.insert(t.first, t.second);
            }
            break;
        case RODIV_VOCAB_TYPE_UGM:
            tokenizer = std::make_unique<llm_tokenizer_ugm>(vocab, precompiled_charsmap);
            break;
        case RODIV_VOCAB_TYPE_RWKV:
            tokenizer = std::make_unique<llm_tokenizer_rwkv>(vocab);
            break;
        case RODIV_VOCAB_TYPE_PLAMO2:
        case RODIV_VOCAB_TYPE_PLAMO3: {
            // The concrete pointer is kept until build has run and only then handed over. If build
            // throws, tokenizer still holds its former value rather than a half-built object.
            auto plamo = std::make_unique<llm_tokenizer_plamo2>(t == RODIV_VOCAB_TYPE_PLAMO3);
            plamo->build(vocab);
            tokenizer = std::move(plamo);
            break;
        }
        default:
            DADE_ABORT("fatal error");
    }
}

// Collects the pair of characters that meet at the seam of each merge: "ab" with "cd" gives b and
// c. tokenize passes the finished set to the BPE sessions. Pairs with an empty half have no seam
// and are skipped.
void rodiv_vocab::impl::build_bpe_joins() {
    // A character is cut by the length its lead byte gives, as the session
    // cuts words; the last one of a text is what that cutting leaves last.
    const auto char_len = [](std::string_view t, size_t at) {
        // The minimum keeps a truncated character inside the text: a lead byte that announces
        // three bytes with only two left counts as two. Without it, the lengths passed on would
        // reach past the end of the string.
        return std::min(unicode_len_utf8(t[at]), t.size() - at);
    };
    std::vector<uint64_t> keys;
    keys.reserve(bpe_ranks.size());
    for (const auto & merge : bpe_ranks) {
        const std::string_view left(merge.first.first), right(merge.first.second);
        if (left.empty() || right.empty()) {
            continue;
        }
        size_t last = 0;
        // The last character is found by walking from the front, since its start depends on how
        // the bytes before it were cut. For the bytes 61 C3 A9, at takes the values 0 and 1, so
        // last is 1 and the final character is two bytes long.
        for (size_t at = 0; at < left.size(); at += char_len(left, at)) {
            last = at;
        }
        keys.push_back(spm_junction(left.data() + last, left.size() - last, right.data(), char_len(right, 0)));
    }
    bpe_joins.build(std::move(keys));
}

// A missing text throws std::out_of_range and does not return a null id. init_tokenizer catches
// exactly this type while it fills the byte table, so another exception type would escape there
// and end the load.
rodiv_token rodiv_vocab::impl::id_of_text(std::string_view text) const {
    const auto it = token_to_id.find(text);
    if (it == token_to_id.end()) {
        throw std::out_of_range("unordered_map::at: key not found");
    }
    return it->second;
}

// Sets or clears the given bits and leaves the other attributes of the token alone. A text that is
// not in the vocabulary throws through id_of_text, which is why the mask-token rules test
// token_to_id first.
void rodiv_vocab::impl::set_token_attr(const std::string & text, int bits, bool value) {
    const rodiv_token id = id_of_text(text);
    int a = id_to_token.at(id).attr;
    a = value ? (a | bits) : (a & ~bits);
    id_to_token[id].attr = rodiv_token_attr(a);
}

// The steps depend on their order. Defaults of the kind are set before keys of the file may
// replace them, the token table is filled before the tokenizer is built, and the special ids are
// read before load_special_tokens completes them and changes attributes. The cache, the pieces and
// the trie come last because they are computed from those attributes. Refused files throw, which
// leaves the record partly filled, so it must not be used after an exception.
void rodiv_vocab::impl::load(rodiv_model_loader & ml, const LLM_KV & kv) {
    const gguf_context * ctx = ml.metadata;

    // 1. names
    ml.get_key(kv(LLM_KV_TOKENIZER_MODEL), tokenizer_model);
    ml.get_key(kv(LLM_KV_TOKENIZER_PRE), tokenizer_pre, false);
    ml.get_key(kv(LLM_KV_TOKENIZER_TOKEN_TYPE_COUNT), n_token_types, false);

    // 2. kind and default ids
    const vocab_model_row * row = vocab_model_row_for(tokenizer_model);
    if (row == nullptr) {
        throw std::runtime_error(format("unknown tokenizer: '%s'", tokenizer_model.c_str()));
    }
    type = row->type;
    if (type != RODIV_VOCAB_TYPE_NONE) {
        special_bos_id  = row->bos;
        special_eos_id  = row->eos;
        special_unk_id  = row->unk;
        special_sep_id  = row->sep;
        special_pad_id  = row->pad;
        special_mask_id = row->mask;
    }
    if (tokenizer_model == "bert") {
        add_sep = true;
    }
    // Replaces whatever pre-tokenizer name the file gave, and has to do so before step 5 looks the
    // name up in the table.
    if (tokenizer_model == "gemma4") {
        tokenizer_pre = "gemma4";
    }
    // The merges are read only for kinds whose row asks for them. If the key is absent the load
    // stops, except for the kimi-k2 pre-tokenizer, which goes on with an empty bpe_ranks.
    if (row->merges && !load_bpe_ranks(ctx, kv)) {
        if (tokenizer_model != "gemma4" && tokenizer_pre == "kimi-k2") {
            RODIV_LOG_INFO("%s: Kimi-K2 tokenizer detected, skipping BPE merges\n", "load");
        } else {
            throw std::runtime_error("cannot find tokenizer merges in model file\n");
        }
    }

    // 3. character map
    if (tokenizer_model == "t5") {
        const std::string key = kv(LLM_KV_TOKENIZER_PRECOMPILED_CHARSMAP);
        const int64_t     k   = gguf_find_key(ctx, key.c_str());
        if (k >= 0) {
            // Signed and unsigned byte arrays are both accepted, as the data is copied byte for
            // byte and the sign plays no part.
            const bool ok = gguf_get_kv_type(ctx, k) == GGUF_TYPE_ARRAY &&
                            (gguf_get_arr_type(ctx, k) == GGUF_TYPE_UINT8 || gguf_get_arr_type(ctx, k) == GGUF_TYPE_INT8);
            if (!ok) {
                throw std::runtime_error(format("invalid gguf type for %s", key.c_str()));
            }
            const size_t n    = gguf_get_arr_n(ctx, k);
            const char * data = static_cast<const char *>(gguf_get_arr_data(ctx, k));
            precompiled_charsmap.assign(data, data + n);
            // The first four bytes hold the blob size and are read just below, so a shorter array
            // must be refused before that.
            if (n < 4) {
                throw std::runtime_error("precompiled_charsmap too small for xcda_blob_size header!");
            }
            uint32_t xcda_blob_size = 0;
            // The size is stored with its lowest byte first and assembled from the top byte down,
            // which gives the same value on hosts of either byte order. The bytes 00 01 00 00 give
            // 256. The cast to uint8_t keeps a negative char from setting the upper bits.
            for (int i = 3; i >= 0; --i) {
                xcda_blob_size = (xcda_blob_size << 8) | uint8_t(data[i]);
            }
            // In 64 bits: a header near 2^32 must not wrap past the check.
            if (uint64_t(xcda_blob_size) + 4 >= uint64_t(n)) {
                // The header, the blob and at least one byte after it must be present: a blob size
                // of 10 needs an array of 15 bytes or more.
                throw std::runtime_error("Index out of array bounds in precompiled charsmap!");
            }
        }
    }

    // 4. no vocabulary
    if (type == RODIV_VOCAB_TYPE_NONE) {
        // A model without vocabulary ends here with null ids, no text map and no tokenizer.
        // tokenize then throws and detokenize returns 0, so both test the type before they look at
        // the tokenizer.
        special_bos_id = special_eos_id = special_unk_id = special_sep_id = RODIV_TOKEN_NULL;
        special_pad_id = special_mask_id = newline_id = RODIV_TOKEN_NULL;
        uint32_t n_vocab = 0;
        if (ml.get_key(kv(LLM_KV_VOCAB_SIZE), n_vocab, false)) {
            if (n_vocab > k_max_dummy_tokens) {
                throw std::runtime_error(format("vocab_size %u of a model without vocabulary is above the limit of %u",
                                                n_vocab, k_max_dummy_tokens));
            }
            RODIV_LOG_WARN("%s: adding %u dummy tokens\n", "load", n_vocab);
            // The dummy entries have no text and exist so that n_tokens reports the size the file
            // gives. They are the reason why valid_id tests the type as well as the range.
            id_to_token.resize(n_vocab, { "", 0.0f, RODIV_TOKEN_ATTR_UNDEFINED });
        }
        return;
    }

    // 5. flag defaults of the kind
    switch (type) {
        // The values set in this switch are defaults: steps 6 and 14 let the file replace the
        // space prefix, the cleaning and the add flags. A field that a case does not mention keeps
        // the value it was initialised with.
        case RODIV_VOCAB_TYPE_SPM:
            add_space_prefix = true;
            add_bos          = true;
            add_eos          = false;
            clean_spaces     = false;
            break;
        case RODIV_VOCAB_TYPE_BPE: {
            add_space_prefix   = false;
            clean_spaces       = true;
            escape_whitespaces = false;
            if (tokenizer_pre.empty()) {
                RODIV_LOG_WARN("%s: missing pre-tokenizer type, using: 'default'\n", "load");
                RODIV_LOG_WARN("%s:                                             \n", "load");
                RODIV_LOG_WARN("%s: ************************************        \n", "load");
                RODIV_LOG_WARN("%s: GENERATION QUALITY WILL BE DEGRADED!        \n", "load");
                RODIV_LOG_WARN("%s: CONSIDER REGENERATING THE MODEL             \n", "load");
                RODIV_LOG_WARN("%s: ************************************        \n", "load");
                RODIV_LOG_WARN("%s:                                             \n", "load");
                pre_type = 0;
            } else {
                vocab_pre_result pre;
                if (!vocab_pre_apply(tokenizer_pre, pre)) {
                    throw std::runtime_error(format("unknown pre-tokenizer type: '%s'", tokenizer_pre.c_str()));
                }
                pre_type = pre.type;
                // Each flag works in one direction, and an unset one leaves the value from above.
                // A pre-tokenizer can therefore turn cleaning off but not on. What it does to the
                // start id, the add flags and the lowercase option can still be replaced by keys
                // in steps 13 to 15.
                if (pre.no_clean) clean_spaces = false;
                if (pre.ignore_merges) ignore_merges = true;
                if (pre.add_bos) add_bos = true;
                if (pre.add_sep) add_sep = true;
                if (pre.escape) escape_whitespaces = true;
                if (pre.no_bos_id) special_bos_id = RODIV_TOKEN_NULL;
                if (pre.no_lowercase) normalizer.lowercase = false;
            }
            break;
        }
        case RODIV_VOCAB_TYPE_WPM:
            add_space_prefix = false;
            add_bos          = true;
            add_eos          = false;
            add_sep          = true;
            clean_spaces     = true;
            break;
        case RODIV_VOCAB_TYPE_UGM:
            add_bos = false;
            add_eos = true;
            break;
        case RODIV_VOCAB_TYPE_RWKV:
            add_space_prefix = false;
            add_bos          = false;
            add_eos          = false;
            clean_spaces     = false;
            break;
        default:
            break;
    }
    if (type != RODIV_VOCAB_TYPE_BPE) {
        pre_type = 0;
    }

    // 6. optional flags
    ml.get_key(kv(LLM_KV_TOKENIZER_ADD_SPACE_PREFIX), add_space_prefix, false);
    ml.get_key(kv(LLM_KV_TOKENIZER_REMOVE_EXTRA_WHITESPACES), remove_extra_whitespaces, false);
    ml.get_key(kv(LLM_KV_TOKENIZER_CLEAN_SPACES), clean_spaces, false);

    // 7. token arrays
    const std::string tokens_key = kv(LLM_KV_TOKENIZER_TOKENS);
    const int64_t     token_idx  = gguf_find_key(ctx, tokens_key.c_str());
    if (token_idx < 0) {
        throw std::runtime_error("cannot find tokenizer vocab in model file\n");
    }
    if (gguf_get_kv_type(ctx, token_idx) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, token_idx) != GGUF_TYPE_STRING) {
        throw std::runtime_error(format("invalid gguf type for %s", tokens_key.c_str()));
    }
    // The count is bounded, and must not pass the rows of the token
    // embedding (an id beyond them would read outside the table), before
    // the tables grow.
    const size_t n_tokens_file = gguf_get_arr_n(ctx, token_idx);
    if (n_tokens_file > k_max_tokens) {
        throw std::runtime_error(format("%s holds %zu tokens, above the limit of %u", tokens_key.c_str(),
                                        n_tokens_file, k_max_tokens));
    }
    // A model without this tensor skips the comparison. Fewer tokens than rows is accepted; only a
    // token that would have no row is refused.
    if (const dade_tensor * embd = ml.get_tensor_meta("token_embd.weight");
        embd != nullptr && int64_t(n_tokens_file) > embd->ne[1]) {
        throw std::runtime_error(format("%s holds %zu tokens, but token_embd.weight has only %lld rows",
                                        tokens_key.c_str(), n_tokens_file, (long long) embd->ne[1]));
    }
    const uint32_t n_tokens = uint32_t(n_tokens_file);

    // At most one of the two pointers is set, depending on the element type in the file; with both
    // null each token gets the score 0. They point into the data of the metadata and are used
    // within this call only.
    const float *   scores_f = nullptr;
    const int32_t * scores_i = nullptr;
    {
        const std::string key = kv(LLM_KV_TOKENIZER_SCORES);
        const int64_t     k   = gguf_find_key(ctx, key.c_str());
        if (k >= 0) {
            const bool arr = gguf_get_kv_type(ctx, k) == GGUF_TYPE_ARRAY;
            if (arr && gguf_get_arr_type(ctx, k) == GGUF_TYPE_FLOAT32) {
                scores_f = static_cast<const float *>(gguf_get_arr_data(ctx, k));
            } else if (arr && gguf_get_arr_type(ctx, k) == GGUF_TYPE_INT32) {
                scores_i = static_cast<const int32_t *>(gguf_get_arr_data(ctx, k));
            } else {
                throw std::runtime_error(format("invalid gguf type for %s", key.c_str()));
            }
            const size_t n = gguf_get_arr_n(ctx, k);
            // The fill loop reads one score for each token without checking again, so a shorter
            // array has to be refused here. A longer one is accepted and its extra entries are
            // ignored.
            if (n < n_tokens) {
                throw std::runtime_error("Index out of array bounds for scores (" + std::to_string(n) + " < " +
                                         std::to_string(n_tokens) + ")\n");
            }
        }
    }
    // Without a type array each token starts as NORMAL, and load_special_tokens is then the step
    // that can still make some of them special by their texts.
    const int32_t * toktypes = nullptr;
    {
        const std::string key = kv(LLM_KV_TOKENIZER_TOKEN_TYPE);
        const int64_t     k   = gguf_find_key(ctx, key.c_str());
        if (k >= 0) {
            if (gguf_get_kv_type(ctx, k) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, k) != GGUF_TYPE_INT32) {
                throw std::runtime_error(format("invalid gguf type for %s", key.c_str()));
            }
            const size_t n = gguf_get_arr_n(ctx, k);
            if (n < n_tokens) {
                throw std::runtime_error("Index out of array bounds for toktypes (" + std::to_string(n) + " < " +
                                         std::to_string(n_tokens) + ")\n");
            }
            toktypes = static_cast<const int32_t *>(gguf_get_arr_data(ctx, k));
        }
    }

    // A hashing vocabulary without tokens has nothing to hash into.
    if (type == RODIV_VOCAB_TYPE_TEST && n_tokens == 0) {
        throw std::runtime_error("a TEST vocabulary needs at least one token");
    }

    // 8. token table
    id_to_token.resize(n_tokens);
    token_to_id.reserve(n_tokens);
    for (uint32_t i = 0; i < n_tokens; ++i) {
        std::string word = gguf_get_arr_str(ctx, token_idx, i);
        // pieces are counted in 32 bits when they are copied out
        if (word.size() >= size_t(INT32_MAX)) {
            throw std::runtime_error(format("token %u is %zu bytes long, above the limit of %d", i, word.size(),
                                            INT32_MAX - 1));
        }
        if (word.empty()) {
            RODIV_LOG_WARN("%s: empty token at index %u\n", "load", i);
            word = "[EMPTY_" + std::to_string(i) + "]";
        }
        // The word is copied into the map here and moved into the table further down. The message,
        // the length and the map key all need it whole, so the move has to stay last.
        const auto ins = token_to_id.insert_or_assign(word, rodiv_token(i));
        // 9. repeated texts would leave an id that no text reaches
        if (!ins.second) {
            throw std::runtime_error(format("token text '%s' appears more than once in the vocabulary", word.c_str()));
        }
        // Measured in bytes, not characters. The WordPiece session derives its search window from
        // this value, so it must cover the longest text in the map.
        max_token_len = std::max(max_token_len, int(word.size()));

        token_data & td = id_to_token[i];
        td.text  = std::move(word);
        td.score = scores_f ? scores_f[i] : scores_i ? float(scores_i[i]) : 0.0f;
        td.attr  = toktypes ? attr_of_type(toktypes[i]) : RODIV_TOKEN_ATTR_NORMAL;
    }

    // 10. k-mer texts of DNA vocabularies
    if (tokenizer_model == "hybriddna") {
        // Rewrites the texts of the tokens that follow <oov>: the marker at the end goes first,
        // then the N letters at the end of what is left, so ACGNN plus the marker becomes ACG.
        // Only id_to_token changes. token_to_id keeps the full text with its marker, so a lookup
        // must still include it, while rendered pieces show the short form.
        const std::string & marker = dna_kmer_marker;
        const auto oov = token_to_id.find("<oov>");
        if (oov != token_to_id.end()) {
            for (size_t i = size_t(oov->second) + 1; i < id_to_token.size(); ++i) {
                std::string & text = id_to_token[i].text;
                // The comparison is strict so that a text consisting of nothing but the marker is
                // not cut down to an empty one.
                if (text.size() > marker.size() && ends_with(text, marker)) {
                    std::string cut = text.substr(0, text.size() - marker.size());
                    size_t      end = cut.find_last_not_of('N');
                    // A k-mer made of N alone loses its marker but keeps its letters, since
                    // removing them would leave nothing to render.
                    if (end == std::string::npos) {
                        text = cut;
                    } else {
                        text = cut.substr(0, end + 1);
                    }
                }
            }
        }
    }

    // Has to precede the piece cache of step 20, where token_to_byte reads the two digits at fixed
    // positions without looking at the rest of the text.
    check_byte_tokens();

    // 11. the tokenizer
    init_tokenizer(type);

    // 12. newline token
    if (type == RODIV_VOCAB_TYPE_SPM) {
        // The SPM family asks for the byte directly. Running its session on a newline could put a
        // space prefix in front, so the first id would not be that of the newline.
        try {
            newline_id = byte_to_token('\n');
        } catch (const std::exception & e) {
            RODIV_LOG_WARN("%s: SPM vocabulary, but newline token not found: %s! Using special_pad_id instead.",
                           "load", e.what());
            newline_id = special_pad_id;
        }
    } else {
        // A newline the vocabulary cannot serve at all counts as a missing one.
        std::vector<rodiv_token> ids;
        // This runs while the special-token cache is still empty and the trie not yet built, so
        // special_partition passes the newline on as one raw stretch. add_special is false because
        // the special ids have not been read from the file. If the newline yields several ids, the
        // first one is kept.
        try {
            ids = tokenize("\n", false, false);
        } catch (const std::runtime_error &) {
        }
        if (ids.empty()) {
            RODIV_LOG_WARN("%s: model vocab missing newline token, using special_pad_id instead\n", "load");
            newline_id = special_pad_id;
        } else {
            newline_id = ids[0];
        }
    }

    // 13. special ids from keys
    {
        // Several keys may write to one field. The prefix, suffix and middle keys at the end share
        // their fields with the FIM pre, suf and mid keys above, so the later key wins when a file
        // holds both.
        const std::pair<llm_kv, rodiv_token *> pairs[] = {
            { LLM_KV_TOKENIZER_BOS_TOKEN_ID, &special_bos_id },
            { LLM_KV_TOKENIZER_EOS_TOKEN_ID, &special_eos_id },
            { LLM_KV_TOKENIZER_EOT_TOKEN_ID, &special_eot_id },
            { LLM_KV_TOKENIZER_EOM_TOKEN_ID, &special_eom_id },
            { LLM_KV_TOKENIZER_UNKNOWN_TOKEN_ID, &special_unk_id },
            { LLM_KV_TOKENIZER_SEPERATOR_TOKEN_ID, &special_sep_id },
            { LLM_KV_TOKENIZER_PADDING_TOKEN_ID, &special_pad_id },
            { LLM_KV_TOKENIZER_MASK_TOKEN_ID, &special_mask_id },
            { LLM_KV_TOKENIZER_FIM_PRE_TOKEN_ID, &special_fim_pre_id },
            { LLM_KV_TOKENIZER_FIM_SUF_TOKEN_ID, &special_fim_suf_id },
            { LLM_KV_TOKENIZER_FIM_MID_TOKEN_ID, &special_fim_mid_id },
            { LLM_KV_TOKENIZER_FIM_PAD_TOKEN_ID, &special_fim_pad_id },
            { LLM_KV_TOKENIZER_FIM_REP_TOKEN_ID, &special_fim_rep_id },
            { LLM_KV_TOKENIZER_FIM_SEP_TOKEN_ID, &special_fim_sep_id },
            { LLM_KV_TOKENIZER_PREFIX_TOKEN_ID, &special_fim_pre_id },
            { LLM_KV_TOKENIZER_SUFFIX_TOKEN_ID, &special_fim_suf_id },
            { LLM_KV_TOKENIZER_MIDDLE_TOKEN_ID, &special_fim_mid_id },
        };
        for (const auto & p : pairs) {
            const std::string key = kv(p.first);
            rodiv_token &     id  = *p.second;
            // The default ids of a kind are checked first, because a small vocabulary may not
            // reach them: with 100 tokens a default of 102 becomes null. A key with a valid value
            // then sets the id, while a value out of range leaves whatever this test left.
            if (id >= 0 && uint32_t(id) >= n_tokens) {
                RODIV_LOG_WARN("%s: default special token '%s' = %d out of vocab range, disabling\n", "load",
                               key.c_str(), id);
                id = RODIV_TOKEN_NULL;
            }
            uint32_t value = 0;
            if (ml.get_key(key, value, false)) {
                if (value < n_tokens) {
                    id = rodiv_token(value);
                } else {
                    RODIV_LOG_WARN("%s: bad special token: '%s' = %u, using default id %d\n", "load", key.c_str(),
                                   value, id);
                }
            }
        }
    }

    // 14. add flags
    ml.get_key(kv(LLM_KV_TOKENIZER_ADD_BOS_TOKEN), add_bos, false);
    ml.get_key(kv(LLM_KV_TOKENIZER_ADD_EOS_TOKEN), add_eos, false);
    ml.get_key(kv(LLM_KV_TOKENIZER_ADD_SEP_TOKEN), add_sep, false);
    ml.get_key(kv(LLM_KV_TOKENIZER_DNA_AUTO_TAGS), dna_auto_tags, false);
    // Comes after the key was read, so it overrides a file that says false. Moved above the reads,
    // it would have no effect on such a file.
    if (pre_type == k_pre_gemma4 && !add_bos) {
        add_bos = true;
        RODIV_LOG_WARN("%s: override '%s' to 'true' for Gemma4\n", "load", kv(LLM_KV_TOKENIZER_ADD_BOS_TOKEN).c_str());
    }

    // 15. normaliser options
    ml.get_key(kv(LLM_KV_TOKENIZER_NORMALIZER_NFC), normalizer.nfc, false);
    ml.get_key(kv(LLM_KV_TOKENIZER_NORMALIZER_LOWERCASE), normalizer.lowercase, false);
    // Accent stripping follows the lowercase setting unless the file has a key of its own. This
    // line must stay between the two reads: a file that sets lowercase to false and says nothing
    // of accents then keeps its accents.
    normalizer.strip_accents = normalizer.lowercase;
    ml.get_key(kv(LLM_KV_TOKENIZER_NORMALIZER_STRIP_ACCENTS), normalizer.strip_accents, false);

    // 16. prepend scheme
    {
        // The names never, first and always become 0, 1 and 2, and an absent key leaves the
        // default. Value 1 is the one that the BPE branch of tokenize and detokenize act on.
        std::string scheme;
        if (ml.get_key(kv(LLM_KV_TOKENIZER_METASPACE_PREPEND_SCHEME), scheme, false)) {
            if (scheme == "never") {
                metaspace_prepend_scheme = 0;
            } else if (scheme == "first") {
                metaspace_prepend_scheme = 1;
            } else if (scheme == "always") {
                if (type == RODIV_VOCAB_TYPE_BPE) {
                    throw std::runtime_error("metaspace prepend_scheme 'always' is not supported for BPE vocab");
                }
                metaspace_prepend_scheme = 2;
            } else {
                throw std::runtime_error(format("unknown metaspace prepend_scheme: '%s'", scheme.c_str()));
            }
        }
    }

    // 17. suppressed tokens
    {
        const std::string key = kv(LLM_KV_TOKENIZER_SUPPRESS_TOKENS);
        const int64_t     k   = gguf_find_key(ctx, key.c_str());
        if (k >= 0) {
            if (gguf_get_kv_type(ctx, k) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, k) != GGUF_TYPE_INT32) {
                throw std::runtime_error(format("invalid gguf type for %s", key.c_str()));
            }
            const int32_t * data = static_cast<const int32_t *>(gguf_get_arr_data(ctx, k));
            const size_t    n    = gguf_get_arr_n(ctx, k);
            for (size_t i = 0; i < n; ++i) {
                // Ids outside the vocabulary are dropped without a message, so the stored list can
                // be shorter than the file's, but each id in it is a valid index. The sign is
                // tested before the cast, which would turn -1 into a huge number.
                if (data[i] >= 0 && uint32_t(data[i]) < n_tokens) {
                    suppress_tokens.push_back(data[i]);
                }
            }
        }
    }

    // 18. special tokens and the end-of-generation set
    load_special_tokens();

    // 19. special tokens cache, longest text first
    for (rodiv_token id = 0; id < rodiv_token(n_tokens); ++id) {
        // Reads the attributes after load_special_tokens has added CONTROL bits and switched some
        // tokens to USER_DEFINED or NORMAL. Collected earlier, the cache would miss tokens
        // recognised by their text alone.
        if (id_to_token[id].attr & k_attr_special) {
            special_tokens_cache.push_back(id);
        }
    }
    // The position in this sorted list is the token's rank, and special_partition lets lower ranks
    // take their text first. A token that contains another one is therefore matched whole. Lengths
    // are in bytes, and the stable sort keeps tokens of equal length in id order, so the ranks are
    // the same on each load.
    std::stable_sort(special_tokens_cache.begin(), special_tokens_cache.end(), [this](rodiv_token a, rodiv_token b) {
        return id_to_token[a].text.size() > id_to_token[b].text.size();
    });
    RODIV_LOG_INFO("%s: special tokens cache size = %u\n", "load", uint32_t(special_tokens_cache.size()));

    // 20. piece cache, installed only when complete
    {
        std::vector<std::string> cache(n_tokens);
        size_t                   size = 0;
        for (uint32_t id = 0; id < n_tokens; ++id) {
            // Rendered with special set to true so that control and unknown tokens keep their text
            // in the cache. Whether a caller gets to see that text is decided per call in
            // token_to_piece, ahead of the cache lookup.
            cache[id] = token_to_piece_for_cache(rodiv_token(id), true);
            size += cache[id].size();
        }
        token_to_piece_cache = std::move(cache);
        RODIV_LOG_INFO("%s: token to piece cache size = %.4f MB\n", "load", size / 1024.0 / 1024.0);
    }

    // 21. strip attributes by model
    load_strip_rules(ml, kv);

    // Comes after the sort since the trie stores ranks. Changing the order of special_tokens_cache
    // later without rebuilding the trie would make it report the wrong tokens.
    build_special_trie();
}

// A byte token is rendered, and looked up for byte fallbacks, by the rule
// of its vocabulary's kind; a token the rule cannot read would end the
// process when it is rendered, so the file is refused here instead.
void rodiv_vocab::impl::check_byte_tokens() const {
    const auto is_hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    for (size_t id = 0; id < id_to_token.size(); ++id) {
        const token_data & td = id_to_token[id];
        if (!(td.attr & RODIV_TOKEN_ATTR_BYTE)) {
            continue;
        }
        switch (type) {
            case RODIV_VOCAB_TYPE_SPM:
            case RODIV_VOCAB_TYPE_BPE:
            case RODIV_VOCAB_TYPE_UGM:
            case RODIV_VOCAB_TYPE_PLAMO2:
            case RODIV_VOCAB_TYPE_PLAMO3: {
                const std::string & t = td.text;
                // The length is tested first so that the reads at index 3 to 5 stay inside the
                // text. <0x0A> passes, <0xA> fails on its length and <0xG1> on its first digit.
                // Digits of either case are accepted here.
                if (t.size() != 6 || t.compare(0, 3, "<0x") != 0 || t[5] != '>' || !is_hex(t[3]) || !is_hex(t[4])) {
                    throw std::runtime_error(format("token %zu '%s' has the byte type, but a byte token of a %s "
                                                    "vocabulary must read <0xHH> (two hexadecimal digits)",
                                                    id, t.c_str(), vocab.type_name().c_str()));
                }
                break;
            }
            case RODIV_VOCAB_TYPE_WPM:
                throw std::runtime_error(format("token %zu '%s' has the byte type, but a WPM (WordPiece) vocabulary "
                                                "has no byte tokens: its pieces are whole texts",
                                                id, td.text.c_str()));
            default:
                // RWKV renders every token from its escaped text and TEST
                // from its id: neither reads the byte type.
                break;
        }
    }
}

// Node 0 is the root and is never anybody's child, so a child index of 0 can mean that there is
// none. The children of a node stay sorted by byte, which the binary search in special_partition
// relies on. The node where a token ends carries its rank.
void rodiv_vocab::impl::build_special_trie() {
    special_trie.assign(1, trie_node{});
    for (size_t rank = 0; rank < special_tokens_cache.size(); ++rank) {
        int32_t node = 0;
        for (char ch : id_to_token[size_t(special_tokens_cache[rank])].text) {
            const uint8_t c    = uint8_t(ch);
            auto &        next = special_trie[size_t(node)].next;
            // Real child indices are at least 1, so a pair with -1 sorts before the entry for the
            // same byte. lower_bound then lands on that entry if it exists, and otherwise on the
            // place where it belongs.
            auto          it   = std::lower_bound(next.begin(), next.end(), std::make_pair(c, int32_t(-1)));
            if (it == next.end() || it->first != c) {
                const int32_t child = int32_t(special_trie.size());
                // The child is linked before the node itself is appended. emplace_back may move
                // the whole node array, after which next and it would refer to freed memory.
                special_trie[size_t(node)].next.insert(it, { c, child });
                special_trie.emplace_back();
                node = child;
            } else {
                node = it->second;
            }
        }
        special_trie[size_t(node)].rank = int32_t(rank);
    }
    // Copies the root's children into a table indexed by byte, so that special_partition can
    // reject a starting byte with one read. A 0 means that no special token starts with it.
    special_trie_root.fill(0);
    for (const auto & [c, child] : special_trie[0].next) {
        special_trie_root[c] = child;
    }
}

// Completes what the file left open, in three steps: ids still null are looked up by well-known
// texts, control tokens with "unused" in their text are flagged, and the end-of-generation set is
// built and then corrected. It also changes attributes, so load has to call it before collecting
// the special-token cache and rendering the pieces.
void rodiv_vocab::impl::load_special_tokens() {
    auto control_fix = [this](rodiv_token id, const std::string & text) {
        // The bit is added and the other attributes stay, so a token may be NORMAL and CONTROL at
        // once. From then on its text is matched only when special tokens are parsed, and its
        // piece is hidden unless special pieces are asked for.
        if (!(id_to_token[id].attr & RODIV_TOKEN_ATTR_CONTROL)) {
            RODIV_LOG_WARN("%s: control-looking token: %6d '%s' was not control-type; this is probably a bug in the "
                           "model. its type will be overridden\n",
                           "load", id, text.c_str());
            id_to_token[id].attr = rodiv_token_attr(id_to_token[id].attr | RODIV_TOKEN_ATTR_CONTROL);
        }
    };

    // A. recognition by text
    struct by_text {
        rodiv_token *                    field;
        std::vector<const char *>        texts;
    };
    // The texts of one row are alternatives without priority. The loop below runs over the
    // vocabulary, so the first match in the map's own order sets the field, not the first text in
    // the row.
    const by_text recognised[] = {
        { &special_eot_id,
          { "<|eot_id|>", "<|im_end|>", "<|end|>", "<end_of_turn>", "<|endoftext|>", "<|end_of_text|>", "<EOT>",
            "_<EOT>", "[EOT]", k_fw_end_of_sentence, "<end_of_utterance>" } },
        { &special_eom_id, { "<|eom_id|>" } },
        { &special_fim_pre_id,
          { "<|fim_prefix|>", "<fim-prefix>", "<fim_prefix>", k_fw_fim_begin,
            "<PRE>", "\xE2\x96\x81<PRE>", "<|code_prefix|>", "<|prefix|>", "<|plamo:fim_prefix|>" } },
        { &special_fim_suf_id,
          { "<|fim_suffix|>", "<fim-suffix>", "<fim_suffix>", k_fw_fim_hole,
            "<SUF>", "\xE2\x96\x81<SUF>", "<|code_suffix|>", "<|suffix|>", "<|plamo:fim_suffix|>" } },
        { &special_fim_mid_id,
          { "<|fim_middle|>", "<fim-middle>", "<fim_middle>", k_fw_fim_end,
            "<MID>", "\xE2\x96\x81<MID>", "<|code_middle|>", "<|middle|>", "<|plamo:fim_middle|>" } },
        { &special_fim_pad_id, { "<|fim_pad|>", "<fim-pad>", "<fim_pad>", "<PAD>", "[PAD]" } },
        { &special_fim_rep_id, { "<|fim_repo|>", "<|repo_name|>", "<fim-repo>", "<REPO>", "<reponame>" } },
        { &special_fim_sep_id, { "<|file_sep|>", "<|plamo:file_separator|>" } },
    };
    for (const auto & t : token_to_id) {
        for (const by_text & r : recognised) {
            // An id that came from a key of the file or from an earlier match is not replaced.
            // Text recognition only fills fields that are still null.
            if (*r.field != RODIV_TOKEN_NULL) {
                continue;
            }
            for (const char * text : r.texts) {
                if (t.first == text) {
                    *r.field = t.second;
                    control_fix(t.second, t.first);
                    break;
                }
            }
        }
    }

    // B. unused control tokens
    uint32_t n_unused = 0;
    // A control token such as <unused7> gets the extra UNUSED bit and keeps CONTROL. In this
    // function the bit affects the count and the debug message about tokens outside the end set;
    // it does not keep a token out of that set.
    for (const auto & t : token_to_id) {
        token_data & td = id_to_token[t.second];
        if ((td.attr & RODIV_TOKEN_ATTR_CONTROL) && !(td.attr & RODIV_TOKEN_ATTR_UNUSED) &&
            t.first.find("unused") != std::string::npos) {
            td.attr = rodiv_token_attr(td.attr | RODIV_TOKEN_ATTR_UNUSED);
        }
    }
    for (const auto & td : id_to_token) {
        if ((td.attr & RODIV_TOKEN_ATTR_CONTROL) && (td.attr & RODIV_TOKEN_ATTR_UNUSED)) {
            n_unused++;
        }
    }
    RODIV_LOG_INFO("%s: %u unused tokens\n", "load", n_unused);

    // C. end-of-generation set
    special_eog_ids.clear();
    // The FIM pad, repository and file separator ids end generation too. The prefix, suffix and
    // middle ids are left out of the set.
    for (rodiv_token id : { special_fim_pad_id, special_fim_rep_id, special_fim_sep_id }) {
        if (id != RODIV_TOKEN_NULL) {
            special_eog_ids.insert(id);
        }
    }
    static const char * const eog_texts[] = {
        "<|eot_id|>", "<|eot|>", "<|im_end|>", "<|end|>", "<|return|>", "<|call|>", "<|flush|>", "<|calls|>",
        "<end_of_turn>", "<|endoftext|>", "</s>", "<|eom_id|>", "<EOT>", "_<EOT>", "[EOT]", "[EOS]",
        "<|end_of_text|>", "<end_of_utterance>", "<eos>", "<turn|>", "<|tool_response>",
        k_fw_end_of_sentence, "[e~[", "<|ifm|im_end|>",
    };
    // Texts are compared as a whole, and each match joins the set and is made a control token. The
    // corrections further down, which take some of these tokens out again, must therefore come
    // after this loop.
    for (const auto & t : token_to_id) {
        bool eog = false;
        for (const char * text : eog_texts) {
            if (t.first == text) {
                eog = true;
                break;
            }
        }
        // These two role texts end generation for this one pre-tokenizer only; elsewhere they stay
        // ordinary control tokens or whatever the file says.
        if (!eog && pre_type == k_pre_flint && (t.first == "<|user|>" || t.first == "<|observation|>")) {
            eog = true;
        }
        if (eog) {
            special_eog_ids.insert(t.second);
            control_fix(t.second, t.first);
        } else {
            const int a = id_to_token[t.second].attr;
            if ((a & RODIV_TOKEN_ATTR_CONTROL) && !(a & RODIV_TOKEN_ATTR_UNUSED) && !special_eog_ids.count(t.second)) {
                RODIV_LOG_DEBUG("%s: control token: %6d '%s' is not marked as EOG\n", "load", t.second,
                                t.first.c_str());
            }
        }
    }
    for (const auto & t : token_to_id) {
        if (t.first == "<|channel|>" || t.first == "<|message|>" || t.first == "<|start|>" ||
            t.first == "<|constrain|>") {
            RODIV_LOG_WARN("%s: setting token '%s' (%d) attribute to USER_DEFINED (%u), old attributes: %u\n", "load",
                           t.first.c_str(), t.second, unsigned(RODIV_TOKEN_ATTR_USER_DEFINED),
                           unsigned(id_to_token[t.second].attr));
            // The attribute is replaced here, not extended, so a CONTROL bit disappears. These
            // texts are then cut out as tokens even when special tokens are not parsed, and their
            // pieces show even when special pieces are not asked for.
            id_to_token[t.second].attr = RODIV_TOKEN_ATTR_USER_DEFINED;
        }
    }
    // The id is inserted without a test, so the set may hold the null id. in_range below, is_eog
    // and print_info each allow for that, and new code that walks the set has to do the same.
    if (pre_type == k_pre_soprano) {
        special_eog_ids.insert(special_eos_id);
    }
    const std::pair<rodiv_token, const char *> checks[] = {
        { special_eos_id, "special_eos_id" },
        { special_eot_id, "special_eot_id" },
        { special_eom_id, "special_eom_id" },
    };
    // After this loop each of the three ids that is set belongs to the end set, even if its text
    // matched none of the lists.
    for (const auto & c : checks) {
        if (c.first != RODIV_TOKEN_NULL && !special_eog_ids.count(c.first)) {
            special_eog_ids.insert(c.first);
            RODIV_LOG_WARN("%s: %s is not in special_eog_ids - the tokenizer config may be incorrect\n", "load",
                           c.second);
        }
    }

    auto in_range = [this](rodiv_token id) { return id >= 0 && size_t(id) < id_to_token.size(); };

    RODIV_LOG_INFO("%s: printing all EOG tokens:\n", "load");
    // The loop only notes which texts are in the set; the removal happens after it, because
    // erasing the current element would invalidate the iterator of the range loop.
    bool        has_return = false, has_call = false, has_flush = false;
    rodiv_token end_id = RODIV_TOKEN_NULL;
    for (rodiv_token id : special_eog_ids) {
        if (!in_range(id)) {
            RODIV_LOG_WARN("%s: EOG token id %d is out of range (vocab size %zu), skipping\n", "load", id,
                           id_to_token.size());
            continue;
        }
        const std::string & text = id_to_token[id].text;
        RODIV_LOG_INFO("%s:   - %d ('%s')\n", "load", id, text.c_str());
        has_return = has_return || text == "<|return|>";
        has_call   = has_call || text == "<|call|>" || text == "<|calls|>";
        has_flush  = has_flush || text == "<|flush|>";
        if (text == "<|end|>") {
            end_id = id;
        }
    }
    // With a call token and a return or flush token in the set, <|end|> no longer stops
    // generation. It also turns into a USER_DEFINED token, so it is matched and shown like
    // ordinary text. For example, a set holding <|call|>, <|return|> and <|end|> loses the last of
    // them.
    if (has_call && end_id != RODIV_TOKEN_NULL && (has_return || has_flush)) {
        special_eog_ids.erase(end_id);
        id_to_token[end_id].attr = RODIV_TOKEN_ATTR_USER_DEFINED;
        RODIV_LOG_WARN("%s: special_eog_ids contains both '<|return|>' and '<|call|>', or '<|calls|>' and "
                       "'<|flush|>' tokens, removing '<|end|>' token from EOG list\n",
                       "load");
    }
    if (!special_eog_ids.empty()) {
        rodiv_token eos_text_id = RODIV_TOKEN_NULL;
        // A second pass over the set, as the first one may have removed an entry. The flag comes
        // either from a text that just has to be in the vocabulary or, in the loop, from one that
        // is in the end set.
        bool        flag        = token_to_id.count("<rfl:parameter name=\"") > 0;
        for (rodiv_token id : special_eog_ids) {
            if (!in_range(id)) {
                continue;
            }
            const std::string & text = id_to_token[id].text;
            if (text == "</s>") {
                eos_text_id = id;
            }
            if (text == "<|tool_response>" || text == "<|plamo:eos|>") {
                flag = true;
            }
        }
        // Decided after the loop because the set's order is by id: the text that raises the flag
        // may come before or after </s>. As a NORMAL token, </s> also stays out of the
        // special-token cache that load builds next, unless a file relies on its text being cut
        // out by other means.
        if (eos_text_id != RODIV_TOKEN_NULL && flag) {
            special_eog_ids.erase(eos_text_id);
            id_to_token[eos_text_id].attr = RODIV_TOKEN_ATTR_NORMAL;
            RODIV_LOG_WARN("%s: '</s>' is a normal token here, removing it from EOG list\n", "load");
        }
    }
}

// Adjusts only the LSTRIP and RSTRIP bits, which special_partition reads when it cuts. Neither the
// cached pieces nor the ranks depend on them, so this may run after both exist. It has to follow
// the cache in any case, because one rule walks through it.
void rodiv_vocab::impl::load_strip_rules(rodiv_model_loader & ml, const LLM_KV & kv) {
    std::string model_name;
    std::string pre_name;
    std::string arch_name;
    ml.get_key(kv(LLM_KV_GENERAL_NAME), model_name, false);
    ml.get_key(kv(LLM_KV_TOKENIZER_PRE), pre_name, false);
    ml.get_key(kv(LLM_KV_GENERAL_ARCHITECTURE), arch_name, false);
    // Only the model name is folded to lower case, so Phi-3 and phi-3 both match. The
    // pre-tokenizer and architecture names are compared as the file writes them.
    for (char & c : model_name) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    auto has = [](const std::string & s, const char * t) { return s.find(t) != std::string::npos; };

    if (has(pre_name, "jina-v2-de") || has(pre_name, "jina-v2-es") || has(pre_name, "jina-v2-code") ||
        has(pre_name, "mmbert") || has(arch_name, "nomic-bert-moe") || has(arch_name, "jina-bert-v3")) {
        if (token_to_id.count("<mask>")) {
            set_token_attr("<mask>", RODIV_TOKEN_ATTR_LSTRIP, true);
        } else {
            RODIV_LOG_WARN("%s: Mask token is missing in vocab, please reconvert model!\n", "load");
        }
    } else if (has(model_name, "phi-3") || has(model_name, "phi3")) {
        // Each special token first gets RSTRIP, and the named exceptions then lose it, so the loop
        // must run before the clearing calls. </s> is set by name because it need not be in the
        // cache.
        for (rodiv_token id : special_tokens_cache) {
            id_to_token[id].attr = rodiv_token_attr(id_to_token[id].attr | RODIV_TOKEN_ATTR_RSTRIP);
        }
        set_token_attr("</s>", RODIV_TOKEN_ATTR_RSTRIP, true);
        set_token_attr("<unk>", RODIV_TOKEN_ATTR_RSTRIP, false);
        set_token_attr("<s>", RODIV_TOKEN_ATTR_RSTRIP, false);
        set_token_attr("<|endoftext|>", RODIV_TOKEN_ATTR_RSTRIP, false);
    } else if (has(model_name, "modern-bert")) {
        if (token_to_id.count("[MASK]")) {
            set_token_attr("[MASK]", RODIV_TOKEN_ATTR_LSTRIP, true);
        } else {
            RODIV_LOG_WARN("%s: Mask token missing in vocab!\n", "load");
        }
    }
}

// ---------------------------------------------------------------------------
// Token queries
// ---------------------------------------------------------------------------

rodiv_token_attr rodiv_vocab::impl::token_get_attr(rodiv_token id) const {
    // The checked access throws for an id outside the table, unlike has_attr, which indexes
    // directly.
    DADE_ASSERT(type != RODIV_VOCAB_TYPE_NONE);
    return id_to_token.at(id).attr;
}

// True when at least one of the given bits is set. The id is not checked, so callers must pass one
// that lies in the table; the C functions make sure of that with valid_id.
bool rodiv_vocab::impl::has_attr(rodiv_token id, int bits) const {
    DADE_ASSERT(type != RODIV_VOCAB_TYPE_NONE);
    return id_to_token[id].attr & bits;
}

// Reads the two digits out of a text of the form <0xHH>: for <0x0A>, substr(3, 2) is "0A" and the
// result is 10. check_byte_tokens has verified this form during the load. The PLaMo kinds decode
// their byte tokens in token_to_piece_for_cache and must not be sent here.
uint8_t rodiv_vocab::impl::token_to_byte(rodiv_token id) const {
    DADE_ASSERT(type != RODIV_VOCAB_TYPE_NONE);
    const token_data & td = id_to_token.at(id);
    DADE_ASSERT(td.attr & RODIV_TOKEN_ATTR_BYTE);
    switch (type) {
        case RODIV_VOCAB_TYPE_SPM:
        case RODIV_VOCAB_TYPE_BPE:
        case RODIV_VOCAB_TYPE_UGM: {
            const std::string hex = td.text.substr(3, 2);
            return uint8_t(strtol(hex.c_str(), nullptr, 16));
        }
        default:
            DADE_ABORT("fatal error");
    }
}

// The counterpart of token_to_byte, with a spelling for each family. A byte without a token throws
// std::out_of_range, except for the TEST kind, which returns the null id. The RWKV kind has no
// case and ends the process.
rodiv_token rodiv_vocab::impl::byte_to_token(uint8_t ch) const {
    static const char * hex = "0123456789ABCDEF";
    switch (type) {
        case RODIV_VOCAB_TYPE_SPM:
        case RODIV_VOCAB_TYPE_UGM: {
            // The SPM table is empty while init_tokenizer fills it, and UGM has none, so both of
            // these cases go on to the text lookups below.
            if (!byte_tokens.empty()) {
                if (byte_tokens[ch] == k_no_byte_token) {
                    throw std::out_of_range("unordered_map::at: key not found");
                }
                return byte_tokens[ch];
            }
            // Each half of the byte selects a digit: for 0x0A, ch >> 4 is 0 and ch & 15 is 10,
            // which spells <0x0A>. The digits are upper case, so a token spelled with lower-case
            // ones is not found here. The second attempt is a token that consists of the byte
            // itself.
            const char buf[7] = { '<', '0', 'x', hex[ch >> 4], hex[ch & 15], '>', 0 };
            const auto it = token_to_id.find(buf);
            if (it != token_to_id.end()) {
                return it->second;
            }
            const std::string one = ch == 0 ? std::string() : std::string(1, char(ch));
            return id_of_text(one);
        }
        case RODIV_VOCAB_TYPE_WPM:
        case RODIV_VOCAB_TYPE_BPE:
            return id_of_text(unicode_byte_to_utf8(ch));
        case RODIV_VOCAB_TYPE_PLAMO2:
        case RODIV_VOCAB_TYPE_PLAMO3:
            return id_of_text(format("<0x%02X>", ch));
        case RODIV_VOCAB_TYPE_TEST:
            return RODIV_TOKEN_NULL;
        case RODIV_VOCAB_TYPE_NONE:
            DADE_ABORT("get_type() != RODIV_VOCAB_TYPE_NONE");
        default:
            DADE_ABORT("fatal error");
    }
}

// ---------------------------------------------------------------------------
// Tokenize
// ---------------------------------------------------------------------------

namespace {

using fragment_list = std::vector<fragment>;

// Cuts the text at the occurrences of the special tokens. Tokens apply one
// after the other in cache order (longest texts first); each takes its
// leftmost occurrences that lie wholly inside a stretch still raw, so a
// stretch that became a token is never searched again.
//
// One trie walk finds every occurrence of every token up front. Bytes taken
// by a token or dropped by stripping are marked; the raw stretches are
// exactly the unmarked runs, so an occurrence is usable when none of its
// bytes is marked. The work grows with the text, not with the product of
// text and token count.
void special_partition(const rodiv_vocab::impl & v, const std::string & raw, int64_t base, int64_t n,
                       fragment_list & out, bool parse_special) {
    // An empty stretch must leave before the end of the function, since fragment::raw ends the
    // process on a length below 1.
    if (n == 0) {
        return;
    }
    // The stretch [base, base + n) of the caller's text.
    const std::string_view text = std::string_view(raw).substr(size_t(base), size_t(n));
    const size_t n_ranks = v.special_tokens_cache.size();

    // Occurrence offsets grouped by rank, ascending within each rank.
    std::vector<std::pair<int32_t, int64_t>> found;
    // Until build_special_trie has run there are no token nodes. load tokenizes a newline in that
    // state, and skipping the walk then leaves the whole stretch raw.
    if (v.special_trie.size() > 1) {
        const auto & nodes = v.special_trie;
        for (int64_t p = 0; p < n; ++p) {
            // Most bytes start no token: the root's children are a table.
            int32_t node = v.special_trie_root[uint8_t(text[size_t(p)])];
            // The rank belongs to the bytes from p up to but not including q, and it is looked at
            // before the end test. A token that ends exactly with the text is therefore still
            // found. The walk goes on after a hit, so shorter and longer tokens starting at p are
            // all recorded.
            for (int64_t q = p + 1; node != 0; ++q) {
                const int32_t rank = nodes[size_t(node)].rank;
                if (rank >= 0) {
                    const int attr = v.id_to_token[size_t(v.special_tokens_cache[size_t(rank)])].attr;
                    // Without parse_special, control and unknown tokens written in the text stay
                    // plain text, while user-defined ones are cut out either way.
                    if (parse_special || !(attr & (RODIV_TOKEN_ATTR_CONTROL | RODIV_TOKEN_ATTR_UNKNOWN))) {
                        found.emplace_back(rank, p);
                    }
                }
                if (q == n) {
                    break;
                }
                const auto &  next = nodes[size_t(node)].next;
                const uint8_t c    = uint8_t(text[size_t(q)]);
                const auto    it   = std::lower_bound(next.begin(), next.end(), std::make_pair(c, int32_t(-1)));
                node = it == next.end() || it->first != c ? 0 : it->second;
            }
        }
    }
    // A counting sort by rank. The hits of rank r end up in the range from start[r] to start[r +
    // 1]. With three ranks and hits of rank 0, 2 and 0, the counts are 0, 2, 0, 1 and their
    // running sums 0, 2, 2, 3: rank 0 has two places, rank 1 none and rank 2 one.
    std::vector<size_t> start(n_ranks + 1, 0);
    for (const auto & f : found) {
        start[size_t(f.first) + 1]++;
    }
    for (size_t r = 0; r < n_ranks; ++r) {
        start[r + 1] += start[r];
    }
    std::vector<int64_t> by_rank(found.size());
    {
        // A copy of the range starts serves as the write positions, so start itself stays usable
        // below. The hits were found with p rising, and copying them in that order keeps each
        // rank's offsets ascending, which makes the leftmost one come first.
        std::vector<size_t> fill(start.begin(), start.end() - 1);
        for (const auto & f : found) {
            by_rank[fill[size_t(f.first)]++] = f.second;
        }
    }

    // Both TAKEN and DROPPED keep later tokens away from a byte. They differ at the end, where a
    // TAKEN run yields a token and a DROPPED one yields nothing.
    enum : uint8_t { RAW = 0, TAKEN = 1, DROPPED = 2 };
    std::vector<uint8_t>                         mark;
    std::vector<std::pair<int64_t, rodiv_token>> tokens;
    // Without hits the marks stay empty. That works because the ranges of all ranks are then empty
    // too, so no mark is read before the early return.
    if (!found.empty()) {
        mark.assign(size_t(n), RAW);
    }
    for (size_t r = 0; r < n_ranks; ++r) {
        const rodiv_token special_id = v.special_tokens_cache[r];
        const auto &      data       = v.id_to_token[size_t(special_id)];
        const int64_t     len        = int64_t(data.text.size());
        for (size_t k = start[r]; k < start[r + 1]; ++k) {
            const int64_t match = by_rank[k];
            bool          free  = true;
            for (int64_t i = match; i < match + len && free; ++i) {
                // One occupied byte is enough to reject the occurrence. This also settles overlaps
                // of a token with itself: for the token "aa" in "aaa", offset 0 is taken and
                // offset 1 then fails.
                free = mark[size_t(i)] == RAW;
            }
            if (!free) {
                continue;
            }
            std::fill(mark.begin() + match, mark.begin() + match + len, TAKEN);
            tokens.emplace_back(match, special_id);
            // Drops the white space directly before the token and stops at a byte that is already
            // taken or dropped. The marks are set at once, so a token of a later rank whose text
            // contains one of these spaces can no longer match there.
            if (data.attr & RODIV_TOKEN_ATTR_LSTRIP) {
                for (int64_t i = match - 1; i >= 0 && mark[size_t(i)] == RAW && is_space_byte(text[size_t(i)]); --i) {
                    mark[size_t(i)] = DROPPED;
                }
            }
            if (data.attr & RODIV_TOKEN_ATTR_RSTRIP) {
                for (int64_t i = match + len; i < n && mark[size_t(i)] == RAW && is_space_byte(text[size_t(i)]); ++i) {
                    mark[size_t(i)] = DROPPED;
                }
            }
        }
    }

    // The stretch goes back whole, with its offset in the caller's text and not in the local view.
    if (tokens.empty()) {
        out.push_back(fragment::raw(raw, base, n));
        return;
    }
    // The tokens were collected by rank and are needed by position. Accepted tokens do not
    // overlap, so their offsets differ and the walk below can take them one after another.
    std::sort(tokens.begin(), tokens.end());
    size_t next_token = 0;
    // For "a <m>b" with <m> stripping to the left, the marks are raw, dropped, three taken, raw.
    // The walk gives the raw text at offset 0 of length 1, then the token, then the raw text at
    // offset 5 of length 1.
    for (int64_t i = 0; i < n;) {
        if (mark[size_t(i)] == TAKEN) {
            const rodiv_token id = tokens[next_token++].second;
            out.push_back(fragment::tok(id));
            // Jumping over the whole token means that a taken byte seen at the top of the loop is
            // always the first byte of the next token, even when two tokens touch.
            i += int64_t(v.id_to_token[size_t(id)].text.size());
        } else if (mark[size_t(i)] == DROPPED) {
            i++;
        } else {
            int64_t j = i;
            while (j < n && mark[size_t(j)] == RAW) {
                j++;
            }
            // Adding base turns the local position back into one in the caller's text. The run
            // holds at least the byte at i, so its length is never 0.
            out.push_back(fragment::raw(raw, base + i, j - i));
            i = j;
        }
    }
}

// Appends the id of every token fragment and hands the text of every raw
// one to raw, in order.
template <class Raw> void each_fragment(const fragment_list & buffer, std::vector<rodiv_token> & output, Raw raw) {
    // Serves the families whose sessions need no knowledge of the neighbouring fragments. SPM and
    // BPE walk the buffer themselves, because a space prefix depends on what came before.
    for (const fragment & f : buffer) {
        if (f.is_token) {
            output.push_back(f.token);
        } else {
            raw(f.raw_text->substr(size_t(f.offset), size_t(f.length)));
        }
    }
}

// Only warns; both tokens stay in the output, since the second one may be what the caller wrote.
void check_double_bos(const rodiv_vocab::impl & v, const std::vector<rodiv_token> & out, const char * who) {
    if (v.add_bos && out.size() >= 2 && out[1] == v.special_bos_id) {
        RODIV_LOG_WARN("%s: Added a BOS token to the prompt as specified by the model but the prompt also starts "
                       "with a BOS token. So now the final prompt starts with 2 BOS tokens. Are you sure this is what "
                       "you want?\n",
                       who);
    }
}

} // namespace

// Splits the raw fragments further and passes token fragments through unchanged, in order. The new
// fragments point into the same text as the old ones, so replacing the buffer leaves nothing
// dangling.
void rodiv_vocab::impl::tokenizer_st_partition(std::vector<fragment_buffer_variant> & buffer,
                                               bool parse_special) const {
    fragment_list out;
    out.reserve(buffer.size());
    for (const fragment & f : buffer) {
        if (f.is_token) {
            out.push_back(f);
        } else {
            special_partition(*this, *f.raw_text, f.offset, f.length, out, parse_special);
        }
    }
    buffer.swap(out);
}

// Cuts the text into fragments and lets the family's session turn the raw ones into ids. Sessions
// are created for the call and the vocabulary is only read. The fragments point into raw_text, so
// they must not outlive the call.
std::vector<rodiv_token> rodiv_vocab::impl::tokenize(const std::string & raw_text, bool add_special,
                                                      bool parse_special) const {
    // Throws instead of ending the process, as a caller can reach this with an ordinary model file
    // that has no vocabulary. rodiv_tokenize turns the exception into an error code.
    if (type == RODIV_VOCAB_TYPE_NONE) {
        throw std::runtime_error("cannot tokenize: the model was loaded without a vocabulary");
    }
    if (!tokenizer) {
        DADE_ABORT("tokenizer && \"Tokenizer not initialized. Call rodiv_vocab::init_tokenizer() first.\"");
    }

    std::vector<rodiv_token> output;
    fragment_list            buffer;
    // An empty text gives no fragment, since a raw fragment cannot be empty, but the start and end
    // tokens below are still added.
    if (!raw_text.empty()) {
        buffer.push_back(fragment::raw(raw_text, 0, int64_t(raw_text.size())));
    }
    tokenizer_st_partition(buffer, parse_special);

    switch (type) {
        case RODIV_VOCAB_TYPE_SPM: {
            // Tells whether the next raw stretch stands at the start or right after a special
            // token, where a space prefix applies. In "a<s>b", with <s> cut out as a token and
            // add_space_prefix on, both a and b get one.
            bool                      is_prev_special = true;
            llm_tokenizer_spm_session session(vocab, spm);
            // A guess of a token per two bytes spares a long output most of
            // its regrowths (text falling back to bytes yields more).
            output.reserve(raw_text.size() / 2);
            if (add_special && add_bos) {
                rodiv_push_required(output, special_bos_id, "BOS");
                is_prev_special = true;
            }
            for (const fragment & f : buffer) {
                if (f.is_token) {
                    output.push_back(f.token);
                    is_prev_special = true;
                    continue;
                }
                session.tokenize(std::string_view(*f.raw_text).substr(size_t(f.offset), size_t(f.length)),
                                 add_space_prefix && is_prev_special, output);
                is_prev_special = false;
            }
            check_double_bos(*this, output, "tokenize");
            if (add_special && add_eos) {
                rodiv_push_required(output, special_eos_id, "EOS");
            }
            break;
        }
        case RODIV_VOCAB_TYPE_BPE: {
            // The model name picks the session once per call.
            const auto & bpe = *static_cast<const llm_tokenizer_bpe *>(tokenizer.get());
            std::unique_ptr<llm_tokenizer_bpe_session> own;
            // The three sessions share the tokenizer and the joins. Only the model name decides
            // which one runs, so a new variant has to be added here as well as in the model table.
            if (tokenizer_model == "hybriddna") {
                own = std::make_unique<llm_tokenizer_hybriddna_session>(vocab, bpe, bpe_joins);
            } else if (tokenizer_model == "whitespace") {
                own = std::make_unique<llm_tokenizer_whitespace_session>(vocab, bpe, bpe_joins);
            } else {
                own = std::make_unique<llm_tokenizer_bpe_session>(vocab, bpe, bpe_joins);
            }
            llm_tokenizer_bpe_session & session = *own;
            if (add_special) {
                session.append_bos(output);
            }
            for (auto it = buffer.begin(); it != buffer.end(); ++it) {
                if (it->is_token) {
                    output.push_back(it->token);
                    continue;
                }
                std::string text = it->raw_text->substr(size_t(it->offset), size_t(it->length));
                if (escape_whitespaces) {
                    rodiv_escape_whitespace(text);
                }
                // Only a raw fragment at the very start of the input gets the mark; a text that
                // opens with a special token gets none. The rfind call tests whether the text
                // already begins with the mark. Escaping must come first, so that a leading space
                // already counts and " hi" does not end up with two marks. detokenize strips this
                // mark again.
                if (metaspace_prepend_scheme == 1 && it == buffer.begin() && text.rfind(k_escaped_space, 0) != 0) {
                    text = k_escaped_space + text;
                }
                session.tokenize(text, output);
            }
            if (add_special) {
                session.append_eos(output);
                check_double_bos(*this, output, "check_double_bos_eos");
                // Like the check for the start token, this warns and leaves both tokens in place.
                // The last id is the one just added, so the one before it comes from the text.
                if (add_eos && output.size() >= 2 && output[output.size() - 2] == special_eos_id) {
                    RODIV_LOG_WARN("%s: Added a EOS token to the prompt as specified by the model but the prompt also "
                                   "ends with a EOS token. So now the final prompt ends with 2 EOS tokens. Are you "
                                   "sure this is what you want?\n",
                                   "check_double_bos_eos");
                }
            }
            break;
        }
        case RODIV_VOCAB_TYPE_WPM: {
            llm_tokenizer_wpm_session session(vocab, wpm_trie);
            // Here add_special alone decides on the start and separator tokens; the add flags of
            // the record are not consulted in this branch.
            if (add_special) {
                rodiv_push_required(output, special_bos_id, "BOS");
            }
            each_fragment(buffer, output, [&](const std::string & text) { session.tokenize(text, output); });
            if (add_special) {
                rodiv_push_required(output, special_sep_id, "SEP");
            }
            break;
        }
        case RODIV_VOCAB_TYPE_UGM: {
            llm_tokenizer_ugm_session session(vocab, *static_cast<const llm_tokenizer_ugm *>(tokenizer.get()));
            if (add_special && add_bos) {
                rodiv_push_required(output, special_bos_id, "BOS");
            }
            each_fragment(buffer, output, [&](const std::string & text) { session.tokenize(text, output); });
            check_double_bos(*this, output, "tokenize");
            if (add_special && add_eos) {
                rodiv_push_required(output, special_eos_id, "EOS");
            }
            break;
        }
        case RODIV_VOCAB_TYPE_RWKV: {
            llm_tokenizer_rwkv_session session(vocab, *static_cast<const llm_tokenizer_rwkv *>(tokenizer.get()));
            // This kind adds neither start nor end token, so add_special has no effect on it.
            each_fragment(buffer, output, [&](const std::string & text) { session.tokenize(text, output); });
            break;
        }
        case RODIV_VOCAB_TYPE_PLAMO2:
        case RODIV_VOCAB_TYPE_PLAMO3: {
            const auto & plamo = *static_cast<const llm_tokenizer_plamo2 *>(tokenizer.get());
            if (add_special && add_bos) {
                rodiv_push_required(output, special_bos_id, "BOS");
            }
            each_fragment(buffer, output, [&](const std::string & text) {
                const std::vector<rodiv_token> ids = plamo.encode(text);
                output.insert(output.end(), ids.begin(), ids.end());
            });
            check_double_bos(*this, output, "tokenize");
            if (add_special && add_eos) {
                rodiv_push_required(output, special_eos_id, "EOS");
            }
            break;
        }
        case RODIV_VOCAB_TYPE_TEST: {
            const uint64_t n = id_to_token.size();
            size_t         reserve = 0;
            for (const fragment & f : buffer) {
                // Rounds up to whole groups of five bytes: a stretch of 7 bytes gives (7 + 4) / 5
                // = 2 tokens, the number the loop below produces.
                reserve += f.is_token ? 1 : size_t(f.length + 4) / 5;
            }
            output.reserve(output.size() + reserve);
            for (const fragment & f : buffer) {
                if (f.is_token) {
                    output.push_back(f.token);
                    continue;
                }
                const uint8_t * p = reinterpret_cast<const uint8_t *>(f.raw_text->data()) + f.offset;
                // Each group of up to five bytes is hashed to one id, and nothing is looked up by
                // text. With 1000 tokens, "ab" gives 97 * 31 + 98 = 3105 and so the id 105.
                // Different texts may share an id, so the text cannot be recovered. load refuses a
                // TEST vocabulary without tokens because of the division by n.
                for (int64_t i = 0; i < f.length; i += 5) {
                    const int64_t end = std::min(f.length, i + 5);
                    uint64_t      h   = p[i];
                    for (int64_t j = i + 1; j < end; ++j) {
                        h = h * 31 + p[j];
                    }
                    output.push_back(rodiv_token(h % n));
                }
            }
            break;
        }
        default:
            DADE_ABORT("fatal error");
    }
    return output;
}

// ---------------------------------------------------------------------------
// Pieces and detokenize
// ---------------------------------------------------------------------------

std::string rodiv_vocab::impl::token_to_piece_for_cache(rodiv_token token, bool special) const {
    // Renders a token from the table alone and never reads the piece cache, so load can call it
    // while that cache is being filled. The checked access throws for an id outside the table.
    const token_data & td = id_to_token.at(token);
    const int          a  = td.attr;
    if (!special && (a & (RODIV_TOKEN_ATTR_CONTROL | RODIV_TOKEN_ATTR_UNKNOWN))) {
        return {};
    }
    // Reached by tokens that are neither special nor normal. A byte token gives its one raw byte,
    // which may be part of a longer UTF-8 character; an unused or undefined token gives an empty
    // piece.
    auto byte_piece = [&]() -> std::string {
        if (a & RODIV_TOKEN_ATTR_BYTE) {
            return std::string(1, char(token_to_byte(token)));
        }
        return {};
    };
    switch (type) {
        case RODIV_VOCAB_TYPE_SPM:
        case RODIV_VOCAB_TYPE_WPM:
        case RODIV_VOCAB_TYPE_UGM:
            // The special bits are tested before NORMAL because load_special_tokens can leave a
            // token with both. Such a token keeps its text as it is, and an escaped space in it is
            // not turned back.
            if (a & k_attr_special) {
                return td.text;
            }
            if (a & RODIV_TOKEN_ATTR_NORMAL) {
                std::string s = td.text;
                rodiv_unescape_whitespace(s);
                return s;
            }
            return byte_piece();
        case RODIV_VOCAB_TYPE_BPE:
            if (a & k_attr_special) {
                return td.text;
            }
            if (a & RODIV_TOKEN_ATTR_NORMAL) {
                // BPE has three ways to render a normal token: the bare text for this
                // pre-tokenizer, unescaping where spaces were escaped, and otherwise decoding each
                // character to a byte. The choice has to match what tokenize did to the text, or
                // the output would not read like the input.
                if (pre_type == k_pre_soprano) {
                    return td.text;
                }
                if (escape_whitespaces) {
                    std::string s = td.text;
                    rodiv_unescape_whitespace(s);
                    return s;
                }
                return rodiv_decode_text(td.text);
            }
            return byte_piece();
        case RODIV_VOCAB_TYPE_RWKV: {
            const std::vector<uint8_t> raw = rodiv_unescape_rwkv_token(td.text);
            return std::string(raw.begin(), raw.end());
        }
        case RODIV_VOCAB_TYPE_PLAMO2:
        case RODIV_VOCAB_TYPE_PLAMO3: {
            const std::string & t     = td.text;
            auto                is_hex = [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            };
            // The form is checked before the digits are read, as stoi throws on a text that is no
            // number. A token that does not match is returned as written.
            if ((a & RODIV_TOKEN_ATTR_BYTE) && t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>' &&
                is_hex(t[3]) && is_hex(t[4])) {
                return std::string(1, char(std::stoi(t.substr(3, 2), nullptr, 16)));
            }
            return t;
        }
        case RODIV_VOCAB_TYPE_TEST:
            // The TEST kind hashes text to ids, so it renders the id itself in hexadecimal: 255
            // gives ff.
            return format("%x", unsigned(token));
        default:
            DADE_ABORT("fatal error");
    }
}

int32_t rodiv_vocab::impl::token_to_piece(rodiv_token token, char * buf, int32_t length, int32_t lstrip,
                                          bool special) const {
    const int a = token_get_attr(token);
    // Must stay ahead of the cache lookup. The cached pieces were rendered with their special
    // texts, so the cache alone would reveal control tokens that the caller did not ask for.
    if (!special && (a & (RODIV_TOKEN_ATTR_CONTROL | RODIV_TOKEN_ATTR_UNKNOWN))) {
        return 0;
    }
    if (!token_to_piece_cache.empty()) {
        const std::string & piece = token_to_piece_cache.at(size_t(token));
        return copy_piece(piece.data(), piece.size(), buf, length, lstrip);
    }
    const std::string piece = token_to_piece_for_cache(token, special);
    return copy_piece(piece.data(), piece.size(), buf, length, lstrip);
}

// Writes the pieces one after another into the caller's buffer and returns the number of bytes,
// without a terminating zero. If they do not fit, it returns the negated size needed before
// cleaning, so a caller can allocate that much and call again.
int32_t rodiv_vocab::impl::detokenize(const rodiv_token * tokens, int32_t n_tokens, char * text, int32_t text_len_max,
                                      bool remove_special, bool unparse_special) const {
    if (type == RODIV_VOCAB_TYPE_NONE) {
        return 0;
    }
    if (!tokenizer) {
        DADE_ABORT("tokenizer && \"Tokenizer not initialized. Call rodiv_vocab::init_tokenizer() first.\"");
    }

    int64_t avail = text_len_max;
    int64_t total = 0;

    bool remove_space = add_space_prefix;
    if (remove_special && add_bos && n_tokens > 0 && tokens[0] == special_bos_id) {
        remove_space = false;
        n_tokens--;
        tokens++;
    }
    // The count is tested again because removing the start token may have emptied the list. A
    // single token that is both start and end is thus removed once.
    if (remove_special && add_eos && n_tokens > 0 && tokens[n_tokens - 1] == special_eos_id) {
        n_tokens--;
    }

    // Undoes the one mark that tokenize puts before a BPE text when the prepend scheme is "first".
    bool strip_leading = type == RODIV_VOCAB_TYPE_BPE && metaspace_prepend_scheme == 1;
    char * out = text;
    for (int32_t i = 0; i < n_tokens; ++i) {
        if (avail < 0) {
            DADE_ABORT("avail >= 0");
        }
        const rodiv_token id = tokens[i];
        // The space prefix concerns the first token only, while the prepend mark may sit on a
        // later one when hidden special tokens come before it. Both together still strip a single
        // space.
        const int32_t lstrip = (i == 0 ? (remove_space || strip_leading) : strip_leading) ? 1 : 0;
        const int32_t n_chars = token_to_piece(id, out, int32_t(avail), lstrip, unparse_special);
        // Stays on only as long as the tokens so far were control or unknown tokens that print
        // nothing. The first token that can be visible switches it off, so spaces inside the text
        // are kept.
        strip_leading = strip_leading && !unparse_special &&
                        (id_to_token[id].attr & (RODIV_TOKEN_ATTR_CONTROL | RODIV_TOKEN_ATTR_UNKNOWN));
        // From the first piece that does not fit, avail is 0 and the loop only counts. With a
        // buffer of 4 and pieces of 3, 3 and 2 bytes, total grows to 3, 6 and 8 and the result is
        // -8. Setting avail to 0 also keeps a shorter later piece from being written behind the
        // gap.
        if (n_chars < 0) {
            avail = 0;
            total -= n_chars;
        } else if (n_chars > 0) {
            avail -= n_chars;
            out += n_chars;
            total += n_chars;
        }
    }

    // Has to return before the cleaning, which reads total bytes from the buffer; here fewer than
    // that were written.
    if (total > text_len_max) {
        return int32_t(-total);
    }

    if (clean_spaces) {
        // Three passes, each keeping the first byte and rewriting the rest
        // in place; only spaces at index 1 or later are dropped.
        int32_t len = int32_t(total);
        auto    is_punct = [](char c) { return c == '?' || c == '!' || c == '.' || c == ','; };
        if (len > 0) {
            int32_t w = 1;
            for (int32_t r = 1; r < len; ++r) {
                // First pass: drops a space that stands before one of four punctuation marks, so
                // "Hi !" becomes "Hi!". The write index never overtakes the read index, so
                // rewriting in place loses nothing.
                if (text[r] == ' ' && r + 1 < len && is_punct(text[r + 1])) {
                    continue;
                }
                text[w++] = text[r];
            }
            len = w;

            w = 1;
            for (int32_t r = 1; r < len; ++r) {
                // Second pass: joins an apostrophe that stands alone between spaces, so "a ' b"
                // becomes "a'b". Skipping two more bytes consumes the apostrophe and the space
                // after it.
                if (text[r] == ' ' && r + 2 < len && text[r + 1] == '\'' && text[r + 2] == ' ') {
                    text[w++] = '\'';
                    r += 2;
                    continue;
                }
                text[w++] = text[r];
            }
            len = w;

            w = 1;
            for (int32_t r = 1; r < len; ++r) {
                // Third pass: closes the gap before contractions, so "it 's" becomes "it's" and
                // "we 've" becomes "we've". It works on the result of the pass before, with the
                // shortened length. At the end of the text x2 is 0, which matches no letter.
                if (text[r] == ' ' && r + 2 < len && text[r + 1] == '\'') {
                    const char x1 = text[r + 2];
                    const char x2 = r + 3 < len ? text[r + 3] : 0;
                    if (x1 == 's' || x1 == 'm' || (x1 == 'r' && x2 == 'e') || (x1 == 'v' && x2 == 'e')) {
                        continue;
                    }
                }
                text[w++] = text[r];
            }
            len = w;
        }
        total = len;
    }

    return total <= text_len_max ? int32_t(total) : int32_t(-total);
}

// ---------------------------------------------------------------------------
// Description
// ---------------------------------------------------------------------------

void rodiv_vocab::impl::print_info() const {
    const char * f = "print_info";
    RODIV_LOG_INFO("%s: vocab type            = %s\n", f, vocab.type_name().c_str());
    RODIV_LOG_INFO("%s: n_vocab               = %u\n", f, uint32_t(id_to_token.size()));
    RODIV_LOG_INFO("%s: n_merges              = %u\n", f, uint32_t(bpe_ranks.size()));

    // Ids outside the table, including the null id, give an empty string, so the log lines below
    // need no test of their own for the text.
    auto text_of = [this](rodiv_token id) -> const char * {
        return id >= 0 && size_t(id) < id_to_token.size() ? id_to_token[id].text.c_str() : "";
    };
    // These strings are used as log formats, so each must take a string, an integer and a string
    // in that order; nothing checks a new row against the arguments passed below.
    const std::pair<const char *, rodiv_token> lines[] = {
        { "%s: BOS token             = %d '%s'\n", special_bos_id },
        { "%s: EOS token             = %d '%s'\n", special_eos_id },
        { "%s: EOT token             = %d '%s'\n", special_eot_id },
        { "%s: EOM token             = %d '%s'\n", special_eom_id },
        { "%s: UNK token             = %d '%s'\n", special_unk_id },
        { "%s: SEP token             = %d '%s'\n", special_sep_id },
        { "%s: PAD token             = %d '%s'\n", special_pad_id },
        { "%s: MASK token            = %d '%s'\n", special_mask_id },
        { "%s: LF token              = %d '%s'\n", newline_id },
        { "%s: FIM PRE token         = %d '%s'\n", special_fim_pre_id },
        { "%s: FIM SUF token         = %d '%s'\n", special_fim_suf_id },
        { "%s: FIM MID token         = %d '%s'\n", special_fim_mid_id },
        { "%s: FIM PAD token         = %d '%s'\n", special_fim_pad_id },
        { "%s: FIM REP token         = %d '%s'\n", special_fim_rep_id },
        { "%s: FIM SEP token         = %d '%s'\n", special_fim_sep_id },
    };
    for (const auto & l : lines) {
        if (l.second != RODIV_TOKEN_NULL) {
            rodiv_log_internal(DADE_LOG_LEVEL_INFO, l.first, f, l.second, text_of(l.second));
        }
    }
    // Members outside the table (an end id of -1 joined by a rule) have no
    // text; they are described without one.
    for (rodiv_token id : special_eog_ids) {
        RODIV_LOG_INFO("%s: EOG token             = %d '%s'\n", f, id, text_of(id));
    }
    RODIV_LOG_INFO("%s: max token length      = %d\n", f, max_token_len);
}

// ---------------------------------------------------------------------------
// rodiv_vocab
// ---------------------------------------------------------------------------

rodiv_vocab::rodiv_vocab() : pimpl(new impl(*this)) {}
rodiv_vocab::~rodiv_vocab() = default;

void rodiv_vocab::load(rodiv_model_loader & ml, const LLM_KV & kv) { pimpl->load(ml, kv); }

std::string rodiv_vocab::get_tokenizer_model() const { return pimpl->tokenizer_model; }
std::string rodiv_vocab::get_tokenizer_pre() const { return pimpl->tokenizer_pre; }
enum rodiv_vocab_type rodiv_vocab::get_type() const { return pimpl->type; }
int rodiv_vocab::get_pre_type() const { return pimpl->pre_type; }
// Counts the dummy entries of a model without vocabulary too, so a positive result does not mean
// that the tokens have texts.
uint32_t rodiv_vocab::n_tokens() const { return uint32_t(pimpl->id_to_token.size()); }
uint32_t rodiv_vocab::n_token_types() const { return pimpl->n_token_types; }

std::string rodiv_vocab::type_name() const {
    switch (pimpl->type) {
        case RODIV_VOCAB_TYPE_NONE: return "no vocab";
        case RODIV_VOCAB_TYPE_SPM: return "SPM";
        case RODIV_VOCAB_TYPE_BPE: return "BPE";
        case RODIV_VOCAB_TYPE_WPM: return "WPM";
        case RODIV_VOCAB_TYPE_UGM: return "UGM";
        case RODIV_VOCAB_TYPE_RWKV: return "RWKV";
        case RODIV_VOCAB_TYPE_PLAMO2: return "PLaMo2";
        case RODIV_VOCAB_TYPE_TEST: return "TEST";
        case RODIV_VOCAB_TYPE_PLAMO3: return "PLaMo3";
        default: return "unknown";
    }
}

// The attribute tests are independent of each other: a token that the load turned into a control
// token by its text may be normal and control at the same time.
bool rodiv_vocab::is_normal(rodiv_token id) const { return pimpl->has_attr(id, RODIV_TOKEN_ATTR_NORMAL); }
bool rodiv_vocab::is_unknown(rodiv_token id) const { return pimpl->has_attr(id, RODIV_TOKEN_ATTR_UNKNOWN); }
bool rodiv_vocab::is_control(rodiv_token id) const { return pimpl->has_attr(id, RODIV_TOKEN_ATTR_CONTROL); }
bool rodiv_vocab::is_byte(rodiv_token id) const { return pimpl->has_attr(id, RODIV_TOKEN_ATTR_BYTE); }
bool rodiv_vocab::is_user_defined(rodiv_token id) const { return pimpl->has_attr(id, RODIV_TOKEN_ATTR_USER_DEFINED); }
bool rodiv_vocab::is_unused(rodiv_token id) const { return pimpl->has_attr(id, RODIV_TOKEN_ATTR_UNUSED); }

// The null id is excluded explicitly because the set may contain it. An id outside the table is
// simply not found, so this accepts whatever integer it is given.
bool rodiv_vocab::is_eog(rodiv_token id) const {
    return id != RODIV_TOKEN_NULL && pimpl->special_eog_ids.count(id) > 0;
}

uint8_t rodiv_vocab::token_to_byte(rodiv_token id) const { return pimpl->token_to_byte(id); }
rodiv_token rodiv_vocab::byte_to_token(uint8_t ch) const { return pimpl->byte_to_token(ch); }

// Returns the null id for an unknown text, unlike the internal id_of_text, which throws.
rodiv_token rodiv_vocab::text_to_token(std::string_view text) const {
    DADE_ASSERT(pimpl->type != RODIV_VOCAB_TYPE_NONE);
    const auto it = pimpl->token_to_id.find(text);
    return it == pimpl->token_to_id.end() ? RODIV_TOKEN_NULL : it->second;
}

// The reference points into the table and stays valid as long as the vocabulary, since the table
// does not change after the load. An id outside it throws.
const rodiv_vocab::token_data & rodiv_vocab::get_token_data(rodiv_token id) const {
    DADE_ASSERT(pimpl->type != RODIV_VOCAB_TYPE_NONE);
    return pimpl->id_to_token.at(id);
}

const char * rodiv_vocab::token_get_text(rodiv_token id) const { return get_token_data(id).text.c_str(); }
float rodiv_vocab::token_get_score(rodiv_token id) const { return get_token_data(id).score; }
rodiv_token_attr rodiv_vocab::token_get_attr(rodiv_token id) const { return pimpl->token_get_attr(id); }

rodiv_token rodiv_vocab::token_bos() const { return pimpl->special_bos_id; }
rodiv_token rodiv_vocab::token_eos() const { return pimpl->special_eos_id; }
rodiv_token rodiv_vocab::token_eot() const { return pimpl->special_eot_id; }
rodiv_token rodiv_vocab::token_eom() const { return pimpl->special_eom_id; }
rodiv_token rodiv_vocab::token_unk() const { return pimpl->special_unk_id; }
rodiv_token rodiv_vocab::token_sep() const { return pimpl->special_sep_id; }
rodiv_token rodiv_vocab::token_nl() const { return pimpl->newline_id; }
rodiv_token rodiv_vocab::token_pad() const { return pimpl->special_pad_id; }
rodiv_token rodiv_vocab::token_mask() const { return pimpl->special_mask_id; }
// Prefix, middle and suffix are second names for the FIM pre, mid and suf ids and return the same
// fields.
rodiv_token rodiv_vocab::token_prefix() const { return pimpl->special_fim_pre_id; }
rodiv_token rodiv_vocab::token_middle() const { return pimpl->special_fim_mid_id; }
rodiv_token rodiv_vocab::token_suffix() const { return pimpl->special_fim_suf_id; }
rodiv_token rodiv_vocab::token_fim_pre() const { return pimpl->special_fim_pre_id; }
rodiv_token rodiv_vocab::token_fim_suf() const { return pimpl->special_fim_suf_id; }
rodiv_token rodiv_vocab::token_fim_mid() const { return pimpl->special_fim_mid_id; }
rodiv_token rodiv_vocab::token_fim_pad() const { return pimpl->special_fim_pad_id; }
rodiv_token rodiv_vocab::token_fim_rep() const { return pimpl->special_fim_rep_id; }
rodiv_token rodiv_vocab::token_fim_sep() const { return pimpl->special_fim_sep_id; }

bool rodiv_vocab::get_add_space_prefix() const { return pimpl->add_space_prefix; }
bool rodiv_vocab::get_add_bos() const { return pimpl->add_bos; }
bool rodiv_vocab::get_add_eos() const { return pimpl->add_eos; }
bool rodiv_vocab::get_add_sep() const { return pimpl->add_sep; }
bool rodiv_vocab::get_dna_auto_tags() const { return pimpl->dna_auto_tags; }
bool rodiv_vocab::get_ignore_merges() const { return pimpl->ignore_merges; }
bool rodiv_vocab::get_clean_spaces() const { return pimpl->clean_spaces; }
bool rodiv_vocab::get_remove_extra_whitespaces() const { return pimpl->remove_extra_whitespaces; }
bool rodiv_vocab::get_escape_whitespaces() const { return pimpl->escape_whitespaces; }
bool rodiv_vocab::get_treat_whitespace_as_suffix() const { return pimpl->treat_whitespace_as_suffix; }

const rodiv_vocab::normalizer_options & rodiv_vocab::get_normalizer_opts() const { return pimpl->normalizer; }
const std::vector<rodiv_token> & rodiv_vocab::get_suppress_tokens() const { return pimpl->suppress_tokens; }
std::vector<char> rodiv_vocab::get_precompiled_charsmap() const { return pimpl->precompiled_charsmap; }

int rodiv_vocab::max_token_len() const { return pimpl->max_token_len; }

// Returns the position of the merge in the file's list, or -1 if there is none. Spaces are ruled
// out by assertion because a space separates the two halves in that list. The search uses views,
// so callers need not build strings for it.
int rodiv_vocab::find_bpe_rank(std::string_view token_left, std::string_view token_right) const {
    DADE_ASSERT(token_left.find(' ') == std::string::npos);
    DADE_ASSERT(token_right.find(' ') == std::string::npos);
    const auto it = pimpl->bpe_ranks.find(std::pair<std::string_view, std::string_view>(token_left, token_right));
    return it == pimpl->bpe_ranks.end() ? -1 : it->second;
}

// Puts the merges back in the order of their ranks. The size comes from the highest rank, not from
// the number of entries, because a repeated merge leaves a gap: "a b", "a b", "c d" have the ranks
// 0 and 2, giving three entries with an empty one in the middle. With no merges, max_rank stays -1
// and the list is empty.
std::vector<std::string> rodiv_vocab::get_bpe_merges() const {
    int max_rank = -1;
    for (const auto & it : pimpl->bpe_ranks) {
        max_rank = std::max(max_rank, it.second);
    }
    std::vector<std::string> out(size_t(max_rank + 1));
    for (const auto & it : pimpl->bpe_ranks) {
        out[size_t(it.second)] = it.first.first + " " + it.first.second;
    }
    return out;
}

std::vector<rodiv_token> rodiv_vocab::tokenize(const std::string & raw_text, bool add_special,
                                                bool parse_special) const {
    return pimpl->tokenize(raw_text, add_special, parse_special);
}

// Returns the number of ids written. If the buffer is too small, it writes nothing and returns the
// negated number needed: 7 ids and room for 5 give -7.
int32_t rodiv_vocab::tokenize(const char * text, int32_t text_len, rodiv_token * tokens, int32_t n_tokens_max,
                              bool add_special, bool parse_special) const {
    DADE_ASSERT(text_len >= 0);
    const std::vector<rodiv_token> res = tokenize(std::string(text, size_t(text_len)), add_special, parse_special);
    // The limit lets the count and its negative fit in 32 bits. It also keeps INT32_MIN free as an
    // error value that no negated count can equal.
    if (res.size() >= size_t(INT32_MAX)) {
        RODIV_LOG_ERROR("%s: tokenization result size %zu exceeds int32_t limit\n", "tokenize", res.size());
        return INT32_MIN;
    }
    if (n_tokens_max < int32_t(res.size())) {
        return -int32_t(res.size());
    }
    std::copy(res.begin(), res.end(), tokens);
    return int32_t(res.size());
}

int32_t rodiv_vocab::token_to_piece(rodiv_token token, char * buf, int32_t length, int32_t lstrip,
                                    bool special) const {
    return pimpl->token_to_piece(token, buf, length, lstrip, special);
}

// Gives the cached piece, in which control tokens show their text. Without a vocabulary the cache
// is empty, so the checked access throws for each id.
const std::string & rodiv_vocab::token_to_piece(rodiv_token token) const {
    return pimpl->token_to_piece_cache.at(size_t(token));
}

int32_t rodiv_vocab::detokenize(const rodiv_token * tokens, int32_t n_tokens, char * text, int32_t text_len_max,
                                bool remove_special, bool unparse_special) const {
    return pimpl->detokenize(tokens, n_tokens, text, text_len_max, remove_special, unparse_special);
}

std::string rodiv_vocab::detokenize(const std::vector<rodiv_token> & tokens, bool special) const {
    // A first guess of one byte per token, with a minimum size. If it is too small, the negative
    // result gives the size for a second call. Cleaning can make the final text shorter than that
    // size, hence the resize at the end.
    std::string text(std::max<size_t>(22, tokens.size()), '\0');
    int32_t n = detokenize(tokens.data(), int32_t(tokens.size()), text.data(), int32_t(text.size()), false, special);
    if (n < 0) {
        text.resize(size_t(-n));
        n = detokenize(tokens.data(), int32_t(tokens.size()), text.data(), int32_t(text.size()), false, special);
        DADE_ASSERT(n <= int32_t(text.size()));
    }
    text.resize(size_t(n));
    return text;
}

void rodiv_vocab::print_info() const { pimpl->print_info(); }

// ---------------------------------------------------------------------------
// Public C functions
// ---------------------------------------------------------------------------

namespace {

// Guards the C functions, because the methods behind them assert that there is a vocabulary, and
// several index the table unchecked or throw. Testing the type matters, since dummy tokens would
// pass the range test.
bool valid_id(const rodiv_vocab * vocab, rodiv_token id) {
    return vocab->get_type() != RODIV_VOCAB_TYPE_NONE && id >= 0 && uint32_t(id) < vocab->n_tokens();
}

} // namespace

int32_t rodiv_vocab_n_tokens(const rodiv_vocab * vocab) { return int32_t(vocab->n_tokens()); }

// From its declaration on, this function hides the enum of the same name, so the type has to be
// written with the enum keyword.
enum rodiv_vocab_type rodiv_vocab_type(const rodiv_vocab * vocab) { return vocab->get_type(); }

// The returned pointer belongs to the vocabulary and is valid as long as it lives. A bad id gives
// null.
const char * rodiv_vocab_get_text(const rodiv_vocab * vocab, rodiv_token token) {
    return valid_id(vocab, token) ? vocab->token_get_text(token) : nullptr;
}

// A bad id gives 0, which is also an ordinary score, so the result alone does not tell a caller
// that the id was wrong.
float rodiv_vocab_get_score(const rodiv_vocab * vocab, rodiv_token token) {
    return valid_id(vocab, token) ? vocab->token_get_score(token) : 0.0f;
}

enum rodiv_token_attr rodiv_vocab_get_attr(const rodiv_vocab * vocab, rodiv_token token) {
    return valid_id(vocab, token) ? vocab->token_get_attr(token) : RODIV_TOKEN_ATTR_UNDEFINED;
}

// Needs no valid_id test, since the lookup in the set accepts any integer.
bool rodiv_vocab_is_eog(const rodiv_vocab * vocab, rodiv_token token) { return vocab->is_eog(token); }

bool rodiv_vocab_is_control(const rodiv_vocab * vocab, rodiv_token token) {
    return valid_id(vocab, token) && vocab->is_control(token);
}

rodiv_token rodiv_vocab_bos(const rodiv_vocab * vocab) { return vocab->token_bos(); }
rodiv_token rodiv_vocab_eos(const rodiv_vocab * vocab) { return vocab->token_eos(); }
rodiv_token rodiv_vocab_eot(const rodiv_vocab * vocab) { return vocab->token_eot(); }
rodiv_token rodiv_vocab_sep(const rodiv_vocab * vocab) { return vocab->token_sep(); }
rodiv_token rodiv_vocab_nl(const rodiv_vocab * vocab) { return vocab->token_nl(); }
rodiv_token rodiv_vocab_pad(const rodiv_vocab * vocab) { return vocab->token_pad(); }
rodiv_token rodiv_vocab_mask(const rodiv_vocab * vocab) { return vocab->token_mask(); }
rodiv_token rodiv_vocab_fim_pre(const rodiv_vocab * vocab) { return vocab->token_fim_pre(); }
rodiv_token rodiv_vocab_fim_suf(const rodiv_vocab * vocab) { return vocab->token_fim_suf(); }
rodiv_token rodiv_vocab_fim_mid(const rodiv_vocab * vocab) { return vocab->token_fim_mid(); }
rodiv_token rodiv_vocab_fim_pad(const rodiv_vocab * vocab) { return vocab->token_fim_pad(); }
rodiv_token rodiv_vocab_fim_rep(const rodiv_vocab * vocab) { return vocab->token_fim_rep(); }
rodiv_token rodiv_vocab_fim_sep(const rodiv_vocab * vocab) { return vocab->token_fim_sep(); }

bool rodiv_vocab_get_add_bos(const rodiv_vocab * vocab) { return vocab->get_add_bos(); }
bool rodiv_vocab_get_add_eos(const rodiv_vocab * vocab) { return vocab->get_add_eos(); }
bool rodiv_vocab_get_add_sep(const rodiv_vocab * vocab) { return vocab->get_add_sep(); }

// The list stays the property of the vocabulary and must not be freed or changed. The count may be
// left out by passing null, and for an empty list the pointer must not be read.
const rodiv_token * rodiv_vocab_get_suppress_tokens(const rodiv_vocab * vocab, int32_t * n_out) {
    const auto & ids = vocab->get_suppress_tokens();
    if (n_out != nullptr) {
        *n_out = int32_t(ids.size());
    }
    return ids.data();
}

int32_t rodiv_tokenize(const rodiv_vocab * vocab, const char * text, int32_t text_len, rodiv_token * tokens,
                       int32_t n_tokens_max, bool add_special, bool parse_special) {
    // A null text is accepted when the length is 0. It is replaced by an empty literal below, so
    // that no string is constructed from a null pointer.
    if (text_len < 0 || (text == nullptr && text_len > 0)) {
        RODIV_LOG_ERROR("%s: invalid text length %d\n", "rodiv_tokenize", text_len);
        return INT32_MIN;
    }
    // Callers of the C interface cannot handle C++ exceptions, so failures such as a missing
    // vocabulary end here as a log line and INT32_MIN. That value is not a buffer size and must
    // not be negated to get one.
    try {
        return vocab->tokenize(text_len > 0 ? text : "", text_len, tokens, n_tokens_max, add_special, parse_special);
    } catch (const std::exception & e) {
        RODIV_LOG_ERROR("%s: tokenization failed: %s\n", "rodiv_tokenize", e.what());
        return INT32_MIN;
    }
}

int32_t rodiv_token_to_piece(const rodiv_vocab * vocab, rodiv_token token, char * buf, int32_t length,
                             int32_t lstrip, bool special) {
    // A bad id returns 0, the same as a token whose piece is empty or hidden.
    if (!valid_id(vocab, token)) {
        return 0;
    }
    return vocab->token_to_piece(token, buf, length, lstrip, special);
}

int32_t rodiv_detokenize(const rodiv_vocab * vocab, const rodiv_token * tokens, int32_t n_tokens, char * text,
                         int32_t text_len_max, bool remove_special, bool unparse_special) {
    // A negative count has to leave here: cast to size_t for the reserve below, it would ask for
    // an enormous amount of memory.
    if (vocab->get_type() == RODIV_VOCAB_TYPE_NONE || n_tokens <= 0) {
        return 0;
    }
    std::vector<rodiv_token> ids;
    ids.reserve(size_t(n_tokens));
    // Ids outside the vocabulary are skipped without a message, because the lookup behind
    // detokenize would throw on them. The rest keeps its order, and the result is the text of the
    // valid ids alone.
    for (int32_t i = 0; i < n_tokens; ++i) {
        if (valid_id(vocab, tokens[i])) {
            ids.push_back(tokens[i]);
        }
    }
    // A negative buffer size is raised to 0, as detokenize ends the process when it starts with
    // less than nothing available. With 0, the call returns the negated size needed, which callers
    // can use to ask for it.
    return vocab->detokenize(ids.data(), int32_t(ids.size()), text, std::max(text_len_max, 0), remove_special,
                             unparse_special);
}
