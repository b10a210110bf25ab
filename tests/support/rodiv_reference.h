// The numpy forward pass of the kit's files (tests/reference/lm_forward.py,
// run through its ROdIV command line) as a call for C++ tests: the request
// is written as JSON, the reference runs under Debian's python with numpy,
// and its rows come back as floats.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace gguf_test_files {

struct RodivReference {
    std::string                    model;          // the ROdIV file
    std::vector<std::vector<int>>  calls;          // token ids, one list per evaluation, one sequence
    bool                           kv_f16 = false; // keys and values stored as f16
    std::string                    lora;           // adapter file, empty for none
    float                          lora_scale = 1.0f;
    std::vector<float>             cvec;           // n_embd per layer from layer 1 on
    int                            cvec_start = -1, cvec_end = -1;
    int                            layer_start = -1, layer_end = -1;  // -1: all layers
    std::vector<std::vector<float>> embd;          // input rows in place of tokens
    // with embd: per token whether its row is a media row (1) or the token's
    // own (0), for models that tell the two apart (empty: all media)
    std::vector<int>               media;
    bool                           embd_ids = false; // the rows come with the calls' token ids (DeepSeek-V4.1)
    bool                           head = true;    // logits, or hidden rows without the head
    bool                           norm = false;   // without the head: rows after the output norm
    float                          attn_scale = 0; // 0: 1/sqrt(head size)
    int                            n_ctx = 0;      // the context's length per sequence, for tables chosen by it
    bool                           pool_mean = false; // encoders: one pooled row per call
    // The runtime's rows of the same calls, against which the reference
    // settles the rounding ties of rows quantised for Q8_0 products and of
    // its f16 roundings (f16 keys and values, the GELU table).
    std::vector<std::vector<float>> q8_ties;
    // Draft steps (token, position) of the file's NextN block after the
    // calls, from the last token's normed row: the rows are then the
    // steps' logits alone.
    std::vector<std::pair<int, int>> mtp;
    std::vector<std::vector<int>>  positions;      // [t, h, w, e] per token for multi-section rotations
    // In place of the calls: the NextN block's logits for each drafted token
    // after its hidden row, at positions mtp_pos, mtp_pos + 1, ...
    std::vector<int>                mtp_tokens;
    std::vector<std::vector<float>> mtp_h;
    int                             mtp_pos    = 0;
    int                             mtp_offset = 0;
    // Before the token shift_at of the calls (counted over all calls), the
    // cached keys move by shift_delta positions as the cache's position shift
    // moves them (RozoZerar; -1: none).
    int shift_at = -1, shift_delta = 0;
    // The Gemma 4 assistant file and its draft steps (token, position) after
    // the calls: the rows are then the steps' logits, or with assistant_h
    // their "h_nextn" rows.
    std::string                      assistant;
    std::vector<std::pair<int, int>> assistant_steps;
    bool                             assistant_h = false;
    // MiniMax-M3's block-sparse attention on its indexer layers, as a
    // flash-attention context with a stream per sequence runs it
    bool msa = false;
    // a file for the pass's final recurrent states, as float32 in the memory's
    // order (per layer its rolling rows, then its state matrices), from the
    // architectures whose reference keeps them
    std::string states;

    // One row per evaluated token (logits, or hidden rows without the head);
    // empty after a failure, with the reason in error.
    std::vector<std::vector<float>> run(const std::string & work_dir, std::string * error = nullptr) const;
};

// The bytes of a file, empty when it cannot be read (in one read, not a
// character at a time: test code is not optimised).
std::string file_bytes(const std::string & path);

} // namespace gguf_test_files
