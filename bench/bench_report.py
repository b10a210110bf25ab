"""One run of a benchmark program of this tree, read from its JSON report:
what the peer-comparison scripts beside it share."""

import json
import subprocess


def bench_rows(who, cmd):
    """The iteration rows of one run of `cmd` (a benchmark program and its
    arguments; the JSON format is asked here). A failed run, an unreadable
    report or a row that reports an error ends the script, named by `who`."""
    r = subprocess.run(list(cmd) + ["--benchmark_format=json"], capture_output=True, text=True)
    if r.returncode != 0:
        last = (r.stderr.strip().splitlines() or [""])[-1]
        raise SystemExit("%s: %s failed (status %d): %s" % (who, cmd[0], r.returncode, last))
    try:
        # some programs print a line of their own before the report
        rows = json.loads(r.stdout[r.stdout.find("{"):])["benchmarks"]
    except (ValueError, KeyError) as e:
        raise SystemExit("%s: %s: unreadable report: %s" % (who, cmd[0], e))
    rows = [b for b in rows if b.get("run_type", "iteration") == "iteration"]
    for b in rows:
        if b.get("error_occurred"):
            raise SystemExit("%s: %s: %s" % (who, b["name"], b.get("error_message", "error")))
    return rows
