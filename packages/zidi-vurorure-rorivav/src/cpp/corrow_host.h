// The worker's state record, the request loop and the request handlers.
//
// Every handler takes the worker state and the request, calls the stage
// library on the one stage, writes exactly one reply frame and returns
// whether that write succeeded; a failed write ends the worker in order.
#pragma once

#include "corrow_frames.h"
#include "corrow_keepwarm.h"

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

struct dudavo_context;
struct dudavo_phase_times;

struct HostState {
    struct RetainedRow {
        uint64_t           top_k_token = 0;
        std::vector<float> logits;
    };

    dudavo_context * stage          = nullptr;
    int32_t          hidden_size    = 0;
    int32_t          vocab_size     = 0;
    int32_t          n_pos_per_embd = 1;
    bool             is_last_stage  = false;
    bool             allow_rewind   = true;
    std::string      mtp_unavailable_reason;

    std::unordered_map<int32_t, RetainedRow> retained_rows;
    uint64_t                                 retained_row_counter = 0;

    zorv_keepwarm::Policy keepwarm;
};

// The pulse time reported with the current run-like request in ms, -1 when
// there is none.
extern double g_keepwarm_report_ms;

// "metal" when a GPU or integrated-GPU device is registered, else "cpu".
const char * resolved_backend_name();
// The hello frame's JSON text.
std::string hello_json();

// Takes the next frame (false when the input is over and the queue empty).
bool next_frame(FrameQueue & queue, HostState & state, Frame & out);
// Serves frames until "dispose", the end of input or a failed write; then
// releases the stage. Returns without exiting the process.
void run_request_loop(FrameQueue & queue, HostState & state);
// Dispatches one request; false when its reply could not be written or the
// request ends the worker ("dispose").
bool serve_request(HostState & state, const Frame & frame);

bool handle_init(HostState & state, const std::string & json);
bool handle_run(HostState & state, const Frame & frame);
bool handle_logits_fetch(HostState & state, const std::string & json);
bool handle_begin(HostState & state, const std::string & json);
bool handle_rewind(HostState & state, const std::string & json);
bool handle_tokenize(HostState & state, const std::string & json);
bool handle_detokenize(HostState & state, const std::string & json);
// "state_save", "state_restore" and "state_drop" (type says which);
// "state_export" and "state_import" (the image is the frame's payload).
bool handle_state_op(HostState & state, const std::string & json, const std::string & type);
bool handle_state_export(HostState & state, const std::string & json);
bool handle_state_import(HostState & state, const Frame & frame);
// "state_export_file" and "state_import_file": one chunked state file and
// its manifest.
bool handle_state_export_file(HostState & state, const std::string & json);
bool handle_state_import_file(HostState & state, const std::string & json);

// The "text" of a tokenize request: the first quoted key "text" followed by
// a colon and a string; empty when there is none.
std::string tokenize_text(const std::string & json);

// ,"phases":{...}: the phase times of one evaluation request, three
// decimals each; times may be null.
std::string hop_phases_json(const dudavo_phase_times * times, double prep_ms, double eval_ms, double reply_ms,
                            double total_ms);
