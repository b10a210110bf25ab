"""What the demos' Python halves share with their shell wrappers: an
argument parser whose usage names the wrapper a user typed, keeps the
wrapper's own arguments (the programs' paths) out of sight and refuses a
mistake in one line naming the option and its closest valid spelling; and
the output folder check made before any work.

Standard library only.
"""

import argparse
import difflib
import os
import sys


def closest_option(bad, options):
    """The option a mistyped one most likely meant, or None. A typo rarely
    changes the first letter, so an option that shares it is taken at a
    looser likeness ("--hbu" is '--help', not '--out'); any other must be
    close."""
    def first(o):
        return o.lstrip("-")[:1]

    same = [o for o in options
            if first(o) and first(o) == first(bad) and o.startswith("--") == bad.startswith("--")]
    near = difflib.get_close_matches(bad, same, n=1, cutoff=0.5)
    if not near:
        near = difflib.get_close_matches(bad, options, n=1, cutoff=0.6)
    return near[0] if near else None


class DemoParser(argparse.ArgumentParser):
    """argparse with the demos' refusals: "NAME: unknown option '--x' (did
    you mean '--y'?)" and "NAME: --k: 'abc' is not a whole number", status
    2, never the bare usage. `hidden()` adds an argument the wrapper passes
    that the usage does not show and that is checked by `require_hidden`."""

    def __init__(self, name, **kw):
        kw.setdefault("formatter_class", argparse.RawDescriptionHelpFormatter)
        super().__init__(prog=name, **kw)
        self.demo_name = os.path.basename(name)
        self._hidden = []

    def hidden(self, *flags, **kw):
        kw["help"] = argparse.SUPPRESS
        action = self.add_argument(*flags, **kw)
        self._hidden.append(action)
        return action

    def option_names(self):
        return [s for a in self._actions for s in a.option_strings if a.help != argparse.SUPPRESS]

    def fail(self, message):
        sys.stderr.write(f"{self.demo_name}: {message}\n")
        sys.exit(2)

    def error(self, message):
        # argparse's own texts, turned into one line that names the fault
        if message.startswith("unrecognized arguments: "):
            bad = message[len("unrecognized arguments: "):].split()[0]
            if bad.startswith("-"):
                near = closest_option(bad.split("=")[0], self.option_names())
                hint = f" (did you mean '{near}'?)" if near else ""
                self.fail(f"unknown option '{bad}'{hint}; see --help")
            self.fail(f"unexpected argument '{bad}'; see --help")
        if "invalid int value" in message:
            # "argument K: invalid int value: 'x'"
            what, _, value = message.partition(": invalid int value: ")
            self.fail(f"{what.replace('argument ', '')}: {value} is not a whole number")
        if "invalid float value" in message:
            what, _, value = message.partition(": invalid float value: ")
            self.fail(f"{what.replace('argument ', '')}: {value} is not a number")
        self.fail(message + "; see --help")

    def require_hidden(self, args):
        for a in self._hidden:
            if getattr(args, a.dest) is None:
                self.fail(f"{a.option_strings[0]} is missing: run this demo through its wrapper under scripts/")


def check_out_dir(name, path, make=True):
    """Makes `path` (with its parents) when missing and proves it can be
    written; an unusable folder ends the demo in one line, status 2."""
    try:
        if make:
            os.makedirs(path, exist_ok=True)
        probe = os.path.join(path, f".write-check-{os.getpid()}")
        with open(probe, "w"):
            pass
        os.remove(probe)
    except OSError as e:
        sys.stderr.write(f"{name}: cannot write to the output folder '{path}': {e.strerror}\n")
        sys.exit(2)
    return os.path.abspath(path)


def progress(name, text):
    """One line of progress on standard error, at once."""
    sys.stderr.write(f"{name}: {text}\n")
    sys.stderr.flush()
