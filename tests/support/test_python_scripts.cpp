// The script server (python_scripts.h) against the interpreter started on
// its own through popen, which is the reference: for the same script and
// arguments, the same standard output and the same wait status (plain
// exits, sys.exit with a number or a text, an uncaught exception), seeing
// its arguments, the caller's working directory and environment as they
// are at the run, its own folder first on the module path, an empty
// standard input and a module state as fresh as a new interpreter's, also
// with the module preloaded into the server. And the reading of shell
// words that decides which commands go to the server.
#include "python_scripts.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace test_python_scripts {

struct WordsCase {
    const char *             name;
    std::string              line;
    bool                     ok;
    std::vector<std::string> words;
};

TEST(PythonScriptsWords, PlainQuotingOnly) {
    const WordsCase cases[] = {
        { "plain", "/usr/bin/python3 a.py 1 2", true, { "/usr/bin/python3", "a.py", "1", "2" } },
        { "single quotes", "'/usr/bin/python3' 'a b.py'  x", true, { "/usr/bin/python3", "a b.py", "x" } },
        { "double quotes", "p \"a \\\"b\\\\\" c", true, { "p", "a \"b\\", "c" } },
        { "joined parts", "p a'b c'\"d\"e", true, { "p", "ab cde" } },
        { "backslash", "p a\\ b", true, { "p", "a b" } },
        { "empty word", "p ''", true, { "p", "" } },
        { "assignment later", "p --k=v", true, { "p", "--k=v" } },
        { "redirection", "p a.py > /dev/null", false, {} },
        { "pipe", "p a.py | head", false, {} },
        { "list", "p a.py; p b.py", false, {} },
        { "and", "p a.py && p b.py", false, {} },
        { "variable", "p $HOME", false, {} },
        { "variable in double quotes", "p \"$HOME\"", false, {} },
        { "command substitution", "p `x`", false, {} },
        { "glob", "p *.py", false, {} },
        { "home folder", "p ~/a.py", false, {} },
        { "comment", "p a.py #x", false, {} },
        { "assignment first", "A=1 p a.py", false, {} },
        { "open quote", "p 'a", false, {} },
        { "open double quote", "p \"a", false, {} },
        { "nothing", "   ", false, {} },
    };
    for (const WordsCase & c : cases) {
        std::vector<std::string> words;
        EXPECT_EQ(python_scripts::shell_words(c.line, words), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(words, c.words) << c.name;
        }
    }
}

// A scratch folder with a script and the module it imports.
struct Scripts {
    std::string dir;
    Scripts() {
        char tmpl[] = "/tmp/python_scripts_XXXXXX";
        dir         = mkdtemp(tmpl);
        std::ofstream(dir + "/counter.py") << "runs = 0\n";
        std::ofstream(dir + "/probe.py") << "import os, sys\n"
                                            "import counter\n"
                                            "counter.runs += 1\n"
                                            "print('argv', sys.argv[1:])\n"
                                            "print('cwd', os.getcwd())\n"
                                            "print('env', os.environ.get('PYTHON_SCRIPTS_PROBE'))\n"
                                            "print('path0', sys.path[0])\n"
                                            "print('stdin', repr(sys.stdin.read()))\n"
                                            "print('runs', counter.runs)\n"
                                            "print('name', __name__, os.path.basename(__file__))\n"
                                            "code = sys.argv[1] if len(sys.argv) > 1 else ''\n"
                                            "if code == 'number': sys.exit(3)\n"
                                            "if code == 'text': sys.exit('a text')\n"
                                            "if code == 'raise': raise ValueError('raised')\n"
                                            "if code == 'none': sys.exit(None)\n";
    }
    ~Scripts() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string command(const std::string & args) const {
        return std::string("'") + python_scripts::python() + "' '" + dir + "/probe.py' " + args;
    }
};

python_scripts::Run popen_run(const std::string & command) {
    python_scripts::Run r;
    FILE *              p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char   buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        r.out.append(buf, n);
    }
    r.status = pclose(p);
    return r;
}

TEST(PythonScripts, RunsAsTheInterpreterDoes) {
    const Scripts s;
    setenv("PYTHON_SCRIPTS_PROBE", "first", 1);
    for (const char * args : { "", "number", "text", "raise", "none", "'two words' x\\ y" }) {
        const python_scripts::Run want = popen_run(s.command(args) + " < /dev/null");
        ASSERT_NE(want.status, -1) << args;
        const python_scripts::Run got = python_scripts::run_command(s.command(args));
        EXPECT_EQ(got.status, want.status) << args;
        EXPECT_EQ(got.out, want.out) << args;
    }
    // what the reference printed, in the words of the test
    const python_scripts::Run r = python_scripts::run_command(s.command("number"));
    EXPECT_EQ(r.status, 3 << 8);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_NE(r.out.find("cwd " + std::string(cwd) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("path0 " + s.dir + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stdin ''\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("name __main__ probe.py\n"), std::string::npos) << r.out;
    // in the working directory of the moment
    ASSERT_EQ(chdir(s.dir.c_str()), 0);
    const std::string elsewhere = python_scripts::run_command(s.command("")).out;
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_NE(elsewhere.find("cwd " + s.dir + "\n"), std::string::npos) << elsewhere;
    EXPECT_EQ(python_scripts::run_command(s.command("raise")).status, 1 << 8);
    // a script the interpreter cannot open
    const std::string missing = std::string("'") + python_scripts::python() + "' /nonexistent/x.py";
    EXPECT_EQ(python_scripts::run_command(missing).status, popen_run(missing + " 2> /dev/null").status);
    // the environment of each run is the caller's at that moment
    setenv("PYTHON_SCRIPTS_PROBE", "second", 1);
    EXPECT_NE(python_scripts::run_command(s.command("")).out.find("env second\n"), std::string::npos);
    unsetenv("PYTHON_SCRIPTS_PROBE");
    EXPECT_NE(python_scripts::run_command(s.command("")).out.find("env None\n"), std::string::npos);
}

TEST(PythonScripts, EveryRunStartsFresh) {
    const Scripts s;
    const std::string script = s.dir + "/probe.py";
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(python_scripts::run({ script }).out.find("runs 1\n"), std::string::npos) << i;
        // imported into the server first, the module is still as new
        EXPECT_NE(python_scripts::run({ script }, { "counter" }).out.find("runs 1\n"), std::string::npos) << i;
    }
    // arguments reach it as they are, with nothing a shell would read
    EXPECT_NE(python_scripts::run({ script, "'quoted' $X" }).out.find("argv [\"'quoted' $X\"]\n"), std::string::npos);
}

TEST(PythonScripts, OtherCommandsGoThroughTheShell) {
    const python_scripts::Run r = python_scripts::run_command("printf 'a b\\n' | tr a-z A-Z");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "A B\n");
    EXPECT_EQ(python_scripts::run_command("exit 5").status, 5 << 8);
}

TEST(PythonScripts, CallPassesTheOutputOn) {
    const Scripts s;
    testing::internal::CaptureStdout();
    const int status = python_scripts::call(s.command("number"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 3 << 8);
    EXPECT_NE(out.find("argv ['number']\n"), std::string::npos) << out;
}

}  // namespace test_python_scripts
