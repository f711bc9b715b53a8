"""Native `tethras_service` against the same module written in Python, side by side.

    python bench/bench_service.py            # full run (a few minutes)
    python bench/bench_service.py --fast     # quick run (about a minute)

Every case times the native method and its Python rendering
(`tests/services/reference_tethras_service.py`, the rendering the tests compare with) in the same process, the two
sides taking turns (short calls: a sample of many calls each, native first in
even rounds; host calls: one call each, alternately), and prints the median time
per call of each side and the median of the per-round ratios native/Python. The spread shown after a ratio is the interquartile range
of the per-round ratios: a measure of how noisy that case was on this machine.

Plain `perf_counter_ns` loops are used rather than pyperf: pyperf runs every
benchmark in worker processes that re-run this script, which would start the
SQLite/Redis host once per worker and would never time the two sides under the
same conditions. Short calls are unrolled ten times per loop turn, so that the
loop itself weighs little; the collector is off while a sample runs, as timeit
does.

Cases:
  1. TethrasMapper.from_tethras_to_dict on one record: bound, through the class,
     by keyword.
  2. Bare entry: methods whose bodies do almost nothing.
  3. Import of the module, each in a fresh interpreter whose host modules are
     imported first: with pydantic cold, and after the host made a model.
  4. TethrasService.all/get/create and TethrasMapper.to_dict_list on 1,000
     records, (a) over collaborators that answer at once and (b) over the
     stand-in host: SQLite in a temporary file and a private redis-server (the
     in-process store when redis-server is missing).

Targets are reported, never enforced: the script exits 0 whatever the figures.
"""

import argparse
import gc
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The Python rendering is the one the tests compare the native module with.
REFERENCE = os.path.join(os.path.dirname(HERE), "tests", "services")
for path in (HERE, REFERENCE):
    if path not in sys.path:
        sys.path.insert(0, path)

import reference_tethras_service as python_module  # noqa: E402
import vexa.qor.aaa.services.tethras_service as native_module  # noqa: E402
from vexa.qor.aaa.broker import Broker  # noqa: E402
from vexa.qor.aaa.database import DB  # noqa: E402

NATIVE_NAME = "vexa.qor.aaa.services.tethras_service"
PYTHON_NAME = "reference_tethras_service"
# The module body's own imports: a fresh interpreter imports these first, so that
# the import case times only the module itself.
HOST_IMPORTS = "import datetime, typing, pydantic.main, vexa.qor.aaa.broker, vexa.qor.aaa.database"
RECORDS = 1000
UNROLL = 10

SETTINGS = {
    # rounds per case and time of one sample (ns), for the short calls and for the host
    # calls; fresh interpreters per import variant
    "fast": {"rounds": 15, "sample_ns": 10_000_000, "host_rounds": 11, "host_sample_ns": 60_000_000, "imports": 5},
    "full": {"rounds": 31, "sample_ns": 25_000_000, "host_rounds": 21, "host_sample_ns": 120_000_000, "imports": 21},
}


# ---- Timing

def build_timer(stmt, namespace, unroll=1):
    """A function timing `stmt` run `n` times with the names of `namespace` as locals.

    Returns the elapsed nanoseconds.
    """
    names = sorted(namespace)
    params = "".join(f", {name}={name}" for name in names)
    lines = [f"def _factory({', '.join(names)}):",
             f"    def _timer(_n, _clock=_clock{params}):",
             "        _loop = range(_n)",
             "        _t0 = _clock()",
             "        for _ in _loop:"]
    lines.extend(f"            {stmt}" for _ in range(unroll))
    lines += ["        return _clock() - _t0",
              "    return _timer"]
    return _make(lines, stmt, namespace)


def build_once(stmt, namespace, setup):
    """A function that runs `setup` untimed, then `stmt` once; returns the nanoseconds of `stmt`."""
    names = sorted(namespace)
    params = "".join(f", {name}={name}" for name in names)
    lines = [f"def _factory({', '.join(names)}):",
             f"    def _timer(_clock=_clock{params}):",
             f"        {setup or 'pass'}",
             "        _t0 = _clock()",
             f"        {stmt}",
             "        return _clock() - _t0",
             "    return _timer"]
    return _make(lines, stmt, namespace)


def _make(lines, stmt, namespace):
    scope = {"_clock": time.perf_counter_ns}
    exec(compile("\n".join(lines), f"<bench: {stmt}>", "exec"), scope)
    return scope["_factory"](**namespace)


def run_sample(timer, n):
    enabled = gc.isenabled()
    gc.disable()
    try:
        return timer(n)
    finally:
        if enabled:
            gc.enable()


def calibrate(timers, sample_ns):
    """Calls per sample so that one sample of the slower side takes about `sample_ns`."""
    n = 1
    while True:
        elapsed = max(run_sample(timer, n) for timer in timers)
        if elapsed >= sample_ns / 5 or n >= 10_000_000:
            break
        n *= 4 if elapsed < sample_ns / 50 else 2
    return max(1, round(n * sample_ns / max(elapsed, 1)))


class Result:
    def __init__(self, group, label, native_ns, python_ns, target, ratios=None, note=""):
        self.group = group
        self.label = label
        self.native_ns = native_ns
        self.python_ns = python_ns
        self.ratios = ratios or []
        # The median of the per-round ratios: each round times both sides under the same load,
        # so this follows the load on the machine less than the ratio of the two medians would.
        if self.ratios:
            self.ratio = statistics.median(self.ratios)
        else:
            self.ratio = native_ns / python_ns if python_ns else float("nan")
        self.target = target
        self.note = note

    @property
    def spread(self):
        if len(self.ratios) < 4:
            return None
        q = statistics.quantiles(self.ratios, n=4)
        return q[0], q[2]

    @property
    def met(self):
        if self.target is None:
            return None
        return self.ratio <= self.target


def compare(group, label, stmt, native_ns, python_ns, target, *, rounds, sample_ns, unroll=UNROLL, note=""):
    """Short calls: each sample is a loop of `n` calls on one side; the sides alternate per sample."""
    timers = {"native": build_timer(stmt, native_ns, unroll), "python": build_timer(stmt, python_ns, unroll)}
    # Warm both sides up (specialisation, caches, lazily built state), then size the samples.
    for timer in timers.values():
        run_sample(timer, 3)
    n = calibrate(list(timers.values()), sample_ns)
    samples = {"native": [], "python": []}
    ratios = []
    for r in range(rounds):
        order = ("native", "python") if r % 2 == 0 else ("python", "native")
        got = {}
        for side in order:
            got[side] = run_sample(timers[side], n) / (n * unroll)
            samples[side].append(got[side])
        ratios.append(got["native"] / got["python"])
    return finish(group, label, samples, ratios, target, note, f"{n} x {unroll} calls/sample, {rounds} rounds")


def compare_per_call(group, label, stmt, native_ns, python_ns, target, *, rounds, sample_ns, setup=None, note=""):
    """Long calls: each is timed alone, after an untimed `setup`, and the sides alternate call by call,
    so that a burst of load elsewhere on the machine falls on both alike."""
    once = {"native": build_once(stmt, native_ns, setup), "python": build_once(stmt, python_ns, setup)}
    for timer in once.values():
        timer()
        timer()
    n = max(1, round(sample_ns / max(max(timer() for timer in once.values()), 1)))
    samples = {"native": [], "python": []}
    ratios = []
    enabled = gc.isenabled()
    for r in range(rounds):
        total = {"native": 0, "python": 0}
        gc.disable()
        try:
            for k in range(n):
                for side in (("native", "python") if (r + k) % 2 == 0 else ("python", "native")):
                    total[side] += once[side]()
        finally:
            if enabled:
                gc.enable()
        for side in total:
            samples[side].append(total[side] / n)
        ratios.append(total["native"] / total["python"])
    return finish(group, label, samples, ratios, target, note, f"{n} calls/side/round, {rounds} rounds")


def finish(group, label, samples, ratios, target, note, detail):
    result = Result(group, label, statistics.median(samples["native"]), statistics.median(samples["python"]),
                    target, ratios, note)
    print_result(result, detail)
    return result


# ---- Output

def fmt_time(ns):
    if ns != ns:
        return "-"
    if ns < 1_000:
        return f"{ns:.0f} ns"
    if ns < 1_000_000:
        return f"{ns / 1_000:.2f} us"
    return f"{ns / 1_000_000:.2f} ms"


def fmt_ratio(result):
    spread = result.spread
    text = f"{result.ratio:.3f}"
    if spread:
        text += f" ({spread[0]:.2f}-{spread[1]:.2f})"
    return text


def fmt_target(result):
    return "-" if result.target is None else f"<= {result.target:.2f}"


def fmt_met(result):
    met = result.met
    if met is None:
        return "-"
    over = (result.ratio / result.target - 1) * 100
    return "yes" if met else f"NO (+{over:.1f}%)" if over < 10 else f"NO (+{over:.0f}%)"


def print_result(result, detail=""):
    print(f"  {result.label:<52} native {fmt_time(result.native_ns):>10}  python {fmt_time(result.python_ns):>10}"
          f"  ratio {fmt_ratio(result):<18} {detail}", flush=True)


def print_summary(results):
    header = ("case", "native", "Python", "native/Python (IQR)", "target", "met")
    rows = [(f"{r.group} {r.label}", fmt_time(r.native_ns), fmt_time(r.python_ns), fmt_ratio(r), fmt_target(r),
             fmt_met(r)) for r in results]
    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(len(header))]
    line = "  ".join("-" * w for w in widths)
    print()
    print("Summary")
    print(line)
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)))
    print(line)
    for row in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(row, widths)))
    print(line)
    notes = {}
    for r in results:
        if r.note:
            notes.setdefault(r.note, []).append(r.group)
    for note, groups in notes.items():
        print(f"note ({', '.join(sorted(set(groups)))}): {note}")


# ---- Shared fixtures

def make_records(module, count=RECORDS):
    return [
        module.Tethras(acc_id=1 + i // 4, device_id=100_000 + i, created_at="2024-05-01T12:00:00",
                       deleted_at="2024-06-01T08:30:00" if i % 10 == 0 else None, id=1 + i)
        for i in range(count)
    ]


class Plain:
    """An object with nothing of its own, for a bare `__init__`."""


class InstantRecord:
    """A record stand-in whose `model_dump` is a builtin that returns a constant (False)."""

    model_dump = sys.is_finalizing


class InstantBroker:
    """Broker whose operations answer at once with prepared values."""

    def __init__(self, cached_list, cached_record):
        self.cached_list = cached_list
        self.cached_record = cached_record

    def get_all(self):
        return self.cached_list

    def save_all(self, records):
        return None

    def clear_all(self):
        return None

    def save_by_key(self, key, record):
        return None

    def find_by_key(self, key):
        return self.cached_record

    def delete_by_key(self, key):
        return None


class InstantRepository:
    """Repository whose operations answer at once with prepared values."""

    def __init__(self, records, record, existing):
        self.records = records
        self.record = record
        self.existing = existing

    def all(self):
        return self.records

    def find_by_id(self, id):
        return self.record

    def find_by_device_id(self, device_id):
        return self.existing

    def save(self, tethras_data):
        return self.record


# ---- Cases 1 and 2: one call

def bench_mapper(settings):
    print("1. TethrasMapper.from_tethras_to_dict on one Tethras record")
    record = make_records(native_module, 1)[0]  # the same record for both sides
    results = []
    for label, stmt in (
        ("bound: mapper.from_tethras_to_dict(t)", "m.from_tethras_to_dict(t)"),
        ("class: TethrasMapper.from_tethras_to_dict(mapper, t)", "M.from_tethras_to_dict(m, t)"),
        ("keyword: mapper.from_tethras_to_dict(tethras=t)", "m.from_tethras_to_dict(tethras=t)"),
    ):
        spaces = [{"m": mod.TethrasMapper(), "M": mod.TethrasMapper, "t": record}
                  for mod in (native_module, python_module)]
        results.append(compare("1 mapper", label, stmt, *spaces, 1.5, rounds=settings["rounds"],
                               sample_ns=settings["sample_ns"]))
    return results


def bench_bare(settings):
    print("2. Bare entry: bodies that do almost nothing")
    fake = InstantRecord()
    results = []
    for label, stmt in (
        ("TethrasService.__init__(plain, a, b)", "S.__init__(o, a, b)"),
        ("TethrasService(a, b)", "S(a, b)"),
        ("mapper.from_tethras_to_dict(fake), builtin model_dump", "m.from_tethras_to_dict(f)"),
    ):
        spaces = [{"S": mod.TethrasService, "o": Plain(), "a": 1, "b": 2, "m": mod.TethrasMapper(), "f": fake}
                  for mod in (native_module, python_module)]
        results.append(compare("2 bare", label, stmt, *spaces, 1.0, rounds=settings["rounds"],
                               sample_ns=settings["sample_ns"]))
    return results


# ---- Case 3: import in a fresh interpreter

# pydantic imports part of itself when the first model class is made; a host that has
# made models of its own before it loads this module has paid for that already.
WARM_PYDANTIC = (
    "from typing import Optional\n"
    "class _HostModel(pydantic.main.BaseModel):\n"
    "    number: int\n"
    "    text: Optional[str] = None\n"
)
IMPORT_CODE = (
    "{preamble}\n"
    "import time\n"
    "_t0 = time.perf_counter_ns()\n"
    "import {module}\n"
    "_t1 = time.perf_counter_ns()\n"
    "print(_t1 - _t0)\n"
)


def bench_import(settings):
    """Each run is a new interpreter that imports the host modules (and, warm, makes one pydantic
    model), then times the import statement of the module alone. The whole process is not timed:
    its start-up (about 1.5 s here, loading Flask, SQLAlchemy and pydantic) varies by far more
    than the import itself weighs."""
    print("3. Import of the module in a fresh interpreter, host modules imported first")
    env = dict(os.environ)
    env["PYTHONPATH"] = REFERENCE + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    variants = {}
    for state, preamble in (("cold", HOST_IMPORTS), ("warm", HOST_IMPORTS + "\n" + WARM_PYDANTIC)):
        for side, module in (("native", NATIVE_NAME), ("python", PYTHON_NAME)):
            variants[state, side] = [sys.executable, "-c", IMPORT_CODE.format(preamble=preamble, module=module)]

    def run(argv):
        done = subprocess.run(argv, env=env, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"{argv[-1]!r} failed: {done.stderr}")
        return int(done.stdout.split()[-1])

    # The first runs write the Python rendering's bytecode cache and warm the file cache.
    for argv in variants.values():
        run(argv)
    timed = {key: [] for key in variants}
    keys = list(variants)
    for r in range(settings["imports"]):
        for key in keys[r % len(keys):] + keys[:r % len(keys)]:
            timed[key].append(run(variants[key]))
    results = []
    for state, label in (("cold", "first pydantic models of the process"),
                         ("warm", "after a host pydantic model")):
        native, python = timed[state, "native"], timed[state, "python"]
        result = Result("3 import", label, statistics.median(native), statistics.median(python), None,
                        [n / p for n, p in zip(native, python)])
        print_result(result, f"{settings['imports']} fresh processes per side")
        results.append(result)
    return results


# ---- Case 4a: the service over collaborators that answer at once

def bench_instant(settings):
    print(f"4a. Service and mapper on {RECORDS} records, collaborators answering at once")
    results = []

    def spaces(make):
        return [make(mod) for mod in (native_module, python_module)]

    def service(mod, cached_list, cached_record, existing=None):
        records = make_records(mod)
        broker = InstantBroker(cached_list(records), cached_record(records))
        repository = InstantRepository(records, records[0], existing)
        return mod.TethrasService(broker, repository)

    cases = (
        ("TethrasService.all, cache hit", "s.all()", UNROLL,
         lambda mod: {"s": service(mod, lambda rs: rs, lambda rs: None)}),
        ("TethrasService.all, cache miss", "s.all()", UNROLL,
         lambda mod: {"s": service(mod, lambda rs: None, lambda rs: None)}),
        ("TethrasService.get, cache hit", "s.get(i)", UNROLL,
         lambda mod: {"s": service(mod, lambda rs: None, lambda rs: rs[0]), "i": 1}),
        ("TethrasService.get, cache miss", "s.get(i)", UNROLL,
         lambda mod: {"s": service(mod, lambda rs: None, lambda rs: None), "i": 1}),
        ("TethrasService.create, save returns a prepared record", "s.create(c)", UNROLL,
         lambda mod: {"s": service(mod, lambda rs: None, lambda rs: None),
                      "c": mod.TethrasCreate(acc_id=7, device_id=9_000_001)}),
        (f"TethrasMapper.to_dict_list, {RECORDS} instant records", "m.to_dict_list(l)", 1,
         lambda mod: {"m": mod.TethrasMapper(), "l": [InstantRecord() for _ in range(RECORDS)]}),
    )
    for label, stmt, unroll, make in cases:
        results.append(compare("4a instant", label, stmt, *spaces(make), 1.5, rounds=settings["rounds"],
                               sample_ns=settings["sample_ns"], unroll=unroll))
    return results


# ---- Case 4b: the service over the stand-in host

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class RedisServer:
    """A private redis-server on a free loopback port, without persistence."""

    def __init__(self, workdir):
        self.binary = shutil.which("redis-server")
        self.workdir = workdir
        self.process = None
        self.url = None

    def start(self):
        import redis

        port = free_port()
        self.log = open(os.path.join(self.workdir, "redis.log"), "wb")
        self.process = subprocess.Popen(
            [self.binary, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", self.workdir],
            stdout=self.log, stderr=subprocess.STDOUT)
        self.url = f"redis://127.0.0.1:{port}/0"
        client = redis.Redis.from_url(self.url)
        deadline = time.monotonic() + 10
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"redis-server exited with {self.process.returncode}")
            try:
                client.ping()
                break
            except redis.ConnectionError:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"redis-server did not answer on port {port}")
                time.sleep(0.05)
        client.close()
        return self.url

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None
            self.log.close()


def bench_host(settings, db_dir):
    workdir = tempfile.mkdtemp(prefix="vexa-bench-", dir=db_dir)
    redis_server = RedisServer(workdir)
    store_note = ""
    try:
        if redis_server.binary:
            Broker.connect(redis_server.start())
            store = f"redis-server at {redis_server.url}"
        else:
            Broker.connect(None)
            store = "in-process store"
            store_note = "redis-server not found: the in-process store stands in for Redis"
        db_path = os.path.join(workdir, "bench.sqlite3")
        print(f"4b. Service and mapper on {RECORDS} records over the stand-in host "
              f"(SQLite {db_path}, {store})")
        DB.configure(f"sqlite:///{db_path}")
        DB.create_all()
        session = DB.session
        session.add_all([
            DB.Tethras(acc_id=1 + i // 4, device_id=100_000 + i, created_at="2024-05-01T12:00:00",
                       deleted_at="2024-06-01T08:30:00" if i % 10 == 0 else None)
            for i in range(RECORDS)
        ])
        session.commit()
        DB.remove()
        return run_host_cases(settings, store_note)
    finally:
        DB.remove()
        redis_server.stop()
        Broker.connect(None)
        shutil.rmtree(workdir, ignore_errors=True)


def run_host_cases(settings, store_note):
    # Separate tenants (of equal length, so equal store keys) keep the two sides' cache entries apart.
    sides = {}
    for side, mod, domain in (("native", native_module, "native.bench"), ("python", python_module, "python.bench")):
        broker = mod.TethrasBroker(domain)
        repository = mod.TethrasRepository(DB)
        sides[side] = {"mod": mod, "b": broker, "r": repository, "s": mod.TethrasService(broker, repository),
                       "DB": DB}
    rounds, sample_ns = settings["host_rounds"], settings["host_sample_ns"]
    results = []

    def host_case(label, stmt, setup, extra=None):
        spaces = []
        for side in ("native", "python"):
            ns = {k: v for k, v in sides[side].items() if k != "mod"}
            if extra:
                ns.update(extra(sides[side]))
            spaces.append(ns)
        results.append(compare_per_call("4b host", label, stmt, *spaces, 1.05, rounds=rounds,
                                        sample_ns=sample_ns, setup=setup, note=store_note))

    # Each call starts on a new session, as a request of the host does.
    host_case(f"TethrasMapper.to_dict_list, {RECORDS} records from the DB", "m.to_dict_list(l)", None,
              lambda side: {"m": side["mod"].TethrasMapper(), "l": side["r"].all()})
    for side in sides.values():
        side["s"].all()  # fills the tenant's cached list
    host_case("TethrasService.all, cache hit", "s.all()", "DB.remove()")
    host_case("TethrasService.all, cache miss", "s.all()", "b.clear_all(); DB.remove()")
    hit_id, miss_id = 500, 501
    for side in sides.values():
        side["b"].save_by_key(f"id_{hit_id}", side["r"].find_by_id(id=hit_id))
        side["b"].delete_by_key(f"id_{miss_id}")
    DB.remove()
    host_case("TethrasService.get, cache hit", "s.get(i)", "DB.remove()", lambda side: {"i": hit_id})
    host_case("TethrasService.get, cache miss", "s.get(i)", "DB.remove()", lambda side: {"i": miss_id})
    device_ids = iter(range(10_000_000, 20_000_000))
    host_case("TethrasService.create, a new device each time", "s.create(c)",
              "c = C(acc_id=7, device_id=next(d)); DB.remove()",
              lambda side: {"C": side["mod"].TethrasCreate, "d": device_ids})
    # Leave the table as it was.
    DB.on("Tethras").query.filter(DB.Tethras.device_id >= 10_000_000).delete()
    DB.session.commit()
    return results


# ---- Main

def default_db_dir():
    # A memory-backed folder when there is one: the SQLite commits then wait for no disk, whose
    # latency under other jobs' writes would blur the comparison of the two sides.
    shm = "/dev/shm"
    if os.path.isdir(shm) and os.access(shm, os.W_OK):
        return shm
    return tempfile.gettempdir()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--fast", action="store_true", help="fewer rounds and shorter samples (about a minute)")
    parser.add_argument("--skip-import", action="store_true", help="leave out case 3 (fresh interpreters)")
    parser.add_argument("--skip-host", action="store_true", help="leave out case 4b (SQLite and Redis)")
    parser.add_argument("--db-dir", default=default_db_dir(),
                        help="folder for the temporary SQLite file and the Redis workdir (default: %(default)s)")
    args = parser.parse_args(argv)
    settings = SETTINGS["fast" if args.fast else "full"]

    print(f"Python {sys.version.split()[0]} ({sys.executable}); {os.cpu_count()} CPUs; "
          f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"native: {native_module.__file__}")
    print(f"python: {python_module.__file__}")
    print(f"settings: {'fast' if args.fast else 'full'} {settings}")
    print()
    started = time.monotonic()
    results = []
    results += bench_mapper(settings)
    results += bench_bare(settings)
    if not args.skip_import:
        results += bench_import(settings)
    results += bench_instant(settings)
    if not args.skip_host:
        results += bench_host(settings, args.db_dir)
    print_summary(results)
    print(f"({time.monotonic() - started:.0f} s; load average now "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
