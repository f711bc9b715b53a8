"""Native `tethras_service` against the same module written in Python, and that Python
compiled with Cython, side by side.

    .venv/bin/python bench/bench_service.py            # full run (a few minutes)
    .venv/bin/python bench/bench_service.py --fast     # quick run (about a minute)

Every case times the native method, its Python rendering
(`tests/services/reference_tethras_service.py`, the rendering the tests compare with) and
that rendering compiled with Cython (built under build/cython/ on first use, then cached;
needs the `bench` extra) in the same process, the sides taking turns in rotating order
(short calls: a sample of many calls each; host calls: one call each), and prints the
median time per call of each side and the medians of the per-round ratios native/Python
and native/Cython. The spread shown after a ratio is the interquartile range of the
per-round ratios: a measure of how noisy that case was on this machine.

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
import os
import shutil
import sys
import tempfile
import time

import _harness as h

PYTHON_SOURCE = h.reference_path("services", "reference_tethras_service")

import reference_tethras_service as python_module  # noqa: E402
import vexa.qor.aaa.services.tethras_service as native_module  # noqa: E402
from vexa.qor.aaa.broker import Broker  # noqa: E402
from vexa.qor.aaa.database import DB  # noqa: E402

MODULES = h.sides(native_module, python_module, PYTHON_SOURCE)
NATIVE_NAME = "vexa.qor.aaa.services.tethras_service"
MODULE_NAMES = {"native": NATIVE_NAME, "python": "reference_tethras_service", "cython": "cython_reference_tethras_service"}
# The module body's own imports: a fresh interpreter imports these first, so that
# the import case times only the module itself. The package that holds the native module is
# imported too: the Python and Cython sides are top-level modules, which import no package first.
HOST_IMPORTS = ("import datetime, typing, pydantic.main, vexa.qor.aaa.broker, vexa.qor.aaa.database, "
                "vexa.qor.aaa.services")
RECORDS = 1000
UNROLL = 10

SETTINGS = {
    # rounds per case and time of one sample (ns), for the short calls and for the host
    # calls; fresh interpreters per import variant
    "fast": {"rounds": 15, "sample_ns": 10_000_000, "host_rounds": 11, "host_sample_ns": 60_000_000, "imports": 5},
    "full": {"rounds": 31, "sample_ns": 25_000_000, "host_rounds": 21, "host_sample_ns": 120_000_000, "imports": 21},
}


# ---- Results

class Result:
    """A comparison with its target: time ratios native/Python and native/Cython."""

    def __init__(self, group, comparison, target, note="", label=None):
        self.group = group
        self.comparison = comparison
        self.label = label or comparison.label
        self.target = target
        self.note = note
        self.ratio, self.spread = comparison.ratio("native", "python")
        self.cython_ratio, self.cython_spread = comparison.ratio("native", "cython")
        c = comparison
        print(f"  {self.label:<52} native {h.fmt_time(c.value('native')):>10}  python {h.fmt_time(c.value('python')):>10}"
              f"  cython {h.fmt_time(c.value('cython')):>10}  ratio {h.fmt_ratio(self.ratio, self.spread)}"
              f" / {h.fmt_ratio(self.cython_ratio, self.cython_spread)}  {c.detail}", flush=True)

    @property
    def met(self):
        if self.target is None:
            return None
        return self.ratio <= self.target

    def fmt_target(self):
        return "-" if self.target is None else f"<= {self.target:.2f}"

    def fmt_met(self):
        met = self.met
        if met is None:
            return "-"
        over = (self.ratio / self.target - 1) * 100
        return "yes" if met else f"NO (+{over:.1f}%)" if over < 10 else f"NO (+{over:.0f}%)"


def compare(group, label, stmt, namespaces, target, *, rounds, sample_ns, unroll=UNROLL, note=""):
    """Short calls: each sample is a loop of `n` calls on one side; the sides take turns per sample."""
    return Result(group, h.compare_loops(label, stmt, namespaces, rounds=rounds, sample_ns=sample_ns, unroll=unroll),
                  target, note)


def compare_per_call(group, label, stmt, namespaces, target, *, rounds, sample_ns, setup=None, note=""):
    """Long calls: each is timed alone, after an untimed `setup`, and the sides take turns call by
    call, so that a burst of load elsewhere on the machine falls on all alike."""
    timers = {side: h.build_once(stmt, ns, setup) for side, ns in namespaces.items()}
    return Result(group, h.compare_calls(label, timers, rounds=rounds, sample_ns=sample_ns, warmup=2), target, note)


def print_summary(results):
    header = ("case", "native", "Python", "Cython", "native/Python (IQR)", "native/Cython (IQR)", "target", "met")
    rows = [(f"{r.group} {r.label}", h.fmt_time(r.comparison.value("native")), h.fmt_time(r.comparison.value("python")),
             h.fmt_time(r.comparison.value("cython")), h.fmt_ratio(r.ratio, r.spread),
             h.fmt_ratio(r.cython_ratio, r.cython_spread), r.fmt_target(), r.fmt_met()) for r in results]
    notes = {}
    for r in results:
        if r.note:
            notes.setdefault(r.note, []).append(r.group)
    h.print_table("Summary (time ratios; targets against Python)", header, rows,
                  [f"({', '.join(sorted(set(groups)))}) {note}" for note, groups in notes.items()])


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
        spaces = {side: {"m": mod.TethrasMapper(), "M": mod.TethrasMapper, "t": record}
                  for side, mod in MODULES.items()}
        results.append(compare("1 mapper", label, stmt, spaces, 1.5, rounds=settings["rounds"],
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
        spaces = {side: {"S": mod.TethrasService, "o": Plain(), "a": 1, "b": 2, "m": mod.TethrasMapper(), "f": fake}
                  for side, mod in MODULES.items()}
        results.append(compare("2 bare", label, stmt, spaces, 1.0, rounds=settings["rounds"],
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


def bench_import(settings):
    """Each run is a new interpreter that imports the host modules (and, warm, makes one pydantic
    model), then times the import statement of the module alone. The whole process is not timed:
    its start-up (about 1.5 s here, loading Flask, SQLAlchemy and pydantic) varies by far more
    than the import itself weighs."""
    print("3. Import of the module in a fresh interpreter, host modules imported first")
    paths = [os.path.dirname(PYTHON_SOURCE)]
    if "cython" in MODULES:
        paths.append(os.path.dirname(MODULES["cython"].__file__))
    variants = {(state, side): (preamble, MODULE_NAMES[side])
                for state, preamble in (("cold", HOST_IMPORTS), ("warm", HOST_IMPORTS + "\n" + WARM_PYDANTIC))
                for side in MODULES}
    timed = h.time_imports(variants, paths=paths, runs=settings["imports"])
    results = []
    for state, label in (("cold", "first pydantic models of the process"),
                         ("warm", "after a host pydantic model")):
        comparison = h.Comparison(label, {side: timed[state, side] for side in MODULES},
                                  f"{settings['imports']} fresh processes per side")
        results.append(Result("3 import", comparison, None))
    return results


# ---- Case 4a: the service over collaborators that answer at once

def bench_instant(settings):
    print(f"4a. Service and mapper on {RECORDS} records, collaborators answering at once")
    results = []

    def spaces(make):
        return {side: make(mod) for side, mod in MODULES.items()}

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
        results.append(compare("4a instant", label, stmt, spaces(make), 1.5, rounds=settings["rounds"],
                               sample_ns=settings["sample_ns"], unroll=unroll))
    return results


# ---- Case 4b: the service over the stand-in host

def bench_host(settings, db_dir):
    workdir = tempfile.mkdtemp(prefix="vexa-bench-", dir=db_dir)
    redis_server = h.RedisServer(workdir)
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
    # Separate tenants (names of equal length, so store keys of equal length) keep the two sides' cache entries apart.
    sides = {}
    for side, mod in MODULES.items():
        domain = f"{side}.bench"
        broker = mod.TethrasBroker(domain)
        repository = mod.TethrasRepository(DB)
        sides[side] = {"mod": mod, "b": broker, "r": repository, "s": mod.TethrasService(broker, repository),
                       "DB": DB}
    rounds, sample_ns = settings["host_rounds"], settings["host_sample_ns"]
    results = []

    def host_case(label, stmt, setup, extra=None):
        spaces = {}
        for side in sides:
            ns = {k: v for k, v in sides[side].items() if k != "mod"}
            if extra:
                ns.update(extra(sides[side]))
            spaces[side] = ns
        results.append(compare_per_call("4b host", label, stmt, spaces, 1.05, rounds=rounds,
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
    for side, module in MODULES.items():
        print(f"{side}: {module.__file__}")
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
