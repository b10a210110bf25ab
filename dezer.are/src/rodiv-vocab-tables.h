// Name tables of the vocabulary load (tokenizer models and pre-tokenizers).
#pragma once

#include "rodiv.h"

#include <string>

struct vocab_model_row {
    const char *          name;
    enum rodiv_vocab_type type;
    rodiv_token           bos, eos, unk, sep, pad, mask;
    bool                  merges;  // the model reads merge ranks
};

// Null for an unknown model name.
const vocab_model_row * vocab_model_row_for(const std::string & name);

struct vocab_pre_result {
    int  type          = 0;
    bool no_clean      = false;
    bool ignore_merges = false;
    bool add_bos       = false;
    bool add_sep       = false;
    bool escape        = false;
    bool no_bos_id     = false;
    bool no_lowercase  = false;
};

// False for an unknown pre-tokenizer name.
bool vocab_pre_apply(const std::string & name, vocab_pre_result & out);
