// Python references and fixture writers run for C++ tests through one
// server process per test program (tests/reference/script_server.py):
// starting the interpreter and numpy takes about a tenth of a second, a run
// forked from the server a few milliseconds. Each run is still a process of
// its own, started from an interpreter that has imported nothing of the
// run's, in the caller's working directory and environment; its standard
// output comes back, its standard error is the test's.
#pragma once

#include <string>
#include <vector>

namespace python_scripts {

struct Run {
    // The wait status, as pclose and system give it (0: exited with 0); -1
    // when no process could run.
    int         status = -1;
    std::string out;  // what the run wrote to standard output
};

// `python script args...` (argv: the script, then its arguments). Modules
// named in preload are imported into the server from the script's folder
// before the run forks (a module many runs import, whose import costs).
Run run(const std::vector<std::string> & argv, const std::vector<std::string> & preload = {});

// A shell command line as popen(command, "r") and pclose would run it:
// through the server when it is the interpreter the tests use (its path
// first) with plain arguments, whose words use no more of the shell than
// single quotes, double quotes and backslashes; through the shell
// otherwise.
Run run_command(const std::string & command);

// run_command as system(command) would run it: the run's standard output
// goes on to the program's; returns the wait status (-1: it could not run).
int call(const std::string & command);

// The words of a command line, where it uses no more of the shell than
// above; false where the shell would do more (redirections, pipes,
// variables, globs, command lists, ...).
bool shell_words(const std::string & line, std::vector<std::string> & words);

// The interpreter the tests use.
const char * python();

}  // namespace python_scripts
