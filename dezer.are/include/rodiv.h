// Public interface of the language-model library: its log sink, the model
// load parameters with their metadata and buffer-type overrides, the load
// entry points, the split-file naming rule and the process-wide queries.
//
// Loading failures are reported as a null model plus error lines in the log;
// a process ends only on a broken internal invariant.
#pragma once

#include "dade.h"
#include "dade-backend.h"
#include "dade-opt.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

struct gguf_context;
struct rodiv_model;

// ---------------------------------------------------------------------------
// Logging
// ---------------------------------------------------------------------------

// Sets the sink of this library and of the tensor library to the same
// callback and user pointer; a null callback restores standard error.
void rodiv_log_set(dade_log_callback callback, void * user_data);
// The tensor library's current sink.
void rodiv_log_get(dade_log_callback * callback, void ** user_data);
// Writes the text to standard error as it is and flushes it.
void rodiv_log_callback_default(enum dade_log_level level, const char * text, void * user_data);

// ---------------------------------------------------------------------------
// File types and versions
// ---------------------------------------------------------------------------

enum rodiv_fver {
    RODIV_FILE_VERSION_GGUF_V1 = 1,
    RODIV_FILE_VERSION_GGUF_V2 = 2,
    RODIV_FILE_VERSION_GGUF_V3 = 3,
};

// The dominant weight format of a file. RODIV_FTYPE_GUESSED marks a type
// inferred from the tensors rather than stored in the file.
enum rodiv_ftype {
    RODIV_FTYPE_ALL_F32        = 0,
    RODIV_FTYPE_MOSTLY_F16     = 1,
    RODIV_FTYPE_MOSTLY_Q4_0    = 2,
    RODIV_FTYPE_MOSTLY_Q4_1    = 3,
    RODIV_FTYPE_MOSTLY_Q8_0    = 7,
    RODIV_FTYPE_MOSTLY_Q5_0    = 8,
    RODIV_FTYPE_MOSTLY_Q5_1    = 9,
    RODIV_FTYPE_MOSTLY_Q2_K    = 10,
    RODIV_FTYPE_MOSTLY_Q3_K_S  = 11,
    RODIV_FTYPE_MOSTLY_Q3_K_M  = 12,
    RODIV_FTYPE_MOSTLY_Q3_K_L  = 13,
    RODIV_FTYPE_MOSTLY_Q4_K_S  = 14,
    RODIV_FTYPE_MOSTLY_Q4_K_M  = 15,
    RODIV_FTYPE_MOSTLY_Q5_K_S  = 16,
    RODIV_FTYPE_MOSTLY_Q5_K_M  = 17,
    RODIV_FTYPE_MOSTLY_Q6_K    = 18,
    RODIV_FTYPE_MOSTLY_IQ2_XXS = 19,
    RODIV_FTYPE_MOSTLY_IQ2_XS  = 20,
    RODIV_FTYPE_MOSTLY_Q2_K_S  = 21,
    RODIV_FTYPE_MOSTLY_IQ3_XS  = 22,
    RODIV_FTYPE_MOSTLY_IQ3_XXS = 23,
    RODIV_FTYPE_MOSTLY_IQ1_S   = 24,
    RODIV_FTYPE_MOSTLY_IQ4_NL  = 25,
    RODIV_FTYPE_MOSTLY_IQ3_S   = 26,
    RODIV_FTYPE_MOSTLY_IQ3_M   = 27,
    RODIV_FTYPE_MOSTLY_IQ2_S   = 28,
    RODIV_FTYPE_MOSTLY_IQ2_M   = 29,
    RODIV_FTYPE_MOSTLY_IQ4_XS  = 30,
    RODIV_FTYPE_MOSTLY_IQ1_M   = 31,
    RODIV_FTYPE_MOSTLY_BF16    = 32,
    RODIV_FTYPE_MOSTLY_TQ1_0   = 36,
    RODIV_FTYPE_MOSTLY_TQ2_0   = 37,
    RODIV_FTYPE_MOSTLY_MXFP4   = 38,
    RODIV_FTYPE_MOSTLY_NVFP4   = 39,
    RODIV_FTYPE_MOSTLY_Q1_0    = 40,
    RODIV_FTYPE_MOSTLY_Q2_0    = 41,
    RODIV_FTYPE_MOSTLY_F8_E4M3 = 42,

    RODIV_FTYPE_GUESSED = 1024,
};

// ---------------------------------------------------------------------------
// Load parameters
// ---------------------------------------------------------------------------

enum rodiv_pooling_type {
    RODIV_POOLING_TYPE_UNSPECIFIED = -1,
};

enum rodiv_split_mode {
    RODIV_SPLIT_MODE_NONE   = 0,
    RODIV_SPLIT_MODE_LAYER  = 1,
    RODIV_SPLIT_MODE_ROW    = 2,
    RODIV_SPLIT_MODE_TENSOR = 3,
};

// How weight data is read.
enum rodiv_load_mode {
    RODIV_LOAD_MODE_AUTO       = -1,
    RODIV_LOAD_MODE_NONE       = 0,
    RODIV_LOAD_MODE_MMAP       = 1,
    RODIV_LOAD_MODE_MLOCK      = 2,
    RODIV_LOAD_MODE_MMAP_MLOCK = 3,
    RODIV_LOAD_MODE_DIO        = 4,
};

enum rodiv_flash_attn_type {
    RODIV_FLASH_ATTN_TYPE_AUTO     = -1,
    RODIV_FLASH_ATTN_TYPE_DISABLED = 0,
    RODIV_FLASH_ATTN_TYPE_ENABLED  = 1,
};

enum rodiv_model_kv_override_type {
    RODIV_KV_OVERRIDE_TYPE_INT   = 0,
    RODIV_KV_OVERRIDE_TYPE_FLOAT = 1,
    RODIV_KV_OVERRIDE_TYPE_BOOL  = 2,
    RODIV_KV_OVERRIDE_TYPE_STR   = 3,
};

// One metadata override; an array of them ends with an entry whose key is
// empty.
struct rodiv_model_kv_override {
    enum rodiv_model_kv_override_type tag;

    char key[128];

    union {
        int64_t val_i64;
        double  val_f64;
        bool    val_bool;
        char    val_str[128];
    };
};

// Places the tensors whose names match the pattern (a regular expression) in
// the buffer type; an array of them ends with an entry whose pattern is null.
struct rodiv_model_tensor_buft_override {
    const char *               pattern;
    dade_backend_buffer_type_t buft;
};

// Load progress in [0, 1]; returning false cancels the load.
typedef bool (*rodiv_progress_callback)(float progress, void * user_data);

struct rodiv_model_params {
    // null-terminated list of devices to use; null chooses them
    dade_backend_dev_t * devices;

    const struct rodiv_model_tensor_buft_override * tensor_buft_overrides;

    int32_t n_gpu_layers;       // layers served by GPU devices; negative: all
    int32_t split_mode;         // enum rodiv_split_mode
    int32_t load_mode;          // enum rodiv_load_mode
    int32_t lazy_read_mode;     // 0 off, 1 tensors above 4 GiB, 2 every candidate
    int32_t main_gpu;           // the device when split_mode is none
    int32_t reserved;           // not read by the loader or the model

    const float * tensor_split; // per-device fractions, rodiv_max_devices() entries

    rodiv_progress_callback progress_callback;
    void *                  progress_callback_user_data;

    const struct rodiv_model_kv_override * kv_overrides;

    bool vocab_only;
    bool check_tensors;
    bool use_extra_bufts;
    bool no_host;
    bool no_alloc;
    bool load_nextn;

    int32_t layer_start;        // the stage's block range [start, end)
    int32_t layer_end;          // below 1: every block

    bool is_first_stage;        // the stage holds the token embedding
    bool is_last_stage;         // the stage holds the output head
    bool shard_set;             // the listed files are shards of one model

    int32_t expert_window;
    int32_t lookahead_k;
    int32_t lookahead_mode;
};

struct rodiv_model_params rodiv_model_default_params(void);

// ---------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------

struct rodiv_model * rodiv_model_load_from_file(const char * path_model, struct rodiv_model_params params);
struct rodiv_model * rodiv_model_load_from_splits(const char ** paths, size_t n_paths, struct rodiv_model_params params);
struct rodiv_model * rodiv_model_load_from_file_ptr(FILE * file, struct rodiv_model_params params);
struct rodiv_model * rodiv_model_init_from_user(struct gguf_context * metadata,
                                                void (*set_tensor_data)(struct dade_tensor * tensor, void * user_data),
                                                void * set_tensor_data_user_data, struct rodiv_model_params params);

// ---------------------------------------------------------------------------
// Model queries
// ---------------------------------------------------------------------------

// Destroys the model; null is accepted.
void rodiv_model_free(struct rodiv_model * model);
// Writes the loaded model (weights as they are now, trained or not) to a
// GGUF file at path: through a temporary file beside it, flushed to the disk
// and renamed over path, so a failed save leaves an existing file whole.
// False, with an error line naming the reason, when the architecture, the
// vocabulary or the tensors cannot be saved or the file cannot be written.
bool rodiv_model_save_to_file(const struct rodiv_model * model, const char * path_model);

const struct rodiv_vocab * rodiv_model_get_vocab(const struct rodiv_model * model);

int32_t rodiv_model_n_ctx_train(const struct rodiv_model * model);
int32_t rodiv_model_n_embd(const struct rodiv_model * model);
int32_t rodiv_model_n_embd_inp(const struct rodiv_model * model);
int32_t rodiv_model_n_embd_out(const struct rodiv_model * model);
int32_t rodiv_model_n_layer(const struct rodiv_model * model);
int32_t rodiv_model_n_layer_nextn(const struct rodiv_model * model);
int32_t rodiv_model_n_head(const struct rodiv_model * model);
int32_t rodiv_model_n_head_kv(const struct rodiv_model * model);
int32_t rodiv_model_n_swa(const struct rodiv_model * model);
uint32_t rodiv_model_n_cls_out(const struct rodiv_model * model);
const char * rodiv_model_cls_label(const struct rodiv_model * model, uint32_t i);
const char * rodiv_model_decision_label(const struct rodiv_model * model, uint32_t i);
float   rodiv_model_rope_freq_scale_train(const struct rodiv_model * model);
int32_t rodiv_model_rope_type(const struct rodiv_model * model);

// Metadata as text; the count written or needed, -1 when absent.
int32_t rodiv_model_meta_val_str(const struct rodiv_model * model, const char * key, char * buf, size_t buf_size);
int32_t rodiv_model_meta_count(const struct rodiv_model * model);
int32_t rodiv_model_meta_key_by_index(const struct rodiv_model * model, int32_t i, char * buf, size_t buf_size);
int32_t rodiv_model_meta_val_str_by_index(const struct rodiv_model * model, int32_t i, char * buf, size_t buf_size);
const char * rodiv_model_meta_key_str(int32_t key);
int32_t rodiv_model_meta_arr_n(const struct rodiv_model * model, const char * key);
const char * rodiv_model_meta_arr_str(const struct rodiv_model * model, const char * key, int32_t i);

int32_t  rodiv_model_desc(const struct rodiv_model * model, char * buf, size_t buf_size);
uint64_t rodiv_model_size(const struct rodiv_model * model);
uint64_t rodiv_model_n_params(const struct rodiv_model * model);
int32_t  rodiv_model_ftype(const struct rodiv_model * model);
const char * rodiv_model_chat_template(const struct rodiv_model * model, const char * name);

bool rodiv_model_has_encoder(const struct rodiv_model * model);
bool rodiv_model_has_decoder(const struct rodiv_model * model);
int32_t rodiv_model_decoder_start_token(const struct rodiv_model * model);
bool rodiv_model_is_recurrent(const struct rodiv_model * model);
bool rodiv_model_is_hybrid(const struct rodiv_model * model);
bool rodiv_model_is_diffusion(const struct rodiv_model * model);
uint32_t rodiv_model_n_expert(const struct rodiv_model * model);
int32_t rodiv_model_n_devices(const struct rodiv_model * model);
dade_backend_dev_t rodiv_model_get_device(const struct rodiv_model * model, int32_t i);
void rodiv_model_set_attn_rot(struct rodiv_model * model, bool on);
uint32_t rodiv_model_n_tokens_delay(const struct rodiv_model * model);
bool rodiv_model_classifier_free_guidance(const struct rodiv_model * model);

// Layers whose hidden states a draft model reads; null when none.
const int32_t * rodiv_model_target_layer_ids(const struct rodiv_model * model);
size_t          rodiv_model_target_layer_ids_n(const struct rodiv_model * model);
// The variant of a draft-head model below 4, else -1 (and for null).
int32_t  rodiv_model_dflash_variant(const struct rodiv_model * model);
uint32_t rodiv_model_dflash_selector_top_k(const struct rodiv_model * model);

// The token-embedding table as f32: its element count (0 without a
// vocabulary or table), or -1 when the table cannot be read (too large or a
// type without conversion); out, when given, receives the whole table.
int64_t rodiv_model_get_tok_embd(const struct rodiv_model * model, float * out);
// The rows of n ids one after another; n times the row width, 0 for an id
// outside the table or a missing table, -1 when the rows cannot be read.
int64_t rodiv_model_get_tok_embd_rows(const struct rodiv_model * model, const int32_t * ids, size_t n, float * out);
// n_rows rows from row as f32; false (with an error line) for a type without
// conversion.
bool rodiv_tensor_rows_to_f32(const struct dade_tensor * tensor, int64_t row, int64_t n_rows, float * out);

// Writes path_prefix-NNNNN-of-MMMMM.gguf (split_no counts from 0) and returns
// its length, or 0 when it does not fit in maxlen bytes.
int rodiv_split_path(char * buf, size_t maxlen, const char * path_prefix, int split_no, int split_count);
// The inverse: when split_path ends with the postfix of split_no of
// split_count, writes the part before it and returns its length; else 0.
int rodiv_split_prefix(char * buf, size_t maxlen, const char * split_path, int split_no, int split_count);

// ---------------------------------------------------------------------------
// Process-wide functions
// ---------------------------------------------------------------------------

void    rodiv_backend_init(void);
void    rodiv_backend_free(void);
void    rodiv_numa_init(int strategy);
int64_t rodiv_time_us(void);
size_t  rodiv_max_devices(void);
size_t  rodiv_max_tensor_buft_overrides(void);
bool    rodiv_supports_mmap(void);
bool    rodiv_supports_mlock(void);
bool    rodiv_supports_gpu_offload(void);
bool    rodiv_supports_rpc(void);

const char * rodiv_version(void);
const char * rodiv_flash_attn_type_name(enum rodiv_flash_attn_type type);
const char * rodiv_load_mode_name(enum rodiv_load_mode mode);
// Names are case-sensitive; an unknown name ends the process.
enum rodiv_load_mode rodiv_load_mode_from_str(const char * text);

// "name : feature = value | ..." for every backend registry that lists
// features; the text is overwritten by the next call.
const char * rodiv_print_system_info(void);

// ---------------------------------------------------------------------------
// Chat templates
// ---------------------------------------------------------------------------

// One message of a conversation: both strings must be non-null.
struct rodiv_chat_message {
    const char * role;
    const char * content;
};

// Formats the conversation in the built-in format that `tmpl` names or whose
// marker texts it holds (a model's template source is recognised, never
// executed); a null `tmpl` is "chatml". Returns the full length in bytes of
// the formatted text, which may exceed `length`: the caller grows its buffer
// and calls again. At most `length` - 1 bytes and a terminating NUL are
// copied to `buf`. Returns -1, leaving `buf` untouched, for an unknown
// template, a null role or content, or a null `chat` with messages.
int32_t rodiv_chat_apply_template(const char * tmpl, const struct rodiv_chat_message * chat, size_t n_msg,
                                  bool add_ass, char * buf, int32_t length);
// Writes the first min(`len`, count) built-in format names, in byte-wise
// order, into `output` and returns their count whatever `len` is. The
// strings live as long as the process.
int32_t rodiv_chat_builtin_templates(const char ** output, size_t len);

// ---------------------------------------------------------------------------
// Vocabulary
// ---------------------------------------------------------------------------

struct rodiv_vocab;

typedef int32_t rodiv_token;

#define RODIV_TOKEN_NULL -1

enum rodiv_vocab_type {
    RODIV_VOCAB_TYPE_NONE   = 0, // a model without a vocabulary
    RODIV_VOCAB_TYPE_SPM    = 1, // SentencePiece: merges by score, byte fallback
    RODIV_VOCAB_TYPE_BPE    = 2, // byte-level byte-pair merges by rank
    RODIV_VOCAB_TYPE_WPM    = 3, // WordPiece
    RODIV_VOCAB_TYPE_UGM    = 4, // Unigram
    RODIV_VOCAB_TYPE_RWKV   = 5, // greedy longest match over a trie
    RODIV_VOCAB_TYPE_PLAMO2 = 6,
    RODIV_VOCAB_TYPE_TEST   = 7, // hashes of 5-byte chunks, for tests
    RODIV_VOCAB_TYPE_PLAMO3 = 8,
};

// Bits of a token's attributes.
enum rodiv_token_attr {
    RODIV_TOKEN_ATTR_UNDEFINED    = 0,
    RODIV_TOKEN_ATTR_UNKNOWN      = 1 << 0,
    RODIV_TOKEN_ATTR_UNUSED       = 1 << 1,
    RODIV_TOKEN_ATTR_NORMAL       = 1 << 2,
    RODIV_TOKEN_ATTR_CONTROL      = 1 << 3,
    RODIV_TOKEN_ATTR_USER_DEFINED = 1 << 4,
    RODIV_TOKEN_ATTR_BYTE         = 1 << 5,
    RODIV_TOKEN_ATTR_LSTRIP       = 1 << 7, // swallows the white space before it
    RODIV_TOKEN_ATTR_RSTRIP       = 1 << 8, // swallows the white space after it
};

// Token queries. An id outside the vocabulary gives null, 0 or false; so does
// every id of a model loaded without a vocabulary.
int32_t               rodiv_vocab_n_tokens(const struct rodiv_vocab * vocab);
enum rodiv_vocab_type rodiv_vocab_type(const struct rodiv_vocab * vocab);
const char *          rodiv_vocab_get_text(const struct rodiv_vocab * vocab, rodiv_token token);
float                 rodiv_vocab_get_score(const struct rodiv_vocab * vocab, rodiv_token token);
enum rodiv_token_attr rodiv_vocab_get_attr(const struct rodiv_vocab * vocab, rodiv_token token);
bool                  rodiv_vocab_is_eog(const struct rodiv_vocab * vocab, rodiv_token token);
bool                  rodiv_vocab_is_control(const struct rodiv_vocab * vocab, rodiv_token token);

// Special ids; RODIV_TOKEN_NULL when the vocabulary has no such token.
rodiv_token rodiv_vocab_bos(const struct rodiv_vocab * vocab);
rodiv_token rodiv_vocab_eos(const struct rodiv_vocab * vocab);
rodiv_token rodiv_vocab_eot(const struct rodiv_vocab * vocab);
rodiv_token rodiv_vocab_sep(const struct rodiv_vocab * vocab);
rodiv_token rodiv_vocab_nl(const struct rodiv_vocab * vocab);
rodiv_token rodiv_vocab_pad(const struct rodiv_vocab * vocab);
rodiv_token rodiv_vocab_mask(const struct rodiv_vocab * vocab);
rodiv_token rodiv_vocab_fim_pre(const struct rodiv_vocab * vocab);
rodiv_token rodiv_vocab_fim_suf(const struct rodiv_vocab * vocab);
rodiv_token rodiv_vocab_fim_mid(const struct rodiv_vocab * vocab);
rodiv_token rodiv_vocab_fim_pad(const struct rodiv_vocab * vocab);
rodiv_token rodiv_vocab_fim_rep(const struct rodiv_vocab * vocab);
rodiv_token rodiv_vocab_fim_sep(const struct rodiv_vocab * vocab);

bool rodiv_vocab_get_add_bos(const struct rodiv_vocab * vocab);
bool rodiv_vocab_get_add_eos(const struct rodiv_vocab * vocab);
bool rodiv_vocab_get_add_sep(const struct rodiv_vocab * vocab);

// The ids the samplers must never pick; their count goes to n_out when it is
// not null.
const rodiv_token * rodiv_vocab_get_suppress_tokens(const struct rodiv_vocab * vocab, int32_t * n_out);

// Writes the ids of text[0, text_len) and returns their count; minus the
// count when n_tokens_max is too small (nothing written); INT32_MIN after an
// error line when the text cannot be tokenized.
int32_t rodiv_tokenize(const struct rodiv_vocab * vocab, const char * text, int32_t text_len, rodiv_token * tokens,
                       int32_t n_tokens_max, bool add_special, bool parse_special);

// Writes the token's text and returns its length, or minus the length needed
// (nothing written). lstrip drops up to that many leading spaces; without
// special, control and unknown tokens render as nothing.
int32_t rodiv_token_to_piece(const struct rodiv_vocab * vocab, rodiv_token token, char * buf, int32_t length,
                             int32_t lstrip, bool special);

// Joins the pieces of the ids into text; returns the bytes written, or minus
// the size needed. Ids outside the vocabulary add nothing.
int32_t rodiv_detokenize(const struct rodiv_vocab * vocab, const rodiv_token * tokens, int32_t n_tokens, char * text,
                         int32_t text_len_max, bool remove_special, bool unparse_special);

// ---------------------------------------------------------------------------
// LoRA adapters
// ---------------------------------------------------------------------------

struct rodiv_adapter_lora;

// Loads a LoRA file made for this model; null with a logged reason when the
// file cannot be read or does not fit the model. The model destroys the
// adapters still loaded on it.
struct rodiv_adapter_lora * rodiv_adapter_lora_init(struct rodiv_model * model, const char * path_lora);
struct rodiv_adapter_lora * rodiv_adapter_lora_init_from_file_ptr(struct rodiv_model * model, FILE * file);
void rodiv_adapter_lora_free(struct rodiv_adapter_lora * adapter);

// The adapter file's non-array metadata as text, written as snprintf does;
// -1 with an empty text for an unknown key or index.
int32_t rodiv_adapter_meta_val_str(const struct rodiv_adapter_lora * adapter, const char * key, char * buf,
                                   size_t buf_size);
int32_t rodiv_adapter_meta_count(const struct rodiv_adapter_lora * adapter);
int32_t rodiv_adapter_meta_key_by_index(const struct rodiv_adapter_lora * adapter, int32_t i, char * buf,
                                        size_t buf_size);
int32_t rodiv_adapter_meta_val_str_by_index(const struct rodiv_adapter_lora * adapter, int32_t i, char * buf,
                                            size_t buf_size);

// The tokens that switch an activated LoRA on; 0 for a null adapter.
uint64_t            rodiv_adapter_get_alora_n_invocation_tokens(const struct rodiv_adapter_lora * adapter);
const rodiv_token * rodiv_adapter_get_alora_invocation_tokens(const struct rodiv_adapter_lora * adapter);

// ---------------------------------------------------------------------------
// Batches
// ---------------------------------------------------------------------------

typedef int32_t rodiv_pos;
typedef int32_t rodiv_seq_id;

// One decode or encode request as parallel arrays; null members take their
// defaults (positions continue each sequence, sequence 0, output only for the
// last token).
typedef struct rodiv_batch {
    int32_t        n_tokens;
    rodiv_token *  token;
    float *        embd;
    rodiv_pos *    pos;      // plane-major when a token has several positions
    int32_t *      n_seq_id;
    rodiv_seq_id ** seq_id;
    int8_t *       logits;
    // Filled by the caller; neither allocated nor freed by the functions below.
    int32_t        n_embd_overrides;
    int32_t *      embd_override_rows;
    float *        embd_override_values;
} rodiv_batch;

// A view of n_tokens ids; everything else takes its default.
struct rodiv_batch rodiv_batch_get_one(rodiv_token * tokens, int32_t n_tokens);
// Room for n_tokens_alloc entries: rows of embd floats when embd is non-zero,
// else ids; each entry may hold n_seq_max sequence ids. n_tokens stays 0.
struct rodiv_batch rodiv_batch_init(int32_t n_tokens_alloc, int32_t embd, int32_t n_seq_max);
void               rodiv_batch_free(struct rodiv_batch batch);

// Extended batches: entries added one by one, each with its own sequences,
// positions, token id or embedding row, state row and output flag. Entry
// builders answer the new index, -1 when the batch is full, -2 when a value
// is refused (the entry stays, without it) or -3 for a sequence id out of
// range.
struct rodiv_batch_ext;

// n_rows x n_cols floats read from data.
struct rodiv_embd {
    const float * data;
    uint64_t      n_rows;
    uint64_t      n_cols;
};

// The order of a decision model's input entry, kept as given.
enum rodiv_decision_order {
    RODIV_DECISION_ORDER_NONE = 0,
};

struct rodiv_batch_ext * rodiv_batch_ext_init(struct rodiv_context * ctx);
void                     rodiv_batch_ext_free(struct rodiv_batch_ext * batch);
void                     rodiv_batch_ext_clear(struct rodiv_batch_ext * batch);

int32_t rodiv_batch_ext_add(struct rodiv_batch_ext * batch, rodiv_seq_id seq_id);
int32_t rodiv_batch_ext_add_token(struct rodiv_batch_ext * batch, rodiv_seq_id seq_id, rodiv_token token);
int32_t rodiv_batch_ext_add_embd(struct rodiv_batch_ext * batch, rodiv_seq_id seq_id, struct rodiv_embd embd);
int32_t rodiv_batch_ext_add_embd_row(struct rodiv_batch_ext * batch, rodiv_seq_id seq_id, int32_t row);

bool rodiv_batch_ext_add_seq(struct rodiv_batch_ext * batch, int32_t index, rodiv_seq_id seq_id);
bool rodiv_batch_ext_set_pos(struct rodiv_batch_ext * batch, int32_t index, const rodiv_pos * pos);
bool rodiv_batch_ext_set_embd_token(struct rodiv_batch_ext * batch, int32_t index, struct rodiv_embd embd);
bool rodiv_batch_ext_set_embd_state(struct rodiv_batch_ext * batch, int32_t index, struct rodiv_embd embd);
bool rodiv_batch_ext_set_embd_state_row(struct rodiv_batch_ext * batch, int32_t index, int32_t row);
bool rodiv_batch_ext_set_output_embd(struct rodiv_batch_ext * batch, int32_t index, bool output);
bool rodiv_batch_ext_set_output_logits(struct rodiv_batch_ext * batch, int32_t index, bool output);
bool rodiv_batch_ext_set_decision_order(struct rodiv_batch_ext * batch, int32_t index,
                                        enum rodiv_decision_order order);
bool rodiv_batch_ext_set_decision_group(struct rodiv_batch_ext * batch, int32_t index, int32_t group);

// ---------------------------------------------------------------------------
// Inference context
// ---------------------------------------------------------------------------

struct rodiv_context;
struct rodiv_memory_i;
struct rodiv_sampler;
struct rodiv_adapter_lora;

typedef struct rodiv_memory_i * rodiv_memory_t;

// Kind of an inference context; only the general one (0) accepts batches
// mixing token ids and embedding rows.
enum rodiv_context_type {
    RODIV_CONTEXT_TYPE_GENERAL = 0,
    RODIV_CONTEXT_TYPE_MTP     = 1,  // a drafter reading another context's next-token rows
};

// The stage library's hook that may replace a layer's attention.
typedef struct dade_tensor * (*rodiv_attn_build_cb)(struct dade_context * ctx, struct dade_tensor * q,
                                                    struct dade_tensor * k_new, struct dade_tensor * k_cache,
                                                    struct dade_tensor * v_cache, struct dade_tensor * slot,
                                                    float scale, int il, void * user_data);

// Asked before and after each graph node; with ask set, the answer says
// whether the node is wanted.
typedef bool (*rodiv_eval_callback)(struct dade_tensor * t, bool ask, void * user_data);

// True stops the computation.
typedef bool (*rodiv_abort_callback)(void * data);

// A backend sampler chain for one sequence.
struct rodiv_sampler_seq_config {
    rodiv_seq_id           seq_id;
    struct rodiv_sampler * chain;
};

// The layers one stage evaluates: il_start below 1 means layer 0, il_end
// below 1 means every layer up to the last.
struct rodiv_stage_layer_range {
    int32_t il_start;
    int32_t il_end;
};

struct rodiv_context_params {
    uint32_t n_ctx;                  // over all sequences; 0: the model's training context
    uint32_t n_batch;                // largest batch a decode accepts
    uint32_t n_ubatch;               // largest micro-batch; 0: n_batch
    uint32_t n_seq_max;              // 0 counts as 1; at most 256
    uint32_t n_rs_seq;               // recurrent rollback slots per sequence
    uint32_t n_outputs_max;          // 0: n_batch
    uint32_t n_outputs_max_per_seq;  // backend-sampled rows per sequence; 0: n_outputs_max
    int32_t  n_threads;
    int32_t  n_threads_batch;

    int32_t ctx_type;           // enum rodiv_context_type
    int32_t rope_scaling_type;  // -1: the model's
    int32_t pooling_type;       // -1: the model's
    int32_t attention_type;     // -1: the model's; 0 causal; other: non-causal
    int32_t flash_attn_type;    // enum rodiv_flash_attn_type

    float    rope_freq_base;    // 0: the model's
    float    rope_freq_scale;   // 0: the model's
    float    yarn_ext_factor;   // negative: the model's
    float    yarn_attn_factor;
    float    yarn_beta_fast;
    float    yarn_beta_slow;
    uint32_t yarn_orig_ctx;     // 0: the model's

    rodiv_eval_callback cb_eval;
    void *              cb_eval_user_data;

    enum dade_type type_k;
    enum dade_type type_v;

    uint64_t moe_cache_size;
    float    moe_cache_param;

    rodiv_abort_callback abort_callback;
    void *               abort_callback_data;

    bool embeddings;
    bool offload_kqv;
    bool no_perf;
    bool op_offload;
    bool swa_full;
    bool kv_unified;

    struct rodiv_sampler_seq_config * samplers;
    size_t                            n_samplers;

    struct rodiv_context * ctx_other;  // drafters: the context whose model and memory they read

    struct rodiv_stage_layer_range stage_layer_range;
    bool                           is_last_stage;
    int32_t                        kv_hot_window;
    rodiv_attn_build_cb            stage_attn;
    void *                         stage_attn_user_data;
};

struct rodiv_context_params rodiv_context_default_params(void);

// Null (with an error line) when the parameters are refused or the context
// cannot be built. The model must outlive the context.
struct rodiv_context * rodiv_init_from_model(struct rodiv_model * model, struct rodiv_context_params params);
// Null is ignored.
void rodiv_free(struct rodiv_context * ctx);

uint32_t rodiv_n_ctx(const struct rodiv_context * ctx);
uint32_t rodiv_n_ctx_seq(const struct rodiv_context * ctx);
uint32_t rodiv_n_batch(const struct rodiv_context * ctx);
uint32_t rodiv_n_ubatch(const struct rodiv_context * ctx);
uint32_t rodiv_n_seq_max(const struct rodiv_context * ctx);
uint32_t rodiv_n_rs_seq(const struct rodiv_context * ctx);
int32_t  rodiv_n_threads(const struct rodiv_context * ctx);
int32_t  rodiv_n_threads_batch(const struct rodiv_context * ctx);
int32_t  rodiv_pooling_type(const struct rodiv_context * ctx);

const struct rodiv_model * rodiv_get_model(const struct rodiv_context * ctx);
rodiv_memory_t             rodiv_get_memory(const struct rodiv_context * ctx);
struct rodiv_context *     rodiv_get_ctx_other(const struct rodiv_context * ctx);

// ---------------------------------------------------------------------------
// Context settings
// ---------------------------------------------------------------------------

void rodiv_attach_threadpool(struct rodiv_context * ctx, struct dade_threadpool * threadpool,
                             struct dade_threadpool * threadpool_batch);
void rodiv_detach_threadpool(struct rodiv_context * ctx);
void rodiv_set_n_threads(struct rodiv_context * ctx, int32_t n_threads, int32_t n_threads_batch);
void rodiv_set_abort_callback(struct rodiv_context * ctx, rodiv_abort_callback abort_callback, void * data);
void rodiv_set_embeddings(struct rodiv_context * ctx, bool embeddings);
void rodiv_set_causal_attn(struct rodiv_context * ctx, bool causal_attn);
bool rodiv_get_causal_attn(const struct rodiv_context * ctx);
// masked: one next-token row per output instead of one per token.
void rodiv_set_embeddings_nextn(struct rodiv_context * ctx, bool value, bool masked);
// Keeps the next-token rows on the output device; false when they stay on
// the host.
bool rodiv_set_embeddings_nextn_dev(struct rodiv_context * ctx, bool value);
// An MTP drafter's source of next-token rows; true when rows can be read
// from its device buffer.
bool rodiv_set_ctx_state_src(struct rodiv_context * ctx, struct rodiv_context * src);
// lid n_layer captures the final hidden state.
void rodiv_set_embeddings_layer_inp(struct rodiv_context * ctx, uint32_t lid, bool enable);
void rodiv_set_embeddings_layer_inp_dev(struct rodiv_context * ctx, bool value);
void rodiv_set_nextn_layer_offset(struct rodiv_context * ctx, int32_t offset);
// Installs (or with a null chain removes) a backend sampler chain for the
// sequence; false when the chain cannot run on the device.
bool rodiv_set_sampler(struct rodiv_context * ctx, rodiv_seq_id seq_id, struct rodiv_sampler * chain);

// The active LoRA adapters with their scales; a scale of 0 leaves one out.
int32_t rodiv_set_adapters_lora(struct rodiv_context * ctx, struct rodiv_adapter_lora ** adapters, size_t n_adapters,
                                float * scales);
// Per-layer vectors of n_embd floats for layers 1.. (len / n_embd); null
// data clears; 0 on success, -1 on failure.
int32_t rodiv_set_adapter_cvec(struct rodiv_context * ctx, const float * data, size_t len, int32_t n_embd,
                               int32_t il_start, int32_t il_end);

// Reserves the graph of a micro-batch of that shape; null when the compute
// buffers cannot be allocated.
struct dade_cgraph * rodiv_graph_reserve(struct rodiv_context * ctx, uint32_t n_tokens, uint32_t n_seqs,
                                         uint32_t n_outputs);

// ---------------------------------------------------------------------------
// Sequence memory
// ---------------------------------------------------------------------------

// A null memory is a memory without sequences: nothing to change, positions
// -1, removals succeed.
void      rodiv_memory_clear(rodiv_memory_t mem, bool data);
bool      rodiv_memory_seq_rm(rodiv_memory_t mem, rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1);
void      rodiv_memory_seq_cp(rodiv_memory_t mem, rodiv_seq_id seq_id_src, rodiv_seq_id seq_id_dst, rodiv_pos p0,
                              rodiv_pos p1);
void      rodiv_memory_seq_keep(rodiv_memory_t mem, rodiv_seq_id seq_id);
void      rodiv_memory_seq_add(rodiv_memory_t mem, rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, rodiv_pos delta);
void      rodiv_memory_seq_div(rodiv_memory_t mem, rodiv_seq_id seq_id, rodiv_pos p0, rodiv_pos p1, int d);
rodiv_pos rodiv_memory_seq_pos_min(rodiv_memory_t mem, rodiv_seq_id seq_id);
rodiv_pos rodiv_memory_seq_pos_max(rodiv_memory_t mem, rodiv_seq_id seq_id);
bool      rodiv_memory_can_shift(rodiv_memory_t mem);

// ---------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------

// 0 success; 1 no memory slot (the batch was not taken, retry smaller); 2
// aborted; -1 invalid input; -2 memory or allocation failure; -3 compute
// failure.
int32_t rodiv_decode(struct rodiv_context * ctx, struct rodiv_batch batch);
int32_t rodiv_encode(struct rodiv_context * ctx, struct rodiv_batch batch);
// Waits until every output of the last decode is in host memory.
void    rodiv_synchronize(struct rodiv_context * ctx);

// ---------------------------------------------------------------------------
// Outputs. Rows follow the order of the batch; i counts batch positions,
// negative i counts outputs from the end. Null (or -1, 0) with an error line
// for a position that was no output.
// ---------------------------------------------------------------------------

float * rodiv_get_logits(struct rodiv_context * ctx);
float * rodiv_get_logits_ith(struct rodiv_context * ctx, int32_t i);
float * rodiv_get_embeddings(struct rodiv_context * ctx);
float * rodiv_get_embeddings_ith(struct rodiv_context * ctx, int32_t i);
float * rodiv_get_embeddings_seq(struct rodiv_context * ctx, rodiv_seq_id seq_id);
// NextN rows are rodiv_model_n_embd wide: the hidden state before the output
// head, whatever width an embedding projection gives the embedding rows.
float * rodiv_get_embeddings_nextn(struct rodiv_context * ctx);
float * rodiv_get_embeddings_nextn_ith(struct rodiv_context * ctx, int32_t i);
float * rodiv_get_embeddings_layer_inp(struct rodiv_context * ctx, uint32_t lid);

rodiv_token   rodiv_get_sampled_token_ith(struct rodiv_context * ctx, int32_t i);
float *       rodiv_get_sampled_probs_ith(struct rodiv_context * ctx, int32_t i);
float *       rodiv_get_sampled_logits_ith(struct rodiv_context * ctx, int32_t i);
rodiv_token * rodiv_get_sampled_candidates_ith(struct rodiv_context * ctx, int32_t i);
uint32_t      rodiv_get_sampled_candidates_count_ith(struct rodiv_context * ctx, int32_t i);
uint32_t      rodiv_get_sampled_logits_count_ith(struct rodiv_context * ctx, int32_t i);
uint32_t      rodiv_get_sampled_probs_count_ith(struct rodiv_context * ctx, int32_t i);

// Rows of the next-token device buffer; false outside it.
bool rodiv_get_embeddings_nextn_rows(struct rodiv_context * ctx, int64_t row0, int64_t n, float * dst);
bool rodiv_set_embeddings_nextn_rows(struct rodiv_context * ctx, int64_t row0, int64_t n, const float * src);
bool rodiv_supports_embd_row(const struct rodiv_context * ctx);

// ---------------------------------------------------------------------------
// State. Sizes in bytes, 0 on failure (with an error line).
// ---------------------------------------------------------------------------

// Flags of the one-sequence functions.
#define RODIV_STATE_SEQ_FLAGS_PARTIAL_ONLY 1  // passed to the memory: a checkpoint state
#define RODIV_STATE_SEQ_FLAGS_ON_DEVICE    2  // tensor contents stay on the devices

size_t rodiv_state_get_size(struct rodiv_context * ctx);
size_t rodiv_state_get_data(struct rodiv_context * ctx, uint8_t * dst, size_t size);
size_t rodiv_state_set_data(struct rodiv_context * ctx, const uint8_t * src, size_t size);
bool   rodiv_state_load_file(struct rodiv_context * ctx, const char * path_session, rodiv_token * tokens_out,
                             size_t n_token_capacity, size_t * n_token_count_out);
bool   rodiv_state_save_file(struct rodiv_context * ctx, const char * path_session, const rodiv_token * tokens,
                             size_t n_token_count);

size_t rodiv_state_seq_get_size(struct rodiv_context * ctx, rodiv_seq_id seq_id);
size_t rodiv_state_seq_get_size_ext(struct rodiv_context * ctx, rodiv_seq_id seq_id, uint32_t flags);
size_t rodiv_state_seq_get_data(struct rodiv_context * ctx, uint8_t * dst, size_t size, rodiv_seq_id seq_id);
size_t rodiv_state_seq_get_data_ext(struct rodiv_context * ctx, uint8_t * dst, size_t size, rodiv_seq_id seq_id,
                                    uint32_t flags);
size_t rodiv_state_seq_set_data(struct rodiv_context * ctx, const uint8_t * src, size_t size,
                                rodiv_seq_id dest_seq_id);
size_t rodiv_state_seq_set_data_ext(struct rodiv_context * ctx, const uint8_t * src, size_t size,
                                    rodiv_seq_id dest_seq_id, uint32_t flags);
size_t rodiv_state_seq_save_file(struct rodiv_context * ctx, const char * filepath, rodiv_seq_id seq_id,
                                 const rodiv_token * tokens, size_t n_token_count);
size_t rodiv_state_seq_load_file(struct rodiv_context * ctx, const char * filepath, rodiv_seq_id dest_seq_id,
                                 rodiv_token * tokens_out, size_t n_token_capacity, size_t * n_token_count_out);

// ---------------------------------------------------------------------------
// Performance counters and training
// ---------------------------------------------------------------------------

// Time per phase since the last take, microseconds.
struct rodiv_stage_phase_times {
    int64_t t_graph_us;
    int64_t t_submit_us;
    int64_t t_sync_us;
    int64_t t_decode_us;
    int32_t n_decodes;
    int32_t n_ubatches;
    int32_t n_graph_builds;
    // t_graph_us in parts: the model's building of the graph, its
    // allocation by the scheduler (both only on a rebuild) and the setting
    // of its inputs
    int64_t t_build_us;
    int64_t t_alloc_us;
    int64_t t_inputs_us;
};

// Copies the record into out and zeroes it; nothing when either is null.
void rodiv_stage_phase_times_take(struct rodiv_context * ctx, struct rodiv_stage_phase_times * out);

struct rodiv_perf_context_data {
    double  t_start_ms;
    double  t_load_ms;
    double  t_p_eval_ms;
    double  t_eval_ms;
    int32_t n_p_eval;  // at least 1
    int32_t n_eval;    // at least 1
    int32_t n_reused;
    int32_t n_graph_reallocs_same;
    int32_t n_graph_reallocs_changed;
};

struct rodiv_perf_context_data rodiv_perf_context(const struct rodiv_context * ctx);
void                           rodiv_perf_context_print(const struct rodiv_context * ctx);
void                           rodiv_perf_context_reset(struct rodiv_context * ctx);

typedef bool (*rodiv_opt_param_filter)(const struct dade_tensor * tensor, void * userdata);

bool rodiv_opt_param_filter_all(const struct dade_tensor * tensor, void * userdata);

struct rodiv_opt_params {
    uint32_t n_ctx_train;  // 0: the context's n_ctx

    rodiv_opt_param_filter param_filter;
    void *                 param_filter_ud;

    dade_opt_get_optimizer_params get_opt_pars;
    void *                        get_opt_pars_ud;

    int32_t optimizer_type;
};

// Training: rodiv_opt_init marks the model's trainable F32 weights (those the
// filter takes) and creates the optimiser over the context; each
// rodiv_opt_epoch runs the dataset's windows of n_ctx_train tokens, those
// below idata_split with their backward pass and optimiser step, the rest
// forward only. Failures are error lines.
void rodiv_opt_init(struct rodiv_context * lctx, struct rodiv_model * model, struct rodiv_opt_params lopt_params);
void rodiv_opt_epoch(struct rodiv_context * lctx, dade_opt_dataset_t dataset, dade_opt_result_t result_train,
                     dade_opt_result_t result_eval, int64_t idata_split, dade_opt_epoch_callback callback_train,
                     dade_opt_epoch_callback callback_eval);
