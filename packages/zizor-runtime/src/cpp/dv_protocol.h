// The request side of `halden`: the frame record, the JSON field readers and
// reply writers, the log witness, the hello frame with its device probes,
// and the request session that turns one request frame into one reply.
//
// Requests are not parsed into documents. Each reader looks for the quoted
// member name followed by a value of its own shape anywhere in the text
// (nested members included, the first fitting occurrence wins) and reads
// that value; an absent member or a value of another shape gives the
// default. The readers are linear scanners: no input exhausts the stack or
// costs more than a few passes over the text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct dade_backend_device;

namespace dvproto {

// A reply or event frame as the worker builds it.
struct Frame {
    std::string          json;
    std::vector<uint8_t> payload;
};

// Sends one frame before the reply (progress frames); the frame loop's
// callback writes it at once.
using Emit = std::function<void(const Frame &)>;

// ---- field readers -------------------------------------------------------

std::string json_string(const std::string & text, const std::string & name, const std::string & def);
bool        json_bool(const std::string & text, const std::string & name, bool def);
// Leading digits only (12.9 reads as 12); the default beyond the type's range.
int32_t     json_i32(const std::string & text, const std::string & name, int32_t def);
int64_t     json_i64(const std::string & text, const std::string & name, int64_t def);
// -?d+(.d+)?([eE][-+]?d+)?; the default when the conversion is out of range.
double      json_f64(const std::string & text, const std::string & name, double def);
// The quoted name, optional white space and a colon somewhere in the text.
bool        json_has(const std::string & text, const std::string & name);
// The text between the array's opening bracket and its matching closer (any
// bracket or brace closes); false, out untouched, when there is none.
bool        json_array_body(const std::string & text, const std::string & name, std::string & out);
// The inside of each top-level object of the array, braces excluded.
std::vector<std::string> json_object_array(const std::string & text, const std::string & name);
// Every run of -?digits in the array body; empty when one overflows.
std::vector<int64_t>     json_i64_array(const std::string & text, const std::string & name);
// Comma-separated strtod values; empty when any element is unreadable.
std::vector<double>      json_f64_array(const std::string & text, const std::string & name);
// Every string in the array body, at any depth, unescaped.
std::vector<std::string> json_string_array(const std::string & text, const std::string & name);

// Escapes for use between double quotes: \" \\ \t \n \r and \u00xx for the
// other bytes below 0x20; every other byte is copied.
std::string escape_json(const std::string & text);
// Fixed notation with `digits` decimals, as printf's "%.*f" writes it in the
// classic locale.
std::string f2s(double value, int digits);

// ---- log witness ----------------------------------------------------------

// Phases of a generation, as the library's log marks their ends.
enum : int32_t { kPhaseVaeEncode = 0, kPhaseTextEncode = 1, kPhaseSample = 2, kPhaseVaeDecode = 3, kPhaseDone = 4 };
constexpr int kPhaseCount = 5;
extern const char * const kPhaseNames[kPhaseCount];

// Records, from the library's log lines, what a handler needs afterwards:
// whether the CPU backend was reported or a backend failed to initialise,
// the last error line, the call error (an operation the GPU cannot run
// while the CPU may not be used), the operations that fell back to the CPU
// and the time spent in each phase of a generation. Every operation locks.
class LogWitness {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The clock times the phases; tests hand in their own.
    explicit LogWitness(Clock clock = nullptr);

    void observe(int level, const char * text);

    std::string              last_error();
    // How many error lines were seen so far; the last one's text when more
    // arrived since `mark`, else the empty text (what a failed request
    // logged itself, never an earlier request's line).
    uint64_t                 error_count();
    std::string              last_error_since(uint64_t mark);
    void                     begin_call();
    void                     begin_generate(bool image_inputs);
    std::vector<std::string> cpu_fallback_ops();
    // What "load" clears before it creates an engine: the two flags and
    // both error texts.
    void                     reset_for_load();

    struct Snapshot {
        bool                     cpu_backend_seen    = false;
        bool                     backend_init_failed = false;
        std::string              last_error_line;
        std::string              call_error;
        std::vector<std::string> fallback_ops;
        int32_t                  phase = kPhaseDone;
        double                   phase_ms[kPhaseCount] = {};
    };
    Snapshot snapshot();

  private:
    std::chrono::steady_clock::time_point now() const;

    std::mutex                            mu_;
    Clock                                 clock_;
    bool                                  cpu_backend_seen_    = false;
    bool                                  backend_init_failed_ = false;
    std::string                           last_error_line_;
    uint64_t                              error_count_ = 0;
    std::string                           call_error_;
    std::vector<std::string>              fallback_ops_;
    int32_t                               phase_ = kPhaseDone;
    std::chrono::steady_clock::time_point phase_start_{};
    double                                phase_ms_[kPhaseCount] = {};
};

// The process's witness, fed by log_cb.
LogWitness & witness();

// The worker's log callback: the witness records the line, then the line
// goes to standard error unchanged. A null text does nothing.
void log_cb(int level, const char * text, void * user_data);

std::string              last_logged_error();
uint64_t                 logged_error_count();
std::string              last_logged_error_since(uint64_t mark);
void                     begin_call_errors();
std::vector<std::string> cpu_fallback_ops();

// ---- hello and device probes ---------------------------------------------

// Whether `ZORV_HALDEN_NO_GPU` hides the GPUs: set, not empty, not "0".
bool        gpu_hidden_by(const char * value);
bool        usable_gpu_device(dade_backend_device * device);
int32_t     gpu_device_count();
bool        gpu_device_present();
// "metal" with a usable GPU device, else "cpu".
std::string resolved_backend_name();
// Free bytes of the first usable GPU device, measured now; 0 without one or
// when it belongs to the "WebGPU" registry.
uint64_t    gpu_device_free_bytes();
// {"type":"hello",...}; "zizor" as the runtime class when none is given.
std::string hello_json(const char * runtime_class);
// (current, peak) resident bytes of the process; (0, 0) when unreadable.
std::pair<uint64_t, uint64_t> host_footprint();
// ,"hostFootprintBytes":..,"hostPeakFootprintBytes":..,"hostFootprintSource":..
// or empty when the figures are unreadable.
std::string host_footprint_json();

// ---- what a request may ask of the machine ---------------------------------

// Why a weight path that a request names is refused before any reader opens
// it: it does not exist, it names something other than a regular file (a
// FIFO, a device, a directory), whose open could block for ever or read
// without end, or it cannot be opened (a symbolic-link loop, no
// permission). Empty when it opens as a regular file. The library takes a
// missing optional file as absent with only a warning in the log, so the
// request is refused here, where the reply can say so.
std::string weight_path_refusal(const std::string & path);

// The reply text of a refused weight path: "<verb>: cannot open model file
// '<path>': <reason>".
std::string weight_path_refusal_text(const std::string & verb, const std::string & path, const std::string & why);

// A request's thread count: below 1 the physical core count, and never more
// than the processors this process may run on, which is all that more
// threads could use (each costs a stack of address space).
int32_t bounded_thread_count(int32_t asked);

// ---- session --------------------------------------------------------------

// The message without the " --- <file>:<line>" tails of the library's log
// lines that a handler appended to it.
std::string without_source_locations(const std::string & message);

// {"type":"error","message":"<message escaped>"} with no payload; the
// message loses its source locations (the log keeps them).
Frame error_frame(const std::string & message);

// Runs a handler and answers an exception that escapes it, allocation
// failure included, with an error frame that begins with `type`.
Frame guarded_reply(const std::string & type, const std::function<Frame()> & handler);

// Payload release: a stage verb installs the action that frees the request
// payload, and releases it once its inputs are copied out.
class ScopedPayloadRelease {
  public:
    explicit ScopedPayloadRelease(std::function<void()> action);
    ~ScopedPayloadRelease();
    ScopedPayloadRelease(const ScopedPayloadRelease &)             = delete;
    ScopedPayloadRelease & operator=(const ScopedPayloadRelease &) = delete;
};
void release_request_payload();

class Session {
  public:
    // Answers a request type that no handler of the worker serves; false
    // leaves it to the session's refusal. The test build adds its requests
    // through one.
    using ExtraHandler = std::function<bool(const std::string & type, const std::string & json, Frame & reply)>;

    Session();
    ~Session();
    Session(const Session &)             = delete;
    Session & operator=(const Session &) = delete;

    Frame handle(const std::string & json, const uint8_t * payload, size_t payload_size, const Emit & emit);
    void  reset_context();
    void  set_extra_handler(ExtraHandler handler);
    // A "cancel" that arrived while a request runs: sets the cancel flag the
    // running generation checks, and the engine's, so that it stops at its
    // next step or tile. Called from the frame loop's watcher thread; the
    // "cancel" frame itself is still handled, and answered, in its turn.
    void  cancel_now();

    bool disposed() const { return disposed_; }

    struct Impl;

  private:
    Frame dispatch(const std::string & type, const std::string & json, const uint8_t * payload,
                   size_t payload_size, const Emit & emit);
    Frame handle_load(const std::string & json);
    Frame handle_generate(const std::string & json, const uint8_t * payload, size_t payload_size, const Emit & emit);

    std::unique_ptr<Impl> impl_;
    bool                  disposed_ = false;
};

// JSON's and the C locale's white space: blank, \t, \n, \v, \f and \r.
inline bool is_space_char(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace dvproto
