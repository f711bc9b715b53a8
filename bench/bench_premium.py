"""Native `premium` against the same module written in Python, and that Python compiled with
Cython, side by side.

    .venv/bin/python bench/bench_premium.py            # full run (about a minute)
    .venv/bin/python bench/bench_premium.py --fast     # quick run (a few seconds)

All three sides run in this process over one in-process key-value store
(`vexa.qor.aaa.broker.MemoryStore`, installed as `Broker.L8`, which every module reads
at each call). The Python side is `tests/premium/reference_premium.py`; the Cython side is
that file compiled by Cython (built under build/cython/ on first use, then cached; needs
the `bench` extra).

Cases:
  1. `premium_packages.generate_hex(org, subscriptions)` with a stored list that is not
     due (two store reads, the list decoded by `json.loads`, no HTTP request), for lists
     of 10, 100 and 1,000 packages and 1 and 20 premium subscriptions.
  2. `PremiumPackages._build_bitmask(names, packages)` alone, 1,000 packages, 20 names.
  3. `premium_packages._validate(package_list)` alone, 1,000 packages.
  4. `premium_packages._fetch_from_central(org)` at 1,000 packages, over a fake session
     whose response's `json()` decodes the central answer with `json.loads` at each call;
     and the building of the package list alone: that call less the decode, timed on its
     own in the same rounds.
  5. Import of the module, each run in a fresh interpreter that has done the module's own
     imports first (medians over the runs; the sides take turns).

Package lists are decoded afresh for every call, as in real use: a name just decoded has
no cached hash, so the set test of `_build_bitmask` pays for hashing it. In cases 2 and
3 the decode runs before each call, outside the timed region; each call is timed alone.
The sides take turns (in chunks of about 5 ms in case 1, call by call in cases 2 to 4)
within each round, so that a burst of load elsewhere on the machine falls on all alike.
The collector is off while a round runs, as timeit does.

Printed per case: the median time per call of each side, and the speed-ups of native over
Python and over Cython (their time / native time) as the medians of the per-round ratios,
with their interquartile range as a measure of how noisy the case was. Targets (against
Python) are reported, never enforced: the script exits 0 whatever the figures.
"""

import argparse
import json
import os
import statistics
import time

import _harness as h

PYTHON_SOURCE = h.reference_path("premium", "reference_premium")

import reference_premium as python_module  # noqa: E402
import vexa.qor.aaa.premium as native_module  # noqa: E402
from vexa.qor.aaa.broker import Broker, MemoryStore  # noqa: E402

MODULES = h.sides(native_module, python_module, PYTHON_SOURCE)

SIZES = (10, 100, 1000)
SUBSCRIPTION_COUNTS = (1, 20)
BIG = 1000

CHUNK_NS = 5_000_000  # one turn of one side within a round, for calls timed in loops
SETTINGS = {
    # rounds per case; target duration of one side's share of a round (ns)
    "fast": {"rounds": 11, "sample_ns": 10_000_000, "imports": 5},
    "full": {"rounds": 41, "sample_ns": 60_000_000, "imports": 21},
}

# Targets: ("faster", x): native at least x times as fast as Python;
# ("within", x): native time at most x times the Python time.
FASTER_1_5 = ("faster", 1.5)
WITHIN_5_PCT = ("within", 1.05)


# ---- Inputs

class Subscription:
    """A host subscription: only `type` and `name` are read."""

    def __init__(self, type, name):
        self.type = type
        self.name = name


def package_names(count):
    return [f"premium-package-{i:04d}" for i in range(count)]


def package_list(count, version="2024.05.1"):
    """A package list as `_fetch_from_central` builds it."""
    packages = [{"name": name, "bit": bit} for bit, name in enumerate(package_names(count))]
    return {"version": version, "packages": packages}


def subscriptions(package_count, count):
    """`count` premium subscriptions to packages spread over the list (first and last included)."""
    names = package_names(package_count)
    if count == 1:
        positions = [package_count // 2]
    else:
        positions = [round(k * (package_count - 1) / (count - 1)) for k in range(count)]
    return [Subscription("premium", names[p]) for p in positions]


class FakeResponse:
    def __init__(self, text):
        self._text = text

    def raise_for_status(self):
        return None

    def json(self):
        return json.loads(self._text)


class FakeSession:
    """Stands in for `requests.Session`: every `get` answers the same central body."""

    def __init__(self, text):
        self._response = FakeResponse(text)

    def get(self, url, headers=None, timeout=None):
        return self._response


# ---- Results

class Result:
    """A comparison with its target; speed-up = other side's time / native time."""

    def __init__(self, comparison, target, detail=None, label=None):
        self.comparison = comparison
        self.label = label or comparison.label
        self.target = target
        self.detail = comparison.detail if detail is None else detail
        self.speedup, self.spread = comparison.ratio("python", "native")
        self.cython_speedup, self.cython_spread = comparison.ratio("cython", "native")
        c = comparison
        print(f"  {self.label:<58} native {h.fmt_time(c.value('native')):>9}  python {h.fmt_time(c.value('python')):>9}"
              f"  cython {h.fmt_time(c.value('cython')):>9}  speed-up {h.fmt_ratio(self.speedup, self.spread, 2, 'x')}"
              f" / {h.fmt_ratio(self.cython_speedup, self.cython_spread, 2, 'x')}  {self.detail}", flush=True)

    @property
    def met(self):
        if self.target is None:
            return None
        kind, value = self.target
        if kind == "faster":
            return self.speedup >= value
        return 1 / self.speedup <= value

    def fmt_target(self):
        if self.target is None:
            return "-"
        kind, value = self.target
        return f">= {value:.2f}x faster" if kind == "faster" else f"time <= {value:.2f}x Python"

    def fmt_met(self):
        met = self.met
        if met is None:
            return "-"
        kind, value = self.target
        if not met:
            if kind == "faster":
                return f"NO ({self.speedup:.2f}x < {value:.2f}x)"
            return f"NO (native {(1 / self.speedup - 1) * 100:+.1f}% time)"
        return "yes" if kind == "faster" else f"yes (native {(1 / self.speedup - 1) * 100:+.1f}% time)"


def compare_loop(label, stmt, namespaces, target, settings):
    """Calls cheap enough to loop, in turns of about CHUNK_NS per side."""
    return Result(h.compare_loops(label, stmt, namespaces, rounds=settings["rounds"],
                                  sample_ns=settings["sample_ns"], chunk_ns=CHUNK_NS), target)


def compare_fresh(label, prepare, call, objects, target, settings):
    """Each call timed alone on an input that `prepare()` makes just before it, untimed.

    `call(obj, input)` is the call to be timed, `obj` the side's object.
    """
    clock = time.perf_counter_ns

    def timer(obj):
        def one():
            data = prepare()
            t0 = clock()
            call(obj, data)
            return clock() - t0
        return one

    timers = {side: timer(obj) for side, obj in objects.items()}
    return Result(h.compare_calls(label, timers, rounds=settings["rounds"], sample_ns=settings["sample_ns"]), target)


def compare_fetch(instances, answer_text, organization, settings):
    """`_fetch_from_central` whole, and less the decode of the central answer.

    Every round interleaves the call of each side and `json.loads` of the same answer alone;
    the net time of a side is its call less the decode of that round.
    """
    clock = time.perf_counter_ns
    loads = json.loads

    def decode():
        t0 = clock()
        loads(answer_text)
        return clock() - t0

    def fetch(pp):
        def one():
            t0 = clock()
            pp._fetch_from_central(organization)
            return clock() - t0
        return one

    timers = {side: fetch(pp) for side, pp in instances.items()}
    timers["decode"] = decode
    label = f"_fetch_from_central, {BIG} packages (decode included)"
    gross = h.compare_calls(label, timers, rounds=settings["rounds"], sample_ns=settings["sample_ns"])
    decode_ns = gross.samples.pop("decode")
    net = h.Comparison(f"package-list building, {BIG} packages (call less decode)",
                       {side: [t - d for t, d in zip(values, decode_ns)] for side, values in gross.samples.items()},
                       gross.detail)
    return [Result(gross, None),
            Result(net, FASTER_1_5, f"decode alone {h.fmt_time(statistics.median(decode_ns))}")]


def print_summary(results):
    header = ("case", "native", "Python", "Cython", "vs Python (IQR)", "vs Cython (IQR)", "target", "met")
    rows = []
    for r in results:
        c = r.comparison
        rows.append((r.label, h.fmt_time(c.value("native")), h.fmt_time(c.value("python")), h.fmt_time(c.value("cython")),
                     h.fmt_ratio(r.speedup, r.spread, 2, "x"), h.fmt_ratio(r.cython_speedup, r.cython_spread, 2, "x"),
                     r.fmt_target(), r.fmt_met()))
    h.print_table("Summary (speed-up of native = the other side's time / native time; IQR of the per-round ratios)",
                  header, rows, notes=[
                      "native, Python, Cython: median time per call of each side over the rounds; the speed-ups pair",
                      "the sides round by round, so they hold when the machine's speed drifts between rounds.",
                  ])


# ---- Cases

def bench_generate_hex(settings):
    print("1. generate_hex with a stored list that is not due")
    results = []
    for size in SIZES:
        organization = f"bench-{size}.example"
        # Every side's _save_cache writes the same text; the native one stores it for all.
        native_module.premium_packages._save_cache(organization, package_list(size))
        for count in SUBSCRIPTION_COUNTS:
            subs = subscriptions(size, count)
            expected = python_module.premium_packages.generate_hex(organization, subs)
            for side, module in MODULES.items():
                if module.premium_packages.generate_hex(organization, subs) != expected or expected[0] is None:
                    raise SystemExit(f"generate_hex of {side} differs or is empty for {size} packages, {count} subs")
            spaces = {side: {"pp": module.premium_packages, "org": organization, "subs": subs}
                      for side, module in MODULES.items()}
            label = f"generate_hex, {size} packages, {count} premium sub{'s' if count > 1 else ''}"
            results.append(compare_loop(label, "pp.generate_hex(org, subs)", spaces, WITHIN_5_PCT, settings))
    return results


def bench_build_bitmask(settings):
    print(f"2. _build_bitmask alone, {BIG} packages, freshly decoded before each call")
    text = json.dumps(package_list(BIG)["packages"])
    names = {s.name for s in subscriptions(BIG, 20)}
    loads = json.loads
    expected = python_module.PremiumPackages._build_bitmask(names, loads(text))
    for side, module in MODULES.items():
        if module.PremiumPackages._build_bitmask(names, loads(text)) != expected:
            raise SystemExit(f"_build_bitmask of {side} differs")
    return [compare_fresh(f"_build_bitmask, {BIG} packages, 20 names", lambda: loads(text),
                          lambda cls, packages: cls._build_bitmask(names, packages),
                          {side: module.PremiumPackages for side, module in MODULES.items()}, FASTER_1_5, settings)]


def bench_validate(settings):
    print(f"3. _validate alone, {BIG} packages, freshly decoded before each call")
    text = json.dumps(package_list(BIG))
    loads = json.loads
    for side, module in MODULES.items():
        if module.premium_packages._validate(loads(text)) is not True:
            raise SystemExit(f"_validate of {side} does not accept the list")
    return [compare_fresh(f"_validate, {BIG} packages", lambda: loads(text),
                          lambda pp, data: pp._validate(data),
                          {side: module.premium_packages for side, module in MODULES.items()}, FASTER_1_5, settings)]


def bench_fetch(settings):
    print(f"4. _fetch_from_central over a fake session, {BIG} packages")
    answer = json.dumps({"packages_version": "2024.05.1", "packages": package_names(BIG), "type": "premium"})
    instances = {side: module.premium_packages for side, module in MODULES.items()}
    saved = {side: pp._session for side, pp in instances.items()}
    for pp in instances.values():
        pp._session = FakeSession(answer)
    try:
        expected = python_module.premium_packages._fetch_from_central("bench.example")
        for side, pp in instances.items():
            if pp._fetch_from_central("bench.example") != expected:
                raise SystemExit(f"_fetch_from_central of {side} differs")
        return compare_fetch(instances, answer, "bench.example", settings)
    finally:
        for side, pp in instances.items():
            pp._session = saved[side]


# The module body's own imports: a fresh interpreter imports these first, so that the import
# case times only the module itself.
HOST_IMPORTS = "import json, logging, requests, time, typing, vexa.qor.aaa.broker, vexa.qor.aaa.config"


def bench_import(settings):
    print("5. Import of the module in a fresh interpreter, its own imports done first")
    names = {side: module.__name__ for side, module in MODULES.items()}
    paths = sorted({os.path.dirname(module.__file__) for side, module in MODULES.items() if side != "native"})
    comparison = h.compare_imports("import of the module", names, HOST_IMPORTS, paths=paths,
                                   runs=settings["imports"])
    return [Result(comparison, None)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--fast", action="store_true", help="fewer and shorter rounds")
    args = parser.parse_args()
    settings = SETTINGS["fast" if args.fast else "full"]

    print(f"{h.environment_line()}, load average "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}, {'fast' if args.fast else 'full'} run")
    for side, module in MODULES.items():
        print(f"{side}: {module.__file__}")
    started = time.monotonic()
    previous = Broker.L8
    Broker.L8 = MemoryStore()
    try:
        results = []
        results += bench_generate_hex(settings)
        results += bench_build_bitmask(settings)
        results += bench_validate(settings)
        results += bench_fetch(settings)
        results += bench_import(settings)
    finally:
        Broker.L8 = previous
    print_summary(results)
    print(f"{time.monotonic() - started:.0f} s; load average now {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
