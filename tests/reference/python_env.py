"""The interpreter the project's scripts run under, checked before they
import what they need: a script started by a python3 that lacks a module
(numpy in a virtualenv, pyenv or conda interpreter first on the PATH) runs
again under the environment scripts/setup makes (.venv in the checkout,
numpy and the hub's client in it) when that one has the modules, and
otherwise ends in one line naming what is missing and the command that
installs it, never in a traceback.

    import python_env
    python_env.require(["numpy"], "checkpoint_convert.py")

Standard library only.
"""

import importlib.util
import os
import sys

# (this file is tests/reference/python_env.py)
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VENV_PYTHON = os.path.join(ROOT, ".venv", "bin", "python")
# set in the environment of the second start, so that an environment that
# lacks the module too ends in the one line instead of starting again
TRIED = "RUNTIME_PYTHON_ENV_TRIED"
MISSING_STATUS = 1


def missing(modules):
    """The modules of the list this interpreter cannot import."""
    out = []
    for m in modules:
        try:
            if importlib.util.find_spec(m) is None:
                out.append(m)
        except (ImportError, ValueError):
            out.append(m)
    return out


def same_interpreter(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def require(modules, name, argv=None):
    """Returns when every module imports; else starts the script again
    under .venv/bin/python (argv, default sys.argv) or ends the process
    with MISSING_STATUS and one line on standard error."""
    lack = missing(modules)
    if not lack:
        return
    argv = sys.argv if argv is None else argv
    in_venv = os.path.realpath(sys.prefix) == os.path.realpath(os.path.join(ROOT, ".venv"))
    if (os.access(VENV_PYTHON, os.X_OK) and not in_venv and os.environ.get(TRIED) != "1"
            and argv and argv[0] and os.path.exists(argv[0])):
        os.environ[TRIED] = "1"
        sys.stdout.flush()
        sys.stderr.flush()
        try:
            os.execv(VENV_PYTHON, [VENV_PYTHON] + list(argv))
        except OSError:
            pass  # (an environment that cannot start: the one line below)
    what = " and ".join(lack)
    sys.stderr.write("%s: the Python module%s %s %s missing from %s; scripts/setup installs %s into the project's "
                     "environment (.venv), or: %s -m pip install %s\n"
                     % (name, "s" if len(lack) > 1 else "", what, "are" if len(lack) > 1 else "is",
                        sys.executable or "this python3", "them" if len(lack) > 1 else "it",
                        sys.executable or "python3", " ".join(lack)))
    sys.exit(MISSING_STATUS)
