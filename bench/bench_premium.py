"""Native `premium` against the same module written in Python, side by side.

    python bench/bench_premium.py            # full run (about a minute)
    python bench/bench_premium.py --fast     # quick run (a few seconds)

Both sides run in this process over one in-process key-value store
(`vexa.qor.aaa.broker.MemoryStore`, installed as `Broker.L8`, which both modules read
at each call). The Python side is `tests/premium/reference_premium.py`.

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

Package lists are decoded afresh for every call, as in real use: a name just decoded has
no cached hash, so the set test of `_build_bitmask` pays for hashing it. In cases 2 and
3 the decode runs before each call, outside the timed region; each call is timed alone.
The sides take turns (in chunks of about 5 ms in case 1, call by call in cases 2 to 4)
within each round, so that a burst of load elsewhere on the machine falls on both alike.
The collector is off while a round runs, as timeit does.

Printed per case: the median time per call of each side, and the speed-up (Python time /
native time) as the median of the per-round ratios, with their interquartile range as a
measure of how noisy the case was. Targets are reported, never enforced: the script exits
0 whatever the figures.
"""

import argparse
import gc
import json
import os
import platform
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The Python rendering is the one the tests compare the native module with.
REFERENCE = os.path.join(os.path.dirname(HERE), "tests", "premium")
for path in (HERE, REFERENCE):
    if path not in sys.path:
        sys.path.insert(0, path)

import reference_premium as python_module  # noqa: E402
import vexa.qor.aaa.premium as native_module  # noqa: E402
from vexa.qor.aaa.broker import Broker, MemoryStore  # noqa: E402

SIZES = (10, 100, 1000)
SUBSCRIPTION_COUNTS = (1, 20)
BIG = 1000

CHUNK_NS = 5_000_000  # one turn of one side within a round, for calls timed in loops
SETTINGS = {
    # rounds per case; target duration of one side's share of a round (ns)
    "fast": {"rounds": 11, "sample_ns": 10_000_000},
    "full": {"rounds": 41, "sample_ns": 60_000_000},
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


# ---- Timing

def build_loop(stmt, namespace):
    """A function that runs `stmt` `n` times with the names of `namespace` as locals;
    returns the elapsed nanoseconds."""
    names = sorted(namespace)
    params = "".join(f", {name}={name}" for name in names)
    source = "\n".join([
        f"def _factory({', '.join(names)}):",
        f"    def _timer(_n, _clock=_clock{params}):",
        "        _loop = range(_n)",
        "        _t0 = _clock()",
        "        for _ in _loop:",
        f"            {stmt}",
        "        return _clock() - _t0",
        "    return _timer",
    ])
    scope = {"_clock": time.perf_counter_ns}
    exec(compile(source, f"<bench: {stmt}>", "exec"), scope)
    return scope["_factory"](**namespace)


def gc_off(function, *args):
    enabled = gc.isenabled()
    gc.disable()
    try:
        return function(*args)
    finally:
        if enabled:
            gc.enable()


class Result:
    def __init__(self, label, native_ns, python_ns, speedups, target, detail=""):
        self.label = label
        self.native_ns = native_ns
        self.python_ns = python_ns
        self.speedups = speedups
        self.speedup = statistics.median(speedups)
        self.target = target
        self.detail = detail

    @property
    def spread(self):
        if len(self.speedups) < 4:
            return None
        q = statistics.quantiles(self.speedups, n=4)
        return q[0], q[2]

    @property
    def met(self):
        if self.target is None:
            return None
        kind, value = self.target
        if kind == "faster":
            return self.speedup >= value
        return 1 / self.speedup <= value

    def shortfall(self):
        kind, value = self.target
        if kind == "faster":
            return f"NO ({self.speedup:.2f}x < {value:.2f}x)"
        return f"NO (native {(1 / self.speedup - 1) * 100:+.1f}% time)"


def compare_loop(label, stmt, native_ns, python_ns, target, settings):
    """Calls cheap enough to loop: a round gives each side `chunks` turns of `n` calls, taking
    turns, so that both meet the same machine (its speed moves by tens of percent within
    seconds)."""
    timers = {"native": build_loop(stmt, native_ns), "python": build_loop(stmt, python_ns)}
    for timer in timers.values():
        gc_off(timer, 20)
    n = 1
    while True:
        elapsed = max(gc_off(timer, n) for timer in timers.values())
        if elapsed >= CHUNK_NS / 5:
            break
        n *= 2
    n = max(1, round(n * CHUNK_NS / elapsed))
    chunks = max(2, round(settings["sample_ns"] / CHUNK_NS))

    def round_(r):
        total = {"native": 0, "python": 0}
        for k in range(chunks):
            for side in (("native", "python") if (r + k) % 2 == 0 else ("python", "native")):
                total[side] += timers[side](n)
        return total

    samples = {"native": [], "python": []}
    speedups = []
    for r in range(settings["rounds"]):
        total = gc_off(round_, r)
        for side in total:
            samples[side].append(total[side] / (n * chunks))
        speedups.append(total["python"] / total["native"])
    return finish(label, samples, speedups, target, f"{chunks} x {n} calls/side/round, {settings['rounds']} rounds")


def compare_fresh(label, prepare, call, native, python, target, settings):
    """Each call timed alone on an input that `prepare()` makes just before it, untimed.

    `call(side, input)` runs the call to be timed for `side` (the native or Python object).
    """
    sides = {"native": native, "python": python}

    def one(side):
        data = prepare()
        t0 = time.perf_counter_ns()
        call(sides[side], data)
        return time.perf_counter_ns() - t0

    def round_(n, r):
        total = {"native": 0, "python": 0}
        for k in range(n):
            for side in (("native", "python") if (r + k) % 2 == 0 else ("python", "native")):
                total[side] += one(side)
        return total

    for side in sides:
        for _ in range(5):
            gc_off(one, side)
    t0 = time.perf_counter_ns()
    gc_off(round_, 10, 0)
    per_call = (time.perf_counter_ns() - t0) / 20  # decode included: what a sample really costs
    n = max(5, round(settings["sample_ns"] / per_call))
    samples = {"native": [], "python": []}
    speedups = []
    for r in range(settings["rounds"]):
        total = gc_off(round_, n, r)
        for side in total:
            samples[side].append(total[side] / n)
        speedups.append(total["python"] / total["native"])
    return finish(label, samples, speedups, target, f"{n} calls/side/round, {settings['rounds']} rounds")


def compare_fetch(native, python, answer_text, organization, settings):
    """`_fetch_from_central` whole, and less the decode of the central answer.

    Every round interleaves the native call, the Python call and `json.loads` of the same
    answer alone; the net time of a side is its call less the decode of that round.
    """
    clock = time.perf_counter_ns
    loads = json.loads

    def timed(what):
        if what == "decode":
            t0 = clock()
            loads(answer_text)
            return clock() - t0
        pp = native if what == "native" else python
        t0 = clock()
        pp._fetch_from_central(organization)
        return clock() - t0

    orders = (("native", "python", "decode"), ("python", "decode", "native"), ("decode", "native", "python"))

    def round_(n, r):
        total = {"native": 0, "python": 0, "decode": 0}
        for k in range(n):
            for what in orders[(r + k) % 3]:
                total[what] += timed(what)
        return total

    for what in ("native", "python", "decode"):
        for _ in range(5):
            gc_off(timed, what)
    t0 = clock()
    gc_off(round_, 10, 0)
    per_call = (clock() - t0) / 30
    n = max(5, round(settings["sample_ns"] / per_call))
    gross = {"native": [], "python": []}
    net = {"native": [], "python": []}
    decode = []
    gross_speedups, net_speedups = [], []
    for r in range(settings["rounds"]):
        total = gc_off(round_, n, r)
        decode.append(total["decode"] / n)
        for side in ("native", "python"):
            gross[side].append(total[side] / n)
            net[side].append((total[side] - total["decode"]) / n)
        gross_speedups.append(total["python"] / total["native"])
        net_speedups.append((total["python"] - total["decode"]) / (total["native"] - total["decode"]))
    detail = f"{n} calls/side/round, {settings['rounds']} rounds"
    whole = finish(f"_fetch_from_central, {BIG} packages (decode included)", gross, gross_speedups, None, detail)
    building = finish(f"package-list building, {BIG} packages (call less decode)", net, net_speedups, FASTER_1_5,
                      f"decode alone {fmt_time(statistics.median(decode))}")
    return [whole, building]


def finish(label, samples, speedups, target, detail):
    result = Result(label, statistics.median(samples["native"]), statistics.median(samples["python"]), speedups,
                    target, detail)
    print(f"  {label:<58} native {fmt_time(result.native_ns):>9}  python {fmt_time(result.python_ns):>9}"
          f"  speed-up {fmt_speedup(result):<18} {detail}", flush=True)
    return result


# ---- Output

def fmt_time(ns):
    if ns < 1_000:
        return f"{ns:.0f} ns"
    if ns < 1_000_000:
        return f"{ns / 1_000:.2f} us"
    return f"{ns / 1_000_000:.2f} ms"


def fmt_speedup(result):
    text = f"{result.speedup:.2f}x"
    spread = result.spread
    if spread:
        text += f" ({spread[0]:.2f}-{spread[1]:.2f})"
    return text


def fmt_target(result):
    if result.target is None:
        return "-"
    kind, value = result.target
    return f">= {value:.2f}x faster" if kind == "faster" else f"time <= {value:.2f}x Python"


def fmt_met(result):
    met = result.met
    if met is None:
        return "-"
    if not met:
        return result.shortfall()
    kind, _ = result.target
    return "yes" if kind == "faster" else f"yes (native {(1 / result.speedup - 1) * 100:+.1f}% time)"


def print_summary(results):
    header = ("case", "native", "Python", "speed-up (IQR)", "target", "met")
    rows = [(r.label, fmt_time(r.native_ns), fmt_time(r.python_ns), fmt_speedup(r), fmt_target(r), fmt_met(r))
            for r in results]
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(len(header))]
    rule = "  ".join("-" * w for w in widths)
    print()
    print("Summary (speed-up = Python time / native time; IQR of the per-round ratios)")
    print(rule)
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)))
    print(rule)
    for row in rows:
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip())
    print(rule)
    print("native, Python: median time per call of each side over the rounds; the speed-up pairs the two")
    print("sides round by round, so it holds when the machine's speed drifts between rounds.")


# ---- Cases

def bench_generate_hex(settings):
    print("1. generate_hex with a stored list that is not due")
    results = []
    for size in SIZES:
        organization = f"bench-{size}.example"
        # Either side's _save_cache writes the same text; the native one stores it for both.
        native_module.premium_packages._save_cache(organization, package_list(size))
        for count in SUBSCRIPTION_COUNTS:
            subs = subscriptions(size, count)
            expected = python_module.premium_packages.generate_hex(organization, subs)
            if native_module.premium_packages.generate_hex(organization, subs) != expected or expected[0] is None:
                raise SystemExit(f"generate_hex answers differ or are empty for {size} packages, {count} subs")
            spaces = [{"pp": module.premium_packages, "org": organization, "subs": subs}
                      for module in (native_module, python_module)]
            label = f"generate_hex, {size} packages, {count} premium sub{'s' if count > 1 else ''}"
            results.append(compare_loop(label, "pp.generate_hex(org, subs)", *spaces, WITHIN_5_PCT, settings))
    return results


def bench_build_bitmask(settings):
    print(f"2. _build_bitmask alone, {BIG} packages, freshly decoded before each call")
    text = json.dumps(package_list(BIG)["packages"])
    names = {s.name for s in subscriptions(BIG, 20)}
    loads = json.loads
    expected = python_module.PremiumPackages._build_bitmask(names, loads(text))
    if native_module.PremiumPackages._build_bitmask(names, loads(text)) != expected:
        raise SystemExit("_build_bitmask answers differ")
    return [compare_fresh(f"_build_bitmask, {BIG} packages, 20 names", lambda: loads(text),
                          lambda cls, packages: cls._build_bitmask(names, packages),
                          native_module.PremiumPackages, python_module.PremiumPackages, FASTER_1_5, settings)]


def bench_validate(settings):
    print(f"3. _validate alone, {BIG} packages, freshly decoded before each call")
    text = json.dumps(package_list(BIG))
    loads = json.loads
    if not (native_module.premium_packages._validate(loads(text)) is True
            and python_module.premium_packages._validate(loads(text)) is True):
        raise SystemExit("_validate does not accept the list")
    return [compare_fresh(f"_validate, {BIG} packages", lambda: loads(text),
                          lambda pp, data: pp._validate(data),
                          native_module.premium_packages, python_module.premium_packages, FASTER_1_5, settings)]


def bench_fetch(settings):
    print(f"4. _fetch_from_central over a fake session, {BIG} packages")
    answer = json.dumps({"packages_version": "2024.05.1", "packages": package_names(BIG), "type": "premium"})
    natives, pythons = native_module.premium_packages, python_module.premium_packages
    saved = natives._session, pythons._session
    natives._session, pythons._session = FakeSession(answer), FakeSession(answer)
    try:
        if natives._fetch_from_central("bench.example") != pythons._fetch_from_central("bench.example"):
            raise SystemExit("_fetch_from_central answers differ")
        return compare_fetch(natives, pythons, answer, "bench.example", settings)
    finally:
        natives._session, pythons._session = saved


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--fast", action="store_true", help="fewer and shorter rounds")
    args = parser.parse_args()
    settings = SETTINGS["fast" if args.fast else "full"]

    print(f"Python {platform.python_version()} ({sys.executable}), load average "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}, {'fast' if args.fast else 'full'} run")
    print(f"native: {native_module.__file__}")
    started = time.monotonic()
    previous = Broker.L8
    Broker.L8 = MemoryStore()
    try:
        results = []
        results += bench_generate_hex(settings)
        results += bench_build_bitmask(settings)
        results += bench_validate(settings)
        results += bench_fetch(settings)
    finally:
        Broker.L8 = previous
    print_summary(results)
    print(f"{time.monotonic() - started:.0f} s; load average now {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
