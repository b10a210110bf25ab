// The public model functions: counts and widths, metadata as text, the
// description, devices, and the token-embedding readers.
//
// Readers that fill a caller's buffer never write past its size; readers
// that cannot convert a table say so through their result instead of ending
// the process.
#include "rodiv-model.h"
#include "models/dflash.h"

#include "dade-backend.h"

#include <stdio.h>
#include <string.h>

#include <iterator>

// A null model is accepted, since delete ignores it. Pointers that the getters below hand out into
// the model, such as the vocab and the label texts, must not be used after this call.
void rodiv_model_free(struct rodiv_model * model) { delete model; }

const struct rodiv_vocab * rodiv_model_get_vocab(const struct rodiv_model * model) { return &model->vocab; }

int32_t rodiv_model_n_ctx_train(const rodiv_model * m) { return int32_t(m->hparams.n_ctx_train); }
int32_t rodiv_model_n_embd(const rodiv_model * m) { return int32_t(m->hparams.n_embd); }
int32_t rodiv_model_n_embd_inp(const rodiv_model * m) { return int32_t(m->hparams.n_embd_inp_v()); }
int32_t rodiv_model_n_embd_out(const rodiv_model * m) { return int32_t(m->hparams.n_embd_out_v()); }
int32_t rodiv_model_n_layer(const rodiv_model * m) { return int32_t(m->hparams.n_layer()); }
int32_t rodiv_model_n_layer_nextn(const rodiv_model * m) { return int32_t(m->hparams.n_layer_nextn); }
// The count is taken at index 0 alone, so a model whose head counts vary from layer to layer is
// described by its first one. The key/value count below works the same way.
int32_t rodiv_model_n_head(const rodiv_model * m) { return int32_t(m->hparams.n_head(0)); }
int32_t rodiv_model_n_head_kv(const rodiv_model * m) { return int32_t(m->hparams.n_head_kv(0)); }

// Two architectures report 0 whatever hparams.n_swa holds. The names are compared exactly, so a
// further variant of either one would report its stored value until it is added here.
int32_t rodiv_model_n_swa(const rodiv_model * m) {
    const std::string a = m->arch_name();
    return (a == "deepseek4" || a == "deepseek41") ? 0 : int32_t(m->hparams.n_swa);
}

uint32_t rodiv_model_n_cls_out(const rodiv_model * m) { return m->hparams.n_cls_out; }

// Null marks the end of the list, so a caller may count i up from 0 until null comes back. The
// text stays owned by the model and is not to be freed.
const char * rodiv_model_cls_label(const rodiv_model * m, uint32_t i) {
    return i < m->classifier_labels.size() ? m->classifier_labels[i].c_str() : nullptr;
}

const char * rodiv_model_decision_label(const rodiv_model * m, uint32_t i) {
    return i < m->decision_labels.size() ? m->decision_labels[i].c_str() : nullptr;
}

float rodiv_model_rope_freq_scale_train(const rodiv_model * m) { return m->hparams.rope_freq_scale_train; }
int32_t rodiv_model_rope_type(const rodiv_model * m) { return rodiv_model_rope_type_of(*m); }

// ---------------------------------------------------------------------------
// Metadata
// ---------------------------------------------------------------------------

static int32_t write_text(const std::string & s, char * buf, size_t buf_size) {
    // snprintf returns the length of the whole text without its terminator, even when the buffer
    // is too small. "hello" into 4 bytes stores "hel" and returns 5, so a result of buf_size or
    // more means the text was cut. A size of 0 writes nothing and just measures.
    return snprintf(buf, buf_size, "%s", s.c_str());
}

// Leaves an empty string behind, so a caller that ignores the result does not read old bytes. The
// -1 keeps a missing entry apart from an empty value, for which write_text returns 0. The size
// test keeps a zero-sized buffer untouched.
static int32_t absent(char * buf, size_t buf_size) {
    if (buf_size > 0) {
        buf[0] = '\0';
    }
    return -1;
}

int32_t rodiv_model_meta_val_str(const rodiv_model * m, const char * key, char * buf, size_t buf_size) {
    auto it = m->gguf_kv.find(key);
    if (it == m->gguf_kv.end()) {
        return absent(buf, buf_size);
    }
    return write_text(it->second, buf, buf_size);
}

int32_t rodiv_model_meta_count(const rodiv_model * m) { return int32_t(m->gguf_kv.size()); }

int32_t rodiv_model_meta_key_by_index(const rodiv_model * m, int32_t i, char * buf, size_t buf_size) {
    if (i < 0 || i >= int32_t(m->gguf_kv.size())) {
        return absent(buf, buf_size);
    }
    // Walks i entries from the beginning. The value reader below walks the same container, so
    // equal indices give a key and its own value as long as the metadata does not change in
    // between.
    auto it = std::next(m->gguf_kv.begin(), i);
    return write_text(it->first, buf, buf_size);
}

int32_t rodiv_model_meta_val_str_by_index(const rodiv_model * m, int32_t i, char * buf, size_t buf_size) {
    if (i < 0 || i >= int32_t(m->gguf_kv.size())) {
        return absent(buf, buf_size);
    }
    auto it = std::next(m->gguf_kv.begin(), i);
    return write_text(it->second, buf, buf_size);
}

// The number is a position in the table, so the order of the names is part of the interface: 1
// gives the top_k key and 6 the temp key. Inserting a name in the middle would shift the ones
// after it; 12 is already past the end and gives null.
const char * rodiv_model_meta_key_str(int32_t key) {
    static const char * const names[] = {
        "general.sampling.sequence",        "general.sampling.top_k",
        "general.sampling.top_p",           "general.sampling.min_p",
        "general.sampling.xtc_probability", "general.sampling.xtc_threshold",
        "general.sampling.temp",            "general.sampling.penalty_last_n",
        "general.sampling.penalty_repeat",  "general.sampling.mirostat",
        "general.sampling.mirostat_tau",    "general.sampling.mirostat_eta",
    };
    if (key < 0 || size_t(key) >= std::size(names)) {
        return nullptr;
    }
    return names[key];
}

// An array that exists but is empty gives 0, while an unknown key gives -1. A length that does not
// fit the 32-bit result is also reported as -1 instead of being cut.
int32_t rodiv_model_meta_arr_n(const rodiv_model * m, const char * key) {
    auto it = m->tts_dicts.find(key);
    if (it == m->tts_dicts.end() || it->second.size() > size_t(INT32_MAX)) {
        return -1;
    }
    return int32_t(it->second.size());
}

const char * rodiv_model_meta_arr_str(const rodiv_model * m, const char * key, int32_t i) {
    auto it = m->tts_dicts.find(key);
    if (it == m->tts_dicts.end() || i < 0 || size_t(i) >= it->second.size()) {
        return nullptr;
    }
    return it->second[i].c_str();
}

int32_t rodiv_model_desc(const rodiv_model * m, char * buf, size_t buf_size) { return write_text(m->desc(), buf, buf_size); }
uint64_t rodiv_model_size(const rodiv_model * m) { return m->size(); }
uint64_t rodiv_model_n_params(const rodiv_model * m) { return m->n_elements(); }
int32_t rodiv_model_ftype(const rodiv_model * m) { return int32_t(m->ftype()); }

// Without a name the plain key is looked up; the name "x" looks up "tokenizer.chat_template.x". A
// result belongs to the model or is a string literal, so the caller never frees it.
const char * rodiv_model_chat_template(const rodiv_model * m, const char * name) {
    std::string key = "tokenizer.chat_template";
    if (name) {
        key += std::string(".") + name;
    }
    auto it = m->gguf_kv.find(key);
    if (it != m->gguf_kv.end()) {
        return it->second.c_str();
    }
    // Files of the Tekken pre-tokenizer type that carry no template use this
    // one; the type is the one the "tekken" name selects.
    static const int k_pre_tekken = 20;
    // Only the unnamed request falls back; a named template that is absent gives null, which lets
    // the caller notice. The literal returned is a short name and not template text, so callers
    // have to cope with both forms.
    if (!name && m->vocab.get_pre_type() == k_pre_tekken && m->hparams.n_layer() == 40) {
        return "mistral-v7-tekken";
    }
    return nullptr;
}

bool rodiv_model_has_encoder(const rodiv_model * m) {
    const std::string a = m->arch_name();
    return a == "t5" || a == "t5encoder" || a == "eagle3" || a == "dflash";
}

// This is independent of the encoder test above: "t5", "eagle3" and "dflash" answer true to both,
// and only "t5encoder" has an encoder without a decoder.
bool rodiv_model_has_decoder(const rodiv_model * m) { return m->arch_name() != "t5encoder"; }
int32_t rodiv_model_decoder_start_token(const rodiv_model * m) { return m->hparams.dec_start_token_id; }
bool rodiv_model_is_recurrent(const rodiv_model * m) { return llm_arch_is_recurrent(m->arch); }
bool rodiv_model_is_hybrid(const rodiv_model * m) { return llm_arch_is_hybrid(m->arch); }
bool rodiv_model_is_diffusion(const rodiv_model * m) { return llm_arch_is_diffusion(m->arch); }
uint32_t rodiv_model_n_expert(const rodiv_model * m) { return m->hparams.n_expert; }
int32_t rodiv_model_n_devices(const rodiv_model * m) { return int32_t(m->devices.size()); }

dade_backend_dev_t rodiv_model_get_device(const rodiv_model * m, int32_t i) {
    if (i < 0 || size_t(i) >= m->devices.size()) {
        return nullptr;
    }
    return m->devices[i].dev;
}

void rodiv_model_set_attn_rot(rodiv_model * m, bool on) { m->attn_rot = on; }
const std::vector<std::pair<std::string, dade_tensor *>> & rodiv_internal_get_tensor_map(const rodiv_model * m) {
    return m->tensor_map;
}

// The explicit null is needed because data() of an empty vector may be non-null. Read the list
// together with the count from the function below.
const int32_t * rodiv_model_target_layer_ids(const rodiv_model * m) {
    return m->target_layer_ids.empty() ? nullptr : m->target_layer_ids.data();
}

size_t rodiv_model_target_layer_ids_n(const rodiv_model * m) { return m->target_layer_ids.size(); }

// The head variant of a DFlash draft (0 plain, 1 DFlash2, 2 DSpark, 3
// VeVeDiro); -1 for any other model.
int32_t rodiv_model_dflash_variant(const rodiv_model * m) {
    // A null model is allowed here and gives -1. The architecture is compared first, so the cast
    // is tried on drafts of this kind only.
    const auto * d = m && m->arch == LLM_ARCH_DFLASH ? dynamic_cast<const rodiv_model_dflash *>(m) : nullptr;
    return d ? d->variant : -1;
}

uint32_t rodiv_model_dflash_selector_top_k(const rodiv_model * m) { return m->hparams.selector_top_k; }

uint32_t rodiv_model_n_tokens_delay(const rodiv_model * m) { return m->hparams.n_tokens_delay; }
bool rodiv_model_classifier_free_guidance(const rodiv_model * m) { return m->hparams.classifier_free_guidance; }

// ---------------------------------------------------------------------------
// Token embedding readers
// ---------------------------------------------------------------------------

bool rodiv_tensor_rows_to_f32(const dade_tensor * t, int64_t row, int64_t n_rows, float * out) {
    // Neither row nor n_rows is checked here, so callers keep the span inside the table; out needs
    // room for n_rows * ne[0] floats. Offsets count in stored bytes: with 4 f32 values per row,
    // row 2 starts at byte 32.
    const int64_t ne0     = t->ne[0];
    const size_t  row_b   = t->nb[1];
    const size_t  n_bytes = size_t(n_rows) * row_b;
    if (t->type == DADE_TYPE_F32) {
        dade_backend_tensor_get(t, out, size_t(row) * row_b, n_bytes);
        return true;
    }
    const dade_type_traits * tr = dade_get_type_traits(t->type);
    if (!tr || !tr->to_float) {
        RODIV_LOG_ERROR("unsupported tensor type for dequantization: %s\n", dade_type_name(t->type));
        return false;
    }
    // Rows of other types are first fetched into host memory in one read, because to_float works
    // on plain pointers and the tensor may live on a device.
    std::vector<uint8_t> raw(n_bytes);
    dade_backend_tensor_get(t, raw.data(), size_t(row) * row_b, n_bytes);
    for (int64_t r = 0; r < n_rows; ++r) {
        // Source and destination advance by different steps: with a width of 8, r = 3 reads at 3 *
        // row_b bytes and writes from out[24].
        tr->to_float(raw.data() + size_t(r) * row_b, out + r * ne0, ne0);
    }
    return true;
}

// Called with a null out it only returns the element count, which is how a caller sizes the
// buffer. 0 means there is no table, -1 that it is too large or cannot be converted.
int64_t rodiv_model_get_tok_embd(const rodiv_model * m, float * out) {
    if (m->vocab.n_tokens() == 0 || !m->tok_embd) {
        return 0;
    }
    const int64_t n = dade_nelements(m->tok_embd);
    // The limit also applies to the size query: 4096 values by 1048576 rows is 4294967296, one
    // more than allowed.
    if (n > int64_t(UINT32_MAX)) {
        RODIV_LOG_ERROR("%s: token embedding has %lld elements, more than 2^32\n", "rodiv_model_get_tok_embd",
                        (long long) n);
        return -1;
    }
    if (out && !rodiv_tensor_rows_to_f32(m->tok_embd, 0, m->tok_embd->ne[1], out)) {
        return -1;
    }
    return n;
}

int64_t rodiv_model_get_tok_embd_rows(const rodiv_model * m, const int32_t * ids, size_t n, float * out) {
    if (m->vocab.n_tokens() == 0 || !out || !ids || !m->tok_embd) {
        return 0;
    }
    const int64_t width  = m->tok_embd->ne[0];
    const int64_t n_rows = m->tok_embd->ne[1];
    // Rows land in the order of ids, and a repeated id is simply copied again. Ids are checked as
    // the loop reaches them, so a bad one returns 0 after earlier rows were already written to
    // out.
    for (size_t i = 0; i < n; ++i) {
        if (ids[i] < 0 || ids[i] >= n_rows) {
            return 0;
        }
        if (!rodiv_tensor_rows_to_f32(m->tok_embd, ids[i], 1, out + int64_t(i) * width)) {
            return -1;
        }
    }
    // Counts floats, not rows: 3 ids at a width of 1024 give 3072. An empty id list gives 0, the
    // same value as a refusal.
    return int64_t(n) * width;
}
