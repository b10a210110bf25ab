"""glimmet as a person at a terminal meets it: --help and -h print the usage
on standard output with status 0, and any other argument is refused in one
line on standard error with status 2. Neither reads standard input: it is
held open and unwritten, so a read would hang past the time allowed. The
usage's example requests are JSON naming the operations, and its example
reply is what the program answers; without arguments the program still reads
its request.

Usage: glimmet_command_line.py <glimmet>
"""
import json
import os
import re
import subprocess
import sys
import unittest

GLIMMET = None

# As on a machine without a desktop session, whatever desktop the tests run on.
BARE = {k: v for k, v in os.environ.items()
        if k not in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR")}


def run(args, data=None):
    """(status, stdout, stderr), or None when the run did not end in time.
    Standard input is `data`, or else a pipe held open and never written."""
    r, w = os.pipe()
    where = {"input": data} if data is not None else {"stdin": r}
    try:
        done = subprocess.run([GLIMMET] + args, capture_output=True, env=BARE, timeout=10, **where)
    except subprocess.TimeoutExpired:
        return None  # (the run is killed on the way out)
    finally:
        os.close(r)
        os.close(w)
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


class CommandLine(unittest.TestCase):
    def test_help(self):
        for args in (["--help"], ["-h"], ["--hlep", "--help"]):
            with self.subTest(args=args):
                got = run(args)
                self.assertIsNotNone(got, f"{args} read standard input")
                status, out, err = got
                self.assertEqual((status, err), (0, ""))
                self.assertTrue(out.startswith("usage: glimmet"), out[:80])
                for word in ('"status"', '"permissions"', '"apps"', '"inspect"', '"action"',
                             "65,536", "--help", "docs/glimmet.md"):
                    self.assertIn(word, out)

    def test_refusals(self):
        cases = [
            (["--hlep"], "glimmet: unknown option '--hlep' (did you mean '--help'?)"),
            (["-x"], "glimmet: unknown option '-x' (did you mean '--help'?)"),
            (["-"], "glimmet: unknown option '-' (did you mean '--help'?)"),
            # the request given as an argument instead of on standard input
            (['{"op":"status"}'], "glimmet: unexpected argument '{\"op\":\"status\"}': the request comes on "
                                  "standard input, not as an argument; see --help"),
            (["status", "--x"], "glimmet: unexpected argument 'status': the request comes on "
                                "standard input, not as an argument; see --help"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                got = run(args)
                self.assertIsNotNone(got, f"{args} read standard input")
                self.assertEqual(got, (2, "", line + "\n"))

    def test_usage_examples(self):
        usage = run(["--help"])[1]
        requests = [json.loads(m) for m in re.findall(r"^  (\{.*\})$", usage, re.M) if '"op"' in m]
        self.assertEqual([r["op"] for r in requests], ["status", "permissions", "apps", "inspect", "action"])
        # the example's command and the reply printed under it
        lines = usage.splitlines()
        at = next(i for i, l in enumerate(lines) if "| build/desktop-helper/glimmet" in l)
        request = re.search(r"printf '(.*)' \|", lines[at]).group(1)
        self.assertEqual(run([], request.encode()), (0, lines[at + 1].strip(), ""))

    def test_without_arguments_reads_the_request(self):
        for data, reply in ((b'{"op":"permissions"}', '{"accessibility":false,"ok":true,"platform":"linux"}'),
                            (b"", '{"error":"native_failure","ok":false}')):
            with self.subTest(data=data):
                self.assertEqual(run([], data), (0, reply, ""))


if __name__ == "__main__":
    GLIMMET = sys.argv.pop(1)
    unittest.main()
