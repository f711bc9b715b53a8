"""Reference hygiene of the four handlers and the constructor: a thousand calls, answered or
refused, leave the reference counts of their arguments and results, the number of objects gc
tracks and the allocated blocks where they were."""

import contextlib
import logging
import types

import flask
import pytest
from pydantic_core import ValidationError
from refcount_balance import assert_balanced
from werkzeug.exceptions import HTTPException

from vexa.qor.aaa.resources.tethras import APITethras
from vexa.qor.aaa.services import tethras_service as ts

CALLS = 1000
WARM_UP = 100
TOLERANCE = 40  # objects or blocks that interpreter and library caches may take; a leak gives one per call


class Counting(logging.Handler):
    """Counts the records and keeps none (a kept record would keep its message alive)."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.count = 0

    def emit(self, record):
        self.count += 1


@contextlib.contextmanager
def counted_logs():
    """The root logger's handlers (pytest's capture among them) swapped for a Counting one."""
    root = logging.getLogger()
    handlers, level = root.handlers[:], root.level
    counter = Counting()
    root.handlers[:] = [counter]
    root.setLevel(logging.ERROR)
    try:
        yield counter
    finally:
        root.handlers[:] = handlers
        root.setLevel(level)


class Service:
    """Fake service: each operation gives `result`, or raises `error` when one is set."""

    def __init__(self):
        self.result, self.error = None, None

    def _answer(self, *args):
        if self.error is not None:
            # A raise adds to the traceback the instance already carries; start it afresh.
            raise self.error.with_traceback(None)
        return self.result

    create = update = get = delete = all = _answer


class Mapper:
    def __init__(self, mapping, mappings):
        self.mapping, self.mappings = mapping, mappings

    def from_tethras_to_dict(self, record):
        return self.mapping

    def to_dict_list(self, records):
        return self.mappings


def validation_error(**fields):
    try:
        ts.TethrasCreate(**(fields or {"acc_id": "x" * 20}))
    except ValidationError as e:
        return e


def fakes():
    # Built at run time: constants and interned texts are immortal and would show nothing.
    w = types.SimpleNamespace()
    w.ident = int("7" * 30)
    w.record = ts.Tethras(acc_id=1, device_id=2, created_at="c" * 30, id=5)
    w.records = [w.record]
    w.mapping = {"acc_id": 1, "device_id": 2, "id": 5, "marker": object()}
    w.mappings = [w.mapping]
    w.value_error = ValueError("".join(["boom"] * 10))
    w.empty_error = ValueError()
    w.validation_error = validation_error()
    w.surrogate_error = validation_error(acc_id="\ud800", device_id=1)  # its json() raises
    w.service = Service()
    w.mapper = Mapper(w.mapping, w.mappings)
    w.resource = APITethras.__new__(APITethras)
    w.resource.tethras_service, w.resource.tethras_mapper = w.service, w.mapper
    w.db = types.SimpleNamespace(name="".join(["db"] * 20))
    w.domain = "".join(["d"] * 30)
    w.keep = dict(vars(w))
    return w


GOOD = {"acc_id": 1, "device_id": 2, "created_at": "".join(["t"] * 20)}

# name -> (request body, what the fake service does, the call, answered with 400)
CASES = {
    "post": (GOOD, "record", lambda w: w.resource.post(), False),
    "post-body-invalid": ({"acc_id": 1}, "record", lambda w: w.resource.post(), True),
    "post-body-not-object": ([1, 2], "record", lambda w: w.resource.post(), True),
    "post-service-error": (GOOD, "value_error", lambda w: w.resource.post(), True),
    "post-empty-error": (GOOD, "empty_error", lambda w: w.resource.post(), True),
    "post-service-invalid": (GOOD, "validation_error", lambda w: w.resource.post(), True),
    "post-body-surrogate": ({"acc_id": "\ud800", "device_id": 1}, "record", lambda w: w.resource.post(), True),
    "put": (GOOD, "record", lambda w: w.resource.put(w.ident), False),
    "put-body-invalid": ({"device_id": "x"}, "record", lambda w: w.resource.put(w.ident), True),
    "put-body-not-object": ("text", "record", lambda w: w.resource.put(w.ident), True),
    "put-service-error": (GOOD, "value_error", lambda w: w.resource.put(w.ident), True),
    "put-service-invalid": (GOOD, "validation_error", lambda w: w.resource.put(w.ident), True),
    "get-all": (None, "records", lambda w: w.resource.get(), False),
    "get-one": (None, "record", lambda w: w.resource.get(w.ident), False),
    "get-missing": (None, None, lambda w: w.resource.get(w.ident), False),
    "get-error": (None, "value_error", lambda w: w.resource.get(w.ident), True),
    "get-invalid": (None, "validation_error", lambda w: w.resource.get(), True),
    "get-invalid-without-json": (None, "surrogate_error", lambda w: w.resource.get(w.ident), True),
    "delete": (None, "record", lambda w: w.resource.delete(w.ident), False),
    "delete-missing": (None, None, lambda w: w.resource.delete(w.ident), False),
    "delete-error": (None, "value_error", lambda w: w.resource.delete(w.ident), True),
    "delete-invalid": (None, "validation_error", lambda w: w.resource.delete(w.ident), True),
}


@pytest.mark.parametrize("name", list(CASES))
def test_handler_calls_keep_references_balanced(name):
    body, outcome, call, refused = CASES[name]
    w = fakes()
    value = None if outcome is None else getattr(w, outcome)
    if isinstance(value, BaseException):
        w.service.error = value
    else:
        w.service.result = value
    request = {} if body is None else {"json": body}
    app = flask.Flask("refcounts")

    def once():
        try:
            result = call(w)
        except HTTPException as e:
            assert refused and e.code == 400
        else:
            assert not refused
            del result

    logged = []
    with counted_logs() as log_counter, app.test_request_context("/tethras", method="POST", **request):
        assert_balanced(once, w.keep, calls=CALLS, warm_up=WARM_UP, tolerance=TOLERANCE, memory="bytes",
                        warmed=lambda: logged.append(log_counter.count))
    assert log_counter.count - logged[0] == (CALLS if refused else 0)


def test_constructor_keeps_references_balanced():
    w = fakes()
    constructor = APITethras.__init__.__wrapped__  # the function that with_db wrapped
    app = flask.Flask("refcounts")

    def once():
        resource = APITethras.__new__(APITethras)
        assert constructor(resource, w.db) is None
        assert resource.tethras_service.tethras_repository.DB is w.db
        assert resource.tethras_service.tethras_broker.domain == w.domain

    with app.test_request_context("/tethras", headers={"Domain": w.domain}):
        assert_balanced(once, w.keep, calls=CALLS, warm_up=WARM_UP, tolerance=TOLERANCE, memory="bytes")


def test_requests_through_the_app_leave_no_objects_behind(world):
    client = world.native
    assert client.post("/tethras", json={"acc_id": 1, "device_id": 10}).status_code == 200
    requests = [
        ("GET", "/tethras/1", {}, 200),
        ("GET", "/tethras", {"headers": {"Domain": "t.example"}}, 200),
        ("GET", "/tethras/2", {}, 200),
        ("POST", "/tethras", {"json": {"acc_id": 1}}, 400),
        ("POST", "/tethras", {"json": {"acc_id": 1, "device_id": 10}}, 400),
        ("PUT", "/tethras/2", {"json": {"acc_id": 1, "device_id": 11}}, 400),
        ("PUT", "/tethras/1", {"json": [1]}, 400),
        ("DELETE", "/tethras/2", {}, 200),
    ]
    classes = [APITethras, ts.TethrasBroker, ts.TethrasRepository, ts.TethrasService, ts.TethrasMapper,
               ts.TethrasCreate, ts.Tethras, ValidationError]

    def one_round():
        for method, path, kwargs, status in requests:
            assert client.open(path, method=method, **kwargs).status_code == status

    with counted_logs():
        assert_balanced(one_round, {cls.__name__: cls for cls in classes}, calls=CALLS // len(requests),
                        warm_up=WARM_UP // 10, tolerance=TOLERANCE, memory=None)
