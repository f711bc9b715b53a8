"""Per-step cost of the native premium loops on long lists: the time of one call divided by
the number of packages, for `_build_bitmask`, `_validate` and the package-list building of
`_fetch_from_central`, over one repeated entry so that the loop itself is what is measured.

Run from the project root: `python bench/bench_loop_step.py` (about twenty seconds) prints
nanoseconds per package for the installed module. `--against DIR` loads a second build of the
module from DIR (the `premium*.so` of another build directory) and times the two call by call
in the same rounds, with the difference per package: how to price a change to the loops;
`--build DIR` times the module of DIR in place of the installed one.
"""

import argparse
import gc
import glob
import importlib.util
import os
import statistics
import sys
import time
import types

from vexa.qor.aaa import premium

N = int(os.environ.get("BENCH_PACKAGES", 1_000_000))
ROUNDS = 21


class Response:
    def __init__(self, body):
        self.body = body

    def raise_for_status(self):
        pass

    def json(self):
        return self.body


class Session:
    def __init__(self, body):
        self.response = Response(body)

    def get(self, url, headers, timeout):
        return self.response


def load_build(directory, package):
    [path] = glob.glob(os.path.join(directory, "premium*.so"))
    sys.modules.setdefault(package, types.ModuleType(package))
    spec = importlib.util.spec_from_file_location(package + ".premium", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def cases(module):
    pp = module.PremiumPackages("http://127.0.0.1:1")
    packages = [{"name": "absent", "bit": 0}] * N
    names = {"other"}
    data = {"version": 1, "packages": packages}
    pp._session = Session({"packages_version": 1, "packages": ["a"] * N})
    return {
        "_build_bitmask": lambda: module.PremiumPackages._build_bitmask(names, packages),
        "_validate": lambda: pp._validate(data),
        "_fetch_from_central": lambda: pp._fetch_from_central("org"),
    }


def timed(call):
    gc.disable()
    start = time.perf_counter_ns()
    call()
    elapsed = time.perf_counter_ns() - start
    gc.enable()
    return elapsed / N


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--against", metavar="DIR", help="a build directory holding another premium*.so")
    parser.add_argument("--build", metavar="DIR", help="time the premium*.so of DIR in place of the installed one")
    args = parser.parse_args()
    sides = {"installed": cases(load_build(args.build, "measured") if args.build else premium)}
    if args.against:
        sides["baseline"] = cases(load_build(args.against, "baseline"))
    for name in sides["installed"]:
        times = {side: [] for side in sides}
        for _ in range(ROUNDS):
            for side in sides:
                times[side].append(timed(sides[side][name]))
        line = f"{name:22s} installed {statistics.median(times['installed']):7.2f} ns/package"
        if "baseline" in sides:
            differences = [a - b for a, b in zip(times["installed"], times["baseline"])]
            line += (f"   baseline {statistics.median(times['baseline']):7.2f} ns/package"
                     f"   difference {statistics.median(differences):+6.2f} ns/package")
        print(line + f"   ({N:,} packages, median of {ROUNDS} rounds)")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
