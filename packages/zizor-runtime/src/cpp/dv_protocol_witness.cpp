// The log witness: what the library said only through its log, kept for the
// handlers that must refuse a CPU-resident pipeline, explain a failed call,
// list CPU-fallback operations or time a generation's phases.
//
// Lines may arrive from any thread the libraries run; the witness records a
// line under its lock and the line is written to standard error after the
// lock is released, so a slow terminal never holds up another logger.

#include "dv_protocol.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace dvproto {

const char * const kPhaseNames[kPhaseCount] = { "vae_encode", "text_encode", "sample", "vae_decode", "done" };

namespace {

constexpr int kErrorLevel = 4;

// What ends each phase, in phase order: the first one a line holds wins.
const char * const kPhaseEndMarkers[4] = {
    "encode_first_stage completed",
    "get_learned_condition completed",
    "sampling completed",
    "decode_first_stage completed",
};

// "<backend> cannot run <op>" at the end of `head` (each name one or more
// characters other than white space) as "backend/op"; empty when the words
// are not there.
std::string fallback_entry(const std::string & head) {
    static const std::string kWords = " cannot run ";
    size_t                   op     = head.size();
    while (op > 0 && !is_space_char(head[op - 1])) {
        --op;
    }
    if (op == head.size() || op < kWords.size() || head.compare(op - kWords.size(), kWords.size(), kWords) != 0) {
        return {};
    }
    const size_t backend_end = op - kWords.size();
    size_t       backend     = backend_end;
    while (backend > 0 && !is_space_char(head[backend - 1])) {
        --backend;
    }
    if (backend == backend_end) {
        return {};
    }
    return head.substr(backend, backend_end - backend) + "/" + head.substr(op);
}

}  // namespace

LogWitness::LogWitness(Clock clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point LogWitness::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void LogWitness::observe(int level, const char * text) {
    if (!text) {
        return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (strstr(text, "Using CPU backend")) {
        cpu_backend_seen_ = true;
    }
    if (strstr(text, "failed to init") || strstr(text, "Failed to initialize")) {
        backend_init_failed_ = true;
    }
    if (const char * marker = strstr(text, "; running it on the CPU")) {
        const std::string entry = fallback_entry(std::string(text, (size_t) (marker - text)));
        if (!entry.empty() && std::find(fallback_ops_.begin(), fallback_ops_.end(), entry) == fallback_ops_.end()) {
            fallback_ops_.push_back(entry);
        }
    }
    if (level == kErrorLevel) {
        ++error_count_;
        last_error_line_ = text;
        while (!last_error_line_.empty() && (last_error_line_.back() == '\n' || last_error_line_.back() == '\r')) {
            last_error_line_.pop_back();
        }
        if (last_error_line_.find("; this host runs nothing on the CPU") != std::string::npos) {
            call_error_ = last_error_line_;
        }
    }
    for (int k = 0; k < 4; ++k) {
        if (strstr(text, kPhaseEndMarkers[k])) {
            const auto t = now();
            phase_ms_[phase_] += (double) std::chrono::duration_cast<std::chrono::nanoseconds>(t - phase_start_).count() /
                                 1e6;
            phase_       = k + 1;
            phase_start_ = t;
            break;
        }
    }
}

std::string LogWitness::last_error() {
    std::lock_guard<std::mutex> lock(mu_);
    return call_error_.empty() ? last_error_line_ : call_error_;
}

uint64_t LogWitness::error_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return error_count_;
}

std::string LogWitness::last_error_since(uint64_t mark) {
    std::lock_guard<std::mutex> lock(mu_);
    return error_count_ == mark ? std::string() : call_error_.empty() ? last_error_line_ : call_error_;
}

void LogWitness::begin_call() {
    std::lock_guard<std::mutex> lock(mu_);
    call_error_.clear();
}

void LogWitness::begin_generate(bool image_inputs) {
    std::lock_guard<std::mutex> lock(mu_);
    phase_       = image_inputs ? kPhaseVaeEncode : kPhaseTextEncode;
    phase_start_ = now();
    std::fill(std::begin(phase_ms_), std::end(phase_ms_), 0.0);
}

std::vector<std::string> LogWitness::cpu_fallback_ops() {
    std::lock_guard<std::mutex> lock(mu_);
    return fallback_ops_;
}

void LogWitness::reset_for_load() {
    std::lock_guard<std::mutex> lock(mu_);
    cpu_backend_seen_    = false;
    backend_init_failed_ = false;
    last_error_line_.clear();
    call_error_.clear();
}

LogWitness::Snapshot LogWitness::snapshot() {
    std::lock_guard<std::mutex> lock(mu_);
    Snapshot                    s;
    s.cpu_backend_seen    = cpu_backend_seen_;
    s.backend_init_failed = backend_init_failed_;
    s.last_error_line     = last_error_line_;
    s.call_error          = call_error_;
    s.fallback_ops        = fallback_ops_;
    s.phase               = phase_;
    std::copy(std::begin(phase_ms_), std::end(phase_ms_), s.phase_ms);
    return s;
}

LogWitness & witness() {
    static LogWitness w;
    return w;
}

void log_cb(int level, const char * text, void *) {
    if (!text) {
        return;
    }
    witness().observe(level, text);
    fputs(text, stderr);
}

std::string last_logged_error() {
    return witness().last_error();
}

uint64_t logged_error_count() {
    return witness().error_count();
}

std::string last_logged_error_since(uint64_t mark) {
    return witness().last_error_since(mark);
}

void begin_call_errors() {
    witness().begin_call();
}

std::vector<std::string> cpu_fallback_ops() {
    return witness().cpu_fallback_ops();
}

}  // namespace dvproto
