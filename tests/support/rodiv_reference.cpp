// Runs the numpy forward pass of ROdIV files for C++ tests.
#include "rodiv_reference.h"

#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

extern char ** environ;

namespace gguf_test_files {

namespace {

// One reference process serves every pass of a test program (its --serve
// mode, one line a pass): starting the interpreter and numpy again for each
// of a table's hundred passes took half of such a test's time. Started at
// the first pass, it ends with the program, whose end closes its input; a
// pass that fails ends it, and the next pass starts another.
class ReferenceServer {
  public:
    ~ReferenceServer() { stop(); }

    // Runs one pass; false when it failed or the process is gone.
    bool pass(const std::string & spec, const std::string & out) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0 && !start()) {
            return false;
        }
        const std::string line = spec + "\t" + out + "\n";
        size_t            sent = 0;
        while (sent < line.size()) {
            // (no SIGPIPE when the process has died: the pass fails instead)
            const ssize_t n = send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                stop();
                return false;
            }
            sent += size_t(n);
        }
        std::string reply;
        char        c = 0;
        while (read(fd_, &c, 1) == 1 && c != '\n') {
            reply += c;
        }
        if (reply != "ok") {
            stop();
            return false;
        }
        return true;
    }

  private:
    bool start() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            return false;
        }
        // the child's end becomes its standard input and output (dup2 drops
        // close-on-exec there); this end stays out of every other child
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        char *     argv[] = { const_cast<char *>(RUNTIME_PYTHON_EXE), const_cast<char *>(RODIV_FORWARD_PY),
                              const_cast<char *>("--serve"), nullptr };
        const int  rc     = posix_spawn(&pid_, RUNTIME_PYTHON_EXE, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            pid_ = -1;
            return false;
        }
        fd_ = fds[0];
        return true;
    }

    void stop() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    std::mutex mutex_;
    int        fd_  = -1;
    pid_t      pid_ = -1;
};

ReferenceServer & reference_server() {
    static ReferenceServer server;
    return server;
}

} // namespace

static void put_floats(std::ostringstream & o, const std::vector<float> & v) {
    o << "[";
    for (size_t i = 0; i < v.size(); ++i) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%.9g", double(v[i]));
        o << (i ? "," : "") << buf;
    }
    o << "]";
}

std::vector<std::vector<float>> RodivReference::run(const std::string & work_dir, std::string * error) const {
    std::ostringstream o;
    o << "{\"model\":\"" << model << "\",\"kv_f16\":" << (kv_f16 ? "true" : "false")
      << ",\"head\":" << (head ? "true" : norm ? "\"norm\"" : "false");
    if (attn_scale != 0) {
        o << ",\"attn_scale\":";
        put_floats(o, { attn_scale });
    }
    if (pool_mean) {
        o << ",\"pool\":\"mean\"";
    }
    o << ",\"calls\":[";
    size_t n_rows = 0;
    for (size_t c = 0; c < calls.size(); ++c) {
        o << (c ? "," : "") << "[";
        for (size_t i = 0; i < calls[c].size(); ++i) {
            o << (i ? "," : "") << calls[c][i];
        }
        o << "]";
        n_rows += pool_mean ? 1 : calls[c].size();
    }
    o << "]";
    if (!lora.empty()) {
        o << ",\"lora\":[\"" << lora << "\"," << lora_scale << "]";
    }
    if (!cvec.empty()) {
        o << ",\"cvec\":{\"start\":" << cvec_start << ",\"end\":" << cvec_end << ",\"data\":";
        put_floats(o, cvec);
        o << "}";
    }
    if (layer_start >= 0) {
        o << ",\"layers\":[" << layer_start << "," << layer_end << "]";
    }
    if (!embd.empty()) {
        o << ",\"embd\":[";
        for (size_t i = 0; i < embd.size(); ++i) {
            o << (i ? "," : "");
            put_floats(o, embd[i]);
        }
        o << "]";
    }
    if (!positions.empty()) {
        o << ",\"positions\":[";
        for (size_t i = 0; i < positions.size(); ++i) {
            o << (i ? "," : "") << "[";
            for (size_t j = 0; j < positions[i].size(); ++j) {
                o << (j ? "," : "") << positions[i][j];
            }
            o << "]";
        }
        o << "]";
    }
    if (!mtp_tokens.empty()) {
        o << ",\"mtp_offset\":" << mtp_offset << ",\"mtp_given\":{\"pos\":" << mtp_pos << ",\"tokens\":[";
        for (size_t i = 0; i < mtp_tokens.size(); ++i) {
            o << (i ? "," : "") << mtp_tokens[i];
        }
        o << "],\"h\":[";
        for (size_t i = 0; i < mtp_h.size(); ++i) {
            o << (i ? "," : "");
            put_floats(o, mtp_h[i]);
        }
        o << "]}";
        n_rows = mtp_tokens.size();
    }
    if (!mtp.empty()) {
        o << ",\"mtp\":[";
        for (size_t i = 0; i < mtp.size(); ++i) {
            o << (i ? "," : "") << "[" << mtp[i].first << "," << mtp[i].second << "]";
        }
        o << "]";
        n_rows = mtp.size();
    }
    if (!q8_ties.empty()) {
        const std::string rows = work_dir + "/reference-ties.f32";
        std::ofstream     f(rows, std::ios::binary);
        for (const auto & r : q8_ties) {
            f.write(reinterpret_cast<const char *>(r.data()), std::streamsize(r.size() * sizeof(float)));
        }
        o << ",\"q8_ties\":\"" << rows << "\"";
    }
    o << "}";

    const std::string spec = work_dir + "/reference.json";
    const std::string out  = work_dir + "/reference.f32";
    std::ofstream(spec) << o.str();
    if (!reference_server().pass(spec, out)) {
        const std::string cmd = std::string(RUNTIME_PYTHON_EXE) + " " + RODIV_FORWARD_PY + " " + spec + " " + out;
        if (error) {
            *error = "reference failed: " + cmd;
        }
        return {};
    }
    std::ifstream bin(out, std::ios::binary | std::ios::ate);
    const size_t  bytes = size_t(bin.tellg());
    bin.seekg(0);
    std::vector<float> data(bytes / sizeof(float));
    bin.read(reinterpret_cast<char *>(data.data()), std::streamsize(bytes));
    if (n_rows == 0 || data.size() % n_rows != 0) {
        if (error) {
            *error = "reference wrote " + std::to_string(data.size()) + " floats for " + std::to_string(n_rows) + " rows";
        }
        return {};
    }
    const size_t                    w = data.size() / n_rows;
    std::vector<std::vector<float>> rows(n_rows);
    for (size_t r = 0; r < n_rows; ++r) {
        rows[r].assign(data.begin() + long(r * w), data.begin() + long((r + 1) * w));
    }
    return rows;
}

} // namespace gguf_test_files
