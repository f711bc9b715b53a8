"""Reference hygiene: thousands of calls, successful or failing, leave the reference counts of
their arguments, the objects tracked by gc and the allocated blocks unchanged. The store is the
host's in-process MemoryStore, the HTTP session and `logging` are fast fakes."""

import json
import types

import pytest
from refcount_balance import assert_balanced, repeating

from vexa.qor.aaa import premium as native
from vexa.qor.aaa.broker import MemoryStore

CALLS = 2000
WARM_UP = 200
TOLERANCE = 30  # objects or blocks that interpreter caches may take; a leak gives one per call or more


class Response:
    def __init__(self, body, status_error=None):
        self.body, self.status_error = body, status_error

    def raise_for_status(self):
        if self.status_error is not None:
            raise self.status_error("503 Server Error")

    def json(self):
        if isinstance(self.body, type):
            raise self.body("Expecting value")
        return self.body


class Session:
    def __init__(self):
        self.response = None

    def get(self, url, headers, timeout):
        if self.response is None:
            raise ConnectionError("refused")
        return self.response


class Bit(int):
    """Takes the interpreter's own shift rather than the machine-word one."""


class BrokenStore:
    def get(self, key):
        raise OSError("store down")


def world():
    w = types.SimpleNamespace()
    # Built at run time: constants and interned texts are immortal and would show nothing.
    w.org = "".join(["acme"] * 10)
    w.name, w.other = "".join(["sport"] * 8), "".join(["kids"] * 8)
    w.version = "".join(["v"] * 30)
    w.names = {w.name, w.other}
    w.packages = [{"name": w.name, "bit": 0}, {"name": "x", "bit": 1}, {"name": w.other, "bit": 70}]
    w.slow_packages = [{"name": w.name, "bit": Bit(3)}, {"name": w.other, "bit": 100}]
    w.data = {"version": w.version, "packages": w.packages}
    w.answer = {"packages_version": w.version, "packages": [w.name, "x", w.other]}
    w.answer_dict = {"packages": {w.name: 1, w.other: 2}}
    w.subs = [types.SimpleNamespace(type="premium", name=w.name), types.SimpleNamespace(type="basic", name=w.other)]
    w.basic = [types.SimpleNamespace(type="basic", name=w.name)]
    w.unhashable = [types.SimpleNamespace(type="premium", name=[w.name])]
    w.nameless = [types.SimpleNamespace(type="premium")]
    w.session = Session()
    w.store = MemoryStore()
    w.pp = native.PremiumPackages("".join(["http://central.invalid"]))
    w.pp._session = w.session
    w.keep = dict(vars(w))
    return w


def respond(body, status_error=None):
    def setup(w):
        w.session.response = Response(body(w) if isinstance(body, types.FunctionType) else body, status_error)

    return setup


def stored(list_text=None, meta_text=None):
    def setup(w):
        if list_text is not None:
            w.store.set(f"{w.org}:premium_packages_list", list_text(w) if callable(list_text) else list_text)
        if meta_text is not None:
            w.store.set(f"{w.org}:premium_packages_meta", meta_text)

    return setup


def cached_and_due(w):
    w.store.set(f"{w.org}:premium_packages_list", json.dumps(w.data))


def fresh(w):
    w.pp._save_cache(w.org, w.data)


def notified_hex(w):
    w.pp.notify_new_package(w.org)
    return w.pp.generate_hex(w.org, w.subs)


def both(*setups):
    def setup(w):
        for each in setups:
            each(w)

    return setup


CASES = {
    # name: (setup, call, exception raised)
    "hex-no-premium": (None, lambda w: w.pp.generate_hex(w.org, w.basic), None),
    "hex-fresh": (fresh, lambda w: w.pp.generate_hex(w.org, w.subs), None),
    "hex-refresh": (both(cached_and_due, respond(lambda w: w.answer)), notified_hex, None),
    "hex-fetch-fails-nothing-stored": (None, lambda w: w.pp.generate_hex(w.org, w.subs), None),
    "hex-fetch-fails-stored": (cached_and_due, notified_hex, None),
    "hex-error-status": (both(cached_and_due, respond({}, RuntimeError)), notified_hex, None),
    "hex-invalid-list": (both(cached_and_due, respond({"packages": [1]})), notified_hex, None),
    "hex-unhashable-name": (fresh, lambda w: w.pp.generate_hex(w.org, w.unhashable), TypeError),
    "hex-nameless": (fresh, lambda w: w.pp.generate_hex(w.org, w.nameless), AttributeError),
    "hex-stored-without-packages": (
        both(fresh, stored(lambda w: json.dumps({"version": w.version}))), lambda w: w.pp.generate_hex(w.org, w.subs),
        KeyError),
    "bitmask": (None, lambda w: native.PremiumPackages._build_bitmask(w.names, w.packages), None),
    "bitmask-slow-bits": (None, lambda w: w.pp._build_bitmask(w.names, w.slow_packages), None),
    "bitmask-generator": (None, lambda w: w.pp._build_bitmask(w.names, iter(w.packages)), None),
    "bitmask-negative": (None, lambda w: w.pp._build_bitmask(w.names, [{"name": w.name, "bit": -1}]), ValueError),
    "bitmask-no-bit": (None, lambda w: w.pp._build_bitmask(w.names, [{"name": w.name}]), KeyError),
    "bitmask-unhashable": (None, lambda w: w.pp._build_bitmask(w.names, [{"name": [w.name]}]), TypeError),
    "validate": (None, lambda w: w.pp._validate(w.data), None),
    "validate-not-dict": (None, lambda w: w.pp._validate(w.packages), None),
    "validate-bad-name": (None, lambda w: w.pp._validate({"version": 1, "packages": [{"name": 1}]}), None),
    "validate-entry-without-get": (None, lambda w: w.pp._validate({"version": 1, "packages": [w.org]}),
                                   AttributeError),
    "fetch": (respond(lambda w: w.answer), lambda w: w.pp._fetch_from_central(w.org), None),
    "fetch-packages-object": (respond(lambda w: w.answer_dict), lambda w: w.pp._fetch_from_central(w.org), TypeError),
    "fetch-refused": (None, lambda w: w.pp._fetch_from_central(w.org), ConnectionError),
    "fetch-error-status": (respond({}, RuntimeError), lambda w: w.pp._fetch_from_central(w.org), RuntimeError),
    "fetch-not-json": (respond(ValueError), lambda w: w.pp._fetch_from_central(w.org), ValueError),
    "fetch-array": (respond(lambda w: [w.name]), lambda w: w.pp._fetch_from_central(w.org), AttributeError),
    "fetch-packages-number": (respond({"packages": 5}), lambda w: w.pp._fetch_from_central(w.org), TypeError),
    "save": (None, lambda w: w.pp._save_cache(w.org, w.data), None),
    "save-not-mapping": (None, lambda w: w.pp._save_cache(w.org, w.packages), AttributeError),
    "save-not-serialisable": (None, lambda w: w.pp._save_cache(w.org, {"version": w.names}), TypeError),
    "get-cached": (fresh, lambda w: w.pp._get_cached(w.org), None),
    "get-cached-absent": (None, lambda w: w.pp._get_cached(w.org), None),
    "get-cached-not-json": (stored("{nope"), lambda w: w.pp._get_cached(w.org), None),
    "get-cached-store-down": ("broken", lambda w: w.pp._get_cached(w.org), OSError),
    "should-refresh-fresh": (fresh, lambda w: w.pp._should_refresh(w.org), None),
    "should-refresh-absent": (None, lambda w: w.pp._should_refresh(w.org), None),
    "should-refresh-not-json": (stored(meta_text="{nope"), lambda w: w.pp._should_refresh(w.org), None),
    "should-refresh-array": (stored(meta_text="[1]"), lambda w: w.pp._should_refresh(w.org), AttributeError),
    "should-refresh-text-time": (stored(meta_text='{"last_fetch": "x"}'), lambda w: w.pp._should_refresh(w.org),
                                 TypeError),
    "notify": (fresh, lambda w: w.pp.notify_new_package(w.org), None),
}


@pytest.mark.parametrize("name", CASES)
def test_repeated_calls_leak_nothing(name, monkeypatch):
    setup, call, raises = CASES[name]
    w = world()
    noop = lambda *args: None  # noqa: E731
    monkeypatch.setattr(native, "logging", types.SimpleNamespace(error=noop, info=noop))
    monkeypatch.setattr("vexa.qor.aaa.broker.Broker.L8", BrokenStore() if setup == "broken" else w.store)
    if callable(setup):
        setup(w)
    assert_no_leak(w, call, raises)


def assert_no_leak(w, call, raises):
    assert_balanced(repeating(lambda: call(w), raises), w.keep, calls=CALLS, warm_up=WARM_UP, tolerance=TOLERANCE)


def lazy_all(values):
    return [value for value in values]


def first_only(values):
    return next(iter(values))


SHADOWED = {
    # name: (module globals shadowed, setup, call, exception raised)
    "validate-all-consumes": ({"all": lazy_all}, None, lambda w: w.pp._validate(w.data), None),
    "validate-all-stops-early": ({"all": first_only}, None, lambda w: w.pp._validate(w.data), None),
    "validate-all-sees-an-error": ({"all": lazy_all}, None,
                                   lambda w: w.pp._validate({"version": 1, "packages": [w.packages[0], w.org]}),
                                   AttributeError),
    "validate-isinstance": ({"isinstance": lambda value, cls: [value]}, None, lambda w: w.pp._validate(w.data), None),
    "fetch-enumerate": ({"enumerate": lambda names: zip(range(5, 100), names)}, respond(lambda w: w.answer),
                        lambda w: w.pp._fetch_from_central(w.org), None),
    "fetch-type-error-class": ({"TypeError": LookupError}, respond(lambda w: w.answer_dict),
                               lambda w: w.pp._fetch_from_central(w.org), LookupError),
    "hex-len-format": ({"len": lambda value: 3, "format": lambda value, spec: str(value)},
                       both(cached_and_due, respond(lambda w: w.answer)), notified_hex, None),
}


@pytest.mark.parametrize("name", SHADOWED)
def test_shadowed_builtins_leak_nothing(name, monkeypatch):
    shadows, setup, call, raises = SHADOWED[name]
    w = world()
    noop = lambda *args: None  # noqa: E731
    monkeypatch.setattr(native, "logging", types.SimpleNamespace(error=noop, info=noop))
    monkeypatch.setattr("vexa.qor.aaa.broker.Broker.L8", w.store)
    for key, value in shadows.items():
        monkeypatch.setattr(native, key, value, raising=False)
    if setup is not None:
        setup(w)
    assert_no_leak(w, call, raises)
