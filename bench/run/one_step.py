"""A one-step `kelo run` of a shell tool beside the same run of a Python tool: wall time of the whole command.

The project holds two pipelines of one tool step each: `sh` runs a declarative shell tool (`echo`, through a shell
session), `py` a Python tool from `tools/*.py`. Both runs do the same work around the step (load the project,
open the log, plan, record the run); only the step differs. The two commands alternate, REPEAT times each after
one warm-up run of each, and the medians are compared. Also reported per command: CPU time (user + system) and
minor page faults of the kelo process, where a process copied at a fork would show its copy-on-write faults.
Goal: the two medians within 10 % of each other.

    PYTHONPATH=build/python python3 bench/run/one_step.py [--repeat N] [--compare OTHER_PYTHONPATH]

`--compare` runs both commands with a second build's package too, alternately on the same project, so that two
builds are measured side by side under the same load. `--smoke` runs each command once and judges no goal (the
test suite's smoke run).
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

REPEAT = 15
GOAL_RATIO = 1.10

SAY_TOOL = ("name: say\ndescription: Say the text.\n"
            "parameters: {type: object, properties: {text: {type: string}}, required: [text]}\n"
            "implementation: {kind: shell, command_template: 'echo ${args.text}'}\n")
SHOUT_TOOL = ("from kelo import tool\n\n\n@tool\ndef shout(text: str) -> str:\n"
              "    \"\"\"Return the text in capitals.\"\"\"\n    return text.upper()\n")
PIPELINES = {"sh": "say", "py": "shout"}


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def make_project(root):
    write(root, "project.yml",
          "name: bench\nllm: {provider: openai, model: m, base_url: 'http://127.0.0.1:9/v1', api_key: k}\n"
          "policy: {enabled: true, allow: ['echo *']}\n")
    write(root, "tools/say.yml", SAY_TOOL)
    write(root, "tools/shout.py", SHOUT_TOOL)
    for name, tool in PIPELINES.items():
        write(root, f"pipelines/{name}.yml", f"name: {name}\nsteps:\n  - {{id: s, tool: {tool}, args: {{text: hi}}}}\n")


def this_package():
    import kelo
    return os.path.dirname(os.path.dirname(os.path.abspath(kelo.__file__)))


class Kelo:
    def __init__(self, pythonpath, label):
        self.label = label
        self.env = dict(os.environ)
        self.env.pop("KELO_VENV_REEXEC", None)
        self.env["PYTHONPATH"] = os.path.abspath(pythonpath)
        self.env["PYTHONDONTWRITEBYTECODE"] = "1"
        self.samples = {name: [] for name in PIPELINES}

    def run(self, root, pipeline):
        """Wall seconds, CPU seconds and minor faults of `kelo run PIPELINE`."""
        cmd = [sys.executable, "-m", "kelo", "--no-venv", "run", pipeline]
        with open(os.devnull, "wb") as sink:
            started = time.perf_counter()
            child = subprocess.Popen(cmd, cwd=root, env=self.env, stdin=subprocess.DEVNULL, stdout=sink,
                                     stderr=subprocess.PIPE)
            err = child.stderr.read()
            _, status, usage = os.wait4(child.pid, 0)
            secs = time.perf_counter() - started
        child.stderr.close()
        if os.waitstatus_to_exitcode(status) != 0:
            raise SystemExit(f"{self.label}: kelo run {pipeline} failed with status {status}:\n{err.decode()}")
        return secs, usage.ru_utime + usage.ru_stime, usage.ru_minflt

    def report(self):
        medians = {}
        for name, samples in self.samples.items():
            wall = statistics.median(s[0] for s in samples)
            cpu = statistics.median(s[1] for s in samples)
            faults = statistics.median(s[2] for s in samples)
            medians[name] = wall
            print(f"{self.label}: kelo run {name} ({PIPELINES[name]}): median {wall:.3f} s "
                  f"(min {min(s[0] for s in samples):.3f} s), CPU {cpu:.3f} s, {faults:.0f} minor faults")
        return medians["sh"] / medians["py"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=REPEAT, help="runs of each command")
    parser.add_argument("--compare", metavar="PYTHONPATH", help="a second build's package, measured alternately")
    parser.add_argument("--smoke", action="store_true", help="one run of each, no goal judged")
    args = parser.parse_args()
    builds = [Kelo(this_package(), "this build")]
    if args.compare:
        builds.append(Kelo(args.compare, args.compare))
    repeat = 1 if args.smoke else args.repeat
    with tempfile.TemporaryDirectory(prefix="kelo-one-step-") as root:
        make_project(root)
        for build in builds:  # the log made, the interpreter's and the system's caches warm
            for name in PIPELINES:
                build.run(root, name)
        for _ in range(repeat):
            for build in builds:
                for name in PIPELINES:
                    build.samples[name].append(build.run(root, name))
    met = True
    for build in builds:
        ratio = build.report()
        print(f"{build.label}: shell / Python = {ratio:.2f}")
        if not args.smoke and build is builds[0]:
            ok = 1 / GOAL_RATIO <= ratio <= GOAL_RATIO
            met = ok
            print(f"  goal (within {GOAL_RATIO - 1:.0%} of each other): {'met' if ok else 'NOT met'}")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
