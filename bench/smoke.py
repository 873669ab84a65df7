"""Runs a Google Benchmark binary once as a smoke: every case at its smallest sizes (KELO_BENCH_SMOKE=1,
which the benchmarks read) for a moment each. Fails when the binary fails, runs no case, or a case
reports an error (SkipWithError prints it, yet the binary still exits 0). A case whose error begins
"skipped: " could not run on this machine (walls where bwrap cannot make them): it is shown with its cause,
and fails nothing.

    python3 bench/smoke.py build/bench/store/bench_store
"""

import json
import os
import subprocess
import sys
import tempfile

SKIPPED = "skipped: "

def main(argv):
    if len(argv) != 2:
        print("usage: smoke.py BENCHMARK_BINARY", file=sys.stderr)
        return 2
    binary = argv[1]
    env = dict(os.environ, KELO_BENCH_SMOKE="1")
    with tempfile.NamedTemporaryFile(mode="r", suffix=".json") as out:
        # The report goes to a file: the cases' own output on stdout cannot spoil it.
        run = subprocess.run([binary, "--benchmark_min_time=0.01", "--benchmark_out_format=json",
                              f"--benchmark_out={out.name}"], env=env, stdin=subprocess.DEVNULL)
        if run.returncode != 0:
            print(f"{binary} exited with status {run.returncode}", file=sys.stderr)
            return 1
        try:
            report = json.load(out)
        except ValueError as e:
            print(f"{binary} wrote no readable report: {e}", file=sys.stderr)
            return 1
    cases = report.get("benchmarks", [])
    if not cases:
        print(f"{binary} ran no benchmark", file=sys.stderr)
        return 1
    errors = [c for c in cases if c.get("error_occurred")]
    for c in errors:
        print(f"{c.get('name')}: {c.get('error_message')}", file=sys.stderr)
    return 1 if any(not str(c.get("error_message", "")).startswith(SKIPPED) for c in errors) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
