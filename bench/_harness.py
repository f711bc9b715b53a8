"""What the benchmarks share: the sides they compare (native, the Python rendering, and that
rendering compiled with Cython), timing loops, output tables, free ports and a private
redis-server. tests/conftest.py starts its Redis server with `RedisServer` too.

Cython side: `cython_module(path)` compiles a Python file with Cython into an extension module
under build/cython/ and imports it. The module is built once per source text, Cython version,
interpreter and options (their digest names the folder), so a second run only imports it.
"""

import gc
import hashlib
import importlib.util
import os
import shutil
import socket
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTS = os.path.join(ROOT, "tests")
CYTHON_BUILD = os.path.join(ROOT, "build", "cython")
# Annotations stay what they are in Python: without this, Cython would take `-> Dict` or
# `x: int` as C-level types and check them, which the Python code never does.
CYTHON_OPTIONS = ["-3", "-X", "annotation_typing=False"]
CC_OPTIONS = ["-shared", "-fPIC", "-O2", "-fno-strict-aliasing", "-w"]


def reference_path(package, name):
    """Path of the Python rendering `tests/<package>/<name>.py`, put on sys.path so that it
    imports as `name` (as the tests import it)."""
    folder = os.path.join(TESTS, package)
    if folder not in sys.path:
        sys.path.insert(0, folder)
    return os.path.join(folder, f"{name}.py")


# ---- The Cython side

class CythonUnavailable(RuntimeError):
    pass


def cython_module(source, name=None):
    """The module compiled by Cython from the Python file `source`, imported as `name`
    (default: "cython_" followed by the file's stem).

    Raises CythonUnavailable when Cython or a C compiler is missing.
    """
    try:
        import Cython
        import Cython.Compiler.Main  # noqa: F401  (the compiler itself, not only the package)
    except ImportError as error:
        raise CythonUnavailable("Cython is not installed (pip install '.[bench]', or ./dev bench)") from error
    stem = os.path.splitext(os.path.basename(source))[0]
    name = name or f"cython_{stem}"
    if name in sys.modules:
        return sys.modules[name]
    with open(source, "rb") as f:
        text = f.read()
    key = [text, Cython.__version__, sys.version, name, *CYTHON_OPTIONS, *CC_OPTIONS]
    digest = hashlib.sha256(b"\0".join(k if isinstance(k, bytes) else k.encode() for k in key)).hexdigest()[:16]
    folder = os.path.join(CYTHON_BUILD, f"{name}-{digest}")
    target = os.path.join(folder, name + sysconfig.get_config_var("EXT_SUFFIX"))
    if not os.path.exists(target):
        _build(text, name, folder, target)
    spec = importlib.util.spec_from_file_location(name, target)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    return module


def _build(text, name, folder, target):
    compiler = shutil.which(os.environ.get("CC") or "cc") or shutil.which("gcc")
    if compiler is None:
        raise CythonUnavailable("no C compiler (cc) to build the Cython modules with")
    os.makedirs(CYTHON_BUILD, exist_ok=True)
    work = tempfile.mkdtemp(dir=CYTHON_BUILD)
    try:
        py = os.path.join(work, name + ".py")
        with open(py, "wb") as f:
            f.write(text)
        c = os.path.join(work, name + ".c")
        subprocess.run([sys.executable, "-m", "cython", *CYTHON_OPTIONS, py, "-o", c], check=True)
        so = os.path.join(work, os.path.basename(target))
        include = sysconfig.get_paths()["include"]
        subprocess.run([compiler, *CC_OPTIONS, f"-I{include}", c, "-o", so], check=True)
        # Published in one rename, so that two runs at once never import a half-written file.
        os.makedirs(os.path.dirname(folder), exist_ok=True)
        try:
            os.rename(work, folder)
        except OSError:
            if not os.path.exists(target):
                raise
    finally:
        shutil.rmtree(work, ignore_errors=True)


def sides(native, python, cython_source, cython_name=None):
    """{"native": native, "python": python, "cython": <compiled>} in that order; without the
    Cython entry (and a note why) when it cannot be built."""
    found = {"native": native, "python": python}
    try:
        found["cython"] = cython_module(cython_source, cython_name)
    except CythonUnavailable as error:
        print(f"note: no Cython column: {error}", flush=True)
    return found


# ---- Timing

def make_function(lines, label, namespace):
    """Compile a function factory from `lines` (its first line `def _factory(<names>):`) with
    `_clock` in scope, and call it with `namespace`."""
    scope = {"_clock": time.perf_counter_ns}
    exec(compile("\n".join(lines), f"<bench: {label}>", "exec"), scope)
    return scope["_factory"](**namespace)


def build_loop(stmt, namespace, unroll=1):
    """A function `timer(n)` that runs `stmt` n x unroll times with the names of `namespace` as
    locals and returns the elapsed nanoseconds."""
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
    return make_function(lines, stmt, namespace)


def build_once(stmt, namespace, setup=None):
    """A function `timer()` that runs `setup` untimed, then `stmt` once, and returns the
    nanoseconds of `stmt`."""
    names = sorted(namespace)
    params = "".join(f", {name}={name}" for name in names)
    lines = [f"def _factory({', '.join(names)}):",
             f"    def _timer(_clock=_clock{params}):",
             f"        {setup or 'pass'}",
             "        _t0 = _clock()",
             f"        {stmt}",
             "        return _clock() - _t0",
             "    return _timer"]
    return make_function(lines, stmt, namespace)


def gc_off(function, *args):
    """`function(*args)` with the collector off, as timeit runs its loops."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        return function(*args)
    finally:
        if enabled:
            gc.enable()


def calibrate(timers, sample_ns, limit=10_000_000):
    """Calls per sample so that one sample of the slowest timer takes about `sample_ns`."""
    n = 1
    while True:
        elapsed = max(gc_off(timer, n) for timer in timers)
        if elapsed >= sample_ns / 5 or n >= limit:
            break
        n *= 4 if elapsed < sample_ns / 50 else 2
    return max(1, round(n * sample_ns / max(elapsed, 1)))


def rotations(names, r):
    """The order of the sides in turn `r`: each side leads in turn, so none always runs first."""
    k = r % len(names)
    return names[k:] + names[:k]


def iqr(values):
    if len(values) < 4:
        return None
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


# ---- Comparisons of several sides

class Comparison:
    """Per-round samples of several sides (time per call in ns, or anything per round).

    `ratio(a, b)` is the median of the per-round ratios a/b with their interquartile range:
    each round measures every side under the same load, so this follows the machine's drift
    less than the ratio of two medians would.
    """

    def __init__(self, label, samples, detail=""):
        self.label = label
        self.samples = samples
        self.detail = detail

    @property
    def sides(self):
        return list(self.samples)

    def has(self, side):
        return side in self.samples

    def value(self, side):
        return statistics.median(self.samples[side]) if side in self.samples else float("nan")

    def per_round(self, a, b):
        return [x / y for x, y in zip(self.samples[a], self.samples[b])]

    def ratio(self, a, b):
        """(median ratio, IQR or None); (None, None) when a side is missing."""
        if a not in self.samples or b not in self.samples:
            return None, None
        ratios = self.per_round(a, b)
        return statistics.median(ratios), iqr(ratios)


def compare_loops(label, stmt, namespaces, *, rounds, sample_ns, unroll=1, chunk_ns=None):
    """`stmt` run in loops, once per side over that side's `namespaces[side]`.

    A round gives every side `chunks` turns of `n` x `unroll` runs (one turn each when
    `chunk_ns` is None), the sides taking turns in rotating order; the collector is off for
    the round. The samples are nanoseconds per run.
    """
    timers = {side: build_loop(stmt, ns, unroll) for side, ns in namespaces.items()}
    names = list(timers)
    for timer in timers.values():
        gc_off(timer, 3)
    n = calibrate(list(timers.values()), chunk_ns or sample_ns)
    chunks = max(2, round(sample_ns / chunk_ns)) if chunk_ns else 1
    samples = {side: [] for side in names}
    for r in range(rounds):
        total = dict.fromkeys(names, 0)

        def one_round():
            for k in range(chunks):
                for side in rotations(names, r + k):
                    total[side] += timers[side](n)

        gc_off(one_round)
        for side in names:
            samples[side].append(total[side] / (n * unroll * chunks))
    detail = f"{chunks} x {n} x {unroll} calls/side/round, {rounds} rounds" if chunks > 1 else \
        f"{n} x {unroll} calls/sample, {rounds} rounds"
    return Comparison(label, samples, detail)


def compare_calls(label, timers, *, rounds, sample_ns, warmup=5):
    """Calls timed one by one: `timers[side]()` makes one call (after any untimed preparation
    of its own) and returns its nanoseconds. In a round every side makes `n` calls, taking
    turns call by call in rotating order, so that a burst of load elsewhere on the machine
    falls on all alike. The samples are nanoseconds per call."""
    names = list(timers)
    for timer in timers.values():
        for _ in range(warmup):
            gc_off(timer)
    t0 = time.perf_counter_ns()
    for _ in range(3):
        for side in names:
            gc_off(timers[side])
    per_call = (time.perf_counter_ns() - t0) / (3 * len(names))  # preparation included
    n = max(5, round(sample_ns / max(per_call, 1)))
    samples = {side: [] for side in names}
    for r in range(rounds):
        total = dict.fromkeys(names, 0)

        def one_round():
            for k in range(n):
                for side in rotations(names, r + k):
                    total[side] += timers[side]()

        gc_off(one_round)
        for side in names:
            samples[side].append(total[side] / n)
    return Comparison(label, samples, f"{n} calls/side/round, {rounds} rounds")


# ---- Output

def fmt_time(ns):
    if ns != ns:
        return "-"
    if ns < 1_000:
        return f"{ns:.0f} ns"
    if ns < 1_000_000:
        return f"{ns / 1_000:.2f} us"
    return f"{ns / 1_000_000:.2f} ms"


def fmt_ratio(value, spread=None, digits=3, suffix=""):
    """`value` with its interquartile range after it, e.g. "1.28x (1.24-1.35)"."""
    if value is None or value != value:
        return "-"
    text = f"{value:.{digits}f}{suffix}"
    if spread:
        text += f" ({spread[0]:.2f}-{spread[1]:.2f})"
    return text


def print_table(title, header, rows, notes=()):
    """A plain text table: a title, the header, the rows, then notes."""
    rows = [tuple(str(c) for c in row) for row in rows]
    widths = [max(len(row[i]) for row in rows + [tuple(header)]) for i in range(len(header))]
    line = "  ".join("-" * w for w in widths)
    print()
    print(title)
    print(line)
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)))
    print(line)
    for row in rows:
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)))
    print(line)
    for note in notes:
        print(f"note: {note}")
    sys.stdout.flush()


def environment_line():
    import platform

    return f"Python {platform.python_version()} ({sys.executable}), {platform.machine()}, {os.cpu_count()} CPUs"


# ---- Ports and Redis

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def stop_process(process, timeout=10):
    """Ends a server started for a benchmark or a test: SIGTERM, then SIGKILL after `timeout`."""
    process.terminate()
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class RedisServer:
    """A private redis-server on a free loopback port, without persistence.

        with RedisServer(folder) as server:   # server.url, server.port
            ...

    `dump()` saves the data set into `folder`; `stop()` then `start()` brings the server back
    on the same port, loading that dump, as a restarted cache would.

    `binary` is None when redis-server is not installed; `start()` then raises
    FileNotFoundError. A server that does not answer PING within `timeout` seconds raises
    RuntimeError with its log.
    """

    def __init__(self, folder=None, timeout=10):
        self.binary = shutil.which("redis-server")
        self.folder = folder
        self.timeout = timeout
        self.process = None
        self.url = None
        self.port = None

    def start(self):
        import redis

        if self.binary is None:
            raise FileNotFoundError("redis-server not found (Debian package redis-server)")
        if self.folder is None:
            self.folder = tempfile.mkdtemp(prefix="vexa-redis-")
        if self.port is None:
            self.port = free_port()
        self.log_path = os.path.join(self.folder, "redis.log")
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(
                [self.binary, "--port", str(self.port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                 "--dir", str(self.folder)],
                stdout=log, stderr=subprocess.STDOUT,
            )
        self.url = f"redis://127.0.0.1:{self.port}/0"
        client = redis.Redis.from_url(self.url)
        deadline = time.monotonic() + self.timeout
        try:
            while True:
                if self.process.poll() is not None:
                    raise RuntimeError(f"redis-server exited with {self.process.returncode}: {self.log()}")
                try:
                    client.ping()
                    return self.url
                except redis.ConnectionError:
                    if time.monotonic() > deadline:
                        raise RuntimeError(f"redis-server did not answer PING on port {self.port}: {self.log()}")
                    time.sleep(0.05)
        except BaseException:
            self.stop()
            raise
        finally:
            client.close()

    def dump(self):
        import redis

        with redis.Redis.from_url(self.url) as client:
            client.save()

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        process, self.process = self.process, None
        if process is not None:
            stop_process(process)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


# Before the timed import, the finder of the folder that holds the module has listed it once,
# for every side alike: the Python and Cython sides live in folders on sys.path, which the
# preamble's own imports have listed already on their way to the standard library, while the
# native module's package folder would be listed only by the timed import. What that listing
# costs depends on where a module is installed, not on what it is written in. The collector is
# off while the import runs, as in the other cases: the preamble leaves it a few allocations
# short of a collection, which one side's import would then pay and another's not.
IMPORT_CODE = (
    "{preamble}\n"
    "import importlib.machinery, sys\n"
    "_package = '{module}'.rpartition('.')[0]\n"
    "importlib.machinery.PathFinder.find_spec('_not_a_module', sys.modules[_package].__path__ if _package else None)\n"
    "import gc, time\n"
    "gc.disable()\n"
    "_t0 = time.perf_counter_ns()\n"
    "import {module}\n"
    "_t1 = time.perf_counter_ns()\n"
    "print(_t1 - _t0)\n"
)


def time_imports(variants, *, paths=(), runs=5):
    """The import statement of each variant's module, `variants[key] = (preamble, module)`,
    timed in a fresh interpreter per run that has run `preamble` first (the module's own
    imports), so that only the module itself is timed; the start-up of the process varies by far
    more than the import weighs. `paths` are prepended to PYTHONPATH (where the Python and Cython
    sides live). The first run of each variant writes the bytecode cache and warms the file
    cache, and is not counted; the variants take turns in rotating order. The samples are
    nanoseconds per import, by key."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([*paths, *filter(None, [env.get("PYTHONPATH")])])
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    argvs = {key: [sys.executable, "-c", IMPORT_CODE.format(preamble=preamble, module=module)]
             for key, (preamble, module) in variants.items()}

    def run(argv):
        done = subprocess.run(argv, env=env, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"{argv[-1]!r} failed: {done.stderr}")
        return int(done.stdout.split()[-1])

    for argv in argvs.values():
        run(argv)
    samples = {key: [] for key in argvs}
    for r in range(runs):
        for key in rotations(list(argvs), r):
            samples[key].append(run(argvs[key]))
    return samples


def compare_imports(label, names, preamble, *, paths=(), runs=5):
    """The import of `names[side]` after `preamble`, each side in fresh interpreters (see
    `time_imports`), as a comparison of the sides."""
    samples = time_imports({side: (preamble, name) for side, name in names.items()}, paths=paths, runs=runs)
    return Comparison(label, samples, f"{runs} fresh processes per side")
