"""Runs Python scripts for a C++ test program, each in a fresh process.

A test program that runs its references many times starts this once
(tests/support/python_scripts.cpp) instead of the interpreter and numpy for
every run: the server imports numpy, then forks a child for each request,
which runs the named script as `python3 script args...` would (as
__main__, with that argv, the script's folder first on the module path, the
caller's working directory and environment, and standard input empty), its
standard output sent back, its standard error the program's. Each child
starts from the server's state, so a run sees its modules as a new
interpreter would, only imported earlier.

Requests on standard input: a line "run <argv count> <environment count>
<preload count>", then the working directory, the arguments (the script
first), the environment entries ("NAME=value") and the modules to import
into the server before the fork (from the script's folder; the rodiv
reference's lm_forward), each as a line with its length in bytes followed
by the bytes. Each request is answered on standard output by a line
"<wait status> <length>" and the child's output. The server ends at the
end of its input.
"""

import atexit
import os
import runpy
import sys
import traceback

import numpy  # noqa: F401  (what the server saves every run)


def read_field(stream):
    size = stream.readline()
    if not size:
        raise EOFError
    data = stream.read(int(size))
    if len(data) != int(size):
        raise EOFError
    return data


def preload(folder, modules, base_path):
    sys.path[:] = [folder] + base_path
    for name in modules:
        if name not in sys.modules:
            __import__(name)


def run_child(cwd, argv, env, base_path):
    """The child's whole run; returns its exit status."""
    try:
        os.chdir(cwd)
        os.environ.clear()
        for entry in env:
            key, _, value = entry.partition(b"=")
            os.environb[key] = value
        script = os.fsdecode(argv[0])
        try:
            open(script, "rb").close()
        except OSError as e:
            sys.stderr.write("%s: can't open file %r: [Errno %d] %s\n" % (sys.executable, script, e.errno, e.strerror))
            return 2
        sys.argv = [os.fsdecode(a) for a in argv]
        extra = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        sys.path[:] = [os.path.dirname(os.path.realpath(script))] + extra + base_path
        runpy.run_path(script, run_name="__main__")
        code = 0
    except SystemExit as e:
        if e.code is None:
            code = 0
        elif isinstance(e.code, int):
            code = e.code & 0xFF
        else:
            sys.stderr.write("%s\n" % (e.code,))
            code = 1
    except BaseException:  # noqa: B902  (as the interpreter reports it)
        traceback.print_exc()
        code = 1
    try:
        atexit._run_exitfuncs()
        sys.stdout.flush()
        sys.stderr.flush()
    except BaseException:  # noqa: B902
        code = code or 120
    return code


def run_forked(argv, preload_modules=()):
    """For a Python test that runs a reference script many times: runs argv
    (the script, then its arguments) as `python3 script args...` would, in
    a child forked from the calling test, which has numpy imported and
    imports the modules of preload_modules (from the script's folder) before
    the first fork, as the server does: the interpreter's start and the
    imports, most of a short reference's run, are paid once. The child's
    standard output and error are the caller's, its standard input empty;
    the caller's exit handlers (a temporary folder's clean-up) do not run in
    it. Returns the exit code (negative: the signal that ended it)."""
    script = os.path.realpath(argv[0])
    here = os.path.dirname(os.path.realpath(__file__))
    extra = {p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p}
    base_path = [p for p in sys.path[1:] if p != here and p not in extra]
    if preload_modules:
        saved = sys.path[:]
        try:
            preload(os.path.dirname(script), preload_modules, base_path)
        finally:
            sys.path[:] = saved
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            atexit._clear()
            null = os.open(os.devnull, os.O_RDONLY)
            os.dup2(null, 0)
            sys.stdin = sys.__stdin__ = open(0, "r", closefd=False)
            env = [k + b"=" + v for k, v in os.environb.items()]
            code = run_child(os.getcwdb(), [os.fsencode(a) for a in argv], env, base_path)
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def serve():
    requests = sys.stdin.buffer
    replies = os.fdopen(os.dup(1), "wb")
    # the server's own prints, and its children's until they redirect, go
    # to standard error
    os.dup2(2, 1)
    null = os.open(os.devnull, os.O_RDONLY)
    here = os.path.dirname(os.path.realpath(__file__))
    start_extra = {p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p}
    base_path = [p for p in sys.path[1:] if p != here and p not in start_extra]
    while True:
        head = requests.readline()
        if not head:
            return 0
        words = head.split()
        if len(words) != 4 or words[0] != b"run":
            sys.stderr.write("script_server: bad request %r\n" % head)
            return 1
        n_argv, n_env, n_preload = (int(w) for w in words[1:])
        try:
            cwd = read_field(requests)
            argv = [read_field(requests) for _ in range(n_argv)]
            env = [read_field(requests) for _ in range(n_env)]
            modules = [os.fsdecode(read_field(requests)) for _ in range(n_preload)]
        except EOFError:
            return 1
        if modules:
            try:
                preload(os.path.dirname(os.path.realpath(os.fsdecode(argv[0]))), modules, base_path)
            except BaseException:  # noqa: B902  (the run itself reports it)
                traceback.print_exc()
        sys.stdout.flush()
        sys.stderr.flush()
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            replies.close()
            os.dup2(w, 1)
            os.close(w)
            os.dup2(null, 0)
            # (the server's reader may hold requests read ahead)
            sys.stdin = sys.__stdin__ = open(0, "r", closefd=False)
            os._exit(run_child(cwd, argv, env, base_path))
        os.close(w)
        with os.fdopen(r, "rb") as out:
            data = out.read()
        _, status = os.waitpid(pid, 0)
        replies.write(b"%d %d\n" % (status, len(data)))
        replies.write(data)
        replies.flush()


if __name__ == "__main__":
    sys.exit(serve())
