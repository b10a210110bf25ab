// The name tables of the vocabulary load: tokenizer model names to kinds and
// default special ids, per-kind flag defaults, and pre-tokenizer names to
// type numbers with their flag changes. Names compare byte for byte.
#include "rodiv-vocab-tables.h"

#include <cstring>

namespace {

// Each value is a bit of its own, so a row can join several with | and vocab_pre_apply can test
// them one by one. A further flag needs the next free bit, a field in vocab_pre_result and a line
// in vocab_pre_apply; without that line, rows that set it would have no effect.
enum : unsigned {
    NO_CLEAN = 1u << 0,
    IGNORE_MERGES = 1u << 1,
    BOS = 1u << 2,
    SEP = 1u << 3,
    ESCAPE = 1u << 4,
    NO_BOS_ID = 1u << 5,
    NO_LOWERCASE = 1u << 6,
};

// Rows are filled by position, so the order of these fields has to match the order of the values
// in k_pre_rows.
struct pre_row {
    const char * name;
    int          type;
    // Bits of the enum above; with 0, vocab_pre_apply sets every bool of its result to false.
    unsigned     flags;
};

// Names may share a type and still differ in flags: "qwen2" and "megrez" are both 11, but only the
// first carries NO_CLEAN. The flags therefore cannot be derived from the type number. The numbers
// also have gaps (16, 33 and 34 belong to no row), so a type is not an index into this array.
const pre_row k_pre_rows[] = {
    { "default", 0, 0 },
    { "rodiv3", 1, IGNORE_MERGES | BOS },
    { "rodiv-v3", 1, IGNORE_MERGES | BOS },
    { "rodiv-bpe", 1, IGNORE_MERGES | BOS },
    { "falcon3", 1, IGNORE_MERGES | BOS },
    { "falcon-h1", 1, IGNORE_MERGES | BOS },
    { "midm-2.0", 1, IGNORE_MERGES | BOS },
    { "jina-v5-nano", 1, IGNORE_MERGES | BOS },
    { "lfm2", 1, IGNORE_MERGES | NO_CLEAN | BOS },
    { "deepseek-llm", 2, NO_CLEAN },
    { "deepseek-coder", 3, NO_CLEAN },
    { "falcon", 4, 0 },
    { "mpt", 5, 0 },
    { "starcoder", 6, 0 },
    { "gpt-2", 7, 0 },
    { "phi-2", 7, 0 },
    { "jina-es", 7, 0 },
    { "jina-de", 7, 0 },
    { "gigachat", 7, 0 },
    { "jina-v2-es", 7, 0 },
    { "jina-v2-de", 7, 0 },
    { "a.x-4.0", 7, 0 },
    { "mellum", 7, 0 },
    { "modern-bert", 7, 0 },
    { "jina-v1-en", 7, SEP },
    { "jina-v2-code", 7, SEP },
    { "roberta-bpe", 7, SEP },
    { "exaone4", 7, NO_CLEAN },
    { "refact", 8, 0 },
    { "command-r", 9, NO_CLEAN },
    { "stablelm2", 10, 0 },
    { "qwen2", 11, NO_CLEAN },
    { "deepseek-r1-qwen", 11, NO_CLEAN },
    { "kormo", 11, NO_CLEAN },
    { "f2llmv2", 11, NO_CLEAN },
    { "domyn-edge", 11, NO_CLEAN },
    { "megrez", 11, 0 },
    { "olmo", 12, 0 },
    { "dbrx", 13, NO_CLEAN },
    { "smaug-bpe", 14, 0 },
    { "poro-chat", 15, NO_CLEAN },
    { "chatglm-bpe", 17, NO_BOS_ID | NO_CLEAN },
    { "glm4", 17, NO_BOS_ID | IGNORE_MERGES | NO_CLEAN },
    { "glm5", 17, NO_BOS_ID | IGNORE_MERGES | NO_CLEAN },
    { "viking", 18, NO_CLEAN },
    { "jais", 19, 0 },
    { "tekken", 20, IGNORE_MERGES | NO_CLEAN | BOS },
    { "pixtral", 20, IGNORE_MERGES | NO_CLEAN | BOS },
    { "smollm", 21, NO_CLEAN },
    { "codeshell", 22, 0 },
    { "bloom", 23, 0 },
    { "gpt3-finnish", 24, 0 },
    { "exaone", 25, 0 },
    { "chameleon", 26, BOS | NO_CLEAN },
    { "minerva-7b", 27, 0 },
    { "deepseek-v3", 28, NO_CLEAN },
    { "gpt-4o", 29, NO_CLEAN },
    { "rodiv4", 29, NO_CLEAN },
    { "kanana2", 29, NO_CLEAN },
    { "talkie", 29, NO_CLEAN },
    { "inkling2", 29, NO_BOS_ID | NO_CLEAN },
    { "superbpe", 30, NO_CLEAN },
    { "trillion", 31, NO_CLEAN },
    { "bailingmoe", 32, NO_CLEAN },
    { "bailingmoe2", 32, NO_CLEAN },
    { "llada-moe", 32, NO_CLEAN },
    { "seed-coder", 35, NO_CLEAN },
    { "hunyuan", 36, NO_CLEAN },
    { "kimi-k2", 37, NO_CLEAN },
    { "hunyuan-dense", 38, NO_CLEAN },
    { "grok-2", 39, NO_CLEAN },
    { "granite-docling", 40, NO_CLEAN },
    { "minimax-m2", 41, NO_CLEAN },
    { "afmoe", 42, NO_CLEAN },
    { "solar-open", 43, NO_CLEAN },
    { "youtu", 44, IGNORE_MERGES | NO_CLEAN },
    { "exaone-moe", 45, 0 },
    { "qwen35", 46, NO_CLEAN },
    { "tiny_aya", 47, NO_CLEAN },
    { "cohere2moe", 47, NO_CLEAN },
    { "joyai-llm", 48, NO_CLEAN },
    { "jais-2", 49, 0 },
    { "gemma4", 50, ESCAPE | NO_CLEAN },
    { "granite-embed-multi-311m", 50, ESCAPE | NO_CLEAN },
    { "sarvam-moe", 51, ESCAPE | NO_CLEAN },
    { "minicpm5", 52, IGNORE_MERGES | NO_CLEAN },
    { "whitespace", 53, NO_LOWERCASE },
    { "granite-embed-multi-97m", 54, IGNORE_MERGES | NO_CLEAN },
    { "mellum2", 55, NO_CLEAN },
    { "laguna", 56, NO_CLEAN },
    { "hy_v4", 57, NO_CLEAN },
    { "spark2_5", 58, NO_CLEAN },
    { "ufakzeka", 59, NO_CLEAN },
    { "mmbert", 60, ESCAPE },
    { "k2-horizon", 61, NO_CLEAN },
    { "flint", 62, NO_CLEAN },
    { "domyn-small", 63, ESCAPE },
    { "nemotron-3.5-embed", 64, IGNORE_MERGES | BOS },
    { "soprano", 65, 0 },
    { "tekken-num3", 66, IGNORE_MERGES | NO_CLEAN | BOS },
    { "zonos3", 67, NO_CLEAN },
};

// Scans from the top and returns the first match, so a second row with the same name would be
// unreachable. The pointer refers to the constant array and stays valid for the whole run.
const pre_row * find_pre(const std::string & name) {
    for (const pre_row & r : k_pre_rows) {
        // The whole string must be equal: "Falcon" or "falcon-" does not find "falcon".
        if (name == r.name) {
            return &r;
        }
    }
    return nullptr;
}

} // namespace

// The values after the type are bos, eos, unk, sep, pad and mask, in the field order of
// vocab_model_row: "bert" gives bos 101, eos -1, unk 100, sep 102, pad 0 and mask 103. Since 0 is
// a real id here (unk of "rodiv", pad of "t5"), a caller has to compare with -1 and not with zero
// to see that a row names no id.
const vocab_model_row * vocab_model_row_for(const std::string & name) {
    // Static, because the function hands out pointers to these rows.
    static const vocab_model_row rows[] = {
        { "no_vocab", RODIV_VOCAB_TYPE_NONE, -1, -1, -1, -1, -1, -1, false },
        { "none", RODIV_VOCAB_TYPE_NONE, -1, -1, -1, -1, -1, -1, false },
        { "rodiv", RODIV_VOCAB_TYPE_SPM, 1, 2, 0, -1, -1, -1, false },
        { "bert", RODIV_VOCAB_TYPE_WPM, 101, -1, 100, 102, 0, 103, false },
        { "gpt2", RODIV_VOCAB_TYPE_BPE, 11, 11, -1, -1, -1, -1, true },
        { "hybriddna", RODIV_VOCAB_TYPE_BPE, 11, 11, -1, -1, -1, -1, true },
        { "whitespace", RODIV_VOCAB_TYPE_BPE, 11, 11, -1, -1, -1, -1, true },
        { "gemma4", RODIV_VOCAB_TYPE_BPE, -1, -1, -1, -1, -1, -1, true },
        { "t5", RODIV_VOCAB_TYPE_UGM, -1, 1, 2, -1, 0, -1, false },
        { "rwkv", RODIV_VOCAB_TYPE_RWKV, -1, -1, -1, -1, -1, -1, false },
        { "plamo2", RODIV_VOCAB_TYPE_PLAMO2, 1, 2, 0, -1, 3, -1, false },
        { "plamo3", RODIV_VOCAB_TYPE_PLAMO3, 1, 2, 0, -1, 3, -1, false },
        { "test", RODIV_VOCAB_TYPE_TEST, -1, -1, -1, -1, -1, -1, false },
    };
    for (const vocab_model_row & r : rows) {
        if (name == r.name) {
            return &r;
        }
    }
    return nullptr;
}

// Every field is assigned on success, so values left in out from an earlier call do not survive;
// for an unknown name out stays untouched. "tekken" gives type 20 with no_clean, ignore_merges and
// add_bos true and the other four flags false.
bool vocab_pre_apply(const std::string & name, vocab_pre_result & out) {
    const pre_row * r = find_pre(name);
    if (r == nullptr) {
        return false;
    }
    out.type          = r->type;
    // The masked value becomes true for any nonzero bit, so the position of the bit does not
    // matter: NO_LOWERCASE yields 64, which is stored as true.
    out.no_clean      = r->flags & NO_CLEAN;
    out.ignore_merges = r->flags & IGNORE_MERGES;
    out.add_bos       = r->flags & BOS;
    out.add_sep       = r->flags & SEP;
    out.escape        = r->flags & ESCAPE;
    out.no_bos_id     = r->flags & NO_BOS_ID;
    out.no_lowercase  = r->flags & NO_LOWERCASE;
    return true;
}

// Unknown names give -1 and not 0, because 0 is the type of "default".
int rodiv_vocab_pre_type_from_name(const std::string & name) {
    const pre_row * r = find_pre(name);
    return r ? r->type : -1;
}
