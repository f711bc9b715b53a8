"""Native `APITethras` against the same resource written in Python, side by side.

    .venv/bin/python bench/bench_resource.py            # in-process run (about a minute and a half)
    .venv/bin/python bench/bench_resource.py --fast     # quick in-process run (about twenty seconds)
    .venv/bin/python bench/bench_resource.py --wrk      # under gunicorn, loaded by wrk (about a minute)
    .venv/bin/python bench/bench_resource.py --wrk --repeat 3   # three paired wrk runs per path (2.5 min)

In-process run: requests per second through the Flask test client, for
  1. GET /tethras/1: one record, served from the cache;
  2. GET /tethras: all records (100), served from the cache;
  3. POST /tethras: a new record each time (distinct device ids), through SQLite;
and, for information, the resource's own share of case 1: `APITethras().get(1)` called
directly inside a request context (construction through `with_db`, the service wiring,
the cached read), without Flask's dispatch, routing and JSON answer. Then the import of the
module alone, each run in a fresh interpreter that has done the module's own imports first
(median time per side; the sides take turns).

The native side is the host's own application, `create_app(database_url, redis_url)`;
the Python side is the same application serving `reference_tethras.APITethras` (kept with the
tests in tests/resources), which runs over the same native service classes, so only the resource
layer differs. Each side has its own SQLite file in a temporary folder; both use one
private `redis-server` (started here on a free loopback port, without persistence, and
stopped at the end) under different tenant domains of the same length. The host's `DB`
is one process-wide object, so the benchmark points it at the side's database before
each of that side's turns.

The sides take turns in chunks of about 20 ms within each round, so that a burst of load
elsewhere on the machine falls on both alike; the collector is off while a round runs.
Printed per case: the median requests per second of each side, and the ratio
native/Python as the median of the per-round ratios with their interquartile range, a
measure of how noisy the case was.

`--wrk`: both applications under `gunicorn -w 4` ('vexa.qor.aaa.app:create_app()' and
its Python twin 'bench_resource:create_python_app()'), each on a free loopback port with
`VEXA_DATABASE_URL` a temporary SQLite file of its own and `VEXA_REDIS_URL` its own
database of the private Redis; five records seeded in each; a 2-second warm-up of each
path; then `wrk -t2 -c32 -d10s` against GET /tethras/1 and GET /tethras, the sides
taking turns to go first. wrk's summaries are printed, then a table of both. Needs `wrk`
(installed with `apt-get install -y wrk` when missing). A manual benchmark, not part of
the tests. One run per figure by default; on a shared machine a single 10-second run moves
by tens of percent, so `--repeat N` makes N paired runs per path and reports the medians.

Targets are reported, never enforced: the script exits 0 whatever the figures.
"""

import argparse
import contextlib
import gc
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

import _harness as h

PYTHON_SOURCE = h.reference_path("resources", "reference_tethras")

import flask  # noqa: E402
import flask_restful  # noqa: E402

from vexa.qor.aaa.broker import Broker  # noqa: E402
from vexa.qor.aaa.config import Config  # noqa: E402
from vexa.qor.aaa.database import DB  # noqa: E402

SEED_RECORDS = 100
TARGET_RATIO = 0.95  # native throughput at least 95% of the Python resource's
DOMAINS = {"native": "native.bench.example", "python": "python.bench.example", "cython": "cython.bench.example"}
CHUNK_NS = 20_000_000  # one turn of one side within a round

SETTINGS = {
    # rounds per case; target duration of one side's share of a round (ns)
    "fast": {"rounds": 7, "sample_ns": 250_000_000, "imports": 5},
    "full": {"rounds": 21, "sample_ns": 500_000_000, "imports": 21},
}


# ---- The Python twin of the host application

def python_app(database_url=None, redis_url=None, module=None):
    """The host application as `create_app` makes it, serving the Python resource (or the
    `APITethras` of `module`: the Cython build of it)."""
    if module is None:
        import reference_tethras as module
    APITethras = module.APITethras

    app = flask.Flask("vexa.qor.aaa")
    DB.configure(database_url or Config.database_url())
    DB.create_all()
    DB.init_app(app)
    Broker.connect(redis_url or Config.redis_url())
    from vexa.qor.aaa.app import add_routes

    add_routes(flask_restful.Api(app), APITethras)
    return app


def create_python_app():
    """Factory for gunicorn: `bench_resource:create_python_app()`, configured from the environment."""
    return python_app()


# ---- Private redis-server and free ports

free_port = h.free_port


@contextlib.contextmanager
def private_redis(folder):
    """A redis-server on a free loopback port, without persistence; yields its port."""
    server = h.RedisServer(folder)
    if server.binary is None:
        raise SystemExit("redis-server not found (Debian package redis-server)")
    with server:
        yield server.port


# ---- In-process run

class Side:
    """One application with its test client, its database binding and its tenant domain."""

    def __init__(self, name, app, bound):
        self.name = name
        self.app = app
        self.resource = app.view_functions["tethras"].view_class
        self.client = app.test_client()
        self.bound = bound
        self.headers = {"Domain": DOMAINS[name]}
        self.next_device = 1_000_000

    def use(self):
        # DB is one object for the process; each side keeps its own engine and sessions.
        DB._bound = self.bound

    def request(self, method, path, body=None):
        if body is None:
            return self.client.open(path, method=method, headers=self.headers)
        return self.client.open(path, method=method, headers=self.headers, json=body)

    def post_body(self):
        self.next_device += 1
        return {"acc_id": 7, "device_id": self.next_device, "created_at": "2026-12-21T10:00:00Z"}


def checked(response, what):
    if response.status_code != 200:
        raise SystemExit(f"{what}: status {response.status_code}: {response.data[:300]!r}")
    return response.get_json()


def resource_get_one(side):
    """The resource's own work for GET /tethras/1, inside a request context pushed per chunk."""
    return side.resource().get(1)


CASES = {
    "get_one": ("GET /tethras/1 (cached)", lambda side: side.request("GET", "/tethras/1")),
    "resource_get_one": ("resource alone: APITethras().get(1)", resource_get_one),
    "get_all": (f"GET /tethras, {SEED_RECORDS} records (cached)", lambda side: side.request("GET", "/tethras")),
    "post": ("POST /tethras (new device id each)", lambda side: side.request("POST", "/tethras", side.post_body())),
}


class Result:
    """Requests (or calls) per second of each side; ratios native/Python and native/Cython."""

    def __init__(self, comparison, target=True):
        self.comparison = comparison
        self.label = comparison.label
        self.target = target
        self.detail = comparison.detail
        self.ratio, self.spread = comparison.ratio("native", "python")
        self.cython_ratio, self.cython_spread = comparison.ratio("native", "cython")

    @property
    def met(self):
        return None if not self.target else self.ratio >= TARGET_RATIO


def chunk(side, send, m, in_context):
    """Nanoseconds of `m` sends on `side` (in one request context when `in_context`)."""
    side.use()
    with side.app.test_request_context("/tethras/1", headers=side.headers) if in_context else \
            contextlib.nullcontext():
        t0 = time.perf_counter_ns()
        for _ in range(m):
            send(side)
        return time.perf_counter_ns() - t0


def run_round(sides, send, m, chunks, r, in_context):
    """Requests (or calls) per second of each side over one round of `chunks` chunks a side.

    The sides take turns chunk by chunk, in rotating order, so that all meet the same
    machine: the speed of this one moves by tens of percent within seconds. The collector
    runs before the round and is off during it, as timeit does: a full collection of this
    process (Flask, SQLAlchemy, pydantic and the test client loaded) would swing whichever
    chunk it fell in.
    """
    names = list(sides)
    total = dict.fromkeys(names, 0)
    gc.collect()

    def one_round():
        for k in range(chunks):
            for name in h.rotations(names, r + k):
                total[name] += chunk(sides[name], send, m, in_context)

    h.gc_off(one_round)
    return {name: chunks * m * 1e9 / ns for name, ns in total.items()}


def compare(case, sides, settings, in_context=False):
    label, send = CASES[case]
    for side in sides.values():
        if not in_context:
            side.use()
            checked(send(side), f"{label} on {side.name}")
        chunk(side, send, 20, in_context)
    # Size chunks and rounds on the slowest side.
    per_send = max(chunk(side, send, 20, in_context) for side in sides.values()) / 20
    m = max(1, round(CHUNK_NS / per_send))
    chunks = max(2, round(settings["sample_ns"] / (m * per_send)))
    got = {name: [] for name in sides}
    for r in range(settings["rounds"]):
        this = run_round(sides, send, m, chunks, r, in_context)
        for name in got:
            got[name].append(this[name])
    comparison = h.Comparison(
        label, got, f"{chunks} x {m} {'calls' if in_context else 'requests'}/side/round, {settings['rounds']} rounds")
    result = Result(comparison, target=not in_context)
    rates = "  ".join(f"{name} {comparison.value(name):8.0f}/s" for name in sides)
    print(f"  {label:<38} {rates}  ratio {h.fmt_ratio(result.ratio, result.spread)}"
          f" / {h.fmt_ratio(result.cython_ratio, result.cython_spread)}  {result.detail}", flush=True)
    return result


def print_summary(results):
    header = ("case", "native rps", "Python rps", "Cython rps", "native/Python (IQR)", "native/Cython (IQR)",
              "target", "met")
    rows = []
    for r in results:
        c = r.comparison
        rate = (lambda side: "-" if not c.has(side) else f"{c.value(side):.0f}")
        rows.append((r.label, rate("native"), rate("python"), rate("cython"), h.fmt_ratio(r.ratio, r.spread),
                     h.fmt_ratio(r.cython_ratio, r.cython_spread), f">= {TARGET_RATIO:.2f}" if r.target else "-",
                     "-" if r.met is None else "yes" if r.met else f"NO ({(r.ratio / TARGET_RATIO - 1) * 100:+.1f}%)"))
    h.print_table("Summary (ratio = native requests/s / the other side's, median of per-round ratios; "
                  "targets against Python)", header, rows, notes=[
                      "rps: median of each side over the rounds; the ratios pair the sides round by round, so they",
                      "hold when the machine's speed drifts between rounds.",
                  ])


def print_table(title, header, rows):
    h.print_table(title, header, rows)


# The module body's own imports: a fresh interpreter imports these first, so that the import
# case times only the module itself. The package that holds the native module is imported
# too: the Python and Cython sides are top-level modules, which import no package first.
HOST_IMPORTS = ("import logging, flask, flask_restful, pydantic_core, vexa.qor.aaa.database, "
                "vexa.qor.aaa.services.tethras_service, vexa.qor.aaa.resources")
NATIVE_NAME = "vexa.qor.aaa.resources.tethras"


def bench_import(settings, cython_resource):
    """The import of the resource module alone, each run in a fresh interpreter (ms; no target)."""
    print("Import of the module in a fresh interpreter, its own imports done first")
    names = {"native": NATIVE_NAME, "python": "reference_tethras"}
    paths = [os.path.dirname(PYTHON_SOURCE)]
    if cython_resource is not None:
        names["cython"] = cython_resource.__name__
        paths.append(os.path.dirname(cython_resource.__file__))
    c = h.compare_imports("import of the module", names, HOST_IMPORTS, paths=paths, runs=settings["imports"])
    row = [c.label, *(h.fmt_time(c.value(side)) for side in ("native", "python", "cython")),
           *(h.fmt_ratio(*c.ratio("native", side)) for side in ("python", "cython")), c.detail]
    print(f"  {'  '.join(row)}", flush=True)
    return row


def run_in_process(settings):
    from vexa.qor.aaa.app import create_app

    folder = tempfile.mkdtemp(prefix="bench-resource-")
    try:
        with private_redis(folder) as port:
            redis_url = f"redis://127.0.0.1:{port}/0"
            native_app = create_app(f"sqlite:///{os.path.join(folder, 'native.sqlite3')}", redis_url)
            native_bound = DB._bound
            reference_app = python_app(f"sqlite:///{os.path.join(folder, 'python.sqlite3')}", redis_url)
            sides = {"native": Side("native", native_app, native_bound),
                     "python": Side("python", reference_app, DB._bound)}
            cython_resource = None
            try:
                cython_resource = h.cython_module(PYTHON_SOURCE)
            except h.CythonUnavailable as error:
                print(f"note: no Cython column: {error}")
            else:
                cython_app = python_app(f"sqlite:///{os.path.join(folder, 'cython.sqlite3')}", redis_url,
                                        cython_resource)
                sides["cython"] = Side("cython", cython_app, DB._bound)
            resource = native_app.view_functions["tethras"].view_class
            print(f"native: {resource.__module__}.{resource.__qualname__} "
                  f"({sys.modules[resource.__module__].__file__})")

            # The same records on both sides: ids 1 to 100, then prime both caches.
            for side in sides.values():
                side.use()
                for _ in range(SEED_RECORDS):
                    checked(side.request("POST", "/tethras", side.post_body()), f"seeding {side.name}")
            answers = {}
            for name, side in sides.items():
                side.use()
                answers[name] = (checked(side.request("GET", "/tethras/1"), "GET one"),
                                 checked(side.request("GET", "/tethras"), "GET all"))
            if any(answer != answers["native"] for answer in answers.values()) or \
                    len(answers["native"][1]) != SEED_RECORDS:
                raise SystemExit("the resources answer differently")

            print("Requests through the Flask test client")
            # POST clears the cached list, so it runs last.
            results = [compare(case, sides, settings) for case in ("get_one", "get_all", "post")]
            print("The resource layer alone, in one request context per chunk (calls/s; no target)")
            results.append(compare("resource_get_one", sides, settings, in_context=True))
            DB.remove()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    imported = bench_import(settings, cython_resource)
    print_summary(results)
    h.print_table("Import (median time of the import statement; ratio = native time / the other side's)",
                  ("case", "native", "Python", "Cython", "native/Python (IQR)", "native/Cython (IQR)", "runs"),
                  [imported])


# ---- Under gunicorn, with wrk

def ensure_wrk():
    binary = shutil.which("wrk")
    if binary is not None:
        return binary
    command = ["apt-get", "install", "-y", "wrk"]
    if os.geteuid() != 0:
        command.insert(0, "sudo")
    print(f"wrk not found; running: {' '.join(command)}", flush=True)
    if subprocess.run(command).returncode != 0 or shutil.which("wrk") is None:
        raise SystemExit("wrk is needed for --wrk: apt-get install -y wrk")
    return shutil.which("wrk")


def http(method, url, headers, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method, headers=dict(headers))
    if data is not None:
        request.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(request, timeout=10) as response:
        return response.status, json.loads(response.read() or b"null")


def wait_ready(process, base, headers, deadline_s=30):
    deadline = time.monotonic() + deadline_s
    while True:
        if process.poll() is not None:
            raise SystemExit(f"gunicorn exited with {process.returncode}")
        try:
            http("GET", base + "/tethras/1", headers)
            return
        except (urllib.error.URLError, ConnectionError, OSError):
            if time.monotonic() > deadline:
                raise SystemExit("gunicorn did not answer in time")
            time.sleep(0.2)


def parse_wrk(output):
    found = re.search(r"Requests/sec:\s*([\d.]+)", output)
    errors = re.search(r"Non-2xx or 3xx responses:\s*(\d+)", output)
    return float(found.group(1)) if found else float("nan"), int(errors.group(1)) if errors else 0


def start_server(name, factory, folder, redis_port, redis_db, stack):
    """One application under `gunicorn -w 4` on a free loopback port; returns its base URL."""
    database_url = f"sqlite:///{os.path.join(folder, name + '.sqlite3')}"
    # The tables exist before the workers start, so that four workers creating them at
    # once cannot race.
    DB.configure(database_url)
    DB.create_all()
    DB.remove()
    port = free_port()
    env = dict(os.environ)
    env["VEXA_DATABASE_URL"] = database_url
    env["VEXA_REDIS_URL"] = f"redis://127.0.0.1:{redis_port}/{redis_db}"
    env["PYTHONPATH"] = os.path.dirname(os.path.abspath(__file__)) + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    log = stack.enter_context(open(os.path.join(folder, f"gunicorn-{name}.log"), "wb"))
    server = subprocess.Popen(
        [sys.executable, "-m", "gunicorn", "-w", "4", "-b", f"127.0.0.1:{port}", factory],
        env=env, stdout=log, stderr=subprocess.STDOUT, cwd=folder,
    )
    stack.callback(h.stop_process, server, 15)
    base = f"http://127.0.0.1:{port}"
    wait_ready(server, base, WRK_HEADERS)
    for i in range(5):
        status, _ = http("POST", base + "/tethras", WRK_HEADERS,
                         {"acc_id": 1, "device_id": 42 + i, "created_at": "2026-12-21T10:00:00Z"})
        if status != 200:
            raise SystemExit(f"seeding {name}: status {status}")
    return base


WRK_HEADERS = {"Domain": "wrk.bench.example"}
WRK_PATHS = ("/tethras/1", "/tethras")


def run_wrk(repeat):
    wrk = ensure_wrk()
    folder = tempfile.mkdtemp(prefix="bench-resource-wrk-")
    figures = {}  # (side, path) -> [(requests/s, non-2xx responses)] in run order
    try:
        with private_redis(folder) as redis_port, contextlib.ExitStack() as stack:
            bases = {
                "native": start_server("native", "vexa.qor.aaa.app:create_app()", folder, redis_port, 0, stack),
                "python": start_server("python", "bench_resource:create_python_app()", folder, redis_port, 1, stack),
            }
            header = f"Domain: {WRK_HEADERS['Domain']}"
            for path in WRK_PATHS:
                for name in bases:
                    url = bases[name] + path
                    http("GET", url, WRK_HEADERS)  # into the cache
                    subprocess.run([wrk, "-t2", "-c32", "-d2s", "-H", header, url], capture_output=True)  # warm-up
            turn = 0
            for path in WRK_PATHS:
                for _ in range(repeat):
                    # Both servers run throughout; the runs take turns to go first.
                    for name in (("native", "python") if turn % 2 == 0 else ("python", "native")):
                        print(f"== {name}: wrk -t2 -c32 -d10s GET {path}", flush=True)
                        done = subprocess.run([wrk, "-t2", "-c32", "-d10s", "-H", header, bases[name] + path],
                                              capture_output=True, text=True)
                        print(done.stdout.rstrip(), flush=True)
                        if done.returncode != 0:
                            print(done.stderr.rstrip())
                        figures.setdefault((name, path), []).append(parse_wrk(done.stdout))
                    turn += 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    rows = []
    for path in WRK_PATHS:
        native, python = figures["native", path], figures["python", path]
        ratios = [n / p for (n, _), (p, _) in zip(native, python)]
        ratio = statistics.median(ratios)
        spread = f" ({min(ratios):.2f}-{max(ratios):.2f})" if len(ratios) > 1 else ""
        rows.append((f"GET {path}", f"{statistics.median(r for r, _ in native):.0f}",
                     f"{statistics.median(r for r, _ in python):.0f}", f"{ratio:.3f}{spread}", f">= {TARGET_RATIO:.2f}",
                     "yes" if ratio >= TARGET_RATIO else f"NO ({(ratio / TARGET_RATIO - 1) * 100:+.1f}%)",
                     f"{sum(e for _, e in native)}/{sum(e for _, e in python)}"))
    runs = "one run each" if repeat == 1 else f"median of {repeat} paired runs, min-max of their ratios"
    print_table(f"Summary under gunicorn -w 4, wrk -t2 -c32 -d10s ({runs}; after a 2 s warm-up)",
                ("case", "native rps", "Python rps", "native/Python", "target", "met", "non-2xx n/p"), rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--fast", action="store_true", help="fewer and shorter rounds")
    parser.add_argument("--wrk", action="store_true", help="run under gunicorn and load it with wrk instead")
    parser.add_argument("--repeat", type=int, default=1, metavar="N",
                        help="with --wrk: N paired wrk runs per path (default 1; each pair takes 20 s)")
    args = parser.parse_args()
    settings = SETTINGS["fast" if args.fast else "full"]
    print(f"{h.environment_line()}, load average "
          f"{' '.join(f'{x:.1f}' for x in os.getloadavg())}, "
          f"{'wrk' if args.wrk else 'fast' if args.fast else 'full'} run", flush=True)
    started = time.monotonic()
    if args.wrk:
        run_wrk(max(1, args.repeat))
    else:
        run_in_process(settings)
    print(f"{time.monotonic() - started:.0f} s; load average now {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
