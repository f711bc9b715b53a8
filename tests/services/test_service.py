"""TethrasBroker and TethrasService: calls on broker and repository, then over the real host."""

import types

import pytest
from recording import Recorder

from vexa.qor.aaa.broker import BaseBroker
from vexa.qor.aaa.services import tethras_service as ts

USED = "Device is already being used."
R42 = ts.Tethras(acc_id=1, device_id=7, id=42)
R43 = ts.Tethras(acc_id=1, device_id=8, id=43)
UPDATED = ts.Tethras(acc_id=2, device_id=7, id=42)
CREATE = ts.TethrasCreate(acc_id=1, device_id=7)
LIST, CACHED, EMPTY = [R42, R43], [R43], []


def c(path, *args, **kwargs):
    return (path, args, kwargs)


# --- TethrasBroker


def test_broker_initialises_the_next_class_in_the_mro():
    calls = []

    class Between(BaseBroker):
        def __init__(self, *args, **kwargs):
            calls.append((args, kwargs))
            return "ignored"

    class Broker(ts.TethrasBroker, Between):
        pass

    domain = object()
    broker = Broker(domain)
    assert calls == [((domain, "tethras", ts.Tethras), {})]
    assert calls[0][0][0] is domain
    assert ts.TethrasBroker.__init__(broker, "d") is None


def test_broker_passes_the_record_class_bound_at_call_time(monkeypatch):
    calls = []
    monkeypatch.setattr(BaseBroker, "__init__", lambda *args, **kwargs: calls.append((args, kwargs)))
    monkeypatch.setattr(ts, "Tethras", "rebound")
    broker = ts.TethrasBroker("acme")
    assert calls == [((broker, "acme", "tethras", "rebound"), {})]


def test_broker_lets_the_base_error_through(monkeypatch):
    error = RuntimeError("base")

    def fail(*args):
        raise error

    monkeypatch.setattr(BaseBroker, "__init__", fail)
    with pytest.raises(RuntimeError) as caught:
        ts.TethrasBroker("acme")
    assert caught.value is error


def test_broker_over_the_host_base(sqlite_db, redis_client):
    broker = ts.TethrasBroker("acme")
    assert (broker.domain, broker.entity, broker.record_class) == ("acme", "tethras", ts.Tethras)
    broker.save_by_key("id_42", R42)
    assert broker.find_by_key("id_42") == R42 and ts.TethrasBroker("other").find_by_key("id_42") is None
    with pytest.raises(TypeError):
        ts.TethrasBroker(5)


# --- TethrasService against recording fakes


@pytest.fixture
def env():
    rec = Recorder()
    service = ts.TethrasService(rec.fake("broker"), rec.fake("repo"))
    return types.SimpleNamespace(rec=rec, service=service)


def run(env, setup, call):
    """Give each path its value (an exception instance is raised), then make the call."""
    env.rec.give(setup)
    return call(env.service)


# (operation, setup: what each call gives, expected log, expected result or (exception type, message))
UPKEEP = {
    "all-hit": (lambda s: s.all(), {"broker.get_all": CACHED}, [c("broker.get_all")], CACHED),
    "all-miss-none": (
        lambda s: s.all(),
        {"broker.get_all": None, "repo.all": LIST},
        [c("broker.get_all"), c("repo.all"), c("broker.save_all", LIST)],
        LIST,
    ),
    "all-miss-empty": (
        lambda s: s.all(),
        {"broker.get_all": [], "repo.all": EMPTY},
        [c("broker.get_all"), c("repo.all"), c("broker.save_all", EMPTY)],
        EMPTY,
    ),
    "get-hit": (lambda s: s.get(42), {"broker.find_by_key": R42}, [c("broker.find_by_key", "id_42")], R42),
    "get-miss": (
        lambda s: s.get(42),
        {"broker.find_by_key": None, "repo.find_by_id": R42},
        [c("broker.find_by_key", "id_42"), c("repo.find_by_id", id=42)],
        R42,
    ),
    "get-miss-false-cache": (
        lambda s: s.get(42),
        {"broker.find_by_key": "", "repo.find_by_id": R42},
        [c("broker.find_by_key", "id_42"), c("repo.find_by_id", id=42)],
        R42,
    ),
    "get-none": (
        lambda s: s.get(42),
        {"broker.find_by_key": None, "repo.find_by_id": 0},
        [c("broker.find_by_key", "id_42"), c("repo.find_by_id", id=42)],
        None,
    ),
    "create": (
        lambda s: s.create(CREATE),
        {"repo.find_by_device_id": None, "repo.save": R43},
        [c("repo.find_by_device_id", device_id=7), c("broker.clear_all"), c("repo.save", CREATE),
         c("broker.save_by_key", "id_43", R43)],
        R43,
    ),
    "create-false-existing": (
        lambda s: s.create(CREATE),
        {"repo.find_by_device_id": 0, "repo.save": R43},
        [c("repo.find_by_device_id", device_id=7), c("broker.clear_all"), c("repo.save", CREATE),
         c("broker.save_by_key", "id_43", R43)],
        R43,
    ),
    "create-used": (
        lambda s: s.create(CREATE),
        {"repo.find_by_device_id": R42},
        [c("repo.find_by_device_id", device_id=7)],
        (ValueError, USED),
    ),
    "update-own-device": (
        lambda s: s.update(42, CREATE),
        {"repo.find_by_device_id": R42, "repo.update": UPDATED},
        [c("repo.find_by_device_id", device_id=7), c("repo.update", 42, CREATE), c("broker.clear_all"),
         c("broker.save_by_key", "id_42", UPDATED)],
        UPDATED,
    ),
    "update-free-device": (
        lambda s: s.update(42, CREATE),
        {"repo.find_by_device_id": None, "repo.update": UPDATED},
        [c("repo.find_by_device_id", device_id=7), c("repo.update", 42, CREATE), c("broker.clear_all"),
         c("broker.save_by_key", "id_42", UPDATED)],
        UPDATED,
    ),
    "update-other-device": (
        lambda s: s.update(42, CREATE),
        {"repo.find_by_device_id": R43},
        [c("repo.find_by_device_id", device_id=7)],
        (ValueError, USED),
    ),
    "update-text-id": (
        lambda s: s.update("42", CREATE),
        {"repo.find_by_device_id": R42},
        [c("repo.find_by_device_id", device_id=7)],
        (ValueError, USED),
    ),
    "update-not-found": (
        lambda s: s.update(99, CREATE),
        {"repo.find_by_device_id": None, "repo.update": ValueError("Device not found")},
        [c("repo.find_by_device_id", device_id=7), c("repo.update", 99, CREATE)],
        (ValueError, "Device not found"),
    ),
    "delete": (
        lambda s: s.delete(42),
        {"repo.delete": R42, "repo.all": EMPTY},
        [c("repo.delete", 42), c("broker.clear_all"), c("repo.all"), c("broker.save_all", EMPTY),
         c("broker.delete_by_key", "id_42")],
        R42,
    ),
    "delete-missing": (lambda s: s.delete(42), {"repo.delete": None}, [c("repo.delete", 42)], None),
    "delete-false": (lambda s: s.delete(42), {"repo.delete": 0}, [c("repo.delete", 42)], None),
}


@pytest.mark.parametrize("name", UPKEEP)
def test_cache_upkeep(env, name):
    call, setup, log, expected = UPKEEP[name]
    if isinstance(expected, tuple):
        with pytest.raises(expected[0]) as caught:
            run(env, setup, call)
        assert type(caught.value) is expected[0] and caught.value.args == (expected[1],)
    else:
        assert run(env, setup, call) is expected
    assert env.rec.log == log


SUCCESSES = ["all-miss-none", "get-miss", "create", "update-own-device", "delete"]
STEPS = [pytest.param(name, i, id=f"{name}-{i}") for name in SUCCESSES for i in range(len(UPKEEP[name][2]))]


@pytest.mark.parametrize("name, index", STEPS)
def test_nothing_is_caught_or_undone(env, name, index):
    call, setup, log, _ = UPKEEP[name]
    error = LookupError(f"step {index}")
    env.rec.set(log[index][0], raises=error)
    with pytest.raises(LookupError) as caught:
        run(env, {p: v for p, v in setup.items() if p != log[index][0]}, call)
    assert caught.value is error
    assert env.rec.log == log[: index + 1]


def test_a_record_without_device_id_fails_before_any_call(env):
    with pytest.raises(AttributeError):
        env.service.create(object())
    assert env.rec.log == []


def test_attributes_are_read_anew_at_each_use(env):
    other = env.rec.fake("other")
    env.rec.set("repo.delete", call=lambda id: setattr(env.service, "tethras_broker", other) or R42)
    env.service.delete(42)
    assert env.rec.paths() == ["repo.delete", "other.clear_all", "repo.all", "other.save_all", "other.delete_by_key"]


# --- record cache keys


class Formatted:
    def __init__(self):
        self.specs = []

    def __format__(self, spec):
        self.specs.append(spec)
        return "<formatted>"

    def __str__(self):
        return "<str>"


class Digits(int):
    def __str__(self):
        return "digits"


@pytest.mark.parametrize(
    "ident",
    [42, -1, 0, 2**30 - 1, -(2**30 - 1), 2**30, -(2**30), 10**30, "42", "abc", "", True, 4.5, Digits(3),
     Formatted()],
    ids=["42", "-1", "0", "one-digit-max", "one-digit-min", "two-digits", "two-digits-negative", "big", "text-42",
         "abc", "empty", "True", "4.5", "int-subclass", "formatted"],
)
@pytest.mark.parametrize("name", ["get", "update", "delete", "create"])
def test_record_cache_key(env, name, ident):
    key = "id_" + format(ident, "")
    if isinstance(ident, Formatted):
        assert key == "id_<formatted>"
        ident.specs.clear()
    env.rec.set("broker.find_by_key", None)
    env.rec.set("repo.find_by_device_id", None)
    env.rec.set("repo.save", types.SimpleNamespace(id=ident))
    env.rec.set("repo.delete", R42)
    call = {"get": lambda s: s.get(ident), "update": lambda s: s.update(ident, CREATE),
            "delete": lambda s: s.delete(ident), "create": lambda s: s.create(CREATE)}[name]
    call(env.service)
    keyed = [e for e in env.rec.log if e[0] in ("broker.find_by_key", "broker.save_by_key", "broker.delete_by_key")]
    assert [e[1][0] for e in keyed] == [key]
    assert type(keyed[0][1][0]) is str
    if isinstance(ident, Formatted):
        assert ident.specs == [""]
    arguments = [a for e in env.rec.log if e[0].startswith("repo.") for a in (*e[1], *e[2].values())]
    if name != "create":
        assert any(a is ident for a in arguments)  # the id reaches the repository unconverted


# --- the device rule: existing.id != id, truth-tested


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


class Ne:
    def __init__(self, answer):
        self.answer = answer

    def __ne__(self, other):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


class LouderNe(Ne):
    def __ne__(self, other):
        return not super().__ne__(other)


@pytest.mark.parametrize(
    "stored, given, refused",
    [
        (42, 42, False),
        (42, 43, True),
        (42, "42", True),
        (42, 42.0, False),
        (1, True, False),
        (42, Ne(Truth(True)), True),
        (42, Ne(Truth(False)), False),
        (42, Ne(NotImplemented), True),
        (Ne(False), Ne(True), False),  # the stored id is the left operand
        (Ne(True), LouderNe(True), False),  # ... unless the right one's type is a subclass that overrides
    ],
    ids=["same", "other", "text", "float", "bool", "ne-truthy", "ne-falsy", "ne-unimplemented", "left-first",
         "subclass-first"],
)
def test_device_rule_uses_inequality_with_the_stored_id_on_the_left(env, stored, given, refused):
    assert bool(stored != given) is refused  # the same comparison in Python
    env.rec.set("repo.find_by_device_id", types.SimpleNamespace(id=stored))
    env.rec.set("repo.update", UPDATED)
    if refused:
        with pytest.raises(ValueError, match=f"^{USED}$"):
            env.service.update(given, CREATE)
        assert env.rec.paths() == ["repo.find_by_device_id"]
    else:
        assert env.service.update(given, CREATE) is UPDATED


@pytest.mark.parametrize("given", [Ne(KeyError("ne")), Ne(Truth(KeyError("bool")))], ids=["ne", "bool"])
def test_device_rule_errors_propagate(env, given):
    env.rec.set("repo.find_by_device_id", R42)
    with pytest.raises(KeyError):
        env.service.update(given, CREATE)
    assert env.rec.paths() == ["repo.find_by_device_id"]


def test_no_comparison_without_an_existing_record(env):
    env.rec.set("repo.find_by_device_id", None)
    env.rec.set("repo.update", UPDATED)
    assert env.service.update(Ne(KeyError("compared")), CREATE) is UPDATED


def test_operations_take_their_arguments_by_keyword_too(env):
    env.rec.set("repo.find_by_device_id", None)
    env.service.update(tethra_update=CREATE, id=42)
    env.service.get(id=42)
    env.service.delete(id=42)
    env.service.create(tethras_create=CREATE)
    assert ("repo.update", (42, CREATE), {}) in env.rec.log
    assert ("repo.save", (CREATE,), {}) in env.rec.log


# --- over the real host: SQLite and Redis


@pytest.fixture
def tenants(sqlite_db, redis_client):
    def service(domain):
        return ts.TethrasService(ts.TethrasBroker(domain), ts.TethrasRepository(sqlite_db))

    return service("acme"), service("globex")


def test_tenants_keep_their_caches_apart(tenants):
    acme, globex = tenants
    record = acme.create(ts.TethrasCreate(acc_id=1, device_id=10, created_at="2024-01-02 03:04:05+01:00"))
    assert (record.id, record.created_at, record.deleted_at) == (1, "2024-01-02 03:04:05+01:00", None)
    assert acme.tethras_broker.find_by_key("id_1") == record
    assert globex.tethras_broker.find_by_key("id_1") is None

    assert acme.all() == [record]
    assert acme.tethras_broker.get_all() == [record] and globex.tethras_broker.get_all() is None

    # The row goes behind the services' backs: acme answers from its cache, globex from the table.
    acme.tethras_repository.delete(1)
    assert acme.get(1) == record and acme.get("1") == record and acme.all() == [record]
    assert globex.get(1) is None and globex.all() == []


def test_a_record_round_trips_through_the_cache(tenants):
    acme, _ = tenants
    record = acme.create(ts.TethrasCreate(acc_id=3, device_id=30, created_at="", deleted_at="2025-12-31T23:59:59.999Z"))
    cached = acme.get(record.id)
    assert type(cached) is ts.Tethras and cached == record and cached is not record
    assert acme.all() == [record] == acme.all()

    updated = acme.update(record.id, ts.TethrasCreate(acc_id=4, device_id=31))
    assert updated.model_dump() == {**record.model_dump(), "acc_id": 4, "device_id": 31}
    assert acme.tethras_broker.get_all() is None and acme.get(record.id) == updated

    assert acme.delete(record.id) == updated
    assert acme.tethras_broker.get_all() == [] and acme.get(record.id) is None
    assert acme.delete(record.id) is None


def test_one_record_per_device_across_tenants(tenants):
    acme, globex = tenants
    first = acme.create(ts.TethrasCreate(acc_id=1, device_id=10))
    second = acme.create(ts.TethrasCreate(acc_id=1, device_id=11))
    for service, call in [
        (globex, lambda s: s.create(ts.TethrasCreate(acc_id=1, device_id=10))),
        (acme, lambda s: s.update(second.id, ts.TethrasCreate(acc_id=1, device_id=10))),
        (acme, lambda s: s.update(str(first.id), ts.TethrasCreate(acc_id=1, device_id=10))),
        (acme, lambda s: s.update(99, ts.TethrasCreate(acc_id=1, device_id=10))),
    ]:
        with pytest.raises(ValueError, match=f"^{USED}$"):
            call(service)
    with pytest.raises(ValueError, match="^Device not found$"):
        acme.update(99, ts.TethrasCreate(acc_id=1, device_id=12))
    assert acme.update(first.id, ts.TethrasCreate(acc_id=2, device_id=10)).acc_id == 2
    assert acme.update(first.id, ts.TethrasCreate(acc_id=2, device_id=12)).device_id == 12
    assert [r.device_id for r in globex.all()] == [12, 11]
