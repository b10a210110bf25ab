// Runs Python scripts for C++ tests through one server process per program.
#include "python_scripts.h"

#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

// Runs a command either through a long-lived Python server on a socket or, when its line needs a
// real shell, through popen. run_command makes that choice by splitting the line with shell_words.
// The server path sends the working directory, arguments, environment and preload names as
// length-prefixed fields, then reads a line with status and size, followed by the output. A mutex
// keeps one exchange on the socket at a time. A broken exchange stops the server, so no later run
// can read the rest of an old reply; the next run starts a new one.
extern char ** environ;

namespace python_scripts {

namespace {

// The server, started at the first run; it ends with the program, whose end
// closes its input. A run that fails to come back (the server died) ends
// it, and the next run starts another. A child forked from the program (a
// death test) starts a server of its own rather than talking over its
// parent's.
class Server {
  public:
    ~Server() { stop(); }

    // On false, r may already hold part of the output; the free function run clears it. The lock
    // spans the whole exchange because replies carry nothing that ties them to a request.
    bool run(const std::vector<std::string> & argv, const std::vector<std::string> & preload, Run & r) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ >= 0 && owner_ != getpid()) {
            // Closes only this process's copy, so the parent's connection stays open. Clearing
            // pid_ keeps stop from waiting for a process that is not this one's child.
            close(fd_);
            fd_  = -1;
            pid_ = -1;
        }
        if (fd_ < 0 && !start()) {
            return false;
        }
        // Environment and working directory are read afresh for each run, so a setenv or chdir
        // made after the server started still takes effect.
        std::vector<std::string> env;
        for (char ** e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) {
            return false;
        }
        std::string request = "run " + std::to_string(argv.size()) + " " + std::to_string(env.size()) + " " +
                              std::to_string(preload.size()) + "\n";
        // The length goes first, so values may contain newlines or spaces without escaping: "abc"
        // is sent as 3, a newline, then abc.
        const auto field = [&request](const std::string & f) {
            request += std::to_string(f.size()) + "\n";
            request += f;
        };
        // The working directory is not counted in the header line; it is the first field of each
        // request.
        field(cwd);
        for (const std::string & a : argv) {
            field(a);
        }
        for (const std::string & e : env) {
            field(e);
        }
        for (const std::string & m : preload) {
            field(m);
        }
        if (!send_all(request)) {
            stop();
            return false;
        }
        std::string head;
        char        c = 0;
        // Reads single bytes because a larger read could swallow the start of the output. If the
        // server closes early, c is left as something other than a newline and the check below
        // fails.
        while (read(fd_, &c, 1) == 1 && c != '\n') {
            head += c;
        }
        int                status = 0;
        unsigned long long size   = 0;
        if (c != '\n' || sscanf(head.c_str(), "%d %llu", &status, &size) != 2) {
            stop();
            return false;
        }
        r.out.resize(size_t(size));
        size_t got = 0;
        while (got < r.out.size()) {
            // A stream socket may deliver the output in pieces, so each read continues at got.
            const ssize_t n = read(fd_, &r.out[got], r.out.size() - got);
            if (n <= 0) {
                stop();
                return false;
            }
            got += size_t(n);
        }
        r.status = status;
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
        char *    argv[] = { const_cast<char *>(RUNTIME_PYTHON_EXE), const_cast<char *>(RUNTIME_SCRIPT_SERVER_PY),
                             nullptr };
        const int rc     = posix_spawn(&pid_, RUNTIME_PYTHON_EXE, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // Without this close the program would hold the server's end open itself, and a read after
        // the server's death would block instead of seeing end of input.
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            pid_ = -1;
            return false;
        }
        fd_    = fds[0];
        owner_ = getpid();
        return true;
    }

    bool send_all(const std::string & bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // (no SIGPIPE when the server has died: the run fails instead)
            const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += size_t(n);
        }
        return true;
    }

    // The socket is closed before the wait because the server ends when its input does; the other
    // order could block forever. Only the process that started the server waits for it. Calling
    // this twice is harmless.
    void stop() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        if (pid_ > 0 && owner_ == getpid()) {
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    std::mutex mutex_;
    int        fd_    = -1;
    pid_t      pid_   = -1;
    pid_t      owner_ = -1;
};

Server & server() {
    static Server s;
    return s;
}

Run run_shell(const std::string & command) {
    Run    r;
    FILE * p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char   buf[4096];
    size_t n = 0;
    // Drains the pipe to its end before pclose, so the command is not cut off while still writing.
    // If popen fails, status keeps its default of -1.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        r.out.append(buf, n);
    }
    r.status = pclose(p);
    return r;
}

}  // namespace

const char * python() {
    return RUNTIME_PYTHON_EXE;
}

Run run(const std::vector<std::string> & argv, const std::vector<std::string> & preload) {
    Run r;
    if (argv.empty() || !server().run(argv, preload, r)) {
        r.status = -1;
        r.out.clear();
    }
    return r;
}

bool shell_words(const std::string & line, std::vector<std::string> & words) {
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        if (i == line.size()) {
            break;
        }
        // a word's first character: a comment, a home folder
        if (line[i] == '#' || line[i] == '~') {
            return false;
        }
        std::string word;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            const char c = line[i];
            if (c == '\'') {
                const size_t end = line.find('\'', i + 1);
                if (end == std::string::npos) {
                    return false;
                }
                // Nothing is special between single quotes, a backslash included. An empty pair
                // still produces a word, because the push below does not depend on its length.
                word.append(line, i + 1, end - i - 1);
                i = end + 1;
            } else if (c == '"') {
                ++i;
                while (i < line.size() && line[i] != '"') {
                    if (line[i] == '$' || line[i] == '`') {
                        return false;
                    }
                    // Between double quotes a backslash escapes only these characters; before a
                    // letter such as n it stays in the word.
                    if (line[i] == '\\' && i + 1 < line.size() && strchr("\\\"$`", line[i + 1]) != nullptr) {
                        ++i;
                    }
                    word += line[i++];
                }
                if (i == line.size()) {
                    return false;
                }
                ++i;
            } else if (c == '\\') {
                if (i + 1 == line.size() || line[i + 1] == '\n') {
                    return false;
                }
                word += line[i + 1];
                i += 2;
            } else if (strchr("|&;<>()$`*?[]{}\n\r", c) != nullptr) {
                return false;
            } else {
                word += c;
                ++i;
            }
        }
        // an assignment before the command
        if (words.empty() && word.find('=') != std::string::npos) {
            return false;
        }
        words.push_back(std::move(word));
    }
    return !words.empty();
}

Run run_command(const std::string & command) {
    std::vector<std::string> words;
    // The second word must be a script: an option such as -c or -m goes to the shell path. The
    // interpreter's own path is dropped, since the server's argv begins with the script.
    if (shell_words(command, words) && words.size() >= 2 && words[0] == python() && !words[1].empty() &&
        words[1][0] != '-') {
        return run(std::vector<std::string>(words.begin() + 1, words.end()));
    }
    return run_shell(command);
}

int call(const std::string & command) {
    // Flushes first so that text the program printed earlier comes out before anything the run
    // writes to standard error.
    fflush(stdout);
    const Run r = run_command(command);
    fwrite(r.out.data(), 1, r.out.size(), stdout);
    fflush(stdout);
    return r.status;
}

}  // namespace python_scripts
