"""The account-device resource through HTTP: the host app's test client over SQLite and Redis."""

import logging
from dataclasses import dataclass, field
from typing import Callable

import flask
import pytest
from pydantic_core import ValidationError

from vexa.qor.aaa.services.tethras_service import (
    Tethras,
    TethrasBroker,
    TethrasCreate,
    TethrasMapper,
    TethrasRepository,
    TethrasService,
)

DEFAULT_DOMAIN = "default.vexa.local"
KEYS = ["acc_id", "device_id", "created_at", "deleted_at", "id"]


def record(id, acc_id, device_id, created_at=None, deleted_at=None):
    return {"acc_id": acc_id, "device_id": device_id, "created_at": created_at, "deleted_at": deleted_at, "id": id}


def create(world, acc_id, device_id, headers=None, **fields):
    response = world.native.post("/tethras", json={"acc_id": acc_id, "device_id": device_id, **fields}, headers=headers)
    assert response.status_code == 200, response.get_json()
    return response.get_json()


def errors(caplog):
    return [r for r in caplog.records if r.levelno >= logging.ERROR]


def validation_json(build):
    with pytest.raises(ValidationError) as info:
        build()
    return info.value.json()


def framework_refusal(**request):
    """The text of what Flask's body reader raises for this request, as the host framework has it."""
    with flask.Flask("probe").test_request_context("/", method="POST", **request):
        try:
            flask.request.get_json()
        except Exception as e:
            return str(e)
    raise AssertionError("the framework accepted the body")


# --- successful requests -------------------------------------------------------------------


def test_post_answers_the_new_record_and_caches_it(world):
    first = create(world, 1, 10)
    assert world.native.get("/tethras").status_code == 200  # the tenant's list is now cached
    broker = TethrasBroker(DEFAULT_DOMAIN)
    assert broker.get_all() == [Tethras(**first)]

    response = world.native.post(
        "/tethras", json={"acc_id": 7, "device_id": 70, "created_at": "2024-05-01T10:00:00", "id": 999, "extra": 1}
    )

    assert response.status_code == 200
    assert response.get_json() == record(2, 7, 70, "2024-05-01T10:00:00")
    assert list(response.get_json()) == KEYS
    assert world.rows() == [(1, 1, 10, None, None), (2, 7, 70, "2024-05-01T10:00:00", None)]
    assert broker.find_by_key("id_2") == Tethras(**record(2, 7, 70, "2024-05-01T10:00:00"))
    assert broker.get_all() is None  # dropped by the create


def test_get_lists_all_reads_one_and_answers_empty_list_for_missing(world):
    empty = world.native.get("/tethras")
    assert (empty.status_code, empty.get_json()) == (200, [])

    create(world, 1, 10, created_at="c1")
    create(world, 2, 20)
    everything = [record(1, 1, 10, "c1"), record(2, 2, 20)]

    for path in ("/tethras", "/tethras/0"):  # id 0 is false: the whole list
        response = world.native.get(path)
        assert (response.status_code, response.get_json()) == (200, everything)
    assert [list(item) for item in world.native.get("/tethras").get_json()] == [KEYS, KEYS]
    assert TethrasBroker(DEFAULT_DOMAIN).get_all() == [Tethras(**r) for r in everything]

    one = world.native.get("/tethras/2")
    assert (one.status_code, one.get_json()) == (200, record(2, 2, 20))
    missing = world.native.get("/tethras/99")
    assert (missing.status_code, missing.get_json()) == (200, [])


def test_delete_answers_the_former_record_then_false(world):
    create(world, 1, 10, created_at="c1", deleted_at="d1")
    create(world, 2, 20)
    broker = TethrasBroker(DEFAULT_DOMAIN)
    assert broker.find_by_key("id_2") is not None  # the last write's record is current

    deleted = world.native.delete("/tethras/1")

    assert (deleted.status_code, deleted.get_json()) == (200, record(1, 1, 10, "c1", "d1"))
    assert list(deleted.get_json()) == KEYS
    assert world.rows() == [(2, 2, 20, None, None)]
    assert broker.find_by_key("id_1") is None
    assert broker.find_by_key("id_2") is None  # stored before the delete: an older generation
    assert broker.get_all() == [Tethras(**record(2, 2, 20))]  # refilled from the table

    again = world.native.delete("/tethras/1")
    assert (again.status_code, again.data.strip(), again.get_json()) == (200, b"false", False)
    assert world.rows() == [(2, 2, 20, None, None)]


def test_put_updates_the_record_named_by_the_url_not_the_body_id(world):
    create(world, 1, 10, created_at="c1")
    create(world, 2, 20, created_at="c2")

    response = world.native.put("/tethras/1", json={"id": 2, "acc_id": 5, "device_id": 11, "deleted_at": "gone"})

    assert response.status_code == 200
    assert response.get_json() == record(1, 5, 11, "c1", "gone")  # a timestamp left out keeps its value
    assert list(response.get_json()) == KEYS
    assert world.rows() == [(1, 5, 11, "c1", "gone"), (2, 2, 20, "c2", None)]
    broker = TethrasBroker(DEFAULT_DOMAIN)
    assert broker.find_by_key("id_1") == Tethras(**record(1, 5, 11, "c1", "gone"))
    # Record 2's entry was stored before this write: the tenant's cache generation moved on,
    # so it is a miss (the service reads the table), never a record the table may no longer hold.
    assert broker.find_by_key("id_2") is None
    assert world.native.get("/tethras/2").get_json() == record(2, 2, 20, "c2")


def test_put_may_keep_the_records_own_device(world):
    create(world, 1, 10)
    response = world.native.put("/tethras/1", json={"acc_id": 3, "device_id": 10})
    assert (response.status_code, response.get_json()) == (200, record(1, 3, 10))


# --- the Domain header ---------------------------------------------------------------------

TENANTS = [DEFAULT_DOMAIN, "", "b.example"]


@pytest.mark.parametrize(
    "headers, tenant",
    [({}, DEFAULT_DOMAIN), ({"Domain": ""}, ""), ({"Domain": "b.example"}, "b.example")],
    ids=["absent", "empty", "named"],
)
def test_domain_header_names_the_tenant_cache(world, headers, tenant):
    created = create(world, 1, 10, headers=headers)
    for other in TENANTS:
        expected = Tethras(**created) if other == tenant else None
        assert TethrasBroker(other).find_by_key("id_1") == expected, other


def test_tenants_keep_their_records_apart(world):
    a, b = {"Domain": "a.example"}, {"Domain": "b.example"}
    first = create(world, 1, 10, headers=a)
    assert world.native.get("/tethras", headers=a).get_json() == [first]

    second = create(world, 2, 10, headers=b)  # the same device, in another tenant

    assert world.native.get("/tethras", headers=a).get_json() == [first]  # a's cached list
    assert world.native.get("/tethras", headers=b).get_json() == [second]  # b's rows only
    assert TethrasBroker("a.example").get_all() == [Tethras(**first)]
    assert TethrasBroker("b.example").get_all() == [Tethras(**second)]
    assert TethrasBroker(DEFAULT_DOMAIN).get_all() is None


# --- refusals of POST and PUT: status 400, the message and the one log line -----------------

NOT_A_MAPPING = "vexa.qor.aaa.services.tethras_service.TethrasCreate() argument after ** must be a mapping, not {}"


def seed(world, monkeypatch):
    """Records 1 (device 10) and 2 (device 20), cached by key and in the tenant's list."""
    create(world, 1, 10)
    create(world, 2, 20)
    assert world.native.get("/tethras").status_code == 200


def seed_invalid_row(world, monkeypatch):
    """Besides the seed, row 3 holds device 77 with an acc_id that does not validate."""
    seed(world, monkeypatch)
    world.insert("abc", 77)


def database_down(world, monkeypatch):
    seed(world, monkeypatch)

    def find_by_device_id(self, device_id):
        raise RuntimeError("database down")

    monkeypatch.setattr(TethrasRepository, "find_by_device_id", find_by_device_id)


@dataclass
class Cause:
    name: str
    request: dict
    text: str | None  # None: the validation-failure answer
    invalid: Callable | None = None  # builds what raised the ValidationError, for its JSON
    setup: Callable = seed
    put_id: int = 1
    methods: tuple = ("POST", "PUT")
    extra: dict = field(default_factory=dict)


CAUSES = [
    Cause("field-missing", {"json": {"acc_id": 1}}, None, lambda: TethrasCreate(acc_id=1)),
    Cause("only-changed-field", {"json": {"deleted_at": "x"}}, None, lambda: TethrasCreate(deleted_at="x")),
    Cause("wrong-types", {"json": {"acc_id": "one", "device_id": 2.5, "created_at": 5}}, None,
          lambda: TethrasCreate(acc_id="one", device_id=2.5, created_at=5)),
    Cause("invalid-row-in-service", {"json": {"acc_id": 1, "device_id": 77}}, None,
          lambda: Tethras(id=3, acc_id="abc", device_id=77, created_at=None, deleted_at=None), seed_invalid_row),
    Cause("array", {"json": [1, 2]}, NOT_A_MAPPING.format("list")),
    Cause("text", {"json": "body"}, NOT_A_MAPPING.format("str")),
    Cause("int", {"json": 3}, NOT_A_MAPPING.format("int")),
    Cause("float", {"json": 2.5}, NOT_A_MAPPING.format("float")),
    Cause("true", {"json": True}, NOT_A_MAPPING.format("bool")),
    Cause("null", {"data": "null", "content_type": "application/json"}, NOT_A_MAPPING.format("NoneType")),
    Cause("device-held", {"json": {"acc_id": 9, "device_id": 20}}, "Device is already being used."),
    Cause("same-account-device-held", {"json": {"acc_id": 1, "device_id": 10}}, "Device is already being used.",
          methods=("POST",)),
    Cause("no-record", {"json": {"acc_id": 9, "device_id": 30}}, "Device not found", put_id=99, methods=("PUT",)),
    Cause("no-record-device-held", {"json": {"acc_id": 9, "device_id": 10}}, "Device is already being used.",
          put_id=99, methods=("PUT",)),
    Cause("malformed-json", {"data": '{"acc_id": 1,', "content_type": "application/json"},
          framework_refusal(data='{"acc_id": 1,', content_type="application/json")),
    Cause("not-json", {"data": "acc_id=1&device_id=2", "content_type": "application/x-www-form-urlencoded"},
          framework_refusal(data="acc_id=1&device_id=2", content_type="application/x-www-form-urlencoded")),
    Cause("database-error", {"json": {"acc_id": 9, "device_id": 30}}, "database down", setup=database_down),
]


@pytest.mark.parametrize(
    "method, cause",
    [(method, cause) for cause in CAUSES for method in cause.methods],
    ids=lambda value: value.name if isinstance(value, Cause) else value,
)
def test_refusal_answers_400_with_its_text_and_logs_once(world, monkeypatch, caplog, method, cause):
    cause.setup(world, monkeypatch)
    before = world.state()
    caplog.set_level(logging.ERROR)
    caplog.clear()

    path = "/tethras" if method == "POST" else f"/tethras/{cause.put_id}"
    response = world.native.open(path, method=method, **cause.request)

    if cause.text is None:
        message = "Validation failed"
    elif method == "POST":
        message = cause.text
    else:
        message = "Unexpected error: " + cause.text
    assert response.status_code == 400
    assert response.get_json() == {"message": message}
    assert world.state() == before  # a refused request writes nothing, to the table or the cache

    [line] = errors(caplog)
    assert (line.name, line.levelno, line.args) == ("root", logging.ERROR, ())
    if cause.text is None:
        assert type(line.msg) is str and line.msg == validation_json(cause.invalid)
    elif method == "POST":
        assert isinstance(line.msg, Exception) and str(line.msg) == cause.text  # the exception itself
        assert line.getMessage() == cause.text
    else:
        assert type(line.msg) is str and line.msg == cause.text


# --- refusals of GET and DELETE ------------------------------------------------------------


def test_get_of_an_invalid_row_answers_validation_failed(world, caplog):
    row = world.insert("abc", 10)
    expected_log = validation_json(lambda: Tethras(id=row, acc_id="abc", device_id=10, created_at=None, deleted_at=None))
    caplog.set_level(logging.ERROR)

    for path in (f"/tethras/{row}", "/tethras"):
        caplog.clear()
        response = world.native.get(path)
        assert (response.status_code, response.get_json()) == (400, {"message": "Validation failed"})
        assert [(r.msg, r.args) for r in errors(caplog)] == [(expected_log, ())]


def test_get_without_to_dict_list_never_asks_the_service(world, monkeypatch, caplog):
    create(world, 1, 10)
    calls = []

    def unfetchable(self):
        raise AttributeError("to_dict_list is gone")

    monkeypatch.setattr(TethrasMapper, "to_dict_list", property(unfetchable))  # keeps the class's order
    monkeypatch.setattr(TethrasService, "all", lambda self: calls.append("all") or [])
    try:
        TethrasMapper().to_dict_list
    except AttributeError as e:
        text = str(e)
    caplog.set_level(logging.ERROR)

    response = world.native.get("/tethras")

    assert (response.status_code, response.get_json()) == (400, {"message": "Unexpected error: " + text})
    assert calls == []
    assert [r.msg for r in errors(caplog)] == [text]


def test_delete_failure_answers_unexpected_error(world, monkeypatch, caplog):
    create(world, 1, 10)

    def delete(self, id):
        raise LookupError(f"cannot delete {id!r}")

    monkeypatch.setattr(TethrasService, "delete", delete)
    caplog.set_level(logging.ERROR)

    response = world.native.delete("/tethras/1")

    assert (response.status_code, response.get_json()) == (400, {"message": "Unexpected error: cannot delete 1"})
    assert [(type(r.msg), r.msg) for r in errors(caplog)] == [(str, "cannot delete 1")]
    assert world.rows() == [(1, 1, 10, None, None)]


# --- exceptions without text, and exceptions that are not Exceptions -----------------------

OPERATIONS = [
    ("POST", "/tethras", "create", {"json": {"acc_id": 1, "device_id": 30}}),
    ("PUT", "/tethras/1", "update", {"json": {"acc_id": 1, "device_id": 30}}),
    ("GET", "/tethras/1", "get", {}),
    ("GET", "/tethras", "all", {}),
    ("DELETE", "/tethras/1", "delete", {}),
]


@pytest.mark.parametrize("method, path, service_method, kwargs", OPERATIONS, ids=lambda v: v if isinstance(v, str) else None)
def test_exception_without_text(world, monkeypatch, caplog, method, path, service_method, kwargs):
    create(world, 1, 10)

    def fail(self, *args):
        raise ValueError()

    monkeypatch.setattr(TethrasService, service_method, fail)
    caplog.set_level(logging.ERROR)

    response = world.native.open(path, method=method, **kwargs)

    assert response.status_code == 400
    [line] = errors(caplog)
    if method == "POST":
        assert response.get_json() == {"message": ""}
        assert type(line.msg) is ValueError and line.getMessage() == ""
    else:
        assert response.get_json() == {"message": "Unexpected error: "}
        assert line.msg == ""


class Interrupt(KeyboardInterrupt):
    pass


@pytest.mark.parametrize("method, path, service_method, kwargs", OPERATIONS, ids=lambda v: v if isinstance(v, str) else None)
def test_interrupt_in_the_service_is_not_answered(world, monkeypatch, caplog, method, path, service_method, kwargs):
    create(world, 1, 10)
    before = world.state()
    raised = Interrupt("stop")

    def interrupt(self, *args):
        raise raised

    monkeypatch.setattr(TethrasService, service_method, interrupt)
    caplog.set_level(logging.ERROR)

    with pytest.raises(Interrupt) as info:
        world.native.open(path, method=method, **kwargs)

    assert info.value is raised
    assert errors(caplog) == []
    assert world.state() == before
    monkeypatch.undo()
    assert world.native.get("/tethras/1").get_json() == record(1, 1, 10)  # the app still serves


# --- the same scenarios, side by side with the resource written in Python -----------------


def two_records(world):
    create(world, 1, 10, created_at="c1")
    create(world, 2, 20, headers={"Domain": "b.example"})


@pytest.mark.parametrize(
    "method, path, kwargs",
    [
        ("GET", "/tethras", {}),
        ("GET", "/tethras", {"headers": {"Domain": "b.example"}}),
        ("GET", "/tethras/2", {}),
        ("GET", "/tethras/3", {}),
        ("DELETE", "/tethras/2", {"headers": {"Domain": ""}}),
        ("DELETE", "/tethras/3", {}),
        ("POST", "/tethras", {"json": {"acc_id": 3, "device_id": 30, "deleted_at": "d"}}),
        ("POST", "/tethras", {"json": {"acc_id": 3, "device_id": 20}}),
        ("PUT", "/tethras/2", {"json": {"acc_id": 3, "device_id": 20, "created_at": "new"}}),
        ("PUT", "/tethras/2", {"json": {"acc_id": 3, "device_id": 10}}),
        ("PUT", "/tethras/2", {"json": {"acc_id": 3}}),
        ("PUT", "/tethras/3", {"json": [3]}),
        ("PATCH", "/tethras/1", {"json": {}}),
    ],
)
def test_answers_and_effects_match_the_python_resource(world, method, path, kwargs):
    outcome = world.compare(method, path, two_records, **kwargs)
    assert outcome["status"] in (200, 400, 405)
