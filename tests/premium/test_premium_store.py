"""The list store: keys, stored values as read back, the refresh decision, the texts and expiry
written, and notify_new_package; every case on the real Redis, native against Python."""

import json
import time
import types

import pytest
from vexa.qor.aaa.broker import MemoryStore

ORG = "acme.example"
LIST_KEY = "acme.example:premium_packages_list"
META_KEY = "acme.example:premium_packages_meta"
DAY = 86400
WEEK = 7 * DAY
TTL = 8 * DAY
ABSENT = object()
PACKAGES = {"version": "v1", "packages": [{"name": "a", "bit": 0}, {"name": "b", "bit": 1}]}


LIST_VALUES = {
    "absent": (ABSENT, None),
    "empty-text": ("", None),
    "not-json": ("{premium", None),
    "truncated": ('{"version": 1', None),
    "null": ("null", None),
    "false": ("false", False),
    "zero": ("0", 0),
    "empty-object": ("{}", {}),
    "empty-array": ("[]", []),
    "array": ("[1, 2]", [1, 2]),
    "number": ("3.5", 3.5),
    "text": ('"x"', "x"),
    "package-list": (json.dumps(PACKAGES), PACKAGES),
}


@pytest.mark.parametrize("stored, expected", LIST_VALUES.values(), ids=LIST_VALUES.keys())
def test_the_list_key_reads_back_as_decoded(premium, stored, expected):
    def setup(side):
        if stored is not ABSENT:
            premium.put_list(stored)

    seen = premium.same(lambda side: side.pp._get_cached(ORG), setup)
    assert seen["outcome"] == ("ok", expected) and type(seen["outcome"][1]) is type(expected)
    assert seen["logs"] == [] and seen["requests"] == []


@pytest.mark.parametrize("stored", ["", "nope", "null", "false", "0", "{}", "[]"])
def test_a_false_stored_value_counts_as_nothing_stored(premium, subs, stored):
    premium.central.answer_json({"packages_version": "v2", "packages": ["a"]})

    def setup(side):
        premium.put_list(stored)
        premium.put_meta(age=0)  # fresh, but never asked for

    seen = premium.same(lambda side: side.pp.generate_hex(ORG, subs(("premium", "a"))), setup)
    assert seen["outcome"] == ("ok", ("1", "v2")) and len(seen["requests"]) == 1


class RawStore:
    """A client whose `get` answers one given value."""

    def __init__(self, raw):
        self.raw = raw

    def get(self, key):
        return self.raw


class Falsy:
    def __bool__(self):
        raise RuntimeError("no truth")


RAW_VALUES = {
    # raw value: (what _get_cached gives, what _should_refresh gives)
    "bytes": (b'{"version": 1}', {"version": 1}, True),
    "bytearray": (bytearray(b"[3]"), [3], AttributeError),
    "int": (5, None, True),  # json.loads refuses it with TypeError
    "object": (object(), None, True),
    "bad-utf8": (b'"\xff"', UnicodeDecodeError, UnicodeDecodeError),
    "truth-test-raises": (Falsy(), RuntimeError, RuntimeError),
}


@pytest.mark.parametrize("raw, cached, due", RAW_VALUES.values(), ids=RAW_VALUES.keys())
def test_raw_client_answers_as_in_python(premium, monkeypatch, raw, cached, due):
    monkeypatch.setattr("vexa.qor.aaa.broker.Broker.L8", RawStore(raw))
    for method, expected in (("_get_cached", cached), ("_should_refresh", due)):
        seen = premium.compare(lambda side: getattr(side.pp, method)(ORG))
        if isinstance(expected, type) and issubclass(expected, Exception):
            assert seen[:2] == ("raise", expected), method
        else:
            assert seen == ("ok", expected), method


NOW = 1_700_000_000
META = {
    "absent": (ABSENT, ("ok", True)),
    "empty-text": ("", ("ok", True)),
    "not-json": ("{meta", ("ok", True)),
    "just-fetched": ({"last_fetch": NOW}, ("ok", False)),
    "exactly-a-week": ({"last_fetch": NOW - WEEK}, ("ok", False)),
    "a-week-and-a-second": ({"last_fetch": NOW - WEEK - 1}, ("ok", True)),
    "half-a-second-short": ({"last_fetch": NOW - WEEK + 0.5}, ("ok", False)),
    "half-a-second-over": ({"last_fetch": NOW - WEEK - 0.5}, ("ok", True)),
    "in-the-future": ({"last_fetch": NOW + DAY}, ("ok", False)),
    "no-last-fetch": ({"package_count": 3}, ("ok", True)),
    "last-fetch-true": ({"last_fetch": True}, ("ok", True)),
    "array": ("[1]", ("raise", AttributeError, "'list' object has no attribute 'get'")),
    "text": ('"x"', ("raise", AttributeError, "'str' object has no attribute 'get'")),
    "null": ("null", ("raise", AttributeError, "'NoneType' object has no attribute 'get'")),
    "number": ("7", ("raise", AttributeError, "'int' object has no attribute 'get'")),
    "last-fetch-text": ({"last_fetch": "x"}, ("raise", TypeError, "unsupported operand type(s) for -: 'int' and 'str'")),
    "last-fetch-null": (
        {"last_fetch": None}, ("raise", TypeError, "unsupported operand type(s) for -: 'int' and 'NoneType'")),
}


@pytest.mark.parametrize("meta, expected", META.values(), ids=META.keys())
def test_the_refresh_decision(premium, meta, expected):
    premium.clock.now = NOW + 0.75  # the fraction is dropped before the subtraction

    def setup(side):
        if meta is not ABSENT:
            premium.put_meta(raw=meta if isinstance(meta, str) else json.dumps(meta))

    seen = premium.same(lambda side: side.pp._should_refresh(ORG), setup)
    assert seen["outcome"] == expected
    if expected[0] == "ok":
        assert type(seen["outcome"][1]) is bool


def test_the_refresh_interval_is_strictly_exceeded_on_the_real_clock(premium, monkeypatch):
    for side in premium.sides:
        monkeypatch.setattr(side.module, "time", time)
    premium.put_meta(raw=json.dumps({"last_fetch": int(time.time()) - WEEK + 60}))
    assert [side.pp._should_refresh(ORG) for side in premium.sides] == [False, False]
    premium.put_meta(raw=json.dumps({"last_fetch": int(time.time()) - WEEK - 1}))
    assert [side.pp._should_refresh(ORG) for side in premium.sides] == [True, True]


SAVES = {
    "package-list": (
        {"version": "v1", "packages": [{"name": "a", "bit": 0}, {"name": "\u00e9t\u00e9", "bit": 1}]},
        '{"version": "v1", "packages": [{"name": "a", "bit": 0}, {"name": "\\u00e9t\\u00e9", "bit": 1}]}',
        '{"last_fetch": %d, "package_count": 2, "version": "v1"}',
    ),
    "nothing-in-it": ({}, "{}", '{"last_fetch": %d, "package_count": 0, "version": null}'),
    "version-none": (
        {"version": None, "packages": []},
        '{"version": null, "packages": []}',
        '{"last_fetch": %d, "package_count": 0, "version": null}',
    ),
    "odd-members": (
        {"packages": "abc", "version": [1, {"k": 2}], "extra": 1.5},
        '{"packages": "abc", "version": [1, {"k": 2}], "extra": 1.5}',
        '{"last_fetch": %d, "package_count": 3, "version": [1, {"k": 2}]}',
    ),
}


@pytest.mark.parametrize("data, list_text, meta_text", SAVES.values(), ids=SAVES.keys())
def test_the_texts_written_and_their_expiry(premium, data, list_text, meta_text):
    seen = premium.same(lambda side: side.pp._save_cache(ORG, data))
    assert seen["outcome"] == ("ok", None)
    assert seen["store"] == {LIST_KEY: (list_text, TTL), META_KEY: (meta_text % premium.now, TTL)}
    assert seen["logs"] == [] and seen["requests"] == []


def test_a_save_on_the_real_clock_expires_after_eight_days(premium, monkeypatch):
    for side in premium.sides:
        monkeypatch.setattr(side.module, "time", time)
        before = int(time.time())
        side.pp._save_cache(ORG, PACKAGES)
        after = int(time.time())
        meta = json.loads(premium.store.get(META_KEY))
        assert before <= meta["last_fetch"] <= after, side
        assert json.loads(premium.store.get(LIST_KEY)) == PACKAGES
        assert all(TTL - 5 <= premium.store.ttl(key) <= TTL for key in (LIST_KEY, META_KEY)), side
        premium.store.flushall()


SAVE_FAILURES = {
    "not-a-mapping": (["a"], AttributeError, "'list' object has no attribute 'get'"),
    "packages-without-length": ({"packages": 5}, TypeError, "object of type 'int' has no len()"),
    "not-serialisable": ({"version": {1, 2}}, TypeError, "Object of type set is not JSON serializable"),
}


@pytest.mark.parametrize("data, kind, text", SAVE_FAILURES.values(), ids=SAVE_FAILURES.keys())
def test_a_failing_save_executes_no_batch(premium, data, kind, text):
    seen = premium.same(lambda side: side.pp._save_cache(ORG, data))
    assert seen["outcome"] == ("raise", kind, text) and seen["store"] == {}


class Formatted:
    def __format__(self, spec):
        return f"fmt[{spec}]"


ORGANIZATIONS = [(5, "5:"), ("", ":"), ("a:b", "a:b:"), (Formatted(), "fmt[]:"), ("ü.example", "ü.example:"),
                 ("€.example", "€.example:"), ("📦.example", "📦.example:")]


@pytest.mark.parametrize("organization, prefix", ORGANIZATIONS)
def test_keys_are_the_formatted_organization_and_the_key_name(premium, organization, prefix):
    def scenario(side):
        side.pp._save_cache(organization, PACKAGES)
        cached = side.pp._get_cached(organization)
        due = side.pp._should_refresh(organization)
        side.pp.notify_new_package(organization)
        return cached, due, side.pp._should_refresh(organization)

    seen = premium.same(scenario)
    assert seen["outcome"] == ("ok", (PACKAGES, False, True))
    assert list(seen["store"]) == [prefix + "premium_packages_list"]


def test_notify_on_an_organization_without_keys_raises_nothing(premium):
    seen = premium.same(lambda side: side.pp.notify_new_package("nobody.example"))
    assert seen["outcome"] == ("ok", None) and seen["store"] == {}


def test_after_notify_the_stored_list_is_served_while_the_central_server_fails(premium, subs):
    premium.central.answer(500, b"down")

    def setup(side):
        premium.put_list(PACKAGES)
        premium.put_meta(age=0, version="v1", package_count=2)
        premium.store.expire(LIST_KEY, 1000)

    def scenario(side):
        side.pp.notify_new_package(ORG)
        user = subs(("premium", "b"))
        return side.pp.generate_hex(ORG, user), side.pp.generate_hex(ORG, user)

    seen = premium.same(scenario, setup)
    assert seen["outcome"] == ("ok", (("2", "v1"), ("2", "v1")))
    assert seen["store"] == {LIST_KEY: (json.dumps(PACKAGES), 1000)}  # untouched, meta stays gone
    assert len(seen["requests"]) == 2 and [level for level, _, _ in seen["logs"]] == ["ERROR", "ERROR"]


def test_module_globals_are_read_at_each_call(premium, monkeypatch):
    for side in premium.sides:
        for name, value in [("CACHE_KEY", "list2"), ("META_KEY", "meta2"), ("CACHE_TTL", 100), ("REFRESH_INTERVAL", 10)]:
            monkeypatch.setattr(side.module, name, value)

    def scenario(side):
        side.pp._save_cache(ORG, PACKAGES)
        fresh_after_save = side.pp._should_refresh(ORG)
        premium.put_meta(age=10, org=ORG)  # under the old meta key name: not read any more
        premium.store.set(f"{ORG}:meta2", json.dumps({"last_fetch": premium.now - 11}))
        due = side.pp._should_refresh(ORG)
        side.pp.notify_new_package(ORG)
        return side.pp._get_cached(ORG), fresh_after_save, due

    seen = premium.same(scenario)
    assert seen["outcome"] == ("ok", (PACKAGES, False, True))
    assert seen["store"] == {f"{ORG}:list2": (json.dumps(PACKAGES), 100), META_KEY: (seen["store"][META_KEY][0], TTL)}


@pytest.mark.parametrize("key_name", ["списък", "列表", "📦"])
def test_a_key_name_wider_than_the_organization(premium, monkeypatch, key_name):
    for side in premium.sides:
        monkeypatch.setattr(side.module, "CACHE_KEY", key_name)
    seen = premium.same(lambda side: (side.pp._save_cache(ORG, PACKAGES), side.pp._get_cached(ORG)))
    assert seen["outcome"] == ("ok", (None, PACKAGES)) and f"{ORG}:{key_name}" in seen["store"]


class SteppingStore(MemoryStore):
    """A store whose get() first runs `step`, as code that the read of a key may run."""

    step = None

    def get(self, key):
        self.step()
        return super().get(key)


def test_a_global_rebound_while_a_call_runs_is_read_anew(premium, monkeypatch):
    # _should_refresh reads META_KEY, asks the store, and only then reads int and
    # REFRESH_INTERVAL: what the store's get() rebinds there is what the same call reads.
    def steps(module):
        yield lambda: None
        yield lambda: monkeypatch.setattr(module, "REFRESH_INTERVAL", 10)
        yield lambda: monkeypatch.setattr(module, "int", lambda value: 0, raising=False)
        yield lambda: monkeypatch.delattr(module, "int")
        yield lambda: monkeypatch.setattr(module, "REFRESH_INTERVAL", WEEK)

    seen = []
    for side in premium.sides:
        store = SteppingStore()
        store.step = lambda: None
        store.set(META_KEY, json.dumps({"last_fetch": premium.now - 100}))
        monkeypatch.setattr(side.module, "Broker", types.SimpleNamespace(L8=store))
        answers = []
        for step in steps(side.module):
            store.step = step
            answers.append(side.pp._should_refresh(ORG))
        seen.append(answers)
    assert seen[0] == seen[1] == [False, True, False, True, False]


def test_the_broker_is_looked_up_at_each_call(premium, monkeypatch):
    for side in premium.sides:
        memory = MemoryStore()
        monkeypatch.setattr(side.module, "Broker", types.SimpleNamespace(L8=memory))
        side.pp._save_cache(ORG, PACKAGES)
        assert json.loads(memory.get(LIST_KEY)) == PACKAGES and side.pp._get_cached(ORG) == PACKAGES
        side.pp.notify_new_package(ORG)
        assert memory.get(META_KEY) is None
    assert premium.contents() == {}


MISSING_GLOBALS = {
    "json": lambda side: side.pp._get_cached(ORG),
    "time": lambda side: side.pp._save_cache(ORG, PACKAGES),
    "Broker": lambda side: side.pp.notify_new_package(ORG),
    "CACHE_KEY": lambda side: side.pp._get_cached(ORG),
    "META_KEY": lambda side: side.pp._should_refresh(ORG),
    "CACHE_TTL": lambda side: side.pp._save_cache(ORG, PACKAGES),
    "REFRESH_INTERVAL": lambda side: side.pp._should_refresh(ORG),
    "requests": lambda side: side.module.PremiumPackages("u"),
}


@pytest.mark.parametrize("name, call", MISSING_GLOBALS.items(), ids=MISSING_GLOBALS.keys())
def test_a_deleted_global_is_missed_at_its_next_use(premium, monkeypatch, name, call):
    def setup(side):
        premium.put_list(PACKAGES)
        premium.put_meta(age=0)

    for side in premium.sides:
        monkeypatch.delattr(side.module, name)
    seen = premium.same(call, setup)
    assert seen["outcome"] == ("raise", NameError, f"name '{name}' is not defined")
