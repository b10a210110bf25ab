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

A run compiles its script and the modules it imports, which the server has
not imported, from source when no bytecode is written beside them
(PYTHONDONTWRITEBYTECODE), about 30 ms of a short reference's run. So the
server compiles each script once, before the fork, and the runs keep the
bytecode of their imports in a folder of this user's own under the
temporary folder (as PYTHONPYCACHEPREFIX would), checked against each
source as any bytecode is.
"""

import atexit
import io
import os
import runpy
import stat
import sys
import tempfile
import traceback
import types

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


def keep_bytecode():
    """Where no bytecode is written beside the sources, points the bytecode
    of imports at a folder only this user can write (nothing is kept if
    that folder is anything else)."""
    if not sys.dont_write_bytecode or sys.pycache_prefix is not None:
        return
    folder = os.path.join(tempfile.gettempdir(), "runtime-script-server-bytecode-%d" % os.getuid())
    try:
        os.makedirs(folder, mode=0o700, exist_ok=True)
        st = os.lstat(folder)
    except OSError:
        return
    if stat.S_ISDIR(st.st_mode) and st.st_uid == os.getuid() and not st.st_mode & 0o022:
        sys.pycache_prefix = folder
        sys.dont_write_bytecode = False


COMPILED = {}  # (script path, its source) -> its code


def compiled(cwd, script):
    """The script's code as runpy would compile it, compiled once per
    source text; None where it cannot be (the run then reports it)."""
    try:
        with open(os.path.join(os.fsdecode(cwd), os.fsdecode(script)), "rb") as f:
            key = (os.fsdecode(script), f.read())
        if key not in COMPILED:
            COMPILED[key] = compile(key[1], key[0], "exec", dont_inherit=True)
        return COMPILED[key]
    except Exception:  # noqa: B902  (runpy then reports it as it would)
        return None


def run_main(code, script):
    """runpy.run_path(script, run_name="__main__") with the script's code
    compiled already: a fresh __main__ module for the run."""
    main = types.ModuleType("__main__")
    main.__dict__.update(__file__=script, __cached__=None, __doc__=None, __loader__=None, __package__="",
                         __spec__=None)
    saved = sys.modules.get("__main__")
    sys.modules["__main__"] = main
    try:
        exec(code, main.__dict__)
    finally:
        sys.modules["__main__"] = saved


def run_child(cwd, argv, env, base_path, main_code=None):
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
        if main_code is not None:
            run_main(main_code, script)
        else:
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
    return fork_run(argv, preload_modules)


def run_forked_output(argv, preload_modules=(), timeout=None):
    """run_forked for a script whose output the test reads: what
    subprocess.run([python3, script, args...], stdout=PIPE, stderr=PIPE,
    text=True, errors="replace", timeout=timeout) returns, the child's
    standard output and error kept in memory files. A child still running
    after timeout seconds is killed and subprocess.TimeoutExpired raised."""
    import subprocess  # (not for the server, which starts with each C++ test)

    files = (os.memfd_create("stdout"), os.memfd_create("stderr"))
    try:
        code = fork_run(argv, preload_modules, files, timeout)
        texts = []
        for fd in files:
            os.lseek(fd, 0, os.SEEK_SET)
            with open(fd, "rb", closefd=False) as f:
                texts.append(io.TextIOWrapper(io.BytesIO(f.read()), errors="replace").read())
    finally:
        for fd in files:
            os.close(fd)
    return subprocess.CompletedProcess(argv, code, texts[0], texts[1])


def fork_run(argv, preload_modules, outputs=None, timeout=None):
    script = os.path.realpath(argv[0])
    keep_bytecode()
    main_code = compiled(os.getcwdb(), argv[0])
    here = os.path.dirname(os.path.realpath(__file__))
    extra = {p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p}
    base_path = [p for p in sys.path[1:] if p != here and p not in extra]
    if preload_modules:
        saved = sys.path[:]
        try:
            preload(os.path.dirname(script), preload_modules, base_path)
        finally:
            sys.path[:] = saved
    for stream in (sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__):
        if stream is not None:
            stream.flush()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            atexit._clear()
            null = os.open(os.devnull, os.O_RDONLY)
            os.dup2(null, 0)
            sys.stdin = sys.__stdin__ = open(0, "r", closefd=False)
            if outputs:
                os.dup2(outputs[0], 1)
                os.dup2(outputs[1], 2)
                # (the process's own streams, whatever the test put in their place)
                sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__
            env = [k + b"=" + v for k, v in os.environb.items()]
            code = run_child(os.getcwdb(), [os.fsencode(a) for a in argv], env, base_path, main_code)
        finally:
            os._exit(code)
    if timeout is not None:
        import select
        import signal
        import subprocess

        ended = os.pidfd_open(pid)
        try:
            ready = select.select([ended], [], [], timeout)[0]
        finally:
            os.close(ended)
        if not ready:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise subprocess.TimeoutExpired(argv, timeout)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def serve():
    requests = sys.stdin.buffer
    replies = os.fdopen(os.dup(1), "wb")
    # the server's own prints, and its children's until they redirect, go
    # to standard error
    os.dup2(2, 1)
    null = os.open(os.devnull, os.O_RDONLY)
    keep_bytecode()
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
        main_code = compiled(cwd, argv[0])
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
            os._exit(run_child(cwd, argv, env, base_path, main_code))
        os.close(w)
        with os.fdopen(r, "rb") as out:
            data = out.read()
        _, status = os.waitpid(pid, 0)
        replies.write(b"%d %d\n" % (status, len(data)))
        replies.write(data)
        replies.flush()


if __name__ == "__main__":
    sys.exit(serve())
