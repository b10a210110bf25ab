"""Runs one of the audio demos the way its test does: on the programs of
the build under test (the demo's own <NAME>_SKIP_BUILD set), in a current
folder of the test's, with an output folder given by --out or left to the
demo's default. A demo must end with the line "outputs in DIR", DIR as the
user gave it (or the default's relative name), and leave its outputs
there; `run_demo` checks both and hands back the rest of the report.

Standard library only.
"""

import os
import subprocess
import sys


def run_demo(script, build, skip_var, cwd, out=None, default=None, timeout=120, env=None):
    """Runs `script` in `cwd` with `--out OUT` (or without, expecting the
    folder `default` relative to `cwd`). Returns (report lines before the
    last, the output folder's absolute path, standard error); ends the
    test with a message when the demo fails or breaks the promise."""
    environment = dict(os.environ, BUILD_DIR=build, **{skip_var: "1"}, **(env or {}))
    environment.pop("DEMO_SKIP_BUILD", None)
    argv = [os.path.abspath(script)] + (["--out", out] if out is not None else [])
    done = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, timeout=timeout, env=environment,
                          stdin=subprocess.DEVNULL)
    name = os.path.basename(script)
    if done.returncode != 0:
        sys.exit(f"{name} failed ({done.returncode}): {done.stderr}")
    lines = done.stdout.splitlines()
    shown = out if out is not None else default
    if not lines or lines[-1] != f"outputs in {shown}":
        sys.exit(f"{name}: the last line must be 'outputs in {shown}': {done.stdout}")
    folder = os.path.join(cwd, shown)
    if not os.path.isdir(folder):
        sys.exit(f"{name}: {folder} does not exist after the run")
    return lines[:-1], folder, done.stderr


def require_files(name, folder, paths):
    """Ends the test unless every relative path of `paths` is a non-empty
    file under `folder`."""
    for path in paths:
        full = os.path.join(folder, path)
        if not os.path.isfile(full) or os.path.getsize(full) == 0:
            sys.exit(f"{name}: {path} missing or empty in {folder}: {sorted(os.listdir(folder))}")
