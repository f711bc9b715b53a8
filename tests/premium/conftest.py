"""Fixtures of the premium tests: a real local central server, the real Redis as ``Broker.L8``,
and the premium module twice, native and as its Python source (``reference_premium``), so a
scenario runs on one, the store and the server are reset, and it runs again on the other.

``premium.same(call, setup)`` does exactly that and asserts that both runs gave the same
outcome (result, or exception type and text), the same root-logger records, the same store
contents with their expiry, and the same requests to the central server.
"""

import json
import logging
import threading
import time
import types
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import reference_premium

from vexa.qor.aaa import premium as native_premium

ORG = "acme.example"
LIST_KEY = f"{ORG}:premium_packages_list"
META_KEY = f"{ORG}:premium_packages_meta"
DAY = 86400


class _Handler(BaseHTTPRequestHandler):
    # HTTP/1.0: one request per connection, so no connection outlives its test.
    def do_GET(self):
        central = self.server.central
        with central.lock:
            # The request target as sent: the server would fold a leading "//" in self.path.
            central.requests.append((self.requestline.split(" ")[1], dict(self.headers)))
            status, body, content_type, delay = central.current
        if delay:
            central.release.wait(delay)
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass


class Central:
    """A local HTTP server whose one answer is set per test; it records every request."""

    def __init__(self):
        self.lock = threading.Lock()
        self.release = threading.Event()
        self.requests = []  # (request target, headers)
        self.answer()
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        self.server.central = self
        self.url = f"http://127.0.0.1:{self.server.server_port}"
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.01})
        self.thread.daemon = True
        self.thread.start()

    def answer(self, status=200, body=b"{}", content_type="application/json", delay=0.0):
        if isinstance(body, str):
            body = body.encode()
        with self.lock:
            self.current = (status, body, content_type, delay)

    def answer_json(self, value, status=200):
        self.answer(status, json.dumps(value).encode())

    def close(self):
        self.release.set()  # lets delayed answers go at once
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


@pytest.fixture
def central():
    server = Central()
    try:
        yield server
    finally:
        server.close()


class FakeTime:
    """Stands in for the module global ``time``: ``time()`` answers ``now``."""

    def __init__(self, now):
        self.now = now

    def time(self):
        return self.now


def outcome(call):
    """("ok", result) or ("raise", exception type, text)."""
    try:
        return ("ok", call())
    except Exception as error:
        return ("raise", type(error), str(error))


class Side:
    """One implementation: its module and a fresh instance pointed at the central server."""

    def __init__(self, name, module, url):
        self.name = name
        self.module = module
        self.pp = module.PremiumPackages(url)

    def __repr__(self):
        return self.name


class Premium:
    def __init__(self, central, store, caplog, monkeypatch):
        self.central = central
        self.store = store
        self.caplog = caplog
        # A frozen clock, so meta records of the two runs agree; tests move it at will.
        self.clock = FakeTime(float(int(time.time())) + 0.25)
        self.native = Side("native", native_premium, central.url)
        self.python = Side("python", reference_premium, central.url)
        self.sides = (self.native, self.python)
        for side in self.sides:
            monkeypatch.setattr(side.module, "time", self.clock)

    @property
    def now(self):
        return int(self.clock.now)

    # Store set-up ----------------------------------------------------------------------------

    def put_list(self, value, org=ORG):
        """Store a list key: text as given, anything else as its JSON text."""
        text = value if isinstance(value, str) else json.dumps(value)
        self.store.set(f"{org}:premium_packages_list", text, ex=8 * DAY)

    def put_meta(self, age=0, org=ORG, raw=None, **extra):
        """Store a meta record fetched `age` seconds ago (or `raw` text as given)."""
        text = raw if raw is not None else json.dumps({"last_fetch": self.now - age, **extra})
        self.store.set(f"{org}:premium_packages_meta", text, ex=8 * DAY)

    def contents(self):
        """{key: (value, expiry in seconds rounded up to ten)}."""
        found = {}
        for key in sorted(self.store.scan_iter()):
            ttl = self.store.ttl(key)
            found[key] = (self.store.get(key), ttl if ttl < 0 else -(-ttl // 10) * 10)
        return found

    def records(self):
        return [(r.levelname, r.msg, r.args) for r in self.caplog.records if r.name == "root"]

    # Runs -----------------------------------------------------------------------------------

    def run(self, side, call, setup=None):
        self.store.flushall()
        if setup is not None:
            setup(side)
        with self.central.lock:
            self.central.requests.clear()
        self.caplog.clear()
        result = outcome(lambda: call(side))
        return {
            "outcome": result,
            "logs": self.records(),
            "store": self.contents(),
            "requests": list(self.central.requests),
        }

    outcome = staticmethod(outcome)

    def compare(self, call):
        """Outcome of `call(side)` on both sides, as they stand; assert equal; return it."""
        native, python = (outcome(lambda: call(side)) for side in self.sides)
        assert native == python
        return native

    def same(self, call, setup=None):
        """Run on both sides; assert equal observations; return the native one."""
        native = self.run(self.native, call, setup)
        python = self.run(self.python, call, setup)
        assert native == python
        return native


@pytest.fixture
def premium(central, redis_client, caplog, monkeypatch):
    caplog.set_level(logging.INFO)
    return Premium(central, redis_client, caplog, monkeypatch)


@pytest.fixture
def subs():
    """subs(("premium", "a"), ...): subscription objects with `type` and `name`."""
    return lambda *pairs: [types.SimpleNamespace(type=t, name=n) for t, n in pairs]
