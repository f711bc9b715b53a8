"""Retrieval and bitmask: the worked hexadecimal table, _build_bitmask on odd input, and the
paths of generate_hex through the store and the central server, with their log records;
every case native against Python."""

import json
import os
import sys
import types

import pytest
import redis
import requests

ORG = "acme.example"
LIST_KEY = "acme.example:premium_packages_list"
META_KEY = "acme.example:premium_packages_meta"
WEEK = 7 * 86400
TTL = 8 * 86400
STARS = "*" * 32
FETCH_FAILURE = f"\n{STARS}\n[PREMIUM_BITMASK] Failed to fetch premium list from Central, organization=%s\n{STARS}"
INVALID_LIST = f"\n{STARS}\n[PREMIUM_BITMASK] Invalid premium list from Central, organization=%s\n{STARS}"
UPDATED = "Premium list updated, organization=%s version=%s packages=%d"


def entries(*names):
    return [{"name": name, "bit": bit} for bit, name in enumerate(names)]


def test_log_texts_have_their_lengths():
    assert (len(FETCH_FAILURE), len(INVALID_LIST)) == (143, 135)


WORKED = {
    "none": ((), None),
    "0": ((0,), "1"),
    "3": ((3,), "8"),
    "0-3": ((0, 3), "9"),
    "1-3": ((1, 3), "A"),
    "4": ((4,), "10"),
    "0-to-7": (tuple(range(8)), "FF"),
    "8": ((8,), "100"),
    "0-4-8": ((0, 4, 8), "111"),
    "63": ((63,), "8" + "0" * 15),
    "64": ((64,), "1" + "0" * 16),
    "0-64": ((0, 64), "1" + "0" * 15 + "1"),
    "99": ((99,), "8" + "0" * 24),
    "1023-1024": ((1023, 1024), "18" + "0" * 255),
    "1000": ((1000,), "1" + "0" * 250),
    "5000": ((5000,), "1" + "0" * 1250),
    "0-5000": ((0, 5000), "1" + "0" * 1249 + "1"),
}


@pytest.mark.parametrize("bits, text", WORKED.values(), ids=WORKED.keys())
def test_worked_bitmasks(premium, subs, bits, text):
    names = [f"p{bit}" for bit in range(max(bits, default=0) + 1)]

    def setup(side):
        premium.put_list({"version": "v9", "packages": entries(*names)})
        premium.put_meta(age=0)

    user = subs(*[("premium", f"p{bit}") for bit in bits], ("premium", "not-a-package"), ("basic", "p0"))
    seen = premium.same(lambda side: side.pp.generate_hex(ORG, user), setup)
    assert seen["outcome"] == ("ok", (None, None) if text is None else (text, "v9"))
    assert seen["requests"] == [] and seen["logs"] == []


class Hexy(int):
    """An int with a format of its own."""

    def __format__(self, spec):
        return f"hexy[{spec}]"


MASKS = {
    "minus-one": -1,
    "negative": -255,
    "most-negative-word": -(2**63),
    "largest-word": 2**63 - 1,
    "past-a-signed-word": 2**63,
    "full-word": 2**64 - 1,
    "negative-past-a-word": -(2**64) - 1,
    "true": True,
    "int-subclass": Hexy(255),
}


@pytest.mark.parametrize("mask", MASKS.values(), ids=MASKS.keys())
def test_any_bitmask_is_written_as_format_writes_it(premium, subs, mask):
    # A subclass's _build_bitmask may answer any number, and format(bitmask, "X") writes it.
    def setup(side):
        premium.put_list({"version": "v9", "packages": entries("a")})
        premium.put_meta(age=0)

    def call(side):
        class Custom(side.module.PremiumPackages):
            _build_bitmask = staticmethod(lambda user_pkg_names, packages: mask)

        return Custom(premium.central.url).generate_hex(ORG, subs(("premium", "a")))

    seen = premium.same(call, setup)
    assert seen["outcome"] == ("ok", (format(mask, "X"), "v9"))


class Key:
    """A name that equals and hashes as 1."""

    def __eq__(self, other):
        return other == 1

    def __hash__(self):
        return hash(1)


def package(name, bit):
    return {"name": name, "bit": bit}


LIMIT = 1 << 24  # the last bit the native code keeps in machine words is LIMIT - 1
BUILD = {
    # factory of (user_pkg_names, packages): expected
    "bit-true": (lambda: ({"a"}, [package("a", True)]), 2),
    "bit-false": (lambda: ({"a"}, [package("a", False)]), 1),
    "same-bit-twice": (lambda: ({"a", "b"}, [package("a", 3), package("b", 3)]), 8),
    "duplicate-name": (lambda: ({"a"}, [package("a", 0), package("b", 1), package("a", 5)]), 33),
    "names-are-exact": (lambda: ({"A", "a "}, [package("a", 0)]), 0),
    "true-matches-1": (lambda: ({1}, [package(True, 2), package(Key(), 4)]), 20),
    "names-as-list": (lambda: (["a", ["u"]], [package(["u"], 1)]), 2),
    "names-as-dict": (lambda: ({"a": None}, [package("a", 1)]), 2),
    "packages-generator": (lambda: ({"a"}, (package(n, b) for b, n in enumerate("bab"))), 2),
    "entries-any-mapping": (lambda: ({"a"}, [types.MappingProxyType(package("a", 2))]), 4),
    "limit-edges": (lambda: ({"a"}, [package("a", LIMIT - 1), package("a", LIMIT), package("a", 0)]),
                    (1 << LIMIT - 1) | (1 << LIMIT) | 1),
    "past-the-limit-between": (lambda: ({"a"}, [package("a", 3), package("a", LIMIT + 7), package("a", 5)]),
                               (1 << LIMIT + 7) | 40),
    "bit-missing-not-matching": (lambda: ({"a"}, [{"name": "b"}, package("a", 0)]), 1),
    "bit-missing-matching": (lambda: ({"a"}, [{"name": "a"}]), ("raise", KeyError, "'bit'")),
    "name-missing": (lambda: ({"a"}, [{"bit": 0}]), ("raise", KeyError, "'name'")),
    "negative-bit": (lambda: ({"a"}, [package("a", 2), package("a", -1)]),
                     ("raise", ValueError, "negative shift count")),
    "float-bit": (lambda: ({"a"}, [package("a", 1.0)]),
                  ("raise", TypeError, "unsupported operand type(s) for <<: 'int' and 'float'")),
    "text-bit": (lambda: ({"a"}, [package("a", "1")]),
                 ("raise", TypeError, "unsupported operand type(s) for <<: 'int' and 'str'")),
    "none-bit": (lambda: ({"a"}, [package("a", None)]),
                 ("raise", TypeError, "unsupported operand type(s) for <<: 'int' and 'NoneType'")),
    "bit-past-any-memory": (lambda: ({"a"}, [package("a", 0), package("a", 2**70)]),
                            ("raise", OverflowError, "too many digits in integer")),
    "unhashable-name": (lambda: ({"a"}, [package(["a"], 0)]), ("raise", TypeError, "unhashable type: 'list'")),
    "packages-none": (lambda: ({"a"}, None), ("raise", TypeError, "'NoneType' object is not iterable")),
    "entry-number": (lambda: ({"a"}, [5]), ("raise", TypeError, "'int' object is not subscriptable")),
    "names-not-a-container": (lambda: (5, [package("a", 0)]),
                              ("raise", TypeError, "argument of type 'int' is not iterable")),
}


@pytest.mark.parametrize("make, expected", BUILD.values(), ids=BUILD.keys())
def test_build_bitmask_on_odd_input(premium, make, expected):
    seen = premium.compare(lambda side: side.module.PremiumPackages._build_bitmask(*make()))
    assert seen == (expected if isinstance(expected, tuple) else ("ok", expected))
    if seen[0] == "ok":
        assert type(seen[1]) is int


def huge_shift_is_safe():
    """1 << 2**40 asks for 128 GiB: let it fail only where that cannot be granted."""
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    sanitized = "asan" in os.environ.get("LD_PRELOAD", "") or "ASAN_OPTIONS" in os.environ
    return memory < 2**36 and not sanitized


@pytest.mark.skipif(not huge_shift_is_safe(), reason="the allocation might be granted here")
def test_a_bit_too_large_for_memory_fails_as_in_python(premium):
    seen = premium.compare(lambda side: side.module.PremiumPackages._build_bitmask({"a"}, [package("a", 2**40)]))
    assert seen[:2] == ("raise", MemoryError)


class Traced:
    """What a custom shift gives: records every `|` it takes part in."""

    def __init__(self, value, trace):
        self.value, self.trace = value, trace

    def __or__(self, other):
        self.trace.append(("or", other))
        return Traced(self.value | other, self.trace)

    def __ror__(self, other):
        self.trace.append(("ror", other))
        return Traced(self.value | other, self.trace)


class TracedInt(int):
    """An int whose `|` is recorded."""

    trace = None

    def __or__(self, other):
        self.trace.append(("or", other))
        result = TracedInt(int(self) | other)
        result.trace = self.trace
        return result

    __ror__ = __or__


def shifting(kind, trace):
    class Bit(int):
        def __rlshift__(self, other):
            trace.append(("rlshift", other, int(self)))
            if kind is Traced:
                return Traced(other << int(self), trace)
            result = TracedInt(other << int(self))
            result.trace = trace
            return result

    return Bit


@pytest.mark.parametrize("kind", [Traced, TracedInt], ids=["object", "int-subclass"])
def test_a_bit_with_its_own_shift_sees_every_later_step(premium, kind):
    """Once the mask is no plain int, each later bit is or-ed into it one at a time."""
    outcomes = []
    for side in premium.sides:
        trace = []
        bit = shifting(kind, trace)
        packages = [package("a", 2), package("a", bit(3)), package("a", 0), package("x", 9), package("a", 1)]
        mask = side.module.PremiumPackages._build_bitmask({"a"}, packages)
        outcomes.append((type(mask).__name__, int(mask.value if kind is Traced else mask), trace))
    first_or = "ror" if kind is Traced else "or"  # an int subclass's own __ror__ goes first
    assert outcomes[1] == (kind.__name__, 15, [("rlshift", 1, 3), (first_or, 4), ("or", 1), ("or", 2)])
    assert outcomes[0] == outcomes[1]


PACKAGES = {"version": "v1", "packages": entries("sport", "cinema", "kids")}
FRESH = {"packages_version": "v2", "packages": ["kids", "sport", "news"]}
SPORT_KIDS = (("premium", "sport"), ("premium", "kids"))
STATES = {
    "absent": (None, None),
    "fresh": (PACKAGES, 0),
    "fresh-at-the-week": (PACKAGES, WEEK),
    "due": (PACKAGES, WEEK + 1),
    "notified": (PACKAGES, None),
    "fresh-version-none": ({"version": None, "packages": entries("sport")}, 0),
    "fresh-duplicates": ({"version": "d", "packages": [package("a", 0), package("b", 1), package("a", 5)]}, 0),
    "fresh-no-version": ({"packages": entries("sport")}, 0),
    "fresh-no-packages": ({"version": "v"}, 0),
    "fresh-array": ([1], 0),
    "fresh-number": (5, 0),
    "fresh-text": ('"x"', 0),
}
OK, DOWN, INVALID = (200, FRESH), (500, b"down"), (200, {"packages_version": "v3", "packages": ["kids", 5]})
TEXT_PACKAGES = (200, {"packages_version": "v3", "packages": "sport kids"})
OBJECT_PACKAGES = (200, {"packages_version": "v3", "packages": {"sport": 0, "kids": 1}})
PATHS = {
    # state, central answer, subscriptions: outcome, log, number of central requests
    "fresh": ("fresh", DOWN, SPORT_KIDS, ("ok", ("5", "v1")), None, 0),
    "fresh-at-the-week": ("fresh-at-the-week", DOWN, SPORT_KIDS, ("ok", ("5", "v1")), None, 0),
    "due": ("due", OK, SPORT_KIDS, ("ok", ("3", "v2")), "updated", 1),
    "absent": ("absent", OK, SPORT_KIDS, ("ok", ("3", "v2")), "updated", 1),
    "notified": ("notified", OK, SPORT_KIDS, ("ok", ("3", "v2")), "updated", 1),
    "due-central-down": ("due", DOWN, SPORT_KIDS, ("ok", ("5", "v1")), "fetch", 1),
    "absent-central-down": ("absent", DOWN, SPORT_KIDS, ("ok", (None, None)), "fetch", 1),
    "notified-central-not-json": ("notified", (200, b"<html>"), SPORT_KIDS, ("ok", ("5", "v1")), "fetch", 1),
    "due-invalid-list": ("due", INVALID, SPORT_KIDS, ("ok", ("5", "v1")), "invalid", 1),
    "absent-invalid-list": ("absent", INVALID, SPORT_KIDS, ("ok", (None, None)), "invalid", 1),
    # "packages" as a text or an object is a broken answer: the stored list stays in use
    "due-packages-text": ("due", TEXT_PACKAGES, SPORT_KIDS, ("ok", ("5", "v1")), "fetch", 1),
    "due-packages-object": ("due", OBJECT_PACKAGES, SPORT_KIDS, ("ok", ("5", "v1")), "fetch", 1),
    "absent-packages-text": ("absent", TEXT_PACKAGES, SPORT_KIDS, ("ok", (None, None)), "fetch", 1),
    "names-match-nothing": ("fresh", DOWN, (("premium", "news"), ("premium", "SPORT")), ("ok", (None, None)), None, 0),
    "fresh-list-used-not-fetched": ("fresh", OK, (("premium", "news"),), ("ok", (None, None)), None, 0),
    "refreshed-list-used": ("due", OK, (("premium", "news"),), ("ok", ("4", "v2")), "updated", 1),
    "version-none": ("fresh-version-none", DOWN, (("premium", "sport"),), ("ok", ("1", None)), None, 0),
    "duplicates": ("fresh-duplicates", DOWN, (("premium", "a"), ("premium", "a")), ("ok", ("21", "d")), None, 0),
    "premium-among-others": ("fresh", DOWN, (("basic", "sport"), ("premium", "kids"), ("Premium", "cinema")),
                             ("ok", ("4", "v1")), None, 0),
    "stored-without-version": ("fresh-no-version", DOWN, (("premium", "sport"),), ("raise", KeyError, "'version'"),
                               None, 0),
    "stored-without-packages": ("fresh-no-packages", DOWN, (("premium", "sport"),),
                                ("raise", KeyError, "'packages'"), None, 0),
    "stored-array": ("fresh-array", DOWN, (("premium", "sport"),),
                     ("raise", TypeError, "list indices must be integers or slices, not str"), None, 0),
    "stored-number": ("fresh-number", DOWN, (("premium", "sport"),),
                      ("raise", TypeError, "'int' object is not subscriptable"), None, 0),
    "stored-text": ("fresh-text", DOWN, (("premium", "sport"),),
                    ("raise", TypeError, "string indices must be integers, not 'str'"), None, 0),
    "unhashable-name-after-retrieval": ("absent", OK, (("premium", ["sport"]),),
                                        ("raise", TypeError, "unhashable type: 'list'"), "updated", 1),
}


def put_state(premium, state):
    stored, age = STATES[state]
    if stored is not None:
        premium.put_list(stored)
    if age is not None:
        premium.put_meta(age=age, version="v1", package_count=3)


@pytest.mark.parametrize("state, answer, pairs, expected, log, calls", PATHS.values(), ids=PATHS.keys())
def test_generate_hex_paths(premium, subs, state, answer, pairs, expected, log, calls):
    status, body = answer
    premium.central.answer(status, body if isinstance(body, bytes) else json.dumps(body).encode())
    before = {}

    def setup(side):
        put_state(premium, state)
        before[side.name] = premium.contents()

    seen = premium.same(lambda side: side.pp.generate_hex(ORG, subs(*pairs)), setup)
    assert seen["outcome"] == expected
    assert len(seen["requests"]) == calls
    if log is None:
        assert seen["logs"] == [] and seen["store"] == before["native"]
    elif log == "updated":
        answer_list = {"version": body["packages_version"], "packages": entries(*body["packages"])}
        assert seen["logs"] == [("INFO", UPDATED, (ORG, answer_list["version"], len(answer_list["packages"])))]
        meta = {"last_fetch": premium.now, "package_count": len(answer_list["packages"]),
                "version": answer_list["version"]}
        assert seen["store"] == {LIST_KEY: (json.dumps(answer_list), TTL), META_KEY: (json.dumps(meta), TTL)}
    else:
        assert seen["logs"] == [("ERROR", FETCH_FAILURE if log == "fetch" else INVALID_LIST, (ORG,))]
        assert seen["store"] == before["native"]


class Untouchable:
    """A key-value client that fails the test on any use."""

    def __getattr__(self, name):
        raise AssertionError(f"the store was used: {name}")


class Premiumish(str):
    pass


@pytest.mark.parametrize(
    "pairs",
    [(), (("Premium", "sport"),), (("PREMIUM", "sport"), ("premium ", "sport"), (None, "sport"), (1, "sport"),
                                   (["premium"], "sport"), (b"premium", "sport"))],
    ids=["none", "capitalised", "others"],
)
def test_without_a_premium_subscription_nothing_outside_is_asked(premium, subs, monkeypatch, pairs):
    monkeypatch.setattr("vexa.qor.aaa.broker.Broker.L8", Untouchable())
    seen = premium.compare(lambda side: side.pp.generate_hex(ORG, iter(subs(*pairs))))
    assert seen == ("ok", (None, None))
    assert premium.central.requests == [] and premium.records() == []
    # a text subclass that equals "premium" counts
    seen = premium.compare(lambda side: side.pp.generate_hex(ORG, subs((Premiumish("premium"), "sport"))))
    assert seen[:2] == ("raise", AssertionError)


BAD_SUBSCRIPTIONS = {
    "not-iterable": (lambda subs: 5, ("raise", TypeError, "'int' object is not iterable"), 0),
    "no-type": (lambda subs: [object()], ("raise", AttributeError, "'object' object has no attribute 'type'"), 0),
    "premium-without-name": (lambda subs: [types.SimpleNamespace(type="premium")],
                             ("raise", AttributeError, "'types.SimpleNamespace' object has no attribute 'name'"), 1),
}


@pytest.mark.parametrize("make, expected, calls", BAD_SUBSCRIPTIONS.values(), ids=BAD_SUBSCRIPTIONS.keys())
def test_bad_subscriptions_raise_as_in_python(premium, subs, make, expected, calls):
    premium.central.answer_json(FRESH)
    seen = premium.same(lambda side: side.pp.generate_hex(ORG, make(subs)))
    assert seen["outcome"] == expected and len(seen["requests"]) == calls


class FailingStore:
    """Reads from the real Redis unless told to fail; batches may fail on execute."""

    def __init__(self, store, fail_reads=False):
        self.store, self.fail_reads = store, fail_reads

    def get(self, key):
        if self.fail_reads:
            raise redis.ConnectionError("store down")
        return self.store.get(key)

    def pipeline(self):
        return types.SimpleNamespace(set=lambda key, value, ex=None: None, execute=self.execute)

    def execute(self):
        raise redis.ConnectionError("store gone while writing")


@pytest.mark.parametrize("fail_reads", [True, False], ids=["first-read", "save"])
def test_a_failing_store_reaches_the_caller(premium, subs, monkeypatch, fail_reads):
    premium.central.answer_json(FRESH)
    monkeypatch.setattr("vexa.qor.aaa.broker.Broker.L8", FailingStore(premium.store, fail_reads))
    seen = premium.same(lambda side: side.pp.generate_hex(ORG, subs(*SPORT_KIDS)))
    assert seen["outcome"][:2] == ("raise", redis.ConnectionError)
    assert seen["logs"] == [] and seen["store"] == {}
    assert len(seen["requests"]) == (0 if fail_reads else 1)


class Interrupting:
    def get(self, *args, **kwargs):
        raise KeyboardInterrupt


def test_an_interrupt_during_the_fetch_passes_through(premium, subs):
    for side in premium.sides:
        side.pp._session = Interrupting()
        with pytest.raises(KeyboardInterrupt):
            side.pp.generate_hex(ORG, subs(*SPORT_KIDS))
    assert premium.records() == [] and premium.contents() == {}


class RecordingLogging:
    """Stands in for the module global `logging`; `error` may raise."""

    def __init__(self, fail=False):
        self.calls, self.fail = [], fail

    def error(self, *args):
        self.calls.append(("error", args, type(sys.exception())))
        if self.fail:
            raise RuntimeError("log full")

    def info(self, *args):
        self.calls.append(("info", args, type(sys.exception())))


@pytest.mark.parametrize("answer, fail", [(DOWN, False), (DOWN, True), (INVALID, False), (INVALID, True), (OK, False)],
                         ids=["fetch", "fetch-log-fails", "invalid", "invalid-log-fails", "updated"])
def test_log_calls_and_the_exception_being_handled(premium, subs, monkeypatch, answer, fail):
    status, body = answer
    premium.central.answer(status, body if isinstance(body, bytes) else json.dumps(body).encode())
    seen = []
    for side in premium.sides:
        premium.store.flushall()
        fake = RecordingLogging(fail)
        monkeypatch.setattr(side.module, "logging", fake)
        try:
            result = side.pp.generate_hex(ORG, subs(*SPORT_KIDS))
        except RuntimeError as error:
            result = (type(error), str(error), type(error.__context__))
        seen.append((result, fake.calls))
    assert seen[0] == seen[1]
    assert seen[0][1][0][2] is (requests.HTTPError if answer is DOWN else type(None))
    if fail:
        assert seen[0][0] == (RuntimeError, "log full", requests.HTTPError if answer is DOWN else type(None))


def test_a_handled_fetch_failure_leaves_no_exception_behind(premium, subs):
    premium.central.answer(500, b"down")
    contexts = []
    for side in premium.sides:
        premium.store.flushall()
        put_state(premium, "due")
        assert side.pp.generate_hex(ORG, subs(("premium", "kids"))) == ("4", "v1")
        assert sys.exception() is None
        with pytest.raises(AttributeError) as caught:
            side.pp.generate_hex(ORG, [types.SimpleNamespace(type="premium")])
        contexts.append((caught.value.__context__, caught.value.__cause__))
    assert contexts == [(None, None), (None, None)]
