// The worker's state record, the request loop and the request handlers.
//
// Every handler takes the worker state and the request, calls the stage
// library on the one stage, writes exactly one reply frame and returns
// whether that write succeeded; a failed write ends the worker in order.
#pragma once

#include "corrow_frames.h"
#include "corrow_keepwarm.h"

#include <stdint.h>

#include <chrono>

#include <string>
#include <unordered_map>
#include <vector>

#include "dudavo.h"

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

    // The residency record last reported; run replies report the increase
    // since it.
    dudavo_expert_residency residency_baseline{};
    bool                    has_residency_baseline = false;

    // The last request was run-like: a host that streams tokens sends the
    // next one soon after reading the reply.
    bool streaming = false;
};

// The pulse time reported with the current run-like request in ms, -1 when
// there is none.
extern double g_keepwarm_report_ms;

// "metal" when a GPU or integrated-GPU device is registered, else "cpu".
const char * resolved_backend_name();
// The "--probe-device" report (one JSON line, no newline) and the exit
// status: 0 when at least one GPU device was probed and each passed, else 3.
int probe_devices(std::string & report);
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

// The refusal of a member of the outermost object that a request of this
// type does not read, naming it and the member meant; empty when every
// member is read (or the type is not answered).
std::string unknown_member_refusal(const std::string & type, const std::string & json);

bool handle_init(HostState & state, const std::string & json);
bool handle_run(HostState & state, const Frame & frame);
// "run_batch": one step of several seats in one evaluation.
bool handle_run_batch(HostState & state, const Frame & frame);
bool handle_logits_fetch(HostState & state, const std::string & json);
bool handle_begin(HostState & state, const std::string & json);
bool handle_rewind(HostState & state, const std::string & json);
bool handle_mtp_draft(HostState & state, const std::string & json);
bool handle_mtp_stop(HostState & state, const std::string & json);
bool handle_mtp_rejoin(HostState & state, const std::string & json);
bool handle_tokenize(HostState & state, const std::string & json);
bool handle_detokenize(HostState & state, const std::string & json);
// Test-only: whether the stage refuses a second context on its windowed
// model.
bool handle_probe_second_context(HostState & state);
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

// The handlers' timings: steady-clock instants and milliseconds between two.
using clock_type = std::chrono::steady_clock;
inline double ms_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// ,"phases":{...}: the phase times of one evaluation request, three
// decimals each; times may be null.
std::string hop_phases_json(const dudavo_phase_times * times, double prep_ms, double eval_ms, double reply_ms,
                            double total_ms);

// ,"expertResidency":{...}: the expert window and its counters, each counter
// as its increase over `baseline` (floored at 0) when one is given.
std::string expert_residency_json(const dudavo_expert_residency & current, const dudavo_expert_residency * baseline);
// ,"expertOffload":{...}: where the host-kept expert layers ended up.
std::string expert_offload_json(const dudavo_expert_offload & record);

// The process's resident and peak resident bytes; false when they cannot be
// read (or the peak reads 0).
bool process_footprint(uint64_t & current, uint64_t & peak);
// ,"buffers":{...} and, when the footprint can be read, the three footprint
// members beside it.
std::string memory_buffers_json(const dudavo_memory_buffers & buffers);
// ,"lookahead":{...} of a stage with expert lookahead; empty otherwise.
std::string lookahead_json(const dudavo_context * stage);
// The same from the records: empty when k is below 1; at most the first 64
// layers listed and summed; no "prefetch" member (and "mode" 0) without a
// prefetch record.
std::string lookahead_records_json(int32_t k, const dudavo_lookahead_layer * layers, int32_t count,
                                   const dudavo_expert_prefetch * prefetch);
// The residency fragment of a run reply: the increase since the previous
// report, which the current record then replaces; empty when the stage
// cannot report.
std::string residency_since_report(HostState & state);

// What an init request declared that the built stage must honour.
struct InitDeclaration {
    bool    require_gpu     = true;
    bool    require_gpu_ops = false;
    int32_t layer_start     = 0;
    int32_t layer_end       = 0;
    bool    is_last_stage   = false;
    int32_t n_ctx           = 0;
    int32_t n_seq_max       = 1;
    int32_t flash_attn_type = -1;
    int32_t type_k          = -1;
    int32_t type_v          = -1;
};

// The refusal message when the measured stage does not honour the
// declaration, empty when it does.
std::string verify_attn_info(const InitDeclaration & declared, const dudavo_attn_info & info, const char * cpu_ops);
// The same for "nCpuMoe" `requested` against the measured expert offload;
// on a match `fragment` becomes the "expertOffload" member.
std::string verify_cpu_moe(int32_t requested, const dudavo_expert_offload & offload, std::string & fragment);
// ,"attnInfo":{...},"cpuOps":"...": the measured record for the ready reply.
std::string attn_info_json(const dudavo_attn_info & info, const char * cpu_ops);
