"""The error path of native methods: what a failing call costs, the traceback entry included.

    python bench/bench_errors.py            # full run (about ten seconds)
    python bench/bench_errors.py --fast     # quick run (a few seconds)
    python bench/bench_errors.py --save before.json              # on one build...
    python bench/bench_errors.py --baseline before.json          # ...compared on another

A native body that raises puts one traceback entry in front of the exception: a frame on the
function's entry code, with its parameters as the frame's locals. The cases time a failing and a
succeeding call of the same methods, native and in Python (`tests/services/reference_tethras_service.py`,
whose failing call makes a frame and an entry too):

  - `TethrasMapper.from_tethras_to_dict(tethras)`, whose body is `tethras.model_dump()`, with a
    record and with an object that has no `model_dump` (AttributeError); beside it
    `operator.methodcaller("model_dump")`, the same call made in C with no entry and no C++
    exception, the floor of the failing call;
  - `TethrasService.create` refusing a used device ("Device is already being used.");
  - `TethrasService.get` with its argument missing (TypeError before the body runs: no entry).

The entry's own cost is the difference between two builds, one with the entry and one
without, on the same failing calls: `--save` keeps one build's figures, `--baseline` prints the
other's beside them with the differences. The same two runs show the succeeding calls unchanged.

Each case runs the sides in turns within every round, many calls a sample, the collector off;
figures are medians over the rounds. Nothing is enforced: the script exits 0.
"""

import argparse
import gc
import json
import operator
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REFERENCE = os.path.join(os.path.dirname(HERE), "tests", "services")
if REFERENCE not in sys.path:
    sys.path.insert(0, REFERENCE)

import reference_tethras_service as python_module  # noqa: E402
import vexa.qor.aaa.services.tethras_service as native_module  # noqa: E402

SETTINGS = {"fast": {"rounds": 11, "sample_ns": 5_000_000}, "full": {"rounds": 41, "sample_ns": 20_000_000}}


class Record:
    def model_dump(self):
        return None


class NoDump:
    pass


class Used:
    """A repository whose look-up finds the device: create refuses it."""

    def find_by_device_id(self, device_id):
        return True


class Create:
    device_id = 7


def succeeding(call, argument):
    def run(n):
        start = time.perf_counter_ns()
        for _ in range(n):
            call(argument)
        return time.perf_counter_ns() - start

    return run


def failing(call, argument):
    def run(n):
        start = time.perf_counter_ns()
        for _ in range(n):
            try:
                call(argument)
            except Exception:
                pass
        return time.perf_counter_ns() - start

    return run


def calibrate(run, sample_ns):
    n = 1
    while run(n) < sample_ns / 10:
        n *= 2
    return max(1, int(n * sample_ns / 10 / max(run(n), 1)) * 10)


def measure(sides, rounds, sample_ns):
    """Median ns per call of each side, the sides taking turns in every round."""
    counts = {name: calibrate(run, sample_ns) for name, run in sides.items()}
    times = {name: [] for name in sides}
    enabled = gc.isenabled()
    gc.disable()
    try:
        for r in range(rounds):
            order = list(sides) if r % 2 == 0 else list(reversed(sides))
            for name in order:
                times[name].append(sides[name](counts[name]) / counts[name])
    finally:
        if enabled:
            gc.enable()
    return times


CASES = [
    ("from_tethras_to_dict succeeds: native", "native ok"),
    ("  Python", "python ok"),
    ("  operator.methodcaller (the same call in C)", "methodcaller ok"),
    ("from_tethras_to_dict raises AttributeError: native", "native fails"),
    ("  Python (its frame and entry)", "python fails"),
    ("  operator.methodcaller (no entry, no C++ exception)", "methodcaller fails"),
    ("TethrasService.create refuses a used device: native", "native create refuses"),
    ("  Python", "python create refuses"),
    ("TethrasService.get without its argument (no entry): native", "native get unbound"),
    ("  Python", "python get unbound"),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--fast", action="store_true", help="fewer and shorter rounds")
    parser.add_argument("--save", metavar="FILE", help="write the medians to FILE (JSON)")
    parser.add_argument("--baseline", metavar="FILE", help="print the medians of FILE beside these")
    args = parser.parse_args()
    settings = SETTINGS["fast" if args.fast else "full"]

    native_dump = native_module.TethrasMapper().from_tethras_to_dict
    python_dump = python_module.TethrasMapper().from_tethras_to_dict
    builtin_dump = operator.methodcaller("model_dump")
    native_service = native_module.TethrasService(None, Used())
    python_service = python_module.TethrasService(None, Used())

    times = measure({
        "native ok": succeeding(native_dump, Record()),
        "python ok": succeeding(python_dump, Record()),
        "methodcaller ok": succeeding(builtin_dump, Record()),
        "native fails": failing(native_dump, NoDump()),
        "python fails": failing(python_dump, NoDump()),
        "methodcaller fails": failing(builtin_dump, NoDump()),
        "native create refuses": failing(native_service.create, Create()),
        "python create refuses": failing(python_service.create, Create()),
        "native get unbound": failing(lambda _: native_service.get(), None),
        "python get unbound": failing(lambda _: python_service.get(), None),
    }, settings["rounds"], settings["sample_ns"])
    median = {name: statistics.median(values) for name, values in times.items()}
    if args.save:
        with open(args.save, "w") as f:
            json.dump(median, f, indent=1)
    baseline = None
    if args.baseline:
        with open(args.baseline) as f:
            baseline = json.load(f)

    header = f"{'ns per call':<62} {'this build':>10}"
    if baseline:
        header += f" {'baseline':>10} {'difference':>11}"
    print(header)
    for label, name in CASES:
        line = f"{label:<62} {median[name]:>10.0f}"
        if baseline and name in baseline:
            line += f" {baseline[name]:>10.0f} {median[name] - baseline[name]:>+11.0f}"
        print(line)
    print()
    print(f"failing call, native / Python: {median['native fails'] / median['python fails']:.2f}; "
          f"create refusing, native / Python: {median['native create refuses'] / median['python create refuses']:.2f}")
    if baseline:
        entry = median["native fails"] - baseline["native fails"]
        print(f"failing native call, this build less the baseline: {entry:+.0f} ns "
              f"({entry / baseline['native fails']:+.0%}); succeeding call: "
              f"{median['native ok'] - baseline['native ok']:+.0f} ns")
    print(f"{settings['rounds']} rounds; load average now {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
